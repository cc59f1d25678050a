// "MyLoader": the boot loader's partition table, in one of the first
// blocks after the loader itself.
#include <veska/byteorder.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "parsers.h"

namespace {

// Turns the boot loader's on-flash table into a partition list for the MTD core. One buffer
// receives each candidate table while the search steps through the flash; once the magic matches,
// the used slots are counted and copied behind two fixed entries for the loader and the table's
// own block. The table buffer is freed before returning, and a positive return hands the new array
// to the caller through pparts.
constexpr u32 MYLO_MAGIC_PARTITIONS = 0x20021103;
constexpr int MYLO_MAX_PARTITIONS = 8;
constexpr size_t PART_NAME_LEN = 32;

struct mylo_partition {
  le16 flags;
  le16 type;  // 0: free
  le32 addr;
  le32 size;
  le32 param;
};
struct mylo_partition_table {
  le32 magic;
  u8 reserved[12];
  mylo_partition partitions[MYLO_MAX_PARTITIONS];
  char names[MYLO_MAX_PARTITIONS][PART_NAME_LEN];
};
// Header 16 bytes, 8 slots of 16 bytes, 8 names of 32 bytes: 16 + 128 + 256 = 400, with the names
// at 144.
static_assert(sizeof(mylo_partition_table) == 400);
static_assert(__builtin_offsetof(mylo_partition_table, names) == 144);

int myloader_parse_partitions(mtd_device *master, const mtd_part_spec **pparts, mtd_parser_hints *) {
  u32 blocklen = master->erasesize < 0x10000 ? 0x10000 : master->erasesize;
  mylo_partition_table *tab = static_cast<mylo_partition_table *>(kmalloc(sizeof *tab, GFP_KERNEL));
  if (!tab) return -ENOMEM;
  u64 offset;
  bool found = false;
  // Four blocks are tried, beginning one block in. With 4 KiB erase blocks the step is still
  // 0x10000, so the reads go to 0x10000, 0x20000, 0x30000 and 0x40000.
  for (offset = blocklen; offset <= 4ULL * blocklen; offset += blocklen) {
    pr_debug("%s: searching for MyLoader partition table at offset 0x%lx\n", master->name, (unsigned long)offset);
    size_t got;
    int err = mtd_read(master, (loff_t)offset, sizeof *tab, &got, reinterpret_cast<u8 *>(tab));
    if (err) {
      kfree(tab);
      return err;
    }
    if (got != sizeof *tab) {
      kfree(tab);
      return -EIO;
    }
    if (le32_to_cpu(tab->magic) == MYLO_MAGIC_PARTITIONS) {
      found = true;
      break;
    }
  }
  if (!found) {
    pr_debug("%s: no MyLoader partition table found\n", master->name);
    kfree(tab);
    return 0;
  }
  int num_parts = 2;
  for (const auto &p : tab->partitions) num_parts += le16_to_cpu(p.type) != 0;
  // The array and its names share one allocation, so freeing the array frees the names too.
  auto *parts = static_cast<mtd_part_spec *>(
      kzalloc((sizeof(mtd_part_spec) + PART_NAME_LEN) * (size_t)num_parts, GFP_KERNEL));
  if (!parts) {
    kfree(tab);
    return -ENOMEM;
  }
  char *names = reinterpret_cast<char *>(parts + num_parts);
  parts[0] = {.name = "myloader", .size = offset, .offset = 0, .mask_flags = MTD_FLAG_WRITEABLE};
  parts[1] = {.name = "partition_table", .size = blocklen, .offset = offset, .mask_flags = MTD_FLAG_WRITEABLE};
  int n = 2;
  for (int i = 0; i < MYLO_MAX_PARTITIONS; i++) {
    const mylo_partition &p = tab->partitions[i];
    if (le16_to_cpu(p.type) == 0) continue;
    char *name = names + (size_t)(n - 2) * PART_NAME_LEN;
    u8 first = (u8)tab->names[i][0];
    // A first byte of 0 or 0xff means the slot has no stored name; slot 3 then becomes
    // "partition3". The number is the slot's, not the position in the result.
    if (first != 0 && first != 0xff) {
      memcpy(name, tab->names[i], PART_NAME_LEN - 1);
      name[PART_NAME_LEN - 1] = 0;
    } else {
      snprintf(name, PART_NAME_LEN, "partition%d", i);
    }
    parts[n].name = name;
    parts[n].offset = le32_to_cpu(p.addr);
    parts[n].size = le32_to_cpu(p.size);
    n++;
  }
  kfree(tab);
  *pparts = parts;
  return num_parts;
}

}  // namespace

mtd_part_parser myloader_parser = {
    .list = {}, .owner = nullptr, .name = "MyLoader", .parse_fn = myloader_parse_partitions, .type = 0};
