// The crash log: 16 KiB of RAM at a place every boot computes the same way,
// written on panic and oops through a log dumper. A warm reboot keeps RAM,
// so the next boot finds the report there, keeps a copy, and starts the
// next report in the same area.
//
// The area is reached through the uncached window: every store is in RAM
// when it retires, so a report written just before a reset survives it.
#include "internal.h"

#include <veska/module.h>
#include <veska/bootmem.h>
#include <veska/byteorder.h>
#include <veska/crashlog.h>
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/kmsg_dump.h>
#include <veska/memblock.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/addrspace.h>
#include <mips/bootinfo.h>

namespace {

constexpr u32 CRASHLOG_MAGIC = 0xa1eedead;
constexpr phys_addr_t CRASHLOG_SIZE = 0x4000;
constexpr u32 CRASHLOG_TEXT_MAX = CRASHLOG_SIZE - 8;
// The area sits 1 MiB below the end of the first RAM range, looked at only
// within the low 64 MiB: the same place on every boot of the board.
constexpr phys_addr_t CRASHLOG_RAM_LIMIT = 0x4000000;
constexpr phys_addr_t CRASHLOG_BELOW_END = 0x100000;

struct crashlog_area {
  be32 magic;
  be32 length;  // bytes of text, 0-16376
  char text[CRASHLOG_TEXT_MAX];
};
static_assert(sizeof(crashlog_area) == 16384);
static_assert(__builtin_offsetof(crashlog_area, length) == 4);
static_assert(__builtin_offsetof(crashlog_area, text) == 8);

phys_addr_t crashlog_addr;
crashlog_area *crashlog_map;
// The previous boot's report, copied out before the area is reused.
char *previous_text;
size_t previous_len;
// The previous boot's report as the debugfs file "crashlog".
debugfs_blob_wrapper crashlog_blob;
bool first_report = true;

void crashlog_write_report(log_dumper *dumper, kmsg_dump_reason reason);

log_dumper crashlog_dumper = {
    .list = LIST_HEAD_INIT(crashlog_dumper.list),
    .dump = crashlog_write_report,
    .max_reason = KMSG_DUMP_OOPS,
    .active = false,
    .registered = false,
    .cur_pos = 0,
    .cur_seq = 0,
    .end_pos = 0,
    .end_seq = 0,
};

u32 crashlog_len() { return be32_to_cpu(crashlog_map->length); }

void crashlog_write_report(log_dumper *dumper, kmsg_dump_reason) {
  if (!first_report) crashlog_append_text("\n===================================\n");
  timeval tv;
  do_gettimeofday(&tv);
  crashlog_append_text("Time: %lu.%lu\n", (unsigned long)tv.tv_sec, (unsigned long)tv.tv_usec);
  if (first_report) {
    crashlog_append_text("Modules:");
    module *mod;
    list_for_each_entry(mod, &modules, list)
      crashlog_append_text("\t%s@%p+%x", mod->name, mod->module_core, mod->core_size);
    crashlog_append_text("\n");
    first_report = false;
  }
  u32 len = crashlog_len();
  size_t n = 0;
  (void)kmsg_dump_get_buffer(dumper, true, crashlog_map->text + len, CRASHLOG_TEXT_MAX - len, &n);
  crashlog_map->length = cpu_to_be32(len + (u32)n);
  barrier();
}

}  // namespace

bool crashlog_area_for(phys_addr_t start, phys_addr_t end, phys_addr_t *area) {
  if (start > CRASHLOG_RAM_LIMIT) return false;
  end = min(end, CRASHLOG_RAM_LIMIT);
  phys_addr_t addr = end <= CRASHLOG_BELOW_END ? start : end - CRASHLOG_BELOW_END;
  // A range that starts within the last MiB below the limit, or is shorter
  // than the area, would put it outside the RAM it was computed from.
  if (addr < start || end < addr + CRASHLOG_SIZE) return false;
  *area = addr;
  return true;
}

void *crashlog_current_area() { return crashlog_map; }

// Copies out the valid report an area holds and resets the area for this
// boot's reports.
size_t crashlog_area_take(void *area, char **copy) {
  crashlog_area *a = (crashlog_area *)area;
  size_t taken = 0;
  *copy = nullptr;
  u32 len = be32_to_cpu(a->length);
  if (be32_to_cpu(a->magic) == CRASHLOG_MAGIC && len >= 1 && len <= CRASHLOG_TEXT_MAX) {
    *copy = (char *)kmemdup(a->text, len, GFP_KERNEL);
    if (*copy) taken = len;
  }
  a->magic = cpu_to_be32(CRASHLOG_MAGIC);
  a->length = cpu_to_be32(0);
  return taken;
}

// On the smallest boards the rule's place can fall inside the running
// image, which the memory-block allocator does not hold reserved: writing
// the report there would overwrite the kernel.
static bool __init crashlog_area_on_image(phys_addr_t addr) {
  return addr < CPHYSADDR(_end) && CPHYSADDR(_text) < addr + CRASHLOG_SIZE;
}

void __init crashlog_reserve_memblock(phys_addr_t start, phys_addr_t size) {
  phys_addr_t addr;
  if (crashlog_addr || !crashlog_area_for(start, start + size, &addr)) return;
  crashlog_addr = addr;
  if (crashlog_area_on_image(addr) || memblock_reserve(addr, CRASHLOG_SIZE)) {
    printk("Crashlog failed to allocate RAM at address 0x%lx\n", (unsigned long)addr);
    crashlog_addr = 0;
  }
}

void __init crashlog_reserve_bootmem(phys_addr_t start, phys_addr_t end) {
  phys_addr_t addr;
  if (crashlog_addr || !crashlog_area_for(start, end, &addr)) return;
  crashlog_addr = addr;
  if (bootmem_reserve_range(addr, CRASHLOG_SIZE, BOOTMEM_EXCLUSIVE)) {
    printk("Crashlog failed to allocate RAM at address 0x%lx\n", (unsigned long)addr);
    crashlog_addr = 0;
  }
}

int crashlog_publish() {
  if (!crashlog_addr) {
    printk("No memory allocated for crashlog\n");
    return -ENOMEM;
  }
  printk("Crashlog allocated RAM at address 0x%lx\n", (unsigned long)crashlog_addr);
  crashlog_map = (crashlog_area *)(uintptr_t)KSEG1ADDR(crashlog_addr);
  previous_len = crashlog_area_take(crashlog_map, &previous_text);
  if (previous_len) {
    crashlog_blob.data = previous_text;
    crashlog_blob.size = (u32)previous_len;
    debugfs_create_blob("crashlog", 0700, nullptr, &crashlog_blob);
  }
  return kmsg_dump_register(&crashlog_dumper);
}
device_initcall(crashlog_publish);

void crashlog_append_text(const char *fmt, ...) {
  if (!crashlog_map) return;
  u32 len = crashlog_len();
  u32 free = CRASHLOG_TEXT_MAX - len;
  if (!free) return;
  va_list args;
  va_start(args, fmt);
  int n = vscnprintf(crashlog_map->text + len, free, fmt, args);
  va_end(args);
  crashlog_map->length = cpu_to_be32(len + (u32)n);
}

const char *crashlog_previous_report(size_t *len) {
  *len = previous_len;
  return previous_len ? previous_text : nullptr;
}
