// Pins: small records that tie the release of an unmounted mount to the
// moment its parent goes or the unmount batch is finished. A pin is live
// (done 0), being killed (-1) or removed (1); a second killer waits for the
// first to finish.
#include <veska/mount.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/spinlock.h>
#include <veska/wait.h>

namespace {
DEFINE_SPINLOCK(pin_lock);
}

void fs_pin_insert(fs_pin *pin, mnt *m, hlist_head *group) {
  spin_lock_guard g(&pin_lock);
  if (group) hlist_add_head(&pin->s_list, group);
  hlist_add_head(&pin->m_list, &m->mnt_pins);
}

void fs_pin_remove(fs_pin *pin) {
  {
    spin_lock_guard g(&pin_lock);
    hlist_del_init(&pin->m_list);
    hlist_del_init(&pin->s_list);
  }
  spin_lock_irq(&pin->wait.lock);
  pin->done = 1;
  spin_unlock_irq(&pin->wait.lock);
  wake_up_all(&pin->wait);
}

// Entered inside an RCU read section, which it leaves.
void fs_pin_kill(fs_pin *p) {
  if (!p) {
    rcu_read_unlock();
    return;
  }
  spin_lock_irq(&p->wait.lock);
  if (!p->done) {
    p->done = -1;
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    p->kill(p);
    return;
  }
  if (p->done > 0) {
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    return;
  }
  DEFINE_WAIT(wait);
  __add_wait_queue(&p->wait, &wait);
  for (;;) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    spin_unlock_irq(&p->wait.lock);
    rcu_read_unlock();
    schedule();
    rcu_read_lock();
    if (list_empty(&wait.link)) break;  // dequeued by the wake-up
    spin_lock_irq(&p->wait.lock);
    if (p->done > 0) {
      list_del_init(&wait.link);
      spin_unlock_irq(&p->wait.lock);
      break;
    }
  }
  rcu_read_unlock();
}

void mnt_pins_kill(mnt *m) {
  for (;;) {
    rcu_read_lock();
    hlist_node *first = __atomic_load_n(&m->mnt_pins.first, __ATOMIC_ACQUIRE);
    if (!first) {
      rcu_read_unlock();
      return;
    }
    fs_pin_kill(hlist_entry(first, fs_pin, m_list));
  }
}

void fs_pin_list_kill(hlist_head *group) {
  for (;;) {
    rcu_read_lock();
    hlist_node *first = __atomic_load_n(&group->first, __ATOMIC_ACQUIRE);
    if (!first) {
      rcu_read_unlock();
      return;
    }
    fs_pin_kill(hlist_entry(first, fs_pin, s_list));
  }
}
