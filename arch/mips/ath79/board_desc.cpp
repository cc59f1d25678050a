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

// Each record's arguments have their own types: the same arguments given in
// the wrong order are no record. A requires-expression over template
// parameters asks whether a call is well-formed without making the file
// ill-formed when it is not.
template <class A, class B>
concept makes_gpio_dir = requires(A a, B b) { gpio_dir(a, b); };
template <class A, class B>
concept makes_gpio_out_func = requires(A a, B b) { gpio_out_func(a, b); };
template <class A, class B>
concept makes_mdio_bus = requires(A a, B b) { mdio_bus(a, b); };
template <class A, class B>
concept makes_pci_wmac_led = requires(A a, B b) { pci_wmac_led(a, b); };
template <class A, class B, class C>
concept makes_dsa = requires(A a, B b, C c) { dsa(a, b, c); };
static_assert(makes_gpio_dir<gpio_num, bool> && !makes_gpio_dir<bool, gpio_num> && !makes_gpio_dir<int, bool>);
static_assert(makes_gpio_out_func<gpio_num, u32> && !makes_gpio_out_func<u32, gpio_num>);
static_assert(makes_mdio_bus<mdio_num, u32> && !makes_mdio_bus<u32, mdio_num> && !makes_mdio_bus<int, u32>);
static_assert(makes_pci_wmac_led<pci_radio, gpio_num> && !makes_pci_wmac_led<gpio_num, pci_radio> &&
              !makes_pci_wmac_led<u32, gpio_num>);
static_assert(makes_dsa<int, mdio_num, dsa_config *> && !makes_dsa<mdio_num, int, dsa_config *>);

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
        ath79_add_leds_gpio(s->id, s->n, s->leds);
        break;
      case board_step::kButtons:
        ath79_add_gpio_keys_polled(s->id, s->buttons.poll_ms ? (int)s->buttons.poll_ms : kPollMs, s->n, s->buttons.list);
        break;
      case board_step::kUsb:
        ath79_add_usb();
        break;
      case board_step::kUsbPower:
        ath79_board::usb_power(s->usb_power.gpio.v, s->usb_power.label);
        break;
      case board_step::kWmac:
        ath79_add_wmac(s->wmac.cal ? flash_at(s->wmac.cal) : nullptr, mac_bytes(s->wmac.mac, mac));
        break;
      case board_step::kPciWmac:
        ath79_add_pci_wmac(s->wmac.cal ? flash_at(s->wmac.cal) : nullptr, mac_bytes(s->wmac.mac, mac));
        break;
      case board_step::kPci:
        (void)ath79_add_pci_controller();
        break;
      case board_step::kNand:
        (void)ath79_add_nand_controller();
        break;
      case board_step::kMdioBus:
        ath79_add_mdio_bus(s->mdio_bus.bus.v, s->mdio_bus.phy_mask);
        break;
      case board_step::kMdioInfo:
        (void)mdio_board_info_register(s->mdio_info, s->n);
        break;
      case board_step::kMdio0Chip:
        add_mdio0_chip(s->mdio0_chip.pdata, (int)s->mdio0_chip.phy_addr);
        break;
      case board_step::kEth:
        add_port(s->eth);
        break;
      case board_step::kGmacAr933x:
        ath79_gmac_setup_ar933x(s->gmac_ar933x.phy_swap, s->gmac_ar933x.phy_addr_swap);
        break;
      case board_step::kGmacAr934x:
        ath79_gmac_setup_ar934x(s->gmac.bits);
        break;
      case board_step::kGmacQca955x:
        ath79_gmac_setup_qca955x(s->gmac.bits);
        break;
      case board_step::kGpioFunc:
        ath79_gpio_func_update(s->gpio_func.enable, s->gpio_func.disable);
        break;
      case board_step::kGpioOutFunc:
        ath79_gpio_set_output_function(s->gpio_out_func.gpio.v, s->gpio_out_func.signal);
        break;
      case board_step::kSwitchPhy4:
        ath79_switch_data.phy4_mii_en |= 0x80;
        if (s->switch_phy4.poll_mask) ath79_switch_data.phy_poll_mask = s->switch_phy4.poll_mask;
        break;
      case board_step::kCall:
        s->fn();
        break;
      case board_step::kWmacLed:
        ath79_wmac_set_led_gpio((int)s->wmac_led.gpio.v);
        break;
      case board_step::kWmacExtLna:
        ath79_wmac_set_ext_lna_gpio(s->wmac_ext_lna.chain, (int)s->wmac_ext_lna.gpio.v);
        break;
      case board_step::kPciWmacLed:
        ath79_pci_wmac_set_led_gpio(s->pci_wmac_led.radio.v, (int)s->pci_wmac_led.gpio.v);
        break;
      case board_step::kPciWmacPair:
        ath79_add_pci_wmac_pair(flash_at(s->pci_wmac_pair.cal[0]), flash_at(s->pci_wmac_pair.mac[0]),
                                flash_at(s->pci_wmac_pair.cal[1]), flash_at(s->pci_wmac_pair.mac[1]));
        break;
      case board_step::kGpioDir:
        (void)ath79_gpio_set_direction_bit(s->gpio_dir.gpio.v, s->gpio_dir.output);
        break;
      case board_step::kI2c:
        (void)i2c_board_info_register(s->i2c.bus, s->i2c.info, s->n);
        break;
      case board_step::kSpi:
        (void)ath79_add_spi_controller(s->spi.pdata, s->spi.info, s->n);
        break;
      case board_step::kDsa:
        ath79_add_dsa(s->dsa.eth ? &ath79_eth1_device.dev : &ath79_eth0_device.dev,
                      s->dsa.bus.v ? &ath79_mdio1_device : &ath79_mdio0_device, s->dsa.cfg);
        break;
      case board_step::kRtl8366:
        ath79_register_rtl8366(s->chip.dev, s->chip.pdata);
        break;
      case board_step::kPciWmacLeds:
        ath79_pci_wmac_set_leds(s->pci_wmac_leds.radio.v, s->pci_wmac_leds.leds, s->n);
        break;
      case board_step::kPciWmacLedName:
        ath79_pci_wmac_set_led_name(s->pci_wmac_led_name.radio.v, s->pci_wmac_led_name.name);
        break;
      case board_step::kPciWmacButtons:
        ath79_pci_wmac_set_buttons(s->pci_wmac_buttons.radio.v, s->pci_wmac_buttons.buttons, s->n, kPollMs);
        break;
      case board_step::kPciWmacGpioInit:
        ath79_pci_wmac_set_gpio_init(s->pci_wmac_gpio_init.radio.v, s->pci_wmac_gpio_init.mask,
                                     s->pci_wmac_gpio_init.values);
        break;
      case board_step::kNfcMode:
        ath79_nfc_set_mode(s->nfc_mode.mode);
        break;
      case board_step::kWmacNamedCal:
        ath79_add_wmac_named_cal();
        break;
      case board_step::kPciWmacNamedCal:
        ath79_add_pci_wmac_named_cal();
        break;
      case board_step::kGpioRequest:
        (void)gpio_request_one(s->gpio_request.gpio.v, s->gpio_request.flags, s->gpio_request.label);
        break;
      case board_step::kGpioLevel:
        gpiod_set_raw_value(gpio_to_desc(s->gpio_level.gpio.v), (int)s->gpio_level.high);
        break;
      case board_step::kExtWdt:
        (void)gpio_request_one(s->ext_wdt.gpio.v, GPIOF_OUT_INIT_HIGH, s->ext_wdt.label);
        setup_timer(&ath79_ext_wdt_timer, ath79_ext_wdt_kick, (unsigned long)s->ext_wdt.gpio.v);
        ath79_ext_wdt_kick((unsigned long)s->ext_wdt.gpio.v);
        break;
      case board_step::kFlashPair:
        ath79_add_spi_flash_pair(s->flash);
        break;
      case board_step::kEthRecord:
        set_port(s->eth);
        break;
      case board_step::kMdioDevice:
        if (platform_device_register(s->mdio_device.bus.v ? &ath79_mdio1_device : &ath79_mdio0_device))
          pr_err("ar71xx: cannot register MDIO bus %u\n", (unsigned)s->mdio_device.bus.v);
        break;
      case board_step::kDevice:
        (void)platform_device_register(s->chip.dev);
        break;
      case board_step::kSteps:
        apply({s->steps.list, s->n});
        break;
      case board_step::kStepsIf:
        if (s->steps_if.test()) apply({s->steps_if.list, s->n});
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
