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
  std::string layout;                // tp-link, redboot, mtdparts, myloader, …
  std::string chip;                  // the flash chip model, empty: by the image's size
  std::string mtdparts;              // the boot loader's "mtdparts=" word, without the key
  std::string table;                 // the kernel's own partition table (for mkflash), that word's syntax
  std::string ethaddr;               // the boot loader's "ethaddr", empty: none
  std::string boardenv;              // the boot loader's "board" where it is not the id
  std::string myloader;              // "DEVID,MAC": a MyLoader block in place of "board"
  std::vector<uint32_t> macs, cals, pci_cals;  // stored data, as flash addresses
  std::vector<uint32_t> mac_texts, envs;       // addresses as text, environment blocks
  std::vector<std::string> options;  // the row's own emulator options
};

// Parses table text; on a malformed line returns false with the line
// number and the reason in `error`.
bool board_table_parse(std::string_view text, std::vector<BoardMachine> &out, std::string &error);

// The built-in table, in the kernel's order.
const std::vector<BoardMachine> &board_machines();
const BoardMachine *board_find(std::string_view id);

// The `-M SOC` options equivalent to `-M ID`, one word each.
std::vector<std::string> board_options(const BoardMachine &b);

// "8 MiB", "4+4 MiB", "no NOR".
std::string board_flash_text(const BoardMachine &b);

}  // namespace emu
