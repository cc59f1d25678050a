// Loops compiled to host code.
//
// A loop that a conditional branch closes inside one code page, whose body
// and delay slot are all plain ALU operations and loads and stores of bytes,
// halves and words, is turned into x86-64 code that keeps the loop's
// registers in host registers and runs round after round without a
// dispatch. Its first operation's handler becomes the executor's K_JIT,
// which calls it; everything the compiled code cannot do it leaves to the
// interpreter, stopping before the operation concerned with the registers
// written back and the budget counted exactly:
// - a round starts only when the budget covers all of it; the last,
//   partial round is interpreted, so a stop lands where it always did;
// - loads and stores go through the executor's last data page loaded from
//   and the last stored to (never a page holding code); any other access
//   stops before it, and the interpreter then runs it its own way;
// - a delay slot's access is checked before the branch is decided, so the
//   stop comes before the branch, never between it and its slot.
// A store over any word of the loop (or the word before its first) drops
// it (invalidate_ram), as it drops decoded operations.
#include <cstddef>

#include "cpu_impl.h"

#if defined(__x86_64__)
#include <sys/mman.h>
#endif

namespace emu {

using namespace cpu_detail;

#if defined(__x86_64__)

namespace {

constexpr size_t kArenaSize = 4u << 20;
constexpr unsigned kMaxLoopOps = 128;
constexpr unsigned kMaxCodePerOp = 48;  // the longest emitted operation, with room
constexpr unsigned kStubBytes = 96;     // an exit: budget, registers, return

static_assert(offsetof(JitState, left) == 0);
static_assert(offsetof(JitState, dtag) == 8);
static_assert(offsetof(JitState, wtag) == 12);
static_assert(offsetof(JitState, dbase) == 16);
static_assert(offsetof(JitState, wbase) == 24);

// Host registers (x86-64 numbering). rdi holds the register file, rsi the
// state; eax, ecx and edx are scratch; r15b keeps a branch's decision
// across its delay slot.
constexpr unsigned RAX = 0, RCX = 1, RDX = 2, RBX = 3, RBP = 5, R15 = 15;
constexpr unsigned kPool[] = {8, 9, 10, 11, RBX, RBP, 12, 13, 14};
constexpr unsigned kPoolSize = sizeof kPool / sizeof kPool[0];

constexpr bool callee_saved(unsigned r) { return r == RBX || r == RBP || r >= 12; }

struct Emitter {
  uint8_t *p;

  void b(uint8_t x) { *p++ = x; }
  void bytes(std::initializer_list<uint8_t> l) {
    for (uint8_t x : l) b(x);
  }
  void d32(uint32_t x) {
    std::memcpy(p, &x, 4);
    p += 4;
  }
  void rex(bool w, unsigned reg, unsigned rm) {
    const uint8_t v = uint8_t(0x40 | (w ? 8 : 0) | ((reg >> 3) << 2) | (rm >> 3));
    if (v != 0x40) b(v);
  }
  // opc r/m32, r32 with both in registers (mov 89, add 01, or 09, and 21,
  // sub 29, xor 31, cmp 39, test 85).
  void rr(uint8_t opc, unsigned rm, unsigned reg) {
    rex(false, reg, rm);
    b(opc);
    b(uint8_t(0xc0 | (reg & 7) << 3 | (rm & 7)));
  }
  // 81 /ext r/m32, imm32 (add 0, or 1, and 4, sub 5, xor 6, cmp 7).
  void ri(unsigned ext, unsigned rm, uint32_t imm) {
    rex(false, 0, rm);
    b(0x81);
    b(uint8_t(0xc0 | ext << 3 | (rm & 7)));
    d32(imm);
  }
  void mov_ri(unsigned r, uint32_t imm) {
    rex(false, 0, r);
    b(uint8_t(0xb8 | (r & 7)));
    d32(imm);
  }
  // C1 /ext r/m32, imm8 (shl 4, shr 5, sar 7).
  void shift(unsigned ext, unsigned r, unsigned n) {
    rex(false, 0, r);
    b(0xc1);
    b(uint8_t(0xc0 | ext << 3 | (r & 7)));
    b(uint8_t(n));
  }
  // mov r32, [rdi + 4g] and mov [rdi + 4g], r32.
  void load_reg(unsigned r, unsigned g) {
    rex(false, r, 7);
    b(0x8b);
    b(uint8_t(0x47 | (r & 7) << 3));
    b(uint8_t(4 * g));
  }
  void store_reg(unsigned g, unsigned r) {
    rex(false, r, 7);
    b(0x89);
    b(uint8_t(0x47 | (r & 7) << 3));
    b(uint8_t(4 * g));
  }
  void push(unsigned r) {
    if (r >= 8) b(0x41);
    b(uint8_t(0x50 | (r & 7)));
  }
  void pop(unsigned r) {
    if (r >= 8) b(0x41);
    b(uint8_t(0x58 | (r & 7)));
  }
  // jcc rel32 / jmp rel32 to be patched; returns where the offset goes.
  uint8_t *jmp() {
    b(0xe9);
    uint8_t *at = p;
    d32(0);
    return at;
  }
  uint8_t *jcc(unsigned cc) {
    bytes({0x0f, uint8_t(0x80 | cc)});
    uint8_t *at = p;
    d32(0);
    return at;
  }
  static void patch(uint8_t *at, const uint8_t *to) {
    const int32_t rel = int32_t(to - (at + 4));
    std::memcpy(at, &rel, 4);
  }
};

// x86 condition codes.
constexpr unsigned CC_B = 2, CC_E = 4, CC_NE = 5, CC_L = 0xc, CC_GE = 0xd, CC_LE = 0xe, CC_G = 0xf;

// Operations the compiled code runs: register-only ALU operations that
// cannot trap, and byte, half and word loads and stores.
bool alu_kind(Kind k) {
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
bool load_kind(Kind k) { return k == K_LW || k == K_LH || k == K_LHU || k == K_LB || k == K_LBU; }
bool store_kind(Kind k) { return k == K_SW || k == K_SH || k == K_SB; }
bool mem_kind(Kind k) { return load_kind(k) || store_kind(k); }
unsigned align_mask(Kind k) {
  return k == K_LW || k == K_SW ? 3u : k == K_LH || k == K_LHU || k == K_SH ? 1u : 0u;
}

// The registers an operation reads and the one it writes (kSinkReg: none).
void uses(Kind k, const Op &o, unsigned &a, unsigned &c, unsigned &w) {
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

struct Compiler {
  Emitter e;
  uint8_t host_of[33] = {};  // guest register -> host register (0: not held)
  uint32_t written = 0;      // guest registers the loop writes
  unsigned head = 0, len = 0;
  struct Exit {
    uint8_t *at;
    uint32_t give, to;  // budget given back, the operation to go on with
  };
  Exit exits[3 * kMaxLoopOps + 2];
  unsigned nexits = 0;
  unsigned saved[kPoolSize + 1];
  unsigned nsaved = 0;

  unsigned H(unsigned g) const { return host_of[g]; }
  // A stop before operation j of the round.
  void exit_if(unsigned cc, unsigned j) { exits[nexits++] = {e.jcc(cc), len - j, head + j}; }
  // eax = guest register g.
  void src(unsigned g) {
    if (g)
      e.rr(0x89, RAX, H(g));
    else
      e.rr(0x31, RAX, RAX);
  }
  // eax op= guest register g (add, sub, or, xor: $zero changes nothing).
  void with(uint8_t opc, unsigned g) {
    if (g) e.rr(opc, RAX, H(g));
  }
  void result(unsigned w) {
    if (w != kSinkReg) e.rr(0x89, H(w), RAX);
  }
  void set_from_flags(unsigned cc) {
    e.bytes({0x0f, uint8_t(0x90 | cc), 0xc0});  // setcc al
    e.bytes({0x0f, 0xb6, 0xc0});                // movzx eax, al
  }

  // d = s op t for add, sub, and, or, xor, in place where the operands
  // allow; eax otherwise.
  void alu3(uint8_t opc, unsigned d, unsigned s, unsigned t, bool commutes) {
    if (s && t) {
      if (d == s) {
        e.rr(opc, H(d), H(t));
        return;
      }
      if (d == t && commutes) {
        e.rr(opc, H(d), H(s));
        return;
      }
      if (d != t) {
        e.rr(0x89, H(d), H(s));
        e.rr(opc, H(d), H(t));
        return;
      }
    }
    src(s);
    if (t)
      e.rr(opc, RAX, H(t));
    else if (opc == 0x21)
      e.rr(0x31, RAX, RAX);  // and with $zero
    result(d);
  }
  // d = s op imm for add, or, xor, and.
  void alui(unsigned ext, unsigned d, unsigned s, uint32_t imm) {
    if (!s) {
      e.mov_ri(H(d), ext == 4 ? 0 : imm);
      return;
    }
    if (d != s) e.rr(0x89, H(d), H(s));
    if (imm || ext == 4) e.ri(ext, H(d), imm);
  }

  void alu(Kind k, const Op &o) {
    switch (k) {
      case K_NOP:
        return;
      case K_LUI:
        if (o.rt != kSinkReg) e.mov_ri(H(o.rt), o.imm);
        return;
      case K_ADDIU:
        alui(0, o.rt, o.rs, o.imm);
        return;
      case K_ORI:
        alui(1, o.rt, o.rs, o.imm);
        return;
      case K_XORI:
        alui(6, o.rt, o.rs, o.imm);
        return;
      case K_ANDI:
        alui(4, o.rt, o.rs, o.imm);
        return;
      case K_SLTI:
      case K_SLTIU:
        src(o.rs);
        e.ri(7, RAX, o.imm);
        set_from_flags(k == K_SLTI ? CC_L : CC_B);
        result(o.rt);
        return;
      case K_SLL:
      case K_SRL:
      case K_SRA:
        if (o.rt) {
          if (o.rd != o.rt) e.rr(0x89, H(o.rd), H(o.rt));
          if (o.sa) e.shift(k == K_SLL ? 4 : k == K_SRL ? 5 : 7, H(o.rd), o.sa);
        } else {
          e.mov_ri(H(o.rd), 0);
        }
        return;
      case K_ADDU:
        alu3(0x01, o.rd, o.rs, o.rt, true);
        return;
      case K_SUBU:
        alu3(0x29, o.rd, o.rs, o.rt, false);
        return;
      case K_AND:
        alu3(0x21, o.rd, o.rs, o.rt, true);
        return;
      case K_OR:
        alu3(0x09, o.rd, o.rs, o.rt, true);
        return;
      case K_XOR:
        alu3(0x31, o.rd, o.rs, o.rt, true);
        return;
      case K_NOR:
        src(o.rs);
        with(0x09, o.rt);
        e.bytes({0xf7, 0xd0});  // not eax
        result(o.rd);
        return;
      case K_SLT:
      case K_SLTU:
        src(o.rs);
        if (o.rt)
          e.rr(0x39, RAX, H(o.rt));
        else
          e.ri(7, RAX, 0);
        set_from_flags(k == K_SLT ? CC_L : CC_B);
        result(o.rd);
        return;
      case K_SLLV:
      case K_SRLV:
      case K_SRAV:  // x86 takes the amount modulo 32 too
        src(o.rt);
        if (o.rs) {
          e.rr(0x89, RCX, H(o.rs));
          e.bytes({0xd3, uint8_t(k == K_SLLV ? 0xe0 : k == K_SRLV ? 0xe8 : 0xf8)});  // shl/shr/sar eax, cl
        }
        result(o.rd);
        return;
      case K_MOVZ:
      case K_MOVN:  // rd = rs when rt is (or is not) zero
        if (!o.rt) {
          if (k == K_MOVZ) {
            src(o.rs);
            result(o.rd);
          }
          return;
        }
        src(o.rs);
        e.rr(0x85, H(o.rt), H(o.rt));  // test, after src: its xor sets flags
        e.rex(false, H(o.rd), RAX);
        e.bytes({0x0f, uint8_t(k == K_MOVZ ? 0x44 : 0x45),
                 uint8_t(0xc0 | (H(o.rd) & 7) << 3)});  // cmovcc rd, eax
        return;
      case K_MUL:
        if (o.rt) {
          src(o.rs);
          e.rex(false, RAX, H(o.rt));
          e.bytes({0x0f, 0xaf, uint8_t(0xc0 | (H(o.rt) & 7))});  // imul eax, r32
        } else {
          e.rr(0x31, RAX, RAX);
        }
        result(o.rd);
        return;
      default:
        return;
    }
  }

  // rax = the access's address, checked against the last data page of its
  // kind (stop before operation j on a miss), rdx = that page's host base.
  void address(Kind k, const Op &o, unsigned j) {
    src(o.rs);
    if (o.imm) e.ri(0, RAX, o.imm);
    e.rr(0x89, RCX, RAX);
    e.ri(4, RCX, ~0xfffu | align_mask(k));
    const bool st = store_kind(k);
    e.bytes({0x3b, 0x4e, uint8_t(st ? 12 : 8)});  // cmp ecx, [rsi + tag]
    exit_if(CC_NE, j);
  }
  void base(Kind k) {
    e.bytes({0x48, 0x8b, 0x56, uint8_t(store_kind(k) ? 24 : 16)});  // mov rdx, [rsi + base]
  }
  void access(Kind k, const Op &o) {
    base(k);
    switch (k) {
      case K_LW:
        e.bytes({0x8b, 0x04, 0x02, 0x0f, 0xc8});  // mov eax, [rdx + rax]; bswap eax
        break;
      case K_LHU:
      case K_LH:
        e.bytes({0x0f, 0xb7, 0x04, 0x02, 0x66, 0xc1, 0xc0, 0x08});  // movzx eax, word; rol ax, 8
        e.bytes({0x0f, uint8_t(k == K_LH ? 0xbf : 0xb7), 0xc0});    // movsx / movzx eax, ax
        break;
      case K_LBU:
        e.bytes({0x0f, 0xb6, 0x04, 0x02});
        break;
      case K_LB:
        e.bytes({0x0f, 0xbe, 0x04, 0x02});
        break;
      default: {  // stores: the value in ecx
        if (o.rt)
          e.rr(0x89, RCX, H(o.rt));
        else
          e.rr(0x31, RCX, RCX);
        if (k == K_SW)
          e.bytes({0x0f, 0xc9, 0x89, 0x0c, 0x02});  // bswap ecx; mov [rdx + rax], ecx
        else if (k == K_SH)
          e.bytes({0x66, 0xc1, 0xc1, 0x08, 0x66, 0x89, 0x0c, 0x02});  // rol cx, 8; mov word
        else
          e.bytes({0x88, 0x0c, 0x02});  // mov byte [rdx + rax], cl
        return;
      }
    }
    result(o.rt);
  }

  void give_back(uint32_t n) {
    if (n) {
      e.bytes({0x48, 0x81, 0x46, 0x00});  // add qword [rsi], imm32
      e.d32(n);
    }
  }
  // A stop: give back the budget of the round not run, write the registers
  // back, return the index of the operation to go on with.
  void stub(uint32_t give, uint32_t to) {
    give_back(give);
    for (unsigned g = 1; g < 32; g++)
      if (written >> g & 1) e.store_reg(g, H(g));
    e.mov_ri(RAX, to);
    for (unsigned i = nsaved; i-- > 0;) e.pop(saved[i]);
    e.b(0xc3);
  }
};

}  // namespace

struct Cpu::Impl::JitArena {
  uint8_t *mem = nullptr;
  size_t used = 0;
  JitArena() {
    // Never writable and executable at once: a fault in the compiler can
    // then at worst run wrong code, never let the guest's data become host
    // code. The arena is writable only while a loop is being compiled.
    void *m = mmap(nullptr, kArenaSize, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) mem = static_cast<uint8_t *>(m);
  }
  bool writable(bool on) {
    return mprotect(mem, kArenaSize, on ? PROT_READ | PROT_WRITE : PROT_READ | PROT_EXEC) == 0;
  }
  ~JitArena() {
    if (mem) munmap(mem, kArenaSize);
  }
  JitArena(const JitArena &) = delete;
  JitArena &operator=(const JitArena &) = delete;
};

void Cpu::Impl::JitArenaDeleter::operator()(JitArena *a) const { delete a; }

void Cpu::Impl::jit_drop_all() {
  for (auto &cp : code) {
    if (!cp) continue;
    for (const JitLoop &l : cp->loops)
      if (cp->ops[l.head].h == handlers[K_JIT]) cp->ops[l.head].h = l.orig;
    cp->loops.clear();
  }
}

bool Cpu::Impl::jit_loop(CodePage &p, unsigned branch) {
  const unsigned head = p.ops[branch].imm >> 2, len = branch + 2 - head;
  if (len > kMaxLoopOps || p.ops[head].h == handlers[K_JIT]) return false;
  if (!jit) jit.reset(new JitArena);
  if (!jit->mem) return false;
  if (jit->used + len * kMaxCodePerOp + (2 * len + 2) * kStubBytes + 64 > kArenaSize) {
    // Full: every compiled loop goes back to its interpreted form (none is
    // running now) and the arena starts again.
    jit_drop_all();
    jit->used = 0;
  }

  Op ops[kMaxLoopOps];
  Kind kinds[kMaxLoopOps];
  bool slot_at[kMaxLoopOps + 1] = {};  // the delay slot of a branch of the loop
  const uintptr_t host = reinterpret_cast<uintptr_t>(p.host);
  Compiler c;
  unsigned nheld = 0;
  uint32_t first_word = 0;
  for (unsigned i = 0; i < len; i++) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const void *>(host + (head + i) * 4), 4);
    w = __builtin_bswap32(w);
    if (i == 0) first_word = w;
    kinds[i] = decode(w, ops[i], head + i);
    const Kind k = kinds[i];
    if (i + 2 == len || (!slot_at[i] && i + 3 < len && branch_index(k, ops[i]) >= 0)) {
      // The branch that closes the loop, or one inside it: to the loop's
      // start, forward inside the loop, or out of it within the page.
      if (branch_index(k, ops[i]) < 0 || ops[i].imm >= kPageOps * 4) return false;
      const unsigned to = ops[i].imm >> 2;
      if (to < head || (to > head && to <= head + i + 1)) return false;
      if (i + 2 == len && to != head) return false;
      slot_at[i + 1] = true;
    } else if (!alu_kind(k) && !mem_kind(k)) {
      return false;
    }
    unsigned a, b, wr;
    uses(k, ops[i], a, b, wr);
    for (unsigned g : {a, b, wr}) {
      if (g == 0 || g == kSinkReg || c.host_of[g]) continue;
      if (nheld == kPoolSize) return false;
      c.host_of[g] = uint8_t(kPool[nheld++]);
    }
    if (wr != kSinkReg) c.written |= 1u << wr;
  }
  // Nothing jumps into a delay slot (its code runs before its branch's
  // decision).
  for (unsigned i = 0; i + 2 < len; i++)
    if (slot_at[i + 1] && branch_index(kinds[i], ops[i]) >= 0) {
      const unsigned to = (ops[i].imm >> 2) - head;
      if (to < len && slot_at[to]) return false;
    }

  if (!jit->writable(true)) return false;
  c.e.p = jit->mem + jit->used;
  uint8_t *const start = c.e.p;
  c.head = head;
  c.len = len;
  for (unsigned i = 0; i < nheld; i++)
    if (callee_saved(kPool[i])) c.saved[c.nsaved++] = kPool[i];
  c.saved[c.nsaved++] = R15;
  for (unsigned i = 0; i < c.nsaved; i++) c.e.push(c.saved[i]);
  for (unsigned g = 1; g < 32; g++)
    if (c.host_of[g]) c.e.load_reg(c.host_of[g], g);

  // Each round: take its budget or stop before it. A branch that skips
  // part of the round gives back what it skips.
  uint8_t *const top = c.e.p;
  c.e.bytes({0x48, 0x81, 0x6e, 0x00});  // sub qword [rsi], imm32
  c.e.d32(len);
  c.exit_if(CC_L, 0);
  struct Forward {
    uint8_t *at;
    unsigned to;
  } fwd[kMaxLoopOps];
  unsigned nfwd = 0;
  for (unsigned i = 0; i < len;) {
    for (unsigned f = 0; f < nfwd; f++)
      if (fwd[f].to == i) Emitter::patch(fwd[f].at, c.e.p);
    if (!(slot_at[i + 1] && branch_index(kinds[i], ops[i]) >= 0)) {
      if (mem_kind(kinds[i])) {
        c.address(kinds[i], ops[i], i);
        c.access(kinds[i], ops[i]);
      } else {
        c.alu(kinds[i], ops[i]);
      }
      i++;
      continue;
    }
    // A branch: its slot's access first (a miss stops before the branch),
    // then the decision, and the slot before it when the slot leaves the
    // branch's registers alone, else after it with the decision in r15b.
    const Op &br = ops[i], &slot = ops[i + 1];
    const Kind bk = kinds[i], sk = kinds[i + 1];
    const unsigned to = (br.imm >> 2) - head;
    bool slot_first = false;
    if (mem_kind(sk)) c.address(sk, slot, i);
    unsigned sa_, sb_, sw_;
    uses(sk, slot, sa_, sb_, sw_);
    if (sw_ == kSinkReg || (sw_ != br.rs && !((bk == K_BEQ || bk == K_BNE) && sw_ == br.rt))) {
      if (mem_kind(sk))
        c.access(sk, slot);
      else
        c.alu(sk, slot);
      slot_first = true;
    }
    unsigned a = br.rs;
    if (!a) {
      c.e.rr(0x31, R15, R15);
      a = R15;
    } else {
      a = c.H(a);
    }
    if ((bk == K_BEQ || bk == K_BNE) && br.rt)
      c.e.rr(0x39, a, c.H(br.rt));  // cmp
    else
      c.e.rr(0x85, a, a);  // test
    unsigned cc;
    switch (bk) {
      case K_BEQ:
        cc = CC_E;
        break;
      case K_BNE:
        cc = CC_NE;
        break;
      case K_BLEZ:
        cc = CC_LE;
        break;
      case K_BGTZ:
        cc = CC_G;
        break;
      case K_BLTZ:
        cc = CC_L;
        break;
      default:
        cc = CC_GE;
        break;  // bgez
    }
    if (!slot_first) {
      c.e.bytes({0x41, 0x0f, uint8_t(0x90 | cc), 0xc7});  // setcc r15b
      if (mem_kind(sk))
        c.access(sk, slot);
      else
        c.alu(sk, slot);
      c.e.bytes({0x45, 0x84, 0xff});  // test r15b, r15b
      cc = CC_NE;
    }
    // Taken: to the next round, forward in this one, or out of the loop.
    if (to >= len) {
      c.exits[c.nexits++] = {c.e.jcc(cc), len - (i + 2), head + to};
    } else {
      const uint32_t skipped = to ? to - (i + 2) : len - (i + 2);
      uint8_t *skip = nullptr;
      if (skipped) {
        skip = c.e.jcc(cc ^ 1);
        c.give_back(skipped);
      }
      uint8_t *const at = skipped ? c.e.jmp() : c.e.jcc(cc);
      if (to)
        fwd[nfwd++] = {at, to};
      else
        Emitter::patch(at, top);
      if (skip) Emitter::patch(skip, c.e.p);
    }
    i += 2;
  }
  c.stub(0, head + len);  // the closing branch not taken: on after its slot

  // The stops, one for each place they go on at.
  uint8_t *stub_at[3 * kMaxLoopOps + 2];
  for (unsigned i = 0; i < c.nexits; i++) {
    unsigned k = 0;
    while (k < i && (c.exits[k].give != c.exits[i].give || c.exits[k].to != c.exits[i].to)) k++;
    if (k == i) {
      stub_at[i] = c.e.p;
      c.stub(c.exits[i].give, c.exits[i].to);
    }
    Emitter::patch(c.exits[i].at, stub_at[k]);
  }
  jit->used = size_t(c.e.p - jit->mem + 15) & ~size_t(15);
  if (!jit->writable(false)) {
    // The arena cannot be made executable again: every loop runs
    // interpreted from now on rather than from a writable arena.
    jit_drop_all();
    munmap(jit->mem, kArenaSize);
    jit->mem = nullptr;
    return false;
  }

  // A first word that a combined form before it ran in passing is still to
  // be decoded: it gets its plain form, which serves the rounds the budget
  // does not cover.
  if (p.ops[head].h == handlers[K_DECODE]) {
    decode(first_word, p.ops[head], head);
    p.decoded++;
  }
  // The executor finds a loop by its first word: one entry a word.
  for (size_t i = 0; i < p.loops.size(); i++)
    if (p.loops[i].head == head) {
      p.loops[i] = p.loops.back();
      p.loops.pop_back();
      break;
    }
  p.loops.push_back({uint16_t(head), uint16_t(head + len), p.ops[head].h, reinterpret_cast<JitFn>(start)});
  p.ops[head].h = handlers[K_JIT];
  return true;
}

#else  // no host code generator for this host: every loop is interpreted

struct Cpu::Impl::JitArena {};
void Cpu::Impl::JitArenaDeleter::operator()(JitArena *a) const { delete a; }
bool Cpu::Impl::jit_loop(CodePage &, unsigned) { return false; }

#endif

void Cpu::Impl::drop_loops(CodePage &p, unsigned first, unsigned last) {
  for (size_t i = 0; i < p.loops.size();) {
    const JitLoop &l = p.loops[i];
    if (l.head <= last && first < l.end) {
      if (p.ops[l.head].h == handlers[K_JIT]) {
        p.ops[l.head].h = handlers[K_DECODE];
        p.decoded--;
      }
      p.loops[i] = p.loops.back();
      p.loops.pop_back();
    } else {
      i++;
    }
  }
}

}  // namespace emu
