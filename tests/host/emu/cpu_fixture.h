// Shared set-up of the processor tests: 16 MiB of RAM, a "stop" device whose
// writes end the run, stub exception vectors that report which vector was
// taken, and an assembler prelude with a few macros.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asm_helper.h"
#include "bus.h"
#include "cpu.h"

namespace emu::test {

constexpr uint32_t kStopPa = 0x1f000000;  // seen by programs at 0xbf000000
constexpr uint32_t kRomPa = 0x1fc00000;   // the boot ROM window (reset vector)
constexpr uint32_t kProg = 0x80001000;    // default program address

// Writes below offset 0x100 stop the CPU (offset 0: program done, offset 4:
// a stub vector, the value saying which); reads return 0x5a000000 | offset.
class StopDevice : public MmioDevice {
 public:
  Cpu *cpu = nullptr;
  int stops = 0;
  uint32_t last_offset = 0, last_value = 0;
  uint32_t last_write = 0;
  const char *name() const override { return "stop"; }
  bool read(uint32_t offset, unsigned, uint32_t &value) override {
    if (offset >= 0x800) return false;  // unmodelled registers
    value = 0x5a000000u | offset;
    return true;
  }
  bool write(uint32_t offset, unsigned, uint32_t value) override {
    last_write = value;
    if (offset >= 0x100) return true;
    stops++;
    last_offset = offset;
    last_value = value;
    if (cpu) cpu->request_stop();
    return true;
  }
};

// Read-only memory that serves words given by a test.
class RomDevice : public MmioDevice {
 public:
  std::vector<uint32_t> words;
  const char *name() const override { return "rom"; }
  bool read(uint32_t offset, unsigned size, uint32_t &value) override {
    const uint32_t w = offset / 4 < words.size() ? words[offset / 4] : 0;
    if (size == 4)
      value = w;
    else if (size == 2)
      value = (w >> (16 - 8 * (offset & 2))) & 0xffff;
    else
      value = (w >> (24 - 8 * (offset & 3))) & 0xff;
    return true;
  }
  bool write(uint32_t, unsigned, uint32_t) override { return false; }
};

inline const char *kPrelude = R"(
  .set noreorder
  .set noat
  .macro done
    lui $26, 0xbf00
    sw $0, 0($26)
  .endm
  # Writes TLB entry idx: EntryHi, EntryLo0, EntryLo1 (PageMask 0).
  .macro tlbset idx, hi, lo0, lo1
    li $26, \idx
    mtc0 $26, $0
    li $26, \hi
    mtc0 $26, $10
    li $26, \lo0
    mtc0 $26, $2
    li $26, \lo1
    mtc0 $26, $3
    mtc0 $0, $5
    ehb
    tlbwi
  .endm
  # Enters user mode (KSU=2, no CU0) at va.
  .macro to_user va
    li $26, \va
    mtc0 $26, $14
    li $26, 0x00000012
    mtc0 $26, $12
    ehb
    eret
  .endm
)";

// EntryLo for physical address pa with flags (G=1, V=2, D=4, cacheable).
constexpr uint32_t entrylo(uint32_t pa, uint32_t flags) { return (pa >> 12) << 6 | 3u << 3 | flags; }

inline std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

class CpuTest : public ::testing::Test {
 protected:
  Bus bus;
  StopDevice dev;
  RomDevice rom;
  std::unique_ptr<Cpu> cpu;

  void SetUp() override {
    bus.set_ram(16u << 20);
    bus.map(kStopPa, 0x1000, &dev);
    bus.map(kRomPa, 0x1000, &rom);
    make(CpuModel::k24Kc);
  }

  void make(CpuModel model, CpuConfig cfg = {}) {
    cfg.model = model;
    cpu = std::make_unique<Cpu>(bus, cfg);
    dev.cpu = cpu.get();
  }

  // Assembles source (after the prelude) and places it at va (KSEG0/KSEG1).
  // Programs are cached: many tests share their vectors and snippets.
  void load(const std::string &source, uint32_t va) {
    static std::map<std::pair<std::string, uint32_t>, std::vector<uint32_t>> cache;
    auto key = std::make_pair(source, va);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, assemble(std::string(kPrelude) + source, va)).first;
    poke_words(va, it->second);
  }
  void poke_words(uint32_t va, const std::vector<uint32_t> &w) {
    std::vector<uint8_t> bytes;
    for (uint32_t x : w)
      for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(x >> s));
    ASSERT_TRUE(bus.poke(va & 0x1fffffff, bytes.data(), bytes.size()));
    cpu->invalidate_code(va & 0x1fffffff, uint32_t(bytes.size()));
  }

  // A stub at each vector (EBase 0x80000000) that stops with its offset.
  void install_vectors() {
    load(".org 0x000\n" + stub(0x000) + ".org 0x180\n" + stub(0x180) + ".org 0x200\n" + stub(0x200),
         0x80000000u);
  }
  static std::string stub(uint32_t id) {
    return "lui $26, 0xbf00\n li $27, " + std::to_string(id) + "\n sw $27, 4($26)\n 1: b 1b\n nop\n";
  }
  // Replaces the general-exception stub with handler code.
  void general_vector(const std::string &handler) { load(handler, 0x80000180u); }

  // Kernel mode (CU0), BEV=0, stub vectors, the program at va.
  void start(const std::string &prog, uint32_t va = kProg) {
    install_vectors();
    load(prog, va);
    cpu->set_cp0(12, 0, 0x10000000u);
    cpu->set_pc(va);
  }

  StopReason run(uint64_t budget = 1000000) { return cpu->run(budget); }
  // Runs and expects the program's `done`.
  void run_done(uint64_t budget = 1000000) {
    EXPECT_EQ(run(budget), StopReason::request);
    EXPECT_EQ(dev.last_offset, 0u) << "stopped in vector " << dev.last_value << " with Cause " << hex(cause())
                                   << " EPC " << hex(epc());
  }
  // Runs and expects a stub vector to be reached.
  void run_vector(uint32_t vector, uint64_t budget = 1000000) {
    EXPECT_EQ(run(budget), StopReason::request);
    EXPECT_EQ(dev.last_offset, 4u);
    EXPECT_EQ(dev.last_value, vector) << "Cause " << hex(cause()) << " EPC " << hex(epc());
  }

  uint32_t reg(unsigned r) const { return cpu->gpr(r); }
  uint32_t cause() const { return cpu->cp0(13, 0); }
  unsigned exc_code() const { return (cause() >> 2) & 31; }
  uint32_t epc() const { return cpu->cp0(14, 0); }
  uint32_t status() const { return cpu->cp0(12, 0); }
  uint32_t badvaddr() const { return cpu->cp0(8, 0); }
};

}  // namespace emu::test
