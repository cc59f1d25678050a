// The emulated IC+ and RTL8306 switches on an MDIO bus: where each model
// answers and with which identifiers, the resolved link in the IC+ PHYs'
// register 18, the IC+ VLAN lookup isolating ports and a VLAN entry's tag
// on egress, the RTL8306's page selection, its self-clearing reset and its
// VLAN function switching forwarding from every port to the entries.
#include <gtest/gtest.h>

#include <vector>

#include "bus.h"
#include "net/gmac.h"
#include "net/ip17xx_model.h"
#include "net/netdev.h"
#include "net/rtl8306_model.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint64_t kCpuHz = 400000000, kPerMs = kCpuHz / 1000;

class Cable : public NetBackend {
 public:
  Cable(SocHost &host) : NetBackend(host, "c", kCpuHz) {}
  void inject(const std::vector<uint8_t> &f) { deliver(f); }
  std::vector<std::vector<uint8_t>> got;

 protected:
  void output(const std::vector<uint8_t> &f) override { got.push_back(f); }
};

std::vector<uint8_t> broadcast(uint8_t src_last) {
  std::vector<uint8_t> f(60, 0x5a);
  std::fill(f.begin(), f.begin() + 6, 0xff);
  uint8_t src[6] = {0x02, 0, 0, 0, 0, src_last};
  std::copy(src, src + 6, f.begin() + 6);
  f[12] = 0x88;
  f[13] = 0xb5;
  return f;
}

template <class Switch, class Config> struct Rig {
  FakeHost host;
  Bus bus;
  Gmac ge0{host, bus, 0, kCpuHz};
  MdioBus &mdio = ge0.mdio();
  std::vector<std::unique_ptr<Cable>> cables;
  std::unique_ptr<Switch> sw;
  std::vector<std::vector<uint8_t>> to_cpu;

  explicit Rig(Config cfg, unsigned ports) {
    std::vector<NetBackend *> ends(10, nullptr);
    for (unsigned p = 0; p < ports; p++) {
      cables.push_back(std::make_unique<Cable>(host));
      ends[p] = cables.back().get();
    }
    cfg.bus = "mdio0";
    cfg.cpu = 0;
    sw = std::make_unique<Switch>(host, kCpuHz, cfg, mdio, &ge0, ends);
    sw->cpu_link()->set_receiver([this](const std::vector<uint8_t> &f) { to_cpu.push_back(f); });
    host.advance_to(5 * kPerMs);
  }
};

Ip17xxConfig icplus(const char *model, int number = -1) {
  Ip17xxConfig c;
  c.model = model;
  c.model_number = number;
  return c;
}

TEST(Ip17xxSwitch, AddressesAndIdentifiers) {
  struct {
    const char *model;
    int number;
    uint16_t id3;
    unsigned last_phy;
    uint16_t reg5_2, reg20_0;
  } cases[] = {
      {"ip175a", -1, 0x0c50, 3, 0xffff, 0xffff},
      {"ip175c", -1, 0x0d80, 4, 0xffff, 0xffff},
      {"ip175d", -1, 0x0d80, 4, 0xffff, 0x175d},
      {"ip178c", -1, 0x0d80, 7, 0x0243, 0xffff},
      {"ip175c", 0x19, 0x0d90, 4, 0xffff, 0xffff},
  };
  for (const auto &c : cases) {
    Rig<Ip17xxSwitch, Ip17xxConfig> r(icplus(c.model, c.number), 0);
    EXPECT_EQ(r.mdio.read(0, 2), 0x0243) << c.model;
    EXPECT_EQ(r.mdio.read(0, 3), c.id3) << c.model;
    EXPECT_NE(r.mdio.read(c.last_phy, 2), 0xffff) << c.model;
    EXPECT_EQ(r.mdio.read(c.last_phy + 1, 2), 0xffff) << c.model;
    EXPECT_EQ(r.mdio.read(5, 2), c.reg5_2) << c.model;
    EXPECT_EQ(r.mdio.read(20, 0), c.reg20_0) << c.model;
  }
}

TEST(Ip17xxSwitch, LinkInRegister18LookupAndTags) {
  Rig<Ip17xxSwitch, Ip17xxConfig> r(icplus("ip175c"), 3);
  // Linked at 100 full after negotiation: bits 11 and 10; the link bit is
  // current on the first read.
  EXPECT_EQ(r.mdio.read(0, 18) & 0x0c00, 0x0c00);
  EXPECT_TRUE(r.mdio.read(0, 1) & 0x4);
  r.cables[1]->set_link(false);
  EXPECT_EQ(r.mdio.read(1, 18) & 0x0c00, 0);
  EXPECT_FALSE(r.mdio.read(1, 1) & 0x4);
  r.cables[1]->set_link(true);
  r.host.advance_to(10 * kPerMs);

  // With VLANs off every port floods to every other.
  r.cables[0]->inject(broadcast(1));
  EXPECT_EQ(r.cables[1]->got.size(), 1u);
  EXPECT_EQ(r.cables[2]->got.size(), 1u);
  EXPECT_EQ(r.to_cpu.size(), 1u);

  // Port 0 may reach port 2 only (29.19 even bits: 8 + k).
  r.mdio.write(29, 19, 1 << 8 | 1 << 10);
  r.cables[0]->inject(broadcast(1));
  EXPECT_EQ(r.cables[1]->got.size(), 1u);
  EXPECT_EQ(r.cables[2]->got.size(), 2u);
  EXPECT_EQ(r.to_cpu.size(), 1u);

  // VLAN mode: port 2's PVID entry 3 = {2, 5}, the CPU port adds tags.
  r.mdio.write(30, 9, 0x80);
  r.mdio.write(29, 26, 3);
  r.mdio.write(30, 2, uint16_t((1 << 2 | 1 << 5) << 8));  // entry 3: odd bits 8-13
  r.mdio.write(30, 18, 0xffff);                           // port 5 reaches all
  r.mdio.write(29, 20, 0xffff);                           // ports 2-3 reach all
  r.mdio.write(29, 23, 1 << 1);                           // port 5 adds tags
  r.cables[2]->inject(broadcast(3));
  ASSERT_EQ(r.to_cpu.size(), 2u);
  const auto &f = r.to_cpu.back();
  ASSERT_GE(f.size(), 18u);
  EXPECT_EQ(f[12], 0x81);
  EXPECT_EQ(f[15] & 0x0f, 3);
  EXPECT_TRUE(r.cables[0]->got.empty());  // port 0 is not in entry 3

  // The reset value returns the switch registers to power-on values.
  r.mdio.write(30, 0, 0x175c);
  EXPECT_EQ(r.mdio.read(30, 9), 0);
  EXPECT_EQ(r.mdio.read(29, 19), 0x9f9f);
}

TEST(Rtl8306Switch, PagesIdentifiersAndReset) {
  Rtl8306Config cfg;
  cfg.type = 3;
  Rig<Rtl8306Switch, Rtl8306Config> r(cfg, 2);
  EXPECT_EQ(r.mdio.read(0, 16) & 0x8002, 0x0002);  // page 0
  EXPECT_EQ(r.mdio.read(4, 30), 0x5988);
  EXPECT_EQ(r.mdio.read(4, 31) >> 8 & 3, 3);
  EXPECT_EQ(r.mdio.read(0, 2), 0x001c);
  EXPECT_EQ(r.mdio.read(6, 2), 0xffff);
  // Page 1 (bit 15 set) has storage of its own, and so has page 3 (bit 1
  // clear as well).
  r.mdio.write(1, 26, 0x1234);
  uint16_t sel = r.mdio.read(0, 16);
  r.mdio.write(0, 16, sel | 0x8000);
  EXPECT_EQ(r.mdio.read(1, 26), 0);
  r.mdio.write(1, 26, 0x5678);
  r.mdio.write(0, 16, uint16_t((sel | 0x8000) & ~0x2));
  EXPECT_EQ(r.mdio.read(1, 26), 0);
  r.mdio.write(0, 16, sel);
  EXPECT_EQ(r.mdio.read(1, 26), 0x1234);
  EXPECT_EQ(r.mdio.read(4, 30), 0x5988);
  // The reset bit clears itself after 2 ms and restores the trunk bits.
  r.mdio.write(0, 19, 0);
  r.mdio.write(0, 16, uint16_t((sel & ~0x40) | 0x1000));
  EXPECT_TRUE(r.mdio.read(0, 16) & 0x1000);
  r.host.advance_to(r.host.now() + 3 * kPerMs);
  uint16_t after = r.mdio.read(0, 16);
  EXPECT_FALSE(after & 0x1000);
  EXPECT_TRUE(after & 0x40);
  EXPECT_TRUE(r.mdio.read(0, 19) & 0x800);
}

TEST(Rtl8306Switch, VlanFunction) {
  Rig<Rtl8306Switch, Rtl8306Config> r(Rtl8306Config{}, 2);
  r.cables[0]->inject(broadcast(1));
  EXPECT_EQ(r.cables[1]->got.size(), 1u);
  EXPECT_EQ(r.to_cpu.size(), 1u);
  // VLAN 0 = {0, 5} with id 7, port 0's index 0, the CPU port tagged.
  r.mdio.write(0, 25, 7);
  r.mdio.write(0, 24, 0x21);
  r.mdio.write(6, 22, 2);
  r.mdio.write(0, 18, 0);  // the VLAN function on
  r.cables[0]->inject(broadcast(1));
  EXPECT_EQ(r.cables[1]->got.size(), 1u);
  ASSERT_EQ(r.to_cpu.size(), 2u);
  EXPECT_EQ(r.to_cpu.back()[12], 0x81);
  EXPECT_EQ(r.to_cpu.back()[15], 7);
}

}  // namespace
}  // namespace emu::test
