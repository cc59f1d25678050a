// fcntl and asynchronous notification: every open file has an owner (a
// process, a group or one thread) and a signal; sources keep lists of files
// that asked to be told, and kill_fasync signals their owners.
#include <veska/filelock.h>
#include <veska/shmem_fs.h>
#include <veska/fcntl.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/init.h>
#include <veska/pid.h>
#include <veska/pipe.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <mips/uaccess.h>

namespace {

// PIDTYPE_MAX lies outside the real pid types, so this value cannot collide with one. It is only a
// marker: senders must turn it into a PIDTYPE_PID lookup and never pass it to the pid task
// walkers.
constexpr int PIDTYPE_TID = PIDTYPE_MAX;  // one thread rather than its group
// The bits F_SETFL may change. FASYNC is absent because fasync_helper and fasync_insert_entry flip
// it together with the list entry.
constexpr unsigned SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

kmem_cache *fasync_cache;
// One lock for all files: owner changes, signal delivery and edits of the notification lists take
// it, while kill_fasync walks a list under RCU alone.
DEFINE_SPINLOCK(fasync_lock);

enum : unsigned {
  F_DUPFD = 0,
  F_GETFD = 1,
  F_SETFD = 2,
  F_GETFL = 3,
  F_SETFL = 4,
  F_SETSIG = 10,
  F_GETSIG = 11,
  F_SETOWN_EX = 15,
  F_GETOWN_EX = 16,
  F_GETOWN = 23,
  F_SETOWN = 24,
  F_DUPFD_CLOEXEC = 1030,
};

// Indexed by reason minus POLL_IN, so the order of the entries must follow the order of the POLL_*
// codes.
const int band_table[6] = {
    POLLIN | POLLRDNORM,  POLLOUT | POLLWRBAND, POLLIN | POLLRDNORM | 0x400, POLLERR,
    POLLPRI | POLLRDBAND, POLLHUP | POLLERR,
};

// Without force an existing owner stays and the call changes nothing, yet the caller gets no sign
// of that. The file holds its own reference on the pid, dropped when the owner is replaced or
// cleared.
void file_owner_set(file *f, pid *who, int type, int force) {
  unsigned long flags;
  spin_lock_irqsave(&fasync_lock, flags);
  if (force || !f->f_owner.pid) {
    put_pid(f->f_owner.pid);
    f->f_owner.pid = who ? get_pid(who) : nullptr;
    f->f_owner.pid_type = type;
    if (who) {
      // These are the ids of the task setting the owner, not of the owner itself; sigio_perm later
      // checks them against each receiver.
      const cred *c = current_cred();
      f->f_owner.uid = c->uid;
      f->f_owner.euid = c->euid;
    }
  }
  spin_unlock_irqrestore(&fasync_lock, flags);
}

int setfl(int fd, file *f, unsigned long arg) {
  inode *ino = file_inode(f);
  // The xor finds a change in either direction, so on an append-only inode O_APPEND can be neither
  // set nor cleared, while passing its current state is accepted.
  if (((arg ^ f->f_flags) & O_APPEND) && (ino->i_flags & S_APPEND)) return -EPERM;
  if ((arg & O_NOATIME) && !(f->f_flags & O_NOATIME) && !inode_owner_or_capable(ino)) return -EPERM;
  if (arg & O_DIRECT) return -EINVAL;
  if (f->f_op->check_flags) {
    int err = f->f_op->check_flags((int)arg);
    if (err) return err;
  }
  // Runs before the flags are stored, so a failing hook leaves them untouched. Only negative
  // results are errors, since fasync_helper returns 1 when it changed the list.
  if (((arg ^ f->f_flags) & FASYNC) && f->f_op->fasync) {
    int err = f->f_op->fasync(fd, f, (arg & FASYNC) != 0);
    if (err < 0) return err;
  }
  // Bits outside the mask keep their old value: a file with O_RDWR and O_APPEND given only
  // O_NONBLOCK ends with O_RDWR and O_NONBLOCK.
  f->f_flags = (f->f_flags & ~SETFL_MASK) | ((unsigned)arg & SETFL_MASK);
  return 0;
}

// Whether the owner's recorded users may signal task `p`.
bool sigio_perm(task_struct *p, const fown_struct *fown) {
  // A recorded euid of 0 may signal any task; otherwise the recorded uid or euid must equal the
  // target's real or saved uid. A recorded 1000/1000 thus reaches a task with uid 0 and suid 1000.
  const cred *c = p->real_cred;
  return !fown->euid || fown->euid == c->suid || fown->euid == c->uid || fown->uid == c->suid ||
         fown->uid == c->uid;
}

// A chosen signal carries details: the reason, the poll band and the descriptor. Without one, or
// when it cannot be sent, plain SIGIO goes out. A nonzero group addresses the whole process rather
// than the one thread.
void send_sigio_to_task(task_struct *p, fown_struct *fown, int fd, int reason, int group) {
  if (!sigio_perm(p, fown)) return;
  int signum = fown->signum;
  if (signum) {
    siginfo si = {};
    si.si_signo = signum;
    si.si_errno = 0;
    si.si_code = reason;
    // The subtraction is unsigned, so a reason below POLL_IN wraps to a huge index and gets band
    // -1 just like one past the table. POLL_IN + 3 picks entry 3, POLLERR.
    unsigned idx = (unsigned)(reason - POLL_IN);
    si.f[0] = (u32)(idx < 6 ? band_table[idx] : -1);
    si.f[1] = (u32)fd;
    // Zero means the signal was delivered; on failure the code falls through to SIGIO so that the
    // event is not lost silently.
    if (!signal_send_info(signum, &si, p, group)) return;
  }
  signal_send_info(SIGIO, SEND_SIG_PRIV, p, group);
}

// Holds fasync_lock over the whole delivery, so file_owner_set cannot drop the pid while its tasks
// are being walked. Nothing called from here may take that lock again.
void send_sigio(fown_struct *fown, int fd, int reason) {
  unsigned long flags;
  spin_lock_irqsave(&fasync_lock, flags);
  pid *who = fown->pid;
  int type = fown->pid_type;
  if (who) {
    if (type == PIDTYPE_TID) {
      // The marker type is not valid for a lookup, so the thread is found by its own number and
      // signalled alone, with group 0.
      task_struct *p = pid_task(who, PIDTYPE_PID);
      if (p) send_sigio_to_task(p, fown, fd, reason, 0);
    } else {
      task_struct *p;
      do_each_pid_task(who, (pid_type)type, p) { send_sigio_to_task(p, fown, fd, reason, 1); }
      while_each_pid_task(who, (pid_type)type, p);
    }
  }
  spin_unlock_irqrestore(&fasync_lock, flags);
}

void fasync_free_rcu(deferred_callback *head) {
  kmem_cache_free(fasync_cache, (char *)head - __builtin_offsetof(fasync_struct, fa_rcu));
}

// The user record is two 32-bit words, the owner kind and then its number: 0 is a thread, 1 a
// process, 2 a process group. Both directions must use the same mapping.
long owner_ex(file *f, unsigned int cmd, u32 uarg) {
  s32 rec[2];
  if (cmd == F_SETOWN_EX) {
    if (copy_from_user(rec, uarg, sizeof rec)) return -EFAULT;
    int type;
    switch (rec[0]) {
      case 0:
        type = PIDTYPE_TID;
        break;
      case 1:
        type = PIDTYPE_PID;
        break;
      case 2:
        type = PIDTYPE_PGID;
        break;
      default:
        return -EINVAL;
    }
    pid *who = find_vpid(rec[1]);
    // Number 0 is let through and clears the owner; only a nonzero number that finds nothing is an
    // error.
    if (rec[1] && !who) return -ESRCH;
    return __f_setown(f, who, type, 1);
  }
  pid *who = f->f_owner.pid;
  rec[1] = who ? pid_vnr(who) : 0;
  switch (f->f_owner.pid_type) {
    case PIDTYPE_TID:
      rec[0] = 0;
      break;
    case PIDTYPE_PID:
      rec[0] = 1;
      break;
    case PIDTYPE_PGID:
      rec[0] = 2;
      break;
    default:
      printk(KERN_WARNING "WARNING: at fs/fcntl:206: bad file owner type %d\n", f->f_owner.pid_type);
      return -EINVAL;
  }
  return copy_to_user(uarg, rec, sizeof rec) ? -EFAULT : 0;
}

// The first test covers commands 0 to 3, so it depends on the numeric order of the enum.
bool path_only_allowed(unsigned int cmd) { return cmd <= F_GETFL || cmd == F_DUPFD_CLOEXEC; }

long fcntl_checked(unsigned int fd, unsigned int cmd, unsigned long arg) {
  fd_handle h = fd_lookup_raw(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  // The handle is held until the command returns, so the file stays valid even if the command
  // closes or replaces the descriptor.
  long err = (f->f_mode & FMODE_PATH) && !path_only_allowed(cmd) ? -EBADF : fcntl_dispatch(fd, cmd, arg, f);
  fd_handle_put(h);
  return err;
}

int __init fasync_cache_init() {
  fasync_cache = kmem_cache_create("fasync_cache", sizeof(fasync_struct), 0, 0, nullptr);
  return fasync_cache ? 0 : -ENOMEM;
}
device_initcall(fasync_cache_init);

}  // namespace

int __f_setown(file *f, pid *who, int type, int force) {
  file_owner_set(f, who, type, force);
  return 0;
}

// The sign selects the kind of owner: 500 names process 500, -500 names process group 500.
// file_get_owner reports groups with the same negative sign.
int f_setown(file *f, unsigned long arg, int force) {
  long who = (long)arg;
  int type = PIDTYPE_PID;
  if (who < 0) {
    type = PIDTYPE_PGID;
    who = -who;
  }
  pid *p = find_vpid((int)who);
  // An unknown number leaves the file without an owner.
  return __f_setown(f, p, type, force);
}

void file_owner_clear(file *f) { file_owner_set(f, nullptr, PIDTYPE_PID, 1); }

int file_get_owner(file *f) {
  unsigned long flags;
  spin_lock_irqsave(&fasync_lock, flags);
  int nr = f->f_owner.pid ? pid_vnr(f->f_owner.pid) : 0;
  if (f->f_owner.pid_type == PIDTYPE_PGID) nr = -nr;
  spin_unlock_irqrestore(&fasync_lock, flags);
  return nr;
}

fasync_struct *fasync_alloc() { return static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL)); }

void fasync_free(fasync_struct *fa) { kmem_cache_free(fasync_cache, fa); }

// Returns null when the entry was linked in and the list now owns it. Otherwise the file was
// already listed, its descriptor was refreshed, and the unused entry comes back for the caller to
// free.
fasync_struct *fasync_insert_entry(int fd, file *f, fasync_struct **head, fasync_struct *fresh) {
  spin_lock_guard g(&fasync_lock);
  for (fasync_struct *fa = *head; fa; fa = fa->fa_next) {
    if (fa->fa_file != f) continue;
    fa->fa_fd = fd;
    return fresh;
  }
  fresh->magic = FASYNC_MAGIC;
  fresh->fa_file = f;
  fresh->fa_fd = fd;
  fresh->fa_next = *head;
  *head = fresh;
  f->f_flags |= FASYNC;
  return nullptr;
}

// Returns 1 when the list changed, 0 when it did not, or -ENOMEM. Adding a file twice only updates
// the descriptor reported with its signals.
int fasync_helper(int fd, file *f, int on, fasync_struct **head) {
  if (!on) {
    int result = 0;
    spin_lock(&fasync_lock);
    // Walking the address of each link lets the entry be cut out without a special case for the
    // head.
    for (fasync_struct **fp = head; *fp; fp = &(*fp)->fa_next) {
      fasync_struct *fa = *fp;
      if (fa->fa_file != f) continue;
      // A kill_fasync already standing on this entry sees the null file and skips it. For the same
      // reason fa_next stays intact and the memory is freed only through the RCU callback.
      fa->fa_file = nullptr;
      *fp = fa->fa_next;
      call_rcu_sched(&fa->fa_rcu, fasync_free_rcu);
      f->f_flags &= ~FASYNC;
      result = 1;
      break;
    }
    spin_unlock(&fasync_lock);
    return result;
  }
  // Allocated before taking the spinlock because GFP_KERNEL may sleep; if the file turns out to be
  // listed already, the entry is freed again.
  auto *fresh = static_cast<fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
  if (!fresh) return -ENOMEM;
  spin_lock(&fasync_lock);
  for (fasync_struct *fa = *head; fa; fa = fa->fa_next) {
    if (fa->fa_file != f) continue;
    fa->fa_fd = fd;
    spin_unlock(&fasync_lock);
    kmem_cache_free(fasync_cache, fresh);
    return 0;
  }
  fresh->magic = FASYNC_MAGIC;
  fresh->fa_file = f;
  fresh->fa_fd = fd;
  fresh->fa_next = *head;
  *head = fresh;
  f->f_flags |= FASYNC;
  spin_unlock(&fasync_lock);
  return 1;
}

// The first test skips the RCU section for an empty list. A bad magic number ends the walk, as the
// entry's next pointer cannot be relied on either.
void kill_fasync(fasync_struct **head, int sig, int band) {
  if (!*head) return;
  rcu_read_lock();
  for (fasync_struct *fa = *head; fa; fa = fa->fa_next) {
    if (fa->magic != FASYNC_MAGIC) {
      printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
      break;
    }
    file *f = fa->fa_file;
    if (!f) continue;
    // SIGURG has its own delivery unless the owner chose a signal.
    if (!(sig == SIGURG && !f->f_owner.signum)) send_sigio(&f->f_owner, fa->fa_fd, band);
  }
  rcu_read_unlock();
}

// Returns 1 whenever an owner is set, even if the permission check kept every task from being
// signalled.
int file_owner_send_sigurg(fown_struct *fown) {
  unsigned long flags;
  spin_lock_irqsave(&fasync_lock, flags);
  pid *who = fown->pid;
  int ret = who != nullptr;
  if (who) {
    if (fown->pid_type == PIDTYPE_TID) {
      task_struct *p = pid_task(who, PIDTYPE_PID);
      if (p && sigio_perm(p, fown)) signal_send_info(SIGURG, SEND_SIG_PRIV, p, 0);
    } else {
      task_struct *p;
      do_each_pid_task(who, (pid_type)fown->pid_type, p) {
        if (sigio_perm(p, fown)) signal_send_info(SIGURG, SEND_SIG_PRIV, p, 1);
      }
      while_each_pid_task(who, (pid_type)fown->pid_type, p);
    }
  }
  spin_unlock_irqrestore(&fasync_lock, flags);
  return ret;
}

// Locks, leases and seals are handled by their own layers.
long fcntl_dispatch(unsigned int fd, unsigned int cmd, unsigned long arg, file *f) {
  switch (cmd) {
    case 14:  // F_GETLK
    case 36:  // F_OFD_GETLK
      return fcntl_lock_get(f, cmd, (u32)arg);
    case 6:   // F_SETLK
    case 7:   // F_SETLKW
    case 37:  // F_OFD_SETLK
    case 38:  // F_OFD_SETLKW
      return fcntl_lock_set(fd, f, cmd, (u32)arg);
    case 1024:  // F_SETLEASE
      return fcntl_lease_set(fd, f, (long)arg);
    case 1025:  // F_GETLEASE
      return fcntl_lease_get(f);
    case F_DUPFD:
      return fd_dup_from((unsigned)arg, f, 0);
    case F_DUPFD_CLOEXEC:
      return fd_dup_from((unsigned)arg, f, O_CLOEXEC);
    case F_GETFD:
      return fd_get_close_on_exec(fd) ? 1 : 0;
    case F_SETFD:
      fd_set_close_on_exec(fd, (int)(arg & 1));
      return 0;
    case F_GETFL:
      return f->f_flags;
    case F_SETFL:
      return setfl((int)fd, f, arg);
    case F_SETSIG:
      // Zero is accepted and brings back the default, plain SIGIO without details.
      if (arg > 128) return -EINVAL;
      f->f_owner.signum = (int)arg;
      return 0;
    case F_GETSIG:
      return f->f_owner.signum;
    case F_SETOWN_EX:
    case F_GETOWN_EX:
      return owner_ex(f, cmd, (u32)arg);
    case F_GETOWN:
      return file_get_owner(f);
    case F_SETOWN:
      return f_setown(f, arg, 1);
    case F_SETPIPE_SZ:
    case F_GETPIPE_SZ:
      return pipe_size_fcntl(f, cmd, arg);
    case F_ADD_SEALS:
    case F_GET_SEALS:
      return shmem_seal_fcntl(f, cmd, arg);
    default:
      return -EINVAL;
  }
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg) { return fcntl_checked(fd, cmd, arg); }
// Takes its own file reference for the lock commands, since these bypass fcntl_checked; the
// path-only test therefore has to be repeated here.
long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg) {
  // The lock commands take the 64-bit record here.
  if (cmd != 33 && cmd != 34 && cmd != 35 && cmd != 36 && cmd != 37 && cmd != 38) return fcntl_checked(fd, cmd, arg);
  fd_handle h = fd_lookup_raw(fd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long err;
  if (f->f_mode & FMODE_PATH) err = -EBADF;
  else if (cmd == 33 || cmd == 36) err = fcntl_lock_get64(f, cmd, (u32)arg);
  else err = fcntl_lock_set64(fd, f, cmd, (u32)arg);
  fd_handle_put(h);
  return err;
}
