// The flattened device tree the boot loader hands over: checked and scanned
// in place early in start-up (command line, RAM disk, memory, machine name),
// later copied into boot memory and expanded into the node tree, and shown
// raw as /sys/firmware/fdt. The blob is read through libfdt only.
#pragma once
#include <veska/of.h>
#include <veska/types.h>

#define OF_BAD_ADDR ((u64)-1)

// The blob in use (none without a device tree) and its CRC when checked.
extern void *of_fdt_blob;
extern u32 of_fdt_blob_crc;
extern u32 of_fdt_root_addr_cells, of_fdt_root_size_cells;

using of_dt_alloc_fn = void *(*)(u64 size, u64 align);

// Checks the header; records the blob and its CRC when it passes.
bool of_fdt_verify_blob(void *blob);
// The check and the scans of /chosen, the root's cell counts and memory.
bool of_fdt_early_scan(void *blob);
int of_fdt_scan_chosen(unsigned long node, const char *uname, int depth, void *data);
int of_fdt_scan_root_cells(unsigned long node, const char *uname, int depth, void *data);
int of_fdt_scan_memory(unsigned long node, const char *uname, int depth, void *data);
const char *of_fdt_machine_name();

// Calls the visitor for each node of the blob in blob order until it
// returns non-zero; returns its last result.
int of_fdt_for_each_node(int (*visitor)(unsigned long node, const char *uname, int depth, void *data), void *data);
const void *of_fdt_get_prop(unsigned long node, const char *name, int *size);
unsigned long of_fdt_root_node();
u32 of_fdt_blob_size();

int of_fdt_node_is_compatible(const void *blob, unsigned long node, const char *compat);
int of_fdt_node_match(const void *blob, unsigned long node, const char *const *compat);
int of_fdt_is_compatible_boot(unsigned long node, const char *compat);
int of_fdt_match_boot(unsigned long node, const char *const *compat);
// Offers machine records one by one: `next` stores each record's
// compatible list and returns the record, none at the end.
const void *of_fdt_match_machine(const void *default_match, const void *(*next)(const char *const **compat));

void of_unflatten_boot_tree_copy();
void of_unflatten_boot_tree();
void of_fdt_unflatten_blob(const void *blob, device_node **mynodes, of_dt_alloc_fn dt_alloc);
void *of_fdt_unflatten_tree(const void *blob, device_node **mynodes);

// The "earlycon" boot option without a value: the console "stdout-path"
// names.
int of_fdt_stdout_earlycon(char *value);
u64 of_fdt_translate_address(const void *blob, int node_offset);

void of_fdt_scan_reserved_memory();
void of_fdt_reserve_blob();
int of_fdt_sysfs_blob_init();
