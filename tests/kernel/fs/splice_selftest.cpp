// Splice steps no built-in file system reaches from user space yet: the
// vectored write side, which writes a pipe's slots to a file through its
// write-iter operation in one call, and the direct transfer's refusal of
// inputs that are not regular files.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/pipe.h>
#include <veska/selftest.h>
#include <veska/splice.h>
#include "vfs_test.h"

namespace {
char data[9000];
char back[9000];
}  // namespace

SELFTEST(splice, iter_write_drains_slots_into_a_file) {
  kernel_buffers g;
  vfs_scratch s("splice_iter");
  ASSERT_TRUE(s.ok);
  file *p[2];
  ASSERT_TRUE(pipe_files_create(p, 0) == 0);
  for (int i = 0; i < (int)sizeof data; i++) data[i] = (char)(i * 7);
  loff_t wpos = 0;
  EXPECT_EQ(vfs_write(p[1], data, 5000, &wpos), 5000);
  EXPECT_EQ(vfs_write(p[1], data + 5000, 4000, &wpos), 4000);
  file *out = filp_open(s.p("f"), O_CREAT | O_RDWR, 0644);
  ASSERT_TRUE(!IS_ERR(out));
  pipe_info *pipe = pipe_info_of_file(p[0]);
  // 6000 of 9000 bytes: two whole slots and part of the third.
  loff_t pos = 100;
  EXPECT_EQ(iter_file_splice_write(pipe, out, &pos, 6000, 0), 6000);
  EXPECT_EQ(pos, 6100);
  EXPECT_EQ(pipe->nrbufs, 1u);
  EXPECT_EQ(pipe->bufs[pipe->curbuf].len, 3000u);
  loff_t rpos = 100;
  EXPECT_EQ(vfs_read(out, back, sizeof back, &rpos), 6000);
  EXPECT_EQ(memcmp(back, data, 6000), 0);
  // A direct transfer needs a regular input.
  loff_t in_pos = 0, out_pos = 0;
  EXPECT_EQ(do_splice_direct(p[0], &in_pos, out, &out_pos, 10, 0), -EINVAL);
  (void)filp_close(out, nullptr);
  fput(p[0]);
  fput(p[1]);
  fput_flush_delayed();
}
