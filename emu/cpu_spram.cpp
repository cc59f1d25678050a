#include "cpu_spram.h"

namespace emu {

Spram::Spram(bool ispram, bool dspram) {
  region_[0].present = ispram;
  region_[1].present = dspram;
  for (Region &r : region_)
    if (r.present) r.data.assign(kRegionSize, 0);
}

uint32_t Spram::load_tag(unsigned cache, uint32_t index) const {
  const Region &r = region_[cache];
  if (index & 8) return kRegionSize;
  return r.base | (r.enabled ? 1u << 7 : 0);
}

void Spram::store_tag(unsigned cache, uint32_t index, uint32_t tag) {
  Region &r = region_[cache];
  if (index & 8) return;  // the size is fixed
  r.base = tag & 0xfffff000u;
  r.enabled = (tag >> 7) & 1;
}

Spram::Region *Spram::at(uint32_t paddr, unsigned size) {
  for (Region &r : region_)
    if (r.present && r.enabled && paddr >= r.base && paddr + size <= r.base + kRegionSize) return &r;
  return nullptr;
}

bool Spram::read(uint32_t offset, unsigned size, uint32_t &value) {
  uint32_t paddr = kWindowBase + offset;
  Region *r = at(paddr, size);
  if (!r) return false;
  const uint8_t *p = r->data.data() + (paddr - r->base);
  value = 0;
  for (unsigned i = 0; i < size; i++) value = value << 8 | p[i];  // big-endian
  return true;
}

bool Spram::write(uint32_t offset, unsigned size, uint32_t value) {
  uint32_t paddr = kWindowBase + offset;
  Region *r = at(paddr, size);
  if (!r) return false;
  uint8_t *p = r->data.data() + (paddr - r->base);
  for (unsigned i = size; i-- > 0; value >>= 8) p[i] = (uint8_t)value;
  return true;
}

}  // namespace emu
