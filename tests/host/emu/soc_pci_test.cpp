// The PCI host bridges and the -device models, driven through their
// registers as the kernel drives them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "options.h"
#include "pci/pci_bus.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint32_t kReset = 0x18060000;
constexpr uint32_t kCfg = 0x17010000;

// AR71xx configuration cycles through the address/command/data block.
struct Ar71xx : SocBench {
  explicit Ar71xx(std::vector<std::string> devs = {}) : SocBench("ar7161") {
    PciDeviceSet set(soc->pci().buses());
    for (auto &d : devs) set.add(d);
  }
  uint32_t addr0(unsigned slot, unsigned fn, unsigned reg) { return (1u << slot) | fn << 8 | (reg & ~3u); }
  // A read with byte enables `be` (set bits disable bytes): the data word,
  // or nothing when the error bits came up (then cleared).
  bool cfg_read(uint32_t addr, uint32_t &v, unsigned be = 0) {
    wr(kCfg + 0x0c, addr);
    wr(kCfg + 0x10, be << 4 | 0x0a);
    if (rd(kCfg + 0x1c) & 3) {
      wr(kCfg + 0x1c, rd(kCfg + 0x1c) & 3);
      return false;
    }
    v = rd(kCfg + 0x18);
    return true;
  }
  void cfg_write(uint32_t addr, uint32_t v, unsigned be = 0) {
    wr(kCfg + 0x0c, addr);
    wr(kCfg + 0x10, be << 4 | 0x0b);
    wr(kCfg + 0x14, v);
  }
  uint32_t get(unsigned slot, unsigned reg) {
    uint32_t v = 0;
    EXPECT_TRUE(cfg_read(addr0(slot, 0, reg), v));
    return v;
  }
};

TEST(SocPci, Ar71xxEmptySlotSetsErrorBitsAndReadsAllOnes) {
  Ar71xx b({"pci-ep,addr=17"});
  uint32_t v = 0;
  b.wr(kCfg + 0x0c, b.addr0(20, 0, 0));
  b.wr(kCfg + 0x10, 0x0a);
  EXPECT_NE(b.rd(kCfg + 0x1c) & 3, 0u);
  EXPECT_EQ(b.rd(kCfg + 0x18), 0xffffffffu);
  b.wr(kCfg + 0x1c, 3);
  EXPECT_EQ(b.rd(kCfg + 0x1c) & 3, 0u);
  ASSERT_TRUE(b.cfg_read(b.addr0(17, 0, 0), v));
  EXPECT_EQ(v, 0x00011234u);
  // Held in reset, nothing answers.
  b.wr(kReset + 0x24, 3);
  EXPECT_FALSE(b.cfg_read(b.addr0(17, 0, 0), v));
}

TEST(SocPci, Ar71xxByteEnablesWriteOnlyTheirBytes) {
  Ar71xx b({"pci-ep,addr=17"});
  b.cfg_write(b.addr0(17, 0, 0x0c), 0x00004020);  // cache line 0x20, latency 0x40
  EXPECT_EQ(b.get(17, 0x0c) & 0xffff, 0x4020u);
  // A 2-byte write at offset 2 (enables 0x3) leaves bytes 0-1 alone.
  b.cfg_write(b.addr0(17, 0, 0x3c), 0x11220000, 0x3);
  b.cfg_write(b.addr0(17, 0, 0x3c), 0x0000ff33, 0xe);  // the line byte only
  EXPECT_EQ(b.get(17, 0x3c) & 0xffff, 0x0133u);     // pin 1, line 0x33
}

TEST(SocPci, EndpointBarsSizeByAllOnes) {
  Ar71xx b({"pci-ep,addr=17,bar0=mem32:4K,bar2=mem64:1M:prefetch,bar4=io:256"});
  struct {
    unsigned reg;
    uint32_t sized;
  } cases[] = {{0x10, 0xfffff000}, {0x14, 0}, {0x18, 0xfff0000c}, {0x1c, 0xffffffff}, {0x20, 0xffffff01}, {0x24, 0}};
  for (auto &c : cases) {
    b.cfg_write(b.addr0(17, 0, c.reg), 0xffffffff);
    EXPECT_EQ(b.get(17, c.reg), c.sized) << std::hex << c.reg;
  }
}

TEST(SocPci, MemoryBarDecodesOnlyWithMemoryOnAndSwizzlesBytes) {
  Ar71xx b({"pci-ep,addr=17,bar0=mem32:64K,bar1=mem32:4K"});
  b.cfg_write(b.addr0(17, 0, 0x14), 0x10010000);
  b.wr(0x10010004, 0x44332211);
  EXPECT_EQ(b.rd(0x10010004), 0xffffffffu);  // decoding off
  b.cfg_write(b.addr0(17, 0, 0x04), 0x2);
  b.wr(0x10010004, 0x44332211);
  EXPECT_EQ(b.rd(0x10010004), 0x44332211u);
  uint32_t v = 0;
  // CPU byte A is PCI byte A^3: PCI byte 0 of the dword (0x11) at CPU A+3.
  ASSERT_EQ(b.bus.read(0x10010007, 1, v), BusResult::ok);
  EXPECT_EQ(v, 0x11u);
  ASSERT_EQ(b.bus.read(0x10010006, 2, v), BusResult::ok);
  EXPECT_EQ(v, 0x2211u);
}

TEST(SocPci, Ar71xxSlotInterruptsReachIp2ThroughTheEnable) {
  Ar71xx b({"pci-ep,addr=17,bar0=mem32:4K", "pci-ep,addr=18,bar0=mem32:4K"});
  b.cfg_write(b.addr0(18, 0, 0x10), 0x10001000);
  b.cfg_write(b.addr0(18, 0, 0x04), 0x2);
  b.wr(0x10001000, 1);
  EXPECT_EQ(b.rd(kReset + 0x18), 0x2u);
  EXPECT_EQ(b.get(18, 0x04) >> 16 & 0x8, 0x8u);  // interrupt status
  EXPECT_FALSE(b.host.line(kCpuLineIp2));
  b.wr(kReset + 0x1c, 0x2);
  EXPECT_TRUE(b.host.line(kCpuLineIp2));
  b.cfg_write(b.addr0(18, 0, 0x04), 0x402);  // INTx disable
  EXPECT_FALSE(b.host.line(kCpuLineIp2));
  b.cfg_write(b.addr0(18, 0, 0x04), 0x2);
  b.wr(0x10001000, 0);
  EXPECT_FALSE(b.host.line(kCpuLineIp2));
  EXPECT_EQ(b.rd(kReset + 0x18), 0u);
}

TEST(SocPci, BridgeForwardsTypeOneCyclesMemoryAndSwizzledInterrupts) {
  Ar71xx b({"pci-bridge,id=br,addr=17", "pci-ep,bus=br,addr=1,bar0=mem32:4K"});
  EXPECT_EQ(b.get(17, 0x08) >> 8, 0x060400u);
  EXPECT_EQ(b.get(17, 0x0c) >> 16 & 0x7f, 1u);
  uint32_t v;
  EXPECT_FALSE(b.cfg_read(1u << 16 | 8u << 8 | 1, v));  // bus 1 not yet routed
  b.cfg_write(b.addr0(17, 0, 0x18), 0x00010100);
  ASSERT_TRUE(b.cfg_read(1u << 16 | 8u << 8 | 1, v));
  EXPECT_EQ(v, 0x00011234u);
  EXPECT_FALSE(b.cfg_read(1u << 16 | 0u << 8 | 1, v));  // device 0 behind it is absent
  // Memory window 0x10000000-0x100fffff, BAR at its start.
  b.cfg_write(1u << 16 | 8u << 8 | 0x10 | 1, 0x10000000);
  b.cfg_write(1u << 16 | 8u << 8 | 0x04 | 1, 0x2);
  b.cfg_write(b.addr0(17, 0, 0x20), 0x10001000);
  b.wr(0x10000000, 1);
  EXPECT_EQ(b.rd(0x10000000), 0xffffffffu);  // the bridge does not forward yet
  b.cfg_write(b.addr0(17, 0, 0x04), 0x2);
  b.wr(0x10000000, 1);
  EXPECT_EQ(b.rd(0x10000000), 1u);
  // Device 1's INTA arrives as the bridge's INTB: not a line the host wires.
  EXPECT_EQ(b.rd(kReset + 0x18), 0u);
  // The secondary-bus reset returns the device to power-on state.
  b.cfg_write(b.addr0(17, 0, 0x3c), 0x00400000, 0x3);
  b.cfg_write(b.addr0(17, 0, 0x3c), 0x00000000, 0x3);
  EXPECT_EQ(b.rd(0x10000000), 0xffffffffu);
}

struct Pcie : SocBench {
  explicit Pcie(const char *m, std::vector<std::string> devs = {}) : SocBench(m) {
    PciDeviceSet set(soc->pci().buses());
    for (auto &d : devs) set.add(d);
    soc->set_pcie_strap(!devs.empty());
  }
};

TEST(SocPci, RootComplexLinkAndConfigWindow) {
  Pcie down("ar7240");
  EXPECT_EQ(down.rd(0x180f0018) & 1, 0u);
  EXPECT_EQ(down.rd(0x14000000), 0xffffffffu);
  Pcie up("ar7240", {"pci-ep,vendor=0x168c,device=0x002a,bar0=mem32:64K,bar1=mem32:4K"});
  EXPECT_EQ(up.rd(0x180f0018) & 1, 1u);
  EXPECT_EQ(up.rd(0x14000000), 0x002a168cu);
  uint32_t v;
  ASSERT_EQ(up.bus.read(0x14000002, 2, v), BusResult::ok);
  EXPECT_EQ(v, 0x002au);
  ASSERT_EQ(up.bus.write(0x1400003c, 1, 0x28), BusResult::ok);
  EXPECT_EQ(up.rd(0x1400003c) & 0xffff, 0x0128u);
}

TEST(SocPci, RootComplexInterruptStatusMaskAndGroups) {
  Pcie b("ar7240", {"pci-ep,bar0=mem32:64K,bar1=mem32:4K,irq_bar=1"});
  b.wr(0x14000014, 0x10010000);
  b.wr(0x14000004, 0x2);
  b.wr(0x10010000, 1);
  EXPECT_EQ(b.rd(0x180f004c) & (1u << 14), 1u << 14);
  EXPECT_FALSE(b.host.line(kCpuLineIp2));
  b.wr(0x180f0050, 1u << 14);
  EXPECT_TRUE(b.host.line(kCpuLineIp2));
  b.wr(0x10010000, 0);
  b.wr(0x180f004c, 1u << 14);
  EXPECT_FALSE(b.host.line(kCpuLineIp2));

  Pcie q("qca9558", {"pci-ep,bus=pci.1,bar0=mem32:4K"});
  q.wr(0x16000010, 0x12000000);
  q.wr(0x16000004, 0x2);
  q.wr(0x18280050, 1u << 14);
  q.wr(0x12000000, 1);
  EXPECT_EQ(q.rd(kReset + 0xac) & 0x1f000, 0x1000u);
  EXPECT_EQ(q.rd(0x14000000), 0xffffffffu);  // nothing on the first
}

TEST(SocPci, Ar934xStrapSaysWhetherADeviceIsFitted) {
  Pcie none("ar9344");
  EXPECT_EQ(none.rd(kReset + 0xb0) & 0x40, 0u);
  Pcie one("ar9344", {"pci-ep"});
  EXPECT_EQ(one.rd(kReset + 0xb0) & 0x40, 0x40u);
}

TEST(SocPci, PowerStatesFlrAndVpd) {
  char vpd[] = "/tmp/veska-emu-vpd-XXXXXX";
  int fd = mkstemp(vpd);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x82\x05\x00hello", 8), 8);
  close(fd);
  Pcie b("ar7240", {std::string("pci-ep,caps=pm:pcie:vpd,vpd=") + vpd});
  unlink(vpd);
  // The list: pm 0x40 -> vpd 0x58 -> pcie 0x60.
  EXPECT_EQ(b.rd(0x14000034) & 0xff, 0x40u);
  EXPECT_EQ(b.rd(0x14000040) & 0xffff, 0x5801u);
  EXPECT_EQ(b.rd(0x14000058) & 0xffff, 0x6003u);
  EXPECT_EQ(b.rd(0x14000060) & 0xff, 0x10u);
  // D3hot -> D0 without no-soft-reset: back to power-on state.
  b.wr(0x1400003c, 0x55);
  b.wr(0x14000044, 3);
  EXPECT_EQ(b.rd(0x14000044) & 3, 3u);
  EXPECT_EQ(b.rd(0x1400003c) & 0xff, 0x55u);
  b.wr(0x14000044, 0);
  EXPECT_EQ(b.rd(0x1400003c) & 0xff, 0u);
  // Function-level reset.
  b.wr(0x1400003c, 0x55);
  b.wr(0x14000068, 0x8000u << 0);
  EXPECT_EQ(b.rd(0x1400003c) & 0xff, 0u);
  EXPECT_EQ(b.rd(0x14000068) & 0x8000, 0u);
  // VPD: a read request at 0; the flag flips on the next read of the address.
  b.wr(0x14000058, 0x00000000 | (b.rd(0x14000058) & 0xffff));
  EXPECT_EQ(b.rd(0x14000058) >> 16, 0x8000u);
  EXPECT_EQ(b.rd(0x1400005c), 0x68000582u);
}

TEST(SocPci, DeviceOptionsAreChecked) {
  EXPECT_EQ(pci_device_check("pci-ep,bar0=mem64:1M,bar1=mem32:4K").find("upper half") != std::string::npos, true);
  EXPECT_NE(pci_device_check("pci-ep,bar0=mem32:3K"), "");
  EXPECT_NE(pci_device_check("pci-ep,frob=1"), "");
  EXPECT_NE(pci_device_check("nosuch"), "");
  EXPECT_EQ(pci_device_check("pci-ep,addr=17.3,bar5=io:256"), "");
  EXPECT_NE(pci_device_check("pci-ep,bar5=io:256,irq_bar=5"), "");
  EXPECT_NE(pci_device_help("pci-ep").find("caps="), std::string::npos);
  SocBench bare("ar9331");
  PciDeviceSet set(bare.soc->pci().buses());
  EXPECT_THROW(set.add("pci-ep"), std::runtime_error);
}

}  // namespace
}  // namespace emu::test
