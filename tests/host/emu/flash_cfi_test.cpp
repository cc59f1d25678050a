// The parallel NOR chip driven as the CFI and AMD command-set drivers do:
// the query table, autoselect ids, programming and erasing as the image
// file sees them, boot-sector layouts, busy toggling, and the board-wide
// power cuts and worn words.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "flash/cfi_nor.h"
#include "flash/flash_common.h"

namespace emu::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMiB = 1u << 20;

// Reads the image from disk, not through the chip, so tests see what has really reached the file.
Bytes file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// One chip on a temporary image, with the hub's stop callback recorded in stopped instead of
// ending the process. Tests change settings before calling make, and the hub sees those changes
// although it was built earlier.
struct CfiRig {
  FlashSettings settings;
  FlashHub hub;
  std::unique_ptr<TempFile> file;
  std::unique_ptr<CfiNorChip> chip;
  int stopped = -1;

  CfiRig() : hub(settings, [this](int st) { stopped = st; }) {}
  void make(uint32_t size, PflashLayout layout = PflashLayout::uniform, uint8_t fill = 0xff) {
    Bytes b(size, fill);
    // The first 16 bytes count up from 0, so reads at the start show byte order, repeats of the
    // image and whether an erase reached them.
    for (uint32_t i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(i);
    file = std::make_unique<TempFile>(b);
    chip = std::make_unique<CfiNorChip>(hub, "pflash", layout);
    chip->open(file->path(), false);
  }
  // A command at a word address.
  void cmd(uint32_t word, uint16_t v) { ASSERT_TRUE(chip->write(word * 2, 2, v)); }
  uint16_t rd(uint32_t byte_off) {
    uint32_t v = 0;
    EXPECT_TRUE(chip->read(byte_off, 2, v));
    return static_cast<uint16_t>(v);
  }
  void unlock() {
    cmd(0x555, 0xaa);
    cmd(0x2aa, 0x55);
  }
  void program(uint32_t byte_off, uint16_t v) {
    unlock();
    cmd(0x555, 0xa0);
    ASSERT_TRUE(chip->write(byte_off, 2, v));
  }
  // An erase needs a second unlock after 0x80; the last write then names the sector by an address
  // inside it.
  void erase_sector(uint32_t byte_off) {
    unlock();
    cmd(0x555, 0x80);
    unlock();
    ASSERT_TRUE(chip->write(byte_off, 2, 0x30));
  }
};

TEST(CfiFlash, ReadsTheImageInBigEndianOrderAndRepeatsIt) {
  CfiRig r;
  r.make(4 * kMiB);
  EXPECT_EQ(r.rd(0), 0x0001);
  EXPECT_EQ(r.rd(2), 0x0203);
  uint32_t v;
  ASSERT_TRUE(r.chip->read(4, 4, v));
  EXPECT_EQ(v, 0x04050607u);
  ASSERT_TRUE(r.chip->read(9, 1, v));
  EXPECT_EQ(v, 9u);
  // The window repeats a chip smaller than itself.
  EXPECT_EQ(r.rd(4 * kMiB + 2), 0x0203);
}

TEST(CfiFlash, AThirtyTwoMegabyteChipFillsItsOwnWindow) {
  // 16 MiB and smaller chips repeat in the 16 MiB window; a 32 MiB one
  // makes the window its size, reaching the boot flash's end.
  CfiRig r;
  r.make(16 * kMiB);
  EXPECT_EQ(r.chip->window(), 16 * kMiB);
  r.make(32 * kMiB);
  EXPECT_EQ(r.chip->window(), 32 * kMiB);
  // The size is given as a power of two: 2^25 is 32 MiB.
  EXPECT_EQ(r.chip->query_byte(0x27), 25);
  r.program(0x1ff120c, 0x1234);
  EXPECT_EQ(r.rd(0x1ff120c), 0x1234);
  // The same offset less 16 MiB must still be erased, which shows that the larger chip does not
  // repeat at 16 MiB.
  EXPECT_EQ(r.rd(0xff120c), 0xffff);
  // Larger than the space below the boot flash's end: refused.
  Bytes big(64 * kMiB, 0xff);
  TempFile f(big);
  CfiNorChip c(r.hub, "pflash", PflashLayout::uniform);
  EXPECT_THROW(c.open(f.path(), false), std::runtime_error);
}

TEST(CfiFlash, QueryTableAndAutoselect) {
  CfiRig r;
  r.make(4 * kMiB);
  r.cmd(0, 0xf0);
  r.cmd(0x55, 0x98);
  EXPECT_EQ(r.rd(0x10 * 2), 'Q');
  EXPECT_EQ(r.rd(0x11 * 2), 'R');
  EXPECT_EQ(r.rd(0x12 * 2), 'Y');
  EXPECT_EQ(r.rd(0x13 * 2), 0x02);
  EXPECT_EQ(r.rd(0x27 * 2), 22);  // 4 MiB
  EXPECT_EQ(r.rd(0x2c * 2), 1);
  // One region of 64 blocks of 64 KiB: count - 1, then size / 256.
  EXPECT_EQ(r.rd(0x2d * 2), 63);
  EXPECT_EQ(r.rd(0x2e * 2), 0);
  EXPECT_EQ(r.rd(0x2f * 2), 0);
  // 64 KiB / 256 is 256, or 0x0100: the low byte 0 comes first, then this high byte 1.
  EXPECT_EQ(r.rd(0x30 * 2), 1);
  EXPECT_EQ(r.rd(0x40 * 2), 'P');
  EXPECT_EQ(r.rd(0x43 * 2), '1');
  EXPECT_EQ(r.rd(0x44 * 2), '3');
  EXPECT_EQ(r.rd(0x4f * 2), 4);
  r.cmd(0, 0xf0);
  EXPECT_EQ(r.rd(0), 0x0001);
  r.unlock();
  r.cmd(0x555, 0x90);
  EXPECT_EQ(r.rd(0), 0x01);
  EXPECT_EQ(r.rd(2), 0x7e);
  EXPECT_EQ(r.rd(0x0e * 2), 0x22);
  EXPECT_EQ(r.rd(0x0f * 2), 0x01);
  r.cmd(0, 0xf0);
  EXPECT_EQ(r.rd(2), 0x0203);
}

TEST(CfiFlash, BootSectorLayouts) {
  for (auto layout : {PflashLayout::bottom, PflashLayout::top}) {
    CfiRig r;
    r.make(2 * kMiB, layout, 0);
    r.cmd(0x55, 0x98);
    EXPECT_EQ(r.rd(0x2c * 2), 2);
    EXPECT_EQ(r.rd(0x2d * 2), 7);     // eight 8 KiB sectors listed first
    // Counts are stored less one, so 8 x 8 KiB plus 31 x 64 KiB makes the whole 2 MiB.
    EXPECT_EQ(r.rd(0x31 * 2), 30);    // then 31 of 64 KiB
    EXPECT_EQ(r.rd(0x4f * 2), layout == PflashLayout::bottom ? 2 : 3);
    r.cmd(0, 0xf0);
    // The second small sector from the bottom, or the second from the top, so that it has a
    // neighbour on each side to check. The image is filled with 0 to make the erased bytes stand
    // out.
    uint32_t small = layout == PflashLayout::bottom ? 0x2000 : 2 * kMiB - 0x4000;
    r.erase_sector(small);
    r.chip->reset();
    Bytes b = file_bytes(r.file->path());
    EXPECT_EQ(b[small], 0xff);
    EXPECT_EQ(b[small + 0x1fff], 0xff);
    EXPECT_EQ(b[small + 0x2000], 0x00);
    EXPECT_EQ(b[small - 1], 0x00);
  }
}

TEST(CfiFlash, ProgramAndsAndEraseSetsOnes) {
  CfiRig r;
  r.make(1 * kMiB);
  r.program(0x20000, 0x1234);
  EXPECT_EQ(r.rd(0x20000), 0x1234);
  // Programming can only clear bits: 0x1234 & 0xff00 is 0x1200.
  r.program(0x20000, 0xff00);
  EXPECT_EQ(r.rd(0x20000), 0x1200);
  EXPECT_EQ(file_bytes(r.file->path())[0x20000], 0x12);
  // A broken sequence programs nothing.
  r.cmd(0x555, 0xaa);
  // 0x22 stands where the unlock needs 0x55, so the write that follows is not taken as data.
  r.cmd(0x2aa, 0x22);
  ASSERT_TRUE(r.chip->write(0x20002, 2, 0));
  EXPECT_EQ(r.rd(0x20002), 0xffff);
  // The last word of the sector selects all of it, 0x20000 to 0x2ffff.
  r.erase_sector(0x2fffe);
  EXPECT_EQ(r.rd(0x20000), 0xffff);
  EXPECT_EQ(r.rd(0), 0x0001);
  r.program(0x10, 0);
  r.unlock();
  r.cmd(0x555, 0x80);
  r.unlock();
  r.cmd(0x555, 0x10);
  EXPECT_EQ(r.rd(0x10), 0xffff);
  EXPECT_EQ(r.rd(0), 0xffff);
  // Three programs, one sector erase and one chip erase; the broken sequence does not count.
  EXPECT_EQ(r.hub.ops(), 5u);
}

TEST(CfiFlash, BusyToggleBitSixUntilDone) {
  CfiRig r;
  r.settings.busy_reads = 3;
  r.make(1 * kMiB);
  r.program(0x100, 0x0000);
  // Declarators in one declaration are evaluated left to right, so a, b and c are successive
  // reads. They use up the three busy reads, and the fourth returns data.
  uint16_t a = r.rd(0x100), b = r.rd(0x100), c = r.rd(0x100);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_EQ((a ^ b), 0x0040);
  EXPECT_EQ(r.rd(0x100), 0x0000);
  EXPECT_EQ(r.rd(0x100), 0x0000);
}

TEST(CfiFlash, PowerCutsAndWornWords) {
  {
    CfiRig r;
    // The second operation is cut after one byte: the word at 0x202 gets its 0x22, while 0x203
    // stays 0xff. The first program is complete.
    r.settings.powercut = 2;
    r.settings.powercut_keep = 1;
    r.make(1 * kMiB, PflashLayout::uniform, 0xff);
    r.program(0x200, 0x1111);
    r.program(0x202, 0x2222);
    EXPECT_EQ(r.stopped, kExitPowerCut);
    Bytes b = file_bytes(r.file->path());
    EXPECT_EQ(b[0x202], 0x22);
    EXPECT_EQ(b[0x203], 0xff);
    EXPECT_EQ(b[0x201], 0x11);
  }
  {
    CfiRig r;
    // With no byte count set, the cut erase gets through half of the 64 KiB sector, 0x10000 to
    // 0x17fff.
    r.settings.powercut = 1;
    r.make(1 * kMiB, PflashLayout::uniform, 0x00);
    r.erase_sector(0x10000);
    Bytes b = file_bytes(r.file->path());
    EXPECT_EQ(b[0x10000], 0xff);
    EXPECT_EQ(b[0x17fff], 0xff);
    EXPECT_EQ(b[0x18000], 0x00);
  }
  {
    CfiRig r;
    r.settings.worn = {0x30004};
    r.make(1 * kMiB, PflashLayout::uniform, 0x00);
    r.erase_sector(0x30000);
    // A second erase does not help: the four bytes at 0x30004 keep their old 0x00 while those on
    // both sides become 0xff.
    r.erase_sector(0x30000);
    Bytes b = file_bytes(r.file->path());
    EXPECT_EQ(b[0x30003], 0xff);
    EXPECT_EQ(b[0x30004], 0x00);
    EXPECT_EQ(b[0x30007], 0x00);
    EXPECT_EQ(b[0x30008], 0xff);
  }
}

}  // namespace
}  // namespace emu::test
