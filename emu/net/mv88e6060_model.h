// The Marvell 88E6060 and 88E6063 switch chips on an MDIO bus: the port
// PHYs, the per-port registers (status, identifier, control with the port
// state and trailer mode, the port map that isolates ports, the
// association vector) and the globals with the switch reset and its
// completion bit. While the CPU port (5) is in trailer mode, frames to the
// CPU end in 80 p 00 00 after padding, and frames from it carry the port
// bitmap they go to in their last four bytes.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/switch_model.h"

namespace emu {

struct Mv88e6060Config {
  std::string model;  // mv88e6060 or mv88e6063
  std::string bus;    // mdio0, mdio1
  unsigned base = 0;  // the 88E6060's base address (the 88E6063 ignores it)
  int cpu = -1;       // the MAC wired to port 5 (-1: none)
  int rev = -1;       // the identifier register; -1: the model's own
  bool flow = false;
  bool reset_stuck = false;
  std::string id;     // the CPU link's back-end id
  std::map<unsigned, std::string> ports;  // port 0-4 -> back-end id
};

class Mv88e6060Switch : public SwitchFabric {
 public:
  static constexpr unsigned kCpuPort = 5;
  Mv88e6060Switch(SocHost &host, uint64_t cpu_hz, const Mv88e6060Config &cfg, MdioBus &bus, Gmac *cpu_mac,
                  std::vector<NetBackend *> cables);
  ~Mv88e6060Switch() override;
  void reset();
  std::string info() const;
  NetBackend *cpu_link() const { return cpu_link_.get(); }
  uint16_t port_reg(unsigned p, unsigned r) const { return port_regs_[p][r & 31]; }
  uint16_t mdio_read(unsigned target, unsigned reg);
  void mdio_write(unsigned target, unsigned reg, uint16_t value);
  // The frame the CPU port's MAC would see, for the trailer checks.
  void from_cpu(const std::vector<uint8_t> &f);

  // MDIO targets: a port's registers (0-6) or the globals.
  static constexpr unsigned kGlobal = 100;

 protected:
  unsigned num_ports() const override { return big() ? 7 : 6; }
  bool port_enabled(unsigned p) const override { return (port_regs_[p][4] & 3) != 0; }
  uint32_t port_members(unsigned p) const override { return port_regs_[p][6] & 0x7f; }
  bool vlan_mode(unsigned) const override { return false; }
  unsigned port_default_vid(unsigned) const override { return 0; }
  bool vlan_members(unsigned, uint32_t &) const override { return false; }
  bool egress_tagged(unsigned, unsigned) const override { return false; }
  bool port_up(unsigned p) const override;
  void port_output(unsigned p, const std::vector<uint8_t> &frame) override;

 private:
  bool big() const { return cfg_.model == "mv88e6063"; }
  bool trailers() const { return port_regs_[kCpuPort][4] & 0x4000; }
  bool reset_busy() const;
  uint16_t port_status(unsigned p) const;
  void switch_reset();
  // A frame entering port p: learnt and looked up in the port's own
  // address database (port register 6 bits 12-15), bounded by its map.
  void port_ingress(unsigned p, const std::vector<uint8_t> &frame);

  SocHost &host_;
  Mv88e6060Config cfg_;
  uint64_t cycles_per_ms_;
  std::vector<std::unique_ptr<PhyModel>> phys_;
  std::vector<NetBackend *> cables_;  // by port
  std::unique_ptr<SwitchCpuLink> cpu_link_;
  std::vector<std::unique_ptr<MdioTarget>> targets_;
  uint16_t port_regs_[7][32] = {};
  uint16_t globals_[32] = {};
  // Learnt addresses by database: address -> port.
  std::map<std::pair<unsigned, uint64_t>, unsigned> atu_;
  uint64_t reset_until_ = 0;  // emulated time the last reset completes
  bool resetting_ = false;
};

}  // namespace emu
