// Ethernet switch chips: the shared fabric (ports cabled to back ends or
// wired to a MAC, a learning address table, flooding, isolation masks,
// VLAN membership and egress tagging, per-port counters that a capture
// latches) and the SoC's built-in switch, whose 32-bit registers are
// reached in pages through MDIO and whose PHYs answer through its PHY
// register.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/netdev.h"
#include "net/phy_model.h"
#include "soc/soc_host.h"

namespace emu {

class Gmac;
class MdioBus;
class GmacConfigBlock;

// The link between a switch's CPU port and a MAC: the MAC's back end.
class SwitchCpuLink : public NetBackend {
 public:
  using Sink = std::function<void(const std::vector<uint8_t> &)>;
  SwitchCpuLink(SocHost &host, std::string id, uint64_t cpu_hz, Sink sink)
      : NetBackend(host, std::move(id), cpu_hz), sink_(std::move(sink)) {}
  // A frame from the switch to the MAC.
  void to_mac(const std::vector<uint8_t> &frame) { deliver(frame); }
  // The MAC's receive engine ran for the first time: so do the cables'
  // replays.
  void start() override {
    if (on_start) on_start();
  }
  std::function<void()> on_start;

 protected:
  void output(const std::vector<uint8_t> &frame) override { sink_(frame); }

 private:
  Sink sink_;
};

// Counters of one port, as the MIB blocks lay them out (long table).
struct SwitchPortCounters {
  std::array<uint64_t, 42> words{};  // by offset / 4
};

class SwitchFabric {
 public:
  static constexpr unsigned kMaxPorts = 10, kTableSize = 2048;
  virtual ~SwitchFabric() = default;

  // A frame entering port `p` from its cable or its MAC.
  void ingress(unsigned p, const std::vector<uint8_t> &frame);
  // Frames counted so far, for the monitor.
  uint64_t frames_in(unsigned p) const { return frames_in_[p]; }
  uint64_t frames_out(unsigned p) const { return frames_out_[p]; }

 protected:
  struct Entry {
    std::array<uint8_t, 6> mac;
    unsigned port;
    uint64_t seen;
  };
  // Chip policy.
  virtual unsigned num_ports() const = 0;
  virtual bool port_enabled(unsigned p) const = 0;
  virtual uint32_t port_members(unsigned p) const = 0;
  // VLAN mode for frames entering port p.
  virtual bool vlan_mode(unsigned p) const = 0;
  virtual unsigned port_default_vid(unsigned p) const = 0;
  // Members of VLAN `vid`; false when the table has no entry for it.
  virtual bool vlan_members(unsigned vid, uint32_t &members) const = 0;
  virtual bool egress_tagged(unsigned out, unsigned vid) const = 0;
  // The port can pass frames (its PHY has link, or it is wired to a MAC).
  virtual bool port_up(unsigned p) const = 0;
  virtual void port_output(unsigned p, const std::vector<uint8_t> &frame) = 0;
  // The monitor port that copies port p's received or sent frames, or -1.
  virtual int mirror_rx_to(unsigned) const { return -1; }
  virtual int mirror_tx_to(unsigned) const { return -1; }

  void count_rx(unsigned p, size_t len, const uint8_t *dst);
  void count_tx(unsigned p, size_t len, const uint8_t *dst);
  void learn(const uint8_t *mac, unsigned p);
  void flush_table() { table_.clear(); }
  // Live counters since the last capture, and what the last capture took.
  std::array<SwitchPortCounters, kMaxPorts> live_{}, latched_{};
  std::vector<Entry> table_;
  uint64_t frames_in_[kMaxPorts] = {}, frames_out_[kMaxPorts] = {};
  uint64_t clock_ = 0;
  unsigned ingress_port_ = 0;  // of the frame being forwarded
};

struct BuiltinSwitchConfig {
  unsigned version = 2;
  uint16_t phy_id2 = 0xd041;
  std::map<unsigned, std::string> ports;  // port number -> back-end id
};

// The switch inside the AR724x/AR933x/AR934x-type SoCs: port 0 to GE1,
// ports 1-5 to PHYs 0-4.
class BuiltinSwitch : public SwitchFabric {
 public:
  BuiltinSwitch(SocHost &host, uint64_t cpu_hz, const BuiltinSwitchConfig &cfg, Gmac &ge0, Gmac &ge1,
                MdioBus &bus, GmacConfigBlock &gmac_config, std::vector<NetBackend *> cables, FILE *trace);
  ~BuiltinSwitch() override;
  void reset();
  std::string info() const;
  uint32_t reg(uint32_t addr) const;

  uint16_t mdio_read(unsigned addr, unsigned reg);
  void mdio_write(unsigned addr, unsigned reg, uint16_t value);

 protected:
  unsigned num_ports() const override { return 6; }
  bool port_enabled(unsigned p) const override;
  uint32_t port_members(unsigned p) const override;
  bool vlan_mode(unsigned p) const override;
  unsigned port_default_vid(unsigned p) const override;
  bool vlan_members(unsigned vid, uint32_t &members) const override;
  bool egress_tagged(unsigned out, unsigned vid) const override;
  bool port_up(unsigned p) const override;
  void port_output(unsigned p, const std::vector<uint8_t> &frame) override;

 private:
  uint32_t read32(uint32_t addr);
  void write32(uint32_t addr, uint32_t value);
  // PHY 4's cable goes straight to GE0.
  bool phy4_to_ge0() const;
  PhyModel *phy_at(unsigned addr) const;
  uint32_t port_status(unsigned p) const;
  uint32_t mib_read(uint32_t addr);

  SocHost &host_;
  BuiltinSwitchConfig cfg_;
  GmacConfigBlock &gmac_config_;
  FILE *trace_;
  std::vector<std::unique_ptr<PhyModel>> phys_;  // PHY i has port i+1's cable
  std::vector<NetBackend *> cables_;             // by port, 0 unused
  std::unique_ptr<SwitchCpuLink> cpu_link_, ge0_link_;
  std::map<uint32_t, uint32_t> regs_;
  std::map<uint32_t, uint32_t> written_;
  std::map<unsigned, uint16_t> vtu_;  // VLAN id -> member ports
  uint16_t page_ = 0;
  uint16_t phy_written_[5][32] = {};  // what the driver last wrote to each PHY register
  uint32_t latch_addr_ = ~0u, latch_ = 0;
  uint32_t pending_addr_ = ~0u;
  uint16_t pending_hi_ = 0;
  std::vector<std::unique_ptr<class MdioTarget>> mdio_targets_;
};

}  // namespace emu
