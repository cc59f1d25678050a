// The PLL words of every machine give, by the kernel's formulas, the rates
// the machine claims; the kernel's worked examples can be set up by presets.
#include <gtest/gtest.h>

#include "soc_fixture.h"

namespace emu::test {
namespace {

// Checks the emulator's clock rates against a second calculation made from register reads.
// kernel_rates reads the PLL, reset and SRIF words over the bench's bus, cuts them into bit fields
// with fld and picks a formula by SoC type. expect_rates then compares the rates in hertz, first
// for these formulas, then for the Soc's own answer. The tests cover every machine at power-on, a
// few preset words, and how PLL words are stored, reset and refused.
uint32_t fld(uint32_t w, unsigned s, unsigned n) { return (w >> s) & ((1u << n) - 1); }

// The kernel's formulas, written independently of the emulator's, over the
// registers as software reads them.
ClockRates kernel_rates(SocBench &b) {
  const SocInfo &s = b.info;
  auto pll = [&](uint32_t off) { return b.rd(kPllBase + off); };
  ClockRates r{};
  if (s.type <= 3) {
    r.ref_hz = 40000000;
    // With the word 0x00140038, bits 3-7 hold 7, so f is 8 * 40 MHz = 320 MHz. The CPU divides it
    // by 1 and the DDR by 2; the AHB divides the CPU rate, which must be set first, by (1 + 1) *
    // 2, giving 80 MHz.
    uint32_t w = pll(0), f = (fld(w, 3, 5) + 1) * r.ref_hz;
    r.cpu_hz = f / (fld(w, 16, 2) + 1);
    r.ddr_hz = f / (fld(w, 18, 2) + 1);
    r.ahb_hz = r.cpu_hz / ((fld(w, 20, 3) + 1) * 2);
  } else if (s.type <= 8) {
    uint32_t w = pll(0), f;
    if (s.type <= 6) {
      r.ref_hz = 40000000;
      // 0x00480414 holds multiplier 20 and divider 1, so f is 20 * 40 MHz / 2 = 400 MHz.
      f = (fld(w, 0, 10) * r.ref_hz) / (fld(w, 10, 4) * 2);
    } else {
      r.ref_hz = 5000000;
      f = fld(w, 0, 10) * r.ref_hz;
    }
    r.cpu_hz = f;
    r.ddr_hz = f / (fld(w, 22, 2) + 1);
    r.ahb_hz = f / ((fld(w, 19, 1) + 1) * 2);
  } else if (s.type <= 10) {
    r.ref_hz = (b.rd(kReset + 0xac) & 1) ? 40000000 : 25000000;
    uint32_t ctrl = pll(8), w = pll(0);
    if (ctrl & 4) {
      r.cpu_hz = r.ddr_hz = r.ahb_hz = r.ref_hz;
    } else {
      // The reference is divided before it is multiplied, so a remainder is dropped early. An
      // output divider field of 0 shifts by 1, just as a field of 1 does.
      uint32_t t = (r.ref_hz / fld(w, 16, 5)) * fld(w, 10, 6), od = fld(w, 23, 3);
      uint32_t f = t >> (od ? od : 1);
      r.cpu_hz = f / (fld(ctrl, 5, 2) + 1);
      r.ddr_hz = f / (fld(ctrl, 10, 2) + 1);
      r.ahb_hz = f / (fld(ctrl, 15, 3) + 1);
    }
  } else {
    uint32_t strap = b.rd(kReset + 0xb0);
    r.ref_hz = (strap & (s.type >= 17 ? 4 : 0x10)) ? 40000000 : 25000000;
    uint64_t ref = r.ref_hz;
    uint32_t cpu_pll, ddr_pll, ctrl;
    if (s.type <= 13) {
      // The captured ref is 64 bits wide because its product with an 18-bit fraction can pass 32
      // bits. Both parts are truncated before they are added, and outdiv then shifts the sum.
      auto frac = [&](uint32_t refdiv, uint32_t nint, uint32_t nfrac, uint32_t f, uint32_t outdiv) {
        return ((uint32_t)(ref * nint / refdiv) + (uint32_t)(ref * nfrac / (refdiv * f))) >> outdiv;
      };
      uint32_t c = pll(0), d = pll(4), c2 = b.rd(kSrifBase + 0x1c4), d2 = b.rd(kSrifBase + 0x244);
      // Bit 30 of the second SRIF word makes the SRIF pair, not the PLL block, set the CPU PLL;
      // the DDR PLL has its own such bit.
      if (c2 & (1u << 30)) {
        uint32_t w = b.rd(kSrifBase + 0x1c0);
        cpu_pll = frac(w >> 27, fld(w, 18, 9), fld(w, 0, 18), 0x40000, fld(c2, 13, 3));
      } else {
        cpu_pll = frac(fld(c, 12, 5), fld(c, 6, 6), fld(c, 0, 6), 64, fld(c, 19, 2));
      }
      if (d2 & (1u << 30)) {
        uint32_t w = b.rd(kSrifBase + 0x240);
        ddr_pll = frac(w >> 27, fld(w, 18, 9), fld(w, 0, 18), 0x40000, fld(d2, 13, 3));
      } else {
        ddr_pll = frac(fld(d, 16, 5), fld(d, 10, 6), fld(d, 0, 10), 1024, fld(d, 23, 3));
      }
      ctrl = pll(8);
    } else if (s.type == 14) {
      uint32_t c = pll(0), d = pll(4), rf = r.ref_hz;
      cpu_pll =
          ((rf * fld(c, 6, 6)) / fld(c, 12, 5) + ((rf >> 6) * fld(c, 0, 6)) / fld(c, 12, 5)) >> fld(c, 19, 3);
      // The shift by 6 and the one by 4 together divide the fraction by 1024. Shifting rf first
      // loses nothing, as 25 and 40 MHz are both multiples of 64.
      ddr_pll = ((rf * fld(d, 10, 6)) / fld(d, 16, 5) + ((rf >> 6) * fld(d, 0, 10)) / (fld(d, 16, 5) << 4)) >>
                fld(d, 23, 3);
      ctrl = pll(8);
    } else if (s.type <= 16) {
      uint32_t c = pll(0), d = pll(4), rf = r.ref_hz;
      cpu_pll =
          ((rf * fld(c, 6, 6)) / fld(c, 12, 5) + (rf * fld(c, 0, 6)) / (fld(c, 12, 5) << 6)) >> fld(c, 19, 2);
      ddr_pll = ((rf * fld(d, 10, 6)) / fld(d, 16, 5) + (rf * fld(d, 0, 10)) / (fld(d, 16, 5) << 10)) >>
                fld(d, 23, 3);
      ctrl = pll(8);
    } else {
      uint32_t c0 = pll(0), c1 = pll(4), d0 = pll(8), d1 = pll(0xc), rf = r.ref_hz;
      cpu_pll = ((rf * fld(c1, 18, 9)) / fld(c0, 12, 5) + (rf * fld(c1, 0, 5)) / (fld(c0, 12, 5) * 204800)) >>
                fld(c0, 19, 3);
      ddr_pll = ((rf * fld(d1, 18, 9)) / fld(d0, 16, 5) + (rf * fld(d1, 0, 5)) / (fld(d0, 16, 5) * 204800)) >>
                fld(d0, 23, 3);
      ctrl = pll(0x10);
    }
    uint32_t cp = fld(ctrl, 5, 5) + 1, dp = fld(ctrl, 10, 5) + 1, ap = fld(ctrl, 15, 5) + 1;
    bool b20 = ctrl & (1u << 20), b21 = ctrl & (1u << 21), b24 = ctrl & (1u << 24);
    uint32_t cpu_src, ddr_src;
    // Up to type 14 a set bit keeps a clock on its own PLL; for 15 and 16 it selects the other
    // PLL; from 17 on it still does, but bits 20 and 21 trade clocks.
    if (s.type <= 14) {
      cpu_src = b20 ? cpu_pll : ddr_pll;
      ddr_src = b21 ? ddr_pll : cpu_pll;
    } else if (s.type <= 16) {
      cpu_src = b20 ? ddr_pll : cpu_pll;
      ddr_src = b21 ? cpu_pll : ddr_pll;
    } else {
      cpu_src = b21 ? ddr_pll : cpu_pll;
      ddr_src = b20 ? cpu_pll : ddr_pll;
    }
    // Each clock has its own bypass bit, and a bypassed clock gets the reference without its post
    // divider.
    r.cpu_hz = (ctrl & 4) ? r.ref_hz : cpu_src / cp;
    r.ddr_hz = (ctrl & 8) ? r.ref_hz : ddr_src / dp;
    r.ahb_hz = (ctrl & 0x10) ? r.ref_hz : (b24 ? ddr_pll : cpu_pll) / ap;
  }
  return r;
}

// All rates share one type, so arguments in the wrong order still compile: keep cpu, ddr, ahb,
// ref.
void expect_rates(const ClockRates &got, uint32_t cpu, uint32_t ddr, uint32_t ahb, uint32_t ref) {
  EXPECT_EQ(got.cpu_hz, cpu);
  EXPECT_EQ(got.ddr_hz, ddr);
  EXPECT_EQ(got.ahb_hz, ahb);
  EXPECT_EQ(got.ref_hz, ref);
}

TEST(SocClock, EveryMachineGivesItsRates) {
  for (const SocInfo &s : soc_table()) {
    SCOPED_TRACE(s.name);
    SocBench b(s.name);
    ClockRates k = kernel_rates(b);
    expect_rates(k, s.cpu_hz, s.ddr_hz, s.ahb_hz, s.ref_hz);
    expect_rates(b.soc->clock_rates(), k.cpu_hz, k.ddr_hz, k.ahb_hz, k.ref_hz);
    EXPECT_GE(s.cpu_hz, 300000000u);  // the rates of such chips, not toy values
    EXPECT_LE(s.cpu_hz, 800000000u);
  }
}

TEST(SocClock, WorkedExamples) {
  struct Case {
    const char *machine;
    std::vector<std::pair<uint32_t, uint32_t>> presets;
    uint32_t cpu, ddr, ahb, ref;
  };
  // In the QCA955x row the AHB field holds 2 and bit 24 picks the DDR PLL: 600 / 3 = 200 MHz. In
  // the AR934x row 40 MHz * 25 is halved once to 500 MHz.
  const Case cases[] = {
      {"ar7161", {{kPllBase, 0x00140038}}, 320000000, 160000000, 80000000, 40000000},
      {"ar7240", {{kPllBase, 0x00480414}}, 400000000, 200000000, 100000000, 40000000},
      // AR933x bypass: every rate is the reference, 25 or 40 MHz by the strap.
      {"ar9331", {{kPllBase + 8, 0x4}}, 25000000, 25000000, 25000000, 25000000},
      {"ar9331", {{kPllBase + 8, 0x4}, {kReset + 0xac, 0x1}}, 40000000, 40000000, 40000000, 40000000},
      // QCA955x with control bit 20: the CPU runs from the DDR PLL (600 MHz).
      {"qca9558", {{kPllBase + 8, 0x01010000 | (1u << 20)}}, 600000000, 600000000, 200000000, 40000000},
      // AR934x with the CPU PLL in the SRIF block: refdiv 1, nint 25, outdiv 1.
      {"ar9344",
       {{kSrifBase + 0x1c0, (1u << 27) | (25u << 18)}, {kSrifBase + 0x1c4, (1u << 30) | (1u << 13)}},
       500000000,
       400000000,
       200000000,
       40000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.machine);
    SocBench b(c.machine);
    // Every preset ends in a reset, so the row with two presets also needs the first to outlast
    // the second one's reset.
    for (auto [a, v] : c.presets) b.preset(a, v);
    expect_rates(kernel_rates(b), c.cpu, c.ddr, c.ahb, c.ref);
    expect_rates(b.soc->clock_rates(), c.cpu, c.ddr, c.ahb, c.ref);
  }
  // 560 MHz on the default machine: the kernel's "560.000" and a 280 MHz counter.
  EXPECT_EQ(soc_find(kDefaultSoc)->cpu_hz, 560000000u);
}

TEST(SocClock, PllWordsAreStorageAndUnknownOffsetsAreReported) {
  SocBench b("qca9563");
  b.wr(kPllBase + 0x48, 0x12345678);  // Ethernet PLL word
  EXPECT_EQ(b.rd(kPllBase + 0x48), 0x12345678u);
  uint32_t v;
  // Goes to the bus directly, since the bench's rd would fail the test on any result but ok.
  EXPECT_EQ(b.bus.read(kPllBase + 0x40, 4, v), BusResult::unmodelled);
  ASSERT_EQ(b.unmodelled.size(), 1u);
  EXPECT_EQ(b.unmodelled[0].what, "pll");
  // The power-on value comes back with every board reset.
  b.soc->reset();
  EXPECT_EQ(b.rd(kPllBase + 0x48), 0u);
  EXPECT_FALSE(b.soc->preset(kPllBase + 0x40, 1));
  EXPECT_FALSE(b.soc->preset(kSrifBase + 0x1c0, 1));  // no SRIF block on QCA956x
}

}  // namespace
}  // namespace emu::test
