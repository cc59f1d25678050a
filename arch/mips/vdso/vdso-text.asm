# The vDSO's text: the two signal-return trampolines, at fixed offsets the
# signal frames point at.
	.text
	.globl __vdso_rt_sigreturn
	.type __vdso_rt_sigreturn, @function
__vdso_rt_sigreturn:
	li $2, 4193
	syscall
	.size __vdso_rt_sigreturn, . - __vdso_rt_sigreturn
	.globl __vdso_sigreturn
	.type __vdso_sigreturn, @function
__vdso_sigreturn:
	li $2, 4119
	syscall
	.size __vdso_sigreturn, . - __vdso_sigreturn

	.section .note.Veska, "a", @note
	.balign 4
	.long 6, 4, 0
	.asciz "Veska"
	.balign 4
	.long VESKA_VERSION_CODE
