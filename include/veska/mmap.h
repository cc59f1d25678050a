// Mapping operations of user address spaces: lookup and the mapping
// primitives, the mapping system calls, page tables and faults, unmapping
// and the fork copy, and the address-space lifecycle. Callers hold the
// mapping lock as each group says.
#pragma once
#include <veska/interval_tree.h>
#include <veska/mm_struct.h>
#include <veska/util.h>

struct task_struct;
struct special_mapping_desc;
struct address_space;

// Settings (/proc/sys/vm and kernel).
extern int sysctl_max_map_count;
// vm.legacy_va_layout: place mappings bottom-up (arch/mips/mm/mmap.cpp).
extern int legacy_va_layout;
extern unsigned long sysctl_user_reserve_kbytes;
extern unsigned long sysctl_admin_reserve_kbytes;
extern int randomize_va_space;
extern unsigned long mmap_min_addr;
// vm.mmap_min_addr as written; its handler needs CAP_SYS_RAWIO to write
// and makes it the effective mmap_min_addr.
extern unsigned long dac_mmap_min_addr;
struct sysctl_table;
int mmap_min_addr_handler(sysctl_table *t, int write, char *ubuf, size_t *lenp, loff_t *ppos);
extern unsigned long zero_pfn;
extern unsigned long fault_around_bytes;
[[nodiscard]] int fault_around_bytes_set(u64 val);
int norandmaps_option(char *value);
void vm_area_cache_setup();

// o32 mmap flags and protections.
constexpr unsigned long MAP_SHARED = 0x1, MAP_PRIVATE = 0x2, MAP_TYPE = 0xf, MAP_FIXED = 0x10;
constexpr unsigned long MAP_NORESERVE = 0x400, MAP_ANONYMOUS = 0x800, MAP_GROWSDOWN = 0x1000;
constexpr unsigned long MAP_DENYWRITE = 0x2000, MAP_EXECUTABLE = 0x4000, MAP_LOCKED = 0x8000;
constexpr unsigned long MAP_POPULATE = 0x10000, MAP_NONBLOCK = 0x20000, MAP_HUGETLB = 0x80000;
constexpr unsigned long PROT_READ = 0x1, PROT_WRITE = 0x2, PROT_EXEC = 0x4, PROT_SEM = 0x10;
constexpr unsigned long PROT_GROWSDOWN = 0x1000000, PROT_GROWSUP = 0x2000000;

// Lookup and linking (mapping lock held).
vm_area_struct *find_vma(mm_struct *mm, unsigned long addr);
vm_area_struct *find_vma_prev(mm_struct *mm, unsigned long addr, vm_area_struct **pprev);
vm_area_struct *vmacache_lookup(mm_struct *mm, unsigned long addr);
void vmacache_store(unsigned long addr, vm_area_struct *m);
void vmacache_flush_threads(mm_struct *mm);
// A task that takes another address space (exec, a borrowing kernel
// thread) forgets the mappings of the old one.
void vmacache_flush(task_struct *t);
int vma_find_links(mm_struct *mm, unsigned long start, unsigned long end, vm_area_struct **pprev,
                   rb_node ***rb_link, rb_node **rb_parent);
void vma_link_all(mm_struct *mm, vm_area_struct *m, vm_area_struct *prev, rb_node **link, rb_node *parent);
[[nodiscard]] int mm_insert_vma(mm_struct *mm, vm_area_struct *m);
void vma_rbtree_erase(vm_area_struct *m, rb_root *root);
void vma_unlink_file(vm_area_struct *m);
vm_area_struct *vma_remove_free(vm_area_struct *m);
vm_area_struct *vma_try_merge(mm_struct *mm, vm_area_struct *prev, unsigned long start, unsigned long end,
                              unsigned long flags, anon_vma *av, file *f, unsigned long pgoff);
[[nodiscard]] int vma_adjust_range(vm_area_struct *m, unsigned long start, unsigned long end,
                                   unsigned long pgoff, vm_area_struct *insert);
[[nodiscard]] int vma_split(mm_struct *mm, vm_area_struct *m, unsigned long addr, int new_below);
[[nodiscard]] int vma_split_core(mm_struct *mm, vm_area_struct *m, unsigned long addr, int new_below);
vm_area_struct *vma_copy_to(vm_area_struct **mp, unsigned long addr, unsigned long len, unsigned long pgoff,
                            bool *need_rmap_locks);
vm_area_struct *vm_area_alloc();
void vm_area_free(vm_area_struct *m);
// The gaps below each subtree's mappings, checked from scratch (tests).
bool vma_tree_check(mm_struct *mm);

// The interval tree of the mappings of one file (its address_space's
// root), by page range; the file layer links mappings into it.
static inline unsigned long vma_itree_first(const vm_area_struct *m) { return m->vm_pgoff; }
static inline unsigned long vma_itree_last(const vm_area_struct *m) { return m->vm_pgoff + vma_pages(m) - 1; }
void vma_itree_insert(vm_area_struct *m, rb_root *root);
void vma_itree_remove(vm_area_struct *m, rb_root *root);
void vma_itree_insert_after(vm_area_struct *m, vm_area_struct *prev, rb_root *root);
vm_area_struct *vma_itree_iter_first(rb_root *root, unsigned long first, unsigned long last);
vm_area_struct *vma_itree_iter_next(vm_area_struct *m, unsigned long first, unsigned long last);

// Accounting and protection.
[[nodiscard]] int vm_commit_check(mm_struct *mm, long pages, bool administrator);
void vm_unacct_memory(long pages);
long vm_memory_committed();
void mm_vm_stat_account(mm_struct *mm, unsigned long flags, file *f, long pages);
u32 vm_get_page_prot(unsigned long flags);
u32 vm_prot_modify(u32 old_prot, unsigned long flags);
void vma_set_page_prot(vm_area_struct *m);
bool vma_wants_write_notify(vm_area_struct *m);
bool may_expand_vm(mm_struct *mm, unsigned long npages);
void mm_exit_teardown(mm_struct *mm);

// Mapping system calls and their kernel forms.
struct vm_gap_request {
  unsigned long flags;  // bit 0: top-down
  unsigned long length;
  unsigned long low_limit, high_limit;
  unsigned long align_mask, align_offset;
};
constexpr unsigned long VM_UNMAPPED_AREA_TOPDOWN = 1;
unsigned long vma_gap_search_up(const vm_gap_request *req);
unsigned long vma_gap_search_down(const vm_gap_request *req);
unsigned long get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags);
unsigned long mmap_pgoff_core(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                              unsigned long flags, unsigned long vm_flags, unsigned long pgoff,
                              unsigned long *populate);
unsigned long mmap_region_install(file *f, unsigned long addr, unsigned long len, unsigned long vm_flags,
                                  unsigned long pgoff);
unsigned long vm_mmap_by_pgoff(file *f, unsigned long addr, unsigned long len, unsigned long prot,
                               unsigned long flags, unsigned long pgoff);
unsigned long vm_mmap(file *f, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset);
[[nodiscard]] int mmap_unmap_region(mm_struct *mm, unsigned long start, unsigned long len);
int vm_munmap(unsigned long start, unsigned long len);
unsigned long mm_brk_extend(unsigned long addr, unsigned long len);
unsigned long vm_brk(unsigned long addr, unsigned long len);
vm_area_struct *find_extend_vma(mm_struct *mm, unsigned long addr);
[[nodiscard]] int vma_grow_stack(vm_area_struct *m, unsigned long addr);
[[nodiscard]] int vma_expand_down(vm_area_struct *m, unsigned long addr);

struct special_mapping_desc {
  const char *name;
  page **pages;  // null-terminated
};
extern const vm_ops special_mapping_ops;
vm_area_struct *special_mapping_create(mm_struct *mm, unsigned long addr, unsigned long len,
                                       unsigned long flags, void *priv, const vm_ops *ops);
vm_area_struct *special_mapping_install(mm_struct *mm, unsigned long addr, unsigned long len,
                                        unsigned long flags, const special_mapping_desc *desc);

extern "C" {
long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
long sys_munmap(unsigned long addr, unsigned long len);
long sys_brk(unsigned long brk);
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);
long sys_mprotect(unsigned long start, unsigned long len, unsigned long prot);
long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr);
long sys_msync(unsigned long start, unsigned long len, unsigned long flags);
long sys_mincore(unsigned long start, unsigned long len, unsigned long vec);
long sys_mlock(unsigned long start, unsigned long len);
long sys_mlock2(unsigned long start, unsigned long len, unsigned long flags);
long sys_munlock(unsigned long start, unsigned long len);
long sys_mlockall(unsigned long flags);
long sys_munlockall();
long sys_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, unsigned long offset);
long sys_mips_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                    unsigned long fd, unsigned long pgoff);
}
[[nodiscard]] int vma_change_protection_fixup(vm_area_struct *m, vm_area_struct **pprev, unsigned long start,
                                              unsigned long end, unsigned long newflags);
unsigned long pte_range_change_prot(vm_area_struct *m, unsigned long start, unsigned long end, u32 prot,
                                    bool dirty_accountable);
bool can_do_mlock();
struct uid_record;
bool user_shm_lock_account(size_t size, uid_record *user);
void user_shm_unlock_account(size_t size, uid_record *user);
[[nodiscard]] int mlock_fixup_range(vm_area_struct *m, vm_area_struct **pprev, unsigned long start,
                                    unsigned long end, unsigned long newflags);
// Page-level locking state. page_mlock_set and page_munlock_one want the
// page locked; page_munlock_one answers 1 when the page was locked in memory.
void page_mlock_set(page *p);
void page_mlock_clear(page *p);
int page_munlock_one(page *p);
// Clears the mapping's locked bits and returns the range's pages to the
// evictable lists unless another locked mapping holds them.
void munlock_mapping_range(vm_area_struct *m, unsigned long start, unsigned long end);

// Page tables and faults.
[[nodiscard]] int pte_table_alloc(mm_struct *mm, pgd_t *pgd_entry);
pte_t *pte_offset(mm_struct *mm, unsigned long addr);  // null when no table
page *pte_to_normal_page(vm_area_struct *m, unsigned long addr, pte_t pte);
fault_result handle_mm_fault(mm_struct *mm, vm_area_struct *m, unsigned long addr, unsigned flags);
void fault_install_pte(vm_area_struct *m, unsigned long addr, page *p, pte_t *slot, bool write, bool anon);
int fault_call_handler(vm_area_struct *m, unsigned long addr, unsigned long pgoff, unsigned flags, page *cow,
                       page **out);
int fault_page_mkwrite(vm_area_struct *m, page *p, unsigned long addr);
bool pte_set_access_flags(vm_area_struct *m, unsigned long addr, pte_t *slot, pte_t entry, bool dirty);
bool pte_clear_young_flush(vm_area_struct *m, unsigned long addr, pte_t *slot);
pte_t pte_clear_flush(vm_area_struct *m, unsigned long addr, pte_t *slot);
void set_pte_at(mm_struct *mm, unsigned long addr, pte_t *slot, pte_t pte);
void pte_clear(mm_struct *mm, unsigned long addr, pte_t *slot);
void pte_report_bad(vm_area_struct *m, unsigned long addr, pte_t pte, page *p);
void pmd_report_bad(pgd_t *pgd_entry);
static inline bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }
unsigned long zero_pfn_for(unsigned long addr);

// Unmapping and copying.
// Pages unmapped under a gather are freed only after its TLB flush.
struct tlb_gather_batch {
  tlb_gather_batch *next;
  unsigned nr, max;
  page **pages;  // the local batch's own slots, or the rest of its page
};
constexpr unsigned TLB_GATHER_LOCAL = 8, TLB_GATHER_MAX_BATCHES = 9;
struct tlb_gather {
  mm_struct *mm;
  unsigned long start, end;
  bool fullmm, need_flush_all;
  tlb_gather_batch *active;
  tlb_gather_batch local;
  page *local_pages[TLB_GATHER_LOCAL];
  unsigned batch_count;
};
void mmu_gather_init(tlb_gather *tlb, mm_struct *mm, unsigned long start, unsigned long end);
int mmu_gather_add_page(tlb_gather *tlb, page *p);
void mmu_gather_flush(tlb_gather *tlb);
void mmu_gather_free_batches(tlb_gather *tlb);
void mmu_gather_finish(tlb_gather *tlb, unsigned long start, unsigned long end);
void zap_vma_list(tlb_gather *tlb, vm_area_struct *m, unsigned long start, unsigned long end);
// With `only`, just the pages of that file go; private copies stay.
void zap_vma_range(tlb_gather *tlb, vm_area_struct *m, unsigned long start, unsigned long end,
                   const address_space *only = nullptr);
void zap_vma_range_single(vm_area_struct *m, unsigned long start, unsigned long size,
                          const address_space *only = nullptr);
void pgtables_free_vmas(tlb_gather *tlb, vm_area_struct *m, unsigned long floor, unsigned long ceiling);
void pgtables_free_range(tlb_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                         unsigned long ceiling);
[[nodiscard]] int pagetables_copy_range(mm_struct *dst, mm_struct *src, vm_area_struct *m);
unsigned long pagetables_move_range(vm_area_struct *m, unsigned long old_addr, vm_area_struct *new_m,
                                    unsigned long new_addr, unsigned long len, bool need_rmap_locks);

// Raw frames, driver pages and remote access.
[[nodiscard]] int remap_pfn_range(vm_area_struct *m, unsigned long addr, unsigned long pfn,
                                  unsigned long size, u32 prot);
[[nodiscard]] int vm_iomap_memory(vm_area_struct *m, phys_addr_t start, unsigned long len);
[[nodiscard]] int vm_insert_page(vm_area_struct *m, unsigned long addr, page *p);
[[nodiscard]] int vm_insert_pfn(vm_area_struct *m, unsigned long addr, unsigned long pfn);
[[nodiscard]] int vm_insert_mixed(vm_area_struct *m, unsigned long addr, unsigned long pfn);
int zap_vma_ptes(vm_area_struct *m, unsigned long addr, unsigned long size);
[[nodiscard]] int follow_pfn(vm_area_struct *m, unsigned long addr, unsigned long *pfn);
int apply_to_page_range(mm_struct *mm, unsigned long addr, unsigned long size,
                        int (*fn)(pte_t *slot, page *table, unsigned long addr, void *data), void *data);
int mm_access_remote(mm_struct *mm, unsigned long addr, void *buf, int len, int write);
int task_access_vm(task_struct *tsk, unsigned long addr, void *buf, int len, int write);
void vma_print_addr(const char *prefix, unsigned long addr);
[[nodiscard]] int remap_vmalloc_range_partial(vm_area_struct *m, unsigned long uaddr, void *kaddr,
                                              unsigned long size);
[[nodiscard]] int remap_vmalloc_range(vm_area_struct *m, void *addr, unsigned long pgoff);
address_space *page_get_mapping(page *p);
struct frame_vector;
int get_vaddr_frames(unsigned long start, unsigned nr_frames, bool write, bool force, frame_vector *vec);
void put_vaddr_frames(frame_vector *vec);

// Pinning and walks.
long __get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned gup_flags, page **pages, vm_area_struct **vmas, int *locked);
long get_user_pages(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages, int write,
                    int force, page **pages, vm_area_struct **vmas);
long get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                             int write, int force, page **pages);
long get_user_pages_locked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                           int write, int force, page **pages, int *locked);
long __get_user_pages_unlocked(task_struct *tsk, mm_struct *mm, unsigned long start, unsigned long nr_pages,
                               int write, int force, page **pages, unsigned gup_flags);
page *gup_follow_page(vm_area_struct *m, unsigned long addr, unsigned flags, unsigned *page_mask);
[[nodiscard]] int user_fault_fixup(task_struct *tsk, mm_struct *mm, unsigned long address,
                                   unsigned fault_flags);
page *core_dump_get_page(unsigned long addr);
// The walker's callbacks; the walker sets vma to the mapping of the piece
// (none for holes outside mappings).
struct page_walk_ops {
  int (*pmd_entry)(pgd_t *pgd, unsigned long start, unsigned long end, page_walk_ops *ops);
  int (*pte_entry)(pte_t *slot, unsigned long start, unsigned long end, page_walk_ops *ops);
  int (*pte_hole)(unsigned long start, unsigned long end, page_walk_ops *ops);
  int (*hugetlb_entry)(pte_t *slot, unsigned long start, unsigned long end, page_walk_ops *ops);
  int (*test_walk)(unsigned long start, unsigned long end, page_walk_ops *ops);
  mm_struct *mm;
  vm_area_struct *vma;
  void *private_data;
};
[[nodiscard]] int pagewalk_range(unsigned long start, unsigned long end, page_walk_ops *ops);
long populate_vma_range(vm_area_struct *m, unsigned long start, unsigned long end, int *locked);
int mm_populate_range(unsigned long start, unsigned long len, bool ignore_errors);
void use_mm(mm_struct *mm);
void unuse_mm(mm_struct *mm);
constexpr unsigned FOLL_WRITE = 0x1, FOLL_TOUCH = 0x2, FOLL_GET = 0x4, FOLL_DUMP = 0x8, FOLL_FORCE = 0x10;
constexpr unsigned FOLL_NOWAIT = 0x20, FOLL_POPULATE = 0x40, FOLL_HWPOISON = 0x100, FOLL_NUMA = 0x200;
constexpr unsigned FOLL_TRIED = 0x800, FOLL_MLOCK = 0x1000, FOLL_COW = 0x4000;

// Address-space lifecycle.
void mm_cache_setup();
void kernel_stack_account(void *stack, int delta);
void user_page_release(page *p);
long get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);
int __get_user_pages_fast(unsigned long start, int nr_pages, int write, page **pages);
mm_struct *mm_create();
mm_struct *mm_init_for(mm_struct *mm, task_struct *owner);
mm_struct *dup_mm(task_struct *tsk);
void mmput(mm_struct *mm);
void mmget(mm_struct *mm);
void mmgrab(mm_struct *mm);
void mmdrop(mm_struct *mm);
void __mmdrop(mm_struct *mm);
mm_struct *get_task_mm(task_struct *task);
// Whether the mapping contains the task's user stack pointer.
bool vma_holds_task_stack(const vm_area_struct *vma, task_struct *task);
// The address space of task for one who reads or changes it (mode: the
// ptrace access modes), with a user reference; none when the task has
// none; -EACCES when the caller may not, -EINTR when a fatal signal came
// while waiting for the task's exec to finish.
[[nodiscard]] mm_struct *task_mm_access(task_struct *task, unsigned int mode);
// The program file an address space runs, with a reference the caller
// drops with fput; none when there is none.
[[nodiscard]] file *get_mm_exe_file(mm_struct *mm);
[[nodiscard]] file *get_task_exe_file(task_struct *task);
// Replaces the address space's program file (a reference is taken on the
// new one, the old one's is dropped).
void mm_set_exe_file(mm_struct *mm, file *new_exe);
void switch_mm(mm_struct *prev, mm_struct *next, task_struct *task);
// Architecture hooks.
pgd_t *pgd_alloc(mm_struct *mm);
void pgd_free(mm_struct *mm, pgd_t *pgd);
void mips_mmap_choose_layout(mm_struct *mm);
unsigned long mips_mmap_random_offset();
unsigned long mips_brk_randomize(mm_struct *mm);
unsigned long arch_get_unmapped_area(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
unsigned long arch_get_unmapped_area_topdown(file *f, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags);
