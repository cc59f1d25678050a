// Copying words from user memory and summing them in the same pass: each
// word is loaded once, stored, and added into the multiply-accumulate unit
// (the word times one), the carries gathering in HI. The caller folds HI
// into LO; a fault anywhere leaves the work to the separate copy and sum,
// which report it in detail.
#include <mips/regdef.h>
#include <mips/uaccess.h>

	.set	noreorder
	.set	noat
	.text

#define LOAD(insn, reg, off, base)	9: insn reg, off(base); EX_TABLE(9b, .Lcsum_copy_fault)

// a0 destination, a1 source (both word-aligned), a2 bytes (a multiple of
// 4), a3 where HI goes. v0: LO. A fault stores 0xffffffff as HI, which no
// sum of fewer than 2^32 words reaches.
// t2 the destination's end, t6 the end of its 64-byte blocks, t9 one.
	.align	5
	.globl	__csum_copy_user_words
	.type	__csum_copy_user_words, @function
__csum_copy_user_words:
	mtlo	zero
	mthi	zero
	li	t9, 1
	addu	t2, a0, a2
	li	t3, -64
	and	t3, a2, t3
	beqz	t3, .Lcsum_copy_32_test
	 addu	t6, a0, t3
// 64 bytes a round up to t6: each group of four words loaded before it is
// stored.
.Lcsum_copy_64:
	LOAD(lw, t0, 0, a1)
	LOAD(lw, t1, 4, a1)
	LOAD(lw, t3, 8, a1)
	LOAD(lw, t4, 12, a1)
	sw	t0, 0(a0)
	maddu	t0, t9
	sw	t1, 4(a0)
	maddu	t1, t9
	sw	t3, 8(a0)
	maddu	t3, t9
	sw	t4, 12(a0)
	maddu	t4, t9
	LOAD(lw, t0, 16, a1)
	LOAD(lw, t1, 20, a1)
	LOAD(lw, t3, 24, a1)
	LOAD(lw, t4, 28, a1)
	sw	t0, 16(a0)
	maddu	t0, t9
	sw	t1, 20(a0)
	maddu	t1, t9
	sw	t3, 24(a0)
	maddu	t3, t9
	sw	t4, 28(a0)
	maddu	t4, t9
	LOAD(lw, t0, 32, a1)
	LOAD(lw, t1, 36, a1)
	LOAD(lw, t3, 40, a1)
	LOAD(lw, t4, 44, a1)
	sw	t0, 32(a0)
	maddu	t0, t9
	sw	t1, 36(a0)
	maddu	t1, t9
	sw	t3, 40(a0)
	maddu	t3, t9
	sw	t4, 44(a0)
	maddu	t4, t9
	LOAD(lw, t0, 48, a1)
	LOAD(lw, t1, 52, a1)
	LOAD(lw, t3, 56, a1)
	LOAD(lw, t4, 60, a1)
	sw	t0, 48(a0)
	maddu	t0, t9
	sw	t1, 52(a0)
	maddu	t1, t9
	sw	t3, 56(a0)
	maddu	t3, t9
	sw	t4, 60(a0)
	maddu	t4, t9
	addiu	a0, a0, 64
	bne	a0, t6, .Lcsum_copy_64
	 addiu	a1, a1, 64
// Then 32 bytes once when that many are left.
.Lcsum_copy_32_test:
	andi	t3, a2, 32
	beqz	t3, .Lcsum_copy_words
	 nop
	LOAD(lw, t0, 0, a1)
	LOAD(lw, t1, 4, a1)
	LOAD(lw, t3, 8, a1)
	LOAD(lw, t4, 12, a1)
	sw	t0, 0(a0)
	maddu	t0, t9
	sw	t1, 4(a0)
	maddu	t1, t9
	sw	t3, 8(a0)
	maddu	t3, t9
	sw	t4, 12(a0)
	maddu	t4, t9
	LOAD(lw, t0, 16, a1)
	LOAD(lw, t1, 20, a1)
	LOAD(lw, t3, 24, a1)
	LOAD(lw, t4, 28, a1)
	sw	t0, 16(a0)
	maddu	t0, t9
	sw	t1, 20(a0)
	maddu	t1, t9
	sw	t3, 24(a0)
	maddu	t3, t9
	sw	t4, 28(a0)
	maddu	t4, t9
	addiu	a0, a0, 32
	addiu	a1, a1, 32
// The last words, one a round.
.Lcsum_copy_words:
	beq	a0, t2, .Lcsum_copy_done
	 nop
.Lcsum_copy_word:
	LOAD(lw, t0, 0, a1)
	addiu	a1, a1, 4
	sw	t0, 0(a0)
	addiu	a0, a0, 4
	bne	a0, t2, .Lcsum_copy_word
	 maddu	t0, t9
.Lcsum_copy_done:
	mfhi	t0
	sw	t0, 0(a3)
	jr	ra
	 mflo	v0
.Lcsum_copy_fault:
	li	t0, -1
	sw	t0, 0(a3)
	jr	ra
	 move	v0, zero
	.size	__csum_copy_user_words, . - __csum_copy_user_words
