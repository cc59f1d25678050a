// The SoC's SPI controller, run by software: every clock edge and data bit
// goes through the I/O-control register, and plain reads of the flash on
// chip select 0 are handed to the controller's memory-mapped window.
#include <veska/clk.h>
#include <veska/delay.h>
#include <veska/devm_io.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/platform_data/spi-ath79.h>
#include <veska/platform_device.h>
#include <veska/spi_bitbang.h>
#include <veska/string.h>

#include "spi-ath79.h"

namespace {

constexpr u32 AR71XX_SPI_REG_FS = 0x00;
constexpr u32 AR71XX_SPI_REG_CTRL = 0x04;
constexpr u32 AR71XX_SPI_REG_IOC = 0x08;
constexpr u32 AR71XX_SPI_REG_RDS = 0x0c;
constexpr u32 AR71XX_SPI_FS_GPIO = 1u << 0;
constexpr u32 AR71XX_SPI_IOC_DO = 1u << 0;
constexpr u32 AR71XX_SPI_IOC_CLK = 1u << 8;
constexpr u32 AR71XX_SPI_IOC_CS0 = 1u << 16;

ath79_spi_priv *ath79_spidev_to_sp(spi_device *spi) { return (ath79_spi_priv *)spi_master_get_devdata(spi->master); }

inline void ath79_spi_wr(ath79_spi_priv *sp, u32 reg, u32 val) { *(volatile u32 *)(sp->base + reg) = val; }
inline u32 ath79_spi_rr(ath79_spi_priv *sp, u32 reg) { return *(volatile u32 *)(sp->base + reg); }

void ath79_spi_delay(ath79_spi_priv *sp, unsigned nsecs) {
  if (nsecs > sp->rrw_delay) ndelay(nsecs - sp->rrw_delay);
}

void ath79_spi_chipselect(spi_device *spi, int is_active) {
  ath79_spi_priv *sp = ath79_spidev_to_sp(spi);
  int cs_high = (spi->mode & SPI_CS_HIGH) ? is_active : !is_active;
  if (is_active) {
    // Clock idles at its polarity's level before the command starts.
    if (spi->mode & SPI_CPOL)
      sp->ioc_base |= AR71XX_SPI_IOC_CLK;
    else
      sp->ioc_base &= ~AR71XX_SPI_IOC_CLK;
    ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  }
  if (gpio_is_valid(spi->cs_gpio)) {
    gpio_set_value((unsigned)spi->cs_gpio, cs_high);
  } else {
    u32 cs_bit = AR71XX_SPI_IOC_CS0 << spi->chip_select;
    if (cs_high)
      sp->ioc_base |= cs_bit;
    else
      sp->ioc_base &= ~cs_bit;
    ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  }
}

void ath79_spi_enable(ath79_spi_priv *sp) {
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, AR71XX_SPI_FS_GPIO);
  sp->reg_ctrl = ath79_spi_rr(sp, AR71XX_SPI_REG_CTRL);
  sp->ioc_base = ath79_spi_rr(sp, AR71XX_SPI_REG_IOC);
}

void ath79_spi_disable(ath79_spi_priv *sp) {
  ath79_spi_wr(sp, AR71XX_SPI_REG_CTRL, sp->reg_ctrl);
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, 0);
}

int ath79_spi_setup_cs(spi_device *spi) {
  ath79_spi_priv *sp = ath79_spidev_to_sp(spi);
  if (gpio_is_valid(spi->cs_gpio)) {
    unsigned long flags = GPIOF_DIR_OUT | ((spi->mode & SPI_CS_HIGH) ? 0 : GPIOF_INIT_HIGH);
    return gpio_request_one((unsigned)spi->cs_gpio, flags, dev_name(&spi->dev));
  }
  u32 cs_bit = AR71XX_SPI_IOC_CS0 << spi->chip_select;
  if (spi->mode & SPI_CS_HIGH)
    sp->ioc_base &= ~cs_bit;
  else
    sp->ioc_base |= cs_bit;
  ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  return 0;
}

void ath79_spi_cleanup_cs(spi_device *spi) {
  if (gpio_is_valid(spi->cs_gpio)) gpio_free((unsigned)spi->cs_gpio);
}

int ath79_spi_setup(spi_device *spi) {
  bool first = !spi->controller_state;
  if (first) {
    int status = ath79_spi_setup_cs(spi);
    if (status) return status;
  }
  int status = spi_bitbang_setup(spi);
  if (status && first) ath79_spi_cleanup_cs(spi);
  return status;
}

void ath79_spi_cleanup(spi_device *spi) {
  ath79_spi_cleanup_cs(spi);
  spi_bitbang_cleanup(spi);
}

// Mode 0: data changes while the clock is low, both ends sample on the
// rising edge; most significant bit first.
u32 ath79_spi_txrx_mode0(spi_device *spi, unsigned nsecs, u32 word, u8 bits) {
  ath79_spi_priv *sp = ath79_spidev_to_sp(spi);
  volatile u32 *ioc = (volatile u32 *)(sp->base + AR71XX_SPI_REG_IOC);
  u32 out = sp->ioc_base;
  bool wait = nsecs > sp->rrw_delay;
  word <<= 32 - bits;
  for (; bits; bits--) {
    out = (word & 0x80000000u) ? sp->ioc_base | AR71XX_SPI_IOC_DO : sp->ioc_base & ~AR71XX_SPI_IOC_DO;
    *ioc = out;
    if (wait) ath79_spi_delay(sp, nsecs);
    *ioc = out | AR71XX_SPI_IOC_CLK;
    if (wait) ath79_spi_delay(sp, nsecs);
    word <<= 1;
  }
  *ioc = out;
  return ath79_spi_rr(sp, AR71XX_SPI_REG_RDS);
}

int ath79_spi_read_flash_data(spi_device *spi, spi_flash_read_msg *msg) {
  ath79_spi_priv *sp = ath79_spidev_to_sp(spi);
  // The window serves only plain 3-byte reads of the flash on chip select 0.
  if (msg->addr_width > 3 || spi->chip_select != 0 || gpio_is_valid(spi->cs_gpio)) return -EOPNOTSUPP;
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, 0);
  memcpy(msg->buf, (const void *)(sp->base + msg->from), msg->len);
  ath79_spi_wr(sp, AR71XX_SPI_REG_FS, AR71XX_SPI_FS_GPIO);
  ath79_spi_wr(sp, AR71XX_SPI_REG_IOC, sp->ioc_base);
  msg->retlen = msg->len;
  return 0;
}

int ath79_spi_probe(platform_device *pdev) {
  spi_master *master = spi_alloc_master(&pdev->dev, sizeof(ath79_spi_priv));
  if (!master) {
    dev_err(&pdev->dev, "failed to allocate spi master\n");
    return -ENOMEM;
  }
  ath79_spi_priv *sp = (ath79_spi_priv *)spi_master_get_devdata(master);
  master->dev.of_node = pdev->dev.of_node;
  platform_set_drvdata(pdev, sp);
  const ath79_spi_platform_data *pdata = (const ath79_spi_platform_data *)dev_get_platdata(&pdev->dev);
  master->bits_per_word_mask = 0xffffffffu;  // 1 to 32 bits
  master->setup = ath79_spi_setup;
  master->cleanup = ath79_spi_cleanup;
  if (pdata) {
    master->bus_num = (s16)pdata->bus_num;
    master->num_chipselect = (u16)pdata->num_chipselect;
    master->cs_gpios = pdata->cs_gpios;
  }
  master->spi_flash_read = ath79_spi_read_flash_data;
  sp->bitbang.master = master;
  sp->bitbang.chipselect = ath79_spi_chipselect;
  sp->bitbang.txrx_word[SPI_MODE_0] = ath79_spi_txrx_mode0;
  sp->bitbang.setup_transfer = spi_bitbang_setup_transfer;
  sp->bitbang.flags = SPI_CS_HIGH;

  int ret;
  unsigned long rate;
  resource *r = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!r) {
    ret = -ENOENT;
    goto err_put_master;
  }
  sp->base = (volatile u8 *)devm_ioremap(&pdev->dev, r->start, r->end - r->start + 1);
  if (!sp->base) {
    ret = -ENXIO;
    goto err_put_master;
  }
  sp->clk_ = devm_clk_get(&pdev->dev, "ahb");
  if (IS_ERR(sp->clk_)) {
    ret = (int)PTR_ERR(sp->clk_);
    goto err_put_master;
  }
  ret = clk_prepare_enable(sp->clk_);
  if (ret) goto err_put_master;
  rate = clk_get_rate(sp->clk_);
  if (!ath79_spi_rrw_delay(rate)) {
    ret = -EINVAL;
    goto err_clk_disable;
  }
  sp->rrw_delay = ath79_spi_rrw_delay(rate);
  ath79_spi_enable(sp);
  ret = spi_bitbang_start(&sp->bitbang);
  if (ret) goto err_disable;
  return 0;

err_disable:
  ath79_spi_disable(sp);
err_clk_disable:
  clk_disable_unprepare(sp->clk_);
err_put_master:
  spi_master_put(master);
  return ret;
}

int ath79_spi_remove(platform_device *pdev) {
  ath79_spi_priv *sp = (ath79_spi_priv *)platform_get_drvdata(pdev);
  spi_bitbang_stop(&sp->bitbang);
  ath79_spi_disable(sp);
  clk_disable_unprepare(sp->clk_);
  spi_master_put(sp->bitbang.master);
  return 0;
}

void ath79_spi_shutdown(platform_device *pdev) { (void)ath79_spi_remove(pdev); }

platform_driver ath79_spi_driver = {
    .probe = ath79_spi_probe,
    .remove = ath79_spi_remove,
    .shutdown = ath79_spi_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "ath79-spi"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init ath79_spi_driver_init() { return platform_driver_register(&ath79_spi_driver); }

}  // namespace

unsigned ath79_spi_rrw_delay(unsigned long ahb_hz) {
  unsigned long mhz = ahb_hz / 1000000 + (ahb_hz % 1000000 ? 1 : 0);
  return mhz ? (unsigned)(12000 / mhz) : 0;
}

device_initcall(ath79_spi_driver_init);
