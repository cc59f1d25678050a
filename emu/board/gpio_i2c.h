// Board chips on the SoC's GPIO lines: two-wire buses made of two lines
// (open drain with pull-ups), the chips on them (a 24c02 EEPROM and PCF857x
// expanders), and the trace of every pin level and bus event that
// -gpio-trace writes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "soc/gpio.h"

namespace emu {

class MdioBus;
class GpioMdio;

// -gpio-trace: "NS PIN LEVEL DRIVER" for each level change, "NS BUS EVENT"
// for each decoded bus event, and "NS exit PIN LEVEL" for every pin at exit.
class GpioTrace {
 public:
  explicit GpioTrace(const std::string &path);
  ~GpioTrace();
  void pin(uint64_t ns, const std::string &name, int level, const std::string &driver);
  void bus(uint64_t ns, const std::string &bus, const char *event);
  void final_level(uint64_t ns, const std::string &name, int level);
  bool ok() const { return f_ != nullptr; }

 private:
  FILE *f_;
};

// What the chips need from the board: emulated nanoseconds, events, the
// SoC's pins and the trace.
struct BoardLink {
  Gpio *gpio = nullptr;
  std::function<uint64_t()> now_ns;
  std::function<void(uint64_t ns, std::function<void()>)> after_ns;
  GpioTrace *trace = nullptr;
  MdioBus *mdio_gpio = nullptr;  // the PHYs of "-device phy,bus=mdio-gpio"
};

class I2cChip {
 public:
  virtual ~I2cChip() = default;
  std::string id;
  uint16_t addr = 0;
  bool ten_bit = false;
  uint64_t stretch_ns = 0;  // SCL held low this long after each byte
  long sda_hold_pulses = 0;  // SDA held low until this many SCL pulses; -1 for ever

  // Addressed for a transfer in the given direction.
  virtual void select(bool read) { (void)read; }
  // A byte written by the master: true acknowledges it.
  virtual bool write(uint8_t b) = 0;
  virtual uint8_t read() = 0;
  virtual void stop() {}
  virtual void finish(uint64_t ns) { (void)ns; }
};

class GpioI2cBus {
 public:
  GpioI2cBus(BoardLink &link, std::string name, unsigned sda, unsigned scl);
  const std::string &name() const { return name_; }
  void attach(std::unique_ptr<I2cChip> chip);
  // Called for every change of the SoC's pin levels.
  void levels_changed(uint32_t old_levels, uint32_t now_levels);
  // The lines the bus's chips pull low.
  uint32_t pulls() const;
  // While set, level changes are not decoded (the chips cause them).
  void set_updating(bool on) { updating_ = on; }

 private:
  void set_pulls(bool sda_low, bool scl_low);
  void byte_done();
  void event(const char *what);
  I2cChip *match_address(uint8_t b);

  BoardLink &link_;
  std::string name_;
  unsigned sda_, scl_;
  std::vector<std::unique_ptr<I2cChip>> chips_;
  bool sda_low_ = false, scl_low_ = false;
  bool updating_ = false;
  uint64_t pulses_ = 0;

  enum class Phase { idle, rx, ack_out, tx, ack_in, ignore } phase_ = Phase::idle;
  int bits_ = 0;
  uint8_t shift_ = 0;
  bool is_addr_ = false, reading_ = false, acked_ = false, ten_pending_ = false;
  I2cChip *sel_ = nullptr, *ten_sel_ = nullptr;
};

// The chips a -device line names, wired to the SoC's pins.
class BoardChips {
 public:
  explicit BoardChips(BoardLink link);
  ~BoardChips();
  // Adds one "-device TYPE,key=value,..." line; false with `err` set.
  bool add(const std::string &desc, std::string &err);
  void levels_changed(uint32_t old_levels, uint32_t now_levels);
  // The SoC lines pulled low by every chip.
  uint32_t pulls() const;
  // The trace's closing lines.
  void finish();
  BoardLink &link() { return link_; }
  void update_pulls();
  // A chip of another part of the machine on SoC lines: told of every level
  // change (true when its pulls changed), asked for the lines it pulls low;
  // its bus events go to the trace under `name`.
  std::function<void(const std::string &)> add_lines(const std::string &name,
                                                     std::function<bool(uint32_t, uint32_t)> watch,
                                                     std::function<uint32_t()> pull);

 private:
  BoardLink link_;
  std::vector<std::unique_ptr<GpioI2cBus>> buses_;
  std::vector<std::unique_ptr<GpioMdio>> mdio_buses_;
  std::vector<std::function<void(uint32_t, uint32_t)>> watchers_;
  std::vector<std::function<uint32_t()>> pullers_;
  std::vector<std::function<void(uint64_t)>> finishers_;
  unsigned expanders_ = 0;
};

}  // namespace emu
