// MAC addresses derived from a board's stored base address.
#include <veska/string.h>
#include <mips/mach-ath79/dev-eth-mac.h>

bool ath79_mac_valid(const u8 *mac) {
  if (mac[0] & 1) return false;
  for (int i = 0; i < 6; i++)
    if (mac[i]) return true;
  return false;
}

void ath79_mac_with_offset(u8 *dst, const u8 *src, int offset) {
  if (!dst) return;
  if (!src || !ath79_mac_valid(src)) {
    memset(dst, 0, 6);
    return;
  }
  // Read before writing: dst and src may be the same buffer.
  const u32 t = ((u32)src[3] << 16 | (u32)src[4] << 8 | src[5]) + (u32)offset;
  memmove(dst, src, 3);
  dst[3] = (u8)(t >> 16);
  dst[4] = (u8)(t >> 8);
  dst[5] = (u8)t;
}

void ath79_mac_local(u8 *dst, const u8 *src) {
  if (!dst) return;
  if (!src || !ath79_mac_valid(src)) {
    memset(dst, 0, 6);
    return;
  }
  memmove(dst, src, 6);
  dst[0] |= 0x02;
}
