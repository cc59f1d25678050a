// Fast user-space mutexes: words in user memory that threads sleep on and
// are woken by, identified by a key and hashed into 256 wait buckets; wait
// and wake with bitsets, requeue, wake with an operation, and robust lists
// released when their owner dies; priority-inheriting locks, whose waiters
// sleep on a real-time mutex that stands for the user word.
//
// Locking: a bucket's chain and waiter count change with interrupts off
// (there is one processor, so that is the bucket lock). User words are read
// and changed with page faults disabled inside it; a fault is handled after
// interrupts are back on and the operation is retried.
#include <veska/futex.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/hrtimer.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/pid.h>
#include <veska/plist.h>
#include <veska/printk.h>
#include <veska/rtmutex.h>
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/string.h>
#include <veska/slab.h>
#include <veska/timekeeping.h>
#include <veska/timer.h>
#include <veska/uaccess.h>
#include <mips/irqflags.h>
#include <mips/uaccess.h>


namespace {

constexpr u32 FX_CMD_MASK = 0x7f;
constexpr u32 FX_PRIVATE = 128;
constexpr u32 FX_CLOCK_REALTIME = 256;
constexpr u32 FX_BITSET_ALL = 0xffffffffu;
// Internal flags, also kept in the restart record.
constexpr u32 FLAGS_SHARED = 1, FLAGS_CLOCKRT = 2, FLAGS_HAS_TIMEOUT = 4;
constexpr u32 KEY_INODE = 1, KEY_MM = 2;
constexpr int ROBUST_LIST_LIMIT = 2048;

struct fx_key {
  u32 word;
  void *ptr;
  u32 offset;
};

bool key_match(const fx_key &a, const fx_key &b) { return a.word == b.word && a.ptr == b.ptr && a.offset == b.offset; }

struct fx_bucket {
  int waiters;
  plist_head chain;
};

// The kernel side of a priority-inheriting futex with waiters: its
// real-time mutex, held by the task the user word names. Linked into the
// owner's pi_state_list; a reference per queued waiter.
struct fx_pi_state {
  list_head list;
  rt_mutex pi_mutex;
  task_struct *owner;  // none once the owner died
  int refcount;
  fx_key key;
};

struct fx_waiter {
  plist_node list;
  task_struct *task;
  fx_bucket *lock_ptr;  // the bucket it is queued on; none once woken
  fx_key key;
  fx_pi_state *pi_state;
  rt_mutex_waiter *rt_waiter;  // set while waiting for a requeue to a PI futex
  fx_key *requeue_pi_key;
  u32 bitset;
};

// Whether the user compare-and-exchange works (probed at start-up); the
// PI and robust operations need it.
bool fx_cmpxchg_enabled;

// Exactly 256 buckets: the allocator is asked for no fewer and no more, so
// the mask is a constant.
constexpr unsigned FX_HASH_SIZE = 256;
fx_bucket *fx_hash;
unsigned fx_hash_mask;

u32 rol32(u32 w, unsigned s) { return (w << s) | (w >> (32 - s)); }

// lookup3's hash of two words.
u32 hash_key(const fx_key &k) {
  u32 a, b, c;
  a = b = c = 0xdeadbeef + (2u << 2) + k.offset;
  b += (u32)(uintptr_t)k.ptr;
  a += k.word;
  c ^= b; c -= rol32(b, 14);
  a ^= c; a -= rol32(c, 11);
  b ^= a; b -= rol32(a, 25);
  c ^= b; c -= rol32(b, 16);
  a ^= c; a -= rol32(c, 4);
  b ^= a; b -= rol32(a, 14);
  c ^= b; c -= rol32(b, 24);
  return c;
}

fx_bucket *bucket_of(const fx_key &k) { return &fx_hash[hash_key(k) & (FX_HASH_SIZE - 1)]; }

void key_get_ref(const fx_key &k) {
  if (k.offset & KEY_INODE) ihold((inode *)k.ptr);
  else if (k.offset & KEY_MM) mmgrab((mm_struct *)k.ptr);
}

noinline void key_drop_ref(const fx_key &k) {
  if (k.offset & KEY_INODE) iput((inode *)k.ptr);
  else mmdrop((mm_struct *)k.ptr);
}

// A private key holds nothing: dropping it costs only the test.
inline void key_drop(const fx_key &k) {
  if (unlikely(k.offset & (KEY_INODE | KEY_MM))) key_drop_ref(k);
}

// The key of the word at uaddr; a shared key holds a reference.
// The key of a shared word: the backing inode's page, or the address
// space's, with a reference.
noinline int key_get_shared(u32 uaddr, fx_key *key) {
  u32 offset = uaddr & (PAGE_SIZE - 1);
  mm_struct *mm = current->mm;
  if (!mm) return -EFAULT;
  mmap_read_guard g(mm);
  vm_area_struct *vma = find_vma(mm, uaddr);
  if (!vma || uaddr < vma->vm_start) return -EFAULT;
  if (vma->vm_file) {
    *key = {(u32)(vma->vm_pgoff + ((uaddr - vma->vm_start) >> PAGE_SHIFT)), vma->vm_file->f_inode, offset | KEY_INODE};
  } else {
    *key = {uaddr - offset, mm, offset | KEY_MM};
  }
  key_get_ref(*key);
  return 0;
}

inline int key_get(u32 uaddr, bool shared, fx_key *key) {
  if (uaddr & 3) return -EINVAL;
  if (!access_ok(uaddr, 4)) return -EFAULT;
  if (shared) return key_get_shared(uaddr, key);
  u32 offset = uaddr & (PAGE_SIZE - 1);
  *key = {uaddr - offset, current->mm, offset};
  return 0;
}

// Reads the word with page faults off: 0, or -EFAULT to be handled outside.
int read_word_atomic(u32 *val, u32 uaddr) {
  pagefault_disable();
  int r = __get_user_u32(*val, uaddr);
  pagefault_enable();
  return r;
}

int fault_in_writeable(u32 uaddr) {
  u32 v;
  if (get_user_u32(v, uaddr)) return -EFAULT;
  // The same value written back makes the page present and writable.
  return put_user_u32(v, uaddr);
}

// Compare-and-exchange on a user word: 0 with *old set, or -EFAULT.
int cmpxchg_user(u32 *old, u32 uaddr, u32 expected, u32 newval) {
  int err = 0;
  u32 prev, tmp;
  pagefault_disable();
  __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set mips32r2\n"
                       "1:\tll %1, 0(%3)\n\t"
                       "bne %1, %4, 3f\n\t"
                       " move %2, %5\n"
                       "2:\tsc %2, 0(%3)\n\t"
                       "beqz %2, 1b\n\t"
                       " nop\n"
                       "3:\n\t.set pop\n\t" FIXUP_SECTION "4:\tli %0, %6\n\t"
                       "j 3b\n\t"
                       " nop\n\t" FIXUP_END EX_TABLE(1b, 4b) EX_TABLE(2b, 4b)
                       : "+r"(err), "=&r"(prev), "=&r"(tmp)
                       : "r"(uaddr), "r"(expected), "r"(newval), "i"(-EFAULT)
                       : "memory");
  pagefault_enable();
  *old = prev;
  return err;
}

// One atomic read-modify-write of a user word.
#define FX_ATOMIC_OP(insn)                                                                         \
  __asm__ __volatile__(".set push\n\t.set noreorder\n\t.set mips32r2\n"                            \
                       "1:\tll %1, 0(%3)\n\t" insn "\n"                                            \
                       "2:\tsc %2, 0(%3)\n\t"                                                      \
                       "beqz %2, 1b\n\t"                                                           \
                       " nop\n"                                                                    \
                       "3:\n\t.set pop\n\t" FIXUP_SECTION "4:\tli %0, %5\n\t"                      \
                       "j 3b\n\t"                                                                  \
                       " nop\n\t" FIXUP_END EX_TABLE(1b, 4b) EX_TABLE(2b, 4b)                      \
                       : "+r"(err), "=&r"(old), "=&r"(tmp)                                         \
                       : "r"(uaddr), "r"(arg), "i"(-EFAULT)                                        \
                       : "memory")

int atomic_op_user(int op, u32 arg, u32 uaddr, u32 *oldval) {
  int err = 0;
  u32 old = 0, tmp;
  pagefault_disable();
  switch (op) {
    case 0: FX_ATOMIC_OP("move %2, %4"); break;
    case 1: FX_ATOMIC_OP("addu %2, %1, %4"); break;
    case 2: FX_ATOMIC_OP("or %2, %1, %4"); break;
    case 3: arg = ~arg; FX_ATOMIC_OP("and %2, %1, %4"); break;
    case 4: FX_ATOMIC_OP("xor %2, %1, %4"); break;
    default: err = -ENOSYS; break;
  }
  pagefault_enable();
  *oldval = old;
  return err;
}

void queue_waiter(fx_waiter *q, fx_bucket *hb) {
  int prio = current->base_prio < 100 ? current->base_prio : 100;
  plist_node_init(&q->list, prio);
  plist_insert(&q->list, &hb->chain);
  hb->waiters++;
  q->task = current;
  q->lock_ptr = hb;
}

void unqueue_locked(fx_waiter *q) {
  plist_remove(&q->list, &q->lock_ptr->chain);
  q->lock_ptr->waiters--;
}

// Removes q and wakes its task; interrupts are off.
void wake_waiter(fx_waiter *q) {
  task_struct *t = q->task;
  // A PI waiter sleeps on the mutex, not on the bucket: waking it here
  // would lose its place.
  if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n")) return;
  unqueue_locked(q);
  WRITE_ONCE(q->lock_ptr, nullptr);
  wake_up_process(t);
}

long wait_restart(restart_block *rb);

// Gets the key of uaddr into q and checks the word against val under the
// bucket lock: 0 with interrupts off (the bucket locked, *irq holding the
// caller's state) and the key held, or an error with both released.
int wait_setup_faulted(u32 uaddr, u32 flags, u32 val, fx_waiter *q, unsigned long *irq);

inline int wait_setup(u32 uaddr, u32 flags, u32 val, fx_waiter *q, unsigned long *irq) {
  if (int r = key_get(uaddr, flags & FLAGS_SHARED, &q->key)) return r;
  *irq = arch_local_irq_save();
  u32 uval;
  if (unlikely(read_word_atomic(&uval, uaddr))) {
    arch_local_irq_restore(*irq);
    key_drop(q->key);
    return wait_setup_faulted(uaddr, flags, val, q, irq);
  }
  if (uval != val) {
    arch_local_irq_restore(*irq);
    key_drop(q->key);
    return -EAGAIN;
  }
  return 0;
}

// The word's page was not there: fault it in with interrupts on and try
// again, from the key (a shared key may have changed with the page).
noinline int wait_setup_faulted(u32 uaddr, u32 flags, u32 val, fx_waiter *q, unsigned long *irq) {
  for (;;) {
    u32 uval;
    if (get_user_u32(uval, uaddr)) return -EFAULT;
    if (int r = key_get(uaddr, flags & FLAGS_SHARED, &q->key)) return r;
    *irq = arch_local_irq_save();
    if (read_word_atomic(&uval, uaddr)) {
      arch_local_irq_restore(*irq);
      key_drop(q->key);
      continue;
    }
    if (uval != val) {
      arch_local_irq_restore(*irq);
      key_drop(q->key);
      return -EAGAIN;
    }
    return 0;
  }
}

void start_timeout(hrtimer_sleeper *to) {
  hrtimer *t = &to->timer;
  hrtimer_start_range_ns(t, hrtimer_get_softexpires(t),
                         (unsigned long)(hrtimer_get_expires(t) - hrtimer_get_softexpires(t)), HRTIMER_MODE_ABS);
}

// Queues q on its bucket (locked by wait_setup), unlocks and sleeps until
// woken, unless a wake or the timer came first.
void wait_queue_sleep(fx_waiter *q, unsigned long irq, hrtimer_sleeper *timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  queue_waiter(q, bucket_of(q->key));
  arch_local_irq_restore(irq);
  if (timeout) start_timeout(timeout);
  if (READ_ONCE(q->lock_ptr) && (!timeout || READ_ONCE(timeout->task))) schedule();
  __set_current_state(TASK_RUNNING);
}

void init_sleeper(hrtimer_sleeper *to, u32 flags, ktime_t abs_time) {
  hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
  hrtimer_init_sleeper(to, current);
  hrtimer_set_expires_range_ns(&to->timer, abs_time, current->timer_slack_ns);
}

// The sleeping part of a wait, entered with the bucket locked after the
// word matched. Kept out of line so that a wait refused at once (a stale
// value) costs only the check.
noinline long fx_wait_sleep(u32 uaddr, u32 flags, u32 val, const ktime_t *abs_time, fx_waiter *q, unsigned long irq) {
  hrtimer_sleeper to;
  hrtimer_sleeper *timeout = nullptr;
  if (abs_time) {
    timeout = &to;
    init_sleeper(&to, flags, *abs_time);
  }
  long ret;
  for (;;) {
    wait_queue_sleep(q, irq, timeout);
    bool woken;
    {
      irq_save_guard g;
      woken = !q->lock_ptr;
      if (!woken) {
        unqueue_locked(q);
        q->lock_ptr = nullptr;
      }
    }
    key_drop(q->key);
    if (woken) {
      ret = 0;
      break;
    }
    if (timeout && !READ_ONCE(to.task)) {
      ret = -ETIMEDOUT;
      break;
    }
    if (!signal_pending(current)) {
      // A spurious wake-up: check the word again.
      ret = wait_setup(uaddr, flags, val, q, &irq);
      if (ret) break;
      continue;
    }
    if (!timeout) {
      ret = -ERESTARTSYS;
      break;
    }
    restart_block *rb = &current->restart_block;
    rb->fn = wait_restart;
    rb->futex.uaddr = uaddr;
    rb->futex.val = val;
    rb->futex.time = (u64)*abs_time;
    rb->futex.bitset = q->bitset;
    rb->futex.flags = flags | FLAGS_HAS_TIMEOUT;
    ret = -ERESTART_RESTARTBLOCK;
    break;
  }
  if (timeout) hrtimer_cancel(&to.timer);
  return ret;
}

long fx_wait(u32 uaddr, u32 flags, u32 val, const ktime_t *abs_time, u32 bitset) {
  if (!bitset) return -EINVAL;
  fx_waiter q;
  q.bitset = bitset;
  q.pi_state = nullptr;
  q.rt_waiter = nullptr;
  q.requeue_pi_key = nullptr;
  unsigned long irq;
  if (long ret = wait_setup(uaddr, flags, val, &q, &irq)) return ret;
  return fx_wait_sleep(uaddr, flags, val, abs_time, &q, irq);
}

long wait_restart(restart_block *rb) {
  ktime_t t = (ktime_t)rb->futex.time;
  rb->fn = do_no_restart_syscall;
  return fx_wait(rb->futex.uaddr, rb->futex.flags & ~FLAGS_HAS_TIMEOUT, rb->futex.val,
                 (rb->futex.flags & FLAGS_HAS_TIMEOUT) ? &t : nullptr, rb->futex.bitset);
}

// Wakes up to nr waiters of key whose bitset meets `bitset`; interrupts off.
// -EINVAL when the key is a PI futex's.
noinline int wake_key(fx_bucket *hb, const fx_key &key, int nr, u32 bitset) {
  int woken = 0;
  fx_waiter *q, *n;
  plist_for_each_entry_safe(q, n, &hb->chain, list) {
    if (!key_match(q->key, key)) continue;
    if (q->pi_state || q->rt_waiter) return -EINVAL;
    if (!(q->bitset & bitset)) continue;
    wake_waiter(q);
    if (++woken >= nr) break;
  }
  return woken;
}

long fx_wake(u32 uaddr, u32 flags, int nr, u32 bitset) {
  if (!bitset) return -EINVAL;
  fx_key key;
  if (int r = key_get(uaddr, flags & FLAGS_SHARED, &key)) return r;
  fx_bucket *hb = bucket_of(key);
  int woken = 0;
  if (READ_ONCE(hb->waiters)) {
    irq_save_guard g;
    woken = wake_key(hb, key, nr, bitset);
  }
  key_drop(key);
  return woken;
}

noinline long fx_wake_with_op(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_wake2, u32 encoded) {
  int op = (encoded >> 28) & 7, cmp = (encoded >> 24) & 15;
  s32 oparg = (s32)(encoded << 8) >> 20, cmparg = (s32)(encoded << 20) >> 20;
  if (encoded & 0x80000000u) oparg = (s32)(1u << (oparg & 31));
  if (op > 4 || cmp > 5) return -ENOSYS;
  fx_key key1, key2;
  long ret = key_get(uaddr1, flags & FLAGS_SHARED, &key1);
  if (ret) return ret;
  ret = key_get(uaddr2, flags & FLAGS_SHARED, &key2);
  if (ret) {
    key_drop(key1);
    return ret;
  }
  for (;;) {
    unsigned long irq = arch_local_irq_save();
    u32 old;
    int r = atomic_op_user(op, (u32)oparg, uaddr2, &old);
    if (r) {
      arch_local_irq_restore(irq);
      if (r == -EFAULT && !fault_in_writeable(uaddr2)) continue;
      ret = r;
      break;
    }
    s32 o = (s32)old;
    bool hit = cmp == 0 ? o == cmparg : cmp == 1 ? o != cmparg : cmp == 2 ? o < cmparg
             : cmp == 3 ? o >= cmparg : cmp == 4 ? o <= cmparg : o > cmparg;
    ret = wake_key(bucket_of(key1), key1, nr_wake, FX_BITSET_ALL);
    if (ret >= 0 && hit) {
      int r2 = wake_key(bucket_of(key2), key2, nr_wake2, FX_BITSET_ALL);
      ret = r2 < 0 ? r2 : ret + r2;
    }
    arch_local_irq_restore(irq);
    break;
  }
  key_drop(key2);
  key_drop(key1);
  return ret;
}

// ---------------------------------------------------------------------------
// Priority-inheriting futexes. The user word names the owner; once anyone
// waits, the owner also owns the PI state's real-time mutex, on which the
// waiters sleep and through which they boost it.

// Makes sure the task has a spare PI state for the attach below, which runs
// with interrupts off and cannot allocate.
int refill_pi_state_cache() {
  if (current->pi_state_cache) return 0;
  auto *ps = (fx_pi_state *)kzalloc(sizeof(fx_pi_state), GFP_KERNEL);
  if (!ps) return -ENOMEM;
  INIT_LIST_HEAD(&ps->list);
  current->pi_state_cache = ps;
  return 0;
}

fx_pi_state *alloc_pi_state() {
  auto *ps = (fx_pi_state *)current->pi_state_cache;
  current->pi_state_cache = nullptr;
  ps->refcount = 1;
  return ps;
}

// Drops a reference; the last gives the mutex up and keeps the state as the
// spare, or frees it. Interrupts are off.
void put_pi_state(fx_pi_state *ps) {
  if (--ps->refcount) return;
  if (ps->owner) {
    list_del_init(&ps->list);
    rt_mutex_proxy_release(&ps->pi_mutex, ps->owner);
  }
  if (!current->pi_state_cache) {
    memset(ps, 0, sizeof *ps);
    INIT_LIST_HEAD(&ps->list);
    current->pi_state_cache = ps;
  } else {
    kfree(ps);
  }
}

// The first waiter queued for key, or none.
fx_waiter *top_waiter_of(fx_bucket *hb, const fx_key &key) {
  fx_waiter *q;
  plist_for_each_entry(q, &hb->chain, list)
    if (key_match(q->key, key)) return q;
  return nullptr;
}

// Joins an existing PI state after checking that the word agrees with it.
int attach_to_pi_state(u32 uval, fx_pi_state *ps, fx_pi_state **out) {
  u32 pid = uval & FUTEX_TID_MASK;
  if (!ps) return -EINVAL;
  if (uval & FUTEX_OWNER_DIED) {
    if (!ps->owner) {
      if (pid) return -EINVAL;
      goto attach;
    }
    if (!pid) goto attach;
  } else if (!ps->owner) {
    return -EINVAL;
  }
  if (pid != (u32)task_pid_vnr(ps->owner)) return -EINVAL;
attach:
  ps->refcount++;
  *out = ps;
  return 0;
}

// Makes the spare PI state the state of the word's owner: its mutex held
// by that owner.
int attach_to_pi_owner(u32 uval, const fx_key &key, fx_pi_state **out) {
  int pid = (int)(uval & FUTEX_TID_MASK);
  if (!pid) return -ESRCH;
  task_struct *p;
  {
    rcu_read_guard g;
    p = task_find_by_vpid(pid);
    if (!p) return -ESRCH;
    get_task_struct(p);
  }
  int ret = 0;
  if (p->task_flags & PF_KTHREAD) {
    ret = -EPERM;
  } else if (p->task_flags & PF_EXITING) {
    // Its PI states are being released: once that is done the word is
    // stale, until then the caller retries.
    ret = (p->task_flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
  } else {
    fx_pi_state *ps = alloc_pi_state();
    rt_mutex_proxy_init_owned(&ps->pi_mutex, p);
    ps->key = key;
    list_add(&ps->list, &p->pi_state_list);
    ps->owner = p;
    *out = ps;
  }
  put_task_struct(p);
  return ret;
}

// The word's owner is exiting but has not yet released its PI states (the
// only way to get -EAGAIN here: with interrupts off nothing else changes
// the word on this processor). Sleeping a tick rather than yielding lets
// the owner finish even when it is less urgent than the caller, which a
// yield would never run.
void wait_for_exiting_owner() { (void)schedule_timeout_uninterruptible(1); }

// Takes the word for task when it is free (1), or attaches to the state of
// its waiters or of its owner (0). Interrupts are off.
int fx_pi_acquire(u32 uaddr, fx_bucket *hb, const fx_key &key, fx_pi_state **ps, task_struct *task, bool set_waiters) {
  u32 vpid = (u32)task_pid_vnr(task), uval, cur;
  if (read_word_atomic(&uval, uaddr)) return -EFAULT;
  if ((uval & FUTEX_TID_MASK) == vpid) return -EDEADLK;
  if (fx_waiter *top = top_waiter_of(hb, key)) return attach_to_pi_state(uval, top->pi_state, ps);
  if (!(uval & FUTEX_TID_MASK)) {
    // Free: ours, keeping the owner-died bit so user space sees it.
    u32 nval = (uval & FUTEX_OWNER_DIED) | vpid | (set_waiters ? FUTEX_WAITERS : 0);
    if (cmpxchg_user(&cur, uaddr, uval, nval)) return -EFAULT;
    return cur == uval ? 1 : -EAGAIN;
  }
  // The owner's unlock must come into the kernel from now on.
  if (cmpxchg_user(&cur, uaddr, uval, uval | FUTEX_WAITERS)) return -EFAULT;
  if (cur != uval) return -EAGAIN;
  return attach_to_pi_owner(uval, key, ps);
}

// Names new_owner in the word and moves the state to it. Interrupts are
// off (flags holds the caller's state); a fault is handled with them on.
int fixup_pi_state_owner(u32 uaddr, fx_waiter *q, task_struct *new_owner, unsigned long *flags) {
  fx_pi_state *ps = q->pi_state;
  task_struct *old_owner = ps->owner;
  u32 newtid = (u32)task_pid_vnr(new_owner) | FUTEX_WAITERS;
  if (!old_owner) newtid |= FUTEX_OWNER_DIED;
  for (;;) {
    u32 uval, cur;
    int err = read_word_atomic(&uval, uaddr);
    while (!err) {
      err = cmpxchg_user(&cur, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
      if (!err && cur == uval) break;
      uval = cur;
    }
    if (!err) break;
    arch_local_irq_restore(*flags);
    err = fault_in_writeable(uaddr);
    *flags = arch_local_irq_save();
    // Someone else fixed the owner while the bucket was unlocked.
    if (ps->owner != old_owner) return 0;
    if (err) return err;
  }
  if (ps->owner) list_del_init(&ps->list);
  ps->owner = new_owner;
  list_add(&ps->list, &new_owner->pi_state_list);
  return 0;
}

// After the mutex wait: makes the word and the state agree with who holds
// the mutex. 1 when the caller holds the lock, 0 when not, or an error.
int fixup_owner(u32 uaddr, fx_waiter *q, bool locked, unsigned long *flags) {
  fx_pi_state *ps = q->pi_state;
  if (locked) {
    // Taken over a waiter that was to be the owner (lock stealing).
    if (ps->owner != current) {
      int r = fixup_pi_state_owner(uaddr, q, current, flags);
      if (r) return r;
    }
    return 1;
  }
  if (ps->owner == current) {
    // The unlock named this task, but the wait ended first.
    if (rt_mutex_trylock(&ps->pi_mutex)) return 1;
    task_struct *next = rt_mutex_owner(&ps->pi_mutex);
    if (!next) next = rt_mutex_top_waiter_task(&ps->pi_mutex);
    if (next) {
      int r = fixup_pi_state_owner(uaddr, q, next, flags);
      return r ? r : 0;
    }
    return 0;
  }
  if (rt_mutex_owner(&ps->pi_mutex) == current)
    printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0, (void *)&ps->pi_mutex, (void *)ps);
  return 0;
}

void unqueue_pi(fx_waiter *q) {
  unqueue_locked(q);
  q->lock_ptr = nullptr;
  put_pi_state(q->pi_state);
  q->pi_state = nullptr;
}

noinline long fx_lock_pi(u32 uaddr, u32 flags, const ktime_t *abs_time, bool trylock) {
  if (refill_pi_state_cache()) return -ENOMEM;
  hrtimer_sleeper to;
  hrtimer_sleeper *timeout = nullptr;
  if (abs_time && !trylock) {
    timeout = &to;
    init_sleeper(&to, FLAGS_CLOCKRT, *abs_time);
  }
  fx_waiter q = {};
  q.bitset = FX_BITSET_ALL;
  long ret;
  for (;;) {
    ret = key_get(uaddr, flags & FLAGS_SHARED, &q.key);
    if (ret) break;
    fx_bucket *hb = bucket_of(q.key);
    unsigned long irq = arch_local_irq_save();
    ret = fx_pi_acquire(uaddr, hb, q.key, &q.pi_state, current, false);
    if (ret) {
      arch_local_irq_restore(irq);
      key_drop(q.key);
      if (ret == 1) {
        ret = 0;
        break;
      }
      if (ret == -EFAULT) {
        if (fault_in_writeable(uaddr)) break;
        continue;
      }
      if (ret == -EAGAIN) {
        wait_for_exiting_owner();
        continue;
      }
      break;
    }
    queue_waiter(&q, hb);
    int r;
    if (trylock) {
      r = rt_mutex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;
    } else {
      arch_local_irq_restore(irq);
      r = rt_mutex_futex_lock_timed(&q.pi_state->pi_mutex, timeout);
      irq = arch_local_irq_save();
    }
    ret = r;
    int res = fixup_owner(uaddr, &q, !r, &irq);
    if (res) ret = res < 0 ? res : 0;
    // A word that cannot be fixed must not stay locked by us.
    if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current) {
      WAKE_Q(wq);
      bool reboost = rt_mutex_futex_release(&q.pi_state->pi_mutex, &wq);
      unqueue_pi(&q);
      arch_local_irq_restore(irq);
      wake_queue_run(&wq);
      if (reboost) rt_mutex_reboost(current);
    } else {
      unqueue_pi(&q);
      arch_local_irq_restore(irq);
    }
    key_drop(q.key);
    break;
  }
  if (timeout) hrtimer_cancel(&to.timer);
  return ret == -EINTR ? -ERESTARTNOINTR : ret;
}

noinline long fx_unlock_pi(u32 uaddr, u32 flags) {
  u32 vpid = (u32)task_pid_vnr(current);
  for (;;) {
    u32 uval, cur;
    if (get_user_u32(uval, uaddr)) return -EFAULT;
    if ((uval & FUTEX_TID_MASK) != vpid) return -EPERM;
    fx_key key;
    if (long r = key_get(uaddr, flags & FLAGS_SHARED, &key)) return r;
    fx_bucket *hb = bucket_of(key);
    unsigned long irq = arch_local_irq_save();
    long ret;
    bool retry = false;
    if (fx_waiter *top = top_waiter_of(hb, key)) {
      fx_pi_state *ps = top->pi_state;
      if (!ps || ps->owner != current) {
        ret = -EINVAL;
      } else {
        task_struct *next = rt_mutex_top_waiter_task(&ps->pi_mutex);
        // Queued on the bucket but not yet on the mutex.
        if (!next) next = top->task;
        u32 nval = FUTEX_WAITERS | (u32)task_pid_vnr(next);
        ret = cmpxchg_user(&cur, uaddr, uval, nval);
        if (!ret && cur != uval) {
          // Only the waiters bit changed: a locker is on its way in.
          retry = (cur & ~FUTEX_WAITERS) == (uval & ~FUTEX_WAITERS);
          ret = retry ? -EAGAIN : -EINVAL;
        }
        if (!ret) {
          list_del_init(&ps->list);
          ps->owner = next;
          list_add(&ps->list, &next->pi_state_list);
          WAKE_Q(wq);
          bool reboost = rt_mutex_futex_release(&ps->pi_mutex, &wq);
          arch_local_irq_restore(irq);
          key_drop(key);
          wake_queue_run(&wq);
          // Whatever the waiters lent us goes back now.
          if (reboost) rt_mutex_reboost(current);
          return 0;
        }
      }
    } else {
      ret = cmpxchg_user(&cur, uaddr, uval, 0);
      if (!ret && cur != uval) ret = -EAGAIN;
    }
    arch_local_irq_restore(irq);
    key_drop(key);
    if (ret == -EFAULT) {
      if (fault_in_writeable(uaddr)) return -EFAULT;
      continue;
    }
    if (retry) continue;
    return ret;
  }
}

// Moves q from its bucket to hb2's, now waiting on key2. Interrupts off.
void requeue_waiter(fx_waiter *q, fx_bucket *hb2, const fx_key &key2) {
  if (q->lock_ptr != hb2) {
    unqueue_locked(q);
    plist_insert(&q->list, &hb2->chain);
    hb2->waiters++;
    q->lock_ptr = hb2;
  }
  q->key = key2;
  key_get_ref(key2);
}

// A requeue-to-PI waiter that got the PI futex during the requeue: it
// leaves the lists with the second key and the second bucket as its lock,
// and is woken as the owner. Interrupts off.
void requeue_pi_wake_owner(fx_waiter *q, const fx_key &key2, fx_bucket *hb2) {
  key_get_ref(key2);
  q->key = key2;
  unqueue_locked(q);
  q->rt_waiter = nullptr;
  WRITE_ONCE(q->lock_ptr, hb2);
  wake_up_process(q->task);
}

// Tries to take the PI futex at uaddr2 for the top waiter of key1: its id
// (> 0) when that worked, 0 when there is nobody to try for or the state
// was found, or an error. Interrupts off.
int requeue_pi_trylock_top(u32 uaddr2, fx_bucket *hb1, fx_bucket *hb2, const fx_key &key1, const fx_key &key2,
                           fx_pi_state **ps, bool set_waiters) {
  fx_waiter *top = top_waiter_of(hb1, key1);
  if (!top) return 0;
  // The waiter must be waiting for a requeue to this very futex.
  if (!top->rt_waiter || !key_match(*top->requeue_pi_key, key2)) return -EINVAL;
  int vpid = task_pid_vnr(top->task);
  int ret = fx_pi_acquire(uaddr2, hb2, key2, ps, top->task, set_waiters);
  if (ret == 1) {
    requeue_pi_wake_owner(top, key2, hb2);
    return vpid;
  }
  return ret;
}

noinline long fx_requeue(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_requeue, const u32 *cmpval, bool to_pi) {
  if (nr_wake < 0 || nr_requeue < 0) return -EINVAL;
  if (to_pi) {
    if (uaddr1 == uaddr2 || nr_wake != 1) return -EINVAL;
    if (refill_pi_state_cache()) return -ENOMEM;
  }
  fx_key key1, key2;
  long ret = key_get(uaddr1, flags & FLAGS_SHARED, &key1);
  if (ret) return ret;
  ret = key_get(uaddr2, flags & FLAGS_SHARED, &key2);
  if (ret) {
    key_drop(key1);
    return ret;
  }
  int drop = 0;
  if (to_pi && key_match(key1, key2)) {
    ret = -EINVAL;
    goto out;
  }
  for (;;) {
    fx_bucket *hb1 = bucket_of(key1), *hb2 = bucket_of(key2);
    fx_pi_state *ps = nullptr;
    int count = 0;
    unsigned long irq = arch_local_irq_save();
    if (cmpval) {
      u32 cur;
      if (read_word_atomic(&cur, uaddr1)) {
        arch_local_irq_restore(irq);
        if (get_user_u32(cur, uaddr1)) {
          ret = -EFAULT;
          break;
        }
        continue;
      }
      if (cur != *cmpval) {
        arch_local_irq_restore(irq);
        ret = -EAGAIN;
        break;
      }
    }
    if (to_pi) {
      // The waiters bit is forced when more waiters will follow, so that
      // the new owner's unlock comes into the kernel.
      int r = requeue_pi_trylock_top(uaddr2, hb1, hb2, key1, key2, &ps, nr_requeue > 0);
      if (r > 0) {
        // Got it for the top waiter: the rest queue on the new owner's state.
        drop++;
        count++;
        fx_waiter *top2 = top_waiter_of(hb2, key2);
        r = top2 ? attach_to_pi_state((u32)r, top2->pi_state, &ps) : attach_to_pi_owner((u32)r, key2, &ps);
      }
      if (r < 0) {
        if (ps) put_pi_state(ps);
        arch_local_irq_restore(irq);
        if (r == -EFAULT) {
          if (fault_in_writeable(uaddr2)) {
            ret = -EFAULT;
            break;
          }
          continue;
        }
        if (r == -EAGAIN) {
          wait_for_exiting_owner();
          continue;
        }
        ret = r;
        break;
      }
    }
    ret = 0;
    fx_waiter *q, *n;
    plist_for_each_entry_safe(q, n, &hb1->chain, list) {
      if (count - nr_wake >= nr_requeue) break;
      if (!key_match(q->key, key1)) continue;
      // A PI waiter, or one of the other kind, cannot be moved by this call.
      if (q->pi_state || to_pi != (q->rt_waiter != nullptr)) {
        ret = -EINVAL;
        break;
      }
      if (!to_pi && ++count <= nr_wake) {
        wake_waiter(q);
        continue;
      }
      if (to_pi) {
        if (!key_match(*q->requeue_pi_key, key2)) {
          ret = -EINVAL;
          break;
        }
        count++;
        ps->refcount++;
        q->pi_state = ps;
        int r = rt_mutex_proxy_start(&ps->pi_mutex, q->rt_waiter, q->task);
        if (r == 1) {
          requeue_pi_wake_owner(q, key2, hb2);
          drop++;
          continue;
        }
        if (r) {
          q->pi_state = nullptr;
          put_pi_state(ps);
          ret = r;
          break;
        }
      }
      requeue_waiter(q, hb2, key2);
      drop++;
    }
    if (ps) put_pi_state(ps);
    arch_local_irq_restore(irq);
    if (!ret) ret = count;
    break;
  }
out:
  // Each moved waiter's reference on the first key is dropped here; its
  // own drop at wake-up now releases the second key.
  while (drop--) key_drop(key1);
  key_drop(key2);
  key_drop(key1);
  return ret;
}

noinline long fx_wait_requeue_pi(u32 uaddr, u32 flags, u32 val, const ktime_t *abs_time, u32 bitset, u32 uaddr2) {
  if (uaddr == uaddr2 || !bitset) return -EINVAL;
  hrtimer_sleeper to;
  hrtimer_sleeper *timeout = nullptr;
  if (abs_time) {
    timeout = &to;
    init_sleeper(&to, flags, *abs_time);
  }
  long ret = refill_pi_state_cache();
  if (ret) return ret;
  rt_mutex_waiter rt_waiter = {};
  RB_CLEAR_NODE(&rt_waiter.lock_node);
  RB_CLEAR_NODE(&rt_waiter.owner_node);
  fx_key key2;
  ret = key_get(uaddr2, flags & FLAGS_SHARED, &key2);
  if (ret) return ret;
  fx_waiter q = {};
  q.bitset = bitset;
  q.rt_waiter = &rt_waiter;
  q.requeue_pi_key = &key2;
  unsigned long irq;
  ret = wait_setup(uaddr, flags, val, &q, &irq);
  if (ret) goto out_key2;
  if (key_match(q.key, key2)) {
    arch_local_irq_restore(irq);
    ret = -EINVAL;
    goto out_key;
  }
  wait_queue_sleep(&q, irq, timeout);

  irq = arch_local_irq_save();
  if (!key_match(q.key, key2)) {
    // Woken before any requeue: by the timer, a signal, or spuriously.
    if (q.lock_ptr) {
      unqueue_locked(&q);
      q.lock_ptr = nullptr;
    }
    arch_local_irq_restore(irq);
    if (timeout && !READ_ONCE(to.task)) ret = -ETIMEDOUT;
    else if (signal_pending(current)) ret = -ERESTARTNOINTR;
    else ret = -EAGAIN;
  } else if (!q.rt_waiter) {
    // The requeue took the lock for us.
    ret = 0;
    if (q.pi_state) {
      if (q.pi_state->owner != current) ret = fixup_pi_state_owner(uaddr2, &q, current, &irq);
      put_pi_state(q.pi_state);
      q.pi_state = nullptr;
    }
    arch_local_irq_restore(irq);
  } else {
    // Queued on the PI futex's mutex by the requeue: finish the lock.
    arch_local_irq_restore(irq);
    fx_pi_state *ps = q.pi_state;
    int r = rt_mutex_proxy_finish(&ps->pi_mutex, timeout, &rt_waiter);
    irq = arch_local_irq_save();
    ret = r;
    int res = fixup_owner(uaddr2, &q, !r, &irq);
    if (res) ret = res < 0 ? res : 0;
    WAKE_Q(wq);
    bool reboost = false;
    if (ret && rt_mutex_owner(&ps->pi_mutex) == current) reboost = rt_mutex_futex_release(&ps->pi_mutex, &wq);
    unqueue_pi(&q);
    arch_local_irq_restore(irq);
    wake_queue_run(&wq);
    if (reboost) rt_mutex_reboost(current);
    if (ret == -EINTR) ret = -EAGAIN;
  }
out_key:
  key_drop(q.key);
out_key2:
  key_drop(key2);
  if (timeout) hrtimer_cancel(&to.timer);
  return ret;
}

// Releases the word of a thread that died holding it.
int handle_death(u32 uaddr, task_struct *t, bool pi) {
  for (;;) {
    u32 uval;
    if (get_user_u32(uval, uaddr)) return -1;
    if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(t)) return 0;
    u32 nval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED, cur;
    if (cmpxchg_user(&cur, uaddr, uval, nval)) {
      if (fault_in_writeable(uaddr)) return -1;
      continue;
    }
    if (cur != uval) continue;
    if (!pi && (uval & FUTEX_WAITERS)) fx_wake(uaddr, FLAGS_SHARED, 1, FX_BITSET_ALL);
    return 0;
  }
}

// The next entry of a robust list and its PI bit.
int fetch_entry(u32 *entry, bool *pi, u32 head) {
  u32 v;
  if (get_user_u32(v, head)) return -EFAULT;
  *entry = v & ~1u;
  *pi = v & 1;
  return 0;
}

}  // namespace

void fx_exit_robust_list(task_struct *t) {
  u32 head = t->robust_list;
  if (!head) return;
  u32 entry, pending;
  bool pi, pip;
  u32 off;
  if (fetch_entry(&entry, &pi, head) || get_user_u32(off, head + 4) || fetch_entry(&pending, &pip, head + 8)) return;
  int limit = ROBUST_LIST_LIMIT;
  while (entry != head) {
    u32 next;
    bool next_pi;
    int rc = fetch_entry(&next, &next_pi, entry);
    if (entry != pending && handle_death(entry + off, t, pi)) return;
    if (rc) return;
    entry = next;
    pi = next_pi;
    if (!--limit) break;
    cond_resched();
  }
  if (pending) handle_death(pending + off, t, pip);
}

void fx_exit_pi_list(task_struct *t) {
  for (;;) {
    WAKE_Q(wq);
    bool reboost = false;
    {
      // The bucket lock of the state's key, like everything here.
      irq_save_guard g;
      if (list_empty(&t->pi_state_list)) break;
      fx_pi_state *ps = list_first_entry(&t->pi_state_list, fx_pi_state, list);
      WARN_ON(ps->owner != t);
      list_del_init(&ps->list);
      ps->owner = nullptr;
      // The top waiter takes the mutex and names itself in the word with
      // the owner-died bit.
      if (rt_mutex_owner(&ps->pi_mutex) == current) reboost = rt_mutex_futex_release(&ps->pi_mutex, &wq);
    }
    wake_queue_run(&wq);
    if (reboost) rt_mutex_reboost(current);
  }
}

long fx_dispatch(u32 uaddr, u32 op, u32 val, const ktime_t *timeout, u32 uaddr2, u32 val2, u32 val3) {
  u32 cmd = op & FX_CMD_MASK;
  u32 flags = (op & FX_PRIVATE) ? 0 : FLAGS_SHARED;
  if (op & FX_CLOCK_REALTIME) {
    flags |= FLAGS_CLOCKRT;
    if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI) return -ENOSYS;
  }
  switch (cmd) {
    case FUTEX_WAIT: return fx_wait(uaddr, flags, val, timeout, FX_BITSET_ALL);
    case FUTEX_WAIT_BITSET: return fx_wait(uaddr, flags, val, timeout, val3);
    case FUTEX_WAKE: return fx_wake(uaddr, flags, (int)val, FX_BITSET_ALL);
    case FUTEX_WAKE_BITSET: return fx_wake(uaddr, flags, (int)val, val3);
    case FUTEX_REQUEUE: return fx_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, false);
    case FUTEX_CMP_REQUEUE: return fx_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, false);
    case FUTEX_WAKE_OP: return fx_wake_with_op(uaddr, flags, uaddr2, (int)val, (int)val2, val3);
    case FUTEX_LOCK_PI:
    case FUTEX_UNLOCK_PI:
    case FUTEX_TRYLOCK_PI:
    case FUTEX_WAIT_REQUEUE_PI:
    case FUTEX_CMP_REQUEUE_PI:
      if (!fx_cmpxchg_enabled) return -ENOSYS;
      if (cmd == FUTEX_LOCK_PI) return fx_lock_pi(uaddr, flags, timeout, false);
      if (cmd == FUTEX_TRYLOCK_PI) return fx_lock_pi(uaddr, flags, nullptr, true);
      if (cmd == FUTEX_UNLOCK_PI) return fx_unlock_pi(uaddr, flags);
      if (cmd == FUTEX_WAIT_REQUEUE_PI) return fx_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
      return fx_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, true);
    default:
      return -ENOSYS;
  }
}

namespace {

// A call with a timeout: {seconds, nanoseconds} read from utime; a plain
// wait's is relative and made absolute against the monotonic clock.
noinline long futex_timed(u32 uaddr, u32 op, u32 val, u32 utime, u32 uaddr2, u32 val3) {
  s32 ts[2];
  if (copy_from_user(ts, utime, sizeof ts)) return -EFAULT;
  if (ts[0] < 0 || ts[1] < 0 || ts[1] > 999999999) return -EINVAL;
  ktime_t t = (ktime_t)ts[0] * NSEC_PER_SEC + ts[1];
  if ((op & FX_CMD_MASK) == FUTEX_WAIT) t = (KTIME_MAX - ktime_get() < t) ? KTIME_MAX : ktime_get() + t;
  return fx_dispatch(uaddr, op, val, &t, uaddr2, 0, val3);
}

// The two calls an uncontended lock makes, answered without the full paths:
// a private wake whose bucket has nobody queued wakes nobody, and a private
// wait whose word already differs fails at once. A single aligned load is
// atomic, so a differing word read here is what the read under the bucket
// lock would have seen at that moment; every other outcome (a match, a
// fault, a bad address, waiters to look at) takes the full path, which
// decides afresh.
__always_inline bool wake_private_nobody(u32 uaddr) {
  if ((uaddr & 3) || !access_ok(uaddr, 4)) return false;
  fx_key key = {uaddr & PAGE_MASK, current->mm, uaddr & (PAGE_SIZE - 1)};
  return !READ_ONCE(bucket_of(key)->waiters);
}

__always_inline bool wait_private_differs(u32 uaddr, u32 val) {
  if ((uaddr & 3) || !access_ok(uaddr, 4)) return false;
  task_struct *t = current;
  t->pagefault_disabled++;
  __asm__ __volatile__("" ::: "memory");
  u32 uval;
  int r = __get_user_u32(uval, uaddr);
  __asm__ __volatile__("" ::: "memory");
  t->pagefault_disabled--;
  return !r && uval != val;
}

}  // namespace

extern "C" long sys_futex(u32 uaddr, u32 op, u32 val, u32 utime, u32 uaddr2, u32 val3) {
  if (op == (FUTEX_WAKE | FX_PRIVATE)) {
    if (wake_private_nobody(uaddr)) return 0;
  } else if (op == (FUTEX_WAIT | FX_PRIVATE) && !utime) {
    if (wait_private_differs(uaddr, val)) return -EAGAIN;
  }
  u32 cmd = op & FX_CMD_MASK;
  if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI))
    return futex_timed(uaddr, op, val, utime, uaddr2, val3);
  // The fourth argument is the second count of the requeue and wake-op
  // commands; the others never look at it.
  return fx_dispatch(uaddr, op, val, nullptr, uaddr2, utime, val3);
}

extern "C" long sys_set_robust_list(u32 head, u32 len) {
  if (!fx_cmpxchg_enabled) return -ENOSYS;
  if (len != ROBUST_LIST_HEAD_SIZE) return -EINVAL;
  current->robust_list = head;
  return 0;
}

extern "C" long sys_get_robust_list(int pid, u32 head_ptr, u32 len_ptr) {
  if (!fx_cmpxchg_enabled) return -ENOSYS;
  task_struct *t = current;
  if (pid) {
    struct pid *p = find_vpid(pid);
    t = p ? pid_task(p, PIDTYPE_PID) : nullptr;
    if (!t) return -ESRCH;
    const cred *me = current_cred(), *tc = t->real_cred;
    bool same = me->uid == tc->euid && me->uid == tc->suid && me->uid == tc->uid && me->gid == tc->egid &&
                me->gid == tc->sgid && me->gid == tc->gid;
    if (!same && !capable(CAP_SYS_PTRACE)) return -EPERM;
  }
  if (put_user_u32(ROBUST_LIST_HEAD_SIZE, len_ptr)) return -EFAULT;
  return put_user_u32(t->robust_list, head_ptr) ? -EFAULT : 0;
}

static int __init fx_init() {
  unsigned shift;
  fx_hash = (fx_bucket *)large_hash_table_alloc("futex", sizeof(fx_bucket), FX_HASH_SIZE, 0, 0, &shift,
                                                &fx_hash_mask, FX_HASH_SIZE, FX_HASH_SIZE);
  BUG_ON(fx_hash_mask != FX_HASH_SIZE - 1);
  for (unsigned i = 0; i <= fx_hash_mask; i++) {
    fx_hash[i].waiters = 0;
    plist_head_init(&fx_hash[i].chain);
  }
  // Address 0 is never mapped: a working compare-and-exchange faults there.
  u32 old;
  fx_cmpxchg_enabled = cmpxchg_user(&old, 0, 0, 0) == -EFAULT;
  return 0;
}
device_initcall(fx_init);
