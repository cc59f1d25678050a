// Bit-banged MDIO: the frames the engine clocks out, seen through line
// operations of the test's own, and the "mdio-gpio" driver on SoC GPIOs.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/mdio-bitbang.h>
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mipsregs.h>

namespace {

platform_device *register_gpio_bus(int id, mdio_gpio_platform_data *pd) {
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "mdio-gpio", .id = id, .res = nullptr,
                               .num_res = 0, .data = pd, .size_data = sizeof *pd, .dma_mask = 0};
  return platform_device_register_full(&info);
}

// What the master drove at each rising clock edge, and when the data line
// last changed before it.
struct trace {
  mdiobb_ctrl ctrl;
  int mdc, dir, data;
  u8 bits[160];
  u8 dirs[160];
  u32 setup_counts[160];  // counter ticks from the last data change to the rise
  u32 last_data_at;
  int n;
  int dir_outputs;  // times the line was made an output
  u16 reply;        // what a PHY answers on read
  int reply_pos;
};

trace *tr(mdiobb_ctrl *c) { return container_of(c, trace, ctrl); }

void t_set_mdc(mdiobb_ctrl *c, int level) {
  trace *t = tr(c);
  if (level && !t->mdc && t->n < 160) {
    t->bits[t->n] = (u8)t->data;
    t->dirs[t->n] = (u8)t->dir;
    t->setup_counts[t->n] = read_c0_count() - t->last_data_at;
    t->n++;
  }
  t->mdc = level;
}
void t_set_dir(mdiobb_ctrl *c, int output) {
  trace *t = tr(c);
  if (output && !t->dir) t->dir_outputs++;
  t->dir = output;
}
void t_set_data(mdiobb_ctrl *c, int v) {
  tr(c)->data = v;
  tr(c)->last_data_at = read_c0_count();
}
int t_get_data(mdiobb_ctrl *c) {
  trace *t = tr(c);
  // After the turnaround bit the PHY drives its 16 bits, MSB first.
  int k = t->reply_pos++;
  return k >= 1 && k <= 16 ? (t->reply >> (16 - k)) & 1 : 1;
}

const mdiobb_ops trace_ops = {nullptr, t_set_mdc, t_set_dir, t_set_data, t_get_data};

bool bits_are(const trace *t, int from, const char *pattern) {
  for (int i = 0; pattern[i]; i++)
    if (t->bits[from + i] != pattern[i] - '0') return false;
  return true;
}

}  // namespace

SELFTEST(mdio_bitbang, clause22_read_frame) {
  static trace t;
  t = {};
  t.ctrl.ops = &trace_ops;
  t.reply = 0x0141;
  mii_bus *bus = alloc_mdio_bitbang(&t.ctrl);
  EXPECT_TRUE(bus != nullptr);
  if (!bus) return;
  EXPECT_EQ(bus->read(bus, 1, 2), 0x0141);
  EXPECT_EQ(t.n, 32 + 14 + 18);
  for (int i = 0; i < 32; i++) EXPECT_EQ(t.bits[i], 1);
  EXPECT_TRUE(bits_are(&t, 32, "0110"));   // start, read
  EXPECT_TRUE(bits_are(&t, 36, "00001"));  // address 1
  EXPECT_TRUE(bits_are(&t, 41, "00010"));  // register 2
  for (int i = 0; i < 46; i++) EXPECT_EQ(t.dirs[i], 1);
  for (int i = 46; i < t.n; i++) EXPECT_EQ(t.dirs[i], 0);  // released for the PHY
  // Each driven bit is set at least 250 ns before the clock rises.
  u32 counts_250ns = (u32)(ath79_clock_rate_by_name("cpu") / 2 / 4000000);
  u32 shortest = ~0u;
  for (int i = 0; i < 46; i++)
    if (t.setup_counts[i] < shortest) shortest = t.setup_counts[i];
  EXPECT_TRUE(shortest >= counts_250ns);
  free_mdio_bitbang(bus);
}

SELFTEST(mdio_bitbang, clause45_write_is_two_frames) {
  static trace t;
  t = {};
  t.ctrl.ops = &trace_ops;
  mii_bus *bus = alloc_mdio_bitbang(&t.ctrl);
  if (!bus) return;
  EXPECT_EQ(bus->write(bus, 3, (int)(MII_ADDR_C45 | 7u << 16 | 0x3c), 0xbeef), 0);
  EXPECT_EQ(t.dir_outputs, 2);
  // Address frame: preamble, 00 00 (address op), PHY 3, MMD 7, 10, register.
  EXPECT_EQ(t.n, 2 * (32 + 14 + 2 + 16 + 1));
  for (int i = 0; i < 32; i++) EXPECT_EQ(t.bits[i], 1);
  EXPECT_TRUE(bits_are(&t, 32, "0000" "00011" "00111" "10" "0000000000111100"));
  int f2 = 32 + 14 + 2 + 16 + 1;
  for (int i = 0; i < 32; i++) EXPECT_EQ(t.bits[f2 + i], 1);
  EXPECT_TRUE(bits_are(&t, f2 + 32, "0001" "00011" "00111" "10" "1011111011101111"));
  free_mdio_bitbang(bus);
}

SELFTEST(mdio_bitbang, gpio_driver) {
  static mdio_gpio_platform_data pd;
  pd = {};
  pd.mdc = 14;
  pd.mdio = 15;
  pd.phy_mask = ~0u;
  platform_device *pdev = register_gpio_bus(5, &pd);
  EXPECT_FALSE(IS_ERR(pdev));
  if (IS_ERR(pdev)) return;
  // Every address masked: refused.
  EXPECT_TRUE(pdev->dev.driver == nullptr);
  platform_device_unregister(pdev);
  pd.phy_mask = ~0x3u;  // scan two addresses: nothing answers on idle lines
  pdev = register_gpio_bus(0x1a, &pd);
  EXPECT_FALSE(IS_ERR(pdev));
  if (IS_ERR(pdev)) return;
  mii_bus *bus = (mii_bus *)dev_get_drvdata(&pdev->dev);
  EXPECT_TRUE(bus != nullptr);
  if (bus) {
    EXPECT_STREQ(bus->id, "gpio-1a");
    EXPECT_STREQ(bus->name, "GPIO Bitbanged MDIO");
    EXPECT_TRUE(bus->phy_map[0] == nullptr);
  }
  // The lines are taken while the bus exists.
  EXPECT_EQ(gpio_request_one(14, 0, "again"), -EBUSY);
  platform_device_unregister(pdev);
  EXPECT_EQ(gpio_request_one(14, 0, "again"), 0);
  gpio_free(14);
}
