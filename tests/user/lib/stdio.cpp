// printf and its relatives over the formatting engine: into a buffer, or
// through write(2) in 256-byte pieces.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>

// Each printing function hands fmt_format a sink whose put callback stores the text. The fmt_sink
// is the first member of both sinks, which lets the callback cast its pointer back to the whole.
// Descriptor output is flushed before vdprintf returns, so nothing stays buffered between calls.
char **environ;

namespace {

struct buf_sink {
  fmt_sink base;
  char *buf;
  size_t size, used;
};

void buf_put(fmt_sink *s, const char *text, size_t n) {
  buf_sink *b = (buf_sink *)s;
  // used keeps counting past the end while storing stops one byte short: size 4 and "hello" store
  // "hel" and leave used at 5.
  for (size_t i = 0; i < n; i++, b->used++)
    if (b->used + 1 < b->size) b->buf[b->used] = text[i];
}

struct fd_sink {
  fmt_sink base;
  int fd;
  size_t used;
  char buf[256];
};

void fd_flush(fd_sink *f) {
  size_t done = 0;
  while (done < f->used) {
    long n = sys_write(f->fd, f->buf + done, f->used - done);
    // An error or a zero-length write drops the rest; used is still reset, so fd_put always finds
    // room again.
    if (n <= 0) break;
    done += (size_t)n;
  }
  f->used = 0;
}

void fd_put(fmt_sink *s, const char *text, size_t n) {
  fd_sink *f = (fd_sink *)s;
  while (n) {
    size_t k = sizeof f->buf - f->used;
    if (k > n) k = n;
    memcpy(f->buf + f->used, text, k);
    f->used += k;
    text += k;
    n -= k;
    if (f->used == sizeof f->buf) fd_flush(f);
  }
}

}  // namespace

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) {
  buf_sink b = {{buf_put}, buf, size, 0};
  int n = fmt_format(&b.base, fmt, ap);
  // A size of 0 writes nothing at all, not even the terminator.
  if (size) buf[b.used < size ? b.used : size - 1] = '\0';
  return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int vdprintf(int fd, const char *fmt, va_list ap) {
  fd_sink f;
  f.base.put = fd_put;
  f.fd = fd;
  f.used = 0;
  int n = fmt_format(&f.base, fmt, ap);
  fd_flush(&f);
  return n;
}

int dprintf(int fd, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vdprintf(fd, fmt, ap);
  va_end(ap);
  return n;
}

int printf(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vdprintf(1, fmt, ap);
  va_end(ap);
  return n;
}

int puts(const char *s) { return dprintf(1, "%s\n", s); }

void exit(int status) {
  for (;;) {
    (void)vu_syscall(NR_exit_group, status);
    (void)vu_syscall(NR_exit, status);
  }
}
