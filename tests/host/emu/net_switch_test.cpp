// The emulated switches. The built-in switch: paged register access through
// MDIO with the write completing on its low half, the PHY register in front
// of the internal PHYs, the forwarding fabric (isolation, learning,
// flooding, VLAN membership and egress tags) and the counters a capture
// latches. The AR8xxx chips: halves completing with the second written,
// PHYs and EEE status, the AR8327's per-VLAN egress codes and mirroring,
// the AR8216's address-table walk, header and short MIB table.
#include <gtest/gtest.h>

#include <vector>

#include "bus.h"
#include "net/ar8xxx_model.h"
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

namespace emu::test {
namespace {

struct ChipRig {
  FakeHost host;
  Bus bus;
  Gmac ge0{host, bus, 0, kCpuHz};
  MdioBus &mdio = ge0.mdio();
  std::vector<std::unique_ptr<Cable>> cables;
  std::unique_ptr<Ar8xxxSwitch> sw;

  ChipRig(const char *model, bool eee = false, unsigned rev = 2) {
    std::vector<NetBackend *> ends(7, nullptr);
    for (unsigned p = 1; p <= 5; p++) {
      cables.push_back(std::make_unique<Cable>(host, "c"));
      ends[p] = cables.back().get();
    }
    Ar8xxxConfig cfg;
    cfg.model = model;
    cfg.bus = "mdio0";
    cfg.cpu = 0;
    cfg.eee = eee;
    cfg.rev = rev;
    sw = std::make_unique<Ar8xxxSwitch>(host, kCpuHz, cfg, mdio, &ge0, nullptr, ends, nullptr);
    host.advance_to(5 * kPerMs);
  }
  // Low half first (the AR8327's order) or high half first.
  void wr(uint32_t a, uint32_t v, bool lo_first = true) {
    mdio.write(0x18, 0, uint16_t((a >> 9) & 0x1ff));
    unsigned p = 0x10 | ((a >> 6) & 7), r = (a >> 1) & 0x1e;
    if (lo_first) {
      mdio.write(p, r, uint16_t(v));
      mdio.write(p, r + 1, uint16_t(v >> 16));
    } else {
      mdio.write(p, r + 1, uint16_t(v >> 16));
      mdio.write(p, r, uint16_t(v));
    }
  }
  uint32_t rd(uint32_t a) {
    mdio.write(0x18, 0, uint16_t((a >> 9) & 0x1ff));
    unsigned p = 0x10 | ((a >> 6) & 7), r = (a >> 1) & 0x1e;
    uint32_t lo = mdio.read(p, r);
    return uint32_t(mdio.read(p, r + 1)) << 16 | lo;
  }
  Cable &cable(unsigned port) { return *cables[port - 1]; }
};

TEST(Ar8xxxSwitch, IdentifierHalvesAndPhys) {
  ChipRig r("ar8327", true, 4);
  EXPECT_EQ(r.rd(0x000), 0x1204u);
  // A write takes effect with its second half, in either order.
  r.mdio.write(0x18, 0, 0x3);  // page of 0x620
  r.mdio.write(0x10, 0x10, 0x04f0);
  EXPECT_EQ(r.sw->reg(0x620), 0u);
  r.mdio.write(0x10, 0x11, 0x0000);
  EXPECT_EQ(r.sw->reg(0x620), 0x4f0u);
  r.wr(0x624, 0x7f7f7f, false);
  EXPECT_EQ(r.rd(0x624), 0x7f7f7fu);
  // PHYs at their own addresses; MMD 7 0x8000 with EEE on.
  EXPECT_EQ(r.mdio.read(2, 3), 0xd034);
  r.mdio.write(3, 13, 7);
  r.mdio.write(3, 14, 0x8000);
  r.mdio.write(3, 13, 0x4007);
  EXPECT_EQ(r.mdio.read(3, 14), 0x6);
  // PHY ports' status from autonegotiation, with the partner's pause.
  r.wr(0x80, 0x1200);
  EXPECT_EQ(r.rd(0x80), 0x1200u | 0x100 | 0x40 | 2 | 0xc00);
}

TEST(Ar8xxxSwitch, Ar8327VlanCodesTagAndMirror) {
  ChipRig r("ar8327");
  // VLAN 2: port 0 tagged (code 2), ports 3 and 4 untagged (1), others out (3).
  uint32_t data = 0x180000;
  const unsigned codes[7] = {2, 3, 3, 1, 1, 3, 3};
  for (unsigned i = 0; i < 7; i++) data |= codes[i] << (4 + 2 * i);
  r.wr(0x610, data);
  r.wr(0x614, 0x80000002u | 2u << 16);
  EXPECT_EQ(r.rd(0x614) & 0x80000000u, 0u);
  for (unsigned p : {0u, 3u, 4u}) {
    uint32_t members = (p == 0 ? 0x18u : p == 3 ? 0x11u : 0x09u);
    r.wr(0x660 + 12 * p, members | 0x140000 | 3u << 8);
    r.wr(0x420 + 8 * p, 2 | 2u << 16);
  }
  r.cable(3).inject(frame(0xff, 0x13));
  EXPECT_EQ(r.cable(4).got.size(), 1u);
  EXPECT_EQ(r.cable(4).got[0][12], 0x88);
  EXPECT_EQ(r.sw->frames_out(0), 1u);
  EXPECT_TRUE(r.cable(1).got.empty());
  // Receive mirroring of port 3 to port 1.
  r.wr(0x620, 1u << 4);
  r.wr(0x660 + 36, r.rd(0x660 + 36) | 1u << 25);
  r.cable(3).inject(frame(0xff, 0x13));
  EXPECT_EQ(r.cable(1).got.size(), 1u);
}

TEST(Ar8xxxSwitch, Ar8216WalkHeaderAndShortMib) {
  ChipRig r("ar8216");
  EXPECT_EQ(r.rd(0x000), 0x0102u);
  // Ports as the driver leaves them without VLANs: port 0 with all.
  for (unsigned p = 0; p < 6; p++) {
    r.wr(0x100 * (p + 1) + 4, 0x4004, false);
    r.wr(0x100 * (p + 1) + 8, (p == 0 ? 0x3eu : 0x1u) << 16, false);
  }
  r.cable(2).inject(frame(0xff, 0x22, -1, 100));
  // The walk: start, then one entry a step, then status 0.
  r.wr(0x50, 6, false);
  r.wr(0x50, 0xe, false);
  EXPECT_EQ(r.rd(0x58), 0xf0000u | 1u << 2);
  EXPECT_EQ(r.rd(0x54), 0x02000000u);
  EXPECT_EQ(r.rd(0x50) >> 16, 0x0022u);
  r.wr(0x50, 0xe, false);
  EXPECT_EQ(r.rd(0x58) & 0xf0000u, 0u);
  // Flushing port 2's entries.
  r.wr(0x50, 2u << 8 | 0x0d, false);
  r.wr(0x50, 6, false);
  r.wr(0x50, 0xe, false);
  EXPECT_EQ(r.rd(0x58), 0u);
  // The short table: a 104-byte frame counts in Rx128Byte at 0x20; the
  // largest bin (0x30) holds the 1518-byte one too.
  r.wr(0x80, 3u << 24, false);
  EXPECT_EQ(r.rd(0x19000 + 2 * 0xa0 + 0x20), 1u);
  EXPECT_EQ(r.rd(0x19000 + 2 * 0xa0 + 0x38), 104u);  // RxGoodByte
  // The header: port 0's control bit 11 on, frames to the CPU carry their
  // source port, frames from it lose two bytes.
  r.wr(0x104, 0x4804, false);
  r.cable(3).inject(frame(0xff, 0x33));
  EXPECT_EQ(r.sw->frames_out(0), 2u);
  std::vector<uint8_t> f = frame(0xff, 0x10);
  f.insert(f.begin(), {0x10, 0x80});
  r.sw->cpu_link()->send(f);
  ASSERT_FALSE(r.cable(2).got.empty());
  EXPECT_EQ(r.cable(2).got.back()[0], 0xff);
  EXPECT_EQ(r.cable(2).got.back().size(), f.size() - 2);
}

}  // namespace
}  // namespace emu::test
