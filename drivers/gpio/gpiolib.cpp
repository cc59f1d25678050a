// The GPIO core: the chip registry over one 512-number space, requests with
// labels, direction and level calls with the active-low, open-drain and
// open-source rules, the legacy number interface and the debugfs listing.
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/debugfs.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/gpio_driver.h>
#include <veska/init.h>
#include <veska/module.h>
#include <veska/printk.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/string.h>

namespace {

// Guards the chip list, the requested flag with its label, and the
// descriptor arrays.
DEFINE_SPINLOCK(gpio_lock);
// Kept sorted by ascending base with no overlapping ranges. gpiochip_find_base and
// gpiochip_add_to_list both depend on that order.
LIST_HEAD(gpio_chips);

// A null owner, as for built-in code, counts as success without taking a reference; owner_put
// mirrors this.
bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

unsigned long *flagw(gpio_desc *d) { return &d->flags; }
bool tst(const gpio_desc *d, unsigned bit) { return (d->flags >> bit) & 1; }

// Finds the highest free range by walking the chips from the top down. With 512 numbers, an ngpio
// of 32 starts at 480; if a chip holds 480 to 511, the candidate drops to 448, and the walk stops
// at the first chip that ends at or below it. The caller holds gpio_lock.
int gpiochip_find_base(int ngpio) {
  int base = ARCH_NR_GPIOS - ngpio;
  gpiochip *chip;
  list_for_each_entry_reverse(chip, &gpio_chips, list) {
    if (chip->base + chip->ngpio <= base) break;
    base = chip->base - ngpio;
  }
  // A candidate pushed below 0 means no gap was large enough. The upper check catches an ngpio of
  // 0, which starts at 512 on an empty list.
  if (base < 0 || base >= ARCH_NR_GPIOS) {
    pr_err("%s: cannot find free range\n", "gpiochip_find_base");
    return -ENOSPC;
  }
  return base;
}

// Inserts the chip in base order, under the caller's gpio_lock. With chips at 0 to 31 and 64 to
// 95, a new chip of 32 lines at base 32 fits between them; at base 16 it fails with -EBUSY,
// because the first chip ends at 32.
int gpiochip_add_to_list(gpiochip *chip) {
  gpiochip *iterator;
  list_head *pos = &gpio_chips;
  list_for_each_entry(iterator, &gpio_chips, list) {
    // The first chip that starts at or after the new chip's end is its successor. If there is
    // none, pos stays at the list head and the chip goes to the tail.
    if (iterator->base >= chip->base + chip->ngpio) {
      pos = &iterator->list;
      break;
    }
  }
  // The chip before the insertion point must end below the new base.
  if (pos->prev != &gpio_chips) {
    gpiochip *prev = list_entry(pos->prev, gpiochip, list);
    if (prev->base + prev->ngpio > chip->base) {
      dev_err(chip->dev, "GPIO integer space overlap, cannot add chip\n");
      return -EBUSY;
    }
  }
  // Adding at the tail relative to pos places the chip directly before pos.
  list_add_tail(&chip->list, pos);
  return 0;
}

// Duplicate names are only warned about and are still stored. Null entries are allowed and leave
// the line unnamed.
void gpiochip_set_desc_names(gpiochip *gc) {
  for (int i = 0; i < gc->ngpio; i++) {
    const char *name = gc->names[i];
    if (!name) continue;
    gpiochip *chip;
    list_for_each_entry(chip, &gpio_chips, list) {
      // The new chip is already on the list, so it is skipped here and its own names are compared
      // separately below.
      if (chip == gc || !chip->desc) continue;
      for (int j = 0; j < chip->ngpio; j++) {
        if (chip->desc[j].name && !strcmp(chip->desc[j].name, name))
          dev_warn(gc->dev, "Detected name collision for GPIO name '%s'\n", name);
      }
    }
    // Looking only at earlier entries reports a pair once, not from both sides.
    for (int j = 0; j < i; j++)
      if (gc->names[j] && !strcmp(gc->names[j], name))
        dev_warn(gc->dev, "Detected name collision for GPIO name '%s'\n", name);
  }
  for (int i = 0; i < gc->ngpio; i++) gc->desc[i].name = gc->names[i];
}

// Warns through the generic warning facility when a non-sleeping call is
// made on a chip whose callbacks may sleep.
#define WARN_ON_SLEEP(chip) WARN_ON((chip)->can_sleep)

bool desc_invalid(const gpio_desc *desc, const char *func) {
  if (!desc || !desc->chip) {
    pr_warn("%s: invalid GPIO\n", func);
    return true;
  }
  return false;
}

const char *label_or_q(const gpio_desc *desc) { return desc->label ? desc->label : "?"; }

// Claims a line for one holder. FLAG_REQUESTED is set before the lock is dropped for the chip's
// callbacks, so a second request meanwhile gets -EBUSY.
int __gpiod_request(gpio_desc *desc, const char *label) {
  gpiochip *chip = desc->chip;
  unsigned long flags;
  spin_lock_irqsave(&gpio_lock, flags);
  if (test_and_set_bit(FLAG_REQUESTED, flagw(desc))) {
    spin_unlock_irqrestore(&gpio_lock, flags);
    return -EBUSY;
  }
  // Only the pointer is kept, so the label must outlive the request. A null label becomes "?",
  // because gpiolib_dbg_show prints the label of a requested line without a null check.
  desc->label = label ? label : "?";
  if (chip->request_line) {
    // The callback may sleep, so it cannot run under the spinlock.
    spin_unlock_irqrestore(&gpio_lock, flags);
    int status = chip->request_line(chip, gpio_chip_hwgpio(desc));
    spin_lock_irqsave(&gpio_lock, flags);
    if (status < 0) {
      desc->label = nullptr;
      clear_bit(FLAG_REQUESTED, flagw(desc));
      spin_unlock_irqrestore(&gpio_lock, flags);
      return status;
    }
  }
  // Brings FLAG_IS_OUT in line with the hardware before the new holder uses the line.
  if (chip->get_direction) {
    spin_unlock_irqrestore(&gpio_lock, flags);
    (void)gpiod_get_direction(desc);
    spin_lock_irqsave(&gpio_lock, flags);
  }
  spin_unlock_irqrestore(&gpio_lock, flags);
  return 0;
}

// Returns true only if the line was requested. gpiod_free uses that to drop the module reference
// exactly when one was held, so freeing an unrequested line changes no count.
bool __gpiod_free(gpio_desc *desc) {
  // Done before taking the spinlock, because gpiod_unexport takes a mutex and may sleep.
  gpiod_unexport(desc);
  unsigned long flags;
  spin_lock_irqsave(&gpio_lock, flags);
  gpiochip *chip = desc->chip;
  bool ret = false;
  if (chip && tst(desc, FLAG_REQUESTED)) {
    if (chip->free_line) {
      spin_unlock_irqrestore(&gpio_lock, flags);
      chip->free_line(chip, gpio_chip_hwgpio(desc));
      spin_lock_irqsave(&gpio_lock, flags);
    }
    desc->label = nullptr;
    // Polarity and drive mode belong to the holder; left set, they would change what the next
    // holder's calls do. FLAG_IS_OUT stays, as it describes the line itself.
    clear_bit(FLAG_ACTIVE_LOW, flagw(desc));
    clear_bit(FLAG_REQUESTED, flagw(desc));
    clear_bit(FLAG_OPEN_DRAIN, flagw(desc));
    clear_bit(FLAG_OPEN_SOURCE, flagw(desc));
    clear_bit(FLAG_IS_HOGGED, flagw(desc));
    ret = true;
  }
  spin_unlock_irqrestore(&gpio_lock, flags);
  return ret;
}

// Takes the physical level; any active-low inversion has already been done by the caller. A line
// in use as an interrupt is refused with -EIO.
int _gpiod_direction_output_raw(gpio_desc *desc, int value) {
  gpiochip *chip = desc->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  if (tst(desc, FLAG_USED_AS_IRQ)) {
    pr_err("gpio-%d (%s): %s: tried to set a GPIO tied to an IRQ as output\n", desc_to_gpio(desc),
           label_or_q(desc), "_gpiod_direction_output_raw");
    return -EIO;
  }
  // An open-drain line is never driven high: it becomes an input and an external pull-up raises
  // it. Open source is the mirror case, where a low is made by releasing the line.
  if (value && tst(desc, FLAG_OPEN_DRAIN)) return gpiod_direction_input(desc);
  if (!value && tst(desc, FLAG_OPEN_SOURCE)) return gpiod_direction_input(desc);
  if (!chip->set || !chip->direction_output) {
    pr_warn("gpio-%d (%s): %s: missing set() or direction_output() operations\n", desc_to_gpio(desc),
            label_or_q(desc), "_gpiod_direction_output_raw");
    return -EIO;
  }
  int status = chip->direction_output(chip, offset, value);
  // Recorded only on success, so a failed call leaves the previous direction on record.
  if (status == 0) set_bit(FLAG_IS_OUT, flagw(desc));
  return status;
}

int _gpiod_get_raw_value(const gpio_desc *desc) {
  gpiochip *chip = desc->chip;
  int value = chip->get ? chip->get(chip, gpio_chip_hwgpio(desc)) : -EIO;
  // Negative errors pass through and any other value becomes 0 or 1, so a chip that returns a
  // masked register bit such as 0x20 reads as 1.
  return value < 0 ? value : !!value;
}

// Changes the level by switching direction: 1 releases the line as an input, 0 drives it low.
// FLAG_IS_OUT follows each successful switch, so it can change with every write.
void _gpio_set_open_drain_value(gpio_desc *desc, bool value) {
  gpiochip *chip = desc->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  int err;
  if (value) {
    err = chip->direction_input(chip, offset);
    if (!err) clear_bit(FLAG_IS_OUT, flagw(desc));
  } else {
    err = chip->direction_output(chip, offset, 0);
    if (!err) set_bit(FLAG_IS_OUT, flagw(desc));
  }
  if (err < 0)
    pr_err("gpio-%d (%s): %s: Error in set_value for open drain err %d\n", desc_to_gpio(desc), label_or_q(desc),
           "_gpio_set_open_drain_value", err);
}

// The reverse of the open-drain case: 1 drives the line high and 0 releases it as an input.
void _gpio_set_open_source_value(gpio_desc *desc, bool value) {
  gpiochip *chip = desc->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  int err;
  if (value) {
    err = chip->direction_output(chip, offset, 1);
    if (!err) set_bit(FLAG_IS_OUT, flagw(desc));
  } else {
    err = chip->direction_input(chip, offset);
    if (!err) clear_bit(FLAG_IS_OUT, flagw(desc));
  }
  if (err < 0)
    pr_err("gpio-%d (%s): %s: Error in set_value for open source err %d\n", desc_to_gpio(desc),
           label_or_q(desc), "_gpio_set_open_source_value", err);
}

// Open-drain and open-source lines use the direction callbacks; others use set. On a chip without
// set, the write to such a line does nothing.
void _gpiod_set_raw_value(gpio_desc *desc, bool value) {
  gpiochip *chip = desc->chip;
  if (tst(desc, FLAG_OPEN_DRAIN))
    _gpio_set_open_drain_value(desc, value);
  else if (tst(desc, FLAG_OPEN_SOURCE))
    _gpio_set_open_source_value(desc, value);
  else if (chip->set)
    chip->set(chip, gpio_chip_hwgpio(desc), value);
}

// Without a set_multiple callback, lines are set one at a time. With ngpio 40 there are two words,
// and the second stops at bit 8, where the line index reaches 40.
void gpio_chip_set_multiple(gpiochip *chip, unsigned long *mask, unsigned long *bits) {
  if (chip->set_multiple) {
    chip->set_multiple(chip, mask, bits);
    return;
  }
  unsigned words = (chip->ngpio + 31) / 32;
  for (unsigned w = 0; w < words; w++) {
    if (!mask[w]) continue;
    for (unsigned b = 0; b < 32; b++) {
      unsigned i = w * 32 + b;
      if (i >= chip->ngpio) break;
      if ((mask[w] >> b) & 1) chip->set(chip, i, (bits[w] >> b) & 1);
    }
  }
}

// Groups neighbouring entries of the same chip into one update. An array ordered chip A, A, B, A
// makes three groups, so callers get the fewest updates by keeping a chip's lines together. raw
// skips the active-low inversion.
void gpiod_set_array_value_priv(bool raw, bool can_sleep, unsigned int array_size, gpio_desc **desc_array,
                                int *value_array) {
  unsigned int i = 0;
  while (i < array_size) {
    gpiochip *chip = desc_array[i]->chip;
    unsigned words = (chip->ngpio + 31) / 32;
    // Sized for the whole number space, so the masks hold any chip's lines: 512 numbers make 16
    // words. They start at zero for each group.
    unsigned long mask[ARCH_NR_GPIOS / 32] = {}, bits[ARCH_NR_GPIOS / 32] = {};
    if (!can_sleep) WARN_ON(chip->can_sleep);
    int count = 0;
    do {
      gpio_desc *desc = desc_array[i];
      unsigned hwgpio = gpio_chip_hwgpio(desc);
      int value = value_array[i];
      if (!raw && tst(desc, FLAG_ACTIVE_LOW)) value = !value;
      // Open-drain and open-source lines need a direction change, so they are written at once and
      // left out of the mask.
      if (tst(desc, FLAG_OPEN_DRAIN)) {
        _gpio_set_open_drain_value(desc, value);
      } else if (tst(desc, FLAG_OPEN_SOURCE)) {
        _gpio_set_open_source_value(desc, value);
      } else {
        __set_bit(hwgpio, mask);
        // The clear matters when a line appears twice in a group: the later value then wins over
        // an earlier 1.
        if (value)
          __set_bit(hwgpio, bits);
        else
          __clear_bit(hwgpio, bits);
        count++;
      }
      i++;
    } while (i < array_size && desc_array[i]->chip == chip);
    (void)words;
    // A group made up only of open-drain or open-source lines has nothing left to write.
    if (count) gpio_chip_set_multiple(chip, mask, bits);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Registration.

int gpiochip_add(gpiochip *chip) {
  int base = chip->base;
  // Allocated before the lock is taken, because a GFP_KERNEL allocation may sleep.
  gpio_desc *descs = (gpio_desc *)kzalloc(chip->ngpio * sizeof(gpio_desc), GFP_KERNEL);
  if (!descs) return -ENOMEM;
  int status;
  unsigned long flags;
  spin_lock_irqsave(&gpio_lock, flags);
  // A negative base asks for a free range; the choice and the insertion happen under one lock, so
  // no other chip can take the range in between.
  if (base < 0) {
    base = gpiochip_find_base(chip->ngpio);
    if (base < 0) {
      status = base;
      spin_unlock_irqrestore(&gpio_lock, flags);
      goto err_free_descs;
    }
    chip->base = base;
  }
  status = gpiochip_add_to_list(chip);
  if (status) {
    spin_unlock_irqrestore(&gpio_lock, flags);
    goto err_free_descs;
  }
  for (int i = 0; i < chip->ngpio; i++) {
    descs[i].chip = chip;
    // A chip with no direction_input callback can only have outputs, so its lines start out marked
    // as such.
    descs[i].flags = chip->direction_input ? 0 : (1ul << FLAG_IS_OUT);
  }
  // Set under the same lock as the list insertion, so a lookup that finds the chip also finds its
  // descriptors.
  chip->desc = descs;
  spin_unlock_irqrestore(&gpio_lock, flags);

  // The owner defaults to the module of the device's driver, which gpiod_request then pins for
  // each requested line.
  if (!chip->owner && chip->dev && chip->dev->driver) chip->owner = chip->dev->driver->owner;
  if (chip->names) gpiochip_set_desc_names(chip);

  // Comes after the list insertion, because hog parsing finds this same chip through
  // gpiochip_find.
  status = of_gpiochip_add(chip);
  if (status) goto err_remove_chip;
  status = gpiochip_sysfs_register(chip);
  if (status) goto err_remove_chip;
  pr_debug("%s: registered GPIOs %d to %d on device: %s\n", __func__, chip->base, chip->base + chip->ngpio - 1,
           chip->label ? chip->label : "generic");
  return 0;

// Hogs are released first, while the descriptors still exist and point to the chip; only then is
// the chip unlinked and the array freed.
err_remove_chip:
  gpiochip_free_hogs(chip);
  of_gpiochip_remove(chip);
  spin_lock_irqsave(&gpio_lock, flags);
  list_del(&chip->list);
  spin_unlock_irqrestore(&gpio_lock, flags);
  chip->desc = nullptr;
err_free_descs:
  kfree(descs);
  pr_err("%s: GPIOs %d..%d (%s) failed to register\n", "gpiochip_add", base, base + chip->ngpio - 1,
         chip->label ? chip->label : "generic");
  return status;
}

// sysfs goes first, which also frees the lines exported from user space, and then the hogs. A line
// still marked as requested after that belongs to a consumer that has not let go.
void gpiochip_remove(gpiochip *chip) {
  gpiochip_sysfs_unregister(chip);
  gpiochip_irqchip_remove(chip);
  gpiochip_free_hogs(chip);
  of_gpiochip_remove(chip);
  bool requested = false;
  unsigned long flags;
  spin_lock_irqsave(&gpio_lock, flags);
  for (int id = 0; id < chip->ngpio; id++) {
    gpio_desc *desc = &chip->desc[id];
    desc->chip = nullptr;
    if (tst(desc, FLAG_REQUESTED)) requested = true;
  }
  list_del(&chip->list);
  spin_unlock_irqrestore(&gpio_lock, flags);
  // The removal goes ahead regardless; this only reports it.
  if (requested) dev_crit(chip->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");
  kfree(chip->desc);
  chip->desc = nullptr;
}

// Returns the first chip, in base order, for which match returns non-zero, or null. match runs
// under gpio_lock with interrupts off, so it must not sleep or call anything that takes that lock,
// such as gpio_to_desc.
gpiochip *gpiochip_find(void *data, int (*match)(gpiochip *chip, void *data)) {
  unsigned long flags;
  spin_lock_irqsave(&gpio_lock, flags);
  gpiochip *chip;
  gpiochip *found = nullptr;
  list_for_each_entry(chip, &gpio_chips, list) {
    if (match(chip, data)) {
      found = chip;
      break;
    }
  }
  spin_unlock_irqrestore(&gpio_lock, flags);
  return found;
}

// Null means that the offset is out of range or the line is not requested; otherwise the holder's
// label is returned.
const char *gpiochip_is_requested(gpiochip *chip, unsigned offset) {
  if (offset >= chip->ngpio) return nullptr;
  gpio_desc *desc = &chip->desc[offset];
  if (!tst(desc, FLAG_REQUESTED)) return nullptr;
  return desc->label;
}

int gpiochip_generic_request(gpiochip *, unsigned) { return 0; }
void gpiochip_generic_free(gpiochip *, unsigned) {}

// For a chip's use of its own lines. No module reference is taken, so the line must be released
// with gpiochip_free_own_desc; gpiod_free would drop a reference that was never held.
gpio_desc *gpiochip_request_own_desc(gpiochip *chip, u16 hwnum, const char *label) {
  if (hwnum >= chip->ngpio) return ERR_PTR(-EINVAL);
  gpio_desc *desc = &chip->desc[hwnum];
  int err = __gpiod_request(desc, label);
  if (err < 0) return ERR_PTR(err);
  return desc;
}

void gpiochip_free_own_desc(gpio_desc *desc) {
  if (desc) (void)__gpiod_free(desc);
}

// ---------------------------------------------------------------------------
// Numbers and descriptors.

gpio_desc *gpio_to_desc(unsigned gpio) {
  gpio_desc *found = nullptr;
  {
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    gpiochip *chip;
    list_for_each_entry(chip, &gpio_chips, list) {
      // For a chip with base 448 and 32 lines, number 453 gives descriptor 5, while 480 is already
      // past its end.
      if ((unsigned)chip->base <= gpio && (unsigned)chip->base + chip->ngpio > gpio) {
        found = &chip->desc[gpio - (unsigned)chip->base];
        break;
      }
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
  }
  // A number inside the space that no chip covers returns null quietly, since its chip may
  // register later. Only numbers outside the space cause a warning.
  if (!found && gpio >= ARCH_NR_GPIOS) WARN(true, "invalid GPIO %d\n", (int)gpio);
  return found;
}

// The offset is the descriptor's position in its chip's array, so this reverses gpio_to_desc.
// desc->chip must not be null.
int desc_to_gpio(const gpio_desc *desc) { return desc->chip->base + (int)(desc - &desc->chip->desc[0]); }
gpiochip *gpiod_to_chip(const gpio_desc *desc) { return desc ? desc->chip : nullptr; }
int gpiod_is_active_low(const gpio_desc *desc) { return tst(desc, FLAG_ACTIVE_LOW); }
int gpiod_cansleep(const gpio_desc *desc) { return desc && desc->chip ? desc->chip->can_sleep : 0; }

int gpiod_to_irq(const gpio_desc *desc) {
  // Accepts an error pointer as well as null, so a lookup result can be passed in unchecked. A
  // chip without to_irq gives -ENXIO.
  if (!desc || IS_ERR(desc) || !desc->chip) return -EINVAL;
  gpiochip *chip = desc->chip;
  unsigned offset = gpio_chip_hwgpio(desc);
  return chip->to_irq ? chip->to_irq(chip, offset) : -ENXIO;
}

// ---------------------------------------------------------------------------
// Requesting and freeing.

int gpiod_request(gpio_desc *desc, const char *label) {
  if (!desc) {
    pr_warn("%s: invalid GPIO\n", "gpiod_request");
    return -EINVAL;
  }
  gpiochip *chip = desc->chip;
  // A descriptor without a chip, or a chip whose module cannot be pinned, counts as not ready yet,
  // so the caller is told to retry.
  if (!chip || !owner_get(chip->owner)) return -EPROBE_DEFER;
  int status = __gpiod_request(desc, label);
  // The module reference is kept only on success; gpiod_free drops it.
  if (status < 0) owner_put(chip->owner);
  return status;
}

void gpiod_free(gpio_desc *desc) {
  if (!desc) return;
  // Read before the line is released, so the reference goes back to the module it was taken from.
  module *owner = desc->chip ? desc->chip->owner : nullptr;
  if (__gpiod_free(desc)) owner_put(owner);
}

void gpiod_put(gpio_desc *desc) { gpiod_free(desc); }

// ---------------------------------------------------------------------------
// Direction.

int gpiod_get_direction(gpio_desc *desc) {
  // The chip reports a positive value for input and 0 for output. The positive case is normalised
  // to 1, and a negative error leaves FLAG_IS_OUT as it was.
  gpiochip *chip = gpiod_to_chip(desc);
  if (!chip || !chip->get_direction) return -EINVAL;
  int status = chip->get_direction(chip, gpio_chip_hwgpio(desc));
  if (status > 0) {
    status = 1;
    clear_bit(FLAG_IS_OUT, flagw(desc));
  }
  if (status == 0) set_bit(FLAG_IS_OUT, flagw(desc));
  return status;
}

int gpiod_direction_input(gpio_desc *desc) {
  if (desc_invalid(desc, "gpiod_direction_input")) return -EINVAL;
  gpiochip *chip = desc->chip;
  // Requires get as well, so a line that could not be read afterwards is not turned into an input.
  if (!chip->get || !chip->direction_input) {
    pr_warn("gpio-%d (%s): %s: missing get() or direction_input() operations\n", desc_to_gpio(desc),
            label_or_q(desc), "gpiod_direction_input");
    return -EIO;
  }
  int status = chip->direction_input(chip, gpio_chip_hwgpio(desc));
  if (status == 0) clear_bit(FLAG_IS_OUT, flagw(desc));
  return status;
}

int gpiod_direction_output_raw(gpio_desc *desc, int value) {
  if (desc_invalid(desc, "gpiod_direction_output_raw")) return -EINVAL;
  return _gpiod_direction_output_raw(desc, value);
}

int gpiod_direction_output(gpio_desc *desc, int value) {
  if (desc_invalid(desc, "gpiod_direction_output")) return -EINVAL;
  // Inverted before the open-drain and open-source rules apply. A logical 1 on an active-low,
  // open-drain line becomes 0 and is driven low.
  if (tst(desc, FLAG_ACTIVE_LOW)) value = !value;
  return _gpiod_direction_output_raw(desc, value);
}

int gpiod_set_debounce(gpio_desc *desc, unsigned debounce) {
  if (desc_invalid(desc, "gpiod_set_debounce")) return -EINVAL;
  gpiochip *chip = desc->chip;
  if (!chip->set || !chip->set_debounce) return -ENOTSUPP;
  return chip->set_debounce(chip, gpio_chip_hwgpio(desc), debounce);
}

// ---------------------------------------------------------------------------
// Levels.

int gpiod_get_raw_value(const gpio_desc *desc) {
  // A null descriptor reads as 0, which lets callers with an optional line skip the check.
  if (!desc || !desc->chip) return 0;
  WARN_ON_SLEEP(desc->chip);
  return _gpiod_get_raw_value(desc);
}

int gpiod_get_value(const gpio_desc *desc) {
  if (!desc || !desc->chip) return 0;
  WARN_ON_SLEEP(desc->chip);
  int value = _gpiod_get_raw_value(desc);
  // Errors return before the inversion, which would otherwise turn -EIO into a plausible 0.
  if (value < 0) return value;
  return tst(desc, FLAG_ACTIVE_LOW) ? !value : value;
}

void gpiod_set_raw_value(gpio_desc *desc, int value) {
  if (!desc || !desc->chip) return;
  WARN_ON_SLEEP(desc->chip);
  _gpiod_set_raw_value(desc, value != 0);
}

void gpiod_set_value(gpio_desc *desc, int value) {
  if (!desc || !desc->chip) return;
  WARN_ON_SLEEP(desc->chip);
  // The logical not also reduces the value to 0 or 1: 5 on an active-low line becomes 0.
  if (tst(desc, FLAG_ACTIVE_LOW)) value = !value;
  _gpiod_set_raw_value(desc, value != 0);
}

int gpiod_get_raw_value_cansleep(const gpio_desc *desc) {
  if (!desc || !desc->chip) return 0;
  return _gpiod_get_raw_value(desc);
}

// Same result as gpiod_get_value, but without the warning for sleeping chips, so it belongs in
// contexts that may sleep.
int gpiod_get_value_cansleep(const gpio_desc *desc) {
  if (!desc || !desc->chip) return 0;
  int value = _gpiod_get_raw_value(desc);
  if (value < 0) return value;
  return tst(desc, FLAG_ACTIVE_LOW) ? !value : value;
}

void gpiod_set_raw_value_cansleep(gpio_desc *desc, int value) {
  if (!desc || !desc->chip) return;
  _gpiod_set_raw_value(desc, value != 0);
}

void gpiod_set_value_cansleep(gpio_desc *desc, int value) {
  if (!desc || !desc->chip) return;
  if (tst(desc, FLAG_ACTIVE_LOW)) value = !value;
  _gpiod_set_raw_value(desc, value != 0);
}

// The first flag selects raw levels and the second says that the caller may sleep. A null array is
// ignored in all four variants.
void gpiod_set_raw_array_value(unsigned int n, gpio_desc **d, int *v) {
  if (d) gpiod_set_array_value_priv(true, false, n, d, v);
}
void gpiod_set_array_value(unsigned int n, gpio_desc **d, int *v) {
  if (d) gpiod_set_array_value_priv(false, false, n, d, v);
}
void gpiod_set_raw_array_value_cansleep(unsigned int n, gpio_desc **d, int *v) {
  if (d) gpiod_set_array_value_priv(true, true, n, d, v);
}
void gpiod_set_array_value_cansleep(unsigned int n, gpio_desc **d, int *v) {
  if (d) gpiod_set_array_value_priv(false, true, n, d, v);
}

// Lookup flags first (active low, open drain, open source), then the
// requested direction with its logical starting level.
int gpiod_configure_flags(gpio_desc *desc, const char *, unsigned long lflags, gpiod_flags dflags) {
  // These bits are only ever set here; __gpiod_free clears them. A line that is already requested
  // therefore keeps flags that lflags leaves out.
  if (lflags & GPIO_ACTIVE_LOW) set_bit(FLAG_ACTIVE_LOW, flagw(desc));
  if (lflags & GPIO_OPEN_DRAIN) set_bit(FLAG_OPEN_DRAIN, flagw(desc));
  if (lflags & GPIO_OPEN_SOURCE) set_bit(FLAG_OPEN_SOURCE, flagw(desc));
  // Without the direction bit, as with GPIOD_ASIS, the line keeps its current direction and level.
  if (!(dflags & GPIOD_FLAGS_BIT_DIR_SET)) return 0;
  if (dflags & GPIOD_FLAGS_BIT_DIR_OUT) return gpiod_direction_output(desc, (dflags & GPIOD_FLAGS_BIT_DIR_VAL) ? 1 : 0);
  return gpiod_direction_input(desc);
}

// ---------------------------------------------------------------------------
// Legacy numbers.

int gpio_request(unsigned gpio, const char *label) {
  gpio_desc *desc = gpio_to_desc(gpio);
  // A valid number with no chip yet gives -EPROBE_DEFER. An invalid one passes a null descriptor
  // on and gets -EINVAL from gpiod_request.
  if (!desc && gpio_is_valid((int)gpio)) return -EPROBE_DEFER;
  return gpiod_request(desc, label);
}

int gpio_request_one(unsigned gpio, unsigned long flags, const char *label) {
  gpio_desc *desc = gpio_to_desc(gpio);
  if (!desc && gpio_is_valid((int)gpio)) return -EPROBE_DEFER;
  int err = gpiod_request(desc, label);
  if (err) return err;
  // Drive mode must be set before the direction call below, which checks it to decide whether to
  // drive or release the line.
  if (flags & GPIOF_OPEN_DRAIN) set_bit(FLAG_OPEN_DRAIN, flagw(desc));
  if (flags & GPIOF_OPEN_SOURCE) set_bit(FLAG_OPEN_SOURCE, flagw(desc));
  if (flags & GPIOF_ACTIVE_LOW) set_bit(FLAG_ACTIVE_LOW, flagw(desc));
  // The starting level is raw: GPIOF_INIT_HIGH drives the line high even when GPIOF_ACTIVE_LOW is
  // given.
  if (flags & GPIOF_DIR_IN)
    err = gpiod_direction_input(desc);
  else
    err = gpiod_direction_output_raw(desc, (flags & GPIOF_INIT_HIGH) ? 1 : 0);
  if (err) goto free_gpio;
  if (flags & GPIOF_EXPORT) {
    err = gpiod_export(desc, (flags & GPIOF_EXPORT_CHANGEABLE) != 0);
    if (err) goto free_gpio;
  }
  return 0;
free_gpio:
  gpiod_free(desc);
  return err;
}

int gpio_request_array(const gpio *array, size_t num) {
  size_t i;
  int err = 0;
  for (i = 0; i < num; i++) {
    err = gpio_request_one(array[i].gpio_, array[i].flags, array[i].label);
    // The failed entry has already cleaned up after itself, so only the ones before it are freed,
    // in reverse: a failure at index 2 frees 1 and then 0.
    if (err) break;
  }
  if (!err) return 0;
  while (i--) gpio_free(array[i].gpio_);
  return err;
}

// A number without a chip gives a null descriptor, which gpiod_free ignores.
void gpio_free(unsigned gpio) { gpiod_free(gpio_to_desc(gpio)); }

void gpio_free_array(const gpio *array, size_t num) {
  for (size_t i = 0; i < num; i++) gpio_free(array[i].gpio_);
}

// ---------------------------------------------------------------------------
// The debugfs listing.

namespace {

// Default listing for a chip without dbg_show. Unrequested lines appear only if they have a name;
// for requested ones the direction is refreshed from the hardware first.
void gpiolib_dbg_show(seq_file *s, gpiochip *chip) {
  for (unsigned i = 0; i < chip->ngpio; i++) {
    gpio_desc *gdesc = &chip->desc[i];
    unsigned gpio = (unsigned)chip->base + i;
    if (!tst(gdesc, FLAG_REQUESTED)) {
      if (gdesc->name) seq_printf(s, " gpio-%-3d (%-20.20s)\n", (int)gpio, gdesc->name);
      continue;
    }
    (void)gpiod_get_direction(gdesc);
    bool is_out = tst(gdesc, FLAG_IS_OUT);
    bool is_irq = tst(gdesc, FLAG_USED_AS_IRQ);
    // This is the level the chip reports, with no active-low inversion, so it can differ from what
    // gpiod_get_value returns.
    const char *level = chip->get ? (chip->get(chip, i) ? "hi" : "lo") : "?  ";
    seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s", (int)gpio, gdesc->name ? gdesc->name : "",
               gdesc->label, is_out ? "out" : "in ", level, is_irq ? "IRQ" : "   ");
    seq_printf(s, "\n");
  }
}

}  // namespace

int gpiolib_show(seq_file *s, void *) {
  unsigned long flags;
  bool first = true;
  // The listing is built from a snapshot walk; chips are added and removed
  // only from process context under their drivers, never while listing.
  spin_lock_irqsave(&gpio_lock, flags);
  list_head *pos = gpio_chips.next;
  spin_unlock_irqrestore(&gpio_lock, flags);
  for (; pos != &gpio_chips; pos = pos->next) {
    gpiochip *chip = list_entry(pos, gpiochip, list);
    // The line break comes before each chip but the first, which leaves a blank line between the
    // sections.
    seq_printf(s, "%sGPIOs %d-%d", first ? "" : "\n", chip->base, chip->base + chip->ngpio - 1);
    first = false;
    device *dev = chip->dev;
    if (dev) seq_printf(s, ", %s/%s", dev->bus ? dev->bus->name : "no-bus", dev_name(dev));
    if (chip->label) seq_printf(s, ", %s", chip->label);
    if (chip->can_sleep) seq_printf(s, ", can sleep");
    seq_printf(s, ":\n");
    // A chip's own dbg_show replaces the default line listing, but the heading above is still
    // printed.
    if (chip->dbg_show)
      chip->dbg_show(s, chip);
    else
      gpiolib_dbg_show(s, chip);
  }
  return 0;
}

namespace {
int gpiolib_open(inode *, file *f) { return single_open(f, gpiolib_show, nullptr); }
constinit const file_operations gpiolib_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = gpiolib_open, .release = single_release};

// The result of creating the file is ignored, so a failure costs only the listing and not the GPIO
// core.
int __init gpiolib_debugfs_init() {
  (void)debugfs_create_file("gpio", 0444, nullptr, nullptr, &gpiolib_operations);
  return 0;
}
}  // namespace
subsys_initcall(gpiolib_debugfs_init);
