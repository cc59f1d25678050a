// The Realtek RTL8366S, RTL8366RB and RTL8367 switch chips on two SoC GPIO lines: a slave of the
// chip's two-wire management bus (start and stop conditions, a command
// byte, the register address and data, each byte acknowledged by pulling
// SDA low for one clock, read data driven while the master lets SDA go),
// the registers behind it (identification, soft reset, member
// configurations and the 4K VLAN table, slot indexes, port disable and
// status, cumulative MIB counters, mirroring, rate registers and the window
// onto its five PHYs; on the RTL8367 its revision, mode and PHY command
// register instead), and forwarding by them. With `reset=BIT` the chip
// stays silent while that bit of the SoC's reset register is set.
#pragma once
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/switch_model.h"

namespace emu {

struct RtlSmiConfig {
  std::string model = "rtl8366rb";  // or rtl8366s, rtl8367
  unsigned sda = 0, sck = 0;
  int cpu = -1;         // the MAC wired to port 5
  int reset_bit = -1;   // SoC reset-register bit that holds the chip
  bool nak = false;     // never acknowledge
  unsigned chip_id = 0;  // 0: the model's own
  unsigned rev = 0;
  unsigned mode = 1;          // RTL8367 chip mode
  unsigned phy_data = 0x94eb;  // RTL8367: PHY 0 register 6 on page 5
  bool mib_busy = false, reset_stuck = false, phy_busy = false;
  std::map<unsigned, std::string> ports;  // port -> back-end id
};

class RtlSmiSwitch : public SwitchFabric {
 public:
  RtlSmiSwitch(SocHost &host, uint64_t cpu_hz, const RtlSmiConfig &cfg, Gmac *cpu_mac,
               std::vector<NetBackend *> cables, FILE *trace);
  ~RtlSmiSwitch() override;
  const RtlSmiConfig &config() const { return cfg_; }
  // Every change of the SoC's pin levels; true when the line this chip
  // pulls low changed.
  bool levels_changed(uint32_t old_levels, uint32_t now_levels);
  uint32_t pulls() const { return drive_low_ ? 1u << cfg_.sda : 0; }
  // The SoC's reset register was written.
  void reset_lines(uint32_t value);
  // Power-on state (board reset).
  void reset();
  // Bus events for the trace ("start", "0xa9 ack", "read 0x0509 0x5937").
  std::function<void(const std::string &)> on_event;
  // The SoC drives SDA high (the master's side of the line).
  std::function<bool()> master_sda_high;
  std::string info() const;
  // PHY n (port n + 1 on the AR8xxx chips, port n on the Realtek ones).
  PhyModel *phy(unsigned n) const { return n < phys_.size() ? phys_[n].get() : nullptr; }
  uint16_t reg(uint16_t addr) const;

 protected:
  unsigned num_ports() const override { return r67() ? 10 : 6; }
  bool port_enabled(unsigned p) const override;
  uint32_t port_members(unsigned) const override { return (1u << num_ports()) - 1; }
  bool vlan_mode(unsigned p) const override;
  unsigned port_default_vid(unsigned p) const override;
  bool vlan_members(unsigned vid, uint32_t &members) const override;
  bool egress_tagged(unsigned out, unsigned vid) const override;
  bool port_up(unsigned p) const override;
  void port_output(unsigned p, const std::vector<uint8_t> &frame) override;
  int mirror_rx_to(unsigned p) const override;
  int mirror_tx_to(unsigned p) const override;

 private:
  enum class Phase { idle, rx, ack, last_ack, tx, master_ack, ignore };
  void soft_reset();
  void rising_edge(bool sda);
  void start();
  void stop();
  uint16_t read_reg(uint16_t addr);
  void write_reg(uint16_t addr, uint16_t value);
  uint16_t mib_word(unsigned port, unsigned offset) const;
  // The VLAN entry (members low byte, untagged high byte) that forwarding
  // uses for `vid`; false when there is none.
  bool vlan_entry(unsigned vid, uint16_t &word) const;
  bool held() const { return in_reset_; }
  bool r67() const { return cfg_.model == "rtl8367"; }
  bool rs() const { return cfg_.model == "rtl8366s"; }
  uint16_t read_regS(uint16_t addr);
  void write_regS(uint16_t addr, uint16_t value);
  uint16_t mib_wordS(unsigned port, unsigned area, unsigned offset) const;
  uint8_t cmd_read() const;
  uint8_t cmd_write() const;
  unsigned cpu_port() const { return r67() ? 9 : 5; }
  uint16_t read_reg67(uint16_t addr);
  void write_reg67(uint16_t addr, uint16_t value);
  uint16_t mib_word67(unsigned port, unsigned offset) const;
  uint16_t port_status(unsigned p) const;

  SocHost &host_;
  RtlSmiConfig cfg_;
  FILE *trace_;  // -trace-mdio
  std::vector<std::unique_ptr<PhyModel>> phys_;
  std::vector<NetBackend *> cables_;
  std::unique_ptr<SwitchCpuLink> cpu_link_;
  std::map<uint16_t, uint16_t> regs_;
  std::map<unsigned, std::array<uint16_t, 2>> vlan4k_;  // vid -> members/untagged, fid
  std::map<unsigned, std::array<uint16_t, 4>> vlan4k67_;
  std::map<unsigned, uint16_t> vlan4kS_;  // RTL8366S: vid -> members/untagged/fid word  // RTL8367: vid -> its four data words
  bool in_reset_ = false;
  // Bus decoding.
  Phase phase_ = Phase::idle;
  unsigned bits_ = 0;
  uint8_t shift_ = 0;
  std::vector<uint8_t> bytes_;
  uint16_t answer_ = 0;
  unsigned tx_byte_ = 0;
  bool drive_low_ = false, next_low_ = false;
  uint16_t phy_page_[9] = {};
  bool phy_stuck_ = false;  // RTL8367: each PHY's register 31
};

}  // namespace emu
