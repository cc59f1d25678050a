// Anonymous-inode files: eventfds and their kind share one inode of
// "anon_inodefs"; each file gets its own dentry named after its kind, so
// descriptor links read "anon_inode:<kind>".
#include <veska/anon_inodes.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/panic.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/string.h>

namespace {

// At boot an init call mounts a private file system and allocates a single inode on it, and both
// stay in these globals for the later calls to read. Creating a file wraps that inode in a fresh
// dentry and attaches the caller's operations and private data; the descriptor variant adds a
// reserved number around the same step.
mnt *anon_fs_mnt;
inode *anon_fs_inode;

char *anon_fs_dname(dentry *d, char *buffer, int buflen) {
  return dentry_name_format(d, buffer, buflen, "anon_inode:%s", d->d_name.name);
}
const dentry_operations anon_fs_dentry_ops = {
    .d_dname = anon_fs_dname,
};
dentry *anon_fs_mount(file_system_type *type, int, const char *, void *) {
  return mount_pseudo(type, "anon_inode:", nullptr, &anon_fs_dentry_ops, 0x09041934);
}
// Mounted for the kernel only and never registered: user space cannot
// mount it.
file_system_type anon_fs_type = {
    .name = "anon_inodefs",
    .fs_flags = 0,
    .mount = anon_fs_mount,
    .kill_sb = kill_anon_super,
};

int __init anon_inode_init() {
  anon_fs_mnt = kern_mount(&anon_fs_type);
  if (IS_ERR(anon_fs_mnt)) panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_fs_mnt));
  anon_fs_inode = alloc_anon_inode(anon_fs_mnt->mnt_sb);
  if (IS_ERR(anon_fs_inode))
    panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_fs_inode));
  return 0;
}
fs_initcall(anon_inode_init);

}  // namespace

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags) {
  if (IS_ERR_OR_NULL(anon_fs_inode)) return (file *)ERR_PTR(-ENODEV);
  hashed_name this_name = {(u32)strlen(name), 0, (const unsigned char *)name};
  path p;
  p.dentry = d_alloc_pseudo(anon_fs_mnt->mnt_sb, &this_name);
  if (!p.dentry) return (file *)ERR_PTR(-ENOMEM);
  p.mnt = mntget(anon_fs_mnt);
  // The new dentry takes over one inode reference. Without this extra one, dropping the dentry
  // would use up the reference that keeps the shared inode alive for every other file.
  ihold(anon_fs_inode);
  d_instantiate(p.dentry, anon_fs_inode);
  file *f = alloc_file(&p, open_flags_to_fmode((unsigned)flags), fops);
  if (IS_ERR(f)) {
    path_put(&p);
    return f;
  }
  f->f_mapping = anon_fs_inode->i_mapping;
  // Only the access mode and O_NONBLOCK are kept on the file; other bits, such as close-on-exec,
  // concern the descriptor.
  f->f_flags = (unsigned)flags & (O_ACCMODE | O_NONBLOCK);
  f->private_data = priv;
  return f;
}

// The number is reserved first and installed last, because an installed file is visible to other
// threads and can no longer be quietly taken back.
int anon_inode_getfd(const char *name, const file_operations *fops, void *priv, int flags) {
  int fd = get_unused_fd_flags((unsigned)flags);
  if (fd < 0) return fd;
  file *f = anon_inode_getfile(name, fops, priv, flags);
  if (IS_ERR(f)) {
    put_unused_fd((unsigned)fd);
    return (int)PTR_ERR(f);
  }
  fd_install((unsigned)fd, f);
  return fd;
}
