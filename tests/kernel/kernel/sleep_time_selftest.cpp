// The sleep-time histogram: which bin each length of sleep lands in and
// the text of debugfs "sleep_time". (A sleep the timekeeper injects on
// resume is counted in the time_suspend cases.)
#include <veska/irqflags.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timekeeping.h>

namespace {

char text[2048];

void render() {
  seq_file m = {};
  m.buf = text;
  m.size = sizeof text;
  tk_debug_show_sleep_time(&m, nullptr);
  text[m.count < sizeof text ? m.count : sizeof text - 1] = 0;
}

// The count shown on bin's line, 0 when the file has no line for it.
unsigned bin_count(int bin) {
  render();
  char head[32];
  snprintf(head, sizeof head, "%10u - %-10u ", bin ? 1u << (bin - 1) : 0u, (unsigned)(1ull << bin));
  const char *line = strstr(text, head);
  if (!line) return 0;
  unsigned n = 0;
  for (const char *p = line + strlen(head); *p != '\n'; p++)
    if (*p >= '0' && *p <= '9') n = n * 10 + (unsigned)(*p - '0');
  return n;
}

}  // namespace

SELFTEST(sleep_time, bins_by_whole_seconds) {
  const struct {
    s64 sec;
    s32 nsec;
    int bin;
  } cases[] = {
      {0, 500000000, 0},  {1, 0, 1},           {3, 0, 2},  {4, 999999999, 3}, {(s64)1 << 31, 0, 31},
      {0xffffffffll, 0, 31}, {(s64)1 << 40, 0, 0}, // only the low 32 bits of the seconds count
  };
  for (const auto &c : cases) {
    unsigned before = bin_count(c.bin);
    timespec64 slept = {c.sec, c.nsec};
    {
      irq_save_guard g;
      tk_sleep_account(&slept);
    }
    EXPECT_EQ(bin_count(c.bin), before + 1);
  }
}

SELFTEST(sleep_time, file_format) {
  timespec64 slept = {3, 0};
  {
    irq_save_guard g;
    tk_sleep_account(&slept);
  }
  render();
  const char heading[] = "      time (secs)        count\n------------------------------\n";
  EXPECT_TRUE(strncmp(text, heading, sizeof heading - 1) == 0);
  EXPECT_TRUE(strstr(text, "\n         2 - 4          ") != nullptr);
  // Bin 31's upper bound is 2^31 as an unsigned number.
  slept = {(s64)1 << 31, 0};
  {
    irq_save_guard g;
    tk_sleep_account(&slept);
  }
  render();
  EXPECT_TRUE(strstr(text, "1073741824 - 2147483648 ") != nullptr);
  // Every bin line is 28 characters and a newline.
  for (const char *p = text + sizeof heading - 1; *p; p = strchr(p, '\n') + 1)
    EXPECT_EQ((unsigned)(strchr(p, '\n') - p), 28u);
}
