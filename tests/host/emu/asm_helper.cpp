/*
 * Turns assembly text into MIPS machine code by running external tools through the shell. Both
 * public functions create a scratch directory, let link_elf write the source and a linker script
 * there, and read the result into memory before the directory is removed. The word form adds an
 * objcopy pass that strips the ELF wrapping.
 */
#include "asm_helper.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VESKA_TEST_CLANG
#define VESKA_TEST_CLANG "clang"
#endif
#ifndef VESKA_TEST_LLD
#define VESKA_TEST_LLD "ld.lld"
#endif
#ifndef VESKA_TEST_OBJCOPY
#define VESKA_TEST_OBJCOPY "llvm-objcopy"
#endif

namespace emu::test {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A private scratch directory, removed with everything in it.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    // mkdtemp overwrites the X's in place, so it needs a mutable string, which then holds the real
    // path.
    std::string tmpl = (fs::temp_directory_path() / "veska-asm-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("assemble: cannot create a temporary directory");
    path = tmpl;
  }
  ~ScratchDir() {
    // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void run_tool(const std::string &cmd, const fs::path &log) {
  // The log is truncated on each run, so tools can share it and an error shows just the failing
  // one's output.
  const std::string full = cmd + " >" + log.string() + " 2>&1";
  if (std::system(full.c_str()) != 0)
    throw std::runtime_error("assemble: `" + cmd + "` failed:\n" + slurp(log));
}

// Assembles and links `source` in `dir`; returns the linked ELF's path.
fs::path link_elf(const ScratchDir &dir, const std::string &source, uint32_t load_address) {
  const fs::path src = dir.path / "prog.S", obj = dir.path / "prog.o";
  const fs::path script = dir.path / "prog.ld", elf = dir.path / "prog.elf";
  const fs::path log = dir.path / "tool.log";
  // The temporary stream closes at the end of the statement, so the file is complete before clang
  // reads it.
  std::ofstream(src) << source << "\n";
  char addr[16];
  std::snprintf(addr, sizeof addr, "0x%08x", load_address);
  // Everything goes into one output section, .text, because assemble extracts that section alone.
  std::ofstream(script) << "SECTIONS {\n  . = " << addr << ";\n  __start = .;\n"
                        << "  .text : { *(.text .text.*) *(.rodata .rodata.*) *(.data .data.*)"
                           " *(.bss .bss.*) *(COMMON) }\n"
                           "  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.MIPS.options)"
                           " *(.pdr) *(.gnu.attributes) *(.comment) }\n}\n";
  const std::string q = "'";
  run_tool(std::string(VESKA_TEST_CLANG) +
               " --target=mips-unknown-elf -march=mips32r2 -EB -mno-abicalls -fno-pic -c " + q +
               src.string() + q + " -o " + q + obj.string() + q,
           log);
  run_tool(std::string(VESKA_TEST_LLD) + " -m elf32btsmip -T " + q + script.string() + q + " -o " + q +
               elf.string() + q + " " + q + obj.string() + q,
           log);
  return elf;
}

}  // namespace

std::vector<uint32_t> assemble(const std::string &source, uint32_t load_address) {
  ScratchDir dir;
  const fs::path elf = link_elf(dir, source, load_address);
  const fs::path bin = dir.path / "prog.bin", log = dir.path / "tool.log";
  const std::string q = "'";
  run_tool(std::string(VESKA_TEST_OBJCOPY) + " -O binary -j .text " + q + elf.string() + q + " " + q +
               bin.string() + q,
           log);
  const std::string bytes = slurp(bin);
  // Rounds up, so 5 bytes give 2 words, the last padded with zeros.
  std::vector<uint32_t> words((bytes.size() + 3) / 4, 0);
  // Byte 5 lands in word 1, shifted by 16. The uint8_t cast stops bytes from 0x80 up from
  // sign-extending over their neighbours.
  for (size_t i = 0; i < bytes.size(); i++) words[i / 4] |= uint32_t(uint8_t(bytes[i])) << (24 - 8 * (i % 4));
  return words;
}

std::vector<uint8_t> assemble_elf(const std::string &source, uint32_t load_address) {
  ScratchDir dir;
  const std::string bytes = slurp(link_elf(dir, source, load_address));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace emu::test
