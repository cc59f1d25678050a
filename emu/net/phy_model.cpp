/*
 * Models a PHY's registers and the link state behind them. Power-on, a wire change and relevant
 * control register writes all lead to restart_aneg, which drops the link and then either resolves
 * it at once (forced mode) or schedules resolve for later on the host's event queue. resolve picks
 * speed and duplex from the registers and the configured partner, and the status registers are
 * built from that result when they are read.
 */
#include "net/phy_model.h"

#include <sstream>

namespace emu {

namespace {

constexpr uint16_t kBmcrReset = 0x8000, kBmcr100 = 0x2000, kBmcrAnEnable = 0x1000, kBmcrPowerDown = 0x800,
                   kBmcrRestart = 0x200, kBmcrFull = 0x100, kBmcr1000 = 0x40;
constexpr uint16_t kBmsrAnDone = 0x20, kBmsrLink = 0x4;

}  // namespace

// Returns false for an unknown word or an empty list, while "none" is a valid word that yields 0.
// For example, "100full+10half" sets two bits. On failure, out may already hold the bits of
// earlier words.
bool parse_abilities(const std::string &text, uint32_t &out) {
  static const struct {
    const char *name;
    uint32_t bit;
  } words[] = {{"10half", kAbl10Half},   {"10full", kAbl10Full},     {"100half", kAbl100Half},
               {"100full", kAbl100Full}, {"1000half", kAbl1000Half}, {"1000full", kAbl1000Full},
               {"all", kAblAll},         {"none", 0}};
  out = 0;
  std::string w;
  bool any = false;
  // The list separator is '+' or ':' so that it does not end the -device value.
  std::string t = text;
  for (char &c : t)
    if (c == '+' || c == ':') c = ' ';
  std::stringstream ws(t);
  while (ws >> w) {
    bool found = false;
    for (auto &e : words)
      if (w == e.name) out |= e.bit, found = true;
    if (!found) return false;
    any = true;
  }
  return any;
}

PhyModel::PhyModel(SocHost &host, const PhyConfig &cfg, uint64_t cycles_per_ms)
    : host_(host), cfg_(cfg), cycles_per_ms_(cycles_per_ms ? cycles_per_ms : 1) {
  power_on();
}

// The scheduled callback captures this, so it must not outlive the object.
PhyModel::~PhyModel() { host_.cancel(an_event_); }

// Leaves wire_ as it was: the closing restart_aneg brings the link back only if the wire is up.
void PhyModel::power_on() {
  host_.cancel(an_event_);
  an_event_ = 0;
  for (auto &r : regs_) r = 0;
  for (auto &p : page_regs_)
    for (auto &r : p) r = 0;
  // Gives 0x1140 for a gigabit PHY and 0x3100 otherwise.
  regs_[0] = kBmcrAnEnable | kBmcrFull | (cfg_.gigabit ? kBmcr1000 : kBmcr100);
  regs_[1] = 0x7809 | (cfg_.gigabit ? 0x100 : 0);  // 100/10 full/half, ext status, AN able, ext caps
  regs_[2] = static_cast<uint16_t>(cfg_.id >> 16);
  regs_[3] = static_cast<uint16_t>(cfg_.id);
  regs_[4] = 0x01e1;                    // 10/100 half/full, selector 802.3
  regs_[9] = cfg_.gigabit ? 0x0300 : 0;  // 1000 half/full advertised
  regs_[15] = cfg_.gigabit ? 0x3000 : 0;
  eee_[0] = cfg_.gigabit ? 0x6 : 0x2;  // EEE abilities: 100TX (and 1000T)
  eee_[1] = eee_[0];
  eee_[2] = 0;
  eee_[3] = 0;
  mmd3_ctrl_ = 0;
  link_ = false;
  latched_low_ = true;
  an_done_ = false;
  speed_ = 0;
  full_ = false;
  restart_aneg();
}

// The latch is set only when a link is really lost, so that the next status read reports the drop
// even if the link has returned by then.
void PhyModel::link_down() {
  if (link_) latched_low_ = true;
  link_ = false;
  an_done_ = false;
  speed_ = 0;
}

void PhyModel::set_wire(bool up) {
  // Repeating the current state must not disturb a running negotiation or an established link.
  if (up == wire_) return;
  wire_ = up;
  if (!up) {
    host_.cancel(an_event_);
    an_event_ = 0;
    link_down();
    regs_[5] = 0;
    regs_[10] = 0;
  } else {
    restart_aneg();
  }
}

// Cancelling first keeps at most one negotiation pending, so an older one cannot resolve after the
// settings have changed. A missing wire or power-down leaves the link down until a later call.
void PhyModel::restart_aneg() {
  host_.cancel(an_event_);
  an_event_ = 0;
  link_down();
  if (!wire_ || (regs_[0] & kBmcrPowerDown)) return;
  if (!(regs_[0] & kBmcrAnEnable)) {
    // Forced: the link comes up at once at the forced speed, if the partner
    // can do it.
    resolve();
    return;
  }
  // A negative time means negotiation never completes; zero still goes through the event queue.
  if (cfg_.an_time_ms < 0) return;
  an_event_ = host_.schedule(host_.now() + static_cast<uint64_t>(cfg_.an_time_ms) * cycles_per_ms_, [this] {
    an_event_ = 0;
    resolve();
  });
}

// With no partner, it returns before an_done_ is set, so negotiation never reports completion.
// Forced mode leaves an_done_ false too.
void PhyModel::resolve() {
  uint32_t partner = cfg_.partner;
  if (!partner || !wire_) return;
  if (!(regs_[0] & kBmcrAnEnable)) {
    // The 1000 bit wins if both speed bits are set. A control value of 0x2100 gives 100 full,
    // which needs kAbl100Full in the partner.
    unsigned sp = (regs_[0] & kBmcr1000) ? 1000 : (regs_[0] & kBmcr100) ? 100 : 10;
    bool full = regs_[0] & kBmcrFull;
    uint32_t need = sp == 1000 ? (full ? kAbl1000Full : kAbl1000Half)
                    : sp == 100 ? (full ? kAbl100Full : kAbl100Half)
                                : (full ? kAbl10Full : kAbl10Half);
    if (!(partner & need)) return;
    speed_ = sp;
    full_ = full;
    link_ = true;
    return;
  }
  // Partner pages as the partner would send them.
  uint16_t lpa = 0x4001;  // acknowledge, selector
  if (partner & kAbl10Half) lpa |= 0x20;
  if (partner & kAbl10Full) lpa |= 0x40;
  if (partner & kAbl100Half) lpa |= 0x80;
  if (partner & kAbl100Full) lpa |= 0x100;
  lpa |= 0x400;  // symmetric pause
  // A partner with all four 10/100 abilities gives 0x45e1 here.
  regs_[5] = lpa;
  regs_[10] = static_cast<uint16_t>(((partner & kAbl1000Half) ? 0x400 : 0) | ((partner & kAbl1000Full) ? 0x800 : 0));
  uint32_t ours = 0;
  uint16_t adv = regs_[4];
  if (adv & 0x20) ours |= kAbl10Half;
  if (adv & 0x40) ours |= kAbl10Full;
  if (adv & 0x80) ours |= kAbl100Half;
  if (adv & 0x100) ours |= kAbl100Full;
  if (cfg_.gigabit && (regs_[9] & 0x100)) ours |= kAbl1000Half;
  if (cfg_.gigabit && (regs_[9] & 0x200)) ours |= kAbl1000Full;
  uint32_t common = ours & partner;
  an_done_ = true;
  if (!common) return;  // negotiation done, but nothing in common: no link
  static const struct {
    uint32_t bit;
    unsigned speed;
    bool full;
  } order[] = {{kAbl1000Full, 1000, true}, {kAbl1000Half, 1000, false}, {kAbl100Full, 100, true},
               {kAbl100Half, 100, false},  {kAbl10Full, 10, true},       {kAbl10Half, 10, false}};
  // The table runs from best to worst, so the first match is the highest common mode: 100 half is
  // chosen over 10 full.
  for (auto &o : order)
    if (common & o.bit) {
      speed_ = o.speed;
      full_ = o.full;
      break;
    }
  link_ = true;
}

// Returns a reference so that reads and writes share one address map. Registers not listed share
// mmd_other_, which is set afresh on each call, so a value written there is lost by the next
// access.
uint16_t &PhyModel::mmd(unsigned devad, unsigned reg) {
  if (devad == 3 && reg == 20) return eee_[0];
  if (devad == 7 && reg == 60) return eee_[1];
  if (devad == 7 && reg == 61) return eee_[2];
  if (devad == 3 && reg == 22) return eee_[3];
  if (devad == 3 && reg == 0) return mmd3_ctrl_;
  mmd_other_ = devad == 7 && reg == 0x8000 ? cfg_.mmd7_8000 : 0;
  return mmd_other_;
}

uint16_t PhyModel::read_c45(unsigned devad, unsigned reg) {
  // Recomputed on each read, so a written value never shows; it is 0 while the link is down.
  if (devad == 7 && reg == 61) eee_[2] = link_ ? (eee_[0] & cfg_.partner & 0x6) : 0;
  return mmd(devad, reg);
}

void PhyModel::write_c45(unsigned devad, unsigned reg, uint16_t value) { mmd(devad, reg) = value; }

uint16_t PhyModel::read(unsigned reg) {
  reg &= 31;
  switch (reg) {
    case 1: {
      // Link and negotiation bits come from live state, not from regs_[1]. After a drop and
      // recovery, the first read shows the link down and the second shows it up.
      uint16_t v = static_cast<uint16_t>((regs_[1] & ~(kBmsrLink | kBmsrAnDone)) | (an_done_ ? kBmsrAnDone : 0) |
                                         (link_ && !latched_low_ ? kBmsrLink : 0));
      latched_low_ = false;  // the read clears the latch
      return v;
    }
    case 14: {
      unsigned devad = regs_[13] & 0x1f;
      // Indirect access takes four steps: write the device number to 13, the register number to
      // 14, the device number with 0x4000 to 13, then access 14 for the data. To reach device 7
      // register 61, 13 gets 7, 14 gets 61 and 13 gets 0x4007.
      if (regs_[13] & 0x4000) return read_c45(devad, regs_[14]);
      return regs_[14];
    }
    case 0x11:
      if (cfg_.vendor == "marvell" || cfg_.vendor == "ar803x") {
        // Specific status: speed 14-15, duplex 13, resolved 11, link 10.
        if (!link_) return 0;
        unsigned s = speed_ == 1000 ? 2 : speed_ == 100 ? 1 : 0;
        // A 1000 full link reads as 0xac00, and 100 half as 0x4c00.
        return static_cast<uint16_t>(s << 14 | (full_ ? 0x2000 : 0) | 0x800 | 0x400);
      }
      return regs_[reg];
    default:
      return regs_[reg];
  }
}

void PhyModel::write(unsigned reg, uint16_t value) {
  reg &= 31;
  switch (reg) {
    case 0: {
      if (value & kBmcrReset) {
        // The reset clears itself and returns the registers to power-on
        // values, keeping the advertisement and the negotiated link.
        regs_[0] = static_cast<uint16_t>(value & ~kBmcrReset);
        return;
      }
      // Both tests compare against the old regs_[0], so they must run before it is overwritten.
      // Toggling negotiation or power-down restarts even without the restart bit.
      bool restart = (value & kBmcrRestart) || ((value ^ regs_[0]) & (kBmcrAnEnable | kBmcrPowerDown));
      // Speed and duplex bits matter only with negotiation off; with it on, changing them leaves
      // the link alone.
      bool forced_change = !(value & kBmcrAnEnable) && ((value ^ regs_[0]) & (kBmcr1000 | kBmcr100 | kBmcrFull));
      // The restart bit is not stored, so it reads back as 0.
      regs_[0] = static_cast<uint16_t>(value & ~kBmcrRestart);
      if (restart || forced_change) restart_aneg();
      return;
    }
    case 1:
    case 2:
    case 3:
    case 5:
    case 10:
    case 15:
      return;  // read-only
    case 14: {
      unsigned devad = regs_[13] & 0x1f;
      // In data mode regs_[14] keeps the register number, so repeated accesses reach the same
      // register.
      if (regs_[13] & 0x4000)
        write_c45(devad, regs_[14], value);
      else
        regs_[14] = value;
      return;
    }
    default:
      regs_[reg] = value;
  }
}

}  // namespace emu
