// What board code tells the AR803x PHY driver (the PHY device's platform
// data).
#pragma once
#include <veska/types.h>

// Flags: smart-EEE off, the RGMII transmit and receive clock delays on,
// the transmit delay following the link speed, a reset line given.
constexpr u32 AT803X_PDATA_DISABLE_SMARTEEE = 1u << 31, AT803X_PDATA_TXCLK_DELAY = 1u << 30,
              AT803X_PDATA_RXCLK_DELAY = 1u << 29, AT803X_PDATA_FIXUP_SPEED = 1u << 28,
              AT803X_PDATA_HAS_RESET_GPIO = 1u << 27;

struct at803x_platform_data {
  u32 flags;
  int reset_gpio;  // with AT803X_PDATA_HAS_RESET_GPIO
};
