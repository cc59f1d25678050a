// The terminal lock: one mutex per terminal held across open, release,
// hangup, discipline switches and the controlling-terminal ioctls. A
// record whose magic is wrong is reported and not locked.
#include <veska/bug.h>
#include <veska/printk.h>
#include <veska/tty.h>

void tty_lock(tty *t) {
  if (WARN(t->magic != TTY_MAGIC, "L Bad %p\n", t)) return;
  __atomic_fetch_add(&t->refcount, 1, __ATOMIC_RELAXED);
  mutex_lock(&t->legacy_mutex);
}

void tty_unlock(tty *t) {
  if (WARN(t->magic != TTY_MAGIC, "U Bad %p\n", t)) return;
  mutex_unlock(&t->legacy_mutex);
  // The last reference is the files' and the driver table's, dropped by
  // the release; the lock's own never is the last.
  __atomic_fetch_sub(&t->refcount, 1, __ATOMIC_RELAXED);
}

const char *tty_name(const tty *t) { return t ? t->name : "NULL tty"; }
