// The entry point of every test program. The kernel leaves sp on argc,
// followed by the argument pointers, a NULL, the environment pointers and
// a NULL. main(argc, argv, envp) runs on an 8-byte-aligned stack with the
// o32 argument save area below it; its result goes to exit.
	.text
	.set	noreorder
	.globl	_start
	.type	_start, @function
_start:
	lw	$a0, 0($sp)
	addiu	$a1, $sp, 4
	sll	$t0, $a0, 2
	addu	$a2, $a1, $t0
	addiu	$a2, $a2, 4
	lui	$t1, %hi(environ)
	sw	$a2, %lo(environ)($t1)
	li	$t0, -8
	and	$sp, $sp, $t0
	addiu	$sp, $sp, -16
	move	$fp, $zero
	jal	main
	nop
	jal	exit
	move	$a0, $v0
	.size	_start, . - _start

// vu_syscall(nr, a, b, c, d, e, f, g): nr goes to v0, a-d to a0-a3, e, f
// and g to the callee's stack slots 16, 20 and 24. On failure a3 is set and
// v0 holds the error number, which comes back negated.
	.globl	vu_syscall
	.type	vu_syscall, @function
vu_syscall:
	addiu	$sp, $sp, -32
	move	$v0, $a0
	move	$a0, $a1
	move	$a1, $a2
	move	$a2, $a3
	lw	$a3, 48($sp)
	lw	$t0, 52($sp)
	lw	$t1, 56($sp)
	lw	$t2, 60($sp)
	sw	$t0, 16($sp)
	sw	$t1, 20($sp)
	sw	$t2, 24($sp)
	syscall
	beqz	$a3, 1f
	nop
	subu	$v0, $zero, $v0
1:	jr	$ra
	addiu	$sp, $sp, 32
	.size	vu_syscall, . - vu_syscall
