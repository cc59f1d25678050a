// Network back ends: where the frames an emulated MAC sends go and where the
// frames it receives come from. A back end has one peer (the MAC bound to
// it), a link state the monitor can change, frame counts, and any number of
// capture files that see both directions.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/pcap.h"
#include "soc/soc_host.h"

namespace emu {

class NetBackend {
 public:
  using Receiver = std::function<void(const std::vector<uint8_t> &)>;
  NetBackend(SocHost &host, std::string id, uint64_t cpu_hz) : host_(host), id_(std::move(id)), cpu_hz_(cpu_hz) {}
  virtual ~NetBackend() = default;

  const std::string &id() const { return id_; }
  // A frame the MAC put on the wire (without FCS).
  void send(const std::vector<uint8_t> &frame);
  // Where received frames go: the bound MAC.
  void set_receiver(Receiver fn) { receiver_ = std::move(fn); }
  // The MAC's receive engine ran for the first time: replay may begin.
  virtual void start() {}
  void add_dump(std::unique_ptr<PcapWriter> w) { dumps_.push_back(std::move(w)); }

  bool link() const { return link_; }
  void set_link(bool up);
  void on_link_change(std::function<void(bool)> fn) { link_listeners_.push_back(std::move(fn)); }

  uint64_t tx_frames() const { return tx_frames_; }
  uint64_t rx_frames() const { return rx_frames_; }
  void flush();

 protected:
  virtual void output(const std::vector<uint8_t> &frame) = 0;
  // Hands a frame from the wire to the MAC.
  void deliver(const std::vector<uint8_t> &frame);
  uint64_t usec() const { return cpu_hz_ ? host_.now() * 1000000 / cpu_hz_ : 0; }

  SocHost &host_;

 private:
  std::string id_;
  uint64_t cpu_hz_;
  Receiver receiver_;
  std::vector<std::unique_ptr<PcapWriter>> dumps_;
  std::vector<std::function<void(bool)>> link_listeners_;
  bool link_ = true;
  uint64_t tx_frames_ = 0, rx_frames_ = 0;
};

// -netdev pcap: replays `in` from the time the MAC's receive engine first
// runs, one frame every `interval` cycles, or without an interval at the
// capture's own time stamps counted from that start; records what the MAC
// sends into `out`. Fully deterministic.
class PcapBackend : public NetBackend {
 public:
  PcapBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &in, const std::string &out,
              uint64_t interval);
  void start() override;

 protected:
  void output(const std::vector<uint8_t> &frame) override;

 private:
  void next();
  uint64_t due(size_t i) const;
  std::vector<PcapRecord> in_;
  std::unique_ptr<PcapWriter> out_;
  uint64_t interval_, cpu_hz_, start_ = 0;
  size_t pos_ = 0;
  bool started_ = false;
};

// -netdev socket,udp=HOST:PORT,localaddr=HOST:PORT: each frame is one UDP
// datagram between two emulators; no privileges needed.
class UdpBackend : public NetBackend {
 public:
  UdpBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &remote, const std::string &local);
  ~UdpBackend() override;
  int fd() const { return fd_; }
  // Takes every datagram waiting on the socket; true when one arrived.
  bool poll_input();

 protected:
  void output(const std::vector<uint8_t> &frame) override;

 private:
  int fd_ = -1;
  std::vector<uint8_t> remote_;  // sockaddr bytes
};

// -netdev tap,id=ID,ifname=IF|fd=N: frames to and from a host TAP device
// (making one by name needs the right to, as the `ip tuntap` tool has it).
class TapBackend : public NetBackend {
 public:
  TapBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &ifname, int fd);
  ~TapBackend() override;
  int fd() const { return fd_; }
  bool poll_input();

 protected:
  void output(const std::vector<uint8_t> &frame) override;

 private:
  int fd_ = -1;
};

}  // namespace emu
