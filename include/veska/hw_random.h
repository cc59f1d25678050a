// Hardware random-number generators and their core.
#pragma once
#include <veska/completion.h>
#include <veska/list.h>
#include <veska/types.h>

struct device;

struct hwrng {
  const char *name;
  int (*init)(hwrng *rng);
  void (*cleanup)(hwrng *rng);
  int (*data_present)(hwrng *rng, int wait);
  int (*data_read)(hwrng *rng, u32 *data);
  int (*read)(hwrng *rng, void *data, size_t max, bool wait);
  unsigned long priv;
  u16 quality;  // entropy per 1024 bits of output; 0: the default
  // Owned by the core.
  list_head list;
  int ref;  // guarded by rng_mutex
  completion cleanup_done;
};

[[nodiscard]] int hwrng_register(hwrng *rng);
void hwrng_unregister(hwrng *rng);
[[nodiscard]] int devm_hwrng_register(device *dev, hwrng *rng);
void devm_hwrng_unregister(device *dev, hwrng *rng);

// Module parameters "rng_core.default_quality" and "rng_core.current_quality".
extern u16 default_quality, current_quality;
