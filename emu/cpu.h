// The MIPS32 release-2 big-endian processor: integer core, coprocessor 0,
// joint TLB, Count/Compare and the eight interrupt lines. Time is the
// instruction count: one instruction is one CPU cycle, Count advances every
// second instruction.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

namespace emu {

class Bus;

enum class CpuModel { k24Kc, k74Kc };

// Why run() returned.
enum class StopReason {
  limit,       // the instruction budget given to run() is used up
  wait,        // the CPU executed `wait` and sleeps until an interrupt
  halted,      // waiting with nothing that can ever wake it (the board is off)
  breakpoint,  // a debugger breakpoint was reached (pc not yet executed)
  request,     // request_stop() was called (reset, strict stop, debugger, ...)
};

struct CpuConfig {
  CpuModel model = CpuModel::k24Kc;
  uint32_t prid = 0;  // 0: the model's default
  // Overrides of the reset values of Config0..Config7 (emulator option), for
  // testing the kernel's probe against configurations real cores do not have.
  bool config_override[8] = {};
  uint32_t config_value[8] = {};
};

class Cpu {
 public:
  Cpu(Bus &bus, const CpuConfig &cfg);
  ~Cpu();

  // Cold reset: CP0 reset values, pc at the reset vector 0xbfc00000.
  void reset();

  // Runs until `budget` instructions have executed or something stops it.
  StopReason run(uint64_t budget);
  // Executes exactly one instruction (a branch and its delay slot count as
  // two steps; a debugger stopped between them sees pc at the delay slot).
  StopReason step();

  uint64_t icount() const;

  // needed by Machine::run: the instruction count at which the Count/Compare
  // timer next raises IP7, or UINT64_MAX when no timer interrupt is due.
  uint64_t next_timer_event() const;
  // needed by Machine::run: while the CPU sleeps in `wait` (after run()
  // returned StopReason::wait), lets time pass up to instruction count
  // `icount` as if that many cycles had run (Count follows). No effect when
  // `icount` is not ahead of icount().
  void idle_until(uint64_t icount);

  // Makes run() return StopReason::request before its next instruction. Safe
  // to call from a device access made by the running instruction.
  void request_stop();

  // Interrupt lines IP2..IP7 (hardware lines 0..5). The change is seen before
  // the next instruction. IP7 is also driven by the Count/Compare timer; the
  // two are OR-ed, as the 24K/74K wire them.
  void set_hw_irq(unsigned line, bool asserted);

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

  // Virtual-to-physical translation without side effects (debugger, loader).
  bool debug_translate(uint32_t vaddr, uint32_t &paddr) const;

  void add_breakpoint(uint32_t vaddr);
  void remove_breakpoint(uint32_t vaddr);

  // One line per executed instruction to the given sink (debug aid).
  void set_trace(std::function<void(uint32_t pc, uint32_t insn)> sink);

  // Call after anything other than the CPU itself wrote RAM that may hold
  // code (the loader, a debugger poke, a device DMA), so stale decoded
  // instructions are dropped.
  void invalidate_code(uint32_t paddr, uint32_t len);

  // Counters for benchmarks and tests.
  uint64_t exceptions_taken() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace emu
