# vtest_hi16: an HI16 relocation whose LO16 never comes.
#include <vmod_asm.h>
  .set noreorder
  .text
  .globl hi16_init
hi16_init:
  lui $t0, %hi(hi16_a)
  jr $ra
  move $v0, $zero
  .data
  .globl hi16_a
hi16_a: .word 0
MODULE_RECORD vtest_hi16, hi16_init, hi16_init
