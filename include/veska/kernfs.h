// kernfs: the in-memory tree of named nodes behind /sys. Owners create and
// remove directories, files and links; the VFS sees a tree through a mount
// whose dentries and inodes are made on demand from the nodes.
//
// Every call into an owner's callback runs under an active reference on the
// node, so removal can wait for running callbacks and no callback starts
// after the node was deactivated.
#pragma once
#include <veska/xattr.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/fs.h>
#include <veska/idr.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rbtree.h>
#include <veska/stat.h>
#include <veska/types.h>
#include <veska/wait.h>

struct kernfs_node;
struct kernfs_tree_root;
struct kernfs_open_handle;
struct kernfs_open_list;
struct seq_file;
struct vm_area_struct;
struct vm_ops;

// Kind in the low four bits of kernfs_node::flags, flags above.
#define KERNFS_DIR 0x1u
#define KERNFS_FILE 0x2u
#define KERNFS_LINK 0x4u
#define KERNFS_TYPE_MASK 0xfu
#define KERNFS_ACTIVATED 0x10u
#define KERNFS_NS 0x20u
#define KERNFS_HAS_SEQ_SHOW 0x40u
#define KERNFS_HAS_MMAP 0x80u
#define KERNFS_SUICIDAL 0x400u
#define KERNFS_SUICIDED 0x800u
#define KERNFS_EMPTY_DIR 0x1000u

// The most negative integer plus one: a node at exactly this value is
// inactive with no active reference in flight.
#define KN_DEACTIVATED_BIAS (-2147483647)

// Tree flags.
#define KERNFS_TREE_CREATE_DEACTIVATED 0x1u
#define KERNFS_TREE_EXTRA_OPEN_PERM_CHECK 0x2u

struct kernfs_file_ops {
  int (*seq_show)(seq_file *sf, void *v);
  void *(*seq_start)(seq_file *sf, loff_t *ppos);
  void *(*seq_next)(seq_file *sf, void *v, loff_t *ppos);
  void (*seq_stop)(seq_file *sf, void *v);
  ssize_t (*read)(kernfs_open_handle *of, char *buf, size_t bytes, loff_t off);
  size_t atomic_write_len;  // 0: writes are cut to one page
  bool prealloc;
  ssize_t (*write)(kernfs_open_handle *of, char *buf, size_t bytes, loff_t off);
  int (*mmap)(kernfs_open_handle *of, vm_area_struct *vma);
};

struct kernfs_elem_dir {
  unsigned long subdirs;
  rb_root children;
  kernfs_tree_root *root;
};
struct kernfs_elem_link {
  kernfs_node *target_kn;
};
struct kernfs_elem_file {
  const kernfs_file_ops *ops;
  kernfs_open_list *open;
  loff_t size;
  kernfs_node *notify_next;  // null: not queued
};

struct kernfs_node_attrs {
  inode_attr_change ia_iattr;
  xattr_list xattrs;  // "trusted." attributes
};

struct kernfs_node {
  int count;   // atomic; freed at 0
  int active;  // atomic; < 0: never activated or being removed
  kernfs_node *parent;
  const char *name;
  rb_node rb;  // in the parent's children
  const void *ns;
  unsigned int hash;  // also the readdir position
  union {
    kernfs_elem_dir dir;
    kernfs_elem_link symlink;
    kernfs_elem_file attr;
  };
  void *priv;
  unsigned short flags;
  umode_t mode;
  unsigned int ino;
  kernfs_node_attrs *iattr;
};
#if __SIZEOF_POINTER__ == 4
// kernfs_node_alloc writes each field in turn (nothing clears the record
// first): a new field needs its line there.
static_assert(sizeof(kernfs_node) == 80);
static_assert(sizeof(kernfs_elem_file) >= sizeof(kernfs_elem_dir) &&
              sizeof(kernfs_elem_file) >= sizeof(kernfs_elem_link));
#endif

static inline unsigned kernfs_type(const kernfs_node *kn) { return kn->flags & KERNFS_TYPE_MASK; }

// Switches a directory to namespace-tagged children; only an empty one may.
static inline void kernfs_dir_ns_enable(kernfs_node *kn) {
  WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR || kn->dir.children.top_node);
  kn->flags |= KERNFS_NS;
}

struct kernfs_root_ops {
  int (*remount)(kernfs_tree_root *root, int *flags, char *data);
  int (*show_options)(seq_file *sf, kernfs_tree_root *root);
  int (*mkdir)(kernfs_node *parent, const char *name, umode_t mode);
  int (*rmdir)(kernfs_node *kn);
  int (*rename)(kernfs_node *kn, kernfs_node *new_parent, const char *new_name);
};

struct kernfs_tree_root {
  kernfs_node *kn;
  unsigned int flags;
  ida ino_ida;
  // Every inode number below it is in use (0 is never given), so the search
  // for the lowest free one starts there; under the allocator's lock.
  int ino_floor;
  // The chunk the latest number came from; forgotten at every free. Under
  // the allocator's lock.
  ida_chunk_hint ino_hint;
  const kernfs_root_ops *syscall_ops;
  // Under kernfs_tree_mutex.
  list_head supers;
  waitqueue_head deactivate_waitq;
};

struct kernfs_sb_info {
  super_block *sb;
  kernfs_tree_root *root;
  const void *ns;
  list_head node;  // in root->supers, under kernfs_tree_mutex
};

struct kernfs_open_handle {
  kernfs_node *kn;
  file *file;
  mutex mutex;  // "&of->mutex": one owner callback at a time per open file
  int event;
  list_head list;  // in the node's open list
  char *prealloc_buf;
  size_t atomic_write_len;
  bool mmapped;
  const struct vm_ops *vm_ops;  // the owner's, called through kernfs's
};

struct kernfs_open_list {
  int refcnt;  // atomic
  int event;   // atomic, starts at 1
  waitqueue_head poll;
  list_head files;
};

extern mutex kernfs_tree_mutex;

void __init kernfs_cache_init();

[[nodiscard]] kernfs_tree_root *kernfs_tree_create(const kernfs_root_ops *scops, unsigned int flags, void *priv);
void kernfs_tree_destroy(kernfs_tree_root *root);
[[nodiscard]] kernfs_node *kernfs_dir_create(kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                             const void *ns);
[[nodiscard]] kernfs_node *kernfs_empty_dir_create(kernfs_node *parent, const char *name);
[[nodiscard]] kernfs_node *kernfs_node_create(kernfs_node *parent, const char *name, umode_t mode, unsigned flags);
[[nodiscard]] int kernfs_node_link(kernfs_node *kn);
void kernfs_subtree_activate(kernfs_node *kn);
void kernfs_node_remove(kernfs_node *kn);
int kernfs_remove_child(kernfs_node *parent, const char *name, const void *ns);
bool kernfs_node_remove_self(kernfs_node *kn);
void kernfs_active_restore(kernfs_node *kn);
[[nodiscard]] int kernfs_node_move(kernfs_node *kn, kernfs_node *new_parent, const char *new_name,
                                   const void *new_ns);
[[nodiscard]] kernfs_node *kernfs_find_and_get_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_child_find(kernfs_node *parent, const char *name, const void *ns);
void kernfs_get(kernfs_node *kn);
void kernfs_put(kernfs_node *kn);
kernfs_node *kernfs_active_get(kernfs_node *kn);
void kernfs_active_put(kernfs_node *kn);
[[nodiscard]] kernfs_node *kernfs_parent_get(kernfs_node *kn);
char *kernfs_path(kernfs_node *kn, char *buf, size_t buflen);
[[nodiscard]] int kernfs_node_setattr(kernfs_node *kn, const inode_attr_change *iattr);
unsigned int kernfs_hash_of_name(const char *name, const void *ns);
kernfs_tree_root *kernfs_root_of(kernfs_node *kn);

[[nodiscard]] dentry *kernfs_mount_tree(file_system_type *fs_type, int flags, kernfs_tree_root *root,
                                        unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_sb_kill(super_block *sb);
const void *kernfs_sb_ns(super_block *sb);

// Files and links.
[[nodiscard]] kernfs_node *kernfs_file_create(kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                             const kernfs_file_ops *ops, void *priv, const void *ns);
// The head of each entry of a run of files; a caller's entries (sysfs's
// attributes) begin so.
struct kernfs_file_head {
  const char *name;
  u16 mode;
};
// Files in `parent` for entries[0], entries[1] and on up to a null entry,
// as kernfs_file_create would make them one after another without a tag
// (the same nodes, inode numbers and order), under one hold of the tree
// mutex: entry e's file has e's name, its mode's permission bits, `size`,
// e as its private data and ops[1] when its mode has `ops_bit`, ops[0]
// otherwise. Stops before an entry whose mode has a bit outside
// `mode_mask`, and at the first failure, which it stores in *err (0
// otherwise; the file it failed on is not made). Returns the number made.
[[nodiscard]] int kernfs_file_run_create(kernfs_node *parent, const kernfs_file_head *const *entries,
                                         unsigned mode_mask, unsigned ops_bit, const kernfs_file_ops *const ops[2],
                                         loff_t size, int *err);
[[nodiscard]] kernfs_node *kernfs_link_create(kernfs_node *parent, const char *name, kernfs_node *target);
void kernfs_notify(kernfs_node *kn);
void kernfs_node_unmap(kernfs_node *kn);
