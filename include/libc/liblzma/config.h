// Build settings for the kernel's XZ decoder, in place of what liblzma's
// configure script would find on a hosted system: decoders only, LZMA2 as the
// only filter (no branch-conversion filters), CRC32 and CRC64 checks, no
// threads, and the target's own size and byte order.
#pragma once

#define HAVE_DECODERS 1
#define HAVE_DECODER_LZMA2 1
#define HAVE_CHECK_CRC32 1
#define HAVE_CHECK_CRC64 1

#define HAVE_STDINT_H 1
#define HAVE_STDBOOL_H 1
#define HAVE_LIMITS_H 1
#define HAVE_STRING_H 1
#define HAVE_STDLIB_H 1
#define HAVE___BUILTIN_BSWAPXX 1
#define HAVE___BUILTIN_ASSUME_ALIGNED 1

#define SIZEOF_SIZE_T __SIZEOF_SIZE_T__
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define WORDS_BIGENDIAN 1
#endif

#define NDEBUG 1
