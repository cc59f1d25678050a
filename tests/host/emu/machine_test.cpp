// Whole boards running small programs: console output, the exit statuses,
// board resets (by register and by watchdog), waiting, and the reports of
// accesses the emulator does not model.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "asm_helper.h"
#include "elf_fixture.h"
#include "machine.h"
#include "options.h"
#include "soc/serial_backend.h"
#include "flash/spi_nor.h"
#include "soc/soc.h"

namespace emu::test {
namespace {

constexpr uint32_t kLoad = 0x80060000;

// Halting: interrupts off and none enabled, then `wait`.
const char kHalt[] = R"(
  mtc0 $zero, $12
  ehb
  wait
9: b 9b
  nop
)";

class Board {
 public:
  explicit Board(const std::string &body, const char *machine = "ar9344") {
    std::string src = std::string(".set noreorder\n.set mips32r2\n") + body;
    image_ = std::make_unique<TempFile>(
        make_elf({{kLoad, kLoad, words_to_bytes(assemble(src, kLoad)), 0x1000}}, kLoad));
    opts.kernel = image_->path();
    opts.machine = machine;
  }
  Machine &start() {
    m = std::make_unique<Machine>(opts, &serial);
    return *m;
  }
  int run() {
    if (!m) start();
    return m->run();
  }
  uint32_t ram_word(uint32_t paddr) {
    uint8_t b[4];
    m->bus().peek(paddr, b, 4);
    return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }

  MachineOptions opts;
  BufferSerial serial;
  std::unique_ptr<Machine> m;

 private:
  std::unique_ptr<TempFile> image_;
};

TEST(Machine, ConsoleOutputThenHalt) {
  struct Case {
    const char *machine;
    const char *h, *i;  // what is written for each character
  };
  for (const Case &c :
       {Case{"ar9344", "0x48", "0x69"}, Case{"ar7161", "0x48", "0x69"}, Case{"ar9331", "0x248", "0x269"}}) {
    SCOPED_TRACE(c.machine);
    Board b(std::string("lui $t0, 0xb802\n li $t1, ") + c.h + "\n sw $t1, 0($t0)\n li $t1, " + c.i +
                "\n sw $t1, 0($t0)\n" + kHalt,
            c.machine);
    EXPECT_EQ(b.run(), kExitHalt);
    EXPECT_EQ(b.serial.output, "Hi");
    EXPECT_LT(b.m->now(), 20u);
  }
}

TEST(Machine, IcountLimit) {
  Board b("1: b 1b\n nop\n");
  b.opts.icount_limit = 1000;
  b.opts.report_icount = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.run(), kExitIcount);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veska-emu: -icount-limit reached: 1000 instructions executed, pc 0x80060000\n"
            "icount: 1000\n");
  EXPECT_EQ(b.m->now(), 1000u);
}

// Sleeping in `wait` passes emulated time without executing anything, so
// the instruction limit counts only the instructions around the sleeps.
// Every timer the board models ends the sleep at its own expiry, and the
// same program gives the same time, count and pc on every run.
TEST(Machine, WaitSkipsToEachTimerAndCostsNoInstructions) {
  // Compare = Count + 1000000: 2000000 cycles. The SoC's timer and the
  // watchdog (action 1: misc bit 4) count the 40 MHz reference, 14 cycles
  // a tick at 560 MHz: 100000 ticks are 1400000 cycles. Status = IM7 or IM6
  // with IE clear: the core (WII) wakes without taking the interrupt. After
  // the wake the program spins into the limit.
  struct Case {
    const char *name, *arm;
    uint64_t wake;
  };
  const Case cases[] = {
      {"count/compare", R"(
  mfc0 $t0, $9
  li $t1, 1000000
  addu $t0, $t0, $t1
  mtc0 $t0, $11
  li $t1, 0x8000
)",
       2000000},
      {"soc timer", R"(
  lui $t0, 0xb806
  li $t1, 1
  sw $t1, 0x14($t0)
  li $t1, 100000
  sw $t1, 0($t0)
  li $t1, 0x4000
)",
       1400000},
      {"watchdog", R"(
  lui $t0, 0xb806
  li $t1, 0x10
  sw $t1, 0x14($t0)
  li $t1, 100000
  sw $t1, 0xc($t0)
  li $t1, 1
  sw $t1, 8($t0)
  li $t1, 0x4000
)",
       1400000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t first_now = 0;
    for (int run = 0; run < 2; run++) {
      Board b(std::string(c.arm) + R"(
  mtc0 $t1, $12
  ehb
  wait
  lui $t2, 0xb802
  li $t1, 0x54
  sw $t1, 0($t2)
1: b 1b
  nop
)");
      b.opts.icount_limit = 100;
      testing::internal::CaptureStderr();
      EXPECT_EQ(b.run(), kExitIcount);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(b.serial.output, "T");
      EXPECT_EQ(b.m->executed(), 100u);
      EXPECT_GE(b.m->now(), c.wake);
      EXPECT_LE(b.m->now(), c.wake + 120);
      EXPECT_EQ(b.m->cpu().idle_cycles(), b.m->now() - 100);
      EXPECT_NE(err.find("-icount-limit reached: 100 instructions executed, pc 0x8006"), std::string::npos)
          << err;
      if (run == 0)
        first_now = b.m->now();
      else
        EXPECT_EQ(b.m->now(), first_now) << "not deterministic";
    }
  }
}

// A sleep that nothing can end, though a device keeps running: the SoC's
// periodic timer fires while its interrupt is masked in the misc
// controller, so the line the CPU waits on (IM6) never rises. The cycles
// slept through count against the instruction limit, which ends the run
// instead of emulated time running on for ever.
TEST(Machine, UnwakeableSleepEndsAtTheLimit) {
  Board b(R"(
  lui $t0, 0xb806
  li $t1, 100000
  sw $t1, 4($t0)
  sw $t1, 0($t0)
  li $t1, 0x4000
  mtc0 $t1, $12
  ehb
  wait
1: b 1b
  nop
)");
  b.opts.icount_limit = 2000000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(b.run(), kExitIcount);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(b.m->executed(), 20u);
  EXPECT_GE(b.m->now(), 2000000u);
  EXPECT_LE(b.m->now(), 2000000u + 1400000u + 20u);  // at most one timer period past the limit
  EXPECT_NE(err.find("-icount-limit reached: asleep for "), std::string::npos) << err;
  EXPECT_NE(err.find(" cycles that nothing woke, "), std::string::npos) << err;
}

const char kChipReset[] = R"(
  lui $t2, 0x8010
  lw $t3, 0($t2)
  addiu $t3, $t3, 1
  sw $t3, 0($t2)
  lui $t0, 0xb806
  lui $t1, 0x0100
  sw $t1, RESET($t0)
1: b 1b
  nop
)";

std::string with_reset_reg(const char *src, const char *off) {
  std::string s = src;
  s.replace(s.find("RESET"), 5, off);
  return s;
}

TEST(Machine, FullChipResetExitsOrRestartsKeepingRam) {
  for (auto [machine, off] : {std::pair{"ar9344", "0x1c"}, std::pair{"ar7161", "0x24"}}) {
    SCOPED_TRACE(machine);
    Board once(with_reset_reg(kChipReset, off), machine);
    once.opts.no_reboot = true;
    EXPECT_EQ(once.run(), kExitReset);
    EXPECT_EQ(once.ram_word(0x100000), 1u);

    // Restarting: the boot loader runs again and RAM outside the image is
    // kept, so the count of boots survives each reset.
    Board again(with_reset_reg(kChipReset, off), machine);
    again.opts.icount_limit = 2000;
    EXPECT_EQ(again.run(), kExitIcount);
    EXPECT_GT(again.m->reboots(), 10u);
    EXPECT_EQ(again.ram_word(0x100000), again.m->reboots() + 1);
  }
}

// The watchdog armed for 1000 ticks of the 40 MHz reference: 14000 cycles at
// 560 MHz. After the reset it caused, the control word says so.
const char kWatchdog[] = R"(
  lui $t0, 0xb806
  lw $t2, 8($t0)
  bltz $t2, fired
  nop
  li $t1, 1000
  sw $t1, 0xc($t0)
  li $t1, 3
  sw $t1, 8($t0)
1: b 1b
  nop
fired:
  lui $t3, 0xb802
  li $t1, 0x57
  sw $t1, 0($t3)
)";

TEST(Machine, WatchdogResetsTheBoard) {
  Board stop(std::string(kWatchdog) + kHalt);
  stop.opts.no_reboot = true;
  EXPECT_EQ(stop.run(), kExitReset);
  EXPECT_GE(stop.m->now(), 14000u);
  EXPECT_LE(stop.m->now(), 14010u);

  Board reboot(std::string(kWatchdog) + kHalt);
  EXPECT_EQ(reboot.run(), kExitHalt);
  EXPECT_EQ(reboot.m->reboots(), 1u);
  EXPECT_EQ(reboot.serial.output, "W");
}

// A program that reads the flash window at 0xbfff0000, then bit-bangs write
// enable and a sector erase at 0 through the SPI controller's pins.
const char kFlashErase[] = R"(
  lui $s0, 0xbf00
  sw $zero, 0($s0)
  lui $t0, 0xbfff
  lw $t1, 0($t0)
  lui $t0, 0x8010
  sw $t1, 0($t0)
  li $t0, 1
  sw $t0, 0($s0)
  li $s1, 0x60000
  sw $s1, 8($s0)
  jal shift
  li $a0, 0x06
  li $s1, 0x70000
  sw $s1, 8($s0)
  li $s1, 0x60000
  sw $s1, 8($s0)
  jal shift
  li $a0, 0xd8
  jal shift
  li $a0, 0
  jal shift
  li $a0, 0
  jal shift
  li $a0, 0
  li $s1, 0x70000
  sw $s1, 8($s0)
  mtc0 $zero, $12
  ehb
  wait
9: b 9b
  nop
shift:
  li $t2, 7
1: srlv $t3, $a0, $t2
  andi $t3, $t3, 1
  or $t3, $t3, $s1
  sw $t3, 8($s0)
  ori $t4, $t3, 0x100
  sw $t4, 8($s0)
  addiu $t2, $t2, -1
  bgez $t2, 1b
  nop
  sw $s1, 8($s0)
  jr $ra
  nop
)";

TEST(Machine, FlashThroughTheSpiControllerAndPowerCut) {
  std::vector<uint8_t> img(8u << 20, 0x00);
  img[0x7f0000] = 0xca;
  img[0x7f0001] = 0xfe;
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut);
    TempFile flash(img);
    Board b(kFlashErase);
    b.opts.drives.push_back({flash.path(), "mtd", false});
    b.opts.flash.report = true;
    if (cut) b.opts.flash.powercut = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.run(), cut ? kExitFlashPowerCut : kExitHalt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(cut ? "veska-emu: power cut at flash operation 1 (erase 0x00000000)\n" : "") +
                  "flash-ops: 1\nflash-bytes-read: 4\nflash-bytes-written: 0\n");
    EXPECT_EQ(b.ram_word(0x100000), 0xcafe0000u);  // 8 MiB chip: window 0xff0000 is 0x7f0000
    std::ifstream f(flash.path(), std::ios::binary);
    std::vector<uint8_t> now((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(now[0x7fff], 0xff);
    EXPECT_EQ(now[0x8000], cut ? 0x00 : 0xff);
    EXPECT_EQ(now[0x10000], 0x00);
  }
  // An image no chip fits is refused at start.
  TempFile odd(std::vector<uint8_t>(12345));
  Board bad(kHalt);
  bad.opts.drives.push_back({odd.path(), "mtd", false});
  EXPECT_THROW(bad.start(), std::runtime_error);
}

// A full-chip reset takes the flash chips back to their power-on state too:
// 3-byte addresses and write enable off.
TEST(Machine, FullChipResetResetsTheFlash) {
  TempFile flash(std::vector<uint8_t>(32u << 20, 0xff));
  Board b(kHalt);
  b.opts.drives.push_back({flash.path(), "mtd", true});
  Machine &m = b.start();
  SpiNorChip *chip = m.spi_flash(0);
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(m.spi_flash(1), nullptr);
  auto pins = [&](uint32_t v) { ASSERT_EQ(m.bus().write(SpiController::kBase + SpiController::kIoControl, 4, v), BusResult::ok); };
  auto command = [&](uint8_t op) {
    pins(0x60000);
    for (int i = 7; i >= 0; i--) {
      pins(0x60000 | ((op >> i) & 1));
      pins(0x60100 | ((op >> i) & 1));
    }
    pins(0x70000);
  };
  ASSERT_EQ(m.bus().write(SpiController::kBase, 4, 1), BusResult::ok);
  command(0xb7);
  command(0x06);
  EXPECT_TRUE(chip->four_byte());
  EXPECT_EQ(chip->status() & SpiNorChip::kSrWel, SpiNorChip::kSrWel);
  m.full_chip_reset();
  EXPECT_EQ(m.run(), kExitHalt);
  EXPECT_EQ(m.reboots(), 1u);
  EXPECT_FALSE(chip->four_byte());
  EXPECT_EQ(chip->status(), 0);
}

TEST(Machine, UnmodelledAccessWarnsOrStops) {
  const std::string prog = std::string("lui $t0, 0xb806\n lw $t1, 0xff0($t0)\n lw $t1, 0xff0($t0)\n") + kHalt;
  Board warn(prog);
  testing::internal::CaptureStderr();
  EXPECT_EQ(warn.run(), kExitHalt);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("veska-emu: unmodelled read of 0x18060ff0 (4 bytes, reset) at pc 0x80060004\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("at pc 0x80060008"), std::string::npos) << "reported twice: " << err;

  Board strict(prog);
  strict.opts.strict = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(strict.run(), kExitStrict);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unmodelled read of 0x18060ff0"), std::string::npos) << err;
  EXPECT_LT(strict.m->now(), 4u);
}

TEST(Machine, WaitSkipsAheadToTheTimer) {
  // Compare = Count + 1000000 with only IM7 enabled and IE clear: the core
  // (WII) wakes without taking the interrupt, 2000000 cycles later.
  Board b(std::string(R"(
  mfc0 $t0, $9
  li $t1, 1000000
  addu $t0, $t0, $t1
  mtc0 $t0, $11
  li $t1, 0x8000
  mtc0 $t1, $12
  ehb
  wait
  lui $t2, 0xb802
  li $t1, 0x54
  sw $t1, 0($t2)
)") + kHalt);
  EXPECT_EQ(b.run(), kExitHalt);
  EXPECT_EQ(b.serial.output, "T");
  EXPECT_GE(b.m->now(), 2000000u);
  EXPECT_LE(b.m->now(), 2000020u);
}

TEST(Machine, ConsoleInputWakesTheCpu) {
  // Misc bit 3 and the UART's receive interrupt on IP6; echo the character + 1.
  Board b(std::string(R"(
  lui $t0, 0xb806
  li $t1, 8
  sw $t1, 0x14($t0)
  lui $t2, 0xb802
  li $t1, 1
  sw $t1, 4($t2)
  li $t1, 0x4000
  mtc0 $t1, $12
  ehb
  wait
  lw $t3, 0($t2)
  addiu $t3, $t3, 1
  sw $t3, 0($t2)
)") + kHalt);
  b.serial.feed("a");
  EXPECT_EQ(b.run(), kExitHalt);
  EXPECT_EQ(b.serial.output, "b");
  EXPECT_LE(b.m->now(), 70000u);  // by the first console service point

  // With no input at all, nothing can end the wait: the board counts as halted.
  Board idle("li $t1, 0x4000\n mtc0 $t1, $12\n ehb\n wait\n1: b 1b\n nop\n");
  idle.serial.open = false;
  EXPECT_EQ(idle.run(), kExitHalt);
}

TEST(Machine, TraceAndOptionsReachTheBoard) {
  Board b(std::string("lui $t0, 0xb806\n lw $t1, 0x90($t0)\n lui $t2, 0x8010\n sw $t1, 0($t2)\n") + kHalt,
          "qca9558");
  char path[] = "/tmp/veska-trace-XXXXXX";
  close(mkstemp(path));
  b.opts.trace_file = path;
  b.opts.soc_rev = 0x0000dead;
  b.opts.reg_presets = {{0x18050000, 0x12345678}};
  EXPECT_EQ(b.run(), kExitHalt);
  EXPECT_EQ(b.ram_word(0x100000), 0x0000deadu);
  EXPECT_EQ(b.m->soc().pll().word(0), 0x12345678u);
  EXPECT_EQ(b.m->cpu().cp0(15, 0) >> 8 & 0xff, 0x97u);  // a 74Kc
  b.m.reset();
  std::ifstream t(path);
  std::string first;
  std::getline(t, first);
  EXPECT_EQ(first, "0x80060000: 3c08b806");
  unlink(path);

  Board bad("nop\n");
  bad.opts.reg_presets = {{0x18050040, 1}};
  EXPECT_THROW(bad.start(), std::runtime_error);
}

TEST(Machine, PresetsOfTheGpioFunctionAndGmacConfigurationWords) {
  // The words the board reads at start: the values given, not zeros.
  Board b(std::string("lui $t0, 0xb807\n lw $t1, 0($t0)\n lui $t2, 0x8010\n sw $t1, 0($t2)\n"
                      "lui $t0, 0xb804\n lw $t1, 0x28($t0)\n sw $t1, 4($t2)\n") +
              kHalt,
          "ar9331");
  b.opts.reg_presets = {{0x18070000, 0x180}, {0x18040028, 0xf9}};
  EXPECT_EQ(b.run(), kExitHalt);
  EXPECT_EQ(b.ram_word(0x100000), 0x180u);
  EXPECT_EQ(b.ram_word(0x100004), 0xf9u);

  Board bad("nop\n", "ar9331");
  bad.opts.reg_presets = {{0x1804006c, 1}};  // not this family's function register
  EXPECT_THROW(bad.start(), std::runtime_error);
}

}  // namespace
}  // namespace emu::test
