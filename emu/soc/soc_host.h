// What the SoC's blocks need from the board around them: emulated time and
// events, the CPU's interrupt inputs, the chip-level reset, and a way to
// report behaviour the emulator does not model.
#pragma once
#include <cstdint>
#include <functional>

#include "soc/event_queue.h"

namespace emu {

class SocHost {
 public:
  virtual ~SocHost() = default;
  virtual uint64_t now() const = 0;  // executed instructions = CPU cycles
  virtual EventQueue::Id schedule(uint64_t at, std::function<void()> fn) = 0;
  virtual void cancel(EventQueue::Id id) = 0;
  virtual void set_cpu_irq(unsigned line, bool asserted) = 0;  // 0 = IP2 ... 5 = IP7
  virtual void full_chip_reset() = 0;
  // A device behaviour (not a register) that is not modelled, such as a
  // watchdog NMI: warns, or stops the board under -strict.
  virtual void not_modelled(const char *what) = 0;
};

}  // namespace emu
