// The SoC SPI controller driven pin by pin as a driver does, with SPI NOR
// chips behind it: identification, reads through both paths, programming
// and erasing as the image file sees them, write enable and protection,
// busy chips, 4-byte addressing and AAI, and the board-wide flash
// bookkeeping (power cuts, worn cells, counters).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "flash/flash_common.h"
#include "flash/spi_nor.h"
#include "soc/spi.h"

namespace emu::test {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMiB = 1u << 20;

Bytes file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// A controller and up to two chips, with the pins worked as the kernel's
// bit-bang driver works them: clock low while data changes, sample on the
// rising edge, chip select low around each command.
class SpiRig {
 public:
  SpiRig() : hub(settings, [this](int st) { stopped = st; }) {}

  SpiNorChip &add(const char *model, uint32_t fill = 0xff, bool snapshot = false) {
    const SpiNorModel *m = spi_nor_model_find(model);
    EXPECT_NE(m, nullptr) << model;
    files.push_back(std::make_unique<TempFile>(Bytes(m->size, static_cast<uint8_t>(fill))));
    unsigned cs = static_cast<unsigned>(chips.size());
    chips.push_back(std::make_unique<SpiNorChip>(hub, "cs" + std::to_string(cs), *m));
    chips.back()->open(files.back()->path(), snapshot);
    ctl.attach(cs, chips.back().get());
    return *chips.back();
  }
  const std::string &path(unsigned cs) const { return files[cs]->path(); }

  void pins(uint32_t v) { ASSERT_TRUE(ctl.write(SpiController::kIoControl, 4, v)); }
  void software(bool on) { ASSERT_TRUE(ctl.write(SpiController::kFuncSelect, 4, on ? 1 : 0)); }

  uint8_t shift(uint8_t out) {
    for (int i = 7; i >= 0; i--) {
      uint32_t v = shadow | ((out >> i) & 1);
      pins(v);
      pins(v | SpiController::kIocClock);
    }
    pins(shadow);
    uint32_t rd = 0;
    EXPECT_TRUE(ctl.read(SpiController::kReadData, 4, rd));
    return static_cast<uint8_t>(rd);
  }

  // One command: `out` bytes sent, then `nin` bytes read.
  Bytes cmd(const Bytes &out, size_t nin = 0, unsigned cs = 0) {
    software(true);
    shadow &= ~(SpiController::kIocCs0 << cs);
    pins(shadow);
    for (uint8_t b : out) shift(b);
    Bytes in;
    for (size_t i = 0; i < nin; i++) in.push_back(shift(0));
    shadow |= SpiController::kIocCs0 << cs;
    pins(shadow);
    return in;
  }
  uint8_t status(unsigned cs = 0) { return cmd({0x05}, 1, cs)[0]; }
  void wren(unsigned cs = 0) { cmd({0x06}, 0, cs); }
  void program(uint32_t addr, const Bytes &data, unsigned cs = 0) {
    wren(cs);
    Bytes c = {0x02, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
    c.insert(c.end(), data.begin(), data.end());
    cmd(c, 0, cs);
  }
  void erase(uint32_t addr, unsigned cs = 0) {
    wren(cs);
    cmd({0xd8, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, 0, cs);
  }
  Bytes read(uint32_t addr, size_t n, unsigned cs = 0) {
    return cmd({0x03, uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)}, n, cs);
  }
  uint32_t window(uint32_t off, unsigned size = 4) {
    software(false);
    uint32_t v = 0;
    EXPECT_TRUE(ctl.read(off, size, v));
    return v;
  }

  FlashSettings settings;
  FlashHub hub;
  SpiController ctl;
  uint32_t shadow = 0x70000;  // all chip selects high, clock low
  std::vector<std::unique_ptr<TempFile>> files;
  std::vector<std::unique_ptr<SpiNorChip>> chips;
  int stopped = -1;
};

TEST(SpiFlash, IdentifiesEachChipPaddedToSixBytes) {
  struct Case {
    const char *model;
    Bytes id;
  };
  const Case cases[] = {
      {"mx25l3205d", {0xc2, 0x20, 0x16, 0, 0, 0}},  {"mx25l25635e", {0xc2, 0x20, 0x19, 0, 0, 0}},
      {"s25fl256s1", {0x01, 0x02, 0x19, 0x4d, 0x01, 0}}, {"sst25vf032b", {0xbf, 0x25, 0x4a, 0, 0, 0}},
      {"n25q512a", {0x20, 0xbb, 0x20, 0, 0, 0}},    {"f25l32pa", {0x8c, 0x20, 0x16, 0, 0, 0}},
      {"m25p80", {0x20, 0x20, 0x14, 0, 0, 0}},      {"s25fl064k", {0xef, 0x40, 0x17, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    SpiRig r;
    r.add(c.model);
    EXPECT_EQ(r.cmd({0x9f}, 6), c.id);
  }
  // -flash-id replaces what the chip says; nothing on a line reads ones.
  SpiRig r;
  r.add("mx25l6405d").set_id({0xef, 0x40, 0x17});
  EXPECT_EQ(r.cmd({0x9f}, 6), (Bytes{0xef, 0x40, 0x17, 0, 0, 0}));
  EXPECT_EQ(r.cmd({0x9f}, 3, 1), (Bytes{0xff, 0xff, 0xff}));
}

TEST(SpiFlash, ChipChosenByImageSizeOrName) {
  EXPECT_STREQ(spi_nor_model_choose(std::nullopt, 4 * kMiB).name, "mx25l3205d");
  EXPECT_STREQ(spi_nor_model_choose(std::nullopt, 8 * kMiB).name, "mx25l6405d");
  EXPECT_STREQ(spi_nor_model_choose(std::nullopt, 16 * kMiB).name, "mx25l12805d");
  EXPECT_STREQ(spi_nor_model_choose(std::nullopt, 32 * kMiB).name, "mx25l25635e");
  EXPECT_STREQ(spi_nor_model_choose(std::string("sst25vf032b"), 4 * kMiB).name, "sst25vf032b");
  EXPECT_THROW(spi_nor_model_choose(std::nullopt, 2 * kMiB), std::runtime_error);
  EXPECT_THROW(spi_nor_model_choose(std::string("m25p80"), 4 * kMiB), std::runtime_error);
  EXPECT_THROW(spi_nor_model_choose(std::string("nosuch"), 4 * kMiB), std::runtime_error);
}

TEST(SpiFlash, ReadsByCommandAndThroughTheWindow) {
  SpiRig r;
  Bytes img(8 * kMiB);
  for (size_t i = 0; i < img.size(); i++) img[i] = static_cast<uint8_t>(i * 7 + (i >> 16));
  TempFile f(img);
  SpiNorChip chip(r.hub, "cs0", *spi_nor_model_find("mx25l6405d"));
  chip.open(f.path(), true);
  r.ctl.attach(0, &chip);
  EXPECT_EQ(r.read(0x123456, 3), (Bytes{img[0x123456], img[0x123457], img[0x123458]}));
  // Fast read: one dummy byte after the address.
  EXPECT_EQ(r.cmd({0x0b, 0x7f, 0xff, 0xff, 0x00}, 2), (Bytes{img[0x7fffff], img[0]}));
  // The window: big-endian loads of any size; the chip sees only its own
  // address bits, so offset 0xff0000 of the window is 0x7f0000 of the chip.
  EXPECT_EQ(r.window(0x10, 4), uint32_t(img[0x10]) << 24 | img[0x11] << 16 | img[0x12] << 8 | img[0x13]);
  EXPECT_EQ(r.window(0xff0000, 2), uint32_t(img[0x7f0000]) << 8 | img[0x7f0001]);
  EXPECT_EQ(r.window(0xff0005, 1), img[0x7f0005]);
  // Function select 1: the first words are the registers again.
  r.software(true);
  uint32_t v;
  ASSERT_TRUE(r.ctl.read(SpiController::kIoControl, 4, v));
  EXPECT_EQ(v, r.shadow);
  EXPECT_EQ(r.hub.bytes_read(), 5u + 4 + 2 + 1);
}

TEST(SpiFlash, ProgramNeedsWriteEnableWrapsInThePageAndAnds) {
  SpiRig r;
  r.add("mx25l3205d");
  // Without write enable nothing happens.
  r.cmd({0x02, 0x00, 0x01, 0x00, 0x12});
  EXPECT_EQ(r.read(0x100, 1), Bytes{0xff});
  // Write enable is visible in the status and ends with the program.
  r.wren();
  EXPECT_EQ(r.status(), SpiNorChip::kSrWel);
  r.cmd({0x02, 0x00, 0x01, 0xfe, 0xf0, 0x0f, 0x55, 0x3c});
  EXPECT_EQ(r.status(), 0);
  // Bytes past the page's end wrap to its start.
  EXPECT_EQ(r.read(0x1fe, 2), (Bytes{0xf0, 0x0f}));
  EXPECT_EQ(r.read(0x100, 2), (Bytes{0x55, 0x3c}));
  EXPECT_EQ(r.read(0x200, 1), Bytes{0xff});
  // Programming only clears bits.
  r.program(0x100, {0xaa});
  EXPECT_EQ(r.read(0x100, 1), Bytes{0x00});
  EXPECT_EQ(r.hub.ops(), 2u);
  EXPECT_EQ(r.hub.bytes_written(), 5u);
}

TEST(SpiFlash, WritesReachTheFileWhenTheCommandEnds) {
  SpiRig r;
  r.add("mx25l3205d");
  r.wren();
  // Mid-command the file still holds the old bytes.
  r.software(true);
  r.shadow &= ~SpiController::kIocCs0;
  r.pins(r.shadow);
  for (uint8_t b : {0x02, 0x00, 0x00, 0x10, 0x12, 0x34}) r.shift(b);
  EXPECT_EQ(file_bytes(r.path(0))[0x10], 0xff);
  r.shadow |= SpiController::kIocCs0;
  r.pins(r.shadow);
  Bytes f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x10], 0x12);
  EXPECT_EQ(f[0x11], 0x34);
  // A snapshot drive keeps its file untouched.
  SpiRig s;
  s.add("mx25l3205d", 0xff, true);
  s.erase(0);
  s.program(0x0, {0x00});
  EXPECT_EQ(s.read(0, 1), Bytes{0x00});
  EXPECT_EQ(file_bytes(s.path(0))[0], 0xff);
}

TEST(SpiFlash, EraseSectorAndChipHonourBlockProtection) {
  SpiRig r;
  r.add("f25l32pa", 0x00);  // 4 MiB, 64 KiB sectors, all bits programmed
  r.erase(0x12345);
  Bytes f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x0ffff], 0x00);
  EXPECT_EQ(f[0x10000], 0xff);
  EXPECT_EQ(f[0x1ffff], 0xff);
  EXPECT_EQ(f[0x20000], 0x00);
  // BP 1 protects the top 64th (64 KiB of 4 MiB): erase and program there
  // do nothing, below it they work.
  r.wren();
  r.cmd({0x01, 0x04});
  EXPECT_EQ(r.status(), 0x04);
  r.erase(0x3f0000);
  r.program(0x3fff00, {0xff});
  r.erase(0x3e0000);
  f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x3f0000], 0x00);
  EXPECT_EQ(f[0x3e0000], 0xff);
  // Chip erase is refused while anything is protected.
  r.wren();
  r.cmd({0xc7});
  EXPECT_EQ(file_bytes(r.path(0))[0x0], 0x00);
  r.wren();
  r.cmd({0x01, 0x00});
  r.wren();
  r.cmd({0xc7});
  f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x0], 0xff);
  EXPECT_EQ(f[0x3fffff], 0xff);
  EXPECT_EQ(r.hub.ops(), 3u);  // the refused commands count nothing
}

TEST(SpiFlash, FourKibErasesOnTheChipThatHasThem) {
  // 20 erases the 4 KiB sector around the address; D8 still the 64 KiB one.
  SpiRig r;
  r.add("s25fl064k", 0x00);
  r.wren();
  r.cmd({0x20, 0x01, 0x23, 0x45});
  Bytes f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x11fff], 0x00);
  EXPECT_EQ(f[0x12000], 0xff);
  EXPECT_EQ(f[0x12fff], 0xff);
  EXPECT_EQ(f[0x13000], 0x00);
  r.erase(0x7f1234);
  f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x7f0000], 0xff);
  EXPECT_EQ(f[0x7fffff], 0xff);
  // Without write enable, or on a chip without the command, nothing.
  r.cmd({0x20, 0x00, 0x00, 0x00});
  EXPECT_EQ(file_bytes(r.path(0))[0], 0x00);
  SpiRig m;
  m.add("m25p64", 0x00);
  m.wren();
  m.cmd({0x20, 0x00, 0x00, 0x00});
  EXPECT_EQ(file_bytes(m.path(0))[0], 0x00);
}

TEST(SpiFlash, BusyChipIgnoresAllButStatusReads) {
  SpiRig r;
  r.settings.busy_reads = 2;
  r.add("n25q512a");
  r.program(0x0, {0x11});
  // The flag status register says "not ready" while status says busy.
  EXPECT_EQ(r.cmd({0x70}, 1)[0], 0x00);
  EXPECT_EQ(r.status() & 1, 1);
  r.program(0x1, {0x22});  // ignored: still busy
  EXPECT_EQ(r.status() & 1, 1);
  EXPECT_EQ(r.status() & 1, 0);
  EXPECT_EQ(r.cmd({0x70}, 1)[0], 0x80);
  r.cmd({0xb7});  // 64 MiB: 4-byte addresses
  EXPECT_EQ(r.cmd({0x03, 0, 0, 0, 0}, 2), (Bytes{0x11, 0xff}));
}

TEST(SpiFlash, FourByteAddressing) {
  // Macronix 32 MiB: 3-byte addresses until B7, and back after a reset.
  SpiRig r;
  SpiNorChip &mx = r.add("mx25l25635e");
  r.cmd({0xb7});
  r.wren();
  r.cmd({0x02, 0x01, 0x80, 0x00, 0x00, 0x5a});
  EXPECT_EQ(file_bytes(r.path(0))[0x1800000], 0x5a);
  EXPECT_EQ(r.cmd({0x03, 0x01, 0x80, 0x00, 0x00}, 1), Bytes{0x5a});
  mx.reset();
  EXPECT_FALSE(mx.four_byte());
  EXPECT_EQ(r.read(0x800000, 1), Bytes{0xff});
  // The 4-byte opcode set of manufacturer 01, in 3-byte mode.
  SpiRig s;
  s.add("s25fl256s1");
  s.wren();
  s.cmd({0x12, 0x01, 0xff, 0x00, 0x00, 0x77});
  EXPECT_EQ(s.cmd({0x13, 0x01, 0xff, 0x00, 0x00}, 1), Bytes{0x77});
  EXPECT_EQ(s.cmd({0x0c, 0x01, 0xff, 0x00, 0x00, 0x00}, 1), Bytes{0x77});
  s.wren();
  s.cmd({0xdc, 0x01, 0xff, 0x00, 0x00});
  EXPECT_EQ(file_bytes(s.path(0))[0x1ff0000], 0xff);
  EXPECT_EQ(s.hub.ops(), 2u);
  // A chip without that set does not know 12.
  SpiRig t;
  t.add("mx25l25635e");
  t.wren();
  t.cmd({0x12, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(t.hub.ops(), 0u);
}

TEST(SpiFlash, AaiWritesWordsAfterOneAddress) {
  SpiRig r;
  r.add("sst25vf032b");
  // One byte by 02 (a page program writes only its first byte here).
  r.program(0x101, {0x01, 0x99});
  r.wren();
  r.cmd({0xad, 0x00, 0x01, 0x02, 0x02, 0x03});
  EXPECT_EQ(r.status() & SpiNorChip::kSrWel, SpiNorChip::kSrWel);  // AAI keeps write enable
  r.cmd({0xad, 0x04, 0x05});
  r.cmd({0x04});
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.read(0x100, 6), (Bytes{0xff, 0x01, 0x02, 0x03, 0x04, 0x05}));
  // Without write enable the first AD does nothing.
  r.cmd({0xad, 0x00, 0x02, 0x00, 0x00, 0x00});
  EXPECT_EQ(r.read(0x200, 2), (Bytes{0xff, 0xff}));
  EXPECT_EQ(r.hub.ops(), 3u);
}

TEST(SpiFlash, ChipsOnTwoSelectsAreApart) {
  SpiRig r;
  r.add("mx25l6405d");
  r.add("mx25l6405d");
  r.program(0x10, {0x01}, 1);
  EXPECT_EQ(r.read(0x10, 1, 0), Bytes{0xff});
  EXPECT_EQ(r.read(0x10, 1, 1), Bytes{0x01});
  // The window shows only chip select 0.
  EXPECT_EQ(r.window(0x10, 1), 0xffu);
}

TEST(SpiFlash, PowerCutDuringProgramKeepsTheFirstBytes) {
  for (auto [keep, want] : {std::pair<std::optional<uint32_t>, size_t>{std::nullopt, 4}, {3, 3}, {0, 0}}) {
    SpiRig r;
    r.settings.powercut = 2;
    r.settings.powercut_keep = keep;
    r.add("mx25l3205d");
    r.program(0x0, {0x00});
    testing::internal::CaptureStderr();
    r.program(0x2fc, {1, 2, 3, 4, 5, 6, 7, 8});  // wraps at 0x300
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "veska-emu: power cut at flash operation 2 (program 0x000002fc)\n");
    EXPECT_EQ(r.stopped, kExitPowerCut);
    Bytes f = file_bytes(r.path(0));
    Bytes wrote = {f[0x2fc], f[0x2fd], f[0x2fe], f[0x2ff], f[0x200], f[0x201], f[0x202], f[0x203]};
    for (size_t i = 0; i < 8; i++) EXPECT_EQ(wrote[i], i < want ? i + 1 : 0xff) << i;
    // The power is gone: nothing more reaches the cells.
    r.erase(0);
    EXPECT_EQ(file_bytes(r.path(0))[0], 0x00);
    EXPECT_EQ(r.hub.ops(), 2u);
  }
}

TEST(SpiFlash, PowerCutDuringEraseLeavesHalfTheSector) {
  SpiRig r;
  r.settings.powercut = 1;
  r.add("mx25l3205d", 0x00);
  testing::internal::CaptureStderr();
  r.erase(0x20000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "veska-emu: power cut at flash operation 1 (erase 0x00020000)\n");
  Bytes f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x1ffff], 0x00);
  EXPECT_EQ(f[0x20000], 0xff);
  EXPECT_EQ(f[0x27fff], 0xff);
  EXPECT_EQ(f[0x28000], 0x00);
  EXPECT_EQ(f[0x2ffff], 0x00);
  EXPECT_EQ(r.stopped, kExitPowerCut);
}

TEST(SpiFlash, WornWordSurvivesErases) {
  SpiRig r;
  r.settings.worn = {0x10006};  // the word at 0x10004
  r.add("mx25l3205d", 0x5a);
  r.erase(0x10000);
  r.erase(0x10000);
  Bytes f = file_bytes(r.path(0));
  EXPECT_EQ(f[0x10003], 0xff);
  EXPECT_EQ((Bytes{f[0x10004], f[0x10005], f[0x10006], f[0x10007]}), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(f[0x10008], 0xff);
  // Outside the erased range it is untouched.
  EXPECT_EQ(f[0x20004], 0x5a);
}

TEST(SpiFlash, CommandLogAndReport) {
  SpiRig r;
  r.settings.log = true;
  r.add("mx25l3205d");
  testing::internal::CaptureStderr();
  r.program(0xc8, Bytes(56, 0));
  r.status();
  r.cmd({0x02, 0x00, 0x01, 0x00, 0x00});
  r.read(0x10, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "flash cs0: 06\n"
            "flash cs0: 02 addr 0x0000c8 data 56\n"
            "flash cs0: 05 status 0x00\n"
            "flash cs0: 02 addr 0x000100 data 1 refused (write not enabled)\n"
            "flash cs0: 03 addr 0x000010 read 2\n");
  testing::internal::CaptureStdout();
  r.hub.report(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "flash-ops: 1\nflash-bytes-read: 2\nflash-bytes-written: 56\n");
}

}  // namespace
}  // namespace emu::test
