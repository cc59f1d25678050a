// Reverse mapping of anonymous pages. Every anonymous page points at the
// anon_vma of the mapping that created it; every mapping that may hold
// copies of such pages (after fork, split or move) is joined to that
// anon_vma by an anon_vma_chain record in the anon_vma's interval tree.
// A fork family shares the root's lock.
#pragma once
#include <veska/interval_tree.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/mm_struct.h>

struct anon_vma {
  anon_vma *root;   // the top of the fork family: its lock guards all
  rwsem lock;       // only the root's is used
  int refcount;     // pinning readers, children to their root, 1 for the creator
  unsigned degree;  // mappings using it as their own plus child anon_vmas
  anon_vma *parent;
  rb_root rb_root_chains;  // of anon_vma_chain, by the mapping's page range
};

struct anon_vma_chain {
  vm_area_struct *vma;
  anon_vma *av;
  list_head same_vma;  // in the mapping's list, newest first
  rb_node rb;
  unsigned long rb_subtree_last;
};

static inline unsigned long avc_first(const anon_vma_chain *c) { return c->vma->vm_pgoff; }
static inline unsigned long avc_last(const anon_vma_chain *c) {
  return c->vma->vm_pgoff + vma_pages(c->vma) - 1;
}
using anon_vma_itree =
    interval_tree<anon_vma_chain, &anon_vma_chain::rb, &anon_vma_chain::rb_subtree_last, avc_first, avc_last>;

// Results of a walk step.
enum rmap_result { SWAP_SUCCESS = 0, SWAP_AGAIN = 1, SWAP_FAIL = 2, SWAP_MLOCK = 3 };
// What an unmap walk does: TTU_* bits.
using unmap_flags = unsigned;
constexpr unsigned TTU_UNMAP = 1, TTU_MIGRATION = 2, TTU_MUNLOCK = 4, TTU_IGNORE_MLOCK = 0x100,
                   TTU_IGNORE_ACCESS = 0x200;

struct rmap_walk_ctl {
  void *arg;
  int (*rmap_one)(page *p, vm_area_struct *m, unsigned long addr, void *arg);
  bool (*done)(page *p);
  anon_vma *(*anon_lock)(page *p);
  bool (*invalid_vma)(vm_area_struct *m, void *arg);
};

void anon_vma_cache_setup();
// A mapping's first write fault gives it an anon_vma; every later fault
// only finds it there, without a call.
[[nodiscard]] int anon_vma_attach_new(vm_area_struct *m);
[[nodiscard]] static inline int anon_vma_attach(vm_area_struct *m) {
  return m->anon_vma ? 0 : anon_vma_attach_new(m);
}
[[nodiscard]] int anon_vma_clone_chains(vm_area_struct *dst, vm_area_struct *src);
[[nodiscard]] int anon_vma_prepare_fork(vm_area_struct *child, vm_area_struct *parent);
void anon_vma_unlink_all(vm_area_struct *m);
anon_vma *anon_vma_find_mergeable(vm_area_struct *m);
void anon_vma_put_free(anon_vma *av);
// The mapping's chain records leave and re-enter their trees around a
// change of its bounds or offset.
void anon_vma_chains_remove(vm_area_struct *m);
void anon_vma_chains_insert(vm_area_struct *m);

void page_anon_rmap_add_new(page *p, vm_area_struct *m, unsigned long addr);
// page_anon_rmap_set_new in two steps, for a fault that masks interrupts
// later anyway: the record's fields, and the count under that mask.
static inline void page_anon_rmap_set_new_uncounted(page *p, vm_area_struct *m, unsigned long addr) {
  p->_mapcount = 0;
  p->mapping = (address_space *)((uintptr_t)m->anon_vma + 1);
  p->index = ((addr - m->vm_start) >> PAGE_SHIFT) + m->vm_pgoff;
}
static inline void page_anon_rmap_count_new_irqs_off(page *p) {
  __mod_zone_page_state(page_zone(p), NR_ANON_PAGES, 1);
}
// page_anon_rmap_add_new but the swap-backed flag, for a fault that sets it
// together with the page's other new flags in one store: map count 0, the
// zone's and the system's anonymous pages with interrupts masked, the
// anon_vma word and the index. The page is the fault's own until its entry
// is written.
static inline void page_anon_rmap_set_new(page *p, vm_area_struct *m, unsigned long addr) {
  p->_mapcount = 0;
  {
    irq_save_guard g;
    page_anon_rmap_count_new_irqs_off(p);
  }
  p->mapping = (address_space *)((uintptr_t)m->anon_vma + 1);
  p->index = ((addr - m->vm_start) >> PAGE_SHIFT) + m->vm_pgoff;
}
void page_anon_rmap_add(page *p, vm_area_struct *m, unsigned long addr);
void page_anon_rmap_add_ex(page *p, vm_area_struct *m, unsigned long addr, bool exclusive);
void page_file_rmap_add(page *p);
void page_rmap_remove(page *p);
void page_anon_rmap_move(page *p, vm_area_struct *m, unsigned long addr);
long page_address_in_mapping(page *p, vm_area_struct *m);
anon_vma *page_anon_vma(page *p);
anon_vma *anon_vma_lock_page_read(page *p);
int rmap_walk_page(page *p, rmap_walk_ctl *ctl);
int page_count_references(page *p, int locked, void *filter, unsigned long *vm_flags);
int page_mkclean(page *p);
rmap_result page_unmap_all(page *p, unmap_flags flags);
int page_munlock_walk(page *p);
static inline bool PageAnon(const page *p) { return (uintptr_t)p->mapping & 1; }
static inline int page_mapcount(const page *p) { return p->_mapcount + 1; }
