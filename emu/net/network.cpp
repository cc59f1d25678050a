/*
 * Builds the machine's networking from the parsed options and then runs it: two MACs with their
 * back ends, PHYs, switches, captures, a monitor socket and timed commands. The constructor does
 * the wiring and throws on a conflict, and the switch builders record who owns which MDIO address
 * and CPU MAC so that later checks can name the owner. While the machine runs, poll() takes in
 * host frames and monitor lines, and reset_lines() passes on changes of the reset register.
 * Monitor lines and timed commands both end in command().
 */
#include "net/network.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "soc/soc_info.h"

namespace emu {

namespace {

// Reset-register bits that hold each MAC (MAC and DMA) and its MDIO part.
constexpr uint32_t kMacReset[2] = {0x200, 0x2000}, kMdioReset[2] = {0x100, 0x1000};

}  // namespace

// Takes aligned 32-bit accesses only and returns false for others. The lock bit is worked out on
// each read from the state of the SerDes and never stored in regs_, so software sees it vanish
// while the SerDes is in reset.
bool GmacConfigBlock::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4 || (offset & 3)) return false;
  value = regs_[offset / 4];
  if (offset == kSerdes && serdes_ && !serdes_reset_) value |= kSerdesLock;
  return true;
}

// Sets the live register and its power_on_ copy together, so the two agree after a preset. An
// ordinary write() changes the live register alone.
bool GmacConfigBlock::preset(uint32_t offset, uint32_t value) {
  if (offset >= kSize || (offset & 3)) return false;
  regs_[offset / 4] = power_on_[offset / 4] = value;
  return true;
}

bool GmacConfigBlock::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4 || (offset & 3)) return false;
  regs_[offset / 4] = value;
  return true;
}

// The order of the steps matters. Back ends must exist before bindings name them, bindings before
// the switches check that a MAC is free, and switches before a binding borrows one of their PHYs.
// Separate PHYs come after the switches, so that an address a switch has claimed is found taken.
Network::Network(SocHost &host, Bus &bus, uint64_t cpu_hz, const NetOptions &o)
    : host_(host), lag_(cpu_hz / 1000) {
  for (unsigned u = 0; u < 2; u++) gmacs_.push_back(std::make_unique<Gmac>(host, bus, u, cpu_hz));
  bus.map(Gmac::kBase0, Gmac::kSize, gmacs_[0].get());
  bus.map(Gmac::kBase1, Gmac::kSize, gmacs_[1].get());
  bus.map(GmacConfigBlock::kBase, GmacConfigBlock::kSize, &config_);
  if (!o.trace_mdio.empty()) {
    mdio_trace_ = fopen(o.trace_mdio.c_str(), "w");
    if (!mdio_trace_) throw std::runtime_error("cannot create " + o.trace_mdio);
    // The three buses write to one trace file and are told apart by the name given here.
    gmacs_[0]->mdio().set_trace(mdio_trace_, "mdio0");
    gmacs_[1]->mdio().set_trace(mdio_trace_, "mdio1");
    gpio_mdio_.set_trace(mdio_trace_, "mdio-gpio");
  }
  for (const NetdevOption &n : o.netdevs) {
    if (n.type == "pcap") {
      backends_.push_back(std::make_unique<PcapBackend>(host, n.id, cpu_hz, n.in, n.out, n.interval));
    } else if (n.type == "tap") {
      auto t = std::make_unique<TapBackend>(host, n.id, cpu_hz, n.ifname, n.fd);
      // backends_ owns the object; taps_ and udp_ keep plain pointers to the back ends that have
      // to be polled. The pointer is taken before the move, which empties t.
      taps_.push_back(t.get());
      backends_.push_back(std::move(t));
    } else {
      // Any type other than pcap and tap ends up here, so a new type needs its own branch above.
      auto u = std::make_unique<UdpBackend>(host, n.id, cpu_hz, n.udp, n.localaddr);
      udp_.push_back(u.get());
      backends_.push_back(std::move(u));
    }
  }
  for (const GmacBinding &b : o.bindings) {
    NetBackend *be = backend(b.netdev);
    if (!be) throw std::runtime_error("-device gmac: no -netdev with id " + b.netdev);
    if (gmacs_[b.unit]->backend())
      throw std::runtime_error("gmac" + std::to_string(b.unit) + " is bound twice: to '" +
                               gmacs_[b.unit]->backend()->id() + "' and to '" + b.netdev + "'");
    gmacs_[b.unit]->attach(be);
  }
  // One slot for each entry of o.switches, in the same order, because switch_phy_of is an index
  // into that list. It must be sized before make_switches() fills it. A slot left empty means the
  // switch lends no PHYs, and the loop below then throws.
  switch_phys_.resize(o.switches.size());
  make_switches(o, cpu_hz);
  for (const GmacBinding &b : o.bindings) {
    if (b.switch_phy_of < 0) continue;
    const auto &of = switch_phys_.at(size_t(b.switch_phy_of));
    PhyModel *phy = of ? of(b.phy) : nullptr;
    if (!phy)
      throw std::runtime_error("gmac" + std::to_string(b.unit) + " uses PHY " + std::to_string(b.phy) +
                               " of " + describe(o.switches[size_t(b.switch_phy_of)]) +
                               ", which cannot lend it");
    // Not null here: the first pass over the bindings has attached a back end to the MAC of each
    // of them.
    NetBackend *be = gmacs_[b.unit]->backend();
    // The present state is copied first, because the listener registered next is told about later
    // changes only.
    phy->set_wire(be->link());
    be->on_link_change([phy](bool up) { phy->set_wire(up); });
  }
  // Done after make_switches(), so a dump may also name the CPU link of a switch, which backend()
  // finds once the chip exists. The bindings above were resolved earlier and could only name a
  // -netdev.
  for (const DumpOption &d : o.dumps) {
    NetBackend *be = backend(d.netdev);
    if (!be) throw std::runtime_error("-object filter-dump: no -netdev with id " + d.netdev);
    be->add_dump(std::make_unique<PcapWriter>(d.file));
  }
  const uint64_t per_ms = cpu_hz / 1000;
  for (const PhyOption &p : o.phys) {
    // "mdio-gpio" gives 0 as well, but this number is not used for it: its bus is gpio_mdio_, and
    // without wire= it has no cable.
    unsigned bus_unit = p.bus == "mdio1" ? 1 : 0;
    MdioBus &mdio = p.bus == "mdio-gpio" ? gpio_mdio_ : gmacs_[bus_unit]->mdio();
    // A switch that claimed the address has an entry in mdio_owner_ and is named in the error.
    // With no entry, the occupant is a PHY attached by an earlier turn of this loop.
    if (mdio.phy(p.cfg.addr)) {
      auto owner = mdio_owner_.find(p.bus + ":" + std::to_string(p.cfg.addr));
      if (owner != mdio_owner_.end())
        throw std::runtime_error("-device phy: " + p.bus + " address " + std::to_string(p.cfg.addr) +
                                 " is taken by " + owner->second);
      throw std::runtime_error(p.bus + " address " + std::to_string(p.cfg.addr) + " has two PHYs");
    }
    auto phy = std::make_unique<PhyModel>(host, p.cfg, per_ms);
    // The bus gets a plain pointer while phys_ takes ownership below. Growth of phys_ moves the
    // unique_ptr and not the PHY, so the pointer stays good.
    mdio.attach(p.cfg.addr, phy.get());
    // A PHY on the GPIO lines' bus has a cable only when wire= names one.
    if (p.bus == "mdio-gpio" && p.wire.empty()) {
      phys_.push_back(std::move(phy));
      continue;
    }
    // By default a PHY follows the MAC of its own bus: mdio1 without wire= gives 1, while mdio1
    // with wire=gmac0 gives 0.
    unsigned wire = p.wire.empty() ? bus_unit : p.wire == "gmac1" ? 1 : 0;
    if (NetBackend *be = gmacs_[wire]->backend()) {
      PhyModel *raw = phy.get();
      raw->set_wire(be->link());
      be->on_link_change([raw](bool up) { raw->set_wire(up); });
    }
    phys_.push_back(std::move(phy));
  }
  if (!o.monitor.empty()) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, which leaves room for the terminating zero that
    // the cleared structure supplies.
    if (o.monitor.size() >= sizeof a.sun_path) throw std::runtime_error("-monitor path too long");
    memcpy(a.sun_path, o.monitor.c_str(), o.monitor.size());
    monitor_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket file left by an earlier run would make bind() fail with "address in use".
    unlink(o.monitor.c_str());
    if (monitor_fd_ < 0 || bind(monitor_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(monitor_fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + o.monitor + ": " + strerror(errno));
    monitor_path_ = o.monitor;
  }
  for (auto &[n, cmd] : o.at) {
    // The event may fire long after the options are gone, so the lambda keeps its own copy of the
    // command. Its reply is dropped unless it starts with "error:".
    std::string c = cmd;
    host.schedule(n, [this, c] {
      std::string r = command(c);
      if (r.rfind("error:", 0) == 0) fprintf(stderr, "veska-emu: -at %s: %s\n", c.c_str(), r.c_str());
    });
  }
}

// Gives the wording used in conflict messages and stored as the owner's name. Model ar8216 with
// bus=mdio0 becomes "the ar8216 on mdio0"; a model with sda=5 and no bus becomes "the MODEL on
// GPIO 5".
std::string Network::describe(const SwitchOption &so) const {
  std::string where;
  for (auto &[k, v] : so.settings)
    if (k == "bus")
      where = " on " + v;
    else if (k == "sda")
      where = " on GPIO " + v + where;
  std::string text = "the " + so.model + where;
  return so.board.empty() ? text : text + " (board " + so.board + "'s own switch)";
}

// Checks that a MAC can become a switch's CPU port and returns it, or null when the setting was
// not given (unit -1). It refuses a MAC that another switch owns or that has a back end. It
// records the board only; the caller must set cpu_owner_ itself, or the next switch will not see
// the MAC as taken.
Gmac *Network::cpu_mac(const SwitchOption &so, int unit, const char *setting) {
  if (unit < 0) return nullptr;
  const std::string mac = "gmac" + std::to_string(unit);
  const std::string what = "-device " + so.model + ": " + setting + "=" + mac + ", but ";
  // A board's own switch is cabled through the board's front ports.
  auto front_ports = [](const std::string &board) {
    return "-nic BACKEND,port=N cables board " + board + "'s front ports (-M " + board + ",help lists them)";
  };
  if (!cpu_owner_[unit].empty()) {
    std::string text = what + mac + " is already the CPU port of " + cpu_owner_[unit];
    if (!cpu_owner_board_[unit].empty()) text += "; " + front_ports(cpu_owner_board_[unit]);
    throw std::runtime_error(text);
  }
  if (NetBackend *be = gmacs_[unsigned(unit)]->backend())
    throw std::runtime_error(
        what + mac + " has the back end '" + be->id() + "', and a MAC wired to a switch takes " +
        "none: " + (so.board.empty() ? "cable the switch's ports (portN=)" : front_ports(so.board)));
  cpu_owner_board_[unit] = so.board;
  return gmacs_[unsigned(unit)].get();
}

// Reserves a chip's addresses on one bus. Whether an address is taken is decided by the bus
// itself; mdio_owner_ merely supplies the name for the message. The callers run this before they
// construct the chip. All addresses are tested before one is recorded, so a refused chip leaves no
// entries.
void Network::claim_mdio(const SwitchOption &so, const std::string &bus, MdioBus &mdio,
                         const std::vector<unsigned> &addrs) {
  for (unsigned a : addrs) {
    const std::string key = bus + ":" + std::to_string(a);
    if (!mdio.phy(a)) continue;
    auto owner = mdio_owner_.find(key);
    throw std::runtime_error("-device " + so.model + ": " + bus + " address " + std::to_string(a) +
                             " is taken by " +
                             (owner != mdio_owner_.end() ? owner->second : std::string("a PHY")));
  }
  for (unsigned a : addrs) mdio_owner_[bus + ":" + std::to_string(a)] = describe(so);
}

// Sorts the switches by model and builds those managed over MDIO, leaving the built-in one and
// most "rtl" models to other builders. A model that matches none of the tests is configured as an
// Ar8xxxSwitch by the rest of the loop.
void Network::make_chips(const NetOptions &o, uint64_t cpu_hz) {
  for (const SwitchOption &so : o.switches) {
    // Must come before the test for the "rtl" prefix, which would otherwise skip this model;
    // make_smi_chips() leaves it out in turn.
    if (so.model == "rtl8306") {
      make_mdio_chip(so, cpu_hz);
      continue;
    }
    if (so.model == "builtin-switch" || so.model.rfind("rtl", 0) == 0) continue;
    if (so.model == "mv88e6060" || so.model == "mv88e6063") {
      make_marvell(so, cpu_hz);
      continue;
    }
    if (so.model.rfind("ip17", 0) == 0) {
      make_mdio_chip(so, cpu_hz);
      continue;
    }
    Ar8xxxConfig cfg;
    cfg.model = so.model;
    for (auto &[k, v] : so.settings) {
      char *end;
      // Base 0 accepts decimal, 0x and leading-zero octal, so "0x10" is 16 and "010" is 8. The
      // conversion runs for each setting, but only numeric ones look at n and at end, which must
      // have reached the end of the text.
      unsigned long n = strtoul(v.c_str(), &end, 0);
      auto gmac_unit = [&](const std::string &val) {
        if (val != "gmac0" && val != "gmac1") throw std::runtime_error("-device " + so.model + ": " + k + " must be gmac0 or gmac1");
        return val == "gmac1" ? 1 : 0;
      };
      if (k == "bus") {
        if (v != "mdio0" && v != "mdio1" && v != "mdio-gpio")
          throw std::runtime_error("-device " + so.model + ": bus must be mdio0, mdio1 or mdio-gpio");
        cfg.bus = v;
      } else if (k == "cpu") {
        cfg.cpu = gmac_unit(v);
      } else if (k == "cpu6") {
        cfg.cpu6 = gmac_unit(v);
      } else if (k == "rev") {
        if (v.empty() || *end || n > 255) throw std::runtime_error("-device " + so.model + ": bad rev '" + v + "'");
        cfg.rev = unsigned(n);
      } else if (k == "eee") {
        cfg.eee = v == "on";
      } else if (k == "id") {
        cfg.id = v;
      } else if (k.rfind("port", 0) == 0 && k.size() == 5 && k[4] >= '1' && k[4] <= '5') {
        if (!backend(v)) throw std::runtime_error("-device " + so.model + ": no -netdev with id " + v);
        cfg.ports[unsigned(k[4] - '0')] = v;
      } else {
        throw std::runtime_error("-device " + so.model + ": unknown setting '" + k + "'");
      }
    }
    if (cfg.bus.empty()) throw std::runtime_error("-device " + so.model + " needs bus=");
    // Indexed by port number, with null where nothing is plugged in. Slots 0 and 6 stay null,
    // since the settings accept port1 to port5 only.
    std::vector<NetBackend *> cables(7, nullptr);
    for (auto &[p, id] : cfg.ports) {
      NetBackend *be = backend(id);
      // A back end has a single receiver, so one that already feeds a MAC cannot feed a switch
      // port as well.
      for (auto &g : gmacs_)
        if (g->backend() == be) throw std::runtime_error("-device " + so.model + ": " + id + " is bound to a MAC");
      cables[p] = be;
    }
    // cpu_mac() would not notice this, because cpu_owner_ is filled in only after the chip has
    // been built.
    if (cfg.cpu >= 0 && cfg.cpu == cfg.cpu6)
      throw std::runtime_error("-device " + so.model + ": cpu= and cpu6= name the same MAC");
    Gmac *cpu = cpu_mac(so, cfg.cpu, "cpu"), *cpu6 = cpu_mac(so, cfg.cpu6, "cpu6");
    MdioBus &mdio = cfg.bus == "mdio-gpio" ? gpio_mdio_ : gmacs_[cfg.bus == "mdio1" ? 1 : 0]->mdio();
    claim_mdio(so, cfg.bus, mdio, {0u, 1u, 2u, 3u, 4u, 0x10u, 0x18u});
    chips_.push_back(std::make_unique<Ar8xxxSwitch>(host_, cpu_hz, cfg, mdio, cpu, cpu6, cables, mdio_trace_));
    // so refers to an element of o.switches, so the pointer difference is its position there, the
    // same number that switch_phy_of uses. The captured chip pointer survives growth of chips_,
    // which holds the chips by unique_ptr.
    switch_phys_[size_t(&so - o.switches.data())] = [chip = chips_.back().get()](unsigned n) {
      return chip->phy(n);
    };
    for (int unit : {cfg.cpu, cfg.cpu6})
      if (unit >= 0) cpu_owner_[unit] = describe(so);
  }
}

// Builds the "rtl" models that make_chips() passes over. They are reached through two GPIO lines
// and not an MDIO bus, so there are no bus addresses to claim.
void Network::make_smi_chips(const NetOptions &o, uint64_t cpu_hz) {
  for (const SwitchOption &so : o.switches) {
    if (so.model.rfind("rtl", 0) != 0 || so.model == "rtl8306") continue;
    RtlSmiConfig cfg;
    cfg.model = so.model;
    bool has_sda = false, has_sck = false;
    for (auto &[k, v] : so.settings) {
      char *end;
      unsigned long n = strtoul(v.c_str(), &end, 0);
      const bool number = !v.empty() && !*end;
      auto bad = [&] { return std::runtime_error("-device " + so.model + ": bad " + k + " '" + v + "'"); };
      if (k == "sda" || k == "sck") {
        if (!number || n > 31) throw bad();
        (k == "sda" ? cfg.sda : cfg.sck) = unsigned(n);
        (k == "sda" ? has_sda : has_sck) = true;
      } else if (k == "cpu") {
        if (v != "gmac0" && v != "gmac1") throw std::runtime_error("-device " + so.model + ": cpu must be gmac0 or gmac1");
        cfg.cpu = v == "gmac1" ? 1 : 0;
      } else if (k == "reset") {
        if (!number || n > 31) throw bad();
        cfg.reset_bit = int(n);
      } else if (k == "chip-id") {
        if (!number || n > 0xffff) throw bad();
        cfg.chip_id = unsigned(n);
      } else if (k == "rev") {
        if (!number || n > 15) throw bad();
        cfg.rev = unsigned(n);
      } else if (k == "mode" && so.model == "rtl8367") {
        // The model is part of the condition, so mode= on another model runs on to the "unknown
        // setting" error. The same goes for phy-data and phy-busy.
        if (!number || n > 7) throw bad();
        cfg.mode = unsigned(n);
      } else if (k == "phy-data" && so.model == "rtl8367") {
        if (!number || n > 0xffff) throw bad();
        cfg.phy_data = unsigned(n);
      } else if (k == "nak" || k == "mib-busy" || k == "reset-stuck" || (k == "phy-busy" && so.model == "rtl8367")) {
        if (v != "on" && v != "off") throw bad();
        (k == "nak" ? cfg.nak : k == "mib-busy" ? cfg.mib_busy : k == "phy-busy" ? cfg.phy_busy : cfg.reset_stuck) =
            v == "on";
      } else if (k.rfind("port", 0) == 0 && k.size() == 5 && k[4] >= '0' &&
                 k[4] <= (so.model == "rtl8367" ? '8' : '4')) {
        // Port numbers run from 0 to 8 on the rtl8367 and from 0 to 4 on the other models. The key
        // must be exactly five characters long, so "port10" is an unknown setting.
        if (!backend(v)) throw std::runtime_error("-device " + so.model + ": no -netdev with id " + v);
        cfg.ports[unsigned(k[4] - '0')] = v;
      } else {
        throw std::runtime_error("-device " + so.model + ": unknown setting '" + k + "'");
      }
    }
    if (!has_sda || !has_sck || cfg.sda == cfg.sck)
      throw std::runtime_error("-device " + so.model + " needs sda= and sck=, two different SoC GPIO lines");
    std::vector<NetBackend *> cables(10, nullptr);
    for (auto &[p, id] : cfg.ports) {
      NetBackend *be = backend(id);
      for (auto &g : gmacs_)
        if (g->backend() == be) throw std::runtime_error("-device " + so.model + ": " + id + " is bound to a MAC");
      cables[p] = be;
    }
    Gmac *cpu = cpu_mac(so, cfg.cpu, "cpu");
    smi_chips_.push_back(std::make_unique<RtlSmiSwitch>(host_, cpu_hz, cfg, cpu, cables, mdio_trace_));
    switch_phys_[size_t(&so - o.switches.data())] = [chip = smi_chips_.back().get()](unsigned n) {
      return chip->phy(n);
    };
    if (cfg.cpu >= 0) cpu_owner_[cfg.cpu] = describe(so);
  }
}

// Builds one mv88e6060 or mv88e6063. It leaves the switch's slot in switch_phys_ empty, so a MAC
// binding that asks for one of its PHYs is refused by the constructor.
void Network::make_marvell(const SwitchOption &so, uint64_t cpu_hz) {
  Mv88e6060Config cfg;
  cfg.model = so.model;
  const std::string what = "-device " + so.model;
  for (auto &[k, v] : so.settings) {
    char *end;
    unsigned long n = strtoul(v.c_str(), &end, 0);
    bool number = !v.empty() && !*end;
    if (k == "bus") {
      if (v != "mdio0" && v != "mdio1") throw std::runtime_error(what + ": bus must be mdio0 or mdio1");
      cfg.bus = v;
    } else if (k == "addr") {
      // The highest address used is the base plus 15, so 16 is the largest base that stays within
      // the 32 addresses of an MDIO bus (16 + 15 = 31).
      if (!number || n > 16) throw std::runtime_error(what + ": bad addr '" + v + "' (0-16)");
      cfg.base = unsigned(n);
    } else if (k == "cpu") {
      if (v != "gmac0" && v != "gmac1") throw std::runtime_error(what + ": cpu must be gmac0 or gmac1");
      cfg.cpu = v == "gmac1" ? 1 : 0;
    } else if (k == "rev") {
      if (!number || n > 0xffff) throw std::runtime_error(what + ": bad rev '" + v + "'");
      cfg.rev = int(n);
    } else if (k == "flow") {
      cfg.flow = v == "on";
    } else if (k == "reset-stuck") {
      cfg.reset_stuck = v == "on";
    } else if (k == "id") {
      cfg.id = v;
    } else if (k.rfind("port", 0) == 0 && k.size() == 5 && k[4] >= '0' && k[4] <= '4') {
      if (!backend(v)) throw std::runtime_error(what + ": no -netdev with id " + v);
      cfg.ports[unsigned(k[4] - '0')] = v;
    } else {
      throw std::runtime_error(what + ": unknown setting '" + k + "'");
    }
  }
  if (cfg.bus.empty()) throw std::runtime_error(what + " needs bus=");
  std::vector<NetBackend *> cables(7, nullptr);
  for (auto &[p, id] : cfg.ports) {
    NetBackend *be = backend(id);
    for (auto &g : gmacs_)
      if (g->backend() == be) throw std::runtime_error(what + ": " + id + " is bound to a MAC");
    cables[p] = be;
  }
  Gmac *cpu = cpu_mac(so, cfg.cpu, "cpu");
  MdioBus &mdio = gmacs_[cfg.bus == "mdio1" ? 1 : 0]->mdio();
  // The mv88e6063 has fixed addresses, so addr= has no effect on the list below: it takes 16-20,
  // 24-30 and 31. An mv88e6060 with base 0 takes 0-4, 8-13 and 15; with base 16 it takes 16-20,
  // 24-29 and 31.
  bool big = cfg.model == "mv88e6063";
  std::vector<unsigned> used;
  for (unsigned i = 0; i < 5; i++) used.push_back((big ? 16 : cfg.base) + i);
  for (unsigned p = 0; p < (big ? 7u : 6u); p++) used.push_back((big ? 24 : cfg.base + 8) + p);
  used.push_back(big ? 31 : cfg.base + 15);
  claim_mdio(so, cfg.bus, mdio, used);
  marvell_.push_back(std::make_unique<Mv88e6060Switch>(host_, cpu_hz, cfg, mdio, cpu, cables));
  if (cfg.cpu >= 0) cpu_owner_[cfg.cpu] = describe(so);
}

// Builds either an Ip17xxSwitch or an Rtl8306Switch. Parsing, cabling and ownership checks are
// shared, and the settings are kept in local variables until the end, where they are copied into
// the configuration of the family in question.
void Network::make_mdio_chip(const SwitchOption &so, uint64_t cpu_hz) {
  const std::string what = "-device " + so.model;
  const bool icplus = so.model != "rtl8306";
  // The last port of an Ip17xxSwitch model is left out of the count of ports that take a cable. A
  // model with 6 ports gives 5, so port0 to port4 are accepted.
  const unsigned phys = icplus ? Ip17xxSwitch::model_ports(so.model) - 1 : 5;
  std::string bus;
  int cpu_unit = -1, model_number = -1;
  unsigned type = 0;
  std::map<unsigned, std::string> ports;
  for (auto &[k, v] : so.settings) {
    char *end;
    unsigned long n = strtoul(v.c_str(), &end, 0);
    bool number = !v.empty() && !*end;
    if (k == "bus") {
      if (v != "mdio0" && v != "mdio1" && v != "mdio-gpio")
        throw std::runtime_error(what + ": bus must be mdio0, mdio1 or mdio-gpio");
      bus = v;
    } else if (k == "cpu") {
      if (v != "gmac0" && v != "gmac1") throw std::runtime_error(what + ": cpu must be gmac0 or gmac1");
      cpu_unit = v == "gmac1" ? 1 : 0;
    } else if (k == "model-number" && icplus) {
      if (!number || n > 0x3f) throw std::runtime_error(what + ": bad model-number '" + v + "' (0-0x3f)");
      model_number = int(n);
    } else if (k == "type" && !icplus) {
      if (v != "s" && v != "sd" && v != "sdm") throw std::runtime_error(what + ": type must be s, sd or sdm");
      type = v == "sd" ? 1 : v == "sdm" ? 3 : 0;
    } else if (k.rfind("port", 0) == 0 && k.size() == 5 && k[4] >= '0' && unsigned(k[4] - '0') < phys) {
      if (!backend(v)) throw std::runtime_error(what + ": no -netdev with id " + v);
      ports[unsigned(k[4] - '0')] = v;
    } else {
      throw std::runtime_error(what + ": unknown setting '" + k + "'");
    }
  }
  if (bus.empty()) throw std::runtime_error(what + " needs bus=");
  // Sized for the largest fabric, so one vector serves all models whatever their port count.
  std::vector<NetBackend *> cables(SwitchFabric::kMaxPorts, nullptr);
  for (auto &[p, id] : ports) {
    NetBackend *be = backend(id);
    for (auto &g : gmacs_)
      if (g->backend() == be) throw std::runtime_error(what + ": " + id + " is bound to a MAC");
    cables[p] = be;
  }
  Gmac *cpu = cpu_mac(so, cpu_unit, "cpu");
  MdioBus &mdio = bus == "mdio-gpio" ? gpio_mdio_ : gmacs_[bus == "mdio1" ? 1 : 0]->mdio();
  // The list depends on the model for an Ip17xxSwitch and is fixed for the rtl8306. It has to name
  // each address the chip answers at, or a later -device phy could be checked against an
  // incomplete record.
  std::vector<unsigned> used = icplus ? Ip17xxSwitch::addresses(so.model) : std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6};
  claim_mdio(so, bus, mdio, used);
  if (cpu_unit >= 0) cpu_owner_[cpu_unit] = describe(so);
  if (icplus) {
    Ip17xxConfig cfg;
    cfg.model = so.model;
    cfg.bus = bus;
    cfg.cpu = cpu_unit;
    cfg.model_number = model_number;
    cfg.ports = ports;
    icplus_.push_back(std::make_unique<Ip17xxSwitch>(host_, cpu_hz, cfg, mdio, cpu, cables));
  } else {
    Rtl8306Config cfg;
    cfg.bus = bus;
    cfg.cpu = cpu_unit;
    cfg.type = type;
    cfg.ports = ports;
    rtl8306_.push_back(std::make_unique<Rtl8306Switch>(host_, cpu_hz, cfg, mdio, cpu, cables));
  }
}

// Reads the built-in switch's settings first, builds the external chips next and the built-in
// switch last, so that a clash over gmac1 can name the chip that took it. A SoC with a built-in
// switch gets it even when no -device builtin-switch was given; the option only changes its
// settings.
void Network::make_switches(const NetOptions &o, uint64_t cpu_hz) {
  // SoC types with the built-in switch: AR7240/AR7241, AR933x, AR934x,
  // QCA953x, TP9343 and QCA956x; on mdio0 on the AR7240, else mdio1.
  unsigned t = o.soc_type;
  bool has_builtin = soc_builtin_switch(uint8_t(t)) != 0;
  BuiltinSwitchConfig cfg;
  // soc_builtin_switch() returns the version, with 0 for none. The 2 is never used: without a
  // built-in switch the function returns before cfg reaches a constructor.
  cfg.version = has_builtin ? soc_builtin_switch(uint8_t(t)) : 2;
  bool given = false;
  for (const SwitchOption &so : o.switches) {
    if (so.model != "builtin-switch") continue;
    if (!has_builtin) throw std::runtime_error("-device builtin-switch: this machine has no built-in switch");
    if (given) throw std::runtime_error("-device builtin-switch given twice");
    given = true;
    for (auto &[k, v] : so.settings) {
      char *end;
      unsigned long n = strtoul(v.c_str(), &end, 0);
      if (k == "version") {
        if (v.empty() || *end || n > 255) throw std::runtime_error("-device builtin-switch: bad version '" + v + "'");
        cfg.version = unsigned(n);
      } else if (k == "phy-id") {
        if (v.empty() || *end || n > 0xffff) throw std::runtime_error("-device builtin-switch: bad phy-id '" + v + "'");
        cfg.phy_id2 = uint16_t(n);
      } else if (k.rfind("port", 0) == 0 && k.size() == 5 && k[4] >= '1' && k[4] <= '5') {
        if (!backend(v)) throw std::runtime_error("-device builtin-switch: no -netdev with id " + v);
        cfg.ports[unsigned(k[4] - '0')] = v;
      } else {
        throw std::runtime_error("-device builtin-switch: unknown setting '" + k + "'");
      }
    }
  }
  make_chips(o, cpu_hz);
  make_smi_chips(o, cpu_hz);
  if (!has_builtin) return;
  std::vector<NetBackend *> cables(6, nullptr);
  for (auto &[p, id] : cfg.ports) {
    NetBackend *be = backend(id);
    for (auto &g : gmacs_)
      if (g->backend() == be) throw std::runtime_error("-device builtin-switch: " + id + " is bound to a MAC");
    cables[p] = be;
  }
  unsigned bus = t == 4 ? 0 : 1;
  // gmac1 can be taken in two ways, by an external switch or by a back end, and each has its own
  // message.
  if (!cpu_owner_[1].empty())
    throw std::runtime_error("gmac1 is the built-in switch's CPU port, not " + cpu_owner_[1] +
                             "'s (cpu=gmac1)");
  if (gmacs_[1]->backend())
    throw std::runtime_error("gmac1 is the built-in switch's CPU port: it takes no back end, not '" +
                             gmacs_[1]->backend()->id() + "'");
  builtin_ = std::make_unique<BuiltinSwitch>(host_, cpu_hz, cfg, *gmacs_[0], *gmacs_[1], gmacs_[bus]->mdio(), config_,
                                             cables, mdio_trace_);
}

// The flush comes first, while the back ends and the trace file are still open. Removing the
// socket file keeps a dead path from staying behind.
Network::~Network() {
  flush();
  for (auto &c : monitor_clients_) close(c.first);
  if (monitor_fd_ >= 0) {
    close(monitor_fd_);
    unlink(monitor_path_.c_str());
  }
  if (mdio_trace_) fclose(mdio_trace_);
}

// Resets the devices but not the back ends: link state, frame counts, a held frame and the
// position of a replay carry on across a machine reset.
void Network::reset() {
  for (auto &g : gmacs_) g->reset();
  for (auto &p : phys_) p->power_on();
  if (builtin_) builtin_->reset();
  for (auto &c : chips_) c->reset();
  for (auto &c : smi_chips_) c->reset();
  for (auto &c : marvell_) c->reset();
  for (auto &c : icplus_) c->reset();
  for (auto &c : rtl8306_) c->reset();
  config_.reset();
  reset_bits_ = 0;
}

// Takes the whole new value of the reset register and tells a MAC only when its own bits change.
// Going from 0x200 to 0x2200 calls set_in_reset(true) on gmac1 and leaves gmac0 alone. reset_bits_
// must be updated after the loop, which compares against the old value.
void Network::reset_lines(uint32_t value) {
  for (unsigned u = 0; u < 2; u++) {
    bool held = value & kMacReset[u];
    if (held != bool(reset_bits_ & kMacReset[u])) gmacs_[u]->set_in_reset(held);
  }
  reset_bits_ = value;
  config_.reset_lines(value);
  for (auto &c : smi_chips_) c->reset_lines(value);
}

// Finds a back end by id, or returns null. The CPU links of switches are searched too, which is
// how set_link and filter-dump reach them. The -netdev list goes first, so an id present in both
// places means the -netdev.
NetBackend *Network::backend(const std::string &id) {
  for (auto &b : backends_)
    if (b->id() == id) return b.get();
  for (auto &c : chips_) {
    if (c->cpu_link() && c->cpu_link()->id() == id) return c->cpu_link();
    if (c->cpu6_link() && c->cpu6_link()->id() == id) return c->cpu6_link();
  }
  for (auto &c : marvell_)
    if (c->cpu_link() && c->cpu_link()->id() == id) return c->cpu_link();
  for (auto &c : icplus_)
    if (c->cpu_link() && c->cpu_link()->id() == id) return c->cpu_link();
  for (auto &c : rtl8306_)
    if (c->cpu_link() && c->cpu_link()->id() == id) return c->cpu_link();
  return nullptr;
}

bool Network::poll(uint64_t host_now) {
  bool any = false;
  // lag_ is one millisecond in cycles, 400000 at 400 MHz. When the board is further behind the
  // host than that, input is put off to an event; a nonzero input_event_ marks it as booked, so
  // repeated polls do not stack up more. Deferred input does not count towards the return value.
  if (host_now > host_.now() + lag_) {
    // Taken once the board's clock has come to the host's time of now.
    if (!input_event_)
      input_event_ = host_.schedule(host_now, [this] {
        // Cleared so that the next poll can book a new event.
        input_event_ = 0;
        for (UdpBackend *u : udp_) u->poll_input();
        for (TapBackend *t : taps_) t->poll_input();
      });
  } else {
    // The |= form polls each back end even after one has reported input, which a short-circuiting
    // || would not.
    for (UdpBackend *u : udp_) any |= u->poll_input();
    for (TapBackend *t : taps_) any |= t->poll_input();
  }
  if (monitor_fd_ >= 0) any |= poll_monitor();
  return any;
}

// Accepts waiting clients, then reads at most 512 bytes from each; anything beyond that waits for
// the next call. Unfinished lines stay in the client's pending text. The result is true only when
// bytes arrived, not for a connection or a hang-up.
bool Network::poll_monitor() {
  bool any = false;
  for (;;) {
    int c = accept4(monitor_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) break;
    monitor_clients_.emplace_back(c, "");
  }
  // The index advances only when the client stays, because erase() moves the next one into its
  // place.
  for (size_t i = 0; i < monitor_clients_.size();) {
    auto &[fd, pending] = monitor_clients_[i];
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the client has closed its end. EAGAIN only says that nothing is waiting, so that
    // client is kept.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      close(fd);
      monitor_clients_.erase(monitor_clients_.begin() + static_cast<long>(i));
      continue;
    }
    if (n > 0) {
      any = true;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several commands or part of one: "info net" is kept until "work" and
      // the newline arrive, and then runs as a single line.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::string reply = command(line);
        // The prompt marks the end of a reply and starts on a line of its own. An empty reply is
        // the prompt alone; "error: x" gets a newline put before it.
        reply += reply.empty() || reply.back() == '\n' ? "(veska-emu) \n" : "\n(veska-emu) \n";
        (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
    }
    i++;
  }
  return any;
}

// Must be asked for again before each wait, since clients come and go. A back end holding a frame
// is left out: its descriptor could stay readable without being read, and the wait would keep
// returning at once.
std::vector<int> Network::poll_fds() const {
  std::vector<int> fds;
  for (UdpBackend *u : udp_)
    if (u->wants_input()) fds.push_back(u->fd());
  for (TapBackend *t : taps_)
    if (t->wants_input()) fds.push_back(t->fd());
  if (monitor_fd_ >= 0) fds.push_back(monitor_fd_);
  for (auto &c : monitor_clients_) fds.push_back(c.first);
  return fds;
}

// CPU links of switches are not in backends_, so their captures have to be flushed through the
// chips. A chip without a CPU MAC may have none, hence the null tests.
void Network::flush() {
  for (auto &b : backends_) b->flush();
  for (auto &c : chips_) {
    if (c->cpu_link()) c->cpu_link()->flush();
    if (c->cpu6_link()) c->cpu6_link()->flush();
  }
  for (auto &c : marvell_)
    if (c->cpu_link()) c->cpu_link()->flush();
  for (auto &c : icplus_)
    if (c->cpu_link()) c->cpu_link()->flush();
  for (auto &c : rtl8306_)
    if (c->cpu_link()) c->cpu_link()->flush();
  if (mdio_trace_) fflush(mdio_trace_);
}

// Runs one line and returns the reply. An empty reply means success and a failure starts with
// "error:", a prefix that the timed commands test for. Missing words leave their strings empty and
// so fail the checks that follow.
std::string Network::command(const std::string &line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "set_link") {
    std::string id, state;
    in >> id >> state;
    NetBackend *be = backend(id);
    if (!be) return "error: no back end " + id;
    if (state != "on" && state != "off") return "error: set_link ID on|off";
    be->set_link(state == "on");
    return "";
  }
  if (cmd == "info") {
    std::string what;
    in >> what;
    // Captures so far reach their files, for a test that reads them now.
    flush();
    if (what == "switch") {
      if (!builtin_ && chips_.empty() && marvell_.empty() && smi_chips_.empty() && icplus_.empty() &&
          rtl8306_.empty())
        return "error: no switch";
      std::string text;
      for (auto &c : chips_) text += c->info();
      for (auto &c : icplus_) text += c->info();
      for (auto &c : rtl8306_) text += c->info();
      for (auto &c : marvell_) text += c->info();
      for (auto &c : smi_chips_) text += c->info();
      // Beside an Ar8xxxSwitch, Ip17xxSwitch or Rtl8306Switch the built-in switch is listed only
      // once its port 0 has carried frames. The other external chips do not hide it.
      if (builtin_ && ((chips_.empty() && icplus_.empty() && rtl8306_.empty()) || builtin_->frames_in(0) || builtin_->frames_out(0))) text += builtin_->info();
      return text;
    }
    if (what != "network") return "error: info network|switch";
    std::ostringstream out;
    // A MAC without a back end is shown with link=on and zero held and dropped. Those two counts
    // come from the back end, the other counts from the MAC.
    for (unsigned u = 0; u < 2; u++) {
      const GmacCounters &c = gmacs_[u]->counters();
      NetBackend *be = gmacs_[u]->backend();
      out << "gmac" << u << ": netdev=" << (be ? be->id() : "none") << " link=" << (be && !be->link() ? "off" : "on")
          << " rx-engine=" << (gmacs_[u]->rx_running() ? "on" : "off")
          << " tx=" << c.tx_frames << " rx=" << c.rx_frames << " lost overflow=" << c.lost_overflow
          << " too-long=" << c.lost_too_long << " stopped=" << c.lost_stopped << " link-down=" << c.lost_link_down
          << " back-end held=" << (be ? be->rx_held() : 0) << " dropped=" << (be ? be->rx_dropped() : 0) << "\n";
    }
    return out.str();
  }
  if (cmd == "gmac_fault") {
    // Starts out of range so that a bare "gmac_fault" is refused. A unit that is not a number
    // becomes 0 but also stops the later reads, and the empty state is then refused.
    unsigned unit = 2;
    std::string fault, state;
    in >> unit >> fault >> state;
    if (unit > 1 || (state != "on" && state != "off"))
      return "error: gmac_fault UNIT tx-stall|tx-bus-error|rx-bus-error|mdio-stuck on|off";
    Gmac::Fault f;
    if (fault == "tx-stall")
      f = Gmac::Fault::tx_stall;
    else if (fault == "tx-bus-error")
      f = Gmac::Fault::tx_bus_error;
    else if (fault == "rx-bus-error")
      f = Gmac::Fault::rx_bus_error;
    else if (fault == "mdio-stuck")
      f = Gmac::Fault::mdio_stuck;
    else
      return "error: unknown fault " + fault;
    gmacs_[unit]->set_fault(f, state == "on");
    return "";
  }
  return "error: unknown command " + cmd;
}

}  // namespace emu
