// Panic, warnings and taint. The fatal paths run only when the boot asks
// for one with "panic_selftest=MODE" (the boot scenarios watch the board
// reset); otherwise those cases check the settings they depend on.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/notifier.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/irqflags.h>
#include <mips/mipsregs.h>
#include <mips/setup.h>

namespace {

constexpr char taint_letters[] = "FSRMBUDAWCIOLK";
constexpr unsigned taint_bits[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15};

int warn_line;

bool warn_once_site() { return WARN_ONCE(true, "# selftest warning once\n"); }

}  // namespace

SELFTEST(panic, taint_text_follows_the_mask) {
  add_taint(TAINT_DIE, LOCKDEP_STILL_OK);
  add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
  EXPECT_EQ(test_taint(TAINT_DIE), 1);
  EXPECT_EQ(test_taint(TAINT_WARN), 1);
  unsigned long mask = taint_mask_get();
  EXPECT_TRUE(mask & (1ul << TAINT_DIE));
  const char *text = taint_flags_text();
  ASSERT_TRUE(strncmp(text, "Tainted: ", 9) == 0);
  EXPECT_EQ(strlen(text), 9u + 14u);
  for (unsigned i = 0; i < ARRAY_SIZE(taint_bits); i++)
    EXPECT_EQ(text[9 + i], (mask >> taint_bits[i]) & 1 ? taint_letters[i] : ' ');
  // On a boot where nothing else tainted the kernel, the whole text.
  if (mask == ((1ul << TAINT_DIE) | (1ul << TAINT_WARN))) EXPECT_STREQ(text, "Tainted:       D W     ");
}

SELFTEST(panic, warning_reports_and_taints) {
  int before = panic_on_warn;
  panic_on_warn = 0;
  // The boot scenario finds this line number in the report.
  warn_line = __LINE__ + 1;
  bool fired = WARN(true, "# selftest warning %d\n", 42);
  EXPECT_TRUE(fired);
  printk("# warning at line %d\n", warn_line);
  EXPECT_FALSE(WARN_ON(false));
  EXPECT_EQ(test_taint(TAINT_WARN), 1);
  // Once per site: the second time only the condition comes back.
  EXPECT_TRUE(warn_once_site());
  EXPECT_TRUE(warn_once_site());
  panic_on_warn = before;
}

SELFTEST(panic, end_of_trace_ids_advance) {
  // The scenario checks that consecutive ids differ by one.
  oops_end_marker_print();
  oops_end_marker_print();
  EXPECT_EQ(panic_timeout, 1);
}

// The count-down before the restart waits on the counter: the time it
// takes is measured by the counter itself, with interrupts off as in a
// panic. The tick's compare match is put back (or just ahead, if it passed
// meanwhile) so the tick goes on.
SELFTEST(panic, count_down_waits_on_the_counter) {
  constexpr u32 ms = 20;
  u32 per_ms = counter_frequency_hz / 1000;
  u32 spent;
  {
    irq_save_guard g;
    u32 saved = read_c0_compare();
    u32 start = read_c0_count();
    panic_timer_wait_ms((int)ms);
    spent = read_c0_count() - start;
    u32 now = read_c0_count();
    write_c0_compare((s32)(saved - now) > 1000 ? saved : now + 1000);
  }
  EXPECT_TRUE(spent >= ms * per_ms);
  // Not much later than asked (the delay-loop fallback included).
  EXPECT_TRUE(spent < 2 * ms * per_ms);
}

SELFTEST(panic, oops_option) {
  int saved = panic_on_oops;
  struct {
    const char *value;
    int start, ret, after;
  } cases[] = {
      {"panic", 0, 0, 1},
      {"off", 0, 0, 0},
      {"", 0, 0, 0},
      {nullptr, 0, -EINVAL, 0},
  };
  for (auto &c : cases) {
    panic_on_oops = c.start;
    char buf[8] = {};
    if (c.value) strscpy(buf, c.value, sizeof buf);
    EXPECT_EQ(oops_option(c.value ? buf : nullptr), c.ret);
    EXPECT_EQ(panic_on_oops, c.after);
  }
  panic_on_oops = saved;
}

namespace {

int panic_listener(notifier_block *, unsigned long event, void *data) {
  printk("# panic notifier: event %lu, panic_on_warn %d, message \"%s\"\n", event, panic_on_warn,
         (const char *)data);
  return NOTIFY_OK;
}
notifier_block panic_nb = {panic_listener, nullptr, 0};

}  // namespace

// "panic_selftest=panic": a panic with the configured timeout;
// "panic_selftest=warn": a warning with panic_on_warn set.
SELFTEST(panic, fatal_paths) {
  const char *mode = strstr(boot_cmdline, "panic_selftest=");
  if (!mode) {
    EXPECT_EQ(panic_on_oops, 1);
    EXPECT_EQ(pause_on_oops, 0);
    return;
  }
  mode += strlen("panic_selftest=");
  atomic_notifier_chain_register(&panic_notifier_list, &panic_nb);
  if (strncmp(mode, "warn", 4) == 0) {
    panic_on_warn = 1;
    WARN_ON(true);
    printk("# still running after the warning, panic_on_warn %d\n", panic_on_warn);
  } else {
    panic("selftest panic %d", 7);
  }
}
