// The USB transceiver (PHY) registry: PHY drivers add their PHY by type or
// under their device's name, controllers find it by type, by (controller,
// index) binding or by device-tree reference, holding a reference on the
// PHY's device while they use it.
#pragma once
#include <veska/list.h>
#include <veska/notifier.h>
#include <veska/types.h>

struct device;
struct device_node;

enum usb_phy_type : int { USB_PHY_TYPE_UNDEFINED = 0, USB_PHY_TYPE_USB2 = 1, USB_PHY_TYPE_USB3 = 2 };

// Interface modes of the "phy_type" property.
enum usb_phy_interface : int {
  USBPHY_INTERFACE_MODE_UNKNOWN = 0,
  USBPHY_INTERFACE_MODE_UTMI = 1,
  USBPHY_INTERFACE_MODE_UTMIW = 2,
  USBPHY_INTERFACE_MODE_ULPI = 3,
  USBPHY_INTERFACE_MODE_SERIAL = 4,
  USBPHY_INTERFACE_MODE_HSIC = 5,
};

// Provided by the PHY driver; the fields the registry uses.
struct usb_phy_record {
  device *dev;
  const char *label;
  usb_phy_type type;
  unsigned long last_event;  // set by usb_phy_set_event
  atomic_notifier_head notifier;
  list_head head;  // on the PHY list
};

// Made by usb_bind_phy: the PHY the controller's index-th lookup finds.
struct usb_phy_bind {
  const char *dev_name;
  const char *phy_dev_name;
  u8 index;
  usb_phy_record *phy;  // none until a PHY with that device name is added
  list_head list;
};

[[nodiscard]] int usb_add_phy(usb_phy_record *phy, usb_phy_type type);
[[nodiscard]] int usb_add_phy_dev(usb_phy_record *phy);
void usb_remove_phy(usb_phy_record *phy);
[[nodiscard]] int usb_bind_phy(const char *dev_name, u8 index, const char *phy_dev_name);
usb_phy_record *usb_get_phy(usb_phy_type type);
usb_phy_record *usb_get_phy_dev(device *dev, u8 index);
void usb_put_phy(usb_phy_record *phy);
usb_phy_record *devm_usb_get_phy(device *dev, usb_phy_type type);
usb_phy_record *devm_usb_get_phy_dev(device *dev, u8 index);
usb_phy_record *devm_usb_get_phy_by_node(device *dev, device_node *node, notifier_block *nb);
usb_phy_record *devm_usb_get_phy_by_phandle(device *dev, const char *phandle, u8 index);
void devm_usb_put_phy(device *dev, usb_phy_record *phy);
static inline void usb_phy_set_event(usb_phy_record *phy, unsigned long event) { phy->last_event = event; }
usb_phy_interface of_usb_get_phy_mode(device_node *np);

// UHCI host controllers on PCI, with their port registers at I/O `base`:
// a reset to the stopped state (legacy support off), and the reset done
// only when the controller is not in the state a driver leaves (1: reset).
struct pci_dev;
void uhci_reset_hc(pci_dev *pdev, unsigned long base);
int uhci_check_and_reset_hc(pci_dev *pdev, unsigned long base);
