#include "bus.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

namespace emu {

void Bus::set_ram(uint32_t size) {
  bool pow2 = size != 0 && (size & (size - 1)) == 0;
  if (size == 0 || size > kRamWindow || (!pow2 && size % (1u << 20) != 0))
    throw std::invalid_argument("RAM size must be a power of two or whole MiB, at most 256 MiB");
  if (ram_ && size == ram_size_) {
    // The same size again: the same memory, all zero as if new.
    if (madvise(ram_, size, MADV_DONTNEED) != 0) std::memset(ram_, 0, size);
  } else {
    if (ram_) munmap(ram_, ram_size_);
    ram_ = nullptr;
    ram_size_ = 0;
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    ram_ = static_cast<uint8_t *>(m);
  }
  ram_size_ = size;
  // The memory controller decodes the address bits of the next power of two:
  // RAM repeats at that period, and what lies between the RAM's end and the
  // period is no memory at all.
  uint32_t period = 1;
  while (period < size) period <<= 1;
  ram_mask_ = period - 1;
}

Bus::~Bus() {
  if (ram_) munmap(ram_, ram_size_);
}

void Bus::map(uint32_t base, uint32_t size, MmioDevice *dev) {
  for (const Region &r : regions_)
    if (base < r.base + r.size && r.base < base + size)
      throw std::invalid_argument(std::string("device block overlaps ") + r.dev->name());
  regions_.push_back({base, size, dev});
  std::sort(regions_.begin(), regions_.end(),
            [](const Region &a, const Region &b) { return a.base < b.base; });
}

void Bus::unmap(const MmioDevice *dev) {
  regions_.erase(std::remove_if(regions_.begin(), regions_.end(), [dev](const Region &r) { return r.dev == dev; }),
                 regions_.end());
}

BusResult Bus::read(uint32_t paddr, unsigned size, uint32_t &value) {
  for (const Region &r : regions_) {
    if (paddr - r.base < r.size) {
      if (r.dev->read(paddr - r.base, size, value)) return BusResult::ok;
      value = 0;
      if (on_unmodelled_) on_unmodelled_(paddr, false, size, 0, r.dev->name());
      return BusResult::unmodelled;
    }
  }
  value = 0;
  if (on_unmodelled_) on_unmodelled_(paddr, false, size, 0, "no device");
  return BusResult::bus_error;
}

BusResult Bus::write(uint32_t paddr, unsigned size, uint32_t value) {
  for (const Region &r : regions_) {
    if (paddr - r.base < r.size) {
      if (r.dev->write(paddr - r.base, size, value)) return BusResult::ok;
      if (on_unmodelled_) on_unmodelled_(paddr, true, size, value, r.dev->name());
      return BusResult::unmodelled;
    }
  }
  if (on_unmodelled_) on_unmodelled_(paddr, true, size, value, "no device");
  return BusResult::bus_error;
}

// Both copy a run of RAM at a time, up to the next page or the RAM's end.
bool Bus::peek(uint32_t paddr, void *buf, size_t n) {
  auto *out = static_cast<uint8_t *>(buf);
  while (n) {
    const uint8_t *p = ram_ptr(paddr);
    if (!p) return false;
    const size_t chunk = std::min<size_t>({n, 4096 - (paddr & 4095), ram_size_ - (paddr & ram_mask_)});
    std::memcpy(out, p, chunk);
    out += chunk;
    paddr += static_cast<uint32_t>(chunk);
    n -= chunk;
  }
  return true;
}

bool Bus::poke(uint32_t paddr, const void *buf, size_t n) {
  auto *in = static_cast<const uint8_t *>(buf);
  while (n) {
    uint8_t *p = ram_ptr(paddr);
    if (!p) return false;
    const size_t chunk = std::min<size_t>({n, 4096 - (paddr & 4095), ram_size_ - (paddr & ram_mask_)});
    std::memcpy(p, in, chunk);
    in += chunk;
    paddr += static_cast<uint32_t>(chunk);
    n -= chunk;
  }
  return true;
}

}  // namespace emu
