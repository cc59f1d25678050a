// The reset block: the per-block reset register and its full-chip bit, the
// watchdog and general timer counting emulated time, the bootstrap words.
#include <gtest/gtest.h>

#include "soc_fixture.h"

namespace emu::test {
namespace {

TEST(SocReset, FullChipBitInEachFamilysRegister) {
  for (const SocInfo &s : soc_table()) {
    SCOPED_TRACE(s.name);
    SocBench b(s.name);
    uint32_t reg = kReset + (s.type <= 3 ? 0x24 : 0x1c);
    b.wr(reg, 0x00400200);  // block resets: held, no chip reset
    EXPECT_EQ(b.rd(reg), 0x00400200u);
    EXPECT_EQ(b.host.resets(), 0);
    b.wr(reg, 0x01000000);
    EXPECT_EQ(b.host.resets(), 1);
    if (s.type <= 3) {
      // On AR71xx 0x1c is the PCI interrupt enable, not a reset register.
      b.wr(kReset + 0x1c, 0x01000000);
      EXPECT_EQ(b.host.resets(), 1);
    }
  }
}

TEST(SocReset, WatchdogResetsTheBoardWhenItRunsOut) {
  // ar9344: the watchdog counts the 40 MHz reference; the CPU runs at 560 MHz,
  // 14 cycles per tick.
  SocBench b("ar9344");
  const uint32_t kWdtCtrl = kReset + 0x08, kWdtTimer = kReset + 0x0c;
  EXPECT_EQ(b.rd(kWdtCtrl), 0u);
  b.wr(kWdtTimer, 1000);
  b.wr(kWdtCtrl, 3);
  b.host.advance_to(14 * 500);
  EXPECT_EQ(b.rd(kWdtTimer), 500u);
  // Feeding it moves the deadline.
  b.wr(kWdtTimer, 1000);
  b.host.advance_to(14 * 500 + 14 * 1000 - 1);
  EXPECT_EQ(b.host.resets(), 0);
  b.host.advance_to(14 * 500 + 14 * 1000);
  EXPECT_EQ(b.host.resets(), 1);
  EXPECT_EQ(b.rd(kWdtTimer), 0u);
  // After the reset the control word tells the kernel who did it, once.
  b.soc->reset();
  EXPECT_EQ(b.rd(kWdtCtrl), 0x80000000u);
  b.soc->reset();
  EXPECT_EQ(b.rd(kWdtCtrl), 0u);
}

TEST(SocReset, WatchdogOtherActions) {
  SocBench b("ar7240");  // counts AHB: 100 MHz at a 400 MHz CPU, 4 cycles per tick
  b.wr(kMiscEnable, 1u << 4);
  b.wr(kReset + 0x0c, 10);
  b.wr(kReset + 0x08, 1);  // interrupt
  b.host.advance_to(39);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  b.host.advance_to(40);
  EXPECT_EQ(b.rd(kMiscStatus), 1u << 4);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  EXPECT_EQ(b.host.resets(), 0);
  b.wr(kMiscStatus, 0);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));

  b.wr(kReset + 0x0c, 10);
  b.wr(kReset + 0x08, 0);  // disabled: runs out without effect
  b.host.advance_to(1000);
  EXPECT_EQ(b.rd(kMiscStatus), 0u);
  EXPECT_EQ(b.host.resets(), 0);
  EXPECT_EQ(b.host.next_event(), EventQueue::kNever);

  b.wr(kReset + 0x0c, 10);
  b.wr(kReset + 0x08, 2);  // NMI: not modelled, reported
  b.host.advance_to(2000);
  ASSERT_EQ(b.host.not_modelled_list().size(), 1u);
  EXPECT_EQ(b.host.not_modelled_list()[0], "watchdog NMI");
}

TEST(SocReset, GeneralTimerRaisesMiscBitZeroPeriodically) {
  SocBench b("ar7240");  // 4 cycles per AHB tick
  b.wr(kReset + 0x04, 25);
  b.wr(kReset + 0x00, 25);
  b.host.advance_to(60);
  EXPECT_EQ(b.rd(kReset + 0x00), 10u);
  EXPECT_EQ(b.rd(kMiscStatus), 0u);
  b.host.advance_to(100);
  EXPECT_EQ(b.rd(kMiscStatus), 1u);
  b.wr(kMiscStatus, 0);
  b.host.advance_to(199);
  EXPECT_EQ(b.rd(kMiscStatus), 0u);
  b.host.advance_to(200);  // reloaded at 100: next expiry 100 cycles later
  EXPECT_EQ(b.rd(kMiscStatus), 1u);
}

TEST(SocReset, BootstrapWords) {
  SocBench a("ar9331");
  // Bit 0 (reference strap) is read-only, bit 4 (radio reset busy) reads 0,
  // bit 18 (JTAG pins as GPIO) is writable.
  a.wr(kReset + 0xac, 0x40011);
  EXPECT_EQ(a.rd(kReset + 0xac), 0x40000u);
  a.preset(kReset + 0xac, 0x1);
  EXPECT_EQ(a.rd(kReset + 0xac), 0x1u);

  SocBench n("ar9344");
  EXPECT_EQ(n.rd(kReset + 0xb0) & 0x10, 0x10u);  // 40 MHz
  EXPECT_EQ(n.rd(kReset + 0xb0) & 0x40, 0u);     // no PCIe host
  EXPECT_EQ(n.bus.write(kReset + 0xb0, 4, 0), BusResult::unmodelled);

  SocBench old("ar7161");  // no bootstrap word at 0xac/0xb0
  uint32_t v;
  EXPECT_EQ(old.bus.read(kReset + 0xac, 4, v), BusResult::unmodelled);
}

TEST(SocReset, UnmodelledRegistersAreReportedWithTheBlockName) {
  SocBench b("ar9344");
  uint32_t v = 1;
  EXPECT_EQ(b.bus.read(kReset + 0xff0, 4, v), BusResult::unmodelled);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(b.bus.read(kReset + 0x10, 2, v), BusResult::unmodelled);  // 32-bit registers only
  EXPECT_EQ(b.bus.write(0x18100000, 4, 0), BusResult::bus_error);     // nothing mapped there
  ASSERT_EQ(b.unmodelled.size(), 3u);
  EXPECT_EQ(b.unmodelled[0].paddr, kReset + 0xff0);
  EXPECT_EQ(b.unmodelled[0].what, "reset");
  EXPECT_EQ(b.unmodelled[2].what, "no device");
  EXPECT_TRUE(b.unmodelled[2].is_write);
}

}  // namespace
}  // namespace emu::test
