// Minimal reader for the big-endian ELF32 kernel image (host tools only).
#pragma once
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace elf32 {

// Parses a whole big-endian MIPS ELF32 file held in memory into an Image that tools can query.
// load() reads the file, checks the header and the table bounds, then fills segments, section
// flags and symbols through be32 and be16. Afterwards symbol() finds a symbol by name and
// offset_of() turns its address into a position in bytes, so both are useful only once load() has
// returned "".
inline uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
inline uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

struct Segment {
  uint32_t type, offset, vaddr, paddr, filesz, memsz, flags;
};
struct Symbol {
  std::string name;
  uint32_t value, size;
  uint8_t info = 0;     // binding << 4 | type
  uint16_t shndx = 0;   // section index
};
constexpr uint8_t STT_NOTYPE = 0, STT_FUNC = 2;
constexpr uint32_t SHF_EXECINSTR = 4, PF_X = 1;

// load() appends to the vectors without clearing them and may return an error with some already
// filled, so give it a fresh Image and drop it on failure.
struct Image {
  std::vector<uint8_t> bytes;
  uint32_t entry = 0;
  std::vector<Segment> segments;
  std::vector<Symbol> symbols;
  std::vector<uint32_t> section_flags;  // sh_flags, by section index

  std::optional<Symbol> symbol(const std::string &n) const {
    // The first match in table order wins when several symbols share a name.
    for (const Symbol &s : symbols)
      if (s.name == n) return s;
    return std::nullopt;
  }
  // File offset of a virtual address inside a loadable segment's file bytes.
  std::optional<uint32_t> offset_of(uint32_t vaddr) const {
    // Type 1 is PT_LOAD. Subtracting before comparing avoids overflow at the top of the address
    // space. With vaddr 0x1000, filesz 0x200 and offset 0x400, address 0x1010 gives 0x410, while
    // 0x1200 gives nothing even if memsz covers it.
    for (const Segment &s : segments)
      if (s.type == 1 && vaddr >= s.vaddr && vaddr - s.vaddr < s.filesz) return s.offset + (vaddr - s.vaddr);
    return std::nullopt;
  }
};

// Returns an error text, or "" on success.
inline std::string load(const std::string &path, Image &img) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "cannot open " + path;
  // In one read: images with debug information run to tens of MiB.
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  // tellg gives -1 when the position can't be had; the bytes are then read through to the end
  // instead.
  if (size >= 0) {
    img.bytes.resize(static_cast<size_t>(size));
    f.read(reinterpret_cast<char *>(img.bytes.data()), size);
    // Trims to what was actually read, since the bounds checks below rely on b.size().
    img.bytes.resize(static_cast<size_t>(f.gcount()));
  } else {
    f.clear();
    img.bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  const auto &b = img.bytes;
  // The 52 bytes are the full ELF32 header, which covers the fixed offsets read below. The literal
  // is split because E would otherwise join the hex escape.
  if (b.size() < 52 || std::memcmp(b.data(), "\x7f" "ELF", 4) != 0) return path + ": not an ELF file";
  if (b[4] != 1 || b[5] != 2) return path + ": not a 32-bit big-endian ELF file";
  if (be16(&b[18]) != 8) return path + ": not a MIPS image";
  img.entry = be32(&b[24]);
  uint32_t phoff = be32(&b[28]), shoff = be32(&b[32]);
  uint16_t phentsize = be16(&b[42]), phnum = be16(&b[44]);
  uint16_t shentsize = be16(&b[46]), shnum = be16(&b[48]);
  // Summed in 64 bits, so an offset near 4 GiB can't wrap round and pass.
  if ((uint64_t)phoff + (uint64_t)phnum * phentsize > b.size() ||
      (uint64_t)shoff + (uint64_t)shnum * shentsize > b.size())
    return path + ": truncated headers";
  if ((phnum && phentsize < 32) || (shnum && shentsize < 40)) return path + ": bad header sizes";
  for (unsigned i = 0; i < phnum; i++) {
    const uint8_t *p = &b[phoff + i * phentsize];
    img.segments.push_back({be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16), be32(p + 20),
                            be32(p + 24)});
  }
  // Flags of every section are kept, so that a symbol's shndx indexes this vector directly.
  for (unsigned i = 0; i < shnum; i++) img.section_flags.push_back(be32(&b[shoff + i * shentsize + 8]));
  for (unsigned i = 0; i < shnum; i++) {
    const uint8_t *s = &b[shoff + i * shentsize];
    if (be32(s + 4) != 2) continue;  // SHT_SYMTAB
    uint32_t off = be32(s + 16), size = be32(s + 20), link = be32(s + 24), entsize = be32(s + 36);
    if (link >= shnum || entsize < 16 || (uint64_t)off + size > b.size()) return path + ": bad symbol table";
    // A symbol table's link field is the section index of its string table.
    const uint8_t *str = &b[shoff + link * shentsize];
    uint32_t stroff = be32(str + 16), strsize = be32(str + 20);
    if ((uint64_t)stroff + strsize > b.size()) return path + ": bad string table";
    // A partial last entry is ignored: size 40 with entsize 16 yields two symbols.
    for (uint32_t o = 0; o + entsize <= size; o += entsize) {
      const uint8_t *e = &b[off + o];
      uint32_t name = be32(e);
      if (name >= strsize) continue;
      const char *np = (const char *)&b[stroff + name];
      // strnlen stops a name without a NUL at the end of the string table.
      img.symbols.push_back(
          {std::string(np, strnlen(np, strsize - name)), be32(e + 4), be32(e + 8), e[12], be16(e + 14)});
    }
  }
  return "";
}

}  // namespace elf32
