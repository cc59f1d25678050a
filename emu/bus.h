// The board's physical address space: RAM (mirrored above its size up to the
// device area, as the memory probe expects) and memory-mapped device blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace emu {

// A memory-mapped block. Offsets are relative to the block's base. Values are
// right-aligned: a 1-byte read returns the byte the big-endian bus delivers at
// that address in bits 7..0, a 2-byte read the halfword in bits 15..0.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual const char *name() const = 0;
  // Return false for a register the model does not implement; the bus then
  // reports the access (warning, or a stop under -strict) and reads give 0.
  virtual bool read(uint32_t offset, unsigned size, uint32_t &value) = 0;
  virtual bool write(uint32_t offset, unsigned size, uint32_t value) = 0;
};

enum class BusResult { ok, unmodelled, bus_error };

class Bus {
 public:
  // Physical addresses below this are RAM (mirrored every ram_size bytes).
  static constexpr uint32_t kRamWindow = 0x10000000;

  Bus() = default;
  ~Bus();
  Bus(const Bus &) = delete;
  Bus &operator=(const Bus &) = delete;

  // Called for every access that no device models (an unbacked address, or a
  // register a device does not implement). The board sets it to warn or stop.
  using UnmodelledFn = std::function<void(uint32_t paddr, bool is_write, unsigned size,
                                          uint32_t value, const char *what)>;
  void set_unmodelled_handler(UnmodelledFn fn) { on_unmodelled_ = std::move(fn); }

  // size: a power of two, or whole MiB; at most kRamWindow.
  void set_ram(uint32_t size);
  uint8_t *ram() { return ram_; }
  uint32_t ram_size() const { return ram_size_; }
  // The decoded address bits: RAM repeats every ram_mask() + 1 bytes.
  uint32_t ram_mask() const { return ram_mask_; }

  // Registers a device block; blocks must not overlap.
  void map(uint32_t base, uint32_t size, MmioDevice *dev);
  // Takes a device's blocks off the bus.
  void unmap(const MmioDevice *dev);

  // Host pointer for a RAM access, or nullptr when paddr is not RAM.
  uint8_t *ram_ptr(uint32_t paddr) {
    return paddr < kRamWindow && (paddr & ram_mask_) < ram_size_ ? ram_ + (paddr & ram_mask_) : nullptr;
  }

  // Device (or unbacked) access. A bus_error means nothing answers at that
  // address, which the CPU turns into a bus-error exception. unmodelled
  // accesses have been reported through the unmodelled handler and read 0.
  BusResult read(uint32_t paddr, unsigned size, uint32_t &value);
  BusResult write(uint32_t paddr, unsigned size, uint32_t value);

  // Side-effect-free RAM access for the loader and the debugger.
  bool peek(uint32_t paddr, void *buf, size_t n);
  bool poke(uint32_t paddr, const void *buf, size_t n);

 private:
  struct Region {
    uint32_t base, size;
    MmioDevice *dev;
  };
  UnmodelledFn on_unmodelled_;
  // Zero pages from the host, backed only once written: a board with
  // 64 MiB that uses a few starts as fast as one with less.
  uint8_t *ram_ = nullptr;
  uint32_t ram_size_ = 0, ram_mask_ = 0;
  std::vector<Region> regions_;
};

}  // namespace emu
