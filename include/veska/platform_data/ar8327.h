// What board code tells the AR8327/AR8337 switch driver: pad modes, the
// forced CPU-side ports, LED rules and the SerDes word.
#pragma once
#include <veska/types.h>

enum ar8327_pad_mode : int {
  AR8327_PAD_NC = 0,
  AR8327_PAD_MAC2MAC_MII = 1,
  AR8327_PAD_MAC2MAC_GMII = 2,
  AR8327_PAD_MAC_SGMII = 3,
  AR8327_PAD_MAC2PHY_MII = 4,
  AR8327_PAD_MAC2PHY_GMII = 5,
  AR8327_PAD_MAC_RGMII = 6,
  AR8327_PAD_PHY_GMII = 7,
  AR8327_PAD_PHY_RGMII = 8,
  AR8327_PAD_PHY_MII = 9,
};

struct ar8327_pad_cfg {
  int mode;
  u8 rxclk_sel;        // A
  u8 txclk_sel;        // B
  u8 pipe_rxclk_sel;   // C
  u8 rxclk_delay_en;   // D
  u8 txclk_delay_en;   // E
  u8 sgmii_delay_en;   // F
  int txclk_delay_sel;  // T
  int rxclk_delay_sel;  // R
  u8 mac06_exchange_dis;  // G
};

// Flags of a port configuration.
constexpr u32 AR8327_PORT_TXPAUSE = 1u << 31, AR8327_PORT_RXPAUSE = 1u << 30, AR8327_PORT_DUPLEX = 1u << 29;
constexpr u32 AR8327_PORT_FORCE = 1u << 31;

struct ar8327_port_cfg {
  u32 force_link;  // AR8327_PORT_FORCE in the top bit
  int speed;       // 0 10, 1 100, 2 1000 Mbit/s
  u32 flags;
};

struct ar8327_sgmii_cfg {
  u32 sgmii_ctrl;
  u8 serdes_aen;
};

struct ar8327_led_cfg {
  u32 led_ctrl0, led_ctrl1, led_ctrl2, led_ctrl3;
  u8 open_drain;
};

struct ar8327_led_info {
  const char *name;
  const char *default_trigger;
  u8 active_low;
  int led_num;
  int mode;
};

struct ar8327_platform_data {
  const ar8327_pad_cfg *pad0_cfg, *pad5_cfg, *pad6_cfg;
  const ar8327_sgmii_cfg *sgmii_cfg;
  ar8327_port_cfg port0_cfg, port6_cfg;
  const ar8327_led_cfg *led_cfg;
  int (*get_port_link)(unsigned port);
  unsigned num_leds;
  const ar8327_led_info *leds;
};
