// Architecture set-up: the physical memory map, the boot loader's
// arguments, environment and MyLoader block, and the assembled command line.
//
// Everything the boot loader leaves is untrusted in shape: a word counts as
// a pointer only when it lies in the unmapped kernel windows (KSEG0/KSEG1),
// and strings are read no further than the buffer they are copied into.
#pragma once
#include <veska/init.h>
#include <veska/types.h>

#define BOOT_MEM_MAP_MAX 32
#define BOOT_MEM_RAM 1
#define BOOT_MEM_ROM_DATA 2
#define BOOT_MEM_RESERVED 3
#define BOOT_MEM_INIT_RAM 4  // usable once start-up is over

struct boot_mem_region {
  u32 addr;  // physical
  u32 size;  // bytes
  u32 type;  // BOOT_MEM_*
};

struct boot_mem_map {
  int nr_map;
  boot_mem_region map[BOOT_MEM_MAP_MAX];
};

extern boot_mem_map boot_memory_map;
// "mem=" has replaced the probed map.
extern bool user_memory_map_flag;

void boot_memory_map_add(u32 start, u32 size, u32 type);
void boot_memory_map_print();
void mips_probe_memory_size(u32 start, u32 size_min, u32 size_max);
void mips_dt_add_memory(u64 base, u64 size);
// Takes a flattened device tree handed over by the platform: records it,
// and when it is valid scans it and names the machine after it.
void mips_dt_scan_blob(void *blob);
extern void *mips_dt_blob;
// Boot memory for the expanded tree: above 16 MiB when it can be, else
// anywhere; stops the system with "Out of memory" rather than fail.
void *mips_dt_alloc_early(u32 size, u32 align);

// The initial RAM disk (kernel virtual addresses; 0 when there is none).
extern unsigned long initrd_start_addr, initrd_end_addr;
extern bool initrd_below_start_allowed;

// What the boot loader side contributes to the command line.
extern char firmware_cmdline[COMMAND_LINE_SIZE];
extern const char builtin_default_cmdline[];
extern char arch_command_line[COMMAND_LINE_SIZE];

// The boot loader's words, as far as they look valid.
extern int firmware_argc;
extern u32 *firmware_argv;
extern u32 *firmware_envp;

// Is `word` an address the kernel may read the boot loader's data at?
static inline bool firmware_pointer_ok(u32 word) { return word >= 0x80000000u && word < 0xc0000000u; }
// A pointer to an array of words (argument vector, environment) must also
// be word-aligned: reading through a misaligned one would raise an address
// error before the exception vectors exist.
static inline bool firmware_vector_ok(u32 word) { return firmware_pointer_ok(word) && !(word & 3); }
// Records the environment pointer from the third boot-loader word.
void firmware_envp_take();

const char *firmware_env_get(const char *name);
// The variable's value as a number (automatic base); false when it is
// absent or not a number.
bool firmware_env_get_number(const char *name, unsigned long *value);
unsigned long firmware_env_get_ulong(const char *name);
void firmware_cmdline_collect();
char *firmware_cmdline_get();

struct myloader_params {
  u32 vendor_id;
  u32 device_id;
  u32 sub_vendor_id;
  u32 sub_device_id;
  u8 board_data[48];
};
const myloader_params *myloader_read_params();

// Base of I/O-port accesses (the platform sets it), and the rate of the
// CP0 counter in Hz (the platform's clock set-up sets it; 0: none).
extern unsigned long mips_io_port_base;
extern u32 counter_frequency_hz;

// Stores a pointer to the architecture's copy of the command line in
// *command_line.
void mips_arch_setup(char **command_line);
// The timer set-up of start-up.
void mips_clock_setup();

// Boot-option handlers ("mem", "rd_start", "rd_size").
int mips_mem_option(char *value);
int mips_rd_start_option(char *value);
int mips_rd_size_option(char *value);

struct dentry;
// The "mips" directory of debugfs, made at start-up; null if that failed.
extern dentry *mips_debugfs_dir;
