// The board machines (`-M ID`): one row per board of the kernel's table,
// read from the table text built into the emulator (emu/board/machines.txt).
// A row stands for the options of its SoC machine that make that board:
// RAM, the boot loader's environment and words, the flash chips and the
// devices on its buses.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace emu {

struct BoardMachine {
  std::string id;                    // as the kernel's table spells it
  std::string soc;                   // the SoC machine
  uint32_t ram_mib = 0;
  std::vector<uint64_t> flash;       // NOR sizes on chip selects 0 (and 1); empty: no NOR
  bool parallel = false;             // the NOR is one parallel chip (-drive if=pflash), no SPI NOR
  std::string layout;                // tp-link, redboot, mtdparts, myloader, …
  std::string chip;                  // the flash chip model, empty: by the image's size
  std::string mtdparts;              // the boot loader's "mtdparts=" word, without the key
  std::string table;                 // the kernel's own partition table (for mkflash), that word's syntax
  std::string ethaddr;               // the boot loader's "ethaddr", empty: none
  std::string boardenv;              // the boot loader's "board" where it is not the id
  std::string myloader;              // "DEVID,MAC": a MyLoader block in place of "board"
  std::vector<uint32_t> macs, cals, pci_cals;  // stored data, as flash addresses
  std::vector<uint32_t> mac_texts, envs;       // addresses as text, environment blocks
  std::vector<uint32_t> fac_macs;              // addresses as "fac_mac = " lines
  std::vector<uint32_t> cal_areas;             // calibration areas holding radio blocks and address texts
  // The MACs the board's set-up registers, in its order; a MAC may use a
  // PHY of the switch the other MAC is wired to (`phy`, -1: its own wiring).
  struct Eth {
    unsigned mac;
    int phy = -1;
  };
  std::vector<Eth> eth = {{0}, {1}};
  std::vector<std::string> options;  // the row's own emulator options
};

// A front port: where a cable from outside plugs into the board, either a
// MAC's own PHY or a PHY port of a switch. `-nic BACKEND,port=N` cables
// the N-th (from 1) of them.
struct FrontPort {
  unsigned mac;       // the MAC its frames reach: its own, or its switch's CPU port
  std::string chip;   // empty: the MAC's own PHY; else the switch kind
  int row_switch;     // the switch's place among the row's switch options (for a MAC's
                      // own cable: the one whose PHY it uses), -1 the built-in one
  unsigned port = 0;  // the switch port
  unsigned phy = 0;   // the PHY behind it (a switch port's)
  std::string where;  // what else the MAC's own cable reaches, for the listing
};

// The board's front ports: for each MAC in the board's order, its own PHY,
// or the PHY ports of the switch it is the CPU port of (once per switch);
// a MAC that uses a switch PHY takes that port out of the switch's.
std::vector<FrontPort> board_front_ports(const BoardMachine &b);
// "ar8327 port 1 (PHY 0 on mdio0), CPU port gmac0" and the like.
std::string front_port_text(const FrontPort &p);

// Parses table text; on a malformed line returns false with the line
// number and the reason in `error`.
bool board_table_parse(std::string_view text, std::vector<BoardMachine> &out, std::string &error);

// The built-in table, in the kernel's order.
const std::vector<BoardMachine> &board_machines();
const BoardMachine *board_find(std::string_view id);

// The `-M SOC` options equivalent to `-M ID`, one word each.
std::vector<std::string> board_options(const BoardMachine &b);

// "8 MiB", "4+4 MiB", "32 MiB parallel", "no NOR".
std::string board_flash_text(const BoardMachine &b);
// The line `-M ID,help` gives the flash: its chips, where they sit and the
// -drive that fills them ("Flash: 8 MiB SPI NOR on chip select 0 (-drive
// file=F,if=mtd,format=raw)"), or "No NOR flash.".
std::string board_flash_help(const BoardMachine &b);

}  // namespace emu
