// Fixed-rate clocks: a rate and an accuracy that never change.
#include <veska/clk-provider.h>
#include <veska/clkdev.h>
#include <veska/errno.h>
#include <veska/of_weak.h>
#include <veska/slab.h>

namespace {
// Reports a rate and an accuracy stored at registration and ignores whatever the parent runs at.
// The operations table has no way to round or set a rate, so the values stay as registered. A
// device-tree node supplies them as properties, and the resulting clock is offered to consumers
// through a provider.
clk_fixed_rate *to_clk_fixed_rate(clk_hw *hw) { return container_of(hw, clk_fixed_rate, hw); }
unsigned long fixed_rate_recalc_rate(clk_hw *hw, unsigned long) { return to_clk_fixed_rate(hw)->fixed_rate; }
unsigned long fixed_rate_recalc_accuracy(clk_hw *hw, unsigned long) {
  return to_clk_fixed_rate(hw)->fixed_accuracy;
}
}  // namespace

constinit const clk_ops clk_fixed_rate_ops = {
    .recalc_rate = fixed_rate_recalc_rate,
    .recalc_accuracy = fixed_rate_recalc_accuracy,
};

clk *clk_register_fixed_rate_with_accuracy(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, unsigned long fixed_rate,
                                           unsigned long fixed_accuracy) {
  clk_fixed_rate *fixed = (clk_fixed_rate *)kzalloc(sizeof(*fixed), GFP_KERNEL);
  if (!fixed) return ERR_PTR(-ENOMEM);
  clk_init_data init = {name, &clk_fixed_rate_ops, parent_name ? &parent_name : nullptr,
                        (u8)(parent_name ? 1 : 0), flags | CLK_IS_BASIC};
  fixed->fixed_rate = fixed_rate;
  fixed->fixed_accuracy = fixed_accuracy;
  // The init data is on the stack and must not be used through this pointer after the return.
  fixed->hw.init = &init;
  clk *c = clk_register(dev, &fixed->hw);
  // Registration failed, so the structure still belongs to this function.
  if (IS_ERR(c)) kfree(fixed);
  return c;
}

clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                             unsigned long fixed_rate) {
  return clk_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}

void of_fixed_clk_setup(device_node *node) {
  // Accuracy is optional and starts at 0; the frequency is required, and without it the node is
  // skipped silently.
  u32 rate, accuracy = 0;
  if (of_property_read_u32(node, "clock-frequency", &rate)) return;
  (void)of_property_read_u32(node, "clock-accuracy", &accuracy);
  char base[32];
  const char *name = of_node_base_name(node, base, sizeof base);
  (void)of_property_read_string(node, "clock-output-names", &name);
  // Registered without a parent, as the device tree gives the rate outright.
  clk *c = clk_register_fixed_rate_with_accuracy(nullptr, name, nullptr, CLK_IS_ROOT, rate, accuracy);
  if (!IS_ERR(c)) (void)of_clk_add_provider(node, of_clk_src_simple_get, c);
}
