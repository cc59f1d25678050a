// Watchdog timers: the record a driver registers with the watchdog core,
// which serves it as "watchdog%d" (and the first one as /dev/watchdog,
// misc minor 130) with the magic-close, no-way-out and ioctl semantics.
#pragma once
#include <veska/cdev.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/types.h>

struct device;
struct module;

constexpr int WATCHDOG_MINOR = 130;

// The information record, also the layout user space reads.
struct watchdog_info {
  u32 options;
  u32 firmware_version;
  u8 identity[32];
};
static_assert(sizeof(watchdog_info) == 40);

// Option bits.
constexpr u32 WDIOF_CARDRESET = 0x0020;
constexpr u32 WDIOF_SETTIMEOUT = 0x0080;
constexpr u32 WDIOF_MAGICCLOSE = 0x0100;
constexpr u32 WDIOF_KEEPALIVEPING = 0x8000;

// ioctl numbers as user space sees them.
constexpr unsigned WDIOC_GETSUPPORT = 0x40285700;
constexpr unsigned WDIOC_GETSTATUS = 0x40045701;
constexpr unsigned WDIOC_GETBOOTSTATUS = 0x40045702;
constexpr unsigned WDIOC_SETOPTIONS = 0x40045704;
constexpr unsigned WDIOC_KEEPALIVE = 0x40045705;
constexpr unsigned WDIOC_SETTIMEOUT = 0xc0045706;
constexpr unsigned WDIOC_GETTIMEOUT = 0x40045707;
constexpr unsigned WDIOC_GETTIMELEFT = 0x4004570a;
constexpr u32 WDIOS_DISABLECARD = 1;
constexpr u32 WDIOS_ENABLECARD = 2;

struct watchdog_record;

struct watchdog_ops {
  module *owner;
  int (*start)(watchdog_record *wdd);
  int (*stop)(watchdog_record *wdd);
  int (*ping)(watchdog_record *wdd);
  unsigned int (*status)(watchdog_record *wdd);
  int (*set_timeout)(watchdog_record *wdd, unsigned int timeout);
  unsigned int (*get_timeleft)(watchdog_record *wdd);
  void (*ref)(watchdog_record *wdd);
  void (*unref)(watchdog_record *wdd);
  long (*ioctl)(watchdog_record *wdd, unsigned int cmd, unsigned long arg);
};

struct watchdog_record {
  int id;
  cdev cdev_;
  device *dev;
  device *parent;
  const watchdog_info *info;
  const watchdog_ops *ops;
  unsigned int bootstatus;
  unsigned int timeout;
  unsigned int min_timeout;
  unsigned int max_timeout;
  void *driver_data;
  mutex lock;  // "&wdd->lock": the driver operations and the unregistered check
  unsigned long status;
  list_head deferred;
};

// Status bits.
constexpr unsigned WDOG_ACTIVE = 0;
constexpr unsigned WDOG_DEV_OPEN = 1;
constexpr unsigned WDOG_ALLOW_RELEASE = 2;
constexpr unsigned WDOG_NO_WAY_OUT = 3;
constexpr unsigned WDOG_UNREGISTERED = 4;

[[nodiscard]] int watchdog_register_device(watchdog_record *wdd);
void watchdog_unregister_device(watchdog_record *wdd);
// Whether the user bytes written hold the magic close character 'V';
// -EFAULT for an unreadable buffer.
[[nodiscard]] int watchdog_scan_magic(const char *data, size_t len, bool *seen);
[[nodiscard]] int watchdog_init_timeout(watchdog_record *wdd, unsigned int timeout_parm, device *dev);
static inline void watchdog_set_nowayout(watchdog_record *wdd, bool nowayout) {
  if (nowayout) wdd->status |= 1ul << WDOG_NO_WAY_OUT;
}
static inline bool watchdog_active(const watchdog_record *wdd) { return (wdd->status >> WDOG_ACTIVE) & 1; }
