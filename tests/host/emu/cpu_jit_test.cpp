// A loop that a conditional branch closes inside its page runs as host code
// (whole rounds while the budget covers them). These tests hold it to the
// one-at-a-time semantics: run whole and in budget slices (slices of one run
// no round as host code at all) every program ends in the same state at the
// same count, and a store over any word of a loop takes effect.
#include "cpu_fixture.h"

namespace emu::test {
namespace {

// Loops of every kind the host code runs: byte, half and word loads and
// stores with sign extension, every ALU operation it takes with $zero and
// immediates, shifts by a register and conditional moves, every branch
// with ALU, load and store slots, taken and not; a loop with branches
// inside it (forward, back to its start, out of it);
// and loops it stops in the middle of: loads that alternate between two
// pages, a slot load from a device, a loop with too many registers, and a
// loop that writes over its own next instruction.
const char kLoops[] = R"(
  li $8, 0x80100000
  li $9, 0x80101000
  li $16, 16              # fill 64 bytes, words with the top bits of
  li $10, 0x80ff7f01      # their bytes set and clear
  move $12, $8
1:
  sw $10, 0($12)
  addiu $10, $10, 0x0101
  addiu $16, $16, -1
  bgtz $16, 1b
  addiu $12, $12, 4       # slot: ALU
  li $16, 16
  move $12, $8
2:
  lb $13, 0($12)
  lbu $14, 1($12)
  lh $15, 2($12)
  lhu $17, 2($12)
  addu $18, $18, $13
  subu $18, $18, $14
  xor $19, $19, $15
  or $20, $20, $17
  addiu $16, $16, -1
  bnez $16, 2b
  addiu $12, $12, 4
  li $16, 10
  li $2, 0x9e3779b9
3:
  mul $3, $2, $16
  sra $4, $3, 3
  srl $5, $3, 29
  sll $6, $5, 4
  nor $7, $4, $6
  addu $11, $11, $7
  and $3, $7, $2
  andi $4, $7, 0xff0f
  ori $5, $4, 0x8001
  xori $6, $5, 0xffff
  addu $11, $11, $6
  slt $7, $6, $2
  sltu $3, $6, $2
  slti $4, $3, -5
  sltiu $5, $4, -5
  addu $11, $11, $7
  addu $11, $11, $3
  addu $11, $11, $4
  addu $11, $11, $5
  subu $7, $0, $11
  or $3, $0, $0
  and $4, $7, $0
  slt $5, $0, $7
  addu $11, $11, $5
  subu $5, $4, $5         # written register: the second operand
  sra $6, $6, 2
  addu $11, $11, $5
  addu $11, $11, $6
  xor $3, $16, $11
  addu $11, $3, $11
  ori $4, $3, 0
  addu $11, $11, $4
  lui $6, 0x8765
  xor $2, $2, $6
  addiu $16, $16, -1
  bne $16, $0, 3b
  sll $2, $2, 1
  li $16, 0
  li $17, 12
4:
  addiu $16, $16, 1
  sw $16, 0($9)           # stores to the second page
  bne $16, $17, 4b
  lw $27, 0($8)           # slot: load from the first
  li $16, -8
  li $17, 0
  li $31, 1
5:
  addiu $16, $16, 2
  slt $27, $16, $0
  beq $27, $31, 5b
  addu $17, $17, $16
  li $16, -5
6:
  addiu $16, $16, 1
  bltz $16, 6b
  sb $16, 16($8)          # slot: byte store
  li $16, 5
7:
  sh $16, 20($8)
  bgez $16, 7b
  addiu $16, $16, -1      # slot: writes the branch's register
  li $16, -6
  li $29, 0
8:
  addiu $16, $16, 3
  blez $16, 8b
  addiu $29, $29, 1
  li $21, 3
9:
  addiu $21, $21, -1
  slti $16, $21, 1
  beqz $16, 9b
  nop
  li $16, 6
  li $23, 0
10:
  lw $13, 4($8)           # two pages in turn: the last data page misses
  lw $14, 4($9)
  addu $22, $13, $14
  addiu $16, $16, -1
  bnez $16, 10b
  addu $23, $23, $22
  lui $4, 0xbf00
  li $16, 4
11:
  addiu $16, $16, -1
  bnez $16, 11b
  lw $5, 0x200($4)        # slot: a device load
  li $16, 3
12:
  addu $24, $1, $2        # more registers than the host code holds
  addu $25, $3, $4
  addu $28, $5, $6
  addiu $16, $16, -1
  bnez $16, 12b
  addu $30, $7, $24
  li $16, 12
  li $30, 11
  li $1, 0
  li $3, 0
  li $7, 0
14:
  addiu $16, $16, -1
  andi $13, $16, 1
  beqz $13, 15f           # forward inside the loop: even counters skip one
  addiu $13, $13, 7       # slot: writes the branch's register
  addiu $1, $1, 5
15:
  beq $16, $30, 17f       # the first round skips the next branch, so that
  andi $13, $16, 4        # the loop the last one closes is compiled whole
  bnez $13, 14b           # back to the start from the middle
  sw $16, 24($8)          # slot: store
17:
  beq $16, $0, 16f        # out of the loop
  lw $14, 24($8)          # slot: load
  addu $3, $3, $14
  addiu $7, $7, 1
  b 14b
  nop
16:
  li $2, 5
18:
  bnez $2, 18b            # a loop of a branch and its slot alone
  addiu $2, $2, -1
  la $12, patch
  lw $13, 0($12)
  li $16, 5
  li $25, 0
13:
  addiu $13, $13, 1
  sw $13, 0($12)          # over the word after it: its immediate grows
patch:
  addiu $25, $25, 0
  addiu $16, $16, -1
  bnez $16, 13b
  nop
  li $16, 6
  li $4, 0
  li $10, 0
  li $6, -37
19:
  sllv $24, $6, $16       # amounts past 31 too
  srlv $27, $24, $6
  srav $28, $24, $16
  addu $4, $4, $27
  xor $4, $4, $28
  andi $11, $16, 1
  addiu $28, $0, 3
  movz $28, $16, $11      # even counters
  addu $10, $10, $28
  addiu $27, $0, 5
  movn $27, $24, $11      # odd ones
  xor $10, $10, $27
  movz $6, $6, $0
  movn $6, $0, $0
  addiu $6, $6, 11
  addiu $16, $16, -1
  bnez $16, 19b
  addu $4, $4, $10
  sw $4, 32($8)
  sw $10, 36($8)
  done
)";

// Runs the loop twice; in between the program replaces a word in its middle
// and its delay slot, neither of them the loop's first word or the next.
const char kRewriteLoop[] = R"(
  li $10, 2
  la $15, body
0:
  li $16, 4
1:
  addiu $17, $17, 1
  addiu $20, $20, 2
body:
  addiu $18, $18, 1       # replaced by addiu $18, $18, 10
  addiu $16, $16, -1
  bnez $16, 1b
  addiu $19, $19, 1       # replaced by addiu $19, $19, 100
  addiu $10, $10, -1
  beqz $10, 2f
  nop
  li $11, 0x2652000a
  sw $11, 0($15)
  li $11, 0x26730064
  sw $11, 12($15)
  b 0b
  nop
2:
  done
)";

// Ordinary code, run often enough for its blocks to be compiled: calls
// (jal, jalr, bal, jr) within its page and into the next one, a block
// that runs on from the end of its page into the next, every
// operation class a block takes (ALU, shifts and rotates by amounts and
// registers, bit fields, the multiplier and divider with a divisor of 0
// and INT_MIN / -1, byte, half and word loads and stores on two pages,
// through kseg1 and from a device, lwl/lwr at each of the four byte offsets, into a held
// register and into $0, swl/swr at each, ll and sc (one failing), Count,
// Status and EPC, di, EPC
// written, an ei that lets nothing in and one that lets a pending
// interrupt in, di, mfc0 and mtc0 in delay slots), a write of Status (a
// stop), branch-likely
// forms taken
// and not, a branch-and-link not taken, and operations blocks stop before:
// overflows, misaligned accesses (the handler counts them in $30 and goes
// on after them). Late in the run, the program rewrites an immediate of a
// function whose block has been compiled.
const char kBlocks[] = R"(
  li $8, 0x80100000
  li $9, 0x80101000
  li $16, 300
  li $30, 0
  la $25, far
  la $29, patch
top:
  jal alu
  move $4, $16
  jalr $25
  nop
  jal mem
  nop
  bal md
  nop
  jal traps
  nop
  jal straddle
  nop
  bltzal $16, top         # never taken, links all the same
  nop
  li $17, 50              # after 250 rounds: compiled by then
  bne $16, $17, 1f
  nop
  li $18, 0x242103e8      # addiu $1, $1, 1000
  sw $18, 0($29)
1:
  addiu $16, $16, -1
  bnez $16, top
  nop
  sw $2, 48($8)
  sw $3, 52($8)
  done

alu:
  addu $2, $2, $4
  subu $3, $3, $2
  and $5, $2, $3
  or $6, $5, $4
  xor $7, $6, $2
  nor $10, $7, $3
  slt $11, $10, $2
  sltu $12, $10, $2
  slti $13, $7, -100
  sltiu $14, $7, 100
patch:
  addiu $1, $1, 7
  andi $17, $7, 0xf0f0
  ori $18, $17, 0x0f01
  xori $19, $18, 0xffff
  lui $20, 0x1234
  sll $21, $7, 3
  srl $22, $7, 5
  sra $23, $10, 7
  rotr $24, $7, 9
  sllv $21, $21, $4       # amounts past 31 too
  srlv $22, $22, $4
  srav $23, $23, $4
  rotrv $24, $24, $4
  movz $11, $7, $12
  movn $12, $6, $13
  ext $13, $7, 3, 9
  ins $14, $7, 5, 11
  seb $17, $10
  seh $18, $10
  wsbh $19, $7
  clz $20, $7
  clo $5, $10
  mul $6, $7, $10
  addu $2, $2, $21
  addu $2, $2, $22
  xor $2, $2, $23
  addu $2, $2, $24
  xor $2, $2, $11
  addu $2, $2, $12
  addu $2, $2, $13
  xor $2, $2, $14
  addu $2, $2, $17
  addu $2, $2, $18
  xor $2, $2, $19
  addu $2, $2, $20
  addu $2, $2, $5
  jr $31
  xor $3, $3, $6          # slot

md:
  mthi $2
  mtlo $3
  madd $4, $7
  maddu $7, $10
  msub $6, $2
  msubu $3, $4
  mfhi $5
  mflo $6
  mult $5, $7
  mflo $10
  mfhi $11
  multu $5, $7
  mfhi $12
  div $0, $7, $4
  mflo $13
  mfhi $14
  andi $17, $16, 3        # 0 every fourth round
  divu $0, $2, $17
  mflo $18
  mfhi $19
  div $0, $2, $17
  mflo $20
  addu $2, $2, $20
  lui $20, 0x8000
  li $21, -1
  div $0, $20, $21
  mflo $22
  mfhi $23
  addu $2, $2, $5
  xor $2, $2, $6
  addu $2, $2, $10
  xor $2, $2, $11
  addu $2, $2, $12
  xor $2, $2, $13
  addu $2, $2, $14
  xor $2, $2, $18
  addu $2, $2, $19
  addu $2, $2, $22
  jr $31
  addu $2, $2, $23

mem:
  sw $2, 0($8)
  sh $3, 4($8)
  sb $4, 7($8)
  lw $5, 0($8)
  lh $6, 4($8)
  lhu $7, 4($8)
  lb $10, 7($8)
  lbu $11, 7($8)
  sw $5, 0($9)            # the other page, in turns with the first
  lw $12, 0($9)
  lw $13, 0($8)
  lw $14, 4($9)
  sw $13, 4($9)
  lwl $15, 1($8)
  lwr $15, 4($8)
  andi $24, $16, 3        # each byte offset in turn
  addu $24, $24, $9
  lwl $3, 0($24)
  lwr $3, 3($24)
  lwr $15, 0($24)
  lwl $15, 3($24)
  lwl $0, 2($24)
  lwr $0, 1($24)
  addu $2, $2, $3
  xor $2, $2, $15
  swl $2, 16($24)         # swl/swr at each byte offset too
  swr $3, 19($24)
  swr $15, 20($24)
  swl $15, 23($24)
  lw $3, 16($9)
  xor $2, $2, $3
  lw $3, 20($9)
  addu $2, $2, $3
  ll $3, 12($8)           # ll and sc: the store, then an sc that fails
  addiu $3, $3, 1
  sc $3, 12($8)
  addu $2, $2, $3
  sc $3, 12($8)
  addu $2, $2, $3
  lw $3, 12($8)
  xor $2, $2, $3
  andi $3, $16, 3         # on the other page, 8 bytes on each round
  sll $3, $3, 3
  addu $3, $3, $9
  ll $17, 16($3)
  sc $2, 16($3)
  addu $2, $2, $17
  mfc0 $3, $17            # LLAddr
  xor $2, $2, $3
  lui $17, 0xa010         # RAM through kseg1
  sw $2, 40($17)
  lw $17, 44($17)
  xor $2, $2, $17
  lui $17, 0xbfc0         # a device load in the middle of a block
  lw $18, 0($17)
  addu $2, $2, $5
  xor $2, $2, $6
  addu $2, $2, $7
  xor $2, $2, $10
  addu $2, $2, $11
  xor $2, $2, $12
  addu $2, $2, $13
  xor $2, $2, $14
  addu $2, $2, $18
  mfc0 $19, $12           # Status
  ori $3, $19, 1          # interrupts on, every line masked
  ins $3, $0, 8, 8
  mtc0 $3, $12
  b 1f                    # the word after the slot starts a block
  nop
1:
  di $24
  di
  ei                      # nothing let through (every line masked): on
  di
  bnez $16, 2f            # di, mfc0 and mtc0 in delay slots
  di $24
2:
  beqz $16, 2f
  mfc0 $3, $12
  xor $2, $2, $3
2:
  bnez $16, 2f
  mtc0 $3, $14
2:
  mfc0 $3, $12
  xor $2, $2, $3
  xor $2, $2, $24
  mtc0 $2, $14
  mfc0 $20, $14           # EPC
  li $3, 0x100
  mtc0 $3, $13            # software line 0 raised
  mfc0 $3, $12
  ori $3, $3, 0x100       # and unmasked, interrupts still off
  mtc0 $3, $12
  b 1f
  nop
1:
  addu $2, $2, $3
  ei $24                  # the interrupt is taken at once: its handler
  addiu $2, $2, 3         # clears the line and skips this word
  di
  xor $2, $2, $24
  mtc0 $19, $12           # Status as it was
  mfc0 $21, $9            # Count
  addu $2, $2, $19
  xor $2, $2, $20
  sw $21, 8($9)
  beql $16, $0, 1f        # never taken: the slot does not run
  addiu $2, $2, 1
  bnel $16, $0, 1f        # taken: it does
  addiu $3, $3, 1
  addiu $3, $3, 1000      # never run
1:
  jr $31
  nop

traps:
  li $17, 0x7fffffff
  addiu $18, $16, -150
  add $19, $17, $18       # overflows in the first 150 rounds
  addi $20, $17, 1        # always
  sub $21, $0, $17
  lui $22, 0x8000
  sub $23, $22, $16       # always
  lw $24, 1($8)           # address errors
  sh $24, 1($8)
  addu $2, $2, $19
  addu $2, $2, $21
  jr $31
  nop

  .org 0xff0              # a block that runs on into the next page
straddle:
  addiu $2, $2, 7
  xor $2, $2, $16
  addu $3, $3, $2
  sll $5, $3, 1
  .org 0x1000             # the next page
far:
  addiu $2, $2, 3
  sltu $5, $2, $3
  addu $3, $3, $5
  jr $31
  nop
)";

// Blocks whose registers the host code holds: operations that write their
// first operand, their second (sub too), neither, or take $zero; shifts,
// products and conditional moves in place; loads of every width straight into held registers,
// from a base held in each host register; branches decided after their
// slot, and before it when the slot writes the branch's register.
const char kHeldBlocks[] = R"(
  li $8, 0x80100000
  li $16, 300
  li $2, 0x12345678
  li $3, 0x9abcdef1
  li $4, 7
  li $5, 0
top:
  jal inplace
  nop
  jal loads
  nop
  jal branches
  nop
  addiu $16, $16, -1
  bnez $16, top
  nop
  done

inplace:
  addu $2, $2, $3
  subu $3, $2, $3         # written: the second operand
  xor $4, $3, $4
  or $5, $2, $0           # moves
  addu $6, $0, $4
  subu $7, $0, $5
  and $9, $5, $0
  and $10, $0, $5
  addu $10, $5, $6
  sll $10, $10, 3
  srl $11, $10, 5
  sra $11, $11, 1
  rotr $12, $11, 7
  mul $13, $12, $2
  mul $12, $12, $3
  mul $11, $4, $11
  mul $14, $0, $11
  addiu $2, $2, -3
  ori $3, $3, 0x8001
  andi $14, $4, 0
  xori $15, $5, 0xffff
  addiu $15, $0, 0x1234
  slt $17, $2, $3
  sltu $18, $3, $2
  slti $19, $4, -1
  sltiu $20, $5, 0x7fff
  sltu $21, $0, $2
  slt $22, $5, $0
  addu $2, $2, $11
  addu $3, $3, $12
  xor $4, $4, $13
  addu $5, $5, $17
  addu $2, $2, $18
  addu $3, $3, $19
  addu $4, $4, $20
  addu $5, $5, $21
  addu $2, $2, $22
  subu $3, $3, $15
  subu $4, $4, $14
  subu $5, $5, $7
  addu $2, $2, $9
  addu $3, $3, $10
  andi $17, $2, 1         # conditional moves into held registers
  sltiu $18, $3, 0x100
  movz $2, $9, $17
  movn $3, $0, $18
  movz $4, $3, $5
  movn $5, $2, $0         # never
  movz $9, $10, $0        # always
  movn $4, $7, $17
  addu $5, $5, $9
  jr $31
  nop

loads:
  addu $9, $2, $3         # $9 the most used, $8 the next: the base in r12
  sw $9, 8($8)
  xor $9, $9, $4
  sw $9, 12($8)
  lw $10, 8($8)
  lbu $11, 9($8)
  lb $12, 12($8)
  lhu $13, 10($8)
  lh $14, 14($8)
  lw $9, 12($8)
  addu $9, $9, $10
  addu $9, $9, $11
  addu $9, $9, $12
  addu $9, $9, $13
  addu $9, $9, $14
  lw $8, 0($8)            # the base loaded over
  li $8, 0x80100000
  lw $0, 8($8)            # into $zero
  addu $2, $2, $9
  jr $31
  addu $5, $5, $9

branches:
  sltu $17, $2, $3
  andi $18, $3, 1
  beq $17, $18, 1f        # the slot leaves the registers alone
  addu $4, $4, $17
  addiu $4, $4, 5
1:
  bne $17, $0, 2f
  addiu $17, $17, 1       # the slot writes the branch's register
  addiu $4, $4, 9
2:
  blez $18, 3f
  addu $5, $5, $4
  xori $5, $5, 0x55
3:
  bgtz $17, 4f
  move $18, $17           # its rd: not the branch's
  addiu $5, $5, 3
4:
  bltz $4, 5f
  sll $18, $18, 2
  addu $2, $2, $18
5:
  beql $17, $18, 6f       # likely: the slot only when taken
  addiu $3, $3, 11
  addiu $3, $3, 13
6:
  bnel $18, $0, 7f
  addiu $18, $18, -1      # writes the branch's register, likely
  addiu $3, $3, 17
7:
  bgez $5, 8f
  subu $18, $5, $4
  addu $3, $3, $18
8:
  jr $31
  addu $2, $2, $18
)";

// Blocks that jump straight into one another within their page: the
// first holds $2 and $3 in the host registers the second holds $3 and $2
// in (the jump swaps them), the second writes its registers on into a
// third through a jump; at round 400 a store rewrites an instruction of
// the second, which must then run as written (its host code dropped, the
// jumps into it undone) and be compiled and jumped to again later.
const char kLinkedBlocks[] = R"(
  li $16, 1000
  li $2, 1
  li $3, 2
  li $4, 3
  li $5, 4
  la $29, patch
top:
  addu $2, $2, $3
  addu $2, $2, $2
  xor $2, $2, $3
  sltu $6, $2, $3
  beqz $6, 1f
  addu $3, $3, $2
1:
  addu $3, $3, $4
  addu $3, $3, $3
  xor $3, $3, $2
  addu $3, $3, $2
  xor $2, $2, $5
patch:
  addiu $5, $5, 1
  j 2f
  addu $4, $4, $3
2:
  li $17, 400
  bne $16, $17, 3f
  nop
  li $18, 0x24a503e8      # addiu $5, $5, 1000
  sw $18, 0($29)
3:
  jal leaf
  addiu $16, $16, -1
  bnez $16, top
  nop
  done
leaf:
  jr $31
  addu $7, $7, $16
)";

// A block that runs off the end of its page goes on into the next page's
// host code as a jump there would, 1000 rounds.
const char kAcrossPages[] = R"(
  li $16, 1000
  la $25, edge
1:
  jalr $25
  addiu $16, $16, -1
  bnez $16, 1b
  nop
  done
  .org 0xff0
edge:
  addu $2, $2, $16
  xor $3, $3, $2
  addiu $4, $4, 3
  sll $5, $4, 2
  addu $6, $5, $3         # the next page's first word
  subu $2, $2, $6
  jr $31
  addu $7, $7, $2
)";

// Blocks go on past a conditional branch when it is not taken; taken, it
// leaves them with the rest of their budget given back. The branch at
// `side` is taken every other round, into a block compiled on its own that
// reads $5 first, which the block it leaves writes only after the branch:
// the jump between them must take $5 from the register file. 1000 rounds.
const char kSideExits[] = R"(
  li $16, 1000
  li $8, 0x80100000
1:
  jal first
  nop
  addiu $16, $16, -1
  bnez $16, 1b
  nop
  sw $5, 0($8)
  done
first:
  addiu $2, $2, 1
  andi $4, $2, 1
side:
  bnez $4, second
  addu $3, $3, $2         # the slot: both ways
  addu $5, $2, $2         # written first, after the branch
  addu $5, $5, $3
  addu $5, $5, $5
  xor $5, $5, $2
  beq $4, $0, second      # taken always (not the block's last: it goes on)
  sw $5, 4($8)
  addiu $9, $9, 1         # never
second:
  addu $6, $5, $5
  addu $6, $6, $5
  xor $5, $5, $6
  addu $5, $5, $2
  jr $31
  addu $7, $7, $6
)";

// A compiled loop inside an outer loop of blocks, 1000 rounds: the block
// after the loop branches back into the loop itself, or to the outer
// loop's own head (the word before the loop), closed by a conditional
// branch or by a plain one.
const char kLoopInBlocks[] = R"(
  li $16, 1000
  li $17, 20
1:
  addiu $17, $17, -1
  bnez $17, 1b
  addu $3, $3, $17        # slot
  addiu $4, $4, 3
  addiu $16, $16, -1
  li $17, 20
  bnez $16, 1b
  nop
  done
)";
const char kLoopInOuterLoop[] = R"(
  li $16, 1000
2:
  li $17, 20
1:
  addiu $17, $17, -1
  bnez $17, 1b
  addu $3, $3, $17        # slot
  addiu $4, $4, 3
  addiu $16, $16, -1
  bnez $16, 2b
  nop
  done
)";
const char kLoopInPlainLoop[] = R"(
  li $16, 1000
2:
  li $17, 20
1:
  addiu $17, $17, -1
  bnez $17, 1b
  addu $3, $3, $17        # slot
  addiu $4, $4, 3
  addiu $16, $16, -1
  beqz $16, 3f
  nop
  b 2b
  nop
3:
  done
)";

// A loop whose inner branch leaves it backwards, to the outer loop's head
// before it: one more word a round until the outer count is reached.
const char kLoopBackwardExit[] = R"(
  li $2, 0
  li $5, 150
  li $4, 0x80100000
1:
  addiu $5, $5, -1
  bltz $5, 3f
  nop
  li $6, 0
2:
  lw $7, 0($4)
  addiu $6, $6, 1
  addu $2, $2, $7
  sw $2, 4($4)
  beq $6, $5, 1b
  andi $8, $6, 63
  bnez $8, 2b
  nop
  b 1b
  nop
3:
  done
)";

// Counts an exception in $30 and goes on after the instruction.
const char kSkipHandler[] = R"(
  mfc0 $26, $14
  addiu $26, $26, 4
  mtc0 $26, $14
  addiu $30, $30, 1
  mfc0 $27, $13
  mtc0 $0, $13            # the software line down
  andi $27, $27, 0x7c
  addu $28, $28, $27
  eret
)";

// System calls and erets in host code: from kernel mode back to it, an
// eret with ERL set (to ErrorEPC), and from user mode through a TLB
// mapping, without CU0 and with it. Every 16th user round's handler raises
// the software line, so that its eret lets an interrupt in. Counts: $30
// system calls, $29 interrupts; $3 tells the handler what the call is for.
const char kExceptionLoops[] = R"(
  tlbset 0, 0x00400000, 0x1001f, 0
  li $3, 0
  li $9, 1000
1:
  syscall
  addiu $9, $9, -1
  bnez $9, 1b
  nop
  li $9, 1000
2:
  la $26, 3f
  mtc0 $26, $30
  li $27, 0x10000004
  mtc0 $27, $12
  ehb
  eret
3:
  addiu $9, $9, -1
  bnez $9, 2b
  nop
  li $26, 0x00400000
  mtc0 $26, $14
  li $26, 0x00000113      # user, EXL, IE, IM0
  mtc0 $26, $12
  ehb
  eret
  .org 0x800              # the second user run: with CU0
  li $26, 0x00400000
  mtc0 $26, $14
  li $26, 0x10000113
  mtc0 $26, $12
  ehb
  eret
)";
const char kExceptionUser[] = R"(
  li $9, 1000
1:
  syscall
  addiu $9, $9, -1
  andi $1, $9, 15
  bnez $1, 2f
  nop
  li $3, 2
  syscall
2:
  bnez $9, 1b
  nop
  li $3, 1
  syscall
)";
const char kExceptionHandler[] = R"(
  bnez $3, 1f
  nop
  mfc0 $26, $14
  addiu $26, $26, 4
  mtc0 $26, $14
  addiu $30, $30, 1
  mfc0 $24, $13
  eret
1:
  addiu $1, $3, -1
  beqz $1, 3f             # 1: the user run's end
  addiu $1, $3, -2
  bnez $1, 2f             # 3: the interrupt the last call let in
  nop
  li $3, 3                # 2: a call that raises the software line
  mfc0 $26, $14
  addiu $26, $26, 4
  mtc0 $26, $14
  addiu $30, $30, 1
  li $27, 0x100
  mtc0 $27, $13
  eret
2:
  mfc0 $25, $13           # the software line up, an interrupt's code
  addiu $29, $29, 1
  mtc0 $0, $13
  li $3, 0
  eret
3:
  li $3, 0
  bnez $28, 4f
  addiu $28, $28, 1
  li $26, 0x80001800
  jr $26
  nop
4:
  done
)";

// TLB refills and the kernel's other TLB work from host code: every round
// misses in a block's body (a load, a store, an ll), in the delay slot of a taken
// branch, of one not taken, of a jump, of a branch likely and of a jr; it
// loads through a wired entry left invalid (its handler validates it with
// tlbp, tlbr and tlbwi; the round then invalidates it again), tries to
// write a second entry for that pair (refused: a machine check, which the
// handler skips), remaps a wired entry between a load and a store through
// it and the next (they must reach the new page), writes Context and
// PageMask and reads the coprocessor 0 registers that are plain fields. The refill handler maps each of 64
// pairs at virtual 0 to physical 2 MiB on. At the end the TLB is read back.
// Counts: $28 refills, $29 invalid entries validated, $25 refused writes.
const char kRefillLoops[] = R"(
  mtc0 $0, $5
  li $8, 2
  mtc0 $8, $6             # Wired 2
  tlbset 0, 0x00800000, 0xc01c, 0xc05c
  tlbset 1, 0x01000000, 0x401e, 0x401e
  li $3, 300
  li $4, 0
1:
  andi $4, $4, 63
  sll $5, $4, 13
  lw $6, 0($5)            # the block's body
  addu $2, $2, $6
  addiu $6, $4, 1
  andi $6, $6, 63
  sll $6, $6, 13
  sw $3, 4($6)            # a store
  addiu $6, $4, 2
  andi $6, $6, 63
  sll $6, $6, 13
  beq $0, $0, 2f
  lw $7, 8($6)            # a taken branch's slot
  nop
2:
  addu $2, $2, $7
  addiu $6, $4, 3
  andi $6, $6, 63
  sll $6, $6, 13
  bne $0, $0, 3f
  lw $7, 12($6)           # the slot of one not taken
  addu $2, $2, $7
3:
  addiu $6, $4, 4
  andi $6, $6, 63
  sll $6, $6, 13
  addiu $9, $4, 5
  andi $9, $9, 63
  sll $9, $9, 13
  jal 5f
  sw $2, 16($6)           # a jump's slot
  beql $0, $0, 4f
  lw $7, 24($9)           # a likely branch's
  nop
4:
  addu $2, $2, $7
  addiu $6, $4, 6
  andi $6, $6, 63
  sll $6, $6, 13
  ll $7, 36($6)           # ll's refill
  addu $7, $7, $3
  sc $7, 36($6)
  addu $2, $2, $7
  lui $13, 0x0100         # wired entry 1, to physical 0x100000 and 0x101000 in turn
  mtc0 $13, $10
  li $26, 1
  mtc0 $26, $0
  b 8f                    # a block from here
  nop
8:
  lw $14, 0($13)          # the first: the last page loaded from
  li $26, 0x405e
  mtc0 $26, $2
  mtc0 $26, $3
  ehb
  tlbwi
  lw $15, 0($13)          # the second now
  sw $3, 0($13)           # the last page stored to
  li $26, 0x401e
  mtc0 $26, $2
  mtc0 $26, $3
  ehb
  tlbwi
  sw $15, 0($13)          # the first again
  addu $2, $2, $14
  lui $10, 0x0080
  lw $11, 0($10)          # the invalid wired entry
  addu $2, $2, $11
  tlbset 0, 0x00800000, 0xc01c, 0xc05c
  tlbset 2, 0x00800000, 0xc01e, 0xc05e
  mtc0 $3, $4             # Context's PTEBase
  mtc0 $0, $5
  mfc0 $12, $1
  addu $20, $20, $12
  mfc0 $12, $0
  sll $20, $20, 1
  addu $20, $20, $12
  mfc0 $12, $2
  addu $20, $20, $12
  mfc0 $12, $3
  addu $20, $20, $12
  mfc0 $12, $4
  addu $20, $20, $12
  mfc0 $12, $5
  addu $20, $20, $12
  mfc0 $12, $6
  addu $20, $20, $12
  mfc0 $12, $8
  addu $20, $20, $12
  mfc0 $12, $10
  addu $20, $20, $12
  mfc0 $12, $11
  addu $20, $20, $12
  mfc0 $12, $15
  addu $20, $20, $12
  mfc0 $12, $15, 1
  addu $20, $20, $12
  mfc0 $12, $16, 1
  addu $20, $20, $12
  mfc0 $12, $30
  addu $20, $20, $12
  addiu $4, $4, 5
  addiu $3, $3, -1
  bnez $3, 1b
  nop
  li $8, 15
6:
  mtc0 $8, $0
  ehb
  tlbr
  mfc0 $12, $10
  sll $21, $21, 1
  xor $21, $21, $12
  mfc0 $12, $2
  addu $22, $22, $12
  mfc0 $12, $3
  addu $23, $23, $12
  addiu $8, $8, -1
  bgez $8, 6b
  nop
  mfc0 $24, $1
  done
5:
  lw $7, 20($9)           # a jr's slot (the pair of the likely branch's)
  jr $31
  lw $7, 20($9)
)";
// Only refills: a load from the next pair each round, in a block (the
// round ends with a jump, not a loop's branch).
const char kRefillOnly[] = R"(
  li $3, 3000
  li $4, 0
1:
  andi $4, $4, 63
  sll $5, $4, 13
  lw $6, 0($5)
  addu $2, $2, $6
  addiu $4, $4, 1
  addiu $3, $3, -1
  beqz $3, 2f
  nop
  j 1b
  sw $3, 4($5)
2:
  done
)";
const char kRefillHandler[] = R"(
  mfc0 $26, $4            # at the refill vector
  addu $19, $19, $26
  mfc0 $27, $8
  srl $27, $27, 13
  andi $27, $27, 63
  sll $27, $27, 7
  ori $26, $27, 0x801e    # PFN 0x200 + 2 * VPN2, dirty, valid
  mtc0 $26, $2
  addiu $27, $26, 0x40
  mtc0 $27, $3
  addiu $28, $28, 1
  tlbwr
  eret
)";
const char kTlbHandler[] = R"(
  mfc0 $26, $13
  andi $26, $26, 0x7c
  addiu $27, $0, 24 << 2
  beq $26, $27, 1f
  nop
  tlbp                    # TLBL: the entry made valid
  ehb
  tlbr
  mfc0 $26, $2
  ori $26, $26, 2
  mtc0 $26, $2
  mfc0 $26, $3
  ori $26, $26, 2
  mtc0 $26, $3
  ehb
  tlbwi
  addiu $29, $29, 1
  eret
1:
  mfc0 $26, $12           # a refused write: TS cleared, the write skipped
  li $27, ~0x00200000
  and $26, $26, $27
  mtc0 $26, $12
  mfc0 $26, $14
  addiu $26, $26, 4
  mtc0 $26, $14
  addiu $25, $25, 1
  eret
)";

// A function longer than a block: the first block is cut at its length,
// and goes on into the block after it. (nor runs alone in the interpreter:
// no combined form makes a word inside it a block start.)
const char kLongFunction[] = R"(
  li $16, 500
1:
  jal 2f
  nop
  addiu $16, $16, -1
  bnez $16, 1b
  nop
  done
2:
  .rept 50
  nor $2, $2, $16
  addiu $2, $2, 1
  .endr
  jr $31
  nop
)";

struct State {
  uint32_t r[32];
  uint8_t mem[64], mem2[16];
  uint64_t icount;
  bool operator==(const State &o) const = default;
};

class CpuJitTest : public CpuTest {
 protected:
  State state() {
    State s{};
    for (unsigned i = 0; i < 32; i++) s.r[i] = reg(i);
    EXPECT_TRUE(bus.peek(0x00100000, s.mem, sizeof s.mem));
    EXPECT_TRUE(bus.peek(0x00101000, s.mem2, sizeof s.mem2));
    s.icount = cpu->icount();
    return s;
  }
  const char *user_code = nullptr;  // placed at 0x00400000 (physical and user virtual)
  const char *refill_code = nullptr;  // at the refill vector
  void begin(const char *prog, bool translate = true, const char *handler = nullptr) {
    CpuConfig cfg;
    cfg.translate = translate;
    make(CpuModel::k24Kc, cfg);
    std::vector<uint8_t> zero(64, 0);
    ASSERT_TRUE(bus.poke(0x00100000, zero.data(), zero.size()));
    ASSERT_TRUE(bus.poke(0x00101000, zero.data(), zero.size()));
    start(prog);
    if (handler) general_vector(handler);
    if (user_code) load(user_code, 0x00400000u);
    if (refill_code) load(refill_code, 0x80000000u);
  }
  // Whole, then in slices: the same state at the same count every time.
  State same_in_every_slice(const char *prog, const char *handler = nullptr) {
    begin(prog, true, handler);
    const uint64_t start_count = cpu->icount();
    run_done();
    State whole = state();
    whole.icount -= start_count;
    for (uint64_t slice : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 64u, 1000u}) {
      SCOPED_TRACE("slices of " + std::to_string(slice));
      begin(prog, true, handler);
      const uint64_t c0 = cpu->icount();
      StopReason r;
      int rounds = 0;
      while ((r = cpu->run(slice)) == StopReason::limit && rounds++ < 100000)
        EXPECT_EQ((cpu->icount() - c0) % slice, 0u) << "a slice ran past its budget or short of it";
      EXPECT_EQ(r, StopReason::request);
      EXPECT_EQ(dev.last_offset, 0u);
      State s = state();
      s.icount -= c0;
      EXPECT_TRUE(s == whole);
      EXPECT_EQ(s.icount, whole.icount);
    }
    return whole;
  }
};

TEST_F(CpuJitTest, EveryBudgetStopsOnTheSameInstruction) {
  const State s = same_in_every_slice(kLoops);
  EXPECT_EQ(s.mem[0], 0x80u);  // the first word as filled
  EXPECT_EQ(s.mem[3], 0x01u);
  EXPECT_EQ(s.r[17], 0xfffffff4u) << "beq: -6 - 4 - 2 + 0";
  EXPECT_EQ(s.mem2[3], 12u) << "bne: the last store to the second page";
  EXPECT_EQ(s.mem[16], 0u) << "bltz: the last slot stores 0";
  EXPECT_EQ(s.mem[20], 0xffu);
  EXPECT_EQ(s.mem[21], 0xffu) << "bgez: the last round stores -1";
  EXPECT_EQ(s.r[1], 30u) << "the odd counters of 11 to 0";
  EXPECT_EQ(s.r[3], 0x80ff8507u + 10 + 9 + 8 + 3 + 2 + 1) << "the first round loads the pattern";
  EXPECT_EQ(s.r[7], 7u);
  EXPECT_EQ(s.r[14], 0u);
  EXPECT_EQ(s.r[2], 0xffffffffu) << "the branch alone: until its slot takes the counter past 0";
  EXPECT_EQ(s.r[29], 3u) << "blez: three rounds";
  EXPECT_EQ(s.r[21], 0u) << "beqz: until the counter reaches 0";
  EXPECT_EQ(s.r[5], 0x5a000200u) << "the device load in the slot";
  EXPECT_EQ(s.r[25], 15u) << "the rewritten immediate: 1 + 2 + 3 + 4 + 5";
  // The byte and half loads, summed as the loop does.
  uint32_t r18 = 0, r19 = 0, r20 = 0;
  for (unsigned i = 0; i < 16; i++) {
    const uint32_t w = 0x80ff7f01u + 0x0101u * i;
    const uint8_t b0 = uint8_t(w >> 24), b1 = uint8_t(w >> 16);
    const uint16_t h = uint16_t(w);
    r18 = r18 + uint32_t(int32_t(int8_t(b0))) - b1;
    r19 ^= uint32_t(int32_t(int16_t(h)));
    r20 |= h;
  }
  EXPECT_EQ(s.r[18], r18);
  EXPECT_EQ(s.r[19], r19);
  EXPECT_EQ(s.r[20], r20);
  uint32_t sum = 0;
  for (unsigned i = 0; i < 6; i++) sum += 0x80ff8002u;  // and 0 from the second page
  EXPECT_EQ(s.r[23], sum) << "the loads that alternate between two pages";
}

TEST_F(CpuJitTest, AStoreOverAWordOfALoopTakesEffect) {
  const State s = same_in_every_slice(kRewriteLoop);
  EXPECT_EQ(s.r[17], 8u);
  EXPECT_EQ(s.r[20], 16u);
  EXPECT_EQ(s.r[18], 4u + 40u);
  EXPECT_EQ(s.r[19], 4u + 400u);
}

TEST_F(CpuJitTest, BlocksEndAsTheInterpreterEnds) {
  begin(kBlocks, false, kSkipHandler);
  const uint64_t c0 = cpu->icount();
  run_done(10000000);
  EXPECT_EQ(cpu->host_code_compiled(), 0u) << "translation off";
  State off = state();
  off.icount -= c0;
  const uint32_t hi_off = cpu->gpr(28);

  const State on = same_in_every_slice(kBlocks, kSkipHandler);
  EXPECT_GT(cpu->host_code_compiled(), 5u) << "the calls' blocks ran as host code";
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  EXPECT_EQ(cpu->gpr(28), hi_off) << "the same exceptions";
  EXPECT_EQ(on.r[30], 150u + 5u * 300u) << "overflows, address errors and the interrupt after ei, each once";
  EXPECT_EQ(on.r[28], 750u * (12u << 2) + 300u * (4u << 2) + 300u * (5u << 2)) << "Ov, AdEL and AdES";
  EXPECT_EQ(on.r[1], 251u * 7u + 49u * 1000u) << "the rewritten immediate takes effect";
  EXPECT_EQ(on.r[22], 0x80000000u) << "INT_MIN / -1";
  EXPECT_EQ(on.r[23], 0u);
}

TEST_F(CpuJitTest, HeldRegistersInBlocksMatchTheInterpreter) {
  begin(kHeldBlocks, false);
  const uint64_t c0 = cpu->icount();
  run_done(10000000);
  State off = state();
  off.icount -= c0;
  const State on = same_in_every_slice(kHeldBlocks);
  EXPECT_GT(cpu->host_code_compiled(), 8u) << "the three calls' blocks ran as host code";
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
}

TEST_F(CpuJitTest, BlocksJumpStraightIntoOneAnother) {
  begin(kLinkedBlocks, false);
  const uint64_t c0 = cpu->icount();
  run_done();
  State off = state();
  off.icount -= c0;
  const State on = same_in_every_slice(kLinkedBlocks);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  uint32_t r5 = 4;
  for (unsigned i = 1000; i > 0; i--) r5 += i >= 400 ? 1 : 1000;
  EXPECT_EQ(on.r[5], r5) << "the rewritten immediate from round 400 on";
  // One run: once compiled the blocks go on into one another, straight
  // to the next block's code, and into the block rewritten once it is
  // compiled again.
  begin(kLinkedBlocks);
  run_done();
  EXPECT_GE(cpu->host_code_compiled(), 5u);
  EXPECT_GE(cpu->host_code_links(), 4u) << "the branch, the jump and the fall-through, twice into the rewritten block";
  EXPECT_LT(cpu->host_code_entries(), 600u) << "of 1000 rounds, 200 of them to compile the rewritten code again";
}

TEST_F(CpuJitTest, ABlockAtAPagesEndGoesOnIntoTheNextPage) {
  begin(kAcrossPages, false);
  const uint64_t c0 = cpu->icount();
  run_done();
  State off = state();
  off.icount -= c0;
  const State on = same_in_every_slice(kAcrossPages);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  begin(kAcrossPages);
  run_done();
  EXPECT_GE(cpu->host_code_compiled(), 3u);
  EXPECT_LT(cpu->host_code_entries(), 500u) << "of 1000 rounds";
}

TEST_F(CpuJitTest, BlocksGoOnPastABranchNotTaken) {
  begin(kSideExits, false);
  const uint64_t c0 = cpu->icount();
  run_done();
  State off = state();
  off.icount -= c0;
  const State on = same_in_every_slice(kSideExits);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  EXPECT_EQ(on.r[9], 0u) << "the second branch is always taken";
  begin(kSideExits);
  run_done();
  EXPECT_GE(cpu->host_code_links(), 2u);
}

TEST_F(CpuJitTest, ALoopEndGoesOnIntoTheBlockAfterIt) {
  for (const char *prog : {kLoopInBlocks, kLoopInOuterLoop, kLoopInPlainLoop}) {
    SCOPED_TRACE(prog);
    begin(prog, false);
    run_done();
    State off = state();
    const State on = same_in_every_slice(prog);
    off.icount = on.icount;  // counted from the start by the slices' run
    EXPECT_TRUE(on == off);
    EXPECT_EQ(on.r[3], 1000u * 190u);
    EXPECT_EQ(on.r[4], 3000u);
    // One run: once the blocks are compiled (a few hundred rounds), the
    // rounds left never go back to the executor. A loop end, or an outer
    // loop's head, that returned there would cost an entry every round.
    begin(prog);
    run_done();
    EXPECT_GE(cpu->host_code_compiled(), 2u);
    EXPECT_GT(cpu->host_code_entries(), 0u);
    EXPECT_LT(cpu->host_code_entries(), 500u) << "of 1000 rounds";
  }
}

TEST_F(CpuJitTest, SystemCallsAndEretsStayInHostCode) {
  user_code = kExceptionUser;
  begin(kExceptionLoops, false, kExceptionHandler);
  const uint64_t c0 = cpu->icount();
  run_done();
  State off = state();
  off.icount -= c0;
  const uint64_t exceptions = cpu->exceptions_taken();

  const State on = same_in_every_slice(kExceptionLoops, kExceptionHandler);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  EXPECT_EQ(on.r[30], 1000u + 2u * (1000u + 63u)) << "the system calls, the two user runs' last ones left out";
  EXPECT_EQ(on.r[29], 2u * 63u) << "an interrupt after every raising call";
  EXPECT_EQ(on.r[24], 8u << 2) << "Cause in a system call's handler: code 8";
  EXPECT_EQ(on.r[25], 0x100u) << "Cause in the interrupt's: IP0, code 0";
  // One run: in the second user run, all compiled by then, a system call
  // goes into its handler's host code and the handler's eret back into the
  // caller's without the executor; only the interrupts go back there.
  begin(kExceptionLoops, true, kExceptionHandler);
  uint64_t entries = 0, taken = 0;
  StopReason r;
  while ((r = run(5000)) == StopReason::limit)
    if (reg(28) == 1 && !taken) {
      entries = cpu->host_code_entries();
      taken = cpu->exceptions_taken();
    }
  EXPECT_EQ(r, StopReason::request);
  EXPECT_EQ(cpu->exceptions_taken(), exceptions);
  EXPECT_GT(cpu->host_code_compiled(), 5u);
  ASSERT_GT(taken, 0u);
  EXPECT_LT(cpu->host_code_entries() - entries, (exceptions - taken) / 4)
      << "of " << exceptions - taken << " exceptions";
}

TEST_F(CpuJitTest, TlbRefillsStayInHostCode) {
  refill_code = kRefillHandler;
  begin(kRefillLoops, false, kTlbHandler);
  const uint64_t c0 = cpu->icount();
  run_done(10000000);
  State off = state();
  off.icount -= c0;
  const uint64_t exceptions = cpu->exceptions_taken();
  const uint32_t random_off = cpu->cp0(1, 0);

  const State on = same_in_every_slice(kRefillLoops, kTlbHandler);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  EXPECT_EQ(cpu->cp0(1, 0), random_off);
  EXPECT_EQ(on.r[29], 300u) << "the invalid entry, every round";
  EXPECT_EQ(on.r[25], 300u) << "the refused write, every round";
  EXPECT_GT(on.r[28], 6u * 250u) << "most accesses miss";
  EXPECT_EQ(exceptions, on.r[28] + 600u);
  // Only refills, one run: once compiled, the miss, the handler and its
  // return stay in host code.
  begin(kRefillOnly, true, kTlbHandler);
  run_done(10000000);
  EXPECT_EQ(cpu->gpr(28), 3000u) << "a refill every round";
  EXPECT_GT(cpu->host_code_compiled(), 2u);
  EXPECT_LT(cpu->host_code_entries(), 3000u / 4);
}

TEST_F(CpuJitTest, ABlockCutAtItsLengthGoesOnIntoTheNext) {
  begin(kLongFunction, false);
  run_done();
  State off = state();
  const State on = same_in_every_slice(kLongFunction);
  off.icount = on.icount;
  EXPECT_TRUE(on == off);
  uint32_t r2 = 0;
  for (uint32_t i = 500; i > 0; i--)
    for (unsigned k = 0; k < 50; k++) r2 = ~(r2 | i) + 1;
  EXPECT_EQ(on.r[2], r2);
  // The last 200 calls, all compiled by then: the cut block goes on into
  // the next (without, each call returns to the executor there).
  begin(kLongFunction);
  ASSERT_EQ(run(10), StopReason::limit);
  while (reg(16) > 200) ASSERT_EQ(run(100), StopReason::limit);
  const uint64_t entries = cpu->host_code_entries();
  run_done();
  EXPECT_LT(cpu->host_code_entries() - entries, 150u) << "of 200 calls";
}

TEST_F(CpuJitTest, ALoopLeftBackwardsRunsAsHostCode) {
  begin(kLoopBackwardExit, false);
  const uint64_t c0 = cpu->icount();
  run_done(10000000);
  State off = state();
  off.icount -= c0;
  const State on = same_in_every_slice(kLoopBackwardExit);
  EXPECT_TRUE(on == off);
  EXPECT_EQ(on.icount, off.icount);
  begin(kLoopBackwardExit);
  run_done(10000000);
  // Its blocks run too few times to be compiled: what is, is the loop.
  EXPECT_GE(cpu->host_code_compiled(), 1u);
}

}  // namespace
}  // namespace emu::test
