// The emulated Marvell 88E6060 and 88E6063: where their PHYs, port
// registers and globals answer, the identifier and port status, the
// switch reset with its completion bit and a reset that never completes,
// and the trailers both ways with the CPU port's map as the bound.
#include <gtest/gtest.h>

#include <vector>

#include "bus.h"
#include "net/gmac.h"
#include "net/mv88e6060_model.h"
#include "net/netdev.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint64_t kCpuHz = 400000000, kPerMs = kCpuHz / 1000;

class Cable : public NetBackend {
 public:
  Cable(SocHost &host, const char *id) : NetBackend(host, id, kCpuHz) {}
  void inject(const std::vector<uint8_t> &f) { deliver(f); }
  std::vector<std::vector<uint8_t>> got;

 protected:
  void output(const std::vector<uint8_t> &f) override { got.push_back(f); }
};

std::vector<uint8_t> frame(uint8_t dst_last, uint8_t src_last, size_t len = 42) {
  std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, dst_last, 0x02, 0, 0, 0, 0, src_last, 0x88, 0xb5};
  if (dst_last == 0xff) std::fill(f.begin(), f.begin() + 6, 0xff);
  f.resize(len, 0x5a);
  return f;
}

struct Rig {
  FakeHost host;
  Bus bus;
  Gmac ge0{host, bus, 0, kCpuHz};
  MdioBus &mdio = ge0.mdio();
  std::vector<std::unique_ptr<Cable>> cables;
  std::unique_ptr<Mv88e6060Switch> sw;
  std::vector<std::vector<uint8_t>> to_cpu;
  unsigned phy, port, global;

  explicit Rig(const char *model, unsigned base = 0, bool stuck = false, int rev = -1, bool flow = false) {
    std::vector<NetBackend *> ends(7, nullptr);
    for (unsigned p = 0; p < 5; p++) {
      cables.push_back(std::make_unique<Cable>(host, "c"));
      ends[p] = cables.back().get();
    }
    Mv88e6060Config cfg;
    cfg.model = model;
    cfg.bus = "mdio0";
    cfg.base = base;
    cfg.cpu = 0;
    cfg.reset_stuck = stuck;
    cfg.rev = rev;
    cfg.flow = flow;
    sw = std::make_unique<Mv88e6060Switch>(host, kCpuHz, cfg, mdio, &ge0, ends);
    sw->cpu_link()->set_receiver([this](const std::vector<uint8_t> &f) { to_cpu.push_back(f); });
    bool big = cfg.model == "mv88e6063";
    phy = big ? 16 : base;
    port = big ? 24 : base + 8;
    global = big ? 31 : base + 15;
    host.advance_to(5 * kPerMs);
  }
  // The driver's set-up: the CPU port forwards with trailers to every
  // front port; the front ports reach only the CPU port.
  void setup() {
    for (unsigned p = 0; p < 6; p++) {
      mdio.write(port + p, 4, p == 5 ? 0x4103 : 3);
      mdio.write(port + p, 6, uint16_t(p << 12 | (p == 5 ? 0x1f : 0x20)));
    }
  }
};

TEST(Mv88e6060Switch, AddressesIdentifierAndStatus) {
  struct {
    const char *model;
    unsigned base;
    int rev;
    uint16_t id;
  } cases[] = {{"mv88e6060", 0, -1, 0x0601}, {"mv88e6060", 16, 0x0610, 0x0610}, {"mv88e6063", 5, -1, 0x1530}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.model);
    Rig r(c.model, c.base, false, c.rev, true);
    for (unsigned p = 0; p < 6; p++) EXPECT_EQ(r.mdio.read(r.port + p, 3), c.id);
    // PHYs at their own addresses, 10/100 only; nothing in between.
    EXPECT_EQ(r.mdio.read(r.phy + 1, 2), 0x0141);
    EXPECT_EQ(r.mdio.read(r.phy + 1, 1) & 0x0100, 0);  // no extended status: 10/100
    EXPECT_EQ(r.mdio.read(r.phy + 5, 2), 0xffff);
    // Link from the PHY: bits 12, 8, 9; flow control with flow=on.
    r.mdio.write(r.phy + 1, 0, 0x1200);
    r.host.advance_to(20 * kPerMs);
    EXPECT_EQ(r.mdio.read(r.port + 1, 0), 0xd300);
    r.cables[1]->set_link(false);
    EXPECT_EQ(r.mdio.read(r.port + 1, 0) & 0x1000, 0);
    // Registers 4, 6 and 11 keep what is written; the identifier does not.
    r.mdio.write(r.port + 2, 11, 0x0004);
    r.mdio.write(r.port + 2, 3, 0x1234);
    EXPECT_EQ(r.mdio.read(r.port + 2, 11), 0x0004);
    EXPECT_EQ(r.mdio.read(r.port + 2, 3), c.id);
    r.mdio.write(r.global, 2, 0x7f80);
    EXPECT_EQ(r.mdio.read(r.global, 2), 0x7f80);
  }
  Rig big("mv88e6063");
  EXPECT_EQ(big.mdio.read(24 + 6, 3), 0x1530);  // seven ports
  Rig small("mv88e6060");
  EXPECT_EQ(small.mdio.read(8 + 6, 3), 0xffff);  // six
}

TEST(Mv88e6060Switch, ResetAndItsCompletion) {
  struct {
    const char *model;
    bool stuck;
    uint16_t busy, done;
  } cases[] = {{"mv88e6060", false, 0x0000, 0x0800},
               {"mv88e6063", false, 0x8000, 0x0000},
               {"mv88e6060", true, 0x0000, 0x0000},
               {"mv88e6063", true, 0x8000, 0x8000}};
  for (auto &c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.stuck ? " stuck" : ""));
    Rig r(c.model, 0, c.stuck);
    EXPECT_EQ(r.mdio.read(r.global, 0), std::string(c.model) == "mv88e6060" ? 0x0800 : 0x0000);  // ready at power-on
    r.setup();
    r.mdio.write(r.global, 10, 0xa130);
    EXPECT_EQ(r.mdio.read(r.global, 0), c.busy);
    r.host.advance_to(r.host.now() + kPerMs / 2);
    EXPECT_EQ(r.mdio.read(r.global, 0), c.busy);
    r.host.advance_to(r.host.now() + kPerMs);
    EXPECT_EQ(r.mdio.read(r.global, 0), c.done);
    // Every port forwards to every other, without trailers.
    EXPECT_EQ(r.mdio.read(r.port + 5, 4), 0x0003);
    EXPECT_EQ(r.mdio.read(r.port + 1, 6) & 0x1f, 0x1d);
  }
}

TEST(Mv88e6060Switch, TrailersBothWays) {
  Rig r("mv88e6060");
  r.setup();
  for (auto &c : r.cables) c->got.clear();
  // To the CPU: padded to 60 bytes, then 80 p 00 00.
  r.cables[1]->inject(frame(0x10, 0xa1));
  ASSERT_EQ(r.to_cpu.size(), 1u);
  const std::vector<uint8_t> &f = r.to_cpu[0];
  ASSERT_EQ(f.size(), 64u);
  EXPECT_EQ(f[41], 0x5a);
  EXPECT_EQ(f[42], 0x00);
  EXPECT_EQ(std::vector<uint8_t>(f.end() - 4, f.end()), (std::vector<uint8_t>{0x80, 0x01, 0x00, 0x00}));
  r.cables[3]->inject(frame(0xff, 0xa3, 1514));
  ASSERT_EQ(r.to_cpu.size(), 2u);
  EXPECT_EQ(r.to_cpu[1].size(), 1518u);
  EXPECT_EQ(r.to_cpu[1][1515], 0x03);
  // A front port reaches only the CPU port: port 2 hears nothing.
  EXPECT_TRUE(r.cables[2]->got.empty());
  // From the CPU: the trailer names the ports; it goes, the frame stays.
  std::vector<uint8_t> out = frame(0xa2, 0x10, 60);
  out.insert(out.end(), {0x80, 0x04, 0x10, 0x00});
  r.sw->cpu_link()->send(out);
  ASSERT_EQ(r.cables[2]->got.size(), 1u);
  EXPECT_EQ(r.cables[2]->got[0], frame(0xa2, 0x10, 60));
  EXPECT_TRUE(r.cables[1]->got.empty());
  // The CPU port's map bounds the bitmap.
  r.mdio.write(r.port + 5, 6, 0x5000 | 0x01);
  out[out.size() - 3] = 0x06;
  r.sw->cpu_link()->send(out);
  EXPECT_EQ(r.cables[2]->got.size(), 1u);
  EXPECT_TRUE(r.cables[1]->got.empty());
  // Without trailer mode the CPU port is an ordinary port.
  r.mdio.write(r.port + 5, 4, 0x0003);
  r.cables[4]->inject(frame(0x10, 0xa4));
  EXPECT_EQ(r.to_cpu.back().size(), 42u);
}

TEST(Mv88e6060Switch, EachPortLearnsInItsOwnDatabase) {
  Rig r("mv88e6060");
  r.setup();
  // Ports 1 and 2 reach each other and the CPU; port 1 in database 1,
  // port 2 in database 2.
  r.mdio.write(r.port + 1, 6, 0x1000 | 0x24);
  r.mdio.write(r.port + 2, 6, 0x2000 | 0x22);
  r.mdio.write(r.port + 5, 4, 0x0003);  // no trailers
  r.cables[1]->inject(frame(0xff, 0xa1));
  EXPECT_EQ(r.cables[2]->got.size(), 1u);
  // Port 2 has not learnt A: its unicast to A floods its map.
  r.cables[2]->inject(frame(0xa1, 0xa2));
  EXPECT_EQ(r.cables[1]->got.size(), 1u);
  size_t cpu = r.to_cpu.size();
  // Port 1 learnt B's reply in its own database: straight to port 2.
  r.mdio.write(r.port + 1, 6, 0x2000 | 0x24);  // now sharing database 2
  r.cables[1]->inject(frame(0xa2, 0xa1));
  EXPECT_EQ(r.cables[2]->got.size(), 2u);
  EXPECT_EQ(r.to_cpu.size(), cpu);
}

}  // namespace
}  // namespace emu::test
