// Fuzz target for the flash partition parsers: each input is a flash image
// (its first byte picks the geometry and the parser) read through a fake
// MTD device; the parsers must decline or return tables whose entries lie
// inside the device (those whose sizes come straight from a boot loader's
// table are only checked for faults: registration truncates them).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host_shim.h"

#include <veska/errno.h>
#include <veska/moduleparam.h>
#include <veska/mtd.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../drivers/mtd/parsers/parsers.h"

#define CHECK(cond)                                                      \
  do {                                                                   \
    if (!(cond)) {                                                       \
      __builtin_printf("check failed: %s (line %d)\n", #cond, __LINE__); \
      __builtin_abort();                                                 \
    }                                                                    \
  } while (0)

const param_ops param_ops_int = {};

namespace {
const uint8_t *g_image;
size_t g_len;
}  // namespace

// The device reads the input; beyond its end the flash is erased.
int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (from < 0 || (u64)from >= mtd->size || len > mtd->size - (u64)from) return -EINVAL;
  for (size_t i = 0; i < len; i++) {
    u64 at = (u64)from + i;
    buf[i] = at < g_len ? g_image[at] : 0xff;
  }
  *retlen = len;
  return 0;
}
int mtd_block_isbad(mtd_device *, loff_t) { return 0; }
mtd_device *mtdpart_get_master(const mtd_device *mtd) { return const_cast<mtd_device *>(mtd); }
u64 mtdpart_get_offset(const mtd_device *) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t sel = data[0];
  g_image = data + 1;
  g_len = size - 1;
  static mtd_part_parser *const checked[] = {&tplink_parser, &tplink64k_parser, &cybertan_parser,
                                             &mtdsplit_squashfs_parser, &mtdsplit_seama_parser,
                                             &mtdsplit_uimage_parser, &mtdsplit_netgear_parser,
                                             &mtdsplit_edimax_parser, &mtdsplit_lzma_parser, &mtdsplit_wrgg_parser};
  static mtd_part_parser *const raw[] = {&redboot_parser, &myloader_parser};
  constexpr unsigned n_checked = sizeof checked / sizeof checked[0], n_raw = sizeof raw / sizeof raw[0];
  unsigned pick = sel % (n_checked + n_raw);
  mtd_device mtd = {};
  mtd.name = "fuzz";
  mtd.erasesize = (sel & 0x80) ? 0x10000 : 0x1000;
  // Sizes that cover the input and some that cut it short.
  u64 sizes[] = {0x20000, 0x40000, 0x400000, 0x1000000};
  mtd.size = sizes[(sel >> 5) & 3];
  mtd.writesize = 1;
  mtd.flags = MTD_CAP_NORFLASH;
  redboot_directory = -2;
  mtd_part_parser *p = pick < n_checked ? checked[pick] : raw[pick - n_checked];
  const mtd_part_spec *parts = nullptr;
  int n = p->parse_fn(&mtd, &parts, nullptr);
  if (n > 0) {
    CHECK(parts != nullptr);
    for (int i = 0; i < n; i++) {
      CHECK(parts[i].name != nullptr);
      (void)strlen(parts[i].name);
      if (pick < n_checked) {
        CHECK(parts[i].offset < mtd.size);
        CHECK(parts[i].size <= mtd.size - parts[i].offset);
      }
    }
    // A firmware header never puts "rootfs" over the calibration data.
    if (p == &tplink_parser || p == &tplink64k_parser || p == &cybertan_parser) {
      for (int i = 0; i < n; i++) {
        if (strcmp(parts[i].name, "rootfs") == 0) CHECK(parts[i].offset + parts[i].size <= mtd.size - 0x10000);
      }
    }
    kfree(parts);
  } else {
    CHECK(n == 0 || parts == nullptr);
  }
  return 0;
}
