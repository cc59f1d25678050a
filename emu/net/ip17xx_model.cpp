/*
 * Models an IC+ switch as a register file, regs_, that mdio_write fills and the forwarding hooks
 * decode. The constructor builds a PHY for each port but the last, attaches an MDIO target at each
 * address from addresses(), and ends with reset(). port_members, vlan_mode, vlan_members and
 * egress_tagged read regs_ afresh on each call, so a register write needs no cached state updated.
 * Registers 0-15 at the PHY addresses belong to the PhyModels and bypass regs_.
 */
#include "net/ip17xx_model.h"

#include <cstdio>
#include <sstream>

#include "net/gmac.h"

namespace emu {

namespace {

// Lookup bits of the IP175C's ports by the parity of the port whose
// register it is.
constexpr int kIp175cLookupEven[6] = {8, 9, 10, 11, 12, 15}, kIp175cLookupOdd[6] = {0, 1, 2, 3, 4, 7};

}  // namespace

// The last port is the CPU port. Any name but ip175a and ip178c gets 6.
unsigned Ip17xxSwitch::model_ports(const std::string &model) {
  return model == "ip175a" ? 5 : model == "ip178c" ? 9 : 6;
}

// PHY addresses come first, one fewer than the ports, then the chip's own. For ip175c the result
// is 0-4, 29 and 30; ip175a has just 0-3.
std::vector<unsigned> Ip17xxSwitch::addresses(const std::string &model) {
  std::vector<unsigned> a;
  for (unsigned i = 0; i + 1 < model_ports(model); i++) a.push_back(i);
  if (model == "ip175c") a.insert(a.end(), {29, 30});
  if (model == "ip175d") a.insert(a.end(), {20, 21, 22, 23});
  if (model == "ip178c") a.insert(a.end(), {30, 31});
  return a;
}

Ip17xxSwitch::Ip17xxSwitch(SocHost &host, uint64_t cpu_hz, const Ip17xxConfig &cfg, MdioBus &bus, Gmac *cpu_mac,
                           std::vector<NetBackend *> cables)
    : host_(host), cfg_(cfg), ports_(model_ports(cfg.model)), phys_count_(ports_ - 1), cpu_port_(ports_ - 1),
      cables_(std::move(cables)) {
  // Pads a short list with null, meaning no cable, because the loop below indexes cables_ by port.
  cables_.resize(kMaxPorts, nullptr);
  unsigned number = cfg.model_number >= 0 ? unsigned(cfg.model_number) : is("ip175a") ? 5 : 0x18;
  for (unsigned i = 0; i < phys_count_; i++) {
    PhyConfig pc;
    pc.addr = i;
    // The number lands in bits 4-9 of register 3: 0x18 gives 0x02430d80, and the ip175a's 5 gives
    // 0x02430c50.
    pc.id = 0x02430000u | 0x0c00u | (number & 0x3f) << 4;
    pc.gigabit = false;
    phys_.push_back(std::make_unique<PhyModel>(host, pc, cpu_hz / 1000));
    cable_phy(*phys_.back(), cables_[i], i);
  }
  for (unsigned a : addresses(cfg.model)) {
    targets_.push_back(std::make_unique<ChipMdioTarget<Ip17xxSwitch>>(*this, a));
    // The bus keeps a bare pointer while targets_ owns the object, so the switch must outlive MDIO
    // traffic on this bus.
    bus.attach(a, targets_.back().get());
  }
  if (cpu_mac) cpu_link_ = wire_cpu(host, cfg.model + ".cpu", cpu_hz, *cpu_mac, cpu_port_, cables_);
  reset();
}

Ip17xxSwitch::~Ip17xxSwitch() = default;

void Ip17xxSwitch::chip_reset() {
  // The PHYs' own registers 0-15 stay with the PHYs; the switch part
  // returns to no VLANs, no tagging and free forwarding.
  for (unsigned a = 0; a < 32; a++)
    for (unsigned r = a < phys_count_ ? 16 : 0; r < 32; r++) regs_[a][r] = 0;
  if (is("ip175d")) regs_[20][0] = 0x175d;
  // Every port may reach every other until the lookup says otherwise.
  if (is("ip175c")) {
    // Two ports share a register, the even one in the high byte. 0x9f sets bits 0-4 and 7, which
    // are all six ports, so 29.19 opens ports 0 and 1, 29.20 ports 2 and 3, the high byte of 29.21
    // port 4 and the low byte of 30.18 port 5.
    regs_[29][19] = regs_[29][20] = 0x9f9f;
    regs_[29][21] = 0x9f00;
    regs_[30][18] = 0x009f;
  }
  if (is("ip178c"))
    for (unsigned j = 0; j < 9; j++) regs_[31][j] = 0x1ff;
  flush_table();
}

// Unlike the reset by register write, which stops at chip_reset, this also clears the live_ state
// and powers the PHYs on again.
void Ip17xxSwitch::reset() {
  chip_reset();
  for (auto &c : live_) c = {};
  for (auto &p : phys_) p->power_on();
}

uint16_t Ip17xxSwitch::mdio_read(unsigned addr, unsigned r) {
  addr &= 31;
  r &= 31;
  if (addr < phys_count_) {
    PhyModel &phy = *phys_[addr];
    // The switch's port PHYs show the link as it is now, not latched low.
    if (r == 1) (void)phy.read(1);
    if (r < 16) return phy.read(r);
    if (r == 18) {
      // Bits 10 and 11 come from the PHY at read time, whatever was stored: 100 full gives 0xc00,
      // 10 half or no link gives 0.
      uint16_t v = regs_[addr][18] & ~0x0c00u;
      if (phy.link()) v |= (phy.speed() == 100 ? 0x800 : 0) | (phy.full_duplex() ? 0x400 : 0);
      return v;
    }
  }
  return regs_[addr][r];
}

void Ip17xxSwitch::mdio_write(unsigned addr, unsigned r, uint16_t value) {
  addr &= 31;
  r &= 31;
  if (addr < phys_count_ && r < 16) {
    // A PHY reset returns it to its power-on control word and negotiates
    // again.
    if (r == 0 && (value & 0x8000)) value = 0x3100 | 0x0200;
    phys_[addr]->write(r, value);
    return;
  }
  if (is("ip175d") && addr == 20 && r == 0) return;  // the identification word
  regs_[addr][r] = value;
  bool reset = (is("ip175c") && addr == 30 && r == 0 && value == 0x175c) ||
               (is("ip178c") && addr == 30 && r == 0 && value == 0x55aa) ||
               (is("ip175d") && addr == 20 && r == 2 && value == 0x175d);
  if (reset) {
    chip_reset();
    // chip_reset has just zeroed this register; storing the key again lets it read back.
    regs_[addr][r] = value;
  }
}

// Port 5 sits at bit 7 or 15, not next to port 4: for p = 2, k = 5 gives 15, for p = 1 it gives 7.
int Ip17xxSwitch::lookup_bit(unsigned p, unsigned k) const {
  if (is("ip178c")) return k < 9 ? int(k) : -1;
  if (k >= 6) return -1;
  return (p & 1) ? kIp175cLookupOdd[k] : kIp175cLookupEven[k];
}

// Odd entries use the high byte, the reverse of the lookup registers: entry 3, port 2 is bit 10.
int Ip17xxSwitch::member_bit(unsigned e, unsigned k) const {
  if (is("ip178c")) return k < 9 ? int(k) : -1;
  if (k >= 6) return -1;
  return int(k) + ((e & 1) ? 8 : 0);
}

// Models without lookup registers here let every port reach every other. On the ip175c, port 3
// reads the low byte of 29.20.
uint32_t Ip17xxSwitch::port_members(unsigned p) const {
  uint32_t all = (1u << ports_) - 1;
  if (!is("ip175c") && !is("ip178c")) return all;
  uint16_t w = is("ip178c") ? reg(31, p) : p < 5 ? reg(29, 19 + p / 2) : reg(30, 18);
  uint32_t m = 0;
  for (unsigned k = 0; k < ports_; k++) {
    int b = lookup_bit(p, k);
    if (b >= 0 && (w & (1u << b))) m |= 1u << k;
  }
  return m;
}

bool Ip17xxSwitch::vlan_mode(unsigned) const {
  if (is("ip175c")) return reg(30, 9) & 0x80;
  if (is("ip178c")) return reg(30, 30) & 0x08;
  if (is("ip175d")) return (reg(22, 0) & 0x3f) != 0;
  return false;
}

// The 4-bit models store an entry number, and 0 is turned into 16 so that the VLAN id is not zero.
// vlan_members masks it with 15, so 16 still selects entry 0.
unsigned Ip17xxSwitch::port_default_vid(unsigned p) const {
  if (is("ip175d")) return p < 6 ? reg(22, 4 + p) & 0xfff : 0;
  unsigned e = (is("ip178c") ? reg(30, 3 + p) : p < 5 ? reg(29, 24 + p) : reg(29, 30)) & 15;
  return e ? e : 16;
}

// The ip178c has one register per entry, 30.14 to 30.29; the others pack two, so entry 15 is the
// high byte of 30.8.
uint32_t Ip17xxSwitch::entry_members(unsigned e) const {
  uint16_t w = is("ip178c") ? reg(30, 14 + e) : reg(30, 1 + e / 2);
  uint32_t m = 0;
  for (unsigned k = 0; k < ports_; k++) {
    int b = member_bit(e, k);
    if (b >= 0 && (w & (1u << b))) m |= 1u << k;
  }
  return m;
}

// An entry counts only if its bit in 22.10 is set; with duplicate ids the lowest entry wins.
int Ip17xxSwitch::ip175d_entry(unsigned vid) const {
  for (unsigned i = 0; i < 16; i++)
    if ((reg(22, 10) & (1u << i)) && (reg(22, 14 + i) & 0xfff) == vid) return int(i);
  return -1;
}

bool Ip17xxSwitch::vlan_members(unsigned vid, uint32_t &members) const {
  if (is("ip175d")) {
    int i = ip175d_entry(vid);
    if (i < 0) return false;
    // Two entries share a register: entry 3 is the high byte of 23.1.
    members = (reg(23, unsigned(i) / 2) >> ((i & 1) ? 8 : 0)) & 0x3f;
    return true;
  }
  // The entry is the low four bits of the VLAN id.
  members = entry_members(vid & 15);
  return true;
}

bool Ip17xxSwitch::egress_tagged(unsigned out, unsigned vid) const {
  if (is("ip175d")) {
    int i = ip175d_entry(vid);
    return i >= 0 && ((reg(23, 8 + unsigned(i) / 2) >> ((i & 1) ? 8 : 0)) & (1u << out));
  }
  // Tag bit by port: ports 0-4 use bits 11-15, port 5 uses bit 1.
  static const int add175[6] = {11, 12, 13, 14, 15, 1};
  if (is("ip178c")) return reg(30, 12) & (1u << out);
  if (is("ip175c")) return out < 6 && (reg(29, 23) & (1u << add175[out]));
  return out < 5 && (reg(0, 23) & (1u << add175[out]));
}

bool Ip17xxSwitch::port_up(unsigned p) const {
  if (p == cpu_port_) return cpu_link_ != nullptr;
  return p < phys_count_ && cables_[p] && phys_[p]->link();
}

void Ip17xxSwitch::port_output(unsigned p, const std::vector<uint8_t> &frame) {
  if (p == cpu_port_) {
    if (cpu_link_) cpu_link_->to_mac(frame);
    return;
  }
  if (p < cables_.size() && cables_[p]) cables_[p]->send(frame);
}

std::string Ip17xxSwitch::info() const {
  std::ostringstream o;
  std::string name = cfg_.model;
  for (char &c : name) c = char(toupper(c));
  o << name << (vlan_mode(0) ? " vlans" : "") << "\n";
  for (unsigned p = 0; p < ports_; p++)
    o << "  port " << p << ": " << (port_up(p) ? "up" : "down") << " in " << frames_in(p) << " out "
      << frames_out(p) << "\n";
  o << "registers:";
  for (unsigned a = 0; a < 32; a++)
    for (unsigned r = a < phys_count_ ? 16 : 0; r < 32; r++) {
      // Zero registers are left out to keep the dump short.
      if (!regs_[a][r]) continue;
      char b[32];
      snprintf(b, sizeof b, " %u.%u=0x%04x", a, r, regs_[a][r]);
      o << b;
    }
  o << "\n";
  return o.str();
}

}  // namespace emu
