// The two-wire management bus of the Realtek switch chips and the logic the
// chip drivers share: VLANs through member-configuration slots and the 4K
// table, port VLAN ids, the VLAN and MIB attributes of the switch family
// and the MDIO bus of the internal PHYs.
#pragma once
#include <veska/phy.h>
#include <veska/platform_device.h>
#include <veska/switch.h>
#include <veska/types.h>

struct rtl8366_smi_ops;

struct rtl8366_mib_counter {
  u32 base;
  u32 offset;
  u32 length;
  const char *name;
};

struct rtl8366_smi {
  device *parent;
  unsigned gpio_sda;
  unsigned gpio_sck;
  void (*hw_reset)(int active);
  u32 clk_delay;  // half-bit delay, nanoseconds
  u8 cmd_read;
  u8 cmd_write;
  mii_bus *mii_bus;
  int mii_irq[PHY_MAX_ADDR];
  switch_dev sw_dev;
  u32 cpu_port;
  u32 num_ports;
  u32 num_vlan_mc;
  u32 num_mib_counters;
  const rtl8366_mib_counter *mib_counters;
  const rtl8366_smi_ops *ops;
  int vlan_enabled;
  int vlan4k_enabled;
  char buf[4096];
};

struct rtl8366_vlan_mc {
  u16 vid;
  u16 untag;
  u16 member;
  u8 fid;
  u8 priority;
};

struct rtl8366_vlan_4k {
  u16 vid;
  u16 untag;
  u16 member;
  u8 fid;
};

struct rtl8366_smi_ops {
  int (*detect)(rtl8366_smi *smi);
  int (*reset_chip)(rtl8366_smi *smi);
  int (*setup)(rtl8366_smi *smi);
  int (*mii_read)(mii_bus *bus, int addr, int reg);
  int (*mii_write)(mii_bus *bus, int addr, int reg, u16 val);
  int (*get_vlan_mc)(rtl8366_smi *smi, u32 index, rtl8366_vlan_mc *vlanmc);
  int (*set_vlan_mc)(rtl8366_smi *smi, u32 index, const rtl8366_vlan_mc *vlanmc);
  int (*get_vlan_4k)(rtl8366_smi *smi, u32 vid, rtl8366_vlan_4k *vlan4k);
  int (*set_vlan_4k)(rtl8366_smi *smi, const rtl8366_vlan_4k *vlan4k);
  int (*get_mc_index)(rtl8366_smi *smi, int port, int *val);
  int (*set_mc_index)(rtl8366_smi *smi, int port, int index);
  int (*get_mib_counter)(rtl8366_smi *smi, int counter, int port, unsigned long long *val);
  bool (*is_vlan_valid)(rtl8366_smi *smi, unsigned vlan);
  int (*enable_vlan)(rtl8366_smi *smi, int enable);
  int (*enable_vlan4k)(rtl8366_smi *smi, int enable);
  int (*enable_port)(rtl8366_smi *smi, int port, int enable);
};

// Bus transactions.
[[nodiscard]] int rtl8366_smi_read_reg(rtl8366_smi *smi, u32 addr, u32 *data);
[[nodiscard]] int rtl8366_smi_write_reg(rtl8366_smi *smi, u32 addr, u32 data);
[[nodiscard]] int rtl8366_smi_write_reg_noack(rtl8366_smi *smi, u32 addr, u32 data);
[[nodiscard]] int rtl8366_smi_rmwr(rtl8366_smi *smi, u32 addr, u32 mask, u32 data);

// Life cycle.
rtl8366_smi *rtl8366_smi_alloc(device *parent);
rtl8366_smi *rtl8366_smi_probe(platform_device *pdev);
[[nodiscard]] int rtl8366_smi_init(rtl8366_smi *smi);
void rtl8366_smi_cleanup(rtl8366_smi *smi);
void rtl8366_smi_free(rtl8366_smi *smi);
// A chip driver's probe after it filled in its bus and chip fields: sets
// the bus up and registers the switch; on failure nothing is left.
[[nodiscard]] int rtl8366_smi_start(platform_device *pdev, rtl8366_smi *smi, const switch_dev_ops *ops,
                                    const char *name, unsigned vlans);
// The chip drivers' removal: the switch, the bus and the record.
int rtl8366_smi_remove(platform_device *pdev);

// Shared logic.
int rtl8366_enable_vlan(rtl8366_smi *smi, int enable);
int rtl8366_reset_vlan(rtl8366_smi *smi);
int rtl8366_enable_all_ports(rtl8366_smi *smi, int enable);
int rtl8366_set_vlan(rtl8366_smi *smi, int vid, u32 member, u32 untag, u32 fid);
int rtl8366_get_pvid(rtl8366_smi *smi, int port, int *val);
int rtl8366_set_pvid(rtl8366_smi *smi, unsigned port, unsigned vid);

static inline rtl8366_smi *sw_to_rtl8366_smi(switch_dev *sw) { return container_of(sw, rtl8366_smi, sw_dev); }

// Switch operations for the chip drivers' tables.
int rtl8366_sw_get_vlan_ports(switch_dev *dev, switch_value *val);
int rtl8366_sw_set_vlan_ports(switch_dev *dev, switch_value *val);
int rtl8366_sw_get_port_pvid(switch_dev *dev, int port, int *val);
int rtl8366_sw_set_port_pvid(switch_dev *dev, int port, int val);
int rtl8366_sw_reset_switch(switch_dev *dev);
int rtl8366_sw_get_vlan_info(switch_dev *dev, const switch_attr *attr, switch_value *val);
int rtl8366_sw_get_vlan_fid(switch_dev *dev, const switch_attr *attr, switch_value *val);
int rtl8366_sw_set_vlan_fid(switch_dev *dev, const switch_attr *attr, switch_value *val);
int rtl8366_sw_get_vlan_enable(switch_dev *dev, const switch_attr *attr, switch_value *val);
int rtl8366_sw_set_vlan_enable(switch_dev *dev, const switch_attr *attr, switch_value *val);
int rtl8366_sw_get_port_mib(switch_dev *dev, const switch_attr *attr, switch_value *val);
