// The IPC limits under /proc/sys/kernel. Each handler works on a copy of
// its entry whose data pointer is re-based onto the caller's namespace
// (there is only the initial one), then defers to the common handler.
//
// The sysctl registry is not part of every tree yet; the table is built
// where its interface exists.
#include <veska/ipc.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <veska/sysctl.h>

namespace {

int zero = 0, one = 1, int_max = 2147483647;

// The entry's data, moved from the initial namespace to the caller's.
sysctl_table rebased(const sysctl_table *t) {
  sysctl_table copy = *t;
  ipc_space *ns = &init_ipc_space;
  copy.data = (char *)ns + ((char *)t->data - (char *)&init_ipc_space);
  return copy;
}

int proc_ipc_dointvec(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  sysctl_table copy = rebased(t);
  return proc_dointvec(&copy, write, ubuf, lenp, ppos);
}

int proc_ipc_dointvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  sysctl_table copy = rebased(t);
  return proc_dointvec_minmax(&copy, write, ubuf, lenp, ppos);
}

// Setting "shm_rmid_forced" also destroys the orphans already waiting.
int proc_ipc_dointvec_minmax_orphans(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int err = proc_ipc_dointvec_minmax(t, write, ubuf, lenp, ppos);
  if (err < 0) return err;
  if (init_ipc_space.shm_rmid_forced) shm_destroy_orphans(&init_ipc_space);
  return err;
}

int proc_ipc_doulongvec_minmax(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  sysctl_table copy = rebased(t);
  return proc_doulongvec_minmax(&copy, write, ubuf, lenp, ppos);
}

// Reads 0; a write is accepted and has no effect.
int proc_ipc_auto_msgmni(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int dummy = 0;
  sysctl_table copy = *t;
  copy.data = &dummy;
  static bool told;
  if (write && !told) {
    told = true;
    printk(KERN_INFO "writing to auto_msgmni has no effect");
  }
  return proc_dointvec_minmax(&copy, write, ubuf, lenp, ppos);
}

sysctl_table ipc_kern_table[] = {
    {.procname = "shmmax", .data = &init_ipc_space.shm_ctlmax, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_ipc_doulongvec_minmax},
    {.procname = "shmall", .data = &init_ipc_space.shm_ctlall, .maxlen = sizeof(unsigned long), .mode = 0644,
     .proc_handler = proc_ipc_doulongvec_minmax},
    {.procname = "shmmni", .data = &init_ipc_space.shm_ctlmni, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec},
    {.procname = "shm_rmid_forced", .data = &init_ipc_space.shm_rmid_forced, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax_orphans, .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmax", .data = &init_ipc_space.msg_ctlmax, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "msgmni", .data = &init_ipc_space.msg_ctlmni, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "auto_msgmni", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_auto_msgmni, .extra1 = &zero, .extra2 = &one},
    {.procname = "msgmnb", .data = &init_ipc_space.msg_ctlmnb, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec_minmax, .extra1 = &zero, .extra2 = &int_max},
    {.procname = "sem", .data = &init_ipc_space.sem_ctls, .maxlen = 4 * sizeof(int), .mode = 0644,
     .proc_handler = proc_ipc_dointvec},
    {}};

int ipc_sysctl_init() {
  return register_sysctl("kernel", ipc_kern_table) ? 0 : -ENOMEM;
}
device_initcall(ipc_sysctl_init);

}  // namespace
