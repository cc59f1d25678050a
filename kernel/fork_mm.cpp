// The life of an address space: creation, the copy at fork, the user and
// record references, and the kernel-stack counters. An address space has
// two counts: users (tasks and temporary holders; the last mmput tears the
// mappings down) and record references (the users together hold one; the
// last drop frees the record and its directory).
#include <veska/capability.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/mmzone.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/ptrace.h>
#include <veska/rmap.h>
#include <veska/sched.h>
#include <veska/sched/mm.h>
#include <veska/sched/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/tlbflush.h>

namespace {
kmem_cache *mm_cachep;
constexpr unsigned long MMF_INIT_MASK = 0x7ff;
}  // namespace

void __init mm_cache_setup() {
  mm_cachep = kmem_cache_create("mm_struct", sizeof(mm_struct), 32, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  vm_area_cache_setup();
  anon_vma_cache_setup();
}

void kernel_stack_account(void *stack, int delta) {
  page *p = virt_to_page(stack);
  mod_zone_page_state(page_zone(p), NR_KERNEL_STACK, delta);
}

mm_struct *mm_init_for(mm_struct *mm, task_struct *owner) {
  (void)owner;
  mm->mmap = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->vmacache_seqnum = 0;
  mm->mm_users = 1;
  mm->mm_count = 1;
  init_rwsem(&mm->mmap_sem);
  INIT_LIST_HEAD(&mm->mmlist);
  mm->nr_ptes = 0;
  mm->map_count = 0;
  mm->locked_vm = 0;
  mm->pinned_vm = 0;
  memset(mm->rss_stat, 0, sizeof mm->rss_stat);
  mm->context = mm_context_t{};
  mm->core_state = nullptr;
  mm->task_size = TASK_SIZE;
  mm->get_unmapped_area = arch_get_unmapped_area;
  mm->mmap_base = mm->mmap_legacy_base = 0x2aaab000ul;
  if (current->mm) {
    mm->flags = current->mm->flags & MMF_INIT_MASK;
    mm->def_flags = current->mm->def_flags & ~VM_HUGETLB;
  } else {
    mm->flags = default_dump_filter;
    mm->def_flags = 0;
  }
  mm->pgd = pgd_alloc(mm);
  if (!mm->pgd) {
    kmem_cache_free(mm_cachep, mm);
    return nullptr;
  }
  mm->context.pgd = mm->pgd;
  return mm;
}

mm_struct *mm_create() {
  mm_struct *mm = (mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
  if (!mm) return nullptr;
  return mm_init_for(mm, current);
}

void __mmdrop(mm_struct *mm) {
  BUG_ON(mm->pgd == kernel_pgd);
  pgd_free(mm, mm->pgd);
  for (int i = 0; i < NR_MM_COUNTERS; i++)
    if (mm->rss_stat[i])
      printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", (void *)mm, i, mm->rss_stat[i]);
  if (mm->nr_ptes) printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", mm->nr_ptes);
  kmem_cache_free(mm_cachep, mm);
}

void mmgrab(mm_struct *mm) { __atomic_fetch_add(&mm->mm_count, 1, __ATOMIC_RELAXED); }
void mmdrop(mm_struct *mm) {
  if (__atomic_sub_fetch(&mm->mm_count, 1, __ATOMIC_ACQ_REL) == 0) __mmdrop(mm);
}
void mmget(mm_struct *mm) { __atomic_fetch_add(&mm->mm_users, 1, __ATOMIC_RELAXED); }

void mmput(mm_struct *mm) {
  if (__atomic_sub_fetch(&mm->mm_users, 1, __ATOMIC_ACQ_REL)) return;
  mm_exit_teardown(mm);
  mm_set_exe_file(mm, nullptr);
  if (!list_empty(&mm->mmlist)) list_del_init(&mm->mmlist);
  mmdrop(mm);
}

mm_struct *get_task_mm(task_struct *task) {
  irq_save_guard g;
  mm_struct *mm = task->mm;
  if (!mm || (task->task_flags & PF_KTHREAD)) return nullptr;
  mmget(mm);
  return mm;
}

mm_struct *task_mm_access(task_struct *task, unsigned int mode) {
  // The guard keeps an exec of the target from changing its identity and
  // address space between the check and the use.
  mutex *guard = &task->signal->cred_guard_mutex;
  int err = mutex_lock_killable(guard);
  if (err) return (mm_struct *)ERR_PTR(err);
  mm_struct *mm = get_task_mm(task);
  if (mm && mm != current->mm && !ptrace_access_allowed(task, mode)) {
    mmput(mm);
    mm = (mm_struct *)ERR_PTR(-EACCES);
  }
  mutex_unlock(guard);
  return mm;
}

// The program file is swapped and read with interrupts off, so a reader
// never takes a reference on a file whose last one is being dropped.
file *get_mm_exe_file(mm_struct *mm) {
  irq_save_guard g;
  file *f = mm->exe_file;
  if (f) get_file(f);
  return f;
}

file *get_task_exe_file(task_struct *task) {
  irq_save_guard g;
  if (task->task_flags & PF_KTHREAD) return nullptr;
  mm_struct *mm = task->mm;
  return mm ? get_mm_exe_file(mm) : nullptr;
}

void mm_set_exe_file(mm_struct *mm, file *new_exe) {
  if (new_exe) get_file(new_exe);
  file *old;
  {
    irq_save_guard g;
    old = mm->exe_file;
    mm->exe_file = new_exe;
  }
  if (old) fput(old);
}

// The copy at fork: every mapping not marked for dropping is duplicated
// with its entries (private writable pages become copy-on-write on both
// sides).
static int dup_mmap(mm_struct *mm, mm_struct *oldmm) {
  mmap_write_guard og(oldmm);
  mm->total_vm = oldmm->total_vm;
  mm->shared_vm = oldmm->shared_vm;
  mm->exec_vm = oldmm->exec_vm;
  mm->stack_vm = oldmm->stack_vm;
  mm->locked_vm = 0;
  mm->mmap = nullptr;
  mm->mm_rb = RB_ROOT;
  mm->map_count = 0;
  vm_area_struct *prev = nullptr;
  rb_node **link = &mm->mm_rb.top_node, *parent = nullptr;
  int err = 0;
  for (vm_area_struct *m = oldmm->mmap; m; m = m->vm_next) {
    if (m->vm_flags & VM_DONTCOPY) {
      mm_vm_stat_account(mm, m->vm_flags, m->vm_file, -(long)vma_pages(m));
      continue;
    }
    long charge = 0;
    if (m->vm_flags & VM_ACCOUNT) {
      charge = (long)vma_pages(m);
      if (vm_commit_check(mm, charge, cap_vm_admin(charge))) {
        err = -ENOMEM;
        break;
      }
    }
    vm_area_struct *n = vm_area_alloc();
    if (!n) {
      vm_unacct_memory(charge);
      err = -ENOMEM;
      break;
    }
    *n = *m;
    n->vm_mm = mm;
    n->vm_flags &= VM_LOCKED_CLEAR_MASK;
    n->vm_next = n->vm_prev = nullptr;
    INIT_LIST_HEAD(&n->anon_vma_chain);
    if (anon_vma_prepare_fork(n, m)) {
      vm_area_free(n);
      vm_unacct_memory(charge);
      err = -ENOMEM;
      break;
    }
    if (n->vm_file) get_file(n->vm_file);
    if (n->vm_ops && n->vm_ops->open) n->vm_ops->open(n);
    // The list is built in order, so every new mapping goes last.
    vma_link_all(mm, n, prev, link, parent);
    prev = n;
    parent = &n->vm_rb;
    link = &n->vm_rb.right;
    err = pagetables_copy_range(mm, oldmm, m);
    if (err) break;
  }
  // The parent's private pages are read-only now: its TLB must forget
  // the writable entries.
  mips_tlb_flush_mm(&oldmm->context);
  return err;
}

mm_struct *dup_mm(task_struct *tsk) {
  mm_struct *oldmm = current->mm;
  mm_struct *mm = (mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
  if (!mm) return nullptr;
  memcpy(mm, oldmm, sizeof *mm);
  if (!mm_init_for(mm, tsk)) return nullptr;
  // The copied mappings include the vDSO: signal handlers return through it.
  mm->context.vdso = oldmm->context.vdso;
  // The copied pointer is the parent's; the child takes its own reference.
  mm->exe_file = nullptr;
  mm->core_state = nullptr;
  mm_set_exe_file(mm, oldmm->exe_file);
  mm->get_unmapped_area = oldmm->get_unmapped_area;
  mm->mmap_base = oldmm->mmap_base;
  mm->mmap_legacy_base = oldmm->mmap_legacy_base;
  if (dup_mmap(mm, oldmm)) {
    mmput(mm);
    return nullptr;
  }
  mm->hiwater_rss = get_mm_rss(mm);
  mm->hiwater_vm = mm->total_vm;
  return mm;
}
