// The few general routines the third-party C libraries name. liblzma calls
// malloc, calloc and free only when its caller passes no lzma_allocator;
// kernel callers always pass one, and the kernel's definitions (over the
// general allocator) exist so that those fallback paths link.
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *malloc(size_t size);
void *calloc(size_t n, size_t size);
void free(void *p);
// Used by libfdt's overlay code alone.
unsigned long strtoul(const char *s, char **end, int base);

#ifdef __cplusplus
}
#endif
