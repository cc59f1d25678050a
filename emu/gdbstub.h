// A GDB remote-protocol stub on a TCP socket: registers in the MIPS layout
// gdb expects without a target description (32 GPRs, sr, lo, hi, bad,
// cause, pc, 32 FP registers, fsr and fir; FP reads as 0), memory through
// the CPU's debug translation, software breakpoints, continue, single step,
// detach and kill. The stub listens on 127.0.0.1 unless told otherwise: the
// protocol can rewrite all of the board's memory and has no authentication.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace emu {

// What the stub needs from the stopped board.
class GdbTarget {
 public:
  static constexpr unsigned kNumRegs = 72;  // in the g packet
  static constexpr unsigned kRegSr = 32, kRegLo = 33, kRegHi = 34, kRegBad = 35, kRegCause = 36, kRegPc = 37;
  static constexpr unsigned kRegFsr = 70, kRegFir = 71;

  virtual ~GdbTarget() = default;
  virtual uint32_t read_reg(unsigned n) = 0;
  virtual void write_reg(unsigned n, uint32_t v) = 0;
  virtual bool read_mem(uint32_t vaddr, uint8_t *buf, size_t len) = 0;
  virtual bool write_mem(uint32_t vaddr, const uint8_t *buf, size_t len) = 0;
  virtual void add_breakpoint(uint32_t vaddr) = 0;
  virtual void remove_breakpoint(uint32_t vaddr) = 0;
};

class GdbStub {
 public:
  enum class Action { cont, step, detach, kill };

  // Listens on host:port (port 0: any free port, see port()). Throws
  // std::runtime_error when the socket cannot be set up.
  GdbStub(const std::string &host, int port);
  ~GdbStub();
  GdbStub(const GdbStub &) = delete;
  GdbStub &operator=(const GdbStub &) = delete;

  int port() const { return port_; }
  bool connected() const { return client_ >= 0; }
  int listen_fd() const { return listen_; }
  int client_fd() const { return client_; }

  void wait_for_client();
  // Accepts a waiting connection without blocking; true when one arrived.
  bool poll_accept();
  // True when the connected debugger sent an interrupt (Ctrl-C).
  bool poll_interrupt();

  // Serves the debugger while the board is stopped. With `reply` set, first
  // reports the stop (signal number `sig`) as the answer to the previous
  // continue or step. Breakpoints set through the stub are remembered and
  // removed from the target when the debugger detaches or goes away.
  Action serve(GdbTarget &t, int sig, bool reply);
  // Tells a debugger waiting on a continue that the board exited.
  void report_exit(int status);

 private:
  bool read_packet(std::string &out);
  void send_packet(const std::string &data);
  std::string handle(GdbTarget &t, const std::string &pkt, int sig, Action &action, bool &done);
  void drop_client(GdbTarget *t);

  int listen_ = -1, client_ = -1, port_ = 0;
  std::string inbuf_;
  std::set<uint32_t> breakpoints_;
};

}  // namespace emu
