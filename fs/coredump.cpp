// Core dumps: a task killed by a core-dumping signal stops the other users
// of its address space, expands "core_pattern" into a file name or a helper
// command, and lets the program's binary format write the core through the
// size-limited output primitives here.
//
// Lock order: the address space's mmap_sem (write) around attaching the
// wait state, inside it each process's signal lock (interrupts off here).
#include <veska/coredump.h>
#include <veska/binfmts.h>
#include <veska/cmdline.h>
#include <veska/cred.h>
#include <veska/ctype.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/fs_struct.h>
#include <veska/mm_struct.h>
#include <veska/namei_ops.h>
#include <veska/nsproxy.h>
#include <veska/open.h>
#include <veska/pid.h>
#include <veska/pipe.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/rwsem.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/stat.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/uaccess.h>
#include <veska/umh.h>
#include <veska/wait.h>
#include <mips/irqflags.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>

char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;

namespace {

// The first allocation of a name: the largest needed so far; only grows.
int core_name_size = CORENAME_MAX_SIZE;
// Dumps to helper programs in progress.
int core_dump_count;

// Where the template itself has white space inside a helper command line:
// the only places the command is split, so expanded text never adds or
// joins arguments.
struct core_splits {
  int at[CORENAME_MAX_SIZE];
  int n;
};

__printf(2, 0) int cn_vprintf(core_name *cn, const char *fmt, va_list ap) {
  for (;;) {
    int free = cn->size - cn->used;
    va_list copy;
    va_copy(copy, ap);
    int need = vsnprintf(cn->corename + cn->used, (size_t)free, fmt, copy);
    va_end(copy);
    if (need < free) {
      cn->used += need;
      return 0;
    }
    if (core_name_grow(cn, (size_t)(cn->size + need - free + 1))) return -ENOMEM;
  }
}

void cn_escape(char *s) {
  for (; *s; s++)
    if (*s == '/') *s = '!';
}

}  // namespace

int core_name_grow(core_name *cn, size_t size) {
  char *grown = (char *)krealloc(cn->corename, size, GFP_KERNEL);
  if (!grown) return -ENOMEM;
  if ((int)size > core_name_size) __atomic_store_n(&core_name_size, (int)size, __ATOMIC_RELAXED);
  cn->size = (int)size;
  cn->corename = grown;
  return 0;
}

int core_name_append(core_name *cn, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = cn_vprintf(cn, fmt, ap);
  va_end(ap);
  return r;
}

int core_name_append_escaped(core_name *cn, const char *fmt, ...) {
  int cur = cn->used;
  va_list ap;
  va_start(ap, fmt);
  int r = cn_vprintf(cn, fmt, ap);
  va_end(ap);
  if (!r) cn_escape(cn->corename + cur);
  return r;
}

namespace {

int cn_append_exe(core_name *cn) {
  file *exe = current->mm ? current->mm->exe_file : nullptr;
  if (!exe) return core_name_append_escaped(cn, "%s (path unknown)", current->comm);
  char *buf = (char *)kmalloc(4096, GFP_KERNEL);
  if (!buf) return -ENOMEM;
  char *p = file_path(exe, buf, 4096);
  int r = IS_ERR(p) ? (int)PTR_ERR(p) : core_name_append_escaped(cn, "%s", p);
  kfree(buf);
  return r;
}

int format_corename_split(core_name *cn, core_params *cprm, core_splits *splits) {
  const cred *c = current_cred();
  const char *pat = core_pattern;
  int ispipe = pat[0] == '|';
  bool pid_in_pattern = false;
  cn->used = 0;
  cn->corename = nullptr;
  if (core_name_grow(cn, (size_t)__atomic_load_n(&core_name_size, __ATOMIC_RELAXED))) return -ENOMEM;
  cn->corename[0] = '\0';
  if (splits) splits->n = 0;
  if (ispipe) pat++;
  int err = 0;
  while (*pat && !err) {
    if (*pat != '%') {
      if (ispipe && splits && isspace(*pat) && splits->n < CORENAME_MAX_SIZE) splits->at[splits->n++] = cn->used;
      err = core_name_append(cn, "%c", *pat++);
      continue;
    }
    pat++;
    char conv = *pat;
    if (!conv) break;  // a lone '%' ends the pattern
    pat++;
    switch (conv) {
      case '%': err = core_name_append(cn, "%c", '%'); break;
      case 'p':
        pid_in_pattern = true;
        err = core_name_append(cn, "%d", task_tgid_vnr(current));
        break;
      case 'P': err = core_name_append(cn, "%d", task_tgid_nr_ns(current, &init_pid_ns)); break;
      case 'i': err = core_name_append(cn, "%d", task_pid_vnr(current)); break;
      case 'I': err = core_name_append(cn, "%d", __task_pid_nr_ns(current, PIDTYPE_PID, &init_pid_ns)); break;
      case 'u': err = core_name_append(cn, "%u", c->uid); break;
      case 'g': err = core_name_append(cn, "%u", c->gid); break;
      case 'd': err = core_name_append(cn, "%d", (int)(cprm->mm_flags & 3)); break;
      case 's': err = core_name_append(cn, "%d", cprm->siginfo->si_signo); break;
      case 't': err = core_name_append(cn, "%lu", (unsigned long)ktime_get_real_seconds()); break;
      case 'h': {
        rwsem_read_guard g(&uts_sem);
        err = core_name_append_escaped(cn, "%s", utsname()->nodename);
        break;
      }
      case 'e': err = core_name_append_escaped(cn, "%s", current->comm); break;
      case 'E': err = cn_append_exe(cn); break;
      case 'c': err = core_name_append(cn, "%lu", current->signal->rlim[RLIMIT_CORE].rlim_cur); break;
      default: break;
    }
  }
  if (err) return err;
  if (!ispipe && !pid_in_pattern && core_uses_pid) {
    err = core_name_append(cn, ".%d", task_tgid_vnr(current));
    if (err) return err;
  }
  return ispipe;
}

// The helper's argument vector, split only where the template had white
// space; the same shape as argv_split's, so argv_free releases it.
char **core_helper_argv(const core_name *cn, const core_splits *splits) {
  char *text = kstrndup(cn->corename, (size_t)cn->used, GFP_KERNEL);
  if (!text) return nullptr;
  for (int i = 0; i < splits->n; i++) text[splits->at[i]] = '\0';
  int argc = 0;
  for (int i = 0; i < cn->used; i++)
    if (text[i] && (i == 0 || !text[i - 1])) argc++;
  char **slots = (char **)kmalloc(sizeof(char *) * ((size_t)argc + 2), GFP_KERNEL);
  if (!slots) {
    kfree(text);
    return nullptr;
  }
  slots[0] = text;
  char **argv = slots + 1;
  int n = 0;
  for (int i = 0; i < cn->used; i++)
    if (text[i] && (i == 0 || !text[i - 1])) argv[n++] = text + i;
  argv[n] = nullptr;
  return argv;
}

}  // namespace

int format_corename(core_name *cn, core_params *cprm) { return format_corename_split(cn, cprm, nullptr); }

int core_zap_process(task_struct *start, int exit_code, int flags) {
  signal_group *sg = start->signal;
  sg->flags = SIGNAL_GROUP_COREDUMP | flags;
  sg->group_exit_code = exit_code;
  sg->group_stop_count = 0;
  int nr = 0;
  task_struct *t;
  for_each_thread_of(start->group_leader, t) {
    t->jobctl &= ~JOBCTL_PENDING_MASK;
    if (t != current && t->mm) {
      sigaddset(&t->pending.signal, SIGKILL);
      signal_wake_task(t, TASK_WAKEKILL);
      nr++;
    }
  }
  return nr;
}

namespace {

int zap_threads(task_struct *tsk, mm_struct *mm, core_state *cs, int exit_code) {
  int nr = -EAGAIN;
  {
    irq_save_guard g;
    signal_group *sg = tsk->signal;
    if (!(sg->flags & SIGNAL_GROUP_EXIT) && !sg->group_exit_task) {
      mm->core_state = cs;
      sg->group_exit_task = tsk;
      nr = core_zap_process(tsk, exit_code, 0);
      thread_flag_clear(task_thread_info(tsk), TIF_SIGPENDING);
    }
  }
  if (nr < 0) return nr;
  tsk->task_flags |= PF_DUMPCORE;
  if (__atomic_load_n(&mm->mm_users, __ATOMIC_RELAXED) != nr + 1) {
    // Other processes sharing the address space (clone without a thread
    // group) die with it.
    irq_save_guard g;
    task_struct *p;
    for_each_process(p) {
      if (p == tsk->group_leader || (p->task_flags & PF_KTHREAD)) continue;
      task_struct *t;
      for_each_thread_of(p, t) {
        if (!t->mm) continue;
        if (t->mm == mm) nr += core_zap_process(t, exit_code, SIGNAL_GROUP_EXIT);
        break;
      }
    }
  }
  cs->nr_threads = nr;
  return nr;
}

int coredump_wait(int exit_code, core_state *cs) {
  task_struct *tsk = current;
  mm_struct *mm = tsk->mm;
  init_completion(&cs->startup);
  cs->dumper.task = tsk;
  cs->dumper.next = nullptr;
  int waiters = -EBUSY;
  {
    mmap_write_guard g(mm);
    if (!mm->core_state) waiters = zap_threads(tsk, mm, cs, exit_code);
  }
  if (waiters > 0) wait_for_completion(&cs->startup);
  return waiters;
}

void coredump_finish(mm_struct *mm, bool core_dumped) {
  {
    irq_save_guard g;
    signal_group *sg = current->signal;
    if (core_dumped && !sigismember(&current->pending.signal, SIGKILL)) sg->group_exit_code |= 0x80;
    sg->group_exit_task = nullptr;
    sg->flags = SIGNAL_GROUP_EXIT;
  }
  core_thread *next = mm->core_state->dumper.next;
  while (core_thread *curr = next) {
    next = curr->next;
    task_struct *t = curr->task;
    // The waiter's entry lives on its stack: once task is cleared it may
    // run and return, so nothing of it is touched afterwards.
    __atomic_store_n(&curr->task, (task_struct *)nullptr, __ATOMIC_RELEASE);
    wake_up_process(t);
  }
  mm->core_state = nullptr;
}

// With a pipe limit the dumper waits until the helper has read everything
// and closed its end, so the helper can still look at /proc/<pid>.
void wait_for_dump_helpers(file *f) {
  pipe_info *pipe = pipe_info_of_file(f);
  if (!pipe) return;
  pipe_lock(pipe);
  pipe->readers++;
  pipe->writers--;
  wake_up_interruptible_sync(&pipe->wait);
  kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
  pipe_unlock(pipe);
  (void)wait_event_interruptible(pipe->wait, __atomic_load_n(&pipe->readers, __ATOMIC_ACQUIRE) == 1);
  pipe_lock(pipe);
  pipe->readers--;
  pipe->writers++;
  pipe_unlock(pipe);
}

const char *const core_helper_envp[] = {nullptr};

// The new file must be what was just created: a single-link regular file of
// the dumping user, not reachable under another name.
bool core_file_acceptable(file *f) {
  inode *ino = file_inode(f);
  if (ino->i_nlink > 1) return false;
  if (d_unhashed(f->f_path.dentry)) return false;
  if (!S_ISREG(ino->i_mode)) return false;
  if (ino->i_uid != current_fsuid_val()) return false;
  if ((ino->i_mode & 0677) != 0600) return false;
  if (!(f->f_mode & FMODE_CAN_WRITE)) return false;
  return dentry_truncate(f->f_path.dentry, 0, 0, f) == 0;
}

file *core_file_open(const char *name, bool suid_safe) {
  constexpr unsigned flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | O_EXCL;
  static_assert(flags == 0x22502);
  if (!suid_safe) {
    {
      addr_limit_guard g(KERNEL_ADDR_LIMIT);
      (void)sys_unlink((u32)(uintptr_t)name);
    }
    return filp_open(name, flags, 0600);
  }
  // Relative to init's root: a set-id program may have chrooted somewhere
  // it controls.
  path root{};
  {
    irq_save_guard g;
    task_struct *init = init_pid_ns.child_reaper;
    if (!init || !init->fs) return (file *)ERR_PTR(-ENOENT);
    spin_lock(&init->fs->lock);
    root = init->fs->root;
    path_get(&root);
    spin_unlock(&init->fs->lock);
  }
  file *f = file_open_root(root.dentry, root.mnt, name, flags, 0600);
  path_put(&root);
  return f;
}

}  // namespace

int core_pipe_helper_setup(usermodehelper_request *info, cred *) {
  core_params *cprm = (core_params *)info->data;
  file *files[2];
  int err = pipe_files_create(files, 0);
  if (err) return err;
  cprm->file = files[1];
  err = fd_replace(0, files[0], 0);
  fput(files[0]);
  // A helper that crashes itself must not start another helper.
  current->signal->rlim[RLIMIT_CORE].rlim_cur = 1;
  current->signal->rlim[RLIMIT_CORE].rlim_max = 1;
  return err;
}

void do_coredump(const siginfo *info) {
  task_struct *me = current;
  mm_struct *mm = me->mm;
  if (!mm) return;
  core_params cprm = {
      .siginfo = info,
      .regs = thread_user_frame(current_thread_info()),
      .file = nullptr,
      .limit = me->signal->rlim[RLIMIT_CORE].rlim_cur,
      .mm_flags = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED),
      .written = 0,
  };
  binfmt *fmt = mm->binfmt;
  if (!fmt || !fmt->core_dump) return;
  if (!(cprm.mm_flags & 3)) return;
  cred *nc = prepare_creds();
  if (!nc) return;
  bool suid_safe = false;
  if ((cprm.mm_flags & 3) == SUID_DUMP_ROOT) {
    // The dump runs as root, so it may only land where root chose.
    nc->fsuid = 0;
    suid_safe = true;
  }
  core_state cs;
  if (coredump_wait(info->si_signo, &cs) < 0) {
    put_cred(nc);
    return;
  }
  const cred *old = override_creds(nc);
  bool core_dumped = false;
  bool counted = false;
  core_name cn{};
  core_splits *splits = (core_splits *)kmalloc(sizeof(core_splits), GFP_KERNEL);
  int ispipe = splits ? format_corename_split(&cn, &cprm, splits) : -ENOMEM;
  if (ispipe < 0) {
    printk(KERN_WARNING "format_corename failed\n");
    printk(KERN_WARNING "Aborting core\n");
    goto out;
  }
  if (ispipe) {
    if (cprm.limit == 1) {
      printk(KERN_WARNING "Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(me), me->comm);
      printk(KERN_WARNING "Aborting core\n");
      goto out;
    }
    cprm.limit = 0x7fffffff;
    counted = true;
    int count = __atomic_add_fetch(&core_dump_count, 1, __ATOMIC_ACQ_REL);
    if (core_pipe_limit && (unsigned)count > core_pipe_limit) {
      printk(KERN_WARNING "Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(me), me->comm);
      printk(KERN_WARNING "Skipping core dump\n");
      goto out;
    }
    char **argv = core_helper_argv(&cn, splits);
    if (!argv) {
      printk(KERN_WARNING "%s failed to allocate memory\n", "do_coredump");
      goto out;
    }
    int r = -ENOMEM;
    if (argv[0]) {
      usermodehelper_request *sub = call_usermodehelper_setup(argv[0], argv, core_helper_envp, GFP_KERNEL,
                                                              core_pipe_helper_setup, nullptr, &cprm);
      if (sub) r = call_usermodehelper_exec(sub, UMH_WAIT_EXEC);
    } else {
      r = -EINVAL;
    }
    argv_free(argv);
    if (r) {
      printk(KERN_INFO "Core dump to |%s pipe failed\n", cn.corename);
      goto out;
    }
  } else {
    if (cprm.limit < fmt->min_coredump) goto out;
    if (suid_safe && cn.corename[0] != '/') {
      printk(KERN_WARNING "Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(me),
             me->comm);
      printk(KERN_WARNING "Skipping core dump\n");
      goto out;
    }
    file *f = core_file_open(cn.corename, suid_safe);
    if (IS_ERR(f)) goto out;
    cprm.file = f;
    if (!core_file_acceptable(f)) goto out;
  }
  if (!cprm.file) goto out;  // the helper's set-up never ran
  {
    files_table *displaced = nullptr;
    if (files_unshare_current(&displaced)) goto out;
    if (displaced) files_table_put(displaced);
  }
  if (!core_dump_interrupted()) {
    bool reg = S_ISREG(file_inode(cprm.file)->i_mode);
    super_block *sb = file_inode(cprm.file)->i_sb;
    if (reg) (void)__sb_start_write(sb, SB_FREEZE_WRITE, true);
    core_dumped = fmt->core_dump(&cprm);
    if (reg) __sb_end_write(sb, SB_FREEZE_WRITE);
  }
  if (ispipe && core_pipe_limit) wait_for_dump_helpers(cprm.file);
out:
  if (cprm.file) (void)filp_close(cprm.file, nullptr);
  if (counted) __atomic_sub_fetch(&core_dump_count, 1, __ATOMIC_ACQ_REL);
  kfree(cn.corename);
  kfree(splits);
  coredump_finish(mm, core_dumped);
  revert_creds(old);
  put_cred(nc);
}

void coredump_exit_wait(task_struct *tsk) {
  mm_struct *mm = tsk->mm;
  down_read(&mm->mmap_sem);
  core_state *cs = mm->core_state;
  if (cs) {
    up_read(&mm->mmap_sem);
    core_thread self = {tsk, nullptr};
    {
      irq_save_guard g;
      self.next = cs->dumper.next;
      cs->dumper.next = &self;
      if (--cs->nr_threads == 0) complete(&cs->startup);
    }
    for (;;) {
      set_current_state(TASK_UNINTERRUPTIBLE);
      if (!__atomic_load_n(&self.task, __ATOMIC_ACQUIRE)) break;
      schedule();
    }
    __set_current_state(TASK_RUNNING);
    down_read(&mm->mmap_sem);
  }
  up_read(&mm->mmap_sem);
}

bool core_dump_interrupted() { return signal_pending(current); }

int dump_emit(core_params *cprm, const void *addr, int nr) {
  file *f = cprm->file;
  loff_t pos = f->f_pos;
  if ((u64)cprm->written + (u64)nr > (u64)cprm->limit) return 0;
  const char *p = (const char *)addr;
  while (nr) {
    if (core_dump_interrupted()) return 0;
    ssize_t n = __kernel_write(f, p, (size_t)nr, &pos);
    if (n <= 0) return 0;
    f->f_pos = pos;
    cprm->written += n;
    p += n;
    nr -= (int)n;
  }
  return 1;
}

int dump_skip(core_params *cprm, size_t nr) {
  static const char zeroes[4096] = {};
  file *f = cprm->file;
  if (f->f_op->llseek && f->f_op->llseek != no_llseek) {
    if ((u64)cprm->written + nr > (u64)cprm->limit) return 0;
    if (core_dump_interrupted() || vfs_llseek(f, (loff_t)nr, SEEK_CUR) < 0) return 0;
    cprm->written += (s64)nr;
    return 1;
  }
  while (nr > sizeof zeroes) {
    if (!dump_emit(cprm, zeroes, sizeof zeroes)) return 0;
    nr -= sizeof zeroes;
  }
  return dump_emit(cprm, zeroes, (int)nr);
}

int dump_align(core_params *cprm, int align) {
  if (align <= 0 || (align & (align - 1))) return 0;
  unsigned mod = (unsigned)cprm->written & (unsigned)(align - 1);
  return mod ? dump_skip(cprm, (size_t)align - mod) : 1;
}
