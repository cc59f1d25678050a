// The SoCs the emulator can be: one row per chip of the revision register's
// table, with the values its registers hold at power-on and the facts of its
// family that the device models branch on.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "cpu.h"

namespace emu {

enum class SocFamily : uint8_t { ar71xx, ar724x, ar913x, ar933x, ar934x, qca953x, qca955x, qca956x };

struct SocInfo {
  const char *name;   // the -M name, lower case
  uint8_t type;       // the kernel's SoC type code (1..18)
  SocFamily family;   // TP9343 (type 17) shares the QCA956x clock and interrupt layout
  uint32_t revision;  // reset block 0x90
  CpuModel cpu;
  // PLL block words at 0x00, 0x04, 0x08, 0x0c and 0x10 (only the families
  // that read a word give it a meaning).
  std::array<uint32_t, 5> pll;
  // Bootstrap register: reset block 0xac on AR724x/AR933x, 0xb0 on AR934x and
  // later; carries the reference-clock strap.
  uint32_t strap;
  // The rates the PLL words and the strap give (Hz); shown by -M help and
  // cross-checked against the clock formulas by the tests.
  uint32_t cpu_hz, ddr_hz, ahb_hz, ref_hz;
  uint8_t gpio_lines;
};

// Physical register blocks.
inline constexpr uint32_t kDdrBase = 0x18000000;
inline constexpr uint32_t kUartBase = 0x18020000;
inline constexpr uint32_t kGpioBase = 0x18040000;
inline constexpr uint32_t kPllBase = 0x18050000;
inline constexpr uint32_t kResetBase = 0x18060000;
inline constexpr uint32_t kSrifBase = 0x18116000;
inline constexpr uint32_t kBlockSize = 0x10000;

// CPU hardware interrupt lines (0 = IP2 ... 5 = IP7).
inline constexpr unsigned kCpuLineIp2 = 0;
inline constexpr unsigned kCpuLineIp3 = 1;
inline constexpr unsigned kCpuLineIp6 = 4;

// Miscellaneous interrupt controller bits.
inline constexpr unsigned kMiscTimer = 0;
inline constexpr unsigned kMiscGpio = 2;
inline constexpr unsigned kMiscUart = 3;
inline constexpr unsigned kMiscWatchdog = 4;

std::span<const SocInfo> soc_table();
const SocInfo *soc_find(std::string_view name);
inline constexpr const char *kDefaultSoc = "ar9344";

// Family facts the device models share.
constexpr bool soc_is_legacy(uint8_t type) { return type <= 10; }  // AR71xx..AR933x
constexpr uint32_t soc_reset_reg(const SocInfo &s) { return s.family == SocFamily::ar71xx ? 0x24 : 0x1c; }
constexpr uint32_t soc_ddr_flush_base(const SocInfo &s) { return s.type >= 4 && s.type <= 10 ? 0x7c : 0x9c; }
constexpr bool soc_gpio_oe_inverted(const SocInfo &s) { return s.type >= 11; }
// The switch built into AR7240/AR7241, AR933x, AR934x, QCA953x, TP9343 and
// QCA956x: 0 without one, else its chip version (1 on AR724x and AR933x).
// It sits on mdio0 on the AR7240, else on mdio1.
constexpr unsigned soc_builtin_switch(uint8_t type) {
  if (type == 4 || type == 5 || type == 9 || type == 10) return 1;
  return (type >= 11 && type <= 14) || type == 17 || type == 18 ? 2 : 0;
}
constexpr bool soc_has_ar933x_uart(const SocInfo &s) { return s.family == SocFamily::ar933x; }
// The watchdog and the general timer count the "wdt" clock.
constexpr bool soc_wdt_on_ahb(const SocInfo &s) { return s.type <= 10; }
// Second-level interrupt status at reset block 0xac: IP2 on AR934x and later,
// IP3 on QCA955x, QCA956x and TP9343.
constexpr bool soc_has_ip2_group(const SocInfo &s) { return s.type >= 11; }
constexpr bool soc_has_ip3_group(const SocInfo &s) { return s.type >= 15; }
inline constexpr uint32_t kIp2GroupMask = 0x000001ff;
inline constexpr uint32_t kIp3GroupMask = 0x1101f000;

}  // namespace emu
