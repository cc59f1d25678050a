// Reading a PCI file (sysfs, /proc/bus/pci) from a self-test, at an offset.
#pragma once
#include "vfs_test.h"

// Bytes read, or the error of the open or the read.
inline long read_bytes(const char *path, void *buf, size_t size, loff_t off = 0) {
  kernel_buffers kb;
  long fd = sys_open(U(path), O_RDONLY, 0);
  if (fd < 0) return fd;
  long n = sys_pread64((unsigned)fd, U(buf), size, 0, (u32)((u64)off >> 32), (u32)off);
  (void)sys_close((unsigned)fd);
  return n;
}
