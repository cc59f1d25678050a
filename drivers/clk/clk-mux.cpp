// Multiplexer clocks: a register field selects one of several parents.
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {
// Maps a register field to a parent index and back, and registers clocks built on that mapping.
// Reading and writing both go through the optional value table or, without one, through the index
// flags. Registration allocates the clk_mux that embeds the hw given to the clock core, so it has
// to outlive the registered clock; clk_unregister_mux frees it, as does a failed registration.
clk_mux *to_clk_mux(clk_hw *hw) { return container_of(hw, clk_mux, hw); }

// 234 is -EINVAL in eight bits: an index that names no parent.
constexpr u8 NO_PARENT = (u8)-EINVAL;

u8 mux_get_parent(clk_hw *hw) {
  clk_mux *mux = to_clk_mux(hw);
  unsigned int num_parents = clk_hw_get_num_parents(hw);
  u32 val = (*mux->reg >> mux->shift) & mux->mask;
  if (mux->table) {
    for (unsigned int i = 0; i < num_parents; i++)
      if (mux->table[i] == val) return (u8)i;
    return NO_PARENT;
  }
  // With the bit flag a field of 4 means parent 2; with the one-based flag a field of 3 does. Zero
  // skips both steps, since ctz of zero is undefined and a decrement would wrap.
  if (val && (mux->flags & CLK_MUX_INDEX_BIT)) val = (u32)__builtin_ctz(val);
  if (val && (mux->flags & CLK_MUX_INDEX_ONE)) val--;
  if (val >= num_parents) return NO_PARENT;
  return (u8)val;
}

int mux_set_parent(clk_hw *hw, u8 index) {
  clk_mux *mux = to_clk_mux(hw);
  u32 val;
  if (mux->table) {
    val = mux->table[index] & 0xff;
  } else {
    val = index;
    if (mux->flags & CLK_MUX_INDEX_BIT) val = 1u << index;
    if (mux->flags & CLK_MUX_INDEX_ONE) val++;
    val &= 0xff;
  }
  unsigned long flags = 0;
  if (mux->lock) spin_lock_irqsave(mux->lock, flags);
  u32 reg;
  if (mux->flags & CLK_MUX_HIWORD_MASK) {
    // These registers take write-enable bits in the upper half, so the old value need not be read:
    // mask 3 at shift 4 sets bits 20 and 21.
    reg = mux->mask << (mux->shift + 16);
  } else {
    reg = *mux->reg;
    reg &= ~(mux->mask << mux->shift);
  }
  reg |= val << mux->shift;
  *mux->reg = reg;
  if (mux->lock) spin_unlock_irqrestore(mux->lock, flags);
  return 0;
}
}  // namespace

constinit const clk_ops clk_mux_ops = {
    .determine_rate = __clk_mux_determine_rate,
    .set_parent = mux_set_parent,
    .get_parent = mux_get_parent,
};

constinit const clk_ops clk_mux_ro_ops = {
    .get_parent = mux_get_parent,
};

clk *clk_register_mux_table(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                            unsigned long flags, volatile u32 *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                            const u32 *table, spinlock_t *lock) {
  if (clk_mux_flags & CLK_MUX_HIWORD_MASK) {
    // Distance from the lowest to the highest set bit: mask 0x3 gives 32 - 30 - 0 = 2. Zero is
    // handled apart because clz and ctz are undefined for it.
    int width = mask ? 32 - __builtin_clz(mask) - __builtin_ctz(mask) : 0;
    if (width + shift > 16) {
      pr_err("mux value exceeds LOWORD field\n");
      return ERR_PTR(-EINVAL);
    }
  }
  clk_mux *mux = (clk_mux *)kzalloc(sizeof(*mux), GFP_KERNEL);
  if (!mux) {
    pr_err("%s: could not allocate mux clk\n", "clk_register_mux_table");
    return ERR_PTR(-ENOMEM);
  }
  clk_init_data init = {name, (clk_mux_flags & CLK_MUX_READ_ONLY) ? &clk_mux_ro_ops : &clk_mux_ops,
                        parent_names, num_parents, flags | CLK_IS_BASIC};
  mux->reg = reg;
  mux->shift = shift;
  mux->mask = mask;
  mux->flags = clk_mux_flags;
  mux->lock = lock;
  mux->table = table;
  // init lives on this stack frame. clk_register copies the names and takes the other fields
  // before it returns, so hw.init must not be read afterwards.
  mux->hw.init = &init;
  clk *c = clk_register(dev, &mux->hw);
  if (IS_ERR(c)) kfree(mux);
  return c;
}

clk *clk_register_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                      unsigned long flags, volatile u32 *reg, u8 shift, u8 width, u8 clk_mux_flags,
                      spinlock_t *lock) {
  u32 mask = width >= 32 ? ~0u : (1u << width) - 1;
  return clk_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift, mask, clk_mux_flags,
                                nullptr, lock);
}

void clk_unregister_mux(clk *c) {
  // Fetched first because clk_unregister frees the registration's handle; the mux goes last since
  // hw lies inside it.
  clk_hw *hw = __clk_get_hw(c);
  if (!hw) return;
  clk_unregister(c);
  kfree(to_clk_mux(hw));
}
