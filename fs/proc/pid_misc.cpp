// The other files and links of the per-process directories: environ,
// limits, personality, syscall, comm, mem, the cwd, root and exe links,
// the OOM adjustments and the core-dump filter. Files that reach another
// task's memory decide access once, at open, under the ptrace rules.
#include "pid_files.h"

#include <veska/swapfile.h>
#include <veska/mm.h>
#include <veska/oom.h>
#include <veska/capability.h>
#include <veska/ctype.h>
#include <veska/libfs.h>
#include <veska/pid.h>
#include <veska/sprintf.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/fs_struct.h>
#include <veska/irqflags.h>
#include <veska/kstrtox.h>
#include <veska/mmap.h>
#include <veska/mm_struct.h>
#include <veska/mutex.h>
#include <veska/namei.h>
#include <veska/printk.h>
#include <veska/ptrace.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <mips/page.h>
#include <mips/syscall.h>
#include "internal.h"



// The user-copy calls here take a user address as a 32-bit number, not as a pointer.
static u32 uaddr(const char *p) { return (u32)(uintptr_t)p; }

// --- address-space files ------------------------------------------------------------

int proc_mm_open(inode *ino, file *f, unsigned mode) {
  mm_struct *mm = proc_task_mm_open(ino, mode);
  if (IS_ERR(mm)) return (int)PTR_ERR(mm);
  // The access check is not repeated after this: reads and writes use the stored mm and do not
  // look at the task again. The reference keeps the structure alive but not the mappings, so the
  // transfer functions still need mm_get_user.
  f->private_data = mm;
  return 0;
}

int proc_mm_file_release(inode *, file *f) {
  // A null mm is a possible result of a successful open. The read and write paths then report 0
  // bytes, and there is nothing to drop here.
  if (auto *mm = (mm_struct *)f->private_data) mmdrop(mm);
  return 0;
}

// Takes a user reference only while there is still one. A count of zero means that the address
// space is being torn down and must not be revived, so a plain increment would be wrong. The
// caller pairs a true result with mmput.
bool mm_get_user(mm_struct *mm) {
  int users = __atomic_load_n(&mm->mm_users, __ATOMIC_RELAXED);
  // A failed exchange reloads users. With 2 read and 1 found, the next try is 1 to 2; with 0
  // found, the loop ends and the result is false.
  while (users)
    if (__atomic_compare_exchange_n(&mm->mm_users, &users, users + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      return true;
  return false;
}

int proc_environ_open_file(inode *ino, file *f) { return proc_mm_open(ino, f, PTRACE_MODE_READ); }

// The file position is an offset into the environment block, not an address. A zero env_end means
// that no block has been set up yet and reads as an empty file, as does an address space whose
// last user has gone.
ssize_t proc_environ_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  auto *mm = (mm_struct *)f->private_data;
  if (!mm || !mm->env_end) return 0;
  char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page) return -ENOMEM;
  ssize_t total = 0;
  if (mm_get_user(mm)) {
    unsigned long src = (unsigned long)*ppos;
    while (count) {
      unsigned long env_start, env_end;
      {
        // Both bounds are read as a pair under the lock, and again for each chunk because the task
        // can move them. The guard ends before the remote access and the user copy.
        mmap_read_guard g(mm);
        env_start = mm->env_start;
        env_end = mm->env_end;
      }
      if (src >= env_end - env_start) break;
      size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
      // With 4096-byte pages, a 5000-byte block and a count of 8192, the chunks are 4096 and 904;
      // then src equals the block's size and the loop ends.
      if (chunk > env_end - env_start - src) chunk = env_end - env_start - src;
      int got = mm_access_remote(mm, env_start + src, page, (int)chunk, 0);
      // Stops quietly with what has been copied so far, so an unreadable first page looks like the
      // end of the file. proc_mem_transfer reports -EIO in that case.
      if (got <= 0) break;
      if (copy_to_user(uaddr(ubuf), page, (u32)got)) {
        // The error replaces the byte count, and the test after the loop then leaves the file
        // position as it was.
        total = -EFAULT;
        break;
      }
      ubuf += got;
      src += (unsigned long)got;
      count -= (size_t)got;
      total += got;
    }
    if (total > 0) *ppos = (loff_t)src;
    mmput(mm);
  }
  kfree(page);
  return total;
}

int proc_mem_open_file(inode *ino, file *f) {
  int err = proc_mm_open(ino, f, PTRACE_MODE_ATTACH);
  // Positions in this file are addresses, so the generic read and write checks must treat the
  // offset as unsigned. Setting the flag after a failed open does no harm, since the error is
  // still returned.
  f->f_mode |= FMODE_UNSIGNED_OFFSET;
  return err;
}

// Moves data between the caller and another address space through one kernel page, in either
// direction. The file position is the address in the target. If the target's last user has gone,
// the result is 0 and the position stays put.
ssize_t proc_mem_transfer(file *f, char *ubuf, size_t count, loff_t *ppos, int write) {
  auto *mm = (mm_struct *)f->private_data;
  if (!mm) return 0;
  char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page) return -ENOMEM;
  ssize_t copied = 0;
  if (mm_get_user(mm)) {
    unsigned long addr = (unsigned long)*ppos;
    while (count) {
      size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
      // For a write the caller's bytes must be in the page before the remote access; for a read
      // they are copied out after it.
      if (write && copy_from_user(page, uaddr(ubuf), (u32)chunk)) {
        copied = -EFAULT;
        break;
      }
      int done = mm_access_remote(mm, addr, page, (int)chunk, write);
      if (done <= 0) {
        // An error is reported only if nothing was moved. Otherwise the caller gets the short
        // count, and meets the error on its next call if the address is still bad.
        if (!copied) copied = -EIO;
        break;
      }
      if (!write && copy_to_user(uaddr(ubuf), page, (u32)done)) {
        copied = -EFAULT;
        break;
      }
      // The remote access may do less than a whole chunk, so everything advances by done. After a
      // short write the next pass fetches the remaining bytes again from the new ubuf.
      ubuf += done;
      addr += (unsigned long)done;
      copied += done;
      count -= (size_t)done;
    }
    *ppos = (loff_t)addr;
    mmput(mm);
  }
  kfree(page);
  return copied;
}

ssize_t proc_mem_read(file *f, char *ubuf, size_t count, loff_t *ppos) { return proc_mem_transfer(f, ubuf, count, ppos, 0); }
ssize_t proc_mem_write(file *f, const char *ubuf, size_t count, loff_t *ppos) {
  // Dropping const is sound because the shared body only reads from ubuf when write is 1.
  return proc_mem_transfer(f, (char *)ubuf, count, ppos, 1);
}

// Supports an absolute position (0) and a relative one (1). Seeking from the end is refused, since
// an address space has no file size to count from.
loff_t proc_mem_seek(file *f, loff_t offset, int whence) {
  switch (whence) {
  case 0:
    f->f_pos = offset;
    break;
  case 1:
    f->f_pos += offset;
    break;
  default:
    return -EINVAL;
  }
  return f->f_pos;
}

// --- single-record files -----------------------------------------------------------------

constinit const char *const proc_limits_names[RLIM_NLIMITS][2] = {
    {"Max cpu time", "seconds"},     {"Max file size", "bytes"},        {"Max data size", "bytes"},
    {"Max stack size", "bytes"},     {"Max core file size", "bytes"},   {"Max open files", "files"},
    {"Max address space", "bytes"},  {"Max resident set", "bytes"},     {"Max processes", "processes"},
    {"Max locked memory", "bytes"},  {"Max file locks", "locks"},       {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"},  {"Max nice priority", nullptr},    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

int proc_limits_show(seq_file *m, pid_ns_record *, struct pid *, task_struct *task) {
  rlimit rlim[RLIM_NLIMITS];
  // A task that has already given up its signal state shows an empty file, not an error.
  if (!task->sighand || !task->signal) return 0;
  {
    // Only the copy runs with interrupts off. The formatting below works from the local array, so
    // all rows come from one snapshot.
    irq_save_guard g;
    memcpy(rlim, task->signal->rlim, sizeof rlim);
  }
  seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
  for (int i = 0; i < RLIM_NLIMITS; i++) {
    if (rlim[i].rlim_cur == RLIM_INFINITY) seq_printf(m, "%-25s %-20s ", proc_limits_names[i][0], "unlimited");
    else seq_printf(m, "%-25s %-20lu ", proc_limits_names[i][0], rlim[i].rlim_cur);
    if (rlim[i].rlim_max == RLIM_INFINITY) seq_printf(m, "%-20s ", "unlimited");
    else seq_printf(m, "%-20lu ", rlim[i].rlim_max);
    // The two priority limits have no unit, so their rows end after the hard limit.
    if (proc_limits_names[i][1]) seq_printf(m, "%-10s\n", proc_limits_names[i][1]);
    else seq_putc(m, '\n');
  }
  return 0;
}

// The credential-guard mutex with the attach check: the caller may look at
// what the task is doing only while its identity stays put.
int proc_trace_lock(task_struct *task) {
  int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
  if (err) return err;
  // The check must come after the lock: credentials could change between an earlier check and the
  // read. On refusal the mutex is released here, so callers unlock only after a 0.
  if (!ptrace_access_allowed(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
    mutex_unlock(&task->signal->cred_guard_mutex);
    return -EPERM;
  }
  return 0;
}

int proc_personality_show(seq_file *m, pid_ns_record *, struct pid *, task_struct *task) {
  int err = proc_trace_lock(task);
  if (err) return err;
  seq_printf(m, "%08x\n", task->personality);
  mutex_unlock(&task->signal->cred_guard_mutex);
  return 0;
}

// The saved auxiliary vector, in binary, up to and including its end pair.
int proc_auxv_show(seq_file *m, pid_ns_record *, struct pid *, task_struct *task) {
  mm_struct *mm = task_mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
  if (IS_ERR(mm)) return (int)PTR_ERR(mm);
  // A task without an address space, such as a kernel thread, gives an empty file.
  if (!mm) return 0;
  unsigned n = 0;
  while (n + 2 <= 42 && mm->saved_auxv[n]) n += 2;
  // The loop stops at a pair whose first word is zero, and this adds that end pair. With words 0
  // and 2 set and word 4 zero, n goes from 4 to 6 and 24 bytes are written. If no end pair is
  // found, n is already 42 and stays there.
  if (n + 2 <= 42) n += 2;
  seq_write(m, mm->saved_auxv, n * sizeof(u32));
  mmput(mm);
  return 0;
}

// The reported score is computed wide, so a large score never wraps. The
// total is RAM and swap pages.
int proc_oom_score_show(seq_file *m, pid_ns_record *, struct pid *pid, task_struct *task) {
  unsigned long total = totalram_pages + (unsigned long)swap_total_slots;
  unsigned score = 0;
  // The score stays 0 when the pid no longer has a task attached.
  if (pid_task(pid, PIDTYPE_PID)) score = oom_reported_score(oom_task_badness(task, total), total);
  seq_printf(m, "%u\n", score);
  return 0;
}

int proc_syscall_show(seq_file *m, pid_ns_record *, struct pid *, task_struct *task) {
  int err = proc_trace_lock(task);
  if (err) return err;
  long nr;
  unsigned long args[6], sp, pc;
  // A non-zero result means that the task could not be sampled because it is running, and the
  // output variables are then not used. A negative nr means that it is stopped outside a system
  // call, so only the stack pointer and program counter follow.
  if (task_syscall_info(task, &nr, args, 6, &sp, &pc)) seq_puts(m, "running\n");
  else if (nr < 0) seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
  else
    seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2], args[3],
               args[4], args[5], sp, pc);
  mutex_unlock(&task->signal->cred_guard_mutex);
  return 0;
}

// --- comm -----------------------------------------------------------------------------------

int proc_comm_show(seq_file *m, void *) {
  // The seq_file carries the inode, not the task. The task is looked up at each show, so a file
  // kept open past its exit gives -ESRCH.
  task_struct *task = proc_inode_task((inode *)m->private_);
  if (!task) return -ESRCH;
  char name[TASK_COMM_LEN];
  memcpy(name, task->comm, TASK_COMM_LEN);
  // The copy is made without a lock and may meet a rename half way, so the end of the string is
  // forced.
  name[TASK_COMM_LEN - 1] = 0;
  seq_printf(m, "%s\n", name);
  put_task_struct(task);
  return 0;
}

int proc_comm_open(inode *ino, file *f) { return single_open(f, proc_comm_show, ino); }

ssize_t proc_comm_write(file *f, const char *ubuf, size_t count, loff_t *) {
  char buf[TASK_COMM_LEN] = {};
  size_t n = count < TASK_COMM_LEN - 1 ? count : TASK_COMM_LEN - 1;
  if (copy_from_user(buf, uaddr(ubuf), (u32)n)) return -EFAULT;
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  // The whole count is reported even when the name was cut, so that a writer does not send the
  // rest as a second name.
  ssize_t ret = (ssize_t)count;
  // Threads that share the signal group may rename each other; other callers get -EINVAL.
  if (task->signal == current->signal) set_task_comm(task, buf);
  else ret = -EINVAL;
  put_task_struct(task);
  return ret;
}

// --- links ------------------------------------------------------------------------------------

int proc_fs_get_link(dentry *d, path *out, bool root) {
  task_struct *task = proc_inode_task(d_inode(d));
  if (!task) return -ENOENT;
  int err = -ENOENT;
  {
    // The lock keeps task->fs in place while the path and its references are taken. An exiting
    // task has a null fs and gives -ENOENT.
    spin_lock_guard g(&task->alloc_lock);
    if (task->fs) {
      if (root) fs_get_root(task->fs, out);
      else fs_get_pwd(task->fs, out);
      err = 0;
    }
  }
  put_task_struct(task);
  return err;
}

int proc_cwd_get_link(dentry *d, path *out) { return proc_fs_get_link(d, out, false); }
int proc_root_get_link(dentry *d, path *out) { return proc_fs_get_link(d, out, true); }

int proc_exe_get_link(dentry *d, path *out) {
  task_struct *task = proc_inode_task(d_inode(d));
  if (!task) return -ENOENT;
  file *exe = get_task_exe_file(task);
  put_task_struct(task);
  if (!exe) return -ENOENT;
  *out = exe->f_path;
  // The path needs its own reference before fput, because that may drop the last one on the file
  // and with it the file's hold on the path.
  path_get(out);
  fput(exe);
  return 0;
}

// Links are checked at each follow or readlink, unlike the memory files, which are checked at
// open.
bool proc_link_access(inode *ino) {
  task_struct *task = proc_inode_task(ino);
  if (!task) return false;
  bool ok = ptrace_access_allowed(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
  put_task_struct(task);
  return ok;
}

const char *proc_pid_link_follow(dentry *d, void **) {
  inode *ino = d_inode(d);
  if (!proc_link_access(ino)) return (const char *)ERR_PTR(-EACCES);
  path p;
  int err = PROC_I(ino)->op.proc_get_link(d, &p);
  if (err) return (const char *)ERR_PTR(err);
  // The reference in p goes to the path walk, so there is no path_put here. The null result means
  // that the walk has already moved and has no link text to parse.
  lookup_jump_to_path(&p);
  return nullptr;
}

int proc_pid_link_readlink(dentry *d, char *ubuf, int buflen) {
  inode *ino = d_inode(d);
  if (!proc_link_access(ino)) return -EACCES;
  path p;
  int err = PROC_I(ino)->op.proc_get_link(d, &p);
  if (err) return err;
  char *page = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
  if (!page) {
    path_put(&p);
    return -ENOMEM;
  }
  // d_path builds the text at the end of the buffer and returns a pointer into it, so page is what
  // must be freed.
  char *text = d_path(&p, page, PAGE_SIZE);
  int len;
  if (IS_ERR(text)) {
    len = (int)PTR_ERR(text);
  } else {
    len = (int)strlen(text);
    // A long target is cut without an error and no terminator is copied: a 30-byte path with a
    // buflen of 10 stores 10 bytes and returns 10.
    if (len > buflen) len = buflen;
    if (copy_to_user(uaddr(ubuf), text, (u32)len)) len = -EFAULT;
  }
  kfree(page);
  path_put(&p);
  return len;
}

// --- OOM adjustments and the dump filter -------------------------------------------------------

ssize_t text_to_user(char *ubuf, size_t count, loff_t *ppos, const char *text) {
  return simple_read_from_buffer(ubuf, count, ppos, text, strlen(text));
}

// At most 12 bytes, surrounding white space stripped, automatic base.
int parse_small_int(const char *ubuf, size_t count, int *val) {
  // The thirteenth byte stays zero, so the text is terminated even when all 12 bytes are used.
  char buf[13] = {};
  size_t n = count < 12 ? count : 12;
  if (copy_from_user(buf, uaddr(ubuf), (u32)n)) return -EFAULT;
  char *p = buf;
  while (isspace(*p)) p++;
  char *end = p + strlen(p);
  while (end > p && isspace(end[-1])) *--end = 0;
  // Base 0 follows the prefix: "16", "0x10" and "020" all give 16.
  return kstrtoint(p, 0, val);
}

ssize_t proc_oom_score_adj_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  // Shown for a task whose signal state is already gone.
  short adj = -1000;
  if (task->sighand && task->signal) {
    irq_save_guard g;
    adj = task->signal->oom_score_adj;
  }
  put_task_struct(task);
  char text[16];
  snprintf(text, sizeof text, "%hd\n", adj);
  return text_to_user(ubuf, count, ppos, text);
}

// Stores an adjustment after the checks both files share.
int oom_adj_store(file *f, int adj, bool legacy) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  int err = 0;
  if (!task->mm) err = -EINVAL;
  else if (!task->sighand || !task->signal) err = -ESRCH;
  if (!err) {
    irq_save_guard g;
    signal_group *sig = task->signal;
    // The two files have different floors: the legacy one may not go below the current value, the
    // newer one not below the recorded minimum. With a minimum of 0 and a current value of 500, an
    // unprivileged 100 is accepted by the newer file and refused by the legacy one.
    if ((legacy ? adj < sig->oom_score_adj : adj < sig->oom_score_adj_min) && !capable(CAP_SYS_RESOURCE)) {
      err = -EACCES;
    } else {
      sig->oom_score_adj = (s16)adj;
      // A privileged write also moves the minimum, up or down, and so sets how far an unprivileged
      // writer may later go.
      if (!legacy && capable_noaudit(CAP_SYS_RESOURCE)) sig->oom_score_adj_min = (s16)adj;
    }
  }
  if (!err && legacy) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
             current->comm, task_pid_vnr(current), task_pid_vnr(task), task_pid_vnr(task));
    }
  }
  put_task_struct(task);
  return err;
}

ssize_t proc_oom_score_adj_write(file *f, const char *ubuf, size_t count, loff_t *) {
  int v;
  int err = parse_small_int(ubuf, count, &v);
  if (err) return err;
  if (v < -1000 || v > 1000) return -EINVAL;
  err = oom_adj_store(f, v, false);
  // At most 12 bytes were looked at, so a 20-byte write reports 12.
  return err ? err : (ssize_t)(count < 12 ? count : 12);
}

ssize_t proc_oom_adj_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  int adj = -16;
  if (task->sighand && task->signal) {
    irq_save_guard g;
    int a = task->signal->oom_score_adj;
    // Maps the -1000 to 1000 scale onto -17 to 15. 500 gives 8 and -1000 gives -17; 1000 would
    // give 17, so it is set to 15 by hand.
    adj = a == 1000 ? 15 : a * 17 / 1000;
  }
  put_task_struct(task);
  char text[16];
  snprintf(text, sizeof text, "%d\n", adj);
  return text_to_user(ubuf, count, ppos, text);
}

ssize_t proc_oom_adj_write(file *f, const char *ubuf, size_t count, loff_t *) {
  int v;
  int err = parse_small_int(ubuf, count, &v);
  if (err) return err;
  // -17 is accepted as a special value just outside the normal range of -16 to 15.
  if ((v < -16 || v > 15) && v != -17) return -EINVAL;
  // 8 becomes 470 and -17 becomes -1000. The top value is mapped by hand, because 15 * 1000 / 17
  // would only reach 882.
  int adj = v == 15 ? 1000 : v * 1000 / 17;
  err = oom_adj_store(f, adj, true);
  return err ? err : (ssize_t)(count < 12 ? count : 12);
}

// The filter takes bits 2 to 10 of mm->flags. The file shows and accepts it shifted down to bit 0.
constexpr unsigned MMF_DUMP_FILTER_SHIFT = 2, MMF_DUMP_FILTER_BITS = 9;

ssize_t proc_dump_filter_read(file *f, char *ubuf, size_t count, loff_t *ppos) {
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return 0;
  // Flags of 0xcf give 0x33; the mask of 0x1ff removes whatever lies above the filter.
  unsigned long bits = (mm->flags >> MMF_DUMP_FILTER_SHIFT) & ((1ul << MMF_DUMP_FILTER_BITS) - 1);
  mmput(mm);
  char text[16];
  snprintf(text, sizeof text, "%08lx\n", bits);
  return text_to_user(ubuf, count, ppos, text);
}

ssize_t proc_dump_filter_write(file *f, const char *ubuf, size_t count, loff_t *) {
  unsigned val;
  int err = kstrtouint_from_user(uaddr(ubuf), count, 0, &val);
  if (err) return err;
  task_struct *task = proc_inode_task(file_inode(f));
  if (!task) return -ESRCH;
  mm_struct *mm = get_task_mm(task);
  put_task_struct(task);
  if (!mm) return -ESRCH;
  // Each bit is changed atomically, so neighbouring flags changed by others at the same time are
  // kept. A value of 3 sets bits 2 and 3 and clears 4 to 10; value bits above 8 are ignored. A
  // reader may see a half-updated filter.
  for (unsigned i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
    unsigned long bit = 1ul << (i + MMF_DUMP_FILTER_SHIFT);
    if (val & (1u << i)) __atomic_fetch_or(&mm->flags, bit, __ATOMIC_RELAXED);
    else __atomic_fetch_and(&mm->flags, ~bit, __ATOMIC_RELAXED);
  }
  mmput(mm);
  return (ssize_t)count;
}

constinit const file_operations proc_environ_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_environ_read,
    .open = proc_environ_open_file,
    .release = proc_mm_file_release,
};
constinit const file_operations proc_mem_file_ops = {
    .llseek = proc_mem_seek,
    .read = proc_mem_read,
    .write = proc_mem_write,
    .open = proc_mem_open_file,
    .release = proc_mm_file_release,
};
constinit const file_operations proc_comm_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = proc_comm_write,
    .open = proc_comm_open,
    .release = single_release,
};
constinit const file_operations proc_oom_adj_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_oom_adj_read,
    .write = proc_oom_adj_write,
};
constinit const file_operations proc_oom_score_adj_file_ops = {
    .llseek = default_llseek,
    .read = proc_oom_score_adj_read,
    .write = proc_oom_score_adj_write,
};
constinit const file_operations proc_dump_filter_file_ops = {
    .llseek = generic_file_llseek,
    .read = proc_dump_filter_read,
    .write = proc_dump_filter_write,
};
constinit const inode_operations proc_pid_link_inode_ops = {
    .follow_link = proc_pid_link_follow,
    .readlink = proc_pid_link_readlink,
    .setattr = proc_pid_setattr,
};

