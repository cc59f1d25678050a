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
