// Identification of compressed images by their first two bytes, with the
// decompressor this kernel has for each format (none in this build).
#pragma once
#include <veska/types.h>

// A decompressor: (input, length, fill, flush, output, position, error)
// as the stream decoders take them. `flush` receives the decoded bytes and
// returns how many it took, or -1 to stop.
typedef int (*decompress_fn)(u8 *input, long len, long (*fill)(void *, unsigned long),
                             long (*flush)(void *, unsigned long), u8 *output, long *posp,
                             void (*error)(const char *));

// The format's decompressor (nullptr when none is built) and, through
// `name`, its name; nullptr in `name` for unknown data or fewer than two
// bytes.
decompress_fn decompressor_find(const unsigned char *inbuf, long len, const char **name);
