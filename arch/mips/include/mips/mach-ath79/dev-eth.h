// Board registration of the SoC's Ethernet MACs and MDIO buses, the
// interface-clock switching kept for link changes, and the ways a board
// finds its MAC addresses.
#pragma once
#include <veska/platform_data/ag71xx.h>
#include <veska/types.h>

struct platform_device;
struct net_device;
struct mii_bus;

// The built-in switch record is the MAC driver's switch record.
using ath79_eth_switch_data = ag71xx_switch_platform_data;

struct ath79_eth_pll_data {
  u32 pll_10, pll_100, pll_1000;
};

extern ag71xx_platform_data ath79_eth0_data, ath79_eth1_data;
extern ath79_eth_pll_data ath79_eth0_pll_data, ath79_eth1_pll_data;
extern ag71xx_mdio_platform_data ath79_mdio0_data, ath79_mdio1_data;
extern ath79_eth_switch_data ath79_switch_data;
extern platform_device ath79_mdio0_device, ath79_mdio1_device;
extern platform_device ath79_eth0_device, ath79_eth1_device;
extern u8 ath79_cmdline_mac[6];

void ath79_add_mdio_bus(unsigned id, u32 phy_mask);
void ath79_add_eth_device(int id);
void ath79_gmac_setup_ar933x(int flag_a, int flag_b);
void ath79_gmac_setup_ar934x(u32 bits);
void ath79_gmac_setup_field_pair(u32 a, u32 b);
void ath79_gmac_setup_qca955x(u32 bits);
struct dsa_config;
void ath79_add_dsa(device *netdev, platform_device *mdio_dev, dsa_config *switch_record);

// PLL-block register `reg` gets `value` inside the clock switching
// sequence of the two-bit field at `shift` of register 0x04.
void ath79_eth_pll_set(u32 reg, u32 value, u32 shift);
// MII control register n: bits 4-5 from the speed.
void ath79_eth_mii_speed_set(unsigned n, int speed);
void ath79_eth_set_speed_none(int speed);

// Text with six hex groups separated by ':' (or '.'); zeros and a message
// when it is not a valid unicast address.
void ath79_mac_parse(const char *text, u8 *out);
void ath79_cmdline_mac_store(const u8 *mac);
int ath79_eth_find_mac_in_flash(const void *address, u32 size, const char *key, u8 *out);
int ath79_mac_env_lookup_a(const char *key, u8 *out);
int ath79_mac_env_lookup_b(const char *key, u8 *out);
int ath79_mac_env_lookup_c(const char *key, u8 *out);
int ath79_mac_env_lookup_d(const char *key, u8 *out);
int ath79_mac_env_lookup_e(const char *key, u8 *out);
int ath79_mac_env_lookup_f(const char *key, u8 *out);
int ath79_otp_find_mac(u8 *out);
int ath79_otp_read(u32 addr, u8 *buf, u32 n);

// Boot options "ethaddr=" and "kmac=".
int ath79_ethaddr_option(char *value);
int ath79_kmac_option(char *value);

// Board reset callbacks.
int ath79_mdio_reset_phys(mii_bus *bus);
void ath79_switch_reset_pulse();
void ath79_reset_bit8_control(int on);

// The number of MACs registered so far.
extern unsigned ath79_eth_registered;
