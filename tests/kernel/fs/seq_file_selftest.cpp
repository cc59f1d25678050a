// Sequential files read through seq_read and seq_lseek as a program would,
// with kernel buffers (the self-test's address limit admits them): pieces
// of any size, growth for a long record, skipped records, repositioning.
#include <veska/fs.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include "vfs_test.h"

namespace {

// The records of the test file; "show" prints record i as text[i].
struct fixture {
  const char *const *text;
  int n;
  int skip;  // record that show skips with 1, -1 for none
  int starts, stops;
};
fixture fx;

void *t_start(seq_file *, loff_t *pos) {
  fx.starts++;
  return *pos < fx.n ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void *t_next(seq_file *, void *, loff_t *pos) {
  ++*pos;
  return *pos < fx.n ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}
void t_stop(seq_file *, void *) { fx.stops++; }
int t_show(seq_file *m, void *v) {
  int i = (int)(uintptr_t)v - 1;
  if (i == fx.skip) return 1;
  seq_puts(m, fx.text[i]);
  return 0;
}
constinit const seq_operations t_ops = {.start = t_start, .stop = t_stop, .next = t_next, .show = t_show};

file f;
char out[20000];

seq_file *open_fixture(const char *const *text, int n, int skip = -1) {
  fx = {text, n, skip, 0, 0};
  memset(&f, 0, sizeof f);
  f.f_mode = FMODE_READ | FMODE_PREAD | FMODE_PWRITE;
  if (seq_open(&f, &t_ops)) return nullptr;
  return (seq_file *)f.private_data;
}

ssize_t rd(size_t n) { return seq_read(&f, out, n, &f.f_pos); }

const char *const three[] = {"alpha\n", "beta\n", "gamma\n"};

}  // namespace

SELFTEST(seq_file, reads_in_pieces_and_to_the_end) {
  seq_file *m = open_fixture(three, 3);
  ASSERT_TRUE(m);
  EXPECT_EQ(f.f_mode & FMODE_PWRITE, 0u);  // positioned writes make no sense here
  // A request smaller than a record returns it in pieces; the record stays
  // current until its last byte is out.
  EXPECT_EQ(rd(3), 3);
  EXPECT_EQ(memcmp(out, "alp", 3), 0);
  EXPECT_EQ(m->index, 0);
  EXPECT_EQ(rd(3), 3);
  EXPECT_EQ(memcmp(out, "ha\n", 3), 0);
  EXPECT_EQ(m->index, 1);
  EXPECT_EQ(rd(2), 2);
  EXPECT_EQ(rd(0), 0);  // a zero-length read loses nothing
  EXPECT_EQ(rd(100), 9);
  EXPECT_EQ(memcmp(out, "ta\ngamma\n", 9), 0);
  EXPECT_EQ(rd(100), 0);
  EXPECT_EQ(f.f_pos, 17);
  EXPECT_EQ(fx.starts, fx.stops);  // every start has its stop
  seq_release(nullptr, &f);
}

SELFTEST(seq_file, long_record_doubles_the_buffer) {
  static char big[10001];
  memset(big, 'x', 10000);
  big[10000] = 0;
  const char *const one[] = {big};
  seq_file *m = open_fixture(one, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(rd(sizeof out), 10000);
  EXPECT_EQ(m->size, 16384u);  // 4096, then 8192, then 16384
  EXPECT_EQ(out[9999], 'x');
  seq_release(nullptr, &f);

  // A record that exactly fills the buffer counts as overflow: the puts
  // routines need one byte to spare.
  static char exact[4097];
  memset(exact, 'y', 4096);
  exact[4096] = 0;
  const char *const ex[] = {exact};
  m = open_fixture(ex, 1);
  EXPECT_EQ(rd(sizeof out), 4096);
  EXPECT_EQ(m->size, 8192u);
  seq_release(nullptr, &f);
}

SELFTEST(seq_file, skipped_records_print_nothing) {
  seq_file *m = open_fixture(three, 3, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(rd(100), 12);
  EXPECT_EQ(memcmp(out, "alpha\ngamma\n", 12), 0);
  seq_release(nullptr, &f);
  const char *const only[] = {"x"};
  open_fixture(only, 1, 0);
  EXPECT_EQ(rd(100), 0);
  seq_release(nullptr, &f);
}

SELFTEST(seq_file, positioned_reads_and_seeks) {
  seq_file *m = open_fixture(three, 3);
  ASSERT_TRUE(m);
  // Offset 13 lies inside the third record: records 0 and 1 are replayed.
  loff_t pos = 13;
  EXPECT_EQ(seq_read(&f, out, 100, &pos), 4);
  EXPECT_EQ(memcmp(out, "mma\n", 4), 0);
  EXPECT_EQ(pos, 17);
  EXPECT_EQ(seq_lseek(&f, 2, 2), -EINVAL);
  EXPECT_EQ(seq_lseek(&f, -1, 0), -EINVAL);
  EXPECT_EQ(seq_lseek(&f, 6, 0), 6);
  EXPECT_EQ(seq_lseek(&f, 2, 1), 8);
  EXPECT_EQ(rd(100), 9);
  EXPECT_EQ(memcmp(out, "ta\ngamma\n", 9), 0);
  EXPECT_EQ(seq_lseek(&f, 1000, 0), 1000);  // beyond the end: fine, then EOF
  EXPECT_EQ(rd(100), 0);
  EXPECT_EQ(m->count, 0u);
  seq_release(nullptr, &f);
}

namespace {
int single_show(seq_file *m, void *v) {
  seq_printf(m, "%s=%d", (const char *)m->private_, 42);
  seq_put_decimal_ll(m, ' ', -5);
  seq_put_decimal_ll(m, 0, 7);
  seq_put_decimal_ull(m, ',', 1234567890123ull);
  seq_putc(m, '\n');
  return 0;
}
}  // namespace

SELFTEST(seq_file, single_record_and_decimals) {
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(single_open(&f, single_show, (void *)"answer") == 0);
  EXPECT_EQ(rd(100), 28);
  out[28] = 0;
  EXPECT_STREQ(out, "answer=42 -57,1234567890123\n");
  EXPECT_EQ(rd(100), 0);
  single_release(nullptr, &f);
}

namespace {
int dump_show(seq_file *m, void *) {
  static const u8 data[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
  seq_hex_dump(m, "d ", 2, 8, 1, data, sizeof data, false);
  seq_escape(m, "a b\\", " \\");
  return 0;
}
}  // namespace

SELFTEST(seq_file, hex_dump_rows_and_escapes) {
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(single_open(&f, dump_show, nullptr) == 0);
  ssize_t n = rd(sizeof out - 1);
  ASSERT_TRUE(n > 0);
  out[n] = 0;
  // Row size 8 means 16-byte rows; prefix type 2 prints the offset.
  EXPECT_STREQ(out,
               "d 00000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
               "d 00000010: 10 11 12 13\n"
               "a\\040b\\134");
  single_release(nullptr, &f);

  char buf[32] = "XXXXXXXXa b";
  char *end = mangle_path(buf, buf + 8, " ");
  ASSERT_TRUE(end);
  *end = 0;
  EXPECT_STREQ(buf, "a\\040b");
  strcpy(buf, "a b");
  EXPECT_EQ(mangle_path(buf, buf, " "), nullptr);  // no room to grow in place
}

namespace {
path seq_target, seq_other;
int unreachable_result;
int path_show(seq_file *m, void *) {
  seq_path(m, &seq_target, " \t\n\\");
  seq_putc(m, '|');
  seq_dentry(m, seq_target.dentry, " ");
  seq_putc(m, '|');
  // Seen from itself the path is the root; from a directory it is not
  // below, it cannot be named at all.
  int r = seq_path_from_root(m, &seq_target, &seq_target, " ");
  unreachable_result = seq_path_from_root(m, &seq_target, &seq_other, " ");
  return r;
}
}  // namespace

SELFTEST(seq_file, path_names_escaped) {
  kernel_buffers g;
  ASSERT_TRUE(sys_mkdir(U("/t_seq"), 0755) == 0);
  ASSERT_TRUE(sys_mkdir(U("/t_seq/a b"), 0755) == 0);
  ASSERT_TRUE(sys_mkdir(U("/t_seq/other"), 0755) == 0);
  ASSERT_TRUE(kern_path("/t_seq/a b", 0, &seq_target) == 0);
  ASSERT_TRUE(kern_path("/t_seq/other", 0, &seq_other) == 0);
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(single_open(&f, path_show, nullptr) == 0);
  ssize_t n = rd(sizeof out - 1);
  ASSERT_TRUE(n > 0);
  out[n] = 0;
  EXPECT_STREQ(out, "/t_seq/a\\040b|/t_seq/a\\040b|/");
  EXPECT_EQ(unreachable_result, 1);
  single_release(nullptr, &f);
  path_put(&seq_target);
  path_put(&seq_other);
}
