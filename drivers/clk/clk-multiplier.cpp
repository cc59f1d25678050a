// Multiplier clocks: a register field multiplies the parent's rate.
#include <veska/clk-provider.h>

namespace {
// Reads, rounds and programs a rate that is the parent's rate times a register field. The
// callbacks are reached through the ops table at the end, and each recovers its clk_multiplier
// from the embedded hw. Rounding settles the rate and perhaps a new parent rate; mult_set_rate
// later works the factor out again from the two rates it is handed, so nothing is remembered
// between the calls.
clk_multiplier *to_clk_multiplier(clk_hw *hw) { return container_of(hw, clk_multiplier, hw); }

// Shifting by the full width of the type is undefined, so widths from 32 up take all ones; width 4
// gives 0xf.
unsigned long field_mask(u8 width) { return width >= 32 ? ~0ul : (1ul << width) - 1; }

unsigned long mult_recalc_rate(clk_hw *hw, unsigned long parent_rate) {
  clk_multiplier *m = to_clk_multiplier(hw);
  unsigned long val = (*m->reg >> m->shift) & field_mask(m->width);
  if (!val && (m->flags & CLK_MULTIPLIER_ZERO_BYPASS)) val = 1;
  return parent_rate * val;
}

// With the closest flag the smaller distance wins: for rate 100, 96 beats 110 (4 against 10).
// Otherwise the lowest candidate that is not below the rate wins.
bool is_best_rate(unsigned long rate, unsigned long n, unsigned long best, unsigned long flags) {
  if (flags & CLK_MULTIPLIER_ROUND_CLOSEST) {
    unsigned long dn = n > rate ? n - rate : rate - n;
    unsigned long db = best > rate ? best - rate : rate - best;
    return dn < db;
  }
  return n >= rate && n < best;
}

long mult_round_rate(clk_hw *hw, unsigned long rate, unsigned long *parent_rate) {
  clk_multiplier *m = to_clk_multiplier(hw);
  if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)) {
    if (!*parent_rate) return 0;
    unsigned long factor = rate / *parent_rate;
    return (long)(factor * *parent_rate);
  }
  unsigned long orig_parent_rate = *parent_rate;
  unsigned long maxmult = field_mask(m->width);
  unsigned long bestmult = 0, best_rate = ~0ul, best_parent = orig_parent_rate;
  for (unsigned long i = 1; i < maxmult; i++) {
    if (rate == orig_parent_rate * i) {
      bestmult = i;
      best_parent = orig_parent_rate;
      break;
    }
    unsigned long prate = clk_hw_round_rate(clk_hw_get_parent(hw), rate / i);
    unsigned long cand = prate * i;
    if (is_best_rate(rate, cand, best_rate, m->flags)) {
      bestmult = i;
      best_rate = cand;
      best_parent = prate;
    }
  }
  *parent_rate = best_parent;
  return (long)(bestmult * best_parent);
}

int mult_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  clk_multiplier *m = to_clk_multiplier(hw);
  if (!parent_rate) return 0;
  // For rate 90 and parent 25, rounding to closest gives (90 + 12) / 25 = 4, while plain division
  // gives 3.
  unsigned long factor = (m->flags & CLK_MULTIPLIER_ROUND_CLOSEST) ? (rate + parent_rate / 2) / parent_rate
                                                                   : rate / parent_rate;
  unsigned long flags = 0;
  // The register's other bits are written back as read, so writers that share it must be kept out
  // from the read to the store.
  if (m->lock) spin_lock_irqsave(m->lock, flags);
  u32 val = *m->reg;
  u32 mask = (u32)field_mask(m->width) << m->shift;
  val = (val & ~mask) | (((u32)factor << m->shift) & mask);
  *m->reg = val;
  if (m->lock) spin_unlock_irqrestore(m->lock, flags);
  return 0;
}
}  // namespace

constinit const clk_ops clk_multiplier_ops = {
    .recalc_rate = mult_recalc_rate,
    .round_rate = mult_round_rate,
    .set_rate = mult_set_rate,
};
