// Scratch-pad RAM of a MIPS core: on-core memory that answers at a physical
// base the software chooses through the cache tag operations (with
// ErrCtl.SPR set). Present when Config0 says so: bit 24 instruction SPRAM,
// bit 23 data SPRAM; each is one 8 KiB region here.
//
// Tags, by tag index: bit 3 selects tag 1 (the size, bits 12-31) over tag 0
// (the base, bits 12-31, and the enable bit 7). The higher index bits that
// would select further regions are not decoded, so every region index reads
// the one region's tags again, which is how software finds where the regions
// end.
#pragma once
#include <cstdint>
#include <vector>

#include "bus.h"

namespace emu {

class Spram : public MmioDevice {
 public:
  // The window the regions may be placed in, mapped on the bus.
  static constexpr uint32_t kWindowBase = 0x1c000000, kWindowSize = 0x200000;
  static constexpr uint32_t kRegionSize = 8192;

  Spram(bool ispram, bool dspram);
  const char *name() const override { return "spram"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  // Whether the cache (0 instruction, 1 data) has a scratch-pad.
  bool present(unsigned cache) const { return cache < 2 && region_[cache].present; }
  uint32_t load_tag(unsigned cache, uint32_t index) const;
  void store_tag(unsigned cache, uint32_t index, uint32_t tag);

 private:
  struct Region {
    bool present = false, enabled = false;
    uint32_t base = 0;
    std::vector<uint8_t> data;
  };
  // The enabled region holding [paddr, paddr + size), or nullptr.
  Region *at(uint32_t paddr, unsigned size);
  Region region_[2];
};

}  // namespace emu
