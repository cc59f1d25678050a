// Media-change and eject-request events of disks whose driver can be polled
// for them: the poll work, the events kept until the block-device layer
// consumes them, "change" device events for new ones, and the attributes
// that show and tune the polling. A disk is created blocked (no polling)
// and unblocked once add_disk has published it.
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/genhd.h>
#include <veska/jiffies.h>
#include <veska/kobject.h>
#include <veska/kstrtox.h>
#include <veska/list.h>
#include <veska/moduleparam.h>
#include <veska/mutex.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/workqueue.h>

#include "blk.h"

// Polls disks through delayed work: disk_events_check asks the driver, adds new bits to pending,
// announces them and requeues itself. Bits stay pending until disk_events_clear takes them, so a
// repeated event is announced only once in between. Polling runs while block is 0; blocks nest,
// and each needs one unblock. The clearing mask collects bits to pass to the driver at the next
// check. The spinlock covers these counters and masks, block_mutex makes a second blocker wait for
// the first one's cancel, and disk_events_mutex guards the list of disks.
struct disk_event_state {
  list_head node;
  gendisk *disk;
  spinlock_t lock;
  mutex block_mutex;
  int block;
  unsigned pending;
  unsigned clearing;
  long poll_msecs;
  delayed_work_item dwork;
};

namespace {

constinit DEFINE_MUTEX(disk_events_mutex);
constinit list_head disk_events = LIST_HEAD_INIT(disk_events);

// Default interval, used by disks whose own poll_msecs is -1; 0 means no polling.
unsigned long disk_events_dfl_poll_msecs;

// Indexed by event bit, as is disk_events_strs: bit 0 is media change, bit 1 eject request. Both
// arrays must keep the same order.
constinit const char *const disk_uevents[] = {"DISK_MEDIA_CHANGE=1", "DISK_EJECT_REQUEST=1"};
constinit const char *const disk_events_strs[] = {"media_change", "eject_request"};

disk_event_state *ev_of(gendisk *disk) { return (disk_event_state *)disk->ev; }

// A disk's own setting wins, including 0 for no polling. The default applies only when the disk
// has some event the driver does not report by itself; otherwise the interval is 0.
unsigned long disk_events_interval(gendisk *disk) {
  disk_event_state *ev = ev_of(disk);
  long intv_msecs = 0;
  if (ev->poll_msecs >= 0)
    intv_msecs = ev->poll_msecs;
  else if (disk->events & ~disk->async_events)
    intv_msecs = (long)disk_events_dfl_poll_msecs;
  return msecs_to_jiffies((unsigned)intv_msecs);
}

// Calls the driver without the lock and only then merges the result. It may run from the work or
// straight from disk_events_clear, which passes a mask of its own.
void disk_events_check(disk_event_state *ev, unsigned *clearing_ptr) {
  gendisk *disk = ev->disk;
  unsigned clearing = *clearing_ptr;
  unsigned events = disk->fops->poll_events(disk, clearing);
  unsigned fresh;
  {
    spin_lock_irqsave_guard g(&ev->lock);
    // Only bits not yet pending are new: with media change pending, a poll that reports both
    // leaves just the eject request to announce.
    fresh = events & ~ev->pending;
    ev->pending |= fresh;
    *clearing_ptr &= ~clearing;
    unsigned long intv = disk_events_interval(disk);
    // While blocked the work is not requeued; the last unblock starts it again.
    if (!ev->block && intv) queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
  }
  char *envp[3];
  int nr = 0;
  for (int i = 0; i < 2; i++)
    if (fresh & disk->events & (1u << i)) envp[nr++] = const_cast<char *>(disk_uevents[i]);
  envp[nr] = nullptr;
  if (nr) (void)kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_events_work(work_item *work) {
  disk_event_state *ev = container_of(to_delayed_work(work), disk_event_state, dwork);
  disk_events_check(ev, &ev->clearing);
}

// The caller must have checked that the state exists and must hold one block. Only the call that
// brings the count to 0 starts polling, either at once or after one interval.
void disk_events_do_unblock(gendisk *disk, bool check_now) {
  disk_event_state *ev = ev_of(disk);
  spin_lock_irqsave_guard g(&ev->lock);
  if (WARN_ON_ONCE_AT(ev->block <= 0, "block/genhd", 0)) return;
  if (--ev->block) return;
  unsigned long intv = disk_events_interval(disk);
  // Lets the timer run late by up to a quarter of the interval, 125 ticks for one of 500, so
  // wakeups can be grouped.
  ev->dwork.timer.slack = (int)(intv / 4);
  if (check_now)
    queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
  else if (intv)
    queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
}

ssize_t disk_events_show_set(unsigned events, char *buf) {
  ssize_t pos = 0;
  for (int i = 0; i < 2; i++)
    if (events & (1u << i)) pos += sprintf(buf + pos, "%s ", disk_events_strs[i]);
  // The last separator becomes the newline: both bits give "media_change eject_request" and a
  // newline. An empty set yields an empty file.
  if (pos) buf[pos - 1] = '\n';
  return pos;
}

ssize_t disk_events_show(device *dev, device_attribute *, char *buf) {
  return disk_events_show_set(dev_to_disk(dev)->events, buf);
}
ssize_t disk_events_async_show(device *dev, device_attribute *, char *buf) {
  return disk_events_show_set(dev_to_disk(dev)->async_events, buf);
}
ssize_t disk_events_poll_msecs_show(device *dev, device_attribute *, char *buf) {
  return sprintf(buf, "%ld\n", ev_of(dev_to_disk(dev))->poll_msecs);
}
ssize_t disk_events_poll_msecs_store(device *dev, device_attribute *, const char *buf, size_t count) {
  gendisk *disk = dev_to_disk(dev);
  char tmp[24];
  // At most 23 characters fit beside the terminator. The copy is needed because the trailing
  // newline is cut off before parsing.
  if (!count || count >= sizeof tmp) return -EINVAL;
  memcpy(tmp, buf, count);
  tmp[count] = 0;
  if (tmp[count - 1] == '\n') tmp[count - 1] = 0;
  long intv;
  if (_kstrtol(tmp, 10, &intv) || intv < -1) return -EINVAL;
  // Blocking cancels a queued check and waits for a running one; the unblock then checks at once
  // and continues with the new interval. Here -1 returns to the default and 0 ends the regular
  // polling.
  disk_events_block(disk);
  ev_of(disk)->poll_msecs = intv;
  disk_events_do_unblock(disk, true);
  return (ssize_t)count;
}

constinit device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
constinit device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
constinit device_attribute dev_attr_events_poll_msecs = {
    {"events_poll_msecs", 0644}, disk_events_poll_msecs_show, disk_events_poll_msecs_store};
constinit const device_attribute *const disk_events_attrs[] = {&dev_attr_events, &dev_attr_events_async,
                                                               &dev_attr_events_poll_msecs};

int disk_events_set_dfl_poll_msecs(char *val, const module_param *kp) {
  int ret = param_set_ulong(val, kp);
  if (ret < 0) return ret;
  mutex_guard g(&disk_events_mutex);
  disk_event_state *ev;
  // An immediate check on each disk makes its work requeue itself with the new default. A blocked
  // disk is left alone and picks it up on unblock.
  list_for_each_entry(ev, &disk_events, node) disk_events_flush(ev->disk, 0);
  return 0;
}

constinit const param_ops disk_events_dfl_poll_msecs_ops = {
    .flags = 0, .set = disk_events_set_dfl_poll_msecs, .get = param_get_ulong, .free = nullptr};
MODULE_PARAM_OPS("block.events_dfl_poll_msecs", disk_events_dfl_poll_msecs_param,
                 disk_events_dfl_poll_msecs_ops, &disk_events_dfl_poll_msecs, 0644);

}  // namespace

void disk_events_block(gendisk *disk) {
  disk_event_state *ev = ev_of(disk);
  if (!ev) return;
  mutex_guard m(&ev->block_mutex);
  bool cancel;
  {
    spin_lock_irqsave_guard g(&ev->lock);
    cancel = !ev->block++;
  }
  // Only the first blocker cancels. This waits for a running check, which takes ev->lock itself,
  // so that lock must be released before; block_mutex stays held until the wait is over.
  if (cancel) cancel_delayed_work_sync(&ev->dwork);
}

void disk_events_unblock(gendisk *disk) {
  if (ev_of(disk)) disk_events_do_unblock(disk, false);
}

// Adds to the mask for the next check and moves that check to now. While blocked only the mask is
// kept.
void disk_events_flush(gendisk *disk, unsigned mask) {
  disk_event_state *ev = ev_of(disk);
  if (!ev) return;
  spin_lock_irqsave_guard g(&ev->lock);
  ev->clearing |= mask;
  if (!ev->block) mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
}

// Runs a check in the caller's context, then returns and consumes the pending events in mask.
// Without event state the driver's older media test, if there is one, stands in.
unsigned disk_events_clear(gendisk *disk, unsigned mask) {
  disk_event_state *ev = ev_of(disk);
  if (!ev) {
    if ((mask & DISK_EVENT_MEDIA_CHANGE) && disk->fops->media_change_test &&
        disk->fops->media_change_test(disk))
      return DISK_EVENT_MEDIA_CHANGE;
    return 0;
  }
  disk_events_block(disk);
  unsigned clearing;
  {
    spin_lock_irqsave_guard g(&ev->lock);
    // Also takes over bits left by disk_events_flush, so this check serves those requests too.
    clearing = mask | ev->clearing;
    ev->clearing = 0;
  }
  disk_events_check(ev, &clearing);
  // A flush that came in during the check left its bits in ev->clearing, so a new check follows at
  // once.
  disk_events_do_unblock(disk, ev->clearing != 0);
  unsigned pending;
  {
    spin_lock_irqsave_guard g(&ev->lock);
    pending = ev->pending & mask;
    ev->pending &= ~mask;
  }
  WARN_ON_ONCE_AT(clearing & mask, "block/genhd", 0);
  return pending;
}

// A driver without poll_events, or a failed allocation, leaves disk->ev null, which the other
// entry points take as "no events".
void disk_alloc_events(gendisk *disk) {
  if (!disk->fops->poll_events) return;
  auto *ev = (disk_event_state *)kzalloc(sizeof(disk_event_state), GFP_KERNEL);
  if (!ev) {
    printk(KERN_WARNING "%s: failed to initialize events\n", disk->disk_name);
    return;
  }
  INIT_LIST_HEAD(&ev->node);
  ev->disk = disk;
  spin_lock_init(&ev->lock);
  mutex_init(&ev->block_mutex);
  ev->block = 1;
  ev->poll_msecs = -1;
  INIT_DELAYED_WORK(&ev->dwork, disk_events_work);
  disk->ev = ev;
}

// Lifts the initial block with an immediate check. A failure to create the attributes is only
// logged, and polling starts regardless.
void disk_add_events(gendisk *disk) {
  disk_event_state *ev = ev_of(disk);
  if (!ev) return;
  bool failed = false;
  for (const device_attribute *a : disk_events_attrs) failed |= device_create_file(disk_to_dev(disk), a) != 0;
  if (failed) printk(KERN_WARNING "%s: failed to create sysfs files for events\n", disk->disk_name);
  {
    mutex_guard g(&disk_events_mutex);
    list_add_tail(&ev->node, &disk_events);
  }
  disk_events_do_unblock(disk, true);
}

// Takes a block that is never lifted, so no check can be queued again, and leaves the count at 1
// for disk_release_events to verify.
void disk_del_events(gendisk *disk) {
  disk_event_state *ev = ev_of(disk);
  if (!ev) return;
  disk_events_block(disk);
  {
    mutex_guard g(&disk_events_mutex);
    // Once off the list, a change of the default no longer reaches this disk.
    list_del_init(&ev->node);
  }
  for (const device_attribute *a : disk_events_attrs) device_remove_file(disk_to_dev(disk), a);
}

void disk_release_events(gendisk *disk) {
  disk_event_state *ev = ev_of(disk);
  if (!ev) return;
  WARN_ON_ONCE_AT(ev->block != 1, "block/genhd", 0);
  kfree(ev);
  disk->ev = nullptr;
}
