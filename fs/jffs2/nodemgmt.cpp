// Marking nodes obsolete: the accounting and the block lists that follow
// from it. Nothing reaches the flash; obsolete nodes live in memory only.
#include <veska/bug.h>
#include <veska/jiffies.h>
#include <veska/printk.h>

#include "nodelist.h"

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

  if (c->flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING)) return;
  if (jeb == c->nextblock) return;

  if (!jeb->used_size && !jeb->unchecked_size) {
    // Nothing live is left: the block can be erased.
    if (jeb == c->gcblock)
      c->gcblock = nullptr;
    else
      list_del_init(&jeb->list);
    if (jiffies & 127) {
      list_add_tail(&jeb->list, &c->erase_pending_list);
      c->nr_erasing_blocks++;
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
