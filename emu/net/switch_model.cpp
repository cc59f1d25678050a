/*
 * Forwards Ethernet frames between switch ports and shows the SoC's built-in switch to a driver as
 * registers. A frame enters through ingress, which counts it, settles its VLAN, learns its source
 * address and hands copies to port_output; what a port may do is asked of the chip class through
 * virtual calls. BuiltinSwitch answers those calls from regs_ and vtu_, which the driver fills
 * over MDIO, two 16-bit halves making one 32-bit access through read32 or write32. After a reset a
 * port passes nothing until its register at 0x104 + 0x100 * port is written.
 */
#include "net/switch_model.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "net/gmac.h"
#include "net/network.h"

namespace emu {

namespace {

constexpr uint64_t kAgeTicks = 300000;  // frames seen before an idle entry ages out

// Broadcast addresses pass this test too, so the counting functions ask is_broadcast first.
bool is_multicast(const uint8_t *mac) { return mac[0] & 1; }
bool is_broadcast(const uint8_t *mac) {
  for (int i = 0; i < 6; i++)
    if (mac[i] != 0xff) return false;
  return true;
}

// Offsets of the long MIB table that the fabric keeps.
enum : unsigned {
  kRxBroad = 0x00, kRxMulti = 0x08, kRx64 = 0x1c, kRxGoodByte = 0x3c, kTxBroad = 0x54, kTxMulti = 0x5c,
  kTx64 = 0x64, kTxByte = 0x84,
};

void bin_count(SwitchPortCounters &c, unsigned base, size_t len) {
  // 64, 128, 256, 512, 1024, 1518 and more: each bin counts the frames
  // above the previous one up to its size.
  static const size_t limits[] = {64, 128, 256, 512, 1024, 1518};
  // A length of 64 stays in bin 0, 65 goes to bin 1 and 1519 to bin 6, the seventh and last.
  unsigned i = 0;
  while (i < 6 && len > limits[i]) i++;
  c.words[base / 4 + i]++;
}

// The counter is split over two 32-bit table words, low half first: 0xffffffff plus 64 leaves 0x3f
// in the low word and carries 1 into the high one.
void add64(SwitchPortCounters &c, unsigned off, uint64_t v) {
  uint64_t cur = c.words[off / 4] | c.words[off / 4 + 1] << 32;
  cur += v;
  c.words[off / 4] = cur & 0xffffffffu;
  c.words[off / 4 + 1] = cur >> 32;
}

}  // namespace

void SwitchFabric::count_rx(unsigned p, size_t len, const uint8_t *dst) {
  SwitchPortCounters &c = live_[p];
  frames_in_[p]++;
  if (is_broadcast(dst))
    c.words[kRxBroad / 4]++;
  else if (is_multicast(dst))
    c.words[kRxMulti / 4]++;
  bin_count(c, kRx64, len);
  add64(c, kRxGoodByte, len);
}

void SwitchFabric::count_tx(unsigned p, size_t len, const uint8_t *dst) {
  SwitchPortCounters &c = live_[p];
  frames_out_[p]++;
  if (is_broadcast(dst))
    c.words[kTxBroad / 4]++;
  else if (is_multicast(dst))
    c.words[kTxMulti / 4]++;
  bin_count(c, kTx64, len);
  add64(c, kTxByte, len);
}

// Refreshes a known address, moving it to port p if the station changed ports, or adds a new one.
// Group addresses are never stored, so frames to them are always flooded.
void SwitchFabric::learn(const uint8_t *mac, unsigned p) {
  if (is_multicast(mac)) return;
  for (auto &e : table_)
    if (memcmp(e.mac.data(), mac, 6) == 0) {
      e.port = p;
      e.seen = clock_;
      return;
    }
  // Aged entries go first; a full table forgets its oldest entry.
  table_.erase(std::remove_if(table_.begin(), table_.end(),
                              [this](const Entry &e) { return clock_ - e.seen > kAgeTicks; }),
               table_.end());
  // The aged entries are gone by now, so a fresh address is pushed out only when 2048 others are
  // still fresh.
  if (table_.size() >= kTableSize)
    table_.erase(std::min_element(table_.begin(), table_.end(),
                                  [](const Entry &a, const Entry &b) { return a.seen < b.seen; }));
  Entry e;
  memcpy(e.mac.data(), mac, 6);
  e.port = p;
  e.seen = clock_;
  table_.push_back(e);
}

void SwitchFabric::ingress(unsigned p, const std::vector<uint8_t> &frame) {
  // Time is counted in frames offered, so the clock advances even for a frame that the next line
  // drops.
  clock_++;
  if (p >= num_ports() || frame.size() < 14 || !port_enabled(p) || !port_up(p)) return;
  const uint8_t *dst = frame.data(), *src = frame.data() + 6;
  // Frames arrive without padding and checksum, so the counted length adds them: 42 bytes count as
  // 64, 1514 as 1518.
  count_rx(p, std::max<size_t>(frame.size(), 60) + 4, dst);
  bool tagged = frame.size() >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
  unsigned tci = tagged ? (unsigned(frame[14]) << 8 | frame[15]) : 0;
  unsigned vid = tci & 0xfff;
  uint32_t members = (1u << num_ports()) - 1;
  bool vlans = vlan_mode(p);
  ingress_port_ = p;
  if (vlans) {
    // A tag with VLAN id 0 carries only a priority, so such a frame joins the port's default VLAN
    // like an untagged one.
    if (!tagged || vid == 0) vid = port_default_vid(p);
    // An unknown VLAN, or one that port p is not in, ends the frame here: it has been counted as
    // received, but its source is not learned.
    if (!vlan_members(vid, members) || !(members & (1u << p))) return;
  }
  learn(src, p);
  int mon = mirror_rx_to(p);
  if (mon >= 0 && unsigned(mon) != p && port_up(unsigned(mon))) {
    count_tx(unsigned(mon), std::max<size_t>(frame.size(), 60) + 4, frame.data());
    port_output(unsigned(mon), frame);
  }
  // VLAN membership and the port's own mask must both allow a destination, and a frame never goes
  // back out of the port it came from.
  uint32_t out = members & port_members(p) & ~(1u << p);
  if (!is_multicast(dst)) {
    for (auto &e : table_)
      if (memcmp(e.mac.data(), dst, 6) == 0) {
        // Narrowing the mask instead of replacing it keeps isolation: if the address sits on port
        // 3 and bit 3 is already clear, out becomes 0 and the frame is dropped, not flooded. An
        // address that is not in the table leaves the mask alone and floods.
        out &= 1u << e.port;
        break;
      }
  }
  // The frame without its tag, for VLAN-mode egress.
  std::vector<uint8_t> plain;
  if (vlans) {
    plain = frame;
    if (tagged) plain.erase(plain.begin() + 12, plain.begin() + 16);
  }
  for (unsigned q = 0; q < num_ports(); q++) {
    if (!(out & (1u << q)) || !port_enabled(q) || !port_up(q)) continue;
    std::vector<uint8_t> f;
    if (!vlans) {
      f = frame;
    } else if (egress_tagged(q, vid)) {
      f = plain;
      // The priority bits of the arriving tag survive while the id is the one settled above: tci
      // 0xa000 on a port with default VLAN 5 leaves as 0xa005.
      unsigned t = (tci & 0xf000) | vid;
      uint8_t tag[4] = {0x81, 0x00, uint8_t(t >> 8), uint8_t(t)};
      f.insert(f.begin() + 12, tag, tag + 4);
    } else {
      f = plain;
    }
    count_tx(q, std::max<size_t>(f.size(), 60) + 4, f.data());
    port_output(q, f);
    int m = mirror_tx_to(q);
    if (m >= 0 && unsigned(m) != q && unsigned(m) != p && port_up(unsigned(m))) port_output(unsigned(m), f);
  }
}

// ---- the built-in switch ------------------------------------------------------

namespace {

// Ties one MDIO address to the switch. The switch owns these objects in mdio_targets_ and gives
// the bus bare pointers to them.
class SwitchMdio : public MdioTarget {
 public:
  SwitchMdio(BuiltinSwitch &s, unsigned addr) : s_(s), addr_(addr) {}
  uint16_t read(unsigned reg) override { return s_.mdio_read(addr_, reg); }
  void write(unsigned reg, uint16_t v) override { s_.mdio_write(addr_, reg, v); }

 private:
  BuiltinSwitch &s_;
  unsigned addr_;
};

constexpr uint32_t kPortStatus = 0x100, kVtu = 0x40, kVtuData = 0x44, kMibFunc = 0x80, kMdioCtrl = 0x98;

uint32_t status_reg(unsigned p) { return 0x100 * (p + 1); }

}  // namespace

BuiltinSwitch::BuiltinSwitch(SocHost &host, uint64_t cpu_hz, const BuiltinSwitchConfig &cfg, Gmac &ge0, Gmac &ge1,
                             MdioBus &bus, GmacConfigBlock &gmac_config, std::vector<NetBackend *> cables,
                             FILE *trace)
    : host_(host), cfg_(cfg), gmac_config_(gmac_config), trace_(trace), cables_(std::move(cables)) {
  const uint64_t per_ms = cpu_hz / 1000;
  // Exactly six slots, so that ports 1 to 5 can be indexed without a size check; a null slot means
  // no cable.
  cables_.resize(6, nullptr);
  for (unsigned i = 0; i < 5; i++) {
    PhyConfig pc;
    pc.addr = i;
    pc.id = 0x004d0000u | cfg.phy_id2;
    pc.gigabit = false;
    phys_.push_back(std::make_unique<PhyModel>(host, pc, per_ms));
    NetBackend *be = cables_[i + 1];
    PhyModel *raw = phys_.back().get();
    if (!be) {
      raw->set_wire(false);
      continue;
    }
    raw->set_wire(be->link());
    be->on_link_change([raw](bool up) { raw->set_wire(up); });
    // Copied into the lambda below, because i has moved on by the time a frame arrives.
    unsigned port = i + 1;
    be->set_receiver([this, port](const std::vector<uint8_t> &f) {
      // Asked for each frame, since a register write can switch the path at run time. Frames taken
      // to GE0 bypass the fabric: they are neither counted nor learned.
      if (port == 5 && phy4_to_ge0()) {
        if (ge0_link_ && phys_[4]->link()) ge0_link_->to_mac(f);
        return;
      }
      ingress(port, f);
    });
  }
  cpu_link_ = std::make_unique<SwitchCpuLink>(host, "builtin-switch.cpu", cpu_hz,
                                              [this](const std::vector<uint8_t> &f) { ingress(0, f); });
  ge1.attach(cpu_link_.get());
  cpu_link_->on_start = [this] {
    for (unsigned p = 1; p <= 4; p++)
      if (cables_[p]) cables_[p]->start();
  };
  // A back end already bound to GE0 is left in place; only a free GE0 gets the link to PHY 4's
  // cable.
  if (cables_[5] && !ge0.backend()) {
    ge0_link_ = std::make_unique<SwitchCpuLink>(host, "builtin-switch.ge0", cpu_hz, [this](const std::vector<uint8_t> &f) {
      if (phy4_to_ge0() && phys_[4]->link()) cables_[5]->send(f);
    });
    ge0.attach(ge0_link_.get());
    ge0_link_->on_start = [this] { cables_[5]->start(); };
  }
  // The low three bits of these eight addresses become bits 6 to 8 of the register address;
  // address 31, attached below, holds the page.
  for (unsigned a = 0x10; a < 0x18; a++) {
    mdio_targets_.push_back(std::make_unique<SwitchMdio>(*this, a));
    bus.attach(a, mdio_targets_.back().get());
  }
  mdio_targets_.push_back(std::make_unique<SwitchMdio>(*this, 31));
  bus.attach(31, mdio_targets_.back().get());
  reset();
}

BuiltinSwitch::~BuiltinSwitch() = default;

void BuiltinSwitch::reset() {
  regs_.clear();
  written_.clear();
  vtu_.clear();
  table_.clear();
  for (auto &c : live_) c = {};
  for (auto &c : latched_) c = {};
  regs_[0] = cfg_.version << 8;
  page_ = 0;
  memset(phy_written_, 0, sizeof phy_written_);
  // No register address built from a 9-bit page can equal ~0u, so neither half-word latch matches
  // until it is filled.
  latch_addr_ = pending_addr_ = ~0u;
  for (auto &p : phys_) p->power_on();
}

bool BuiltinSwitch::phy4_to_ge0() const { return cfg_.version == 1 || (reg(0x08) & (1u << 28)); }

// Only accesses through the MDIO control register take the swap into account; port_status and
// port_up index phys_ by port directly.
PhyModel *BuiltinSwitch::phy_at(unsigned addr) const {
  if (addr > 4) return nullptr;
  // GMAC configuration bit 7 swaps PHYs 0 and 4 (AR934x).
  if (cfg_.version == 2 && (gmac_config_.word(0) & 0x80)) addr = addr == 0 ? 4 : addr == 4 ? 0 : addr;
  return phys_[addr].get();
}

uint32_t BuiltinSwitch::reg(uint32_t addr) const {
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

uint32_t BuiltinSwitch::port_status(unsigned p) const {
  uint32_t v = reg(status_reg(p));
  // Bit 9 makes the port follow its PHY; without it, and for port 0, the written value is what
  // reads back.
  if (p == 0 || !(v & 0x200)) return v;
  PhyModel *phy = phys_[p - 1].get();
  // The link, duplex and speed bits are rebuilt from the PHY: 0x200 reads as 0x341 at 100 Mbit/s
  // full duplex, and as 0x200 without link.
  v &= ~0x14fu;
  if (phy->link()) {
    v |= 0x100 | (phy->full_duplex() ? 0x40 : 0) | (phy->speed() == 1000 ? 2u : phy->speed() == 100 ? 1u : 0u);
  }
  return v;
}

uint32_t BuiltinSwitch::mib_read(uint32_t addr) {
  // Address 0x2023c is port 2, offset 0x3c, word 15 of its table.
  unsigned p = (addr - 0x20000) / 0x100, off = (addr - 0x20000) % 0x100;
  if (p >= kMaxPorts || off / 4 >= latched_[p].words.size()) return 0;
  // Reading takes the captured count.
  uint64_t &w = latched_[p].words[off / 4];
  uint32_t v = uint32_t(w);
  w = 0;
  return v;
}

uint32_t BuiltinSwitch::read32(uint32_t addr) {
  uint32_t v;
  if (addr >= 0x20000 && addr < 0x20000 + 0x100 * 7)
    v = mib_read(addr);
  else if (addr >= kPortStatus && addr < 0x700 && (addr & 0xff) == 0)
    v = port_status(addr / 0x100 - 1);
  else
    v = reg(addr);
  if (trace_) fprintf(trace_, "switch reg 0x%05x read 0x%08x\n", addr, v);
  return v;
}

// written_ keeps the raw value for info(), while regs_ keeps what reads back. Commands finish
// within the call, so their busy or start bits are stored as 0 and a polling driver sees them
// done.
void BuiltinSwitch::write32(uint32_t addr, uint32_t value) {
  if (trace_) fprintf(trace_, "switch reg 0x%05x write 0x%08x\n", addr, value);
  written_[addr] = value;
  switch (addr) {
    case 0x00:
      // The soft reset is done at once.
      if (value & 0x80000000u) {
        table_.clear();
        vtu_.clear();
      }
      regs_[0] = cfg_.version << 8 | (value & 0xff);
      return;
    case kVtu: {
      unsigned op = value & 7, vid = (value >> 16) & 0xfff;
      if (op == 1) vtu_.clear();
      // The data register must be written before this command. With 0x81f there, writing
      // 0x0005000a gives VLAN 5 the members 0x1f and reads back as 0x00050002; without bit 11 in
      // the data the VLAN is removed.
      if (op == 2) {
        uint32_t data = reg(kVtuData);
        if (data & 0x800)
          vtu_[vid] = uint16_t(data & 0x3ff);
        else
          vtu_.erase(vid);
      }
      regs_[addr] = value & ~8u;
      return;
    }
    case kMibFunc:
      // Operation 3 moves the live counts onto the latched ones and zeroes them, so no frame is
      // captured twice; operation 1 discards both sets.
      if (((value >> 24) & 7) == 3) {
        for (unsigned p = 0; p < kMaxPorts; p++) {
          for (size_t i = 0; i < live_[p].words.size(); i++) latched_[p].words[i] += live_[p].words[i];
          live_[p] = {};
        }
      } else if (((value >> 24) & 7) == 1) {
        for (auto &c : live_) c = {};
        for (auto &c : latched_) c = {};
      }
      regs_[addr] = value & ~(1u << 17);
      return;
    case kMdioCtrl: {
      uint32_t v = value & ~0x80000000u;
      if (value & 0x80000000u) {
        // 0x88220000 starts a read of PHY 1, register 2; the answer replaces the low 16 bits, and
        // an absent PHY answers 0xffff.
        unsigned a = (value >> 21) & 0x1f, r = (value >> 16) & 0x1f;
        PhyModel *phy = phy_at(a);
        if (value & (1u << 27)) {
          v = (v & 0xffff0000u) | (phy ? phy->read(r) : 0xffff);
        } else if (phy) {
          phy->write(r, uint16_t(value));
          if (a < 5) phy_written_[a][r] = uint16_t(value);
        }
      }
      regs_[addr] = v;
      return;
    }
    default:
      regs_[addr] = value;
  }
}

uint16_t BuiltinSwitch::mdio_read(unsigned addr, unsigned r) {
  if (addr == 31) return r == 16 ? page_ : 0;
  // Page 1, MDIO address 0x14 and register 2 or 3 give 0x200 | 0x100 | 4 = 0x304; bit 0 of r picks
  // the half.
  uint32_t a = uint32_t(page_) << 9 | (addr & 7) << 6 | (r & 0x1e) << 1;
  // The even register reads all 32 bits and keeps them for the odd one. Reading a MIB word clears
  // it, so a second read32 for the high half would return 0.
  if (!(r & 1)) {
    latch_addr_ = a;
    latch_ = read32(a);
    return uint16_t(latch_);
  }
  if (latch_addr_ == a) return uint16_t(latch_ >> 16);
  return uint16_t(read32(a) >> 16);
}

void BuiltinSwitch::mdio_write(unsigned addr, unsigned r, uint16_t value) {
  if (addr == 31) {
    if (r == 16) page_ = value & 0x1ff;
    return;
  }
  uint32_t a = uint32_t(page_) << 9 | (addr & 7) << 6 | (r & 0x1e) << 1;
  // The high half only waits here; nothing reaches the register until the low half of the same
  // address is written.
  if (r & 1) {
    pending_addr_ = a;
    pending_hi_ = value;
    return;
  }
  // The low half completes the write.
  uint32_t hi = pending_addr_ == a ? pending_hi_ : reg(a) >> 16;
  // The held high half serves one write only. A low half without a matching high one keeps the
  // upper 16 bits the register has.
  pending_addr_ = ~0u;
  write32(a, uint32_t(hi) << 16 | value);
}

bool BuiltinSwitch::port_enabled(unsigned p) const {
  if (p >= 6) return false;
  if (p == 5 && phy4_to_ge0()) return false;
  return reg(0x104 + 0x100 * p) != 0;
}

uint32_t BuiltinSwitch::port_members(unsigned p) const {
  if (cfg_.version == 1) return (reg(0x108 + 0x100 * p) >> 16) & 0x3f;
  return (reg(0x10c + 0x100 * p) >> 16) & 0x3f;
}

// Port 0's register decides for all ports, whichever one is asked about.
bool BuiltinSwitch::vlan_mode(unsigned) const {
  uint32_t w = cfg_.version == 1 ? reg(0x108) : reg(0x10c);
  return (w >> 30) == 3;
}

unsigned BuiltinSwitch::port_default_vid(unsigned p) const {
  if (cfg_.version == 1) return reg(0x108 + 0x100 * p) & 0xfff;
  return (reg(0x108 + 0x100 * p) >> 16) & 0xfff;
}

bool BuiltinSwitch::vlan_members(unsigned vid, uint32_t &members) const {
  auto it = vtu_.find(vid);
  if (it == vtu_.end()) return false;
  members = it->second;
  return true;
}

bool BuiltinSwitch::egress_tagged(unsigned out, unsigned) const {
  return ((reg(0x104 + 0x100 * out) >> 8) & 3) == 2;
}

bool BuiltinSwitch::port_up(unsigned p) const {
  if (p == 0) return true;
  return cables_[p] && phys_[p - 1]->link();
}

void BuiltinSwitch::port_output(unsigned p, const std::vector<uint8_t> &frame) {
  if (p == 0) {
    cpu_link_->to_mac(frame);
    return;
  }
  if (cables_[p]) cables_[p]->send(frame);
}

std::string BuiltinSwitch::info() const {
  std::ostringstream o;
  o << "model: builtin-switch version " << cfg_.version << "\n";
  for (unsigned p = 0; p < 6; p++) {
    bool up = p == 0 ? true : phys_[p - 1]->link();
    o << "port " << p << ": link=" << (up ? "up" : "down");
    if (up && p)
      o << " speed=" << phys_[p - 1]->speed() << " duplex=" << (phys_[p - 1]->full_duplex() ? "full" : "half");
    o << " in=" << frames_in_[p] << " out=" << frames_out_[p] << "\n";
  }
  o << "vlans:";
  for (auto &[vid, m] : vtu_) {
    char b[32];
    snprintf(b, sizeof b, " %u=0x%02x", vid, m);
    o << b;
  }
  o << "\naddresses:";
  for (auto &e : table_) {
    char b[40];
    snprintf(b, sizeof b, " %02x:%02x:%02x:%02x:%02x:%02x@%u", e.mac[0], e.mac[1], e.mac[2], e.mac[3], e.mac[4],
             e.mac[5], e.port);
    o << b;
  }
  o << "\nregisters:";
  for (auto &[a, v] : written_) {
    char b[32];
    snprintf(b, sizeof b, " 0x%x=0x%x", a, v);
    o << b;
  }
  o << "\nphys:";
  for (unsigned i = 0; i < 5; i++) {
    char b[48];
    // Registers 0 and 4 as the driver left them (0 without the self-clearing reset).
    snprintf(b, sizeof b, " %u:0=0x%04x,4=0x%04x", i, phy_written_[i][0], phy_written_[i][4]);
    o << b;
  }
  o << "\n";
  return o.str();
}

}  // namespace emu
