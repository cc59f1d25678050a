// Memory utilities shared by the whole kernel (mm/util.cpp).
#pragma once
#include <veska/types.h>

void kvfree(const void *p);
// A kernel copy of len user bytes: the error pointer -12 or -14 on failure.
void *memdup_user(const void *src, size_t len);
// A kernel copy of a user string of at most n bytes with its terminator:
// -14 when it cannot be read, -22 when it is longer.
char *strndup_user(const char *s, long n);
// 0, or -14 when any byte could not be copied.
long probe_kernel_read(void *dst, const void *src, size_t size);
long probe_kernel_write(void *dst, const void *src, size_t size);

// Overcommit settings; at most one of the last two is in force.
extern int sysctl_overcommit_memory;
extern int sysctl_overcommit_ratio;
extern unsigned long sysctl_overcommit_kbytes;
// The commit limit in pages.
unsigned long vm_overcommit_limit();

// The frames behind a user range: page records (with references) or frame
// numbers.
struct frame_vector {
  unsigned nr_allocated;
  unsigned nr_frames;
  bool got_ref;
  bool is_pfns;
  void *ptrs[];
};
frame_vector *frame_vector_create(unsigned nr_frames);
void frame_vector_destroy(frame_vector *vec);
[[nodiscard]] int frame_vector_to_pages(frame_vector *vec);
void frame_vector_to_pfns(frame_vector *vec);
