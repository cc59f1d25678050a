// The micro-assembler against the LLVM MIPS assembler: every instruction
// it offers is emitted with the same operands as a reference block that the
// compiler's assembler built into this image, and the words must be equal;
// likewise branches to labels through relocations, before and after a code
// copy. The five instructions this LLVM cannot assemble (rfe, ldx, wait with
// a code, mfhc0, mthc0) are checked against their architecture encodings.
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/uasm.h>

#include "log_search.h"

extern "C" const u32 uasm_ref_insns[], uasm_ref_insns_end[], uasm_ref_branches[], uasm_ref_branches_end[],
    uasm_ref_addresses[], uasm_ref_addresses_end[];

__asm__(R"(
	.pushsection .rodata.uasm_ref, "a"
	.align	2
	.set	push
	.set	noreorder
	.set	noat
uasm_ref_insns:
	addiu	$5, $6, -3
	addu	$5, $6, $7
	and	$8, $9, $10
	andi	$5, $6, 0xfedc
	beq	$5, $6, . + 12
	beql	$7, $8, . - 8
	bgez	$9, . + 0x20000
	bgezl	$9, . - 0x1fffc
	bltz	$10, . + 4
	bltzl	$11, . + 8
	bne	$4, $5, . + 16
	cache	0x15, 8($5)
	divu	$zero, $5, $6
	ext	$5, $6, 3, 4
	ins	$5, $6, 5, 7
	j	0x01234568
	jal	0x00400000
	jalr	$5
	jalr	$4, $5
	jr	$31
	lb	$5, -1($6)
	lh	$5, 2($6)
	ll	$5, 16($6)
	lui	$5, 0x8001
	lw	$5, -32768($6)
	mfc0	$5, $12, 1
	mfhi	$5
	mflo	$6
	mtc0	$7, $31, 2
	mul	$5, $6, $7
	or	$5, $6, $7
	ori	$5, $6, 0xffff
	pref	30, 128($4)
	rotr	$5, $6, 9
	sc	$5, 4($6)
	sll	$5, $6, 31
	sllv	$5, $6, $7
	slt	$5, $6, $7
	sltiu	$5, $6, -5
	sltu	$5, $6, $7
	sra	$5, $6, 1
	srl	$5, $6, 22
	srlv	$5, $6, $7
	subu	$5, $6, $7
	sw	$5, 32767($6)
	sync
	sync	4
	syscall	9
	tlbp
	tlbr
	tlbwi
	tlbwr
	eret
	wait
	wsbh	$5, $6
	xor	$5, $6, $7
	xori	$5, $6, 0x1234
	sll	$0, $0, 0
	sll	$0, $0, 3
	.set	push
	.set	mips64r2
	daddiu	$5, $6, 7
	daddu	$5, $6, $7
	dins	$5, $6, 3, 4
	dinsm	$5, $6, 3, 40
	dmfc0	$5, $12, 1
	dmtc0	$6, $14, 0
	drotr	$5, $6, 7
	drotr32	$5, $6, 7
	dsll	$5, $6, 3
	dsll32	$5, $6, 3
	dsra	$5, $6, 4
	dsrl	$5, $6, 5
	dsrl32	$5, $6, 6
	dsubu	$5, $6, $7
	ld	$5, 8($6)
	lld	$5, 16($6)
	scd	$5, 24($6)
	sd	$5, -8($6)
	.set	pop
	.set	push
	.set	arch=octeon
	bbit0	$5, 3, . + 12
	bbit1	$6, 31, . - 4
	.set	pop
	.set	push
	.set	dsp
	lwx	$5, $6($7)
	.set	pop
	.set	push
	.set	mt
	yield	$5, $6
	.set	pop
uasm_ref_insns_end:

uasm_ref_branches:
1:	bltz	$5, 2f
	nop
	beq	$6, $0, 1b
	nop
	bne	$7, $0, 2f
	nop
	bne	$4, $5, 1b
	nop
	.set	push
	.set	arch=octeon
	bbit0	$8, 5, 1b
	.set	pop
	nop
2:	eret
uasm_ref_branches_end:

uasm_ref_addresses:
	lui	$5, %hi(0x12349abc)
	addiu	$5, $5, %lo(0x12349abc)
	lui	$6, %hi(0x12340000)
	lui	$7, %hi(0x4000ffff)
	addiu	$7, $7, %lo(0x4000ffff)
	lui	$8, %hi(0x80008000)
	addiu	$8, $8, %lo(0x80008000)
uasm_ref_addresses_end:
	.set	pop
	.popsection
)");

namespace {

// The same instructions and operands as uasm_ref_insns, in the same order.
void emit_insns(u32 **p) {
  uasm_i_addiu(p, 5, 6, -3);
  uasm_i_addu(p, 5, 6, 7);
  uasm_i_and(p, 8, 9, 10);
  uasm_i_andi(p, 5, 6, 0xfedc);
  uasm_i_beq(p, 5, 6, 8);
  uasm_i_beql(p, 7, 8, -12);
  uasm_i_bgez(p, 9, 0x1fffc);
  uasm_i_bgezl(p, 9, -0x20000);
  uasm_i_bltz(p, 10, 0);
  uasm_i_bltzl(p, 11, 4);
  uasm_i_bne(p, 4, 5, 12);
  uasm_i_cache(p, 0x15, 8, 5);
  uasm_i_divu(p, 5, 6);
  uasm_i_ext(p, 5, 6, 3, 4);
  uasm_i_ins(p, 5, 6, 5, 7);
  uasm_i_j(p, 0x01234568);
  uasm_i_jal(p, 0x00400000);
  uasm_i_jalr(p, 31, 5);
  uasm_i_jalr(p, 4, 5);
  uasm_i_jr(p, 31);
  uasm_i_lb(p, 5, -1, 6);
  uasm_i_lh(p, 5, 2, 6);
  uasm_i_ll(p, 5, 16, 6);
  uasm_i_lui(p, 5, (s16)0x8001);
  uasm_i_lw(p, 5, -32768, 6);
  uasm_i_mfc0(p, 5, 12, 1);
  uasm_i_mfhi(p, 5);
  uasm_i_mflo(p, 6);
  uasm_i_mtc0(p, 7, 31, 2);
  uasm_i_mul(p, 5, 6, 7);
  uasm_i_or(p, 5, 6, 7);
  uasm_i_ori(p, 5, 6, 0xffff);
  uasm_i_pref(p, 30, 128, 4);
  uasm_i_rotr(p, 5, 6, 9);
  uasm_i_sc(p, 5, 4, 6);
  uasm_i_sll(p, 5, 6, 31);
  uasm_i_sllv(p, 5, 6, 7);
  uasm_i_slt(p, 5, 6, 7);
  uasm_i_sltiu(p, 5, 6, -5);
  uasm_i_sltu(p, 5, 6, 7);
  uasm_i_sra(p, 5, 6, 1);
  uasm_i_srl(p, 5, 6, 22);
  uasm_i_srlv(p, 5, 6, 7);
  uasm_i_subu(p, 5, 6, 7);
  uasm_i_sw(p, 5, 32767, 6);
  uasm_i_sync(p, 0);
  uasm_i_sync(p, 4);
  uasm_i_syscall(p, 9);
  uasm_i_tlbp(p);
  uasm_i_tlbr(p);
  uasm_i_tlbwi(p);
  uasm_i_tlbwr(p);
  uasm_i_eret(p);
  uasm_i_wait(p, 0);
  uasm_i_wsbh(p, 5, 6);
  uasm_i_xor(p, 5, 6, 7);
  uasm_i_xori(p, 5, 6, 0x1234);
  uasm_i_nop(p);
  uasm_i_ehb(p);
  uasm_i_daddiu(p, 5, 6, 7);
  uasm_i_daddu(p, 5, 6, 7);
  uasm_i_dins(p, 5, 6, 3, 4);
  uasm_i_dinsm(p, 5, 6, 3, 40);
  uasm_i_dmfc0(p, 5, 12, 1);
  uasm_i_dmtc0(p, 6, 14, 0);
  uasm_i_drotr(p, 5, 6, 7);
  uasm_i_drotr32(p, 5, 6, 7);
  uasm_i_dsll(p, 5, 6, 3);
  uasm_i_dsll32(p, 5, 6, 3);
  uasm_i_dsra(p, 5, 6, 4);
  uasm_i_dsrl(p, 5, 6, 5);
  uasm_i_dsrl32(p, 5, 6, 6);
  uasm_i_dsubu(p, 5, 6, 7);
  uasm_i_ld(p, 5, 8, 6);
  uasm_i_lld(p, 5, 16, 6);
  uasm_i_scd(p, 5, 24, 6);
  uasm_i_sd(p, 5, -8, 6);
  uasm_i_bbit0(p, 5, 3, 8);
  uasm_i_bbit1(p, 6, 31, -8);
  uasm_i_lwx(p, 5, 6, 7);
  uasm_i_yield(p, 5, 6);
}

}  // namespace

SELFTEST(uasm, encodings_equal_the_assembler) {
  u32 buf[128] = {};
  u32 *p = buf;
  emit_insns(&p);
  long n = uasm_ref_insns_end - uasm_ref_insns;
  ASSERT_TRUE(p - buf == n);
  for (long i = 0; i < n; i++) {
    if (buf[i] != uasm_ref_insns[i]) printk("# instruction %ld: %08x, the assembler says %08x\n", i, buf[i], uasm_ref_insns[i]);
    EXPECT_EQ(buf[i], uasm_ref_insns[i]);
  }
}

SELFTEST(uasm, encodings_outside_the_assembler) {
  // From the architecture's encodings: COP0 MFH/MTH with rt, rd, sel;
  // RFE; the code field of WAIT; the DSP indexed doubleword load.
  static const struct {
    int op;
    s32 a, b, c;
    u32 want;
  } cases[] = {
      {insn_mfhc0, 5, 12, 1, 0x40400000u | 5u << 16 | 12u << 11 | 1u},
      {insn_mthc0, 5, 12, 2, 0x40c00000u | 5u << 16 | 12u << 11 | 2u},
      {insn_rfe, 0, 0, 0, 0x42000010u},
      {insn_wait, 5, 0, 0, 0x42000020u | 5u << 6},
      {insn_ldx, 7, 6, 5, 0x7c00020au | 7u << 21 | 6u << 16 | 5u << 11},
  };
  for (const auto &c : cases) {
    u32 word = 0, *p = &word;
    uasm_emit(&p, c.op, c.a, c.b, c.c);
    EXPECT_EQ(word, c.want);
  }
}

SELFTEST(uasm, branches_through_labels_and_copies) {
  long n = uasm_ref_branches_end - uasm_ref_branches;
  u32 scratch[32] = {}, copy[32] = {};
  uasm_label labels[8] = {};
  uasm_reloc relocs[8] = {};
  uasm_label *l = labels;
  uasm_reloc *r = relocs;
  u32 *p = scratch;
  uasm_add_label(&l, p, 1);
  uasm_branch_ltz(&p, &r, 5, 2);
  uasm_i_nop(&p);
  uasm_branch_eqz(&p, &r, 6, 1);
  uasm_i_nop(&p);
  uasm_branch_nez(&p, &r, 7, 2);
  uasm_i_nop(&p);
  uasm_branch_ne(&p, &r, 4, 5, 1);
  uasm_i_nop(&p);
  uasm_branch_bit_clear(&p, &r, 8, 5, 1);
  uasm_i_nop(&p);
  uasm_add_label(&l, p, 2);
  uasm_i_eret(&p);
  ASSERT_TRUE(p - scratch == n);
  // Copied before the fix: the branches follow the copy.
  uasm_copy_code(relocs, labels, scratch, p, copy);
  uasm_fix_branches(relocs, labels);
  for (long i = 0; i < n; i++) EXPECT_EQ(copy[i], uasm_ref_branches[i]);
  EXPECT_EQ(scratch[0] & 0xffff, 0u);  // the original stays unpatched
  // A relocation whose label is missing keeps displacement 0.
  u32 lone[2] = {}, *q = lone;
  uasm_reloc rel2[2] = {};
  uasm_label lab2[1] = {};
  uasm_reloc *r2 = rel2;
  uasm_branch_nez(&q, &r2, 3, 9);
  uasm_fix_branches(rel2, lab2);
  EXPECT_EQ(lone[0], 0x14600000u);
}

SELFTEST(uasm, load_address_halves) {
  u32 buf[8] = {}, *p = buf;
  uasm_load_address(&p, 5, 0x12349abc);
  uasm_load_address(&p, 6, 0x12340000);
  uasm_load_address(&p, 7, 0x4000ffff);
  uasm_load_address(&p, 8, 0x80008000);
  long n = uasm_ref_addresses_end - uasm_ref_addresses;
  ASSERT_TRUE(p - buf == n);
  for (long i = 0; i < n; i++) EXPECT_EQ(buf[i], uasm_ref_addresses[i]);
  EXPECT_EQ(uasm_hi16(0x12349abc), 0x1235);
  EXPECT_EQ(uasm_lo16(0x12349abc), -25924);
  EXPECT_EQ(uasm_hi16(0x4000ffff), 0x4001);
  EXPECT_EQ(uasm_lo16(0x4000ffff), -1);
}

SELFTEST(uasm, out_of_range_operands_warn_and_mask) {
  u32 buf[4] = {}, *p = buf;
  uasm_i_addiu(&p, 5, 6, 40000);  // "Micro-assembler field overflow"
  uasm_i_beq(&p, 1, 2, 0x20000);  // overflow: the displacement wraps to 0
  uasm_i_beq(&p, 1, 2, -4);
  uasm_i_bne(&p, 1, 2, 6);        // "Invalid micro-assembler branch target"
  EXPECT_EQ(buf[0], 0x24c50000u | (40000u & 0xffff));
  EXPECT_EQ(buf[1], 0x10220000u);
  EXPECT_EQ(buf[2], 0x1022ffffu);
  EXPECT_EQ(buf[3], 0x14220001u);
  u32 j = 0, *q = &j;
  uasm_i_j(&q, 0x90000000);  // top bits set: warns, encoded without them
  EXPECT_EQ(j, 0x08000000u);
}

SELFTEST(uasm, every_field_kind_keeps_its_masked_word) {
  // Each kind of field at its edges and past them, with the word the
  // checking rules give (the field's low bits, the branch's sign in bit
  // 15, the opcode's own bits untouched: wait's bit 25 under its code)
  // and the warnings each operand that does not fit gives.
  static const struct {
    void (*emit)(u32 **);
    u32 want;
    int overflows, bad_targets;
  } cases[] = {
      {[](u32 **p) { uasm_i_addu(p, 33, 6, 7); }, 0x00c70821u, 1, 0},         // rd past 31
      {[](u32 **p) { uasm_i_addu(p, 33, 32, 39); }, 0x00070821u, 3, 0},       // every register past 31
      {[](u32 **p) { uasm_i_ori(p, 5, 6, 0x12345); }, 0x34c52345u, 1, 0},     // immediate past 0xffff
      {[](u32 **p) { uasm_i_addiu(p, 5, 6, -0x8000); }, 0x24c58000u, 0, 0},   // the lowest signed one
      {[](u32 **p) { uasm_i_addiu(p, 5, 6, -0x8001); }, 0x24c57fffu, 1, 0},   // one below it
      {[](u32 **p) { uasm_i_addiu(p, 5, 6, 0x8000); }, 0x24c58000u, 1, 0},    // one above the highest
      {[](u32 **p) { uasm_i_bne(p, 1, 2, -0x20000); }, 0x14228000u, 0, 0},    // the farthest back
      {[](u32 **p) { uasm_i_beq(p, 1, 2, 0x1fffc); }, 0x10227fffu, 0, 0},     // the farthest ahead
      {[](u32 **p) { uasm_i_beq(p, 1, 2, 0x30000); }, 0x10224000u, 1, 0},     // too far ahead
      {[](u32 **p) { uasm_i_beq(p, 1, 2, -0x20004); }, 0x1022ffffu, 1, 0},    // too far back
      {[](u32 **p) { uasm_i_beq(p, 1, 2, 0x20002); }, 0x10220000u, 1, 1},     // both at once
      {[](u32 **p) { uasm_i_bgez(p, 40, 0x10); }, 0x05010004u, 1, 0},         // the register of a branch
      {[](u32 **p) { uasm_i_mfc0(p, 5, 12, 9); }, 0x40056001u, 1, 0},         // select past 7
      {[](u32 **p) { uasm_i_syscall(p, 0x100001); }, 0x0000004cu, 1, 0},      // code past 20 bits
      {[](u32 **p) { uasm_i_wait(p, 0x100003); }, 0x420000e0u, 1, 0},
      {[](u32 **p) { uasm_i_jal(p, 0x10000004); }, 0x0c000001u, 1, 0},       // outside the 256 MiB
      {[](u32 **p) { uasm_i_j(p, 0x0ffffffe); }, 0x0bffffffu, 0, 1},          // not a word
      {[](u32 **p) { uasm_i_ext(p, 5, 6, 3, 40); }, 0x7cc538c0u, 1, 0},       // size past 32
      {[](u32 **p) { uasm_i_sll(p, 5, 6, 33); }, 0x00062840u, 1, 0},          // shift past 31
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    u32 word = 0, *p = &word;
    u64 seq = log_seq_now();
    cases[i].emit(&p);
    int overflows = logged_since(seq, "Micro-assembler field overflow"),
        bad_targets = logged_since(seq, "Invalid micro-assembler branch target");
    if (word != cases[i].want || overflows != cases[i].overflows || bad_targets != cases[i].bad_targets)
      printk("# case %u: %08x, want %08x; %d and %d warnings\n", i, word, cases[i].want, overflows, bad_targets);
    EXPECT_EQ(p - &word, 1);
    EXPECT_EQ(word, cases[i].want);
    EXPECT_EQ(overflows, cases[i].overflows);
    EXPECT_EQ(bad_targets, cases[i].bad_targets);
  }
}
