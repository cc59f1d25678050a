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
  // Whether the receiver has a place for a frame now (the bound MAC's ring
  // has a free descriptor). Back ends that the host feeds wait while it
  // has none; replayed captures arrive at their times regardless.
  void set_room(std::function<bool()> fn) { room_ = std::move(fn); }
  bool room() const { return !room_ || room_(); }
  // The MAC's receive engine ran for the first time: replay may begin.
  virtual void start() {}
  void add_dump(std::unique_ptr<PcapWriter> w) { dumps_.push_back(std::move(w)); }

  bool link() const { return link_; }
  void set_link(bool up);
  void on_link_change(std::function<void(bool)> fn) { link_listeners_.push_back(std::move(fn)); }

  uint64_t tx_frames() const { return tx_frames_; }
  uint64_t rx_frames() const { return rx_frames_; }
  // Frames that waited in the back end for a free descriptor, and frames
  // it read and threw away (the cable unplugged).
  uint64_t rx_held() const { return rx_held_; }
  uint64_t rx_dropped() const { return rx_dropped_; }
  void flush();

 protected:
  virtual void output(const std::vector<uint8_t> &frame) = 0;
  // Hands a frame from the wire to the MAC.
  void deliver(const std::vector<uint8_t> &frame);
  uint64_t usec() const { return cpu_hz_ ? host_.now() * 1000000 / cpu_hz_ : 0; }

  SocHost &host_;
  uint64_t rx_held_ = 0, rx_dropped_ = 0;

 private:
  std::string id_;
  uint64_t cpu_hz_;
  Receiver receiver_;
  std::function<bool()> room_;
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

// A back end that the host feeds in its own time (a socket or a TAP
// device). It paces itself by the receiver as a NIC's host side does: a
// frame read when the MAC's ring is full is held, and nothing more is read
// until it has gone in, so the rest waits in the host's own queue (which
// drops, and counts, only when full) instead of being lost in the MAC.
class HostBackend : public NetBackend {
 public:
  using NetBackend::NetBackend;
  int fd() const { return fd_; }
  // Hands the frames waiting on the host to the MAC while it has room;
  // true when one was taken or went in.
  bool poll_input();
  // Whether the host's descriptor is worth waiting on: not while a frame
  // is held, as the next one would have nowhere to go.
  bool wants_input() const { return !holding_; }

 protected:
  // One frame from the host into `buf`: its length, or -1 when none waits.
  virtual long read_frame(uint8_t *buf, size_t size) = 0;
  int fd_ = -1;

 private:
  std::vector<uint8_t> buf_, frame_;
  bool holding_ = false;
};

// -netdev socket,udp=HOST:PORT,localaddr=HOST:PORT: each frame is one UDP
// datagram between two emulators; no privileges needed.
class UdpBackend : public HostBackend {
 public:
  UdpBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &remote, const std::string &local);
  ~UdpBackend() override;

 protected:
  void output(const std::vector<uint8_t> &frame) override;
  long read_frame(uint8_t *buf, size_t size) override;

 private:
  std::vector<uint8_t> remote_;  // sockaddr bytes
};

// -netdev tap,id=ID,ifname=IF|fd=N: frames to and from a host TAP device
// (making one by name needs the right to, as the `ip tuntap` tool has it).
class TapBackend : public HostBackend {
 public:
  TapBackend(SocHost &host, std::string id, uint64_t cpu_hz, const std::string &ifname, int fd);
  ~TapBackend() override;

 protected:
  void output(const std::vector<uint8_t> &frame) override;
  long read_frame(uint8_t *buf, size_t size) override;
};

}  // namespace emu
