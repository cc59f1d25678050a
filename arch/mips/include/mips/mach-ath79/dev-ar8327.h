// The AR8327 records the board set-ups are made of: a pad facing the SoC's
// SGMII MAC, a pad facing its RGMII MAC with both clock delays, and a CPU
// port forced to 1000 Mbit/s full duplex with pause both ways.
#pragma once
#include <veska/platform_data/ar8327.h>

constexpr ar8327_pad_cfg ath79_ar8327_sgmii_pad(bool sgmii_delay, bool rxclk_delay) {
  return {.mode = AR8327_PAD_MAC_SGMII,
          .rxclk_sel = 0,
          .txclk_sel = 0,
          .pipe_rxclk_sel = 0,
          .rxclk_delay_en = (u8)(rxclk_delay ? 1 : 0),
          .txclk_delay_en = 0,
          .sgmii_delay_en = (u8)(sgmii_delay ? 1 : 0),
          .txclk_delay_sel = 0,
          .rxclk_delay_sel = 0,
          .mac06_exchange_dis = 0};
}

// TX clock delay select 1, RX clock delay select 2.
constexpr ar8327_pad_cfg ath79_ar8327_rgmii_pad() {
  return {.mode = AR8327_PAD_MAC_RGMII,
          .rxclk_sel = 0,
          .txclk_sel = 0,
          .pipe_rxclk_sel = 0,
          .rxclk_delay_en = 1,
          .txclk_delay_en = 1,
          .sgmii_delay_en = 0,
          .txclk_delay_sel = 1,
          .rxclk_delay_sel = 2,
          .mac06_exchange_dis = 0};
}

constexpr ar8327_port_cfg ath79_ar8327_cpu_port() {
  return {.force_link = AR8327_PORT_FORCE,
          .speed = 2,
          .flags = AR8327_PORT_DUPLEX | AR8327_PORT_TXPAUSE | AR8327_PORT_RXPAUSE};
}

// Pad 0 and port 0, and where given pad 6 with port 6 forced the same way.
constexpr ar8327_platform_data ath79_ar8327_data(const ar8327_pad_cfg *pad0, const ar8327_pad_cfg *pad6,
                                                 const ar8327_led_cfg *leds) {
  return {.pad0_cfg = pad0,
          .pad5_cfg = nullptr,
          .pad6_cfg = pad6,
          .sgmii_cfg = nullptr,
          .port0_cfg = ath79_ar8327_cpu_port(),
          .port6_cfg = pad6 ? ath79_ar8327_cpu_port() : ar8327_port_cfg{},
          .led_cfg = leds,
          .get_port_link = nullptr,
          .num_leds = 0,
          .leds = nullptr};
}
