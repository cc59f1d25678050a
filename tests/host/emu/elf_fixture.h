// Writes small ELF32 big-endian MIPS executables for the loader and machine
// tests: one PT_LOAD per segment, the layout a linker would give.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace emu::test {

// Builds a small ELF image in memory and puts it in a temporary file for tests that need a path.
// make_elf writes the file header, then one program header per segment, then each segment's data
// at the next 4 KiB boundary, with put16 and put32 storing the fields big-endian. TempFile owns
// the file on disk and removes it when destroyed, so it must outlive every use of its path.
struct ElfSegment {
  uint32_t vaddr, paddr;
  std::vector<uint8_t> data;
  uint32_t memsz;  // >= data.size()
};

// Writing past the end grows the vector with zeros, so this serves both to patch a header and to
// build a buffer from nothing.
inline void put32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4);
  for (int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
}
inline void put16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  if (v.size() < at + 2) v.resize(at + 2);
  v[at] = static_cast<uint8_t>(x >> 8);
  v[at + 1] = static_cast<uint8_t>(x);
}

inline std::vector<uint8_t> make_elf(const std::vector<ElfSegment> &segs, uint32_t entry) {
  // Room for the 52-byte file header and the 32-byte program headers is taken up front, so filling
  // them in later does not move any data.
  std::vector<uint8_t> f(52 + 32 * segs.size(), 0);
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  for (size_t i = 0; i < sizeof ident; i++) f[i] = ident[i];
  put16(f, 16, 2);  // ET_EXEC
  put16(f, 18, 8);  // EM_MIPS
  put32(f, 20, 1);
  put32(f, 24, entry);
  put32(f, 28, 52);
  put32(f, 36, 0x70001001);  // flags: noreorder, mips32r2
  put16(f, 40, 52);
  put16(f, 42, 32);
  put16(f, 44, static_cast<uint16_t>(segs.size()));
  for (size_t i = 0; i < segs.size(); i++) {
    // Rounds up to 4 KiB: with one segment the headers end at 84, so its data starts at 0x1000.
    size_t off = (f.size() + 0xfff) & ~size_t(0xfff);
    size_t ph = 52 + 32 * i;
    put32(f, ph, 1);  // PT_LOAD
    put32(f, ph + 4, static_cast<uint32_t>(off));
    put32(f, ph + 8, segs[i].vaddr);
    put32(f, ph + 12, segs[i].paddr);
    put32(f, ph + 16, static_cast<uint32_t>(segs[i].data.size()));
    put32(f, ph + 20, segs[i].memsz);
    put32(f, ph + 24, 7);
    put32(f, ph + 28, 0x1000);
    // Pad first, so that the data begins exactly at the offset already written in the program
    // header.
    f.resize(off, 0);
    f.insert(f.end(), segs[i].data.begin(), segs[i].data.end());
  }
  return f;
}

// A file that removes itself.
class TempFile {
 public:
  explicit TempFile(const std::vector<uint8_t> &data) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/veska-emu-test-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    path_ = tmpl;
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  // A copy would unlink the same path a second time.
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Big-endian words to bytes.
inline std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t> &w) {
  std::vector<uint8_t> b(w.size() * 4);
  for (size_t i = 0; i < w.size(); i++) put32(b, 4 * i, w[i]);
  return b;
}

}  // namespace emu::test
