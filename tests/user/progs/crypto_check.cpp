// /init of the crypto archive: reads /proc/crypto as a program does and
// checks its mode and its whole text on a fresh boot against the listing
// the built-in algorithms must give. Powers the board off when every check
// passed; otherwise exits with the number of failed checks.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

namespace {

// Newest first, each label padded to the colon column, one empty line
// after each block.
const char golden[] =
    "name         : ecb(arc4)\n"
    "driver       : ecb(arc4)-generic\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : 1\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : blkcipher\n"
    "blocksize    : 1\n"
    "min keysize  : 1\n"
    "max keysize  : 256\n"
    "ivsize       : 0\n"
    "geniv        : <default>\n"
    "\n"
    "name         : arc4\n"
    "driver       : arc4-generic\n"
    "module       : kernel\n"
    "priority     : 0\n"
    "refcnt       : 1\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : cipher\n"
    "blocksize    : 1\n"
    "min keysize  : 1\n"
    "max keysize  : 256\n"
    "\n"
    "name         : aes\n"
    "driver       : aes-generic\n"
    "module       : kernel\n"
    "priority     : 100\n"
    "refcnt       : 1\n"
    "selftest     : passed\n"
    "internal     : no\n"
    "type         : cipher\n"
    "blocksize    : 16\n"
    "min keysize  : 16\n"
    "max keysize  : 32\n"
    "\n";

char text[4096];

// Reads the file in small pieces, as a shell's read loop would, so that
// the listing's position handling between reads is what is checked.
long slurp(const char *path, size_t piece) {
  long fd = sys_open(path, O_RDONLY);
  if (fd < 0) return fd;
  size_t len = 0;
  for (;;) {
    size_t want = sizeof text - 1 - len < piece ? sizeof text - 1 - len : piece;
    long n = sys_read((int)fd, text + len, want);
    if (n <= 0) break;
    len += (size_t)n;
  }
  sys_close((int)fd);
  text[len] = 0;
  return (long)len;
}

}  // namespace

int main(int, char **, char **) {
  vu_syscall(NR_mkdir, (long)"/proc", 0555);
  TAP_EQ(vu_syscall(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0, "mount proc on /proc");
  unsigned st[26] = {};
  TAP_EQ(sys_lstat64("/proc/crypto", st), 0, "stat /proc/crypto");
  TAP_EQ(st[6], 0x8000u | 0444, "/proc/crypto is a regular file readable by everyone");
  static const size_t pieces[] = {4096, 7};
  for (size_t piece : pieces) {
    long n = slurp("/proc/crypto", piece);
    TAP_EQ(n, (long)sizeof golden - 1, "length of the listing read %u bytes at a time", (unsigned)piece);
    if (!tap_ok(n >= 0 && strcmp(text, golden) == 0, "the listing of the built-in algorithms")) {
      tap_diag("got:");
      printf("%s", text);
    }
  }
  int failed = tap_done();
  if (failed) return failed;
  sys_reboot(0xfee1dead, 0x28121969, 0x4321fedc);
  return 0;
}
