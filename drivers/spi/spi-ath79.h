// The SoC SPI controller driver's private record, shared with its self-tests.
#pragma once
#include <veska/spi_bitbang.h>

struct clk;

struct ath79_spi_priv {
  spi_bitbang_ctl bitbang;
  u32 ioc_base;  // what the I/O-control register was last written with
  u32 reg_ctrl;
  volatile u8 *base;
  clk *clk_;
  unsigned rrw_delay;  // ns one register access takes
};
static_assert(offsetof(ath79_spi_priv, bitbang) == 0, "the bit-bang layer finds its record first");

// The time one register access takes at this AHB rate, in ns (0 for no rate).
unsigned ath79_spi_rrw_delay(unsigned long ahb_hz);
