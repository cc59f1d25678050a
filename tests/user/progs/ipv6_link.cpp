// /init of the IPv6 link archive: brings lo and eth0 up and lets address
// configuration run (link-local address, duplicate address detection,
// router solicitation), printing /proc/net/if_inet6 after ten seconds and
// again after twenty-five; then stays up for the host's checks.
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/fs.h>
#include <vu/inet_conf.h>
#include <vu/mount.h>
#include <vu/stdio.h>
#include <vu/syscall.h>
#include <vu/time.h>

namespace {

char text[4096];

void show(const char *when) {
  long n = read_file("/proc/net/if_inet6", text, sizeof text - 1);
  text[n > 0 ? n : 0] = 0;
  printf("ipv6_link: if_inet6 %s\n%sipv6_link: end\n", when, text);
}

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  sys_mkdir("/proc", 0555);
  sys_mount("proc", "/proc", "proc", 0, nullptr);
  if_set_up(0, "lo", true);
  if_set_up(0, "eth0", true);
  printf("ipv6_link: up\n");
  sleep_ms(10000);
  show("early");
  sleep_ms(15000);
  show("late");
  for (;;) sleep_ms(60000);
}
