// Driver clocks behind a character device, through the real calls: a test
// clock registered on a number of its own, its node made in a scratch
// directory, the clock and timer calls made on descriptor clock ids, the
// file calls forwarded to the driver, and the clock unregistered while a
// file on it is still open.
#include <veska/cdev.h>
#include <veska/errno.h>
#include <veska/fiemap.h>
#include <veska/file.h>
#include <veska/poll.h>
#include <veska/posix-clock.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include "thread_helpers.h"
#include "um_syscall.h"
#include "vfs_test.h"

namespace {

struct test_clock {
  posix_clock pc;
  int timers_created, timers_deleted, driver_releases, freed;
  itimerspec64 armed;
};
test_clock tclk;

test_clock *of(posix_clock *pc) { return container_of(pc, test_clock, pc); }

int t_gettime(posix_clock *, timespec64 *ts) {
  *ts = {1234, 5678};
  return 0;
}
int t_getres(posix_clock *, timespec64 *ts) {
  *ts = {0, 1000};
  return 0;
}
int t_timer_create(posix_clock *pc, posix_timer *) {
  of(pc)->timers_created++;
  return 0;
}
int t_timer_delete(posix_clock *pc, posix_timer *) {
  of(pc)->timers_deleted++;
  return 0;
}
int t_timer_settime(posix_clock *pc, posix_timer *, int, itimerspec64 *nv, itimerspec64 *old) {
  if (old) *old = of(pc)->armed;
  of(pc)->armed = *nv;
  return 0;
}
void t_timer_gettime(posix_clock *pc, posix_timer *, itimerspec64 *cur) { *cur = of(pc)->armed; }
ssize_t t_read(posix_clock *, unsigned int, char *ubuf, size_t count) {
  return count && !copy_to_user((u32)(uintptr_t)ubuf, "C", 1) ? 1 : -EFAULT;
}
unsigned int t_poll(posix_clock *, file *, poll_table *) { return POLLIN; }
int t_release(posix_clock *pc) {
  of(pc)->driver_releases++;
  return 0;
}
void t_free(posix_clock *pc) { of(pc)->freed++; }

// Stands for an unregistration in progress: holds the clock's lock for
// writing for a few ticks.
int hold_clock_lock(void *) {
  down_write(&tclk.pc.rwsem);
  test_sleep(3);
  up_write(&tclk.pc.rwsem);
  return 0;
}

// Settime and adjtime are left out: the calls must say so.
void init_test_clock() {
  memset(&tclk, 0, sizeof tclk);
  tclk.pc.ops = {.clock_gettime = t_gettime,
                 .clock_getres = t_getres,
                 .timer_create = t_timer_create,
                 .timer_delete = t_timer_delete,
                 .timer_gettime = t_timer_gettime,
                 .timer_settime = t_timer_settime,
                 .poll = t_poll,
                 .release = t_release,
                 .read = t_read};
  tclk.pc.release = t_free;
}

}  // namespace

SELFTEST(posix_clock, calls_reach_the_driver_through_the_descriptor) {
  kernel_buffers g;
  vfs_scratch s("pclock");
  ASSERT_TRUE(s.ok);
  dev_t dev;
  ASSERT_TRUE(alloc_chrdev_region(&dev, 0, 1, "tpclock") == 0);
  init_test_clock();
  ASSERT_TRUE(posix_clock_register(&tclk.pc, dev) == 0);
  EXPECT_EQ(sys_mknod(U(s.p("clk")), S_IFCHR | 0600, new_encode_dev(dev)), 0);
  ASSERT_TRUE(make_file(s.p("plain"), "x") == 0);
  long ro = sys_open(U(s.p("clk")), O_RDONLY, 0);
  long rw = sys_open(U(s.p("clk")), O_RDWR, 0);
  long plain = sys_open(U(s.p("plain")), O_RDWR, 0);
  ASSERT_TRUE(ro >= 0 && rw >= 0 && plain >= 0);
  int id = fd_to_clockid((unsigned)ro), id_rw = fd_to_clockid((unsigned)rw);
  EXPECT_TRUE(id < 0 && (id & 7) == 3);
  EXPECT_EQ(clockid_to_fd(id), (unsigned)ro);

  s32 ts[2] = {};
  EXPECT_EQ(sys_clock_gettime(id, U(ts)), 0);
  EXPECT_EQ(ts[0], 1234);
  EXPECT_EQ(ts[1], 5678);
  EXPECT_EQ(sys_clock_getres(id, U(ts)), 0);
  EXPECT_EQ(ts[0], 0);
  EXPECT_EQ(ts[1], 1000);
  // Setting needs a file open for writing, even where the driver could not
  // set the time anyway; adjusting likewise.
  // The same calls made from user mode, through the system-call entry.
  EXPECT_EQ(um_syscall(4263, (u32)id, UM_DATA), 0L);  // clock_gettime
  EXPECT_EQ(*um_word(UM_DATA), 1234u);
  EXPECT_EQ(*um_word(UM_DATA + 4), 5678u);
  EXPECT_EQ(um_syscall(4263, (u32)id, UM_BAD), (long)-EFAULT);
  EXPECT_EQ(um_syscall(4262, (u32)id, UM_DATA), (long)-EACCES);  // clock_settime
  EXPECT_EQ(um_syscall(4263, (u32)fd_to_clockid((unsigned)plain), UM_DATA), (long)-EINVAL);
  u8 tx[128] = {};
  const struct {
    long got, want;
  } errors[] = {
      {sys_clock_settime(id, U(ts)), -EACCES},
      {sys_clock_settime(id_rw, U(ts)), -EOPNOTSUPP},
      {sys_clock_adjtime(id, U(tx)), -EACCES},
      {sys_clock_adjtime(id_rw, U(tx)), -EOPNOTSUPP},
      {sys_clock_nanosleep(id, 0, U(ts), 0), -EOPNOTSUPP},
      // Not a clock: an ordinary file, a closed descriptor, one never open.
      {sys_clock_gettime(fd_to_clockid((unsigned)plain), U(ts)), -EINVAL},
      {sys_clock_getres(fd_to_clockid(200), U(ts)), -EINVAL},
      {sys_clock_settime(fd_to_clockid((unsigned)plain), U(ts)), -EINVAL},
      // The file calls the driver lacks, and seeking.
      {sys_ioctl((unsigned)ro, 0x1234, 0), -ENOTTY},
      {sys_lseek((unsigned)ro, 0, 0), -ESPIPE},
  };
  for (const auto &e : errors) EXPECT_EQ(e.got, e.want);
  char c = 0;
  EXPECT_EQ(sys_read((unsigned)ro, U(&c), 1), 1);
  EXPECT_EQ(c, 'C');

  // Timers on the clock go to the driver's timer operations.
  int timer_id = -1;
  EXPECT_EQ(sys_timer_create(id, 0, U(&timer_id)), 0);
  EXPECT_EQ(tclk.timers_created, 1);
  s32 its[4] = {0, 0, 7, 500};
  EXPECT_EQ(sys_timer_settime(timer_id, 0, U(its), 0), 0);
  EXPECT_EQ(tclk.armed.it_value.tv_sec, 7);
  memset(its, 0, sizeof its);
  EXPECT_EQ(sys_timer_gettime(timer_id, U(its)), 0);
  EXPECT_EQ(its[2], 7);
  EXPECT_EQ(its[3], 500);
  // While the clock's lock is held the timer calls wait, then answer.
  test_thread holder;
  ASSERT_TRUE(test_thread_start(&holder, hold_clock_lock, nullptr, "pclock-hold"));
  test_sleep(1);
  its[2] = 9;
  EXPECT_EQ(sys_timer_settime(timer_id, 0, U(its), 0), 0);
  EXPECT_EQ(tclk.armed.it_value.tv_sec, 9);
  EXPECT_TRUE(test_thread_join(&holder, 20));
  ASSERT_TRUE(test_thread_start(&holder, hold_clock_lock, nullptr, "pclock-hold"));
  test_sleep(1);
  EXPECT_EQ(sys_timer_delete(timer_id), 0);
  EXPECT_EQ(tclk.timers_deleted, 1);
  EXPECT_TRUE(test_thread_join(&holder, 20));

  // A timer that outlives its clock reads as disarmed.
  int orphan_id = -1;
  EXPECT_EQ(sys_timer_create(id, 0, U(&orphan_id)), 0);
  its[2] = 5;
  EXPECT_EQ(sys_timer_settime(orphan_id, 0, U(its), 0), 0);

  EXPECT_EQ(sys_close((unsigned)plain), 0);
  EXPECT_EQ(sys_close((unsigned)rw), 0);
  fput_flush_delayed();
  EXPECT_EQ(tclk.driver_releases, 1);

  // Unregistered with a file still open: every call on it says the device
  // is gone, a new open too, and the record stays until the last close.
  posix_clock_unregister(&tclk.pc);
  EXPECT_EQ(tclk.freed, 0);
  EXPECT_EQ(sys_clock_gettime(id, U(ts)), -ENODEV);
  EXPECT_EQ(sys_clock_getres(id, U(ts)), -ENODEV);
  EXPECT_EQ(sys_read((unsigned)ro, U(&c), 1), -ENODEV);
  EXPECT_EQ(sys_ioctl((unsigned)ro, 0x1234, 0), -ENODEV);
  EXPECT_EQ(sys_timer_create(id, 0, U(&timer_id)), -ENODEV);
  EXPECT_EQ(tclk.timers_created, 2);
  memset(its, 0xa5, sizeof its);
  EXPECT_EQ(sys_timer_gettime(orphan_id, U(its)), 0);
  EXPECT_TRUE(its[0] == 0 && its[1] == 0 && its[2] == 0 && its[3] == 0);
  EXPECT_EQ(sys_timer_delete(orphan_id), 0);  // the timer goes, clock or not
  file *f = fget((unsigned)ro);
  ASSERT_TRUE(f != nullptr);
  EXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned)POLLERR);
  fput(f);
  EXPECT_EQ(sys_open(U(s.p("clk")), O_RDONLY, 0), -ENODEV);
  EXPECT_EQ(sys_close((unsigned)ro), 0);
  fput_flush_delayed();
  EXPECT_EQ(tclk.driver_releases, 2);
  EXPECT_EQ(tclk.freed, 1);
  EXPECT_EQ(sys_open(U(s.p("clk")), O_RDONLY, 0), -ENXIO);
  EXPECT_EQ(sys_unlink(U(s.p("clk"))), 0);
  EXPECT_EQ(sys_unlink(U(s.p("plain"))), 0);
  unregister_chrdev_region(dev, 1);
}

SELFTEST(posix_clock, unregistered_unopened_clock_goes_at_once) {
  dev_t dev;
  ASSERT_TRUE(alloc_chrdev_region(&dev, 0, 1, "tpclock") == 0);
  init_test_clock();
  ASSERT_TRUE(posix_clock_register(&tclk.pc, dev) == 0);
  EXPECT_EQ(tclk.freed, 0);
  posix_clock_unregister(&tclk.pc);
  EXPECT_EQ(tclk.freed, 1);
  EXPECT_EQ(tclk.driver_releases, 0);
  unregister_chrdev_region(dev, 1);
}
