// Asynchronous function calls: cookie order, the waits and the domains.
#include <veska/async.h>
#include <veska/completion.h>
#include <veska/selftest.h>

namespace {

struct call_record {
  completion *gate;  // held closed until the test opens it
  async_cookie_t cookie;
  bool ran, was_entry;
};

void recorded_call(void *data, async_cookie_t cookie) {
  call_record *r = (call_record *)data;
  if (r->gate) wait_for_completion(r->gate);
  r->cookie = cookie;
  r->was_entry = async_current_is_entry();
  __atomic_store_n(&r->ran, true, __ATOMIC_RELEASE);
}

bool ran(call_record *r) { return __atomic_load_n(&r->ran, __ATOMIC_ACQUIRE); }

}  // namespace

SELFTEST(async, cookies_waits_and_domains) {
  // One call blocks at a time, so the unbound pool needs no more workers
  // than it keeps and leaves no retire timer behind.
  static ASYNC_DOMAIN_EXCLUSIVE(private_domain);
  DECLARE_COMPLETION_ONSTACK(gate1);
  DECLARE_COMPLETION_ONSTACK(gate3);
  call_record r1 = {&gate1, 0, false, false}, r2 = {nullptr, 0, false, false}, r3 = {&gate3, 0, false, false};

  // An unregistered domain's call is not waited for by the full wait.
  async_cookie_t c1 = async_schedule_domain(recorded_call, &r1, &private_domain);
  async_synchronize_full();
  EXPECT_FALSE(ran(&r1));
  complete(&gate1);
  async_synchronize_full_domain(&private_domain);
  EXPECT_TRUE(ran(&r1));
  EXPECT_EQ(r1.cookie, c1);

  // Waiting for c3 waits for what came before it, not for c3 itself.
  async_cookie_t c2 = async_schedule(recorded_call, &r2);
  async_cookie_t c3 = async_schedule(recorded_call, &r3);
  EXPECT_TRUE(c1 < c2 && c2 < c3);
  async_synchronize_cookie(c3);
  EXPECT_TRUE(ran(&r2));
  EXPECT_EQ(r2.cookie, c2);
  EXPECT_TRUE(r2.was_entry);
  EXPECT_FALSE(ran(&r3));
  // A cookie that already finished: at once, with c3 still pending.
  async_synchronize_cookie(c2);
  EXPECT_FALSE(ran(&r3));
  complete(&gate3);
  async_synchronize_full();
  EXPECT_TRUE(ran(&r3));
  EXPECT_FALSE(async_current_is_entry());

  // Later cookies keep increasing.
  call_record r4 = {nullptr, 0, false, false};
  async_cookie_t c4 = async_schedule(recorded_call, &r4);
  EXPECT_TRUE(c4 > c3);
  async_synchronize_full();
  EXPECT_TRUE(ran(&r4));
}
