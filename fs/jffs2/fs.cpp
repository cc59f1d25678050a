// The flash journalling file system's inodes as the VFS sees them: reading
// one by number, making a new one, attribute changes written as nodes,
// eviction, and the inodes and pages the collector asks for.
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kdev_t.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

#include "os.h"
#include "summary.h"

// Cut to 32 bits, the width of the time fields in a node.
u32 jffs2_now() { return (u32)ktime_get_real_seconds(); }

// Writes a device number in its on-flash form and returns the length used, so buf must have room
// for four bytes. Numbers below 256 take the short form: 8:1 becomes 0x0801. Otherwise the minor
// is split round the major: 259:300, or 0x103:0x12c, becomes 0x2c | 0x10300 | 0x100000 = 0x11032c.
int jffs2_encode_dev(u8 *buf, dev_t rdev) {
  u32 major = MAJOR(rdev), minor = MINOR(rdev);
  if (major < 256 && minor < 256) {
    put_unaligned_be16((u16)(major << 8 | minor), buf);
    return 2;
  }
  put_unaligned_be32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12), buf);
  return 4;
}

namespace {

// Reverses jffs2_encode_dev. From 0x11032c the major is 0x10300 >> 8 = 0x103; the minor joins 0x2c
// with (0x110 & 0xfff00) = 0x100 to give 0x12c. Any len other than 2 is read as four bytes, so the
// caller checks the length first.
dev_t decode_dev(const u8 *buf, int len) {
  if (len == 2) {
    u16 v = get_unaligned_be16(buf);
    return MKDEV(v >> 8, v & 0xff);
  }
  u32 v = get_unaligned_be32(buf);
  return MKDEV((v & 0xfff00) >> 8, (v & 0xff) | ((v >> 12) & 0xfff00));
}

void set_times(inode *ino, const jffs2_raw_inode *ri) {
  ino->i_atime = jffs2_ts(be32_to_cpu(ri->atime));
  ino->i_mtime = jffs2_ts(be32_to_cpu(ri->mtime));
  ino->i_ctime = jffs2_ts(be32_to_cpu(ri->ctime));
}

}  // namespace

// Returns the inode with a reference, or an ERR_PTR but never null. A new inode comes back from
// iget_locked locked, and other lookups of the number wait until unlock_new_inode or iget_failed
// ends that state.
inode *jffs2_iget(super_block *sb, unsigned long ino) {
  inode *i = iget_locked(sb, ino);
  if (!i) return static_cast<inode *>(ERR_PTR(-ENOMEM));
  // An inode already in memory is current, so flash is not read again.
  if (!(i->i_state & ISTATE_NEW)) return i;
  jffs2_i *f = jffs2_inode_of(i);
  jffs2_fs_info *c = jffs2_sb(sb);
  jffs2_raw_inode latest;
  mutex_lock(&f->sem);
  int ret = jffs2_do_read_inode(c, f, (u32)ino, &latest);
  if (ret) {
    mutex_unlock(&f->sem);
    iget_failed(i);
    return static_cast<inode *>(ERR_PTR(ret));
  }
  i->i_mode = (umode_t)be32_to_cpu(latest.mode);
  i->i_uid = be16_to_cpu(latest.uid);
  i->i_gid = be16_to_cpu(latest.gid);
  i->i_size = be32_to_cpu(latest.isize);
  set_times(i, &latest);
  // For a non-directory pino_nlink is the link count. The directory case below replaces it with
  // its own count.
  set_nlink(i, f->inocache->pino_nlink);
  i->i_blocks = (u64)(i->i_size + 511) >> 9;
  switch (i->i_mode & S_IFMT) {
    case S_IFLNK:
      i->i_op = &jffs2_symlink_inode_operations;
      i->i_link = reinterpret_cast<char *>(f->target);
      break;
    case S_IFDIR: {
      // A directory counts its own two links and one for each live subdirectory. Entries with
      // inode number 0 are deletions and do not count. With three subdirectories the result is 5,
      // or 6 for inode 1, the root.
      u32 nlink = 2;
      for (jffs2_dir_entry *fd = f->dents; fd; fd = fd->next)
        if (fd->type == JFFS2_DT_DIR && fd->ino) nlink++;
      if (ino == 1) nlink++;
      set_nlink(i, nlink);
      i->i_op = &jffs2_dir_inode_operations;
      i->i_fop = &jffs2_dir_operations;
      break;
    }
    case S_IFREG:
      i->i_op = &jffs2_file_inode_operations;
      i->i_fop = &jffs2_file_operations;
      i->i_mapping->a_ops = &jffs2_file_address_operations;
      i->i_mapping->nrpages = 0;
      break;
    case S_IFBLK:
    case S_IFCHR: {
      u8 buf[4];
      // A device's number is the data of its metadata node. A missing node gives length 0, which
      // the check below rejects; the same check keeps the read within the four bytes of buf.
      int len = f->metadata ? (int)f->metadata->size : 0;
      if (len != 2 && len != 4) {
        pr_notice("jffs2: Device node has strange size %d\n", len);
        ret = -EIO;
        goto error;
      }
      if (jffs2_read_dnode(c, f, f->metadata, buf, 0, len)) {
        pr_notice("jffs2: Read device numbers for inode %lu failed\n", ino);
        ret = -EIO;
        goto error;
      }
      i->i_op = &jffs2_file_inode_operations;
      init_special_inode(i, i->i_mode, decode_dev(buf, len));
      break;
    }
    case S_IFSOCK:
    case S_IFIFO:
      i->i_op = &jffs2_file_inode_operations;
      init_special_inode(i, i->i_mode, 0);
      break;
    default:
      pr_warn("jffs2: %s(): Bogus i_mode %o for ino %lu\n", "jffs2_iget", i->i_mode, ino);
  }
  mutex_unlock(&f->sem);
  unlock_new_inode(i);
  return i;
// f->sem is released before iget_failed, which drops the inode and may lead into its eviction.
error:
  mutex_unlock(&f->sem);
  iget_failed(i);
  return static_cast<inode *>(ERR_PTR(ret));
}

// Makes the in-memory inode and fills ri for the caller to write; this function itself writes no
// node. On success the new inode is still locked from insert_inode_locked, so the caller must
// unlock it when the creation is finished.
inode *jffs2_new_inode(inode *dir_i, umode_t mode, jffs2_raw_inode *ri) {
  super_block *sb = dir_i->i_sb;
  jffs2_fs_info *c = jffs2_sb(sb);
  inode *i = new_inode(sb);
  if (!i) return static_cast<inode *>(ERR_PTR(-ENOMEM));
  jffs2_i *f = jffs2_inode_of(i);
  mutex_lock(&f->sem);
  memset(ri, 0, sizeof *ri);
  ri->uid = cpu_to_be16((u16)current_fsuid_val());
  // In a set-group-ID directory new entries take the directory's group, and new subdirectories
  // take the bit as well, so the rule carries on down the tree.
  if (dir_i->i_mode & S_ISGID) {
    ri->gid = cpu_to_be16((u16)dir_i->i_gid);
    if (S_ISDIR(mode)) mode |= S_ISGID;
  } else {
    ri->gid = cpu_to_be16((u16)current_cred()->fsgid);
  }
  int ret = jffs2_do_new_inode(c, f, mode, ri);
  if (ret) {
    mutex_unlock(&f->sem);
    make_bad_inode(i);
    iput(i);
    return static_cast<inode *>(ERR_PTR(ret));
  }
  // jffs2_do_new_inode cleared the owner; put it back.
  ri->uid = cpu_to_be16((u16)current_fsuid_val());
  ri->gid = cpu_to_be16((dir_i->i_mode & S_ISGID) ? (u16)dir_i->i_gid : (u16)current_cred()->fsgid);
  set_nlink(i, 1);
  // The number comes from jffs2_do_new_inode by way of ri, so it is known only from here on and
  // must be set before the inode is inserted in the hash.
  i->i_ino = be32_to_cpu(ri->ino);
  i->i_mode = (umode_t)be32_to_cpu(ri->mode);
  i->i_gid = be16_to_cpu(ri->gid);
  i->i_uid = be16_to_cpu(ri->uid);
  u32 now = jffs2_now();
  i->i_atime = i->i_ctime = i->i_mtime = jffs2_ts(now);
  ri->atime = ri->mtime = ri->ctime = cpu_to_be32(now);
  i->i_blocks = 0;
  i->i_size = 0;
  // Fails if the number is already in use in memory. The inode is marked bad before the last
  // reference goes, as on the earlier failure.
  if (insert_inode_locked(i) < 0) {
    mutex_unlock(&f->sem);
    make_bad_inode(i);
    iput(i);
    return static_cast<inode *>(ERR_PTR(-EINVAL));
  }
  mutex_unlock(&f->sem);
  return i;
}

// Writes a complete inode node in which each attribute comes from iattr if its valid bit is set
// and from the inode otherwise. The inode in memory changes only after the node is written, so a
// failed write leaves it as it was. Growing a file writes a hole; any other change writes a
// metadata node.
int jffs2_do_setattr(inode *ino, inode_attr_change *iattr) {
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  u8 dev[4];
  u8 *mdata = nullptr;
  u32 mdatalen = 0;
  bool allocated = false;
  // A metadata node replaces the previous one whole, so the data it carries, a device number or a
  // link target, must be written again even if only the mode changes.
  if (S_ISBLK(ino->i_mode) || S_ISCHR(ino->i_mode)) {
    mdatalen = (u32)jffs2_encode_dev(dev, ino->i_rdev);
    mdata = dev;
  } else if (S_ISLNK(ino->i_mode)) {
    mutex_lock(&f->sem);
    mdatalen = f->metadata ? f->metadata->size : 0;
    // An empty target still gets a one-byte buffer, so a null result can only mean that memory ran
    // out.
    mdata = static_cast<u8 *>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
    if (!mdata) {
      mutex_unlock(&f->sem);
      return -ENOMEM;
    }
    allocated = true;
    int ret = f->metadata ? jffs2_read_dnode(c, f, f->metadata, mdata, 0, (int)mdatalen) : 0;
    mutex_unlock(&f->sem);
    if (ret) {
      kfree(mdata);
      return ret;
    }
  }
  jffs2_raw_inode *ri = jffs2_alloc_raw_inode();
  if (!ri) {
    if (allocated) kfree(mdata);
    return -ENOMEM;
  }
  u32 alloclen;
  // Truncation to nothing frees space, so it asks with ALLOC_DELETION and not as an ordinary
  // write. The same priority must go to jffs2_write_dnode below.
  bool shrink_to_zero = (iattr->ia_valid & ATTR_SIZE) && iattr->ia_size == 0;
  int ret = jffs2_reserve_space(c, (u32)sizeof *ri + mdatalen, &alloclen,
                                shrink_to_zero ? ALLOC_DELETION : ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    jffs2_free_raw_inode(ri);
    if (allocated) kfree(mdata);
    return ret;
  }
  mutex_lock(&f->sem);
  unsigned ivalid = iattr->ia_valid;
  memset(ri, 0, sizeof *ri);
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(ri), JFFS2_NODETYPE_INODE, (u32)sizeof *ri + mdatalen);
  ri->ino = cpu_to_be32(ino->i_ino);
  ri->version = cpu_to_be32(++f->highest_version);
  ri->uid = cpu_to_be16((u16)((ivalid & ATTR_UID) ? iattr->ia_uid : ino->i_uid));
  ri->gid = cpu_to_be16((u16)((ivalid & ATTR_GID) ? iattr->ia_gid : ino->i_gid));
  ri->mode = cpu_to_be32((ivalid & ATTR_MODE) ? iattr->ia_mode : ino->i_mode);
  ri->isize = cpu_to_be32((u32)((ivalid & ATTR_SIZE) ? iattr->ia_size : ino->i_size));
  ri->atime = cpu_to_be32((u32)((ivalid & ATTR_ATIME) ? iattr->ia_atime.tv_sec : ino->i_atime.tv_sec));
  ri->mtime = cpu_to_be32((u32)((ivalid & ATTR_MTIME) ? iattr->ia_mtime.tv_sec : ino->i_mtime.tv_sec));
  ri->ctime = cpu_to_be32((u32)((ivalid & ATTR_CTIME) ? iattr->ia_ctime.tv_sec : ino->i_ctime.tv_sec));
  ri->offset = {};
  ri->csize = ri->dsize = cpu_to_be32(mdatalen);
  ri->compr = JFFS2_COMPR_NONE;
  // Growing from 1000 to 5000 gives offset 1000 and dsize 4000. Setting the current size again
  // neither grows nor shrinks and takes the plain metadata path.
  bool grow = (ivalid & ATTR_SIZE) && ino->i_size < iattr->ia_size;
  if (grow) {
    // The new tail is a hole: one node saying the bytes read as zeros.
    ri->compr = JFFS2_COMPR_ZERO;
    ri->dsize = cpu_to_be32((u32)(iattr->ia_size - ino->i_size));
    ri->offset = cpu_to_be32((u32)ino->i_size);
  }
  ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));
  ri->data_crc = cpu_to_be32(mdatalen ? crc32_le(0, mdata, mdatalen) : 0);
  ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));
  jffs2_full_dnode *new_md =
      jffs2_write_dnode(c, f, ri, mdata, mdatalen, shrink_to_zero ? ALLOC_DELETION : ALLOC_NORMAL);
  if (allocated) kfree(mdata);
  if (IS_ERR(new_md)) {
    jffs2_complete_reservation(c);
    jffs2_free_raw_inode(ri);
    mutex_unlock(&f->sem);
    return (int)PTR_ERR(new_md);
  }
  ino->i_atime = jffs2_ts(be32_to_cpu(ri->atime));
  ino->i_mtime = jffs2_ts(be32_to_cpu(ri->mtime));
  ino->i_ctime = jffs2_ts(be32_to_cpu(ri->ctime));
  ino->i_mode = (umode_t)be32_to_cpu(ri->mode);
  ino->i_uid = be16_to_cpu(ri->uid);
  ino->i_gid = be16_to_cpu(ri->gid);
  bool shrink = (ivalid & ATTR_SIZE) && ino->i_size > iattr->ia_size;
  // The fragments past the new end go while f->sem is still held, so no reader can find them in
  // the tree afterwards.
  if (shrink) (void)jffs2_truncate_fragtree(c, &f->fragtree, (u32)iattr->ia_size);
  if (grow) {
    ret = jffs2_add_full_dnode_to_fragtree(c, &f->fragtree, new_md);
    ino->i_size = iattr->ia_size;
    ino->i_blocks = (u64)(ino->i_size + 511) >> 9;
    if (ret) jffs2_mark_node_obsolete(c, new_md->raw);
    // Once the hole node is in the fragment tree it also carries the attributes, and a separate
    // metadata node is no longer needed.
    if (f->metadata) {
      jffs2_mark_node_obsolete(c, f->metadata->raw);
      jffs2_free_full_dnode(f->metadata);
      f->metadata = nullptr;
    }
    if (ret) jffs2_free_full_dnode(new_md);
  } else {
    // The new node is put in place before the old one is marked obsolete, and both happen under
    // f->sem, so f->metadata never points at a freed node.
    jffs2_full_dnode *old = f->metadata;
    f->metadata = new_md;
    if (old) {
      jffs2_mark_node_obsolete(c, old->raw);
      jffs2_free_full_dnode(old);
    }
  }
  jffs2_free_raw_inode(ri);
  mutex_unlock(&f->sem);
  jffs2_complete_reservation(c);
  // The page cache is cut only after f->sem is released. jffs2_readpage waits for f->sem with its
  // page locked, and truncation waits for page locks, so doing this under f->sem could deadlock.
  if (shrink) {
    truncate_pagecache(ino, iattr->ia_size);
    ino->i_size = iattr->ia_size;
    ino->i_blocks = (u64)(ino->i_size + 511) >> 9;
  }
  return ret;
}

// The permission and limit checks happen here alone; jffs2_do_setattr trusts its caller, as
// jffs2_dirty_inode relies on.
int jffs2_setattr(dentry *d, inode_attr_change *iattr) {
  inode *ino = d_inode(d);
  int ret = inode_change_ok(ino, iattr);
  if (ret) return ret;
  return jffs2_do_setattr(ino, iattr);
}

// The pages go first, while the inode is still whole, and the file system's own state last.
void jffs2_evict_inode(inode *ino) {
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  jffs2_i *f = jffs2_inode_of(ino);
  truncate_inode_pages_final(&ino->i_data);
  clear_inode(ino);
  jffs2_do_clear_inode(c, f);
}

// Writes the inode's present attributes back as a node through jffs2_do_setattr. ATTR_SIZE is left
// out, so this path cannot truncate or extend the file. Changes without the datasync flag cause no
// flash write.
void jffs2_dirty_inode(inode *ino, int flags) {
  if (!(flags & (int)ISTATE_DIRTY_DATASYNC)) return;
  inode_attr_change iattr = {};
  iattr.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
  iattr.ia_mode = ino->i_mode;
  iattr.ia_uid = ino->i_uid;
  iattr.ia_gid = ino->i_gid;
  iattr.ia_atime = ino->i_atime;
  iattr.ia_mtime = ino->i_mtime;
  iattr.ia_ctime = ino->i_ctime;
  (void)jffs2_do_setattr(ino, &iattr);
}

// --- what the collector needs ---------------------------------------------------

jffs2_i *jffs2_gc_fetch_inode(jffs2_fs_info *c, u32 inum, bool unlinked) {
  // Has three results: an inode holding a reference for jffs2_gc_release_inode, an ERR_PTR, or
  // null when the pass should simply be tried again. The caller holds alloc_sem, also on return.
  inode *ino;
  if (unlinked) {
    // Nothing links to it: it has live nodes only while it is in memory.
    ino = ilookup(c->os_priv, inum);
    if (!ino) {
      jffs2_inode_cache *ic = jffs2_get_ino_cache(c, inum);
      // The inode is on its way in or out of memory. alloc_sem is dropped for the wait so that
      // whoever is changing the state can get on; what the caller learned before may be out of
      // date, hence the null.
      if (ic && ic->state != INO_STATE_CHECKEDABSENT) {
        mutex_unlock(&c->alloc_sem);
        wait_event(c->inocache_wq, ic->state == INO_STATE_CHECKEDABSENT || ic->state == INO_STATE_PRESENT);
        mutex_lock(&c->alloc_sem);
      }
      return nullptr;
    }
  } else {
    // A linked inode is read in from flash if it is not in memory.
    ino = jffs2_iget(c->os_priv, inum);
    if (IS_ERR(ino)) return static_cast<jffs2_i *>(static_cast<void *>(ino));
  }
  if (is_bad_inode(ino)) {
    pr_notice("jffs2: Eep. read_inode() failed for ino #%u. unlinked %d\n", inum, unlinked);
    iput(ino);
    return static_cast<jffs2_i *>(ERR_PTR(-EIO));
  }
  return jffs2_inode_of(ino);
}

void jffs2_gc_release_inode(jffs2_fs_info *c, jffs2_i *f) {
  (void)c;
  // Drops the reference taken by ilookup or jffs2_iget in jffs2_gc_fetch_inode.
  iput(jffs2_vfs_inode(f));
}

// The page as it is on flash; the caller holds the inode's lock, which is
// all a read of its fragments needs.
u8 *jffs2_gc_fetch_page(jffs2_fs_info *c, jffs2_i *f, unsigned long offset, void **priv) {
  // A private buffer stands in for a page-cache page, so the collector needs no page lock while it
  // holds f->sem.
  u8 *buf = static_cast<u8 *>(kmalloc(JFFS2_PAGE_SIZE, GFP_KERNEL));
  if (!buf) return static_cast<u8 *>(ERR_PTR(-ENOMEM));
  int ret = jffs2_read_inode_range(c, f, buf, (u32)offset, JFFS2_PAGE_SIZE);
  if (ret) {
    kfree(buf);
    return static_cast<u8 *>(ERR_PTR(ret));
  }
  *priv = buf;
  return buf;
}

void jffs2_gc_release_page(jffs2_fs_info *c, u8 *pg_ptr, void **priv) {
  (void)c;
  (void)priv;
  kfree(pg_ptr);
}
