// Root device names to device numbers. Disks are the block layer's: it
// answers by disk name and partition number, and finds partitions by their
// table's unique id.
#include <veska/ctype.h>
#include <veska/kdev_t.h>
#include <veska/kstrtox.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <veska/string.h>

// The block layer's side. blk_lookup_devt: the disk named (with '/' as
// '!') and its partition; blk_lookup_partuuid: the partition whose unique
// id begins with the `len` characters of `uuid` (case ignored), or with an
// offset the partition `offset` numbers further on the same disk. Both 0
// when there is no such device. Declared here as well as in genhd.h: this
// file is also built for the host, where genhd.h cannot be included (it
// reaches the architecture's page header), and the host tests supply them.
dev_t blk_lookup_devt(const char *name, int partno);
dev_t blk_lookup_partuuid(const char *uuid, size_t len, bool has_offset, int offset);

int root_wait_flag;

namespace {

dev_t lookup(const char *name, int partno) { return blk_lookup_devt(name, partno); }

dev_t devt_from_partuuid(const char *uuid_str) {
  const char *slash = strchr(uuid_str, '/');
  size_t len = slash ? (size_t)(slash - uuid_str) : strlen(uuid_str);
  int offset = 0;
  bool has_offset = false;
  if (slash) {
    char tail;
    // An offset and nothing after it.
    if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &tail) != 1) goto bad;
    has_offset = true;
  }
  if (len == 0) goto bad;
  return blk_lookup_partuuid(uuid_str, len, has_offset, offset);
bad:
  printk(KERN_ERR "VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
  if (root_wait_flag) printk(KERN_ERR "Disabling rootwait; root= is invalid.\n");
  root_wait_flag = 0;
  return 0;
}

// "major:minor", "major:minor:ignored", or the external form in hex.
dev_t devt_from_numbers(const char *name) {
  unsigned maj, min, ignored;
  char tail;
  if (sscanf(name, "%u:%u%c", &maj, &min, &tail) == 2 ||
      sscanf(name, "%u:%u:%u:%c", &maj, &min, &ignored, &tail) == 3) {
    if (maj >= 1u << (32 - MINORBITS) || min > MINORMASK) return 0;
    return MKDEV(maj, min);
  }
  char *end;
  unsigned long v = simple_strtoul(name, &end, 16);
  if (*end) return 0;
  return new_decode_dev((u32)v);
}

}  // namespace

dev_t name_to_dev_t(const char *name) {
  if (strncmp(name, "PARTUUID=", 9) == 0) return devt_from_partuuid(name + 9);
  if (strncmp(name, "/dev/", 5) != 0) return devt_from_numbers(name);

  name += 5;
  if (strcmp(name, "nfs") == 0) return Root_NFS;
  if (strcmp(name, "ram") == 0) return Root_RAM0;
  char s[32];
  if (strlen(name) > 31) return 0;
  strcpy(s, name);
  for (char *p = s; *p; p++)
    if (*p == '/') *p = '!';
  dev_t res = lookup(s, 0);
  if (res) return res;

  // A partition: "mtdblock2" is partition 2 of "mtdblock"...
  char *p = s + strlen(s);
  char *end = p;
  while (p > s && isdigit(p[-1])) p--;
  if (p == end || p == s || *p == '0') return 0;
  int part = (int)simple_strtoul(p, nullptr, 10);
  *p = '\0';
  res = lookup(s, part);
  if (res) return res;
  // ... and "mmcblk0p1" partition 1 of "mmcblk0".
  if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p') return 0;
  p[-1] = '\0';
  return lookup(s, part);
}
