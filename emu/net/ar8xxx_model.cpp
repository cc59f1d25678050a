/*
 * Turns 16-bit MDIO accesses into 32-bit register accesses and applies them to the state that
 * steers frame forwarding. mdio_read and mdio_write join halves through the page, the read latch
 * and the parked write half, then call read32 and write32, which run table and counter commands at
 * once. Frames enter through ingress() from the cables or, via from_cpu, from the CPU links, and
 * leave through port_output. The forwarding overrides work from regs_ and vtu_ at each call, so a
 * completed register write shows in their next answer.
 */
#include "net/ar8xxx_model.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "net/gmac.h"

namespace emu {

namespace {

// Carries its own bus address into the shared switch object, since the address supplies bits 6-8
// of the register address. The switch owns these adapters through targets_, so the reference stays
// valid for their lifetime.
class Ar8xxxMdio : public MdioTarget {
 public:
  Ar8xxxMdio(Ar8xxxSwitch &s, unsigned addr) : s_(s), addr_(addr) {}
  uint16_t read(unsigned reg) override { return s_.mdio_read(addr_, reg); }
  void write(unsigned reg, uint16_t v) override { s_.mdio_write(addr_, reg, v); }

 private:
  Ar8xxxSwitch &s_;
  unsigned addr_;
};

// The last return covers ar8337; in phy_id_of the fall-through value belongs to ar8216 instead.
uint8_t version_of(const std::string &m) {
  if (m == "ar8216") return 0x01;
  if (m == "ar8236") return 0x03;
  if (m == "ar8316") return 0x10;
  if (m == "ar8327") return 0x12;
  return 0x13;
}

uint16_t phy_id_of(const std::string &m) {
  if (m == "ar8327") return 0xd034;
  if (m == "ar8337") return 0xd036;
  if (m == "ar8316") return 0xd042;
  if (m == "ar8236") return 0xd043;
  return 0xd033;
}

}  // namespace

Ar8xxxSwitch::Ar8xxxSwitch(SocHost &host, uint64_t cpu_hz, const Ar8xxxConfig &cfg, MdioBus &bus, Gmac *cpu_mac,
                           Gmac *cpu6_mac, std::vector<NetBackend *> cables, FILE *trace)
    : host_(host), cfg_(cfg), trace_(trace), cables_(std::move(cables)) {
  // Seven slots let the cable table be indexed by port number up to 6, however short the caller's
  // list was.
  cables_.resize(7, nullptr);
  const uint64_t per_ms = cpu_hz / 1000;
  bool gig = cfg.model != "ar8216" && cfg.model != "ar8236";
  for (unsigned i = 0; i < 5; i++) {
    PhyConfig pc;
    pc.addr = i;
    pc.id = 0x004d0000u | phy_id_of(cfg.model);
    pc.gigabit = gig;
    pc.mmd7_8000 = cfg.eee ? 0x6 : 0;
    phys_.push_back(std::make_unique<PhyModel>(host, pc, per_ms));
    PhyModel *raw = phys_.back().get();
    bus.attach(i, raw);
    NetBackend *be = cables_[i + 1];
    // A port without a cable keeps its PHY on the bus with the wire down, so it still answers MDIO
    // reads.
    if (!be) {
      raw->set_wire(false);
      continue;
    }
    raw->set_wire(be->link());
    // The raw pointer survives growth of phys_, because the vector moves the unique_ptrs and not
    // the PHY objects.
    be->on_link_change([raw](bool up) { raw->set_wire(up); });
    unsigned port = i + 1;
    be->set_receiver([this, port](const std::vector<uint8_t> &f) { ingress(port, f); });
  }
  if (cpu_mac) {
    cpu_link_ = std::make_unique<SwitchCpuLink>(host, cfg.id.empty() ? cfg.model + ".cpu" : cfg.id, cpu_hz,
                                                [this](const std::vector<uint8_t> &f) { from_cpu(0, f); });
    cpu_mac->attach(cpu_link_.get());
    // The cables' back ends are started from this hook and not during construction; Gmac calls
    // start() on its back end only the first time its receiver is switched on.
    cpu_link_->on_start = [this] {
      for (NetBackend *be : cables_)
        if (be) be->start();
    };
  }
  if (cpu6_mac && big()) {
    cpu6_link_ = std::make_unique<SwitchCpuLink>(host, cfg.model + ".cpu6", cpu_hz,
                                                 [this](const std::vector<uint8_t> &f) { from_cpu(6, f); });
    cpu6_mac->attach(cpu6_link_.get());
  }
  for (unsigned a = 0x10; a <= 0x18; a++) {
    targets_.push_back(std::make_unique<Ar8xxxMdio>(*this, a));
    bus.attach(a, targets_.back().get());
  }
  // Port p's counter block begins at mib_base_ + p * mib_stride_: on an AR8327, port 2's is at
  // 0x1200.
  if (big())
    mib_base_ = 0x1000, mib_stride_ = 0x100;
  else if (short_mib())
    mib_base_ = 0x19000, mib_stride_ = 0xa0;
  else
    mib_base_ = 0x20000, mib_stride_ = 0x100;
  reset();
}

Ar8xxxSwitch::~Ar8xxxSwitch() = default;

void Ar8xxxSwitch::reset() {
  regs_.clear();
  written_.clear();
  vtu_.clear();
  table_.clear();
  for (auto &c : live_) c = {};
  for (auto &c : latched_) c = {};
  // The identifier must be put back after regs_.clear(); an AR8327 with rev 2 reads 0x1202.
  regs_[0] = uint32_t(version_of(cfg_.model)) << 8 | (cfg_.rev & 0xff);
  page_ = 0;
  // All ones cannot equal an address built from page, device and register, whose maximum is
  // 0x3fffc, so it marks both the latch and the parked half as empty.
  latch_addr_ = half_addr_ = ~0u;
  for (auto &p : phys_) p->power_on();
}

// Returns the stored value, 0 if never set, without the trace, the computed port status or the
// clearing of counters that read32 brings.
uint32_t Ar8xxxSwitch::reg(uint32_t addr) const {
  auto it = regs_.find(addr);
  return it == regs_.end() ? 0 : it->second;
}

bool Ar8xxxSwitch::header_on() const { return !big() && (reg(0x104) & (1u << 11)); }

void Ar8xxxSwitch::from_cpu(unsigned port, const std::vector<uint8_t> &f) {
  if (port == 0 && header_on()) {
    // Two header bytes plus a 14-byte Ethernet header make 16; anything shorter is dropped. The
    // header is stripped without being read, so its contents do not influence forwarding.
    if (f.size() < 16) return;
    ingress(0, std::vector<uint8_t>(f.begin() + 2, f.end()));
    return;
  }
  ingress(port, f);
}

// Ports 1-5 with bit 9 set report the PHY's state; the others return what was written. The mask
// first removes the software's own link, speed, duplex and pause bits. On an AR8327, a stored
// 0x200 reads 0xf42 at 1000 full duplex and 0x200 with the link down.
uint32_t Ar8xxxSwitch::port_status(unsigned p) const {
  uint32_t v = reg(status_reg(p));
  if (p == 0 || p == 6 || p > 5 || !(v & 0x200)) return v;
  PhyModel *phy = phys_[p - 1].get();
  v &= ~0xd4fu;
  if (phy->link()) {
    v |= 0x100 | (phy->full_duplex() ? 0x40 : 0) | (phy->speed() == 1000 ? 2u : phy->speed() == 100 ? 1u : 0u);
    if (big()) v |= 0xc00;  // the partner's pause, both ways
  }
  return v;
}

uint32_t Ar8xxxSwitch::mib_read(uint32_t addr) {
  unsigned p = (addr - mib_base_) / mib_stride_, off = (addr - mib_base_) % mib_stride_;
  if (p >= kMaxPorts) return 0;
  SwitchPortCounters &c = latched_[p];
  // Reading a counter clears it. Only the latched copy is touched, so frames counted since the
  // last capture command do not show yet.
  auto take = [&](unsigned long_off) -> uint32_t {
    if (long_off / 4 >= c.words.size()) return 0;
    uint32_t v = uint32_t(c.words[long_off / 4]);
    c.words[long_off / 4] = 0;
    return v;
  };
  if (!short_mib()) return take(off);
  // The short table has no 1518-byte bins: they count as the largest.
  if (off < 0x30) return take(off);
  if (off == 0x30) return take(0x30) + take(0x34);
  // One merged pair shifts the following counters by a word, so short offset 0x34 is long offset
  // 0x38; after the second pair the shift is two words.
  if (off < 0x74) return take(off + 4);
  if (off == 0x74) return take(0x78) + take(0x7c);
  return take(off + 8);
}

uint32_t Ar8xxxSwitch::read32(uint32_t addr) {
  uint32_t v;
  if (addr >= mib_base_ && addr < mib_base_ + mib_stride_ * num_ports())
    v = mib_read(addr);
  else if (!big() && addr >= 0x100 && addr < 0x700 && (addr & 0xff) == 0)
    v = port_status(addr / 0x100 - 1);
  else if (big() && addr >= 0x7c && addr < 0x7c + 4 * 7)
    v = port_status((addr - 0x7c) / 4);
  else
    v = reg(addr);
  if (trace_) fprintf(trace_, "switch reg 0x%05x read 0x%08x\n", addr, v);
  return v;
}

// Loads the next address entry into the three data registers. MAC 00:11:22:33:44:55 on port 3
// gives 0x44550006, 0x00112233 and 0xf0008. Past the end all three become zero, which tells the
// reader that the walk is over.
void Ar8xxxSwitch::atu_step() {
  uint32_t w0 = 0, w1 = 0, w2 = 0;
  if (walk_pos_ < table_.size()) {
    const Entry &e = table_[walk_pos_++];
    w0 = uint32_t(e.mac[4]) << 24 | uint32_t(e.mac[5]) << 16 | 6;
    w1 = uint32_t(e.mac[0]) << 24 | uint32_t(e.mac[1]) << 16 | uint32_t(e.mac[2]) << 8 | e.mac[3];
    w2 = 0xf0000u | (1u << e.port);
  }
  regs_[0x50] = w0;
  regs_[0x54] = w1;
  regs_[0x58] = w2;
}

void Ar8xxxSwitch::write32(uint32_t addr, uint32_t value) {
  if (trace_) fprintf(trace_, "switch reg 0x%05x write 0x%08x\n", addr, value);
  // Keeps the raw value for info(), even where the register ignores it or stores it with bits
  // cleared.
  written_[addr] = value;
  if (addr == 0) return;  // the identifier is read-only
  uint32_t mib_func = big() ? 0x34 : 0x80;
  if (addr == mib_func) {
    unsigned op = (value >> 24) & 7;
    if (op == 3) {
      for (unsigned p = 0; p < kMaxPorts; p++) {
        // Capture adds to the latched counts, so two captures without a read between them lose
        // nothing.
        for (size_t i = 0; i < live_[p].words.size(); i++) latched_[p].words[i] += live_[p].words[i];
        live_[p] = {};
      }
    } else if (op == 1) {
      for (auto &c : live_) c = {};
      for (auto &c : latched_) c = {};
    }
    // The command has already finished, so its busy bit is stored as clear and a polling driver
    // stops at its first read. The table commands below do likewise.
    regs_[addr] = value & ~(1u << 17);
    return;
  }
  if (!big()) {
    if (addr == 0x40) {
      unsigned op = value & 7, vid = (value >> 16) & 0xfff;
      if (op == 1) vtu_.clear();
      if (op == 2) {
        // The data word must be in 0x44 before the command arrives. With 0x823 there, writing
        // 0x5000a to 0x40 gives VLAN 5 the member mask 0x23, ports 0, 1 and 5; without bit 11 the
        // VLAN is removed.
        uint32_t data = reg(0x44);
        if (data & 0x800)
          vtu_[vid] = data & 0x3ff;
        else
          vtu_.erase(vid);
      }
      regs_[addr] = value & ~8u;
      return;
    }
    if (addr == 0x50) {
      unsigned op = value & 7;
      bool busy = value & 8;
      regs_[addr] = value & ~8u;
      // Operation 6 without the busy bit rewinds the walk; with it, the walk advances one entry.
      // The store above must come first, because atu_step overwrites this same register with its
      // result.
      if (op == 6 && !busy) walk_pos_ = 0;
      if (op == 6 && busy) atu_step();
      if (op == 1 && busy) flush_table();
      if (op == 5 && busy) {
        unsigned port = (value >> 8) & 0xf;
        table_.erase(std::remove_if(table_.begin(), table_.end(), [port](const Entry &e) { return e.port == port; }),
                     table_.end());
      }
      return;
    }
  } else {
    if (addr == 0x614) {
      unsigned op = value & 7, vid = (value >> 16) & 0xfff;
      if (op == 1) vtu_.clear();
      // The word is kept undecoded, because vlan_members and egress_tagged both need its per-port
      // codes.
      if (op == 2) vtu_[vid] = reg(0x610);
      regs_[addr] = value & ~0x80000000u;
      return;
    }
    if (addr == 0x60c) {
      unsigned op = value & 0xf;
      if (op == 1) flush_table();
      if (op == 5) {
        unsigned port = (value >> 8) & 0xf;
        table_.erase(std::remove_if(table_.begin(), table_.end(), [port](const Entry &e) { return e.port == port; }),
                     table_.end());
      }
      regs_[addr] = value & ~0x80000000u;
      return;
    }
  }
  regs_[addr] = value;
}

uint16_t Ar8xxxSwitch::mdio_read(unsigned addr, unsigned r) {
  if (addr == 0x18) return r == 0 ? page_ : 0;
  // Page, low three device bits and register pair form the address: page 3, device 0x11, registers
  // 0x10 and 0x11 reach 0x660.
  uint32_t a = uint32_t(page_) << 9 | (addr & 7) << 6 | (r & 0x1e) << 1;
  if (!(r & 1)) {
    latch_addr_ = a;
    // The low half reads the whole register once and the high half then comes from the latch.
    // Reading a clear-on-read counter separately for each half would lose the upper bits.
    latch_ = read32(a);
    return uint16_t(latch_);
  }
  if (latch_addr_ == a) return uint16_t(latch_ >> 16);
  return uint16_t(read32(a) >> 16);
}

void Ar8xxxSwitch::mdio_write(unsigned addr, unsigned r, uint16_t value) {
  if (addr == 0x18) {
    if (r == 0) page_ = value & 0x1ff;
    return;
  }
  uint32_t a = uint32_t(page_) << 9 | (addr & 7) << 6 | (r & 0x1e) << 1;
  bool high = r & 1;
  // The second half of a pair completes the write, in either order.
  if (half_addr_ == a && half_high_ != high) {
    // Writing 0x1234 to the even register and 0x5678 to the odd one yields 0x56781234.
    uint32_t v = high ? uint32_t(value) << 16 | half_value_ : uint32_t(half_value_) << 16 | value;
    half_addr_ = ~0u;
    write32(a, v);
    return;
  }
  // A first half is only parked. A half for another address, or the same half again, replaces it,
  // and the replaced one never reaches write32.
  half_addr_ = a;
  half_high_ = high;
  half_value_ = value;
}

bool Ar8xxxSwitch::port_enabled(unsigned p) const {
  if (p >= num_ports()) return false;
  if (big()) return true;
  return (reg(0x100 * (p + 1) + 4) & 7) != 0;
}

uint32_t Ar8xxxSwitch::port_members(unsigned p) const {
  if (big()) return reg(0x660 + 12 * p) & 0x7f;
  if (cfg_.model == "ar8236") return (reg(0x100 * (p + 1) + 12) >> 16) & 0x7f;
  return (reg(0x100 * (p + 1) + 8) >> 16) & 0x1ff;
}

// Only mode 3 counts as VLAN mode; the other three values give false. The AR8236 keeps this field
// one register further on than the AR8216 and AR8316.
bool Ar8xxxSwitch::vlan_mode(unsigned p) const {
  if (big()) return ((reg(0x660 + 12 * p) >> 8) & 3) == 3;
  if (cfg_.model == "ar8236") return (reg(0x100 * (p + 1) + 12) >> 30) == 3;
  return (reg(0x100 * (p + 1) + 8) >> 30) == 3;
}

unsigned Ar8xxxSwitch::port_default_vid(unsigned p) const {
  if (big()) return reg(0x420 + 8 * p) & 0xfff;
  if (cfg_.model == "ar8236") return (reg(0x100 * (p + 1) + 8) >> 16) & 0xfff;
  return reg(0x100 * (p + 1) + 8) & 0xfff;
}

// Returns false and leaves members untouched for a VLAN that was not loaded. The larger chips hold
// two bits per port from bit 4, where 3 means not a member: 0x3ff60 gives members 0x3, with port 0
// tagged and port 1 not.
bool Ar8xxxSwitch::vlan_members(unsigned vid, uint32_t &members) const {
  auto it = vtu_.find(vid);
  if (it == vtu_.end()) return false;
  if (!big()) {
    members = it->second;
    return true;
  }
  members = 0;
  for (unsigned i = 0; i < 7; i++)
    if (((it->second >> (4 + 2 * i)) & 3) != 3) members |= 1u << i;
  return true;
}

bool Ar8xxxSwitch::egress_tagged(unsigned out, unsigned vid) const {
  if (big()) {
    auto it = vtu_.find(vid);
    return it != vtu_.end() && ((it->second >> (4 + 2 * out)) & 3) == 2;
  }
  // Here tagging is a property of the port alone, and the VLAN id plays no part.
  return ((reg(0x100 * (out + 1) + 4) >> 8) & 3) == 2;
}

// CPU ports count as up once a MAC is wired to them; the others need both a cable and PHY link.
bool Ar8xxxSwitch::port_up(unsigned p) const {
  if (p == 0) return cpu_link_ != nullptr;
  if (p == 6) return cpu6_link_ != nullptr;
  return cables_[p] && phys_[p - 1]->link();
}

void Ar8xxxSwitch::port_output(unsigned p, const std::vector<uint8_t> &frame) {
  if (p == 0) {
    if (!cpu_link_) return;
    if (header_on()) {
      std::vector<uint8_t> f;
      f.reserve(frame.size() + 2);
      // The header names the port the frame came in on: one from port 3 is prefixed with 0x03
      // 0x80.
      f.push_back(uint8_t(ingress_port_ & 7));
      f.push_back(0x80);
      f.insert(f.end(), frame.begin(), frame.end());
      cpu_link_->to_mac(f);
      return;
    }
    cpu_link_->to_mac(frame);
    return;
  }
  if (p == 6) {
    if (cpu6_link_) cpu6_link_->to_mac(frame);
    return;
  }
  if (cables_[p]) cables_[p]->send(frame);
}

// Gives -1 when the port's receive side is not mirrored, otherwise the raw four-bit destination
// field shared by all ports.
int Ar8xxxSwitch::mirror_rx_to(unsigned p) const {
  if (big()) return (reg(0x660 + 12 * p) & (1u << 25)) ? int((reg(0x620) >> 4) & 0xf) : -1;
  return (reg(0x100 * (p + 1) + 4) & (1u << 17)) ? int((reg(0x78) >> 4) & 0xf) : -1;
}

int Ar8xxxSwitch::mirror_tx_to(unsigned p) const {
  // The transmit flag has a register of its own here, while the smaller chips keep it beside the
  // receive flag.
  if (big()) return (reg(0x974 + 8 * p) & (1u << 16)) ? int((reg(0x620) >> 4) & 0xf) : -1;
  return (reg(0x100 * (p + 1) + 4) & (1u << 16)) ? int((reg(0x78) >> 4) & 0xf) : -1;
}

// Reads the members directly and not through read32, so a dump neither clears counters nor adds
// trace lines. VLAN words print as stored: member masks on the smaller chips, per-port codes on
// the larger.
std::string Ar8xxxSwitch::info() const {
  std::ostringstream o;
  o << "model: " << cfg_.model << " rev " << cfg_.rev << "\n";
  for (unsigned p = 0; p < num_ports(); p++) {
    bool up = port_up(p);
    o << "port " << p << ": link=" << (up ? "up" : "down");
    if (up && p >= 1 && p <= 5)
      o << " speed=" << phys_[p - 1]->speed() << " duplex=" << (phys_[p - 1]->full_duplex() ? "full" : "half");
    o << " in=" << frames_in_[p] << " out=" << frames_out_[p] << "\n";
  }
  o << "vlans:";
  for (auto &[vid, m] : vtu_) {
    char b[32];
    snprintf(b, sizeof b, " %u=0x%x", vid, m);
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
  o << "\n";
  return o.str();
}

}  // namespace emu
