// The vDSO image built beside the kernel, in a page of its own.
	.section .data..page_aligned, "aw"
	.balign 4096
	.globl mips_vdso_image_start
mips_vdso_image_start:
	.incbin "vdso.so"
	.balign 4096
	.globl mips_vdso_image_end
mips_vdso_image_end:
