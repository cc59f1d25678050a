// Per-CPU reader-writer semaphores: reads almost free (a per-CPU counter
// while no writer is around), writes rare and expensive (a grace period to
// move readers to the slow path, then waiting for them to drain).
#pragma once
#include <veska/gp_switch.h>
#include <veska/rwsem.h>
#include <veska/wait.h>

struct percpu_rwsem {
  gp_switch rss;  // idle: readers may use the fast path
  unsigned int *fast_readers;  // per-CPU
  rwsem slow_lock;
  int slow_readers;  // atomic
  waitqueue_head write_waitq;
};

// 0 or -ENOMEM.
[[nodiscard]] int __percpu_init_rwsem(percpu_rwsem *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_rwsem_destroy(percpu_rwsem *sem);

void percpu_down_read(percpu_rwsem *sem);
[[nodiscard]] int percpu_rwsem_down_read_trylock(percpu_rwsem *sem);
void percpu_up_read(percpu_rwsem *sem);
void percpu_down_write(percpu_rwsem *sem);
void percpu_up_write(percpu_rwsem *sem);
