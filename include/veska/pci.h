// The PCI core: buses and functions found behind the host bridges, their
// configuration space, address assignment, and the drivers that bind to
// them.
//
// Lock order: pci_slot_mutex, then pci_bus_sem; configuration accesses take
// the configuration lock (interrupts masked) innermost.
#pragma once
#include <veska/kobject.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/rwsem.h>
#include <veska/types.h>

struct proc_dir_entry;
struct sysfs_bin_attr;
struct pci_bus;
struct pci_dev;
struct pci_slot;
struct hotplug_slot;
struct module;

// Status codes of pci_ops and the kernel accessors.
enum : int {
  PCIBIOS_SUCCESSFUL = 0x00,
  PCIBIOS_FUNC_NOT_SUPPORTED = 0x81,
  PCIBIOS_BAD_VENDOR_ID = 0x83,
  PCIBIOS_DEVICE_NOT_FOUND = 0x86,
  PCIBIOS_BAD_REGISTER_NUMBER = 0x87,
  PCIBIOS_SET_FAILED = 0x88,
  PCIBIOS_BUFFER_TOO_SMALL = 0x89,
};
// A status as an error number.
int pcibios_err_to_errno(int err);

constexpr unsigned PCI_DEVFN(unsigned slot, unsigned fn) { return ((slot & 0x1f) << 3) | (fn & 7); }
constexpr unsigned PCI_SLOT(unsigned devfn) { return (devfn >> 3) & 0x1f; }
constexpr unsigned PCI_FUNC(unsigned devfn) { return devfn & 7; }

// Resource indices of a pci_dev.
enum : int {
  PCI_STD_RESOURCES = 0,
  PCI_STD_RESOURCE_END = 5,
  PCI_ROM_RESOURCE = 6,
  PCI_BRIDGE_RESOURCES = 7,
  PCI_BRIDGE_RESOURCE_END = 10,
  PCI_NUM_RESOURCES = 11,
};
constexpr int PCI_BRIDGE_RESOURCE_NUM = 4;

// Resource flag bits the PCI core adds (the low byte is BAR-specific).
constexpr unsigned long IORESOURCE_READONLY = 0x00004000;
constexpr unsigned long IORESOURCE_ROM_ENABLE = 0x1;
constexpr unsigned long IORESOURCE_ROM_SHADOW = 0x2;
constexpr unsigned long IORESOURCE_ROM_COPY = 0x4;
constexpr unsigned long IORESOURCE_ROM_BIOS_COPY = 0x8;
constexpr unsigned long IORESOURCE_PCI_FIXED = 0x10;

// Power states.
typedef int pci_power_t;
enum : int {
  PCI_D0 = 0,
  PCI_D1 = 1,
  PCI_D2 = 2,
  PCI_D3hot = 3,
  PCI_D3cold = 4,
  PCI_UNKNOWN = 5,
  PCI_POWER_ERROR = -1,
};
extern const char *const pci_power_names[];  // indexed by state + 1

// dev_flags bits.
enum : u16 {
  PCI_DEV_FLAGS_NO_D3 = 0x2,
  PCI_DEV_FLAGS_ACS_DEVICE_SPECIFIC = 0x08,
  PCI_DEV_FLAGS_DMA_ALIAS_DEVFN = 0x10,
  PCI_DEV_FLAGS_NO_BUS_RESET = 0x40,
  PCI_DEV_FLAGS_NO_PM_RESET = 0x80,
  PCI_DEV_FLAGS_VPD_REF_F0 = 0x100,
};

struct pci_ops {
  void *(*map_bus)(pci_bus *bus, unsigned int devfn, int where);
  int (*read)(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
  int (*write)(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_bus_resource {
  list_head list;
  resource *res;
  unsigned int flags;  // PCI_SUBTRACTIVE_DECODE
};
constexpr unsigned PCI_SUBTRACTIVE_DECODE = 0x1;

// pci_bus.bus_flags.
constexpr u16 PCI_BUS_FLAGS_NO_MSI = 0x1;
constexpr u16 PCI_BUS_FLAGS_NO_MMRBC = 0x2;

struct pci_bus {
  list_head node;
  pci_bus *parent;
  list_head children;
  list_head devices;
  pci_dev *self;
  list_head slots;
  resource *resource[PCI_BRIDGE_RESOURCE_NUM];
  list_head resources;
  struct resource busn_res;
  pci_ops *ops;
  void *msi;
  void *sysdata;
  proc_dir_entry *procdir;
  u8 number;
  u8 primary;
  u8 max_bus_speed;
  u8 cur_bus_speed;
  char name[48];
  u16 bridge_ctl;
  u16 bus_flags;
  device *bridge;
  device dev;
  bool is_added : 1;
};
#define to_pci_bus(d) container_of(d, pci_bus, dev)

struct pci_vpd;
struct pci_cap_saved_state;
struct pci_driver;

struct pci_dev {
  list_head bus_list;
  pci_bus *bus;
  pci_bus *subordinate;
  void *sysdata;
  proc_dir_entry *procent;
  pci_slot *slot;
  unsigned int devfn;
  u16 vendor;
  u16 device;
  u16 subsystem_vendor;
  u16 subsystem_device;
  unsigned int class_;
  u8 revision;
  u8 hdr_type;
  u8 pcie_cap;
  u8 msi_cap;
  u8 msix_cap;
  u8 pcie_mpss : 3;
  u8 rom_base_reg;
  u8 pin;
  u16 pcie_flags_reg;
  u8 dma_alias_devfn;
  pci_driver *driver;
  u64 dma_mask;
  struct {
    unsigned int max_segment_size;
    unsigned long segment_boundary_mask;
  } dma_parms;
  pci_power_t current_state;
  u8 pm_cap;
  unsigned int pme_support : 5;
  unsigned int pme_interrupt : 1;
  unsigned int pme_poll : 1;
  unsigned int d1_support : 1;
  unsigned int d2_support : 1;
  unsigned int no_d1d2 : 1;
  unsigned int no_d3cold : 1;
  unsigned int d3cold_allowed : 1;
  unsigned int mmio_always_on : 1;
  unsigned int wakeup_prepared : 1;
  unsigned int runtime_d3cold : 1;
  unsigned int ignore_hotplug : 1;
  unsigned int d3_delay;
  unsigned int d3cold_delay;
  unsigned int error_state;
  struct device dev;
  int cfg_size;
  unsigned int irq;
  struct resource resource[PCI_NUM_RESOURCES];
  bool match_driver;
  unsigned int transparent : 1;
  unsigned int multifunction : 1;
  unsigned int is_added : 1;
  unsigned int is_busmaster : 1;
  unsigned int no_msi : 1;
  unsigned int block_cfg_access : 1;
  unsigned int broken_parity_status : 1;
  unsigned int msi_enabled : 1;
  unsigned int msix_enabled : 1;
  unsigned int ari_enabled : 1;
  unsigned int is_managed : 1;
  unsigned int state_saved : 1;
  unsigned int is_virtfn : 1;
  unsigned int reset_fn : 1;
  unsigned int is_hotplug_bridge : 1;
  unsigned int broken_intx_masking : 1;
  unsigned int io_window_1k : 1;
  unsigned int has_secondary_link : 1;
  unsigned int non_compliant_bars : 1;
  u16 dev_flags;
  int enable_cnt;  // changed only in process context under the device's users' own ordering
  u32 saved_config_space[16];
  pci_cap_saved_state *saved_cap_space;
  sysfs_bin_attr *rom_attr;
  int rom_attr_enabled;
  sysfs_bin_attr *res_attr[PCI_NUM_RESOURCES];
  sysfs_bin_attr *res_attr_wc[PCI_NUM_RESOURCES];
  pci_vpd *vpd;
  u32 rom;
  u32 romlen;
  char *driver_override;
};
#define to_pci_dev(d) container_of(d, pci_dev, dev)
#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)

struct pci_host_bridge {
  device dev;
  pci_bus *bus;
  list_head windows;
  void (*release_fn)(pci_host_bridge *bridge);
  void *release_data;
};
#define to_pci_host_bridge(d) container_of(d, pci_host_bridge, dev)

constexpr u32 PCI_ANY_ID = 0xffffffff;

struct pci_device_id {
  u32 vendor, device;
  u32 subvendor, subdevice;
  u32 class_, class_mask;
  unsigned long driver_data;
};
#define PCI_DEVICE(v, d) (v), (d), PCI_ANY_ID, PCI_ANY_ID, 0, 0

struct pci_dynids {
  list_head list;
};

// What a driver is told about events on its function; only the reset
// notification is used here.
struct pci_error_handlers {
  // Called with true before a reset saves and disables the function and
  // with false once its state is restored.
  void (*reset_notify)(pci_dev *dev, bool prepare);
};

struct pci_driver {
  list_head node;
  const char *name;
  const pci_device_id *id_table;
  int (*probe)(pci_dev *dev, const pci_device_id *id);
  void (*remove)(pci_dev *dev);
  int (*suspend)(pci_dev *dev, u32 state);
  int (*suspend_late)(pci_dev *dev, u32 state);
  int (*resume_early)(pci_dev *dev);
  int (*resume)(pci_dev *dev);
  void (*shutdown)(pci_dev *dev);
  int (*sriov_configure)(pci_dev *dev, int num_vfs);
  const pci_error_handlers *err_handler;
  device_driver driver;
  pci_dynids dynids;
};
#define to_pci_driver(drv) container_of(drv, pci_driver, driver)

extern bus_type pci_bus_type;
extern class_ pcibus_class;
extern list_head pci_root_buses;
extern rwsem pci_bus_sem;
extern unsigned int pci_flags;  // PCI_SCAN_ALL_PCIE_DEVS ...
constexpr unsigned PCI_PROBE_ONLY = 0x4, PCI_SCAN_ALL_PCIE_DEVS = 0x40;
extern u8 pci_dfl_cache_line_size, pci_cache_line_size;  // in 4-byte units

static inline int pci_domain_nr(const pci_bus *bus);
static inline bool pci_is_root_bus(const pci_bus *bus) { return !bus->parent; }
static inline bool pci_is_bridge(const pci_dev *dev) { return dev->hdr_type == 1 || dev->hdr_type == 2; }
static inline bool pci_is_pcie(const pci_dev *dev) { return dev->pcie_cap != 0; }
static inline int pci_pcie_type(const pci_dev *dev) { return (dev->pcie_flags_reg >> 4) & 0xf; }
static inline const char *pci_name(const pci_dev *dev) { return dev->dev.kobj.name; }
static inline resource_size_t pci_resource_start(const pci_dev *d, int bar) { return d->resource[bar].start; }
static inline resource_size_t pci_resource_end(const pci_dev *d, int bar) { return d->resource[bar].end; }
static inline unsigned long pci_resource_flags(const pci_dev *d, int bar) { return d->resource[bar].flags; }
static inline resource_size_t pci_resource_len(const pci_dev *d, int bar) {
  const resource *r = &d->resource[bar];
  return r->start == 0 && r->end == 0 ? 0 : r->end - r->start + 1;
}
static inline void *pci_get_drvdata(pci_dev *d) { return d->dev.driver_data; }
static inline void pci_set_drvdata(pci_dev *d, void *data) { d->dev.driver_data = data; }
static inline pci_dev *pci_upstream_bridge(pci_dev *dev) { return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self; }

// --- configuration access ----------------------------------------------------
int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);
static inline int pci_read_config_byte(const pci_dev *d, int where, u8 *v) {
  return pci_bus_read_config_byte(d->bus, d->devfn, where, v);
}
static inline int pci_read_config_word(const pci_dev *d, int where, u16 *v) {
  return pci_bus_read_config_word(d->bus, d->devfn, where, v);
}
static inline int pci_read_config_dword(const pci_dev *d, int where, u32 *v) {
  return pci_bus_read_config_dword(d->bus, d->devfn, where, v);
}
static inline int pci_write_config_byte(const pci_dev *d, int where, u8 v) {
  return pci_bus_write_config_byte(d->bus, d->devfn, where, v);
}
static inline int pci_write_config_word(const pci_dev *d, int where, u16 v) {
  return pci_bus_write_config_word(d->bus, d->devfn, where, v);
}
static inline int pci_write_config_dword(const pci_dev *d, int where, u32 v) {
  return pci_bus_write_config_dword(d->bus, d->devfn, where, v);
}
pci_ops *pci_bus_set_ops(pci_bus *bus, pci_ops *ops);
int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(pci_dev *dev, int where, u32 val);
void pci_cfg_access_lock(pci_dev *dev);
bool pci_cfg_access_trylock(pci_dev *dev);
void pci_cfg_access_unlock(pci_dev *dev);
int pcie_capability_read_word(pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set);

// --- windows and bus operations ----------------------------------------------
void pci_add_resource_offset(list_head *resources, resource *res, resource_size_t offset);
void pci_add_resource(list_head *resources, resource *res);
void pci_free_resource_list(list_head *resources);
void pci_bus_add_resource(pci_bus *bus, resource *res, unsigned int flags);
void pci_bus_remove_resources(pci_bus *bus);
resource *pci_bus_resource_n(const pci_bus *bus, int n);
#define pci_bus_for_each_resource(bus, res, i) \
  for (i = 0; (res = pci_bus_resource_n(bus, i)) || i < 4; i++)
[[nodiscard]] int pci_bus_alloc_resource(pci_bus *bus, resource *res, resource_size_t size, resource_size_t align,
                                         resource_size_t min, unsigned long type_mask, resource_alignf alignf,
                                         void *alignf_data);
void pci_bus_add_device(pci_dev *dev);
void pci_bus_add_devices(const pci_bus *bus);
void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata);
pci_bus *pci_bus_get(pci_bus *bus);
void pci_bus_put(pci_bus *bus);

struct pci_bus_region {
  resource_size_t start, end;
};
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, resource *res);
void pcibios_bus_to_resource(pci_bus *bus, resource *res, pci_bus_region *region);

// --- enumeration -------------------------------------------------------------
pci_bus *pci_create_root_bus(device *parent, int bus, pci_ops *ops, void *sysdata, list_head *resources);
pci_bus *pci_scan_root_bus(device *parent, int bus, pci_ops *ops, void *sysdata, list_head *resources);
pci_bus *pci_scan_bus(int bus, pci_ops *ops, void *sysdata);
unsigned int pci_rescan_bus(pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(pci_dev *bridge);
unsigned int pci_scan_child_bus(pci_bus *bus);
int pci_scan_slot(pci_bus *bus, int devfn);
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn);
bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int crs_timeout);
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass);
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr);
pci_dev *pci_alloc_dev(pci_bus *bus);
void pci_bridge_read_windows(pci_bus *child);
void pcie_update_link_speed(pci_bus *bus, u16 linksta);
int no_pci_devices();
void pci_lock_rescan_remove();
void pci_unlock_rescan_remove();
device *pci_get_host_bridge_device(pci_dev *dev);
void pci_put_host_bridge_device(device *dev);
pci_host_bridge *pci_find_host_bridge(pci_bus *bus);
int pci_bus_insert_busn_res(pci_bus *b, int bus, int busmax);
int pci_bus_update_busn_res_end(pci_bus *b, int busmax);
void pci_bus_release_busn_res(pci_bus *b);
int pci_cfg_space_size(pci_dev *dev);
int pci_setup_device(pci_dev *dev);

// --- addition and removal ----------------------------------------------------
void pci_device_add(pci_dev *dev, pci_bus *bus);
int pcie_get_mps(pci_dev *dev);
int pcie_set_mps(pci_dev *dev, int mps);
int pcie_get_readrq(pci_dev *dev);
int pcie_set_readrq(pci_dev *dev, int rq);
void pcie_bus_configure_settings(pci_bus *bus);
unsigned char pci_bus_max_busnr(pci_bus *bus);
void pci_stop_and_remove_bus_device(pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(pci_dev *dev);
void pci_stop_root_bus(pci_bus *bus);
void pci_remove_root_bus(pci_bus *bus);
void pci_remove_bus(pci_bus *bus);
extern int pcie_bus_config;
enum : int { PCIE_BUS_TUNE_OFF = 0, PCIE_BUS_DEFAULT = 1, PCIE_BUS_SAFE = 2, PCIE_BUS_PERFORMANCE = 3, PCIE_BUS_PEER2PEER = 4 };
extern bool pci_ari_disabled;

// --- BAR sizing --------------------------------------------------------------
enum pci_bar_type : int { pci_bar_unknown = 0, pci_bar_io, pci_bar_mem32, pci_bar_mem64 };
int __pci_read_base(pci_dev *dev, pci_bar_type type, resource *res, unsigned int reg);

// --- device control ----------------------------------------------------------
int pci_find_capability(pci_dev *dev, int cap);
int pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap);
int pci_find_next_capability(pci_dev *dev, u8 pos, int cap);
int pci_find_ext_capability(pci_dev *dev, int cap);
int pci_find_next_ext_capability(pci_dev *dev, int start, int cap);
[[nodiscard]] int pci_enable_device(pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(pci_dev *dev);
[[nodiscard]] int pci_reenable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
bool pci_is_enabled(const pci_dev *dev);
void pci_set_master(pci_dev *dev);
void pci_clear_master(pci_dev *dev);
void pci_intx(pci_dev *dev, int enable);
u8 pci_swizzle_interrupt_pin(const pci_dev *dev, u8 pin);
u8 pci_common_swizzle(pci_dev *dev, u8 *pinp);
resource *pci_find_parent_resource(const pci_dev *dev, resource *res);
int pci_select_bars(pci_dev *dev, unsigned long flags);
int pci_find_ht_capability(pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(pci_dev *dev, int pos, int ht_cap);
[[nodiscard]] int pci_enable_device_io(pci_dev *dev);
[[nodiscard]] int pcim_enable_device(pci_dev *pdev);
void pcim_pin_device(pci_dev *pdev);
// Managed BAR mappings: a per-device table of BARs 0-5, unmapped when the
// function loses its driver.
void **pcim_iomap_table(pci_dev *pdev);
void *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev *pdev, void *addr);
[[nodiscard]] int pcim_iomap_regions(pci_dev *pdev, int mask, const char *name);
[[nodiscard]] int pcim_iomap_regions_request_all(pci_dev *pdev, int mask, const char *name);
void pcim_iounmap_regions(pci_dev *pdev, int mask);
int pci_set_cacheline_size(pci_dev *dev);
[[nodiscard]] int pci_set_mwi(pci_dev *dev);
[[nodiscard]] int pci_try_set_mwi(pci_dev *dev);
void pci_clear_mwi(pci_dev *dev);
bool pci_intx_mask_supported(pci_dev *dev);
bool pci_check_and_mask_intx(pci_dev *dev);
bool pci_check_and_unmask_intx(pci_dev *dev);
int pcix_get_max_mmrbc(pci_dev *dev);
int pcix_get_mmrbc(pci_dev *dev);
int pcix_set_mmrbc(pci_dev *dev, int mmrbc);
pci_dev *pci_find_pcie_root_port(pci_dev *dev);
bool pci_device_is_present(pci_dev *pdev);
void pci_ignore_hotplug(pci_dev *dev);
int pci_set_dma_max_seg_size(pci_dev *dev, unsigned int size);
int pci_set_dma_seg_boundary(pci_dev *dev, unsigned long mask);

// --- power states and saved state --------------------------------------------
struct pci_saved_state;
int pci_set_power_state(pci_dev *dev, pci_power_t state);
int __pci_complete_power_transition(pci_dev *dev, pci_power_t state);
bool pci_pme_capable(pci_dev *dev, pci_power_t state);
void pci_pme_active(pci_dev *dev, bool enable);

// System sleep events a driver is told about, and the D-state each wants.
struct pm_message_t {
  int event;
};
constexpr int PM_EVENT_ON = 0x0, PM_EVENT_FREEZE = 0x1, PM_EVENT_SUSPEND = 0x2, PM_EVENT_HIBERNATE = 0x4,
              PM_EVENT_PRETHAW = 0x8;
pci_power_t pci_choose_state(pci_dev *dev, pm_message_t state);
[[nodiscard]] int __pci_enable_wake(pci_dev *dev, pci_power_t state, bool runtime, bool enable);
int pci_wake_from_d3(pci_dev *dev, bool enable);
int pci_prepare_to_sleep(pci_dev *dev);
int pci_back_from_sleep(pci_dev *dev);
bool pci_dev_run_wake(pci_dev *dev);

// The lowest link speed code and width between the function and the root.
[[nodiscard]] int pcie_get_minimum_link(pci_dev *dev, u8 *speed, u8 *width);
// A platform hook for buses behind CardBus bridges.
void pci_fixup_cardbus(pci_bus *bus);
struct irq_domain;
// The message-interrupt domain of a bus's device-tree node, if any.
irq_domain *pci_host_bridge_msi_domain(pci_bus *bus);
int pci_save_state(pci_dev *dev);
void pci_restore_state(pci_dev *dev);
pci_saved_state *pci_store_saved_state(pci_dev *dev);
int pci_load_saved_state(pci_dev *dev, pci_saved_state *state);
int pci_load_and_free_saved_state(pci_dev *dev, pci_saved_state **state);

// --- resets --------------------------------------------------------------------
int pci_reset_function(pci_dev *dev);
int pci_try_reset_function(pci_dev *dev);
int __pci_reset_function(pci_dev *dev);
int __pci_reset_function_locked(pci_dev *dev);
int pci_probe_reset_function(pci_dev *dev);
int pci_reset_bus(pci_bus *bus);
int pci_try_reset_bus(pci_bus *bus);
int pci_probe_reset_bus(pci_bus *bus);
int pci_reset_slot(pci_slot *slot);
int pci_try_reset_slot(pci_slot *slot);
int pci_probe_reset_slot(pci_slot *slot);
void pci_reset_bridge_secondary_bus(pci_dev *dev);
int pci_wait_for_pending_transaction(pci_dev *dev);
int pci_set_pcie_reset_state(pci_dev *dev, int state);

// --- regions and mappings ----------------------------------------------------
[[nodiscard]] int pci_request_region(pci_dev *pdev, int bar, const char *res_name);
[[nodiscard]] int pci_request_region_exclusive(pci_dev *pdev, int bar, const char *res_name);
void pci_release_region(pci_dev *pdev, int bar);
[[nodiscard]] int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name);
[[nodiscard]] int pci_request_selected_regions_exclusive(pci_dev *pdev, int bars, const char *res_name);
void pci_release_selected_regions(pci_dev *pdev, int bars);
[[nodiscard]] int pci_request_regions(pci_dev *pdev, const char *res_name);
[[nodiscard]] int pci_request_regions_exclusive(pci_dev *pdev, const char *res_name);
void pci_release_regions(pci_dev *pdev);
void *pci_ioremap_bar(pci_dev *pdev, int bar);
void *pci_ioremap_wc_bar(pci_dev *pdev, int bar);

// --- physical slots --------------------------------------------------------------
// A hot-plug controller driver's record of a slot it claimed; no such driver
// is built in, so only loadable ones make these.
struct hotplug_slot_ops {
  module *owner;  // held while an operation runs
  // Resets the slot (0 or negative), or with probe set answers whether it
  // could; none: the slot cannot be reset.
  int (*reset_slot)(hotplug_slot *hotplug, int probe);
};

struct hotplug_slot {
  const hotplug_slot_ops *ops;
  pci_slot *slot;  // the slot it claimed
};

// One object per physical slot under /sys/bus/pci/slots, made by slot drivers;
// a function of the bus whose device number equals the slot's is linked to it.
struct pci_slot {
  pci_bus *bus;
  list_head list;         // on the bus's slots list
  hotplug_slot *hotplug;  // the hot-plug controller record that claimed it, or none
  u8 number;              // 0xff: a placeholder slot
  kobject kobj;
};
extern kset *pci_slots_kset;
// The slot, or a negative error as a pointer.
pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, hotplug_slot *hotplug);
void pci_destroy_slot(pci_slot *slot);
// Links a function being set up to its bus's slot of its device number.
void pci_dev_assign_slot(pci_dev *dev);

// --- expansion ROMs ------------------------------------------------------------
// Maps the function's ROM (uncached) with the true image size in *size, or
// none; the mapping goes back with pci_unmap_rom.
void *pci_map_rom(pci_dev *pdev, size_t *size);
void pci_unmap_rom(pci_dev *pdev, void *rom);
// The ROM decoder: 0, or -1 when the ROM resource has no flags.
int pci_enable_rom(pci_dev *pdev);
void pci_disable_rom(pci_dev *pdev);
// A ROM image the platform handed over (rom, romlen), or none.
void *pci_platform_rom(pci_dev *pdev, size_t *size);
// Frees a ROM copied into memory, at the function's release.
void pci_release_rom_copy(pci_dev *pdev);

// --- vital product data ------------------------------------------------------
ssize_t pci_read_vpd(pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);

// --- interrupts --------------------------------------------------------------
void pci_fixup_irqs(u8 (*swizzle)(pci_dev *, u8 *), int (*map_irq)(const pci_dev *, u8, u8));
int pci_lost_interrupt(pci_dev *pdev);

// --- resource assignment -----------------------------------------------------
[[nodiscard]] int pci_claim_resource(pci_dev *dev, int resource);
[[nodiscard]] int pci_assign_resource(pci_dev *dev, int resno);
[[nodiscard]] int pci_expand_resource(pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
void pci_write_bar(pci_dev *dev, int resno);
void pci_bridge_disable_mem_windows(pci_dev *dev);
resource_size_t pci_resource_alignment(pci_dev *dev, resource *res);
void pci_bus_size_bridges(pci_bus *bus);
void pci_bus_assign_resources(const pci_bus *bus);
void pci_assign_unassigned_bus_resources(pci_bus *bus);
void pci_assign_unassigned_bridge_resources(pci_dev *bridge);
void pci_setup_cardbus(pci_bus *bus);
void pci_assign_root_bus_with_retries(pci_bus *bus);
void pci_assign_all_root_buses();
void pci_setup_bridge(pci_bus *bus);
extern resource_size_t pci_cardbus_io_size, pci_cardbus_mem_size, pci_hotplug_io_size, pci_hotplug_mem_size;
enum pci_realloc_policy : int {
  PCI_REALLOC_UNDEFINED = -1,
  PCI_REALLOC_USER_DISABLED = 0,
  PCI_REALLOC_AUTO_DISABLED = 1,
  PCI_REALLOC_USER_ENABLED = 2,
  PCI_REALLOC_AUTO_ENABLED = 3,
};
extern pci_realloc_policy pci_realloc_enable;

// --- drivers and search ------------------------------------------------------
[[nodiscard]] int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name);
#define pci_register_driver(drv) __pci_register_driver((drv), nullptr, nullptr)
void pci_unregister_driver(pci_driver *drv);
int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data);
const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev);
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);
pci_driver *pci_dev_driver(const pci_dev *dev);
pci_bus *pci_find_next_bus(const pci_bus *from);
pci_bus *pci_find_bus(int domain, int busnr);
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn);
pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
                        pci_dev *from);
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
pci_dev *pci_get_class(unsigned int class_, pci_dev *from);
pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const pci_device_id *ids);

// --- start-up ----------------------------------------------------------------
int pci_setup_option(char *str);

// The domain is the index of the host controller behind the root bus.
int pci_bus_domain_nr(const pci_bus *bus);
static inline int pci_domain_nr(const pci_bus *bus) { return pci_bus_domain_nr(bus); }

// Architecture hooks (arch/mips/pci).
resource_size_t pci_arch_align_resource(void *data, const resource *res, resource_size_t size, resource_size_t align);
[[nodiscard]] int pci_arch_enable_device(pci_dev *dev, int mask);
void pci_arch_fixup_bus(pci_bus *bus);
int pci_assign_all_buses_flag();
device_node *pci_arch_host_of_node(pci_bus *bus);
char *pci_arch_option_setup(char *word);
// How /proc/bus/pci maps a function's pages: I/O space cannot be mapped.
enum pci_mmap_state { pci_mmap_io, pci_mmap_mem };
struct vm_area_struct;
[[nodiscard]] int pci_arch_mmap_range(pci_dev *dev, vm_area_struct *vma, pci_mmap_state state, int write_combine);
// Whether /proc/bus/pci names the bus's directory with its domain.
int pci_proc_domain(pci_bus *bus);
extern resource_size_t PCIBIOS_MIN_IO, PCIBIOS_MIN_MEM;
extern int PCI_DMA_BUS_IS_PHYS;
extern bool pci_probe_only;
