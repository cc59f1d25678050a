// Board MAC-address arithmetic: addresses derived from one stored in flash.
#pragma once
#include <veska/types.h>

// dst = src with `offset` added to its last three bytes (modulo 2^24, no
// carry into the third); zeros when src is absent or not a valid unicast
// address. Nothing when dst is absent.
void ath79_mac_with_offset(u8 *dst, const u8 *src, int offset);
// dst = src with the locally-administered bit set; zeros as above.
void ath79_mac_local(u8 *dst, const u8 *src);
// Invalid: multicast (bit 0 of the first byte) or all zeros.
bool ath79_mac_valid(const u8 *mac);
