// The clock framework as clock types see it: the hardware part every type
// embeds (`clk_hw`), its operations (`clk_ops`), registration, the basic
// types (fixed rate, fixed factor, gate, multiplexer, divider, multiplier,
// fractional divider, GPIO gate and multiplexer) and the device-tree
// providers. docs/clk.md has the tree, the locks and the lifetimes.
#pragma once
#include <veska/clk.h>
#include <veska/spinlock.h>
#include <veska/types.h>

struct clk_hw;
struct clk_core;
struct dentry;
struct device_node;
struct file_operations;
struct gpio_desc;
struct of_phandle_ref;

// Core flags.
constexpr unsigned long CLK_SET_RATE_GATE = 0x1;
constexpr unsigned long CLK_SET_PARENT_GATE = 0x2;
constexpr unsigned long CLK_SET_RATE_PARENT = 0x4;
constexpr unsigned long CLK_IGNORE_UNUSED = 0x8;
constexpr unsigned long CLK_IS_ROOT = 0x10;
constexpr unsigned long CLK_IS_BASIC = 0x20;
constexpr unsigned long CLK_GET_RATE_NOCACHE = 0x40;
constexpr unsigned long CLK_SET_RATE_NO_REPARENT = 0x80;
constexpr unsigned long CLK_GET_ACCURACY_NOCACHE = 0x100;
constexpr unsigned long CLK_RECALC_NEW_RATES = 0x200;

struct clk_rate_request {
  unsigned long rate;
  unsigned long min_rate;
  unsigned long max_rate;
  unsigned long best_parent_rate;
  clk_hw *best_parent_hw;
};

struct clk_ops {
  int (*prepare)(clk_hw *hw);
  void (*unprepare)(clk_hw *hw);
  int (*is_prepared)(clk_hw *hw);
  void (*unprepare_unused)(clk_hw *hw);
  int (*enable)(clk_hw *hw);
  void (*disable)(clk_hw *hw);
  int (*is_enabled)(clk_hw *hw);
  void (*disable_unused)(clk_hw *hw);
  unsigned long (*recalc_rate)(clk_hw *hw, unsigned long parent_rate);
  long (*round_rate)(clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
  int (*determine_rate)(clk_hw *hw, clk_rate_request *req);
  int (*set_parent)(clk_hw *hw, u8 index);
  u8 (*get_parent)(clk_hw *hw);
  int (*set_rate)(clk_hw *hw, unsigned long rate, unsigned long parent_rate);
  int (*set_rate_and_parent)(clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index);
  unsigned long (*recalc_accuracy)(clk_hw *hw, unsigned long parent_accuracy);
  int (*get_phase)(clk_hw *hw);
  int (*set_phase)(clk_hw *hw, int degrees);
  void (*init)(clk_hw *hw);
  int (*debug_init)(clk_hw *hw, dentry *dir);
};

struct clk_init_data {
  const char *name;
  const clk_ops *ops;
  const char *const *parent_names;
  u8 num_parents;
  unsigned long flags;
};

struct clk_hw {
  clk_core *core;
  clk *clk_;
  const clk_init_data *init;
};

// Registration.
[[nodiscard]] clk *clk_register(device *dev, clk_hw *hw);
[[nodiscard]] int clk_hw_register(device *dev, clk_hw *hw);
[[nodiscard]] clk *devm_clk_register(device *dev, clk_hw *hw);
[[nodiscard]] int devm_clk_hw_register(device *dev, clk_hw *hw);
void devm_clk_unregister(device *dev, clk *c);
void devm_clk_hw_unregister(device *dev, clk_hw *hw);
void clk_unregister(clk *c);
void clk_hw_unregister(clk_hw *hw);

// Accessors.
const char *__clk_get_name(const clk *c);
const char *clk_hw_get_name(const clk_hw *hw);
clk_hw *__clk_get_hw(clk *c);
unsigned int clk_hw_get_num_parents(const clk_hw *hw);
clk_hw *clk_hw_get_parent(const clk_hw *hw);
clk_hw *clk_hw_get_parent_by_index(const clk_hw *hw, unsigned int index);
unsigned long clk_hw_get_rate(const clk_hw *hw);
unsigned long __clk_get_flags(clk *c);
unsigned long clk_hw_get_flags(const clk_hw *hw);
bool __clk_is_enabled(clk *c);
void clk_hw_set_rate_range(clk_hw *hw, unsigned long min_rate, unsigned long max_rate);
unsigned long clk_hw_round_rate(clk_hw *hw, unsigned long rate);
int __clk_determine_rate(clk_hw *hw, clk_rate_request *req);
int __clk_mux_determine_rate(clk_hw *hw, clk_rate_request *req);
int __clk_mux_determine_rate_closest(clk_hw *hw, clk_rate_request *req);

// Handle creation and the reference on a registered clock, for the lookup
// layers: a new handle carrying the requested names, counted on the core
// and its owner module. Errors come back as error pointers.
[[nodiscard]] clk *__clk_create_clk(clk_hw *hw, const char *dev_id, const char *con_id);
[[nodiscard]] bool __clk_get(clk *c);
void __clk_free_clk(clk *c);

// Fixed rate.
struct clk_fixed_rate {
  clk_hw hw;
  unsigned long fixed_rate;
  unsigned long fixed_accuracy;
  u8 flags;
};
extern const clk_ops clk_fixed_rate_ops;
clk *clk_register_fixed_rate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                             unsigned long fixed_rate);
clk *clk_register_fixed_rate_with_accuracy(device *dev, const char *name, const char *parent_name,
                                           unsigned long flags, unsigned long fixed_rate,
                                           unsigned long fixed_accuracy);
void of_fixed_clk_setup(device_node *node);

// Fixed factor.
struct clk_fixed_factor {
  clk_hw hw;
  unsigned int mult;
  unsigned int div;
};
extern const clk_ops clk_fixed_factor_ops;
clk *clk_register_fixed_factor(device *dev, const char *name, const char *parent_name, unsigned long flags,
                               unsigned int mult, unsigned int div);
void of_fixed_factor_clk_setup(device_node *node);

// Gate.
constexpr u8 CLK_GATE_SET_TO_DISABLE = 0x1;
constexpr u8 CLK_GATE_HIWORD_MASK = 0x2;
struct clk_gate {
  clk_hw hw;
  volatile u32 *reg;
  u8 bit_idx;
  u8 flags;
  spinlock_t *lock;
};
extern const clk_ops clk_gate_ops;
clk *clk_register_gate(device *dev, const char *name, const char *parent_name, unsigned long flags,
                       volatile u32 *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock);
void clk_unregister_gate(clk *c);

// Multiplexer.
constexpr u8 CLK_MUX_INDEX_ONE = 0x1;
constexpr u8 CLK_MUX_INDEX_BIT = 0x2;
constexpr u8 CLK_MUX_HIWORD_MASK = 0x4;
constexpr u8 CLK_MUX_READ_ONLY = 0x8;
struct clk_mux {
  clk_hw hw;
  volatile u32 *reg;
  const u32 *table;
  u32 mask;
  u8 shift;
  u8 flags;
  spinlock_t *lock;
};
extern const clk_ops clk_mux_ops;
extern const clk_ops clk_mux_ro_ops;
clk *clk_register_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                      unsigned long flags, volatile u32 *reg, u8 shift, u8 width, u8 clk_mux_flags,
                      spinlock_t *lock);
clk *clk_register_mux_table(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                            unsigned long flags, volatile u32 *reg, u8 shift, u32 mask, u8 clk_mux_flags,
                            const u32 *table, spinlock_t *lock);
void clk_unregister_mux(clk *c);

// Divider.
constexpr u8 CLK_DIVIDER_ONE_BASED = 0x1;
constexpr u8 CLK_DIVIDER_POWER_OF_TWO = 0x2;
constexpr u8 CLK_DIVIDER_ALLOW_ZERO = 0x4;
constexpr u8 CLK_DIVIDER_HIWORD_MASK = 0x8;
constexpr u8 CLK_DIVIDER_ROUND_CLOSEST = 0x10;
constexpr u8 CLK_DIVIDER_READ_ONLY = 0x20;
constexpr u8 CLK_DIVIDER_MAX_AT_ZERO = 0x40;
struct clk_div_table {
  unsigned int val;
  unsigned int div;
};
struct clk_divider {
  clk_hw hw;
  volatile u32 *reg;
  u8 shift;
  u8 width;
  u8 flags;
  const clk_div_table *table;
  spinlock_t *lock;
};
extern const clk_ops clk_divider_ops;
extern const clk_ops clk_divider_ro_ops;
clk *clk_register_divider(device *dev, const char *name, const char *parent_name, unsigned long flags,
                          volatile u32 *reg, u8 shift, u8 width, u8 clk_divider_flags, spinlock_t *lock);
clk *clk_register_divider_table(device *dev, const char *name, const char *parent_name, unsigned long flags,
                                volatile u32 *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                const clk_div_table *table, spinlock_t *lock);
void clk_unregister_divider(clk *c);
int divider_get_val(unsigned long rate, unsigned long parent_rate, const clk_div_table *table, u8 width,
                    unsigned long flags);
unsigned long divider_recalc_rate(clk_hw *hw, unsigned long parent_rate, unsigned int val,
                                  const clk_div_table *table, unsigned long flags);
long divider_round_rate(clk_hw *hw, unsigned long rate, unsigned long *prate, const clk_div_table *table,
                        u8 width, unsigned long flags);

// Multiplier (operations only).
constexpr u8 CLK_MULTIPLIER_ZERO_BYPASS = 0x1;
constexpr u8 CLK_MULTIPLIER_ROUND_CLOSEST = 0x2;
struct clk_multiplier {
  clk_hw hw;
  volatile u32 *reg;
  u8 shift;
  u8 width;
  u8 flags;
  spinlock_t *lock;
};
extern const clk_ops clk_multiplier_ops;

// Fractional divider: parent * m / n.
struct clk_fractional_divider {
  clk_hw hw;
  volatile u32 *reg;
  u8 mshift;
  u8 mwidth;
  u32 mmask;
  u8 nshift;
  u8 nwidth;
  u32 nmask;
  u8 flags;
  spinlock_t *lock;
};
extern const clk_ops clk_fractional_divider_ops;
clk *clk_register_fractional_divider(device *dev, const char *name, const char *parent_name,
                                     unsigned long flags, volatile u32 *reg, u8 mshift, u8 mwidth, u8 nshift,
                                     u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);

// Clocks switched by a GPIO line.
struct clk_gpio {
  clk_hw hw;
  gpio_desc *gpiod;
};
extern const clk_ops clk_gpio_gate_ops;
extern const clk_ops clk_gpio_mux_ops;
clk *clk_register_gpio_gate(device *dev, const char *name, const char *parent_name, unsigned gpio,
                            bool active_low, unsigned long flags);
clk *clk_register_gpio_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                           unsigned gpio, bool active_low, unsigned long flags);
void of_gpio_gate_clk_setup(device_node *node);
void of_gpio_mux_clk_setup(device_node *node);

// Device-tree providers.
struct clk_onecell_data {
  clk **clks;
  unsigned int clk_num;
};
struct clk_hw_onecell_data {
  unsigned int num;
  clk_hw *hws[];
};
struct of_device_id_clk {
  const char *compatible;
  void (*setup)(device_node *node);
};
using of_clk_init_cb_t = void (*)(device_node *node);

[[nodiscard]] int of_clk_add_provider(device_node *np, clk *(*get)(of_phandle_ref *clkref, void *data),
                                      void *data);
[[nodiscard]] int of_clk_add_hw_provider(device_node *np, clk_hw *(*get)(of_phandle_ref *clkref, void *data),
                                         void *data);
void of_clk_del_provider(device_node *np);
clk *of_clk_src_simple_get(of_phandle_ref *clkref, void *data);
clk_hw *of_clk_hw_simple_get(of_phandle_ref *clkref, void *data);
clk *of_clk_src_onecell_get(of_phandle_ref *clkref, void *data);
clk_hw *of_clk_hw_onecell_get(of_phandle_ref *clkref, void *data);
int of_clk_get_parent_count(device_node *np);
const char *of_clk_get_parent_name(device_node *np, int index);
int of_clk_parent_fill(device_node *np, const char **parents, unsigned int size);
void of_clk_init(const of_device_id_clk *matches);
[[nodiscard]] int of_clk_set_defaults(device_node *node, bool clk_supplier);
// The provider lookup behind the consumer lookups.
clk *__of_clk_get_from_provider(of_phandle_ref *clkref, const char *dev_id, const char *con_id);
clk *__of_clk_get_by_name(device_node *np, const char *dev_id, const char *name);

// The debugfs view.
dentry *clk_debugfs_add_file(clk_hw *hw, const char *name, u16 mode, void *data,
                             const file_operations *fops);
