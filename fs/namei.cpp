// The path walk: names copied in, split into components, resolved through
// the dentry cache (the file system's lookup only on a miss), mounts
// crossed both ways, symbolic links followed at most 40 times per walk.
//
// Reference convention inside a walk: the walk's current path holds one
// reference on its dentry and mount. A path found for the next step holds
// a dentry reference, and a mount reference only when its mount differs
// from the walk's (walk_to_path drops accordingly). Every stacked link
// holds both. The root holds both unless the caller fixed it.
//
// Every walk is first tried lock-free (LOOKUP_RCU): no references, each
// value read from a dentry confirmed by its sequence count. A step that
// would sleep, or a count that moved, leaves lock-free mode by taking the
// references (path_walk_unlazy); when even that fails the wrappers run the
// walk again with references from the start, and after a stale answer of
// a file system (-ESTALE) once more revalidating every cached entry.
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>

// On by default: a link planted in a sticky world-writable directory
// (/tmp) is followed only by its owner or when the directory's owner
// planted it; "protected_symlinks" can turn it off.
int sysctl_protected_symlinks = 1;

// ---------------------------------------------------------------------------
// Path names.

namespace {

// A user name that filled the inline area: the whole object holds the name
// and a separate header describes it. Out of line, so the short names'
// path saves fewer registers.
noinline pathname *pathname_get_user_long(pathname *result, u32 uname, long *lenp) {
  char *kname = (char *)result;
  result = (pathname *)kzalloc(offsetof(pathname, iname) + 1, GFP_KERNEL);
  if (!result) {
    kmem_cache_free(names_cachep, kname);
    return (pathname *)ERR_PTR(-ENOMEM);
  }
  result->name = kname;
  long len = strncpy_from_user(kname, uname, PATH_MAX);
  if (len < 0 || len == PATH_MAX) {
    kmem_cache_free(names_cachep, kname);
    kfree(result);
    return (pathname *)ERR_PTR(len < 0 ? len : -ENAMETOOLONG);
  }
  *lenp = len;
  return result;
}

}  // namespace

pathname *pathname_get_user_flags(u32 uname, unsigned flags, int *empty) {
  pathname *result = (pathname *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
  if (!result) return (pathname *)ERR_PTR(-ENOMEM);
  char *kname = result->iname;
  result->name = kname;
  long len = strncpy_from_user(kname, uname, PATHNAME_INLINE_MAX);
  if (len < 0) {
    kmem_cache_free(names_cachep, result);
    return (pathname *)ERR_PTR(len);
  }
  if (len == PATHNAME_INLINE_MAX) {
    result = pathname_get_user_long(result, uname, &len);
    if (IS_ERR(result)) return result;
  }
  result->refcnt = 1;
  if (!len) {
    if (empty) *empty = 1;
    if (!(flags & LOOKUP_EMPTY)) {
      pathname_put(result);
      return (pathname *)ERR_PTR(-ENOENT);
    }
  }
  result->uptr = uname;
  result->aname = nullptr;
  return result;
}

pathname *pathname_get_user(u32 uname) { return pathname_get_user_flags(uname, 0, nullptr); }

namespace {

// A kernel name without its NUL in the inline area: the whole object holds
// it under a separate header, or it is too long.
noinline pathname *pathname_get_kernel_long(pathname *object, const char *name) {
  size_t len = strlen(name) + 1;
  if (len > PATH_MAX) {
    kmem_cache_free(names_cachep, object);
    return (pathname *)ERR_PTR(-ENAMETOOLONG);
  }
  char *kname = (char *)object;
  pathname *result = (pathname *)kzalloc(offsetof(pathname, iname), GFP_KERNEL);
  if (!result) {
    kmem_cache_free(names_cachep, kname);
    return (pathname *)ERR_PTR(-ENOMEM);
  }
  memcpy(kname, name, len);
  result->name = kname;
  result->uptr = 0;
  result->aname = nullptr;
  result->refcnt = 1;
  return result;
}

// Copies the name and its NUL into the inline area, measuring as it goes;
// false when the NUL is not within the area's bytes. A word-aligned name
// goes a word at a time: the word that holds the NUL lies in the same page
// as the NUL, and the bytes it brings in behind the NUL are never read.
static_assert(offsetof(pathname, iname) % 4 == 0 && PATHNAME_INLINE_MAX % 4 == 0);
__always_inline bool pathname_copy_inline(char *dst, const char *name) {
  if (!((uintptr_t)name & 3)) {
    const u32 *src = (const u32 *)name;
    u32 *out = (u32 *)dst, *end = (u32 *)(dst + PATHNAME_INLINE_MAX);
    do {
      u32 w = *src++;
      *out++ = w;
      if ((w - 0x01010101u) & ~w & 0x80808080u) return true;
    } while (out != end);
    return false;
  }
  for (char *end = dst + PATHNAME_INLINE_MAX; dst != end; dst++, name++) {
    char c = *name;
    *dst = c;
    if (!c) return true;
  }
  return false;
}

}  // namespace

pathname *pathname_get_kernel(const char *name) {
  pathname *result = (pathname *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
  if (!result) return (pathname *)ERR_PTR(-ENOMEM);
  if (!pathname_copy_inline(result->iname, name)) return pathname_get_kernel_long(result, name);
  result->name = result->iname;
  result->uptr = 0;
  result->aname = nullptr;
  result->refcnt = 1;
  return result;
}

void pathname_put(pathname *name) {
  BUG_ON(name->refcnt <= 0);
  if (--name->refcnt > 0) return;
  if (name->name != name->iname) {
    kmem_cache_free(names_cachep, (void *)name->name);
    kfree(name);
  } else {
    kmem_cache_free(names_cachep, name);
  }
}

// ---------------------------------------------------------------------------
// Walk contexts.

namespace {

inline bool d_can_lookup(const dentry *d) { return d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }

inline u32 hash_step(u32 hash, unsigned char c) { return (hash + ((u32)c << 4) + (c >> 4)) * 11; }

inline bool lockfree(const walk_context *ctx) { return ctx->flags & LOOKUP_RCU; }

void walk_root_get(walk_context *ctx) { fs_get_root(current->fs, &ctx->root); }

// Reads one of the task's directories without references, consistent with
// its dentry's sequence count.
// On this one processor the record changes between two reads only through
// code that runs here in between, so the count's reads need no barrier
// instruction, only the compiler's order (as for a dentry's count).
__always_inline unsigned fs_path_lockfree(const path *which, path *out) {
  fs_struct *fs = current->fs;
  unsigned s, seq;
  do {
    while ((s = __atomic_load_n(&fs->seq, __ATOMIC_RELAXED)) & 1) barrier();
    barrier();
    *out = *which;
    seq = d_read_seqbegin(out->dentry);
  } while (__atomic_load_n(&fs->seq, __ATOMIC_RELAXED) != s);
  return seq;
}

void walk_root_lockfree(walk_context *ctx) {
  if (!ctx->root.mnt) ctx->root_seq = fs_path_lockfree(&current->fs->root, &ctx->root);
}

// A dentry reference unless the dentry is dead: lockref_get_not_dead
// inline (its lock takes no room and no time on this one processor).
__always_inline bool dentry_get_not_dead(dentry *d) {
  if (d->d_lockref.count < 0) return false;
  d->d_lockref.count++;
  return true;
}

// Takes the references a lock-free walk did without: the mount while the
// mount sequence still holds, the dentry unless it is dead and unchanged.
// Whatever could not be taken is cleared so nothing drops it later.
__always_inline bool path_legitimize(walk_context *ctx, path *p, unsigned seq) {
  if (!p->mnt) return true;
  mntget(p->mnt);
  if (read_seqretry(&mount_seq_lock, ctx->m_seq)) {
    mntput(p->mnt);
    p->mnt = nullptr;
    p->dentry = nullptr;
    return false;
  }
  if (!dentry_get_not_dead(p->dentry)) {
    p->dentry = nullptr;
    return false;
  }
  return !d_read_seqretry(p->dentry, seq);
}

// Drops a found path as the convention above says it is held.
void path_put_conditional(path *p, walk_context *ctx) {
  dput(p->dentry);
  if (p->mnt != ctx->path.mnt) mntput(p->mnt);
}

}  // namespace

void walk_context_enter(walk_context *ctx, int dfd, pathname *name) {
  walk_context *old = current->walk_ctx;
  ctx->stack = ctx->internal;
  ctx->dfd = dfd;
  ctx->name = name;
  ctx->total_link_count = old ? old->total_link_count : 0;
  ctx->saved = old;
  ctx->depth = 0;
  current->walk_ctx = ctx;
}

void walk_context_leave(walk_context *ctx) {
  walk_context *old = ctx->saved;
  current->walk_ctx = old;
  if (old) old->total_link_count = ctx->total_link_count;
  if (ctx->stack != ctx->internal) kfree(ctx->stack);
}

void walk_to_path(walk_context *ctx, path *p) {
  if (!lockfree(ctx)) {
    dput(ctx->path.dentry);
    if (ctx->path.mnt != p->mnt) mntput(ctx->path.mnt);
  }
  ctx->path = *p;
}

void walk_put_link(walk_context *ctx) {
  walk_link *last = ctx->stack + --ctx->depth;
  inode *ino = last->inode;
  if (last->cookie && ino->i_op->put_link) ino->i_op->put_link(ino, last->cookie);
  last->cookie = nullptr;
  if (!lockfree(ctx)) {
    if (last->link.dentry) dput(last->link.dentry);
    if (last->link.mnt) mntput(last->link.mnt);
  }
}

namespace {

void drop_links(walk_context *ctx) {
  for (unsigned i = ctx->depth; i-- > 0;) {
    walk_link *l = ctx->stack + i;
    if (l->cookie && l->inode->i_op->put_link) l->inode->i_op->put_link(l->inode, l->cookie);
    l->cookie = nullptr;
  }
}

}  // namespace

namespace {

// The end of most lock-free walks: no links stacked, no root of its own,
// only the current path to take.
inline int unlazy_current_only(walk_context *ctx) {
  ctx->flags &= ~LOOKUP_RCU;
  mntget(ctx->path.mnt);
  if (read_seqretry(&mount_seq_lock, ctx->m_seq)) {
    mntput(ctx->path.mnt);
    ctx->path = {};
    return -ECHILD;
  }
  if (!dentry_get_not_dead(ctx->path.dentry)) {
    ctx->path.dentry = nullptr;
    return -ECHILD;
  }
  return d_read_seqretry(ctx->path.dentry, ctx->seq) ? -ECHILD : 0;
}

inline bool only_current(const walk_context *ctx) {
  return !ctx->depth && (!ctx->root.mnt || (ctx->flags & LOOKUP_ROOT));
}

}  // namespace

namespace {

// The stacked links' references, bottom first. False after a failure: the
// cookies are released and the depth is where path_walk_end must stop.
noinline bool unlazy_links(walk_context *ctx) {
  for (unsigned i = 0; i < ctx->depth; i++) {
    walk_link *l = ctx->stack + i;
    if (!path_legitimize(ctx, &l->link, l->seq)) {
      drop_links(ctx);
      ctx->depth = i + 1;
      return false;
    }
  }
  return true;
}

// The root's references failed: drop what was taken of it and the child.
noinline void unlazy_root_failed(walk_context *ctx, dentry *child) {
  if (ctx->root.mnt && !ctx->root.dentry) mntput(ctx->root.mnt);
  else if (ctx->root.dentry) path_put(&ctx->root);
  ctx->root = {};
  if (child) dput(child);
}

}  // namespace

int path_walk_unlazy(walk_context *ctx, dentry *child, unsigned seq) {
  BUG_ON(!lockfree(ctx));
  if (!child && only_current(ctx)) return unlazy_current_only(ctx);
  ctx->flags &= ~LOOKUP_RCU;
  if (ctx->depth && !unlazy_links(ctx)) goto fail_path;
  {
    // The current path; its mount and dentry are taken separately so a
    // failure leaves exactly what was taken for path_walk_end to drop.
    mntget(ctx->path.mnt);
    if (read_seqretry(&mount_seq_lock, ctx->m_seq)) {
      mntput(ctx->path.mnt);
      goto fail_path;
    }
    if (!dentry_get_not_dead(ctx->path.dentry)) {
      ctx->path.dentry = nullptr;
      goto fail;
    }
    if (!child) {
      if (d_read_seqretry(ctx->path.dentry, ctx->seq)) goto fail;
    } else {
      if (!dentry_get_not_dead(child)) goto fail;
      if (d_read_seqretry(child, seq)) {
        dput(child);
        goto fail;
      }
    }
    if (ctx->root.mnt && !(ctx->flags & LOOKUP_ROOT)) {
      if (!path_legitimize(ctx, &ctx->root, ctx->root_seq)) {
        unlazy_root_failed(ctx, child);
        goto fail;
      }
    }
    return 0;
  }
fail_path:
  ctx->path = {};
fail:
  if (!(ctx->flags & LOOKUP_ROOT)) ctx->root = {};
  return -ECHILD;
}

namespace {

// Every start but the lock-free one from the root or the working directory.
noinline const char *path_walk_start_slow(walk_context *ctx, unsigned flags, const char *s) {
  bool rcu = flags & LOOKUP_RCU;
  if (flags & LOOKUP_ROOT) {
    dentry *root = ctx->root.dentry;
    inode *ino = root->d_inode;
    if (*s) {
      if (!d_can_lookup(root)) return (const char *)ERR_PTR(-ENOTDIR);
      int err = inode_permission(ino, MAY_EXEC);
      if (err) return (const char *)ERR_PTR(err);
    }
    ctx->path = ctx->root;
    ctx->inode = ino;
    if (rcu) {
      ctx->seq = ctx->root_seq = d_read_seqbegin(root);
      ctx->m_seq = read_seqbegin(&mount_seq_lock);
    } else {
      path_get(&ctx->path);
    }
    return s;
  }
  ctx->root.mnt = nullptr;
  ctx->root.dentry = nullptr;
  ctx->m_seq = read_seqbegin(&mount_seq_lock);
  if (*s == '/') {
    if (rcu) {
      walk_root_lockfree(ctx);
      ctx->seq = ctx->root_seq;
      ctx->path = ctx->root;
    } else {
      walk_root_get(ctx);
      ctx->path = ctx->root;
      path_get(&ctx->path);
    }
  } else if (ctx->dfd == AT_FDCWD) {
    if (rcu) ctx->seq = fs_path_lockfree(&current->fs->pwd, &ctx->path);
    else fs_get_pwd(current->fs, &ctx->path);
  } else {
    fd_handle h = fd_lookup_raw((unsigned)ctx->dfd);
    file *f = fd_handle_file(h);
    ctx->path = {};
    if (!f) return (const char *)ERR_PTR(-EBADF);
    if (*s && !d_can_lookup(f->f_path.dentry)) {
      fd_handle_put(h);
      return (const char *)ERR_PTR(-ENOTDIR);
    }
    ctx->path = f->f_path;
    if (rcu) ctx->seq = d_read_seqbegin(ctx->path.dentry);
    else path_get(&ctx->path);
    fd_handle_put(h);
  }
  ctx->inode = ctx->path.dentry->d_inode;
  if (rcu && d_read_seqretry(ctx->path.dentry, ctx->seq)) {
    ctx->path = {};
    ctx->root = {};
    return (const char *)ERR_PTR(-ECHILD);
  }
  return s;
}

}  // namespace

const char *path_walk_start(walk_context *ctx, unsigned flags) {
  const char *s = ctx->name->name;
  ctx->last_type = LAST_ROOT;
  ctx->flags = flags | LOOKUP_JUMPED | LOOKUP_PARENT;
  ctx->depth = 0;
  // The common start, without a frame: lock-free from the process's root
  // or its working directory.
  if ((flags & (LOOKUP_ROOT | LOOKUP_RCU)) != LOOKUP_RCU || (*s != '/' && ctx->dfd != AT_FDCWD))
    return path_walk_start_slow(ctx, flags, s);
  ctx->root.mnt = nullptr;
  ctx->root.dentry = nullptr;
  ctx->m_seq = read_seqbegin(&mount_seq_lock);
  if (*s == '/') {
    ctx->root_seq = fs_path_lockfree(&current->fs->root, &ctx->root);
    ctx->seq = ctx->root_seq;
    ctx->path = ctx->root;
  } else {
    ctx->seq = fs_path_lockfree(&current->fs->pwd, &ctx->path);
  }
  ctx->inode = ctx->path.dentry->d_inode;
  if (d_read_seqretry(ctx->path.dentry, ctx->seq)) {
    ctx->path = {};
    ctx->root = {};
    return (const char *)ERR_PTR(-ECHILD);
  }
  return s;
}

namespace {

// Fetches the body of the top link; moves the walk to the root for an
// absolute body. Null: nothing further to walk from the body itself.
const char *get_link(walk_context *ctx) {
  walk_link *last = ctx->stack + ctx->depth - 1;
  dentry *d = last->link.dentry;
  inode *ino = last->inode;
  BUG_ON(lockfree(ctx));
  touch_atime(&last->link);
  cond_resched();
  ctx->last_type = LAST_BIND;
  const char *res = ino->i_link;
  if (!res) {
    res = ino->i_op->follow_link(d, &last->cookie);
    if (IS_ERR_OR_NULL(res)) {
      last->cookie = nullptr;
      return res;
    }
  }
  if (*res == '/') {
    if (!ctx->root.mnt) walk_root_get(ctx);
    path_put(&ctx->path);
    ctx->path = ctx->root;
    path_get(&ctx->path);
    ctx->inode = ctx->path.dentry->d_inode;
    ctx->flags |= LOOKUP_JUMPED;
    while (*++res == '/') {
    }
  }
  if (!*res) res = nullptr;
  return res;
}

// The mounted flag of a dentry says something may sit on it; the lookup
// decides for this mount.
void path_follow_mounts(path *p) {
  while (d_mountpoint(p->dentry)) {
    mnt *m = mnt_lookup_child(p);
    if (!m) break;
    dput(p->dentry);
    mntput(p->mnt);
    p->mnt = m;
    p->dentry = dget(m->mnt_root);
  }
}

bool path_is_connected(const path *p) {
  if (p->mnt->mnt_root == p->mnt->mnt_sb->s_root) return true;
  return dentry_is_subdir(p->dentry, p->mnt->mnt_root);
}

// An automount point: the file system makes the mount, the mount layer
// attaches it. Counts against the walk's link budget.
int follow_automount(path *p, walk_context *ctx, bool *need_mntput) {
  if (!p->dentry->d_op || !p->dentry->d_op->d_automount) return -EREMOTE;
  if (!(ctx->flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
      p->dentry->d_inode)
    return -EISDIR;
  if (ctx->total_link_count++ >= MAXSYMLINKS) return -ELOOP;
  mnt *m = p->dentry->d_op->d_automount(p);
  if (IS_ERR(m)) {
    if (PTR_ERR(m) == -EISDIR && (ctx->flags & LOOKUP_PARENT)) return -EREMOTE;
    return (int)PTR_ERR(m);
  }
  if (!m) return 0;  // a mount appeared meanwhile: look again
  if (!*need_mntput) {
    mntget(p->mnt);
    *need_mntput = true;
  }
  int err = mount_automount_finish(m, p);
  if (err == -EBUSY) return 0;
  if (err) return err;
  path_put(p);
  p->mnt = m;
  p->dentry = dget(m->mnt_root);
  return 0;
}

}  // namespace

int path_cross_mounts(path *p, walk_context *ctx) {
  mnt *start = p->mnt;
  bool need_mntput = false;
  int ret = 0;
  unsigned managed;
  while ((managed = p->dentry->d_flags) & DCACHE_MANAGED_DENTRY) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      ret = p->dentry->d_op->d_manage(p->dentry, false);
      if (ret < 0) break;
    }
    if (managed & DCACHE_MOUNTED) {
      mnt *m = mnt_lookup_child(p);
      if (m) {
        dput(p->dentry);
        if (need_mntput) mntput(p->mnt);
        p->mnt = m;
        p->dentry = dget(m->mnt_root);
        need_mntput = true;
        continue;
      }
    }
    if (!(managed & DCACHE_NEED_AUTOMOUNT)) break;
    ret = follow_automount(p, ctx, &need_mntput);
    if (ret < 0) break;
  }
  if (need_mntput && p->mnt == start) mntput(p->mnt);
  if (ret == -EISDIR || !ret) ret = 0;
  if (need_mntput) ctx->flags |= LOOKUP_JUMPED;
  if (ret < 0) path_put_conditional(p, ctx);
  return ret;
}

dentry *lookup_by_fs(inode *dir, dentry *d, unsigned flags) {
  if (dir->i_flags & S_DEAD) {
    dput(d);
    return (dentry *)ERR_PTR(-ENOENT);
  }
  dentry *old = dir->i_op->lookup(dir, d, flags);
  if (old) {
    dput(d);
    return old;
  }
  return d;
}

namespace {

// A cached entry that asks to be revalidated: itself when valid, the error,
// or null once it is invalidated and dropped.
dentry *cached_revalidate(dentry *d, unsigned flags) {
  int st = d->d_op->d_revalidate(d, flags);
  if (st > 0) return d;
  if (st < 0) {
    dput(d);
    return (dentry *)ERR_PTR(st);
  }
  d_invalidate(d);
  dput(d);
  return nullptr;
}

}  // namespace

dentry *lookup_in_cache_or_alloc(const hashed_name *name, dentry *dir, unsigned flags, bool *need_lookup) {
  *need_lookup = false;
  dentry *d = d_lookup(dir, name);
  if (d && (d->d_flags & DCACHE_OP_REVALIDATE)) d = cached_revalidate(d, flags);
  if (d) return d;
  d = d_alloc(dir, name);
  if (!d) return (dentry *)ERR_PTR(-ENOMEM);
  *need_lookup = true;
  return d;
}

namespace {

// A cached entry that asks to be revalidated, as lookup_in_cache_or_alloc
// treats it: kept when valid, an error returned, or invalidated and looked
// up for real.
noinline dentry *lookup_hashed_child_reval(const hashed_name *name, dentry *base, unsigned flags, dentry *d) {
  d = cached_revalidate(d, flags);
  if (d) return d;
  d = d_alloc(base, name);
  if (!d) return (dentry *)ERR_PTR(-ENOMEM);
  return lookup_by_fs(base->d_inode, d, flags);
}

}  // namespace

// lookup_in_cache_or_alloc and lookup_by_fs in one frame for the common
// cases: an entry with nothing to revalidate, or none.
dentry *lookup_hashed_child(const hashed_name *name, dentry *base, unsigned flags) {
  dentry *d = d_lookup(base, name);
  if (d) {
    if (!(d->d_flags & DCACHE_OP_REVALIDATE)) return d;
    return lookup_hashed_child_reval(name, base, flags, d);
  }
  d = d_alloc(base, name);
  if (!d) return (dentry *)ERR_PTR(-ENOMEM);
  return lookup_by_fs(base->d_inode, d, flags);
}

namespace {

// Crosses mounts without references; false when lock-free mode cannot go on.
bool cross_mounts_lockfree(walk_context *ctx, path *p, inode **inodep, unsigned *seqp) {
  for (;;) {
    unsigned managed = p->dentry->d_flags;
    if (managed & DCACHE_MANAGE_TRANSIT) {
      int ret = p->dentry->d_op->d_manage(p->dentry, true);
      if (ret) return ret == -EISDIR;
    }
    if (!d_mountpoint(p->dentry)) return !(managed & DCACHE_NEED_AUTOMOUNT);
    mnt *m = mnt_hash_lookup(p->mnt, p->dentry);
    if (!m) break;
    p->mnt = m;
    p->dentry = m->mnt_root;
    ctx->flags |= LOOKUP_JUMPED;
    *seqp = d_read_seqbegin(p->dentry);
    *inodep = p->dentry->d_inode;
  }
  return !read_seqretry(&mount_seq_lock, ctx->m_seq) && !(p->dentry->d_flags & DCACHE_NEED_AUTOMOUNT);
}

}  // namespace

namespace {

// The end of a cached lookup with a reference on d: a negative entry is
// -ENOENT; a mount, automount or transit point is crossed.
__always_inline int lookup_cached_tail(walk_context *ctx, path *out, inode **inodep, dentry *d) {
  if (d_is_negative(d)) {
    dput(d);
    return -ENOENT;
  }
  out->mnt = ctx->path.mnt;
  out->dentry = d;
  // Nothing to cross (no mount, automount or transit flag): the call
  // would change nothing.
  if (d->d_flags & DCACHE_MANAGED_DENTRY) {
    int err = path_cross_mounts(out, ctx);
    if (err < 0) return err;
  }
  *inodep = out->dentry->d_inode;
  ctx->pending_seq = 0;
  return 0;
}

// The lock-free form, out of line: the referenced one, which the walk
// uses after a link body was fetched, then saves fewer registers.
noinline int lookup_cached_lockfree(walk_context *ctx, path *out, inode **inodep) {
  dentry *parent = ctx->path.dentry;
  unsigned seq;
  dentry *d = dentry_lookup_lockfree(parent, &ctx->last, &seq);
  if (!d) {
    if (path_walk_unlazy(ctx, nullptr, 0)) return -ECHILD;
    return 1;
  }
  inode *ino = d->d_inode;
  bool negative = d_is_negative(d);
  if (d_read_seqretry(d, seq) || d_read_seqretry(parent, ctx->seq)) return -ECHILD;
  int status = 1;
  if (d->d_flags & DCACHE_OP_REVALIDATE) status = d->d_op->d_revalidate(d, ctx->flags);
  if (status > 0) {
    if (negative) return -ENOENT;
    out->mnt = ctx->path.mnt;
    out->dentry = d;
    *inodep = ino;
    unsigned found_seq = seq;
    if (cross_mounts_lockfree(ctx, out, inodep, &seq)) {
      ctx->pending_seq = seq;
      return 0;
    }
    // Cross again from the found dentry, this time with references.
    if (path_walk_unlazy(ctx, d, found_seq)) return -ECHILD;
    return lookup_cached_tail(ctx, out, inodep, d);
  }
  if (path_walk_unlazy(ctx, d, seq)) return -ECHILD;
  if (status == -ECHILD) status = d->d_op->d_revalidate(d, ctx->flags);
  if (status < 0) {
    dput(d);
    return status;
  }
  if (!status) {
    d_invalidate(d);
    dput(d);
    return 1;
  }
  return lookup_cached_tail(ctx, out, inodep, d);
}

// A revalidation that did not answer "valid": its error, or 1 after the
// entry was invalidated (look it up for real).
noinline int lookup_cached_reval_failed(dentry *d, int st) {
  if (!st) d_invalidate(d);
  dput(d);
  return st < 0 ? st : 1;
}

}  // namespace

int lookup_cached(walk_context *ctx, path *out, inode **inodep) {
  if (lockfree(ctx)) return lookup_cached_lockfree(ctx, out, inodep);
  dentry *d = dentry_lookup_hashed(ctx->path.dentry, &ctx->last);
  if (!d) return 1;
  if ((d->d_flags & DCACHE_OP_REVALIDATE) && !(ctx->flags & LOOKUP_NO_REVAL)) {
    int st = d->d_op->d_revalidate(d, ctx->flags);
    if (st <= 0) return lookup_cached_reval_failed(d, st);
  }
  return lookup_cached_tail(ctx, out, inodep, d);
}

int walk_dotdot_lockfree(walk_context *ctx) {
  walk_root_lockfree(ctx);
  for (;;) {
    if (path_equal(&ctx->path, &ctx->root)) break;
    if (ctx->path.dentry != ctx->path.mnt->mnt_root) {
      dentry *old = ctx->path.dentry;
      dentry *parent = old->d_parent;
      unsigned seq = d_read_seqbegin(parent);
      inode *ino = parent->d_inode;
      if (d_read_seqretry(old, ctx->seq)) return -ECHILD;
      ctx->path.dentry = parent;
      ctx->seq = seq;
      ctx->inode = ino;
      if (!path_is_connected(&ctx->path)) return -ENOENT;
      break;
    }
    mnt *m = ctx->path.mnt;
    mnt *mparent = m->mnt_parent;
    dentry *mountpoint = m->mnt_mountpoint;
    unsigned seq = d_read_seqbegin(mountpoint);
    if (read_seqretry(&mount_seq_lock, ctx->m_seq)) return -ECHILD;
    if (m == mparent) break;
    ctx->path.dentry = mountpoint;
    ctx->path.mnt = mparent;
    ctx->seq = seq;
  }
  while (d_mountpoint(ctx->path.dentry)) {
    mnt *m = mnt_hash_lookup(ctx->path.mnt, ctx->path.dentry);
    if (read_seqretry(&mount_seq_lock, ctx->m_seq)) return -ECHILD;
    if (!m) break;
    ctx->path.mnt = m;
    ctx->path.dentry = m->mnt_root;
    ctx->seq = d_read_seqbegin(ctx->path.dentry);
  }
  ctx->inode = ctx->path.dentry->d_inode;
  return 0;
}

int walk_dotdot(walk_context *ctx) {
  if (lockfree(ctx)) return walk_dotdot_lockfree(ctx);
  if (!ctx->root.mnt) walk_root_get(ctx);
  for (;;) {
    if (path_equal(&ctx->path, &ctx->root)) break;
    if (ctx->path.dentry != ctx->path.mnt->mnt_root) {
      dentry *old = ctx->path.dentry;
      ctx->path.dentry = dget_parent(old);
      dput(old);
      if (!path_is_connected(&ctx->path)) return -ENOENT;
      break;
    }
    if (!follow_up(&ctx->path)) break;
  }
  path_follow_mounts(&ctx->path);
  ctx->inode = ctx->path.dentry->d_inode;
  return 0;
}

int path_push_link(walk_context *ctx, path *link, inode *ino, unsigned seq) {
  if (lockfree(ctx)) {
    // Link bodies are fetched with references: leave lock-free mode with
    // the link as the child, so it is held like any found path.
    if (path_walk_unlazy(ctx, link->dentry, seq)) return -ECHILD;
    if (link->mnt != ctx->path.mnt) mntget(link->mnt);
  }
  if (ctx->total_link_count++ >= MAXSYMLINKS) {
    walk_to_path(ctx, link);
    return -ELOOP;
  }
  if (link->mnt == ctx->path.mnt) mntget(link->mnt);
  if (ctx->stack == ctx->internal && ctx->depth == 2) {
    walk_link *p = (walk_link *)kmalloc(MAXSYMLINKS * sizeof(walk_link), GFP_KERNEL);
    if (!p) {
      path_put(link);
      return -ENOMEM;
    }
    memcpy(p, ctx->internal, sizeof ctx->internal);
    ctx->stack = p;
  }
  ctx->stack[ctx->depth++] = {*link, nullptr, nullptr, ino, seq};
  return 1;
}

namespace {

// The end of a step that found p (with the inode and sequence it has): a
// link to follow is pushed, anything else becomes the walk's position.
int path_walk_found(walk_context *ctx, int step, path *p, inode *ino, unsigned seq) {
  if (step & WALK_PUT) walk_put_link(ctx);
  if ((step & WALK_FOLLOW) && d_is_symlink(p->dentry)) {
    if (lockfree(ctx) && d_read_seqretry(p->dentry, seq)) return -ECHILD;
    return path_push_link(ctx, p, ino, seq);
  }
  walk_to_path(ctx, p);
  ctx->inode = ino;
  ctx->seq = seq;
  return 0;
}

// The name is not cached and the walk holds its references: the real
// lookup under the directory's mutex.
int path_walk_real(walk_context *ctx, int step) {
  inode *dir = ctx->path.dentry->d_inode;
  mutex_lock(&dir->i_mutex);
  dentry *d = lookup_hashed_child(&ctx->last, ctx->path.dentry, ctx->flags);
  mutex_unlock(&dir->i_mutex);
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  path p = {ctx->path.mnt, d};
  // Without a mount, automount or transit flag the crossing would change
  // nothing.
  if (d->d_flags & DCACHE_MANAGED_DENTRY) {
    int err = path_cross_mounts(&p, ctx);
    if (err < 0) return err;
  }
  if (d_is_negative(p.dentry)) {
    walk_to_path(ctx, &p);
    return -ENOENT;
  }
  return path_walk_found(ctx, step, &p, p.dentry->d_inode, 0);
}

// A lock-free step whose lookup found nothing in the cache: leave lock-free
// mode and look the name up for real (the cached lookup would only ask the
// cache again).
noinline int path_walk_missing(walk_context *ctx, int step) {
  if (path_walk_unlazy(ctx, nullptr, 0)) return -ECHILD;
  return path_walk_real(ctx, step);
}

}  // namespace

int path_walk_one(walk_context *ctx, int step) {
  if (ctx->last_type != LAST_NORM) {
    int err = ctx->last_type == LAST_DOTDOT ? walk_dotdot(ctx) : 0;
    if (step & WALK_PUT) walk_put_link(ctx);
    return err;
  }
  path p;
  inode *ino = nullptr;
  int err = lookup_cached(ctx, &p, &ino);
  if (err < 0) return err;
  if (err > 0) return path_walk_real(ctx, step);
  return path_walk_found(ctx, step, &p, ino, ctx->pending_seq);
}

namespace {

// The common step of a lock-free walk, done inline: a cached positive
// entry with nothing to revalidate, crossed into what is mounted on it, a
// directory in the middle of the path (a link there is pushed to be
// followed), anything but a link to follow at its end. STEP_GENERAL: take
// the general step; STEP_MISSING: the name is not in the cache (the
// general step's cached lookup would only ask it again, so the walk goes
// straight to the real lookup); otherwise the result of the step (0 moved
// on, 1 a link pushed, or an error).
constexpr int STEP_GENERAL = 2, STEP_MISSING = 3;

// What the fast step does with an entry of this type: move onto it, push
// it as a link to follow (in the middle of the path), or leave it to the
// general step.
constexpr int FAST_MOVE = 0, FAST_PUSH = 1;
__always_inline int fast_step_kind(unsigned type, bool middle, unsigned flags) {
  if (middle) {
    if (type == DCACHE_DIRECTORY_TYPE) return FAST_MOVE;
    return type == DCACHE_SYMLINK_TYPE ? FAST_PUSH : STEP_GENERAL;
  }
  if (type == DCACHE_MISS_TYPE || (type == DCACHE_SYMLINK_TYPE && (flags & LOOKUP_FOLLOW))) return STEP_GENERAL;
  return FAST_MOVE;
}

__always_inline int step_lockfree_fast(walk_context *ctx, bool middle) {
  if (!lockfree(ctx)) return STEP_GENERAL;
  dentry *parent = ctx->path.dentry;
  unsigned seq;
  dentry *d = dentry_lookup_lockfree(parent, &ctx->last, &seq);
  if (!d) return STEP_MISSING;
  unsigned fl = d->d_flags;
  inode *ino = d->d_inode;
  if (fl & DCACHE_OP_REVALIDATE) return STEP_GENERAL;
  if (d_read_seqretry(d, seq) || d_read_seqretry(parent, ctx->seq)) return STEP_GENERAL;
  if (fl & DCACHE_MANAGED_DENTRY) {
    path p = {ctx->path.mnt, d};
    if ((fl & DCACHE_ENTRY_TYPE) == DCACHE_MISS_TYPE || !cross_mounts_lockfree(ctx, &p, &ino, &seq))
      return STEP_GENERAL;
    int how = fast_step_kind(d_entry_type(p.dentry), middle, ctx->flags);
    if (how == STEP_GENERAL) return how;
    if (how == FAST_PUSH) {
      if (d_read_seqretry(p.dentry, seq)) return -ECHILD;
      return path_push_link(ctx, &p, ino, seq);
    }
    ctx->path = p;
  } else {
    int how = fast_step_kind(fl & DCACHE_ENTRY_TYPE, middle, ctx->flags);
    if (how == STEP_GENERAL) return how;
    if (how == FAST_PUSH) {
      path p = {ctx->path.mnt, d};
      if (d_read_seqretry(d, seq)) return -ECHILD;
      return path_push_link(ctx, &p, ino, seq);
    }
    // The mount stays: only the dentry moves.
    ctx->path.dentry = d;
  }
  ctx->seq = seq;
  ctx->inode = ino;
  return 0;
}

// Search permission as generic_permission would answer it, without a call,
// for the directories it answers alike for everyone: every triple allows
// searching, or the caller owns the directory and its owner may search.
// False: ask inode_permission.
// The mode and the operation flags share the inode's first word (mode in
// its upper half on this big-endian processor): one load tests both.
static_assert(offsetof(inode, i_mode) == 0 && offsetof(inode, i_opflags) == 2 && sizeof(umode_t) == 2);
static_assert(__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__);
inline bool may_search_fast(const inode *dir, const cred **c) {
  u32 word;
  __builtin_memcpy(&word, dir, 4);
  constexpr u32 all_search = (0111u << 16) | IOP_FASTPERM;
  if ((word & all_search) == all_search) return true;
  if (!(dir->i_opflags & IOP_FASTPERM)) return false;
  unsigned mode = dir->i_mode;
  if (!(mode & 0100)) return false;
  if (!*c) *c = current_cred();
  return (*c)->fsuid == dir->i_uid;
}

}  // namespace

namespace {

// What each byte adds to a name's hash before the step's multiplication,
// (c << 4) + (c >> 4), and 0 for the bytes that end a component (NUL and
// the slash), which no other byte gives: one load both steps and tests.
constexpr struct component_hash_steps {
  u32 add[256];
  constexpr component_hash_steps() : add() {
    for (unsigned c = 1; c < 256; c++) add[c] = c == '/' ? 0 : (c << 4) + (c >> 4);
  }
} component_steps;

// Scans the component at p (its first byte is neither NUL nor a slash),
// computing its hash byte by byte as it goes, two bytes a round of the
// loop. Returns the byte behind the component.
__always_inline const unsigned char *scan_component(const unsigned char *p, u32 eleven, u32 *hashp) {
  // Hidden, so the table's address stays in a register through the loop.
  const u32 *add = component_steps.add;
  hide_value(add);
  u32 hash = 0;
  u32 a0 = add[p[0]];
  for (;;) {
    u32 a1 = add[p[1]];
    hash = (hash + a0) * eleven;
    if (!a1) {
      p += 1;
      break;
    }
    a0 = add[p[2]];
    hash = (hash + a1) * eleven;
    p += 2;
    if (!a0) break;
  }
  *hashp = hash;
  return p;
}

}  // namespace

int path_walk_components(const char *name, walk_context *ctx) {
  while (*name == '/') name++;
  if (!*name) return 0;
  const cred *c = nullptr;
  u32 eleven = 11;
  hide_value(eleven);
  for (;;) {
    int err;
    inode *dir = ctx->inode;
    if (may_search_fast(dir, &c)) {
      err = 0;
    } else if (lockfree(ctx)) {
      err = inode_permission(ctx->inode, MAY_EXEC | MAY_NOT_BLOCK);
      if (err == -ECHILD) {
        if (path_walk_unlazy(ctx, nullptr, 0)) return -ECHILD;
        err = inode_permission(ctx->inode, MAY_EXEC);
      }
    } else {
      err = inode_permission(ctx->inode, MAY_EXEC);
    }
    if (err) return err;

    u32 hash;
    const unsigned char *end = scan_component((const unsigned char *)name, eleven, &hash);
    unsigned ch = *end;
    u32 len = (u32)(end - (const unsigned char *)name);
    int type = LAST_NORM;
    if (name[0] == '.') {
      if (len == 1) type = LAST_DOT;
      else if (len == 2 && name[1] == '.') {
        type = LAST_DOTDOT;
        ctx->flags |= LOOKUP_JUMPED;
      }
    }
    ctx->last.len = len;
    ctx->last.hash = hash;
    ctx->last.name = (const unsigned char *)name;
    if (type == LAST_NORM) {
      dentry *parent = ctx->path.dentry;
      ctx->flags &= ~LOOKUP_JUMPED;
      if (parent->d_flags & DCACHE_OP_HASH) {
        err = parent->d_op->d_hash(parent, &ctx->last);
        if (err < 0) return err;
        len = ctx->last.len;
        name = (const char *)ctx->last.name;
        ch = (unsigned char)name[len];
      }
    }
    ctx->last_type = type;

    name += len;
    // ch is the byte behind the component: NUL or a slash.
    bool last_of_name = !ch;
    if (!last_of_name) {
      do name++;
      while (*name == '/');
      last_of_name = !*name;
    }
    if (last_of_name) {
      if (!ctx->depth) return 0;
      name = ctx->stack[ctx->depth - 1].name;
      if (!name) return 0;
      err = path_walk_one(ctx, WALK_FOLLOW | WALK_PUT);
    } else {
      err = type == LAST_NORM ? step_lockfree_fast(ctx, true) : STEP_GENERAL;
      if (!err) continue;
      if (err == STEP_GENERAL) err = path_walk_one(ctx, WALK_FOLLOW);
      else if (err == STEP_MISSING) err = path_walk_missing(ctx, WALK_FOLLOW);
    }
    if (err < 0) return err;
    if (err) {
      const char *s = get_link(ctx);
      if (IS_ERR(s)) return (int)PTR_ERR(s);
      if (s) {
        ctx->stack[ctx->depth - 1].name = name;
        name = s;
        continue;
      }
      walk_put_link(ctx);
    }
    if (!d_can_lookup(ctx->path.dentry)) {
      if (lockfree(ctx) && path_walk_unlazy(ctx, nullptr, 0)) return -ECHILD;
      return -ENOTDIR;
    }
  }
}

const char *path_trailing_link(walk_context *ctx) {
  if (sysctl_protected_symlinks) {
    const inode *link = ctx->stack[0].inode;
    const inode *parent = ctx->inode;
    u32 fsuid = current_cred()->fsuid;
    // A link in a sticky world-writable directory is followed only by its
    // owner, or when the directory's owner also owns the link.
    if (link->i_uid != fsuid && (parent->i_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
        (parent->i_uid == INVALID_UID || parent->i_uid != link->i_uid))
      return (const char *)ERR_PTR(-EACCES);
  }
  ctx->flags |= LOOKUP_PARENT;
  ctx->stack[0].name = nullptr;
  const char *s = get_link(ctx);
  return s ? s : "";
}

int path_walk_complete(walk_context *ctx) {
  if (lockfree(ctx)) {
    if (!(ctx->flags & LOOKUP_ROOT)) ctx->root = {};
    if ((only_current(ctx) ? unlazy_current_only(ctx) : path_walk_unlazy(ctx, nullptr, 0))) return -ECHILD;
  }
  dentry *d = ctx->path.dentry;
  if (!(ctx->flags & LOOKUP_JUMPED) || !(d->d_flags & DCACHE_OP_WEAK_REVALIDATE)) return 0;
  int st = d->d_op->d_weak_revalidate(d, ctx->flags);
  if (st > 0) return 0;
  return st ? st : -ESTALE;
}

namespace {

noinline void path_walk_end_slow(walk_context *ctx) {
  if (lockfree(ctx)) {
    drop_links(ctx);
    ctx->depth = 0;
    ctx->flags &= ~LOOKUP_RCU;
    ctx->path = {};
    if (!(ctx->flags & LOOKUP_ROOT)) ctx->root = {};
    return;
  }
  while (ctx->depth) walk_put_link(ctx);
  if (ctx->path.mnt) mntput(ctx->path.mnt);
  if (ctx->path.dentry) dput(ctx->path.dentry);
  ctx->path = {};
  if (!(ctx->flags & LOOKUP_ROOT)) {
    // path_put in place: the dentry, then the mount.
    if (ctx->root.mnt) {
      dput(ctx->root.dentry);
      mntput(ctx->root.mnt);
    }
    ctx->root.mnt = nullptr;
    ctx->root.dentry = nullptr;
  }
}

}  // namespace

void path_walk_end(walk_context *ctx) {
  // The common end: the path went to the caller and nothing else is held.
  if (!ctx->depth && !ctx->path.mnt && !ctx->path.dentry && (!ctx->root.mnt || (ctx->flags & LOOKUP_ROOT))) {
    ctx->flags &= ~LOOKUP_RCU;
    return;
  }
  path_walk_end_slow(ctx);
}

namespace {

int lookup_last(walk_context *ctx) {
  if (ctx->last_type == LAST_NORM && ctx->last.name[ctx->last.len])
    ctx->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
  ctx->flags &= ~LOOKUP_PARENT;
  int step = 0;
  if (ctx->flags & LOOKUP_FOLLOW) step = ctx->depth ? WALK_PUT | WALK_FOLLOW : WALK_FOLLOW;
  if (ctx->last_type == LAST_NORM && !ctx->depth) {
    int fast = step_lockfree_fast(ctx, false);
    if (!fast) return 0;
    if (fast == STEP_MISSING) return path_walk_missing(ctx, step);
  }
  return path_walk_one(ctx, step);
}

}  // namespace

int path_lookup_walk(walk_context *ctx, unsigned flags, path *out) {
  const char *s = path_walk_start(ctx, flags);
  int err;
  if (IS_ERR(s)) {
    err = (int)PTR_ERR(s);
  } else {
    while (!(err = path_walk_components(s, ctx)) && (err = lookup_last(ctx)) > 0) {
      s = path_trailing_link(ctx);
      if (IS_ERR(s)) {
        err = (int)PTR_ERR(s);
        break;
      }
    }
  }
  if (!err) err = path_walk_complete(ctx);
  if (!err && (ctx->flags & LOOKUP_DIRECTORY) && !d_can_lookup(ctx->path.dentry)) err = -ENOTDIR;
  if (!err) {
    *out = ctx->path;
    ctx->path = {};
  }
  path_walk_end(ctx);
  return err;
}

namespace {

int path_parent_walk(walk_context *ctx, unsigned flags, path *parent) {
  const char *s = path_walk_start(ctx, flags);
  int err = IS_ERR(s) ? (int)PTR_ERR(s) : path_walk_components(s, ctx);
  if (!err) err = path_walk_complete(ctx);
  if (!err) {
    *parent = ctx->path;
    ctx->path = {};
  }
  path_walk_end(ctx);
  return err;
}

int path_mountpoint_walk(walk_context *ctx, unsigned flags, path *out) {
  const char *s = path_walk_start(ctx, flags);
  int err = IS_ERR(s) ? (int)PTR_ERR(s) : 0;
  while (!err && !(err = path_walk_components(s, ctx))) {
    if (lockfree(ctx) && path_walk_unlazy(ctx, nullptr, 0)) {
      err = -ECHILD;
      break;
    }
    ctx->flags &= ~LOOKUP_PARENT;
    dentry *d;
    if (ctx->last_type != LAST_NORM) {
      err = path_walk_one(ctx, ctx->depth ? WALK_PUT : 0);
      if (err) break;
      d = dget(ctx->path.dentry);
    } else {
      dentry *dir = ctx->path.dentry;
      mutex_lock(&dir->d_inode->i_mutex);
      d = d_lookup(dir, &ctx->last);
      if (!d) {
        d = d_alloc(dir, &ctx->last);
        d = d ? lookup_by_fs(dir->d_inode, d, ctx->flags) : (dentry *)ERR_PTR(-ENOMEM);
      }
      mutex_unlock(&dir->d_inode->i_mutex);
      if (IS_ERR(d)) {
        err = (int)PTR_ERR(d);
        break;
      }
      if (d_is_negative(d)) {
        dput(d);
        err = -ENOENT;
        break;
      }
      if (ctx->depth) walk_put_link(ctx);
    }
    path p = {ctx->path.mnt, d};
    if ((ctx->flags & LOOKUP_FOLLOW) && d_is_symlink(d) && ctx->last_type == LAST_NORM) {
      err = path_push_link(ctx, &p, d->d_inode, 0);
      if (err < 0) break;
      s = path_trailing_link(ctx);
      if (IS_ERR(s)) {
        err = (int)PTR_ERR(s);
        break;
      }
      err = 0;
      continue;
    }
    mntget(p.mnt);
    path_follow_mounts(&p);
    *out = p;
    break;
  }
  path_walk_end(ctx);
  return err;
}

}  // namespace

int pathname_lookup(int dfd, pathname *name, unsigned flags, path *out, const path *root) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  walk_context ctx;
  if (root) {
    ctx.root = *root;
    flags |= LOOKUP_ROOT;
  }
  walk_context_enter(&ctx, dfd, name);
  int err = path_lookup_walk(&ctx, flags | LOOKUP_RCU, out);
  if (err == -ECHILD) err = path_lookup_walk(&ctx, flags, out);
  if (err == -ESTALE) err = path_lookup_walk(&ctx, flags | LOOKUP_REVAL, out);
  walk_context_leave(&ctx);
  pathname_put(name);
  return err;
}

pathname *pathname_lookup_parent(int dfd, pathname *name, unsigned flags, path *parent, hashed_name *last,
                                 int *type) {
  if (IS_ERR(name)) return name;
  walk_context ctx;
  walk_context_enter(&ctx, dfd, name);
  int err = path_parent_walk(&ctx, flags | LOOKUP_RCU, parent);
  if (err == -ECHILD) err = path_parent_walk(&ctx, flags, parent);
  if (err == -ESTALE) err = path_parent_walk(&ctx, flags | LOOKUP_REVAL, parent);
  if (!err) {
    *last = ctx.last;
    *type = ctx.last_type;
  }
  walk_context_leave(&ctx);
  if (err) {
    pathname_put(name);
    return (pathname *)ERR_PTR(err);
  }
  return name;
}

int kern_path(const char *name, unsigned flags, path *out) {
  return pathname_lookup(AT_FDCWD, pathname_get_kernel(name), flags, out, nullptr);
}

int vfs_path_lookup(dentry *root, mnt *m, const char *name, unsigned flags, path *out) {
  path r = {m, root};
  return pathname_lookup(AT_FDCWD, pathname_get_kernel(name), flags, out, &r);
}

namespace {

int pathname_lookup_mountpoint(int dfd, pathname *name, path *out, unsigned flags) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  walk_context ctx;
  walk_context_enter(&ctx, dfd, name);
  int err = path_mountpoint_walk(&ctx, flags | LOOKUP_RCU, out);
  if (err == -ECHILD) err = path_mountpoint_walk(&ctx, flags, out);
  if (err == -ESTALE) err = path_mountpoint_walk(&ctx, flags | LOOKUP_REVAL, out);
  walk_context_leave(&ctx);
  pathname_put(name);
  return err;
}

}  // namespace

int kern_path_mountpoint(int dfd, const char *name, path *out, unsigned flags) {
  return pathname_lookup_mountpoint(dfd, pathname_get_kernel(name), out, flags);
}

int path_mountpoint_user(int dfd, u32 uname, unsigned flags, path *out) {
  return pathname_lookup_mountpoint(dfd, pathname_get_user_flags(uname, flags, nullptr), out, flags);
}

dentry *pathname_create_prepare(int dfd, pathname *name, path *parent, unsigned flags) {
  unsigned reval = flags & LOOKUP_REVAL;
  bool is_dir = flags & LOOKUP_DIRECTORY;
  hashed_name last;
  int type;
  name = pathname_lookup_parent(dfd, name, reval, parent, &last, &type);
  if (IS_ERR(name)) return (dentry *)name;
  if (type != LAST_NORM) {
    path_put(parent);
    pathname_put(name);
    return (dentry *)ERR_PTR(-EEXIST);
  }
  // Write access is asked for now but reported only after the other checks.
  int err2 = mnt_want_write(parent->mnt);
  inode *dir = parent->dentry->d_inode;
  mutex_lock(&dir->i_mutex);
  dentry *d = lookup_hashed_child(&last, parent->dentry, reval | LOOKUP_CREATE | LOOKUP_EXCL);
  if (!IS_ERR(d)) {
    int err = 0;
    if (d_is_positive(d)) err = -EEXIST;
    // A trailing slash names a directory: only mkdir may create it.
    else if (!is_dir && last.name[last.len]) err = -ENOENT;
    else if (err2) err = err2;
    if (!err) {
      pathname_put(name);
      return d;
    }
    dput(d);
    d = (dentry *)ERR_PTR(err);
  }
  mutex_unlock(&dir->i_mutex);
  if (!err2) mnt_drop_write(parent->mnt);
  path_put(parent);
  pathname_put(name);
  return d;
}

dentry *kern_path_create(int dfd, const char *name, path *parent, unsigned flags) {
  return pathname_create_prepare(dfd, pathname_get_kernel(name), parent, flags);
}

dentry *user_path_create(int dfd, u32 uname, path *parent, unsigned flags) {
  return pathname_create_prepare(dfd, pathname_get_user(uname), parent, flags);
}

void done_path_create(path *parent, dentry *d) {
  dput(d);
  mutex_unlock(&parent->dentry->d_inode->i_mutex);
  mnt_drop_write(parent->mnt);
  path_put(parent);
}

dentry *lookup_one_len(const char *name, dentry *base, int len) {
  WARN_ON_ONCE_AT(!mutex_is_locked(&base->d_inode->i_mutex), "fs/namei", 1143);
  if (len <= 0) return (dentry *)ERR_PTR(-EACCES);
  if (name[0] == '.' && (len == 1 || (len == 2 && name[1] == '.'))) return (dentry *)ERR_PTR(-EACCES);
  u32 hash = 0;
  for (int i = 0; i < len; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c == '/' || c == 0) return (dentry *)ERR_PTR(-EACCES);
    hash = hash_step(hash, c);
  }
  hashed_name this_ = {(u32)len, hash, (const unsigned char *)name};
  if (base->d_flags & DCACHE_OP_HASH) {
    int err = base->d_op->d_hash(base, &this_);
    if (err < 0) return (dentry *)ERR_PTR(err);
  }
  int err = inode_permission(base->d_inode, MAY_EXEC);
  if (err) return (dentry *)ERR_PTR(err);
  return lookup_hashed_child(&this_, base, 0);
}

int follow_up(path *p) {
  mnt *parent = p->mnt->mnt_parent;
  if (parent == p->mnt) return 0;
  mntget(parent);
  dentry *mountpoint = dget(p->mnt->mnt_mountpoint);
  dput(p->dentry);
  p->dentry = mountpoint;
  mntput(p->mnt);
  p->mnt = parent;
  return 1;
}

int follow_down_one(path *p) {
  mnt *m = mnt_lookup_child(p);
  if (!m) return 0;
  dput(p->dentry);
  mntput(p->mnt);
  p->mnt = m;
  p->dentry = dget(m->mnt_root);
  return 1;
}

int follow_down(path *p) {
  unsigned managed;
  while ((managed = p->dentry->d_flags) & DCACHE_MANAGED_DENTRY) {
    if (managed & DCACHE_MANAGE_TRANSIT) {
      int ret = p->dentry->d_op->d_manage(p->dentry, false);
      if (ret < 0) return ret == -EISDIR ? 0 : ret;
    }
    if (!(managed & DCACHE_MOUNTED)) break;
    if (!follow_down_one(p)) break;
  }
  return 0;
}

void lookup_jump_to_path(path *p) {
  walk_context *ctx = current->walk_ctx;
  path_put(&ctx->path);
  ctx->path = *p;
  ctx->inode = p->dentry->d_inode;
  ctx->flags |= LOOKUP_JUMPED;
}

// ---------------------------------------------------------------------------
// Symbolic-link bodies.

int readlink_copy(char *ubuf, int buflen, const char *link) {
  if (IS_ERR(link)) return (int)PTR_ERR(link);
  int len = (int)strlen(link);
  if (len > buflen) len = buflen;
  if (copy_to_user((u32)(uintptr_t)ubuf, link, (u32)len)) return -EFAULT;
  return len;
}

int generic_readlink(dentry *d, char *ubuf, int buflen) {
  inode *ino = d->d_inode;
  void *cookie = nullptr;
  const char *link = ino->i_link;
  if (!link) {
    link = ino->i_op->follow_link(d, &cookie);
    if (IS_ERR(link)) return (int)PTR_ERR(link);
  }
  int res = readlink_copy(ubuf, buflen, link);
  if (!ino->i_link && ino->i_op->put_link) ino->i_op->put_link(ino, cookie);
  return res;
}
