// The external Atheros switch chips AR8216, AR8236, AR8316, AR8327 and
// AR8337 on an MDIO bus: PHYs 0-4 at their own addresses, the 32-bit
// registers in pages selected at (0x18, 0) and reached as halves at
// 0x10-0x17 (a write takes effect with the second half written), the VLAN
// and address tables with the address table's walk, the MIB blocks, mirror
// settings, port status with autonegotiation from the PHYs, and the
// AR8216's two-byte header on the CPU port.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/switch_model.h"

namespace emu {

struct Ar8xxxConfig {
  std::string model;  // ar8216, ar8236, ar8316, ar8327, ar8337
  std::string bus;    // mdio0, mdio1, mdio-gpio
  int cpu = -1;       // the MAC wired to port 0 (-1: none)
  int cpu6 = -1;      // the MAC wired to port 6 (AR8327/AR8337)
  unsigned rev = 2;
  bool eee = false;
  std::string id;     // the CPU link's back-end id
  std::map<unsigned, std::string> ports;  // port -> back-end id
};

class Ar8xxxSwitch : public SwitchFabric {
 public:
  Ar8xxxSwitch(SocHost &host, uint64_t cpu_hz, const Ar8xxxConfig &cfg, MdioBus &bus, Gmac *cpu_mac, Gmac *cpu6_mac,
               std::vector<NetBackend *> cables, FILE *trace);
  ~Ar8xxxSwitch() override;
  void reset();
  std::string info() const;
  // PHY n (port n + 1 on the AR8xxx chips, port n on the Realtek ones).
  PhyModel *phy(unsigned n) const { return n < phys_.size() ? phys_[n].get() : nullptr; }
  uint32_t reg(uint32_t addr) const;
  NetBackend *cpu_link() const { return cpu_link_.get(); }
  NetBackend *cpu6_link() const { return cpu6_link_.get(); }
  uint16_t mdio_read(unsigned addr, unsigned reg);
  void mdio_write(unsigned addr, unsigned reg, uint16_t value);

 protected:
  unsigned num_ports() const override { return big() ? 7 : 6; }
  bool port_enabled(unsigned p) const override;
  uint32_t port_members(unsigned p) const override;
  bool vlan_mode(unsigned p) const override;
  unsigned port_default_vid(unsigned p) const override;
  bool vlan_members(unsigned vid, uint32_t &members) const override;
  bool egress_tagged(unsigned out, unsigned vid) const override;
  bool port_up(unsigned p) const override;
  void port_output(unsigned p, const std::vector<uint8_t> &frame) override;
  int mirror_rx_to(unsigned p) const override;
  int mirror_tx_to(unsigned p) const override;

 private:
  bool big() const { return cfg_.model == "ar8327" || cfg_.model == "ar8337"; }
  bool short_mib() const { return cfg_.model == "ar8216"; }
  uint32_t status_reg(unsigned p) const { return big() ? 0x7c + 4 * p : 0x100 * (p + 1); }
  uint32_t port_status(unsigned p) const;
  uint32_t read32(uint32_t addr);
  void write32(uint32_t addr, uint32_t value);
  uint32_t mib_read(uint32_t addr);
  void atu_step();
  void from_cpu(unsigned port, const std::vector<uint8_t> &f);
  bool header_on() const;

  SocHost &host_;
  Ar8xxxConfig cfg_;
  FILE *trace_;
  std::vector<std::unique_ptr<PhyModel>> phys_;
  std::vector<NetBackend *> cables_;  // by port
  std::unique_ptr<SwitchCpuLink> cpu_link_, cpu6_link_;
  std::vector<std::unique_ptr<MdioTarget>> targets_;
  std::map<uint32_t, uint32_t> regs_, written_;
  std::map<unsigned, uint32_t> vtu_;  // VLAN id -> data word (members, per-port egress codes)
  uint16_t page_ = 0;
  uint32_t latch_addr_ = ~0u, latch_ = 0;
  uint32_t half_addr_ = ~0u;
  uint16_t half_value_ = 0;
  bool half_high_ = false;
  size_t walk_pos_ = 0;
  uint32_t mib_base_ = 0, mib_stride_ = 0;
};

}  // namespace emu
