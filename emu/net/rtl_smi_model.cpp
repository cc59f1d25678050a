/*
 * Plays a Realtek switch at the far end of a bit-banged two-wire bus and forwards frames by the
 * registers written over it. levels_changed turns pin changes into start, stop and rising_edge,
 * which collect bytes until a complete transfer calls read_reg or write_reg. Those two hand over
 * to the RTL8367 or RTL8366S variant when r67() or rs() says so, and otherwise act as the
 * RTL8366RB. Plain registers live in the sparse map regs_, the 4K VLAN tables in maps of their
 * own, and the forwarding hooks look both up on each call. Counters are read from latched_, a
 * per-port copy of live_ taken on a register write, so the words of one counter fit together.
 */
#include "net/rtl_smi_model.h"

#include <cstdio>

#include "net/gmac.h"

namespace emu {

namespace {

// RTL8366RB addresses. The RTL8366S code shares the control, port disable, mirror, reset, table
// access and table write ones, so a change here affects both chips.
constexpr uint16_t kCtrl = 0x0000, kPortDisable = 0x0001, kMirror = 0x0007, kPortStatus = 0x0014,
                   kVlanMc = 0x0020, kMcIndex = 0x0063, kReset = 0x0100, kTableAccess = 0x0180,
                   kTableWrite = 0x0185, kTableRead = 0x018c, kChipId = 0x0509, kChipVersion = 0x050a,
                   kChipId2 = 0x005c, kMibBase = 0x1000, kMibStride = 0x50, kMibCtrl = 0x13f0, kPhyCtrl = 0x8000,
                   kPhyData = 0x8002;
constexpr uint16_t kCtrlVlan4k = 1u << 14, kCtrlVlan = 1u << 13;
constexpr unsigned kSlots = 16;

constexpr uint16_t k67TableCmd = 0x0500, k67TableVid = 0x0501, k67TableData = 0x0503, k67McIndex = 0x0700,
                   k67VlanMc = 0x0728, k67VlanCtrl = 0x07a8, k67PortEnable = 0x08a2, k67MibData = 0x1000,
                   k67MibAddr = 0x1004, k67MibCtrl = 0x1005, k67SwcCtrl = 0x1200, k67ChipRev = 0x1301,
                   k67ChipMode = 0x1302, k67Reset = 0x1322, k67PortStatus = 0x1352, k67ChipNumber = 0x13c0,
                   k67ChipVersion = 0x13c1, k67PhyCmd = 0x1f00, k67PhyStatus = 0x1f01, k67PhyAddr = 0x1f02,
                   k67PhyWdata = 0x1f03, k67PhyRdata = 0x1f04;

constexpr uint16_t kSVlanMc = 0x0016, kSMcIndex = 0x0058, kSPortStatus = 0x0060, kSChipVersion = 0x0104,
                   kSChipId = 0x0105, kSVlan4kCtrl = 0x010f, kSTableRead = 0x018b, kSMibBase0 = 0x1000,
                   kSMibBase1 = 0x1180, kSMibCtrl = 0x11f0, kSPhyCtrl = 0x8028, kSPhyData = 0x8029;

// Offsets of the fabric's long counter table (by 32-bit word).
constexpr unsigned kRxBroad = 0x00 / 4, kRxMulti = 0x08 / 4, kRx64 = 0x1c / 4, kRxByte = 0x3c / 4,
                   kTxBroad = 0x54 / 4, kTxMulti = 0x5c / 4, kTx64 = 0x64 / 4, kTxByte = 0x84 / 4;

}  // namespace

// Bit 0 of the command byte tells a read from a write; the upper bits differ between the chip
// families, so a driver for the other family gets no acknowledge.
uint8_t RtlSmiSwitch::cmd_read() const { return r67() ? 0xb9 : 0xa9; }
uint8_t RtlSmiSwitch::cmd_write() const { return r67() ? 0xb8 : 0xa8; }

RtlSmiSwitch::RtlSmiSwitch(SocHost &host, uint64_t cpu_hz, const RtlSmiConfig &cfg, Gmac *cpu_mac,
                           std::vector<NetBackend *> cables, FILE *trace)
    : host_(host), cfg_(cfg), trace_(trace), cables_(std::move(cables)) {
  // A zero id asks for the default. The RTL8366S keeps zero here because its two id registers have
  // different defaults, which read_regS fills in.
  if (!cfg_.chip_id) cfg_.chip_id = r67() ? 0x3670 : rs() ? 0 : 0x5937;
  // Makes cables_[i] valid for up to nine PHY ports, whatever the length of the list passed in.
  cables_.resize(10, nullptr);
  const uint64_t per_ms = cpu_hz / 1000;
  for (unsigned i = 0; i < (r67() ? 9u : 5u); i++) {
    PhyConfig pc;
    pc.addr = i;
    pc.id = 0x001cc960;  // the chip's internal gigabit PHYs
    phys_.push_back(std::make_unique<PhyModel>(host, pc, per_ms));
    // The callback below may keep this pointer: the PHY is a heap object, so growth of phys_ moves
    // only the unique_ptr.
    PhyModel *raw = phys_.back().get();
    NetBackend *be = cables_[i];
    if (!be) {
      // Without a cable the wire is down, so port_up stays false for this port.
      raw->set_wire(false);
      continue;
    }
    // The present state is taken over first, since the callback is there for later changes.
    raw->set_wire(be->link());
    be->on_link_change([raw](bool up) { raw->set_wire(up); });
    be->set_receiver([this, i](const std::vector<uint8_t> &f) { ingress(i, f); });
  }
  if (cpu_mac) {
    cpu_link_ = std::make_unique<SwitchCpuLink>(host, cfg.model + ".cpu", cpu_hz,
                                                [this](const std::vector<uint8_t> &f) { ingress(cpu_port(), f); });
    cpu_mac->attach(cpu_link_.get());
    cpu_link_->on_start = [this] {
      for (NetBackend *be : cables_)
        if (be) be->start();
    };
  }
  // Needs the PHYs to exist, as it powers them on.
  soft_reset();
}

RtlSmiSwitch::~RtlSmiSwitch() = default;

// Resets the chip's contents but not the bus state: a reset write gets here from inside stop(),
// which ends the transfer itself.
void RtlSmiSwitch::soft_reset() {
  regs_.clear();
  vlan4k_.clear();
  vlan4k67_.clear();
  vlan4kS_.clear();
  for (auto &pg : phy_page_) pg = 0;
  flush_table();
  for (auto &c : live_) c = {};
  for (auto &c : latched_) c = {};
  for (auto &p : phys_) p->power_on();
}

void RtlSmiSwitch::reset() {
  soft_reset();
  // Unlike soft_reset, this also abandons a transfer in progress and lets go of SDA.
  phase_ = Phase::idle;
  drive_low_ = next_low_ = false;
  in_reset_ = false;
}

void RtlSmiSwitch::reset_lines(uint32_t value) {
  // A negative reset_bit means that no reset line is wired.
  if (cfg_.reset_bit < 0) return;
  bool held = (value >> cfg_.reset_bit) & 1;
  // The state is wiped once, on entry into reset; further calls with the line still asserted
  // change nothing.
  if (held && !in_reset_) {
    soft_reset();
    phase_ = Phase::idle;
    drive_low_ = next_low_ = false;
  }
  in_reset_ = held;
}

// ---- the bus ---------------------------------------------------------------

bool RtlSmiSwitch::levels_changed(uint32_t old_levels, uint32_t now_levels) {
  const bool sck_was = (old_levels >> cfg_.sck) & 1, sck_is = (now_levels >> cfg_.sck) & 1;
  const bool sda_was = (old_levels >> cfg_.sda) & 1, sda_is = (now_levels >> cfg_.sda) & 1;
  // The result tells whether the chip's own pull on SDA changed during this call, not whether a
  // transfer took place.
  const bool before = drive_low_;
  // A chip held in reset releases SDA and ignores the clock.
  if (held()) {
    drive_low_ = false;
    return before != drive_low_;
  }
  // The test of drive_low_ keeps SDA changes from being read as a start or stop while the chip
  // itself holds the line low.
  if (sck_was && sck_is && sda_was != sda_is && !drive_low_) {
    // SDA moved while SCK is high: a start or a stop.
    if (!sda_is)
      start();
    else
      stop();
  } else if (!sck_was && sck_is) {
    // Bits are sampled here, and the reply is only prepared in next_low_. It reaches the pin on
    // the falling edge, because a change with SCK high would look like a start or a stop.
    rising_edge(sda_is);
  } else if (sck_was && !sck_is) {
    // The chip changes SDA only while SCK is low. After the last
    // acknowledge of a write the master may have skipped it and sent its
    // stop while this chip still held SDA low (the reset write does): SDA
    // driven high by the master at this point is that stop.
    if (phase_ == Phase::last_ack) {
      // Handling the stop here sets the phase to idle, so a stop condition seen later cannot write
      // the register twice. On the other path the five bytes are kept and the later stop does the
      // write.
      if (master_sda_high && master_sda_high())
        stop();
      else
        phase_ = Phase::ignore;
    }
    drive_low_ = next_low_;
  }
  return before != drive_low_;
}

void RtlSmiSwitch::start() {
  if (on_event) on_event("start");
  phase_ = Phase::rx;
  bits_ = 0;
  shift_ = 0;
  // A repeated start discards what was collected, so a write that was not ended by a stop has no
  // effect.
  bytes_.clear();
  next_low_ = drive_low_ = false;
}

void RtlSmiSwitch::stop() {
  if (on_event) on_event("stop");
  // A write counts once its five bytes are in, acknowledged or not.
  if (phase_ != Phase::idle && bytes_.size() >= 5 && bytes_[0] == cmd_write()) {
    // Address and value both come low byte first: b8 00 05 13 00 writes 0x0013 to register 0x0500.
    uint16_t addr = uint16_t(bytes_[1] | bytes_[2] << 8), value = uint16_t(bytes_[3] | bytes_[4] << 8);
    write_reg(addr, value);
    if (trace_) fprintf(trace_, "%s reg 0x%04x write 0x%04x\n", cfg_.model.c_str(), addr, value);
    if (on_event) {
      char buf[64];
      snprintf(buf, sizeof buf, "write 0x%04x 0x%04x", addr, value);
      on_event(buf);
    }
  }
  phase_ = Phase::idle;
  next_low_ = drive_low_ = false;
}

void RtlSmiSwitch::rising_edge(bool sda) {
  switch (phase_) {
    case Phase::idle:
    case Phase::ignore:
    case Phase::last_ack:
      return;
    case Phase::rx: {
      // Most significant bit first, for each byte.
      shift_ = uint8_t(shift_ << 1 | (sda ? 1 : 0));
      if (++bits_ < 8) return;
      bits_ = 0;
      bytes_.push_back(shift_);
      const bool cmd_ok = bytes_[0] == cmd_read() || bytes_[0] == cmd_write();
      // A wrong command byte, or the nak setting, sends the transfer to ignore until the next
      // start. The bytes after it are not collected, so it cannot become a write.
      const bool ack = !cfg_.nak && cmd_ok && bytes_.size() <= 5;
      if (on_event) {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%02x %s", shift_, ack ? "ack" : "nak");
        on_event(buf);
      }
      shift_ = 0;
      phase_ = ack ? Phase::ack : Phase::ignore;
      // Pulls SDA low from the next falling edge on, which covers the ninth clock.
      next_low_ = ack;
      return;
    }
    case Phase::ack:
      // The master sampled the acknowledge.
      if (bytes_[0] == cmd_read() && bytes_.size() == 3) {
        uint16_t addr = uint16_t(bytes_[1] | bytes_[2] << 8);
        answer_ = read_reg(addr);
        if (trace_) fprintf(trace_, "%s reg 0x%04x read 0x%04x\n", cfg_.model.c_str(), addr, answer_);
        if (on_event) {
          char buf[64];
          snprintf(buf, sizeof buf, "read 0x%04x 0x%04x", addr, answer_);
          on_event(buf);
        }
        phase_ = Phase::tx;
        tx_byte_ = 0;
        bits_ = 0;
        // A 0 bit is sent by pulling the line low, a 1 bit by releasing it. The low byte goes
        // first, starting at its bit 7.
        next_low_ = !((answer_ >> 7) & 1);
      } else if (bytes_.size() >= 5) {
        // The fifth byte was acknowledged; the write itself waits for the stop.
        phase_ = Phase::last_ack;
        next_low_ = false;
      } else {
        phase_ = Phase::rx;
        next_low_ = false;
      }
      return;
    case Phase::tx: {
      // Bit `bits_` of the current byte was sampled; drive the next.
      if (++bits_ < 8) {
        // Counts down within each byte. With tx_byte_ 1 and three bits sampled this is 8 + 7 - 3 =
        // 12, after bits 15, 14 and 13.
        unsigned bit = 8 * tx_byte_ + 7 - bits_;
        next_low_ = !((answer_ >> bit) & 1);
        return;
      }
      phase_ = Phase::master_ack;
      next_low_ = false;
      return;
    }
    case Phase::master_ack:
      // The level of the master's acknowledge is not examined: the high byte always follows the
      // low one, and after it the chip stays silent until a new start or stop.
      if (tx_byte_ == 0) {
        tx_byte_ = 1;
        bits_ = 0;
        phase_ = Phase::tx;
        next_low_ = !((answer_ >> 15) & 1);
      } else {
        phase_ = Phase::ignore;
        next_low_ = false;
      }
      return;
  }
}

// ---- registers ---------------------------------------------------------------

uint16_t RtlSmiSwitch::reg(uint16_t addr) const {
  // A register that was never written reads as 0, and looking it up adds nothing to the map.
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

uint16_t RtlSmiSwitch::mib_word(unsigned port, unsigned offset) const {
  // Reads the latched copy, so the caller must have latched the port first to see current numbers.
  const SwitchPortCounters &c = latched_[port];
  auto w64 = [&](unsigned word) { return c.words[word] | c.words[word + 1] << 32; };
  uint64_t rx_frames = 0, tx_frames = 0;
  // The table has no total of frames, so it is summed from the seven size classes; unicast is then
  // that total less multicast and broadcast.
  for (unsigned i = 0; i < 7; i++) rx_frames += c.words[kRx64 + i], tx_frames += c.words[kTx64 + i];
  uint64_t v = 0;
  // Offsets count 16-bit words and base is the first word of the counter. Offset 13 has base 12
  // and returns bits 16-31 of the 64-byte class; offset 46 has base 44 and returns bits 32-47 of
  // the sent bytes. Offsets without a counter give 0.
  unsigned base = offset & ~1u, words = 2;
  if (offset < 4)
    base = 0, words = 4, v = w64(kRxByte);
  else if (offset < 8)
    base = 4, words = 4, v = w64(kRxByte);
  else if (offset >= 44 && offset < 48)
    base = 44, words = 4, v = w64(kTxByte);
  else if (base >= 12 && base <= 24)
    v = c.words[kRx64 + (base - 12) / 2];
  else if (base == 28)
    v = rx_frames - c.words[kRxMulti] - c.words[kRxBroad];
  else if (base == 30)
    v = c.words[kRxMulti];
  else if (base == 32)
    v = c.words[kRxBroad];
  else if (base == 66)
    v = tx_frames - c.words[kTxMulti] - c.words[kTxBroad];
  else if (base == 68)
    v = c.words[kTxMulti];
  else if (base == 70)
    v = c.words[kTxBroad];
  (void)words;
  return uint16_t(v >> (16 * (offset - base)));
}

uint16_t RtlSmiSwitch::port_status(unsigned p) const {
  // Speed in bits 0-1 (3: none), duplex bit 2, link bit 4, autonegotiated bit 7.
  if (p == cpu_port()) return cpu_link_ ? 0x96 : 0x03;
  if (p >= phys_.size()) return 0x03;
  PhyModel *phy = phys_[p].get();
  if (!phy->link()) return 0x03;
  // A 100 Mbit/s full-duplex link comes to 0x95.
  uint16_t s = 0x10 | 0x80 | (phy->full_duplex() ? 0x04 : 0);
  s |= phy->speed() == 1000 ? 2 : phy->speed() == 100 ? 1 : 0;
  return s;
}

uint16_t RtlSmiSwitch::read_reg(uint16_t addr) {
  if (r67()) return read_reg67(addr);
  if (rs()) return read_regS(addr);
  if (addr == kChipId || addr == kChipId2) return uint16_t(cfg_.chip_id);
  if (addr == kChipVersion) return uint16_t(cfg_.rev & 0xf);
  if (addr == kPortStatus || addr == kPortStatus + 1 || addr == kPortStatus + 2) {
    // Two ports share a register, the even one in the low byte: 0x0016 holds ports 4 and 5.
    unsigned p = 2u * (addr - kPortStatus);
    return uint16_t(port_status(p) | port_status(p + 1) << 8);
  }
  if (addr == kMibCtrl) return uint16_t((reg(addr) & ~0x0ffeu) | (cfg_.mib_busy ? 1 : 0));
  if (addr >= kMibBase && addr < kMibBase + 6 * kMibStride) {
    // Address 0x105d is 93 words in, which is port 1, offset 13.
    unsigned port = (addr - kMibBase) / kMibStride, off = (addr - kMibBase) % kMibStride;
    return off < 72 ? mib_word(port, off) : 0;
  }
  // The reset is finished before the write returns, so the bit reads as 0 unless reset_stuck keeps
  // it.
  if (addr == kReset) return cfg_.reset_stuck ? reg(addr) : 0;
  return reg(addr);
}

void RtlSmiSwitch::write_reg(uint16_t addr, uint16_t value) {
  if (r67()) return write_reg67(addr, value);
  if (rs()) return write_regS(addr, value);
  if (addr == kReset) {
    if (value & 1) {
      soft_reset();
      // Must follow soft_reset, which empties regs_ and would take the bit with it.
      if (cfg_.reset_stuck) regs_[kReset] = 1;
    }
    return;
  }
  // The data words must be in place before this command, as it acts at once: 0x0f01 stores the
  // entry for the VID in the first word, 0x0e01 copies one to the read registers. An absent entry
  // reads as zeros.
  if (addr == kTableAccess) {
    unsigned vid = reg(kTableWrite) & 0xfff;
    if (value == 0x0f01) {
      vlan4k_[vid] = {reg(kTableWrite + 1), uint16_t(reg(kTableWrite + 2) & 7)};
    } else if (value == 0x0e01) {
      auto it = vlan4k_.find(vid);
      regs_[kTableRead] = uint16_t(vid);
      regs_[kTableRead + 1] = it == vlan4k_.end() ? 0 : it->second[0];
      regs_[kTableRead + 2] = it == vlan4k_.end() ? 0 : it->second[1];
    }
    regs_[addr] = value;
    return;
  }
  if (addr == kMibCtrl) {
    // Counter resets take effect at once and their bits clear.
    if (value & (1u << 11))
      for (auto &c : live_) c = {};
    // Port p has bit 2 + p. Only live_ is cleared; latched_ keeps its old numbers until the port
    // is latched again.
    for (unsigned p = 0; p < 6; p++)
      if (value & (1u << (2 + p))) live_[p] = {};
    return;
  }
  if (addr >= kMibBase && addr < kMibBase + 6 * kMibStride) {
    unsigned port = (addr - kMibBase) / kMibStride;
    // Writing 0 to one counter address latches all counters of that port.
    if (value == 0) latched_[port] = live_[port];
    return;
  }
  if (addr > kPhyCtrl && addr < kPhyCtrl + (1u << 14)) {
    // The PHY is chosen by a single set bit from bit 9 up, the register by the low five bits:
    // 0x8804 is PHY 2, register 4. No bit or several bits select nothing.
    unsigned sel = (addr - kPhyCtrl) >> 9, r = addr & 0x1f;
    unsigned phy = 0;
    while (phy < 5 && sel != (1u << phy)) phy++;
    if (phy < 5 && (addr & 0x1e0) == 0) {
      // The direction comes from the control register written beforehand: 1 reads into the data
      // register, other values write.
      if (reg(kPhyCtrl) == 1)
        regs_[kPhyData] = phys_[phy]->read(r);
      else
        phys_[phy]->write(r, value);
    }
    return;
  }
  regs_[addr] = value;
}

// ---- forwarding --------------------------------------------------------------

bool RtlSmiSwitch::port_enabled(unsigned p) const {
  // The registers have opposite senses, so after a reset, with all of them 0, the RTL8367's ports
  // are off and the other chips' ports are on.
  if (r67()) return reg(uint16_t(k67PortEnable + p)) != 0;
  return !((reg(kPortDisable) >> p) & 1);
}

bool RtlSmiSwitch::vlan_mode(unsigned) const { return r67() ? (reg(k67VlanCtrl) & 1) : (reg(kCtrl) & kCtrlVlan); }

unsigned RtlSmiSwitch::port_default_vid(unsigned p) const {
  if (r67()) {
    // A port names a VLAN slot, and the slot holds the VID. Here two ports share a register: port
    // 3 uses the high byte of 0x0701, and the VID is the last of the slot's four words.
    unsigned slot = (reg(uint16_t(k67McIndex + p / 2)) >> (8 * (p % 2))) & 0x1f;
    return reg(uint16_t(k67VlanMc + 4 * slot + 3)) & 0xfff;
  }
  if (rs()) {
    unsigned slot = (reg(uint16_t(kSMcIndex + p / 4)) >> (4 * (p % 4))) & 0xf;
    return reg(uint16_t(kSVlanMc + 2 * slot)) & 0xfff;
  }
  // Four ports share a register: port 5 takes bits 4-7 of 0x0064.
  unsigned slot = (reg(uint16_t(kMcIndex + p / 4)) >> (4 * (p % 4))) & 0xf;
  return reg(uint16_t(kVlanMc + 3 * slot)) & 0xfff;
}

bool RtlSmiSwitch::vlan_entry(unsigned vid, uint16_t &word) const {
  if (rs()) {
    // Members in bits 0-5 and untagged ports in 6-11, returned in the
    // RTL8366RB's layout (members low byte, untagged high byte).
    uint16_t w = 0;
    bool found = false;
    // Bit 0 chooses between the 4K table and the 16 slots. Among slots the lowest match wins, and
    // after a reset VID 0 matches slot 0 with no members.
    if (reg(kSVlan4kCtrl) & 1) {
      auto it = vlan4kS_.find(vid);
      if (it != vlan4kS_.end()) w = it->second, found = true;
    } else {
      for (unsigned s = 0; s < kSlots && !found; s++)
        if ((reg(uint16_t(kSVlanMc + 2 * s)) & 0xfff) == vid) w = reg(uint16_t(kSVlanMc + 2 * s + 1)), found = true;
    }
    // For example 0x0061, members 0 and 5 with port 0 untagged, becomes 0x0121.
    word = uint16_t((w & 0x3f) | ((w >> 6) & 0x3f) << 8);
    return found;
  }
  // The RTL8367 forwards by its 4K table alone.
  if (r67() || (reg(kCtrl) & kCtrlVlan4k)) {
    auto it = vlan4k_.find(vid);
    if (it == vlan4k_.end()) return false;
    word = it->second[0];
    return true;
  }
  for (unsigned s = 0; s < kSlots; s++)
    if ((reg(uint16_t(kVlanMc + 3 * s)) & 0xfff) == vid) {
      word = reg(uint16_t(kVlanMc + 3 * s + 1));
      return true;
    }
  return false;
}

bool RtlSmiSwitch::vlan_members(unsigned vid, uint32_t &members) const {
  if (r67()) {
    auto it = vlan4k67_.find(vid);
    if (it == vlan4k67_.end()) return false;
    // Ten ports here, against six on the RTL8366 chips.
    members = it->second[0] & 0x3ff;
    return true;
  }
  uint16_t w;
  if (!vlan_entry(vid, w)) return false;
  members = w & 0x3f;
  return true;
}

bool RtlSmiSwitch::egress_tagged(unsigned out, unsigned vid) const {
  if (r67()) {
    auto it = vlan4k67_.find(vid);
    // A VID without an entry leaves tagged on the RTL8367, but untagged on the other chips, where
    // a failed lookup gives false.
    if (it == vlan4k67_.end()) return true;
    // The mask is split over two words: 0xc000 in the third and 0x0001 in the fourth give 7, so
    // ports 0-2 send untagged.
    unsigned untag = ((it->second[2] >> 14) & 3) | unsigned(it->second[3]) << 2;
    return !((untag >> out) & 1);
  }
  uint16_t w;
  return vlan_entry(vid, w) && !((w >> (8 + out)) & 1);
}

bool RtlSmiSwitch::port_up(unsigned p) const {
  // Holding the chip in reset takes all ports down, the CPU port included.
  if (held()) return false;
  if (p == cpu_port()) return cpu_link_ != nullptr;
  return p < phys_.size() && phys_[p]->link();
}

void RtlSmiSwitch::port_output(unsigned p, const std::vector<uint8_t> &frame) {
  if (p == cpu_port()) {
    if (cpu_link_) cpu_link_->to_mac(frame);
    return;
  }
  if (p < phys_.size() && cables_[p]) cables_[p]->send(frame);
}

int RtlSmiSwitch::mirror_rx_to(unsigned p) const {
  if (r67()) return -1;
  uint16_t m = reg(kMirror);
  // Bits 0-3 name the watched port, bits 4-7 the monitor port, and bit 8 turns on the receive
  // side. 0x0152 copies what port 2 receives to port 5; -1 means no mirror.
  return (m & (1u << 8)) && (m & 0xf) == p ? int((m >> 4) & 0xf) : -1;
}

int RtlSmiSwitch::mirror_tx_to(unsigned p) const {
  if (r67()) return -1;
  uint16_t m = reg(kMirror);
  // Same register as for receive, with bit 9 as the switch, so one port pair serves both
  // directions.
  return (m & (1u << 9)) && (m & 0xf) == p ? int((m >> 4) & 0xf) : -1;
}

std::string RtlSmiSwitch::info() const {
  std::string s = cfg_.model + " sda=" + std::to_string(cfg_.sda) + " sck=" + std::to_string(cfg_.sck) +
                  (held() ? " (held in reset)" : "") + "\n";
  char buf[96];
  if (r67())
    snprintf(buf, sizeof buf, "  vlan=0x%04x maxlen=0x%04x\n", reg(k67VlanCtrl), reg(k67SwcCtrl));
  else
    snprintf(buf, sizeof buf, "  ctrl=0x%04x disable=0x%04x mirror=0x%04x\n", reg(kCtrl), reg(kPortDisable),
             reg(kMirror));
  s += buf;
  for (unsigned p = 0; p < num_ports(); p++) {
    snprintf(buf, sizeof buf, "  port %u: %s pvid %u in %llu out %llu\n", p, port_up(p) ? "up" : "down",
             port_default_vid(p), (unsigned long long)frames_in(p), (unsigned long long)frames_out(p));
    s += buf;
  }
  return s;
}

// ---- the RTL8366S -----------------------------------------------------------

uint16_t RtlSmiSwitch::mib_wordS(unsigned port, unsigned area, unsigned offset) const {
  // Area 1 holds the last four counters of the RTL8366RB's layout.
  if (area == 1) return mib_word(port, 64 + offset);
  // Area 0 has room for 64 words per port, so the counters from word 64 on sit in area 1: address
  // 0x118a is port 1, offset 2, read as word 66.
  return offset < 64 ? mib_word(port, offset) : 0;
}

uint16_t RtlSmiSwitch::read_regS(uint16_t addr) {
  // A configured id is returned by both id registers; only the defaults differ.
  if (addr == kSChipId) return uint16_t(cfg_.chip_id ? cfg_.chip_id : 0x8366);
  if (addr == kChipId2) return uint16_t(cfg_.chip_id ? cfg_.chip_id : 0x6027);
  if (addr == kSChipVersion) return uint16_t(cfg_.rev & 0xf);
  if (addr >= kSPortStatus && addr < kSPortStatus + 3) {
    unsigned p = 2u * (addr - kSPortStatus);
    return uint16_t(port_status(p) | port_status(p + 1) << 8);
  }
  if (addr == kSMibCtrl) return cfg_.mib_busy ? 1 : 0;
  if (addr >= kSMibBase0 && addr < kSMibBase0 + 6 * 0x40) {
    unsigned port = (addr - kSMibBase0) / 0x40;
    return mib_wordS(port, 0, (addr - kSMibBase0) % 0x40);
  }
  if (addr >= kSMibBase1 && addr < kSMibBase1 + 6 * 8) {
    unsigned port = (addr - kSMibBase1) / 8;
    return mib_wordS(port, 1, (addr - kSMibBase1) % 8);
  }
  if (addr == kReset) return cfg_.reset_stuck ? reg(addr) : 0;
  return reg(addr);
}

void RtlSmiSwitch::write_regS(uint16_t addr, uint16_t value) {
  if (addr == kReset) {
    if (value & 1) {
      soft_reset();
      if (cfg_.reset_stuck) regs_[kReset] = 1;
    }
    return;
  }
  if (addr == kTableAccess) {
    unsigned vid = reg(kTableWrite) & 0xfff;
    if (value == 0x0f01) {
      // Kept in this chip's own one-word layout; vlan_entry converts it when forwarding asks.
      vlan4kS_[vid] = reg(kTableWrite + 1);
    } else if (value == 0x0e01) {
      auto it = vlan4kS_.find(vid);
      regs_[kSTableRead] = uint16_t(vid);
      regs_[kSTableRead + 1] = it == vlan4kS_.end() ? 0 : it->second;
    }
    return;
  }
  if (addr == kSMibCtrl) {
    if (value & (1u << 2))
      for (auto &c : live_) c = {};
    // The port bits start at 3 here, one higher than on the RTL8366RB.
    for (unsigned p = 0; p < 6; p++)
      if (value & (1u << (3 + p))) live_[p] = {};
    return;
  }
  if ((addr >= kSMibBase0 && addr < kSMibBase0 + 6 * 0x40) || (addr >= kSMibBase1 && addr < kSMibBase1 + 6 * 8)) {
    // Either area latches the whole port, so a write to one also refreshes what the other shows.
    unsigned port = addr < kSMibBase1 ? (addr - kSMibBase0) / 0x40 : (addr - kSMibBase1) / 8;
    if (value == 0) latched_[port] = live_[port];
    return;
  }
  // The PHY control and data registers lie inside the PHY window. They are excluded so that they
  // reach the plain storage below; otherwise they would select no PHY and the direction would be
  // lost.
  if (addr > 0x8000 && addr < 0x8000 + (1u << 14) && addr != kSPhyCtrl && addr != kSPhyData) {
    unsigned sel = (addr - 0x8000) >> 9, r = addr & 0x1f;
    unsigned phy = 0;
    while (phy < 5 && sel != (1u << phy)) phy++;
    if (phy < 5 && (addr & 0x1e0) == 0) {
      if (reg(kSPhyCtrl) == 1)
        regs_[kSPhyData] = phys_[phy]->read(r);
      else
        phys_[phy]->write(r, value);
    }
    return;
  }
  regs_[addr] = value;
}

// ---- the RTL8367 ------------------------------------------------------------

uint16_t RtlSmiSwitch::mib_word67(unsigned port, unsigned offset) const {
  const SwitchPortCounters &c = latched_[port];
  auto w64 = [&](unsigned word) { return c.words[word] | c.words[word + 1] << 32; };
  uint64_t rx_frames = 0, tx_frames = 0;
  for (unsigned i = 0; i < 7; i++) rx_frames += c.words[kRx64 + i], tx_frames += c.words[kTx64 + i];
  uint64_t v = 0;
  // Works like mib_word with another order of counters: size classes 0-5 are at words 28-39, but
  // class 6 is at word 26.
  unsigned base = offset & ~1u;
  if (offset < 4)
    base = 0, v = w64(kRxByte);
  else if (offset >= 20 && offset < 24)
    base = 20, v = w64(kRxByte);
  else if (offset >= 44 && offset < 48)
    base = 44, v = w64(kTxByte);
  else if (base == 16)
    v = rx_frames - c.words[kRxMulti] - c.words[kRxBroad];
  else if (base >= 28 && base <= 38)
    v = c.words[kRx64 + (base - 28) / 2];
  else if (base == 26)
    v = c.words[kRx64 + 6];
  else if (base == 40)
    v = c.words[kRxMulti];
  else if (base == 42)
    v = c.words[kRxBroad];
  else if (base == 66)
    v = tx_frames - c.words[kTxMulti] - c.words[kTxBroad];
  else if (base == 68)
    v = c.words[kTxMulti];
  else if (base == 70)
    v = c.words[kTxBroad];
  return uint16_t(v >> (16 * (offset - base)));
}

uint16_t RtlSmiSwitch::read_reg67(uint16_t addr) {
  if (addr == k67ChipNumber) return uint16_t(cfg_.chip_id);
  if (addr == k67ChipVersion) return 0;
  if (addr == k67ChipRev) return uint16_t((cfg_.rev & 0xf) << 12);
  if (addr == k67ChipMode) return uint16_t(cfg_.mode & 7);
  if (addr == k67Reset) return cfg_.reset_stuck ? reg(addr) : 0;
  if (addr == k67PhyStatus) return phy_stuck_ ? 0x4 : 0;
  // One register per port here, not two ports to a register.
  if (addr >= k67PortStatus && addr < k67PortStatus + 10) return port_status(addr - k67PortStatus);
  if (addr == k67MibCtrl) return cfg_.mib_busy ? 1 : 0;
  if (addr == k67MibCtrl + 1) return 0;
  return reg(addr);
}

void RtlSmiSwitch::write_reg67(uint16_t addr, uint16_t value) {
  if (addr == k67Reset) {
    if (value & 1) {
      soft_reset();
      // Stored after soft_reset, which clears the map.
      if (cfg_.reset_stuck) regs_[k67Reset] = 1;
    }
    return;
  }
  if (addr == k67TableCmd) {
    // Command 0x13 stores the four data registers under this VID, and 3 loads them back. Both use
    // the same registers, so a read overwrites data prepared for a write.
    unsigned vid = reg(k67TableVid) & 0xfff;
    if (value == 0x13) {
      vlan4k67_[vid] = {reg(k67TableData), reg(k67TableData + 1), reg(k67TableData + 2), reg(k67TableData + 3)};
    } else if (value == 3) {
      auto it = vlan4k67_.find(vid);
      for (unsigned i = 0; i < 4; i++) regs_[uint16_t(k67TableData + i)] = it == vlan4k67_.end() ? 0 : it->second[i];
    }
    return;
  }
  if (addr == k67PhyCmd) {
    // With phy-busy the first command never completes.
    if (cfg_.phy_busy) phy_stuck_ = true;
    if (phy_stuck_) return;
    unsigned a = reg(k67PhyAddr);
    if (a < 0x2000) return;
    // Addresses run from 0x2000 with 32 registers for each PHY: 0x2044 is PHY 2, register 4.
    // Address and write data must be stored before the command.
    unsigned phy = (a - 0x2000) / 32, r = (a - 0x2000) % 32;
    if (phy >= phys_.size()) return;
    if (value == 1) {
      // PHY 0's page 5 holds the chip's PHY data word at register 6.
      if (phy == 0 && r == 6 && phy_page_[0] == 5)
        regs_[k67PhyRdata] = uint16_t(cfg_.phy_data);
      else
        regs_[k67PhyRdata] = phys_[phy]->read(r);
    } else if (value == 3) {
      // Register 31 selects a page and is kept here. Writes on pages other than 0 are dropped, so
      // that they do not land in the PHY's standard registers of the same number.
      if (r == 31)
        phy_page_[phy] = reg(k67PhyWdata);
      else if (phy_page_[phy] == 0)
        phys_[phy]->write(r, reg(k67PhyWdata));
    }
    return;
  }
  if (addr == k67MibAddr) {
    // The address counts groups of four words: 25 is word 100, which is port 1, offset 20, its
    // received bytes. The write latches the port and fills the four data registers at once.
    unsigned word = 4u * value, port = word / 0x50, off = word % 0x50;
    if (port < num_ports()) {
      latched_[port] = live_[port];
      for (unsigned i = 0; i < 4; i++) regs_[uint16_t(k67MibData + i)] = mib_word67(port, off + i);
    }
    regs_[addr] = value;
    return;
  }
  if (addr == k67MibCtrl || addr == k67MibCtrl + 1) {
    if (addr == k67MibCtrl && (value & (1u << 11)))
      for (auto &c : live_) c = {};
    for (unsigned b = 0; b < 8; b++) {
      // The second control register carries on at port 8, so its bit 3 clears port 9; the limit of
      // 10 drops the bits beyond the last port.
      unsigned p = (addr - k67MibCtrl) * 8 + b;
      if ((value & (1u << (2 + b))) && p < 10) live_[p] = {};
    }
    return;
  }
  // The rest is storage, including the port enables and VLAN slots that the forwarding code reads.
  regs_[addr] = value;
}

}  // namespace emu
