// The SoCs' PCI host bridges: the AR71xx controller (configuration through
// an address/command/data register block, byte lanes swapped in its memory
// window) and the PCI Express root complexes of the later families (the
// link's device 0 function 0 mapped as a 4 KiB window).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bus.h"
#include "pci/pci_bus.h"
#include "soc/soc_info.h"

namespace emu {

class Ar71xxPciHost {
 public:
  static constexpr uint32_t kCfgBase = 0x17010000, kCfgSize = 0x100;
  static constexpr uint32_t kMemBase = 0x10000000, kMemSize = 0x07000000;
  static constexpr uint32_t kCfgAddr = 0x0c, kCfgCmd = 0x10, kCfgWdata = 0x14, kCfgRdata = 0x18;
  static constexpr uint32_t kPciErr = 0x1c, kAhbErr = 0x24;

  // in_reset: whether the reset register holds the bus in reset.
  // set_irq: the level of the slot lines into the reset block (bits 0-2).
  Ar71xxPciHost(Bus &bus, std::function<bool()> in_reset, std::function<void(uint32_t)> set_irq);
  PciBus &root() { return root_; }
  void reset();

 private:
  class Cfg : public MmioDevice {
   public:
    explicit Cfg(Ar71xxPciHost &h) : h_(h) {}
    const char *name() const override { return "ar71xx-pci-cfg"; }
    bool read(uint32_t offset, unsigned size, uint32_t &value) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;

   private:
    Ar71xxPciHost &h_;
  };
  class Mem : public MmioDevice {
   public:
    explicit Mem(Ar71xxPciHost &h) : h_(h) {}
    const char *name() const override { return "ar71xx-pci-mem"; }
    bool read(uint32_t offset, unsigned size, uint32_t &value) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;

   private:
    Ar71xxPciHost &h_;
  };

  bool cycle(bool is_read, uint32_t *value, uint32_t wdata);
  void update_irq();

  PciBus root_{"pci.0"};
  Cfg cfg_{*this};
  Mem mem_{*this};
  std::function<bool()> in_reset_;
  std::function<void(uint32_t)> set_irq_;
  uint32_t local_cmd_ = 0, local_wdata_ = 0, addr_ = 0, cmd_ = 0, rdata_ = 0, pci_err_ = 0, ahb_err_ = 0;
  bool write_pending_ = false;
};

class Ar724xPcieHost {
 public:
  struct Layout {
    uint32_t cfg, ctrl, crp, mem, mem_size;
  };
  static constexpr Layout kFirst = {0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 0x04000000};
  static constexpr Layout kSecond = {0x16000000, 0x18280000, 0x18250000, 0x12000000, 0x02000000};
  static constexpr uint32_t kCtrlReset = 0x18, kCtrlIntStatus = 0x4c, kCtrlIntMask = 0x50;
  static constexpr uint32_t kIntxBit = 1u << 14;

  // set_irq: the root complex's interrupt output.
  Ar724xPcieHost(Bus &bus, const char *bus_name, Layout layout, std::function<void(bool)> set_irq);
  PciBus &root() { return root_; }
  void reset();

 private:
  class Block : public MmioDevice {
   public:
    enum Kind { cfg, ctrl, crp, mem };
    Block(Ar724xPcieHost &h, Kind k) : h_(h), kind_(k) {}
    const char *name() const override;
    bool read(uint32_t offset, unsigned size, uint32_t &value) override;
    bool write(uint32_t offset, unsigned size, uint32_t value) override;

   private:
    Ar724xPcieHost &h_;
    Kind kind_;
  };

  PciFunction *device() const { return root_.function(0); }
  void update_irq();

  PciBus root_;
  Block cfg_{*this, Block::cfg}, ctrl_{*this, Block::ctrl}, crp_{*this, Block::crp}, mem_{*this, Block::mem};
  std::function<void(bool)> set_irq_;
  uint32_t mem_base_ = 0;
  uint32_t int_status_ = 0, int_mask_ = 0, crp_cmd_ = 0;
  bool line_ = false, out_ = false;
};

// The host bridges of a SoC, created with the machine.
class PciHosts {
 public:
  PciHosts(const SocInfo &soc, Bus &bus, class ResetCtrl &reset, class MiscIntc &intc,
           std::function<void(unsigned, bool)> set_cpu_irq);
  ~PciHosts();
  std::vector<PciBus *> buses();
  // Whether the family routes a host's interrupt to CPU line IP2 itself
  // (rather than through the second-level groups).
  bool uses_cpu_line() const { return ar71xx_ || soc_.family == SocFamily::ar724x; }
  bool any() const { return ar71xx_ || !pcie_.empty(); }
  void reset();

 private:
  const SocInfo &soc_;
  std::unique_ptr<Ar71xxPciHost> ar71xx_;
  std::vector<std::unique_ptr<Ar724xPcieHost>> pcie_;
};

}  // namespace emu
