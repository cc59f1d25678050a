// Backing devices: their life cycle (init, register, deregister, exit),
// /sys/class/bdi, the congestion bits and waits, and the delayed wake-up
// of a device's write-back work on the "writeback" workqueue.
#include <veska/backing-dev.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/kdev_t.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/mmzone.h>
#include <mips/page.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/sysctl.h>
#include <veska/sysfs.h>
#include <mips/uaccess.h>
#include <veska/writeback.h>

// Serves inodes without a device: no readahead, no dirty accounting, no
// write-back.
backing_dev noop_backing_dev_info = {.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK, .name = "noop"};
workqueue *bdi_wq;
LIST_HEAD(bdi_list);

namespace {

class_ *bdi_class;
long bdi_seq;
waitqueue_head congestion_wqh[2];
int nr_wb_congested[2];

// The device's flusher.
void wb_workfn(work_item *work) {
  delayed_work_item *dw = container_of(work, delayed_work_item, item);
  wb_flusher_work(container_of(dw, bdi_wb_state, dwork));
}

void laptop_timer_fn(unsigned long data) { laptop_mode_timer_fire(data); }

// --- sysfs --------------------------------------------------------------------

backing_dev *dev_bdi(device *dev) { return (backing_dev *)dev_get_drvdata(dev); }

ssize_t read_ahead_kb_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->ra_pages * (PAGE_SIZE / 1024));
}
ssize_t read_ahead_kb_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long kb;
  int err = kstrtoul(buf, 10, &kb);
  if (err) return err;
  dev_bdi(dev)->ra_pages = kb / (PAGE_SIZE / 1024);
  return (ssize_t)count;
}
ssize_t min_ratio_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}
ssize_t min_ratio_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned int v;
  int err = kstrtouint(buf, 10, &v);
  if (err) return err;
  err = bdi_set_min_ratio(dev_bdi(dev), v);
  return err ? err : (ssize_t)count;
}
ssize_t max_ratio_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}
ssize_t max_ratio_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned int v;
  int err = kstrtouint(buf, 10, &v);
  if (err) return err;
  err = bdi_set_max_ratio(dev_bdi(dev), v);
  return err ? err : (ssize_t)count;
}
ssize_t stable_pages_required_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, PAGE_SIZE, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

device_attribute dev_attr_read_ahead_kb = {{"read_ahead_kb", 0644}, read_ahead_kb_show, read_ahead_kb_store};
device_attribute dev_attr_min_ratio = {{"min_ratio", 0644}, min_ratio_show, min_ratio_store};
device_attribute dev_attr_max_ratio = {{"max_ratio", 0644}, max_ratio_show, max_ratio_store};
device_attribute dev_attr_stable_pages_required = {
    {"stable_pages_required", 0444}, stable_pages_required_show, nullptr};
attribute *bdi_dev_attrs[] = {&dev_attr_read_ahead_kb.attr, &dev_attr_min_ratio.attr, &dev_attr_max_ratio.attr,
                              &dev_attr_stable_pages_required.attr, nullptr};
const attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
const attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

}  // namespace


int bdi_stats_show(backing_dev *bdi, char *buf, size_t size) {
  bdi_wb_state *wb = &bdi->wb;
  unsigned long bg, thresh;
  dirty_thresholds_global(&bg, &thresh);
  unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
  {
    spin_lock_irqsave_guard g(&wb->list_lock);
    list_head *p;
    list_for_each(p, &wb->b_dirty) nr_dirty++;
    list_for_each(p, &wb->b_io) nr_io++;
    list_for_each(p, &wb->b_more_io) nr_more_io++;
    list_for_each(p, &wb->b_dirty_time) {
      inode *ino = list_entry(p, inode, i_io_list);
      if (ino->i_state & (1ul << 11)) nr_dirty_time++;
    }
  }
  constexpr unsigned long K = PAGE_SIZE / 1024;
  return scnprintf(buf, size,
                   "BdiWriteback:       %10lu kB\nBdiReclaimable:     %10lu kB\nBdiDirtyThresh:     %10lu kB\n"
                   "DirtyThresh:        %10lu kB\nBackgroundThresh:   %10lu kB\nBdiDirtied:         %10lu kB\n"
                   "BdiWritten:         %10lu kB\nBdiWriteBandwidth:  %10lu kBps\nb_dirty:            %10lu\n"
                   "b_io:               %10lu\nb_more_io:          %10lu\nb_dirty_time:       %10lu\n"
                   "bdi_list:           %10u\nstate:              %10lx\n",
                   (unsigned long)wb_stat(wb, WB_WRITEBACK) * K, (unsigned long)wb_stat(wb, WB_RECLAIMABLE) * K,
                   wb_dirty_threshold(wb, thresh) * K, thresh * K, bg * K,
                   (unsigned long)wb_stat(wb, WB_DIRTIED) * K, (unsigned long)wb_stat(wb, WB_WRITTEN) * K,
                   wb->write_bandwidth * K, nr_dirty, nr_io, nr_more_io, nr_dirty_time,
                   !list_empty(&bdi->bdi_list) ? 1u : 0u, wb->state);
}

int bdi_init(backing_dev *bdi) {
  INIT_LIST_HEAD(&bdi->bdi_list);
  INIT_LIST_HEAD(&bdi->wb_list);
  bdi->min_ratio = 0;
  bdi->max_ratio = 100;
  bdi->max_prop_frac = PROP_FRAC_BASE;
  bdi->dev = nullptr;
  bdi->owner = nullptr;
  init_waitqueue_head(&bdi->wb_waitq);
  setup_timer(&bdi->laptop_mode_wb_timer, laptop_timer_fn, (unsigned long)bdi);
  bdi->wb_congested = (bdi_wb_congested *)kzalloc(sizeof(bdi_wb_congested), GFP_KERNEL);
  if (!bdi->wb_congested) return -ENOMEM;
  bdi->wb_congested->refcnt = 1;
  bdi_wb_state *wb = &bdi->wb;
  *wb = {};
  wb->bdi = bdi;
  wb->last_old_flush = jiffies;
  INIT_LIST_HEAD(&wb->b_dirty);
  INIT_LIST_HEAD(&wb->b_io);
  INIT_LIST_HEAD(&wb->b_more_io);
  INIT_LIST_HEAD(&wb->b_dirty_time);
  spin_lock_init(&wb->list_lock);
  wb->bw_time_stamp = jiffies;
  wb->write_bandwidth = wb->avg_write_bandwidth = INIT_BW;
  wb->dirty_ratelimit = wb->balanced_dirty_ratelimit = INIT_BW;
  spin_lock_init(&wb->work_lock);
  INIT_LIST_HEAD(&wb->work_list);
  INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
  wb->congested = bdi->wb_congested;
  if (prop_local_init(&wb->completions, GFP_KERNEL)) {
    kfree(bdi->wb_congested);
    bdi->wb_congested = nullptr;
    return -ENOMEM;
  }
  list_add(&wb->bdi_node, &bdi->wb_list);
  return 0;
}

namespace {

// The class and the "writeback" workqueue are made with the first
// registered device: the no-op device, the only one before that, needs
// neither, and start-up stays free of their threads and events.
int bdi_setup_once() {
  static DEFINE_MUTEX(setup_lock);
  mutex_guard g(&setup_lock);
  if (bdi_wq) return 0;
  class_ *cls = class_create(nullptr, "bdi");
  if (IS_ERR(cls)) return (int)PTR_ERR(cls);
  cls->dev_groups = bdi_dev_groups;
  workqueue *wq = alloc_workqueue("writeback", WQF_MEM_RECLAIM | WQF_FREEZABLE | WQF_UNBOUND | WQF_SYSFS, 0);
  if (!wq) {
    class_destroy(cls);
    return -ENOMEM;
  }
  bdi_class = cls;
  bdi_wq = wq;
  return 0;
}

}  // namespace

int bdi_register(backing_dev *bdi, device *parent, const char *fmt, ...) {
  if (bdi->dev) return 0;
  int err = bdi_setup_once();
  if (err) return err;
  char name[64];
  va_list args;
  va_start(args, fmt);
  vscnprintf(name, sizeof name, fmt, args);
  va_end(args);
  device *dev = device_create(bdi_class, parent, 0, bdi, "%s", name);
  if (IS_ERR(dev)) return (int)PTR_ERR(dev);
  bdi->dev = dev;
  set_bit(WB_registered, &bdi->wb.state);
  {
    irq_save_guard g;
    list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
  }
  return 0;
}

int bdi_register_dev(backing_dev *bdi, dev_t dev) { return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev)); }

int bdi_register_owner(backing_dev *bdi, device *owner) {
  int err = bdi_register_dev(bdi, owner->devt);
  if (err) return err;
  bdi->owner = owner;
  get_device(owner);
  return 0;
}

int bdi_setup_and_register(backing_dev *bdi, const char *name) {
  bdi->name = name;
  bdi->capabilities = 0;
  int err = bdi_init(bdi);
  if (err) return err;
  long seq = __atomic_add_fetch(&bdi_seq, 1, __ATOMIC_RELAXED) - 1;
  err = bdi_register(bdi, nullptr, "%.28s-%ld", name, seq);
  if (err) bdi_destroy(bdi);
  return err;
}

void bdi_deregister(backing_dev *bdi) {
  {
    irq_save_guard g;
    list_del_rcu(&bdi->bdi_list);
    INIT_LIST_HEAD(&bdi->bdi_list);
  }
  synchronize_rcu_expedited();
  bdi_wb_state *wb = &bdi->wb;
  bool was;
  {
    spin_lock_irqsave_guard g(&wb->work_lock);
    was = test_and_clear_bit(WB_registered, &wb->state);
  }
  if (was) {
    (void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
    (void)flush_delayed_work(&wb->dwork);
    if (!list_empty(&wb->work_list)) printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/backing-dev", 359);
  }
  if (bdi->dev) {
    device_unregister(bdi->dev);
    bdi->dev = nullptr;
  }
  if (bdi->owner) {
    put_device(bdi->owner);
    bdi->owner = nullptr;
  }
}

void bdi_exit_writeback(backing_dev *bdi) {
  if (bdi->dev) {
    static bool warned;
    if (!warned) {
      warned = true;
      printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/backing-dev", 875);
    }
  }
  if (delayed_work_pending(&bdi->wb.dwork)) printk(KERN_WARNING "WARNING: at %s:%d\n", "mm/backing-dev", 366);
  prop_local_destroy(&bdi->wb.completions);
  (void)del_timer(&bdi->laptop_mode_wb_timer);
  bdi_wb_congested *c = bdi->wb_congested;
  if (c && __atomic_sub_fetch(&c->refcnt, 1, __ATOMIC_ACQ_REL) == 0) kfree(c);
  bdi->wb_congested = bdi->wb.congested = nullptr;
}

void bdi_destroy(backing_dev *bdi) {
  bdi_deregister(bdi);
  bdi_exit_writeback(bdi);
}

// --- Congestion -------------------------------------------------------------------

void set_wb_congested(bdi_wb_congested *congested, int sync) {
  unsigned bit = sync ? WB_sync_congested : WB_async_congested;
  if (!test_and_set_bit(bit, &congested->state)) __atomic_fetch_add(&nr_wb_congested[sync ? 1 : 0], 1, __ATOMIC_RELAXED);
}

void clear_wb_congested(bdi_wb_congested *congested, int sync) {
  unsigned bit = sync ? WB_sync_congested : WB_async_congested;
  waitqueue_head *q = &congestion_wqh[sync ? 1 : 0];
  if (test_and_clear_bit(bit, &congested->state)) __atomic_fetch_sub(&nr_wb_congested[sync ? 1 : 0], 1, __ATOMIC_RELAXED);
  if (waitqueue_active(q)) wake_up(q);
}

bool wb_congested(bdi_wb_state *wb, int cong_bits) {
  backing_dev *bdi = wb->bdi;
  if (bdi->congested_fn) return bdi->congested_fn(bdi->congested_data, cong_bits);
  return wb->congested && (wb->congested->state & (unsigned long)cong_bits);
}

long congestion_wait(int sync, long timeout) {
  unsigned long start = jiffies;
  wait_queue_entry w;
  init_waitqueue_entry(&w, current);
  w.wake_fn = autoremove_wake_function;
  INIT_LIST_HEAD(&w.link);
  waitqueue_head *q = &congestion_wqh[sync ? 1 : 0];
  prepare_to_wait(q, &w, TASK_UNINTERRUPTIBLE);
  long left = io_schedule_timeout(timeout);
  finish_wait(q, &w);
  (void)start;
  return left;
}

long wait_iff_congested(zone *z, int sync, long timeout) {
  unsigned long start = jiffies;
  if (__atomic_load_n(&nr_wb_congested[sync ? 1 : 0], __ATOMIC_RELAXED) == 0 || !test_bit(2, &z->flags)) {
    if (current->task_flags & PF_WQ_WORKER) {
      __set_current_state(TASK_UNINTERRUPTIBLE);
      (void)schedule_timeout(1);
    } else {
      cond_resched();
    }
    long left = timeout - (long)(jiffies - start);
    return left < 0 ? 0 : left;
  }
  return congestion_wait(sync, timeout);
}

// The old write-back thread count: there are no such threads any more, so
// the file reads 0, and a reader is told once that it is going away.
int nr_pdflush_threads_handler(sysctl_table *t, int, char *ubuf, size_t *lenp, loff_t *ppos) {
  static const char text[] = "0\n";
  if (*ppos || *lenp < sizeof text) {
    *lenp = 0;
    return 0;
  }
  if (copy_to_user((u32)(uintptr_t)ubuf, text, sizeof text - 1)) return -EFAULT;
  static bool warned;
  if (!warned) {
    warned = true;
    printk(KERN_WARNING "%s exported in /proc is scheduled for removal\n", t->procname);
  }
  *lenp = sizeof text - 1;
  *ppos += (loff_t)*lenp;
  return 0;
}

void wb_schedule_delayed_wakeup(bdi_wb_state *wb) {
  spin_lock_irqsave_guard g(&wb->work_lock);
  if (test_bit(WB_registered, &wb->state))
    (void)queue_delayed_work(bdi_wq, &wb->dwork, msecs_to_jiffies(dirty_writeback_interval * 10));
}


namespace {

int __init default_bdi_setup() {
  init_waitqueue_head(&congestion_wqh[0]);
  init_waitqueue_head(&congestion_wqh[1]);
  return bdi_init(&noop_backing_dev_info);
}

}  // namespace
subsys_initcall(default_bdi_setup);
