// For BPF programs written in C and compiled with clang -target bpfeb: the
// helpers by number, the map descriptions the loader reads, and the test
// program types' context. Helpers are called through constant addresses:
// the compiler emits a call with the helper's number.
#pragma once

typedef unsigned char u8;
typedef unsigned int u32;
typedef unsigned long long u64;

// One map to create before loading: the loader finds these in the "maps"
// section by their symbols and puts the map's descriptor into every 64-bit
// constant load that names the symbol.
struct vbpf_map_def {
  u32 type, key_size, value_size, max_entries;
};
#define VBPF_MAP(name) struct vbpf_map_def name __attribute__((section("maps"), used))
#define VBPF_PROG __attribute__((section("prog"), used))

enum { VBPF_MAP_HASH = 1, VBPF_MAP_ARRAY = 2, VBPF_MAP_PROG_ARRAY = 3 };

static void *(*vbpf_map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*vbpf_map_update_elem)(void *map, const void *key, const void *value, u64 flags) = (void *)2;
static long (*vbpf_map_delete_elem)(void *map, const void *key) = (void *)3;
static u64 (*vbpf_ktime_get_ns)(void) = (void *)5;
static u32 (*vbpf_get_prandom_u32)(void) = (void *)7;
static u32 (*vbpf_get_smp_processor_id)(void) = (void *)8;
static void (*vbpf_tail_call)(void *ctx, void *map, u32 index) = (void *)12;

struct vbpf_test_ctx {
  u32 len, mark, protocol, priority;
};
