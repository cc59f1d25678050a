// The MIPS32 release-2 big-endian processor: integer core, coprocessor 0,
// joint TLB, Count/Compare and the eight interrupt lines. Time is the
// instruction count: one instruction is one CPU cycle, Count advances every
// second instruction.
//
// Models: 24Kc (PRId 0x00019374, 16 TLB entry pairs) and 74Kc (PRId
// 0x0001974c, 32 pairs, DSP ASE registers: ac1-ac3, DSPControl, bposge32).
// Both have 64 KiB 4-way primary caches with 32-byte lines (not modelled:
// memory is coherent and cache operations only translate), four watch pairs
// (0-1 fetch, 2-3 load/store), no FPU (coprocessor 1 raises CpU), no MIPS16,
// no performance counters, no KScratch unless a Config override enables
// Config4. Implementation choices:
// - Random steps down once per tlbwr (ntlb-1 .. Wired, then wraps), so the
//   replacement order is deterministic.
// - tlbwi/tlbwr that would make two entries match one address raise a
//   machine check (code 24) with Status.TS set and leave the TLB unchanged.
// - A Count/Compare match is the increment of Count into Compare: writing
//   Compare with the current Count acknowledges without re-triggering.
// - Only the DSP ASE state the kernel saves is implemented; other DSP
//   instructions are reserved instructions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace emu {

class Bus;

enum class CpuModel { k24Kc, k74Kc };

// Why run() returned.
//
// `wait` and `halted`: after `wait` the CPU sleeps. It wakes when an interrupt
// that Status.IM enables is pending and EXL = ERL = 0, and either IE = 1 (the
// interrupt is then taken, EPC = the instruction after `wait`) or Config7.WII
// is set (execution continues after `wait` without taking it). A sleeping CPU
// is `halted` when no wake-up is possible any more: EXL or ERL set, or IE = 0
// without WII, or no IM-enabled line that is pending (IP0/IP1), connected to
// a device (IP2-IP7, see set_hw_irq_connected) or driven by the timer (IP7
// while Cause.DC = 0). So a halt is `di`, clear Status.IM, `wait` (or IE = 0 on
// a core without WII). While asleep, run() lets time pass: icount() advances
// over idle cycles (Count keeps counting) up to the end of the budget or the
// timer match, and run() returns `wait` if still asleep when the budget ends.
enum class StopReason {
  limit,       // the instruction budget given to run() is used up
  wait,        // the CPU sleeps in `wait` (executed now, or still asleep)
  halted,      // waiting with nothing that can ever wake it (the board is off)
  breakpoint,  // a debugger breakpoint was reached (pc not yet executed)
  request,     // request_stop() was called (reset, strict stop, debugger, ...)
};

// Executed instructions by virtual address, for the profiler: one counter a
// word of [base, base + 4 * count.size()), one for every other address. With
// a window (start, stop), counting is on from each execution of `start` up to
// the next execution of `stop`, which is not counted; without one, always.
struct ProfileCounts {
  static constexpr uint32_t kNoMarker = 1;  // never a pc
  uint32_t base = 0;
  std::vector<uint64_t> count;
  uint64_t outside = 0;
  uint32_t start = kNoMarker, stop = kNoMarker;
  bool on = true;

  void hit(uint32_t pc) {
    if (pc == start) on = true;
    if (pc == stop) on = false;
    if (!on) return;
    const uint32_t i = (pc - base) >> 2;
    if (i < count.size())
      count[i]++;
    else
      outside++;
  }
  // Takes back a hit on `pc` (the state after it is the state before it).
  void unhit(uint32_t pc) {
    if (!on) return;
    const uint32_t i = (pc - base) >> 2;
    if (i < count.size())
      count[i]--;
    else
      outside--;
  }
};

struct CpuConfig {
  CpuModel model = CpuModel::k24Kc;
  uint32_t prid = 0;  // 0: the model's default
  // Overrides of the reset values of Config0..Config7 (emulator option), for
  // testing the kernel's probe against configurations real cores do not have.
  // The core follows them: the TLB size is Config1.MMUSize + 1 (up to 64),
  // the DSP ASE exists when Config3.DSPP is set, KScratch registers exist
  // where Config3.M and the Config4 KScratch mask say, Config7.WII selects
  // the wait behaviour.
  bool config_override[8] = {};
  uint32_t config_value[8] = {};
  // Hot code runs as host code (x86-64 hosts); off, every instruction is
  // interpreted. Either way the same instructions run to the same count.
  bool translate = true;
  // The room for host code, in bytes (0: the default, 64 MiB; at least
  // 384 KiB, four times what one compilation may take). When it is
  // full all host code is dropped and the room filled again from its start.
  size_t host_code_room = 0;
};

class Cpu {
 public:
  Cpu(Bus &bus, const CpuConfig &cfg);
  ~Cpu();

  // Cold reset: CP0 reset values, pc at the reset vector 0xbfc00000. Called
  // from a device access while an instruction runs, it takes effect right
  // after that instruction. icount() is not reset.
  void reset();

  // Runs until `budget` cycles have passed (instructions and idle cycles
  // alike), `insn_budget` instructions have executed, or something stops it.
  StopReason run(uint64_t budget, uint64_t insn_budget = UINT64_MAX);
  // Executes exactly one instruction (a branch and its delay slot count as
  // two steps; a debugger stopped between them sees pc at the delay slot).
  StopReason step();

  // Instructions executed plus cycles spent asleep in `wait`. During a device
  // access it counts the instructions completed before the accessing one.
  uint64_t icount() const;
  // The part of icount() spent asleep in `wait`: icount() - idle_cycles() is
  // the number of instructions executed.
  uint64_t idle_cycles() const;

  // Makes run() return StopReason::request before its next instruction. Safe
  // to call from a device access made by the running instruction.
  void request_stop();

  // Interrupt lines IP2..IP7 (hardware lines 0..5). The change is seen before
  // the next instruction. IP7 is also driven by the Count/Compare timer; the
  // two are OR-ed, as the 24K/74K wire them.
  void set_hw_irq(unsigned line, bool asserted);
  // Which hardware lines (bit n = line n) some device can raise; only these
  // count as possible wake-ups when deciding `halted`. Default: all six.
  void set_hw_irq_connected(uint8_t lines);

  // Architectural state, for the loader and the debugger.
  uint32_t gpr(unsigned r) const;
  void set_gpr(unsigned r, uint32_t v);
  uint32_t pc() const;
  void set_pc(uint32_t pc);
  uint32_t hi() const;
  uint32_t lo() const;
  void set_hi(uint32_t);
  void set_lo(uint32_t);
  uint32_t cp0(unsigned reg, unsigned sel) const;        // raw read, no side effects
  void set_cp0(unsigned reg, unsigned sel, uint32_t v);  // as an mtc0 would
  bool in_delay_slot() const;
  bool waiting() const;  // asleep in `wait`
  // Asleep, with an interrupt pending that ends the sleep at the next run().
  bool wake_pending() const;

  // Virtual-to-physical translation without side effects (debugger, loader),
  // with kernel privileges and the current ASID whatever the CPU mode.
  bool debug_translate(uint32_t vaddr, uint32_t &paddr) const;

  void add_breakpoint(uint32_t vaddr);
  void remove_breakpoint(uint32_t vaddr);

  // One line per executed instruction to the given sink (debug aid).
  void set_trace(std::function<void(uint32_t pc, uint32_t insn)> sink);

  // Call after anything other than the CPU itself wrote RAM that may hold
  // code (the loader, a debugger poke, a device DMA), so stale decoded
  // instructions are dropped.
  void invalidate_code(uint32_t paddr, uint32_t len);

  // Counts every executed instruction into `counts` (nullptr: stops). The
  // counting interpreter is a second copy of the plain one, chosen per run
  // slice, so a CPU without counts pays nothing per instruction. Call it
  // between runs; decoded code is dropped.
  void set_profile(ProfileCounts *counts);

  // Counters for benchmarks and tests.
  uint64_t exceptions_taken() const;
  // Loops and blocks compiled to host code so far (0 with translation off).
  uint64_t host_code_compiled() const;
  // Calls from the executor into host code: blocks that go on into one
  // another count once.
  uint64_t host_code_entries() const;
  // Direct jumps made from one piece of host code into another.
  uint64_t host_code_links() const;
  // Times the room for host code filled up and was started again.
  uint64_t host_code_refills() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
