// "i2c-gpio": an I2C bus on two GPIO lines, driven by the bit-banging
// algorithm. A line that is not open drain is released to its pull-up by
// turning it into an input and pulled low by driving it as an output.
#include <veska/platform_data/i2c-gpio.h>

#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/i2c-algo-bit.h>
#include <veska/init.h>
#include <veska/jiffies.h>
#include <veska/of.h>
#include <veska/platform_device.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// Binds a platform device to the bit-banging algorithm, with one allocation holding the adapter,
// its line callbacks and the pin settings. i2c_gpio_probe takes the settings from the device tree
// or from platform data, claims both pins, picks callbacks to suit how each line is driven, and
// registers the adapter. During transfers the algorithm hands the settings back to those callbacks
// as their data pointer. The allocation therefore has to outlive the adapter, which
// i2c_gpio_remove unregisters before the device's managed resources are released.
struct i2c_gpio_private_data {
  i2c_adapter adap;
  i2c_bit_lines bit_data;
  i2c_gpio_pdata pdata;
};

// State 1 turns the pin into an input and lets the pull-up raise the line. The pin is never driven
// high, so it cannot fight a slave that holds the line low.
void i2c_gpio_setsda_dir(void *data, int state) {
  i2c_gpio_pdata *pdata = (i2c_gpio_pdata *)data;
  if (state)
    (void)gpio_direction_input(pdata->sda_pin);
  else
    (void)gpio_direction_output(pdata->sda_pin, 0);
}

void i2c_gpio_setsda_val(void *data, int state) { gpio_set_value(((i2c_gpio_pdata *)data)->sda_pin, state); }

void i2c_gpio_setscl_dir(void *data, int state) {
  i2c_gpio_pdata *pdata = (i2c_gpio_pdata *)data;
  if (state)
    (void)gpio_direction_input(pdata->scl_pin);
  else
    (void)gpio_direction_output(pdata->scl_pin, 0);
}

void i2c_gpio_setscl_val(void *data, int state) { gpio_set_value(((i2c_gpio_pdata *)data)->scl_pin, state); }

int i2c_gpio_getsda(void *data) { return gpio_get_value(((i2c_gpio_pdata *)data)->sda_pin); }
int i2c_gpio_getscl(void *data) { return gpio_get_value(((i2c_gpio_pdata *)data)->scl_pin); }

// The order within "gpios" matters: entry 0 is SDA and entry 1 is SCL. The outputs are written
// only on success.
int of_i2c_gpio_get_pins(device_node *np, unsigned int *sda_pin, unsigned int *scl_pin) {
  if (of_count_phandle_with_args(np, "gpios", "#gpio-cells") < 2) return -ENODEV;
  int sda = of_get_named_gpio_flags(np, "gpios", 0, nullptr);
  int scl = of_get_named_gpio_flags(np, "gpios", 1, nullptr);
  // Checked before validity, since a deferral is negative too and would otherwise be reported as a
  // bad pin.
  if (sda == -EPROBE_DEFER || scl == -EPROBE_DEFER) return -EPROBE_DEFER;
  if (!gpio_is_valid(sda) || !gpio_is_valid(scl)) {
    pr_err("%s: invalid GPIO pins, sda=%d/scl=%d\n", np->full_name, sda, scl);
    return -ENODEV;
  }
  *sda_pin = (unsigned)sda;
  *scl_pin = (unsigned)scl;
  return 0;
}

void of_i2c_gpio_get_props(device_node *np, i2c_gpio_pdata *pdata) {
  u32 reg;
  // An absent property leaves the field at zero, which probe later replaces with a default.
  if (!of_property_read_u32(np, "i2c-gpio,delay-us", &reg)) pdata->udelay = (int)reg;
  if (!of_property_read_u32(np, "i2c-gpio,timeout-ms", &reg)) pdata->timeout = (int)msecs_to_jiffies(reg);
  pdata->sda_is_open_drain = of_property_read_bool(np, "i2c-gpio,sda-open-drain");
  pdata->scl_is_open_drain = of_property_read_bool(np, "i2c-gpio,scl-open-drain");
  pdata->scl_is_output_only = of_property_read_bool(np, "i2c-gpio,scl-output-only");
}

int i2c_gpio_probe(platform_device *pdev) {
  unsigned int sda_pin, scl_pin;
  int ret;
  device_node *np = pdev->dev.of_node;
  if (np) {
    ret = of_i2c_gpio_get_pins(np, &sda_pin, &scl_pin);
    if (ret) return ret;
  } else {
    // Without a device tree node the pins can only come from platform data.
    if (!dev_get_platdata(&pdev->dev)) return -ENXIO;
    const i2c_gpio_pdata *p = (const i2c_gpio_pdata *)dev_get_platdata(&pdev->dev);
    sda_pin = p->sda_pin;
    scl_pin = p->scl_pin;
  }
  // A controller that is not there yet answers -EINVAL: try again later.
  ret = devm_gpio_request(&pdev->dev, sda_pin, "sda");
  if (ret) return ret == -EINVAL ? -EPROBE_DEFER : ret;
  ret = devm_gpio_request(&pdev->dev, scl_pin, "scl");
  if (ret) return ret == -EINVAL ? -EPROBE_DEFER : ret;

  // The zeroed memory matters: callbacks not set below, such as pre_xfer, post_xfer and sometimes
  // getscl, stay null, and the algorithm tests for that.
  i2c_gpio_private_data *priv = (i2c_gpio_private_data *)devm_kzalloc(&pdev->dev, sizeof *priv, GFP_KERNEL);
  if (!priv) return -ENOMEM;
  i2c_adapter *adap = &priv->adap;
  i2c_bit_lines *bit_data = &priv->bit_data;
  i2c_gpio_pdata *pdata = &priv->pdata;
  if (np) {
    pdata->sda_pin = sda_pin;
    pdata->scl_pin = scl_pin;
    of_i2c_gpio_get_props(np, pdata);
  } else {
    memcpy(pdata, dev_get_platdata(&pdev->dev), sizeof *pdata);
  }

  // An open-drain pin can stay an output, because writing 1 just releases the line. Either branch
  // leaves SDA released, as an idle bus needs.
  if (pdata->sda_is_open_drain) {
    (void)gpio_direction_output(pdata->sda_pin, 1);
    bit_data->setsda = i2c_gpio_setsda_val;
  } else {
    (void)gpio_direction_input(pdata->sda_pin);
    bit_data->setsda = i2c_gpio_setsda_dir;
  }
  // An output-only clock is written as a plain value as well, since it is never turned into an
  // input.
  if (pdata->scl_is_open_drain || pdata->scl_is_output_only) {
    (void)gpio_direction_output(pdata->scl_pin, 1);
    bit_data->setscl = i2c_gpio_setscl_val;
  } else {
    (void)gpio_direction_input(pdata->scl_pin);
    bit_data->setscl = i2c_gpio_setscl_dir;
  }
  // Leaving getscl null tells the algorithm not to wait for slaves that stretch the clock.
  if (!pdata->scl_is_output_only) bit_data->getscl = i2c_gpio_getscl;
  bit_data->getsda = i2c_gpio_getsda;

  // The value is half a clock period in microseconds: 5 low plus 5 high make 10 us, or 100 kHz. A
  // clock that cannot be read defaults to ten times slower, giving slaves more time.
  if (pdata->udelay)
    bit_data->udelay = pdata->udelay;
  else if (pdata->scl_is_output_only)
    bit_data->udelay = 50;  // 10 kHz
  else
    bit_data->udelay = 5;  // 100 kHz
  // Counted in jiffies, so platform data must supply jiffies too; the device tree value was
  // converted from milliseconds.
  bit_data->timeout = pdata->timeout ? pdata->timeout : HZ / 10;  // 100 ms
  bit_data->data = pdata;

  adap->owner = nullptr;
  if (np)
    strscpy(adap->name, dev_name(&pdev->dev), sizeof adap->name);
  else
    snprintf(adap->name, sizeof adap->name, "i2c-gpio%d", pdev->id);
  adap->algo_data = bit_data;
  adap->class_ = I2C_CLASS_HWMON | I2C_CLASS_SPD;
  adap->dev.parent = &pdev->dev;
  adap->dev.of_node = np;
  adap->nr = pdev->id;
  // Everything the callbacks use has to be in place by now, because this may test the lines and
  // lets transfers begin.
  ret = i2c_bit_add_numbered_bus(adap);
  if (ret) return ret;
  platform_set_drvdata(pdev, priv);
  dev_info(&pdev->dev, "using pins %u (SDA) and %u (SCL%s)\n", pdata->sda_pin, pdata->scl_pin,
           pdata->scl_is_output_only ? ", no clock stretching" : "");
  return 0;
}

int i2c_gpio_remove(platform_device *pdev) {
  i2c_gpio_private_data *priv = (i2c_gpio_private_data *)platform_get_drvdata(pdev);
  // Must come first: the pins and priv are device-managed and go away once this function has
  // returned.
  i2c_del_adapter(&priv->adap);
  return 0;
}

constinit const of_match_entry i2c_gpio_dt_ids[] = {
    {"", "", "i2c-gpio", nullptr},
    {"", "", "", nullptr},
};

platform_driver i2c_gpio_driver = {
    .probe = i2c_gpio_probe,
    .remove = i2c_gpio_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "i2c-gpio", .of_match_table = i2c_gpio_dt_ids},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init i2c_gpio_init() {
  int ret = platform_driver_register(&i2c_gpio_driver);
  if (ret) pr_err("i2c-gpio: probe failed: %d\n", ret);
  return ret;
}

}  // namespace

// Registers at subsystem level, ahead of ordinary device initcalls, so that the bus can be there
// early for drivers that depend on it.
subsys_initcall(i2c_gpio_init);
