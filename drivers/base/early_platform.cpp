// Early platform devices: drivers needed before the driver model runs (an
// early console, a timer) probe devices from two start-up lists. The lists
// live only until the platform bus starts, which empties them.
#include "base.h"
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/moduleparam.h>
#include <veska/platform_device.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

LIST_HEAD(early_platform_driver_list);
LIST_HEAD(early_platform_device_list);

// Only these ids are used by the requested-id field besides real ones.
constexpr int EARLY_PLATFORM_ID_UNSET = -2;
constexpr int EARLY_PLATFORM_ID_ERROR = -3;

const char *early_class;

// Runs the early options named after the class being registered.
int early_class_option(char *param, char *value, const char *, void *) {
  if (strcmp(param, early_class) == 0) boot_option_table_early(__setup_start, __setup_end, param, value);
  return 0;
}

platform_device *early_platform_match(early_platform_driver *epdrv, int id) {
  platform_device *pd;
  list_for_each_entry(pd, &early_platform_device_list, dev.devres_head) {
    if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id == id) return pd;
  }
  return nullptr;
}

bool early_platform_left(early_platform_driver *epdrv, int id) {
  platform_device *pd;
  list_for_each_entry(pd, &early_platform_device_list, dev.devres_head) {
    if (platform_bus_type.match(&pd->dev, &epdrv->pdrv->driver) && pd->id >= id) return true;
  }
  return false;
}

int early_platform_driver_probe_id(const char *class_str, int id, int nr_probe) {
  int n = 0;
  bool left = false;
  early_platform_driver *epdrv;
  list_for_each_entry(epdrv, &early_platform_driver_list, list) {
    if (strcmp(class_str, epdrv->class_str)) continue;
    int match_id;
    if (id == -2) {
      match_id = epdrv->requested_id;
      left = true;
    } else {
      match_id = id;
      left |= early_platform_left(epdrv, id);
      // The first pass already probed the requested one.
      if (epdrv->requested_id == id) match_id = EARLY_PLATFORM_ID_UNSET;
    }
    platform_device *match = nullptr;
    switch (match_id) {
      case EARLY_PLATFORM_ID_ERROR:
        printk(KERN_WARNING "%s: unable to parse %s parameter\n", class_str, epdrv->pdrv->driver.name);
        [[fallthrough]];
      case EARLY_PLATFORM_ID_UNSET:
        break;
      default:
        match = early_platform_match(epdrv, match_id);
    }
    if (!match) continue;
    // The name is set here: the device's own naming comes later.
    if (!match->dev.init_name && slab_ready()) {
      if (match->id != -1)
        match->dev.init_name = kasprintf(GFP_KERNEL, "%s.%d", match->name, match->id);
      else
        match->dev.init_name = kasprintf(GFP_KERNEL, "%s", match->name);
      if (!match->dev.init_name) return -ENOMEM;
    }
    if (epdrv->pdrv->probe(match))
      printk(KERN_WARNING "%s: unable to probe %s early.\n", class_str, match->name);
    else
      n++;
    if (n >= nr_probe) break;
  }
  return left ? n : -ENODEV;
}

}  // namespace

int early_platform_driver_register(early_platform_driver *epdrv, char *buf) {
  // The record may be registered again from the option: join only once.
  if (!epdrv->list.next) {
    INIT_LIST_HEAD(&epdrv->list);
    list_add_tail(&epdrv->list, &early_platform_driver_list);
  }
  // An option naming this driver moves it to the front and may request an
  // instance ("name.3") and carry driver options after a comma.
  size_t n = strlen(epdrv->pdrv->driver.name);
  if (buf && !strncmp(buf, epdrv->pdrv->driver.name, n)) {
    list_move(&epdrv->list, &early_platform_driver_list);
    char *tmp = buf + n;
    if (!*tmp || *tmp == ',') {
      epdrv->requested_id = -1;
    } else if (*tmp == '.' && tmp[1] >= '0' && tmp[1] <= '9') {
      char *end;
      epdrv->requested_id = (int)simple_strtoul(tmp + 1, &end, 10);
      tmp = end;
      while (*tmp && *tmp != ',') tmp++;
    } else {
      epdrv->requested_id = EARLY_PLATFORM_ID_ERROR;
      tmp = nullptr;
    }
    if (tmp && *tmp == ',' && epdrv->buffer) strlcpy(epdrv->buffer, tmp + 1, epdrv->bufsize);
  }
  return 0;
}

void early_platform_add_devices(platform_device **devs, int num) {
  for (int i = 0; i < num; i++) {
    device *dev = &devs[i]->dev;
    if (!dev->devres_head.next) {
      dev->power = {};
      INIT_LIST_HEAD(&dev->devres_head);
      list_add_tail(&dev->devres_head, &early_platform_device_list);
    }
  }
}

void early_platform_driver_register_all(const char *class_str) {
  // The drivers of a class register themselves from their early options.
  char *copy = kstrdup(saved_cmdline ? saved_cmdline : "", GFP_KERNEL);
  if (!copy) return;
  early_class = class_str;
  (void)param_parse_string("early options", copy, nullptr, 0, 0, 0, nullptr, early_class_option);
  early_class = nullptr;
  kfree(copy);
}

int early_platform_driver_probe(const char *class_str, int nr_probe, int user_only) {
  int n = 0;
  for (int i = -2; n < nr_probe; i++) {
    int k = early_platform_driver_probe_id(class_str, i, nr_probe - n);
    if (k < 0) break;
    n += k;
    if (user_only) break;
  }
  return n;
}

void early_platform_cleanup() {
  platform_device *pd, *pd2;
  list_for_each_entry_safe(pd, pd2, &early_platform_device_list, dev.devres_head) {
    list_del(&pd->dev.devres_head);
    memset(&pd->dev.devres_head, 0, sizeof(pd->dev.devres_head));
  }
}
