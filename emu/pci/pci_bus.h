// The PCI side of the board: functions with their configuration space, the
// buses they sit on, and the two models -device can plug in: an endpoint
// ("pci-ep") and a PCI-to-PCI bridge ("pci-bridge").
//
// PCI is little-endian: configuration dwords and memory dwords are handled
// here as numbers, byte i of a dword in bits 8i+7..8i. Host bridges decide
// how the CPU's big-endian bus reaches those bytes.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emu {

class PciBus;

class PciFunction {
 public:
  virtual ~PciFunction() = default;
  virtual const char *model() const = 0;

  // Configuration dword at `reg` (a multiple of 4 below 4096).
  virtual uint32_t cfg_read(unsigned reg);
  // Writes the bytes of `value` whose bit is set in `byte_mask` (bit i =
  // byte i of the dword).
  virtual void cfg_write(unsigned reg, uint32_t value, unsigned byte_mask);
  // A memory cycle at a PCI bus address; false when the function does not
  // claim it. `size` is 1, 2 or 4 and the address is aligned to it.
  virtual bool mem_read(uint32_t addr, unsigned size, uint32_t &value) { return false; }
  virtual bool mem_write(uint32_t addr, unsigned size, uint32_t value) { return false; }
  // Back to the power-on configuration.
  virtual void reset();
  // The INTx lines the function drives on its bus: bit 0 INTA ... bit 3 INTD.
  virtual unsigned intx() const { return 0; }
  // A type 1 configuration cycle for a bus behind this function (bridges).
  virtual bool forward_cfg(unsigned bus, unsigned devfn, unsigned reg, uint32_t *read, uint32_t value,
                           unsigned byte_mask) {
    return false;
  }
  virtual PciBus *secondary() { return nullptr; }

  const std::string &id() const { return id_; }
  unsigned devfn() const { return devfn_; }
  uint16_t command() const { return static_cast<uint16_t>(rd16(0x04)); }

  // Set when the function is plugged in.
  void attach(PciBus *bus, unsigned devfn, std::string id) {
    bus_ = bus;
    devfn_ = devfn;
    id_ = std::move(id);
  }

 protected:
  // The configuration space as bytes, with the bits software may write and
  // the bits a write of 1 clears. Subclasses set them up in reset().
  uint32_t rd32(unsigned off) const;
  uint32_t rd16(unsigned off) const { return cfg_[off] | cfg_[off + 1] << 8; }
  void set8(unsigned off, uint8_t v) { cfg_[off] = v; }
  void set16(unsigned off, uint16_t v) { set8(off, v & 0xff), set8(off + 1, v >> 8); }
  void set32(unsigned off, uint32_t v) { set16(off, v & 0xffff), set16(off + 2, v >> 16); }
  void wmask16(unsigned off, uint16_t m) { wmask_[off] = m & 0xff, wmask_[off + 1] = m >> 8; }
  void wmask32(unsigned off, uint32_t m) { wmask16(off, m & 0xffff), wmask16(off + 2, m >> 16); }
  void w1c16(unsigned off, uint16_t m) { w1c_[off] = m & 0xff, w1c_[off + 1] = m >> 8; }
  // Tells the bus that the function's INTx output may have changed.
  void irq_changed();

  PciBus *bus_ = nullptr;
  unsigned devfn_ = 0;
  std::string id_;
  unsigned cfg_size_ = 256;
  std::array<uint8_t, 4096> cfg_{}, wmask_{}, w1c_{};
};

// One bus segment: up to 32 devices of 8 functions.
class PciBus {
 public:
  explicit PciBus(std::string name) : name_(std::move(name)) {}
  const std::string &name() const { return name_; }

  void plug(std::unique_ptr<PciFunction> fn);  // at fn->devfn(); throws when taken
  PciFunction *function(unsigned devfn) const { return fns_[devfn & 0xff]; }
  bool has_function(unsigned devfn) const { return fns_[devfn & 0xff] != nullptr; }
  bool multi_function(unsigned slot) const;
  bool empty() const;

  // Type 0 cycles on this segment.
  bool cfg_read0(unsigned devfn, unsigned reg, uint32_t &value);
  bool cfg_write0(unsigned devfn, unsigned reg, uint32_t value, unsigned byte_mask);
  // A type 1 cycle issued on this segment: forwarded by the bridge whose
  // bus range holds `bus`.
  bool cfg_forward(unsigned bus, unsigned devfn, unsigned reg, uint32_t *read, uint32_t value, unsigned byte_mask);

  bool mem_read(uint32_t addr, unsigned size, uint32_t &value);
  bool mem_write(uint32_t addr, unsigned size, uint32_t value);

  // The INTx lines of device `slot` (bits 0-3, INTA-INTD).
  unsigned slot_intx(unsigned slot) const;
  // Called when some function's INTx output may have changed.
  void set_irq_listener(std::function<void()> fn) { on_irq_ = std::move(fn); }
  void irq_changed() {
    if (on_irq_) on_irq_();
  }
  // Every function back to power-on state (bus reset).
  void reset_all();
  std::vector<PciFunction *> functions() const;

 private:
  std::string name_;
  std::array<PciFunction *, 256> fns_{};
  std::vector<std::unique_ptr<PciFunction>> owned_;
  std::function<void()> on_irq_;
};

// -device DRIVER,PROP=VALUE,...: builds the model and plugs it into the bus
// its bus= names (a host bus, or the id of a bridge given earlier). Throws
// std::runtime_error with a message for the user.
class PciDeviceSet {
 public:
  // host_buses: "pci.0", "pci.1" ... of this machine (may be empty).
  explicit PciDeviceSet(std::vector<PciBus *> host_buses) : hosts_(std::move(host_buses)) {}
  void add(const std::string &desc);

 private:
  PciBus *find_bus(const std::string &name) const;
  std::vector<PciBus *> hosts_;
  std::map<std::string, PciFunction *> by_id_;
  unsigned anon_ = 0;
};

// The properties -device DRIVER,help prints; empty for a kind that is not
// a PCI device.
std::string pci_device_help(const std::string &driver);
// Checks a -device value without building it (option parsing): empty, or
// the error.
std::string pci_device_check(const std::string &desc);

}  // namespace emu
