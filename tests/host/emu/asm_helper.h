// Assembles small MIPS32r2 big-endian programs for host tests with the
// machine's clang and ld.lld.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace emu::test {

// Assembles `source` (GNU assembler syntax, any directives) and links it so
// that its first byte lies at `load_address`; .text, .rodata, .data and .bss
// follow each other in that order. Returns the image as big-endian words.
// Throws std::runtime_error with the tools' output when assembling fails.
std::vector<uint32_t> assemble(const std::string &source, uint32_t load_address);

// The same, as the linked ELF executable with its symbol table.
std::vector<uint8_t> assemble_elf(const std::string &source, uint32_t load_address);

}  // namespace emu::test
