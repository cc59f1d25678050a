// The per-process text files that report a task's state: status, stat,
// statm and cmdline. Every figure is read without stopping the task, so a
// report is a snapshot that may be inconsistent across fields.
#include "pid_files.h"

#include <veska/cred.h>
#include <veska/irqflags.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/file.h>
#include <veska/jiffies.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/pid.h>
#include <veska/ptrace.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/sched/rq.h>
#include <veska/sched/signal.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sys.h>
#include <veska/uaccess.h>
#include <mips/page.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>

namespace {

constinit const char *const task_state_names[] = {
    "R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};
constexpr long TASK_PARKED_STATE = 0x200;

const char *task_state_name(const task_struct *t) {
  unsigned state = ((unsigned)t->run_state | (unsigned)t->exit_state) & 0x3f;
  if (t->run_state == TASK_PARKED_STATE) return task_state_names[1];
  unsigned idx = state ? (unsigned)(32 - __builtin_clz(state)) : 0;
  if (idx >= sizeof(task_state_names) / sizeof(task_state_names[0])) idx = 0;
  return task_state_names[idx];
}

u32 shown_uid(u32 id) { return id == (u32)-1 ? (u32)overflowuid : id; }
u32 shown_gid(u32 id) { return id == (u32)-1 ? (u32)overflowgid : id; }

// The ignored and caught sets of signals 1 to `last`.
void proc_collect_sig_dispositions(task_struct *t, sigset_t *ign, sigset_t *catched, int last = _NSIG) {
  sigemptyset(ign);
  sigemptyset(catched);
  if (!t->sighand) return;
  for (int i = 1; i <= last; i++) {
    u32 h = t->sighand->action[i - 1].sa_handler;
    if (h == 1) sigaddset(ign, i);
    else if (h) sigaddset(catched, i);
  }
}

unsigned long pages_kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

void proc_mm_status_lines(seq_file *m, mm_struct *mm) {
  unsigned long hiwater_vm = mm->total_vm > mm->hiwater_vm ? mm->total_vm : mm->hiwater_vm;
  unsigned long rss = get_mm_rss(mm);
  unsigned long hiwater_rss = rss > mm->hiwater_rss ? rss : mm->hiwater_rss;
  unsigned long text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> 10;
  // The code span runs from the lowest loaded segment, so a read-only
  // segment before the text makes it larger than the executable mappings.
  unsigned long exec_kb = mm->exec_vm << (PAGE_SHIFT - 10);
  unsigned long lib = exec_kb > text ? exec_kb - text : 0;
  unsigned long ptes = (unsigned long)mm->nr_ptes * PAGE_SIZE >> 10;
  seq_printf(m,
             "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
             "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
             "VmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\nVmSwap:\t%8lu kB\n",
             pages_kb(hiwater_vm), pages_kb(mm->total_vm), pages_kb(mm->locked_vm), pages_kb(mm->pinned_vm),
             pages_kb(hiwater_rss), pages_kb(rss), pages_kb(mm->total_vm - mm->shared_vm - mm->stack_vm),
             pages_kb(mm->stack_vm), text, lib, ptes, 0ul,
             pages_kb((unsigned long)get_mm_counter(mm, MM_SWAPENTS)));
}

// The virtual size in bytes.
unsigned long proc_mm_vsize(mm_struct *mm) { return mm->total_vm << PAGE_SHIFT; }

void proc_mm_statm(mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
                   unsigned long *resident) {
  *shared = (unsigned long)get_mm_counter(mm, MM_FILEPAGES);
  *text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
  *data = mm->total_vm - mm->shared_vm;
  *resident = *shared + (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
}

}  // namespace

void seq_print_signal_set(seq_file *m, const char *caption, const sigset_t *set) {
  seq_puts(m, caption);
  for (int i = _NSIG_WORDS * 8 - 1; i >= 0; i--) {
    unsigned digit = (set->sig[i / 8] >> ((i % 8) * 4)) & 0xf;
    seq_putc(m, "0123456789abcdef"[digit]);
  }
  seq_putc(m, '\n');
}

void seq_print_cap_set(seq_file *m, const char *caption, u64 set) {
  seq_printf(m, "%s%08x%08x\n", caption, (u32)(set >> 32), (u32)set);
}

int proc_status_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task) {
  seq_puts(m, "Name:\t");
  for (const char *c = task->comm; *c && c < task->comm + TASK_COMM_LEN; c++) {
    if (*c == '\n') seq_puts(m, "\\n");
    else if (*c == '\\') seq_puts(m, "\\\\");
    else seq_putc(m, *c);
  }
  seq_putc(m, '\n');
  int ppid = 0, tpid = 0;
  {
    rcu_read_guard g;
    if (pid_alive(task)) ppid = task_tgid_nr_ns(task->real_parent, ns);
    if (task->ptrace && task->parent) tpid = task_tgid_nr_ns(task->parent, ns);
  }
  const cred *c = task->real_cred;
  unsigned fdsize = task->files ? task->files->fdt->max_fds : 0;
  seq_printf(m,
             "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\n"
             "Gid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
             task_state_name(task), task_tgid_nr_ns(task, ns), 0, pid_nr_ns(pid, ns), ppid, tpid,
             shown_uid(c->uid), shown_uid(c->euid), shown_uid(c->suid), shown_uid(c->fsuid), shown_gid(c->gid),
             shown_gid(c->egid), shown_gid(c->sgid), shown_gid(c->fsgid), fdsize);
  if (group_set *gi = c->group_info)
    for (int i = 0; i < gi->ngroups; i++) seq_printf(m, "%d ", shown_gid(GROUP_AT(gi, i)));
  seq_putc(m, '\n');
  if (task->mm) proc_mm_status_lines(m, task->mm);

  int threads = 0;
  unsigned long qlim = 0;
  sigset_t pending, shpending, blocked, ignored, caught;
  sigemptyset(&pending);
  sigemptyset(&shpending);
  sigemptyset(&blocked);
  sigemptyset(&ignored);
  sigemptyset(&caught);
  if (task->sighand && task->signal) {
    irq_save_guard g;
    pending = task->pending.signal;
    shpending = task->signal->shared_pending.signal;
    blocked = task->blocked;
    proc_collect_sig_dispositions(task, &ignored, &caught);
    threads = task->signal->nr_threads;
    qlim = task->signal->rlim[RLIMIT_SIGPENDING].rlim_cur;
  }
  unsigned long queued = c->user ? (unsigned long)c->user->sigpending : 0;
  seq_printf(m, "Threads:\t%d\n", threads);
  seq_printf(m, "SigQ:\t%lu/%lu\n", queued, qlim);
  seq_print_signal_set(m, "SigPnd:\t", &pending);
  seq_print_signal_set(m, "ShdPnd:\t", &shpending);
  seq_print_signal_set(m, "SigBlk:\t", &blocked);
  seq_print_signal_set(m, "SigIgn:\t", &ignored);
  seq_print_signal_set(m, "SigCgt:\t", &caught);
  auto cap64 = [](const kernel_cap_t &k) { return ((u64)k.cap[1] << 32) | k.cap[0]; };
  seq_print_cap_set(m, "CapInh:\t", cap64(c->cap_inheritable));
  seq_print_cap_set(m, "CapPrm:\t", cap64(c->cap_permitted));
  seq_print_cap_set(m, "CapEff:\t", cap64(c->cap_effective));
  seq_print_cap_set(m, "CapBnd:\t", cap64(c->cap_bset));
  seq_print_cap_set(m, "CapAmb:\t", cap64(c->cap_ambient));
  seq_printf(m, "Cpus_allowed:\t%*pb\n", 1, task->allowed_cpus.bits);
  seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", 1, task->allowed_cpus.bits);
  seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->voluntary_switches,
             task->involuntary_switches);
  return 0;
}

namespace {
// 52 fields of at most 20 digits, a sign and a blank each, and the name.
constexpr size_t STAT_LINE_MAX = 52 * 22 + TASK_COMM_LEN + 8;

// Many fields are single digits (most often 0): those stay inline. Fields
// of 32 bits (all but the times) go straight to the 32-bit digit code.
__always_inline char *stat_u(char *p, u32 v) {
  *p++ = ' ';
  if (v < 10) {
    *p++ = (char)('0' + v);
    return p;
  }
  return decimal_put32(p, v);
}

__always_inline char *stat_ull(char *p, u64 v) {
  *p++ = ' ';
  if (v < 10) {
    *p++ = (char)('0' + v);
    return p;
  }
  return decimal_put(p, v);
}

__always_inline char *stat_s(char *p, int v) {
  *p++ = ' ';
  if ((unsigned)v < 10) {
    *p++ = (char)('0' + v);
    return p;
  }
  if (v < 0) {
    *p++ = '-';
    return decimal_put32(p, 0u - (unsigned)v);
  }
  return decimal_put32(p, (unsigned)v);
}

__always_inline char *stat_sll(char *p, long long v) {
  *p++ = ' ';
  if ((unsigned long long)v < 10) {
    *p++ = (char)('0' + v);
    return p;
  }
  if (v < 0) {
    *p++ = '-';
    return decimal_put(p, 0ull - (unsigned long long)v);
  }
  return decimal_put(p, (unsigned long long)v);
}

// The first words of the ignored and caught sets (signals 1 to 32; the
// line leaves out 32). Most handlers are the default: four at a time are
// tested together.
void stat_sig_words(const sighand *sh, u32 *ign, u32 *cgt) {
  u32 i = 0, c = 0;
  const k_sigaction *a = sh->action;
  for (unsigned n = 0; n < 32; n += 4, a += 4) {
    if (likely(!(a[0].sa_handler | a[1].sa_handler | a[2].sa_handler | a[3].sa_handler))) continue;
    for (unsigned k = 0; k < 4; k++) {
      u32 h = a[k].sa_handler;
      if (h == 1) i |= 1u << (n + k);
      else if (h) c |= 1u << (n + k);
    }
  }
  *ign = i;
  *cgt = c;
}
}  // namespace

int proc_task_stat_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task, int whole) {
  bool permitted = ptrace_access_allowed(task, PTRACE_MODE_READ | PTRACE_MODE_NOAUDIT | PTRACE_MODE_FSCREDS);
  mm_struct *mm = get_task_mm(task);
  unsigned long vsize = 0, eip = 0, esp = 0;
  if (mm) {
    vsize = proc_mm_vsize(mm);
    if (permitted) {
      const trap_frame *regs = thread_user_frame(task_thread_info(task));
      esp = regs->regs[29];
      eip = regs->cp0_epc;
    }
  }
  char tcomm[TASK_COMM_LEN];
  memcpy(tcomm, task->comm, TASK_COMM_LEN);
  tcomm[TASK_COMM_LEN - 1] = 0;
  int tty_nr = 0, tty_pgrp = -1, sid = -1, pgid = -1, ppid = 0, num_threads = 0;
  unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0, rsslim = 0;
  u64 cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
  u32 ignored = 0, caught = 0;
  if (task->sighand && task->signal) {
    signal_group *sig = task->signal;
    irq_save_guard g;
    num_threads = sig->nr_threads;
    // The line shows only the first word of each set, without signal 32.
    stat_sig_words(task->sighand, &ignored, &caught);
    cmin_flt = sig->cmin_flt;
    cmaj_flt = sig->cmaj_flt;
    cutime = sig->cuser_ticks;
    cstime = sig->csystem_ticks;
    cgtime = sig->cguest_ticks;
    rsslim = sig->rlim[RLIMIT_RSS].rlim_cur;
    if (whole) {
      min_flt = sig->min_flt;
      maj_flt = sig->maj_flt;
      gtime = sig->guest_ticks;
      task_struct *t = task;
      do {
        min_flt += t->min_flt;
        maj_flt += t->maj_flt;
        gtime += t->guest_ticks;
        t = next_thread(t);
      } while (t != task);
      thread_group_cputime_scaled(task, &utime, &stime);
    }
    sid = __task_pid_nr_ns(task, PIDTYPE_SID, ns);
    ppid = task_tgid_nr_ns(task->real_parent, ns);
    pgid = __task_pid_nr_ns(task, PIDTYPE_PGID, ns);
  }
  if (!whole) {
    min_flt = task->min_flt;
    maj_flt = task->maj_flt;
    task_cputime_adjusted(task, &utime, &stime);
    gtime = task->guest_ticks;
  }
  int nice = task->nice_prio - 120;
  int priority = task_priority_value(task);
  u64 start_time = nsecs_to_clock_ticks(task->real_start_time);

  // The line is read often (process monitors poll it), so it is written
  // straight into the buffer after one check for the longest line; a
  // buffer too small is grown and the show repeated, as for any overflow.
  if (m->size - m->count < STAT_LINE_MAX) {
    seq_mark_overflow(m);
    if (mm) mmput(mm);
    return 0;
  }
  char *p = m->buf + m->count;
  p = decimal_put32(p, (u32)pid_nr_ns(pid, ns));
  *p++ = ' ';
  *p++ = '(';
  for (const char *c = tcomm; *c; c++) *p++ = *c;
  *p++ = ')';
  *p++ = ' ';
  *p++ = task_state_name(task)[0];
  p = stat_s(p, ppid);
  p = stat_s(p, pgid);
  p = stat_s(p, sid);
  p = stat_s(p, tty_nr);
  p = stat_s(p, tty_pgrp);
  p = stat_u(p, task->task_flags);
  p = stat_u(p, min_flt);
  p = stat_u(p, cmin_flt);
  p = stat_u(p, maj_flt);
  p = stat_u(p, cmaj_flt);
  p = stat_ull(p, jiffies_64_to_clock_t(utime));
  p = stat_ull(p, jiffies_64_to_clock_t(stime));
  p = stat_sll(p, (long long)jiffies_64_to_clock_t(cutime));
  p = stat_sll(p, (long long)jiffies_64_to_clock_t(cstime));
  p = stat_s(p, priority);
  p = stat_s(p, nice);
  p = stat_s(p, num_threads);
  p = stat_u(p, 0);
  p = stat_ull(p, start_time);
  p = stat_u(p, vsize);
  p = stat_u(p, mm ? get_mm_rss(mm) : 0);
  p = stat_u(p, rsslim);
  p = stat_u(p, mm ? (permitted ? mm->start_code : 1) : 0);
  p = stat_u(p, mm ? (permitted ? mm->end_code : 1) : 0);
  p = stat_u(p, (permitted && mm) ? mm->start_stack : 0);
  p = stat_u(p, esp);
  p = stat_u(p, eip);
  p = stat_u(p, task->pending.signal.sig[0] & 0x7fffffffu);
  p = stat_u(p, task->blocked.sig[0] & 0x7fffffffu);
  p = stat_u(p, ignored & 0x7fffffffu);
  p = stat_u(p, caught & 0x7fffffffu);
  // No wait-channel address is reported for any task on this architecture.
  p = stat_u(p, 0);
  p = stat_u(p, 0);
  p = stat_u(p, 0);
  p = stat_s(p, task->exit_signal);
  p = stat_s(p, 0);
  p = stat_u(p, task->user_rt_prio);
  p = stat_u(p, task->sched_policy);
  p = stat_u(p, 0);
  p = stat_ull(p, jiffies_64_to_clock_t(gtime));
  p = stat_sll(p, (long long)jiffies_64_to_clock_t(cgtime));
  const bool show_mm = mm && permitted;
  p = stat_u(p, show_mm ? mm->start_data : 0);
  p = stat_u(p, show_mm ? mm->end_data : 0);
  p = stat_u(p, show_mm ? mm->start_brk : 0);
  p = stat_u(p, show_mm ? mm->arg_start : 0);
  p = stat_u(p, show_mm ? mm->arg_end : 0);
  p = stat_u(p, show_mm ? mm->env_start : 0);
  p = stat_u(p, show_mm ? mm->env_end : 0);
  p = stat_s(p, permitted ? task->exit_code : 0);
  *p++ = '\n';
  m->count = (size_t)(p - m->buf);
  if (mm) mmput(mm);
  return 0;
}

int proc_process_stat_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task) {
  return proc_task_stat_show(m, ns, pid, task, 1);
}
int proc_thread_stat_show(seq_file *m, pid_ns_record *ns, struct pid *pid, task_struct *task) {
  return proc_task_stat_show(m, ns, pid, task, 0);
}

int proc_statm_show(seq_file *m, pid_ns_record *, struct pid *, task_struct *task) {
  unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
  if (mm_struct *mm = get_task_mm(task)) {
    size = mm->total_vm;
    proc_mm_statm(mm, &shared, &text, &data, &resident);
    mmput(mm);
  }
  seq_printf(m, "%lu %lu %lu %lu 0 %lu 0\n", size, resident, shared, text, data);
  return 0;
}

// --- cmdline -------------------------------------------------------------------

namespace {

// Copies target memory [addr, addr + len) to the user, stopping after a NUL
// when stop_at_nul; the bytes copied, 0 at a failed read, or -EFAULT.
ssize_t cmdline_copy(mm_struct *mm, char *page_buf, unsigned long addr, size_t len, char *ubuf, size_t count,
                     bool stop_at_nul, bool *hit_nul) {
  ssize_t done = 0;
  while (len && count) {
    size_t chunk = len < count ? len : count;
    if (chunk > PAGE_SIZE) chunk = PAGE_SIZE;
    int got = mm_access_remote(mm, addr, page_buf, (int)chunk, 0);
    if (got < 0) return done ? done : got;
    if (got == 0) break;
    size_t n = (size_t)got;
    if (stop_at_nul) {
      size_t l = strnlen(page_buf, n);
      if (l < n) {
        n = l;
        *hit_nul = true;
      }
    }
    if (copy_to_user((u32)(uintptr_t)(ubuf + done), page_buf, (u32)n)) return -EFAULT;
    done += (ssize_t)n;
    addr += n;
    len -= n;
    count -= n;
    if (*hit_nul) break;
  }
  return done;
}

ssize_t proc_cmdline_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return 0;
  ssize_t rv = 0;
  char *page_buf = nullptr;
  unsigned long arg_start, arg_end, env_start, env_end;
  if (!mm->env_end) goto out;
  page_buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page_buf) {
    rv = -ENOMEM;
    goto out;
  }
  {
    mmap_read_guard g(mm);
    arg_start = mm->arg_start;
    arg_end = mm->arg_end;
    env_start = mm->env_start;
    env_end = mm->env_end;
  }
  {
    size_t len1 = arg_end - arg_start, len2 = env_end - env_start;
    if (!len1) goto out;
    char last;
    int got = mm_access_remote(mm, arg_end - 1, &last, 1, 0);
    if (got <= 0) {
      rv = got;
      goto out;
    }
    loff_t pos = *ppos;
    bool nul = false;
    if (last == 0) {
      if ((size_t)pos >= len1) goto out;
      rv = cmdline_copy(mm, page_buf, arg_start + pos, len1 - pos, ubuf, count, false, &nul);
    } else {
      if ((size_t)pos >= len1 + len2) goto out;
      if ((size_t)pos < len1) {
        rv = cmdline_copy(mm, page_buf, arg_start + pos, len1 - pos, ubuf, count, true, &nul);
        if (rv < 0 || nul || (size_t)rv < len1 - pos) goto done;
        pos = (loff_t)len1;
      }
      {
        ssize_t before = rv;
        ssize_t r2 = cmdline_copy(mm, page_buf, env_start + (pos - len1), len1 + len2 - pos, ubuf + before,
                                  count - before, true, &nul);
        rv = r2 < 0 ? (before ? before : r2) : before + r2;
      }
    }
  done:
    if (rv > 0) *ppos += rv;
  }
out:
  kfree(page_buf);
  mmput(mm);
  return rv;
}

}  // namespace

constinit const file_operations proc_cmdline_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_cmdline_read,
};
