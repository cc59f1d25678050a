// GPIO controllers: the `gpiochip` record a driver fills and registers, the
// per-line descriptor, and the interrupt support for lines that can
// interrupt. docs/gpio.md has the number space, the locks and lifetimes.
#pragma once
#include <veska/gpio.h>
#include <veska/irq.h>
#include <veska/list.h>
#include <veska/types.h>

// Describes the controller side of GPIO: a driver fills a gpiochip with callbacks and a line
// count, then registers it with gpiochip_add. Consumer calls arrive with a descriptor, whose chip
// pointer leads to the callbacks and whose place in the chip's desc array gives the line's offset.
// Interrupt, device-tree and sysfs support work on the same gpiochip, so it must stay in place
// until gpiochip_remove. Per-line state lives in the descriptor's flags word as numbered bits.
struct device;
struct device_node;
struct irq_domain;
struct module;
struct of_phandle_ref;
struct seq_file;

struct gpiochip {
  const char *label;
  device *dev;
  device *class_dev;
  module *owner;
  list_head list;
  // Callbacks take the line's offset within this chip, not its global number. A driver that embeds
  // the gpiochip in its own record can get back to that record with container_of.
  int (*request_line)(gpiochip *chip, unsigned offset);
  void (*free_line)(gpiochip *chip, unsigned offset);
  int (*get_direction)(gpiochip *chip, unsigned offset);
  int (*direction_input)(gpiochip *chip, unsigned offset);
  int (*direction_output)(gpiochip *chip, unsigned offset, int value);
  int (*get)(gpiochip *chip, unsigned offset);
  void (*set)(gpiochip *chip, unsigned offset, int value);
  void (*set_multiple)(gpiochip *chip, unsigned long *mask, unsigned long *bits);
  int (*set_debounce)(gpiochip *chip, unsigned offset, unsigned debounce);
  int (*to_irq)(gpiochip *chip, unsigned offset);
  void (*dbg_show)(seq_file *s, gpiochip *chip);
  // The chip's lines take consecutive global numbers from here. With base 32 and ngpio 8 they are
  // 32 to 39, and offset 3 is number 35.
  int base;
  u16 ngpio;
  gpio_desc *desc;
  const char *const *names;
  bool can_sleep;
  bool irq_not_threaded;
  // Interrupt support.
  irq_chip *irqchip;
  irq_domain *irqdomain;
  unsigned int irq_base;
  irq_flow_handler_t irq_handler;
  unsigned int irq_default_type;
  int irq_parent;
  const void *lock_key;
  // Device tree.
  device_node *of_node;
  int of_gpio_n_cells;
  // Turns a device-tree specifier into a line offset and fills in the lookup flags.
  // of_gpio_simple_xlate has this signature and can be used directly.
  int (*of_xlate)(gpiochip *gc, const of_phandle_ref *gpiospec, u32 *flags);
};

struct gpio_desc {
  gpiochip *chip;
  unsigned long flags;
  const char *label;
  const char *name;
};

// Descriptor flag bits.
constexpr unsigned FLAG_REQUESTED = 0;
// These are bit positions, not masks, so position 1 stands for the value 2 in the flags word.
constexpr unsigned FLAG_IS_OUT = 1;
constexpr unsigned FLAG_EXPORT = 2;
constexpr unsigned FLAG_SYSFS = 3;
// Position 6 is the value 64, while the lookup flag GPIO_ACTIVE_LOW is 1. Lookup flags therefore
// have to be translated one by one: stored as they are, active low would land on FLAG_REQUESTED.
constexpr unsigned FLAG_ACTIVE_LOW = 6;
constexpr unsigned FLAG_OPEN_DRAIN = 7;
constexpr unsigned FLAG_OPEN_SOURCE = 8;
constexpr unsigned FLAG_USED_AS_IRQ = 9;
constexpr unsigned FLAG_IS_HOGGED = 11;

[[nodiscard]] int gpiochip_add(gpiochip *chip);
void gpiochip_remove(gpiochip *chip);
gpiochip *gpiochip_find(void *data, int (*match)(gpiochip *chip, void *data));
const char *gpiochip_is_requested(gpiochip *chip, unsigned offset);
// This and gpiochip_generic_free match the request_line and free_line hooks, so a driver can
// assign them as they stand.
int gpiochip_generic_request(gpiochip *chip, unsigned offset);
void gpiochip_generic_free(gpiochip *chip, unsigned offset);
gpio_desc *gpiochip_request_own_desc(gpiochip *chip, u16 hwnum, const char *label);
void gpiochip_free_own_desc(gpio_desc *desc);
// Applies lookup flags and a direction request to a requested line.
int gpiod_configure_flags(gpio_desc *desc, const char *con_id, unsigned long lflags, gpiod_flags dflags);
// Pointer subtraction counts whole descriptors, so the fourth entry gives 3. It holds only while
// the descriptor has a chip and lies inside that chip's desc array.
static inline unsigned gpio_chip_hwgpio(const gpio_desc *desc) { return (unsigned)(desc - desc->chip->desc); }

// Interrupt support.
[[nodiscard]] int _gpiochip_irqchip_add(gpiochip *gpiochip, irq_chip *irqchip, unsigned int first_irq,
                                        irq_flow_handler_t handler, unsigned int type, const void *lock_key);
static inline int gpiochip_irqchip_add(gpiochip *gc, irq_chip *ic, unsigned int first_irq,
                                       irq_flow_handler_t handler, unsigned int type) {
  // Passes no lock key. A caller that has one must use _gpiochip_irqchip_add directly.
  return _gpiochip_irqchip_add(gc, ic, first_irq, handler, type, nullptr);
}
void gpiochip_set_chained_irqchip(gpiochip *gpiochip, irq_chip *irqchip, int parent_irq,
                                  irq_flow_handler_t parent_handler);
[[nodiscard]] int gpiochip_lock_as_irq(gpiochip *chip, unsigned int offset);
void gpiochip_unlock_as_irq(gpiochip *chip, unsigned int offset);
void gpiochip_irqchip_remove(gpiochip *gpiochip);

// Device tree.
int of_gpio_simple_xlate(gpiochip *gc, const of_phandle_ref *gpiospec, u32 *flags);
// Embeds the gpiochip by value, so a callback given the inner gpiochip can recover this record and
// its regs. The whole record must therefore last as long as the registration.
struct of_mm_gpio_chip {
  gpiochip gc;
  void (*save_regs)(of_mm_gpio_chip *mm_gc);
  void *regs;
};
[[nodiscard]] int of_mm_gpiochip_add(device_node *np, of_mm_gpio_chip *mm_gc);
void of_mm_gpiochip_remove(of_mm_gpio_chip *mm_gc);
// The hooks gpiochip_add and gpiochip_remove call.
int of_gpiochip_add(gpiochip *chip);
void of_gpiochip_remove(gpiochip *chip);
void gpiochip_free_hogs(gpiochip *chip);
gpio_desc *of_get_named_gpiod_flags(device_node *np, const char *list_name, int index, unsigned long *flags);

// The sysfs side, called by registration and removal.
int gpiochip_sysfs_register(gpiochip *chip);
void gpiochip_sysfs_unregister(gpiochip *chip);

// The debugfs "gpio" listing's contents.
int gpiolib_show(seq_file *s, void *v);
