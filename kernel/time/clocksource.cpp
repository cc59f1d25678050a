// The clock-source list, the cycles-to-nanoseconds scaling, and the choice
// of the source the timekeeper runs on.
//
// Until the file-system level of start-up the sources only collect in the
// list and the timekeeper stays on the jiffies clock; from then on every
// registration, rating change and override chooses again.
#include <veska/bug.h>
#include <veska/clockchips.h>
#include <veska/device.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/sysfs.h>
#include <veska/bitops.h>
#include <veska/clocksource.h>
#include <veska/div64.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/ktime.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/page.h>

namespace {

// Locking: the list, the current source, the override and the choice are
// changed only from process context and never from interrupts. Until
// sleeping locks take the clock-source mutex's place, masking interrupts
// serialises them on the one processor.
constinit list_head clocksource_list = LIST_HEAD_INIT(clocksource_list);
clocksource *curr_clocksource;
int finished_booting;
char override_name[32];

bool clocksource_listed(const clocksource *cs) { return cs->list.next && !list_empty(&cs->list); }

// Behind every source of greater or equal rating: the one registered first
// wins a tie.
void clocksource_enqueue(clocksource *cs) {
  list_head *entry = &clocksource_list;
  clocksource *tmp;
  list_for_each_entry(tmp, &clocksource_list, list) {
    if (tmp->rating < cs->rating) break;
    entry = &tmp->list;
  }
  list_add(&cs->list, entry);
}

void clocksource_choose(bool skipcur) {
  bool oneshot = tick_oneshot_active();
  if (!finished_booting || list_empty(&clocksource_list)) return;

  clocksource *best = nullptr, *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (skipcur && cs == curr_clocksource) continue;
    if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
    best = cs;
    break;
  }
  if (!best) return;

  list_for_each_entry(cs, &clocksource_list, list) {
    if (skipcur && cs == curr_clocksource) continue;
    if (strcmp(cs->name, override_name) != 0) continue;
    if (!(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES) && oneshot) {
      pr_warn(
          "clocksource: Override clocksource %s is not HRT compatible - cannot switch while in HRT/NOHZ "
          "mode\n",
          cs->name);
      override_name[0] = 0;
    } else {
      best = cs;
    }
    break;
  }

  if (curr_clocksource != best && !timekeeper_change_clocksource(best)) {
    pr_info("clocksource: Switched to clocksource %s\n", best->name);
    curr_clocksource = best;
  }
}

int clocksource_detach(clocksource *cs) {
  if (cs == curr_clocksource) {
    clocksource_choose(true);
    if (curr_clocksource == cs) return -EBUSY;
  }
  list_del_init(&cs->list);
  return 0;
}

u32 clocksource_max_adjustment(const clocksource *cs) { return (u32)((u64)cs->mult * 11 / 100); }

}  // namespace

void clocksource_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec) {
  // The bits the product may use: what maxsec seconds of cycles leave free
  // of 64.
  u64 tmp = ((u64)maxsec * from) >> 32;
  u32 sftacc = 32;
  while (tmp) {
    tmp >>= 1;
    sftacc--;
  }
  // The largest shift whose multiplier still fits that room keeps the most
  // precision. The multiplier grows with the shift, so the search starts
  // from the shift the operands' bit lengths point to and moves one step
  // at a time to where the multiplier stops fitting: a division or two
  // instead of one for every shift from 32 down. With no shift that fits,
  // the multiplier is the one of shift 1, as a scan downwards ends.
  auto mult_at = [from, to](u32 s) {
    u64 m = ((u64)to << s) + from / 2;
    do_div(m, from);
    return m;
  };
  int guess = (int)sftacc - (fls(to) - fls(from));
  u32 sft = (u32)clamp(guess, 1, 32);
  u64 m = mult_at(sft);
  if ((m >> sftacc) == 0) {
    for (; sft < 32; sft++) {
      u64 next = mult_at(sft + 1);
      if (next >> sftacc) break;
      m = next;
    }
  } else {
    while (sft > 1) {
      m = mult_at(--sft);
      if ((m >> sftacc) == 0) break;
    }
    if (m >> sftacc) sft = 0;
  }
  *mult = (u32)m;
  *shift = sft;
}

u64 clocksource_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc) {
  // At the largest steered multiplier the product must not overflow; at the
  // smallest, the interval is shortest.
  u64 max_cycles = div64_u64(ULLONG_MAX, (u64)mult + maxadj);
  max_cycles = min(max_cycles, mask);
  u64 max_nsecs = (max_cycles * (u64)(mult - maxadj)) >> shift;
  if (max_cyc) *max_cyc = max_cycles;
  return max_nsecs >> 1;  // half, as a safety margin for late reads
}

void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq) {
  if (freq) {
    u64 sec = cs->mask;
    do_div(sec, freq);
    do_div(sec, scale);
    if (!sec)
      sec = 1;
    else if (sec > 600 && cs->mask > UINT_MAX)
      sec = 600;
    clocksource_calc_mult_shift(&cs->mult, &cs->shift, freq, (u32)(NSEC_PER_SEC / scale), (u32)(sec * scale));
  }
  cs->maxadj = clocksource_max_adjustment(cs);
  while (freq && ((cs->mult + cs->maxadj < cs->mult) || (cs->mult - cs->maxadj > cs->mult))) {
    cs->mult >>= 1;
    cs->shift--;
    cs->maxadj = clocksource_max_adjustment(cs);
  }
  WARN_ONCE(cs->mult + cs->maxadj < cs->mult,
            "timekeeping: Clocksource %s might overflow on 11%% adjustment\n", cs->name);
  cs->max_idle_ns = clocksource_max_nsecs(cs->mult, cs->shift, cs->maxadj, cs->mask, &cs->max_cycles);
  pr_info("clocksource: %s: mask: 0x%llx max_cycles: 0x%llx, max_idle_ns: %lld ns\n", cs->name,
          (unsigned long long)cs->mask, (unsigned long long)cs->max_cycles, (long long)cs->max_idle_ns);
}

int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq) {
  __clocksource_update_freq_scale(cs, scale, freq);
  irq_save_guard g;
  clocksource_enqueue(cs);
  if (cs->flags & CLOCK_SOURCE_IS_CONTINUOUS) cs->flags |= CLOCK_SOURCE_VALID_FOR_HRES;
  clocksource_choose(false);
  return 0;
}

void clocksource_change_rating(clocksource *cs, int rating) {
  irq_save_guard g;
  list_del(&cs->list);
  cs->rating = rating;
  clocksource_enqueue(cs);
  clocksource_choose(false);
}

int clocksource_unregister(clocksource *cs) {
  irq_save_guard g;
  if (!clocksource_listed(cs)) return 0;
  return clocksource_detach(cs);
}

int clocksource_done_booting() {
  irq_save_guard g;
  curr_clocksource = clocksource_jiffies_default();
  finished_booting = 1;
  clocksource_choose(false);
  return 0;
}
fs_initcall(clocksource_done_booting);

clocksource *clocksource_current() { return curr_clocksource; }

int clocksource_option(char *value) {
  irq_save_guard g;
  strlcpy(override_name, value, sizeof override_name);
  return 1;
}

int clocksource_boot_clock_option(char *value) {
  char acpi_pm[] = "acpi_pm";
  if (!strcmp(value, "pmtmr")) {
    pr_warn("clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm\n");
    return clocksource_option(acpi_pm);
  }
  pr_warn("clocksource: clock= boot option is deprecated - use clocksource=xyz\n");
  return clocksource_option(value);
}

// Suspend goes from the least to the best rated source, resume the other
// way, so the source the timekeeper runs on stops last and starts first.
void clocksource_suspend_all() {
  clocksource *cs;
  list_for_each_entry_reverse(cs, &clocksource_list, list)
    if (cs->suspend) cs->suspend(cs);
}

void clocksource_resume_all() {
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list)
    if (cs->resume) cs->resume(cs);
}

// --- /sys/devices/system/clocksource/clocksource0 -----------------------------

// A written source name: one trailing newline is dropped; an empty name or
// one of 32 bytes or more is refused.
ssize_t clocksource_name_parse(const char *buf, size_t count, char *dst) {
  if (!count || count >= 32) return -EINVAL;
  size_t len = count;
  if (buf[len - 1] == '\n') len--;
  memcpy(dst, buf, len);
  dst[len] = 0;
  return (ssize_t)count;
}

namespace {

ssize_t current_clocksource_show(device *, device_attribute *, char *buf) {
  irq_save_guard g;
  return snprintf(buf, PAGE_SIZE, "%s\n", curr_clocksource ? curr_clocksource->name : "");
}

ssize_t current_clocksource_store(device *, device_attribute *, const char *buf, size_t count) {
  irq_save_guard g;
  ssize_t ret = clocksource_name_parse(buf, count, override_name);
  if (ret >= 0) clocksource_choose(false);
  return ret;
}

ssize_t available_clocksource_show(device *, device_attribute *, char *buf) {
  irq_save_guard g;
  bool oneshot = tick_oneshot_active();
  ssize_t count = 0;
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (oneshot && !(cs->flags & CLOCK_SOURCE_VALID_FOR_HRES)) continue;
    count += snprintf(buf + count, PAGE_SIZE - count > 0 ? PAGE_SIZE - count : 0, "%s ", cs->name);
    if (count >= (ssize_t)PAGE_SIZE) return PAGE_SIZE;
  }
  count += snprintf(buf + count, PAGE_SIZE - count > 0 ? PAGE_SIZE - count : 0, "\n");
  return count < (ssize_t)PAGE_SIZE ? count : (ssize_t)PAGE_SIZE;
}

ssize_t unbind_clocksource_store(device *, device_attribute *, const char *buf, size_t count) {
  char name[32];
  ssize_t ret = clocksource_name_parse(buf, count, name);
  if (ret < 0) return ret;
  irq_save_guard g;
  ret = -ENODEV;
  clocksource *cs;
  list_for_each_entry(cs, &clocksource_list, list) {
    if (strcmp(cs->name, name)) continue;
    ret = clocksource_detach(cs);
    break;
  }
  return ret ? ret : (ssize_t)count;
}

device_attribute dev_attr_current_clocksource = {{"current_clocksource", 0644}, current_clocksource_show,
                                                 current_clocksource_store};
device_attribute dev_attr_available_clocksource = {{"available_clocksource", 0444}, available_clocksource_show,
                                                   nullptr};
device_attribute dev_attr_unbind_clocksource = {{"unbind_clocksource", 0200}, nullptr, unbind_clocksource_store};

attribute *clocksource_attrs[] = {&dev_attr_current_clocksource.attr, &dev_attr_unbind_clocksource.attr,
                                  &dev_attr_available_clocksource.attr, nullptr};
const attribute_group clocksource_group = {nullptr, nullptr, nullptr, clocksource_attrs, nullptr};
const attribute_group *clocksource_groups[] = {&clocksource_group, nullptr};

bus_type clocksource_subsys = {.name = "clocksource", .dev_name = "clocksource"};

void clocksource_device_release(device *dev) { kfree(dev); }

}  // namespace

int __init clocksource_sysfs_init() {
  int err = subsys_system_register(&clocksource_subsys, nullptr);
  if (err) return err;
  device *dev = (device *)kzalloc(sizeof(device), GFP_KERNEL);
  if (!dev) return -ENOMEM;
  device_initialize(dev);
  dev->id = 0;
  dev->bus = &clocksource_subsys;
  dev->groups = clocksource_groups;
  dev->release = clocksource_device_release;
  err = device_add(dev);
  if (err) put_device(dev);
  return err;
}
device_initcall(clocksource_sysfs_init);
