// Platform data of the USB host controllers "ehci-platform" and
// "ohci-platform" (modules outside the kernel): the records are theirs.
#pragma once
#include <veska/types.h>

struct platform_device;

// Flag word of the EHCI record.
constexpr u32 USB_EHCI_HAS_TT = 1u << 31;
constexpr u32 USB_EHCI_NO_IO_WATCHDOG = 1u << 30;
constexpr u32 USB_EHCI_QCA_POWER = 1u << 23;
constexpr u32 USB_EHCI_QCA_RESET = 1u << 22;

struct usb_ehci_pdata {
  u32 caps_offset;
  u32 flags;
  u32 reserved[4];
  int (*reset)(platform_device *pdev);
};
static_assert(sizeof(usb_ehci_pdata) == 28);

struct usb_ohci_pdata {
  u32 reserved[5];
};
static_assert(sizeof(usb_ohci_pdata) == 20);
