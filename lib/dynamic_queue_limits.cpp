// Dynamic queue limits. The limit grows when the queue ran dry while over it
// (the hardware starved), and shrinks by the smallest excess seen over a hold
// period while the queue stayed busy.
#include <veska/dynamic_queue_limits.h>
#include <veska/bug.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>

namespace {
// a - b when positive as a signed 32-bit number, else 0.
inline unsigned int pos_diff(unsigned int a, unsigned int b) { return (int)(a - b) > 0 ? a - b : 0; }
inline bool after_eq(unsigned int a, unsigned int b) { return (int)(a - b) >= 0; }
inline unsigned int now() { return (unsigned int)jiffies; }
}  // namespace

void dql_completed(dql *q, unsigned int count) {
  unsigned int queued = READ_ONCE(q->queued_total);
  // Completing more than is in flight means the driver's accounting is
  // broken; every later limit would be garbage.
  BUG_ON(count > queued - q->completed_total);

  unsigned int completed = q->completed_total + count;
  unsigned int limit = q->limit;
  unsigned int over_limit = pos_diff(queued - q->completed_total, limit);
  unsigned int in_flight = queued - completed;
  unsigned int prev_in_flight = q->prev_queued_total - q->completed_total;
  bool prev_all_done = after_eq(completed, q->prev_queued_total);

  if ((over_limit && !in_flight) || (q->prev_over_limit && prev_all_done)) {
    // Starved: everything queued was done and more would have gone.
    limit += pos_diff(completed, q->prev_queued_total) + q->prev_over_limit;
    q->slack_period_start = now();
    q->min_slack = UINT_MAX;
  } else if (in_flight && prev_in_flight && !prev_all_done) {
    // Busy the whole interval: the excess is slack we could do without.
    unsigned int slack = pos_diff(limit + q->prev_over_limit, 2 * count);
    unsigned int batch_slack = q->prev_over_limit ? pos_diff(q->prev_last_batch, q->prev_over_limit) : 0;
    slack = max(slack, batch_slack);
    if (slack < q->min_slack) q->min_slack = slack;
    if ((int)(now() - (q->slack_period_start + q->hold_time)) > 0) {
      limit = pos_diff(limit, q->min_slack);
      q->slack_period_start = now();
      q->min_slack = UINT_MAX;
    }
  }

  limit = max(limit, q->limit_min);
  limit = min(limit, q->limit_max);
  if (limit != q->limit) {
    q->limit = limit;
    over_limit = 0;
  }
  WRITE_ONCE(q->stop_threshold, limit + completed);
  q->prev_over_limit = over_limit;
  q->prev_last_batch = q->last_batch;
  q->completed_total = completed;
  q->prev_queued_total = queued;
}

void dql_reset(dql *q) {
  q->limit = 0;
  q->queued_total = 0;
  q->completed_total = 0;
  q->last_batch = 0;
  q->stop_threshold = 0;
  q->prev_queued_total = 0;
  q->prev_last_batch = 0;
  q->prev_over_limit = 0;
  q->min_slack = UINT_MAX;
  q->slack_period_start = now();
}

int dql_init(dql *q, unsigned int hold_time) {
  q->limit_max = DQL_MAX_LIMIT;
  q->limit_min = 0;
  q->hold_time = hold_time;
  dql_reset(q);
  return 0;
}
