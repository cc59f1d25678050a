// The boot loader's part: load the kernel's ELF image, place what the board's
// boot loader passes (argument strings, environment, device tree, MyLoader
// parameter block, initial RAM disk) in RAM, and leave the CPU as such a loader leaves it.
//
// CPU state at entry: pc = the ELF entry (or the load address with
// -entry load); Status with ERL, EXL and IE clear and BEV set, kernel mode;
// Config.K0 = 3 (cacheable); sp just below the boot-loader data; a0-a3 as
// described in docs/emulator.md.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "options.h"

namespace emu {

class Bus;
class Cpu;

class LoaderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the loader put things, in physical addresses (0 for absent parts).
struct BootLayout {
  uint32_t entry = 0;      // virtual
  uint32_t load_addr = 0;  // virtual address of the lowest segment
  uint32_t image_end = 0;  // physical end of the highest segment (memsz)
  uint32_t data_base = 0;  // lowest byte of the boot-loader data
  uint32_t argv = 0, envp = 0, dtb = 0, raw_env = 0;
  uint32_t initrd = 0, initrd_size = 0;  // the RAM disk: page-aligned, above the image
  uint32_t regs[4] = {};  // a0-a3 as set
};

class BootLoader {
 public:
  static constexpr uint32_t kMyLoaderSys = 0x800, kMyLoaderBoard = 0xa00, kMyLoaderParts = 0xc00;
  static constexpr uint32_t kMyLoaderSysMagic = 0x20021107, kMyLoaderBoardMagic = 0x20021103;

  // Reads and checks the image and every file the options name; throws
  // LoaderError with a message naming the problem.
  BootLoader(const MachineOptions &opts, uint32_t ram_size);

  // Copies everything into RAM and sets the CPU registers; called at power-on
  // and after every full-chip reset (RAM outside what it writes is kept).
  BootLayout boot(Bus &bus, Cpu &cpu) const;

 private:
  struct Segment {
    uint32_t paddr, vaddr;
    std::vector<uint8_t> data;
    uint32_t memsz;
  };
  void parse_elf(const std::vector<uint8_t> &file);
  void parse_myloader(const std::string &arg);
  void dtb_add_initrd();

  const MachineOptions &opts_;
  uint32_t ram_size_;
  std::string image_name_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<uint8_t> dtb_;
  std::vector<uint8_t> initrd_;
  uint32_t initrd_addr_ = 0;  // physical; 0 without -initrd
  std::vector<uint8_t> myloader_;  // the three blocks from 0x800, or empty
};

}  // namespace emu
