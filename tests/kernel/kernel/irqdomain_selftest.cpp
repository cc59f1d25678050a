// Interrupt domains and generic chips on the running board. The cases use
// only interrupt numbers the board left free and give every number, domain
// and chip back, so the board's own lines are untouched.
#include <veska/errno.h>
#include <veska/interrupt.h>
#include <veska/irq.h>
#include <veska/irqdomain.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/of.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/syscore_ops.h>
#include <mips/mach-ath79/ath79.h>

namespace {

// The lowest free number at or after `from` (left free), or an error.
int lowest_free(unsigned int from) {
  int n = __irq_alloc_descs(-1, from, 1, 0, nullptr);
  if (n >= 0) irq_free_descs((unsigned int)n, 1);
  return n;
}

// Numbers the case holds itself, freed at the end.
struct [[nodiscard]] held_numbers {
  int first;
  unsigned int cnt;
  held_numbers(unsigned int from, unsigned int n)
      : first(__irq_alloc_descs(-1, from, n, 0, nullptr)), cnt(n) {}
  ~held_numbers() {
    if (first >= 0) irq_free_descs((unsigned int)first, cnt);
  }
  held_numbers(const held_numbers &) = delete;
  held_numbers &operator=(const held_numbers &) = delete;
};

// Disposes every mapping of the domain and removes it.
struct [[nodiscard]] domain_guard {
  irq_domain *d;
  explicit domain_guard(irq_domain *dom) : d(dom) {}
  ~domain_guard() {
    if (!d) return;
    for (unsigned int i = 0; i < NR_IRQS_DESC; i++)
      if (irq_get_irq_data(i)->domain == d) irq_dispose_mapping(i);
    irq_domain_remove(d);
  }
  domain_guard(const domain_guard &) = delete;
  domain_guard &operator=(const domain_guard &) = delete;
};

struct [[nodiscard]] default_host_guard {
  irq_domain *saved = irq_default_domain;
  ~default_host_guard() { irq_set_default_host(saved); }
};

unsigned set_type_calls, unmap_calls;

int st_set_type(irq_data *, unsigned int) {
  set_type_calls++;
  return IRQ_SET_MASK_OK;
}
void st_noop(irq_data *) {}

constinit const irq_chip st_chip = {
    .name = "selftest",
    .irq_mask = st_noop,
    .irq_unmask = st_noop,
    .irq_set_type = st_set_type,
};

// hwirq 6 is reserved by the controller, hwirq 7 refused outright.
int st_map(irq_domain *, unsigned int virq, irq_hw_number_t hw) {
  if (hw == 6) return -EPERM;
  if (hw == 7) return -EINVAL;
  irq_set_chip_and_handler(virq, &st_chip, handle_level_irq);
  return 0;
}
void st_unmap(irq_domain *, unsigned int) { unmap_calls++; }

constinit const irq_domain_ops st_ops = {
    .map = st_map,
    .unmap = st_unmap,
    .xlate = irq_domain_xlate_twocell,
};

bool tree_empty(const irq_domain *d) { return d->revmap_tree.root_node == nullptr; }

}  // namespace

SELFTEST(irqdomain, linear_and_tree_reverse_maps) {
  // Four linear entries; hardware numbers up to 0xffff go to the tree.
  domain_guard g(__irq_domain_add(nullptr, 4, 0x10000, 0, &st_ops, nullptr));
  irq_domain *d = g.d;
  ASSERT_TRUE(d);
  int first = lowest_free(1);
  ASSERT_TRUE(first > 0);
  unmap_calls = 0;

  unsigned int lin = irq_create_mapping(d, 2);
  unsigned int tree = irq_create_mapping(d, 0x1234);
  ASSERT_TRUE(lin && tree);
  EXPECT_EQ(lin, (unsigned)first);
  EXPECT_EQ(d->linear_revmap[2], lin);
  EXPECT_EQ(irq_find_mapping(d, 2), lin);
  EXPECT_EQ(irq_find_mapping(d, 0x1234), tree);
  EXPECT_TRUE(radix_tree_lookup(&d->revmap_tree, 0x1234) == irq_get_irq_data(tree));
  EXPECT_EQ(irq_find_mapping(d, 3), 0u);
  EXPECT_EQ(irq_find_mapping(d, 0x999), 0u);
  // The first line's chip named the domain; the line may now be requested.
  EXPECT_STREQ(d->name, "selftest");
  EXPECT_EQ(irq_to_desc(tree)->status & IRQ_NOREQUEST, 0u);
  EXPECT_EQ(irq_get_irq_data(tree)->hwirq, 0x1234ul);
  EXPECT_TRUE(irq_domain_line_data(d, tree) == irq_get_irq_data(tree));
  EXPECT_TRUE(irq_domain_line_data(d, (unsigned)lowest_free(1)) == nullptr);

  // Asking again allocates nothing.
  int next = lowest_free(1);
  EXPECT_EQ(irq_create_mapping(d, 0x1234), tree);
  EXPECT_EQ(irq_create_mapping(d, 2), lin);
  EXPECT_EQ(lowest_free(1), next);

  // Too large for the domain: refused, nothing allocated.
  EXPECT_EQ(irq_create_mapping(d, 0x10000), 0u);
  EXPECT_EQ(lowest_free(1), next);

  // A hardware number already in the tree cannot be given a second line.
  {
    held_numbers extra(1, 1);
    ASSERT_TRUE(extra.first > 0);
    EXPECT_EQ(irq_domain_associate(d, (unsigned)extra.first, 0x1234), -EEXIST);
    EXPECT_TRUE(irq_get_irq_data((unsigned)extra.first)->domain == nullptr);
    EXPECT_EQ(irq_find_mapping(d, 0x1234), tree);
    // Nor can a line that already belongs to a domain, or a number past the table.
    EXPECT_EQ(irq_domain_associate(d, tree, 0x55), -EINVAL);
    EXPECT_EQ(irq_domain_associate(d, NR_IRQS_DESC, 0x55), -EINVAL);
  }

  // Disposing empties both maps, frees the number and tells the controller.
  unsigned before = unmap_calls;
  irq_dispose_mapping(tree);
  irq_dispose_mapping(lin);
  EXPECT_EQ(unmap_calls - before, 2u);
  EXPECT_EQ(irq_find_mapping(d, 2), 0u);
  EXPECT_EQ(irq_find_mapping(d, 0x1234), 0u);
  EXPECT_TRUE(tree_empty(d));
  EXPECT_TRUE(irq_get_irq_data(tree)->domain == nullptr);
  EXPECT_TRUE(irq_desc_get_chip(irq_to_desc(tree)) == &no_irq_chip);
  EXPECT_EQ(lowest_free(1), first);
  // And the same hardware number maps again.
  unsigned int again = irq_create_mapping(d, 0x1234);
  EXPECT_NE(again, 0u);
  EXPECT_EQ(irq_find_mapping(d, 0x1234), again);

  // Numbers that are no mapping are left alone.
  irq_dispose_mapping(0);
  irq_dispose_mapping(NR_IRQS_DESC);
}

SELFTEST(irqdomain, allocation_hint) {
  domain_guard g(__irq_domain_add(nullptr, 0, 1000, 0, &st_ops, nullptr));
  irq_domain *d = g.d;
  ASSERT_TRUE(d);
  int low = lowest_free(1);
  ASSERT_TRUE(low > 0);
  int high = lowest_free((unsigned)low + 1);
  ASSERT_TRUE(high > low);

  // hwirq 51 has residue 0, which is never handed out: the search starts at 1.
  EXPECT_EQ(irq_create_mapping(d, 51), (unsigned)low);
  // Otherwise the residue is where the search starts.
  EXPECT_EQ(irq_create_mapping(d, 2 * 51 + (unsigned)high), (unsigned)high);

  // With nothing free at or above the residue, it searches again from 1.
  unsigned held[NR_IRQS_DESC];
  unsigned nheld = 0;
  for (int n; (n = __irq_alloc_descs(-1, (unsigned)low + 1, 1, 0, nullptr)) > 0;) held[nheld++] = (unsigned)n;
  irq_dispose_mapping((unsigned)low);
  EXPECT_EQ(irq_create_mapping(d, 50), (unsigned)low);
  // Nothing free at all: no mapping.
  EXPECT_EQ(irq_create_mapping(d, 49), 0u);
  for (unsigned i = 0; i < nheld; i++) irq_free_descs(held[i], 1);
}

SELFTEST(irqdomain, map_refusals) {
  domain_guard g(irq_domain_add_linear(nullptr, 8, &st_ops, nullptr));
  irq_domain *d = g.d;
  ASSERT_TRUE(d);
  ASSERT_TRUE(irq_create_mapping(d, 1) != 0);
  int next = lowest_free(1);
  // Both fail without leaving a number or an association behind; only the
  // second is reported ("didn't like" in the log).
  EXPECT_EQ(irq_create_mapping(d, 6), 0u);
  EXPECT_EQ(irq_create_mapping(d, 7), 0u);
  EXPECT_EQ(lowest_free(1), next);
  EXPECT_TRUE(irq_get_irq_data((unsigned)next)->domain == nullptr);
  EXPECT_EQ(irq_get_irq_data((unsigned)next)->hwirq, 0ul);
  EXPECT_EQ(d->linear_revmap[6], 0u);
  EXPECT_EQ(d->linear_revmap[7], 0u);
}

SELFTEST(irqdomain, xlate_cells) {
  static constexpr u32 cells[] = {3, 0x14};
  struct row {
    int (*xlate)(irq_domain *, device_node *, const u32 *, unsigned int, unsigned long *, unsigned int *);
    unsigned int count;
    int ret;
    unsigned long hw;
    unsigned int type;
  };
  static constexpr row rows[] = {
      {irq_domain_xlate_onecell, 2, 0, 3, 0},          {irq_domain_xlate_onecell, 0, -EINVAL, 0, 0},
      {irq_domain_xlate_twocell, 2, 0, 3, 0x4},        {irq_domain_xlate_twocell, 1, -EINVAL, 0, 0},
      {irq_domain_xlate_onetwocell, 2, 0, 3, 0x14},    {irq_domain_xlate_onetwocell, 1, 0, 3, 0},
      {irq_domain_xlate_onetwocell, 0, -EINVAL, 0, 0},
  };
  for (const row &r : rows) {
    unsigned long hw = 0;
    unsigned int type = 0;
    EXPECT_EQ(r.xlate(nullptr, nullptr, cells, r.count, &hw, &type), r.ret);
    EXPECT_EQ(hw, r.hw);
    EXPECT_EQ(type, r.type);
  }
  EXPECT_TRUE(irq_domain_simple_ops.xlate == irq_domain_xlate_onetwocell);
  EXPECT_TRUE(irq_domain_simple_ops.map == nullptr);
}

namespace {
int match_calls;
int st_match(irq_domain *d, device_node *node, u32) {
  match_calls++;
  return node && node == d->host_data;
}
constinit const irq_domain_ops st_match_ops = {.match = st_match, .map = st_map};
}  // namespace

SELFTEST(irqdomain, fwspec_and_device_tree_mappings) {
  device_node intc{}, other{}, missing{};
  intc.full_name = "/ahb/selftest-intc";
  other.full_name = "/ahb/selftest-other";
  missing.full_name = "/ahb/missing-intc";
  of_node_init(&intc);
  of_node_init(&other);
  of_node_init(&missing);
  EXPECT_TRUE(to_of_node(of_node_to_fwnode(&intc)) == &intc);

  domain_guard g(irq_domain_add_linear(&intc, 8, &st_ops, nullptr));
  domain_guard m(irq_domain_add_linear(nullptr, 8, &st_match_ops, &other));
  ASSERT_TRUE(g.d && m.d);
  EXPECT_TRUE(irq_find_matching_fwnode(&intc.fwnode, DOMAIN_BUS_ANY) == g.d);
  // A domain of any bus serves a lookup for any bus only.
  EXPECT_TRUE(irq_find_matching_fwnode(&intc.fwnode, 5) == nullptr);
  g.d->bus_token = 5;
  EXPECT_TRUE(irq_find_matching_fwnode(&intc.fwnode, 5) == g.d);
  g.d->bus_token = DOMAIN_BUS_ANY;
  // A domain with a match operation decides for itself.
  match_calls = 0;
  EXPECT_TRUE(irq_find_matching_fwnode(&other.fwnode, DOMAIN_BUS_ANY) == m.d);
  EXPECT_EQ(match_calls, 1);
  EXPECT_TRUE(irq_find_matching_fwnode(nullptr, DOMAIN_BUS_ANY) == nullptr);

  set_type_calls = 0;
  of_phandle_ref intr{&intc, 2, {3, IRQ_TYPE_LEVEL_HIGH}};
  unsigned int virq = irq_create_of_mapping(&intr);
  ASSERT_TRUE(virq != 0);
  EXPECT_EQ(irq_find_mapping(g.d, 3), virq);
  EXPECT_EQ(set_type_calls, 1u);
  EXPECT_EQ(irqd_state(irq_get_irq_data(virq)) & IRQ_TYPE_SENSE_MASK, IRQ_TYPE_LEVEL_HIGH);
  // The same type again, or none, leaves the chip alone; a new one is set.
  EXPECT_EQ(irq_create_of_mapping(&intr), virq);
  intr.args[1] = IRQ_TYPE_NONE;
  EXPECT_EQ(irq_create_of_mapping(&intr), virq);
  EXPECT_EQ(set_type_calls, 1u);
  intr.args[1] = IRQ_TYPE_EDGE_RISING;
  EXPECT_EQ(irq_create_of_mapping(&intr), virq);
  EXPECT_EQ(set_type_calls, 2u);
  EXPECT_EQ(irqd_state(irq_get_irq_data(virq)) & IRQ_TYPE_SENSE_MASK, IRQ_TYPE_EDGE_RISING);
  // A specifier the domain's translation refuses gives no interrupt.
  intr.args_count = 1;
  EXPECT_EQ(irq_create_of_mapping(&intr), 0u);
  intr.args_count = MAX_PHANDLE_ARGS + 1;
  EXPECT_EQ(irq_create_of_mapping(&intr), 0u);

  // A domain without translation takes the first cell as the line.
  irq_fwspec fw{&other.fwnode, 1, {5}};
  unsigned int v5 = irq_create_fwspec_mapping(&fw);
  EXPECT_NE(v5, 0u);
  EXPECT_EQ(irq_find_mapping(m.d, 5), v5);

  // No domain for the node, and no default domain for a specifier without one.
  default_host_guard dh;
  irq_set_default_host(nullptr);
  of_phandle_ref lost{&missing, 2, {3, 0}};
  EXPECT_EQ(irq_create_of_mapping(&lost), 0u);
  lost.np = nullptr;
  EXPECT_EQ(irq_create_of_mapping(&lost), 0u);
  // With a default domain, a specifier without node goes there.
  irq_set_default_host(g.d);
  lost.args[0] = 4;
  unsigned int v4 = irq_create_of_mapping(&lost);
  EXPECT_NE(v4, 0u);
  EXPECT_EQ(irq_find_mapping(g.d, 4), v4);
}

SELFTEST(irqdomain, default_domain) {
  default_host_guard dh;
  irq_set_default_host(nullptr);
  EXPECT_EQ(irq_create_mapping(nullptr, 5), 0u);
  EXPECT_EQ(irq_find_mapping(nullptr, 5), 0u);
  EXPECT_EQ(irq_create_direct_mapping(nullptr), 0u);

  irq_domain *d = irq_domain_add_linear(nullptr, 8, &st_ops, nullptr);
  ASSERT_TRUE(d);
  irq_set_default_host(d);
  unsigned int v = irq_create_mapping(nullptr, 5);
  EXPECT_NE(v, 0u);
  EXPECT_EQ(irq_find_mapping(nullptr, 5), v);
  irq_dispose_mapping(v);
  // Removing the default domain leaves no default behind.
  irq_domain_remove(d);
  EXPECT_TRUE(irq_default_domain == nullptr);
}

SELFTEST(irqdomain, legacy_and_simple_domains) {
  int run = lowest_free(1);
  {
    held_numbers probe(1, 2);
    ASSERT_TRUE(probe.first > 0);
    run = probe.first;
  }
  unsigned int f = (unsigned int)run;
  // The numbers come in requests barred; the association lets drivers in.
  irq_modify_status(f, 0, IRQ_NOREQUEST);
  {
    domain_guard g(irq_domain_add_legacy(nullptr, 2, f, 16, &st_ops, nullptr));
    ASSERT_TRUE(g.d);
    EXPECT_EQ(g.d->revmap_size, 18u);
    EXPECT_EQ(g.d->hwirq_max, 18ul);
    EXPECT_EQ(irq_find_mapping(g.d, 16), f);
    EXPECT_EQ(irq_find_mapping(g.d, 17), f + 1);
    EXPECT_EQ(irq_get_irq_data(f + 1)->hwirq, 17ul);
    EXPECT_EQ(irq_to_desc(f)->status & IRQ_NOREQUEST, 0u);
    EXPECT_TRUE(irq_desc_get_chip(irq_to_desc(f)) == &st_chip);
  }
  EXPECT_EQ(lowest_free(1), run);
  {
    domain_guard g(irq_domain_add_simple(nullptr, 2, f, &st_ops, nullptr));
    ASSERT_TRUE(g.d);
    EXPECT_EQ(irq_find_mapping(g.d, 0), f);
    EXPECT_EQ(irq_find_mapping(g.d, 1), f + 1);
    domain_guard none(irq_domain_add_simple(nullptr, 2, 0, &st_ops, nullptr));
    ASSERT_TRUE(none.d);
    EXPECT_EQ(irq_find_mapping(none.d, 0), 0u);
    EXPECT_EQ(none.d->hwirq_max, 2ul);
  }
  EXPECT_EQ(lowest_free(1), run);
}

// A domain whose operations set no chip still owns the numbers it
// associated: a mapping of another domain whose hint falls on one of them
// gets a different number and leaves the first domain's line alone.
SELFTEST(irqdomain, associated_numbers_are_taken) {
  int first = lowest_free(16);
  ASSERT_TRUE(first > 0);
  ASSERT_TRUE(lowest_free((unsigned)first + 1) == first + 1);
  domain_guard simple(irq_domain_add_simple(nullptr, 2, (unsigned)first, &irq_domain_simple_ops, nullptr));
  ASSERT_TRUE(simple.d);
  EXPECT_EQ(irq_find_mapping(simple.d, 1), (unsigned)first + 1);
  EXPECT_TRUE(irq_get_irq_data((unsigned)first)->chip == &no_irq_chip);

  domain_guard other(__irq_domain_add(nullptr, 64, 64, 0, &st_ops, nullptr));
  ASSERT_TRUE(other.d);
  unsigned v = irq_create_mapping(other.d, (irq_hw_number_t)first);
  EXPECT_TRUE(v != 0 && v != (unsigned)first && v != (unsigned)first + 1);
  EXPECT_TRUE(irq_get_irq_data((unsigned)first)->domain == simple.d);
  EXPECT_EQ(irq_find_mapping(simple.d, 0), (unsigned)first);
}

SELFTEST(irqdomain, strict_and_direct_mappings) {
  {
    domain_guard g(irq_domain_add_linear(nullptr, 8, &st_ops, nullptr));
    ASSERT_TRUE(g.d);
    // Number 7 is the processor's timer line.
    EXPECT_EQ(irq_create_strict_mappings(g.d, 7, 0, 1), -EEXIST);
    int run;
    {
      held_numbers probe(1, 2);
      ASSERT_TRUE(probe.first > 0);
      run = probe.first;
    }
    EXPECT_EQ(irq_create_strict_mappings(g.d, (unsigned)run, 3, 2), 0);
    EXPECT_EQ(irq_find_mapping(g.d, 3), (unsigned)run);
    EXPECT_EQ(irq_find_mapping(g.d, 4), (unsigned)run + 1);
  }
  int low = lowest_free(1);
  ASSERT_TRUE(low > 0);
  {
    domain_guard g(__irq_domain_add(nullptr, 0, ~0ul, NR_IRQS_DESC, &st_ops, nullptr));
    ASSERT_TRUE(g.d);
    unsigned int v = irq_create_direct_mapping(g.d);
    EXPECT_EQ(v, (unsigned)low);
    EXPECT_EQ(irq_get_irq_data(v)->hwirq, (unsigned long)v);
    EXPECT_EQ(irq_find_mapping(g.d, v), v);
  }
  {
    // Nothing free below the limit: reported, nothing kept.
    domain_guard g(__irq_domain_add(nullptr, 0, ~0ul, low, &st_ops, nullptr));
    ASSERT_TRUE(g.d);
    EXPECT_EQ(irq_create_direct_mapping(g.d), 0u);
    EXPECT_EQ(lowest_free(1), low);
  }
}

// ---------------------------------------------------------------------------
// Generic chips.

namespace {

// A register bank in RAM: mask at 0x8, ack at 0xc, a second mask at 0x10.
constexpr unsigned long REG_MASK = 0x8, REG_ACK = 0xc, REG_MASK2 = 0x10;
u32 bank[8];
u32 &reg(unsigned long off) { return bank[off / 4]; }

void gc_chip_ops(irq_chip_type *ct) {
  ct->chip.irq_mask = irq_gc_mask_set_bit;
  ct->chip.irq_unmask = irq_gc_mask_clr_bit;
  ct->chip.irq_ack = irq_gc_ack_set_bit;
  ct->regs.mask = REG_MASK;
  ct->regs.ack = REG_ACK;
}

// A domain of `size` inputs with generic chips of `per_chip` lines on the
// RAM bank.
irq_domain *gc_domain(unsigned size, int per_chip, u32 flags) {
  irq_domain *d = irq_domain_add_linear(nullptr, size, &irq_generic_chip_ops, nullptr);
  if (!d) return nullptr;
  if (irq_alloc_domain_generic_chips(d, per_chip, 1, "selftest-gc", handle_level_irq, IRQ_NOPROBE,
                                     IRQ_NOAUTOEN, flags)) {
    irq_domain_remove(d);
    return nullptr;
  }
  for (u32 i = 0; i < d->gc->num_chips; i++) {
    d->gc->gc[i]->reg_base = bank;
    gc_chip_ops(d->gc->gc[i]->chip_types);
  }
  return d;
}

unsigned handled;
irq_return_t gc_handler(int, void *) {
  handled++;
  return IRQ_RET_HANDLED;
}

}  // namespace

SELFTEST(irq_gc, domain_chip_registers) {
  __builtin_memset(bank, 0, sizeof(bank));
  reg(REG_MASK) = 0xf0;
  domain_guard g(gc_domain(8, 4, GC_INIT_MASK_CACHE | GC_BE_IO));
  irq_domain *d = g.d;
  ASSERT_TRUE(d);
  EXPECT_STREQ(d->name, "selftest-gc");
  EXPECT_EQ(d->gc->num_chips, 2u);
  irq_chip_generic *gc0 = irq_get_domain_generic_chip(d, 3), *gc1 = irq_get_domain_generic_chip(d, 4);
  ASSERT_TRUE(gc0 && gc1 && gc0 != gc1);
  EXPECT_EQ(gc1->irq_base, 4u);
  EXPECT_TRUE(gc0->reg_writel != nullptr && gc0->reg_readl != nullptr);
  EXPECT_TRUE(irq_get_domain_generic_chip(d, 8) == nullptr);

  // The first mapping of a chip loads its cache; later ones leave it.
  unsigned int v2 = irq_create_mapping(d, 2);
  ASSERT_TRUE(v2 != 0);
  EXPECT_EQ(gc0->mask_cache, 0xf0u);
  reg(REG_MASK) = 0x0f;
  unsigned int v3 = irq_create_mapping(d, 3);
  ASSERT_TRUE(v3 != 0);
  EXPECT_EQ(gc0->mask_cache, 0xf0u);
  EXPECT_EQ(gc0->installed, 0xcul);
  // Chip 1 has not been mapped: its cache was never read.
  EXPECT_EQ(gc1->mask_cache, 0u);

  irq_data *d2 = irq_get_irq_data(v2), *d3 = irq_get_irq_data(v3);
  EXPECT_EQ(d2->mask, 0x4u);
  EXPECT_TRUE(d2->chip_data == gc0);
  EXPECT_TRUE(d2->chip == &gc0->chip_types[0].chip);
  EXPECT_TRUE(irq_to_desc(v2)->handle_irq == handle_level_irq);
  EXPECT_EQ(irq_to_desc(v2)->status & (IRQ_NOPROBE | IRQ_NOAUTOEN), IRQ_NOAUTOEN);

  irq_gc_mask_set_bit(d2);
  EXPECT_EQ(reg(REG_MASK), 0xf4u);
  irq_gc_mask_set_bit(d3);
  EXPECT_EQ(reg(REG_MASK), 0xfcu);
  irq_gc_mask_clr_bit(d2);
  EXPECT_EQ(reg(REG_MASK), 0xf8u);
  EXPECT_EQ(gc0->mask_cache, 0xf8u);
  irq_gc_ack_set_bit(d3);
  EXPECT_EQ(reg(REG_ACK), 0x8u);

  // A level interrupt on a mapped line: masked and acked at entry, handled,
  // unmasked at the end.
  irq_modify_status(v2, IRQ_NOAUTOEN, 0);
  EXPECT_EQ(request_irq(v2, gc_handler, 0, "selftest-gc", &handled), 0);
  EXPECT_EQ(reg(REG_MASK) & 0x4u, 0u);
  reg(REG_ACK) = 0;
  handled = 0;
  {
    irq_save_guard ig;
    EXPECT_EQ(generic_handle_irq(v2), 0);
  }
  EXPECT_EQ(handled, 1u);
  EXPECT_EQ(reg(REG_ACK), 0x4u);
  EXPECT_EQ(reg(REG_MASK) & 0x4u, 0u);
  free_irq(v2, &handled);
  EXPECT_EQ(reg(REG_MASK) & 0x4u, 0x4u);

  // Mapping refusals: an input already installed, a reserved one, one past
  // the chips, a domain without chips.
  held_numbers spare(1, 1);
  ASSERT_TRUE(spare.first > 0);
  EXPECT_EQ(irq_map_generic_chip(d, (unsigned)spare.first, 3), -EBUSY);
  gc1->reserved |= 1ul << 2;
  EXPECT_EQ(irq_map_generic_chip(d, (unsigned)spare.first, 6), -ENOTSUPP);
  EXPECT_EQ(irq_create_mapping(d, 6), 0u);
  EXPECT_EQ(gc1->installed, 0ul);
  EXPECT_EQ(irq_map_generic_chip(d, (unsigned)spare.first, 9), -EINVAL);
  {
    domain_guard bare(irq_domain_add_linear(nullptr, 4, &irq_generic_chip_ops, nullptr));
    ASSERT_TRUE(bare.d);
    EXPECT_EQ(irq_map_generic_chip(bare.d, (unsigned)spare.first, 0), -ENODEV);
  }

  // Unmapping gives the input back.
  irq_dispose_mapping(v3);
  EXPECT_EQ(gc0->installed, 0x4ul);
  EXPECT_NE(irq_create_mapping(d, 3), 0u);
}

SELFTEST(irq_gc, domain_chip_allocation) {
  domain_guard empty(irq_domain_add_linear(nullptr, 0, &irq_generic_chip_ops, nullptr));
  ASSERT_TRUE(empty.d);
  EXPECT_EQ(irq_alloc_domain_generic_chips(empty.d, 32, 1, "selftest-gc", handle_level_irq, 0, 0, 0),
            -EINVAL);
  EXPECT_TRUE(empty.d->gc == nullptr);

  domain_guard g(irq_domain_add_linear(nullptr, 40, &irq_generic_chip_ops, nullptr));
  ASSERT_TRUE(g.d);
  // Inputs per chip must fit one 32-bit register.
  EXPECT_EQ(irq_alloc_domain_generic_chips(g.d, 0, 1, "selftest-gc", handle_level_irq, 0, 0, 0), -EINVAL);
  EXPECT_EQ(irq_alloc_domain_generic_chips(g.d, 33, 1, "selftest-gc", handle_level_irq, 0, 0, 0), -EINVAL);
  ASSERT_TRUE(irq_alloc_domain_generic_chips(g.d, 32, 2, "selftest-gc", handle_level_irq, 0, 0, 0) == 0);
  EXPECT_EQ(g.d->gc->num_chips, 2u);
  EXPECT_EQ(g.d->gc->gc[0]->num_ct, 2u);
  EXPECT_STREQ(g.d->gc->gc[1]->chip_types[0].chip.name, "selftest-gc");
  EXPECT_TRUE(g.d->gc->gc[1]->domain == g.d);
  EXPECT_TRUE(g.d->gc->gc[1]->reg_writel == nullptr);
  EXPECT_EQ(irq_alloc_domain_generic_chips(g.d, 32, 1, "selftest-gc", handle_level_irq, 0, 0, 0), -EBUSY);
  EXPECT_TRUE(irq_alloc_generic_chip("selftest", 0, 0, bank, handle_level_irq) == nullptr);
}

SELFTEST(irq_gc, fixed_lines) {
  held_numbers lines(1, 3);
  ASSERT_TRUE(lines.first > 0);
  unsigned int base = (unsigned)lines.first;
  __builtin_memset(bank, 0, sizeof(bank));
  reg(REG_MASK) = 0x11;
  reg(REG_MASK2) = 0x22;

  irq_chip_generic *gc = irq_alloc_generic_chip("selftest-fixed", 2, base, bank, handle_level_irq);
  ASSERT_TRUE(gc);
  irq_chip_type *ct = gc->chip_types;
  gc_chip_ops(&ct[0]);
  gc_chip_ops(&ct[1]);
  ct[1].regs.mask = REG_MASK2;
  ct[1].chip.name = "selftest-edge";
  ct[1].handler = handle_edge_irq;
  ct[0].type = IRQ_TYPE_LEVEL_MASK;
  ct[1].type = IRQ_TYPE_EDGE_BOTH;

  irq_setup_generic_chip(gc, 0b101, GC_INIT_MASK_CACHE | GC_MASK_CACHE_PER_TYPE, 0, IRQ_NOPROBE);
  EXPECT_EQ(gc->irq_cnt, 3u);
  EXPECT_TRUE(irq_get_irq_data(base)->chip_data == gc);
  EXPECT_TRUE(irq_get_irq_data(base + 2)->chip_data == gc);
  EXPECT_EQ(irq_get_irq_data(base + 2)->mask, 0x4u);
  EXPECT_TRUE(irq_desc_get_chip(irq_to_desc(base + 1)) == &no_irq_chip);
  EXPECT_TRUE(irq_to_desc(base + 2)->handle_irq == handle_level_irq);
  EXPECT_EQ(irq_to_desc(base)->status & IRQ_NOPROBE, IRQ_NOPROBE);
  // Each type keeps its own cache, read from its own register.
  EXPECT_TRUE(ct[0].mask_cache == &ct[0].mask_cache_priv);
  EXPECT_TRUE(ct[1].mask_cache == &ct[1].mask_cache_priv);
  EXPECT_EQ(ct[0].mask_cache_priv, 0x11u);
  EXPECT_EQ(ct[1].mask_cache_priv, 0x22u);

  // Another trigger type switches the line to the type that serves it.
  irq_data *d = irq_get_irq_data(base + 2);
  EXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_EDGE_RISING), 0);
  EXPECT_TRUE(d->chip == &ct[1].chip);
  EXPECT_TRUE(irq_to_desc(base + 2)->handle_irq == handle_edge_irq);
  irq_gc_mask_set_bit(d);
  EXPECT_EQ(reg(REG_MASK2), 0x26u);
  EXPECT_EQ(reg(REG_MASK), 0x11u);
  EXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_PROBE), -EINVAL);
  EXPECT_TRUE(d->chip == &ct[1].chip);
  EXPECT_EQ(irq_setup_alt_chip(d, IRQ_TYPE_LEVEL_HIGH), 0);
  EXPECT_TRUE(d->chip == &ct[0].chip);

  // Removal masks through the chip, then leaves the lines bare.
  irq_remove_generic_chip(gc, 0b101, IRQ_NOPROBE, 0);
  EXPECT_EQ(reg(REG_MASK), 0x15u);
  const unsigned int removed[] = {base, base + 2};
  for (unsigned int i : removed) {
    EXPECT_TRUE(irq_desc_get_chip(irq_to_desc(i)) == &no_irq_chip);
    EXPECT_TRUE(irq_to_desc(i)->handle_irq == handle_bad_irq);
    EXPECT_TRUE(irq_get_irq_data(i)->chip_data == nullptr);
    EXPECT_EQ(irq_to_desc(i)->status & IRQ_NOPROBE, 0u);
  }

  // Without per-type caches every type shares the chip's, read from the
  // first type's register; without the mask flag the lines' bits are kept.
  irq_get_irq_data(base)->mask = 0x80;
  irq_setup_generic_chip(gc, 0b1, GC_INIT_MASK_CACHE | GC_NO_MASK, 0, 0);
  EXPECT_TRUE(ct[0].mask_cache == &gc->mask_cache);
  EXPECT_TRUE(ct[1].mask_cache == &gc->mask_cache);
  EXPECT_EQ(gc->mask_cache, 0x15u);
  EXPECT_EQ(irq_get_irq_data(base)->mask, 0x80u);
  EXPECT_EQ(gc->irq_cnt, 1u);
  irq_remove_generic_chip(gc, 0b1, 0, 0);
  kfree(gc);
}

namespace {
irq_data *shutdown_seen[4];
unsigned shutdown_calls;
void record_shutdown(irq_data *d) {
  if (shutdown_calls < ARRAY_SIZE(shutdown_seen)) shutdown_seen[shutdown_calls] = d;
  shutdown_calls++;
}

int other_shutdowns;
// How many generic-chip hooks had run when the other record's did.
unsigned other_after;
void other_shutdown() {
  other_shutdowns++;
  other_after = shutdown_calls;
}
}  // namespace

SELFTEST(irq_gc, shutdown_hook) {
  held_numbers lines(1, 2);
  ASSERT_TRUE(lines.first > 0);
  unsigned int base = (unsigned)lines.first;
  __builtin_memset(bank, 0, sizeof(bank));

  irq_chip_generic *fixed = irq_alloc_generic_chip("selftest-fixed", 1, base, bank, handle_level_irq);
  ASSERT_TRUE(fixed);
  gc_chip_ops(fixed->chip_types);
  fixed->chip_types[0].chip.irq_pm_shutdown = record_shutdown;
  irq_setup_generic_chip(fixed, 0b11, 0, 0, 0);

  irq_domain *d = gc_domain(16, 8, 0);
  ASSERT_TRUE(d);
  for (u32 i = 0; i < d->gc->num_chips; i++)
    d->gc->gc[i]->chip_types[0].chip.irq_pm_shutdown = record_shutdown;
  // Chip 0 stands by the line of its lowest installed input; chip 1 has
  // none installed and is skipped.
  unsigned int v5 = irq_create_mapping(d, 5), v3 = irq_create_mapping(d, 3);
  ASSERT_TRUE(v5 && v3);

  // The walk goes through every registered record, newest first.
  syscore_ops other = {.shutdown = other_shutdown};
  register_syscore_ops(&other);
  shutdown_calls = 0;
  other_shutdowns = 0;
  other_after = ~0u;
  syscore_shutdown_all();
  EXPECT_EQ(other_shutdowns, 1);
  EXPECT_EQ(other_after, 0u);
  EXPECT_EQ(shutdown_calls, 2u);
  EXPECT_TRUE(shutdown_seen[0] == irq_get_irq_data(base));
  EXPECT_TRUE(shutdown_seen[1] == irq_get_irq_data(v3));
  unregister_syscore_ops(&other);

  // A removed domain takes its chips off the walk.
  irq_dispose_mapping(v3);
  irq_dispose_mapping(v5);
  irq_domain_remove(d);
  irq_remove_generic_chip(fixed, 0b11, 0, 0);
  shutdown_calls = 0;
  syscore_shutdown_all();
  EXPECT_EQ(shutdown_calls, 0u);
  EXPECT_EQ(other_shutdowns, 1);
  kfree(fixed);
}

SELFTEST(irq_gc, soc_interrupt_enable_register) {
  // The reset block's miscellaneous interrupt enable word, through a chip
  // whose "mask" register it is: bit 31 has no source on the board. The
  // board's own enable bits are loaded into the cache and kept.
  constexpr unsigned long MISC_ENABLE = 0x14;
  volatile u32 *enable = (volatile u32 *)(uintptr_t)(ath79_reset_base + MISC_ENABLE);
  irq_domain *d = irq_domain_add_linear(nullptr, 32, &irq_generic_chip_ops, nullptr);
  ASSERT_TRUE(d);
  domain_guard g(d);
  ASSERT_TRUE(irq_alloc_domain_generic_chips(d, 32, 1, "selftest-misc", handle_level_irq, 0, 0,
                                             GC_INIT_MASK_CACHE | GC_BE_IO) == 0);
  irq_chip_generic *gc = d->gc->gc[0];
  gc->reg_base = (void *)(uintptr_t)ath79_reset_base;
  gc->chip_types[0].regs.mask = MISC_ENABLE;

  u32 saved = *enable;
  unsigned int v = irq_create_mapping(d, 31);
  ASSERT_TRUE(v != 0);
  EXPECT_EQ(gc->mask_cache, saved);
  irq_data *data = irq_get_irq_data(v);
  EXPECT_EQ(data->mask, 0x80000000u);
  u32 set, cleared;
  {
    // Nothing else may change the word while the test owns its cache.
    irq_save_guard ig;
    irq_gc_mask_set_bit(data);
    set = *enable;
    irq_gc_mask_clr_bit(data);
    cleared = *enable;
    *enable = saved;
  }
  EXPECT_EQ(set, saved | 0x80000000u);
  EXPECT_EQ(cleared, saved & ~0x80000000u);
}
