// Mounting an overlay: the options, the checks on the layers, the work
// directory, the per-dentry layer records and lookup across the layers.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/printk.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/xattr.h>
#include "overlayfs.h"

namespace ovl {

// ---------------------------------------------------------------------------
// Layer records.

ovl_dentry_info *ovl_alloc_entry(unsigned numlower) {
  // The block comes back zeroed: no upper, numlower 0, not opaque. The lower slots lie behind the
  // struct in the same block, so the caller sets numlower itself and must not exceed the count
  // passed here.
  return static_cast<ovl_dentry_info *>(kzalloc(sizeof(ovl_dentry_info) + numlower * sizeof(path), GFP_KERNEL));
}

// Derives the kind from the entry on each call. A directory with an upper and two lowers is UPPER
// and MERGE, two lowers without an upper are MERGE, and a single lower gives 0.
unsigned ovl_layer_kind_of(dentry *d) {
  ovl_dentry_info *oe = OVL_E(d);
  unsigned kind = 0;
  if (oe->upper) {
    kind |= OVL_PATH_UPPER;
    if (oe->numlower && S_ISDIR(oe->upper->d_inode->i_mode)) kind |= OVL_PATH_MERGE;
  } else if (oe->numlower > 1) {
    kind |= OVL_PATH_MERGE;
  }
  // An upper non-directory may still hold a lower entry, so PURE depends on the opaque flag there
  // and not on numlower.
  if ((kind & OVL_PATH_UPPER) && !(kind & OVL_PATH_MERGE) && !oe->opaque) kind |= OVL_PATH_PURE;
  return kind;
}

void ovl_upper_path(dentry *d, path *out) {
  out->mnt = OVL_FS(d->d_sb)->upper_mnt;
  out->dentry = OVL_E(d)->upper;
}

// The topmost lower layer is lower[0]; with no lowers both fields of the result are null.
void ovl_lower_path(dentry *d, path *out) {
  ovl_dentry_info *oe = OVL_E(d);
  *out = oe->numlower ? oe->lower[0] : path{nullptr, nullptr};
}

unsigned ovl_real_path(dentry *d, path *out) {
  unsigned kind = ovl_layer_kind_of(d);
  if (kind & OVL_PATH_UPPER)
    ovl_upper_path(d, out);
  else
    ovl_lower_path(d, out);
  return kind;
}

// The acquire load pairs with the release store in ovl_dentry_update, so a reader without locks
// that sees the pointer also sees the dentry behind it set up.
dentry *ovl_upper_dentry(dentry *d) { return __atomic_load_n(&OVL_E(d)->upper, __ATOMIC_ACQUIRE); }
dentry *ovl_lower_dentry(dentry *d) {
  ovl_dentry_info *oe = OVL_E(d);
  return oe->numlower ? oe->lower[0].dentry : nullptr;
}
dentry *ovl_real_dentry(dentry *d) {
  dentry *u = ovl_upper_dentry(d);
  return u ? u : ovl_lower_dentry(d);
}

// Walks the layers from top to bottom: start with idx 0, pass each result back in, and stop at -1.
// With an upper and two lowers, idx 0, 1, 2 return 1, 2, -1; without the upper, idx 0 yields
// lower[0] and returns 2.
int ovl_next_layer(int idx, dentry *d, path *out) {
  ovl_dentry_info *oe = OVL_E(d);
  if (idx == 0) {
    if (oe->upper) {
      ovl_upper_path(d, out);
      return oe->numlower ? 1 : -1;
    }
    idx = 1;
  }
  // Index i stands for lower[i - 1], so idx equal to numlower is still valid. An entry with no
  // layer at all also stops here, as 1 > 0.
  BUG_ON(idx > (int)oe->numlower);
  *out = oe->lower[idx - 1];
  return idx < (int)oe->numlower ? idx + 1 : -1;
}

// A successful call must be paired with ovl_drop_write; both act on the private clone of the upper
// mount.
int ovl_want_write(dentry *d) { return mnt_want_write(OVL_FS(d->d_sb)->upper_mnt); }
void ovl_drop_write(dentry *d) { mnt_drop_write(OVL_FS(d->d_sb)->upper_mnt); }
// Switches to the credentials captured by ovl_fill_super and returns the previous ones, which the
// caller has to restore.
const cred *ovl_override_creds(super_block *sb) { return override_creds(OVL_FS(sb)->creator_cred); }
dentry *ovl_workdir(dentry *d) { return OVL_FS(d->d_sb)->workdir; }

// Publishes the upper dentry once, going from null to set. The entry takes over the caller's
// reference, which ovl_dentry_release later drops.
void ovl_dentry_update(dentry *d, dentry *upper) {
  ovl_dentry_info *oe = OVL_E(d);
  WARN_ON(!mutex_is_locked(&upper->d_parent->d_inode->i_mutex));
  WARN_ON(oe->upper);
  __atomic_store_n(&oe->upper, upper, __ATOMIC_RELEASE);
}

// The inode lock guards the counter, so a plain increment is enough. A saved version that still
// matches means no increment has happened since.
void ovl_dentry_version_inc(dentry *d) {
  WARN_ON(!mutex_is_locked(&d->d_inode->i_mutex));
  OVL_E(d)->version++;
}
u64 ovl_dentry_version_get(dentry *d) {
  WARN_ON(!mutex_is_locked(&d->d_inode->i_mutex));
  return OVL_E(d)->version;
}

// A whiteout is a character device with device number 0. Null and negative dentries are not
// whiteouts.
bool ovl_is_whiteout(const dentry *d) {
  return d && d->d_inode && S_ISCHR(d->d_inode->i_mode) && d->d_inode->i_rdev == 0;
}

// The mark counts if the value is exactly the one byte 'y'. A missing attribute, a longer value or
// a read error all mean not opaque.
bool ovl_is_opaque_dir(dentry *d) {
  inode *ino = d->d_inode;
  if (!ino || !S_ISDIR(ino->i_mode) || !ino->i_op->getxattr) return false;
  char val;
  return ino->i_op->getxattr(d, OVL_XATTR_OPAQUE, &val, 1) == 1 && val == 'y';
}

bool ovl_dentry_is_opaque(dentry *d) { return OVL_E(d)->opaque; }
void ovl_dentry_set_opaque(dentry *d, bool opaque) { OVL_E(d)->opaque = opaque; }
ovl_dir_listing *ovl_dir_cache(dentry *d) { return OVL_E(d)->cache; }
void ovl_set_dir_cache(dentry *d, ovl_dir_listing *cache) { OVL_E(d)->cache = cache; }

namespace {

void ovl_entry_free_rcu(deferred_callback *head) {
  kfree(container_of(head, ovl_dentry_info, rcu));
}

// The references go at once, but the memory waits for an RCU grace period because lockless walkers
// may still be reading the entry. The mounts in lower[] are not put here: ufs->lower_mnt owns
// them. The entry is null if the lookup failed before d_fsdata was set.
void ovl_dentry_release(dentry *d) {
  ovl_dentry_info *oe = OVL_E(d);
  if (!oe) return;
  dput(oe->upper);
  for (unsigned i = 0; i < oe->numlower; i++) dput(oe->lower[i].dentry);
  call_rcu(&oe->rcu, ovl_entry_free_rcu);
}

// A directory stands for itself. For other dentries the upper is tried first, then the topmost
// lower; a null ino accepts the first one present, otherwise the inode must match.
dentry *ovl_d_real(dentry *d, inode *ino) {
  if (d->d_inode && S_ISDIR(d->d_inode->i_mode)) {
    if (!ino || ino == d->d_inode) return d;
    goto bug;
  }
  {
    dentry *real = ovl_upper_dentry(d);
    if (real && (!ino || ino == real->d_inode)) return real;
    real = ovl_lower_dentry(d);
    if (!real) goto bug;
    if (!ino || ino == real->d_inode) return real;
    // The lower dentry may itself belong to a stacked filesystem, whose own hook can look for the
    // inode further down.
    if (real->d_flags & DCACHE_OP_REAL) return real->d_op->d_real(real, ino);
  }
bug:
  printk(KERN_WARNING "ovl_d_real(%s, %s:%lu\n): real dentry not found\n", (const char *)d->d_name.name,
         ino ? ino->i_sb->s_id : "NULL", ino ? ino->i_ino : 0ul);
  WARN_ON(1);
  return d;
}

// Checks the lowers alone, since ovl_mount_dir and ovl_dir_lookup refuse an upper that has these
// hooks. The first layer that fails ends the walk, and its 0 is turned into -ESTALE.
int ovl_dentry_revalidate(dentry *d, unsigned flags) {
  ovl_dentry_info *oe = OVL_E(d);
  for (unsigned i = 0; i < oe->numlower; i++) {
    dentry *ld = oe->lower[i].dentry;
    if (!(ld->d_flags & DCACHE_OP_REVALIDATE)) continue;
    int ret = ld->d_op->d_revalidate(ld, flags);
    if (ret < 0) return ret;
    if (!ret) {
      // d_invalidate can sleep, which an RCU walk does not allow.
      if (!(flags & LOOKUP_RCU)) d_invalidate(ld);
      return -ESTALE;
    }
  }
  return 1;
}

// Unlike ovl_dentry_revalidate, this passes a layer's 0 on as it is and invalidates nothing.
int ovl_dentry_weak_revalidate(dentry *d, unsigned flags) {
  ovl_dentry_info *oe = OVL_E(d);
  for (unsigned i = 0; i < oe->numlower; i++) {
    dentry *ld = oe->lower[i].dentry;
    if (!(ld->d_flags & DCACHE_OP_WEAK_REVALIDATE)) continue;
    int ret = ld->d_op->d_weak_revalidate(ld, flags);
    if (ret <= 0) return ret;
  }
  return 1;
}

constinit const dentry_operations ovl_dentry_operations = {
    .d_release = ovl_dentry_release,
    .d_select_inode = ovl_select_inode,
    .d_real = ovl_d_real,
};

// ovl_fill_super picks this table when the root of some lower layer satisfies ovl_dentry_remote;
// other mounts avoid the walk over the layers on each revalidation.
constinit const dentry_operations ovl_reval_dentry_operations = {
    .d_revalidate = ovl_dentry_revalidate,
    .d_weak_revalidate = ovl_dentry_weak_revalidate,
    .d_release = ovl_dentry_release,
    .d_select_inode = ovl_select_inode,
    .d_real = ovl_d_real,
};

// Such dentries are accepted as lower layers but refused as upper. An overlay's own dentries have
// d_real, so DCACHE_OP_REAL also catches an overlay used as a layer.
bool ovl_dentry_remote(const dentry *d) {
  return d->d_flags & (DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_REAL);
}
// Private hash or compare hooks could match names differently from the other layers, so these
// dentries are refused in both upper and lower layers.
bool ovl_dentry_weird(const dentry *d) {
  return d->d_flags & (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
}

}  // namespace

// Looks name up in dir (whose inode lock the caller holds); a miss or a
// negative entry is none.
int ovl_path_lookup_real(dentry *dir, const char *name, int len, dentry **out) {
  dentry *d = lookup_one_len(name, dir, len);
  *out = nullptr;
  // *out is null on each failure, so a zero return with a null *out means the name is absent.
  // Errors other than -ENOENT pass through unchanged.
  if (IS_ERR(d)) return PTR_ERR(d) == -ENOENT ? 0 : (int)PTR_ERR(d);
  if (!d->d_inode) {
    dput(d);
    return 0;
  }
  if (ovl_dentry_weird(d)) {
    dput(d);
    return -EREMOTE;
  }
  *out = d;
  return 0;
}

namespace {

// Takes the directory lock that lookup_one_len needs; the caller must not already hold it.
int ovl_lookup_real(dentry *dir, const hashed_name *name, dentry **out) {
  mutex_lock(&dir->d_inode->i_mutex);
  int err = ovl_path_lookup_real(dir, (const char *)name->name, (int)name->len, out);
  mutex_unlock(&dir->d_inode->i_mutex);
  return err;
}

}  // namespace

// Looks the name up in the parent's upper, then in the parent's lowers from the top, and stops
// where something hides the rest. With directories in the upper and first lower and a file in the
// second, the entry gets the upper and one lower. A name found nowhere still succeeds, as a
// negative dentry.
dentry *ovl_dir_lookup(inode *, dentry *d, unsigned) {
  ovl_dentry_info *poe = OVL_E(d->d_parent);
  dentry *upperdir = poe->upper;
  dentry *upper = nullptr, *this_d;
  bool upperopaque = false;
  unsigned ctr = 0;
  path *stack = nullptr;
  ovl_dentry_info *oe;
  inode *ino = nullptr;
  int err;

  if (upperdir) {
    err = ovl_lookup_real(upperdir, &d->d_name, &upper);
    if (err) return ERR_PTR(err);
    if (upper && ovl_dentry_remote(upper)) {
      dput(upper);
      return ERR_PTR(-EREMOTE);
    }
    if (upper && ovl_is_whiteout(upper)) {
      dput(upper);
      upper = nullptr;
      // The whiteout itself is dropped, but the flag skips the lower search and is kept in the
      // entry, so the negative dentry still records that the upper hides the name.
      upperopaque = true;
    } else if (upper && poe->numlower && ovl_is_opaque_dir(upper)) {
      upperopaque = true;
    }
  }

  // A layer adds at most one entry, so the parent's numlower bounds the stack. It stays null when
  // the loop below won't run.
  if (!upperopaque && poe->numlower) {
    stack = static_cast<path *>(kzalloc((poe->numlower) * sizeof(path), GFP_KERNEL));
    err = -ENOMEM;
    if (!stack) goto out_put_upper;
  }

  for (unsigned i = 0; !upperopaque && i < poe->numlower; i++) {
    bool opaque = false;
    path lowerpath = poe->lower[i];
    err = ovl_lookup_real(lowerpath.dentry, &d->d_name, &this_d);
    // A name too long for this layer is only a miss once another layer
    // has the name.
    if (err == -ENAMETOOLONG && (upper || ctr)) continue;
    if (err) goto out_put;
    if (!this_d) continue;
    // A whiteout here hides the layers beneath it; what was already stacked above remains.
    if (ovl_is_whiteout(this_d)) {
      dput(this_d);
      break;
    }
    // The lowest layer's opaque mark hides nothing.
    if (i < poe->numlower - 1 && ovl_is_opaque_dir(this_d)) opaque = true;
    dentry *prev = ctr ? stack[ctr - 1].dentry : upper;
    // Only two directories can merge; in any other pairing the upper one wins and the search ends.
    // If that is the upper layer's entry, it is marked opaque, so an upper file over a lower file
    // isn't PURE.
    if (prev && (!S_ISDIR(prev->d_inode->i_mode) || !S_ISDIR(this_d->d_inode->i_mode))) {
      if (prev == upper) upperopaque = true;
      dput(this_d);
      break;
    }
    stack[ctr].dentry = this_d;
    stack[ctr].mnt = lowerpath.mnt;
    ctr++;
    // The opaque directory itself stays in the stack; only the layers below it are left out.
    if (opaque || !S_ISDIR(this_d->d_inode->i_mode)) break;
  }

  // An entry is allocated even for ctr 0, because a negative dentry needs one to carry the opaque
  // flag.
  oe = ovl_alloc_entry(ctr);
  err = -ENOMEM;
  if (!oe) goto out_put;
  if (upper || ctr) {
    dentry *realdentry = upper ? upper : stack[0].dentry;
    ino = ovl_inode_new(d->d_sb, realdentry->d_inode->i_mode, oe);
    if (!ino) {
      kfree(oe);
      goto out_put;
    }
    ovl_copy_attrs(ino, realdentry->d_inode);
  }
  // Nothing can fail from here on. The references in upper and stack move into the entry, so just
  // the array is freed.
  oe->opaque = upperopaque;
  oe->upper = upper;
  oe->numlower = ctr;
  for (unsigned i = 0; i < ctr; i++) oe->lower[i] = stack[i];
  kfree(stack);
  // d_fsdata must be set before d_add makes the dentry visible to other lookups.
  d->d_fsdata = oe;
  d_add(d, ino);
  return nullptr;

out_put:
  for (unsigned i = 0; i < ctr; i++) dput(stack[i].dentry);
  kfree(stack);
out_put_upper:
  dput(upper);
  return ERR_PTR(err);
}

namespace {

// ---------------------------------------------------------------------------
// Super-block operations.

void ovl_free_fs(ovl_mount_info *ufs) {
  kfree(ufs->lowerdir);
  kfree(ufs->upperdir);
  kfree(ufs->workdir_opt);
  kfree(ufs);
}

void ovl_put_super(super_block *sb) {
  ovl_mount_info *ufs = OVL_FS(sb);
  // The work dentry goes before upper_mnt, because the mount keeps the filesystem that holds the
  // dentry alive.
  dput(ufs->workdir);
  if (ufs->upper_mnt) mntput(ufs->upper_mnt);
  for (unsigned i = 0; i < ufs->numlower; i++) mntput(ufs->lower_mnt[i]);
  kfree(ufs->lower_mnt);
  put_cred(ufs->creator_cred);
  ovl_free_fs(ufs);
}

// Reports the root's real layer: the upper if there is one, else the top lower. The name limit is
// raised to the longest lower one, so 143 above and 255 below gives 255.
int ovl_statfs(dentry *d, fs_stats *buf) {
  ovl_mount_info *ofs = OVL_FS(d->d_sb);
  path p;
  ovl_real_path(d->d_sb->s_root, &p);
  int err = vfs_statfs(&p, buf);
  if (!err) {
    if ((long)buf->f_namelen < ofs->namelen) buf->f_namelen = (u32)ofs->namelen;
    buf->f_type = (u32)OVERLAYFS_SUPER_MAGIC;
  }
  return err;
}

int ovl_remount(super_block *sb, int *flags, char *) {
  ovl_mount_info *ufs = OVL_FS(sb);
  // Going read-write needs both an upper and a work directory; ovl_fill_super mounts read-only
  // when either is missing.
  if (!(*flags & MS_RDONLY) && (!ufs->upper_mnt || !ufs->workdir)) return -EROFS;
  return 0;
}

void ovl_show_option(seq_file *m, const char *name, const char *value) {
  seq_putc(m, ',');
  seq_escape(m, name, ",= \t\n\\");
  if (value) {
    seq_putc(m, '=');
    seq_escape(m, value, ", \t\n\\");
  }
}

int ovl_show_options(seq_file *m, dentry *root) {
  ovl_mount_info *ufs = OVL_FS(root->d_sb);
  ovl_show_option(m, "lowerdir", ufs->lowerdir);
  // The two are shown together because ovl_fill_super demands a workdir with an upperdir and
  // discards it without one.
  if (ufs->upperdir) {
    ovl_show_option(m, "upperdir", ufs->upperdir);
    ovl_show_option(m, "workdir", ufs->workdir_opt);
  }
  return 0;
}

constinit const super_operations ovl_super_operations = {
    .put_super = ovl_put_super,
    .statfs = ovl_statfs,
    .remount_fs = ovl_remount,
    .show_options = ovl_show_options,
};

// ---------------------------------------------------------------------------
// Options.

// Cuts the next comma-separated word off *s; a backslash keeps the next
// character in the word.
char *ovl_next_opt(char **s) {
  // Backslashes stay in the word for later steps to remove: "lowerdir=/a\,b,upperdir=/u" yields
  // "lowerdir=/a\,b", then "upperdir=/u". After the last word *s is null, which ends the next
  // call.
  char *sbegin = *s;
  if (!sbegin) return nullptr;
  for (char *p = sbegin; *p; p++) {
    if (*p == '\\') {
      p++;
      // A trailing backslash leaves p on the terminator; without the break the loop would step
      // past it.
      if (!*p) break;
    } else if (*p == ',') {
      *p = '\0';
      *s = p + 1;
      return sbegin;
    }
  }
  *s = nullptr;
  return sbegin;
}

// The '=' must follow the key directly, so "upperdirs=x" doesn't match "upperdir", while
// "upperdir=" matches with an empty value.
bool opt_value(const char *word, const char *key, const char **value) {
  size_t n = strlen(key);
  if (strncmp(word, key, n) || word[n] != '=') return false;
  *value = word + n + 1;
  return true;
}

int ovl_parse_opt(char *opt, ovl_mount_info *config) {
  char *p;
  while ((p = ovl_next_opt(&opt)) != nullptr) {
    if (!*p) continue;
    const char *value;
    char **slot;
    if (opt_value(p, "upperdir", &value))
      slot = &config->upperdir;
    else if (opt_value(p, "lowerdir", &value))
      slot = &config->lowerdir;
    else if (opt_value(p, "workdir", &value))
      slot = &config->workdir_opt;
    else {
      pr_err("overlayfs: unrecognized mount option \"%s\" or missing value\n", p);
      return -EINVAL;
    }
    // A repeated option replaces the earlier one. After an error the strings stored so far stay in
    // config, and the caller frees them through ovl_free_fs.
    kfree(*slot);
    *slot = kstrdup(value, GFP_KERNEL);
    if (!*slot) return -ENOMEM;
  }
  return 0;
}

// Removes the escaping backslashes in place.
void ovl_unescape(char *s) {
  // The read pointer runs ahead of the write pointer, so a\:b becomes a:b. A backslash at the very
  // end copies the terminator and stops.
  char *d = s;
  for (;; s++, d++) {
    if (*s == '\\') s++;
    *d = *s;
    if (!*s) break;
  }
}

// Expects a name already free of escapes. On success the caller owns the reference in p; on
// failure none is held.
int ovl_mount_dir_noesc(const char *name, path *p) {
  if (!*name) {
    pr_err("overlayfs: empty lowerdir\n");
    return -EINVAL;
  }
  int err = kern_path(name, LOOKUP_FOLLOW, p);
  if (err) {
    pr_err("overlayfs: failed to resolve '%s': %i\n", name, err);
    return err;
  }
  err = -EINVAL;
  // Masking out DCACHE_MOUNTED lets an ordinary mount point through while the other managed kinds
  // are refused.
  if (ovl_dentry_weird(p->dentry) || (p->dentry->d_flags & DCACHE_MANAGED_DENTRY & ~DCACHE_MOUNTED)) {
    pr_err("overlayfs: filesystem on '%s' not supported\n", name);
    goto out_put;
  }
  if (!d_is_dir(p->dentry)) {
    pr_err("overlayfs: '%s' not a directory\n", name);
    goto out_put;
  }
  return 0;
out_put:
  path_put(p);
  return err;
}

// Used for upperdir and workdir, with a stricter check than for lowers. It unescapes a copy
// because ovl_show_options still prints the stored string.
int ovl_mount_dir(const char *name, path *p) {
  char *tmp = kstrdup(name, GFP_KERNEL);
  if (!tmp) return -ENOMEM;
  ovl_unescape(tmp);
  int err = ovl_mount_dir_noesc(tmp, p);
  if (!err && ovl_dentry_remote(p->dentry)) {
    pr_err("overlayfs: filesystem on '%s' not supported as upperdir\n", tmp);
    path_put(p);
    err = -EINVAL;
  }
  kfree(tmp);
  return err;
}

// Called once per lower layer; namelen and stack_depth collect the maximum, and remote stays true
// once one layer sets it.
int ovl_lower_dir(const char *name, path *p, long *namelen, int *stack_depth, bool *remote) {
  int err = ovl_mount_dir_noesc(name, p);
  if (err) return err;
  fs_stats statfs;
  err = vfs_statfs(p, &statfs);
  if (err) {
    pr_err("overlayfs: statfs failed on '%s'\n", name);
    path_put(p);
    return err;
  }
  if ((long)statfs.f_namelen > *namelen) *namelen = statfs.f_namelen;
  if (p->mnt->mnt_sb->s_stack_depth > *stack_depth) *stack_depth = p->mnt->mnt_sb->s_stack_depth;
  if (ovl_dentry_remote(p->dentry)) *remote = true;
  return 0;
}

// lock_rename returns a dentry when one directory lies inside the other, so null means separate
// subtrees. Both must be on the same filesystem, which is why the caller compares the mounts
// first.
bool ovl_workdir_ok(dentry *workdir, dentry *upperdir) {
  if (workdir == upperdir) return false;
  dentry *trap = lock_rename(workdir, upperdir);
  unlock_rename(workdir, upperdir);
  return !trap;
}

// Splits lowerdir at the unescaped colons, in place; the layer count.
unsigned ovl_split_lowerdirs(char *str) {
  // Escapes are removed in the same pass, leaving the pieces packed back to back: /a\:b:/c turns
  // into "/a:b" and "/c", each with its terminator, and returns 2.
  unsigned ctr = 1;
  for (char *s = str, *d = str;; s++, d++) {
    if (*s == '\\') {
      s++;
    } else if (*s == ':') {
      *d = '\0';
      ctr++;
      continue;
    }
    *d = *s;
    if (!*s) break;
  }
  return ctr;
}

// Hands back a referenced, freshly made "work" directory under dir, or null with an error. Write
// access and the directory lock are held throughout.
int ovl_workdir_create(mnt *m, dentry *dir, dentry **out) {
  *out = nullptr;
  int err = mnt_want_write(m);
  if (err) return err;
  inode *dino = dir->d_inode;
  mutex_lock(&dino->i_mutex);
  bool retried = false;
  dentry *work;
  for (;;) {
    work = lookup_one_len("work", dir, 4);
    if (IS_ERR(work)) {
      err = (int)PTR_ERR(work);
      work = nullptr;
      break;
    }
    if (work->d_inode) {
      err = -EEXIST;
      if (retried) break;
      retried = true;
      // A directory left from an earlier mount is removed and the lookup repeated. If the name is
      // still there the second time, -EEXIST stands.
      ovl_work_entry_remove(dino, m, work, 0);
      dput(work);
      continue;
    }
    inode_stat attr = {};
    attr.mode = S_IFDIR;
    err = ovl_create_in_dir(dino, work, &attr, nullptr, nullptr);
    if (err) break;
    // The new directory may have inherited ACLs from its parent. Having none, or a filesystem
    // without ACL support, counts as success.
    err = vfs_removexattr(work, "system.posix_acl_default");
    if (err && err != -ENODATA && err != -EOPNOTSUPP) break;
    err = vfs_removexattr(work, "system.posix_acl_access");
    if (err && err != -ENODATA && err != -EOPNOTSUPP) break;
    inode_attr_change ch = {};
    ch.ia_valid = ATTR_MODE;
    // A mode with no permission bits also clears any that creation added.
    ch.ia_mode = S_IFDIR;
    mutex_lock(&work->d_inode->i_mutex);
    err = notify_change(work, &ch, nullptr);
    mutex_unlock(&work->d_inode->i_mutex);
    break;
  }
  if (err) {
    dput(work);
    work = nullptr;
  }
  mutex_unlock(&dino->i_mutex);
  mnt_drop_write(m);
  *out = work;
  return err;
}

// Resolves the layer paths, clones their mounts privately and builds the root entry. Each failure
// jumps to the label that undoes exactly what has been acquired, falling through in reverse order,
// so a new step needs its release at the matching place.
int ovl_fill_super(super_block *sb, void *data, int) {
  path upperpath = {}, workpath = {};
  path *stack = nullptr;
  char *lowertmp = nullptr, *lower;
  unsigned numlower = 0, stacklen = 0;
  bool remote = false;
  dentry *root_dentry;
  ovl_dentry_info *oe;
  int err = -ENOMEM;

  ovl_mount_info *ufs = static_cast<ovl_mount_info *>(kzalloc(sizeof(ovl_mount_info), GFP_KERNEL));
  if (!ufs) return -ENOMEM;
  if (data) {
    char *opts = kstrdup(static_cast<char *>(data), GFP_KERNEL);
    if (!opts) goto out_free_config;
    err = ovl_parse_opt(opts, ufs);
    kfree(opts);
    if (err) goto out_free_config;
  }

  if (ufs->workdir_opt && !ufs->upperdir) {
    pr_info("overlayfs: option \"workdir=%s\" is useless in a non-upper mount, ignore\n", ufs->workdir_opt);
    kfree(ufs->workdir_opt);
    ufs->workdir_opt = nullptr;
  }
  err = -EINVAL;
  if (!ufs->lowerdir) {
    pr_err("overlayfs: missing 'lowerdir'\n");
    goto out_free_config;
  }
  sb->s_stack_depth = 0;
  sb->s_maxbytes = OVL_MAX_FILESIZE;

  if (ufs->upperdir) {
    if (!ufs->workdir_opt) {
      pr_err("overlayfs: missing 'workdir'\n");
      goto out_free_config;
    }
    err = ovl_mount_dir(ufs->upperdir, &upperpath);
    if (err) goto out_free_config;
    err = -EINVAL;
    if (__mnt_is_readonly(upperpath.mnt)) {
      pr_err("overlayfs: upper fs is r/o, try multi-lower layers mount\n");
      goto out_put_upperpath;
    }
    err = ovl_mount_dir(ufs->workdir_opt, &workpath);
    if (err) goto out_put_upperpath;
    err = -EINVAL;
    // Renames can't cross mounts, so the work directory has to share the upper's mount.
    if (upperpath.mnt != workpath.mnt) {
      pr_err("overlayfs: workdir and upperdir must reside under the same mount\n");
      goto out_put_workpath;
    }
    if (!ovl_workdir_ok(workpath.dentry, upperpath.dentry)) {
      pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
      goto out_put_workpath;
    }
    sb->s_stack_depth = upperpath.mnt->mnt_sb->s_stack_depth;
  }

  err = -ENOMEM;
  lowertmp = kstrdup(ufs->lowerdir, GFP_KERNEL);
  if (!lowertmp) goto out_put_workpath;
  err = -EINVAL;
  stacklen = ovl_split_lowerdirs(lowertmp);
  if (stacklen > OVL_MAX_LOWER) {
    pr_err("overlayfs: too many lower directries, limit is %d\n", (int)OVL_MAX_LOWER);
    goto out_free_lowertmp;
  }
  if (!ufs->upperdir && stacklen == 1) {
    pr_err("overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n");
    goto out_free_lowertmp;
  }
  stack = static_cast<path *>(kzalloc((stacklen) * sizeof(path), GFP_KERNEL));
  if (!stack) goto out_free_lowertmp;

  lower = lowertmp;
  // numlower counts the resolved layers, so a failure puts just those; ovl_lower_dir has already
  // released the failing one.
  for (numlower = 0; numlower < stacklen; numlower++) {
    err = ovl_lower_dir(lower, &stack[numlower], &ufs->namelen, &sb->s_stack_depth, &remote);
    if (err) goto out_put_lowerpath;
    lower = strchr(lower, '\0') + 1;
  }

  err = -EINVAL;
  // The overlay sits one level above its deepest layer: plain layers at depth 0 give 1, and a
  // layer at depth 1 gives 2.
  sb->s_stack_depth++;
  if (sb->s_stack_depth > OVL_MAX_STACK) {
    pr_err("overlayfs: maximum fs stacking depth exceeded\n");
    goto out_put_lowerpath;
  }

  if (ufs->upperdir) {
    // With a private clone, later mount changes at the user's path don't alter the layer.
    ufs->upper_mnt = clone_private_mount(&upperpath);
    if (IS_ERR(ufs->upper_mnt)) {
      err = (int)PTR_ERR(ufs->upper_mnt);
      // The unwinding tests upper_mnt for null, so the error pointer must not stay there.
      ufs->upper_mnt = nullptr;
      pr_err("overlayfs: failed to clone upperpath\n");
      goto out_put_lowerpath;
    }
    err = ovl_workdir_create(ufs->upper_mnt, workpath.dentry, &ufs->workdir);
    if (err) {
      pr_warn("overlayfs: failed to create directory %s/%s (errno: %i); mounting read-only\n", ufs->workdir_opt,
              "work", -err);
      // Losing the work directory isn't fatal: the mount goes on read-only, and ovl_remount
      // refuses to make it writable.
      sb->s_flags |= MS_RDONLY;
      ufs->workdir = nullptr;
    }
  }

  err = -ENOMEM;
  ufs->lower_mnt = static_cast<mnt **>(kzalloc((numlower) * sizeof(mnt *), GFP_KERNEL));
  if (!ufs->lower_mnt) goto out_put_workdir;
  for (unsigned i = 0; i < numlower; i++) {
    mnt *m = clone_private_mount(&stack[i]);
    if (IS_ERR(m)) {
      err = (int)PTR_ERR(m);
      pr_err("overlayfs: failed to clone lowerpath\n");
      goto out_put_lower_mnt;
    }
    // Lower layers are never written through the overlay.
    m->mnt_flags |= MF_READONLY;
    // ufs->numlower grows with each clone, so both the unwinding and ovl_put_super put the ones
    // that exist.
    ufs->lower_mnt[ufs->numlower++] = m;
  }

  if (!ufs->upper_mnt) sb->s_flags |= MS_RDONLY;
  sb->s_d_op = remote ? &ovl_reval_dentry_operations : &ovl_dentry_operations;

  err = -ENOMEM;
  ufs->creator_cred = prepare_creds();
  if (!ufs->creator_cred) goto out_put_lower_mnt;
  oe = ovl_alloc_entry(numlower);
  if (!oe) goto out_put_cred;
  // d_make_root turns a null inode into a null dentry, so one check covers both allocations.
  root_dentry = d_make_root(ovl_inode_new(sb, S_IFDIR, oe));
  if (!root_dentry) goto out_free_oe;
  if (!root_dentry->d_op) d_set_d_op(root_dentry, sb->s_d_op);

  // No failure is possible past this point. The original mounts are dropped because the clones
  // replace them, while the upper and lower dentry references move into the root entry. workpath
  // goes entirely, as ufs->workdir is a dentry of its own.
  mntput(upperpath.mnt);
  for (unsigned i = 0; i < numlower; i++) mntput(stack[i].mnt);
  path_put(&workpath);
  kfree(lowertmp);

  oe->upper = upperpath.dentry;
  for (unsigned i = 0; i < numlower; i++) {
    oe->lower[i].dentry = stack[i].dentry;
    oe->lower[i].mnt = ufs->lower_mnt[i];
  }
  oe->numlower = numlower;
  kfree(stack);
  root_dentry->d_fsdata = oe;
  // This must precede ovl_real_path, which reads upper_mnt through the super block.
  sb->s_fs_info = ufs;
  {
    path realroot;
    ovl_real_path(root_dentry, &realroot);
    ovl_copy_attrs(root_dentry->d_inode, realroot.dentry->d_inode);
  }
  sb->s_magic = OVERLAYFS_SUPER_MAGIC;
  sb->s_op = &ovl_super_operations;
  sb->s_root = root_dentry;
  sb->s_fs_info = ufs;
  return 0;

out_free_oe:
  kfree(oe);
out_put_cred:
  put_cred(ufs->creator_cred);
out_put_lower_mnt:
  for (unsigned i = 0; i < ufs->numlower; i++) mntput(ufs->lower_mnt[i]);
  kfree(ufs->lower_mnt);
out_put_workdir:
  dput(ufs->workdir);
  if (ufs->upper_mnt) mntput(ufs->upper_mnt);
out_put_lowerpath:
  for (unsigned i = 0; i < numlower; i++) path_put(&stack[i]);
  kfree(stack);
out_free_lowertmp:
  kfree(lowertmp);
out_put_workpath:
  if (workpath.dentry) path_put(&workpath);
out_put_upperpath:
  if (upperpath.dentry) path_put(&upperpath);
out_free_config:
  ovl_free_fs(ufs);
  return err;
}

// No block device backs the mount, so mount_nodev makes an anonymous super block and
// kill_anon_super tears it down.
dentry *ovl_mount(file_system_type *type, int flags, const char *, void *data) {
  return mount_nodev(type, flags, data, ovl_fill_super);
}

file_system_type ovl_fs_type = {
    .name = "overlay",
    .mount = ovl_mount,
    .kill_sb = kill_anon_super,
};

int __init ovl_init() { return register_filesystem(&ovl_fs_type); }
fs_initcall(ovl_init);

}  // namespace

}  // namespace ovl
