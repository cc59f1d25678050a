// A user address space and its mappings. An address space keeps its
// mappings twice: a sorted, doubly linked list and a red-black tree keyed by
// address whose nodes also carry the largest gap below any mapping of
// their subtree, so a free range is found in O(log n). Both change only
// under the address space's mapping lock held for writing; faults and
// lookups hold it for reading.
#pragma once
#include <veska/list.h>
#include <veska/rbtree.h>
#include <veska/rwsem.h>
#include <veska/spinlock.h>
#include <veska/types.h>
#include <mips/mmu_context.h>
#include <mips/pgtable.h>

struct anon_vma;
struct binfmt;
struct core_state;
struct file;
struct page;
struct mm_struct;
struct vm_area_struct;

// Mapping flags; the low four bits index the protection table.
constexpr unsigned long VM_READ = 0x1, VM_WRITE = 0x2, VM_EXEC = 0x4, VM_SHARED = 0x8;
constexpr unsigned long VM_MAYREAD = 0x10, VM_MAYWRITE = 0x20, VM_MAYEXEC = 0x40, VM_MAYSHARE = 0x80;
constexpr unsigned long VM_GROWSDOWN = 0x100, VM_PFNMAP = 0x400, VM_DENYWRITE = 0x800;
constexpr unsigned long VM_LOCKED = 0x2000, VM_IO = 0x4000, VM_SEQ_READ = 0x8000, VM_RAND_READ = 0x10000;
constexpr unsigned long VM_DONTCOPY = 0x20000, VM_DONTEXPAND = 0x40000, VM_LOCKONFAULT = 0x80000;
constexpr unsigned long VM_ACCOUNT = 0x100000, VM_NORESERVE = 0x200000, VM_HUGETLB = 0x400000;
constexpr unsigned long VM_DONTDUMP = 0x4000000, VM_MIXEDMAP = 0x10000000;
// Never merged with a neighbour.
constexpr unsigned long VM_SPECIAL = VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP;
static_assert(VM_SPECIAL == 0x10044400);
constexpr unsigned long VM_LOCKED_CLEAR_MASK = ~(VM_LOCKED | VM_LOCKONFAULT);

// Fault flags given to handle_mm_fault.
constexpr unsigned FAULT_FLAG_WRITE = 0x1, FAULT_FLAG_MKWRITE = 0x2, FAULT_FLAG_ALLOW_RETRY = 0x4;
constexpr unsigned FAULT_FLAG_RETRY_NOWAIT = 0x8, FAULT_FLAG_KILLABLE = 0x10, FAULT_FLAG_TRIED = 0x20;
constexpr unsigned FAULT_FLAG_USER = 0x40;

// Fault results: a set of the VM_FAULT_* bits.
using fault_result = int;
constexpr int VM_FAULT_OOM = 0x1, VM_FAULT_SIGBUS = 0x2, VM_FAULT_MAJOR = 0x4, VM_FAULT_WRITE = 0x8;
constexpr int VM_FAULT_HWPOISON = 0x10, VM_FAULT_HWPOISON_LARGE = 0x20, VM_FAULT_SIGSEGV = 0x40;
constexpr int VM_FAULT_NOPAGE = 0x100, VM_FAULT_LOCKED = 0x200, VM_FAULT_RETRY = 0x400,
              VM_FAULT_FALLBACK = 0x800;
constexpr int VM_FAULT_ERROR = 0x873;

// What the fault code asks a mapping's operations for.
struct vm_fault_request {
  unsigned flags;
  unsigned long pgoff;
  unsigned long address;    // page aligned
  page *cow_page;           // the private page offered to a copy fault
  page *result_page;        // set by fault
  unsigned long max_pgoff;  // map_pages: last page offset to map
  pte_t *pte;               // map_pages: slot of the first page
};

struct vm_ops {
  void (*open)(vm_area_struct *m);
  // A mapping whose operations close is never merged.
  void (*close)(vm_area_struct *m);
  int (*mremap)(vm_area_struct *m);
  int (*fault)(vm_area_struct *m, vm_fault_request *req);
  int (*huge_fault)(vm_area_struct *m, vm_fault_request *req);
  void (*map_pages)(vm_area_struct *m, vm_fault_request *req);
  int (*page_mkwrite)(vm_area_struct *m, vm_fault_request *req);
  int (*pfn_mkwrite)(vm_area_struct *m, vm_fault_request *req);
  int (*access)(vm_area_struct *m, unsigned long addr, void *buf, int len, int write);
  const char *(*name)(vm_area_struct *m);
  page *(*find_special_page)(vm_area_struct *m, unsigned long addr);
};

struct vm_area_struct {
  unsigned long vm_start;
  unsigned long vm_end;  // first address after the mapping
  vm_area_struct *vm_next, *vm_prev;
  rb_node vm_rb;
  // The largest gap below a mapping of this subtree (gap: start minus the
  // previous mapping's end, or minus 0 for the first).
  unsigned long rb_subtree_gap;
  mm_struct *vm_mm;
  u32 vm_page_prot;  // entry template for this mapping's pages
  unsigned long vm_flags;
  struct {
    rb_node rb;
    unsigned long rb_subtree_last;
  } shared;  // node in its file's interval tree
  list_head anon_vma_chain;
  anon_vma *anon_vma;
  const vm_ops *vm_ops;  // none: anonymous
  unsigned long vm_pgoff;
  file *vm_file;
  void *vm_private_data;
};

// Resident counters.
enum { MM_FILEPAGES, MM_ANONPAGES, MM_SWAPENTS, NR_MM_COUNTERS };

struct mm_struct {
  vm_area_struct *mmap;  // lowest mapping
  rb_root mm_rb;
  // Incremented whenever mappings leave the tree; thread caches holding
  // another number are stale.
  u32 vmacache_seqnum;
  unsigned long (*get_unmapped_area)(file *f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags);
  unsigned long mmap_base;
  unsigned long mmap_legacy_base;
  unsigned long task_size;
  unsigned long highest_vm_end;
  pgd_t *pgd;
  int mm_users;  // tasks using it
  int mm_count;  // references to the record (the users count as one)
  long nr_ptes;
  int map_count;
  // Guards page-table population against stack growth.
  spinlock_t page_table_lock;
  rwsem mmap_sem;
  list_head mmlist;
  unsigned long hiwater_rss, hiwater_vm;
  unsigned long total_vm, locked_vm, pinned_vm, shared_vm, exec_vm, stack_vm;
  unsigned long def_flags;
  unsigned long start_code, end_code, start_data, end_data;
  unsigned long start_brk, brk, start_stack;
  unsigned long arg_start, arg_end, env_start, env_end;
  u32 saved_auxv[42];  // the program's auxiliary vector, (type, value) pairs ending with type 0
  long rss_stat[NR_MM_COUNTERS];
  mm_context_t context;
  unsigned long flags;  // dumpable bits and core-dump filter
  file *exe_file;
  binfmt *binfmt;  // the format of the running program, for its core writer
  // Set while a core dump of this address space runs (under mmap_sem).
  core_state *core_state;
};

constexpr unsigned long TASK_SIZE = 0x80000000ul;
static inline unsigned long vma_pages(const vm_area_struct *m) {
  return (m->vm_end - m->vm_start) >> PAGE_SHIFT;
}
static inline long get_mm_counter(const mm_struct *mm, int member) { return mm->rss_stat[member]; }
static inline void add_mm_counter(mm_struct *mm, int member, long value) { mm->rss_stat[member] += value; }
static inline unsigned long get_mm_rss(const mm_struct *mm) {
  return (unsigned long)(mm->rss_stat[MM_FILEPAGES] + mm->rss_stat[MM_ANONPAGES]);
}
// The largest resident set so far: the mark is raised only when pages go.
static inline unsigned long get_mm_hiwater_rss(const mm_struct *mm) {
  unsigned long rss = get_mm_rss(mm);
  return rss > mm->hiwater_rss ? rss : mm->hiwater_rss;
}

// The mapping lock as guards.
struct [[nodiscard]] mmap_read_guard {
  mm_struct *mm;
  explicit mmap_read_guard(mm_struct *m) : mm(m) { down_read(&mm->mmap_sem); }
  ~mmap_read_guard() { up_read(&mm->mmap_sem); }
  mmap_read_guard(const mmap_read_guard &) = delete;
  mmap_read_guard &operator=(const mmap_read_guard &) = delete;
};
struct [[nodiscard]] mmap_write_guard {
  mm_struct *mm;
  explicit mmap_write_guard(mm_struct *m) : mm(m) { down_write(&mm->mmap_sem); }
  ~mmap_write_guard() { up_write(&mm->mmap_sem); }
  mmap_write_guard(const mmap_write_guard &) = delete;
  mmap_write_guard &operator=(const mmap_write_guard &) = delete;
};
