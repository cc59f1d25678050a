// The SoC's GPIO block: output enable, input levels and the write-only set
// and clear ports. From AR934x on a set output-enable bit means input.
#include <veska/device.h>
#include <veska/devm_io.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/init.h>
#include <veska/of.h>
#include <veska/of_weak.h>
#include <veska/platform_data/gpio-ath79.h>
#include <veska/platform_device.h>
#include <veska/spinlock.h>

namespace {

// Each line is one bit in a set of 32-bit registers reached through the mapped base. The get and
// set callbacks do a single register access without the lock, while direction changes rewrite the
// shared output-enable register under it. Two pairs of direction callbacks wrap the same two
// helpers with opposite polarity, and probe picks one pair from the device tree or the platform
// data. Memory and mapping are device-managed, so remove has just the chip to unregister.
struct ath79_gpio_ctrl {
  gpiochip chip;
  volatile u8 *base;
  spinlock_t lock;  // the OE read-modify-write against interrupts
};

ath79_gpio_ctrl *to_ctrl(gpiochip *chip) { return container_of(chip, ath79_gpio_ctrl, chip); }
volatile u32 *reg(ath79_gpio_ctrl *c, u32 off) { return (volatile u32 *)(c->base + off); }

int ath79_gpio_get_value(gpiochip *chip, unsigned offset) {
  return (*reg(to_ctrl(chip), AR71XX_GPIO_REG_IN) >> offset) & 1;
}

void ath79_gpio_set_value(gpiochip *chip, unsigned offset, int value) {
  // The set and clear ports act on the bits written as 1, so one store changes this line and
  // leaves the others alone; with nothing read back, no lock is needed.
  ath79_gpio_ctrl *c = to_ctrl(chip);
  *reg(c, value ? AR71XX_GPIO_REG_SET : AR71XX_GPIO_REG_CLEAR) = 1u << offset;
}

// Changes one output-enable bit and keeps the other 31. The set argument is the raw bit value, not
// a direction, since its meaning depends on the SoC. Without the lock, two callers changing
// different lines could each write back a stale word and lose the other's change.
void oe_update(ath79_gpio_ctrl *c, unsigned offset, bool set) {
  unsigned long flags;
  spin_lock_irqsave(&c->lock, flags);
  volatile u32 *oe = reg(c, AR71XX_GPIO_REG_OE);
  *oe = set ? *oe | (1u << offset) : *oe & ~(1u << offset);
  spin_unlock_irqrestore(&c->lock, flags);
}

// Outputs take their level before the driver turns on, so the line never
// shows the latch's old value.
void drive_then_enable(ath79_gpio_ctrl *c, unsigned offset, int value, bool oe_set_means_output) {
  unsigned long flags;
  spin_lock_irqsave(&c->lock, flags);
  *reg(c, value ? AR71XX_GPIO_REG_SET : AR71XX_GPIO_REG_CLEAR) = 1u << offset;
  // For offset 3 the mask is 0x8: it is ORed in where a set bit means output, and cleared where a
  // set bit means input.
  volatile u32 *oe = reg(c, AR71XX_GPIO_REG_OE);
  *oe = oe_set_means_output ? *oe | (1u << offset) : *oe & ~(1u << offset);
  spin_unlock_irqrestore(&c->lock, flags);
}

int ath79_gpio_direction_input(gpiochip *chip, unsigned offset) {
  oe_update(to_ctrl(chip), offset, false);
  return 0;
}
int ath79_gpio_direction_output(gpiochip *chip, unsigned offset, int value) {
  drive_then_enable(to_ctrl(chip), offset, value, true);
  return 0;
}
int ar934x_gpio_direction_input(gpiochip *chip, unsigned offset) {
  oe_update(to_ctrl(chip), offset, true);
  return 0;
}
int ar934x_gpio_direction_output(gpiochip *chip, unsigned offset, int value) {
  drive_then_enable(to_ctrl(chip), offset, value, false);
  return 0;
}

int ath79_gpio_probe(platform_device *pdev) {
  ath79_gpio_platform_data *pdata = (ath79_gpio_platform_data *)dev_get_platdata(&pdev->dev);
  device_node *np = pdev->dev.of_node;
  ath79_gpio_ctrl *ctrl = (ath79_gpio_ctrl *)devm_kzalloc(&pdev->dev, sizeof(*ctrl), GFP_KERNEL);
  if (!ctrl) return -ENOMEM;
  u32 ngpios;
  bool oe_inverted;
  // A device-tree node wins over platform data when both exist; either one supplies the line count
  // and the polarity.
  if (np) {
    int err = of_property_read_u32(np, "ngpios", &ngpios);
    if (err) {
      dev_err(&pdev->dev, "ngpios property is not valid\n");
      return err;
    }
    // At most 31 lines are accepted from the tree, which keeps 1u << offset inside the 32-bit
    // registers.
    if (ngpios >= 32) {
      dev_err(&pdev->dev, "ngpios must be less than 32\n");
      return -EINVAL;
    }
    oe_inverted = of_device_is_compatible(np, "qca,ar9340-gpio");
  } else if (pdata) {
    ngpios = pdata->ngpios;
    oe_inverted = pdata->oe_inverted;
  } else {
    dev_err(&pdev->dev, "No DT node or platform data found\n");
    return -EINVAL;
  }
  resource *res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  // The SoC code always supplies the window; a device without one is a
  // caller error, refused like an unmappable window.
  if (!res) return -EINVAL;
  // A resource's end is its last byte, hence the + 1: 0x1000 to 0x10ff maps 0x100 bytes.
  void *base = devm_ioremap_nocache(&pdev->dev, res->start, res->end - res->start + 1);
  if (!base) return -ENOMEM;
  ctrl->base = (volatile u8 *)base;
  spin_lock_init(&ctrl->lock);
  ctrl->chip.label = "ath79";
  ctrl->chip.base = 0;
  ctrl->chip.get = ath79_gpio_get_value;
  ctrl->chip.set = ath79_gpio_set_value;
  // Both direction callbacks must use the same polarity; with a mixed pair, asking for one
  // direction would set the other.
  ctrl->chip.direction_input = oe_inverted ? ar934x_gpio_direction_input : ath79_gpio_direction_input;
  ctrl->chip.direction_output = oe_inverted ? ar934x_gpio_direction_output : ath79_gpio_direction_output;
  // Plain register accesses do not sleep, so the lines can be used from atomic context.
  ctrl->chip.can_sleep = false;
  ctrl->chip.dev = &pdev->dev;
  ctrl->chip.ngpio = (u16)ngpios;
  // The callbacks can run as soon as the chip is added, so the base, lock and function pointers
  // are filled in before this.
  int err = gpiochip_add(&ctrl->chip);
  if (err) {
    dev_err(&pdev->dev, "cannot add AR71xx GPIO chip, error=%d", err);
    return err;
  }
  platform_set_drvdata(pdev, ctrl);
  return 0;
}

int ath79_gpio_remove(platform_device *pdev) {
  ath79_gpio_ctrl *ctrl = (ath79_gpio_ctrl *)platform_get_drvdata(pdev);
  gpiochip_remove(&ctrl->chip);
  return 0;
}

// The second compatible string also selects the reversed polarity in probe. The empty entry ends
// the table.
constinit const of_match_entry ath79_gpio_of_match[] = {
    {.name = "", .type = "", .compatible = "qca,ar7100-gpio", .data = nullptr},
    {.name = "", .type = "", .compatible = "qca,ar9340-gpio", .data = nullptr},
    {},
};

platform_driver ath79_gpio_driver = {
    .probe = ath79_gpio_probe,
    .remove = ath79_gpio_remove,
    .driver = {.name = "ath79-gpio", .of_match_table = ath79_gpio_of_match},
};

int __init ath79_gpio_init() { return platform_driver_register(&ath79_gpio_driver); }

}  // namespace
postcore_initcall(ath79_gpio_init);
