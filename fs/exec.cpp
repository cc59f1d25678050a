// Program execution: the exec record, the format list, copying the
// arguments and environment into the new address space, and the point of no
// return that the loaders pass.
//
// The argument area is built in the new address space before the old one
// is given up: every failure up to flush_old_exec leaves the caller's
// program as it was.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/init.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/mount.h>
#include <veska/mutex.h>
#include <veska/sprintf.h>
#include <veska/namei.h>
#include <veska/open.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/posix-timers.h>
#include <veska/ptrace.h>
#include <veska/irqflags.h>
#include <veska/pid.h>
#include <veska/sched.h>
#include <veska/sched/mm.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/swap.h>
#include <mips/cacheflush.h>
#include <mips/thread_info.h>
#include <mips/traps.h>
#include <mips/uaccess.h>

bool path_is_noexec(const path *p) {
  return (p->mnt->mnt_flags & MF_NOEXEC) || (p->mnt->mnt_sb->s_iflags & SB_I_NOEXEC);
}

namespace {

LIST_HEAD(formats);

constexpr unsigned long STACK_TOP = 0x80000000ul;


constexpr u32 FMODE_EXEC_OPEN = 0x20;  // the open is for execution

void binprm_charge_arg_pages(binprm *bprm, unsigned long pages) {
  mm_struct *mm = current->mm;
  long diff = (long)pages - (long)bprm->vma_pages;
  if (!mm || !diff) return;
  bprm->vma_pages = pages;
  add_mm_counter(mm, MM_ANONPAGES, diff);
}

void binprm_release_page(binprm *bprm) {
  if (bprm->held_page) {
    user_page_release(bprm->held_page);
    bprm->held_page = nullptr;
  }
}

// The kernel address of `addr` in the new address space, with its page held.
u8 *binprm_page_at(binprm *bprm, unsigned long addr, int *err) {
  unsigned long index = addr >> PAGE_SHIFT;
  if (!bprm->held_page || bprm->held_index != index) {
    binprm_release_page(bprm);
    page *p;
    long got;
    {
      mmap_read_guard g(bprm->mm);
      got = get_user_pages(current, bprm->mm, addr & PAGE_MASK, 1, 1, 1, &p, nullptr);
    }
    if (got <= 0) {
      *err = -E2BIG;
      return nullptr;
    }
    unsigned long size = bprm->vma->vm_end - bprm->vma->vm_start;
    binprm_charge_arg_pages(bprm, size / PAGE_SIZE);
    if (size > MAX_ARG_STRLEN && size > current->signal->rlim[RLIMIT_STACK].rlim_cur / 4) {
      user_page_release(p);
      *err = -E2BIG;
      return nullptr;
    }
    bprm->held_page = p;
    bprm->held_index = index;
  }
  return (u8 *)page_address(bprm->held_page) + (addr & ~PAGE_MASK);
}

// Copies `len` bytes from `src` (user or kernel) to just below bprm->p,
// backwards, one page piece at a time.
int binprm_copy_down(binprm *bprm, u32 src, unsigned long len, bool kernel) {
  unsigned long pos = bprm->p;
  unsigned long end = pos;
  while (len) {
    if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    cond_resched();
    unsigned long offset = pos & ~PAGE_MASK;
    if (!offset) offset = PAGE_SIZE;
    unsigned long piece = len < offset ? len : offset;
    pos -= piece;
    len -= piece;
    int err = 0;
    u8 *dst = binprm_page_at(bprm, pos, &err);
    if (!dst) return err;
    if (kernel)
      memcpy(dst, (const void *)(uintptr_t)(src + len), piece);
    else if (copy_from_user(dst, src + len, (u32)piece))
      return -EFAULT;
    __flush_dcache_page(bprm->held_page);
  }
  (void)end;
  return 0;
}

int binprm_copy_strings(int count, u32 vec, const char *const *kvec, binprm *bprm) {
  for (int i = count - 1; i >= 0; i--) {
    u32 str;
    unsigned long len;
    if (kvec) {
      str = (u32)(uintptr_t)kvec[i];
      len = strlen(kvec[i]) + 1;
    } else {
      if (get_user_u32(str, vec + 4 * i)) return -EFAULT;
      long n = __strnlen_user_asm(str, MAX_ARG_STRLEN + 1);
      if (n == 0) return -EFAULT;
      len = (unsigned long)n;
    }
    if (len > MAX_ARG_STRLEN) return -E2BIG;
    int err = binprm_copy_down(bprm, str, len, kvec != nullptr);
    if (err) return err;
    bprm->p -= len;
  }
  return 0;
}

int exec_user_vector_count(u32 vec, const char *const *kvec) {
  if (kvec) {
    int n = 0;
    while (kvec[n]) n++;
    return n;
  }
  if (!vec) return 0;
  for (int n = 0;; n++) {
    u32 p;
    if (get_user_u32(p, vec + 4 * n)) return -EFAULT;
    if (!p) return n;
    if (n >= MAX_ARG_STRINGS) return -E2BIG;
    if (fatal_signal_pending(current)) return -ERESTARTNOHAND;
    cond_resched();
  }
}

int binprm_mm_init(binprm *bprm) {
  mm_struct *mm = mm_create();
  if (!mm) return -ENOMEM;
  vm_area_struct *m = vm_area_alloc();
  if (!m) {
    mmput(mm);
    return -ENOMEM;
  }
  bprm->mm = mm;
  bprm->vma = m;
  {
    mmap_write_guard g(mm);
    m->vm_mm = mm;
    m->vm_end = STACK_TOP;
    m->vm_start = STACK_TOP - PAGE_SIZE;
    m->vm_flags = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN |
                  VM_ACCOUNT | VM_RAND_READ | VM_SEQ_READ;
    m->vm_page_prot = vm_get_page_prot(m->vm_flags);
    INIT_LIST_HEAD(&m->anon_vma_chain);
    int err = mm_insert_vma(mm, m);
    if (err) {
      vm_area_free(m);
      bprm->vma = nullptr;
      return err;
    }
    mm->total_vm = mm->stack_vm = 1;
  }
  bprm->p = STACK_TOP - sizeof(void *);
  return 0;
}

void binprm_free(binprm *bprm) {
  binprm_release_page(bprm);
  if (bprm->cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    abort_creds(bprm->cred);
  }
  if (bprm->file) {
    __atomic_fetch_add(&bprm->file->f_inode->i_writecount, 1, __ATOMIC_RELEASE);
    fput(bprm->file);
  }
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  kfree(bprm);
}

file *exec_open_file(int fd, pathname *name, int flags) {
  if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return ERR_PTR(-EINVAL);
  open_intent op = {};
  op.open_flag = O_LARGEFILE | FMODE_EXEC_OPEN;
  op.acc_mode = MAY_EXEC | MAY_OPEN;
  op.intent = LOOKUP_OPEN;
  op.lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
  if (flags & AT_EMPTY_PATH) op.lookup_flags |= LOOKUP_EMPTY;
  file *f = path_open_retry(fd, name, &op);
  if (IS_ERR(f)) return f;
  inode *ino = f->f_inode;
  if (!S_ISREG(ino->i_mode) || path_is_noexec(&f->f_path)) {
    fput(f);
    return ERR_PTR(-EACCES);
  }
  // Writers are denied while the file is executed.
  int v = __atomic_load_n(&ino->i_writecount, __ATOMIC_RELAXED);
  do {
    if (v > 0) {
      fput(f);
      return ERR_PTR(-ETXTBSY);
    }
  } while (!__atomic_compare_exchange_n(&ino->i_writecount, &v, v - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
  return f;
}

void signal_handlers_reset_current() {
  sighand *sh = current->sighand;
  for (k_sigaction &ka : sh->action) {
    if (ka.sa_handler != SIG_IGN) ka.sa_handler = SIG_DFL;
    ka.sa_flags = 0;
    sigemptyset(&ka.sa_mask);
  }
}

const char *last_component(const char *name) {
  const char *tail = name;
  for (const char *p = name; *p; p++)
    if (*p == '/') tail = p + 1;
  return tail;
}

}  // namespace

// ---------------------------------------------------------------------------
// The format list.

void __register_binfmt(binfmt *fmt, int insert) {
  BUG_ON(!fmt);
  if (WARN(!fmt->load_binary, "fs/exec: a format without a loader\n")) return;
  if (insert)
    list_add(&fmt->lh, &formats);
  else
    list_add_tail(&fmt->lh, &formats);
}

void unregister_binfmt(binfmt *fmt) { list_del(&fmt->lh); }

int search_binary_handler(binprm *bprm) {
  if (bprm->recursion_depth > BINPRM_MAX_RECURSION) return -ELOOP;
  int ret = -ENOENT;
  binfmt *fmt;
  list_for_each_entry(fmt, &formats, lh) {
    bprm->recursion_depth++;
    ret = fmt->load_binary(bprm);
    bprm->recursion_depth--;
    if (ret < 0 && !bprm->mm) {
      // Failed past the point of no return: the old program is gone, and
      // the task ends as killed by SIGSEGV.
      printk(KERN_INFO "%s[%d]: exec failed past the point of no return (error %d)\n", current->comm,
             current->pid, ret);
      // Nothing returns to the callers: give back the credential guard and
      // the file here.
      binprm_free(bprm);
      do_exit(SIGSEGV);
    }
    if (ret != -ENOEXEC || !bprm->file) return ret;
  }
  // Modules are not part of the kernel, so no format can be requested for
  // a binary nobody took.
  return ret;
}

// ---------------------------------------------------------------------------
// Steps the loaders call.

long kernel_read(file *f, u64 offset, void *buf, unsigned long count) {
  u32 old = get_addr_limit();
  set_addr_limit(KERNEL_ADDR_LIMIT);
  loff_t pos = (loff_t)offset;
  long ret = vfs_read(f, (char *)buf, count, &pos);
  set_addr_limit(old);
  return ret;
}

long read_code(file *f, unsigned long addr, u64 pos, unsigned long len) {
  loff_t p = (loff_t)pos;
  long ret = vfs_read(f, (char *)(uintptr_t)addr, len, &p);
  if (ret > 0) flush_icache_range(addr, addr + len);
  return ret;
}

int prepare_binprm(binprm *bprm) {
  inode *ino = bprm->file->f_inode;
  cred *c = bprm->cred;
  c->euid = current_euid_val();
  c->egid = current_cred()->egid;
  umode_t mode = ino->i_mode;
  if (!(bprm->file->f_path.mnt->mnt_flags & MF_NOSUID) && !(current->atomic_flags & 1u) &&
      (mode & (S_ISUID | S_ISGID))) {
    mutex_lock(&ino->i_mutex);
    mode = ino->i_mode;
    u32 uid = ino->i_uid, gid = ino->i_gid;
    mutex_unlock(&ino->i_mutex);
    if (mode & S_ISUID) {
      bprm->per_clear |= 0x740000;
      c->euid = uid;
    }
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
      bprm->per_clear |= 0x740000;
      c->egid = gid;
    }
  }
  int err = cap_bprm_compute_creds(bprm);
  if (err) return err;
  bprm->cred_prepared = 1;
  memset(bprm->buf, 0, BINPRM_BUF_SIZE);
  return (int)kernel_read(bprm->file, 0, bprm->buf, BINPRM_BUF_SIZE);
}

int copy_strings_kernel(int argc, const char *const *argv, binprm *bprm) {
  return binprm_copy_strings(argc, 0, argv, bprm);
}

int remove_arg_zero(binprm *bprm) {
  if (!bprm->argc) return 0;
  for (;;) {
    int err = 0;
    u8 *k = binprm_page_at(bprm, bprm->p, &err);
    if (!k) return -EFAULT;
    bprm->p++;
    if (!*k) break;
  }
  bprm->argc--;
  return 0;
}

int bprm_change_interp(const char *interp, binprm *bprm) {
  if (bprm->interp != bprm->filename) kfree(bprm->interp);
  size_t n = strlen(interp) + 1;
  char *copy = (char *)kmalloc(n, GFP_KERNEL);
  if (!copy) {
    bprm->interp = bprm->filename;
    return -ENOMEM;
  }
  memcpy(copy, interp, n);
  bprm->interp = copy;
  return 0;
}

void would_dump(binprm *bprm, file *f) {
  if (inode_permission(f->f_inode, MAY_READ) < 0) bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
}

file *open_exec(const char *name) {
  pathname *pn = pathname_get_kernel(name);
  if (IS_ERR(pn)) return (file *)pn;
  file *f = exec_open_file(AT_FDCWD, pn, 0);
  pathname_put(pn);
  return f;
}

void mm_set_dumpable(mm_struct *mm, int value) {
  if (WARN_ON((unsigned)value > 2)) return;
  unsigned long old = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(&mm->flags, &old, (old & ~3ul) | (unsigned long)value, false,
                                      __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
  }
}

int mm_get_dumpable(mm_struct *mm) { return (int)(mm->flags & 3); }

namespace {

// Interrupts are off.
int exec_leave_killed(signal_group *sig) {
  sig->group_exit_task = nullptr;
  sig->notify_count = 0;
  return -EAGAIN;
}

// A thread that execs becomes the process: it takes the zombie leader's
// process number, groups, place in the task list and among its parent's
// children, and its start times, so that the parent waits for the same
// child. The old leader is left dead for the caller to release.
// Interrupts are off.
void exec_take_leader_place(task_struct *me, task_struct *leader) {
  BUG_ON(leader->exit_state != EXIT_ZOMBIE);
  me->start_time = leader->start_time;
  me->real_start_time = leader->real_start_time;
  // Both tasks use the leader's pid until the old leader is released;
  // this task is linked first, so lookups find it.
  me->pid = leader->pid;
  pid_change_link(me, PIDTYPE_PID, leader->pids[PIDTYPE_PID].pid);
  pid_transfer_link(leader, me, PIDTYPE_PGID);
  pid_transfer_link(leader, me, PIDTYPE_SID);
  list_replace_rcu(&leader->tasks, &me->tasks);
  list_replace_init(&leader->sibling, &me->sibling);
  me->group_leader = me;
  leader->group_leader = me;
  me->exit_signal = SIGCHLD;
  leader->exit_signal = -1;
  leader->exit_state = EXIT_DEAD;
  // Its release unlinks it from a tracer without a report; a tracer
  // sleeping in wait must look again.
  if (leader->ptrace) signal_wake_up_parent(leader, leader->parent);
}

// The other threads of the process get SIGKILL and the exec waits until
// they are gone: the new program starts with this task alone. Each dying
// thread counts notify_count down as it is released, and the last wakes
// this task, the group's exit task. A thread other than the leader then
// waits for the leader's exit and takes its place. -EAGAIN when another
// group exit or exec is under way (its signal is this task's death too) or
// a fatal signal ends a wait; the old program then runs on.
int exec_leave_thread_group(task_struct *me) {
  signal_group *sig = me->signal;
  {
    irq_save_guard g;
    if ((sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task) return -EAGAIN;
    if (thread_group_empty(me)) return 0;
    sig->group_exit_task = me;
    sig->notify_count = signal_zap_other_threads(me);
    // A leader stays a zombie until the exec releases it.
    if (!thread_group_leader(me)) sig->notify_count--;
  }
  for (;;) {
    {
      irq_save_guard g;
      if (!sig->notify_count) break;
      if (fatal_signal_pending(me)) return exec_leave_killed(sig);
      // Set before the guard ends: the wake-up of the last release cannot
      // fall between the test and the sleep.
      set_current_state(TASK_KILLABLE);
    }
    schedule();
  }
  if (!thread_group_leader(me)) {
    task_struct *leader = me->group_leader;
    for (;;) {
      {
        irq_save_guard g;
        // A negative count asks the leader's exit to wake this task.
        sig->notify_count = -1;
        if (leader->exit_state) {
          exec_take_leader_place(me, leader);
          break;
        }
        if (fatal_signal_pending(me)) return exec_leave_killed(sig);
        set_current_state(TASK_KILLABLE);
      }
      schedule();
    }
    task_release(leader);
  }
  {
    irq_save_guard g;
    sig->group_exit_task = nullptr;
    sig->notify_count = 0;
  }
  return 0;
}

}  // namespace

int flush_old_exec(binprm *bprm) {
  task_struct *me = current;
  // A core dump of the old address space is collecting its users.
  if (me->mm && me->mm->core_state) return -EINTR;
  int err = exec_leave_thread_group(me);
  if (err) return err;
  me->exit_signal = SIGCHLD;

  sighand *old_sh = me->sighand;
  if (__atomic_load_n(&old_sh->count, __ATOMIC_RELAXED) != 1) {
    // Another process shares the table (a clone with CLONE_SIGHAND but
    // without CLONE_THREAD): the new program gets its own copy, so the
    // handler reset below leaves the other side's handlers alone. Nothing
    // sleeps between the copy and the switch, so no sigaction falls between.
    sighand *sh = sighand_dup(old_sh);
    if (!sh) return -ENOMEM;
    {
      irq_save_guard g;
      rcu_assign_pointer(me->sighand, sh);
    }
    sighand_put(old_sh);
  }

  mm_set_exe_file(bprm->mm, bprm->file);
  binprm_release_page(bprm);
  binprm_charge_arg_pages(bprm, 0);
  mm_struct *old = me->mm, *active = me->active_mm;
  mm_release_task(me, old);
  {
    irq_save_guard g;
    me->mm = bprm->mm;
    me->active_mm = bprm->mm;
    switch_mm(active, bprm->mm, me);
  }
  me->vmacache_seqnum = 0;
  memset(me->vmacache, 0, sizeof me->vmacache);
  if (old) {
    if (get_mm_hiwater_rss(old) > me->signal->maxrss) me->signal->maxrss = get_mm_hiwater_rss(old);
    mmput(old);
  } else if (active) {
    mmdrop(active);
  }
  bprm->mm = nullptr;

  set_addr_limit(USER_ADDR_LIMIT);
  me->task_flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE | PF_NO_SETAFFINITY);
  mips_thread_exec_hook();
  me->personality &= ~bprm->per_clear;
  // The old program's timers would signal a program that never set them,
  // and so would the expiries they already queued.
  posix_timers_delete_all(me->signal);
  signals_flush_current();
  files_close_on_exec(me->files);
  return 0;
}

void setup_new_exec(binprm *bprm) {
  task_struct *me = current;
  mips_mmap_choose_layout(me->mm);
  me->sas_ss_sp = me->sas_ss_size = 0;
  const cred *c = current_cred();
  if (c->uid == c->euid && c->gid == c->egid)
    mm_set_dumpable(me->mm, 1);
  else
    mm_set_dumpable(me->mm, suid_dumpable);
  set_task_comm(me, last_component(bprm->filename));
  me->mm->task_size = STACK_TOP;
  if (bprm->cred->uid != c->euid || bprm->cred->gid != c->egid)
    me->pdeath_signal = 0;
  else if (bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP)
    mm_set_dumpable(me->mm, suid_dumpable);
  me->self_exec_id++;
  signal_handlers_reset_current();
}

namespace {

// Moves the argument area's mapping down by shift, page tables and all.
int shift_arg_pages(vm_area_struct *m, unsigned long shift) {
  mm_struct *mm = m->vm_mm;
  unsigned long old_start = m->vm_start, old_end = m->vm_end, length = old_end - old_start;
  unsigned long new_start = old_start - shift, new_end = old_end - shift;
  if (find_vma(mm, new_start) != m) return -EFAULT;
  if (vma_adjust_range(m, new_start, old_end, m->vm_pgoff, nullptr)) return -ENOMEM;
  if (length != pagetables_move_range(m, old_start, m, new_start, length, false)) return -ENOMEM;
  lru_add_drain_local();
  tlb_gather tlb;
  mmu_gather_init(&tlb, mm, old_start, old_end);
  unsigned long ceiling = m->vm_next ? m->vm_next->vm_start : TASK_SIZE;
  if (new_end > old_start)
    pgtables_free_range(&tlb, new_end, old_end, new_end, ceiling);
  else
    pgtables_free_range(&tlb, old_start, old_end, new_end, ceiling);
  mmu_gather_finish(&tlb, old_start, old_end);
  if (vma_adjust_range(m, new_start, new_end, m->vm_pgoff, nullptr)) return -ENOMEM;
  return 0;
}

}  // namespace

int setup_arg_pages(binprm *bprm, unsigned long stack_top, int executable_stack) {
  mm_struct *mm = current->mm;
  vm_area_struct *m = bprm->vma;
  stack_top = mips_stack_top_random(stack_top);
  stack_top = (stack_top + PAGE_SIZE - 1) & PAGE_MASK;
  if (stack_top < mmap_min_addr || m->vm_end - m->vm_start >= stack_top - mmap_min_addr) return -ENOMEM;
  // The argument area was built at the top of user space: a lower stack
  // top moves it down, with every pointer into it.
  unsigned long stack_shift = m->vm_end - stack_top;
  bprm->p -= stack_shift;
  if (bprm->loader) bprm->loader -= stack_shift;
  bprm->exec -= stack_shift;
  mm->arg_start = bprm->p;
  {
    mmap_write_guard g(mm);
    unsigned long flags = VM_READ | VM_WRITE | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_GROWSDOWN |
                          VM_ACCOUNT | mm->def_flags;
    if (executable_stack == 1) flags &= ~VM_EXEC;
    vm_area_struct *prev = m->vm_prev;
    int err = vma_change_protection_fixup(m, &prev, m->vm_start, m->vm_end, flags);
    if (err) return err;
    if (stack_shift) {
      err = shift_arg_pages(m, stack_shift);
      if (err) return err;
    }
    unsigned long rlim = current->signal->rlim[RLIMIT_STACK].rlim_cur & PAGE_MASK;
    unsigned long size = m->vm_end - m->vm_start;
    unsigned long base = size + MAX_ARG_STRLEN > rlim ? m->vm_end - rlim : m->vm_start - MAX_ARG_STRLEN;
    mm->start_stack = bprm->p;
    if (vma_grow_stack(m, base)) return -EFAULT;
  }
  return 0;
}

void install_exec_creds(binprm *bprm) {
  (void)commit_creds(bprm->cred);
  bprm->cred = nullptr;
  mutex_unlock(&current->signal->cred_guard_mutex);
}

void set_binfmt(binfmt *fmt) {
  mm_struct *mm = current->mm;
  if (mm) mm->binfmt = fmt;
}

// ---------------------------------------------------------------------------
// The exec.

int execve_common(int fd, pathname *name, u32 argv, u32 envp, int flags, const char *const *kargv,
                  const char *const *kenvp) {
  if (IS_ERR(name)) return (int)PTR_ERR(name);
  task_struct *me = current;
  int ret;
  if ((me->task_flags & PF_NPROC_EXCEEDED) &&
      uid_processes(current_cred()->user) > me->signal->rlim[RLIMIT_NPROC].rlim_cur) {
    pathname_put(name);
    return -EAGAIN;
  }
  me->task_flags &= ~PF_NPROC_EXCEEDED;

  binprm *bprm = (binprm *)kzalloc(sizeof *bprm, GFP_KERNEL);
  if (!bprm) {
    pathname_put(name);
    return -ENOMEM;
  }
  if (mutex_lock_interruptible(&current->signal->cred_guard_mutex)) {
    kfree(bprm);
    pathname_put(name);
    return -ERESTARTNOINTR;
  }
  bprm->cred = cred_prepare_for_exec();
  if (!bprm->cred) {
    mutex_unlock(&current->signal->cred_guard_mutex);
    kfree(bprm);
    pathname_put(name);
    return -ENOMEM;
  }
  if (me->atomic_flags & 1u) bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;
  if (me->fs && me->fs->users > 1) bprm->unsafe |= LSM_UNSAFE_SHARE;
  // A traced program gains no privileges from its file unless its tracer
  // could have traced the privileged program anyway.
  if (me->ptrace)
    bprm->unsafe |= ptracer_has_capability(me, bprm->cred->user_ns) ? LSM_UNSAFE_PTRACE_CAP : LSM_UNSAFE_PTRACE;

  char *dev_fd_name = nullptr;
  file *f = exec_open_file(fd, name, flags);
  if (IS_ERR(f)) {
    ret = (int)PTR_ERR(f);
    goto out_free;
  }
  bprm->file = f;
  if (fd == AT_FDCWD || name->name[0] == '/') {
    bprm->filename = name->name;
  } else {
    dev_fd_name = (char *)kmalloc(32 + strlen(name->name), GFP_KERNEL);
    if (!dev_fd_name) {
      ret = -ENOMEM;
      goto out_free;
    }
    if (name->name[0])
      sprintf(dev_fd_name, "/dev/fd/%d/%s", fd, name->name);
    else
      sprintf(dev_fd_name, "/dev/fd/%d", fd);
    if (fd_get_close_on_exec((unsigned)fd)) bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
    bprm->filename = dev_fd_name;
  }
  bprm->interp = bprm->filename;

  ret = binprm_mm_init(bprm);
  if (ret) goto out_free;
  bprm->argc = exec_user_vector_count(argv, kargv);
  if ((ret = bprm->argc) < 0) goto out_mm;
  bprm->envc = exec_user_vector_count(envp, kenvp);
  if ((ret = bprm->envc) < 0) goto out_mm;
  ret = prepare_binprm(bprm);
  if (ret < 0) goto out_mm;
  ret = copy_strings_kernel(1, &bprm->filename, bprm);
  if (ret < 0) goto out_mm;
  bprm->exec = bprm->p;
  ret = binprm_copy_strings(bprm->envc, envp, kenvp, bprm);
  if (ret < 0) goto out_mm;
  ret = binprm_copy_strings(bprm->argc, argv, kargv, bprm);
  if (ret < 0) goto out_mm;
  would_dump(bprm, bprm->file);

  {
    int old_pid = task_pid_vnr(current);
    ret = search_binary_handler(bprm);
    if (ret < 0) goto out_mm;
    ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_pid);
  }
  binprm_free(bprm);
  kfree(dev_fd_name);
  pathname_put(name);
  return ret;

out_mm:
  if (bprm->mm) {
    binprm_release_page(bprm);
    binprm_charge_arg_pages(bprm, 0);
    mmput(bprm->mm);
  }
out_free:
  binprm_free(bprm);
  kfree(dev_fd_name);
  pathname_put(name);
  return ret;
}

int execve_by_path(pathname *name, u32 argv, u32 envp) {
  return execve_common(AT_FDCWD, name, argv, envp, 0, nullptr, nullptr);
}

int execve_kernel(const char *path, const char *const *argv, const char *const *envp) {
  return execve_common(AT_FDCWD, pathname_get_kernel(path), 0, 0, 0, argv, envp);
}

long sys_execve(u32 filename, u32 argv, u32 envp) { return execve_by_path(pathname_get_user(filename), argv, envp); }

int execve_by_dirfd(int fd, pathname *name, u32 argv, u32 envp, int flags) {
  return execve_common(fd, name, argv, envp, flags, nullptr, nullptr);
}

long sys_execveat(int fd, u32 filename, u32 argv, u32 envp, int flags) {
  int empty = 0;
  pathname *name = pathname_get_user_flags(filename, (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0, &empty);
  return execve_by_dirfd(fd, name, argv, envp, flags);
}
