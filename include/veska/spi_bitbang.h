// The bit-bang layer: turns the core queue's per-transfer calls into calls
// of a word operation that shifts one word through a controller's pins, one
// for each clock mode. Its record comes first in a driver's private area.
#pragma once
#include <veska/mutex.h>
#include <veska/spi.h>

struct spi_bitbang_ctl {
  // Guards `busy` against the setup of another device while a message runs.
  mutex lock;
  u8 busy;
  u8 use_dma;
  u8 flags;  // further device mode bits the controller supports
  spi_master *master;
  int (*setup_transfer)(spi_device *spi, spi_xfer *t);
  void (*chipselect)(spi_device *spi, int is_on);
  int (*txrx_bufs)(spi_device *spi, spi_xfer *t);
  // Indexed by clock mode (CPHA | CPOL): (device, half period in ns, word, bits) -> word read.
  u32 (*txrx_word[4])(spi_device *spi, unsigned nsecs, u32 word, u8 bits);
};

constexpr int BITBANG_CS_ACTIVE = 1;
constexpr int BITBANG_CS_INACTIVE = 0;

// Per device, kept as its controller state.
struct spi_bitbang_dev_state {
  unsigned nsecs;  // half clock period
  u32 (*txrx_word)(spi_device *spi, unsigned nsecs, u32 word, u8 bits);
  unsigned (*txrx_bufs)(spi_device *spi, u32 (*txrx_word)(spi_device *, unsigned, u32, u8), unsigned nsecs,
                        spi_xfer *t);
};

[[nodiscard]] int spi_bitbang_start(spi_bitbang_ctl *bitbang);
void spi_bitbang_stop(spi_bitbang_ctl *bitbang);
[[nodiscard]] int spi_bitbang_setup(spi_device *spi);
void spi_bitbang_cleanup(spi_device *spi);
[[nodiscard]] int spi_bitbang_setup_transfer(spi_device *spi, spi_xfer *t);
