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

struct board_step {
  enum kind_t : u8 {
    kFlash,        // flash: the SPI NOR chip and how its partitions are found
    kLeds,         // table: GPIO LEDs as one device (n, id)
    kButtons,      // table: polled buttons as one device (n, id), polled every a ms (0: the usual)
    kUsb,          // the SoC's USB controllers
    kUsbPower,     // a: the GPIO driven high to power the port, text: its label
    kWmac,         // a: calibration block (0: none), mac: the radio's address
    kPciWmac,      // the same for the radio on PCI
    kPci,          // the SoC's PCI host bridge
    kNand,         // the SoC's NAND controller
    kMdioBus,      // a: bus id, b: phy_mask
    kMdioInfo,     // table: n mdio_board_info records
    kMdio0Chip,    // table: the board data of the chip at address a of bus 0
    kEth,          // eth: a MAC's record, then the MAC
    kGmacAr933x,   // a, b: the two flags of the GMAC configuration
    kGmacAr934x,   // a: the GMAC configuration bits
    kGmacQca955x,  // a: the GMAC configuration bits
    kGpioFunc,     // a: pin function bits set, b: bits cleared
    kGpioOutFunc,  // a: GPIO, b: the SoC signal it drives
    kSwitchPhy4,   // the built-in switch's PHY-4 port out of it; b: PHYs the poll skips (0: keep)
    kCall,         // fn: a step of the board's own
    kSteps,        // table: n records several boards share, applied in their place
    kWmacLed,      // a: the on-SoC radio's LED line
    kWmacExtLna,   // a: chain, b: the GPIO of its external LNA
    kPciWmacLed,   // a: PCI radio index, b: its LED line
    kPciWmacPair,  // a, b: the two PCI radios' calibration blocks; words: their
                   // addresses as they lie
    kGpioDir,      // a: GPIO, b: 1 for an output
    kI2c,          // table: n i2c_board_info records on bus a
    kSpi,          // spi: the controller's record and n devices
    kDsa,          // dsa_cfg: the switch chips behind MAC a, on MDIO bus b
    kRtl8366,      // chip: a switch on GPIO lines, its device and board data
    kPciWmacLeds,  // table: n LEDs the PCI radio a drives
    kPciWmacLedName,   // a: PCI radio index, text: its LED's name
    kPciWmacButtons,   // table: n buttons the PCI radio a reads
    kPciWmacGpioInit,  // a: PCI radio index, words: its lines' mask and start values
    kNfcMode,          // a: the NAND controller's mode, set before it is added
    kWmacNamedCal,     // the on-SoC radio, calibrated from its named file
    kPciWmacNamedCal,  // the PCI radio, calibrated from its named file
    kFlashPair,        // flash: two SPI NOR chips joined into one
    kEthRecord,        // eth: a MAC's record written, the MAC left for a later record
    kGpioRequest,  // a: GPIO requested with the GPIOF_* flags b, text: its label
    kGpioLevel,    // a: GPIO (already an output) driven to level b
    kExtWdt,       // a: the GPIO line an external watchdog is fed on, text: its label
    kStepsIf,      // cond: n records applied in their place when a step of the board's own succeeds
    kMdioDevice,   // a: the MDIO bus whose device is registered without the bus set-up
    kDevice,       // chip.dev: a board device registered as it stands
  };
  kind_t kind;
  s8 id = -1;
  u16 n = 0;
  u32 a = 0, b = 0;
  union {
    const void *table;
    const spi_flash_board_data *flash;
    const char *text;
    void (*fn)();
    eth_port eth;
    mac_source mac;
    u32 words[2];
    struct {
      ath79_spi_platform_data *pdata;
      const spi_board_info *info;
    } spi;
    dsa_config *dsa_cfg;
    struct {
      platform_device *dev;
      void *pdata;
    } chip;
    struct {
      const board_step *list;
      bool (*test)();
    } cond;
  };

  // A record gets its one union member as it is made: constant evaluation
  // allows no switch of the active member afterwards.
  constexpr explicit board_step(kind_t k, const void *t = nullptr) : kind(k), table(t) {}
  constexpr board_step(kind_t k, const spi_flash_board_data *f) : kind(k), flash(f) {}
  constexpr board_step(kind_t k, const char *t) : kind(k), text(t) {}
  constexpr board_step(kind_t k, void (*f)()) : kind(k), fn(f) {}
  constexpr board_step(kind_t k, eth_port p) : kind(k), eth(p) {}
  constexpr board_step(kind_t k, mac_source m) : kind(k), mac(m) {}
  constexpr board_step(kind_t k, u32 w0, u32 w1) : kind(k), words{w0, w1} {}
  constexpr board_step(kind_t k, dsa_config *cfg) : kind(k), dsa_cfg(cfg) {}
  constexpr board_step(kind_t k, platform_device *dev, void *pdata) : kind(k), chip{dev, pdata} {}
  constexpr board_step(kind_t k, const board_step *list, bool (*test)()) : kind(k), cond{list, test} {}
  constexpr board_step(kind_t k, ath79_spi_platform_data *pd, const spi_board_info *info) : kind(k), spi{pd, info} {}
};

// Every record is as large as the largest (a MAC's record): a new member
// that grows it costs every board's list.
#if !defined(VESKA_HOST)
static_assert(sizeof(eth_port) == 48 && sizeof(board_step) == 60);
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
  board_step s(board_step::kLeds, t);
  s.id = (s8)id, s.n = (u16)N;
  return s;
}
template <size_t N>
constexpr board_step leds(const led_gpio_desc (&t)[N]) {
  return leds(-1, t);
}
template <size_t N>
constexpr board_step buttons(int id, const polled_button_desc (&t)[N]) {
  board_step s(board_step::kButtons, t);
  s.id = (s8)id, s.n = (u16)N;
  return s;
}
template <size_t N>
constexpr board_step buttons(const polled_button_desc (&t)[N]) {
  return buttons(-1, t);
}
// Buttons polled every `poll_ms` in place of the boards' usual interval.
template <size_t N>
constexpr board_step buttons_every(int poll_ms, const polled_button_desc (&t)[N]) {
  board_step s = buttons(-1, t);
  s.a = (u32)poll_ms;
  return s;
}
constexpr board_step usb() { return board_step(board_step::kUsb); }
constexpr board_step usb_power_on(unsigned gpio, const char *label = "USB power") {
  board_step s(board_step::kUsbPower, label);
  s.a = gpio;
  return s;
}
// The on-SoC radio: its calibration block at `cal` (0: none) and its address.
constexpr board_step wmac(u32 cal, mac_source mac = {}) {
  board_step s(board_step::kWmac, mac);
  s.a = cal;
  return s;
}
constexpr board_step pci_wmac(u32 cal, mac_source mac = {}) {
  board_step s(board_step::kPciWmac, mac);
  s.a = cal;
  return s;
}
constexpr board_step pci() { return board_step(board_step::kPci); }
constexpr board_step nand() { return board_step(board_step::kNand); }
constexpr board_step mdio_bus(unsigned id, u32 phy_mask = 0) {
  board_step s(board_step::kMdioBus);
  s.a = id, s.b = phy_mask;
  return s;
}
template <size_t N>
constexpr board_step mdio_info(const mdio_board_info (&t)[N]) {
  board_step s(board_step::kMdioInfo, t);
  s.n = (u16)N;
  return s;
}
// The board data of the switch (or PHY) at `phy_addr` of MDIO bus 0.
constexpr board_step mdio0_chip(const void *pdata, u32 phy_addr = 0) {
  board_step s(board_step::kMdio0Chip, pdata);
  s.a = phy_addr;
  return s;
}
constexpr board_step eth(eth_port p) { return board_step(board_step::kEth, p); }
// A MAC's record written without registering the MAC (a later `eth` of
// the same MAC, if any, registers it).
constexpr board_step eth_record(eth_port p) { return board_step(board_step::kEthRecord, p); }
constexpr board_step gmac_ar933x(int flag_a, int flag_b) {
  board_step s(board_step::kGmacAr933x);
  s.a = (u32)flag_a, s.b = (u32)flag_b;
  return s;
}
constexpr board_step gmac_ar934x(u32 bits) {
  board_step s(board_step::kGmacAr934x);
  s.a = bits;
  return s;
}
constexpr board_step gmac_qca955x(u32 bits) {
  board_step s(board_step::kGmacQca955x);
  s.a = bits;
  return s;
}
constexpr board_step gpio_func(u32 enable, u32 disable) {
  board_step s(board_step::kGpioFunc);
  s.a = enable, s.b = disable;
  return s;
}
constexpr board_step gpio_out_func(unsigned gpio, u32 signal) {
  board_step s(board_step::kGpioOutFunc);
  s.a = gpio, s.b = signal;
  return s;
}
// The built-in switch's fifth PHY taken out of the switch (for GE0), and
// the PHYs its link poll skips (0 leaves them as they are).
constexpr board_step switch_phy4(u8 poll_mask = 0) {
  board_step s(board_step::kSwitchPhy4);
  s.b = poll_mask;
  return s;
}
// The on-SoC radio's LED line and a chain's external LNA line (before the
// radio), and the LED line of PCI radio `index`.
constexpr board_step wmac_led(int gpio) {
  board_step s(board_step::kWmacLed);
  s.a = (u32)gpio;
  return s;
}
constexpr board_step wmac_ext_lna(unsigned chain, int gpio) {
  board_step s(board_step::kWmacExtLna);
  s.a = chain, s.b = (u32)gpio;
  return s;
}
constexpr board_step pci_wmac_led(unsigned index, int gpio) {
  board_step s(board_step::kPciWmacLed);
  s.a = index, s.b = (u32)gpio;
  return s;
}
// Two PCI radios, each with its calibration block and the address inside
// it, handed over as they lie.
constexpr board_step pci_wmac_pair(u32 cal0, u32 mac0, u32 cal1, u32 mac1) {
  board_step s(board_step::kPciWmacPair, mac0, mac1);
  s.a = cal0, s.b = cal1;
  return s;
}
constexpr board_step gpio_dir(unsigned gpio, bool output) {
  board_step s(board_step::kGpioDir);
  s.a = gpio, s.b = output;
  return s;
}
template <size_t N>
constexpr board_step i2c_devices(int bus, const i2c_board_info (&t)[N]) {
  board_step s(board_step::kI2c, t);
  s.a = (u32)bus, s.n = (u16)N;
  return s;
}
// The SoC's SPI controller with its record and the devices on its chip
// selects.
template <size_t N>
constexpr board_step spi_devices(ath79_spi_platform_data *pdata, const spi_board_info (&t)[N]) {
  board_step s(board_step::kSpi, pdata, t);
  s.n = (u16)N;
  return s;
}
// The switch chips of `cfg` behind MAC `eth`, managed over MDIO bus `bus`.
constexpr board_step dsa(int eth, int bus, dsa_config *cfg) {
  board_step s(board_step::kDsa, cfg);
  s.a = (u32)eth, s.b = (u32)bus;
  return s;
}
// MDIO bus `id`'s device without the bus set-up: its record stays all zero.
constexpr board_step mdio_device(unsigned id) {
  board_step s(board_step::kMdioDevice);
  s.a = id;
  return s;
}
// A platform device of the board's, registered as its initialiser has it.
constexpr board_step register_device(platform_device *dev) { return board_step(board_step::kDevice, dev, nullptr); }
// A Realtek switch chip on GPIO lines: its device and board data.
constexpr board_step rtl8366(platform_device *sw, void *pdata) { return board_step(board_step::kRtl8366, sw, pdata); }
// The LEDs PCI radio `index` drives itself.
template <size_t N>
constexpr board_step pci_wmac_leds(unsigned index, const led_gpio_desc (&t)[N]) {
  board_step s(board_step::kPciWmacLeds, t);
  s.a = index, s.n = (u16)N;
  return s;
}
// The name of PCI radio `index`'s LED, and the buttons it reads itself.
constexpr board_step pci_wmac_led_name(unsigned index, const char *name) {
  board_step s(board_step::kPciWmacLedName, name);
  s.a = index;
  return s;
}
template <size_t N>
constexpr board_step pci_wmac_buttons(unsigned index, const polled_button_desc (&t)[N]) {
  board_step s(board_step::kPciWmacButtons, t);
  s.a = index, s.n = (u16)N;
  return s;
}
// PCI radio `index`'s own GPIO lines: those in `mask` start at `values`.
constexpr board_step pci_wmac_gpio_init(unsigned index, u32 mask, u32 values) {
  board_step s(board_step::kPciWmacGpioInit, mask, values);
  s.a = index;
  return s;
}
constexpr board_step nfc_mode(u32 mode) {
  board_step s(board_step::kNfcMode);
  s.a = mode;
  return s;
}
// The radios calibrated from their named calibration files.
constexpr board_step wmac_named_cal() { return board_step(board_step::kWmacNamedCal); }
constexpr board_step pci_wmac_named_cal() { return board_step(board_step::kPciWmacNamedCal); }
// A line requested with `flags` (GPIOF_*), its result not looked at.
constexpr board_step gpio_out(unsigned gpio, u32 flags, const char *label) {
  board_step s(board_step::kGpioRequest, label);
  s.a = gpio, s.b = flags;
  return s;
}
// An output line driven high or low.
constexpr board_step gpio_level(unsigned gpio, bool high) {
  board_step s(board_step::kGpioLevel);
  s.a = gpio, s.b = high;
  return s;
}
// An external watchdog fed on `gpio`: the line requested high, the feeding
// timer set up and the first kick given.
constexpr board_step ext_watchdog(unsigned gpio, const char *label) {
  board_step s(board_step::kExtWdt, label);
  s.a = gpio;
  return s;
}
// Records several boards share, in their place in each board's list.
template <size_t N>
constexpr board_step steps(const board_step (&t)[N]) {
  board_step s(board_step::kSteps, (const void *)t);
  s.n = (u16)N;
  return s;
}
constexpr board_step call(void (*fn)()) { return board_step(board_step::kCall, fn); }
// A step of the board's own (a search, a calibration) and the records that
// need it to have succeeded, applied only when `test` returns true.
template <size_t N>
constexpr board_step steps_if(bool (*test)(), const board_step (&t)[N]) {
  board_step s(board_step::kStepsIf, t, test);
  s.n = (u16)N;
  return s;
}

}  // namespace ath79_board
