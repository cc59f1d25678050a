// Processors as devices on the "cpu" subsystem (/sys/devices/system/cpu).
#pragma once
#include <veska/device.h>

struct cpu {
  int node_id;
  int hotpluggable;
  device dev;
};

extern bus_type cpu_subsys;

[[nodiscard]] int cpu_device_register(cpu *cpu, unsigned int num);
device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
__printf(4, 5) device *cpu_device_create(device *parent, void *drvdata, const attribute_group **groups,
                                         const char *fmt, ...);

// Cache levels of a processor, filled by the architecture.
enum cache_type : int { CACHE_TYPE_NOCACHE = 0, CACHE_TYPE_INST = 1, CACHE_TYPE_DATA = 2, CACHE_TYPE_UNIFIED = 4 };

struct cacheinfo {
  cache_type type;
  unsigned int level;
  unsigned int coherency_line_size;
  unsigned int number_of_sets;
  unsigned int ways_of_associativity;
  unsigned int physical_line_partition;
  unsigned int size;
  unsigned long shared_cpu_map;  // one bit per processor
  unsigned int attributes;
  device_node *of_node;
  bool disable_sysfs;
  void *priv;
};

struct cpu_cacheinfo {
  cacheinfo *info_list;
  unsigned int num_levels;
  unsigned int num_leaves;
};

// Architecture hooks; the defaults report no cache levels (-ENOENT).
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);
// The processor's "cache" device, or none when no cache level is known.
device *get_cpu_cache_device(unsigned int cpu);
