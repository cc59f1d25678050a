// The executor: runs pre-decoded operations as threaded code.
//
// Locals: `op` is the operation being run, `ops`/`vbase` the page it lies in
// (its pc is vbase + 4 * index), `left` the instructions this call may still
// start. A taken branch runs its delay slot with left forced to 1, so the
// dispatch after the delay slot falls into budget_out, which then continues
// at the target with the saved budget. No per-instruction test is needed for
// delay slots.
#include <climits>

#include "cpu_impl.h"

namespace emu {

using namespace cpu_detail;

namespace {

inline uint32_t ld32(uintptr_t p) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(p), 4);
  return __builtin_bswap32(v);
}
inline uint32_t ld16(uintptr_t p) {
  uint16_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(p), 2);
  return __builtin_bswap16(v);
}
inline uint32_t ld8(uintptr_t p) { return *reinterpret_cast<const uint8_t *>(p); }
inline void st32(uintptr_t p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(reinterpret_cast<void *>(p), &v, 4);
}
inline void st16(uintptr_t p, uint32_t v) {
  uint16_t h = __builtin_bswap16(uint16_t(v));
  std::memcpy(reinterpret_cast<void *>(p), &h, 2);
}
inline void st8(uintptr_t p, uint32_t v) { *reinterpret_cast<uint8_t *>(p) = uint8_t(v); }

}  // namespace

template <bool kProfile> void Cpu::Impl::exec_body(int64_t n) {
#define VESKA_CPU_LABEL(k) &&L_##k,
  static const void *const table[] = {VESKA_CPU_KINDS(VESKA_CPU_LABEL)};
#undef VESKA_CPU_LABEL
  static_assert(sizeof(table) / sizeof(table[0]) == K_COUNT);
#define VESKA_CPU_SLOT_LABEL(k) &&S_##k,
  static const void *const slots[] = {&&do_branch, VESKA_CPU_SLOTS(VESKA_CPU_SLOT_LABEL)};
#undef VESKA_CPU_SLOT_LABEL
  static_assert(sizeof(slots) / sizeof(slots[0]) == S_COUNT);
#define VESKA_CPU_PAIR_LABEL(a, b) &&P_##a##_##b,
#define VESKA_CPU_PAIR_ROW(a) VESKA_CPU_PAIRS2(VESKA_CPU_PAIR_LABEL, a)
  static const void *const pairs[] = {VESKA_CPU_PAIRS(VESKA_CPU_PAIR_ROW)};
#undef VESKA_CPU_PAIR_ROW
#undef VESKA_CPU_PAIR_LABEL
  static_assert(sizeof(pairs) / sizeof(pairs[0]) == P_COUNT * P_COUNT);
  // A word load followed by an operation of the pair list, and an operation
  // of the list followed by a word load or store.
#define VESKA_CPU_MEM_LABEL(k) &&LA_##k,
  static const void *const load_alu[] = {VESKA_CPU_PAIRS(VESKA_CPU_MEM_LABEL)};
#undef VESKA_CPU_MEM_LABEL
#define VESKA_CPU_MEM_LABEL(k) &&AL_##k,
  static const void *const alu_load[] = {VESKA_CPU_PAIRS(VESKA_CPU_MEM_LABEL)};
#undef VESKA_CPU_MEM_LABEL
#define VESKA_CPU_MEM_LABEL(k) &&AS_##k,
  static const void *const alu_store[] = {VESKA_CPU_PAIRS(VESKA_CPU_MEM_LABEL)};
#undef VESKA_CPU_MEM_LABEL
  // The same forms when the second reads the first's result (in rs, or in
  // rt for a shift; for a store, the stored register; for a load, its base):
  // the value goes across in a host register, not through the register file.
#define VESKA_CPU_PAIR_LABEL(a, b) &&F_##a##_##b,
#define VESKA_CPU_PAIR_ROW(a) VESKA_CPU_PAIRS2(VESKA_CPU_PAIR_LABEL, a)
  static const void *const pairs_fwd[] = {VESKA_CPU_PAIRS(VESKA_CPU_PAIR_ROW)};
#undef VESKA_CPU_PAIR_ROW
#undef VESKA_CPU_PAIR_LABEL
#define VESKA_CPU_MEM_LABEL(k) &&FLA_##k,
  static const void *const load_alu_fwd[] = {VESKA_CPU_PAIRS(VESKA_CPU_MEM_LABEL)};
#undef VESKA_CPU_MEM_LABEL
#define VESKA_CPU_MEM_LABEL(k) &&FAL_##k,
  static const void *const alu_load_fwd[] = {VESKA_CPU_PAIRS(VESKA_CPU_MEM_LABEL)};
#undef VESKA_CPU_MEM_LABEL
#define VESKA_CPU_MEM_LABEL(k) &&FAS_##k,
  static const void *const alu_store_fwd[] = {VESKA_CPU_PAIRS(VESKA_CPU_MEM_LABEL)};
#undef VESKA_CPU_MEM_LABEL
  // A conditional branch to its own page with the shape of its delay slot
  // (the entry for no shape is never chosen).
#define VESKA_CPU_BSLOT_LABEL(b, k) &&B_##b##_##k,
#define VESKA_CPU_BSLOT_ROW(b) nullptr, VESKA_CPU_SLOTS2(VESKA_CPU_BSLOT_LABEL, b)
  static const void *const bslots[] = {VESKA_CPU_BRANCHES(VESKA_CPU_BSLOT_ROW)};
#undef VESKA_CPU_BSLOT_ROW
#undef VESKA_CPU_BSLOT_LABEL
  static_assert(sizeof(bslots) / sizeof(bslots[0]) == unsigned(B_COUNT) * S_COUNT);
  if (n <= 0) {
    handlers = table;
    return;
  }

  uint32_t *const R = r;
  const uint64_t ic0 = icount;
  const int64_t n0 = n;
  int64_t left = n;
  CodePage *page = nullptr;
  Op *ops = nullptr;
  Op *op = nullptr;
  uint32_t vbase = 0;
  // No page base, no address masked as the page checks below mask it.
  constexpr uint32_t kNoPage = 4;
  uint32_t vtag = kNoPage;  // page base for the same-page shortcut
  uint32_t npc = pc;
  bool bpend = false;  // running the delay slot of a taken branch
  uint32_t btarget = 0;
  int64_t ds_left = 0;
  unsigned ecode = 0;
  uint32_t eva = 0;
  uint32_t epc_x = 0;
  bool bd_x = false;
  // Hot state kept in locals: the current mode (its translation caches are
  // LRC, LWC and LFC), and the last data page loaded from and stored to
  // (tag: its virtual base, host address = base + virtual address). Whatever
  // may change them (mode, ASID, TLB, a page becoming code) goes through
  // STATE_CHANGED.
  uint32_t lasid = asid_key;
  unsigned lmode = mode;
#define LRC rcache[lmode]
#define LWC wcache[lmode]
#define LFC fcache[lmode]
  // The last two code pages entered, by virtual base | mode (kNoPage: none).
  // Exceptions and eret change only the mode, so the pages stay; a change of
  // TLB or ASID drops them.
  uint32_t pk0 = kNoPage, pk1 = kNoPage;
  // What host code is entered with (L_JIT); the mode's part is filled in
  // on the first entry and again after the mode or ASID changed.
  JitState js{};
  js.ibase = ic0 + uint64_t(n0);
  unsigned js_mode = ~0u;
  CodePage *pp0 = nullptr, *pp1 = nullptr;
  CodePage *const iop = io_page.get();
  uint32_t dtag = kNoPage, wtag = kNoPage;
  uintptr_t dbase = 0, wbase = 0;
  // Loads in kernel mode from kseg0 that RAM backs need no translation:
  // every such page has the same base (k0size is 0 where that does not
  // hold: another mode, a data watch armed, no RAM).
  // All of that, up to the largest power of two the RAM holds, is one data
  // page for loads, of mask k0mask: the page check masks with dmask*, for
  // accesses of 1, 2 and 4 bytes. Host code knows pages of 4 KiB only: it is
  // given no page then, and after it the executor's page is its own.
  uint32_t k0_ram = ram_size, k0mask = ~0xfffu;
  if (ram_size) {
    k0_ram = 1u << (31 - __builtin_clz(ram_size));
    k0mask = ~(k0_ram - 1);
  }
  uint32_t dmask0 = ~0xfffu, dmask1 = ~0xfffu | 1u, dmask3 = ~0xfffu | 3u;
#define DMASK(alignmask) ((alignmask) == 3 ? dmask3 : (alignmask) == 1 ? dmask1 : dmask0)
#define SET_DMASK(m)        \
  do {                      \
    dmask0 = (m);           \
    dmask1 = (m) | 1u;      \
    dmask3 = (m) | 3u;      \
  } while (0)
  uint32_t k0size = (lmode == 0 || lmode == 3) && !data_watch ? k0_ram : 0;
  const uintptr_t k0base = reinterpret_cast<uintptr_t>(ram) - 0x80000000u;
  // Host code finds its pages in the translation cache only: with it on,
  // the page goes there too.
  const bool k0_xlat = cfg.translate;
#define K0_FILL(va)                                              \
  do {                                                           \
    dtag = (va) & k0mask;                                        \
    dbase = k0base;                                              \
    SET_DMASK(k0mask);                                           \
    if (k0_xlat) {                                               \
      XlatEntry &e_ = LRC[((va) >> 12) & kXlatMask];             \
      e_.tag = ((va) >> 12) | lasid;                             \
      e_.base = k0base;                                          \
    }                                                            \
  } while (0)

#define PC_OF(o) (vbase + uint32_t(((o)-ops) << 2))
// Where a fault at pc is taken from: EPC and BD, a delay slot run inline
// (bpend) faulting as its branch, with the budget the branch left.
#define FAULT_AT(pc) \
  epc_x = (pc);      \
  bd_x = false;      \
  if (bpend) {       \
    bpend = false;   \
    left = ds_left;  \
    epc_x -= 4;      \
    bd_x = true;     \
  }
#define DISPATCH()                                        \
  do {                                                    \
    if (__builtin_expect(--left < 0, 0)) goto budget_out; \
    if constexpr (kProfile) profile->hit(PC_OF(op));      \
    goto * op->h;                                         \
  } while (0)
#define NEXT()  \
  do {          \
    ++op;       \
    DISPATCH(); \
  } while (0)
  // The next operation when the budget is known to cover its start.
#define DISPATCH_COVERED()                           \
  do {                                               \
    if constexpr (kProfile) profile->hit(PC_OF(op)); \
    goto * op->h;                                    \
  } while (0)
  // Takes n from the budget for the rest of a combined form and the start of
  // the operation after it, or else gives it back and goes to `label`: one
  // subtraction that sets the flags the test reads.
#define CHARGE_OR(n, label)                               \
  do {                                                    \
    if (__builtin_expect((left -= (n)) < 0, 0)) {         \
      left += (n);                                        \
      goto label;                                         \
    }                                                     \
  } while (0)
  // State the slow paths and device callbacks may look at. In a delay slot
// the budget past the slot waits in ds_left: it is not yet spent.
#define SYNC()                                                           \
  do {                                                                   \
    pc = PC_OF(op);                                                      \
    icount = ic0 + uint64_t(n0 - (bpend ? ds_left + left : left) - 1);   \
  } while (0)
#define RS R[op->rs]
#define RT R[op->rt]
#define RD R[op->rd]
#define SIMM int32_t(op->imm)
#define TAKE(target)         \
  do {                       \
    btarget = (target);      \
    goto *slots[op->sa];     \
  } while (0)
#define LIKELY_SKIP()    \
  do {                   \
    npc = PC_OF(op) + 8; \
    goto refetch;        \
  } while (0)
#define REQUIRE_PRIV() \
  do {                 \
    if (!priv) {       \
      ecode = 0;       \
      goto exc_cpu;    \
    }                  \
  } while (0)
#define REQUIRE_DSP()                       \
  do {                                      \
    if (!(status & ST_MX)) goto exc_dspdis; \
  } while (0)
#define XLAT_HIT(cache, va) ((cache)[((va) >> 12) & kXlatMask].tag == (((va) >> 12) | lasid))
#define XLAT_HOST(cache, va) ((cache)[((va) >> 12) & kXlatMask].base + (va))
#define AS_IS(x) (x)
#define SEXT8(x) uint32_t(int32_t(int8_t(x)))
#define SEXT16(x) uint32_t(int32_t(int16_t(x)))
#define MODE_CHANGED()      \
  do {                      \
    vtag = kNoPage;         \
    lmode = mode;           \
    dtag = wtag = kNoPage;  \
    k0size = (lmode == 0 || lmode == 3) && !data_watch ? k0_ram : 0; \
  } while (0)
#define STATE_CHANGED()     \
  do {                      \
    MODE_CHANGED();         \
    lasid = asid_key;       \
    pk0 = pk1 = kNoPage;    \
  } while (0)
  // After an exception or eret: a page entered before is entered here, so the
  // dispatch into the handler and back has jump sites of its own, which a
  // host predicts better than the one shared by every page entry; the rest
  // goes through refetch.
#define ENTER_KNOWN_PAGE()                                                     \
  do {                                                                         \
    const uint32_t key = (npc & ~0xfffu) | lmode;                              \
    if (__builtin_expect(left > 0 && !(npc & 3) && !slow_mode && (key == pk0 || key == pk1), 1)) { \
      page = key == pk0 ? pp0 : pp1;                                           \
      page->stores = 0;                                                        \
      ops = page->ops;                                                         \
      vbase = vtag = npc & ~0xfffu;                                            \
      op = ops + ((npc & 0xfff) >> 2);                                         \
      DISPATCH();                                                              \
    }                                                                          \
  } while (0)
  // Leaves exec after the current instruction when a device asked for it.
#define AFTER_SLOW()   \
  do {                 \
    if (async_event) { \
      ++op;            \
      goto leave;      \
    }                  \
  } while (0)

  if (pend_branch) {
    pend_branch = false;
    bpend = true;
    btarget = pend_target;
    ds_left = left - 1;
    left = 1;
  }

refetch:
  if (__builtin_expect(left <= 0, 0)) {
    pc = npc;
    goto done;
  }
  if (__builtin_expect(npc & 3, 0)) {
    badvaddr = npc;
    f_code = EXC_ADEL;
    f_refill = false;
    goto fetch_fault;
  }
  if ((npc & ~0xfffu) == vtag) {
    op = ops + ((npc & 0xfff) >> 2);
    DISPATCH();
  }
  {
    const uint32_t key = (npc & ~0xfffu) | lmode;
    CodePage *const from = page;
    if (key == pk0) {
      page = pp0;
    } else if (key == pk1) {
      page = pp1;
    } else {
      FetchEntry &fe = LFC[(npc >> 12) & kXlatMask];
      if (fe.tag == ((npc >> 12) | lasid)) {
        page = fe.page;
      } else {
        pc = npc;
        icount = ic0 + uint64_t(n0 - left);
        page = fetch_slow(npc);
        if (!page) goto fetch_fault;
      }
      // Kept beside the page being left: two pages that call each other, or
      // a program and its exception handler, then go back and forth here.
      if (page != iop) {
        if (pp0 == from && pk0 != kNoPage) {
          pk1 = key;
          pp1 = page;
        } else {
          pk0 = key;
          pp0 = page;
        }
      }
    }
    page->stores = 0;
    ops = page->ops;
    vbase = npc & ~0xfffu;
    vtag = page == iop ? kNoPage : vbase;
    op = ops + ((npc & 0xfff) >> 2);
    // One instruction per exec call when tracing, so every traced
    // instruction passes here once, just before it runs.
    if (__builtin_expect(slow_mode, 0) && trace) {
      const uint32_t w =
          page == io_page.get() ? io_word : ld32(reinterpret_cast<uintptr_t>(page->host) + (npc & 0xffc));
      trace(npc, w);
    }
    DISPATCH();
  }

fetch_fault:
  // A failed fetch costs a cycle, so a fault loop still uses up the budget.
  epc_x = npc;
  bd_x = false;
  if (bpend) {
    bpend = false;
    left = ds_left;
    epc_x -= 4;
    bd_x = true;
  } else {
    --left;
  }
  if constexpr (kProfile) profile->hit(npc);
  npc = take_exception(f_code, epc_x, bd_x, f_refill);
  MODE_CHANGED();
  goto refetch;

budget_out:
  if (bpend) {
    bpend = false;
    left = ds_left;
    npc = btarget;
    goto refetch;
  }
  ++left;  // the failed dispatch did not start `op`
  pc = PC_OF(op);
  goto done;

leave:  // `op` has completed; op points past it
  if (bpend) {
    bpend = false;
    left = ds_left;
    pc = btarget;
  } else {
    pc = PC_OF(op);
  }
  goto done;

do_branch:
  if (__builtin_expect(bpend, 0)) NEXT();  // a branch in a delay slot is ignored
  if (__builtin_expect(left < 1, 0)) {
    // No budget for the delay slot: stop between the two.
    pend_branch = true;
    pend_target = btarget;
    pc = PC_OF(op) + 4;
    goto done;
  }
  bpend = true;
  ds_left = left - 1;
  left = 1;
  NEXT();

#include "cpu_exec_pairs.inc"

#include "cpu_exec_slots.inc"
  // ---- exceptions raised by the operation at `op` ----------------------------------
exc_adel:
  badvaddr = eva;
  ecode = EXC_ADEL;
  f_refill = false;
  goto exc_op;
exc_ades:
  badvaddr = eva;
  ecode = EXC_ADES;
  f_refill = false;
  goto exc_op;
exc_mem:  // a slow path recorded f_code / f_refill and the CP0 fault registers
  ecode = f_code;
  goto exc_op;
exc_simple:
  f_refill = false;
  goto exc_op;
exc_cpu:  // ecode holds the coprocessor number
  FAULT_AT(PC_OF(op));
  npc = take_cpu_exception(ecode, epc_x, bd_x);
  MODE_CHANGED();
  goto refetch;
exc_dspdis:
  ecode = EXC_DSPDIS;
  goto exc_simple;
exc_op:
  FAULT_AT(PC_OF(op));
  npc = take_exception(ecode, epc_x, bd_x, f_refill);
  MODE_CHANGED();
  goto refetch;

#include "cpu_exec_host.inc"

#include "cpu_exec_alu.inc"

#include "cpu_exec_control.inc"

#include "cpu_exec_mem.inc"

#include "cpu_exec_cp0.inc"
done:
  icount = ic0 + uint64_t(n0 - left);
  return;

#undef PC_OF
#undef FAULT_AT
#undef DISPATCH
#undef NEXT
#undef SYNC
#undef RS
#undef RT
#undef RD
#undef SIMM
#undef TAKE
#undef LIKELY_SKIP
#undef REQUIRE_PRIV
#undef REQUIRE_DSP
#undef XLAT_HIT
#undef XLAT_HOST
#undef MODE_CHANGED
#undef ENTER_KNOWN_PAGE
#undef LRC
#undef LWC
#undef LFC
#undef STATE_CHANGED
#undef AFTER_SLOW
}

template void Cpu::Impl::exec_body<false>(int64_t);
template void Cpu::Impl::exec_body<true>(int64_t);

}  // namespace emu
