// The external watchdog chip on a SoC GPIO line: quiet until the line first
// changes, then a board reset when it stays for the timeout, once; a line
// that keeps changing keeps it quiet; bad settings are refused.
#include <gtest/gtest.h>

#include <string>

#include "board/gpio_i2c.h"
#include "soc_fixture.h"

namespace emu::test {
namespace {

constexpr uint32_t kOe = kGpioBase, kSet = kGpioBase + 0xc, kClear = kGpioBase + 0x10;
constexpr unsigned kLine = 3;
constexpr uint64_t kMs = 1000000;

// ar9344: a clear output-enable bit drives the line.
struct Rig {
  SocBench b{"ar9344"};
  std::unique_ptr<BoardChips> chips;
  int resets = 0;

  Rig() {
    BoardLink link;
    link.gpio = &b.soc->gpio();
    link.now_ns = [this] { return b.host.now(); };
    link.after_ns = [this](uint64_t ns, std::function<void()> fn) { b.host.schedule(b.host.now() + ns, fn); };
    link.reset_board = [this] { resets++; };
    chips = std::make_unique<BoardChips>(std::move(link));
    BoardChips *c = chips.get();
    b.soc->gpio().set_observer([c](uint32_t o, uint32_t n) { c->levels_changed(o, n); });
    b.wr(kSet, 1u << kLine);
    b.wr(kOe, b.rd(kOe) & ~(1u << kLine));
  }
  void toggle(bool high) { b.wr(high ? kSet : kClear, 1u << kLine); }
  void wait_ms(uint64_t ms) { b.host.advance_to(b.host.now() + ms * kMs); }
};

TEST(BoardExtWdt, QuietUntilTheLineChangesThenResetsOnceWhenItStays) {
  Rig r;
  std::string err;
  ASSERT_TRUE(r.chips->add("ext-wdt,gpio=3,timeout-ms=10", err)) << err;
  r.wait_ms(50);
  EXPECT_EQ(r.resets, 0);
  // Fed every 5 ms: no reset however long.
  for (int i = 0; i < 20; i++) {
    r.toggle(i % 2);
    r.wait_ms(5);
  }
  EXPECT_EQ(r.resets, 0);
  // Left alone: a reset 10 ms after the last change, and no second one.
  r.toggle(false);
  r.wait_ms(9);
  EXPECT_EQ(r.resets, 0);
  r.wait_ms(2);
  EXPECT_EQ(r.resets, 1);
  r.wait_ms(100);
  EXPECT_EQ(r.resets, 1);
  // Fed again after the reset: armed again.
  r.toggle(true);
  r.wait_ms(11);
  EXPECT_EQ(r.resets, 2);
}

TEST(BoardExtWdt, DefaultTimeoutAndOtherLinesIgnored) {
  Rig r;
  std::string err;
  ASSERT_TRUE(r.chips->add("ext-wdt,gpio=3", err)) << err;
  r.toggle(false);
  // Another line's changes do not feed it.
  r.b.wr(kOe, r.b.rd(kOe) & ~(1u << 4));
  for (int i = 0; i < 10; i++) {
    r.b.wr(i % 2 ? kSet : kClear, 1u << 4);
    r.wait_ms(99);
  }
  EXPECT_EQ(r.resets, 0);
  r.wait_ms(20);
  EXPECT_EQ(r.resets, 1);
}

TEST(BoardExtWdt, BadSettingsAreRefused) {
  Rig r;
  for (const char *d : {"ext-wdt", "ext-wdt,gpio=32", "ext-wdt,gpio=3,timeout-ms=0", "ext-wdt,gpio=x"}) {
    std::string err;
    EXPECT_FALSE(r.chips->add(d, err)) << d;
    EXPECT_NE(err.find("-device ext-wdt"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace emu::test
