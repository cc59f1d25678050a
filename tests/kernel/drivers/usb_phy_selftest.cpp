// The USB PHY registry: one PHY per type with its refusals, bindings that
// defer until the PHY with the bound device name arrives, managed lookups
// released with the controller device, and the interface-mode names.
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/of.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/string.h>
#include <veska/usb_phy.h>

#include "log_search.h"

namespace {

platform_device *make_dev(const char *name) {
  platform_device_info info = {.parent = nullptr,
                               .fwnode = nullptr,
                               .name = name,
                               .id = -1,
                               .res = nullptr,
                               .num_res = 0,
                               .data = nullptr,
                               .size_data = 0,
                               .dma_mask = 0};
  return platform_device_register_full(&info);
}

int refs(device *dev) { return dev->kobj.kref.refcount; }

}  // namespace

SELFTEST(usb_phy, one_phy_per_type_and_bindings) {
  platform_device *phydev = make_dev("tusbphy"), *ctl = make_dev("tusbctl");
  ASSERT_TRUE(!IS_ERR(phydev) && !IS_ERR(ctl));
  static usb_phy_record a, b, c;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  memset(&c, 0, sizeof c);
  a.dev = b.dev = c.dev = &phydev->dev;
  a.label = "ta";
  b.label = "tb";
  c.label = "tc";
  u64 mark = log_seq_now();
  ASSERT_TRUE(usb_add_phy(&a, USB_PHY_TYPE_USB2) == 0);
  EXPECT_EQ(usb_add_phy(&b, USB_PHY_TYPE_USB2), -EBUSY);
  EXPECT_EQ(logged_since(mark, "transceiver type USB2 PHY already exists"), 1);
  EXPECT_EQ(usb_add_phy(&a, USB_PHY_TYPE_USB3), -EINVAL);
  EXPECT_EQ(logged_since(mark, "not accepting initialized PHY ta"), 1);
  // By type, with a device reference held while in use.
  int before = refs(&phydev->dev);
  usb_phy_record *got = usb_get_phy(USB_PHY_TYPE_USB2);
  EXPECT_TRUE(got == &a);
  EXPECT_EQ(refs(&phydev->dev), before + 1);
  usb_put_phy(got);
  EXPECT_EQ(refs(&phydev->dev), before);
  EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB3)), -ENODEV);
  // A binding defers until a PHY of the bound device name is added.
  ASSERT_TRUE(usb_bind_phy("tusbctl", 0, "tusbphy") == 0);
  EXPECT_EQ(PTR_ERR(usb_get_phy_dev(&ctl->dev, 0)), -EPROBE_DEFER);
  EXPECT_EQ(PTR_ERR(usb_get_phy_dev(&ctl->dev, 1)), -ENODEV);
  ASSERT_TRUE(usb_add_phy_dev(&c) == 0);
  got = usb_get_phy_dev(&ctl->dev, 0);
  EXPECT_TRUE(got == &c);
  if (!IS_ERR(got)) usb_put_phy(got);
  // Managed lookups are put with the controller's resources.
  got = devm_usb_get_phy(&ctl->dev, USB_PHY_TYPE_USB2);
  EXPECT_TRUE(got == &a);
  got = devm_usb_get_phy_dev(&ctl->dev, 0);
  EXPECT_TRUE(got == &c);
  EXPECT_EQ(refs(&phydev->dev), before + 2);
  devm_usb_put_phy(&ctl->dev, &c);
  EXPECT_EQ(refs(&phydev->dev), before + 1);
  devres_release_all(&ctl->dev);
  EXPECT_EQ(refs(&phydev->dev), before);
  // Putting what was never taken warns once.
  mark = log_seq_now();
  devm_usb_put_phy(&ctl->dev, &a);
  devm_usb_put_phy(&ctl->dev, &a);
  EXPECT_EQ(logged_since(mark, "tusbctl: couldn't find PHY resource"), 1);
  // Removal unbinds.
  usb_remove_phy(&c);
  EXPECT_EQ(PTR_ERR(usb_get_phy_dev(&ctl->dev, 0)), -EPROBE_DEFER);
  usb_remove_phy(&a);
  EXPECT_EQ(PTR_ERR(usb_get_phy(USB_PHY_TYPE_USB2)), -ENODEV);
  platform_device_unregister(ctl);
  platform_device_unregister(phydev);
}

SELFTEST(usb_phy, interface_mode_names) {
  static const struct {
    const char *value;  // none: no property
    int want;
  } cases[] = {{"utmi", 1}, {"utmi_wide", 2}, {"ulpi", 3},  {"serial", 4},
               {"hsic", 5}, {"", 0},          {"bogus", 0}, {nullptr, 0}};
  for (auto &c : cases) {
    static device_node np;
    static dt_property prop;
    static char value[16];
    memset(&np, 0, sizeof np);
    memset(&prop, 0, sizeof prop);
    of_node_init(&np);
    np.name = np.type = "tphy";
    np.full_name = "/tphy";
    if (c.value) {
      strlcpy(value, c.value, sizeof value);
      prop.name = "phy_type";
      prop.length = (s32)strlen(value) + 1;
      prop.value = value;
      np.properties = &prop;
    }
    EXPECT_EQ((int)of_usb_get_phy_mode(&np), c.want);
  }
}
