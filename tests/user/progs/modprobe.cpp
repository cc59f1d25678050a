// /sbin/modprobe of the module tests: "modprobe -q -- NAME" maps NAME to a
// module file through its own alias list (or /lib/modules/NAME.ko) and
// loads it with finit_module. Every NAME it is given is appended to
// /modprobe.log, so a test can see which module requests the kernel made.
#include <vu/fs.h>
#include <vu/fsops.h>
#include <vu/string.h>
#include <vu/syscall.h>

namespace {

struct alias {
  const char *request;
  const char *file;
};
const alias aliases[] = {
    {"netdev-vtest0", "/lib/modules/vtest_basic.ko"},
    {"crypto-vtest", "/lib/modules/vtest_crypto.ko"},
    {"crypto-vtest-all", "/lib/modules/vtest_crypto.ko"},
    {"net-pf-16-proto-6", "/lib/modules/vtest_xfrm_km.ko"},
    {"xfrm-type-2-50", "/lib/modules/vtest_esp.ko"},
    {"xfrm-type-10-50", "/lib/modules/vtest_esp.ko"},
    {"xfrm-mode-2-0", "/lib/modules/vtest_xfrm_mode.ko"},
    {"xfrm-mode-2-1", "/lib/modules/vtest_xfrm_mode.ko"},
    {"xfrm-mode-10-0", "/lib/modules/vtest_xfrm_mode.ko"},
    {"xfrm-mode-10-1", "/lib/modules/vtest_xfrm_mode.ko"},
};

void log_request(const char *name) {
  long fd = sys_open("/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  sys_write((int)fd, name, strlen(name));
  sys_write((int)fd, "\n", 1);
  sys_close((int)fd);
}

}  // namespace

int main(int argc, char **argv, char **) {
  if (argc != 4 || strcmp(argv[1], "-q") != 0 || strcmp(argv[2], "--") != 0) return 2;
  const char *name = argv[3];
  log_request(name);
  char path[128];
  const char *file = nullptr;
  for (const alias &a : aliases)
    if (strcmp(a.request, name) == 0) file = a.file;
  if (!file) {
    size_t n = strlen(name);
    if (n > 80) return 1;
    memcpy(path, "/lib/modules/", 13);
    memcpy(path + 13, name, n);
    memcpy(path + 13 + n, ".ko", 4);
    file = path;
  }
  long fd = sys_open(file, O_RDONLY);
  if (fd < 0) return 1;
  long r = vu_syscall(NR_finit_module, fd, (long)"", 0);
  sys_close((int)fd);
  return r == 0 || r == -17 ? 0 : 1;
}
