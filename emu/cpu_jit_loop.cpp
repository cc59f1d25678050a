// The loop compiler. A loop that a conditional branch closes inside one
// code page, whose body and delay slot are all plain ALU operations and
// loads and stores of bytes, halves and words, is turned into x86-64 code
// that keeps the loop's registers in host registers and runs round after
// round without a dispatch. Its first operation's handler becomes the
// executor's K_JIT, which calls it; everything the compiled code cannot do
// it leaves to the interpreter, stopping before the operation concerned
// with the registers written back and the budget counted exactly:
// - a round starts only when the budget covers all of it; the last,
//   partial round is interpreted, so a stop lands where it always did;
// - loads and stores go through the executor's last data page loaded from
//   and the last stored to (never a page holding code), or a page of
//   their own (JitState::site); any other access stops before it, and the
//   interpreter then runs it its own way;
// - a delay slot's access is checked before the branch is decided, so the
//   stop comes before the branch, never between it and its slot.
// A store over any word of the loop (or the word before its first) drops
// it (invalidate_ram), as it drops decoded operations. Its exits go on
// into the host code where they land (blocks, cpu_jit_block.cpp).
#include "cpu_jit.h"

#if defined(__x86_64__)

namespace emu {

namespace {

constexpr unsigned kPool[] = {8, 9, 10, 11, RBX, 12, 13, 14};
constexpr unsigned kPoolSize = sizeof kPool / sizeof kPool[0];

constexpr bool pool_saved_on_entry() {
  for (unsigned r : kPool)
    if (callee_saved(r) && !saved_on_entry(r)) return false;
  return saved_on_entry(R15);
}
static_assert(pool_saved_on_entry());

struct LoopCompiler {
  Emitter e;
  uint8_t host_of[33] = {};  // guest register -> host register (0: not held)
  uint32_t written = 0;      // guest registers the loop writes
  unsigned head = 0, len = 0;
  struct Exit {
    uint8_t *at;
    uint32_t give, to;  // budget given back, the operation to go on with
  };
  Exit exits[4 * kMaxLoopOps + 2];
  unsigned nexits = 0;
  struct Cold {
    uint8_t *from, *back;
    Kind k;
    unsigned j;
    DataSlot d;
  };
  Cold cold[kMaxLoopOps];
  unsigned ncold = 0;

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
        set_less(k == K_SLTI ? CC_L : CC_B, o.rt, o.rs, ~0u, o.imm);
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
        set_less(k == K_SLT ? CC_L : CC_B, o.rd, o.rs, o.rt, 0);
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
  // kind; a miss looks in the mode's translation cache out of line (and
  // makes that page the last one), a miss there or a misaligned address
  // stops before operation j.
  // An access that is the loop's only load (or only store) uses the last
  // data page of its kind, as blocks do; the others each have a data slot
  // of their own while there are enough (the loop's start sets them to
  // the last data page of their kind), the last data page after that.
  unsigned nsites = 0, loads = 0, stores = 0;
  DataSlot cur{};
  bool own_site(Kind k) const { return (store_kind(k) ? stores : loads) > 1; }
  void address(Kind k, const Op &o, unsigned j) {
    src(o.rs);
    if (o.imm) e.ri(0, RAX, o.imm);
    cur = own_site(k) && nsites < kJitSites ? site_slot(nsites++) : shared_slot(store_kind(k));
    uint8_t *const from = emit_page_test(e, k, cur);
    cold[ncold++] = {from, e.p, k, j, cur};
  }
  void emit_cold(const Cold &c) {
    emit_missed_page(e, c.k, c.d, c.from, c.back, [&](unsigned cc) { exit_if(cc, c.j); });
  }
  void access(Kind k, const Op &o) {
    rsi_disp(e, 0x8b, RDX, cur.base, true);  // mov rdx, [rsi + base]
    switch (k) {
      case K_LW:
      case K_LHU:
      case K_LH:
      case K_LBU:
      case K_LB:
        e.load_into(k, o.rt == kSinkReg ? RAX : H(o.rt));
        return;
      default: {  // stores: the value in ecx
        if (o.rt)
          e.rr(0x89, RCX, H(o.rt));
        else
          e.rr(0x31, RCX, RCX);
        e.store_at_base(k);
        return;
      }
    }
  }
  // d = the flag cc after comparing s with t, or with imm for t ~0u.
  void set_less(unsigned cc, unsigned d, unsigned s, unsigned t, uint32_t imm) {
    if (d == kSinkReg) return;
    unsigned r = RAX;
    if (s)
      r = H(s);
    else
      e.rr(0x31, RAX, RAX);
    if (t == ~0u || !t)
      e.ri(7, r, t == ~0u ? imm : 0);
    else
      e.rr(0x39, r, H(t));
    e.bytes({0x0f, uint8_t(0x90 | cc), 0xc0});  // setcc al
    e.rex(false, H(d), RAX);
    e.bytes({0x0f, 0xb6, uint8_t(0xc0 | (H(d) & 7) << 3)});  // movzx d, al
  }

  void give_back(uint32_t n) {
    if (n) {
      e.bytes({0x48, 0x81, 0xc5});  // add rbp, imm32: the budget
      e.d32(n);
    }
  }
  // A stop: give back the budget of the round not run, write the registers
  // back, return the index of the operation to go on with.
  // With the page's table, on into the host code of `to` when it has some,
  // as blocks go on into one another: the stack is as the way in left it.
  LinkSites links;
  bool linking = false;
  void stub(uint32_t give, uint32_t to, const JitFn *table = nullptr) {
    give_back(give);
    for (unsigned g = 1; g < 32; g++)
      if (written >> g & 1) e.store_reg(g, H(g));
    if (table && to < kPageOps && linking) link_site(e, links, to);
    e.mov_ri(RAX, to);
    if (table && to < kPageOps) e.jump_through(table + to);
    e.b(0xc3);
  }
};

}  // namespace

bool Cpu::Impl::jit_loop(CodePage &p, unsigned branch) {
  const unsigned head = p.ops[branch].imm >> 2, len = branch + 2 - head;
  if (len > kMaxLoopOps || p.ops[head].h == handlers[K_JIT]) return false;
  static_assert(kMaxLoopOps * (kMaxCodePerOp + kColdBytes) + (4 * kMaxLoopOps + 2) * kStubBytes + kHeadBytes + 96 <=
                kCompileRoom);
  if (!jit_begin(p)) return false;
  jit->span = kCompileRoom;

  Op ops[kMaxLoopOps];
  Kind kinds[kMaxLoopOps];
  bool slot_at[kMaxLoopOps + 1] = {};  // the delay slot of a branch of the loop
  const uintptr_t host = reinterpret_cast<uintptr_t>(p.host);
  LoopCompiler c;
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
      // start, forward inside the loop, or out of it (either way) within
      // the page.
      if (branch_index(k, ops[i]) < 0 || ops[i].imm >= kPageOps * 4) return false;
      const unsigned to = ops[i].imm >> 2;
      if (to > head && to <= head + i + 1) return false;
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
  UnitHead *const uh = reinterpret_cast<UnitHead *>(jit->write_at());
  c.e.p = jit->write_at() + kHeadBytes;
  uint8_t *const start = c.e.p;
  c.head = head;
  c.len = len;
  c.linking = jit->linking();
  // The host registers the loop holds guest registers in, and r15, were
  // saved by the way in (JitArena), which saves every one a block may hold.
  for (unsigned g = 1; g < 32; g++)
    if (c.host_of[g]) c.e.load_reg(c.host_of[g], g);
  *uh = {};
  std::memcpy(uh->host_of, c.host_of, 32);
  uh->warm = int32_t(c.e.p - start);
  uh->load = ~0u;
  for (unsigned i = 0; i < len; i++) {
    c.loads += load_kind(kinds[i]);
    c.stores += store_kind(kinds[i]);
  }
  // In the order the body takes them (a slot's access comes after its
  // branch, which has none).
  for (unsigned i = 0, site = 0; i < len && site < kJitSites; i++) {
    if (!mem_kind(kinds[i]) || !c.own_site(kinds[i])) continue;
    const DataSlot from = shared_slot(store_kind(kinds[i])), to = site_slot(site++);
    rsi_disp(c.e, 0x8b, RAX, from.tag, false);  // mov eax, [rsi + tag]
    rsi_disp(c.e, 0x89, RAX, to.tag, false);
    rsi_disp(c.e, 0x8b, RAX, from.base, true);  // mov rax, [rsi + base]
    rsi_disp(c.e, 0x89, RAX, to.base, true);
  }

  // Each round: take its budget or stop before it. A branch that skips
  // part of the round gives back what it skips.
  uint8_t *const top = c.e.p;
  c.e.bytes({0x48, 0x81, 0xed});  // sub rbp, imm32: the budget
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
  // The closing branch not taken: on after its slot, into the block there
  // when it has been compiled.
  c.stub(0, head + len, p.jt->fn);
  for (unsigned i = 0; i < c.ncold; i++) c.emit_cold(c.cold[i]);

  // The stops, one for each place they go on at.
  uint8_t *stub_at[std::size(c.exits)];
  for (unsigned i = 0; i < c.nexits; i++) {
    unsigned k = 0;
    while (k < i && (c.exits[k].give != c.exits[i].give || c.exits[k].to != c.exits[i].to)) k++;
    if (k == i) {
      stub_at[i] = c.e.p;
      // On into the host code there, as the loop's end goes on: a branch
      // out of the loop, or a block at an access the loop stops before.
      // Never into the loop itself, which a round it cannot cover leaves.
      c.stub(c.exits[i].give, c.exits[i].to, c.exits[i].to != head ? p.jt->fn : nullptr);
    }
    Emitter::patch(c.exits[i].at, stub_at[k]);
  }
  if (!jit->finish(*this, c.e.p)) return false;

  // A first word that a combined form before it ran in passing is still to
  // be decoded: it gets its plain form, which serves the rounds the budget
  // does not cover.
  if (p.ops[head].h == handlers[K_DECODE]) {
    decode(first_word, p.ops[head], head);
    p.decoded++;
  }
  jit_enter(p, head, head + len, reinterpret_cast<JitFn>(jit->run_at(start)));
  jit_link(p, head, c.links);
  return true;
}

}  // namespace emu

#endif
