// The chip-driver registry: map drivers ask for a probe by name.
#include <veska/module.h>
#include <veska/mtd_map.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {
// Newest first; changed only at start-up.
constinit list_head chip_drvs_list = LIST_HEAD_INIT(chip_drvs_list);

bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

mtd_chip_driver *get_mtd_chip_driver(const char *name) {
  mtd_chip_driver *d;
  list_for_each_entry(d, &chip_drvs_list, list) {
    if (strcmp(d->name, name) == 0) return owner_get(d->owner) ? d : nullptr;
  }
  return nullptr;
}
}  // namespace

void register_mtd_chip_driver(mtd_chip_driver *drv) { list_add(&drv->list, &chip_drvs_list); }
void unregister_mtd_chip_driver(mtd_chip_driver *drv) { list_del(&drv->list); }

mtd_device *do_map_probe(const char *name, flash_map *map) {
  // No chip driver comes as a loadable module here: one that is not
  // registered cannot be probed.
  mtd_chip_driver *drv = get_mtd_chip_driver(name);
  if (!drv) return nullptr;
  mtd_device *ret = drv->probe(map);
  owner_put(drv->owner);
  return ret;
}

void map_destroy(mtd_device *mtd) {
  auto *map = static_cast<flash_map *>(mtd->priv);
  if (map->fldrv && map->fldrv->destroy) map->fldrv->destroy(mtd);
  if (map->fldrv) owner_put(map->fldrv->owner);
  kfree(mtd);
}
