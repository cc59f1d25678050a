// Persistent reservations: a driver's operations for the reservation ioctls.
#pragma once
#include <veska/types.h>

// A block driver fills in one table of callbacks, which take the device and 64-bit keys.
struct block_device;

enum pr_type : u32 {
  PR_WRITE_EXCLUSIVE = 1,
  PR_EXCLUSIVE_ACCESS = 2,
  PR_WRITE_EXCLUSIVE_REG_ONLY = 3,
  PR_EXCLUSIVE_ACCESS_REG_ONLY = 4,
  PR_WRITE_EXCLUSIVE_ALL_REGS = 5,
  PR_EXCLUSIVE_ACCESS_ALL_REGS = 6,
};

// Only pr_register and pr_reserve receive a flags word that can carry this bit.
constexpr u32 PR_FL_IGNORE_KEY = 1u << 0;

struct pr_ops {
  int (*pr_register)(block_device *bdev, u64 old_key, u64 new_key, u32 flags);
  int (*pr_reserve)(block_device *bdev, u64 key, pr_type type, u32 flags);
  int (*pr_release)(block_device *bdev, u64 key, pr_type type);
  int (*pr_preempt)(block_device *bdev, u64 old_key, u64 new_key, pr_type type, bool abort);
  int (*pr_clear)(block_device *bdev, u64 key);
};
// Adding or dropping an operation stops the build here until the count is changed too.
static_assert(sizeof(pr_ops) == 5 * sizeof(void *));
