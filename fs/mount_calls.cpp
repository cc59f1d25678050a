// The mount system call: decoding of its flag word and options page, the
// permission check, and the new mount of a named file-system type on a
// directory. Remounts go to the super block; bind, move and propagation
// changes are refused until the mount tree offers their operations.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/gfp.h>
#include <veska/mm.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/util.h>
#include <mips/page.h>

namespace {

constexpr unsigned long MS_BIND_ = 0x1000, MS_MOVE_ = 0x2000;
constexpr unsigned long MS_UNBINDABLE_ = 0x20000, MS_PRIVATE_ = 0x40000, MS_SLAVE_ = 0x80000, MS_SHARED_ = 0x100000;
constexpr unsigned long MS_RELATIME_ = 0x200000, MS_STRICTATIME_ = 0x1000000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000ul, MS_MGC_VAL = 0xC0ED0000ul;
constexpr unsigned long USER_FLAGS_KEPT = 0x9E9FF3F1ul;

char *mount_string_copy(u32 ustr) {
  if (!ustr) return nullptr;
  return strndup_user((const char *)(uintptr_t)ustr, PAGE_SIZE);
}

int mount_options_copy(u32 data, char **out) {
  *out = nullptr;
  if (!data) return 0;
  char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page) return -ENOMEM;
  size_t size = PAGE_SIZE;
  if (0x80000000u - data < size) size = 0x80000000u - data;
  size_t i = 0;
  for (; i < size; i++)
    if (copy_from_user(page + i, data + (u32)i, 1)) break;
  if (!i) {
    kfree(page);
    return -EFAULT;
  }
  memset(page + i, 0, PAGE_SIZE - i);
  *out = page;
  return 0;
}

int mount_new(path *p, const char *fstype, unsigned long flags, int mnt_flags, const char *dev, void *data) {
  if (!fstype) return -EINVAL;
  file_system_type *type = get_fs_type(fstype);
  if (!type) return -ENODEV;
  mnt *m = vfs_kern_mount(type, (int)flags, dev, data);
  if (!IS_ERR(m) && (type->fs_flags & FS_HAS_SUBTYPE) && !m->mnt_sb->s_subtype) {
    const char *dot = strchr(fstype, '.');
    const char *sub = dot ? dot + 1 : "";
    int err = 0;
    if (dot && !*sub) err = -EINVAL;
    else if (!(m->mnt_sb->s_subtype = kstrdup(sub, GFP_KERNEL))) err = -ENOMEM;
    if (err) {
      mntput(m);
      m = ERR_PTR(err);
    }
  }
  fs_type_put(type);
  if (IS_ERR(m)) return (int)PTR_ERR(m);
  int err = mount_add(m, p, mnt_flags);
  if (err) mntput(m);
  return err;
}

int mount_remount(path *p, unsigned long flags, int mnt_flags, void *data) {
  super_block *sb = p->mnt->mnt_sb;
  if (p->mnt->mnt_ns != current_mnt_ns() || p->dentry != p->mnt->mnt_root) return -EINVAL;
  int err;
  {
    rwsem_write_guard g(&sb->s_umount);
    if (flags & MS_BIND_) err = mnt_make_readonly_switch(p->mnt, flags & MS_RDONLY);
    else if (!capable(CAP_SYS_ADMIN)) err = -EPERM;
    else err = super_remount(sb, (int)flags, data, false);
    if (!err) p->mnt->mnt_flags = mnt_flags | (p->mnt->mnt_flags & ~MF_USER_SETTABLE_MASK);
  }
  if (!err) mnt_ns_touch(p->mnt->mnt_ns);
  return err;
}

}  // namespace

long mount_request(const char *dev, u32 dir, const char *type, unsigned long flags, char *page) {
  if ((flags & MS_MGC_MSK) == MS_MGC_VAL) flags &= ~MS_MGC_MSK;
  if (page) page[PAGE_SIZE - 1] = 0;
  path p;
  int err = user_path_at(AT_FDCWD, dir, LOOKUP_FOLLOW, &p);
  if (err) return err;
  if (!capable(CAP_SYS_ADMIN)) {
    path_put(&p);
    return -EPERM;
  }
  int m = 0;
  if (!(flags & MS_NOATIME)) m |= MF_RELATIME;
  if (flags & MS_NOSUID) m |= MF_NOSUID;
  if (flags & MS_NODEV) m |= MF_NODEV;
  if (flags & MS_NOEXEC) m |= MF_NOEXEC;
  if (flags & MS_NOATIME) m |= MF_NOATIME;
  if (flags & MS_NODIRATIME) m |= MF_NODIRATIME;
  if (flags & MS_STRICTATIME_) m &= ~(MF_RELATIME | MF_NOATIME);
  if (flags & MS_RDONLY) m |= MF_READONLY;
  if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME_ | MS_STRICTATIME_)))
    m = (m & ~MF_ATIME_MASK) | (p.mnt->mnt_flags & MF_ATIME_MASK);
  flags &= USER_FLAGS_KEPT;
  if (flags & MS_REMOUNT) err = mount_remount(&p, flags & ~MS_REMOUNT, m, page);
  else if (flags & (MS_BIND_ | MS_SHARED_ | MS_PRIVATE_ | MS_SLAVE_ | MS_UNBINDABLE_ | MS_MOVE_))
    err = -EINVAL;  // bind, move and propagation changes are not offered yet
  else err = mount_new(&p, type, flags, m, dev, page);
  path_put(&p);
  return err;
}

extern "C" long sys_mount(u32 dev_name, u32 dir_name, u32 type, unsigned long flags, u32 data) {
  char *kernel_type = mount_string_copy(type);
  if (IS_ERR(kernel_type)) return PTR_ERR(kernel_type);
  char *kernel_dev = mount_string_copy(dev_name);
  if (IS_ERR(kernel_dev)) {
    kfree(kernel_type);
    return PTR_ERR(kernel_dev);
  }
  char *options;
  long ret = mount_options_copy(data, &options);
  if (!ret) ret = mount_request(kernel_dev, dir_name, kernel_type, flags, options);
  kfree(options);
  kfree(kernel_dev);
  kfree(kernel_type);
  return ret;
}
