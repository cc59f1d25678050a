// The micro-assembler: appends one MIPS instruction word at a time to an
// output cursor, checking each operand against its field, and resolves
// branches to numbered labels through relocation records. Start-up only.
#pragma once
#include <veska/types.h>

// Opcode numbers: the mnemonics in alphabetical order.
enum uasm_opcode : int {
  insn_invalid,
  insn_addiu, insn_addu, insn_and, insn_andi, insn_bbit0, insn_bbit1, insn_beq, insn_beql, insn_bgez,
  insn_bgezl, insn_bltz, insn_bltzl, insn_bne, insn_cache, insn_daddiu, insn_daddu, insn_dins, insn_dinsm,
  insn_divu, insn_dmfc0, insn_dmtc0, insn_drotr, insn_drotr32, insn_dsll, insn_dsll32, insn_dsra, insn_dsrl,
  insn_dsrl32, insn_dsubu, insn_eret, insn_ext, insn_ins, insn_j, insn_jal, insn_jalr, insn_jr, insn_lb,
  insn_ld, insn_ldx, insn_lh, insn_ll, insn_lld, insn_lui, insn_lw, insn_lwx, insn_mfc0, insn_mfhc0,
  insn_mfhi, insn_mflo, insn_mtc0, insn_mthc0, insn_mul, insn_or, insn_ori, insn_pref, insn_rfe, insn_rotr,
  insn_sc, insn_scd, insn_sd, insn_sll, insn_sllv, insn_slt, insn_sltiu, insn_sltu, insn_sra, insn_srl,
  insn_srlv, insn_subu, insn_sw, insn_sync, insn_syscall, insn_tlbp, insn_tlbr, insn_tlbwi, insn_tlbwr,
  insn_wait, insn_wsbh, insn_xor, insn_xori, insn_yield,
};
static_assert(insn_yield == 81);

// Operand fields, in the order the encoder consumes the operands.
constexpr u32 UASM_RS = 0x001, UASM_RT = 0x002, UASM_RD = 0x004, UASM_RE = 0x008, UASM_SIMM = 0x010,
              UASM_UIMM = 0x020, UASM_BIMM = 0x040, UASM_JIMM = 0x080, UASM_FUNC = 0x100, UASM_SET = 0x200,
              UASM_SCIMM = 0x400, UASM_SIMM9 = 0x800;

struct uasm_insn_desc {
  int opcode;
  u32 match;
  u32 fields;
};
extern const uasm_insn_desc uasm_insn_table[83];

struct uasm_label {
  u32 *addr;
  int lab;
};

constexpr int R_MIPS_PC16 = 10;
struct uasm_reloc {
  u32 *addr;
  int type;
  int lab;
};

// Register numbers.
enum : int {
  UASM_ZERO = 0, UASM_AT = 1, UASM_V0 = 2, UASM_V1 = 3, UASM_A0 = 4, UASM_A1 = 5, UASM_A2 = 6, UASM_A3 = 7,
  UASM_T0 = 8, UASM_T1 = 9, UASM_T2 = 10, UASM_T3 = 11, UASM_T9 = 25, UASM_K0 = 26, UASM_K1 = 27, UASM_RA = 31,
};
// CP0 registers the generators use.
enum : int {
  C0_INDEX = 0, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4, C0_PWBASE = 5, C0_PWFIELD = 5, C0_PWSIZE = 5,
  C0_PWCTL = 6, C0_BADVADDR = 8, C0_ENTRYHI = 10, C0_KSCRATCH = 31, C0_KSCRATCH_XLR = 22,
};

// Operands go in the order of the fields they fill (RS, RT, RD, RE, the
// immediates, FUNC, SET, SCIMM, SIMM9).
void uasm_emit(u32 **p, int opcode, s32 a = 0, s32 b = 0, s32 c = 0, s32 d = 0);

// One builder per instruction, operands in assembly order.
#define UASM_I3_RS_RT_IMM(name) \
  static inline void uasm_i_##name(u32 **p, int rt, int rs, s32 imm) { uasm_emit(p, insn_##name, rs, rt, imm); }
#define UASM_I3_RD_RS_RT(name) \
  static inline void uasm_i_##name(u32 **p, int rd, int rs, int rt) { uasm_emit(p, insn_##name, rs, rt, rd); }
#define UASM_I_LOADSTORE(name) \
  static inline void uasm_i_##name(u32 **p, int rt, s32 off, int base) { uasm_emit(p, insn_##name, base, rt, off); }
#define UASM_I_SHIFT(name) \
  static inline void uasm_i_##name(u32 **p, int rd, int rt, int sa) { uasm_emit(p, insn_##name, rt, rd, sa); }
#define UASM_I_C0(name) \
  static inline void uasm_i_##name(u32 **p, int rt, int rd, int sel) { uasm_emit(p, insn_##name, rt, rd, sel); }
#define UASM_I0(name) \
  static inline void uasm_i_##name(u32 **p) { uasm_emit(p, insn_##name); }

UASM_I3_RS_RT_IMM(addiu)
UASM_I3_RS_RT_IMM(daddiu)
UASM_I3_RS_RT_IMM(sltiu)
UASM_I3_RS_RT_IMM(andi)
UASM_I3_RS_RT_IMM(ori)
UASM_I3_RS_RT_IMM(xori)
UASM_I3_RD_RS_RT(addu)
UASM_I3_RD_RS_RT(daddu)
UASM_I3_RD_RS_RT(dsubu)
UASM_I3_RD_RS_RT(mul)
UASM_I3_RD_RS_RT(slt)
UASM_I3_RD_RS_RT(sltu)
UASM_I3_RD_RS_RT(subu)
UASM_I_LOADSTORE(lb)
UASM_I_LOADSTORE(ld)
UASM_I_LOADSTORE(lh)
UASM_I_LOADSTORE(ll)
UASM_I_LOADSTORE(lld)
UASM_I_LOADSTORE(lw)
UASM_I_LOADSTORE(sc)
UASM_I_LOADSTORE(scd)
UASM_I_LOADSTORE(sd)
UASM_I_LOADSTORE(sw)
UASM_I_LOADSTORE(cache)  // op, off(base)
UASM_I_LOADSTORE(pref)   // hint, off(base)
UASM_I_SHIFT(sll)
UASM_I_SHIFT(srl)
UASM_I_SHIFT(sra)
UASM_I_SHIFT(rotr)
UASM_I_SHIFT(dsll)
UASM_I_SHIFT(dsll32)
UASM_I_SHIFT(dsra)
UASM_I_SHIFT(dsrl)
UASM_I_SHIFT(dsrl32)
UASM_I_SHIFT(drotr)
UASM_I_SHIFT(drotr32)
UASM_I_C0(mfc0)
UASM_I_C0(mtc0)
UASM_I_C0(dmfc0)
UASM_I_C0(dmtc0)
UASM_I_C0(mfhc0)
UASM_I_C0(mthc0)
UASM_I0(eret)
UASM_I0(rfe)
UASM_I0(tlbp)
UASM_I0(tlbr)
UASM_I0(tlbwi)
UASM_I0(tlbwr)

// and, or and xor are spelled out: the names are operator tokens in C++.
static inline void uasm_i_and(u32 **p, int rd, int rs, int rt) { uasm_emit(p, insn_and, rs, rt, rd); }
static inline void uasm_i_or(u32 **p, int rd, int rs, int rt) { uasm_emit(p, insn_or, rs, rt, rd); }
static inline void uasm_i_xor(u32 **p, int rd, int rs, int rt) { uasm_emit(p, insn_xor, rs, rt, rd); }
// sllv rd, rt, rs and srlv rd, rt, rs: the shift amount is in rs.
static inline void uasm_i_sllv(u32 **p, int rd, int rt, int rs) { uasm_emit(p, insn_sllv, rs, rt, rd); }
static inline void uasm_i_srlv(u32 **p, int rd, int rt, int rs) { uasm_emit(p, insn_srlv, rs, rt, rd); }
static inline void uasm_i_beq(u32 **p, int rs, int rt, s32 off) { uasm_emit(p, insn_beq, rs, rt, off); }
static inline void uasm_i_beql(u32 **p, int rs, int rt, s32 off) { uasm_emit(p, insn_beql, rs, rt, off); }
static inline void uasm_i_bne(u32 **p, int rs, int rt, s32 off) { uasm_emit(p, insn_bne, rs, rt, off); }
static inline void uasm_i_bbit0(u32 **p, int rs, int bit, s32 off) { uasm_emit(p, insn_bbit0, rs, bit, off); }
static inline void uasm_i_bbit1(u32 **p, int rs, int bit, s32 off) { uasm_emit(p, insn_bbit1, rs, bit, off); }
static inline void uasm_i_bgez(u32 **p, int rs, s32 off) { uasm_emit(p, insn_bgez, rs, off); }
static inline void uasm_i_bgezl(u32 **p, int rs, s32 off) { uasm_emit(p, insn_bgezl, rs, off); }
static inline void uasm_i_bltz(u32 **p, int rs, s32 off) { uasm_emit(p, insn_bltz, rs, off); }
static inline void uasm_i_bltzl(u32 **p, int rs, s32 off) { uasm_emit(p, insn_bltzl, rs, off); }
// ext rt, rs, pos, size and ins rt, rs, pos, size (dins and dinsm alike).
static inline void uasm_i_ext(u32 **p, int rt, int rs, int pos, int size) { uasm_emit(p, insn_ext, rs, rt, size - 1, pos); }
static inline void uasm_i_ins(u32 **p, int rt, int rs, int pos, int size) {
  uasm_emit(p, insn_ins, rs, rt, pos + size - 1, pos);
}
static inline void uasm_i_dins(u32 **p, int rt, int rs, int pos, int size) {
  uasm_emit(p, insn_dins, rs, rt, pos + size - 1, pos);
}
static inline void uasm_i_dinsm(u32 **p, int rt, int rs, int pos, int size) {
  uasm_emit(p, insn_dinsm, rs, rt, pos + size - 33, pos);
}
static inline void uasm_i_divu(u32 **p, int rs, int rt) { uasm_emit(p, insn_divu, rs, rt); }
static inline void uasm_i_jalr(u32 **p, int rd, int rs) { uasm_emit(p, insn_jalr, rs, rd); }
static inline void uasm_i_yield(u32 **p, int rd, int rs) { uasm_emit(p, insn_yield, rs, rd); }
static inline void uasm_i_jr(u32 **p, int rs) { uasm_emit(p, insn_jr, rs); }
static inline void uasm_i_lui(u32 **p, int rt, s32 imm) { uasm_emit(p, insn_lui, rt, imm); }
static inline void uasm_i_mfhi(u32 **p, int rd) { uasm_emit(p, insn_mfhi, rd); }
static inline void uasm_i_mflo(u32 **p, int rd) { uasm_emit(p, insn_mflo, rd); }
static inline void uasm_i_sync(u32 **p, int stype) { uasm_emit(p, insn_sync, stype); }
static inline void uasm_i_wsbh(u32 **p, int rd, int rt) { uasm_emit(p, insn_wsbh, rt, rd); }
// lwx rd, index(base) and ldx rd, index(base).
static inline void uasm_i_lwx(u32 **p, int rd, int index, int base) { uasm_emit(p, insn_lwx, base, index, rd); }
static inline void uasm_i_ldx(u32 **p, int rd, int index, int base) { uasm_emit(p, insn_ldx, base, index, rd); }
static inline void uasm_i_j(u32 **p, u32 target) { uasm_emit(p, insn_j, (s32)target); }
static inline void uasm_i_jal(u32 **p, u32 target) { uasm_emit(p, insn_jal, (s32)target); }
static inline void uasm_i_syscall(u32 **p, int code) { uasm_emit(p, insn_syscall, code); }
static inline void uasm_i_wait(u32 **p, int code) { uasm_emit(p, insn_wait, code); }
static inline void uasm_i_nop(u32 **p) { uasm_i_sll(p, 0, 0, 0); }
static inline void uasm_i_ehb(u32 **p) { uasm_i_sll(p, 0, 0, 3); }

constexpr s32 uasm_hi16(u32 value) { return (s32)(value + 0x8000u) >> 16; }
constexpr s32 uasm_lo16(u32 value) { return (s16)(value & 0xffff); }
static_assert((u32)((uasm_hi16(0x12349abc) << 16) + uasm_lo16(0x12349abc)) == 0x12349abcu);

void uasm_load_address_hi(u32 **p, int reg, u32 address);
void uasm_load_address(u32 **p, int reg, u32 address);
void uasm_add_label(uasm_label **lab, u32 *addr, int number);
void uasm_add_branch_reloc(uasm_reloc **rel, u32 *addr, int number);
void uasm_branch_ltz(u32 **p, uasm_reloc **r, int reg, int lab);
void uasm_branch_eqz(u32 **p, uasm_reloc **r, int reg, int lab);
void uasm_branch_nez(u32 **p, uasm_reloc **r, int reg, int lab);
void uasm_branch_ne(u32 **p, uasm_reloc **r, int reg1, int reg2, int lab);
void uasm_branch_bit_clear(u32 **p, uasm_reloc **r, int reg, int bit, int lab);
void uasm_fix_branches(uasm_reloc *rel, uasm_label *lab);
void uasm_move_relocs(uasm_reloc *rel, u32 *first, u32 *end, long words);
void uasm_move_labels(uasm_label *lab, u32 *first, u32 *end, long words);
void uasm_copy_code(uasm_reloc *rel, uasm_label *lab, u32 *first, u32 *end, u32 *target);

// A branch's and a jump's immediate fields.
u32 uasm_build_bimm(s32 arg);
u32 uasm_build_jimm(u32 arg);
