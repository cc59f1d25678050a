// The Realtek RTL8306S/SD/SDM switch chip on an MDIO bus: addresses 0-6
// with four register pages (PHY 0 register 16 selects them: bit 15 page
// bit 0, bit 1 the inverse of page bit 1), the chip identifier 0x5988 at
// page 0 PHY 4 register 30, its version and type beside it, the
// self-clearing reset, the inverted VLAN enable, 16 VLAN entries, the
// ports' VLAN index and tag mode, and the port PHYs 0-4; port 5 is the MAC
// port (PHY 6's registers). Forwarding follows the VLAN entries when the
// VLAN function is on, else every port reaches every other.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/switch_model.h"

namespace emu {

struct Rtl8306Config {
  std::string bus;    // mdio0, mdio1, mdio-gpio
  int cpu = -1;       // the MAC wired to port 5
  unsigned type = 0;  // chip type field: 0 RTL8306S, 1 SD, 3 SDM
  std::map<unsigned, std::string> ports;  // port 0-4 -> back-end id
};

class Rtl8306Switch : public SwitchFabric {
 public:
  static constexpr unsigned kCpuPort = 5;
  Rtl8306Switch(SocHost &host, uint64_t cpu_hz, const Rtl8306Config &cfg, MdioBus &bus, Gmac *cpu_mac,
                std::vector<NetBackend *> cables);
  ~Rtl8306Switch() override;
  void reset();
  std::string info() const;
  NetBackend *cpu_link() const { return cpu_link_.get(); }
  uint16_t mdio_read(unsigned addr, unsigned reg);
  void mdio_write(unsigned addr, unsigned reg, uint16_t value);

 protected:
  unsigned num_ports() const override { return 6; }
  bool port_enabled(unsigned) const override { return true; }
  uint32_t port_members(unsigned) const override { return 0x3f; }
  bool vlan_mode(unsigned p) const override;
  unsigned port_default_vid(unsigned p) const override;
  bool vlan_members(unsigned vid, uint32_t &members) const override;
  bool egress_tagged(unsigned out, unsigned vid) const override;
  bool port_up(unsigned p) const override;
  void port_output(unsigned p, const std::vector<uint8_t> &frame) override;

 private:
  unsigned page() const { return ((pgsel_ >> 15) & 1) | (((~pgsel_ >> 1) & 1) << 1); }
  uint16_t stored(unsigned page, unsigned addr, unsigned reg) const { return regs_[page & 3][addr % 7][reg & 31]; }
  // VLAN entry v's id and members, a port's VLAN index and tag mode.
  unsigned vlan_id(unsigned v) const;
  uint32_t vlan_ports(unsigned v) const;
  unsigned port_index(unsigned p) const;
  unsigned tag_mode(unsigned p) const;
  bool resetting() const;

  SocHost &host_;
  Rtl8306Config cfg_;
  uint64_t cycles_per_ms_;
  std::vector<std::unique_ptr<PhyModel>> phys_;
  std::vector<NetBackend *> cables_;
  std::unique_ptr<SwitchCpuLink> cpu_link_;
  std::vector<std::unique_ptr<MdioTarget>> targets_;
  uint16_t regs_[4][7][32] = {};
  uint16_t pgsel_ = 0;
  uint64_t reset_until_ = 0;
  unsigned resets_ = 0;
};

}  // namespace emu
