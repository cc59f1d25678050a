// The firmware's /etc/preinit: as on a router, the read-only flash root
// gets a tmpfs on /tmp before the real first program runs; then it becomes
// /init (the same process, so /init is still pid 1).
#include <vu/stdio.h>
#include <vu/syscall.h>

int main(int, char **, char **envp) {
  const long err = vu_syscall(NR_mount, (long)"tmpfs", (long)"/tmp", (long)"tmpfs", 0, 0);
  if (err) printf("preinit: mounting /tmp failed: %ld\n", err);
  char *argv[] = {(char *)"/init", nullptr};
  const long e = sys_execve("/init", argv, envp);
  printf("preinit: /init did not start: %ld\n", e);
  return 1;
}
