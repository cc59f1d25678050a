// A SoC on a bare bus, with a host whose time the test moves by hand.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus.h"
#include "soc/serial_backend.h"
#include "soc/soc.h"
#include "soc/soc_host.h"

namespace emu::test {

// Runs a Soc without a CPU or board: the test sets the clock and the fake host records what the
// chip asks for. SocBench wires the Soc to that host, a bus with 1 MiB of RAM and a buffered
// serial port. Accesses the bus cannot place land in the bench's unmodelled list, while reports
// made through the host land in the host's own list.
class FakeHost : public SocHost {
 public:
  uint64_t now() const override { return now_; }
  EventQueue::Id schedule(uint64_t at, std::function<void()> fn) override {
    return events_.add(at, std::move(fn));
  }
  void cancel(EventQueue::Id id) override { events_.cancel(id); }
  void set_cpu_irq(unsigned line, bool asserted) override { lines_[line] = asserted; }
  void full_chip_reset() override { resets_++; }
  void not_modelled(const char *what) override { not_modelled_.push_back(what); }

  // Moves time forward, running the events that fall due on the way.
  void advance_to(uint64_t t) {
    while (events_.next() <= t) {
      // The clock steps to each event's own due time before it runs, so a callback that reads
      // now() sees that time, not t. Events it schedules up to t run in this same loop.
      now_ = events_.next();
      events_.run_due(now_);
    }
    now_ = t;
  }
  bool line(unsigned l) const { return lines_[l]; }
  int resets() const { return resets_; }
  const std::vector<std::string> &not_modelled_list() const { return not_modelled_; }
  uint64_t next_event() const { return events_.next(); }

 private:
  uint64_t now_ = 0;
  EventQueue events_;
  bool lines_[6] = {};
  int resets_ = 0;
  std::vector<std::string> not_modelled_;
};

struct Unmodelled {
  uint32_t paddr;
  bool is_write;
  std::string what;
};

class SocBench {
 public:
  explicit SocBench(const char *machine) : info(*soc_find(machine)) {
    bus.set_ram(1u << 20);
    bus.set_unmodelled_handler([this](uint32_t paddr, bool w, unsigned, uint32_t, const char *what) {
      unmodelled.push_back({paddr, w, what});
    });
    soc = std::make_unique<Soc>(info, host, bus, serial);
  }
  uint32_t rd(uint32_t paddr) {
    // The filler makes a read that stores nothing stand out from a register that holds 0.
    uint32_t v = 0xdeadbeef;
    EXPECT_EQ(bus.read(paddr, 4, v), BusResult::ok) << std::hex << "read of 0x" << paddr;
    return v;
  }
  void wr(uint32_t paddr, uint32_t v) {
    EXPECT_EQ(bus.write(paddr, 4, v), BusResult::ok) << std::hex << "write of 0x" << paddr;
  }
  // Presets then a power-on reset, as the board does at start.
  void preset(uint32_t paddr, uint32_t v) {
    ASSERT_TRUE(soc->preset(paddr, v)) << std::hex << paddr;
    soc->reset();
  }

  const SocInfo &info;
  FakeHost host;
  Bus bus;
  BufferSerial serial;
  std::vector<Unmodelled> unmodelled;
  // Declared last so that it is destroyed first, while the host, bus and serial port it was given
  // still exist.
  std::unique_ptr<Soc> soc;
};

inline constexpr uint32_t kReset = kResetBase;
inline constexpr uint32_t kMiscStatus = kResetBase + 0x10, kMiscEnable = kResetBase + 0x14;

}  // namespace emu::test
