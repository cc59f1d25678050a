// "leds-gpio": one LED per GPIO line, described by platform data or by a
// "gpio-leds" device-tree node with one child per LED.
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/leds.h>
#include <veska/of.h>
#include <veska/platform_data/leds-gpio.h>
#include <veska/platform_device.h>
#include <veska/string.h>

namespace {

using gpio_blink_fn = int (*)(gpio_desc *desc, int state, unsigned long *delay_on, unsigned long *delay_off);

struct gpio_led_data {
  led_classdev cdev;
  gpio_desc *gpiod;  // none: the LED was skipped and has no class device
  work_item work;
  u8 new_level;
  u8 can_sleep;  // the line's chip sleeps: levels go out from the work item
  u8 blinking;   // the platform blink operation is in charge
  gpio_blink_fn platform_gpio_blink_set;
};

struct gpio_leds_priv {
  int num_leds;
  gpio_led_data leds[];
};

size_t sizeof_gpio_leds_priv(int num_leds) {
  return sizeof(gpio_leds_priv) + sizeof(gpio_led_data) * (size_t)num_leds;
}

void gpio_led_work(work_item *work) {
  gpio_led_data *led_dat = container_of(work, gpio_led_data, work);
  if (led_dat->blinking) {
    led_dat->platform_gpio_blink_set(led_dat->gpiod, led_dat->new_level, nullptr, nullptr);
    led_dat->blinking = 0;
  } else {
    gpiod_set_value_cansleep(led_dat->gpiod, led_dat->new_level);
  }
}

void gpio_led_set(led_classdev *led_cdev, unsigned value) {
  gpio_led_data *led_dat = container_of(led_cdev, gpio_led_data, cdev);
  int level = value != LED_OFF;
  // This runs from the blink timer too: a sleeping chip is only touched
  // from the work item.
  if (led_dat->can_sleep) {
    led_dat->new_level = (u8)level;
    schedule_work(&led_dat->work);
  } else if (led_dat->blinking) {
    led_dat->platform_gpio_blink_set(led_dat->gpiod, level, nullptr, nullptr);
    led_dat->blinking = 0;
  } else {
    gpiod_set_value(led_dat->gpiod, level);
  }
}

int gpio_blink_set(led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off) {
  gpio_led_data *led_dat = container_of(led_cdev, gpio_led_data, cdev);
  led_dat->blinking = 1;
  return led_dat->platform_gpio_blink_set(led_dat->gpiod, 2, delay_on, delay_off);
}

int create_gpio_led(const led_gpio_desc *tmpl, gpio_led_data *led_dat, device *parent,
                    gpio_blink_fn blink_set) {
  led_dat->gpiod = tmpl->gpiod;
  if (!led_dat->gpiod) {
    if (!gpio_is_valid((int)tmpl->gpio)) {
      dev_info(parent, "Skipping unavailable LED gpio %d (%s)\n", (int)tmpl->gpio, tmpl->name);
      return 0;
    }
    unsigned long flags = tmpl->active_low ? GPIOF_ACTIVE_LOW : 0;
    // A request names a direction and a level, and the line takes them at
    // once: the level must be the initial state's, or an active-low LED
    // that starts off would flash on until the state is applied. "keep"
    // must not change the line before it is read, so its request repeats
    // the line's present state.
    if (tmpl->default_state != LEDS_GPIO_DEFSTATE_KEEP) {
      bool on = tmpl->default_state == LEDS_GPIO_DEFSTATE_ON;
      if (on != (tmpl->active_low != 0)) flags |= GPIOF_INIT_HIGH;
    } else {
      gpio_desc *desc = gpio_to_desc(tmpl->gpio);
      if (desc && gpiod_get_direction(desc) == 1)
        flags |= GPIOF_DIR_IN;
      else if (desc && gpiod_get_raw_value_cansleep(desc) > 0)
        flags |= GPIOF_INIT_HIGH;
    }
    int ret = devm_gpio_request_one(parent, tmpl->gpio, flags, tmpl->name);
    if (ret < 0) return ret;
    led_dat->gpiod = gpio_to_desc(tmpl->gpio);
    if (!led_dat->gpiod) return -EINVAL;
  }
  led_dat->cdev.name = tmpl->name;
  led_dat->cdev.default_trigger = tmpl->default_trigger;
  led_dat->can_sleep = (u8)gpiod_cansleep(led_dat->gpiod);
  led_dat->blinking = 0;
  if (blink_set) {
    led_dat->platform_gpio_blink_set = blink_set;
    led_dat->cdev.blink_set = gpio_blink_set;
  }
  led_dat->cdev.brightness_set = gpio_led_set;
  int state;
  if (tmpl->default_state == LEDS_GPIO_DEFSTATE_KEEP)
    state = gpiod_get_value_cansleep(led_dat->gpiod) > 0;
  else
    state = tmpl->default_state == LEDS_GPIO_DEFSTATE_ON;
  led_dat->cdev.brightness = state ? LED_FULL : LED_OFF;
  if (!tmpl->retain_state_suspended) led_dat->cdev.flags |= LED_CORE_SUSPENDRESUME;
  int ret = gpiod_direction_output(led_dat->gpiod, state);
  if (ret < 0) return ret;
  INIT_WORK(&led_dat->work, gpio_led_work);
  return led_classdev_register(parent, &led_dat->cdev);
}

void delete_gpio_led(gpio_led_data *led) {
  if (!led->gpiod) return;
  led_classdev_unregister(&led->cdev);
  cancel_work_sync(&led->work);
}

void delete_all(gpio_leds_priv *priv) {
  for (int i = priv->num_leds - 1; i >= 0; i--) delete_gpio_led(&priv->leds[i]);
}

gpio_leds_priv *gpio_leds_create(platform_device *pdev) {
  device *dev = &pdev->dev;
  device_node *np = dev->of_node, *child;
  int count = 0;
  if (np) for_each_available_child_of_node(np, child) count++;
  if (!count) return ERR_PTR(-ENODEV);
  gpio_leds_priv *priv = (gpio_leds_priv *)devm_kzalloc(dev, sizeof_gpio_leds_priv(count), GFP_KERNEL);
  if (!priv) return ERR_PTR(-ENOMEM);
  for_each_available_child_of_node(np, child) {
    gpio_led_data *led_dat = &priv->leds[priv->num_leds];
    led_gpio_desc led = {};
    int ret;
    gpio_desc *desc = devm_get_gpiod_from_child(dev, nullptr, of_node_to_fwnode(child));
    if (IS_ERR(desc)) {
      ret = (int)PTR_ERR(desc);
      goto err;
    }
    led.gpiod = desc;
    if (of_property_read_string(child, "label", &led.name) && child->name) led.name = child->name;
    if (!led.name) {
      ret = -EINVAL;
      goto err;
    }
    if (of_property_read_string(child, "veska,default-trigger", &led.default_trigger))
      led.default_trigger = nullptr;
    {
      const char *state = nullptr;
      if (!of_property_read_string(child, "default-state", &state)) {
        if (!strcmp(state, "keep"))
          led.default_state = LEDS_GPIO_DEFSTATE_KEEP;
        else if (!strcmp(state, "on"))
          led.default_state = LEDS_GPIO_DEFSTATE_ON;
        else
          led.default_state = LEDS_GPIO_DEFSTATE_OFF;
      }
    }
    if (of_property_read_bool(child, "retain-state-suspended")) led.retain_state_suspended = 1;
    ret = create_gpio_led(&led, led_dat, dev, nullptr);
    if (ret < 0) goto err;
    led_dat->cdev.dev->of_node = child;
    priv->num_leds++;
    continue;
  err:
    delete_all(priv);
    return ERR_PTR(ret);
  }
  return priv;
}

int gpio_led_probe(platform_device *pdev) {
  const led_gpio_platform_data *pdata = (const led_gpio_platform_data *)dev_get_platdata(&pdev->dev);
  gpio_leds_priv *priv;
  if (pdata && pdata->num_leds) {
    priv = (gpio_leds_priv *)devm_kzalloc(&pdev->dev, sizeof_gpio_leds_priv(pdata->num_leds), GFP_KERNEL);
    if (!priv) return -ENOMEM;
    priv->num_leds = pdata->num_leds;
    for (int i = 0; i < priv->num_leds; i++) {
      int ret = create_gpio_led(&pdata->leds[i], &priv->leds[i], &pdev->dev, pdata->gpio_blink_set);
      if (ret < 0) {
        // Only the LEDs before this one exist.
        for (i = i - 1; i >= 0; i--) delete_gpio_led(&priv->leds[i]);
        return ret;
      }
    }
  } else {
    priv = gpio_leds_create(pdev);
    if (IS_ERR(priv)) return (int)PTR_ERR(priv);
  }
  platform_set_drvdata(pdev, priv);
  return 0;
}

int gpio_led_remove(platform_device *pdev) {
  delete_all((gpio_leds_priv *)platform_get_drvdata(pdev));
  return 0;
}

void gpio_led_shutdown(platform_device *pdev) {
  gpio_leds_priv *priv = (gpio_leds_priv *)platform_get_drvdata(pdev);
  if (!priv) return;
  for (int i = 0; i < priv->num_leds; i++) {
    gpio_led_data *led = &priv->leds[i];
    if (led->gpiod) gpio_led_set(&led->cdev, LED_OFF);
  }
}

constinit const of_match_entry of_gpio_leds_match[] = {
    {.name = "", .type = "", .compatible = "gpio-leds", .data = nullptr},
    {},
};

platform_driver gpio_led_driver = {
    .probe = gpio_led_probe,
    .remove = gpio_led_remove,
    .shutdown = gpio_led_shutdown,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "leds-gpio", .of_match_table = of_gpio_leds_match},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init gpio_led_init() { return platform_driver_register(&gpio_led_driver); }

}  // namespace
device_initcall(gpio_led_init);
