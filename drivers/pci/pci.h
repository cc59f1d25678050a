// What the PCI core's files share among themselves.
#pragma once
#include <veska/pci.h>

// Fix-up phases, in the order a function meets them.
enum pci_fixup_pass : int {
  pci_fixup_early,
  pci_fixup_header,
  pci_fixup_final,
  pci_fixup_enable,
  pci_fixup_resume,
  pci_fixup_suspend,
  pci_fixup_resume_early,
  pci_fixup_suspend_late,
};
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev);

// Made visible: the function's sysfs files and its /proc entry, once their
// start-up steps have run.
int pci_sysfs_add_device(pci_dev *dev);
void pci_sysfs_remove_device(pci_dev *dev);
int pci_proc_add_device(pci_dev *dev);
int pci_proc_remove_device(pci_dev *dev);
int pci_proc_remove_bus(pci_bus *bus);

// Set when the start-up steps that own them have run.
extern bool pci_fixup_final_inited, pci_sysfs_initialized;

extern const attribute_group *pci_dev_groups[];
extern const attribute_group *pci_dev_type_groups[];
extern const attribute_group *pcibus_groups[];
extern const attribute_group *pci_bus_groups[];
extern const attribute_group *pci_drv_groups[];
extern const device_type pci_dev_type;

void pci_init_capabilities(pci_dev *dev);
void pci_set_of_node(pci_dev *dev);
void pci_release_of_node(pci_dev *dev);
void pci_set_bus_of_node(pci_bus *bus);
void pci_release_bus_of_node(pci_bus *bus);
void pci_vpd_release(pci_dev *dev);
// Copies bytes out of a mapped ROM, through the byte accessor.
void pci_rom_copy_out(char *to, const void *rom, size_t off, size_t count);
// The vital product data's length (0 without any) and its sysfs record's slot.
unsigned pci_vpd_size(const pci_dev *dev);
sysfs_bin_attr **pci_vpd_attr_slot(pci_dev *dev);
void pci_free_cap_save_buffers(pci_dev *dev);
void pci_read_bridge_bases(pci_bus *child);
void pci_read_bases(pci_dev *dev, unsigned int howmany, int rom);
void pci_stop_bus_device(pci_dev *dev);
void pci_remove_bus_device(pci_dev *dev);
void pci_pme_active(pci_dev *dev, bool enable);
void pci_reassigndev_resource_alignment(pci_dev *dev);
// The device-specific reset of the first matching row; -ENOTTY without one.
int pci_dev_specific_reset(pci_dev *dev, int probe);
// The device-specific access-control enable: 0 or more when one did it.
int pci_dev_specific_enable_acs(pci_dev *dev);
// Access-control services are switched on only once something asks.
extern bool pci_acs_enable;
void pci_enable_acs(pci_dev *dev);
// Virtual-channel capabilities (multi-function, plain and the second
// plain one) around resets and power transitions.
int pci_save_vc_state(pci_dev *dev);
void pci_restore_vc_state(pci_dev *dev);
void pci_allocate_vc_save_buffers(pci_dev *dev);
// Reads a 16-bit register up to four times, 100, 200 and 400 ms apart,
// until (value & mask) is 0: true then, false when it never cleared.
bool pci_wait_for_pending(pci_dev *dev, int pos, u16 mask);
extern const pci_device_id pci_device_id_any;
extern pci_driver pci_compat_driver;
void pci_vpd_init(pci_dev *dev);
void pci_allocate_cap_save_buffers(pci_dev *dev);
void pci_add_pcie_save_buffer_filled(pci_dev *dev);
bool pci_check_and_set_intx_mask(pci_dev *dev, bool mask);
void pci_devres_mark_region(pci_dev *pdev, int bar, bool claimed);
int pci_resource_bar(pci_dev *dev, int resno, pci_bar_type *type);

// "resource_alignment": the text kept for the resource alignment requests.
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count);
ssize_t pci_get_resource_alignment_param(char *buf, size_t size);

// The power-management capability: offsets from its start, and the bits of
// its control word.
constexpr int PCI_PM_PMC = 2, PCI_PM_CTRL = 4;
constexpr u16 PCI_PM_CTRL_STATE_MASK = 0x3, PCI_PM_CTRL_NO_SOFT_RESET = 0x8, PCI_PM_CTRL_PME_ENABLE = 0x100,
              PCI_PM_CTRL_PME_STATUS = 0x8000;
