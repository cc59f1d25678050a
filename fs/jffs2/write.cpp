// Writing nodes: data and metadata nodes, directory entries, file ranges
// cut at page boundaries, and the creation, unlinking and linking of names.
// Every writer reserves space first (which takes alloc_sem), writes at the
// current write position and records the node before completing.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "nodelist.h"
#include "summary.h"

namespace {

// Deals with the space of a failed or short write. If the driver reports some bytes written, the
// whole padded length is recorded as one obsolete node, not just retlen, since the flash there can
// no longer be taken as erased. On buffered flash a failed page write comes back with retlen zero,
// because jffs2_flash_writev clears it and the block has been refiled already, so nothing is
// recorded here.
void write_failed(jffs2_fs_info *c, u32 flash_ofs, u32 len, int ret, size_t retlen) {
  pr_notice("jffs2: Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", (size_t)len, flash_ofs, ret,
            retlen);
  if (retlen)
    (void)jffs2_add_physical_node_ref(c, flash_ofs | REF_OBSOLETE, PAD(len), nullptr);
  else
    pr_notice("jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
              flash_ofs);
}

// Builds a complete entry header in rd. The caller must hold the directory's sem, because version
// comes from its counter. The length is stored in one byte, so namelen may be at most 255.
void fill_dirent(jffs2_raw_dirent *rd, u32 pino, u32 version, u32 ino, u32 mctime, u8 type, const char *name,
                 int namelen) {
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(rd), JFFS2_NODETYPE_DIRENT,
                    (u32)(sizeof *rd + namelen));
  rd->pino = cpu_to_be32(pino);
  rd->version = cpu_to_be32(version);
  rd->ino = cpu_to_be32(ino);
  rd->mctime = cpu_to_be32(mctime);
  rd->nsize = (u8)namelen;
  rd->type = type;
  rd->unused[0] = rd->unused[1] = 0;
  // The last 8 bytes, the two checksums, are left out. A later change of version therefore needs
  // only node_crc computed again; name_crc stays valid.
  rd->node_crc = cpu_to_be32(crc32_le(0, rd, sizeof *rd - 8));
  rd->name_crc = cpu_to_be32(crc32_le(0, name, (size_t)namelen));
}

}  // namespace

// Writes header and data as one node and returns its in-core record, which the caller then owns,
// or an ERR_PTR. The caller holds the reservation and f->sem. Except with ALLOC_GC and
// ALLOC_NORETRY, a failed write makes it drop and retake both, so what the caller read from f
// beforehand may be stale afterwards. ri may come back with a newer version and node_crc.
jffs2_full_dnode *jffs2_write_dnode(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *data,
                                    u32 datalen, int alloc_mode) {
  if (be32_to_cpu(ri->totlen) != sizeof *ri + datalen)
    pr_warn("jffs2: %s(): ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n", "jffs2_write_dnode",
            be32_to_cpu(ri->totlen), sizeof *ri, datalen);
  jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
  if (!fn) return static_cast<jffs2_full_dnode *>(ERR_PTR(-ENOMEM));
  kvec vecs[2] = {{ri, sizeof *ri}, {const_cast<u8 *>(data), datalen}};
  u32 flash_ofs = jffs2_write_pos(c);
  bool retried = false;
  int ret;
  size_t retlen;
  // A retry after a failed write: the header's version must still be the newest.
  if (alloc_mode != ALLOC_GC && be32_to_cpu(ri->version) < f->highest_version) {
    ri->version = cpu_to_be32(++f->highest_version);
    ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));
  }
retry:
  retlen = 0;
  // Inode number 0 keeps collected data from being listed as pending for the inode and from
  // starting the delayed flush; other writes pass the real number.
  ret = jffs2_flash_writev(c, vecs, 2, flash_ofs, &retlen, alloc_mode == ALLOC_GC ? 0 : be32_to_cpu(ri->ino));
  if (ret || retlen != sizeof *ri + datalen) {
    write_failed(c, flash_ofs, (u32)(sizeof *ri + datalen), ret, retlen);
    // One retry at most. ALLOC_NORETRY leaves it to jffs2_write_inode_range, which has to compress
    // again for the newly reserved length.
    if (!retried && alloc_mode != ALLOC_NORETRY) {
      u32 dummy;
      retried = true;
      // The collector keeps its locks and the version it chose; only a new position is reserved.
      if (alloc_mode == ALLOC_GC) {
        ret = jffs2_reserve_space_gc(c, (u32)sizeof *ri + datalen, &dummy, JFFS2_SUMMARY_INODE_SIZE);
      } else {
        // The reservation is taken outside the inode's lock.
        mutex_unlock(&f->sem);
        // alloc_sem is still held from the caller's reservation, and reserving takes it again, so
        // without this release the task would wait for itself.
        jffs2_complete_reservation(c);
        ret = jffs2_reserve_space(c, (u32)sizeof *ri + datalen, &dummy, alloc_mode, JFFS2_SUMMARY_INODE_SIZE);
        mutex_lock(&f->sem);
      }
      if (!ret) {
        flash_ofs = jffs2_write_pos(c);
        if (alloc_mode != ALLOC_GC) {
          // Other writers may have used up versions while f->sem was free, so a new one is drawn,
          // and the checksum that covers it is redone.
          ri->version = cpu_to_be32(++f->highest_version);
          ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));
        }
        goto retry;
      }
    }
    jffs2_free_full_dnode(fn);
    // A short write can arrive here with ret zero, which becomes -EIO so that the caller does not
    // take it for success.
    return static_cast<jffs2_full_dnode *>(ERR_PTR(ret ? ret : -EIO));
  }
  // Whole pages, or a page-aligned tail that ends the file, can be copied
  // unchanged by the collector.
  u32 dsize = be32_to_cpu(ri->dsize), ofs = be32_to_cpu(ri->offset);
  // With 4096-byte pages, a node of 100 bytes at offset 8192 is pristine if isize is 8292, but
  // normal if isize is 9000 or if it starts at 8200.
  if (dsize >= JFFS2_PAGE_SIZE || (!(ofs & (JFFS2_PAGE_SIZE - 1)) && dsize + ofs == be32_to_cpu(ri->isize)))
    flash_ofs |= REF_PRISTINE;
  else
    flash_ofs |= REF_NORMAL;
  fn->raw = jffs2_add_physical_node_ref(c, flash_ofs, PAD((u32)sizeof *ri + datalen), f->inocache);
  if (IS_ERR(fn->raw)) {
    void *err = fn->raw;
    jffs2_free_full_dnode(fn);
    return static_cast<jffs2_full_dnode *>(err);
  }
  fn->ofs = ofs;
  fn->size = dsize;
  fn->frags = 0;
  return fn;
}

// Works like jffs2_write_dnode, under the same locks, but retries once in every mode. The returned
// entry holds its own zero-terminated copy of the name, so the caller may free rd straight away.
jffs2_dir_entry *jffs2_write_dirent(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_dirent *rd, const u8 *name,
                                    u32 namelen, int alloc_mode) {
  if (strnlen(reinterpret_cast<const char *>(name), namelen) != namelen) {
    pr_crit("jffs2: Error in jffs2_write_dirent() -- name contains zero bytes!\n");
    pr_crit("jffs2: Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n",
            be32_to_cpu(rd->pino), name, name, be32_to_cpu(rd->ino), be32_to_cpu(rd->name_crc));
    WARN_ON(1);
    return static_cast<jffs2_dir_entry *>(ERR_PTR(-EIO));
  }
  jffs2_dir_entry *fd = jffs2_alloc_dir_entry(namelen);
  if (!fd) return static_cast<jffs2_dir_entry *>(ERR_PTR(-ENOMEM));
  fd->version = be32_to_cpu(rd->version);
  fd->ino = be32_to_cpu(rd->ino);
  fd->nhash = full_name_hash(name, namelen);
  fd->type = rd->type;
  fd->next = nullptr;
  memcpy(fd->name, name, namelen);
  fd->name[namelen] = 0;

  kvec vecs[2] = {{rd, sizeof *rd}, {const_cast<u8 *>(name), namelen}};
  u32 flash_ofs = jffs2_write_pos(c);
  bool retried = false;
  int ret;
  size_t retlen;
  if (alloc_mode != ALLOC_GC && be32_to_cpu(rd->version) < f->highest_version) {
    rd->version = cpu_to_be32(++f->highest_version);
    // The in-core entry must carry the same version as the node, because the directory's list
    // decides by version which entry of a name wins.
    fd->version = be32_to_cpu(rd->version);
    rd->node_crc = cpu_to_be32(crc32_le(0, rd, sizeof *rd - 8));
  }
retry:
  retlen = 0;
  // A name belongs to its directory, so the parent's number is passed: a flush requested for the
  // directory then finds this node pending.
  ret = jffs2_flash_writev(c, vecs, 2, flash_ofs, &retlen, be32_to_cpu(rd->pino));
  if (ret || retlen != sizeof *rd + namelen) {
    write_failed(c, flash_ofs, (u32)(sizeof *rd + namelen), ret, retlen);
    if (!retried) {
      u32 dummy;
      retried = true;
      if (alloc_mode == ALLOC_GC) {
        ret = jffs2_reserve_space_gc(c, (u32)sizeof *rd + namelen, &dummy, JFFS2_SUMMARY_DIRENT_SIZE(namelen));
      } else {
        mutex_unlock(&f->sem);
        jffs2_complete_reservation(c);
        ret = jffs2_reserve_space(c, (u32)sizeof *rd + namelen, &dummy, alloc_mode,
                                  JFFS2_SUMMARY_DIRENT_SIZE(namelen));
        mutex_lock(&f->sem);
      }
      if (!ret) {
        flash_ofs = jffs2_write_pos(c);
        if (alloc_mode != ALLOC_GC) {
          rd->version = cpu_to_be32(++f->highest_version);
          fd->version = be32_to_cpu(rd->version);
          rd->node_crc = cpu_to_be32(crc32_le(0, rd, sizeof *rd - 8));
        }
        goto retry;
      }
    }
    jffs2_free_dir_entry(fd);
    return static_cast<jffs2_dir_entry *>(ERR_PTR(ret ? ret : -EIO));
  }
  // An entry with inode number 0 records a deletion. It is marked normal, so it does not count as
  // a node to be copied unchanged.
  fd->raw = jffs2_add_physical_node_ref(c, flash_ofs | (be32_to_cpu(rd->ino) ? REF_PRISTINE : REF_NORMAL),
                                        PAD((u32)sizeof *rd + namelen), f->inocache);
  if (IS_ERR(fd->raw)) {
    void *err = fd->raw;
    jffs2_free_dir_entry(fd);
    return static_cast<jffs2_dir_entry *>(err);
  }
  return fd;
}

// Takes over fn in either case: on success the tree refers to it, on failure its node is made
// obsolete and fn is freed. The caller must not free it again. The metadata node is dropped only
// after the data node has been written, since that node carries the inode's attributes too.
int jffs2_add_data_node(jffs2_fs_info *c, jffs2_i *f, jffs2_full_dnode *fn) {
  int ret = jffs2_add_full_dnode_to_fragtree(c, &f->fragtree, fn);
  // A file with data has no metadata node of its own any more.
  if (f->metadata) {
    jffs2_mark_node_obsolete(c, f->metadata->raw);
    jffs2_free_full_dnode(f->metadata);
    f->metadata = nullptr;
  }
  if (ret) {
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
  }
  return ret;
}

// Writes the range as one node per page touched. With 4096-byte pages, 6000 bytes at offset 5000
// become 3192 bytes up to 8192 and then 2808 bytes. ri serves as the template for every piece, and
// its isize carries over from one to the next. On an error, *retlen still tells how many bytes
// earlier pieces wrote.
int jffs2_write_inode_range(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_inode *ri, const u8 *buf, u32 offset,
                            u32 writelen, u32 *retlen) {
  int ret = 0;
  u32 writtenlen = 0;
  while (writelen) {
    u32 alloclen;
    // Room for the whole piece, even uncompressed: a page written by one
    // call is one node, so a power cut leaves it old or new, never half.
    u32 piece = JFFS2_PAGE_SIZE - (offset & (JFFS2_PAGE_SIZE - 1));
    if (piece > writelen) piece = writelen;
    ret = jffs2_reserve_space(c, (u32)sizeof *ri + piece, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) break;
    mutex_lock(&f->sem);
    bool retried = false;
  retry:
    // Worked out anew on each attempt, because the compressor gets both lengths by address and may
    // have changed them, and alloclen may differ after a new reservation.
    u32 datalen = JFFS2_PAGE_SIZE - (offset & (JFFS2_PAGE_SIZE - 1));
    if (datalen > writelen) datalen = writelen;
    u32 cdatalen = alloclen - (u32)sizeof *ri;
    if (cdatalen > datalen) cdatalen = datalen;
    u8 *comprbuf = nullptr;
    u16 comprtype = jffs2_compress_data(&c->mount_opts.compr, f, buf, &comprbuf, &datalen, &cdatalen);

    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(ri), JFFS2_NODETYPE_INODE,
                      (u32)sizeof *ri + cdatalen);
    ri->ino = cpu_to_be32(f->inocache->ino);
    ri->version = cpu_to_be32(++f->highest_version);
    u32 isize = be32_to_cpu(ri->isize);
    // The size only grows: a piece ending at 11000 raises an isize of 9000 to 11000, while one
    // ending at 8192 leaves it alone.
    if (offset + datalen > isize) isize = offset + datalen;
    ri->isize = cpu_to_be32(isize);
    ri->offset = cpu_to_be32(offset);
    ri->csize = cpu_to_be32(cdatalen);
    ri->dsize = cpu_to_be32(datalen);
    // The type packs two values: 0x0206 would give compr 0x06 and usercompr 0x02.
    ri->compr = (u8)(comprtype & 0xff);
    ri->usercompr = (u8)(comprtype >> 8);
    ri->flags = {};
    ri->data_crc = cpu_to_be32(crc32_le(0, comprbuf, cdatalen));
    ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));

    jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);
    // Released before the result is looked at, so that success, retry and failure all give the
    // buffer back.
    jffs2_free_comprbuf(comprbuf, buf);
    if (IS_ERR(fn)) {
      ret = (int)PTR_ERR(fn);
      mutex_unlock(&f->sem);
      jffs2_complete_reservation(c);
      if (!retried) {
        // Once more, at a fresh position.
        retried = true;
        // f->sem was dropped first, because the order is reservation, then inode lock. If this
        // fails, neither is held and the loop can simply be left.
        ret = jffs2_reserve_space(c, (u32)sizeof *ri + piece, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
        if (ret) break;
        mutex_lock(&f->sem);
        goto retry;
      }
      break;
    }
    // Must happen before the reservation ends: recovery of a failed page runs under alloc_sem and
    // stops with a BUG if a live node of an in-core inode is missing from its tree.
    ret = jffs2_add_data_node(c, f, fn);
    if (ret) {
      mutex_unlock(&f->sem);
      jffs2_complete_reservation(c);
      break;
    }
    mutex_unlock(&f->sem);
    jffs2_complete_reservation(c);
    // With no progress writelen would stay the same and the loop would not end.
    if (!datalen) {
      pr_warn("jffs2: Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
      ret = -EIO;
      break;
    }
    writtenlen += datalen;
    offset += datalen;
    writelen -= datalen;
    buf += datalen;
  }
  *retlen = writtenlen;
  return ret;
}

// Sets up the in-core inode and a header template; nothing is written to flash yet. The caller
// completes ri before jffs2_do_create computes the checksum and writes it.
int jffs2_do_new_inode(jffs2_fs_info *c, jffs2_i *f, u32 mode, jffs2_raw_inode *ri) {
  jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
  if (!ic) return -ENOMEM;
  memset(ic, 0, sizeof *ic);
  f->inocache = ic;
  ic->pino_nlink = 1;
  // A chain of nodes ends at its own inode cache, so pointing to itself means empty. Zero would
  // break loops that look for that end.
  ic->nodes = reinterpret_cast<jffs2_node_ref *>(ic);
  ic->state = INO_STATE_PRESENT;
  // ic->ino is still zero before this call, so the number is read for the header only afterwards.
  jffs2_add_ino_cache(c, ic);
  memset(ri, 0, sizeof *ri);
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(ri), JFFS2_NODETYPE_INODE, sizeof *ri);
  ri->ino = cpu_to_be32(ic->ino);
  ri->mode = cpu_to_be32(mode);
  f->highest_version = 1;
  ri->version = cpu_to_be32(f->highest_version);
  return 0;
}

// Writes the inode first and the name second, each under its own reservation. An interruption in
// between leaves an inode without a name rather than a name without an inode. If linking fails,
// the inode's node remains and the error is returned.
int jffs2_do_create(jffs2_fs_info *c, jffs2_i *dir_f, jffs2_i *f, jffs2_raw_inode *ri, const char *name,
                    int namelen) {
  u32 alloclen;
  int ret = jffs2_reserve_space(c, sizeof *ri, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) return ret;
  mutex_lock(&f->sem);
  // There is no data, and the checksum of zero bytes with seed 0 is 0.
  ri->data_crc = {};
  ri->node_crc = cpu_to_be32(crc32_le(0, ri, sizeof *ri - 8));
  jffs2_full_dnode *fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
  if (IS_ERR(fn)) {
    mutex_unlock(&f->sem);
    jffs2_complete_reservation(c);
    return (int)PTR_ERR(fn);
  }
  // Set while the reservation is held, because page recovery looks here for the node of an inode
  // that has no data.
  f->metadata = fn;
  mutex_unlock(&f->sem);
  jffs2_complete_reservation(c);

  // The name: a link of a regular file, stamped with the inode's ctime.
  return jffs2_do_link(c, dir_f, be32_to_cpu(ri->ino), JFFS2_DT_REG, name, namelen, be32_to_cpu(ri->ctime));
}

// Removes a name by writing a newer entry for it with inode number 0. If version 7 created the
// name and the counter stands at 7, the deletion gets version 8 and wins. dead_f may be null, in
// which case no link count changes.
int jffs2_do_unlink(jffs2_fs_info *c, jffs2_i *dir_f, const char *name, int namelen, jffs2_i *dead_f, u32 time) {
  jffs2_raw_dirent *rd = jffs2_alloc_raw_dirent();
  if (!rd) return -ENOMEM;
  u32 alloclen;
  int ret = jffs2_reserve_space(c, (u32)(sizeof *rd + namelen), &alloclen, ALLOC_DELETION,
                                JFFS2_SUMMARY_DIRENT_SIZE(namelen));
  if (ret) {
    jffs2_free_raw_dirent(rd);
    return ret;
  }
  mutex_lock(&dir_f->sem);
  fill_dirent(rd, dir_f->inocache->ino, ++dir_f->highest_version, 0, time, 0, name, namelen);
  jffs2_dir_entry *fd = jffs2_write_dirent(c, dir_f, rd, reinterpret_cast<const u8 *>(name), (u32)namelen,
                                           ALLOC_DELETION);
  jffs2_free_raw_dirent(rd);
  if (IS_ERR(fd)) {
    jffs2_complete_reservation(c);
    mutex_unlock(&dir_f->sem);
    return (int)PTR_ERR(fd);
  }
  // Filed by version: the older entry of the name becomes obsolete.
  jffs2_add_fd_to_list(c, fd, &dir_f->dents);
  mutex_unlock(&dir_f->sem);

  // The directory's lock has been released by now, so the two inode locks are not held together;
  // alloc_sem still covers the changes.
  if (dead_f) {
    mutex_lock(&dead_f->sem);
    if (S_ISDIR(jffs2_vfs_inode(dead_f)->i_mode)) {
      // What normally remains in an emptied directory are deletion entries with number 0. They are
      // made obsolete along with it, and a live entry only causes a warning.
      while (jffs2_dir_entry *d = dead_f->dents) {
        dead_f->dents = d->next;
        if (d->ino)
          pr_warn("jffs2: Deleting inode #%u with active dentry \"%s\"->ino #%u\n", dead_f->inocache->ino,
                  d->name, d->ino);
        jffs2_mark_node_obsolete(c, d->raw);
        jffs2_free_dir_entry(d);
      }
      dead_f->inocache->pino_nlink = 0;
    } else if (dead_f->inocache->pino_nlink) {
      // The test above keeps a count of zero from wrapping round.
      dead_f->inocache->pino_nlink--;
    }
    mutex_unlock(&dead_f->sem);
  }
  jffs2_complete_reservation(c);
  return 0;
}

// Adds a name for ino to the directory. An existing entry of that name gives way to the higher
// version, so a name can be repointed in one write. The link count of ino is not changed here.
int jffs2_do_link(jffs2_fs_info *c, jffs2_i *dir_f, u32 ino, u8 type, const char *name, int namelen, u32 time) {
  jffs2_raw_dirent *rd = jffs2_alloc_raw_dirent();
  if (!rd) return -ENOMEM;
  u32 alloclen;
  int ret = jffs2_reserve_space(c, (u32)(sizeof *rd + namelen), &alloclen, ALLOC_NORMAL,
                                JFFS2_SUMMARY_DIRENT_SIZE(namelen));
  if (ret) {
    jffs2_free_raw_dirent(rd);
    return ret;
  }
  mutex_lock(&dir_f->sem);
  fill_dirent(rd, dir_f->inocache->ino, ++dir_f->highest_version, ino, time, type, name, namelen);
  jffs2_dir_entry *fd = jffs2_write_dirent(c, dir_f, rd, reinterpret_cast<const u8 *>(name), (u32)namelen,
                                           ALLOC_NORMAL);
  jffs2_free_raw_dirent(rd);
  if (IS_ERR(fd)) {
    jffs2_complete_reservation(c);
    mutex_unlock(&dir_f->sem);
    return (int)PTR_ERR(fd);
  }
  // Filed before alloc_sem is given up, since page recovery expects to find each live entry of an
  // in-core directory in this list.
  jffs2_add_fd_to_list(c, fd, &dir_f->dents);
  jffs2_complete_reservation(c);
  mutex_unlock(&dir_f->sem);
  return 0;
}
