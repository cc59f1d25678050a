// Encoders for BPF instructions in the kernel's 8-byte big-endian form:
// code, destination register in the high four bits of the next byte and
// the source in the low four, a signed 16-bit offset and a signed 32-bit
// immediate. Shared by the user test programs and the kernel self-tests,
// so it depends on nothing but the compiler.
#pragma once

namespace vbpf {

struct insn {
  unsigned char code;
  unsigned char regs;
  short off;
  int imm;
};
static_assert(sizeof(insn) == 8);

// Classes, sizes, modes, operations, sources.
enum : unsigned char {
  LD = 0x00, LDX = 0x01, ST = 0x02, STX = 0x03, ALU = 0x04, JMP = 0x05, ALU64 = 0x07,
  W = 0x00, H = 0x08, B = 0x10, DW = 0x18,
  IMM = 0x00, ABS = 0x20, IND = 0x40, MEM = 0x60, XADD = 0xc0,
  ADD = 0x00, SUB = 0x10, MUL = 0x20, DIV = 0x30, OR = 0x40, AND = 0x50, LSH = 0x60, RSH = 0x70,
  NEG = 0x80, MOD = 0x90, XOR = 0xa0, MOV = 0xb0, ARSH = 0xc0, END = 0xd0,
  JA = 0x00, JEQ = 0x10, JGT = 0x20, JGE = 0x30, JSET = 0x40, JNE = 0x50, JSGT = 0x60, JSGE = 0x70,
  CALL = 0x80, EXIT = 0x90,
  K = 0x00, X = 0x08, TO_LE = 0x00, TO_BE = 0x08,
};

// The helpers by number.
enum : int {
  FN_map_lookup_elem = 1, FN_map_update_elem = 2, FN_map_delete_elem = 3, FN_ktime_get_ns = 5,
  FN_trace_printk = 6, FN_get_prandom_u32 = 7, FN_get_smp_processor_id = 8, FN_tail_call = 12,
  FN_perf_event_read = 22,
};

constexpr insn raw(int code, int dst, int src, int off, int imm) {
  return insn{(unsigned char)code, (unsigned char)((dst & 15) << 4 | (src & 15)), (short)off, imm};
}
constexpr insn alu64_reg(int op, int dst, int src) { return raw(ALU64 | op | X, dst, src, 0, 0); }
constexpr insn alu64_imm(int op, int dst, int imm) { return raw(ALU64 | op | K, dst, 0, 0, imm); }
constexpr insn alu32_reg(int op, int dst, int src) { return raw(ALU | op | X, dst, src, 0, 0); }
constexpr insn alu32_imm(int op, int dst, int imm) { return raw(ALU | op | K, dst, 0, 0, imm); }
constexpr insn mov64_reg(int dst, int src) { return alu64_reg(MOV, dst, src); }
constexpr insn mov64_imm(int dst, int imm) { return alu64_imm(MOV, dst, imm); }
constexpr insn mov32_imm(int dst, int imm) { return alu32_imm(MOV, dst, imm); }
constexpr insn endian(int to, int dst, int bits) { return raw(ALU | END | to, dst, 0, 0, bits); }
// A 64-bit constant takes two instructions; src 1 marks a map descriptor.
constexpr insn ld_imm64_lo(int dst, int src, unsigned long long v) {
  return raw(LD | DW | IMM, dst, src, 0, (int)(unsigned)v);
}
constexpr insn ld_imm64_hi(unsigned long long v) { return raw(0, 0, 0, 0, (int)(unsigned)(v >> 32)); }
#define VBPF_LD_IMM64(dst, v) vbpf::ld_imm64_lo(dst, 0, v), vbpf::ld_imm64_hi(v)
#define VBPF_LD_MAP_FD(dst, fd) vbpf::ld_imm64_lo(dst, 1, (unsigned)(fd)), vbpf::ld_imm64_hi(0)
constexpr insn ldx(int size, int dst, int src, int off) { return raw(LDX | MEM | size, dst, src, off, 0); }
constexpr insn stx(int size, int dst, int src, int off) { return raw(STX | MEM | size, dst, src, off, 0); }
constexpr insn st(int size, int dst, int off, int imm) { return raw(ST | MEM | size, dst, 0, off, imm); }
constexpr insn xadd(int size, int dst, int src, int off) { return raw(STX | XADD | size, dst, src, off, 0); }
constexpr insn jmp_reg(int op, int dst, int src, int off) { return raw(JMP | op | X, dst, src, off, 0); }
constexpr insn jmp_imm(int op, int dst, int imm, int off) { return raw(JMP | op | K, dst, 0, off, imm); }
constexpr insn ja(int off) { return raw(JMP | JA, 0, 0, off, 0); }
constexpr insn call(int fn) { return raw(JMP | CALL, 0, 0, 0, fn); }
constexpr insn exit_insn() { return raw(JMP | EXIT, 0, 0, 0, 0); }
constexpr insn ld_abs(int size, int imm) { return raw(LD | ABS | size, 0, 0, 0, imm); }
constexpr insn ld_ind(int size, int src, int imm) { return raw(LD | IND | size, 0, src, 0, imm); }

}  // namespace vbpf
