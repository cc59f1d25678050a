// The block compiler. Blocks cover what loops (cpu_jit_loop.cpp) do not:
// from a word that control jumps to, once it has been entered kJitHotRuns
// times, up to the jump or likely branch that ends it and its delay slot
// (a conditional branch not taken goes on with the block; taken, it leaves
// it with the rest of the budget given back). They take the budget of the
// whole block or run none of it, and stop before any operation they cannot
// finish (a miss of the translation caches the executor cannot fill, a
// misaligned address, an overflow, a division the interpreter must give),
// so the state at a stop is the interpreter's at the same count. They go
// on into one another through the pages' tables of entry points, which a
// store over a block's words clears, and within a page by direct jumps
// (JitLink) made once the target has host code: through a short way
// (jit_patch) that takes the target's budget and moves the registers it
// holds across, undone when the target is dropped. What every block's data
// miss shares past the translation cache is written once, after the arena's
// way in (JitArena::emit_shared).
#include "cpu_jit.h"

#if defined(__x86_64__)

#include <cstring>
#include <vector>

namespace emu {

namespace {

// Coprocessor 0 registers whose read is the field itself (read_cp0).
bool mfc0_field(unsigned rd, unsigned sel) {
  if (rd == 15) return sel <= 1;  // PRId, EBase
  if (rd == 16) return true;      // Config0-7
  // Index, Random, EntryLo0/1, Context, PageMask, Wired, BadVAddr, EntryHi,
  // Compare, Status, EPC, ErrorEPC.
  constexpr uint32_t kPlain = 0x7fu | 1u << 8 | 1u << 10 | 1u << 11 | 1u << 12 | 1u << 14 | 1u << 30;
  return sel == 0 && rd < 32 && (kPlain >> rd & 1);
}

// Operations a block runs, besides the jump or branch that ends it: all
// that cannot trap, those that trap on overflow (a stop before them when
// they do), the multiplier's without the DSP's accumulators, and loads and
// stores of bytes, halves and words, and the loads and stores of a word's
// left and right part, di and ei, reads of Count, Cause and the
// coprocessor 0 registers that are plain fields, writes of EPC, Index,
// EntryLo0/1, Context and PageMask (masked as the executor masks them:
// they have no other effect), and tlbp, tlbwi and tlbwr (what a TLB refill
// handler and the kernel's other TLB code use). After an ei that lets an
// interrupt through the block returns to the executor, which takes it; a
// system call or eret ends the block (jit_block).
bool block_kind(Kind k, const Op &o) {
  if (alu_kind(k) || mem_kind(k)) return true;
  switch (k) {
    case K_LWL:
    case K_LWR:
    case K_SWL:
    case K_SWR:
    case K_LL:
    case K_SC:
      return true;
    case K_ROTR:
    case K_ROTRV:
    case K_ADD:
    case K_SUB:
    case K_ADDI:
    case K_EXT:
    case K_INS:
    case K_SEB:
    case K_SEH:
    case K_WSBH:
    case K_CLZ:
    case K_CLO:
      return true;
    case K_DIV:
    case K_DIVU:
      return true;
    case K_MFC0:  // Count and Cause as read_cp0 builds them, the rest plain fields
      return mfc0_field(o.rd, o.sa) || (o.sa == 0 && (o.rd == 9 || o.rd == 13));
    case K_MTC0:
      return o.sa == 0 && (o.rd == 0 || o.rd == 2 || o.rd == 3 || o.rd == 4 || o.rd == 5 || o.rd == 14);
    case K_TLBP:
    case K_TLBWI:
    case K_TLBWR:
      return true;
    case K_DI:
    case K_EI:
      return true;
    case K_MFHI:
    case K_MFLO:
    case K_MTHI:
    case K_MTLO:
    case K_MULT:
    case K_MULTU:
    case K_MADD:
    case K_MADDU:
    case K_MSUB:
    case K_MSUBU:
      return o.sa == 0;
    default:
      return false;
  }
}

// Jumps and branches that end a block, and the register each links in
// (0: none).
bool block_end_kind(Kind k, const Op &o, unsigned &link) {
  link = 0;
  switch (k) {
    case K_BEQ:
    case K_BNE:
    case K_BLEZ:
    case K_BGTZ:
    case K_BLTZ:
    case K_BGEZ:
    case K_BEQL:
    case K_BNEL:
    case K_BLEZL:
    case K_BGTZL:
    case K_BLTZL:
    case K_BGEZL:
    case K_J:
    case K_JR:
      return true;
    case K_BLTZAL:
    case K_BGEZAL:
    case K_BLTZALL:
    case K_BGEZALL:
    case K_JAL:
      link = 31;
      return true;
    case K_JALR:
      link = o.rd;
      return true;
    default:
      return false;
  }
}

bool likely_kind(Kind k) {
  return k == K_BEQL || k == K_BNEL || k == K_BLEZL || k == K_BGTZL || k == K_BLTZL || k == K_BGEZL ||
         k == K_BLTZALL || k == K_BGEZALL;
}

// Host registers a block holds guest registers in: the entry saved the
// callee-saved ones; r11 is saved around a block's calls into the executor
// that go on in the block. r10 stays scratch (a seventh held register gained
// nothing measurable).
constexpr unsigned kBlockPool[] = {RBX, 12, 13, 14, 15, 11};

// A block: the guest registers it uses most are held in host registers
// (kBlockPool, which the way in saves), the others stay in the register
// file (rdi); every stop and every way on writes the held ones back, so the
// state there is exact. rax, rcx, rdx, r8 to r10 are scratch (r8b a branch's decision, r9d a jump's
// target), and one block goes on into the next by a jump, through a page's
// table, with the stack as the way in (JitArena) left it.
struct BlockCompiler {
  Emitter e;
  unsigned at = 0, len = 0;
  JitFn *table = nullptr;
  int32_t hi_off = 0, lo_off = 0;  // of HI and LO from the register file
  int32_t fns_off = 0;             // of a CodePage's fns
  // Of the processor's state from the register file: for Count, Status,
  // EPC and the privilege mfc0 needs.
  int32_t status_off = 0, epc_off = 0, cause_off = 0, cbase_off = 0, cepoch_off = 0, priv_off = 0;
  struct Exit {
    uint8_t *at;
    unsigned to;     // the operation to go on with; the budget from it on is given back
    uint32_t saved;  // the held registers written by then
  };
  Exit exits[4 * kMaxBlockOps + 4];
  unsigned nexits = 0;
  struct Cold {
    uint8_t *from, *back;
    Kind k;
    unsigned stop, j;
    uint32_t saved;  // the held registers written by then
    // Of a branch always taken when its slot runs (1), as r8b says (2), or
    // decided only after its slot (3: a miss then stops before the branch).
    uint8_t slot;
  };
  Cold cold[kMaxBlockOps];
  uint8_t slot_now = 0;  // while the delay slot is emitted: as Cold::slot
  unsigned ncold = 0;
  std::vector<uint8_t *> to_goaddr;  // jumps to the go-to-address tail

  void stop_if(unsigned cc, unsigned to, uint32_t saved) { exits[nexits++] = {e.jcc(cc), to, saved}; }
  void stop_if(unsigned cc, unsigned to) { stop_if(cc, to, written); }
  // Guest registers the block uses most are held in host registers from
  // its start (loaded there unless the block writes them before it reads
  // them) and written back at every way out, those written by then; the
  // others stay in the register file.
  uint8_t host_of[33] = {};
  uint32_t written = 0;     // guest registers the block writes
  unsigned uses[33] = {};   // reads and writes of each, counted in a first pass
  uint32_t seen = 0, read_first = 0;  // used so far; read before written (in the first pass)
  uint32_t load = ~0u;                // the held registers loaded at the start
  void mark_read(unsigned g) {
    if (!(seen >> g & 1)) read_first |= 1u << g;
    seen |= 1u << g;
  }
  unsigned read(unsigned g) {
    uses[g]++;
    mark_read(g);
    return host_of[g];
  }
  void ld(unsigned r, unsigned g) {
    if (g == 0 || g == kSinkReg) {
      e.rr(0x31, r, r);
      return;
    }
    uses[g]++;
    mark_read(g);
    if (host_of[g])
      e.rr(0x89, r, host_of[g]);
    else
      e.load_reg(r, g);
  }
  void st(unsigned g, unsigned r) {
    if (g == kSinkReg || g == 0) return;
    uses[g]++;
    seen |= 1u << g;
    written |= 1u << g;
    if (host_of[g])
      e.rr(0x89, host_of[g], r);
    else
      e.store_reg(g, r);
  }
  void st_imm(unsigned g, uint32_t imm) {
    if (g == kSinkReg || g == 0) return;
    uses[g]++;
    seen |= 1u << g;
    written |= 1u << g;
    if (host_of[g]) {
      e.mov_ri(host_of[g], imm);
    } else {
      e.bytes({0xc7, 0x47, uint8_t(4 * g)});  // mov dword [rdi + 4g], imm32
      e.d32(imm);
    }
  }
  void load_held() {
    for (unsigned g = 1; g < 32; g++)
      if (host_of[g] && (load >> g & 1)) e.load_reg(host_of[g], g);
  }
  unsigned write_backs = 0;  // places that write held registers back
  void write_back(uint32_t saved) {
    write_backs++;
    for (unsigned g = 1; g < 32; g++)
      if (host_of[g] && (saved >> g & 1)) e.store_reg(g, host_of[g]);
  }
  void write_back() { write_back(written); }
  // opc r32, [rdi + disp32] (mov 8b) and mov [rdi + disp32], r32 (89).
  void far_reg(uint8_t opc, unsigned r, int32_t disp) {
    e.rex(false, r, 7);
    e.b(opc);
    e.b(uint8_t(0x87 | (r & 7) << 3));
    e.d32(uint32_t(disp));
  }
  // eax = rs op rt, the two in eax and ecx.
  void two(const Op &o) {
    ld(RAX, o.rs);
    ld(RCX, o.rt);
  }
  static bool zero(unsigned g) { return g == 0 || g == kSinkReg; }
  // r op= guest register g (not $zero), from its host register or the
  // register file; opc is rr's (the r/m, reg form: mov 89, add 01, cmp 39...).
  void with(uint8_t opc, unsigned r, unsigned g) {
    read(g);
    if (host_of[g]) {
      e.rr(opc, r, host_of[g]);
      return;
    }
    e.rex(false, r, 7);
    e.b(uint8_t(opc + 2));  // the reg, r/m form
    e.b(uint8_t(0x47 | (r & 7) << 3));
    e.b(uint8_t(4 * g));
  }
  // The host register guest register d (written here, and read: an
  // operation in place) is held in, or 0.
  unsigned dest(unsigned d, bool read_too = true) {
    if (zero(d) || !host_of[d]) return 0;
    uses[d]++;
    if (read_too) mark_read(d);
    seen |= 1u << d;
    written |= 1u << d;
    return host_of[d];
  }
  // d = s (s not $zero).
  void copy(unsigned d, unsigned s) {
    if (d == s) return;
    if (const unsigned hd = dest(d, false)) {
      with(0x89, hd, s);
      return;
    }
    ld(RAX, s);
    st(d, RAX);
  }
  // d = s op t for add, sub, and, or, xor (rr's opcodes), in d's host
  // register when it has one; through eax otherwise.
  void alu3(uint8_t opc, unsigned d, unsigned s, unsigned t, bool commutes) {
    if (d == kSinkReg) return;
    if (zero(t) || (zero(s) && commutes)) {  // a move of the other, or 0 for and
      const unsigned x = zero(t) ? s : t;
      if (opc == 0x21 || zero(x))
        st_imm(d, 0);
      else
        copy(d, x);
      return;
    }
    const unsigned hd = host_of[d];
    if (!hd || zero(s) || (d == t && d != s && !commutes)) {
      ld(RAX, s);
      with(opc, RAX, t);
      st(d, RAX);
      return;
    }
    dest(d, d == s || d == t);
    if (d == s) {
      with(opc, hd, t);
    } else if (d == t) {
      with(opc, hd, s);
    } else {
      with(0x89, hd, s);
      with(opc, hd, t);
    }
  }
  // d = s op imm for add 0, or 1, and 4, xor 6 (ri's extensions).
  void alui(unsigned ext, unsigned d, unsigned s, uint32_t imm) {
    if (d == kSinkReg) return;
    if (zero(s)) {
      st_imm(d, ext == 4 ? 0 : imm);
      return;
    }
    const unsigned hd = dest(d, d == s);
    if (!hd) {
      ld(RAX, s);
      e.ri(ext, RAX, imm);
      st(d, RAX);
      return;
    }
    if (d != s) with(0x89, hd, s);
    if (imm || ext == 4) e.ri(ext, hd, imm);
  }
  // d = the flag cc after comparing s with t (or with imm when t is ~0u).
  void set_less(unsigned cc, unsigned d, unsigned s, unsigned t, uint32_t imm) {
    unsigned r = zero(s) ? 0 : read(s);
    if (!r) {
      ld(RAX, s);
      r = RAX;
    }
    if (t == ~0u || zero(t))
      e.ri(7, r, t == ~0u ? imm : 0);
    else
      with(0x39, r, t);
    e.bytes({0x0f, uint8_t(0x90 | cc), 0xc0});  // setcc al
    if (const unsigned hd = dest(d, false)) {
      e.rex(false, hd, RAX);
      e.bytes({0x0f, 0xb6, uint8_t(0xc0 | (hd & 7) << 3)});  // movzx hd, al
      return;
    }
    e.bytes({0x0f, 0xb6, 0xc0});  // movzx eax, al
    st(d, RAX);
  }

  // The operation at index j; a stop it needs goes on at `stop` (its own
  // index, or its branch's for a delay slot): one of the groups below, or
  // an access.
  void op(Kind k, const Op &o, unsigned j, unsigned stop) {
    if (!alu_op(k, o, j, stop) && !hilo_op(k, o, j, stop) && !cp0_op(k, o, j, stop)) mem(k, o, j, stop);
  }

  // ALU operations, shifts, bit fields, moves and counts: false for any
  // other kind.
  bool alu_op(Kind k, const Op &o, unsigned j, unsigned stop) {
    switch (k) {
      case K_NOP:
        return true;
      case K_LUI:
        st_imm(o.rt, o.imm);
        return true;
      case K_ADDIU:
        alui(0, o.rt, o.rs, o.imm);
        return true;
      case K_ORI:
        alui(1, o.rt, o.rs, o.imm);
        return true;
      case K_XORI:
        alui(6, o.rt, o.rs, o.imm);
        return true;
      case K_ANDI:
        alui(4, o.rt, o.rs, o.imm);
        return true;
      case K_ADDI:
        ld(RAX, o.rs);
        e.ri(k == K_ADDIU || k == K_ADDI ? 0 : k == K_ORI ? 1 : k == K_XORI ? 6 : 4, RAX, o.imm);
        if (k == K_ADDI) stop_if(CC_O, stop);
        st(o.rt, RAX);
        return true;
      case K_SLTI:
      case K_SLTIU:
        set_less(k == K_SLTI ? CC_L : CC_B, o.rt, o.rs, ~0u, o.imm);
        return true;
      case K_SLT:
      case K_SLTU:
        set_less(k == K_SLT ? CC_L : CC_B, o.rd, o.rs, o.rt, 0);
        return true;
      case K_ADDU:
        alu3(0x01, o.rd, o.rs, o.rt, true);
        return true;
      case K_SUBU:
        alu3(0x29, o.rd, o.rs, o.rt, false);
        return true;
      case K_AND:
        alu3(0x21, o.rd, o.rs, o.rt, true);
        return true;
      case K_OR:
        alu3(0x09, o.rd, o.rs, o.rt, true);
        return true;
      case K_XOR:
        alu3(0x31, o.rd, o.rs, o.rt, true);
        return true;
      case K_NOR:
      case K_ADD:
      case K_SUB:
        two(o);
        e.rr(k == K_ADDU || k == K_ADD ? 0x01
             : k == K_SUBU || k == K_SUB ? 0x29
             : k == K_AND               ? 0x21
             : k == K_XOR               ? 0x31
                                        : 0x09,
             RAX, RCX);
        if (k == K_NOR) e.bytes({0xf7, 0xd0});  // not eax
        if (k == K_ADD || k == K_SUB) stop_if(CC_O, stop);
        st(o.rd, RAX);
        return true;
      case K_SLL:
      case K_SRL:
      case K_SRA:
      case K_ROTR:
        if (!zero(o.rt) && host_of[o.rd]) {
          const unsigned hd = dest(o.rd, o.rd == o.rt);
          copy(o.rd, o.rt);
          if (o.sa) e.shift(k == K_SLL ? 4 : k == K_SRL ? 5 : k == K_SRA ? 7 : 1, hd, o.sa);
          return true;
        }
        ld(RAX, o.rt);
        if (o.sa) e.shift(k == K_SLL ? 4 : k == K_SRL ? 5 : k == K_SRA ? 7 : 1, RAX, o.sa);
        st(o.rd, RAX);
        return true;
      case K_SLLV:
      case K_SRLV:
      case K_SRAV:
      case K_ROTRV:  // x86 takes the amount modulo 32 too
        ld(RAX, o.rt);
        ld(RCX, o.rs);
        e.bytes({0xd3, uint8_t(k == K_SLLV ? 0xe0 : k == K_SRLV ? 0xe8 : k == K_SRAV ? 0xf8 : 0xc8)});
        st(o.rd, RAX);
        return true;
      case K_MUL:
        if (!zero(o.rs) && !zero(o.rt) && host_of[o.rd]) {
          const unsigned hd = dest(o.rd, o.rd == o.rs || o.rd == o.rt);
          const unsigned x = o.rd == o.rt ? o.rs : o.rt;  // the product commutes
          copy(o.rd, o.rd == o.rt ? o.rt : o.rs);
          read(x);
          if (host_of[x]) {
            e.rex(false, hd, host_of[x]);
            e.bytes({0x0f, 0xaf, uint8_t(0xc0 | (hd & 7) << 3 | (host_of[x] & 7))});  // imul hd, r32
          } else {
            e.rex(false, hd, 7);
            e.bytes({0x0f, 0xaf, uint8_t(0x47 | (hd & 7) << 3), uint8_t(4 * x)});  // imul hd, [rdi + 4x]
          }
          return true;
        }
        two(o);
        e.bytes({0x0f, 0xaf, 0xc1});  // imul eax, ecx
        st(o.rd, RAX);
        return true;
      case K_MOVZ:
      case K_MOVN:
        if (o.rd == kSinkReg) return true;
        if (zero(o.rt)) {  // always, or never
          if (k == K_MOVZ) {
            if (zero(o.rs))
              st_imm(o.rd, 0);
            else
              copy(o.rd, o.rs);
          }
          return true;
        }
        if (const unsigned hd = host_of[o.rd]) {
          // A conditional move into the held register, from rs where it is.
          dest(o.rd);
          if (zero(o.rs)) e.rr(0x31, RAX, RAX);  // before the test: xor sets flags
          if (const unsigned ht = read(o.rt)) {
            e.rr(0x85, ht, ht);
          } else {
            e.bytes({0x83, 0x7f, uint8_t(4 * o.rt), 0});  // cmp dword [rdi + 4rt], 0
          }
          const uint8_t cc = k == K_MOVZ ? 0x44 : 0x45;
          const unsigned hs = zero(o.rs) ? RAX : read(o.rs);
          if (zero(o.rs) || hs) {
            e.rex(false, hd, hs);
            e.bytes({0x0f, cc, uint8_t(0xc0 | (hd & 7) << 3 | (hs & 7))});  // cmovcc hd, hs
          } else {
            e.rex(false, hd, 7);
            e.bytes({0x0f, cc, uint8_t(0x47 | (hd & 7) << 3), uint8_t(4 * o.rs)});  // cmovcc hd, [rdi + 4rs]
          }
          return true;
        }
        ld(RAX, o.rs);
        ld(RDX, o.rd);
        ld(RCX, o.rt);
        e.bytes({0x85, 0xc9, 0x0f, uint8_t(k == K_MOVZ ? 0x44 : 0x45), 0xd0});  // test ecx; cmovcc edx, eax
        st(o.rd, RDX);
        return true;
      case K_EXT:
        ld(RAX, o.rs);
        if (o.sa) e.shift(5, RAX, o.sa);
        e.ri(4, RAX, o.imm);
        st(o.rt, RAX);
        return true;
      case K_INS:
        ld(RAX, o.rs);
        if (o.sa) e.shift(4, RAX, o.sa);
        e.ri(4, RAX, o.imm);
        ld(RCX, o.rt);
        e.ri(4, RCX, ~o.imm);
        e.rr(0x09, RAX, RCX);
        st(o.rt, RAX);
        return true;
      case K_SEB:
      case K_SEH:
        ld(RAX, o.rt);
        e.bytes({0x0f, uint8_t(k == K_SEB ? 0xbe : 0xbf), 0xc0});  // movsx eax, al / ax
        st(o.rd, RAX);
        return true;
      case K_WSBH:
        ld(RAX, o.rt);
        e.rr(0x89, RCX, RAX);
        e.ri(4, RAX, 0x00ff00ffu);
        e.shift(4, RAX, 8);
        e.shift(5, RCX, 8);
        e.ri(4, RCX, 0x00ff00ffu);
        e.rr(0x09, RAX, RCX);
        st(o.rd, RAX);
        return true;
      case K_CLZ:
      case K_CLO:
        ld(RAX, o.rs);
        if (k == K_CLO) e.bytes({0xf7, 0xd0});  // not eax
        e.mov_ri(RDX, 63);
        e.bytes({0x0f, 0xbd, 0xc8, 0x0f, 0x44, 0xca});  // bsr ecx, eax; cmovz ecx, edx
        e.ri(6, RCX, 31);                               // 31 - bit, or 32 for none
        st(o.rd, RCX);
        return true;
      default:
        return false;
    }
  }

  // HI and LO: their moves, multiplies and divides.
  bool hilo_op(Kind k, const Op &o, unsigned j, unsigned stop) {
    switch (k) {
      case K_MFHI:
      case K_MFLO:
        far_reg(0x8b, RAX, k == K_MFHI ? hi_off : lo_off);
        st(o.rd, RAX);
        return true;
      case K_MTHI:
      case K_MTLO:
        ld(RAX, o.rs);
        far_reg(0x89, RAX, k == K_MTHI ? hi_off : lo_off);
        return true;
      case K_MULT:
      case K_MULTU:
        two(o);
        e.bytes({0xf7, uint8_t(k == K_MULT ? 0xe9 : 0xe1)});  // imul / mul ecx: edx:eax
        far_reg(0x89, RAX, lo_off);
        far_reg(0x89, RDX, hi_off);
        return true;
      case K_DIV:
      case K_DIVU:
        // A divisor of 0 (and INT_MIN / -1) leaves what the divider leaves:
        // the interpreter's to give.
        two(o);
        e.rr(0x85, RCX, RCX);
        stop_if(CC_E, stop);
        if (k == K_DIV) {
          e.ri(7, RCX, 0xffffffffu);  // cmp ecx, -1
          stop_if(CC_E, stop);
          e.bytes({0x99, 0xf7, 0xf9});  // cdq; idiv ecx
        } else {
          e.bytes({0x31, 0xd2, 0xf7, 0xf1});  // xor edx, edx; div ecx
        }
        far_reg(0x89, RAX, lo_off);
        far_reg(0x89, RDX, hi_off);
        return true;
      case K_MADD:
      case K_MADDU:
      case K_MSUB:
      case K_MSUBU:
        two(o);
        e.bytes({0xf7, uint8_t(k == K_MADD || k == K_MSUB ? 0xe9 : 0xe1)});
        e.bytes({0x48, 0xc1, 0xe2, 0x20, 0x48, 0x09, 0xd0});  // shl rdx, 32; or rax, rdx
        far_reg(0x8b, RCX, lo_off);
        far_reg(0x8b, RDX, hi_off);  // rdx is free again; r8 and r9 may hold a branch's decision and target
        e.bytes({0x48, 0xc1, 0xe2, 0x20, 0x48, 0x09, 0xd1});  // shl rdx, 32; or rcx, rdx
        e.bytes({0x48, uint8_t(k == K_MADD || k == K_MADDU ? 0x01 : 0x29), 0xc1});  // add / sub rcx, rax
        far_reg(0x89, RCX, lo_off);
        e.bytes({0x48, 0xc1, 0xe9, 0x20});  // shr rcx, 32
        far_reg(0x89, RCX, hi_off);
        return true;
      default:
        return false;
    }
  }

  // Coprocessor 0: its reads and writes, di and ei, and the TLB operations.
  bool cp0_op(Kind k, const Op &o, unsigned j, unsigned stop) {
    switch (k) {
      case K_MFC0:
        e.bytes({0x80, 0xbf});  // cmp byte [rdi + priv], 0: not usable, the interpreter raises it
        e.d32(uint32_t(priv_off));
        e.b(0);
        stop_if(CC_E, stop);
        if (o.rd == 9) {
          // Count from the instruction count at this operation: the
          // block took all of its budget at its start.
          far_reg(0x8b, RAX, cause_off);
          e.bytes({0xa9});  // test eax, imm32: Count stopped (Cause.DC), the interpreter's
          e.d32(CA_DC);
          stop_if(CC_NE, stop);
          e.bytes({0x48, 0x8b, 0x46, 72, 0x48, 0x29, 0xe8});  // mov rax, [rsi + ibase]; sub rax, rbp (the budget)
          e.bytes({0x48, 0x05});                              // add rax, imm32
          e.d32(uint32_t(int32_t(j - at) - int32_t(len)));
          e.bytes({0x48, 0x2b, 0x87});  // sub rax, [rdi + epoch]
          e.d32(uint32_t(cepoch_off));
          e.bytes({0x48, 0xd1, 0xe8});  // shr rax, 1
          e.bytes({0x03, 0x87});        // add eax, [rdi + base]
          e.d32(uint32_t(cbase_off));
        } else if (o.rd == 13) {
          // Cause as read_cp0 gives it: IP2-IP7 from the lines, IP7 and TI
          // from the timer too.
          far_reg(0x8b, RAX, cause_off);
          e.ri(4, RAX, ~0xfc00u);
          e.bytes({0x0f, 0xb6, 0x8f});  // movzx ecx, byte [rdi + hw_lines]
          e.d32(uint32_t(hw_lines_off));
          e.shift(4, RCX, 10);
          e.rr(0x09, RAX, RCX);
          e.bytes({0x0f, 0xb6, 0x8f});  // movzx ecx, byte [rdi + ti]
          e.d32(uint32_t(ti_off));
          e.rr(0x89, RDX, RCX);
          e.shift(4, RCX, 15);
          e.rr(0x09, RAX, RCX);
          e.shift(4, RDX, 30);
          e.rr(0x09, RAX, RDX);
        } else {
          far_reg(0x8b, RAX, cp0_field(o.rd, o.sa));
        }
        st(o.rt, RAX);
        return true;
      case K_MTC0:
        if (o.rd != 14) {
          mtc0_masked(o, stop);
          return true;
        }
        [[fallthrough]];  // EPC
      case K_DI:
      case K_EI:
        e.bytes({0x80, 0xbf});  // cmp byte [rdi + priv], 0
        e.d32(uint32_t(priv_off));
        e.b(0);
        stop_if(CC_E, stop);
        if (k == K_MTC0) {
          ld(RAX, o.rt);
          far_reg(0x89, RAX, epc_off);
          return true;
        }
        far_reg(0x8b, RAX, status_off);
        st(o.rt, RAX);
        if (k == K_EI)
          e.bytes({0x83, 0xc8, uint8_t(ST_IE)});  // or eax, IE
        else
          e.bytes({0x83, 0xe0, uint8_t(~ST_IE)});  // and eax, ~IE
        far_reg(0x89, RAX, status_off);
        if (k == K_EI) ei_check(j);
        return true;
      case K_TLBP:
      case K_TLBWI:
      case K_TLBWR:
        tlb_op(k, stop);
        return true;
      default:
        return false;
    }
  }


  // Cause in eax, Status in ecx: flags not equal when an interrupt line is
  // up and unmasked (ip_bits() & Status & IM); edx is lost.
  void irq_pending_test() {
    e.bytes({0x25});  // and eax, the software lines
    e.d32(0x300);
    e.bytes({0x0f, 0xb6, 0x97});  // movzx edx, byte [rdi + hw_lines]
    e.d32(uint32_t(hw_lines_off));
    e.shift(4, RDX, 10);
    e.rr(0x09, RAX, RDX);
    e.bytes({0x0f, 0xb6, 0x97});  // movzx edx, byte [rdi + ti]
    e.d32(uint32_t(ti_off));
    e.shift(4, RDX, 15);
    e.rr(0x09, RAX, RDX);
    e.rr(0x21, RAX, RCX);  // and eax, Status
    e.bytes({0xa9});       // test eax, IM
    e.d32(ST_IM);
  }
  // After an ei (Status in eax), as the executor's: when an interrupt is
  // now let through, or a deferred watch (attention_at), back to it after
  // the ei (kJitIrqCheck), where it takes it; else on.
  void ei_check(unsigned j) {
    e.rr(0x89, RCX, RAX);
    e.b(0xf6);  // test byte [rdi + debug + 3], DM >> 24: neither in debug mode
    e.b(0x87);
    e.d32(uint32_t(debug_off + 3));
    e.b(uint8_t(DBG_DM >> 24));
    uint8_t *const none1 = e.jcc(CC_NE);
    far_reg(0x8b, RAX, cause_off);
    e.bytes({0xa9});  // test eax, WP
    e.d32(CA_WP);
    uint8_t *const no_watch = e.jcc(CC_E);
    e.bytes({0xf6, 0xc1, uint8_t(ST_EXL | ST_ERL)});  // test cl, EXL | ERL
    uint8_t *const watch = e.jcc(CC_E);
    Emitter::patch(no_watch, e.p);
    e.rr(0x89, RDX, RCX);
    e.bytes({0x83, 0xe2, uint8_t(ST_IE | ST_EXL | ST_ERL), 0x83, 0xfa, uint8_t(ST_IE)});  // and edx, IE|EXL|ERL; cmp edx, IE
    uint8_t *const none2 = e.jcc(CC_NE);
    irq_pending_test();
    uint8_t *const none3 = e.jcc(CC_E);
    Emitter::patch(watch, e.p);
    write_back();
    e.bytes({0x48, 0x81, 0xc5});  // add rbp, imm32: the budget after the ei
    e.d32(at + len - (j + 1));
    e.bytes({0xc7, 0x46, 56});  // mov dword [rsi + npc], imm32
    e.d32(kJitIrqCheck);
    e.mov_ri(RAX, j + 1);
    e.b(0xc3);
    for (uint8_t *p : {none1, none2, none3}) Emitter::patch(p, e.p);
  }

  // The offsets of the plain coprocessor 0 fields (mfc0_field): of each
  // register's select 0, then EBase and Config0.
  int32_t cp0_off[32] = {}, config_off = 0, index_mask_off = 0, ram_off = 0, lladdr_off = 0;
  int32_t cp0_field(unsigned rd, unsigned sel) const {
    if (rd == 15 && sel) return ebase_off;
    if (rd == 16) return config_off + int32_t(4 * (sel & 7));
    return cp0_off[rd];
  }
  // mtc0 to Index, EntryLo0/1, Context or PageMask: the bits write_cp0
  // keeps, nothing else changes.
  void mtc0_masked(const Op &o, unsigned stop) {
    e.bytes({0x80, 0xbf});  // cmp byte [rdi + priv], 0: not usable, the interpreter raises it
    e.d32(uint32_t(priv_off));
    e.b(0);
    stop_if(CC_E, stop);
    ld(RAX, o.rt);
    if (o.rd == 0) {  // Index: P stays, the index within the TLB
      far_reg(0x8b, RCX, index_mask_off);
      e.rr(0x21, RAX, RCX);
      far_reg(0x8b, RCX, cp0_off[0]);
      e.ri(4, RCX, 0x80000000u);
      e.rr(0x09, RAX, RCX);
    } else if (o.rd == 4) {  // Context: PTEBase; BadVPN2 stays
      e.ri(4, RAX, 0xff800000u);
      far_reg(0x8b, RCX, cp0_off[4]);
      e.ri(4, RCX, 0x007ffff0u);
      e.rr(0x09, RAX, RCX);
    } else {
      e.ri(4, RAX, o.rd == 5 ? 0x1fffe000u : 0x03ffffffu);
    }
    far_reg(0x89, RAX, cp0_field(o.rd, 0));
  }
  // tlbp, tlbwi, tlbwr: the executor's own, called with the registers the
  // call may change saved (rdi, rsi, r11; the held ones in callee-saved
  // registers stay). A refused write stops before the operation.
  uintptr_t tlb_fn = 0, ret_fn = 0;
  void tlb_op(Kind k, unsigned stop) {
    e.bytes({0x80, 0xbf});  // cmp byte [rdi + priv], 0
    e.d32(uint32_t(priv_off));
    e.b(0);
    stop_if(CC_E, stop);
    e.bytes({0x57, 0x56, 0x41, 0x53});  // push rdi; push rsi; push r11: the call's alignment too
    e.mov_ri(RDX, k);
    call_cpu(tlb_fn);
    e.bytes({0x41, 0x5b, 0x5e, 0x5f});  // pop r11; pop rsi; pop rdi
    e.bytes({0x85, 0xc0});                          // test eax, eax
    stop_if(CC_E, stop);
  }

  // A load or store through the executor's last data page of its kind; a
  // miss looks in the mode's translation cache out of line (and makes that
  // page the last one), a miss there or a misaligned address stops before
  // the operation.
  void mem(Kind k, const Op &o, unsigned j, unsigned stop) {
    const bool store = block_store_kind(k);
    const unsigned base = zero(o.rs) ? 0 : read(o.rs);
    if (base && o.imm) {
      e.rex(false, RAX, base);  // lea eax, [base + imm]
      e.b(0x8d);
      e.b(uint8_t(0x80 | (base & 7)));
      if ((base & 7) == 4) e.b(0x24);  // r12 needs its SIB byte
      e.d32(o.imm);
    } else {
      ld(RAX, o.rs);
      if (o.imm) e.ri(0, RAX, o.imm);
    }
    uint8_t *ll_clear = nullptr;
    if (k == K_SC) {
      // rt is read (the word stored) before either way writes it: it is
      // loaded at the start, whichever way is emitted first.
      mark_read(o.rt);
      // Misaligned: the interpreter's address error, whatever LL says.
      // LL clear: rt = 0 and no store.
      e.bytes({0xa8, 0x03});  // test al, 3
      stop_if(CC_NE, stop);
      e.b(0x80);  // cmp byte [rdi + ll_bit], 0
      rdi_disp(7, ll_off);
      e.b(0);
      uint8_t *const set = e.jcc(CC_NE);
      st_imm(o.rd, 0);
      ll_clear = e.jmp();
      Emitter::patch(set, e.p);
    }
    uint8_t *const from = emit_page_test(e, k, shared_slot(store));
    e.bytes({0x48, 0x8b, 0x56, uint8_t(store ? 24 : 16)});  // mov rdx, [rsi + base]
    cold[ncold++] = {from, e.p, k, stop, j, written, slot_now};
    if (const unsigned hd = load_kind(k) ? dest(o.rt, false) : 0) {
      e.load_into(k, hd);  // straight into the register's host register
      return;
    }
    switch (k) {
      case K_LW:
      case K_LHU:
      case K_LH:
      case K_LBU:
      case K_LB:
        e.load_at_base(k);
        break;
      case K_LWL:
      case K_LWR:
        // The aligned word, shifted to its place in rt; rt keeps the
        // bytes the word does not give (the page check above took the
        // address as it is: the aligned word is in the same page).
        e.rr(0x89, RCX, RAX);
        e.bytes({0x83, 0xe0, 0xfc, 0x8b, 0x04, 0x02, 0x0f, 0xc8});  // and eax, ~3; mov eax, [rdx + rax]; bswap eax
        e.bytes({0x83, 0xe1, 0x03});                                // and ecx, 3
        if (k == K_LWR) e.bytes({0x83, 0xf1, 0x03});                // xor ecx, 3
        e.shift(4, RCX, 3);                                         // the shift: 8 bytes' bits each
        if (k == K_LWL)
          e.bytes({0xd3, 0xe0, 0xba, 1, 0, 0, 0, 0xd3, 0xe2, 0xff, 0xca});  // shl eax, cl; edx = (1 << cl) - 1
        else
          e.bytes({0xd3, 0xe8, 0xba, 0xff, 0xff, 0xff, 0xff, 0xd3, 0xea, 0xf7, 0xd2});  // shr eax, cl; edx = ~(~0 >> cl)
        ld(RCX, o.rt);
        e.rr(0x21, RCX, RDX);  // and ecx, edx
        e.rr(0x09, RAX, RCX);  // or eax, ecx
        break;
      case K_LL:
        // The word, and LLAddr from its host address as the interpreter
        // gives it (the RAM offset over 16); LL set.
        e.bytes({0x48, 0x8d, 0x0c, 0x02, 0x8b, 0x01, 0x0f, 0xc8});  // lea rcx, [rdx + rax]; mov eax, [rcx]; bswap eax
        e.bytes({0x48, 0x2b, 0x8f});                                // sub rcx, [rdi + ram]
        e.d32(uint32_t(ram_off));
        e.bytes({0x48, 0xc1, 0xe9, 0x04});  // shr rcx, 4
        far_reg(0x89, RCX, lladdr_off);
        set_byte(ll_off, 1);
        break;
      case K_SC:
        ld(RCX, o.rt);
        e.store_at_base(K_SW);
        st_imm(o.rd, 1);
        set_byte(ll_off, 0);
        Emitter::patch(ll_clear, e.p);
        return;
      case K_SWL:
      case K_SWR:
        // The aligned word with rt's bytes put in their place: rt's high
        // bytes from the address to the word's end (swl), its low bytes
        // from the word's start to the address (swr). Never in a delay
        // slot: r8 and r9 are free.
        e.rr(0x89, RCX, RAX);
        e.bytes({0x83, 0xe1, 0x03});                  // and ecx, 3
        if (k == K_SWR) e.bytes({0x83, 0xf1, 0x03});  // xor ecx, 3
        e.shift(4, RCX, 3);
        e.bytes({0x83, 0xe0, 0xfc, 0x44, 0x8b, 0x14, 0x02, 0x41, 0x0f, 0xca});  // and eax, ~3; mov r10d, [rdx + rax]; bswap r10d
        ld(R8, o.rt);
        e.mov_ri(R9, 0xffffffffu);
        if (k == K_SWL)
          e.bytes({0x41, 0xd3, 0xe9, 0x41, 0xd3, 0xe8});  // shr r9d, cl; shr r8d, cl
        else
          e.bytes({0x41, 0xd3, 0xe1, 0x41, 0xd3, 0xe0});  // shl r9d, cl; shl r8d, cl
        e.bytes({0x41, 0xf7, 0xd1});  // not r9d: the bytes kept
        e.rr(0x21, R10, R9);
        e.rr(0x09, R10, R8);
        e.bytes({0x41, 0x0f, 0xca, 0x44, 0x89, 0x14, 0x02});  // bswap r10d; mov [rdx + rax], r10d
        return;
      default:
        ld(RCX, o.rt);
        e.store_at_base(k);
        return;
    }
    st(o.rt, RAX);
  }
  // The out-of-line way of a miss of the last data page: a misaligned
  // address stops before the access (the interpreter raises the address
  // error); a page in the mode's translation cache becomes the last one.
  // Else, but for kseg1 above the RAM (devices: the executor's), the executor's
  // jit_data_miss puts a RAM page in the cache for another try, or takes
  // the exception the access raises and goes on at its vector, or says the
  // executor makes the access itself, when the block stops before it.
  void emit_cold(const Cold &c) {
    if (c.slot == 3) {  // no decision yet to say where the exception is taken: stop
      emit_missed_page(e, c.k, shared_slot(store_kind(c.k)), c.from, c.back,
                       [&](unsigned cc) { stop_if(cc, c.stop, c.saved); });
      return;
    }
    Emitter::patch(c.from, e.p);
    const bool store = block_store_kind(c.k);
    if (const unsigned m = align_mask(c.k)) {
      e.bytes({0xa8, uint8_t(m)});  // test al, mask
      stop_if(CC_NE, c.stop, c.saved);
    }
    uint8_t *const probe = e.p;
    e.cache_probe(store);
    uint8_t *const miss = e.jcc(CC_NE);
    e.cache_take(shared_slot(store));
    Emitter::patch(e.jmp(), c.back);
    Emitter::patch(miss, e.p);
    write_back(c.saved);
    // EPC's word and BD: a delay slot's fault is its branch's when the
    // branch was taken (as the executor's), its own when not.
    const uint32_t st = store ? kJitStore : 0;
    if (c.slot == 1) {
      e.mov_ri(RCX, c.stop | kJitBd | st);
    } else {
      e.mov_ri(RCX, c.j | st);
      if (c.slot == 2) {
        e.mov_ri(R10, c.stop | kJitBd | st);
        e.bytes({0x45, 0x84, 0xc0, 0x41, 0x0f, 0x45, 0xca});  // test r8b, r8b; cmovne ecx, r10d
      }
    }
    // Taken, the access counts, as the executor counts a faulting one: the
    // budget from the next word on goes back.
    e.mov_ri(R10, at + len - (c.j + 1));
    e.b(0xe8);  // call the shared miss (shared_miss)
    Emitter::patch(e.p, miss_code);
    e.p += 4;
    Emitter::patch(e.jcc(CC_E), probe);  // the page is in the cache now: again
    stop_if(CC_NE, c.stop, c.saved);
  }
  // Of the shared miss alone, which emit_shared writes: blocks only call it.
  uintptr_t miss_fn = 0;
  int32_t ram_size_off = 0;
  // What every block's data miss shares (called, in the arena once): with
  // the address in eax, where (emit_cold) in ecx and the budget after the
  // access in r10d. Kseg1 above the RAM (devices: the executor's) returns
  // at once; else the executor's jit_data_miss puts a RAM page in the cache
  // for another try, or takes the exception the access raises and goes on
  // at its vector, or says the executor makes the access itself. Returns
  // with ZF set and eax the address again for another try, clear for a stop
  // before the access; on at the vector it does not return.
  void shared_miss() {
    e.rr(0x89, RDX, RAX);
    e.ri(0, RDX, 0x60000000u);  // kseg1 to 0
    e.ri(7, RDX, 0x20000000u);
    uint8_t *const mapped = e.jcc(CC_AE);
    far_reg(0x3b, RDX, ram_size_off);  // cmp edx, [rdi + ram_size]: a device above the RAM
    uint8_t *const device = e.jcc(CC_AE);
    Emitter::patch(mapped, e.p);
    // r8 and r9 hold a branch's decision and target across its slot.
    e.bytes({0x57, 0x56, 0x41, 0x50, 0x41, 0x51, 0x41, 0x52, 0x41, 0x53, 0x50});  // push rdi, rsi, r8-r11, rax
    e.bytes({0x48, 0x83, 0xec, 0x08});                                            // sub rsp, 8: the call's alignment
    e.rr(0x89, RDX, RAX);                                                         // the address
    call_cpu(miss_fn);
    e.bytes({0x48, 0x83, 0xc4, 0x08});                                                  // add rsp, 8
    e.bytes({0x59, 0x41, 0x5b, 0x41, 0x5a, 0x41, 0x59, 0x41, 0x58, 0x5e, 0x5f});  // pop rcx (the address), r11-r8, rsi, rdi
    e.bytes({0x48, 0x83, 0xf8, uint8_t(kJitRetry)});                                    // cmp rax, retry
    uint8_t *const other = e.jcc(CC_NE);
    e.rr(0x89, RAX, RCX);
    e.b(0xc3);  // ZF set
    Emitter::patch(other, e.p);
    e.bytes({0x48, 0x83, 0xf8, uint8_t(kJitStop)});  // cmp rax, stop
    uint8_t *const go = e.jcc(CC_NE);
    Emitter::patch(device, e.p);
    e.bytes({0x48, 0x85, 0xe4, 0xc3});  // test rsp, rsp (ZF clear); ret
    Emitter::patch(go, e.p);
    e.bytes({0x48, 0x83, 0xc4, 0x08, 0x4c, 0x01, 0xd5});  // add rsp, 8 (no return); add rbp, r10
    go_as_rax_says();
  }

  // On at operation t of the page: into its host code when it has some,
  // else back to the executor.
  LinkSites links;
  bool linking = false;
  uint32_t linked_written = ~0u;  // held registers written before every jump out
  void go_index(unsigned t) { go_index(t, written); }
  void go_index(unsigned t, uint32_t saved) {
    if (t >= kPageOps) {  // on into the next page, as a jump there goes
      write_back(saved);
      vaddr(4 * t);
      to_goaddr.push_back(e.jmp());
      return;
    }
    write_back(saved);
    if (linking && t < kPageOps) {
      link_site(e, links, t);
      linked_written &= saved;
    }
    e.mov_ri(RAX, t);
    if (t < kPageOps) e.jump_through(table + t);
    e.b(0xc3);
  }
  // On at the guest address in eax, in another page: into its host code
  // when the mode's fetch cache has the page and the page has host code
  // there (vbase follows); the four jumps in miss are taken when not (a
  // misaligned address, no page, no table, no host code at the word).
  void fetch_lookup(uint8_t *miss[4]) {
    e.bytes({0xa8, 0x03});  // test al, 3
    miss[0] = e.jcc(CC_NE);
    e.rr(0x89, RCX, RAX);
    e.shift(5, RCX, 12);
    e.bytes({0x89, 0xca, 0x81, 0xe2});  // mov edx, ecx; and edx, the cache's mask
    e.d32(kXlatMask);
    e.shift(4, RDX, 4);
    e.bytes({0x48, 0x03, 0x56, 64});        // add rdx, [rsi + fc]
    e.bytes({0x0b, 0x4e, 48, 0x3b, 0x0a});  // or ecx, [rsi + asid]; cmp ecx, [rdx]
    miss[1] = e.jcc(CC_NE);
    e.bytes({0x48, 0x8b, 0x52, 0x08});  // mov rdx, [rdx + 8]: the page
    e.bytes({0x48, 0x8b, 0x92});        // mov rdx, [rdx + fns]
    e.d32(uint32_t(fns_off));
    e.bytes({0x48, 0x85, 0xd2});  // test rdx, rdx
    miss[2] = e.jcc(CC_E);
    e.rr(0x89, RCX, RAX);
    e.ri(4, RCX, 0xffcu);
    e.bytes({0x48, 0x8b, 0x0c, 0x4a});  // mov rcx, [rdx + 2rcx]: its entry
    e.bytes({0x48, 0x85, 0xc9});        // test rcx, rcx
    miss[3] = e.jcc(CC_E);
    e.ri(4, RAX, ~0xfffu);
    e.bytes({0x89, 0x46, 52, 0xff, 0xe1});  // mov [rsi + vbase], eax; jmp rcx
  }
  // On at the guest address in eax (the jumps in to_goaddr): within the
  // page as go_index does, in another page as fetch_lookup finds it, else
  // back to the executor with it.
  void go_addr_tail() {
    for (uint8_t *j : to_goaddr) Emitter::patch(j, e.p);
    e.rr(0x89, RCX, RAX);
    e.bytes({0x33, 0x4e, 52});  // xor ecx, [rsi + vbase]
    e.bytes({0xf7, 0xc1});      // test ecx, imm32: another page or a misaligned address
    e.d32(~0xffcu);
    uint8_t *const far = e.jcc(CC_NE);
    e.shift(5, RAX, 2);
    e.bytes({0x25});  // and eax, imm32
    e.d32(kPageOps - 1);
    e.bytes({0x48, 0xb9});
    const uint64_t a = reinterpret_cast<uintptr_t>(table);
    std::memcpy(e.p, &a, 8);
    e.p += 8;
    e.bytes({0x48, 0x8b, 0x0c, 0xc1, 0x48, 0x85, 0xc9, 0x74, 0x02, 0xff, 0xe1, 0xc3});  // mov rcx, [rcx + 8rax]; ...
    // Another page: into its host code when the fetch cache has the page
    // and the page has host code there, else back to the executor. In
    // each block, not shared: its jump to the host code is one the host
    // predicts for this block alone (shared, the mixed program ran 3 %
    // slower).
    Emitter::patch(far, e.p);
    uint8_t *back[4];
    fetch_lookup(back);
    for (uint8_t *b : back) Emitter::patch(b, e.p);
    e.bytes({0x89, 0x46, 56});  // mov [rsi + npc], eax
    e.mov_ri(RAX, kJitFar);
    e.b(0xc3);
  }
  void jmp_goaddr() {
    write_back();
    to_goaddr.push_back(e.jmp());
  }
  // eax = the page's virtual base + off.
  void vaddr(uint32_t off) {
    e.bytes({0x8b, 0x46, 52});  // mov eax, [rsi + vbase]
    e.ri(0, RAX, off);
  }

  // The jump or branch at j with its delay slot: the decision (or the
  // register target) first, then the link, then the slot.
  // A conditional branch inside the block (not its last) goes on with the
  // block when not taken; taken, it gives back the budget of the rest.
  void end(Kind k, const Op &o, Kind sk, const Op &so, unsigned j, unsigned link, bool last = true) {
    const bool cond = k != K_J && k != K_JAL && k != K_JR && k != K_JALR;
    const bool two_regs = (k == K_BEQ || k == K_BNE || k == K_BEQL || k == K_BNEL) && o.rt;
    // The decision after the slot, straight from the flags, when the slot
    // leaves the branch's registers alone (what a slot writes is its rt or
    // its rd); else before it, kept in r8b.
    auto hits = [&](unsigned g) { return g == o.rs || (two_regs && g == o.rt); };
    const bool late = cond && !likely_kind(k) && !hits(so.rt) && !hits(so.rd);
    unsigned cc = 0;
    if (cond) {
      switch (k) {
        case K_BEQ:
        case K_BEQL:
          cc = CC_E;
          break;
        case K_BNE:
        case K_BNEL:
          cc = CC_NE;
          break;
        case K_BLEZ:
        case K_BLEZL:
          cc = CC_LE;
          break;
        case K_BGTZ:
        case K_BGTZL:
          cc = CC_G;
          break;
        case K_BLTZ:
        case K_BLTZL:
        case K_BLTZAL:
        case K_BLTZALL:
          cc = CC_L;
          break;
        default:
          cc = CC_GE;
          break;
      }
    }
    // Flags for the decision: rs against rt, or rs alone.
    auto compare = [&] {
      unsigned r = zero(o.rs) ? 0 : read(o.rs);
      if (!r) {
        ld(RAX, o.rs);
        r = RAX;
      }
      if (two_regs)
        with(0x39, r, o.rt);
      else
        e.rr(0x85, r, r);
    };
    if (cond && !late) {
      compare();
      e.bytes({0x41, 0x0f, uint8_t(0x90 | cc), 0xc0});  // setcc r8b
    } else if (k == K_JR || k == K_JALR) {
      ld(R9, o.rs);
    }
    if (link) {
      vaddr(4 * (j + 2));
      st(link, RAX);
    }
    uint8_t *not_taken = nullptr;
    if (cond && likely_kind(k)) {
      e.bytes({0x45, 0x84, 0xc0});  // test r8b, r8b
      not_taken = e.jcc(CC_E);
    }
    before_slot = written;  // all a likely branch not taken has written
    slot_now = late ? 3 : cond && !likely_kind(k) ? 2 : 1;
    op(sk, so, j + 1, j);
    slot_now = 0;
    if (late) {
      compare();
      not_taken = e.jcc(cc ^ 1);
    } else if (cond && !not_taken) {
      e.bytes({0x45, 0x84, 0xc0});
      not_taken = e.jcc(CC_E);
    }
    // Taken.
    if (!last && at + len > j + 2) {
      e.bytes({0x48, 0x81, 0xc5});  // add rbp, imm32: the rest of the block
      e.d32(at + len - (j + 2));
    }
    if (k == K_JR || k == K_JALR) {
      e.rr(0x89, RAX, R9);
      jmp_goaddr();
    } else if (k == K_J || k == K_JAL) {
      vaddr(4 * (j + 1));
      e.ri(4, RAX, 0xf0000000u);
      e.ri(1, RAX, o.imm);
      if (linking) {
        // A target in this page (as it runs now) is a fixed word of it.
        write_back();
        e.rr(0x89, RCX, RAX);
        e.bytes({0x33, 0x4e, 52});  // xor ecx, [rsi + vbase]
        e.bytes({0xf7, 0xc1});      // test ecx, imm32: another page
        e.d32(~0xfffu);
        to_goaddr.push_back(e.jcc(CC_NE));
        link_site(e, links, (o.imm & 0xfff) >> 2);
        linked_written &= written;
        to_goaddr.push_back(e.jmp());
      } else {
        jmp_goaddr();
      }
    } else if (o.imm < kPageOps * 4) {
      go_index(o.imm >> 2);
    } else {
      vaddr(o.imm);
      jmp_goaddr();
    }
    if (not_taken && !last) {
      Emitter::patch(not_taken, e.p);  // on with the block
    } else if (not_taken) {
      Emitter::patch(not_taken, e.p);
      if (likely_kind(k)) {
        e.bytes({0x48, 0x83, 0xc5, 0x01});  // add rbp, 1: the slot did not run
        go_index(j + 2, before_slot);
      } else {
        go_index(j + 2);
      }
    }
  }

  // The system call or eret at j that ends the block. Their common case is
  // done here as the executor does it (take_exception, do_eret): a system
  // call outside EXL, ERL and BEV; an eret to kernel or user mode outside
  // ERL and debug mode. The rest calls the executor's own code. Then on
  // into the host code at the new pc, looked up in the new mode's fetch
  // cache, or back to the executor there (kJitFar), or out of it after an
  // eret that let an interrupt through (kJitLeave).
  uintptr_t cpu = 0, syscall_fn = 0, eret_fn = 0, go_fn = 0;  // the processor and its calls
  // The arena's shared code (JitArena::emit_shared), in the writable view:
  // the same distance from the code written as where both run.
  const uint8_t *miss_code = nullptr;
  uintptr_t rc0 = 0, wc0 = 0, fc0 = 0, rc2 = 0, wc2 = 0, fc2 = 0;  // kernel and user mode caches
  int32_t exc_count_off = 0, ll_off = 0, mode_off = 0, kernel_off = 0, debug_off = 0, ebase_off = 0;
  int32_t hw_lines_off = 0, ti_off = 0, badvaddr_off = 0, context_off = 0;
  void imm64(uint64_t v) {
    std::memcpy(e.p, &v, 8);
    e.p += 8;
  }
  // [rdi + disp32] forms: ModRM 0x87 with the opcode's reg field.
  void rdi_disp(uint8_t modrm_reg, int32_t disp) {
    e.b(uint8_t(0x87 | modrm_reg << 3));
    e.d32(uint32_t(disp));
  }
  void set_byte(int32_t disp, uint8_t v) {
    e.b(0xc6);  // mov byte [rdi + disp32], imm8
    rdi_disp(0, disp);
    e.b(v);
  }
  void set_dword(int32_t disp, uint32_t v) {
    e.b(0xc7);  // mov dword [rdi + disp32], imm32
    rdi_disp(0, disp);
    e.d32(v);
  }
  // The state's caches become mode m's; the last data pages are forgotten.
  void mode_caches(unsigned m) {
    for (auto [field, addr] : {std::pair{32, m ? rc2 : rc0}, std::pair{40, m ? wc2 : wc0}, std::pair{64, m ? fc2 : fc0}}) {
      e.bytes({0x48, 0xb8});  // mov rax, imm64
      imm64(addr);
      e.bytes({0x48, 0x89, 0x46, uint8_t(field)});  // mov [rsi + field], rax
    }
    e.bytes({0xc7, 0x46, 8});  // mov dword [rsi + dtag], none
    e.d32(kJitNoPage);
    e.bytes({0xc7, 0x46, 12});
    e.d32(kJitNoPage);
  }
  // Calls fn with the processor as its first argument (rdi, which the
  // caller saves, with whatever else the call may change).
  void call_cpu(uintptr_t fn) {
    e.bytes({0x48, 0xbf});  // mov rdi, imm64: the processor
    imm64(cpu);
    e.bytes({0x48, 0xb8});  // mov rax, imm64
    imm64(fn);
    e.bytes({0xff, 0xd0});  // call rax
  }
  // On where rax says: the host code it is, or back with kJitFar (0) or
  // kJitLeave (1).
  void go_as_rax_says() {
    e.bytes({0x48, 0x83, 0xf8, 0x01});  // cmp rax, 1
    uint8_t *const back = e.jcc(CC_BE);
    e.bytes({0xff, 0xe0});  // jmp rax
    Emitter::patch(back, e.p);
    static_assert(kJitFar == ~0u && kJitLeave == ~1u);
    e.bytes({0xf7, 0xd0, 0xc3});  // not eax (0: kJitFar, 1: kJitLeave); ret
  }
  // Calls fn(processor, state, edx) and goes where it says.
  void call_and_go(uintptr_t fn) {
    e.bytes({0x57, 0x56, 0x48, 0x83, 0xec, 0x08});  // push rdi; push rsi; sub rsp, 8: the call's alignment
    call_cpu(fn);
    e.bytes({0x48, 0x83, 0xc4, 0x08, 0x5e, 0x5f});  // add rsp, 8; pop rsi; pop rdi
    go_as_rax_says();
  }
  // On at the guest address in eax, the mode's caches in the state: into
  // the host code there, else through jit_go.
  void exception_go(uintptr_t fn) {
    uint8_t *miss[4];
    fetch_lookup(miss);
    for (uint8_t *m : miss) Emitter::patch(m, e.p);
    e.rr(0x89, RDX, RAX);
    call_and_go(fn);
  }
  void exception_end(Kind k, unsigned j) {
    uint8_t *slow[4];
    unsigned nslow = 0;
    if (k == K_ERET) {
      e.bytes({0x80, 0xbf});  // cmp byte [rdi + priv], 0: not usable, the interpreter raises it
      e.d32(uint32_t(priv_off));
      e.b(0);
      stop_if(CC_E, j);
    }
    write_back();
    if (k == K_SYSCALL) {
      vaddr(4 * j);
      e.rr(0x89, RDX, RAX);  // the system call's address (the slow way's argument too)
      far_reg(0x8b, RCX, status_off);
      e.bytes({0xf7, 0xc1});  // test ecx, EXL | ERL | BEV
      e.d32(ST_EXL | ST_ERL | ST_BEV);
      slow[nslow++] = e.jcc(CC_NE);
      e.bytes({0x83, 0xc9, uint8_t(ST_EXL)});  // or ecx, EXL
      far_reg(0x89, RCX, status_off);
      far_reg(0x89, RDX, epc_off);
      e.bytes({0x48, 0x83});  // add qword [rdi + exc_count], 1
      rdi_disp(0, exc_count_off);
      e.b(1);
      far_reg(0x8b, RAX, cause_off);
      e.ri(4, RAX, ~(CA_BD | CA_EXC));
      e.ri(1, RAX, EXC_SYS << 2);
      far_reg(0x89, RAX, cause_off);
      set_byte(ll_off, 0);
      set_dword(mode_off, 0);
      set_byte(kernel_off, 1);
      set_byte(priv_off, 1);
      mode_caches(0);
      far_reg(0x8b, RAX, ebase_off);
      e.ri(4, RAX, 0x3ffff000u);
      e.ri(1, RAX, 0x80000180u);
      exception_go(go_fn);
      for (unsigned i = 0; i < nslow; i++) Emitter::patch(slow[i], e.p);
      call_and_go(syscall_fn);  // edx: the address
      return;
    }
    far_reg(0x8b, RCX, status_off);
    e.bytes({0xf6, 0xc1, uint8_t(ST_ERL | 8)});  // test cl, ERL | KSU's low bit: ErrorEPC, supervisor or reserved
    slow[nslow++] = e.jcc(CC_NE);
    e.b(0xf6);  // test byte [rdi + debug + 3], DM >> 24
    rdi_disp(0, debug_off + 3);
    e.b(uint8_t(DBG_DM >> 24));
    slow[nslow++] = e.jcc(CC_NE);
    e.bytes({0x83, 0xe1, uint8_t(~ST_EXL)});  // and ecx, ~EXL
    far_reg(0x89, RCX, status_off);
    set_byte(ll_off, 0);
    e.bytes({0xf6, 0xc1, 0x10});  // test cl, KSU's high bit: user mode
    uint8_t *const user = e.jcc(CC_NE);
    set_dword(mode_off, 0);
    set_byte(kernel_off, 1);
    set_byte(priv_off, 1);
    mode_caches(0);
    uint8_t *const joined = e.jmp();
    Emitter::patch(user, e.p);
    set_dword(mode_off, 2);
    set_byte(kernel_off, 0);
    e.bytes({0xf7, 0xc1});  // test ecx, CU0
    e.d32(ST_CU0);
    e.bytes({0x0f, 0x95});  // setne byte [rdi + priv]
    rdi_disp(0, priv_off);
    mode_caches(2);
    Emitter::patch(joined, e.p);
    // An interrupt now let through, or a deferred watch, takes the
    // executor's way out (EXL, ERL and debug mode are clear here).
    far_reg(0x8b, RAX, cause_off);
    e.bytes({0xa9});  // test eax, WP
    e.d32(CA_WP);
    uint8_t *const leave1 = e.jcc(CC_NE);
    e.bytes({0xf6, 0xc1, uint8_t(ST_IE)});  // test cl, IE
    uint8_t *const no_irq = e.jcc(CC_E);
    irq_pending_test();
    uint8_t *const leave2 = e.jcc(CC_NE);
    Emitter::patch(no_irq, e.p);
    far_reg(0x8b, RAX, epc_off);
    exception_go(ret_fn);
    Emitter::patch(leave1, e.p);
    Emitter::patch(leave2, e.p);
    far_reg(0x8b, RAX, epc_off);
    e.bytes({0x89, 0x46, 56});  // mov [rsi + npc], eax
    e.mov_ri(RAX, kJitLeave);
    e.b(0xc3);
    for (unsigned i = 0; i < nslow; i++) Emitter::patch(slow[i], e.p);
    call_and_go(eret_fn);
  }

  uint32_t before_slot = ~0u;
  void stub(unsigned to, uint32_t saved) {
    write_back(saved);
    const uint32_t give = at + len - to;
    e.bytes({0x48, 0x81, 0xc5});  // add rbp, imm32: the budget
    e.d32(give);
    e.mov_ri(RAX, to);
    e.b(0xc3);
  }
};

}  // namespace

// The code every block shares, after the way in: a block's data miss.
size_t Cpu::Impl::JitArena::emit_shared(Cpu::Impl &cpu, JitArena &a) {
  BlockCompiler c;
  c.e.p = a.wmem + a.used;
  c.cpu = reinterpret_cast<uintptr_t>(&cpu);
  c.miss_fn = reinterpret_cast<uintptr_t>(&Cpu::Impl::jit_data_miss);
  c.ram_size_off = int32_t(reinterpret_cast<const char *>(&cpu.ram_size) - reinterpret_cast<const char *>(cpu.r));
  auto align = [&] {
    while ((c.e.p - a.wmem) % 16) c.e.b(0xcc);
    return size_t(c.e.p - a.wmem);
  };
  a.miss_at = align();
  c.shared_miss();
  return align();
}

bool Cpu::Impl::jit_block(CodePage &p, unsigned at) {
  if (!cfg.translate || slow_mode) return false;
  Op ops[kMaxBlockOps + 1];
  Kind kinds[kMaxBlockOps + 1];
  const uintptr_t host = reinterpret_cast<uintptr_t>(p.host);
  auto word = [&](unsigned i) {
    uint32_t w;
    std::memcpy(&w, reinterpret_cast<const void *>(host + i * 4), 4);
    return __builtin_bswap32(w);
  };
  unsigned n = 0, link = 0;
  bool ends = false;     // with a jump or branch
  bool exc_end = false;  // with a system call or eret
  // A conditional branch, but a likely one (whose slot runs only when
  // taken), need not end the block: it goes on after the slot when not
  // taken.
  bool pair[kMaxBlockOps + 1] = {};  // a jump or branch and its slot start here
  while (at + n < kPageOps && n < kMaxBlockOps) {
    const unsigned i = at + n;
    const Kind k = decode(word(i), ops[n], i);
    kinds[n] = k;
    if (has_delay_slot(k)) {
      // The slot re-runs the branch's stop: its link must not feed the
      // branch's own register.
      if (!block_end_kind(k, ops[n], link) || i + 1 >= kPageOps) break;
      if (link && (ops[n].rs == link || ops[n].rt == link)) break;
      const Kind sk = decode(word(i + 1), ops[n + 1], i + 1);
      kinds[n + 1] = sk;
      // Never in a slot: what calls the executor or needs r8 to r10, and
      // an ei, which may return after itself.
      if (has_delay_slot(sk) || !block_kind(sk, ops[n + 1]) || sk == K_EI || sk == K_TLBP || sk == K_TLBWI ||
          sk == K_TLBWR || sk == K_SWL || sk == K_SWR || sk == K_LL || sk == K_SC)
        break;
      pair[n] = true;
      n += 2;
      ends = true;
      if (k == K_J || k == K_JAL || k == K_JR || k == K_JALR || likely_kind(k)) break;
      continue;
    }
    if (k == K_SYSCALL || k == K_ERET) {  // the block's last, alone or not
      n++;
      exc_end = true;
      break;
    }
    if (!block_kind(k, ops[n])) break;
    n++;
    ends = false;
  }
  if (n < 2 && !exc_end) return false;
  if (!jit_begin(p)) return false;

  // Twice: first to count the uses of each register (into scratch), then
  // for real with the most used ones held in host registers, which adds at
  // most a load or store of each to the start, to each stop and to each
  // way on.
  static uint8_t scratch[kCompileRoom];
  unsigned uses[33] = {};
  uint32_t read_first = ~0u;  // of the first pass: registers read before written
  bool load_all = false;      // the second pass read one first that the first did not
  LinkSites links;
  uint8_t *start = nullptr, *end = nullptr;
  for (unsigned pass = 0; pass < 2; pass++) {
    BlockCompiler c;
    c.e.p = pass ? jit->write_at() + kHeadBytes : scratch;
    start = c.e.p;
    c.at = at;
    c.len = n;
    c.table = p.jt->fn;
    c.cpu = reinterpret_cast<uintptr_t>(this);
    c.syscall_fn = reinterpret_cast<uintptr_t>(&jit_syscall);
    c.eret_fn = reinterpret_cast<uintptr_t>(&jit_eret);
    c.go_fn = reinterpret_cast<uintptr_t>(&jit_go_to);
    c.ret_fn = reinterpret_cast<uintptr_t>(&jit_return_to);
    c.tlb_fn = reinterpret_cast<uintptr_t>(&jit_tlb_op);
    c.rc0 = reinterpret_cast<uintptr_t>(rcache[0]);
    c.wc0 = reinterpret_cast<uintptr_t>(wcache[0]);
    c.fc0 = reinterpret_cast<uintptr_t>(fcache[0]);
    c.rc2 = reinterpret_cast<uintptr_t>(rcache[2]);
    c.wc2 = reinterpret_cast<uintptr_t>(wcache[2]);
    c.fc2 = reinterpret_cast<uintptr_t>(fcache[2]);
    c.hi_off = int32_t(reinterpret_cast<const char *>(&hi[0]) - reinterpret_cast<const char *>(r));
    c.lo_off = int32_t(reinterpret_cast<const char *>(&lo[0]) - reinterpret_cast<const char *>(r));
    c.fns_off = int32_t(reinterpret_cast<const char *>(&p.fns) - reinterpret_cast<const char *>(&p));
    auto off = [&](const void *m) { return int32_t(reinterpret_cast<const char *>(m) - reinterpret_cast<const char *>(r)); };
    c.status_off = off(&status);
    c.epc_off = off(&epc);
    c.cause_off = off(&cause);
    c.cbase_off = off(&count_base);
    c.cepoch_off = off(&count_epoch);
    c.priv_off = off(&priv);
    c.exc_count_off = off(&exc_count);
    c.ll_off = off(&ll_bit);
    c.mode_off = off(&mode);
    c.kernel_off = off(&kernel);
    c.debug_off = off(&debug);
    c.ebase_off = off(&ebase);
    c.hw_lines_off = off(&hw_lines);
    c.ti_off = off(&ti);
    c.badvaddr_off = off(&badvaddr);
    c.context_off = off(&context);
    c.linking = jit->linking();
    c.miss_code = jit->wmem + jit->miss_at;
    uint32_t held = 0;
    for (auto [rd, m] : {std::pair{0u, &index}, std::pair{1u, &random}, std::pair{2u, &entrylo0},
                         std::pair{3u, &entrylo1}, std::pair{4u, &context}, std::pair{5u, &pagemask},
                         std::pair{6u, &wired}, std::pair{8u, &badvaddr}, std::pair{10u, &entryhi},
                         std::pair{11u, &compare}, std::pair{12u, &status}, std::pair{14u, &epc},
                         std::pair{15u, &prid}, std::pair{30u, &errorepc}})
      c.cp0_off[rd] = off(m);
    c.config_off = off(&config[0]);
    c.index_mask_off = off(&index_mask);
    c.ram_off = off(&ram);
    c.lladdr_off = off(&lladdr);
    if (pass) {
      if (!jit->writable(true)) return false;
      unsigned u[33];
      std::memcpy(u, uses, sizeof u);
      for (unsigned h : kBlockPool) {
        unsigned best = 0;
        for (unsigned g = 1; g < 32; g++)
          if (!c.host_of[g] && u[g] > u[best]) best = g;
        if (u[best] < 2) break;
        c.host_of[best] = uint8_t(h);
        held |= 1u << best;
        u[best] = 0;
      }
      c.load = load_all ? ~0u : read_first;
    }
    c.e.bytes({0x48, 0x81, 0xed});  // sub rbp, imm32: the whole block, or none of it
    c.e.d32(n);
    uint8_t *const bail = c.e.jcc(CC_L);
    c.load_held();
    const int32_t warm = int32_t(c.e.p - start);
    const unsigned body = ends ? n - 2 : exc_end ? n - 1 : n;
    for (unsigned j = 0; j < body; j++) {
      if (pair[j]) {
        unsigned lk;
        block_end_kind(kinds[j], ops[j], lk);
        c.end(kinds[j], ops[j], kinds[j + 1], ops[j + 1], at + j, lk, false);
        j++;
        continue;
      }
      c.op(kinds[j], ops[j], at + j, at + j);
    }
    if (ends) {
      c.end(kinds[body], ops[body], kinds[body + 1], ops[body + 1], at + body, link);
    } else if (exc_end) {
      c.exception_end(kinds[body], at + body);
    } else {
      c.go_index(at + n);
    }
    for (unsigned i = 0; i < c.ncold; i++) c.emit_cold(c.cold[i]);
    if (!c.to_goaddr.empty()) c.go_addr_tail();
    // The stops, one stub for each place and registers written by then.
    uint8_t *stub_at[std::size(c.exits)];
    for (unsigned i = 0; i < c.nexits; i++) {
      unsigned k = 0;
      while (k < i && (c.exits[k].to != c.exits[i].to || c.exits[k].saved != c.exits[i].saved)) k++;
      if (k == i) {
        stub_at[i] = c.e.p;
        c.stub(c.exits[i].to, c.exits[i].saved);
      }
      Emitter::patch(c.exits[i].at, stub_at[k]);
    }
    // Too little budget for the block: back before it, nothing loaded yet.
    Emitter::patch(bail, c.e.p);
    if (pass) {
      UnitHead &uh = *reinterpret_cast<UnitHead *>(start - kHeadBytes);
      uh = {};
      std::memcpy(uh.host_of, c.host_of, 32);
      // What jumps out of it find in its host registers: what it loaded
      // and what it has written before every jump out.
      const uint32_t valid = (c.load | c.linked_written) & held;
      for (unsigned g = 0; g < 32; g++)
        if (!(valid >> g & 1)) uh.host_of[g] = 0;
      uh.budget = n;
      uh.warm = warm;
      uh.bail = int32_t(c.e.p - start);
      uh.load = c.load;
      links = std::move(c.links);
    }
    c.e.bytes({0x48, 0x81, 0xc5});  // add rbp, imm32
    c.e.d32(n);
    c.e.mov_ri(RAX, at);
    c.e.b(0xc3);
    const size_t size = size_t(c.e.p - start);
    if (size > (pass ? jit->span : kCompileRoom)) __builtin_trap();  // bounded as said
    // The second pass adds at most a load of each held register at the
    // start and a store of each wherever registers are written back; the
    // room for every operation is slack.
    if (!pass)
      jit->span =
          std::min(kCompileRoom - kHeadBytes, size + (kMaxBlockOps + 8 + c.write_backs) * 4 * std::size(kBlockPool) + 256) +
          kHeadBytes;
    if (!pass) {
      std::memcpy(uses, c.uses, sizeof uses);
      read_first = c.read_first;
    } else if (c.read_first & held & ~c.load) {
      // This pass read first what the first pass wrote first (their code
      // differs): again, loading every held register.
      load_all = true;
      pass = 0;
      continue;
    }
    end = c.e.p;
  }
  if (!jit->finish(*this, end)) return false;
  jit_enter(p, at, at + n, reinterpret_cast<JitFn>(jit->run_at(start)));
  jit_link(p, at, links);
  // Cut at its length, before an operation it takes: the next block starts
  // there, so this one goes on into it once that is compiled.
  if (!ends && !exc_end && n >= kMaxBlockOps && at + n < kPageOps) {
    const void *const h = p.ops[at + n].h;
    if (h == handlers[K_DECODE])
      jit_target(p, at + n);
    else if (h != handlers[K_HOT] && h != handlers[K_JIT])
      jit_mark(p, at + n);
  }
  return true;
}

bool Cpu::Impl::jit_patch(JitTable &t, JitLink &l) {
  if (!jit || !jit->linking() || jit->used + 512 > jit->size) return false;
  const UnitHead &a = head_of(t.fn[l.from]), &b = head_of(t.fn[l.to]);
  const uint8_t *const to = reinterpret_cast<const uint8_t *>(t.fn[l.to]);
  // The way from the jump's code into the target's, written after the
  // code compiled last: the target's budget check, its held registers
  // moved there from where the jump's code holds them (loaded when it does
  // not: every register was written back before the jump), on past its
  // loads.
  Emitter e{jit->write_at()};
  uint8_t *const way = e.p;
  auto jump_to = [&](uint8_t *at, const uint8_t *target) {
    const int32_t rel = int32_t(target - (jit->run_at(at) + 4));
    std::memcpy(at, &rel, 4);
  };
  if (b.budget) {
    e.bytes({0x48, 0x81, 0xed});  // sub rbp, imm32
    e.d32(b.budget);
    jump_to(e.jcc(CC_L), to + b.bail);
  }
  struct Move {
    unsigned dst, src, g;  // src 0: from the register file
  } mv[32];
  unsigned n = 0;
  for (unsigned g = 1; g < 32; g++)
    if (b.host_of[g] && (b.load >> g & 1) && b.host_of[g] != a.host_of[g]) mv[n++] = {b.host_of[g], a.host_of[g], g};
  // A move waits while another still reads its destination; in a cycle
  // one of them loads instead.
  while (n) {
    unsigned i = 0;
    for (; i < n; i++) {
      bool read = false;
      for (unsigned k = 0; k < n; k++) read |= k != i && mv[k].src == mv[i].dst;
      if (!read) break;
    }
    if (i == n) {
      for (i = 0; mv[i].src == 0; i++) {
      }
      mv[i].src = 0;
      continue;
    }
    if (mv[i].src)
      e.rr(0x89, mv[i].dst, mv[i].src);
    else
      e.load_reg(mv[i].dst, mv[i].g);
    mv[i] = mv[--n];
  }
  jump_to(e.jmp(), to + b.warm);
  jit->advance(e.p);
  jump_to(l.site, jit->run_at(way));
  jit->links++;
  return true;
}

}  // namespace emu

#endif
