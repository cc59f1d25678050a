// The disk listings: /proc/partitions and /proc/diskstats lines of the RAM
// test disk, a disk of size 0 in one and not the other, the statistics and
// alignment attributes in /sys/block, and the root-failure listing.
#include <veska/genhd.h>
#include <veska/kdev_t.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "../../block/blk.h"
#include "blk_test_disk.h"
#include "log_search.h"
#include "sysfs_mount.h"
#include "file_text.h"

namespace {

// Each get() overwrites this buffer, so a result has to be checked before the next call.
char text[4096];

const char *get(const char *path) { return file_text(path, text, sizeof text); }

// The line of a listing that ends with the disk's name, or null.
const char *line_of(const char *listing, const char *name, char *line, size_t size) {
  // The name must be the line's last word: for "sda", a line ending in " sda" matches and one
  // ending in "xsda" does not. Text after the last newline is ignored, and the copy in line has no
  // newline.
  size_t k = strlen(name);
  for (const char *p = listing; *p;) {
    const char *e = strchr(p, '\n');
    if (!e) break;
    size_t len = (size_t)(e - p);
    // len < size leaves room for the terminator; a line too long for the buffer is passed over,
    // not cut.
    if (len >= k && memcmp(e - k, name, k) == 0 && (len == k || e[-(long)k - 1] == ' ') && len < size) {
      memcpy(line, p, len);
      line[len] = 0;
      return line;
    }
    p = e + 1;
  }
  return nullptr;
}

}  // namespace

SELFTEST(genhd_stats, device_number_text) {
  char buf[10];
  // Major 31 is 1f and minor 2 is 02; five spaces pad the short form to the nine characters of the
  // long one, which with the terminator fill buf.
  EXPECT_STREQ(blk_devt_text(MKDEV(31, 2), buf), "1f02     ");
  EXPECT_STREQ(blk_devt_text(MKDEV(259, 0), buf), "103:00000");
  // Major 8 would fit the short form, but minor 0x100 needs more than two hex digits, so the long
  // form is used.
  EXPECT_STREQ(blk_devt_text(MKDEV(8, 0x100), buf), "008:00100");
}

SELFTEST(genhd_stats, proc_listings) {
  ASSERT_TRUE(procfs_mount_once() == 0);
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  gendisk *disk = td->disk;
  char want[96], line[128];
  get("/proc/partitions");
  EXPECT_TRUE(strncmp(text, "major minor  #blocks  name\n\n", 28) == 0);
  // The disk's 2048 sectors of 512 bytes are listed as 1024 blocks of 1 KiB.
  snprintf(want, sizeof want, "%4d  %7d %10llu %s", disk->major, disk->first_minor, 1024ull, disk->disk_name);
  const char *l = line_of(text, disk->disk_name, line, sizeof line);
  ASSERT_TRUE(l != nullptr);
  EXPECT_STREQ(l, want);

  get("/proc/diskstats");
  snprintf(want, sizeof want, "%4d %7d %s 0 0 0 0 0 0 0 0 0 0 0", disk->major, disk->first_minor, disk->disk_name);
  // The counters follow the name on these lines, so line_of(), which wants the name last, cannot
  // be used here.
  EXPECT_TRUE(strstr(text, want) != nullptr);

  // Size 0: gone from /proc/partitions, still listed with zero counters.
  set_capacity(disk, 0);
  get("/proc/partitions");
  EXPECT_TRUE(line_of(text, disk->disk_name, line, sizeof line) == nullptr);
  get("/proc/diskstats");
  EXPECT_TRUE(strstr(text, want) != nullptr);
  set_capacity(disk, 2048);
  test_disk_destroy(td);
}

SELFTEST(genhd_stats, sysfs_attributes) {
  ASSERT_TRUE(sysfs_mount_once() == 0);
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  char path[80];
  struct {
    const char *attr;
    const char *want;
  } const cases[] = {
      {"size", "2048\n"},
      {"alignment_offset", "0\n"},
      {"discard_alignment", "0\n"},
      {"inflight", "       0        0\n"},
      {"stat", "       0        0        0        0        0        0        0        0        0        0        0\n"},
  };
  for (const auto &c : cases) {
    snprintf(path, sizeof path, "/sys/block/%s/%s", td->disk->disk_name, c.attr);
    EXPECT_STREQ(get(path), c.want);
  }
  // Misaligned limits read -1.
  td->q->limits.misaligned = 1;
  // Each alignment attribute has its own flag, so both are set.
  td->q->limits.discard_misaligned = 1;
  snprintf(path, sizeof path, "/sys/block/%s/alignment_offset", td->disk->disk_name);
  EXPECT_STREQ(get(path), "-1\n");
  snprintf(path, sizeof path, "/sys/block/%s/discard_alignment", td->disk->disk_name);
  EXPECT_STREQ(get(path), "-1\n");
  td->q->limits.misaligned = 0;
  td->q->limits.discard_misaligned = 0;
  test_disk_destroy(td);
}

SELFTEST(genhd_stats, root_failure_listing) {
  test_disk *td = test_disk_create({});
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  char devt[10], want[96];
  blk_devt_text(disk_devt(td->disk), devt);
  snprintf(want, sizeof want, "%s %10llu %s  (driver?)", devt, 1024ull, td->disk->disk_name);
  // Taken before the listing is printed, so that only its own lines are counted.
  u64 seq = log_seq_now();
  print_all_block_partitions();
  EXPECT_EQ(logged_since(seq, want), 1);
  test_disk_destroy(td);
}
