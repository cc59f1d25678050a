# vtest_fixup: loads that may fault, each with its fix-up entry. A bus error
# of fixup_load resumes through "__dbe_table"; a fault on a user address in
# fixup_user_load or in the init block's own load resumes through
# "__ex_table", which the loader sorts and whose init entry it trims once
# the init block is gone. Each returns the word loaded, or -14.
#include <vmod_asm.h>
  .set noreorder
  .text
  .globl fixup_load
fixup_load:
1: lw $v0, 0($a0)
  jr $ra
  nop
2: jr $ra
  li $v0, -14

  .globl fixup_user_load
fixup_user_load:
3: lw $v0, 0($a0)
  jr $ra
  nop
4: jr $ra
  li $v0, -14

  .section .init.text, "ax", @progbits
init_load:
5: lw $v0, 0($a0)
  jr $ra
  nop
6: jr $ra
  li $v0, -14

  .globl fixup_init
fixup_init:
  addiu $sp, $sp, -24
  sw $ra, 20($sp)
  jal init_load
  li $a0, 0x1000
  li $t0, -14
  lw $ra, 20($sp)
  addiu $sp, $sp, 24
  bne $v0, $t0, 7f
  nop
  jr $ra
  move $v0, $zero
7: jr $ra
  li $v0, -22

  .text
  .globl fixup_exit
fixup_exit:
  jr $ra
  nop

  .section __dbe_table, "a", @progbits
  .balign 4
  .word 1b, 2b
  .section __ex_table, "a", @progbits
  .balign 4
  .word 5b, 6b
  .word 3b, 4b

  .section .rodata.kstrtab, "a", @progbits
name_load: .asciz "fixup_load"
name_user_load: .asciz "fixup_user_load"
  .section __ksymtab, "a", @progbits
  .balign 4
  .word fixup_load, name_load
  .word fixup_user_load, name_user_load

MODULE_RECORD vtest_fixup, fixup_init, fixup_exit
