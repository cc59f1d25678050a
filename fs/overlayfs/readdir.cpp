// Listing overlay directories. A merged directory's listing is built once
// from every layer (each name once, from its topmost layer, whiteouts
// marked) and cached until the directory changes; positions are indexes
// into the cached list. Directories with one real layer are read directly.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/libfs.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/printk.h>
#include <veska/readdir.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/sync.h>
#include "overlayfs.h"

namespace ovl {

namespace {



struct ovl_dir_file {
  bool is_real;
  bool is_upper;
  ovl_dir_listing *cache;
  list_head *cursor;
  file *realfile;
  file *upperfile;
};

struct ovl_readdir_data {
  dir_iter_ctx ctx;  // first: the callback finds the state from it
  bool is_lowest;
  rb_root root;
  list_head *list;
  list_head middle;
  ovl_listing_entry *first_maybe_whiteout;
  int count;
  int err;
  dentry *dentry;
};

ovl_listing_entry *ovl_cache_entry_from_node(rb_node *n) { return container_of(n, ovl_listing_entry, node); }

// Byte order over the new name's length; a shorter new name sorts first.
int ovl_name_cmp(const char *name, int len, const ovl_listing_entry *p) {
  int cmp = strncmp(name, p->name, (size_t)len);
  if (cmp) return cmp;
  return len < (int)p->len ? -1 : (len > (int)p->len ? 1 : 0);
}

ovl_listing_entry *ovl_cache_entry_find(rb_root *root, const char *name, int len) {
  rb_node *n = root->top_node;
  while (n) {
    ovl_listing_entry *p = ovl_cache_entry_from_node(n);
    int cmp = ovl_name_cmp(name, len, p);
    if (cmp > 0)
      n = n->right;
    else if (cmp < 0)
      n = n->left;
    else
      return p;
  }
  return nullptr;
}

ovl_listing_entry *ovl_cache_entry_new(ovl_readdir_data *rdd, const char *name, int len, u64 ino, unsigned type) {
  ovl_listing_entry *p =
      static_cast<ovl_listing_entry *>(kmalloc(sizeof(ovl_listing_entry) + (size_t)len + 1, GFP_KERNEL));
  if (!p) return nullptr;
  memcpy(p->name, name, (size_t)len);
  p->name[len] = '\0';
  p->len = (u32)len;
  p->type = type;
  p->ino = ino;
  p->is_whiteout = false;
  p->next_maybe_whiteout = nullptr;
  if (type == DT_CHR) {
    p->next_maybe_whiteout = rdd->first_maybe_whiteout;
    rdd->first_maybe_whiteout = p;
  }
  return p;
}

int ovl_cache_entry_add_rb(ovl_readdir_data *rdd, const char *name, int len, u64 ino, unsigned type) {
  rb_node **newp = &rdd->root.top_node, *parent = nullptr;
  while (*newp) {
    parent = *newp;
    ovl_listing_entry *tmp = ovl_cache_entry_from_node(parent);
    int cmp = ovl_name_cmp(name, len, tmp);
    if (cmp > 0)
      newp = &parent->right;
    else if (cmp < 0)
      newp = &parent->left;
    else
      return 0;
  }
  ovl_listing_entry *p = ovl_cache_entry_new(rdd, name, len, ino, type);
  if (!p) return -ENOMEM;
  list_add_tail(&p->l_node, rdd->list);
  rb_link_node(&p->node, parent, newp);
  rb_insert_color(&p->node, &rdd->root);
  return 0;
}

int ovl_fill_lowest(ovl_readdir_data *rdd, const char *name, int len, u64 ino, unsigned type) {
  ovl_listing_entry *p = ovl_cache_entry_find(&rdd->root, name, len);
  if (p) {
    list_move_tail(&p->l_node, &rdd->middle);
  } else {
    p = ovl_cache_entry_new(rdd, name, len, ino, type);
    if (!p) return -ENOMEM;
    list_add_tail(&p->l_node, &rdd->middle);
  }
  return 0;
}

int ovl_fill_merge(dir_iter_ctx *ctx, const char *name, int namelen, loff_t, u64 ino, unsigned type) {
  ovl_readdir_data *rdd = container_of(ctx, ovl_readdir_data, ctx);
  rdd->count++;
  rdd->err = rdd->is_lowest ? ovl_fill_lowest(rdd, name, namelen, ino, type)
                            : ovl_cache_entry_add_rb(rdd, name, namelen, ino, type);
  return rdd->err;
}

int ovl_check_whiteouts(dentry *dir, ovl_readdir_data *rdd) {
  const cred *old = ovl_override_creds(rdd->dentry->d_sb);
  int err = mutex_lock_killable(&dir->d_inode->i_mutex);
  if (!err) {
    while (rdd->first_maybe_whiteout) {
      ovl_listing_entry *p = rdd->first_maybe_whiteout;
      rdd->first_maybe_whiteout = p->next_maybe_whiteout;
      dentry *d = lookup_one_len(p->name, dir, (int)p->len);
      if (!IS_ERR(d)) {
        p->is_whiteout = ovl_is_whiteout(d);
        dput(d);
      }
    }
    mutex_unlock(&dir->d_inode->i_mutex);
  }
  revert_creds(old);
  return err;
}

int ovl_dir_read_layer(const path *realpath, ovl_readdir_data *rdd) {
  file *realfile = ovl_open_real(realpath, O_RDONLY | O_DIRECTORY);
  if (IS_ERR(realfile)) return (int)PTR_ERR(realfile);
  rdd->first_maybe_whiteout = nullptr;
  rdd->ctx.pos = 0;
  int err;
  do {
    rdd->count = 0;
    rdd->err = 0;
    err = iterate_dir(realfile, &rdd->ctx);
    if (err >= 0) err = rdd->err;
  } while (!err && rdd->count);
  if (!err && rdd->first_maybe_whiteout && rdd->dentry) err = ovl_check_whiteouts(realpath->dentry, rdd);
  fput(realfile);
  return err;
}

int ovl_dir_read_merged(dentry *d, list_head *list) {
  ovl_readdir_data rdd = {};
  rdd.ctx.actor = ovl_fill_merge;
  rdd.list = list;
  rdd.root = RB_ROOT;
  rdd.dentry = d;
  INIT_LIST_HEAD(&rdd.middle);
  int err = 0;
  path realpath;
  for (int idx = 0; idx != -1;) {
    idx = ovl_next_layer(idx, d, &realpath);
    if (idx != -1) {
      err = ovl_dir_read_layer(&realpath, &rdd);
      if (err) break;
    } else {
      // The lowest layer's names first, in its order, then the names found
      // only above it.
      list_add(&rdd.middle, list);
      rdd.is_lowest = true;
      err = ovl_dir_read_layer(&realpath, &rdd);
      list_del(&rdd.middle);
    }
  }
  return err;
}

void ovl_dir_listing_put(ovl_dir_listing *cache, dentry *d) {
  WARN_ON(cache->refcount <= 0);
  if (--cache->refcount) return;
  if (ovl_dir_cache(d) == cache) ovl_set_dir_cache(d, nullptr);
  ovl_cache_free(&cache->entries);
  kfree(cache);
}

ovl_dir_listing *ovl_dir_listing_get(dentry *d) {
  ovl_dir_listing *cache = ovl_dir_cache(d);
  if (cache && ovl_dentry_version_get(d) == cache->version) {
    cache->refcount++;
    return cache;
  }
  ovl_set_dir_cache(d, nullptr);
  cache = static_cast<ovl_dir_listing *>(kzalloc(sizeof(ovl_dir_listing), GFP_KERNEL));
  if (!cache) return (ovl_dir_listing *)ERR_PTR(-ENOMEM);
  cache->refcount = 1;
  INIT_LIST_HEAD(&cache->entries);
  int err = ovl_dir_read_merged(d, &cache->entries);
  if (err) {
    ovl_cache_free(&cache->entries);
    kfree(cache);
    return (ovl_dir_listing *)ERR_PTR(err);
  }
  cache->version = ovl_dentry_version_get(d);
  ovl_set_dir_cache(d, cache);
  return cache;
}

void ovl_dir_reset(file *f) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  ovl_dir_listing *cache = od->cache;
  dentry *d = f->f_path.dentry;
  unsigned kind = ovl_layer_kind_of(d);
  if (cache && ovl_dentry_version_get(d) != cache->version) {
    ovl_dir_listing_put(cache, d);
    od->cache = nullptr;
    od->cursor = nullptr;
  }
  WARN_ON(!od->is_real && !(kind & OVL_PATH_MERGE));
  // Copied up with lower entries since it was opened: now merged.
  if (od->is_real && (kind & OVL_PATH_MERGE)) od->is_real = false;
}

void ovl_seek_cursor(ovl_dir_file *od, loff_t pos) {
  list_head *p;
  loff_t off = 0;
  list_for_each(p, &od->cache->entries) {
    if (off >= pos) break;
    off++;
  }
  od->cursor = p;
}

int ovl_dir_iterate(file *f, dir_iter_ctx *ctx) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  dentry *d = f->f_path.dentry;
  if (!ctx->pos) ovl_dir_reset(f);
  if (od->is_real) return iterate_dir(od->realfile, ctx);
  if (!od->cache) {
    ovl_dir_listing *cache = ovl_dir_listing_get(d);
    if (IS_ERR(cache)) return (int)PTR_ERR(cache);
    od->cache = cache;
    ovl_seek_cursor(od, ctx->pos);
  }
  while (od->cursor != &od->cache->entries) {
    ovl_listing_entry *p = list_entry(od->cursor, ovl_listing_entry, l_node);
    if (!p->is_whiteout && !dir_emit(ctx, p->name, (int)p->len, p->ino, p->type)) break;
    od->cursor = p->l_node.next;
    ctx->pos++;
  }
  return 0;
}

loff_t ovl_dir_seek(file *f, loff_t offset, int origin) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  inode *ino = f->f_inode;
  loff_t res;
  mutex_lock(&ino->i_mutex);
  if (!f->f_pos) ovl_dir_reset(f);
  if (od->is_real) {
    res = vfs_llseek(od->realfile, offset, origin);
    f->f_pos = od->realfile->f_pos;
  } else {
    res = -EINVAL;
    switch (origin) {
      case 1:  // from the current position
        offset += f->f_pos;
        [[fallthrough]];
      case 0:  // from the start
        break;
      default:
        goto out;
    }
    if (offset < 0) goto out;
    if (offset != f->f_pos) {
      f->f_pos = offset;
      if (od->cache) ovl_seek_cursor(od, offset);
    }
    res = offset;
  }
out:
  mutex_unlock(&ino->i_mutex);
  return res;
}

int ovl_dir_fsync(file *f, loff_t start, loff_t end, int datasync) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  dentry *d = f->f_path.dentry;
  file *realfile = od->realfile;
  // Copied up since it was opened: sync the upper directory.
  if (!od->is_upper && (ovl_layer_kind_of(d) & OVL_PATH_UPPER)) {
    inode *ino = f->f_inode;
    realfile = __atomic_load_n(&od->upperfile, __ATOMIC_ACQUIRE);
    if (!realfile) {
      path upperpath;
      ovl_upper_path(d, &upperpath);
      realfile = ovl_open_real(&upperpath, O_RDONLY);
      mutex_lock(&ino->i_mutex);
      if (!od->upperfile) {
        if (IS_ERR(realfile)) {
          mutex_unlock(&ino->i_mutex);
          return (int)PTR_ERR(realfile);
        }
        __atomic_store_n(&od->upperfile, realfile, __ATOMIC_RELEASE);
      } else {
        if (!IS_ERR(realfile)) fput(realfile);
        realfile = od->upperfile;
      }
      mutex_unlock(&ino->i_mutex);
    }
  }
  return vfs_fsync_range(realfile, start, end, datasync);
}

int ovl_dir_release(inode *ino, file *f) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(f->private_data);
  if (od->cache) {
    mutex_lock(&ino->i_mutex);
    ovl_dir_listing_put(od->cache, f->f_path.dentry);
    mutex_unlock(&ino->i_mutex);
  }
  fput(od->realfile);
  if (od->upperfile) fput(od->upperfile);
  kfree(od);
  return 0;
}

int ovl_dir_open(inode *, file *f) {
  ovl_dir_file *od = static_cast<ovl_dir_file *>(kzalloc(sizeof(ovl_dir_file), GFP_KERNEL));
  if (!od) return -ENOMEM;
  path realpath;
  unsigned kind = ovl_real_path(f->f_path.dentry, &realpath);
  file *realfile = ovl_open_real(&realpath, f->f_flags);
  if (IS_ERR(realfile)) {
    kfree(od);
    return (int)PTR_ERR(realfile);
  }
  od->realfile = realfile;
  od->is_real = !(kind & OVL_PATH_MERGE);
  od->is_upper = kind & OVL_PATH_UPPER;
  f->private_data = od;
  return 0;
}

// Lists one real directory's names, for removing a leftover work tree.
struct ovl_name_list {
  dir_iter_ctx ctx;
  list_head *list;
  int err;
  int count;
};

int ovl_fill_plain(dir_iter_ctx *ctx, const char *name, int namelen, loff_t, u64 ino, unsigned type) {
  ovl_name_list *nl = container_of(ctx, ovl_name_list, ctx);
  nl->count++;
  ovl_listing_entry *p =
      static_cast<ovl_listing_entry *>(kmalloc(sizeof(ovl_listing_entry) + (size_t)namelen + 1, GFP_KERNEL));
  if (!p) return nl->err = -ENOMEM;
  memcpy(p->name, name, (size_t)namelen);
  p->name[namelen] = '\0';
  p->len = (u32)namelen;
  p->ino = ino;
  p->type = type;
  p->is_whiteout = false;
  p->next_maybe_whiteout = nullptr;
  list_add_tail(&p->l_node, nl->list);
  return 0;
}

void ovl_workdir_cleanup_recurse(const path *p, int level) {
  LIST_HEAD(list);
  file *realfile = ovl_open_real(p, O_RDONLY | O_DIRECTORY);
  if (IS_ERR(realfile)) return;
  ovl_name_list nl = {};
  nl.ctx.actor = ovl_fill_plain;
  nl.list = &list;
  int err;
  do {
    nl.count = 0;
    nl.err = 0;
    err = iterate_dir(realfile, &nl.ctx);
    if (err >= 0) err = nl.err;
  } while (!err && nl.count);
  fput(realfile);
  if (!err) {
    inode *dir = p->dentry->d_inode;
    mutex_lock(&dir->i_mutex);
    ovl_listing_entry *e;
    list_for_each_entry(e, &list, l_node) {
      if (e->name[0] == '.' && (e->len == 1 || (e->len == 2 && e->name[1] == '.'))) continue;
      dentry *d = lookup_one_len(e->name, p->dentry, (int)e->len);
      if (IS_ERR(d)) continue;
      if (d->d_inode) ovl_work_entry_remove(dir, p->mnt, d, level);
      dput(d);
    }
    mutex_unlock(&dir->i_mutex);
  }
  ovl_cache_free(&list);
}

}  // namespace

void ovl_cache_free(list_head *list) {
  ovl_listing_entry *p, *n;
  list_for_each_entry_safe(p, n, list, l_node) kfree(p);
  INIT_LIST_HEAD(list);
}

file *ovl_open_real(const path *p, unsigned flags) { return dentry_open(p, flags, current_cred()); }

int ovl_dir_check_empty(dentry *d, list_head *list) {
  int err = ovl_dir_read_merged(d, list);
  if (err) return err;
  ovl_listing_entry *p;
  list_for_each_entry(p, list, l_node) {
    if (p->is_whiteout) continue;
    if (p->name[0] == '.') {
      if (p->len == 1) continue;
      if (p->len == 2 && p->name[1] == '.') continue;
    }
    return -ENOTEMPTY;
  }
  return 0;
}

void ovl_whiteouts_remove(dentry *upper, list_head *list) {
  inode *dir = upper->d_inode;
  mutex_lock(&dir->i_mutex);
  ovl_listing_entry *p;
  list_for_each_entry(p, list, l_node) {
    if (!p->is_whiteout) continue;
    dentry *d = lookup_one_len(p->name, upper, (int)p->len);
    if (IS_ERR(d)) {
      pr_err("overlayfs: lookup '%s/%.*s' failed (%i)\n", (const char *)upper->d_name.name, (int)p->len, p->name,
             (int)PTR_ERR(d));
      continue;
    }
    if (d->d_inode) ovl_cleanup(dir, d);
    dput(d);
  }
  mutex_unlock(&dir->i_mutex);
}

void ovl_work_entry_remove(inode *dir, mnt *m, dentry *d, int level) {
  if (!d_is_dir(d) || level > 1) {
    ovl_cleanup(dir, d);
    return;
  }
  dget(d);
  int err = vfs_rmdir(dir, d);
  if (err) {
    path p = {m, d};
    mutex_unlock(&dir->i_mutex);
    ovl_workdir_cleanup_recurse(&p, level + 1);
    mutex_lock(&dir->i_mutex);
    ovl_cleanup(dir, d);
  }
  dput(d);
}

constinit const file_operations ovl_dir_operations = {
    .llseek = ovl_dir_seek,
    .read = generic_read_dir,
    .iterate = ovl_dir_iterate,
    .open = ovl_dir_open,
    .release = ovl_dir_release,
    .fsync = ovl_dir_fsync,
};

}  // namespace ovl
