// The miscellaneous interrupt controller and the second-level groups, down
// to the CPU lines each family wires them to.
#include <gtest/gtest.h>

#include "soc_fixture.h"

namespace emu::test {
namespace {

TEST(SocIntc, MiscStatusEnableAndIp6) {
  SocBench b("ar7240");
  MiscIntc &m = b.soc->intc();
  m.raise(kMiscTimer);
  m.set_level(kMiscUart, true);
  EXPECT_EQ(b.rd(kMiscStatus), 0x9u);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));  // nothing enabled
  b.wr(kMiscEnable, 0x8);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  EXPECT_EQ(b.rd(kMiscEnable), 0x8u);
  // Writing 0 clears an event bit; a device still asserting its line keeps
  // its bit, so the request cannot be lost.
  b.wr(kMiscStatus, 0);
  EXPECT_EQ(b.rd(kMiscStatus), 0x8u);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  m.set_level(kMiscUart, false);
  EXPECT_EQ(b.rd(kMiscStatus), 0u);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  // An event raised while masked waits for its enable.
  m.raise(kMiscWatchdog);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  b.wr(kMiscEnable, 0x10);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
}

TEST(SocIntc, SecondLevelGroupsPerFamily) {
  struct Case {
    const char *machine;
    uint32_t source;
    bool ip2, ip3;
  };
  const Case cases[] = {
      {"ar9344", 0x10, true, false},                                           // PCIe group
      {"ar9344", 0x1, true, false},                                            // radio group
      {"ar9344", 1u << 24, false, false},                                      // no IP3 groups before QCA955x
      {"qca9533", 0x100, true, false},    {"qca9558", 1u << 24, false, true},  // USB 1
      {"qca9558", 1u << 28, false, true},                                      // USB 2
      {"qca9563", 1u << 12, false, true},                                      // PCIe 2
      {"tp9343", 0x4, true, false},       {"qca9558", 1u << 20, false, false},  // outside both groups
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.machine);
    SocBench b(c.machine);
    b.soc->intc().set_group_source(c.source, true);
    EXPECT_EQ(b.rd(kReset + 0xac), c.source);
    EXPECT_EQ(b.host.line(kCpuLineIp2), c.ip2);
    EXPECT_EQ(b.host.line(kCpuLineIp3), c.ip3);
    EXPECT_FALSE(b.host.line(kCpuLineIp6));
    b.soc->intc().set_group_source(c.source, false);
    EXPECT_FALSE(b.host.line(kCpuLineIp2));
    EXPECT_FALSE(b.host.line(kCpuLineIp3));
  }
}

TEST(SocIntc, UartInterruptReachesIp6OnEveryFamily) {
  for (const char *machine : {"ar7161", "ar9331", "qca9563"}) {
    SCOPED_TRACE(machine);
    SocBench b(machine);
    b.wr(kMiscEnable, 1u << kMiscUart);
    b.serial.feed("x");
    if (b.soc->ar933x_uart()) {
      b.wr(kUartBase + 0x04, 0x2000);  // host interrupt enable
      b.wr(kUartBase + 0x10, 0x001);   // receive valid
    } else {
      b.wr(kUartBase + 0x04, 0x01);  // IER: receive data
    }
    EXPECT_FALSE(b.host.line(kCpuLineIp6));
    b.soc->service_console();
    EXPECT_EQ(b.rd(kMiscStatus), 1u << kMiscUart);
    EXPECT_TRUE(b.host.line(kCpuLineIp6));
    uint32_t c = b.rd(kUartBase);  // reading the character ends the request
    if (b.soc->ar933x_uart()) {
      EXPECT_EQ(c, 0x300u | 'x');
      b.wr(kUartBase, 0x100);
    } else {
      EXPECT_EQ(c, uint32_t('x'));
    }
    EXPECT_FALSE(b.host.line(kCpuLineIp6));
  }
}

}  // namespace
}  // namespace emu::test
