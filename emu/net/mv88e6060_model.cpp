/*
 * Models a Marvell switch whose ports are driven by their own registers: register 4 holds the
 * state and trailer bit, register 6 the address database and the map of reachable ports. Frames
 * from cables enter port_ingress, which learns the source, picks the output ports and hands them
 * to port_output. Frames from the MAC enter from_cpu, which takes the same path unless trailers
 * are on, when the trailer chooses the ports directly. The MDIO side changes the same registers,
 * so a write affects the next frame.
 */
#include "net/mv88e6060_model.h"

#include <algorithm>
#include <sstream>

#include "net/gmac.h"

namespace emu {

namespace {

// Binds one bus address to a port number or kGlobal, so the switch's register code need not know
// where the model sits on the bus.
class MvMdio : public MdioTarget {
 public:
  MvMdio(Mv88e6060Switch &s, unsigned target) : s_(s), target_(target) {}
  uint16_t read(unsigned reg) override { return s_.mdio_read(target_, reg); }
  void write(unsigned reg, uint16_t v) override { s_.mdio_write(target_, reg, v); }

 private:
  Mv88e6060Switch &s_;
  unsigned target_;
};

// The PHYs' identifier: one that no PHY driver of the kernel claims, so
// they are driven by the generic one.
constexpr uint32_t kPhyId = 0x01410c80;

}  // namespace

Mv88e6060Switch::Mv88e6060Switch(SocHost &host, uint64_t cpu_hz, const Mv88e6060Config &cfg, MdioBus &bus,
                                 Gmac *cpu_mac, std::vector<NetBackend *> cables)
    : host_(host), cfg_(cfg), cycles_per_ms_(cpu_hz / 1000), cables_(std::move(cables)) {
  cables_.resize(7, nullptr);
  // With base 0 the 88E6060 has PHYs at 0-4, ports at 8-13 and globals at 15; the 88E6063 has them
  // at 16-20, 24-30 and 31.
  unsigned phy_base = big() ? 16 : cfg.base, port_base = big() ? 24 : cfg.base + 8,
           global = big() ? 31 : cfg.base + 15;
  for (unsigned i = 0; i < 5; i++) {
    PhyConfig pc;
    pc.addr = phy_base + i;
    pc.id = kPhyId;
    pc.gigabit = false;
    phys_.push_back(std::make_unique<PhyModel>(host, pc, cycles_per_ms_));
    // The callback below captures this pointer, not a reference into phys_, which may move its
    // elements as it grows; the PhyModel itself stays put on the heap.
    PhyModel *raw = phys_.back().get();
    bus.attach(phy_base + i, raw);
    NetBackend *be = cables_[i];
    if (!be) {
      raw->set_wire(false);
      continue;
    }
    raw->set_wire(be->link());
    be->on_link_change([raw](bool up) { raw->set_wire(up); });
    be->set_receiver([this, i](const std::vector<uint8_t> &f) { port_ingress(i, f); });
  }
  for (unsigned p = 0; p < num_ports(); p++) {
    targets_.push_back(std::make_unique<MvMdio>(*this, p));
    bus.attach(port_base + p, targets_.back().get());
  }
  targets_.push_back(std::make_unique<MvMdio>(*this, kGlobal));
  bus.attach(global, targets_.back().get());
  if (cpu_mac) {
    cpu_link_ = std::make_unique<SwitchCpuLink>(host, cfg.id.empty() ? cfg.model + ".cpu" : cfg.id, cpu_hz,
                                                [this](const std::vector<uint8_t> &f) { from_cpu(f); });
    cpu_mac->attach(cpu_link_.get());
    // Passes a start of the CPU link on to the cabled back ends.
    cpu_link_->on_start = [this] {
      for (NetBackend *be : cables_)
        if (be) be->start();
    };
  }
  reset();
}

Mv88e6060Switch::~Mv88e6060Switch() = default;

void Mv88e6060Switch::switch_reset() {
  // Every port forwards to every other and no trailers are used.
  uint16_t all = uint16_t((1u << num_ports()) - 1);
  for (unsigned p = 0; p < num_ports(); p++) {
    port_regs_[p][4] = 0x0003;
    // The high four bits give the port its own database, the low bits a map without itself: port 2
    // of six gets 0x203b.
    port_regs_[p][6] = uint16_t(p << 12 | (all & ~(1u << p)));
    port_regs_[p][11] = uint16_t(1u << p);
  }
  flush_table();
  atu_.clear();
}

void Mv88e6060Switch::reset() {
  for (auto &r : port_regs_) std::fill(std::begin(r), std::end(r), 0);
  std::fill(std::begin(globals_), std::end(globals_), 0);
  // Set here and not in switch_reset, so a reset by register write leaves the identifier alone.
  uint16_t id = cfg_.rev >= 0 ? uint16_t(cfg_.rev) : big() ? 0x1530 : 0x0601;
  for (unsigned p = 0; p < num_ports(); p++) port_regs_[p][3] = id;
  switch_reset();
  resetting_ = false;
  reset_until_ = 0;
  for (auto &c : live_) c = {};
  for (auto &p : phys_) p->power_on();
}

// The time comparison ends the busy state; resetting_ stays set. With reset_stuck, the first reset
// by register write stays busy until reset().
bool Mv88e6060Switch::reset_busy() const {
  if (!resetting_) return false;
  return cfg_.reset_stuck || host_.now() < reset_until_;
}

uint16_t Mv88e6060Switch::port_status(unsigned p) const {
  bool link = p < 5 ? phys_[p]->link() : (p == kCpuPort && cpu_link_);
  // Bits 8, 9 and 12-15 are computed: a link gives 0x1300, or 0xd300 with flow. The PHY's resolved
  // speed is not consulted.
  uint16_t v = port_regs_[p][0] & ~0xf300u;
  if (link) {
    v |= 0x1000 | 0x0100 | 0x0200;
    if (cfg_.flow) v |= 0xc000;
  }
  return v;
}

uint16_t Mv88e6060Switch::mdio_read(unsigned target, unsigned reg) {
  reg &= 31;
  if (target == kGlobal) {
    if (reg == 0) {
      // The models signal with opposite senses: the 88E6063 sets bit 15 while busy, the 88E6060
      // sets bit 11 once done.
      uint16_t v = globals_[0] & ~0x8800u;
      bool busy = reset_busy();
      if (big())
        v |= busy ? 0x8000 : 0;
      else
        v |= busy ? 0 : 0x0800;
      return v;
    }
    return globals_[reg];
  }
  if (reg == 0) return port_status(target);
  return port_regs_[target][reg];
}

void Mv88e6060Switch::mdio_write(unsigned target, unsigned reg, uint16_t value) {
  reg &= 31;
  if (target == kGlobal) {
    globals_[reg] = value;
    // The registers and learnt addresses are reset at once; only the completion bit waits, for one
    // emulated millisecond.
    if (reg == 10 && value == 0xa130) {
      switch_reset();
      resetting_ = true;
      reset_until_ = host_.now() + cycles_per_ms_;
    }
    return;
  }
  // Status is computed on read and the identifier is fixed, so writes to both are dropped.
  if (reg == 0 || reg == 3) return;
  port_regs_[target][reg] = value;
}

bool Mv88e6060Switch::port_up(unsigned p) const {
  if (p < 5) return phys_[p]->link();
  return p == kCpuPort && cpu_link_ != nullptr;
}

void Mv88e6060Switch::port_ingress(unsigned p, const std::vector<uint8_t> &frame) {
  if (frame.size() < 14 || !port_enabled(p) || !port_up(p)) return;
  auto mac = [](const uint8_t *m) {
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) v = v << 8 | m[i];
    return v;
  };
  unsigned db = port_regs_[p][6] >> 12;
  // Counts the size on the wire, padded to 60 bytes plus 4 of check sequence: a 42-byte frame
  // counts as 64.
  count_rx(p, std::max<size_t>(frame.size(), 60) + 4, frame.data());
  // Group addresses are not learnt as sources; a station seen on another port in the same database
  // moves there.
  if (!(frame[6] & 1)) atu_[{db, mac(frame.data() + 6)}] = p;
  uint32_t out = port_members(p) & ~(1u << p);
  if (!(frame[0] & 1)) {
    // A known address narrows the map to one port. If that port is outside the map or is p itself,
    // nothing is left and the frame is dropped.
    auto it = atu_.find({db, mac(frame.data())});
    if (it != atu_.end()) out &= 1u << it->second;
  }
  // port_output puts this into the trailer, so it must be set before the loop.
  ingress_port_ = p;
  for (unsigned q = 0; q < num_ports(); q++) {
    if (!(out & (1u << q)) || !port_enabled(q) || !port_up(q)) continue;
    count_tx(q, std::max<size_t>(frame.size(), 60) + 4, frame.data());
    port_output(q, frame);
  }
}

void Mv88e6060Switch::from_cpu(const std::vector<uint8_t> &f) {
  if (!trailers()) {
    port_ingress(kCpuPort, f);
    return;
  }
  // The trailer names the ports the frame goes to; the CPU port's map
  // bounds them. The switch neither learns nor floods such a frame.
  if (f.size() < 14 + 4 || !port_enabled(kCpuPort)) return;
  const uint8_t *t = f.data() + f.size() - 4;
  if (t[0] != 0x80) return;
  std::vector<uint8_t> plain(f.begin(), f.end() - 4);
  count_rx(kCpuPort, std::max<size_t>(f.size(), 60) + 4, f.data());
  // Byte 1 is a port bitmap: 0x05 with a map of 0x1f sends to ports 0 and 2.
  uint32_t out = t[1] & port_members(kCpuPort);
  for (unsigned q = 0; q < 5; q++) {
    if (!(out & (1u << q)) || !port_enabled(q) || !port_up(q)) continue;
    count_tx(q, std::max<size_t>(plain.size(), 60) + 4, plain.data());
    if (cables_[q]) cables_[q]->send(plain);
  }
}

void Mv88e6060Switch::port_output(unsigned p, const std::vector<uint8_t> &frame) {
  if (p == kCpuPort) {
    if (!cpu_link_) return;
    if (!trailers()) {
      cpu_link_->to_mac(frame);
      return;
    }
    std::vector<uint8_t> f = frame;
    // Padding goes before the trailer, which has to be the last four bytes; a short frame ends up
    // 64 bytes long.
    if (f.size() < 60) f.resize(60, 0);
    f.push_back(0x80);
    // Towards the CPU this is a port number, not the bitmap used in the other direction.
    f.push_back(uint8_t(ingress_port_));
    f.push_back(0x00);
    f.push_back(0x00);
    cpu_link_->to_mac(f);
    return;
  }
  if (p < cables_.size() && cables_[p]) cables_[p]->send(frame);
}

std::string Mv88e6060Switch::info() const {
  std::ostringstream o;
  o << (big() ? "88E6063" : "88E6060") << (trailers() ? " trailers" : "") << "\n";
  for (unsigned p = 0; p < num_ports(); p++) {
    o << "  port " << p << ": " << (port_up(p) ? "up" : "down") << " state " << (port_regs_[p][4] & 3) << " map 0x"
      << std::hex << (port_regs_[p][6] & 0x7f) << std::dec << " in " << frames_in(p) << " out " << frames_out(p)
      << "\n";
  }
  return o.str();
}

}  // namespace emu
