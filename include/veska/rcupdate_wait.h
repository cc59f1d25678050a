// The record a task waits on until an RCU callback it queued has run.
#pragma once
#include <veska/completion.h>
#include <veska/rcupdate.h>

struct rcu_waiter {
  deferred_callback head;
  completion done;
};
