// Waiting for readiness on many files at once: the poll table every poll
// operation receives, the wait records select and poll keep, and the
// _newselect, pselect6, poll and ppoll calls.
#include <veska/poll.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/hrtimer.h>
#include <veska/ktime.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/timekeeping.h>
#include <veska/wait.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

namespace {

constexpr unsigned POLLIN_SET = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLOUT | POLLWRBAND | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;
constexpr int INLINE_ENTRIES = 18;

struct poll_wait_set;

struct poll_wait_entry {
  file *filp;
  unsigned long key;
  wait_queue_entry wait;
  waitqueue_head *head;
  poll_wait_set *set;
};

struct poll_entry_page {
  poll_entry_page *next;
  poll_wait_entry *entry;
  poll_wait_entry entries[];
};
constexpr unsigned ENTRIES_PER_PAGE = (PAGE_SIZE - sizeof(poll_entry_page)) / sizeof(poll_wait_entry);

struct poll_wait_set {
  poll_table table;
  poll_entry_page *pages;
  task_struct *polling_task;
  int triggered;
  int error;
  int inline_used;
  poll_wait_entry inline_entries[INLINE_ENTRIES];
};

// The deadline: none, {0, 0} (do not wait), or an absolute monotonic time.
struct deadline {
  bool set;
  timespec64 ts;
  bool zero() const { return set && !ts.tv_sec && !ts.tv_nsec; }
};

int poll_wait_wake(wait_queue_entry *wait, unsigned mode, int sync, void *key) {
  auto *entry = (poll_wait_entry *)((char *)wait - __builtin_offsetof(poll_wait_entry, wait));
  if (key && !((uintptr_t)key & entry->key)) return 0;
  poll_wait_set *set = entry->set;
  task_struct *t = set->polling_task;
  __atomic_store_n(&set->triggered, 1, __ATOMIC_RELEASE);
  wait_queue_entry dummy = {0, t, default_wake_function, LIST_HEAD_INIT(dummy.link)};
  return default_wake_function(&dummy, mode, sync, key);
}

poll_wait_entry *poll_get_entry(poll_wait_set *p) {
  if (p->inline_used < INLINE_ENTRIES) return p->inline_entries + p->inline_used++;
  poll_entry_page *pg = p->pages;
  if (!pg || pg->entry == pg->entries + ENTRIES_PER_PAGE) {
    auto *fresh = static_cast<poll_entry_page *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!fresh) {
      p->error = -ENOMEM;
      return nullptr;
    }
    fresh->entry = fresh->entries;
    fresh->next = pg;
    p->pages = pg = fresh;
  }
  return pg->entry++;
}

void poll_wait_register(file *filp, waitqueue_head *head, poll_table *pt) {
  auto *p = (poll_wait_set *)((char *)pt - __builtin_offsetof(poll_wait_set, table));
  poll_wait_entry *entry = poll_get_entry(p);
  if (!entry) return;
  entry->filp = get_file(filp);
  entry->head = head;
  entry->key = pt->key;
  init_waitqueue_func_entry(&entry->wait, poll_wait_wake);
  entry->set = p;
  add_wait_queue(head, &entry->wait);
}

void free_entry(poll_wait_entry *e) {
  remove_wait_queue(e->head, &e->wait);
  fput(e->filp);
}

long deadline_left_ns(const deadline &d) {
  timespec64 now;
  ktime_get_ts64(&now);
  s64 left = ((s64)d.ts.tv_sec - now.tv_sec) * 1000000000LL + (d.ts.tv_nsec - now.tv_nsec);
  return left;
}

}  // namespace

// The slack a sleep until `end` may take: a small share of the time left
// (more for a niced task), at least the task's own timer slack, none for
// real-time tasks.
u64 poll_estimate_slack(const timespec64 *end) {
  if (rt_task(current)) return 0;
  timespec64 now;
  ktime_get_ts64(&now);
  s64 left = ((s64)end->tv_sec - now.tv_sec) * 1000000000LL + (end->tv_nsec - now.tv_nsec);
  u64 slack = 0;
  if (left > 0) {
    s64 divisor = task_nice(current) > 0 ? 200 : 1000;
    s64 est = left / divisor;
    slack = est > 100000000 ? 100000000 : (u64)est;
  }
  return slack > current->timer_slack_ns ? slack : current->timer_slack_ns;
}

void poll_wait(file *f, waitqueue_head *q, poll_table *pt) {
  if (pt && pt->qproc && q) pt->qproc(f, q, pt);
}

namespace {

void poll_initwait(poll_wait_set *p) {
  p->table.qproc = poll_wait_register;
  p->table.key = ~0ul;
  p->polling_task = current;
  p->triggered = 0;
  p->error = 0;
  p->inline_used = 0;
  p->pages = nullptr;
}

void poll_freewait(poll_wait_set *p) {
  for (int i = 0; i < p->inline_used; i++) free_entry(p->inline_entries + i);
  poll_entry_page *pg = p->pages;
  while (pg) {
    poll_wait_entry *e = pg->entry;
    while (e > pg->entries) free_entry(--e);
    poll_entry_page *next = pg->next;
    kfree(pg);
    pg = next;
  }
}

u64 poll_estimate_slack(const deadline &d) { return poll_estimate_slack(&d.ts); }

// 0 when the expiry passed, -EINTR otherwise (also when already triggered).
int poll_schedule_timeout(poll_wait_set *p, long state, ktime_t *expires, u64 slack) {
  int rc = -EINTR;
  set_current_state(state);
  if (!__atomic_load_n(&p->triggered, __ATOMIC_ACQUIRE))
    rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
  __set_current_state(TASK_RUNNING);
  __atomic_store_n(&p->triggered, 0, __ATOMIC_RELAXED);
  return rc;
}

namespace {

// How a select or poll loop waits: not at all for a zero timeout (which also
// stops registering on wait queues), until the absolute deadline with the
// estimated slack, or without end.
struct loop_wait {
  bool timed_out = false;
  u64 slack = 0;
  ktime_t expire = 0;
  ktime_t *to = nullptr;
};

void loop_wait_setup(loop_wait *lw, poll_table *pt, const deadline &end) {
  if (end.zero()) {
    pt->qproc = nullptr;
    lw->timed_out = true;
  } else if (end.set) {
    lw->slack = poll_estimate_slack(end);
    lw->expire = (s64)end.ts.tv_sec * 1000000000LL + end.ts.tv_nsec;
    lw->to = &lw->expire;
  }
}

}  // namespace

int poll_timeout_to_deadline(deadline *d, long sec, long nsec) {
  if (sec < 0 || nsec < 0 || nsec > 999999999) return -EINVAL;
  d->set = true;
  if (!sec && !nsec) {
    d->ts = {0, 0};
    return 0;
  }
  timespec64 now;
  ktime_get_ts64(&now);
  timespec end = timespec_add_saturating({(s32)now.tv_sec, now.tv_nsec}, {(s32)sec, (s32)nsec});
  d->ts.tv_sec = end.tv_sec;
  d->ts.tv_nsec = end.tv_nsec;
  return 0;
}

long poll_copy_remaining_time(const deadline &d, u32 uptr, bool timeval, long ret) {
  if (!uptr) return ret;
  if (current->personality & 0x4000000) {
    if (ret == -ERESTARTNOHAND) ret = -EINTR;
    return ret;
  }
  if (!d.set || d.zero()) return ret;
  s64 left = deadline_left_ns(d);
  if (left < 0) left = 0;
  u32 out[2] = {(u32)(left / 1000000000), (u32)(left % 1000000000)};
  if (timeval) out[1] /= 1000;
  if (copy_to_user(uptr, out, sizeof out) && ret == -ERESTARTNOHAND) ret = -EINTR;
  return ret;
}

struct select_bits {
  u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

long select_poll_loop(int n, select_bits *fds, const deadline &end) {
  // Every requested descriptor must be open before anything is polled.
  fd_array *fdt = current->files->fdt;
  int words = (n + 31) / 32, max = 0;
  for (int w = words - 1; w >= 0; w--) {
    u32 req = fds->in[w] | fds->out[w] | fds->ex[w];
    if (w == words - 1 && (n & 31)) req &= (1u << (n & 31)) - 1;
    if (!req) continue;
    u32 open = (u32)fdt->open_fds[w];
    if (req & ~open) return -EBADF;
    if (!max) max = w * 32 + 32 - __builtin_clz(req);
  }
  n = max;
  poll_wait_set table;
  poll_initwait(&table);
  poll_table *wait = &table.table;
  loop_wait lw;
  loop_wait_setup(&lw, wait, end);
  long retval = 0;
  for (;;) {
    for (int w = 0; w * 32 < n; w++) {
      u32 in = fds->in[w], out = fds->out[w], ex = fds->ex[w], all = in | out | ex;
      u32 res_in = 0, res_out = 0, res_ex = 0;
      if (!all) continue;
      for (int b = 0; b < 32 && w * 32 + b < n; b++) {
        u32 bit = 1u << b;
        if (!(all & bit)) continue;
        file *f = fget((unsigned)(w * 32 + b));
        if (!f) continue;
        unsigned mask = DEFAULT_POLLMASK;
        if (f->f_op->poll) {
          wait->key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) | ((out & bit) ? POLLOUT_SET : 0);
          mask = f->f_op->poll(f, wait);
        }
        fput(f);
        if ((mask & POLLIN_SET) && (in & bit)) {
          res_in |= bit;
          retval++;
          wait->qproc = nullptr;
        }
        if ((mask & POLLOUT_SET) && (out & bit)) {
          res_out |= bit;
          retval++;
          wait->qproc = nullptr;
        }
        if ((mask & POLLEX_SET) && (ex & bit)) {
          res_ex |= bit;
          retval++;
          wait->qproc = nullptr;
        }
      }
      if (res_in) fds->res_in[w] = res_in;
      if (res_out) fds->res_out[w] = res_out;
      if (res_ex) fds->res_ex[w] = res_ex;
      if (res_in | res_out | res_ex) cond_resched();
    }
    wait->qproc = nullptr;
    if (retval || lw.timed_out || signal_pending(current)) break;
    if (table.error) {
      retval = table.error;
      break;
    }
    if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, lw.to, lw.slack)) lw.timed_out = true;
  }
  poll_freewait(&table);
  return retval;
}

long select_with_deadline(int n, u32 inp, u32 outp, u32 exp, const deadline &end) {
  if (n < 0) return -EINVAL;
  fd_array *fdt = current->files->fdt;
  if ((unsigned)n > fdt->max_fds) n = (int)fdt->max_fds;
  u32 size = (u32)((n + 31) / 32) * 4;
  u32 stack_fds[64];
  u32 *bits = stack_fds;
  if (size > 42) {
    bits = static_cast<u32 *>(kmalloc(6 * size, GFP_KERNEL));
    if (!bits) return -ENOMEM;
  }
  u32 words = size / 4;
  select_bits fds = {
      bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words};
  long ret = -EFAULT;
  u32 users[3] = {inp, outp, exp};
  u32 *sets[3] = {fds.in, fds.out, fds.ex};
  for (int i = 0; i < 3; i++) {
    if (users[i]) {
      if (copy_from_user(sets[i], users[i], size)) goto out;
    } else {
      for (u32 k = 0; k < words; k++) sets[i][k] = 0;
    }
  }
  for (u32 k = 0; k < 3 * words; k++) fds.res_in[k] = 0;
  ret = select_poll_loop(n, &fds, end);
  if (ret < 0) goto out;
  if (!ret) {
    if (signal_pending(current))
      ret = -ERESTARTNOHAND;
    else {
      // Nothing ready: the result sets are all clear.
    }
    if (ret) goto out;
  }
  {
    u32 *res[3] = {fds.res_in, fds.res_out, fds.res_ex};
    for (int i = 0; i < 3; i++)
      if (users[i] && copy_to_user(users[i], res[i], size)) {
        ret = -EFAULT;
        break;
      }
  }
out:
  if (bits != stack_fds) kfree(bits);
  return ret;
}

struct pollfd_rec {
  s32 fd;
  s16 events;
  s16 revents;
};
static_assert(sizeof(pollfd_rec) == 8);

struct poll_chunk {
  poll_chunk *next;
  int len;
  pollfd_rec entries[];
};
constexpr int STACK_POLL_RECS = 31;
constexpr int CHUNK_POLL_RECS = (4096 - sizeof(poll_chunk)) / sizeof(pollfd_rec);

unsigned do_pollfd(pollfd_rec *p, poll_table *pt) {
  if (p->fd < 0) return p->revents = 0;
  unsigned mask = POLLNVAL;
  file *f = fget((unsigned)p->fd);
  if (f) {
    mask = DEFAULT_POLLMASK;
    if (f->f_op->poll) {
      pt->key = (unsigned long)(long)p->events | POLLERR | POLLHUP;
      mask = f->f_op->poll(f, pt);
    }
    mask &= (unsigned)(u16)p->events | POLLERR | POLLHUP;
    fput(f);
  }
  p->revents = (s16)mask;
  return mask & 0xffff;
}

long do_poll(poll_chunk *list, poll_wait_set *wait, const deadline &end) {
  poll_table *pt = &wait->table;
  loop_wait lw;
  loop_wait_setup(&lw, pt, end);
  long count = 0;
  for (;;) {
    for (poll_chunk *c = list; c; c = c->next)
      for (int i = 0; i < c->len; i++)
        if (do_pollfd(c->entries + i, pt)) {
          count++;
          pt->qproc = nullptr;
        }
    pt->qproc = nullptr;
    if (count) break;
    if (signal_pending(current)) return -EINTR;
    if (wait->error) return wait->error;
    if (lw.timed_out) break;
    if (!poll_schedule_timeout(wait, TASK_INTERRUPTIBLE, lw.to, lw.slack)) lw.timed_out = true;
  }
  return count;
}

long poll_descriptors(u32 ufds, u32 nfds, const deadline &end) {
  if (nfds > current->signal->rlim[RLIMIT_NOFILE].rlim_cur) return -EINVAL;
  alignas(8) char stack_chunk[sizeof(poll_chunk) + STACK_POLL_RECS * sizeof(pollfd_rec)];
  poll_chunk *head = (poll_chunk *)stack_chunk, *walk = head;
  head->next = nullptr;
  head->len = (int)(nfds < STACK_POLL_RECS ? nfds : STACK_POLL_RECS);
  long err = -EFAULT;
  u32 todo = nfds, at = ufds;
  poll_wait_set table;
  for (;;) {
    if (copy_from_user(walk->entries, at, (u32)walk->len * sizeof(pollfd_rec))) goto out;
    todo -= (u32)walk->len;
    at += (u32)walk->len * sizeof(pollfd_rec);
    if (!todo) break;
    int len = (int)(todo < (u32)CHUNK_POLL_RECS ? todo : (u32)CHUNK_POLL_RECS);
    walk->next =
        static_cast<poll_chunk *>(kmalloc(sizeof(poll_chunk) + len * sizeof(pollfd_rec), GFP_KERNEL));
    walk = walk->next;
    if (!walk) {
      err = -ENOMEM;
      goto out;
    }
    walk->next = nullptr;
    walk->len = len;
  }
  poll_initwait(&table);
  err = do_poll(head, &table, end);
  poll_freewait(&table);
  at = ufds;
  for (walk = head; walk; walk = walk->next) {
    for (int i = 0; i < walk->len; i++, at += sizeof(pollfd_rec))
      if (copy_to_user(at + 6, &walk->entries[i].revents, 2)) {
        err = -EFAULT;
        goto out;
      }
  }
out:
  walk = head->next;
  while (walk) {
    poll_chunk *next = walk->next;
    kfree(walk);
    walk = next;
  }
  return err;
}

long poll_restart(restart_block *rb) {
  deadline end = {};
  u32 ufds = rb->poll.ufds, nfds = rb->poll.nfds;
  if (rb->poll.has_timeout) {
    end.set = true;
    end.ts.tv_sec = rb->poll.tv_sec;
    end.ts.tv_nsec = rb->poll.tv_nsec;
  }
  long ret = poll_descriptors(ufds, nfds, end);
  if (ret == -EINTR) {
    rb->fn = poll_restart;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

}  // namespace

// The p-forms' mask: installed for the call, put back afterwards or, when
// a signal interrupted the call, after its handler ran.
int install_call_mask(u32 umask, u32 size, sigset_t *old) {
  if (size != sizeof(sigset_t)) return -EINVAL;
  sigset_t m;
  if (copy_from_user(&m, umask, sizeof m)) return -EFAULT;
  m.sig[0] &= 0xffbffeffu;
  sigprocmask(3, &m, old);
  return 0;
}
void finish_call_mask(long ret, const sigset_t *old) {
  if (ret == -ERESTARTNOHAND || ret == -EINTR) {
    current->saved_sigmask = *old;
    thread_flag_set(current_thread_info(), TIF_RESTORE_SIGMASK);
    if (!signal_pending(current)) {
      static bool warned;
      if (!warned) {
        warned = true;
        printk(KERN_WARNING "include/veska/thread_info: restore-mask flag set without a pending signal\n");
      }
    }
  } else {
    sigprocmask(3, old, nullptr);
  }
}

long sys_newselect(int n, u32 inp, u32 outp, u32 exp, u32 tvp) {
  deadline end = {};
  if (tvp) {
    s32 tv[2];
    if (copy_from_user(tv, tvp, sizeof tv)) return -EFAULT;
    if (tv[0] < 0 || tv[1] < 0) return -EINVAL;
    if (poll_timeout_to_deadline(&end, tv[0] + tv[1] / 1000000, (tv[1] % 1000000) * 1000)) return -EINVAL;
  }
  long ret = select_with_deadline(n, inp, outp, exp, end);
  return poll_copy_remaining_time(end, tvp, true, ret);
}

long sys_pselect6(int n, u32 inp, u32 outp, u32 exp, u32 tsp, u32 sig) {
  u32 mask_ptr = 0, mask_size = 0;
  if (sig) {
    u32 pair[2];
    if (copy_from_user(pair, sig, sizeof pair)) return -EFAULT;
    mask_ptr = pair[0];
    mask_size = pair[1];
  }
  deadline end = {};
  if (tsp) {
    s32 ts[2];
    if (copy_from_user(ts, tsp, sizeof ts)) return -EFAULT;
    if (poll_timeout_to_deadline(&end, ts[0], ts[1])) return -EINVAL;
  }
  sigset_t old;
  if (mask_ptr) {
    int err = install_call_mask(mask_ptr, mask_size, &old);
    if (err) return err;
  }
  long ret = select_with_deadline(n, inp, outp, exp, end);
  ret = poll_copy_remaining_time(end, tsp, false, ret);
  if (mask_ptr) finish_call_mask(ret, &old);
  return ret;
}

long sys_poll(u32 ufds, u32 nfds, long timeout_ms) {
  deadline end = {};
  if (timeout_ms >= 0) (void)poll_timeout_to_deadline(&end, timeout_ms / 1000, (timeout_ms % 1000) * 1000000);
  long ret = poll_descriptors(ufds, nfds, end);
  if (ret == -EINTR) {
    restart_block *rb = &current->restart_block;
    rb->fn = poll_restart;
    rb->poll.ufds = ufds;
    rb->poll.nfds = nfds;
    rb->poll.has_timeout = end.set;
    rb->poll.tv_sec = (s32)end.ts.tv_sec;
    rb->poll.tv_nsec = (s32)end.ts.tv_nsec;
    ret = -ERESTART_RESTARTBLOCK;
  }
  return ret;
}

long sys_ppoll(u32 ufds, u32 nfds, u32 tsp, u32 umask, u32 size) {
  deadline end = {};
  if (tsp) {
    s32 ts[2];
    if (copy_from_user(ts, tsp, sizeof ts)) return -EFAULT;
    if (poll_timeout_to_deadline(&end, ts[0], ts[1])) return -EINVAL;
  }
  sigset_t old;
  if (umask) {
    int err = install_call_mask(umask, size, &old);
    if (err) return err;
  }
  long ret = poll_descriptors(ufds, nfds, end);
  // ppoll is not restarted after a handler: its mask and time are gone.
  if (ret == -EINTR) ret = -ERESTARTNOHAND;
  ret = poll_copy_remaining_time(end, tsp, false, ret);
  if (umask) finish_call_mask(ret, &old);
  return ret;
}
