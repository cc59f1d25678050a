// Host stand-ins for the kernel services that the portable library calls:
// allocation from the C heap and a printk that records what was printed, so
// tests can check messages. Test support only; never part of the image.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

#include "host_shim.h"

namespace {
std::string g_log;
}

const std::string &host_log() { return g_log; }
void host_log_clear() { g_log.clear(); }

int vprintk(const char *fmt, va_list ap) {
  char buf[2048];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  const char *text = buf;
  // Level markers are not part of the text.
  while (text[0] == '\001' && text[1]) text += 2;
  g_log += text;
  return n;
}

int printk(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vprintk(fmt, ap);
  va_end(ap);
  return n;
}

void *kmalloc(size_t size, unsigned flags) {
  void *p = std::malloc(size ? size : 1);
  if (p && (flags & 0x8000u)) std::memset(p, 0, size);
  return p;
}
void *kzalloc(size_t size, unsigned flags) { return kmalloc(size, flags | 0x8000u); }
void *krealloc(const void *p, size_t n, unsigned) { return std::realloc(const_cast<void *>(p), n ? n : 1); }
void kfree(const void *p) { std::free(const_cast<void *>(p)); }
size_t ksize(const void *p) { return p ? malloc_usable_size(const_cast<void *>(p)) : 0; }

struct kmem_cache {
  size_t size;
  void (*ctor)(void *);
};
kmem_cache *kmem_cache_create(const char *, size_t size, size_t, unsigned long, void (*ctor)(void *)) {
  return new kmem_cache{size, ctor};
}
void *kmem_cache_alloc(kmem_cache *c, unsigned flags) {
  void *p = kmalloc(c->size, flags);
  if (p && c->ctor) c->ctor(p);
  return p;
}
void *kmem_cache_zalloc(kmem_cache *c, unsigned flags) { return kmalloc(c->size, flags | 0x8000u); }
void kmem_cache_free(kmem_cache *, void *p) { std::free(p); }
void kmem_cache_destroy(kmem_cache *c) { delete c; }

// A panic ends the test program with the message: no test expects one.
void panic(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "Kernel panic - not syncing: ");
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  abort();
}

// The reader of "%pK" at kptr_restrict 1: there are no tasks on the host,
// so tests say whether the reader is entitled.
bool host_kptr_reader_entitled;
bool kptr_reader_entitled() { return host_kptr_reader_entitled; }
