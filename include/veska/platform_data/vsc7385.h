// Board description of a VSC7385/VSC7395 switch on an SPI chip select
// ("spi-vsc7385"): how to reset it, the microcode it loads and the two
// configuration words the board hands its driver as they stand.
#pragma once
#include <veska/types.h>

struct vsc7385_platform_data {
  void (*reset)();
  const char *ucode_name;
  u32 config[2];
};
