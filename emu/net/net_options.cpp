/*
 * Turns the network command-line options into lists in NetOptions. parse_net_option returns 0 for
 * an option that is not its own, 1 when it took the value, and -1 after fail has printed the
 * reason. -trace-mdio, -monitor and -at have their own syntax; the others go through
 * split_settings and are then handled by kind. Back ends, bindings and devices are recorded by id
 * or name, and nothing here opens or connects them.
 */
#include "net/net_options.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace emu {

// Kept by hand: a new setting or device needs its parser branch and, for a device, the list in the
// last error message as well.
const char kNetUsage[] =
    "Network:\n"
    "  -device phy,bus=mdio0|mdio1|mdio-gpio,addr=A,id=0xNNNNNNNN[,vendor=generic|marvell|micrel|ar803x|ksz8873]\n"
    "          [,gigabit=on|off][,partner=LIST][,an-time=MS|never][,wire=gmac0|gmac1]\n"
    "                     a PHY; LIST is 10half+10full+100half+100full+1000half+1000full, all or none\n"
    "  -netdev pcap,id=ID[,in=FILE][,out=FILE][,interval=CYCLES]  replay (at the time stamps, or every\n"
    "                     CYCLES, from the MAC's first receive start) and record frames\n"
    "  -netdev socket,id=ID,udp=HOST:PORT,localaddr=HOST:PORT  frames as UDP datagrams\n"
    "  -netdev tap,id=ID,ifname=IF|fd=N,script=no,downscript=no  a host TAP device\n"
    "  -device gmac,unit=0|1,netdev=ID   bind a back end to a MAC (-nic TYPE,...[,unit=U] does both)\n"
    "  -nic TYPE,...[,port=N]  on a board machine (-M ID): a back end on its N-th front port, or the\n"
    "                     next one not yet cabled (-M ID,help lists them)\n"
    "  -device builtin-switch,portN=ID[,version=N][,phy-id=0xNNNN]  cable port N (1-5) of the SoC's\n"
    "                     switch to a back end; port 5 (PHY 4) may reach GE0 instead\n"
    "  -device ar8216|ar8236|ar8316|ar8327|ar8337,bus=mdio0|mdio1|mdio-gpio[,cpu=gmacN][,cpu6=gmacN]\n"
    "          [,portN=ID][,rev=N][,eee=on][,id=ID]  an external switch chip; cpu= wires port 0 to a MAC\n"
    "  -device rtl8366s|rtl8366rb,sda=N,sck=M[,cpu=gmacN][,portN=ID][,reset=BIT][,nak=on][,chip-id=0xNNNN][,rev=N]\n"
    "          [,mib-busy=on][,reset-stuck=on]  a switch chip managed on two SoC GPIO lines\n"
    "  -device rtl8367,sda=N,sck=M[,...as rtl8366rb][,mode=N][,phy-data=0xNNNN][,phy-busy=on]  likewise,\n"
    "          ten ports, CPU port 9\n"
    "  -device mv88e6060|mv88e6063,bus=mdio0|mdio1[,addr=BASE][,cpu=gmacN][,portN=ID][,rev=N][,flow=on]\n"
    "          [,reset-stuck=on][,id=ID]  a Marvell switch chip; cpu= wires port 5 to a MAC\n"
    "  -device ip175a|ip175c|ip175d|ip178c,bus=mdio0|mdio1|mdio-gpio[,cpu=gmacN][,portN=ID][,model-number=N]\n"
    "          an IC+ switch chip; cpu= wires its last port to a MAC\n"
    "  -device rtl8306,bus=mdio0|mdio1|mdio-gpio[,cpu=gmacN][,portN=ID][,type=s|sd|sdm]  an RTL8306 switch\n"
    "          chip; cpu= wires port 5 to a MAC\n"
    "  -object filter-dump,id=F,netdev=ID,file=FILE  capture both directions of a back end\n"
    "  -at N,COMMAND      run a monitor command after N instructions: set_link ID on|off,\n"
    "                     gmac_fault UNIT tx-stall|tx-bus-error|rx-bus-error|mdio-stuck on|off\n"
    "  -trace-mdio FILE   log every MDIO cycle\n"
    "  -monitor unix:PATH,server=on,wait=off  monitor commands (the -at ones, and info network)\n";

namespace {

// fmt must hold exactly one %s, which takes arg. The -1 result lets callers print and leave in a
// single return statement.
int fail(const char *fmt, const std::string &arg) {
  fprintf(stderr, "veska-emu: ");
  fprintf(stderr, fmt, arg.c_str());
  fputc('\n', stderr);
  return -1;
}

// "kind,key=value,..." into the kind and its settings; false on junk.
bool split_settings(const std::string &v, std::string &kind, std::map<std::string, std::string> &kv) {
  // Cuts at commas, then at the first '=' of each item, so a value may contain '=' but not a
  // comma. "pcap,id=a,in=x" gives kind pcap and two settings.
  size_t start = 0, comma = v.find(',');
  kind = v.substr(0, comma);
  while (comma != std::string::npos) {
    start = comma + 1;
    comma = v.find(',', start);
    std::string item = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t eq = item.find('=');
    // Refuses an item without '=' or with an empty key, which includes the empty item left by a
    // trailing comma.
    if (eq == std::string::npos || eq == 0) return false;
    // A repeated key keeps its last value.
    kv[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return !kind.empty();
}

// A leading minus is refused because strtoull would accept it and wrap it to a huge number. Base 0
// takes 0x10 as 16 and 010 as 8. Text after the digits fails, so "12k" is no number; out may be
// written even then.
bool parse_num(const std::string &s, uint64_t &out) {
  if (s.empty() || s[0] == '-') return false;
  char *end;
  out = strtoull(s.c_str(), &end, 0);
  return *end == 0;
}

// Leaves out untouched when the word is not recognised.
bool parse_onoff(const std::string &s, bool &out) {
  if (s == "on" || s == "yes") return out = true, true;
  if (s == "off" || s == "no") return out = false, true;
  return false;
}

// Shared by -netdev and -nic. The back end is added to o.netdevs after all checks have passed, so
// a refused one leaves no entry. v is the whole option value, used in messages.
int parse_netdev(const std::string &kind, std::map<std::string, std::string> &kv, NetOptions &o,
                 const std::string &v) {
  NetdevOption n;
  n.type = kind;
  // Indexing creates an empty id if none was given; the next line catches that.
  n.id = kv["id"];
  if (n.id.empty()) return fail("-netdev '%s' needs id=", v);
  for (auto &[k, val] : kv) {
    if (k == "id") continue;
    if (kind == "pcap" && k == "in")
      n.in = val;
    else if (kind == "pcap" && k == "out")
      n.out = val;
    else if (kind == "pcap" && k == "interval") {
      // Zero is refused too: an interval has to be at least one cycle.
      if (!parse_num(val, n.interval) || n.interval == 0) return fail("-netdev: bad interval '%s'", val);
    } else if (kind == "socket" && k == "udp")
      n.udp = val;
    else if (kind == "socket" && k == "localaddr")
      n.localaddr = val;
    else if (kind == "tap" && k == "ifname")
      n.ifname = val;
    else if (kind == "tap" && k == "fd") {
      uint64_t fd;
      // The limit is checked on the 64-bit value, before the cast to int could cut it.
      if (!parse_num(val, fd) || fd > 65535) return fail("-netdev tap: bad fd '%s'", val);
      n.fd = static_cast<int>(fd);
    } else if (kind == "tap" && (k == "script" || k == "downscript")) {
      // The emulator runs no scripts: the test sets the interface up itself.
      if (val != "no") return fail("-netdev tap: only %s=no (no scripts are run)", k);
    }
    else
      return fail("-netdev: unknown setting '%s'", k);
  }
  if (kind == "socket" && (n.udp.empty() || n.localaddr.empty()))
    return fail("-netdev socket '%s' needs udp=HOST:PORT and localaddr=HOST:PORT", v);
  // Comes after the settings loop, so an unknown back end given any setting besides id is reported
  // by that setting first.
  if (kind != "pcap" && kind != "socket" && kind != "tap")
    return fail("-netdev: unknown back end '%s' (pcap, socket, tap)", kind);
  // Either setting is enough; a negative fd means none was given.
  if (kind == "tap" && n.ifname.empty() && n.fd < 0) return fail("-netdev tap '%s' needs ifname= or fd=", v);
  // Bindings and dumps refer to back ends by id, so a duplicate would be ambiguous.
  for (auto &e : o.netdevs)
    if (e.id == n.id) return fail("-netdev: id '%s' used twice", n.id);
  o.netdevs.push_back(n);
  return 1;
}

}  // namespace

// The gate for parse_net_option: an option missing here gets 0 there, even if a branch for it
// exists.
bool is_net_option(const std::string &opt) {
  return opt == "-device" || opt == "-netdev" || opt == "-nic" || opt == "-object" || opt == "-at" ||
         opt == "-trace-mdio" || opt == "-monitor";
}

int parse_net_option(const std::string &opt, const std::string &v, NetOptions &o) {
  if (!is_net_option(opt)) return 0;
  if (opt == "-trace-mdio") {
    o.trace_mdio = v;
    return 1;
  }
  if (opt == "-monitor") {
    // unix:PATH[,server=on][,wait=off]: the emulator listens and never waits.
    if (v.rfind("unix:", 0) != 0) return fail("-monitor '%s' is not unix:PATH,server=on,wait=off", v);
    // Skips the five characters of "unix:". With "unix:/tmp/m,server=on,wait=off" the path becomes
    // /tmp/m; the settings are checked but not stored, as they name the one supported behaviour.
    std::string rest = v.substr(5);
    size_t comma = rest.find(',');
    std::string path = rest.substr(0, comma);
    while (comma != std::string::npos) {
      size_t next = rest.find(',', comma + 1);
      std::string item = rest.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
      if (item != "server=on" && item != "server" && item != "wait=off" && item != "nowait")
        return fail("-monitor: only server=on and wait=off, not '%s'", item);
      // Steps to the next comma, or to npos, which ends the loop.
      comma = next;
    }
    if (path.empty()) return fail("-monitor '%s' needs a path", v);
    o.monitor = path;
    return 1;
  }
  if (opt == "-at") {
    size_t comma = v.find(',');
    uint64_t n;
    // The last test refuses an empty command, as in "100,".
    if (comma == std::string::npos || !parse_num(v.substr(0, comma), n) || comma + 1 >= v.size())
      return fail("-at '%s' is not N,COMMAND", v);
    // Split at the first comma alone, so the command may hold commas of its own.
    o.at.emplace_back(n, v.substr(comma + 1));
    return 1;
  }
  std::string kind;
  std::map<std::string, std::string> kv;
  if (!split_settings(v, kind, kv)) return fail("%s: bad value", opt + " '" + v + "'");
  if (opt == "-netdev") return parse_netdev(kind, kv, o, v);
  if (opt == "-nic") {
    // Read and erased before parse_netdev runs, which would refuse unit as an unknown setting.
    std::string unit = kv.count("unit") ? kv["unit"] : "0";
    kv.erase("unit");
    // Without id= the name follows the unit, nic0 or nic1, so a second unnamed -nic for the same
    // unit fails as a duplicate id.
    if (!kv.count("id")) kv["id"] = "nic" + unit;
    std::string id = kv["id"];
    if (int r = parse_netdev(kind, kv, o, v); r < 0) return r;
    uint64_t u;
    if (!parse_num(unit, u) || u > 1) return fail("-nic: unit must be 0 or 1, not '%s'", unit);
    // The binding uses the id just registered, which makes -nic equal to a -netdev plus a -device
    // gmac.
    o.bindings.push_back({static_cast<unsigned>(u), id});
    return 1;
  }
  if (opt == "-object") {
    if (kind != "filter-dump") return fail("-object: unknown object '%s' (filter-dump)", kind);
    // A missing key yields an empty string. The id may stay empty; the other two are required.
    DumpOption d{kv["id"], kv["netdev"], kv["file"]};
    if (d.netdev.empty() || d.file.empty()) return fail("-object '%s' needs netdev= and file=", v);
    o.dumps.push_back(d);
    return 1;
  }
  // -device
  if (kind == "gmac") {
    uint64_t u;
    // A missing unit reads as an empty string, which parse_num refuses, so here unit has no
    // default as it does in -nic.
    if (!parse_num(kv["unit"], u) || u > 1) return fail("-device gmac: unit must be 0 or 1 in '%s'", v);
    if (kv["netdev"].empty()) return fail("-device gmac '%s' needs netdev=", v);
    // The id is not looked up here, so the -netdev it names may come later on the command line.
    o.bindings.push_back({static_cast<unsigned>(u), kv["netdev"]});
    return 1;
  }
  if (kind == "phy") {
    // Settings not given keep the defaults of PhyOption; bus is the one that must be named,
    // checked after the loop.
    PhyOption p;
    for (auto &[k, val] : kv) {
      uint64_t n;
      if (k == "bus") {
        if (val != "mdio0" && val != "mdio1" && val != "mdio-gpio")
          return fail("-device phy: bus must be mdio0, mdio1 or mdio-gpio, not '%s'", val);
        p.bus = val;
      } else if (k == "addr") {
        // An MDIO bus has 32 addresses. The check matters because MdioBus masks the address with
        // 31, so 32 would silently land on 0.
        if (!parse_num(val, n) || n > 31) return fail("-device phy: addr must be 0-31, not '%s'", val);
        p.cfg.addr = static_cast<unsigned>(n);
      } else if (k == "id") {
        // Parsed as 64 bits so that a value over 32 bits is refused instead of cut short by the
        // cast.
        if (!parse_num(val, n) || n > 0xffffffffu) return fail("-device phy: bad id '%s'", val);
        p.cfg.id = static_cast<uint32_t>(n);
      } else if (k == "vendor") {
        if (val != "generic" && val != "marvell" && val != "micrel" && val != "ar803x" && val != "ksz8873")
          return fail("-device phy: unknown vendor '%s'", val);
        p.cfg.vendor = val;
      } else if (k == "gigabit") {
        if (!parse_onoff(val, p.cfg.gigabit)) return fail("-device phy: gigabit must be on or off, not '%s'", val);
      } else if (k == "partner") {
        if (!parse_abilities(val, p.cfg.partner)) return fail("-device phy: bad partner list '%s'", val);
      } else if (k == "an-time") {
        // -1 stands for a negotiation that does not finish; parse_num refuses a leading minus, so
        // typing -1 is an error.
        if (val == "never")
          p.cfg.an_time_ms = -1;
        else if (parse_num(val, n))
          p.cfg.an_time_ms = static_cast<int64_t>(n);
        else
          return fail("-device phy: an-time must be MS or never, not '%s'", val);
      } else if (k == "wire") {
        if (val != "gmac0" && val != "gmac1") return fail("-device phy: wire must be gmac0 or gmac1, not '%s'", val);
        p.wire = val;
      } else {
        return fail("-device phy: unknown setting '%s'", k);
      }
    }
    if (p.bus.empty()) return fail("-device phy '%s' needs bus=", v);
    o.phys.push_back(p);
    return 1;
  }
  // Switch settings are passed on unchecked as key and value pairs, since they differ by chip; a
  // misspelt key is not noticed here.
  if (kind == "builtin-switch" || kind == "ar8216" || kind == "ar8236" || kind == "ar8316" || kind == "ar8327" ||
      kind == "ar8337" || kind == "mv88e6060" || kind == "mv88e6063" || kind == "rtl8366s" || kind == "rtl8366rb" ||
      kind == "rtl8367" || kind == "ip175a" || kind == "ip175c" || kind == "ip175d" || kind == "ip178c" ||
      kind == "rtl8306") {
    SwitchOption so;
    so.model = kind;
    // The pairs come out sorted by key, not in the order typed, with repeated keys already merged.
    for (auto &kvp : kv) so.settings.push_back(kvp);
    o.switches.push_back(so);
    return 1;
  }
  // Reached when no kind above matched.
  return fail("-device: unknown device '%s' (phy, gmac, builtin-switch, ar8216, ar8236, ar8316, ar8327, ar8337, "
              "mv88e6060, mv88e6063, rtl8366s, rtl8366rb, rtl8367, ip175a, ip175c, ip175d, ip178c, rtl8306)",
              kind);
}

}  // namespace emu
