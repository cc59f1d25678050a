// Single-node drivers on major 10: a fixed minor, or a dynamic one handed
// out from 63 downwards.
#pragma once
#include <veska/fs.h>
#include <veska/list.h>
#include <veska/types.h>

constexpr int MISC_MAJOR = 10;
constexpr int MISC_DYNAMIC_MINOR = 255;

struct device;
struct seq_operations;

struct misc_device {
  int minor;
  const char *name;
  const file_operations *fops;
  list_head list;
  device *parent;
  device *this_device;
  const void *const *groups;
  const char *nodename;
  umode_t mode;
};

[[nodiscard]] int misc_register(misc_device *misc);
void misc_deregister(misc_device *misc);

// The listing of /proc/misc, newest device first.
extern const seq_operations misc_seq_ops;
