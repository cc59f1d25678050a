// Dynamic queue limits: how many bytes a transmit ring should hold so the
// link stays busy between two completion interrupts, and no more. The
// queuing side (dql_queued, dql_avail) runs under the transmit lock, the
// completion side (dql_completed) in the driver's completion path; they
// share only queued_total, read once per completion, and stop_threshold.
//
// Counters wrap freely and are compared by signed difference.
#pragma once
#include <veska/types.h>

#define DQL_MAX_OBJECT 0x0fffffffu  // most bytes queued in one operation
#define DQL_MAX_LIMIT 0x70000000u   // (2^31 - 1) - DQL_MAX_OBJECT

struct dql {
  // Queuing side.
  unsigned int queued_total;    // bytes ever queued
  unsigned int stop_threshold;  // limit + completed_total: stop when queued_total passes it
  unsigned int last_batch;      // bytes of the last queuing operation

  // Completion side.
  unsigned int limit;
  unsigned int completed_total;
  unsigned int prev_over_limit;  // how far over the limit at the previous completion
  unsigned int prev_queued_total;
  unsigned int prev_last_batch;
  unsigned int min_slack;  // smallest excess this hold period; all ones = none yet
  unsigned int slack_period_start;

  // Settings.
  unsigned int limit_max;
  unsigned int limit_min;
  unsigned int hold_time;  // ticks
};

// count bytes handed to the hardware; count <= DQL_MAX_OBJECT.
static inline void dql_queued(dql *q, unsigned int count) {
  q->last_batch = count;
  q->queued_total += count;
}
// Room left before the queue must stop (negative: stop).
static inline int dql_avail(const dql *q) {
  return (int)(READ_ONCE(q->stop_threshold) - READ_ONCE(q->queued_total));
}

int dql_init(dql *q, unsigned int hold_time);
void dql_reset(dql *q);
// Records completed bytes and adjusts the limit.
void dql_completed(dql *q, unsigned int count);
