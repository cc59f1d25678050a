// Ethernet PHYs and the MDIO buses they sit on: the bus record and its
// serialised register access, the PHY device and driver records, board
// fixups, attachment to a network device, the generic clause-22 driver, and
// the state machine that keeps the link current.
#pragma once
#include <veska/device.h>
#include <veska/ethtool_link.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct net_device;
struct phy_device;
struct module;

// Link-mode bits of supported/advertising masks.
constexpr u32 SUPPORTED_10baseT_Half = 0x1, SUPPORTED_10baseT_Full = 0x2, SUPPORTED_100baseT_Half = 0x4,
              SUPPORTED_100baseT_Full = 0x8, SUPPORTED_1000baseT_Half = 0x10, SUPPORTED_1000baseT_Full = 0x20,
              SUPPORTED_Autoneg = 0x40, SUPPORTED_TP = 0x80, SUPPORTED_AUI = 0x100, SUPPORTED_MII = 0x200,
              SUPPORTED_FIBRE = 0x400, SUPPORTED_BNC = 0x800, SUPPORTED_10000baseT_Full = 0x1000,
              SUPPORTED_Pause = 0x2000, SUPPORTED_Asym_Pause = 0x4000, SUPPORTED_2500baseX_Full = 0x8000,
              SUPPORTED_1000baseKX_Full = 0x20000, SUPPORTED_10000baseKX4_Full = 0x40000,
              SUPPORTED_10000baseKR_Full = 0x80000;
// The sum is 0x2cf: 0xcf is the four 10/100 modes (0x0f) plus autonegotiation (0x40) and twisted
// pair (0x80), and MII adds 0x200.
constexpr u32 PHY_BASIC_FEATURES = 0xcf | SUPPORTED_MII;  // 10/100, autoneg, TP, MII
// 0x30 is the half and full 1000baseT bits, which brings the mask to 0x2ff.
constexpr u32 PHY_GBIT_FEATURES = PHY_BASIC_FEATURES | 0x30;

// Interface modes.
enum phy_interface_t : int {
  PHY_INTERFACE_MODE_NA = 0,
  PHY_INTERFACE_MODE_MII = 1,
  PHY_INTERFACE_MODE_GMII = 2,
  PHY_INTERFACE_MODE_SGMII = 3,
  PHY_INTERFACE_MODE_TBI = 4,
  PHY_INTERFACE_MODE_REVMII = 5,
  PHY_INTERFACE_MODE_RMII = 6,
  PHY_INTERFACE_MODE_RGMII = 7,
  PHY_INTERFACE_MODE_RGMII_ID = 8,
  PHY_INTERFACE_MODE_RGMII_RXID = 9,
  PHY_INTERFACE_MODE_RGMII_TXID = 10,
  PHY_INTERFACE_MODE_RTBI = 11,
  PHY_INTERFACE_MODE_SMII = 12,
  PHY_INTERFACE_MODE_XGMII = 13,
  PHY_INTERFACE_MODE_MOCA = 14,
  PHY_INTERFACE_MODE_QSGMII = 15,
};
const char *phy_modes(int interface);

// Clause-22 registers and bits.
constexpr int MII_BMCR = 0, MII_BMSR = 1, MII_PHYSID1 = 2, MII_PHYSID2 = 3, MII_ADVERTISE = 4, MII_LPA = 5,
              MII_CTRL1000 = 9, MII_STAT1000 = 10, MII_MMD_CTRL = 13, MII_MMD_DATA = 14, MII_ESTATUS = 15;
// Speed is split over two bits: SPEED1000 alone means 1000 Mb/s, SPEED100 alone 100 Mb/s, and
// neither 10 Mb/s. Forcing 1000 full duplex is thus 0x140, while enabling and restarting
// autonegotiation is 0x1200.
constexpr u16 BMCR_RESET = 0x8000, BMCR_SPEED100 = 0x2000, BMCR_ANENABLE = 0x1000, BMCR_PDOWN = 0x800,
              BMCR_ISOLATE = 0x400, BMCR_ANRESTART = 0x200, BMCR_FULLDPLX = 0x100, BMCR_SPEED1000 = 0x40;
// BMSR_LSTATUS latches low: after a link drop it reads 0 once even if the link is back, so a
// second read is needed for the current state.
constexpr u16 BMSR_100FULL = 0x4000, BMSR_100HALF = 0x2000, BMSR_10FULL = 0x1000, BMSR_10HALF = 0x800,
              BMSR_ESTATEN = 0x100, BMSR_ANEGCOMPLETE = 0x20, BMSR_ANEGCAPABLE = 0x8, BMSR_LSTATUS = 0x4;
constexpr u16 ADVERTISE_10HALF = 0x20, ADVERTISE_10FULL = 0x40, ADVERTISE_100HALF = 0x80,
              ADVERTISE_100FULL = 0x100, ADVERTISE_PAUSE_CAP = 0x400, ADVERTISE_PAUSE_ASYM = 0x800;
// The partner's gigabit bits in MII_STAT1000 sit two places above our own in MII_CTRL1000. Shift
// before comparing: ADVERTISE_1000FULL 0x200 << 2 is LPA_1000FULL 0x800.
constexpr u16 LPA_LPACK = 0x4000, LPA_1000FULL = 0x800, LPA_1000HALF = 0x400;
constexpr u16 ADVERTISE_1000FULL = 0x200, ADVERTISE_1000HALF = 0x100;
// Meaningful only when BMSR_ESTATEN is set, since a PHY without it has no extended status
// register.
constexpr u16 ESTATUS_1000_TFULL = 0x2000, ESTATUS_1000_THALF = 0x1000;
// Marks a register number as a clause-45 address. Bit 30 is far above clause 22's registers 0..31,
// so the two kinds cannot be confused, and the value still fits the signed regnum of the bus
// callbacks.
constexpr u32 MII_ADDR_C45 = 0x40000000u;

// Negative, so that they can share an irq field with real interrupt numbers.
constexpr int PHY_POLL = -1, PHY_IGNORE_INTERRUPT = -2;
constexpr int PHY_MAX_ADDR = 32;
// Sixteen characters and the terminating NUL.
constexpr int MII_BUS_ID_SIZE = 17;
constexpr u32 PHY_HAS_INTERRUPT = 0x1, PHY_IS_INTERNAL = 0x4;
constexpr u32 PHY_INTERRUPT_DISABLED = 0, PHY_INTERRUPT_ENABLED = 0x80000000u;
constexpr int SPEED_10 = 10, SPEED_100 = 100, SPEED_1000 = 1000, SPEED_2500 = 2500, SPEED_10000 = 10000,
              SPEED_UNKNOWN = -1;
// Half duplex is 0, so a zeroed field reads as half and not as unknown; DUPLEX_UNKNOWN has to be
// stored explicitly.
constexpr int DUPLEX_HALF = 0, DUPLEX_FULL = 1, DUPLEX_UNKNOWN = -1;

// Numbered 0 to 11 in order, so a zeroed phy_device is in PHY_DOWN and PHY_HALTED is 10. A state
// inserted in the middle renumbers those after it.
enum phy_state : u32 {
  PHY_DOWN = 0,
  PHY_STARTING,
  PHY_READY,
  PHY_PENDING,
  PHY_UP,
  PHY_AN,
  PHY_RUNNING,
  PHY_NOLINK,
  PHY_FORCING,
  PHY_CHANGELINK,
  PHY_HALTED,
  PHY_RESUMING,
};

// Starts at 1, so a zeroed bus record matches none of these states.
enum mdiobus_state : u32 { MDIOBUS_ALLOCATED = 1, MDIOBUS_REGISTERED, MDIOBUS_UNREGISTERED, MDIOBUS_RELEASED };

// The device is embedded, so the bus record must live as long as references to dev do; freeing the
// memory under a live device would leave them dangling.
struct mii_bus {
  module *owner;
  const char *name;
  char id[MII_BUS_ID_SIZE];
  void *priv;
  // The int return leaves room for a negative error beside the 16-bit register value: 0xffff is
  // valid data and differs from -1.
  int (*read)(mii_bus *bus, int addr, int regnum);
  int (*write)(mii_bus *bus, int addr, int regnum, u16 val);
  int (*reset)(mii_bus *bus);
  mutex mdio_lock;
  device *parent;
  u32 state;
  device dev;
  phy_device *phy_map[PHY_MAX_ADDR];
  // One bit for each address, which is why PHY_MAX_ADDR cannot grow past 32 without a wider type
  // here.
  u32 phy_mask;
  int *irq;
};
// No type check is made: a device that is not embedded in a mii_bus, such as a phy_device's dev,
// gives a bad pointer.
#define to_mii_bus(d) container_of(d, mii_bus, dev)

// The package mask has 32 bits but only eight identifiers are kept, so a device number taken from
// the mask must be below 8 before it indexes device_ids.
struct phy_c45_device_ids {
  u32 devices_in_package;
  u32 device_ids[8];
};

struct phy_driver;

struct phy_device {
  phy_driver *drv;
  mii_bus *bus;
  device dev;
  // Clause 22 spreads the identifier over two registers, with MII_PHYSID1 as the upper half:
  // 0x1234 and 0x5678 make 0x12345678.
  u32 phy_id;
  phy_c45_device_ids c45_ids;
  bool is_c45;
  bool is_internal;
  bool has_fixups;
  bool suspended;
  u32 state;
  u32 dev_flags;
  int interface;
  int addr;
  int speed;
  int duplex;
  int pause, asym_pause;
  int link;
  u32 interrupts;
  // All three use the SUPPORTED_ bit layout, not that of the MII registers, so register values
  // need translating: 100baseT full is 0x8 here and 0x100 in MII_ADVERTISE.
  u32 supported, advertising, lp_advertising;
  int autoneg;
  int link_timeout;
  // An interrupt number, PHY_POLL or PHY_IGNORE_INTERRUPT; test for the negative values before
  // using it as a number.
  int irq;
  void *priv;
  // This item and state_queue are part of the record, so neither may be pending or running when
  // the phy_device is freed.
  work_item phy_queue;
  delayed_work_item state_queue;
  int irq_disable;
  mutex lock;
  net_device *attached_dev;
  u8 mdix;
  void (*adjust_link)(net_device *dev);
};
#define to_phy_device(d) container_of(d, phy_device, dev)

// A table of hooks with the identifier it serves. Only bits set in phy_id_mask count: phy_id
// 0x12345670 with mask 0xfffffff0 covers 0x1234567a but not 0x12345680. The genphy_ functions have
// the hooks' signatures, so a driver can use them directly for steps that need nothing special.
struct phy_driver {
  u32 phy_id;
  const char *name;
  u32 phy_id_mask;
  u32 features;
  u32 flags;
  const void *driver_data;
  int (*soft_reset)(phy_device *phydev);
  int (*config_init)(phy_device *phydev);
  int (*probe)(phy_device *phydev);
  int (*suspend)(phy_device *phydev);
  int (*resume)(phy_device *phydev);
  int (*config_aneg)(phy_device *phydev);
  int (*aneg_done)(phy_device *phydev);
  int (*read_status)(phy_device *phydev);
  int (*update_link)(phy_device *phydev);
  int (*ack_interrupt)(phy_device *phydev);
  int (*config_intr)(phy_device *phydev);
  int (*did_interrupt)(phy_device *phydev);
  void (*detach)(phy_device *phydev);
  void (*remove)(phy_device *phydev);
  int (*match_phy_device)(phy_device *phydev);
  int (*ts_info)(phy_device *phydev, void *ti);
  int (*hwtstamp)(phy_device *phydev, void *ifr);
  bool (*rxtstamp)(phy_device *dev, void *skb, int type);
  void (*txtstamp)(phy_device *dev, void *skb, int type);
  int (*set_wol)(phy_device *dev, ethtool_wolinfo *wol);
  void (*get_wol)(phy_device *dev, ethtool_wolinfo *wol);
  void (*link_change_notify)(phy_device *dev);
  int (*read_mmd_indirect)(phy_device *dev, int ptrad, int devnum, int regnum);
  void (*write_mmd_indirect)(phy_device *dev, int ptrad, int devnum, int regnum, u32 val);
  int (*module_info)(phy_device *dev, void *modinfo);
  int (*module_eeprom)(phy_device *dev, void *ee, u8 *data);
  device_driver driver;
};
#define to_phy_driver(d) container_of(d, phy_driver, driver)

struct phy_fixup {
  list_head list;
  // Three bytes more than MII_BUS_ID_SIZE, so a full 16-character bus name still has room for a
  // three-character suffix and the NUL.
  char bus_id[20];
  u32 phy_uid;
  u32 phy_uid_mask;
  int (*run)(phy_device *phydev);
};
#define PHY_ANY_ID "MATCH ANY PHY"
// All ones is also what an MDIO read gives when no PHY drives the line, so it does not clash with
// a real identifier.
constexpr u32 PHY_ANY_UID = 0xffffffffu;

struct mdio_board_info {
  const char *bus_id;
  int phy_addr;
  const void *platform_data;
};
// The info is held by value, but its bus_id and platform_data are still pointers; what they point
// to must outlive the entry.
struct mdio_board_entry {
  list_head list;
  mdio_board_info board_info;
};
extern list_head __mdio_board_list;
extern mutex __mdio_board_lock;

extern bus_type mdio_bus_type;
struct device_driver;
// The bus's match (phy_device.cpp): a PHY driver by id mask, else by the OF rule.
int mdio_bus_match(device *dev, device_driver *drv);
// Registers the two generic PHY drivers; from the bus's start-up.
int phy_generic_drivers_init();

// The bus.
mii_bus *mdiobus_alloc_size(size_t size);
// Asks for no extra bytes; a driver that wants private data allocated with the bus passes its size
// to mdiobus_alloc_size.
static inline mii_bus *mdiobus_alloc() { return mdiobus_alloc_size(0); }
mii_bus *devm_mdiobus_alloc_size(device *dev, int sizeof_priv);
void devm_mdiobus_free(device *dev, mii_bus *bus);
int __mdiobus_register(mii_bus *bus, module *owner);
static inline int mdiobus_register(mii_bus *bus) { return __mdiobus_register(bus, nullptr); }
// Comes before mdiobus_free for a registered bus, following the order of mdiobus_state.
void mdiobus_unregister(mii_bus *bus);
void mdiobus_free(mii_bus *bus);
phy_device *mdiobus_scan(mii_bus *bus, int addr);
int mdiobus_read(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write(mii_bus *bus, int addr, u32 regnum, u16 val);
int mdiobus_read_nested(mii_bus *bus, int addr, u32 regnum);
int mdiobus_write_nested(mii_bus *bus, int addr, u32 regnum, u16 val);
mii_bus *of_mdio_find_bus(device_node *mdio_np);
int mdio_board_info_register(const mdio_board_info *info, unsigned n);
bool mdio_is_bus_device(device *dev);

// PHY devices.
phy_device *get_phy_device(mii_bus *bus, int addr, bool is_c45);
// The caller supplies the identifier here, whereas get_phy_device has to obtain it from the
// hardware. Creating and registering are separate steps.
phy_device *phy_device_create(mii_bus *bus, int addr, u32 phy_id, bool is_c45, const phy_c45_device_ids *ids);
int phy_device_register(phy_device *phy);
void phy_device_remove(phy_device *phydev);
void phy_device_free(phy_device *phydev);
phy_device *phy_find_first(mii_bus *bus);
int phy_register_fixup(const char *bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device *));
int phy_register_fixup_for_id(const char *bus_id, int (*run)(phy_device *));
int phy_driver_register(phy_driver *new_driver);
// new_driver is an array of n consecutive records; unregister it with the same array and count.
int phy_drivers_register(phy_driver *new_driver, int n);
void phy_driver_unregister(phy_driver *drv);
void phy_drivers_unregister(phy_driver *drv, int n);
int phy_attach_direct(net_device *dev, phy_device *phydev, u32 flags, int interface);
phy_device *phy_attach(net_device *dev, const char *bus_id, int interface);
// Takes a PHY already in hand, while phy_connect looks one up by name. The connect calls take a
// link-change handler, which the attach calls lack; undo them with phy_disconnect and phy_detach
// respectively.
int phy_connect_direct(net_device *dev, phy_device *phydev, void (*handler)(net_device *), int interface);
phy_device *phy_connect(net_device *dev, const char *bus_id, void (*handler)(net_device *), int interface);
void phy_disconnect(phy_device *phydev);
void phy_detach(phy_device *phydev);
int phy_init_hw(phy_device *phydev);
int phy_suspend(phy_device *phydev);
int phy_resume(phy_device *phydev);
int phy_set_max_speed(phy_device *phydev, u32 max_speed);
static inline const char *phydev_name(const phy_device *phydev) { return dev_name(&phydev->dev); }

int phy_read(phy_device *phydev, u32 regnum);
int phy_write(phy_device *phydev, u32 regnum, u16 val);

int genphy_config_init(phy_device *phydev);
int genphy_config_aneg(phy_device *phydev);
int genphy_setup_forced(phy_device *phydev);
int genphy_restart_aneg(phy_device *phydev);
int genphy_aneg_done(phy_device *phydev);
int genphy_update_link(phy_device *phydev);
int genphy_read_status(phy_device *phydev);
// The status through the PHY's own driver.
int phy_read_status(phy_device *phydev);
int genphy_soft_reset(phy_device *phydev);
int genphy_suspend(phy_device *phydev);
int genphy_resume(phy_device *phydev);
extern phy_driver genphy_driver[2];  // "Generic PHY", "Generic 10G PHY"

// The state machine and the user-facing entry points.
void phy_start(phy_device *phydev);
void phy_stop(phy_device *phydev);
int phy_start_aneg(phy_device *phydev);
void phy_start_machine(phy_device *phydev);
void phy_stop_machine(phy_device *phydev);
int phy_start_interrupts(phy_device *phydev);
int phy_stop_interrupts(phy_device *phydev);
// For a MAC that learns of link changes itself and passes the new state in new_link.
void phy_mac_interrupt(phy_device *phydev, int new_link);
void phy_print_status(phy_device *phydev);
void phy_state_machine(work_item *work);
int phy_ethtool_gset(phy_device *phydev, ethtool_cmd *cmd);
int phy_ethtool_sset(phy_device *phydev, ethtool_cmd *cmd);
void phy_ethtool_get_wol(phy_device *phydev, ethtool_wolinfo *wol);
int phy_ethtool_set_wol(phy_device *phydev, ethtool_wolinfo *wol);
int phy_ethtool_get_eee(phy_device *phydev, ethtool_eee *data);
int phy_ethtool_set_eee(phy_device *phydev, ethtool_eee *data);
int phy_init_eee(phy_device *phydev, bool clk_stop_enable);
int phy_get_eee_err(phy_device *phydev);
int phy_mii_ioctl(phy_device *phydev, void *ifr, int cmd);
// An ethtool request handed straight to the PHY: useraddr is the user's
// command record, read and written in place.
int phy_ethtool_ioctl(phy_device *phydev, u32 useraddr);
// Clause 22 reaches these registers through a window: for device 7, write 7 to MII_MMD_CTRL, the
// address to MII_MMD_DATA, 0x4007 to MII_MMD_CTRL, then access MII_MMD_DATA. The steps must not
// interleave with another window access to the same PHY, or the data comes from the wrong
// register.
int phy_read_mmd_indirect(phy_device *phydev, int prtad, int devad, int addr);
void phy_write_mmd_indirect(phy_device *phydev, int prtad, int devad, int addr, u32 data);

// Device-tree side.
int of_mdiobus_register(mii_bus *mdio, device_node *np);
phy_device *of_phy_find_device(device_node *phy_np);
phy_device *of_phy_connect(net_device *dev, device_node *phy_np, void (*hndlr)(net_device *), u32 flags,
                           int iface);
// Unlike of_phy_connect it takes no handler, so the caller gets no link-change callback through
// it.
phy_device *of_phy_attach(net_device *dev, device_node *phy_np, u32 flags, int iface);
