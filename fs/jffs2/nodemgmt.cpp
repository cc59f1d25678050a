// Marking nodes obsolete: the accounting and the block lists that follow
// from it. Nothing reaches the flash; obsolete nodes live in memory only.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/printk.h>
#include <veska/sched.h>

#include "build.h"
#include "erase.h"
#include "nodelist.h"
#include "summary.h"

void jffs2_mark_node_obsolete(jffs2_fs_info *c, jffs2_node_ref *ref) {
  if (!ref) {
    pr_notice("jffs2: EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
    return;
  }
  if (ref_obsolete(ref)) return;
  u32 blocknr = ref->flash_offset / c->sector_size;
  if (blocknr >= c->nr_blocks) {
    pr_notice("jffs2: raw node at 0x%08x is off the end of device!\n", ref->flash_offset);
    BUG();
  }
  jffs2_block *jeb = &c->blocks[blocknr];
  spin_lock_guard g(&c->erase_completion_lock);
  u32 freed_len = ref_totlen(c, jeb, ref);
  if (ref_flags(ref) == REF_UNCHECKED) {
    jeb->unchecked_size -= freed_len;
    c->unchecked_size -= freed_len;
  } else {
    jeb->used_size -= freed_len;
    c->used_size -= freed_len;
  }
  // Small remnants in an otherwise clean block are waste, so the block
  // still counts as clean; the current write block keeps them as waste too.
  if ((jeb->dirty_size || ISDIRTY(jeb->wasted_size + freed_len)) && jeb != c->nextblock) {
    jeb->dirty_size += freed_len;
    c->dirty_size += freed_len;
    bool on_bad_used = false;
    for (list_head *p = c->bad_used_list.next; p != &c->bad_used_list; p = p->next)
      if (p == &jeb->list) on_bad_used = true;
    if (!on_bad_used) {
      jeb->dirty_size += jeb->wasted_size;
      c->dirty_size += jeb->wasted_size;
      c->wasted_size -= jeb->wasted_size;
      jeb->wasted_size = 0;
    }
  } else {
    jeb->wasted_size += freed_len;
    c->wasted_size += freed_len;
  }
  ref->flash_offset = ref_offset(ref) | REF_OBSOLETE;
  jffs2_check_accounting(c, jeb);

  if (c->flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING)) return;
  if (jeb == c->nextblock) return;

  if (!jeb->used_size && !jeb->unchecked_size) {
    // Nothing live is left: the block can be erased.
    if (jeb == c->gcblock)
      c->gcblock = nullptr;
    else
      list_del_init(&jeb->list);
    if (jffs2_wbuf_dirty(c)) {
      // A node still in the write buffer may be what obsoleted these: the
      // block waits for the buffer to reach the flash.
      list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
    } else if (jiffies & 127) {
      list_add_tail(&jeb->list, &c->erase_pending_list);
      c->nr_erasing_blocks++;
      jffs2_garbage_collect_trigger(c);
    } else {
      list_add_tail(&jeb->list, &c->erasable_list);
    }
  } else if (jeb == c->gcblock) {
    // The collector's block stays where it is.
  } else if (ISDIRTY(jeb->dirty_size) && !ISDIRTY(jeb->dirty_size - freed_len)) {
    list_del_init(&jeb->list);
    list_add_tail(&jeb->list, &c->dirty_list);
  } else if (jeb->dirty_size >= c->sector_size / 2 && jeb->dirty_size - freed_len < c->sector_size / 2) {
    list_del_init(&jeb->list);
    list_add_tail(&jeb->list, &c->very_dirty_list);
  }
}

void jffs2_check_accounting(jffs2_fs_info *c, jffs2_block *jeb) {
  if (jeb && jeb->unchecked_size + jeb->used_size + jeb->dirty_size + jeb->wasted_size + jeb->free_size !=
                 c->sector_size) {
    pr_err("jffs2: error: (%d) %s: eeep, space accounting for block at 0x%08x is screwed.\n",
           task_pid_nr(current), "jffs2_check_accounting", jeb->offset);
    pr_err("jffs2: error: (%d) %s: free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != "
           "total %#08x.\n",
           task_pid_nr(current), "jffs2_check_accounting", jeb->free_size, jeb->dirty_size, jeb->used_size,
           jeb->wasted_size, jeb->unchecked_size, c->sector_size);
    BUG();
  }
  if (c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
          c->unchecked_size !=
      c->flash_size) {
    pr_err("jffs2: error: (%d) %s: eeep, space accounting superblock info is screwed.\n", task_pid_nr(current),
           "jffs2_check_accounting");
    pr_err("jffs2: error: (%d) %s: free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted "
           "%#08x + unchecked %#08x != total %#08x.\n",
           task_pid_nr(current), "jffs2_check_accounting", c->free_size, c->dirty_size, c->used_size,
           c->erasing_size, c->bad_size, c->wasted_size, c->unchecked_size, c->flash_size);
    BUG();
  }
}

void jffs2_close_write_block(jffs2_fs_info *c, jffs2_block *jeb) {
  if (ISDIRTY(jeb->wasted_size + jeb->dirty_size)) {
    c->dirty_size += jeb->wasted_size;
    c->wasted_size -= jeb->wasted_size;
    jeb->dirty_size += jeb->wasted_size;
    jeb->wasted_size = 0;
    list_add_tail(&jeb->list, jffs2_very_dirty(c, jeb->dirty_size) ? &c->very_dirty_list : &c->dirty_list);
  } else {
    list_add_tail(&jeb->list, &c->clean_list);
  }
  c->nextblock = nullptr;
}

namespace {

// A new current write block from the free list; -EAGAIN once an erase has
// been started or finished to make one.
int jffs2_find_nextblock(jffs2_fs_info *c) {
  if (list_empty(&c->free_list)) {
    if (!c->nr_erasing_blocks && !list_empty(&c->erasable_list)) {
      jffs2_block *jeb = list_first_entry(&c->erasable_list, jffs2_block, list);
      list_del_init(&jeb->list);
      list_add_tail(&jeb->list, &c->erase_pending_list);
      c->nr_erasing_blocks++;
      jffs2_garbage_collect_trigger(c);
    }
    if (!c->nr_erasing_blocks && !list_empty(&c->erasable_pending_wbuf_list)) {
      // Blocks wait for the buffer: once it is out they are erasable.
      (void)jffs2_flush_wbuf_pad(c);
      return -EAGAIN;
    }
    if (!c->nr_erasing_blocks) {
      pr_crit("jffs2: Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. "
              "(erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
              (int)c->nr_erasing_blocks, (int)c->nr_free_blocks, list_empty(&c->erasable_list) ? "yes" : "no",
              list_empty(&c->erasing_list) ? "yes" : "no", list_empty(&c->erase_pending_list) ? "yes" : "no");
      return -ENOSPC;
    }
    // An erase now, with the mutex held: nobody else can take the block.
    (void)jffs2_erase_pending_blocks(c, 1);
    return -EAGAIN;
  }
  jffs2_block *jeb = list_first_entry(&c->free_list, jffs2_block, list);
  list_del_init(&jeb->list);
  c->nextblock = jeb;
  c->nr_free_blocks--;
  jffs2_sum_reset_collected(c->summary);
  // An empty buffer left at a block boundary is placed again by the next write.
  if (jffs2_is_writebuffered(c) && !c->wbuf_len && !(c->wbuf_ofs % c->sector_size)) c->wbuf_ofs = 0xFFFFFFFFu;
  return 0;
}

// Space in the current write block, keeping room for its summary.
int jffs2_do_reserve_space(jffs2_fs_info *c, u32 minsize, u32 *len, u32 sumsize) {
  jffs2_block *jeb;
  u32 reserved_size;
restart:
  // A failed summary write may have moved the buffered nodes to another block.
  jeb = c->nextblock;
  reserved_size = 0;
  if (c->summary && sumsize != JFFS2_SUMMARY_NOSUM_SIZE) {
    reserved_size = PAD(sumsize + jffs2_sum_collected_size(c->summary) + JFFS2_SUMMARY_FRAME_SIZE);
    if (jeb && PAD(minsize) + reserved_size > jeb->free_size) {
      if (jffs2_sum_is_disabled(c->summary)) {
        sumsize = JFFS2_SUMMARY_NOSUM_SIZE;
        goto restart;
      }
      int ret = jffs2_sum_write_sumnode(c);
      if (ret) return ret;
      if (jffs2_sum_is_disabled(c->summary)) {
        // The summary could not be written: the block is closed as without one.
        sumsize = JFFS2_SUMMARY_NOSUM_SIZE;
        goto restart;
      }
      jffs2_close_write_block(c, jeb);
      jeb = nullptr;
      reserved_size = PAD(sumsize + JFFS2_SUMMARY_FRAME_SIZE);
    }
  } else if (jeb && minsize > jeb->free_size) {
    // The block's last page goes out, padded, before its tail is given up.
    if (jffs2_wbuf_dirty(c) && jffs2_block_of(c, c->wbuf_ofs) == jeb) {
      (void)jffs2_flush_wbuf_pad(c);
      goto restart;
    }
    // The tail is too short: it becomes waste and the block is closed.
    if (jeb->free_size) {
      u32 waste = jeb->free_size;
      int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
      if (ret) return ret;
      (void)jffs2_link_node_ref(c, jeb, jffs2_write_pos(c) | REF_OBSOLETE, waste, nullptr);
      jeb->dirty_size -= waste;
      c->dirty_size -= waste;
      jeb->wasted_size += waste;
      c->wasted_size += waste;
    }
    jffs2_close_write_block(c, jeb);
    jeb = nullptr;
  }
  if (!jeb) {
    int ret = jffs2_find_nextblock(c);
    if (ret) return ret;
    jeb = c->nextblock;
    if (jeb->free_size != c->sector_size - c->cleanmarker_size) {
      pr_warn("jffs2: Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", jeb->offset,
              jeb->free_size);
      goto restart;
    }
  }
  *len = jeb->free_size - reserved_size;
  if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && jeb->first_node &&
      !jeb->first_node->next_in_ino) {
    // The first real node makes the clean marker redundant.
    jffs2_mark_node_obsolete(c, jeb->first_node);
  }
  return 0;
}

}  // namespace

int jffs2_reserve_space(jffs2_fs_info *c, u32 minsize, u32 *len, int prio, u32 sumsize) {
  int ret = -EAGAIN;
  int blocksneeded = c->resv_blocks_write;
  minsize = PAD(minsize);
  mutex_lock(&c->alloc_sem);

  // The reserve pool is for tasks with the resource capability.
  if (prio != ALLOC_DELETION && !jffs2_rp_can_write(c) && !capable(CAP_SYS_RESOURCE)) {
    mutex_unlock(&c->alloc_sem);
    return -ENOSPC;
  }

  while (ret == -EAGAIN) {
    while (c->nr_free_blocks + c->nr_erasing_blocks < (u32)blocksneeded) {
      u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size + c->unchecked_size;
      u32 avail = c->free_size + c->dirty_size + c->erasing_size + c->unchecked_size;
      if (dirty < c->nospc_dirty_size || avail / c->sector_size <= (u32)blocksneeded) {
        if (prio == ALLOC_DELETION && c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_deletion)
          break;
        mutex_unlock(&c->alloc_sem);
        return -ENOSPC;
      }
      mutex_unlock(&c->alloc_sem);
      ret = jffs2_garbage_collect_pass(c);
      if (ret == -EAGAIN) {
        // Blocks are erasing and nothing else can be done: wait for one.
        if (c->nr_erasing_blocks && list_empty(&c->erase_pending_list) && list_empty(&c->erase_complete_list))
          wait_event_interruptible(c->erase_wait, !list_empty(&c->erase_complete_list) ||
                                                      !list_empty(&c->erase_pending_list) ||
                                                      !c->nr_erasing_blocks);
      } else if (ret) {
        return ret;
      }
      cond_resched();
      if (signal_pending(current)) return -EINTR;
      mutex_lock(&c->alloc_sem);
    }
    ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
  }
  if (!ret) ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
  if (ret) mutex_unlock(&c->alloc_sem);
  return ret;
}

int jffs2_reserve_space_gc(jffs2_fs_info *c, u32 minsize, u32 *len, u32 sumsize) {
  minsize = PAD(minsize);
  for (;;) {
    int ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
    if (ret == -EAGAIN) {
      cond_resched();
      continue;
    }
    if (!ret) ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
    return ret;
  }
}

void jffs2_complete_reservation(jffs2_fs_info *c) {
  jffs2_garbage_collect_trigger(c);
  mutex_unlock(&c->alloc_sem);
}

jffs2_node_ref *jffs2_add_physical_node_ref(jffs2_fs_info *c, u32 ofs, u32 len, jffs2_inode_cache *ic) {
  jffs2_block *jeb = jffs2_block_of(c, ofs);
  if ((c->nextblock || (ofs & 3) != REF_OBSOLETE) &&
      (jeb != c->nextblock || (ofs & ~3u) != jeb->offset + (c->sector_size - jeb->free_size))) {
    pr_warn("jffs2: argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
    if (c->nextblock)
      pr_warn("jffs2: nextblock 0x%08x", c->nextblock->offset);
    else
      pr_warn("jffs2: No nextblock");
    pr_cont(", expected at %08x\n", jeb->offset + (c->sector_size - jeb->free_size));
    return static_cast<jffs2_node_ref *>(ERR_PTR(-EINVAL));
  }
  jffs2_node_ref *ref = jffs2_link_node_ref(c, jeb, ofs, len, ic);
  if (!jeb->free_size && !jeb->dirty_size && !ISDIRTY(jeb->wasted_size)) {
    // Full: nothing more fits, and there is no dirt to collect.
    if (jffs2_wbuf_dirty(c)) (void)jffs2_flush_wbuf_pad(c);
    list_add_tail(&jeb->list, &c->clean_list);
    c->nextblock = nullptr;
  }
  jffs2_check_accounting(c, jeb);
  return ref;
}
