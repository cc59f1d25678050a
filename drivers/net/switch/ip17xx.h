// The IC+ IP175A/C/D and IP178C switches: the model table and the switch
// record, shared by the driver and its self-tests.
#pragma once
#include <veska/phy.h>
#include <veska/switch.h>
#include <veska/types.h>

constexpr int IP17XX_MAX_PORTS = 9, IP17XX_MAX_VLANS = 16;

// A register as MDIO address << 16 | register number; 0xffff in either
// half means the model has no such register.
using ip17xx_reg = u32;
constexpr ip17xx_reg IP17XX_NOTREG = 0xffffffffu;
constexpr ip17xx_reg ip17xx_mkreg(u32 phy, u32 reg) { return phy << 16 | reg; }
constexpr bool ip17xx_reg_absent(ip17xx_reg r) { return (r >> 16) == 0xffff || (r & 0xffff) == 0xffff; }

struct ip17xx_switch;

struct ip17xx_model {
  const char *name;
  int num_ports;
  int cpu_port;
  ip17xx_reg pvid_reg[IP17XX_MAX_PORTS];
  ip17xx_reg add_tag_reg, remove_tag_reg;
  s8 add_tag_bit[IP17XX_MAX_PORTS], remove_tag_bit[IP17XX_MAX_PORTS];
  ip17xx_reg vlan_lookup_reg, vlan_lookup_reg_port5;
  s8 vlan_lookup_bit_even[IP17XX_MAX_PORTS], vlan_lookup_bit_odd[IP17XX_MAX_PORTS];
  ip17xx_reg vlan_member_reg;
  s8 vlan_member_bit_even[IP17XX_MAX_PORTS], vlan_member_bit_odd[IP17XX_MAX_PORTS];
  u16 reset_val;
  ip17xx_reg reset_reg;
  ip17xx_reg mode_reg;
  u16 mode_val;
  ip17xx_reg router_control_reg;
  s8 vlan_enable_bit, router_mode_bit;
  s8 group_count_max, group_count_shift;
  ip17xx_reg apply_reg;
  s8 apply_bit;
  bool one_reg_per_entry;
  int (*update_state)(ip17xx_switch *state);
  int (*set_vlan_mode)(ip17xx_switch *state);
  int (*reset)(ip17xx_switch *state);
};

struct ip17xx_vlan {
  u16 ports;
  u16 tag;
};

struct ip17xx_switch {
  switch_dev dev;
  mii_bus *mii_bus;
  u8 registered;
  int router_mode;
  int vlan_enabled;
  struct {
    int pvid;
    u32 shareports;
  } ports[IP17XX_MAX_PORTS];
  u32 add_tag, remove_tag;
  int num_vlans;
  ip17xx_vlan vlans[IP17XX_MAX_VLANS];
  const ip17xx_model *regs;
  s16 proc_mii_phy, proc_mii_reg;
  char buf[80];
};

// The PHY driver operations (probe, config init, remove), for self-tests
// that bind a fixture bus's PHY 0 by hand.
[[nodiscard]] int ip17xx_bind_phy(phy_device *pdev);
[[nodiscard]] int ip17xx_config_phy(phy_device *pdev);
void ip17xx_remove(phy_device *pdev);
// Write one register with its wait and read-back.
[[nodiscard]] int ip17xx_phy_write(ip17xx_switch *state, ip17xx_reg reg, u16 val);
