// Reports the capabilities it was started with: one record on descriptor
// 3 (a status of 0, the real and effective uid, then the effective,
// permitted and inheritable sets as two words each), and exits 0. The
// capability checks run it with file capabilities, set-uid bits and
// ambient capabilities and compare what it reports.
#include <vu/syscall.h>

namespace {

struct report {
  long status;
  unsigned uid, euid;
  unsigned effective[2], permitted[2], inheritable[2];
};

}  // namespace

int main(int, char **, char **) {
  unsigned header[2] = {0x20080522, 0};
  unsigned data[6] = {};
  report r = {};
  r.status = vu_syscall(NR_capget, (long)header, (long)data);
  r.uid = (unsigned)vu_syscall(NR_getuid);
  r.euid = (unsigned)vu_syscall(NR_geteuid);
  for (int i = 0; i < 2; i++) {
    r.effective[i] = data[i * 3];
    r.permitted[i] = data[i * 3 + 1];
    r.inheritable[i] = data[i * 3 + 2];
  }
  return sys_write(3, &r, sizeof r) == sizeof r ? 0 : 1;
}
