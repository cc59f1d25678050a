// Gate clocks: one register bit switches the parent's clock through.
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {
// Turns a clock on and off through one register bit, whose polarity and write style depend on the
// gate's flags. Enable and disable share one function, and the state is read back from the
// register rather than remembered.
clk_gate *to_clk_gate(clk_hw *hw) { return container_of(hw, clk_gate, hw); }

void gate_endisable(clk_hw *hw, bool enable) {
  clk_gate *gate = to_clk_gate(hw);
  // The bit is set for enable normally, and for disable when CLK_GATE_SET_TO_DISABLE is given; the
  // exclusive or covers all four cases.
  bool set = ((gate->flags & CLK_GATE_SET_TO_DISABLE) != 0) ^ enable;
  unsigned long flags = 0;
  if (gate->lock) spin_lock_irqsave(gate->lock, flags);
  u32 reg;
  if (gate->flags & CLK_GATE_HIWORD_MASK) {
    // The upper half selects the bit to change: for bit 3, setting writes 0x00080008 and clearing
    // writes 0x00080000.
    reg = 1u << (gate->bit_idx + 16);
    if (set) reg |= 1u << gate->bit_idx;
  } else {
    // Other bits of the register are kept, which is why the read and the write share one hold of
    // the lock.
    reg = *gate->reg;
    if (set)
      reg |= 1u << gate->bit_idx;
    else
      reg &= ~(1u << gate->bit_idx);
  }
  *gate->reg = reg;
  if (gate->lock) spin_unlock_irqrestore(gate->lock, flags);
}

int gate_enable(clk_hw *hw) {
  gate_endisable(hw, true);
  return 0;
}
void gate_disable(clk_hw *hw) { gate_endisable(hw, false); }
int gate_is_enabled(clk_hw *hw) {
  clk_gate *gate = to_clk_gate(hw);
  u32 reg = *gate->reg;
  // Flips the bit for inverted gates, so that 1 means running in both cases.
  if (gate->flags & CLK_GATE_SET_TO_DISABLE) reg ^= 1u << gate->bit_idx;
  return (reg >> gate->bit_idx) & 1;
}
}  // namespace

constinit const clk_ops clk_gate_ops = {
    .enable = gate_enable,
    .disable = gate_disable,
    .is_enabled = gate_is_enabled,
};

clk *clk_register_gate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                       volatile u32 *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock) {
  // The select bit lies 16 places higher, so bit 15 is the last that fits in 32 bits.
  if ((clk_gate_flags & CLK_GATE_HIWORD_MASK) && bit_idx > 15) {
    pr_err("gate bit exceeds LOWORD field\n");
    return ERR_PTR(-EINVAL);
  }
  clk_gate *gate = (clk_gate *)kzalloc(sizeof(*gate), GFP_KERNEL);
  if (!gate) return ERR_PTR(-ENOMEM);
  clk_init_data init = {name, &clk_gate_ops, parent_name ? &parent_name : nullptr, (u8)(parent_name ? 1 : 0),
                        flags | CLK_IS_BASIC};
  gate->reg = reg;
  gate->bit_idx = bit_idx;
  gate->flags = clk_gate_flags;
  gate->lock = lock;
  gate->hw.init = &init;
  clk *c = clk_register(dev, &gate->hw);
  if (IS_ERR(c)) kfree(gate);
  return c;
}

void clk_unregister_gate(clk *c) {
  clk_hw *hw = __clk_get_hw(c);
  if (!hw) return;
  clk_unregister(c);
  // Freed last, as the hw used by the registered clock is embedded in it.
  kfree(to_clk_gate(hw));
}
