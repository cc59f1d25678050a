// The "proc" file system: one super block per PID namespace (its internal
// mount is made with the namespace's first process, user mounts share it),
// the mount options, the root directory that joins the entry tree with the
// process directories, the "self" and "thread-self" links, and the fixed
// root entries made at start-up.
#include "internal.h"

#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/mutex.h>
#include <veska/namei.h>
#include <veska/parser.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/sys.h>


namespace {

constexpr unsigned long PROC_SUPER_MAGIC = 0x9fa0;

u32 self_inum, thread_self_inum;

enum { Opt_gid, Opt_hidepid, Opt_err };
constinit const match_pattern proc_mount_tokens[] = {
    {Opt_gid, "gid=%u"}, {Opt_hidepid, "hidepid=%u"}, {Opt_err, nullptr}};

}  // namespace

pid_ns_record *proc_sb_ns(const super_block *sb) { return (pid_ns_record *)sb->s_fs_info; }

int proc_mount_options_parse(char *options, pid_ns_record *ns) {
  if (!options) return 1;
  // Parsed into copies and applied only once every option is valid: a
  // rejected mount or remount leaves the instance as it was.
  u32 gid = ns->pid_gid;
  int hide = ns->hide_pid;
  char *p;
  while ((p = strsep(&options, ",")) != nullptr) {
    if (!*p) continue;
    match_substring args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, proc_mount_tokens, args)) {
    case Opt_gid:
      if (match_int(&args[0], &option)) return 0;
      gid = (u32)option;
      break;
    case Opt_hidepid:
      if (match_int(&args[0], &option)) return 0;
      if ((unsigned)option > 2) {
        printk(KERN_ERR "proc: hidepid value must be between 0 and 2.\n");
        return 0;
      }
      hide = option;
      break;
    default:
      printk(KERN_ERR "proc: unrecognized mount option \"%s\" or missing value\n", p);
      return 0;
    }
  }
  ns->pid_gid = gid;
  ns->hide_pid = hide;
  return 1;
}

int proc_remount_fs(super_block *sb, int *, char *data) {
  // Nothing of /proc is ever dirty, so there is nothing to write back first.
  return proc_mount_options_parse(data, proc_sb_ns(sb)) ? 0 : -EINVAL;
}

int proc_remount_fs_op(super_block *sb, int *flags, char *data) { return proc_remount_fs(sb, flags, data); }

int proc_show_mount_options(seq_file *m, dentry *root) {
  pid_ns_record *ns = proc_sb_ns(root->d_sb);
  if (ns->pid_gid) seq_printf(m, ",gid=%u", ns->pid_gid == (u32)-1 ? (u32)overflowgid : ns->pid_gid);
  if (ns->hide_pid) seq_printf(m, ",hidepid=%u", ns->hide_pid);
  return 0;
}

int proc_show_mount_options_op(seq_file *m, dentry *root) { return proc_show_mount_options(m, root); }

// --- self and thread-self ------------------------------------------------------

namespace {

int proc_self_link_read(dentry *d, char *ubuf, int buflen) {
  int tgid = task_tgid_nr_ns(current, proc_sb_ns(d->d_sb));
  if (!tgid) return -ENOENT;
  char tmp[12];
  snprintf(tmp, sizeof(tmp), "%d", tgid);
  return readlink_copy(ubuf, buflen, tmp);
}

const char *proc_self_link_follow(dentry *d, void **cookie) {
  int tgid = task_tgid_nr_ns(current, proc_sb_ns(d->d_sb));
  if (!tgid) return (const char *)ERR_PTR(-ENOENT);
  char *name = (char *)kmalloc(12, GFP_KERNEL);
  if (!name) return (const char *)ERR_PTR(-ENOMEM);
  // Every open of a /proc/self path follows this link.
  *decimal_put(name, (u32)tgid) = 0;
  *cookie = name;
  return name;
}

// "%d/task/%d" of two numbers needs at most 10 + 6 + 10 + 1 bytes.
constexpr size_t THREAD_SELF_LEN = 28;

int thread_self_text(dentry *d, char *buf) {
  pid_ns_record *ns = proc_sb_ns(d->d_sb);
  int tgid = task_tgid_nr_ns(current, ns);
  int pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
  if (!pid) return -ENOENT;
  snprintf(buf, THREAD_SELF_LEN, "%d/task/%d", tgid, pid);
  return 0;
}

int proc_thread_self_link_read(dentry *d, char *ubuf, int buflen) {
  char tmp[THREAD_SELF_LEN];
  int err = thread_self_text(d, tmp);
  return err ? err : readlink_copy(ubuf, buflen, tmp);
}

const char *proc_thread_self_link_follow(dentry *d, void **cookie) {
  char *name = (char *)kmalloc(THREAD_SELF_LEN, GFP_KERNEL);
  if (!name) return (const char *)ERR_PTR(-ENOMEM);
  int err = thread_self_text(d, name);
  if (err) {
    kfree(name);
    return (const char *)ERR_PTR(err);
  }
  *cookie = name;
  return name;
}

constinit const inode_operations proc_self_inode_ops = {
    .follow_link = proc_self_link_follow,
    .readlink = proc_self_link_read,
    .put_link = kfree_put_link,
};
constinit const inode_operations proc_thread_self_inode_ops = {
    .follow_link = proc_thread_self_link_follow,
    .readlink = proc_thread_self_link_read,
    .put_link = kfree_put_link,
};

int proc_link_create(super_block *s, const char *name, u32 inum, const inode_operations *iops, dentry **out,
                     const char *msg) {
  inode *root_inode = d_inode(s->s_root);
  int ret = -ENOMEM;
  {
    mutex_guard g(&root_inode->i_mutex);
    dentry *self = d_alloc_name(s->s_root, name);
    if (self) {
      inode *ino = new_inode_unlisted(s);
      if (ino) {
        ino->i_ino = inum;
        ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(s);
        ino->i_mode = S_IFLNK | S_IRWXUGO;
        ino->i_uid = 0;
        ino->i_gid = 0;
        ino->i_op = iops;
        d_add(self, ino);
        ret = 0;
      } else {
        dput(self);
      }
    }
    if (!ret) *out = self;
  }
  if (ret) printk(KERN_ERR "%s", msg);
  return ret;
}

}  // namespace

int proc_self_link_create(super_block *s) {
  return proc_link_create(s, "self", self_inum, &proc_self_inode_ops, &proc_sb_ns(s)->proc_self,
                          "proc_fill_super: can't allocate /proc/self\n");
}

int proc_thread_self_link_create(super_block *s) {
  return proc_link_create(s, "thread-self", thread_self_inum, &proc_thread_self_inode_ops,
                          &proc_sb_ns(s)->proc_thread_self, "proc_fill_super: can't allocate /proc/thread_self\n");
}

// --- super block and mounting -------------------------------------------------------

int proc_fill_super(super_block *s) {
  s->s_iflags |= SB_I_NOEXEC;
  s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = PROC_SUPER_MAGIC;
  s->s_op = &proc_super_ops;
  s->s_time_gran = 1;
  s->s_stack_depth = 2;
  proc_entry_get(&proc_root_entry);
  inode *root_inode = proc_inode_get(s, &proc_root_entry);
  if (!root_inode) {
    printk(KERN_ERR "proc_fill_super: get root inode failed\n");
    return -ENOMEM;
  }
  s->s_root = d_make_root(root_inode);
  if (!s->s_root) {
    printk(KERN_ERR "proc_fill_super: allocate dentry failed\n");
    return -ENOMEM;
  }
  int ret = proc_self_link_create(s);
  if (ret) return ret;
  return proc_thread_self_link_create(s);
}

namespace {

int proc_super_test(super_block *sb, void *data) { return sb->s_fs_info == data; }

int proc_super_set(super_block *sb, void *data) {
  int err = set_anon_super(sb, nullptr);
  if (!err) sb->s_fs_info = data;
  return err;
}

}  // namespace

dentry *proc_fs_mount(file_system_type *fs_type, int flags, const char *, void *data) {
  pid_ns_record *ns;
  char *options = nullptr;
  if (flags & SBF_KERNEL_MOUNT) {
    ns = (pid_ns_record *)data;
  } else {
    ns = task_active_pid_ns(current);
    options = (char *)data;
    if (!capable(CAP_SYS_ADMIN)) return ERR_PTR(-EPERM);
  }
  super_block *sb = sget(fs_type, proc_super_test, proc_super_set, flags, ns);
  if (IS_ERR(sb)) return ERR_PTR(PTR_ERR(sb));
  sb->s_stack_depth = 2;
  if (!proc_mount_options_parse(options, ns)) {
    deactivate_locked_super(sb);
    return ERR_PTR(-EINVAL);
  }
  if (!sb->s_root) {
    int err = proc_fill_super(sb);
    if (err) {
      deactivate_locked_super(sb);
      return ERR_PTR(err);
    }
    sb->s_flags |= SBF_ACTIVE;
    sb->s_iflags |= SB_I_NOEXEC;
  }
  return dget(sb->s_root);
}

void proc_fs_kill_sb(super_block *sb) {
  pid_ns_record *ns = proc_sb_ns(sb);
  if (ns->proc_self) dput(ns->proc_self);
  if (ns->proc_thread_self) dput(ns->proc_thread_self);
  ns->proc_self = ns->proc_thread_self = nullptr;
  kill_anon_super(sb);
}

namespace {
file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
    .mount = proc_fs_mount,
    .kill_sb = proc_fs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};
bool proc_fs_registered;
}  // namespace

int proc_pid_ns_mount(pid_ns_record *ns) {
  // Without the file system (a failed start-up) there is nothing to mount.
  if (!proc_fs_registered) return 0;
  mnt *m = kern_mount_data(&proc_fs_type, ns);
  if (IS_ERR(m)) return (int)PTR_ERR(m);
  ns->proc_mnt = m;
  return 0;
}

// --- the root directory ----------------------------------------------------------

namespace {

int proc_root_dir_getattr(mnt *, dentry *d, inode_stat *stat) {
  generic_fillattr(d_inode(d), stat);
  stat->nlink = proc_root_entry.nlink + (unsigned)process_count_get();
  return 0;
}

dentry *proc_root_dir_lookup(inode *dir, dentry *d, unsigned int flags) {
  if (!proc_pids_lookup(dir, d, flags)) return nullptr;
  return proc_entry_lookup(&proc_root_entry, dir, d);
}

int proc_root_dir_readdir(file *f, dir_iter_ctx *ctx) {
  if (ctx->pos < PROC_PIDS_POS) {
    int r = proc_dir_readdir(f, ctx);
    if (r <= 0) return r;
    ctx->pos = PROC_PIDS_POS;
  }
  return proc_pids_readdir(f, ctx);
}

}  // namespace

constinit const inode_operations proc_root_dir_inode_ops = {
    .lookup = proc_root_dir_lookup,
    .getattr = proc_root_dir_getattr,
};
constinit const file_operations proc_root_dir_file_ops = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_dir_readdir,
};

// --- start-up ------------------------------------------------------------------------

// This system shows no /proc/tty: neither the directory nor a file per
// terminal driver.
void proc_tty_setup() {}
void proc_tty_driver_add(tty_driver *) {}
void proc_tty_driver_remove(tty_driver *) {}

void __init proc_root_setup() {
  proc_dir_entry &r = proc_root_entry;
  r.low_ino = 1;
  r.mode = S_IFDIR | 0555;
  r.nlink = 2;
  r.count = 1;
  r.proc_iops = &proc_root_dir_inode_ops;
  r.proc_fops = &proc_root_dir_file_ops;
  r.parent = &proc_root_entry;
  r.subdir = RB_ROOT;
  RB_CLEAR_NODE(&r.subdir_node);
  INIT_LIST_HEAD(&r.pde_openers);
  r.namelen = 5;
  r.name = "/proc";

  proc_inode_cache_init();
  if (register_filesystem(&proc_fs_type)) return;
  proc_fs_registered = true;
  if (proc_inode_number_alloc(&self_inum) || proc_inode_number_alloc(&thread_self_inum))
    printk(KERN_ERR "proc_root_setup: no inode numbers for self links\n");
  proc_symlink("mounts", nullptr, "self/mounts");
  proc_symlink("net", nullptr, "self/net");
  proc_mkdir("sysvipc", nullptr);
  proc_mkdir("fs", nullptr);
  proc_mkdir("driver", nullptr);
  proc_mount_point_create("fs/nfsd");
  proc_tty_setup();
  proc_mkdir("bus", nullptr);
  proc_dir_entry *sys = proc_mkdir("sys", nullptr);
  if (sys) proc_sys_setup(sys);
}
