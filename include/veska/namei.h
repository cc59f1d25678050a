// Path names and the path walk: copying names in, splitting them into
// components, resolving each through the dentry cache, crossing mounts,
// following symbolic links (at most 40 per walk, nested walks included),
// and the permission checks every step makes.
//
//   path p;
//   int err = kern_path("/dev/console", LOOKUP_FOLLOW, &p);
//   if (err) return err;
//   ... use p.dentry ...
//   path_put(&p);
//
// Every lookup returns a referenced path; the caller drops it.
#pragma once
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/fs.h>

// Permission masks of inode_permission. Only the low three take part in the
// mode-bit comparison.
#define MAY_EXEC 0x01
#define MAY_WRITE 0x02
#define MAY_READ 0x04
#define MAY_APPEND 0x08
#define MAY_ACCESS 0x10
#define MAY_OPEN 0x20
#define MAY_CHDIR 0x40
#define MAY_NOT_BLOCK 0x80

// Inode flag of a removed directory.
#define S_DEAD 0x10u

[[nodiscard]] int inode_permission(inode *ino, int mask);
[[nodiscard]] int __inode_permission(inode *ino, int mask);
[[nodiscard]] int generic_permission(inode *ino, int mask);
bool __check_sticky(inode *dir, inode *victim);
static inline bool check_sticky(inode *dir, inode *victim) {
  return (dir->i_mode & S_ISVTX) && __check_sticky(dir, victim);
}
[[nodiscard]] int dentry_may_delete(inode *dir, dentry *victim, bool isdir);
[[nodiscard]] int dentry_may_create(inode *dir, dentry *child);
// The capability over an inode: held, and the inode's owner and group are
// mapped in the caller's user namespace (always, with one namespace).
bool capable_wrt_inode_uidgid(const inode *ino, int cap);

// ---------------------------------------------------------------------------
// Path names.

#define MAXSYMLINKS 40
#define AT_FDCWD (-100)
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_REMOVEDIR 0x200
#define AT_SYMLINK_FOLLOW 0x400
#define AT_NO_AUTOMOUNT 0x800
#define AT_EMPTY_PATH 0x1000

// A kernel copy of one path name. Short names sit right behind the header
// in the same 4096-byte "names_cache" object; names that reach 4080 bytes
// use the whole object and a separate header.
struct pathname {
  const char *name;
  u32 uptr;          // where the name came from; 0 for kernel names
  const void *aname; // always null
  int refcnt;
  char iname[];
};
static_assert(sizeof(pathname) == 16);
#define PATHNAME_INLINE_MAX (PATH_MAX - (int)sizeof(pathname))


[[nodiscard]] pathname *pathname_get_user_flags(u32 uname, unsigned flags, int *empty);
[[nodiscard]] pathname *pathname_get_user(u32 uname);
[[nodiscard]] pathname *pathname_get_kernel(const char *name);
void pathname_put(pathname *name);

// Lookup flags.
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020
#define LOOKUP_RCU 0x0040
#define LOOKUP_NO_REVAL 0x0080
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_JUMPED 0x1000
#define LOOKUP_ROOT 0x2000
#define LOOKUP_EMPTY 0x4000

// Types of the last component.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

struct walk_link {
  struct path link;
  void *cookie;
  const char *name;  // the rest of the outer name; null for a trailing link
  inode *inode;
  unsigned seq;
};

// One walk, on its caller's stack. Walks nest when a file system's
// operation walks another path; the link budget is shared among them.
struct walk_context {
  struct path path;
  hashed_name last;
  struct path root;
  inode *inode;
  unsigned int flags;
  unsigned seq, m_seq;
  int last_type;
  unsigned depth;
  int total_link_count;
  walk_link *stack;
  walk_link internal[2];
  pathname *name;
  walk_context *saved;
  unsigned root_seq;
  int dfd;
  unsigned pending_seq;  // sequence count of the path lookup_cached found
};

void walk_context_enter(walk_context *ctx, int dfd, pathname *name);
void walk_context_leave(walk_context *ctx);
[[nodiscard]] const char *path_walk_start(walk_context *ctx, unsigned flags);
[[nodiscard]] int path_walk_components(const char *name, walk_context *ctx);
[[nodiscard]] int path_walk_one(walk_context *ctx, int step_flags);
[[nodiscard]] int lookup_cached(walk_context *ctx, path *out, inode **inodep);
[[nodiscard]] dentry *lookup_hashed_child(const hashed_name *name, dentry *base, unsigned flags);
[[nodiscard]] dentry *lookup_by_fs(inode *dir, dentry *d, unsigned flags);
[[nodiscard]] dentry *lookup_in_cache_or_alloc(const hashed_name *name, dentry *dir, unsigned flags,
                                               bool *need_lookup);
[[nodiscard]] int path_cross_mounts(path *p, walk_context *ctx);
[[nodiscard]] int path_push_link(walk_context *ctx, path *link, inode *ino, unsigned seq);
[[nodiscard]] const char *path_trailing_link(walk_context *ctx);
[[nodiscard]] int path_walk_complete(walk_context *ctx);
void path_walk_end(walk_context *ctx);
void walk_put_link(walk_context *ctx);
void walk_to_path(walk_context *ctx, path *p);
[[nodiscard]] int walk_dotdot(walk_context *ctx);
[[nodiscard]] int walk_dotdot_lockfree(walk_context *ctx);
[[nodiscard]] int path_walk_unlazy(walk_context *ctx, dentry *child, unsigned seq);
[[nodiscard]] int path_lookup_walk(walk_context *ctx, unsigned flags, path *out);

// Step flags of path_walk_one.
#define WALK_FOLLOW 1
#define WALK_PUT 2

[[nodiscard]] int pathname_lookup(int dfd, pathname *name, unsigned flags, path *out, const path *root);
[[nodiscard]] pathname *pathname_lookup_parent(int dfd, pathname *name, unsigned flags, path *parent,
                                               hashed_name *last, int *type);
[[nodiscard]] int kern_path(const char *name, unsigned flags, path *out);
[[nodiscard]] int vfs_path_lookup(dentry *root, mnt *m, const char *name, unsigned flags, path *out);
// Inline: a stat or open by name goes straight from its call to the walk.
[[nodiscard]] static inline int user_path_at_empty(int dfd, u32 uname, unsigned flags, path *out, int *empty) {
  return pathname_lookup(dfd, pathname_get_user_flags(uname, flags, empty), flags, out, nullptr);
}
static inline int user_path_at(int dfd, u32 uname, unsigned flags, path *out) {
  return user_path_at_empty(dfd, uname, flags, out, nullptr);
}
[[nodiscard]] int kern_path_mountpoint(int dfd, const char *name, path *out, unsigned flags);
[[nodiscard]] int path_mountpoint_user(int dfd, u32 uname, unsigned flags, path *out);
[[nodiscard]] dentry *pathname_create_prepare(int dfd, pathname *name, path *parent, unsigned flags);
[[nodiscard]] dentry *kern_path_create(int dfd, const char *name, path *parent, unsigned flags);
[[nodiscard]] dentry *user_path_create(int dfd, u32 uname, path *parent, unsigned flags);
void done_path_create(path *parent, dentry *d);
[[nodiscard]] dentry *lookup_one_len(const char *name, dentry *base, int len);
int follow_up(path *p);
int follow_down_one(path *p);
[[nodiscard]] int follow_down(path *p);
void lookup_jump_to_path(path *p);

// A call by name is run once more, revalidating every cached entry, when a
// file system answered that its cached handle went stale.
template <typename Body> long retry_estale(unsigned flags, Body body) {
  for (;;) {
    long error = body(flags);
    if (error != -ESTALE || (flags & LOOKUP_REVAL)) return error;
    flags |= LOOKUP_REVAL;
  }
}

// Runs body on the path a user name resolves to, with the stale retry.
template <typename Body> long with_user_path(int dfd, u32 uname, unsigned flags, Body body) {
  return retry_estale(flags, [&](unsigned f) -> long {
    struct path p;
    long error = user_path_at(dfd, uname, f, &p);
    if (error) return error;
    error = body(&p);
    path_put(&p);
    return error;
  });
}

// Symbolic-link bodies.
[[nodiscard]] int readlink_copy(char *ubuf, int buflen, const char *link);
[[nodiscard]] int generic_readlink(dentry *d, char *ubuf, int buflen);
// Bodies in page 0 of the link's page cache (the cookie is that page).
const char *page_follow_link_light(dentry *d, void **cookie);
void page_put_link(inode *ino, void *cookie);
[[nodiscard]] int page_readlink(dentry *d, char *ubuf, int buflen);
// Stores len - 1 bytes of body (len counts the NUL).
[[nodiscard]] int __page_symlink(inode *ino, const char *body, int len, bool nofs);
[[nodiscard]] int page_symlink(inode *ino, const char *body, int len);

extern int sysctl_protected_symlinks;
