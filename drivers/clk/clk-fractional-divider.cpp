// Fractional dividers: the parent's rate times m over n, both register
// fields.
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/math.h>
#include <veska/slab.h>

namespace {
// Scales the parent's rate by a fraction whose two terms sit in one register. Rounding and setting
// both search for the best m and n that fit the field widths; only setting writes them. Register
// access takes the spinlock when one was given.
clk_fractional_divider *to_clk_fd(clk_hw *hw) { return container_of(hw, clk_fractional_divider, hw); }

unsigned long fd_recalc_rate(clk_hw *hw, unsigned long parent_rate) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  unsigned long flags = 0;
  if (fd->lock) spin_lock_irqsave(fd->lock, flags);
  u32 val = *fd->reg;
  if (fd->lock) spin_unlock_irqrestore(fd->lock, flags);
  unsigned long m = (val & fd->mmask) >> fd->mshift;
  unsigned long n = (val & fd->nmask) >> fd->nshift;
  // A zero in either field is read as no division, which also avoids dividing by zero.
  if (!n || !m) return parent_rate;
  return (unsigned long)((u64)parent_rate * m / n);
}

// The position of the highest set bit, counted from 1; with a 32-bit unsigned long, 5 gives 3.
unsigned long fls_long(unsigned long x) { return x ? 32 - (unsigned long)__builtin_clzl(x) : 0; }

long fd_round_rate(clk_hw *hw, unsigned long rate, unsigned long *parent_rate) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  // Zero would fail in the division below, and a rate at or above the parent's is answered with
  // the parent's.
  if (!rate || rate >= *parent_rate) return (long)*parent_rate;
  // Small ratios lose precision in the n field: scale the rate up first.
  unsigned long scale = fls_long(*parent_rate / rate - 1);
  // Parent 1000000, rate 10 and an 8-bit n: the ratio less one, 99999, takes 17 bits, so the rate
  // is shifted by 9 to 5120. The ratio is then about 195, which fits in n.
  if (scale > fd->nwidth) rate <<= scale - fd->nwidth;
  unsigned long m, n;
  rational_best_approximation(rate, *parent_rate, (1ul << fd->mwidth) - 1, (1ul << fd->nwidth) - 1, &m, &n);
  if (!n) return (long)*parent_rate;
  return (long)((u64)*parent_rate * m / n);
}

int fd_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  clk_fractional_divider *fd = to_clk_fd(hw);
  unsigned long m, n;
  // The limits are the largest values the fields hold. No scaling is done here, unlike in
  // fd_round_rate.
  rational_best_approximation(rate, parent_rate, (1ul << fd->mwidth) - 1, (1ul << fd->nwidth) - 1, &m, &n);
  unsigned long flags = 0;
  if (fd->lock) spin_lock_irqsave(fd->lock, flags);
  u32 val = *fd->reg;
  val &= ~(fd->mmask | fd->nmask);
  // Both terms go out in a single write, so the hardware is not given a new m with an old n.
  val |= ((u32)m << fd->mshift) | ((u32)n << fd->nshift);
  *fd->reg = val;
  if (fd->lock) spin_unlock_irqrestore(fd->lock, flags);
  return 0;
}
}  // namespace

constinit const clk_ops clk_fractional_divider_ops = {
    .recalc_rate = fd_recalc_rate,
    .round_rate = fd_round_rate,
    .set_rate = fd_set_rate,
};

clk *clk_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, volatile u32 *reg, u8 mshift, u8 mwidth, u8 nshift,
                                     u8 nwidth, u8 clk_divider_flags, spinlock_t *lock) {
  clk_fractional_divider *fd = (clk_fractional_divider *)kzalloc(sizeof(*fd), GFP_KERNEL);
  if (!fd) return ERR_PTR(-ENOMEM);
  clk_init_data init = {name, &clk_fractional_divider_ops, parent_name ? &parent_name : nullptr,
                        (u8)(parent_name ? 1 : 0), flags | CLK_IS_BASIC};
  fd->reg = reg;
  fd->mshift = mshift;
  fd->mwidth = mwidth;
  // Width 16 at shift 16 gives 0xffff0000.
  fd->mmask = ((1u << mwidth) - 1) << mshift;
  fd->nshift = nshift;
  fd->nwidth = nwidth;
  fd->nmask = ((1u << nwidth) - 1) << nshift;
  fd->flags = clk_divider_flags;
  fd->lock = lock;
  fd->hw.init = &init;
  clk *c = clk_register(dev, &fd->hw);
  if (IS_ERR(c)) kfree(fd);
  return c;
}
