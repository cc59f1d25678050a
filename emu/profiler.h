// The instruction profiler (-profile FILE): executed instructions by function
// of the loaded image's symbol table, written when the emulator exits; with
// -profile-addresses FILE, the count of every executed address as well. The
// CPU counts every instruction by address into ProfileCounts; the symbols
// are only looked at for the report, so profiling costs one counter update
// per instruction and nothing at all when it is off.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "cpu.h"

namespace emu {

class Profiler {
 public:
  // Reads the symbols of `image` and resolves `window`: "" for the whole run,
  // or "START,STOP", each a symbol name (as in the symbol table, or
  // demangled, with or without its parameter list) or a hex address
  // ("0x8001f000"). Throws std::runtime_error naming the problem.
  Profiler(const std::string &image, const std::string &window);

  ProfileCounts &counts() { return counts_; }

  struct Entry {
    std::string name;
    uint64_t count;
  };
  // Self counts by function, most first (ties by name), with instructions
  // outside the image and outside every symbol as entries of their own.
  std::vector<Entry> by_function() const;
  uint64_t total() const;

  // Writes the report (a header, then "COUNT SHARE% NAME" lines in the
  // order of by_function()); false when the file cannot be written.
  bool write(const std::string &path) const;
  // Writes a header line ("# ..." with the total and the instructions
  // outside the image), then "ADDRESS COUNT" (hex address, decimal count)
  // for every address of the image executed at least once, by address;
  // false when the file cannot be written.
  bool write_addresses(const std::string &path) const;

  static constexpr const char *kOutside = "[outside the image]";
  static constexpr const char *kNoSymbol = "[no symbol]";

 private:
  struct Function {
    uint32_t addr, size;  // size 0: up to the next symbol
    std::string name;
  };
  const Function *function_at(uint32_t addr) const;
  uint32_t resolve(const std::string &what, const std::vector<Function> &all) const;

  std::string image_, window_;
  std::vector<Function> functions_;  // sorted by address, one per address
  ProfileCounts counts_;
};

}  // namespace emu
