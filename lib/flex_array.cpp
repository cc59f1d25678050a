// Page-backed flexible arrays.
#include <veska/errno.h>
#include <veska/flex_array.h>
#include <veska/string.h>

namespace {

// Precomputes a division by d as one multiplication and two shifts, for part_of; d must not be 0.
// For d = 3, l is 2, the multiplier is 1431655766 and both shifts are 1. For d = 1 both shifts are
// 0.
flex_array_reciprocal reciprocal_for(u32 d) {
  int l = fls(d - 1);
  u64 m = ((1ULL << 32) * ((1ULL << l) - d)) / d + 1;
  return {(u32)m, (u8)min(l, 1), (u8)max(l - 1, 0)};
}

// The fields of the header are those of flex_array itself.
static_assert(sizeof(flex_array_header) ==
              offsetof(flex_array, reciprocal_elems) + sizeof(flex_array_reciprocal));

// Tells whether the elements live inside the array object or in separately allocated parts. The
// functions below must ask this before they use parts.
bool elements_fit_in_base(const flex_array *fa) {
  return (size_t)fa->element_size * (size_t)fa->total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

unsigned int part_of(const flex_array *fa, unsigned int n) {
  const flex_array_reciprocal &r = fa->reciprocal_elems;
  u32 t = (u32)(((u64)n * r.multiplier) >> 32);
  // Halving n - t before adding t keeps the sum within 32 bits. With 3 elements per part and n =
  // 7, t is 2, and (2 + (5 >> 1)) >> 1 gives part 2.
  return (t + ((n - t) >> r.shift1)) >> r.shift2;
}

size_t offset_in_part(const flex_array *fa, unsigned int n, unsigned int part_nr) {
  return (size_t)(n - part_nr * (unsigned int)fa->elems_per_part) * (size_t)fa->element_size;
}

flex_array_part *get_part(flex_array *fa, unsigned int part_nr, gfp_t flags) {
  flex_array_part *part = fa->parts[part_nr];
  if (!part) {
    part = (flex_array_part *)kmalloc(sizeof(flex_array_part), flags);
    if (!part) return nullptr;
    // The fill marks the part as unused for part_is_free; with __GFP_ZERO the zeroes are kept
    // instead.
    if (!(flags & __GFP_ZERO)) memset(part, FLEX_ARRAY_FREE, sizeof(flex_array_part));
    fa->parts[part_nr] = part;
  }
  return part;
}

// Looks at the whole part, including tail bytes that no element covers; those keep the fill from
// get_part. The cast matters because plain char may be signed.
bool part_is_free(const flex_array_part *part) {
  for (char c : part->elements)
    if ((unsigned char)c != FLEX_ARRAY_FREE) return false;
  return true;
}

}  // namespace

flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags) {
  if (element_size < 0 || element_size > FLEX_ARRAY_PART_SIZE) return nullptr;
  unsigned int elems_per_part = 0;
  flex_array_reciprocal reciprocal = {0, 0, 0};
  if (element_size) {
    elems_per_part = FLEX_ARRAY_PART_SIZE / (unsigned int)element_size;
    reciprocal = reciprocal_for(elems_per_part);
  }
  // An element size of 0 leaves this at 0, so such an array is accepted only with a total of 0.
  unsigned long max_size = (unsigned long)FLEX_ARRAY_NR_BASE_PTRS * elems_per_part;
  if (total > max_size) return nullptr;

  // Zeroed memory makes each part pointer start as null, which means not allocated yet.
  flex_array *fa = (flex_array *)kzalloc(sizeof(flex_array), flags);
  if (!fa) return nullptr;
  fa->element_size = element_size;
  fa->total_nr_elements = (int)total;
  fa->elems_per_part = (int)elems_per_part;
  fa->reciprocal_elems = reciprocal;
  if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
    memset(fa->elements, FLEX_ARRAY_FREE, sizeof(fa->elements));
  return fa;
}

// Null means a bad index, a zero element size or a part that was never allocated. An element never
// stored in an existing part still gives a pointer, to whatever fill is there.
void *flex_array_get(flex_array *fa, unsigned int element_nr) {
  if (!fa->element_size || element_nr >= (unsigned int)fa->total_nr_elements) return nullptr;
  if (elements_fit_in_base(fa)) return &fa->elements[(size_t)element_nr * fa->element_size];
  unsigned int part_nr = part_of(fa, element_nr);
  flex_array_part *part = fa->parts[part_nr];
  if (!part) return nullptr;
  return &part->elements[offset_in_part(fa, element_nr, part_nr)];
}

// Returns the pointer stored in the element, not the element's address. element_size must be at
// least sizeof(void *), since that many bytes are read.
void *flex_array_get_ptr(flex_array *fa, unsigned int element_nr) {
  void *slot = flex_array_get(fa, element_nr);
  if (!slot) return nullptr;
  // Elements are packed at their own size, so the pointer may be unaligned.
  void *p;
  memcpy(&p, slot, sizeof(p));
  return p;
}

int flex_array_put(flex_array *fa, unsigned int element_nr, const void *src, gfp_t flags) {
  // Storing a zero-size element succeeds whatever the index, as this test precedes the range
  // check.
  if (!fa->element_size) return 0;
  if (element_nr >= (unsigned int)fa->total_nr_elements) return -ENOSPC;
  void *dst;
  if (elements_fit_in_base(fa)) {
    dst = &fa->elements[(size_t)element_nr * fa->element_size];
  } else {
    unsigned int part_nr = part_of(fa, element_nr);
    // flags matter only when this element's part does not exist yet.
    flex_array_part *part = get_part(fa, part_nr, flags);
    if (!part) return -ENOMEM;
    dst = &part->elements[offset_in_part(fa, element_nr, part_nr)];
  }
  memcpy(dst, src, (size_t)fa->element_size);
  return 0;
}

int flex_array_clear(flex_array *fa, unsigned int element_nr) {
  if (!fa->element_size) return 0;
  if (element_nr >= (unsigned int)fa->total_nr_elements) return -ENOSPC;
  void *dst;
  if (elements_fit_in_base(fa)) {
    dst = &fa->elements[(size_t)element_nr * fa->element_size];
  } else {
    unsigned int part_nr = part_of(fa, element_nr);
    flex_array_part *part = fa->parts[part_nr];
    // Clearing never allocates, so an element whose part is missing is an error. A part that
    // becomes empty stays allocated until flex_array_shrink.
    if (!part) return -EINVAL;
    dst = &part->elements[offset_in_part(fa, element_nr, part_nr)];
  }
  memset(dst, FLEX_ARRAY_FREE, (size_t)fa->element_size);
  return 0;
}

int flex_array_prealloc(flex_array *fa, unsigned int start, unsigned int nr_elements, gfp_t flags) {
  unsigned int total = (unsigned int)fa->total_nr_elements;
  // An empty request at 0 succeeds even on an array with no elements, which the range check below
  // would refuse.
  if (!start && !nr_elements) return 0;
  if (start >= total) return -ENOSPC;
  if (!nr_elements) return 0;
  // start + nr_elements - 1 >= total, without overflowing.
  if (nr_elements > total - start) return -ENOSPC;
  if (!fa->element_size || elements_fit_in_base(fa)) return 0;
  unsigned int end_part = part_of(fa, start + nr_elements - 1);
  // With 3 elements per part, start 2 and nr_elements 5 cover elements 2 to 6, so parts 0 to 2. On
  // failure the parts already made stay in the array and are freed with it.
  for (unsigned int part_nr = part_of(fa, start); part_nr <= end_part; part_nr++)
    if (!get_part(fa, part_nr, flags)) return -ENOMEM;
  return 0;
}

int flex_array_shrink(flex_array *fa) {
  if (!fa->total_nr_elements || !fa->element_size || elements_fit_in_base(fa)) return 0;
  int freed = 0;
  // Iterating by reference lets the null reach the array's own slot, so a later put allocates a
  // new part.
  for (flex_array_part *&part : fa->parts) {
    if (part && part_is_free(part)) {
      kfree(part);
      part = nullptr;
      freed++;
    }
  }
  return freed;
}

void flex_array_free_parts(flex_array *fa) {
  // Elements held in the base have no parts to free, and they keep their contents.
  if (!fa->element_size || elements_fit_in_base(fa)) return;
  for (flex_array_part *&part : fa->parts) {
    kfree(part);
    part = nullptr;
  }
}

void flex_array_free(flex_array *fa) {
  // The parts go first because their only pointers are inside fa.
  flex_array_free_parts(fa);
  kfree(fa);
}
