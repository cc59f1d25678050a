// The core-dump helper of the core-dump archive: started by the kernel for
// a "|" core pattern with the dump on its standard input. It records its
// arguments, whether the input began with the ELF magic and how many bytes
// came, in /cores/helper.out (written under another name, then renamed, so
// a reader never sees half of it).
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/stdio.h>

int main(int argc, char **argv, char **) {
  static unsigned char buf[4096];
  static char out[1024];
  long total = 0;
  bool elf = false;
  for (;;) {
    long n = sys_read(0, buf, sizeof buf);
    if (n <= 0) break;
    if (total == 0 && n >= 4) elf = memcmp(buf, "\177ELF", 4) == 0;
    total += n;
  }
  int p = snprintf(out, sizeof out, "argc=%d\n", argc);
  for (int i = 0; i < argc; i++) p += snprintf(out + p, sizeof out - p, "%s\n", argv[i]);
  p += snprintf(out + p, sizeof out - p, "elf=%d\nbytes=%ld\n", elf ? 1 : 0, total);
  long fd = sys_open("/cores/helper.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  sys_write((int)fd, out, (size_t)p);
  sys_close((int)fd);
  vu_syscall(NR_rename, (long)"/cores/helper.tmp", (long)"/cores/helper.out");
  return 0;
}
