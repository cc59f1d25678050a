/*
 * Moves frames between an emulated MAC and the outside world, which is a capture file, a UDP
 * socket or a TAP device. Outgoing frames pass through send() to the subclass's output(), and
 * incoming ones through deliver() to the receiver; both count and record the frame first. The
 * host-fed back ends share the loop in poll_input(), which pulls from read_frame() and holds one
 * frame while the MAC has no room. Capture replay runs on scheduled events instead, each booking
 * the next.
 */
#include "net/netdev.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace emu {

// The count and the captures include frames sent while the link is off; only output() is withheld.
void NetBackend::send(const std::vector<uint8_t> &frame) {
  tx_frames_++;
  for (auto &d : dumps_) d->write(usec(), frame.data(), frame.size());
  if (link_) output(frame);
}

// The link is not tested here: poll_input() does that before calling, while a replayed frame is
// passed on in either link state.
void NetBackend::deliver(const std::vector<uint8_t> &frame) {
  rx_frames_++;
  for (auto &d : dumps_) d->write(usec(), frame.data(), frame.size());
  if (receiver_) receiver_(frame);
}

// Listeners hear changes only, so whoever registers one must read link() once for the starting
// state.
void NetBackend::set_link(bool up) {
  if (up == link_) return;
  link_ = up;
  for (auto &fn : link_listeners_) fn(up);
}

void NetBackend::flush() {
  for (auto &d : dumps_) d->flush();
}

bool HostBackend::poll_input() {
  // Large enough for any datagram or frame the host hands over whole.
  constexpr size_t kMaxFrame = 65536;
  if (buf_.empty()) buf_.resize(kMaxFrame);
  bool any = false;
  for (;;) {
    // A frame held by an earlier call is tried again before anything new is read, which keeps the
    // order of arrival.
    if (!holding_) {
      long n = read_frame(buf_.data(), buf_.size());
      if (n < 0) break;
      any = true;
      frame_.assign(buf_.begin(), buf_.begin() + n);
    }
    // With the link off the loop keeps reading, so the host's queue is drained and not replayed
    // when the link returns. A held frame is discarded and counted as well.
    if (!link()) {
      // The cable is out: what reaches the port goes nowhere.
      holding_ = false;
      rx_dropped_++;
      continue;
    }
    if (!room()) {
      // Counted on the first refusal only, so a frame that waits through ten polls adds one.
      if (!holding_) rx_held_++;
      holding_ = true;
      break;
    }
    holding_ = false;
    any = true;
    deliver(frame_);
  }
  return any;
}

PcapBackend::PcapBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &in,
                         const std::string &out, uint64_t interval)
    : NetBackend(host, std::move(id), cpu_hz), interval_(interval), cpu_hz_(cpu_hz) {
  if (!in.empty()) in_ = pcap_read(in);
  if (!out.empty()) out_ = std::make_unique<PcapWriter>(out);
}

// With start_ 5000 and interval 1000, frame 0 is due at 6000 and frame 1 at 7000. Without an
// interval, a stamp of 250 us at 400 MHz falls 100000 cycles after the start.
uint64_t PcapBackend::due(size_t i) const {
  if (interval_) return start_ + interval_ * (i + 1);
  // The capture's own time stamps, counted from the start.
  return start_ + std::max<uint64_t>(1, in_[i].usec * cpu_hz_ / 1000000);
}

void PcapBackend::start() {
  if (started_ || in_.empty()) return;
  started_ = true;
  start_ = host_.now();
  host_.schedule(due(0), [this] { next(); });
}

void PcapBackend::next() {
  if (pos_ >= in_.size()) return;
  deliver(in_[pos_++].data);
  // Equal or backward time stamps would give a time already reached, so the next frame comes at
  // least one cycle later and capture order holds.
  if (pos_ < in_.size()) host_.schedule(std::max(host_.now() + 1, due(pos_)), [this] { next(); });
}

void PcapBackend::output(const std::vector<uint8_t> &frame) {
  if (out_) {
    out_->write(usec(), frame.data(), frame.size());
    out_->flush();
  }
}

namespace {

// Splits at the last colon; ":5000" means port 5000 on 127.0.0.1. The AF_INET hint is what makes
// copying a whole sockaddr_in from the result correct.
sockaddr_in resolve(const std::string &hostport, const char *what) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error(std::string(what) + " '" + hostport + "' is not HOST:PORT");
  std::string h = hostport.substr(0, colon), p = hostport.substr(colon + 1);
  if (h.empty()) h = "127.0.0.1";
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  if (getaddrinfo(h.c_str(), p.c_str(), &hints, &res) != 0 || !res)
    throw std::runtime_error(std::string(what) + " '" + hostport + "' cannot be resolved");
  sockaddr_in a;
  memcpy(&a, res->ai_addr, sizeof a);
  freeaddrinfo(res);
  return a;
}

}  // namespace

UdpBackend::UdpBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &remote,
                       const std::string &local)
    : HostBackend(host, std::move(id), cpu_hz) {
  sockaddr_in r = resolve(remote, "udp=");
  sockaddr_in l = resolve(local, "localaddr=");
  // Non-blocking, so that recv() returns -1 on an empty queue and ends the loop in poll_input().
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot create a UDP socket");
  if (bind(fd_, reinterpret_cast<sockaddr *>(&l), sizeof l) != 0) {
    close(fd_);
    throw std::runtime_error("cannot bind " + local + ": " + strerror(errno));
  }
  remote_.resize(sizeof r);
  memcpy(remote_.data(), &r, sizeof r);
}

UdpBackend::~UdpBackend() {
  if (fd_ >= 0) close(fd_);
}

long UdpBackend::read_frame(uint8_t *buf, size_t size) { return recv(fd_, buf, size, 0); }

void UdpBackend::output(const std::vector<uint8_t> &frame) {
  (void)sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr *>(remote_.data()),
               static_cast<socklen_t>(remote_.size()));
}

namespace {

// The TUN/TAP driver's interface: a request with the interface name and
// flags, set through one ioctl on the clone device.
constexpr unsigned long kTunSetIff = 0x400454ca;
// Without kIffNoPi the driver would put a 4-byte header before each frame.
constexpr short kIffTap = 0x0002, kIffNoPi = 0x1000;
struct TunRequest {
  char name[16];
  short flags;
  char pad[22];
};
static_assert(sizeof(TunRequest) == 40);

}  // namespace

TapBackend::TapBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &ifname, int fd)
    : HostBackend(host, std::move(id), cpu_hz) {
  if (fd >= 0) {
    // The back end takes over a descriptor passed in: the destructor closes it.
    fd_ = fd;
  } else {
    if (ifname.empty() || ifname.size() >= 16) throw std::runtime_error("-netdev tap needs ifname= (at most 15 characters) or fd=");
    fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw std::runtime_error(std::string("cannot open /dev/net/tun: ") + strerror(errno));
    TunRequest req{};
    memcpy(req.name, ifname.data(), ifname.size());
    req.flags = kIffTap | kIffNoPi;
    if (ioctl(fd_, kTunSetIff, &req) < 0) {
      // close() may overwrite errno, so it is saved for the message.
      int e = errno;
      close(fd_);
      throw std::runtime_error("cannot attach to tap " + ifname + ": " + strerror(e));
    }
  }
  // Applies to a passed descriptor too, since a blocking read would stall the emulator once the
  // queue is empty.
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

TapBackend::~TapBackend() {
  if (fd_ >= 0) close(fd_);
}

long TapBackend::read_frame(uint8_t *buf, size_t size) {
  ssize_t n = read(fd_, buf, size);
  return n > 0 ? n : -1;
}

void TapBackend::output(const std::vector<uint8_t> &frame) { (void)!write(fd_, frame.data(), frame.size()); }

}  // namespace emu
