// The clock lookup table: (device name, connection name) -> clock, filled
// by SoC and board code and searched by clk_get.
#pragma once
#include <veska/compiler.h>
#include <veska/list.h>
#include <veska/types.h>

struct clk;
struct clk_hw;

struct clk_lookup {
  list_head node;
  const char *dev_id;
  const char *con_id;
  clk *clk_;
  clk_hw *clk_hw_;
};

__printf(3, 4) clk_lookup *clkdev_alloc(clk *c, const char *con_id, const char *dev_fmt, ...);
void clkdev_add(clk_lookup *cl);
__printf(3, 4) clk_lookup *clkdev_create(clk *c, const char *con_id, const char *dev_fmt, ...);
__printf(3, 4) int clk_register_clkdev(clk *c, const char *con_id, const char *dev_fmt, ...);
int clk_register_clkdevs(clk *c, clk_lookup *cl, size_t num);
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *con_id, struct device *dev);
void clkdev_drop(clk_lookup *cl);
