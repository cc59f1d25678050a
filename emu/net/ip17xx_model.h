// The IC+ IP175A, IP175C, IP175D and IP178C switch chips on an MDIO bus:
// 10/100 PHYs at the port addresses (their register 18 shows the resolved
// link: bit 11 100 Mbit/s, bit 10 full duplex) and the chip's registers at
// the model's addresses (tag masks, VLAN lookup, membership, PVIDs, router
// control; the IP175D's 22.x/23.x VLAN table), forwarding by them.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/switch_model.h"

namespace emu {

struct Ip17xxConfig {
  std::string model;     // ip175a, ip175c, ip175d, ip178c
  std::string bus;       // mdio0, mdio1, mdio-gpio
  int cpu = -1;          // the MAC wired to the CPU port (-1: none)
  int model_number = -1; // register 0.3 bits 4-9; -1: the model's own
  std::map<unsigned, std::string> ports;  // PHY port -> back-end id
};

class Ip17xxSwitch : public SwitchFabric {
 public:
  Ip17xxSwitch(SocHost &host, uint64_t cpu_hz, const Ip17xxConfig &cfg, MdioBus &bus, Gmac *cpu_mac,
               std::vector<NetBackend *> cables);
  ~Ip17xxSwitch() override;
  void reset();
  std::string info() const;
  NetBackend *cpu_link() const { return cpu_link_.get(); }
  uint16_t mdio_read(unsigned addr, unsigned reg);
  void mdio_write(unsigned addr, unsigned reg, uint16_t value);
  // The MDIO addresses the model answers at.
  static std::vector<unsigned> addresses(const std::string &model);
  // Ports of the model and the number of its PHYs (ports 0 to phys - 1).
  static unsigned model_ports(const std::string &model);

 protected:
  unsigned num_ports() const override { return ports_; }
  bool port_enabled(unsigned) const override { return true; }
  uint32_t port_members(unsigned p) const override;
  bool vlan_mode(unsigned p) const override;
  unsigned port_default_vid(unsigned p) const override;
  bool vlan_members(unsigned vid, uint32_t &members) const override;
  bool egress_tagged(unsigned out, unsigned vid) const override;
  bool port_up(unsigned p) const override;
  void port_output(unsigned p, const std::vector<uint8_t> &frame) override;

 private:
  bool is(const char *m) const { return cfg_.model == m; }
  uint16_t reg(unsigned a, unsigned r) const { return regs_[a & 31][r & 31]; }
  // Bit positions of port k in a lookup or membership register of an even
  // or odd port / entry; -1 none.
  int lookup_bit(unsigned p, unsigned k) const;
  int member_bit(unsigned e, unsigned k) const;
  uint32_t entry_members(unsigned e) const;
  int ip175d_entry(unsigned vid) const;
  void chip_reset();

  SocHost &host_;
  Ip17xxConfig cfg_;
  unsigned ports_, phys_count_, cpu_port_;
  std::vector<std::unique_ptr<PhyModel>> phys_;
  std::vector<NetBackend *> cables_;
  std::unique_ptr<SwitchCpuLink> cpu_link_;
  std::vector<std::unique_ptr<MdioTarget>> targets_;
  uint16_t regs_[32][32] = {};
};

}  // namespace emu
