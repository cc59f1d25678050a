// Miscellaneous devices: minor allocation, opens through a node of major
// 10, and the listing.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/miscdevice.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include "uevent_tap.h"
#include "vfs_test.h"

namespace {

constinit int misc_opens;
int tmisc_open(inode *, file *f) {
  misc_opens++;
  return f->private_data ? 0 : -EINVAL;
}
constinit const file_operations tmisc_fops = {.open = tmisc_open};

// The listing as a reader of /proc/misc would see it.
void listing(char *out, size_t size) {
  seq_file m = {};
  m.buf = out;
  m.size = size;
  loff_t pos = 0;
  for (void *v = misc_seq_ops.start(&m, &pos); v; v = misc_seq_ops.next(&m, v, &pos)) misc_seq_ops.show(&m, v);
  misc_seq_ops.stop(&m, nullptr);
  out[m.count < size ? m.count : size - 1] = 0;
}

}  // namespace

SELFTEST(misc, dynamic_minors_and_fixed_clashes) {
  quiet_uevent_helper quiet;
  static misc_device devs[65];
  static char names[65][8];
  static char text[512], base[256], want[512];
  // Devices the image registers stay listed below the test's own, and
  // already hold the top dynamic minors.
  listing(base, sizeof base);
  // Dynamic minors go from 63 downwards; once 0 is taken there is none.
  // Each has a name of its own: the names are the class devices'.
  for (unsigned i = 0; i < 65; i++) {
    snprintf(names[i], sizeof names[i], "tdyn%u", i);
    devs[i] = {.minor = MISC_DYNAMIC_MINOR, .name = names[i], .fops = &tmisc_fops};
  }
  unsigned got = 0;
  while (got < 64 && misc_register(&devs[got]) == 0) got++;
  ASSERT_TRUE(got >= 2);
  EXPECT_EQ(devs[got - 1].minor, 0);
  unsigned descending = 0;
  for (unsigned i = 0; i + 1 < got; i++) descending += devs[i].minor == devs[i + 1].minor + 1;
  EXPECT_EQ(descending, got - 1);
  devs[got].minor = MISC_DYNAMIC_MINOR;
  EXPECT_EQ(misc_register(&devs[got]), -EBUSY);
  // A freed dynamic minor is handed out again.
  int freed = devs[1].minor;
  misc_deregister(&devs[1]);
  devs[1].minor = MISC_DYNAMIC_MINOR;
  EXPECT_EQ(misc_register(&devs[1]), 0);
  EXPECT_EQ(devs[1].minor, freed);
  for (unsigned i = 0; i < got; i++) misc_deregister(&devs[i]);
  // A fixed minor that is listed is refused; the listing is newest first.
  misc_device a = {.minor = 241, .name = "tfixa", .fops = &tmisc_fops};
  misc_device b = {.minor = 241, .name = "tfixb", .fops = &tmisc_fops};
  misc_device c = {.minor = 7, .name = nullptr, .fops = &tmisc_fops};
  EXPECT_EQ(misc_register(&a), 0);
  EXPECT_EQ(misc_register(&b), -EBUSY);
  EXPECT_EQ(misc_register(&c), 0);
  listing(text, sizeof text);
  snprintf(want, sizeof want, "  7 \n241 tfixa\n%s", base);
  EXPECT_STREQ(text, want);
  misc_deregister(&c);
  misc_deregister(&a);
  listing(text, sizeof text);
  EXPECT_STREQ(text, base);
}

SELFTEST(misc, open_reaches_the_registered_minor) {
  quiet_uevent_helper quiet;
  kernel_buffers g;
  vfs_scratch s("misc");
  ASSERT_TRUE(s.ok);
  misc_device d = {.minor = MISC_DYNAMIC_MINOR, .name = "topen", .fops = &tmisc_fops};
  ASSERT_TRUE(misc_register(&d) == 0);
  EXPECT_EQ(sys_mknod(U(s.p("m")), S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, d.minor))), 0);
  EXPECT_EQ(sys_mknod(U(s.p("none")), S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, 200))), 0);
  misc_opens = 0;
  long fd = sys_open(U(s.p("m")), O_RDONLY, 0);
  EXPECT_TRUE(fd >= 0);
  EXPECT_EQ(misc_opens, 1);
  if (fd >= 0) EXPECT_EQ(sys_close((unsigned)fd), 0);
  EXPECT_EQ(sys_open(U(s.p("none")), O_RDONLY, 0), -ENODEV);
  misc_deregister(&d);
  EXPECT_EQ(sys_open(U(s.p("m")), O_RDONLY, 0), -ENODEV);
  fput_flush_delayed();
  EXPECT_EQ(sys_unlink(U(s.p("m"))), 0);
  EXPECT_EQ(sys_unlink(U(s.p("none"))), 0);
}
