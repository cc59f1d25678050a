// An Ethernet PHY on an MDIO bus: the clause-22 registers 0-15, the
// clause-45 EEE registers reached through registers 13/14, autonegotiation
// against a configurable link partner, and the vendor's own registers kept
// as plain storage.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "soc/soc_host.h"

namespace emu {

// Abilities of a link partner (or of the PHY), one bit each.
enum : uint32_t {
  kAbl10Half = 1,
  kAbl10Full = 2,
  kAbl100Half = 4,
  kAbl100Full = 8,
  kAbl1000Half = 16,
  kAbl1000Full = 32,
  kAblAll = 63,
};

// "10half,100full,...", "all" or "none"; false on an unknown word.
bool parse_abilities(const std::string &text, uint32_t &out);

// Whatever answers at one address of an MDIO bus.
class MdioTarget {
 public:
  virtual ~MdioTarget() = default;
  virtual uint16_t read(unsigned reg) = 0;
  virtual void write(unsigned reg, uint16_t value) = 0;
  virtual uint16_t read_c45(unsigned, unsigned) { return 0xffff; }
  virtual void write_c45(unsigned, unsigned, uint16_t) {}
};

struct PhyConfig {
  unsigned addr = 0;
  uint32_t id = 0x004dd072;
  std::string vendor = "generic";
  bool gigabit = true;
  uint32_t partner = kAblAll;
  int64_t an_time_ms = 1;  // -1: never completes
  uint16_t mmd7_8000 = 0;   // a switch PHY's EEE status word (MMD 7, 0x8000)
};

class PhyModel : public MdioTarget {
 public:
  // `cycles_per_ms` converts the negotiation time into emulated time.
  PhyModel(SocHost &host, const PhyConfig &cfg, uint64_t cycles_per_ms);
  ~PhyModel() override;

  uint16_t read(unsigned reg) override;
  void write(unsigned reg, uint16_t value) override;
  // Clause-45 access (MMD device, register), as the bit-30 bus cycles do.
  uint16_t read_c45(unsigned devad, unsigned reg) override;
  void write_c45(unsigned devad, unsigned reg, uint16_t value) override;

  // The cable: the wire (back end) came up or went down.
  void set_wire(bool up);
  bool link() const { return link_; }
  const PhyConfig &config() const { return cfg_; }
  void power_on();

  // Resolved speed (10/100/1000) and duplex while the link is up.
  unsigned speed() const { return speed_; }
  bool full_duplex() const { return full_; }

 private:
  void restart_aneg();
  void resolve();
  void link_down();
  uint16_t &mmd(unsigned devad, unsigned reg);

  SocHost &host_;
  PhyConfig cfg_;
  uint64_t cycles_per_ms_;
  uint16_t regs_[32] = {};
  uint16_t page_regs_[8][32] = {};  // vendor pages (register 0x16 / 0x1f selectors)
  uint16_t eee_[4] = {};            // MMD3 20, MMD7 60, MMD7 61, MMD3 22
  uint16_t mmd3_ctrl_ = 0, mmd_other_ = 0;
  bool wire_ = true, link_ = false, latched_low_ = true, an_done_ = false, full_ = false;
  unsigned speed_ = 0;
  EventQueue::Id an_event_ = 0;
};

}  // namespace emu
