// Platform data of an SD/MMC card slot on an SPI bus ("mmc_spi", a driver
// outside the kernel): what board code tells it about the slot's lines and
// supplies. Fields a board leaves zero are unused.
#pragma once
#include <veska/types.h>

// The card-detect line is given.
constexpr u32 MMC_SPI_USE_CD_GPIO = 1u << 0;

struct mmc_spi_platform_data {
  u32 flags;
  unsigned cd_gpio;      // card-detect line
  unsigned cd_debounce;  // its debounce time, ms
  unsigned ro_gpio;      // write-protect line
  u32 caps;              // host capability bits
  u32 caps2;
  u32 ocr_mask;  // the supply voltages offered
};
