// Arrays of fixed-size elements backed by whole pages, so that large tables
// (the /proc layer's) never need a multi-page allocation. One 4096-byte base
// block holds the header and either the elements themselves, when they fit,
// or pointers to 4096-byte parts allocated on first use. Unwritten element
// bytes hold FLEX_ARRAY_FREE unless the array was made with __GFP_ZERO.
#pragma once
#include <veska/bitops.h>
#include <veska/slab.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096
#define FLEX_ARRAY_FREE 0x6c

// Division by elems_per_part without a divide instruction: for n below
// 2^32, n / d = (t + ((n - t) >> shift1)) >> shift2 with t the high word of
// n * multiplier.
struct flex_array_reciprocal {
  u32 multiplier;
  u8 shift1, shift2;
};

struct flex_array_header {
  int element_size;
  int total_nr_elements;
  int elems_per_part;
  flex_array_reciprocal reciprocal_elems;
};

struct flex_array_part {
  char elements[FLEX_ARRAY_PART_SIZE];
};

#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - ALIGN(sizeof(flex_array_header), alignof(void *)))
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(flex_array_part *))

struct flex_array {
  int element_size;
  int total_nr_elements;
  int elems_per_part;
  flex_array_reciprocal reciprocal_elems;
  union {
    flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
    unsigned char elements[FLEX_ARRAY_BASE_BYTES_LEFT];
  };
};
static_assert(sizeof(flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(offsetof(flex_array, parts) == FLEX_ARRAY_BASE_SIZE - FLEX_ARRAY_BASE_BYTES_LEFT);
#if __SIZEOF_POINTER__ == 4
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076 && FLEX_ARRAY_NR_BASE_PTRS == 1019);
#endif

// NULL when total exceeds the capacity (FLEX_ARRAY_NR_BASE_PTRS parts) or an
// element is larger than a part.
flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
// Element n, or NULL when n is out of range or its part was never allocated.
void *flex_array_get(flex_array *fa, unsigned int element_nr);
// The pointer stored in element n, or NULL.
void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr);
// Copies element_size bytes from src into element n: 0, -ENOSPC for n out
// of range, -ENOMEM when its part cannot be allocated.
[[nodiscard]] int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags);
// Poisons element n: 0, -ENOSPC out of range, -EINVAL when its part does not exist.
int flex_array_clear(flex_array *fa, unsigned int element_nr);
// Allocates every part of elements start .. start + nr_elements - 1.
[[nodiscard]] int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements,
                                      gfp_t flags);
// Frees the parts all of whose bytes are poison; how many were freed.
int flex_array_shrink(flex_array *fa);
void flex_array_free_parts(flex_array *fa);
void flex_array_free(flex_array *fa);
