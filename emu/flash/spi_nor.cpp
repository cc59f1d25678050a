/*
 * Emulates a serial flash chip one byte at a time between select() and deselect(). For each byte,
 * out_byte() must be called before in_byte(), because out_byte() uses count_ as the index of the
 * current byte and in_byte() advances it. Reads and status are answered while the bytes are
 * clocked; programs, erases and register writes are collected and carried out by execute() on
 * deselect(). Write enable, addressing mode, the AAI position and the busy count carry over from
 * one command to the next.
 */
#include "flash/spi_nor.h"

#include <cstdio>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint32_t k64K = 64u << 10;
constexpr uint64_t kMiB = 1u << 20;

// The chips a board can carry: the four Macronix parts a plain image picks
// by its size, then the ones that behave differently, picked by name.
constexpr SpiNorModel kModels[] = {
    {"mx25l3205d", {0xc2, 0x20, 0x16}, k64K, 4 * kMiB, 0},
    {"mx25l6405d", {0xc2, 0x20, 0x17}, k64K, 8 * kMiB, 0},
    {"mx25l12805d", {0xc2, 0x20, 0x18}, k64K, 16 * kMiB, 0},
    {"mx25l25635e", {0xc2, 0x20, 0x19}, k64K, 32 * kMiB, 0},
    {"sst25vf032b", {0xbf, 0x25, 0x4a}, k64K, 4 * kMiB, SpiNorModel::kAai},
    {"s25fl256s1", {0x01, 0x02, 0x19, 0x4d, 0x01}, k64K, 32 * kMiB, SpiNorModel::kFourByteOpcodes},
    {"n25q512a", {0x20, 0xbb, 0x20}, k64K, 64 * kMiB, SpiNorModel::kFlagStatus},
    {"f25l32pa", {0x8c, 0x20, 0x16}, k64K, 4 * kMiB, 0},
    {"m25p80", {0x20, 0x20, 0x14}, k64K, 1 * kMiB, 0},
    {"m25p64", {0x20, 0x20, 0x17}, k64K, 8 * kMiB, 0},
    {"s25fl064k", {0xef, 0x40, 0x17}, k64K, 8 * kMiB, SpiNorModel::kErase4K},
    {"s25sl12800", {0x01, 0x20, 0x18, 0x03, 0x00}, 256u << 10, 16 * kMiB, 0},
};

// Shifting gives 4, 8, 16 and 32 MiB for rows 0 to 3, the rows that spi_nor_model_choose()
// searches when no name is given.
constexpr bool by_size_first() {
  for (unsigned i = 0; i < 4; i++)
    if (kModels[i].size != (4 * kMiB << i)) return false;
  return true;
}
// Makes a reordered table fail to build instead of choosing a different chip for an image.
static_assert(by_size_first(), "the rows chosen by image size come first, 4 MiB upward");

std::string hex(uint64_t v, int digits) {
  char buf[24];
  // The digit count is a minimum; larger values print in full. Even 16 digits with the prefix fit
  // the buffer.
  snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::span<const SpiNorModel> spi_nor_models() { return kModels; }

const SpiNorModel *spi_nor_model_find(const std::string &name) {
  for (const SpiNorModel &m : kModels)
    if (name == m.name) return &m;
  return nullptr;
}

// A given name must match the image size exactly. Without one, the first four rows are considered,
// so a 1 MiB image is refused even though the m25p80 has that size.
const SpiNorModel &spi_nor_model_choose(const std::optional<std::string> &name, uint64_t image_size) {
  if (name) {
    const SpiNorModel *m = spi_nor_model_find(*name);
    if (!m) {
      std::string all;
      for (const SpiNorModel &r : kModels) all += std::string(" ") + r.name;
      throw std::runtime_error("unknown -flash-chip '" + *name + "' (known:" + all + ")");
    }
    if (m->size != image_size)
      throw std::runtime_error("a " + std::string(m->name) + " holds " + std::to_string(m->size) +
                               " bytes, the image " + std::to_string(image_size));
    return *m;
  }
  for (unsigned i = 0; i < 4; i++)
    if (kModels[i].size == image_size) return kModels[i];
  throw std::runtime_error("no SPI flash chip holds " + std::to_string(image_size) +
                           " bytes: use an image of 4, 8, 16 or 32 MiB, or -flash-chip NAME");
}

SpiNorChip::SpiNorChip(FlashHub &hub, std::string label, const SpiNorModel &model)
    : cells_(hub, std::move(label)), model_(model) {
  // Copied so that set_id() can replace the identifier without touching the model table. Bytes
  // that a table row leaves out are zero.
  for (unsigned i = 0; i < 6; i++) id_[i] = model.id[i];
}

void SpiNorChip::open(const std::string &path, bool snapshot) {
  cells_.open(path, snapshot);
  if (cells_.size() != model_.size)
    throw std::runtime_error("flash image " + path + " holds " + std::to_string(cells_.size()) +
                             " bytes, a " + model_.name + " " + std::to_string(model_.size));
}

void SpiNorChip::init_blank() { cells_.init_blank(model_.size); }

void SpiNorChip::set_id(const std::vector<uint8_t> &id) {
  // Cleared first, so a short list leaves no bytes of the former identifier behind; bytes beyond
  // the array are dropped.
  id_.fill(0);
  for (size_t i = 0; i < id.size() && i < id_.size(); i++) id_[i] = id[i];
}

void SpiNorChip::reset() {
  // Just the busy and write enable bits go; the protection bits survive a reset.
  status_ &= static_cast<uint8_t>(~(kSrBusy | kSrWel));
  four_byte_ = false;
  aai_ = false;
  busy_left_ = 0;
  // A transfer interrupted by the reset is dropped, since deselect() does nothing on an inactive
  // chip.
  active_ = false;
}

// Decides per model and state whether an opcode takes an address. For an opcode that the model
// lacks, the answer is false, and execute() reads the zero address length as an unknown command.
bool SpiNorChip::has_addr(uint8_t op) const {
  switch (op) {
    case 0x03:
    case 0x0b:
    case 0x02:
    case 0xd8:
      return true;
    case 0x13:
    case 0x0c:
    case 0x12:
    case 0xdc:
      return model_.flags & SpiNorModel::kFourByteOpcodes;
    case 0xad:
      // The first AAI command carries the address; while aai_ is set, the following ones carry
      // data alone.
      return (model_.flags & SpiNorModel::kAai) && !aai_;
    case 0x20:
      return model_.flags & SpiNorModel::kErase4K;
  }
  return false;
}

unsigned SpiNorChip::addr_len(uint8_t op) const {
  if (!has_addr(op)) return 0;
  // These opcodes take four bytes whatever the addressing mode.
  if (op == 0x13 || op == 0x0c || op == 0x12 || op == 0xdc) return 4;
  return four_byte_ ? 4 : 3;
}

bool SpiNorChip::protects(uint64_t start, uint64_t len) const {
  unsigned bp = (status_ & kSrBp) >> 2;
  if (!bp) return false;
  uint64_t size = cells_.size();
  // The protected area is the top of the chip and doubles with each step of bp: in a 4 MiB chip, 1
  // covers the last 64 KiB and 2 the last 128 KiB.
  uint64_t plen = size >> (7 - bp);
  // Since the area reaches the end of the chip, comparing the end of the range is enough to find
  // an overlap. A range that ends exactly where the area begins is allowed.
  return start + len > size - plen;
}

void SpiNorChip::select() {
  // With the power off the transfer does not become active, so out_byte() returns 0xff.
  if (!cells_.hub().powered()) return;
  active_ = true;
  ignored_ = false;
  op_ = 0;
  count_ = 0;
  alen_ = 0;
  addr_ = 0;
  data_len_ = 0;
  read_len_ = 0;
}

uint8_t SpiNorChip::out_byte() {
  if (!active_ || count_ == 0) return 0xff;
  unsigned i = count_;  // the byte being clocked now
  switch (op_) {
    case 0x05: {
      uint8_t s = status_;
      // Each status byte clocked out uses up one busy read, so one long status command can wait
      // out the whole operation.
      if (busy_left_) {
        s |= kSrBusy;
        busy_left_--;
      }
      last_status_ = s;
      return s;
    }
  }
  if (ignored_) return 0xff;
  switch (op_) {
    case 0x9f:
      // Byte 0 is the opcode, so i = 1 returns id_[0].
      return i - 1 < id_.size() ? id_[i - 1] : 0;
    case 0x70:
      if (!(model_.flags & SpiNorModel::kFlagStatus)) return 0xff;
      // The sense is opposite to the status register: a set bit means ready.
      return busy_left_ ? 0x00 : 0x80;
    case 0x35:
      return config_;
    case 0x03:
    case 0x13:
    case 0x0b:
    case 0x0c: {
      if (!alen_) return 0xff;
      // Skips the opcode, the address and, for the fast reads, one dummy byte. With three address
      // bytes, data starts at byte 4 for 0x03 and byte 5 for 0x0b.
      unsigned skip = 1 + alen_ + (op_ == 0x0b || op_ == 0x0c ? 1 : 0);
      if (i < skip) return 0xff;
      read_len_++;
      return cells_.read((addr_ + (i - skip)) % cells_.size());
    }
  }
  return 0xff;
}

void SpiNorChip::in_byte(uint8_t b) {
  if (!active_) return;
  unsigned i = count_++;
  if (i == 0) {
    op_ = b;
    alen_ = addr_len(b);
    // Busy, the chip hears nothing but status reads.
    if (busy_left_ && b != 0x05 && b != 0x70) ignored_ = true;
    return;
  }
  if (ignored_) return;
  if (i <= alen_) {
    // The address arrives high byte first: 01, 02, 03 gives 0x010203. Once complete it is wrapped
    // to the chip size.
    addr_ = addr_ << 8 | b;
    if (i == alen_) addr_ %= cells_.size();
    return;
  }
  unsigned k = i - 1 - alen_;  // data byte index
  switch (op_) {
    case 0x02:
    case 0x12:
      if (alen_) {
        // The buffer is a ring indexed by the low address byte, so past 256 bytes new data
        // replaces the oldest. From address 0x1fe, the third byte lands in page_[0].
        page_[(addr_ + k) & 0xff] = b;
        data_len_++;
      }
      return;
    case 0xad:
      if (k < 2) page_[k] = b;
      // Counts beyond the two bytes stored, so execute() can refuse a command that is not exactly
      // one word.
      data_len_++;
      return;
    case 0x01:
    case 0x17:
      if (k < params_.size()) params_[k] = b;
      data_len_++;
      return;
  }
}

void SpiNorChip::deselect() {
  if (!active_) return;
  active_ = false;
  // A select without any byte is no command, and a chip without power carries nothing out.
  if (!cells_.hub().powered() || count_ == 0) return;
  execute();
  cells_.commit();
}

// Carries out the collected command. Most cases fall through to the end, which logs the text and,
// for commands that need it, drops write enable. Accepted programs and erases log first and return
// early, so their line comes before a power-cut message and is not printed twice.
void SpiNorChip::execute() {
  FlashHub &hub = cells_.hub();
  const bool log = hub.logging();
  std::string text;
  if (log) {
    text = hex(op_, 2).substr(2);
    if (alen_ && count_ > alen_) text += " addr " + hex(addr_, alen_ == 4 ? 8 : 6);
  }
  auto note = [&](const std::string &s) {
    if (log) text += " " + s;
  };
  if (ignored_) {
    note("ignored (busy)");
    hub.log(cells_.label(), text);
    return;
  }
  // Sampled before the switch, so each case tests the state in which the command arrived.
  bool wel = status_ & kSrWel;
  bool needs_wel = false;
  switch (op_) {
    case 0x06:
      status_ |= kSrWel;
      break;
    case 0x04:
      status_ &= static_cast<uint8_t>(~kSrWel);
      if (aai_) note("(AAI ends)");
      aai_ = false;
      break;
    case 0x05:
      note("status " + hex(last_status_, 2));
      break;
    case 0x9f:
    case 0x35:
    case 0x70:
      break;
    case 0x03:
    case 0x0b:
    case 0x13:
    case 0x0c:
      if (!alen_) note("unknown");
      note("read " + std::to_string(read_len_));
      break;
    case 0x01:
      needs_wel = true;
      if (!wel) {
        note("refused (write not enabled)");
      } else if (data_len_ >= 1) {
        // Busy and write enable are the chip's own bits.
        status_ = static_cast<uint8_t>((params_[0] & ~(kSrBusy | kSrWel)) | (status_ & kSrBusy));
        if (data_len_ >= 2) config_ = params_[1];
        note("status " + hex(params_[0], 2));
        if (data_len_ >= 2) note("config " + hex(params_[1], 2));
      }
      break;
    case 0x02:
    case 0x12: {
      needs_wel = true;
      if (!alen_) {
        note("unknown");
        break;
      }
      note("data " + std::to_string(data_len_));
      uint32_t n = std::min<uint32_t>(data_len_, 256);
      // This kind of chip programs one byte per command; words go by AAI.
      if (model_.flags & SpiNorModel::kAai) n = std::min<uint32_t>(n, 1);
      if (!wel) {
        note("refused (write not enabled)");
      } else if (n == 0 || count_ <= alen_) {
      } else if (protects(addr_ & ~uint64_t(0xff), 256)) {
        note("refused (protected)");
      } else {
        uint8_t buf[256];
        // Unrolls the ring to begin at the start address, and program() wraps in the same way.
        // Three bytes at 0x1fe are taken from page_[0xfe], page_[0xff] and page_[0], and go to
        // 0x1fe, 0x1ff and 0x100.
        for (uint32_t j = 0; j < n; j++) buf[j] = page_[(addr_ + j) & 0xff];
        hub.log(cells_.label(), text);
        text.clear();
        if (cells_.program(addr_, buf, n, 256)) busy_left_ = hub.settings().busy_reads;
        status_ &= static_cast<uint8_t>(~kSrWel);
        return;
      }
      break;
    }
    case 0xad: {
      if (!(model_.flags & SpiNorModel::kAai)) {
        note("unknown");
        break;
      }
      note("data " + std::to_string(data_len_));
      if (!aai_ && !wel) {
        note("refused (write not enabled)");
        status_ &= static_cast<uint8_t>(~kSrWel);
        break;
      }
      if (data_len_ != 2 || (!aai_ && count_ <= alen_)) {
        note("refused (not one word)");
        break;
      }
      // An odd start is rounded down: 0x101 programs 0x100, and the next command goes to 0x102.
      if (!aai_) aai_addr_ = addr_ & ~uint64_t(1);
      if (protects(aai_addr_, 2)) {
        note("refused (protected)");
        break;
      }
      hub.log(cells_.label(), text);
      uint8_t w[2] = {page_[0], page_[1]};
      bool ok = cells_.program(aai_addr_, w, 2);
      aai_ = true;
      aai_addr_ = (aai_addr_ + 2) % cells_.size();
      if (ok) busy_left_ = hub.settings().busy_reads;
      // Returns with write enable still set; the sequence goes on until 0x04 ends it.
      return;
    }
    case 0x20:
    case 0xd8:
    case 0xdc: {
      needs_wel = true;
      if (!alen_) {
        note("unknown");
        break;
      }
      uint64_t len = op_ == 0x20 ? 4096u : model_.sector_size;
      // The mask needs a power-of-two length. With 64 KiB sectors, address 0x012345 erases from
      // 0x010000.
      uint64_t start = addr_ & ~(len - 1);
      if (!wel) {
        note("refused (write not enabled)");
      } else if (count_ <= alen_) {
      } else if (protects(start, len)) {
        note("refused (protected)");
      } else {
        hub.log(cells_.label(), text);
        if (cells_.erase(start, len)) busy_left_ = hub.settings().busy_reads;
        status_ &= static_cast<uint8_t>(~kSrWel);
        return;
      }
      break;
    }
    case 0xc7:
      needs_wel = true;
      if (!wel) {
        // Any protection bit refuses a whole-chip erase, however small the protected area.
        note("refused (write not enabled)");
      } else if (status_ & kSrBp) {
        note("refused (protected)");
      } else {
        hub.log(cells_.label(), text);
        if (cells_.erase(0, cells_.size())) busy_left_ = hub.settings().busy_reads;
        status_ &= static_cast<uint8_t>(~kSrWel);
        return;
      }
      break;
    case 0xb7:
      four_byte_ = true;
      break;
    case 0x17:
      if (data_len_ >= 1) {
        // Bit 7 switches four-byte addressing on or off; the other bits are just logged.
        four_byte_ = params_[0] & 0x80;
        note("bank " + hex(params_[0], 2));
      }
      break;
    default:
      note("unknown");
      break;
  }
  // A refused command uses up the write enable as well, so software must send 0x06 again before
  // retrying.
  if (needs_wel) status_ &= static_cast<uint8_t>(~kSrWel);
  hub.log(cells_.label(), text);
}

}  // namespace emu
