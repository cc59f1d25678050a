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
  if (s.empty()) return false;
  char *end;
  unsigned long long v = strtoull(s.c_str(), &end, 0);
  if (*end) return false;
  out = v;
  return true;
}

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
    if (!parse_number(s.substr(start, comma - start), a) || a > 0xffffffffu) return false;
    out.push_back(static_cast<uint32_t>(a));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool parse_row(const std::vector<std::string> &w, BoardMachine &b, std::string &why) {
  if (w.size() < 5) return (why = "needs ID SOC RAM FLASH LAYOUT"), false;
  b.id = w[0];
  b.soc = w[1];
  if (!soc_find(b.soc)) return (why = "unknown SoC machine '" + b.soc + "'"), false;
  uint64_t ram;
  if (!parse_number(w[2], ram) || ram < 2 || ram > 256) return (why = "bad RAM '" + w[2] + "'"), false;
  b.ram_mib = static_cast<uint32_t>(ram);
  if (w[3] != "none") {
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
    else if (key == "env") {
      // ADDR:KEY,KEY... blocks separated by ";".
      size_t start = 0;
      while (ok && start <= val.size()) {
        size_t semi = val.find(';', start);
        std::string blk = val.substr(start, semi - start);
        size_t colon = blk.find(':');
        ok = colon != std::string::npos && colon + 1 < blk.size() && parse_addresses(blk.substr(0, colon), b.envs);
        if (semi == std::string::npos) break;
        start = semi + 1;
      }
    }
    else
      return (why = "unknown field '" + key + "'"), false;
    if (!ok) return (why = "bad addresses in '" + w[i] + "'"), false;
  }
  if (b.layout == "mtdparts" && b.mtdparts.empty()) return (why = "an mtdparts row needs mtdparts="), false;
  if (b.layout == "table" && b.table.empty()) return (why = "a table row needs table="), false;
  if (b.layout == "myloader" && b.myloader.empty()) return (why = "a myloader row needs myloader="), false;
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

std::string board_flash_text(const BoardMachine &b) {
  if (b.flash.empty()) return "no NOR";
  std::string s = std::to_string(b.flash[0] >> 20);
  if (b.flash.size() > 1) s += "+" + std::to_string(b.flash[1] >> 20);
  return s + " MiB";
}

}  // namespace emu
