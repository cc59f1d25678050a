// The tick counter and the tick counter as a clock source.
#include <veska/clocksource.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/ktime.h>

// Updated only by the tick, inside jiffies_seq; jiffies is this counter's
// low word, defined as an alias of its second word (big-endian).
u64 jiffies_64 __aligned(8) = INITIAL_JIFFIES;
u32 jiffies_seq;

__asm__(
    ".globl jiffies\n\t"
    ".type jiffies, @object\n\t"
    ".size jiffies, 4\n\t"
    ".set jiffies, jiffies_64 + 4\n");

u64 get_jiffies_64() {
  for (;;) {
    u32 seq;
    while ((seq = READ_ONCE(jiffies_seq)) & 1) {
    }
    barrier();
    u64 value = READ_ONCE(jiffies_64);
    barrier();
    if (READ_ONCE(jiffies_seq) == seq) return value;
  }
}

namespace {

u64 jiffies_clocksource_read(clocksource *) { return (u32)jiffies; }

// One cycle is one tick: mult is TICK_NSEC scaled by 2^8. It is registered
// without a frequency, so these values stand; max_cycles is preset for the
// timekeeper, which binds this clock before it is registered.
constinit clocksource clocksource_jiffies = {
    .read = jiffies_clocksource_read,
    .mask = CLOCKSOURCE_MASK(32),
    .mult = (u32)TICK_NSEC << 8,
    .shift = 8,
    .max_idle_ns = 0,
    .maxadj = 0,
    .vdso_clock_mode = 0,
    .max_cycles = 10,
    .name = "jiffies",
    .list = {nullptr, nullptr},
    .rating = 1,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .owner = nullptr,
};
static_assert((u32)TICK_NSEC << 8 == 0x98968000u);

}  // namespace

clocksource *clocksource_jiffies_default() { return &clocksource_jiffies; }

int clocksource_jiffies_init() { return __clocksource_register(&clocksource_jiffies); }
core_initcall(clocksource_jiffies_init);
