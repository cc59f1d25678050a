// Root device names against a small set of disks standing in for the block
// layer: whole-disk names, partitions by number, the "p" separator, the
// numeric forms and PARTUUID= with and without an offset.
#include <gtest/gtest.h>

#include <string>
#include <veska/string.h>

#include "host_shim.h"

#include <veska/kdev_t.h>
#include <veska/root_dev.h>

namespace {

struct fake_part {
  const char *disk;
  int partno;
  dev_t dev;
  const char *uuid;
};

const fake_part parts[] = {
    {"mtdblock2", 0, MKDEV(31, 2), nullptr},
    {"hd", 0, MKDEV(3, 0), nullptr},
    {"hd", 3, MKDEV(3, 3), nullptr},
    {"mmcblk0", 0, MKDEV(179, 0), nullptr},
    {"mmcblk0", 1, MKDEV(179, 1), "1234abcd-01"},
    {"mmcblk0", 2, MKDEV(179, 2), "1234abcd-02"},
    {"sda", 0, MKDEV(8, 0), nullptr},
    {"sda", 1, MKDEV(8, 1), "00c0ffee-01"},
    {"cciss!c0d0", 1, MKDEV(104, 1), nullptr},
};

}  // namespace

dev_t blk_lookup_devt(const char *name, int partno) {
  for (const fake_part &p : parts)
    if (std::string(p.disk) == name && p.partno == partno) return p.dev;
  return 0;
}

dev_t blk_lookup_partuuid(const char *uuid, size_t len, bool has_offset, int offset) {
  for (const fake_part &p : parts) {
    if (!p.uuid || strncasecmp(p.uuid, uuid, len) != 0) continue;
    if (!has_offset) return p.dev;
    return blk_lookup_devt(p.disk, p.partno + offset);
  }
  return 0;
}

namespace {

TEST(NameToDev, TableOfRootNames) {
  struct {
    const char *name;
    dev_t want;
  } cases[] = {
      {"/dev/mtdblock2", MKDEV(31, 2)},  // the whole name is a disk
      {"/dev/hd3", MKDEV(3, 3)},         // else partition 3 of "hd"
      {"1f02", MKDEV(31, 2)},            // the external form in hex
      {"31:2", MKDEV(31, 2)},
      {"31:2:9", MKDEV(31, 2)},  // a third number is ignored
      {"b301", MKDEV(179, 1)},
      {"10b300", MKDEV(179, 256)},  // minor bits 8-19 live at 20-31
      {"4096:0", 0},                // the major has 12 bits
      {"1:1048576", 0},             // the minor 20
      {"31:2x", 0},
      {"1f02x", 0},
      {"mtd:rootfs", 0},
      {"/dev/mmcblk0p1", MKDEV(179, 1)},  // the 'p' dropped
      {"/dev/mmcblk0p3", 0},
      {"/dev/sda", MKDEV(8, 0)},
      {"/dev/sda1", MKDEV(8, 1)},
      {"/dev/sda0", 0},  // digits starting with 0
      {"/dev/sdb1", 0},
      {"/dev/123", 0},  // nothing but digits
      {"/dev/cciss/c0d0", 0},
      {"/dev/cciss/c0d0p1", MKDEV(104, 1)},  // '/' looked up as '!'
      {"/dev/nfs", MKDEV(0, 255)},
      {"/dev/ram", MKDEV(1, 0)},
      {"/dev/0123456789012345678901234567890", 0},   // 31 characters: looked up
      {"/dev/01234567890123456789012345678901", 0},  // 32: refused before
      {"PARTUUID=1234ABCD-02", MKDEV(179, 2)},
      {"PARTUUID=1234abcd-01/PARTNROFF=1", MKDEV(179, 2)},
      {"PARTUUID=1234abcd-02/PARTNROFF=1", 0},  // no partition 3
      {"PARTUUID=00c0ffee", MKDEV(8, 1)},       // a prefix of the id matches
      {"PARTUUID=deadbeef-01", 0},
  };
  for (auto &c : cases) EXPECT_EQ(name_to_dev_t(c.name), c.want) << c.name;
}

TEST(NameToDev, MalformedPartuuidIsReportedAndStopsTheWait) {
  const char *bad[] = {"PARTUUID=", "PARTUUID=/PARTNROFF=1", "PARTUUID=1234abcd-01/PARTNROFF=1x",
                       "PARTUUID=1234abcd-01/"};
  for (const char *name : bad) {
    host_log_clear();
    root_wait_flag = 1;
    EXPECT_EQ(name_to_dev_t(name), 0u) << name;
    EXPECT_EQ(root_wait_flag, 0) << name;
    EXPECT_EQ(host_log(),
              "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%d]\n"
              "Disabling rootwait; root= is invalid.\n")
        << name;
  }
  host_log_clear();
  EXPECT_EQ(name_to_dev_t("PARTUUID="), 0u);
  EXPECT_EQ(host_log().find("Disabling"), std::string::npos);
}

}  // namespace
