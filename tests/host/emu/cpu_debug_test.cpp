// Debugger interface, budgets, determinism, decoded-code invalidation and
// stops requested from devices.
#include "cpu_fixture.h"

namespace emu::test {
namespace {

// A loop with calls, likely branches and memory traffic; leaves a checksum.
const char *kBusyLoop = R"(
    la $4, buf
    li $2, 0
    li $9, 200
  1: lw $5, 0($4)
    addu $2, $2, $5
    sll $6, $2, 3
    xor $2, $2, $6
    sw $2, 4($4)
    bal 2f
    addiu $9, $9, -1
    bnel $9, $0, 1b
    addiu $2, $2, 7
    done
  2: jr $31
    addiu $5, $5, 3
    .align 3
  buf: .word 0x1234, 0
)";

// The uninterrupted run sets the expected checksum and instruction count. Each chunk size then
// gets a new Cpu from make, so its count starts afresh, and start pokes the program again, which
// restores the buf words the loop overwrote. Budgets this small also end inside the bal and bnel
// pairs, between a branch and its slot.
TEST_F(CpuTest, BudgetsOfAnySizeGiveTheSameRun) {
  start(kBusyLoop);
  run_done();
  const uint32_t sum = reg(2);
  const uint64_t total = cpu->icount();
  for (uint64_t chunk : {1u, 2u, 3u, 7u, 64u}) {
    make(CpuModel::k24Kc);
    start(kBusyLoop);
    StopReason r;
    do r = cpu->run(chunk);
    while (r == StopReason::limit);
    EXPECT_EQ(r, StopReason::request);
    EXPECT_EQ(reg(2), sum) << "chunk " << chunk;
    EXPECT_EQ(cpu->icount(), total) << "chunk " << chunk;
  }
}

TEST_F(CpuTest, RunStopsExactlyAtTheBudget) {
  start(".rept 20\n nop\n .endr\n done\n");
  EXPECT_EQ(run(7), StopReason::limit);
  EXPECT_EQ(cpu->icount(), 7u);
  // Seven nops of 4 bytes each: 7 * 4 = 28, so pc names the eighth, which has not run.
  EXPECT_EQ(cpu->pc(), kProg + 28);
}

TEST_F(CpuTest, StepStopsBetweenBranchAndDelaySlot) {
  start("li $2, 0\n beq $0, $0, 1f\n addiu $2, $2, 1\n addiu $2, $2, 10\n 1: done\n");
  EXPECT_EQ(cpu->step(), StopReason::limit);
  EXPECT_EQ(cpu->step(), StopReason::limit);
  EXPECT_TRUE(cpu->in_delay_slot());
  // li takes one word here, so beq sits at +4 and its slot at +8. The branch is already decided,
  // yet pc shows the slot and not the target.
  EXPECT_EQ(cpu->pc(), kProg + 8);
  EXPECT_EQ(reg(2), 0u);
  EXPECT_EQ(cpu->step(), StopReason::limit);
  EXPECT_FALSE(cpu->in_delay_slot());
  // The target is +16; the addiu of 10 at +12 is skipped, which leaves $2 at 1 after three
  // instructions.
  EXPECT_EQ(cpu->pc(), kProg + 16);
  EXPECT_EQ(reg(2), 1u);
  EXPECT_EQ(cpu->icount(), 3u);
}

TEST_F(CpuTest, BreakpointStopsBeforeTheInstructionAndResumes) {
  start("li $2, 1\n li $2, 2\n x: li $2, 3\n li $2, 4\n done\n");
  cpu->add_breakpoint(kProg + 8);
  EXPECT_EQ(run(), StopReason::breakpoint);
  EXPECT_EQ(cpu->pc(), kProg + 8);
  EXPECT_EQ(reg(2), 2u);
  // The breakpoint is still set at the current pc, so resuming has to execute that instruction
  // instead of stopping on it again.
  run_done();
  EXPECT_EQ(reg(2), 4u);
  // Removed before the rerun from kProg, which would otherwise stop at +8 and fail run_done.
  cpu->remove_breakpoint(kProg + 8);
  cpu->set_pc(kProg);
  run_done();
}

TEST_F(CpuTest, TraceSeesEveryExecutedInstruction) {
  start("li $2, 5\n 1: addiu $2, $2, -1\n bnez $2, 1b\n nop\n done\n");
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  cpu->set_trace([&](uint32_t pc, uint32_t insn) { seen.emplace_back(pc, insn); });
  run_done();
  EXPECT_EQ(seen.size(), cpu->icount());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].first, kProg);
  EXPECT_EQ(seen[0].second, 0x24020005u);  // addiu $2, $0, 5
  EXPECT_EQ(seen[1].first, kProg + 4);
  EXPECT_EQ(seen[3].first, kProg + 12) << "the delay slot";
  EXPECT_EQ(seen[4].first, kProg + 4) << "back at the target";
  // The callback holds a reference to the local vector, while the fixture's Cpu outlives this
  // body.
  cpu->set_trace(nullptr);
}

TEST_F(CpuTest, StoresIntoCodeAreSeenByTheNextFetch) {
  start(R"(
    li $9, 2
    la $4, patch
    li $5, 0x24020063      # addiu $2, $0, 99
  1: li $2, 0
  patch:
    li $2, 7               # replaced on the first pass
    sw $5, 0($4)
    addiu $9, $9, -1
    bnez $9, 1b
    nop
    done
  )");
  run_done();
  // The first pass loads 7 and then stores the new word; the second pass runs it. A stale decoded
  // copy would leave 7.
  EXPECT_EQ(reg(2), 99u);
}

TEST_F(CpuTest, InvalidateCodeDropsStaleDecodedInstructions) {
  start("li $2, 7\n done\n");
  run_done();
  EXPECT_EQ(reg(2), 7u);
  const uint8_t patch[4] = {0x24, 0x02, 0x00, 0x2a};  // addiu $2, $0, 42
  // The poke writes memory through the bus and not by a CPU store, so the Cpu has to be told
  // separately. Both calls take the physical address: 0x80001000 becomes 0x00001000. The bytes are
  // in big-endian order.
  ASSERT_TRUE(bus.poke(kProg & 0x1fffffff, patch, 4));
  cpu->invalidate_code(kProg & 0x1fffffff, 4);
  cpu->set_pc(kProg);
  run_done();
  EXPECT_EQ(reg(2), 42u);
}

TEST_F(CpuTest, DataSharingAPageWithCodeStaysCorrect) {
  // Many stores next to running code: the decoded page is dropped and
  // rebuilt without changing what runs.
  start(R"(
    la $4, buf
    li $9, 1000
    li $2, 0
  1: sw $9, 0($4)
    lw $5, 0($4)
    addu $2, $2, $5
    addiu $9, $9, -1
    bnez $9, 1b
    nop
    done
  buf: .word 0
  )");
  run_done();
  // 1000 + 999 + ... + 1 = 1000 * 1001 / 2 = 500500.
  EXPECT_EQ(reg(2), 500500u);
}

// Calls reset from inside the store that the Cpu is still executing; cpu must be set before a
// program writes here.
class ResetDevice : public MmioDevice {
 public:
  Cpu *cpu = nullptr;
  const char *name() const override { return "reset"; }
  bool read(uint32_t, unsigned, uint32_t &v) override {
    v = 0;
    return true;
  }
  bool write(uint32_t, unsigned, uint32_t) override {
    cpu->reset();
    return true;
  }
};

TEST_F(CpuTest, ResetFromADeviceTakesEffectAfterTheInstruction) {
  ResetDevice rd;
  rd.cpu = cpu.get();
  bus.map(0x1e000000, 0x100, &rd);
  rom.words = assemble(std::string(kPrelude) + "li $3, 0x5eed\n done\n", 0xbfc00000u);
  // $3 tells the outcomes apart: 1 if nothing followed the store, 2 if the old program carried on,
  // 0x5eed if the ROM code ran.
  start("li $4, 0xbe000000\n li $3, 1\n sw $0, 0($4)\n li $3, 2\n done\n");
  run_done();
  EXPECT_EQ(reg(3), 0x5eedu) << "restarted at the reset vector";
  EXPECT_TRUE(status() & 4u) << "ERL after reset";
}

TEST_F(CpuTest, RequestStopBeforeRunStopsAtOnce) {
  start("li $2, 1\n done\n");
  cpu->request_stop();
  EXPECT_EQ(run(), StopReason::request);
  // The request is held until run is entered and ends it before the first instruction, so nothing
  // is counted.
  EXPECT_EQ(cpu->icount(), 0u);
  run_done();
}

TEST_F(CpuTest, ExecutesFromADevice) {
  rom.words = assemble(std::string(kPrelude) + R"(
    li $2, 0
    li $9, 5
  1: addiu $2, $2, 3
    addiu $9, $9, -1
    bnez $9, 1b
    nop
    done
  )",
                       0xbfc00000u);
  // No start here: reset alone sends pc to 0xbfc00000, where the ROM device supplies the words.
  // Five passes adding 3 give 15.
  cpu->reset();
  run_done();
  EXPECT_EQ(reg(2), 15u);
}

TEST_F(CpuTest, TraceCoversCodeRunFromADevice) {
  rom.words = assemble(std::string(kPrelude) + "li $2, 3\n addiu $2, $2, 1\n done\n", 0xbfc00000u);
  cpu->reset();
  std::vector<uint32_t> words;
  cpu->set_trace([&](uint32_t, uint32_t insn) { words.push_back(insn); });
  run_done();
  ASSERT_GE(words.size(), 2u);
  EXPECT_EQ(words[0], rom.words[0]);
  EXPECT_EQ(words[1], rom.words[1]);
  EXPECT_EQ(reg(2), 4u);
}

TEST_F(CpuTest, DebugBreakpointEntersDebugModeAndDeretReturns) {
  // The debug vector (no probe) is 0xbfc00480 in the boot ROM.
  rom.words = assemble(std::string(kPrelude) + R"(
    .org 0x480
    mfc0 $26, $23
    move $20, $26          # Debug as seen in the handler
    mfc0 $26, $24
    addiu $26, $26, 4
    mtc0 $26, $24
    deret
  )",
                       0xbfc00000u);
  // The handler moves DEPC (register 24) on by 4, since deret would otherwise return to the sdbbp
  // and trap again. It copies Debug to $20 because $26 is reused.
  start("sdbbp\n li $2, 1\n done\n");
  run_done();
  EXPECT_EQ(reg(2), 1u);
  EXPECT_TRUE(reg(20) & (1u << 30)) << "Debug.DM in the handler";
  EXPECT_TRUE(reg(20) & 2u) << "Debug.DBp";
  EXPECT_FALSE(cpu->cp0(23, 0) & (1u << 30)) << "left debug mode";
}

TEST_F(CpuTest, DeretOutsideDebugModeIsReserved) {
  start("x: deret\n done\n");
  run_vector(0x180);
  // Code 10 is Reserved Instruction; start cleared BEV, so it arrives at the RAM stub at 0x180.
  EXPECT_EQ(exc_code(), 10u);
}

}  // namespace
}  // namespace emu::test
