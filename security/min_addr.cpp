// vm.mmap_min_addr: the lowest address a program without CAP_SYS_RAWIO may
// map, so that a kernel bug that follows a null pointer cannot be steered
// into memory the program placed there.
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mmap.h>
#include <veska/sysctl.h>

unsigned long dac_mmap_min_addr = 4096;

namespace {

// The setting is the only source of the limit here.
void update_mmap_min_addr() { mmap_min_addr = dac_mmap_min_addr; }

int __init init_mmap_min_addr() {
  update_mmap_min_addr();
  return 0;
}
pure_initcall(init_mmap_min_addr);

}  // namespace

int mmap_min_addr_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  // Lowering the limit reopens what it protects.
  if (write && !capable(CAP_SYS_RAWIO)) return -EPERM;
  int ret = proc_doulongvec_minmax(t, write, ubuf, lenp, ppos);
  update_mmap_min_addr();
  return ret;
}
