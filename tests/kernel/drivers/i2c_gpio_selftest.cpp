// "i2c-gpio": buses from platform data on SoC lines (the defaults, the
// output-only clock, a line that cannot be had) and from device-tree nodes
// (too few lines, a line outside its controller, the node's settings and
// its children with their address rules).
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/gpio_driver.h>
#include <veska/i2c-algo-bit.h>
#include <veska/i2c.h>
#include <veska/jiffies.h>
#include <veska/of.h>
#include <veska/of_fdt.h>
#include <veska/of_platform.h>
#include <veska/platform_data/i2c-gpio.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "gpio_test.h"
#include "log_search.h"

// Registers "i2c-gpio" platform devices in two ways and inspects the adapters, log messages and
// line ownership that result. The first case passes pin numbers on the SoC's controller as
// platform data. The second installs a test tree as the global root and creates devices from its
// nodes, over a four-line software controller whose state lives in one shared object. Log checks
// count from a mark taken before the step under test, and the global root and registrations must
// be put back at the end.
extern const u8 i2c_selftest_blob[];

namespace {

// The id ends up in the device name and the bus number: id 5 gives "i2c-gpio.5" and adapter 5.
// Failure comes back as an error pointer, so callers test IS_ERR, not null.
platform_device *i2c_gpio_device(int id, i2c_gpio_pdata *pd) {
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = "i2c-gpio", .id = id, .res = nullptr,
                               .num_res = 0, .data = pd, .size_data = sizeof *pd, .dma_mask = 0};
  return platform_device_register_full(&info);
}

// Lines of the tree's controller: released lines read high.
struct tree_lines {
  gpiochip chip;
  u32 low;
};
tree_lines tl;
int tl_get(gpiochip *, unsigned o) { return !((tl.low >> o) & 1); }
void tl_set(gpiochip *, unsigned o, int v) { tl.low = v ? tl.low & ~(1u << o) : tl.low | (1u << o); }
// Turning a line into an input drops its low drive, as a pull-up would raise a released open-drain
// wire.
int tl_in(gpiochip *, unsigned o) {
  tl.low &= ~(1u << o);
  return 0;
}
int tl_out(gpiochip *c, unsigned o, int v) {
  tl_set(c, o, v);
  return 0;
}

int tprobe(i2c_client *, const i2c_id_entry *) { return 0; }
// The empty entry ends the table.
constinit const of_match_entry tten_of[] = {{"", "", "veska,tten", nullptr}, {"", "", "", nullptr}};
constinit const of_match_entry twake_of[] = {{"", "", "veska,twake", nullptr}, {"", "", "", nullptr}};
constinit const i2c_id_entry tten_ids[] = {{"tten", 0}, {"", 0}};

}  // namespace

SELFTEST(i2c_gpio, platform_data_buses) {
  soc_gpio_holder soc;
  ASSERT_TRUE(soc.chip != nullptr);
  static i2c_gpio_pdata pd;
  pd = {};
  pd.sda_pin = (unsigned)soc.chip->base + 10;
  pd.scl_pin = (unsigned)soc.chip->base + 11;
  // Taken before registering because the probe runs, and logs, inside the registration call.
  u64 mark = log_seq_now();
  platform_device *p = i2c_gpio_device(5, &pd);
  ASSERT_TRUE(!IS_ERR(p));
  char want[96];
  snprintf(want, sizeof want, "i2c-gpio i2c-gpio.5: using pins %u (SDA) and %u (SCL)", pd.sda_pin, pd.scl_pin);
  EXPECT_EQ(logged_since(mark, want), 1);
  i2c_adapter *adap = i2c_get_adapter(5);
  ASSERT_TRUE(adap != nullptr);
  EXPECT_STREQ(adap->name, "i2c-gpio5");
  EXPECT_EQ(adap->class_, 0x81u);
  const i2c_bit_lines *bit = (const i2c_bit_lines *)adap->algo_data;
  EXPECT_EQ(bit->udelay, 5);
  // The platform data was zeroed and sets only the pins, so these timings are the driver's
  // defaults.
  EXPECT_EQ(bit->timeout, 10);
  EXPECT_TRUE(bit->getscl != nullptr);
  // Nobody on the bus.
  u8 b;
  i2c_xfer_msg m = {0x50, I2C_M_RD, 1, &b};
  // No chip pulls SDA low for the acknowledge bit, so the address goes unanswered.
  EXPECT_EQ(i2c_transfer(adap, &m, 1), -ENXIO);
  i2c_put_adapter(adap);
  platform_device_unregister(p);
  EXPECT_TRUE(i2c_get_adapter(5) == nullptr);
  // The chip lookup takes an offset, 10, where the platform data took the global number, base +
  // 10. Null shows that unregistering released the line, which the next device requests again.
  EXPECT_TRUE(gpiochip_is_requested(soc.chip, 10) == nullptr);
  // An output-only clock: slower, and no stretching.
  pd.scl_is_output_only = 1;
  mark = log_seq_now();
  p = i2c_gpio_device(6, &pd);
  ASSERT_TRUE(!IS_ERR(p));
  snprintf(want, sizeof want, "using pins %u (SDA) and %u (SCL, no clock stretching)", pd.sda_pin, pd.scl_pin);
  EXPECT_EQ(logged_since(mark, want), 1);
  EXPECT_EQ(logged_since(mark, "i2c i2c-6: Not I2C compliant: can't read SCL"), 1);
  EXPECT_EQ(logged_since(mark, "i2c i2c-6: Bus may be unreliable"), 1);
  adap = i2c_get_adapter(6);
  ASSERT_TRUE(adap != nullptr);
  bit = (const i2c_bit_lines *)adap->algo_data;
  EXPECT_EQ(bit->udelay, 50);
  // A null getscl is how the algorithm learns that it cannot read the clock back.
  EXPECT_TRUE(bit->getscl == nullptr);
  i2c_put_adapter(adap);
  platform_device_unregister(p);
  // A line nobody provides: the probe waits for it.
  pd = {};
  pd.sda_pin = 600;
  pd.scl_pin = (unsigned)soc.chip->base + 11;
  p = i2c_gpio_device(7, &pd);
  ASSERT_TRUE(!IS_ERR(p));
  // Registration succeeds even though no driver is bound.
  EXPECT_TRUE(p->dev.driver == nullptr);
  EXPECT_TRUE(driver_deferred_probe_pending(&p->dev));
  platform_device_unregister(p);
}

SELFTEST(i2c_gpio, device_tree_buses_and_children) {
  static device_node *tree;
  // The unflattened tree is kept in a static, so a repeated run reuses the same nodes.
  if (!tree) (void)of_fdt_unflatten_tree(i2c_selftest_blob, &tree);
  ASSERT_TRUE(tree != nullptr);
  device_node *saved = of_root;
  of_root = tree;
  // Clearing the state leaves all lines high, which is an idle bus.
  memset(&tl, 0, sizeof tl);
  tl.chip.label = "ti2c-lines";
  // Four lines from 460 cover 460 to 463, the numbers expected in the messages below.
  tl.chip.base = 460;
  tl.chip.ngpio = 4;
  tl.chip.get = tl_get;
  tl.chip.set = tl_set;
  tl.chip.direction_input = tl_in;
  tl.chip.direction_output = tl_out;
  // Ties the chip to its tree node, so that GPIO references in the bus nodes resolve to these
  // lines.
  tl.chip.of_node = of_get_child_by_name(tree, "ti2c-lines");
  ASSERT_TRUE(gpiochip_add(&tl.chip) == 0);
  // One line is not a bus; a line outside its controller is refused.
  platform_device *one = of_platform_device_create(of_get_child_by_name(tree, "ti2c-one"), nullptr, nullptr);
  ASSERT_TRUE(one != nullptr);
  EXPECT_TRUE(one->dev.driver == nullptr);
  u64 mark = log_seq_now();
  platform_device *bad = of_platform_device_create(of_get_child_by_name(tree, "ti2c-bad"), nullptr, nullptr);
  ASSERT_TRUE(bad != nullptr);
  EXPECT_TRUE(bad->dev.driver == nullptr);
  // The first line resolved to 460; the text stops at "scl=", leaving the refused value out of the
  // comparison.
  EXPECT_EQ(logged_since(mark, "/ti2c-bad: invalid GPIO pins, sda=460/scl="), 1);
  // Drivers bound through their device-tree tables: one with an id table,
  // one without (which cannot probe).
  static i2c_client_driver tten, twake;
  tten = {};
  tten.driver.name = "tten";
  tten.driver.of_match_table = tten_of;
  tten.probe = tprobe;
  tten.id_table = tten_ids;
  twake = {};
  twake.driver.name = "twake";
  twake.driver.of_match_table = twake_of;
  twake.probe = tprobe;
  // Both drivers are registered before the bus exists, so its children can bind as they are
  // created.
  ASSERT_TRUE(i2c_add_driver(&tten) == 0);
  ASSERT_TRUE(i2c_add_driver(&twake) == 0);
  // The node's settings and its children.
  mark = log_seq_now();
  device_node *bus = of_get_child_by_name(tree, "ti2c-dt");
  platform_device *dt = of_platform_device_create(bus, nullptr, nullptr);
  ASSERT_TRUE(dt != nullptr);
  ASSERT_TRUE(dt->dev.driver != nullptr);
  EXPECT_EQ(logged_since(mark, "using pins 460 (SDA) and 461 (SCL)"), 1);
  i2c_adapter *adap = of_find_i2c_adapter_by_node(bus);
  ASSERT_TRUE(adap != nullptr);
  // Unlike the find above, whose device reference is dropped with put_device, this lookup is
  // paired with i2c_put_adapter.
  i2c_adapter *held = of_get_i2c_adapter_by_node(bus);
  EXPECT_TRUE(held == adap);
  i2c_put_adapter(held);
  EXPECT_STREQ(adap->name, dev_name(&dt->dev));
  const i2c_bit_lines *bit = (const i2c_bit_lines *)adap->algo_data;
  EXPECT_EQ(bit->udelay, 7);
  EXPECT_EQ(bit->timeout, (int)msecs_to_jiffies(30));
  char name[16];
  i2c_client *ee = of_find_i2c_device_by_node(of_get_child_by_name(bus, "eeprom"));
  ASSERT_TRUE(ee != nullptr);
  EXPECT_STREQ(ee->name, "24c02");
  // The bus number is assigned at run time, so the expected name is built from it: bus 3 would
  // give "3-0050".
  snprintf(name, sizeof name, "%d-0050", adap->nr);
  EXPECT_STREQ(dev_name(&ee->dev), name);
  i2c_release_client(ee);
  i2c_client *ten = of_find_i2c_device_by_node(of_get_child_by_name(bus, "ten"));
  ASSERT_TRUE(ten != nullptr);
  EXPECT_EQ(ten->flags & I2C_CLIENT_TEN, I2C_CLIENT_TEN);
  // Ten-bit clients have 0xa000 added in their names, so address 0x123 shows as a123 and cannot
  // clash with a seven-bit one.
  snprintf(name, sizeof name, "%d-a123", adap->nr);
  EXPECT_STREQ(dev_name(&ten->dev), name);
  EXPECT_TRUE(ten->dev.driver == &tten.driver);
  i2c_release_client(ten);
  i2c_client *wake = of_find_i2c_device_by_node(of_get_child_by_name(bus, "wake"));
  ASSERT_TRUE(wake != nullptr);
  EXPECT_EQ(wake->flags & I2C_CLIENT_WAKE, I2C_CLIENT_WAKE);
  // The client exists with its wake flag, but stays unbound because its driver has no id table.
  EXPECT_TRUE(wake->dev.driver == nullptr);
  i2c_release_client(wake);
  EXPECT_EQ(logged_since(mark, "of_i2c: invalid addr=0 on /ti2c-dt/zero@0"), 1);
  EXPECT_EQ(logged_since(mark, "of_i2c: invalid reg on /ti2c-dt/noreg"), 1);
  EXPECT_TRUE(of_find_i2c_device_by_node(of_get_child_by_name(bus, "off")) == nullptr);
  put_device(&adap->dev);
  platform_device *all[] = {dt, bad, one};
  for (platform_device *p : all) {
    // The node is read first, since the device may be gone after unregistering. Clearing
    // OF_POPULATED lets a later run create devices from the same kept nodes.
    device_node *np = p->dev.of_node;
    platform_device_unregister(p);
    of_node_clear_flag(np, OF_POPULATED);
  }
  i2c_del_driver(&twake);
  i2c_del_driver(&tten);
  // The controller goes only after the bus using its lines has been unregistered.
  gpiochip_remove(&tl.chip);
  of_root = saved;
}
