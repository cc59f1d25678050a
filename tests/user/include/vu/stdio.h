// Formatted output of the test runtime: %d %i %u %x %X %o %c %s %p %%, with
// the flags "-0+ #", a width and a precision (numbers or '*'), and the
// lengths hh, h, l, ll and z. Output to a descriptor goes out in one
// write per 256 bytes or at the end of the call.
#pragma once
#include <vu/format.h>
#include <vu/types.h>

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
int snprintf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int vdprintf(int fd, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int dprintf(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The text and a newline, on standard output.
int puts(const char *s);

extern char **environ;
