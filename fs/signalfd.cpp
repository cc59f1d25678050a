// signalfd: pending signals of a chosen set read as 128-byte records
// instead of running handlers. The signals belong to the task that reads;
// readers and pollers wait on the signal-handler table's queue, which the
// signal code wakes whenever it queues a signal.
#include <veska/signalfd.h>
#include <veska/anon_inodes.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/eventpoll.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/irqflags.h>
#include <veska/poll.h>
#include <veska/read_write.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/seq_file.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/uaccess.h>

namespace {

// The complement of the accepted signals: the blocked set dequeuing uses.
struct signalfd_state {
  // A clear bit marks an accepted signal. The bits of SIGKILL and SIGSTOP end up set, so neither
  // is dequeued through this file. Once the descriptor exists the mask is replaced with interrupts
  // off, matching signalfd_dequeue, which reads it with interrupts off.
  sigset_t sigmask;
};

// The record a read returns per signal, in the processor's byte order.
struct signalfd_record {
  u32 ssi_signo;
  s32 ssi_errno;
  s32 ssi_code;
  u32 ssi_pid;
  u32 ssi_uid;
  s32 ssi_fd;
  u32 ssi_tid;
  u32 ssi_band;
  u32 ssi_overrun;
  u32 ssi_trapno;
  s32 ssi_status;
  s32 ssi_int;
  u64 ssi_ptr;
  u64 ssi_utime;
  u64 ssi_stime;
  u64 ssi_addr;
  u16 ssi_addr_lsb;
  u8 pad[46];
};
// Programs read this layout directly, so the size and the offsets below must not move; a new field
// has to take its bytes from pad.
static_assert(sizeof(signalfd_record) == 128);
static_assert(__builtin_offsetof(signalfd_record, ssi_pid) == 12 && __builtin_offsetof(signalfd_record, ssi_fd) == 20);
static_assert(__builtin_offsetof(signalfd_record, ssi_tid) == 24 && __builtin_offsetof(signalfd_record, ssi_band) == 28);
static_assert(__builtin_offsetof(signalfd_record, ssi_status) == 40 && __builtin_offsetof(signalfd_record, ssi_int) == 44);
static_assert(__builtin_offsetof(signalfd_record, ssi_ptr) == 48 && __builtin_offsetof(signalfd_record, ssi_utime) == 56);
static_assert(__builtin_offsetof(signalfd_record, ssi_stime) == 64 && __builtin_offsetof(signalfd_record, ssi_addr) == 72);
static_assert(__builtin_offsetof(signalfd_record, ssi_addr_lsb) == 80);

extern const file_operations signalfd_file_ops;

// Widens a 32-bit value with its sign: 0x80001000 becomes 0xffffffff80001000, while 0x00401000
// keeps its value.
u64 sext(u32 v) { return (u64)(s64)(s32)v; }

void signalfd_record_fill(signalfd_record *r, const siginfo *kinfo) {
  // The whole record goes to user space, so pad and the fields that a signal's class leaves unset
  // must read as zero and not as old stack contents.
  memset(r, 0, sizeof *r);
  // The words of f change meaning with the class in the upper half of si_code, so each case reads
  // them in its own order.
  const u32 *f = kinfo->f;
  r->ssi_signo = (u32)kinfo->si_signo;
  r->ssi_errno = kinfo->si_errno;
  // The reader gets only the lower half, sign-extended: __SI_FAULT | 4 is reported as 4, and -1
  // stays -1.
  r->ssi_code = (s16)(kinfo->si_code & 0xffff);
  switch ((u32)kinfo->si_code & 0xffff0000u) {
    case __SI_KILL:
      r->ssi_pid = f[0];
      r->ssi_uid = f[1];
      break;
    case __SI_TIMER:
      r->ssi_tid = f[0];
      r->ssi_overrun = f[1];
      r->ssi_int = (s32)f[2];
      r->ssi_ptr = sext(f[2]);
      break;
    case __SI_POLL:
      r->ssi_band = f[0];
      r->ssi_fd = (s32)f[1];
      break;
    case __SI_FAULT:
      r->ssi_addr = sext(f[0]);
      // With any other fault f[1] is not consulted and ssi_addr_lsb stays zero.
      if (kinfo->si_signo == SIGBUS && (kinfo->si_code == (__SI_FAULT | 4) || kinfo->si_code == (__SI_FAULT | 5)))
        r->ssi_addr_lsb = (u16)f[1];
      break;
    case __SI_CHLD:
      r->ssi_pid = f[0];
      r->ssi_uid = f[1];
      r->ssi_status = (s32)f[2];
      r->ssi_utime = sext(f[3]);
      r->ssi_stime = sext(f[4]);
      break;
    default:
      // Real-time, message-queue and every other code, the negative codes
      // of user-queued signals included.
      r->ssi_pid = f[0];
      r->ssi_uid = f[1];
      r->ssi_int = (s32)f[2];
      r->ssi_ptr = sext(f[2]);
      break;
  }
}

// The next accepted signal, waiting for one unless `nonblock`.
int signalfd_dequeue(signalfd_state *ctx, siginfo *info, bool nonblock) {
  task_struct *t = current;
  // Interrupts stay off except around schedule(), so no interrupt can queue a signal between the
  // check and the sleep unnoticed. The __ queue helpers take no protection of their own and rely
  // on this too.
  irq_save_guard g;
  int ret = dequeue_signal(t, &ctx->sigmask, info);
  if (ret) return ret;
  if (nonblock) return -EAGAIN;
  wait_queue_entry wait;
  init_waitqueue_entry(&wait, t);
  __add_wait_queue(&t->sighand->signalfd_wqh, &wait);
  for (;;) {
    // The state is set before the check. A signal that arrives once interrupts are on again makes
    // the task runnable, so schedule() returns instead of sleeping past it.
    set_current_state(TASK_INTERRUPTIBLE);
    ret = dequeue_signal(t, &ctx->sigmask, info);
    if (ret) break;
    // Something outside the accepted set is pending and needs ordinary delivery, so the wait is
    // given up.
    if (signal_pending(t)) {
      ret = -ERESTARTSYS;
      break;
    }
    local_irq_enable();
    schedule();
    local_irq_disable();
  }
  // The entry lives on this stack frame, so every way out of the loop has to pass through here.
  __remove_wait_queue(&t->sighand->signalfd_wqh, &wait);
  __set_current_state(TASK_RUNNING);
  return ret;
}

ssize_t signalfd_file_read(file *f, char *buf, size_t count, loff_t *) {
  auto *ctx = static_cast<signalfd_state *>(f->private_data);
  // Only whole records are returned: 300 bytes give room for two, and 100 bytes for none, which is
  // -EINVAL.
  size_t nr = count / sizeof(signalfd_record);
  if (!nr) return -EINVAL;
  u32 ubuf = (u32)(uintptr_t)buf;
  bool nonblock = f->f_flags & O_NONBLOCK;
  ssize_t total = 0, ret;
  do {
    siginfo info;
    ret = signalfd_dequeue(ctx, &info, nonblock);
    if (ret <= 0) break;
    signalfd_record rec;
    signalfd_record_fill(&rec, &info);
    if (copy_to_user(ubuf, &rec, sizeof rec)) {
      // The signal goes back rather than vanishing with the fault.
      signal_requeue_front(current, &info);
      ret = -EFAULT;
      break;
    }
    ubuf += sizeof rec;
    total += (ssize_t)sizeof rec;
    // Only the first record may be waited for. Later rounds end with -EAGAIN when nothing is left,
    // and the bytes already copied hide that error.
    nonblock = true;
  } while (--nr);
  return total ? total : ret;
}

// Looks without dequeuing, at both the task's own signals and those shared by its process. The
// caller keeps interrupts off so that the words belong together.
bool signalfd_any_pending(const signalfd_state *ctx, const task_struct *t) {
  for (int i = 0; i < _NSIG_WORDS; i++)
    if ((t->pending.signal.sig[i] | t->signal->shared_pending.signal.sig[i]) & ~ctx->sigmask.sig[i]) return true;
  return false;
}

unsigned int signalfd_file_poll(file *f, poll_table *wait) {
  auto *ctx = static_cast<signalfd_state *>(f->private_data);
  // Joining the queue comes before the check, so a signal queued in between still wakes the
  // poller. The table is that of the polling task, not of whoever created the descriptor.
  poll_wait(f, &current->sighand->signalfd_wqh, wait);
  irq_save_guard g;
  return signalfd_any_pending(ctx, current) ? POLLIN : 0;
}

int signalfd_file_release(inode *, file *f) {
  kfree(f->private_data);
  return 0;
}

// The accepted set as 32 hexadecimal digits, highest signals first.
void seq_print_signal_set(seq_file *m, const sigset_t *set) {
  char digits[33];
  // Words and digits both run from high to low. A set accepting only SIGINT (2) has bit 1 of word
  // 0 set and prints 31 zeros followed by a 2.
  for (int w = _NSIG_WORDS - 1, pos = 0; w >= 0; w--)
    for (int shift = 28; shift >= 0; shift -= 4) digits[pos++] = "0123456789abcdef"[(set->sig[w] >> shift) & 0xf];
  digits[32] = 0;
  seq_printf(m, "%s", digits);
}

void signalfd_show_fdinfo(seq_file *m, file *f) {
  auto *ctx = static_cast<signalfd_state *>(f->private_data);
  sigset_t accepted;
  // Undoes the inversion made in sys_signalfd4, so the line shows the signals as the user gave
  // them.
  for (int i = 0; i < _NSIG_WORDS; i++) accepted.sig[i] = ~ctx->sigmask.sig[i];
  seq_printf(m, "sigmask:\t");
  seq_print_signal_set(m, &accepted);
  seq_printf(m, "\n");
}

const file_operations signalfd_file_ops = {
    .llseek = noop_llseek,
    .read = signalfd_file_read,
    .poll = signalfd_file_poll,
    .release = signalfd_file_release,
    .show_fdinfo = signalfd_show_fdinfo,
};

}  // namespace

void signalfd_sighand_release(sighand *sh) {
  // Hooks of epoll sets leave the queue before it is freed.
  if (waitqueue_active(&sh->signalfd_wqh))
    wake_up_poll(&sh->signalfd_wqh, POLLHUP | POLL_QUEUE_GONE);
}

long sys_signalfd4(int ufd, u32 user_mask, u32 sizemask, int flags) {
  if (flags & ~(O_NONBLOCK | O_CLOEXEC)) return -EINVAL;
  if (sizemask != sizeof(sigset_t)) return -EINVAL;
  sigset_t sigmask;
  if (copy_from_user(&sigmask, user_mask, sizeof sigmask)) return -EINVAL;
  // These must be removed before the inversion below, which turns the cleared bits into blocked
  // ones.
  sigdelset(&sigmask, SIGKILL);
  sigdelset(&sigmask, SIGSTOP);
  for (u32 &w : sigmask.sig) w = ~w;
  if (ufd == -1) {
    auto *ctx = static_cast<signalfd_state *>(kmalloc(sizeof(signalfd_state), GFP_KERNEL));
    if (!ctx) return -ENOMEM;
    ctx->sigmask = sigmask;
    int fd = anon_inode_getfd("[signalfd]", &signalfd_file_ops, ctx, O_RDWR | (flags & (O_CLOEXEC | O_NONBLOCK)));
    // Without a descriptor there is no file whose release would free the state. On success
    // signalfd_file_release owns it.
    if (fd < 0) kfree(ctx);
    return fd;
  }
  file *f = fget((unsigned)ufd);
  if (!f) return -EBADF;
  // The operations table identifies the file's type; without this check private_data of another
  // kind of file would be taken for a signalfd_state.
  if (f->f_op != &signalfd_file_ops) {
    fput(f);
    return -EINVAL;
  }
  auto *ctx = static_cast<signalfd_state *>(f->private_data);
  {
    // The mask is several words long, and a dequeue must not see some old and some new ones.
    irq_save_guard g;
    ctx->sigmask = sigmask;
  }
  // Readers asleep in this table's queue look at the new set at once.
  wake_up(&current->sighand->signalfd_wqh);
  fput(f);
  return ufd;
}

long sys_signalfd(int ufd, u32 user_mask, u32 sizemask) { return sys_signalfd4(ufd, user_mask, sizemask, 0); }
