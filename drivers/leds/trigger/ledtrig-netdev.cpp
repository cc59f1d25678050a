// The "netdev" trigger: an LED shows the link of a named interface and
// flashes with its traffic. The interface is found by name and followed
// through the network-device notifier; traffic is sampled by a poll that
// runs only while the link is up and the mode asks for packets.
#include <mips/page.h>
#include <veska/bottom_half.h>
#include <veska/ctype.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/kstrtox.h>
#include <veska/leds.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/notifier.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/workqueue.h>

namespace {

constexpr unsigned MODE_LINK = 0x1, MODE_TX = 0x2, MODE_RX = 0x4;

struct netdev_trig_data {
  delayed_work_item work;
  notifier_block notifier;
  led_classdev *led_cdev;
  net_device *net_dev;
  char device_name[IFNAMSIZ];
  unsigned interval;
  unsigned mode;
  unsigned link_up;
  u32 last_activity;
  // Guards the fields above against the notifier, the file writes and the
  // poll (bottom halves off).
  spinlock_t lock;
};

struct [[nodiscard]] trig_lock {
  netdev_trig_data *t;
  explicit trig_lock(netdev_trig_data *d) : t(d) {
    local_bh_disable();
    spin_lock(&t->lock);
  }
  ~trig_lock() {
    spin_unlock(&t->lock);
    local_bh_enable();
  }
  trig_lock(const trig_lock &) = delete;
  trig_lock &operator=(const trig_lock &) = delete;
};

netdev_trig_data *data_of(device *dev) {
  return (netdev_trig_data *)((led_classdev *)dev_get_drvdata(dev))->trigger_data;
}

// Called with the lock held.
void set_baseline_state(netdev_trig_data *t) {
  if ((t->mode & MODE_LINK) && t->link_up)
    led_set_brightness(t->led_cdev, LED_FULL);
  else
    led_set_brightness(t->led_cdev, LED_OFF);
  if ((t->mode & (MODE_TX | MODE_RX)) && t->link_up)
    (void)schedule_delayed_work(&t->work, t->interval);
}

ssize_t device_name_show(device *dev, device_attribute *, char *buf) {
  netdev_trig_data *t = data_of(dev);
  trig_lock g(t);
  return snprintf(buf, PAGE_SIZE, "%s\n", t->device_name);
}

ssize_t device_name_store(device *dev, device_attribute *, const char *buf, size_t size) {
  netdev_trig_data *t = data_of(dev);
  if (size >= IFNAMSIZ) return -EINVAL;
  (void)cancel_delayed_work_sync(&t->work);
  net_device *old;
  {
    trig_lock g(t);
    memcpy(t->device_name, buf, size);
    t->device_name[size] = 0;
    if (size > 0 && t->device_name[size - 1] == '\n') t->device_name[size - 1] = 0;
    t->link_up = 0;
    t->last_activity = 0;
    old = t->net_dev;
    t->net_dev = nullptr;
  }
  if (old) dev_put(old);
  // The lookup may sleep: it runs outside the lock.
  net_device *nd = t->device_name[0] ? dev_get_by_name(&init_net, t->device_name) : nullptr;
  trig_lock g(t);
  t->net_dev = nd;
  if (nd) t->link_up = (dev_get_flags(nd) & IFF_LOWER_UP) != 0;
  set_baseline_state(t);
  return (ssize_t)size;
}

ssize_t mode_show(device *dev, device_attribute *, char *buf) {
  netdev_trig_data *t = data_of(dev);
  trig_lock g(t);
  int len;
  if (t->mode == 0) {
    len = snprintf(buf, PAGE_SIZE, "none\n");
  } else {
    len = snprintf(buf, PAGE_SIZE, "%s%s%s\n", t->mode & MODE_LINK ? "link " : "", t->mode & MODE_TX ? "tx " : "",
                   t->mode & MODE_RX ? "rx " : "");
  }
  return len;
}

ssize_t mode_store(device *dev, device_attribute *, const char *buf, size_t size) {
  netdev_trig_data *t = data_of(dev);
  char copy[128];
  size_t n = size < sizeof copy - 1 ? size : sizeof copy - 1;
  memcpy(copy, buf, n);
  copy[n] = 0;
  unsigned new_mode = 0;
  int words = 0;
  char *p = copy;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') p++;
    if (!*p) break;
    char *w = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') p++;
    if (*p) *p++ = 0;
    words++;
    if (!strcmp(w, "none"))
      new_mode = 0;
    else if (!strcmp(w, "tx"))
      new_mode |= MODE_TX;
    else if (!strcmp(w, "rx"))
      new_mode |= MODE_RX;
    else if (!strcmp(w, "link"))
      new_mode |= MODE_LINK;
    else
      return -EINVAL;
  }
  if (!words) return -EINVAL;
  (void)cancel_delayed_work_sync(&t->work);
  trig_lock g(t);
  t->mode = new_mode;
  set_baseline_state(t);
  return (ssize_t)size;
}

ssize_t interval_show(device *dev, device_attribute *, char *buf) {
  netdev_trig_data *t = data_of(dev);
  trig_lock g(t);
  return snprintf(buf, PAGE_SIZE, "%u\n", jiffies_to_msecs(t->interval));
}

ssize_t interval_store(device *dev, device_attribute *, const char *buf, size_t size) {
  netdev_trig_data *t = data_of(dev);
  // A number, then at most one white-space character.
  size_t digits = 0;
  while (digits < size && isdigit(buf[digits])) digits++;
  if (!digits || size > digits + 1 || (size == digits + 1 && !isspace(buf[digits]))) return -EINVAL;
  unsigned long value = 0;
  for (size_t i = 0; i < digits; i++) {
    value = value * 10 + (unsigned long)(buf[i] - '0');
    if (value > 10000) return -EINVAL;
  }
  if (value < 5) return -EINVAL;
  (void)cancel_delayed_work_sync(&t->work);
  trig_lock g(t);
  t->interval = (unsigned)msecs_to_jiffies((unsigned)value);
  set_baseline_state(t);
  return (ssize_t)size;
}

constinit device_attribute dev_attr_device_name = {{"device_name", 0644}, device_name_show, device_name_store};
constinit device_attribute dev_attr_mode = {{"mode", 0644}, mode_show, mode_store};
constinit device_attribute dev_attr_interval = {{"interval", 0644}, interval_show, interval_store};

int netdev_trig_notify(notifier_block *nb, unsigned long evt, void *dv) {
  net_device *dev = netdev_notifier_info_to_dev(dv);
  netdev_trig_data *t = container_of(nb, netdev_trig_data, notifier);
  if (evt != NETDEV_UP && evt != NETDEV_DOWN && evt != NETDEV_CHANGE && evt != NETDEV_REGISTER &&
      evt != NETDEV_UNREGISTER && evt != NETDEV_CHANGENAME)
    return NOTIFY_DONE;
  if (strcmp(dev->name, t->device_name)) return NOTIFY_DONE;
  (void)cancel_delayed_work_sync(&t->work);
  net_device *put = nullptr;
  {
    trig_lock g(t);
    t->link_up = 0;
    switch (evt) {
      case NETDEV_CHANGENAME:
      case NETDEV_REGISTER:
        put = t->net_dev;
        dev_hold(dev);
        t->net_dev = dev;
        break;
      case NETDEV_UNREGISTER:
        if (t->net_dev) {
          put = t->net_dev;
          t->net_dev = nullptr;
          break;
        }
        t->link_up = netif_carrier_ok(dev);
        set_baseline_state(t);
        break;
      case NETDEV_UP:
      case NETDEV_CHANGE:
        t->link_up = netif_carrier_ok(dev);
        set_baseline_state(t);
        break;
      case NETDEV_DOWN:
        set_baseline_state(t);
        break;
    }
  }
  if (put) dev_put(put);
  return NOTIFY_DONE;
}

void netdev_trig_work(work_item *work) {
  netdev_trig_data *t = container_of(to_delayed_work(work), netdev_trig_data, work);
  if (!t->link_up || !t->net_dev || !(t->mode & (MODE_TX | MODE_RX))) {
    led_set_brightness(t->led_cdev, (t->mode & MODE_LINK) && t->link_up ? LED_FULL : LED_OFF);
    return;
  }
  rtnl_link_stats64 temp;
  const rtnl_link_stats64 *dev_stats = dev_get_stats(t->net_dev, &temp);
  u32 new_activity = (u32)(((t->mode & MODE_TX) ? dev_stats->tx_packets : 0) +
                           ((t->mode & MODE_RX) ? dev_stats->rx_packets : 0));
  if (t->mode & MODE_LINK) {
    // On the link, activity blinks the LED off for an interval.
    if (t->led_cdev->brightness == LED_OFF)
      led_set_brightness(t->led_cdev, LED_FULL);
    else if (t->last_activity != new_activity)
      led_set_brightness(t->led_cdev, LED_OFF);
  } else {
    if (t->led_cdev->brightness == LED_FULL)
      led_set_brightness(t->led_cdev, LED_OFF);
    else if (t->last_activity != new_activity)
      led_set_brightness(t->led_cdev, LED_FULL);
  }
  t->last_activity = new_activity;
  (void)schedule_delayed_work(&t->work, t->interval);
}

void netdev_trig_activate(led_classdev *led_cdev) {
  netdev_trig_data *t = (netdev_trig_data *)kzalloc(sizeof *t, GFP_KERNEL);
  if (!t) return;
  spin_lock_init(&t->lock);
  t->notifier.notifier_call = netdev_trig_notify;
  t->notifier.priority = 10;
  INIT_DELAYED_WORK(&t->work, netdev_trig_work);
  t->led_cdev = led_cdev;
  t->interval = (unsigned)msecs_to_jiffies(50);
  led_cdev->trigger_data = t;
  if (device_create_file(led_cdev->dev, &dev_attr_device_name)) goto err_out;
  if (device_create_file(led_cdev->dev, &dev_attr_mode)) goto err_out_device_name;
  if (device_create_file(led_cdev->dev, &dev_attr_interval)) goto err_out_mode;
  // Registration replays the existing interfaces to the notifier.
  if (register_netdevice_notifier(&t->notifier)) goto err_out_interval;
  return;
err_out_interval:
  device_remove_file(led_cdev->dev, &dev_attr_interval);
err_out_mode:
  device_remove_file(led_cdev->dev, &dev_attr_mode);
err_out_device_name:
  device_remove_file(led_cdev->dev, &dev_attr_device_name);
err_out:
  led_cdev->trigger_data = nullptr;
  kfree(t);
}

void netdev_trig_deactivate(led_classdev *led_cdev) {
  netdev_trig_data *t = (netdev_trig_data *)led_cdev->trigger_data;
  if (!t) return;
  (void)unregister_netdevice_notifier(&t->notifier);
  device_remove_file(led_cdev->dev, &dev_attr_device_name);
  device_remove_file(led_cdev->dev, &dev_attr_mode);
  device_remove_file(led_cdev->dev, &dev_attr_interval);
  (void)cancel_delayed_work_sync(&t->work);
  if (t->net_dev) dev_put(t->net_dev);
  led_cdev->trigger_data = nullptr;
  kfree(t);
}

constinit led_trigger netdev_led_trigger = {.name = "netdev",
                                            .activate = netdev_trig_activate,
                                            .deactivate = netdev_trig_deactivate,
                                            .leddev_list_lock = {},
                                            .led_cdevs = {},
                                            .next_trig = {}};

int __init netdev_trig_init() { return led_trigger_register(&netdev_led_trigger); }

}  // namespace

// After "timer" and "default-on".
device_initcall_sync(netdev_trig_init);
