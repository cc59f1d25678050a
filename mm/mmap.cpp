// Mappings of user address spaces: the sorted list and gap-augmented tree,
// the per-thread lookup cache, merging, splitting and adjusting, the commit
// charge, and the mapping system calls mmap, munmap and brk with stack
// growth and special mappings. Every change of the mapping set holds the
// mapping lock for writing.
#include <veska/swapfile.h>
#include <veska/capability.h>
#include <veska/shmem_fs.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/mount.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mmzone.h>
#include <veska/printk.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>

// Keeps each address space's mappings in a sorted list and a tree whose nodes cache the largest
// free gap below them, so lookups and free-range searches avoid a full walk. New ranges pass the
// limit and commit checks, are merged into a neighbour if possible and are linked otherwise;
// unmapping splits at the edges, detaches the middle and then frees pages and records.
// vma_adjust_range is the shared step beneath merging and splitting. Changes must keep list, tree,
// gaps, highest_vm_end and map_count in agreement, and detaching must bump the sequence number
// that validates the per-thread caches.
int sysctl_max_map_count = 65530;
// Both reserves are in kilobytes and mm_reserves_init replaces them at boot. vm_commit_check
// shifts them right by two to get pages, so 131072 becomes 32768.
unsigned long sysctl_user_reserve_kbytes = 131072;
unsigned long sysctl_admin_reserve_kbytes = 8192;
int randomize_va_space = 2;
// Lowest address an mmap hint is left at; mmap_pgoff_core raises smaller nonzero hints to it.
unsigned long mmap_min_addr = 4096;

namespace {

kmem_cache *vm_area_cachep;
// Pages charged by all address spaces together. Each successful vm_commit_check must be matched by
// one vm_unacct_memory of the same size.
long committed_pages;

unsigned long task_rlimit(unsigned res) { return current->signal->rlim[res].rlim_cur; }

// ---------------------------------------------------------------------------
// The gap augmentation.

unsigned long vma_gap(const vm_area_struct *m) { return m->vm_start - (m->vm_prev ? m->vm_prev->vm_end : 0); }

// Takes the children's cached values as given, so they must be right already; updates therefore
// run from the bottom up. An own gap of 0x1000 with children at 0x5000 and 0x3000 gives 0x5000.
unsigned long subtree_gap_of(const vm_area_struct *m) {
  unsigned long g = vma_gap(m);
  if (m->vm_rb.left) g = max(g, rb_entry(m->vm_rb.left, vm_area_struct, vm_rb)->rb_subtree_gap);
  if (m->vm_rb.right) g = max(g, rb_entry(m->vm_rb.right, vm_area_struct, vm_rb)->rb_subtree_gap);
  return g;
}

// Recomputes every node from n up to, but not including, stop, with no early end when a value is
// unchanged.
void gap_propagate(rb_node *n, rb_node *stop) {
  for (; n != stop; n = rb_parent(n)) {
    vm_area_struct *m = rb_entry(n, vm_area_struct, vm_rb);
    m->rb_subtree_gap = subtree_gap_of(m);
  }
}
// The node n takes old's place in the tree and heads the same subtree, so the cached value carries
// over.
void gap_copy(rb_node *old, rb_node *n) {
  rb_entry(n, vm_area_struct, vm_rb)->rb_subtree_gap = rb_entry(old, vm_area_struct, vm_rb)->rb_subtree_gap;
}
// After a rotation n heads the set of nodes that old headed, so it inherits old's maximum. Only
// then is old recomputed from its new children; the other order would lose the value to inherit.
void gap_rotate(rb_node *old, rb_node *n) {
  vm_area_struct *o = rb_entry(old, vm_area_struct, vm_rb);
  rb_entry(n, vm_area_struct, vm_rb)->rb_subtree_gap = o->rb_subtree_gap;
  o->rb_subtree_gap = subtree_gap_of(o);
}
constinit const rb_augment_callbacks gap_callbacks = {
    .propagate = gap_propagate, .copy = gap_copy, .rotate = gap_rotate};

// A mapping's own gap changed: recompute upward until a value holds.
void vma_gap_update(vm_area_struct *m) {
  for (rb_node *n = &m->vm_rb; n; n = rb_parent(n)) {
    vm_area_struct *v = rb_entry(n, vm_area_struct, vm_rb);
    unsigned long g = subtree_gap_of(v);
    // Once an ancestor's value holds, nothing above it can change. The starting node is exempt, so
    // its parent is looked at even when m's own maximum stayed the same.
    if (g == v->rb_subtree_gap && n != &m->vm_rb) break;
    v->rb_subtree_gap = g;
  }
}

// Needs m already linked into the sorted list and hung on its parent, since the gap is read from
// vm_prev and the walk goes up through the parent. The ancestors are corrected before rebalancing
// because rotations copy cached values.
void vma_rb_insert(vm_area_struct *m, rb_root *root) {
  m->rb_subtree_gap = vma_gap(m);
  gap_propagate(rb_parent(&m->vm_rb), nullptr);
  rb_insert_augmented(&m->vm_rb, root, &gap_callbacks);
}

// A changed number makes every thread drop its cached mappings at its next lookup. On wrap to 0 a
// thread that was idle for a whole cycle could match by chance, so the caches are cleared
// outright.
void seqnum_bump(mm_struct *mm) {
  if (++mm->vmacache_seqnum == 0) vmacache_flush_threads(mm);
}

// Joins prev and next in the sorted list over what lay between them; the
// gap below next, or the end of the highest mapping, follows.
void vma_list_join(mm_struct *mm, vm_area_struct *prev, vm_area_struct *next) {
  if (prev)
    prev->vm_next = next;
  else
    mm->mmap = next;
  if (next) {
    next->vm_prev = prev;
    // The distance from prev's end to next's start now spans what was removed, which may raise the
    // maximum all the way to the root.
    vma_gap_update(next);
  } else {
    mm->highest_vm_end = prev ? prev->vm_end : 0;
  }
}

// Unlinks m from list and tree; the neighbours' gaps follow.
void vma_detach(mm_struct *mm, vm_area_struct *m) {
  // The tree goes first, while m's list pointers are still whole, because recomputing gaps during
  // the erase reads vm_prev.
  vma_rbtree_erase(m, &mm->mm_rb);
  vma_list_join(mm, m->vm_prev, m->vm_next);
  mm->map_count--;
  // Any thread may hold m in its cache, and the callers go on to free it.
  seqnum_bump(mm);
}

// A mapping without an anon_vma may join one that has a single chain: the
// pages it gets later then belong to that anon_vma.
bool anon_compatible(anon_vma *a, anon_vma *b, const vm_area_struct *m) {
  // With no mapping given, one missing anon_vma is enough. With a mapping, its chain must have
  // exactly one entry; if neither side has an anon_vma and the chain is empty, the comparison
  // below still accepts.
  if ((!a || !b) && (!m || list_is_singular(&m->anon_vma_chain))) return true;
  return a == b;
}

// Flags must be identical and the file the same pointer. A mapping with a close handler is never
// merged, even if that handler does nothing.
bool is_mergeable(const vm_area_struct *m, unsigned long flags, file *f, anon_vma *av) {
  if (m->vm_flags != flags || m->vm_file != f) return false;
  if (m->vm_ops && m->vm_ops->close) return false;
  return anon_compatible(av, m->anon_vma, m);
}

// Compares the two outer neighbours of a three-way merge. A new range without an anon_vma may suit
// both prev with A and next with B, yet A and B must not end up in one mapping.
bool mergeable_anon(anon_vma *a, anon_vma *b) { return anon_compatible(a, b, nullptr); }

}  // namespace

vm_area_struct *vm_area_alloc() { return (vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL); }
void vm_area_free(vm_area_struct *m) { kmem_cache_free(vm_area_cachep, m); }

void __init vm_area_cache_setup() {
  vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(vm_area_struct), 0, SLAB_PANIC, nullptr);
}

// Sets each reserve to a 32nd of free memory, up to a cap. With 1 GiB free, 1048576 kB / 32 gives
// a user reserve of 32768 kB, while the admin reserve stops at 8192 kB.
static int __init mm_reserves_init() {
  unsigned long free_kb = global_page_state(NR_FREE_PAGES) * 4;
  sysctl_user_reserve_kbytes = min(free_kb / 32, 131072ul);
  sysctl_admin_reserve_kbytes = min(free_kb / 32, 8192ul);
  return 0;
}
subsys_initcall(mm_reserves_init);

int __init norandmaps_option(char *) {
  randomize_va_space = 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Lookup.

void vmacache_flush(task_struct *t) { memset(t->vmacache, 0, sizeof t->vmacache); }

void vmacache_flush_threads(mm_struct *mm) {
  // A sole user needs no walk over all threads: its stored number differs after the bump, and
  // vmacache_valid clears its slots at the next lookup.
  if (mm->mm_users == 1) return;
  task_struct *g;
  for_each_process(g) {
    task_struct *t = g;
    do {
      if (t->mm == mm) memset(t->vmacache, 0, sizeof t->vmacache);
    } while ((t = next_thread(t)) != g);
  }
}

// The cache describes only the running thread's own address space, so a foreign mm or a kernel
// thread gets no hits. A stale number is brought up to date together with the clearing; updating
// it alone would revive dead pointers.
static bool vmacache_valid(mm_struct *mm) {
  task_struct *t = current;
  if (t->mm != mm || (t->task_flags & PF_KTHREAD)) return false;
  if (t->vmacache_seqnum != mm->vmacache_seqnum) {
    t->vmacache_seqnum = mm->vmacache_seqnum;
    memset(t->vmacache, 0, sizeof t->vmacache);
    return false;
  }
  return true;
}

vm_area_struct *vmacache_lookup(mm_struct *mm, unsigned long addr) {
  if (!vmacache_valid(mm)) return nullptr;
  // All slots are scanned, since a mapping is stored under the page that was looked up and may
  // cover many others.
  for (vm_area_struct *m : current->vmacache) {
    if (!m) continue;
    if (WARN_ON_ONCE(m->vm_mm != mm)) break;
    if (m->vm_start <= addr && m->vm_end > addr) return m;
  }
  return nullptr;
}

void vmacache_store(unsigned long addr, vm_area_struct *m) {
  task_struct *t = current;
  if (t->mm != m->vm_mm || (t->task_flags & PF_KTHREAD)) return;
  // The slot is the low two bits of the page number: address 0x7000 is page 7 and lands in slot 3.
  t->vmacache[(addr >> PAGE_SHIFT) & 3] = m;
}

// Returns the lowest mapping that ends above addr, which need not contain it. With [0x1000,0x3000)
// and [0x5000,0x6000), address 0x4000 gives the second and 0x6000 gives null. Callers that need
// containment must check vm_start themselves.
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr) {
  vm_area_struct *m = vmacache_lookup(mm, addr);
  if (m) return m;
  rb_node *n = mm->mm_rb.top_node;
  while (n) {
    vm_area_struct *v = rb_entry(n, vm_area_struct, vm_rb);
    if (v->vm_end > addr) {
      // A candidate. Only the left subtree can hold a lower one that still ends above addr, and
      // containing addr settles it at once.
      m = v;
      if (v->vm_start <= addr) break;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  // The result is stored even when addr lies in the hole below it. The range test in
  // vmacache_lookup keeps it from being returned for such an address.
  if (m) vmacache_store(addr, m);
  return m;
}

vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev) {
  vm_area_struct *m = find_vma(mm, addr);
  if (m)
    *pprev = m->vm_prev;
  else {
    // With nothing above addr, the predecessor is the highest mapping, or null in an empty address
    // space.
    rb_node *last = rb_last(&mm->mm_rb);
    *pprev = last ? rb_entry(last, vm_area_struct, vm_rb) : nullptr;
  }
  return m;
}

// ---------------------------------------------------------------------------
// Linking.

int vma_find_links(mm_struct *mm, unsigned long start, unsigned long end, vm_area_struct **pprev,
                   rb_node ***rb_link, rb_node **rb_parent_out) {
  // Walks down to the empty child slot where [start, end) belongs. The outputs are written only on
  // success, and the slot stays valid only until the tree changes, so callers search again after
  // an unmap.
  rb_node **link = &mm->mm_rb.top_node, *parent = nullptr, *prev = nullptr;
  while (*link) {
    parent = *link;
    vm_area_struct *v = rb_entry(parent, vm_area_struct, vm_rb);
    if (v->vm_end > start) {
      // Any overlap ends the search. Callers read the error as "range occupied" and may unmap it
      // and retry.
      if (v->vm_start < end) return -ENOMEM;
      link = &parent->left;
    } else {
      // The last node where the walk turned right is the mapping directly below the range.
      prev = parent;
      link = &parent->right;
    }
  }
  *pprev = prev ? rb_entry(prev, vm_area_struct, vm_rb) : nullptr;
  *rb_link = link;
  *rb_parent_out = parent;
  return 0;
}

static void vma_list_link(mm_struct *mm, vm_area_struct *m, vm_area_struct *prev) {
  vm_area_struct *next;
  m->vm_prev = prev;
  if (prev) {
    next = prev->vm_next;
    prev->vm_next = m;
  } else {
    next = mm->mmap;
    mm->mmap = m;
  }
  m->vm_next = next;
  if (next) next->vm_prev = m;
}

// The list is linked first because gaps are measured between list neighbours. Then the successor's
// gap, now cut short by m, is corrected, and m enters the tree with its own.
static void vma_link_tree(mm_struct *mm, vm_area_struct *m, vm_area_struct *prev, rb_node **link,
                          rb_node *parent) {
  vma_list_link(mm, m, prev);
  if (m->vm_next)
    vma_gap_update(m->vm_next);
  else
    mm->highest_vm_end = m->vm_end;
  rb_link_node(&m->vm_rb, parent, link);
  vma_rb_insert(m, &mm->mm_rb);
}

// A file mapping joins its file's interval tree, and holds the file's
// writer denial or its writable-mapping count while it exists.
static void vma_link_file(vm_area_struct *m) {
  file *f = m->vm_file;
  if (!f) return;
  address_space *mapping = f->f_mapping;
  inode *ino = file_inode(f);
  // i_writecount is above zero while writers exist and below zero while they are denied, so a
  // denying mapping takes one away. i_mmap_writable counts shared mappings upward in the same
  // manner.
  if (m->vm_flags & VM_DENYWRITE) __atomic_fetch_sub(&ino->i_writecount, 1, __ATOMIC_RELAXED);
  if (m->vm_flags & VM_SHARED) __atomic_fetch_add(&mapping->i_mmap_writable, 1, __ATOMIC_RELAXED);
  rwsem_write_guard g(&mapping->i_mmap_rwsem);
  vma_itree_insert(m, &mapping->i_mmap);
}

// link and parent must come from vma_find_links for this very range, with no change to the tree
// since.
void vma_link_all(mm_struct *mm, vm_area_struct *m, vm_area_struct *prev, rb_node **link, rb_node *parent) {
  vma_link_tree(mm, m, prev, link, parent);
  vma_link_file(m);
  mm->map_count++;
}

int mm_insert_vma(mm_struct *mm, vm_area_struct *m) {
  vm_area_struct *prev;
  rb_node **link, *parent;
  // The overlap test precedes the charge, so a refused range leaves nothing to give back.
  if (vma_find_links(mm, m->vm_start, m->vm_end, &prev, &link, &parent)) return -ENOMEM;
  if ((m->vm_flags & VM_ACCOUNT) && vm_commit_check(mm, (long)vma_pages(m), cap_vm_admin((long)vma_pages(m))))
    return -ENOMEM;
  // A mapping without operations takes its page number as offset, which makes neighbours line up
  // for merging: [0x3000,0x5000) has offset 3 and covers 2 pages, so a range at 0x5000 continues
  // it with offset 5.
  if (!m->vm_ops) {
    BUG_ON(m->anon_vma);
    m->vm_pgoff = m->vm_start >> PAGE_SHIFT;
  }
  vma_link_all(mm, m, prev, link, parent);
  return 0;
}

// Touches the tree alone; list links, map_count and the cache number are left to the caller.
void vma_rbtree_erase(vm_area_struct *m, rb_root *root) {
  rb_erase_augmented(&m->vm_rb, root, &gap_callbacks);
}

void vma_unlink_file(vm_area_struct *m) {
  file *f = m->vm_file;
  // An empty node means the mapping never entered the file's tree, or has left it, so there are no
  // counts to return. Clearing the node below makes a second call do nothing.
  if (!f || RB_EMPTY_NODE(&m->shared.rb)) return;
  address_space *mapping = f->f_mapping;
  inode *ino = file_inode(f);
  if (m->vm_flags & VM_DENYWRITE) __atomic_fetch_add(&ino->i_writecount, 1, __ATOMIC_RELAXED);
  if (m->vm_flags & VM_SHARED) __atomic_fetch_sub(&mapping->i_mmap_writable, 1, __ATOMIC_RELAXED);
  rwsem_write_guard g(&mapping->i_mmap_rwsem);
  vma_itree_remove(m, &mapping->i_mmap);
  RB_CLEAR_NODE(&m->shared.rb);
}

// Hands back the successor, read before m is freed, so that teardown loops can walk a list while
// consuming it. close runs before the file reference is dropped, as the handler may still use the
// file. m must already be out of the tree, or the tree must be about to be discarded.
vm_area_struct *vma_remove_free(vm_area_struct *m) {
  vm_area_struct *next = m->vm_next;
  if (m->vm_ops && m->vm_ops->close) m->vm_ops->close(m);
  if (m->vm_file) {
    vma_unlink_file(m);
    fput(m->vm_file);
  }
  vm_area_free(m);
  return next;
}

// ---------------------------------------------------------------------------
// Adjusting, merging and splitting.

int vma_adjust_range(vm_area_struct *m, unsigned long start, unsigned long end, unsigned long pgoff,
                     vm_area_struct *insert) {
  // Moves m to [start, end) and lets the following mappings give way, or, with insert given,
  // shrinks m and links insert into the space set free. The only error return comes from copying
  // the anon_vma chains, before any range has changed, so a caller that gets an error still has
  // its old layout.
  mm_struct *mm = m->vm_mm;
  vm_area_struct *next = m->vm_next;
  vm_area_struct *remove = nullptr, *remove2 = nullptr;
  vm_area_struct *importer = nullptr, *exporter = nullptr;
  // Pages by which next's start moves: positive when m grows into next, negative when next takes
  // over m's tail. For m [0x1000,0x5000) cut to end at 0x3000 it is -2, and next then starts at
  // 0x3000.
  long adjust_next = 0;

  // A split leaves next as it is, so this part is for merges only.
  if (next && !insert) {
    if (end >= next->vm_end) {
      // m swallows next, and with it the one after when it goes further.
      remove = next;
      // Going beyond next means that a gap between two mergeable neighbours, occupied by next, is
      // closed, and the neighbour after it disappears as well.
      if (end > next->vm_end) remove2 = next->vm_next;
      exporter = next;
      importer = m;
    } else if (end > next->vm_start) {
      // m grows into next: next's start and offset follow.
      adjust_next = (long)((end - next->vm_start) >> PAGE_SHIFT);
      exporter = next;
      importer = m;
    } else if (end < m->vm_end && next->vm_start == m->vm_end) {
      // m shrinks and next takes what m gives up (a merge before next).
      adjust_next = -(long)((m->vm_end - end) >> PAGE_SHIFT);
      exporter = m;
      importer = next;
    }
    // Pages of the exporter may end up in the importer: it must find them
    // through the same anon_vma.
    // A merge that swallows two mappings may find the pages in the second.
    if (remove2 && remove2->anon_vma && (!exporter->anon_vma)) exporter = remove2;
    // Needed only if the importer has no anon_vma yet. It must happen first because it can run out
    // of memory, and nothing after it has an undo.
    if (exporter && exporter->anon_vma && !importer->anon_vma) {
      importer->anon_vma = exporter->anon_vma;
      if (anon_vma_clone_chains(importer, exporter)) {
        importer->anon_vma = nullptr;
        return -ENOMEM;
      }
    }
  }

  // A file mapping's place in its file's tree depends on its range: it
  // leaves the tree while the range changes.
  address_space *fmap = m->vm_file ? m->vm_file->f_mapping : nullptr;
  // Taken before the anon_vma root lock and released after it; other code that holds both needs
  // the same order.
  if (fmap) {
    down_write(&fmap->i_mmap_rwsem);
    if (!RB_EMPTY_NODE(&m->shared.rb)) vma_itree_remove(m, &fmap->i_mmap);
    if (adjust_next && !RB_EMPTY_NODE(&next->shared.rb)) vma_itree_remove(next, &fmap->i_mmap);
  }
  anon_vma *av = m->anon_vma ? m->anon_vma : (adjust_next && next->anon_vma ? next->anon_vma : nullptr);
  // Reverse-mapping entries are also placed by range, so m, and next if its start moves, leave
  // their trees while the fields change and are put back afterwards.
  if (av) {
    down_write(&av->root->lock);
    anon_vma_chains_remove(m);
    if (adjust_next) anon_vma_chains_remove(next);
  }
  // Remembered now, since the next statement overwrites the old start.
  bool start_changed = start != m->vm_start;
  m->vm_start = start;
  m->vm_end = end;
  m->vm_pgoff = pgoff;
  if (adjust_next) {
    // A negative count works through unsigned wraparound: -2 shifted by the page size adds 2^64 -
    // 0x2000, which lowers the start by 0x2000. The offset moves by the same number of pages, so
    // each page keeps its offset.
    next->vm_start += (unsigned long)adjust_next << PAGE_SHIFT;
    next->vm_pgoff += (unsigned long)adjust_next;
  }
  if (av) {
    anon_vma_chains_insert(m);
    if (adjust_next) anon_vma_chains_insert(next);
    up_write(&av->root->lock);
  }
  if (fmap) {
    vma_itree_insert(m, &fmap->i_mmap);
    if (adjust_next) vma_itree_insert(next, &fmap->i_mmap);
    up_write(&fmap->i_mmap_rwsem);
  }
  // The tree is keyed by address but no order changes, so only gaps move.
  if (start_changed) vma_gap_update(m);
  if (adjust_next) vma_gap_update(next);

  if (insert) {
    vm_area_struct *prev;
    rb_node **link, *parent;
    // m has been cut back by now, so the range of insert must be free; finding it occupied means
    // the layout is corrupt.
    if (vma_find_links(mm, insert->vm_start, insert->vm_end, &prev, &link, &parent)) BUG();
    vma_link_all(mm, insert, prev, link, parent);
  }

  // Done after both locks are released, as vma_unlink_file takes the file's i_mmap_rwsem itself.
  // Each swallowed mapping is detached before it is freed, which also invalidates cached pointers
  // to it.
  vm_area_struct *removed[2] = {remove, remove2};
  for (vm_area_struct *r : removed) {
    if (!r) continue;
    vma_detach(mm, r);
    if (r->vm_ops && r->vm_ops->close) r->vm_ops->close(r);
    if (r->vm_file) {
      vma_unlink_file(r);
      fput(r->vm_file);
    }
    // Its pages were taken over with its anon_vma before the change.
    if (r->anon_vma) anon_vma_unlink_all(r);
    vm_area_free(r);
  }
  // m's end may have moved without any detach, so the gap above it, or the recorded top of the
  // address space, is set once more.
  if (m->vm_next)
    vma_gap_update(m->vm_next);
  else
    mm->highest_vm_end = m->vm_end;
  return 0;
}

// Tries to cover [start, end) by stretching a neighbour instead of adding a mapping. The range may
// be a hole or part of an existing mapping whose flags are changing. prev [0x1000,0x3000) at
// offset 1, the range up to 0x5000 at offset 3 and next [0x5000,0x6000) at offset 5 become one
// mapping. Null also covers a failed adjustment, so callers carry on with a mapping of their own.
vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long start, unsigned long end,
                              unsigned long flags, anon_vma *av, file *f, unsigned long pgoff) {
  if (flags & VM_SPECIAL) return nullptr;
  unsigned long pglen = (end - start) >> PAGE_SHIFT;
  vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
  vm_area_struct *area = next;
  // If the range ends exactly where an existing mapping does, that mapping is the one being
  // replaced, and the candidate for the upper side is the one behind it.
  if (area && area->vm_end == end) next = next->vm_next;

  if (prev && prev->vm_end == start && is_mergeable(prev, flags, f, av) &&
      pgoff == prev->vm_pgoff + ((start - prev->vm_start) >> PAGE_SHIFT)) {
    if (next && end == next->vm_start && is_mergeable(next, flags, f, av) &&
        pgoff + pglen == next->vm_pgoff && mergeable_anon(prev->anon_vma, next->anon_vma)) {
      // Both sides fit: prev is stretched across the range to next's end, and whatever lay between
      // goes away.
      if (vma_adjust_range(prev, prev->vm_start, next->vm_end, prev->vm_pgoff, nullptr)) return nullptr;
    } else {
      // Only prev fits. The range may be a hole, a whole mapping that is swallowed, or the head of
      // one, whose start then moves up.
      if (vma_adjust_range(prev, prev->vm_start, end, prev->vm_pgoff, nullptr)) return nullptr;
    }
    return prev;
  }
  if (next && end == next->vm_start && is_mergeable(next, flags, f, av) && pgoff + pglen == next->vm_pgoff) {
    // The range is the tail of prev itself: prev is cut back to start, and next takes the tail
    // over.
    if (prev && start < prev->vm_end) {
      if (vma_adjust_range(prev, prev->vm_start, start, prev->vm_pgoff, nullptr)) return nullptr;
    } else {
      // The upper neighbour reaches down to start, so its offset falls by the length of the range.
      // If area is the replaced mapping, it grows upward over next instead.
      if (vma_adjust_range(area, start, next->vm_end, next->vm_pgoff - pglen, nullptr)) return nullptr;
    }
    return area;
  }
  return nullptr;
}

// Copies m, gives the copy one side of addr and leaves m the other; with new_below the copy gets
// the lower side. Splitting [0x1000,0x5000) with offset 1 at 0x3000 and new_below 0 leaves m
// [0x1000,0x3000) and adds [0x3000,0x5000) with offset 3. It does not check the mapping limit;
// vma_split does.
int vma_split_core(mm_struct *mm, vm_area_struct *m, unsigned long addr, int new_below) {
  (void)mm;
  vm_area_struct *n = vm_area_alloc();
  if (!n) return -ENOMEM;
  *n = *m;
  // The structure copy brought along m's list head and tree nodes, which would point into m's own
  // links. They must be reset before the copy is linked anywhere.
  INIT_LIST_HEAD(&n->anon_vma_chain);
  RB_CLEAR_NODE(&n->vm_rb);
  RB_CLEAR_NODE(&n->shared.rb);
  if (new_below) {
    n->vm_end = addr;
  } else {
    n->vm_start = addr;
    n->vm_pgoff += (addr - m->vm_start) >> PAGE_SHIFT;
  }
  // Both halves may hold anonymous pages, so the copy needs chains to the same anon_vmas.
  if (anon_vma_clone_chains(n, m)) {
    vm_area_free(n);
    return -ENOMEM;
  }
  // Each half drops a file reference when it goes, so the copy needs one of its own.
  if (n->vm_file) get_file(n->vm_file);
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
  int err;
  if (new_below)
    err = vma_adjust_range(m, addr, m->vm_end, m->vm_pgoff + ((addr - n->vm_start) >> PAGE_SHIFT), n);
  else
    err = vma_adjust_range(m, m->vm_start, addr, m->vm_pgoff, n);
  if (err) {
    if (n->vm_ops && n->vm_ops->close) n->vm_ops->close(n);
    if (n->vm_file) fput(n->vm_file);
    anon_vma_unlink_all(n);
    vm_area_free(n);
  }
  return err;
}

int vma_split(mm_struct *mm, vm_area_struct *m, unsigned long addr, int new_below) {
  // A split adds one mapping, so it is refused once the count has reached the limit.
  if (mm->map_count >= sysctl_max_map_count) return -ENOMEM;
  return vma_split_core(mm, m, addr, new_below);
}

// Provides a mapping at addr with the properties of *mp, by stretching a neighbour or by linking a
// copy. Returns null if the range is occupied or memory runs out.
vm_area_struct *vma_copy_to(vm_area_struct **mp, unsigned long addr, unsigned long len, unsigned long pgoff,
                            bool *need_rmap_locks) {
  vm_area_struct *m = *mp;
  mm_struct *mm = m->vm_mm;
  // Without operations or an anon_vma no page depends on the old offset yet, so it can follow the
  // new address, which improves the chance of a merge.
  if (!m->vm_ops && !m->anon_vma) pgoff = addr >> PAGE_SHIFT;
  vm_area_struct *prev;
  rb_node **link, *parent;
  if (vma_find_links(mm, addr, addr + len, &prev, &link, &parent)) return nullptr;
  vm_area_struct *n = vma_try_merge(mm, prev, addr, addr + len, m->vm_flags, m->anon_vma, m->vm_file, pgoff);
  if (n) {
    if (n->vm_start <= m->vm_start && n->vm_end > m->vm_start) *mp = n;
    *need_rmap_locks = n->vm_pgoff <= m->vm_pgoff;
    return n;
  }
  n = vm_area_alloc();
  if (!n) return nullptr;
  *n = *m;
  n->vm_start = addr;
  n->vm_end = addr + len;
  n->vm_pgoff = pgoff;
  INIT_LIST_HEAD(&n->anon_vma_chain);
  RB_CLEAR_NODE(&n->vm_rb);
  RB_CLEAR_NODE(&n->shared.rb);
  // The copy shares the source's anon_vmas, so pages that end up under it can still be found from
  // their reverse mapping.
  if (anon_vma_clone_chains(n, m)) {
    vm_area_free(n);
    return nullptr;
  }
  if (n->vm_file) get_file(n->vm_file);
  if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
  vma_link_all(mm, n, prev, link, parent);
  *need_rmap_locks = false;
  return n;
}

// Walks list and tree in step and demands the same order in both, non-empty page-aligned ranges
// without overlap and exact cached gaps. It only reads, so it can follow any change made under the
// mapping lock.
bool vma_tree_check(mm_struct *mm) {
  int count = 0;
  unsigned long prev_end = 0;
  vm_area_struct *prev = nullptr;
  rb_node *rb = rb_first(&mm->mm_rb);
  for (vm_area_struct *m = mm->mmap; m; prev = m, m = m->vm_next, rb = rb_next(rb)) {
    if (!rb || rb != &m->vm_rb) return false;
    if (m->vm_prev != prev || m->vm_start >= m->vm_end || m->vm_start < prev_end) return false;
    if ((m->vm_start | m->vm_end) & ~PAGE_MASK) return false;
    if (m->rb_subtree_gap != subtree_gap_of(m)) return false;
    prev_end = m->vm_end;
    count++;
  }
  // The tree must run out together with the list. An empty address space passes with a count and
  // top of 0.
  return !rb && count == mm->map_count && mm->highest_vm_end == prev_end;
}

// ---------------------------------------------------------------------------
// Accounting and protection.

long vm_memory_committed() { return committed_pages; }
void vm_unacct_memory(long pages) { committed_pages -= pages; }

// Charges first and takes the charge back when it refuses. A return of 0 leaves the pages charged,
// and the caller must return them on any later failure. Mode 1 accepts everything, mode 0 compares
// this one request with an estimate of obtainable memory, and other modes hold the total to a
// fixed limit.
int vm_commit_check(mm_struct *mm, long pages, bool administrator) {
  committed_pages += pages;
  if (sysctl_overcommit_memory == 1) return 0;
  if (sysctl_overcommit_memory == 0) {
    // Page cache counts as obtainable because it can be dropped. Shared memory is part of that
    // figure but can only go to swap, so it is subtracted, while free swap slots are added.
    long free = (long)global_page_state(NR_FREE_PAGES) + (long)global_page_state(NR_FILE_PAGES) -
                (long)global_page_state(NR_SHMEM) + __atomic_load_n(&swap_free_slots, __ATOMIC_RELAXED) +
                (long)global_page_state(NR_SLAB_RECLAIMABLE);
    long reserve = (long)totalreserve_pages;
    if (free > reserve) {
      free -= reserve;
      if (!administrator) free -= (long)(sysctl_admin_reserve_kbytes >> 2);
      // Only this request is tested, not what is already committed. With 100000 pages obtainable,
      // 10000 reserved and 2048 kept for administrators, an ordinary caller must stay below 87952
      // pages.
      if (pages < free) return 0;
    }
  } else {
    long allowed = (long)vm_overcommit_limit();
    if (!administrator) allowed -= (long)(sysctl_admin_reserve_kbytes >> 2);
    // Keeps back a 32nd of the caller's own size, up to the user reserve: an address space of
    // 64000 pages lowers its limit by 2000 pages.
    if (mm) allowed -= (long)min(mm->total_vm / 32, sysctl_user_reserve_kbytes >> 2);
    // committed_pages already contains this request, so the sum is what gets compared.
    if (committed_pages < allowed) return 0;
  }
  committed_pages -= pages;
  return -ENOMEM;
}

// pages is negative on unmapping. The unsigned addition then wraps and subtracts, so one routine
// serves both directions, provided flags and file are the same as when the pages were added.
void mm_vm_stat_account(mm_struct *mm, unsigned long flags, file *f, long pages) {
  mm->total_vm += (unsigned long)pages;
  if (f) {
    mm->shared_vm += (unsigned long)pages;
    if ((flags & (VM_EXEC | VM_WRITE)) == VM_EXEC) mm->exec_vm += (unsigned long)pages;
  } else if (flags & VM_GROWSDOWN) {
    mm->stack_vm += (unsigned long)pages;
  }
}

// The low four flag bits, for read, write, execute and shared, select the table entry.
u32 vm_get_page_prot(unsigned long flags) { return protection_map[flags & 0xf]; }

u32 vm_prot_modify(u32 old_prot, unsigned long flags) {
  u32 prot = vm_get_page_prot(flags);
  constexpr u32 uncached = 2u << _CACHE_SHIFT;
  // Uncached is the one cache mode carried over from the old protection; dropping it here would
  // make such a mapping cached on a mere flag change.
  if ((old_prot & _CACHE_MASK) == uncached) prot = (prot & ~_CACHE_MASK) | uncached;
  return prot;
}

bool vma_wants_write_notify(vm_area_struct *m) {
  unsigned long f = m->vm_flags;
  if ((f & (VM_WRITE | VM_SHARED)) != (VM_WRITE | VM_SHARED)) return false;
  if (m->vm_ops && (m->vm_ops->page_mkwrite || m->vm_ops->pfn_mkwrite)) return true;
  // A protection that differs from what the flags give was set by someone on purpose and is left
  // alone.
  if (m->vm_page_prot != vm_prot_modify(m->vm_page_prot, f)) return false;
  if (f & VM_PFNMAP) return false;
  // Dirty accounting of file mappings arrives with the backing devices.
  return false;
}

void vma_set_page_prot(vm_area_struct *m) {
  m->vm_page_prot = vm_prot_modify(m->vm_page_prot, m->vm_flags);
  // Using the private variant of the protection leaves pages read-only at first, so the first
  // write faults and the mapping's write handler gets its call.
  if (vma_wants_write_notify(m)) m->vm_page_prot = vm_prot_modify(m->vm_page_prot, m->vm_flags & ~VM_SHARED);
}

bool may_expand_vm(mm_struct *mm, unsigned long npages) {
  unsigned long lim = task_rlimit(RLIMIT_AS);
  if (lim == RLIM_INFINITY) return true;
  // The limit is in bytes and the sizes are in pages: 1 MiB allows 256 pages, so with 250 in use 6
  // more pass and 7 do not.
  return mm->total_vm + npages <= lim >> PAGE_SHIFT;
}

// ---------------------------------------------------------------------------
// The free-range search.

static vm_area_struct *rb_vma(rb_node *n) { return n ? rb_entry(n, vm_area_struct, vm_rb) : nullptr; }

// Finds the lowest fitting address in the current address space. It visits gaps in ascending order
// and enters a subtree only if its cached maximum promises a large enough gap.
unsigned long vma_gap_search_up(const vm_gap_request *req) {
  mm_struct *mm = current->mm;
  // Padding by the mask guarantees that an aligned start fits wherever the gap begins; the next
  // line catches the sum wrapping.
  unsigned long length = req->length + req->align_mask;
  if (length < req->length) return (unsigned long)-ENOMEM;
  if (req->high_limit < length) return (unsigned long)-ENOMEM;
  // high is the last point at which a usable gap may start, and low the first at which one may
  // end. Length 0x2000 within 0x10000 to 0x20000 gives high 0x1e000 and low 0x12000.
  unsigned long high = req->high_limit - length;
  if (req->low_limit > high) return (unsigned long)-ENOMEM;
  unsigned long low = req->low_limit + length;
  unsigned long gap_start = 0, gap_end;
  vm_area_struct *m = rb_vma(mm->mm_rb.top_node);
  // No gap below a mapping is large enough, which leaves only the space above the highest one.
  if (!m || m->rb_subtree_gap < length) goto check_highest;
  for (;;) {
    vm_area_struct *left = rb_vma(m->vm_rb.left);
    // Gaps on the left end below m's start, so they are worth a look only if m starts at or above
    // low.
    if (m->vm_start >= low && left && left->rb_subtree_gap >= length) {
      m = left;
      continue;
    }
    gap_start = m->vm_prev ? m->vm_prev->vm_end : 0;
  check_current:
    // Later gaps start even higher, so the search can end here.
    if (gap_start > high) return (unsigned long)-ENOMEM;
    gap_end = m->vm_start;
    // Requiring the end to be at or above low keeps enough room even after the start is raised to
    // low_limit.
    if (gap_end >= low && gap_end - gap_start >= length) goto found;
    {
      vm_area_struct *right = rb_vma(m->vm_rb.right);
      if (right && right->rb_subtree_gap >= length) {
        m = right;
        continue;
      }
    }
    // Climbs until it arrives from a left child: that parent's gap is next in address order.
    // Arriving from the right means the parent was already examined.
    for (;;) {
      rb_node *prev = &m->vm_rb;
      if (!rb_parent(prev)) goto check_highest;
      m = rb_vma(rb_parent(prev));
      if (prev == m->vm_rb.left) {
        gap_start = m->vm_prev->vm_end;
        goto check_current;
      }
    }
  }
check_highest:
  // The space above the last mapping belongs to no node, so it is tested separately.
  gap_start = mm->highest_vm_end;
  if (gap_start > high) return (unsigned long)-ENOMEM;
found:
  if (gap_start < req->low_limit) gap_start = req->low_limit;
  // Rounds up to the wanted alignment: start 0x11000 with mask 0x3fff and offset 0 gains 0x3000
  // and becomes 0x14000.
  gap_start += (req->align_offset - gap_start) & req->align_mask;
  return gap_start;
}

// The mirror image of vma_gap_search_up: it visits gaps from the top down and returns the highest
// fitting address.
unsigned long vma_gap_search_down(const vm_gap_request *req) {
  mm_struct *mm = current->mm;
  unsigned long length = req->length + req->align_mask;
  if (length < req->length) return (unsigned long)-ENOMEM;
  if (req->high_limit < length) return (unsigned long)-ENOMEM;
  unsigned long high = req->high_limit - length;
  if (req->low_limit > high) return (unsigned long)-ENOMEM;
  unsigned long low = req->low_limit + length;
  unsigned long gap_start = mm->highest_vm_end, gap_end;
  // The space above all mappings is the highest candidate, so it is tried before the tree.
  if (gap_start <= high) {
    gap_end = req->high_limit;
    goto found_highest;
  }
  {
    vm_area_struct *m = rb_vma(mm->mm_rb.top_node);
    if (!m || m->rb_subtree_gap < length) return (unsigned long)-ENOMEM;
    for (;;) {
      gap_start = m->vm_prev ? m->vm_prev->vm_end : 0;
      vm_area_struct *right = rb_vma(m->vm_rb.right);
      // Gaps on the right start higher, so they are skipped once m's own gap already starts above
      // high.
      if (gap_start <= high && right && right->rb_subtree_gap >= length) {
        m = right;
        continue;
      }
    check_current:
      gap_end = m->vm_start;
      // The remaining gaps end lower still, so none can qualify.
      if (gap_end < low) return (unsigned long)-ENOMEM;
      if (gap_start <= high && gap_end - gap_start >= length) goto found;
      {
        vm_area_struct *left = rb_vma(m->vm_rb.left);
        if (left && left->rb_subtree_gap >= length) {
          m = left;
          continue;
        }
      }
      for (;;) {
        rb_node *prev = &m->vm_rb;
        if (!rb_parent(prev)) return (unsigned long)-ENOMEM;
        m = rb_vma(rb_parent(prev));
        // Coming up from a right child, the parent's own gap is the next lower one.
        if (prev == m->vm_rb.right) {
          gap_start = m->vm_prev ? m->vm_prev->vm_end : 0;
          goto check_current;
        }
      }
    }
  }
found:
  if (gap_end > req->high_limit) gap_end = req->high_limit;
found_highest:
  // Only the true length is subtracted. The padding in the search leaves room for rounding down:
  // 0x1d000 with mask 0x3fff and offset 0 becomes 0x1c000.
  gap_end -= req->length;
  gap_end -= (gap_end - req->align_offset) & req->align_mask;
  return gap_end;
}

unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) {
  if (len > TASK_SIZE) return (unsigned long)-ENOMEM;
  // A file's own placement policy arrives with file mappings.
  unsigned long (*fn)(file *, unsigned long, unsigned long, unsigned long, unsigned long) =
      current->mm->get_unmapped_area;
  addr = fn(f, addr, len, pgoff, flags);
  if (IS_ERR_VALUE(addr)) return addr;
  // The subtraction cannot wrap because len was checked against TASK_SIZE on entry, whereas addr +
  // len could.
  if (addr > TASK_SIZE - len) return (unsigned long)-ENOMEM;
  if (addr & ~PAGE_MASK) return (unsigned long)-EINVAL;
  int error = cap_mmap_addr_check(addr);
  if (error) return (unsigned long)error;
  return addr;
}

// ---------------------------------------------------------------------------
// mmap.

static bool mlock_future_check(mm_struct *mm, unsigned long flags, unsigned long len) {
  // Asks whether a new range of len bytes may be locked. Ranges without the lock flag pass at
  // once; otherwise the pages already locked count against the limit too.
  if (!(flags & VM_LOCKED)) return true;
  unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
  return locked <= task_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT || capable(CAP_IPC_LOCK);
}

// Counts the pages of the range that are mapped now. With a mapping at [0x1000,0x4000), the range
// [0x3000,0x6000) counts one.
static unsigned long count_vma_pages_range(mm_struct *mm, unsigned long addr, unsigned long end) {
  unsigned long pages = 0;
  for (vm_area_struct *m = find_vma(mm, addr); m && m->vm_start < end; m = m->vm_next)
    pages += (min(end, m->vm_end) - max(addr, m->vm_start)) >> PAGE_SHIFT;
  return pages;
}

// Step of the install for a file: the writer denial and writable-mapping
// checks, the file reference, and the file's mmap operation.
static int mmap_file_setup(mm_struct *mm, vm_area_struct *m, file *f) {
  inode *ino = file_inode(f);
  address_space *mapping = f->f_mapping;
  // Kept as a copy because the file's mmap operation may change m->vm_flags, and the counts given
  // back must match those taken.
  unsigned long flags = m->vm_flags;
  if (flags & VM_DENYWRITE) {
    // Check and decrement are one atomic step, so a writer cannot appear between them. A positive
    // count means the file is open for writing and cannot be denied.
    int c = __atomic_load_n(&ino->i_writecount, __ATOMIC_RELAXED);
    do {
      if (c > 0) return -ETXTBSY;
    } while (!__atomic_compare_exchange_n(&ino->i_writecount, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  }
  if (flags & VM_SHARED) {
    int c = __atomic_load_n(&mapping->i_mmap_writable, __ATOMIC_RELAXED);
    do {
      if (c < 0) {
        // Gives back the writer denial taken just above; without this the file would stay closed
        // to writers.
        if (flags & VM_DENYWRITE) __atomic_fetch_add(&ino->i_writecount, 1, __ATOMIC_RELAXED);
        return -EPERM;
      }
    } while (!__atomic_compare_exchange_n(&mapping->i_mmap_writable, &c, c + 1, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
  }
  m->vm_file = get_file(f);
  unsigned long start = m->vm_start;
  int err = f->f_op->mmap(f, m);
  if (!err && m->vm_start != start) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/mmap", 1640);
    }
  }
  // The temporary counts go; linking takes the lasting ones.
  if (flags & VM_SHARED) __atomic_fetch_sub(&mapping->i_mmap_writable, 1, __ATOMIC_RELAXED);
  if (flags & VM_DENYWRITE) __atomic_fetch_add(&ino->i_writecount, 1, __ATOMIC_RELAXED);
  if (err) {
    m->vm_file = nullptr;
    fput(f);
    (void)mmap_unmap_region(mm, m->vm_start, m->vm_end - m->vm_start);
  }
  return err;
}

unsigned long mmap_region_install(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                  unsigned long pgoff) {
  mm_struct *mm = current->mm;
  unsigned long pages = len >> PAGE_SHIFT;
  // On failure the pages about to be replaced are credited: mapping 10 pages over 4 existing ones
  // needs room for 6.
  if (!may_expand_vm(mm, pages)) {
    unsigned long overlap = count_vma_pages_range(mm, addr, addr + len);
    if (!may_expand_vm(mm, pages - overlap)) return (unsigned long)-ENOMEM;
  }
  vm_area_struct *prev;
  rb_node **link, *parent;
  // Clears whatever occupies the range, then searches again, because unmapping changes the tree
  // and invalidates the link position.
  while (vma_find_links(mm, addr, addr + len, &prev, &link, &parent))
    if (mmap_unmap_region(mm, addr, len)) return (unsigned long)-ENOMEM;

  long charged = 0;
  // Private writable memory may need a page of its own for every page mapped, so it is charged in
  // full. VM_ACCOUNT records this, and unmapping returns the charge by that flag.
  if ((vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE) {
    charged = (long)pages;
    if (vm_commit_check(mm, charged, cap_vm_admin(charged))) return (unsigned long)-ENOMEM;
    vm_flags |= VM_ACCOUNT;
  }
  // A range without pages has no anon_vma. If a neighbour absorbs it, no further file reference or
  // mmap call is needed, as the neighbour already has them.
  vm_area_struct *m = vma_try_merge(mm, prev, addr, addr + len, vm_flags, nullptr, f, pgoff);
  if (!m) {
    m = vm_area_alloc();
    if (!m) {
      // charged is 0 for ranges that are not accounted, so this is right on every path.
      vm_unacct_memory(charged);
      return (unsigned long)-ENOMEM;
    }
    m->vm_mm = mm;
    m->vm_start = addr;
    m->vm_end = addr + len;
    m->vm_flags = vm_flags;
    m->vm_page_prot = vm_get_page_prot(vm_flags);
    m->vm_pgoff = pgoff;
    INIT_LIST_HEAD(&m->anon_vma_chain);
    RB_CLEAR_NODE(&m->shared.rb);
    if (f) {
      int err = mmap_file_setup(mm, m, f);
      if (err) {
        vm_area_free(m);
        vm_unacct_memory(charged);
        return (unsigned long)err;
      }
      // The file's operation ran since the last search, so the link position is looked up anew.
      if (vma_find_links(mm, addr, addr + len, &prev, &link, &parent)) BUG();
      // The operation may have changed flags or start; the accounting and the return value use the
      // final ones.
      vm_flags = m->vm_flags;
      addr = m->vm_start;
    } else if (vm_flags & VM_SHARED) {
      // Shared anonymous memory lives in an unnamed tmpfs file.
      int err = shmem_zero_map_setup(m);
      if (err) {
        vm_area_free(m);
        vm_unacct_memory(charged);
        return (unsigned long)err;
      }
    }
    vma_link_all(mm, m, prev, link, parent);
  }
  mm_vm_stat_account(mm, vm_flags, f, (long)pages);
  // Special mappings are not kept locked: the flag is removed and locked_vm is left alone.
  if (vm_flags & VM_LOCKED) {
    if (!(vm_flags & VM_SPECIAL))
      mm->locked_vm += pages;
    else
      m->vm_flags &= VM_LOCKED_CLEAR_MASK;
  }
  // Last, because the protection depends on flags that the steps above may still alter.
  vma_set_page_prot(m);
  return addr;
}

// Checks the request, turns prot and flags into mapping flags and installs the range. It faults
// nothing in; a nonzero *populate tells the caller how many bytes to fault in after dropping the
// lock.
unsigned long mmap_pgoff_core(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
                              unsigned long *populate) {
  mm_struct *mm = current->mm;
  *populate = 0;
  if (!len) return (unsigned long)-EINVAL;
  if ((prot & PROT_READ) && (current->personality & 0x400000)) prot |= PROT_EXEC;
  // Without MAP_FIXED the address is a hint, rounded down to a page. A hint such as 0x10 becomes
  // 0, meaning none, while a nonzero one below the minimum is raised to it.
  if (!(flags & MAP_FIXED)) {
    addr &= PAGE_MASK;
    if (addr && addr < mmap_min_addr) addr = PAGE_ALIGN(mmap_min_addr);
  }
  len = PAGE_ALIGN(len);
  // A length within a page of the top of the number range wraps to 0 when rounded up.
  if (!len) return (unsigned long)-ENOMEM;
  if (pgoff + (len >> PAGE_SHIFT) < pgoff) return (unsigned long)-EOVERFLOW;
  if (mm->map_count > sysctl_max_map_count) return (unsigned long)-ENOMEM;
  addr = get_unmapped_area(f, addr, len, pgoff, flags);
  // Errors travel as small negative numbers, which are never page aligned: -12 ends in 0xff4. Any
  // low bit set therefore means failure.
  if (addr & ~PAGE_MASK) return addr;

  // The three prot bits have the same positions as the read, write and execute flags. The VM_MAY
  // bits state what may be enabled later, and the file checks below take some away.
  vm_flags |= (prot & 7) | mm->def_flags | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
  if (flags & MAP_GROWSDOWN) vm_flags |= VM_GROWSDOWN;
  if (flags & MAP_DENYWRITE) vm_flags |= VM_DENYWRITE;
  if (flags & MAP_LOCKED) {
    if (!can_do_mlock()) return (unsigned long)-EPERM;
    vm_flags |= VM_LOCKED;
  }
  if (!mlock_future_check(mm, vm_flags, len)) return (unsigned long)-EAGAIN;

  if (f) {
    inode *ino = file_inode(f);
    switch (flags & MAP_TYPE) {
      case MAP_SHARED:
        if ((prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE)) return (unsigned long)-EACCES;
        // Writes through a shared mapping could alter existing bytes, which an append-only file
        // forbids.
        if ((ino->i_flags & S_APPEND) && (f->f_mode & FMODE_WRITE)) return (unsigned long)-EACCES;
        vm_flags |= VM_SHARED | VM_MAYSHARE;
        // A shared mapping of a file not open for writing can never write to it, so it loses
        // VM_SHARED and is not counted in i_mmap_writable. VM_MAYSHARE stays.
        if (!(f->f_mode & FMODE_WRITE)) vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        // Shared mappings must pass the private checks as well.
        [[fallthrough]];
      case MAP_PRIVATE:
        if (!(f->f_mode & FMODE_READ)) return (unsigned long)-EACCES;
        if (f->f_path.mnt && (f->f_path.mnt->mnt_flags & MF_NOEXEC)) {
          if (vm_flags & VM_EXEC) return (unsigned long)-EPERM;
          // Also drops the right to turn on execution later.
          vm_flags &= ~VM_MAYEXEC;
        }
        if (!f->f_op->mmap) return (unsigned long)-ENODEV;
        if (vm_flags & VM_GROWSDOWN) return (unsigned long)-EINVAL;
        break;
      default:
        return (unsigned long)-EINVAL;
    }
    addr = mmap_region_install(f, addr, len, vm_flags, pgoff);
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
      *populate = len;
    return addr;
  }
  switch (flags & MAP_TYPE) {
    case MAP_SHARED:
      if (vm_flags & VM_GROWSDOWN) return (unsigned long)-EINVAL;
      // Shared anonymous memory gets its own tmpfs file, so offsets start at 0.
      pgoff = 0;
      vm_flags |= VM_SHARED | VM_MAYSHARE;
      break;
    case MAP_PRIVATE:
      // The offset equals the page number, so adjoining anonymous ranges can merge.
      pgoff = addr >> PAGE_SHIFT;
      break;
    default:
      return (unsigned long)-EINVAL;
  }
  // Mode 2 is the strict one and ignores the request to go uncharged.
  if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != 2) vm_flags |= VM_NORESERVE;
  addr = mmap_region_install(f, addr, len, vm_flags, pgoff);
  if (!IS_ERR_VALUE(addr) &&
      ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
    *populate = len;
  return addr;
}

unsigned long vm_mmap_by_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long pgoff) {
  mm_struct *mm = current->mm;
  unsigned long populate, ret;
  {
    mmap_write_guard g(mm);
    ret = mmap_pgoff_core(f, addr, len, prot, flags, 0, pgoff, &populate);
  }
  // Runs after the guard's scope has ended, so the write lock is not held while pages are faulted
  // in. A failure is ignored, as the mapping itself stands.
  if (populate) (void)mm_populate_range(ret, populate, true);
  return ret;
}

unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset) {
  // Catches an end beyond the number range before the offset is reduced to pages.
  if (offset + PAGE_ALIGN(len) < offset) return (unsigned long)-EINVAL;
  if (offset & ~PAGE_MASK) return (unsigned long)-EINVAL;
  return vm_mmap_by_pgoff(f, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff) {
  file *f = nullptr;
  if (!(flags & MAP_ANONYMOUS)) {
    f = fget((unsigned)fd);
    if (!f) return -EBADF;
  }
  if (flags & MAP_HUGETLB) {
    if (f) fput(f);
    return -EINVAL;
  }
  // User space cannot ask for writer denial; the flag still works for kernel callers of vm_mmap.
  flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
  long ret = current->mm ? (long)vm_mmap_by_pgoff(f, addr, len, prot, flags, pgoff) : -ENOMEM;
  // Drops only the lookup's reference, since a new mapping took its own.
  if (f) fput(f);
  return ret;
}

// ---------------------------------------------------------------------------
// munmap.

static void mm_unmap_region_range(mm_struct *mm, vm_area_struct *m, vm_area_struct *prev, unsigned long start,
                                  unsigned long end) {
  // m is already cut off the list, so prev->vm_next is the first mapping that remains above the
  // range.
  vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
  tlb_gather tlb;
  mmu_gather_init(&tlb, mm, start, end);
  // Recorded before pages go, or the peak would be lost.
  mm->hiwater_rss = max(mm->hiwater_rss, get_mm_rss(mm));
  zap_vma_list(&tlb, m, start, end);
  // The detached list ends at its last mapping; tables are freed only
  // between the remaining neighbours.
  pgtables_free_vmas(&tlb, m, prev ? prev->vm_end : 0, next ? next->vm_start : TASK_SIZE);
  mmu_gather_finish(&tlb, start, end);
}

// Removes every mapping in the range, splitting those that cross its edges. The mapping lock must
// be held for writing. A range with nothing mapped succeeds.
int mmap_unmap_region(mm_struct *mm, unsigned long start, unsigned long len) {
  if ((start & ~PAGE_MASK) || start > TASK_SIZE || len > TASK_SIZE - start) return -EINVAL;
  len = PAGE_ALIGN(len);
  if (!len) return -EINVAL;
  unsigned long end = start + len;
  vm_area_struct *m = find_vma(mm, start);
  if (!m || m->vm_start >= end) return 0;
  vm_area_struct *prev = m->vm_prev;
  if (m->vm_start < start) {
    // Only cutting a hole leaves one mapping more: removing [0x3000,0x4000) from [0x1000,0x6000)
    // leaves two. Trimming an end is allowed even at the limit, hence vma_split_core below.
    if (end < m->vm_end && mm->map_count >= sysctl_max_map_count) return -ENOMEM;
    int err = vma_split_core(mm, m, start, 0);
    if (err) return err;
    // m kept the part below start, so it becomes the predecessor and the new upper half is the
    // first to go.
    prev = m;
    m = m->vm_next;
  }
  vm_area_struct *last = find_vma(mm, end);
  if (last && end > last->vm_start) {
    // The new mapping takes the part below end, so last keeps the part that stays.
    int err = vma_split(mm, last, end, 1);
    if (err) return err;
  }
  // Read again because the second split may have put a new mapping in front of last, where m
  // pointed.
  m = prev ? prev->vm_next : mm->mmap;

  // Unlocking finds the pages through the page tables, so it has to precede the zapping.
  if (mm->locked_vm)
    for (vm_area_struct *t = m; t && t->vm_start < end; t = t->vm_next)
      if (t->vm_flags & VM_LOCKED) {
        mm->locked_vm -= vma_pages(t);
        munlock_mapping_range(t, t->vm_start, t->vm_end);
      }

  // Detach [m, tail) into a list of its own.
  vm_area_struct *tail = m, *tail_prev = nullptr;
  while (tail && tail->vm_start < end) {
    vma_rbtree_erase(tail, &mm->mm_rb);
    mm->map_count--;
    tail_prev = tail;
    tail = tail->vm_next;
  }
  // Cuts both ends, making the range a private list. The tail pointer is not null, because m is
  // known to start below end.
  tail_prev->vm_next = nullptr;
  m->vm_prev = nullptr;
  vma_list_join(mm, prev, tail);
  // One bump covers all detached mappings and must come before they are freed.
  seqnum_bump(mm);

  mm_unmap_region_range(mm, m, prev, start, end);

  // total_vm shrinks in the loop below, so the peak is saved first.
  mm->hiwater_vm = max(mm->hiwater_vm, mm->total_vm);
  long nr_accounted = 0;
  while (m) {
    if (m->vm_flags & VM_ACCOUNT) nr_accounted += (long)vma_pages(m);
    mm_vm_stat_account(mm, m->vm_flags, m->vm_file, -(long)vma_pages(m));
    m = vma_remove_free(m);
  }
  vm_unacct_memory(nr_accounted);
  return 0;
}

int vm_munmap(unsigned long start, unsigned long len) {
  mm_struct *mm = current->mm;
  mmap_write_guard g(mm);
  return mmap_unmap_region(mm, start, len);
}

long sys_munmap(unsigned long addr, unsigned long len) {
  if (!current->mm) return -EINVAL;
  return vm_munmap(addr, len);
}

// ---------------------------------------------------------------------------
// brk.

unsigned long mm_brk_extend(unsigned long addr, unsigned long len) {
  mm_struct *mm = current->mm;
  len = PAGE_ALIGN(len);
  // A zero length succeeds without adding anything.
  if (!len) return addr;
  unsigned long flags =
      VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;
  unsigned long r = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
  if (r & ~PAGE_MASK) return r;
  if (!mlock_future_check(mm, mm->def_flags, len)) return (unsigned long)-EAGAIN;
  vm_area_struct *prev;
  rb_node **link, *parent;
  // Anything in the way is replaced, as with a fixed mmap.
  while (vma_find_links(mm, addr, addr + len, &prev, &link, &parent))
    if (mmap_unmap_region(mm, addr, len)) return (unsigned long)-ENOMEM;
  unsigned long pages = len >> PAGE_SHIFT;
  if (!may_expand_vm(mm, pages)) return (unsigned long)-ENOMEM;
  if (mm->map_count > sysctl_max_map_count) return (unsigned long)-ENOMEM;
  if (vm_commit_check(mm, (long)pages, cap_vm_admin((long)pages))) return (unsigned long)-ENOMEM;
  // A growing heap normally extends the mapping below it. The offset is the page number, as for
  // other anonymous memory, so the two line up.
  if (!vma_try_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, addr >> PAGE_SHIFT)) {
    vm_area_struct *m = vm_area_alloc();
    if (!m) {
      vm_unacct_memory((long)pages);
      return (unsigned long)-ENOMEM;
    }
    INIT_LIST_HEAD(&m->anon_vma_chain);
    m->vm_mm = mm;
    m->vm_start = addr;
    m->vm_end = addr + len;
    m->vm_pgoff = addr >> PAGE_SHIFT;
    m->vm_flags = flags;
    m->vm_page_prot = vm_get_page_prot(flags);
    vma_link_all(mm, m, prev, link, parent);
  }
  mm->total_vm += pages;
  if (flags & VM_LOCKED) mm->locked_vm += pages;
  return addr;
}

unsigned long vm_brk(unsigned long addr, unsigned long len) {
  mm_struct *mm = current->mm;
  unsigned long r;
  {
    mmap_write_guard g(mm);
    r = mm_brk_extend(addr, len);
  }
  if ((mm->def_flags & VM_LOCKED) && !IS_ERR_VALUE(r)) (void)mm_populate_range(addr, len, true);
  return r;
}

// Refusals return the unchanged break instead of an error code, so the caller has to compare the
// result with its request.
long sys_brk(unsigned long brk) {
  mm_struct *mm = current->mm;
  if (!mm) return 0;
  bool populate = false;
  unsigned long retval, oldbrk;
  {
    mmap_write_guard g(mm);
    retval = mm->brk;
    if (brk < mm->start_brk) return (long)retval;
    unsigned long rlim = task_rlimit(RLIMIT_DATA);
    // The data segment and the heap share this limit.
    if (rlim < RLIM_INFINITY && (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlim)
      return (long)retval;
    unsigned long newbrk = PAGE_ALIGN(brk);
    oldbrk = PAGE_ALIGN(mm->brk);
    // Moves within one page need no mapping work: 0x601200 and 0x601800 both round up to 0x602000,
    // and only mm->brk changes.
    if (newbrk != oldbrk) {
      if (brk <= mm->brk) {
        if (mmap_unmap_region(mm, newbrk, oldbrk - newbrk)) return (long)retval;
      } else {
        vm_area_struct *next = find_vma(mm, oldbrk);
        // Keeps at least one free page between the heap and the next mapping.
        if (next && newbrk + PAGE_SIZE > next->vm_start) return (long)retval;
        if (mm_brk_extend(oldbrk, newbrk - oldbrk) != oldbrk) return (long)retval;
      }
    }
    // Decided under the lock, acted on after it: only growth in an address space that locks new
    // mappings needs faulting in.
    populate = newbrk > oldbrk && (mm->def_flags & VM_LOCKED);
    mm->brk = brk;
  }
  if (populate) (void)mm_populate_range(oldbrk, PAGE_ALIGN(brk) - oldbrk, true);
  return (long)brk;
}

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags) {
  (void)flags;
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING
           "mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
           "Documentation/vm/remap_file_pages.txt.\n",
           current->comm, current->pid);
  }
  if (prot) return -EINVAL;
  start &= PAGE_MASK;
  size &= PAGE_MASK;
  // Catches both a zero size and a range that wraps.
  if (start + size <= start) return -EINVAL;
  if (pgoff + (size >> PAGE_SHIFT) < pgoff) return -EINVAL;
  mm_struct *mm = current->mm;
  if (!mm) return -EINVAL;
  mmap_write_guard g(mm);
  vm_area_struct *m = find_vma(mm, start);
  // Only shared file mappings qualify, and none can exist before files
  // can be mapped.
  if (!m || !(m->vm_flags & VM_SHARED) || m->vm_start > start) return -EINVAL;
  return -EINVAL;
}

// ---------------------------------------------------------------------------
// Stack growth.

int vma_expand_down(vm_area_struct *m, unsigned long addr) {
  mm_struct *mm = m->vm_mm;
  addr &= PAGE_MASK;
  int error = cap_mmap_addr_check(addr);
  if (error) return error;
  // Comes before everything that relies on m->anon_vma, whose root lock guards the change below.
  if (anon_vma_attach(m)) return -ENOMEM;
  // The mapping already reaches this address, so there is nothing to charge.
  if (addr >= m->vm_start) return 0;
  unsigned long size = m->vm_end - addr;
  unsigned long grow = (m->vm_start - addr) >> PAGE_SHIFT;
  // The offset falls with the start and must not pass below 0.
  if (grow > m->vm_pgoff) return -ENOMEM;
  if (!may_expand_vm(mm, grow)) return -ENOMEM;
  unsigned long limit = task_rlimit(RLIMIT_STACK);
  // One page of a downward-growing mapping is not counted: a size of 0x21000 still passes a limit
  // of 0x20000.
  if (size - ((size && (m->vm_flags & VM_GROWSDOWN)) ? PAGE_SIZE : 0) > limit) return -ENOMEM;
  if ((m->vm_flags & VM_LOCKED) && mm->locked_vm + grow > task_rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT &&
      !capable(CAP_IPC_LOCK))
    return -ENOMEM;
  // The charge is the last step that can fail, so no path has to return it.
  if ((m->vm_flags & VM_ACCOUNT) && vm_commit_check(mm, (long)grow, cap_vm_admin((long)grow))) return -ENOMEM;
  anon_vma *root = m->anon_vma->root;
  down_write(&root->lock);
  {
    spin_lock_irqsave_guard g(&mm->page_table_lock);
    if (m->vm_flags & VM_LOCKED) mm->locked_vm += grow;
    mm_vm_stat_account(mm, m->vm_flags, m->vm_file, (long)grow);
    // As in vma_adjust_range, the entries leave their trees while the range changes. Start and
    // offset drop together, so existing pages keep their offsets: 0x7000 with offset 7 grown by 2
    // pages becomes 0x5000 with offset 5.
    anon_vma_chains_remove(m);
    m->vm_start = addr;
    m->vm_pgoff -= grow;
    anon_vma_chains_insert(m);
    vma_gap_update(m);
  }
  up_write(&root->lock);
  return 0;
}

int vma_grow_stack(vm_area_struct *m, unsigned long addr) {
  vm_area_struct *prev = m->vm_prev;
  // Refuses to grow right up against an ordinary mapping, which would leave no gap to catch an
  // overrun. Another downward-growing mapping may adjoin.
  if (prev && prev->vm_end == (addr & PAGE_MASK) && !(prev->vm_flags & VM_GROWSDOWN)) return -ENOMEM;
  return vma_expand_down(m, addr);
}

vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr) {
  addr &= PAGE_MASK;
  vm_area_struct *m = find_vma(mm, addr);
  if (!m) return nullptr;
  if (m->vm_start <= addr) return m;
  if (!(m->vm_flags & VM_GROWSDOWN)) return nullptr;
  // Saved because growing moves vm_start; only the new part from addr up to here needs faulting in
  // for a locked stack.
  unsigned long start = m->vm_start;
  if (vma_grow_stack(m, addr)) return nullptr;
  if (m->vm_flags & VM_LOCKED) (void)populate_vma_range(m, addr, start, nullptr);
  return m;
}

// ---------------------------------------------------------------------------
// Special mappings.

static int special_mapping_page_fault(vm_area_struct *m, vm_fault_request *req) {
  const special_mapping_desc *d = (const special_mapping_desc *)m->vm_private_data;
  page **pages = d->pages;
  // The page array ends with a null entry, and the walk never goes past it. With pages A and B,
  // index 1 gives B and index 2 stops at the null and raises SIGBUS.
  for (unsigned long pgoff = req->pgoff - m->vm_pgoff; pgoff && *pages; pgoff--) pages++;
  if (!*pages) return VM_FAULT_SIGBUS;
  // The fault result carries its own reference, so the array's one stays intact.
  get_page(*pages);
  req->result_page = *pages;
  return 0;
}
// Does nothing, but its presence makes is_mergeable reject these mappings, so each keeps its own
// private data.
static void special_mapping_close(vm_area_struct *) {}
static const char *special_mapping_name(vm_area_struct *m) {
  return ((const special_mapping_desc *)m->vm_private_data)->name;
}

constinit const vm_ops special_mapping_ops = {
    .close = special_mapping_close, .fault = special_mapping_page_fault, .name = special_mapping_name};

// Returns an error pointer on failure, never null. priv is stored as a pointer, so it has to
// outlive the mapping.
vm_area_struct *special_mapping_create(mm_struct *mm, unsigned long addr, unsigned long len,
                                       unsigned long flags, void *priv, const vm_ops *ops) {
  vm_area_struct *m = vm_area_alloc();
  if (!m) return (vm_area_struct *)ERR_PTR(-ENOMEM);
  INIT_LIST_HEAD(&m->anon_vma_chain);
  m->vm_mm = mm;
  m->vm_start = addr;
  m->vm_end = addr + len;
  m->vm_flags = flags | mm->def_flags | VM_DONTEXPAND;
  m->vm_page_prot = vm_get_page_prot(m->vm_flags);
  m->vm_ops = ops;
  m->vm_private_data = priv;
  // m is not linked anywhere if this fails, so freeing the record is enough. With operations set,
  // the offset stays 0, which the fault handler's index relies on.
  int err = mm_insert_vma(mm, m);
  if (err) {
    vm_area_free(m);
    return (vm_area_struct *)ERR_PTR(err);
  }
  mm->total_vm += len >> PAGE_SHIFT;
  return m;
}

vm_area_struct *special_mapping_install(mm_struct *mm, unsigned long addr, unsigned long len,
                                        unsigned long flags, const special_mapping_desc *desc) {
  return special_mapping_create(mm, addr, len, flags, const_cast<special_mapping_desc *>(desc),
                                &special_mapping_ops);
}

// ---------------------------------------------------------------------------
// Teardown at the last user.

void mm_exit_teardown(mm_struct *mm) {
  // Locked pages are released first, while the page tables still lead to them.
  if (mm->locked_vm)
    for (vm_area_struct *m = mm->mmap; m; m = m->vm_next)
      if (m->vm_flags & VM_LOCKED) munlock_mapping_range(m, m->vm_start, m->vm_end);
  vm_area_struct *m = mm->mmap;
  if (!m) return;
  tlb_gather tlb;
  mmu_gather_init(&tlb, mm, 0, ~0ul);
  zap_vma_list(&tlb, m, 0, ~0ul);
  pgtables_free_vmas(&tlb, m, 0, TASK_SIZE);
  mmu_gather_finish(&tlb, 0, ~0ul);
  long nr_accounted = 0;
  // The mappings are not detached one by one. The whole tree is dropped afterwards, so nothing may
  // search it during this loop.
  while (m) {
    if (m->vm_flags & VM_ACCOUNT) nr_accounted += (long)vma_pages(m);
    m = vma_remove_free(m);
  }
  mm->mmap = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->map_count = 0;
  vm_unacct_memory(nr_accounted);
}

// ---------------------------------------------------------------------------
// The interval tree of a file's mappings. Its node lives in the mapping's
// shared part, so the tree works on that part and hands back the mapping.

namespace {

// Overlays the shared member of vm_area_struct, so the order of fields must match it; the
// assertion below checks only the size.
struct shared_part {
  rb_node rb;
  unsigned long rb_subtree_last;
};
static_assert(sizeof(shared_part) == sizeof(vm_area_struct::shared));

// Steps back from the embedded part to the mapping around it, so s must really be a mapping's
// shared member.
vm_area_struct *vma_of_shared(const shared_part *s) {
  return (vm_area_struct *)((const char *)s - offsetof(vm_area_struct, shared));
}
unsigned long shared_first(const shared_part *s) { return vma_itree_first(vma_of_shared(s)); }
unsigned long shared_last(const shared_part *s) { return vma_itree_last(vma_of_shared(s)); }
using file_itree =
    interval_tree<shared_part, &shared_part::rb, &shared_part::rb_subtree_last, shared_first, shared_last>;

shared_part *part(vm_area_struct *m) { return (shared_part *)&m->shared; }

}  // namespace

void vma_itree_insert(vm_area_struct *m, rb_root *root) { file_itree::insert(part(m), root); }
void vma_itree_remove(vm_area_struct *m, rb_root *root) { file_itree::remove(part(m), root); }
void vma_itree_insert_after(vm_area_struct *m, vm_area_struct *prev, rb_root *root) {
  file_itree::insert_after(part(m), part(prev), root);
}
// Starts a walk over the mappings that overlap first to last, both included. Null means there are
// none.
vm_area_struct *vma_itree_iter_first(rb_root *root, unsigned long first, unsigned long last) {
  shared_part *s = file_itree::iter_first(root, first, last);
  return s ? vma_of_shared(s) : nullptr;
}
// Continues from m, which must still be in the tree; pass the same bounds as to the first call.
vm_area_struct *vma_itree_iter_next(vm_area_struct *m, unsigned long first, unsigned long last) {
  shared_part *s = file_itree::iter_next(part(m), first, last);
  return s ? vma_of_shared(s) : nullptr;
}
