// Fixed-factor clocks: the parent's rate times a multiplier over a divisor.
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/of_weak.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {
// Derives a rate from the parent's by a fixed ratio held in memory, with no register behind it.
// Recalculation applies the ratio, and rounding can run it backwards to ask the parent for a
// suitable rate when CLK_SET_RATE_PARENT is set. Clocks come from a direct call or from a
// device-tree node, which ends in the same registration function.
clk_fixed_factor *to_clk_fixed_factor(clk_hw *hw) { return container_of(hw, clk_fixed_factor, hw); }

unsigned long ff_recalc_rate(clk_hw *hw, unsigned long parent_rate) {
  clk_fixed_factor *fix = to_clk_fixed_factor(hw);
  if (!fix->div) return 0;
  // The product needs 64 bits: 1000000000 * 6 / 4 is 1500000000, but the product alone exceeds 32
  // bits.
  return (unsigned long)((u64)parent_rate * fix->mult / fix->div);
}

long ff_round_rate(clk_hw *hw, unsigned long rate, unsigned long *prate) {
  clk_fixed_factor *fix = to_clk_fixed_factor(hw);
  if (!fix->div || !fix->mult) return 0;
  if (clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT) {
    // With mult 3 and div 2, a request for 100 asks the parent for 33 * 2 = 66; if it grants that,
    // the result is 66 / 2 * 3 = 99.
    unsigned long best_parent = (rate / fix->mult) * fix->div;
    *prate = clk_hw_round_rate(clk_hw_get_parent(hw), best_parent);
  }
  return (long)((*prate / fix->div) * fix->mult);
}

// The rate follows the parent; there is nothing to program.
int ff_set_rate(clk_hw *, unsigned long, unsigned long) { return 0; }
}  // namespace

constinit const clk_ops clk_fixed_factor_ops = {
    .recalc_rate = ff_recalc_rate,
    .round_rate = ff_round_rate,
    .set_rate = ff_set_rate,
};

clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name, unsigned long flags,
                               unsigned int mult, unsigned int div) {
  clk_fixed_factor *fix = (clk_fixed_factor *)kmalloc(sizeof(*fix), GFP_KERNEL);
  if (!fix) return ERR_PTR(-ENOMEM);
  fix->mult = mult;
  fix->div = div;
  clk_init_data init = {name, &clk_fixed_factor_ops, parent_name ? &parent_name : nullptr,
                        (u8)(parent_name ? 1 : 0), flags | CLK_IS_BASIC};
  // kmalloc does not clear memory, so these two pointers are reset by hand.
  fix->hw.core = nullptr;
  fix->hw.clk_ = nullptr;
  fix->hw.init = &init;
  clk *c = clk_register(dev, &fix->hw);
  if (IS_ERR(c)) kfree(fix);
  return c;
}

void of_fixed_factor_clk_setup(device_node *node) {
  char base[32];
  const char *node_name = of_node_base_name(node, base, sizeof base);
  u32 div, mult;
  // A nonzero return means the value could not be read; the ratio needs both properties, so no
  // clock is made.
  if (of_property_read_u32(node, "clock-div", &div)) {
    pr_err("%s Fixed factor clock <%s> must have a clock-div property\n", "of_fixed_factor_clk_setup", node_name);
    return;
  }
  if (of_property_read_u32(node, "clock-mult", &mult)) {
    pr_err("%s Fixed factor clock <%s> must have a clock-mult property\n", "of_fixed_factor_clk_setup",
           node_name);
    return;
  }
  // The node name is the fallback when the node gives no output name.
  const char *name = node_name;
  (void)of_property_read_string(node, "clock-output-names", &name);
  const char *parent = of_clk_get_parent_name(node, 0);
  clk *c = clk_register_fixed_factor(nullptr, name, parent, 0, mult, div);
  if (!IS_ERR(c)) (void)of_clk_add_provider(node, of_clk_src_simple_get, c);
}
