// Line disciplines: the registry, the per-terminal instance and its
// semaphore. Users of a discipline (read, write, poll, ioctl, the input
// work) hold the semaphore for reading; a switch, a hangup and the final
// release hold it for writing, so an instance is never closed while used.
// A waiting writer turns the count negative and so keeps new readers out.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/kmod.h>
#include <veska/err.h>
#include <veska/panic.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/timer.h>
#include <veska/tty.h>

namespace {

constinit DEFINE_SPINLOCK(tty_ldiscs_lock);
constinit ldisc_ops *tty_ldiscs[NR_LDISCS];

struct ldsem_waiter {
  list_head list;
  task_struct *task;
};

inline int ldsem_add(ldisc_sem *sem, int delta) { return __atomic_add_fetch(&sem->count, delta, __ATOMIC_ACQ_REL); }
inline bool ldsem_cmpxchg(ldisc_sem *sem, int *old, int val) {
  return __atomic_compare_exchange_n(&sem->count, old, val, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
}

// Under the wait lock: a waiting writer is woken to retry by itself;
// otherwise every waiting reader is granted at once.
void ldsem_wake(ldisc_sem *sem) {
  if (!list_empty(&sem->write_wait)) {
    wake_up_process(list_first_entry(&sem->write_wait, ldsem_waiter, list)->task);
    return;
  }
  if (list_empty(&sem->read_wait)) return;
  int adjust = (int)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
  int count = ldsem_add(sem, adjust);
  for (;;) {
    if (count > 0) break;
    // A writer got in between: take the grant back.
    if (ldsem_cmpxchg(sem, &count, count - adjust)) return;
  }
  ldsem_waiter *w, *n;
  list_for_each_entry_safe(w, n, &sem->read_wait, list) {
    task_struct *task = w->task;
    __atomic_store_n(&w->task, nullptr, __ATOMIC_RELEASE);
    wake_up_process(task);
    put_task_struct(task);
  }
  INIT_LIST_HEAD(&sem->read_wait);
  sem->wait_readers = 0;
}

bool ldsem_down_read_slow(ldisc_sem *sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
  ldsem_waiter waiter;
  {
    spin_lock_irqsave_guard g(&sem->wait_lock);
    // Undo the read bias and become a waiter, unless the lock came free.
    do {
      if (count > 0) return true;
    } while (!ldsem_cmpxchg(sem, &count, count + adjust));
    count += adjust;
    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    get_task_struct(current);
    if ((count & LDSEM_ACTIVE_MASK) == 0) ldsem_wake(sem);
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  for (;;) {
    if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) break;
    if (!timeout) break;
    timeout = schedule_timeout(timeout);
    set_current_state(TASK_UNINTERRUPTIBLE);
  }
  __set_current_state(TASK_RUNNING);
  if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) return true;
  spin_lock_irqsave_guard g(&sem->wait_lock);
  if (waiter.task) {
    ldsem_add(sem, -LDSEM_WAIT_BIAS);
    list_del(&waiter.list);
    sem->wait_readers--;
    put_task_struct(waiter.task);
    return false;
  }
  return true;
}

bool ldsem_down_write_slow(ldisc_sem *sem, int count, long timeout) {
  int adjust = -LDSEM_ACTIVE_BIAS;
  ldsem_waiter waiter;
  spin_lock_irq(&sem->wait_lock);
  do {
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
      spin_unlock_irq(&sem->wait_lock);
      return true;
    }
  } while (!ldsem_cmpxchg(sem, &count, count + adjust));
  list_add_tail(&waiter.list, &sem->write_wait);
  waiter.task = current;
  bool locked = false;
  set_current_state(TASK_UNINTERRUPTIBLE);
  for (;;) {
    if (!timeout) break;
    spin_unlock_irq(&sem->wait_lock);
    timeout = schedule_timeout(timeout);
    spin_lock_irq(&sem->wait_lock);
    set_current_state(TASK_UNINTERRUPTIBLE);
    // Retry: become active again; holding the only active part wins.
    count = ldsem_add(sem, LDSEM_ACTIVE_BIAS);
    if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
      locked = true;
      break;
    }
    int c = count;
    for (;;) {
      if (ldsem_cmpxchg(sem, &c, c - LDSEM_ACTIVE_BIAS)) break;
      // The other holders left meanwhile: the active part is ours.
      if ((c & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
        locked = true;
        break;
      }
    }
    if (locked) break;
  }
  if (!locked) ldsem_add(sem, -LDSEM_WAIT_BIAS);
  list_del(&waiter.list);
  spin_unlock_irq(&sem->wait_lock);
  __set_current_state(TASK_RUNNING);
  return locked;
}

// Operations of a registered number, counted.
ldisc_ops *get_ldops(int disc) {
  spin_lock_irqsave_guard g(&tty_ldiscs_lock);
  ldisc_ops *ops = tty_ldiscs[disc];
  if (!ops) return static_cast<ldisc_ops *>(ERR_PTR(-EINVAL));
  // Built-in disciplines have no module to pin.
  ops->refcount++;
  return ops;
}

void put_ldops(ldisc_ops *ops) {
  spin_lock_irqsave_guard g(&tty_ldiscs_lock);
  ops->refcount--;
}

ldisc_instance *ldisc_instance_get(tty *t, int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return static_cast<ldisc_instance *>(ERR_PTR(-EINVAL));
  ldisc_ops *ops = get_ldops(disc);
  if (IS_ERR(ops)) {
    (void)request_module("tty-ldisc-%d", disc);
    ops = get_ldops(disc);
    if (IS_ERR(ops)) return reinterpret_cast<ldisc_instance *>(ops);
  }
  auto *ld = static_cast<ldisc_instance *>(kmalloc(sizeof(ldisc_instance), GFP_KERNEL));
  if (!ld) {
    put_ldops(ops);
    return static_cast<ldisc_instance *>(ERR_PTR(-ENOMEM));
  }
  ld->ops = ops;
  ld->tty = t;
  return ld;
}

void ldisc_instance_put(ldisc_instance *ld) {
  if (WARN_ON_ONCE(!ld)) return;
  put_ldops(ld->ops);
  kfree(ld);
}

int ldisc_open(tty *t, ldisc_instance *ld) {
  WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &t->flags));
  if (ld->ops->open) {
    int ret = ld->ops->open(t);
    if (ret) clear_bit(TTY_LDISC_OPEN, &t->flags);
    return ret;
  }
  return 0;
}

void ldisc_close(tty *t, ldisc_instance *ld) {
  WARN_ON(!test_bit(TTY_LDISC_OPEN, &t->flags));
  clear_bit(TTY_LDISC_OPEN, &t->flags);
  if (ld->ops->close) ld->ops->close(t);
}

void set_ldisc_number(tty *t, int disc) {
  rwsem_write_guard g(&t->termios_rwsem);
  t->termios.c_line = (u8)disc;
  t->disc_data = nullptr;
  t->receive_room = 0;
}

// For hangup: a fresh instance of the number in place of the current one,
// not yet opened.
int ldisc_reinit(tty *t, int disc) {
  ldisc_instance *ld = ldisc_instance_get(t, disc);
  if (IS_ERR(ld)) return (int)PTR_ERR(ld);
  if (t->ldisc) {
    ldisc_close(t, t->ldisc);
    ldisc_instance_put(t->ldisc);
  }
  t->ldisc = ld;
  set_ldisc_number(t, disc);
  return 0;
}

void ldisc_kill(tty *t) {
  if (!t->ldisc) return;
  ldisc_close(t, t->ldisc);
  ldisc_instance_put(t->ldisc);
  t->ldisc = nullptr;
  set_ldisc_number(t, N_TTY);
}

}  // namespace

void tty_ldisc_sem_init(ldisc_sem *sem) {
  sem->count = 0;
  spin_lock_init(&sem->wait_lock);
  sem->wait_readers = 0;
  INIT_LIST_HEAD(&sem->read_wait);
  INIT_LIST_HEAD(&sem->write_wait);
}

bool tty_ldisc_sem_read_wait(ldisc_sem *sem, long timeout) {
  int count = ldsem_add(sem, LDSEM_READ_BIAS);
  return count > 0 || ldsem_down_read_slow(sem, count, timeout);
}

bool tty_ldisc_sem_write_wait(ldisc_sem *sem, long timeout) {
  int count = ldsem_add(sem, LDSEM_WRITE_BIAS);
  return (count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS || ldsem_down_write_slow(sem, count, timeout);
}

bool tty_ldisc_sem_read_trylock(ldisc_sem *sem) {
  int count = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
  while (count >= 0) {
    if (ldsem_cmpxchg(sem, &count, count + LDSEM_READ_BIAS)) return true;
  }
  return false;
}

void tty_ldisc_sem_read_release(ldisc_sem *sem) {
  int count = ldsem_add(sem, -LDSEM_READ_BIAS);
  if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0) {
    spin_lock_irqsave_guard g(&sem->wait_lock);
    ldsem_wake(sem);
  }
}

void tty_ldisc_sem_write_release(ldisc_sem *sem) {
  int count = ldsem_add(sem, -LDSEM_WRITE_BIAS);
  if (count < 0) {
    spin_lock_irqsave_guard g(&sem->wait_lock);
    ldsem_wake(sem);
  }
}

int tty_ldisc_lock_halted(tty *t, long timeout) {
  if (!tty_ldisc_sem_write_wait(&t->ldisc_sem, timeout)) return -EBUSY;
  set_bit(TTY_LDISC_HALTED, &t->flags);
  return 0;
}

void tty_ldisc_unlock_halted(tty *t) {
  clear_bit(TTY_LDISC_HALTED, &t->flags);
  tty_ldisc_sem_write_release(&t->ldisc_sem);
}

int tty_register_ldisc(int disc, ldisc_ops *ops) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  spin_lock_irqsave_guard g(&tty_ldiscs_lock);
  tty_ldiscs[disc] = ops;
  ops->num = disc;
  ops->refcount = 0;
  return 0;
}

int tty_unregister_ldisc(int disc) {
  if (disc < N_TTY || disc >= NR_LDISCS) return -EINVAL;
  spin_lock_irqsave_guard g(&tty_ldiscs_lock);
  // An empty slot has nothing to release.
  if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount) return -EBUSY;
  tty_ldiscs[disc] = nullptr;
  return 0;
}

ldisc_instance *tty_ldisc_ref_wait(tty *t) {
  (void)tty_ldisc_sem_read_wait(&t->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  WARN_ON(!t->ldisc);
  return t->ldisc;
}

ldisc_instance *tty_ldisc_ref(tty *t) {
  if (!tty_ldisc_sem_read_trylock(&t->ldisc_sem)) return nullptr;
  if (!t->ldisc) {
    tty_ldisc_sem_read_release(&t->ldisc_sem);
    return nullptr;
  }
  return t->ldisc;
}

void tty_ldisc_deref(ldisc_instance *ld) { tty_ldisc_sem_read_release(&ld->tty->ldisc_sem); }

void tty_ldisc_flush(tty *t) {
  ldisc_instance *ld = tty_ldisc_ref(t);
  if (t->port) tty_flip_discard(t, ld);
  if (ld) tty_ldisc_deref(ld);
}

void ldisc_attach_default(tty *t) {
  ldisc_instance *ld = ldisc_instance_get(t, N_TTY);
  if (IS_ERR(ld)) panic("n_tty: init_tty");
  t->ldisc = ld;
}

void ldisc_detach(tty *t) {
  if (t->ldisc) ldisc_instance_put(t->ldisc);
  t->ldisc = nullptr;
}

int ldisc_open_pair(tty *t, tty *link) {
  int ret = ldisc_open(t, t->ldisc);
  if (ret) return ret;
  if (link) {
    ret = ldisc_open(link, link->ldisc);
    if (ret) ldisc_close(t, t->ldisc);
  }
  return ret;
}

int ldisc_switch(tty *t, int disc) {
  ldisc_instance *ld = ldisc_instance_get(t, disc);
  if (IS_ERR(ld)) return (int)PTR_ERR(ld);
  tty_lock(t);
  if (tty_ldisc_lock_halted(t, 5 * HZ)) {
    ldisc_instance_put(ld);
    tty_unlock(t);
    return -EBUSY;
  }
  ldisc_instance *old = t->ldisc;
  if (old->ops->num == disc || test_bit(TTY_HUPPED, &t->flags)) {
    int ret = old->ops->num == disc ? 0 : -EIO;
    tty_ldisc_unlock_halted(t);
    ldisc_instance_put(ld);
    tty_unlock(t);
    return ret;
  }
  int old_disc = old->ops->num;
  ldisc_close(t, old);
  t->ldisc = ld;
  set_ldisc_number(t, disc);
  int ret = ldisc_open(t, ld);
  if (ret) {
    ldisc_instance_put(ld);
    // Back to the old number; only memory exhaustion can fail that, and
    // then N_TTY takes over.
    ldisc_instance *back = ldisc_instance_get(t, old_disc);
    bool opened = false;
    if (!IS_ERR(back)) {
      t->ldisc = back;
      set_ldisc_number(t, old_disc);
      if (ldisc_open(t, back) == 0) opened = true;
      else ldisc_instance_put(back);
    } else {
      pr_warn("tty: could not restore line discipline %d of %s\n", old_disc, tty_name(t));
    }
    if (!opened) {
      ldisc_instance *n = ldisc_instance_get(t, N_TTY);
      if (IS_ERR(n)) panic("n_tty: get");
      t->ldisc = n;
      set_ldisc_number(t, N_TTY);
      int r = ldisc_open(t, n);
      if (r < 0) panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_name(t), r);
    }
  }
  if (t->ldisc->ops->num != old_disc && t->ops && t->ops->ldisc_changed) {
    rwsem_read_guard g(&t->termios_rwsem);
    t->ops->ldisc_changed(t);
  }
  ldisc_instance_put(old);
  tty_ldisc_unlock_halted(t);
  if (t->port) tty_flip_restart(t->port);
  tty_unlock(t);
  return ret;
}

void ldisc_hangup_reset(tty *t) {
  if (ldisc_instance *ld = tty_ldisc_ref(t)) {
    if (ld->ops->flush_buffer) ld->ops->flush_buffer(t);
    if (t->ops && t->ops->flush_buffer) t->ops->flush_buffer(t);
    if (test_bit(TTY_DO_WRITE_WAKEUP, &t->flags) && ld->ops->write_wakeup) ld->ops->write_wakeup(t);
    if (ld->ops->hangup) ld->ops->hangup(t);
    tty_ldisc_deref(ld);
  }
  wake_up_interruptible_poll(&t->write_wait, POLLOUT);
  wake_up_interruptible_poll(&t->read_wait, POLLIN);
  (void)tty_ldisc_lock_halted(t, MAX_SCHEDULE_TIMEOUT);
  bool reset = t->driver && (t->driver->flags & TTY_DRIVER_RESET_TERMIOS);
  if (t->ldisc) {
    bool ok = !reset && ldisc_reinit(t, t->termios.c_line) == 0 && ldisc_open(t, t->ldisc) == 0;
    if (!ok) {
      if (ldisc_reinit(t, N_TTY) < 0) panic("n_tty: get");
      WARN_ON(ldisc_open(t, t->ldisc));
    }
  }
  tty_ldisc_unlock_halted(t);
  if (reset) {
    rwsem_write_guard g(&t->termios_rwsem);
    t->termios = t->driver->init_termios;
    t->termios.c_ispeed = tty_termios_input_baud_rate(&t->termios);
    t->termios.c_ospeed = tty_termios_baud_rate(&t->termios);
  }
}

void ldisc_release_pair(tty *t) {
  tty *o = t->link;
  if (o == t) {
    WARN_ONCE(1, "tty: %s is its own link\n", tty_name(t));
    o = nullptr;
  }
  tty *first = t, *second = o;
  if (o && (uintptr_t)o < (uintptr_t)t) {
    first = o;
    second = t;
  }
  (void)tty_ldisc_sem_write_wait(&first->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  if (second) (void)tty_ldisc_sem_write_wait(&second->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
  set_bit(TTY_LDISC_HALTED, &t->flags);
  if (o) set_bit(TTY_LDISC_HALTED, &o->flags);
  ldisc_kill(t);
  if (o) ldisc_kill(o);
  tty_ldisc_sem_write_release(&t->ldisc_sem);
  if (o) tty_ldisc_sem_write_release(&o->ldisc_sem);
}
