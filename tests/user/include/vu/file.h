// Whole files in one call, and the descriptors a program holds before it
// opens files under test.
#pragma once
#include <vu/types.h>

// Reads the file into buf until its end or until size - 1 bytes, and ends
// the text with a NUL; the length, or the negated error of the open or of
// a read that failed.
long read_file(const char *path, char *buf, size_t size);
// Writes text to the existing file in one write; the count written or the
// negated error.
long write_file(const char *path, const char *text);

// What a shell's `echo text > path` does: opens the file for writing with
// truncation and writes text whole, writing the rest again after a short
// write; 0, or the negated error of the open or of the write that failed.
long echo_to(const char *path, const char *text);

// Makes path a regular file (mode 0644) if it is not one yet: 0 or the
// negated error.
long touch(const char *path);
// Whether path names anything (a link itself counts).
bool exists(const char *path);

// Opens path with flags until a descriptor above 1 comes back (or the
// open fails), so that 0-2 are taken: a report written to 1 or 2 then
// cannot land in a file under test.
void hold_std_descriptors(const char *path, int flags);
// Where no console exists: makes /dev/kmsg, the kernel's log, and holds
// descriptors 0-2 on it, so that the report goes to the log.
void report_to_kmsg();
