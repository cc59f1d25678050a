// Clock providers of the device tree: the provider list, specifier lookups,
// parent names, the set-up table run in dependency order, and the assigned
// parents and rates a node asks for.
#include <veska/bug.h>
#include <veska/byteorder.h>
#include <veska/clk-provider.h>
#include <veska/errno.h>
#include <veska/of.h>
#include <veska/of_weak.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "clk.h"
#include <mips/mach-ath79/ath79.h>

// The SoC PLL nodes' set-up, provided by the SoC clock code.

namespace {

// Connects device tree nodes to clocks. Providers sit on one list under of_clk_mutex; a consumer's
// specifier is matched to a provider by node, the provider's callback turns the arguments into a
// clock, and the caller gets a new handle with its own reference. of_clk_init runs the set-up
// callbacks of matching nodes and lets a node wait while a parent's provider is missing. Assigned
// parents and rates use the same lookup, once a provider is on the list and again after a node's
// set-up.
struct of_clk_provider {
  list_head link;
  device_node *node;
  clk *(*get)(of_phandle_ref *clkref, void *data);
  clk_hw *(*get_hw)(of_phandle_ref *clkref, void *data);
  void *data;
};

LIST_HEAD(of_clk_providers);
DEFINE_MUTEX(of_clk_mutex);

// get_hw takes precedence over get, and a handle from get is reduced to its hw, so the caller
// deals with one kind of result. Errors travel through as error pointers.
clk_hw *provider_get_hw(of_clk_provider *p, of_phandle_ref *clkref) {
  if (p->get_hw) return p->get_hw(clkref, p->data);
  if (!p->get) return ERR_PTR(-EPROBE_DEFER);
  clk *c = p->get(clkref, p->data);
  if (IS_ERR(c)) return (clk_hw *)c;
  return __clk_get_hw(c);
}

int add_provider(of_clk_provider *cp) {
  {
    // The lock covers the insertion alone, because of_clk_set_defaults looks clocks up and takes
    // the same mutex.
    mutex_guard g(&of_clk_mutex);
    list_add(&cp->link, &of_clk_providers);
  }
  int ret = of_clk_set_defaults(cp->node, true);
  // Failed defaults undo the registration. This frees cp, so cp must not be used after it.
  if (ret < 0) of_clk_del_provider(cp->node);
  return ret;
}

// Parses entry `index` of `list` with "#clock-cells".
int parse_clkspec(const device_node *np, const char *list, int index, of_phandle_ref *clkref) {
  return of_parse_phandle_with_args(np, list, "#clock-cells", index, clkref);
}

void put_node(device_node *np) {
  of_node_put(np);
}

}  // namespace

int of_clk_add_provider(device_node *np, clk *(*get)(of_phandle_ref *, void *), void *data) {
  of_clk_provider *cp = (of_clk_provider *)kzalloc(sizeof(*cp), GFP_KERNEL);
  if (!cp) return -ENOMEM;
  // The node reference is held until of_clk_del_provider drops it, which keeps the pointer
  // compared in lookups valid.
  cp->node = of_node_get(np);
  cp->get = get;
  cp->data = data;
  return add_provider(cp);
}

int of_clk_add_hw_provider(device_node *np, clk_hw *(*get)(of_phandle_ref *, void *), void *data) {
  of_clk_provider *cp = (of_clk_provider *)kzalloc(sizeof(*cp), GFP_KERNEL);
  if (!cp) return -ENOMEM;
  cp->node = of_node_get(np);
  cp->get_hw = get;
  cp->data = data;
  return add_provider(cp);
}

// Removes one entry per call, the most recently added one for the node, as add_provider inserts at
// the head. The plain list walk is enough because the loop is left right after cp is freed.
void of_clk_del_provider(device_node *np) {
  mutex_guard g(&of_clk_mutex);
  of_clk_provider *cp;
  list_for_each_entry(cp, &of_clk_providers, link) {
    if (cp->node == np) {
      list_del(&cp->link);
      put_node(cp->node);
      kfree(cp);
      return;
    }
  }
}

clk *of_clk_src_simple_get(of_phandle_ref *, void *data) { return (clk *)data; }
clk_hw *of_clk_hw_simple_get(of_phandle_ref *, void *data) { return (clk_hw *)data; }

// The first specifier cell is the array index; with clk_num 3 the valid values are 0 to 2.
clk *of_clk_src_onecell_get(of_phandle_ref *clkref, void *data) {
  clk_onecell_data *d = (clk_onecell_data *)data;
  unsigned int idx = clkref->args[0];
  if (idx >= d->clk_num) {
    pr_err("%s: invalid clock index %u\n", "of_clk_src_onecell_get", idx);
    return ERR_PTR(-EINVAL);
  }
  return d->clks[idx];
}

clk_hw *of_clk_hw_onecell_get(of_phandle_ref *clkref, void *data) {
  clk_hw_onecell_data *d = (clk_hw_onecell_data *)data;
  unsigned int idx = clkref->args[0];
  if (idx >= d->num) {
    pr_err("%s: invalid index %u\n", "of_clk_hw_onecell_get", idx);
    return ERR_PTR(-EINVAL);
  }
  return d->hws[idx];
}

// The result starts as -EPROBE_DEFER, so a node without a provider tells the caller to try again
// later. A provider's error is kept while the walk goes on to other entries for the same node, and
// the last one is returned if none succeeds. The prepare lock is taken inside of_clk_mutex here,
// and code that needs both must keep that order.
clk *__of_clk_get_from_provider(of_phandle_ref *clkref, const char *dev_id, const char *con_id) {
  if (!clkref) return ERR_PTR(-EINVAL);
  clk *c = ERR_PTR(-EPROBE_DEFER);
  mutex_guard g(&of_clk_mutex);
  of_clk_provider *p;
  list_for_each_entry(p, &of_clk_providers, link) {
    if (p->node != clkref->np) continue;
    clk_hw *hw = provider_get_hw(p, clkref);
    if (!IS_ERR(hw)) {
      c = __clk_create_clk(hw, dev_id, con_id);
      // The handle got no reference, so it is freed directly; clk_put would drop one that was
      // never taken.
      if (!IS_ERR(c) && !__clk_get(c)) {
        __clk_free_clk(c);
        c = ERR_PTR(-ENOENT);
      }
      break;
    }
    c = (clk *)hw;
  }
  return c;
}

clk *of_clk_get_from_provider(of_phandle_ref *clkref) {
  return __of_clk_get_from_provider(clkref, nullptr, "of_clk_get_from_provider");
}

int of_clk_get_parent_count(device_node *np) {
  return of_count_phandle_with_args(np, "clocks", "#clock-cells");
}

const char *of_clk_get_parent_name(device_node *np, int index) {
  if (index < 0) return nullptr;
  of_phandle_ref clkref;
  if (parse_clkspec(np, "clocks", index, &clkref)) return nullptr;
  // A specifier without arguments stands for output 0.
  u32 pos = clkref.args_count ? clkref.args[0] : 0;
  // "clock-indices" maps the specifier's number to a place in the names.
  {
    int len = 0;
    const be32 *idx = (const be32 *)of_get_property(clkref.np, "clock-indices", &len);
    // With indices 4, 7, 9 and specifier 7, pos becomes 1 and selects the second output name.
    for (int i = 0; idx && i < len / 4; i++) {
      if (be32_to_cpu(idx[i]) == pos) {
        pos = (u32)i;
        break;
      }
    }
  }
  const char *name = nullptr;
  // Without an output name the clock itself is asked, which works only once its provider is
  // registered. The handle is needed just for the name and is put at once.
  if (of_property_read_string_index(clkref.np, "clock-output-names", (int)pos, &name) < 0) {
    clk *c = of_clk_get_from_provider(&clkref);
    if (IS_ERR(c)) {
      name = nullptr;
      if (!clkref.args_count) {
        static char base[32];
        name = of_node_base_name(clkref.np, base, sizeof base);
      }
    } else {
      name = __clk_get_name(c);
      clk_put(c);
    }
  }
  // Dropped last, since the lookups above still read clkref.np.
  put_node(clkref.np);
  return name;
}

// Stops at the first index that yields no name and returns the number of names before it. When
// that happens within size, the entry at that index is left null.
int of_clk_parent_fill(device_node *np, const char **parents, unsigned int size) {
  unsigned int i = 0;
  while (i < size && (parents[i] = of_clk_get_parent_name(np, (int)i)) != nullptr) i++;
  return (int)i;
}

// ---------------------------------------------------------------------------
// Set-up of clock nodes.

namespace {

constinit const of_device_id_clk builtin_clk_setups[] = {
    {"qca,qca9550-pll", nullptr},
    {"qca,ar9340-pll", nullptr},
    {"qca,ar9330-pll", nullptr},
    {"qca,ar9130-pll", nullptr},
    {"qca,ar7240-pll", nullptr},
    {"qca,ar7100-pll", nullptr},
    {"fixed-factor-clock", of_fixed_factor_clk_setup},
    {"fixed-clock", of_fixed_clk_setup},
    {"gpio-mux-clock", of_gpio_mux_clk_setup},
    {"gpio-gate-clock", of_gpio_gate_clk_setup},
    {nullptr, nullptr},
};

// A matched node that waits for its set-up. It owns a reference on np, dropped when the entry is
// freed.
struct clock_provider {
  of_clk_init_cb_t setup;
  device_node *np;
  list_head node;
};

// Tries the node's clocks in turn and releases them again. -EPROBE_DEFER means a parent's provider
// is still to come; any other error, such as the one past the last entry, ends the scan and counts
// as ready.
bool parents_ready(device_node *np) {
  for (int i = 0;; i++) {
    clk *c = of_clk_get(np, i);
    if (!IS_ERR(c)) {
      clk_put(c);
      continue;
    }
    return PTR_ERR(c) != -EPROBE_DEFER;
  }
}

of_clk_init_cb_t setup_of(const of_device_id_clk *m) {
  if (m->setup) return m->setup;
  // The SoC's PLL compatibles all share one set-up.
  return ath79_pll_of_provider_setup;
}

}  // namespace

// Works in two phases: first all matching nodes are queued, then the queue is swept until it is
// empty. Queueing first lets a node that appears before its parents in the tree be set up after
// them.
void of_clk_init(const of_device_id_clk *matches) {
  if (!matches) matches = builtin_clk_setups;
  LIST_HEAD(pending);
  for (device_node *np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
    if (!of_get_property(np, "compatible", nullptr)) continue;
    const of_device_id_clk *best = nullptr;
    int best_score = 0;
    for (const of_device_id_clk *m = matches; m->compatible; m++) {
      // The highest score wins, and on a tie the earlier table entry stays.
      int score = of_device_is_compatible(np, m->compatible);
      if (score > best_score) {
        best_score = score;
        best = m;
      }
    }
    if (!best || !setup_of(best)) continue;
    clock_provider *p = (clock_provider *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p) {
      clock_provider *q, *t;
      list_for_each_entry_safe(q, t, &pending, node) {
        list_del(&q->node);
        put_node(q->np);
        kfree(q);
      }
      return;
    }
    p->setup = setup_of(best);
    p->np = of_node_get(np);
    list_add_tail(&p->node, &pending);
  }
  bool force = false;
  while (!list_empty(&pending)) {
    bool progressed = false;
    clock_provider *p, *t;
    list_for_each_entry_safe(p, t, &pending, node) {
      if (force || parents_ready(p->np)) {
        p->setup(p->np);
        (void)of_clk_set_defaults(p->np, true);
        list_del(&p->node);
        put_node(p->np);
        kfree(p);
        progressed = true;
      }
    }
    // A full pass without any set-up means the remaining nodes wait for each other or for a
    // provider that this loop will not bring. Forcing sets all of them up in the next pass, which
    // also guarantees that the loop ends.
    if (!progressed) force = true;
  }
}

// ---------------------------------------------------------------------------
// Assigned parents and rates.

namespace {

int set_assigned_parents(device_node *node, bool clk_supplier) {
  int num = of_count_phandle_with_args(node, "assigned-clock-parents", "#clock-cells");
  if (num == -EINVAL) pr_err("clk: invalid value of clock-parents property at %s\n", of_node_full_name(node));
  // Entry i of the parents pairs with entry i of "assigned-clocks". A negative count skips the
  // loop, so a node without the property succeeds.
  for (int index = 0; index < num; index++) {
    of_phandle_ref clkref;
    int rc = parse_clkspec(node, "assigned-clock-parents", index, &clkref);
    if (rc < 0) {
      if (rc == -ENOENT) continue;
      return rc;
    }
    // A clock that this very node supplies can't be resolved before its provider exists. Without
    // clk_supplier the walk ends here with success and leaves the work to the call made for the
    // node as supplier.
    if (clkref.np == node && !clk_supplier) return 0;
    clk *pclk = of_clk_get_from_provider(&clkref);
    if (IS_ERR(pclk)) {
      pr_warn("clk: couldn't get parent clock %d for %s\n", index, of_node_full_name(node));
      return (int)PTR_ERR(pclk);
    }
    rc = parse_clkspec(node, "assigned-clocks", index, &clkref);
    if (rc < 0) {
      clk_put(pclk);
      return rc;
    }
    if (clkref.np == node && !clk_supplier) {
      clk_put(pclk);
      return 0;
    }
    clk *c = of_clk_get_from_provider(&clkref);
    if (IS_ERR(c)) {
      pr_warn("clk: couldn't get parent clock %d for %s\n", index, of_node_full_name(node));
      clk_put(pclk);
      return (int)PTR_ERR(c);
    }
    rc = clk_set_parent(c, pclk);
    // A refused reparent is logged and does not stop the entries after it.
    if (rc < 0) pr_err("clk: failed to reparent %s to %s: %d\n", __clk_get_name(c), __clk_get_name(pclk), rc);
    clk_put(c);
    clk_put(pclk);
  }
  return 0;
}

int set_assigned_rates(device_node *node, bool clk_supplier) {
  int len = 0;
  const be32 *rates = (const be32 *)of_get_property(node, "assigned-clock-rates", &len);
  int index = 0;
  for (int i = 0; rates && i < len / 4; i++) {
    u32 rate = be32_to_cpu(rates[i]);
    // Zero leaves the clock's rate alone but uses up its place: rates 0 and 48000000 set just the
    // second assigned clock.
    if (!rate) {
      index++;
      continue;
    }
    of_phandle_ref clkref;
    int rc = parse_clkspec(node, "assigned-clocks", index, &clkref);
    if (rc < 0) {
      if (rc == -ENOENT) continue;
      return rc;
    }
    if (clkref.np == node && !clk_supplier) return 0;
    clk *c = of_clk_get_from_provider(&clkref);
    if (IS_ERR(c)) {
      pr_warn("clk: couldn't get clock %d for %s\n", index, of_node_full_name(node));
      return (int)PTR_ERR(c);
    }
    rc = clk_set_rate(c, rate);
    if (rc < 0)
      pr_err("clk: couldn't set %s clk rate to %d (%d), current rate: %ld\n", __clk_get_name(c), (int)rate, rc,
             (long)clk_get_rate(c));
    clk_put(c);
    index++;
  }
  return 0;
}

}  // namespace

int of_clk_set_defaults(device_node *node, bool clk_supplier) {
  if (!node) return 0;
  // Parents go first, because moving a clock later could change a rate that was already set.
  int rc = set_assigned_parents(node, clk_supplier);
  if (rc < 0) return rc;
  return set_assigned_rates(node, clk_supplier);
}
