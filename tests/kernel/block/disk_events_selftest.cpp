// Media events of a test disk whose driver can be polled: the attributes,
// one "change" event per new event, clearing, and the polling interval.
#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/kobject.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "blk_test_disk.h"
#include "file_text.h"
#include "sysfs_mount.h"

namespace {

int poll_calls;
unsigned poll_answer;
unsigned test_poll_events(gendisk *, unsigned) {
  poll_calls++;
  return poll_answer;
}
constinit const gendisk_ops polled_ops = {.poll_events = test_poll_events};

}  // namespace

SELFTEST(disk_events, attributes_changes_and_clearing) {
  test_disk_config cfg;
  cfg.ops = &polled_ops;
  cfg.events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  poll_calls = 0;
  poll_answer = 0;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  gendisk *disk = td->disk;
  ASSERT_TRUE(disk->ev != nullptr);
  // Published with an immediate check.
  for (int i = 0; i < 100 && !poll_calls; i++) msleep(1);
  EXPECT_TRUE(poll_calls >= 1);

  // A change seen twice before it is cleared is announced once.
  poll_answer = DISK_EVENT_MEDIA_CHANGE;
  u64 seq = uevent_seqnum;
  int calls = poll_calls;
  disk_events_flush(disk, 0);
  for (int i = 0; i < 100 && poll_calls == calls; i++) msleep(1);
  calls = poll_calls;
  disk_events_flush(disk, 0);
  for (int i = 0; i < 100 && poll_calls == calls; i++) msleep(1);
  EXPECT_EQ(uevent_seqnum, seq + 1);
  // Cleared once; nothing new, nothing the next time.
  EXPECT_EQ(disk_events_clear(disk, DISK_EVENT_MEDIA_CHANGE), DISK_EVENT_MEDIA_CHANGE);
  poll_answer = 0;
  EXPECT_EQ(disk_events_clear(disk, DISK_EVENT_MEDIA_CHANGE), 0u);
  // Events outside the supported set are kept but never announced.
  disk->events = DISK_EVENT_MEDIA_CHANGE;
  poll_answer = DISK_EVENT_EJECT_REQUEST;
  seq = uevent_seqnum;
  EXPECT_EQ(disk_events_clear(disk, DISK_EVENT_EJECT_REQUEST), DISK_EVENT_EJECT_REQUEST);
  EXPECT_EQ(uevent_seqnum, seq);
  poll_answer = 0;

  // The attributes, and the interval's store.
  ASSERT_TRUE(sysfs_mount_once() == 0);
  static char text[128];
  char path[80];
  struct {
    const char *attr;
    const char *want;
  } const shown[] = {{"events", "media_change\n"}, {"events_async", ""}, {"events_poll_msecs", "-1\n"}};
  for (const auto &c : shown) {
    snprintf(path, sizeof path, "/sys/block/%s/%s", disk->disk_name, c.attr);
    EXPECT_STREQ(file_text(path, text, sizeof text), c.want);
  }
  snprintf(path, sizeof path, "/sys/block/%s/events_poll_msecs", disk->disk_name);
  struct {
    const char *text;
    long ret;
    const char *after;
  } const stores[] = {
      {"-2", -EINVAL, "-1\n"}, {"x", -EINVAL, "-1\n"}, {"250\n", 4, "250\n"}, {"-1", 2, "-1\n"}};
  for (const auto &c : stores) {
    EXPECT_EQ(file_put(path, c.text), c.ret);
    EXPECT_STREQ(file_text(path, text, sizeof text), c.after);
  }
  disk->events = DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
  snprintf(path, sizeof path, "/sys/block/%s/events", disk->disk_name);
  EXPECT_STREQ(file_text(path, text, sizeof text), "media_change eject_request\n");
  test_disk_destroy(td);
}

SELFTEST(disk_events, blocking_stops_the_polling) {
  test_disk_config cfg;
  cfg.ops = &polled_ops;
  cfg.events = DISK_EVENT_MEDIA_CHANGE;
  poll_calls = 0;
  poll_answer = 0;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  gendisk *disk = td->disk;
  for (int i = 0; i < 100 && !poll_calls; i++) msleep(1);
  // No interval (the default is 0): the first check was the only one.
  int calls = poll_calls;
  msleep(60);
  EXPECT_EQ(poll_calls, calls);
  // Blocked, a flush queues nothing; unblocked it runs.
  disk_events_block(disk);
  disk_events_flush(disk, 0);
  msleep(30);
  EXPECT_EQ(poll_calls, calls);
  disk_events_unblock(disk);
  disk_events_flush(disk, 0);
  for (int i = 0; i < 100 && poll_calls == calls; i++) msleep(1);
  EXPECT_EQ(poll_calls, calls + 1);
  test_disk_destroy(td);
}
