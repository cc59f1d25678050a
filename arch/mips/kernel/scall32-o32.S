// System-call entry, o32 convention: number in v0 (4000 + slot), arguments
// 1-4 in a0-a3, 5-8 in the caller's argument slots at user sp + 16..28;
// result in v0 with the error flag in a3. The callee-saved registers
// survive the C handlers by themselves and are stored into the frame only
// when some later path needs to read them.
#include <mips/asm-offsets.h>
#include <mips/mipsregs.h>
#include <mips/regdef.h>
#include <mips/stackframe.h>
#include <mips/syscall.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>
#include <veska/errno.h>

// Results from -1133 to -1 are errors.
#define SYSCALL_MAX_ERRNO 1133

	.set	noreorder
	.section .text.entry, "ax"

	.align	5
	.globl	mips_syscall_entry
	.type	mips_syscall_entry, @function
mips_syscall_entry:
	.set	push
	.set	noat
	// The frame, as every entry builds it, with EPC already past the
	// syscall instruction and the fourth argument kept for a restart. The
	// user case runs straight through; a call from kernel mode keeps its
	// stack and gp. The general vector left EPC in k1: a call from user
	// mode has it in the user segment, below 0x80000000, while kernel code
	// only runs above it (the image and modules, never a user page), so
	// its sign tells the two apart. k0 holds the table's upper address
	// half plus 8 * 4, which reaches kernel_stack_top, the frame's base.
	// t3 is stored first to take the end of the caller's argument area
	// while sp is still the caller's.
	bltz	k1, syscall_from_kernel
	 lw	k0, %lo(kernel_stack_top - 8 * 4)(k0)
	sw	t3, TF_R11 - TF_SIZE(k0)
	addiu	t3, sp, 32
	sw	sp, TF_R29 - TF_SIZE(k0)
	addiu	sp, k0, -TF_SIZE
	sw	gp, TF_R28(sp)
	// A task in user mode was switched to, and the switch sets
	// kernel_stack_top to its thread record + THREAD_SIZE -
	// KERNEL_STACK_RESERVE: the record lies at a fixed distance below the
	// frame.
	addiu	gp, sp, -(THREAD_SIZE - KERNEL_STACK_RESERVE - TF_SIZE)
syscall_frame:
	addiu	k1, k1, 4
	sw	v1, TF_R3(sp)
	sw	zero, TF_R0(sp)
	sw	k1, TF_EPC(sp)
	mfc0	k1, CP0_STATUS
	sw	v0, TF_R2(sp)
	sw	a0, TF_R4(sp)
	mfc0	v1, CP0_CAUSE
	sw	k1, TF_STATUS(sp)
	sw	a1, TF_R5(sp)
	sw	v1, TF_CAUSE(sp)
	sw	a2, TF_R6(sp)
	sw	a3, TF_R7(sp)
	sw	t9, TF_R25(sp)
	sw	ra, TF_R31(sp)
	sw	a3, TF_R26(sp)
	sw	$1, TF_R1(sp)
	.set	pop
	// The temporaries, Hi and Lo; t3 went in with the stack switch, t5-t7
	// go later, in the dispatch's delay slots, and every way out of the
	// dispatch stores them first.
	mfhi	v1
	sw	t0, TF_R8(sp)
	sw	t1, TF_R9(sp)
	sw	v1, TF_HI(sp)
	mflo	v1
	sw	t2, TF_R10(sp)
	sw	v1, TF_LO(sp)
	sw	t4, TF_R12(sp)
	sw	t8, TF_R24(sp)
	// Kernel mode, interrupts on: KSU, ERL and EXL clear, IE set, and CU0
	// set from the IE bit. Nothing before the handler's call depends on
	// the change (the frame, the thread record and the table are unmapped
	// kernel memory): the call's hazard barrier completes it, and the ways
	// that read the caller's stack first clear the hazard themselves.
	ori	k1, k1, 0x1f
	xori	k1, k1, 0x1e
	ins	k1, k1, 28, 1
	mtc0	k1, CP0_STATUS

	// The caller's argument area (the 32 bytes below t3) must pass the
	// address limit, whatever the call. The limit is 0 or 0x80000000, so
	// only an end with bit 31 set can fail it: the limit is read only then.
	bltz	t3, syscall_stack_limit
	 addiu	t2, v0, -SYSCALL_BASE

	// Of the entry work flags only the trace flag (bit 31) can be set
	// here: audit, secure computing and the tracepoints do not exist.
syscall_dispatch:
	lw	t8, TI_FLAGS(gp)
	bltz	t8, syscall_trace_entry
	 sltiu	t0, t2, NR_SYSCALLS
	// n < 360 < 512: inserted as n * 4 into the zero low half of the
	// table's upper address, it adds the slot's offset.
	.if	NR_SYSCALLS > 512
	.error	"the slot number no longer fits nine bits"
	.endif
	beqz	t0, syscall_enosys
	 lui	t1, %hi(sys_call_table)
	ins	t1, t2, 2, 9
	lw	t9, %lo(sys_call_table)(t1)
	// Only a handler of more than four argument words reads the stack
	// arguments; the others are called without fetching them. One test
	// finds both the mark and a zero slot: rotated right by one, a marked
	// word (bit 0 set) is negative, a zero one stays zero, and a handler's
	// word-aligned address is positive.
	.if	SYSCALL_STACK_ARGS != 1
	.error	"the stack-argument mark must be bit 0"
	.endif
	rotr	t0, t9, 1
	blez	t0, syscall_slot_marked
	 sw	t5, TF_R13(sp)
	sw	t6, TF_R14(sp)
syscall_call:
	jalr.hb	t9
	 sw	t7, TF_R15(sp)

	// Results from -1133 to -1 become the positive error number with a3
	// set. They stay in v0 and a3 only: nothing reads the frame's v0 and
	// a3 slots before the exit, which writes them (and, for an error, the
	// call number into the register-0 slot for a restart) only when it has
	// work to do (syscall_exit_work_partial).
	.globl	syscall_result
syscall_result:
	sltiu	t0, v0, -SYSCALL_MAX_ERRNO
	xori	a3, t0, 1
	bnez	t0, syscall_return_regs
	 di	t1
	subu	v0, zero, v0

// The common exit of system calls. The temporaries, at and hi/lo are not
// given back, but a program can read every register and the handlers
// leave kernel addresses there: they come back cleared, which costs less
// than reloading them. After exit work everything comes back from the
// frame. The result path comes here with the result in v0 and a3; callers
// that wrote it into the frame themselves enter at syscall_return_fast.
// Every way in has already disabled interrupts (the di in a delay slot),
// with the live Status in t1.
syscall_return_regs:
	ehb
	lw	a2, TI_FLAGS(gp)
	// Of the work bits above the low half only the trace bit, the sign,
	// is ever set (the context-tracking and tracepoint bits never are);
	// the low half fits an immediate.
	.if	(_TIF_ALLWORK_MASK & 0x7fff0000) != 0x04080000
	.error	"a work flag in the high half other than the trace bit"
	.endif
	andi	t0, a2, _TIF_ALLWORK_MASK & 0xffff
	// The delay slots start the restore; the work path restores
	// everything from the frame.
	bltz	a2, syscall_exit_work_partial
	 lw	t2, TF_STATUS(sp)
	bnez	t0, syscall_exit_work_test
	 srl	t1, t1, 8
	// The frame's Status with the live interrupt mask; it sets the
	// exception level again, so the rest is reloaded safely before eret.
	ins	t2, t1, 8, 8
	mtc0	t2, CP0_STATUS
	lw	k0, TF_EPC(sp)
	mtc0	k0, CP0_EPC
	CLEAR_TEMP_HI_LO
	CLEAR_AT
	lw	ra, TF_R31(sp)
	lw	gp, TF_R28(sp)
	lw	t9, TF_R25(sp)
	lw	a2, TF_R6(sp)
	lw	a1, TF_R5(sp)
	lw	a0, TF_R4(sp)
	lw	v1, TF_R3(sp)
	// k0 holds the program's own resume address; k1 whatever the kernel
	// left there.
	move	k1, zero
	lw	sp, TF_R29(sp)
	eret

	// Work other than the trace bit: a reschedule alone on the way back to
	// a program (the woken partner of a pipe or futex waits to run) needs
	// neither the frame's static registers nor the whole restore.
	// schedule() keeps the callee-saved registers, so they stay the
	// program's, with s0 and s1 lent for the result across the call; then
	// the exit starts again, flags and all, and whatever else is due by
	// then takes the work path from the registers as they came. A call
	// from kernel mode takes the work path, which does no work for it. t0
	// holds the work bits, none of them in the high half; t2 the frame's
	// Status.
syscall_exit_work_test:
	xori	t0, t0, 1 << TIF_NEED_RESCHED
	bnez	t0, syscall_exit_work_partial
	 andi	t3, t2, KSU_USER
	beqz	t3, syscall_exit_work_partial
	 sw	s0, TF_R16(sp)
	sw	s1, TF_R17(sp)
	move	s0, v0
	jal	mips_schedule_from_return
	 move	s1, a3
	move	v0, s0
	move	a3, s1
	lw	s0, TF_R16(sp)
	lw	s1, TF_R17(sp)
	b	syscall_return_regs
	 di	t1

	.globl	syscall_return_fast
	.type	syscall_return_fast, @function
syscall_return_fast:
	lw	v0, TF_R2(sp)
	lw	a3, TF_R7(sp)
	b	syscall_return_regs
	 di	t1
	.size	syscall_return_fast, . - syscall_return_fast

syscall_from_kernel:
	.set	push
	.set	noat
	sw	t3, TF_R11 - TF_SIZE(sp)
	addiu	t3, sp, 32
	sw	sp, TF_R29 - TF_SIZE(sp)
	addiu	sp, sp, -TF_SIZE
	b	syscall_frame
	 sw	gp, TF_R28(sp)
	.set	pop

// A marked slot, or a zero one (not implemented). t5 is stored (the
// branch's delay slot), t6 here, t7 on the way to the call.
syscall_slot_marked:
	beqz	t9, syscall_enosys_t7
	 sw	t6, TF_R14(sp)
// Arguments 5-8 into the argument area: the four words below t3, which
// passed the address limit; a word that cannot be read reads as 0. The
// words go through t4, t5, t0 and t1. The caller's stack is read only
// once the mode change is complete.
	ehb
	xori	t9, t9, SYSCALL_STACK_ARGS
3:	lw	t4, -16(t3)
4:	lw	t5, -12(t3)
5:	lw	t0, -8(t3)
6:	lw	t1, -4(t3)
7:	sw	t4, TF_ARG4(sp)
	sw	t5, TF_ARG5(sp)
	sw	t0, TF_ARG6(sp)
	b	syscall_call
	 sw	t1, TF_ARG7(sp)

// A traced call stops before it runs. The tracer may rewrite any register
// meanwhile, the number too: the stack arguments are fetched whatever the
// call, the call takes its number and arguments from the frame, and the
// callee-saved registers are reloaded from there so that the exit, which
// stores them again, keeps what the tracer wrote.
syscall_trace_entry:
	ehb
	sw	t5, TF_R13(sp)
	sw	t6, TF_R14(sp)
	sw	t7, TF_R15(sp)
13:	lw	t4, -16(t3)
14:	lw	t8, -12(t3)
15:	lw	t0, -8(t3)
16:	lw	t1, -4(t3)
17:	sw	t4, TF_ARG4(sp)
	sw	t8, TF_ARG5(sp)
	sw	t0, TF_ARG6(sp)
	sw	t1, TF_ARG7(sp)
	SAVE_STATIC
	move	a0, sp
	jal	mips_syscall_trace_enter
	 move	a1, v0
	RESTORE_STATIC
	addiu	t2, v0, -SYSCALL_BASE
	lw	a0, TF_R4(sp)
	lw	a1, TF_R5(sp)
	lw	a2, TF_R6(sp)
	sltiu	t0, t2, NR_SYSCALLS
	beqz	t0, syscall_enosys_saved
	 lw	a3, TF_R7(sp)
	sll	t0, t2, 2
	lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t9, %lo(sys_call_table)(t1)
	beqz	t9, syscall_enosys_saved
	 ins	t9, zero, 0, 1
	jalr	t9
	 nop
	b	syscall_result
	 nop

// From the dispatch both store t5-t7 first: they may come before it did.
syscall_enosys:
	sw	t5, TF_R13(sp)
	sw	t6, TF_R14(sp)
syscall_enosys_t7:
	sw	t7, TF_R15(sp)
syscall_enosys_saved:
	li	t0, ENOSYS
	b	syscall_fail
	 nop
// The argument area's end has bit 31 set: it fails the limit unless the
// limit is 0 (a kernel caller's).
syscall_stack_limit:
	lw	t1, TI_ADDR_LIMIT(gp)
	and	t1, t1, t3
	beqz	t1, syscall_dispatch
	 nop
syscall_bad_stack:
	sw	t5, TF_R13(sp)
	sw	t6, TF_R14(sp)
	sw	t7, TF_R15(sp)
	li	t0, EFAULT
syscall_fail:
	sw	t0, TF_R2(sp)
	li	t0, 1
	b	syscall_return_fast
	 sw	t0, TF_R7(sp)
	.size	mips_syscall_entry, . - mips_syscall_entry

	// An argument word that faults reads as 0.
	.section .text.fixup, "ax"
9:	b	4b
	 move	t4, zero
10:	b	5b
	 move	t5, zero
11:	b	6b
	 move	t0, zero
12:	b	7b
	 move	t1, zero
19:	b	14b
	 move	t4, zero
20:	b	15b
	 move	t8, zero
21:	b	16b
	 move	t0, zero
22:	b	17b
	 move	t1, zero
	.previous
	EX_TABLE(3b, 9b)
	EX_TABLE(4b, 10b)
	EX_TABLE(5b, 11b)
	EX_TABLE(6b, 12b)
	EX_TABLE(13b, 19b)
	EX_TABLE(14b, 20b)
	EX_TABLE(15b, 21b)
	EX_TABLE(16b, 22b)

// Slot 0: the indirect call syscall(number, ...). The target sees its
// arguments shifted down by one; so do a restart and a tracer, through the
// frame. A nested indirect call or an unknown number is not implemented.
	.section .text.entry, "ax"
	.align	5
	.globl	sys_syscall
	.type	sys_syscall, @function
sys_syscall:
	addiu	t2, a0, -SYSCALL_BASE
	sltiu	t0, t2, NR_SYSCALLS
	beqz	t0, 1f
	 sll	t0, t2, 2
	beqz	t2, 1f
	 lui	t1, %hi(sys_call_table)
	addu	t1, t1, t0
	lw	t9, %lo(sys_call_table)(t1)
	ins	t9, zero, 0, 1
	sw	a0, TF_R2(sp)
	move	a0, a1
	move	a1, a2
	move	a2, a3
	lw	a3, TF_ARG4(sp)
	lw	t0, TF_ARG5(sp)
	lw	t1, TF_ARG6(sp)
	lw	t3, TF_ARG7(sp)
	sw	t0, TF_ARG4(sp)
	sw	t1, TF_ARG5(sp)
	sw	t3, TF_ARG6(sp)
	sw	a0, TF_R4(sp)
	sw	a1, TF_R5(sp)
	sw	a2, TF_R6(sp)
	sw	a3, TF_R7(sp)
	jr	t9
	 sw	a3, TF_R26(sp)
1:	jr	ra
	 li	v0, -ENOSYS
	.size	sys_syscall, . - sys_syscall

// Calls whose successful result is a value, not a status: the old word of
// an atomic set, the clock-tick count, the time in seconds. Such a value
// may fall anywhere, -1133..-1 included, and must not be taken for an
// error. The C function takes, after its arguments, the address of a flag
// it sets when its result is such a value; the result then leaves as it
// stands with a3 clear, and everything else through the usual rule. Only
// these calls pass through here.
	.macro	VALUE_RESULT name, func, flag
	.align	5
	.globl	\name
	.type	\name, @function
\name:
	addiu	sp, sp, -24
	sw	ra, 20(sp)
	sw	zero, 16(sp)
	jal	\func
	 addiu	\flag, sp, 16
	lw	ra, 20(sp)
	lw	t0, 16(sp)
	bnez	t0, 1f
	 addiu	sp, sp, 24
	jr	ra
	 nop
1:	sw	v0, TF_R2(sp)
	b	syscall_return_fast
	 sw	zero, TF_R7(sp)
	.size	\name, . - \name
	.endm

	VALUE_RESULT sys_sysmips, mips_sysmips, a3
	VALUE_RESULT mips_times_entry, sys_times, a1
	VALUE_RESULT mips_time_entry, sys_time, a1

// fork and clone: the child's frame is a copy of this one, so it must hold
// the caller's callee-saved registers too.
	.align	5
	.globl	mips_fork_entry
	.type	mips_fork_entry, @function
mips_fork_entry:
	SAVE_STATIC
	j	sys_fork
	 nop
	.size	mips_fork_entry, . - mips_fork_entry

	.globl	mips_clone_entry
	.type	mips_clone_entry, @function
mips_clone_entry:
	SAVE_STATIC
	j	sys_clone
	 nop
	.size	mips_clone_entry, . - mips_clone_entry

// sigreturn and rt_sigreturn restore the whole interrupted context, so they
// leave through the full restore: no result is stored and the callee-saved
// registers come back too. The context is read into a shadow frame below
// this one, so one that cannot be read leaves the frame as it was; without
// exit work the registers are restored from the shadow itself, with work
// they are copied into the frame first and leave as any other call.
	.align	5
	.globl	mips_sigreturn_entry
	.type	mips_sigreturn_entry, @function
mips_sigreturn_entry:
	addiu	sp, sp, -TF_SIZE
	move	a0, sp
	jal	mips_sys_sigreturn
	 addiu	a1, sp, TF_SIZE
	b	sigreturn_exit
	 addiu	a1, sp, TF_SIZE
	.size	mips_sigreturn_entry, . - mips_sigreturn_entry

	.globl	mips_rt_sigreturn_entry
	.type	mips_rt_sigreturn_entry, @function
mips_rt_sigreturn_entry:
	addiu	sp, sp, -TF_SIZE
	move	a0, sp
	jal	mips_sys_rt_sigreturn
	 addiu	a1, sp, TF_SIZE
	addiu	a1, sp, TF_SIZE
	// v0: whether the shadow at sp holds the restored context; a1: the
	// frame.
sigreturn_exit:
	beqz	v0, 2f
	 nop
	di
	ehb
	lw	a2, TI_FLAGS(gp)
	li	t0, _TIF_ALLWORK_MASK
	and	t0, a2, t0
	bnez	t0, 1f
	 lw	t1, TF_STATUS(a1)
	// Status is the frame's: sigreturn may have changed it there, and
	// nothing else of the frame is restored.
	j	restore_all
	 sw	t1, TF_STATUS(sp)
1:	jal	mips_sigreturn_commit
	 move	a0, sp
	j	syscall_return
	 addiu	sp, sp, TF_SIZE
	// A context that could not be read: the program's callee-saved
	// registers are still live (the C code kept them) and go into the
	// frame, which the SIGSEGV on its way saves and the exit restores.
2:	addiu	sp, sp, TF_SIZE
	SAVE_STATIC
	j	syscall_return
	 nop
	.size	mips_rt_sigreturn_entry, . - mips_rt_sigreturn_entry
