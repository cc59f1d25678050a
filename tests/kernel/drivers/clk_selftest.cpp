// The clock framework: the SoC's clocks and lookups as the architecture
// set-up registered them, lookups by device and connection name, prepare
// and enable counts, orphans, the basic types and the divider against
// registers in memory, rate changes and reparenting with listeners that
// veto or accept, the unused-clock switch-off and the summary files.
#include <veska/clk-provider.h>
#include <veska/clkdev.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio_driver.h>
#include <veska/of.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/setup.h>

#include "../../drivers/clk/clk.h"

namespace {

// The text a show routine writes, as a reader of the file would see it.
void show_into(int (*show)(seq_file *, void *), void *priv, char *out, size_t size) {
  seq_file m = {};
  m.buf = out;
  m.size = size;
  m.private_ = priv;
  show(&m, nullptr);
  out[m.count < size ? m.count : size - 1] = 0;
}

unsigned long rate_of(const char *con) {
  clk *c = clk_get_sys(nullptr, con);
  if (IS_ERR(c)) return 0;
  unsigned long r = clk_get_rate(c);
  clk_put(c);
  return r;
}

// A listener that records events and may veto the announcement.
struct recorder {
  notifier_block nb;
  int veto_event;
  int events[8];
  unsigned long old_rates[8], new_rates[8];
  int n;
};

int record(notifier_block *nb, unsigned long event, void *data) {
  recorder *r = container_of(nb, recorder, nb);
  clk_notifier_data *d = (clk_notifier_data *)data;
  if (r->n < 8) {
    r->events[r->n] = (int)event;
    r->old_rates[r->n] = d->old_rate;
    r->new_rates[r->n] = d->new_rate;
    r->n++;
  }
  return (int)event == r->veto_event ? NOTIFY_BAD : NOTIFY_OK;
}

void recorder_init(recorder *r, int veto) {
  memset(r, 0, sizeof *r);
  r->nb.notifier_call = record;
  r->veto_event = veto;
}

}  // namespace

SELFTEST(clk, soc_clocks_and_lookups_carry_the_printed_rates) {
  unsigned long cpu = rate_of("cpu"), ddr = rate_of("ddr"), ahb = rate_of("ahb"), ref = rate_of("ref");
  // The boot test compares these with the "Clocks:" line of the same boot.
  printk("# clk cpu=%lu ddr=%lu ahb=%lu ref=%lu wdt=%lu uart=%lu\n", cpu, ddr, ahb, ref, rate_of("wdt"),
         rate_of("uart"));
  EXPECT_NE(cpu, 0ul);
  EXPECT_EQ(counter_frequency_hz, (u32)(cpu / 2));
  bool old_families = soc_is_ar71xx() || soc_is_ar724x() || soc_is_ar913x();
  EXPECT_EQ(rate_of("wdt"), old_families || soc_is_ar933x() ? ahb : ref);
  EXPECT_EQ(rate_of("uart"), old_families ? ahb : ref);
  // Each is a root clock of the framework under its own name.
  clk *c = clk_get_sys(nullptr, "ddr");
  ASSERT_TRUE(!IS_ERR(c));
  EXPECT_STREQ(__clk_get_name(c), "ddr");
  EXPECT_TRUE(__clk_get_flags(c) & CLK_IS_ROOT);
  EXPECT_TRUE(clk_get_parent(c) == nullptr);
  // A device name no entry gives still finds a connection-only entry.
  clk *d = clk_get_sys("ath79-wdt", "wdt");
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(clk_get_rate(d), rate_of("wdt"));
  EXPECT_TRUE(clk_is_match(d, d));
  clk_put(d);
  clk_put(c);
  EXPECT_EQ(ath79_clock_rate_by_name("ref"), ref);
  // On AR933x the console UART holds its "uart" clock prepared and enabled.
  if (soc_is_ar933x()) {
    clk *u = clk_get_sys("ar933x-uart", "uart");
    ASSERT_TRUE(!IS_ERR(u));
    EXPECT_TRUE(u->core->prepare_count >= 1 && u->core->enable_count >= 1);
    clk_put(u);
  }
}

SELFTEST(clk, lookup_scores_devices_and_connections) {
  clk *a = clk_register_fixed_rate(nullptr, "tclk_a", nullptr, CLK_IS_ROOT, 1000);
  clk *b = clk_register_fixed_rate(nullptr, "tclk_b", nullptr, CLK_IS_ROOT, 2000);
  clk *r = clk_register_fixed_rate(nullptr, "tclk_r", nullptr, CLK_IS_ROOT, 3000);
  ASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(r));
  clk_lookup *la = clkdev_create(a, nullptr, "%s", "tdev");
  clk_lookup *lb = clkdev_create(b, "x", "%s", "tdev");
  clk_lookup *lr = clkdev_create(r, "tref", nullptr);
  // Cut to 19 characters: only the cut name matches.
  clk_lookup *ll = clkdev_create(r, "long", "%s", "a-device-name-of-26-chars");
  ASSERT_TRUE(la && lb && lr && ll);
  struct {
    const char *dev, *con;
    const char *want;  // clock name, or none for -ENOENT
  } cases[] = {
      {"tdev", "x", "tclk_b"},       // device and connection: score 3
      {"tdev", "y", "tclk_a"},       // device only: score 2
      {nullptr, "x", nullptr},       // both entries name a device
      {nullptr, "tref", "tclk_r"},   // connection only
      {"other", "tref", "tclk_r"},   // an entry without device matches any
      {"a-device-name-of-26", "long", "tclk_r"},
      {"a-device-name-of-26-chars", "long", nullptr},
  };
  for (auto &t : cases) {
    clk *c = clk_get_sys(t.dev, t.con);
    if (!t.want) {
      EXPECT_EQ(PTR_ERR(c), (long)-ENOENT);
      continue;
    }
    ASSERT_TRUE(!IS_ERR(c));
    EXPECT_STREQ(__clk_get_name(c), t.want);
    clk_put(c);
  }
  // An alias of an existing lookup.
  EXPECT_EQ(clk_add_alias("talias", "tdev2", "tref", nullptr), 0);
  clk *c = clk_get_sys("tdev2", "talias");
  ASSERT_TRUE(!IS_ERR(c));
  EXPECT_EQ(clk_get_rate(c), 3000ul);
  clk_put(c);
  EXPECT_EQ(clk_add_alias("talias2", nullptr, "tnone", nullptr), -ENOENT);
  // Managed handles go with the device's resources.
  platform_device *pdev = platform_device_register_full(&(const platform_device_info &)platform_device_info{
      .parent = nullptr, .fwnode = nullptr, .name = "tclkdev", .id = -1, .res = nullptr, .num_res = 0,
      .data = nullptr, .size_data = 0, .dma_mask = 0});
  ASSERT_TRUE(!IS_ERR(pdev));
  clk *m = devm_clk_get(&pdev->dev, "tref");
  ASSERT_TRUE(!IS_ERR(m));
  EXPECT_EQ(kref_read(&m->core->ref), 2u);  // the registration's and this handle's
  devm_clk_put(&pdev->dev, m);
  EXPECT_EQ(kref_read(&r->core->ref), 1u);
  platform_device_unregister(pdev);
  clkdev_drop(la);
  clkdev_drop(lb);
  clkdev_drop(lr);
  clkdev_drop(ll);
}

SELFTEST(clk, prepare_enable_counts_orphans_and_unregister) {
  static volatile u32 reg;
  reg = 0;
  // The gate is registered before its parent: an orphan with rate 0.
  clk *g = clk_register_gate(nullptr, "tgate", "troot", 0, &reg, 3, CLK_GATE_SET_TO_DISABLE, nullptr);
  ASSERT_TRUE(!IS_ERR(g));
  EXPECT_TRUE(g->core->orphan);
  EXPECT_EQ(clk_get_rate(g), 0ul);
  clk *root = clk_register_fixed_rate(nullptr, "troot", nullptr, CLK_IS_ROOT, 25000000);
  ASSERT_TRUE(!IS_ERR(root));
  EXPECT_FALSE(g->core->orphan);
  EXPECT_EQ(clk_get_rate(g), 25000000ul);
  EXPECT_TRUE(clk_get_parent(g) == root);
  // A second clock of the same name leaves nothing behind.
  EXPECT_EQ(PTR_ERR(clk_register_fixed_rate(nullptr, "troot", nullptr, CLK_IS_ROOT, 1)), (long)-EEXIST);

  EXPECT_EQ(clk_enable(g), -ESHUTDOWN);  // not prepared
  EXPECT_EQ(clk_prepare(g), 0);
  EXPECT_EQ(clk_prepare(g), 0);
  EXPECT_EQ(g->core->prepare_count, 2u);
  EXPECT_EQ(root->core->prepare_count, 1u);  // the chain once
  EXPECT_EQ(reg, 0u);
  EXPECT_EQ(clk_enable(g), 0);
  // Set-to-disable: enabling clears bit 3.
  EXPECT_EQ(reg & 0x8, 0u);
  EXPECT_TRUE(__clk_is_enabled(g));
  clk_disable(g);
  EXPECT_EQ(reg & 0x8, 0x8u);
  EXPECT_FALSE(__clk_is_enabled(g));
  clk_disable(g);  // one too many: warns, count stays 0
  EXPECT_EQ(g->core->enable_count, 0u);
  clk_unprepare(g);
  clk_unprepare(g);
  EXPECT_EQ(root->core->prepare_count, 0u);
  // A null handle is no clock.
  EXPECT_EQ(clk_prepare_enable(nullptr), 0);
  EXPECT_EQ(clk_get_rate(nullptr), 0ul);

  // Unregistered: a handle held on still answers, without hardware.
  clk *held = clk_get_sys(nullptr, "tnope");
  EXPECT_TRUE(IS_ERR(held));
  clk_lookup *l = clkdev_create(g, "tgate_con", nullptr);
  held = clk_get_sys(nullptr, "tgate_con");
  ASSERT_TRUE(!IS_ERR(held));
  clkdev_drop(l);
  clk_unregister_gate(g);
  EXPECT_EQ(clk_prepare(held), -ENXIO);
  clk_put(held);
  clk_unregister(root);
}

SELFTEST(clk, basic_types_compute_their_rates) {
  static volatile u32 reg;
  clk *p = clk_register_fixed_rate(nullptr, "tb_p", nullptr, CLK_IS_ROOT, 25000000);
  clk *ff = clk_register_fixed_factor(nullptr, "tb_ff", "tb_p", 0, 1, 4);
  ASSERT_TRUE(!IS_ERR(p) && !IS_ERR(ff));
  EXPECT_EQ(clk_get_rate(ff), 6250000ul);
  // Multiplexers: bit-index fields, index-one, and a table.
  const char *parents[] = {"tb_p", "tb_ff", "tb_p2"};
  reg = 0x4;
  clk *mb = clk_register_mux(nullptr, "tb_mb", parents, 3, 0, &reg, 0, 4, CLK_MUX_INDEX_BIT, nullptr);
  ASSERT_TRUE(!IS_ERR(mb));
  EXPECT_EQ(mb->core->hw->core->ops->get_parent(__clk_get_hw(mb)), 2);
  clk_unregister_mux(mb);
  mb = clk_register_mux(nullptr, "tb_mb", parents, 3, 0, &reg, 0, 4, CLK_MUX_INDEX_BIT | CLK_MUX_INDEX_ONE,
                        nullptr);
  ASSERT_TRUE(!IS_ERR(mb));
  EXPECT_EQ(__clk_get_hw(mb)->core->ops->get_parent(__clk_get_hw(mb)), 1);
  EXPECT_TRUE(clk_get_parent(mb) == ff);
  clk_unregister_mux(mb);
  static const u32 table[] = {3, 5};
  reg = 4;
  clk *mt = clk_register_mux_table(nullptr, "tb_mt", parents, 2, 0, &reg, 0, 0x7, 0, table, nullptr);
  ASSERT_TRUE(!IS_ERR(mt));
  EXPECT_EQ(__clk_get_hw(mt)->core->ops->get_parent(__clk_get_hw(mt)), 234);
  EXPECT_TRUE(clk_get_parent(mt) == nullptr);
  clk_unregister_mux(mt);
  // A read-only multiplexer registered before its parents is adopted by
  // the one its field selects.
  reg = 1;
  const char *ro_parents[] = {"tb_ro0", "tb_ro1"};
  clk *ro = clk_register_mux(nullptr, "tb_ro", ro_parents, 2, 0, &reg, 0, 1, CLK_MUX_READ_ONLY, nullptr);
  clk *ro0 = clk_register_fixed_rate(nullptr, "tb_ro0", nullptr, CLK_IS_ROOT, 100);
  clk *ro1 = clk_register_fixed_rate(nullptr, "tb_ro1", nullptr, CLK_IS_ROOT, 123);
  ASSERT_TRUE(!IS_ERR(ro) && !IS_ERR(ro0) && !IS_ERR(ro1));
  EXPECT_TRUE(clk_get_parent(ro) == ro1);
  EXPECT_EQ(clk_get_rate(ro), 123ul);
  EXPECT_EQ(clk_set_parent(ro, ro0), -ENOSYS);
  clk_unregister_mux(ro);
  clk_unregister(ro1);
  clk_unregister(ro0);
  // The high-word forms refuse fields above bit 15.
  EXPECT_EQ(PTR_ERR(clk_register_gate(nullptr, "tb_g", "tb_p", 0, &reg, 16, CLK_GATE_HIWORD_MASK, nullptr)),
            (long)-EINVAL);
  clk *g = clk_register_gate(nullptr, "tb_g", "tb_p", 0, &reg, 2, CLK_GATE_HIWORD_MASK, nullptr);
  ASSERT_TRUE(!IS_ERR(g));
  reg = 0xffffffff;
  ASSERT_TRUE(clk_prepare_enable(g) == 0);
  EXPECT_EQ(reg, 0x00040004u);  // the register is not read
  clk_disable_unprepare(g);
  EXPECT_EQ(reg, 0x00040000u);
  clk_unregister_gate(g);
  // Phase: no operation, no phase; a fractional divider's rate.
  EXPECT_EQ(clk_set_phase(p, -90), -EINVAL);
  reg = (3u << 8) | 8u;  // m = 3 (bits 8-15), n = 8 (bits 0-7)
  clk *fd = clk_register_fractional_divider(nullptr, "tb_fd", "tb_p", 0, &reg, 8, 8, 0, 8, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(fd));
  EXPECT_EQ(clk_get_rate(fd), 9375000ul);
  EXPECT_EQ(clk_round_rate(fd, 5000000), 5000000l);
  EXPECT_EQ(clk_set_rate(fd, 5000000), 0);
  EXPECT_EQ(reg, (1u << 8) | 5u);
  clk_unregister(fd);
  clk_unregister(ff);
  clk_unregister(p);
}

namespace {
int phase_store(clk_hw *, int) { return 0; }
unsigned long phase_recalc(clk_hw *, unsigned long parent) { return parent; }
constinit const clk_ops phase_ops = {.recalc_rate = phase_recalc, .set_phase = phase_store};
}  // namespace

SELFTEST(clk, phase_wraps_and_ranges_are_checked) {
  static clk_hw hw;
  clk_init_data init = {"tph", &phase_ops, nullptr, 0, CLK_IS_ROOT};
  hw = {};
  hw.init = &init;
  clk *c = clk_register(nullptr, &hw);
  ASSERT_TRUE(!IS_ERR(c));
  EXPECT_EQ(clk_set_phase(c, -90), 0);
  EXPECT_EQ(clk_get_phase(c), 270);
  EXPECT_EQ(clk_set_phase(c, 725), 0);
  EXPECT_EQ(clk_get_phase(c), 5);
  EXPECT_EQ(clk_set_rate_range(c, 100, 50), -EINVAL);
  // A clock without rate operations refuses another rate.
  EXPECT_EQ(clk_set_rate(c, 5), -EINVAL);
  clk_unregister(c);
}

SELFTEST(clk, divider_encodings_and_rounding) {
  static volatile u32 reg;
  clk *p = clk_register_fixed_rate(nullptr, "td_p", nullptr, CLK_IS_ROOT, 48000000);
  ASSERT_TRUE(!IS_ERR(p));
  // Width 3, value + 1: field 5 divides by 6.
  reg = 5u << 4;
  clk *d = clk_register_divider(nullptr, "td_d", "td_p", 0, &reg, 4, 3, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(clk_get_rate(d), 8000000ul);
  reg = 0xffffff8f;  // other bits survive a set
  EXPECT_EQ(clk_set_rate(d, 48000000 / 3), 0);
  EXPECT_EQ(reg, 0xffffffafu);
  EXPECT_EQ(clk_get_rate(d), 16000000ul);
  // Rounding up by default: 7 MHz needs a divisor of 7 (6.857 MHz).
  EXPECT_EQ(clk_round_rate(d, 7000000), 6857143l);
  // Requests beyond the largest divisor get the largest (8).
  EXPECT_EQ(clk_round_rate(d, 1000), 6000000l);
  clk_unregister_divider(d);

  struct {
    u8 flags, width;
    const clk_div_table *table;
    u32 field;
    unsigned long rate;
  } reads[] = {
      {CLK_DIVIDER_POWER_OF_TWO, 2, nullptr, 3, 6000000},  // divisor 8
      {CLK_DIVIDER_MAX_AT_ZERO, 4, nullptr, 0, 3000000},   // 0 means 16
      {CLK_DIVIDER_ONE_BASED, 4, nullptr, 12, 4000000},
      {CLK_DIVIDER_ONE_BASED | CLK_DIVIDER_ALLOW_ZERO, 4, nullptr, 0, 48000000},
  };
  for (auto &t : reads) {
    reg = t.field;
    d = clk_register_divider(nullptr, "td_r", "td_p", 0, &reg, 0, t.width, t.flags, nullptr);
    ASSERT_TRUE(!IS_ERR(d));
    EXPECT_EQ(clk_get_rate(d), t.rate);
    clk_unregister_divider(d);
  }
  // Maximum at zero: setting parent/16 writes 0.
  reg = 5;
  d = clk_register_divider(nullptr, "td_z", "td_p", 0, &reg, 0, 4, CLK_DIVIDER_MAX_AT_ZERO, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(clk_set_rate(d, 3000000), 0);
  EXPECT_EQ(reg, 0u);
  clk_unregister_divider(d);
  // A table: parent/3 rounds up to divisor 4; to closest compares 2 and 4.
  static const clk_div_table tbl[] = {{0, 1}, {1, 2}, {2, 4}, {0, 0}};
  reg = 0;
  d = clk_register_divider_table(nullptr, "td_t", "td_p", 0, &reg, 0, 2, 0, tbl, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(clk_round_rate(d, 16000000), 12000000l);
  EXPECT_EQ(clk_set_rate(d, 12000000), 0);
  EXPECT_EQ(reg, 2u);
  // Divisor 3 is not in the table: the request rounds to what is.
  EXPECT_EQ(divider_get_val(16000000, 48000000, tbl, 2, 0), -EINVAL);
  EXPECT_EQ(clk_set_rate(d, 16000000), 0);
  EXPECT_EQ(reg, 2u);
  clk_unregister_divider(d);
  d = clk_register_divider_table(nullptr, "td_t", "td_p", 0, &reg, 0, 2, CLK_DIVIDER_ROUND_CLOSEST, tbl, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  // 16 MHz: |16-12| = 4 <= |24-16| = 8, so divisor 4.
  EXPECT_EQ(clk_round_rate(d, 16000000), 12000000l);
  // 20 MHz: |20-12| = 8 > |24-20| = 4, so divisor 2.
  EXPECT_EQ(clk_round_rate(d, 20000000), 24000000l);
  clk_unregister_divider(d);
  // High-word mask: the register is not read.
  reg = 0xffffffff;
  d = clk_register_divider(nullptr, "td_h", "td_p", 0, &reg, 4, 4, CLK_DIVIDER_HIWORD_MASK, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(clk_set_rate(d, 12000000), 0);
  EXPECT_EQ(reg, 0x00f00030u);
  clk_unregister_divider(d);
  EXPECT_EQ(PTR_ERR(clk_register_divider(nullptr, "td_h", "td_p", 0, &reg, 10, 8, CLK_DIVIDER_HIWORD_MASK, nullptr)),
            (long)-EINVAL);
  // Read-only dividers report what the field holds.
  reg = 1;
  d = clk_register_divider(nullptr, "td_ro", "td_p", 0, &reg, 0, 2, CLK_DIVIDER_READ_ONLY, nullptr);
  ASSERT_TRUE(!IS_ERR(d));
  EXPECT_EQ(clk_round_rate(d, 1000), 24000000l);
  EXPECT_EQ(clk_set_rate(d, 12000000), 0);
  EXPECT_EQ(reg, 1u);
  EXPECT_EQ(clk_get_rate(d), 24000000ul);
  clk_unregister_divider(d);
  EXPECT_EQ(divider_get_val(16000000, 48000000, nullptr, 3, CLK_DIVIDER_POWER_OF_TWO), -EINVAL);
  clk_unregister(p);
}

SELFTEST(clk, rate_changes_with_listeners_and_parent_passing) {
  static volatile u32 reg;
  clk *p = clk_register_fixed_rate(nullptr, "tr_p", nullptr, CLK_IS_ROOT, 48000000);
  reg = 0;
  clk *d = clk_register_divider(nullptr, "tr_d", "tr_p", 0, &reg, 0, 4, 0, nullptr);
  // A gate that passes requests to its parent follows the divider.
  clk *g = clk_register_gate(nullptr, "tr_g", "tr_d", CLK_SET_RATE_PARENT, &reg, 8, 0, nullptr);
  clk *g2 = clk_register_gate(nullptr, "tr_g2", "tr_d", 0, &reg, 9, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(p) && !IS_ERR(d) && !IS_ERR(g) && !IS_ERR(g2));
  recorder rd, rg;
  recorder_init(&rd, PRE_RATE_CHANGE);
  recorder_init(&rg, 0);
  ASSERT_TRUE(clk_notifier_register(d, &rd.nb) == 0);
  ASSERT_TRUE(clk_notifier_register(g, &rg.nb) == 0);
  EXPECT_EQ(d->core->notifier_count, 1u);
  // Setting the current rate again does nothing at all.
  EXPECT_EQ(clk_set_rate(g, 48000000), 0);
  EXPECT_EQ(rd.n + rg.n, 0);
  // A veto on event 1: -EBUSY, and both listeners then see the abort.
  EXPECT_EQ(clk_set_rate(g, 12000000), -EBUSY);
  EXPECT_EQ(reg, 0u);
  ASSERT_TRUE(rd.n == 2 && rg.n == 2);
  EXPECT_EQ(rd.events[0], (int)PRE_RATE_CHANGE);
  EXPECT_EQ(rd.events[1], (int)ABORT_RATE_CHANGE);
  EXPECT_EQ(rg.events[1], (int)ABORT_RATE_CHANGE);
  // Accepted: before and after, with the old and new rates.
  rd.veto_event = 0;
  rd.n = rg.n = 0;
  EXPECT_EQ(clk_set_rate(g, 12000000), 0);
  EXPECT_EQ(reg & 0xf, 3u);
  EXPECT_EQ(clk_get_rate(g), 12000000ul);
  EXPECT_EQ(clk_get_rate(g2), 12000000ul);
  ASSERT_TRUE(rg.n == 2);
  EXPECT_EQ(rg.events[0], (int)PRE_RATE_CHANGE);
  EXPECT_EQ(rg.events[1], (int)POST_RATE_CHANGE);
  EXPECT_EQ(rg.old_rates[1], 48000000ul);
  EXPECT_EQ(rg.new_rates[1], 12000000ul);
  // Without pass-to-parent a gate refuses any other rate.
  EXPECT_EQ(clk_set_rate(g2, 6000000), -EINVAL);
  EXPECT_EQ(clk_notifier_unregister(g2, &rg.nb), -ENOENT);  // listeners are per handle
  EXPECT_EQ(clk_notifier_unregister(g, &rg.nb), 0);
  EXPECT_EQ(clk_notifier_unregister(d, &rd.nb), 0);
  EXPECT_EQ(d->core->notifier_count, 0u);
  clk_unregister_gate(g2);
  clk_unregister_gate(g);
  clk_unregister_divider(d);
  clk_unregister(p);
}

SELFTEST(clk, reparenting_keeps_a_running_clock_on) {
  static volatile u32 reg;
  clk *a = clk_register_fixed_rate(nullptr, "tm_25", nullptr, CLK_IS_ROOT, 25000000);
  clk *b = clk_register_fixed_rate(nullptr, "tm_40", nullptr, CLK_IS_ROOT, 40000000);
  const char *parents[] = {"tm_25", "tm_40"};
  reg = 0;
  clk *m = clk_register_mux(nullptr, "tm_mux", parents, 2, 0, &reg, 0, 1, 0, nullptr);
  clk *child = clk_register_fixed_factor(nullptr, "tm_half", "tm_mux", 0, 1, 2);
  ASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b) && !IS_ERR(m) && !IS_ERR(child));
  EXPECT_TRUE(clk_get_parent(m) == a);
  EXPECT_TRUE(clk_has_parent(m, b));
  // Parent choice: at most the request, or the closest.
  clk_rate_request req = {30000000, 0, ULONG_MAX, 0, nullptr};
  EXPECT_EQ(__clk_mux_determine_rate(__clk_get_hw(m), &req), 0);
  EXPECT_EQ(req.rate, 25000000ul);
  req.rate = 30000000;
  EXPECT_EQ(__clk_mux_determine_rate_closest(__clk_get_hw(m), &req), 0);
  EXPECT_EQ(req.rate, 25000000ul);
  req.rate = 35000000;
  EXPECT_EQ(__clk_mux_determine_rate_closest(__clk_get_hw(m), &req), 0);
  EXPECT_EQ(req.rate, 40000000ul);

  ASSERT_TRUE(clk_prepare_enable(child) == 0);
  EXPECT_EQ(a->core->enable_count, 1u);
  recorder rc;
  recorder_init(&rc, PRE_RATE_CHANGE);
  ASSERT_TRUE(clk_notifier_register(child, &rc.nb) == 0);
  // A listener's veto comes back as its result and nothing moves.
  int ret = clk_set_parent(m, b);
  EXPECT_TRUE(ret & NOTIFY_STOP_MASK);
  EXPECT_TRUE(clk_get_parent(m) == a);
  EXPECT_EQ(reg, 0u);
  rc.veto_event = 0;
  rc.n = 0;
  EXPECT_EQ(clk_set_parent(m, b), 0);
  EXPECT_EQ(reg, 1u);
  EXPECT_TRUE(clk_get_parent(m) == b);
  EXPECT_EQ(clk_get_rate(child), 20000000ul);
  ASSERT_TRUE(rc.n == 2);
  EXPECT_EQ(rc.events[1], (int)POST_RATE_CHANGE);
  EXPECT_EQ(rc.new_rates[1], 20000000ul);
  // The counts moved with it.
  EXPECT_EQ(a->core->enable_count, 0u);
  EXPECT_EQ(a->core->prepare_count, 0u);
  EXPECT_EQ(b->core->enable_count, 1u);
  EXPECT_EQ(b->core->prepare_count, 1u);
  // A rate request on the multiplexer picks the parent.
  EXPECT_EQ(clk_set_rate(m, 26000000), 0);
  EXPECT_TRUE(clk_get_parent(m) == a);
  EXPECT_EQ(reg, 0u);
  EXPECT_EQ(clk_notifier_unregister(child, &rc.nb), 0);
  clk_disable_unprepare(child);
  clk_unregister(child);
  clk_unregister_mux(m);
  clk_unregister(b);
  clk_unregister(a);
}

SELFTEST(clk, unused_clocks_are_switched_off_unless_asked) {
  static volatile u32 reg;
  clk *p = clk_register_fixed_rate(nullptr, "tu_p", nullptr, CLK_IS_ROOT, 1000);
  reg = 0x3;  // both gates left on by the boot loader
  clk *g = clk_register_gate(nullptr, "tu_g", "tu_p", 0, &reg, 0, 0, nullptr);
  clk *k = clk_register_gate(nullptr, "tu_k", "tu_p", CLK_IGNORE_UNUSED, &reg, 1, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(p) && !IS_ERR(g) && !IS_ERR(k));
  bool saved = clk_ignore_unused;
  clk_ignore_unused = true;
  EXPECT_EQ(clk_disable_unused(), 0);
  EXPECT_EQ(reg, 0x3u);
  clk_ignore_unused = false;
  EXPECT_EQ(clk_disable_unused(), 0);
  EXPECT_EQ(reg, 0x2u);
  clk_ignore_unused = saved;
  clk_unregister_gate(k);
  clk_unregister_gate(g);
  clk_unregister(p);
}

SELFTEST(clk, summary_and_dump_of_the_tree) {
  static char text[4096];
  // Not a root: an orphan, whose rate reads 0; its child keeps the rate it
  // computed from the parent's.
  clk *ref = clk_register_fixed_rate(nullptr, "ts_ref", nullptr, 0, 40000000);
  clk *cpu = clk_register_fixed_factor(nullptr, "ts_cpu", "ts_ref", 0, 2, 1);
  ASSERT_TRUE(!IS_ERR(ref) && !IS_ERR(cpu));
  show_into(clk_dump_show, (void *)clk_orphan_lists, text, sizeof text);
  EXPECT_STREQ(text,
               "{\"ts_ref\": { \"enable_count\": 0,\"prepare_count\": 0,\"rate\": 0,\"accuracy\": 0,"
               "\"phase\": 0,\"ts_cpu\": { \"enable_count\": 0,\"prepare_count\": 0,\"rate\": 80000000,"
               "\"accuracy\": 0,\"phase\": 0}}}\n");
  show_into(clk_summary_show, (void *)clk_orphan_lists, text, sizeof text);
  EXPECT_STREQ(text,
               "   clock                         enable_cnt  prepare_cnt        rate   accuracy   phase\n"
               "----------------------------------------------------------------------------------------\n"
               " ts_ref                                   0            0           0          0 0  \n"
               "    ts_cpu                                0            0    80000000          0 0  \n");
  // The whole tree has the SoC's clocks in it.
  show_into(clk_summary_show, (void *)clk_all_lists, text, sizeof text);
  EXPECT_TRUE(strstr(text, "\n ref ") != nullptr);
  EXPECT_TRUE(strstr(text, "\n cpu ") != nullptr);
  clk_unregister(cpu);
  clk_unregister(ref);
}

SELFTEST(clk, pll_node_provider_offers_cpu_ddr_and_ahb) {
  // A node of our own: the provider list works on node identity, without a
  // parsed tree.
  static device_node pll = {};
  pll.full_name = "/ahb/pll-controller@18050000";
  of_node_init(&pll);
  ath79_pll_of_provider_setup(&pll);
  bool offered = !soc_is_qca953x() && !soc_is_qca956x() && !soc_is_tp9343();
  const char *names[] = {"cpu", "ddr", "ahb"};
  for (u32 i = 0; i < 3; i++) {
    of_phandle_ref clkref = {&pll, 1, {i}};
    clk *c = __of_clk_get_from_provider(&clkref, "tdtdev", "tcon");
    ASSERT_TRUE(!IS_ERR(c));
    if (offered) {
      EXPECT_STREQ(__clk_get_name(c), names[i]);
      EXPECT_EQ(clk_get_rate(c), rate_of(names[i]));
    } else {
      EXPECT_TRUE(c == nullptr);  // these families leave the handles empty
    }
    clk_put(c);
  }
  // An index beyond the three is refused with the message.
  of_phandle_ref bad = {&pll, 1, {3}};
  EXPECT_EQ(PTR_ERR(__of_clk_get_from_provider(&bad, nullptr, nullptr)), (long)-EINVAL);
  of_clk_del_provider(&pll);
  // No provider for the node: the consumer must wait.
  EXPECT_EQ(PTR_ERR(of_clk_get_from_provider(&bad)), (long)-EPROBE_DEFER);
}

namespace {
u32 gpio_levels;
int tg_get(gpiochip *, unsigned o) { return (gpio_levels >> o) & 1; }
void tg_set(gpiochip *, unsigned o, int v) { gpio_levels = v ? gpio_levels | (1u << o) : gpio_levels & ~(1u << o); }
int tg_in(gpiochip *, unsigned) { return 0; }
int tg_out(gpiochip *c, unsigned o, int v) {
  tg_set(c, o, v);
  return 0;
}
}  // namespace

SELFTEST(clk, gpio_gate_and_multiplexer_drive_their_line) {
  static gpiochip chip;
  chip = {};
  chip.label = "tclkgpio";
  chip.base = 280;
  chip.ngpio = 4;
  chip.get = tg_get;
  chip.set = tg_set;
  chip.direction_input = tg_in;
  chip.direction_output = tg_out;
  ASSERT_TRUE(gpiochip_add(&chip) == 0);
  gpio_levels = 0xf;
  clk *p0 = clk_register_fixed_rate(nullptr, "tg_p0", nullptr, CLK_IS_ROOT, 10);
  clk *p1 = clk_register_fixed_rate(nullptr, "tg_p1", nullptr, CLK_IS_ROOT, 20);
  // The line starts at logical 0: gate off (active low: the pin high).
  clk *g = clk_register_gpio_gate(nullptr, "tg_gate", "tg_p0", 280, true, 0);
  ASSERT_TRUE(!IS_ERR(p0) && !IS_ERR(p1) && !IS_ERR(g));
  EXPECT_EQ(gpio_levels & 1, 1u);
  EXPECT_STREQ(gpiochip_is_requested(&chip, 0), "tg_gate");
  ASSERT_TRUE(clk_prepare_enable(g) == 0);
  EXPECT_EQ(gpio_levels & 1, 0u);
  EXPECT_TRUE(__clk_is_enabled(g));
  clk_disable_unprepare(g);
  EXPECT_EQ(gpio_levels & 1, 1u);
  // Three parents are refused before any line is requested.
  const char *three[] = {"tg_p0", "tg_p1", "tg_p0"};
  EXPECT_EQ(PTR_ERR(clk_register_gpio_mux(nullptr, "tg_mux", three, 3, 281, false, 0)), (long)-EINVAL);
  EXPECT_TRUE(gpiochip_is_requested(&chip, 1) == nullptr);
  clk *m = clk_register_gpio_mux(nullptr, "tg_mux", three, 2, 281, false, 0);
  ASSERT_TRUE(!IS_ERR(m));
  EXPECT_EQ((gpio_levels >> 1) & 1, 0u);
  EXPECT_TRUE(clk_get_parent(m) == p0);
  EXPECT_EQ(clk_set_parent(m, p1), 0);
  EXPECT_EQ((gpio_levels >> 1) & 1, 1u);
  EXPECT_EQ(clk_get_rate(m), 20ul);
  // A line that is taken fails the registration.
  EXPECT_EQ(PTR_ERR(clk_register_gpio_gate(nullptr, "tg_gate2", "tg_p0", 281, false, 0)), (long)-EBUSY);
  clk_unregister(m);
  clk_unregister(g);
  gpio_free(280);
  gpio_free(281);
  clk_unregister(p1);
  clk_unregister(p0);
  gpiochip_remove(&chip);
}
