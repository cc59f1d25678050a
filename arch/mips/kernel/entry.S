// The ways out of the kernel. Every exception handler returns to
// exception_return, the interrupt entry ends in interrupt_return and system
// calls leave through syscall_return_fast (or syscall_return after work).
// Returning to user mode first runs the thread's pending work, testing the
// flags with interrupts off so nothing raised after the last test is missed.
#include <asm/asm-offsets.h>
#include <asm/mipsregs.h>
#include <asm/regdef.h>
#include <asm/stackframe.h>
#include <asm/thread_info.h>

	.set	noreorder
	.section .text.entry, "ax"

	.align	5
	.globl	exception_return
	.type	exception_return, @function
exception_return:
	di
	ehb
	// The kernel is not preemptible: a return to kernel mode never
	// reschedules, whatever the flags say.
resume_check:
	lw	t0, TF_STATUS(sp)
	andi	t0, t0, KSU_USER
	beqz	t0, restore_all
	 nop
resume_user:
	di
	ehb
	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, _TIF_WORK_MASK
	bnez	t0, work_pending
	 nop
	.globl	restore_all
restore_all:
	RESTORE_ALL_AND_RET

	// Pending work; a2 holds the flags. mips_notify_resume handles what
	// the image can serve and the loop tests again.
work_pending:
	move	a0, sp
	jal	mips_notify_resume
	 li	a1, 0
	b	resume_check
	 nop
	.size	exception_return, . - exception_return

	.globl	interrupt_return
	.type	interrupt_return, @function
interrupt_return:
	b	resume_check
	 sw	s0, TI_REGS(gp)
	.size	interrupt_return, . - interrupt_return

	.align	5
	.globl	syscall_return
	.type	syscall_return, @function
syscall_return:
	di
	ehb
	lw	a2, TI_FLAGS(gp)
	li	t0, _TIF_ALLWORK_MASK
	and	t0, a2, t0
	bnez	t0, syscall_exit_work
	 nop
	b	restore_all
	 nop
	.size	syscall_return, . - syscall_return

// The common exit of system calls: with no work only the registers the
// system-call convention gives back are restored.
	.align	5
	.globl	syscall_return_fast
	.type	syscall_return_fast, @function
syscall_return_fast:
	di
	ehb
	lw	a2, TI_FLAGS(gp)
	li	t0, _TIF_ALLWORK_MASK
	and	t0, a2, t0
	// The delay slot starts the restore; the work path reloads a0.
	bnez	t0, syscall_exit_work_partial
	 mfc0	a0, CP0_STATUS
	RESTORE_SOME_AND_RET_STATUS_READ

	// Signal frames and the slow paths read the callee-saved registers
	// from the frame, so they go there before any work.
syscall_exit_work_partial:
	SAVE_STATIC
syscall_exit_work:
	lw	t0, TF_STATUS(sp)
	andi	t0, t0, KSU_USER
	beqz	t0, restore_all
	 li	t0, _TIF_WORK_SYSCALL_EXIT
	and	t0, a2, t0
	beqz	t0, work_pending
	 nop
	// Only the exit trace is asked for, and nothing in this image reports
	// it; the loop still runs for any other work.
	b	resume_user
	 nop
	.size	syscall_return_fast, . - syscall_return_fast

// A forked user task starts here on its first switch: its frame is a copy of
// the parent's with a successful 0 result.
	.align	5
	.globl	mips_fork_first_return
	.type	mips_fork_first_return, @function
mips_fork_first_return:
	b	syscall_return
	 nop
	.size	mips_fork_first_return, . - mips_fork_first_return

// A new kernel thread: function in s0, argument in s1. When the function
// returns (after an exec has filled the frame) it leaves for user mode.
	.globl	mips_kthread_first_return
	.type	mips_kthread_first_return, @function
mips_kthread_first_return:
	jalr	s0
	 move	a0, s1
	b	syscall_return
	 nop
	.size	mips_kthread_first_return, . - mips_kthread_first_return
