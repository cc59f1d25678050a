// The SoC watchdog in the reset block, served as /dev/watchdog (misc minor
// 130) by its own driver: the timer is reloaded with rate x timeout on every
// keep-alive and, once armed, resets the whole chip when it runs out.
#include <veska/bitops.h>
#include <veska/clk.h>
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/devm_io.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/of.h>
#include <veska/miscdevice.h>
#include <veska/moduleparam.h>
#include <veska/open.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <veska/watchdog.h>
#include <mips/uaccess.h>

namespace {

constexpr u32 WDOG_REG_CTRL = 0x00;
constexpr u32 WDOG_REG_TIMER = 0x04;
constexpr u32 WDOG_CTRL_LAST_RESET = 1u << 31;
constexpr u32 WDOG_CTRL_ACTION_FCR = 3;  // full-chip reset on expiry
constexpr u32 WDOG_CTRL_ACTION_NONE = 0;

constexpr int WDT_TIMEOUT = 15;

// When set, ath79_wdt_write skips the scan for the magic character, so the EXPECT_CLOSE bit stays
// clear and a close leaves the timer running.
bool nowayout;
// In seconds. Probe replaces a value outside 1..max_timeout with max_timeout, so by the time the
// node exists timeout x wdt_freq fits the 32-bit timer register.
int timeout = WDT_TIMEOUT;
MODULE_PARAM("ath79_wdt.nowayout", nowayout, bool, 0);
MODULE_PARAM("ath79_wdt.timeout", timeout, int, 0);

constexpr unsigned WDT_FLAGS_BUSY = 0;
constexpr unsigned WDT_FLAGS_EXPECT_CLOSE = 1;

clk *wdt_clk;
unsigned long wdt_flags;
u32 wdt_freq;
int boot_status;
int max_timeout;
// Also tells whether a device is bound: probe refuses a second one with -EBUSY while this is
// non-null, and remove or a failed registration sets it back to null.
volatile u8 *wdt_base;

void ath79_wdt_wr(u32 reg, u32 val) { *(volatile u32 *)(wdt_base + reg) = val; }
u32 ath79_wdt_rr(u32 reg) { return *(volatile u32 *)(wdt_base + reg); }

void ath79_wdt_keepalive() {
  // The product cannot wrap, since max_timeout is 0xffffffff / wdt_freq rounded down. At 40 MHz
  // the limit is 107 s, and 107 x 40000000 = 4280000000 still fits in 32 bits.
  ath79_wdt_wr(WDOG_REG_TIMER, wdt_freq * (u32)timeout);
  // Read back so the write has landed before the caller goes on.
  (void)ath79_wdt_rr(WDOG_REG_TIMER);
}

void ath79_wdt_enable() {
  ath79_wdt_keepalive();
  // The timer must hold its new count before the action is armed, or an
  // old, nearly expired count could fire at once.
  udelay(2);
  ath79_wdt_wr(WDOG_REG_CTRL, WDOG_CTRL_ACTION_FCR);
  (void)ath79_wdt_rr(WDOG_REG_CTRL);
}

void ath79_wdt_disable() {
  ath79_wdt_wr(WDOG_REG_CTRL, WDOG_CTRL_ACTION_NONE);
  (void)ath79_wdt_rr(WDOG_REG_CTRL);
}

// Refuses a value out of range instead of clamping it; the ioctl clamps before it calls. The
// reload makes the new timeout count from now, not from the last keep-alive.
int ath79_wdt_set_timeout(int val) {
  if (val < 1 || val > max_timeout) return -EINVAL;
  timeout = val;
  ath79_wdt_keepalive();
  return 0;
}

int ath79_wdt_open(inode *ino, file *f) {
  if (test_and_set_bit(WDT_FLAGS_BUSY, &wdt_flags)) return -EBUSY;
  clear_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
  ath79_wdt_enable();
  return nonseekable_open(ino, f);
}

int ath79_wdt_release(inode *, file *) {
  // A close without the magic character, as when the feeding process crashes, keeps the timer
  // armed. The reload then grants one full timeout in which a new process can open the node before
  // the chip resets.
  if (test_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags)) {
    ath79_wdt_disable();
  } else {
    pr_crit("ath79_wdt: device closed unexpectedly, watchdog timer will not stop!\n");
    ath79_wdt_keepalive();
  }
  clear_bit(WDT_FLAGS_BUSY, &wdt_flags);
  clear_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
  return 0;
}

ssize_t ath79_wdt_write(file *, const char *data, size_t len, loff_t *) {
  if (len) {
    if (!nowayout) {
      // Each non-empty write decides afresh, so a 'V' counts only in the last one before the
      // close: "V" followed by "x" leaves the timer running.
      clear_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
      bool magic;
      int err = watchdog_scan_magic(data, len, &magic);
      if (err) return err;
      if (magic) set_bit(WDT_FLAGS_EXPECT_CLOSE, &wdt_flags);
    }
    ath79_wdt_keepalive();
  }
  return (ssize_t)len;
}

constinit const watchdog_info ath79_wdt_info = {
    .options = WDIOF_SETTIMEOUT | WDIOF_KEEPALIVEPING | WDIOF_MAGICCLOSE | WDIOF_CARDRESET,
    .firmware_version = 0,
    .identity = "ATH79 watchdog",
};

long ath79_wdt_ioctl(file *, unsigned int cmd, unsigned long arg) {
  u32 p = (u32)arg;
  switch (cmd) {
    case WDIOC_GETSUPPORT:
      return copy_to_user(p, &ath79_wdt_info, sizeof ath79_wdt_info) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
      return put_user_u32(0, p);
    case WDIOC_GETBOOTSTATUS:
      return put_user_u32((u32)boot_status, p);
    case WDIOC_KEEPALIVE:
      ath79_wdt_keepalive();
      return 0;
    case WDIOC_SETTIMEOUT: {
      u32 t;
      int err = get_user_u32(t, p);
      if (err) return err;
      if ((int)t < 1) return -EINVAL;
      // Too large a value is lowered to the limit, not refused, and the caller gets the timeout in
      // force back through the same pointer: with a limit of 107, asking for 300 returns 107.
      if ((int)t > max_timeout) t = (u32)max_timeout;
      err = ath79_wdt_set_timeout((int)t);
      if (err) return err;
      return put_user_u32((u32)timeout, p);
    }
    case WDIOC_GETTIMEOUT:
      return put_user_u32((u32)timeout, p);
    default:
      return -ENOTTY;
  }
}

constinit const file_operations ath79_wdt_fops = {
    .owner = nullptr,
    .write = ath79_wdt_write,
    .unlocked_ioctl = ath79_wdt_ioctl,
    .open = ath79_wdt_open,
    .release = ath79_wdt_release,
};

misc_device ath79_wdt_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &ath79_wdt_fops,
};

int ath79_wdt_probe(platform_device *pdev) {
  if (wdt_base) return -EBUSY;
  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  if (!res) return -EINVAL;
  void *base = devm_ioremap_resource(&pdev->dev, res);
  if (IS_ERR(base)) return (int)PTR_ERR(base);
  wdt_clk = devm_clk_get(&pdev->dev, "wdt");
  if (IS_ERR(wdt_clk)) return (int)PTR_ERR(wdt_clk);
  int err = clk_prepare(wdt_clk);
  if (err) return err;
  err = clk_enable(wdt_clk);
  if (err) {
    clk_unprepare(wdt_clk);
    return err;
  }
  wdt_freq = (u32)clk_get_rate(wdt_clk);
  if (!wdt_freq) {
    err = -EINVAL;
    goto err_clk_disable;
  }
  // Set before misc_register, because an open can come as soon as the node exists and goes
  // straight to the registers.
  wdt_base = (volatile u8 *)base;
  max_timeout = (int)(0xffffffffu / wdt_freq);
  if (timeout < 1 || timeout > max_timeout) {
    timeout = max_timeout;
    dev_info(&pdev->dev, "timeout value must be 0 < timeout < %d, using %d\n", max_timeout, timeout);
  }
  // Sampled before the node is registered, since an open writes the whole control register.
  boot_status = (ath79_wdt_rr(WDOG_REG_CTRL) & WDOG_CTRL_LAST_RESET) ? WDIOF_CARDRESET : 0;
  ath79_wdt_miscdev.parent = &pdev->dev;
  err = misc_register(&ath79_wdt_miscdev);
  if (err) {
    dev_err(&pdev->dev, "unable to register misc device, err=%d\n", err);
    goto err_clk_disable;
  }
  return 0;
// Reached only after clk_enable succeeded, so both clock steps are undone, in reverse order. The
// devm resources need no release here.
err_clk_disable:
  wdt_base = nullptr;
  clk_disable(wdt_clk);
  clk_unprepare(wdt_clk);
  return err;
}

int ath79_wdt_remove(platform_device *) {
  // The node goes first, so that no new open can reach the registers once the clock is off.
  misc_deregister(&ath79_wdt_miscdev);
  clk_disable(wdt_clk);
  clk_unprepare(wdt_clk);
  wdt_base = nullptr;
  return 0;
}

// Runs regardless of nowayout and of an open file, so the timer does not reset the chip while the
// system goes down.
void ath79_wdt_shutdown(platform_device *) { ath79_wdt_disable(); }

constinit const of_match_entry ath79_wdt_of_match[] = {
    {.name = "", .type = "", .compatible = "qca,ar7130-wdt", .data = nullptr},
    {},
};

platform_driver ath79_wdt_driver = {
    .probe = ath79_wdt_probe,
    .remove = ath79_wdt_remove,
    .shutdown = ath79_wdt_shutdown,
    .driver = {.name = "ath79-wdt", .of_match_table = ath79_wdt_of_match},
};

int __init ath79_wdt_init() { return platform_driver_register(&ath79_wdt_driver); }

}  // namespace
device_initcall(ath79_wdt_init);
