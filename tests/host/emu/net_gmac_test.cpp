// The emulated network hardware: PHY registers and negotiation, the MDIO
// master, the MAC's descriptor walks in both directions with their status
// counters and interrupt line, capture files, and two boards joined over
// UDP, whose receive waits for the MAC's ring.
#include <arpa/inet.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bus.h"
#include "net/gmac.h"
#include "net/net_options.h"
#include "net/netdev.h"
#include "net/network.h"
#include "net/pcap.h"
#include "net/phy_model.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint64_t kCpuHz = 400000000, kPerMs = kCpuHz / 1000;

std::string temp_path(const char *name) {
  return std::string(::testing::TempDir()) + "/" + name + "-" + std::to_string(getpid());
}

TEST(PhyModel, IdentifierResetAndLatchedLink) {
  FakeHost host;
  PhyConfig cfg;
  cfg.id = 0x01410cc2;
  PhyModel phy(host, cfg, kPerMs);
  EXPECT_EQ(phy.read(2), 0x0141);
  EXPECT_EQ(phy.read(3), 0x0cc2);
  // Link latches low: the first read after power-on shows it down.
  host.advance_to(2 * kPerMs);
  EXPECT_TRUE(phy.link());
  EXPECT_EQ(phy.read(1) & 0x4, 0);
  EXPECT_EQ(phy.read(1) & 0x24, 0x24);
  // Reset clears itself.
  phy.write(0, 0x8000);
  EXPECT_EQ(phy.read(0) & 0x8000, 0);
  // Registers 1-3 are read-only.
  phy.write(2, 0x1234);
  EXPECT_EQ(phy.read(2), 0x0141);
}

struct NegotiationCase {
  const char *partner;
  bool gigabit;
  unsigned speed;
  bool full;
  bool link;
};

TEST(PhyModel, NegotiationTable) {
  const NegotiationCase cases[] = {
      {"all", true, 1000, true, true},        {"100full", true, 100, true, true},
      {"10half", true, 10, false, true},      {"1000full+100half", false, 100, false, true},
      {"none", true, 0, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.partner);
    FakeHost host;
    PhyConfig cfg;
    cfg.gigabit = c.gigabit;
    ASSERT_TRUE(parse_abilities(c.partner, cfg.partner));
    cfg.an_time_ms = 3;
    PhyModel phy(host, cfg, kPerMs);
    host.advance_to(2 * kPerMs);
    EXPECT_FALSE(phy.link());  // not before an-time
    host.advance_to(4 * kPerMs);
    EXPECT_EQ(phy.link(), c.link);
    EXPECT_EQ(phy.speed(), c.speed);
    if (c.link) EXPECT_EQ(phy.full_duplex(), c.full);
  }
}

TEST(PhyModel, NeverCompletesAndWireDown) {
  FakeHost host;
  PhyConfig cfg;
  cfg.an_time_ms = -1;
  PhyModel phy(host, cfg, kPerMs);
  host.advance_to(1000 * kPerMs);
  EXPECT_FALSE(phy.link());
  EXPECT_EQ(phy.read(1) & 0x20, 0);
  cfg.an_time_ms = 0;
  PhyModel up(host, cfg, kPerMs);
  host.advance_to(1001 * kPerMs);
  EXPECT_TRUE(up.link());
  up.set_wire(false);
  EXPECT_FALSE(up.link());
  up.set_wire(true);
  host.advance_to(1002 * kPerMs);
  EXPECT_TRUE(up.link());
  // The EEE registers through MMD access: MMD3 register 20.
  up.write(13, 3);
  up.write(14, 20);
  up.write(13, 0x4003);
  EXPECT_EQ(up.read(14), 0x6);
}

// A MAC on a bus with RAM and a PHY at address 20 of its MDIO bus.
struct MacBench {
  MacBench() {
    bus.set_ram(1u << 20);
    bus.set_unmodelled_handler([](uint32_t, bool, unsigned, uint32_t, const char *) {});
    gmac = std::make_unique<Gmac>(host, bus, 0, kCpuHz);
    bus.map(Gmac::kBase0, Gmac::kSize, gmac.get());
    PhyConfig cfg;
    phy = std::make_unique<PhyModel>(host, cfg, kPerMs);
    gmac->mdio().attach(20, phy.get());
  }
  uint32_t rd(uint32_t off) {
    uint32_t v = 0;
    EXPECT_EQ(bus.read(Gmac::kBase0 + off, 4, v), BusResult::ok);
    return v;
  }
  void wr(uint32_t off, uint32_t v) { EXPECT_EQ(bus.write(Gmac::kBase0 + off, 4, v), BusResult::ok); }
  uint32_t ram32(uint32_t a) {
    uint8_t *p = bus.ram_ptr(a);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  void put32(uint32_t a, uint32_t v) {
    uint8_t *p = bus.ram_ptr(a);
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  }
  // A descriptor at `at`: data, ctrl, next.
  void desc(uint32_t at, uint32_t data, uint32_t ctrl, uint32_t next) {
    put32(at, data);
    put32(at + 4, ctrl);
    put32(at + 8, next);
  }
  uint16_t mdio_read(unsigned addr, unsigned reg) {
    wr(Gmac::kMdioCommand, 0);
    wr(Gmac::kMdioAddress, addr << 8 | reg);
    wr(Gmac::kMdioCommand, 1);
    EXPECT_EQ(rd(Gmac::kMdioBusy), 0u);
    return static_cast<uint16_t>(rd(Gmac::kMdioRdata));
  }
  FakeHost host;
  Bus bus;
  std::unique_ptr<Gmac> gmac;
  std::unique_ptr<PhyModel> phy;
};

// Records what the MAC sends; delivers on demand.
class RecordingBackend : public NetBackend {
 public:
  explicit RecordingBackend(SocHost &h) : NetBackend(h, "rec", kCpuHz) {}
  void inject(const std::vector<uint8_t> &f) { deliver(f); }
  std::vector<std::vector<uint8_t>> sent;

 protected:
  void output(const std::vector<uint8_t> &f) override { sent.push_back(f); }
};

TEST(Gmac, MdioMasterReachesPhysAndEmptyAddressesReadOnes) {
  MacBench b;
  EXPECT_EQ(b.mdio_read(20, 2), 0x004d);
  EXPECT_EQ(b.mdio_read(20, 3), 0xd072);
  EXPECT_EQ(b.mdio_read(5, 2), 0xffff);
  // A write cycle starts with the data register.
  b.wr(Gmac::kMdioAddress, 20 << 8 | 4);
  b.wr(Gmac::kMdioWdata, 0x0061);
  EXPECT_EQ(b.phy->read(4), 0x0061);
  // A stuck master stays busy.
  b.gmac->set_fault(Gmac::Fault::mdio_stuck, true);
  EXPECT_NE(b.rd(Gmac::kMdioBusy), 0u);
}

TEST(Gmac, TransmitJoinsChunksPadsAndCountsDescriptors) {
  MacBench b;
  RecordingBackend be(b.host);
  b.gmac->attach(&be);
  for (uint32_t i = 0; i < 600; i++) b.bus.ram_ptr(0x10000)[i] = uint8_t(i);
  // Three chunks, the middle one empty, then a short frame in one chunk.
  b.desc(0x1000, 0x10000, 1u << 24 | 100, 0x1020);
  b.desc(0x1020, 0x10064, 1u << 24 | 0, 0x1040);
  b.desc(0x1040, 0x10064, 20, 0x1060);
  b.desc(0x1060, 0x10200, 10, 0x1080);
  b.desc(0x1080, 0, 0x80000000u, 0x1000);
  b.wr(Gmac::kMacConf2, 0x204);  // 1000 Mbit/s, pad
  b.wr(Gmac::kTxHead, 0x1000);
  b.wr(Gmac::kIrqMask, 0xd9);
  b.wr(Gmac::kTxRun, 1);
  b.host.advance_to(1000000);
  ASSERT_EQ(be.sent.size(), 2u);
  EXPECT_EQ(be.sent[0].size(), 120u);
  EXPECT_EQ(be.sent[0][119], 119);
  EXPECT_EQ(be.sent[1].size(), 60u);  // padded
  EXPECT_EQ(be.sent[1][0], uint8_t(0x200));
  EXPECT_EQ(be.sent[1][59], 0);
  // Every descriptor is given back; four were counted.
  for (uint32_t d = 0x1000; d < 0x1080; d += 0x20) EXPECT_TRUE(b.ram32(d + 4) & 0x80000000u) << d;
  EXPECT_EQ(b.rd(Gmac::kTxStat), 4u << 16 | 1u);
  EXPECT_TRUE(b.host.line(2));
  EXPECT_EQ(b.rd(Gmac::kTxHead), 0x1080u);
  for (int i = 0; i < 4; i++) b.wr(Gmac::kTxStat, 1);
  EXPECT_EQ(b.rd(Gmac::kTxStat), 0u);
  EXPECT_FALSE(b.host.line(2));
  // Parked on a descriptor that points to itself, nothing is sent.
  b.desc(0x2000, 0, 0, 0x2000);
  b.wr(Gmac::kTxHead, 0x2000);
  b.wr(Gmac::kTxRun, 1);
  b.host.advance_to(2000000);
  EXPECT_EQ(be.sent.size(), 2u);
  EXPECT_EQ(b.ram32(0x2004), 0u);
}

TEST(Gmac, FramesLeaveAtTheProgrammedSpeed) {
  for (auto [conf2, ifctl, mbps] : {std::tuple{0x200u, 0u, 1000u}, {0x100u, 1u << 16, 100u}, {0x100u, 0u, 10u}}) {
    SCOPED_TRACE(mbps);
    MacBench b;
    RecordingBackend be(b.host);
    b.gmac->attach(&be);
    b.desc(0x1000, 0x10000, 1000 - 20, 0x1000);
    b.wr(Gmac::kMacConf2, conf2);
    b.wr(Gmac::kIfControl, ifctl);
    b.wr(Gmac::kTxHead, 0x1000);
    b.wr(Gmac::kTxRun, 1);
    // 1000 bytes on the wire at `mbps`: 8000 bits.
    uint64_t cycles = 8000 * kCpuHz / (uint64_t(mbps) * 1000000);
    b.host.advance_to(cycles - 2);
    EXPECT_EQ(be.sent.size(), 0u);
    b.host.advance_to(cycles + 2);
    EXPECT_EQ(be.sent.size(), 1u);
  }
}

// Counts what the MAC sends and when the last frame left.
class CountingBackend : public NetBackend {
 public:
  explicit CountingBackend(SocHost &h) : NetBackend(h, "count", kCpuHz), host_(h) {}
  uint64_t frames = 0, last_at = 0;

 protected:
  void output(const std::vector<uint8_t> &) override {
    frames++;
    last_at = host_.now();
  }

 private:
  SocHost &host_;
};

// Minimum-size frames back to back: 60 bytes handed over, padded and given
// their check sequence by the MAC, 64 on the wire and 84 byte times with
// the preamble, start delimiter and gap; 148,810 a second at 100 Mbit/s and
// 1,488,095 at 1 Gbit/s. A frame handed over with its own check sequence
// (no CRC bits set) takes its length plus 20.
TEST(Gmac, MinimumFramesAtLineRate) {
  struct Case {
    uint32_t conf2, ifctl, len;
    uint64_t frames, per_second;
  } cases[] = {{0x104, 1u << 16, 60, 20000, 148810},
               {0x204, 0, 60, 200000, 1488095},
               {0x202, 0, 60, 200000, 1488095},
               {0x200, 0, 64, 200000, 1488095}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf2);
    MacBench b;
    CountingBackend be(b.host);
    b.gmac->attach(&be);
    // A ring of 64 descriptors of one buffer, handed back to the MAC a
    // quarter at a time well before it catches up.
    constexpr uint32_t kRing = 64, kDesc = 0x1000;
    for (uint32_t i = 0; i < kRing; i++) b.desc(kDesc + 12 * i, 0x10000, c.len, kDesc + 12 * ((i + 1) % kRing));
    b.wr(Gmac::kMacConf2, c.conf2);
    b.wr(Gmac::kIfControl, c.ifctl);
    b.wr(Gmac::kTxHead, kDesc);
    b.wr(Gmac::kTxRun, 1);
    // One frame's time at the rate asked, rounded up.
    uint64_t step = kCpuHz / c.per_second + 1;
    while (be.frames < c.frames) {
      b.host.advance_to(b.host.now() + 16 * step);
      for (uint32_t i = 0; i < kRing; i++)
        if (b.ram32(kDesc + 12 * i + 4) & 0x80000000u) b.put32(kDesc + 12 * i + 4, c.len);
    }
    ASSERT_GE(be.frames, c.frames);
    // The first frame starts a cycle after the engine does.
    double rate = double(be.frames) * kCpuHz / double(be.last_at - 1);
    EXPECT_EQ(uint64_t(rate + 0.5), c.per_second) << rate;
  }
}

TEST(Gmac, ReceiveStoresPaddedFramesWithCrcAndStopsWithoutBuffers) {
  MacBench b;
  RecordingBackend be(b.host);
  b.gmac->attach(&be);
  b.desc(0x1000, 0x20042, 0x80000000u, 0x1020);
  b.desc(0x1020, 0x20842, 0x80000000u, 0x1040);
  b.desc(0x1040, 0x21042, 0, 0x1000);  // still the processor's
  b.wr(Gmac::kFrameLimit, 1524);
  b.wr(Gmac::kRxHead, 0x1000);
  b.wr(Gmac::kIrqMask, 0xd9);
  std::vector<uint8_t> small(42, 0x5a);
  be.inject(small);  // engine not running yet: lost
  EXPECT_EQ(b.gmac->counters().lost_stopped, 1u);
  b.wr(Gmac::kRxRun, 1);
  be.inject(small);
  EXPECT_EQ(b.ram32(0x1004), 64u);  // 60 padded + 4 FCS, empty bit clear
  std::vector<uint8_t> padded(60, 0);
  memcpy(padded.data(), small.data(), small.size());
  // The check value of the Ethernet CRC-32.
  EXPECT_EQ(ether_crc32(reinterpret_cast<const uint8_t *>("123456789"), 9), 0xcbf43926u);
  uint32_t crc = ether_crc32(padded.data(), 60);
  EXPECT_EQ(b.bus.ram_ptr(0x20042 + 60)[0], uint8_t(crc));
  EXPECT_EQ(b.bus.ram_ptr(0x20042 + 63)[0], uint8_t(crc >> 24));
  EXPECT_EQ(b.bus.ram_ptr(0x20042)[41], 0x5a);
  EXPECT_EQ(b.rd(Gmac::kRxStat), 1u << 16 | 1u);
  EXPECT_TRUE(b.host.line(2));
  be.inject(std::vector<uint8_t>(1521, 1));  // 1525 with FCS: above the limit
  EXPECT_EQ(b.gmac->counters().lost_too_long, 1u);
  be.inject(std::vector<uint8_t>(1500, 2));
  be.inject(small);  // no buffer at 0x1040: overflow, engine stops
  EXPECT_EQ(b.gmac->counters().lost_overflow, 1u);
  EXPECT_EQ(b.rd(Gmac::kRxStat), 2u << 16 | 4u | 1u);
  EXPECT_EQ(b.rd(Gmac::kRxRun), 0u);
  EXPECT_EQ(b.rd(Gmac::kIrqPending), 0x50u);
  be.inject(small);
  EXPECT_EQ(b.gmac->counters().lost_stopped, 2u);
  b.wr(Gmac::kRxStat, 4);
  b.wr(Gmac::kRxStat, 1);
  b.wr(Gmac::kRxStat, 1);
  EXPECT_EQ(b.rd(Gmac::kRxStat), 0u);
  EXPECT_FALSE(b.host.line(2));
  // Link down on the wire loses frames.
  b.wr(Gmac::kRxRun, 1);
  be.set_link(false);
  be.inject(small);
  EXPECT_EQ(b.gmac->counters().lost_link_down, 1u);
}

// A buffer that runs past the end of RAM continues in its mirror, in both
// directions; one that runs past the RAM window is a bus error.
TEST(Gmac, BuffersWrapAtTheRamMirrorAndFaultBeyondIt) {
  MacBench b;
  RecordingBackend be(b.host);
  b.gmac->attach(&be);
  const uint32_t end = b.bus.ram_mask() + 1;
  for (uint32_t i = 0; i < 16; i++) b.bus.ram_ptr(end - 16)[i] = uint8_t(0xa0 + i), b.bus.ram_ptr(0)[i] = uint8_t(i);
  b.desc(0x1000, end - 16, 32, 0x1020);
  b.desc(0x1020, 0, 0x80000000u, 0x1000);
  b.wr(Gmac::kMacConf2, 0x200);
  b.wr(Gmac::kTxHead, 0x1000);
  b.wr(Gmac::kTxRun, 1);
  b.host.advance_to(1000000);
  ASSERT_EQ(be.sent.size(), 1u);
  ASSERT_EQ(be.sent[0].size(), 32u);
  EXPECT_EQ(be.sent[0][15], 0xaf);
  EXPECT_EQ(be.sent[0][16], 0);
  EXPECT_EQ(be.sent[0][31], 15);

  b.desc(0x2000, end - 30, 0x80000000u, 0x2000);
  b.wr(Gmac::kFrameLimit, 1524);
  b.wr(Gmac::kRxHead, 0x2000);
  b.wr(Gmac::kRxRun, 1);
  std::vector<uint8_t> f(60);
  for (size_t i = 0; i < f.size(); i++) f[i] = uint8_t(0x40 + i);
  be.inject(f);
  EXPECT_EQ(b.ram32(0x2004), 64u);
  EXPECT_EQ(b.bus.ram_ptr(end - 1)[0], 0x40 + 29);
  EXPECT_EQ(b.bus.ram_ptr(0)[0], 0x40 + 30);
  EXPECT_EQ(b.bus.ram_ptr(29)[0], 0x40 + 59);

  b.desc(0x3000, Bus::kRamWindow - 8, 32, 0x3020);
  b.desc(0x3020, 0, 0x80000000u, 0x3000);
  b.wr(Gmac::kTxHead, 0x3000);
  b.wr(Gmac::kTxRun, 1);
  b.host.advance_to(2000000);
  EXPECT_EQ(be.sent.size(), 1u);
  EXPECT_EQ(b.rd(Gmac::kTxStat) & 8u, 8u);
  EXPECT_EQ(b.rd(Gmac::kTxRun), 0u);
}

TEST(Gmac, ResetHoldsPowerOnState) {
  MacBench b;
  b.wr(Gmac::kFrameLimit, 1524);
  b.gmac->set_in_reset(true);
  b.wr(Gmac::kFrameLimit, 99);
  EXPECT_EQ(b.rd(Gmac::kFrameLimit), 0u);
  b.gmac->set_in_reset(false);
  b.wr(Gmac::kFrameLimit, 1524);
  EXPECT_EQ(b.rd(Gmac::kFrameLimit), 1524u);
  // The engine-state registers read a non-zero idle value.
  EXPECT_NE(b.rd(Gmac::kRxEngineState), 0u);
  EXPECT_NE(b.rd(Gmac::kTxEngineState), 0u);
}

TEST(Pcap, WriteAndReadBackByteExact) {
  std::string path = temp_path("pcap");
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(60, 1), std::vector<uint8_t>(1514, 2)};
  {
    PcapWriter w(path);
    w.write(1500000, frames[0].data(), frames[0].size());
    w.write(2000001, frames[1].data(), frames[1].size());
  }
  auto recs = pcap_read(path);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].usec, 1500000u);
  EXPECT_EQ(recs[1].usec, 2000001u);
  EXPECT_EQ(recs[0].data, frames[0]);
  EXPECT_EQ(recs[1].data, frames[1]);
  FILE *f = fopen(path.c_str(), "wb");
  fputs("not a capture at all, no", f);
  fclose(f);
  EXPECT_THROW(pcap_read(path), std::runtime_error);
  unlink(path.c_str());
}

TEST(Pcap, ReplayAtTimeStampsFromTheReceiveStart) {
  std::string in = temp_path("replay"), out = temp_path("record");
  {
    PcapWriter w(in);
    uint8_t f[60] = {0xaa};
    w.write(10, f, sizeof f);
    w.write(20, f, sizeof f);
  }
  FakeHost host;
  PcapBackend be(host, "p", kCpuHz, in, out, 0);
  std::vector<uint64_t> when;
  be.set_receiver([&](const std::vector<uint8_t> &) { when.push_back(host.now()); });
  host.advance_to(1000);
  be.start();
  host.advance_to(1000000);
  ASSERT_EQ(when.size(), 2u);
  EXPECT_EQ(when[0], 1000 + 10 * kCpuHz / 1000000);
  EXPECT_EQ(when[1], 1000 + 20 * kCpuHz / 1000000);
  std::vector<uint8_t> sent(64, 7);
  be.send(sent);
  be.flush();
  auto recs = pcap_read(out);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].data, sent);
  unlink(in.c_str());
  unlink(out.c_str());
}

TEST(UdpBackend, TwoBoardsExchangeFrames) {
  FakeHost host;
  UdpBackend a(host, "a", kCpuHz, "127.0.0.1:47211", "127.0.0.1:47210");
  UdpBackend b(host, "b", kCpuHz, "127.0.0.1:47210", "127.0.0.1:47211");
  std::vector<std::vector<uint8_t>> got;
  b.set_receiver([&](const std::vector<uint8_t> &f) { got.push_back(f); });
  std::vector<uint8_t> frame(1514);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = uint8_t(i * 7);
  a.send(frame);
  for (int i = 0; i < 100 && got.empty(); i++) {
    b.poll_input();
    usleep(1000);
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], frame);
  EXPECT_EQ(a.tx_frames(), 1u);
  EXPECT_EQ(b.rx_frames(), 1u);
}

// Frames from the host wait while the board's clock is more than a
// millisecond behind the host's: they go in once the board's clock has
// come to the host's time of the poll, not at once; a board up with the
// host takes them at the poll.
TEST(Network, HostFramesWaitForTheBoardsClock) {
  FakeHost host;
  Bus bus;
  bus.set_ram(1u << 20);
  bus.set_unmodelled_handler([](uint32_t, bool, unsigned, uint32_t, const char *) {});
  NetOptions o;
  ASSERT_EQ(parse_net_option("-netdev", "socket,id=n0,udp=127.0.0.1:47221,localaddr=127.0.0.1:47220", o), 1);
  ASSERT_EQ(parse_net_option("-device", "gmac,unit=0,netdev=n0", o), 1);
  Network net(host, bus, kCpuHz, o);
  UdpBackend peer(host, "peer", kCpuHz, "127.0.0.1:47220", "127.0.0.1:47221");
  const GmacCounters &c = net.gmac(0).counters();  // receive is stopped: what goes in counts as lost
  auto arrive = [&] {
    std::vector<struct pollfd> fds;
    for (int fd : net.poll_fds()) fds.push_back({fd, POLLIN, 0});
    ASSERT_GT(::poll(fds.data(), fds.size(), 5000), 0);
  };
  peer.send(std::vector<uint8_t>(60, 0xab));
  arrive();
  uint64_t behind = host.now() + 2 * kPerMs;
  net.poll(behind);
  EXPECT_EQ(c.lost_stopped, 0u);
  EXPECT_EQ(host.next_event(), behind);
  host.advance_to(behind - 1);
  EXPECT_EQ(c.lost_stopped, 0u);
  host.advance_to(behind);
  EXPECT_EQ(c.lost_stopped, 1u);
  // Within the millisecond the board may trail by, the poll takes it.
  peer.send(std::vector<uint8_t>(60, 0xcd));
  arrive();
  net.poll(host.now() + kPerMs / 2);
  EXPECT_EQ(c.lost_stopped, 2u);
}

// A host-fed back end reads the host only while the MAC's ring has room:
// the frame that finds it full is held (one at a time, its socket left
// alone), goes in when a descriptor comes back, and nothing is lost in
// order or count; with the cable out, what arrives is dropped and counted.
TEST(UdpBackend, ReceiveWaitsForFreeDescriptors) {
  MacBench b;
  UdpBackend rx(b.host, "rx", kCpuHz, "127.0.0.1:9", "127.0.0.1:0");
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(rx.fd(), reinterpret_cast<sockaddr *>(&at), &len), 0);
  UdpBackend tx(b.host, "tx", kCpuHz, "127.0.0.1:" + std::to_string(ntohs(at.sin_port)), "127.0.0.1:0");
  b.gmac->attach(&rx);
  // Three descriptors in a ring, the last still the processor's.
  const uint32_t descs[3] = {0x1000, 0x1020, 0x1040}, bufs[3] = {0x20000, 0x20800, 0x21000};
  for (int i = 0; i < 3; i++) b.desc(descs[i], bufs[i], i < 2 ? 0x80000000u : 0, descs[(i + 1) % 3]);
  b.wr(Gmac::kFrameLimit, 1524);
  b.wr(Gmac::kRxHead, descs[0]);
  b.wr(Gmac::kRxRun, 1);
  for (int i = 0; i < 6; i++) tx.send(std::vector<uint8_t>(100, uint8_t(i)));
  // Polls until `done`, as the emulator's service points do.
  auto poll_until = [&](auto done) {
    for (int i = 0; i < 1000 && !done(); i++) {
      rx.poll_input();
      if (!done()) usleep(1000);
    }
    return done();
  };
  auto give_back = [&](std::initializer_list<int> which) {
    for (int i : which) b.put32(descs[i] + 4, 0x80000000u);
  };
  // Which frame (by its first byte) each descriptor holds, in ring order.
  std::vector<int> order;
  auto take = [&](std::initializer_list<int> which) {
    for (int i : which) {
      EXPECT_EQ(b.ram32(descs[i] + 4), 104u) << i;  // written, FCS counted
      order.push_back(b.bus.ram_ptr(bufs[i])[0]);
    }
  };
  ASSERT_TRUE(poll_until([&] { return rx.rx_held() == 1; }));
  EXPECT_EQ(b.gmac->counters().rx_frames, 2u);
  EXPECT_FALSE(rx.wants_input());
  take({0, 1});
  give_back({2, 0});
  ASSERT_TRUE(poll_until([&] { return rx.rx_held() == 2; }));
  EXPECT_EQ(b.gmac->counters().rx_frames, 4u);
  take({2, 0});
  give_back({1, 2});
  ASSERT_TRUE(poll_until([&] { return b.gmac->counters().rx_frames == 6; }));
  take({1, 2});
  EXPECT_TRUE(rx.wants_input());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(rx.rx_held(), 2u);
  EXPECT_EQ(rx.rx_dropped(), 0u);
  EXPECT_EQ(b.gmac->counters().lost_overflow, 0u);
  EXPECT_EQ(b.rd(Gmac::kRxRun), 1u);
  EXPECT_EQ(b.rd(Gmac::kRxStat), 6u << 16 | 1u);
  // The cable out: frames are read and dropped, none reaches the MAC.
  rx.set_link(false);
  tx.send(std::vector<uint8_t>(100, 9));
  ASSERT_TRUE(poll_until([&] { return rx.rx_dropped() == 1; }));
  EXPECT_EQ(b.gmac->counters().rx_frames, 6u);
  EXPECT_EQ(b.gmac->counters().lost_link_down, 0u);
}

}  // namespace
}  // namespace emu::test
