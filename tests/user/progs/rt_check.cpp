// The test runtime checks itself from user space: the start-up code's
// argument and environment vectors, formatting, strings, and a system
// call's error path.
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/syscall.h>
#include <vu/tap.h>

int main(int argc, char **argv, char **envp) {
  tap_ok(argc >= 1 && argv[0] != nullptr, "argv[0] is set (argc %d)", argc);
  TAP_EQ(argv[argc], 0, "argv ends in NULL");
  tap_ok(envp == environ, "environ is the third argument of main");

  char buf[64];
  TAP_EQ(snprintf(buf, sizeof buf, "%d %u %x %s", -5, 7u, 0xbeefu, "ok"), 13, "snprintf's length");
  TAP_STREQ(buf, "-5 7 beef ok", "snprintf's text");
  TAP_EQ(snprintf(buf, 4, "%s", "truncated"), 9, "snprintf counts past the buffer");
  TAP_STREQ(buf, "tru", "and terminates inside it");
  TAP_EQ(strlen("four"), 4, "strlen");

  // A write to a descriptor that is not open fails with EBADF (9).
  TAP_EQ(sys_write(-1, "x", 1), -9, "write(-1) gives -EBADF");
  return tap_done();
}
