/*
 * Holds a chip's contents in memory and applies programs and erases to them, while the hub numbers
 * those operations and can cut the power in the middle of one. An operation checks powered(),
 * takes its number from begin(), changes the cells and widens the dirty range; commit() then
 * writes that range to the image. On a cut, the commit comes before FlashHub::cut(), so the image
 * shows the half-done operation when the board stops.
 */
#include "flash/flash_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emu {

// The settings are held by reference and must outlive the hub.
FlashHub::FlashHub(const FlashSettings &s, std::function<void(int)> stop, std::function<void()> flush)
    : s_(s), stop_(std::move(stop)), flush_(std::move(flush)) {}

bool FlashHub::begin() {
  ops_++;
  // The counter has already moved, so a setting of 1 stops the first operation.
  return s_.powercut && *s_.powercut == ops_;
}

void FlashHub::cut(FlashOp op, uint64_t addr) {
  // Cleared before the callbacks run, so no chip accepts a command from here on.
  powered_ = false;
  if (flush_) flush_();
  fprintf(stderr, "veska-emu: power cut at flash operation %llu (%s 0x%08llx)\n",
          static_cast<unsigned long long>(ops_), op == FlashOp::program ? "program" : "erase",
          static_cast<unsigned long long>(addr));
  if (stop_) stop_(kExitPowerCut);
}

void FlashHub::log(const std::string &label, const std::string &text) {
  if (!s_.log) return;
  if (flush_) flush_();
  fprintf(stderr, "flash %s: %s\n", label.c_str(), text.c_str());
}

void FlashHub::report(FILE *out) const {
  fprintf(out, "flash-ops: %llu\n", static_cast<unsigned long long>(ops_));
  fprintf(out, "flash-bytes-read: %llu\n", static_cast<unsigned long long>(bytes_read_));
  fprintf(out, "flash-bytes-written: %llu\n", static_cast<unsigned long long>(bytes_written_));
}

FlashCells::~FlashCells() {
  if (file_) {
    // Saves changes not yet committed, which needs the file still open.
    commit();
    fclose(file_);
  }
}

void FlashCells::open(const std::string &path, bool snapshot) {
  path_ = path;
  // Writing back needs "r+b", which fails on a read-only file; a snapshot opens it for reading and
  // later drops the handle, so commit() has nothing to write to.
  FILE *f = fopen(path.c_str(), snapshot ? "rb" : "r+b");
  if (!f) throw std::runtime_error("cannot open flash image " + path + ": " + strerror(errno));
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    throw std::runtime_error("cannot size flash image " + path);
  }
  long size = ftell(f);
  if (size <= 0) {
    fclose(f);
    throw std::runtime_error("flash image " + path + " is empty");
  }
  cells_.resize(static_cast<size_t>(size));
  rewind(f);
  if (fread(cells_.data(), 1, cells_.size(), f) != cells_.size()) {
    fclose(f);
    throw std::runtime_error("cannot read flash image " + path);
  }
  if (snapshot)
    fclose(f);
  else
    file_ = f;
}

void FlashCells::init_blank(uint64_t size) { cells_.assign(size, 0xff); }

// Keeps one range with an exclusive end: marking 0x10-0x12 and then 0x100-0x104 leaves 0x10-0x104.
// The untouched bytes between are written again with their current values.
void FlashCells::mark(uint64_t off, uint64_t len) {
  if (!len) return;
  dirty_lo_ = std::min(dirty_lo_, off);
  dirty_hi_ = std::max(dirty_hi_, off + len);
}

bool FlashCells::program(uint64_t start, const uint8_t *data, uint32_t n, uint32_t wrap) {
  if (!hub_.powered()) return false;
  bool cut = hub_.begin();
  uint32_t todo = n;
  // Without a keep value half the bytes land, 128 of 256; a keep value above n is limited to n.
  if (cut) todo = std::min(n, hub_.settings().powercut_keep.value_or(n / 2));
  uint64_t base = wrap ? start & ~uint64_t(wrap - 1) : 0;
  for (uint32_t i = 0; i < todo; i++) {
    // With start 0x1fe and wrap 0x100, the bytes go to 0x1fe, 0x1ff, 0x100, 0x101.
    uint64_t at = wrap ? base | ((start + i) & (wrap - 1)) : start + i;
    if (at >= cells_.size()) break;
    cells_[at] &= data[i];
    mark(at, 1);
  }
  hub_.count_written(todo);
  if (!cut) return true;
  commit();
  hub_.cut(FlashOp::program, start);
  return false;
}

bool FlashCells::erase(uint64_t start, uint64_t len) {
  if (!hub_.powered()) return false;
  // An erase beyond the end succeeds without using up an operation number.
  if (start >= cells_.size()) return true;
  len = std::min(len, cells_.size() - start);
  bool cut = hub_.begin();
  uint64_t done = cut ? len / 2 : len;
  memset(cells_.data() + start, 0xff, done);
  mark(start, done);
  // A worn cell no longer erases: its word keeps the zeros it was left with.
  for (uint64_t w : hub_.settings().worn) {
    // Rounds down to the word, so 0x1003 means 0x1000. Words outside the part actually erased keep
    // their contents.
    w &= ~uint64_t(3);
    if (w >= start && w < start + done && w + 4 <= cells_.size()) {
      memset(cells_.data() + w, 0, 4);
      mark(w, 4);
    }
  }
  if (!cut) return true;
  commit();
  hub_.cut(FlashOp::erase, start);
  return false;
}

void FlashCells::commit() {
  // The reset values, low at the maximum and high at 0, stand for an empty range.
  if (dirty_lo_ >= dirty_hi_) return;
  if (file_) {
    if (fseek(file_, static_cast<long>(dirty_lo_), SEEK_SET) != 0 ||
        fwrite(cells_.data() + dirty_lo_, 1, dirty_hi_ - dirty_lo_, file_) != dirty_hi_ - dirty_lo_ ||
        fflush(file_) != 0) {
      fprintf(stderr, "veska-emu: cannot write flash image %s: %s\n", path_.c_str(), strerror(errno));
    }
  }
  dirty_lo_ = UINT64_MAX;
  dirty_hi_ = 0;
}

}  // namespace emu
