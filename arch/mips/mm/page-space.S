// Room in the kernel text for clear_page and copy_page, generated at boot
// for the processor found. Each jumps to itself until it is written.
	.set	noreorder
	.section .text, "ax"

	.align	5
	.globl	clear_page
	.type	clear_page, @function
clear_page:
	b	clear_page
	 nop
	.fill	72, 4, 0
	.globl	__clear_page_end
__clear_page_end:
	.size	clear_page, . - clear_page

	.globl	copy_page
	.type	copy_page, @function
copy_page:
	b	copy_page
	 nop
	.fill	336, 4, 0
	.globl	__copy_page_end
__copy_page_end:
	.size	copy_page, . - copy_page
