// In-place array heap sort: O(n log n) in every case, no memory beyond the
// array, not stable. Without a swap function, 4- and 8-byte elements of a
// suitably aligned array are swapped as words, others byte by byte.
#pragma once
#include <veska/types.h>

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int size));
