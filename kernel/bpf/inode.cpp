// The "bpf" file system: each mount is its own in-memory tree, in which
// maps and programs are pinned as data-less regular files. A pinned file's
// inode holds one reference on its object (a user reference for a map)
// until the inode is evicted: by unlink once nothing else holds the entry,
// or when the instance is unmounted. Anyone with write permission on the
// file may open the object again.
#include <veska/bpf.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/kobject.h>
#include <veska/libfs.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/pagemap.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/uaccess.h>
#include <veska/util.h>

namespace {

constexpr u32 BPF_FS_MAGIC = 0xcafe4a11;

// The object kind passed to node creation as the minor number.
enum bpf_type { BPF_TYPE_UNSPEC = 0, BPF_TYPE_PROG = 1, BPF_TYPE_MAP = 2 };

// Two distinct tables, so that the inode's table tells the kind.
constinit const inode_operations bpf_prog_iops = {};
constinit const inode_operations bpf_map_iops = {};
extern const inode_operations bpf_dir_iops;

void *bpf_any_get(void *raw, bpf_type type) {
  if (type == BPF_TYPE_PROG) return bpf_prog_inc((bpf_prog *)raw);
  return bpf_map_inc((bpf_map *)raw, true);
}

void bpf_any_put(void *raw, bpf_type type) {
  if (type == BPF_TYPE_PROG) bpf_prog_put((bpf_prog *)raw);
  else bpf_map_put_with_uref((bpf_map *)raw);
}

// The object behind a descriptor, with a reference: a map first, taking a
// user reference, then a program.
void *bpf_fd_probe_obj(u32 ufd, bpf_type *type) {
  file *f = fget(ufd);
  if (!f) return ERR_PTR(-EBADF);
  void *raw;
  if (bpf_map *map = bpf_map_from_file(f)) {
    *type = BPF_TYPE_MAP;
    raw = bpf_map_inc(map, true);
  } else if (bpf_prog *prog = bpf_prog_from_file(f)) {
    *type = BPF_TYPE_PROG;
    raw = bpf_prog_inc(prog);
  } else {
    raw = ERR_PTR(-EINVAL);
  }
  fput(f);
  return raw;
}

inode *bpf_get_inode(super_block *sb, const inode *dir, umode_t mode) {
  switch (mode & S_IFMT) {
  case S_IFDIR:
  case S_IFREG: break;
  default: return (inode *)ERR_PTR(-EINVAL);
  }
  inode *ino = new_inode(sb);
  if (!ino) return (inode *)ERR_PTR(-ENOSPC);
  ino->i_ino = get_next_ino();
  ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
  inode_init_owner(ino, dir, mode);
  return ino;
}

bpf_type bpf_inode_type(const inode *ino) {
  if (ino->i_op == &bpf_prog_iops) return BPF_TYPE_PROG;
  if (ino->i_op == &bpf_map_iops) return BPF_TYPE_MAP;
  return BPF_TYPE_UNSPEC;
}

bool bpf_dname_reserved(const dentry *d) { return strchr((const char *)d->d_name.name, '.') != nullptr; }

int bpf_mkdir(inode *dir, dentry *d, umode_t mode) {
  if (bpf_dname_reserved(d)) return -EPERM;
  inode *ino = bpf_get_inode(dir->i_sb, dir, mode | S_IFDIR);
  if (IS_ERR(ino)) return (int)PTR_ERR(ino);
  ino->i_op = &bpf_dir_iops;
  ino->i_fop = &simple_dir_operations;
  inc_nlink(ino);
  inc_nlink(dir);
  d_instantiate(d, ino);
  dget(d);  // the entry stays until rmdir
  return 0;
}

// Reached only through pinning, which hangs the object on the entry.
int bpf_mkobj(inode *dir, dentry *d, umode_t mode, dev_t devt) {
  if (MAJOR(devt) != 0 || !S_ISREG(mode) || !d->d_fsdata) return -EPERM;
  const inode_operations *iops;
  switch (MINOR(devt)) {
  case BPF_TYPE_PROG: iops = &bpf_prog_iops; break;
  case BPF_TYPE_MAP: iops = &bpf_map_iops; break;
  default: return -EPERM;
  }
  if (bpf_dname_reserved(d)) return -EPERM;
  inode *ino = bpf_get_inode(dir->i_sb, dir, mode);
  if (IS_ERR(ino)) return (int)PTR_ERR(ino);
  ino->i_op = iops;
  ino->i_private = d->d_fsdata;
  d_instantiate(d, ino);
  dget(d);  // the pin, dropped by unlink
  return 0;
}

constinit const inode_operations bpf_dir_iops = {
    .lookup = simple_lookup,
    .unlink = simple_unlink,
    .mkdir = bpf_mkdir,
    .rmdir = simple_rmdir,
    .mknod = bpf_mkobj,
};

void bpf_evict_inode(inode *ino) {
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  bpf_type type = bpf_inode_type(ino);
  if (type != BPF_TYPE_UNSPEC) bpf_any_put(ino->i_private, type);
}

constinit const super_operations bpf_super_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = bpf_evict_inode,
    .statfs = simple_statfs,
};

int bpf_fill_super(super_block *sb, void *, int) {
  sb->s_magic = BPF_FS_MAGIC;
  sb->s_op = &bpf_super_ops;
  sb->s_time_gran = 1;
  sb->s_iflags |= SB_I_PINNED_DENTRIES;
  inode *ino = bpf_get_inode(sb, nullptr, S_IFDIR | S_ISVTX | S_IRWXUGO);
  if (IS_ERR(ino)) return (int)PTR_ERR(ino);
  ino->i_op = &bpf_dir_iops;
  ino->i_fop = &simple_dir_operations;
  inc_nlink(ino);
  sb->s_root = d_make_root(ino);
  if (!sb->s_root) return -ENOMEM;
  return 0;
}

dentry *bpf_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, bpf_fill_super);
}

file_system_type bpf_fs_type = {
    .name = "bpf",
    .fs_flags = 0,
    .mount = bpf_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};

char *bpf_getname(u32 upath) {
  char *name = strndup_user((const char *)uptr(upath), PATH_MAX);
  return name;
}

int bpf_obj_do_pin(const char *pathname, void *raw, bpf_type type) {
  path p;
  dentry *d = kern_path_create(AT_FDCWD, pathname, &p, 0);
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  inode *dir = d_inode(p.dentry);
  int ret;
  if (dir->i_op != &bpf_dir_iops) {
    ret = -EPERM;
  } else {
    umode_t mode = (umode_t)(S_IFREG | ((S_IRUSR | S_IWUSR) & ~current_umask()));
    d->d_fsdata = raw;
    ret = vfs_mknod(dir, d, mode, MKDEV(0, type));
    d->d_fsdata = nullptr;
  }
  done_path_create(&p, d);
  return ret;
}

}  // namespace

int bpf_cmd_pin(u32 ufd, u32 pathname) {
  char *name = bpf_getname(pathname);
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  bpf_type type = BPF_TYPE_UNSPEC;
  void *raw = bpf_fd_probe_obj(ufd, &type);
  int ret;
  if (IS_ERR(raw)) {
    ret = (int)PTR_ERR(raw);
  } else {
    ret = bpf_obj_do_pin(name, raw, type);
    if (ret) bpf_any_put(raw, type);
  }
  kfree(name);
  return ret;
}

int bpf_cmd_get(u32 pathname) {
  char *name = bpf_getname(pathname);
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  path p;
  int ret = kern_path(name, LOOKUP_FOLLOW, &p);
  kfree(name);
  if (ret) return ret;
  inode *ino = d_inode(p.dentry);
  ret = inode_permission(ino, MAY_WRITE);
  if (ret) goto out;
  {
    bpf_type type = bpf_inode_type(ino);
    if (type == BPF_TYPE_UNSPEC) {
      ret = -EACCES;
      goto out;
    }
    void *raw = bpf_any_get(ino->i_private, type);
    if (IS_ERR(raw)) {
      ret = (int)PTR_ERR(raw);
      goto out;
    }
    touch_atime(&p);
    ret = type == BPF_TYPE_PROG ? bpf_prog_new_fd((bpf_prog *)raw) : bpf_map_new_fd((bpf_map *)raw);
    if (ret < 0) bpf_any_put(raw, type);
  }
out:
  path_put(&p);
  return ret;
}

namespace {

int __init bpf_init() {
  int ret = sysfs_create_mount_point(fs_kobj, "bpf");
  if (ret) return ret;
  ret = register_filesystem(&bpf_fs_type);
  if (ret) sysfs_remove_mount_point(fs_kobj, "bpf");
  return ret;
}

}  // namespace
fs_initcall(bpf_init);
