// Count/Compare, the eight interrupt lines, interrupt vectors and `wait`.
#include "cpu_fixture.h"

namespace emu::test {
namespace {

// Status bits: CU0 is bit 28, IE bit 0 and EXL bit 1. ERL has no name here and is written as 4u.
constexpr uint32_t kCu0 = 0x10000000u, kIe = 1u, kExl = 2u;
constexpr uint32_t im(unsigned line) { return 0x100u << line; }

class IrqTest : public CpuTest {
 protected:
  // Kernel program entered with the given Status and Cause.IV.
  void start_with(const std::string &prog, uint32_t st, bool iv = true) {
    // The registers are set after start(), with IV in place before Status can enable an interrupt.
    // The status value replaces the whole register, so any bit left out of it, such as BEV or ERL,
    // is cleared.
    start(prog);
    cpu->set_cp0(13, 0, iv ? 0x00800000u : 0);
    cpu->set_cp0(12, 0, st);
  }
};

TEST_F(IrqTest, CountAdvancesEverySecondInstruction) {
  start("mtc0 $0, $9\n .rept 10\n nop\n .endr\n mfc0 $2, $9\n .rept 20\n nop\n .endr\n mfc0 $3, $9\n done\n");
  run_done();
  // The first read comes 11 instructions after the mtc0 and 11 / 2 rounds down to 5; the second
  // comes 32 after it and gives 16.
  EXPECT_EQ(reg(2), 5u);
  EXPECT_EQ(reg(3), 16u);
}

// The loop polls TI, bit 30 of Cause. It is five instructions long, so a match just after one
// sample is seen by the next, and about ten instructions, or 5 counts, can pass before Count is
// read. That is why reg(10) may be 60 to 65.
TEST_F(IrqTest, CompareMatchSetsTimerPendingAndCompareWriteClearsIt) {
  start(R"(
    mtc0 $0, $9
    li $8, 60
    mtc0 $8, $11
  1: mfc0 $9, $13
    srl $9, $9, 30
    andi $9, $9, 1
    beqz $9, 1b
    nop
    mfc0 $10, $9           # Count just past the match
    mfc0 $11, $13
    mtc0 $8, $11           # acknowledge
    mfc0 $12, $13
    mfc0 $13, $9           # Compare = Count must not match again
    mtc0 $13, $11
    .rept 8
    nop
    .endr
    mfc0 $14, $13
    done
  )");
  run_done();
  EXPECT_GE(reg(10), 60u);
  EXPECT_LT(reg(10), 66u);
  EXPECT_TRUE(reg(11) & 0x8000u) << "IP7 follows TI";
  EXPECT_FALSE(reg(12) & 0x40008000u);
  EXPECT_FALSE(reg(14) & 0x40000000u);
}

// The two mtc0 and the one-word li fill 12 bytes, so the endless loop lies at kProg + 12 and + 16.
// Nothing but the interrupt can leave it.
TEST_F(IrqTest, TimerInterruptUsesTheInterruptVectorWithIv) {
  start_with("mtc0 $0, $9\n li $8, 40\n mtc0 $8, $11\n 1: b 1b\n nop\n", kCu0 | im(7) | kIe);
  run_vector(0x200);
  EXPECT_EQ(exc_code(), 0u);
  EXPECT_TRUE(cause() & 0x40008000u);
  EXPECT_GE(epc(), kProg + 12);
  EXPECT_LE(epc(), kProg + 16);
  EXPECT_TRUE(status() & kExl);
  EXPECT_LE(cpu->cp0(9, 0), 42u) << "taken at the match";
}

TEST_F(IrqTest, InterruptUsesTheGeneralVectorWithoutIv) {
  start_with("mtc0 $0, $9\n li $8, 40\n mtc0 $8, $11\n 1: b 1b\n nop\n", kCu0 | im(7) | kIe, false);
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 0u);
}

// The delay loop runs 300 instructions, about 150 counts, so Compare = 20 is long past when Cause
// is read. TI must be pending while the program still reaches done; the status values each lack
// one condition for taking the interrupt.
TEST_F(IrqTest, MaskedOrDisabledInterruptsAreNotTaken) {
  struct {
    uint32_t status;
    const char *why;
  } cases[] = {
      {kCu0 | kIe, "IM7 clear"},
      {kCu0 | im(7), "IE clear"},
      {kCu0 | im(7) | kIe | kExl, "EXL set"},
      {kCu0 | im(7) | kIe | 4u, "ERL set"},
  };
  for (const auto &c : cases) {
    start_with(R"(
      mtc0 $0, $9
      li $8, 20
      mtc0 $8, $11
      li $9, 100
    1: addiu $9, $9, -1
      bnez $9, 1b
      nop
      mfc0 $2, $13
      done
    )",
               c.status);
    run_done();
    EXPECT_TRUE(reg(2) & 0x40000000u) << c.why;
  }
}

TEST_F(IrqTest, HardwareLinesAppearInCauseAndInterrupt) {
  start_with("1: b 1b\n nop\n", kCu0 | im(2) | kIe);
  // Raised before the first instruction, so EPC is kProg itself. The Cause bit follows the line's
  // level: dropping the line clears IP2 with no instruction run in between.
  cpu->set_hw_irq(0, true);
  run_vector(0x200);
  EXPECT_TRUE(cause() & (1u << 10));
  EXPECT_EQ(epc(), kProg);
  cpu->set_hw_irq(0, false);
  EXPECT_FALSE(cause() & (1u << 10));
  cpu->set_hw_irq(5, true);
  EXPECT_TRUE(cause() & (1u << 15)) << "line 5 is IP7, shared with the timer";
}

// The li takes two words, which puts the mtc0 at + 8 and x at + 12. The value written must repeat
// IV, because mtc0 replaces that bit too and the vector would otherwise be 0x180.
TEST_F(IrqTest, SoftwareInterruptIsTakenAfterTheCauseWrite) {
  start_with(R"(
    li $8, 0x00800100      # IV | IP0
    mtc0 $8, $13
  x: nop
    done
  )",
             kCu0 | im(0) | kIe);
  run_vector(0x200);
  EXPECT_EQ(epc(), kProg + 12);
  EXPECT_TRUE(cause() & 0x100u);
}

TEST_F(IrqTest, EnablingInterruptsWithEiTakesThePendingOne) {
  // IP1 is pending and unmasked from the mtc0 on, but IE is clear until the ei at + 16. The
  // interrupt then arrives before x at + 20 runs.
  start_with("li $8, 0x00800200\n mtc0 $8, $13\n nop\n ei\n x: nop\n done\n", kCu0 | im(1));
  run_vector(0x200);
  EXPECT_EQ(epc(), kProg + 20);
}

TEST_F(IrqTest, VectoredInterruptOffsetsBySpacing) {
  start_with("mtc0 $0, $9\n li $8, 30\n mtc0 $8, $11\n 1: b 1b\n nop\n", kCu0 | im(7) | kIe);
  // The vector is 0x200 + line * spacing, here 0x200 + 7 * 32 = 0x2e0. The stub has to be loaded
  // at that address before the run.
  cpu->set_cp0(12, 1, 1u << 5);  // IntCtl.VS = 1: 32-byte spacing
  load(stub(0x2e0), 0x800002e0u);
  run_vector(0x2e0);
}

TEST_F(IrqTest, InterruptBetweenBranchAndDelaySlotReturnsToTheBranch) {
  start_with("nop\n b: beq $0, $0, 1f\n nop\n 1: done\n", kCu0 | im(2) | kIe);
  // Two instructions, the nop and the beq, leave the CPU stopped on the delay slot at + 8. EPC
  // must then name the beq at + 4 with BD set, since resuming at the slot alone would lose the
  // jump.
  EXPECT_EQ(run(2), StopReason::limit);
  ASSERT_TRUE(cpu->in_delay_slot());
  EXPECT_EQ(cpu->pc(), kProg + 8);
  cpu->set_hw_irq(0, true);
  run_vector(0x200);
  EXPECT_EQ(epc(), kProg + 4);
  EXPECT_TRUE(cause() & 0x80000000u);
}

// ---- wait ------------------------------------------------------------------------------

TEST_F(IrqTest, WaitSleepsUntilTheTimerAndTakesTheInterrupt) {
  start_with(R"(
    mtc0 $0, $9
    li $8, 500
    mtc0 $8, $11
  w: wait
    done
  )",
             kCu0 | im(7) | kIe);
  EXPECT_EQ(run(), StopReason::wait);
  EXPECT_TRUE(cpu->waiting());
  const uint64_t slept_at = cpu->icount();
  // Compare = 500 is about 1000 cycles away, so 100 more cycles cannot reach it.
  EXPECT_EQ(run(100), StopReason::wait) << "still asleep after 100 cycles";
  EXPECT_EQ(cpu->icount(), slept_at + 100) << "time passes while asleep";
  run_vector(0x200);
  EXPECT_EQ(epc(), kProg + 16) << "the instruction after wait";
  EXPECT_GE(cpu->cp0(9, 0), 500u);
  EXPECT_LE(cpu->cp0(9, 0), 502u);
}

// With IE clear the pending timer ends the sleep but no exception is entered: execution carries on
// after the wait and sets $2.
TEST_F(IrqTest, WaitWithInterruptsOffAndWiiWakesWithoutTaking) {
  start_with(R"(
    mtc0 $0, $9
    li $8, 100
    mtc0 $8, $11
    wait
    li $2, 1
    done
  )",
             kCu0 | im(7));
  EXPECT_EQ(run(), StopReason::wait);
  run_done();
  EXPECT_EQ(reg(2), 1u);
  EXPECT_EQ(exc_code(), 0u);
  EXPECT_EQ(cpu->exceptions_taken(), 0u);
}

// run() tells a sleep that something can end (wait) from one that nothing can end (halted). A
// software line does not count, because raising it takes an mtc0 from the sleeping CPU. The second
// run() checks that the answer stays the same.
TEST_F(IrqTest, WaitWithoutAnyPossibleWakeUpIsHalted) {
  struct {
    uint32_t status;
    bool wii;
    const char *why;
  } cases[] = {
      {kCu0 | kIe, true, "no IM bit"},
      {kCu0 | im(0) | kIe, true, "only a software line, not raised"},
      {kCu0 | im(7), false, "IE clear without WII"},
      {kCu0 | im(7) | kIe | kExl, true, "at exception level"},
  };
  for (const auto &c : cases) {
    CpuConfig cfg;
    // Forcing Config7 to 0 turns WII off; the other cases keep the model's own value.
    if (!c.wii) {
      cfg.config_override[7] = true;
      cfg.config_value[7] = 0;
    }
    make(CpuModel::k24Kc, cfg);
    start_with("wait\n done\n", c.status);
    EXPECT_EQ(run(), StopReason::halted) << c.why;
    EXPECT_EQ(run(), StopReason::halted) << c.why;
  }
}

TEST_F(IrqTest, HaltedWhenNoDeviceCanRaiseTheEnabledLine) {
  start_with("li $8, 0x08800000\n mtc0 $8, $13\n wait\n done\n", kCu0 | im(3) | kIe);  // DC | IV
  cpu->set_hw_irq_connected(0x01);  // only line 0 (IP2) has a device
  EXPECT_EQ(run(), StopReason::halted);
  cpu->set_hw_irq_connected(0x3f);
  EXPECT_EQ(run(1000), StopReason::wait);
  cpu->set_hw_irq(1, true);
  run_vector(0x200);
}

TEST_F(IrqTest, DeviceInterruptWakesTheWait) {
  start_with("wait\n done\n", kCu0 | im(4) | kIe);
  EXPECT_EQ(run(), StopReason::wait);
  EXPECT_EQ(run(5000), StopReason::wait);
  cpu->set_hw_irq(2, true);
  run_vector(0x200);
  EXPECT_EQ(epc(), kProg + 4);
}

// Count is 1 when DC stops it, two instructions after being zeroed, and the 20 nops add nothing.
// After DC is cleared, 20 nops and the mfc0 make 21 instructions, which add 10.
TEST_F(IrqTest, CountStopsWithCauseDc) {
  start(R"(
    mtc0 $0, $9
    li $8, 0x08000000
    mtc0 $8, $13
    .rept 20
    nop
    .endr
    mfc0 $2, $9
    mtc0 $0, $13
    .rept 20
    nop
    .endr
    mfc0 $3, $9
    done
  )");
  run_done();
  EXPECT_EQ(reg(2), 1u);
  EXPECT_EQ(reg(3), 1u + 10u);
}

}  // namespace
}  // namespace emu::test
