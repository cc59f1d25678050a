// Notifier chains: ordered lists of callbacks that a component calls when an
// event happens. Blocks run in descending priority; among equal priorities,
// in registration order. Four kinds differ in locking and calling context:
// - atomic: registration masks interrupts, calls take no lock and run in any
//   context (callbacks must not sleep); unregistering waits a grace period;
// - blocking: an rwsem, held for reading around calls (callbacks may sleep);
// - raw: no locking at all, the owner provides it;
// - SRCU: a mutex for registration and an SRCU read section around calls,
//   so calls and registration overlap (heads set up at run time).
#pragma once
#include <veska/compiler.h>
#include <veska/mutex.h>
#include <veska/rwsem.h>
#include <veska/spinlock.h>
#include <veska/srcu.h>
#include <veska/types.h>

struct notifier_block;
typedef int (*notifier_fn_t)(notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
  notifier_fn_t notifier_call;
  notifier_block *next;
  int priority;  // higher runs first
};

// Callback results. A result with the stop bit ends the call of the chain.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

// Carries a negated error number through a result, and back.
static inline int notifier_from_errno(int err) { return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK; }
static inline int notifier_to_errno(int ret) {
  ret &= ~NOTIFY_STOP_MASK;
  return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

struct atomic_notifier_head {
  [[no_unique_address]] spinlock_t lock;
  notifier_block *head;  // read under RCU by callers
};

struct blocking_notifier_head {
  rwsem rwsem;
  notifier_block *head;
};

struct raw_notifier_head {
  notifier_block *head;
};

struct srcu_notifier_head {
  mutex mutex;
  srcu_struct srcu;
  notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) {{}, nullptr}
#define BLOCKING_NOTIFIER_INIT(name) {__RWSEM_INITIALIZER((name).rwsem), nullptr}
#define RAW_NOTIFIER_INIT(name) {nullptr}
#define ATOMIC_NOTIFIER_HEAD(name) atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) raw_notifier_head name = RAW_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(atomic_notifier_head *nh) { nh->head = nullptr; }
static inline void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_head *nh) {
  init_rwsem(&nh->rwsem);
  nh->head = nullptr;
}
static inline void RAW_INIT_NOTIFIER_HEAD(raw_notifier_head *nh) { nh->head = nullptr; }

// All register and unregister calls return 0, or -ENOENT for unregistering a
// block that is not on the chain. A call returns the last callback's result
// (0 when none ran); nr_to_call -1 calls every block, nr_calls (if given)
// counts those that ran.
int atomic_notifier_chain_register(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_chain_unregister(atomic_notifier_head *nh, notifier_block *nb);
int atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v);
int __atomic_notifier_call_chain(atomic_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls);

int blocking_notifier_chain_register(blocking_notifier_head *nh, notifier_block *nb);
// Adds the block only when it is not on the chain yet.
int blocking_notifier_chain_cond_register(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_chain_unregister(blocking_notifier_head *nh, notifier_block *nb);
int blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v);
int __blocking_notifier_call_chain(blocking_notifier_head *nh, unsigned long val, void *v, int nr_to_call,
                                   int *nr_calls);

int raw_notifier_chain_register(raw_notifier_head *nh, notifier_block *nb);
int raw_notifier_chain_unregister(raw_notifier_head *nh, notifier_block *nb);
int raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v);
int __raw_notifier_call_chain(raw_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls);

void srcu_init_notifier_head(srcu_notifier_head *nh);
int srcu_notifier_chain_register(srcu_notifier_head *nh, notifier_block *nb);
int srcu_notifier_chain_unregister(srcu_notifier_head *nh, notifier_block *nb);
int srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v);
int __srcu_notifier_call_chain(srcu_notifier_head *nh, unsigned long val, void *v, int nr_to_call, int *nr_calls);

// ---------------------------------------------------------------------------
// The die chain: the trap handlers report fatal and debug events to it. A
// result with the stop bit means a listener handled the event.

struct trap_frame;

enum die_val : unsigned long {
  DIE_OOPS = 1,
  DIE_FP = 2,
  DIE_TRAP = 3,
  DIE_RI = 4,
  DIE_BREAK = 6,
  DIE_MSAFP = 8,
};

struct die_event {
  trap_frame *regs;
  const char *str;
  long err;
  int trapnr;
  int signr;
};

int register_die_notifier(notifier_block *nb);
int unregister_die_notifier(notifier_block *nb);
int die_notify(die_val val, const char *str, trap_frame *regs, long err, int trap, int sig);
