// Exception vectors and the per-cause entries behind them. The vectors are
// copied to the exception base at start-up; each entry saves a trap_frame,
// sets kernel mode and calls its handler with the frame, which returns to
// exception_return.
#include <mips/asm-offsets.h>
#include <mips/mipsregs.h>
#include <mips/regdef.h>
#include <mips/stackframe.h>
#include <mips/thread_info.h>

	.set	noreorder

// The general vector's table, one entry address per Cause.ExcCode, and the
// stack pointer an exception taken in user mode loads. One 256-byte block
// holds both, so they share the upper half of their addresses (a block
// that size never straddles a change of it): the vector hands the entries
// that half, which reaches kernel_stack_top too.
	.section .bss, "aw", @nobits
	.align	8
	.globl	exception_handler_table
	.type	exception_handler_table, @object
exception_handler_table:
	.space	32 * 4
	.size	exception_handler_table, . - exception_handler_table
	.globl	kernel_stack_top
	.type	kernel_stack_top, @object
kernel_stack_top:
	.space	4
	.size	kernel_stack_top, . - kernel_stack_top

// General exception vector (copied to base + 0x180, 0x80 bytes at most):
// dispatch on Cause.ExcCode through exception_handler_table. Cause's low
// seven bits are ExcCode * 4 (bits 1-0 read as zero): inserted into the
// zero low half of the table's upper address they add the offset of its
// slot. Every entry starts with k0 holding that sum, the table's upper
// half plus ExcCode * 4, and k1 holding EPC (the jump has read its target
// before its delay slot overwrites it); the system-call entry uses both,
// the others start afresh with k0 and k1.
	.section .text.entry, "ax"
	.align	5
	.globl	general_exception_vector
general_exception_vector:
	.set	push
	.set	noat
	mfc0	k1, CP0_CAUSE
	lui	k0, %hi(exception_handler_table)
	ins	k0, k1, 0, 7
	lw	k1, %lo(exception_handler_table)(k0)
	jr	k1
	 mfc0	k1, CP0_EPC
	.set	pop
	.globl	general_exception_vector_end
general_exception_vector_end:

// The variant for CPUs with virtual-coherency exceptions (0x100 bytes at
// most): codes 31 and 14 are repaired here and return at once; the rest
// go on as from the plain vector, with the same k0 and k1.
	.align	5
	.globl	general_exception_vector_vce
general_exception_vector_vce:
	.set	push
	.set	noat
	mfc0	k1, CP0_CAUSE
	andi	k1, k1, 0x7c
	li	k0, 31 << 2
	beq	k1, k0, 1f
	 li	k0, 14 << 2
	beq	k1, k0, 2f
	 lui	k0, %hi(exception_handler_table)
	addu	k0, k0, k1
	lw	k1, %lo(exception_handler_table)(k0)
	jr	k1
	 mfc0	k1, CP0_EPC
	// Data coherency: invalidate the primary line, write back and
	// invalidate the secondary one.
1:	mtc0	zero, CP0_TAGLO
	mfc0	k0, CP0_BADVADDR
	li	k1, ~3
	and	k0, k0, k1
	ehb
	cache	0x09, 0(k0)
	cache	0x17, 0(k0)
	lui	k0, %hi(mips_vced_count)
	lw	k1, %lo(mips_vced_count)(k0)
	addiu	k1, k1, 1
	sw	k1, %lo(mips_vced_count)(k0)
	eret
	// Instruction coherency: write back and invalidate the secondary line.
2:	mfc0	k0, CP0_BADVADDR
	cache	0x17, 0(k0)
	lui	k0, %hi(mips_vcei_count)
	lw	k1, %lo(mips_vcei_count)(k0)
	addiu	k1, k1, 1
	sw	k1, %lo(mips_vcei_count)(k0)
	eret
	.set	pop
	.globl	general_exception_vector_vce_end
general_exception_vector_vce_end:

// What sits at base + 0x200 until the interrupt entry is installed.
	.align	3
	.globl	interrupt_vector_placeholder
interrupt_vector_placeholder:
	j	mips_exc_interrupt
	 nop

// Vector stubs a platform may copy for EJTAG debug exceptions and NMIs.
	.globl	ejtag_vector_stub
ejtag_vector_stub:
	j	mips_exc_ejtag
	 nop
	.globl	nmi_vector_stub
nmi_vector_stub:
	j	mips_exc_nmi
	 nop

// An entry that saves the frame, optionally keeps BadVAddr, sets the
// interrupt mode and prints a line, then tail-calls its handler with the
// frame.
	.macro	__BUILD_clear_cli
	CLI
	.endm
	.macro	__BUILD_clear_sti
	STI
	.endm
	.macro	__BUILD_clear_kmode
	KMODE
	.endm
	.macro	__BUILD_clear_none
	.endm

	.macro	BUILD_HANDLER name, handler, clear, badvaddr, verbose
	.align	5
	.globl	mips_exc_\name
	.type	mips_exc_\name, @function
mips_exc_\name:
	SAVE_ALL
	// BadVAddr is read while the exception level still holds interrupts
	// off: an interrupt taken after the mode change may raise an address
	// error or TLB exception of its own, which rewrites it.
	.if	\badvaddr
	mfc0	t0, CP0_BADVADDR
	sw	t0, TF_BADVADDR(sp)
	.endif
	__BUILD_clear_\clear
	.if	\verbose
	lui	a0, %hi(9f)
	addiu	a0, a0, %lo(9f)
	jal	mips_exc_verbose
	 lw	a1, TF_EPC(sp)
	.pushsection .rodata, "a"
9:	.asciz	"Got \name at %08lx\n"
	.popsection
	.endif
	move	a0, sp
	lui	ra, %hi(exception_return)
	j	\handler
	 addiu	ra, ra, %lo(exception_return)
	.size	mips_exc_\name, . - mips_exc_\name
	.endm

	.section .text.entry, "ax"
	BUILD_HANDLER addr_load, mips_do_address_error, kmode, 1, 0
	BUILD_HANDLER addr_store, mips_do_address_error, kmode, 1, 0
	BUILD_HANDLER bus_insn, mips_do_bus_error, cli, 0, 0
	BUILD_HANDLER bus_data, mips_do_bus_error, cli, 0, 0
	BUILD_HANDLER breakpoint, mips_do_breakpoint, sti, 0, 0
	BUILD_HANDLER reserved_insn, mips_do_reserved_insn, sti, 0, 0
	BUILD_HANDLER cop_unusable, mips_do_cop_unusable, sti, 0, 0
	BUILD_HANDLER overflow, mips_do_overflow, sti, 0, 0
	BUILD_HANDLER trap, mips_do_trap_insn, sti, 0, 0
	BUILD_HANDLER msa_fpe, mips_do_msa_fpe, cli, 0, 0
	BUILD_HANDLER ftlb, mips_do_ftlb, none, 0, 0
	BUILD_HANDLER msa_disabled, mips_do_msa_disabled, sti, 0, 0
	BUILD_HANDLER mdmx, mips_do_mdmx, sti, 0, 0
	BUILD_HANDLER watch, mips_do_watch, cli, 0, 0
	BUILD_HANDLER mcheck, mips_do_machine_check, cli, 0, 1
	BUILD_HANDLER dsp_disabled, mips_do_dsp, sti, 0, 0
	BUILD_HANDLER reserved, mips_do_reserved, sti, 0, 1

// Interrupts while the idle task may be in the rollback wait: an interrupt
// that lands between its flag test and its `wait` resumes at the start of
// the 32-byte routine, so the flag is tested again instead of sleeping.
	.align	5
	.globl	mips_exc_interrupt_rollback
	.type	mips_exc_interrupt_rollback, @function
mips_exc_interrupt_rollback:
	.set	push
	.set	noat
	mfc0	k0, CP0_EPC
	ori	k0, k0, 0x1f
	xori	k0, k0, 0x1f
	lui	k1, %hi(__mips_r4k_wait)
	addiu	k1, k1, %lo(__mips_r4k_wait)
	bne	k0, k1, 1f
	 nop
	mtc0	k0, CP0_EPC
1:	j	mips_exc_interrupt
	 nop
	.set	pop
	.size	mips_exc_interrupt_rollback, . - mips_exc_interrupt_rollback

// Interrupts: the frame on the interrupted stack, then the dispatcher on the
// interrupt stack unless we are on it already (a nested interrupt).
// s0 keeps the thread record's previous frame pointer, s1 this frame;
// interrupt_return relies on these two being the only callee-saved
// registers the entry itself changes.
	.align	5
	.globl	mips_exc_interrupt
	.type	mips_exc_interrupt, @function
mips_exc_interrupt:
	SAVE_ALL
	CLI
	lw	s0, TI_REGS(gp)
	lui	t0, %hi(interrupt_stack)
	lw	t0, %lo(interrupt_stack)(t0)
	ori	t1, sp, THREAD_MASK
	xori	t1, t1, THREAD_MASK
	beq	t0, t1, 1f
	 move	s1, sp
	addiu	sp, t0, THREAD_SIZE - KERNEL_STACK_RESERVE
1:	jal	ath79_irq_dispatch
	 sw	s1, TI_REGS(gp)
	j	interrupt_return
	 move	sp, s1
	.size	mips_exc_interrupt, . - mips_exc_interrupt

// Reserved instruction, fast path for RDHWR $3, $29 (the user TLS pointer),
// with k0 and k1 only. The instruction was just fetched from EPC, so reading
// it again cannot miss.
	.align	5
	.globl	mips_exc_ri_rdhwr
	.type	mips_exc_ri_rdhwr, @function
mips_exc_ri_rdhwr:
	.set	push
	.set	noat
	mfc0	k1, CP0_EPC
	andi	k0, k1, 1
	bnez	k0, 2f
	 nop
	lw	k0, 0(k1)
	lui	k1, 0x7c03
	ori	k1, k1, 0xe83b
	bne	k0, k1, mips_exc_reserved_insn
	 nop
1:	mfc0	k1, CP0_EPC
	lui	k0, %hi(kernel_stack_top)
	addiu	k1, k1, 4
	lw	k0, %lo(kernel_stack_top)(k0)
	mtc0	k1, CP0_EPC
	ori	k0, k0, THREAD_MASK
	xori	k0, k0, THREAD_MASK
	lw	v1, TI_TP_VALUE(k0)
	move	k0, zero	// a program must not see the thread record's address
	eret
	// Compressed form: two halfwords from EPC - 1.
2:	lhu	k0, -1(k1)
	lhu	k1, 1(k1)
	sll	k0, k0, 16
	or	k0, k0, k1
	lui	k1, 0x007d
	ori	k1, k1, 0x6b3c
	beq	k0, k1, 1b
	 nop
	j	mips_exc_reserved_insn
	 nop
	.set	pop
	.size	mips_exc_ri_rdhwr, . - mips_exc_ri_rdhwr

// EJTAG debug exception: reported and ignored, back through deret.
	.align	5
	.globl	mips_exc_ejtag
	.type	mips_exc_ejtag, @function
mips_exc_ejtag:
	SAVE_ALL
	move	a0, sp
	jal	mips_ejtag_report
	 nop
	RESTORE_TEMP
	RESTORE_AT
	RESTORE_STATIC
	.set	push
	.set	noat
	lw	ra, TF_R31(sp)
	lw	gp, TF_R28(sp)
	lw	t9, TF_R25(sp)
	lw	a3, TF_R7(sp)
	lw	a2, TF_R6(sp)
	lw	a1, TF_R5(sp)
	lw	a0, TF_R4(sp)
	lw	v1, TF_R3(sp)
	lw	v0, TF_R2(sp)
	lw	sp, TF_R29(sp)
	deret
	.set	pop
	.size	mips_exc_ejtag, . - mips_exc_ejtag

// Non-maskable interrupt: reported, never returns.
	.align	5
	.globl	mips_exc_nmi
	.type	mips_exc_nmi, @function
mips_exc_nmi:
	SAVE_ALL
	move	a0, sp
	jal	mips_nmi_report
	 nop
	.size	mips_exc_nmi, . - mips_exc_nmi
