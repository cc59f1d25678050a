// The network namespace's "net" directory and the open and release of the
// network files below it. The record belongs to the namespace, not to the
// /proc root tree: /proc/<pid>/net shows it, and /proc/net is a link to
// self/net.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/nsproxy.h>
#include <veska/proc_net.h>
#include <veska/rbtree.h>
#include <veska/read_write.h>
#include <veska/libfs.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>

#include "internal.h"
#include "pid_files.h"

int proc_net_ns_init(net_namespace *net) {
  // The four extra bytes hold the name with its terminator, so a single kfree releases both.
  auto *netd = (proc_dir_entry *)kzalloc(sizeof(proc_dir_entry) + 4, GFP_KERNEL);
  if (!netd) return -ENOMEM;
  char *name = (char *)(netd + 1);
  memcpy(name, "net", 4);
  netd->name = name;
  netd->namelen = 3;
  netd->nlink = 2;
  netd->parent = &proc_root_entry;
  // The files below find their namespace through this: proc_file_net reads the data of the parent
  // directory.
  netd->data = net;
  netd->subdir = RB_ROOT;
  // The record names /proc as its parent but is not linked into that directory's tree, so it is
  // reached only through net->proc_net.
  RB_CLEAR_NODE(&netd->subdir_node);
  netd->count = 1;
  INIT_LIST_HEAD(&netd->pde_openers);
  spin_lock_init(&netd->pde_unload_lock);
  proc_dir_entry *stat = proc_mkdir_data("stat", 0, netd, net);
  if (!stat) {
    kfree(netd);
    return -EEXIST;
  }
  // The pointers are published last, when the directory is complete. The handlers below treat a
  // null proc_net as no directory.
  net->proc_net = netd;
  net->proc_net_stat = stat;
  return 0;
}

void proc_net_ns_exit(net_namespace *net) {
  // The child goes first, because removing it still needs its parent's record.
  remove_proc_entry("stat", net->proc_net);
  kfree(net->proc_net);
  net->proc_net = net->proc_net_stat = nullptr;
}

static pernet_ops proc_net_ns_ops = {
    .list = {}, .init = proc_net_ns_init, .exit = proc_net_ns_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

// The namespace of the task a /proc/<pid> inode names; none once it is gone.
static net_namespace *proc_task_net(const inode *dir) {
  task_struct *task = proc_inode_task(dir);
  if (!task) return nullptr;
  net_namespace *net = nullptr;
  {
    // The lock keeps nsproxy from being detached between the test and the load. A task that has
    // dropped it gives null.
    spin_lock_guard g(&task->alloc_lock);
    if (task->nsproxy) net = task->nsproxy->net_ns;
  }
  put_task_struct(task);
  return net;
}

static dentry *proc_net_dir_lookup(inode *dir, dentry *d, unsigned int) {
  net_namespace *net = proc_task_net(dir);
  if (!net || !net->proc_net) return (dentry *)ERR_PTR(-ENOENT);
  return proc_entry_lookup(net->proc_net, dir, d);
}

static int proc_net_dir_getattr(mnt *, dentry *d, inode_stat *stat) {
  inode *ino = d_inode(d);
  generic_fillattr(ino, stat);
  net_namespace *net = proc_task_net(ino);
  // The link count comes from the namespace's record, since the inode belongs to the task's
  // directory. Without a namespace the inode's own count stands.
  if (net && net->proc_net) stat->nlink = net->proc_net->nlink;
  return 0;
}

static int proc_net_dir_readdir(file *f, dir_iter_ctx *ctx) {
  net_namespace *net = proc_task_net(file_inode(f));
  if (!net || !net->proc_net) return -EINVAL;
  return proc_entry_readdir(net->proc_net, f, ctx);
}

constinit const inode_operations proc_net_dir_inode_ops = {
    .lookup = proc_net_dir_lookup,
    .getattr = proc_net_dir_getattr,
};

constinit const file_operations proc_net_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_net_dir_readdir,
};

static net_namespace *proc_file_net(const inode *ino) { return (net_namespace *)proc_get_parent_data(ino); }

// Opens a sequence file with size bytes of private state. A file whose parent has no namespace
// gives -ENXIO, and a null result from the allocation becomes -ENOMEM.
int seq_open_net(inode *ino, file *f, const seq_operations *ops, int size) {
  if (!proc_file_net(ino)) return -ENXIO;
  return __seq_open_private(f, ops, size) ? 0 : -ENOMEM;
}

int single_open_net(inode *ino, file *f, int (*show)(seq_file *, void *)) {
  net_namespace *net = proc_file_net(ino);
  if (!net) return -ENXIO;
  // The show function finds the namespace, not the inode, as the seq_file's private pointer.
  int err = single_open(f, show, net);
  return err < 0 ? err : 0;
}

int seq_release_net(inode *ino, file *f) {
  (void)seq_release_private(ino, f);
  return 0;
}

int single_release_net(inode *ino, file *f) { return single_release(ino, f); }

// Before the network code's start-up makes its files.
static int __init proc_net_setup() { return register_pernet_subsys(&proc_net_ns_ops); }
// The registration lets set-up and teardown run for each network namespace.
core_initcall(proc_net_setup);
