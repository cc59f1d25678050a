// The records of the boards whose two MACs sit behind a Realtek switch on
// GPIO lines, checked on the running board machine: the switch device and
// its board data, both ports on its MII bus with their PLL words, and each
// board's own radios, buses and chips. Other boards skip.
#include <veska/device.h>
#include <veska/gpio.h>
#include <veska/i2c.h>
#include <veska/ioport.h>
#include <veska/mtd.h>
#include <veska/platform_data/gpio-74hc153.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_data/physmap.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_data/spi-gpio.h>
#include <veska/platform_device.h>
#include <veska/phy.h>
#include <veska/selftest.h>
#include <veska/spi.h>
#include <veska/string.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mips_machine.h>

namespace {

struct realtek_row {
  const char *id;
  unsigned sda, sck;
  u32 pll_1000[2];  // 0: the SoC default; WZR-HP-G300NH by the chip found
  bool initval;     // register 6 = 0x0108 before the chip's own set-up
};

constexpr realtek_row realtek_rows[] = {
    {"DIR-825-B1", 5, 7, {0x11110000, 0x11110000}, true},
    {"TEW-673GRU", 5, 7, {0x11110000, 0x11110000}, true},
    {"WNDR3700", 5, 7, {0x11110000, 0x11110000}, false},
    {"NBG460N", 16, 18, {0, 0}, false},
    {"WZR-HP-G300NH", 19, 20, {0, 0}, false},
};

const realtek_row *selected_realtek_row() {
  for (const realtek_row &r : realtek_rows)
    if (mips_machine_selected && !strcmp(r.id, mips_machine_selected->id)) return &r;
  return nullptr;
}

bool booted_as(const char *id) { return mips_machine_selected && !strcmp(mips_machine_selected->id, id); }

platform_device *find_platform(const char *name) {
  device *d = bus_find_device_by_name(&platform_bus_type, nullptr, name);
  return d ? to_platform_device(d) : nullptr;
}

// Bytes of a flash partition, read through the flash layer: once the SPI
// driver has the controller, the memory-mapped window is closed.
bool flash_read(const char *part, u32 off, void *buf, size_t n) {
  mtd_device *mtd = get_mtd_device_nm(part);
  if (IS_ERR(mtd)) return false;
  size_t got = 0;
  int err = mtd_read(mtd, off, n, &got, (u8 *)buf);
  put_mtd_device(mtd);
  return !err && got == n;
}

// The address kept as text at `off` of a partition, plus k; zeros when
// unreadable or no address.
void text_plus(u8 *out, const char *part, u32 off, int k) {
  char text[18] = {};
  u8 mac[6] = {};
  if (flash_read(part, off, text, sizeof text - 1)) ath79_mac_parse(text, mac);
  ath79_mac_with_offset(out, mac, k);
}

}  // namespace

SELFTEST(board_records, realtek_switch_ports) {
  const realtek_row *b = selected_realtek_row();
  if (!b) SELFTEST_SKIP("not booted as a board with both MACs behind a Realtek switch");
  // WZR-HP-G300NH takes whichever chip answers; the others an RTL8366S.
  platform_device *sw = find_platform("rtl8366s");
  bool rb = false;
  if (!sw && booted_as("WZR-HP-G300NH")) {
    sw = find_platform("rtl8366rb");
    rb = true;
  }
  ASSERT_TRUE(sw != nullptr);
  printk("# switch %s\n", rb ? "rtl8366rb" : "rtl8366s");
  EXPECT_TRUE(sw->dev.driver != nullptr);
  EXPECT_TRUE(sw == &ath79_rtl8366s_device || sw == &ath79_rtl8366rb_device);
  // Both chips' board data start alike; the RTL8366S's carries its initial
  // values behind.
  auto *pd = (const rtl8366s_platform_data *)sw->dev.platform_data;
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->gpio_sda, b->sda);
  EXPECT_EQ(pd->gpio_sck, b->sck);
  EXPECT_TRUE(pd->hw_reset == nullptr);
  if (!booted_as("WZR-HP-G300NH")) {
    EXPECT_EQ(pd->num_initvals, b->initval ? 1u : 0u);
    if (b->initval) {
      ASSERT_TRUE(pd->initvals != nullptr);
      EXPECT_EQ(pd->initvals[0].reg, 6u);
      EXPECT_EQ(pd->initvals[0].val, 0x0108);
    }
  }
  u32 pll[2] = {b->pll_1000[0], b->pll_1000[1]};
  if (booted_as("WZR-HP-G300NH")) {
    pll[0] = rb ? 0x1f000000 : 0x1e000100;
    pll[1] = rb ? 0x00000100 : 0x1e000100;
  }
  const char *names[2] = {"ag71xx.0", "ag71xx.1"};
  const u32 plls[2] = {ath79_eth0_pll_data.pll_1000, ath79_eth1_pll_data.pll_1000};
  for (int i = 0; i < 2; i++) {
    platform_device *eth = find_platform(names[i]);
    ASSERT_TRUE(eth != nullptr);
    auto *e = (const ag71xx_platform_data *)eth->dev.platform_data;
    EXPECT_EQ(e->phy_if_mode, PHY_INTERFACE_MODE_RGMII);
    EXPECT_TRUE(e->mii_bus_dev == &sw->dev);
    if (i == 0) {
      EXPECT_EQ(e->speed, SPEED_1000);
      EXPECT_EQ(e->duplex, DUPLEX_FULL);
    } else {
      EXPECT_EQ(e->phy_mask, 0x10u);
    }
    if (pll[i]) EXPECT_EQ(plls[i], pll[i]);
    EXPECT_TRUE(eth->dev.driver != nullptr);
    put_device(&eth->dev);
  }
  put_device(&sw->dev);
}

// ---- DIR-825 B1 and TEW-673GRU: the calibration area they found --------------

SELFTEST(board_records, realtek_calibration_area) {
  bool dir = booted_as("DIR-825-B1"), tew = booted_as("TEW-673GRU");
  if (!dir && !tew) SELFTEST_SKIP("not booted as a board that searches for its calibration area");
  if (!ath79_pci_cal_fixup_count) {
    // No area: no radio records, ports random.
    printk("# no calibration area\n");
    EXPECT_TRUE(find_platform("ar71xx-pci") == nullptr);
    EXPECT_TRUE(ath79_pci_wmac_get_pdata(0)->macaddr == nullptr);
    return;
  }
  ASSERT_TRUE(ath79_pci_cal_fixup_count == 2u);
  EXPECT_EQ(ath79_pci_cal_fixups[0].slot, 17u);
  EXPECT_EQ(ath79_pci_cal_fixups[1].slot, 18u);
  // The area whose first text gave eth0 its address: the one at
  // 0xbf660000 ("caldata") or at 0xbf7f0000 ("caldata_orig").
  struct area {
    u32 addr;
    const char *part;
  };
  static const area areas[] = {{0xbf660000, "caldata"}, {0xbf7f0000, "caldata_orig"}};
  const area *x = nullptr;
  for (const area &a : areas) {
    u8 mac[6];
    text_plus(mac, a.part, 0xffa0, tew ? 2 : 0);
    if (!memcmp(mac, ath79_eth0_data.mac_addr, 6)) x = &a;
  }
  ASSERT_TRUE(x != nullptr);
  printk("# calibration area 0x%08x\n", x->addr);
  for (unsigned i = 0; i < 2; i++) {
    const ath9k_platform_data *r = ath79_pci_wmac_get_pdata(i);
    EXPECT_EQ(r->led_pin, 5);
    u16 cal[32];
    ASSERT_TRUE(flash_read(x->part, i ? 0x5000 : 0x1000, cal, sizeof cal));
    EXPECT_EQ(memcmp(r->eeprom_data, cal, sizeof cal), 0);
    ASSERT_TRUE(r->macaddr != nullptr);
  }
  u8 want[6];
  text_plus(want, x->part, 0xffa0, 0);
  EXPECT_EQ(memcmp(ath79_pci_wmac_get_pdata(0)->macaddr, want, 6), 0);
  text_plus(want, x->part, 0xffb4, dir ? 1 : 0);
  EXPECT_EQ(memcmp(ath79_pci_wmac_get_pdata(1)->macaddr, want, 6), 0);
  text_plus(want, x->part, dir ? 0xffb4 : 0xffa0, dir ? 0 : 3);
  EXPECT_EQ(memcmp(ath79_eth1_data.mac_addr, want, 6), 0);
}

// ---- TEW-673GRU's bit-banged SPI bus and the device on it ---------------------

namespace {

int rt_transfer_one(spi_master *m, spi_device *, spi_xfer *) {
  spi_finalize_current_transfer(m);
  return 0;
}

}  // namespace

SELFTEST(board_records, realtek_tew_673gru_spi) {
  if (!booted_as("TEW-673GRU")) SELFTEST_SKIP("not booted as TEW-673GRU");
  platform_device *p = find_platform("spi_gpio.1");
  ASSERT_TRUE(p != nullptr);
  auto *pd = (const spi_gpio_platform_data *)p->dev.platform_data;
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->sck, 0u);
  EXPECT_EQ(pd->mosi, 1ul);
  EXPECT_EQ(pd->miso, 2ul);
  EXPECT_EQ(pd->num_chipselect, 1);
  // Its driver is outside the image: a stand-in controller numbered 1
  // meets the description waiting for it.
  spi_master *m = spi_alloc_master(&p->dev, 0);
  ASSERT_TRUE(m != nullptr);
  m->bus_num = 1;
  m->num_chipselect = 1;
  m->mode_bits = SPI_CPHA | SPI_CPOL;
  m->max_speed_hz = 1000000;
  m->transfer_one = rt_transfer_one;
  if (spi_register_master(m)) {
    spi_master_put(m);
    put_device(&p->dev);
    ASSERT_TRUE(false);
  }
  device *d = bus_find_device_by_name(&spi_bus_type, nullptr, "spi1.0");
  EXPECT_TRUE(d != nullptr);
  if (d) {
    spi_device *spi = to_spi_device(d);
    EXPECT_STREQ(spi->modalias, "spidev");
    EXPECT_EQ(spi->max_speed_hz, 400000u);
    EXPECT_EQ(spi->mode & (SPI_CPHA | SPI_CPOL), SPI_CPOL);
    EXPECT_EQ((uintptr_t)spi->controller_data, 6u);
    put_device(d);
  }
  spi_unregister_master(m);
  put_device(&p->dev);
}

// ---- WNDR3700's radios and USB LED device --------------------------------------

SELFTEST(board_records, realtek_wndr3700_radios) {
  if (!booted_as("WNDR3700")) SELFTEST_SKIP("not booted as WNDR3700");
  // The addresses stored at 0xbfff0000 and 0xbfff000c, in "art".
  u8 stored[18];
  ASSERT_TRUE(flash_read("art", 0, stored, sizeof stored));
  const u8 *macs[2] = {stored, stored + 12};
  const u32 vals[2] = {0x280, 0x180};
  ASSERT_TRUE(ath79_pci_cal_fixup_count == 2u);
  for (unsigned i = 0; i < 2; i++) {
    const ath9k_platform_data *r = ath79_pci_wmac_get_pdata(i);
    EXPECT_EQ(r->led_pin, 5);
    EXPECT_EQ(r->gpio_mask, 0x3c0u);
    EXPECT_EQ(r->gpio_val, vals[i]);
    EXPECT_EQ(r->eeprom_data[0], 0xa55a);
    ASSERT_TRUE(r->macaddr != nullptr);
    EXPECT_EQ(memcmp(r->macaddr, macs[i], 6), 0);
  }
  // MAC 0 is the stored address made locally administered.
  u8 want[6];
  ath79_mac_local(want, stored);
  EXPECT_EQ(memcmp(ath79_eth0_data.mac_addr, want, 6), 0);
  platform_device *led = find_platform("wndr3700-led-usb");
  ASSERT_TRUE(led != nullptr);
  EXPECT_EQ(led->id, -1);
  EXPECT_EQ(led->num_resources, 0u);
  EXPECT_TRUE(led->dev.platform_data == nullptr);
  put_device(&led->dev);
}

// ---- NBG460N's clock chip on GPIO I2C ---------------------------------------------

SELFTEST(board_records, realtek_nbg460n_i2c) {
  if (!booted_as("NBG460N")) SELFTEST_SKIP("not booted as NBG460N");
  platform_device *p = find_platform("i2c-gpio.0");
  ASSERT_TRUE(p != nullptr);
  auto *pd = (const i2c_gpio_pdata *)p->dev.platform_data;
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->sda_pin, 8u);
  EXPECT_EQ(pd->scl_pin, 7u);
  EXPECT_EQ(pd->udelay, 10);
  EXPECT_TRUE(p->dev.driver != nullptr);
  put_device(&p->dev);
  device *d = bus_find_device_by_name(&i2c_bus_type, nullptr, "0-0051");
  ASSERT_TRUE(d != nullptr);
  EXPECT_STREQ(to_i2c_client(d)->name, "pcf8563");
  put_device(d);
  // The radio takes the ports' address, at the end of the chip's first
  // 64 KiB (0xbfc0fff8 through the window).
  u8 stored[6];
  ASSERT_TRUE(flash_read("Bootbase", 0xfff8, stored, sizeof stored));
  ASSERT_TRUE(ath79_wmac_data.macaddr != nullptr);
  EXPECT_EQ(memcmp(ath79_wmac_data.macaddr, stored, 6), 0);
  EXPECT_EQ(memcmp(ath79_eth0_data.mac_addr, stored, 6), 0);
  EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
}

// ---- WZR-HP-G300NH's parallel flash and button multiplexer ------------------------

SELFTEST(board_records, realtek_wzr_hp_g300nh_chips) {
  if (!booted_as("WZR-HP-G300NH")) SELFTEST_SKIP("not booted as WZR-HP-G300NH");
  platform_device *f = find_platform("physmap-flash");
  ASSERT_TRUE(f != nullptr);
  resource *res = platform_get_resource(f, IORESOURCE_MEM, 0);
  ASSERT_TRUE(res != nullptr);
  EXPECT_EQ(res->start, 0x1e000000u);
  EXPECT_EQ(res->end, 0x1fffffffu);
  EXPECT_TRUE(f->dev.driver != nullptr);
  auto *fd = (const physmap_board_data *)f->dev.platform_data;
  ASSERT_TRUE(fd != nullptr);
  EXPECT_EQ(fd->width, 2u);
  EXPECT_EQ(fd->nr_parts, 5u);
  put_device(&f->dev);
  platform_device *mux = find_platform("nxp-74hc153");
  ASSERT_TRUE(mux != nullptr);
  auto *pd = (const nxp_74hc153_platform_data *)mux->dev.platform_data;
  ASSERT_TRUE(pd != nullptr);
  EXPECT_EQ(pd->gpio_base, 32u);
  EXPECT_EQ(pd->gpio_pin_s0, 9u);
  EXPECT_EQ(pd->gpio_pin_s1, 11u);
  EXPECT_EQ(pd->gpio_pin_1y, 12u);
  EXPECT_EQ(pd->gpio_pin_2y, 14u);
  put_device(&mux->dev);
  // The eight lines as the multiplexer's inputs show them.
  unsigned lines = 0;
  for (unsigned i = 0; i < 8; i++) {
    gpio_desc *g = gpio_to_desc(32 + i);
    ASSERT_TRUE(g != nullptr);
    if (gpiod_get_raw_value_cansleep(g)) lines |= 1u << i;
  }
  printk("# 74hc153 lines 0x%02x\n", lines);
  EXPECT_TRUE(ath79_wmac_data.macaddr == nullptr);
  EXPECT_EQ(ath79_wmac_data.eeprom_data[0], 0xa55a);
}

// ---- The own partition tables of NBG460N and WZR-HP-G300NH ------------------------

namespace {

struct rt_part {
  const char *name;
  u64 offset, size;
  bool writeable;
};
// NBG460N's kernel partition and root lie inside "firmware".
constexpr rt_part nbg460n_parts[] = {
    {"Bootbase", 0x0, 0x10000, false},     {"U-Boot Config", 0x10000, 0x30000, true},
    {"U-Boot", 0x40000, 0x30000, true},    {"veska", 0x70000, 0xe0000, true},
    {"rootfs", 0x150000, 0x2a0000, true},  {"CalibData", 0x3f0000, 0x10000, false},
    {"firmware", 0x70000, 0x380000, true},
};
constexpr rt_part wzr_hp_g300nh_parts[] = {
    {"u-boot", 0x0, 0x40000, false},          {"u-boot-env", 0x40000, 0x20000, false},
    {"firmware", 0x60000, 0x1f60000, true},   {"user_property", 0x1fc0000, 0x20000, false},
    {"art", 0x1fe0000, 0x20000, false},
};

}  // namespace

SELFTEST(board_records, realtek_partition_tables) {
  const rt_part *parts = nullptr;
  size_t n = 0;
  if (booted_as("NBG460N")) {
    parts = nbg460n_parts;
    n = ARRAY_SIZE(nbg460n_parts);
  } else if (booted_as("WZR-HP-G300NH")) {
    parts = wzr_hp_g300nh_parts;
    n = ARRAY_SIZE(wzr_hp_g300nh_parts);
  }
  if (!parts) SELFTEST_SKIP("not booted as NBG460N or WZR-HP-G300NH");
  for (size_t i = 0; i < n; i++) {
    mtd_device *mtd = get_mtd_device_nm(parts[i].name);
    ASSERT_TRUE(!IS_ERR(mtd));
    auto *part = container_of(mtd, mtd_part_device, mtd);
    EXPECT_EQ(part->offset, parts[i].offset);
    EXPECT_EQ(mtd->size, parts[i].size);
    EXPECT_EQ((mtd->flags & MTD_FLAG_WRITEABLE) != 0, parts[i].writeable);
    put_mtd_device(mtd);
  }
}
