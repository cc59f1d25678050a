// Building the directory graph after the scan: link counts from the
// directory entries, removal of inodes no entry reaches, directories'
// parents, the wear-levelling rotation of the block lists, and the reserve
// levels of the mount.
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>

#include "build.h"
#include "erase.h"
#include "scan.h"
#include "xattr.h"

namespace {

void free_scan_dents(jffs2_inode_cache *ic) {
  while (jffs2_dir_entry *fd = ic->scan_dents) {
    ic->scan_dents = fd->next;
    jffs2_free_dir_entry(fd);
  }
}

template <typename F>
void for_each_inode(jffs2_fs_info *c, F fn) {
  for (int i = 0; i < c->inocache_hashsize; i++)
    for (jffs2_inode_cache *ic = c->inocache_list[i]; ic; ic = ic->next) fn(ic);
}

// Removes an inode nothing links to: its nodes become dirt and the targets
// of its entries lose a link; those left without links join the dead list.
void jffs2_build_remove_unlinked_inode(jffs2_fs_info *c, jffs2_inode_cache *ic, jffs2_dir_entry **dead_fds) {
  for (jffs2_node_ref *raw = ic->nodes; raw != reinterpret_cast<jffs2_node_ref *>(ic); raw = raw->next_in_ino)
    jffs2_mark_node_obsolete(c, raw);
  while (jffs2_dir_entry *fd = ic->scan_dents) {
    ic->scan_dents = fd->next;
    if (!fd->ino || !fd->ic) {
      jffs2_free_dir_entry(fd);
      continue;
    }
    jffs2_inode_cache *child = fd->ic;
    if (child->pino_nlink) child->pino_nlink--;
    if (!child->pino_nlink) {
      fd->next = *dead_fds;
      *dead_fds = fd;
    } else {
      jffs2_free_dir_entry(fd);
    }
  }
}

// Rotating by n makes the (n+1)-th element the first.
void rotate_list(list_head *head, u32 count) {
  list_head *n = head->next;
  list_del(head);
  while (count--) n = n->next;
  list_add_tail(head, n);
}

u32 list_count(list_head *l) {
  u32 n = 0;
  for (list_head *p = l->next; p != l; p = p->next) n++;
  return n;
}

void jffs2_rotate_lists(jffs2_fs_info *c) {
  u32 x;
  list_head *lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list};
  for (list_head *l : lists)
    if ((x = list_count(l))) rotate_list(l, jffs2_pseudo_random % x);
  if ((x = list_count(&c->erase_pending_list)) && c->nr_erasing_blocks)
    rotate_list(&c->erase_pending_list, jffs2_pseudo_random % c->nr_erasing_blocks);
  if ((x = list_count(&c->free_list)) && c->nr_free_blocks)
    rotate_list(&c->free_list, jffs2_pseudo_random % c->nr_free_blocks);
}

}  // namespace

int jffs2_build_filesystem(jffs2_fs_info *c) {
  c->flags |= JFFS2_SB_FLAG_SCANNING;
  int ret = jffs2_scan_medium(c);
  c->flags &= ~JFFS2_SB_FLAG_SCANNING;
  if (ret) {
    for_each_inode(c, free_scan_dents);
    if (c->xattr) jffs2_clear_xattr_subsystem(c);
    jffs2_free_ino_caches(c);
    jffs2_free_raw_node_refs(c);
    return -EIO;
  }

  if (c->flags & JFFS2_SB_FLAG_EOF_SEEN) {
    printk(KERN_DEFAULT "%s(): unlocking the mtd device... ", "jffs2_build_filesystem");
    (void)mtd_unlock(c->mtd, 0, c->mtd->size);
    printk(KERN_CONT "done.\n");
    printk(KERN_DEFAULT "%s(): erasing all blocks after the end marker... ", "jffs2_build_filesystem");
    (void)jffs2_erase_pending_blocks(c, -1);
    printk(KERN_CONT "done.\n");
  }

  c->flags |= JFFS2_SB_FLAG_BUILDING;
  bool dir_hardlinks = false;
  // Pass 1: link every entry to its target and count the links.
  for_each_inode(c, [&](jffs2_inode_cache *ic) {
    for (jffs2_dir_entry *fd = ic->scan_dents; fd; fd = fd->next) {
      if (!fd->ino) continue;
      jffs2_inode_cache *child = jffs2_get_ino_cache(c, fd->ino);
      if (!child) {
        // A name whose inode has no nodes: the name goes.
        jffs2_mark_node_obsolete(c, fd->raw);
        fd->ic = nullptr;
        continue;
      }
      fd->ic = child;
      child->pino_nlink++;
      if (fd->type == JFFS2_DT_DIR) {
        child->flags |= INO_FLAGS_IS_DIR;
        if (child->pino_nlink > 1) dir_hardlinks = true;
      }
    }
    cond_resched();
  });

  // Pass 2: remove what nothing links to, and what only they linked to.
  jffs2_dir_entry *dead_fds = nullptr;
  for_each_inode(c, [&](jffs2_inode_cache *ic) {
    if (!ic->pino_nlink) jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
  });
  while (jffs2_dir_entry *fd = dead_fds) {
    dead_fds = fd->next;
    jffs2_inode_cache *ic = jffs2_get_ino_cache(c, fd->ino);
    if (ic) jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
    jffs2_free_dir_entry(fd);
  }

  if (dir_hardlinks)
    for_each_inode(c, [](jffs2_inode_cache *ic) {
      if (ic->flags & INO_FLAGS_IS_DIR) ic->pino_nlink = 0;
    });

  // Pass 3: entries are no longer needed; a directory's count becomes its parent.
  for_each_inode(c, [&](jffs2_inode_cache *ic) {
    while (jffs2_dir_entry *fd = ic->scan_dents) {
      ic->scan_dents = fd->next;
      if (fd->type == JFFS2_DT_DIR && fd->ino && fd->ic) {
        jffs2_inode_cache *child = fd->ic;
        if (dir_hardlinks && child->pino_nlink)
          pr_err(
              "jffs2: error: (%d) %s: child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from "
              "dir ino #%u\n",
              task_pid_nr(current), "jffs2_build_filesystem", fd->name, fd->ino, ic->ino, child->pino_nlink);
        child->pino_nlink = ic->ino;
      }
      jffs2_free_dir_entry(fd);
    }
  });

  if (c->xattr) jffs2_build_xattr_subsystem(c);
  c->flags &= ~JFFS2_SB_FLAG_BUILDING;
  jffs2_rotate_lists(c);
  jffs2_calc_trigger_levels(c);
  return 0;
}

void jffs2_calc_trigger_levels(jffs2_fs_info *c) {
  // q: a safety margin of 100 bytes per block and 2% of the flash.
  u32 size = (u32)((c->nr_blocks * 100 + c->flash_size / 50 + c->sector_size - 1) / c->sector_size);
  c->resv_blocks_deletion = 2;
  c->resv_blocks_write = (u8)(c->resv_blocks_deletion + size);
  c->resv_blocks_gctrigger = (u8)(c->resv_blocks_write + 1);
  c->resv_blocks_gcmerge = 3;
  c->resv_blocks_gcbad = 0;
  c->vdirty_blocks_gctrigger = c->resv_blocks_gctrigger;
  c->nospc_dirty_size = c->flash_size / 100 + c->sector_size;
}

bool jffs2_rp_can_write(const jffs2_fs_info *c) {
  // In 64 bits: a shortfall below the reserve means nothing is available,
  // where 32-bit arithmetic would wrap to almost everything.
  s64 avail = (s64)c->dirty_size + c->free_size + c->unchecked_size + c->erasing_size -
              (s64)c->resv_blocks_write * c->sector_size - c->nospc_dirty_size;
  if (avail < 0) avail = 0;
  return (u64)avail > c->mount_opts.rp_size;
}
