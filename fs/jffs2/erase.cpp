// Erasing blocks whose nodes are all obsolete: the request to the MTD
// device, its completion, the check that the block reads erased, and the
// clean marker that returns it to the free list.
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "erase.h"
#include "xattr.h"

namespace {

// Takes blocks from erase_pending_list through an erase and back to free_list.
// jffs2_erase_pending_blocks removes a block from the space totals, drops its node references and
// has jffs2_erase_block send the request; the completion callback queues the block on
// erase_complete_list. A later turn of the same loop checks that it reads erased, writes the clean
// marker and credits it as free. A failure sends the block back for another erase or retires it to
// bad_list. From the start of the erase until one of these outcomes, its sector counts in
// c->erasing_size.
struct jffs2_erase_request {
  mtd_erase_request req;
  jffs2_fs_info *c;
  jffs2_block *jeb;
};

// An erasing block goes back to wait for another erase, all of it dirt.
void jffs2_erase_refile(jffs2_fs_info *c, jffs2_block *jeb) {
  // nr_erasing_blocks stays as it is, since the block still awaits an erase. Setting dirty_size
  // alone is enough because jffs2_erase_pending_blocks has zeroed the block's other sizes.
  spin_lock_guard g(&c->erase_completion_lock);
  list_del_init(&jeb->list);
  list_add(&jeb->list, &c->erase_pending_list);
  c->erasing_size -= c->sector_size;
  c->dirty_size += c->sector_size;
  jeb->dirty_size = c->sector_size;
}

// Must be called without erase_completion_lock, which both outcomes take themselves.
void jffs2_erase_failed(jffs2_fs_info *c, jffs2_block *jeb, u64 bad_offset) {
  // A NAND block that failed at a known page gets another try before it is
  // marked bad.
  if (jffs2_cleanmarker_oob(c) && bad_offset != MTD_FAIL_ADDR_UNKNOWN &&
      !jffs2_write_nand_badblock(c, jeb, (u32)bad_offset)) {
    jffs2_erase_refile(c, jeb);
    return;
  }
  spin_lock_guard g(&c->erase_completion_lock);
  c->erasing_size -= c->sector_size;
  c->bad_size += c->sector_size;
  list_del_init(&jeb->list);
  list_add(&jeb->list, &c->bad_list);
  c->nr_erasing_blocks--;
  // Waiters have to look again, as this block will not come back as free space.
  wake_up(&c->erase_wait);
}

// May run inside mtd_erase, while jffs2_erase_pending_blocks holds erase_free_sem, so it must not
// take that mutex. It owns the request record and frees it on both outcomes.
void jffs2_erase_callback(mtd_erase_request *req) {
  auto *instr = container_of(req, jffs2_erase_request, req);
  if (req->state != MTD_ERASE_DONE) {
    pr_warn("jffs2: Erase at 0x%08llx finished, but state != MTD_ERASE_DONE. State is 0x%x instead.\n",
            (unsigned long long)req->addr, req->state);
    jffs2_erase_failed(instr->c, instr->jeb, req->fail_addr);
  } else {
    jffs2_fs_info *c = instr->c;
    spin_lock_guard g(&c->erase_completion_lock);
    list_del_init(&instr->jeb->list);
    list_add_tail(&instr->jeb->list, &c->erase_complete_list);
    wake_up(&c->erase_wait);
  }
  kfree(instr);
}

// Takes every reference of the block off its owner's chain; an owner left
// with no nodes and no links goes.
void jffs2_free_jeb_node_refs(jffs2_fs_info *c, jffs2_block *jeb) {
  u32 start = jeb->offset, end = jeb->offset + c->sector_size;
  for (jffs2_node_ref *ref = jeb->first_node; ref; ref = ref_next(ref)) {
    // A null link means the reference is on no owner's chain, for instance because the loop below
    // took it off while handling an earlier reference of the same owner.
    if (!ref->next_in_ino) continue;
    jffs2_inode_cache *ic = jffs2_raw_ref_to_ic(ref);
    if (ic->class_ > RAWNODE_CLASS_XATTR_REF) {
      pr_warn(
          "jffs2: warning: (%d) %s: inode_cache/xattr_datum/xattr_ref not found in remove_node_refs()!!\n",
          task_pid_nr(current), "jffs2_remove_node_refs_from_ino_list");
      continue;
    }
    jffs2_node_ref **prev = &ic->nodes;
    // One pass takes off all of this owner's references that lie in the block. The chain ends in a
    // pointer to the owner itself, which is what the cast compares against.
    while (*prev != reinterpret_cast<jffs2_node_ref *>(ic)) {
      jffs2_node_ref *r = *prev;
      // The low two bits of flash_offset are flags and cannot push a reference out of range: in a
      // block from 0x20000 to 0x40000, the last aligned offset 0x3fffc with both flags set is
      // 0x3ffff.
      if (r->flash_offset >= start && r->flash_offset < end) {
        *prev = r->next_in_ino;
        r->next_in_ino = nullptr;
      } else {
        prev = &r->next_in_ino;
      }
    }
    // The attribute records share the leading layout: the same chain walk.
    if (ic->class_ != RAWNODE_CLASS_INODE_CACHE) {
      jffs2_release_xattr_owner(c, ic);
      continue;
    }
    // An inode that is in memory or being read still uses its cache record, so an empty chain and
    // a zero pino_nlink are not enough to delete it.
    if (ic->nodes == reinterpret_cast<jffs2_node_ref *>(ic) && !ic->pino_nlink &&
        ic->state != INO_STATE_PRESENT && ic->state != INO_STATE_READING)
      jffs2_del_ino_cache(c, ic);
  }
  // Has to come last, as the walk above runs through these very references.
  jffs2_free_jeb_refblocks(jeb);
}

void jffs2_erase_block(jffs2_fs_info *c, jffs2_block *jeb) {
  auto *instr = static_cast<jffs2_erase_request *>(kzalloc(sizeof(jffs2_erase_request), GFP_KERNEL));
  if (!instr) {
    pr_warn("jffs2: kmalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
  refile:
    // Also reached by the goto below when the device reports a passing shortage.
    jffs2_erase_refile(c, jeb);
    return;
  }
  instr->c = c;
  instr->jeb = jeb;
  instr->req.mtd = c->mtd;
  instr->req.addr = jeb->offset;
  instr->req.len = c->sector_size;
  instr->req.callback = jffs2_erase_callback;
  int ret = mtd_erase(c->mtd, &instr->req);
  // Once the request is accepted the record belongs to the callback, which may already have freed
  // it, so instr must not be touched here.
  if (!ret) return;
  // Copied out because the record is freed on the next line.
  u64 bad_offset = instr->req.fail_addr;
  kfree(instr);
  if (ret == -ENOMEM || ret == -EAGAIN) goto refile;
  if (ret == -EROFS)
    pr_warn("jffs2: Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", jeb->offset);
  else
    pr_warn("jffs2: Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
  jffs2_erase_failed(c, jeb, bad_offset);
}

// 0 when every word reads erased, 1 when the block failed (at *bad_offset),
// -EAGAIN to retry later.
int jffs2_block_check_erase(jffs2_fs_info *c, jffs2_block *jeb, u64 *bad_offset) {
  u8 *buf = static_cast<u8 *>(kmalloc(JFFS2_PAGE_SIZE, GFP_KERNEL));
  if (!buf) {
    pr_warn("jffs2: Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n", jeb->offset);
    return -EAGAIN;
  }
  int ret = 0;
  // The test of ret ends this loop after a bad word, since the break further down leaves just the
  // word loop.
  for (u32 ofs = jeb->offset; ofs < jeb->offset + c->sector_size && !ret; ofs += JFFS2_PAGE_SIZE) {
    u32 len = jeb->offset + c->sector_size - ofs < JFFS2_PAGE_SIZE ? jeb->offset + c->sector_size - ofs
                                                                   : JFFS2_PAGE_SIZE;
    size_t got = 0;
    int err = mtd_read(c->mtd, ofs, len, &got, buf);
    // A corrected bitflip still delivers the right data, so it does not fail the block.
    if (err && !mtd_is_bitflip(err)) {
      pr_warn("jffs2: Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, err);
      *bad_offset = ofs;
      ret = 1;
      break;
    }
    if (got != len) {
      pr_warn("jffs2: Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs, (int)len,
              got);
      *bad_offset = ofs;
      ret = 1;
      break;
    }
    for (u32 i = 0; i < len; i += 4) {
      u32 word = get_unaligned_be32(buf + i);
      if (word != 0xffffffff) {
        pr_warn("jffs2: Newly-erased block contained word 0x%lx at offset 0x%08x\n", (unsigned long)word,
                ofs + i);
        *bad_offset = ofs + i;
        ret = 1;
        break;
      }
    }
  }
  kfree(buf);
  return ret;
}

void jffs2_mark_erased_block(jffs2_fs_info *c, jffs2_block *jeb) {
  u64 bad_offset = jeb->offset;
  int ret = jffs2_block_check_erase(c, jeb, &bad_offset);
  if (ret == -EAGAIN) {
    spin_lock_guard g(&c->erase_completion_lock);
    // Running out of memory says nothing about the block, so it queues at the tail for another
    // check without a second erase.
    list_del_init(&jeb->list);
    list_add_tail(&jeb->list, &c->erase_complete_list);
    return;
  }
  if (ret) {
    jffs2_erase_failed(c, jeb, bad_offset);
    return;
  }
  // A failed marker write is reported at the block's start. As a known offset, it leaves a NAND
  // block eligible for the retry in jffs2_erase_failed.
  bad_offset = jeb->offset;
  if (jffs2_cleanmarker_oob(c)) {
    if (jffs2_write_nand_cleanmarker(c, jeb)) {
      jffs2_erase_failed(c, jeb, bad_offset);
      return;
    }
  } else if (c->cleanmarker_size) {
    jffs2_unknown_node marker;
    // The header announces cleanmarker_size bytes, but the write below covers the header alone.
    jffs2_fill_header(&marker, JFFS2_NODETYPE_CLEANMARKER, c->cleanmarker_size);
    kvec vec = {&marker, sizeof marker};
    size_t got = 0;
    int err = jffs2_flash_direct_writev(c, &vec, 1, jeb->offset, &got);
    if (err || got != sizeof marker) {
      if (err)
        pr_warn("jffs2: Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, err);
      else
        pr_warn("jffs2: Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n", jeb->offset,
                sizeof marker, got);
      jffs2_erase_failed(c, jeb, bad_offset);
      return;
    }
  }
  spin_lock_guard g(&c->erase_completion_lock);
  // The whole sector passes from erasing_size to free_size, and the block from one counter to the
  // other.
  jeb->free_size = c->sector_size;
  jeb->used_size = jeb->dirty_size = jeb->wasted_size = jeb->unchecked_size = 0;
  c->erasing_size -= c->sector_size;
  c->free_size += c->sector_size;
  if (c->cleanmarker_size && jffs2_prealloc_raw_node_refs(c, jeb, 1) == 0)
    (void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
  list_del_init(&jeb->list);
  list_add_tail(&jeb->list, &c->free_list);
  c->nr_erasing_blocks--;
  c->nr_free_blocks++;
  wake_up(&c->erase_wait);
}

}  // namespace

// Returns the number of completed blocks handled, including those that failed or were put off;
// starting an erase does not count. A count of 1 stops after the first such block, while 0 becomes
// -1 at the first decrement and so sets no practical limit.
int jffs2_erase_pending_blocks(jffs2_fs_info *c, int count) {
  int work_done = 0;
  mutex_guard g(&c->erase_free_sem);
  while (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
    // Finished erases come first, so that space becomes usable before new erases are started.
    if (!list_empty(&c->erase_complete_list)) {
      jffs2_block *jeb = list_first_entry(&c->erase_complete_list, jffs2_block, list);
      list_del_init(&jeb->list);
      list_add(&jeb->list, &c->erase_checking_list);
      jffs2_mark_erased_block(c, jeb);
      work_done++;
      if (!--count) break;
    } else {
      jffs2_block *jeb = list_first_entry(&c->erase_pending_list, jffs2_block, list);
      list_del_init(&jeb->list);
      // The block's shares leave their totals and the full sector enters erasing_size. With a
      // 65536-byte sector of 60000 dirty and 5536 wasted bytes, those totals fall by these amounts
      // and erasing_size grows by 65536.
      c->erasing_size += c->sector_size;
      c->wasted_size -= jeb->wasted_size;
      c->free_size -= jeb->free_size;
      c->used_size -= jeb->used_size;
      c->dirty_size -= jeb->dirty_size;
      c->unchecked_size -= jeb->unchecked_size;
      jeb->wasted_size = jeb->used_size = jeb->dirty_size = jeb->free_size = jeb->unchecked_size = 0;
      // The references describe nodes that the erase destroys, so they must be gone before it
      // starts.
      jffs2_free_jeb_node_refs(c, jeb);
      // The block must be listed before the request goes out: the callback may run within the call
      // and move it to erase_complete_list, and adding it here afterwards would corrupt that list.
      list_add(&jeb->list, &c->erasing_list);
      jffs2_erase_block(c, jeb);
    }
    cond_resched();
  }
  return work_done;
}
