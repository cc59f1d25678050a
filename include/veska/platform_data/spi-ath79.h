// Platform data of the SoC SPI controller "ath79-spi".
#pragma once
#include <veska/types.h>

struct ath79_spi_platform_data {
  unsigned bus_num;
  unsigned num_chipselect;
  int *cs_gpios;  // one GPIO per chip select, or none
};
