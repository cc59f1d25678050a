// The instruction profiler: per-function self counts of a program whose
// counts are known, over the whole run and over a window, the count of
// every address, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../../tools/elf32.h"
#include "asm_helper.h"
#include "elf_fixture.h"
#include "machine.h"
#include "options.h"
#include "profiler.h"
#include "soc/serial_backend.h"

namespace emu::test {
namespace {

constexpr uint32_t kLoad = 0x80060000;

// _start: 1 + 10 * 5 (the loop) + 2 (the call of other) + 3 (the halt) = 56
// leaf: 10 calls * 3 = 30; other, an untyped assembly label: 1 + 5 * 3 + 2 = 18.
const char kProgram[] = R"(
  .set noreorder
  .set mips32r2
  .text
  .globl _start
  .type _start, @function
_start:
  li $s0, 10
1: jal leaf
  nop
  addiu $s0, $s0, -1
  bnez $s0, 1b
  nop
  jal other
  nop
  mtc0 $zero, $12
  ehb
  wait
  .size _start, . - _start
  .type leaf, @function
leaf:
  addiu $t0, $t0, 1
  jr $ra
  nop
  .size leaf, . - leaf
other:
  li $t1, 5
2: addiu $t1, $t1, -1
  bnez $t1, 2b
  nop
  jr $ra
  nop
)";

struct Profiled {
  int status;
  uint64_t executed;
  std::string header;
  std::map<std::string, uint64_t> counts;
  std::map<std::string, std::string> shares;
};

Profiled run_profiled(const std::string &range) {
  TempFile image(assemble_elf(kProgram, kLoad));
  TempFile out({});
  MachineOptions opts;
  opts.kernel = image.path();
  opts.profile = out.path();
  opts.profile_range = range;
  BufferSerial serial;
  Profiled p;
  {
    Machine m(opts, &serial);
    p.status = m.run();
    p.executed = m.executed();
  }
  std::ifstream in(out.path());
  std::getline(in, p.header);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    uint64_t n;
    std::string share, name;
    ls >> n >> share;
    std::getline(ls >> std::ws, name);
    p.counts[name] = n;
    p.shares[name] = share;
  }
  return p;
}

TEST(Profiler, CountsEachFunctionsOwnInstructions) {
  Profiled p = run_profiled("");
  EXPECT_EQ(p.status, kExitHalt);
  EXPECT_EQ(p.executed, 104u);
  EXPECT_EQ(p.counts, (std::map<std::string, uint64_t>{{"_start", 56}, {"leaf", 30}, {"other", 18}}));
  EXPECT_EQ(p.shares["_start"], "53.85%");
  EXPECT_NE(p.header.find(": 104 instructions"), std::string::npos) << p.header;
}

TEST(Profiler, WindowCountsFromStartUpToStop) {
  // From the first entry of leaf up to the entry of other: every leaf call,
  // and what _start runs after the first one (3 a round, the call 2 a round
  // for the nine later calls, and the call of other).
  const std::map<std::string, uint64_t> want = {{"_start", 3 * 10 + 2 * 9 + 2}, {"leaf", 30}};
  Profiled by_name = run_profiled("leaf,other");
  EXPECT_EQ(by_name.counts, want);
  EXPECT_NE(by_name.header.find(": 80 instructions from leaf up to other"), std::string::npos)
      << by_name.header;

  TempFile image(assemble_elf(kProgram, kLoad));
  elf32::Image img;
  ASSERT_EQ(elf32::load(image.path(), img), "");
  char range[32];
  snprintf(range, sizeof range, "0x%08x,0x%08x", img.symbol("leaf")->value, img.symbol("other")->value);
  EXPECT_EQ(run_profiled(range).counts, want);
}

// The address file of a run of kProgram: its header and "ADDRESS COUNT"
// lines, with the addresses relative to the image's symbols.
struct AddressProfile {
  int status;
  std::string header;
  std::vector<std::pair<std::string, uint64_t>> lines;  // "sym+offset", count; in file order
  std::vector<uint32_t> order;                          // the addresses as written
};

AddressProfile run_addresses(const std::string &range, bool with_functions) {
  TempFile image(assemble_elf(kProgram, kLoad));
  elf32::Image img;
  EXPECT_EQ(elf32::load(image.path(), img), "");
  const std::vector<std::pair<std::string, uint32_t>> syms = {
      {"_start", img.symbol("_start")->value}, {"leaf", img.symbol("leaf")->value}, {"other", img.symbol("other")->value}};
  TempFile out({}), functions({});
  MachineOptions opts;
  opts.kernel = image.path();
  opts.profile_addresses = out.path();
  if (with_functions) opts.profile = functions.path();
  opts.profile_range = range;
  BufferSerial serial;
  AddressProfile p;
  {
    Machine m(opts, &serial);
    p.status = m.run();
  }
  std::ifstream in(out.path());
  std::getline(in, p.header);
  std::string addr;
  uint64_t n;
  while (in >> addr >> n) {
    const uint32_t a = static_cast<uint32_t>(std::stoul(addr, nullptr, 16));
    p.order.push_back(a);
    std::string where = addr;
    for (const auto &[name, at] : syms)
      if (a >= at) where = name + "+" + std::to_string(a - at);
    p.lines.push_back({where, n});
  }
  return p;
}

TEST(Profiler, AddressFileCountsEveryExecutedAddress) {
  // The whole run, without the report by function: every instruction of
  // kProgram, the loop's five ten times, each leaf instruction ten times.
  AddressProfile whole = run_addresses("", false);
  EXPECT_EQ(whole.status, kExitHalt);
  const std::vector<std::pair<std::string, uint64_t>> all = {
      {"_start+0", 1},  {"_start+4", 10}, {"_start+8", 10}, {"_start+12", 10}, {"_start+16", 10},
      {"_start+20", 10}, {"_start+24", 1}, {"_start+28", 1}, {"_start+32", 1},  {"_start+36", 1},
      {"_start+40", 1},  {"leaf+0", 10},   {"leaf+4", 10},   {"leaf+8", 10},    {"other+0", 1},
      {"other+4", 5},    {"other+8", 5},   {"other+12", 5},  {"other+16", 1},   {"other+20", 1}};
  EXPECT_EQ(whole.lines, all);
  EXPECT_TRUE(std::is_sorted(whole.order.begin(), whole.order.end()));
  EXPECT_NE(whole.header.find(": 104 instructions, 0 outside the image"), std::string::npos) << whole.header;

  // The window from leaf up to other, beside the report by function: the
  // first call and the instructions before it are not counted, nor is other.
  AddressProfile window = run_addresses("leaf,other", true);
  const std::vector<std::pair<std::string, uint64_t>> counted = {
      {"_start+4", 9},  {"_start+8", 9},  {"_start+12", 10}, {"_start+16", 10}, {"_start+20", 10},
      {"_start+24", 1}, {"_start+28", 1}, {"leaf+0", 10},    {"leaf+4", 10},    {"leaf+8", 10}};
  EXPECT_EQ(window.lines, counted);
  EXPECT_NE(window.header.find(": 80 instructions, 0 outside the image from leaf up to other"),
            std::string::npos)
      << window.header;
}

TEST(Profiler, RefusesWhatItCannotResolve) {
  TempFile image(assemble_elf(kProgram, kLoad));
  for (const char *bad : {"leaf", "leaf,nosuch", "leaf,leaf", "0x80060002,other", "a,b,c"}) {
    EXPECT_THROW(Profiler(image.path(), bad), std::runtime_error) << bad;
  }
  TempFile not_elf({1, 2, 3});
  EXPECT_THROW(Profiler(not_elf.path(), ""), std::runtime_error);
}

}  // namespace
}  // namespace emu::test
