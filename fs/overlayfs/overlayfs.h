// The overlay file system's shared records and helpers: one writable upper
// directory tree over read-only lower trees. Reads go to the topmost layer
// that has a name; changes go to the upper layer only, after copy-up,
// with whiteouts hiding removed lower names and opaque marks hiding lower
// directories. Everything below runs on the real layers' own operations.
#pragma once
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/read_write.h>
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/mount.h>
#include <veska/rbtree.h>
#include <veska/rcupdate.h>
#include <veska/stat.h>

namespace ovl {

constexpr unsigned long OVERLAYFS_SUPER_MAGIC = 0x794c7630;
constexpr unsigned OVL_MAX_LOWER = 500;
constexpr int OVL_MAX_STACK = 2;
constexpr loff_t OVL_MAX_FILESIZE = (1LL << 43) - 1;

#define OVL_XATTR_PREFIX "trusted.overlay."
#define OVL_XATTR_OPAQUE OVL_XATTR_PREFIX "opaque"
constexpr size_t OVL_XATTR_PREFIX_LEN = sizeof OVL_XATTR_PREFIX - 1;
static_assert(OVL_XATTR_PREFIX_LEN == 16);

// The super block's private data.
struct ovl_mount_info {
  mnt *upper_mnt;
  unsigned numlower;
  mnt **lower_mnt;
  dentry *workdir;  // "work" inside the given work directory, or none
  long namelen;     // longest name any lower layer allows
  char *lowerdir;
  char *upperdir;
  char *workdir_opt;
  const cred *creator_cred;
};

struct ovl_dir_listing;

// A dentry's layer record (its d_fsdata).
struct ovl_dentry_info {
  dentry *upper;  // set once, then read without locks
  ovl_dir_listing *cache;
  u64 version;
  bool opaque;
  unsigned numlower;
  deferred_callback rcu;
  path lower[];  // topmost lower layer first
};

// Layer kinds of a name.
constexpr unsigned OVL_PATH_PURE = 1;
constexpr unsigned OVL_PATH_UPPER = 2;
constexpr unsigned OVL_PATH_MERGE = 4;
static inline bool ovl_kind_upper_only(unsigned k) { return (k & OVL_PATH_UPPER) && (k & OVL_PATH_PURE); }
static inline bool ovl_kind_merge_or_lower(unsigned k) { return (k & OVL_PATH_MERGE) || !(k & OVL_PATH_UPPER); }

static inline ovl_mount_info *OVL_FS(const super_block *sb) { return static_cast<ovl_mount_info *>(sb->s_fs_info); }
static inline ovl_dentry_info *OVL_E(const dentry *d) { return static_cast<ovl_dentry_info *>(d->d_fsdata); }

// Mount, layers and lookup.
ovl_dentry_info *ovl_alloc_entry(unsigned numlower);
unsigned ovl_layer_kind_of(dentry *d);
unsigned ovl_real_path(dentry *d, path *out);
void ovl_upper_path(dentry *d, path *out);
void ovl_lower_path(dentry *d, path *out);
dentry *ovl_upper_dentry(dentry *d);
dentry *ovl_lower_dentry(dentry *d);
dentry *ovl_real_dentry(dentry *d);
int ovl_next_layer(int idx, dentry *d, path *out);
int ovl_want_write(dentry *d);
void ovl_drop_write(dentry *d);
const cred *ovl_override_creds(super_block *sb);
dentry *ovl_workdir(dentry *d);
void ovl_dentry_update(dentry *d, dentry *upper);
void ovl_dentry_version_inc(dentry *d);
u64 ovl_dentry_version_get(dentry *d);
bool ovl_is_whiteout(const dentry *d);
bool ovl_is_opaque_dir(dentry *d);
bool ovl_dentry_is_opaque(dentry *d);
void ovl_dentry_set_opaque(dentry *d, bool opaque);
ovl_dir_listing *ovl_dir_cache(dentry *d);
void ovl_set_dir_cache(dentry *d, ovl_dir_listing *cache);
dentry *ovl_dir_lookup(inode *dir, dentry *d, unsigned flags);
int ovl_path_lookup_real(dentry *dir, const char *name, int len, dentry **out);

// Inodes and attributes.
inode *ovl_inode_new(super_block *sb, umode_t mode, ovl_dentry_info *oe);
void ovl_copy_attrs(inode *to, const inode *from);
int ovl_inode_setattr(dentry *d, inode_attr_change *attr);
inode *ovl_select_inode(dentry *d, unsigned flags);
extern const inode_operations ovl_dir_inode_operations;

// Creating, removing and renaming.
int ovl_create_in_dir(inode *dir, dentry *newd, const inode_stat *attr, const char *link, dentry *hardlink);
void ovl_cleanup(inode *dir, dentry *d);
int ovl_lock_work_and_upper(dentry *workdir, dentry *upperdir);
dentry *ovl_temp_lookup(dentry *workdir);
int ovl_mark_opaque(dentry *upper);
void ovl_unmark_opaque(dentry *upper);
int ovl_dir_attrs(mnt *m, dentry *d, inode_stat *stat);
int ovl_create(inode *dir, dentry *d, umode_t mode, bool excl);
int ovl_mkdir(inode *dir, dentry *d, umode_t mode);
int ovl_symlink(inode *dir, dentry *d, const char *target);
int ovl_mknod(inode *dir, dentry *d, umode_t mode, dev_t rdev);
int ovl_link(dentry *old, inode *dir, dentry *newd);
int ovl_unlink(inode *dir, dentry *d);
int ovl_rmdir(inode *dir, dentry *d);
int ovl_rename(inode *olddir, dentry *old, inode *newdir, dentry *newd, unsigned flags);

// Merged directory listings.
struct ovl_listing_entry {
  u32 len;
  u32 type;
  u64 ino;
  list_head l_node;
  rb_node node;
  ovl_listing_entry *next_maybe_whiteout;
  bool is_whiteout;
  char name[];
};
struct ovl_dir_listing {
  long refcount;
  u64 version;
  list_head entries;
};
extern const file_operations ovl_dir_operations;
int ovl_dir_check_empty(dentry *d, list_head *list);
void ovl_whiteouts_remove(dentry *upper, list_head *list);
void ovl_cache_free(list_head *list);
void ovl_work_entry_remove(inode *dir, mnt *m, dentry *d, int level);
file *ovl_open_real(const path *p, unsigned flags);

// Copy-up.
int ovl_copy_up_name(dentry *d);
int ovl_copy_up_entry(dentry *parent, dentry *d, const path *lowerpath, inode_stat *attr);
int ovl_copy_xattrs(dentry *old, dentry *newd);
int ovl_apply_attrs(dentry *upper, const inode_stat *attr);

}  // namespace ovl
