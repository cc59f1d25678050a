// Binary search over a sorted array.
#pragma once
#include <veska/types.h>

// The address of an element that compares equal to key, or NULL. compare
// returns <0, 0 or >0 as key sorts before, with or after the element.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*compare)(const void *key, const void *element));
