// The one function that registers a board from its records.
#include "board_desc.h"
#include <veska/gpio.h>
#include <veska/i2c.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/string.h>
#include <veska/timer.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth-mac.h>
#include <mips/mach-ath79/dev-eth.h>
#include <mips/mach-ath79/dev-rtl8366.h>
#include <mips/mach-ath79/dev-wmac.h>
#include <mips/mach-ath79/pci.h>
#include "board_helpers.h"

namespace ath79_board {
namespace {

// The address written as text at `addr`, plus k, into `out`; all zero when
// the text is no valid address.
void text_mac(u8 *out, u32 addr, int k) {
  u8 mac[6];
  ath79_mac_parse((const char *)flash_at(addr), mac);
  ath79_mac_with_offset(out, mac, k);
}

// The address `m` names into `out`; NULL when it names none. An address
// handed over as it lies is the flash's own bytes.
const u8 *__init mac_bytes(const mac_source &m, u8 *out) {
  switch (m.kind) {
    case mac_source::kNone:
      return nullptr;
    case mac_source::kAt:
      return flash_at(m.addr);
    case mac_source::kStored:
      ath79_mac_with_offset(out, flash_at(m.addr), m.k);
      return out;
    case mac_source::kCmdline:
      ath79_mac_with_offset(out, ath79_cmdline_mac, m.k);
      return out;
    case mac_source::kStoredLocal:
      ath79_mac_local(out, flash_at(m.addr));
      return out;
    case mac_source::kCmdlineLocal:
      ath79_mac_local(out, ath79_cmdline_mac);
      return out;
    case mac_source::kText:
      text_mac(out, m.addr, m.k);
      return out;
    case mac_source::kFound:
      if (!m.k) return m.buf;
      ath79_mac_with_offset(out, m.buf, m.k);
      return out;
    case mac_source::kCopy:
      return m.buf;
  }
  return nullptr;
}

void __init set_port(const eth_port &p) {
  ag71xx_platform_data &pd = p.id ? ath79_eth1_data : ath79_eth0_data;
  ath79_eth_pll_data &pll = p.id ? ath79_eth1_pll_data : ath79_eth0_pll_data;
  if (p.set & eth_port::kMode) pd.phy_if_mode = p.mode;
  if (p.set & eth_port::kMask) pd.phy_mask = p.mask;
  if (p.set & eth_port::kSpeed) pd.speed = p.speed;
  if (p.set & eth_port::kDuplex) pd.duplex = p.duplex;
  if (p.set & eth_port::kBus) pd.mii_bus_dev = &p.bus->dev;
  if (p.set & eth_port::kPll10) pll.pll_10 = p.pll[0];
  if (p.set & eth_port::kPll100) pll.pll_100 = p.pll[1];
  if (p.set & eth_port::kPll1000) pll.pll_1000 = p.pll[2];
  if (p.set & eth_port::kReset) pd.reset_bit = p.reset;
  if (p.set & eth_port::kFlags) pd.flags |= p.flags;
  if (p.mac.kind == mac_source::kCopy)
    memcpy(pd.mac_addr, p.mac.buf, 6);
  else if (p.mac.kind == mac_source::kFound)
    ath79_mac_with_offset(pd.mac_addr, p.mac.buf, p.mac.k);
  else if (p.mac.kind == mac_source::kStoredLocal || p.mac.kind == mac_source::kCmdlineLocal ||
           p.mac.kind == mac_source::kText)
    (void)mac_bytes(p.mac, pd.mac_addr);
  else if (p.mac.kind != mac_source::kNone)
    ath79_mac_with_offset(pd.mac_addr, p.mac.kind == mac_source::kCmdline ? ath79_cmdline_mac : flash_at(p.mac.addr),
                          p.mac.k);
}

void __init add_port(const eth_port &p) {
  set_port(p);
  ath79_add_eth_device(p.id);
}

}  // namespace

void __init apply(const board_desc &d) {
  for (const board_step *s = d.steps; s != d.steps + d.n; s++) {
    u8 mac[6];
    switch (s->kind) {
      case board_step::kFlash:
        ath79_add_spi_flash(s->flash);
        break;
      case board_step::kLeds:
        ath79_add_leds_gpio(s->id, s->n, (const led_gpio_desc *)s->table);
        break;
      case board_step::kButtons:
        ath79_add_gpio_keys_polled(s->id, s->a ? (int)s->a : kPollMs, s->n, (const polled_button_desc *)s->table);
        break;
      case board_step::kUsb:
        ath79_add_usb();
        break;
      case board_step::kUsbPower:
        ath79_board::usb_power(s->a, s->text);
        break;
      case board_step::kWmac:
        ath79_add_wmac(s->a ? flash_at(s->a) : nullptr, mac_bytes(s->mac, mac));
        break;
      case board_step::kPciWmac:
        ath79_add_pci_wmac(s->a ? flash_at(s->a) : nullptr, mac_bytes(s->mac, mac));
        break;
      case board_step::kPci:
        (void)ath79_add_pci_controller();
        break;
      case board_step::kNand:
        (void)ath79_add_nand_controller();
        break;
      case board_step::kMdioBus:
        ath79_add_mdio_bus(s->a, s->b);
        break;
      case board_step::kMdioInfo:
        (void)mdio_board_info_register((const mdio_board_info *)s->table, s->n);
        break;
      case board_step::kMdio0Chip:
        add_mdio0_chip(s->table, (int)s->a);
        break;
      case board_step::kEth:
        add_port(s->eth);
        break;
      case board_step::kGmacAr933x:
        ath79_gmac_setup_ar933x((int)s->a, (int)s->b);
        break;
      case board_step::kGmacAr934x:
        ath79_gmac_setup_ar934x(s->a);
        break;
      case board_step::kGmacQca955x:
        ath79_gmac_setup_qca955x(s->a);
        break;
      case board_step::kGpioFunc:
        ath79_gpio_func_update(s->a, s->b);
        break;
      case board_step::kGpioOutFunc:
        ath79_gpio_set_output_function(s->a, s->b);
        break;
      case board_step::kSwitchPhy4:
        ath79_switch_data.phy4_mii_en |= 0x80;
        if (s->b) ath79_switch_data.phy_poll_mask = (u8)s->b;
        break;
      case board_step::kCall:
        s->fn();
        break;
      case board_step::kWmacLed:
        ath79_wmac_set_led_gpio((int)s->a);
        break;
      case board_step::kWmacExtLna:
        ath79_wmac_set_ext_lna_gpio(s->a, (int)s->b);
        break;
      case board_step::kPciWmacLed:
        ath79_pci_wmac_set_led_gpio(s->a, (int)s->b);
        break;
      case board_step::kPciWmacPair:
        ath79_add_pci_wmac_pair(flash_at(s->a), flash_at(s->words[0]), flash_at(s->b), flash_at(s->words[1]));
        break;
      case board_step::kGpioDir:
        (void)ath79_gpio_set_direction_bit(s->a, s->b);
        break;
      case board_step::kI2c:
        (void)i2c_board_info_register((int)s->a, (const i2c_board_info *)s->table, s->n);
        break;
      case board_step::kSpi:
        (void)ath79_add_spi_controller(s->spi.pdata, s->spi.info, s->n);
        break;
      case board_step::kDsa:
        ath79_add_dsa(s->a ? &ath79_eth1_device.dev : &ath79_eth0_device.dev,
                      s->b ? &ath79_mdio1_device : &ath79_mdio0_device, s->dsa_cfg);
        break;
      case board_step::kRtl8366:
        ath79_register_rtl8366(s->chip.dev, s->chip.pdata);
        break;
      case board_step::kPciWmacLeds:
        ath79_pci_wmac_set_leds(s->a, (const led_gpio_desc *)s->table, s->n);
        break;
      case board_step::kPciWmacLedName:
        ath79_pci_wmac_set_led_name(s->a, s->text);
        break;
      case board_step::kPciWmacButtons:
        ath79_pci_wmac_set_buttons(s->a, (const polled_button_desc *)s->table, s->n, kPollMs);
        break;
      case board_step::kPciWmacGpioInit:
        ath79_pci_wmac_set_gpio_init(s->a, s->words[0], s->words[1]);
        break;
      case board_step::kNfcMode:
        ath79_nfc_set_mode(s->a);
        break;
      case board_step::kWmacNamedCal:
        ath79_add_wmac_named_cal();
        break;
      case board_step::kPciWmacNamedCal:
        ath79_add_pci_wmac_named_cal();
        break;
      case board_step::kGpioRequest:
        (void)gpio_request_one(s->a, s->b, s->text);
        break;
      case board_step::kGpioLevel:
        gpiod_set_raw_value(gpio_to_desc(s->a), (int)s->b);
        break;
      case board_step::kExtWdt:
        (void)gpio_request_one(s->a, GPIOF_OUT_INIT_HIGH, s->text);
        setup_timer(&ath79_ext_wdt_timer, ath79_ext_wdt_kick, (unsigned long)s->a);
        ath79_ext_wdt_kick((unsigned long)s->a);
        break;
      case board_step::kFlashPair:
        ath79_add_spi_flash_pair(s->flash);
        break;
      case board_step::kEthRecord:
        set_port(s->eth);
        break;
      case board_step::kMdioDevice:
        if (platform_device_register(s->a ? &ath79_mdio1_device : &ath79_mdio0_device))
          pr_err("ar71xx: cannot register MDIO bus %u\n", s->a);
        break;
      case board_step::kDevice:
        (void)platform_device_register(s->chip.dev);
        break;
      case board_step::kSteps:
        apply({(const board_step *)s->table, s->n});
        break;
      case board_step::kStepsIf:
        if (s->cond.test()) apply({s->cond.list, s->n});
        break;
    }
  }
}

const board_desc *__init board_of(void (*setup)()) {
  for (const board_entry *e = __ath79_boards_start; e != __ath79_boards_end; e++)
    if (e->setup == setup) return &e->desc;
  return nullptr;
}

}  // namespace ath79_board
