// Private state of the processor model, shared by the cpu*.cpp files.
//
// Execution model: every physical RAM page that has been executed gets a
// CodePage of 1024 pre-decoded operations (plus two sentinels). An operation
// holds the address of its handler inside Cpu::Impl::exec, which runs them as
// threaded code. Operations are decoded lazily (a fresh page is all "decode
// me") and reset to "decode me" when the CPU or a device writes the word.
// Hot code may run as host code instead (cpu_jit_loop.cpp, cpu_jit_block.cpp): a loop that a branch
// closes inside its page, or a block from a word control jumps to, entered
// through its first operation.
//
// Memory accesses go through small direct-mapped translation caches, one set
// per CPU mode, tagged with page number and ASID, which map a virtual page to
// host RAM. They hold RAM pages only; device accesses and every fault take the
// slow path through the TLB.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bus.h"
#include "cpu.h"
#include "cpu_spram.h"

namespace emu {
namespace cpu_detail {

// The operation kinds the decoder produces; each has a handler label in exec.
// clang-format off
#define VESKA_CPU_KINDS(X)                                                                     \
  X(NOP) X(DECODE) X(PAGE_END) X(RI) X(CPU)                                                    \
  X(SLL) X(SRL) X(SRA) X(ROTR) X(SLLV) X(SRLV) X(SRAV) X(ROTRV)                                \
  X(JR) X(JALR) X(MOVZ) X(MOVN) X(SYSCALL) X(BREAK)                                            \
  X(MFHI) X(MTHI) X(MFLO) X(MTLO) X(MULT) X(MULTU) X(DIV) X(DIVU)                              \
  X(ADD) X(ADDU) X(SUB) X(SUBU) X(AND) X(OR) X(XOR) X(NOR) X(SLT) X(SLTU)                      \
  X(TGE) X(TGEU) X(TLT) X(TLTU) X(TEQ) X(TNE)                                                  \
  X(BLTZ) X(BGEZ) X(BLTZL) X(BGEZL) X(TGEI) X(TGEIU) X(TLTI) X(TLTIU) X(TEQI) X(TNEI)          \
  X(BLTZAL) X(BGEZAL) X(BLTZALL) X(BGEZALL) X(BPOSGE32) X(SYNCI)                               \
  X(J) X(JAL) X(BEQ) X(BNE) X(BLEZ) X(BGTZ) X(BEQL) X(BNEL) X(BLEZL) X(BGTZL)                  \
  X(ADDI) X(ADDIU) X(SLTI) X(SLTIU) X(ANDI) X(ORI) X(XORI) X(LUI) X(LI) X(LW2) X(SW2)          \
  X(MFC0) X(MTC0) X(DI) X(EI) X(RDPGPR) X(WRPGPR) X(TLBR) X(TLBWI) X(TLBWR) X(TLBP)            \
  X(ERET) X(DERET) X(WAIT)                                                                     \
  X(MADD) X(MADDU) X(MUL) X(MSUB) X(MSUBU) X(CLZ) X(CLO) X(SDBBP)                              \
  X(EXT) X(INS) X(WSBH) X(SEB) X(SEH) X(RDHWR) X(RDDSP) X(WRDSP)                               \
  X(LB) X(LH) X(LWL) X(LW) X(LBU) X(LHU) X(LWR) X(SB) X(SH) X(SWL) X(SW) X(SWR)                \
  X(CACHE) X(LL) X(SC) X(JIT) X(HOT) X(COUNTDOWN)
// clang-format on

enum Kind : uint16_t {
#define VESKA_CPU_KIND_ENUM(k) K_##k,
  VESKA_CPU_KINDS(VESKA_CPU_KIND_ENUM)
#undef VESKA_CPU_KIND_ENUM
      K_COUNT
};

constexpr bool has_delay_slot(Kind k) {
  switch (k) {
    case K_JR: case K_JALR: case K_J: case K_JAL:
    case K_BEQ: case K_BNE: case K_BLEZ: case K_BGTZ: case K_BEQL: case K_BNEL: case K_BLEZL: case K_BGTZL:
    case K_BLTZ: case K_BGEZ: case K_BLTZL: case K_BGEZL:
    case K_BLTZAL: case K_BGEZAL: case K_BLTZALL: case K_BGEZALL: case K_BPOSGE32:
      return true;
    default:
      return false;
  }
}

// Delay-slot shapes a taken jump or branch runs inline, kept in its sa: the
// commonest instructions that cannot fault, and loads and stores that hit
// the translation caches (a miss runs the slot the ordinary way). The word
// of the slot must then be in the same code page; a store that replaces it
// drops the jump's decoded form too.
// clang-format off
#define VESKA_CPU_SLOTS(X)                                                                     \
  X(NOP) X(ADDIU) X(ADDU) X(SUBU) X(OR) X(AND) X(XOR) X(NOR) X(SLL) X(SRL) X(SRA)      \
  X(LUI) X(ORI) X(ANDI) X(XORI) X(SLT) X(SLTU) X(SLTI) X(SLTIU) X(MOVZ) X(MOVN) X(EXT) X(INS)  \
  X(SEB) X(SEH) X(MUL) X(LW) X(LBU) X(LHU) X(LB) X(LH) X(SW) X(SH) X(SB)
#define VESKA_CPU_SLOTS2(X, a)                                                                 \
  X(a, NOP) X(a, ADDIU) X(a, ADDU) X(a, SUBU) X(a, OR) X(a, AND) X(a, XOR) X(a, NOR) X(a, SLL)   \
  X(a, SRL) X(a, SRA) X(a, LUI) X(a, ORI) X(a, ANDI) X(a, XORI) X(a, SLT) X(a, SLTU) X(a, SLTI)  \
  X(a, SLTIU) X(a, MOVZ) X(a, MOVN) X(a, EXT) X(a, INS) X(a, SEB) X(a, SEH) X(a, MUL) X(a, LW)   \
  X(a, LBU) X(a, LHU) X(a, LB) X(a, LH) X(a, SW) X(a, SH) X(a, SB)
// clang-format on
enum Slot : uint8_t {
  S_NONE,  // run the slot the ordinary way
#define VESKA_CPU_SLOT_ENUM(k) S_##k,
  VESKA_CPU_SLOTS(VESKA_CPU_SLOT_ENUM)
#undef VESKA_CPU_SLOT_ENUM
      S_COUNT
};

// The two copies of the slot list agree.
constexpr bool slot_lists_agree() {
#define VESKA_CPU_SLOT_ORDER(a, k) S_##k,
  constexpr Slot order[] = {VESKA_CPU_SLOTS2(VESKA_CPU_SLOT_ORDER, 0)};
#undef VESKA_CPU_SLOT_ORDER
  if (sizeof order / sizeof order[0] != S_COUNT - 1) return false;
  for (unsigned i = 0; i < S_COUNT - 1; i++)
    if (order[i] != i + 1) return false;
  return true;
}
static_assert(slot_lists_agree());

constexpr Slot slot_shape(Kind k) {
  switch (k) {
#define VESKA_CPU_SLOT_CASE(k) \
  case K_##k:                  \
    return S_##k;
    VESKA_CPU_SLOTS(VESKA_CPU_SLOT_CASE)
#undef VESKA_CPU_SLOT_CASE
    default:
      return S_NONE;
  }
}

// Conditional branches that run as one with their delay slot when the
// target lies in the same page (one combined form per slot shape); beq and
// bne against $zero have forms of their own, which read one register.
#define VESKA_CPU_BRANCHES(X) X(BEQ) X(BNE) X(BLEZ) X(BGTZ) X(BLTZ) X(BGEZ) X(BEQZ) X(BNEZ)
enum BranchIndex : int {
#define VESKA_CPU_BRANCH_ENUM(k) B_##k,
  VESKA_CPU_BRANCHES(VESKA_CPU_BRANCH_ENUM)
#undef VESKA_CPU_BRANCH_ENUM
      B_COUNT
};

// Operations that run as one with the operation after them when that is of
// the same list too (two dispatches become one). Two copies of the list, as
// the executor makes the table of pairs from both.
// clang-format off
#define VESKA_CPU_PAIRS(X) \
  X(ADDIU) X(ADDU) X(SUBU) X(OR) X(AND) X(XOR) X(SLL) X(SRL) X(SRA) X(LUI) X(ORI) X(ANDI) X(SLT) X(SLTU) X(SLTIU) \
  X(NOP)
#define VESKA_CPU_PAIRS2(X, a) \
  X(a, ADDIU) X(a, ADDU) X(a, SUBU) X(a, OR) X(a, AND) X(a, XOR) X(a, SLL) X(a, SRL) X(a, SRA) X(a, LUI) \
  X(a, ORI) X(a, ANDI) X(a, SLT) X(a, SLTU) X(a, SLTIU) X(a, NOP)
// clang-format on
enum PairIndex : int {
#define VESKA_CPU_PAIR_ENUM(k) P_##k,
  VESKA_CPU_PAIRS(VESKA_CPU_PAIR_ENUM)
#undef VESKA_CPU_PAIR_ENUM
      P_COUNT
};
// Index in the list, or -1.
constexpr int pair_index(Kind k) {
  switch (k) {
#define VESKA_CPU_PAIR_CASE(k) \
  case K_##k:                  \
    return P_##k;
    VESKA_CPU_PAIRS(VESKA_CPU_PAIR_CASE)
#undef VESKA_CPU_PAIR_CASE
    default:
      return -1;
  }
}

// One decoded instruction. Register fields that an operation writes hold 32
// (the sink register) in place of 0, so handlers never test for $zero.
struct Op {
  const void *h;  // handler label
  uint32_t imm;   // immediate, in-page branch offset, jump target bits, mask
  uint8_t rs, rt, rd, sa;
};
static_assert(sizeof(Op) == 16);

// For the operations of the pair list: the register an operation writes,
// and the one it reads first (-1: none), as the executor's forwarding forms
// take them. A nop writes and reads none (its fields are whatever its word
// held): 32 is no register an operation reads.
constexpr int pair_dest(Kind k, const Op &o) {
  return k == K_NOP ? 32 : k == K_ADDIU || k == K_LUI || k == K_ORI || k == K_ANDI || k == K_SLTIU ? o.rt : o.rd;
}
constexpr int pair_source(Kind k, const Op &o) {
  return k == K_LUI || k == K_NOP ? -1 : k == K_SLL || k == K_SRL || k == K_SRA ? o.rt : o.rs;
}

// Index in the branch list of a decoded operation, or -1.
constexpr int branch_index(Kind k, const Op &o) {
  switch (k) {
    case K_BEQ:
      return o.rt == 0 ? B_BEQZ : B_BEQ;
    case K_BNE:
      return o.rt == 0 ? B_BNEZ : B_BNE;
    case K_BLEZ:
      return B_BLEZ;
    case K_BGTZ:
      return B_BGTZ;
    case K_BLTZ:
      return B_BLTZ;
    case K_BGEZ:
      return B_BGEZ;
    default:
      return -1;
  }
}

constexpr unsigned kPageOps = 1024;
constexpr uint32_t kSinkReg = 32;

// Code of the page compiled to host code (emu/cpu_jit_loop.cpp, emu/cpu_jit_block.cpp): a loop that a
// branch closes inside the page, or a block run from its first word to the
// jump or branch that ends it. Its first operation's handler is replaced by
// K_JIT's, which calls fn. fn runs while the budget in the state covers it,
// takes what it ran from it and returns the index of the operation to go on
// with, or kJitFar with the address to go on at in npc.
struct XlatEntry;
struct FetchEntry;
struct JitState {
  int64_t left;
  uint32_t dtag, wtag;  // the executor's last data pages (blocks refill them)
  uintptr_t dbase, wbase;
  const XlatEntry *rc, *wc;  // the mode's translation caches
  uint32_t asid;             // the ASID as the caches tag it
  uint32_t vbase;            // the virtual base the page runs at
  uint32_t npc;              // out: where a block goes on, with kJitFar; else
                             // kJitIrqCheck after an ei: an interrupt may be due
  const FetchEntry *fc;      // the mode's fetch cache: a block goes on into
                             // another page's host code, and vbase follows
  uint64_t ibase;            // icount + left: what reading Count needs
  // A loop's accesses' own data pages (tag: the page's virtual base, or
  // kJitNoPage; host address = base + virtual address), emptied at the
  // loop's start: within one call nothing changes what a page maps to.
  struct {
    uint32_t tag, pad;
    uintptr_t base;
  } site[8];
};
constexpr unsigned kJitSites = 8;
using JitFn = uint32_t (*)(uint32_t *r, JitState *s);
using JitEntry = uint32_t (*)(uint32_t *r, JitState *s, JitFn fn);  // the way into host code
constexpr uint32_t kJitFar = 0xffffffffu;
// Returned after an eret that let an interrupt through: the executor stops
// with pc at npc, as its own eret does, and the run loop takes it.
constexpr uint32_t kJitLeave = 0xfffffffeu;
constexpr uint32_t kJitIrqCheck = 1;  // never a guest address (misaligned)
// What jit_data_miss returns besides host code: the access is tried again
// from the cache, or the block stops before it.
constexpr uintptr_t kJitRetry = 2, kJitStop = 3;
constexpr uint32_t kJitStore = 1u << 16, kJitBd = 1u << 17;
// A data page tag no address matches (the executor's "none").
constexpr uint32_t kJitNoPage = 4;
constexpr unsigned kJitHotRuns = 200;  // entries of a block before it is compiled
constexpr unsigned kJitMaxSpan = 128;  // the most words one entry's host code covers
// Entry points of a page: a word counted for translation (K_HOT) or
// compiled (K_JIT) keeps its own handler in orig (as a HandlerKey: the
// tables of a boot's pages hold tens of MiB); end is one past the last
// word its host code covers. fn is null for a word not compiled, and blocks
// reach one another through it, so a dropped one is never entered.
// A direct jump from one loop's or block's exit to the host code of another
// word of the same page: site is the jump's offset (in the writable view),
// 0 (on to the lookup after it) until the target has host code, then the
// way to the target's code past its loads. Undone when the target is
// dropped, forgotten when the code it is in is.
struct JitLink {
  uint8_t *site;
  uint16_t from, to;  // the code the jump is in, its target
  bool patched;
};
// A handler in four bytes: its distance from a fixed point of the
// emulator's code, all of which lies well within 2 GiB of it.
struct HandlerKey {
  int32_t off;
  static const char *origin() { return reinterpret_cast<const char *>(&origin); }
  HandlerKey &operator=(const void *h) {
    off = int32_t(static_cast<const char *>(h) - origin());
    if (get() != h) __builtin_trap();  // never: the distance did not fit
    return *this;
  }
  const void *get() const { return origin() + off; }
};
struct JitTable {
  JitFn fn[1024];
  HandlerKey orig[1024];
  uint16_t end[1024];
  uint8_t hits[1024];  // entries counted, kJitNever: no block can start there, or kJitTarget
  std::vector<JitLink> links;
};
constexpr uint8_t kJitNever = 0xff;
// A branch goes to this word, not decoded yet (it ran as the second half of
// a combined form, or not at all): it starts a block once it is decoded.
constexpr uint8_t kJitTarget = 0xfe;
static_assert(kJitHotRuns < kJitTarget);

struct CodePage {
  Op ops[kPageOps + 2];  // [1024], [1025]: sentinels that continue at the next page
  std::unique_ptr<JitTable> jt;  // with the page's first entry point
  JitFn *fns = nullptr;          // jt's fn, for the host code of other pages
  uint32_t compiled = 0;         // words of jt with host code
  uint8_t *host = nullptr;
  uint32_t decoded = 0;  // operations not in the "decode me" state
  uint32_t stores = 0;   // slow-path stores into the page since it was last entered
};

// Translation cache entry: host address = base + virtual address.
struct XlatEntry {
  uint32_t tag;  // (vaddr >> 12) | asid << 20; kNoTag when empty
  uintptr_t base;
};
struct FetchEntry {
  uint32_t tag;
  CodePage *page;
};
constexpr uint32_t kNoTag = 0xffffffffu;
constexpr unsigned kXlatBits = 10;
constexpr unsigned kXlatSize = 1u << kXlatBits;
constexpr unsigned kXlatMask = kXlatSize - 1;
constexpr unsigned kModes = 4;  // kernel, supervisor, user, kernel with ERL (kuseg unmapped)

struct TlbEntry {
  uint32_t vpn2;      // EntryHi bits 31..13, bits under the page mask cleared
  uint32_t mask;      // PageMask
  uint32_t lo0, lo1;  // EntryLo without the G bit
  uint8_t asid;
  bool g;
};

enum class Acc : uint8_t { load, store, fetch };

// CP0 Status bits.
constexpr uint32_t ST_IE = 1u << 0, ST_EXL = 1u << 1, ST_ERL = 1u << 2, ST_KSU = 3u << 3;
constexpr uint32_t ST_IM = 0xffu << 8, ST_NMI = 1u << 19, ST_SR = 1u << 20, ST_TS = 1u << 21;
constexpr uint32_t ST_BEV = 1u << 22, ST_MX = 1u << 24, ST_CU0 = 1u << 28;
// CP0 Cause bits.
constexpr uint32_t CA_EXC = 0x1fu << 2, CA_IP = 0xffu << 8, CA_WP = 1u << 22, CA_IV = 1u << 23;
constexpr uint32_t CA_DC = 1u << 27, CA_CE = 3u << 28, CA_TI = 1u << 30, CA_BD = 1u << 31;
// CP0 Debug bits.
constexpr uint32_t DBG_DBP = 1u << 1, DBG_DM = 1u << 30, DBG_DBD = 1u << 31;
// Config3 bits the core acts on.
constexpr uint32_t kVIntBit = 1u << 5, kVEICBit = 1u << 6;

// Exception codes.
enum Exc : unsigned {
  EXC_INT = 0,
  EXC_MOD = 1,
  EXC_TLBL = 2,
  EXC_TLBS = 3,
  EXC_ADEL = 4,
  EXC_ADES = 5,
  EXC_IBE = 6,
  EXC_DBE = 7,
  EXC_SYS = 8,
  EXC_BP = 9,
  EXC_RI = 10,
  EXC_CPU = 11,
  EXC_OV = 12,
  EXC_TR = 13,
  EXC_WATCH = 23,
  EXC_MCHECK = 24,
  EXC_DSPDIS = 26,
};

constexpr unsigned kWatchPairs = 4;  // pairs 0-1 watch fetches, 2-3 loads and stores

}  // namespace cpu_detail

struct Cpu::Impl {
  using Op = cpu_detail::Op;
  using CodePage = cpu_detail::CodePage;
  using XlatEntry = cpu_detail::XlatEntry;
  using FetchEntry = cpu_detail::FetchEntry;
  using TlbEntry = cpu_detail::TlbEntry;
  using Acc = cpu_detail::Acc;

  Impl(Bus &bus, const CpuConfig &cfg);

  // ---- state touched by every instruction --------------------------------
  uint32_t r[33] = {};              // r[32] is the sink for writes to $zero
  uint32_t pc = 0;                  // next instruction, valid whenever exec is not running
  uint64_t icount = 0;              // instructions executed plus cycles spent asleep
  uint64_t idle = 0;                // the part of icount spent asleep in `wait`
  uint32_t hi[4] = {}, lo[4] = {};  // ac0 is HI/LO; ac1-ac3 exist with the DSP ASE
  uint32_t dspctl = 0;

  uint32_t asid_key = 0;  // EntryHi.ASID << 20
  unsigned mode = 0;      // index into the cache sets: the current mode's translation caches
  bool kernel = true;     // kernel mode (KSU 0, EXL, ERL or debug mode)
  bool priv = true;       // kernel mode or CU0: coprocessor 0 usable

  bool ll_bit = false;
  bool pend_branch = false;  // stopped between a taken branch and its delay slot
  uint32_t pend_target = 0;
  bool async_event = false;  // set from device callbacks: leave exec after this instruction
  bool stop_req = false;
  bool waiting = false;
  bool slow_mode = false;   // trace, breakpoints or instruction watches: one at a time
  bool data_watch = false;  // a data watch is armed: no translation-cache fills
  bool in_exec = false;
  bool reset_pending = false;   // reset() from a device: done after the instruction
  uint8_t hw_connected = 0x3f;  // hardware lines a device can raise

  // Fault being raised by a slow path: code and whether it is a TLB refill.
  unsigned f_code = 0;
  bool f_refill = false;

  // ---- configuration --------------------------------------------------------
  Bus &bus;
  CpuConfig cfg;
  unsigned ntlb = 16;
  bool dsp = false;
  uint32_t index_mask = 15;

  // ---- coprocessor 0 ----------------------------------------------------------
  uint32_t status = 0, cause = 0, epc = 0, errorepc = 0, badvaddr = 0, context = 0;
  uint32_t entryhi = 0, entrylo0 = 0, entrylo1 = 0, pagemask = 0, wired = 0, random = 0;
  uint32_t index = 0, hwrena = 0, compare = 0, ebase = 0, intctl = 0, prid = 0;
  uint32_t config[8] = {};
  uint32_t config_wmask[8] = {};
  uint32_t watchlo[cpu_detail::kWatchPairs] = {}, watchhi[cpu_detail::kWatchPairs] = {};
  uint32_t errctl = 0, taglo[4] = {}, datalo[4] = {}, taghi[4] = {}, datahi[4] = {};
  uint32_t depc = 0, debug = 0, desave = 0, kscratch[8] = {}, lladdr = 0;
  uint32_t last_load_pa = 0;  // of the last slow-path load, for LLAddr
  uint8_t hw_lines = 0;       // IP2..IP7 inputs
  bool ti = false;            // timer interrupt pending (Cause.TI)
  // Count = count_base + (icount - count_epoch) / 2 while Cause.DC is clear.
  uint32_t count_base = 0;
  uint64_t count_epoch = 0;
  uint64_t timer_next = UINT64_MAX;  // icount at which Count next becomes Compare

  TlbEntry tlb[64] = {};

  // ---- decoded code -------------------------------------------------------------
  std::vector<std::unique_ptr<CodePage>> code;  // by RAM page number
  std::unique_ptr<Spram> spram;                  // when Config0 gives the core scratch-pads
  std::unique_ptr<CodePage> io_page;            // the one instruction fetched from a device
  uint32_t io_word = 0;                         // and its word, for the trace
  uint8_t *ram = nullptr;
  uint32_t ram_size = 0, ram_mask = 0;

  // ---- caches and debug ---------------------------------------------------------
  XlatEntry rcache[cpu_detail::kModes][cpu_detail::kXlatSize];
  XlatEntry wcache[cpu_detail::kModes][cpu_detail::kXlatSize];
  FetchEntry fcache[cpu_detail::kModes][cpu_detail::kXlatSize];
  std::vector<uint32_t> breakpoints;
  std::function<void(uint32_t, uint32_t)> trace;
  uint64_t exc_count = 0;

  // ---- cpu.cpp ----------------------------------------------------------------------
  void reset();
  StopReason run(uint64_t budget, uint64_t insn_budget, bool stepping);
  // Exception entry (returns the vector) and eret (returns where it goes):
  // inline, as the executor takes them on every system call.
  uint32_t take_exception(unsigned code, uint32_t at, bool bd, bool refill) {
    using namespace cpu_detail;
    ++exc_count;
    uint32_t off = 0x180;
    if (!(status & ST_EXL)) {
      epc = at;
      cause = bd ? cause | CA_BD : cause & ~CA_BD;
      if (refill) off = 0;
    }
    if (code == EXC_INT && (cause & CA_IV)) off = interrupt_offset();
    cause = (cause & ~CA_EXC) | code << 2;
    status |= ST_EXL;
    ll_bit = false;
    // With EXL now set the mode is kernel, or kernel with ERL (update_mode
    // in short).
    set_mode((status & ST_ERL) && !(debug & DBG_DM) ? 3 : 0);
    const uint32_t base = (status & ST_BEV) ? 0xbfc00200u : 0x80000000u | (ebase & 0x3ffff000u);
    return base + off;
  }
  uint32_t do_eret() {
    using namespace cpu_detail;
    uint32_t t;
    if (status & ST_ERL) {
      status &= ~ST_ERL;
      t = errorepc;
    } else {
      status &= ~ST_EXL;
      t = epc;
    }
    ll_bit = false;
    set_mode(mode_of_status());  // the ASID stays
    return t;
  }
  uint32_t interrupt_offset() const;
  uint32_t take_cpu_exception(unsigned ce, uint32_t epc, bool bd);
  void take_interrupt_now();
  void take_async_exception(unsigned code);
  void enter_debug_mode(uint32_t at, bool bd);
  uint32_t ip_bits() const { return (cause & 0x300) | uint32_t(hw_lines) << 10 | (ti ? 0x8000u : 0u); }
  bool irq_ready() const { return irq_ready_at(status); }
  bool watch_deferred_ready() const { return watch_deferred_ready_at(status); }
  // The same with Status given: a caller that has just written Status
  // passes the value it wrote, so that its read is not one wide load over
  // Status and Cause that waits for the narrow store to retire.
  bool irq_ready_at(uint32_t st) const {
    return (st & (cpu_detail::ST_IE | cpu_detail::ST_EXL | cpu_detail::ST_ERL)) == cpu_detail::ST_IE &&
           !(debug & cpu_detail::DBG_DM) && (ip_bits() & st & cpu_detail::ST_IM);
  }
  bool watch_deferred_ready_at(uint32_t st) const {
    return (cause & cpu_detail::CA_WP) && !(st & (cpu_detail::ST_EXL | cpu_detail::ST_ERL)) &&
           !(debug & cpu_detail::DBG_DM);
  }
  // Something the run loop must look at before the next instruction.
  bool attention() const { return irq_ready() || watch_deferred_ready(); }
  bool attention_at(uint32_t st) const { return irq_ready_at(st) || watch_deferred_ready_at(st); }
  bool wake_now() const;
  bool can_ever_wake() const;
  // Mode, privilege and the translation-cache set follow Status and Debug.
  void update_mode() {
    set_mode(mode_of_status());
    asid_key = (entryhi & 0xffu) << 20;
  }
  unsigned mode_of_status() const {
    using namespace cpu_detail;
    // By Status bits 4..1 (KSU, ERL, EXL): ERL first, then EXL, then KSU
    // (3 is reserved; treated as user). Debug mode is kernel mode.
    static constexpr uint8_t kModeOf[16] = {0, 0, 3, 3, 1, 0, 3, 3, 2, 0, 3, 3, 2, 0, 3, 3};
    return (debug & DBG_DM) ? 0 : kModeOf[(status >> 1) & 15];
  }
  void set_mode(unsigned m) {
    mode = m;
    kernel = m == 0 || m == 3;
    priv = kernel || (status & cpu_detail::ST_CU0);
  }
  void update_slow_mode();
  void sync_ram();

  // ---- cpu_cp0.cpp ------------------------------------------------------------------
  void cp0_reset();
  uint32_t read_cp0(unsigned reg, unsigned sel) const;
  bool write_cp0(unsigned reg, unsigned sel, uint32_t v);  // true: leave exec
  uint32_t count_now() const;
  void set_count(uint32_t v);
  void update_timer();
  void fire_timer();
  bool read_hwr(unsigned reg, uint32_t &v) const;

  // ---- cpu_mmu.cpp ------------------------------------------------------------------
  // as_kernel: translate with kernel privileges whatever the mode (debugger).
  bool xlat_core(uint32_t va, Acc acc, uint32_t &pa, unsigned &code, bool &refill,
                 bool as_kernel = false) const;
  bool translate(uint32_t va, Acc acc, uint32_t &pa, uint32_t bad);
  bool load_slow(uint32_t va, unsigned size, uint32_t &v, uint32_t bad);
  bool store_slow(uint32_t va, unsigned size, uint32_t v, uint32_t bad);
  bool store_bytes(uint32_t va, const uint8_t *bytes, unsigned n, uint32_t bad);
  bool store_translate(uint32_t va, uint32_t bad, uint32_t &pa);
  CodePage *ram_store_prepare(uint32_t off, unsigned n);
  bool probe_only(uint32_t va, Acc acc);  // cache/synci: translate, no access
  // For host code whose translation caches miss the access at va: the
  // page put in the mode's cache as the slow load or store puts it, or the
  // fault translation records, or neither when the slow path must make the
  // access itself (a device, a data watch, a store into a page of code).
  enum class Miss : uint8_t { filled, fault, slow };
  Miss data_miss(uint32_t va, Acc acc);
  CodePage *fetch_slow(uint32_t va);
  CodePage *code_page(uint32_t ram_page);
  void reset_code_page(CodePage &p);
  // Compiles the loop the in-page branch at index `branch` closes, or the
  // block that starts at `at`, when it can.
  bool jit_loop(CodePage &p, unsigned branch);
  bool jit_block(CodePage &p, unsigned at);
  // Before either compiles into p: the arena (made by the first), room in
  // it for one more, p's table. False: no host code can be written.
  bool jit_begin(CodePage &p);
  // p's table of entry points, made on first use.
  cpu_detail::JitTable &jit_table(CodePage &p);
  // Counts the word at `at` towards translation (its handler becomes K_HOT).
  void jit_mark(CodePage &p, unsigned at);
  // Notes that the word at `at`, still to be decoded, is a branch target.
  void jit_target(CodePage &p, unsigned at);
  void jit_enter(CodePage &p, unsigned at, unsigned end, cpu_detail::JitFn fn);
  // The direct jumps of the host code just compiled at `at` (its sites
  // and targets), and those into it, made where their targets have code.
  void jit_link(CodePage &p, unsigned at, const std::vector<std::pair<uint8_t *, unsigned>> &sites);
  bool jit_patch(cpu_detail::JitTable &t, cpu_detail::JitLink &l);
  // The system call and eret that end a block, called from its host code
  // with the block's registers written back: the exception taken or
  // returned from as the executor does it, then on at the new pc. They
  // return the host code to go on with there, or 0 (back to the executor,
  // which goes on at s->npc) or 1 (kJitLeave).
  static uintptr_t jit_syscall(Impl *cpu, cpu_detail::JitState *s, uint32_t at);
  static uintptr_t jit_eret(Impl *cpu, cpu_detail::JitState *s);
  static uintptr_t jit_go_to(Impl *cpu, cpu_detail::JitState *s, uint32_t to);
  static uintptr_t jit_return_to(Impl *cpu, cpu_detail::JitState *s, uint32_t to);
  // ret: the eret of a handler; the word it returns to after a TLB
  // exception (the access that missed) becomes a block start.
  uintptr_t jit_go(cpu_detail::JitState *s, uint32_t to, bool ret = false);
  // tlbp, tlbwi and tlbwr from host code, with the executor's effects;
  // false after a write the TLB refuses (the interpreter then raises the
  // machine check: a refused write changes nothing but Status.TS).
  static uint32_t jit_tlb_op(Impl *cpu, cpu_detail::JitState *s, uint32_t kind);
  bool jit_tlb_changed = false;  // host code wrote the TLB: the executor forgets its pages
  // A load or store from host code that its translation caches miss:
  // kJitRetry with the page now in the cache, kJitStop when the executor
  // must make the access itself, else the exception the access raises is
  // taken and the host code to go on with at the vector (or 0) returned.
  // where: the index of the word EPC gives, kJitStore, kJitBd.
  static uintptr_t jit_data_miss(Impl *cpu, cpu_detail::JitState *s, uint32_t va, uint32_t where);
  void jit_drop_all();  // all host code back to its interpreted form
  // Drops the host code that covers any word of [first, last].
  void drop_jit(CodePage &p, unsigned first, unsigned last);
  struct JitArena;
  struct JitArenaDeleter {
    void operator()(JitArena *a) const;
  };
  std::unique_ptr<JitArena, JitArenaDeleter> jit;  // the host code
  cpu_detail::JitEntry jit_entry = nullptr;
  uint64_t jit_compiled = 0;  // loops and blocks compiled
  uint64_t jit_entries = 0;   // calls into host code
  void invalidate_ram(uint32_t pa, uint32_t len);
  bool data_watch_hit(uint32_t va, Acc acc);
  bool fetch_watch_hit(uint32_t va);
  void flush_xlat();
  void flush_wcache();
  void invalidate_xlat_entry(const TlbEntry &e);
  void tlb_reset();
  // Random steps once per tlbwr, from ntlb-1 down to Wired, then wraps.
  void step_random() { random = (random <= wired || random == 0) ? ntlb - 1 : random - 1; }
  void tlbp();
  void tlbr();
  bool tlbw(unsigned idx);  // false: machine check

  // ---- cpu_decode.cpp / cpu_exec.cpp ------------------------------------------------
  cpu_detail::Kind decode(uint32_t w, Op &op, unsigned idx) const;
  void exec(int64_t n) {
    if (profile)
      exec_body<true>(n);
    else
      exec_body<false>(n);
  }
  // kProfile: every instruction is counted into `profile`. The two copies
  // have their own handler labels, so decoded code belongs to one of them.
  template <bool kProfile> void exec_body(int64_t n);
  const void *const *handlers = nullptr;  // labels of the exec_body in use, by Kind
  ProfileCounts *profile = nullptr;
};

}  // namespace emu
