// One emulated board: the SoC's devices on the bus, the CPU, the boot loader's
// hand-over, and the event queue that drives time-based device behaviour.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bus.h"
#include "cpu.h"

namespace emu {

struct MachineOptions;  // options.h
class SerialBackend;
class Soc;
struct BootLayout;

class Machine {
 public:
  // Builds the board and loads the image; throws std::runtime_error (with a
  // message for the user) on a bad image, file or option value. The options
  // must outlive the machine. `console` replaces the host console (tests);
  // it must outlive the machine too.
  explicit Machine(const MachineOptions &opts, SerialBackend *console = nullptr);
  ~Machine();

  Bus &bus() { return *bus_; }
  Cpu &cpu() { return *cpu_; }
  Soc &soc();
  const MachineOptions &options() const { return *opts_; }
  // Where the boot loader put its data at the last (re)start.
  const BootLayout &boot_layout() const;

  // Time in CPU cycles: executed instructions plus the cycles the CPU slept
  // through in `wait`, also across board resets.
  uint64_t now() const;
  // Instructions executed: what -icount-limit and -report-icount count.
  uint64_t executed() const;
  // Runs `fn` once the CPU has executed `at` instructions in all.
  void schedule(uint64_t at, std::function<void()> fn);

  // Reports an access to an address or register the emulator does not model:
  // a warning naming the address and the PC, or under -strict a stop with a
  // non-zero exit status.
  void unmodelled(uint32_t paddr, bool is_write, unsigned size, uint32_t value, const char *what);

  // Board-level events the devices raise.
  void full_chip_reset();  // the reset controller's full-chip reset bit

  // Runs the board until it halts, resets with -no-reboot, runs out of its
  // instruction budget or is stopped; returns the emulator's exit status.
  int run();

  // Number of board restarts after full-chip resets.
  unsigned reboots() const;
  // The TCP port the GDB stub listens on, -1 without one.
  int gdb_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const MachineOptions *opts_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<Cpu> cpu_;
};

// Exit statuses of veska-emu.
enum ExitStatus : int {
  kExitHalt = 0,    // halt or power-off: waiting with nothing to wake it
  kExitError = 1,   // bad option, unreadable image, emulator fault
  kExitStrict = 2,  // -strict: an unmodelled access
  kExitReset = 3,   // full-chip reset with -no-reboot
  kExitIcount = 4,  // -icount-limit ran out
  kExitFlashPowerCut = 5,  // -flash-powercut: the power went during a flash operation
};

}  // namespace emu
