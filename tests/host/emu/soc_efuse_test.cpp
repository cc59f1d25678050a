// The QCA955x e-fuse block as a board reads its Ethernet calibration word,
// and the SGMII lock bit of the GMAC block that comes with it: the bit
// reads set only while neither SGMII reset is held, over the register's
// stored bits.
#include <gtest/gtest.h>

#include "net/network.h"
#include "soc/efuse.h"

namespace emu::test {
namespace {

uint32_t rd(MmioDevice &d, uint32_t off) {
  uint32_t v = 0xdeadbeef;
  EXPECT_TRUE(d.read(off, 4, v)) << std::hex << off;
  return v;
}

TEST(Efuse, TheReadSequenceEndsWithTheWord) {
  Efuse e(0x1fc0);
  EXPECT_TRUE(e.write(0x1008, 4, 125));
  EXPECT_TRUE(e.write(0x1024, 4, 0));
  EXPECT_EQ(rd(e, 0x1008), 125u);
  EXPECT_EQ(rd(e, 0x102c) & 1, 0u);  // not busy
  EXPECT_EQ(rd(e, 0x0004), 0u);
  EXPECT_EQ(rd(e, 0x1018) & 4, 4u);  // done
  EXPECT_EQ(rd(e, 0x101c), 0x1fc0u);
  // Nothing else of the block is modelled.
  uint32_t v;
  EXPECT_FALSE(e.read(0x1000, 4, v));
  EXPECT_FALSE(e.write(0x101c, 4, 1));
  EXPECT_FALSE(e.read(0x101c, 2, v));
}

TEST(GmacConfig, SerdesLockFollowsTheSgmiiResets) {
  GmacConfigBlock g;
  ASSERT_TRUE(g.write(0x18, 4, 0x9u << 23 | 0x3));
  // Without the SerDes: plain storage.
  g.reset_lines(0);
  EXPECT_EQ(rd(g, 0x18), 0x9u << 23 | 0x3);
  g.set_serdes(true);
  EXPECT_EQ(rd(g, 0x18), 0x9u << 23 | 0x3 | 1u << 15);
  for (uint32_t held : {0x1000u, 0x100u, 0x1100u}) {
    g.reset_lines(held | 0x8000000);
    EXPECT_EQ(rd(g, 0x18) & 1u << 15, 0u) << std::hex << held;
  }
  g.reset_lines(0x8000000);
  EXPECT_EQ(rd(g, 0x18), 0x9u << 23 | 0x3 | 1u << 15);
  // Other registers never show the bit.
  EXPECT_EQ(rd(g, 0x14) & 1u << 15, 0u);
}

}  // namespace
}  // namespace emu::test
