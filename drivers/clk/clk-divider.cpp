// Divider clocks: a register field divides the single parent's rate. The
// field's encoding is one of value + 1, the value itself, a power of two,
// zero meaning the largest divisor, or a table.
#include <veska/bug.h>
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {

// Translates between register fields and divisors, and picks a divisor for a requested rate.
// Reading goes from the field through get_div to a rate. Rounding goes through
// clk_divider_bestdiv, which may also ask the parent for another rate, and setting turns the rate
// back into a divisor and, through get_val, into a field. get_div and get_val therefore have to
// stay inverse to each other for each encoding. Divisor tables end at the entry whose div is 0,
// and writes to the register take the spinlock when one was given.
clk_divider *to_clk_divider(clk_hw *hw) { return container_of(hw, clk_divider, hw); }

// Width 4 gives 15. A width of 32 is handled apart because shifting a 32-bit value by 32 is
// undefined.
unsigned int div_mask(u8 width) { return width >= 32 ? ~0u : (1u << width) - 1; }

// The sum is formed in 64 bits so that a 32-bit rate near its maximum does not wrap. 100 over 3
// gives 34; a zero divisor gives 0.
unsigned long div_round_up(u64 a, u64 b) { return b ? (unsigned long)((a + b - 1) / b) : 0; }

bool is_power_of_2(unsigned long n) { return n && !(n & (n - 1)); }

// With a 32-bit unsigned long, n = 5 has 29 leading zeros in n - 1, so the shift is 3 and the
// result 8. The early return also keeps 0 away from __builtin_clzl, which is undefined for it.
unsigned long roundup_pow_of_two(unsigned long n) {
  if (n <= 1) return 1;
  return 1ul << (32 - __builtin_clzl(n - 1));
}
unsigned long rounddown_pow_of_two(unsigned long n) { return n ? 1ul << (31 - __builtin_clzl(n)) : 0; }

unsigned int table_maxdiv(const clk_div_table *t) {
  unsigned int maxdiv = 0;
  for (; t->div; t++)
    if (t->div > maxdiv) maxdiv = t->div;
  return maxdiv;
}

// An empty table gives the largest unsigned value, where table_maxdiv gives 0.
unsigned int table_mindiv(const clk_div_table *t) {
  unsigned int mindiv = ~0u;
  for (; t->div; t++)
    if (t->div < mindiv) mindiv = t->div;
  return mindiv;
}

// The largest divisor the field can express: for width 3 that is 7 when one-based, 1 << 7 = 128
// for powers of two, and 8 for the plain encoding.
unsigned int get_maxdiv(const clk_div_table *table, u8 width, unsigned long flags) {
  if (flags & CLK_DIVIDER_ONE_BASED) return div_mask(width);
  if (flags & CLK_DIVIDER_POWER_OF_TWO) return 1u << div_mask(width);
  if (table) return table_maxdiv(table);
  return div_mask(width) + 1;
}

// A field value the table does not list gives 0, which divider_recalc_rate handles as a zero
// divisor.
unsigned int table_div(const clk_div_table *t, unsigned int val) {
  for (; t->div; t++)
    if (t->val == val) return t->div;
  return 0;
}

// The order of the tests decides which encoding wins when several flags or a table are given, and
// get_val repeats it. With width 3 and "maximum at zero", field 0 means 8 and 1 to 7 mean
// themselves.
unsigned int get_div(const clk_div_table *table, unsigned int val, unsigned long flags, u8 width) {
  if (flags & CLK_DIVIDER_ONE_BASED) return val;
  if (flags & CLK_DIVIDER_POWER_OF_TWO) return 1u << val;
  if (flags & CLK_DIVIDER_MAX_AT_ZERO) return val ? val : div_mask(width) + 1;
  if (table) return table_div(table, val);
  return val + 1;
}

// The 0 for an unlisted divisor looks like a genuine field value, so div_valid has to be asked
// first, as divider_get_val does.
unsigned int table_val(const clk_div_table *t, unsigned int div) {
  for (; t->div; t++)
    if (t->div == div) return t->val;
  return 0;
}

unsigned int get_val(const clk_div_table *table, unsigned int div, unsigned long flags, u8 width) {
  if (flags & CLK_DIVIDER_ONE_BASED) return div;
  // The exponent is the number of trailing zeros: 8 gives 3. Zero would be undefined here, but
  // div_valid rejects it for this encoding.
  if (flags & CLK_DIVIDER_POWER_OF_TWO) return (unsigned int)__builtin_ctz(div);
  if (flags & CLK_DIVIDER_MAX_AT_ZERO) return div == div_mask(width) + 1 ? 0 : div;
  if (table) return table_val(table, div);
  return div - 1;
}

bool table_valid(const clk_div_table *t, unsigned int div) {
  for (; t->div; t++)
    if (t->div == div) return true;
  return false;
}

// With both the power-of-two flag and a table, a divisor has to pass both tests.
bool div_valid(const clk_div_table *table, unsigned int div, unsigned long flags) {
  if ((flags & CLK_DIVIDER_POWER_OF_TWO) && !is_power_of_2(div)) return false;
  if (table) return table_valid(table, div);
  return true;
}

// The smallest table divisor not below div (div itself when listed).
int round_up_table(const clk_div_table *table, int div) {
  // INT_MAX stays when the table has nothing large enough. clk_divider_bestdiv then cuts it to the
  // maximum divisor, or ends its search because it lies beyond the limit.
  int up = INT_MAX;
  for (const clk_div_table *t = table; t->div; t++) {
    if ((int)t->div == div) return (int)t->div;
    if ((int)t->div < div) continue;
    if ((int)t->div - div < up - div) up = (int)t->div;
  }
  return up;
}

// The largest table divisor not above div, or the smallest one when none is.
int round_down_table(const clk_div_table *table, int div) {
  // For the table 1, 2, 4, 8 and div 5, down starts at 1 and moves to 2 and then 4, while 8 is
  // skipped.
  int down = (int)table_mindiv(table);
  for (const clk_div_table *t = table; t->div; t++) {
    if ((int)t->div == div) return (int)t->div;
    if ((int)t->div > div) continue;
    if (div - (int)t->div < div - down) down = (int)t->div;
  }
  return down;
}

// Rounding the divisor up keeps the rate from exceeding the request: parent 100 and rate 19 give
// 6, or 8 when only powers of two are allowed.
int div_round_up_enc(const clk_div_table *table, unsigned long parent_rate, unsigned long rate,
                     unsigned long flags) {
  int div = (int)div_round_up(parent_rate, rate);
  if (flags & CLK_DIVIDER_POWER_OF_TWO) div = (int)roundup_pow_of_two((unsigned long)div);
  if (table) div = round_up_table(table, div);
  return div;
}

// Weighs the nearest divisors on both sides by the rates they produce. Parent 100 and rate 30 give
// 4 (rate 25, off by 5) and 3 (rate 34, off by 4), so 3 wins. A tie goes to the larger divisor,
// hence the lower rate. The rate must not be 0.
int div_round_closest(const clk_div_table *table, unsigned long parent_rate, unsigned long rate,
                      unsigned long flags) {
  int up = (int)div_round_up(parent_rate, rate);
  int down = (int)(parent_rate / rate);
  if (flags & CLK_DIVIDER_POWER_OF_TWO) {
    up = (int)roundup_pow_of_two((unsigned long)up);
    down = (int)rounddown_pow_of_two((unsigned long)down);
  } else if (table) {
    up = round_up_table(table, up);
    down = round_down_table(table, down);
  }
  // A request above the parent rate leaves no lower divisor: take the
  // upper one rather than dividing by zero.
  if (down <= 0) return up;
  unsigned long up_rate = div_round_up(parent_rate, (unsigned long)up);
  unsigned long down_rate = div_round_up(parent_rate, (unsigned long)down);
  return (rate - up_rate) <= (down_rate - rate) ? up : down;
}

int div_round(const clk_div_table *table, unsigned long parent_rate, unsigned long rate, unsigned long flags) {
  if (flags & CLK_DIVIDER_ROUND_CLOSEST) return div_round_closest(table, parent_rate, rate, flags);
  return div_round_up_enc(table, parent_rate, rate, flags);
}

// Closest mode accepts a rate on either side of the request; otherwise only rates up to the
// request count and the highest wins. Both comparisons are strict, so among equals the divisor
// tried first, the smaller one, stays.
bool is_best_div(unsigned long rate, unsigned long now, unsigned long best, unsigned long flags) {
  if (flags & CLK_DIVIDER_ROUND_CLOSEST) {
    unsigned long dn = rate > now ? rate - now : now - rate;
    unsigned long db = rate > best ? rate - best : best - rate;
    return dn < db;
  }
  return now <= rate && now > best;
}

// Skips divisors the encoding lacks: for powers of two, 4 goes to 5 and is rounded up to 8.
int next_div(const clk_div_table *table, int div, unsigned long flags) {
  div++;
  if (flags & CLK_DIVIDER_POWER_OF_TWO) return (int)roundup_pow_of_two((unsigned long)div);
  if (table) return round_up_table(table, div);
  return div;
}

// Without CLK_SET_RATE_PARENT the parent's rate is given and only the divisor is chosen, kept
// between 1 and the maximum. With it, each valid divisor is tried together with the parent rate it
// would need, and the chosen parent rate is stored through best_parent_rate.
int clk_divider_bestdiv(clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
                        const clk_div_table *table, u8 width, unsigned long flags) {
  // Zero would divide by zero in the limit below and in div_round_closest.
  if (!rate) rate = 1;
  unsigned int maxdiv = get_maxdiv(table, width, flags);
  if (!(clk_hw_get_flags(hw) & CLK_SET_RATE_PARENT)) {
    unsigned long parent_rate = *best_parent_rate;
    int bestdiv = div_round(table, parent_rate, rate, flags);
    bestdiv = bestdiv == 0 ? 1 : bestdiv;
    bestdiv = (unsigned int)bestdiv > maxdiv ? (int)maxdiv : bestdiv;
    return bestdiv;
  }
  // Keeps rate * i within an unsigned long throughout the loop.
  unsigned long limit = ULONG_MAX / rate;
  if (maxdiv < limit) limit = maxdiv;
  int bestdiv = 0;
  unsigned long best = 0;
  for (int i = 1; (unsigned long)i <= limit; i = next_div(table, i, flags)) {
    if (!div_valid(table, (unsigned int)i, flags)) continue;
    // The parent already runs at exactly the needed rate, so the search stops and the parent can
    // be left alone.
    if (rate * (unsigned long)i == clk_hw_get_rate(clk_hw_get_parent(hw))) {
      *best_parent_rate = rate * (unsigned long)i;
      return i;
    }
    unsigned long parent_rate = clk_hw_round_rate(clk_hw_get_parent(hw), rate * (unsigned long)i);
    unsigned long now = div_round_up(parent_rate, (unsigned long)i);
    if (is_best_div(rate, now, best, flags)) {
      bestdiv = i;
      best = now;
      *best_parent_rate = parent_rate;
    }
  }
  // No divisor gave an acceptable rate: settle for the slowest setting, the largest divisor with
  // the parent asked for its lowest rate.
  if (!bestdiv) {
    bestdiv = (int)get_maxdiv(table, width, flags);
    *best_parent_rate = clk_hw_round_rate(clk_hw_get_parent(hw), 1);
  }
  return bestdiv;
}

unsigned long divider_recalc(clk_hw *hw, unsigned long parent_rate) {
  clk_divider *d = to_clk_divider(hw);
  unsigned int val = (*d->reg >> d->shift) & div_mask(d->width);
  // The width is packed above the flag byte, where divider_recalc_rate unpacks it.
  return divider_recalc_rate(hw, parent_rate, val, d->table, d->flags | ((unsigned long)d->width << 8));
}

long divider_round(clk_hw *hw, unsigned long rate, unsigned long *prate) {
  clk_divider *d = to_clk_divider(hw);
  // The field cannot be changed, so the answer is what its present divisor yields, whatever rate
  // was asked for.
  if (d->flags & CLK_DIVIDER_READ_ONLY) {
    unsigned int val = (*d->reg >> d->shift) & div_mask(d->width);
    unsigned int div = get_div(d->table, val, d->flags, d->width);
    if (!div) return (long)*prate;
    return (long)div_round_up(*prate, div);
  }
  return divider_round_rate(hw, rate, prate, d->table, d->width, d->flags);
}

// The field value is worked out before the lock is taken, so an unusable rate returns without
// touching the register.
int divider_set_rate(clk_hw *hw, unsigned long rate, unsigned long parent_rate) {
  clk_divider *d = to_clk_divider(hw);
  int value = divider_get_val(rate, parent_rate, d->table, d->width, d->flags);
  if (value < 0) return value;
  unsigned long flags = 0;
  if (d->lock) spin_lock_irqsave(d->lock, flags);
  u32 val;
  if (d->flags & CLK_DIVIDER_HIWORD_MASK) {
    // The upper half marks the bits being written, so no read is needed. Shift 4, width 3 and
    // value 5 give 0x00700050.
    val = div_mask(d->width) << (d->shift + 16);
  } else {
    // Read, change and write back under the lock, as other fields may share the register.
    val = *d->reg;
    val &= ~(div_mask(d->width) << d->shift);
  }
  val |= (u32)value << d->shift;
  *d->reg = val;
  if (d->lock) spin_unlock_irqrestore(d->lock, flags);
  return 0;
}

clk *_register_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                       volatile u32 *reg, u8 shift, u8 width, u8 clk_divider_flags, const clk_div_table *table,
                       spinlock_t *lock) {
  // The mask sits 16 bits above the field, so the field has to end within the lower half.
  if ((clk_divider_flags & CLK_DIVIDER_HIWORD_MASK) && width + shift > 16) {
    pr_warn("divider value exceeds LOWORD field\n");
    return ERR_PTR(-EINVAL);
  }
  clk_divider *div = (clk_divider *)kzalloc(sizeof(*div), GFP_KERNEL);
  if (!div) return ERR_PTR(-ENOMEM);
  clk_init_data init = {name, (clk_divider_flags & CLK_DIVIDER_READ_ONLY) ? &clk_divider_ro_ops : &clk_divider_ops,
                        parent_name ? &parent_name : nullptr, (u8)(parent_name ? 1 : 0), flags | CLK_IS_BASIC};
  div->reg = reg;
  div->shift = shift;
  div->width = width;
  div->flags = clk_divider_flags;
  div->lock = lock;
  div->table = table;
  // init lives on this stack frame, so the pointer is good only until the function returns.
  div->hw.init = &init;
  clk *c = clk_register(dev, &div->hw);
  // On failure the structure is still owned here; on success it lives until
  // clk_unregister_divider.
  if (IS_ERR(c)) kfree(div);
  return c;
}

}  // namespace

// The field width rides in bits 8-15 of the flags word for the "maximum at
// zero" encoding, which needs it to know the largest divisor.
unsigned long divider_recalc_rate(clk_hw *hw, unsigned long parent_rate, unsigned int val,
                                  const clk_div_table *table, unsigned long flags) {
  u8 width = (u8)(flags >> 8);
  // Width 0 means the caller packed none in; 32 then stands in for it.
  unsigned int div = get_div(table, val, flags & 0xff, width ? width : 32);
  if (!div) {
    WARN(!(flags & CLK_DIVIDER_ALLOW_ZERO), "%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n",
         clk_hw_get_name(hw));
    return parent_rate;
  }
  return div_round_up(parent_rate, div);
}

long divider_round_rate(clk_hw *hw, unsigned long rate, unsigned long *prate, const clk_div_table *table,
                        u8 width, unsigned long flags) {
  int div = clk_divider_bestdiv(hw, rate, prate, table, width, flags);
  // Uses *prate after the search may have replaced it. Rounding up lets divider_get_val find the
  // divisor again: 100 over 3 gives 34, and 100 over 34 rounds up to 3, whereas 33 would lead to
  // 4.
  return (long)div_round_up(*prate, (unsigned long)div);
}

int divider_get_val(unsigned long rate, unsigned long parent_rate, const clk_div_table *table, u8 width,
                    unsigned long flags) {
  if (!rate) return -EINVAL;
  unsigned int div = (unsigned int)div_round_up(parent_rate, rate);
  if (!div_valid(table, div, flags)) return -EINVAL;
  unsigned int value = get_val(table, div, flags, width);
  // A divisor too large for the field is cut to the field's maximum rather than refused. Parent
  // 100 and rate 30 give divisor 4 and plain value 3, which a one-bit field stores as 1.
  return (int)(value < div_mask(width) ? value : div_mask(width));
}

constinit const clk_ops clk_divider_ops = {
    .recalc_rate = divider_recalc,
    .round_rate = divider_round,
    .set_rate = divider_set_rate,
};

constinit const clk_ops clk_divider_ro_ops = {
    .recalc_rate = divider_recalc,
    .round_rate = divider_round,
};

clk *clk_register_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                          volatile u32 *reg, u8 shift, u8 width, u8 clk_divider_flags, spinlock_t *lock) {
  return _register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, nullptr, lock);
}

clk *clk_register_divider_table(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                volatile u32 *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                const clk_div_table *table, spinlock_t *lock) {
  return _register_divider(dev, name, parent_name, flags, reg, shift, width, clk_divider_flags, table, lock);
}

void clk_unregister_divider(clk *c) {
  // The hw is fetched while the clock is still registered, and the structure around it is freed
  // only after unregistering.
  clk_hw *hw = __clk_get_hw(c);
  if (!hw) return;
  clk_unregister(c);
  kfree(to_clk_divider(hw));
}
