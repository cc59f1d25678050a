// The SoC's clock rates, from the reference-clock strap and the PLL words,
// with each family's formulas, registered as fixed-rate clocks with the
// lookups the drivers ask for. The CPU counter runs at half the CPU clock.
#include <veska/clk-provider.h>
#include <veska/clkdev.h>
#include <veska/kernel.h>
#include <veska/errno.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/setup.h>

namespace {

struct ath79_clock_rates {
  u32 ref, cpu, ddr, ahb;
};

ath79_clock_rates ath79_rates;

constexpr u32 field(u32 w, unsigned shift, unsigned bits) { return (w >> shift) & ((1u << bits) - 1); }

// A divider field of 0 has no defined rate; it reads as 0 rather than
// faulting.
constexpr u32 div(u32 a, u32 b) { return b ? a / b : 0; }

u32 pll_read(u32 offset) { return *(volatile u32 *)(uintptr_t)(ath79_pll_block + offset); }
u32 reset_read(u32 offset) { return *(volatile u32 *)(uintptr_t)(ath79_reset_base + offset); }
u32 srif_read(u32 offset) { return *(volatile u32 *)(uintptr_t)KSEG1ADDR(AR934X_SRIF_BASE + offset); }

constexpr u32 MHZ_40 = 40000000, MHZ_25 = 25000000, MHZ_5 = 5000000;

void ar71xx_rates(ath79_clock_rates &r) {
  r.ref = MHZ_40;
  u32 w = pll_read(0x00);
  u32 f = (field(w, 3, 5) + 1) * r.ref;
  r.cpu = f / (field(w, 16, 2) + 1);
  r.ddr = f / (field(w, 18, 2) + 1);
  r.ahb = r.cpu / ((field(w, 20, 3) + 1) * 2);
}

void ar724x_ar913x_rates(ath79_clock_rates &r, bool ar913x) {
  u32 w = pll_read(0x00);
  u32 f;
  if (ar913x) {
    r.ref = MHZ_5;
    f = field(w, 0, 10) * r.ref;
  } else {
    r.ref = MHZ_40;
    f = div(field(w, 0, 10) * r.ref, field(w, 10, 4) * 2);
  }
  r.cpu = f;
  r.ddr = f / (field(w, 22, 2) + 1);
  r.ahb = f / ((field(w, 19, 1) + 1) * 2);
}

void ar933x_rates(ath79_clock_rates &r) {
  r.ref = (reset_read(AR933X_RESET_REG_BOOTSTRAP) & 1) ? MHZ_40 : MHZ_25;
  u32 ctrl = pll_read(0x08);
  if (ctrl & (1u << 2)) {
    r.cpu = r.ddr = r.ahb = r.ref;
    return;
  }
  u32 w = pll_read(0x00);
  u32 t = div(r.ref, field(w, 16, 5)) * field(w, 10, 6);
  u32 od = field(w, 23, 3);
  u32 f = t >> (od ? od : 1);
  r.cpu = f / (field(ctrl, 5, 2) + 1);
  r.ddr = f / (field(ctrl, 10, 2) + 1);
  r.ahb = f / (field(ctrl, 15, 3) + 1);
}

// Which PLL feeds each output when its select bit is set, per family.
struct output_select {
  unsigned cpu_bit, ddr_bit;
  bool cpu_set_is_ddr;  // a set CPU bit selects the DDR PLL
  bool ddr_set_is_ddr;  // a set DDR bit selects the DDR PLL
};

void select_outputs(ath79_clock_rates &r, const output_select &sel, u32 ctrl, u32 cpu_pll, u32 ddr_pll) {
  u32 cpu_src = ((ctrl >> sel.cpu_bit) & 1) == sel.cpu_set_is_ddr ? ddr_pll : cpu_pll;
  u32 ddr_src = ((ctrl >> sel.ddr_bit) & 1) == sel.ddr_set_is_ddr ? ddr_pll : cpu_pll;
  u32 ahb_src = (ctrl & (1u << 24)) ? ddr_pll : cpu_pll;
  r.cpu = (ctrl & (1u << 2)) ? r.ref : cpu_src / (field(ctrl, 5, 5) + 1);
  r.ddr = (ctrl & (1u << 3)) ? r.ref : ddr_src / (field(ctrl, 10, 5) + 1);
  r.ahb = (ctrl & (1u << 4)) ? r.ref : ahb_src / (field(ctrl, 15, 5) + 1);
}

u32 strap_ref(unsigned bit) {
  return (reset_read(AR934X_RESET_REG_BOOTSTRAP) & (1u << bit)) ? MHZ_40 : MHZ_25;
}

void ar934x_rates(ath79_clock_rates &r) {
  r.ref = strap_ref(4);
  u32 cpu_pll, ddr_pll;
  // The SRIF block describes the PLLs when its enable bit says so; the PLL
  // block's words otherwise.
  u32 cpu_ctrl = srif_read(0x1c4);
  if (cpu_ctrl & (1u << 30)) {
    u32 w = srif_read(0x1c0);
    cpu_pll = ath79_pll_fraction_rate(r.ref, w >> 27, field(w, 18, 9), field(w, 0, 18), 0x40000,
                                      field(cpu_ctrl, 13, 3));
  } else {
    u32 w = pll_read(0x00);
    cpu_pll =
        ath79_pll_fraction_rate(r.ref, field(w, 12, 5), field(w, 6, 6), field(w, 0, 6), 64, field(w, 19, 2));
  }
  u32 ddr_ctrl = srif_read(0x244);
  if (ddr_ctrl & (1u << 30)) {
    u32 w = srif_read(0x240);
    ddr_pll = ath79_pll_fraction_rate(r.ref, w >> 27, field(w, 18, 9), field(w, 0, 18), 0x40000,
                                      field(ddr_ctrl, 13, 3));
  } else {
    u32 w = pll_read(0x04);
    ddr_pll = ath79_pll_fraction_rate(r.ref, field(w, 16, 5), field(w, 10, 6), field(w, 0, 10), 1024,
                                      field(w, 23, 3));
  }
  select_outputs(r, {20, 21, false, true}, pll_read(0x08), cpu_pll, ddr_pll);
}

void qca953x_rates(ath79_clock_rates &r) {
  r.ref = strap_ref(4);
  u32 cw = pll_read(0x00), dw = pll_read(0x04), ref = r.ref;
  u32 cpu_pll =
      (div(ref * field(cw, 6, 6), field(cw, 12, 5)) + div((ref >> 6) * field(cw, 0, 6), field(cw, 12, 5))) >>
      field(cw, 19, 3);
  u32 ddr_pll = (div(ref * field(dw, 10, 6), field(dw, 16, 5)) +
                 div((ref >> 6) * field(dw, 0, 10), field(dw, 16, 5) << 4)) >>
                field(dw, 23, 3);
  select_outputs(r, {20, 21, false, true}, pll_read(0x08), cpu_pll, ddr_pll);
}

void qca955x_rates(ath79_clock_rates &r) {
  r.ref = strap_ref(4);
  u32 cw = pll_read(0x00), dw = pll_read(0x04), ref = r.ref;
  u32 cpu_pll =
      (div(ref * field(cw, 6, 6), field(cw, 12, 5)) + div(ref * field(cw, 0, 6), field(cw, 12, 5) << 6)) >>
      field(cw, 19, 2);
  u32 ddr_pll =
      (div(ref * field(dw, 10, 6), field(dw, 16, 5)) + div(ref * field(dw, 0, 10), field(dw, 16, 5) << 10)) >>
      field(dw, 23, 3);
  select_outputs(r, {20, 21, true, false}, pll_read(0x08), cpu_pll, ddr_pll);
}

void qca956x_rates(ath79_clock_rates &r) {
  r.ref = strap_ref(2);
  u32 c0 = pll_read(0x00), c1 = pll_read(0x04), d0 = pll_read(0x08), d1 = pll_read(0x0c), ref = r.ref;
  u32 cpu_pll = (div(ref * field(c1, 18, 9), field(c0, 12, 5)) +
                 div(ref * field(c1, 0, 5), field(c0, 12, 5) * 204800)) >>
                field(c0, 19, 3);
  u32 ddr_pll = (div(ref * field(d1, 18, 9), field(d0, 16, 5)) +
                 div(ref * field(d1, 0, 5), field(d0, 16, 5) * 204800)) >>
                field(d0, 23, 3);
  select_outputs(r, {21, 20, true, false}, pll_read(0x10), cpu_pll, ddr_pll);
}

void ath79_rates_compute() {
  ath79_clock_rates &r = ath79_rates;
  if (soc_is_ar71xx())
    ar71xx_rates(r);
  else if (soc_is_ar724x())
    ar724x_ar913x_rates(r, false);
  else if (soc_is_ar913x())
    ar724x_ar913x_rates(r, true);
  else if (soc_is_ar933x())
    ar933x_rates(r);
  else if (soc_is_ar934x())
    ar934x_rates(r);
  else if (soc_is_qca953x())
    qca953x_rates(r);
  else if (soc_is_qca955x())
    qca955x_rates(r);
  else if (soc_is_qca956x() || soc_is_tp9343())
    qca956x_rates(r);
}

// cpu, ddr and ahb, for the device tree's PLL node.
clk *ath79_clk_handles[3];
clk_onecell_data ath79_clk_data = {ath79_clk_handles, 3};

}  // namespace

u32 ath79_pll_fraction_rate(u32 ref, u32 refdiv, u32 nint, u32 nfrac, u32 frac, u32 outdiv) {
  if (!refdiv || !frac) return 0;
  u64 a = (u64)ref * nint / refdiv;
  u64 b = (u64)ref * nfrac / ((u64)refdiv * frac);
  return ((u32)a + (u32)b) >> outdiv;
}

clk *__init ath79_clock_register_fixed(const char *name, unsigned long rate) {
  clk *c = clk_register_fixed_rate(nullptr, name, nullptr, CLK_IS_ROOT, rate);
  if (IS_ERR(c)) panic("failed to allocate %s clock structure", name);
  if (clk_register_clkdev(c, name, nullptr)) panic("unable to register %s clock device", name);
  return c;
}

// Drivers may ask after start-up (a re-bound UART), so this stays.
unsigned long ath79_clock_rate_by_name(const char *name) {
  clk *c = clk_get(nullptr, name);
  if (IS_ERR(c)) panic("unable to get %s clock, err=%d", name, (int)PTR_ERR(c));
  unsigned long rate = clk_get_rate(c);
  clk_put(c);
  return rate;
}

void __init ath79_pll_of_provider_setup(device_node *node) {
  (void)of_clk_add_provider(node, of_clk_src_onecell_get, &ath79_clk_data);
}

void __init ath79_clocks_compute() {
  ath79_rates_compute();
  const ath79_clock_rates &r = ath79_rates;
  ath79_clock_register_fixed("ref", r.ref);
  clk *cpu = ath79_clock_register_fixed("cpu", r.cpu);
  clk *ddr = ath79_clock_register_fixed("ddr", r.ddr);
  clk *ahb = ath79_clock_register_fixed("ahb", r.ahb);
  // The device tree's PLL node offers these three; the newest families
  // describe their clocks there differently and leave them out.
  if (!soc_is_qca953x() && !soc_is_qca956x() && !soc_is_tp9343()) {
    ath79_clk_handles[0] = cpu;
    ath79_clk_handles[1] = ddr;
    ath79_clk_handles[2] = ahb;
  }
  const char *wdt_parent, *uart_parent;
  if (soc_is_ar71xx() || soc_is_ar724x() || soc_is_ar913x()) {
    wdt_parent = uart_parent = "ahb";
  } else if (soc_is_ar933x()) {
    wdt_parent = "ahb";
    uart_parent = "ref";
  } else {
    wdt_parent = uart_parent = "ref";
  }
  (void)clk_add_alias("wdt", nullptr, wdt_parent, nullptr);
  (void)clk_add_alias("uart", nullptr, uart_parent, nullptr);
  of_clk_init(nullptr);
}

void __init ath79_clocks_setup() {
  ath79_clocks_compute();
  unsigned long cpu_rate = ath79_clock_rate_by_name("cpu");
  unsigned long ahb_rate = ath79_clock_rate_by_name("ahb");
  unsigned long ddr_rate = ath79_clock_rate_by_name("ddr");
  unsigned long ref_rate = ath79_clock_rate_by_name("ref");
  printk(KERN_INFO "Clocks: CPU:%lu.%03luMHz, DDR:%lu.%03luMHz, AHB:%lu.%03luMHz, Ref:%lu.%03luMHz\n",
         cpu_rate / 1000000, (cpu_rate / 1000) % 1000, ddr_rate / 1000000, (ddr_rate / 1000) % 1000,
         ahb_rate / 1000000, (ahb_rate / 1000) % 1000, ref_rate / 1000000, (ref_rate / 1000) % 1000);
  counter_frequency_hz = (u32)(cpu_rate / 2);
}

