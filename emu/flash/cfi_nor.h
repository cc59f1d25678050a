// A parallel NOR flash chip behind a 16-bit bus at physical 0x1e000000,
// speaking the AMD command set, backed by an image file.
//
// 16-bit reads see the image in the CPU's (big-endian) byte order; commands
// are 16-bit writes whose low byte is the command, at word addresses (byte
// offset / 2). It answers: reset (F0, or FF in query mode); the CFI query
// (98 at 0x55: "QRY" at words 0x10-0x12, primary command set 0x0002, the
// extended table "PRI" version 1.3 at word 0x40); autoselect (AA at 555,
// 55 at 2AA, 90 at 555: manufacturer 0x01 at word 0, device 0x7E at word 1
// with the extended id 0x22, 0x01 in words 0x0E/0x0F); program (AA, 55,
// A0, then the data word, ANDed in); sector erase (AA, 55, 80, AA, 55, 30
// at the sector) and chip erase (... 10 at 555). With -flash-busy N a
// program or erase stays busy for N reads, during which bit 6 of what is
// read toggles from read to read (two equal reads mean done).
//
// Sectors are 64 KiB, or with -pflash-layout bottom|top the first or last
// 64 KiB is eight 8 KiB boot sectors. A window larger than the chip
// repeats it.
//
// The window is 16 MiB, or the chip's size for a 32 MiB chip.
#pragma once
#include <cstdint>
#include <string>

#include "bus.h"
#include "flash/flash_common.h"

namespace emu {

enum class PflashLayout { uniform, bottom, top };

class CfiNorChip : public MmioDevice {
 public:
  // The window at kBase; a 32 MiB chip fills 0x1e000000-0x1fffffff, over
  // the SPI controller's block (a board with such a chip has none).
  static constexpr uint32_t kBase = 0x1e000000, kWindow = 0x01000000, kMaxSize = 0x02000000;
  static constexpr uint16_t kManufacturer = 0x01, kDevice = 0x7e, kDeviceExt1 = 0x22, kDeviceExt2 = 0x01;

  CfiNorChip(FlashHub &hub, std::string label, PflashLayout layout);

  // The image's size must be a power of two from 128 KiB to 32 MiB.
  void open(const std::string &path, bool snapshot);
  void init_blank(uint64_t size);
  void reset();
  uint32_t window() const { return cells_.size() > kWindow ? static_cast<uint32_t>(cells_.size()) : kWindow; }

  const char *name() const override { return "pflash"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override;
  bool write(uint32_t offset, unsigned size, uint32_t value) override;

  const FlashCells &cells() const { return cells_; }
  // The sector holding a byte offset: its start and size.
  void sector_of(uint64_t off, uint64_t &start, uint64_t &size) const;
  // The query table's byte at a word address (0 outside it).
  uint8_t query_byte(uint32_t word) const;

 private:
  enum class Mode { read, query, autoselect };
  uint16_t array_word(uint64_t off);
  uint16_t read_word(uint64_t off);
  void command(uint64_t off, uint16_t value);
  void log(const std::string &text);
  void check_size();

  FlashCells cells_;
  PflashLayout layout_;
  Mode mode_ = Mode::read;
  // Position in an unlock sequence: 0 idle, 1 after AA, 2 after AA 55,
  // 3 program armed (after A0), 4 erase set-up (after 80), 5 after the
  // second AA, 6 after the second 55.
  int cycle_ = 0;
  uint32_t busy_left_ = 0;
  bool toggle_ = false;
};

}  // namespace emu
