// Fast user-space mutexes: the commands of the futex call and the exit hook
// that releases a dying thread's robust futexes.
#pragma once
#include <veska/types.h>
#include <veska/ktime.h>

struct task_struct;

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12

// The futex word of priority-inheritance and robust use.
#define FUTEX_WAITERS 0x80000000u
#define FUTEX_OWNER_DIED 0x40000000u
#define FUTEX_TID_MASK 0x3fffffffu
#define ROBUST_LIST_HEAD_SIZE 12

long fx_dispatch(u32 uaddr, u32 op, u32 val, const ktime_t *timeout, u32 uaddr2, u32 val2, u32 val3);
// Releases the futexes on the robust list of a dying thread.
void fx_exit_robust_list(task_struct *t);
// Releases the PI futexes a dying thread still owns to their top waiters.
void fx_exit_pi_list(task_struct *t);
extern "C" long sys_futex(u32 uaddr, u32 op, u32 val, u32 utime, u32 uaddr2, u32 val3);
