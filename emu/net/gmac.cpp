#include "net/gmac.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace emu {

namespace {

constexpr uint32_t kDescEmpty = 0x80000000u, kDescMore = 1u << 24, kDescLen = 0x3fff;
constexpr unsigned kMaxCount = 255;  // the 8-bit counters of the status registers
constexpr size_t kMinFrame = 60;
constexpr uint32_t kEngineIdleRx = 0x11, kEngineIdleTx = 0x10;

}  // namespace

namespace {

// The reflected polynomial's remainders of every byte: one lookup a byte
// instead of eight shifts, as every received frame is summed.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t crc = b;
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    t[b] = crc;
  }
  return t;
}();
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[255] == 0x2d02ef8du);

}  // namespace

uint32_t ether_crc32(const uint8_t *data, size_t len) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < len; i++) crc = (crc >> 8) ^ kCrcTable[(crc ^ data[i]) & 0xff];
  return ~crc;
}

uint16_t MdioBus::read(unsigned addr, unsigned reg) {
  MdioTarget *p = phys_[addr & 31];
  uint16_t v;
  if (reg & 0x40000000u)
    v = p ? p->read_c45((reg >> 16) & 0x1f, reg & 0xffff) : 0xffff;
  else
    v = p ? p->read(reg & 31) : 0xffff;
  if (trace_) fprintf(trace_, "%s addr %u reg 0x%x read 0x%04x\n", name_, addr & 31, reg, v);
  return v;
}

void MdioBus::write(unsigned addr, unsigned reg, uint16_t value) {
  if (trace_) fprintf(trace_, "%s addr %u reg 0x%x write 0x%04x\n", name_, addr & 31, reg, value);
  MdioTarget *p = phys_[addr & 31];
  if (!p) return;
  if (reg & 0x40000000u)
    p->write_c45((reg >> 16) & 0x1f, reg & 0xffff, value);
  else
    p->write(reg & 31, value);
}

Gmac::Gmac(SocHost &host, Bus &bus, unsigned unit, uint64_t cpu_hz)
    : host_(host), bus_(bus), unit_(unit), cpu_hz_(cpu_hz) {
  reset();
}

void Gmac::reset() {
  host_.cancel(tx_event_);
  tx_event_ = 0;
  regs_.fill(0);
  tx_count_ = rx_count_ = 0;
  tx_flags_ = rx_flags_ = 0;
  tx_busy_ = false;
  tx_free_at_ = 0;
  tx_wire_rem_ = 0;
  update_irq();
}

void Gmac::set_in_reset(bool held) {
  if (held) reset();
  in_reset_ = held;
}

void Gmac::attach(NetBackend *be) {
  backend_ = be;
  if (!be) return;
  be->set_receiver([this](const std::vector<uint8_t> &f) { receive(f); });
  be->set_room([this] { return rx_room(); });
}

// Only a running engine whose next descriptor is still the processor's
// makes the wire wait: a stopped one, or one that would fault on the
// descriptor, takes the frame and loses or flags it as receive() says.
bool Gmac::rx_room() {
  uint32_t ctrl;
  if (in_reset_ || !regs_[kRxRun / 4] || fault_rx_bus_ || !ram_read32(regs_[kRxHead / 4] + 4, ctrl)) return true;
  return (ctrl & kDescEmpty) != 0;
}

void Gmac::set_fault(Fault f, bool on) {
  switch (f) {
    case Fault::tx_stall:
      fault_tx_stall_ = on;
      if (!on) kick_tx();
      break;
    case Fault::tx_bus_error:
      fault_tx_bus_ = on;
      break;
    case Fault::rx_bus_error:
      fault_rx_bus_ = on;
      break;
    case Fault::mdio_stuck:
      fault_mdio_stuck_ = on;
      break;
  }
}

bool Gmac::ram_read32(uint32_t addr, uint32_t &v) {
  uint8_t *p = bus_.ram_ptr(addr);
  if (!p || !bus_.ram_ptr(addr + 3)) return false;
  v = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return true;
}

bool Gmac::ram_write32(uint32_t addr, uint32_t v) {
  uint8_t *p = bus_.ram_ptr(addr);
  if (!p || !bus_.ram_ptr(addr + 3)) return false;
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
  return true;
}

// A buffer the DMA engine reaches as one run of host memory (all RAM, not
// wrapping at the RAM's alias boundary), or nullptr: the byte-by-byte walk
// then finds where a bus error starts.
uint8_t *Gmac::ram_span(uint32_t addr, uint32_t len) {
  if (!len) return nullptr;
  uint8_t *first = bus_.ram_ptr(addr), *last = bus_.ram_ptr(addr + (len - 1));
  return first && last && last - first == static_cast<ptrdiff_t>(len - 1) && addr + (len - 1) >= addr ? first : nullptr;
}

void Gmac::update_irq() {
  uint32_t pending = (tx_count_ ? 1u : 0u) | tx_flags_ | (((rx_count_ ? 1u : 0u) | rx_flags_) << 4);
  regs_[kIrqPending / 4] = pending;
  host_.set_cpu_irq(unit_ ? 3 : 2, (pending & regs_[kIrqMask / 4]) != 0);
}

unsigned Gmac::speed_mbps() const {
  uint32_t mode = (regs_[kMacConf2 / 4] >> 8) & 3;
  if (mode == 2) return 1000;
  return (regs_[kIfControl / 4] & (1u << 16)) ? 100 : 10;
}

uint64_t Gmac::frame_cycles(size_t bytes) {
  // The MAC appends the check sequence when it pads short frames or is told
  // to add one (MAC_CONF2 bits 2 and 1); otherwise the frame handed to it
  // carries its own. Around it the wire carries the preamble and start
  // delimiter (8 bytes) and the gap (12): a 60-byte frame takes 84 byte times.
  uint64_t wire = bytes + ((regs_[kMacConf2 / 4] & 6) ? 4 : 0) + 8 + 12;
  // The part of a cycle each frame leaves over is carried to the next, so a
  // run of frames keeps the line's rate exactly, not rounded a frame.
  uint64_t rate = uint64_t(speed_mbps()) * 1000000, span = wire * 8 * cpu_hz_ + tx_wire_rem_;
  tx_wire_rem_ = span % rate;
  return std::max<uint64_t>(1, span / rate);
}

bool Gmac::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  switch (offset) {
    case kTxStat:
      value = uint32_t(tx_count_) << 16 | (tx_count_ ? 1u : 0u) | tx_flags_;
      return true;
    case kRxStat:
      value = uint32_t(rx_count_) << 16 | (rx_count_ ? 1u : 0u) | rx_flags_;
      return true;
    case kMdioBusy:
      value = fault_mdio_stuck_ ? 1 : 0;
      return true;
    case kRxEngineState:
      value = fault_tx_stall_ ? 0 : kEngineIdleRx;
      return true;
    case kTxEngineState:
      value = fault_tx_stall_ ? 0 : kEngineIdleTx;
      return true;
    case kRxFifoLevel:
      value = 0;
      return true;
    default:
      value = regs_[offset / 4];
      return true;
  }
}

bool Gmac::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  if (in_reset_) return true;  // held in reset: writes do nothing
  switch (offset) {
    case kMacConf1:
      // Soft reset clears itself.
      regs_[0] = value & ~(1u << 31);
      return true;
    case kMdioCommand:
      regs_[offset / 4] = value;
      if ((value & 1) && !fault_mdio_stuck_) {
        uint32_t a = regs_[kMdioAddress / 4];
        regs_[kMdioRdata / 4] = mdio_.read((a >> 8) & 0x1f, a & 0x1f);
      }
      return true;
    case kMdioWdata: {
      regs_[offset / 4] = value;
      uint32_t a = regs_[kMdioAddress / 4];
      if (!fault_mdio_stuck_) mdio_.write((a >> 8) & 0x1f, a & 0x1f, static_cast<uint16_t>(value));
      return true;
    }
    case kTxRun:
      regs_[offset / 4] = value & 1;
      if (value & 1) kick_tx();
      return true;
    case kRxRun:
      regs_[offset / 4] = value & 1;
      if ((value & 1) && backend_ && !rx_started_once_) {
        rx_started_once_ = true;
        backend_->start();
      }
      return true;
    case kTxStat:
      if ((value & 1) && tx_count_) tx_count_--;
      tx_flags_ &= ~(value & 0xa);
      update_irq();
      return true;
    case kRxStat:
      if ((value & 1) && rx_count_) rx_count_--;
      rx_flags_ &= ~(value & 0xc);
      update_irq();
      return true;
    case kIrqMask:
      regs_[offset / 4] = value & 0xdb;
      update_irq();
      return true;
    case kIrqPending:
    case kMdioRdata:
    case kMdioBusy:
      return true;  // read-only
    default:
      regs_[offset / 4] = value;
      return true;
  }
}

void Gmac::kick_tx() {
  if (tx_busy_ || fault_tx_stall_ || !regs_[kTxRun / 4]) return;
  tx_busy_ = true;
  uint64_t at = std::max(host_.now() + 1, tx_free_at_);
  tx_event_ = host_.schedule(at, [this] {
    tx_event_ = 0;
    tx_step();
  });
}

// Takes the frame at TX_DMA_HEAD, and after its time on the wire hands it
// to the back end and gives its descriptors back.
void Gmac::tx_step() {
  tx_busy_ = false;
  if (!regs_[kTxRun / 4] || fault_tx_stall_) return;
  uint32_t d = regs_[kTxHead / 4];
  std::vector<uint8_t> frame;
  std::vector<uint32_t> descs;
  for (;;) {
    uint32_t data, ctrl, next;
    if (!ram_read32(d, data) || !ram_read32(d + 4, ctrl) || !ram_read32(d + 8, next) || fault_tx_bus_) {
      tx_flags_ |= 8;
      regs_[kTxRun / 4] = 0;
      update_irq();
      return;
    }
    if (ctrl & kDescEmpty) {
      if (descs.empty()) return;  // nothing queued: the engine idles
      break;                      // a chain cut short: send what it has
    }
    uint32_t len = ctrl & kDescLen;
    if (len == 0 && next == d && descs.empty()) return;  // parked on the stop descriptor
    if (const uint8_t *span = ram_span(data, len)) {
      frame.insert(frame.end(), span, span + len);
      len = 0;  // copied whole: the byte walk below has nothing left
    }
    for (uint32_t i = 0; i < len; i++) {
      uint8_t *p = bus_.ram_ptr(data + i);
      if (!p) {
        tx_flags_ |= 8;
        regs_[kTxRun / 4] = 0;
        update_irq();
        return;
      }
      frame.push_back(*p);
    }
    descs.push_back(d);
    regs_[kTxHead / 4] = next;
    if (!(ctrl & kDescMore) || next == d) break;
    d = next;
  }
  if ((regs_[kMacConf2 / 4] & 4) && frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
  uint64_t done = host_.now() + frame_cycles(frame.size());
  tx_free_at_ = done;
  tx_busy_ = true;
  tx_event_ = host_.schedule(done, [this, frame = std::move(frame), descs = std::move(descs)] {
    tx_event_ = 0;
    tx_busy_ = false;
    for (uint32_t desc : descs) {
      uint32_t ctrl;
      if (ram_read32(desc + 4, ctrl)) ram_write32(desc + 4, ctrl | kDescEmpty);
      if (tx_count_ < kMaxCount) tx_count_++;
    }
    if (!frame.empty()) {
      counters_.tx_frames++;
      counters_.tx_bytes += frame.size();
      if (backend_) backend_->send(frame);
    }
    update_irq();
    tx_step();
  });
}

void Gmac::receive(const std::vector<uint8_t> &in) {
  if (in_reset_ || !regs_[kRxRun / 4]) {
    counters_.lost_stopped++;
    return;
  }
  if (backend_ && !backend_->link()) {
    counters_.lost_link_down++;
    return;
  }
  std::vector<uint8_t> frame = in;
  if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
  uint32_t crc = ether_crc32(frame.data(), frame.size());
  for (int i = 0; i < 4; i++) frame.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  uint32_t limit = regs_[kFrameLimit / 4];
  if (frame.size() > limit || frame.size() > kDescLen) {
    counters_.lost_too_long++;
    return;
  }
  uint32_t d = regs_[kRxHead / 4], data, ctrl, next;
  if (!ram_read32(d, data) || !ram_read32(d + 4, ctrl) || !ram_read32(d + 8, next) || fault_rx_bus_) {
    rx_flags_ |= 8;
    regs_[kRxRun / 4] = 0;
    counters_.lost_stopped++;
    update_irq();
    return;
  }
  if (!(ctrl & kDescEmpty)) {
    // No buffer: the engine stops until the driver restarts it.
    rx_flags_ |= 4;
    regs_[kRxRun / 4] = 0;
    counters_.lost_overflow++;
    update_irq();
    return;
  }
  uint8_t *span = ram_span(data, static_cast<uint32_t>(frame.size()));
  if (span) std::copy(frame.begin(), frame.end(), span);
  for (size_t i = 0; !span && i < frame.size(); i++) {
    uint8_t *p = bus_.ram_ptr(data + static_cast<uint32_t>(i));
    if (!p) {
      rx_flags_ |= 8;
      regs_[kRxRun / 4] = 0;
      update_irq();
      return;
    }
    *p = frame[i];
  }
  ram_write32(d + 4, static_cast<uint32_t>(frame.size()));
  regs_[kRxHead / 4] = next;
  if (rx_count_ < kMaxCount) rx_count_++;
  counters_.rx_frames++;
  counters_.rx_bytes += in.size();
  update_irq();
}

}  // namespace emu
