// Directories: lookup and listing from the in-core entry list, and the
// operations that write entries (create, mkdir, symlink, mknod, link,
// unlink, rmdir, rename with exchange and whiteout).
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/kdev_t.h>
#include <veska/libfs.h>
#include <veska/namei_ops.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/readdir.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/xattr.h>

#include "os.h"
#include "summary.h"
#include "xattr.h"

namespace {

// Serves name operations on JFFS2 directories from the dents list each directory keeps in memory,
// and records changes as new entry nodes on flash. Lookup and listing walk that list under the
// directory's sem; an entry whose ino is 0 stands for a removed name. make_special builds the
// inodes that are not regular files: it writes the inode's node, then the entry naming it, and
// hands the inode back still locked. Link counts live in i_nlink and in the inode cache's
// pino_nlink, but for a directory pino_nlink holds the parent's inode number instead.
constexpr u32 JFFS2_MAX_NAME_LEN = 254;

// The file type sits in the top four bits of the mode, so the shift yields the type value an entry
// stores: S_IFDIR, 0040000, becomes 4 and S_IFREG, 0100000, becomes 8. A mode without type bits
// counts as a regular file.
u8 dt_of(umode_t mode) {
  u8 type = (u8)((mode & S_IFMT) >> 12);
  return type ? type : JFFS2_DT_REG;
}

// Callers pass the time they also put into the flash node, so memory and flash agree.
void dir_touch(inode *dir, u32 t) { dir->i_mtime = dir->i_ctime = jffs2_ts(t); }

// A missing name is not an error: it reaches d_splice_alias as a null inode and becomes a negative
// dentry.
dentry *jffs2_lookup(inode *dir_i, dentry *target, unsigned int) {
  if (target->d_name.len > JFFS2_MAX_NAME_LEN) return static_cast<dentry *>(ERR_PTR(-ENAMETOOLONG));
  jffs2_i *dir_f = jffs2_inode_of(dir_i);
  u32 nhash = full_name_hash(target->d_name.name, target->d_name.len);
  u32 ino = 0;
  mutex_lock(&dir_f->sem);
  jffs2_dir_entry *fd_found = nullptr;
  // The list is in ascending nhash order, so the first larger hash ends the walk. Equal hashes do
  // not end it, since several entries can share one; among the matches the highest version wins.
  for (jffs2_dir_entry *fd = dir_f->dents; fd && fd->nhash <= nhash; fd = fd->next) {
    if (fd->nhash == nhash && !memcmp(fd->name, target->d_name.name, target->d_name.len) &&
        !fd->name[target->d_name.len] && (!fd_found || fd->version > fd_found->version))
      fd_found = fd;
  }
  // The winner may be a removal with ino 0, which then reads the same as no match. Copying the
  // number lets sem be dropped before jffs2_iget.
  if (fd_found) ino = fd_found->ino;
  mutex_unlock(&dir_f->sem);
  inode *ino_p = nullptr;
  if (ino) {
    ino_p = jffs2_iget(dir_i->i_sb, ino);
    if (IS_ERR(ino_p)) {
      pr_warn("jffs2: iget() failed for ino #%u\n", ino);
      return static_cast<dentry *>(static_cast<void *>(ino_p));
    }
  }
  return d_splice_alias(ino_p, target);
}

// Positions are entry indexes, not byte offsets: 0 is ".", 1 is ".." and 2 onward are the dents in
// list order. A full caller buffer also returns 0; ctx->pos then names the entry to resume with.
int jffs2_readdir(file *f, dir_iter_ctx *ctx) {
  inode *dir_i = file_inode(f);
  jffs2_i *dir_f = jffs2_inode_of(dir_i);
  if (ctx->pos == 0) {
    if (!dir_emit(ctx, ".", 1, dir_i->i_ino, DT_DIR)) return 0;
    ctx->pos = 1;
  }
  if (ctx->pos == 1) {
    jffs2_inode_cache *ic = dir_f->inocache;
    // Inode 1 is the root and its own parent. For other directories pino_nlink is the parent's
    // number; without an inode cache the root's number is reported.
    u32 pino = dir_i->i_ino == 1 ? 1 : (ic ? ic->pino_nlink : 1);
    if (!dir_emit(ctx, "..", 2, pino, DT_DIR)) return 0;
    ctx->pos = 2;
  }
  mutex_lock(&dir_f->sem);
  // Raised before it is compared, so the first entry has position 2. With ctx->pos at 4, the
  // entries at 2 and 3 are skipped and the third is emitted.
  loff_t curofs = 1;
  for (jffs2_dir_entry *fd = dir_f->dents; fd; fd = fd->next) {
    curofs++;
    if (curofs < ctx->pos) continue;
    // A removed entry still takes up a position. If ctx->pos did not step over it, the next call
    // would emit the entry after it a second time.
    if (!fd->ino) {
      ctx->pos++;
      continue;
    }
    if (!dir_emit(ctx, fd->name, (int)strlen(fd->name), fd->ino, fd->type)) break;
    ctx->pos++;
  }
  mutex_unlock(&dir_f->sem);
  return 0;
}

// The metadata node of a new inode, written under its lock.
int write_new_metadata(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *data, u32 len) {
  ri->totlen = cpu_to_be32((u32)sizeof *ri + len);
  // The header CRC covers totlen, so the length has to be set first.
  ri->hdr_crc = cpu_to_be32(jffs2_hdr_crc(reinterpret_cast<jffs2_unknown_node *>(ri)));
  ri->csize = ri->dsize = cpu_to_be32(len);
  ri->compr = JFFS2_COMPR_NONE;
  ri->data_crc = cpu_to_be32(len ? crc32_le(0, data, len) : 0);
  // Comes last because it covers the sizes and compr set above. The final 8 bytes are left out, as
  // they hold data_crc and node_crc.
  ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));
  jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, data, len, ALLOC_NORMAL);
  if (IS_ERR(fn)) return (int)PTR_ERR(fn);
  f->metadata = fn;
  return 0;
}

// A new inode of any kind but a regular file: its node with data, then the
// entry naming it.
int make_special(inode *dir_i, dentry *d, umode_t mode, const u8 *data, u32 datalen, bool is_dir, inode **out) {
  // On success *out is referenced and still locked: the caller installs the operations, calls
  // unlock_new_inode, and then attaches a dentry or drops the reference. On failure *out is not
  // written.
  jffs2_i *dir_f = jffs2_inode_of(dir_i);
  jffs2_fs_info *c = jffs2_sb(dir_i->i_sb);
  if (d->d_name.len > JFFS2_MAX_NAME_LEN) return -ENAMETOOLONG;
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri) return -ENOMEM;
  u32 alloclen;
  // Reserving before the inode exists means a full flash is reported while there is little to
  // undo. From here on, each way out has to complete the reservation exactly once.
  int ret = jffs2_reserve_space(c, (u32)sizeof *ri + datalen, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    jffs2_free_raw_inode(ri);
    return ret;
  }
  inode *ino = jffs2_new_inode(dir_i, mode, ri);
  if (IS_ERR(ino)) {
    jffs2_free_raw_inode(ri);
    jffs2_complete_reservation(c);
    return (int)PTR_ERR(ino);
  }
  jffs2_i *f = jffs2_inode_of(ino);
  if (is_dir) {
    // A new directory has two links, its name and its own ".".
    set_nlink(ino, 2);
    f->inocache->pino_nlink = dir_i->i_ino;
  }
  if (S_ISLNK(mode)) {
    // The node stores the target without a terminator, so the copy in memory gets one extra byte
    // for it. Through i_link the VFS can follow the link without a flash read.
    f->target = static_cast<u8 *>(kmalloc(datalen + 1, GFP_KERNEL));
    if (!f->target) {
      pr_warn("jffs2: Can't allocate %d bytes of memory\n", (int)datalen + 1);
      ret = -ENOMEM;
      jffs2_complete_reservation(c);
      goto fail;
    }
    memcpy(f->target, data, datalen);
    f->target[datalen] = 0;
    ino->i_link = reinterpret_cast<char *>(f->target);
    ino->i_size = datalen;
  }
  mutex_lock(&f->sem);
  ret = write_new_metadata(c, f, ri, data, datalen);
  mutex_unlock(&f->sem);
  // The entry needs a reservation of its own, so this one has to end before jffs2_do_link.
  jffs2_complete_reservation(c);
  if (ret) goto fail;
  {
    // The enclosing braces keep this variable out of scope at fail; C++ does not let a goto jump
    // past an initialisation into its scope.
    u32 now = be32_to_cpu(ri->ctime);
    ret = jffs2_do_link(c, dir_f, (u32)ino->i_ino, dt_of(mode), reinterpret_cast<const char *>(d->d_name.name),
                        (int)d->d_name.len, now);
    if (ret) goto fail;
    dir_touch(dir_i, now);
  }
  jffs2_free_raw_inode(ri);
  *out = ino;
  return 0;
fail:
  jffs2_free_raw_inode(ri);
  // With no links left, the final iput evicts the inode instead of keeping it cached, and a zero
  // pino_nlink lets its inode cache go once its nodes are erased. The inode must be unlocked
  // first, or a task waiting for it would never wake.
  clear_nlink(ino);
  f->inocache->pino_nlink = 0;
  unlock_new_inode(ino);
  iput(ino);
  return ret;
}

// Reserves no space itself, unlike make_special: jffs2_do_create writes both the inode's node and
// the entry. The operations are installed before the inode is unlocked and becomes reachable
// through the dentry.
int jffs2_create(inode *dir_i, dentry *d, umode_t mode, bool) {
  jffs2_i *dir_f = jffs2_inode_of(dir_i);
  jffs2_fs_info *c = jffs2_sb(dir_i->i_sb);
  if (d->d_name.len > JFFS2_MAX_NAME_LEN) return -ENAMETOOLONG;
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri) return -ENOMEM;
  inode *ino = jffs2_new_inode(dir_i, (umode_t)(mode | S_IFREG), ri);
  if (IS_ERR(ino)) {
    jffs2_free_raw_inode(ri);
    return (int)PTR_ERR(ino);
  }
  ino->i_op = &jffs2_file_inode_operations;
  ino->i_fop = &jffs2_file_operations;
  ino->i_mapping->a_ops = &jffs2_file_address_operations;
  jffs2_i *f = jffs2_inode_of(ino);
  int ret = jffs2_do_create(c, dir_f, f, ri, reinterpret_cast<const char *>(d->d_name.name), (int)d->d_name.len);
  if (ret) {
    jffs2_free_raw_inode(ri);
    clear_nlink(ino);
    f->inocache->pino_nlink = 0;
    unlock_new_inode(ino);
    iput(ino);
    return ret;
  }
  dir_touch(dir_i, be32_to_cpu(ri->ctime));
  jffs2_free_raw_inode(ri);
  unlock_new_inode(ino);
  d_instantiate(d, ino);
  return 0;
}

int jffs2_mkdir(inode *dir_i, dentry *d, umode_t mode) {
  inode *ino;
  int ret = make_special(dir_i, d, (umode_t)(mode | S_IFDIR), nullptr, 0, true, &ino);
  if (ret) return ret;
  ino->i_op = &jffs2_dir_inode_operations;
  ino->i_fop = &jffs2_dir_operations;
  // The new directory's ".." is a link to its parent.
  inc_nlink(dir_i);
  unlock_new_inode(ino);
  d_instantiate(d, ino);
  return 0;
}

int jffs2_symlink(inode *dir_i, dentry *d, const char *target) {
  // The scan stops one byte past the limit: a 254-byte target gives 254 and passes, and anything
  // longer gives 255 and is refused.
  size_t len = strnlen(target, JFFS2_MAX_NAME_LEN + 1);
  if (len > JFFS2_MAX_NAME_LEN) return -ENAMETOOLONG;
  inode *ino;
  int ret = make_special(dir_i, d, S_IFLNK | 0777, reinterpret_cast<const u8 *>(target), (u32)len, false, &ino);
  if (ret) return ret;
  ino->i_op = &jffs2_symlink_inode_operations;
  unlock_new_inode(ino);
  d_instantiate(d, ino);
  return 0;
}

int jffs2_mknod(inode *dir_i, dentry *d, umode_t mode, dev_t rdev) {
  u8 dev[4];
  u32 devlen = 0;
  // FIFOs and sockets keep devlen at 0, so their node carries no data; for devices the data is the
  // encoded device number.
  if (S_ISBLK(mode) || S_ISCHR(mode)) devlen = (u32)jffs2_encode_dev(dev, rdev);
  inode *ino;
  int ret = make_special(dir_i, d, mode, dev, devlen, false, &ino);
  if (ret) return ret;
  ino->i_op = &jffs2_file_inode_operations;
  init_special_inode(ino, ino->i_mode, rdev);
  unlock_new_inode(ino);
  d_instantiate(d, ino);
  return 0;
}

int jffs2_link(dentry *old_dentry, inode *dir_i, dentry *d) {
  jffs2_fs_info *c = jffs2_sb(old_dentry->d_sb);
  inode *ino = d_inode(old_dentry);
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_i *dir_f = jffs2_inode_of(dir_i);
  if (!f->inocache) return -EIO;
  // A directory's pino_nlink names its one parent and could not count a second name.
  if (S_ISDIR(ino->i_mode)) return -EPERM;
  if (d->d_name.len > JFFS2_MAX_NAME_LEN) return -ENAMETOOLONG;
  u32 now = jffs2_now();
  int ret = jffs2_do_link(c, dir_f, f->inocache->ino, dt_of(ino->i_mode),
                          reinterpret_cast<const char *>(d->d_name.name), (int)d->d_name.len, now);
  if (ret) return ret;
  // Counted after the entry is written, so a failed write leaves both counts as they were.
  mutex_lock(&f->sem);
  set_nlink(ino, ++f->inocache->pino_nlink);
  mutex_unlock(&f->sem);
  dir_touch(dir_i, now);
  // The new dentry needs an inode reference of its own, which it drops when it goes away.
  ihold(ino);
  d_instantiate(d, ino);
  return 0;
}

int jffs2_unlink(inode *dir_i, dentry *d) {
  jffs2_fs_info *c = jffs2_sb(dir_i->i_sb);
  jffs2_i *dir_f = jffs2_inode_of(dir_i);
  jffs2_i *dead_f = jffs2_inode_of(d_inode(d));
  u32 now = jffs2_now();
  int ret = jffs2_do_unlink(c, dir_f, reinterpret_cast<const char *>(d->d_name.name), (int)d->d_name.len, dead_f,
                            now);
  // i_nlink is copied from the inode cache rather than lowered separately. For a directory
  // jffs2_rmdir clears it afterwards.
  if (dead_f->inocache) set_nlink(d_inode(d), dead_f->inocache->pino_nlink);
  if (!ret) dir_touch(dir_i, now);
  return ret;
}

// Removed names can stay in the list with ino 0, so a list with entries may still be an empty
// directory.
bool has_live_entries(jffs2_i *f) {
  for (jffs2_dir_entry *fd = f->dents; fd; fd = fd->next)
    if (fd->ino) return true;
  return false;
}

int jffs2_rmdir(inode *dir_i, dentry *d) {
  jffs2_i *f = jffs2_inode_of(d_inode(d));
  if (has_live_entries(f)) return -ENOTEMPTY;
  int ret = jffs2_unlink(dir_i, d);
  if (!ret) {
    // The directory's name and its "." go together, and the parent loses the link that ".." was.
    clear_nlink(d_inode(d));
    drop_nlink(dir_i);
  }
  return ret;
}

// Writes the new name, then settles the old one in one of three ways: a plain rename unlinks it,
// an exchange puts the other inode under it, and a whiteout puts a new device inode under it.
int jffs2_rename(inode *old_dir_i, dentry *old_dentry, inode *new_dir_i, dentry *new_dentry, unsigned int flags) {
  jffs2_fs_info *c = jffs2_sb(old_dir_i->i_sb);
  // No-replace is the VFS's own check, done before this.
  if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT)) return -EINVAL;
  if (new_dentry->d_name.len > JFFS2_MAX_NAME_LEN) return -ENAMETOOLONG;
  inode *moved = d_inode(old_dentry);
  // The inode that loses its name to the moved one. It is null for an exchange, where both inodes
  // stay linked.
  inode *victim = (d_inode(new_dentry) && !(flags & RENAME_EXCHANGE)) ? d_inode(new_dentry) : nullptr;
  if (victim && S_ISDIR(victim->i_mode) && has_live_entries(jffs2_inode_of(victim))) return -ENOTEMPTY;
  u32 now = jffs2_now();
  // The new name first: a cut in between leaves a hard link, never nothing.
  int ret = jffs2_do_link(c, jffs2_inode_of(new_dir_i), (u32)moved->i_ino, dt_of(moved->i_mode),
                          reinterpret_cast<const char *>(new_dentry->d_name.name), (int)new_dentry->d_name.len, now);
  if (ret) return ret;
  if (victim) {
    jffs2_i *vf = jffs2_inode_of(victim);
    mutex_lock(&vf->sem);
    // A directory has no second name, so it drops straight to zero. Another inode loses one link
    // and may live on under other names; the test on pino_nlink keeps the count from wrapping
    // below zero.
    if (S_ISDIR(victim->i_mode)) {
      clear_nlink(victim);
      if (vf->inocache) vf->inocache->pino_nlink = 0;
    } else {
      drop_nlink(victim);
      if (vf->inocache && vf->inocache->pino_nlink) vf->inocache->pino_nlink--;
    }
    mutex_unlock(&vf->sem);
  }
  // The moved directory's ".." now points at new_dir_i. If it replaces an empty directory, one
  // ".." goes as another comes, so the count stays. Within one parent and without a victim, this
  // increment and the later drop on old_dir_i cancel out.
  if (S_ISDIR(moved->i_mode) && !victim && !(flags & RENAME_EXCHANGE)) inc_nlink(new_dir_i);

  if (flags & RENAME_WHITEOUT) {
    inode *wh;
    // The whiteout's entry takes over the old name in the old directory, so no separate unlink
    // follows.
    ret = make_special(old_dir_i, old_dentry, S_IFCHR, (const u8 *)"\0\0", 2, false, &wh);
    if (!ret) {
      // The name now belongs to the whiteout; the dentry keeps the moved inode.
      wh->i_op = &jffs2_file_inode_operations;
      init_special_inode(wh, wh->i_mode, 0);
      unlock_new_inode(wh);
      iput(wh);
    }
  } else if (flags & RENAME_EXCHANGE) {
    inode *other = d_inode(new_dentry);
    ret = jffs2_do_link(c, jffs2_inode_of(old_dir_i), (u32)other->i_ino, dt_of(other->i_mode),
                        reinterpret_cast<const char *>(old_dentry->d_name.name), (int)old_dentry->d_name.len, now);
  } else {
    ret = jffs2_do_unlink(c, jffs2_inode_of(old_dir_i), reinterpret_cast<const char *>(old_dentry->d_name.name),
                          (int)old_dentry->d_name.len, nullptr, now);
  }
  if (ret) {
    jffs2_i *f = jffs2_inode_of(moved);
    mutex_lock(&f->sem);
    inc_nlink(moved);
    if (f->inocache) f->inocache->pino_nlink++;
    mutex_unlock(&f->sem);
    pr_notice("jffs2: %s(): Link succeeded, unlink failed (err %d). You now have a hard link\n", "jffs2_rename",
              ret);
    // On flash the new name already leads to the moved inode, which the cached dentry does not
    // show; invalidating it forces a fresh lookup.
    d_invalidate(new_dentry);
    dir_touch(new_dir_i, now);
    return ret;
  }
  if (S_ISDIR(moved->i_mode) && !(flags & RENAME_EXCHANGE)) drop_nlink(old_dir_i);
  // Two directories or two non-directories leave the parents' counts alone. If a directory in
  // old_dir_i trades places with a file in new_dir_i, the old parent loses one ".." link and the
  // new parent gains one.
  if ((flags & RENAME_EXCHANGE) && S_ISDIR(moved->i_mode) != S_ISDIR(d_inode(new_dentry)->i_mode)) {
    if (S_ISDIR(moved->i_mode)) {
      drop_nlink(old_dir_i);
      inc_nlink(new_dir_i);
    } else {
      inc_nlink(old_dir_i);
      drop_nlink(new_dir_i);
    }
  }
  // A moved directory's parent, as the collector and ".." see it.
  if (S_ISDIR(moved->i_mode)) jffs2_inode_of(moved)->inocache->pino_nlink = (u32)new_dir_i->i_ino;
  // Without this the other directory's ".." would go on naming new_dir_i.
  if ((flags & RENAME_EXCHANGE) && S_ISDIR(d_inode(new_dentry)->i_mode))
    jffs2_inode_of(d_inode(new_dentry))->inocache->pino_nlink = (u32)old_dir_i->i_ino;
  dir_touch(old_dir_i, now);
  dir_touch(new_dir_i, now);
  return 0;
}

long jffs2_ioctl(file *, unsigned int, unsigned long) { return -ENOTTY; }

}  // namespace

// jffs2_mkdir installs this table and jffs2_dir_operations on the directories it makes.
constinit const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_lookup,
    .create = jffs2_create,
    .link = jffs2_link,
    .unlink = jffs2_unlink,
    .symlink = jffs2_symlink,
    .mkdir = jffs2_mkdir,
    .rmdir = jffs2_rmdir,
    .mknod = jffs2_mknod,
    .rename2 = jffs2_rename,
    .setattr = jffs2_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = jffs2_listxattr,
    .removexattr = jffs2_removexattr,
};

// A seek sets the entry index that jffs2_readdir resumes from. Plain read() on a directory fails
// in generic_read_dir.
constinit const file_operations jffs2_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = jffs2_readdir,
    .unlocked_ioctl = jffs2_ioctl,
    .fsync = jffs2_fsync,
};
