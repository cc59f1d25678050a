// Partition tables on the RAM test disk: MS-DOS primaries and logical
// chains, GUID tables with a damaged header or none, tables that run past
// the disk's end, media without a table, and rescans of an open disk.
// The tables were written by sfdisk and sgdisk (see mkfixtures.sh).
#include <veska/bdev.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/mutex.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "../../block/partitions/check.h"
#include "blk_test_disk.h"
#include "file_text.h"
#include "log_search.h"
#include "sysfs_mount.h"

// The bounds are unknown here, so sizeof cannot give a fixture's size; each test states the disk's
// sector count itself.
extern "C" const u8 part_fixture_dos2[], part_fixture_dosext[], part_fixture_doseod[], part_fixture_gpt[],
    part_fixture_gptalt[], part_fixture_gptpri[], part_fixture_pmbr[], part_fixture_gptnombr[],
    part_fixture_loop[], part_fixture_fat[], part_fixture_aix[];

namespace {

// Start and size are in 512-byte sectors. An entry with partno 0 ends a list.
struct want_part {
  int partno;
  sector_t start, size;
};

// One disk to create and what its first scan must find and print. Unused entries of parts are zero
// and end the list, so a case can hold at most seven partitions.
struct scan_case {
  const char *what;
  const u8 *fixture;
  const char *name;
  unsigned sectors;
  int minors;
  // Value of force_gpt while the disk is being created.
  bool gpt_option;
  const char *line;  // what the scan prints, or null for nothing
  const char *also;  // another message, or null
  want_part parts[8];
};

// The partitions the disk has, as "n:start:size" words.
void parts_text(gendisk *disk, char *buf, size_t size) {
  // A disk without partitions gives the empty string, as an empty want_part list does in
  // want_text().
  buf[0] = 0;
  // The buffer must hold the whole text: snprintf returns the full length even when it cuts the
  // output, and size - used relies on used staying below size. The longest text expected here
  // takes 64 of the callers' 160 bytes.
  size_t used = 0;
  disk_part_iter piter;
  disk_part_iter_init(&piter, disk, 0);
  while (disk_partition *p = disk_part_iter_next(&piter))
    used += (size_t)snprintf(buf + used, size - used, "%s%d:%llu:%llu", used ? " " : "", p->partno,
                             (unsigned long long)p->start_sect, (unsigned long long)p->nr_sects);
  disk_part_iter_exit(&piter);
}

// Writes the same format as parts_text(), so that the two can be compared as strings. The list
// must end with a partno of 0.
void want_text(const want_part *w, char *buf, size_t size) {
  buf[0] = 0;
  size_t used = 0;
  for (; w->partno; w++)
    used += (size_t)snprintf(buf + used, size - used, "%s%d:%llu:%llu", used ? " " : "", w->partno,
                             (unsigned long long)w->start, (unsigned long long)w->size);
}

}  // namespace

// Each case creates a disk from a fixture, which scans it, then compares the partitions found and
// the lines logged with the expected ones.
SELFTEST(partitions, tables_found_at_add_disk) {
  // The minors limit the partition numbers: 8 leave 1 to 7, so sdc8 is dropped, and 4 leave 1 to
  // 3, so no logical fits though the extended partition still prints "< >". In the past-the-end
  // case partition 2 starts at 3072 with 2048 sectors on a disk of 4096, so it is cut to 1024;
  // sdd3 is printed but not added. An extended partition itself is added with only 2 sectors.
  static const scan_case cases[] = {
      {"two primaries",
       part_fixture_dos2,
       "sdb",
       4096,
       16,
       false,
       " sdb: sdb1 sdb2",
       nullptr,
       {{1, 2048, 1024}, {2, 3072, 1024}}},
      {"a disk name ending in a digit",
       part_fixture_dos2,
       "mmc0",
       4096,
       16,
       false,
       " mmc0: p1 p2",
       nullptr,
       {{1, 2048, 1024}, {2, 3072, 1024}}},
      {"logicals from 5",
       part_fixture_dosext,
       "sdc",
       8192,
       16,
       false,
       " sdc: sdc1 sdc2 < sdc5 sdc6 sdc7 sdc8 >",
       nullptr,
       {{1, 2048, 1024}, {2, 3072, 2}, {5, 4096, 512}, {6, 5120, 512}, {7, 6144, 512}, {8, 7168, 512}}},
      {"8 minors hold three logicals",
       part_fixture_dosext,
       "sdc",
       8192,
       8,
       false,
       " sdc: sdc1 sdc2 < sdc5 sdc6 sdc7 >",
       nullptr,
       {{1, 2048, 1024}, {2, 3072, 2}, {5, 4096, 512}, {6, 5120, 512}, {7, 6144, 512}}},
      {"4 minors never add slot 4 or above",
       part_fixture_dosext,
       "sdc",
       8192,
       4,
       false,
       " sdc: sdc1 sdc2 < >",
       nullptr,
       {{1, 2048, 1024}, {2, 3072, 2}}},
      {"past the end: truncated, then skipped",
       part_fixture_doseod,
       "sdd",
       4096,
       16,
       false,
       " sdd: sdd1 sdd2 sdd3",
       "sdd: p2 size 2048 extends beyond EOD, ",
       {{1, 2048, 1024}, {2, 3072, 1024}}},
      {"a GUID table", part_fixture_gpt, "sde", 8192, 16, false, " sde: sde1", nullptr, {{1, 2048, 2048}}},
      {"a damaged alternate",
       part_fixture_gptalt,
       "sde",
       8192,
       16,
       false,
       " sde: sde1",
       "Alternate GPT is invalid, using primary GPT.",
       {{1, 2048, 2048}}},
      {"a damaged primary without \"gpt\"",
       part_fixture_gptpri,
       "sde",
       8192,
       16,
       false,
       nullptr,
       nullptr,
       {}},
      {"a damaged primary with \"gpt\"",
       part_fixture_gptpri,
       "sde",
       8192,
       16,
       true,
       " sde: sde1",
       "Primary GPT is invalid, using alternate GPT.",
       {{1, 2048, 2048}}},
      {"a protective record only", part_fixture_pmbr, "sde", 8192, 16, false, nullptr, nullptr, {}},
      {"no protective MBR", part_fixture_gptnombr, "sde", 8192, 16, false, nullptr, nullptr, {}},
      {"no protective MBR with \"gpt\"",
       part_fixture_gptnombr,
       "sde",
       8192,
       16,
       true,
       " sde: sde1",
       nullptr,
       {{1, 2048, 2048}}},
      {"a looping chain",
       part_fixture_loop,
       "sdf",
       4096,
       16,
       false,
       " sdf: sdf1 < >",
       nullptr,
       {{1, 2048, 2}}},
      {"a FAT medium without a table", part_fixture_fat, "sdf", 4096, 16, false, " sdf:", nullptr, {}},
      {"an AIX label", part_fixture_aix, "sdf", 4096, 16, false, nullptr, nullptr, {}},
  };
  for (const scan_case &c : cases) {
    // Has to be set before the disk is created, because the scan runs during creation.
    force_gpt = c.gpt_option;
    u64 seq = log_seq_now();
    test_disk_config cfg;
    cfg.sectors = c.sectors;
    cfg.minors = c.minors;
    cfg.name = c.name;
    cfg.fixture = c.fixture;
    test_disk *td = test_disk_create(cfg);
    // Reset before the skip below can return, so that later tests do not inherit the option.
    force_gpt = false;
    if (!td) SELFTEST_SKIP("no memory for a test disk");
    char got[160], want[160];
    parts_text(td->disk, got, sizeof got);
    want_text(c.parts, want, sizeof want);
    // Names the failing case, which the comparison below cannot do by itself.
    if (strcmp(got, want) != 0) printk("# %s: partitions %s, expected %s\n", c.what, got, want);
    EXPECT_STREQ(got, want);
    char head[40];
    snprintf(head, sizeof head, " %s:", c.name);
    if (c.line) {
      // The line is searched for as part of a message, so " sdf:" alone would also match a line
      // with partitions; the comparison of the partition texts above rules that out.
      EXPECT_EQ(logged_since(seq, c.line), 1);
    } else {
      // With no line expected, not even its beginning with the disk's name may appear.
      EXPECT_EQ(logged_since(seq, head), 0);
    }
    if (c.also) EXPECT_EQ(logged_since(seq, c.also), 1);
    // Several cases use the same disk name, so each disk has to go before the next is created.
    test_disk_destroy(td);
  }
}

// Checks the names and identifiers read from a GUID and an MS-DOS table, then how the partitions
// of the latter appear in sysfs and procfs.
SELFTEST(partitions, metadata_of_the_tables) {
  test_disk_config cfg;
  cfg.sectors = 8192;
  cfg.minors = 16;
  cfg.name = "sdg";
  cfg.fixture = part_fixture_gpt;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  disk_partition *p = disk_get_part(td->disk, 1);
  ASSERT_TRUE(p && p->info);
  EXPECT_STREQ(p->info->volname, "root");
  EXPECT_STREQ(p->info->uuid, "01234567-89ab-cdef-0123-456789abcdef");
  // The reference from disk_get_part() is given back before the disk is destroyed.
  disk_put_part(p);
  test_disk_destroy(td);

  // The name sdg and the 16 minors carry over from the first disk, which is gone by now.
  cfg.sectors = 4096;
  cfg.fixture = part_fixture_dos2;
  td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  p = disk_get_part(td->disk, 2);
  ASSERT_TRUE(p && p->info);
  // An MS-DOS partition has no identifier of its own: this is the disk's signature, a hyphen and
  // the partition number in two digits.
  EXPECT_STREQ(p->info->uuid, "0a1b2c3d-02");
  EXPECT_STREQ(p->info->volname, "");
  EXPECT_STREQ(dev_name(part_to_dev(p)), "sdg2");
  disk_put_part(p);
  // Each partition in /sys/block and in the listings.
  static char text[2048];
  char want[96];
  ASSERT_TRUE(sysfs_mount_once() == 0);
  {
    EXPECT_STREQ(file_text("/sys/block/sdg/sdg2/start", text, sizeof text), "3072\n");
    EXPECT_STREQ(file_text("/sys/block/sdg/sdg2/size", text, sizeof text), "1024\n");
    EXPECT_STREQ(file_text("/sys/block/sdg/sdg2/partition", text, sizeof text), "2\n");
  }
  ASSERT_TRUE(procfs_mount_once() == 0);
  {
    // The listing counts in 1 KiB blocks, so the 1024 sectors that sysfs shows appear as 512 here.
    // The minor is the disk's first one plus the partition number.
    snprintf(want, sizeof want, "%4d  %7d %10llu sdg2\n", td->disk->major, td->disk->first_minor + 2, 512ull);
    EXPECT_TRUE(strstr(file_text("/proc/partitions", text, sizeof text), want) != nullptr);
    // The space after the name keeps a longer name such as sdg10 from matching; the counters are
    // not compared.
    snprintf(want, sizeof want, "%4d %7d sdg1 ", td->disk->major, td->disk->first_minor + 1);
    EXPECT_TRUE(strstr(file_text("/proc/diskstats", text, sizeof text), want) != nullptr);
  }
  test_disk_destroy(td);
}

// Changes the RAM disk's data under an open device and rescans it each time: table erased, sector
// unreadable, table restored, partition busy.
SELFTEST(partitions, rescans_of_an_open_disk) {
  test_disk_config cfg;
  cfg.sectors = 4096;
  cfg.minors = 16;
  cfg.name = "sdh";
  cfg.fixture = part_fixture_dos2;
  test_disk *td = test_disk_create(cfg);
  if (!td) SELFTEST_SKIP("no memory for a test disk");
  block_device *bdev = test_disk_open(td);
  ASSERT_TRUE(bdev != nullptr);
  char got[160];

  // The table changes on the medium: a rescan follows it.
  memset(td->data, 0, 512);
  // The data was changed behind the block device's page cache; without dropping the cached pages
  // the rescan could still see the old table.
  kill_bdev(bdev);
  mutex_lock(&bdev->bd_mutex);
  // The caller holds bd_mutex around each rescan. A medium without a table is no error: the result
  // is 0 and the old partitions are gone.
  EXPECT_EQ(disk_rescan_partitions(td->disk, bdev), 0);
  mutex_unlock(&bdev->bd_mutex);
  parts_text(td->disk, got, sizeof got);
  EXPECT_STREQ(got, "");

  // Sector 0 unreadable: the line says so and the rescan fails with -EIO.
  td->fail_sector = 0;
  td->fail_error = -EIO;
  // The pages cached by the last rescan have to go too, or sector 0 would not be read again and
  // the error would not show.
  kill_bdev(bdev);
  u64 seq = log_seq_now();
  mutex_lock(&bdev->bd_mutex);
  EXPECT_EQ(disk_rescan_partitions(td->disk, bdev), -EIO);
  mutex_unlock(&bdev->bd_mutex);
  EXPECT_EQ(logged_since(seq, " sdh: unable to read partition table"), 1);
  // Ends the simulated failure, so that the following rescans can read the table.
  td->fail_error = 0;

  // A partition in use keeps the table.
  const u8 *f = part_fixture_dos2 + 4;
  // The image of sector 0 begins at byte 8 of the fixture: f is already 4 bytes in, and 4 more are
  // skipped.
  memcpy(td->data, f + 4, 512);
  kill_bdev(bdev);
  mutex_lock(&bdev->bd_mutex);
  EXPECT_EQ(disk_rescan_partitions(td->disk, bdev), 0);
  mutex_unlock(&bdev->bd_mutex);
  parts_text(td->disk, got, sizeof got);
  EXPECT_STREQ(got, "1:2048:1024 2:3072:1024");
  block_device *part = bdget_disk(td->disk, 1);
  ASSERT_TRUE(part != nullptr);
  // Opening partition 1 is what makes the next rescan fail with -EBUSY.
  ASSERT_TRUE(blkdev_get(part, FMODE_READ, nullptr) == 0);
  mutex_lock(&bdev->bd_mutex);
  EXPECT_EQ(disk_rescan_partitions(td->disk, bdev), -EBUSY);
  mutex_unlock(&bdev->bd_mutex);
  blkdev_put(part, FMODE_READ);
  // The refused rescan must have removed neither partition, not even the second, which nobody had
  // open.
  parts_text(td->disk, got, sizeof got);
  EXPECT_STREQ(got, "1:2048:1024 2:3072:1024");
  blkdev_put(bdev, FMODE_READ | FMODE_WRITE);
  test_disk_destroy(td);
}
