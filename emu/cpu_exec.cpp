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

  // ---- two operations as one ---------------------------------------------------------------
  // The pair runs as one when the budget has room for both; otherwise the
  // first runs alone, as its own kind (the pair's fields are its own).
#define ALU_ADDIU(o) R[(o)->rt] = R[(o)->rs] + (o)->imm
#define ALU_ADDU(o) R[(o)->rd] = R[(o)->rs] + R[(o)->rt]
#define ALU_SUBU(o) R[(o)->rd] = R[(o)->rs] - R[(o)->rt]
#define ALU_OR(o) R[(o)->rd] = R[(o)->rs] | R[(o)->rt]
#define ALU_AND(o) R[(o)->rd] = R[(o)->rs] & R[(o)->rt]
#define ALU_XOR(o) R[(o)->rd] = R[(o)->rs] ^ R[(o)->rt]
#define ALU_SLL(o) R[(o)->rd] = R[(o)->rt] << (o)->sa
#define ALU_SRL(o) R[(o)->rd] = R[(o)->rt] >> (o)->sa
#define ALU_SRA(o) R[(o)->rd] = uint32_t(int32_t(R[(o)->rt]) >> (o)->sa)
#define ALU_LUI(o) R[(o)->rt] = (o)->imm & 0xffff0000u  // also the combined lui/ori
#define ALU_ORI(o) R[(o)->rt] = R[(o)->rs] | (o)->imm
#define ALU_ANDI(o) R[(o)->rt] = R[(o)->rs] & (o)->imm
#define ALU_SLT(o) R[(o)->rd] = int32_t(R[(o)->rs]) < int32_t(R[(o)->rt])
#define ALU_SLTU(o) R[(o)->rd] = R[(o)->rs] < R[(o)->rt]
#define ALU_SLTIU(o) R[(o)->rt] = R[(o)->rs] < (o)->imm
#define ALU_NOP(o) (void)(o)
  // With budget for both halves and the start of the operation after them,
  // that one is reached without a further test.
#define PAIR_HANDLER(a, b)                                  \
  P_##a##_##b : {                                           \
    CHARGE_OR(2, L_##a);                                    \
    ALU_##a(op);                                            \
    ++op;                                                   \
    if constexpr (kProfile) profile->hit(PC_OF(op));        \
    ALU_##b(op);                                            \
    ++op;                                                   \
    DISPATCH_COVERED();                                     \
  }
#define PAIR_ROW(a) VESKA_CPU_PAIRS2(PAIR_HANDLER, a)
  VESKA_CPU_PAIRS(PAIR_ROW)
#undef PAIR_ROW
#undef PAIR_HANDLER

  // A word load and the operation after it; on a miss of the last data page
  // the load runs alone.
#define LOAD_ALU_HANDLER(a)                                                     \
  LA_##a : {                                                                    \
    const uint32_t va = RS + op->imm;                                           \
    if (__builtin_expect((va & dmask3) == dtag, 1)) {                           \
      CHARGE_OR(2, L_LW);                                                       \
      RT = ld32(dbase + va);                                                    \
      ++op;                                                                     \
      if constexpr (kProfile) profile->hit(PC_OF(op));                          \
      ALU_##a(op);                                                              \
      ++op;                                                                     \
      DISPATCH_COVERED();                                                       \
    }                                                                           \
    goto L_LW;                                                                  \
  }
  // An operation and the word load or store after it; when the access misses
  // the last data page the operation has run and the access runs on its own.
#define ALU_MEM_HANDLER(a, label, mask, tag, access)                            \
  label##_##a : {                                                               \
    CHARGE_OR(2, L_##a);                                                        \
    ALU_##a(op);                                                                \
    const Op *const s = op + 1;                                                 \
    const uint32_t va = R[s->rs] + s->imm;                                      \
    if (__builtin_expect((va & (mask)) == tag, 1)) {                            \
      if constexpr (kProfile) profile->hit(PC_OF(s));                           \
      access;                                                                   \
      op += 2;                                                                  \
      DISPATCH_COVERED();                                                       \
    }                                                                           \
    ++left; /* the access starts on its own, its start covered */               \
    ++op;                                                                       \
    DISPATCH_COVERED();                                                         \
  }
#define ALU_LOAD_HANDLER(a) ALU_MEM_HANDLER(a, AL, dmask3, dtag, R[s->rt] = ld32(dbase + va))
#define ALU_STORE_HANDLER(a) ALU_MEM_HANDLER(a, AS, ~0xfffu | 3u, wtag, st32(wbase + va, R[s->rt]))
  VESKA_CPU_PAIRS(LOAD_ALU_HANDLER)
  VESKA_CPU_PAIRS(ALU_LOAD_HANDLER)
  VESKA_CPU_PAIRS(ALU_STORE_HANDLER)

  // The forwarding forms. DST_k: the field an operation writes; VAL_k: its
  // result; FWD_k(o, v): its result with v in place of its first source.
#define DST_ADDIU rt
#define DST_ADDU rd
#define DST_SUBU rd
#define DST_OR rd
#define DST_AND rd
#define DST_XOR rd
#define DST_SLL rd
#define DST_SRL rd
#define DST_SRA rd
#define DST_LUI rt
#define DST_ORI rt
#define DST_ANDI rt
#define DST_SLT rd
#define DST_SLTU rd
#define DST_SLTIU rt
// A nop's forwarding forms are never chosen (it has no result); were one run
// it would write 0 to the sink.
#define DST_NOP rs * 0 + 32
#define FWD_ADDIU(o, v) ((v) + (o)->imm)
#define FWD_ADDU(o, v) ((v) + R[(o)->rt])
#define FWD_SUBU(o, v) ((v) - R[(o)->rt])
#define FWD_OR(o, v) ((v) | R[(o)->rt])
#define FWD_AND(o, v) ((v) & R[(o)->rt])
#define FWD_XOR(o, v) ((v) ^ R[(o)->rt])
#define FWD_SLL(o, v) ((v) << (o)->sa)
#define FWD_SRL(o, v) ((v) >> (o)->sa)
#define FWD_SRA(o, v) uint32_t(int32_t(v) >> (o)->sa)
#define FWD_LUI(o, v) ((o)->imm & 0xffff0000u)  // never chosen: lui reads no register
#define FWD_ORI(o, v) ((v) | (o)->imm)
#define FWD_ANDI(o, v) ((v) & (o)->imm)
#define FWD_SLT(o, v) uint32_t(int32_t(v) < int32_t(R[(o)->rt]))
#define FWD_SLTU(o, v) uint32_t((v) < R[(o)->rt])
#define FWD_SLTIU(o, v) uint32_t((v) < (o)->imm)
#define FWD_NOP(o, v) 0u
#define VAL_ADDIU(o) FWD_ADDIU(o, R[(o)->rs])
#define VAL_ADDU(o) FWD_ADDU(o, R[(o)->rs])
#define VAL_SUBU(o) FWD_SUBU(o, R[(o)->rs])
#define VAL_OR(o) FWD_OR(o, R[(o)->rs])
#define VAL_AND(o) FWD_AND(o, R[(o)->rs])
#define VAL_XOR(o) FWD_XOR(o, R[(o)->rs])
#define VAL_SLL(o) FWD_SLL(o, R[(o)->rt])
#define VAL_SRL(o) FWD_SRL(o, R[(o)->rt])
#define VAL_SRA(o) FWD_SRA(o, R[(o)->rt])
#define VAL_LUI(o) FWD_LUI(o, 0)
#define VAL_ORI(o) FWD_ORI(o, R[(o)->rs])
#define VAL_ANDI(o) FWD_ANDI(o, R[(o)->rs])
#define VAL_SLT(o) FWD_SLT(o, R[(o)->rs])
#define VAL_SLTU(o) FWD_SLTU(o, R[(o)->rs])
#define VAL_SLTIU(o) FWD_SLTIU(o, R[(o)->rs])
#define VAL_NOP(o) 0u
#define FWD_PAIR_HANDLER(a, b)                                                  \
  F_##a##_##b : {                                                               \
    CHARGE_OR(2, L_##a);                                                        \
    const uint32_t v = VAL_##a(op);                                             \
    R[op->DST_##a] = v;                                                         \
    ++op;                                                                       \
    if constexpr (kProfile) profile->hit(PC_OF(op));                            \
    R[op->DST_##b] = FWD_##b(op, v);                                            \
    ++op;                                                                       \
    DISPATCH_COVERED();                                                         \
  }
#define FWD_PAIR_ROW(a) VESKA_CPU_PAIRS2(FWD_PAIR_HANDLER, a)
  VESKA_CPU_PAIRS(FWD_PAIR_ROW)
#undef FWD_PAIR_ROW
#undef FWD_PAIR_HANDLER
#define FWD_LOAD_ALU_HANDLER(a)                                                 \
  FLA_##a : {                                                                   \
    const uint32_t va = RS + op->imm;                                           \
    if (__builtin_expect((va & dmask3) == dtag, 1)) {                           \
      CHARGE_OR(2, L_LW);                                                       \
      const uint32_t v = ld32(dbase + va);                                      \
      RT = v;                                                                   \
      ++op;                                                                     \
      if constexpr (kProfile) profile->hit(PC_OF(op));                          \
      R[op->DST_##a] = FWD_##a(op, v);                                          \
      ++op;                                                                     \
      DISPATCH_COVERED();                                                       \
    }                                                                           \
    goto L_LW;                                                                  \
  }
#define FWD_ALU_MEM_HANDLER(a, label, base_expr, mask, tag, access)             \
  label##_##a : {                                                               \
    CHARGE_OR(2, L_##a);                                                        \
    const uint32_t v = VAL_##a(op);                                             \
    R[op->DST_##a] = v;                                                         \
    const Op *const s = op + 1;                                                 \
    const uint32_t va = (base_expr) + s->imm;                                   \
    if (__builtin_expect((va & (mask)) == tag, 1)) {                            \
      if constexpr (kProfile) profile->hit(PC_OF(s));                           \
      access;                                                                   \
      op += 2;                                                                  \
      DISPATCH_COVERED();                                                       \
    }                                                                           \
    ++left; /* the access starts on its own, its start covered */               \
    ++op;                                                                       \
    DISPATCH_COVERED();                                                         \
  }
#define FWD_ALU_LOAD_HANDLER(a) FWD_ALU_MEM_HANDLER(a, FAL, v, dmask3, dtag, R[s->rt] = ld32(dbase + va))
#define FWD_ALU_STORE_HANDLER(a) FWD_ALU_MEM_HANDLER(a, FAS, R[s->rs], ~0xfffu | 3u, wtag, st32(wbase + va, v))
  VESKA_CPU_PAIRS(FWD_LOAD_ALU_HANDLER)
  VESKA_CPU_PAIRS(FWD_ALU_LOAD_HANDLER)
  VESKA_CPU_PAIRS(FWD_ALU_STORE_HANDLER)
#undef FWD_ALU_STORE_HANDLER
#undef FWD_ALU_LOAD_HANDLER
#undef FWD_ALU_MEM_HANDLER
#undef FWD_LOAD_ALU_HANDLER
#undef DST_ADDIU
#undef FWD_ADDIU
#undef VAL_ADDIU
#undef DST_ADDU
#undef FWD_ADDU
#undef VAL_ADDU
#undef DST_SUBU
#undef FWD_SUBU
#undef VAL_SUBU
#undef DST_OR
#undef FWD_OR
#undef VAL_OR
#undef DST_AND
#undef FWD_AND
#undef VAL_AND
#undef DST_XOR
#undef FWD_XOR
#undef VAL_XOR
#undef DST_SLL
#undef FWD_SLL
#undef VAL_SLL
#undef DST_SRL
#undef FWD_SRL
#undef VAL_SRL
#undef DST_SRA
#undef FWD_SRA
#undef VAL_SRA
#undef DST_LUI
#undef FWD_LUI
#undef VAL_LUI
#undef DST_ORI
#undef FWD_ORI
#undef VAL_ORI
#undef DST_ANDI
#undef FWD_ANDI
#undef VAL_ANDI
#undef DST_SLT
#undef FWD_SLT
#undef VAL_SLT
#undef DST_SLTU
#undef FWD_SLTU
#undef VAL_SLTU
#undef DST_SLTIU
#undef FWD_SLTIU
#undef VAL_SLTIU
#undef DST_NOP
#undef FWD_NOP
#undef VAL_NOP
#undef ALU_STORE_HANDLER
#undef ALU_LOAD_HANDLER
#undef ALU_MEM_HANDLER
#undef LOAD_ALU_HANDLER
#undef ALU_ADDIU
#undef ALU_ADDU
#undef ALU_SUBU
#undef ALU_OR
#undef ALU_AND
#undef ALU_XOR
#undef ALU_SLL
#undef ALU_SRL
#undef ALU_SRA
#undef ALU_LUI
#undef ALU_ORI
#undef ALU_ANDI
#undef ALU_SLT
#undef ALU_SLTU
#undef ALU_SLTIU
#undef ALU_NOP

  // Two loads or two stores of words: both in the last data page, or the
  // first alone.
L_LW2 : {
  const uint32_t va = RS + op->imm;
  if (__builtin_expect(left >= 1 && (va & dmask3) == dtag, 1)) {
    RT = ld32(dbase + va);
    const Op *const s = op + 1;
    const uint32_t vb = R[s->rs] + s->imm;
    if (__builtin_expect((vb & dmask3) == dtag, 1)) {
      --left;
      ++op;
      if constexpr (kProfile) profile->hit(PC_OF(op));
      R[s->rt] = ld32(dbase + vb);
    }
    NEXT();
  }
  goto L_LW;
}
L_SW2 : {
  const uint32_t va = RS + op->imm;
  if (__builtin_expect(left >= 1 && (va & (~0xfffu | 3u)) == wtag, 1)) {
    st32(wbase + va, RT);
    const Op *const s = op + 1;
    const uint32_t vb = R[s->rs] + s->imm;
    if (__builtin_expect((vb & (~0xfffu | 3u)) == wtag, 1)) {
      --left;
      ++op;
      if constexpr (kProfile) profile->hit(PC_OF(op));
      st32(wbase + vb, R[s->rt]);
    }
    NEXT();
  }
  goto L_SW;
}

  // ---- delay slots run inline by a taken jump ------------------------------------------
  // With budget for the slot, the slot's operation (at op + 1) runs here and
  // execution goes on at the target; without it, or when a load or store
  // misses the caches, the jump takes the ordinary way through do_branch,
  // which also stops between the two when the budget ends there. A jump in
  // a delay slot runs with no budget left, so it always goes that way too.
#define SRS R[s->rs]
#define SRT R[s->rt]
#define SRD R[s->rd]
  // The slot operations (s is the slot); SLOT_MISS leaves a load or store
  // that misses the caches to the ordinary way.
#define SB_NOP {}
#define SB_ADDIU SRT = SRS + s->imm
#define SB_ADDU SRD = SRS + SRT
#define SB_SUBU SRD = SRS - SRT
#define SB_OR SRD = SRS | SRT
#define SB_AND SRD = SRS & SRT
#define SB_XOR SRD = SRS ^ SRT
#define SB_NOR SRD = ~(SRS | SRT)
#define SB_SLL SRD = SRT << s->sa
#define SB_SRL SRD = SRT >> s->sa
#define SB_SRA SRD = uint32_t(int32_t(SRT) >> s->sa)
#define SB_LUI SRT = s->imm & 0xffff0000u  // also the combined lui/ori: its upper half
#define SB_ORI SRT = SRS | s->imm
#define SB_ANDI SRT = SRS & s->imm
#define SB_XORI SRT = SRS ^ s->imm
#define SB_SLT SRD = int32_t(SRS) < int32_t(SRT)
#define SB_SLTU SRD = SRS < SRT
#define SB_SLTI SRT = int32_t(SRS) < int32_t(s->imm)
#define SB_SLTIU SRT = SRS < s->imm
#define SB_MOVZ if (SRT == 0) SRD = SRS
#define SB_MOVN if (SRT != 0) SRD = SRS
#define SB_EXT SRT = (SRS >> s->sa) & s->imm
#define SB_INS SRT = (SRT & ~s->imm) | ((SRS << s->sa) & s->imm)
#define SB_SEB SRD = uint32_t(int32_t(int8_t(SRT)))
#define SB_SEH SRD = uint32_t(int32_t(int16_t(SRT)))
#define SB_MUL SRD = uint32_t(int64_t(int32_t(SRS)) * int32_t(SRT))
#define SB_LOAD(size, alignmask, conv)                                       \
  {                                                                          \
    const uint32_t va = SRS + s->imm;                                        \
    if ((va & DMASK(alignmask)) == dtag) {                                   \
      SRT = conv(ld##size(dbase + va));                                      \
    } else if (!(va & (alignmask)) && uint32_t(va - 0x80000000u) < k0size) { \
      K0_FILL(va);                                                           \
      SRT = conv(ld##size(dbase + va));                                      \
    } else if (!(va & (alignmask)) && XLAT_HIT(LRC, va)) {                   \
      dtag = va & ~0xfffu;                                                   \
      dbase = LRC[(va >> 12) & kXlatMask].base;                              \
      SET_DMASK(~0xfffu);                                                    \
      SRT = conv(ld##size(dbase + va));                                      \
    } else {                                                                 \
      SLOT_MISS;                                                             \
    }                                                                        \
  }
#define SB_STORE(size, alignmask)                                            \
  {                                                                          \
    const uint32_t va = SRS + s->imm;                                        \
    if ((va & (~0xfffu | (alignmask))) == wtag) {                            \
      st##size(wbase + va, SRT);                                             \
    } else if (!(va & (alignmask)) && XLAT_HIT(LWC, va)) {                   \
      wtag = va & ~0xfffu;                                                   \
      wbase = LWC[(va >> 12) & kXlatMask].base;                              \
      st##size(wbase + va, SRT);                                             \
    } else {                                                                 \
      SLOT_MISS;                                                             \
    }                                                                        \
  }
#define SB_LW SB_LOAD(32, 3, AS_IS)
#define SB_LBU SB_LOAD(8, 0, AS_IS)
#define SB_LHU SB_LOAD(16, 1, AS_IS)
#define SB_LB SB_LOAD(8, 0, SEXT8)
#define SB_LH SB_LOAD(16, 1, SEXT16)
#define SB_SW SB_STORE(32, 3)
#define SB_SH SB_STORE(16, 1)
#define SB_SB SB_STORE(8, 0)
  // The budget for the slot and the target's start is taken first;
  // SLOT_MISS gives it back.
#define SLOT_MISS    \
  do {               \
    left += 2;       \
    goto do_branch;  \
  } while (0)
#define SLOT(name)                                                           \
  S_##name : {                                                               \
    const Op *const s = op + 1;                                              \
    if (__builtin_expect((left -= 2) < 0, 0)) SLOT_MISS;                     \
    SB_##name;                                                               \
    if constexpr (kProfile) profile->hit(PC_OF(s));                          \
    if (__builtin_expect((btarget & (~0xfffu | 3u)) == vtag, 1)) {           \
      op = ops + ((btarget & 0xfff) >> 2);                                   \
      DISPATCH_COVERED();                                                    \
    }                                                                        \
    ++left; /* refetch takes the target's start itself */                    \
    npc = btarget;                                                           \
    goto refetch;                                                            \
  }
  VESKA_CPU_SLOTS(SLOT)
#undef SLOT
#undef SLOT_MISS

  // A conditional branch whose target is in its own page, with its slot: when
  // taken with budget for the slot and the target's start, both run here;
  // otherwise (or on a miss of the slot's access) the branch takes the
  // ordinary way. Not taken, the slot runs as its own operation.
#define BCOND_BEQ RS == RT
#define BCOND_BNE RS != RT
#define BCOND_BLEZ int32_t(RS) <= 0
#define BCOND_BGTZ int32_t(RS) > 0
#define BCOND_BLTZ int32_t(RS) < 0
#define BCOND_BGEZ int32_t(RS) >= 0
#define BCOND_BEQZ RS == 0
#define BCOND_BNEZ RS != 0
  // The budget is taken before the slot runs; SLOT_MISS gives it back.
#define SLOT_MISS                \
  do {                           \
    left += 2;                   \
    btarget = vbase + op->imm;   \
    goto do_branch;              \
  } while (0)
#define BSLOT(b, name)                                                       \
  B_##b##_##name : {                                                         \
    if (BCOND_##b) {                                                         \
      const Op *const s = op + 1;                                            \
      if (__builtin_expect((left -= 2) < 0, 0)) SLOT_MISS;                   \
      SB_##name;                                                             \
      if constexpr (kProfile) profile->hit(PC_OF(s));                        \
      op = reinterpret_cast<Op *>(reinterpret_cast<uintptr_t>(ops) + (uintptr_t(op->imm) << 2)); /* 16-byte ops */ \
      DISPATCH_COVERED();                                                    \
    }                                                                        \
    NEXT();                                                                  \
  }
#define BSLOT_ROW(b) VESKA_CPU_SLOTS2(BSLOT, b)
  VESKA_CPU_BRANCHES(BSLOT_ROW)
#undef BSLOT_ROW
#undef BSLOT
#undef SLOT_MISS
#undef BCOND_BEQ
#undef BCOND_BNE
#undef BCOND_BLEZ
#undef BCOND_BGTZ
#undef BCOND_BLTZ
#undef BCOND_BGEZ
#undef BCOND_BEQZ
#undef BCOND_BNEZ
#undef SB_NOP
#undef SB_ADDIU
#undef SB_ADDU
#undef SB_SUBU
#undef SB_OR
#undef SB_AND
#undef SB_XOR
#undef SB_NOR
#undef SB_SLL
#undef SB_SRL
#undef SB_SRA
#undef SB_LUI
#undef SB_ORI
#undef SB_ANDI
#undef SB_XORI
#undef SB_SLT
#undef SB_SLTU
#undef SB_SLTI
#undef SB_SLTIU
#undef SB_MOVZ
#undef SB_MOVN
#undef SB_EXT
#undef SB_INS
#undef SB_SEB
#undef SB_SEH
#undef SB_MUL
#undef SB_LOAD
#undef SB_STORE
#undef SB_LW
#undef SB_LBU
#undef SB_LHU
#undef SB_LB
#undef SB_LH
#undef SB_SW
#undef SB_SH
#undef SB_SB
#undef SRS
#undef SRT
#undef SRD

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
  epc_x = PC_OF(op);
  bd_x = false;
  if (bpend) {
    bpend = false;
    left = ds_left;
    epc_x -= 4;
    bd_x = true;
  }
  npc = take_cpu_exception(ecode, epc_x, bd_x);
  MODE_CHANGED();
  goto refetch;
exc_dspdis:
  ecode = EXC_DSPDIS;
  goto exc_simple;
exc_op:
  epc_x = PC_OF(op);
  bd_x = false;
  if (bpend) {
    bpend = false;
    left = ds_left;
    epc_x -= 4;
    bd_x = true;
  }
  npc = take_exception(ecode, epc_x, bd_x, f_refill);
  MODE_CHANGED();
  goto refetch;

  // ---- sentinels and bookkeeping --------------------------------------------------------
L_NOP:
  NEXT();
L_DECODE : {
  const unsigned idx = unsigned(op - ops);
  const uintptr_t host = reinterpret_cast<uintptr_t>(page->host);
  if (page->decoded++ == 0) {  // the page now holds code: no direct stores
    flush_wcache();
    wtag = kNoPage;
  }
  const Kind k = decode(ld32(host + idx * 4), *op, idx);
  if (idx + 1 < kPageOps && (has_delay_slot(k) || pair_index(k) >= 0 || k == K_LW || k == K_SW)) {
    // Forms that run the next word too: a jump with the shape of its delay
    // slot, lui with the ori that completes the constant, two operations of
    // the pair list, two loads or two stores of words. The next word's
    // fields are filled in now, so they can be read in place; if it is still
    // to be decoded it stays so, and gets its own combined form when reached.
    Op next;
    const Kind nk = decode(ld32(host + idx * 4 + 4), next, idx + 1);
    if (op[1].h == table[K_DECODE]) {
      op[1] = next;
      op[1].h = table[K_DECODE];
    }
    if (has_delay_slot(k)) {
      op->sa = slot_shape(nk);
      const int b = branch_index(k, *op);
      if (b >= 0 && op->sa != S_NONE && op->imm < kPageOps * 4) op->h = bslots[b * S_COUNT + op->sa];
      // A delay loop: bnez rX, . with addiu rX, rX, -1 in its slot.
      if (!kProfile && b == B_BNEZ && op->sa == S_ADDIU && op->imm == idx * 4 && op->rs != 0 &&
          next.rs == op->rs && next.rt == op->rs && next.imm == 0xffffffffu)
        op->h = table[K_COUNTDOWN];
    } else if (k == K_LUI && nk == K_ORI && next.rs == op->rt && next.rt == op->rt) {
      op->h = table[K_LI];
      op->imm |= next.imm;
    } else if (pair_index(k) >= 0 && pair_index(nk) >= 0) {
      op->h = (pair_source(nk, next) == pair_dest(k, *op) ? pairs_fwd
                                                           : pairs)[pair_index(k) * P_COUNT + pair_index(nk)];
    } else if (k == K_LW && nk == K_LW) {
      op->h = table[K_LW2];
    } else if (k == K_SW && nk == K_SW) {
      op->h = table[K_SW2];
    } else if (k == K_LW && pair_index(nk) >= 0) {
      op->h = (pair_source(nk, next) == op->rt ? load_alu_fwd : load_alu)[pair_index(nk)];
    } else if (pair_index(k) >= 0 && nk == K_LW) {
      op->h = (next.rs == pair_dest(k, *op) ? alu_load_fwd : alu_load)[pair_index(k)];
    } else if (pair_index(k) >= 0 && nk == K_SW) {
      op->h = (next.rt == pair_dest(k, *op) ? alu_store_fwd : alu_store)[pair_index(k)];
    }
  }
  // Host code, never under the profiler (which counts every instruction):
  // a branch back into its own page closes a loop, compiled now when it
  // can be; a word that control reaches other than from the word before it
  // (a branch target, the word after a jump's delay slot, a word jumped to)
  // starts a block, compiled once it has run a few times.
  if constexpr (!kProfile) {
    // A delay loop runs faster as it is than as host code.
    if (cfg.translate && page != iop && op->h != table[K_COUNTDOWN]) {
      const bool branch = branch_index(k, *op) >= 0;
      if (branch && op->imm <= idx * 4 && idx + 1 < kPageOps) jit_loop(*page, idx);
      if (op->h != table[K_JIT] && op->h != table[K_HOT]) {
        bool entry = idx == 0 || op[-1].h == table[K_DECODE] || (page->jt && page->jt->hits[idx] == kJitTarget);
        if (!entry && idx >= 2) {
          Op before;
          entry = has_delay_slot(decode(ld32(host + idx * 4 - 8), before, idx - 2));
        }
        if (entry) jit_mark(*page, idx);
      }
      if (has_delay_slot(k) && k != K_J && k != K_JAL && k != K_JR && k != K_JALR && op->imm < kPageOps * 4) {
        Op &t = ops[op->imm >> 2];
        if (t.h == table[K_DECODE])
          jit_target(*page, op->imm >> 2);
        else if (t.h != table[K_HOT] && t.h != table[K_JIT])
          jit_mark(*page, op->imm >> 2);
      }
    }
  }
  goto * op->h;
}
L_JIT : {  // host code: what the budget covers of it, the rest as before
  const uint32_t at = uint32_t(op - ops);
  JitTable &jt = *page->jt;
  // Less budget than the code takes at once: it would give it all back.
  if (left + 1 < int64_t(jt.end[at] - at)) goto * jt.orig[at].get();
  // The state lives across entries: the mode's caches change only with the
  // mode or ASID, ibase not within one exec call.
  if (__builtin_expect(js_mode != lmode || js.asid != lasid, 0)) {
    js_mode = lmode;
    js.rc = LRC;
    js.wc = LWC;
    js.fc = LFC;
    js.asid = lasid;
  }
  js.left = left + 1;
  js.dtag = dmask0 == ~0xfffu ? dtag : kNoPage;
  js.wtag = wtag;
  js.dbase = dbase;
  js.wbase = wbase;
  js.vbase = vbase;
  js.npc = 0;
  jit_entries++;
  const uint32_t to = jit_entry(R, &js, jt.fn[at]);
  left = js.left;
  // A system call or eret in host code changed the mode; the state's
  // caches are the new mode's already. A TLB write there drops what a
  // write here drops.
  if (__builtin_expect(lmode != mode || jit_tlb_changed, 0)) {
    if (jit_tlb_changed) {
      jit_tlb_changed = false;
      STATE_CHANGED();
    } else {
      MODE_CHANGED();
    }
    js_mode = lmode;
  }
  if (__builtin_expect(to == kJitLeave, 0)) {
    pc = js.npc;
    goto done;
  }
  dtag = js.dtag;
  SET_DMASK(~0xfffu);
  wtag = js.wtag;
  dbase = js.dbase;
  wbase = js.wbase;
  // After an ei, as the interpreter's: an interrupt it let through is taken
  // before the next instruction.
  const bool check = to != kJitFar && js.npc == kJitIrqCheck;
  if (to == kJitFar || js.vbase != vbase) {  // on at another page
    npc = to == kJitFar ? js.npc : js.vbase + 4 * to;
    if (__builtin_expect(check, 0) && attention()) {
      pc = npc;
      goto done;
    }
    goto refetch;
  }
  op = ops + to;
  if (__builtin_expect(check, 0)) {
    if (attention()) goto leave;
    if (__builtin_expect(--left < 0, 0)) goto budget_out;
    // The word after the ei is where host code takes over again.
    if (to < kPageOps && op->h != table[K_DECODE] && op->h != table[K_HOT] && op->h != table[K_JIT])
      jit_mark(*page, to);
    DISPATCH_COVERED();
  }
  if (__builtin_expect(--left < 0, 0)) goto budget_out;
  if (to == at) goto * jt.orig[at].get();
  // Stopped before an operation the host code leaves to the interpreter:
  // the word after it is where host code can take over again.
  if (op->h != table[K_HOT] && op->h != table[K_JIT] && to + 1 < kPageOps) {
    const void *const nh = op[1].h;
    if (nh != table[K_DECODE] && nh != table[K_HOT] && nh != table[K_JIT]) jit_mark(*page, to + 1);
  }
  DISPATCH_COVERED();
}
L_HOT : {  // an entry point counted towards translation
  const uint32_t at = uint32_t(op - ops);
  JitTable &jt = *page->jt;
  if (++jt.hits[at] < kJitHotRuns) goto * jt.orig[at].get();
  if (!jit_block(*page, at)) {
    op->h = jt.orig[at].get();
    jt.hits[at] = kJitNever;
  }
  goto * op->h;
}
L_COUNTDOWN : {  // bnez rX, . ; addiu rX, rX, -1: every round the budget covers at once
  if constexpr (kProfile) goto B_BNEZ_ADDIU;  // never chosen: the profile counts each round
  const uint32_t v = RS;
  if (v == 0) NEXT();  // not taken: the slot runs as its own operation
  // A round is the slot and the branch's next start; this start is covered.
  const uint64_t rounds = v < uint64_t(left) / 2 ? v : uint64_t(left) / 2;
  if (__builtin_expect(rounds == 0, 0)) goto B_BNEZ_ADDIU;  // the budget ends in this round
  RS = v - uint32_t(rounds);
  left -= int64_t(2 * rounds);
  DISPATCH_COVERED();
}
L_PAGE_END:
  ++left;  // not an instruction
  if constexpr (kProfile) profile->unhit(PC_OF(op));
  npc = PC_OF(op);
  goto refetch;
L_RI:
  ecode = EXC_RI;
  goto exc_simple;
L_CPU:
  ecode = op->sa;
  goto exc_cpu;

  // ---- shifts and ALU -----------------------------------------------------------------------
L_SLL:
  RD = RT << op->sa;
  NEXT();
L_SRL:
  RD = RT >> op->sa;
  NEXT();
L_SRA:
  RD = uint32_t(int32_t(RT) >> op->sa);
  NEXT();
L_ROTR : {
  const uint32_t x = RT, s = op->sa;
  RD = s ? (x >> s) | (x << (32 - s)) : x;
  NEXT();
}
L_SLLV:
  RD = RT << (RS & 31);
  NEXT();
L_SRLV:
  RD = RT >> (RS & 31);
  NEXT();
L_SRAV:
  RD = uint32_t(int32_t(RT) >> (RS & 31));
  NEXT();
L_ROTRV : {
  const uint32_t x = RT, s = RS & 31;
  RD = s ? (x >> s) | (x << (32 - s)) : x;
  NEXT();
}
L_MOVZ:
  if (RT == 0) RD = RS;
  NEXT();
L_MOVN:
  if (RT != 0) RD = RS;
  NEXT();
L_ADD : {
  int32_t s;
  if (__builtin_add_overflow(int32_t(RS), int32_t(RT), &s)) {
    ecode = EXC_OV;
    goto exc_simple;
  }
  RD = uint32_t(s);
  NEXT();
}
L_ADDU:
  RD = RS + RT;
  NEXT();
L_SUB : {
  int32_t s;
  if (__builtin_sub_overflow(int32_t(RS), int32_t(RT), &s)) {
    ecode = EXC_OV;
    goto exc_simple;
  }
  RD = uint32_t(s);
  NEXT();
}
L_SUBU:
  RD = RS - RT;
  NEXT();
L_AND:
  RD = RS & RT;
  NEXT();
L_OR:
  RD = RS | RT;
  NEXT();
L_XOR:
  RD = RS ^ RT;
  NEXT();
L_NOR:
  RD = ~(RS | RT);
  NEXT();
L_SLT:
  RD = int32_t(RS) < int32_t(RT);
  NEXT();
L_SLTU:
  RD = RS < RT;
  NEXT();
L_ADDI : {
  int32_t s;
  if (__builtin_add_overflow(int32_t(RS), SIMM, &s)) {
    ecode = EXC_OV;
    goto exc_simple;
  }
  RT = uint32_t(s);
  NEXT();
}
L_ADDIU:
  RT = RS + op->imm;
  NEXT();
L_SLTI:
  RT = int32_t(RS) < SIMM;
  NEXT();
L_SLTIU:
  RT = RS < op->imm;
  NEXT();
L_ANDI:
  RT = RS & op->imm;
  NEXT();
L_ORI:
  RT = RS | op->imm;
  NEXT();
L_XORI:
  RT = RS ^ op->imm;
  NEXT();
L_LUI:
  RT = op->imm;
  NEXT();
L_LI:  // lui and the ori after it, when both fit in the budget
  if (__builtin_expect(left < 1, 0)) {
    RT = op->imm & 0xffff0000u;
    NEXT();
  }
  RT = op->imm;
  --left;
  ++op;
  if constexpr (kProfile) profile->hit(PC_OF(op));
  NEXT();
L_CLZ : {
  const uint32_t x = RS;
  RD = x ? uint32_t(__builtin_clz(x)) : 32u;
  NEXT();
}
L_CLO : {
  const uint32_t x = ~RS;
  RD = x ? uint32_t(__builtin_clz(x)) : 32u;
  NEXT();
}
L_EXT:
  RT = (RS >> op->sa) & op->imm;
  NEXT();
L_INS:
  RT = (RT & ~op->imm) | ((RS << op->sa) & op->imm);
  NEXT();
L_WSBH : {
  const uint32_t x = RT;
  RD = ((x & 0x00ff00ffu) << 8) | ((x >> 8) & 0x00ff00ffu);
  NEXT();
}
L_SEB:
  RD = uint32_t(int32_t(int8_t(RT)));
  NEXT();
L_SEH:
  RD = uint32_t(int32_t(int16_t(RT)));
  NEXT();

  // ---- multiply and divide ---------------------------------------------------------------
L_MFHI:
  if (op->sa) REQUIRE_DSP();
  RD = hi[op->sa];
  NEXT();
L_MFLO:
  if (op->sa) REQUIRE_DSP();
  RD = lo[op->sa];
  NEXT();
L_MTHI:
  if (op->sa) REQUIRE_DSP();
  hi[op->sa] = RS;
  NEXT();
L_MTLO:
  if (op->sa) REQUIRE_DSP();
  lo[op->sa] = RS;
  NEXT();
L_MULT : {
  if (op->sa) REQUIRE_DSP();
  const int64_t p = int64_t(int32_t(RS)) * int32_t(RT);
  hi[op->sa] = uint32_t(uint64_t(p) >> 32);
  lo[op->sa] = uint32_t(p);
  NEXT();
}
L_MULTU : {
  if (op->sa) REQUIRE_DSP();
  const uint64_t p = uint64_t(RS) * RT;
  hi[op->sa] = uint32_t(p >> 32);
  lo[op->sa] = uint32_t(p);
  NEXT();
}
L_DIV : {
  const int32_t a = int32_t(RS), b = int32_t(RT);
  if (b == 0) {  // no trap; the result is what the divider leaves: a, and -1 or 1
    hi[0] = uint32_t(a);
    lo[0] = a < 0 ? 1u : 0xffffffffu;
  } else if (a == INT32_MIN && b == -1) {
    hi[0] = 0;
    lo[0] = uint32_t(a);
  } else {
    hi[0] = uint32_t(a % b);
    lo[0] = uint32_t(a / b);
  }
  NEXT();
}
L_DIVU : {
  const uint32_t a = RS, b = RT;
  if (b == 0) {
    hi[0] = a;
    lo[0] = 0xffffffffu;
  } else {
    hi[0] = a % b;
    lo[0] = a / b;
  }
  NEXT();
}
#define ACC_OP(sign_t, wide_t, sym)                                       \
  do {                                                                    \
    if (op->sa) REQUIRE_DSP();                                            \
    const unsigned a = op->sa;                                            \
    uint64_t acc = uint64_t(hi[a]) << 32 | lo[a];                         \
    const uint64_t p = uint64_t(wide_t(sign_t(RS)) * wide_t(sign_t(RT))); \
    acc = acc sym p;                                                      \
    hi[a] = uint32_t(acc >> 32);                                          \
    lo[a] = uint32_t(acc);                                                \
    NEXT();                                                               \
  } while (0)
L_MADD:
  ACC_OP(int32_t, int64_t, +);
L_MADDU:
  ACC_OP(uint32_t, uint64_t, +);
L_MSUB:
  ACC_OP(int32_t, int64_t, -);
L_MSUBU:
  ACC_OP(uint32_t, uint64_t, -);
#undef ACC_OP
L_MUL:
  RD = uint32_t(int64_t(int32_t(RS)) * int32_t(RT));
  NEXT();

  // ---- traps ----------------------------------------------------------------------------------
#define TRAP_IF(cond)  \
  do {                 \
    if (cond) {        \
      ecode = EXC_TR;  \
      goto exc_simple; \
    }                  \
    NEXT();            \
  } while (0)
L_TGE:
  TRAP_IF(int32_t(RS) >= int32_t(RT));
L_TGEU:
  TRAP_IF(RS >= RT);
L_TLT:
  TRAP_IF(int32_t(RS) < int32_t(RT));
L_TLTU:
  TRAP_IF(RS < RT);
L_TEQ:
  TRAP_IF(RS == RT);
L_TNE:
  TRAP_IF(RS != RT);
L_TGEI:
  TRAP_IF(int32_t(RS) >= SIMM);
L_TGEIU:
  TRAP_IF(RS >= op->imm);
L_TLTI:
  TRAP_IF(int32_t(RS) < SIMM);
L_TLTIU:
  TRAP_IF(RS < op->imm);
L_TEQI:
  TRAP_IF(RS == op->imm);
L_TNEI:
  TRAP_IF(RS != op->imm);
#undef TRAP_IF
L_SYSCALL:
  if (__builtin_expect(!bpend, 1)) {  // exc_op in short, for the commonest exception
    npc = take_exception(EXC_SYS, PC_OF(op), false, false);
    MODE_CHANGED();
    ENTER_KNOWN_PAGE();
    goto refetch;
  }
  ecode = EXC_SYS;
  goto exc_simple;
L_BREAK:
  ecode = EXC_BP;
  goto exc_simple;

  // ---- branches and jumps -----------------------------------------------------------------
L_J:
  TAKE(((PC_OF(op) + 4) & 0xf0000000u) | op->imm);
L_JAL : {
  const uint32_t p = PC_OF(op);
  R[31] = p + 8;
  TAKE(((p + 4) & 0xf0000000u) | op->imm);
}
L_JR:
  TAKE(RS);
L_JALR : {
  const uint32_t t = RS;
  RD = PC_OF(op) + 8;
  TAKE(t);
}
L_BEQ:
  if (RS == RT) TAKE(vbase + op->imm);
  NEXT();
L_BNE:
  if (RS != RT) TAKE(vbase + op->imm);
  NEXT();
L_BLEZ:
  if (int32_t(RS) <= 0) TAKE(vbase + op->imm);
  NEXT();
L_BGTZ:
  if (int32_t(RS) > 0) TAKE(vbase + op->imm);
  NEXT();
L_BLTZ:
  if (int32_t(RS) < 0) TAKE(vbase + op->imm);
  NEXT();
L_BGEZ:
  if (int32_t(RS) >= 0) TAKE(vbase + op->imm);
  NEXT();
L_BLTZAL : {
  const bool t = int32_t(RS) < 0;
  R[31] = PC_OF(op) + 8;
  if (t) TAKE(vbase + op->imm);
  NEXT();
}
L_BGEZAL : {
  const bool t = int32_t(RS) >= 0;
  R[31] = PC_OF(op) + 8;
  if (t) TAKE(vbase + op->imm);
  NEXT();
}
L_BEQL:
  if (RS == RT) TAKE(vbase + op->imm);
  LIKELY_SKIP();
L_BNEL:
  if (RS != RT) TAKE(vbase + op->imm);
  LIKELY_SKIP();
L_BLEZL:
  if (int32_t(RS) <= 0) TAKE(vbase + op->imm);
  LIKELY_SKIP();
L_BGTZL:
  if (int32_t(RS) > 0) TAKE(vbase + op->imm);
  LIKELY_SKIP();
L_BLTZL:
  if (int32_t(RS) < 0) TAKE(vbase + op->imm);
  LIKELY_SKIP();
L_BGEZL:
  if (int32_t(RS) >= 0) TAKE(vbase + op->imm);
  LIKELY_SKIP();
L_BLTZALL : {
  const bool t = int32_t(RS) < 0;
  R[31] = PC_OF(op) + 8;
  if (t) TAKE(vbase + op->imm);
  LIKELY_SKIP();
}
L_BGEZALL : {
  const bool t = int32_t(RS) >= 0;
  R[31] = PC_OF(op) + 8;
  if (t) TAKE(vbase + op->imm);
  LIKELY_SKIP();
}
L_BPOSGE32:
  REQUIRE_DSP();
  if ((dspctl & 0x3f) >= 32) TAKE(vbase + op->imm);
  NEXT();

  // ---- loads ----------------------------------------------------------------------------------
#define LOAD(size, alignmask, conv)                    \
  do {                                                 \
    const uint32_t va = RS + op->imm;                  \
    if (__builtin_expect((va & DMASK(alignmask)) == dtag, 1)) {        \
      RT = conv(ld##size(dbase + va));                 \
      NEXT();                                          \
    }                                                  \
    if (va & (alignmask)) {                            \
      eva = va;                                        \
      goto exc_adel;                                   \
    }                                                  \
    if (uint32_t(va - 0x80000000u) < k0size) {        \
      K0_FILL(va);                                     \
      RT = conv(ld##size(dbase + va));                 \
      NEXT();                                          \
    }                                                  \
    if (__builtin_expect(XLAT_HIT(LRC, va), 1)) {      \
      dtag = va & ~0xfffu;                             \
      dbase = LRC[(va >> 12) & kXlatMask].base;        \
      SET_DMASK(~0xfffu);                              \
      RT = conv(ld##size(dbase + va));                 \
      NEXT();                                          \
    }                                                  \
    uint32_t v;                                        \
    SYNC();                                            \
    if (!load_slow(va, size / 8, v, va)) goto exc_mem; \
    RT = conv(v);                                      \
    AFTER_SLOW();                                      \
    NEXT();                                            \
  } while (0)
L_LB:
  LOAD(8, 0, SEXT8);
L_LBU:
  LOAD(8, 0, AS_IS);
L_LH:
  LOAD(16, 1, SEXT16);
L_LHU:
  LOAD(16, 1, AS_IS);
L_LW:
  LOAD(32, 3, AS_IS);
L_LL : {
  const uint32_t va = RS + op->imm;
  if (va & 3) {
    eva = va;
    goto exc_adel;
  }
  ll_bit = true;
  if (__builtin_expect(XLAT_HIT(LRC, va), 1)) {
    const uintptr_t host = XLAT_HOST(LRC, va);
    lladdr = uint32_t(host - reinterpret_cast<uintptr_t>(ram)) >> 4;
    RT = ld32(host);
    NEXT();
  }
  uint32_t v;
  SYNC();
  if (!load_slow(va, 4, v, va)) goto exc_mem;
  lladdr = last_load_pa >> 4;
  RT = v;
  AFTER_SLOW();
  NEXT();
}
L_LWL:  // shares its code with lwr; sa tells them apart (0: left, 1: right)
L_LWR : {
  const uint32_t va = RS + op->imm, wa = va & ~3u;
  uint32_t w;
  if (__builtin_expect(XLAT_HIT(LRC, wa), 1)) {
    w = ld32(XLAT_HOST(LRC, wa));
  } else {
    SYNC();
    if (!load_slow(wa, 4, w, va)) goto exc_mem;
  }
  const unsigned b = va & 3;
  if (op->sa == 0) {
    const unsigned s = 8 * b;
    RT = uint32_t((uint64_t(w) << s) | (RT & ((uint64_t(1) << s) - 1)));
  } else {
    const unsigned s = 8 * (3 - b);
    RT = uint32_t((w >> s) | (RT & ~uint32_t(0xffffffffu >> s)));
  }
  AFTER_SLOW();
  NEXT();
}

// ---- stores ---------------------------------------------------------------------------------
#define STORE(size, alignmask)                           \
  do {                                                   \
    const uint32_t va = RS + op->imm;                    \
    if (__builtin_expect((va & (~0xfffu | (alignmask))) == wtag, 1)) { \
      st##size(wbase + va, RT);                          \
      NEXT();                                            \
    }                                                    \
    if (va & (alignmask)) {                              \
      eva = va;                                          \
      goto exc_ades;                                     \
    }                                                    \
    if (__builtin_expect(XLAT_HIT(LWC, va), 1)) {        \
      wtag = va & ~0xfffu;                               \
      wbase = LWC[(va >> 12) & kXlatMask].base;          \
      st##size(wbase + va, RT);                          \
      NEXT();                                            \
    }                                                    \
    SYNC();                                              \
    if (!store_slow(va, size / 8, RT, va)) goto exc_mem; \
    AFTER_SLOW();                                        \
    NEXT();                                              \
  } while (0)
L_SB:
  STORE(8, 0);
L_SH:
  STORE(16, 1);
L_SW:
  STORE(32, 3);
L_SC : {
  const uint32_t va = RS + op->imm;
  if (va & 3) {
    eva = va;
    goto exc_ades;
  }
  if (!ll_bit) {
    RD = 0;
    NEXT();
  }
  const uint32_t v = RT;
  const uint8_t dst = op->rd;
  if (__builtin_expect(XLAT_HIT(LWC, va), 1)) {
    st32(XLAT_HOST(LWC, va), v);
  } else {
    SYNC();
    if (!store_slow(va, 4, v, va)) goto exc_mem;
  }
  R[dst] = 1;
  ll_bit = false;
  AFTER_SLOW();
  NEXT();
}
L_SWL:  // as lwl/lwr
L_SWR : {
  const uint32_t va = RS + op->imm, v = RT;
  const unsigned b = va & 3;
  uint8_t bytes[4];
  unsigned cnt;
  uint32_t start;
  if (op->sa == 0) {  // the high bytes of rt go to va .. end of word
    cnt = 4 - b;
    start = va;
    for (unsigned i = 0; i < cnt; i++) bytes[i] = uint8_t(v >> (24 - 8 * i));
  } else {  // the low bytes of rt go to start of word .. va
    cnt = b + 1;
    start = va & ~3u;
    for (unsigned i = 0; i < cnt; i++) bytes[i] = uint8_t(v >> (8 * (b - i)));
  }
  if (__builtin_expect(XLAT_HIT(LWC, start), 1)) {
    std::memcpy(reinterpret_cast<void *>(XLAT_HOST(LWC, start)), bytes, cnt);
    NEXT();
  }
  SYNC();
  if (!store_bytes(start, bytes, cnt, va)) goto exc_mem;
  AFTER_SLOW();
  NEXT();
}

  // ---- cache maintenance ----------------------------------------------------------------
L_CACHE : {
  REQUIRE_PRIV();
  const unsigned operation = op->rt >> 2;
  const uint32_t va = RS + op->imm;
  const unsigned which = op->rt & 3;  // 0 instruction, 1 data
  if ((errctl & (1u << 28)) && spram && spram->present(which) && (operation == 1 || operation == 2)) {
    // With ErrCtl.SPR the index tag operations reach the scratch-pad's
    // tags, through TagLo (instruction) or DTagLo (data).
    if (operation == 1)
      taglo[which] = spram->load_tag(which, va);
    else
      spram->store_tag(which, va, taglo[which]);
    NEXT();
  }
  if (operation == 1) {  // index load tag: no tags are modelled, every line is invalid
    taglo[0] = 0;
    datalo[0] = 0;
  }
  // Index operations (0-2) select a line by index and never translate; create
  // dirty (3) and the hit operations (4-7) translate like a load.
  if (operation >= 3) {
    SYNC();
    if (!probe_only(va, Acc::load)) goto exc_mem;
  }
  NEXT();
}
L_SYNCI : {
  const uint32_t va = RS + op->imm;
  SYNC();
  if (!probe_only(va, Acc::load)) goto exc_mem;
  NEXT();
}

  // ---- coprocessor 0 and privileged ---------------------------------------------------------
L_MFC0 : {
  REQUIRE_PRIV();
  if (op->rd == 14 && op->sa == 0) {  // EPC: every exception handler reads it
    RT = epc;
    NEXT();
  }
  SYNC();
  RT = read_cp0(op->rd, op->sa);
  NEXT();
}
L_MTC0 : {
  REQUIRE_PRIV();
  if (op->rd == 14 && op->sa == 0) {
    epc = RT;
    NEXT();
  }
  SYNC();
  const bool must_leave = write_cp0(op->rd, op->sa, RT);
  STATE_CHANGED();
  ++op;
  if (must_leave || async_event) goto leave;
  DISPATCH();
}
L_DI:
  REQUIRE_PRIV();
  RT = status;
  status &= ~ST_IE;
  NEXT();
L_EI:
  REQUIRE_PRIV();
  RT = status;
  status |= ST_IE;
  ++op;
  if (attention()) goto leave;
  DISPATCH();
L_RDPGPR:
L_WRPGPR:
  REQUIRE_PRIV();
  RD = RT;
  NEXT();
L_TLBR:
  REQUIRE_PRIV();
  tlbr();
  STATE_CHANGED();
  NEXT();
L_TLBP:
  REQUIRE_PRIV();
  tlbp();
  NEXT();
L_TLBWI:
  REQUIRE_PRIV();
  if (!tlbw(index & index_mask)) {
    ecode = EXC_MCHECK;
    goto exc_simple;
  }
  STATE_CHANGED();
  NEXT();
L_TLBWR : {
  REQUIRE_PRIV();
  const unsigned idx = random;
  if (!tlbw(idx)) {
    ecode = EXC_MCHECK;
    goto exc_simple;
  }
  step_random();
  STATE_CHANGED();
  NEXT();
}
L_ERET:
  REQUIRE_PRIV();
  npc = do_eret();
  MODE_CHANGED();
  if (attention()) {
    pc = npc;
    goto done;
  }
  ENTER_KNOWN_PAGE();
  goto refetch;
L_DERET:
  if (!(debug & DBG_DM)) {
    ecode = EXC_RI;
    goto exc_simple;
  }
  debug &= ~DBG_DM;
  update_mode();
  npc = depc;
  MODE_CHANGED();
  if (attention()) {
    pc = npc;
    goto done;
  }
  goto refetch;
L_WAIT:
  REQUIRE_PRIV();
  waiting = true;
  ++op;
  goto leave;
L_SDBBP:
  SYNC();
  if (debug & DBG_DM) {  // a debug breakpoint inside debug mode: ignored without a probe
    NEXT();
  }
  epc_x = PC_OF(op);
  bd_x = false;
  if (bpend) {
    bpend = false;
    left = ds_left;
    epc_x -= 4;
    bd_x = true;
  }
  enter_debug_mode(epc_x, bd_x);
  npc = 0xbfc00480u;
  MODE_CHANGED();
  goto refetch;
L_RDHWR : {
  uint32_t v;
  SYNC();
  if (!read_hwr(op->rd, v)) {
    ecode = EXC_RI;
    goto exc_simple;
  }
  RT = v;
  NEXT();
}
L_RDDSP : {
  REQUIRE_DSP();
  static constexpr uint32_t field[6] = {0x3f, 0x1f80, 0x2000, 0xff0000, 0xff000000, 0x4000};
  uint32_t m = 0;
  for (unsigned i = 0; i < 6; i++)
    if (op->imm & (1u << i)) m |= field[i];
  RD = dspctl & m;
  NEXT();
}
L_WRDSP : {
  REQUIRE_DSP();
  // EFI (bit 14) is set only by the extract instructions, never by wrdsp.
  static constexpr uint32_t field[5] = {0x3f, 0x1f80, 0x2000, 0xff0000, 0xff000000};
  uint32_t m = 0;
  for (unsigned i = 0; i < 5; i++)
    if (op->imm & (1u << i)) m |= field[i];
  dspctl = (dspctl & ~m) | (RS & m);
  NEXT();
}

done:
  icount = ic0 + uint64_t(n0 - left);
  return;

#undef PC_OF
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
#undef LOAD
#undef STORE
}

template void Cpu::Impl::exec_body<false>(int64_t);
template void Cpu::Impl::exec_body<true>(int64_t);

}  // namespace emu
