// Platform data of the NAND controller "ar934x-nfc" (a module outside the
// kernel): the record is its format.
#pragma once
#include <veska/mtd.h>
#include <veska/types.h>

// What a board's post-scan hook sees of the driver's records: the flash
// record begins with a reference to the chip record, whose ECC step size,
// strength and spare-area layout the hook may replace.
struct ar934x_nfc_oob_free {
  u32 offset, length;
};
struct ar934x_nfc_ecc_layout {
  u32 eccbytes;
  u32 eccpos[64];
  u32 oobavail;
  ar934x_nfc_oob_free oobfree[8];
};
struct ar934x_nfc_chip {
  u32 ecc_size;      // bytes per ECC step
  u32 ecc_strength;  // correctable bits per step
  const ar934x_nfc_ecc_layout *ecc_layout;
};
struct ar934x_nfc_mtd {
  ar934x_nfc_chip *chip;
};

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
