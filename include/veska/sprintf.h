// The kernel's printf family. Every function stores only inside the buffer it
// is given, terminates a non-empty buffer, and (except the scnprintf forms)
// returns the length the complete text would have had, so a first call with
// size 0 can size the buffer for a second.
//
// Beyond the standard conversions, "%p" takes letters that print kernel
// objects (addresses, MAC/IP addresses, UUIDs, resources, hex buffers, ...);
// see lib/vsprintf_pointer.cpp.
#pragma once
#include <veska/types.h>
#include <stdarg.h>

__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
// As vsnprintf, but returns the number of characters actually stored
// (without the NUL): the result is always below size, or 0 for size 0.
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
// Unbounded forms: the caller guarantees the room.
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);

// A newly allocated string of exactly the needed size (kfree it), or NULL.
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
// As kvasprintf, but a constant format without conversions, or "%s" of a
// constant string, is returned without copying: release with kfree_const.
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

// Writes the decimal digits of `value` (no NUL) when they fit in `size`
// bytes; returns their count, or 0 when they do not fit.
int u64_to_decimal(char *buf, size_t size, u64 value);
// Writes the decimal digits of `value` (at most 20, no NUL) at `buf` and
// returns the end; for callers that reserved the room already. Nothing
// beyond the digits is written.
char *decimal_put32(char *buf, u32 value);
char *decimal_put64(char *buf, u64 value);
static inline char *decimal_put(char *buf, u64 value) {
  return (value >> 32) ? decimal_put64(buf, value) : decimal_put32(buf, (u32)value);
}

// snprintf(buf, size, "%s%d", name, number) without the formatter: the same
// text, terminator and result, for the device and line names made in turn.
int snprintf_name_number(char *buf, size_t size, const char *name, int number);

// Who may see kernel addresses printed with "%pK": 0 everybody, 1 readers
// entitled to the kernel log, 2 nobody (sysctl kernel.kptr_restrict).
extern int kptr_restrict;
// Whether the current task is such a reader (the kernel's credentials
// decide; the library only asks).
bool kptr_reader_entitled();

// The record printed by "%pV": a format and the argument list it consumes.
struct nested_format {
  const char *fmt;
  va_list *va;
};
