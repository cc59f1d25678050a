// Table-driven CRC-32 in three flavours. None inverts on entry or exit: the
// caller passes the initial register (often ~0) and inverts the result when
// its format says so.
#pragma once
#include <veska/types.h>

#define CRC32_POLY_LE 0xedb88320u   // IEEE 802.3, reflected
#define CRC32C_POLY_LE 0x82f63b78u  // Castagnoli, reflected
#define CRC32_POLY_BE 0x04c11db7u   // IEEE 802.3, not reflected

u32 crc32_le(u32 crc, const void *data, size_t len);
u32 __crc32c_le(u32 crc, const void *data, size_t len);
u32 crc32_be(u32 crc, const void *data, size_t len);

// The register after `len` further zero bytes: combining the CRCs of two
// concatenated buffers needs crc(A) shifted over len(B), xored with crc(B).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
