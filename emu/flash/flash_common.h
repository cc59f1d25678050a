// What every emulated flash chip shares, whatever its interface: the cells
// backed by an image file, and the board-wide bookkeeping of program and
// erase operations (power cuts, worn cells, the command log, the counters
// that -report-flash prints).
//
// A chip model decodes its own commands and calls FlashCells for the three
// things that touch the cells: read, program (AND the data in) and erase (set
// to 0xff). It calls commit() when a command ends, which is when the image
// file sees the change. Operations are numbered from 1 across all chips of
// the board, in the order they execute.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct FlashSettings {
  std::optional<uint64_t> powercut;       // -flash-powercut N: cut during operation N
  std::optional<uint32_t> powercut_keep;  // ,keep=B: bytes a cut program still writes
  std::vector<uint64_t> worn;             // -flash-worn ADDR: words that erase leaves at 0
  uint32_t busy_reads = 0;                // -flash-busy N: status reads a program/erase stays busy
  bool log = false;                       // -d flash
  bool report = false;                    // -report-flash
};

enum class FlashOp { program, erase };

class FlashHub {
 public:
  // `stop` ends the board with an exit status (a power cut); `flush` is
  // called before anything is printed, so the console's output comes first.
  FlashHub(const FlashSettings &s, std::function<void(int)> stop, std::function<void()> flush = {});

  const FlashSettings &settings() const { return s_; }
  // False once the power is cut: chips then ignore every command.
  bool powered() const { return powered_; }

  // Counts one program or erase operation; true when it is the one the
  // power cut stops.
  bool begin();
  // The cut itself: prints the line, stops the board.
  void cut(FlashOp op, uint64_t addr);

  void count_read(uint64_t n) { bytes_read_ += n; }
  void count_written(uint64_t n) { bytes_written_ += n; }

  // One line of the -d flash log, "flash LABEL: TEXT".
  void log(const std::string &label, const std::string &text);
  bool logging() const { return s_.log; }

  // The -report-flash lines.
  void report(FILE *out) const;

  uint64_t ops() const { return ops_; }
  uint64_t bytes_read() const { return bytes_read_; }
  uint64_t bytes_written() const { return bytes_written_; }

 private:
  const FlashSettings &s_;
  std::function<void(int)> stop_;
  std::function<void()> flush_;
  uint64_t ops_ = 0, bytes_read_ = 0, bytes_written_ = 0;
  bool powered_ = true;
};

// Exit status of a board stopped by -flash-powercut.
inline constexpr int kExitPowerCut = 5;

// One chip's cells, loaded from an image file at start and written back to
// it as commands end (unless the drive is a snapshot).
class FlashCells {
 public:
  FlashCells(FlashHub &hub, std::string label) : hub_(hub), label_(std::move(label)) {}
  ~FlashCells();
  FlashCells(const FlashCells &) = delete;
  FlashCells &operator=(const FlashCells &) = delete;

  // Throws std::runtime_error (naming the file) when it cannot be used.
  void open(const std::string &path, bool snapshot);
  // Cells without a file (tests): all erased.
  void init_blank(uint64_t size);

  uint64_t size() const { return cells_.size(); }
  const std::string &label() const { return label_; }
  FlashHub &hub() { return hub_; }

  // A read that the counters see.
  uint8_t read(uint64_t off) {
    hub_.count_read(1);
    return cells_[off];
  }
  // Without counting (debugging, tests).
  const uint8_t *data() const { return cells_.data(); }

  // One program operation of `n` bytes: byte i goes to `start + i`, or,
  // with a non-zero `wrap` (a power of two), stays inside the aligned block
  // of `wrap` bytes around `start`. Programming ANDs the data into the
  // cells. False when the power was cut (then only the first bytes landed).
  bool program(uint64_t start, const uint8_t *data, uint32_t n, uint32_t wrap = 0);
  // One erase operation: the range becomes 0xff (worn words stay 0). A cut
  // leaves the first half erased and the rest as it was; then false.
  bool erase(uint64_t start, uint64_t len);

  // The end of a command: what changed reaches the file.
  void commit();

 private:
  void mark(uint64_t off, uint64_t len);

  FlashHub &hub_;
  std::string label_;
  std::vector<uint8_t> cells_;
  FILE *file_ = nullptr;  // none for a snapshot
  std::string path_;
  uint64_t dirty_lo_ = UINT64_MAX, dirty_hi_ = 0;
};

}  // namespace emu
