// Flash access for the flash journalling file system. Byte-writable NOR
// is written directly. Flash written in whole pages (NAND, DataFlash, NOR
// with ECC, UBI volumes) gets a write buffer of one page: nodes gather in
// it and the page goes out when full, when writing moves to another erase
// block, at sync, from the delayed flush, or before its space is needed.
// A page that fails to write has the live nodes of its block moved to a
// new block. On NAND the clean marker sits in the out-of-band area and a
// block failing to erase twice is marked bad.
//
// Locking: alloc_sem around every change of the buffer's position, then
// wbuf_sem (exclusive for writers, shared for readers).
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/writeback.h>

#include "nodelist.h"
#include "summary.h"

// One inode with data in the buffer.
struct jffs2_inodirty {
  u32 ino;
  jffs2_inodirty *next;
};

namespace {

// Stands for every inode once a list entry could not be allocated.
jffs2_inodirty inodirty_nomem;

// Pages of out-of-band bytes checked for being erased.
constexpr u32 NR_OOB_SCAN_PAGES = 4;
// The out-of-band clean marker: magic, type 0x2003, totlen 8.
constexpr u32 OOB_CM_SIZE = 8;
constexpr u8 oob_cleanmarker[OOB_CM_SIZE] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
constexpr u32 WBUF_UNPOSITIONED = 0xFFFFFFFFu;
// Erase failures after which a NAND block is marked bad.
constexpr int MAX_ERASE_FAILURES = 2;

u32 page_div(const jffs2_fs_info *c, u32 x) { return x - x % c->wbuf_pagesize; }
u32 page_mod(const jffs2_fs_info *c, u32 x) { return x % c->wbuf_pagesize; }
u32 sector_addr(const jffs2_fs_info *c, u32 x) { return x - x % c->sector_size; }

bool wbuf_pending_for_ino(jffs2_fs_info *c, u32 ino) {
  jffs2_inodirty *d = c->wbuf_inodes;
  if (d == &inodirty_nomem) return true;
  if (d && !ino) return true;  // any writer's data
  for (; d; d = d->next)
    if (d->ino == ino) return true;
  return false;
}

void clear_wbuf_ino_list(jffs2_fs_info *c) {
  jffs2_inodirty *d = c->wbuf_inodes;
  if (d != &inodirty_nomem) {
    while (d) {
      jffs2_inodirty *next = d->next;
      kfree(d);
      d = next;
    }
  }
  c->wbuf_inodes = nullptr;
}

void dirty_trigger(jffs2_fs_info *c) {
  if (c->sb_rdonly) return;
  (void)queue_delayed_work(system_long_wq, &c->wbuf_dwork, msecs_to_jiffies(dirty_writeback_interval * 10));
}

void wbuf_dirties_inode(jffs2_fs_info *c, u32 ino) {
  dirty_trigger(c);
  if (wbuf_pending_for_ino(c, ino)) return;
  auto *d = static_cast<jffs2_inodirty *>(kmalloc(sizeof(jffs2_inodirty), GFP_KERNEL));
  if (!d) {
    clear_wbuf_ino_list(c);
    c->wbuf_inodes = &inodirty_nomem;
    return;
  }
  d->ino = ino;
  d->next = c->wbuf_inodes;
  c->wbuf_inodes = d;
}

void delayed_wbuf_sync(work_item *w) {
  jffs2_fs_info *c = container_of(to_delayed_work(w), jffs2_fs_info, wbuf_dwork);
  if (!c->sb_rdonly) (void)jffs2_flush_wbuf_gc(c, 0);
}

// The block stops taking nodes: with nodes it goes to the bad-with-data
// list, empty to erasure; its remaining free space is waste.
void block_refile(jffs2_fs_info *c, jffs2_block *jeb) {
  if (c->nextblock == jeb)
    c->nextblock = nullptr;
  else
    list_del_init(&jeb->list);
  if (jeb->first_node) {
    list_add(&jeb->list, &c->bad_used_list);
  } else {
    list_add(&jeb->list, &c->erase_pending_list);
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  u32 oldfree = jeb->free_size;
  if (oldfree && !jffs2_prealloc_raw_node_refs(c, jeb, 1)) {
    (void)jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - oldfree) | REF_OBSOLETE, oldfree,
                              nullptr);
    c->wasted_size += oldfree;
    jeb->wasted_size += oldfree;
    c->dirty_size -= oldfree;
    jeb->dirty_size -= oldfree;
  }
}

// Where the in-core inode keeps its pointer to a node, so a moved node
// can be repointed; none for nodes it does not keep.
jffs2_node_ref **incore_replace_raw(jffs2_i *f, jffs2_node_ref *raw, const u8 *node) {
  u16 magic = get_unaligned_be16(node);
  BUG_ON(magic != JFFS2_MAGIC_BITMASK && magic != 0);
  switch (get_unaligned_be16(node + 2)) {
    case JFFS2_NODETYPE_INODE: {
      if (f->metadata && f->metadata->raw == raw) return &f->metadata->raw;
      auto *ri = reinterpret_cast<const jffs2_raw_inode *>(node);
      jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, get_unaligned_be32(&ri->offset));
      BUG_ON(!frag);
      while (!frag->node || frag->node->raw != raw) {
        frag = frag_next(frag);
        BUG_ON(!frag);
      }
      return &frag->node->raw;
    }
    case JFFS2_NODETYPE_DIRENT:
      for (jffs2_dir_entry *fd = f->dents; fd; fd = fd->next)
        if (fd->raw == raw) return &fd->raw;
      BUG();
    default:
      return nullptr;
  }
}

// A page write failed: the block is refiled and its live nodes from the
// buffered page on (with the part of the first one already on flash) are
// moved to the current write position elsewhere.
void jffs2_wbuf_recover(jffs2_fs_info *c) {
  jffs2_block *jeb = jffs2_block_of(c, c->wbuf_ofs);
  // Where the recorded nodes end; the buffer may hold more of a node that
  // is being written, which its writer retries.
  u32 end = jeb->offset + c->sector_size - jeb->free_size;
  block_refile(c, jeb);

  jffs2_node_ref *first_raw = nullptr;
  for (jffs2_node_ref *raw = jeb->first_node; raw && ref_offset(raw) < end; raw = ref_next(raw)) {
    jffs2_node_ref *next = ref_next(raw);
    if (ref_obsolete(raw) || (next && ref_offset(next) <= c->wbuf_ofs)) continue;
    first_raw = raw;
    break;
  }
  if (!first_raw || end <= ref_offset(first_raw)) {
    // Nothing live to move.
    c->wbuf_len = 0;
    c->wbuf_ofs = WBUF_UNPOSITIONED;
    return;
  }
  u32 start = ref_offset(first_raw);
  u8 *buf = nullptr;
  if (start < c->wbuf_ofs) {
    // The first node began on flash: read its earlier part back.
    buf = static_cast<u8 *>(kmalloc(end - start, GFP_KERNEL));
    bool lost = false;
    if (!buf) {
      pr_crit("jffs2: Malloc failure in wbuf recovery. Data loss ensues.\n");
      lost = true;
    } else {
      size_t retlen = 0;
      int ret = mtd_read(c->mtd, start, c->wbuf_ofs - start, &retlen, buf);
      if ((mtd_is_bitflip(ret) || mtd_is_eccerr(ret)) && retlen == c->wbuf_ofs - start) ret = 0;
      if (ret || retlen != c->wbuf_ofs - start) {
        pr_crit("jffs2: Old data are already lost in wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        buf = nullptr;
        lost = true;
      } else {
        memcpy(buf + (c->wbuf_ofs - start), c->wbuf, end - c->wbuf_ofs);
      }
    }
    if (lost) {
      // That node is given up; the ones complete in the buffer are not.
      do first_raw = ref_next(first_raw);
      while (first_raw && ref_offset(first_raw) < end && ref_obsolete(first_raw));
      if (!first_raw || ref_offset(first_raw) >= end) {
        c->wbuf_len = 0;
        c->wbuf_ofs = WBUF_UNPOSITIONED;
        return;
      }
      start = ref_offset(first_raw);
    }
  }
  // The data from start to end: in buf, or in the buffer itself.
  const u8 *data = buf ? buf : c->wbuf + (start - c->wbuf_ofs);
  int nr_refile = 0;
  for (jffs2_node_ref *raw = first_raw; raw && ref_offset(raw) < end; raw = ref_next(raw)) nr_refile++;

  u32 len;
  int ret = jffs2_reserve_space_gc(c, end - start, &len, JFFS2_SUMMARY_NOSUM_SIZE);
  if (ret) {
    pr_warn("jffs2: Failed to allocate space for wbuf recovery. Data loss ensues.\n");
    kfree(buf);
    c->wbuf_len = 0;
    c->wbuf_ofs = WBUF_UNPOSITIONED;
    return;
  }
  // Summary records are not moved: the new block closes without one.
  jffs2_sum_disable_collecting(c->summary);
  ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, nr_refile);
  if (ret) {
    pr_warn("jffs2: Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
    kfree(buf);
    c->wbuf_len = 0;
    c->wbuf_ofs = WBUF_UNPOSITIONED;
    return;
  }
  u32 ofs = jffs2_write_pos(c);
  if (end - start >= c->wbuf_pagesize) {
    u32 towrite = (end - start) - (end - start) % c->wbuf_pagesize;
    size_t retlen = 0;
    ret = mtd_write(c->mtd, ofs, towrite, &retlen, data);
    if (ret || retlen != towrite) {
      pr_crit("jffs2: Recovery of wbuf failed due to a second write error\n");
      if (retlen) (void)jffs2_add_physical_node_ref(c, ofs | REF_OBSOLETE, PAD((u32)retlen), nullptr);
      kfree(buf);
      c->wbuf_len = 0;
      c->wbuf_ofs = WBUF_UNPOSITIONED;
      return;
    }
    pr_notice("jffs2: Recovery of wbuf succeeded to %08x\n", ofs);
    c->wbuf_len = (end - start) - towrite;
    c->wbuf_ofs = ofs + towrite;
    memmove(c->wbuf, data + towrite, c->wbuf_len);
    // The inode list stays: a false positive only costs a flush.
  } else {
    memmove(c->wbuf, data, end - start);
    c->wbuf_ofs = ofs;
    c->wbuf_len = end - start;
  }
  // Without a copy the moved nodes now start the buffer (or still fill
  // it, when a whole page went out): their headers are read from there.
  if (!buf) data = c->wbuf;

  // The references follow their nodes.
  jffs2_block *new_jeb = jffs2_block_of(c, ofs);
  spin_lock_guard g(&c->erase_completion_lock);
  jffs2_node_ref *raw = first_raw;
  while (raw && ref_offset(raw) < end) {
    jffs2_node_ref *next = ref_next(raw);
    u32 rawlen = next ? ref_offset(next) - ref_offset(raw) : end - ref_offset(raw);
    if (ref_offset(raw) + rawlen > end) rawlen = end - ref_offset(raw);
    if (ref_obsolete(raw)) {
      (void)jffs2_link_node_ref(c, new_jeb, ofs | REF_OBSOLETE, rawlen, nullptr);
      ofs += rawlen;
      raw = next;
      continue;
    }
    jffs2_inode_cache *ic = raw->next_in_ino ? jffs2_raw_ref_to_ic(raw) : nullptr;
    // The owner's chain slot of the node: the new reference takes its
    // place, so a datum's newest node stays first.
    jffs2_node_ref **slot = nullptr;
    if (ic)
      for (jffs2_node_ref **p = &ic->nodes; *p != reinterpret_cast<jffs2_node_ref *>(ic);
           p = &(*p)->next_in_ino)
        if (*p == raw) {
          slot = p;
          break;
        }
    jffs2_node_ref **adjust_ref = nullptr;
    jffs2_i *f = nullptr;
    if (ic && ic->class_ == RAWNODE_CLASS_INODE_CACHE) {
      if (ic->state == INO_STATE_PRESENT) {
        // The in-core inode's records point at the node. Its lock is not
        // taken: alloc_sem keeps writers out, and one pointer changes.
        f = jffs2_gc_fetch_inode(c, ic->ino, !ic->pino_nlink);
        if (IS_ERR(f)) {
          pr_err("jffs2: error: (%d) %s: Failed to iget() ino #%u, err %ld\n", task_pid_nr(current),
                 "jffs2_wbuf_recover", ic->ino, PTR_ERR(f));
          BUG();
        }
        if (f) adjust_ref = incore_replace_raw(f, raw, data + (ref_offset(raw) - start));
      } else if (ic->state != INO_STATE_CHECKEDABSENT && ic->state != INO_STATE_GC) {
        pr_err("jffs2: error: (%d) %s: Inode #%u is in strange state %d!\n", task_pid_nr(current),
               "jffs2_wbuf_recover", ic->ino, ic->state);
        BUG();
      }
    }
    jffs2_node_ref *new_ref = jffs2_link_node_ref(c, new_jeb, ofs | ref_flags(raw), rawlen, nullptr);
    if (slot) {
      new_ref->next_in_ino = raw->next_in_ino;
      *slot = new_ref;
      raw->next_in_ino = nullptr;
    }
    if (adjust_ref) {
      BUG_ON(*adjust_ref != raw);
      *adjust_ref = new_ref;
    }
    if (f) jffs2_gc_release_inode(c, f);
    // The old copy is dirt in the failed block.
    if (ref_flags(raw) == REF_UNCHECKED) {
      jeb->unchecked_size -= rawlen;
      c->unchecked_size -= rawlen;
    } else {
      jeb->used_size -= rawlen;
      c->used_size -= rawlen;
    }
    jeb->dirty_size += rawlen;
    c->dirty_size += rawlen;
    raw->flash_offset = ref_offset(raw) | REF_OBSOLETE;
    ofs += rawlen;
    raw = next;
  }
  kfree(buf);
  memset(c->wbuf + c->wbuf_len, 0xff, c->wbuf_pagesize - c->wbuf_len);
  if (first_raw == jeb->first_node) {
    // Nothing of the failed block is live any more.
    list_del_init(&jeb->list);
    list_add(&jeb->list, &c->erase_pending_list);
    c->nr_erasing_blocks++;
    jffs2_garbage_collect_trigger(c);
  }
  jffs2_check_accounting(c, jeb);
  jffs2_check_accounting(c, new_jeb);
}

// Blocks kept back while the buffer held nodes that may have obsoleted
// theirs can be erased once nothing is buffered.
void release_pending_wbuf_blocks(jffs2_fs_info *c) {
  u32 n = 0;
  while (!list_empty(&c->erasable_pending_wbuf_list)) {
    jffs2_block *jeb = list_first_entry(&c->erasable_pending_wbuf_list, jffs2_block, list);
    list_del_init(&jeb->list);
    if ((jiffies + n++) & 127) {
      list_add_tail(&jeb->list, &c->erase_pending_list);
      c->nr_erasing_blocks++;
      jffs2_garbage_collect_trigger(c);
    } else {
      list_add_tail(&jeb->list, &c->erasable_list);
    }
  }
}

// Copies what fits of len bytes into the buffer; nothing when a piece of a
// page or more starts on an empty buffer (it goes to the flash directly).
u32 fill_wbuf(jffs2_fs_info *c, const u8 *buf, u32 len) {
  if (len && !c->wbuf_len && len >= c->wbuf_pagesize) return 0;
  if (len > c->wbuf_pagesize - c->wbuf_len) len = c->wbuf_pagesize - c->wbuf_len;
  memcpy(c->wbuf + c->wbuf_len, buf, len);
  c->wbuf_len += len;
  return len;
}

int flush_wbuf_retried(jffs2_fs_info *c) {
  rwsem_write_guard lock(&c->wbuf_sem);
  int ret = jffs2_flush_wbuf(c, true);
  // The recovery may have left data in the buffer.
  if (ret) ret = jffs2_flush_wbuf(c, true);
  return ret;
}

int write_oob(jffs2_fs_info *c, u32 ofs, mtd_oob_request *ops) {
  if (!c->mtd->write_oob) return -EOPNOTSUPP;
  if (!(c->mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  ops->retlen = ops->oobretlen = 0;
  return c->mtd->write_oob(c->mtd, ofs, ops);
}

int read_oob_checked(jffs2_fs_info *c, jffs2_block *jeb, u32 len) {
  mtd_oob_request ops = {};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = len;
  ops.oobbuf = c->oobbuf;
  int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
  if ((ret && !mtd_is_bitflip(ret)) || ops.oobretlen != ops.ooblen) {
    pr_err("jffs2: cannot read OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
           jeb->offset, (size_t)ops.ooblen, (size_t)ops.oobretlen, ret);
    return ret && !mtd_is_bitflip(ret) ? ret : -EIO;
  }
  return 0;
}

u32 oob_cm_len(const jffs2_fs_info *c) { return c->oobavail < OOB_CM_SIZE ? c->oobavail : OOB_CM_SIZE; }

// A write buffer of one page; the caller has chosen its size.
int wbuf_alloc(jffs2_fs_info *c) {
  init_rwsem(&c->wbuf_sem);
  INIT_DELAYED_WORK(&c->wbuf_dwork, delayed_wbuf_sync);
  c->wbuf_ofs = WBUF_UNPOSITIONED;
  c->wbuf_len = 0;
  c->wbuf = static_cast<u8 *>(kmalloc(c->wbuf_pagesize, GFP_KERNEL));
  if (!c->wbuf) return -ENOMEM;
  memset(c->wbuf, 0xff, c->wbuf_pagesize);
  return 0;
}

}  // namespace

bool jffs2_cleanmarker_oob(const jffs2_fs_info *c) {
  return c->mtd && c->mtd->type == MTD_NANDFLASH && c->mtd->oobsize;
}

int jffs2_flush_wbuf(jffs2_fs_info *c, bool pad) {
  if (!jffs2_is_writebuffered(c)) return 0;
  if (!mutex_is_locked(&c->alloc_sem)) {
    pr_crit("jffs2: jffs2_flush_wbuf() called with alloc_sem not locked!\n");
    BUG();
  }
  if (!c->wbuf_len) {
    release_pending_wbuf_blocks(c);
    return 0;
  }
  jffs2_block *wbuf_jeb = jffs2_block_of(c, c->wbuf_ofs);
  if (jffs2_prealloc_raw_node_refs(c, wbuf_jeb, 1)) return -ENOMEM;

  if (pad) {
    c->wbuf_len = PAD(c->wbuf_len);
    // Zeros to the page's end, headed by a padding node where one fits.
    memset(c->wbuf + c->wbuf_len, 0, c->wbuf_pagesize - c->wbuf_len);
    if (c->wbuf_len + sizeof(jffs2_unknown_node) < c->wbuf_pagesize) {
      jffs2_unknown_node padnode;
      jffs2_fill_header(&padnode, JFFS2_NODETYPE_PADDING, c->wbuf_pagesize - c->wbuf_len);
      memcpy(c->wbuf + c->wbuf_len, &padnode, sizeof padnode);
    }
  }
  size_t retlen = 0;
  int ret = mtd_write(c->mtd, c->wbuf_ofs, c->wbuf_pagesize, &retlen, c->wbuf);
  if (ret || retlen != c->wbuf_pagesize) {
    if (ret) {
      pr_warn("jffs2: jffs2_flush_wbuf(): Write failed with %d\n", ret);
    } else {
      pr_warn("jffs2: jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", retlen,
              (int)c->wbuf_pagesize);
      ret = -EIO;
    }
    jffs2_wbuf_recover(c);
    return ret;
  }

  spin_lock_guard g(&c->erase_completion_lock);
  if (pad) {
    u32 waste = c->wbuf_pagesize - c->wbuf_len;
    if (wbuf_jeb->free_size < waste) {
      pr_crit("jffs2: jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
              c->wbuf_ofs, c->wbuf_len, waste);
      pr_crit("jffs2: jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n",
              wbuf_jeb->offset, wbuf_jeb->free_size);
      BUG();
    }
    if (waste) {
      (void)jffs2_link_node_ref(c, wbuf_jeb, (c->wbuf_ofs + c->wbuf_len) | REF_OBSOLETE, waste, nullptr);
      wbuf_jeb->dirty_size -= waste;
      c->dirty_size -= waste;
      wbuf_jeb->wasted_size += waste;
      c->wasted_size += waste;
    }
  }
  release_pending_wbuf_blocks(c);
  clear_wbuf_ino_list(c);
  memset(c->wbuf, 0xff, c->wbuf_pagesize);
  c->wbuf_ofs += c->wbuf_pagesize;
  c->wbuf_len = 0;
  return 0;
}

int jffs2_flush_wbuf_pad(jffs2_fs_info *c) {
  if (!jffs2_is_writebuffered(c)) return 0;
  return flush_wbuf_retried(c);
}

int jffs2_flush_wbuf_gc(jffs2_fs_info *c, u32 ino) {
  if (!jffs2_is_writebuffered(c)) return 0;
  int ret = 0;
  mutex_lock(&c->alloc_sem);
  if (!wbuf_pending_for_ino(c, ino)) {
    mutex_unlock(&c->alloc_sem);
    return 0;
  }
  u32 old_wbuf_ofs = c->wbuf_ofs, old_wbuf_len = c->wbuf_len;
  if (c->unchecked_size) {
    // The collector would only be checking for a while: pad instead.
    ret = flush_wbuf_retried(c);
  } else {
    // Collected nodes fill the page rather than padding does.
    while (old_wbuf_len && old_wbuf_ofs == c->wbuf_ofs) {
      mutex_unlock(&c->alloc_sem);
      ret = jffs2_garbage_collect_pass(c);
      mutex_lock(&c->alloc_sem);
      if (ret) {
        ret = flush_wbuf_retried(c);
        break;
      }
    }
  }
  mutex_unlock(&c->alloc_sem);
  return ret;
}

int jffs2_flash_direct_writev(jffs2_fs_info *c, const kvec *vecs, unsigned long count, u32 to,
                              size_t *retlen) {
  if (!jffs2_is_writebuffered(c)) {
    int ret = jffs2_sum_add_kvec(c, vecs, count, to);
    if (ret) {
      *retlen = 0;
      return ret;
    }
  }
  return mtd_writev(c->mtd, vecs, count, to, retlen);
}

int jffs2_flash_writev(jffs2_fs_info *c, const kvec *invecs, unsigned long count, u32 to, size_t *retlen,
                       u32 ino) {
  if (!jffs2_is_writebuffered(c)) return jffs2_flash_direct_writev(c, invecs, count, to, retlen);

  rwsem_write_guard lock(&c->wbuf_sem);
  int ret = 0;
  u32 outvec_to = to;
  size_t donelen = 0;
  if (c->wbuf_ofs == WBUF_UNPOSITIONED) {
    c->wbuf_ofs = page_div(c, to);
    c->wbuf_len = page_mod(c, to);
    memset(c->wbuf, 0xff, c->wbuf_pagesize);
  }
  // Writing moves on to another erase block: out with the old page.
  if (sector_addr(c, to) != sector_addr(c, c->wbuf_ofs)) {
    if (c->wbuf_len) {
      ret = jffs2_flush_wbuf(c, true);
      if (ret) goto outerr;
    }
    c->wbuf_ofs = page_div(c, to);
    c->wbuf_len = page_mod(c, to);
  }
  if (to != PAD(c->wbuf_ofs + c->wbuf_len)) {
    pr_crit("jffs2: %s(): Non-contiguous write to %08lx\n", "jffs2_flash_writev", (unsigned long)to);
    if (c->wbuf_len)
      pr_crit("jffs2: wbuf was previously %08x-%08x\n", c->wbuf_ofs, c->wbuf_ofs + c->wbuf_len);
    BUG();
  }
  // The alignment gap becomes part of the page.
  if (c->wbuf_len != page_mod(c, to)) {
    c->wbuf_len = page_mod(c, to);
    if (!c->wbuf_len) {
      c->wbuf_len = c->wbuf_pagesize;
      ret = jffs2_flush_wbuf(c, false);
      if (ret) goto outerr;
    }
  }
  for (unsigned long i = 0; i < count; i++) {
    u32 vlen = (u32)invecs[i].iov_len;
    const u8 *v = static_cast<const u8 *>(invecs[i].iov_base);
    u32 took = fill_wbuf(c, v, vlen);
    if (c->wbuf_len == c->wbuf_pagesize) {
      ret = jffs2_flush_wbuf(c, false);
      if (ret) goto outerr;
    }
    vlen -= took;
    outvec_to += took;
    donelen += took;
    v += took;
    if (vlen >= c->wbuf_pagesize) {
      // Whole pages straight to the flash.
      u32 pages = page_div(c, vlen);
      size_t wrote = 0;
      ret = mtd_write(c->mtd, outvec_to, pages, &wrote, v);
      if (ret < 0 || wrote != pages) {
        if (!ret) ret = -EIO;
        goto outfile;
      }
      vlen -= pages;
      outvec_to += pages;
      c->wbuf_ofs = outvec_to;
      donelen += pages;
      v += pages;
    }
    took = fill_wbuf(c, v, vlen);
    if (c->wbuf_len == c->wbuf_pagesize) {
      ret = jffs2_flush_wbuf(c, false);
      if (ret) goto outerr;
    }
    outvec_to += took;
    donelen += took;
  }
  *retlen = donelen;
  ret = jffs2_sum_add_kvec(c, invecs, count, to);
  if (ret) return ret;
  if (c->wbuf_len && ino) wbuf_dirties_inode(c, ino);
  return 0;

outfile:
  // A failed direct page: nothing more goes to that block.
  {
    spin_lock_guard g(&c->erase_completion_lock);
    block_refile(c, jffs2_block_of(c, outvec_to));
  }
outerr:
  *retlen = 0;
  return ret;
}

int jffs2_flash_write(jffs2_fs_info *c, u32 ofs, u32 len, size_t *retlen, const u8 *buf) {
  if (!jffs2_is_writebuffered(c)) {
    int ret = mtd_write(c->mtd, ofs, len, retlen, buf);
    if (ret) return ret;
    kvec vec = {const_cast<u8 *>(buf), len};
    return jffs2_sum_add_kvec(c, &vec, 1, ofs);
  }
  kvec vec = {const_cast<u8 *>(buf), len};
  return jffs2_flash_writev(c, &vec, 1, ofs, retlen, 0);
}

namespace {

// Kept out of line: byte-writable flash reads through a plain tail call.
noinline int flash_read_buffered(jffs2_fs_info *c, u32 ofs, u32 len, size_t *retlen, u8 *buf) {
  rwsem_read_guard g(&c->wbuf_sem);
  int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
  if ((mtd_is_eccerr(ret) || mtd_is_bitflip(ret)) && *retlen == len) {
    if (mtd_is_eccerr(ret))
      pr_warn("jffs2: mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", (size_t)len,
              (unsigned long long)ofs);
    ret = 0;
  }
  if (!c->wbuf_len || sector_addr(c, ofs) != sector_addr(c, c->wbuf_ofs)) return ret;
  // The part of the range that lies in the buffered page comes from it.
  u32 owbf = 0, orbf = 0, lwbf;
  if (ofs >= c->wbuf_ofs) {
    owbf = ofs - c->wbuf_ofs;
    if (owbf > c->wbuf_len) return ret;
    lwbf = c->wbuf_len - owbf;
    if (lwbf > len) lwbf = len;
  } else {
    orbf = c->wbuf_ofs - ofs;
    if (orbf > len) return ret;
    lwbf = len - orbf;
    if (lwbf > c->wbuf_len) lwbf = c->wbuf_len;
  }
  if (lwbf) memcpy(buf + orbf, c->wbuf + owbf, lwbf);
  return ret;
}

}  // namespace

int jffs2_flash_read(jffs2_fs_info *c, u32 ofs, u32 len, size_t *retlen, u8 *buf) {
  if (!jffs2_is_writebuffered(c)) return mtd_read(c->mtd, ofs, len, retlen, buf);
  return flash_read_buffered(c, ofs, len, retlen, buf);
}

// --- out-of-band clean markers and bad blocks --------------------------------------

int jffs2_check_oob_empty(jffs2_fs_info *c, jffs2_block *jeb, bool ignore_cleanmarker) {
  u32 len = NR_OOB_SCAN_PAGES * c->oobavail;
  int ret = read_oob_checked(c, jeb, len);
  if (ret) return ret;
  u32 cmlen = oob_cm_len(c);
  for (u32 i = 0; i < len; i++) {
    if (ignore_cleanmarker && i < cmlen) continue;
    if (c->oobbuf[i] != 0xff) return 1;
  }
  return 0;
}

int jffs2_check_nand_cleanmarker(jffs2_fs_info *c, jffs2_block *jeb) {
  u32 cmlen = oob_cm_len(c);
  int ret = read_oob_checked(c, jeb, cmlen);
  if (ret) return ret;
  return memcmp(oob_cleanmarker, c->oobbuf, cmlen) ? 1 : 0;
}

int jffs2_write_nand_cleanmarker(jffs2_fs_info *c, jffs2_block *jeb) {
  mtd_oob_request ops = {};
  ops.mode = MTD_OPS_AUTO_OOB;
  ops.ooblen = oob_cm_len(c);
  ops.oobbuf = const_cast<u8 *>(oob_cleanmarker);
  int ret = write_oob(c, jeb->offset, &ops);
  if (ret || ops.oobretlen != ops.ooblen) {
    pr_err("jffs2: cannot write OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
           jeb->offset, (size_t)ops.ooblen, (size_t)ops.oobretlen, ret);
    return ret ? ret : -EIO;
  }
  return 0;
}

int jffs2_write_nand_badblock(jffs2_fs_info *c, jffs2_block *jeb, u32 bad_offset) {
  if (++jeb->bad_count < MAX_ERASE_FAILURES) return 0;
  pr_warn("jffs2: marking eraseblock at %08x as bad\n", bad_offset);
  int ret = mtd_block_markbad(c->mtd, bad_offset);
  return ret ? ret : 1;
}

// --- set-up by device type -----------------------------------------------------------

int jffs2_flash_setup(jffs2_fs_info *c) {
  mtd_device *mtd = c->mtd;
  if (jffs2_cleanmarker_oob(c)) {
    // NAND: the clean marker in the out-of-band area, pages of the write size.
    c->cleanmarker_size = 0;
    c->oobavail = mtd->oobavail;
    if (!c->oobavail) {
      pr_err("jffs2: inconsistent device description\n");
      return -EINVAL;
    }
    c->wbuf_pagesize = mtd->writesize;
    int ret = wbuf_alloc(c);
    if (ret) return ret;
    c->oobbuf = static_cast<u8 *>(kmalloc(NR_OOB_SCAN_PAGES * c->oobavail, GFP_KERNEL));
    if (!c->oobbuf) {
      kfree(c->wbuf);
      c->wbuf = nullptr;
      return -ENOMEM;
    }
    return 0;
  }
  if (mtd->type == MTD_DATAFLASH) {
    // Pages are the device's erase unit; the file system erases eight at a
    // time, at least 8 KiB.
    c->wbuf_pagesize = mtd->erasesize;
    c->sector_size = 8 * mtd->erasesize;
    while (c->sector_size < 8192) c->sector_size *= 2;
    c->cleanmarker_size = 0;
    c->flash_size = (u32)mtd->size;
    if (c->flash_size % c->sector_size) {
      c->flash_size -= c->flash_size % c->sector_size;
      pr_warn("jffs2: flash size adjusted to %dKiB\n", (int)(c->flash_size / 1024));
    }
    int ret = wbuf_alloc(c);
    if (ret) return ret;
    pr_info("jffs2: write-buffering enabled buffer (%d) erasesize (%d)\n", (int)c->wbuf_pagesize,
            (int)c->sector_size);
    return 0;
  }
  if (mtd->type == MTD_NORFLASH && !(mtd->flags & MTD_FLAG_BIT_WRITEABLE)) {
    // NOR with ECC: written in whole ECC units, the clean marker filling one.
    c->cleanmarker_size = mtd->writesize > 16 ? mtd->writesize : 16;
    c->wbuf_pagesize = mtd->writesize;
    return wbuf_alloc(c);
  }
  if (mtd->type == MTD_UBIVOLUME) {
    c->cleanmarker_size = 0;
    if (mtd->writesize == 1) return 0;  // byte-writable after all
    c->wbuf_pagesize = mtd->writesize;
    int ret = wbuf_alloc(c);
    if (ret) return ret;
    pr_info("jffs2: write-buffering enabled buffer (%d) erasesize (%d)\n", (int)c->wbuf_pagesize,
            (int)c->sector_size);
    return 0;
  }
  return 0;
}

void jffs2_flash_cleanup(jffs2_fs_info *c) {
  if (!c->wbuf) return;
  cancel_delayed_work_sync(&c->wbuf_dwork);
  clear_wbuf_ino_list(c);
  kfree(c->wbuf);
  c->wbuf = nullptr;
  kfree(c->oobbuf);
  c->oobbuf = nullptr;
}
