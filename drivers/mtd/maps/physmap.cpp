// "physmap-flash": parallel NOR described by board code, up to four memory
// ranges, each probed as a map and joined into one device.
#include <veska/devm_io.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/irqflags.h>
#include <veska/mtd_map.h>
#include <veska/platform_data/physmap.h>
#include <veska/platform_device.h>
#include <veska/slab.h>

namespace {

// Probe walks the memory resources: each is reserved, mapped, given accessors and handed to a chip
// probe, and the resulting devices are registered as one. The state hangs off the platform device,
// and every map carries that device in map_priv_1, which is how the accessors and the set_vpp
// callback get back to the board data. Once the state is allocated, a failing probe leaves through
// the remove function, which undoes whatever has been built so far.
constexpr int MAX_RESOURCES = 4;

// Allocated zeroed, so a null pointer means that step was not reached; remove relies on this to
// undo a half-finished probe.
struct physmap_state {
  mtd_device *mtd[MAX_RESOURCES];
  // Equal to mtd[0] for a single range, otherwise a concatenation built over the entries of mtd.
  mtd_device *cmtd;
  flash_map map[MAX_RESOURCES];
  // One count for all maps of the device, because the board's set_vpp hook acts on the whole
  // platform device.
  int vpp_refcnt;
};

// Valid only once probe has stored the device in map_priv_1, so that store has to come before any
// accessor or callback can run.
platform_device *pdev_of(flash_map *map) { return reinterpret_cast<platform_device *>(map->map_priv_1); }
physmap_board_data *pdata_of(flash_map *map) {
  return static_cast<physmap_board_data *>(dev_get_platdata(&pdev_of(map)->dev));
}

// Board hooks that serialise the flash bus with its other users.
map_word locked_read(flash_map *map, unsigned long ofs);
void locked_write(flash_map *map, map_word w, unsigned long ofs);
void locked_copy_from(flash_map *map, void *to, unsigned long from, size_t len);
void locked_copy_to(flash_map *map, unsigned long to, const void *from, size_t len);

struct plain_ops {
  decltype(flash_map::read) read;
  decltype(flash_map::write) write;
  decltype(flash_map::copy_from) copy_from;
  decltype(flash_map::copy_to) copy_to;
};
// The plain accessors the locked ones wrap (the same for every map).
constinit plain_ops plain = {nullptr, nullptr, nullptr, nullptr};

// Installed only when the board supplies both lock and unlock, hence no null checks here.
map_word locked_read(flash_map *map, unsigned long ofs) {
  physmap_board_data *d = pdata_of(map);
  d->lock(pdev_of(map));
  map_word w = plain.read(map, ofs);
  d->unlock(pdev_of(map));
  return w;
}
void locked_write(flash_map *map, map_word w, unsigned long ofs) {
  physmap_board_data *d = pdata_of(map);
  d->lock(pdev_of(map));
  plain.write(map, w, ofs);
  d->unlock(pdev_of(map));
}
// The bus stays locked for the whole copy, so its other users wait until all len bytes are
// through.
void locked_copy_from(flash_map *map, void *to, unsigned long from, size_t len) {
  physmap_board_data *d = pdata_of(map);
  d->lock(pdev_of(map));
  plain.copy_from(map, to, from, len);
  d->unlock(pdev_of(map));
}
void locked_copy_to(flash_map *map, unsigned long to, const void *from, size_t len) {
  physmap_board_data *d = pdata_of(map);
  d->lock(pdev_of(map));
  plain.copy_to(map, to, from, len);
  d->unlock(pdev_of(map));
}

// Requests nest: on, on, off, off moves the count 1, 2, 1, 0, and the hook is called only at the
// first and the last step.
void physmap_set_vpp(flash_map *map, int on) {
  platform_device *pdev = pdev_of(map);
  physmap_board_data *d = pdata_of(map);
  if (!d->set_vpp) return;
  auto *info = static_cast<physmap_state *>(platform_get_drvdata(pdev));
  // With interrupts off, a local interrupt handler cannot change the count between the update and
  // the hook call that depends on it.
  irq_save_guard g;
  if (on) {
    if (++info->vpp_refcnt == 1) d->set_vpp(pdev, 1);
  } else {
    if (--info->vpp_refcnt == 0) d->set_vpp(pdev, 0);
  }
}

int physmap_flash_remove(platform_device *dev) {
  auto *info = static_cast<physmap_state *>(platform_get_drvdata(dev));
  // Probe sets the driver data only after the board's init succeeded, so a failed init ends here
  // and exit is not called for it.
  if (!info) return 0;
  auto *d = static_cast<physmap_board_data *>(dev_get_platdata(&dev->dev));
  if (info->cmtd) {
    (void)mtd_device_unregister(info->cmtd);
    // The concatenation goes before the devices it refers to. With a single range cmtd is mtd[0],
    // which the loop below destroys, so destroying it here too would free it twice.
    if (info->cmtd != info->mtd[0]) mtd_concat_destroy(info->cmtd);
  }
  for (int i = 0; i < MAX_RESOURCES; i++) {
    if (info->mtd[i]) map_destroy(info->mtd[i]);
  }
  if (d->exit) d->exit(dev);
  return 0;
}

// Tried in this order when the board names no probe type; the first that finds a chip wins.
constinit const char *const rom_probe_types[] = {"cfi_probe", "jedec_probe", "qinfo_probe", "map_rom", nullptr};
constinit const char *const part_probe_types[] = {"cmdlinepart", "RedBoot", "afs", nullptr};

int physmap_flash_probe(platform_device *dev) {
  auto *d = static_cast<physmap_board_data *>(dev_get_platdata(&dev->dev));
  if (!d) return -ENODEV;
  auto *info = static_cast<physmap_state *>(devm_kzalloc(&dev->dev, sizeof(physmap_state), GFP_KERNEL));
  if (!info) return -ENOMEM;
  int err = 0;
  if (d->init) {
    err = d->init(dev);
    if (err) goto err_out;
  }
  // Has to precede the chip probes: physmap_set_vpp fetches its count from here.
  platform_set_drvdata(dev, info);
  {
    int devices_found = 0;
    // num_resources counts resources of every type, the lookup only memory ones, so the loop also
    // ends at the first missing range. With six memory ranges only the first four are used.
    for (int i = 0; i < (int)dev->num_resources && i < MAX_RESOURCES; i++) {
      resource *res = platform_get_resource(dev, IORESOURCE_MEM, (unsigned)i);
      if (!res) break;
      pr_notice("physmap platform flash device: %.8llx at %.8llx\n", (unsigned long long)resource_size(res),
                (unsigned long long)res->start);
      if (!devm_request_mem_region(&dev->dev, res->start, resource_size(res), dev_name(&dev->dev))) {
        dev_err(&dev->dev, "Could not reserve memory region\n");
        err = -ENOMEM;
        goto err_out;
      }
      flash_map *map = &info->map[i];
      map->name = dev_name(&dev->dev);
      map->phys = (u32)res->start;
      map->size = (u32)resource_size(res);
      map->bankwidth = (int)d->width;
      map->set_vpp = physmap_set_vpp;
      map->pfow_base = d->pfow_base;
      map->map_priv_1 = reinterpret_cast<unsigned long>(dev);
      map->virt = devm_ioremap(&dev->dev, map->phys, map->size);
      if (!map->virt) {
        dev_err(&dev->dev, "Failed to ioremap flash region\n");
        err = -EIO;
        goto err_out;
      }
      if (map->bankwidth != MAP_BANKWIDTH) {
        // Only 16-bit banks exist on these boards.
        dev_err(&dev->dev, "unsupported bank width %d\n", map->bankwidth);
        err = -EINVAL;
        goto err_out;
      }
      // Sets the plain accessors afresh on each map, so the save below never picks up a locked
      // one; a locked accessor saved in plain would call itself without end.
      simple_map_init(map);
      if (d->lock && d->unlock) {
        plain = {map->read, map->write, map->copy_from, map->copy_to};
        map->read = locked_read;
        map->write = locked_write;
        map->copy_from = locked_copy_from;
        map->copy_to = locked_copy_to;
      }
      if (d->probe_type) {
        info->mtd[i] = do_map_probe(d->probe_type, map);
      } else {
        for (const char *const *t = rom_probe_types; !info->mtd[i] && *t; t++) info->mtd[i] = do_map_probe(*t, map);
      }
      if (!info->mtd[i]) {
        dev_err(&dev->dev, "map_probe failed\n");
        err = -ENXIO;
        goto err_out;
      }
      devices_found++;
      info->mtd[i]->dev.parent = &dev->dev;
    }
    if (devices_found == 1) {
      info->cmtd = info->mtd[0];
    } else if (devices_found > 1) {
      // Any failed range aborts the probe, so the first devices_found entries are filled without
      // gaps.
      info->cmtd = mtd_concat_create(info->mtd, devices_found, dev_name(&dev->dev));
      if (!info->cmtd) {
        err = -ENXIO;
        goto err_out;
      }
    } else {
      err = -ENXIO;
      goto err_out;
    }
  }
  (void)mtd_device_parse_register(info->cmtd, d->part_probe_types ? d->part_probe_types : part_probe_types, nullptr,
                                  d->parts, (int)d->nr_parts);
  return 0;
err_out:
  // Reserved regions, mappings and the state itself are device-managed and are released after this
  // returns.
  physmap_flash_remove(dev);
  return err;
}

platform_driver physmap_flash_driver = {
    .probe = physmap_flash_probe,
    .remove = physmap_flash_remove,
    .driver = {.name = "physmap-flash"},
};

int physmap_init() { return __platform_driver_register(&physmap_flash_driver, nullptr); }

}  // namespace

device_initcall(physmap_init);
