// The Realtek switches' shared logic on an in-memory chip (more ports than
// member-configuration slots): the port VLAN id's slot reuse, fill and
// recycling with its exhaustion, the VLAN port list limited to real ports,
// set VLAN ports leaving a set port VLAN id alone, and the start-up errors
// that must give back what they took; then the board probe on the chips of
// the boot (an RTL8366RB on lines 14/15, an RTL8366S on 16/17 and a chip of
// another id on 18/19).
#include <veska/errno.h>
#include <veska/gpio.h>
#include <veska/platform_data/rtl8366.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../drivers/net/switch/rtl8366_smi.h"

namespace {

constexpr u32 kFakePorts = 20, kFakeSlots = 16;

// The chip: its slots, the slot index of each port and a 4K table.
struct fake_chip {
  rtl8366_vlan_mc mc[kFakeSlots];
  int mc_index[kFakePorts];
  rtl8366_vlan_4k table[4096];
};
fake_chip *chip;

int fk_get_vlan_mc(rtl8366_smi *, u32 index, rtl8366_vlan_mc *v) {
  if (index >= kFakeSlots) return -EINVAL;
  *v = chip->mc[index];
  return 0;
}
int fk_set_vlan_mc(rtl8366_smi *, u32 index, const rtl8366_vlan_mc *v) {
  if (index >= kFakeSlots) return -EINVAL;
  chip->mc[index] = *v;
  return 0;
}
int fk_get_vlan_4k(rtl8366_smi *, u32 vid, rtl8366_vlan_4k *v) {
  if (vid >= 4096) return -EINVAL;
  *v = chip->table[vid];
  v->vid = (u16)vid;
  return 0;
}
int fk_set_vlan_4k(rtl8366_smi *, const rtl8366_vlan_4k *v) {
  if (v->vid >= 4096) return -EINVAL;
  chip->table[v->vid] = *v;
  return 0;
}
int fk_get_mc_index(rtl8366_smi *, int port, int *val) {
  if (port < 0 || (u32)port >= kFakePorts) return -EINVAL;
  *val = chip->mc_index[port];
  return 0;
}
int fk_set_mc_index(rtl8366_smi *, int port, int index) {
  if (port < 0 || (u32)port >= kFakePorts || index < 0 || (u32)index >= kFakeSlots) return -EINVAL;
  chip->mc_index[port] = index;
  return 0;
}
bool fk_is_vlan_valid(rtl8366_smi *, unsigned vlan) { return vlan > 0 && vlan < 4095; }

const rtl8366_smi_ops fake_ops = {
    .detect = nullptr, .reset_chip = nullptr, .setup = nullptr, .mii_read = nullptr, .mii_write = nullptr,
    .get_vlan_mc = fk_get_vlan_mc, .set_vlan_mc = fk_set_vlan_mc, .get_vlan_4k = fk_get_vlan_4k,
    .set_vlan_4k = fk_set_vlan_4k, .get_mc_index = fk_get_mc_index, .set_mc_index = fk_set_mc_index,
    .get_mib_counter = nullptr, .is_vlan_valid = fk_is_vlan_valid, .enable_vlan = nullptr,
    .enable_vlan4k = nullptr, .enable_port = nullptr};

platform_device fake_pdev = {.name = "rtl8366-selftest", .id = -1, .id_auto = false, .dev = {},
                             .num_resources = 0, .resource_ = nullptr, .id_entry = nullptr,
                             .driver_override = nullptr, .mfd_cell_ = nullptr};

rtl8366_smi *fake_smi(u32 ports) {
  chip = (fake_chip *)kzalloc(sizeof(fake_chip), GFP_KERNEL);
  rtl8366_smi *smi = rtl8366_smi_alloc(&fake_pdev.dev);
  if (!chip || !smi) return nullptr;
  smi->ops = &fake_ops;
  smi->num_ports = ports;
  smi->cpu_port = ports - 1;
  smi->num_vlan_mc = kFakeSlots;
  return smi;
}

void fake_free(rtl8366_smi *smi) {
  rtl8366_smi_free(smi);
  kfree(chip);
  chip = nullptr;
}

}  // namespace

SELFTEST(rtl8366, pvid_reuses_fills_recycles_and_runs_out) {
  rtl8366_smi *smi = fake_smi(kFakePorts);
  ASSERT_TRUE(smi != nullptr);
  // Every port starts on slot 0, which is free.
  chip->table[100].member = 0x3;
  chip->table[100].untag = 0x1;
  chip->table[100].fid = 2;
  EXPECT_EQ(rtl8366_set_pvid(smi, 0, 100), 0);  // fills the first free slot
  EXPECT_EQ(chip->mc_index[0], 0);
  EXPECT_EQ(chip->mc[0].vid, 100);
  EXPECT_EQ(chip->mc[0].member, 0x3);
  EXPECT_EQ(chip->mc[0].untag, 0x1);
  EXPECT_EQ(chip->mc[0].fid, 2);
  EXPECT_EQ(rtl8366_set_pvid(smi, 1, 100), 0);  // reuses it
  EXPECT_EQ(chip->mc_index[1], 0);
  int pvid = 0;
  EXPECT_EQ(rtl8366_get_pvid(smi, 1, &pvid), 0);
  EXPECT_EQ(pvid, 100);
  // Ports 2-16 on VLANs 201-215 fill slots 1-15.
  for (u32 i = 1; i < kFakeSlots; i++) {
    EXPECT_EQ(rtl8366_set_pvid(smi, i + 1, 200 + i), 0);
    EXPECT_EQ(chip->mc_index[i + 1], (int)i);
  }
  // Every slot is some port's: a new VLAN id is refused.
  EXPECT_EQ(rtl8366_set_pvid(smi, 0, 300), -ENOSPC);
  EXPECT_EQ(chip->mc_index[0], 0);
  // Ports 0, 1 and 17-19 leave slot 0 for slots already holding their VLAN.
  static constexpr u32 movers[] = {0, 1, 17, 18, 19};
  for (u32 p : movers) EXPECT_EQ(rtl8366_set_pvid(smi, p, 201), 0);
  EXPECT_EQ(chip->mc_index[19], 1);
  // Slot 0 is no port's now: VLAN 300 takes it over.
  chip->table[300].member = 0x30;
  EXPECT_EQ(rtl8366_set_pvid(smi, 5, 300), 0);
  EXPECT_EQ(chip->mc_index[5], 0);
  EXPECT_EQ(chip->mc[0].vid, 300);
  EXPECT_EQ(chip->mc[0].member, 0x30);
  fake_free(smi);
}

SELFTEST(rtl8366, vlan_ports_list_only_real_ports) {
  rtl8366_smi *smi = fake_smi(6);
  ASSERT_TRUE(smi != nullptr);
  chip->table[7].member = 0xffff;
  chip->table[7].untag = 0x00f0;
  switch_port_entry ports[32];
  switch_value val = {};
  val.port_vlan = 7;
  val.value.ports = ports;
  EXPECT_EQ(rtl8366_sw_get_vlan_ports(&smi->sw_dev, &val), 0);
  EXPECT_EQ(val.len, 6u);
  EXPECT_EQ(ports[5].id, 5u);
  EXPECT_EQ(ports[0].flags, SWITCH_PORT_FLAG_TAGGED_BIT);
  EXPECT_EQ(ports[4].flags, 0u);
  val.port_vlan = 4095;
  EXPECT_EQ(rtl8366_sw_get_vlan_ports(&smi->sw_dev, &val), -EINVAL);
  fake_free(smi);
}

SELFTEST(rtl8366, set_vlan_ports_keeps_a_set_pvid) {
  rtl8366_smi *smi = fake_smi(6);
  ASSERT_TRUE(smi != nullptr);
  EXPECT_EQ(rtl8366_set_pvid(smi, 1, 3), 0);  // port 1 on VLAN 3 (slot 0)
  EXPECT_EQ(rtl8366_set_pvid(smi, 0, 0), 0);  // port 0's VLAN id 0
  switch_port_entry ports[2] = {{0, 0}, {1, SWITCH_PORT_FLAG_TAGGED_BIT}};
  switch_value val = {};
  val.port_vlan = 9;
  val.len = 2;
  val.value.ports = ports;
  EXPECT_EQ(rtl8366_sw_set_vlan_ports(&smi->sw_dev, &val), 0);
  int pvid = -1;
  EXPECT_EQ(rtl8366_get_pvid(smi, 0, &pvid), 0);
  EXPECT_EQ(pvid, 9);
  EXPECT_EQ(rtl8366_get_pvid(smi, 1, &pvid), 0);
  EXPECT_EQ(pvid, 3);
  EXPECT_EQ(chip->table[9].member, 0x3);
  EXPECT_EQ(chip->table[9].untag, 0x1);
  // A port beyond the chip is refused and changes nothing.
  switch_port_entry bad[1] = {{6, 0}};
  val.port_vlan = 10;
  val.len = 1;
  val.value.ports = bad;
  EXPECT_EQ(rtl8366_sw_set_vlan_ports(&smi->sw_dev, &val), -EINVAL);
  EXPECT_EQ(chip->table[10].member, 0);
  fake_free(smi);
}

SELFTEST(rtl8366, start_up_errors_give_back_the_lines) {
  // No platform data.
  EXPECT_TRUE(rtl8366_smi_probe(&fake_pdev) == nullptr);
  // No operations table.
  rtl8366_smi *smi = fake_smi(6);
  ASSERT_TRUE(smi != nullptr);
  smi->ops = nullptr;
  EXPECT_EQ(rtl8366_smi_init(smi), -EINVAL);
  smi->ops = &fake_ops;
  // The clock line is taken: the data line is given back.
  smi->gpio_sda = 20;
  smi->gpio_sck = 21;
  if (gpio_request(20, "selftest")) {
    fake_free(smi);
    SELFTEST_SKIP("GPIO line 20 is not free here");
  }
  gpio_free(20);
  if (gpio_request(21, "selftest")) {
    fake_free(smi);
    SELFTEST_SKIP("GPIO line 21 is not free here");
  }
  EXPECT_NE(rtl8366_smi_init(smi), 0);
  EXPECT_EQ(gpio_request(20, "selftest"), 0);
  gpio_free(20);
  gpio_free(21);
  fake_free(smi);
}

namespace {

// Whether a chip answers its first read on these lines.
bool chip_answers(unsigned sda, unsigned sck) {
  rtl8366_smi *smi = rtl8366_smi_alloc(&fake_pdev.dev);
  if (!smi) return false;
  smi->gpio_sda = sda;
  smi->gpio_sck = sck;
  smi->clk_delay = 10;
  smi->cmd_read = 0xa9;
  smi->cmd_write = 0xa8;
  bool ok = false;
  if (!gpio_request(sda, "selftest")) {
    if (!gpio_request(sck, "selftest")) {
      u32 v;
      ok = rtl8366_smi_read_reg(smi, 0x5c, &v) == 0;
      gpio_free(sck);
    }
    gpio_free(sda);
  }
  rtl8366_smi_free(smi);
  return ok;
}

}  // namespace

SELFTEST(rtl8366, detect_chip_type_rtl8366rb) {
  if (!chip_answers(14, 15)) SELFTEST_SKIP("no chip on lines 14 and 15");
  const unsigned gpios[2] = {14, 15};
  EXPECT_EQ(rtl8366_detect_chip_type(gpios), (int)RTL8366_TYPE_RB);
  // The lines are free again.
  EXPECT_EQ(gpio_request(14, "selftest"), 0);
  gpio_free(14);
}

SELFTEST(rtl8366, detect_chip_type_rtl8366s) {
  if (!chip_answers(16, 17)) SELFTEST_SKIP("no chip on lines 16 and 17");
  const unsigned gpios[2] = {16, 17};
  EXPECT_EQ(rtl8366_detect_chip_type(gpios), (int)RTL8366_TYPE_S);
  EXPECT_EQ(gpio_request(16, "selftest"), 0);
  gpio_free(16);
}

SELFTEST(rtl8366, detect_chip_type_other_id) {
  if (!chip_answers(18, 19)) SELFTEST_SKIP("no chip on lines 18 and 19");
  const unsigned gpios[2] = {18, 19};
  EXPECT_EQ(rtl8366_detect_chip_type(gpios), (int)RTL8366_TYPE_UNKNOWN);
  EXPECT_EQ(gpio_request(19, "selftest"), 0);
  gpio_free(19);
}

SELFTEST(rtl8366, rtl8366s_initial_values_and_attributes) {
  if (!chip_answers(16, 17)) SELFTEST_SKIP("no chip on lines 16 and 17");
  static const rtl8366s_initval initvals[] = {{6, 0x0108}};
  const rtl8366s_platform_data pdata = {.gpio_sda = 16, .gpio_sck = 17, .hw_reset = nullptr,
                                        .num_initvals = 1, .initvals = initvals};
  platform_device *pdev = platform_device_alloc("rtl8366s", 7);
  ASSERT_TRUE(pdev != nullptr);
  ASSERT_TRUE(platform_device_add_data(pdev, &pdata, sizeof pdata) == 0);
  ASSERT_TRUE(platform_device_add(pdev) == 0);
  auto *smi = (rtl8366_smi *)platform_get_drvdata(pdev);
  ASSERT_TRUE(smi != nullptr);
  u32 v = 0;
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 6, &v), 0);
  EXPECT_EQ(v, 0x0108u);
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 0x0379, &v), 0);
  EXPECT_EQ(v, 0x3fu);
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 0x0000, &v), 0);
  EXPECT_EQ((v >> 4) & 3, 1u);

  // The chip's own attributes, by name.
  switch_dev *sw = &smi->sw_dev;
  auto attr = [&](const switch_attr_list &l, const char *name) -> const switch_attr * {
    for (int i = 0; i < l.n_attr; i++)
      if (!strcmp(l.attr[i].name, name)) return &l.attr[i];
    return nullptr;
  };
  const switch_attr *learning = attr(sw->ops->attr_global, "enable_learning");
  const switch_attr *maxlen = attr(sw->ops->attr_global, "max_length");
  const switch_attr *led = attr(sw->ops->attr_port, "led");
  const switch_attr *reset_mib = attr(sw->ops->attr_port, "reset_mib");
  ASSERT_TRUE(learning && maxlen && led && reset_mib);
  switch_value val = {};
  val.value.i = 0;
  EXPECT_EQ(learning->set(sw, learning, &val), 0);
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 0x0003, &v), 0);
  EXPECT_EQ(v, 0x3fu);
  EXPECT_EQ(learning->get(sw, learning, &val), 0);
  EXPECT_EQ(val.value.i, 0u);
  val.value.i = 1;
  EXPECT_EQ(learning->set(sw, learning, &val), 0);
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 0x0002, &v), 0);
  EXPECT_EQ(v, 0u);
  val.value.i = 3;
  EXPECT_EQ(maxlen->set(sw, maxlen, &val), 0);
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 0x0000, &v), 0);
  EXPECT_EQ((v >> 4) & 3, 3u);
  val.value.i = 4;
  EXPECT_EQ(maxlen->set(sw, maxlen, &val), -EINVAL);
  // LED groups: 5 is set but not read, 4 fails both ways.
  val.port_vlan = 5;
  val.value.i = 9;
  EXPECT_EQ(led->set(sw, led, &val), 0);
  EXPECT_EQ(rtl8366_smi_read_reg(smi, 0x0420, &v), 0);
  EXPECT_EQ((v >> 4) & 0xf, 9u);
  EXPECT_EQ(led->get(sw, led, &val), -EINVAL);
  val.port_vlan = 4;
  EXPECT_EQ(led->set(sw, led, &val), -EINVAL);
  EXPECT_EQ(led->get(sw, led, &val), -EINVAL);
  val.port_vlan = 6;
  EXPECT_EQ(reset_mib->set(sw, reset_mib, &val), -EINVAL);
  // VLAN ids 1-15 until 4K mode.
  EXPECT_TRUE(smi->ops->is_vlan_valid(smi, 15));
  EXPECT_FALSE(smi->ops->is_vlan_valid(smi, 16));

  // Removal gives the lines back.
  platform_device_unregister(pdev);
  EXPECT_EQ(gpio_request(16, "selftest"), 0);
  gpio_free(16);
}
