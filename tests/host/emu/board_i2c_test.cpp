// The two-wire bus on SoC GPIO lines and its chips, driven by a small
// bit-banging master in the test through the GPIO registers: the 24c02's
// byte, page and sequential accesses, an address nobody has, the PCF8575's
// latch, tied and linked pins and its INT line, clock stretching, a chip
// holding SDA for recovery, and the trace file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "board/gpio_i2c.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint32_t kOe = kGpioBase, kIn = kGpioBase + 4, kClear = kGpioBase + 0x10, kSet = kGpioBase + 0xc;
constexpr unsigned kSda = 5, kScl = 6, kInt = 7, kLink = 8;

// ar9344: a set output-enable bit makes the line an input (released).
struct Rig {
  SocBench b{"ar9344"};
  std::unique_ptr<BoardChips> chips;
  std::string trace_path;
  std::unique_ptr<GpioTrace> trace;
  uint32_t oe = 0;

  explicit Rig(bool with_trace = false) {
    BoardLink link;
    link.gpio = &b.soc->gpio();
    if (with_trace) {
      trace_path = ::testing::TempDir() + "veska-board-i2c-trace";
      trace = std::make_unique<GpioTrace>(trace_path);
      link.trace = trace.get();
    }
    link.now_ns = [this] { return b.host.now(); };
    link.after_ns = [this](uint64_t ns, std::function<void()> fn) { b.host.schedule(b.host.now() + ns, fn); };
    chips = std::make_unique<BoardChips>(std::move(link));
    BoardChips *c = chips.get();
    b.soc->gpio().set_observer([c](uint32_t o, uint32_t n) { c->levels_changed(o, n); });
    oe = b.rd(kOe);
    b.wr(kClear, (1u << kSda) | (1u << kScl));  // driving means driving low
  }
  void add(const std::string &desc) {
    std::string err;
    ASSERT_TRUE(chips->add(desc, err)) << err;
  }
  void line(unsigned l, int v) {
    oe = v ? oe | (1u << l) : oe & ~(1u << l);
    b.wr(kOe, oe);
    b.host.advance_to(b.host.now() + 1);
  }
  int get(unsigned l) { return (b.rd(kIn) >> l) & 1; }
  void start() {
    line(kSda, 0);
    line(kScl, 0);
  }
  void stop() {
    line(kSda, 0);
    line(kScl, 1);
    line(kSda, 1);
  }
  void restart() {
    line(kSda, 1);
    line(kScl, 1);
    start();
  }
  bool write(uint8_t v) {
    for (int i = 7; i >= 0; i--) {
      line(kSda, (v >> i) & 1);
      line(kScl, 1);
      line(kScl, 0);
    }
    line(kSda, 1);
    line(kScl, 1);
    bool ack = !get(kSda);
    line(kScl, 0);
    return ack;
  }
  uint8_t read(bool ack) {
    uint8_t v = 0;
    line(kSda, 1);
    for (int i = 0; i < 8; i++) {
      line(kScl, 1);
      v = static_cast<uint8_t>(v << 1 | get(kSda));
      line(kScl, 0);
    }
    line(kSda, ack ? 0 : 1);
    line(kScl, 1);
    line(kScl, 0);
    line(kSda, 1);
    return v;
  }
};

TEST(BoardI2c, EepromBytePageAndSequentialAccess) {
  Rig r;
  r.add("i2c-gpio,id=i2c0,sda=5,scl=6");
  r.add("at24c02,bus=i2c0,addr=0x50");
  // Page write from 0xfe: wraps to 0xf8 inside its page.
  r.start();
  EXPECT_TRUE(r.write(0xa0));
  EXPECT_TRUE(r.write(0xfe));
  for (uint8_t v : {0x11, 0x22, 0x33}) EXPECT_TRUE(r.write(v));
  r.stop();
  // Random read of 0xf8, then a sequential read across the end of memory.
  r.start();
  EXPECT_TRUE(r.write(0xa0));
  EXPECT_TRUE(r.write(0xf8));
  r.restart();
  EXPECT_TRUE(r.write(0xa1));
  EXPECT_EQ(r.read(false), 0x33);
  r.stop();
  r.start();
  EXPECT_TRUE(r.write(0xa0));
  EXPECT_TRUE(r.write(0xfe));
  r.restart();
  EXPECT_TRUE(r.write(0xa1));
  EXPECT_EQ(r.read(true), 0x11);
  EXPECT_EQ(r.read(true), 0x22);
  EXPECT_EQ(r.read(false), 0xff);  // address 0x00, never written
  r.stop();
  // Current-address read continues after the last byte read.
  r.start();
  EXPECT_TRUE(r.write(0xa1));
  EXPECT_EQ(r.read(false), 0xff);
  r.stop();
  // Nobody at 0x33.
  r.start();
  EXPECT_FALSE(r.write(0x67));
  r.stop();
  EXPECT_EQ(r.get(kSda), 1);
  EXPECT_EQ(r.get(kScl), 1);
}

TEST(BoardI2c, ExpanderLatchPinsAndInt) {
  Rig r;
  r.add("i2c-gpio,id=i2c0,sda=5,scl=6");
  r.add("pcf8575,bus=i2c0,addr=0x20,low=0x0004,link=3:8,int=7");
  // SoC line 8 as an output driving low.
  r.b.wr(kClear, 1u << kLink);
  r.line(kLink, 0);
  auto read16 = [&] {
    r.start();
    EXPECT_TRUE(r.write(0x41));
    unsigned lo = r.read(true), hi = r.read(false);
    r.stop();
    return lo | hi << 8;
  };
  // Pin 2 tied low, pin 3 follows line 8.
  EXPECT_EQ(read16(), 0xfff3u);
  EXPECT_EQ(r.get(kInt), 1);
  // Line 8 goes high: an input changed, INT asserts until the next read.
  r.b.wr(kSet, 1u << kLink);
  EXPECT_EQ(r.get(kInt), 0);
  EXPECT_EQ(read16(), 0xfffbu);
  EXPECT_EQ(r.get(kInt), 1);
  // Driving pin 0 low: written low byte first; an output is no input, so
  // INT stays released.
  r.start();
  EXPECT_TRUE(r.write(0x40));
  EXPECT_TRUE(r.write(0xfe));
  EXPECT_TRUE(r.write(0xff));
  r.stop();
  EXPECT_EQ(read16(), 0xfffau);
  EXPECT_EQ(r.get(kInt), 1);
}

TEST(BoardI2c, StretchingAndRecoveryHold) {
  Rig r;
  r.add("i2c-gpio,id=i2c0,sda=5,scl=6");
  r.add("at24c02,bus=i2c0,addr=0x50,stretch-us=100");
  r.add("at24c02,bus=i2c0,addr=0x51,hold-sda=3");
  // SDA is held low from power-on; three clock pulses let it go.
  EXPECT_EQ(r.get(kSda), 0);
  for (int i = 0; i < 3; i++) {
    r.line(kScl, 0);
    r.line(kScl, 1);
  }
  EXPECT_EQ(r.get(kSda), 1);
  r.stop();
  // After the address byte the first chip holds SCL for 100 us.
  r.start();
  EXPECT_TRUE(r.write(0xa0));
  r.line(kScl, 1);
  EXPECT_EQ(r.get(kScl), 0);
  r.b.host.advance_to(r.b.host.now() + 100000);
  EXPECT_EQ(r.get(kScl), 1);
  r.line(kScl, 0);
  r.stop();
  std::string err;
  EXPECT_FALSE(r.chips->add("at24c02,bus=nope,addr=0x52", err));
  EXPECT_NE(err.find("no bus 'nope'"), std::string::npos);
  EXPECT_FALSE(r.chips->add("eeprom9,bus=i2c0,addr=0x52", err));
  EXPECT_FALSE(r.chips->add("at24c02,bus=i2c0,addr=0x80", err));
}

TEST(BoardI2c, TraceDecodesTheBusAndEndsWithEveryPin) {
  std::string path;
  {
    Rig r(true);
    path = r.trace_path;
    r.add("i2c-gpio,id=i2c0,sda=5,scl=6");
    r.add("pcf8574,bus=i2c0,addr=0x20,id=exp0");
    r.start();
    EXPECT_TRUE(r.write(0x40));
    EXPECT_TRUE(r.write(0xf7));
    r.stop();
    r.chips->finish();
  }
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find(' ') + 1));
  auto has = [&](const std::string &s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  EXPECT_TRUE(has("gpio5 0 soc"));
  EXPECT_TRUE(has("gpio5 1 pull-up"));
  EXPECT_TRUE(has("i2c0 start"));
  EXPECT_TRUE(has("i2c0 0x40 ack"));
  EXPECT_TRUE(has("i2c0 0xf7 ack"));
  EXPECT_TRUE(has("i2c0 stop"));
  EXPECT_TRUE(has("gpio5 0 i2c0"));  // the chip's acknowledge
  EXPECT_TRUE(has("exp0.3 0 exp0"));
  EXPECT_TRUE(has("exit gpio5 1"));
  EXPECT_TRUE(has("exit exp0.3 0"));
  EXPECT_TRUE(has("exit exp0.7 1"));
}

TEST(BoardChips, MultiplexerOutputsFollowTheSelectLines) {
  // 1C0-1C3 = 0, 1, 0, 1 and 2C0-2C3 = 1, 0, 1, 0 on outputs 12 and 14,
  // picked by select lines 9 and 11.
  Rig r;
  r.add("74hc153,s0=9,s1=11,y1=12,y2=14,in=0x5a");
  for (unsigned n = 0; n < 4; n++) {
    r.line(9, n & 1);
    r.line(11, n >> 1);
    EXPECT_EQ(r.get(12), (0x5a >> n) & 1) << n;
    EXPECT_EQ(r.get(14), (0x5a >> (4 + n)) & 1) << n;
  }
  std::string err;
  EXPECT_FALSE(r.chips->add("74hc153,s0=9,s1=11,y1=12", err));
  EXPECT_NE(err.find("needs y2="), std::string::npos) << err;
  EXPECT_FALSE(r.chips->add("74hc153,s0=9,s1=11,y1=12,y2=14,in=0x100", err));
}

}  // namespace
}  // namespace emu::test
