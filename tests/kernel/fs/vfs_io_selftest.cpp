// Reading, writing and seeking through the system-call handlers, vectored
// transfers against the user page (so a bad pointer really faults), and
// directory records byte for byte.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/printk.h>
#include <veska/readdir.h>
#include <veska/selftest.h>
#include <veska/uio.h>
#include "usermode.h"
#include "vfs_test.h"

SELFTEST(vfs_io, seek_origins_and_past_the_end) {
  kernel_buffers g;
  vfs_scratch s("io1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), "0123456789"), 0);
  long fd = sys_open(U(s.p("f")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  unsigned ufd = (unsigned)fd;
  struct seek_case {
    long off;
    unsigned whence;
    long want;
  } cases[] = {
      {3, SEEK_SET, 3},  {2, SEEK_CUR, 5},       {0, SEEK_CUR, 5},      {-1, SEEK_END, 9},
      {-20, SEEK_CUR, -EINVAL}, {0, SEEK_END, 10}, {5, SEEK_DATA, 5},   {10, SEEK_DATA, -ENXIO},
      {2, SEEK_HOLE, 10}, {10, SEEK_HOLE, -ENXIO}, {0, 5, -EINVAL},     {100, SEEK_SET, 100},
  };
  for (auto &c : cases) EXPECT_EQ(sys_lseek(ufd, c.off, c.whence), c.want);
  // Past the end: reads give 0, a write leaves a hole of zeros.
  char buf[16];
  EXPECT_EQ(sys_read(ufd, U(buf), sizeof buf), 0);
  EXPECT_EQ(sys_lseek(ufd, 12, SEEK_SET), 12);
  EXPECT_EQ(sys_write(ufd, U("ab"), 2), 2);
  EXPECT_EQ(size_of(s.p("f")), 14);
  EXPECT_EQ(sys_pread64(ufd, U(buf), 4, 0, 0, 9), 4);
  EXPECT_EQ(memcmp(buf, "9\0\0a", 4), 0);
  // Positioned calls leave the file position alone.
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), 14);
  EXPECT_EQ(sys_pwrite64(ufd, U("XY"), 2, 0, 0, 0), 2);
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), 14);
  EXPECT_EQ(sys_pread64(ufd, U(buf), 3, 0, 0xffffffffu, 0), -EINVAL);
  // _llseek returns the 64-bit position through memory.
  u32 res[2] = {1, 1};
  EXPECT_EQ(sys_llseek(ufd, 0, 4, U(res), SEEK_SET), 0);
  EXPECT_EQ(res[0], 0u);
  EXPECT_EQ(res[1], 4u);
  EXPECT_EQ(sys_read(ufd, U(buf), 2), 2);
  EXPECT_EQ(memcmp(buf, "45", 2), 0);
  // lseek cannot report 2^31; _llseek can.
  EXPECT_EQ(sys_llseek(ufd, 0, 0x80000000u, U(res), SEEK_SET), 0);
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), -EOVERFLOW);
  EXPECT_EQ(sys_close(ufd), 0);
  EXPECT_EQ(sys_read(ufd, U(buf), 1), -EBADF);
  // Reading a directory's bytes, or writing a read-only descriptor.
  long dfd = sys_open(U(s.p("")), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(dfd >= 0);
  EXPECT_EQ(sys_read((unsigned)dfd, U(buf), 1), -EISDIR);
  EXPECT_EQ(sys_write((unsigned)dfd, U(buf), 1), -EBADF);
  EXPECT_EQ(sys_close((unsigned)dfd), 0);
}

namespace {

selftest_ctx *io_ctx;
const char *io_file;

// Runs with the user address limit: vectors and buffers on the user page,
// one of them on the unmapped page after it.
void vectors_against_user_memory(void *) {
  selftest_ctx *__st = io_ctx;
  long fd;
  {
    kernel_buffers k;
    fd = sys_open(U(io_file), O_RDWR | O_TRUNC, 0);
  }
  ASSERT_TRUE(fd >= 0);
  addr_limit_guard g(USER_ADDR_LIMIT);
  unsigned ufd = (unsigned)fd;
  u8 *page = (u8 *)um_word(UM_BASE);
  memcpy(page + 0x100, "abcdefgh", 8);
  iovec *vec = (iovec *)(page + 0x200);
  u32 uvec = UM_BASE + 0x200;
  struct vec_case {
    const char *what;
    iovec v[3];
    unsigned n;
    long want;
  } writes[] = {
      {"two segments", {{UM_BASE + 0x100, 3}, {UM_BASE + 0x103, 2}}, 2, 5},
      {"an empty vector", {}, 0, 0},
      {"an empty segment between", {{UM_BASE + 0x100, 1}, {UM_BASE + 0x100, 0}, {UM_BASE + 0x107, 1}}, 3, 2},
      // Segment by segment: what went before the fault is written and counted.
      {"a bad pointer in the middle", {{UM_BASE + 0x100, 2}, {UM_BAD, 4}, {UM_BASE + 0x100, 2}}, 3, 2},
      {"a bad pointer first", {{UM_BAD, 4}, {UM_BASE + 0x100, 2}}, 2, -EFAULT},
      {"a kernel pointer", {{0x80000000u, 4}}, 1, -EFAULT},
      {"a negative length", {{UM_BASE + 0x100, 0x80000000u}}, 1, -EINVAL},
  };
  for (auto &c : writes) {
    memcpy(vec, c.v, sizeof c.v);
    long got = sys_writev(ufd, uvec, c.n);
    if (got != c.want) selftest_fail(__st, __FILE__, __LINE__, c.what, (u64)got, (u64)c.want);
  }
  EXPECT_EQ(sys_writev(ufd, uvec, 1025), -EINVAL);
  EXPECT_EQ(sys_writev(ufd, UM_BAD, 1), -EFAULT);
  // The file now holds "abcde" + "ah" + "ab".
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_SET), 0);
  memset(page + 0x300, 0, 32);
  iovec rv[3] = {{UM_BASE + 0x300, 2}, {UM_BASE + 0x310, 3}, {UM_BASE + 0x320, 10}};
  memcpy(vec, rv, sizeof rv);
  EXPECT_EQ(sys_readv(ufd, uvec, 3), 9);
  EXPECT_EQ(memcmp(page + 0x300, "ab", 2), 0);
  EXPECT_EQ(memcmp(page + 0x310, "cde", 3), 0);
  EXPECT_EQ(memcmp(page + 0x320, "ahab", 4), 0);
  // A read whose buffer runs onto the unmapped page: the bytes before the
  // fault are delivered and counted.
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_SET), 0);
  iovec fv[2] = {{UM_BASE + 0x300, 2}, {UM_BAD - 3, 5}};
  memcpy(vec, fv, sizeof fv);
  EXPECT_EQ(sys_readv(ufd, uvec, 2), 5);
  EXPECT_EQ(((char *)um_word(UM_BAD - 4))[1], 'c');
  EXPECT_EQ(((char *)um_word(UM_BAD - 4))[3], 'e');
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), 5);
  // Positioned vectors: the position is two words, low first.
  iovec pv[1] = {{UM_BASE + 0x300, 4}};
  memcpy(vec, pv, sizeof pv);
  EXPECT_EQ(sys_preadv(ufd, uvec, 1, 3, 0), 4);
  EXPECT_EQ(memcmp(page + 0x300, "deah", 4), 0);
  EXPECT_EQ(sys_pwritev(ufd, uvec, 1, 0, 0), 4);
  EXPECT_EQ(sys_preadv(ufd, uvec, 1, 0, 0x80000000u), -EINVAL);
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), 5);
  EXPECT_EQ(sys_read(ufd, UM_BAD - 1, 3), 1);  // short at the fault
  EXPECT_EQ(sys_read(ufd, UM_BASE, 0x80000000u), -EFAULT);  // no user buffer reaches that far
  EXPECT_EQ(sys_close(ufd), 0);
}

}  // namespace

SELFTEST(vfs_io, vectored_io_with_a_fault_in_the_middle) {
  kernel_buffers g;
  vfs_scratch s("io2");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("f"), ""), 0);
  io_ctx = __st;
  io_file = s.p("f");
  um_result r = um_kernel_run(vectors_against_user_memory, nullptr);
  ASSERT_EXITED(r);
  EXPECT_EQ(size_of(s.p("f")), 9);
}

SELFTEST(vfs_io, directory_records_byte_for_byte) {
  kernel_buffers g;
  vfs_scratch s("dir1");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(make_file(s.p("x"), ""), 0);
  EXPECT_EQ(sys_mkdir(U(s.p("dd")), 0755), 0);
  u64 ino_x = ino_of(s.p("x")), ino_d = ino_of(s.p("dd")), self = ino_of(s.p("")), parent = ino_of("/");
  long fd = sys_open(U(s.p("")), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd >= 0);
  unsigned ufd = (unsigned)fd;
  static u8 buf[256];
  long n = sys_getdents64(ufd, U(buf), sizeof buf);
  // ".", "..", then the two entries: 24 + 24 + 24 + 24 bytes.
  ASSERT_TRUE(n == 96);
  struct rec {
    u64 ino;
    u8 type;
    const char *name;
  } want[] = {{self, DT_DIR, "."}, {parent, DT_DIR, ".."}, {0, 0, nullptr}, {0, 0, nullptr}};
  // The two entries come in the directory's own order.
  bool x_first = buf[48 + 19] == 'x';
  want[2] = x_first ? rec{ino_x, DT_REG, "x"} : rec{ino_d, DT_DIR, "dd"};
  want[3] = x_first ? rec{ino_d, DT_DIR, "dd"} : rec{ino_x, DT_REG, "x"};
  u32 off = 0;
  for (int i = 0; i < 4; i++) {
    u8 *r = buf + off;
    u64 ino = 0;
    for (int b = 0; b < 8; b++) ino = ino << 8 | r[b];
    EXPECT_EQ(ino, want[i].ino);
    u16 reclen = (u16)(r[16] << 8 | r[17]);
    EXPECT_EQ(reclen, (u16)getdents64_reclen((int)strlen(want[i].name)));
    EXPECT_EQ(r[18], want[i].type);
    EXPECT_STREQ((const char *)r + 19, want[i].name);
    off += reclen;
  }
  // The next-entry field of the last record is where the next call starts.
  u64 last_next = 0;
  for (int b = 0; b < 8; b++) last_next = last_next << 8 | buf[off - 24 + 8 + b];
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_CUR), (long)last_next);
  EXPECT_EQ(sys_getdents64(ufd, U(buf), sizeof buf), 0);

  // getdents: 32-bit fields, the type in the record's last byte.
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_SET), 0);
  n = sys_getdents(ufd, U(buf), sizeof buf);
  ASSERT_TRUE(n > 0);
  EXPECT_EQ((u32)(buf[0] << 24 | buf[1] << 16 | buf[2] << 8 | buf[3]), (u32)self);
  EXPECT_EQ(buf[8] << 8 | buf[9], 16);
  EXPECT_EQ(buf[10], '.');
  EXPECT_EQ(buf[11], 0);
  EXPECT_EQ(buf[15], DT_DIR);
  // A buffer too small for the first entry; count 0 with entries left.
  EXPECT_EQ(sys_lseek(ufd, 0, SEEK_SET), 0);
  EXPECT_EQ(sys_getdents64(ufd, U(buf), 10), -EINVAL);
  EXPECT_EQ(sys_getdents(ufd, U(buf), 0), -EINVAL);
  // One entry per old readdir call.
  EXPECT_EQ(sys_old_readdir(ufd, U(buf), 1), 1);
  EXPECT_EQ(buf[10], '.');
  EXPECT_EQ(sys_old_readdir(ufd, U(buf), 1), 1);
  EXPECT_EQ(memcmp(buf + 10, "..", 3), 0);
  EXPECT_EQ(sys_close(ufd), 0);
  // Not a directory; a directory removed while open.
  fd = sys_open(U(s.p("x")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_getdents64((unsigned)fd, U(buf), sizeof buf), -ENOTDIR);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  fd = sys_open(U(s.p("dd")), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(sys_rmdir(U(s.p("dd"))), 0);
  EXPECT_EQ(sys_getdents64((unsigned)fd, U(buf), sizeof buf), -ENOENT);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

// The access time a read sets and the modification and change times a
// write sets: an older time moves to now, a time equal to now stays, and
// the mount's no-atime and relative-atime rules decide the rest.
SELFTEST(vfs_io, read_and_write_set_the_file_times) {
  kernel_buffers g;
  vfs_scratch s("ftimes");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("f"), "abcdefgh") == 0);
  long fd = sys_open(U(s.p("f")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  file *f = fget((unsigned)fd);
  ASSERT_TRUE(f != nullptr);
  inode *ino = file_inode(f);
  mnt *m = f->f_path.mnt;
  const u32 saved_flags = m->mnt_flags;
  char buf[4];
  auto read_one = [&](long d) { return sys_pread64((unsigned)d, U(buf), 1, 0, 0, 0) == 1; };
  auto is_now = [&](const timespec &t, const timespec &from) {
    timespec to = current_fs_time(ino->i_sb);
    return t.tv_sec >= from.tv_sec && t.tv_sec <= to.tv_sec;
  };
  const timespec now = current_fs_time(ino->i_sb);
  const s32 hour_ahead = now.tv_sec + 3600, days_ago = now.tv_sec - 2 * 86400;
  struct {
    const char *what;
    u32 flags;  // the atime rules of the mount
    s32 atime, mtime, ctime;
    bool moves;
  } cases[] = {
      {"older than the modification time, relative", MF_RELATIME, 1000, 2000, 500, true},
      {"older than the change time, relative", MF_RELATIME, 1000, 500, 2000, true},
      {"equal to the modification time, relative", MF_RELATIME, 1000, 1000, 500, true},
      {"newer than both, relative", MF_RELATIME, hour_ahead, 2000, 2000, false},
      {"newer than both, strict", 0, hour_ahead, 2000, 2000, true},
      {"two days old and newer than both, relative", MF_RELATIME, days_ago, 1000, 1000, true},
      {"no-atime mount", MF_NOATIME, 1000, 2000, 2000, false},
  };
  for (auto &c : cases) {
    m->mnt_flags = (saved_flags & ~MF_ATIME_MASK) | c.flags;
    ino->i_atime = {c.atime, 5};
    ino->i_mtime = {c.mtime, 5};
    ino->i_ctime = {c.ctime, 5};
    timespec before = current_fs_time(ino->i_sb);
    EXPECT_TRUE(read_one(fd));
    bool moved = ino->i_atime.tv_sec != c.atime || ino->i_atime.tv_nsec != 5;
    EXPECT_EQ(moved, c.moves);
    if (moved) EXPECT_TRUE(is_now(ino->i_atime, before));
    if (moved != c.moves) printk("vfs_io: access time %s\n", c.what);
  }
  m->mnt_flags = saved_flags;
  // A time already equal to now stays as it is, nanoseconds too, when no
  // tick came in between.
  timespec t = current_fs_time(ino->i_sb);
  ino->i_atime = t;
  EXPECT_TRUE(read_one(fd));
  timespec t2 = current_fs_time(ino->i_sb);
  if (t2.tv_sec == t.tv_sec && t2.tv_nsec == t.tv_nsec)
    EXPECT_TRUE(ino->i_atime.tv_sec == t.tv_sec && ino->i_atime.tv_nsec == t.tv_nsec);

  // A write moves an old modification or change time to now, both of them.
  struct {
    s32 mtime, ctime;
  } writes[] = {{1000, 2000}, {1000, 0}, {0, 2000}};
  for (auto &w : writes) {
    timespec cur = current_fs_time(ino->i_sb);
    ino->i_mtime = w.mtime ? timespec{w.mtime, 3} : cur;
    ino->i_ctime = w.ctime ? timespec{w.ctime, 3} : cur;
    EXPECT_EQ(sys_pwrite64((unsigned)fd, U("x"), 1, 0, 0, 0), 1);
    EXPECT_TRUE(is_now(ino->i_mtime, cur) && is_now(ino->i_ctime, cur));
    EXPECT_TRUE(ino->i_mtime.tv_sec == ino->i_ctime.tv_sec && ino->i_mtime.tv_nsec == ino->i_ctime.tv_nsec);
  }
  t = current_fs_time(ino->i_sb);
  ino->i_mtime = ino->i_ctime = t;
  EXPECT_EQ(sys_pwrite64((unsigned)fd, U("y"), 1, 1, 0, 0), 1);
  t2 = current_fs_time(ino->i_sb);
  if (t2.tv_sec == t.tv_sec && t2.tv_nsec == t.tv_nsec)
    EXPECT_TRUE(ino->i_mtime.tv_nsec == t.tv_nsec && ino->i_ctime.tv_nsec == t.tv_nsec);
  fput(f);
  EXPECT_EQ(sys_close((unsigned)fd), 0);

  // A read through an O_NOATIME descriptor leaves the access time.
  fd = sys_open(U(s.p("f")), O_RDONLY | O_NOATIME, 0);
  ASSERT_TRUE(fd >= 0);
  ino->i_atime = {1000, 0};
  ino->i_mtime = {2000, 0};
  EXPECT_TRUE(read_one(fd));
  EXPECT_EQ(ino->i_atime.tv_sec, 1000);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

// The read and write calls take the file position the same way whichever
// lookup serves them: a table nobody shares, a table held elsewhere too (a
// thread's), and a file position another descriptor shares; a closed or
// out-of-range descriptor is refused on each.
SELFTEST(vfs_io, read_and_write_through_every_descriptor_lookup) {
  kernel_buffers g;
  vfs_scratch s("lookups");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("f"), "0123456789") == 0);
  long fd = sys_open(U(s.p("f")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  char buf[4];
  files_table *held = nullptr;
  long dup = -1;
  for (int route = 0; route < 3; route++) {
    if (route == 1) held = task_files_get(current);  // the table's count is now 2
    if (route == 2) {
      files_table_put(held);
      held = nullptr;
      dup = sys_dup((unsigned)fd);  // the file's count is now 2
      ASSERT_TRUE(dup >= 0);
    }
    EXPECT_EQ(sys_lseek((unsigned)fd, 4 * route, SEEK_SET), 4 * route);
    EXPECT_EQ(sys_read((unsigned)fd, U(buf), 2), 2);
    EXPECT_EQ(buf[0], (char)('0' + 4 * route));
    EXPECT_EQ(sys_lseek((unsigned)fd, 0, SEEK_CUR), 4 * route + 2);
    EXPECT_EQ(sys_write((unsigned)fd, U("ab"), 2), 2);
    EXPECT_EQ(sys_lseek((unsigned)fd, 0, SEEK_CUR), 4 * route + 4);
    EXPECT_EQ(sys_read(1000, U(buf), 1), -EBADF);
    EXPECT_EQ(sys_write(1000, U(buf), 1), -EBADF);
  }
  // The shared position moved for both descriptors.
  EXPECT_EQ(sys_lseek((unsigned)dup, 0, SEEK_CUR), 12);
  EXPECT_EQ(sys_close((unsigned)dup), 0);
  EXPECT_EQ(sys_read((unsigned)dup, U(buf), 1), -EBADF);
  char all[13] = {};
  EXPECT_EQ(sys_pread64((unsigned)fd, U(all), 12, 0, 0, 0), 12);
  EXPECT_STREQ(all, "01ab45ab89ab");
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

// A read at a position no file of the super block reaches ends at once:
// the page index of such a position does not fit its 32 bits, and must not
// wrap round to a page the file has.
SELFTEST(vfs_io, read_past_the_largest_file_reads_nothing) {
  kernel_buffers g;
  vfs_scratch s("farpos");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("f"), "0123456789") == 0);
  long fd = sys_open(U(s.p("f")), O_RDONLY, 0);
  ASSERT_TRUE(fd >= 0);
  char buf[8] = {};
  // 2^44 and 2^44 + 2: page index 2^32 would wrap to page 0.
  EXPECT_EQ(sys_pread64((unsigned)fd, U(buf), 4, 0, 0x1000, 0), 0);
  EXPECT_EQ(sys_pread64((unsigned)fd, U(buf), 4, 0, 0x1000, 2), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(sys_pread64((unsigned)fd, U(buf), 4, 0, 0, 2), 4);
  EXPECT_EQ(buf[0], '2');
  EXPECT_EQ(sys_close((unsigned)fd), 0);
}

// The range check at every kind of far position, which no seek of these
// file systems reaches: one that is not negative and that the count cannot
// carry past the largest reads nothing; the rest are refused before the
// transfer, the position kept. A negative one passes only for a file with
// unsigned offsets, and only below the end of the range.
SELFTEST(vfs_io, far_positions_pass_the_range_check_or_are_refused) {
  kernel_buffers g;
  vfs_scratch s("farrange");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(make_file(s.p("f"), "0123456789") == 0);
  long fd = sys_open(U(s.p("f")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  unsigned ufd = (unsigned)fd;
  file *f = fget(ufd);
  ASSERT_TRUE(f != nullptr);
  struct far_case {
    u64 pos;
    bool unsigned_offsets;
    size_t count;
    long want;
  } cases[] = {
      {0x3fffffffffffull, false, 4, 0},         {0x400000000000ull, false, 4, 0},
      {0x4000000000000000ull, false, 4, 0},     {0x7ffffffeffffffffull, false, 4, 0},
      {0x7ffffffffffffff0ull, false, 15, 0},    {0x7ffffffffffffff0ull, false, 16, -EINVAL},
      {0x7fffffffffffffffull, false, 1, -EINVAL}, {0x8000000000000000ull, false, 1, -EINVAL},
      {0xfffffffffffffffcull, false, 1, -EINVAL}, {0xfffffffffffffffcull, true, 4, -EOVERFLOW},
      {0x8000000000000000ull, true, 0x7fffffff, 0},
  };
  char buf[16] = {};
  for (auto &c : cases) {
    if (c.unsigned_offsets) f->f_mode |= FMODE_UNSIGNED_OFFSET;
    for (int dir = 0; dir < 2; dir++) {
      // A write is tried only where it is refused: nothing is written.
      if (dir && c.want == 0) continue;
      f->f_pos = (loff_t)c.pos;
      long got = dir ? sys_write(ufd, U(buf), c.count) : sys_read(ufd, U(buf), c.count);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ((u64)f->f_pos, c.pos);
    }
    f->f_mode &= ~FMODE_UNSIGNED_OFFSET;
  }
  fput(f);
  EXPECT_EQ(size_of(s.p("f")), 10);
  EXPECT_EQ(sys_close(ufd), 0);
}
