// Byte order. Fields whose order is fixed by a wire or flash format are typed
// be16/be32/be64/le16/le32/le64: one-member structs, so reading such a field
// as a number, or storing a number into it, does not compile without the
// explicit conversion. The conversions compile to nothing where the order is
// the machine's own (big-endian on the target, little-endian on the host).
#pragma once
#include <veska/types.h>

#if !defined(__BYTE_ORDER__) || !defined(__ORDER_BIG_ENDIAN__) || !defined(__ORDER_LITTLE_ENDIAN__)
#error "compiler does not say its byte order"
#endif

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define __BIG_ENDIAN_KERNEL 1
#elif __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define __LITTLE_ENDIAN_KERNEL 1
#else
#error "mixed byte order is not supported"
#endif

static constexpr __always_inline u16 swab16(u16 x) { return (u16)((x << 8) | (x >> 8)); }
static constexpr __always_inline u32 swab32(u32 x) { return __builtin_bswap32(x); }
static constexpr __always_inline u64 swab64(u64 x) { return __builtin_bswap64(x); }

// `raw` holds the bytes in the field's own order; touch it only to copy a
// field as a whole or to test it against zero.
struct be16 {
  u16 raw;
};
struct be32 {
  u32 raw;
};
struct be64 {
  u64 raw;
};
struct le16 {
  u16 raw;
};
struct le32 {
  u32 raw;
};
struct le64 {
  u64 raw;
};
static_assert(sizeof(be16) == 2 && alignof(be16) == 2);
static_assert(sizeof(be32) == 4 && alignof(be32) == 4);
static_assert(sizeof(be64) == 8);
static_assert(sizeof(le16) == 2 && alignof(le16) == 2);
static_assert(sizeof(le32) == 4 && alignof(le32) == 4);
static_assert(sizeof(le64) == 8);

// Equality and the bitwise operators do not depend on byte order, so they
// work on the stored form directly (flag tests against a converted constant).
#define __VESKA_ORDERED_OPS(T)                                                      \
  constexpr bool operator==(T a, T b) { return a.raw == b.raw; }                    \
  constexpr bool operator!=(T a, T b) { return a.raw != b.raw; }                    \
  constexpr T operator&(T a, T b) { return T{(__typeof__(a.raw))(a.raw & b.raw)}; } \
  constexpr T operator|(T a, T b) { return T{(__typeof__(a.raw))(a.raw | b.raw)}; } \
  constexpr T operator^(T a, T b) { return T{(__typeof__(a.raw))(a.raw ^ b.raw)}; } \
  constexpr T operator~(T a) { return T{(__typeof__(a.raw))~a.raw}; }
__VESKA_ORDERED_OPS(be16)
__VESKA_ORDERED_OPS(be32)
__VESKA_ORDERED_OPS(be64)
__VESKA_ORDERED_OPS(le16)
__VESKA_ORDERED_OPS(le32)
__VESKA_ORDERED_OPS(le64)
#undef __VESKA_ORDERED_OPS

#if defined(__BIG_ENDIAN_KERNEL)
#define __VESKA_LE16(x) swab16(x)
#define __VESKA_LE32(x) swab32(x)
#define __VESKA_LE64(x) swab64(x)
#define __VESKA_BE16(x) (x)
#define __VESKA_BE32(x) (x)
#define __VESKA_BE64(x) (x)
#else
#define __VESKA_LE16(x) (x)
#define __VESKA_LE32(x) (x)
#define __VESKA_LE64(x) (x)
#define __VESKA_BE16(x) swab16(x)
#define __VESKA_BE32(x) swab32(x)
#define __VESKA_BE64(x) swab64(x)
#endif

static constexpr __always_inline be16 cpu_to_be16(u16 x) { return be16{(u16)__VESKA_BE16(x)}; }
static constexpr __always_inline be32 cpu_to_be32(u32 x) { return be32{__VESKA_BE32(x)}; }
static constexpr __always_inline be64 cpu_to_be64(u64 x) { return be64{__VESKA_BE64(x)}; }
static constexpr __always_inline le16 cpu_to_le16(u16 x) { return le16{(u16)__VESKA_LE16(x)}; }
static constexpr __always_inline le32 cpu_to_le32(u32 x) { return le32{__VESKA_LE32(x)}; }
static constexpr __always_inline le64 cpu_to_le64(u64 x) { return le64{__VESKA_LE64(x)}; }
static constexpr __always_inline u16 be16_to_cpu(be16 x) { return (u16)__VESKA_BE16(x.raw); }
static constexpr __always_inline u32 be32_to_cpu(be32 x) { return __VESKA_BE32(x.raw); }
static constexpr __always_inline u64 be64_to_cpu(be64 x) { return __VESKA_BE64(x.raw); }
static constexpr __always_inline u16 le16_to_cpu(le16 x) { return (u16)__VESKA_LE16(x.raw); }
static constexpr __always_inline u32 le32_to_cpu(le32 x) { return __VESKA_LE32(x.raw); }
static constexpr __always_inline u64 le64_to_cpu(le64 x) { return __VESKA_LE64(x.raw); }

// In-place conversions of typed fields.
static inline void be16_add_cpu(be16 *var, u16 v) { *var = cpu_to_be16((u16)(be16_to_cpu(*var) + v)); }
static inline void be32_add_cpu(be32 *var, u32 v) { *var = cpu_to_be32(be32_to_cpu(*var) + v); }
static inline void le16_add_cpu(le16 *var, u16 v) { *var = cpu_to_le16((u16)(le16_to_cpu(*var) + v)); }
static inline void le32_add_cpu(le32 *var, u32 v) { *var = cpu_to_le32(le32_to_cpu(*var) + v); }

// Loads and stores of fixed-order values at any alignment, byte by byte so
// the processor never takes an address-error exception for them.
static inline u16 get_unaligned_be16(const void *p) {
  const u8 *b = (const u8 *)p;
  return (u16)(b[0] << 8 | b[1]);
}
static inline u32 get_unaligned_be32(const void *p) {
  const u8 *b = (const u8 *)p;
  return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}
static inline u64 get_unaligned_be64(const void *p) {
  return (u64)get_unaligned_be32(p) << 32 | get_unaligned_be32((const u8 *)p + 4);
}
static inline u16 get_unaligned_le16(const void *p) {
  const u8 *b = (const u8 *)p;
  return (u16)(b[1] << 8 | b[0]);
}
static inline u32 get_unaligned_le32(const void *p) {
  const u8 *b = (const u8 *)p;
  return (u32)b[3] << 24 | (u32)b[2] << 16 | (u32)b[1] << 8 | b[0];
}
static inline u64 get_unaligned_le64(const void *p) {
  return (u64)get_unaligned_le32((const u8 *)p + 4) << 32 | get_unaligned_le32(p);
}
static inline void put_unaligned_be16(u16 v, void *p) {
  u8 *b = (u8 *)p;
  b[0] = (u8)(v >> 8);
  b[1] = (u8)v;
}
static inline void put_unaligned_be32(u32 v, void *p) {
  u8 *b = (u8 *)p;
  b[0] = (u8)(v >> 24);
  b[1] = (u8)(v >> 16);
  b[2] = (u8)(v >> 8);
  b[3] = (u8)v;
}
static inline void put_unaligned_be64(u64 v, void *p) {
  put_unaligned_be32((u32)(v >> 32), p);
  put_unaligned_be32((u32)v, (u8 *)p + 4);
}
static inline void put_unaligned_le16(u16 v, void *p) {
  u8 *b = (u8 *)p;
  b[0] = (u8)v;
  b[1] = (u8)(v >> 8);
}
static inline void put_unaligned_le32(u32 v, void *p) {
  u8 *b = (u8 *)p;
  b[0] = (u8)v;
  b[1] = (u8)(v >> 8);
  b[2] = (u8)(v >> 16);
  b[3] = (u8)(v >> 24);
}
static inline void put_unaligned_le64(u64 v, void *p) {
  put_unaligned_le32((u32)v, p);
  put_unaligned_le32((u32)(v >> 32), (u8 *)p + 4);
}

// The machine's own order at any alignment.
static inline u16 get_unaligned_cpu16(const void *p) {
#if defined(__BIG_ENDIAN_KERNEL)
  return get_unaligned_be16(p);
#else
  return get_unaligned_le16(p);
#endif
}
static inline u32 get_unaligned_cpu32(const void *p) {
#if defined(__BIG_ENDIAN_KERNEL)
  return get_unaligned_be32(p);
#else
  return get_unaligned_le32(p);
#endif
}
static inline u64 get_unaligned_cpu64(const void *p) {
#if defined(__BIG_ENDIAN_KERNEL)
  return get_unaligned_be64(p);
#else
  return get_unaligned_le64(p);
#endif
}
static inline void put_unaligned_cpu32(u32 v, void *p) {
#if defined(__BIG_ENDIAN_KERNEL)
  put_unaligned_be32(v, p);
#else
  put_unaligned_le32(v, p);
#endif
}
