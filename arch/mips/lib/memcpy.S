// The block routines that may touch user memory: __copy_user (and its
// in-atomic form) and __bzero. Every load and store that may fault has an
// exception-table entry. The fix-ups hand the cursor of the unfinished
// group to a C tail (uaccess.cpp), which reads the faulting address the
// page-fault handler recorded and works out how far the routine got; the
// cursors advance only after a whole group is stored, so the tail always
// knows where the group began.
#include <mips/regdef.h>
#include <mips/uaccess.h>

	.set	noreorder
	.set	noat
	.text

#define LOAD(insn, reg, off, base)	9: insn reg, off(base); EX_TABLE(9b, .Lcopy_load_fault)
#define STORE(insn, reg, off, base)	9: insn reg, off(base); EX_TABLE(9b, .Lcopy_store_fault)

// a0 destination, a1 source, a2 length, a3 end of source (a1 + a2).
// v0: bytes not copied. t0/t1 are the destination/source cursors, t2 the
// destination end, t9 the in-atomic flag.
	.align	5
	.globl	__copy_user_inatomic
	.type	__copy_user_inatomic, @function
__copy_user_inatomic:
	b	.Lcopy_common
	 li	t9, 1
	.size	__copy_user_inatomic, . - __copy_user_inatomic

	.globl	__copy_user
	.type	__copy_user, @function
__copy_user:
	li	t9, 0
.Lcopy_common:
	move	t0, a0
	move	t1, a1
	sltiu	t3, a2, 4
	bnez	t3, .Lcopy_bytes
	 addu	t2, a0, a2
	andi	t3, t0, 3
	beqz	t3, .Lcopy_dst_aligned
	 nop
// Destination up to its word boundary, a byte at a time (at most 3).
.Lcopy_align:
	LOAD(lbu, t4, 0, t1)
	STORE(sb, t4, 0, t0)
	addiu	t0, t0, 1
	andi	t3, t0, 3
	bnez	t3, .Lcopy_align
	 addiu	t1, t1, 1
.Lcopy_dst_aligned:
	andi	t3, t1, 3
	bnez	t3, .Lcopy_unaligned
	 subu	t8, t2, t0
	sltiu	t3, t8, 32
	bnez	t3, .Lcopy_16
	 sltiu	t3, t8, 64
	bnez	t3, .Lcopy_32
	 li	t3, -64
// Both aligned and 64 bytes or more: 64 bytes an iteration up to t7, the
// end of the whole blocks, the loads of each quarter before its stores;
// the source cursor advances in the branch's delay slot, before the next
// group's first load.
	and	t3, t8, t3
	addu	t7, t0, t3
.Lcopy_64:
	LOAD(lw, t3, 0, t1)
	LOAD(lw, t4, 4, t1)
	LOAD(lw, t5, 8, t1)
	LOAD(lw, t6, 12, t1)
	STORE(sw, t3, 0, t0)
	STORE(sw, t4, 4, t0)
	STORE(sw, t5, 8, t0)
	STORE(sw, t6, 12, t0)
	LOAD(lw, t3, 16, t1)
	LOAD(lw, t4, 20, t1)
	LOAD(lw, t5, 24, t1)
	LOAD(lw, t6, 28, t1)
	STORE(sw, t3, 16, t0)
	STORE(sw, t4, 20, t0)
	STORE(sw, t5, 24, t0)
	STORE(sw, t6, 28, t0)
	LOAD(lw, t3, 32, t1)
	LOAD(lw, t4, 36, t1)
	LOAD(lw, t5, 40, t1)
	LOAD(lw, t6, 44, t1)
	STORE(sw, t3, 32, t0)
	STORE(sw, t4, 36, t0)
	STORE(sw, t5, 40, t0)
	STORE(sw, t6, 44, t0)
	LOAD(lw, t3, 48, t1)
	LOAD(lw, t4, 52, t1)
	LOAD(lw, t5, 56, t1)
	LOAD(lw, t6, 60, t1)
	STORE(sw, t3, 48, t0)
	STORE(sw, t4, 52, t0)
	STORE(sw, t5, 56, t0)
	STORE(sw, t6, 60, t0)
	addiu	t0, t0, 64
	bne	t0, t7, .Lcopy_64
	 addiu	t1, t1, 64
	subu	t8, t2, t0
.Lcopy_32_test:
	sltiu	t3, t8, 32
	bnez	t3, .Lcopy_16
	 nop
// Both aligned: 32 bytes an iteration, the loads of each half before its
// stores.
.Lcopy_32:
	LOAD(lw, t3, 0, t1)
	LOAD(lw, t4, 4, t1)
	LOAD(lw, t5, 8, t1)
	LOAD(lw, t6, 12, t1)
	STORE(sw, t3, 0, t0)
	STORE(sw, t4, 4, t0)
	STORE(sw, t5, 8, t0)
	STORE(sw, t6, 12, t0)
	LOAD(lw, t3, 16, t1)
	LOAD(lw, t4, 20, t1)
	LOAD(lw, t5, 24, t1)
	LOAD(lw, t6, 28, t1)
	STORE(sw, t3, 16, t0)
	STORE(sw, t4, 20, t0)
	STORE(sw, t5, 24, t0)
	STORE(sw, t6, 28, t0)
	addiu	t0, t0, 32
	addiu	t1, t1, 32
	subu	t8, t2, t0
	sltiu	t3, t8, 32
	beqz	t3, .Lcopy_32
	 nop
.Lcopy_16:
	sltiu	t3, t8, 16
	bnez	t3, .Lcopy_words
	 nop
	LOAD(lw, t3, 0, t1)
	LOAD(lw, t4, 4, t1)
	LOAD(lw, t5, 8, t1)
	LOAD(lw, t6, 12, t1)
	STORE(sw, t3, 0, t0)
	STORE(sw, t4, 4, t0)
	STORE(sw, t5, 8, t0)
	STORE(sw, t6, 12, t0)
	addiu	t0, t0, 16
	addiu	t1, t1, 16
	subu	t8, t2, t0
.Lcopy_words:
	sltiu	t3, t8, 4
	bnez	t3, .Lcopy_bytes
	 nop
	LOAD(lw, t3, 0, t1)
	STORE(sw, t3, 0, t0)
	addiu	t0, t0, 4
	addiu	t1, t1, 4
	b	.Lcopy_words
	 subu	t8, t2, t0
// Source misaligned against the destination: unaligned word loads, 64
// and then 32 bytes an iteration while they last, the loads of each part
// before its stores as above.
.Lcopy_unaligned:
	sltiu	t3, t8, 32
	bnez	t3, .Lcopy_unaligned_word
	 sltiu	t3, t8, 64
	bnez	t3, .Lcopy_unaligned_32
	 li	t3, -64
// 64 bytes or more: 64 bytes an iteration up to t7, as for aligned ends.
	and	t3, t8, t3
	addu	t7, t0, t3
.Lcopy_unaligned_64:
	LOAD(lwl, t3, 0, t1)
	LOAD(lwr, t3, 3, t1)
	LOAD(lwl, t4, 4, t1)
	LOAD(lwr, t4, 7, t1)
	LOAD(lwl, t5, 8, t1)
	LOAD(lwr, t5, 11, t1)
	LOAD(lwl, t6, 12, t1)
	LOAD(lwr, t6, 15, t1)
	STORE(sw, t3, 0, t0)
	STORE(sw, t4, 4, t0)
	STORE(sw, t5, 8, t0)
	STORE(sw, t6, 12, t0)
	LOAD(lwl, t3, 16, t1)
	LOAD(lwr, t3, 19, t1)
	LOAD(lwl, t4, 20, t1)
	LOAD(lwr, t4, 23, t1)
	LOAD(lwl, t5, 24, t1)
	LOAD(lwr, t5, 27, t1)
	LOAD(lwl, t6, 28, t1)
	LOAD(lwr, t6, 31, t1)
	STORE(sw, t3, 16, t0)
	STORE(sw, t4, 20, t0)
	STORE(sw, t5, 24, t0)
	STORE(sw, t6, 28, t0)
	LOAD(lwl, t3, 32, t1)
	LOAD(lwr, t3, 35, t1)
	LOAD(lwl, t4, 36, t1)
	LOAD(lwr, t4, 39, t1)
	LOAD(lwl, t5, 40, t1)
	LOAD(lwr, t5, 43, t1)
	LOAD(lwl, t6, 44, t1)
	LOAD(lwr, t6, 47, t1)
	STORE(sw, t3, 32, t0)
	STORE(sw, t4, 36, t0)
	STORE(sw, t5, 40, t0)
	STORE(sw, t6, 44, t0)
	LOAD(lwl, t3, 48, t1)
	LOAD(lwr, t3, 51, t1)
	LOAD(lwl, t4, 52, t1)
	LOAD(lwr, t4, 55, t1)
	LOAD(lwl, t5, 56, t1)
	LOAD(lwr, t5, 59, t1)
	LOAD(lwl, t6, 60, t1)
	LOAD(lwr, t6, 63, t1)
	STORE(sw, t3, 48, t0)
	STORE(sw, t4, 52, t0)
	STORE(sw, t5, 56, t0)
	STORE(sw, t6, 60, t0)
	addiu	t0, t0, 64
	bne	t0, t7, .Lcopy_unaligned_64
	 addiu	t1, t1, 64
	subu	t8, t2, t0
.Lcopy_unaligned_32_test:
	sltiu	t3, t8, 32
	bnez	t3, .Lcopy_unaligned_word
	 nop
.Lcopy_unaligned_32:
	LOAD(lwl, t3, 0, t1)
	LOAD(lwr, t3, 3, t1)
	LOAD(lwl, t4, 4, t1)
	LOAD(lwr, t4, 7, t1)
	LOAD(lwl, t5, 8, t1)
	LOAD(lwr, t5, 11, t1)
	LOAD(lwl, t6, 12, t1)
	LOAD(lwr, t6, 15, t1)
	STORE(sw, t3, 0, t0)
	STORE(sw, t4, 4, t0)
	STORE(sw, t5, 8, t0)
	STORE(sw, t6, 12, t0)
	LOAD(lwl, t3, 16, t1)
	LOAD(lwr, t3, 19, t1)
	LOAD(lwl, t4, 20, t1)
	LOAD(lwr, t4, 23, t1)
	LOAD(lwl, t5, 24, t1)
	LOAD(lwr, t5, 27, t1)
	LOAD(lwl, t6, 28, t1)
	LOAD(lwr, t6, 31, t1)
	STORE(sw, t3, 16, t0)
	STORE(sw, t4, 20, t0)
	STORE(sw, t5, 24, t0)
	STORE(sw, t6, 28, t0)
	addiu	t0, t0, 32
	addiu	t1, t1, 32
	subu	t8, t2, t0
	sltiu	t3, t8, 32
	beqz	t3, .Lcopy_unaligned_32
	 nop
// Then a word at a time.
.Lcopy_unaligned_word:
	sltiu	t3, t8, 4
	bnez	t3, .Lcopy_bytes
	 nop
	LOAD(lwl, t3, 0, t1)
	LOAD(lwr, t3, 3, t1)
	STORE(sw, t3, 0, t0)
	addiu	t0, t0, 4
	addiu	t1, t1, 4
	b	.Lcopy_unaligned_word
	 subu	t8, t2, t0
.Lcopy_bytes:
	beq	t0, t2, .Lcopy_done
	 nop
	LOAD(lbu, t3, 0, t1)
	STORE(sb, t3, 0, t0)
	addiu	t0, t0, 1
	b	.Lcopy_bytes
	 addiu	t1, t1, 1
.Lcopy_done:
	jr	ra
	 move	v0, zero

// The tails return straight to our caller (ra is untouched).
.Lcopy_load_fault:
	move	a0, t0
	move	a1, t1
	move	a2, a3
	j	__copy_user_load_fixup
	 move	a3, t9
.Lcopy_store_fault:
	move	a0, t0
	j	__copy_user_store_fixup
	 move	a1, t2
	.size	__copy_user, . - __copy_user

#undef STORE
#define STORE(insn, reg, off, base)	9: insn reg, off(base); EX_TABLE(9b, .Lbzero_fault)

// a0 destination, a1 pattern word, a2 length. v0: bytes not written.
// t0 cursor, t2 end.
	.align	5
	.globl	__bzero
	.type	__bzero, @function
__bzero:
	move	t0, a0
	sltiu	t3, a2, 4
	bnez	t3, .Lbzero_bytes
	 addu	t2, a0, a2
.Lbzero_align:
	andi	t3, t0, 3
	beqz	t3, .Lbzero_aligned
	 nop
	STORE(sb, a1, 0, t0)
	b	.Lbzero_align
	 addiu	t0, t0, 1
.Lbzero_aligned:
	subu	t8, t2, t0
	sltiu	t3, t8, 64
	bnez	t3, .Lbzero_words
	 nop
// 64 bytes an iteration.
.Lbzero_64:
	STORE(sw, a1, 0, t0)
	STORE(sw, a1, 4, t0)
	STORE(sw, a1, 8, t0)
	STORE(sw, a1, 12, t0)
	STORE(sw, a1, 16, t0)
	STORE(sw, a1, 20, t0)
	STORE(sw, a1, 24, t0)
	STORE(sw, a1, 28, t0)
	STORE(sw, a1, 32, t0)
	STORE(sw, a1, 36, t0)
	STORE(sw, a1, 40, t0)
	STORE(sw, a1, 44, t0)
	STORE(sw, a1, 48, t0)
	STORE(sw, a1, 52, t0)
	STORE(sw, a1, 56, t0)
	STORE(sw, a1, 60, t0)
	addiu	t0, t0, 64
	subu	t8, t2, t0
	sltiu	t3, t8, 64
	beqz	t3, .Lbzero_64
	 nop
.Lbzero_words:
	sltiu	t3, t8, 4
	bnez	t3, .Lbzero_bytes
	 nop
	STORE(sw, a1, 0, t0)
	addiu	t0, t0, 4
	b	.Lbzero_words
	 subu	t8, t2, t0
.Lbzero_bytes:
	beq	t0, t2, .Lbzero_done
	 nop
	STORE(sb, a1, 0, t0)
	b	.Lbzero_bytes
	 addiu	t0, t0, 1
.Lbzero_done:
	jr	ra
	 move	v0, zero
.Lbzero_fault:
	move	a0, t0
	j	__bzero_fixup
	 move	a1, t2
	.size	__bzero, . - __bzero
