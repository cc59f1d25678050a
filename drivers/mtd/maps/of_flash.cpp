// "of-flash": parallel NOR described by the device tree, one map per "reg"
// tuple, probed with the chip driver the compatible names and joined into
// one device.
#include <veska/devm_io.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/mtd_map.h>
#include <veska/of.h>
#include <veska/of_address.h>
#include <veska/of_platform.h>
#include <veska/platform_device.h>
#include <veska/slab.h>
#include <veska/string.h>

#include <mips/io.h>

namespace {

// Brings up parallel flash listed in the device tree. For each "reg" tuple of_flash_probe claims
// the memory region, maps it, sets up the accessors and asks the chip driver for a device; a
// single device is used as it is, several are joined, and the result is registered with its
// partitions. The state hangs off the platform device, and of_flash_remove takes it down again,
// both on unbinding and when the probe fails.
struct of_flash_list {
  flash_map map;
  resource *res;
  mtd_device *mtd;
};

struct of_flash_state {
  // This is either the one chip's own device or a concatenation of several, and of_flash_remove
  // tells them apart by comparing it with list[0].mtd.
  mtd_device *cmtd;
  // Counts the entries that have a device. It splits the cleanup of a failed probe:
  // of_flash_remove handles the entries below it, the probe's error path those from it upwards.
  int list_size;
  of_flash_list list[];
};

// Serves as a marker compared by address in of_flash_probe, so the match table has to point at
// this very array.
constexpr char kObsolete[] = "obsolete";

int of_flash_remove(platform_device *dev) {
  auto *info = static_cast<of_flash_state *>(platform_get_drvdata(dev));
  if (!info) return 0;
  platform_set_drvdata(dev, nullptr);
  if (info->cmtd) {
    (void)mtd_device_unregister(info->cmtd);
    // A single chip's device is not a concatenation, and the loop below destroys it, so it must be
    // skipped here.
    if (info->cmtd != info->list[0].mtd) mtd_concat_destroy(info->cmtd);
  }
  for (int i = 0; i < info->list_size; i++) {
    // The joined device goes before its parts, and each chip's device before the window it works
    // through.
    if (info->list[i].mtd) map_destroy(info->list[i].mtd);
    if (info->list[i].map.virt) iounmap(info->list[i].map.virt);
    if (info->list[i].res) {
      release_mem_region(info->list[i].res->start, resource_size(info->list[i].res));
    }
  }
  return 0;
}

mtd_device *obsolete_probe(platform_device *dev, flash_map *map) {
  device_node *dp = dev->dev.of_node;
  dev_warn(&dev->dev, "Device tree uses obsolete \"direct-mapped\" flash binding\n");
  const char *of_probe = static_cast<const char *>(of_get_property(dp, "probe-type", nullptr));
  if (!of_probe) {
    static constexpr const char *types[] = {"cfi_probe", "jedec_probe", "map_rom"};
    for (const char *t : types) {
      // The first driver that recognises the chip wins. do_map_probe gives null for a name that is
      // not registered, so such a name is just passed over.
      if (mtd_device *mtd = do_map_probe(t, map)) return mtd;
    }
    return nullptr;
  }
  if (strcmp(of_probe, "CFI") == 0) return do_map_probe("cfi_probe", map);
  if (strcmp(of_probe, "JEDEC") == 0) return do_map_probe("jedec_probe", map);
  if (strcmp(of_probe, "ROM") != 0)
    dev_warn(&dev->dev, "obsolete_probe: don't know probe type '%s', mapping as rom\n", of_probe);
  // "ROM" and unknown types both end here; only the unknown ones are warned about.
  return do_map_probe("map_rom", map);
}

constinit const char *const part_probe_types_def[] = {"cmdlinepart", "RedBoot", "ofpart", "ofoldpart", nullptr};

int of_flash_probe(platform_device *dev);

// The data column holds the chip driver name handed to do_map_probe, except for "direct-mapped",
// whose marker selects obsolete_probe.
constinit const of_match_entry of_flash_match[] = {
    {.name = "", .type = "", .compatible = "cfi-flash", .data = "cfi_probe"},
    {.name = "", .type = "", .compatible = "jedec-flash", .data = "jedec_probe"},
    {.name = "", .type = "", .compatible = "mtd-ram", .data = "map_ram"},
    {.name = "", .type = "", .compatible = "mtd-rom", .data = "map_rom"},
    {.name = "", .type = "rom", .compatible = "direct-mapped", .data = kObsolete},
    {.name = "", .type = "", .compatible = "", .data = nullptr},
};

int of_flash_probe(platform_device *dev) {
  device_node *dp = dev->dev.of_node;
  const of_match_entry *match = of_match_device(of_flash_match, &dev->dev);
  if (!match) return -EINVAL;
  const char *probe_type = static_cast<const char *>(match->data);
  // A cell is four bytes, so one address cell and one size cell make an 8-byte tuple, and a
  // 16-byte "reg" describes two maps.
  int reg_tuple_size = (of_n_addr_cells(dp) + of_n_size_cells(dp)) * 4;
  const char *mtd_name = static_cast<const char *>(of_get_property(dp, "veska,mtd-name", nullptr));
  int err = -ENXIO;
  int count;
  const void *reg = of_get_property(dp, "reg", &count);
  if (!reg || count % reg_tuple_size != 0) {
    dev_err(&dev->dev, "Malformed reg property on %s\n", of_node_full_name(dp));
    return -EINVAL;
  }
  count /= reg_tuple_size;
  bool map_indirect = of_property_read_bool(dp, "no-unaligned-direct-access");
  size_t sz = sizeof(of_flash_state) + sizeof(of_flash_list) * (size_t)count;
  auto *info = static_cast<of_flash_state *>(devm_kzalloc(&dev->dev, sz, GFP_KERNEL));
  if (!info) return -ENOMEM;
  // The state is attached before anything can fail further down, because of_flash_remove, called
  // on the error path, finds it there.
  platform_set_drvdata(dev, info);
  auto **mtd_list = static_cast<mtd_device **>(kzalloc(sizeof(mtd_device *) * (size_t)count, GFP_KERNEL));
  if (!mtd_list) {
    err = -ENOMEM;
    goto err_flash_remove;
  }
  for (int i = 0; i < count; i++) {
    resource res = {};
    if (of_address_to_resource(dp, i, &res)) continue;  // a tuple that does not translate
    // err is set ahead of each step that may fail, so that the jump to err_out returns the code
    // fitting that step.
    err = -EBUSY;
    info->list[i].res = request_mem_region(res.start, resource_size(&res), dev_name(&dev->dev));
    if (!info->list[i].res) goto err_out;
    err = -ENXIO;
    u32 width;
    if (of_property_read_u32(dp, "bank-width", &width)) {
      dev_err(&dev->dev, "Can't get bank width from device tree\n");
      goto err_out;
    }
    flash_map *map = &info->list[i].map;
    map->name = mtd_name ? mtd_name : dev_name(&dev->dev);
    map->phys = (u32)res.start;
    map->size = (u32)resource_size(&res);
    map->bankwidth = (int)width;
    map->of_node = dp;
    err = -ENOMEM;
    map->virt = ioremap(map->phys, map->size);
    if (!map->virt) {
      dev_err(&dev->dev, "Failed to ioremap() flash region\n");
      goto err_out;
    }
    // This has to come before simple_map_init, which would stop the kernel with BUG_ON on another
    // width.
    if (map->bankwidth != MAP_BANKWIDTH) {
      // Only 16-bit banks exist on these boards.
      dev_err(&dev->dev, "unsupported bank width %d\n", map->bankwidth);
      err = -EINVAL;
      goto err_out;
    }
    simple_map_init(map);
    // This overwrites the physical address, so it must follow the ioremap above. Releasing the
    // region later uses res and is not affected.
    if (map_indirect) map->phys = NO_XIP;
    if (probe_type == kObsolete) {
      info->list[i].mtd = obsolete_probe(dev, map);
    } else {
      info->list[i].mtd = do_map_probe(probe_type, map);
      if (!info->list[i].mtd) {
        dev_warn(&dev->dev, "do_map_probe() failed for type %s\n", probe_type);
        // If the named driver finds nothing, the window is tried as plain ROM before the probe
        // gives up.
        info->list[i].mtd = do_map_probe("map_rom", map);
      }
    }
    mtd_list[i] = info->list[i].mtd;
    err = -ENXIO;
    if (!info->list[i].mtd) {
      dev_err(&dev->dev, "do_map_probe() failed\n");
      goto err_out;
    }
    // Counted only once a device exists, so an entry that failed halfway stays with the error path
    // below.
    info->list_size++;
    info->list[i].mtd->dev.parent = &dev->dev;
  }
  err = 0;
  info->cmtd = nullptr;
  if (info->list_size == 1) {
    info->cmtd = info->list[0].mtd;
  } else if (info->list_size > 1) {
    info->cmtd = mtd_concat_create(mtd_list, info->list_size, dev_name(&dev->dev));
  }
  // Covers both no device found at all and a failed concatenation.
  if (!info->cmtd) err = -ENXIO;
  if (err) goto err_out;
  {
    mtd_parser_hints hints = {.origin = 0, .of_node = dp};
    (void)mtd_device_parse_register(info->cmtd, part_probe_types_def, &hints, nullptr, 0);
  }
  kfree(mtd_list);
  return 0;
err_out:
  kfree(mtd_list);
err_flash_remove:
  // Entries past the count of devices found still own their mapping.
  for (int i = info->list_size; i < count; i++) {
    if (info->list[i].mtd) map_destroy(info->list[i].mtd);
    // The fields are cleared as they are released, so that nothing can release them a second time.
    info->list[i].mtd = nullptr;
    if (info->list[i].map.virt) iounmap(info->list[i].map.virt);
    info->list[i].map.virt = nullptr;
    if (info->list[i].res) {
      release_mem_region(info->list[i].res->start, resource_size(info->list[i].res));
      info->list[i].res = nullptr;
    }
  }
  // Takes care of the entries that were counted and detaches the state from the device.
  of_flash_remove(dev);
  return err;
}

platform_driver of_flash_driver = {
    .probe = of_flash_probe,
    .remove = of_flash_remove,
    .driver = {.name = "of-flash", .of_match_table = of_flash_match},
};

int of_flash_init() { return __platform_driver_register(&of_flash_driver, nullptr); }

}  // namespace

device_initcall(of_flash_init);
