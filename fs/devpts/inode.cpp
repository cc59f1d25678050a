// devpts: one instance, made by an internal mount at start-up and shown by
// every later mount, holding a character node per open pseudo-terminal
// slave named by its index. Every mount re-applies its own options, which
// govern the nodes made afterwards.
//
// devpts_index_mutex guards the index allocator and devpts_pty_nr; nodes
// come and go under the root directory's i_mutex, the lock lookups take.
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/devpts.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/fsnotify.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/mutex.h>
#include <veska/parser.h>
#include <veska/printk.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/cred.h>

// Runs the pseudo-terminal file system on one super block that an internal mount keeps present. A
// caller takes the instance with devpts_sb_get, reserves a number with devpts_index_alloc and
// makes the node with devpts_pty_node_create; devpts_pty_node_remove, devpts_index_free and
// devpts_sb_put undo those steps. The number and the node are separate resources, so making a node
// reserves no index and removing one frees none. Mount options sit in the instance and are read
// when a node is created, so a remount leaves existing nodes as they are.
mnt *devpts_internal_mnt;
// Compared with devpts_pty_nr before an index is handed out: with 4095 in use one more succeeds
// and makes it 4096, and the next request gets -ENOSPC.
int devpts_pty_max = 4096;
int devpts_pty_reserve = 1024;
int devpts_pty_nr;

namespace {

constexpr u16 DEVPTS_DEFAULT_MODE = 0600;
constexpr u32 INVALID_ID = 0xffffffffu;

constinit DEFINE_MUTEX(devpts_index_mutex);

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };
constinit const match_pattern devpts_tokens[] = {
    {Opt_uid, "uid=%u"}, {Opt_gid, "gid=%u"}, {Opt_mode, "mode=%o"}, {Opt_err, nullptr}};

devpts_instance *DEVPTS_SB(super_block *sb) { return static_cast<devpts_instance *>(sb->s_fs_info); }

// The setuid and setgid flags, not the ids, tell whether an owner was given: uid=0 makes new nodes
// root's, while no uid option leaves them to the creating task's fsuid.
void devpts_reset_options(devpts_mount_opts *opts) {
  opts->setuid = opts->setgid = 0;
  opts->uid = opts->gid = 0;
  opts->mode = DEVPTS_DEFAULT_MODE;
  opts->ptmxmode = 0;
  opts->newinstance = 0;
  opts->max = NR_UNIX98_PTY_MAX;
}

// Options are applied one by one, so a bad element leaves the ones before
// it in force.
int devpts_parse_options(char *data, devpts_mount_opts *opts) {
  // Options do not build on earlier ones: after uid=5, a remount with just mode=620 goes back to
  // the creator's uid. Null data ends the loop at once and leaves the defaults.
  devpts_reset_options(opts);
  char *p;
  while ((p = strsep(&data, ",")) != nullptr) {
    if (!*p) continue;
    match_substring args[MAX_OPT_ARGS];
    int option;
    switch (match_token(p, devpts_tokens, args)) {
      case Opt_uid:
        if (match_int(&args[0], &option) || (u32)option == INVALID_ID) return -EINVAL;
        opts->uid = (u32)option;
        opts->setuid = 1;
        break;
      case Opt_gid:
        if (match_int(&args[0], &option) || (u32)option == INVALID_ID) return -EINVAL;
        opts->gid = (u32)option;
        opts->setgid = 1;
        break;
      case Opt_mode:
        if (match_octal(&args[0], &option)) return -EINVAL;
        // Keeps permission and set-id bits and drops file type bits, since node creation ORs in
        // S_IFCHR itself: mode=100620 becomes 0620.
        opts->mode = (u16)(option & 07777);
        break;
      default:
        printk(KERN_ERR "devpts: called with bogus options\n");
        return -EINVAL;
    }
  }
  return 0;
}

int devpts_show_options(seq_file *m, dentry *root) {
  devpts_mount_opts *opts = &DEVPTS_SB(root->d_sb)->mount_opts;
  if (opts->setuid) seq_printf(m, ",uid=%u", opts->uid == INVALID_ID ? (u32)overflowuid : opts->uid);
  if (opts->setgid) seq_printf(m, ",gid=%u", opts->gid == INVALID_ID ? (u32)overflowgid : opts->gid);
  seq_printf(m, ",mode=%03o", opts->mode);
  return 0;
}

constinit const super_operations devpts_super_ops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_sb_remount,
    .show_options = devpts_show_options,
};

// The data argument is ignored and the defaults apply; option strings are parsed in
// devpts_sb_remount.
int devpts_sb_fill(super_block *s, void *, int) {
  s->s_blocksize = 1024;
  s->s_blocksize_bits = 10;
  s->s_magic = DEVPTS_SUPER_MAGIC;
  s->s_op = &devpts_super_ops;
  s->s_time_gran = 1;
  auto *fsi = static_cast<devpts_instance *>(kzalloc(sizeof(devpts_instance), GFP_KERNEL));
  if (!fsi) return -ENOMEM;
  ida_init(&fsi->allocated_ptys);
  devpts_reset_options(&fsi->mount_opts);
  fsi->sb = s;
  // Stored before the steps below that can fail, so that devpts_sb_kill can find the instance and
  // free it.
  s->s_fs_info = fsi;
  inode *ino = new_inode(s);
  if (!ino) return -ENOMEM;
  ino->i_ino = 1;
  ino->i_mode = S_IFDIR | 0755;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(s);
  ino->i_op = &simple_dir_inode_operations;
  ino->i_fop = &simple_dir_operations;
  set_nlink(ino, 2);
  // d_make_root takes over the inode even when it fails, so the error path has no iput.
  s->s_root = d_make_root(ino);
  if (!s->s_root) {
    printk(KERN_ERR "devpts: get root dentry failed\n");
    return -ENOMEM;
  }
  return 0;
}

dentry *devpts_mount_op(file_system_type *type, int flags, const char *, void *data) {
  return mount_single(type, flags, data, devpts_sb_fill);
}

void devpts_sb_kill(super_block *sb) {
  devpts_instance *fsi = DEVPTS_SB(sb);
  // Null when the fill could not allocate the instance.
  if (fsi) {
    ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
  }
  kill_litter_super(sb);
}

}  // namespace

file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = 0,
    .mount = devpts_mount_op,
    .kill_sb = devpts_sb_kill,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

int devpts_sb_remount(super_block *sb, int *, char *data) {
  devpts_instance *fsi = DEVPTS_SB(sb);
  return devpts_parse_options(data, &fsi->mount_opts);
}

// Takes an active reference on the super block, which devpts_sb_put gives back. Before the
// internal mount exists the result is nullptr, which devpts_index_alloc and devpts_pty_node_create
// turn into -ENODEV.
devpts_instance *devpts_sb_get() {
  if (!devpts_internal_mnt) return nullptr;
  super_block *sb = devpts_internal_mnt->mnt_sb;
  if (!sb || !sb->s_fs_info) return nullptr;
  __atomic_fetch_add(&sb->s_active, 1, __ATOMIC_RELAXED);
  return DEVPTS_SB(sb);
}

void devpts_sb_put(devpts_instance *fsi) {
  if (fsi) deactivate_super(fsi->sb);
}

int devpts_index_alloc(devpts_instance *fsi) {
  if (!fsi) return -ENODEV;
  for (;;) {
    // Memory is set aside before the mutex is taken. Another caller may use it up first;
    // ida_get_new_above then gives -EAGAIN, and the continue releases the guard before the next
    // round allocates again.
    if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL)) return -ENOMEM;
    mutex_guard g(&devpts_index_mutex);
    if (devpts_pty_nr >= devpts_pty_max) return -ENOSPC;
    int index;
    int ret = ida_get_new_above(&fsi->allocated_ptys, 0, &index);
    if (ret == -EAGAIN) continue;
    if (ret < 0) return -EIO;
    if (index >= fsi->mount_opts.max) {
      // The allocator has already marked the index as taken, so it must be handed back;
      // devpts_pty_nr has not been raised yet.
      ida_remove(&fsi->allocated_ptys, index);
      return -ENOSPC;
    }
    devpts_pty_nr++;
    return index;
  }
}

// The index must come from devpts_index_alloc and be freed once, because the count drops without a
// check.
void devpts_index_free(devpts_instance *fsi, int idx) {
  mutex_guard g(&devpts_index_mutex);
  ida_remove(&fsi->allocated_ptys, idx);
  devpts_pty_nr--;
}

inode *devpts_pty_node_create(devpts_instance *fsi, u32 device, int index, tty *priv) {
  if (!fsi) return static_cast<inode *>(ERR_PTR(-ENODEV));
  super_block *sb = fsi->sb;
  devpts_mount_opts *opts = &fsi->mount_opts;
  inode *ino = new_inode(sb);
  if (!ino) return static_cast<inode *>(ERR_PTR(-ENOMEM));
  // The root has inode number 1, and slave numbers start at 3: index 0 gives 3, index 5 gives 8.
  ino->i_ino = (unsigned long)index + 3;
  ino->i_uid = opts->setuid ? opts->uid : current_fsuid_val();
  ino->i_gid = opts->setgid ? opts->gid : current_cred()->fsgid;
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
  init_special_inode(ino, S_IFCHR | opts->mode, device);
  ino->i_private = priv;
  // Twelve bytes hold the longest int, "-2147483648", and its terminator.
  char s[12];
  snprintf(s, sizeof s, "%d", index);
  dentry *root = sb->s_root;
  mutex_guard g(&d_inode(root)->i_mutex);
  dentry *d = d_alloc_name(root, s);
  if (!d) {
    iput(ino);
    return static_cast<inode *>(ERR_PTR(-ENOMEM));
  }
  // The dentry takes over the inode's reference, and the dentry's own reference is kept on
  // purpose: it pins the node until devpts_pty_node_remove. The returned inode therefore carries
  // no extra reference for the caller.
  d_instantiate(d, ino);
  d_rehash(d);
  // Watchers of the directory learn of a new slave as of any new file.
  fsnotify_create(d_inode(root), d);
  return ino;
}

tty *devpts_node_tty(inode *pty_inode) {
  BUG_ON(pty_inode->i_rdev == MKDEV(5, 2));
  // The alias is held just while i_private is read; no reference is added to the returned tty.
  dentry *d = d_find_alias(pty_inode);
  if (!d) return nullptr;
  tty *t = pty_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC ? static_cast<tty *>(pty_inode->i_private) : nullptr;
  dput(d);
  return t;
}

void devpts_pty_node_remove(inode *pty_inode) {
  BUG_ON(pty_inode->i_rdev == MKDEV(5, 2));
  dentry *root = pty_inode->i_sb->s_root;
  mutex_guard g(&d_inode(root)->i_mutex);
  dentry *d = d_find_alias(pty_inode);
  // With no alias left there is no name to delete and no pin to drop.
  if (!d) return;
  drop_nlink(pty_inode);
  d_delete(d);
  dput(d);  // the reference d_find_alias took
  dput(d);  // the creation's pin
}

namespace {

int __init devpts_fs_init() {
  int err = register_filesystem(&devpts_fs_type);
  if (err) return err;
  mnt *m = kern_mount_data(&devpts_fs_type, nullptr);
  if (IS_ERR(m)) {
    (void)unregister_filesystem(&devpts_fs_type);
    return (int)PTR_ERR(m);
  }
  // Published last, so devpts_sb_get gives nullptr until the mount has succeeded.
  devpts_internal_mnt = m;
  return 0;
}

}  // namespace

fs_initcall(devpts_fs_init);
