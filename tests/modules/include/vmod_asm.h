// The module record for modules written in assembly: the name at 12, the
// init function at 208 and the exit function at 316 of a 324-byte record,
// everything else zero.
.macro MODULE_RECORD name, init, exit
  .pushsection .gnu.linkonce.this_module, "aw", @progbits
  .balign 4
  .globl __this_module
__this_module:
  .space 12
  .asciz "\name"
  .org 208
  .long \init
  .org 316
  .long \exit
  .org 324
  .popsection
.endm
