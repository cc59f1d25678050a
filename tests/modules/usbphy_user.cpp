// vtest_usbphy_user: a USB controller's side of the PHY registry. Its init
// gets the USB2 PHY (failing with the registry's error when there is none)
// and holds it until the module goes.
#define VMOD_KERNEL_HEADERS
#include <veska/err.h>
#include <veska/printk.h>
#include <veska/usb_phy.h>
#include <vmod.h>

namespace {

usb_phy_record *held;

int __init user_init() {
  usb_phy_record *phy = usb_get_phy(USB_PHY_TYPE_USB2);
  if (IS_ERR(phy)) return (int)PTR_ERR(phy);
  held = phy;
  printk(KERN_INFO "vtest_usbphy_user: holds %s\n", phy->label);
  return 0;
}

void user_exit() { usb_put_phy(held); }

}  // namespace

MODULE_RECORD("vtest_usbphy_user", user_init, user_exit);
