// Heap sort. Positions are byte offsets into the array: the children of the
// element at offset r are at 2r + size and 2r + 2 * size.
#include <veska/sort.h>

namespace {

void u32_swap(void *a, void *b, int) {
  u32 t = *(u32 *)a;
  *(u32 *)a = *(u32 *)b;
  *(u32 *)b = t;
}

void u64_swap(void *a, void *b, int) {
  u64 t = *(u64 *)a;
  *(u64 *)a = *(u64 *)b;
  *(u64 *)b = t;
}

void byte_swap(void *a, void *b, int size) {
  u8 *p = (u8 *)a, *q = (u8 *)b;
  for (int i = 0; i < size; i++) {
    u8 t = p[i];
    p[i] = q[i];
    q[i] = t;
  }
}

// Moves the element at offset r down until neither child is larger, within
// the first `end` bytes.
void sift_down(u8 *base, size_t r, size_t end, size_t size, int (*cmp)(const void *, const void *),
               void (*swap)(void *, void *, int)) {
  while (r * 2 + size < end) {
    size_t c = r * 2 + size;
    if (c < end - size && cmp(base + c, base + c + size) < 0) c += size;
    if (cmp(base + r, base + c) >= 0) return;
    swap(base + r, base + c, (int)size);
    r = c;
  }
}

}  // namespace

void sort(void *base, size_t num, size_t size, int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int size)) {
  if (num < 2 || size == 0) return;
  u8 *b = (u8 *)base;
  if (!swap) {
    if (size == 4 && ((uintptr_t)base & 3) == 0)
      swap = u32_swap;
    else if (size == 8 && ((uintptr_t)base & 7) == 0)
      swap = u64_swap;
    else
      swap = byte_swap;
  }
  size_t n = num * size;
  // Heapify from the last parent up to the root.
  for (size_t i = (num / 2) * size; i > 0;) {
    i -= size;
    sift_down(b, i, n, size, cmp, swap);
  }
  // Move the largest to the end and restore the heap in front of it.
  for (size_t i = n - size; i > 0; i -= size) {
    swap(b, b + i, (int)size);
    sift_down(b, 0, i, size, cmp, swap);
  }
}
