/*
 * Simulates I2C buses bit by bit on the SoC's GPIO lines, with the EEPROM and I/O expander chips
 * behind them. BoardChips::add builds buses and chips from option text, a bus before the chips on
 * it. From then on levels_changed hands level changes first to the buses, which decode the edges
 * and call the selected chip, and then to the watchers, through which expanders and the MDIO bus
 * react. Answers travel back as a mask of lines held low, which BoardChips::pulls joins from these
 * sources. Applying that mask can itself move lines, so a bus ignores changes while its updating_
 * flag is set.
 */
#include "board/gpio_i2c.h"

#include "board/gpio_mdio.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace emu {

// --- the trace ------------------------------------------------------------------

GpioTrace::GpioTrace(const std::string &path) : f_(fopen(path.c_str(), "w")) {}
// A trace file that could not be opened leaves f_ null; the writers below then do nothing.
GpioTrace::~GpioTrace() {
  if (f_) fclose(f_);
}

// One line per change: time in ns, pin, new level and who causes it, as in "1200 gpio5 0 soc".
void GpioTrace::pin(uint64_t ns, const std::string &name, int level, const std::string &driver) {
  if (f_) fprintf(f_, "%llu %s %d %s\n", static_cast<unsigned long long>(ns), name.c_str(), level, driver.c_str());
}

void GpioTrace::bus(uint64_t ns, const std::string &bus, const char *event) {
  if (f_) fprintf(f_, "%llu %s %s\n", static_cast<unsigned long long>(ns), bus.c_str(), event);
}

// The word "exit" after the time tells these closing lines from the pin changes, which have the
// name there.
void GpioTrace::final_level(uint64_t ns, const std::string &name, int level) {
  if (f_) fprintf(f_, "%llu exit %s %d\n", static_cast<unsigned long long>(ns), name.c_str(), level);
}

// --- the bus ---------------------------------------------------------------------

GpioI2cBus::GpioI2cBus(BoardLink &link, std::string name, unsigned sda, unsigned scl)
    : link_(link), name_(std::move(name)), sda_(sda), scl_(scl) {}

// Takes ownership of the chip. Its sda_hold_pulses must be set beforehand, since a non-zero value
// marks SDA low here; the line itself moves when the caller next applies the pulls.
void GpioI2cBus::attach(std::unique_ptr<I2cChip> chip) {
  if (chip->sda_hold_pulses) sda_low_ = true;
  chips_.push_back(std::move(chip));
}

uint32_t GpioI2cBus::pulls() const { return (sda_low_ ? 1u << sda_ : 0) | (scl_low_ ? 1u << scl_ : 0); }

void GpioI2cBus::event(const char *what) {
  if (link_.trace) link_.trace->bus(link_.now_ns(), name_, what);
}

// Asks for new SDA and SCL pulls, though a holding chip can overrule a released SDA. A hold of 9
// on an idle bus keeps SDA low through eight rising clock edges and lets go on the ninth; a
// negative hold never ends.
void GpioI2cBus::set_pulls(bool sda_low, bool scl_low) {
  // A chip holding SDA for recovery keeps it until its pulses are done.
  for (auto &c : chips_)
    if (c->sda_hold_pulses < 0 || (c->sda_hold_pulses > 0 && pulses_ < static_cast<uint64_t>(c->sda_hold_pulses)))
      sda_low = true;
  if (sda_low == sda_low_ && scl_low == scl_low_) return;
  sda_low_ = sda_low;
  scl_low_ = scl_low;
  // Keeps levels_changed from decoding the bus's own pull as a start, a stop or a clock edge of
  // the master.
  updating_ = true;
  // Just the two bits of this bus are replaced, so lines held by other buses, interrupts or the
  // MDIO bus stay held.
  uint32_t mask = link_.gpio->pulls() & ~((1u << sda_) | (1u << scl_));
  link_.gpio->set_pulls(mask | pulls());
  updating_ = false;
}

// The low bit of the byte is the direction, so 0x40 (write) and 0x41 (read) both find the chip at
// 0x20. Chips with ten-bit addresses are passed over, and null means that nobody answers.
I2cChip *GpioI2cBus::match_address(uint8_t b) {
  for (auto &c : chips_)
    if (!c->ten_bit && c->addr == (b >> 1)) return c.get();
  return nullptr;
}

// Handles the eighth bit's falling edge: an address byte selects a chip, another byte goes to the
// selected one, and the result is put on SDA as the acknowledge for the ninth clock.
void GpioI2cBus::byte_done() {
  uint8_t b = shift_;
  acked_ = false;
  char text[32];
  if (is_addr_) {
    is_addr_ = false;
    // A byte of the form 11110xxd opens a ten-bit address, with xx as its top two bits and d as
    // the direction. For address 0x2a5 the write form is 0xf4, which gives hi = 2, and the next
    // byte is 0xa5.
    if ((b & 0xf8) == 0xf0) {
      unsigned hi = (b >> 1) & 3;
      if (b & 1) {
        // A ten-bit read sends just this first byte, so it is answered by the chip that an earlier
        // write form addressed in full, provided the top bits agree.
        sel_ = ten_sel_ && ((ten_sel_->addr >> 8) & 3) == hi ? ten_sel_ : nullptr;
        reading_ = true;
      } else {
        ten_pending_ = false;
        ten_sel_ = nullptr;
        for (auto &c : chips_)
          if (c->ten_bit && ((c->addr >> 8) & 3) == hi) ten_pending_ = true;
        sel_ = nullptr;
        reading_ = false;
        // Chips sharing these top bits acknowledge together; which of them is meant is known after
        // the second byte, so nothing is selected yet.
        acked_ = ten_pending_;
      }
      if (sel_) {
        acked_ = true;
        sel_->select(true);
      }
    } else {
      // A seven-bit address ends the earlier ten-bit selection, so a later ten-bit read can't pick
      // that chip up.
      ten_sel_ = nullptr;
      sel_ = match_address(b);
      reading_ = b & 1;
      acked_ = sel_ != nullptr;
      if (sel_) sel_->select(reading_);
    }
  } else if (ten_pending_) {
    ten_pending_ = false;
    for (auto &c : chips_)
      if (c->ten_bit && (c->addr & 0xff) == b) {
        ten_sel_ = sel_ = c.get();
        break;
      }
    acked_ = sel_ != nullptr;
    if (sel_) sel_->select(false);
  } else if (sel_ && !reading_) {
    // The chip itself decides on the acknowledge of a data byte.
    acked_ = sel_->write(b);
  }
  snprintf(text, sizeof text, "0x%02x %s", b, acked_ ? "ack" : "nak");
  event(text);
  // The acknowledge is set up while the clock is low and stays until the next falling edge, which
  // ends ack_out.
  phase_ = Phase::ack_out;
  set_pulls(acked_, scl_low_);
}

// Decodes one change of the lines. SDA moving while SCL stays high is a start or stop; a rising
// clock samples SDA, and a falling clock is where the bus changes what it drives, so data holds
// still while SCL is high.
void GpioI2cBus::levels_changed(uint32_t old_levels, uint32_t now_levels) {
  if (updating_) return;
  int o_sda = (old_levels >> sda_) & 1, o_scl = (old_levels >> scl_) & 1;
  int n_sda = (now_levels >> sda_) & 1, n_scl = (now_levels >> scl_) & 1;
  if (o_sda == n_sda && o_scl == n_scl) return;
  if (n_scl && o_scl && o_sda != n_sda) {
    // A start is accepted in every phase and drops a half-received byte. sel_ is left alone, as
    // the address byte that follows sets it anew.
    if (!n_sda) {
      event(phase_ == Phase::idle ? "start" : "restart");
      phase_ = Phase::rx;
      bits_ = 0;
      shift_ = 0;
      is_addr_ = true;
      set_pulls(false, scl_low_);
    } else {
      event("stop");
      // The chip is told of the stop before the selection is dropped; ten_sel_ is kept.
      if (sel_) sel_->stop();
      sel_ = nullptr;
      phase_ = Phase::idle;
      set_pulls(false, scl_low_);
    }
    return;
  }
  if (n_scl && !o_scl) {
    // Counted in every phase, because a chip holding SDA is released by the number of clock pulses
    // alone.
    pulses_++;
    if (phase_ == Phase::rx) {
      // Bits arrive highest first, so after eight of them shift_ holds the byte in its normal
      // order.
      shift_ = static_cast<uint8_t>(shift_ << 1 | n_sda);
      bits_++;
    } else if (phase_ == Phase::ack_in) {
      // In a read the master acknowledges by pulling SDA low; the falling edge then acts on this
      // sample.
      acked_ = !n_sda;
    }
    // Recovery pulses let a holding chip go.
    set_pulls(sda_low_ && phase_ != Phase::idle ? sda_low_ : false, scl_low_);
    return;
  }
  if (!n_scl && o_scl) {
    switch (phase_) {
      case Phase::rx:
        // Fewer than eight bits just wait for the next clock.
        if (bits_ == 8) byte_done();
        break;
      case Phase::ack_out: {
        bool stretch = sel_ && sel_->stretch_ns;
        if (!acked_) {
          // After a nak the bus stays silent, and clocks have no effect on it until a start or
          // stop.
          phase_ = Phase::ignore;
          set_pulls(false, scl_low_);
        } else if (reading_ && sel_) {
          phase_ = Phase::tx;
          bits_ = 0;
          // The byte is fetched from the chip as the acknowledge ends, and its top bit goes out at
          // once, ahead of the next rising edge. A 0 bit is sent by pulling SDA low, a 1 bit by
          // letting go.
          shift_ = sel_->read();
          set_pulls(!((shift_ >> 7) & 1), scl_low_);
        } else {
          phase_ = Phase::rx;
          bits_ = 0;
          shift_ = 0;
          set_pulls(false, scl_low_);
        }
        if (stretch) {
          // The chip holds the clock low after the byte and its
          // acknowledge, then lets it go.
          set_pulls(sda_low_, true);
          link_.after_ns(sel_->stretch_ns, [this] { set_pulls(sda_low_, false); });
        }
        break;
      }
      case Phase::tx:
        bits_++;
        // Bit 7 went out when the byte was loaded, so the first falling edge here sends bit 6 and
        // the seventh bit 0. The eighth frees SDA for the master's acknowledge.
        if (bits_ == 8) {
          phase_ = Phase::ack_in;
          set_pulls(false, scl_low_);
        } else {
          set_pulls(!((shift_ >> (7 - bits_)) & 1), scl_low_);
        }
        break;
      case Phase::ack_in: {
        char text[32];
        snprintf(text, sizeof text, "0x%02x %s", shift_, acked_ ? "ack" : "nak");
        event(text);
        // An acknowledge asks for another byte; a nak ends the read, and SDA is let go so that the
        // master can form a stop or a restart.
        if (acked_ && sel_) {
          phase_ = Phase::tx;
          bits_ = 0;
          shift_ = sel_->read();
          set_pulls(!((shift_ >> 7) & 1), scl_low_);
        } else {
          phase_ = Phase::ignore;
          set_pulls(false, scl_low_);
        }
        if (sel_ && sel_->stretch_ns) {
          set_pulls(sda_low_, true);
          link_.after_ns(sel_->stretch_ns, [this] { set_pulls(sda_low_, false); });
        }
        break;
      }
      default:
        break;
    }
  }
}

// --- the chips -------------------------------------------------------------------

namespace {

// A 256-byte EEPROM, all 0xff until a file or a write fills it. The address pointer outlives a
// transaction, so a master writes the pointer alone, restarts, and reads from there.
class At24c02 : public I2cChip {
 public:
  uint8_t mem[256];
  uint8_t ptr = 0;
  bool first = false;
  uint8_t page_start = 0;

  At24c02() { std::fill(std::begin(mem), std::end(mem), 0xff); }
  // A write transaction begins with the pointer byte; a read goes on from the present pointer.
  void select(bool read) override { first = !read; }
  bool write(uint8_t b) override {
    if (first) {
      ptr = b;
      page_start = b & ~7;
      first = false;
      return true;
    }
    // Page writes wrap inside their 8-byte page.
    mem[ptr] = b;
    // The page is fixed by the pointer byte: from 0x0e, three data bytes land at 0x0e, 0x0f and
    // 0x08.
    ptr = static_cast<uint8_t>(page_start | ((ptr + 1) & 7));
    return true;
  }
  // Reads are not bound to a page; the 8-bit pointer goes from 0xff back to 0.
  uint8_t read() override { return mem[ptr++]; }
};

// An I/O expander with 8 or 16 pins. A latch bit of 0 drives its pin low, while a 1 lets the pin
// float high, where it works as an input that the board or a linked SoC line can pull low. INT is
// active low and reaches the SoC as a pull on int_line.
class Pcf857x : public I2cChip {
 public:
  Pcf857x(BoardLink &link, BoardChips &board, std::string name, unsigned lines)
      : link_(link), board_(board), name_(std::move(name)), lines_(lines) {
    mask_ = lines == 16 ? 0xffff : 0xff;
    latch_ = mask_;
  }
  uint32_t low_ = 0;
  std::vector<std::pair<unsigned, unsigned>> links;  // pin, SoC line
  int int_line = -1;

  // Pin levels as the outside would have them: high unless listed in low_ or linked to a low SoC
  // line. With 8 pins, low_ = 0x01 and pin 3 linked to a low line, this gives 0xf6; a latch of
  // 0x7f then makes levels() 0x76.
  uint32_t external() const {
    uint32_t ext = mask_ & ~low_;
    uint32_t soc = link_.gpio->levels();
    for (auto [pin, line] : links)
      if (!((soc >> line) & 1)) ext &= ~(1u << pin);
    return ext;
  }
  uint32_t levels() const { return latch_ & external(); }

  // The order sets who gets the credit when several hold a pin low: the chip's latch, then the
  // board, then a linked line. A linked pin is named after its line even when it is high.
  std::string driver_of(unsigned pin) const {
    if (!((latch_ >> pin) & 1)) return name_;
    if ((low_ >> pin) & 1) return "board";
    for (auto [p, line] : links)
      if (p == pin) return "gpio" + std::to_string(line);
    return "pull-up";
  }

  // Re-evaluates the pins: traces changes and raises INT when an input
  // differs from what the master last read.
  void update() {
    uint32_t now = levels();
    uint32_t changed = now ^ shown_;
    if (link_.trace)
      for (unsigned i = 0; i < lines_; i++)
        if ((changed >> i) & 1)
          link_.trace->pin(link_.now_ns(), name_ + "." + std::to_string(i), (now >> i) & 1, driver_of(i));
    // Stored before INT is raised, since update_pulls can move SoC lines and so lead back into
    // this method.
    shown_ = now;
    // Pins the chip drives low itself are masked out by latch_, so they raise no interrupt.
    if (((now ^ last_read_) & latch_) && !int_asserted_) {
      int_asserted_ = true;
      board_.update_pulls();
    }
  }
  void release_int() {
    if (int_asserted_) {
      int_asserted_ = false;
      board_.update_pulls();
    }
  }
  uint32_t int_pull() const { return int_asserted_ && int_line >= 0 ? 1u << int_line : 0; }

  void select(bool read) override {
    byte_ = 0;
    if (read) {
      // A read transaction freezes the pins, so both bytes of a 16-pin chip come from the same
      // moment; taking this snapshot also clears INT.
      snapshot_ = levels();
      last_read_ = snapshot_;
      release_int();
    }
  }
  bool write(uint8_t b) override {
    if (lines_ == 8) {
      latch_ = b;
      release_int();
      update();
      return true;
    }
    // With 16 pins the low byte comes first and the latch changes only with the second: 0x34 then
    // 0x12 sets 0x1234 in one step.
    if (byte_ == 0) {
      pending_ = b;
      byte_ = 1;
    } else {
      latch_ = static_cast<uint32_t>(pending_) | (static_cast<uint32_t>(b) << 8);
      byte_ = 0;
      release_int();
      update();
    }
    return true;
  }
  uint8_t read() override {
    uint8_t v = static_cast<uint8_t>(snapshot_ >> (8 * byte_));
    // With 8 pins the index stays 0, so each byte read is followed by a fresh snapshot; with 16 it
    // alternates between the low and high byte.
    byte_ = lines_ == 16 ? (byte_ + 1) & 1 : 0;
    if (byte_ == 0) {
      // The next pair reflects the pins as they are then.
      snapshot_ = levels();
      last_read_ = snapshot_;
    }
    return v;
  }
  void finish(uint64_t ns) override {
    if (!link_.trace) return;
    uint32_t now = levels();
    for (unsigned i = 0; i < lines_; i++) link_.trace->final_level(ns, name_ + "." + std::to_string(i), (now >> i) & 1);
  }
  // Makes the present levels the baseline, so that pins already low at the start neither show as
  // changes nor raise INT.
  void start_trace() { shown_ = levels(); last_read_ = shown_; }

 private:
  BoardLink &link_;
  BoardChips &board_;
  std::string name_;
  unsigned lines_;
  uint32_t mask_, latch_;
  uint32_t shown_ = 0, last_read_ = 0, snapshot_ = 0;
  bool int_asserted_ = false;
  int byte_ = 0;
  uint8_t pending_ = 0;
};

// Base 0 accepts decimal, 0x hex and octal with a leading 0: "0x20" is 32 and "010" is 8. Empty
// text and trailing characters are refused.
bool parse_num(const std::string &s, unsigned long &out) {
  if (s.empty()) return false;
  char *end = nullptr;
  out = strtoul(s.c_str(), &end, 0);
  return end && *end == '\0';
}

}  // namespace

// --- the board --------------------------------------------------------------------

BoardChips::BoardChips(BoardLink link) : link_(std::move(link)) {}
BoardChips::~BoardChips() = default;

// A line is held low as long as at least one bus or puller holds it, hence the OR.
uint32_t BoardChips::pulls() const {
  uint32_t m = 0;
  for (auto &b : buses_) m |= b->pulls();
  for (auto &p : pullers_) m |= p();
  return m;
}

// Level changes the chips cause themselves are no bus conditions.
std::function<void(const std::string &)> BoardChips::add_lines(const std::string &name,
                                                                std::function<bool(uint32_t, uint32_t)> watch,
                                                                std::function<uint32_t()> pull) {
  // A watcher returning true means that its pull may have changed, so the whole mask is worked out
  // again.
  watchers_.push_back([this, watch = std::move(watch)](uint32_t old_levels, uint32_t now_levels) {
    if (watch(old_levels, now_levels)) update_pulls();
  });
  pullers_.push_back(std::move(pull));
  return [this, name](const std::string &event) {
    if (link_.trace) link_.trace->bus(link_.now_ns(), name, event.c_str());
  };
}

// Computes the mask anew from all sources and applies it with every bus deaf to the result, so
// that an INT line moving is not taken for bus traffic.
void BoardChips::update_pulls() {
  for (auto &b : buses_) b->set_updating(true);
  link_.gpio->set_pulls(pulls());
  for (auto &b : buses_) b->set_updating(false);
}

void BoardChips::levels_changed(uint32_t old_levels, uint32_t now_levels) {
  // Names the cause of each changed line for the trace: a low line in the pull mask belongs to the
  // board, or to the bus that holds it; otherwise an output is the SoC's, and what remains is an
  // outside low or the pull-up.
  if (link_.trace) {
    uint32_t changed = old_levels ^ now_levels;
    uint32_t outs = link_.gpio->output_lines(), pulled = link_.gpio->pulls();
    for (unsigned i = 0; i < 32; i++) {
      if (!((changed >> i) & 1)) continue;
      int level = (now_levels >> i) & 1;
      std::string driver = "pull-up";
      if (!level && ((pulled >> i) & 1)) {
        driver = "board";
        for (auto &b : buses_)
          if ((b->pulls() >> i) & 1) driver = b->name();
      } else if ((outs >> i) & 1) {
        driver = "soc";
      } else if (!level) {
        driver = "board";
      }
      link_.trace->pin(link_.now_ns(), "gpio" + std::to_string(i), level, driver);
    }
  }
  for (auto &b : buses_) b->levels_changed(old_levels, now_levels);
  for (auto &w : watchers_) w(old_levels, now_levels);
}

// Writes the levels at exit; without a trace there is nothing to do.
void BoardChips::finish() {
  if (!link_.trace) return;
  uint64_t ns = link_.now_ns();
  uint32_t levels = link_.gpio->levels();
  // Every SoC pin the block has, then the expanders' pins.
  for (unsigned i = 0; i < link_.gpio->line_count(); i++) link_.trace->final_level(ns, "gpio" + std::to_string(i), (levels >> i) & 1);
  for (auto &f : finishers_) f(ns);
}

// Adds one device from text such as "pcf8574,bus=i2c0,addr=0x20". On failure it returns false with
// the reason in err.
bool BoardChips::add(const std::string &desc, std::string &err) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = desc.find(',', start);
    parts.push_back(desc.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::string type = parts[0];
  std::map<std::string, std::vector<std::string>> kv;
  for (size_t i = 1; i < parts.size(); i++) {
    size_t eq = parts[i].find('=');
    if (eq == std::string::npos) {
      err = "-device " + type + ": '" + parts[i] + "' is not KEY=VALUE";
      return false;
    }
    // Values are collected per key, because link= may be given several times; for the other keys
    // one() takes the last value.
    kv[parts[i].substr(0, eq)].push_back(parts[i].substr(eq + 1));
  }
  auto one = [&](const char *key, std::string &out) {
    auto it = kv.find(key);
    if (it == kv.end()) return false;
    out = it->second.back();
    return true;
  };
  // A missing optional key succeeds and leaves `out` as it was, so callers set the default first.
  // A value that is present must be a number in either case.
  auto num = [&](const char *key, unsigned long &out, bool required) {
    std::string v;
    if (!one(key, v)) {
      if (required) err = "-device " + type + ": needs " + key + "=";
      return !required;
    }
    if (!parse_num(v, out)) {
      err = "-device " + type + ": " + key + "='" + v + "' is not a number";
      return false;
    }
    return true;
  };
  if (type == "mdio-gpio") {
    unsigned long mdc, mdio, mdo = 0;
    const bool has_mdo = kv.count("mdo");
    if (!num("mdc", mdc, true) || !num("mdio", mdio, true) || (has_mdo && !num("mdo", mdo, true))) return false;
    if (mdc > 31 || mdio > 31 || mdc == mdio || (has_mdo && (mdo > 31 || mdo == mdc || mdo == mdio))) {
      err = "-device mdio-gpio: mdc, mdio and mdo must be different SoC GPIO lines";
      return false;
    }
    if (!link_.mdio_gpio || !mdio_buses_.empty()) {
      err = "-device mdio-gpio: one such bus only";
      return false;
    }
    mdio_buses_.push_back(std::make_unique<GpioMdio>(*link_.mdio_gpio, static_cast<unsigned>(mdc),
                                                     static_cast<unsigned>(mdio), has_mdo ? static_cast<int>(mdo) : -1));
    // The vector holds pointers, so the object stays in place for the two callbacks even if the
    // vector grows.
    GpioMdio *raw = mdio_buses_.back().get();
    watchers_.push_back([this, raw](uint32_t old_levels, uint32_t now_levels) {
      if (raw->levels_changed(old_levels, now_levels)) update_pulls();
    });
    pullers_.push_back([raw] { return raw->pulls(); });
    return true;
  }
  if (type == "i2c-gpio") {
    unsigned long sda, scl;
    std::string id;
    if (!num("sda", sda, true) || !num("scl", scl, true)) return false;
    if (sda > 31 || scl > 31 || sda == scl) {
      err = "-device i2c-gpio: sda and scl must be two SoC GPIO lines";
      return false;
    }
    if (!one("id", id)) id = "i2c" + std::to_string(buses_.size());
    buses_.push_back(std::make_unique<GpioI2cBus>(link_, id, sda, scl));
    return true;
  }
  std::string bus_name;
  if (!one("bus", bus_name)) {
    err = "-device " + type + ": needs bus=";
    return false;
  }
  GpioI2cBus *bus = nullptr;
  for (auto &b : buses_)
    if (b->name() == bus_name) bus = b.get();
  if (!bus) {
    err = "-device " + type + ": no bus '" + bus_name + "' (give -device i2c-gpio,id=" + bus_name + " first)";
    return false;
  }
  unsigned long addr, stretch = 0, hold = 0, ten = 0;
  if (!num("addr", addr, true) || !num("stretch-us", stretch, false) || !num("ten", ten, false)) return false;
  std::string hold_text;
  long hold_pulses = 0;
  if (one("hold-sda", hold_text)) {
    if (hold_text == "forever")
      hold_pulses = -1;
    else if (!num("hold-sda", hold, false))
      return false;
    else
      hold_pulses = static_cast<long>(hold);
  }
  if (addr > (ten ? 0x3ffu : 0x7fu)) {
    err = "-device " + type + ": addr out of range";
    return false;
  }
  std::unique_ptr<I2cChip> chip;
  if (type == "at24c02") {
    auto e = std::make_unique<At24c02>();
    std::string file;
    if (one("file", file)) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        err = "-device at24c02: cannot read " + file;
        return false;
      }
      // A file shorter than the chip leaves the remaining bytes at 0xff; bytes past 256 are not
      // read.
      in.read(reinterpret_cast<char *>(e->mem), sizeof e->mem);
    }
    chip = std::move(e);
  } else if (type == "pcf8574" || type == "pcf8574a" || type == "pcf8575") {
    std::string id;
    if (!one("id", id)) id = "exp" + std::to_string(expanders_);
    expanders_++;
    auto p = std::make_unique<Pcf857x>(link_, *this, id, type == "pcf8575" ? 16 : 8);
    unsigned long low = 0, int_line;
    if (!num("low", low, false)) return false;
    p->low_ = static_cast<uint32_t>(low);
    if (kv.count("int")) {
      if (!num("int", int_line, true)) return false;
      p->int_line = static_cast<int>(int_line);
    }
    for (const std::string &l : kv["link"]) {
      size_t colon = l.find(':');
      unsigned long pin, line;
      if (colon == std::string::npos || !parse_num(l.substr(0, colon), pin) || !parse_num(l.substr(colon + 1), line) ||
          line > 31) {
        err = "-device " + type + ": link='" + l + "' is not PIN:GPIO";
        return false;
      }
      p->links.emplace_back(static_cast<unsigned>(pin), static_cast<unsigned>(line));
    }
    Pcf857x *raw = p.get();
    // Comes after low_ and the links are filled in, since the baseline is computed from them.
    raw->start_trace();
    // These callbacks keep a plain pointer; the chip stays at the same address when its ownership
    // moves on to the bus.
    watchers_.push_back([raw](uint32_t, uint32_t) { raw->update(); });
    pullers_.push_back([raw] { return raw->int_pull(); });
    finishers_.push_back([raw](uint64_t ns) { raw->finish(ns); });
    chip = std::move(p);
  } else {
    err = "-device: unknown type '" + type + "' (i2c-gpio, mdio-gpio, at24c02, pcf8574, pcf8574a, pcf8575)";
    return false;
  }
  chip->addr = static_cast<uint16_t>(addr);
  chip->ten_bit = ten != 0;
  // The option is in microseconds, the timer in nanoseconds: 50 becomes 50000.
  chip->stretch_ns = stretch * 1000;
  chip->sda_hold_pulses = hold_pulses;
  chip->id = type;
  bus->attach(std::move(chip));
  // Puts a new chip's SDA hold on the line right away, before the master has moved the bus.
  update_pulls();
  return true;
}

}  // namespace emu
