# vtest_pair: two HI16 relocations and one LO16 of one symbol, and an
# R_MIPS_NONE that must leave its word alone. The init returns 0 when both
# lui instructions and the addiu were patched to the symbol's address and
# the untouched word still reads its marker.
#include <vmod_asm.h>
  .set noreorder
  .set noat
  .text
  .globl pair_init
pair_init:
  lui $t0, %hi(pair_target)
  lui $t1, %hi(pair_target)
  addiu $t0, $t0, %lo(pair_target)
  lui $t2, %hi(pair_word)
  lw $t2, %lo(pair_word)($t2)
  bne $t0, $t2, 1f
  sll $t1, $t1, 0
  # The second lui holds the carry-adjusted high half: what the first
  # register gained from the addiu is a sign-extended 16-bit value.
  subu $t3, $t0, $t1
  sra $t3, $t3, 15
  addiu $t3, $t3, 1
  sltiu $t3, $t3, 2
  beqz $t3, 1f
  nop
  lui $t4, %hi(pair_marker)
  lw $t4, %lo(pair_marker)($t4)
  lui $t5, 0x1234
  ori $t5, $t5, 0x5678
  bne $t4, $t5, 1f
  nop
  jr $ra
  move $v0, $zero
1:
  jr $ra
  li $v0, -22

  .globl pair_exit
pair_exit:
  jr $ra
  nop

  .data
  .balign 4
  .globl pair_target
pair_target:
  .word 0
pair_word:
  .word pair_target
  .globl pair_marker
pair_marker:
  .reloc pair_marker, R_MIPS_NONE, pair_target
  .word 0x12345678

MODULE_RECORD vtest_pair, pair_init, pair_exit
