// Platform data of the NAND controller "ar934x-nfc" (a module outside the
// kernel): the record is its format.
#pragma once
#include <veska/mtd.h>
#include <veska/types.h>

struct ar934x_nfc_platform_data {
  const char *name;
  const mtd_part_spec *parts;
  int nr_parts;
  u8 swap_dma;
  u32 ecc_mode;
  void (*hw_reset)(bool active);
  u32 reserved;
  // Called with the driver's flash record after the chip scan.
  int (*scan_fixup)(void *mtd);
};
