// The kernel log: record bytes, ring wrap and overrun, the two renderings,
// printk's levels and continuation lines, consoles (replay, hand-over,
// dropped notice, level filter), syslog actions, dumpers and the crash log.
//
// Ring cases run on a small fixture ring swapped in for the real one, so
// positions and wrap points are known; printk cases run on the real ring
// and read back the records they caused.
#include <veska/compile.h>
#include <veska/console.h>
#include <veska/cred.h>
#include <veska/crashlog.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/kmsg_dump.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/ratelimit.h>
#include <veska/sched.h>
#include <veska/debugfs.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/syslog.h>
#include <mips/addrspace.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/reboot.h>
#include <mips/setup.h>
#include <mips/uaccess.h>

#include "../../kernel/printk/internal.h"

extern ratelimit_window printk_ratelimit_state;

namespace {

// --- fixtures ---------------------------------------------------------

// Swaps a small ring in for the real one, with every position at 0, and
// puts everything back afterwards. printk still works inside (into the
// fixture ring), so failures are still reported.
struct ring_fixture {
  char *ring;
  u32 len;
  u64 seqs[6];
  u32 poss[6];
  u8 prevs[2];
  u32 partial;
  pending_line pending;
  bool time;

  ring_fixture(char *buf, u32 size) {
    log_lock_guard g;
    ring = log_ring;
    len = log_buf_len;
    u64 *s[] = {&oldest_seq, &next_seq, &cleared_seq, &reader_seq, &console_next_seq};
    u32 *p[] = {&oldest_pos, &next_pos, &cleared_pos, &reader_pos, &console_next_pos};
    for (int i = 0; i < 5; i++) {
      seqs[i] = *s[i];
      poss[i] = *p[i];
      *s[i] = 0;
      *p[i] = 0;
    }
    prevs[0] = reader_prev_flags;
    prevs[1] = console_prev_flags;
    partial = reader_partial;
    reader_prev_flags = console_prev_flags = 0;
    reader_partial = 0;
    pending = printk_pending;
    printk_pending.len = 0;
    time = printk_time;
    memset(buf, 0, size);
    log_ring = buf;
    log_buf_len = size;
  }
  ~ring_fixture() {
    log_lock_guard g;
    u64 *s[] = {&oldest_seq, &next_seq, &cleared_seq, &reader_seq, &console_next_seq};
    u32 *p[] = {&oldest_pos, &next_pos, &cleared_pos, &reader_pos, &console_next_pos};
    for (int i = 0; i < 5; i++) {
      *s[i] = seqs[i];
      *p[i] = poss[i];
    }
    reader_prev_flags = prevs[0];
    console_prev_flags = prevs[1];
    reader_partial = partial;
    printk_pending = pending;
    printk_time = time;
    log_ring = ring;
    log_buf_len = len;
  }
};

alignas(8) char small_ring[1024];
alignas(8) char big_ring[4096];

u32 append(const char *text, u8 level = 4, u8 flags = REC_PREFIX | REC_NEWLINE) {
  log_lock_guard g;
  return log_append(0, level, flags, 0, nullptr, 0, text, strlen(text));
}

bool record_is(const log_record *rec, const char *text) {
  return rec->text_len == strlen(text) && memcmp(log_record_text(rec), text, rec->text_len) == 0;
}

// Where the next record will go, to look for what a call logged.
struct log_mark {
  u64 seq;
  u32 pos;
};
log_mark mark() {
  log_lock_guard g;
  return {next_seq, next_pos};
}
bool logged_since(log_mark m, const char *text) {
  log_lock_guard g;
  for (; m.seq < next_seq; m.seq++, m.pos = log_next_pos(m.pos))
    if (record_is(log_record_at(m.pos), text)) return true;
  return false;
}

// A console that keeps what it is given. While it is the first console and
// the early console is off, it also passes the text on to the serial port,
// so the boot log stays readable through a hand-over.
struct capture {
  char text[4096];
  size_t len;
  char *setup_options;
  int setups;
};

void capture_write(console *con, const char *s, unsigned n) {
  capture *c = (capture *)con->data;
  size_t room = sizeof c->text - 1 - c->len;
  size_t k = min<size_t>(n, room);
  memcpy(c->text + c->len, s, k);
  c->len += k;
  c->text[c->len] = '\0';
  if (!(early_console.flags & CF_ENABLED) && console_drivers == con && early_console.write)
    early_console.write(&early_console, s, n);
}

int capture_setup(console *con, char *options) {
  capture *c = (capture *)con->data;
  c->setups++;
  c->setup_options = options;
  return 0;
}

tty_driver *capture_device(console *, int *index) {
  *index = 0;
  return nullptr;
}

void capture_reset(capture *c) {
  c->len = 0;
  c->text[0] = '\0';
}

void capture_init(console *con, capture *c, const char *name, u16 flags) {
  memset(c, 0, sizeof *c);
  memset(con, 0, sizeof *con);
  strlcpy(con->name, name, sizeof con->name);
  con->write = capture_write;
  con->flags = flags;
  con->index = -1;
  con->data = c;
}

// Saves the console choices and, on the way out, unregisters what a case
// registered and gives the serial port back to the early console.
struct console_state {
  preferred_console table[MAX_PREFERRED_CONSOLES];
  int preferred, selected, on_cmdline, level;
  console *added[4];
  int n_added = 0;

  // Cases start with no "console=" choice, whatever the boot gave, and at
  // the default console level: an earlier failure report may have made the
  // console verbose.
  console_state() {
    level = console_level;
    console_level = default_console_level;
    memcpy(table, preferred_consoles, sizeof table);
    preferred = preferred_console_index;
    selected = selected_console_index;
    on_cmdline = console_set_on_cmdline;
    memset(preferred_consoles, 0, sizeof preferred_consoles);
    preferred_console_index = selected_console_index = -1;
  }
  void add(console *con) { added[n_added++] = con; }
  ~console_state() {
    for (int i = n_added - 1; i >= 0; i--) (void)unregister_console(added[i]);
    console_level = level;
    memcpy(preferred_consoles, table, sizeof table);
    preferred_console_index = preferred;
    selected_console_index = selected;
    console_set_on_cmdline = on_cmdline;
    if (!(early_console.flags & CF_ENABLED)) {
      // Everything it would replay went out already.
      u16 replay = early_console.flags & CF_REPLAY;
      early_console.flags &= (u16)~(CF_REPLAY | CF_PRIMARY);
      register_console(&early_console);
      early_console.flags |= replay;
      preferred_console_index = preferred;
    }
  }
};

bool in_console_list(const console *con) {
  for (const console *c = console_drivers; c; c = c->next)
    if (c == con) return true;
  return false;
}

size_t count_of(const char *hay, const char *needle) {
  size_t n = 0, k = strlen(needle);
  for (const char *p = strstr(hay, needle); p; p = strstr(p + k, needle)) n++;
  return n;
}

// --- record format and ring ---------------------------------------------

SELFTEST(printk, record_bytes) {
  ring_fixture f(small_ring, 256);
  static const char dict[] = "A=1";
  {
    log_lock_guard g;
    EXPECT_EQ(log_append(1, 6, REC_PREFIX | REC_NEWLINE, 0x0102030405060708ull, dict, sizeof dict, "hello", 5), 5u);
    (void)log_append(0, 4, 0, 9, nullptr, 0, "x", 1);
    (void)log_append(0, 4, 0, 9, nullptr, 0, "12345678", 8);
  }
  static const u8 want[32] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 32, 0, 5, 0, 4, 1, (6 << 3) | 6,
                              'h', 'e', 'l', 'l', 'o', 'A', '=', '1', 0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 32; i++) EXPECT_EQ((u8)small_ring[i], want[i]);
  // 1 byte of text takes 24 bytes; 8 bytes fill the record without padding.
  EXPECT_EQ(log_record_at(32)->length, 24u);
  EXPECT_EQ(log_record_at(56)->length, 24u);
  EXPECT_EQ(next_pos, 80u);
  EXPECT_EQ(next_seq, 3u);
}

SELFTEST(printk, ring_wraps_and_drops_oldest) {
  ring_fixture f(small_ring, 256);
  char big[151];
  memset(big, 'b', 150);
  big[150] = '\0';
  append("r0");
  append("r1");
  append("r2");
  // 168 bytes + 16 spare fit exactly behind the three: nothing dropped.
  append(big);
  EXPECT_EQ(oldest_seq, 0u);
  EXPECT_EQ(next_pos, 240u);
  // The next one fits only at offset 0, once every record is gone.
  EXPECT_EQ(append(big), 150u);
  EXPECT_EQ(oldest_seq, 4u);
  EXPECT_EQ(next_seq, 5u);
  EXPECT_EQ(next_pos, 168u);
  const log_record *wrap = (const log_record *)(small_ring + 240);
  EXPECT_EQ(wrap->length, 0u);
  EXPECT_EQ(wrap->text_len, 0u);
  EXPECT_EQ(wrap->timestamp, 0u);
  // A reader standing on the wrap record reads the record at offset 0.
  EXPECT_TRUE(log_record_at(240) == (const log_record *)small_ring);
  EXPECT_EQ(log_next_pos(240), 168u);
  EXPECT_TRUE(record_is(log_record_at(oldest_pos), big));
}

SELFTEST(printk, record_too_big_for_ring_truncated) {
  ring_fixture f(small_ring, 256);
  char text[301];
  memset(text, 't', 300);
  text[300] = '\0';
  {
    log_lock_guard g;
    EXPECT_EQ(log_append(0, 4, REC_NEWLINE, 0, "K=v", 4, text, 300), 64u + 11u);
  }
  const log_record *rec = log_record_at(0);
  EXPECT_EQ(rec->text_len, 75u);
  EXPECT_EQ(rec->dict_len, 0u);
  EXPECT_EQ(rec->length, 96u);
  EXPECT_EQ(memcmp(log_record_text(rec) + 64, "<truncated>", 11), 0);
}

SELFTEST(printk, plain_rendering) {
  ring_fixture f(small_ring, 1024);
  {
    log_lock_guard g;
    (void)log_append(0, 6, REC_PREFIX | REC_NEWLINE, 1500000000ull, nullptr, 0, "hello", 5);
    (void)log_append(1, 6, REC_PREFIX | REC_NEWLINE, 0, nullptr, 0, "a\nb", 3);
    (void)log_append(20, 7, REC_CONT, 0, nullptr, 0, "frag", 4);
    (void)log_append(0, 4, REC_NEWLINE, 0, nullptr, 0, "g", 1);
  }
  char buf[64];
  const log_record *hello = log_record_at(0);
  const log_record *multi = log_record_at(24);
  const log_record *frag = log_record_at(48);
  const log_record *plain = log_record_at(72);
  printk_time = true;
  size_t n = record_format_plain(hello, 0, true, buf, sizeof buf);
  buf[n] = '\0';
  EXPECT_STREQ(buf, "<6>[    1.500000] hello\n");
  EXPECT_EQ(record_format_plain(hello, 0, true, nullptr, 0), n);
  // The time prefix against the formatter's "[%5lu.%06lu] ": no padding
  // once the seconds fill the width, the microseconds always six digits.
  static const u64 times[] = {0, 999, 1000, 99999999999999ull, 100000000000000ull, 4294967295999999999ull};
  for (u64 t : times) {
    char want[32], got[32];
    u64 secs = t;
    u32 nsec = do_div(secs, 1000000000u);
    int w = sprintf(want, "[%5lu.%06lu] ", (unsigned long)secs, (unsigned long)(nsec / 1000));
    EXPECT_EQ(record_format_time(t, got), (size_t)w);
    EXPECT_STREQ(got, want);
  }
  printk_time = false;
  struct {
    const log_record *rec;
    u8 prev;
    bool syslog;
    const char *want;
  } cases[] = {
      {hello, 0, true, "<6>hello\n"},
      {hello, 0, false, "hello\n"},
      // Every line of the text gets its own prefix; facility 1 level 6 is 14.
      {multi, 0, true, "<14>a\n<14>b\n"},
      // A fragment after an unfinished fragment: no prefix, no newline.
      {frag, REC_CONT, true, "frag"},
      {frag, 0, true, "<167>frag"},
      // After a fragment, a record without its own level continues the line.
      {plain, REC_CONT, true, "g\n"},
      {plain, 0, true, "<4>g\n"},
  };
  for (auto &c : cases) {
    n = record_format_plain(c.rec, c.prev, c.syslog, buf, sizeof buf);
    buf[n] = '\0';
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(record_format_plain(c.rec, c.prev, c.syslog, nullptr, 0), n);
  }
  // A line that does not fit (with room for its newline) is left out.
  EXPECT_EQ(record_format_plain(hello, 0, true, buf, 9), 0u);
  EXPECT_EQ(record_format_plain(hello, 0, true, buf, 10), 9u);
  // With the time on, at every room from none to more than the whole
  // text: whole lines only, each line's prefix the same, as far as the
  // lines fit with their newlines (the prefix written in place or staged).
  printk_time = true;
  {
    log_lock_guard g;
    (void)log_append(3, 5, REC_PREFIX | REC_NEWLINE, 2000001000ull, nullptr, 0, "one\ntwo\n\nlast", 13);
  }
  const log_record *lines = log_record_at(96);
  static const char want[] =
      "<29>[    2.000001] one\n<29>[    2.000001] two\n<29>[    2.000001] \n<29>[    2.000001] last\n";
  const size_t full = sizeof want - 1;
  EXPECT_EQ(record_format_plain(lines, 0, true, nullptr, 0), full);
  static const size_t ends[] = {23, 46, 66, 90};
  char wide[128];
  for (size_t room = 0; room <= sizeof wide; room++) {
    memset(wide, 'x', sizeof wide);
    n = record_format_plain(lines, 0, true, wide, room);
    size_t fits = 0;
    for (size_t e : ends)
      if (e < room) fits = e;
    EXPECT_EQ(n, fits);
    EXPECT_EQ(memcmp(wide, want, n), 0);
  }
  printk_time = false;
}

SELFTEST(printk, extended_rendering) {
  ring_fixture f(small_ring, 1024);
  static const char dict[] = "A=1\0B=2";
  {
    log_lock_guard g;
    (void)log_append(0, 6, REC_PREFIX | REC_NEWLINE, 1500000000ull, nullptr, 0, "hello", 5);
    (void)log_append(0, 4, REC_NEWLINE, 0, dict, sizeof dict, "a\nb\\", 4);
    (void)log_append(0, 4, REC_CONT, 0, nullptr, 0, "c", 1);
    (void)log_append(0, 4, REC_PREFIX, 0, nullptr, 0, "d", 1);
  }
  char buf[128];
  const log_record *hello = log_record_at(0);
  size_t n = record_format_ext_header(buf, sizeof buf, hello, 42, 0);
  n += record_format_ext_body(buf + n, sizeof buf - n, log_record_dict(hello), hello->dict_len,
                              log_record_text(hello), hello->text_len);
  buf[n] = '\0';
  EXPECT_STREQ(buf, "6,42,1500000,-;hello\n");
  EXPECT_EQ(n, 21u);

  const log_record *esc = log_record_at(24);
  n = record_format_ext_body(buf, sizeof buf, log_record_dict(esc), esc->dict_len, log_record_text(esc), esc->text_len);
  buf[n] = '\0';
  EXPECT_STREQ(buf, "a\\x0ab\\x5c\n A=1\n B=2\n\n");
  // The body stops quietly at the end of the buffer.
  EXPECT_EQ(record_format_ext_body(buf, 3, nullptr, 0, "abcdef", 6), 3u);

  const log_record *cont = log_record_at(56), *pref = log_record_at(80);
  struct {
    const log_record *rec;
    u8 prev;
    char mark;
  } marks[] = {{cont, 0, 'c'}, {cont, REC_CONT, '+'}, {esc, REC_CONT, '+'}, {pref, REC_CONT, '-'}, {esc, 0, '-'}};
  for (auto &m : marks) {
    n = record_format_ext_header(buf, sizeof buf, m.rec, 1, m.prev);
    EXPECT_EQ(buf[n - 2], m.mark);
  }
}

SELFTEST(printk, log_buf_len_option_and_install) {
  u64 saved = log_buf_len_requested;
  struct {
    const char *value;
    u64 want;
  } cases[] = {{"100k", 0}, {"3000", 0}, {"200k", 262144}, {"1M", 1048576}, {"0", 0}};
  for (auto &c : cases) {
    char v[16];
    strlcpy(v, c.value, sizeof v);
    log_buf_len_requested = 0;
    EXPECT_EQ(log_buf_len_option(v), 0);
    EXPECT_EQ(log_buf_len_requested, c.want);
  }
  log_buf_len_requested = saved;

  // Installing a bigger ring keeps every record where it was.
  ring_fixture f(small_ring, 256);
  append("first");
  append("second");
  u32 pos = next_pos;
  log_buf_install(big_ring, sizeof big_ring);
  EXPECT_EQ(log_buf_len, 4096u);
  EXPECT_TRUE(log_ring == big_ring);
  EXPECT_TRUE(record_is(log_record_at(0), "first"));
  EXPECT_TRUE(record_is(log_record_at(24), "second"));
  EXPECT_TRUE(record_is(log_record_at(pos), "log_buf_len: 4096 bytes"));
  EXPECT_TRUE(record_is(log_record_at(log_next_pos(pos)), "early log buf free: 208(81%)"));
  log_buf_len_requested = saved;
}

// --- printk ---------------------------------------------------------------

SELFTEST(printk, level_prefixes) {
  static const char dict[] = "K=v";
  struct {
    int facility, level;
    const char *fmt;
    const char *text;
    u8 level_want, flags_want;
  } cases[] = {
      {0, -1, "\0013hello\n", "hello", 3, REC_PREFIX | REC_NEWLINE},
      {0, -1, "\001dtext\n", "text", 4, REC_PREFIX | REC_NEWLINE},
      {0, -1, "\001xabc\n", "\001xabc", 4, REC_NEWLINE},
      // An explicit level wins over the digit; the marker still goes.
      {0, 5, "\0013x\n", "x", 5, REC_PREFIX | REC_NEWLINE},
      // Only kernel messages (facility 0) carry markers.
      {1, -1, "\0013y\n", "\0013y", 4, REC_NEWLINE},
  };
  for (auto &c : cases) {
    u32 pos = next_pos;
    int r = printk_emit(c.facility, c.level, nullptr, 0, "%s", c.fmt);
    const log_record *rec = log_record_at(pos);
    EXPECT_EQ(r, (int)strlen(c.text));
    EXPECT_TRUE(record_is(rec, c.text));
    EXPECT_EQ(log_record_level(rec), c.level_want);
    EXPECT_EQ(log_record_flags(rec), c.flags_want);
    EXPECT_EQ(rec->facility, (u8)c.facility);
  }
  // A dictionary makes a line of its own, newline or not.
  u32 pos = next_pos;
  printk_emit(0, 6, dict, sizeof dict, "with dict");
  const log_record *rec = log_record_at(pos);
  EXPECT_TRUE(record_is(rec, "with dict"));
  EXPECT_EQ(log_record_flags(rec), REC_PREFIX | REC_NEWLINE);
  EXPECT_EQ(rec->dict_len, sizeof dict);
  EXPECT_EQ(memcmp(log_record_dict(rec), dict, sizeof dict), 0);
}

SELFTEST(printk, continuation_lines) {
  u32 pos = next_pos;
  printk(KERN_INFO "abc");
  printk("def\n");
  const log_record *rec = log_record_at(pos);
  EXPECT_TRUE(record_is(rec, "abcdef"));
  EXPECT_TRUE(log_record_flags(rec) & REC_NEWLINE);
  EXPECT_EQ(log_record_level(rec), 6u);
  EXPECT_EQ(printk_pending.len, 0u);

  // From another task the second part is a line of its own.
  pos = next_pos;
  printk(KERN_INFO "abc");
  printk_pending.owner = &pos;
  printk("def\n");
  rec = log_record_at(pos);
  EXPECT_TRUE(record_is(rec, "abc"));
  EXPECT_TRUE(log_record_flags(rec) & REC_NEWLINE);
  rec = log_record_at(log_next_pos(pos));
  EXPECT_TRUE(record_is(rec, "def"));

  // More than 793 bytes without a newline go out at once as a fragment.
  pos = next_pos;
  char text[801];
  memset(text, 'x', 800);
  text[800] = '\0';
  printk(KERN_DEBUG "%s", text);
  rec = log_record_at(pos);
  EXPECT_EQ(rec->text_len, 800u);
  EXPECT_EQ(log_record_flags(rec), REC_CONT);
  EXPECT_EQ(printk_pending.len, 0u);
  printk("\n");
}

SELFTEST(printk, recursion_notice) {
  log_owner = 0;
  int r = printk("lost\n");
  log_owner = LOG_OWNER_NONE;
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(log_recursion_seen);
  u32 pos = next_pos;
  printk(KERN_INFO "after\n");
  const log_record *rec = log_record_at(pos);
  EXPECT_TRUE(record_is(rec, "BUG: recent printk recursion!"));
  EXPECT_EQ(log_record_level(rec), 2u);
  EXPECT_EQ(log_record_flags(rec), REC_PREFIX | REC_NEWLINE);
  EXPECT_TRUE(record_is(log_record_at(log_next_pos(pos)), "after"));
  EXPECT_FALSE(log_recursion_seen);
}

SELFTEST(printk, rate_limits) {
  ratelimit_window saved = printk_ratelimit_state;
  ratelimit_window_init(&printk_ratelimit_state, 5 * HZ, 10);
  int allowed = 0;
  for (int i = 0; i < 12; i++) allowed += __printk_ratelimit("selftest");
  printk_ratelimit_state = saved;
  EXPECT_EQ(allowed, 10);

  unsigned long last = 0;
  EXPECT_TRUE(printk_timed_ratelimit(&last, 10000));
  EXPECT_EQ(last, (unsigned long)jiffies);
  EXPECT_FALSE(printk_timed_ratelimit(&last, 10000));
  last = jiffies - 1001;
  EXPECT_TRUE(printk_timed_ratelimit(&last, 10000));
}

SELFTEST(printk, dump_identification_lines) {
  log_mark m = mark();
  print_dump_task_line(KERN_INFO);
  char want[160];
  snprintf(want, sizeof want, "CPU: 0 PID: %d Comm: %.20s %s %s #%s", task_pid_nr(current), current->comm,
           taint_flags_text(), VESKA_RELEASE, VESKA_BUILD_NUMBER);
  const log_record *rec = log_record_at(m.pos);
  EXPECT_TRUE(record_is(rec, want));
  EXPECT_EQ(log_record_level(rec), 6u);
  rec = log_record_at(log_next_pos(m.pos));
  snprintf(want, sizeof want, "task: %p ti: %p task.ti: %p", current, current_thread_info(), current->stack);
  EXPECT_TRUE(record_is(rec, want));
}

// --- consoles -------------------------------------------------------------

console con_a, con_b, con_c;
capture cap_a, cap_b, cap_c;

SELFTEST(printk, console_level_filter) {
  console_state st;
  capture_init(&con_a, &cap_a, "capa", 0);
  register_console(&con_a);
  st.add(&con_a);
  ASSERT_TRUE(in_console_list(&con_a));
  capture_reset(&cap_a);
  printk(KERN_DEBUG "level seven hidden\n");
  printk(KERN_INFO "level six shown\n");
  EXPECT_TRUE(strstr(cap_a.text, "level six shown\n") != nullptr);
  EXPECT_TRUE(strstr(cap_a.text, "hidden") == nullptr);
  printk_ignore_loglevel = true;
  printk(KERN_DEBUG "level seven ignored\n");
  printk_ignore_loglevel = false;
  EXPECT_TRUE(strstr(cap_a.text, "level seven ignored\n") != nullptr);

  // Stored now, printed by the deferred work.
  capture_reset(&cap_a);
  printk_defer("deferred line\n");
  EXPECT_EQ(cap_a.len, 0u);
  printk_deferred_work_fn();
  EXPECT_TRUE(strstr(cap_a.text, "deferred line\n") != nullptr);

  // A second registration is refused with a warning; removing a console
  // that is not there says so and returns 1.
  log_mark m = mark();
  register_console(&con_a);
  EXPECT_TRUE(logged_since(m, "console 'capa0' already registered"));
  capture_init(&con_b, &cap_b, "capb", 0);
  m = mark();
  EXPECT_EQ(unregister_console(&con_b), 1);
  EXPECT_TRUE(logged_since(m, "console [capb-1] disabled"));
}

SELFTEST(printk, late_console_replays_unread) {
  console_state st;
  capture_init(&con_a, &cap_a, "capa", 0);
  register_console(&con_a);
  st.add(&con_a);
  u64 rseq = reader_seq;
  u32 rpos = reader_pos, rpartial = reader_partial;
  u8 rprev = reader_prev_flags;
  {
    log_lock_guard g;
    reader_seq = next_seq;
    reader_pos = next_pos;
    reader_prev_flags = REC_NEWLINE;
    reader_partial = 0;
  }
  capture_reset(&cap_a);
  for (int i = 0; i < 50; i++) printk_defer(KERN_INFO "replay %d\n", i);
  // A tick between the calls may already have flushed some of them to
  // the console that is there: those it keeps, no more come.
  size_t seen_before = count_of(cap_a.text, "replay ");
  capture_init(&con_b, &cap_b, "capb", CF_REPLAY);
  register_console(&con_b);
  st.add(&con_b);
  EXPECT_EQ(count_of(cap_b.text, "replay "), 50u);
  EXPECT_TRUE(strstr(cap_b.text, "replay 0\n") != nullptr);
  EXPECT_TRUE(strstr(cap_b.text, "replay 49\n") != nullptr);
  EXPECT_TRUE(strstr(cap_b.text, "console [capb0] enabled\n") != nullptr);
  // The console that was there already does not get them again.
  EXPECT_EQ(count_of(cap_a.text, "replay "), seen_before);
  EXPECT_TRUE(strstr(cap_a.text, "console [capb0] enabled\n") != nullptr);
  {
    log_lock_guard g;
    reader_seq = rseq;
    reader_pos = rpos;
    reader_prev_flags = rprev;
    reader_partial = rpartial;
  }
}

SELFTEST(printk, dropped_notice_travels_with_next_record) {
  capture_init(&con_c, &cap_c, "capc", 0);
  {
    console_state st;
    register_console(&con_c);
    st.add(&con_c);
    ring_fixture f(small_ring, 256);
    printk_time = false;
    char text[8];
    size_t first_len;
    char first[64];
    // Interrupts stay off from the first record to the flush: a tick could
    // run a deferred console flush (an earlier case's printk_defer asks for
    // one) in between, which would print the notice before the capture.
    {
      irq_save_guard irqs;
      for (int i = 0; oldest_seq < 3; i++) {
        snprintf(text, sizeof text, "r%02d", i);
        append(text);
      }
      capture_reset(&cap_c);
      console_replay_target = &con_c;
      if (console_trylock()) console_unlock();
      first_len = cap_c.len;
      strlcpy(first, cap_c.text, sizeof first);
    }
    EXPECT_EQ(count_of(cap_c.text, "printk messages dropped"), 1u);

    // Overrun again, with the oldest survivors below the console level:
    // the notice goes with them and is not printed.
    {
      irq_save_guard irqs;
      u64 printed = next_seq;
      while (oldest_seq < printed + 2) append("quiet", 7);
      append("after");
      capture_reset(&cap_c);
      console_replay_target = &con_c;
      if (console_trylock()) console_unlock();
    }
    EXPECT_STREQ(cap_c.text, "after\n");

    EXPECT_TRUE(first_len > 0);
    EXPECT_EQ(strncmp(first, "** 3 printk messages dropped ** r03\n", 36), 0);
  }
}

SELFTEST(printk, console_handover_from_boot_console) {
  // A serial console took over from the boot console during start-up.
  if (!in_console_list(&early_console)) SELFTEST_SKIP("the boot console was already replaced (boot with 8250.nr_uarts=0)");
  console_state st;
  ASSERT_TRUE(early_console.flags & CF_BOOT);
  capture_init(&con_a, &cap_a, "selftest", CF_REPLAY);
  con_a.device = capture_device;
  register_console(&con_a);
  st.add(&con_a);
  EXPECT_TRUE(console_drivers == &con_a);
  EXPECT_TRUE(con_a.flags & CF_PRIMARY);
  EXPECT_EQ(con_a.index, 0);
  // It takes over the device the boot console printed on: no replay.
  EXPECT_FALSE(con_a.flags & CF_REPLAY);
  EXPECT_FALSE(in_console_list(&early_console));
  EXPECT_FALSE(early_console.flags & CF_ENABLED);
  EXPECT_TRUE(strstr(cap_a.text, "console [selftest0] enabled\n") != nullptr);
  EXPECT_TRUE(strstr(cap_a.text, "bootconsole [early0] disabled\n") != nullptr);

  // With a primary console chosen, a console without a "console=" entry
  // is not enabled, and a boot console comes too late.
  capture_init(&con_b, &cap_b, "other", 0);
  register_console(&con_b);
  EXPECT_FALSE(in_console_list(&con_b));
  capture_init(&con_c, &cap_c, "bootx", CF_BOOT);
  log_mark m = mark();
  register_console(&con_c);
  EXPECT_FALSE(in_console_list(&con_c));
  EXPECT_TRUE(logged_since(m, "Too late to register bootconsole bootx-1"));
}

// The early UART writer ends its text at the count or at a zero byte,
// whichever comes first, and puts "\r" before each "\n"; the boot test
// reads the bytes on the serial line. The writer returns with the
// transmitter empty.
SELFTEST(printk, early_uart_text_ends) {
  static const char text[] = "early-uart:a\nb\0hidden";
  ath79_early_write(text, sizeof text - 1);
  ath79_early_write("early-uart:c\n-cut", 13);
  ath79_early_write("early-uart:d", 0);
  // Odd and even counts, a newline and a zero byte first and second of a
  // pair of characters, two newlines in a row.
  ath79_early_write("early-uart:e\n\nf", 15);
  ath79_early_write("early-uart:g\nh", 14);
  ath79_early_write("early-uart:i\0j", 14);
  ath79_early_write("early-uart:mm\0nn", 16);
  ath79_early_write("early-uart:pq", 13);
  ath79_early_write("early-uart:rs", 12);
  ath79_early_write("\n", 1);
  // The 16550's line status; the AR933x UART has no such register.
  if (!soc_is_ar933x()) EXPECT_EQ(ath79_raw_readl(AR71XX_UART_BASE + 0x14) & 0x60u, 0x60u);
}

SELFTEST(printk, console_option_table) {
  console_state st;
  char opt0[] = "ttyS0,115200";
  EXPECT_EQ(console_option(opt0), 1);
  EXPECT_STREQ(preferred_consoles[0].name, "ttyS");
  EXPECT_EQ(preferred_consoles[0].index, 0);
  EXPECT_STREQ(preferred_consoles[0].options, "115200");
  EXPECT_EQ(selected_console_index, 0);
  EXPECT_EQ(console_set_on_cmdline, 1);

  capture_init(&con_a, &cap_a, "ttyS", 0);
  con_a.setup = capture_setup;
  register_console(&con_a);
  st.add(&con_a);
  EXPECT_EQ(con_a.index, 0);
  EXPECT_EQ(cap_a.setups, 1);
  EXPECT_STREQ(cap_a.setup_options, "115200");
  EXPECT_TRUE(con_a.flags & CF_PRIMARY);
  EXPECT_TRUE(console_drivers == &con_a);

  // A bare number names a serial line; the same console again only
  // selects it; the ninth distinct console is dropped.
  char opt1[] = "1";
  EXPECT_EQ(console_option(opt1), 1);
  EXPECT_STREQ(preferred_consoles[1].name, "ttyS");
  EXPECT_EQ(preferred_consoles[1].index, 1);
  EXPECT_TRUE(preferred_consoles[1].options == nullptr);
  EXPECT_EQ(console_add_preferred("ttyS", 0, nullptr), 0);
  EXPECT_EQ(selected_console_index, 0);
  for (int i = 2; i < MAX_PREFERRED_CONSOLES; i++) EXPECT_EQ(console_add_preferred("ttyX", i, nullptr), 0);
  EXPECT_EQ(console_add_preferred("ttyY", 0, nullptr), -E2BIG);
  EXPECT_EQ(selected_console_index, MAX_PREFERRED_CONSOLES - 1);
}

SELFTEST(printk, extended_console) {
  console_state st;
  capture_init(&con_a, &cap_a, "ext", CF_EXTENDED);
  register_console(&con_a);
  st.add(&con_a);
  EXPECT_EQ(ext_console_count, 1);
  u64 seq = next_seq;
  capture_reset(&cap_a);
  printk(KERN_INFO "ext ");
  printk("line\n");
  // Fragments stay records of their own for extended readers.
  char want[64];
  snprintf(want, sizeof want, "6,%llu,", (unsigned long long)seq);
  const char *first = strstr(cap_a.text, want);
  EXPECT_TRUE(first != nullptr);
  EXPECT_TRUE(strstr(cap_a.text, ",c;ext \n") != nullptr);
  EXPECT_TRUE(strstr(cap_a.text, ",+;line\n") != nullptr);
  (void)unregister_console(&con_a);
  st.n_added = 0;
  EXPECT_EQ(ext_console_count, 0);
}

// --- syslog ---------------------------------------------------------------

char sbuf[128];

int sys(int type, int len, char *buf = sbuf) {
  memset(sbuf, 0, sizeof sbuf);
  return __syslog_action(type, buf, len, SYSLOG_FROM_READER);
}

// The boot task holds every capability; the restricted actions are checked
// with credentials that hold none.
cred no_caps;

SELFTEST(syslog, permissions) {
  int saved = dmesg_restrict;
  no_caps = *current_cred();
  no_caps.usage = 1;
  no_caps.cap_effective = CAP_EMPTY_SET;
  struct {
    int restrict_, type, source, want_privileged, want_unprivileged;
  } cases[] = {
      {0, SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER, 0, 0},
      {0, SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER, 0, 0},
      {0, SYSLOG_ACTION_READ, SYSLOG_FROM_READER, 0, -EPERM},
      {0, SYSLOG_ACTION_SIZE_UNREAD, SYSLOG_FROM_READER, 0, -EPERM},
      {0, SYSLOG_ACTION_CLEAR, SYSLOG_FROM_READER, 0, -EPERM},
      {0, SYSLOG_ACTION_READ, SYSLOG_FROM_PROC, 0, 0},
      {0, SYSLOG_ACTION_OPEN, SYSLOG_FROM_PROC, 0, -EPERM},
      {1, SYSLOG_ACTION_READ_ALL, SYSLOG_FROM_READER, 0, -EPERM},
      {1, SYSLOG_ACTION_SIZE_BUFFER, SYSLOG_FROM_READER, 0, -EPERM},
  };
  for (auto &c : cases) {
    dmesg_restrict = c.restrict_;
    EXPECT_EQ(check_syslog_permissions(c.type, c.source), c.want_privileged);
    const cred *old = override_creds(&no_caps);
    int got = check_syslog_permissions(c.type, c.source);
    revert_creds(old);
    EXPECT_EQ(got, c.want_unprivileged);
  }
  dmesg_restrict = 0;
  const cred *old = override_creds(&no_caps);
  int size = syslog_action(SYSLOG_ACTION_SIZE_BUFFER, nullptr, 0, SYSLOG_FROM_READER);
  int clear = syslog_action(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER);
  revert_creds(old);
  EXPECT_EQ(size, (int)log_buf_len);
  EXPECT_EQ(clear, -EPERM);
  dmesg_restrict = saved;
}

SELFTEST(syslog, reads) {
  ring_fixture f(small_ring, 1024);
  printk_time = false;
  append("hello world");
  append("second", 6);
  // A destructive read of 10 bytes takes the start of the first record;
  // the next read returns its rest first.
  EXPECT_EQ(sys(SYSLOG_ACTION_READ, 10), 10);
  EXPECT_STREQ(sbuf, "<4>hello w");
  EXPECT_EQ(sys(SYSLOG_ACTION_SIZE_UNREAD, 0), 5 + 10);
  EXPECT_EQ(__syslog_action(SYSLOG_ACTION_SIZE_UNREAD, nullptr, 0, SYSLOG_FROM_PROC), 2);
  EXPECT_EQ(sys(SYSLOG_ACTION_READ, 100), 15);
  EXPECT_STREQ(sbuf, "orld\n<6>second\n");
  EXPECT_EQ(sys(SYSLOG_ACTION_SIZE_UNREAD, 0), 0);

  // Read-all returns the newest records that fit and consumes nothing.
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, 100), 25);
  EXPECT_STREQ(sbuf, "<4>hello world\n<6>second\n");
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, 12), 10);
  EXPECT_STREQ(sbuf, "<6>second\n");
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_CLEAR, 100), 25);
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, 100), 0);
  append("third");
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, 100), 9);
  EXPECT_EQ(sys(SYSLOG_ACTION_CLEAR, 0), 0);
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, 100), 0);

  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, 0), 0);
  EXPECT_EQ(sys(SYSLOG_ACTION_READ, 10, nullptr), -EINVAL);
  EXPECT_EQ(sys(SYSLOG_ACTION_READ_ALL, -1), -EINVAL);
  EXPECT_EQ(sys(11, 0), -EINVAL);
  {
    // A kernel address is not a valid user range.
    addr_limit_guard user(USER_ADDR_LIMIT);
    EXPECT_EQ(sys(SYSLOG_ACTION_READ_CLEAR, 10), -EFAULT);
  }
  EXPECT_EQ(sys(SYSLOG_ACTION_SIZE_BUFFER, 0), 1024);
}

SELFTEST(syslog, console_level_actions) {
  int level = console_level, minimum = minimum_console_level, saved = saved_console_level;
  minimum_console_level = 3;
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_LEVEL, 0), -EINVAL);
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_LEVEL, 9), -EINVAL);
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_LEVEL, 1), 0);
  int raised = console_level;
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_LEVEL, 8), 0);
  int set = console_level;
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_OFF, 0), 0);
  int off = console_level;
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_OFF, 0), 0);
  EXPECT_EQ(sys(SYSLOG_ACTION_CONSOLE_ON, 0), 0);
  int on = console_level;
  console_level = level;
  minimum_console_level = minimum;
  saved_console_level = saved;
  EXPECT_EQ(raised, 3);
  EXPECT_EQ(set, 8);
  EXPECT_EQ(off, 3);
  EXPECT_EQ(on, 8);
}

// --- dumpers --------------------------------------------------------------

struct dump_seen {
  int calls;
  kmsg_dump_reason reason;
  char lines[128];
  char block1[64], block2[64];
  bool third;
};
dump_seen seen;

void record_dump(log_dumper *d, kmsg_dump_reason reason) {
  seen.calls++;
  seen.reason = reason;
  size_t len, off = 0;
  while (kmsg_dump_get_line(d, true, seen.lines + off, sizeof seen.lines - off, &len)) off += len;
  seen.lines[off] = '\0';
  kmsg_dump_rewind(d);
  if (kmsg_dump_get_buffer(d, true, seen.block1, 17, &len)) seen.block1[len] = '\0';
  if (kmsg_dump_get_buffer(d, false, seen.block2, 17, &len)) seen.block2[len] = '\0';
  seen.third = kmsg_dump_get_buffer(d, true, seen.block2, 17, &len);
}

void count_dump(log_dumper *, kmsg_dump_reason) { seen.calls += 100; }

log_dumper dumper_all = {.list = {}, .dump = record_dump, .max_reason = 0};
log_dumper dumper_oops = {.list = {}, .dump = count_dump, .max_reason = KMSG_DUMP_OOPS};
log_dumper dumper_none = {.list = {}, .dump = nullptr, .max_reason = 0};

SELFTEST(kmsg_dump, dumpers) {
  EXPECT_EQ(kmsg_dump_register(&dumper_none), -EINVAL);
  EXPECT_EQ(kmsg_dump_register(&dumper_all), 0);
  EXPECT_EQ(kmsg_dump_register(&dumper_all), -EBUSY);
  EXPECT_EQ(kmsg_dump_register(&dumper_oops), 0);
  {
    ring_fixture f(small_ring, 1024);
    printk_time = false;
    append("one");
    append("two", 5);
    append("three", 6);
    memset(&seen, 0, sizeof seen);
    kmsg_dump_all_dumpers(KMSG_DUMP_PANIC);
    // Outside its callback a dumper reads nothing.
    size_t len = 1;
    char buf[16];
    EXPECT_FALSE(kmsg_dump_get_line(&dumper_all, true, buf, sizeof buf, &len));
    EXPECT_EQ(len, 0u);
  }
  EXPECT_EQ(seen.calls, 101);
  EXPECT_EQ(seen.reason, KMSG_DUMP_PANIC);
  EXPECT_STREQ(seen.lines, "<4>one\n<5>two\n<6>three\n");
  // Blocks come newest first: what fits, then the text before it.
  EXPECT_STREQ(seen.block1, "<5>two\n<6>three\n");
  EXPECT_STREQ(seen.block2, "one\n");
  EXPECT_FALSE(seen.third);

  // Restart reasons reach only dumpers that want them, and only when asked.
  seen.calls = 0;
  kmsg_dump_all_dumpers(KMSG_DUMP_RESTART);
  EXPECT_EQ(seen.calls, 0);
  always_kmsg_dump = true;
  kmsg_dump_all_dumpers(KMSG_DUMP_RESTART);
  always_kmsg_dump = false;
  EXPECT_EQ(seen.calls, 1);

  EXPECT_EQ(kmsg_dump_unregister(&dumper_all), 0);
  EXPECT_EQ(kmsg_dump_unregister(&dumper_all), -EINVAL);
  EXPECT_EQ(kmsg_dump_unregister(&dumper_oops), 0);
}

// --- crash log ------------------------------------------------------------

// The crash-log area is reserved while memory is set up and published by
// its initcall, before any self-test runs.
int crashlog_ready() { return crashlog_current_area() ? 0 : -ENOMEM; }

SELFTEST(crashlog, area_placement) {
  constexpr phys_addr_t MiB = 0x100000;
  struct {
    phys_addr_t start, size;
    bool ok;
    phys_addr_t area;
  } cases[] = {
      {0, 32 * MiB, true, 31 * MiB},
      {0, 128 * MiB, true, 63 * MiB},
      {0, 512 * 1024, true, 0},
      {65 * MiB, 16 * MiB, false, 0},
      // Starting in the last MiB below 64 MiB would put it below the range.
      {63 * MiB + MiB / 2, 4 * MiB, false, 0},
      {0, 8 * 1024, false, 0},
  };
  for (auto &c : cases) {
    phys_addr_t area = 0xdead;
    EXPECT_EQ(crashlog_area_for(c.start, c.start + c.size, &area), c.ok);
    if (c.ok) EXPECT_EQ(area, c.area);
  }
}

alignas(4) u8 scratch_area[16384];

SELFTEST(crashlog, previous_report_validity) {
  struct {
    u32 magic, length;
    size_t taken;
  } cases[] = {
      {0xa1eedead, 16376, 16376}, {0xa1eedead, 16377, 0}, {0xa1eedead, 0, 0}, {0xa1eedeae, 10, 0}, {0xa1eedead, 5, 5},
  };
  for (auto &c : cases) {
    u32 *w = (u32 *)scratch_area;
    w[0] = c.magic;
    w[1] = c.length;
    memset(scratch_area + 8, 'p', sizeof scratch_area - 8);
    char *copy;
    EXPECT_EQ(crashlog_area_take(scratch_area, &copy), c.taken);
    EXPECT_EQ(copy != nullptr, c.taken != 0);
    if (copy) {
      EXPECT_EQ(copy[c.taken - 1], 'p');
      kfree(copy);
    }
    // Whatever it held, the area now starts an empty report.
    static const u8 reset[8] = {0xa1, 0xee, 0xde, 0xad, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(scratch_area, reset, 8), 0);
  }
}

SELFTEST(crashlog, oops_then_panic_reports) {
  ASSERT_TRUE(crashlog_ready() == 0);
  const u8 *area = (const u8 *)crashlog_current_area();
  ASSERT_TRUE(area != nullptr);
  EXPECT_EQ(__syslog_action(SYSLOG_ACTION_CLEAR, nullptr, 0, SYSLOG_FROM_READER), 0);
  printk(KERN_WARNING "crashlog oops marker\n");
  kmsg_dump_all_dumpers(KMSG_DUMP_OOPS);
  printk(KERN_WARNING "crashlog panic marker\n");
  kmsg_dump_all_dumpers(KMSG_DUMP_PANIC);

  u32 len = (u32)area[4] << 24 | (u32)area[5] << 16 | (u32)area[6] << 8 | area[7];
  ASSERT_TRUE(len > 0 && len < 16376);
  static char text[16377];
  memcpy(text, area + 8, len);
  text[len] = '\0';
  EXPECT_EQ(strncmp(text, "Time: ", 6), 0);
  EXPECT_EQ(count_of(text, "Modules:\n"), 1u);
  const char *sep = strstr(text, "\n===================================\nTime: ");
  ASSERT_TRUE(sep != nullptr);
  EXPECT_TRUE(strstr(text, "Modules:\n") < sep);
  EXPECT_EQ(count_of(text, "crashlog oops marker\n"), 2u);
  EXPECT_EQ(count_of(text, "crashlog panic marker\n"), 1u);
  EXPECT_TRUE(strstr(text, "crashlog panic marker") > sep);
  EXPECT_TRUE(strstr(text, "<4>") != nullptr);
  // The area is left holding an empty report.
  char *copy;
  (void)crashlog_area_take((void *)area, &copy);
  kfree(copy);
}

// With "crashlog_reboot" on the command line, the first boot writes a
// report and resets the board; the warm boot after it finds the report.
// Without it (a cold start) there is no previous report.
SELFTEST(crashlog_boot, report_survives_warm_reset) {
  ASSERT_TRUE(crashlog_ready() == 0);
  // Reserved while memory was set up: the page allocator never had it.
  unsigned long pfn = CPHYSADDR((uintptr_t)crashlog_current_area()) >> PAGE_SHIFT;
  for (unsigned long i = 0; i < 4; i++) EXPECT_TRUE(PageReserved(pfn_to_page(pfn + i)));
  size_t len;
  const char *prev = crashlog_previous_report(&len);
  if (!strstr(boot_cmdline, "crashlog_reboot")) {
    EXPECT_TRUE(prev == nullptr);
    // A cold start has no debugfs "crashlog": the name is free.
    dentry *probe = debugfs_create_dir("crashlog", nullptr);
    EXPECT_TRUE(probe != nullptr);
    debugfs_remove(probe);
    return;
  }
  if (prev) {
    // The copy is offered as the debugfs file "crashlog": the name is taken.
    EXPECT_TRUE(debugfs_create_dir("crashlog", nullptr) == nullptr);
    static char text[16377];
    memcpy(text, prev, len);
    text[len] = '\0';
    printk("# crashlog: previous report of %u bytes\n", (unsigned)len);
    EXPECT_EQ(strncmp(text, "Time: ", 6), 0);
    EXPECT_TRUE(strstr(text, "\nModules:\n") != nullptr);
    EXPECT_TRUE(strstr(text, "crashlog marker 5eed\n") != nullptr);
    EXPECT_TRUE(strstr(text, "<4>") != nullptr);
    return;
  }
  printk(KERN_WARNING "crashlog marker 5eed\n");
  kmsg_dump_all_dumpers(KMSG_DUMP_OOPS);
  printk("# crashlog: report written, resetting the board\n");
  mips_restart(nullptr);
}

}  // namespace
