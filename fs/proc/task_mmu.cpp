// /proc/<pid>/maps: one line per mapping of the address space. An open file
// holds the address-space record, never its memory; each buffer fill pins
// the task and the mappings only between start and stop. The seq file's
// version word remembers the start of the last mapping shown, so a read that
// had to stop resumes with the next one even if mappings changed meanwhile.
#include "pid_files.h"

#include <veska/err.h>
#include <veska/file.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/ptrace.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <mips/page.h>
#include "internal.h"


namespace {

struct proc_maps_state {
  inode *ino;
  task_struct *task;
  mm_struct *mm;
  vm_area_struct *tail_vma;  // never one on this architecture
};

constexpr u64 VERSION_END = ~0ull;

void maps_release_mm(seq_file *m, proc_maps_state *st) {
  (void)m;
  up_read(&st->mm->mmap_sem);
  mmput(st->mm);
}

void *proc_maps_start(seq_file *m, loff_t *pos) {
  auto *st = (proc_maps_state *)m->private_;
  if (m->version == VERSION_END) return nullptr;
  st->task = proc_inode_task(st->ino);
  if (!st->task) return ERR_PTR(-ESRCH);
  mm_struct *mm = st->mm;
  if (!mm || !__atomic_load_n(&mm->mm_users, __ATOMIC_RELAXED)) return nullptr;
  __atomic_fetch_add(&mm->mm_users, 1, __ATOMIC_RELAXED);
  down_read(&mm->mmap_sem);
  st->tail_vma = nullptr;
  if (m->version) {
    vm_area_struct *v = find_vma(mm, (unsigned long)m->version);
    if (v && (v = v->vm_next) != nullptr) return v;
  }
  m->version = 0;
  if (*pos < mm->map_count) {
    vm_area_struct *v = mm->mmap;
    for (loff_t l = *pos; v && l > 0; l--) {
      m->version = v->vm_start;
      v = v->vm_next;
    }
    if (v) return v;
  }
  maps_release_mm(m, st);
  return nullptr;
}

void *proc_maps_next(seq_file *m, void *v, loff_t *pos) {
  auto *st = (proc_maps_state *)m->private_;
  (*pos)++;
  vm_area_struct *next = ((vm_area_struct *)v)->vm_next;
  if (!next) maps_release_mm(m, st);
  return next;
}

void proc_maps_stop(seq_file *m, void *v) {
  auto *st = (proc_maps_state *)m->private_;
  if (!IS_ERR_OR_NULL(v)) maps_release_mm(m, st);
  if (st->task) {
    put_task_struct(st->task);
    st->task = nullptr;
  }
}

// Process rules: the mapping holding the address space's start of stack.
// Thread rules: the mapping holding the file's thread's user stack pointer,
// so each thread's own stack is the one marked.
bool vma_holds_stack(const proc_maps_state *st, const vm_area_struct *v, bool thread_rules) {
  if (!thread_rules) return v->vm_start <= v->vm_mm->start_stack && v->vm_end >= v->vm_mm->start_stack;
  return st->task && vma_holds_task_stack(v, st->task);
}

void proc_maps_show_vma(seq_file *m, vm_area_struct *v, const proc_maps_state *st, bool thread_rules) {
  mm_struct *mm = v->vm_mm;
  file *f = v->vm_file;
  dev_t dev = 0;
  unsigned long ino = 0;
  u64 pgoff = 0;
  if (f) {
    inode *i = file_inode(f);
    dev = i->i_sb->s_dev;
    ino = i->i_ino;
    pgoff = (u64)v->vm_pgoff << PAGE_SHIFT;
  }
  unsigned long start = v->vm_start;
  if ((v->vm_flags & VM_GROWSDOWN) &&
      !(v->vm_prev && v->vm_prev->vm_end == start && (v->vm_prev->vm_flags & VM_GROWSDOWN)))
    start += PAGE_SIZE;
  // The name column is 48 characters after the line's start.
  seq_set_pad_width(m, 48);
  seq_printf(m, "%08lx-%08lx %c%c%c%c %08llx %02x:%02x %lu ", start, v->vm_end, (v->vm_flags & VM_READ) ? 'r' : '-',
             (v->vm_flags & VM_WRITE) ? 'w' : '-', (v->vm_flags & VM_EXEC) ? 'x' : '-',
             (v->vm_flags & VM_MAYSHARE) ? 's' : 'p', (unsigned long long)pgoff, (unsigned)(dev >> 20),
             (unsigned)(dev & 0xfffff), ino);
  const char *name = nullptr;
  if (f) {
    seq_pad(m, ' ');
    seq_file_path(m, f, "\n");
  } else {
    if (v->vm_ops && v->vm_ops->name) name = v->vm_ops->name(v);
    if (!name) {
      if (!mm) name = "[vdso]";
      else if (v->vm_start <= mm->brk && v->vm_end >= mm->start_brk) name = "[heap]";
      else if (vma_holds_stack(st, v, thread_rules)) name = "[stack]";
    }
    if (name) {
      seq_pad(m, ' ');
      seq_puts(m, name);
    }
  }
  seq_putc(m, '\n');
}

// One line, then the version word: the mapping's start when the line
// fitted, all ones after the last mapping.
int proc_maps_show(seq_file *m, void *p, bool thread_rules) {
  auto *st = (proc_maps_state *)m->private_;
  auto *v = (vm_area_struct *)p;
  proc_maps_show_vma(m, v, st, thread_rules);
  if (!seq_overflowed(m)) m->version = v->vm_next ? v->vm_start : VERSION_END;
  return 0;
}

int proc_process_maps_show(seq_file *m, void *p) { return proc_maps_show(m, p, false); }
int proc_thread_maps_show(seq_file *m, void *p) { return proc_maps_show(m, p, true); }

constinit const seq_operations proc_process_maps_seq_ops = {
    .start = proc_maps_start,
    .stop = proc_maps_stop,
    .next = proc_maps_next,
    .show = proc_process_maps_show,
};
constinit const seq_operations proc_thread_maps_seq_ops = {
    .start = proc_maps_start,
    .stop = proc_maps_stop,
    .next = proc_maps_next,
    .show = proc_thread_maps_show,
};

int proc_maps_seq_open(inode *ino, file *f, const seq_operations *ops) {
  auto *st = (proc_maps_state *)__seq_open_private(f, ops, sizeof(proc_maps_state));
  if (!st) return -ENOMEM;
  st->ino = ino;
  st->mm = proc_task_mm_open(ino, PTRACE_MODE_READ);
  if (IS_ERR(st->mm)) {
    int err = (int)PTR_ERR(st->mm);
    seq_release_private(ino, f);
    return err;
  }
  return 0;
}

int proc_process_maps_open(inode *ino, file *f) { return proc_maps_seq_open(ino, f, &proc_process_maps_seq_ops); }
int proc_thread_maps_open(inode *ino, file *f) { return proc_maps_seq_open(ino, f, &proc_thread_maps_seq_ops); }

int proc_maps_release(inode *ino, file *f) {
  auto *m = (seq_file *)f->private_data;
  auto *st = (proc_maps_state *)m->private_;
  if (st->mm) mmdrop(st->mm);
  return seq_release_private(ino, f);
}

}  // namespace

// The address-space record of the inode's task for a reader that may see
// it: null for a task without one, or an error.
mm_struct *proc_task_mm_open(inode *ino, unsigned mode) {
  task_struct *task = proc_inode_task(ino);
  if (!task) return ERR_PTR(-ESRCH);
  mm_struct *mm = task_mm_access(task, mode | PTRACE_MODE_FSCREDS);
  put_task_struct(task);
  if (!IS_ERR_OR_NULL(mm)) {
    __atomic_fetch_add(&mm->mm_count, 1, __ATOMIC_RELAXED);
    mmput(mm);
  }
  return mm;
}

constinit const file_operations proc_process_maps_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_process_maps_open,
    .release = proc_maps_release,
};
constinit const file_operations proc_thread_maps_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_thread_maps_open,
    .release = proc_maps_release,
};
