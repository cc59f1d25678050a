// What the loop compiler (cpu_jit_loop.cpp) and the block compiler
// (cpu_jit_block.cpp) share: the arena host code lives in (JitArena, its
// way in and the code every block shares), the head kept before each
// loop's or block's code for the direct jumps between them (UnitHead), the
// operations both take and the registers each reads and writes, and the
// way both reach data through the last data page of its kind. The rules
// both keep: host code takes the budget of what it runs before running it
// and stops before anything it cannot finish, with the registers written
// back and the count exact, so the state at a stop is the interpreter's
// at the same count.
#pragma once
#if defined(__x86_64__)
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "cpu_impl.h"
#include "cpu_jit_x86.h"

namespace emu {
namespace jit {

constexpr size_t kArenaSize = 64u << 20;  // address space: only what is written is backed
constexpr unsigned kMaxLoopOps = 128;
constexpr unsigned kMaxBlockOps = 64;
static_assert(kMaxLoopOps <= kJitMaxSpan && kMaxBlockOps <= kJitMaxSpan);
constexpr size_t kCompileRoom = 96u << 10;      // room one loop or block may take
constexpr unsigned kMaxCodePerOp = 48;  // the longest emitted operation, with room
constexpr unsigned kStubBytes = 96;     // an exit: budget, registers, return
constexpr unsigned kColdBytes = 80;     // a translation cache lookup out of line

static_assert(offsetof(JitState, left) == 0);
static_assert(offsetof(JitState, dtag) == 8);
static_assert(offsetof(JitState, wtag) == 12);
static_assert(offsetof(JitState, dbase) == 16);
static_assert(offsetof(JitState, wbase) == 24);
static_assert(offsetof(JitState, rc) == 32);
static_assert(offsetof(JitState, wc) == 40);
static_assert(offsetof(JitState, asid) == 48);
static_assert(offsetof(JitState, vbase) == 52);
static_assert(offsetof(JitState, npc) == 56);
static_assert(offsetof(JitState, fc) == 64);
static_assert(offsetof(JitState, ibase) == 72);
static_assert(offsetof(JitState, site) == 80 && sizeof(JitState::site[0]) == 16);
static_assert(sizeof(FetchEntry) == 16 && offsetof(FetchEntry, page) == 8);
static_assert(sizeof(XlatEntry) == 16 && offsetof(XlatEntry, base) == 8);

// What a direct jump from other host code needs of a loop or block, kept in
// the arena just before its code: where its guest registers live, and its
// way in past the loads that a jump replaces with moves.
struct UnitHead {
  uint8_t host_of[32];  // guest register -> host register (0: in the register file)
  uint32_t budget;      // what a block takes at once (0: a loop, which checks each round)
  int32_t warm, bail;   // from the code's start: past the loads; too little budget
  uint32_t load;        // the registers its start loads (the others it writes first)
};
constexpr size_t kHeadBytes = 48;
static_assert(sizeof(UnitHead) == kHeadBytes && kHeadBytes % 16 == 0);
inline const UnitHead &head_of(JitFn fn) {
  return *reinterpret_cast<const UnitHead *>(reinterpret_cast<const uint8_t *>(fn) - kHeadBytes);
}

// What the way into host code saves (JitArena): every callee-saved register,
// so that loops and blocks save nothing themselves.
constexpr bool callee_saved(unsigned r) { return r == RBX || r == RBP || r >= 12; }
constexpr unsigned kEntrySaved[] = {RBX, RBP, 12, 13, 14, 15};
constexpr bool saved_on_entry(unsigned r) {
  for (unsigned s : kEntrySaved)
    if (s == r) return true;
  return false;
}

// Operations the compiled code runs: register-only ALU operations that
// cannot trap, and byte, half and word loads and stores.
inline bool alu_kind(Kind k) {
  switch (k) {
    case K_NOP:
    case K_ADDIU:
    case K_ADDU:
    case K_SUBU:
    case K_AND:
    case K_OR:
    case K_XOR:
    case K_NOR:
    case K_SLL:
    case K_SRL:
    case K_SRA:
    case K_LUI:
    case K_ORI:
    case K_ANDI:
    case K_XORI:
    case K_SLT:
    case K_SLTU:
    case K_SLTI:
    case K_SLTIU:
    case K_MUL:
    case K_MOVZ:
    case K_MOVN:
    case K_SLLV:
    case K_SRLV:
    case K_SRAV:
      return true;
    default:
      return false;
  }
}
inline bool load_kind(Kind k) { return k == K_LW || k == K_LH || k == K_LHU || k == K_LB || k == K_LBU; }
inline bool store_kind(Kind k) { return k == K_SW || k == K_SH || k == K_SB; }
// The stores a block takes besides (a loop takes none of them).
inline bool block_store_kind(Kind k) { return store_kind(k) || k == K_SWL || k == K_SWR || k == K_SC; }
inline bool mem_kind(Kind k) { return load_kind(k) || store_kind(k); }
inline unsigned align_mask(Kind k) {
  return k == K_LW || k == K_SW || k == K_LL || k == K_SC ? 3u : k == K_LH || k == K_LHU || k == K_SH ? 1u : 0u;
}

// Loops and blocks reach data the same way. The guest address in eax is
// tested against the last data page of its kind (ecx: the address's page,
// with any misaligned low bits kept, so a misaligned access misses too);
// the returned jump is taken on a miss.
inline uint8_t *emit_page_test(Emitter &e, Kind k, const DataSlot &d) {
  e.rr(0x89, RCX, RAX);
  e.ri(4, RCX, ~0xfffu | align_mask(k));
  rsi_disp(e, 0x3b, RCX, d.tag, false);  // cmp ecx, [rsi + tag]
  return e.jcc(CC_NE);
}
// The out-of-line way of a miss (the jump at from): a misaligned address,
// or a page not in the mode's translation cache, leaves by stop(cc); a page
// found there becomes the last one and the code goes back to the access.
template <class Stop>
inline void emit_missed_page(Emitter &e, Kind k, const DataSlot &d, uint8_t *from, uint8_t *back, Stop stop) {
  Emitter::patch(from, e.p);
  const bool store = store_kind(k);
  if (const unsigned m = align_mask(k)) {
    e.bytes({0xa8, uint8_t(m)});  // test al, mask
    stop(CC_NE);
  }
  e.cache_probe(store);
  stop(CC_NE);
  e.cache_take(d);
  Emitter::patch(e.jmp(), back);
}

// The registers an operation reads and the one it writes (kSinkReg: none).
inline void uses(Kind k, const Op &o, unsigned &a, unsigned &c, unsigned &w) {
  a = c = 0;
  w = kSinkReg;
  switch (k) {
    case K_NOP:
      return;
    case K_ADDIU:
    case K_ORI:
    case K_ANDI:
    case K_XORI:
    case K_SLTI:
    case K_SLTIU:
      a = o.rs;
      w = o.rt;
      return;
    case K_LUI:
      w = o.rt;
      return;
    case K_SLL:
    case K_SRL:
    case K_SRA:
      a = o.rt;
      w = o.rd;
      return;
    case K_SLLV:
    case K_SRLV:
    case K_SRAV:
      a = o.rt;
      c = o.rs;
      w = o.rd;
      return;
    case K_ADDU:
    case K_SUBU:
    case K_AND:
    case K_OR:
    case K_XOR:
    case K_NOR:
    case K_SLT:
    case K_SLTU:
    case K_MUL:
    case K_MOVZ:  // which also keeps rd: held, like every register, from the start
    case K_MOVN:
      a = o.rs;
      c = o.rt;
      w = o.rd;
      return;
    default:
      if (load_kind(k)) {
        a = o.rs;
        w = o.rt;
      } else {  // a store or a branch
        a = o.rs;
        c = o.rt;
      }
      return;
  }
}

}  // namespace jit

using namespace jit;

struct Cpu::Impl::JitArena {
  // Host code runs from mem and is written through wmem. Where the host
  // lets one piece of memory be mapped twice, mem is never writable and
  // wmem never executable, so writing needs no protection change at all;
  // else wmem is mem, and the pages a compilation writes are made writable
  // for it alone. Either way no address is writable and executable at
  // once: a fault in the compiler can at worst run wrong code, never let
  // the guest's data become host code.
  //
  // The two views share their pages, but the host counts a page once for
  // each view that maps it: the writable view gives its pages back
  // (MADV_DONTNEED, the file keeps them) every kZapEvery bytes written, so
  // what is resident is the code once and the little written since.
  uint8_t *mem = nullptr;
  uint8_t *wmem = nullptr;
  size_t size = kArenaSize;
  size_t used = 0;
  size_t zapped = 0;   // the writable view was given back below this
  size_t shared = 0;   // the way in and the code every block shares: kept across refills
  size_t miss_at = 0;  // of the shared code: a block's data miss (shared_miss)
  uint64_t links = 0;  // direct jumps made
  uint64_t refills = 0;
  static constexpr size_t kZapEvery = 1u << 20;
  explicit JitArena(Cpu::Impl &cpu, size_t room) {
    if (room) size = std::max(room, kCompileRoom * 4) & ~size_t(4095);
    map();
    if (!mem) return;
    // The way in, at the start: it saves the registers a block may hold
    // guest registers in, so that blocks go on into one another by plain
    // jumps, and calls fn (rdx) with the register file and the state.
    span = 4096;
    if (!writable(true)) {
      unmap();
      return;
    }
    Emitter e{wmem};
    for (unsigned r : kEntrySaved) e.push(r);
    // The budget lives in rbp while host code runs: loaded from the state
    // on the way in, stored back on the way out (rsi kept on the stack).
    e.bytes({0x48, 0x8b, 0x2e, 0x56, 0xff, 0xd2, 0x5e, 0x48, 0x89, 0x2e});  // mov rbp, [rsi]; push rsi; call rdx; pop rsi; mov [rsi], rbp
    for (unsigned i = std::size(kEntrySaved); i-- > 0;) e.pop(kEntrySaved[i]);
    e.b(0xc3);
    used = kEntryBytes;
    used = emit_shared(cpu, *this);
    shared = used;
    if (!writable(false)) unmap();
  }
  void map() {
    // Two views of one anonymous file: only what is written is backed.
    const int fd = memfd_create("veska-host-code", MFD_CLOEXEC);
    if (fd >= 0) {
      void *x = MAP_FAILED, *w = MAP_FAILED;
      if (ftruncate(fd, off_t(size)) == 0) {
        x = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0);
        w = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      }
      close(fd);  // the mappings keep the file
      if (x != MAP_FAILED && w != MAP_FAILED) {
        mem = static_cast<uint8_t *>(x);
        wmem = static_cast<uint8_t *>(w);
        return;
      }
      if (x != MAP_FAILED) munmap(x, size);
      if (w != MAP_FAILED) munmap(w, size);
    }
    void *m = mmap(nullptr, size, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    mem = wmem = static_cast<uint8_t *>(m);
  }
  void unmap() {
    if (wmem && wmem != mem) munmap(wmem, size);
    if (mem) munmap(mem, size);
    mem = wmem = nullptr;
  }
  static constexpr size_t kEntryBytes = 64;
  JitEntry entry() const { return mem ? reinterpret_cast<JitEntry>(mem) : nullptr; }
  // Direct jumps between host code are written into code already run,
  // which only the second view allows without a protection change.
  bool linking() const { return wmem != mem; }
  // Where the next compilation writes, and the address its code runs at.
  uint8_t *write_at() const { return wmem + used; }
  uint8_t *run_at(const uint8_t *written) const { return mem + (written - wmem); }
  // The pages of the room the next compilation may write: span bytes on
  // from used (the fewer pages, the less the host's kernel has to do).
  size_t span = kCompileRoom;
  bool writable(bool on) {
    if (wmem != mem) return true;
    const size_t from = used & ~size_t(4095), to = (used + span + 4095) & ~size_t(4095);
    return mprotect(mem + from, to - from, on ? PROT_READ | PROT_WRITE : PROT_READ | PROT_EXEC) == 0;
  }
  // Room for one more compilation; when full, all host code goes back to
  // its interpreted form (none is running now, and what was compiled is
  // counted afresh, to be compiled again once it is hot) and the arena
  // starts again after the shared code.
  bool room(Cpu::Impl &cpu) {
    if (!mem) return false;
    if (used + kCompileRoom > size) {
      cpu.jit_drop_all();
      used = shared;
      zapped = 0;
      refills++;
    }
    return true;
  }
  // Moves used to `end` (an address in wmem), and gives the writable
  // view's pages back once enough has been written since the last time.
  void advance(const uint8_t *end) {
    used = size_t(end - wmem + 15) & ~size_t(15);
    if (wmem == mem || used < zapped + kZapEvery) return;
    zapped = used & ~size_t(4095);
    madvise(wmem, zapped, MADV_DONTNEED);
  }
  // Leaves the arena executable after a compilation that wrote up to `end`.
  bool finish(Cpu::Impl &cpu, const uint8_t *end) {
    const bool ok = writable(false);
    advance(end);
    if (!ok) {
      // The arena cannot be made executable again: everything runs
      // interpreted from now on rather than from a writable arena.
      cpu.jit_drop_all();
      unmap();
    }
    return ok;
  }
  ~JitArena() { unmap(); }
  JitArena(const JitArena &) = delete;
  JitArena &operator=(const JitArena &) = delete;
  static size_t emit_shared(Cpu::Impl &cpu, JitArena &a);
};

}  // namespace emu

#endif
