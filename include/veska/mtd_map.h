// Flash behind a memory window: the map (window, bus width, accessors) the
// chip drivers work through, and the chip-driver registry that probes a
// map by name ("cfi_probe").
#pragma once
#include <veska/list.h>
#include <veska/mtd.h>
#include <veska/types.h>

struct device_node;
struct module;

// A bus word of this system's only bank width (one 16-bit word).
using map_word = u16;
constexpr unsigned MAP_BANKWIDTH = 2;

// Bus byte orders.
constexpr int CFI_HOST_ENDIAN = 1, CFI_LITTLE_ENDIAN = 2, CFI_BIG_ENDIAN = 3;

constexpr u32 NO_XIP = ~0U;  // physical address of a map that must not be exposed

struct flash_map {
  const char *name;
  u32 size;
  u32 phys;
  void *virt;
  void *cached;
  int swap;
  int bankwidth;
  map_word (*read)(flash_map *map, unsigned long ofs);
  void (*copy_from)(flash_map *map, void *to, unsigned long from, size_t len);
  void (*write)(flash_map *map, map_word w, unsigned long ofs);
  void (*copy_to)(flash_map *map, unsigned long to, const void *from, size_t len);
  void (*inval_cache)(flash_map *map, unsigned long from, size_t len);
  void (*set_vpp)(flash_map *map, int on);
  unsigned long pfow_base;
  unsigned long map_priv_1;
  unsigned long map_priv_2;
  device_node *of_node;
  void *fldrv_priv;
  struct mtd_chip_driver *fldrv;
};

// The plain accessors; only bank width 2.
void simple_map_init(flash_map *map);

static inline map_word map_read(flash_map *map, unsigned long ofs) { return map->read(map, ofs); }
static inline void map_write(flash_map *map, map_word w, unsigned long ofs) { map->write(map, w, ofs); }
static inline void map_copy_from(flash_map *map, void *to, unsigned long from, size_t len) {
  map->copy_from(map, to, from, len);
}
static inline void map_copy_to(flash_map *map, unsigned long to, const void *from, size_t len) {
  map->copy_to(map, to, from, len);
}
static inline void inline_map_inval(flash_map *map, unsigned long from, size_t len) {
  if (map->inval_cache) map->inval_cache(map, from, len);
}
static inline void map_vpp(flash_map *map, int on) {
  if (map->set_vpp) map->set_vpp(map, on);
}

struct mtd_chip_driver {
  mtd_device *(*probe)(flash_map *map);
  void (*destroy)(mtd_device *mtd);
  module *owner;
  const char *name;
  list_head list;
};

void register_mtd_chip_driver(mtd_chip_driver *drv);
void unregister_mtd_chip_driver(mtd_chip_driver *drv);
mtd_device *do_map_probe(const char *name, flash_map *map);
void map_destroy(mtd_device *mtd);
