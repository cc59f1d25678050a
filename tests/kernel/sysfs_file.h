// Small /sys (or /proc) file accesses for the self-tests, through the
// system calls a program makes: a file's text, a write of a text, and
// whether a path exists. Callers hold kernel_buffers.
#pragma once
#include <veska/file.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "vfs_test.h"

// The file's text, or the error as "error N".
inline const char *sysfs_get(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) {
    snprintf(buf, size, "error %ld", fd);
    return buf;
  }
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  if (n < 0) {
    snprintf(buf, size, "error %ld", n);
    return buf;
  }
  buf[n] = 0;
  return buf;
}

// The read's length (or error), the text in buf.
inline long sysfs_read(const char *path, char *buf, size_t size) {
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) return fd;
  long n = sys_read((unsigned)fd, U(buf), size - 1);
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  buf[n < 0 ? 0 : n] = 0;
  return n;
}

// The write's count or error.
inline long sysfs_put(const char *path, const char *text) {
  long fd = sys_open(U(path), O_WRONLY, 0);
  if (fd < 0) return fd;
  long n = sys_write((unsigned)fd, U(text), strlen(text));
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
  return n;
}

inline bool path_exists(const char *path) {
  user_stat64 st;
  return sys_stat64(U(path), U(&st)) == 0;
}
