// Room in the kernel text for the TLB handlers generated at boot, and the
// entry into the page-fault handler that they leave through when an
// access is not allowed by the page-table entry.
#include <mips/asm-offsets.h>
#include <mips/mipsregs.h>
#include <mips/regdef.h>
#include <mips/stackframe.h>

	.set	noreorder
	.section .text, "ax"

// Each space jumps to itself until its code is written.
	.align	5
	.globl	tlbmiss_handler_setup_pgd
	.type	tlbmiss_handler_setup_pgd, @function
tlbmiss_handler_setup_pgd:
	b	tlbmiss_handler_setup_pgd
	 nop
	.fill	16, 4, 0
	.globl	tlbmiss_handler_setup_pgd_end
tlbmiss_handler_setup_pgd_end:
	.size	tlbmiss_handler_setup_pgd, . - tlbmiss_handler_setup_pgd

	.align	5
	.globl	mips_tlb_modify_handler
	.type	mips_tlb_modify_handler, @function
mips_tlb_modify_handler:
	b	mips_tlb_modify_handler
	 nop
	.fill	126, 4, 0
	.globl	mips_tlb_modify_handler_end
mips_tlb_modify_handler_end:
	.size	mips_tlb_modify_handler, . - mips_tlb_modify_handler

	.globl	mips_tlb_store_handler
	.type	mips_tlb_store_handler, @function
mips_tlb_store_handler:
	b	mips_tlb_store_handler
	 nop
	.fill	126, 4, 0
	.globl	mips_tlb_store_handler_end
mips_tlb_store_handler_end:
	.size	mips_tlb_store_handler, . - mips_tlb_store_handler

	.globl	mips_tlb_load_handler
	.type	mips_tlb_load_handler, @function
mips_tlb_load_handler:
	b	mips_tlb_load_handler
	 nop
	.fill	126, 4, 0
	.globl	mips_tlb_load_handler_end
mips_tlb_load_handler_end:
	.size	mips_tlb_load_handler, . - mips_tlb_load_handler

// The page-fault entry: the load handler leaves through the first entry
// point (a read), the store and modify handlers through the second. Both
// save the frame, keep BadVAddr in it before anything can interrupt (an
// interrupt's own address error or TLB exception would rewrite it), enter
// kernel mode with the interrupt enable as it was, and call the page-fault
// handler with (frame, write flag, address).
	.macro	TLB_FAULT_ENTRY name, write
	.align	5
	.globl	\name
	.type	\name, @function
\name:
	SAVE_ALL
	mfc0	a2, CP0_BADVADDR
	sw	a2, TF_BADVADDR(sp)
	KMODE
	li	a1, \write
	move	a0, sp
	lui	ra, %hi(exception_return)
	j	__do_page_fault
	 addiu	ra, ra, %lo(exception_return)
	.size	\name, . - \name
	.endm

	TLB_FAULT_ENTRY mips_tlb_page_fault_entry, 0
	TLB_FAULT_ENTRY mips_tlb_page_fault_entry_store, 1
