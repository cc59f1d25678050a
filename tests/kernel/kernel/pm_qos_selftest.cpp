// Quality-of-service requests: the aggregation of each class, the notifier
// calls on a change only, a request held through the class's misc device
// for as long as it is open, and the misuse warnings.
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/kdev_t.h>
#include <veska/miscdevice.h>
#include <veska/pm_qos.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include "vfs_test.h"

namespace {

constinit int notified_calls;
constinit s32 notified_value;
int count_notify(notifier_block *, unsigned long value, void *) {
  notified_calls++;
  notified_value = (s32)value;
  return 0;
}

// The minor of a class's misc device, from the registration list.
int class_minor(const char *name);

}  // namespace

SELFTEST(pm_qos, classes_aggregate_their_requests) {
  EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);
  notifier_block nb = {.notifier_call = count_notify};
  ASSERT_TRUE(pm_qos_add_notifier(PM_QOS_MEMORY_BANDWIDTH, &nb) == 0);
  notified_calls = 0;
  struct pm_qos_request a = {}, b = {}, t1 = {}, t2 = {};
  pm_qos_add_request(&a, PM_QOS_MEMORY_BANDWIDTH, 10);
  pm_qos_add_request(&b, PM_QOS_MEMORY_BANDWIDTH, 20);
  EXPECT_EQ(pm_qos_request(PM_QOS_MEMORY_BANDWIDTH), 30);
  EXPECT_EQ(notified_calls, 2);
  EXPECT_EQ(notified_value, 30);
  pm_qos_add_request(&t1, PM_QOS_NETWORK_THROUGHPUT, 10);
  pm_qos_add_request(&t2, PM_QOS_NETWORK_THROUGHPUT, 20);
  EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 20);
  pm_qos_update_request(&t2, 5);
  EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 10);
  // Adding twice warns and changes nothing.
  pm_qos_add_request(&a, PM_QOS_MEMORY_BANDWIDTH, 99);
  EXPECT_EQ(pm_qos_request(PM_QOS_MEMORY_BANDWIDTH), 30);
  pm_qos_remove_request(&a);
  pm_qos_remove_request(&b);
  pm_qos_remove_request(&t1);
  pm_qos_remove_request(&t2);
  EXPECT_EQ(a.pm_qos_class, 0);
  EXPECT_EQ(pm_qos_request(PM_QOS_MEMORY_BANDWIDTH), 0);
  EXPECT_EQ(pm_qos_request(PM_QOS_NETWORK_THROUGHPUT), 0);
  EXPECT_EQ(notified_calls, 4);
  EXPECT_EQ(notified_value, 0);
  // Removing or updating a request that is not added only warns.
  pm_qos_remove_request(&a);
  pm_qos_update_request(&a, 3);
  EXPECT_EQ(pm_qos_request(PM_QOS_MEMORY_BANDWIDTH), 0);
  EXPECT_EQ(pm_qos_remove_notifier(PM_QOS_MEMORY_BANDWIDTH, &nb), 0);
}

SELFTEST(pm_qos, misc_device_holds_a_request_while_open) {
  kernel_buffers g;
  vfs_scratch s("pm_qos");
  ASSERT_TRUE(s.ok);
  int minor = class_minor("cpu_dma_latency");
  ASSERT_TRUE(minor >= 0);
  EXPECT_EQ(sys_mknod(U(s.p("lat")), S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, minor))), 0);
  notifier_block nb = {.notifier_call = count_notify};
  ASSERT_TRUE(pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &nb) == 0);
  notified_calls = 0;
  long fd = sys_open(U(s.p("lat")), O_RDWR, 0);
  ASSERT_TRUE(fd >= 0);
  EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  EXPECT_EQ(notified_calls, 0);  // a default request changes nothing
  s32 v = 100;
  EXPECT_EQ(sys_write((unsigned)fd, U(&v), 4), 4);
  EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 100);
  EXPECT_EQ(notified_calls, 1);
  EXPECT_EQ(notified_value, 100);
  s32 got = 0;
  EXPECT_EQ(sys_read((unsigned)fd, U(&got), 4), 4);
  EXPECT_EQ(got, 100);
  // Any length but 4 is hexadecimal text.
  EXPECT_EQ(sys_write((unsigned)fd, U("32\n"), 3), 3);
  EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 0x32);
  EXPECT_EQ(sys_write((unsigned)fd, U("zz"), 2), -EINVAL);
  EXPECT_EQ(sys_close((unsigned)fd), 0);
  fput_flush_delayed();
  EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
  EXPECT_EQ(notified_calls, 3);
  EXPECT_EQ(notified_value, 2000000000);
  EXPECT_EQ(pm_qos_remove_notifier(PM_QOS_CPU_DMA_LATENCY, &nb), 0);
  EXPECT_EQ(sys_unlink(U(s.p("lat"))), 0);
  EXPECT_EQ(sys_rmdir(U(s.base)), 0);
}

namespace {
int class_minor(const char *name) {
  // The listing of /proc/misc names every registered device with its minor.
  char text[1024];
  seq_file m = {};
  m.buf = text;
  m.size = sizeof text;
  loff_t pos = 0;
  for (void *v = misc_seq_ops.start(&m, &pos); v; v = misc_seq_ops.next(&m, v, &pos)) misc_seq_ops.show(&m, v);
  misc_seq_ops.stop(&m, nullptr);
  text[m.count < sizeof text ? m.count : sizeof text - 1] = 0;
  size_t len = strlen(name);
  for (char *line = text; *line;) {
    char *end = strchr(line, '\n');
    if (!end) break;
    *end = 0;
    int minor = 0;
    char *p = line;
    while (*p == ' ') p++;
    while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
    if (*p == ' ' && strlen(p + 1) == len && !memcmp(p + 1, name, len)) return minor;
    line = end + 1;
  }
  return -1;
}
}  // namespace
