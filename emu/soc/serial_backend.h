// Where a UART's characters go and come from: the host console (standard
// output, with input from standard input or a file) or, in tests, a buffer.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace emu {

class SerialBackend {
 public:
  virtual ~SerialBackend() = default;
  virtual void put(uint8_t c) = 0;
  // The next input byte if one is waiting; never blocks.
  virtual bool get(uint8_t &c) = 0;
  // True when get() would return a byte now.
  virtual bool input_ready() = 0;
  // False when there is no input or it has ended; nothing more will come.
  virtual bool input_open() const = 0;
  // A descriptor that polls readable when input may be waiting, or -1.
  virtual int input_fd() const { return -1; }
  virtual void flush() {}
};

// The host console. With `input_path` empty, input is standard input; when
// that is a terminal it is switched to raw mode (no echo, no line editing,
// Return sends a carriage return) for as long as the object lives.
class HostSerial : public SerialBackend {
 public:
  // Throws std::runtime_error when the input file cannot be opened.
  explicit HostSerial(const std::string &input_path);
  ~HostSerial() override;
  HostSerial(const HostSerial &) = delete;
  HostSerial &operator=(const HostSerial &) = delete;

  void put(uint8_t c) override;
  bool get(uint8_t &c) override;
  bool input_ready() override;
  bool input_open() const override { return (in_fd_ >= 0 && !eof_) || in_pos_ < in_len_; }
  int input_fd() const override { return in_fd_ >= 0 && !eof_ ? in_fd_ : -1; }
  void flush() override;

 private:
  int in_fd_ = -1;
  bool own_fd_ = false, eof_ = false, raw_ = false;
  std::vector<uint8_t> out_;
  uint8_t in_buf_[256];
  size_t in_pos_ = 0, in_len_ = 0;
};

// For tests: output collected in a string, input fed from a queue.
class BufferSerial : public SerialBackend {
 public:
  void put(uint8_t c) override { output.push_back(static_cast<char>(c)); }
  bool get(uint8_t &c) override {
    if (input.empty()) return false;
    c = input.front();
    input.pop_front();
    return true;
  }
  bool input_ready() override { return !input.empty(); }
  bool input_open() const override { return open; }
  void feed(const std::string &s) { input.insert(input.end(), s.begin(), s.end()); }

  std::string output;
  std::deque<uint8_t> input;
  bool open = true;
};

}  // namespace emu
