// The executor runs common pairs of operations as one (a jump and its delay
// slot, a conditional branch and its slot, two ALU operations, lui and ori,
// two word loads or stores, a word load and the operation after it, an
// operation and the word load or store after it, each also in the form that
// hands the first's result straight to the second). These tests hold it to
// the one-at-a-time semantics: every budget stops on the same instruction
// with the same state, and a store over the second word of a pair takes
// effect the next time the pair runs. The same holds for delay loops, which
// run many rounds at once, and for the data pages the executor keeps.
#include "cpu_fixture.h"

namespace emu::test {
namespace {

// Every combined form at least once, a loop, a call, both kinds of
// branch-likely, conditional branches with their slots taken and not, and a
// system call.
const char kMix[] = R"(
  li $8, 0x80100000
  li $9, 0x12345678       # lui + ori
  sw $9, 0($8)
  sw $9, 4($8)            # two stores
  lw $10, 0($8)
  lw $11, 4($8)           # two loads
  addu $12, $10, $11      # addu + sll
  sll $13, $12, 3
  xor $14, $13, $12       # xor + srl
  srl $15, $14, 5
  li $16, 20
1:
  addiu $16, $16, -1      # addiu + addu
  addu $17, $17, $16
  bnez $16, 1b
  addiu $18, $18, 3       # slot: addiu
  jal sub
  lw $20, 0($8)           # slot: load
  beq $0, $0, 3f
  sw $17, 8($8)           # slot: store
  nop
3:
  beql $16, $0, 4f
  lui $21, 0x1234         # slot of a taken branch-likely
  nop
4:
  bnel $16, $0, 5f
  addiu $21, $21, 1       # skipped: not taken
5:
  li $16, 4
6:
  lw $10, 0($8)           # lw + addu: a load and its use
  addu $2, $10, $2
  addiu $16, $16, -1      # addiu + sw
  sw $2, 12($8)
  sll $11, $16, 2         # sll + lw
  lw $12, 12($8)
  or $4, $2, $0           # or + sw of the register just written
  sw $4, 12($8)
  addiu $28, $8, 4        # addiu + lw from the base just written
  lw $30, 8($28)
  addu $29, $30, $30      # addu + xor of the register just written, twice
  xor $29, $29, $29
  bgtz $16, 6b            # slot: xor; the last time not taken
  xor $3, $3, $12
  li $16, 2
7:
  addiu $16, $16, -1
  bgez $16, 7b            # slot: store
  sw $16, 12($8)
  lui $4, 0xbf00
  bltz $16, 8f            # slot: a device load, which the caches miss
  lw $5, 0x200($4)
  nop
8:
  bnez $4, 10f            # slot: a device load, under a branch against $zero
  lw $5, 0x200($4)
  nop
10:
  beq $16, $0, 9f         # not taken: the slot runs on its own
  sltiu $6, $16, 1
  blez $16, 9f            # slot: lbu
  lbu $7, 11($8)
  nop
9:
  syscall
  addiu $23, $9, 1        # addiu + slt
  slt $24, $23, $9
  lw $25, 8($8)
  done
sub:
  jr $31
  ori $22, $0, 0x55       # slot: ori
)";

const char kStepEpc[] = R"(
  mfc0 $26, $14
  addiu $26, $26, 4
  mtc0 $26, $14
  eret
)";

struct State {
  uint32_t r[32];
  uint32_t mem[4];
  uint64_t icount;
  bool operator==(const State &o) const = default;
};

class CpuFusedTest : public CpuTest {
 protected:
  State state() {
    State s{};
    for (unsigned i = 0; i < 32; i++) s.r[i] = reg(i);
    uint8_t b[16];
    EXPECT_TRUE(bus.peek(0x00100000, b, sizeof b));
    for (unsigned i = 0; i < 4; i++)
      s.mem[i] = uint32_t(b[4 * i]) << 24 | b[4 * i + 1] << 16 | b[4 * i + 2] << 8 | b[4 * i + 3];
    s.icount = cpu->icount();
    return s;
  }
  // translate: with host code (the executor alone without).
  void begin(const char *program = kMix, bool translate = true) {
    CpuConfig cfg;
    cfg.translate = translate;
    make(CpuModel::k24Kc, cfg);
    std::vector<uint8_t> zero(16, 0);
    ASSERT_TRUE(bus.poke(0x00100000, zero.data(), zero.size()));
    start(program);
    general_vector(kStepEpc);
  }
  // Runs the program again in slices of every size given: each ends where
  // the whole run ended, with the same state.
  void every_slice(const char *program, const State &whole, bool translate) {
    for (uint64_t slice : {1u, 2u, 3u, 5u, 7u, 13u}) {
      SCOPED_TRACE("slices of " + std::to_string(slice));
      begin(program, translate);
      const uint64_t start_count = cpu->icount();
      StopReason r;
      int rounds = 0;
      while ((r = cpu->run(slice)) == StopReason::limit && rounds++ < 100000) {
        // A slice never runs past its budget, nor short of it.
        ASSERT_EQ((cpu->icount() - start_count) % slice, 0u);
      }
      ASSERT_EQ(r, StopReason::request);
      ASSERT_EQ(dev.last_offset, 0u);
      State s = state();
      EXPECT_EQ(s.icount - start_count, whole.icount) << "instructions to the end";
      s.icount = whole.icount;
      EXPECT_TRUE(s == whole);
    }
  }
};

TEST_F(CpuFusedTest, EveryBudgetStopsOnTheSameInstruction) {
  for (bool translate : {true, false}) {
    SCOPED_TRACE(translate ? "with host code" : "interpreted");
    begin(kMix, translate);
    run_done();
    const State whole = state();
    EXPECT_EQ(whole.r[9], 0x12345678u);
    EXPECT_EQ(whole.r[17], 190u);  // 19 + 18 + ... + 0
    EXPECT_EQ(whole.r[18], 60u);
    EXPECT_EQ(whole.r[20], 0x12345678u);
    EXPECT_EQ(whole.r[21], 0x12340000u);
    EXPECT_EQ(whole.r[22], 0x55u);
    EXPECT_EQ(whole.r[24], 0u);
    EXPECT_EQ(whole.r[25], 190u);
    EXPECT_EQ(whole.mem[1], 0x12345678u);
    EXPECT_EQ(whole.r[2], 4 * 0x12345678u);
    EXPECT_EQ(whole.r[3], 0x12345678u ^ 2 * 0x12345678u ^ 3 * 0x12345678u ^ 4 * 0x12345678u);
    EXPECT_EQ(whole.r[5], 0x5a000200u);
    EXPECT_EQ(whole.r[6], 0u);
    EXPECT_EQ(whole.r[7], 190u);
    EXPECT_EQ(whole.r[11], 0u);
    EXPECT_EQ(whole.r[28], 0x80100004u);
    EXPECT_EQ(whole.r[29], 0u);
    EXPECT_EQ(whole.r[30], 4 * 0x12345678u);
    EXPECT_EQ(whole.r[16], 0xffffffffu);
    EXPECT_EQ(whole.mem[3], 0xffffffffu);
    every_slice(kMix, whole, translate);
  }
}

// Delay loops (a branch to itself that counts its register down in its
// slot), which run every round the budget covers at once, loads and stores
// that go back and forth between three data pages, and nops paired with
// what is around them.
const char kDelaysAndPages[] = R"(
  li $8, 0x80100000
  li $9, 0x80101000       # a second data page
  li $10, 0x80102000      # a third
  sw $0, 0($9)
  sw $0, 0($10)
  li $16, 40
1:
  lw $11, 0($8)
  nop                     # nops between loads, stores and ALU operations
  addu $11, $11, $16
  nop
  sw $11, 0($8)
  nop
  lw $12, 0($9)
  nop
  nop
  xor $12, $12, $11
  sw $12, 0($9)
  lbu $13, 3($10)
  addu $13, $13, $16
  sb $13, 3($10)
  lw $14, 0($8)
  sw $14, 4($8)
  li $19, 5
2:
  bnez $19, 2b            # five rounds, then the slot once more
  addiu $19, $19, -1
  addu $15, $15, $19
  addiu $16, $16, -1
  bnez $16, 1b
  nop
  lw $12, 0($9)
  sw $12, 8($8)
  lbu $13, 3($10)
  sw $13, 12($8)
  li $17, 0
3:
  bnez $17, 3b            # entered at 0: not taken
  addiu $17, $17, -1
  li $20, 3001
4:
  bnez $20, 4b            # over many budgets
  addiu $20, $20, -1
  done
)";

TEST_F(CpuFusedTest, DelayLoopsAndDataPagesStopOnTheSameInstruction) {
  for (bool translate : {true, false}) {
    SCOPED_TRACE(translate ? "with host code" : "interpreted");
    begin(kDelaysAndPages, translate);
    run_done();
    const State whole = state();
    uint32_t sum = 0, x = 0;
    for (uint32_t i = 40; i > 0; i--) {
      sum += i;
      x ^= sum;
    }
    EXPECT_EQ(whole.mem[0], 820u);
    EXPECT_EQ(whole.mem[1], 820u);
    EXPECT_EQ(whole.mem[2], x);
    EXPECT_EQ(whole.mem[3], 820u & 0xff);
    EXPECT_EQ(whole.r[15], uint32_t(-40));
    EXPECT_EQ(whole.r[17], 0xffffffffu);
    EXPECT_EQ(whole.r[19], 0xffffffffu);
    EXPECT_EQ(whole.r[20], 0xffffffffu);
    every_slice(kDelaysAndPages, whole, translate);
  }
}

// A page written while it was one of the last pages stored to, then run as
// code: a store over it afterwards must still drop its decoded form.
const char kStoredPageBecomesCode[] = R"(
  li $8, 0x80104000
  li $9, 0x80105000
  li $10, 0x24420001      # addiu $2, $2, 1
  sw $10, 0($8)
  li $10, 0x03e00008      # jr $31
  sw $10, 4($8)
  sw $0, 8($8)            # nop
  sw $0, 0($9)            # the other page is stored to last
  sw $0, 4($9)
  jalr $8
  nop
  li $10, 0x2442000a      # addiu $2, $2, 10
  sw $10, 0($8)
  jalr $8
  nop
  done
)";

TEST_F(CpuFusedTest, AStoreAfterAPageBecameCodeTakesEffect) {
  for (bool translate : {true, false}) {
    SCOPED_TRACE(translate ? "with host code" : "interpreted");
    begin(kStoredPageBecomesCode, translate);
    run_done();
    EXPECT_EQ(reg(2), 11u);
  }
}

// Each pass runs the four pairs, then the program replaces the second word
// of each: the second pass must see the new words.
const char kRewrite[] = R"(
  li $10, 2
  la $15, data
1:
  lw $18, 0($15)
third:
  addiu $19, $19, 1       # replaced by addiu $19, $19, 70
  b 2f
slot:
  addiu $9, $9, 1         # replaced by addiu $9, $9, 100
2:
  lui $13, 0x1111
constant:
  ori $13, $13, 0x2222    # replaced by ori $13, $13, 0x3333
  addiu $16, $16, 1
second:
  addiu $17, $17, 1       # replaced by addiu $17, $17, 50
  addiu $10, $10, -1
  beqz $10, 3f
  nop
  move $14, $13
  la $8, slot
  li $11, 0x25290064
  sw $11, 0($8)
  la $8, constant
  li $11, 0x35ad3333
  sw $11, 0($8)
  la $8, second
  li $11, 0x26310032
  sw $11, 0($8)
  la $8, third
  li $11, 0x26730046
  sw $11, 0($8)
  b 1b
  nop
3:
  done
data:
  .word 7
)";

TEST_F(CpuFusedTest, AStoreOverTheSecondWordTakesEffect) {
  start(kRewrite);
  run_done();
  EXPECT_EQ(reg(9), 101u);
  EXPECT_EQ(reg(14), 0x11112222u);
  EXPECT_EQ(reg(13), 0x11113333u);
  EXPECT_EQ(reg(16), 2u);
  EXPECT_EQ(reg(17), 51u);
  EXPECT_EQ(reg(18), 7u);
  EXPECT_EQ(reg(19), 71u);
}

}  // namespace
}  // namespace emu::test
