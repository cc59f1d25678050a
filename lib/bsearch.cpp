// Binary search.
#include <veska/bsearch.h>

// Halves the half-open range [lo, hi), so the array must be sorted ascending as compare sees it.
// Among equal elements the first one probed is returned, not necessarily the lowest.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*compare)(const void *key, const void *element)) {
  size_t lo = 0, hi = num;
  while (lo < hi) {
    // No (lo + hi) / 2: the sum may overflow.
    size_t mid = lo + (hi - lo) / 2;
    const char *element = (const char *)base + mid * size;
    int r = compare(key, element);
    if (r < 0)
      hi = mid;
    else if (r > 0)
      lo = mid + 1;
    else
      return (void *)element;
  }
  return nullptr;
}
