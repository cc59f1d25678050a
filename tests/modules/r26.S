# vtest_r26: a call to a symbol that is not on an instruction boundary.
#include <vmod_asm.h>
  .set noreorder
  .text
  .globl r26_init
r26_init:
  jal r26_odd
  nop
  jr $ra
  move $v0, $zero
  .data
  .byte 0
  .globl r26_odd
r26_odd: .byte 0
MODULE_RECORD vtest_r26, r26_init, r26_init
