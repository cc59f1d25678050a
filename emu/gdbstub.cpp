/*
 * Lets a debugger inspect and control a stopped board over one TCP connection at a time. While the
 * board is stopped, serve loops: read_packet frames and checks a request, handle works out the
 * answer against the GdbTarget, and send_packet returns it, until a continue, step, detach or kill
 * ends the loop with an Action for the caller. poll_accept and poll_interrupt are for the time the
 * board runs; the latter leaves ordinary bytes in inbuf_, where read_packet picks them up.
 * breakpoints_ mirrors what the stub has set in the target, so that drop_client can take it out
 * again.
 */
#include "gdbstub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace emu {

namespace {

// A byte takes two hex digits, so 0x800 bytes make a reply of 0x1000 characters, the PacketSize
// that handle announces. Reads are cut to this length; an M packet is bounded by the digits it
// carries.
constexpr unsigned kMaxMem = 0x800;  // bytes per m/M packet, within PacketSize

const char kHex[] = "0123456789abcdef";

// Gives -1 for a character that is not a hex digit, which must be tested before the result is
// shifted into a value.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void put_hex32(std::string &s, uint32_t v) {  // target (big-endian) byte order
  for (int i = 7; i >= 0; i--) s += kHex[(v >> (4 * i)) & 0xf];
}

// Takes eight digits from `at` and ignores what follows, which lets G step through registers
// packed without separators. After a bad digit v holds a partial value.
bool get_hex32(const std::string &s, size_t at, uint32_t &v) {
  if (at + 8 > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < 8; i++) {
    int d = unhex(s[at + i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

// Parses a hex number starting at `at`, moving `at` past it.
bool parse_hex(const std::string &s, size_t &at, uint32_t &v) {
  size_t start = at;
  uint64_t x = 0;
  while (at < s.size() && unhex(s[at]) >= 0) {
    x = x << 4 | static_cast<uint64_t>(unhex(s[at++]));
    // The 64-bit accumulator shows an overflow instead of wrapping: 100000000 is refused, while
    // leading zeros do no harm.
    if (x > 0xffffffffu) return false;
  }
  v = static_cast<uint32_t>(x);
  // Finding no digit is a failure too, which is how `c` and `s` tell a bare request from one with
  // an address.
  return at > start;
}

bool send_all(int fd, const char *p, size_t n) {
  while (n) {
    // send may take fewer bytes than offered, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE, which by
    // default ends the process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

GdbStub::GdbStub(const std::string &host, int port) {
  struct addrinfo hints = {}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string service = std::to_string(port);
  if (int e = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); e != 0)
    throw std::runtime_error("gdb stub: cannot resolve " + host + ": " + gai_strerror(e));
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listen_ < 0 || setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
      bind(listen_, res->ai_addr, res->ai_addrlen) < 0 || listen(listen_, 1) < 0) {
    // Copied first, since the calls below may change errno. The socket is closed by hand because
    // the destructor does not run when the constructor throws.
    std::string err = strerror(errno);
    freeaddrinfo(res);
    if (listen_ >= 0) close(listen_);
    throw std::runtime_error("gdb stub: cannot listen on " + host + ":" + service + ": " + err);
  }
  freeaddrinfo(res);
  struct sockaddr_in a = {};
  socklen_t len = sizeof a;
  // With port 0 the number is chosen by the system, so it has to be read back from the bound
  // socket.
  getsockname(listen_, reinterpret_cast<struct sockaddr *>(&a), &len);
  port_ = ntohs(a.sin_port);
}

GdbStub::~GdbStub() {
  if (client_ >= 0) close(client_);
  if (listen_ >= 0) close(listen_);
}

// Blocks until a debugger connects, and returns at once when one already has.
void GdbStub::wait_for_client() {
  while (client_ < 0) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("gdb stub: accept failed: ") + strerror(errno));
    }
    int one = 1;
    // Requests and replies are short and alternate, so they should not be held back to be merged
    // into larger segments.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    // Bytes left from an earlier connection must not be taken for the start of a packet on this
    // one.
    inbuf_.clear();
  }
}

bool GdbStub::poll_accept() {
  if (client_ >= 0) return false;
  struct pollfd p = {listen_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  wait_for_client();
  return true;
}

bool GdbStub::poll_interrupt() {
  if (client_ < 0) return false;
  struct pollfd p = {client_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[256];
  ssize_t n = recv(client_, buf, sizeof buf, 0);
  if (n <= 0) {
    // The debugger went away while the board ran: it runs on, undebugged.
    // Breakpoints stay until the next stop removes them (drop_client).
    close(client_);
    client_ = -1;
    return false;
  }
  // A 0x03 anywhere in the data counts as the interrupt and is dropped. The other bytes are kept,
  // so a packet that arrived along with it is still there for read_packet.
  bool irq = false;
  for (ssize_t i = 0; i < n; i++)
    if (buf[i] == 0x03)
      irq = true;
    else
      inbuf_ += buf[i];
  return irq;
}

// Blocks until a whole packet with a good checksum is there; false means the connection ended or
// failed. Bytes behind the packet stay in inbuf_ for the next call.
bool GdbStub::read_packet(std::string &out) {
  for (;;) {
    // Skip acknowledgements and stray interrupts until a packet starts.
    size_t start = inbuf_.find('$');
    if (start != std::string::npos) {
      size_t hash = inbuf_.find('#', start);
      // Both checksum digits must have arrived: with `$g#6` in the buffer the loop keeps what it
      // has and goes back to recv.
      if (hash != std::string::npos && hash + 2 < inbuf_.size()) {
        std::string body = inbuf_.substr(start + 1, hash - start - 1);
        int hi = unhex(inbuf_[hash + 1]), lo = unhex(inbuf_[hash + 2]);
        inbuf_.erase(0, hash + 3);
        // The sum covers the body as sent, before unescaping: for `$g#67` it is 0x67, the code of
        // 'g'. A mismatch is answered with '-', which asks for the packet again.
        unsigned sum = 0;
        for (unsigned char c : body) sum += c;
        if (hi < 0 || lo < 0 || static_cast<unsigned>(hi << 4 | lo) != (sum & 0xff)) {
          send_all(client_, "-", 1);
          continue;
        }
        send_all(client_, "+", 1);
        // Binary-escaped bytes ('}' then byte ^ 0x20).
        out.clear();
        for (size_t i = 0; i < body.size(); i++)
          out += (body[i] == '}' && i + 1 < body.size()) ? static_cast<char>(body[++i] ^ 0x20) : body[i];
        return true;
      }
    } else {
      inbuf_.clear();
    }
    char buf[4096];
    ssize_t n = recv(client_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    inbuf_.append(buf, static_cast<size_t>(n));
  }
}

// The data goes out unescaped, so a reply must not contain '$', '#' or '}'. No acknowledgement is
// awaited here; read_packet skips it ahead of the next '$'.
void GdbStub::send_packet(const std::string &data) {
  unsigned sum = 0;
  for (unsigned char c : data) sum += c;
  std::string pkt = "$" + data + "#";
  pkt += kHex[(sum >> 4) & 0xf];
  pkt += kHex[sum & 0xf];
  send_all(client_, pkt.data(), pkt.size());
}

void GdbStub::drop_client(GdbTarget *t) {
  // The target has to be told before the set is cleared, since the set is the stub's record of
  // which addresses to remove.
  if (t)
    for (uint32_t a : breakpoints_) t->remove_breakpoint(a);
  breakpoints_.clear();
  if (client_ >= 0) close(client_);
  client_ = -1;
  inbuf_.clear();
}

void GdbStub::report_exit(int status) {
  if (client_ < 0) return;
  char buf[8];
  snprintf(buf, sizeof buf, "W%02x", status & 0xff);
  send_packet(buf);
}

GdbStub::Action GdbStub::serve(GdbTarget &t, int sig, bool reply) {
  if (client_ < 0) {
    // Gone while running: forget what it set.
    drop_client(&t);
    return Action::detach;
  }
  char stop[8];
  snprintf(stop, sizeof stop, "S%02x", sig & 0xff);
  if (reply) send_packet(stop);
  for (;;) {
    std::string pkt;
    if (!read_packet(pkt)) {
      drop_client(&t);
      return Action::detach;
    }
    Action action = Action::cont;
    bool done = false;
    std::string answer = handle(t, pkt, sig, action, done);
    if (done) {
      // Continue and step get no answer now: a later serve with `reply` set sends the stop report
      // instead. The OK for a detach must go out before drop_client closes the socket.
      if (action == Action::detach) send_packet("OK");
      if (action == Action::detach || action == Action::kill) drop_client(&t);
      return action;
    }
    send_packet(answer);
  }
}

// Returns the reply text, or sets done and action when the request ends the stop. An empty reply
// tells gdb that a request is not supported, so unknown letters end there.
std::string GdbStub::handle(GdbTarget &t, const std::string &pkt, int sig, Action &action, bool &done) {
  if (pkt.empty()) return "";
  std::string r;
  size_t at = 1;
  switch (pkt[0]) {
    case '?': {
      char buf[8];
      snprintf(buf, sizeof buf, "S%02x", sig & 0xff);
      return buf;
    }
    case 'g':
      for (unsigned i = 0; i < GdbTarget::kNumRegs; i++) put_hex32(r, t.read_reg(i));
      return r;
    case 'G':
      for (unsigned i = 0; i < GdbTarget::kNumRegs; i++) {
        uint32_t v;
        if (!get_hex32(pkt, 1 + 8 * i, v)) break;
        t.write_reg(i, v);
      }
      return "OK";
    case 'p': {
      uint32_t n;
      if (!parse_hex(pkt, at, n)) return "E01";
      // gdb's MIPS register numbering goes on past the g packet (embedded
      // registers); those read as 0 here.
      if (n >= 90) return "E01";
      put_hex32(r, n < GdbTarget::kNumRegs ? t.read_reg(n) : 0);
      return r;
    }
    case 'P': {
      uint32_t n, v;
      if (!parse_hex(pkt, at, n) || at >= pkt.size() || pkt[at] != '=' || !get_hex32(pkt, at + 1, v))
        return "E01";
      if (n < GdbTarget::kNumRegs) t.write_reg(n, v);
      return "OK";
    }
    case 'm': {
      uint32_t addr, len;
      if (!parse_hex(pkt, at, addr) || at >= pkt.size() || pkt[at++] != ',' || !parse_hex(pkt, at, len))
        return "E01";
      if (len > kMaxMem) len = kMaxMem;
      std::vector<uint8_t> buf(len);
      if (!t.read_mem(addr, buf.data(), len)) return "E14";
      for (uint8_t b : buf) {
        r += kHex[b >> 4];
        r += kHex[b & 0xf];
      }
      return r;
    }
    case 'M': {
      uint32_t addr, len;
      // Exactly two digits per byte must follow the colon, as in `M80001000,2:abcd`. That also
      // ties the size of the buffer below to the packet's own length.
      if (!parse_hex(pkt, at, addr) || at >= pkt.size() || pkt[at++] != ',' || !parse_hex(pkt, at, len) ||
          at >= pkt.size() || pkt[at++] != ':' || pkt.size() - at != 2 * static_cast<size_t>(len))
        return "E01";
      std::vector<uint8_t> buf(len);
      // All digits are decoded before write_mem is called, so a bad one leaves memory untouched.
      for (uint32_t i = 0; i < len; i++) {
        int hi = unhex(pkt[at + 2 * i]), lo = unhex(pkt[at + 2 * i + 1]);
        if (hi < 0 || lo < 0) return "E01";
        buf[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return t.write_mem(addr, buf.data(), len) ? "OK" : "E14";
    }
    case 'Z':
    case 'z': {
      if (pkt.size() < 2 || pkt[1] != '0') return "";  // only software breakpoints
      at = 2;
      uint32_t addr;
      if (at >= pkt.size() || pkt[at++] != ',' || !parse_hex(pkt, at, addr)) return "E01";
      if (pkt[0] == 'Z') {
        // A repeated Z or z must do no harm, so the target is called just when the set changes. In
        // `Z0,80001000,4` the final field is not read.
        if (breakpoints_.insert(addr).second) t.add_breakpoint(addr);
      } else if (breakpoints_.erase(addr)) {
        t.remove_breakpoint(addr);
      }
      return "OK";
    }
    case 'c':
    case 's': {
      uint32_t addr;
      if (parse_hex(pkt, at, addr)) t.write_reg(GdbTarget::kRegPc, addr);
      action = pkt[0] == 'c' ? Action::cont : Action::step;
      done = true;
      return "";
    }
    case 'D':
      action = Action::detach;
      done = true;
      return "";
    case 'k':
      action = Action::kill;
      done = true;
      return "";
    // The board appears as a single thread, number 1 in the replies below, so selecting a thread
    // or asking whether it is alive succeeds.
    case 'H':
    case 'T':
      return "OK";
    case 'q':
      if (pkt.rfind("qSupported", 0) == 0) return "PacketSize=1000";
      if (pkt == "qAttached") return "1";
      if (pkt == "qC") return "QC1";
      if (pkt == "qfThreadInfo") return "m1";
      if (pkt == "qsThreadInfo") return "l";
      if (pkt == "qSymbol::") return "OK";
      return "";
  }
  return "";
}

}  // namespace emu
