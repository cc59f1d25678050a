// Registration helpers of the board set-ups for the wireless radios: the
// on-SoC radio as a platform device, and the records of PCI radios.
#pragma once
#include <veska/platform_data/ath9k.h>
#include <veska/types.h>

void ath79_add_wmac(const u8 *cal_data, const u8 *mac_addr);
void ath79_add_wmac_named_cal();
void ath79_wmac_set_led_gpio(int gpio);
void ath79_wmac_set_radio_flag1();
void ath79_wmac_set_radio_flag2();
void ath79_wmac_set_ext_lna_gpio(unsigned chain, int gpio);
// Run time: the on-SoC radio's callbacks, for the driver.
int ath79_wmac_mac_revision();
int ath79_wmac_reset_ar913x();
int ath79_wmac_reset_ar933x();
int ath79_wmac_reset_qca955x();
extern ath9k_platform_data ath79_wmac_data;

// PCI radios 0 and 1.
ath9k_platform_data *ath79_pci_wmac_get_pdata(unsigned index);
void ath79_pci_wmac_set_led_gpio(unsigned index, int gpio);
void ath79_pci_wmac_set_led_name(unsigned index, const char *name);
void ath79_pci_wmac_set_gpio_init(unsigned index, u32 mask, u32 values);
void ath79_pci_wmac_set_leds(unsigned index, const led_gpio_desc *leds, int count);
void ath79_pci_wmac_set_buttons(unsigned index, const polled_button_desc *buttons, int count, u32 poll_interval);
// The SoC's PCI host with a radio in slot 0 (PCIe), or a pair in slots 17
// and 18 (AR71xx), each with its calibration and MAC.
void ath79_add_pci_wmac(const u8 *cal_data, const u8 *mac_addr);
void ath79_add_pci_wmac_named_cal();
void ath79_add_pci_wmac_pair(const u8 *cal_data0, const u8 *mac0, const u8 *cal_data1, const u8 *mac1);
// A board's own records for the cards in PCI slots 17 and 18, handed out
// by the device hook ath79_pci_dev_hook_board_slots once installed.
void ath79_pci_set_board_slot_records(ath9k_platform_data *slot17, ath9k_platform_data *slot18);
struct pci_dev;
int ath79_pci_dev_hook_board_slots(pci_dev *dev);
// Calibration data written into a PCI radio before its bus identifies it.
void ath79_pci_cal_fixup_add(unsigned slot, const u16 *cal_data);
struct ath79_pci_cal_fixup {
  const u16 *cal_data;
  unsigned slot;
};
extern ath79_pci_cal_fixup ath79_pci_cal_fixups[2];
extern unsigned ath79_pci_cal_fixup_count;
struct pci_dev;
void ath79_ath9k_pci_fixup(pci_dev *dev);
