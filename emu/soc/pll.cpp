/*
 * Decodes clock register words into rates in Hz, and stores the register banks that hold such
 * words. soc_clock_rates() depends on its arguments alone: it settles the reference rate, computes
 * the PLL outputs by the family's formula and divides them down, using select_outputs() where an
 * output can choose its PLL. PllBlock and SrifBlock keep power-on words beside the live ones.
 * preset() changes both and a guest write just the live word, so reset() returns to the preset
 * state.
 */
#include "soc/pll.h"

namespace emu {

namespace {

constexpr uint32_t field(uint32_t w, unsigned shift, unsigned bits) {
  // For example, field(0x1234, 4, 8) is 0x23. The width must stay below 32 for the mask shift to
  // be valid.
  return (w >> shift) & ((1u << bits) - 1);
}

// A divider field of 0 is undefined on the chip; the emulator reads it as a
// rate of 0 instead of faulting.
constexpr uint32_t div(uint32_t a, uint32_t b) { return b ? a / b : 0; }

uint32_t pll_fraction_rate(uint32_t ref, uint32_t refdiv, uint32_t nint, uint32_t nfrac, uint32_t frac,
                           uint32_t outdiv) {
  if (!refdiv || !frac) return 0;
  // The products need 64 bits: 40 MHz times a 9-bit multiplier can pass 2^32. With ref 40 MHz,
  // refdiv 1, nint 14, nfrac 32 and frac 64, the parts are 560 and 20 MHz; outdiv 1 halves the sum
  // to 290 MHz.
  uint64_t a = (uint64_t)ref * nint / refdiv;
  uint64_t b = (uint64_t)ref * nfrac / ((uint64_t)refdiv * frac);
  return ((uint32_t)a + (uint32_t)b) >> outdiv;
}

// Output selection of the clock-control word on AR934x and later: each
// output has a bypass bit (reference clock), a post-divider and a bit that
// picks one of the two PLLs; which PLL a set bit picks differs by family.
struct Selection {
  unsigned cpu_bit, ddr_bit;
  bool cpu_bit_picks_ddr;  // false: a set CPU bit picks the CPU PLL
};

void select_outputs(const Selection &sel, uint32_t ctrl, uint32_t ref, uint32_t cpu_pll, uint32_t ddr_pll,
                    ClockRates &r) {
  // Post-dividers are stored minus one, so a field of 0 divides by 1 and no zero check is needed.
  uint32_t cp = field(ctrl, 5, 5) + 1, dp = field(ctrl, 10, 5) + 1, ap = field(ctrl, 15, 5) + 1;
  bool cpu_set = ctrl & (1u << sel.cpu_bit), ddr_set = ctrl & (1u << sel.ddr_bit);
  // Comparing with the flag inverts the bit's meaning per family. With the flag false, a set CPU
  // bit gives the CPU PLL and a clear one the DDR PLL; with it true, the reverse. The DDR output
  // mirrors this with its own bit.
  uint32_t cpu_src = (cpu_set == sel.cpu_bit_picks_ddr) ? ddr_pll : cpu_pll;
  uint32_t ddr_src = (ddr_set == sel.cpu_bit_picks_ddr) ? cpu_pll : ddr_pll;
  // A bypassed output gets the reference undivided. For AHB, bit 24 picks the PLL, independent of
  // the family flag.
  r.cpu_hz = (ctrl & 0x4) ? ref : cpu_src / cp;
  r.ddr_hz = (ctrl & 0x8) ? ref : ddr_src / dp;
  r.ahb_hz = (ctrl & 0x10) ? ref : ((ctrl & (1u << 24)) ? ddr_pll : cpu_pll) / ap;
}

}  // namespace

ClockRates soc_clock_rates(const SocInfo &soc, const ClockInputs &in) {
  ClockRates r{};
  const uint32_t *p = in.pll;
  switch (soc.family) {
    case SocFamily::ar71xx: {
      r.ref_hz = 40000000;
      // A multiplier field of 16 gives 17 × 40 = 680 MHz. A DDR field of 1 then gives 340 MHz, and
      // with the CPU undivided an AHB field of 1 gives 680 / 4 = 170 MHz.
      uint32_t f = (field(p[0], 3, 5) + 1) * r.ref_hz;
      r.cpu_hz = f / (field(p[0], 16, 2) + 1);
      r.ddr_hz = f / (field(p[0], 18, 2) + 1);
      r.ahb_hz = r.cpu_hz / ((field(p[0], 20, 3) + 1) * 2);
      break;
    }
    case SocFamily::ar724x:
    case SocFamily::ar913x: {
      uint32_t f;
      if (soc.family == SocFamily::ar724x) {
        r.ref_hz = 40000000;
        // Multiplier 40 and divider field 2 give 1600 / 4 = 400 MHz.
        f = div(field(p[0], 0, 10) * r.ref_hz, field(p[0], 10, 4) * 2);
      } else {
        r.ref_hz = 5000000;
        f = field(p[0], 0, 10) * r.ref_hz;
      }
      r.cpu_hz = f;
      r.ddr_hz = f / (field(p[0], 22, 2) + 1);
      r.ahb_hz = f / ((field(p[0], 19, 1) + 1) * 2);
      break;
    }
    case SocFamily::ar933x: {
      r.ref_hz = (in.strap & 1) ? 40000000 : 25000000;
      uint32_t ctrl = p[2];
      // One bypass bit covers all three outputs here, unlike the per-output bits of the later
      // families.
      if (ctrl & 0x4) {
        r.cpu_hz = r.ddr_hz = r.ahb_hz = r.ref_hz;
        break;
      }
      uint32_t t = div(r.ref_hz, field(p[0], 16, 5)) * field(p[0], 10, 6);
      uint32_t od = field(p[0], 23, 3);
      // An output divider field of 0 counts as 1, so the rate is at least halved: 25 MHz × 32 =
      // 800 MHz becomes 400 MHz.
      uint32_t f = t >> (od ? od : 1);
      r.cpu_hz = f / (field(ctrl, 5, 2) + 1);
      r.ddr_hz = f / (field(ctrl, 10, 2) + 1);
      r.ahb_hz = f / (field(ctrl, 15, 3) + 1);
      break;
    }
    case SocFamily::ar934x: {
      r.ref_hz = (in.strap & 0x10) ? 40000000 : 25000000;
      uint32_t cpu_pll, ddr_pll;
      // Bit 30 of the second SRIF word replaces the PLL block's word with the SRIF one, whose
      // fraction has 18 bits instead of 6. CPU and DDR are decided separately, so the two can come
      // from different blocks.
      if (in.srif_cpu[1] & (1u << 30)) {
        uint32_t w = in.srif_cpu[0];
        cpu_pll = pll_fraction_rate(r.ref_hz, w >> 27, field(w, 18, 9), field(w, 0, 18), 0x40000,
                                    field(in.srif_cpu[1], 13, 3));
      } else {
        uint32_t w = p[0];
        cpu_pll =
            pll_fraction_rate(r.ref_hz, field(w, 12, 5), field(w, 6, 6), field(w, 0, 6), 64, field(w, 19, 2));
      }
      if (in.srif_ddr[1] & (1u << 30)) {
        uint32_t w = in.srif_ddr[0];
        ddr_pll = pll_fraction_rate(r.ref_hz, w >> 27, field(w, 18, 9), field(w, 0, 18), 0x40000,
                                    field(in.srif_ddr[1], 13, 3));
      } else {
        uint32_t w = p[1];
        ddr_pll = pll_fraction_rate(r.ref_hz, field(w, 16, 5), field(w, 10, 6), field(w, 0, 10), 1024,
                                    field(w, 23, 3));
      }
      select_outputs({20, 21, false}, p[2], r.ref_hz, cpu_pll, ddr_pll, r);
      break;
    }
    case SocFamily::qca953x: {
      r.ref_hz = (in.strap & 0x10) ? 40000000 : 25000000;
      uint32_t cw = p[0], dw = p[1], ref = r.ref_hz;
      uint32_t cpu_pll = (div(ref * field(cw, 6, 6), field(cw, 12, 5)) +
                          div((ref >> 6) * field(cw, 0, 6), field(cw, 12, 5))) >>
                         field(cw, 19, 3);
      // The 10-bit fraction is over 1024, split as 64 before the multiplication and 16 in the
      // divisor. This keeps it in 32 bits: 625000 × 1023 fits, 40000000 × 1023 would not.
      uint32_t ddr_pll = (div(ref * field(dw, 10, 6), field(dw, 16, 5)) +
                          div((ref >> 6) * field(dw, 0, 10), field(dw, 16, 5) << 4)) >>
                         field(dw, 23, 3);
      select_outputs({20, 21, false}, p[2], ref, cpu_pll, ddr_pll, r);
      break;
    }
    case SocFamily::qca955x: {
      r.ref_hz = (in.strap & 0x10) ? 40000000 : 25000000;
      uint32_t cw = p[0], dw = p[1], ref = r.ref_hz;
      uint32_t cpu_pll = (div(ref * field(cw, 6, 6), field(cw, 12, 5)) +
                          div(ref * field(cw, 0, 6), field(cw, 12, 5) << 6)) >>
                         field(cw, 19, 2);
      uint32_t ddr_pll = (div(ref * field(dw, 10, 6), field(dw, 16, 5)) +
                          div(ref * field(dw, 0, 10), field(dw, 16, 5) << 10)) >>
                         field(dw, 23, 3);
      // Same bit positions as the families above, with the opposite meaning.
      select_outputs({20, 21, true}, p[2], ref, cpu_pll, ddr_pll, r);
      break;
    }
    case SocFamily::qca956x: {
      r.ref_hz = (in.strap & 0x4) ? 40000000 : 25000000;
      uint32_t ref = r.ref_hz;
      // Each PLL spans two words, dividers in one and multipliers in the next, which moves the
      // clock-control word to p[4].
      uint32_t cpu_pll = (div(ref * field(p[1], 18, 9), field(p[0], 12, 5)) +
                          div(ref * field(p[1], 0, 5), field(p[0], 12, 5) * 204800)) >>
                         field(p[0], 19, 3);
      uint32_t ddr_pll = (div(ref * field(p[3], 18, 9), field(p[2], 16, 5)) +
                          div(ref * field(p[3], 0, 5), field(p[2], 16, 5) * 204800)) >>
                         field(p[2], 23, 3);
      // The CPU and DDR select bits trade places in this family.
      select_outputs({21, 20, true}, p[4], ref, cpu_pll, ddr_pll, r);
      break;
    }
  }
  return r;
}

// --- PLL block -------------------------------------------------------------

namespace {
constexpr uint32_t kPllWords[12] = {0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x18, 0x24, 0x28, 0x2c, 0x48, 0x4c};
}

PllBlock::PllBlock(const SocInfo &soc) {
  // Relies on the first five table entries being offsets 0x00 to 0x10 in order, matching soc.pll;
  // the other words start at 0.
  for (int i = 0; i < 5; i++) power_on_[i] = soc.pll[i];
  regs_ = power_on_;
}

int PllBlock::index(uint32_t offset) {
  for (int i = 0; i < 12; i++)
    if (kPllWords[i] == offset) return i;
  return -1;
}

uint32_t PllBlock::word(uint32_t offset) const {
  int i = index(offset);
  // An unknown offset gives 0, the same as a stored zero; read() reports the difference.
  return i < 0 ? 0 : regs_[i];
}

bool PllBlock::preset(uint32_t offset, uint32_t value) {
  int i = index(offset);
  if (i < 0) return false;
  power_on_[i] = regs_[i] = value;
  return true;
}

bool PllBlock::read(uint32_t offset, unsigned size, uint32_t &value) {
  // Other access sizes are folded into the unknown-offset case, so one check refuses both.
  int i = size == 4 ? index(offset) : -1;
  if (i < 0) return false;
  value = regs_[i];
  return true;
}

bool PllBlock::write(uint32_t offset, unsigned size, uint32_t value) {
  int i = size == 4 ? index(offset) : -1;
  if (i < 0) return false;
  regs_[i] = value;
  return true;
}

// --- SRIF block ------------------------------------------------------------

namespace {
// The DPLL words, then the two USB PHY words the kernel's IDP fix touches.
constexpr uint32_t kSrifWords[6] = {0x1c0, 0x1c4, 0x240, 0x244, 0xc94, 0xe54};
}  // namespace

int SrifBlock::index(uint32_t offset) {
  // The bound must match both the table and the register arrays.
  for (int i = 0; i < 6; i++)
    if (kSrifWords[i] == offset) return i;
  return -1;
}

uint32_t SrifBlock::word(uint32_t offset) const {
  int i = index(offset);
  return i < 0 ? 0 : regs_[i];
}

bool SrifBlock::preset(uint32_t offset, uint32_t value) {
  int i = index(offset);
  if (i < 0) return false;
  // Without a preset the words start at 0, as no constructor loads them here.
  power_on_[i] = regs_[i] = value;
  return true;
}

bool SrifBlock::read(uint32_t offset, unsigned size, uint32_t &value) {
  int i = size == 4 ? index(offset) : -1;
  if (i < 0) return false;
  value = regs_[i];
  return true;
}

bool SrifBlock::write(uint32_t offset, unsigned size, uint32_t value) {
  int i = size == 4 ? index(offset) : -1;
  if (i < 0) return false;
  // power_on_ is untouched, so reset() undoes this write.
  regs_[i] = value;
  return true;
}

}  // namespace emu
