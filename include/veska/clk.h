// Clocks as their consumers see them: a `clk` handle obtained by device and
// connection name, counted prepare (may sleep) and enable (does not), rates,
// parents and rate-change listeners. A null handle stands for "no clock":
// prepare and enable succeed, getters return 0, the rest does nothing.
#pragma once
#include <veska/err.h>
#include <veska/notifier.h>
#include <veska/types.h>

struct clk;
struct clk_core;
struct device;
struct device_node;

// Rate-change events passed to listeners.
constexpr unsigned long PRE_RATE_CHANGE = 1;
constexpr unsigned long POST_RATE_CHANGE = 2;
constexpr unsigned long ABORT_RATE_CHANGE = 4;

// What a listener is told: the handle it registered with, old and new rate.
struct clk_notifier_data {
  clk *clk_;
  unsigned long old_rate;
  unsigned long new_rate;
};

// One per registering handle: the listeners of that handle.
struct clk_notifier {
  clk *clk_;
  srcu_notifier_head notifier_head;
  list_head node;
};

[[nodiscard]] clk *clk_get(device *dev, const char *con_id);
[[nodiscard]] clk *clk_get_sys(const char *dev_id, const char *con_id);
[[nodiscard]] clk *devm_clk_get(device *dev, const char *con_id);
void devm_clk_put(device *dev, clk *c);
void clk_put(clk *c);
[[nodiscard]] clk *of_clk_get(device_node *np, int index);
[[nodiscard]] clk *of_clk_get_by_name(device_node *np, const char *name);
[[nodiscard]] clk *of_clk_get_from_provider(struct of_phandle_ref *clkspec);

[[nodiscard]] int clk_prepare(clk *c);
void clk_unprepare(clk *c);
[[nodiscard]] int clk_enable(clk *c);
void clk_disable(clk *c);
static inline int clk_prepare_enable(clk *c) {
  int ret = clk_prepare(c);
  if (ret) return ret;
  ret = clk_enable(c);
  if (ret) clk_unprepare(c);
  return ret;
}
static inline void clk_disable_unprepare(clk *c) {
  clk_disable(c);
  clk_unprepare(c);
}

unsigned long clk_get_rate(clk *c);
unsigned long clk_get_accuracy(clk *c);
int clk_get_phase(clk *c);
[[nodiscard]] int clk_set_phase(clk *c, int degrees);
clk *clk_get_parent(clk *c);
bool clk_is_match(const clk *a, const clk *b);
bool clk_has_parent(clk *c, clk *parent);

long clk_round_rate(clk *c, unsigned long rate);
[[nodiscard]] int clk_set_rate(clk *c, unsigned long rate);
[[nodiscard]] int clk_set_rate_range(clk *c, unsigned long min, unsigned long max);
[[nodiscard]] int clk_set_min_rate(clk *c, unsigned long rate);
[[nodiscard]] int clk_set_max_rate(clk *c, unsigned long rate);
[[nodiscard]] int clk_set_parent(clk *c, clk *parent);

[[nodiscard]] int clk_notifier_register(clk *c, notifier_block *nb);
int clk_notifier_unregister(clk *c, notifier_block *nb);

// Whether "clk_ignore_unused" was on the command line.
extern bool clk_ignore_unused;
int clk_ignore_unused_setup(char *value);
