// The formatting engine under printf and snprintf: the text goes to the
// sink's `put` piece by piece; the result is the length of the whole text.
#pragma once
#include <stdarg.h>
#include <stddef.h>

struct fmt_sink {
  void (*put)(fmt_sink *sink, const char *s, size_t n);
};
int fmt_format(fmt_sink *sink, const char *fmt, va_list ap);
