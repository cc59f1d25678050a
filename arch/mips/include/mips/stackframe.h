// Assembler macros that build and tear down a trap_frame. Until the frame
// exists the entry code may touch only k0 and k1; the exception level
// (Status.EXL) keeps interrupts away until the entry's Status change.
#pragma once
#include <mips/asm-offsets.h>
#include <mips/mipsregs.h>
#include <mips/regdef.h>

#ifdef __ASSEMBLY__

// The frame goes on the interrupted stack when the exception came from the
// kernel (CU0 set: the kernel always runs with it), else 184 bytes below the
// task's kernel_stack_top. Then v1, zero for the register-0 slot, Status, v0,
// a0, Cause, a1, a2, EPC, a3, t9, gp and ra, in that order. Coming from user
// mode gp becomes the thread record of the new kernel stack.
	.macro	SAVE_SOME
	.set	push
	.set	noat
	.set	noreorder
	mfc0	k0, CP0_STATUS
	sll	k0, k0, 3
	bltz	k0, 8f
	 move	k1, sp
	lui	k1, %hi(kernel_stack_top)
	lw	k1, %lo(kernel_stack_top)(k1)
8:	move	k0, sp
	addiu	sp, k1, -TF_SIZE
	sw	k0, TF_R29(sp)
	sw	v1, TF_R3(sp)
	sw	zero, TF_R0(sp)
	mfc0	k1, CP0_STATUS
	sw	v0, TF_R2(sp)
	sw	k1, TF_STATUS(sp)
	sw	a0, TF_R4(sp)
	mfc0	k0, CP0_CAUSE
	sw	a1, TF_R5(sp)
	sw	k0, TF_CAUSE(sp)
	sw	a2, TF_R6(sp)
	mfc0	k0, CP0_EPC
	sw	a3, TF_R7(sp)
	sw	k0, TF_EPC(sp)
	sw	t9, TF_R25(sp)
	sw	gp, TF_R28(sp)
	sll	k1, k1, 3
	bltz	k1, 9f
	 sw	ra, TF_R31(sp)
	ori	gp, sp, THREAD_MASK
	xori	gp, gp, THREAD_MASK
9:
	.set	pop
	.endm

	.macro	SAVE_AT
	.set	push
	.set	noat
	sw	$1, TF_R1(sp)
	.set	pop
	.endm

	.macro	SAVE_TEMP
	mfhi	v1
	sw	t0, TF_R8(sp)
	sw	t1, TF_R9(sp)
	sw	v1, TF_HI(sp)
	mflo	v1
	sw	t2, TF_R10(sp)
	sw	t3, TF_R11(sp)
	sw	v1, TF_LO(sp)
	sw	t4, TF_R12(sp)
	sw	t5, TF_R13(sp)
	sw	t6, TF_R14(sp)
	sw	t7, TF_R15(sp)
	sw	t8, TF_R24(sp)
	.endm

	.macro	SAVE_STATIC
	sw	s0, TF_R16(sp)
	sw	s1, TF_R17(sp)
	sw	s2, TF_R18(sp)
	sw	s3, TF_R19(sp)
	sw	s4, TF_R20(sp)
	sw	s5, TF_R21(sp)
	sw	s6, TF_R22(sp)
	sw	s7, TF_R23(sp)
	sw	fp, TF_R30(sp)
	.endm

	.macro	SAVE_ALL
	SAVE_SOME
	SAVE_AT
	SAVE_TEMP
	SAVE_STATIC
	.endm

// Kernel mode: CU0 on, EXL, ERL and KSU off; IE off (CLI), on (STI) or as
// the interrupted context had it (KMODE).
	.macro	CLI
	mfc0	t0, CP0_STATUS
	lui	t1, %hi(ST0_CU0)
	or	t0, t0, t1
	ins	t0, zero, 0, 5
	mtc0	t0, CP0_STATUS
	ehb
	.endm

	.macro	STI
	mfc0	t0, CP0_STATUS
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1e
	mtc0	t0, CP0_STATUS
	ehb
	.endm

	.macro	KMODE
	mfc0	t0, CP0_STATUS
	andi	t2, t0, ST0_IE
	li	t1, ST0_CU0 | 0x1f
	or	t0, t0, t1
	xori	t0, t0, 0x1f
	or	t0, t0, t2
	mtc0	t0, CP0_STATUS
	ehb
	.endm

	.macro	RESTORE_TEMP
	lw	t8, TF_LO(sp)
	RESTORE_TEMP_LO_READ
	.endm

// The same, with Lo's word already loaded into t8.
	.macro	RESTORE_TEMP_LO_READ
	lw	t0, TF_R8(sp)
	lw	t1, TF_R9(sp)
	mtlo	t8
	lw	t8, TF_HI(sp)
	lw	t2, TF_R10(sp)
	lw	t3, TF_R11(sp)
	mthi	t8
	lw	t4, TF_R12(sp)
	lw	t5, TF_R13(sp)
	lw	t6, TF_R14(sp)
	lw	t7, TF_R15(sp)
	lw	t8, TF_R24(sp)
	.endm

// The temporaries, Hi and Lo zeroed; one multiply clears both Hi and Lo.
	.macro	CLEAR_TEMP_HI_LO
	mult	zero, zero
	move	t0, zero
	move	t1, zero
	move	t2, zero
	move	t3, zero
	move	t4, zero
	move	t5, zero
	move	t6, zero
	move	t7, zero
	move	t8, zero
	.endm

	.macro	CLEAR_AT
	.set	push
	.set	noat
	move	$1, zero
	.set	pop
	.endm

	.macro	RESTORE_AT
	.set	push
	.set	noat
	lw	$1, TF_R1(sp)
	.set	pop
	.endm

	.macro	RESTORE_STATIC
	lw	s0, TF_R16(sp)
	lw	s1, TF_R17(sp)
	lw	s2, TF_R18(sp)
	lw	s3, TF_R19(sp)
	lw	s4, TF_R20(sp)
	lw	s5, TF_R21(sp)
	lw	s6, TF_R22(sp)
	lw	s7, TF_R23(sp)
	lw	fp, TF_R30(sp)
	.endm

// Partial restore and return. Callers come with interrupts disabled and the
// exception level clear, so the live Status already has bits 4..0 clear; the
// frame's Status comes back with the kernel's current interrupt mask (bits
// 15..8), which may have changed since the exception. Writing it sets EXL
// again, so EPC and the registers can be reloaded safely before eret.
	.macro	RESTORE_SOME_AND_RET
	mfc0	a0, CP0_STATUS
	RESTORE_SOME_AND_RET_STATUS_READ
	.endm

// The same, with the live Status already in a0.
	.macro	RESTORE_SOME_AND_RET_STATUS_READ
	lw	v0, TF_STATUS(sp)
	RESTORE_SOME_AND_RET_BOTH_READ
	.endm

// The same, with the live Status in a0 (only its interrupt mask counts)
// and the frame's Status in v0.
	.macro	RESTORE_SOME_AND_RET_BOTH_READ
	.set	push
	.set	noat
	.set	noreorder
	srl	a0, a0, 8
	ins	v0, a0, 8, 8
	mtc0	v0, CP0_STATUS
	lw	k0, TF_EPC(sp)
	mtc0	k0, CP0_EPC
	lw	ra, TF_R31(sp)
	lw	gp, TF_R28(sp)
	lw	t9, TF_R25(sp)
	lw	a3, TF_R7(sp)
	lw	a2, TF_R6(sp)
	lw	a1, TF_R5(sp)
	lw	a0, TF_R4(sp)
	lw	v1, TF_R3(sp)
	lw	v0, TF_R2(sp)
	// k0 and k1 are the kernel's, but a program can read them: whatever
	// kernel address the entry or a nested exception left there goes. k0
	// holds where the context resumes, which is its own address.
	move	k1, zero
	lw	sp, TF_R29(sp)
	eret
	.set	pop
	.endm

	.macro	RESTORE_ALL_AND_RET
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	RESTORE_SOME_AND_RET
	.endm

#endif
