/*
 * Models the switch as two views of one register array: management reads and writes change it, and
 * the forwarding hooks decode it afresh on each call, so a VLAN or tag setting counts from the
 * next query without a separate apply step. mdio_read and mdio_write take the page from pgsel_,
 * then go to a port PHY, to a fixed answer or to plain storage in regs_. Frames leave through
 * port_output, either to a cable back end or to the CPU link. A chip reset is timed in emulated
 * cycles and its end is noticed only when the selector register is read.
 */
#include "net/rtl8306_model.h"

#include <cstdio>
#include <sstream>

#include "net/gmac.h"

namespace emu {

namespace {

// The port PHYs' own identifier: not the 0x8306 that the board fixup gives.
constexpr uint32_t kPhyId = 0x001cc850;
constexpr uint16_t kChipId = 0x5988;
// PHY 0 register 16 at power-on: page 0, trunking and the VLAN-related
// inverted fields off.
constexpr uint16_t kPageRegReset = 0x0742;
constexpr uint16_t kResetBit = 1u << 12;

}  // namespace

Rtl8306Switch::Rtl8306Switch(SocHost &host, uint64_t cpu_hz, const Rtl8306Config &cfg, MdioBus &bus,
                             Gmac *cpu_mac, std::vector<NetBackend *> cables)
    : host_(host), cfg_(cfg), cycles_per_ms_(cpu_hz / 1000), cables_(std::move(cables)) {
  // A shorter list is filled up with nulls, so cables_[i] can be indexed for ports 0-4; a null
  // entry means nothing is plugged in.
  cables_.resize(kMaxPorts, nullptr);
  for (unsigned i = 0; i < 5; i++) {
    PhyConfig pc;
    pc.addr = i;
    pc.id = kPhyId;
    pc.gigabit = false;
    phys_.push_back(std::make_unique<PhyModel>(host, pc, cycles_per_ms_));
    cable_phy(*phys_.back(), cables_[i], i);
  }
  for (unsigned a = 0; a < 7; a++) {
    targets_.push_back(std::make_unique<ChipMdioTarget<Rtl8306Switch>>(*this, a));
    bus.attach(a, targets_.back().get());
  }
  if (cpu_mac) cpu_link_ = wire_cpu(host, "rtl8306.cpu", cpu_hz, *cpu_mac, kCpuPort, cables_);
  // Comes last because it powers on the PHYs created above.
  reset();
}

Rtl8306Switch::~Rtl8306Switch() = default;

void Rtl8306Switch::reset() {
  for (auto &pg : regs_)
    for (auto &a : pg)
      for (auto &r : a) r = 0;
  pgsel_ = kPageRegReset;
  regs_[0][0][18] = 1u << 8;   // the VLAN function off
  regs_[0][0][19] = 1u << 11;  // trunking off
  regs_[0][6][0] = 0x3100;     // the MAC port: 100 Mbit/s, autonegotiation, full duplex
  // Zero means that no reset was started; resetting() tests for it before it compares times.
  reset_until_ = 0;
  resets_ = 0;
  flush_table();
  for (auto &c : live_) c = {};
  for (auto &p : phys_) p->power_on();
}

bool Rtl8306Switch::resetting() const { return reset_until_ && host_.now() < reset_until_; }

uint16_t Rtl8306Switch::mdio_read(unsigned addr, unsigned r) {
  addr &= 31;
  r &= 31;
  // Answered before the page is looked at, so the selector stays reachable from all four pages.
  // The reset bit drops out on the first read after the reset time has passed.
  if (addr == 0 && r == 16) {
    if (!resetting()) pgsel_ &= uint16_t(~kResetBit);
    return pgsel_;
  }
  unsigned pg = page();
  if (pg == 0 && addr < 5 && r < 16) {
    // The port PHYs show the link as it is now, not latched low.
    if (r == 1) (void)phys_[addr]->read(1);
    return phys_[addr]->read(r);
  }
  if (pg == 0 && addr == 4 && r == 30) return kChipId;
  if (pg == 0 && addr == 4 && r == 31) return uint16_t((cfg_.type & 3) << 8 | 0x00);
  if (pg == 0 && addr >= 5 && (r == 2 || r == 3)) return 0xffff;
  // The two values differ by 0x24: link up (bit 2) and autonegotiation complete (bit 5) of the
  // standard status register.
  if (pg == 0 && addr == 6 && r == 1) return cpu_link_ ? 0x782d : 0x7809;
  return stored(pg, addr, r);
}

void Rtl8306Switch::mdio_write(unsigned addr, unsigned r, uint16_t value) {
  addr &= 31;
  r &= 31;
  if (addr == 0 && r == 16) {
    // Only a change of the bit from 0 to 1 starts a reset; writing it again while it is still set
    // does not extend the time. At 200 MHz the 2 ms are 400000 cycles.
    bool reset = (value & kResetBit) && !(pgsel_ & kResetBit);
    pgsel_ = value;
    if (reset) {
      // The chip reset takes 2 ms and returns trunking and the MAC port's
      // link settings to their defaults; the VLAN set-up stays.
      reset_until_ = host_.now() + 2 * cycles_per_ms_;
      resets_++;
      // Puts back the one selector bit that kPageRegReset also has set for trunking; the page just
      // written is kept.
      pgsel_ |= 1u << 6;
      regs_[0][0][19] |= 1u << 11;
      regs_[0][6][0] = 0x3100;
      flush_table();
    }
    return;
  }
  unsigned pg = page();
  if (pg == 0 && addr < 5 && r < 16) {
    // A PHY reset becomes 0x3300, autonegotiation enabled and restarted, with the reset bit and
    // the other written bits dropped.
    if (r == 0 && (value & 0x8000)) value = 0x3100 | 0x0200;
    phys_[addr]->write(r, value);
    return;
  }
  // The identifier and type are answered by mdio_read, so writes to them are ignored.
  if (pg == 0 && addr == 4 && (r == 30 || r == 31)) return;
  if (addr < 7) regs_[pg][addr][r] = value;
}

// The 16 entries are spread over the PHY addresses: 0-4 on page 0, 5-14 on page 1 in two register
// columns, 15 alone. Entry 12, for example, is page 1, address 2, register 29.
unsigned Rtl8306Switch::vlan_id(unsigned v) const {
  if (v < 5) return stored(0, v, 25) & 0xfff;
  if (v < 10) return stored(1, v - 5, 27) & 0xfff;
  if (v < 15) return stored(1, v - 10, 29) & 0xfff;
  return stored(1, 0, 31) & 0xfff;
}

// Same layout as vlan_id, one register lower; bit p of the result stands for port p, bit 5 being
// the CPU port.
uint32_t Rtl8306Switch::vlan_ports(unsigned v) const {
  if (v < 5) return stored(0, v, 24) & 0x3f;
  if (v < 10) return stored(1, v - 5, 26) & 0x3f;
  if (v < 15) return stored(1, v - 10, 28) & 0x3f;
  return stored(1, 0, 30) & 0x3f;
}

// The index shares its register with a member mask: 0x3021 in port 0's register 24 gives index 3
// for port 0 and members 0 and 5 for VLAN entry 0.
unsigned Rtl8306Switch::port_index(unsigned p) const {
  if (p == 5) return stored(1, 0, 26) >> 12;
  return stored(0, p, 24) >> 12;
}

unsigned Rtl8306Switch::tag_mode(unsigned p) const { return stored(0, p < 5 ? p : 6, 22) & 3; }

bool Rtl8306Switch::vlan_mode(unsigned) const { return !(stored(0, 0, 18) & (1u << 8)); }

unsigned Rtl8306Switch::port_default_vid(unsigned p) const { return vlan_id(port_index(p)); }

bool Rtl8306Switch::vlan_members(unsigned vid, uint32_t &members) const {
  // The lowest entry wins when an id occurs twice. After a reset all ids are 0, so VID 0 finds
  // entry 0 with no members. On false, members is left untouched.
  for (unsigned v = 0; v < 16; v++)
    if (vlan_id(v) == vid) {
      members = vlan_ports(v);
      return true;
    }
  return false;
}

bool Rtl8306Switch::egress_tagged(unsigned out, unsigned) const { return tag_mode(out) == 2; }

bool Rtl8306Switch::port_up(unsigned p) const {
  if (p == kCpuPort) return cpu_link_ != nullptr;
  // The test for p < 5 must come first, as there are only five PHYs to index.
  return p < 5 && cables_[p] && phys_[p]->link();
}

void Rtl8306Switch::port_output(unsigned p, const std::vector<uint8_t> &frame) {
  if (p == kCpuPort) {
    if (cpu_link_) cpu_link_->to_mac(frame);
    return;
  }
  if (p < cables_.size() && cables_[p]) cables_[p]->send(frame);
}

std::string Rtl8306Switch::info() const {
  std::ostringstream o;
  static const char *names[4] = {"RTL8306S", "RTL8306SD", "RTL8306S", "RTL8306SDM"};
  o << names[cfg_.type & 3] << (vlan_mode(0) ? " vlans" : "") << " resets " << resets_ << "\n";
  for (unsigned p = 0; p < 6; p++) {
    char b[96];
    snprintf(b, sizeof b, "  port %u: %s index %u tag %u in %llu out %llu\n", p, port_up(p) ? "up" : "down",
             port_index(p), tag_mode(p), (unsigned long long)frames_in(p), (unsigned long long)frames_out(p));
    o << b;
  }
  o << "vlans:";
  for (unsigned v = 0; v < 16; v++) {
    char b[32];
    snprintf(b, sizeof b, " %u=%u/0x%02x", v, vlan_id(v), vlan_ports(v));
    o << b;
  }
  char b[64];
  snprintf(b, sizeof b, "\nglobals: 0.16=0x%04x 0.18=0x%04x 0.19=0x%04x 6.22=0x%04x\n", pgsel_, stored(0, 0, 18),
           stored(0, 0, 19), stored(0, 6, 22));
  o << b;
  return o.str();
}

}  // namespace emu
