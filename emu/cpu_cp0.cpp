// Coprocessor 0: reset values, read-only bits and write masks of the 24Kc and
// 74Kc, the Count/Compare timer and the hardware registers of rdhwr.
#include "cpu_impl.h"

namespace emu {

using namespace cpu_detail;

namespace {

// Config1 fields shared by both models: 64 KiB 4-way primary caches with
// 32-byte lines (IS=3: 512 sets, IL=4, IA=3; DS/DL/DA the same), watch
// registers (WR), EJTAG (EP); no FPU, no MIPS16 (CA), no performance counters.
constexpr uint32_t kConfig1Caches = 3u << 22 | 4u << 19 | 3u << 16 | 3u << 13 | 4u << 10 | 3u << 7;
constexpr uint32_t kConfig1 = 1u << 31 | kConfig1Caches | 1u << 3 | 1u << 1;
// Config0: Config1 present, big-endian, MIPS32 release 2 (AT=0, AR=1), TLB
// MMU (MT=1), kseg0 uncached (K0=2) at reset.
constexpr uint32_t kConfig0 = 1u << 31 | 1u << 15 | 1u << 10 | 1u << 7 | 2u;
constexpr uint32_t kConfig3VInt = 1u << 5, kConfig3VEIC = 1u << 6;
constexpr uint32_t kConfig3DSPP = 1u << 10, kConfig3DSP2P = 1u << 11;
constexpr uint32_t kConfig7WII = 1u << 31;

// Status bits software may write; TS, SR and NMI may only be cleared.
constexpr uint32_t kStatusWritable =
    ST_CU0 | 1u << 27 /* RP */ | ST_BEV | ST_IM | ST_KSU | ST_ERL | ST_EXL | ST_IE;
constexpr uint32_t kStatusClearOnly = ST_TS | ST_SR | ST_NMI;
constexpr uint32_t kCauseWritable = 0x300u | CA_IV | CA_DC;

}  // namespace

void Cpu::Impl::cp0_reset() {
  const bool is74k = cfg.model == CpuModel::k74Kc;
  prid = cfg.prid ? cfg.prid : (is74k ? 0x0001974cu : 0x00019374u);
  config[0] = kConfig0;
  config[1] = kConfig1 | (is74k ? 31u : 15u) << 25;  // 32 or 16 TLB entry pairs
  config[2] = 1u << 31;                              // Config3 present, no L2/L3
  config[3] = kConfig3VInt | (is74k ? kConfig3DSPP | kConfig3DSP2P : 0u);
  config[4] = config[5] = config[6] = 0;
  config[7] = kConfig7WII;
  for (unsigned i = 0; i < 8; i++)
    if (cfg.config_override[i]) config[i] = cfg.config_value[i];

  ntlb = ((config[1] >> 25) & 63) + 1;
  index_mask = 1;
  while (index_mask + 1 < ntlb) index_mask = index_mask << 1 | 1;
  dsp = (config[3] & kConfig3DSPP) != 0;

  config_wmask[0] = 7;                    // K0
  config_wmask[6] = is74k ? 0xffffu : 0;  // implementation controls
  config_wmask[7] = 0x1ffu;               // implementation controls; WII is fixed

  status = ST_BEV | ST_ERL;
  cause = 0;
  epc = errorepc = badvaddr = context = 0;
  entryhi = entrylo0 = entrylo1 = pagemask = 0;
  wired = 0;
  random = ntlb - 1;
  index = 0;
  hwrena = 0;
  compare = 0;
  ebase = 0x80000000u;
  // Timer and performance-counter requests on IP7; no fast debug channel.
  intctl = 7u << 29 | 7u << 26;
  errctl = 0;
  for (unsigned i = 0; i < 4; i++) taglo[i] = datalo[i] = taghi[i] = datahi[i] = 0;
  for (unsigned i = 0; i < kWatchPairs; i++) {
    watchlo[i] = 0;
    watchhi[i] = i + 1 < kWatchPairs ? 1u << 31 : 0;
  }
  depc = debug = desave = lladdr = 0;
  for (uint32_t &k : kscratch) k = 0;
  ti = false;
  count_base = 0;
  count_epoch = icount;
  update_timer();
}

uint32_t Cpu::Impl::count_now() const {
  if (cause & CA_DC) return count_base;
  return count_base + uint32_t((icount - count_epoch) >> 1);
}

void Cpu::Impl::set_count(uint32_t v) {
  count_base = v;
  count_epoch = icount;
  update_timer();
}

// Count changes every second cycle; the match is the increment that makes
// Count equal Compare. Writing Compare equal to the current Count therefore
// acknowledges without an immediate new match.
void Cpu::Impl::update_timer() {
  if (cause & CA_DC) {
    timer_next = UINT64_MAX;
    return;
  }
  const uint64_t k = (icount - count_epoch) >> 1;
  const uint32_t delta = compare - (count_base + uint32_t(k));
  const uint64_t d = delta ? delta : uint64_t(1) << 32;
  timer_next = count_epoch + 2 * (k + d);
}

void Cpu::Impl::fire_timer() {
  ti = true;
  while (timer_next <= icount) timer_next += uint64_t(2) << 32;
}

bool Cpu::Impl::read_hwr(unsigned reg, uint32_t &v) const {
  if (reg > 3) return false;  // includes 29 (UserLocal): no ULRI, the kernel emulates it
  if (!priv && !(hwrena & (1u << reg))) return false;
  switch (reg) {
    case 0:
      v = ebase & 0x3ff;
      break;  // CPUNum
    case 1:
      v = 32;
      break;  // SYNCI_Step: the cache line
    case 2:
      v = count_now();
      break;  // CC
    default:
      v = 2;
      break;  // CCRes: Count ticks every second cycle
  }
  return true;
}

uint32_t Cpu::Impl::read_cp0(unsigned reg, unsigned sel) const {
  switch (reg) {
    case 0:
      return sel == 0 ? index : 0;
    case 1:
      return sel == 0 ? random : 0;
    case 2:
      return sel == 0 ? entrylo0 : 0;
    case 3:
      return sel == 0 ? entrylo1 : 0;
    case 4:
      return sel == 0 ? context : 0;
    case 5:
      return sel == 0 ? pagemask : 0;  // PageGrain (sel 1): no RIE/XIE, reads 0
    case 6:
      return sel == 0 ? wired : 0;
    case 7:
      return sel == 0 ? hwrena : 0;
    case 8:
      return sel == 0 ? badvaddr : 0;
    case 9:
      return sel == 0 ? count_now() : 0;
    case 10:
      return sel == 0 ? entryhi : 0;
    case 11:
      return sel == 0 ? compare : 0;
    case 12:
      if (sel == 0) return status;
      if (sel == 1) return intctl;
      return 0;  // SRSCtl, SRSMap: one register set
    case 13:
      return sel == 0 ? (cause & ~CA_IP) | ip_bits() | (ti ? CA_TI : 0u) : 0;
    case 14:
      return sel == 0 ? epc : 0;
    case 15:
      if (sel == 0) return prid;
      if (sel == 1) return ebase;
      return 0;
    case 16:
      return config[sel & 7];
    case 17:
      return sel == 0 ? lladdr : 0;
    case 18:
      return sel < kWatchPairs ? watchlo[sel] : 0;
    case 19:
      return sel < kWatchPairs ? watchhi[sel] : 0;
    case 23:
      return sel == 0 ? debug : 0;
    case 24:
      return sel == 0 ? depc : 0;
    case 26:
      return sel == 0 ? errctl : 0;
    case 28:
      return sel < 8 ? ((sel & 1) ? datalo[sel >> 1] : taglo[sel >> 1]) : 0;
    case 29:
      return sel < 8 ? ((sel & 1) ? datahi[sel >> 1] : taghi[sel >> 1]) : 0;
    case 30:
      return sel == 0 ? errorepc : 0;
    case 31:
      if (sel == 0) return desave;
      if ((config[3] >> 31) && (config[4] >> (16 + sel) & 1)) return kscratch[sel];
      return 0;
    default:
      return 0;  // CacheErr, performance counters, unimplemented registers
  }
}

bool Cpu::Impl::write_cp0(unsigned reg, unsigned sel, uint32_t v) {
  switch (reg) {
    case 0:
      if (sel == 0) index = (index & 0x80000000u) | (v & index_mask);
      return false;
    case 2:
      if (sel == 0) entrylo0 = v & 0x03ffffffu;
      return false;
    case 3:
      if (sel == 0) entrylo1 = v & 0x03ffffffu;
      return false;
    case 4:
      if (sel == 0) context = (context & 0x007ffff0u) | (v & 0xff800000u);
      return false;
    case 5:
      if (sel == 0) pagemask = v & 0x1fffe000u;
      return false;
    case 6:
      if (sel == 0) {
        wired = v & index_mask;
        random = ntlb - 1;
      }
      return false;
    case 7:
      if (sel == 0) hwrena = v & 0xfu;
      return false;
    case 9:
      if (sel != 0) return false;
      set_count(v);
      return true;
    case 10:
      if (sel == 0) {
        entryhi = v & 0xffffe0ffu;
        asid_key = (entryhi & 0xffu) << 20;
      }
      return false;
    case 11:
      if (sel != 0) return false;
      compare = v;
      ti = false;
      update_timer();
      return true;
    case 12:
      if (sel == 0) {
        const uint32_t wm = kStatusWritable | (dsp ? ST_MX : 0u);
        uint32_t ns = (status & ~wm) | (v & wm);
        ns &= ~(~v & kStatusClearOnly);
        status = ns;
        update_mode();
        return true;
      }
      if (sel == 1) intctl = (intctl & ~0x3e0u) | (v & 0x3e0u);  // VS
      return false;
    case 13: {
      if (sel != 0) return false;
      const uint32_t c = count_now();
      const bool dc_changed = ((cause ^ v) & CA_DC) != 0;
      cause = (cause & ~kCauseWritable) | (v & kCauseWritable);
      if (!(v & CA_WP)) cause &= ~CA_WP;  // WP may only be cleared
      if (dc_changed) set_count(c);
      return true;
    }
    case 14:
      if (sel == 0) epc = v;
      return false;
    case 15:
      if (sel == 1) ebase = (ebase & ~0x3ffff000u) | (v & 0x3ffff000u);
      return false;
    case 16:
      config[sel & 7] = (config[sel & 7] & ~config_wmask[sel & 7]) | (v & config_wmask[sel & 7]);
      return false;
    case 18:
      if (sel < kWatchPairs) {
        // Pairs 0-1 watch instruction fetches (I), pairs 2-3 loads and stores (R, W).
        watchlo[sel] = v & (0xfffffff8u | (sel < 2 ? 4u : 3u));
        update_slow_mode();
      }
      return true;
    case 19:
      if (sel < kWatchPairs) {
        constexpr uint32_t wm = 1u << 30 | 0xffu << 16 | 0xff8u;  // G, ASID, mask
        watchhi[sel] = (watchhi[sel] & ~wm) | (v & wm);
        watchhi[sel] &= ~(v & 7u);  // hit bits: write one to clear
      }
      return true;
    case 24:
      if (sel == 0) depc = v;
      return false;
    case 26:
      if (sel == 0) {
        // WST, and SPR where the core has scratch-pads; no parity.
        const uint32_t wm = 1u << 29 | (spram ? 1u << 28 : 0);
        errctl = (errctl & ~wm) | (v & wm);
      }
      return false;
    case 28:
      if (sel & 1)
        datalo[(sel >> 1) & 3] = v;
      else
        taglo[(sel >> 1) & 3] = v;
      return false;
    case 29:
      if (sel & 1)
        datahi[(sel >> 1) & 3] = v;
      else
        taghi[(sel >> 1) & 3] = v;
      return false;
    case 30:
      if (sel == 0) errorepc = v;
      return false;
    case 31:
      if (sel == 0)
        desave = v;
      else if ((config[3] >> 31) && (config[4] >> (16 + sel) & 1))
        kscratch[sel] = v;
      return false;
    default:
      return false;  // read-only or unimplemented
  }
}

}  // namespace emu
