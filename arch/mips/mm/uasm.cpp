// The micro-assembler's instruction table and encoder, labels and
// relocations. The branch and jump fields are encoded in uasm-mips.cpp.
#include <veska/bug.h>
#include <veska/kernel.h>
#include <veska/panic.h>
#include <mips/uasm.h>

// Encodings of the branch and jump fields (uasm-mips.cpp).

namespace {
constexpr u32 RS_RT_SIMM = UASM_RS | UASM_RT | UASM_SIMM, RS_RT_RD = UASM_RS | UASM_RT | UASM_RD,
              RS_RT_UIMM = UASM_RS | UASM_RT | UASM_UIMM, RS_RT_BIMM = UASM_RS | UASM_RT | UASM_BIMM,
              RS_BIMM = UASM_RS | UASM_BIMM, RS_RT_RD_RE = UASM_RS | UASM_RT | UASM_RD | UASM_RE,
              RT_RD_SET = UASM_RT | UASM_RD | UASM_SET, RT_RD_RE = UASM_RT | UASM_RD | UASM_RE;
}  // namespace

constexpr uasm_insn_desc uasm_insn_table[83] = {
    {insn_addiu, 0x24000000, RS_RT_SIMM},      {insn_addu, 0x00000021, RS_RT_RD},
    {insn_and, 0x00000024, RS_RT_RD},          {insn_andi, 0x30000000, RS_RT_UIMM},
    {insn_bbit0, 0xc8000000, RS_RT_BIMM},      {insn_bbit1, 0xe8000000, RS_RT_BIMM},
    {insn_beq, 0x10000000, RS_RT_BIMM},        {insn_beql, 0x50000000, RS_RT_BIMM},
    {insn_bgez, 0x04010000, RS_BIMM},          {insn_bgezl, 0x04030000, RS_BIMM},
    {insn_bltz, 0x04000000, RS_BIMM},          {insn_bltzl, 0x04020000, RS_BIMM},
    {insn_bne, 0x14000000, RS_RT_BIMM},        {insn_cache, 0xbc000000, RS_RT_SIMM},
    {insn_daddiu, 0x64000000, RS_RT_SIMM},     {insn_daddu, 0x0000002d, RS_RT_RD},
    {insn_dins, 0x7c000007, RS_RT_RD_RE},      {insn_dinsm, 0x7c000005, RS_RT_RD_RE},
    {insn_divu, 0x0000001b, UASM_RS | UASM_RT}, {insn_dmfc0, 0x40200000, RT_RD_SET},
    {insn_dmtc0, 0x40a00000, RT_RD_SET},       {insn_drotr, 0x0020003a, RT_RD_RE},
    {insn_drotr32, 0x0020003e, RT_RD_RE},      {insn_dsll, 0x00000038, RT_RD_RE},
    {insn_dsll32, 0x0000003c, RT_RD_RE},       {insn_dsra, 0x0000003b, RT_RD_RE},
    {insn_dsrl, 0x0000003a, RT_RD_RE},         {insn_dsrl32, 0x0000003e, RT_RD_RE},
    {insn_dsubu, 0x0000002f, RS_RT_RD},        {insn_eret, 0x42000018, 0},
    {insn_ext, 0x7c000000, RS_RT_RD_RE},       {insn_ins, 0x7c000004, RS_RT_RD_RE},
    {insn_j, 0x08000000, UASM_JIMM},           {insn_jal, 0x0c000000, UASM_JIMM},
    {insn_jalr, 0x00000009, UASM_RS | UASM_RD}, {insn_jr, 0x00000008, UASM_RS},
    {insn_lb, 0x80000000, RS_RT_SIMM},         {insn_ld, 0xdc000000, RS_RT_SIMM},
    {insn_ldx, 0x7c00020a, RS_RT_RD},          {insn_lh, 0x84000000, RS_RT_SIMM},
    {insn_ll, 0xc0000000, RS_RT_SIMM},         {insn_lld, 0xd0000000, RS_RT_SIMM},
    {insn_lui, 0x3c000000, UASM_RT | UASM_SIMM}, {insn_lw, 0x8c000000, RS_RT_SIMM},
    {insn_lwx, 0x7c00000a, RS_RT_RD},          {insn_mfc0, 0x40000000, RT_RD_SET},
    {insn_mfhc0, 0x40400000, RT_RD_SET},       {insn_mfhi, 0x00000010, UASM_RD},
    {insn_mflo, 0x00000012, UASM_RD},          {insn_mtc0, 0x40800000, RT_RD_SET},
    {insn_mthc0, 0x40c00000, RT_RD_SET},       {insn_mul, 0x70000002, RS_RT_RD},
    {insn_or, 0x00000025, RS_RT_RD},           {insn_ori, 0x34000000, RS_RT_UIMM},
    {insn_pref, 0xcc000000, RS_RT_SIMM},       {insn_rfe, 0x42000010, 0},
    {insn_rotr, 0x00200002, RT_RD_RE},         {insn_sc, 0xe0000000, RS_RT_SIMM},
    {insn_scd, 0xf0000000, RS_RT_SIMM},        {insn_sd, 0xfc000000, RS_RT_SIMM},
    {insn_sll, 0x00000000, RT_RD_RE},          {insn_sllv, 0x00000004, RS_RT_RD},
    {insn_slt, 0x0000002a, RS_RT_RD},          {insn_sltiu, 0x2c000000, RS_RT_SIMM},
    {insn_sltu, 0x0000002b, RS_RT_RD},         {insn_sra, 0x00000003, RT_RD_RE},
    {insn_srl, 0x00000002, RT_RD_RE},          {insn_srlv, 0x00000006, RS_RT_RD},
    {insn_subu, 0x00000023, RS_RT_RD},         {insn_sw, 0xac000000, RS_RT_SIMM},
    {insn_sync, 0x0000000f, UASM_RE},          {insn_syscall, 0x0000000c, UASM_SCIMM},
    {insn_tlbp, 0x42000008, 0},                {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},               {insn_tlbwr, 0x42000006, 0},
    {insn_wait, 0x42000020, UASM_SCIMM},       {insn_wsbh, 0x7c0000a0, UASM_RT | UASM_RD},
    {insn_xor, 0x00000026, RS_RT_RD},          {insn_xori, 0x38000000, RS_RT_UIMM},
    {insn_yield, 0x7c000009, UASM_RS | UASM_RD}, {insn_j, 0x08000000, UASM_JIMM},
    {insn_invalid, 0, 0},
};

namespace {

// Opcodes 1 to insn_yield, one table row each.
constexpr int uasm_opcodes = insn_yield;

constexpr bool table_sorted() {
  for (int i = 0; i < uasm_opcodes; i++)
    if (uasm_insn_table[i].opcode != i + 1) return false;
  return uasm_insn_table[82].opcode == insn_invalid;
}
static_assert(table_sorted(), "one row per opcode, in opcode order");
static_assert(insn_invalid == 0);

u32 unsigned_field(u32 arg, u32 mask, unsigned shift) {
  WARN(arg & ~mask, "Micro-assembler field overflow\n");
  return (arg & mask) << shift;
}

u32 simm_field(s32 arg, s32 lo, s32 hi, u32 mask, unsigned shift) {
  WARN(arg < lo || arg > hi, "Micro-assembler field overflow\n");
  return ((u32)arg & mask) << shift;
}

// The distinct operand-field sets of the table, each encoded by its own
// straight-line instance of encode_fields below: a row is one jump to its
// set's fields instead of a test for each of the twelve kinds.
constexpr int MAX_FORMS = 24;
struct form_list {
  u32 fields[MAX_FORMS];
  int count;
};
constexpr form_list collect_forms() {
  form_list f{};
  for (int i = 0; i < uasm_opcodes; i++) {
    int k = 0;
    while (k < f.count && f.fields[k] != uasm_insn_table[i].fields) k++;
    if (k == f.count) f.fields[f.count++] = uasm_insn_table[i].fields;
  }
  return f;
}
constexpr form_list forms = collect_forms();
static_assert(forms.count <= MAX_FORMS, "a form without an encoder case");

// Each opcode's word and the set of its fields, eight bytes an opcode.
struct row_encoding {
  u32 match;
  u32 form;
};
struct encoding_table {
  row_encoding of[uasm_opcodes];
};
constexpr encoding_table index_forms() {
  encoding_table x{};
  for (int i = 0; i < uasm_opcodes; i++) {
    x.of[i].match = uasm_insn_table[i].match;
    for (int k = 0; k < forms.count; k++)
      if (forms.fields[k] == uasm_insn_table[i].fields) x.of[i].form = (u32)k;
  }
  return x;
}
constexpr encoding_table row_encodings = index_forms();

// The bits a row's inserted fields fill (all but the code field, which
// wait's word overlaps in its bit 25 and which is or-ed in as before).
constexpr u32 field_bits(u32 f) {
  u32 bits = 0;
  if (f & UASM_RS) bits |= 0x1fu << 21;
  if (f & UASM_RT) bits |= 0x1fu << 16;
  if (f & UASM_RD) bits |= 0x1fu << 11;
  if (f & UASM_RE) bits |= 0x1fu << 6;
  if (f & (UASM_SIMM | UASM_UIMM | UASM_BIMM)) bits |= 0xffffu;
  if (f & UASM_JIMM) bits |= 0x03ffffffu;
  if (f & UASM_FUNC) bits |= 0x3fu;
  if (f & UASM_SET) bits |= 0x7u;
  if (f & UASM_SIMM9) bits |= 0x1ffu << 7;
  return bits;
}
constexpr bool matches_leave_fields_clear() {
  for (int i = 0; i < uasm_opcodes; i++)
    if (uasm_insn_table[i].match & field_bits(uasm_insn_table[i].fields)) return false;
  return true;
}
// So a field can be inserted over its bits (one `ins`) rather than or-ed
// in: the word is the same.
static_assert(matches_leave_fields_clear(), "an opcode's word has bits inside its operand fields");

// Puts the low `width` bits of v at `shift`, over bits the row leaves
// clear: one `ins`, which this compiler does not make of the masks and
// shifts itself.
template <unsigned shift, unsigned width>
inline u32 insert(u32 op, u32 v) {
  __asm__("ins %0, %1, %2, %3" : "+r"(op) : "r"(v), "i"(shift), "i"(width));
  return op;
}

// The fields of one set, in the operand order the encoder has always
// used. Every field's word is the same as the checking helpers give,
// whatever the operand (the branch field keeps its sign in bit 15 and its
// word bits below); `bad` gathers the operands that do not fit, each
// test the helper's condition, so the helpers only run to warn.
template <u32 F>
inline u32 encode_fields(u32 op, const s32 (&ops)[4], u32 &bad) {
  int n = 0;
  auto next = [&]() { return (u32)ops[n++]; };
  if constexpr ((F & UASM_RS) != 0) { u32 v = next(); bad |= v >> 5; op = insert<21, 5>(op, v); }
  if constexpr ((F & UASM_RT) != 0) { u32 v = next(); bad |= v >> 5; op = insert<16, 5>(op, v); }
  if constexpr ((F & UASM_RD) != 0) { u32 v = next(); bad |= v >> 5; op = insert<11, 5>(op, v); }
  if constexpr ((F & UASM_RE) != 0) { u32 v = next(); bad |= v >> 5; op = insert<6, 5>(op, v); }
  // -0x8000 ... 0x7fff: the value is its own low half sign-extended.
  if constexpr ((F & UASM_SIMM) != 0) { u32 v = next(); bad |= (u32)(s32)(s16)v ^ v; op = insert<0, 16>(op, v); }
  if constexpr ((F & UASM_UIMM) != 0) { u32 v = next(); bad |= v >> 16; op = insert<0, 16>(op, v); }
  if constexpr ((F & UASM_BIMM) != 0) {
    // In range and a whole number of words: -0x20000 ... 0x1fffc.
    u32 v = next();
    bad |= (v + 0x20000) & ~0x3fffcu;
    op |= ((v >> 16) & 0x8000) | ((v >> 2) & 0x7fff);
  }
  if constexpr ((F & UASM_JIMM) != 0) { u32 v = next(); bad |= v & ~0x0ffffffcu; op = insert<0, 26>(op, v >> 2); }
  if constexpr ((F & UASM_FUNC) != 0) { u32 v = next(); bad |= v >> 6; op = insert<0, 6>(op, v); }
  if constexpr ((F & UASM_SET) != 0) { u32 v = next(); bad |= v >> 3; op = insert<0, 3>(op, v); }
  if constexpr ((F & UASM_SCIMM) != 0) { u32 v = next(); bad |= v >> 20; op |= (v & 0xfffff) << 6; }
  if constexpr ((F & UASM_SIMM9) != 0) { u32 v = next(); bad |= (v + 0x100) >> 9; op = insert<7, 9>(op, v); }
  return op;
}

// The warnings of an instruction with an operand that did not fit: the
// row's fields go through the checking helpers in the encoder's order, so
// each warning comes as it always has; the word is already written.
noinline void field_warnings(int opcode, s32 a, s32 b, s32 c, s32 d) {
  const uasm_insn_desc *ip = &uasm_insn_table[opcode - 1];
  const s32 ops[4] = {a, b, c, d};
  int n = 0;
  if (ip->fields & UASM_RS) unsigned_field((u32)ops[n++], 0x1f, 21);
  if (ip->fields & UASM_RT) unsigned_field((u32)ops[n++], 0x1f, 16);
  if (ip->fields & UASM_RD) unsigned_field((u32)ops[n++], 0x1f, 11);
  if (ip->fields & UASM_RE) unsigned_field((u32)ops[n++], 0x1f, 6);
  if (ip->fields & UASM_SIMM) simm_field(ops[n++], -0x8000, 0x7fff, 0xffff, 0);
  if (ip->fields & UASM_UIMM) unsigned_field((u32)ops[n++], 0xffff, 0);
  if (ip->fields & UASM_BIMM) uasm_build_bimm(ops[n++]);
  if (ip->fields & UASM_JIMM) uasm_build_jimm((u32)ops[n++]);
  if (ip->fields & UASM_FUNC) unsigned_field((u32)ops[n++], 0x3f, 0);
  if (ip->fields & UASM_SET) unsigned_field((u32)ops[n++], 0x7, 0);
  if (ip->fields & UASM_SCIMM) unsigned_field((u32)ops[n++], 0xfffff, 6);
  if (ip->fields & UASM_SIMM9) simm_field(ops[n++], -0x100, 0xff, 0x1ff, 7);
}

// Out of line, so the encoder's common path holds no panic arguments.
noinline void unsupported_opcode(int opcode) {
  panic("Unsupported Micro-assembler instruction %d", opcode);
}

}  // namespace

void uasm_emit(u32 **p, int opcode, s32 a, s32 b, s32 c, s32 d) {
  // Row n - 1 describes opcode n (checked above): no search.
  if (opcode < 1 || opcode > uasm_opcodes) return unsupported_opcode(opcode);
  const row_encoding *row = &row_encodings.of[opcode - 1];
  const s32 ops[4] = {a, b, c, d};
  u32 bad = 0, op = row->match;
  switch (row->form) {
#define UASM_FORM_CASE(k) \
  case k:                 \
    if constexpr (k < forms.count) op = encode_fields<forms.fields[k < forms.count ? k : 0]>(op, ops, bad); \
    else __builtin_unreachable();                                                                         \
    break;
    UASM_FORM_CASE(0) UASM_FORM_CASE(1) UASM_FORM_CASE(2) UASM_FORM_CASE(3) UASM_FORM_CASE(4) UASM_FORM_CASE(5)
    UASM_FORM_CASE(6) UASM_FORM_CASE(7) UASM_FORM_CASE(8) UASM_FORM_CASE(9) UASM_FORM_CASE(10) UASM_FORM_CASE(11)
    UASM_FORM_CASE(12) UASM_FORM_CASE(13) UASM_FORM_CASE(14) UASM_FORM_CASE(15) UASM_FORM_CASE(16)
    UASM_FORM_CASE(17) UASM_FORM_CASE(18) UASM_FORM_CASE(19) UASM_FORM_CASE(20) UASM_FORM_CASE(21)
    UASM_FORM_CASE(22) UASM_FORM_CASE(23)
#undef UASM_FORM_CASE
  default:
    __builtin_unreachable();
  }
  u32 *out = *p;
  *out = op;
  *p = out + 1;
  if (unlikely(bad)) return field_warnings(opcode, a, b, c, d);
}

void uasm_load_address_hi(u32 **p, int reg, u32 address) { uasm_i_lui(p, reg, uasm_hi16(address)); }

void uasm_load_address(u32 **p, int reg, u32 address) {
  uasm_load_address_hi(p, reg, address);
  if (uasm_lo16(address)) uasm_i_addiu(p, reg, reg, uasm_lo16(address));
}

void uasm_add_label(uasm_label **lab, u32 *addr, int number) {
  (*lab)->addr = addr;
  (*lab)->lab = number;
  (*lab)++;
}

void uasm_add_branch_reloc(uasm_reloc **rel, u32 *addr, int number) {
  (*rel)->addr = addr;
  (*rel)->type = R_MIPS_PC16;
  (*rel)->lab = number;
  (*rel)++;
}

void uasm_branch_ltz(u32 **p, uasm_reloc **r, int reg, int lab) {
  uasm_add_branch_reloc(r, *p, lab);
  uasm_i_bltz(p, reg, 0);
}

void uasm_branch_eqz(u32 **p, uasm_reloc **r, int reg, int lab) {
  uasm_add_branch_reloc(r, *p, lab);
  uasm_i_beq(p, reg, 0, 0);
}

void uasm_branch_nez(u32 **p, uasm_reloc **r, int reg, int lab) {
  uasm_add_branch_reloc(r, *p, lab);
  uasm_i_bne(p, reg, 0, 0);
}

void uasm_branch_ne(u32 **p, uasm_reloc **r, int reg1, int reg2, int lab) {
  uasm_add_branch_reloc(r, *p, lab);
  uasm_i_bne(p, reg1, reg2, 0);
}

void uasm_branch_bit_clear(u32 **p, uasm_reloc **r, int reg, int bit, int lab) {
  uasm_add_branch_reloc(r, *p, lab);
  uasm_i_bbit0(p, reg, bit, 0);
}

void uasm_fix_branches(uasm_reloc *rel, uasm_label *lab) {
  for (; rel->lab; rel++) {
    for (uasm_label *l = lab; l->lab; l++) {
      if (rel->lab != l->lab) continue;
      if (rel->type != R_MIPS_PC16) panic("Unsupported Micro-assembler relocation %d", rel->type);
      s32 disp = (s32)((uintptr_t)l->addr - ((uintptr_t)rel->addr + 4));
      *rel->addr |= uasm_build_bimm(disp);
    }
  }
}

void uasm_move_relocs(uasm_reloc *rel, u32 *first, u32 *end, long words) {
  for (; rel->lab; rel++)
    if (rel->addr >= first && rel->addr < end) rel->addr += words;
}

void uasm_move_labels(uasm_label *lab, u32 *first, u32 *end, long words) {
  for (; lab->lab; lab++)
    if (lab->addr >= first && lab->addr < end) lab->addr += words;
}

void uasm_copy_code(uasm_reloc *rel, uasm_label *lab, u32 *first, u32 *end, u32 *target) {
  long words = target - first;
  for (u32 *p = first; p < end; p++) *target++ = *p;
  uasm_move_relocs(rel, first, end, words);
  uasm_move_labels(lab, first, end, words);
}
