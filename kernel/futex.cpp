// Fast user-space mutexes: words in user memory that threads sleep on and
// are woken by, identified by a key and hashed into 256 wait buckets; wait
// and wake with bitsets, requeue, wake with an operation, and robust lists
// released when their owner dies.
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
#include <veska/sched.h>
#include <veska/signal.h>
#include <veska/timekeeping.h>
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

struct fx_waiter {
  plist_node list;
  task_struct *task;
  fx_bucket *lock_ptr;  // the bucket it is queued on; none once woken
  fx_key key;
  u32 bitset;
};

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

fx_bucket *bucket_of(const fx_key &k) { return &fx_hash[hash_key(k) & fx_hash_mask]; }

void key_get_ref(const fx_key &k) {
  if (k.offset & KEY_INODE) ihold((inode *)k.ptr);
  else if (k.offset & KEY_MM) mmgrab((mm_struct *)k.ptr);
}

void key_drop(const fx_key &k) {
  if (k.offset & KEY_INODE) iput((inode *)k.ptr);
  else if (k.offset & KEY_MM) mmdrop((mm_struct *)k.ptr);
}

// The key of the word at uaddr; a shared key holds a reference.
int key_get(u32 uaddr, bool shared, fx_key *key) {
  u32 offset = uaddr & (PAGE_SIZE - 1);
  if (uaddr & 3) return -EINVAL;
  if (!access_ok(uaddr, 4)) return -EFAULT;
  mm_struct *mm = current->mm;
  if (!shared) {
    *key = {uaddr - offset, mm, offset};
    return 0;
  }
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
  unqueue_locked(q);
  WRITE_ONCE(q->lock_ptr, nullptr);
  wake_up_process(t);
}

long wait_restart(restart_block *rb);

long fx_wait(u32 uaddr, u32 flags, u32 val, const ktime_t *abs_time, u32 bitset) {
  if (!bitset) return -EINVAL;
  hrtimer_sleeper to;
  hrtimer_sleeper *timeout = nullptr;
  if (abs_time) {
    timeout = &to;
    hrtimer_init(&to.timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_init_sleeper(&to, current);
    hrtimer_set_expires_range_ns(&to.timer, *abs_time, current->timer_slack_ns);
  }
  fx_waiter q;
  q.bitset = bitset;
  long ret;
  for (;;) {
    ret = key_get(uaddr, flags & FLAGS_SHARED, &q.key);
    if (ret) break;
    fx_bucket *hb = bucket_of(q.key);
    unsigned long irq = arch_local_irq_save();
    u32 uval;
    if (read_word_atomic(&uval, uaddr)) {
      arch_local_irq_restore(irq);
      key_drop(q.key);
      if (get_user_u32(uval, uaddr)) {
        ret = -EFAULT;
        break;
      }
      continue;
    }
    if (uval != val) {
      arch_local_irq_restore(irq);
      key_drop(q.key);
      ret = -EAGAIN;
      break;
    }
    set_current_state(TASK_INTERRUPTIBLE);
    queue_waiter(&q, hb);
    arch_local_irq_restore(irq);
    if (timeout) hrtimer_start_range_ns(&to.timer, hrtimer_get_softexpires(&to.timer),
                                        (unsigned long)(hrtimer_get_expires(&to.timer) - hrtimer_get_softexpires(&to.timer)),
                                        HRTIMER_MODE_ABS);
    if (READ_ONCE(q.lock_ptr) && (!timeout || READ_ONCE(to.task))) schedule();
    __set_current_state(TASK_RUNNING);
    bool woken;
    {
      irq_save_guard g;
      woken = !q.lock_ptr;
      if (!woken) {
        unqueue_locked(&q);
        q.lock_ptr = nullptr;
      }
    }
    key_drop(q.key);
    if (woken) {
      ret = 0;
      break;
    }
    if (timeout && !READ_ONCE(to.task)) {
      ret = -ETIMEDOUT;
      break;
    }
    if (!signal_pending(current)) continue;  // a spurious wake-up
    if (!timeout) {
      ret = -ERESTARTSYS;
      break;
    }
    restart_block *rb = &current->restart_block;
    rb->fn = wait_restart;
    rb->futex.uaddr = uaddr;
    rb->futex.val = val;
    rb->futex.time = (u64)*abs_time;
    rb->futex.bitset = bitset;
    rb->futex.flags = flags | FLAGS_HAS_TIMEOUT;
    ret = -ERESTART_RESTARTBLOCK;
    break;
  }
  if (timeout) hrtimer_cancel(&to.timer);
  return ret;
}

long wait_restart(restart_block *rb) {
  ktime_t t = (ktime_t)rb->futex.time;
  rb->fn = do_no_restart_syscall;
  return fx_wait(rb->futex.uaddr, rb->futex.flags & ~FLAGS_HAS_TIMEOUT, rb->futex.val,
                 (rb->futex.flags & FLAGS_HAS_TIMEOUT) ? &t : nullptr, rb->futex.bitset);
}

// Wakes up to nr waiters of key whose bitset meets `bitset`; interrupts off.
int wake_key(fx_bucket *hb, const fx_key &key, int nr, u32 bitset) {
  int woken = 0;
  fx_waiter *q, *n;
  plist_for_each_entry_safe(q, n, &hb->chain, list) {
    if (!key_match(q->key, key)) continue;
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

long fx_wake_with_op(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_wake2, u32 encoded) {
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
    if (hit) ret += wake_key(bucket_of(key2), key2, nr_wake2, FX_BITSET_ALL);
    arch_local_irq_restore(irq);
    break;
  }
  key_drop(key2);
  key_drop(key1);
  return ret;
}

long fx_requeue(u32 uaddr1, u32 flags, u32 uaddr2, int nr_wake, int nr_requeue, const u32 *cmpval) {
  if (nr_wake < 0 || nr_requeue < 0) return -EINVAL;
  fx_key key1, key2;
  long ret = key_get(uaddr1, flags & FLAGS_SHARED, &key1);
  if (ret) return ret;
  ret = key_get(uaddr2, flags & FLAGS_SHARED, &key2);
  if (ret) {
    key_drop(key1);
    return ret;
  }
  int drop = 0;
  for (;;) {
    fx_bucket *hb1 = bucket_of(key1), *hb2 = bucket_of(key2);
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
    int woken = 0, moved = 0;
    fx_waiter *q, *n;
    plist_for_each_entry_safe(q, n, &hb1->chain, list) {
      if (woken + moved >= nr_wake + nr_requeue) break;
      if (!key_match(q->key, key1)) continue;
      if (woken < nr_wake) {
        wake_waiter(q);
        woken++;
        continue;
      }
      if (hb1 != hb2) {
        unqueue_locked(q);
        plist_insert(&q->list, &hb2->chain);
        hb2->waiters++;
        q->lock_ptr = hb2;
      }
      q->key = key2;
      key_get_ref(key2);
      moved++;
      drop++;
    }
    arch_local_irq_restore(irq);
    ret = woken + moved;
    break;
  }
  // Each moved waiter's reference on the first key is dropped here; its
  // own drop at wake-up now releases the second key.
  while (drop--) key_drop(key1);
  key_drop(key2);
  key_drop(key1);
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
    case FUTEX_REQUEUE: return fx_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr);
    case FUTEX_CMP_REQUEUE: return fx_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3);
    case FUTEX_WAKE_OP: return fx_wake_with_op(uaddr, flags, uaddr2, (int)val, (int)val2, val3);
    default:
      // The priority-inheritance commands need the real-time mutexes.
      return -ENOSYS;
  }
}

extern "C" long sys_futex(u32 uaddr, u32 op, u32 val, u32 utime, u32 uaddr2, u32 val3) {
  u32 cmd = op & FX_CMD_MASK;
  ktime_t t;
  const ktime_t *tp = nullptr;
  // The fourth argument is the second count of the requeue and wake-op
  // commands; the others never look at it.
  u32 val2 = utime;
  if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI)) {
    s32 ts[2];
    if (copy_from_user(ts, utime, sizeof ts)) return -EFAULT;
    if (ts[0] < 0 || ts[1] < 0 || ts[1] > 999999999) return -EINVAL;
    t = (ktime_t)ts[0] * NSEC_PER_SEC + ts[1];
    if (cmd == FUTEX_WAIT) t = (KTIME_MAX - ktime_get() < t) ? KTIME_MAX : ktime_get() + t;
    tp = &t;
  }
  return fx_dispatch(uaddr, op, val, tp, uaddr2, val2, val3);
}

extern "C" long sys_set_robust_list(u32 head, u32 len) {
  if (len != ROBUST_LIST_HEAD_SIZE) return -EINVAL;
  current->robust_list = head;
  return 0;
}

extern "C" long sys_get_robust_list(int pid, u32 head_ptr, u32 len_ptr) {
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
  fx_hash = (fx_bucket *)large_hash_table_alloc("futex", sizeof(fx_bucket), 256, 0, 0, &shift, &fx_hash_mask, 256, 256);
  for (unsigned i = 0; i <= fx_hash_mask; i++) {
    fx_hash[i].waiters = 0;
    plist_head_init(&fx_hash[i].chain);
  }
  return 0;
}
device_initcall(fx_init);
