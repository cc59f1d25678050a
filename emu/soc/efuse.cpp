/*
 * Stores the two set-up registers and answers the others with constants or the configured word.
 * The set-up values never influence the word returned.
 */
#include "soc/efuse.h"

namespace emu {

bool Efuse::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4) return false;
  switch (offset) {
    case 0x0004:
      value = 0;
      return true;
    case 0x1008:
      value = setup_[0];
      return true;
    case 0x1018:
      // Bit 2 is always set, so a driver polling for completion finishes on its first read.
      value = 0x4;
      return true;
    case 0x101c:
      value = word_;
      return true;
    case 0x1024:
      value = setup_[1];
      return true;
    case 0x102c:
      value = 0;
      return true;
    default:
      return false;
  }
}

bool Efuse::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  if (offset == 0x1008)
    setup_[0] = value;
  else if (offset == 0x1024)
    setup_[1] = value;
  else
    return false;
  return true;
}

}  // namespace emu
