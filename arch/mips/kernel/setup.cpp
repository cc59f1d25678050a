// Architecture set-up: probe the CPU, let the platform read what the boot
// loader passed, assemble the command line, run the early options, build the
// physical memory map and register the kernel's memory resources.
#include <veska/bootmem.h>
#include <veska/cmdline.h>
#include <veska/console.h>
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/ioport.h>
#include <veska/kernel.h>
#include <veska/kstrtox.h>
#include <veska/of_fdt.h>
#include <veska/printk.h>
#include <veska/root_dev.h>
#include <veska/string.h>
#include <mips/addrspace.h>
#include <mips/cacheflush.h>
#include <mips/bootinfo.h>
#include <mips/cevt-r4k.h>
#include <mips/cpu-info.h>
#include <mips/mips_machine.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/pgtable.h>
#include <mips/setup.h>

boot_mem_map boot_memory_map;
bool user_memory_map_flag;

unsigned long initrd_start_addr, initrd_end_addr;
bool initrd_below_start_allowed;

char firmware_cmdline[COMMAND_LINE_SIZE] __initdata;
const char builtin_default_cmdline[] __initconst = "rootfstype=squashfs,jffs2 noinitrd";
char arch_command_line[COMMAND_LINE_SIZE] __initdata;

int firmware_argc;
u32 *firmware_argv;
u32 *firmware_envp;

void *mips_dt_blob;

// No port space: ports are not reachable until the platform says where.
unsigned long mips_io_port_base = 0xffffffffu;
u32 counter_frequency_hz;

namespace {


// The boot loader's strings are read at most this far: nothing longer fits
// the command line anyway.
constexpr size_t FIRMWARE_TEXT_MAX = COMMAND_LINE_SIZE;

const char *firmware_string(u32 word) { return (const char *)(uintptr_t)word; }

// Appends at most what fits, reading `src` no further than that.
void cmdline_append_bounded(char *dst, size_t size, const char *src) {
  size_t len = strnlen(dst, size);
  while (len + 1 < size && *src) dst[len++] = *src++;
  if (len < size) dst[len] = '\0';
}

const char *boot_mem_type_text(u32 type) {
  switch (type) {
    case BOOT_MEM_RAM:
      return "(usable)\n";
    case BOOT_MEM_ROM_DATA:
      return "(ROM data)\n";
    case BOOT_MEM_RESERVED:
      return "(reserved)\n";
    case BOOT_MEM_INIT_RAM:
      return "(usable after init)\n";
    default:
      return nullptr;
  }
}

bool boot_memory_map_holds(u32 addr) {
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (addr >= r.addr && addr - r.addr < r.size) return true;
  }
  return false;
}

// A part of the kernel image, added only where the probed map does not
// already describe it.
void __init image_part_add(u32 start, u32 end, u32 type) {
  if (end <= start || boot_memory_map_holds(start)) return;
  boot_memory_map_add(start, end - start, type);
}

// The marker the memory-size probe looks for in the mirrors of RAM.
volatile const u32 memory_probe_marker = 0x5a3c96e1;

resource ram_resources[BOOT_MEM_MAP_MAX];
resource code_resource = {.start = 0,
                          .end = 0,
                          .name = "Kernel code",
                          .flags = IORESOURCE_MEM | IORESOURCE_BUSY,
                          .parent = nullptr,
                          .sibling = nullptr,
                          .child = nullptr};
resource data_resource = {.start = 0,
                          .end = 0,
                          .name = "Kernel data",
                          .flags = IORESOURCE_MEM | IORESOURCE_BUSY,
                          .parent = nullptr,
                          .sibling = nullptr,
                          .child = nullptr};

void __init resource_init() {
  code_resource.start = CPHYSADDR(_text);
  code_resource.end = CPHYSADDR(_etext) - 1;
  data_resource.start = CPHYSADDR(_etext);
  data_resource.end = CPHYSADDR(__init_begin) - 1;

  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (r.addr >= 0x10000000u) continue;
    u32 end = r.addr + r.size - 1;
    if (end > 0x0fffffffu) end = 0x0fffffffu;
    resource *res = &ram_resources[i];
    res->start = r.addr;
    res->end = end;
    res->name = r.type == BOOT_MEM_RESERVED ? "reserved" : "System RAM";
    res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    (void)request_resource(&iomem_resource, res);
    // Only the region that holds them takes them; the others refuse.
    (void)request_resource(res, &code_resource);
    (void)request_resource(res, &data_resource);
  }
}

void __init initrd_check() {
  if (!initrd_start_addr) return;
  if (initrd_end_addr <= initrd_start_addr) {
    // Nothing usable.
  } else if (initrd_start_addr & (PAGE_SIZE - 1)) {
    printk(KERN_ERR "initrd start must be page aligned\n");
  } else if (initrd_start_addr < KSEG0) {
    printk(KERN_ERR "initrd start < PAGE_OFFSET\n");
  } else {
    root_device_number = Root_RAM0;
    return;
  }
  initrd_start_addr = 0;
  initrd_end_addr = 0;
}

}  // namespace

void boot_memory_map_add(u32 start, u32 size, u32 type) {
  if (start + size < start) {
    printk(KERN_WARNING "Trying to add an invalid memory region, skipped\n");
    return;
  }
  // Widen a region of the same type that overlaps or touches the new one.
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    boot_mem_region &r = boot_memory_map.map[i];
    if (r.type != type) continue;
    u64 r_end = (u64)r.addr + r.size, end = (u64)start + size;
    if (start > r_end || r.addr > end) continue;
    u32 low = min(r.addr, start);
    r.size = (u32)(max(r_end, end) - low);
    r.addr = low;
    return;
  }
  if (boot_memory_map.nr_map == BOOT_MEM_MAP_MAX) {
    printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
    return;
  }
  boot_memory_map.map[boot_memory_map.nr_map++] = {start, size, type};
}

void boot_memory_map_print() {
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    printk(KERN_INFO " memory: %0*Lx @ %0*Lx ", 8, (unsigned long long)r.size, 8, (unsigned long long)r.addr);
    const char *text = boot_mem_type_text(r.type);
    if (text)
      printk(KERN_CONT "%s", text);
    else
      printk(KERN_CONT "type %lu\n", (unsigned long)r.type);
  }
}

namespace {

// RAM repeats above its size: the first mirror of the marker gives it.
u32 ram_size_probe(u32 size_min, u32 size_max) {
  const volatile u32 *marker = &memory_probe_marker;
  u32 size;
  for (size = size_min; size < size_max; size <<= 1) {
    const volatile u32 *mirror = (const volatile u32 *)((uintptr_t)marker + size);
    if (*mirror == *marker) break;
  }
  return size;
}

// Whether the blob's header and the total size it states lie inside RAM.
// The boot loader's pointer and the header are outside input: a size that
// runs past RAM would make the first whole-blob read fault before any
// exception handler exists.
bool dt_blob_in_ram(const void *blob) {
  u32 addr = (u32)(uintptr_t)blob;
  if (addr < KSEG0 || addr >= KSEG2 || (addr & 3)) return false;
  u32 phys = CPHYSADDR(addr), ram = ram_size_probe(0x200000, 0x10000000);
  if (phys >= ram || ram - phys < 40) return false;
  const volatile u8 *h = (const volatile u8 *)blob;
  u32 total = (u32)h[4] << 24 | (u32)h[5] << 16 | (u32)h[6] << 8 | h[7];
  return total <= ram - phys;
}

}  // namespace

void mips_probe_memory_size(u32 start, u32 size_min, u32 size_max) {
  boot_memory_map_add(start, ram_size_probe(size_min, size_max), BOOT_MEM_RAM);
}

void mips_dt_add_memory(u64 base, u64 size) { boot_memory_map_add((u32)base, (u32)size, BOOT_MEM_RAM); }

void mips_dt_scan_blob(void *blob) {
  if (blob && !dt_blob_in_ram(blob)) {
    printk(KERN_ERR "OF: the device tree at %p does not lie in RAM, ignored\n", blob);
    blob = nullptr;
  }
  mips_dt_blob = blob;
  if (of_fdt_early_scan(blob)) machine_name_set(of_fdt_machine_name());
}

void *__init mips_dt_alloc_early(u32 size, u32 align) {
  return bootmem_alloc_or_panic(size, align, BOOTMEM_GOAL_16M);
}

void firmware_envp_take() {
  u32 envp = boot_loader_args[2];
  firmware_envp = firmware_vector_ok(envp) ? (u32 *)(uintptr_t)envp : nullptr;
}

const char *firmware_env_get(const char *name) {
  const u32 *env = firmware_envp;
  if (!env || !firmware_pointer_ok(env[0])) return nullptr;
  size_t n = strlen(name);
  // The first entry tells the form: "name=value" texts, or names and
  // values alternating.
  bool alternating = !strnchr(firmware_string(env[0]), FIRMWARE_TEXT_MAX, '=');
  if (alternating) {
    for (size_t i = 0; firmware_pointer_ok(env[i]); i += 2) {
      if (!firmware_pointer_ok(env[i + 1])) return nullptr;
      if (strncmp(name, firmware_string(env[i]), n) == 0) return firmware_string(env[i + 1]);
    }
  } else {
    for (size_t i = 0; firmware_pointer_ok(env[i]); i++) {
      const char *entry = firmware_string(env[i]);
      if (strncmp(name, entry, n) == 0 && entry[n] == '=') return entry + n + 1;
    }
  }
  return nullptr;
}

bool firmware_env_get_number(const char *name, unsigned long *value) {
  const char *text = firmware_env_get(name);
  if (!text) return false;
  // A copy bounds the parse: the boot loader's text need not end.
  char number[32];
  size_t len = strnlen(text, sizeof number);
  if (len == sizeof number) return false;
  memcpy(number, text, len + 1);
  return kstrtoul(number, 0, value) == 0;
}

unsigned long firmware_env_get_ulong(const char *name) {
  unsigned long value;
  return firmware_env_get_number(name, &value) ? value : 0;
}

void firmware_cmdline_collect() {
  u32 a0 = boot_loader_args[0], a1 = boot_loader_args[1];
  if ((s32)a0 >= 0 && firmware_vector_ok(a1)) {
    firmware_argc = (int)(a0 & 0xffff);
    firmware_argv = (u32 *)(uintptr_t)a1;
  } else {
    firmware_argc = 0;
    firmware_argv = nullptr;
  }
  firmware_envp_take();

  firmware_cmdline[0] = '\0';
  bool first = true;
  // argv[0] is the program name.
  for (int i = 1; i < firmware_argc; i++) {
    if (strlen(firmware_cmdline) + 1 >= sizeof firmware_cmdline) break;
    u32 word = firmware_argv[i];
    if (!firmware_pointer_ok(word)) continue;
    if (!first) cmdline_append_bounded(firmware_cmdline, sizeof firmware_cmdline, " ");
    cmdline_append_bounded(firmware_cmdline, sizeof firmware_cmdline, firmware_string(word));
    first = false;
  }
}

char *firmware_cmdline_get() { return firmware_cmdline; }

namespace {

constexpr u32 MYLOADER_SYS = 0x800, MYLOADER_BOARD = 0xa00, MYLOADER_PARTS = 0xc00;
constexpr u32 MYLOADER_SYS_MAGIC = 0x20021107, MYLOADER_BOARD_MAGIC = 0x20021103;
// The partition block's magic is stored with its bytes reversed.
constexpr u32 MYLOADER_PARTS_MAGIC_READ = 0x03110220;

myloader_params myloader_cache;
bool myloader_found;

u32 uncached_word(u32 phys) { return *(const volatile u32 *)(uintptr_t)KSEG1ADDR(phys); }
u16 uncached_half(u32 phys) { return *(const volatile u16 *)(uintptr_t)KSEG1ADDR(phys); }

}  // namespace

const myloader_params *myloader_read_params() {
  if (myloader_found) return &myloader_cache;
  u32 sys = uncached_word(MYLOADER_SYS), board = uncached_word(MYLOADER_BOARD),
      parts = uncached_word(MYLOADER_PARTS);
  printk(KERN_DEBUG "MyLoader: sysp=%08x, boardp=%08x, parts=%08x\n", sys, board, parts);
  if (sys != MYLOADER_SYS_MAGIC || board != MYLOADER_BOARD_MAGIC || parts != MYLOADER_PARTS_MAGIC_READ)
    return nullptr;
  myloader_cache.vendor_id = uncached_half(MYLOADER_SYS + 0x10);
  myloader_cache.device_id = uncached_half(MYLOADER_SYS + 0x12);
  myloader_cache.sub_vendor_id = uncached_half(MYLOADER_SYS + 0x14);
  myloader_cache.sub_device_id = uncached_half(MYLOADER_SYS + 0x16);
  printk(KERN_DEBUG "MyLoader: id=%04x:%04x, sub_id=%04x:%04x\n", myloader_cache.vendor_id,
         myloader_cache.device_id, myloader_cache.sub_vendor_id, myloader_cache.sub_device_id);
  for (u32 i = 0; i < sizeof myloader_cache.board_data; i++)
    myloader_cache.board_data[i] = *(const volatile u8 *)(uintptr_t)KSEG1ADDR(MYLOADER_BOARD + 0x10 + i);
  myloader_found = true;
  return &myloader_cache;
}

namespace {

// The image itself: its resident part as RAM, its start-up part as RAM
// that comes back once start-up is over.
void __init image_to_map() {
  u32 init_start = CPHYSADDR(__init_begin);
  image_part_add(ALIGN_DOWN(CPHYSADDR(_text), PAGE_SIZE), ALIGN(init_start, PAGE_SIZE),
                 BOOT_MEM_RAM);
  image_part_add(ALIGN(init_start, PAGE_SIZE), ALIGN_DOWN(CPHYSADDR(__bss_start), PAGE_SIZE),
                 BOOT_MEM_INIT_RAM);
}

// Does a RAM region of the map hold the whole image, to the end of its
// zero-initialised area?
bool __init image_in_map() {
  u32 start = CPHYSADDR(_text), end = CPHYSADDR(_end);
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (r.type == BOOT_MEM_RAM && r.addr <= start && end - r.addr <= r.size) return true;
  }
  return false;
}

// Is there a RAM page past the image's end? Boot memory puts its bitmap
// there; without one start-up could only write outside the map.
bool __init room_past_image() {
  u32 end = ALIGN(CPHYSADDR(_end), PAGE_SIZE);
  for (int i = 0; i < boot_memory_map.nr_map; i++) {
    const boot_mem_region &r = boot_memory_map.map[i];
    if (r.type == BOOT_MEM_RAM && (u64)r.addr + r.size >= (u64)end + PAGE_SIZE) return true;
  }
  return false;
}

boot_mem_map probed_memory_map __initdata;

}  // namespace

int __init mips_mem_option(char *value) {
  if (!value) return -EINVAL;
  // The first "mem=" replaces the probed map; later ones add to it.
  if (!user_memory_map_flag) {
    boot_memory_map.nr_map = 0;
    user_memory_map_flag = true;
  }
  char *cursor = value;
  u32 start = 0;
  u32 size = (u32)memparse(cursor, &cursor);
  if (*cursor == '@') start = (u32)memparse(cursor + 1, &cursor);
  boot_memory_map_add(start, size, BOOT_MEM_RAM);
  return 0;
}

int __init mips_rd_start_option(char *value) {
  if (!value) return -EINVAL;
  unsigned long start = (unsigned long)memparse(value, nullptr);
  initrd_start_addr = start;
  initrd_end_addr += start;
  return 0;
}

int __init mips_rd_size_option(char *value) {
  if (!value) return -EINVAL;
  initrd_end_addr += (unsigned long)memparse(value, nullptr);
  return 0;
}

void __init mips_arch_setup(char **command_line) {
  mips_cpu_probe();
  ath79_prom_setup();
  if (!(early_console.flags & CF_ENABLED)) register_console(&early_console);
  mips_cpu_report();
  ath79_soc_setup();

  image_to_map();

  printk(KERN_INFO "Determined physical RAM map:\n");
  boot_memory_map_print();

  if (firmware_cmdline[0]) strlcpy(boot_cmdline, firmware_cmdline, sizeof boot_cmdline);
  if (builtin_default_cmdline[0]) {
    cmdline_append_bounded(boot_cmdline, sizeof boot_cmdline, " ");
    cmdline_append_bounded(boot_cmdline, sizeof boot_cmdline, builtin_default_cmdline);
  }
  strlcpy(arch_command_line, boot_cmdline, sizeof arch_command_line);
  *command_line = arch_command_line;

  probed_memory_map = boot_memory_map;
  early_param_parse_once();

  if (user_memory_map_flag) {
    // A map that leaves out the running image would hand its pages to the
    // allocator as if they were free: the image stays in the map.
    if (!image_in_map()) {
      printk(KERN_WARNING "mem: the map leaves out the kernel image, which stays in it\n");
      image_to_map();
    }
    // One that ends at the image leaves start-up nowhere to go: the probed
    // map is kept instead of stopping the board.
    if (!room_past_image()) {
      printk(KERN_WARNING "mem: the map leaves no room past the kernel image, the probed map stays\n");
      boot_memory_map = probed_memory_map;
      user_memory_map_flag = false;
    }
  }
  if (user_memory_map_flag) {
    printk(KERN_INFO "User-defined physical RAM map:\n");
    boot_memory_map_print();
  }

  initrd_check();
  // Boot memory over the map, then the page tables and zones; what the
  // memory-block allocator holds reserved stays reserved in boot memory.
  mips_bootmem_init();
  ath79_dt_unflatten();
  mips_paging_init();
  mips_bootmem_reserve_memblock();
  resource_init();

  mips_cache_setup();
}

void __init mips_clock_setup() {
  ath79_clocks_setup();
  (void)mips_clockevent_setup();
  // The counter is still a clock source when it cannot raise ticks.
  (void)mips_clocksource_setup();
}

// The architecture's debugfs directory "mips".
dentry *mips_debugfs_dir;

int __init mips_debugfs_init() {
  mips_debugfs_dir = debugfs_create_dir("mips", nullptr);
  return mips_debugfs_dir ? 0 : -ENOMEM;
}
arch_initcall(mips_debugfs_init);
