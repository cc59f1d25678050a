// The radios' descriptions: the on-SoC radio becomes a platform device with
// its record; PCI radios get records the PCI side hands to their devices.
// Their driver is a module outside the kernel, so the records and the
// callbacks stay for the life of the system.
#include <veska/bug.h>
#include <veska/delay.h>
#include <veska/gpio.h>
#include <veska/ioport.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include <veska/pci.h>

ath9k_platform_data ath79_wmac_data;
ath79_pci_cal_fixup ath79_pci_cal_fixups[2];
unsigned ath79_pci_cal_fixup_count;

namespace {

u8 ath79_wmac_mac[6];
ath9k_platform_data ath79_pci_wmac_data[2];

resource ath79_wmac_resources[2];

u32 reset_reg(u32 off) { return *(volatile u32 *)(uintptr_t)(ath79_reset_base + off); }
u32 ddr_reg(u32 off) { return *(volatile u32 *)(uintptr_t)(ath79_ddr_block + off); }

void wmac_resources(u32 start, u32 end, int irq) {
  ath79_wmac_resources[0] = {};
  ath79_wmac_resources[0].start = start;
  ath79_wmac_resources[0].end = end;
  ath79_wmac_resources[0].flags = IORESOURCE_MEM;
  ath79_wmac_resources[1] = {};
  ath79_wmac_resources[1].start = ath79_wmac_resources[1].end = (resource_size_t)irq;
  ath79_wmac_resources[1].flags = IORESOURCE_IRQ;
}

// Copies what the board gives into a record: 4096 bytes of calibration,
// and the six address bytes into their static home.
void fill_record(ath9k_platform_data *pdata, u8 *mac_home, const u8 *cal_data, const u8 *mac_addr) {
  if (cal_data) memcpy(pdata->eeprom_data, cal_data, sizeof(pdata->eeprom_data));
  if (mac_addr) {
    memcpy(mac_home, mac_addr, 6);
    pdata->macaddr = mac_home;
  }
}

}  // namespace

int ath79_wmac_mac_revision() { return (int)ath79_soc_revision; }

int ath79_wmac_reset_ar913x() {
  constexpr u32 kWmacReset = 1u << 22;
  (void)ath79_device_reset_set(kWmacReset);
  msleep(10);
  (void)ath79_device_reset_clear(kWmacReset);
  msleep(10);
  return 0;
}

int ath79_wmac_reset_ar933x() {
  constexpr u32 kWmacReset = 1u << 11;
  (void)ath79_device_reset_set(kWmacReset);
  (void)ath79_device_reset_clear(kWmacReset);
  // The radio holds the bootstrap bit until its reset is complete.
  while (reset_reg(0xac) & (1u << 4)) msleep(10);
  return 0;
}

int ath79_wmac_reset_qca955x() {
  constexpr u32 kWmacReset = 1u << 27;
  // Let the DDR controller finish the radio's outstanding accesses.
  for (int i = 0; i < 10 && (ddr_reg(0x108) & (1u << 23)); i++) udelay(10);
  (void)ath79_device_reset_set(kWmacReset);
  udelay(10);
  (void)ath79_device_reset_clear(kWmacReset);
  udelay(10);
  return 0;
}

void __init ath79_add_wmac(const u8 *cal_data, const u8 *mac_addr) {
  const char *name = "ath9k";
  ath9k_platform_data *pdata = &ath79_wmac_data;
  if (soc_is_ar913x()) {
    (void)ath79_wmac_reset_ar913x();
    wmac_resources(0x180c0000, 0x180effff, 2);
    pdata->external_reset = ath79_wmac_reset_ar913x;
  } else if (soc_is_ar933x()) {
    (void)ath79_wmac_reset_ar933x();
    name = "ar933x_wmac";
    wmac_resources(0x18100000, 0x1811ffff, 2);
    pdata->is_clk_25mhz = !(reset_reg(0xac) & 1u);
    if (ath79_soc_revision == 1) pdata->get_mac_revision = ath79_wmac_mac_revision;
    pdata->external_reset = ath79_wmac_reset_ar933x;
  } else if (soc_is_ar934x() || soc_is_qca953x()) {
    name = soc_is_ar934x() ? "ar934x_wmac" : "qca953x_wmac";
    wmac_resources(0x18100000, 0x1811ffff, 47);
    pdata->is_clk_25mhz = !(reset_reg(0xb0) & (1u << 4));
    pdata->get_mac_revision = ath79_wmac_mac_revision;
  } else if (soc_is_qca955x()) {
    name = "qca955x_wmac";
    wmac_resources(0x18100000, 0x1811ffff, 47);
    pdata->is_clk_25mhz = !(reset_reg(0xb0) & (1u << 4));
    pdata->external_reset = ath79_wmac_reset_qca955x;
  } else if (soc_is_tp9343() || soc_is_qca956x()) {
    name = "qca956x_wmac";
    wmac_resources(0x18100000, 0x1811ffff, 47);
    pdata->is_clk_25mhz = !(reset_reg(0xb0) & (1u << 2));
    pdata->get_mac_revision = ath79_wmac_mac_revision;
  } else {
    return;  // no other family has an on-SoC radio
  }
  fill_record(pdata, ath79_wmac_mac, cal_data, mac_addr);

  platform_device *pdev = platform_device_alloc(name, -1);
  if (!pdev) return;
  pdev->dev.platform_data = pdata;
  if (platform_device_add_resources(pdev, ath79_wmac_resources, 2) || platform_device_add(pdev))
    platform_device_put(pdev);
}

void __init ath79_add_wmac_named_cal() {
  ath79_wmac_data.eeprom_name = "soc_wmac.eeprom";
  ath79_add_wmac(nullptr, nullptr);
}

void __init ath79_wmac_set_led_gpio(int gpio) { ath79_wmac_data.led_pin = gpio; }
void __init ath79_wmac_set_radio_flag1() { ath79_wmac_data.flag1 = 1; }
void __init ath79_wmac_set_radio_flag2() { ath79_wmac_data.flag2 = 1; }

void __init ath79_wmac_set_ext_lna_gpio(unsigned chain, int gpio) {
  if (!soc_is_ar934x()) return;
  if (WARN_ON(chain > 1)) return;
  char *label = kasprintf(GFP_KERNEL, "external LNA%u", chain);
  if (!label) return;
  if (gpio_request_one((unsigned)gpio, GPIOF_OUT_INIT_LOW, label) == 0) {
    ath79_gpio_set_output_function((unsigned)gpio, chain ? 47 : 46);
  } else {
    pr_err("unable to request GPIO%d for external LNA%u\n", gpio, chain);
    kfree(label);
  }
}

ath9k_platform_data *ath79_pci_wmac_get_pdata(unsigned index) {
  return index < 2 ? &ath79_pci_wmac_data[index] : nullptr;
}

void __init ath79_pci_wmac_set_led_gpio(unsigned index, int gpio) {
  if (index < 2) ath79_pci_wmac_data[index].led_pin = gpio;
}

void __init ath79_pci_wmac_set_led_name(unsigned index, const char *name) {
  if (index < 2) ath79_pci_wmac_data[index].led_name = name;
}

void __init ath79_pci_wmac_set_gpio_init(unsigned index, u32 mask, u32 values) {
  if (index >= 2) return;
  ath79_pci_wmac_data[index].gpio_mask = mask;
  ath79_pci_wmac_data[index].gpio_val = values;
}

void __init ath79_pci_wmac_set_leds(unsigned index, const led_gpio_desc *leds, int count) {
  if (index >= 2) return;
  ath79_pci_wmac_data[index].leds = leds;
  ath79_pci_wmac_data[index].num_leds = count;
}

void __init ath79_pci_wmac_set_buttons(unsigned index, const polled_button_desc *buttons, int count,
                                       u32 poll_interval) {
  if (index >= 2) return;
  ath79_pci_wmac_data[index].btns = buttons;
  ath79_pci_wmac_data[index].num_btns = count;
  ath79_pci_wmac_data[index].btn_poll_interval = poll_interval;
}

void __init ath79_pci_cal_fixup_add(unsigned slot, const u16 *cal_data) {
  if (ath79_pci_cal_fixup_count >= ARRAY_SIZE(ath79_pci_cal_fixups)) return;
  ath79_pci_cal_fixups[ath79_pci_cal_fixup_count++] = {cal_data, slot};
}

// --- PCI radios ------------------------------------------------------------------

namespace {

u8 ath79_pci_wmac_mac[2][6];

int ath79_pci_dev_hook_slot0(pci_dev *dev) {
  if (PCI_SLOT(dev->devfn) == 0) dev->dev.platform_data = &ath79_pci_wmac_data[0];
  return 0;
}

int ath79_pci_dev_hook_slots17_18(pci_dev *dev) {
  if (PCI_SLOT(dev->devfn) == 17) dev->dev.platform_data = &ath79_pci_wmac_data[0];
  if (PCI_SLOT(dev->devfn) == 18) dev->dev.platform_data = &ath79_pci_wmac_data[1];
  return 0;
}

ath9k_platform_data *ath79_board_slot_records[2];

}  // namespace

// Records a board keeps itself, for the cards in slots 17 and 18.
int ath79_pci_dev_hook_board_slots(pci_dev *dev) {
  if (PCI_SLOT(dev->devfn) == 17 && ath79_board_slot_records[0])
    dev->dev.platform_data = ath79_board_slot_records[0];
  if (PCI_SLOT(dev->devfn) == 18 && ath79_board_slot_records[1])
    dev->dev.platform_data = ath79_board_slot_records[1];
  return 0;
}

void __init ath79_pci_set_board_slot_records(ath9k_platform_data *slot17, ath9k_platform_data *slot18) {
  ath79_board_slot_records[0] = slot17;
  ath79_board_slot_records[1] = slot18;
}

void __init ath79_add_pci_wmac(const u8 *cal_data, const u8 *mac_addr) {
  fill_record(&ath79_pci_wmac_data[0], ath79_pci_wmac_mac[0], cal_data, mac_addr);
  ath79_pci_set_plat_dev_init(ath79_pci_dev_hook_slot0);
  (void)ath79_add_pci_controller();
  ath79_pci_cal_fixup_add(0, (const u16 *)ath79_pci_wmac_data[0].eeprom_data);
}

void __init ath79_add_pci_wmac_named_cal() {
  ath79_add_pci_wmac(nullptr, nullptr);
  ath79_pci_wmac_data[0].eeprom_name = "pci_wmac0.eeprom";
}

void __init ath79_add_pci_wmac_pair(const u8 *cal_data0, const u8 *mac0, const u8 *cal_data1, const u8 *mac1) {
  fill_record(&ath79_pci_wmac_data[0], ath79_pci_wmac_mac[0], cal_data0, mac0);
  fill_record(&ath79_pci_wmac_data[1], ath79_pci_wmac_mac[1], cal_data1, mac1);
  ath79_pci_set_plat_dev_init(ath79_pci_dev_hook_slots17_18);
  (void)ath79_add_pci_controller();
  ath79_pci_cal_fixup_add(17, (const u16 *)ath79_pci_wmac_data[0].eeprom_data);
  ath79_pci_cal_fixup_add(18, (const u16 *)ath79_pci_wmac_data[1].eeprom_data);
}

// Writes a radio's calibration into its registers through BAR 0 before the
// bus identifies it, so it answers with the identity its card carries.
void ath79_ath9k_pci_fixup(pci_dev *dev) {
  const u16 *cal_data = nullptr;
  for (unsigned i = 0; i < ath79_pci_cal_fixup_count; i++) {
    if (ath79_pci_cal_fixups[i].slot == PCI_SLOT(dev->devfn) && ath79_pci_cal_fixups[i].cal_data) {
      cal_data = ath79_pci_cal_fixups[i].cal_data;
      break;
    }
  }
  if (!cal_data) return;
  if (cal_data[0] != 0xa55a) {
    pr_err("pci %s: invalid calibration data\n", pci_name(dev));
    return;
  }
  pr_info("pci %s: fixup device configuration\n", pci_name(dev));

  u32 bar0;
  pci_read_config_dword(dev, 0x10, &bar0);
  u32 bar0_new;
  switch (ath79_soc_type) {
    case ATH79_SOC_AR7161: bar0_new = 0x10000000; break;
    case ATH79_SOC_AR7240: bar0_new = 0x0000ffff; break;
    case ATH79_SOC_AR7241:
    case ATH79_SOC_AR7242:
    case ATH79_SOC_AR9344: bar0_new = 0x1000ffff; break;
    default:
      // No other family's radios take a calibration this way.
      return;
  }
  pci_write_config_dword(dev, 0x10, bar0_new);
  u16 cmd;
  pci_read_config_word(dev, 0x04, &cmd);
  pci_write_config_word(dev, 0x04, cmd | 0x2 | 0x4);

  volatile u32 *mem = (volatile u32 *)(uintptr_t)0xb0000000;
  for (const u16 *p = cal_data + 3; *p != 0xffff; p += 3) {
    u32 reg = p[0];
    u32 val = (u32)p[2] << 16 | p[1];
    mem[reg / 4] = val;
    udelay(100);
  }

  u32 id;
  pci_read_config_dword(dev, 0x00, &id);
  dev->vendor = id & 0xffff;
  dev->device = id >> 16;
  u32 class_;
  pci_read_config_dword(dev, 0x08, &class_);
  dev->revision = class_ & 0xff;
  dev->class_ = class_ >> 8;

  pci_read_config_word(dev, 0x04, &cmd);
  pci_write_config_word(dev, 0x04, cmd & ~(0x2 | 0x4));
  pci_write_config_dword(dev, 0x10, bar0);
}
