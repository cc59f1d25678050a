// The bit-bang layer: per-device word operations and buffer loops chosen at
// setup, chip-select timing, and the controller hooks that run each transfer
// through them.
#include <veska/spi_bitbang.h>

#include <veska/delay.h>
#include <veska/errno.h>
#include <veska/slab.h>

namespace {

using txrx_word_fn = u32 (*)(spi_device *, unsigned, u32, u8);

// The loops move the words in native order: bytes, halfwords or words.
template <typename W> unsigned bitbang_txrx(spi_device *spi, txrx_word_fn txrx_word, unsigned ns, spi_xfer *t) {
  u8 bits = t->bits_per_word;
  unsigned count = t->len;
  const W *tx = (const W *)t->tx_buf;
  W *rx = (W *)t->rx_buf;
  while (count >= sizeof(W)) {
    W word = tx ? *tx++ : 0;
    word = (W)txrx_word(spi, ns, word, bits);
    if (rx) *rx++ = word;
    count -= sizeof(W);
  }
  return t->len - count;
}

spi_bitbang_ctl *bitbang_of(spi_device *spi) { return (spi_bitbang_ctl *)spi_master_get_devdata(spi->master); }

int spi_bitbang_bufs(spi_device *spi, spi_xfer *t) {
  spi_bitbang_dev_state *cs = (spi_bitbang_dev_state *)spi->controller_state;
  return (int)cs->txrx_bufs(spi, cs->txrx_word, cs->nsecs, t);
}

int spi_bitbang_prepare_hardware(spi_master *master) {
  spi_bitbang_ctl *bitbang = (spi_bitbang_ctl *)spi_master_get_devdata(master);
  mutex_guard g(&bitbang->lock);
  bitbang->busy = 1;
  return 0;
}

int spi_bitbang_unprepare_hardware(spi_master *master) {
  spi_bitbang_ctl *bitbang = (spi_bitbang_ctl *)spi_master_get_devdata(master);
  mutex_guard g(&bitbang->lock);
  bitbang->busy = 0;
  return 0;
}

int spi_bitbang_transfer_one(spi_master *master, spi_device *spi, spi_xfer *transfer) {
  spi_bitbang_ctl *bitbang = (spi_bitbang_ctl *)spi_master_get_devdata(master);
  int status = 0;
  if (bitbang->setup_transfer) status = bitbang->setup_transfer(spi, transfer);
  if (status >= 0 && transfer->len) {
    status = bitbang->txrx_bufs(spi, transfer);
    if (status == (int)transfer->len)
      status = 0;
    else if (status >= 0)
      status = -EREMOTEIO;
  }
  // Done already: the core never has to wait for this transfer.
  spi_finalize_current_transfer(master);
  return status;
}

void spi_bitbang_set_cs(spi_device *spi, bool enable) {
  spi_bitbang_ctl *bitbang = bitbang_of(spi);
  // The line level the core asks for is active at the device's polarity.
  bool active = enable == ((spi->mode & SPI_CS_HIGH) != 0);
  ndelay(100);
  bitbang->chipselect(spi, active ? BITBANG_CS_ACTIVE : BITBANG_CS_INACTIVE);
  ndelay(100);
}

}  // namespace

int spi_bitbang_setup_transfer(spi_device *spi, spi_xfer *t) {
  spi_bitbang_dev_state *cs = (spi_bitbang_dev_state *)spi->controller_state;
  u8 bits_per_word = t ? t->bits_per_word : 0;
  u32 hz = t ? t->speed_hz : 0;
  if (!bits_per_word) bits_per_word = spi->bits_per_word;
  if (bits_per_word <= 8)
    cs->txrx_bufs = bitbang_txrx<u8>;
  else if (bits_per_word <= 16)
    cs->txrx_bufs = bitbang_txrx<u16>;
  else if (bits_per_word <= 32)
    cs->txrx_bufs = bitbang_txrx<u32>;
  else
    return -EINVAL;
  if (!hz) hz = spi->max_speed_hz;
  if (hz) {
    cs->nsecs = (1000000000 / 2) / hz;
    if (cs->nsecs > (5000000)) return -EINVAL;  // slower than 100 Hz
  }
  return 0;
}

int spi_bitbang_setup(spi_device *spi) {
  spi_bitbang_ctl *bitbang = bitbang_of(spi);
  spi_bitbang_dev_state *cs = (spi_bitbang_dev_state *)spi->controller_state;
  if (!cs) {
    cs = (spi_bitbang_dev_state *)kzalloc(sizeof *cs, GFP_KERNEL);
    if (!cs) return -ENOMEM;
    spi->controller_state = cs;
  }
  cs->txrx_word = bitbang->txrx_word[spi->mode & (SPI_CPOL | SPI_CPHA)];
  if (!cs->txrx_word) return -EINVAL;
  if (bitbang->setup_transfer) {
    int retval = bitbang->setup_transfer(spi, nullptr);
    if (retval < 0) return retval;
  }
  mutex_guard g(&bitbang->lock);
  if (!bitbang->busy) {
    bitbang->chipselect(spi, BITBANG_CS_INACTIVE);
    ndelay(cs->nsecs);
  }
  return 0;
}

void spi_bitbang_cleanup(spi_device *spi) {
  kfree(spi->controller_state);
  spi->controller_state = nullptr;
}

int spi_bitbang_start(spi_bitbang_ctl *bitbang) {
  spi_master *master = bitbang->master;
  if (!master || !bitbang->chipselect) return -EINVAL;
  mutex_init(&bitbang->lock);
  if (!master->mode_bits) master->mode_bits = SPI_CPOL | SPI_CPHA | bitbang->flags;
  if (master->transfer || master->transfer_one_message) return -EINVAL;
  master->prepare_transfer_hardware = spi_bitbang_prepare_hardware;
  master->unprepare_transfer_hardware = spi_bitbang_unprepare_hardware;
  master->transfer_one = spi_bitbang_transfer_one;
  master->set_cs = spi_bitbang_set_cs;
  if (!bitbang->txrx_bufs) {
    bitbang->use_dma = 0;
    bitbang->txrx_bufs = spi_bitbang_bufs;
    if (!master->setup) {
      if (!bitbang->setup_transfer) bitbang->setup_transfer = spi_bitbang_setup_transfer;
      master->setup = spi_bitbang_setup;
      master->cleanup = spi_bitbang_cleanup;
    }
  }
  // The layer keeps its own reference for as long as the controller runs.
  int ret = spi_register_master(spi_master_get(master));
  if (ret) spi_master_put(master);
  return ret;
}

void spi_bitbang_stop(spi_bitbang_ctl *bitbang) { spi_unregister_master(bitbang->master); }
