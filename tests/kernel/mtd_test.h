// A RAM-backed MTD device for the self-tests: NOR semantics (erase sets
// bytes to 0xFF, programming can only clear bits), erases complete at once,
// and counters of what reached the driver.
#pragma once
#include <veska/mmzone.h>
#include <veska/vmalloc.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

struct ram_mtd {
  mtd_device mtd;
  u8 *mem;
  u64 mem_size;  // bytes backed by memory; beyond them reads see erased flash
  int reads, writes, erases, locks, unlocks;
  int noio_writes;  // writes made in a no-I/O section
  int bitflips;  // what each read reports as corrected flips
  loff_t last_ofs;
  u64 last_len;

  static ram_mtd *of(mtd_device *m) { return container_of(m, ram_mtd, mtd); }
  static int read_fn(mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf) {
    ram_mtd *r = of(m);
    r->reads++;
    for (size_t i = 0; i < len; i++) {
      u64 at = (u64)from + i;
      buf[i] = at < r->mem_size ? r->mem[at] : 0xff;
    }
    *retlen = len;
    return r->bitflips;
  }
  static int write_fn(mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
    ram_mtd *r = of(m);
    r->writes++;
    if (current->task_flags & PF_MEMALLOC_NOIO) r->noio_writes++;
    for (size_t i = 0; i < len; i++) {
      u64 at = (u64)to + i;
      if (at >= r->mem_size) return -EIO;
      r->mem[at] &= buf[i];
    }
    *retlen = len;
    return 0;
  }
  static int erase_fn(mtd_device *m, mtd_erase_request *req) {
    ram_mtd *r = of(m);
    r->erases++;
    r->last_ofs = (loff_t)req->addr;
    r->last_len = req->len;
    if (req->addr % m->erasesize || req->len % m->erasesize) return -EINVAL;
    for (u64 at = req->addr; at < req->addr + req->len && at < r->mem_size; at++) r->mem[at] = 0xff;
    req->state = MTD_ERASE_DONE;
    mtd_erase_callback(req);
    return 0;
  }
  static int lock_fn(mtd_device *m, loff_t ofs, u64 len) {
    of(m)->locks++;
    of(m)->last_ofs = ofs;
    of(m)->last_len = len;
    return 0;
  }
  static int unlock_fn(mtd_device *m, loff_t ofs, u64 len) {
    of(m)->unlocks++;
    of(m)->last_ofs = ofs;
    of(m)->last_len = len;
    return 0;
  }

  // Places bytes as a host tool would have written them.
  void put(u64 at, const void *p, size_t n) { memcpy(mem + at, p, n); }
  void put_le32(u64 at, u32 v) {
    for (int i = 0; i < 4; i++) mem[at + i] = (u8)(v >> (8 * i));
  }
  void put_be32(u64 at, u32 v) {
    for (int i = 0; i < 4; i++) mem[at + i] = (u8)(v >> (24 - 8 * i));
  }

  // A device of `size` bytes in `erasesize` blocks, filled with 0xFF.
  bool init(const char *name, u64 size, u32 erasesize, u64 backed = ~0ULL) {
    memset(this, 0, sizeof *this);
    mem_size = backed < size ? backed : size;
    // A small board late in a full run cannot hold a large device beside
    // what the case needs: no device then, and the case skips.
    if ((unsigned long)global_page_state(NR_FREE_PAGES) < (unsigned long)(mem_size >> 12) + 512) return false;
    // Backing of up to several MiB: page by page, not one physical run.
    mem = static_cast<u8 *>(vmalloc((unsigned long)mem_size));
    if (!mem) return false;
    memset(mem, 0xff, (size_t)mem_size);
    mtd.name = name;
    mtd.type = MTD_NORFLASH;
    mtd.flags = MTD_CAP_NORFLASH;
    mtd.size = size;
    mtd.erasesize = erasesize;
    mtd.writesize = 1;
    mtd.writebufsize = 1;
    mtd.read = read_fn;
    mtd.write = write_fn;
    mtd.erase = erase_fn;
    mtd.lock = lock_fn;
    mtd.unlock = unlock_fn;
    return true;
  }
  void fini() {
    vfree(mem);
    mem = nullptr;
  }
};

// Removes the device (and its partitions) if registered, then frees it.
inline void ram_mtd_drop(ram_mtd *r) {
  (void)mtd_device_unregister(&r->mtd);
  r->fini();
}
