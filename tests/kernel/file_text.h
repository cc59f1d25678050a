// A whole (small) file's text for the self-tests, or the open error as text.
#pragma once
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "vfs_test.h"

inline const char *file_text(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long total = 0;
  for (;;) {
    long n = sys_read((unsigned)fd, U(buf + total), size - 1 - (size_t)total);
    if (n <= 0) break;
    total += n;
  }
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[total] = 0;
  return buf;
}

// Writes text to a file in one call: the written length or the error.
inline long file_put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}
