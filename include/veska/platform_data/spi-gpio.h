// Board description of an SPI bus bit-banged on GPIO lines ("spi_gpio"),
// for its driver outside the image.
#pragma once
#include <veska/types.h>

struct spi_gpio_platform_data {
  unsigned sck;
  unsigned long mosi;
  unsigned long miso;
  u16 num_chipselect;
};
