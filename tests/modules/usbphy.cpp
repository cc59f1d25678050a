// vtest_usbphy: a USB PHY driver in a module. Its platform driver binds the
// device "vtest-usbphy" the module also registers and adds a USB2 PHY for
// it; a controller that gets the PHY pins this module until it puts it.
// Uses the kernel's own headers.
#define VMOD_KERNEL_HEADERS
#include <veska/errno.h>
#include <veska/platform_device.h>
#include <veska/usb_phy.h>
#include <vmod.h>

namespace {

usb_phy_record phy;
platform_device *pdev;

int usbphy_probe(platform_device *dev) {
  phy = {};
  phy.dev = &dev->dev;
  phy.label = "vtest-usbphy";
  return usb_add_phy(&phy, USB_PHY_TYPE_USB2);
}

int usbphy_remove(platform_device *) {
  usb_remove_phy(&phy);
  return 0;
}

platform_driver usbphy_driver = {
    .probe = usbphy_probe,
    .remove = usbphy_remove,
    .shutdown = nullptr,
    .suspend = nullptr,
    .resume = nullptr,
    .driver = {.name = "vtest-usbphy"},
    .id_table = nullptr,
    .prevent_deferred_probe = false,
};

int __init usbphy_init() {
  int err = __platform_driver_register(&usbphy_driver, THIS_MODULE);
  if (err) return err;
  pdev = platform_device_alloc("vtest-usbphy", -1);
  err = pdev ? platform_device_add(pdev) : -ENOMEM;
  if (err) {
    if (pdev) platform_device_put(pdev);
    platform_driver_unregister(&usbphy_driver);
  }
  return err;
}

void usbphy_exit() {
  platform_device_unregister(pdev);
  platform_driver_unregister(&usbphy_driver);
}

}  // namespace

MODULE_RECORD("vtest_usbphy", usbphy_init, usbphy_exit);
