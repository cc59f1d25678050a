/*
 * Turns the text table of board rows into BoardMachine records and derives from a record the
 * emulator options it stands for, its front network ports and the wording for its flash. The table
 * is parsed once, on first use, and a bad row stops the parse, so code that works on table rows
 * can rely on the checks made there, such as MAC numbers of 0 or 1. The front ports are not
 * stored: they are worked out on each call from the row's own -device options, its eth= entries
 * and the SoC's built-in switch.
 */
#include "board/board_machines.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "soc/soc_info.h"

namespace emu {

// The text of emu/board/machines.txt, generated into the build.
extern const char kBoardMachinesText[];

namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') i++;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

bool parse_number(const std::string &s, uint64_t &out) {
  // The empty string is refused first, because strtoull would return 0 with *end at the terminator
  // and it would pass. Base 0 takes 0x for hexadecimal and a leading 0 for octal, so "0x10" is 16
  // and "010" is 8. Trailing characters, as in "16k", fail at *end.
  if (s.empty()) return false;
  char *end;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (*end) return false;
  out = v;
  return true;
}

// "16M" gives 16 << 20 = 16777216 bytes. The unit is required and only the four sizes below pass.
// For another size out is written all the same, so callers must look at the result.
bool parse_flash_size(const std::string &s, uint64_t &out) {
  if (s.size() < 2 || s.back() != 'M') return false;
  uint64_t n;
  if (!parse_number(s.substr(0, s.size() - 1), n)) return false;
  out = n << 20;
  return n == 4 || n == 8 || n == 16 || n == 32;
}

bool parse_addresses(const std::string &s, std::vector<uint32_t> &out) {
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    uint64_t a;
    // For the last item comma is npos, and the oversized count takes the rest of the string. An
    // empty item, as in "1,,2" or after a trailing comma, fails in parse_number.
    if (!parse_number(s.substr(start, comma - start), a) || a > 0xffffffffu) return false;
    out.push_back(static_cast<uint32_t>(a));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Takes five fixed words, then KEY=VALUE fields up to "--", then options kept as they are. The
// first problem found goes into why and ends the row; b is then half filled, and board_table_parse
// drops it.
bool parse_row(const std::vector<std::string> &w, BoardMachine &b, std::string &why) {
  if (w.size() < 5) return (why = "needs ID SOC RAM FLASH LAYOUT"), false;
  b.id = w[0];
  b.soc = w[1];
  if (!soc_find(b.soc)) return (why = "unknown SoC machine '" + b.soc + "'"), false;
  uint64_t ram;
  if (!parse_number(w[2], ram) || ram < 2 || ram > 256) return (why = "bad RAM '" + w[2] + "'"), false;
  b.ram_mib = static_cast<uint32_t>(ram);
  if (w[3] != "none") {
    // One or two chips: "8M+16M" pushes 8388608 and then 16777216. Without a '+' the substr takes
    // the whole word.
    size_t plus = w[3].find('+');
    uint64_t size;
    if (!parse_flash_size(w[3].substr(0, plus), size)) return (why = "bad flash '" + w[3] + "'"), false;
    b.flash.push_back(size);
    if (plus != std::string::npos) {
      if (!parse_flash_size(w[3].substr(plus + 1), size)) return (why = "bad flash '" + w[3] + "'"), false;
      b.flash.push_back(size);
    }
  }
  b.layout = w[4];
  // "none": a board with only NAND, whose partitions no driver here reads.
  if (b.layout == "none" ? !b.flash.empty()
                         : b.layout != "tp-link" && b.layout != "tp-link-64k" && b.layout != "redboot" &&
                               b.layout != "mtdparts" && b.layout != "cybertan" && b.layout != "table" &&
                               b.layout != "myloader")
    return (why = "unknown layout '" + b.layout + "'"), false;
  size_t i = 5;
  for (; i < w.size() && w[i] != "--"; i++) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos) return (why = "field '" + w[i] + "' is not KEY=VALUE"), false;
    std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
    bool ok = true;
    if (key == "chip")
      b.chip = val;
    else if (key == "mtdparts")
      b.mtdparts = val;
    else if (key == "table")
      b.table = val;
    else if (key == "ethaddr")
      b.ethaddr = val;
    else if (key == "boardenv") {
      // "+" stands for a blank, which the table's words cannot hold.
      for (char &c : val)
        if (c == '+') c = ' ';
      b.boardenv = val;
    }
    else if (key == "myloader")
      b.myloader = val;
    else if (key == "mac")
      ok = parse_addresses(val, b.macs);
    else if (key == "cal")
      ok = parse_addresses(val, b.cals);
    else if (key == "pcical")
      ok = parse_addresses(val, b.pci_cals);
    else if (key == "mactext")
      ok = parse_addresses(val, b.mac_texts);
    else if (key == "facmac")
      ok = parse_addresses(val, b.fac_macs);
    else if (key == "calarea")
      ok = parse_addresses(val, b.cal_areas);
    else if (key == "nor") {
      if (val != "parallel" && val != "spi") return (why = "nor= is parallel or spi, not '" + val + "'"), false;
      b.parallel = val == "parallel";
    }
    else if (key == "eth") {
      // MAC[:phyA],...: the MACs in the board's order; "none" for no port.
      b.eth.clear();
      // "0:phy4,1" yields MAC 0 with PHY 4 and MAC 1 with phy -1, which means that no PHY is
      // named.
      size_t start = 0;
      while (val != "none" && ok) {
        size_t comma = val.find(',', start);
        std::string item = val.substr(start, comma - start);
        BoardMachine::Eth e;
        // An empty item, as after the comma in "0,", is handled too: item[0] is then the
        // terminating null character, which is neither '0' nor '1'.
        ok = (item[0] == '0' || item[0] == '1') &&
             (item.size() == 1 || (item.compare(1, 4, ":phy") == 0 && item.size() > 5));
        uint64_t phy = 0;
        if (ok && item.size() > 1) ok = parse_number(item.substr(5), phy) && phy < 32;
        e.mac = unsigned(item[0] - '0');
        e.phy = item.size() > 1 ? int(phy) : -1;
        for (const BoardMachine::Eth &o : b.eth) ok = ok && o.mac != e.mac;
        if (ok) b.eth.push_back(e);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      if (!ok)
        return (why = "eth= is MAC[:phyA],... (MAC 0 or 1, each once) or none, not '" + val + "'"), false;
    }
    else if (key == "env") {
      // ADDR[+LENGTH]:KEY,KEY... blocks separated by ";".
      size_t start = 0;
      // The <= lets a trailing ';' yield one more, empty block, which fails for want of a colon.
      // From "0x1000+0x200:ethaddr" the address 0x1000 goes to b.envs; the length and the key list
      // are checked and not kept.
      while (ok && start <= val.size()) {
        size_t semi = val.find(';', start);
        std::string blk = val.substr(start, semi - start);
        size_t colon = blk.find(':');
        std::string where = blk.substr(0, colon);
        size_t plus = where.find('+');
        uint64_t length = 0;
        ok = colon != std::string::npos && colon + 1 < blk.size() &&
             (plus == std::string::npos || (parse_number(where.substr(plus + 1), length) && length > 0)) &&
             parse_addresses(where.substr(0, plus), b.envs);
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    }
    else
      return (why = "unknown field '" + key + "'"), false;
    if (!ok) return (why = "bad addresses in '" + w[i] + "'"), false;
  }
  if (b.parallel && b.flash.size() != 1) return (why = "a parallel NOR row has one chip"), false;
  if (b.layout == "mtdparts" && b.mtdparts.empty()) return (why = "an mtdparts row needs mtdparts="), false;
  if (b.layout == "table" && b.table.empty()) return (why = "a table row needs table="), false;
  if (b.layout == "myloader" && b.myloader.empty()) return (why = "a myloader row needs myloader="), false;
  // When there is a "--", i stands on it, and the words after it go to b.options, even those with
  // an '='. Without one i equals w.size() and nothing is assigned.
  if (i < w.size()) b.options.assign(w.begin() + static_cast<long>(i) + 1, w.end());
  return true;
}

}  // namespace

bool board_table_parse(std::string_view text, std::vector<BoardMachine> &out, std::string &error) {
  unsigned lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    lineno++;
    std::vector<std::string> w = words(line);
    if (w.empty() || w[0][0] == '#') continue;
    BoardMachine b;
    std::string why;
    if (!parse_row(w, b, why)) {
      error = "line " + std::to_string(lineno) + ": " + why;
      return false;
    }
    // Compared with all rows in out, including those the caller passed in, because board_find
    // returns the first match and would hide a second row with the same id.
    for (const BoardMachine &o : out)
      if (o.id == b.id) {
        error = "line " + std::to_string(lineno) + ": board '" + b.id + "' listed twice";
        return false;
      }
    out.push_back(std::move(b));
  }
  return true;
}

const std::vector<BoardMachine> &board_machines() {
  // Built on the first call; the language makes the initialisation of a local static thread-safe.
  // The vector is const, so references to it and the pointers from board_find stay valid until the
  // program's statics are destroyed.
  static const std::vector<BoardMachine> table = [] {
    std::vector<BoardMachine> t;
    std::string error;
    // The table is part of the emulator: a bad row is a build fault.
    if (!board_table_parse(kBoardMachinesText, t, error))
      throw std::logic_error("board machine table, " + error);
    return t;
  }();
  return table;
}

const BoardMachine *board_find(std::string_view id) {
  for (const BoardMachine &b : board_machines())
    if (b.id == id) return &b;
  return nullptr;
}

// A row with id "x", 32 MiB and no fields gives -M with its SoC, -m 32 and -bootenv board=x. The
// row's own options follow whatever the fields add.
std::vector<std::string> board_options(const BoardMachine &b) {
  // A MyLoader boot loader names the board by its device id in its block.
  std::vector<std::string> o = {"-M", b.soc, "-m", std::to_string(b.ram_mib)};
  if (!b.myloader.empty())
    o.insert(o.end(), {"-myloader", b.myloader});
  else
    o.insert(o.end(), {"-bootenv", "board=" + (b.boardenv.empty() ? b.id : b.boardenv)});
  if (!b.ethaddr.empty()) o.insert(o.end(), {"-bootenv", "ethaddr=" + b.ethaddr});
  if (!b.mtdparts.empty()) o.insert(o.end(), {"-append", "mtdparts=" + b.mtdparts});
  if (!b.chip.empty()) o.insert(o.end(), {"-flash-chip", b.chip});
  o.insert(o.end(), b.options.begin(), b.options.end());
  return o;
}

namespace {

// The switch chips and PHYs among a row's own options.
struct RowSwitch {
  std::string kind, bus;
  // The MAC, 0 or 1, that a CPU port leads to, or -1 when the option names none. Both can be set,
  // and the switch then serves two MACs.
  int cpu = -1, cpu6 = -1;
};
struct RowPhy {
  std::string bus;
  unsigned addr = 0;
  uint32_t id = 0;
  int wire = -1;  // the MAC whose cable it follows
};

// The identifier of the built-in switch's PHYs: a row's PHY of it stands
// for one of them on the MAC's own bus.
constexpr uint32_t kBuiltinPhyId = 0x004dd041;

bool switch_kind(const std::string &k) {
  static const char *const kinds[] = {"ar8216",   "ar8236",    "ar8316",  "ar8327",    "ar8337",
                                      "rtl8366s", "rtl8366rb", "rtl8367", "mv88e6060", "mv88e6063",
                                      "ip175a",   "ip175c",    "ip175d",  "ip178c",    "rtl8306"};
  for (const char *c : kinds)
    if (k == c) return true;
  return false;
}

// A switch kind's PHY ports: {port, PHY address}.
std::vector<std::pair<unsigned, unsigned>> phy_ports(const std::string &kind) {
  std::vector<std::pair<unsigned, unsigned>> out;
  // Kinds starting with "ar8" and the built-in switch have their PHYs on ports 1 to 5, each
  // address one lower than the port: port 5 is PHY 4. The others number ports and PHYs alike from
  // 0.
  if (kind.rfind("ar8", 0) == 0 || kind == "builtin-switch") {
    for (unsigned p = 1; p <= 5; p++) out.push_back({p, p - 1});
  } else {
    unsigned n = kind == "ip175a" ? 4 : kind == "ip178c" ? 8 : 5;
    for (unsigned p = 0; p < n; p++) out.push_back({p, p});
  }
  return out;
}

int gmac_unit(const std::string &v) { return v == "gmac0" ? 0 : v == "gmac1" ? 1 : -1; }

}  // namespace

std::vector<FrontPort> board_front_ports(const BoardMachine &b) {
  std::vector<RowSwitch> switches;
  std::vector<RowPhy> phys;
  for (size_t i = 0; i + 1 < b.options.size(); i++) {
    if (b.options[i] != "-device") continue;
    const std::string &v = b.options[i + 1];
    // "ar8327,bus=mdio0,cpu=gmac1" gives the kind "ar8327" and the pairs bus/mdio0 and cpu/gmac1;
    // parts without an '=' are dropped.
    std::string kind = v.substr(0, v.find(','));
    std::vector<std::pair<std::string, std::string>> kv;
    for (size_t at = v.find(','); at != std::string::npos;) {
      size_t next = v.find(',', at + 1);
      std::string item = v.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
      size_t eq = item.find('=');
      if (eq != std::string::npos) kv.emplace_back(item.substr(0, eq), item.substr(eq + 1));
      at = next;
    }
    if (switch_kind(kind)) {
      RowSwitch s;
      s.kind = kind;
      for (auto &[k, val] : kv) {
        if (k == "bus") s.bus = val;
        if (k == "cpu") s.cpu = gmac_unit(val);
        if (k == "cpu6") s.cpu6 = gmac_unit(val);
      }
      switches.push_back(s);
    } else if (kind == "phy") {
      RowPhy p;
      for (auto &[k, val] : kv) {
        if (k == "bus") p.bus = val;
        if (k == "addr") p.addr = unsigned(strtoul(val.c_str(), nullptr, 0));
        if (k == "id") p.id = uint32_t(strtoul(val.c_str(), nullptr, 0));
        if (k == "wire") p.wire = gmac_unit(val);
      }
      // A PHY without a usable wire= follows the MAC of its bus: mdio1 leads to MAC 1, other buses
      // to MAC 0. On mdio-gpio the bus decides nothing, so wire stays -1 and own_phys lists the
      // PHY for no MAC.
      if (p.wire < 0 && p.bus != "mdio-gpio") p.wire = p.bus == "mdio1" ? 1 : 0;
      phys.push_back(p);
    }
  }
  const SocInfo *soc = soc_find(b.soc);
  const unsigned builtin = soc ? soc_builtin_switch(soc->type) : 0;
  // Gives an index into switches when an option attaches a chip to this MAC. Such a chip takes
  // precedence over the built-in switch, which is otherwise the one behind MAC 1.
  auto cpu_switch = [&](unsigned mac) {
    for (size_t k = 0; k < switches.size(); k++)
      if (switches[k].cpu == int(mac) || switches[k].cpu6 == int(mac)) return int(k);
    return builtin && mac == 1 ? -1 : -2;  // -1 the built-in switch, -2 none
  };
  auto own_phys = [&](unsigned mac) {
    std::string list, bus;
    for (const RowPhy &p : phys)
      if (p.wire == int(mac)) list += (list.empty() ? "" : ", ") + std::to_string(p.addr), bus = p.bus;
    if (list.empty()) return list;
    return (list.find(',') == std::string::npos ? "PHY " : "PHYs ") + list + " on " + bus;
  };
  bool has_mac0 = false, external_phy0 = false;
  for (const BoardMachine::Eth &e : b.eth) has_mac0 |= e.mac == 0;
  for (const RowPhy &p : phys) external_phy0 |= p.wire == 0 && p.id != kBuiltinPhyId;
  // The built-in switch's PHY 4 is GE0's on the first chip version, and on
  // the second when GE0 is neither a switch's CPU port nor on a PHY of its
  // own: then it is no port of the switch's.
  const bool port5_to_ge0 = builtin == 1 || (builtin && has_mac0 && cpu_switch(0) == -2 && !external_phy0);
  // The switch PHYs that a MAC uses for itself: no longer the switch's ports.
  std::vector<std::pair<int, unsigned>> taken;
  // A PHY named with a MAC belongs to the switch of the other MAC, hence 1 - e.mac. With
  // "0:phy4,1" and the built-in switch this records {-1, 4}, so MAC 1 lists ports 1 to 4 and port
  // 5 is left out.
  for (const BoardMachine::Eth &e : b.eth)
    if (e.phy >= 0) taken.push_back({cpu_switch(1 - e.mac), unsigned(e.phy)});
  std::vector<FrontPort> out;
  std::vector<int> listed;
  for (const BoardMachine::Eth &e : b.eth) {
    const int sw = cpu_switch(e.mac);
    if (e.phy >= 0) {
      const int of = cpu_switch(1 - e.mac);
      std::string chip = of >= 0 ? switches[size_t(of)].kind : of == -1 ? "built-in switch" : "other bus";
      out.push_back({e.mac, "", of, 0, unsigned(e.phy), "PHY " + std::to_string(e.phy) + " of the " + chip});
    } else if (sw != -2) {
      // A switch joined to both MACs through cpu and cpu6 is listed once, under the MAC that comes
      // first in b.eth.
      bool seen = false;
      for (int l : listed) seen |= l == sw;
      if (seen) continue;
      listed.push_back(sw);
      const std::string kind = sw >= 0 ? switches[size_t(sw)].kind : "builtin-switch";
      for (auto [port, phy] : phy_ports(kind)) {
        bool gone = sw == -1 && port == 5 && port5_to_ge0;
        for (auto &t : taken) gone |= t.first == sw && t.second == phy;
        if (!gone) out.push_back({e.mac, kind, sw, port, phy, ""});
      }
    } else if (std::string own = own_phys(e.mac); !own.empty() || !builtin || e.mac != 0) {
      out.push_back({e.mac, "", -1, 0, 0, own});
    } else {
      // What remains is MAC 0 on a SoC with a built-in switch, with no switch chip or PHY of its
      // own. Its cable is the switch's port 5, the one that port5_to_ge0 keeps out of MAC 1's
      // list.
      out.push_back({0, "builtin-switch", -1, 5, 4, ""});
    }
  }
  return out;
}

std::string front_port_text(const FrontPort &p) {
  const std::string mac = "gmac" + std::to_string(p.mac);
  // Gives "gmac0's own cable (PHY 4 of the built-in switch)" for a named PHY; a port on a chip
  // reads like "builtin-switch port 5 (PHY 4), straight to gmac0".
  if (p.chip.empty()) return mac + "'s own cable" + (p.where.empty() ? "" : " (" + p.where + ")");
  return p.chip + " port " + std::to_string(p.port) + " (PHY " + std::to_string(p.phy) + "), " +
         (p.chip == "builtin-switch" && p.mac == 0 ? "straight to " : "CPU port ") + mac;
}

std::string board_flash_text(const BoardMachine &b) {
  if (b.flash.empty()) return "no NOR";
  // Sizes are held in bytes and >> 20 brings back MiB: chips of 8388608 and 16777216 bytes read
  // "8+16 MiB".
  std::string s = std::to_string(b.flash[0] >> 20);
  if (b.flash.size() > 1) s += "+" + std::to_string(b.flash[1] >> 20);
  return s + (b.parallel ? " MiB parallel" : " MiB");
}

std::string board_flash_help(const BoardMachine &b) {
  if (b.flash.empty()) return "No NOR flash.";
  const std::string chip = b.chip.empty() ? "" : ", a " + b.chip;
  // Looking at flash[0] alone is enough here, as parse_row accepts a parallel row only with
  // exactly one chip.
  if (b.parallel)
    return "Flash: " + std::to_string(b.flash[0] >> 20) + " MiB parallel NOR at 0x1e000000" + chip +
           " (-drive file=F,if=pflash,format=raw)";
  std::string s = "Flash: " + std::to_string(b.flash[0] >> 20) + " MiB SPI NOR on chip select 0";
  if (b.flash.size() > 1) s += " and " + std::to_string(b.flash[1] >> 20) + " MiB on chip select 1";
  return s + chip + " (-drive file=F,if=mtd,format=raw" + (b.flash.size() > 1 ? ", one for each)" : ")");
}

}  // namespace emu
