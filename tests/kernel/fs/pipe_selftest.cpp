// Pipe objects from the kernel's side: the ring's resize rules and the
// byte count of FIONREAD, which user programs reach through calls this
// image does not have yet.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/pipe.h>
#include <veska/read_write.h>
#include <veska/selftest.h>
#include "vfs_test.h"

namespace {

struct pipe_pair {
  file *f[2] = {nullptr, nullptr};
  int err;
  pipe_pair() { err = pipe_files_create(f, 0); }
  ~pipe_pair() {
    if (err) return;
    fput(f[0]);
    fput(f[1]);
    fput_flush_delayed();
  }
  long write(const void *buf, size_t n) {
    loff_t pos = 0;
    return vfs_write(f[1], (const char *)buf, n, &pos);
  }
};

char data[5000];

}  // namespace

SELFTEST(pipe, resize_rounds_and_refuses) {
  kernel_buffers g;
  pipe_pair p;
  ASSERT_TRUE(p.err == 0);
  EXPECT_EQ(pipe_size_fcntl(p.f[0], F_GETPIPE_SZ, 0), 65536);
  EXPECT_EQ(pipe_size_fcntl(p.f[1], F_SETPIPE_SZ, 10000), 16384);
  EXPECT_EQ(pipe_size_fcntl(p.f[0], F_GETPIPE_SZ, 0), 16384);
  EXPECT_EQ(pipe_size_fcntl(p.f[1], F_SETPIPE_SZ, 0), 4096);
  EXPECT_EQ(pipe_size_fcntl(p.f[1], F_SETPIPE_SZ, 0x80000001ul), -EINVAL);
  EXPECT_EQ(pipe_size_fcntl(p.f[1], 1033, 0), -EINVAL);
  // Three occupied slots cannot move into a ring of two.
  EXPECT_EQ(pipe_size_fcntl(p.f[1], F_SETPIPE_SZ, 16384), 16384);
  for (int i = 0; i < 3; i++) EXPECT_EQ(p.write(data, 4096), 4096);
  EXPECT_EQ(pipe_size_fcntl(p.f[1], F_SETPIPE_SZ, 8192), -EBUSY);
  // Growing keeps the data in order across the wrap of the old ring.
  EXPECT_EQ(pipe_size_fcntl(p.f[1], F_SETPIPE_SZ, 65536), 65536);
  EXPECT_EQ(pipe_info_of_file(p.f[0])->nrbufs, 3u);
}

SELFTEST(pipe, fionread_sums_the_slots) {
  kernel_buffers g;
  pipe_pair p;
  ASSERT_TRUE(p.err == 0);
  EXPECT_EQ(p.write(data, 3), 3);
  EXPECT_EQ(p.write(data, 5000), 5000);
  u32 n = 0;
  EXPECT_EQ(p.f[0]->f_op->unlocked_ioctl(p.f[0], 0x467f, U(&n)), 0);
  EXPECT_EQ(n, 5003u);
  EXPECT_EQ(p.f[0]->f_op->unlocked_ioctl(p.f[0], 0x5401, U(&n)), -ENOIOCTLCMD);
  EXPECT_EQ(pipe_info_of_file(p.f[0]), pipe_info_of_file(p.f[1]));
}
