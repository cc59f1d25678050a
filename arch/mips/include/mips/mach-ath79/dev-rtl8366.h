// Boards whose two MACs sit on a Realtek switch managed over two GPIO
// lines: the switch is a platform device whose MII bus both MACs take.
#pragma once
#include <veska/types.h>

struct platform_device;

// The RTL8366S and RTL8366RB devices, for the set-ups to give their board
// data and register.
extern platform_device ath79_rtl8366s_device, ath79_rtl8366rb_device;

// MAC 0 in RGMII at 1000 Mbit/s full duplex on the switch's CPU port, then
// MAC 1 in RGMII on the switch's PHY 4, both on `sw`'s MII bus; a PLL word
// of 0 keeps the SoC default. The callers set the addresses first.
void ath79_add_rtl8366_ports(platform_device *sw, u32 pll0, u32 pll1);

// Registers the switch device with its board data.
void ath79_register_rtl8366(platform_device *sw, void *pdata);
