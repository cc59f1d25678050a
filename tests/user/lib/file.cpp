// Whole-file reads and writes, and the descriptors held before a test.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/string.h>
#include <vu/syscall.h>

// Reads on until the end or until size - 1 bytes are in, as one read may return only part. A
// longer file is cut without an error; size must be at least 1.
long read_file(const char *path, char *buf, size_t size) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  size_t len = 0;
  for (;;) {
    long n = sys_read((int)fd, buf + len, size - 1 - len);
    if (n < 0) {
      sys_close((int)fd);
      return n;
    }
    len += (size_t)n;
    if (n == 0 || len >= size - 1) break;
  }
  sys_close((int)fd);
  buf[len] = 0;
  return (long)len;
}

// The file must exist. The text goes out in a single write, and the result is that write's count.
long write_file(const char *path, const char *text) {
  long fd = sys_open(path, O_WRONLY);
  if (fd < 0) return fd;
  long n = sys_write((int)fd, text, strlen(text));
  sys_close((int)fd);
  return n;
}

long echo_to(const char *path, const char *text) {
  long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return fd;
  size_t len = strlen(text), done = 0;
  long err = 0;
  while (done < len) {
    long n = sys_write((int)fd, text + done, len - done);
    if (n <= 0) {
      // A write that takes nothing becomes an error, or the loop would never end.
      err = n ? n : -EIO;
      break;
    }
    done += (size_t)n;
  }
  sys_close((int)fd);
  return err;
}

long touch(const char *path) {
  long fd = sys_open(path, O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return fd;
  sys_close((int)fd);
  return 0;
}

// lstat does not follow links, so a dangling symlink exists too.
bool exists(const char *path) {
  unsigned st[36];  // room beyond the 104 bytes of a stat64 record
  return sys_lstat64(path, st) == 0;
}

void hold_std_descriptors(const char *path, int flags) {
  // open returns the lowest free descriptor, so this fills 0 to 2 and stops there or at an error.
  for (long fd = 0; fd >= 0 && fd < 2;) fd = sys_open(path, flags);
}

void report_to_kmsg() {
  vu_syscall(NR_mkdir, (long)"/dev", 0755);
  vu_syscall(NR_mknod, (long)"/dev/kmsg", S_IFCHR | 0644, (1 << 8) | 11);
  hold_std_descriptors("/dev/kmsg", O_RDWR);
}
