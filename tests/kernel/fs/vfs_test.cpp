// The second ramfs of the file-layer self-tests.
#include <veska/err.h>
#include "vfs_test.h"

mounted_ramfs::mounted_ramfs(const char *where) {
  file_system_type *type = get_fs_type("ramfs");
  if (!type) return;
  mnt *nm = vfs_kern_mount(type, 0, "ramfs", nullptr);
  fs_type_put(type);
  if (IS_ERR(nm)) return;
  path p;
  if (kern_path(where, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &p)) {
    mntput(nm);
    return;
  }
  // On success the mount tree keeps the new mount's reference.
  int err = mount_add(nm, &p, 0);
  path_put(&p);
  if (err) {
    mntput(nm);
    return;
  }
  m = nm;
  ok = true;
}

mounted_ramfs::~mounted_ramfs() {
  if (!m) return;
  mount_tree_lock();
  mnt_umount_tree(m, UMT_SYNC);
  mount_tree_unlock();
}

