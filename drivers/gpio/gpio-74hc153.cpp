// The 74HC153 dual 4-to-1 multiplexer as an 8-line input expander: two
// select lines pick the input, one output line per half reads it.
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/init.h>
#include <veska/platform_data/gpio-74hc153.h>
#include <veska/platform_device.h>
#include <veska/slab.h>

namespace {

// Reading is the one operation with real work: the get callback sets both select outputs from the
// line number, then samples the half that carries the line. The lock covers that whole sequence
// because all eight lines share the select outputs. Probe claims the four pins named in the
// platform data, sets their directions and registers the chip, and remove undoes this. The
// callbacks read the platform data again on each access, so it must stay valid as long as the chip
// is registered.
struct nxp_74hc153_chip {
  device *parent;
  gpiochip gpio_chip;
  mutex lock;  // "&nxp->lock": the select-and-read sequence
};

nxp_74hc153_chip *to_nxp(gpiochip *gc) { return container_of(gc, nxp_74hc153_chip, gpio_chip); }

// The lines are inputs by wiring, so there is nothing to set here.
int nxp_74hc153_direction_input(gpiochip *, unsigned) { return 0; }
int nxp_74hc153_direction_output(gpiochip *, unsigned, int) { return -EINVAL; }
void nxp_74hc153_set_value(gpiochip *, unsigned, int) {}

int nxp_74hc153_get_value(gpiochip *gc, unsigned offset) {
  nxp_74hc153_chip *nxp = to_nxp(gc);
  nxp_74hc153_platform_data *pdata = (nxp_74hc153_platform_data *)dev_get_platdata(nxp->parent);
  mutex_guard g(&nxp->lock);
  // Bits 0 and 1 of offset pick the input and bit 2 the half: offset 6 (binary 110) sets s0 to 0
  // and s1 to 1, then reads the 2y pin. The lock must be held until the read, or another reader
  // could move the selects in between.
  gpio_set_value(pdata->gpio_pin_s0, offset & 1);
  gpio_set_value(pdata->gpio_pin_s1, (offset >> 1) & 1);
  unsigned pin = (offset & 4) ? pdata->gpio_pin_2y : pdata->gpio_pin_1y;
  return gpio_get_value(pin);
}

int nxp_74hc153_probe(platform_device *pdev) {
  nxp_74hc153_platform_data *pdata = (nxp_74hc153_platform_data *)dev_get_platdata(&pdev->dev);
  if (!pdata) {
    return -EINVAL;
  }
  nxp_74hc153_chip *nxp = (nxp_74hc153_chip *)kzalloc(sizeof(*nxp), GFP_KERNEL);
  if (!nxp) {
    dev_err(&pdev->dev, "no memory for private data\n");
    return -ENOMEM;
  }
  // The direction loop treats entries 0 and 1 as outputs and the rest as inputs, so the order
  // matters.
  const unsigned pins[4] = {pdata->gpio_pin_s0, pdata->gpio_pin_s1, pdata->gpio_pin_1y, pdata->gpio_pin_2y};
  // Counts the pins held so far, so that err_free releases just those: a failure on pins[2] frees
  // pins[1], then pins[0].
  int claimed = 0;
  int err = 0;
  for (; claimed < 4; claimed++) {
    err = gpio_request(pins[claimed], dev_name(&pdev->dev));
    if (err) {
      dev_err(&pdev->dev, "unable to claim gpio %u, err=%d\n", pins[claimed], err);
      goto err_free;
    }
  }
  for (int i = 0; i < 4; i++) {
    err = i < 2 ? gpio_direction_output(pins[i], 0) : gpio_direction_input(pins[i]);
    if (err) {
      dev_err(&pdev->dev, "unable to set direction of gpio %u, err=%d\n", pins[i], err);
      goto err_free;
    }
  }
  mutex_init(&nxp->lock);
  nxp->parent = &pdev->dev;
  {
    gpiochip *gc = &nxp->gpio_chip;
    gc->direction_input = nxp_74hc153_direction_input;
    gc->direction_output = nxp_74hc153_direction_output;
    gc->get = nxp_74hc153_get_value;
    gc->set = nxp_74hc153_set_value;
    // The get callback takes a mutex, so callers must be able to sleep.
    gc->can_sleep = true;
    gc->base = (int)pdata->gpio_base;
    gc->ngpio = 8;
    gc->label = dev_name(&pdev->dev);
    gc->dev = &pdev->dev;
  }
  err = gpiochip_add(&nxp->gpio_chip);
  if (err) {
    dev_err(&pdev->dev, "unable to add gpio chip, err=%d\n", err);
    goto err_free;
  }
  platform_set_drvdata(pdev, nxp);
  return 0;
err_free:
  while (claimed-- > 0) gpio_free(pins[claimed]);
  kfree(nxp);
  return err;
}

int nxp_74hc153_remove(platform_device *pdev) {
  nxp_74hc153_chip *nxp = (nxp_74hc153_chip *)platform_get_drvdata(pdev);
  nxp_74hc153_platform_data *pdata = (nxp_74hc153_platform_data *)dev_get_platdata(&pdev->dev);
  if (nxp) {
    gpiochip_remove(&nxp->gpio_chip);
    gpio_free(pdata->gpio_pin_2y);
    gpio_free(pdata->gpio_pin_1y);
    gpio_free(pdata->gpio_pin_s1);
    gpio_free(pdata->gpio_pin_s0);
    kfree(nxp);
    platform_set_drvdata(pdev, nullptr);
  }
  return 0;
}

platform_driver nxp_74hc153_driver = {
    .probe = nxp_74hc153_probe,
    .remove = nxp_74hc153_remove,
    .driver = {.name = "nxp-74hc153"},
};

int __init nxp_74hc153_init() { return platform_driver_register(&nxp_74hc153_driver); }

}  // namespace
subsys_initcall(nxp_74hc153_init);
