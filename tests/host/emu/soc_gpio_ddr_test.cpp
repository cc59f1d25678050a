// GPIO lines with each family's output-enable polarity, the function
// registers, GPIO interrupts, and the DDR controller's flush registers.
#include <gtest/gtest.h>

#include <iterator>

#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint32_t kOe = kGpioBase, kIn = kGpioBase + 4, kOut = kGpioBase + 8;
constexpr uint32_t kSet = kGpioBase + 0xc, kClear = kGpioBase + 0x10;

TEST(SocGpio, OutputEnablePolarityPerFamily) {
  for (const SocInfo &s : soc_table()) {
    SCOPED_TRACE(s.name);
    SocBench b(s.name);
    bool inverted = s.type >= 11;  // AR934x and later: a set bit is an input
    uint32_t lines = (1u << s.gpio_lines) - 1;
    EXPECT_EQ(b.rd(kOe), inverted ? lines : 0u);  // all inputs at power-on
    EXPECT_EQ(b.rd(kIn), lines);                  // floating high
    Gpio &g = b.soc->gpio();
    g.set_input(3, false);
    EXPECT_EQ(b.rd(kIn), lines & ~0x8u);
    // Line 3 as an output driving high, line 5 as an output driving low.
    b.wr(kSet, 0x8);
    b.wr(kClear, 0x20);
    b.wr(kOe, inverted ? lines & ~0x28u : 0x28u);
    EXPECT_EQ(g.output_lines(), 0x28u);
    EXPECT_EQ(b.rd(kIn), lines & ~0x20u);
    EXPECT_EQ(b.rd(kOut), 0x8u);
    b.wr(kClear, 0x8);
    EXPECT_EQ(b.rd(kIn) & 0x8, 0u);
    // Lines the chip does not have stay 0.
    b.wr(kSet, 0xffffffff);
    EXPECT_EQ(b.rd(kOut), lines);
  }
}

// The line counts the kernel registers for each SoC, and the one rule for
// both sides: from AR934x on, a clear output-enable bit drives the pin.
TEST(SocGpio, LineCountsAndPolarityMatchTheKernelsTable) {
  struct Want {
    const char *name;
    unsigned lines;
    bool inverted;
  };
  const Want want[] = {
      {"ar7130", 16, false}, {"ar7141", 16, false}, {"ar7161", 16, false},  {"ar7240", 18, false},
      {"ar7241", 20, false}, {"ar7242", 20, false}, {"ar9130", 22, false},  {"ar9132", 22, false},
      {"ar9330", 30, false}, {"ar9331", 30, false}, {"ar9341", 23, true},   {"ar9342", 23, true},
      {"ar9344", 23, true},  {"qca9533", 18, true}, {"qca9556", 24, true},  {"qca9558", 24, true},
      {"tp9343", 23, true},  {"qca9563", 23, true},
  };
  EXPECT_EQ(soc_table().size(), std::size(want));
  for (const Want &w : want) {
    SCOPED_TRACE(w.name);
    const SocInfo *s = soc_find(w.name);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->gpio_lines, w.lines);
    EXPECT_EQ(soc_gpio_oe_inverted(*s), w.inverted);
    // A line made an output by that rule drives its pin low against the
    // pull-up.
    SocBench b(w.name);
    b.wr(kClear, 1u << 7);
    uint32_t oe = b.rd(kOe);
    b.wr(kOe, w.inverted ? oe & ~(1u << 7) : oe | (1u << 7));
    EXPECT_EQ(b.rd(kIn) & (1u << 7), 0u);
  }
}

TEST(SocGpio, FunctionRegistersPerFamily) {
  SocBench old("ar7240");
  old.wr(kGpioBase + 0x28, 0x2);
  old.wr(kGpioBase + 0x30, 0x1000);
  EXPECT_EQ(old.rd(kGpioBase + 0x28), 0x2u);
  EXPECT_EQ(old.rd(kGpioBase + 0x30), 0x1000u);
  uint32_t v;
  EXPECT_EQ(old.bus.read(kGpioBase + 0x6c, 4, v), BusResult::unmodelled);

  SocBench n("ar9344");
  n.wr(kGpioBase + 0x6c, 0x8);
  n.wr(kGpioBase + 0x30, 0x002e0000);  // output select of pins 4-7
  n.wr(kGpioBase + 0x50, 0x00130000);  // input routing
  EXPECT_EQ(n.rd(kGpioBase + 0x6c), 0x8u);
  EXPECT_EQ(n.rd(kGpioBase + 0x30), 0x002e0000u);
  EXPECT_EQ(n.rd(kGpioBase + 0x50), 0x00130000u);
  EXPECT_EQ(n.bus.read(kGpioBase + 0x70, 4, v), BusResult::unmodelled);
}

TEST(SocGpio, FunctionRegistersTakeAPowerOnValue) {
  // The family's own function registers only; the value survives a reset
  // and the kernel's writes replace it.
  SocBench old("ar9331");
  EXPECT_TRUE(old.soc->preset(kGpioBase + 0x28, 0xf9));
  EXPECT_TRUE(old.soc->preset(kGpioBase + 0x30, 0x200));
  EXPECT_FALSE(old.soc->preset(kGpioBase + 0x6c, 1));
  EXPECT_FALSE(old.soc->preset(kGpioBase + 0x08, 1));
  old.soc->reset();
  EXPECT_EQ(old.rd(kGpioBase + 0x28), 0xf9u);
  EXPECT_EQ(old.rd(kGpioBase + 0x30), 0x200u);
  old.wr(kGpioBase + 0x28, 0x1);
  EXPECT_EQ(old.rd(kGpioBase + 0x28), 0x1u);

  SocBench n("qca9533");
  EXPECT_FALSE(n.soc->preset(kGpioBase + 0x28, 1));
  EXPECT_TRUE(n.soc->preset(kGpioBase + 0x6c, 0x4));
  n.soc->reset();
  EXPECT_EQ(n.rd(kGpioBase + 0x6c), 0x4u);
}

TEST(SocGpio, InterruptsOnMiscBitTwo) {
  SocBench b("ar9331");
  Gpio &g = b.soc->gpio();
  b.wr(kMiscEnable, 1u << kMiscGpio);
  // Line 11: falling edge. Line 12: level, active low.
  b.wr(kGpioBase + 0x14, (1u << 11) | (1u << 12));  // enable
  b.wr(kGpioBase + 0x18, 1u << 12);                 // type: 12 level, 11 edge
  b.wr(kGpioBase + 0x1c, 0);                        // polarity: low / falling
  b.wr(kGpioBase + 0x24, (1u << 11) | (1u << 12));  // mask
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  g.set_input(11, false);
  EXPECT_EQ(b.rd(kGpioBase + 0x20), 1u << 11);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  g.set_input(11, true);  // an edge stays latched until acknowledged
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  b.wr(kGpioBase + 0x20, 1u << 11);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  g.set_input(12, false);
  EXPECT_EQ(b.rd(kGpioBase + 0x20), 1u << 12);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  g.set_input(12, true);  // a level follows the line
  EXPECT_EQ(b.rd(kGpioBase + 0x20), 0u);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
}

TEST(SocDdr, FlushRegistersReadDoneAndPciWindowsPerFamily) {
  struct Case {
    const char *machine;
    uint32_t flush;
    bool windows;
  };
  for (const Case &c :
       {Case{"ar7161", 0x9c, true}, Case{"ar7240", 0x7c, false}, Case{"ar9132", 0x7c, false},
        Case{"ar9331", 0x7c, false}, Case{"ar9344", 0x9c, true}, Case{"qca9563", 0x9c, true}}) {
    SCOPED_TRACE(c.machine);
    SocBench b(c.machine);
    for (unsigned ch = 0; ch < 5; ch++) {
      uint32_t r = kDdrBase + c.flush + 4 * ch;
      b.wr(r, 1);
      EXPECT_EQ(b.rd(r) & 1, 0u);  // the kernel's wait ends at once
      b.wr(r, 1);
      EXPECT_EQ(b.soc->ddr().flushes(ch), 2u);
    }
    uint32_t v;
    if (c.windows) {
      for (unsigned i = 0; i < 8; i++)
        b.wr(kDdrBase + 0x7c + 4 * i, i < 7 ? 0x10000000 + i * 0x01000000 : 0x07000000);
      EXPECT_EQ(b.rd(kDdrBase + 0x7c + 4 * 7), 0x07000000u);
      EXPECT_EQ(b.soc->ddr().window(2), 0x12000000u);
    } else {
      EXPECT_EQ(b.bus.read(kDdrBase + 0x98, 4, v), BusResult::unmodelled);
    }
  }
}

}  // namespace
}  // namespace emu::test
