// The MDIO decoder on GPIO lines, driven as the kernel's bit-banging master
// drives it: clause-22 writes and reads of a PHY model, a clause-45 address
// frame then a write and a read of an MMD register, an absent address
// reading all ones, a short preamble ignored, and a separate master output
// line.
#include <gtest/gtest.h>

#include "board/gpio_mdio.h"
#include "net/gmac.h"
#include "net/phy_model.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr unsigned kMdc = 3, kMdio = 4, kMdo = 5;

// The master side: each bit set on its data line, then clocked with MDC;
// bits it reads are sampled after MDC falls, from the line the PHY pulls.
struct Master {
  GpioMdio &dec;
  unsigned out_line;
  uint32_t levels = 1u << kMdio | 1u << kMdo;  // lines idle high
  bool driving = true;

  void set(unsigned line, bool v) {
    uint32_t old = levels;
    levels = v ? levels | 1u << line : levels & ~(1u << line);
    dec.levels_changed(old, levels);
  }
  bool data_level() const { return !(dec.pulls() & 1u << kMdio) && ((levels >> kMdio) & 1); }
  void clock() {
    set(kMdc, true);
    set(kMdc, false);
  }
  void send(unsigned v, int bits) {
    for (int i = bits - 1; i >= 0; i--) {
      set(out_line, (v >> i) & 1);
      clock();
    }
  }
  unsigned get(int bits) {
    unsigned v = 0;
    for (int i = 0; i < bits; i++) {
      if (out_line == kMdio) set(kMdio, true);  // released: the pull-up
      clock();
      v = v << 1 | data_level();
    }
    return v;
  }
  void header(bool c45, unsigned op, unsigned phy, unsigned reg, int preamble = 32) {
    send(0xffffffffu, preamble);
    send(c45 ? 0 : 1, 2);
    send(op, 2);
    send(phy, 5);
    send(reg, 5);
  }
  void write22(unsigned phy, unsigned reg, uint16_t val) {
    header(false, 1, phy, reg);
    send(2, 2);
    send(val, 16);
    get(1);
  }
  uint16_t read22(unsigned phy, unsigned reg, int preamble = 32) {
    header(false, 2, phy, reg, preamble);
    get(1);  // turnaround
    uint16_t v = static_cast<uint16_t>(get(16));
    get(1);
    return v;
  }
  void address45(unsigned phy, unsigned devad, uint16_t reg) {
    header(true, 0, phy, devad);
    send(2, 2);
    send(reg, 16);
    get(1);
  }
  void write45(unsigned phy, unsigned devad, uint16_t reg, uint16_t val) {
    address45(phy, devad, reg);
    header(true, 1, phy, devad);
    send(2, 2);
    send(val, 16);
    get(1);
  }
  uint16_t read45(unsigned phy, unsigned devad, uint16_t reg) {
    address45(phy, devad, reg);
    header(true, 3, phy, devad);
    get(1);
    uint16_t v = static_cast<uint16_t>(get(16));
    get(1);
    return v;
  }
};

TEST(GpioMdio, Clause22AndClause45Frames) {
  FakeHost host;
  PhyConfig cfg;
  cfg.addr = 1;
  cfg.id = 0x00221611;
  PhyModel phy(host, cfg, 1000);
  MdioBus bus;
  bus.attach(1, &phy);
  for (int separate = 0; separate < 2; separate++) {
    GpioMdio dec(bus, kMdc, kMdio, separate ? static_cast<int>(kMdo) : -1);
    Master m{dec, separate ? kMdo : kMdio};
    SCOPED_TRACE(separate ? "separate output line" : "one data line");
    EXPECT_EQ(m.read22(1, 2), 0x0022);
    EXPECT_EQ(m.read22(1, 3), 0x1611);
    m.write22(1, 4, 0x0061);
    EXPECT_EQ(m.read22(1, 4), 0x0061);
    EXPECT_EQ(m.read22(9, 2), 0xffff);  // nobody at 9
    // 31 ones are not a preamble: nothing answers, the line stays high.
    EXPECT_EQ(m.read22(1, 2, 31), 0xffff);
    EXPECT_EQ(m.read22(1, 2), 0x0022);  // and the next frame is decoded again
    m.write45(1, 7, 60, 0x0006);
    EXPECT_EQ(m.read45(1, 7, 60), 0x0006);
    EXPECT_EQ(dec.pulls(), 0u);  // idle: the line is let go
  }
}

}  // namespace
}  // namespace emu::test
