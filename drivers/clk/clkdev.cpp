// Clock lookups by device and connection name: the table SoC and board code
// fill, the best-match search of clk_get_sys, the device-tree path of
// clk_get, and the managed handles.
#include <veska/bug.h>
#include <veska/clkdev.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/of.h>
#include <veska/of_weak.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "clk.h"

namespace {

LIST_HEAD(clocks);
DEFINE_MUTEX(clocks_mutex);

constexpr size_t MAX_DEV_ID = 20;
constexpr size_t MAX_CON_ID = 16;

// An entry this file allocates carries its own copies of the names.
struct clk_lookup_alloc {
  clk_lookup cl;
  char dev_id[MAX_DEV_ID];
  char con_id[MAX_CON_ID];
};

clk_lookup *clk_find(const char *dev_id, const char *con_id) {
  clk_lookup *p, *cl = nullptr;
  int best_found = 0, best_possible = 0;
  if (dev_id) best_possible += 2;
  if (con_id) best_possible += 1;
  list_for_each_entry(p, &clocks, node) {
    int match = 0;
    if (p->dev_id) {
      if (!dev_id || strcmp(p->dev_id, dev_id)) continue;
      match += 2;
    }
    if (p->con_id) {
      if (!con_id || strcmp(p->con_id, con_id)) continue;
      match += 1;
    }
    if (match > best_found) {
      cl = p;
      if (match != best_possible)
        best_found = match;
      else
        break;
    }
  }
  return cl;
}

__printf(3, 0) clk_lookup *vclkdev_alloc(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap) {
  clk_lookup_alloc *cla = (clk_lookup_alloc *)kzalloc(sizeof(*cla), GFP_KERNEL);
  if (!cla) return nullptr;
  cla->cl.clk_hw_ = hw;
  if (con_id) {
    strlcpy(cla->con_id, con_id, sizeof cla->con_id);
    cla->cl.con_id = cla->con_id;
  }
  if (dev_fmt) {
    vscnprintf(cla->dev_id, sizeof cla->dev_id, dev_fmt, ap);
    cla->cl.dev_id = cla->dev_id;
  }
  return &cla->cl;
}

void clkdev_list(clk_lookup *cl) {
  mutex_guard g(&clocks_mutex);
  list_add_tail(&cl->node, &clocks);
}

__printf(3, 0) clk_lookup *vclkdev_create(clk_hw *hw, const char *con_id, const char *dev_fmt, va_list ap) {
  clk_lookup *cl = vclkdev_alloc(hw, con_id, dev_fmt, ap);
  if (cl) clkdev_list(cl);
  return cl;
}

clk *__of_clk_get(device_node *np, int index, const char *dev_id, const char *con_id) {
  if (index < 0) return ERR_PTR(-EINVAL);
  of_phandle_ref clkref;
  int rc = of_parse_phandle_with_args(np, "clocks", "#clock-cells", index, &clkref);
  if (rc) return ERR_PTR(rc);
  clk *c = __of_clk_get_from_provider(&clkref, dev_id, con_id);
  of_node_put(clkref.np);
  return c;
}

}  // namespace

clk *__of_clk_get_by_name(device_node *np, const char *dev_id, const char *name) {
  clk *c = ERR_PTR(-ENOENT);
  while (np) {
    int index = 0;
    if (name) index = of_property_match_string(np, "clock-names", name);
    c = __of_clk_get(np, index, dev_id, name);
    if (!IS_ERR(c)) break;
    if (name && index >= 0) {
      if (PTR_ERR(c) != -EPROBE_DEFER)
        pr_err("ERROR: could not get clock %s:%s(%i)\n", of_node_full_name(np), name, index);
      return c;
    }
    np = of_get_parent(np);
    if (np && !(of_get_property(np, "clock-ranges", nullptr))) break;
  }
  return c;
}

clk *of_clk_get(device_node *np, int index) { return __of_clk_get(np, index, of_node_full_name(np), nullptr); }

clk *of_clk_get_by_name(device_node *np, const char *name) {
  if (!np) return ERR_PTR(-ENOENT);
  return __of_clk_get_by_name(np, of_node_full_name(np), name);
}

clk *clk_get_sys(const char *dev_id, const char *con_id) {
  mutex_guard g(&clocks_mutex);
  clk_lookup *cl = clk_find(dev_id, con_id);
  if (!cl) return ERR_PTR(-ENOENT);
  clk *c = __clk_create_clk(cl->clk_hw_, dev_id, con_id);
  if (IS_ERR(c)) return c;
  if (!__clk_get(c)) {
    __clk_free_clk(c);
    return ERR_PTR(-ENOENT);
  }
  return c;
}

clk *clk_get(device *dev, const char *con_id) {
  const char *dev_id = dev ? dev_name(dev) : nullptr;
  if (dev && dev->of_node) {
    clk *c = __of_clk_get_by_name(dev->of_node, dev_id, con_id);
    if (!IS_ERR(c) || PTR_ERR(c) == -EPROBE_DEFER) return c;
  }
  return clk_get_sys(dev_id, con_id);
}

clk_lookup *clkdev_alloc(clk *c, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_alloc(__clk_get_hw(c), con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}

void clkdev_add(clk_lookup *cl) {
  if (!cl->clk_hw_) cl->clk_hw_ = __clk_get_hw(cl->clk_);
  clkdev_list(cl);
}

clk_lookup *clkdev_create(clk *c, const char *con_id, const char *dev_fmt, ...) {
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_create(__clk_get_hw(c), con_id, dev_fmt, ap);
  va_end(ap);
  return cl;
}

int clk_register_clkdev(clk *c, const char *con_id, const char *dev_fmt, ...) {
  if (IS_ERR(c)) return (int)PTR_ERR(c);
  va_list ap;
  va_start(ap, dev_fmt);
  clk_lookup *cl = vclkdev_create(__clk_get_hw(c), con_id, dev_fmt, ap);
  va_end(ap);
  return cl ? 0 : -ENOMEM;
}

int clk_register_clkdevs(clk *c, clk_lookup *cl, size_t num) {
  if (IS_ERR(c)) return (int)PTR_ERR(c);
  mutex_guard g(&clocks_mutex);
  for (size_t i = 0; i < num; i++, cl++) {
    cl->clk_hw_ = __clk_get_hw(c);
    list_add_tail(&cl->node, &clocks);
  }
  return 0;
}

int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, device *dev) {
  clk *r = clk_get(dev, con_id);
  if (IS_ERR(r)) return (int)PTR_ERR(r);
  clk_lookup *l = clkdev_create(r, alias, alias_dev_name ? "%s" : nullptr, alias_dev_name);
  clk_put(r);
  return l ? 0 : -ENODEV;
}

void clkdev_drop(clk_lookup *cl) {
  {
    mutex_guard g(&clocks_mutex);
    list_del(&cl->node);
  }
  kfree(cl);
}

namespace {
void devm_clk_release(device *, void *res) { clk_put(*(clk **)res); }
int devm_clk_match(device *, void *res, void *data) {
  clk **c = (clk **)res;
  if (!c || !*c) {
    WARN_ON(!c || !*c);
    return 0;
  }
  return *c == data;
}
}  // namespace

clk *devm_clk_get(device *dev, const char *con_id) {
  clk **ptr = (clk **)devres_alloc(devm_clk_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return ERR_PTR(-ENOMEM);
  clk *c = clk_get(dev, con_id);
  if (IS_ERR(c)) {
    devres_free(ptr);
    return c;
  }
  *ptr = c;
  devres_add(dev, ptr);
  return c;
}

void devm_clk_put(device *dev, clk *c) { WARN_ON(devres_release(dev, devm_clk_release, devm_clk_match, c)); }
