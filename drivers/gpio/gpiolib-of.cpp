// GPIO lines named in the device tree: specifier translation, the lookup
// behind the consumer calls, hogs claimed by a controller's own node, and
// memory-mapped controllers described by a node.
#include <veska/of_address.h>
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <mips/io.h>
#include <veska/ioport.h>
#include <veska/of_weak.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>


namespace {

// Carries one lookup through gpiochip_find: gpiospec names the controller node and its cells, and
// the match callback leaves its answer in out_gpio. Callers preset out_gpio to -EPROBE_DEFER, so a
// lookup that no chip answers tells the consumer to retry later.
struct gg_data {
  unsigned long *flags;
  of_phandle_ref gpiospec;
  gpio_desc *out_gpio;
};

// Runs under gpiochip_find's spinlock with interrupts off, so an of_xlate callback must not sleep.
// Returning false continues the walk, true ends it.
int of_gpiochip_find_and_xlate(gpiochip *gc, void *data) {
  gg_data *gg = (gg_data *)data;
  if (gc->of_node != gg->gpiospec.np || gc->of_gpio_n_cells != gg->gpiospec.args_count || !gc->of_xlate)
    return false;
  u32 flags = 0;
  int ret = gc->of_xlate(gc, &gg->gpiospec, &flags);
  if (ret < 0) {
    // Another chip may share the node: keep looking.
    gg->out_gpio = ERR_PTR(ret);
    return false;
  }
  if (gg->flags) *gg->flags = flags;
  // ret indexes the descriptor array, so an of_xlate must return an offset below ngpio, as
  // of_gpio_simple_xlate does. A hit here also replaces an error left by an earlier chip on the
  // same node.
  gg->out_gpio = &gc->desc[ret];
  return true;
}

// A hog: one line its controller's node claims for itself.
gpio_desc *of_parse_own_gpio(device_node *np, const char **name, unsigned long *lflags, gpiod_flags *dflags) {
  device_node *chip_np = of_get_parent(np);
  if (!chip_np) return ERR_PTR(-EINVAL);
  u32 tmp;
  int ret = of_property_read_u32(chip_np, "#gpio-cells", &tmp);
  of_node_put(chip_np);
  if (ret) return ERR_PTR(ret);
  if (tmp > MAX_PHANDLE_ARGS) return ERR_PTR(-EINVAL);
  gg_data gg = {};
  unsigned long xlate_flags = 0;
  gg.flags = &xlate_flags;
  gg.out_gpio = ERR_PTR(-EPROBE_DEFER);
  gg.gpiospec.args_count = (int)tmp;
  gg.gpiospec.np = chip_np;
  // A hog's cells carry no phandle, since the parent node is the controller, so all tmp cells are
  // read as one specifier in a single pass. A tmp of 0 skips the read.
  for (u32 i = 0; i < tmp; i++) {
    u32 cells[MAX_PHANDLE_ARGS];
    ret = of_property_read_u32_array(np, "gpios", cells, tmp);
    if (ret) return ERR_PTR(ret);
    memcpy(gg.gpiospec.args, cells, tmp * sizeof(u32));
    break;
  }
  (void)gpiochip_find(&gg, of_gpiochip_find_and_xlate);
  if (IS_ERR(gg.out_gpio)) return gg.out_gpio;
  *lflags = (xlate_flags & 1) ? GPIO_ACTIVE_LOW : 0;
  // The first property present wins: a node with both input and output-high becomes an input.
  if (of_property_read_bool(np, "input")) {
    *dflags = GPIOD_IN;
  } else if (of_property_read_bool(np, "output-low")) {
    *dflags = GPIOD_OUT_LOW;
  } else if (of_property_read_bool(np, "output-high")) {
    *dflags = GPIOD_OUT_HIGH;
  } else {
    char base[32];
    pr_warn("GPIO line %d (%s): no hogging state specified, bailing out\n", desc_to_gpio(gg.out_gpio),
            of_node_base_name(np, base, sizeof base));
    return ERR_PTR(-EINVAL);
  }
  // A missing line-name leaves name null, which makes of_gpiochip_scan_gpios fall back to the node
  // name.
  if (name && of_property_read_string(np, "line-name", name)) *name = nullptr;
  return gg.out_gpio;
}

// Requests through gpiochip_request_own_desc, which takes no module reference, so a controller's
// hogs do not pin its own driver.
int gpiod_hog(gpio_desc *desc, const char *name, unsigned long lflags, gpiod_flags dflags) {
  gpiochip *chip = gpiod_to_chip(desc);
  unsigned hwnum = gpio_chip_hwgpio(desc);
  gpio_desc *local = gpiochip_request_own_desc(chip, (u16)hwnum, name);
  if (IS_ERR(local)) {
    pr_err("requesting hog GPIO %s (chip %s, offset %d) failed\n", name, chip->label, (int)hwnum);
    return (int)PTR_ERR(local);
  }
  int status = gpiod_configure_flags(desc, name, lflags, dflags);
  if (status < 0) {
    pr_err("setup of hog GPIO %s (chip %s, offset %d) failed\n", name, chip->label, (int)hwnum);
    gpiochip_free_own_desc(desc);
    return status;
  }
  // Set only once configuration has succeeded; gpiochip_free_hogs finds the lines it must release
  // by this bit.
  set_bit(FLAG_IS_HOGGED, &desc->flags);
  pr_info("GPIO line %d (%s) hogged as %s%s\n", desc_to_gpio(desc), name,
          (dflags & GPIOD_FLAGS_BIT_DIR_OUT) ? "output" : "input",
          (dflags & GPIOD_FLAGS_BIT_DIR_OUT) ? ((dflags & GPIOD_FLAGS_BIT_DIR_VAL) ? "/high" : "/low") : "");
  return 0;
}

// A hog that fails to parse or configure is skipped, so it stops neither the other hogs nor the
// registration of the chip.
void of_gpiochip_scan_gpios(gpiochip *chip) {
  for (device_node *np = of_get_next_child(chip->of_node, nullptr); np; np = of_get_next_child(chip->of_node, np)) {
    if (!of_property_read_bool(np, "gpio-hog")) continue;
    const char *name = nullptr;
    unsigned long lflags = 0;
    gpiod_flags dflags = GPIOD_ASIS;
    gpio_desc *desc = of_parse_own_gpio(np, &name, &lflags, &dflags);
    if (IS_ERR(desc)) continue;
    char base[32];
    // The descriptor keeps the label pointer, while base lives on the stack for one pass, so the
    // fallback name needs a heap copy.
    if (!name) name = kstrdup(of_node_base_name(np, base, sizeof base), GFP_KERNEL);
    if (gpiod_hog(desc, name, lflags, dflags)) continue;
  }
}

}  // namespace

gpio_desc *of_get_named_gpiod_flags(device_node *np, const char *propname, int index, unsigned long *flags) {
  if (flags) *flags = 0;
  gg_data gg = {flags, {}, ERR_PTR(-EPROBE_DEFER)};
  int ret = of_parse_phandle_with_args(np, propname, "#gpio-cells", index, &gg.gpiospec);
  if (ret) return ERR_PTR(ret);
  (void)gpiochip_find(&gg, of_gpiochip_find_and_xlate);
  // Drops the node reference that of_parse_phandle_with_args returned in gpiospec.
  of_node_put(gg.gpiospec.np);
  return gg.out_gpio;
}

int of_get_named_gpio_flags(device_node *np, const char *list_name, int index, unsigned long *flags) {
  gpio_desc *desc = of_get_named_gpiod_flags(np, list_name, index, flags);
  if (IS_ERR(desc)) return (int)PTR_ERR(desc);
  return desc_to_gpio(desc);
}

// Reads a two-cell specifier as offset and flags. With ngpio 32, cells 17 and 1 return offset 17
// and store flags 1, while offset 32 gives -EINVAL.
int of_gpio_simple_xlate(gpiochip *gc, const of_phandle_ref *gpiospec, u32 *flags) {
  if (WARN_ON(gc->of_gpio_n_cells < 2)) return -EINVAL;
  if (WARN_ON(gpiospec->args_count < gc->of_gpio_n_cells)) return -EINVAL;
  if (gpiospec->args[0] >= gc->ngpio) return -EINVAL;
  if (flags) *flags = gpiospec->args[1];
  return (int)gpiospec->args[0];
}

int of_gpiochip_add(gpiochip *chip) {
  if (!chip->of_node && chip->dev) chip->of_node = chip->dev->of_node;
  if (!chip->of_node) return 0;
  // A controller with its own of_xlate must also set of_gpio_n_cells, because the match callback
  // compares it with the specifier's cell count. Both must be in place before the hog scan, which
  // translates through them.
  if (!chip->of_xlate) {
    chip->of_gpio_n_cells = 2;
    chip->of_xlate = of_gpio_simple_xlate;
  }
  of_gpiochip_scan_gpios(chip);
  return 0;
}

void of_gpiochip_remove(gpiochip *) {}

void gpiochip_free_hogs(gpiochip *chip) {
  if (!chip->desc) return;
  for (int id = 0; id < chip->ngpio; id++)
    if (test_bit(FLAG_IS_HOGGED, &chip->desc[id].flags)) gpiochip_free_own_desc(&chip->desc[id]);
}

int of_mm_gpiochip_add(device_node *np, of_mm_gpio_chip *mm_gc) {
  gpiochip *gc = &mm_gc->gc;
  int ret = -ENOMEM;
  gc->label = kstrdup(of_node_full_name(np), GFP_KERNEL);
  if (!gc->label) goto err0;
  mm_gc->regs = of_iomap(np, 0);
  if (!mm_gc->regs) goto err1;
  gc->base = -1;
  if (mm_gc->save_regs) mm_gc->save_regs(mm_gc);
  // Set before gpiochip_add, which scans this node for hogs.
  mm_gc->gc.of_node = np;
  ret = gpiochip_add(gc);
  if (ret) goto err2;
  return 0;
// The labels fall through, undoing the mapping and then the label in reverse order of setup.
err2:
  __iounmap(mm_gc->regs);
err1:
  kfree(gc->label);
err0:
  pr_err("%s: GPIO chip registration failed with status %d\n", of_node_full_name(np), ret);
  return ret;
}

// The chip goes first, because releasing its hogs can still call callbacks that use the mapped
// registers.
void of_mm_gpiochip_remove(of_mm_gpio_chip *mm_gc) {
  gpiochip_remove(&mm_gc->gc);
  __iounmap(mm_gc->regs);
  kfree(mm_gc->gc.label);
}
