// Bob Jenkins' lookup3 hash of a byte string, read in the processor's
// order twelve bytes at a time.
#pragma once
#include <veska/types.h>

u32 jhash(const void *key, u32 length, u32 initval);
