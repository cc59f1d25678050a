// Clocks switched by a GPIO line: a gate (line high = on) and a two-input
// multiplexer (line level = parent index).
#include <veska/clk-provider.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/mutex.h>
#include <veska/of_weak.h>
#include <veska/printk.h>
#include <veska/slab.h>

namespace {

// Drives a GPIO line to gate a clock or to select one of two parents, with one registration
// function behind both kinds. For device-tree nodes, setup only records the description and adds a
// provider; the first consumer request looks up the line and registers the clock, and later
// requests get the stored one. A mutex in the record keeps two first requests from registering
// twice.
clk_gpio *to_clk_gpio(clk_hw *hw) { return container_of(hw, clk_gpio, hw); }

int gpio_gate_enable(clk_hw *hw) {
  gpiod_set_value(to_clk_gpio(hw)->gpiod, 1);
  return 0;
}
void gpio_gate_disable(clk_hw *hw) { gpiod_set_value(to_clk_gpio(hw)->gpiod, 0); }
int gpio_gate_is_enabled(clk_hw *hw) { return gpiod_get_value(to_clk_gpio(hw)->gpiod); }

u8 gpio_mux_get_parent(clk_hw *hw) { return (u8)gpiod_get_value(to_clk_gpio(hw)->gpiod); }
int gpio_mux_set_parent(clk_hw *hw, u8 index) {
  // The parent index serves directly as the line's logical level, which works because there are
  // exactly two parents.
  gpiod_set_value(to_clk_gpio(hw)->gpiod, index);
  return 0;
}

clk *clk_register_gpio(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                       unsigned gpio, bool active_low, unsigned long flags, const clk_ops *clk_gpio_ops) {
  // With a device, memory, line and clock are device-managed and go away with it. Without one,
  // each error path here has to release what it took.
  clk_gpio *clk_gpio_ = dev ? (clk_gpio *)devm_kzalloc(dev, sizeof(*clk_gpio_), GFP_KERNEL)
                            : (clk_gpio *)kzalloc(sizeof(*clk_gpio_), GFP_KERNEL);
  if (!clk_gpio_) return ERR_PTR(-ENOMEM);
  // The line starts at logical 0: the gate off, the multiplexer on parent 0.
  unsigned long gpio_flags = active_low ? GPIOF_ACTIVE_LOW | GPIOF_OUT_INIT_HIGH : GPIOF_OUT_INIT_LOW;
  int err = dev ? devm_gpio_request_one(dev, gpio, gpio_flags, name) : gpio_request_one(gpio, gpio_flags, name);
  if (err) {
    // A deferred probe only means the GPIO controller is not there yet, so it is passed on without
    // a message.
    if (err != -EPROBE_DEFER)
      pr_err("%s: %s: Error requesting clock control gpio %u\n", "clk_register_gpio", name, gpio);
    if (!dev) kfree(clk_gpio_);
    return ERR_PTR(err);
  }
  clk_init_data init = {name, clk_gpio_ops, parent_names, num_parents, flags | CLK_IS_BASIC};
  clk_gpio_->gpiod = gpio_to_desc(gpio);
  clk_gpio_->hw.init = &init;
  clk *c = dev ? devm_clk_register(dev, &clk_gpio_->hw) : clk_register(nullptr, &clk_gpio_->hw);
  if (!IS_ERR(c)) return c;
  if (!dev) {
    // The descriptor is read from the structure, so the line is given back before the memory.
    gpiod_put(clk_gpio_->gpiod);
    kfree(clk_gpio_);
  }
  return c;
}

// Device-tree clocks are made on first use, so that a consumer waits
// (deferred) until the GPIO controller exists.
struct clk_gpio_delayed_register_data {
  const char *gpio_name;
  int num_parents;
  // Null when the node has no parents; otherwise an array allocated by of_gpio_clk_setup with
  // num_parents entries.
  const char **parent_names;
  device_node *node;
  // Held over the whole lookup and registration, not just over the test of clk_.
  mutex lock;
  // Null until a registration succeeds.
  clk *clk_;
  clk *(*clk_register_get)(const char *name, const char *const *parent_names, u8 num_parents, unsigned gpio,
                           bool active_low);
};

clk *of_clk_gpio_delayed_register_get(of_phandle_ref *, void *_data) {
  clk_gpio_delayed_register_data *data = (clk_gpio_delayed_register_data *)_data;
  mutex_guard g(&data->lock);
  if (data->clk_) return data->clk_;
  unsigned long of_flags;
  int gpio = of_get_named_gpio_flags(data->node, data->gpio_name, 0, &of_flags);
  char base[32];
  const char *node_name = of_node_base_name(data->node, base, sizeof base);
  // Errors are returned but not stored, so the next request tries again; that is what lets a
  // deferred consumer succeed later.
  if (gpio < 0) {
    if (gpio != -EPROBE_DEFER)
      pr_err("%s: %s: Can't get '%s' DT property\n", node_name, "of_clk_gpio_delayed_register_get",
             data->gpio_name);
    return ERR_PTR(gpio);
  }
  // Bit 0 of the GPIO flags is passed on as active_low.
  clk *c = data->clk_register_get(node_name, data->parent_names, (u8)data->num_parents, (unsigned)gpio,
                                  of_flags & 1);
  if (IS_ERR(c)) return c;
  data->clk_ = c;
  return c;
}

// Adapts the gate to the common callback signature: it has at most one parent, so only the first
// name is used and the count is ignored.
clk *of_clk_gpio_gate_delayed_register_get(const char *name, const char *const *parent_names, u8,
                                           unsigned gpio, bool active_low) {
  return clk_register_gpio_gate(nullptr, name, parent_names ? parent_names[0] : nullptr, gpio, active_low, 0);
}

clk *of_clk_gpio_mux_delayed_register_get(const char *name, const char *const *parent_names, u8 num_parents,
                                          unsigned gpio, bool active_low) {
  return clk_register_gpio_mux(nullptr, name, parent_names, num_parents, gpio, active_low, 0);
}

void of_gpio_clk_setup(device_node *node, const char *gpio_name,
                       clk *(*clk_register_get)(const char *, const char *const *, u8, unsigned, bool)) {
  int num_parents = of_clk_get_parent_count(node);
  // A negative count is an error and ends the setup; zero is accepted and leaves parent_names
  // null.
  if (num_parents < 0) return;
  clk_gpio_delayed_register_data *data = (clk_gpio_delayed_register_data *)kzalloc(sizeof(*data), GFP_KERNEL);
  if (!data) return;
  const char **parent_names = nullptr;
  if (num_parents) {
    parent_names = (const char **)kzalloc(sizeof(char *) * (size_t)num_parents, GFP_KERNEL);
    if (!parent_names) {
      kfree(data);
      return;
    }
    for (int i = 0; i < num_parents; i++) parent_names[i] = of_clk_get_parent_name(node, i);
  }
  // The record is completed, mutex included, before the provider is added, because a consumer may
  // call back from then on.
  data->num_parents = num_parents;
  data->parent_names = parent_names;
  data->node = node;
  data->gpio_name = gpio_name;
  data->clk_register_get = clk_register_get;
  mutex_init(&data->lock);
  (void)of_clk_add_provider(node, of_clk_gpio_delayed_register_get, data);
}

}  // namespace

constinit const clk_ops clk_gpio_gate_ops = {
    .enable = gpio_gate_enable,
    .disable = gpio_gate_disable,
    .is_enabled = gpio_gate_is_enabled,
};

// There is no recalc_rate in either table, as switching a line does not alter the rate passed
// through.
constinit const clk_ops clk_gpio_mux_ops = {
    .determine_rate = __clk_mux_determine_rate,
    .set_parent = gpio_mux_set_parent,
    .get_parent = gpio_mux_get_parent,
};

clk *clk_register_gpio_gate(device *dev, const char *name, const char *parent_name, unsigned gpio,
                            bool active_low, unsigned long flags) {
  return clk_register_gpio(dev, name, parent_name ? &parent_name : nullptr, parent_name ? 1 : 0, gpio, active_low,
                           flags, &clk_gpio_gate_ops);
}

clk *clk_register_gpio_mux(device *dev, const char *name, const char *const *parent_names, u8 num_parents,
                           unsigned gpio, bool active_low, unsigned long flags) {
  // One line has two levels and so can tell apart exactly two parents.
  if (num_parents != 2) {
    pr_err("mux-clock %s must have 2 parents\n", name);
    return ERR_PTR(-EINVAL);
  }
  return clk_register_gpio(dev, name, parent_names, num_parents, gpio, active_low, flags, &clk_gpio_mux_ops);
}

void of_gpio_gate_clk_setup(device_node *node) {
  of_gpio_clk_setup(node, "enable-gpios", of_clk_gpio_gate_delayed_register_get);
}

// The parent count is not checked here: a node with, say, three parents gets a provider, and
// consumers receive -EINVAL from clk_register_gpio_mux once the line has been found.
void of_gpio_mux_clk_setup(device_node *node) {
  of_gpio_clk_setup(node, "select-gpios", of_clk_gpio_mux_delayed_register_get);
}
