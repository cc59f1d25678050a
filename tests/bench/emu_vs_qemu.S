// The two programs bench/emu-vs-qemu runs on this emulator and on Debian's
// qemu-system-mips (Malta board): a compute-bound loop (the running hash of
// the emulator benchmark, ROUNDS passes over 1 KiB) and, with EXCEPTIONS, an
// exception-bound one (ROUNDS system calls from user mode through a wired
// TLB entry, each returned from by its handler). They differ only in how
// they stop: QEMU resets the Malta board (run with -no-reboot, it exits),
// otherwise the core halts (interrupts off, no line enabled, wait).
//
// Linked at 0x80100000: the exception vector is at EBase + 0x180, the user
// code in the page at +0x1000, mapped at 0x00400000.
    .set noreorder
    .set noat
    .text
    .globl _start
base:
    .org 0x180
handler:  // break ends the run; a system call returns past itself
    mfc0 $26, $13
    andi $26, $26, 0x7c
    addiu $27, $zero, 9 << 2
    beq $26, $27, finish
    nop
    mfc0 $26, $14
    addiu $26, $26, 4
    mtc0 $26, $14
    eret
    .org 0x400
_start:  // Status: CU0, kernel mode, interrupts off
    lui $8, 0x1000
    mtc0 $8, $12
    ehb
#ifdef EXCEPTIONS
    // EBase here; wired entry 0: 0x00400000 (ASID 1) to the user page, valid,
    // dirty, cacheable; eret to it in user mode.
    la $8, base
    mtc0 $8, $15, 1
    mtc0 $zero, $0
    addiu $8, $zero, 1
    mtc0 $8, $6
    lui $8, 0x0040
    ori $8, $8, 1
    mtc0 $8, $10
    la $8, user
    li $9, 0x1fffffff
    and $8, $8, $9
    srl $8, $8, 12
    sll $8, $8, 6
    ori $8, $8, 0x1e
    mtc0 $8, $2
    mtc0 $zero, $3
    mtc0 $zero, $5
    ehb
    tlbwi
    lui $8, 0x0040
    mtc0 $8, $14
    addiu $8, $zero, 0x12
    mtc0 $8, $12
    ehb
    eret
#else
    la $4, buf
    li $2, 0x12345
    li $9, ROUNDS
outer:
    move $5, $4
    addiu $6, $zero, 256
inner:
    lw $7, 0($5)
    addiu $6, $6, -1
    addu $2, $2, $7
    sll $3, $2, 5
    xor $2, $2, $3
    srl $3, $2, 7
    addu $2, $2, $3
    sw $2, 0($5)
    bnez $6, inner
    addiu $5, $5, 4
    addiu $9, $9, -1
    bnez $9, outer
    nop
#endif
finish:
#ifdef QEMU
    li $8, 0xbf000500
    addiu $9, $zero, 0x42
    sw $9, 0($8)
1:  b 1b
    nop
#else
    di
    mtc0 $zero, $12
    ehb
    wait
1:  b 1b
    nop
#endif
    .org 0x1000
user:
    li $2, ROUNDS
2:  syscall
    addiu $2, $2, -1
    bnez $2, 2b
    nop
    break
    .data
    .align 12
buf:
    .space 1024
