// Reader-writer semaphores: many readers or one writer, sleeping in strict
// arrival order. A release admits the run of readers at the head of the queue
// together, or the first writer alone; a writer that finds the semaphore free
// takes it even past earlier waiters.
//
//   { rwsem_read_guard g(&tbl->sem); ... }
//
// Locking: every field changes with interrupts off: up_read/up_write may be
// called from interrupt handlers.
#pragma once
#include <veska/compiler.h>
#include <veska/irqflags.h>
#include <veska/list.h>
#include <veska/types.h>

struct task_struct;

struct rwsem {
  int holders;  // 0 free, n > 0 held by n readers, -1 held by a writer
  list_head waiter_list;
};

enum rwsem_waiter_kind : int { RWSEM_WAITING_FOR_WRITE = 0, RWSEM_WAITING_FOR_READ = 1 };

// On the sleeper's stack while it waits.
struct rwsem_waiter {
  list_head link;
  // A reader's task is cleared by the waker once the read lock was granted.
  task_struct *task;
  rwsem_waiter_kind kind;
};

#define __RWSEM_INITIALIZER(name) {0, LIST_HEAD_INIT((name).waiter_list)}
#define DECLARE_RWSEM(name) rwsem name = __RWSEM_INITIALIZER(name)

void __init_rwsem(rwsem *sem, const char *name, void *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

// The sleeping halves of down_read and up_read: entered with interrupts
// off, `flags` as down_read or up_read saved them, and restoring them.
void down_read_wait(rwsem *sem, unsigned long flags);
void up_read_wake(rwsem *sem, unsigned long flags);

// The uncontended read lock and release are inline: a caller pays no call
// and keeps its registers; only a wait or a wake-up is a call.
//
// The read lock without its wait: true when taken, interrupts as they
// were; false with interrupts still masked and `*flags` as saved, for the
// caller's down_read_wait.
static __always_inline bool down_read_uncontended(rwsem *sem, unsigned long *flags) {
  unsigned long f = arch_local_irq_save();
  *flags = f;
  if (likely(sem->holders >= 0 && list_empty(&sem->waiter_list))) {
    sem->holders++;
    arch_local_irq_restore(f);
    return true;
  }
  return false;
}

static __always_inline void down_read(rwsem *sem) {
  unsigned long flags;
  if (likely(down_read_uncontended(sem, &flags))) return;
  down_read_wait(sem, flags);
}

// up_read for a caller that has masked interrupts itself, `flags` as it
// saved them: they are restored.
static __always_inline void up_read_irqs_off(rwsem *sem, unsigned long flags) {
  if (unlikely(--sem->holders == 0 && !list_empty(&sem->waiter_list))) {
    up_read_wake(sem, flags);
    return;
  }
  arch_local_irq_restore(flags);
}

static __always_inline void up_read(rwsem *sem) { up_read_irqs_off(sem, arch_local_irq_save()); }

// 1 when taken, else 0.
[[nodiscard]] int down_read_trylock(rwsem *sem);
void down_write(rwsem *sem);
[[nodiscard]] int down_write_trylock(rwsem *sem);
void up_write(rwsem *sem);
// Turns the held write lock into a read lock and admits waiting readers.
void downgrade_write(rwsem *sem);
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)

static inline bool rwsem_is_locked(const rwsem *sem) { return __atomic_load_n(&sem->holders, __ATOMIC_RELAXED) != 0; }

struct [[nodiscard]] rwsem_read_guard {
  rwsem *sem;
  explicit rwsem_read_guard(rwsem *s) : sem(s) { down_read(sem); }
  ~rwsem_read_guard() { up_read(sem); }
  rwsem_read_guard(const rwsem_read_guard &) = delete;
  rwsem_read_guard &operator=(const rwsem_read_guard &) = delete;
};

struct [[nodiscard]] rwsem_write_guard {
  rwsem *sem;
  explicit rwsem_write_guard(rwsem *s) : sem(s) { down_write(sem); }
  ~rwsem_write_guard() { up_write(sem); }
  rwsem_write_guard(const rwsem_write_guard &) = delete;
  rwsem_write_guard &operator=(const rwsem_write_guard &) = delete;
};
