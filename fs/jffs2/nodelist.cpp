// Node references, the inode cache, directory-entry lists and fragment
// trees: the records every other part of the file system keeps in memory.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "nodelist.h"

namespace {
// Keeps the in-memory bookkeeping of the file system in four groups. For each erase block, chained
// arrays of node references are filled strictly in flash order. Slots are reserved first and then
// linked, and a node's length is derived from its neighbour, not stored. Inodes live in a hash
// table of lists sorted by number, and directory entries in lists sorted by name hash. File
// contents are described by a red-black tree of fragments that point to shared full dnodes, and a
// dnode is released when its last fragment goes. The slab caches below back nearly all of these
// records, so they must exist before anything is allocated.
kmem_cache *full_dnode_slab, *raw_dirent_slab, *raw_inode_slab, *tmp_dnode_slab, *refblock_slab,
    *node_frag_slab, *inode_cache_slab;

// The temporary data node of an inode build; its layout belongs to the
// reader, only the cache is made here.
struct jffs2_tmp_dnode_size {
  // Just the sizeof of this struct is used, to size the slab objects, so a field added to the
  // reader's own struct must be added here too.
  rb_node rb;
  jffs2_full_dnode *fn;
  u32 version, data_crc, partial_crc, csize;
  u16 overlapped;
};
}  // namespace

// Builds the caches from a table and stops at the first failure. The pointers start out null as
// statics, so the destroy call can run on a half-built set: it skips those not reached yet.
int jffs2_create_slab_caches() {
  struct {
    kmem_cache **cache;
    const char *name;
    size_t size;
    unsigned long flags;
  } const tab[] = {
      {&full_dnode_slab, "jffs2_full_dnode", sizeof(jffs2_full_dnode), 0},
      {&raw_dirent_slab, "jffs2_raw_dirent", sizeof(jffs2_raw_dirent), SLAB_HWCACHE_ALIGN},
      {&raw_inode_slab, "jffs2_raw_inode", sizeof(jffs2_raw_inode), SLAB_HWCACHE_ALIGN},
      {&tmp_dnode_slab, "jffs2_tmp_dnode", sizeof(jffs2_tmp_dnode_size), 0},
      {&refblock_slab, "jffs2_refblock", sizeof(jffs2_refblock), 0},
      {&node_frag_slab, "jffs2_node_frag", sizeof(jffs2_node_frag), 0},
      {&inode_cache_slab, "jffs2_inode_cache", sizeof(jffs2_inode_cache), 0},
  };
  for (const auto &t : tab) {
    *t.cache = kmem_cache_create(t.name, t.size, 0, t.flags, nullptr);
    if (!*t.cache) {
      jffs2_destroy_slab_caches();
      return -ENOMEM;
    }
  }
  return 0;
}

// Resets each pointer to null after use, so a second call, or a call after a failed creation, does
// nothing for caches that are already gone.
void jffs2_destroy_slab_caches() {
  kmem_cache **all[] = {&full_dnode_slab, &raw_dirent_slab, &raw_inode_slab,  &tmp_dnode_slab,
                        &refblock_slab,   &node_frag_slab,  &inode_cache_slab};
  for (kmem_cache **c : all) {
    if (*c) kmem_cache_destroy(*c);
    *c = nullptr;
  }
}

jffs2_full_dnode *jffs2_alloc_full_dnode() {
  return static_cast<jffs2_full_dnode *>(kmem_cache_alloc(full_dnode_slab, GFP_KERNEL));
}
void jffs2_free_full_dnode(jffs2_full_dnode *fn) { kmem_cache_free(full_dnode_slab, fn); }
jffs2_node_frag *jffs2_alloc_node_frag() {
  return static_cast<jffs2_node_frag *>(kmem_cache_alloc(node_frag_slab, GFP_KERNEL));
}
void jffs2_free_node_frag(jffs2_node_frag *f) { kmem_cache_free(node_frag_slab, f); }
jffs2_inode_cache *jffs2_alloc_inode_cache() {
  return static_cast<jffs2_inode_cache *>(kmem_cache_alloc(inode_cache_slab, GFP_KERNEL));
}
void jffs2_free_inode_cache(jffs2_inode_cache *ic) { kmem_cache_free(inode_cache_slab, ic); }
// The name is stored directly behind the entry in the same allocation; the extra byte leaves room
// for its terminating zero. Entries vary in length, so they come from kmalloc and must go back
// through kfree, not through a slab cache.
jffs2_dir_entry *jffs2_alloc_dir_entry(size_t namelen) {
  return static_cast<jffs2_dir_entry *>(kmalloc(sizeof(jffs2_dir_entry) + namelen + 1, GFP_KERNEL));
}
void jffs2_free_dir_entry(jffs2_dir_entry *fd) { kfree(fd); }
jffs2_raw_dirent *jffs2_alloc_raw_dirent() {
  return static_cast<jffs2_raw_dirent *>(kmem_cache_alloc(raw_dirent_slab, GFP_KERNEL));
}
void jffs2_free_raw_dirent(jffs2_raw_dirent *rd) { kmem_cache_free(raw_dirent_slab, rd); }
jffs2_raw_inode *jffs2_alloc_raw_inode() {
  return static_cast<jffs2_raw_inode *>(kmem_cache_alloc(raw_inode_slab, GFP_KERNEL));
}
void jffs2_free_raw_inode(jffs2_raw_inode *ri) { kmem_cache_free(raw_inode_slab, ri); }

// --- the file-system record -------------------------------------------------

void jffs2_init_fs_info(jffs2_fs_info *c) {
  // A list head must point to itself before anything is added to or tested on it, so all lists are
  // set up here, ahead of any code that sorts blocks onto them.
  list_head *lists[] = {&c->clean_list,
                        &c->very_dirty_list,
                        &c->dirty_list,
                        &c->erasable_list,
                        &c->erasable_pending_wbuf_list,
                        &c->erasing_list,
                        &c->erase_checking_list,
                        &c->erase_pending_list,
                        &c->erase_complete_list,
                        &c->free_list,
                        &c->bad_list,
                        &c->bad_used_list};
  for (list_head *l : lists) INIT_LIST_HEAD(l);
  mutex_init(&c->alloc_sem);
  mutex_init(&c->erase_free_sem);
  init_waitqueue_head(&c->erase_wait);
  init_waitqueue_head(&c->inocache_wq);
}

// Puts every block into the state of an empty one: the memset clears its counters and reference
// pointers, and all of its space counts as free. The blocks array and nr_blocks, sector_size and
// flash_size must be set beforehand. The write position of a block is later derived from
// free_size, so a full free_size means writing starts at the block's offset.
void jffs2_init_blocks(jffs2_fs_info *c) {
  c->free_size = c->flash_size;
  for (u32 i = 0; i < c->nr_blocks; i++) {
    jffs2_block *jeb = &c->blocks[i];
    memset(jeb, 0, sizeof *jeb);
    INIT_LIST_HEAD(&jeb->list);
    jeb->offset = i * c->sector_size;
    jeb->free_size = c->sector_size;
  }
}

// --- node references ---------------------------------------------------------

static jffs2_refblock *jffs2_alloc_refblock() {
  auto *rb = static_cast<jffs2_refblock *>(kmem_cache_alloc(refblock_slab, GFP_KERNEL));
  if (!rb) return nullptr;
  for (int i = 0; i < REFS_PER_BLOCK; i++) {
    rb->refs[i].flash_offset = REF_EMPTY_NODE;
    rb->refs[i].next_in_ino = nullptr;
  }
  rb->refs[REFS_PER_BLOCK].flash_offset = REF_LINK_NODE;
  rb->refs[REFS_PER_BLOCK].next_in_ino = nullptr;
  return rb;
}

// Makes sure that nr empty slots follow the last used one, so that as many jffs2_link_node_ref
// calls can follow without allocating. On -ENOMEM, reference blocks added so far stay chained and
// allocated_refs is unchanged; a later call walks over them and uses them.
int jffs2_prealloc_raw_node_refs(jffs2_fs_info *c, jffs2_block *jeb, int nr) {
  (void)c;
  if ((int)jeb->allocated_refs >= nr) return 0;
  // Slots reserved earlier are among the nr after the last node, not in
  // addition to them: all nr are walked, so that a reservation made when
  // the last node sits at the end of a reference block still finds its
  // second slot. The chain is extended where it ends; p is the pointer a
  // new reference block gets linked from.
  int i = nr;
  jffs2_node_ref **p = nullptr, *ref;
  if (jeb->last_node) {
    // Stepping one past the last node stays inside the array, because a link slot follows the
    // usable ones.
    ref = jeb->last_node + 1;
  } else {
    p = &jeb->first_node;
    ref = *p;
  }
  while (i) {
    // ref is null only for a block without references or after following an unset link, and in
    // both cases p holds the address of the pointer to fill. Example: the last node sits in the
    // final usable slot and nr is 1. ref then starts on the link slot, p becomes its next_in_ino,
    // a new reference block is hung there, and its first slot satisfies the request.
    if (!ref) {
      jffs2_refblock *rb = jffs2_alloc_refblock();
      if (!rb) return -ENOMEM;
      ref = rb->refs;
      *p = ref;
    }
    if (ref->flash_offset == REF_LINK_NODE) {
      p = &ref->next_in_ino;
      ref = *p;
      continue;
    }
    i--;
    ref++;
  }
  // Set to nr, not increased by it, since slots reserved before were counted again in the walk.
  jeb->allocated_refs = (u32)nr;
  return 0;
}

// The node after the last one at the block's write position: its length
// comes from there.
static jffs2_node_ref *next_free_slot(jffs2_block *jeb) {
  jffs2_node_ref *ref = jeb->last_node;
  // With no node linked yet, the first slot of the first reference block is next; the preceding
  // reservation created it.
  if (!ref) return jeb->first_node;
  ref++;
  if (ref->flash_offset == REF_LINK_NODE) ref = ref->next_in_ino;
  return ref;
}

// Consumes one reserved slot for a node of len bytes at ofs, whose low two bits carry the
// reference flags. The caller must have reserved a slot with jffs2_prealloc_raw_node_refs. Block
// and file-system counters are moved together here, so the sums of both stay in step.
jffs2_node_ref *jffs2_link_node_ref(jffs2_fs_info *c, jffs2_block *jeb, u32 ofs, u32 len,
                                    jffs2_inode_cache *ic) {
  BUG_ON(!jeb->allocated_refs);
  jeb->allocated_refs--;
  jffs2_node_ref *ref = next_free_slot(jeb);
  BUG_ON(!ref || ref->flash_offset != REF_EMPTY_NODE);

  // Everything before the write position is already described by references. For a block at
  // 0x20000 with a sector size of 0x10000 and 0xF000 bytes free, it is 0x30000 - 0xF000 = 0x21000,
  // and the new node must start exactly there. A gap would silently be added to the length of the
  // previous node.
  u32 wpos = jeb->offset + c->sector_size - jeb->free_size;
  if ((ofs & ~3u) != wpos) {
    jffs2_node_ref *last = jeb->last_node;
    pr_err(
        "jffs2: error: (%d) %s: Adding new ref %p at (0x%08x-0x%08x) not immediately after previous "
        "(0x%08x-0x%08x)\n",
        task_pid_nr(current), "jffs2_link_node_ref", ref, ofs & ~3u, (ofs & ~3u) + len,
        last ? ref_offset(last) : 0, wpos);
    BUG();
  }
  ref->flash_offset = ofs;
  jeb->last_node = ref;
  if (ic) {
    // The node goes to the front of the inode's chain, so the chain runs from the most recently
    // linked node to the oldest.
    ref->next_in_ino = ic->nodes;
    ic->nodes = ref;
  } else {
    ref->next_in_ino = nullptr;
  }
  switch (ref_flags(ref)) {
    case REF_UNCHECKED:
      c->unchecked_size += len;
      jeb->unchecked_size += len;
      break;
    case REF_OBSOLETE:
      c->dirty_size += len;
      jeb->dirty_size += len;
      break;
    default:
      c->used_size += len;
      jeb->used_size += len;
      break;
  }
  // Shrinking free_size is what advances the write position, so it must come after the check
  // above, which needs the old value.
  c->free_size -= len;
  jeb->free_size -= len;
  return ref;
}

// Works out a node's length from where the next one starts. The last node has no successor and
// reaches up to the write position: with that at 0x22000 and the node at 0x21000, the result is
// 0x1000. jeb may be null; it is then looked up from the node's offset. A reference with no
// successor that is not last_node means a broken chain, and stops the kernel.
u32 __jffs2_ref_totlen(jffs2_fs_info *c, jffs2_block *jeb, jffs2_node_ref *ref) {
  jffs2_node_ref *next = ref_next(ref);
  if (next) return ref_offset(next) - ref_offset(ref);
  if (!jeb) jeb = jffs2_block_of(c, ref->flash_offset);
  if (ref != jeb->last_node) {
    pr_crit("jffs2: ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", ref, ref_offset(ref),
            jeb->last_node, jeb->last_node ? ref_offset(jeb->last_node) : 0);
    BUG();
  }
  return jeb->offset + c->sector_size - jeb->free_size - ref_offset(ref);
}

// Accounts for size bytes at the write position that hold no usable node. They still need a
// reference, or the length computed for the node before them would include them. Zero bytes need
// nothing; more than the free space is a fatal inconsistency.
int jffs2_scan_dirty_space(jffs2_fs_info *c, jffs2_block *jeb, u32 size) {
  if (!size) return 0;
  if (size > jeb->free_size) {
    pr_crit("jffs2: Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
            jeb->wasted_size);
    BUG();
  }
  // Dirt right after an obsolete node just makes that node longer.
  if (jeb->last_node && ref_obsolete(jeb->last_node)) {
    // No new slot is taken: the last node's length is measured up to the write position, so
    // lowering free_size alone extends it.
    c->dirty_size += size;
    c->free_size -= size;
    jeb->dirty_size += size;
    jeb->free_size -= size;
    return 0;
  }
  u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
  int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
  if (ret) return ret;
  (void)jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, size, nullptr);
  return 0;
}

// Walks the chain through the link slots and frees each array. Slots are also threaded into the
// node chains of inodes, which are not touched here, so those chains must not be followed
// afterwards.
void jffs2_free_jeb_refblocks(jffs2_block *jeb) {
  jffs2_node_ref *block = jeb->first_node;
  while (block) {
    // The link lives inside the memory about to be freed, so it is read first.
    jffs2_node_ref *next = block[REFS_PER_BLOCK].next_in_ino;
    kmem_cache_free(refblock_slab, block);
    block = next;
  }
  jeb->first_node = jeb->last_node = nullptr;
  jeb->allocated_refs = 0;
}

void jffs2_free_raw_node_refs(jffs2_fs_info *c) {
  for (u32 i = 0; i < c->nr_blocks; i++) jffs2_free_jeb_refblocks(&c->blocks[i]);
}

// --- the inode cache -----------------------------------------------------------

int jffs2_init_inocache(jffs2_fs_info *c) {
  // Two buckets per MiB of flash, rounded down to a multiple of 64 and held between 128 and 1024.
  // 100 MiB gives 200, rounded to 192; 16 MiB gives 32, which rounds to 0 and is raised to 128; 1
  // GiB gives 2048, cut to 1024.
  int n = (int)((c->flash_size >> 20) * 2);
  n &= ~63;
  if (n < 128) n = 128;
  if (n > 1024) n = 1024;
  c->inocache_hashsize = n;
  // Zeroed memory matters here, as a null pointer marks an empty bucket.
  c->inocache_list = static_cast<jffs2_inode_cache **>(kzalloc(sizeof(jffs2_inode_cache *) * n, GFP_KERNEL));
  return c->inocache_list ? 0 : -ENOMEM;
}

// Buckets are sorted by inode number, so the search can stop at the first entry that is not
// smaller. Returns null when the number is absent. No lock is taken here, unlike in the functions
// that change the lists.
jffs2_inode_cache *jffs2_get_ino_cache(jffs2_fs_info *c, u32 ino) {
  jffs2_inode_cache *ret = c->inocache_list[ino % c->inocache_hashsize];
  while (ret && ret->ino < ino) ret = ret->next;
  return ret && ret->ino == ino ? ret : nullptr;
}

void jffs2_add_ino_cache(jffs2_fs_info *c, jffs2_inode_cache *new_ic) {
  spin_lock_guard g(&c->inocache_lock);
  // An inode number of 0 asks for a fresh one. It is drawn under the lock, so two callers cannot
  // get the same number, and before the bucket is chosen, which depends on it.
  if (!new_ic->ino) new_ic->ino = ++c->highest_ino;
  // prev points at the link to change, not at an entry, so inserting at the head of a bucket needs
  // no special case.
  jffs2_inode_cache **prev = &c->inocache_list[new_ic->ino % c->inocache_hashsize];
  while (*prev && (*prev)->ino < new_ic->ino) prev = &(*prev)->next;
  new_ic->next = *prev;
  *prev = new_ic;
}

// Unlinks the entry and normally frees it too, so the caller must not use old afterwards unless it
// is the one reading or clearing it. An entry not found in its bucket is simply not unlinked.
void jffs2_del_ino_cache(jffs2_fs_info *c, jffs2_inode_cache *old) {
  spin_lock_guard g(&c->inocache_lock);
  jffs2_inode_cache **prev = &c->inocache_list[old->ino % c->inocache_hashsize];
  while (*prev && (*prev)->ino < old->ino) prev = &(*prev)->next;
  if (*prev == old) *prev = old->next;
  // Whoever reads or clears it frees it when done.
  if (old->state != INO_STATE_READING && old->state != INO_STATE_CLEARING) jffs2_free_inode_cache(old);
}

void jffs2_set_inocache_state(jffs2_fs_info *c, jffs2_inode_cache *ic, u16 state) {
  spin_lock_guard g(&c->inocache_lock);
  // The new state is stored before the wake-up, so that a woken waiter finds it when it looks
  // again.
  ic->state = state;
  wake_up(&c->inocache_wq);
}

// Frees all entries whatever their state and without locking, so nobody may still be using them.
// The bucket array itself stays allocated, with every bucket empty.
void jffs2_free_ino_caches(jffs2_fs_info *c) {
  for (int i = 0; i < c->inocache_hashsize; i++) {
    jffs2_inode_cache *this_ic = c->inocache_list[i];
    while (this_ic) {
      jffs2_inode_cache *next = this_ic->next;
      jffs2_free_inode_cache(this_ic);
      this_ic = next;
    }
    c->inocache_list[i] = nullptr;
  }
}

// --- directory-entry lists ---------------------------------------------------

void jffs2_add_fd_to_list(jffs2_fs_info *c, jffs2_dir_entry *new_fd, jffs2_dir_entry **prev) {
  // The list is sorted by name hash. Different names can share a hash, so the walk passes through
  // the whole run of equal hashes and compares names before deciding that the name is new. The
  // list takes over new_fd, which may already be freed on return, so the caller must not touch it
  // again. At equal versions the new entry wins.
  while (*prev && (*prev)->nhash <= new_fd->nhash) {
    if ((*prev)->nhash == new_fd->nhash && !strcmp((*prev)->name, new_fd->name)) {
      // The older of two entries of one name is obsolete.
      if (new_fd->version < (*prev)->version) {
        jffs2_mark_node_obsolete(c, new_fd->raw);
        jffs2_free_dir_entry(new_fd);
      } else {
        new_fd->next = (*prev)->next;
        jffs2_mark_node_obsolete(c, (*prev)->raw);
        jffs2_free_dir_entry(*prev);
        *prev = new_fd;
      }
      return;
    }
    prev = &(*prev)->next;
  }
  new_fd->next = *prev;
  *prev = new_fd;
}

// --- fragment trees ------------------------------------------------------------

jffs2_node_frag *jffs2_lookup_node_frag(rb_root *fragtree, u32 offset) {
  rb_node *next = fragtree->top_node;
  jffs2_node_frag *prev = nullptr;
  while (next) {
    jffs2_node_frag *frag = container_of(next, jffs2_node_frag, rb);
    if (frag->ofs + frag->size <= offset) {
      // Remember the closest one before the offset.
      if (!prev || frag->ofs > prev->ofs) prev = frag;
      next = frag->rb.right;
    } else if (frag->ofs > offset) {
      next = frag->rb.left;
    } else {
      return frag;
    }
  }
  return prev;
}

// Orders fragments by start offset. Two with the same start would make the order ambiguous, so
// callers shorten, move or replace an old fragment before inserting one at its place.
static void jffs2_fragtree_insert(rb_root *root, jffs2_node_frag *newfrag) {
  rb_node **link = &root->top_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    jffs2_node_frag *base = container_of(parent, jffs2_node_frag, rb);
    if (newfrag->ofs > base->ofs)
      link = &parent->right;
    else if (newfrag->ofs < base->ofs)
      link = &parent->left;
    else {
      pr_err("jffs2: error: (%d) %s: duplicate frag at %08x (%p,%p)\n", task_pid_nr(current),
             "jffs2_fragtree_insert", newfrag->ofs, newfrag, base);
      BUG();
    }
  }
  // Linking only hangs the node on the leaf position found; the second call recolours and rotates
  // to restore the balance.
  rb_link_node(&newfrag->rb, parent, link);
  rb_insert_color(&newfrag->rb, root);
}

// A null fn makes a hole, a range with no data node behind it. The node's frags count is not
// raised here; that is up to the caller.
static jffs2_node_frag *new_fragment(jffs2_full_dnode *fn, u32 ofs, u32 size) {
  jffs2_node_frag *newfrag = jffs2_alloc_node_frag();
  if (!newfrag) {
    pr_err("jffs2: error: (%d) %s: cannot allocate a jffs2_node_frag object\n", task_pid_nr(current),
           "new_fragment");
    return nullptr;
  }
  newfrag->ofs = ofs;
  newfrag->size = size;
  newfrag->node = fn;
  RB_CLEAR_NODE(&newfrag->rb);
  return newfrag;
}

// Drops one fragment and its share in the node. The last share takes the full dnode with it;
// otherwise the node lives on with part of its data superseded and is marked normal. The fragment
// must already be out of the tree, as it is freed without being unlinked.
void jffs2_obsolete_node_frag(jffs2_fs_info *c, jffs2_node_frag *f) {
  if (f->node) {
    f->node->frags--;
    if (!f->node->frags) {
      jffs2_mark_node_obsolete(c, f->node->raw);
      jffs2_free_full_dnode(f->node);
    } else {
      mark_ref_normal(f->node->raw);
    }
  }
  jffs2_free_node_frag(f);
}

static inline u32 frag_end(const jffs2_node_frag *f) { return f->ofs + f->size; }

// Lays newfrag over whatever the tree holds, trimming, splitting or dropping older fragments. Gaps
// are filled with holes, so the fragments cover the file from 0 without a break. newfrag->node
// must be set, as it is used unchecked.
static int jffs2_add_frag_to_fragtree(jffs2_fs_info *c, rb_root *root, jffs2_node_frag *newfrag) {
  jffs2_node_frag *this_frag = jffs2_lookup_node_frag(root, newfrag->ofs);
  u32 lastend = this_frag ? frag_end(this_frag) : 0;

  if (lastend <= newfrag->ofs) {
    // No overlap. Two nodes sharing a page are rewritten, not copied.
    if (this_frag && lastend && (lastend - 1) / JFFS2_PAGE_SIZE == newfrag->ofs / JFFS2_PAGE_SIZE) {
      // lastend - 1 is the last byte covered, so a fragment ending exactly on a page boundary does
      // not count as sharing the next page. With 4096-byte pages, an end at 5000 and a start at
      // 6000 both fall in page 1, so both nodes are marked.
      if (this_frag->node) mark_ref_normal(this_frag->node->raw);
      mark_ref_normal(newfrag->node->raw);
    }
    if (lastend < newfrag->ofs) {
      // In that example the hole covers 5000 to 6000, with a size of 1000.
      jffs2_node_frag *holefrag = new_fragment(nullptr, lastend, newfrag->ofs - lastend);
      if (!holefrag) {
        jffs2_free_node_frag(newfrag);
        return -ENOMEM;
      }
      jffs2_fragtree_insert(root, holefrag);
    }
    jffs2_fragtree_insert(root, newfrag);
    return 0;
  }

  // From here on this_frag is not null and contains newfrag->ofs: a null result would have given
  // lastend 0 and taken the branch above.
  if (this_frag->node) mark_ref_normal(this_frag->node->raw);
  mark_ref_normal(newfrag->node->raw);

  if (this_frag->ofs < newfrag->ofs) {
    if (frag_end(this_frag) > frag_end(newfrag)) {
      // The new node lands inside an old one: split it around the new one.
      jffs2_node_frag *newfrag2 =
          new_fragment(this_frag->node, frag_end(newfrag), frag_end(this_frag) - frag_end(newfrag));
      // The tail was computed from the old size, so this_frag may only be shortened after this
      // point. Putting 2048-3072 into 0-8192 leaves 0-2048, the new fragment, and a tail of
      // 3072-8192.
      if (!newfrag2) return -ENOMEM;
      // The old node is now shown by two fragments, and it must not be released until both are
      // gone.
      if (this_frag->node) this_frag->node->frags++;
      this_frag->size = newfrag->ofs - this_frag->ofs;
      jffs2_fragtree_insert(root, newfrag);
      jffs2_fragtree_insert(root, newfrag2);
      return 0;
    }
    // The new fragment reaches at least to the old one's end, so only the head of the old one
    // survives; later fragments are dealt with below.
    this_frag->size = newfrag->ofs - this_frag->ofs;
    jffs2_fragtree_insert(root, newfrag);
  } else {
    // Same start: the new fragment takes the old one's place.
    rb_replace_node(&this_frag->rb, &newfrag->rb, root);
    if (frag_end(newfrag) >= frag_end(this_frag)) {
      jffs2_obsolete_node_frag(c, this_frag);
    } else {
      // The old fragment is out of the tree at this point, so its start can change freely before
      // it is inserted again. An old 4096-8192 overlaid by 4096-5120 comes back as 5120-8192.
      this_frag->ofs += newfrag->size;
      this_frag->size -= newfrag->size;
      jffs2_fragtree_insert(root, this_frag);
      return 0;
    }
  }
  // Fragments the new one covers completely go; a partly covered one moves.
  while ((this_frag = frag_next(newfrag)) && frag_end(newfrag) >= frag_end(this_frag)) {
    rb_erase(&this_frag->rb, root);
    jffs2_obsolete_node_frag(c, this_frag);
  }
  if (!this_frag || frag_end(newfrag) == this_frag->ofs) return 0;
  // The size must be computed before ofs changes, as frag_end depends on both. With a new end of
  // 5000, an old 4096-8192 becomes 5000-8192, with size 3192. Its start moves but stays between
  // its neighbours, so the tree order holds and no reinsertion is needed.
  this_frag->size = frag_end(this_frag) - frag_end(newfrag);
  this_frag->ofs = frag_end(newfrag);
  if (this_frag->node) mark_ref_normal(this_frag->node->raw);
  mark_ref_normal(newfrag->node->raw);
  return 0;
}

// Entry point for adding a data node to a file's tree. A node of size 0 covers nothing: it gets no
// fragment, and success is returned.
int jffs2_add_full_dnode_to_fragtree(jffs2_fs_info *c, rb_root *root, jffs2_full_dnode *fn) {
  if (!fn->size) return 0;
  jffs2_node_frag *newfrag = new_fragment(fn, fn->ofs, fn->size);
  if (!newfrag) return -ENOMEM;
  // Set before insertion, because a split or an overlay counts from this value.
  newfrag->node->frags = 1;
  int ret = jffs2_add_frag_to_fragtree(c, root, newfrag);
  if (ret) return ret;
  // A node that fills whole pages stays pristine; one sharing a page with
  // a neighbour is rewritten by the collector, and so is the neighbour.
  if (newfrag->ofs % JFFS2_PAGE_SIZE) {
    jffs2_node_frag *prev = frag_prev(newfrag);
    mark_ref_normal(fn->raw);
    if (prev && prev->node) mark_ref_normal(prev->node->raw);
  }
  // Looked at after insertion, when the neighbours are final. An end in the middle of a page
  // matters only if something follows; at the end of the file the node has the rest of the page to
  // itself.
  if (frag_end(newfrag) % JFFS2_PAGE_SIZE) {
    jffs2_node_frag *next = frag_next(newfrag);
    if (next) {
      mark_ref_normal(fn->raw);
      if (next->node) mark_ref_normal(next->node->raw);
    }
  }
  return 0;
}

// Cuts the tree at size and returns the length that it then really covers. That is less than size
// if the tree was shorter to begin with: a tree ending at 3000 cut at 5000 returns 3000, and no
// hole is added.
u32 jffs2_truncate_fragtree(jffs2_fs_info *c, rb_root *list, u32 size) {
  jffs2_node_frag *frag = jffs2_lookup_node_frag(list, size);
  // The lookup gives a fragment starting at or before size. One starting exactly there is removed
  // whole by the loop; an earlier one is kept and shortened if it reaches past: 4096-8192 cut at
  // 5000 keeps 904 bytes.
  if (frag && frag->ofs != size) {
    if (frag_end(frag) > size) frag->size = size - frag->ofs;
    frag = frag_next(frag);
  }
  while (frag && frag->ofs >= size) {
    // The successor must be fetched while the fragment is still in the tree and allocated.
    jffs2_node_frag *next = frag_next(frag);
    rb_erase(&frag->rb, list);
    jffs2_obsolete_node_frag(c, frag);
    frag = next;
  }
  if (size == 0) return 0;
  frag = frag_last(list);
  if (!frag) return 0;
  if (frag_end(frag) < size) return frag_end(frag);
  // The last node now ends the file where it should: it may be copied again.
  if (frag->node && frag->ofs % JFFS2_PAGE_SIZE == 0)
    frag->node->raw->flash_offset = ref_offset(frag->node->raw) | REF_PRISTINE;
  return size;
}

// Releases a whole tree; nodes are obsoleted only when c_delete is given
// (the inode was deleted), otherwise they stay live on flash.
void jffs2_kill_fragtree(rb_root *root, jffs2_fs_info *c_delete) {
  // Children are visited before their parent, so each fragment can be freed without erasing it
  // from the tree and rebalancing. The next one is fetched before the current one is freed.
  rb_node *n = rb_first_postorder(root);
  while (n) {
    rb_node *next = rb_next_postorder(n);
    jffs2_node_frag *frag = container_of(n, jffs2_node_frag, rb);
    // Holes have no node. A node shared by several fragments is released just once, when the last
    // of them is reached.
    if (frag->node && !--frag->node->frags) {
      if (c_delete) jffs2_mark_node_obsolete(c_delete, frag->node->raw);
      jffs2_free_full_dnode(frag->node);
    }
    jffs2_free_node_frag(frag);
    n = next;
  }
  root->top_node = nullptr;
}
