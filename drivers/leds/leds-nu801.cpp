// "leds-nu801": chains of NU801 three-colour LED drivers. Every LED of a
// chain is shifted out on each update, 16 clock periods per LED, so changes
// are gathered for a tick and sent together from a work item.
#include <veska/delay.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/init.h>
#include <veska/leds.h>
#include <veska/of.h>
#include <veska/platform_data/leds-nu801.h>
#include <veska/platform_device.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

struct led_nu801_data;

struct led_nu801_template_data {
  unsigned cki;
  unsigned sdi;
  int lei;
  delayed_work_item work;
  led_nu801_data *led_chain;
  unsigned num_leds;  // three per chip
  const char *device_name;
  const char *name;
  u32 ndelay;
  int pending;  // 1: no update scheduled; each change counts down
};

struct led_nu801_data {
  led_classdev cdev;
  led_nu801_template_data *controller;
  unsigned level;
  char name[24];
};

void *kzalloc_array(size_t n, size_t size) {
  if (size && n > (size_t)-1 / size) return nullptr;
  return kzalloc(n * size, GFP_KERNEL);
}

constexpr const char *default_colors[3] = {"blue", "green", "red"};

void led_nu801_work(work_item *work) {
  led_nu801_template_data *nu801 = container_of(to_delayed_work(work), led_nu801_template_data, work);
  for (unsigned index = 0; index < nu801->num_leds; index++) {
    unsigned brightness = nu801->led_chain[index].level;
    for (int bit = 15; bit >= 0; bit--) {
      // The level in the upper byte, eight zero bits after it.
      int value = bit >= 8 ? (brightness >> (bit - 8)) & 1 : 0;
      gpio_set_value(nu801->sdi, value);
      gpio_set_value(nu801->cki, 1);
      // Without a latch the chain takes its levels from a long clock-high
      // on the very last bit.
      if (nu801->lei < 0 && index == nu801->num_leds - 1 && bit == 0)
        udelay(600);
      else
        ndelay(nu801->ndelay);
      gpio_set_value(nu801->cki, 0);
      ndelay(nu801->ndelay);
    }
  }
  if (nu801->lei >= 0) {
    gpio_set_value((unsigned)nu801->lei, 1);
    ndelay(nu801->ndelay);
    gpio_set_value((unsigned)nu801->lei, 0);
  }
  __atomic_store_n(&nu801->pending, 1, __ATOMIC_RELAXED);
}

void led_nu801_set(led_classdev *cdev, unsigned value) {
  led_nu801_data *led_dat = container_of(cdev, led_nu801_data, cdev);
  led_nu801_template_data *nu801 = led_dat->controller;
  if (led_dat->level == value) return;
  led_dat->level = value;
  // Only the change that brings the count to 0 schedules; the work sends
  // every level as it stands then.
  if (__atomic_sub_fetch(&nu801->pending, 1, __ATOMIC_RELAXED) == 0) schedule_delayed_work(&nu801->work, 1);
}

void release_lines(led_nu801_template_data *nu801) {
  gpio_free(nu801->cki);
  gpio_free(nu801->sdi);
  if (nu801->lei >= 0) gpio_free((unsigned)nu801->lei);
}

int led_nu801_create(led_nu801_template_data *nu801, device *parent, const nu801_chain_template *tmpl) {
  nu801->cki = tmpl->cki;
  nu801->sdi = tmpl->sdi;
  nu801->lei = tmpl->lei;
  nu801->ndelay = tmpl->ndelay;
  nu801->num_leds = tmpl->num_leds * 3;
  nu801->name = tmpl->name;
  nu801->device_name = tmpl->device_name;
  __atomic_store_n(&nu801->pending, 1, __ATOMIC_RELAXED);
  nu801->led_chain = (led_nu801_data *)kzalloc_array(nu801->num_leds, sizeof(led_nu801_data));
  if (!nu801->led_chain) return -ENOMEM;
  int rc = gpio_request(nu801->cki, tmpl->name);
  if (rc < 0) goto err_free_chain;
  rc = gpio_request(nu801->sdi, tmpl->name);
  if (rc < 0) goto err_free_cki;
  if (nu801->lei >= 0) {
    rc = gpio_request((unsigned)nu801->lei, tmpl->name);
    if (rc < 0) goto err_free_sdi;
    rc = gpio_direction_output((unsigned)nu801->lei, 0);
    if (rc < 0) goto err_free_lei;
  }
  rc = gpio_direction_output(nu801->cki, 0);
  if (rc < 0) goto err_free_lei;
  rc = gpio_direction_output(nu801->sdi, 0);
  if (rc < 0) goto err_free_lei;
  // A default trigger sets a level during registration, which schedules
  // the work: it must be ready before the first LED is registered.
  INIT_DELAYED_WORK(&nu801->work, led_nu801_work);
  for (unsigned index = 0; index < nu801->num_leds; index++) {
    led_nu801_data *led_dat = &nu801->led_chain[index];
    unsigned pos = index % 3;
    const char *color = tmpl->led_colors[pos] ? tmpl->led_colors[pos] : default_colors[pos];
    snprintf(led_dat->name, sizeof led_dat->name, "%s:%s:%s%u",
             tmpl->device_name ? tmpl->device_name : "(null)", color, tmpl->name,
             (nu801->num_leds - index - 1) / 3);
    led_dat->cdev.name = led_dat->name;
    led_dat->cdev.brightness_set = led_nu801_set;
    led_dat->cdev.default_trigger = tmpl->default_trigger;
    led_dat->level = tmpl->init_brightness[pos];
    led_dat->controller = nu801;
    rc = led_classdev_register(parent, &led_dat->cdev);
    if (rc < 0) {
      while (index-- > 0) led_classdev_unregister(&nu801->led_chain[index].cdev);
      cancel_delayed_work_sync(&nu801->work);
      goto err_free_lei;
    }
  }
  schedule_delayed_work(&nu801->work, 0);
  return 0;
err_free_lei:
  if (nu801->lei >= 0) gpio_free((unsigned)nu801->lei);
err_free_sdi:
  gpio_free(nu801->sdi);
err_free_cki:
  gpio_free(nu801->cki);
err_free_chain:
  kfree(nu801->led_chain);
  nu801->led_chain = nullptr;
  return rc;
}

void led_nu801_delete(led_nu801_template_data *nu801) {
  led_nu801_data *chain = nu801->led_chain;
  unsigned num_leds = nu801->num_leds;
  nu801->led_chain = nullptr;
  nu801->num_leds = 0;
  cancel_delayed_work_sync(&nu801->work);
  for (unsigned index = 0; index < num_leds; index++) led_classdev_unregister(&chain[index].cdev);
  // Unregistering turns each LED off, which schedules the work again; it
  // must not outlive the chain record.
  cancel_delayed_work_sync(&nu801->work);
  release_lines(nu801);
  kfree(chain);
}

// A device described only in the tree keeps the templates it read, so the
// rest of the probe and the removal see them as platform data.
struct nu801_of_data {
  led_nu801_platform_data pdata;
  nu801_chain_template templates[];
};

unsigned parse_state(const char *state) {
  if (!strncmp(state, "off", 3)) return LED_OFF;
  if (!strncmp(state, "half", 4)) return LED_HALF;
  if (!strncmp(state, "full", 4)) return LED_FULL;
  return 0;
}

led_nu801_platform_data *led_nu801_parse_of(device *dev) {
  device_node *np = dev->of_node, *child;
  unsigned count = 0;
  if (np) for_each_child_of_node(np, child) count++;
  if (!count) return nullptr;
  nu801_of_data *d =
      (nu801_of_data *)devm_kzalloc(dev, sizeof(*d) + count * sizeof(nu801_chain_template), GFP_KERNEL);
  if (!d) return nullptr;
  unsigned i = 0;
  for_each_child_of_node(np, child) {
    nu801_chain_template *t = &d->templates[i++];
    u32 v;
    if (!of_property_read_u32(child, "cki", &v)) t->cki = v;
    if (!of_property_read_u32(child, "sdi", &v)) t->sdi = v;
    t->lei = of_find_property(child, "lei", nullptr) && !of_property_read_u32(child, "lei", &v) ? (int)v : -1;
    if (!of_property_read_u32(child, "ndelay", &v)) t->ndelay = v;
    if (!of_property_read_u32(child, "num_leds", &v)) t->num_leds = v;
    if (of_property_read_string(child, "label", &t->name)) t->name = child->name;
    if (of_property_read_string(child, "default-trigger", &t->default_trigger)) t->default_trigger = nullptr;
    device_node *color;
    int c = 0;
    for_each_child_of_node(child, color) {
      if (c >= 3) break;
      const char *s;
      if (!of_property_read_string(color, "label", &s)) t->led_colors[c] = s;
      if (!of_property_read_string(color, "state", &s)) t->init_brightness[c] = parse_state(s);
      c++;
    }
  }
  d->pdata.num_controllers = count;
  d->pdata.template_ = d->templates;
  return &d->pdata;
}

int led_nu801_probe(platform_device *pdev) {
  const led_nu801_platform_data *pdata = (const led_nu801_platform_data *)dev_get_platdata(&pdev->dev);
  bool from_tree = false;
  if (!pdata || !pdata->num_controllers) {
    if (!pdev->dev.of_node) return -ENODEV;
    pdata = led_nu801_parse_of(&pdev->dev);
    if (!pdata) return -ENODEV;
    pdev->dev.platform_data = (void *)pdata;
    from_tree = true;
  }
  led_nu801_template_data *nu801 =
      (led_nu801_template_data *)kzalloc_array(pdata->num_controllers, sizeof(*nu801));
  if (!nu801) return from_tree ? -ENODEV : -ENOMEM;
  for (unsigned i = 0; i < pdata->num_controllers; i++) {
    int rc = led_nu801_create(&nu801[i], &pdev->dev, &pdata->template_[i]);
    if (rc < 0) {
      while (i-- > 0) led_nu801_delete(&nu801[i]);
      kfree(nu801);
      if (from_tree) pdev->dev.platform_data = nullptr;
      return from_tree ? -ENODEV : rc;
    }
  }
  platform_set_drvdata(pdev, nu801);
  return 0;
}

int led_nu801_remove(platform_device *pdev) {
  const led_nu801_platform_data *pdata = (const led_nu801_platform_data *)dev_get_platdata(&pdev->dev);
  led_nu801_template_data *nu801 = (led_nu801_template_data *)platform_get_drvdata(pdev);
  for (unsigned i = 0; i < pdata->num_controllers; i++) led_nu801_delete(&nu801[i]);
  kfree(nu801);
  return 0;
}

constinit const of_match_entry of_numen_leds_match[] = {
    {.name = "", .type = "", .compatible = "numen,leds-nu801", .data = nullptr},
    {},
};

platform_driver led_nu801_driver = {
    .probe = led_nu801_probe,
    .remove = led_nu801_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "leds-nu801", .of_match_table = of_numen_leds_match},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init led_nu801_init() { return platform_driver_register(&led_nu801_driver); }

}  // namespace
device_initcall(led_nu801_init);
