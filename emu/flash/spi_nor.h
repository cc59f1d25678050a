// A serial NOR flash chip on an SPI chip select, backed by an image file.
//
// It answers the commands flash drivers use: read id (9F, padded with zeros
// to 6 bytes), read status (05), flag status (70, on chips that have it),
// configuration (35), write enable and disable (06/04), write status (01,
// one byte or status plus configuration), read (03, 13) and fast read (0B,
// 0C, one dummy byte), page program (02, 12: the address wraps inside the
// 256-byte page and programming ANDs bits), AAI word program (AD, on the
// chips that have it), sector erase (D8, DC), chip erase (C7), enter 4-byte
// mode (B7) and the bank register (17). The 13/0C/12/DC forms, which always
// take 4 address bytes, exist only on chips with the 4-byte opcode set.
//
// Program, erase and status writes need write enable, which ends with the
// command (AAI keeps it until write disable), and they take effect when the
// chip select rises. The block-protect field BP (status bits 2-4) protects
// the top size >> (7 - BP) bytes: a program or erase that touches them does
// nothing. With -flash-busy N a program or erase leaves the chip busy for N
// status reads, during which it ignores every other command.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/flash_common.h"
#include "soc/spi.h"

namespace emu {

struct SpiNorModel {
  enum Flags : uint16_t {
    kAai = 1 << 0,           // 02 programs one byte; AD programs words
    kFourByteOpcodes = 1 << 1,  // 13, 0C, 12, DC
    kFlagStatus = 1 << 2,    // 70
    kErase4K = 1 << 3,       // 20 erases the 4 KiB sector around the address
  };
  const char *name;
  uint8_t id[6];
  uint32_t sector_size;
  uint64_t size;
  uint16_t flags;
};

std::span<const SpiNorModel> spi_nor_models();
const SpiNorModel *spi_nor_model_find(const std::string &name);
// The chip for an image: by name when one is given, else by the image's
// size (4, 8, 16, 32 MiB). Throws std::runtime_error with a message.
const SpiNorModel &spi_nor_model_choose(const std::optional<std::string> &name, uint64_t image_size);

class SpiNorChip : public SpiSlave {
 public:
  static constexpr uint8_t kSrBusy = 0x01, kSrWel = 0x02, kSrBp = 0x1c;

  SpiNorChip(FlashHub &hub, std::string label, const SpiNorModel &model);

  // Loads the image (whose size must be the chip's); `id` replaces the id
  // bytes the chip reports (-flash-id).
  void open(const std::string &path, bool snapshot);
  void init_blank();
  void set_id(const std::vector<uint8_t> &id);

  // Power-on state: 3-byte addresses, write enable off, not busy, no AAI
  // sequence (the block protection is kept: it is non-volatile).
  void reset();

  void select() override;
  void deselect() override;
  uint8_t out_byte() override;
  void in_byte(uint8_t b) override;
  uint64_t window_size() const override { return cells_.size(); }
  uint8_t window_read(uint64_t off) override { return cells_.read(off); }

  const SpiNorModel &model() const { return model_; }
  FlashCells &cells() { return cells_; }
  uint8_t status() const { return status_; }
  void set_status(uint8_t s) { status_ = s; }
  bool four_byte() const { return four_byte_; }

 private:
  unsigned addr_len(uint8_t op) const;
  bool has_addr(uint8_t op) const;
  bool protects(uint64_t start, uint64_t len) const;
  void execute();

  FlashCells cells_;
  const SpiNorModel &model_;
  std::array<uint8_t, 6> id_{};
  uint8_t status_ = 0, config_ = 0;
  bool four_byte_ = false;
  bool aai_ = false;  // inside an AAI sequence: AD carries no address
  uint64_t aai_addr_ = 0;
  uint32_t busy_left_ = 0;

  // The command under way.
  bool active_ = false, ignored_ = false;
  uint8_t op_ = 0;
  unsigned count_ = 0;  // bytes sampled so far, opcode included
  unsigned alen_ = 0;
  uint64_t addr_ = 0;
  uint32_t data_len_ = 0, read_len_ = 0;
  uint8_t last_status_ = 0;
  std::array<uint8_t, 256> page_{};
  std::array<uint8_t, 2> params_{};
};

}  // namespace emu
