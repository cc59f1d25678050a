// The command line of veska-emu.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu.h"
#include "flash/flash_common.h"
#include "net/net_options.h"

namespace emu {

// -drive file=F,if=mtd|pflash,format=raw[,snapshot=on]
struct DriveOption {
  std::string file;
  std::string interface;  // "mtd": SPI NOR on the next chip select; "pflash": parallel NOR
  bool snapshot = false;  // writes stay in memory
};

enum class EnvForm { pairs, split };  // "name=value" entries, or name and value alternating

struct MachineOptions {
  std::string machine = "ar9344";                          // -M
  uint32_t ram_size = 64u << 20;                           // -m
  std::optional<uint32_t> soc_rev;                         // -soc-rev
  std::optional<CpuModel> cpu_model;                       // -cpu
  std::optional<uint32_t> cpu_prid;                        // -cpu-prid
  std::vector<std::pair<unsigned, uint32_t>> cpu_config;   // -cpu-config N=V
  std::vector<std::pair<uint32_t, uint32_t>> reg_presets;  // -reg ADDR=V

  // The boot loader.
  std::string kernel;                 // -kernel
  std::optional<std::string> append;  // -append
  std::string dtb;                    // -dtb
  std::string initrd;                 // -initrd: the initial RAM disk image
  std::vector<std::string> bootenv;   // -bootenv name=value
  EnvForm bootenv_form = EnvForm::pairs;
  std::optional<std::string> bootenv_raw;          // -bootenv-raw
  std::string myloader;                            // -myloader DEVID[,MAC] | FILE
  std::optional<std::vector<uint32_t>> boot_regs;  // -boot-regs a0,a1,a2,a3
  bool entry_at_load = false;                      // -entry load
  uint8_t bss_fill = 0;                            // -bss-fill: what each zero area holds at entry
  std::string dump_ram;                            // -dump-ram: file that receives RAM at exit

  // Devices and running.
  std::string serial_input;  // -serial file:PATH (empty: standard input)
  bool strict = false;
  bool no_reboot = false;
  std::optional<uint64_t> icount_limit;
  bool report_icount = false;
  bool icount_nosleep = false;  // -icount sleep=off: idle time skips ahead even with host back ends
  bool jit = true;              // -jit off: every instruction interpreted
  uint64_t jit_size = 0;        // -jit-size: the room for host code (0: the default)
  bool report_uart = false;
  std::string trace_file;  // -trace FILE, "-" for standard error (-d in_asm)
  std::string profile;        // -profile FILE: instructions by function, written at exit
  std::string profile_range;  // -profile-range START,STOP: count only from START up to STOP
  std::string profile_addresses;  // -profile-addresses FILE: the count of every executed address

  // Board chips on GPIO lines: -device TYPE,KEY=VALUE,... and the pin trace.
  std::vector<std::string> devices;
  std::string gpio_trace;  // -gpio-trace FILE
  // PCI devices: -device DRIVER,PROP=VALUE,... in the order given.
  std::vector<std::string> pci_devices;

  // Flash chips.
  std::vector<DriveOption> drives;
  std::optional<std::string> flash_chip;        // -flash-chip NAME: the SPI NOR chips' type
  std::string otp;                              // -otp FILE[,status=N]: the AR933x/AR934x OTP contents
  std::optional<uint32_t> efuse;                // -efuse WORD: the QCA955x e-fuse's Ethernet calibration word
  std::optional<std::vector<uint8_t>> flash_id;  // -flash-id HEX: the id bytes they report
  std::string pflash_layout = "uniform";         // -pflash-layout bottom|top: the parallel NOR's boot sectors
  FlashSettings flash;                           // -flash-powercut, -flash-worn, -flash-busy, -d flash, -report-flash

  NetOptions net;  // -device, -netdev, -nic, -object, -at, -trace-mdio

  // Debugger.
  std::string gdb_host = "127.0.0.1";
  int gdb_port = -1;      // -1: no stub
  bool gdb_wait = false;  // -S
};

// Parses argv[1..]. Returns 0 when the emulator should run, 1 after printing
// an error to stderr, or -1 after printing help to stdout (exit 0).
int parse_options(int argc, char **argv, MachineOptions &out);

// "64M", "65536K", "0x4000000", "64" (MiB); false on junk or overflow.
bool parse_size(const std::string &text, uint64_t &out);

}  // namespace emu
