// The boards' SPI flash: the SoC controller with one chip on chip select 0,
// or two chips joined into one flash device named "flash" once both have
// registered, whichever comes first.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/mtd.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <veska/workqueue.h>
#include <mips/mach-ath79/dev-board.h>

// The join belongs to the flash layer; a build without it keeps the chips apart.
extern mtd_device *mtd_concat_create(mtd_device *subdev[], int num_devs, const char *name) __attribute__((weak));

namespace {

constexpr u32 AR71XX_SPI_BASE = 0x1f000000;
constexpr u32 AR71XX_SPI_SIZE = 0x01000000;

constinit const resource ath79_spi_resources[] = {
    {.start = AR71XX_SPI_BASE, .end = AR71XX_SPI_BASE + AR71XX_SPI_SIZE - 1, .name = nullptr,
     .flags = IORESOURCE_MEM},
};

constinit spi_board_info ath79_spi_info[] = {
    {.modalias = "m25p80", .platform_data = nullptr, .controller_data = nullptr, .irq = 0,
     .max_speed_hz = 25000000, .bus_num = 0, .chip_select = 0, .mode = SPI_MODE_0},
    {.modalias = "m25p80", .platform_data = nullptr, .controller_data = nullptr, .irq = 0,
     .max_speed_hz = 25000000, .bus_num = 0, .chip_select = 1, .mode = SPI_MODE_0},
};

constinit ath79_spi_platform_data ath79_spi_data = {};

// The pair being joined: filled by the notifier under the registry's lock,
// used by the work item afterwards.
struct flash_pair {
  mtd_device *mtd[2];
  const spi_flash_board_data *pdata;
  bool done;
  work_item work;
};
constinit flash_pair ath79_spi_flash_pair = {};

void ath79_spi_flash_notifier_remove(mtd_device *) {}

constinit mtd_user_notifier ath79_spi_flash_notifier = {
    .add = ath79_spi_flash_notifier_add, .remove = ath79_spi_flash_notifier_remove, .list = {}};

}  // namespace

void ath79_spi_flash_concat_work(work_item *) {
  flash_pair &p = ath79_spi_flash_pair;
  if (!mtd_concat_create) return;
  mtd_device *mtd = mtd_concat_create(p.mtd, 2, "flash");
  if (!mtd) return;
  (void)mtd_device_parse_register(mtd, nullptr, nullptr, p.pdata ? p.pdata->parts : nullptr,
                                  p.pdata ? p.pdata->nr_parts : 0);
}

void ath79_spi_flash_notifier_add(mtd_device *mtd) {
  flash_pair &p = ath79_spi_flash_pair;
  if (p.done) return;
  if (!strcmp(mtd->name, "spi0.0"))
    p.mtd[0] = mtd;
  else if (!strcmp(mtd->name, "spi0.1"))
    p.mtd[1] = mtd;
  else
    return;
  if (!p.mtd[0] || !p.mtd[1]) return;
  p.done = true;
  INIT_WORK(&p.work, ath79_spi_flash_concat_work);
  schedule_work(&p.work);
}

int ath79_add_spi_controller(ath79_spi_platform_data *pdata, const spi_board_info *info, unsigned n) {
  int err = spi_board_info_register(info, n);
  if (err) return err;
  platform_device_info pinfo = {.parent = nullptr, .fwnode = nullptr, .name = "ath79-spi", .id = -1,
                                .res = ath79_spi_resources, .num_res = ARRAY_SIZE(ath79_spi_resources),
                                .data = pdata, .size_data = sizeof *pdata, .dma_mask = 0};
  platform_device *pdev = platform_device_register_full(&pinfo);
  return IS_ERR(pdev) ? (int)PTR_ERR(pdev) : 0;
}

void __init ath79_add_spi_flash(const spi_flash_board_data *pdata) {
  ath79_spi_data.bus_num = 0;
  ath79_spi_data.num_chipselect = 1;
  ath79_spi_info[0].platform_data = pdata;
  (void)ath79_add_spi_controller(&ath79_spi_data, ath79_spi_info, 1);
}

void __init ath79_add_spi_flash_pair(const spi_flash_board_data *pdata) {
  ath79_spi_flash_pair.pdata = pdata;
  register_mtd_user(&ath79_spi_flash_notifier);
  ath79_spi_data.bus_num = 0;
  ath79_spi_data.num_chipselect = 2;
  (void)ath79_add_spi_controller(&ath79_spi_data, ath79_spi_info, 2);
}
