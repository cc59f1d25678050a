// Per-CPU hotplug threads: the registry creates a parked thread per CPU,
// the common loop calls the service's callbacks in their order (setup once,
// work while there is some, park/unpark around a mask update, cleanup when
// stopped after it became active), and a thread whose CPU is not in the
// mask stays parked.
#include <veska/cpumask.h>
#include <veska/selftest.h>
#include <veska/smpboot.h>
#include <veska/string.h>

#include "thread_helpers.h"

namespace {

task_struct *slot[NR_CPUS];
int creates, setups, works, parks, unparks, cleanups, pending_work;
bool cleanup_online;

int should_run(unsigned int) { return READ_ONCE(pending_work) > 0; }
void do_work(unsigned int) {
  pending_work--;
  works++;
}

percpu_thread_desc test_desc = {
    .thread_slot = slot,
    .list_link = LIST_HEAD_INIT(test_desc.list_link),
    .should_run = should_run,
    .work = do_work,
    .create = [](unsigned int) { creates++; },
    .setup = [](unsigned int) { setups++; },
    .cleanup =
        [](unsigned int, bool online) {
          cleanups++;
          cleanup_online = online;
        },
    .park = [](unsigned int) { parks++; },
    .unpark = [](unsigned int) { unparks++; },
    .cpumask = {},
    .self_parking = false,
    .name_format = "smptest/%u",
};

void reset_counts() { creates = setups = works = parks = unparks = cleanups = pending_work = 0; }

}  // namespace

SELFTEST(smpboot, thread_runs_the_service_callbacks) {
  reset_counts();
  ASSERT_TRUE(smpboot_register_percpu_thread(&test_desc) == 0);
  ASSERT_TRUE(slot[0] != nullptr);
  EXPECT_EQ(creates, 1);
  EXPECT_STREQ(slot[0]->comm, "smptest/0");
  EXPECT_TRUE(test_wait_until(setups == 1, 20));

  // Work while should_run says so, then back to sleep until woken.
  pending_work = 3;
  wake_up_process(slot[0]);
  EXPECT_TRUE(test_wait_until(works == 3, 20));
  test_sleep(2);
  EXPECT_EQ(works, 3);

  // An update parks and unparks the thread (one CPU: whatever the masks).
  EXPECT_EQ(smpboot_update_cpumask_percpu_thread(&test_desc, cpu_possible_mask), 0);
  EXPECT_TRUE(test_wait_until(parks == 1 && unparks == 1, 20));
  EXPECT_EQ(setups, 1);

  smpboot_unregister_percpu_thread(&test_desc);
  EXPECT_TRUE(slot[0] == nullptr);
  EXPECT_EQ(cleanups, 1);
  EXPECT_TRUE(cleanup_online);
}

SELFTEST(smpboot, thread_outside_the_mask_stays_parked) {
  reset_counts();
  cpumask none = {};
  ASSERT_TRUE(smpboot_register_percpu_thread_cpumask(&test_desc, &none) == 0);
  test_sleep(3);
  EXPECT_EQ(setups, 0);
  // Never active: stopping it runs no cleanup.
  smpboot_unregister_percpu_thread(&test_desc);
  EXPECT_EQ(cleanups, 0);

  reset_counts();
  ASSERT_TRUE(smpboot_register_percpu_thread_cpumask(&test_desc, &none) == 0);
  test_sleep(2);
  EXPECT_EQ(setups, 0);
  EXPECT_EQ(smpboot_update_cpumask_percpu_thread(&test_desc, cpu_possible_mask), 0);
  EXPECT_TRUE(test_wait_until(setups == 1, 20));
  smpboot_unregister_percpu_thread(&test_desc);
  EXPECT_EQ(cleanups, 1);
}
