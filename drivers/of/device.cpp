// The device-tree side of devices: driver matching by a node, the OF_*
// event variables and the "of:" modalias, and DMA defaults from
// "dma-ranges".
#include <veska/bitops.h>
#include <veska/errno.h>
#include <veska/kobject.h>
#include <veska/of_address.h>
#include <veska/of_platform.h>
#include <veska/printk.h>
#include <veska/sprintf.h>
#include <veska/string.h>

const of_match_entry *of_match_device(const of_match_entry *matches, const device *dev) {
  if (!matches || !dev->of_node) return nullptr;
  return of_match_node(matches, dev->of_node);
}

const void *of_device_get_match_data(const device *dev) {
  if (!dev->driver) return nullptr;
  const of_match_entry *match = of_match_device(dev->driver->of_match_table, dev);
  return match ? match->data : nullptr;
}

ssize_t of_device_modalias_string(device *dev, char *str, ssize_t len) {
  if (!dev || !dev->of_node) return -ENODEV;
  device_node *np = dev->of_node;
  ssize_t csize = snprintf(str, (size_t)len, "of:N%sT%s", np->name, np->type);
  int cplen;
  const char *compat = (const char *)of_get_property(np, "compatible", &cplen);
  if (!compat) return csize;
  // Trailing NULs are tolerated; one is kept.
  while (cplen > 0 && compat[cplen - 1] == '\0') cplen--;
  if (!cplen) return csize;
  cplen++;
  ssize_t tsize = csize + cplen, repend = tsize;
  if (csize >= len) return tsize;
  if (tsize >= len) {
    cplen = (int)(len - csize - 1);
    repend = len;
  }
  // The strings go right after the prefix's terminator, which becomes the
  // first separator.
  memcpy(&str[csize + 1], compat, (size_t)cplen);
  for (ssize_t i = csize; i < repend; i++) {
    if (str[i] == '\0') str[i] = 'C';
    else if (str[i] == ' ') str[i] = '_';
  }
  return tsize;
}

void of_device_uevent_vars(device *dev, uevent_env *env) {
  device_node *np = dev->of_node;
  if (!np) return;
  (void)add_uevent_var(env, "OF_NAME=%s", np->name);
  (void)add_uevent_var(env, "OF_FULLNAME=%s", np->full_name);
  if (strcmp(np->type, "<NULL>") != 0) (void)add_uevent_var(env, "OF_TYPE=%s", np->type);

  int seen = 0, cplen;
  const char *compat = (const char *)of_get_property(np, "compatible", &cplen);
  while (compat && *compat && cplen > 0) {
    (void)add_uevent_var(env, "OF_COMPATIBLE_%d=%s", seen, compat);
    int sl = (int)strnlen(compat, (size_t)cplen) + 1;
    compat += sl;
    cplen -= sl;
    seen++;
  }
  (void)add_uevent_var(env, "OF_COMPATIBLE_N=%d", seen);

  seen = 0;
  mutex_guard m(&of_tree_mutex);
  of_alias_entry *app;
  list_for_each_entry(app, &of_alias_list, link) {
    if (app->np == np) (void)add_uevent_var(env, "OF_ALIAS_%d=%s", seen++, app->alias);
  }
}

int of_device_uevent_modalias_var(device *dev, uevent_env *env) {
  if (!dev || !dev->of_node) return -ENODEV;
  if (add_uevent_var(env, "MODALIAS=")) return -ENOMEM;
  // Written in place from the variable's terminator on.
  ssize_t sl = of_device_modalias_string(dev, &env->buf[env->buflen - 1], UEVENT_BUFFER_SIZE - env->buflen);
  if (sl >= UEVENT_BUFFER_SIZE - env->buflen) return -ENOMEM;
  env->buflen += (int)sl;
  return 0;
}

void of_dma_configure(device *dev, device_node *np) {
  if (!dev->coherent_dma_mask) dev->coherent_dma_mask = 0xffffffffull;
  if (!dev->dma_mask) dev->dma_mask = &dev->coherent_dma_mask;

  u64 dma_addr, paddr, size;
  unsigned long offset;
  if (of_dma_get_range(np, &dma_addr, &paddr, &size) < 0) {
    dma_addr = offset = 0;
    size = dev->coherent_dma_mask + 1;
  } else {
    offset = (unsigned long)((paddr - dma_addr) >> 12);
    if (size & 1) {
      dev_warn(dev, "Invalid size 0x%llx for dma-range\n", (unsigned long long)size);
      size = size + 1;
    }
    if (!size) {
      dev_err(dev, "Adjusted size 0x%llx invalid\n", (unsigned long long)size);
      return;
    }
  }
  dev->dma_pfn_offset = offset;

  // The masks cover at most the range's reach.
  u64 end = dma_addr + size;
  int bits = fls64(end);
  u64 mask = bits ? (1ull << (bits - 1)) - 1 : ~0ull;
  dev->coherent_dma_mask = min(dev->coherent_dma_mask, mask);
  *dev->dma_mask = min(*dev->dma_mask, mask);
  (void)of_dma_is_coherent(np);
}
