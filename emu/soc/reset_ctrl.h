// The reset controller block (physical 0x18060000): general timer, watchdog,
// miscellaneous interrupt status and enable, the per-block reset register with
// its full-chip reset bit, the SoC revision, and the bootstrap / second-level
// interrupt words whose meaning depends on the family.
#pragma once
#include <cstdint>
#include <functional>

#include "bus.h"
#include "soc/misc_intc.h"
#include "soc/soc_host.h"
#include "soc/soc_info.h"
#include "soc/timer.h"
#include "soc/watchdog.h"

namespace emu {

class ResetCtrl : public MmioDevice {
 public:
  static constexpr uint32_t kTimer = 0x00, kTimerReload = 0x04;
  static constexpr uint32_t kWdtCtrl = 0x08, kWdtTimer = 0x0c;
  static constexpr uint32_t kMiscStatus = 0x10, kMiscEnable = 0x14;
  static constexpr uint32_t kAr71xxPciIntStatus = 0x18, kAr71xxPciIntEnable = 0x1c;
  static constexpr uint32_t kRevision = 0x90;
  static constexpr uint32_t kBootstrapOld = 0xac;  // AR724x, AR933x
  static constexpr uint32_t kIntStatus2 = 0xac;    // AR934x and later
  static constexpr uint32_t kBootstrapNew = 0xb0;  // AR934x and later
  static constexpr uint32_t kFullChipReset = 1u << 24;

  ResetCtrl(const SocInfo &soc, SocHost &host, MiscIntc &intc, Watchdog &wdt, SocTimer &timer);

  const char *name() const override { return "reset"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  // Power-on values that survive every board reset (-soc-rev, -reg).
  void set_revision(uint32_t v) { revision_ = v; }
  void set_strap(uint32_t v) { strap_ = v; }
  uint32_t strap() const { return strap_; }
  bool preset(uint32_t offset, uint32_t value);

  void reset();
  uint32_t reset_reg() const { return reset_reg_; }
  // Told of every write of the per-block reset register (the MACs watch it).
  void on_reset_reg(std::function<void(uint32_t)> fn) { reset_listener_ = std::move(fn); }
  // AR71xx: the PCI host's slot interrupt lines (status bits 0-2, level).
  void set_pci_int_levels(uint32_t bits);

 private:
  bool has_old_bootstrap() const {
    return soc_.family == SocFamily::ar724x || soc_.family == SocFamily::ar933x;
  }
  uint32_t bootstrap_old_value() const;

  const SocInfo &soc_;
  SocHost &host_;
  MiscIntc &intc_;
  Watchdog &wdt_;
  SocTimer &timer_;
  uint32_t revision_, strap_;
  uint32_t reset_reg_ = 0;
  std::function<void(uint32_t)> reset_listener_;
  uint32_t bootstrap_rw_ = 0;  // writable bits of the AR724x/AR933x bootstrap word
  uint32_t pci_int_status_ = 0, pci_int_enable_ = 0;
  bool pci_irq_out_ = false;
  void update_pci_irq();
};

}  // namespace emu
