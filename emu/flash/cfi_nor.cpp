/*
 * Puts a command state machine in front of the flash cells. Bus writes go through command(), which
 * steps cycle_ along the unlock sequences and sets mode_; bus reads go through read_word(), which
 * answers with busy status, the query table, the identifiers or the cells. A program or erase
 * changes the cells at once, and busy_left_ then merely makes the chip look occupied: reads count
 * it down while writes are dropped. open() or init_blank() must come before any access, because
 * offsets are wrapped with the size minus one.
 */
#include "flash/cfi_nor.h"

#include <cstdio>
#include <stdexcept>

namespace emu {

namespace {
// Both sizes must stay powers of two, as sector_of() rounds with a mask.
constexpr uint32_t kSector = 0x10000, kBootSector = 0x2000;
constexpr uint32_t kPriAddr = 0x40;  // word address of the extended table
}  // namespace

CfiNorChip::CfiNorChip(FlashHub &hub, std::string label, PflashLayout layout)
    : cells_(hub, std::move(label)), layout_(layout) {}

// The power of two lets offsets wrap with a mask. The lower limit guarantees two 64 KiB blocks, so
// the "- 1 - 1" for boot layouts in query_byte() cannot go below zero.
void CfiNorChip::check_size() {
  uint64_t s = cells_.size();
  // s & (s - 1) clears the lowest set bit: 0x20000 leaves 0 and passes, 0x30000 leaves 0x20000 and
  // is rejected.
  if (s < 0x20000 || s > kMaxSize || (s & (s - 1)))
    throw std::runtime_error("parallel flash image must be a power of two from 128 KiB to 32 MiB");
}

void CfiNorChip::open(const std::string &path, bool snapshot) {
  cells_.open(path, snapshot);
  check_size();
}

void CfiNorChip::init_blank(uint64_t size) {
  cells_.init_blank(size);
  check_size();
}

// Clearing the busy count loses no work, since the cells were changed when the command ran. The
// cells themselves are left alone.
void CfiNorChip::reset() {
  mode_ = Mode::read;
  cycle_ = 0;
  busy_left_ = 0;
}

// With the bottom layout, offset 0x3456 lies in a boot sector: start 0x2000, size 0x2000. In a
// uniform chip, 0x12345 gives start 0x10000, size 0x10000.
void CfiNorChip::sector_of(uint64_t off, uint64_t &start, uint64_t &size) const {
  uint64_t chip = cells_.size();
  bool boot = (layout_ == PflashLayout::bottom && off < kSector) ||
              (layout_ == PflashLayout::top && off >= chip - kSector);
  size = boot ? kBootSector : kSector;
  start = off & ~(size - 1);
}

uint8_t CfiNorChip::query_byte(uint32_t w) const {
  uint64_t chip = cells_.size();
  int log2 = 0;
  while ((1ull << log2) < chip) log2++;
  uint32_t big_blocks = static_cast<uint32_t>(chip / kSector);
  bool boot = layout_ != PflashLayout::uniform;
  // Regions as the table lists them: a top-boot table, like a bottom-boot
  // one, names the boot sectors first (the driver reverses it).
  uint32_t regions[2];
  int nregions;
  if (!boot) {
    // The upper half is the block size in units of 256 bytes, the lower half the block count less
    // one. A uniform 16 MiB chip has 256 blocks, giving 0x010000ff.
    regions[0] = (kSector / 256) << 16 | (big_blocks - 1);
    nregions = 1;
  } else {
    regions[0] = (kBootSector / 256) << 16 | (8 - 1);
    // One block less than in the uniform case, because the eight boot sectors take the place of
    // one 64 KiB block.
    regions[1] = (kSector / 256) << 16 | (big_blocks - 1 - 1);
    nregions = 2;
  }
  switch (w) {
    case 0x10: return 'Q';
    case 0x11: return 'R';
    case 0x12: return 'Y';
    case 0x13: return 0x02;  // primary command set, little-endian
    case 0x14: return 0x00;
    case 0x15: return kPriAddr;
    case 0x16: return 0x00;
    case 0x1b: return 0x27;
    case 0x1c: return 0x36;
    case 0x1f: return 0x01;  // word write: 2 us typical
    case 0x21: return 0x01;  // block erase: 2 ms typical
    case 0x23: return 0x04;
    case 0x25: return 0x03;
    case 0x27: return static_cast<uint8_t>(log2);
    case 0x28: return 0x02;  // x8/x16
    case 0x29: return 0x00;
    case 0x2c: return static_cast<uint8_t>(nregions);
    default: break;
  }
  // Each region takes four bytes, lowest first: 0x010000ff reads as ff, 00, 00, 01 at words 0x2d
  // to 0x30. A second region follows at 0x31.
  if (w >= 0x2d && w < 0x2d + 4u * nregions) {
    uint32_t r = regions[(w - 0x2d) / 4];
    return static_cast<uint8_t>(r >> (8 * ((w - 0x2d) % 4)));
  }
  if (w >= kPriAddr && w < kPriAddr + 16) {
    static const uint8_t pri[16] = {'P', 'R', 'I', '1', '3', 0x00, 0x02, 0x01,
                                    0x00, 0x04, 0x00, 0x00, 0x00, 0xb5, 0xc5, 0x00};
    // The last byte depends on the layout, so it overrides the table's zero.
    if (w - kPriAddr == 15) return boot ? (layout_ == PflashLayout::bottom ? 2 : 3) : 4;
    return pri[w - kPriAddr];
  }
  return 0;
}

// The byte at the even address becomes the high half, matching the order in which command() stores
// a program word.
uint16_t CfiNorChip::array_word(uint64_t off) {
  off &= cells_.size() - 1;
  off &= ~uint64_t(1);
  return static_cast<uint16_t>(cells_.read(off) << 8 | cells_.read(off + 1));
}

uint16_t CfiNorChip::read_word(uint64_t off) {
  off &= cells_.size() - 1;
  // Tested before the mode, so status hides everything else. With a count of 3, three reads
  // alternate bit 6 and the fourth returns normal data.
  if (busy_left_) {
    busy_left_--;
    toggle_ = !toggle_;
    return toggle_ ? 0x0040 : 0x0000;
  }
  uint32_t w = static_cast<uint32_t>(off >> 1);
  switch (mode_) {
    // The chip decodes only the low address lines in query mode: the
    // table repeats every 256 words.
    case Mode::query: return query_byte(w & 0xff);
    case Mode::autoselect:
      switch (w & 0xff) {
        case 0x00: return kManufacturer;
        case 0x01: return kDevice;
        case 0x0e: return kDeviceExt1;
        case 0x0f: return kDeviceExt2;
        default: return 0;
      }
    case Mode::read: break;
  }
  return array_word(off);
}

bool CfiNorChip::read(uint32_t offset, unsigned size, uint32_t &value) {
  uint64_t off = offset;
  if (size == 2) {
    value = read_word(off);
  } else if (size == 1) {
    uint16_t w = read_word(off & ~uint64_t(1));
    value = (off & 1) ? (w & 0xff) : (w >> 8);
  } else if (size == 4) {
    // Counts as two word reads, each of which can use up one busy read.
    value = static_cast<uint32_t>(read_word(off)) << 16 | read_word(off + 2);
  } else {
    return false;
  }
  return true;
}

void CfiNorChip::log(const std::string &text) {
  if (cells_.hub().logging()) cells_.hub().log(cells_.label(), text);
}

void CfiNorChip::command(uint64_t off, uint16_t value) {
  // Just twelve word-address bits are compared, so byte offsets 0xaaa and 0x2aaa both match 0x555.
  uint32_t w = static_cast<uint32_t>(off >> 1) & 0xfff;
  uint8_t cmd = static_cast<uint8_t>(value);
  char text[96];
  // Must come first: after A0 the next write is data even if it looks like a command, such as
  // 0x00f0.
  if (cycle_ == 3) {
    // The data word of a program command.
    cycle_ = 0;
    uint8_t data[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    snprintf(text, sizeof text, "program 0x%06llx 0x%04x", static_cast<unsigned long long>(off), value);
    log(text);
    bool ok = cells_.program(off & ~uint64_t(1), data, 2);
    cells_.commit();
    // A false result means that the power was cut, so no busy period starts.
    if (ok) busy_left_ = cells_.hub().settings().busy_reads;
    return;
  }
  if (cmd == 0xf0 || (cmd == 0xff && mode_ == Mode::query)) {
    mode_ = Mode::read;
    cycle_ = 0;
    return;
  }
  if (cmd == 0x98 && (w & 0xff) == 0x55 && cycle_ == 0) {
    mode_ = Mode::query;
    return;
  }
  switch (cycle_) {
    case 0:
    // States 0 and 4 wait for the same AA, as 1 and 5 do for the same 55. A sector erase walks
    // cycle_ through 1, 2, 4, 5, 6 and back to 0.
    case 4:
      if (cmd == 0xaa && w == 0x555) {
        cycle_ = cycle_ == 0 ? 1 : 5;
        return;
      }
      break;
    case 1:
    case 5:
      if (cmd == 0x55 && w == 0x2aa) {
        cycle_ = cycle_ == 1 ? 2 : 6;
        return;
      }
      break;
    case 2:
      if (w == 0x555 && cmd == 0x90) {
        mode_ = Mode::autoselect;
        cycle_ = 0;
        return;
      }
      if (w == 0x555 && cmd == 0xa0) {
        cycle_ = 3;
        return;
      }
      if (w == 0x555 && cmd == 0x80) {
        cycle_ = 4;
        return;
      }
      break;
    case 6:
      // Cleared up front, so the sequence is over whether or not the command is a valid erase.
      cycle_ = 0;
      if (cmd == 0x30) {
        uint64_t start, size;
        sector_of(off, start, size);
        snprintf(text, sizeof text, "erase 0x%06llx +0x%llx", static_cast<unsigned long long>(start),
                 static_cast<unsigned long long>(size));
        log(text);
        bool ok = cells_.erase(start, size);
        cells_.commit();
        if (ok) busy_left_ = cells_.hub().settings().busy_reads;
        return;
      }
      if (cmd == 0x10 && w == 0x555) {
        log("erase chip");
        bool ok = cells_.erase(0, cells_.size());
        cells_.commit();
        if (ok) busy_left_ = cells_.hub().settings().busy_reads;
        return;
      }
      break;
    default: break;
  }
  // Anything else breaks the sequence; the chip stays in its mode.
  cycle_ = 0;
}

bool CfiNorChip::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 2) return false;
  // Returning true lets the bus access succeed while the chip ignores it; false is kept for access
  // sizes it does not take.
  if (!cells_.hub().powered()) return true;
  // A busy chip ignores commands until its operation ends.
  if (busy_left_) return true;
  command(offset & (cells_.size() - 1), static_cast<uint16_t>(value));
  return true;
}

}  // namespace emu
