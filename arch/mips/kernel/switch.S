// The context switch: everything a C caller expects to survive a call (s0-s7,
// fp, sp, ra) plus Status is saved in the outgoing task's switch state and
// loaded from the incoming one's; the caller-saved registers are dead across
// the call anyway. Runs with interrupts off.
#include <mips/asm-offsets.h>
#include <mips/mipsregs.h>
#include <mips/regdef.h>

	.set	noreorder
	.text
	.align	5
	.globl	mips_switch_context
	.type	mips_switch_context, @function
// a0: outgoing state, a1: incoming state, a2: incoming thread record.
mips_switch_context:
	mfc0	t1, CP0_STATUS
	sw	t1, THREAD_STATUS(a0)
	sw	s0, THREAD_S0(a0)
	sw	s1, THREAD_S1(a0)
	sw	s2, THREAD_S2(a0)
	sw	s3, THREAD_S3(a0)
	sw	s4, THREAD_S4(a0)
	sw	s5, THREAD_S5(a0)
	sw	s6, THREAD_S6(a0)
	sw	s7, THREAD_S7(a0)
	sw	sp, THREAD_SP(a0)
	sw	fp, THREAD_FP(a0)
	sw	ra, THREAD_RA(a0)

	move	gp, a2
	lw	s0, THREAD_S0(a1)
	lw	s1, THREAD_S1(a1)
	lw	s2, THREAD_S2(a1)
	lw	s3, THREAD_S3(a1)
	lw	s4, THREAD_S4(a1)
	lw	s5, THREAD_S5(a1)
	lw	s6, THREAD_S6(a1)
	lw	s7, THREAD_S7(a1)
	lw	sp, THREAD_SP(a1)
	lw	fp, THREAD_FP(a1)
	lw	ra, THREAD_RA(a1)

	addiu	t0, gp, THREAD_SIZE - KERNEL_STACK_RESERVE
	lui	t2, %hi(kernel_stack_top)
	sw	t0, %lo(kernel_stack_top)(t2)

	// The interrupt mask and enable stay as they are now (t1 still holds
	// the live Status: nothing here writes it); coprocessor enables and the
	// rest come from the incoming task.
	lw	t3, THREAD_STATUS(a1)
	xor	t1, t1, t3
	andi	t1, t1, ST0_IM | ST0_IE
	xor	t1, t1, t3
	mtc0	t1, CP0_STATUS
	ehb
	jr	ra
	 move	v0, a0
	.size	mips_switch_context, . - mips_switch_context
