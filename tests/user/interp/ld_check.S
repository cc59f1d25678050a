// A program interpreter for the loader's checks: it leaves a marker in its
// own data, then starts the program at AT_ENTRY with the stack untouched,
// as a real interpreter would after relocating it.
	.text
	.set	noreorder
	.globl	_start
	.type	_start, @function
_start:
	lui	$t0, %hi(ld_check_marker)
	li	$t1, 0x1d5eed
	sw	$t1, %lo(ld_check_marker)($t0)
	// Skip argc, the arguments and their NULL, the environment and its
	// NULL: the auxiliary vector follows.
	lw	$t0, 0($sp)
	sll	$t0, $t0, 2
	addu	$t0, $t0, $sp
	addiu	$t0, $t0, 8
1:	lw	$t1, 0($t0)
	bnez	$t1, 1b
	addiu	$t0, $t0, 4
2:	lw	$t1, 0($t0)
	beqz	$t1, 3f
	li	$t2, 9			// AT_ENTRY
	beq	$t1, $t2, 4f
	nop
	b	2b
	addiu	$t0, $t0, 8
4:	lw	$t9, 4($t0)
	jr	$t9
	nop
	// No entry: exit 127.
3:	li	$a0, 127
	li	$v0, 4001
	syscall
	.size	_start, . - _start

	.data
	.globl	ld_check_marker
ld_check_marker:
	.word	0
