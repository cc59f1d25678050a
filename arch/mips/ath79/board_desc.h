// A board as data: the ordered list of what its set-up registers, one typed
// record a step, applied by `apply`. The order of the records is the order
// of registration, which the boot log shows (platform device ids, the
// drivers' messages), so a board lists them exactly as it registers them.
// A step no record can say (a register write of the board's own, a search
// for a calibration area) is a `call` of a function of the board's file, in
// its place in the list.
//
// The records are start-up data: a board's list is `__initconst constexpr`,
// read once by its set-up.
#pragma once
#include <veska/compiler.h>
#include <veska/types.h>
#include <mips/mach-ath79/dev-board.h>
#include <mips/mach-ath79/dev-eth.h>

struct spi_flash_board_data;
struct mdio_board_info;
struct i2c_board_info;
struct spi_board_info;
struct ath79_spi_platform_data;
struct dsa_config;

namespace ath79_board {

// Where a MAC address comes from.
struct mac_source {
  enum kind_t : u8 {
    kNone,     // no address given: a port takes a random one, a radio its own
    kAt,       // the six bytes at `addr`, handed over as they lie (a radio; a port copies them, checked)
    kStored,   // the address stored at `addr`, plus k
    kCmdline,  // the boot loader's "ethaddr=" address, plus k
    kStoredLocal,   // the address stored at `addr`, locally administered
    kCmdlineLocal,  // the boot loader's "ethaddr=" address, locally administered
    kText,          // the address written as text at `addr`, plus k
    kFound,         // the address a step of the board's own put in `buf`, plus k
    kCopy,          // the six bytes a step of the board's own left in `buf`, as they lie
  };
  kind_t kind = kNone;
  s8 k = 0;
  u32 addr = 0;
  const u8 *buf = nullptr;
};
constexpr mac_source mac_at(u32 addr) { return {mac_source::kAt, 0, addr}; }
constexpr mac_source mac_stored(u32 addr, int k = 0) { return {mac_source::kStored, (s8)k, addr}; }
constexpr mac_source mac_cmdline(int k = 0) { return {mac_source::kCmdline, (s8)k, 0}; }
constexpr mac_source mac_stored_local(u32 addr) { return {mac_source::kStoredLocal, 0, addr}; }
constexpr mac_source mac_cmdline_local() { return {mac_source::kCmdlineLocal, 0, 0}; }
// An address kept as text ("00:11:22:33:44:55") at `addr`; all zero when
// the text is no valid address.
constexpr mac_source mac_text(u32 addr, int k = 0) { return {mac_source::kText, (s8)k, addr}; }
// The address a `call` found (in the boot loader's environment, say) and
// left in `buf`, all zero when it found none. A port takes it plus k; a
// radio takes the buffer as it lies when k is 0.
constexpr mac_source mac_found(const u8 (&buf)[6], int k = 0) { return {mac_source::kFound, (s8)k, 0, buf}; }
// The same buffer copied as it lies (a port's address written by a lookup
// that checks nothing).
constexpr mac_source mac_copy(const u8 *buf) { return {mac_source::kCopy, 0, 0, buf}; }

// One of the SoC's Ethernet MACs: the fields of its record the board sets
// (the others keep what the SoC code gives them), then its registration.
struct eth_port {
  enum : u16 {
    kMode = 1,
    kMask = 2,
    kSpeed = 4,
    kDuplex = 8,
    kBus = 16,
    kPll10 = 32,
    kPll100 = 64,
    kPll1000 = 128,
    kReset = 256,
    kFlags = 512,
  };
  u8 id;
  u8 mode = 0;  // PHY_INTERFACE_MODE_*
  u8 duplex = 0;
  u16 set = 0;  // the k* fields given
  u16 speed = 0;
  u32 mask = 0;     // phy_mask
  u32 pll[3] = {};  // the PLL words at 10, 100 and 1000 Mbit/s
  u32 reset = 0;    // reset_bit
  u32 flags = 0;    // AG71XX_FLAG_* added to the record's
  platform_device *bus = nullptr;  // the device of the bus the MAC's PHYs are on
  mac_source mac;

  constexpr explicit eth_port(int mac_id) : id((u8)mac_id) {}
  constexpr eth_port if_mode(int m) const {
    eth_port p = *this;
    p.mode = (u8)m;
    p.set |= kMode;
    return p;
  }
  constexpr eth_port phy_mask(u32 m) const {
    eth_port p = *this;
    p.mask = m;
    p.set |= kMask;
    return p;
  }
  constexpr eth_port link(int s) const {
    eth_port p = *this;
    p.speed = (u16)s;
    p.set |= kSpeed;
    return p;
  }
  constexpr eth_port full_duplex() const {
    eth_port p = *this;
    p.duplex = 1;
    p.set |= kDuplex;
    return p;
  }
  constexpr eth_port half_duplex() const {
    eth_port p = *this;
    p.duplex = 0;
    p.set |= kDuplex;
    return p;
  }
  // The MAC's PHYs are on the bus of `dev` (a switch driving its own
  // bus), or on the SoC's MDIO bus `b`.
  constexpr eth_port mii_bus(platform_device *dev) const {
    eth_port p = *this;
    p.bus = dev;
    p.set |= kBus;
    return p;
  }
  constexpr eth_port mdio(int b) const { return mii_bus(b ? &ath79_mdio1_device : &ath79_mdio0_device); }
  constexpr eth_port pll_10(u32 w) const {
    eth_port p = *this;
    p.pll[0] = w;
    p.set |= kPll10;
    return p;
  }
  constexpr eth_port pll_100(u32 w) const {
    eth_port p = *this;
    p.pll[1] = w;
    p.set |= kPll100;
    return p;
  }
  constexpr eth_port pll_1000(u32 w) const {
    eth_port p = *this;
    p.pll[2] = w;
    p.set |= kPll1000;
    return p;
  }
  // The reset bits of the MAC, in place of the SoC code's.
  constexpr eth_port reset_bit(u32 bits) const {
    eth_port p = *this;
    p.reset = bits;
    p.set |= kReset;
    return p;
  }
  // Flags added to the record's (AG71XX_FLAG_*).
  constexpr eth_port with_flags(u32 bits) const {
    eth_port p = *this;
    p.flags |= bits;
    p.set |= kFlags;
    return p;
  }
  constexpr eth_port address(mac_source m) const {
    eth_port p = *this;
    p.mac = m;
    return p;
  }
};

// The kinds of number a record holds, each its own type so that two
// arguments of different kinds given in the wrong order do not compile.
// A GPIO line (of the SoC, or of a PCI radio for the radio's own records).
struct gpio_num {
  u32 v;
};
// One of the SoC's two MDIO buses.
struct mdio_num {
  u8 v;
};
inline constexpr mdio_num kMdio0{0}, kMdio1{1};
// A key code of the input layer, as a button or a switch reports it.
struct key_code {
  u32 v;
};
// The level at which a line is active: LEDs lit, buttons pressed.
struct active_level {
  bool low;
};
inline constexpr active_level kActiveLow{true}, kActiveHigh{false};
// PCI radio 0 or 1 of a board.
struct pci_radio {
  u32 v;
};
inline constexpr pci_radio kRadio0{0}, kRadio1{1};

struct board_step;

// What each kind of record holds: one member of the record's union.
namespace rec {
struct buttons {
  const polled_button_desc *list;
  u32 poll_ms;  // 0: the usual interval
};
struct usb_power {
  gpio_num gpio;  // driven high to power the port
  const char *label;
};
struct wmac {
  u32 cal;  // calibration block (0: none)
  mac_source mac;
};
struct mdio_bus {
  mdio_num bus;
  u32 phy_mask;
};
struct mdio0_chip {
  const void *pdata;
  u32 phy_addr;
};
struct gmac_ar933x {
  bool phy_swap;       // the GMAC configuration's bit 7
  bool phy_addr_swap;  // and its bit 8
};
struct gmac_bits {
  u32 bits;
};
struct gpio_func {
  u32 enable, disable;  // pin function bits set and cleared
};
struct gpio_out_func {
  gpio_num gpio;
  u32 signal;  // the SoC signal the line drives
};
struct switch_phy4 {
  u8 poll_mask;  // PHYs the link poll skips (0: keep)
};
struct wmac_led {
  gpio_num gpio;
};
struct wmac_ext_lna {
  u32 chain;
  gpio_num gpio;
};
struct pci_wmac_led {
  pci_radio radio;
  gpio_num gpio;
};
struct pci_wmac_pair {
  u32 cal[2];  // the two radios' calibration blocks
  u32 mac[2];  // their addresses, handed over as they lie (0: none)
};
struct gpio_dir {
  gpio_num gpio;
  bool output;
};
struct i2c {
  const i2c_board_info *info;
  int bus;
};
struct spi {
  ath79_spi_platform_data *pdata;
  const spi_board_info *info;
};
struct dsa {
  dsa_config *cfg;
  u8 eth;        // the MAC the chips are behind
  mdio_num bus;  // the bus they are managed over
};
struct chip {
  platform_device *dev;
  void *pdata;
};
struct pci_wmac_leds {
  pci_radio radio;
  const led_gpio_desc *leds;
};
struct pci_wmac_led_name {
  pci_radio radio;
  const char *name;
};
struct pci_wmac_buttons {
  pci_radio radio;
  const polled_button_desc *buttons;
};
struct pci_wmac_gpio_init {
  pci_radio radio;
  u32 mask, values;  // the lines set up, and their start values
};
struct nfc_mode {
  u32 mode;
};
struct gpio_request {
  gpio_num gpio;
  u32 flags;  // GPIOF_*
  const char *label;
};
struct gpio_level {
  gpio_num gpio;
  bool high;
};
struct ext_wdt {
  gpio_num gpio;  // the line the watchdog is fed on
  const char *label;
};
struct steps {
  const board_step *list;
};
struct steps_if {
  const board_step *list;
  bool (*test)();
};
struct mdio_device {
  mdio_num bus;
};
}  // namespace rec

struct board_step {
  enum kind_t : u8 {
    kFlash,        // flash: the SPI NOR chip and how its partitions are found
    kLeds,         // leds: GPIO LEDs as one device (n, id)
    kButtons,      // buttons: polled buttons as one device (n, id)
    kUsb,          // the SoC's USB controllers
    kUsbPower,     // usb_power: the GPIO that powers the port
    kWmac,         // wmac: the on-SoC radio
    kPciWmac,      // wmac: the same for the radio on PCI
    kPci,          // the SoC's PCI host bridge
    kNand,         // the SoC's NAND controller
    kMdioBus,      // mdio_bus
    kMdioInfo,     // mdio_info: n mdio_board_info records
    kMdio0Chip,    // mdio0_chip: the board data of a chip on bus 0
    kEth,          // eth: a MAC's record, then the MAC
    kGmacAr933x,   // gmac_ar933x: the two flags of the GMAC configuration
    kGmacAr934x,   // gmac: the GMAC configuration bits
    kGmacQca955x,  // gmac: the GMAC configuration bits
    kGpioFunc,     // gpio_func
    kGpioOutFunc,  // gpio_out_func
    kSwitchPhy4,   // switch_phy4: the built-in switch's PHY-4 port out of it
    kCall,         // fn: a step of the board's own
    kSteps,        // steps: n records several boards share, applied in their place
    kWmacLed,      // wmac_led: the on-SoC radio's LED line
    kWmacExtLna,   // wmac_ext_lna: a chain's external LNA line
    kPciWmacLed,   // pci_wmac_led: a PCI radio's LED line
    kPciWmacPair,  // pci_wmac_pair: two PCI radios
    kGpioDir,      // gpio_dir: a line's direction
    kI2c,          // i2c: n i2c_board_info records on a bus
    kSpi,          // spi: the controller's record and n devices
    kDsa,          // dsa: switch chips behind a MAC
    kRtl8366,      // chip: a switch on GPIO lines, its device and board data
    kPciWmacLeds,  // pci_wmac_leds: n LEDs a PCI radio drives
    kPciWmacLedName,   // pci_wmac_led_name: a PCI radio's LED's name
    kPciWmacButtons,   // pci_wmac_buttons: n buttons a PCI radio reads
    kPciWmacGpioInit,  // pci_wmac_gpio_init: a PCI radio's lines and start values
    kNfcMode,          // nfc_mode: the NAND controller's mode, set before it is added
    kWmacNamedCal,     // the on-SoC radio, calibrated from its named file
    kPciWmacNamedCal,  // the PCI radio, calibrated from its named file
    kFlashPair,        // flash: two SPI NOR chips joined into one
    kEthRecord,        // eth: a MAC's record written, the MAC left for a later record
    kGpioRequest,  // gpio_request: a line requested with flags
    kGpioLevel,    // gpio_level: an output line driven to a level
    kExtWdt,       // ext_wdt: the line an external watchdog is fed on
    kStepsIf,      // steps_if: n records applied in their place when a step of the board's own succeeds
    kMdioDevice,   // mdio_device: a bus whose device is registered without the bus set-up
    kDevice,       // chip.dev: a board device registered as it stands
  };
  kind_t kind;
  s8 id = -1;
  u16 n = 0;
  union {
    const void *none;
    const spi_flash_board_data *flash;
    const led_gpio_desc *leds;
    rec::buttons buttons;
    rec::usb_power usb_power;
    rec::wmac wmac;
    rec::mdio_bus mdio_bus;
    const mdio_board_info *mdio_info;
    rec::mdio0_chip mdio0_chip;
    eth_port eth;
    rec::gmac_ar933x gmac_ar933x;
    rec::gmac_bits gmac;
    rec::gpio_func gpio_func;
    rec::gpio_out_func gpio_out_func;
    rec::switch_phy4 switch_phy4;
    void (*fn)();
    rec::steps steps;
    rec::wmac_led wmac_led;
    rec::wmac_ext_lna wmac_ext_lna;
    rec::pci_wmac_led pci_wmac_led;
    rec::pci_wmac_pair pci_wmac_pair;
    rec::gpio_dir gpio_dir;
    rec::i2c i2c;
    rec::spi spi;
    rec::dsa dsa;
    rec::chip chip;
    rec::pci_wmac_leds pci_wmac_leds;
    rec::pci_wmac_led_name pci_wmac_led_name;
    rec::pci_wmac_buttons pci_wmac_buttons;
    rec::pci_wmac_gpio_init pci_wmac_gpio_init;
    rec::nfc_mode nfc_mode;
    rec::gpio_request gpio_request;
    rec::gpio_level gpio_level;
    rec::ext_wdt ext_wdt;
    rec::steps_if steps_if;
    rec::mdio_device mdio_device;
  };

  // A record gets its one union member as it is made: constant evaluation
  // allows no switch of the active member afterwards. One constructor a
  // member type; the kinds sharing a member share its constructor.
  constexpr explicit board_step(kind_t k) : kind(k), none(nullptr) {}
  constexpr board_step(kind_t k, const spi_flash_board_data *f) : kind(k), flash(f) {}
  constexpr board_step(kind_t k, const led_gpio_desc *l, u16 cnt) : kind(k), n(cnt), leds(l) {}
  constexpr board_step(kind_t k, rec::buttons r, u16 cnt) : kind(k), n(cnt), buttons(r) {}
  constexpr board_step(kind_t k, rec::usb_power r) : kind(k), usb_power(r) {}
  constexpr board_step(kind_t k, rec::wmac r) : kind(k), wmac(r) {}
  constexpr board_step(kind_t k, rec::mdio_bus r) : kind(k), mdio_bus(r) {}
  constexpr board_step(kind_t k, const mdio_board_info *t, u16 cnt) : kind(k), n(cnt), mdio_info(t) {}
  constexpr board_step(kind_t k, rec::mdio0_chip r) : kind(k), mdio0_chip(r) {}
  constexpr board_step(kind_t k, eth_port p) : kind(k), eth(p) {}
  constexpr board_step(kind_t k, rec::gmac_ar933x r) : kind(k), gmac_ar933x(r) {}
  constexpr board_step(kind_t k, rec::gmac_bits r) : kind(k), gmac(r) {}
  constexpr board_step(kind_t k, rec::gpio_func r) : kind(k), gpio_func(r) {}
  constexpr board_step(kind_t k, rec::gpio_out_func r) : kind(k), gpio_out_func(r) {}
  constexpr board_step(kind_t k, rec::switch_phy4 r) : kind(k), switch_phy4(r) {}
  constexpr board_step(kind_t k, void (*f)()) : kind(k), fn(f) {}
  constexpr board_step(kind_t k, rec::steps r, u16 cnt) : kind(k), n(cnt), steps(r) {}
  constexpr board_step(kind_t k, rec::wmac_led r) : kind(k), wmac_led(r) {}
  constexpr board_step(kind_t k, rec::wmac_ext_lna r) : kind(k), wmac_ext_lna(r) {}
  constexpr board_step(kind_t k, rec::pci_wmac_led r) : kind(k), pci_wmac_led(r) {}
  constexpr board_step(kind_t k, rec::pci_wmac_pair r) : kind(k), pci_wmac_pair(r) {}
  constexpr board_step(kind_t k, rec::gpio_dir r) : kind(k), gpio_dir(r) {}
  constexpr board_step(kind_t k, rec::i2c r, u16 cnt) : kind(k), n(cnt), i2c(r) {}
  constexpr board_step(kind_t k, rec::spi r, u16 cnt) : kind(k), n(cnt), spi(r) {}
  constexpr board_step(kind_t k, rec::dsa r) : kind(k), dsa(r) {}
  constexpr board_step(kind_t k, rec::chip r) : kind(k), chip(r) {}
  constexpr board_step(kind_t k, rec::pci_wmac_leds r, u16 cnt) : kind(k), n(cnt), pci_wmac_leds(r) {}
  constexpr board_step(kind_t k, rec::pci_wmac_led_name r) : kind(k), pci_wmac_led_name(r) {}
  constexpr board_step(kind_t k, rec::pci_wmac_buttons r, u16 cnt) : kind(k), n(cnt), pci_wmac_buttons(r) {}
  constexpr board_step(kind_t k, rec::pci_wmac_gpio_init r) : kind(k), pci_wmac_gpio_init(r) {}
  constexpr board_step(kind_t k, rec::nfc_mode r) : kind(k), nfc_mode(r) {}
  constexpr board_step(kind_t k, rec::gpio_request r) : kind(k), gpio_request(r) {}
  constexpr board_step(kind_t k, rec::gpio_level r) : kind(k), gpio_level(r) {}
  constexpr board_step(kind_t k, rec::ext_wdt r) : kind(k), ext_wdt(r) {}
  constexpr board_step(kind_t k, rec::steps_if r, u16 cnt) : kind(k), n(cnt), steps_if(r) {}
  constexpr board_step(kind_t k, rec::mdio_device r) : kind(k), mdio_device(r) {}
};

// Every record is as large as the largest (a MAC's record): a new member
// that grows it costs every board's list.
#if !defined(VESKA_HOST)
static_assert(sizeof(eth_port) == 48 && sizeof(board_step) == 52);
#endif

struct board_desc {
  const board_step *steps;
  u16 n;
};
template <size_t N>
constexpr board_desc board(const board_step (&steps)[N]) {
  return {steps, (u16)N};
}

// Registers the board's devices: each record in its order.
void apply(const board_desc &d);

// A set-up and its list, kept in the start-up section the table's check
// walks (`ATH79_BOARD_SETUP`).
struct board_entry {
  void (*setup)();
  board_desc desc;
};
static_assert(sizeof(board_entry) == 12);
extern "C" const board_entry __ath79_boards_start[], __ath79_boards_end[];
// The list a row's set-up applies; NULL for a set-up that is no list.
const board_desc *board_of(void (*setup)());

// Defines the set-up `fn` as the apply of `list`, and records the pair.
#define ATH79_BOARD_SETUP(fn, list)                                  \
  void __init fn() { ath79_board::apply(ath79_board::board(list)); } \
  __section(".ath79.boards.init") __used constexpr ath79_board::board_entry fn##_entry = {fn, ath79_board::board(list)}

// ---- the records ----------------------------------------------------------

constexpr board_step flash(const spi_flash_board_data *f) { return board_step(board_step::kFlash, f); }
constexpr board_step flash_pair(const spi_flash_board_data *f) { return board_step(board_step::kFlashPair, f); }
template <size_t N>
constexpr board_step leds(int id, const led_gpio_desc (&t)[N]) {
  board_step s(board_step::kLeds, t, (u16)N);
  s.id = (s8)id;
  return s;
}
template <size_t N>
constexpr board_step leds(const led_gpio_desc (&t)[N]) {
  return leds(-1, t);
}
template <size_t N>
constexpr board_step buttons(int id, const polled_button_desc (&t)[N]) {
  board_step s(board_step::kButtons, rec::buttons{t, 0}, (u16)N);
  s.id = (s8)id;
  return s;
}
template <size_t N>
constexpr board_step buttons(const polled_button_desc (&t)[N]) {
  return buttons(-1, t);
}
// Buttons polled every `poll_ms` in place of the boards' usual interval.
template <size_t N>
constexpr board_step buttons_every(u32 poll_ms, const polled_button_desc (&t)[N]) {
  return board_step(board_step::kButtons, rec::buttons{t, poll_ms}, (u16)N);
}
constexpr board_step usb() { return board_step(board_step::kUsb); }
constexpr board_step usb_power_on(gpio_num gpio, const char *label = "USB power") {
  return board_step(board_step::kUsbPower, rec::usb_power{gpio, label});
}
// The on-SoC radio: its calibration block at `cal` (0: none) and its address.
constexpr board_step wmac(u32 cal, mac_source mac = {}) { return board_step(board_step::kWmac, rec::wmac{cal, mac}); }
constexpr board_step pci_wmac(u32 cal, mac_source mac = {}) {
  return board_step(board_step::kPciWmac, rec::wmac{cal, mac});
}
constexpr board_step pci() { return board_step(board_step::kPci); }
constexpr board_step nand() { return board_step(board_step::kNand); }
constexpr board_step mdio_bus(mdio_num bus, u32 phy_mask = 0) {
  return board_step(board_step::kMdioBus, rec::mdio_bus{bus, phy_mask});
}
template <size_t N>
constexpr board_step mdio_info(const mdio_board_info (&t)[N]) {
  return board_step(board_step::kMdioInfo, t, (u16)N);
}
// The board data of the switch (or PHY) at `phy_addr` of MDIO bus 0.
constexpr board_step mdio0_chip(const void *pdata, u32 phy_addr = 0) {
  return board_step(board_step::kMdio0Chip, rec::mdio0_chip{pdata, phy_addr});
}
constexpr board_step eth(eth_port p) { return board_step(board_step::kEth, p); }
// A MAC's record written without registering the MAC (a later `eth` of
// the same MAC, if any, registers it).
constexpr board_step eth_record(eth_port p) { return board_step(board_step::kEthRecord, p); }
constexpr board_step gmac_ar933x(bool phy_swap, bool phy_addr_swap) {
  return board_step(board_step::kGmacAr933x, rec::gmac_ar933x{phy_swap, phy_addr_swap});
}
constexpr board_step gmac_ar934x(u32 bits) { return board_step(board_step::kGmacAr934x, rec::gmac_bits{bits}); }
constexpr board_step gmac_qca955x(u32 bits) { return board_step(board_step::kGmacQca955x, rec::gmac_bits{bits}); }
constexpr board_step gpio_func(u32 enable, u32 disable) {
  return board_step(board_step::kGpioFunc, rec::gpio_func{enable, disable});
}
constexpr board_step gpio_out_func(gpio_num gpio, u32 signal) {
  return board_step(board_step::kGpioOutFunc, rec::gpio_out_func{gpio, signal});
}
// The built-in switch's fifth PHY taken out of the switch (for GE0), and
// the PHYs its link poll skips (0 leaves them as they are).
constexpr board_step switch_phy4(u8 poll_mask = 0) {
  return board_step(board_step::kSwitchPhy4, rec::switch_phy4{poll_mask});
}
// The on-SoC radio's LED line and a chain's external LNA line (before the
// radio), and the LED line of PCI radio `radio`.
constexpr board_step wmac_led(gpio_num gpio) { return board_step(board_step::kWmacLed, rec::wmac_led{gpio}); }
constexpr board_step wmac_ext_lna(u32 chain, gpio_num gpio) {
  return board_step(board_step::kWmacExtLna, rec::wmac_ext_lna{chain, gpio});
}
constexpr board_step pci_wmac_led(pci_radio radio, gpio_num gpio) {
  return board_step(board_step::kPciWmacLed, rec::pci_wmac_led{radio, gpio});
}
// Two PCI radios, each with its calibration block and its address: the
// six bytes at `mac_at` handed over as they lie, or none (`{}`: the radio
// keeps its own). Any other source is no record of this kind: it fails to
// compile in a board's list.
void pci_wmac_pair_takes_mac_at_or_none();
constexpr u32 pci_wmac_pair_mac(const mac_source &m) {
  if (m.kind != mac_source::kAt && m.kind != mac_source::kNone) pci_wmac_pair_takes_mac_at_or_none();
  return m.kind == mac_source::kAt ? m.addr : 0;
}
constexpr board_step pci_wmac_pair(u32 cal0, mac_source mac0, u32 cal1, mac_source mac1) {
  return board_step(board_step::kPciWmacPair,
                    rec::pci_wmac_pair{{cal0, cal1}, {pci_wmac_pair_mac(mac0), pci_wmac_pair_mac(mac1)}});
}
constexpr board_step gpio_dir(gpio_num gpio, bool output) {
  return board_step(board_step::kGpioDir, rec::gpio_dir{gpio, output});
}
template <size_t N>
constexpr board_step i2c_devices(int bus, const i2c_board_info (&t)[N]) {
  return board_step(board_step::kI2c, rec::i2c{t, bus}, (u16)N);
}
// The SoC's SPI controller with its record and the devices on its chip
// selects.
template <size_t N>
constexpr board_step spi_devices(ath79_spi_platform_data *pdata, const spi_board_info (&t)[N]) {
  return board_step(board_step::kSpi, rec::spi{pdata, t}, (u16)N);
}
// The switch chips of `cfg` behind MAC `eth`, managed over MDIO bus `bus`.
constexpr board_step dsa(int eth, mdio_num bus, dsa_config *cfg) {
  return board_step(board_step::kDsa, rec::dsa{cfg, (u8)eth, bus});
}
// MDIO bus `bus`'s device without the bus set-up: its record stays all zero.
constexpr board_step mdio_device(mdio_num bus) { return board_step(board_step::kMdioDevice, rec::mdio_device{bus}); }
// A platform device of the board's, registered as its initialiser has it.
constexpr board_step register_device(platform_device *dev) {
  return board_step(board_step::kDevice, rec::chip{dev, nullptr});
}
// A Realtek switch chip on GPIO lines: its device and board data.
constexpr board_step rtl8366(platform_device *sw, void *pdata) {
  return board_step(board_step::kRtl8366, rec::chip{sw, pdata});
}
// The LEDs PCI radio `radio` drives itself.
template <size_t N>
constexpr board_step pci_wmac_leds(pci_radio radio, const led_gpio_desc (&t)[N]) {
  return board_step(board_step::kPciWmacLeds, rec::pci_wmac_leds{radio, t}, (u16)N);
}
// The name of PCI radio `radio`'s LED, and the buttons it reads itself.
constexpr board_step pci_wmac_led_name(pci_radio radio, const char *name) {
  return board_step(board_step::kPciWmacLedName, rec::pci_wmac_led_name{radio, name});
}
template <size_t N>
constexpr board_step pci_wmac_buttons(pci_radio radio, const polled_button_desc (&t)[N]) {
  return board_step(board_step::kPciWmacButtons, rec::pci_wmac_buttons{radio, t}, (u16)N);
}
// PCI radio `radio`'s own GPIO lines: those in `mask` start at `values`.
constexpr board_step pci_wmac_gpio_init(pci_radio radio, u32 mask, u32 values) {
  return board_step(board_step::kPciWmacGpioInit, rec::pci_wmac_gpio_init{radio, mask, values});
}
constexpr board_step nfc_mode(u32 mode) { return board_step(board_step::kNfcMode, rec::nfc_mode{mode}); }
// The radios calibrated from their named calibration files.
constexpr board_step wmac_named_cal() { return board_step(board_step::kWmacNamedCal); }
constexpr board_step pci_wmac_named_cal() { return board_step(board_step::kPciWmacNamedCal); }
// A line requested with `flags` (GPIOF_*), its result not looked at.
constexpr board_step gpio_out(gpio_num gpio, u32 flags, const char *label) {
  return board_step(board_step::kGpioRequest, rec::gpio_request{gpio, flags, label});
}
// An output line driven high or low.
constexpr board_step gpio_level(gpio_num gpio, bool high) {
  return board_step(board_step::kGpioLevel, rec::gpio_level{gpio, high});
}
// An external watchdog fed on `gpio`: the line requested high, the feeding
// timer set up and the first kick given.
constexpr board_step ext_watchdog(gpio_num gpio, const char *label) {
  return board_step(board_step::kExtWdt, rec::ext_wdt{gpio, label});
}
// Records several boards share, in their place in each board's list.
template <size_t N>
constexpr board_step steps(const board_step (&t)[N]) {
  return board_step(board_step::kSteps, rec::steps{t}, (u16)N);
}
constexpr board_step call(void (*fn)()) { return board_step(board_step::kCall, fn); }
// A step of the board's own (a search, a calibration) and the records that
// need it to have succeeded, applied only when `test` returns true.
template <size_t N>
constexpr board_step steps_if(bool (*test)(), const board_step (&t)[N]) {
  return board_step(board_step::kStepsIf, rec::steps_if{t, test}, (u16)N);
}

}  // namespace ath79_board
