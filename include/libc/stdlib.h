// The few general routines the third-party C libraries name. The kernel does
// not define malloc, calloc or free: liblzma calls them only when its caller passes no
// lzma_allocator, so kernel callers always pass one.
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
