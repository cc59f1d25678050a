// A program held while others look at it: touches every page of its text,
// a 128 KiB table in its read-only data among them, writes one byte on
// descriptor 1 when it has, and exits at the end of descriptor 0.
#include <vu/syscall.h>

namespace {
// Initialised, so the whole table is file data of the text segment.
const unsigned char table[128 * 1024] = {1};
}  // namespace

int main(int, char **, char **) {
  // Read through a volatile view: the values are known to the compiler.
  const volatile unsigned char *p = table;
  unsigned sum = 0;
  for (unsigned i = 0; i < sizeof table; i += 4096) sum += p[i];
  char c = (char)('0' + (sum & 1));
  sys_write(1, &c, 1);
  while (vu_syscall(NR_read, 0, (long)&c, 1) > 0) {
  }
  return 0;
}
