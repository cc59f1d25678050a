// CRC-32: one 256-entry table per polynomial (1 KiB each), one byte per step.
// The tables are computed by the compiler and land in read-only data.
#include <veska/crc32.h>

namespace {

struct crc_table {
  u32 v[256];
};

constexpr crc_table make_reflected(u32 poly) {
  crc_table t{};
  for (u32 i = 0; i < 256; i++) {
    u32 crc = i;
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
    t.v[i] = crc;
  }
  return t;
}

constexpr crc_table make_normal(u32 poly) {
  crc_table t{};
  for (u32 i = 0; i < 256; i++) {
    u32 crc = i << 24;
    for (int bit = 0; bit < 8; bit++) crc = (crc << 1) ^ (crc & 0x80000000u ? poly : 0);
    t.v[i] = crc;
  }
  return t;
}

constexpr crc_table crc32_table_le = make_reflected(CRC32_POLY_LE);
constexpr crc_table crc32c_table_le = make_reflected(CRC32C_POLY_LE);
constexpr crc_table crc32_table_be = make_normal(CRC32_POLY_BE);

static_assert(crc32_table_le.v[1] == 0x77073096u && crc32_table_le.v[255] == 0x2d02ef8du);
static_assert(crc32c_table_le.v[1] == 0xf26b8303u);
static_assert(crc32_table_be.v[1] == 0x04c11db7u);

inline u32 reflected(const crc_table &t, u32 crc, const void *data, size_t len) {
  const u8 *p = (const u8 *)data;
  while (len--) crc = (crc >> 8) ^ t.v[(crc ^ *p++) & 0xff];
  return crc;
}

// Carry-less product of x and y modulo the polynomial, bits reflected.
u32 gf2_multiply(u32 x, u32 y, u32 poly) {
  u32 product = x & 1 ? y : 0;
  for (int i = 0; i < 31; i++) {
    product = (product >> 1) ^ (product & 1 ? poly : 0);
    x >>= 1;
    product ^= x & 1 ? y : 0;
  }
  return product;
}

// Zero bytes multiply the register by x^8 each; whole words go by repeated
// squaring of x^32 so a long run costs O(log len) multiplications.
u32 generic_shift(u32 crc, size_t len, u32 poly) {
  for (unsigned i = 0; i < 8 * (unsigned)(len & 3); i++) crc = (crc >> 1) ^ (crc & 1 ? poly : 0);
  len >>= 2;
  if (!len) return crc;
  u32 power = poly;  // x^32 modulo the polynomial, reflected
  for (;;) {
    if (len & 1) crc = gf2_multiply(crc, power, poly);
    len >>= 1;
    if (!len) break;
    power = gf2_multiply(power, power, poly);
  }
  return crc;
}

}  // namespace

u32 crc32_le(u32 crc, const void *data, size_t len) { return reflected(crc32_table_le, crc, data, len); }

u32 __crc32c_le(u32 crc, const void *data, size_t len) { return reflected(crc32c_table_le, crc, data, len); }

u32 crc32_be(u32 crc, const void *data, size_t len) {
  const u8 *p = (const u8 *)data;
  while (len--) crc = (crc << 8) ^ crc32_table_be.v[(crc >> 24) ^ *p++];
  return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return generic_shift(crc, len, CRC32_POLY_LE); }

u32 __crc32c_le_shift(u32 crc, size_t len) { return generic_shift(crc, len, CRC32C_POLY_LE); }
