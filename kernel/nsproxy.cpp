// Namespace sets: shared by fork, replaced by unshare, released at exit.
#include <veska/compile.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/net_namespace.h>
#include <veska/nsfs.h>
#include <veska/nsproxy.h>
#include <veska/pid.h>
#include <veska/sched.h>
#include <veska/slab.h>

uts_namespace init_uts_ns = {
    .count = 2,
    .name =
        {
            .sysname = "Veska",
            .nodename = "(none)",
            .release = VESKA_RELEASE,
            .version = "#" VESKA_BUILD_NUMBER " " VESKA_BUILD_DATE,
            .machine = "mips",
            .domainname = "(none)",
        },
    .user_ns = nullptr,
};

DECLARE_RWSEM(uts_sem);

// One reference for init_task, one so the static set is never freed.
nsproxy init_nsproxy = {
    .count = 2,
    .uts_ns = &init_uts_ns,
    .ipc_ns = nullptr,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
};

namespace {
kmem_cache *nsproxy_cachep;
}

void __init nsproxy_cache_init() {
  nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 4, SLAB_PANIC, nullptr);
}

new_utsname *utsname() {
  nsproxy *ns = current->nsproxy;
  return ns ? &ns->uts_ns->name : &init_uts_ns.name;
}

nsproxy *nsproxy_create(unsigned long flags, task_struct *task, user_namespace *, fs_struct *fs) {
  // Only the initial UTS, IPC, pid and network namespaces exist; mount
  // namespaces are copied.
  if (flags & NS_NEW_FLAGS & ~CLONE_NEWNS_FLAGS) return ERR_PTR(-EINVAL);
  nsproxy *ns = (nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
  if (!ns) return ERR_PTR(-ENOMEM);
  nsproxy *old = task->nsproxy ? task->nsproxy : &init_nsproxy;
  *ns = *old;
  ns->count = 1;
  if (old->mnt_ns) {
    mnt_namespace *m = mnt_ns_copy(flags, old->mnt_ns, fs);
    if (IS_ERR(m)) {
      kmem_cache_free(nsproxy_cachep, ns);
      return (nsproxy *)m;
    }
    ns->mnt_ns = m;
  }
  return ns;
}

int nsproxy_copy_for_task(unsigned long flags, task_struct *task) {
  nsproxy *old = task->nsproxy;
  if (!old) return 0;
  if (!(flags & NS_NEW_FLAGS)) {
    get_nsproxy(old);
    return 0;
  }
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM)) return -EINVAL;
  nsproxy *ns = nsproxy_create(flags, task, nullptr, task->fs);
  if (IS_ERR(ns)) return (int)PTR_ERR(ns);
  task->nsproxy = ns;
  return 0;
}

int nsproxy_unshare(unsigned long flags, nsproxy **out, cred *, fs_struct *fs) {
  if (!(flags & NS_NEW_FLAGS)) return 0;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  nsproxy *ns = nsproxy_create(flags, current, nullptr, fs);
  if (IS_ERR(ns)) return (int)PTR_ERR(ns);
  *out = ns;
  return 0;
}

void nsproxy_free(nsproxy *ns) {
  if (ns == &init_nsproxy) return;
  if (ns->mnt_ns) mnt_ns_put(ns->mnt_ns);
  kmem_cache_free(nsproxy_cachep, ns);
}

void put_nsproxy(nsproxy *ns) {
  if (__atomic_sub_fetch(&ns->count, 1, __ATOMIC_ACQ_REL) == 0) nsproxy_free(ns);
}

void nsproxy_switch(task_struct *task, nsproxy *ns) {
  nsproxy *old;
  {
    irq_save_guard g;  // the task's alloc lock
    old = task->nsproxy;
    task->nsproxy = ns;
  }
  if (old) put_nsproxy(old);
}

long sys_setns(int fd, int nstype) {
  file *f = ns_file_get((unsigned)fd);
  if (IS_ERR(f)) return PTR_ERR(f);
  auto *ns = (ns_common *)file_inode(f)->i_private;
  long err = -EINVAL;
  if (!nstype || ns->ops->type == nstype) {
    // The caller's set as it is; the install swaps one namespace in it.
    nsproxy *set = nsproxy_create(0, current, nullptr, current->fs);
    if (IS_ERR(set)) {
      err = PTR_ERR(set);
    } else {
      err = ns->ops->install(set, ns);
      if (err) nsproxy_free(set);
      else nsproxy_switch(current, set);
    }
  }
  fput(f);
  return err;
}
