// The fdinfo lines of epoll, signalfd and timerfd descriptors, printed
// into a buffer the way the per-descriptor info files will show them; and
// the per-user limit of epoll items, which has no /proc/sys face yet.
#include <veska/eventfd.h>
#include <veska/eventpoll.h>
#include <veska/file.h>
#include <veska/pipe.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/signalfd.h>
#include <veska/string.h>
#include <veska/timerfd.h>
#include "vfs_test.h"

namespace {

// The fdinfo text of descriptor fd, NUL-ended in `out`.
void fdinfo_of(int fd, char *out, size_t size) {
  out[0] = 0;
  file *f = fget((unsigned)fd);
  if (!f) return;
  seq_file m = {};
  m.buf = out;
  m.size = size - 1;
  if (f->f_op->show_fdinfo) f->f_op->show_fdinfo(&m, f);
  out[m.count] = 0;
  fput(f);
}

char text[512];

}  // namespace

SELFTEST(fdinfo_events, epoll_lists_items_in_tree_order) {
  kernel_buffers g;
  int fds[2];
  ASSERT_TRUE(pipe_create_fd_pair(fds, 0) == 0);
  int ep = (int)sys_epoll_create1(0);
  ASSERT_TRUE(ep >= 0);
  epoll_event ev = {0x1, 0, 7};
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], U(&ev)), 0);
  ev = {0x4, 0, 0x123456789abcdefull};
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], U(&ev)), 0);
  fdinfo_of(ep, text, sizeof text);
  char want[160];
  snprintf(want, sizeof want, "tfd: %8d events:       19 data:                7\ntfd: %8d events:       1c data:  123456789abcdef\n",
           fds[0], fds[1]);
  // Both ends share one inode but are two files: the tree orders them by file.
  if (strcmp(text, want)) {
    snprintf(want, sizeof want,
             "tfd: %8d events:       1c data:  123456789abcdef\ntfd: %8d events:       19 data:                7\n",
             fds[1], fds[0]);
  }
  EXPECT_STREQ(text, want);
  (void)sys_close((unsigned)ep);
  (void)sys_close((unsigned)fds[0]);
  (void)sys_close((unsigned)fds[1]);
}

SELFTEST(fdinfo_events, signalfd_shows_the_accepted_set) {
  kernel_buffers g;
  u32 mask[4] = {0x1, 0, 0, 0};
  int fd = (int)sys_signalfd4(-1, U(mask), 16, 0);
  ASSERT_TRUE(fd >= 0);
  fdinfo_of(fd, text, sizeof text);
  EXPECT_STREQ(text, "sigmask:\t00000000000000000000000000000001\n");
  // SIGKILL (9) and SIGSTOP (23) are never accepted.
  mask[0] = 0x1 | 0x100 | 0x400000;
  EXPECT_EQ(sys_signalfd4(fd, U(mask), 16, 0), fd);
  fdinfo_of(fd, text, sizeof text);
  EXPECT_STREQ(text, "sigmask:\t00000000000000000000000000000001\n");
  (void)sys_close((unsigned)fd);
}

SELFTEST(fdinfo_events, timerfd_new_monotonic_timer) {
  kernel_buffers g;
  int fd = (int)sys_timerfd_create(1, 0);
  ASSERT_TRUE(fd >= 0);
  fdinfo_of(fd, text, sizeof text);
  EXPECT_STREQ(text, "clockid: 1\nticks: 0\nsettime flags: 00\nit_value: (0, 0)\nit_interval: (0, 0)\n");
  s32 t[4] = {2, 0, 5, 0};
  EXPECT_EQ(sys_timerfd_settime(fd, 0, U(t), 0), 0);
  fdinfo_of(fd, text, sizeof text);
  EXPECT_TRUE(strstr(text, "settime flags: 00\nit_value: (4, ") != nullptr);
  EXPECT_TRUE(strstr(text, "it_interval: (2, 0)\n") != nullptr);
  (void)sys_close((unsigned)fd);
}

SELFTEST(fdinfo_events, epoll_user_watch_limit) {
  kernel_buffers g;
  int fds[2];
  ASSERT_TRUE(pipe_create_fd_pair(fds, 0) == 0);
  int ep = (int)sys_epoll_create1(0);
  ASSERT_TRUE(ep >= 0);
  epoll_event ev = {0x1, 0, 0};
  // Instances closed before are released now, so the count is settled.
  fput_flush_delayed();
  long saved = max_user_watches;
  long held = current_cred()->user->epoll_watches;
  // At the limit no item is added; below it one is.
  max_user_watches = held;
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], U(&ev)), -ENOSPC);
  max_user_watches = held + 1;
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fds[0], U(&ev)), 0);
  EXPECT_EQ(current_cred()->user->epoll_watches, held + 1);
  EXPECT_EQ(sys_epoll_ctl(ep, EPOLL_CTL_ADD, fds[1], U(&ev)), -ENOSPC);
  max_user_watches = saved;
  // Closing the instance gives its items back.
  (void)sys_close((unsigned)ep);
  fput_flush_delayed();
  EXPECT_EQ(current_cred()->user->epoll_watches, held);
  (void)sys_close((unsigned)fds[0]);
  (void)sys_close((unsigned)fds[1]);
}
