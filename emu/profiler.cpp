/*
 * Turns instruction counts per address into a profile by function. The constructor loads the ELF
 * image, sizes the counters to its executable segments, builds a symbol table with one entry per
 * address and resolves the optional START,STOP window, throwing when any of that fails. The
 * counters are filled from outside through counts(), and the reports show whatever they hold when
 * called. by_function() maps each nonzero counter to a symbol and sums by name for write(), while
 * write_addresses() prints the counters without symbols.
 */
#include "profiler.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>

#include "../tools/elf32.h"

namespace emu {

namespace {

// The widest span of code the counters cover: far more than any kernel
// image, small enough that the counters fit in memory.
constexpr uint32_t kMaxSpan = 64u << 20;

// The demangler returns a malloc'ed string, so it is copied and then freed. It returns null for a
// name it cannot demangle, and the raw name is kept.
std::string demangle(const std::string &raw) {
  int status = 0;
  char *d = abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status);
  if (!d) return raw;
  std::string out = d;
  free(d);
  return out;
}

bool code_symbol(const elf32::Image &img, const elf32::Symbol &s) {
  // Names starting with $ or .L are left out: inside a function they would be the nearest symbol
  // and take part of its count.
  if (s.name.empty() || s.name[0] == '$' || s.name.rfind(".L", 0) == 0) return false;
  const uint8_t type = s.info & 0xf;
  if (type == elf32::STT_FUNC) return true;
  // Labels of assembly code: untyped symbols in a section of instructions.
  return type == elf32::STT_NOTYPE && s.shndx != 0 && s.shndx < img.section_flags.size() &&
         (img.section_flags[s.shndx] & elf32::SHF_EXECINSTR);
}

// "ns::f(int, char*)" -> "ns::f"; names without a parameter list stay.
std::string without_params(const std::string &name) {
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  // Scans from the end so that nested parentheses balance: in "f(void (*)(int))" the depth returns
  // to 0 only at the first parenthesis, which leaves "f".
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') depth++;
    if (name[i] == '(' && --depth == 0) return name.substr(0, i);
  }
  return name;
}

bool parse_hex(const std::string &t, uint32_t &out) {
  if (t.size() < 3 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
  char *end = nullptr;
  unsigned long v = strtoul(t.c_str() + 2, &end, 16);
  // The whole text must be hex digits up to its end, and where unsigned long has 64 bits a value
  // such as 0x100000000 has to be refused here.
  if (*end || v > 0xffffffffu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

Profiler::Profiler(const std::string &image, const std::string &window) : image_(image), window_(window) {
  elf32::Image img;
  if (std::string err = elf32::load(image, img); !err.empty()) throw std::runtime_error("-profile: " + err);

  // The counters cover the executable segments.
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const elf32::Segment &s : img.segments) {
    // Type 1 is a loadable segment. The end is computed in 64 bits, so a segment that reaches the
    // top of the address space does not wrap to 0.
    if (s.type != 1 || !(s.flags & elf32::PF_X) || s.memsz == 0) continue;
    lo = std::min<uint64_t>(lo, s.vaddr);
    hi = std::max<uint64_t>(hi, uint64_t(s.vaddr) + s.memsz);
  }
  // Without an executable segment lo stays above hi and the counter array stays empty.
  if (lo < hi) {
    if (hi - lo > kMaxSpan) throw std::runtime_error("-profile: the code of " + image + " spans too much");
    counts_.base = static_cast<uint32_t>(lo);
    // One counter per 4-byte instruction, rounded up: a span of 10 bytes gets (10 + 3) / 4 = 3
    // counters.
    counts_.count.assign((hi - lo + 3) / 4, 0);
  }

  // One name per address: a typed function before an assembly label, a
  // global before a local, then the first name in order.
  std::vector<const elf32::Symbol *> code;
  for (const elf32::Symbol &s : img.symbols)
    if (code_symbol(img, s)) code.push_back(&s);
  // Lower wins: 0 global function, 1 other function, 2 global label, 3 other label. Binding 1 in
  // the upper four bits of info means global.
  auto rank = [](const elf32::Symbol *s) {
    return ((s->info & 0xf) == elf32::STT_FUNC ? 0 : 2) + ((s->info >> 4) == 1 ? 0 : 1);
  };
  std::sort(code.begin(), code.end(), [&](const elf32::Symbol *a, const elf32::Symbol *b) {
    if (a->value != b->value) return a->value < b->value;
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a->name < b->name;
  });
  std::vector<Function> all;
  for (const elf32::Symbol *s : code) {
    all.push_back({s->value, s->size, demangle(s->name)});
    // The sort put the preferred symbol of an address first, so later ones at that address are
    // skipped here but remain in `all` for resolve().
    if (functions_.empty() || functions_.back().addr != s->value) functions_.push_back(all.back());
  }
  // Markers may also name symbols the report does not list (a label that
  // shares its address with a function, say), so they look at every name.
  for (const elf32::Symbol &s : img.symbols)
    if (!s.name.empty()) all.push_back({s.value, s.size, s.name});

  if (!window.empty()) {
    size_t comma = window.find(',');
    if (comma == std::string::npos || window.find(',', comma + 1) != std::string::npos)
      throw std::runtime_error("-profile-range '" + window + "' is not START,STOP");
    counts_.start = resolve(window.substr(0, comma), all);
    counts_.stop = resolve(window.substr(comma + 1), all);
    if (counts_.start == counts_.stop)
      throw std::runtime_error("-profile-range '" + window + "': START and STOP are one address");
    // With a window, counting starts switched off so that instructions before START are left out.
    counts_.on = false;
  }
}

uint32_t Profiler::resolve(const std::string &what, const std::vector<Function> &all) const {
  uint32_t addr;
  if (parse_hex(what, addr)) {
    if (addr & 3) throw std::runtime_error("-profile-range: " + what + " is not an instruction address");
    return addr;
  }
  // The first match wins. Code symbols come first in `all`, by address, so a name shared by
  // several functions resolves to the lowest one.
  for (const Function &f : all)
    if (f.name == what || without_params(f.name) == what || without_params(demangle(f.name)) == what ||
        demangle(f.name) == what)
      return f.addr;
  throw std::runtime_error("-profile-range: no symbol '" + what + "' in " + image_);
}

// The innermost symbol around `addr`: the last one at or below it that
// reaches it (an untyped label reaches up to the next symbol).
const Profiler::Function *Profiler::function_at(uint32_t addr) const {
  auto it = std::upper_bound(functions_.begin(), functions_.end(), addr,
                             [](uint32_t a, const Function &f) { return a < f.addr; });
  // Steps back past symbols that end before `addr`. With A at 0x100 of size 0x80 and B at 0x120 of
  // size 0x10, address 0x140 lies 0x20 into B, beyond its end, but 0x40 into A, so A is returned.
  // The search gives up after eight symbols.
  for (int back = 0; it != functions_.begin() && back < 8; back++) {
    --it;
    if (it->size == 0 || addr - it->addr < it->size) return &*it;
  }
  return nullptr;
}

std::vector<Profiler::Entry> Profiler::by_function() const {
  // Keyed by name, so functions with the same demangled name share one entry. The map's name order
  // also settles ties, because the sort below is stable.
  std::map<std::string, uint64_t> sums;
  for (size_t i = 0; i < counts_.count.size(); i++) {
    if (!counts_.count[i]) continue;
    const Function *f = function_at(counts_.base + static_cast<uint32_t>(4 * i));
    sums[f ? f->name : kNoSymbol] += counts_.count[i];
  }
  if (counts_.outside) sums[kOutside] += counts_.outside;
  std::vector<Entry> out;
  for (auto &[name, n] : sums) out.push_back({name, n});
  std::stable_sort(out.begin(), out.end(), [](const Entry &a, const Entry &b) { return a.count > b.count; });
  return out;
}

uint64_t Profiler::total() const {
  uint64_t t = counts_.outside;
  for (uint64_t c : counts_.count) t += c;
  return t;
}

bool Profiler::write(const std::string &path) const {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  const uint64_t total = this->total();
  fprintf(f, "# veska-emu profile of %s: %llu instructions", image_.c_str(),
          static_cast<unsigned long long>(total));
  if (!window_.empty()) fprintf(f, " from %s up to %s", window_.substr(0, window_.find(',')).c_str(),
                                window_.substr(window_.find(',') + 1).c_str());
  fprintf(f, "\n# self instructions, share of the total, function\n");
  for (const Entry &e : by_function())
    fprintf(f, "%12llu %6.2f%% %s\n", static_cast<unsigned long long>(e.count),
            total ? 100.0 * double(e.count) / double(total) : 0.0, e.name.c_str());
  return fclose(f) == 0;
}

bool Profiler::write_addresses(const std::string &path) const {
  FILE *f = fopen(path.c_str(), "w");
  if (!f) return false;
  fprintf(f, "# veska-emu address profile of %s: %llu instructions, %llu outside the image", image_.c_str(),
          static_cast<unsigned long long>(total()), static_cast<unsigned long long>(counts_.outside));
  if (!window_.empty()) fprintf(f, " from %s up to %s", window_.substr(0, window_.find(',')).c_str(),
                                window_.substr(window_.find(',') + 1).c_str());
  fputc('\n', f);
  for (size_t i = 0; i < counts_.count.size(); i++)
    if (counts_.count[i])
      fprintf(f, "%08x %llu\n", counts_.base + static_cast<uint32_t>(4 * i),
              static_cast<unsigned long long>(counts_.count[i]));
  return fclose(f) == 0;
}

}  // namespace emu
