// The SPI core: the bus and its matching, controllers and their numbering,
// devices from board descriptions and device-tree children, setup checks,
// and the per-controller and per-device statistics files.
#include <veska/spi.h>

#include <veska/bug.h>
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/of.h>
#include <veska/of_irq.h>
#include <veska/of_platform.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

struct boardinfo {
  list_head list;
  spi_board_info board_info;
};

// Both lists, and the offering of descriptions to controllers.
constinit DEFINE_MUTEX(board_lock);
constinit list_head board_list = LIST_HEAD_INIT(board_list);
constinit list_head spi_master_list = LIST_HEAD_INIT(spi_master_list);
// Serialises the chip-select check against concurrent additions.
constinit DEFINE_MUTEX(spi_add_lock);
// Dynamic bus numbers count down from here.
constinit int spi_dyn_busnum = 32767;

void spi_stats_init(spi_stats *s) {
  *s = {};
  spin_lock_init(&s->lock);
}

// --- statistics files ---------------------------------------------------------

spi_stats *stats_of(device *dev) {
  if (dev->class_ == &spi_master_class) return &container_of(dev, spi_master, dev)->statistics;
  return &to_spi_device(dev)->statistics;
}

struct spi_stat_attr {
  device_attribute attr;
  // Offset of the counter in spi_stats; 64-bit counters are the byte totals.
  u16 offset;
  bool wide;
};

ssize_t spi_stat_show(device *dev, device_attribute *attr, char *buf) {
  const spi_stat_attr *a = container_of(attr, spi_stat_attr, attr);
  spi_stats *s = stats_of(dev);
  unsigned long flags;
  spin_lock_irqsave(&s->lock, flags);
  ssize_t n;
  const char *field = (const char *)s + a->offset;
  if (a->wide)
    n = snprintf(buf, 4096, "%llu", (unsigned long long)*(const u64 *)field);
  else
    n = snprintf(buf, 4096, "%lu", *(const unsigned long *)field);
  spin_unlock_irqrestore(&s->lock, flags);
  return n;
}

#define SPI_STAT(name) {{{#name, 0444}, spi_stat_show, nullptr}, offsetof(spi_stats, name), false}
#define SPI_STAT64(name) {{{#name, 0444}, spi_stat_show, nullptr}, offsetof(spi_stats, name), true}
#define SPI_HISTO(i, label)                                                                     \
  {{{"transfer_bytes_histo_" label, 0444}, spi_stat_show, nullptr},                            \
   (u16)(offsetof(spi_stats, transfer_bytes_histo) + (i) * sizeof(unsigned long)), false}

constinit spi_stat_attr spi_stat_attrs[] = {
    SPI_STAT(messages),         SPI_STAT(transfers),        SPI_STAT(errors),           SPI_STAT(timedout),
    SPI_STAT(spi_sync),         SPI_STAT(spi_sync_immediate), SPI_STAT(spi_async),      SPI_STAT64(bytes),
    SPI_STAT64(bytes_rx),       SPI_STAT64(bytes_tx),       SPI_HISTO(0, "0-1"),        SPI_HISTO(1, "2-3"),
    SPI_HISTO(2, "4-7"),        SPI_HISTO(3, "8-15"),       SPI_HISTO(4, "16-31"),      SPI_HISTO(5, "32-63"),
    SPI_HISTO(6, "64-127"),     SPI_HISTO(7, "128-255"),    SPI_HISTO(8, "256-511"),    SPI_HISTO(9, "512-1023"),
    SPI_HISTO(10, "1024-2047"), SPI_HISTO(11, "2048-4095"), SPI_HISTO(12, "4096-8191"), SPI_HISTO(13, "8192-16383"),
    SPI_HISTO(14, "16384-32767"), SPI_HISTO(15, "32768-65535"), SPI_HISTO(16, "65536+"),
};
// Ten counters and seventeen histogram buckets.
static_assert(ARRAY_SIZE(spi_stat_attrs) == 27);

#define P(i) &spi_stat_attrs[i].attr.attr
attribute *spi_stat_list[] = {
    P(0),  P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10), P(11), P(12), P(13), P(14), P(15),
    P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23), P(24), P(25), P(26), nullptr,
};
#undef P
static_assert(ARRAY_SIZE(spi_stat_list) == ARRAY_SIZE(spi_stat_attrs) + 1);

constinit const attribute_group spi_statistics_group = {
    .name = "statistics", .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = spi_stat_list,
    .bin_attrs = nullptr};

ssize_t spi_modalias_show(device *dev, device_attribute *, char *buf) {
  int len = of_device_modalias_string(dev, buf, 4096);
  if (len != -ENODEV) return len;
  return snprintf(buf, 4096, "%s%s\n", "spi:", to_spi_device(dev)->modalias);
}

constinit device_attribute spi_modalias_attr = {{"modalias", 0444}, spi_modalias_show, nullptr};
attribute *spi_dev_attrs[] = {&spi_modalias_attr.attr, nullptr};
constinit const attribute_group spi_dev_group = {
    .name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr, .attrs = spi_dev_attrs, .bin_attrs = nullptr};
const attribute_group *spi_dev_groups[] = {&spi_dev_group, &spi_statistics_group, nullptr};
const attribute_group *spi_master_groups[] = {&spi_statistics_group, nullptr};

// --- the bus ------------------------------------------------------------------

const spi_device_id *spi_match_id(const spi_device_id *id, const spi_device *sdev) {
  for (; id->name[0]; id++)
    if (!strcmp(sdev->modalias, id->name)) return id;
  return nullptr;
}

int spi_match_device(device *dev, device_driver *drv) {
  const spi_device *spi = to_spi_device(dev);
  const spi_driver *sdrv = to_spi_driver(drv);
  if (of_match_device(drv->of_match_table, dev)) return 1;
  if (sdrv->id_table) return spi_match_id(sdrv->id_table, spi) != nullptr;
  return strcmp(spi->modalias, drv->name) == 0;
}

int spi_uevent(device *dev, uevent_env *env) {
  int rc = of_device_uevent_modalias_var(dev, env);
  if (rc != -ENODEV) return rc;
  (void)add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
  return 0;
}

int spi_drv_probe(device *dev) {
  spi_driver *sdrv = to_spi_driver(dev->driver);
  spi_device *spi = to_spi_device(dev);
  int ret = of_clk_set_defaults(dev->of_node, false);
  if (ret) return ret;
  if (dev->of_node) {
    spi->irq = of_irq_get(dev->of_node, 0);
    if (spi->irq == -EPROBE_DEFER) return -EPROBE_DEFER;
    if (spi->irq < 0) spi->irq = 0;
  }
  return sdrv->probe(spi);
}

int spi_drv_remove(device *dev) { return to_spi_driver(dev->driver)->remove(to_spi_device(dev)); }
void spi_drv_shutdown(device *dev) { to_spi_driver(dev->driver)->shutdown(to_spi_device(dev)); }

void spidev_release(device *dev) {
  spi_device *spi = to_spi_device(dev);
  if (spi->master->cleanup) spi->master->cleanup(spi);
  spi_master_put(spi->master);
  kfree(spi);
}

void spi_master_release(device *dev) { kfree(container_of(dev, spi_master, dev)); }

// --- devices ---------------------------------------------------------------------

int spi_dev_check(device *dev, void *data) {
  spi_device *spi = to_spi_device(dev);
  spi_device *newspi = (spi_device *)data;
  if (spi != newspi && spi->master == newspi->master && spi->chip_select == newspi->chip_select)
    return -EBUSY;
  return 0;
}

void spi_match_master_to_boardinfo(spi_master *master, const spi_board_info *bi) {
  if (master->bus_num != (s16)bi->bus_num) return;
  if (!spi_new_device(master, bi)) dev_err(master->dev.parent, "can't create new device for %s\n", bi->modalias);
}

spi_device *of_register_spi_device(spi_master *master, device_node *nc) {
  spi_device *spi = spi_alloc_device(master);
  int rc;
  u32 value;
  if (!spi) {
    dev_err(&master->dev, "spi_device alloc error for %s\n", nc->full_name);
    rc = -ENOMEM;
    goto err_out;
  }
  rc = of_modalias_node(nc, spi->modalias, sizeof spi->modalias);
  if (rc < 0) {
    dev_err(&master->dev, "cannot find modalias for %s\n", nc->full_name);
    goto err_out;
  }
  rc = of_property_read_u32(nc, "reg", &value);
  if (rc) {
    dev_err(&master->dev, "%s has no valid 'reg' property (%d)\n", nc->full_name, rc);
    goto err_out;
  }
  spi->chip_select = (u8)value;
  if (of_property_read_bool(nc, "spi-cpha")) spi->mode |= SPI_CPHA;
  if (of_property_read_bool(nc, "spi-cpol")) spi->mode |= SPI_CPOL;
  if (of_property_read_bool(nc, "spi-cs-high")) spi->mode |= SPI_CS_HIGH;
  if (of_property_read_bool(nc, "spi-3wire")) spi->mode |= SPI_3WIRE;
  if (of_property_read_bool(nc, "spi-lsb-first")) spi->mode |= SPI_LSB_FIRST;
  if (!of_property_read_u32(nc, "spi-tx-bus-width", &value)) {
    if (value == 2) spi->mode |= SPI_TX_DUAL;
    else if (value == 4) spi->mode |= SPI_TX_QUAD;
    else if (value != 1) dev_warn(&master->dev, "spi-tx-bus-width %d not supported\n", value);
  }
  if (!of_property_read_u32(nc, "spi-rx-bus-width", &value)) {
    if (value == 2) spi->mode |= SPI_RX_DUAL;
    else if (value == 4) spi->mode |= SPI_RX_QUAD;
    else if (value != 1) dev_warn(&master->dev, "spi-rx-bus-width %d not supported\n", value);
  }
  rc = of_property_read_u32(nc, "spi-max-frequency", &value);
  if (rc) {
    dev_err(&master->dev, "%s has no valid 'spi-max-frequency' property (%d)\n", nc->full_name, rc);
    goto err_out;
  }
  spi->max_speed_hz = value;
  spi->dev.of_node = of_node_get(nc);
  rc = spi_add_device(spi);
  if (rc) {
    dev_err(&master->dev, "spi_device register error %s\n", nc->full_name);
    goto err_out;
  }
  return spi;
err_out:
  spi_dev_put(spi);
  return (spi_device *)ERR_PTR(rc);
}

void of_register_spi_devices(spi_master *master) {
  if (!master->dev.of_node) return;
  device_node *nc;
  for_each_available_child_of_node(master->dev.of_node, nc) {
    spi_device *spi = of_register_spi_device(master, nc);
    if (IS_ERR(spi)) dev_warn(&master->dev, "Failed to create SPI device for %s\n", nc->full_name);
  }
}

int of_spi_register_master(spi_master *master) {
  device_node *np = master->dev.of_node;
  if (!np) return 0;
  int nb = of_count_phandle_with_args(np, "cs-gpios", "#gpio-cells");
  master->num_chipselect = (u16)(nb > (int)master->num_chipselect ? nb : master->num_chipselect);
  if (nb == 0 || nb == -ENOENT) return 0;
  if (nb < 0) return nb;
  int *cs = (int *)devm_kzalloc(&master->dev, sizeof(int) * master->num_chipselect, GFP_KERNEL);
  master->cs_gpios = cs;
  if (!cs) return -ENOMEM;
  for (int i = 0; i < master->num_chipselect; i++) cs[i] = SPI_CS_GPIO_NONE;
  for (int i = 0; i < nb; i++) cs[i] = of_get_named_gpio_flags(np, "cs-gpios", i, nullptr);
  return 0;
}

void devm_spi_unregister(device *, void *res) { spi_unregister_master(*(spi_master **)res); }

int spi_unregister_child(device *dev, void *) {
  spi_unregister_device(to_spi_device(dev));
  return 0;
}

int spi_master_match_busnum(device *dev, const void *data) {
  return container_of(dev, spi_master, dev)->bus_num == *(const u16 *)data;
}

}  // namespace

bus_type spi_bus_type = {
    .name = "spi", .dev_name = nullptr, .dev_root = nullptr, .dev_attrs = nullptr, .bus_groups = nullptr,
    .dev_groups = spi_dev_groups, .drv_groups = nullptr, .match = spi_match_device, .uevent = spi_uevent,
    .probe = nullptr, .remove = nullptr, .shutdown = nullptr, .online = nullptr, .offline = nullptr,
    .suspend = nullptr, .resume = nullptr, .pm = nullptr, .iommu_ops = nullptr, .p = nullptr, .lock_key = nullptr};

class_ spi_master_class = {
    .name = "spi_master", .owner = nullptr, .class_attrs = nullptr, .dev_groups = spi_master_groups,
    .dev_kobj = nullptr, .dev_uevent = nullptr, .devnode = nullptr, .class_release = nullptr,
    .dev_release = spi_master_release, .suspend = nullptr, .resume = nullptr, .ns_type = nullptr,
    .namespace_ = nullptr, .pm = nullptr, .p = nullptr};

void spi_statistics_add_transfer_stats(spi_stats *stats, spi_xfer *xfer, spi_master *master) {
  unsigned long flags;
  spin_lock_irqsave(&stats->lock, flags);
  stats->transfers++;
  int l2len = 0;
  for (unsigned len = xfer->len; len && l2len < SPI_STATISTICS_HISTO_SIZE; len >>= 1) l2len++;
  l2len = l2len - 1 < 0 ? 0 : l2len - 1;
  stats->transfer_bytes_histo[l2len]++;
  stats->bytes += xfer->len;
  if (xfer->tx_buf && xfer->tx_buf != master->dummy_tx) stats->bytes_tx += xfer->len;
  if (xfer->rx_buf && xfer->rx_buf != master->dummy_rx) stats->bytes_rx += xfer->len;
  spin_unlock_irqrestore(&stats->lock, flags);
}

spi_master *spi_alloc_master(device *dev, unsigned size) {
  if (!dev) return nullptr;
  spi_master *master = (spi_master *)kzalloc(sizeof(spi_master) + size, GFP_KERNEL);
  if (!master) return nullptr;
  device_initialize(&master->dev);
  master->bus_num = -1;
  master->num_chipselect = 1;
  master->dev.class_ = &spi_master_class;
  master->dev.parent = dev;
  INIT_LIST_HEAD(&master->list);
  INIT_LIST_HEAD(&master->queue);
  spi_stats_init(&master->statistics);
  dev_set_drvdata(&master->dev, master + 1);
  return master;
}

int spi_register_master(spi_master *master) {
  device *dev = master->dev.parent;
  if (!dev) return -ENODEV;
  int status = of_spi_register_master(master);
  if (status) return status;
  if (master->num_chipselect == 0) return -EINVAL;
  if (master->bus_num < 0 && master->dev.of_node) {
    int id = of_alias_get_id(master->dev.of_node, "spi");
    if (id >= 0) master->bus_num = (s16)id;
  }
  if (master->bus_num < 0) master->bus_num = (s16)--spi_dyn_busnum;
  INIT_LIST_HEAD(&master->queue);
  spin_lock_init(&master->queue_lock);
  mutex_init(&master->bus_lock_mutex);
  master->bus_lock_flag = false;
  init_completion(&master->xfer_completion);
  if (!master->max_dma_len) master->max_dma_len = 2147483647;
  (void)dev_set_name(&master->dev, "spi%u", (unsigned)(u16)master->bus_num);
  status = device_add(&master->dev);
  if (status < 0) return status;
  if (master->transfer) {
    dev_info(dev, "master is unqueued, this is deprecated\n");
  } else {
    status = spi_master_initialize_queue(master);
    if (status) {
      device_del(&master->dev);
      return status;
    }
  }
  {
    mutex_guard g(&board_lock);
    list_add_tail(&master->list, &spi_master_list);
    boardinfo *bi;
    list_for_each_entry(bi, &board_list, list) spi_match_master_to_boardinfo(master, &bi->board_info);
  }
  of_register_spi_devices(master);
  return 0;
}

int devm_spi_register_master(device *dev, spi_master *master) {
  spi_master **ptr = (spi_master **)devres_alloc(devm_spi_unregister, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return -ENOMEM;
  int ret = spi_register_master(master);
  if (!ret) {
    *ptr = master;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return ret;
}

void spi_unregister_master(spi_master *master) {
  if (master->queued && spi_destroy_queue(master)) dev_err(&master->dev, "queue remove failed\n");
  {
    mutex_guard g(&board_lock);
    list_del_init(&master->list);
  }
  (void)device_for_each_child(&master->dev, nullptr, spi_unregister_child);
  device_unregister(&master->dev);
}

spi_master *spi_busnum_to_master(u16 bus_num) {
  device *dev = class_find_device(&spi_master_class, nullptr, &bus_num, spi_master_match_busnum);
  return dev ? container_of(dev, spi_master, dev) : nullptr;
}

spi_device *spi_alloc_device(spi_master *master) {
  if (!spi_master_get(master)) return nullptr;
  spi_device *spi = (spi_device *)kzalloc(sizeof *spi, GFP_KERNEL);
  if (!spi) {
    spi_master_put(master);
    return nullptr;
  }
  spi->master = master;
  spi->dev.parent = &master->dev;
  spi->dev.bus = &spi_bus_type;
  spi->dev.release = spidev_release;
  spi->cs_gpio = SPI_CS_GPIO_NONE;
  spi_stats_init(&spi->statistics);
  device_initialize(&spi->dev);
  return spi;
}

int spi_add_device(spi_device *spi) {
  spi_master *master = spi->master;
  device *dev = master->dev.parent;
  if (spi->chip_select >= master->num_chipselect) {
    dev_err(dev, "cs%d >= max %d\n", spi->chip_select, master->num_chipselect);
    return -EINVAL;
  }
  (void)dev_set_name(&spi->dev, "%s.%u", dev_name(&master->dev), spi->chip_select);
  mutex_guard g(&spi_add_lock);
  if (bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check)) {
    dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
    return -EBUSY;
  }
  if (master->cs_gpios) spi->cs_gpio = master->cs_gpios[spi->chip_select];
  int status = spi_setup(spi);
  if (status < 0) {
    dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
    return status;
  }
  status = device_add(&spi->dev);
  if (status < 0) dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
  return status;
}

spi_device *spi_new_device(spi_master *master, const spi_board_info *chip) {
  spi_device *proxy = spi_alloc_device(master);
  if (!proxy) return nullptr;
  WARN_ON(strlen(chip->modalias) >= sizeof proxy->modalias);
  proxy->chip_select = (u8)chip->chip_select;
  proxy->max_speed_hz = chip->max_speed_hz;
  proxy->mode = chip->mode;
  proxy->irq = chip->irq;
  strscpy(proxy->modalias, chip->modalias, sizeof proxy->modalias);
  proxy->dev.platform_data = (void *)chip->platform_data;
  proxy->controller_data = chip->controller_data;
  proxy->controller_state = nullptr;
  if (spi_add_device(proxy) < 0) {
    spi_dev_put(proxy);
    return nullptr;
  }
  return proxy;
}

void spi_unregister_device(spi_device *spi) {
  if (!spi) return;
  if (device_is_registered(&spi->dev))
    device_unregister(&spi->dev);
  else
    put_device(&spi->dev);
}

int spi_setup(spi_device *spi) {
  if (((spi->mode & SPI_TX_DUAL) && (spi->mode & SPI_TX_QUAD)) ||
      ((spi->mode & SPI_RX_DUAL) && (spi->mode & SPI_RX_QUAD))) {
    dev_err(&spi->dev, "setup: can not select dual and quad at the same time\n");
    return -EINVAL;
  }
  if ((spi->mode & SPI_3WIRE) && (spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD)))
    return -EINVAL;
  u16 bad = spi->mode & ~spi->master->mode_bits;
  u16 ugly = bad & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD);
  if (ugly) {
    dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly);
    spi->mode &= ~ugly;
    bad &= ~ugly;
  }
  if (bad) {
    dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
    return -EINVAL;
  }
  if (!spi->bits_per_word) spi->bits_per_word = 8;
  if (spi->master->bits_per_word_mask &&
      (spi->bits_per_word > 32 || !(spi->master->bits_per_word_mask & (1u << (spi->bits_per_word - 1)))))
    return -EINVAL;
  if (!spi->max_speed_hz) spi->max_speed_hz = spi->master->max_speed_hz;
  int status = spi->master->setup ? spi->master->setup(spi) : 0;
  spi_set_cs(spi, false);
  return status;
}

int spi_board_info_register(const spi_board_info *info, unsigned n) {
  if (!n) return -EINVAL;
  boardinfo *bi = (boardinfo *)kzalloc(n * sizeof(*bi), GFP_KERNEL);
  if (!bi) return -ENOMEM;
  for (unsigned i = 0; i < n; i++, bi++, info++) {
    bi->board_info = *info;
    mutex_guard g(&board_lock);
    list_add_tail(&bi->list, &board_list);
    spi_master *master;
    list_for_each_entry(master, &spi_master_list, list) spi_match_master_to_boardinfo(master, &bi->board_info);
  }
  return 0;
}

int __spi_register_driver(module *owner, spi_driver *sdrv) {
  sdrv->driver.owner = owner;
  sdrv->driver.bus = &spi_bus_type;
  if (sdrv->probe) sdrv->driver.probe = spi_drv_probe;
  if (sdrv->remove) sdrv->driver.remove = spi_drv_remove;
  if (sdrv->shutdown) sdrv->driver.shutdown = spi_drv_shutdown;
  return driver_register(&sdrv->driver);
}

void spi_unregister_driver(spi_driver *sdrv) { driver_unregister(&sdrv->driver); }

const spi_device_id *spi_get_device_id(const spi_device *sdev) {
  if (!sdev->dev.driver) return nullptr;
  const spi_driver *sdrv = to_spi_driver(sdev->dev.driver);
  return sdrv->id_table ? spi_match_id(sdrv->id_table, sdev) : nullptr;
}

namespace {

int __init spi_init() {
  int status = spi_write_then_read_init();
  if (status) return status;
  status = bus_register(&spi_bus_type);
  if (status < 0) goto err0;
  status = class_register(&spi_master_class);
  if (status < 0) goto err1;
  return 0;
err1:
  bus_unregister(&spi_bus_type);
err0:
  spi_write_then_read_exit();
  return status;
}

}  // namespace

postcore_initcall(spi_init);
