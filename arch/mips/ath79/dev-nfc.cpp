// The NAND flash controller of AR934x and QCA955x: its device with the
// board's mode and post-scan hook, and the reset hooks its driver calls.
#include <veska/delay.h>
#include <veska/ioport.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-board.h>

namespace {

constexpr u32 AR934X_NFC_BASE = 0x1b000000, QCA955X_NFC_BASE = 0x1b800000;
constexpr u32 ATH79_MISC_IRQ_NFC = 8 + 21;
constexpr u32 RST_NANDF = 1u << 14, RST_NANDF_AR934X_AUX = 1u << 12;

constinit ar934x_nfc_platform_data ath79_nfc_data = {};

}  // namespace

void ath79_nfc_reset_ar934x(bool active) {
  if (active) {
    ath79_device_reset_set(RST_NANDF);
    udelay(100);
    ath79_device_reset_set(RST_NANDF_AR934X_AUX);
    udelay(250);
  } else {
    ath79_device_reset_clear(RST_NANDF_AR934X_AUX);
    udelay(250);
    ath79_device_reset_clear(RST_NANDF);
    udelay(100);
  }
}

void ath79_nfc_reset_qca955x(bool active) {
  if (active) {
    ath79_device_reset_set(RST_NANDF);
    udelay(250);
  } else {
    ath79_device_reset_clear(RST_NANDF);
    udelay(100);
  }
}

// 2048-byte pages with 64 spare bytes: four 7-byte codes behind the
// bad-block marker and the first free bytes, the rest of the spare area
// free.
const ar934x_nfc_ecc_layout ath79_nfc_board_ecc_layout = {
    .eccbytes = 28,
    .eccpos = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
               34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47},
    .oobavail = 34,
    .oobfree = {{.offset = 2, .length = 18}, {.offset = 48, .length = 16}}};

int ath79_nfc_fixup_board(void *mtd) {
  ar934x_nfc_chip *chip = ((ar934x_nfc_mtd *)mtd)->chip;
  chip->ecc_size = 512;
  chip->ecc_strength = 4;
  chip->ecc_layout = &ath79_nfc_board_ecc_layout;
  return 0;
}

void __init ath79_nfc_set_mode(u32 mode) { ath79_nfc_data.ecc_mode = mode; }
void __init ath79_nfc_set_fixup_hook(int (*hook)(void *mtd)) { ath79_nfc_data.scan_fixup = hook; }

int __init ath79_add_nand_controller() {
  u32 base;
  if (soc_is_ar934x()) {
    ath79_nfc_data.hw_reset = ath79_nfc_reset_ar934x;
    base = AR934X_NFC_BASE;
  } else if (soc_is_qca955x()) {
    ath79_nfc_data.hw_reset = ath79_nfc_reset_qca955x;
    base = QCA955X_NFC_BASE;
  } else {
    return -ENODEV;
  }
  resource res[2];
  memset(res, 0, sizeof res);
  res[0] = {.start = base + 0x200, .end = base + 0x2b7, .name = nullptr, .flags = IORESOURCE_MEM};
  res[1] = {.start = ATH79_MISC_IRQ_NFC, .end = ATH79_MISC_IRQ_NFC, .name = nullptr, .flags = IORESOURCE_IRQ};
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "ar934x-nfc", .id = -1, .res = res,
                               .num_res = 2, .data = &ath79_nfc_data, .size_data = sizeof ath79_nfc_data,
                               .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&info);
  return IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}
