// Tick-driven accounting: the message rate limiter, dynamic queue limits and
// floating proportions, plus run-once blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_shim.h"
#include "lib_shim.h"

#include <veska/dynamic_queue_limits.h>
#include <veska/once.h>
#include <veska/proportions.h>
#include <veska/ratelimit.h>

namespace {

TEST(Ratelimit, BurstThenSuppressedCountReported) {
  jiffies = 1000;
  DEFINE_DEFAULT_RATELIMIT_WINDOW(rs);
  EXPECT_EQ(rs.interval, 500);
  EXPECT_EQ(rs.burst, 10);
  host_log_clear();
  for (int i = 0; i < 10; i++) EXPECT_EQ(___ratelimit(&rs, "site"), 1) << i;
  for (int i = 0; i < 5; i++) EXPECT_EQ(___ratelimit(&rs, "site"), 0);
  jiffies += 500;  // not yet after start + interval
  EXPECT_EQ(___ratelimit(&rs, "site"), 0);
  EXPECT_EQ(host_log(), "");
  jiffies += 1;
  EXPECT_EQ(___ratelimit(&rs, "site"), 1);
  EXPECT_EQ(host_log(), "site: 6 callbacks suppressed\n");
  // A quiet window reports nothing.
  host_log_clear();
  jiffies += 2000;
  EXPECT_EQ(___ratelimit(&rs, "site"), 1);
  jiffies += 2000;
  EXPECT_EQ(___ratelimit(&rs, "site"), 1);
  EXPECT_EQ(host_log(), "");
}

TEST(Ratelimit, ZeroBurstAndZeroInterval) {
  jiffies = 50;
  DEFINE_RATELIMIT_WINDOW(none, 500, 0);
  for (int i = 0; i < 3; i++) EXPECT_EQ(___ratelimit(&none, "x"), 0);
  DEFINE_RATELIMIT_WINDOW(all, 0, 1);
  for (int i = 0; i < 30; i++) EXPECT_EQ(___ratelimit(&all, "x"), 1);
  // Tick counts wrap: the window still closes after the interval.
  jiffies = (unsigned long)-100;
  DEFINE_RATELIMIT_WINDOW(w, 50, 1);
  EXPECT_EQ(___ratelimit(&w, "w"), 1);
  EXPECT_EQ(___ratelimit(&w, "w"), 0);
  jiffies += 200;
  EXPECT_EQ(___ratelimit(&w, "w"), 1);
}

int once_calls;
void once_body(int add) { once_calls += add; }

TEST(Once, RunsOnceAndSwitchesItsKeyOff) {
  static_key_initialized = true;
  once_calls = 0;
  int ran = 0;
  for (int i = 0; i < 3; i++) ran += DO_ONCE(once_body, 5);
  EXPECT_EQ(once_calls, 5);
  EXPECT_EQ(ran, 1);
  bool done = true;
  unsigned long flags;
  EXPECT_FALSE(__do_once_start(&done, &flags));
  done = false;
  static_key key = STATIC_KEY_INIT_TRUE;
  ASSERT_TRUE(__do_once_start(&done, &flags));
  __do_once_done(&done, &key, &flags);
  EXPECT_TRUE(done);
  EXPECT_FALSE(static_key_enabled(&key));
}

TEST(Dql, StarvationRaisesLimit) {
  jiffies = 10;
  dql q;
  dql_init(&q, 100);
  EXPECT_EQ(q.limit_max, 0x70000000u);
  EXPECT_EQ(q.limit_min, 0u);
  EXPECT_EQ(q.min_slack, ~0u);
  // Over its zero limit, then everything completes: starved by 1500 bytes.
  dql_queued(&q, 1500);
  EXPECT_LT(dql_avail(&q), 0);
  dql_completed(&q, 1500);
  EXPECT_EQ(q.limit, 1500u);
  EXPECT_EQ(q.prev_over_limit, 0u);  // the limit changed
  EXPECT_EQ(q.stop_threshold, 3000u);
  EXPECT_EQ(dql_avail(&q), 1500);
}

// 8000 bytes stay in flight below a 10000-byte limit while each interrupt
// completes 1000: the queue is never idle, and every interval shows the
// same excess, limit - 2 x 1000 = 8000. Returns the limit after each
// completion across one hold period (100 ticks, 12 ticks per completion).
std::vector<unsigned int> busy_limits(unsigned int limit_min) {
  jiffies = 1000;
  dql q;
  dql_init(&q, 100);
  q.limit_min = limit_min;
  q.limit = 10000;
  q.stop_threshold = 10000;
  dql_queued(&q, 8000);
  std::vector<unsigned int> limits;
  for (int i = 0; i < 10; i++) {
    dql_queued(&q, 1000);
    dql_completed(&q, 1000);
    limits.push_back(q.limit);
    jiffies += 12;
  }
  return limits;
}

TEST(Dql, BusyQueueShrinksBySmallestSlackPerHoldPeriod) {
  std::vector<unsigned int> l = busy_limits(0);
  // Unchanged until the hold period has passed, then down by the excess.
  for (int i = 0; i < 9; i++) EXPECT_EQ(l[i], 10000u) << i;
  EXPECT_EQ(l[9], 2000u);
  // Never below limit_min.
  EXPECT_EQ(busy_limits(3000).back(), 3000u);
}

TEST(Dql, CountersWrap) {
  jiffies = 5;
  dql q;
  dql_init(&q, 100);
  q.queued_total = q.completed_total = q.prev_queued_total = 0xfffff000u;
  q.stop_threshold = 0xfffff000u;
  dql_queued(&q, 0x2000);  // queued_total wraps past 2^32
  dql_completed(&q, 0x2000);
  EXPECT_EQ(q.limit, 0x2000u);
  EXPECT_EQ(q.completed_total, 0x1000u);
  EXPECT_EQ(dql_avail(&q), 0x2000);
  dql_reset(&q);
  EXPECT_EQ(q.limit, 0u);
  EXPECT_EQ(q.queued_total, 0u);
}

TEST(Proportions, SharesAgeAndLimit) {
  prop_global g{};
  prop_local a, b;
  ASSERT_EQ(prop_local_init(&a, 0), 0);
  ASSERT_EQ(prop_local_init(&b, 0), 0);
  u32 num, den;
  prop_local_fraction(&g, &a, &num, &den);
  EXPECT_EQ(num, 0u);
  EXPECT_EQ(den, 1u);
  EXPECT_FALSE(prop_advance_period(&g, 1));  // nothing to age

  for (int i = 0; i < 300; i++) prop_local_inc_limited(&g, &a, PROP_FRAC_BASE);
  for (int i = 0; i < 100; i++) prop_local_inc_limited(&g, &b, PROP_FRAC_BASE);
  prop_local_fraction(&g, &a, &num, &den);
  EXPECT_EQ(num, 300u);
  EXPECT_EQ(den, 400u);

  // One period: everything halves, lazily for the locals.
  EXPECT_TRUE(prop_advance_period(&g, 1));
  EXPECT_EQ(g.events, 200);
  EXPECT_EQ(g.sequence % 2, 0u);
  prop_local_fraction(&g, &b, &num, &den);
  EXPECT_EQ(num, 50u);
  EXPECT_EQ(den, 200u);

  // b holds exactly a quarter: a limit of 256/1024 still counts its event,
  // after which it is above and the next is refused.
  prop_local_inc_limited(&g, &b, 256);
  EXPECT_EQ(b.events, 51);
  EXPECT_EQ(g.events, 201);
  prop_local_inc_limited(&g, &b, 256);
  EXPECT_EQ(b.events, 51);

  // 40 periods behind ages to zero; 64 or more clears the global count.
  EXPECT_TRUE(prop_advance_period(&g, 40));
  prop_local_fraction(&g, &a, &num, &den);
  EXPECT_EQ(a.events, 0);
  EXPECT_EQ(num, 0u);
  g.events = 1000;
  EXPECT_TRUE(prop_advance_period(&g, 64));
  EXPECT_EQ(g.events, 0);
  prop_local_destroy(&a);
  prop_local_destroy(&b);
}

}  // namespace
