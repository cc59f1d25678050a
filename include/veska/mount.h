// Mounts: one super block's tree (from a root dentry of it) placed at a
// directory of another mount. Code outside the mount layer reads only
// mnt_root, mnt_sb and mnt_flags and passes mnt pointers around opaquely.
#pragma once
#include <veska/fs.h>

struct mnt_namespace;
struct mountpoint;

// Mount flags (mnt::mnt_flags).
#define MF_NOSUID 0x1
#define MF_NODEV 0x2
#define MF_NOEXEC 0x4
#define MF_NOATIME 0x8
#define MF_NODIRATIME 0x10
#define MF_RELATIME 0x20
#define MF_READONLY 0x40
#define MF_SHRINKABLE 0x100
#define MF_WRITE_HOLD 0x200
#define MF_SHARED 0x1000
#define MF_UNBINDABLE 0x2000
#define MF_INTERNAL 0x4000
#define MF_LOCKED 0x800000
#define MF_DOOMED 0x1000000
#define MF_SYNC_UMOUNT 0x2000000
#define MF_MARKED 0x4000000
#define MF_UMOUNT 0x8000000
#define MF_ATIME_MASK (MF_NOATIME | MF_NODIRATIME | MF_RELATIME)
#define MF_USER_SETTABLE_MASK 0x7F
#define MF_INTERNAL_FLAGS 0x7005200

// Copy flags of mnt_clone and mnt_copy_tree.
#define MCOPY_EXPIRE 0x1
#define MCOPY_SLAVE 0x2
#define MCOPY_UNBINDABLE 0x4
#define MCOPY_MAKE_SHARED 0x8
#define MCOPY_PRIVATE 0x10
#define MCOPY_SHARED_TO_SLAVE 0x20
#define MCOPY_NS_FILE 0x80

// mnt_umount_tree flags.
#define UMT_SYNC 0x1
#define UMT_PROPAGATE 0x2
#define UMT_CONNECTED 0x4

// A pin that something holding on to a mount or a super block releases
// when that object goes away.
struct fs_pin {
  waitqueue_head wait;
  int done;
  hlist_node s_list;
  hlist_node m_list;
  void (*kill)(fs_pin *pin);
};

struct mnt {
  hlist_node mnt_hash;
  mnt *mnt_parent;
  dentry *mnt_mountpoint;
  dentry *mnt_root;  // public
  super_block *mnt_sb;  // public
  int mnt_flags;  // public
  union {
    deferred_callback mnt_rcu;
    struct {
      mnt *next;
      void *unused;
    } mnt_llist;
  };
  int mnt_count;    // plain: one processor, no preemption inside the updates
  int mnt_writers;
  list_head mnt_mounts;  // children, in attach order
  list_head mnt_child;   // in the parent's mnt_mounts
  list_head mnt_instance;  // in the super block's s_mounts
  const char *mnt_devname;
  list_head mnt_list;  // in the namespace
  list_head mnt_expire;
  list_head mnt_share;
  list_head mnt_slave_list;
  list_head mnt_slave;
  mnt *mnt_master;
  mnt_namespace *mnt_ns;
  mountpoint *mnt_mp;
  hlist_node mnt_mp_list;
  hlist_head mnt_fsnotify_marks;
  u32 mnt_fsnotify_mask;
  int mnt_id;
  int mnt_group_id;
  int mnt_expiry_mark;
  hlist_head mnt_pins;
  fs_pin mnt_umount;
  dentry *mnt_ex_mountpoint;
};

struct mountpoint {
  hlist_node m_hash;
  dentry *m_dentry;
  hlist_head m_list;
  int m_count;
};

// The namespace value of kernel-internal mounts: no namespace record has it,
// and mntput never releases a mount that carries it.
#define MNT_NS_INTERNAL ((mnt_namespace *)1)
