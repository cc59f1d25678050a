// Watchdogs: the core with a test device served as watchdog%d (magic
// close, no-way-out, the ioctl set, timeout limits), and the SoC watchdog
// as /dev/watchdog on the emulated reset block: arming, keep-alives, the
// magic close, the timeout ioctls with their limits, the write and close
// paths from user mode, and the reset a program that stops writing causes.
#include <veska/clk.h>
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/file.h>
#include <veska/ioport.h>
#include <veska/miscdevice.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/watchdog.h>
#include <mips/mach-ath79/ath79.h>

#include "um_syscall.h"
#include "usermode.h"
#include "vfs_test.h"

namespace {

// ---------------------------------------------------------------------------
// A core device that counts what the core asks of it.

struct twdt_state {
  int starts, stops, pings;
  unsigned set_to;
};
twdt_state tw;

int tw_start(watchdog_record *) { return tw.starts++, 0; }
int tw_stop(watchdog_record *) { return tw.stops++, 0; }
int tw_ping(watchdog_record *) { return tw.pings++, 0; }
int tw_set_timeout(watchdog_record *w, unsigned t) {
  tw.set_to = t;
  w->timeout = t;
  return 0;
}
unsigned tw_timeleft(watchdog_record *) { return 7; }

constinit const watchdog_ops tw_ops = {
    .owner = nullptr,
    .start = tw_start,
    .stop = tw_stop,
    .ping = tw_ping,
    .set_timeout = tw_set_timeout,
    .get_timeleft = tw_timeleft,
};
constinit const watchdog_info tw_info = {
    .options = WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING, .firmware_version = 1, .identity = "twdt"};

long wr(file *f, const char *text) {
  loff_t pos = 0;
  return vfs_write(f, text, strlen(text), &pos);
}

long ioc(file *f, unsigned cmd, u32 *val) { return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)(uintptr_t)val); }

void close_file(file *f) {
  fput(f);
  fput_flush_delayed();
}

// ---------------------------------------------------------------------------
// The SoC watchdog: the board's own device when the SoC code registered
// one, else one of the same name and resource for the test.

volatile u32 *wdt_reg(u32 off) { return (volatile u32 *)(uintptr_t)(ath79_reset_base + 0x08 + off); }

struct soc_wdt_holder {
  platform_device *own = nullptr;
  bool bound = false;
  soc_wdt_holder() {
    device *d = bus_find_device_by_name(&platform_bus_type, nullptr, "ath79-wdt");
    if (d) {
      bound = d->driver != nullptr;
      put_device(d);
      return;
    }
    static resource res;
    res = {AR71XX_RESET_BASE + 0x08, AR71XX_RESET_BASE + 0x0f, nullptr, IORESOURCE_MEM, nullptr, nullptr, nullptr};
    platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "ath79-wdt", .id = -1,
                                 .res = &res, .num_res = 1, .data = nullptr, .size_data = 0, .dma_mask = 0};
    platform_device *p = platform_device_register_full(&info);
    if (IS_ERR(p)) return;
    own = p;
    bound = p->dev.driver != nullptr;
  }
  ~soc_wdt_holder() {
    if (own) platform_device_unregister(own);
  }
  soc_wdt_holder(const soc_wdt_holder &) = delete;
  soc_wdt_holder &operator=(const soc_wdt_holder &) = delete;
};

unsigned long wdt_rate() {
  clk *c = clk_get_sys(nullptr, "wdt");
  unsigned long r = IS_ERR(c) ? 0 : clk_get_rate(c);
  if (!IS_ERR(c)) clk_put(c);
  return r;
}

// open(path, O_WRONLY), write($18 bytes at UM_DATA + 0x40), close: each
// result (v0, a3) in pairs at 0x400e00.
#define WDT_CALL(n) "syscall\n sw $2, " #n "*8($16)\n sw $7, " #n "*8+4($16)\n"
UM_PROGRAM(wdt_write_close,
           "li $16, 0x400e00\n"
           "li $2, 4005\n li $4, 0x400c00\n li $5, 1\n li $6, 0\n" WDT_CALL(0)
           "move $17, $2\n"
           "li $2, 4004\n move $4, $17\n li $5, 0x400c40\n move $6, $18\n" WDT_CALL(1)
           "li $2, 4006\n move $4, $17\n" WDT_CALL(2)
           UM_EXIT);

struct um_wdt_result {
  long open, write, close;
};

// The program above, from user mode, on `path` with `bytes`.
bool um_write_close(const char *path, const char *bytes, um_wdt_result *out) {
  static u8 data[0x80];
  memset(data, 0, sizeof data);
  strlcpy((char *)data, path, 0x40);
  size_t n = strlen(bytes);
  memcpy(data + 0x40, bytes, n);
  um_setup s = {};
  s.regs[18] = (u32)n;
  um_result r = um_run_with_data(UM_CODE(wdt_write_close), &s, data, sizeof data);
  // The last reference of the program's file goes in the delayed work.
  fput_flush_delayed();
  if (r.how != um_end::exited) return false;
  long *res[3] = {&out->open, &out->write, &out->close};
  for (int i = 0; i < 3; i++) {
    u32 v0 = *um_word(UM_BASE + 0xe00 + 8 * (u32)i), a3 = *um_word(UM_BASE + 0xe04 + 8 * (u32)i);
    *res[i] = a3 ? -(long)v0 : (long)v0;
  }
  return true;
}

}  // namespace

SELFTEST(watchdog, core_magic_close_nowayout_and_ioctls) {
  kernel_buffers kb;
  vfs_scratch s("wdcore");
  ASSERT_TRUE(s.ok);
  static watchdog_record wdd;
  memset(&wdd, 0, sizeof wdd);
  memset(&tw, 0, sizeof tw);
  wdd.info = &tw_info;
  wdd.ops = &tw_ops;
  wdd.min_timeout = 1;
  wdd.max_timeout = 60;
  EXPECT_EQ(watchdog_init_timeout(&wdd, 0, nullptr), -EINVAL);  // no parameter, no tree
  EXPECT_EQ(watchdog_init_timeout(&wdd, 100, nullptr), -EINVAL);
  EXPECT_EQ(watchdog_init_timeout(&wdd, 30, nullptr), 0);
  EXPECT_EQ(wdd.timeout, 30u);
  ASSERT_TRUE(watchdog_register_device(&wdd) == 0);
  ASSERT_TRUE(wdd.dev != nullptr);
  EXPECT_STREQ(dev_name(wdd.dev), wdd.id == 0 ? "watchdog0" : dev_name(wdd.dev));
  EXPECT_EQ(sys_mknod(U(s.p("w")), S_IFCHR | 0600, new_encode_dev(wdd.cdev_.dev)), 0);

  struct {
    const char *writes;
    bool stops;
  } closes[] = {{"xV", true}, {"Vx", true}, {"xx", false}};
  for (auto &c : closes) {
    tw.starts = tw.stops = 0;
    file *f = filp_open(s.p("w"), O_WRONLY, 0);
    ASSERT_TRUE(!IS_ERR(f));
    EXPECT_EQ(tw.starts, 1);
    EXPECT_TRUE(IS_ERR(filp_open(s.p("w"), O_WRONLY, 0)));  // one opener at a time
    EXPECT_EQ(wr(f, c.writes), 2);
    close_file(f);
    EXPECT_EQ(tw.stops, c.stops ? 1 : 0);
    EXPECT_EQ(watchdog_active(&wdd), !c.stops);
  }
  // Still running from the last case: a reopen does not start it again.
  tw.starts = 0;
  file *f = filp_open(s.p("w"), O_WRONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  EXPECT_EQ(tw.starts, 0);
  u32 v = 0;
  EXPECT_EQ(ioc(f, WDIOC_GETSUPPORT, (u32 *)nullptr), -EFAULT);
  static watchdog_info info;
  EXPECT_EQ(ioc(f, WDIOC_GETSUPPORT, (u32 *)&info), 0);
  EXPECT_STREQ((const char *)info.identity, "twdt");
  EXPECT_EQ(ioc(f, WDIOC_GETSTATUS, &v), 0);
  EXPECT_EQ(v, 0u);
  int pings = tw.pings;
  EXPECT_EQ(ioc(f, WDIOC_KEEPALIVE, &v), 0);
  EXPECT_EQ(tw.pings, pings + 1);
  v = 100;
  EXPECT_EQ(ioc(f, WDIOC_SETTIMEOUT, &v), -EINVAL);  // above the maximum
  v = 12;
  EXPECT_EQ(ioc(f, WDIOC_SETTIMEOUT, &v), 0);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(tw.set_to, 12u);
  EXPECT_EQ(ioc(f, WDIOC_GETTIMEOUT, &v), 0);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(ioc(f, WDIOC_GETTIMELEFT, &v), 0);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(ioc(f, 0x5401, &v), -ENOTTY);
  // Options: stop, then start again.
  v = WDIOS_DISABLECARD;
  EXPECT_EQ(ioc(f, WDIOC_SETOPTIONS, &v), 0);
  EXPECT_FALSE(watchdog_active(&wdd));
  v = WDIOS_ENABLECARD;
  EXPECT_EQ(ioc(f, WDIOC_SETOPTIONS, &v), 0);
  EXPECT_TRUE(watchdog_active(&wdd));
  // No way out: the magic close does not stop it.
  watchdog_set_nowayout(&wdd, true);
  tw.stops = 0;
  EXPECT_EQ(wr(f, "V"), 1);
  close_file(f);
  EXPECT_EQ(tw.stops, 0);
  EXPECT_TRUE(watchdog_active(&wdd));
  wdd.status &= ~(1ul << WDOG_NO_WAY_OUT);
  f = filp_open(s.p("w"), O_WRONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  EXPECT_EQ(wr(f, "V"), 1);
  close_file(f);
  EXPECT_FALSE(watchdog_active(&wdd));
  watchdog_unregister_device(&wdd);
  EXPECT_TRUE(IS_ERR(filp_open(s.p("w"), O_WRONLY, 0)));
  fput_flush_delayed();
  EXPECT_EQ(sys_unlink(U(s.p("w"))), 0);

  // Inverted limits are reset to none.
  watchdog_record bad = {};
  bad.min_timeout = 10;
  bad.max_timeout = 5;
  EXPECT_EQ(watchdog_init_timeout(&bad, 200, nullptr), 0);
  EXPECT_EQ(bad.min_timeout, 0u);
  EXPECT_EQ(bad.max_timeout, 0u);
  // Start and stop are mandatory.
  static const watchdog_ops no_stop = {.owner = nullptr, .start = tw_start};
  bad.ops = &no_stop;
  bad.info = &tw_info;
  EXPECT_EQ(watchdog_register_device(&bad), -EINVAL);
}

SELFTEST(ath79_wdt, arms_feeds_and_stops_on_the_reset_block) {
  kernel_buffers kb;
  soc_wdt_holder h;
  ASSERT_TRUE(h.bound);
  vfs_scratch s("wdt");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(sys_mknod(U(s.p("watchdog")), S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, WATCHDOG_MINOR))) == 0);
  unsigned long rate = wdt_rate();
  ASSERT_TRUE(rate != 0);
  u32 max = 0xffffffffu / (u32)rate;
  printk("# ath79_wdt rate=%lu max_timeout=%u\n", rate, max);

  file *f = filp_open(s.p("watchdog"), O_WRONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  // Armed for a full-chip reset with the timer at rate x 15 s (counting
  // down since).
  EXPECT_EQ(*wdt_reg(0) & 3, 3u);
  u32 loaded = (u32)rate * 15;
  EXPECT_TRUE(*wdt_reg(4) <= loaded && *wdt_reg(4) > loaded - (u32)rate);
  EXPECT_TRUE(IS_ERR(filp_open(s.p("watchdog"), O_WRONLY, 0)));

  u32 v = 0;
  static watchdog_info info;
  EXPECT_EQ(ioc(f, WDIOC_GETSUPPORT, (u32 *)&info), 0);
  EXPECT_STREQ((const char *)info.identity, "ATH79 watchdog");
  EXPECT_EQ(info.options, 0x81a0u);
  EXPECT_EQ(ioc(f, WDIOC_GETBOOTSTATUS, &v), 0);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(ioc(f, WDIOC_GETSTATUS, &v), 0);
  v = 0;
  EXPECT_EQ(ioc(f, WDIOC_SETTIMEOUT, &v), -EINVAL);
  v = 100000;  // beyond what the 32-bit timer holds: the maximum
  EXPECT_EQ(ioc(f, WDIOC_SETTIMEOUT, &v), 0);
  EXPECT_EQ(v, max);
  EXPECT_EQ(ioc(f, WDIOC_GETTIMEOUT, &v), 0);
  EXPECT_EQ(v, max);
  v = 5;
  EXPECT_EQ(ioc(f, WDIOC_SETTIMEOUT, &v), 0);
  EXPECT_EQ(v, 5u);
  EXPECT_TRUE(*wdt_reg(4) <= (u32)rate * 5 && *wdt_reg(4) > (u32)rate * 4);
  EXPECT_EQ(ioc(f, WDIOC_KEEPALIVE, &v), 0);
  EXPECT_EQ(ioc(f, WDIOC_GETTIMELEFT, &v), -ENOTTY);
  // The magic character, then close: disabled.
  EXPECT_EQ(wr(f, "xV"), 2);
  close_file(f);
  EXPECT_EQ(*wdt_reg(0) & 3, 0u);

  // Written to and closed by a user program: a 'V' stops it, none keeps it
  // running (fed once more) until reopened and stopped.
  um_wdt_result r;
  ASSERT_TRUE(um_write_close(s.p("watchdog"), "V", &r));
  EXPECT_TRUE(r.open >= 0);
  EXPECT_EQ(r.write, 1);
  EXPECT_EQ(r.close, 0);
  EXPECT_EQ(*wdt_reg(0) & 3, 0u);
  ASSERT_TRUE(um_write_close(s.p("watchdog"), "feed", &r));
  EXPECT_EQ(r.write, 4);
  EXPECT_EQ(*wdt_reg(0) & 3, 3u);
  f = filp_open(s.p("watchdog"), O_WRONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  EXPECT_EQ(wr(f, "V"), 1);
  close_file(f);
  EXPECT_EQ(*wdt_reg(0) & 3, 0u);
  v = 15;  // leave the default for whoever opens it next
  f = filp_open(s.p("watchdog"), O_WRONLY, 0);
  if (!IS_ERR(f)) {
    (void)ioc(f, WDIOC_SETTIMEOUT, &v);
    EXPECT_EQ(wr(f, "V"), 1);
    close_file(f);
  }
  EXPECT_EQ(*wdt_reg(0) & 3, 0u);
  EXPECT_EQ(sys_unlink(U(s.p("watchdog"))), 0);
}

SELFTEST(ath79_wdt, unfed_timer_resets_the_board) {
  if (!selftest_named("ath79_wdt.unfed_timer_resets_the_board")) SELFTEST_SKIP("ends the boot; run by name");
  kernel_buffers kb;
  soc_wdt_holder h;
  ASSERT_TRUE(h.bound);
  vfs_scratch s("wdtreset");
  ASSERT_TRUE(s.ok);
  ASSERT_TRUE(sys_mknod(U(s.p("watchdog")), S_IFCHR | 0600, new_encode_dev(MKDEV(MISC_MAJOR, WATCHDOG_MINOR))) == 0);
  file *f = filp_open(s.p("watchdog"), O_WRONLY, 0);
  ASSERT_TRUE(!IS_ERR(f));
  u32 v = 2;
  EXPECT_EQ(ioc(f, WDIOC_SETTIMEOUT, &v), 0);
  EXPECT_EQ(wr(f, "V"), 1);
  close_file(f);
  // A program opens it, writes once without the magic character, closes
  // it and never writes again.
  um_wdt_result r;
  ASSERT_TRUE(um_write_close(s.p("watchdog"), "x", &r));
  EXPECT_EQ(r.write, 1);
  printk("# ath79_wdt: waiting for the reset\n");
  msleep(5000);
  printk("# ath79_wdt: still running after 5 s\n");
  EXPECT_TRUE(false);
}
