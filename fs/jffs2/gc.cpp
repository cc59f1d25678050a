// Garbage collection: first the check phase verifies what the mount left
// unchecked, one inode per pass; then live nodes are moved out of a victim
// block one per pass, and a block with nothing live left is queued for
// erasure. The collector thread runs passes in the background; writers
// short of space run them themselves.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/kthread.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "erase.h"
#include <veska/mtd.h>

#include "nodelist.h"
#include "summary.h"
#include "xattr.h"

namespace {

// Picks the victim, takes it off its list and makes it c->gcblock; null means there is none. The
// clock gives a cheap random n. With every list filled, 50 of 128 values choose erasable, 60 very
// dirty, 16 dirty and 2 clean. Moving a clean block now and then keeps unchanging data from
// holding the same block for good, which spreads the wear.
jffs2_block *jffs2_find_gc_block(jffs2_fs_info *c) {
  u32 n = (u32)(jiffies % 128);
  list_head *nextlist;
again:
  if (!list_empty(&c->bad_used_list) && c->nr_free_blocks > c->resv_blocks_gcbad)
    nextlist = &c->bad_used_list;
  else if (n < 50 && !list_empty(&c->erasable_list))
    nextlist = &c->erasable_list;
  else if (n < 110 && !list_empty(&c->very_dirty_list))
    nextlist = &c->very_dirty_list;
  else if (n < 126 && !list_empty(&c->dirty_list))
    nextlist = &c->dirty_list;
  else if (!list_empty(&c->clean_list))
    nextlist = &c->clean_list;
  else if (!list_empty(&c->dirty_list))
    nextlist = &c->dirty_list;
  else if (!list_empty(&c->very_dirty_list))
    nextlist = &c->very_dirty_list;
  else if (!list_empty(&c->erasable_list))
    nextlist = &c->erasable_list;
  else if (!list_empty(&c->erasable_pending_wbuf_list)) {
    // Those blocks become erasable once the buffer is on the flash.
    if (!jffs2_flush_wbuf_pad(c)) goto again;
    // The flush failed, so the waiting blocks cannot be released and there is nothing else to
    // choose.
    return nullptr;
  } else
    return nullptr;
  jffs2_block *ret = list_first_entry(nextlist, jffs2_block, list);
  list_del_init(&ret->list);
  c->gcblock = ret;
  // Collection starts at the block's first node. jffs2_garbage_collect_pass advances gc_node from
  // here, so later passes do not walk the start of the block again.
  ret->gc_node = ret->first_node;
  if (!ret->gc_node) {
    pr_warn("jffs2: Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
    BUG();
  }
  // Waste is worth reclaiming now that the whole block goes.
  if (ret->wasted_size) {
    // The amount moves from wasted to dirty in the block and in the totals alike, which keeps the
    // sums of both unchanged.
    ret->dirty_size += ret->wasted_size;
    c->wasted_size -= ret->wasted_size;
    c->dirty_size += ret->wasted_size;
    ret->wasted_size = 0;
  }
  return ret;
}

// The attributes come from the inode in memory and not from the node being moved, so the rewritten
// node carries the latest ones.
void fill_inode_attrs(jffs2_raw_inode *ri, jffs2_i *f) {
  inode *ino = jffs2_vfs_inode(f);
  ri->mode = cpu_to_be32(ino->i_mode);
  ri->uid = cpu_to_be16((u16)ino->i_uid);
  ri->gid = cpu_to_be16((u16)ino->i_gid);
  ri->atime = cpu_to_be32((u32)ino->i_atime.tv_sec);
  ri->mtime = cpu_to_be32((u32)ino->i_mtime.tv_sec);
  ri->ctime = cpu_to_be32((u32)ino->i_ctime.tv_sec);
}

// End of the data the fragment tree describes: a last fragment at 8192 with 100 bytes gives 8292.
// An inode without fragments, such as a device, falls back on i_size.
u32 frag_end(jffs2_i *f) {
  jffs2_node_frag *last = frag_last(&f->fragtree);
  return last ? last->ofs + last->size : (u32)jffs2_vfs_inode(f)->i_size;
}

// Copies a node that may be moved unchanged; -EBADFD when it cannot be.
int jffs2_garbage_collect_pristine(jffs2_fs_info *c, jffs2_inode_cache *ic, jffs2_node_ref *raw) {
  // A node with an owner can be rewritten in pieces, so it asks for no more than a header and
  // JFFS2_MIN_DATA_LEN and then looks at what it was given. A node without one (ic null) has to be
  // copied whole and asks for its full length.
  u32 rawlen = ref_totlen(c, c->gcblock, raw);
  u32 alloclen = rawlen;
  if (ic && alloclen > sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN)
    alloclen = sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN;
  int ret = jffs2_reserve_space_gc(c, alloclen, &alloclen, rawlen);
  if (ret) return ret;
  if (alloclen < rawlen) return -EBADFD;  // it does not fit whole: rewrite it through its inode
  u8 *node = static_cast<u8 *>(kmalloc(rawlen, GFP_KERNEL));
  if (!node) return -ENOMEM;
  size_t retlen = 0;
  ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, node);
  if (!ret && retlen != rawlen) ret = -EIO;
  if (ret) goto out_node;
  {
    auto *un = reinterpret_cast<jffs2_unknown_node *>(node);
    u32 crc = jffs2_hdr_crc(un);
    // Everything is verified before the copy, because a damaged node copied as pristine would pass
    // for a good one. A mismatch leads to -EBADFD, so the caller falls back on another way.
    if (be32_to_cpu(un->hdr_crc) != crc) {
      pr_warn("jffs2: Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
              ref_offset(raw), be32_to_cpu(un->hdr_crc), crc);
      goto bail;
    }
    switch (be16_to_cpu(un->nodetype)) {
      case JFFS2_NODETYPE_INODE: {
        auto *ri = reinterpret_cast<jffs2_raw_inode *>(node);
        crc = crc32_le(0, ri, sizeof *ri - 8);
        if (be32_to_cpu(ri->node_crc) != crc) {
          pr_warn("jffs2: Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                  ref_offset(raw), be32_to_cpu(ri->node_crc), crc);
          goto bail;
        }
        // Its data CRC runs over csize bytes of the buffer read.
        if (!jffs2_dnode_sizes_agree(c, raw, ri)) goto bail;
        if (be32_to_cpu(ri->dsize)) {
          crc = crc32_le(0, ri->data, be32_to_cpu(ri->csize));
          if (be32_to_cpu(ri->data_crc) != crc) {
            pr_warn("jffs2: Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                    ref_offset(raw), be32_to_cpu(ri->data_crc), crc);
            goto bail;
          }
        }
        break;
      }
      case JFFS2_NODETYPE_DIRENT: {
        auto *rd = reinterpret_cast<jffs2_raw_dirent *>(node);
        crc = crc32_le(0, rd, sizeof *rd - 8);
        if (be32_to_cpu(rd->node_crc) != crc) {
          pr_warn("jffs2: Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                  ref_offset(raw), be32_to_cpu(rd->node_crc), crc);
          goto bail;
        }
        // nsize gives the name's length, and names in memory end at a zero byte, so a zero inside
        // would cut the name short.
        if (strnlen(reinterpret_cast<const char *>(rd->name), rd->nsize) != rd->nsize) {
          pr_warn("jffs2: Name in dirent node at 0x%08x contains zeroes\n", ref_offset(raw));
          goto bail;
        }
        if (rd->nsize) {
          crc = crc32_le(0, rd->name, rd->nsize);
          if (be32_to_cpu(rd->name_crc) != crc) {
            pr_warn("jffs2: Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                    ref_offset(raw), be32_to_cpu(rd->name_crc), crc);
            goto bail;
          }
        }
        break;
      }
      default:
        // An ownerless node of another type is copied on the strength of its header CRC alone.
        // With an owner, an unknown type is refused.
        if (ic) {
          pr_warn("jffs2: Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ref_offset(raw),
                  be16_to_cpu(un->nodetype));
          goto bail;
        }
    }
  }
  {
    bool retried = false;
    kvec vec = {node, rawlen};
    u32 phys_ofs;
  retry:
    // The position is asked for again on each attempt, since a new reservation may have moved it.
    phys_ofs = jffs2_write_pos(c);
    retlen = 0;
    ret = jffs2_flash_writev(c, &vec, 1, phys_ofs, &retlen, 0);
    if (ret || retlen != rawlen) {
      pr_notice("jffs2: Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", (int)rawlen, phys_ofs,
                ret, retlen);
      // Bytes that did reach the flash have used up the space. An obsolete reference accounts for
      // it, so nothing else is written there.
      if (retlen)
        (void)jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, rawlen, nullptr);
      else
        pr_notice("jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
                  phys_ofs);
      // One more attempt is made, with a fresh reservation. If that offers less than rawlen the
      // result is -EBADFD, which sends the node through its inode; a second failed write returns
      // its own error, or -EIO for a short write.
      if (!retried) {
        retried = true;
        ret = jffs2_reserve_space_gc(c, rawlen, &alloclen, rawlen);
        if (!ret && alloclen >= rawlen) goto retry;
        if (!ret) ret = -EBADFD;
      }
      if (!ret) ret = -EIO;
      goto out_node;
    }
    jffs2_node_ref *copy = jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, rawlen, ic);
    if (IS_ERR(copy)) {
      ret = (int)PTR_ERR(copy);
      goto out_node;
    }
    // The original becomes obsolete only after the copy is written and recorded, so every failure
    // above leaves it as the live one.
    jffs2_mark_node_obsolete(c, raw);
    ret = 0;
    goto out_node;
  }
bail:
  ret = -EBADFD;
out_node:
  kfree(node);
  return ret;
}

// Moves the node that holds an inode's attributes, with the device number or link target if it has
// one. The caller holds f->sem. As in jffs2_do_setattr, the data must be written again with the
// attributes, because the new node replaces the old one entirely.
int jffs2_garbage_collect_metadata(jffs2_fs_info *c, jffs2_i *f, jffs2_full_dnode *fn) {
  inode *ino = jffs2_vfs_inode(f);
  u8 dev[4];
  u8 *mdata = nullptr;
  u32 mdatalen = 0;
  bool allocated = false;
  if (S_ISBLK(ino->i_mode) || S_ISCHR(ino->i_mode)) {
    mdatalen = (u32)jffs2_encode_dev(dev, ino->i_rdev);
    mdata = dev;
  } else if (S_ISLNK(ino->i_mode)) {
    // Unlike a device number, the target is read back from the node being moved.
    mdatalen = fn->size;
    mdata = static_cast<u8 *>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
    if (!mdata) {
      pr_warn("jffs2: kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
      return -ENOMEM;
    }
    allocated = true;
    int ret = jffs2_read_dnode(c, f, fn, mdata, 0, (int)mdatalen);
    if (ret) {
      pr_warn("jffs2: read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
      kfree(mdata);
      return ret;
    }
  }
  u32 alloclen;
  int ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
            sizeof(jffs2_raw_inode) + mdatalen, ret);
    if (allocated) kfree(mdata);
    return ret;
  }
  jffs2_raw_inode ri;
  memset(&ri, 0, sizeof ri);
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE,
                    (u32)sizeof ri + mdatalen);
  ri.ino = cpu_to_be32(f->inocache->ino);
  // A higher version makes the new node win over the old one, should a mount find both on the
  // flash.
  ri.version = cpu_to_be32(++f->highest_version);
  fill_inode_attrs(&ri, f);
  ri.isize = cpu_to_be32(frag_end(f));
  ri.csize = ri.dsize = cpu_to_be32(mdatalen);
  ri.compr = JFFS2_COMPR_NONE;
  ri.data_crc = cpu_to_be32(crc32_le(0, mdata, mdatalen));
  ri.node_crc = cpu_to_be32(crc32_le(0, &ri, sizeof ri - 8));
  jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
  if (allocated) kfree(mdata);
  if (IS_ERR(new_fn)) {
    pr_warn("jffs2: Error writing new dnode: %ld\n", PTR_ERR(new_fn));
    return (int)PTR_ERR(new_fn);
  }
  // Only now is the old node given up. A failed write returned earlier with f->metadata still
  // pointing at it.
  jffs2_mark_node_obsolete(c, fn->raw);
  jffs2_free_full_dnode(fn);
  f->metadata = new_fn;
  return 0;
}

// Writes the entry again under a new version. It is used for live entries and for deletions, where
// fd->ino is 0. The old fd is neither freed nor marked obsolete in this function; the new entry is
// handed to jffs2_add_fd_to_list, so fd must not be used after a successful call.
int jffs2_garbage_collect_dirent(jffs2_fs_info *c, jffs2_i *f, jffs2_dir_entry *fd) {
  inode *ino = jffs2_vfs_inode(f);
  u32 nsize = (u32)strlen(fd->name);
  jffs2_raw_dirent rd;
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&rd), JFFS2_NODETYPE_DIRENT, (u32)sizeof rd + nsize);
  rd.pino = cpu_to_be32(f->inocache->ino);
  rd.version = cpu_to_be32(++f->highest_version);
  rd.ino = cpu_to_be32(fd->ino);
  // The directory's time is only known while it has not changed since.
  rd.mctime = cpu_to_be32(ino->i_mtime.tv_sec == ino->i_ctime.tv_sec ? (u32)ino->i_mtime.tv_sec : 0);
  rd.nsize = (u8)nsize;
  rd.type = fd->type;
  rd.unused[0] = rd.unused[1] = 0;
  // rd is not cleared beforehand, so every field under the CRC, the unused bytes included, has to
  // be set before this line.
  rd.node_crc = cpu_to_be32(crc32_le(0, &rd, sizeof rd - 8));
  rd.name_crc = cpu_to_be32(crc32_le(0, fd->name, nsize));
  u32 alloclen;
  int ret = jffs2_reserve_space_gc(c, (u32)sizeof rd + nsize, &alloclen, JFFS2_SUMMARY_DIRENT_SIZE(nsize));
  if (ret) {
    pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
            sizeof rd + nsize, ret);
    return ret;
  }
  jffs2_dir_entry *new_fd =
      jffs2_write_dirent(c, f, &rd, reinterpret_cast<const u8 *>(fd->name), nsize, ALLOC_GC);
  if (IS_ERR(new_fd)) {
    pr_warn("jffs2: jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
    return (int)PTR_ERR(new_fd);
  }
  jffs2_add_fd_to_list(c, new_fd, &f->dents);
  return 0;
}

// A deletion entry must outlive every older entry of its name still on the
// medium, or that entry would come back at the next mount.
int jffs2_garbage_collect_deletion_dirent(jffs2_fs_info *c, jffs2_block *jeb, jffs2_i *f, jffs2_dir_entry *fd) {
  u32 name_len = (u32)strlen(fd->name);
  u32 name_crc = crc32_le(0, fd->name, name_len);
  // Nodes of equal names have equal lengths, so rawlen sizes the buffer and also serves as a
  // filter that costs no flash read.
  u32 rawlen = ref_totlen(c, jeb, fd->raw);
  auto *rd = static_cast<jffs2_raw_dirent *>(kmalloc(rawlen, GFP_KERNEL));
  if (!rd) return -ENOMEM;
  {
    mutex_guard g(&c->erase_free_sem);
    // The chain of an inode's nodes ends by pointing back at the inode cache itself, not at null.
    for (jffs2_node_ref *raw = f->inocache->nodes; raw != reinterpret_cast<jffs2_node_ref *>(f->inocache);
         raw = raw->next_in_ino) {
      cond_resched();
      // The search is for the superseded entries: marked obsolete in memory, they can still be
      // present on the flash.
      if (!ref_obsolete(raw)) continue;
      if (ref_totlen(c, nullptr, raw) != rawlen) continue;
      // An entry in the same erase block disappears together with this deletion, so it is no
      // reason to keep it.
      if (ref_offset(raw) / c->sector_size == ref_offset(fd->raw) / c->sector_size) continue;
      size_t retlen = 0;
      int ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, reinterpret_cast<u8 *>(rd));
      if (ret && !mtd_is_bitflip(ret)) {
        pr_warn("jffs2: %s(): Read error (%d) reading obsolete node at %08x\n",
                "jffs2_garbage_collect_deletion_dirent", ret, ref_offset(raw));
        continue;
      }
      if (retlen != rawlen) {
        pr_warn("jffs2: %s(): Short read (%zd not %u) reading header from obsolete node at %08x\n",
                "jffs2_garbage_collect_deletion_dirent", retlen, rawlen, ref_offset(raw));
        continue;
      }
      if (be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT) continue;
      // The CRC weeds out most other names cheaply; the memcmp below settles it, since different
      // names can share a CRC.
      if (be32_to_cpu(rd->name_crc) != name_crc) continue;
      // An entry with inode number 0 is itself a deletion and cannot bring the name back.
      if (rd->nsize != name_len || !be32_to_cpu(rd->ino)) continue;
      if (memcmp(rd->name, fd->name, name_len)) continue;
      // An older entry of this name still exists: keep the deletion.
      kfree(rd);
      return jffs2_garbage_collect_dirent(c, f, fd);
    }
  }
  kfree(rd);
  bool found = false;
  // No older entry is left, so the deletion has done its work. Walking the address of each link
  // lets the first entry be unhooked in the same way as the others.
  for (jffs2_dir_entry **fdp = &f->dents; *fdp; fdp = &(*fdp)->next)
    if (*fdp == fd) {
      *fdp = fd->next;
      found = true;
      break;
    }
  if (!found) pr_warn("jffs2: Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
  jffs2_mark_node_obsolete(c, fd->raw);
  jffs2_free_dir_entry(fd);
  return 0;
}

// Rewrites a hole node, which has no data, only a range of zeros. A hole still in one piece gets a
// new version and goes into the tree as a new write would. One that later writes have split keeps
// its old version, and the fragments are handed over by hand.
int jffs2_garbage_collect_hole(jffs2_fs_info *c, jffs2_i *f, jffs2_full_dnode *fn, u32 start, u32 end) {
  jffs2_raw_inode ri;
  bool fresh = true;
  // Example: a hole over 0 to 12288 with later data at 4096 to 8192 has two fragments. A new node
  // with a higher version over the full range would hide that later data at the next mount.
  if (fn->frags > 1) {
    // Partly superseded: the node keeps its version, or the older data
    // it hides would come back.
    size_t readlen = 0;
    int ret = jffs2_flash_read(c, ref_offset(fn->raw), sizeof ri, &readlen, reinterpret_cast<u8 *>(&ri));
    if ((ret && !mtd_is_bitflip(ret)) || readlen != sizeof ri) {
      pr_warn("jffs2: Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost by "
              "writing new hole node\n",
              ret, readlen);
    } else if (be16_to_cpu(ri.nodetype) != JFFS2_NODETYPE_INODE) {
      pr_warn("jffs2: %s(): Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n",
              "jffs2_garbage_collect_hole", ref_offset(fn->raw), be16_to_cpu(ri.nodetype), JFFS2_NODETYPE_INODE);
      return -EIO;
    } else if (be32_to_cpu(ri.totlen) != sizeof ri) {
      pr_warn("jffs2: %s(): Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n",
              "jffs2_garbage_collect_hole", ref_offset(fn->raw), be32_to_cpu(ri.totlen), sizeof ri);
      return -EIO;
    } else {
      u32 crc = crc32_le(0, &ri, sizeof ri - 8);
      if (crc != be32_to_cpu(ri.node_crc)) {
        pr_warn("jffs2: %s: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n",
                "jffs2_garbage_collect_hole", ref_offset(fn->raw), be32_to_cpu(ri.node_crc), crc);
        pr_warn("jffs2: Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
                f->inocache->ino);
      } else if (ri.compr != JFFS2_COMPR_ZERO) {
        pr_warn("jffs2: %s(): Node 0x%08x wasn't a hole node!\n", "jffs2_garbage_collect_hole",
                ref_offset(fn->raw));
        pr_warn("jffs2: Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
                f->inocache->ino);
      } else {
        // Only here is the old header kept, with its version, offset and dsize. The cases that
        // merely warn leave fresh set and write a new hole from start to end.
        fresh = false;
      }
    }
  }
  if (fresh) {
    memset(&ri, 0, sizeof ri);
    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE, sizeof ri);
    ri.ino = cpu_to_be32(f->inocache->ino);
    ri.version = cpu_to_be32(++f->highest_version);
    ri.offset = cpu_to_be32(start);
    ri.dsize = cpu_to_be32(end - start);
    ri.csize = {};
    ri.compr = JFFS2_COMPR_ZERO;
  }
  // Attributes and size are refreshed even when the version is kept, so the node CRC has to be
  // computed again.
  fill_inode_attrs(&ri, f);
  ri.isize = cpu_to_be32(frag_end(f));
  ri.data_crc = {};
  ri.node_crc = cpu_to_be32(crc32_le(0, &ri, sizeof ri - 8));
  u32 alloclen;
  int ret = jffs2_reserve_space_gc(c, sizeof ri, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
  if (ret) {
    pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n", sizeof ri, ret);
    return ret;
  }
  jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_GC);
  if (IS_ERR(new_fn)) {
    pr_warn("jffs2: Error writing new hole node: %ld\n", PTR_ERR(new_fn));
    return (int)PTR_ERR(new_fn);
  }
  // A new version equals highest_version, because it was just raised to it. A kept version is
  // normally lower, as the writes that split the hole came later.
  if (be32_to_cpu(ri.version) == f->highest_version) {
    ret = jffs2_add_full_dnode_to_fragtree(c, &f->fragtree, new_fn);
    if (f->metadata) {
      jffs2_mark_node_obsolete(c, f->metadata->raw);
      jffs2_free_full_dnode(f->metadata);
      f->metadata = nullptr;
    }
    return ret;
  }
  // The old version: the new node takes the old one's fragments over.
  mark_ref_normal(new_fn->raw);
  // The walk covers the old node's range and switches just the fragments that still belong to it;
  // fragments of later writes in between stay as they are. In the example above two fragments
  // move, leaving fn->frags at 0 and new_fn->frags at 2.
  for (jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, fn->ofs); frag; frag = frag_next(frag)) {
    if (frag->ofs > fn->size + fn->ofs) break;
    if (frag->node == fn) {
      frag->node = new_fn;
      new_fn->frags++;
      fn->frags--;
    }
  }
  // A fragment left behind would point at a node about to be freed, so this stops the kernel.
  if (fn->frags) {
    pr_warn("jffs2: %s(): Old node still has frags!\n", "jffs2_garbage_collect_hole");
    BUG();
  }
  if (!new_fn->frags) {
    pr_warn("jffs2: %s(): New node has no frags!\n", "jffs2_garbage_collect_hole");
    BUG();
  }
  jffs2_mark_node_obsolete(c, fn->raw);
  jffs2_free_full_dnode(fn);
  return 0;
}

// Whether a neighbour's node is worth rewriting along with this one.
bool worth_merging(jffs2_fs_info *c, jffs2_node_frag *frag) {
  // A hole in the tree has no node behind it, so there is nothing to gain by rewriting it.
  if (!frag->node || !frag->node->raw) return false;
  jffs2_block *jeb = jffs2_block_of(c, frag->node->raw->flash_offset);
  // A neighbour in the victim block must be moved anyway, and one in a dirty block helps to empty
  // that block. A neighbour in a clean block is better left alone.
  return jeb == c->gcblock || ISDIRTY(jeb->dirty_size + jeb->wasted_size);
}

// Rewrites file data from start to end through the compressor. With blocks to spare it widens the
// range to neighbours in the same page, so that small fragments become one node. The caller holds
// f->sem, and the range lies within one page, so one page buffer is enough.
int jffs2_garbage_collect_dnode(jffs2_fs_info *c, jffs2_i *f, u32 start, u32 end) {
  u32 orig_end = end;
  if (c->nr_free_blocks + c->nr_erasing_blocks > c->resv_blocks_gcmerge) {
    // Space to spare: take neighbours in the same page along.
    u32 min = start & ~(JFFS2_PAGE_SIZE - 1), max = min + JFFS2_PAGE_SIZE;
    jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, start);
    // Walks back to the page's start. With the page at 4096 and start at 5120, fragments at 4608
    // and 4096 give start 4608 at once; the one at 4096 joins only if worth_merging agrees. Pieces
    // that do not reach the page's edge are always merged.
    while (frag && (frag = frag_prev(frag)) && frag->ofs >= min) {
      if (frag->ofs > min) {
        start = frag->ofs;
        continue;
      }
      if (worth_merging(c, frag)) start = frag->ofs;
      break;
    }
    frag = jffs2_lookup_node_frag(&f->fragtree, end - 1);
    // The same walk towards the page's end. A fragment that reaches beyond max ends it without
    // being taken.
    while (frag && (frag = frag_next(frag)) && frag->ofs + frag->size <= max) {
      if (frag->ofs + frag->size < max) {
        end = frag->ofs + frag->size;
        continue;
      }
      if (worth_merging(c, frag)) end = frag->ofs + frag->size;
      break;
    }
  }
  u32 pagestart = start & ~(JFFS2_PAGE_SIZE - 1);
  void *pg = nullptr;
  u8 *pg_ptr = jffs2_gc_fetch_page(c, f, pagestart, &pg);
  if (IS_ERR(pg_ptr)) {
    pr_warn("jffs2: read_cache_page() returned error: %ld\n", PTR_ERR(pg_ptr));
    return (int)PTR_ERR(pg_ptr);
  }
  int ret = 0;
  u32 offset = start;
  // The loop needs to reach only orig_end, the end of the data that must move. Merged data behind
  // it is offered to the compressor, but once the required part is written no further node is made
  // for the rest.
  while (offset < orig_end) {
    u32 alloclen;
    ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, &alloclen,
                                 JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
      pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
              sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, ret);
      break;
    }
    // The reservation may grant more or less than the data needs. cdatalen is the room for the
    // compressed bytes, capped at the length of the plain ones.
    u32 cdatalen = alloclen - (u32)sizeof(jffs2_raw_inode);
    u32 datalen = end - offset;
    if (cdatalen > datalen) cdatalen = datalen;
    const u8 *writebuf = pg_ptr + (offset - pagestart);
    u8 *comprbuf = nullptr;
    // Both lengths are in and out: on return datalen says how much plain data was taken and
    // cdatalen how much it became. If only part fitted, the next turn continues after it.
    u16 comprtype = jffs2_compress_data(&c->mount_opts.compr, f, writebuf, &comprbuf, &datalen, &cdatalen);
    jffs2_raw_inode ri;
    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE,
                      (u32)sizeof ri + cdatalen);
    ri.ino = cpu_to_be32(f->inocache->ino);
    ri.version = cpu_to_be32(++f->highest_version);
    fill_inode_attrs(&ri, f);
    ri.isize = cpu_to_be32((u32)jffs2_vfs_inode(f)->i_size);
    ri.offset = cpu_to_be32(offset);
    ri.csize = cpu_to_be32(cdatalen);
    ri.dsize = cpu_to_be32(datalen);
    // The return value holds two bytes: the low one is the method, the high one goes into
    // usercompr.
    ri.compr = (u8)(comprtype & 0xff);
    ri.usercompr = (u8)(comprtype >> 8);
    ri.flags = {};
    ri.data_crc = cpu_to_be32(crc32_le(0, comprbuf, cdatalen));
    ri.node_crc = cpu_to_be32(crc32_le(0, &ri, sizeof ri - 8));
    jffs2_full_dnode *new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
    // It is given writebuf as well, so that it can tell a buffer of its own from the page data
    // used uncompressed.
    jffs2_free_comprbuf(comprbuf, writebuf);
    if (IS_ERR(new_fn)) {
      pr_warn("jffs2: Error writing new dnode: %ld\n", PTR_ERR(new_fn));
      ret = (int)PTR_ERR(new_fn);
      break;
    }
    ret = jffs2_add_full_dnode_to_fragtree(c, &f->fragtree, new_fn);
    offset += datalen;
    // The data node just written carries the attributes, so a separate metadata node is
    // superseded. After the first turn f->metadata is null.
    if (f->metadata) {
      jffs2_mark_node_obsolete(c, f->metadata->raw);
      jffs2_free_full_dnode(f->metadata);
      f->metadata = nullptr;
    }
    // Tested after offset and the metadata are dealt with, because the node is on the flash even
    // if adding it to the tree failed.
    if (ret) break;
  }
  jffs2_gc_release_page(c, pg_ptr, &pg);
  return ret;
}

// Finds out what the node is to its inode and moves it in the matching way: metadata first, then
// file data, then a directory entry. The caller holds alloc_sem and a reference to the inode;
// f->sem is taken here for the whole move.
int jffs2_garbage_collect_live(jffs2_fs_info *c, jffs2_block *jeb, jffs2_node_ref *raw, jffs2_i *f) {
  int ret = 0;
  mutex_lock(&f->sem);
  // Collected by someone else while the inode was being read.
  if (c->gcblock != jeb || ref_obsolete(raw)) goto upnout;
  if (f->metadata && f->metadata->raw == raw) {
    ret = jffs2_garbage_collect_metadata(c, f, f->metadata);
    goto upnout;
  }
  {
    jffs2_full_dnode *fn = nullptr;
    u32 start = 0, end = 0, nrfrags = 0;
    // Collects the span of all fragments that still use the node. The tree is walked in file
    // order, so the first match sets start and the last sets end, and the frags count allows an
    // early stop.
    for (jffs2_node_frag *frag = frag_first(&f->fragtree); frag; frag = frag_next(frag)) {
      if (frag->node && frag->node->raw == raw) {
        fn = frag->node;
        end = frag->ofs + frag->size;
        if (!nrfrags++) start = frag->ofs;
        if (nrfrags == frag->node->frags) break;
      }
    }
    if (fn) {
      if (ref_flags(raw) == REF_PRISTINE) {
        ret = jffs2_garbage_collect_pristine(c, f->inocache, raw);
        if (!ret) fn->raw = f->inocache->nodes;  // the copy heads the chain
        // -EBADFD means only that the node cannot be copied as it is, so it is rewritten below.
        // Success and all other errors end here.
        if (ret != -EBADFD) goto upnout;
      }
      // Fragments in two pages: only a hole node spans pages.
      if (start / JFFS2_PAGE_SIZE < (end - 1) / JFFS2_PAGE_SIZE)
        ret = jffs2_garbage_collect_hole(c, f, fn, start, end);
      else
        ret = jffs2_garbage_collect_dnode(c, f, start, end);
      goto upnout;
    }
  }
  {
    jffs2_dir_entry *fd;
    for (fd = f->dents; fd; fd = fd->next)
      if (fd->raw == raw) break;
    if (fd && fd->ino) {
      ret = jffs2_garbage_collect_dirent(c, f, fd);
    } else if (fd) {
      ret = jffs2_garbage_collect_deletion_dirent(c, jeb, f, fd);
    } else {
      pr_warn("jffs2: Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(raw), f->inocache->ino);
      // An obsolete node may already have left the lists, which is harmless. A live one that
      // nobody knows of means the bookkeeping is broken.
      if (ref_obsolete(raw))
        pr_warn("jffs2: But it's obsolete so we don't mind too much\n");
      else
        BUG();
    }
  }
upnout:
  mutex_unlock(&f->sem);
  return ret;
}

}  // namespace

// Does one small step of work and returns, so callers repeat it as long as they need space.
// Returning 0 does not mean that a node was moved: the pass may have checked an inode, erased a
// block or waited for a reader. alloc_sem is taken here and released on every way out.
int jffs2_garbage_collect_pass(jffs2_fs_info *c) {
  int ret = 0;
  if (mutex_lock_interruptible(&c->alloc_sem)) return -EINTR;

  // The check phase: nothing is collected while CRCs are unverified.
  while (c->unchecked_size) {
    bool xattrs_verified = !c->xattr || jffs2_verify_xattr(c);
    // jffs2_verify_xattr may have accounted for the last unchecked bytes, so the size is tested
    // again before it is called an error.
    if (!c->unchecked_size) break;
    if (c->check_ino > c->highest_ino && xattrs_verified) {
      pr_crit("jffs2: Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_size);
      mutex_unlock(&c->alloc_sem);
      return -ENOSPC;
    }
    // Advanced before the inode is looked at, so numbers that are skipped below are not visited
    // twice.
    u32 ino = c->check_ino++;
    jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
    if (!ic) continue;
    // An inode without links is not checked; only its extended attributes are dropped.
    if (!ic->pino_nlink) {
      if (c->xattr) jffs2_xattr_delete_inode(c, ic);
      continue;
    }
    switch (ic->state) {
      // An inode in either state has been checked already, when it was read or in an earlier pass.
      case INO_STATE_CHECKEDABSENT:
      case INO_STATE_PRESENT:
        continue;
      case INO_STATE_GC:
      case INO_STATE_CHECKING:
        pr_warn("jffs2: Inode #%u is in state %d during CRC check phase!\n", ino, ic->state);
        BUG();
      case INO_STATE_READING:
        // Its reader checks it; come back to it afterwards.
        c->check_ino = ino;
        mutex_unlock(&c->alloc_sem);
        wait_event(c->inocache_wq, ic->state != INO_STATE_READING);
        return 0;
      default:
        break;
    }
    // The state is changed back even if the check failed. check_ino has moved on by then, so a bad
    // inode is reported once and does not stall the phase.
    ic->state = INO_STATE_CHECKING;
    ret = jffs2_do_crccheck_inode(c, ic);
    if (ret) pr_warn("jffs2: Returned error for crccheck of ino #%u. Expect badness...\n", ino);
    jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
    mutex_unlock(&c->alloc_sem);
    return ret;
  }

  if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
    mutex_unlock(&c->alloc_sem);
    // Erasing a finished block is cheaper than moving nodes, so it comes first and counts as the
    // whole pass. alloc_sem is dropped for it; if no block was taken, the pass goes on to collect.
    if (jffs2_erase_pending_blocks(c, 1)) return 0;
    mutex_lock(&c->alloc_sem);
  }

  jffs2_block *jeb = c->gcblock;
  // A block begun by an earlier pass is finished before another is chosen.
  if (!jeb) jeb = jffs2_find_gc_block(c);
  if (!jeb) {
    mutex_unlock(&c->alloc_sem);
    // -EAGAIN tells the caller that blocks are still being erased and space may yet appear; -EIO
    // that there is nothing to wait for.
    return c->nr_erasing_blocks ? -EAGAIN : -EIO;
  }
  if (jeb->used_size) {
    jffs2_node_ref *raw = jeb->gc_node;
    // Remembered to judge progress further down: moving a node out should raise the block's dirty
    // size.
    u32 gcblock_dirty = jeb->dirty_size;
    // used_size is not zero, so a live node must follow. Reaching the end of the list means the
    // sizes and the nodes disagree.
    while (ref_obsolete(raw)) {
      raw = ref_next(raw);
      if (!raw) {
        pr_warn("jffs2: eep. End of raw list while still supposedly nodes to GC\n");
        pr_warn("jffs2: erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
                jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
        BUG();
      }
    }
    jeb->gc_node = raw;
    if (!raw->next_in_ino) {
      // No owner: a clean marker, or a node kept for a later kernel.
      if (ref_flags(raw) == REF_PRISTINE) {
        ret = jffs2_garbage_collect_pristine(c, nullptr, raw);
        // Without an inode there is no second way to rewrite the node, so one that cannot be
        // copied is given up.
        if (ret == -EBADFD) {
          jffs2_mark_node_obsolete(c, raw);
          ret = 0;
        }
      } else {
        jffs2_mark_node_obsolete(c, raw);
      }
      mutex_unlock(&c->alloc_sem);
      goto eraseit;
    }
    jffs2_inode_cache *ic = jffs2_raw_ref_to_ic(raw);
    bool through_inode = true;
    // Extended-attribute records share the head of the inode cache and are told apart by class_.
    // They must be sorted out before state is read as an inode's.
    if (ic->class_ == RAWNODE_CLASS_XATTR_DATUM || ic->class_ == RAWNODE_CLASS_XATTR_REF) {
      ret = ic->class_ == RAWNODE_CLASS_XATTR_DATUM
                ? jffs2_garbage_collect_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum *>(ic), raw)
                : jffs2_garbage_collect_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref *>(ic), raw);
      through_inode = false;
    } else switch (ic->state) {
      case INO_STATE_CHECKEDABSENT:
        // With the inode out of memory, a pristine node can be copied without reading the inode
        // in. The GC state marks the inode as busy during the copy.
        if (ref_flags(raw) == REF_PRISTINE) {
          ic->state = INO_STATE_GC;
          ret = jffs2_garbage_collect_pristine(c, ic, raw);
          jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
          // On -EBADFD the node still has to move, so the longer way through the inode follows.
          if (ret != -EBADFD) through_inode = false;
        }
        break;
      case INO_STATE_PRESENT:
        break;
      case INO_STATE_UNCHECKED:
      case INO_STATE_CHECKING:
      case INO_STATE_GC:
        // alloc_sem is held and the check phase is over, so none of these states should be met
        // here.
        pr_crit("jffs2: Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ic->ino, ic->state);
        BUG();
      case INO_STATE_READING:
        // The lock is released for the wait so that the collector does not hold up others
        // meanwhile. The node is looked at afresh in the next pass.
        mutex_unlock(&c->alloc_sem);
        wait_event(c->inocache_wq, ic->state != INO_STATE_READING);
        return 0;
      default:
        break;
    }
    if (through_inode) {
      u32 inum = ic->ino, nlink = ic->pino_nlink;
      jffs2_i *f = jffs2_gc_fetch_inode(c, inum, !nlink);
      if (IS_ERR(f)) {
        ret = (int)PTR_ERR(f);
        goto release_sem;
      }
      // The inode was changing state, and jffs2_gc_fetch_inode has already waited for it. Zero
      // lets the caller try again.
      if (!f) {
        ret = 0;
        goto release_sem;
      }
      ret = jffs2_garbage_collect_live(c, jeb, raw, f);
      jffs2_gc_release_inode(c, f);
    }
    // No more dirt and the same node still live means that nothing was achieved. Reporting -ENOSPC
    // keeps callers from repeating a pass that cannot succeed; it replaces whatever error the move
    // returned.
    if (jeb->dirty_size == gcblock_dirty && !ref_obsolete(jeb->gc_node)) {
      pr_err("jffs2: Error garbage collecting node at %08x!\n", ref_offset(jeb->gc_node));
      ret = -ENOSPC;
    }
  release_sem:
    mutex_unlock(&c->alloc_sem);
  } else {
    mutex_unlock(&c->alloc_sem);
  }
eraseit:
  // Reached from every collecting path. The block is queued as soon as no live byte is left in it,
  // and clearing gcblock makes the next pass choose a new victim.
  if (c->gcblock && !c->gcblock->used_size) {
    list_add_tail(&c->gcblock->list, &c->erase_pending_list);
    c->gcblock = nullptr;
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  return ret;
}

// --- the collector thread -------------------------------------------------------

bool jffs2_thread_should_wake(jffs2_fs_info *c) {
  if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) return true;
  if (c->unchecked_size) return true;
  // erasing_size counts the blocks being erased in full, so their sectors are taken off again.
  // What remains is dirt that collection could still win back.
  u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size;
  if (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_gctrigger && dirty > c->nospc_dirty_size)
    return true;
  u32 nr_very_dirty = 0;
  for (list_head *p = c->very_dirty_list.next; p != &c->very_dirty_list; p = p->next)
    if (++nr_very_dirty == c->vdirty_blocks_gctrigger) return true;
  return false;
}

// Does nothing without a running thread or after the thread has given up. gc_wanted is set before
// the wake-up so that the request survives even if the thread is not asleep yet.
void jffs2_garbage_collect_trigger(jffs2_fs_info *c) {
  if (c->gc_task && !c->gc_aborted && jffs2_thread_should_wake(c)) {
    c->gc_wanted = true;
    wake_up_process(c->gc_task);
  }
}

namespace {

int jffs2_garbage_collect_thread(void *data) {
  auto *c = static_cast<jffs2_fs_info *>(data);
  set_user_nice(current, 10);
  complete(&c->gc_thread_start);
  while (!kthread_should_stop()) {
    // The state is set before the conditions are tested. A wake-up arriving in between then makes
    // the task runnable again and schedule() returns, so it is not lost.
    set_current_state(TASK_INTERRUPTIBLE);
    if (!c->gc_wanted && (c->gc_aborted || !jffs2_thread_should_wake(c)) && !kthread_should_stop()) schedule();
    __set_current_state(TASK_RUNNING);
    if (kthread_should_stop()) break;
    // Cleared before the pass, so that a request made during the pass leads to another turn.
    c->gc_wanted = false;
    if (c->gc_aborted) continue;
    // Let writers in a burst finish before collecting behind them.
    schedule_timeout_interruptible(msecs_to_jiffies(50));
    if (kthread_should_stop()) break;
    // Other errors are not final: the thread goes round again and asks jffs2_thread_should_wake
    // what is left to do.
    if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
      pr_notice("jffs2: No space for garbage collection. Aborting GC thread\n");
      // Writers still collect for themselves; the thread waits to be stopped.
      c->gc_aborted = true;
    }
  }
  return 0;
}

}  // namespace

// The flags and the completion must be ready before the thread exists, since it uses them at once.
// Returns after the thread has reported that it runs, or with the error if it could not be made.
int jffs2_start_garbage_collect_thread(jffs2_fs_info *c) {
  c->gc_aborted = false;
  c->gc_wanted = false;
  init_completion(&c->gc_thread_start);
  task_struct *t = kthread_run(jffs2_garbage_collect_thread, c, "jffs2_gcd_mtd%d", c->mtd->index);
  if (IS_ERR(t)) {
    pr_warn("jffs2: fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(t));
    return (int)PTR_ERR(t);
  }
  c->gc_task = t;
  wait_for_completion(&c->gc_thread_start);
  return 0;
}

// gc_task is cleared first, so jffs2_garbage_collect_trigger no longer wakes a task that is about
// to end. kthread_stop then wakes the thread and waits for it to leave its loop. Calling this
// without a thread does nothing.
void jffs2_stop_garbage_collect_thread(jffs2_fs_info *c) {
  task_struct *t = c->gc_task;
  if (!t) return;
  c->gc_task = nullptr;
  (void)kthread_stop(t);
}
