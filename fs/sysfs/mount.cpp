// The "sysfs" file-system type: every mount in one network namespace shares
// one super block over the sysfs tree.
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kernfs.h>
#include <veska/kobject.h>
#include <veska/sysfs.h>

// Sets up one kernfs tree at start-up, publishes its top node as the parent for objects that have
// none, and registers the file-system type that mounts it. Each mount takes a reference on the
// current network namespace, which a new super block keeps until it is killed.
kernfs_node *sysfs_root_node;

namespace {
kernfs_tree_root *sysfs_tree;

// Nothing on sysfs may be executed.

dentry *sysfs_mount_op(file_system_type *fs_type, int flags, const char *, void *) {
  if (!(flags & SBF_KERNEL_MOUNT) && !kobject_ns_may_mount(KOBJ_NS_TYPE_NET)) return ERR_PTR(-EPERM);
  void *ns = kobject_ns_grab_current(KOBJ_NS_TYPE_NET);
  bool new_sb = false;
  dentry *root = kernfs_mount_tree(fs_type, flags, sysfs_tree, SYSFS_MAGIC, &new_sb, ns);
  // A failed mount, or one that reuses an existing super block, must give its namespace reference
  // back or it would leak.
  if (IS_ERR(root) || !new_sb) kobject_ns_drop(KOBJ_NS_TYPE_NET, ns);
  else root->d_sb->s_iflags |= SB_I_NOEXEC;
  return root;
}

void sysfs_sb_kill(super_block *sb) {
  // The tag is read first, since the super block must not be used after kernfs_sb_kill.
  void *ns = (void *)kernfs_sb_ns(sb);
  kernfs_sb_kill(sb);
  kobject_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
    .mount = sysfs_mount_op,
    .kill_sb = sysfs_sb_kill,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {nullptr},
};
}  // namespace

int __init sysfs_root_init() {
  sysfs_tree = kernfs_tree_create(nullptr, KERNFS_TREE_EXTRA_OPEN_PERM_CHECK, nullptr);
  if (IS_ERR(sysfs_tree)) return (int)PTR_ERR(sysfs_tree);
  sysfs_root_node = sysfs_tree->kn;
  int err = register_filesystem(&sysfs_fs_type);
  if (err) {
    kernfs_tree_destroy(sysfs_tree);
    // With null here, creating a top-level directory fails with -ENOENT instead of using a
    // destroyed node.
    sysfs_root_node = nullptr;
    return err;
  }
  return 0;
}
