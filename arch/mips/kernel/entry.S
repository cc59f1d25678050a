// The ways out of the kernel. Every exception handler returns to
// exception_return, the interrupt entry ends in interrupt_return and system
// calls leave through syscall_return_fast (scall32-o32.S), or syscall_return
// after work.
// Returning to user mode first runs the thread's pending work, testing the
// flags with interrupts off so nothing raised after the last test is missed.
#include <mips/asm-offsets.h>
#include <mips/mipsregs.h>
#include <mips/regdef.h>
#include <mips/stackframe.h>
#include <mips/thread_info.h>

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

	// Pending work; a2 holds the flags. A reschedule comes first and is
	// repeated while it is asked for again; anything else goes to
	// mips_notify_resume, after which the whole check runs again.
work_pending:
	andi	t0, a2, 1 << TIF_NEED_RESCHED
	beqz	t0, work_notify
	 nop
work_resched:
	jal	mips_schedule_from_return
	 nop
	di
	ehb
	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, _TIF_WORK_MASK
	beqz	t0, restore_all
	 andi	t0, a2, 1 << TIF_NEED_RESCHED
	bnez	t0, work_resched
	 nop
work_notify:
	move	a0, sp
	jal	mips_notify_resume
	 li	a1, 0
	b	resume_check
	 nop
	.size	exception_return, . - exception_return

// The end of the interrupt entry, with interrupts still off from it (the
// softirq loop, the one place they come on, turns them off again before it
// returns). Without work to run, the restore takes only s0 and s1 from the
// frame: the dispatcher's compiled code keeps s2-s7 and fp, so they still
// hold the frame's values. Work goes through the loop above and its full
// restore, since signal delivery and a tracer may rewrite the frame.
	.globl	interrupt_return
	.type	interrupt_return, @function
interrupt_return:
	lw	t0, TF_STATUS(sp)
	andi	t0, t0, KSU_USER
	bnez	t0, 2f
	 sw	s0, TI_REGS(gp)
1:	RESTORE_TEMP
	RESTORE_AT
	lw	s0, TF_R16(sp)
	lw	s1, TF_R17(sp)
	RESTORE_SOME_AND_RET
2:	lw	a2, TI_FLAGS(gp)
	andi	t0, a2, _TIF_WORK_MASK
	beqz	t0, 1b
	 nop
	b	work_pending
	 nop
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

// The work path of the system-call exit; the fast exit that comes here is
// with the system-call entry (scall32-o32.S).
	.globl	syscall_exit_work_partial
	// The fast exit comes with the result in v0 and a3 only: it goes into
	// the frame first, and an error's call number (still in the v0 slot)
	// into the register-0 slot for a restart. A caller that wrote its
	// result into the frame itself (syscall_return_fast) has v0 in that
	// slot already (a handler's call number, 4000 and up, never equals an
	// error number), and its register-0 slot stays as it is. Signal frames
	// and the slow paths read the callee-saved registers from the frame, so
	// they go there before any work.
	.type	syscall_exit_work_partial, @function
syscall_exit_work_partial:
	lw	t0, TF_R2(sp)
	sw	v0, TF_R2(sp)
	beqz	a3, 1f
	 sw	a3, TF_R7(sp)
	beq	t0, v0, 1f
	 nop
	sw	t0, TF_R0(sp)
1:	SAVE_STATIC
syscall_exit_work:
	lw	t0, TF_STATUS(sp)
	andi	t0, t0, KSU_USER
	beqz	t0, restore_all
	 li	t0, _TIF_WORK_SYSCALL_EXIT
	and	t0, a2, t0
	beqz	t0, work_pending
	 nop
	// The exit stop of a traced call; the loop then runs for any other
	// work, from a frame the tracer may have changed.
	jal	mips_syscall_trace_leave
	 move	a0, sp
	b	resume_user
	 nop
	.size	syscall_exit_work_partial, . - syscall_exit_work_partial

// A forked user task starts here on its first switch (v0: the switch state
// of the task switched away from): its frame is a copy of the parent's with
// a successful 0 result.
	.align	5
	.globl	mips_fork_first_return
	.type	mips_fork_first_return, @function
mips_fork_first_return:
	jal	mips_first_return_finish
	 move	a0, v0
	b	syscall_return
	 nop
	.size	mips_fork_first_return, . - mips_fork_first_return

// A new kernel thread: function in s0, argument in s1. When the function
// returns (after an exec has filled the frame) it leaves for user mode.
	.globl	mips_kthread_first_return
	.type	mips_kthread_first_return, @function
mips_kthread_first_return:
	jal	mips_first_return_finish
	 move	a0, v0
	jalr	s0
	 move	a0, s1
	b	syscall_return
	 nop
	.size	mips_kthread_first_return, . - mips_kthread_first_return
