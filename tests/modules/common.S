# vtest_common: a COMMON symbol, which modules must not carry.
#include <vmod_asm.h>
  .set noreorder
  .text
  .globl common_init
common_init:
  lui $t0, %hi(vtest_common_var)
  sw $zero, %lo(vtest_common_var)($t0)
  jr $ra
  move $v0, $zero
  .comm vtest_common_var, 4, 4
MODULE_RECORD vtest_common, common_init, common_init
