// The emulated built-in switch: paged register access through MDIO with
// the write completing on its low half, the PHY register in front of the
// internal PHYs, the forwarding fabric (isolation, learning, flooding,
// VLAN membership and egress tags) and the counters a capture latches.
#include <gtest/gtest.h>

#include <vector>

#include "bus.h"
#include "net/gmac.h"
#include "net/netdev.h"
#include "net/network.h"
#include "net/switch_model.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint64_t kCpuHz = 400000000, kPerMs = kCpuHz / 1000;

// A cable end of the test's own: records what the switch sends to it.
class Cable : public NetBackend {
 public:
  Cable(SocHost &host, const char *id) : NetBackend(host, id, kCpuHz) {}
  void inject(const std::vector<uint8_t> &f) { deliver(f); }
  std::vector<std::vector<uint8_t>> got;

 protected:
  void output(const std::vector<uint8_t> &f) override { got.push_back(f); }
};

std::vector<uint8_t> frame(uint8_t dst_last, uint8_t src_last, int vid = -1, size_t len = 60) {
  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, dst_last, 0x02, 0, 0, 0, 0, src_last};
  if (dst_last == 0xff) std::fill(f.begin(), f.begin() + 6, 0xff);
  if (vid >= 0) {
    f.push_back(0x81);
    f.push_back(0x00);
    f.push_back(uint8_t(vid >> 8));
    f.push_back(uint8_t(vid));
  }
  f.push_back(0x88);
  f.push_back(0xb5);
  f.resize(len, 0x5a);
  return f;
}

struct Rig {
  FakeHost host;
  Bus bus;
  Gmac ge0{host, bus, 0, kCpuHz}, ge1{host, bus, 1, kCpuHz};
  MdioBus &mdio = ge1.mdio();
  GmacConfigBlock config;
  std::vector<std::unique_ptr<Cable>> cables;
  std::unique_ptr<BuiltinSwitch> sw;

  explicit Rig(unsigned version = 2) {
    std::vector<NetBackend *> ends(6, nullptr);
    for (unsigned p = 1; p <= 5; p++) {
      cables.push_back(std::make_unique<Cable>(host, "c"));
      ends[p] = cables.back().get();
    }
    BuiltinSwitchConfig cfg;
    cfg.version = version;
    sw = std::make_unique<BuiltinSwitch>(host, kCpuHz, cfg, ge0, ge1, mdio, config, ends, nullptr);
    host.advance_to(5 * kPerMs);  // the PHYs negotiate
  }
  // The driver's way: page, then the halves (high first on writes).
  void wr(uint32_t a, uint32_t v) {
    mdio.write(31, 16, uint16_t((a >> 9) & 0x1ff));
    unsigned p = 0x10 | ((a >> 6) & 7), r = (a >> 1) & 0x1e;
    mdio.write(p, r + 1, uint16_t(v >> 16));
    mdio.write(p, r, uint16_t(v));
  }
  uint32_t rd(uint32_t a) {
    mdio.write(31, 16, uint16_t((a >> 9) & 0x1ff));
    unsigned p = 0x10 | ((a >> 6) & 7), r = (a >> 1) & 0x1e;
    uint32_t lo = mdio.read(p, r);
    return uint32_t(mdio.read(p, r + 1)) << 16 | lo;
  }
  uint16_t phy_read(unsigned a, unsigned r) {
    wr(0x98, 0xc8000000u | a << 21 | r << 16);
    EXPECT_EQ(rd(0x98) & 0x80000000u, 0u);
    return uint16_t(rd(0x98));
  }
  Cable &cable(unsigned port) { return *cables[port - 1]; }
  // VLANs off as the driver programs it: port 0 with every port, the
  // others with port 0 only.
  void isolate() {
    for (unsigned p = 0; p < 5; p++) {
      wr(0x104 + 0x100 * p, 0x6004);
      wr(0x10c + 0x100 * p, (p == 0 ? 0x1eu : 0x1u) << 16);
    }
  }
};

TEST(BuiltinSwitch, PagedRegistersAndPhyAccess) {
  Rig r;
  EXPECT_EQ(r.rd(0x00) >> 8 & 0xff, 2u);
  // A write takes effect with its low half: the high half alone changes nothing.
  r.mdio.write(31, 16, 0x100);  // 0x20084: page 0x100, PHY 0x12, registers 2/3
  r.mdio.write(0x12, 3, 0xabcd);
  EXPECT_EQ(r.sw->reg(0x20084), 0u);
  r.mdio.write(0x12, 2, 0x1234);
  EXPECT_EQ(r.sw->reg(0x20084), 0xabcd1234u);
  r.wr(0x70, 0xfa50);
  EXPECT_EQ(r.rd(0x70), 0xfa50u);
  // The internal PHYs answer only through 0x98: 10/100 PHYs with the id.
  EXPECT_EQ(r.phy_read(0, 2), 0x004d);
  EXPECT_EQ(r.phy_read(0, 3), 0xd041);
  EXPECT_EQ(r.phy_read(7, 2), 0xffff);
  EXPECT_EQ(r.mdio.read(0, 2), 0xffff);
  // Busy bits clear at once; the soft reset too.
  r.wr(0x00, 0x80000000u);
  EXPECT_EQ(r.rd(0x00), 0x200u);
  r.wr(0x80, 3u << 24 | 1u << 17);
  EXPECT_EQ(r.rd(0x80) & (1u << 17), 0u);
}

TEST(BuiltinSwitch, VersionOneAndPhySwap) {
  Rig r1(1);
  EXPECT_EQ(r1.rd(0x00) >> 8 & 0xff, 1u);
  Rig r2;
  // Writing PHY 4 and reading it back through address 0 when GMAC
  // configuration bit 7 swaps them.
  r2.wr(0x98, 0xc0000000u | 4u << 21 | 4u << 16 | 0x0de1);
  r2.config.write(0, 4, 0x80);
  EXPECT_EQ(r2.phy_read(0, 4), 0x0de1);
  EXPECT_NE(r2.phy_read(4, 4), 0x0de1);
}

TEST(BuiltinSwitch, IsolationLearningAndFlooding) {
  Rig r;
  r.isolate();
  // A broadcast from port 1 reaches the CPU port only.
  r.cable(1).inject(frame(0xff, 0x11));
  EXPECT_EQ(r.sw->frames_out(0), 1u);
  for (unsigned p = 2; p <= 4; p++) EXPECT_TRUE(r.cable(p).got.empty()) << p;
  // Disabled ports pass nothing: port 5 (PHY 4) is out of the switch here.
  r.wr(0x08, 1u << 28);
  r.cable(5).inject(frame(0xff, 0x15));
  EXPECT_EQ(r.sw->frames_in(5), 0u);
  // Every port linked together: unknown unicast floods, learned goes one way.
  for (unsigned p = 0; p < 5; p++) r.wr(0x10c + 0x100 * p, 0x1fu << 16);
  r.cable(2).inject(frame(0x33, 0x12));
  EXPECT_EQ(r.cable(3).got.size(), 1u);
  EXPECT_EQ(r.cable(4).got.size(), 1u);
  r.cable(3).inject(frame(0x12, 0x13));  // to port 2's learned address
  EXPECT_EQ(r.cable(2).got.size(), 1u);
  EXPECT_EQ(r.cable(4).got.size(), 1u);
  // A cable pulled: its port passes nothing.
  r.cable(4).set_link(false);
  r.cable(2).inject(frame(0xff, 0x12));
  EXPECT_EQ(r.cable(4).got.size(), 1u);
}

TEST(BuiltinSwitch, VlanMembersAndEgressTags) {
  Rig r;
  // VLAN 3: port 3 tagged, port 4 untagged (PVID 3); VLAN 1: ports 0-2.
  const struct {
    unsigned port, ctrl, vid, members;
  } ports[] = {{0, 0x6104, 1, 0x06}, {1, 0x6104, 1, 0x05}, {2, 0x6104, 1, 0x03},
               {3, 0x6204, 3, 0x10}, {4, 0x6104, 3, 0x08}};
  for (auto &p : ports) {
    r.wr(0x104 + 0x100 * p.port, p.ctrl);
    r.wr(0x108 + 0x100 * p.port, p.vid << 16);
    r.wr(0x10c + 0x100 * p.port, 3u << 30 | p.members << 16);
  }
  r.wr(0x44, 0x07 | 0x800);
  r.wr(0x40, 1u << 16 | 2 | 8);
  r.wr(0x44, 0x18 | 0x800);
  r.wr(0x40, 3u << 16 | 2 | 8);
  EXPECT_EQ(r.rd(0x40) & 8u, 0u);
  // Untagged from port 4 leaves port 3 tagged 3, and nowhere else.
  r.cable(4).inject(frame(0xff, 0x14));
  ASSERT_EQ(r.cable(3).got.size(), 1u);
  EXPECT_EQ(r.cable(3).got[0][12], 0x81);
  EXPECT_EQ(r.cable(3).got[0][15], 3);
  EXPECT_TRUE(r.cable(1).got.empty());
  EXPECT_EQ(r.sw->frames_out(0), 0u);
  // Tagged 3 from port 3 reaches port 4 untagged.
  r.cable(3).inject(frame(0x14, 0x13, 3));
  ASSERT_EQ(r.cable(4).got.size(), 1u);
  EXPECT_EQ(r.cable(4).got[0][12], 0x88);
  // A tag of a VLAN the port is not in is dropped.
  r.cable(3).inject(frame(0xff, 0x13, 1));
  EXPECT_EQ(r.cable(1).got.size(), 0u);
  // Port 1's broadcast stays in VLAN 1.
  r.cable(1).inject(frame(0xff, 0x11));
  EXPECT_EQ(r.cable(2).got.size(), 1u);
  EXPECT_EQ(r.cable(4).got.size(), 1u);
}

TEST(BuiltinSwitch, CountersLatchOnCaptureAndReadingTakesThem) {
  Rig r;
  r.isolate();
  r.cable(1).inject(frame(0xff, 0x11, -1, 100));
  r.cable(1).inject(frame(0xff, 0x11, -1, 60));
  // Nothing before a capture; then the bytes with FCS, once.
  EXPECT_EQ(r.rd(0x20000 + 0x100 + 0x3c), 0u);
  r.wr(0x80, 3u << 24);
  EXPECT_EQ(r.rd(0x20000 + 0x100 + 0x3c), 104u + 64u);
  EXPECT_EQ(r.rd(0x20000 + 0x100 + 0x3c), 0u);
  EXPECT_EQ(r.rd(0x20000 + 0x84), 104u + 64u);  // what port 0 sent to the CPU
  r.cable(1).inject(frame(0xff, 0x11, -1, 60));
  r.wr(0x80, 3u << 24);
  EXPECT_EQ(r.rd(0x20000 + 0x84), 64u);
}

TEST(BuiltinSwitch, PortStatusFollowsThePhy) {
  Rig r;
  r.wr(0x200, 0x200);
  EXPECT_EQ(r.rd(0x200), 0x200u | 0x100 | 0x40 | 1);  // link, full duplex, 100 Mbit/s
  r.cable(1).set_link(false);
  EXPECT_EQ(r.rd(0x200), 0x200u);
  r.wr(0x100, 0x7e);
  EXPECT_EQ(r.rd(0x100), 0x7eu);
}

}  // namespace
}  // namespace emu::test
