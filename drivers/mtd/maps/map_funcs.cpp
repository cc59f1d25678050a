// The plain map accessors: 16-bit loads and stores into the mapped window.
#include <veska/bug.h>
#include <veska/mtd_map.h>
#include <veska/string.h>

namespace {

// Implements a map's accessors as direct loads and stores at an offset from its virtual address,
// which must already be set. Single words are volatile 16-bit accesses, so repeated status reads
// really reach the chip, while block copies go byte by byte and need no alignment.
map_word simple_map_read(flash_map *map, unsigned long ofs) {
  return *reinterpret_cast<volatile u16 *>(static_cast<u8 *>(map->virt) + ofs);
}

void simple_map_write(flash_map *map, map_word w, unsigned long ofs) {
  *reinterpret_cast<volatile u16 *>(static_cast<u8 *>(map->virt) + ofs) = w;
  // The command must reach the chip before anything that follows.
  __asm__ __volatile__("sync" ::: "memory");
}

void simple_map_copy_from(flash_map *map, void *to, unsigned long from, size_t len) {
  // A cached mapping is preferred for bulk reads when the map has one.
  const volatile u8 *src = static_cast<const u8 *>(map->cached ? map->cached : map->virt) + from;
  u8 *dst = static_cast<u8 *>(to);
  for (size_t i = 0; i < len; i++) dst[i] = src[i];
}

void simple_map_copy_to(flash_map *map, unsigned long to, const void *from, size_t len) {
  volatile u8 *dst = static_cast<u8 *>(map->virt) + to;
  const u8 *src = static_cast<const u8 *>(from);
  for (size_t i = 0; i < len; i++) dst[i] = src[i];
}

}  // namespace

void simple_map_init(flash_map *map) {
  // The word accessors are fixed at 16 bits, so another width is a caller's mistake;
  // of_flash_probe checks it before calling.
  BUG_ON(map->bankwidth != MAP_BANKWIDTH);
  map->read = simple_map_read;
  map->write = simple_map_write;
  map->copy_from = simple_map_copy_from;
  map->copy_to = simple_map_copy_to;
}
