#include "soc/serial_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace emu {

namespace {

// The terminal settings to restore, also from the fatal-signal path, so an
// emulator killed by Ctrl-C or a crash does not leave the shell in raw mode.
struct termios g_saved_termios;
bool g_termios_saved = false;

void restore_terminal() {
  if (g_termios_saved) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
}

void restore_and_reraise(int sig) {
  restore_terminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

HostSerial::HostSerial(const std::string &input_path) {
  if (!input_path.empty()) {
    in_fd_ = open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd_ < 0)
      throw std::runtime_error("cannot open serial input " + input_path + ": " + strerror(errno));
    own_fd_ = true;
    return;
  }
  in_fd_ = STDIN_FILENO;
  if (isatty(in_fd_) && tcgetattr(in_fd_, &g_saved_termios) == 0) {
    struct termios t = g_saved_termios;
    // Characters go to the guest as typed; the guest echoes. Ctrl-C still
    // stops the emulator (ISIG stays on).
    t.c_lflag &= ~(ICANON | ECHO | ECHONL | IEXTEN);
    t.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(in_fd_, TCSANOW, &t) == 0) {
      g_termios_saved = raw_ = true;
      atexit(restore_terminal);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGABRT}) signal(sig, restore_and_reraise);
    }
  }
}

HostSerial::~HostSerial() {
  flush();
  if (raw_) {
    restore_terminal();
    g_termios_saved = false;
  }
  if (own_fd_) close(in_fd_);
}

void HostSerial::put(uint8_t c) {
  out_.push_back(c);
  if (out_.size() >= 4096) flush();
}

void HostSerial::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    ssize_t n = write(STDOUT_FILENO, out_.data() + done, out_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed write drops the rest of the buffer
    done += static_cast<size_t>(n);
  }
  out_.clear();
}

bool HostSerial::input_ready() {
  if (in_pos_ < in_len_) return true;
  if (in_fd_ < 0 || eof_) return false;
  struct pollfd p = {in_fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;  // readable includes end of input, which get() then notes
}

bool HostSerial::get(uint8_t &c) {
  if (in_pos_ == in_len_) {
    if (in_fd_ < 0 || eof_) return false;
    struct pollfd p = {in_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    ssize_t n = read(in_fd_, in_buf_, sizeof in_buf_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_pos_ = 0;
    in_len_ = static_cast<size_t>(n);
  }
  c = in_buf_[in_pos_++];
  return true;
}

}  // namespace emu
