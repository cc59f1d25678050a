// The open walk: a path walk whose last component is looked up, created,
// checked, opened and maybe truncated according to the open flags. The
// last component is looked up and created under the directory's mutex, so
// two O_CREAT|O_EXCL opens of one name cannot both succeed.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/mount.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/sched.h>
#include <veska/stat.h>

// Super-block flag: the instance applies its own access-control lists, so
// the umask is not removed from new files' modes.

namespace {

inline bool d_can_lookup(const dentry *d) { return d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }

// A null dentry marks an empty path. Resetting the path after the put makes a second call
// harmless, which the several exits of open_last_component rely on.
void path_put_if(path *p) {
  if (p->dentry) path_put(p);
  *p = {};
}

// Without SB_POSIXACL the umask is taken out here: 0666 under umask 022 becomes 0644. With the
// flag set, 0666 is passed on whole.
umode_t create_mode(const dentry *dir, umode_t mode) {
  if (!(dir->d_sb->s_flags & SB_POSIXACL)) mode &= (umode_t)~current_umask();
  return mode;
}

// Write access to the inode is held only for the truncation, and is given back whether or not that
// succeeds.
int open_truncate(file *f) {
  inode *ino = f->f_inode;
  int error = get_write_access(ino);
  if (error) return error;
  // Mandatory locks come with the lock layer; no inode has a lock context
  // before it.
  error = dentry_truncate(f->f_path.dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, f);
  put_write_access(ino);
  return error;
}

// Looks the last component up, or creates it with O_CREAT; the directory's
// mutex is held. 1 with the found path in *out.
int open_lookup_or_create(walk_context *ctx, file *f, path *out, const open_intent *op, bool got_write,
                          int *opened) {
  // `d` carries a dentry reference from here on: each failure below must drop it, and success
  // hands it over through `out`.
  dentry *dir = ctx->path.dentry;
  inode *dir_inode = dir->d_inode;
  *opened &= ~FILE_CREATED;
  bool need_lookup;
  dentry *d = lookup_in_cache_or_alloc(&ctx->last, dir, ctx->flags, &need_lookup);
  if (IS_ERR(d)) return (int)PTR_ERR(d);
  // A cached positive entry answers at once. Past this point the name is either unknown, with
  // need_lookup set, or known to be missing.
  if (!need_lookup && d->d_inode) goto out_no_open;
  if ((ctx->flags & LOOKUP_OPEN) && dir_inode->i_op->atomic_open) {
    // An atomic open is asked for only what the directory's file system
    // offers; the common case (ramfs) never gets here.
    unsigned open_flag = op->open_flag;
    // Access mode 3 becomes 2, O_RDWR, before the flags reach the file system.
    if ((open_flag & O_ACCMODE) == 3) open_flag--;
    if (dir_inode->i_flags & S_DEAD) {
      dput(d);
      return -ENOENT;
    }
    umode_t mode = op->mode;
    if (open_flag & O_CREAT) mode = create_mode(dir, mode);
    bool excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
    // An exclusive create can only yield a new, empty file, so there is nothing to truncate.
    if (excl) open_flag &= ~O_TRUNC;
    int create_error = 0;
    int err = 0;
    // Without write access to the mount a create cannot go ahead, but the name may already exist.
    // The -EROFS is therefore kept in create_error and reported only if the name turns out to be
    // missing. With O_EXCL or O_TRUNC the plain lookup decides; otherwise the file system is asked
    // to open without creating.
    if ((open_flag & (O_CREAT | O_TRUNC | O_ACCMODE)) && !got_write) {
      if (!(open_flag & O_CREAT)) goto no_atomic;
      create_error = -EROFS;
      if (open_flag & (O_EXCL | O_TRUNC)) goto no_atomic;
      open_flag &= ~O_CREAT;
    }
    if (open_flag & O_CREAT) {
      // A directory that refuses the create is treated the same way: the refusal counts only if
      // the file does not exist.
      err = inode_permission(dir_inode, MAY_WRITE | MAY_EXEC);
      if (err) {
        create_error = err;
        if (open_flag & O_EXCL) goto no_atomic;
        open_flag &= ~O_CREAT;
      }
    }
    if (ctx->flags & LOOKUP_DIRECTORY) open_flag |= O_DIRECTORY;
    f->f_path.mnt = ctx->path.mnt;
    f->f_path.dentry = (dentry *)ERR_PTR(-ENOENT);  // "not set"
    err = dir_inode->i_op->atomic_open(dir_inode, d, f, open_flag, mode, opened);
    if (err < 0) {
      // With O_CREAT stripped, -ENOENT only says that a create was needed, so the caller gets the
      // reason it was not allowed.
      if (create_error && err == -ENOENT) err = create_error;
      dput(d);
      return err;
    }
    // Zero means the file system has opened `f` itself. A file it just created is checked with
    // MAY_OPEN alone, so a new file of mode 0444 can still be opened for writing by its creator.
    if (err == 0) {
      int acc_mode = (*opened & FILE_CREATED) ? MAY_OPEN : op->acc_mode;
      err = open_permission_check(&f->f_path, acc_mode, open_flag);
      if (err) fput(f);
      dput(d);
      return err;
    }
    // A positive result means looked up but not opened. The dentry must then be null, to keep `d`,
    // or a replacement whose reference takes the place of that of `d`; the marker set before the
    // call must be gone.
    if (IS_ERR(f->f_path.dentry)) {
      WARN_AT(1, "fs/namei", 103, "atomic open left its dentry unset\n");
      dput(d);
      return -EIO;
    }
    if (f->f_path.dentry) {
      dput(d);
      d = f->f_path.dentry;
    }
    if (create_error && !d->d_inode) {
      dput(d);
      return create_error;
    }
    if (excl && !(*opened & FILE_CREATED) && d->d_inode) {
      dput(d);
      return -EEXIST;
    }
    goto out_no_open;
  no_atomic:
    // When need_lookup is false, `d` is already known to be negative and no second lookup is made.
    if (need_lookup) {
      d = lookup_by_fs(dir_inode, d, ctx->flags);
      if (IS_ERR(d)) return (int)PTR_ERR(d);
    }
    if (create_error && !d->d_inode) {
      dput(d);
      return create_error;
    }
    goto out_no_open;
  }
  if (need_lookup) {
    d = lookup_by_fs(dir_inode, d, ctx->flags);
    if (IS_ERR(d)) return (int)PTR_ERR(d);
  }
  if (!d->d_inode && (op->open_flag & O_CREAT)) {
    umode_t mode = create_mode(dir, op->mode);
    int error = -EROFS;
    if (got_write) {
      *opened |= FILE_CREATED;
      error = vfs_create(dir_inode, d, mode, ctx->flags & LOOKUP_EXCL);
    }
    if (error) {
      dput(d);
      return error;
    }
  }
out_no_open:
  // The mount is borrowed from the walk without a reference of its own; only the dentry reference
  // passes to the caller.
  out->mnt = ctx->path.mnt;
  out->dentry = d;
  return 1;
}

// Returns 0 once `f` is open and a negative error on failure. A positive result tells
// path_open_walk that a trailing symlink is waiting to be walked.
int open_last_component(walk_context *ctx, file *f, const open_intent *op, int *opened) {
  unsigned open_flag = op->open_flag;
  bool will_truncate = open_flag & O_TRUNC;
  bool got_write = false;
  int acc_mode = op->acc_mode;
  inode *ino;
  path save_parent = {};
  path p;
  bool retried = false;
  int error;
  unsigned seq;

  ctx->flags &= ~LOOKUP_PARENT;
  ctx->flags |= (unsigned)op->intent;

  if (ctx->last_type != LAST_NORM) {
    error = path_walk_one(ctx, 0);
    if (error) return error;
    goto finish_open;
  }
  if (!(open_flag & O_CREAT)) {
    // A character after the last component means a trailing slash: for "a/" the length is 1 and
    // name[1] is '/'. The name must then be a directory, which is also why the O_CREAT branch
    // answers -EISDIR.
    if (ctx->last.name[ctx->last.len]) ctx->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    error = lookup_cached(ctx, &p, &ino);
    if (error < 0) return error;
    // A cache hit skips the directory mutex altogether; a positive result is a miss and falls
    // through to the locked lookup.
    if (error == 0) goto finish_lookup;
  } else {
    error = path_walk_complete(ctx);
    if (error) return error;
    if (ctx->last.name[ctx->last.len]) return -EISDIR;
  }

retry_lookup:
  if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
    // A failure is not returned here, because opening an existing file with O_CREAT on a read-only
    // mount may still succeed. open_lookup_or_create turns it into -EROFS only when a create is
    // needed.
    error = mnt_want_write(ctx->path.mnt);
    got_write = !error;
  }
  {
    inode *dir = ctx->path.dentry->d_inode;
    mutex_lock(&dir->i_mutex);
    error = open_lookup_or_create(ctx, f, &p, op, got_write, opened);
    mutex_unlock(&dir->i_mutex);
  }
  // Zero means atomic_open has already opened `f`, so the checks and the open below are skipped
  // and only the truncation remains to be decided.
  if (error <= 0) {
    if (error) goto out;
    if ((*opened & FILE_CREATED) || !S_ISREG(f->f_inode->i_mode)) will_truncate = false;
    goto opened;
  }
  if (*opened & FILE_CREATED) {
    // A file this open created is neither truncated nor checked for write
    // permission again.
    open_flag &= ~O_TRUNC;
    will_truncate = false;
    acc_mode = MAY_OPEN;
    walk_to_path(ctx, &p);
    goto finish_open_created;
  }
  // The name already existed, so write access is dropped here and taken again below only if a
  // truncation follows.
  if (got_write) {
    mnt_drop_write(ctx->path.mnt);
    got_write = false;
  }
  if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
    // Moving `p` into the walk leaves its reference to be released when the walk ends.
    walk_to_path(ctx, &p);
    return -EEXIST;
  }
  error = path_cross_mounts(&p, ctx);
  if (error < 0) return error;
  if (d_is_negative(p.dentry)) {
    walk_to_path(ctx, &p);
    return -ENOENT;
  }
  ino = p.dentry->d_inode;

finish_lookup:
  seq = (ctx->flags & LOOKUP_RCU) ? ctx->pending_seq : 0;
  if (ctx->depth) walk_put_link(ctx);
  if (d_is_symlink(p.dentry) && (ctx->flags & LOOKUP_FOLLOW)) {
    // In RCU mode the dentry may have changed since its sequence was read. -ECHILD makes
    // path_open_retry walk again without RCU.
    if ((ctx->flags & LOOKUP_RCU) && d_read_seqretry(p.dentry, seq)) return -ECHILD;
    return path_push_link(ctx, &p, ino, seq);
  }
  if (!(ctx->flags & LOOKUP_RCU) && p.mnt == ctx->path.mnt) {
    // Keep the directory for one retry should the open find its entry
    // stale.
    path_put_if(&save_parent);
    // The walk's references to the directory move to save_parent. `p` only borrowed its mount, so
    // the extra mntget covers the mount now used by both paths.
    save_parent = ctx->path;
    mntget(save_parent.mnt);
    ctx->path = p;
  } else {
    walk_to_path(ctx, &p);
    ctx->seq = seq;
  }
  ctx->inode = ino;

finish_open:
  error = path_walk_complete(ctx);
  if (error) {
    path_put_if(&save_parent);
    return error;
  }
  error = -ELOOP;
  // A symlink still here was not to be followed, and only O_PATH may open the link itself.
  if (d_is_symlink(ctx->path.dentry) && !(open_flag & O_PATH)) goto out;
  error = -EISDIR;
  if ((open_flag & O_CREAT) && d_is_dir(ctx->path.dentry)) goto out;
  error = -ENOTDIR;
  if ((ctx->flags & LOOKUP_DIRECTORY) && !d_can_lookup(ctx->path.dentry)) goto out;
  if (!d_is_reg(ctx->path.dentry)) will_truncate = false;
  if (will_truncate) {
    error = mnt_want_write(ctx->path.mnt);
    if (error) goto out;
    got_write = true;
  }
finish_open_created:
  error = open_permission_check(&ctx->path, acc_mode, open_flag);
  if (error) goto out;
  BUG_ON(*opened & FILE_OPENED);
  error = file_open_dentry(&ctx->path, f, f->f_cred);
  if (!error) {
    *opened |= FILE_OPENED;
  } else {
    if (error == -EOPENSTALE) goto stale_open;
    goto out;
  }
opened:
  error = open_direct_check(f);
  if (!error && will_truncate) error = open_truncate(f);
  // `f` is open by now, so it is released with fput; FILE_OPENED keeps path_open_walk from
  // releasing it a second time.
  if (error) fput(f);
out:
  if (error > 0) {
    WARN_AT(1, "fs/namei", 280, "open walk ended with %d\n", error);
    error = -EINVAL;
  }
  if (got_write) mnt_drop_write(ctx->path.mnt);
  path_put_if(&save_parent);
  return error;

stale_open:
  // A retry needs the saved directory and happens once; otherwise -EOPENSTALE goes back to
  // path_open_walk.
  if (!save_parent.dentry || retried) goto out;
  BUG_ON(save_parent.dentry != ctx->path.dentry->d_parent);
  path_put(&ctx->path);
  ctx->path = save_parent;
  ctx->inode = save_parent.dentry->d_inode;
  // The saved references now belong to the walk again. Clearing the copy keeps the exit path from
  // putting them twice.
  save_parent = {};
  if (got_write) {
    mnt_drop_write(ctx->path.mnt);
    got_write = false;
  }
  retried = true;
  goto retry_lookup;
}

file *path_open_walk(walk_context *ctx, const open_intent *op, unsigned flags) {
  int opened = 0;
  file *f = file_alloc_empty();
  if (IS_ERR(f)) return f;
  f->f_flags = op->open_flag;
  int error;
  if (f->f_flags & __O_TMPFILE) {
    error = -EOPNOTSUPP;
    path dir;
    error = path_lookup_walk(ctx, flags | LOOKUP_DIRECTORY, &dir);
    if (!error) {
      error = mnt_want_write(dir.mnt);
      if (!error) {
        inode *di = dir.dentry->d_inode;
        error = inode_permission(di, MAY_WRITE | MAY_EXEC);
        if (!error && !di->i_op->tmpfile) error = -EOPNOTSUPP;
        dentry *child = nullptr;
        if (!error) {
          static const unsigned char slash[] = "/";
          // A lone slash can never be a path component, so this name cannot match a real entry.
          hashed_name name = {1, 0, slash};
          child = d_alloc(dir.dentry, &name);
          if (!child) error = -ENOMEM;
        }
        if (!error) {
          dput(dir.dentry);
          // `dir` now holds the child, so the single path_put below releases whichever dentry is
          // current.
          dir.dentry = child;
          error = di->i_op->tmpfile(di, child, op->mode);
          if (!error) error = open_permission_check(&dir, MAY_OPEN, op->open_flag);
          if (!error) {
            f->f_path.mnt = dir.mnt;
            error = finish_open(f, child, nullptr, &opened);
            if (!error) {
              error = open_direct_check(f);
              if (error) {
                fput(f);
              } else if (!(op->open_flag & O_EXCL)) {
                // Without O_EXCL the unnamed file may later be linked into the tree.
                inode *ino = child->d_inode;
                ino->i_state |= ISTATE_LINKABLE;
              }
            }
          }
        }
        mnt_drop_write(dir.mnt);
      }
      path_put(&dir);
    }
  } else {
    const char *s = path_walk_start(ctx, flags);
    if (IS_ERR(s)) {
      error = (int)PTR_ERR(s);
    } else {
      while (!(error = path_walk_components(s, ctx)) && (error = open_last_component(ctx, f, op, &opened)) > 0) {
        // The directories inside the link's target are walked without open intent;
        // open_last_component sets it again at the new last component.
        ctx->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
        s = path_trailing_link(ctx);
        if (IS_ERR(s)) {
          error = (int)PTR_ERR(s);
          break;
        }
      }
    }
    path_walk_end(ctx);
  }
  if (!(opened & FILE_OPENED)) {
    BUG_ON(!error);
    file_put_unopened(f);
  }
  if (error < 0) {
    // Staleness becomes the code that triggers the next attempt in path_open_retry: -ECHILD after
    // an RCU walk, -ESTALE after a walk with references.
    if (error == -EOPENSTALE) error = (flags & LOOKUP_RCU) ? -ECHILD : -ESTALE;
    return (file *)ERR_PTR(error);
  }
  return f;
}

}  // namespace

int open_permission_check(const path *p, int acc_mode, unsigned flag) {
  dentry *d = p->dentry;
  inode *ino = d->d_inode;
  // An access mode of zero asks for no check at all, not even that the inode exists.
  if (!acc_mode) return 0;
  if (!ino) return -ENOENT;
  switch (ino->i_mode & S_IFMT) {
  case S_IFLNK: return -ELOOP;
  case S_IFDIR:
    if (acc_mode & MAY_WRITE) return -EISDIR;
    break;
  case S_IFBLK:
  case S_IFCHR:
    if (p->mnt->mnt_flags & MF_NODEV) return -EACCES;
    // Truncation means nothing for devices, pipes and sockets. Dropping the flag keeps the
    // append-only test below from refusing them for it.
    flag &= ~O_TRUNC;
    break;
  case S_IFIFO:
  case S_IFSOCK: flag &= ~O_TRUNC; break;
  }
  int error = inode_permission(ino, acc_mode);
  if (error) return error;
  if (ino->i_flags & S_APPEND) {
    // On an append-only inode O_WRONLY alone fails, while O_WRONLY with O_APPEND passes unless
    // O_TRUNC is also set.
    if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND)) return -EPERM;
    if (flag & O_TRUNC) return -EPERM;
  }
  if ((flag & O_NOATIME) && !inode_owner_or_capable(ino)) return -EPERM;
  return 0;
}

// Makes up to three walks over one context: the RCU walk first, a walk without RCU after -ECHILD,
// and one with LOOKUP_REVAL after -ESTALE.
file *path_open_retry(int dfd, pathname *name, const open_intent *op) {
  unsigned flags = (unsigned)op->lookup_flags;
  walk_context ctx;
  walk_context_enter(&ctx, dfd, name);
  file *f = path_open_walk(&ctx, op, flags | LOOKUP_RCU);
  if (f == ERR_PTR(-ECHILD)) f = path_open_walk(&ctx, op, flags);
  if (f == ERR_PTR(-ESTALE)) f = path_open_walk(&ctx, op, flags | LOOKUP_REVAL);
  walk_context_leave(&ctx);
  return f;
}

file *path_open_from_root(dentry *root, mnt *m, const char *name, const open_intent *op) {
  if (d_is_symlink(root) && (op->intent & LOOKUP_OPEN)) return (file *)ERR_PTR(-ELOOP);
  pathname *filename = pathname_get_kernel(name);
  if (IS_ERR(filename)) return (file *)filename;
  walk_context ctx;
  // The root is filled in before the context is entered, and LOOKUP_ROOT tells the walk to use it,
  // so no directory descriptor is needed and -1 is passed.
  ctx.root.mnt = m;
  ctx.root.dentry = root;
  unsigned flags = (unsigned)op->lookup_flags | LOOKUP_ROOT;
  walk_context_enter(&ctx, -1, filename);
  file *f = path_open_walk(&ctx, op, flags | LOOKUP_RCU);
  if (f == ERR_PTR(-ECHILD)) f = path_open_walk(&ctx, op, flags);
  if (f == ERR_PTR(-ESTALE)) f = path_open_walk(&ctx, op, flags | LOOKUP_REVAL);
  walk_context_leave(&ctx);
  pathname_put(filename);
  return f;
}
