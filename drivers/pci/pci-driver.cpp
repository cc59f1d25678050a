// The PCI bus seen from the driver core: matching by id table, dynamic id
// or override, the uevent, probe and remove, the new_id and remove_id
// files, and the lookups of buses and functions.
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/kstrtox.h>
#include <veska/preempt.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "pci.h"

struct pci_dynid {
  list_head node;
  pci_device_id id;
};

pci_driver pci_compat_driver = {.node = {}, .name = "compat", .id_table = nullptr, .probe = nullptr,
                                .remove = nullptr, .suspend = nullptr, .suspend_late = nullptr,
                                .resume_early = nullptr, .resume = nullptr, .shutdown = nullptr,
                                .sriov_configure = nullptr, .err_handler = nullptr, .driver = {}, .dynids = {}};

const pci_device_id pci_device_id_any = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0};

namespace {

bool pci_match_one_device(const pci_device_id *id, const pci_dev *dev) {
  return (id->vendor == PCI_ANY_ID || id->vendor == dev->vendor) &&
         (id->device == PCI_ANY_ID || id->device == dev->device) &&
         (id->subvendor == PCI_ANY_ID || id->subvendor == dev->subsystem_vendor) &&
         (id->subdevice == PCI_ANY_ID || id->subdevice == dev->subsystem_device) &&
         !((id->class_ ^ dev->class_) & id->class_mask);
}

const pci_device_id *pci_match_device(pci_driver *drv, pci_dev *dev) {
  if (dev->driver_override && strcmp(dev->driver_override, drv->name)) return nullptr;
  pci_dynid *dynid;
  list_for_each_entry(dynid, &drv->dynids.list, node) {
    if (pci_match_one_device(&dynid->id, dev)) return &dynid->id;
  }
  const pci_device_id *found_id = pci_match_id(drv->id_table, dev);
  if (found_id) return found_id;
  if (dev->driver_override) return &pci_device_id_any;
  return nullptr;
}

// Interrupts are routed before probe on this platform; nothing to allocate.
int pcibios_alloc_irq(pci_dev *) { return 0; }
void pcibios_free_irq(pci_dev *) {}

int pci_bus_match(device *dev, device_driver *drv) {
  pci_dev *pci_dev_ = to_pci_dev(dev);
  if (!pci_dev_->match_driver) return 0;
  return pci_match_device(to_pci_driver(drv), pci_dev_) != nullptr;
}

int pci_device_probe(device *dev) {
  pci_dev *pdev = to_pci_dev(dev);
  pci_driver *drv = to_pci_driver(dev->driver);
  int error = pcibios_alloc_irq(pdev);
  if (error < 0) return error;
  pci_dev_get(pdev);
  if (pdev->driver || !drv->probe) return 0;
  const pci_device_id *id = pci_match_device(drv, pdev);
  if (!id) {
    error = -ENODEV;
  } else {
    pdev->driver = drv;
    int rc = drv->probe(pdev, id);
    if (rc == 0) return 0;
    if (rc < 0) {
      pdev->driver = nullptr;
      error = rc;
    } else {
      dev_warn(dev, "Driver probe function unexpectedly returned %d\n", rc);
      return 0;
    }
  }
  pcibios_free_irq(pdev);
  pci_dev_put(pdev);
  return error;
}

int pci_device_remove(device *dev) {
  pci_dev *pdev = to_pci_dev(dev);
  pci_driver *drv = pdev->driver;
  if (drv) {
    if (drv->remove) drv->remove(pdev);
    pcibios_free_irq(pdev);
    pdev->driver = nullptr;
  }
  if (pdev->current_state == PCI_D0) pdev->current_state = PCI_UNKNOWN;
  pci_dev_put(pdev);
  return 0;
}

void pci_device_shutdown(device *dev) {
  pci_dev *pdev = to_pci_dev(dev);
  pci_driver *drv = pdev->driver;
  if (drv && drv->shutdown) drv->shutdown(pdev);
}

int pci_uevent(device *dev, uevent_env *env) {
  if (!dev) return -ENODEV;
  pci_dev *pdev = to_pci_dev(dev);
  if (add_uevent_var(env, "PCI_CLASS=%04X", pdev->class_)) return -ENOMEM;
  if (add_uevent_var(env, "PCI_ID=%04X:%04X", pdev->vendor, pdev->device)) return -ENOMEM;
  if (add_uevent_var(env, "PCI_SUBSYS_ID=%04X:%04X", pdev->subsystem_vendor, pdev->subsystem_device)) return -ENOMEM;
  if (add_uevent_var(env, "PCI_SLOT_NAME=%s", pci_name(pdev))) return -ENOMEM;
  if (add_uevent_var(env, "MODALIAS=pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X", pdev->vendor, pdev->device,
                     pdev->subsystem_vendor, pdev->subsystem_device, (u8)(pdev->class_ >> 16),
                     (u8)(pdev->class_ >> 8), (u8)(pdev->class_)))
    return -ENOMEM;
  return 0;
}

void pci_free_dynids(pci_driver *drv) {
  pci_dynid *dynid, *n;
  list_for_each_entry_safe(dynid, n, &drv->dynids.list, node) {
    list_del(&dynid->node);
    kfree(dynid);
  }
}

ssize_t new_id_store(device_driver *driver, const char *buf, size_t count) {
  pci_driver *pdrv = to_pci_driver(driver);
  const pci_device_id *ids = pdrv->id_table;
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
  unsigned long driver_data = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x %lx", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask,
                      &driver_data);
  if (fields < 2) return -EINVAL;
  if (fields != 7) {
    pci_dev *pdev = (pci_dev *)kzalloc(sizeof(*pdev), GFP_KERNEL);
    if (!pdev) return -ENOMEM;
    pdev->vendor = (u16)vendor;
    pdev->device = (u16)device;
    pdev->subsystem_vendor = (u16)subvendor;
    pdev->subsystem_device = (u16)subdevice;
    pdev->class_ = class_;
    const pci_device_id *m = pci_match_id(pdrv->id_table, pdev);
    kfree(pdev);
    if (m) return -EEXIST;
  }
  // Only a driver_data the driver itself knows may be handed to it.
  if (ids) {
    int retval = -EINVAL;
    while (ids->vendor || ids->subvendor || ids->class_mask) {
      if (driver_data == ids->driver_data) {
        retval = 0;
        break;
      }
      ids++;
    }
    if (retval) return retval;
  }
  int retval = pci_add_dynid(pdrv, vendor, device, subvendor, subdevice, class_, class_mask, driver_data);
  if (retval) return retval;
  return (ssize_t)count;
}

ssize_t remove_id_store(device_driver *driver, const char *buf, size_t count) {
  pci_driver *pdrv = to_pci_driver(driver);
  u32 vendor, device, subvendor = PCI_ANY_ID, subdevice = PCI_ANY_ID, class_ = 0, class_mask = 0;
  int fields = sscanf(buf, "%x %x %x %x %x %x", &vendor, &device, &subvendor, &subdevice, &class_, &class_mask);
  if (fields < 2) return -EINVAL;
  ssize_t retval = -ENODEV;
  pci_dynid *dynid, *n;
  list_for_each_entry_safe(dynid, n, &pdrv->dynids.list, node) {
    pci_device_id *id = &dynid->id;
    if ((id->vendor == vendor) && (id->device == device) && (subvendor == PCI_ANY_ID || id->subvendor == subvendor) &&
        (subdevice == PCI_ANY_ID || id->subdevice == subdevice) && !((id->class_ ^ class_) & class_mask)) {
      list_del(&dynid->node);
      kfree(dynid);
      retval = (ssize_t)count;
      break;
    }
  }
  return retval;
}

driver_attribute driver_attr_new_id = {{"new_id", 0200}, nullptr, new_id_store};
driver_attribute driver_attr_remove_id = {{"remove_id", 0200}, nullptr, remove_id_store};
attribute *pci_drv_attrs[] = {&driver_attr_new_id.attr, &driver_attr_remove_id.attr, nullptr};
const attribute_group pci_drv_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .attrs = pci_drv_attrs, .bin_attrs = nullptr};

void warn_in_interrupt() { WARN_ON_AT(in_interrupt(), "drivers/pci/search", 0); }

pci_bus *pci_do_find_bus(pci_bus *bus, unsigned char busnr) {
  if (bus->number == busnr) return bus;
  pci_bus *tmp;
  list_for_each_entry(tmp, &bus->children, node) {
    pci_bus *child = pci_do_find_bus(tmp, busnr);
    if (child) return child;
  }
  return nullptr;
}

int match_pci_dev_by_id(device *dev, void *data) {
  pci_dev *pdev = to_pci_dev(dev);
  const pci_device_id *id = (const pci_device_id *)data;
  return pci_match_one_device(id, pdev) ? 1 : 0;
}

pci_dev *pci_get_dev_by_id(const pci_device_id *id, pci_dev *from) {
  device *dev_start = from ? &from->dev : nullptr;
  device *dev = bus_find_device(&pci_bus_type, dev_start, (void *)id, match_pci_dev_by_id);
  pci_dev *pdev = dev ? to_pci_dev(dev) : nullptr;
  pci_dev_put(from);
  return pdev;
}

}  // namespace

const attribute_group *pci_drv_groups[] = {&pci_drv_group, nullptr};

int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data) {
  if (!drv->driver.bus || !drv->driver.bus->p) return -EINVAL;
  pci_dynid *dynid = (pci_dynid *)kzalloc(sizeof(*dynid), GFP_KERNEL);
  if (!dynid) return -ENOMEM;
  dynid->id.vendor = vendor;
  dynid->id.device = device;
  dynid->id.subvendor = subvendor;
  dynid->id.subdevice = subdevice;
  dynid->id.class_ = class_;
  dynid->id.class_mask = class_mask;
  dynid->id.driver_data = driver_data;
  list_add_tail(&dynid->node, &drv->dynids.list);
  return driver_attach(&drv->driver);
}

const pci_device_id *pci_match_id(const pci_device_id *ids, pci_dev *dev) {
  if (ids) {
    while (ids->vendor || ids->subvendor || ids->class_mask) {
      if (pci_match_one_device(ids, dev)) return ids;
      ids++;
    }
  }
  return nullptr;
}

int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name) {
  drv->driver.name = drv->name;
  drv->driver.bus = &pci_bus_type;
  drv->driver.owner = owner;
  drv->driver.mod_name = mod_name;
  INIT_LIST_HEAD(&drv->dynids.list);
  return driver_register(&drv->driver);
}

void pci_unregister_driver(pci_driver *drv) {
  driver_unregister(&drv->driver);
  pci_free_dynids(drv);
}

pci_dev *pci_dev_get(pci_dev *dev) {
  if (dev) get_device(&dev->dev);
  return dev;
}

void pci_dev_put(pci_dev *dev) {
  if (dev) put_device(&dev->dev);
}

pci_driver *pci_dev_driver(const pci_dev *dev) {
  if (dev->driver) return dev->driver;
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
    if (dev->resource[i].flags & IORESOURCE_BUSY) return &pci_compat_driver;
  return nullptr;
}

bus_type pci_bus_type = {
    .name = "pci", .dev_name = nullptr, .dev_root = nullptr, .dev_attrs = nullptr, .bus_groups = pci_bus_groups,
    .dev_groups = pci_dev_groups, .drv_groups = pci_drv_groups, .match = pci_bus_match, .uevent = pci_uevent,
    .probe = pci_device_probe, .remove = pci_device_remove, .shutdown = pci_device_shutdown, .online = nullptr,
    .offline = nullptr, .suspend = nullptr, .resume = nullptr, .pm = nullptr, .iommu_ops = nullptr, .p = nullptr,
    .lock_key = nullptr};

// --- search ----------------------------------------------------------------------

pci_bus *pci_find_bus(int domain, int busnr) {
  pci_bus *bus = nullptr;
  while ((bus = pci_find_next_bus(bus)) != nullptr) {
    if (pci_domain_nr(bus) != domain) continue;
    pci_bus *tmp_bus = pci_do_find_bus(bus, (unsigned char)busnr);
    if (tmp_bus) return tmp_bus;
  }
  return nullptr;
}

pci_bus *pci_find_next_bus(const pci_bus *from) {
  warn_in_interrupt();
  rwsem_read_guard g(&pci_bus_sem);
  list_head *n = from ? from->node.next : pci_root_buses.next;
  if (n != &pci_root_buses) return list_entry(n, pci_bus, node);
  return nullptr;
}

pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn) {
  warn_in_interrupt();
  rwsem_read_guard g(&pci_bus_sem);
  pci_dev *dev;
  list_for_each_entry(dev, &bus->devices, bus_list) {
    if (dev->devfn == devfn) return pci_dev_get(dev);
  }
  return nullptr;
}

pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
                        pci_dev *from) {
  warn_in_interrupt();
  pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0};
  return pci_get_dev_by_id(&id, from);
}

pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from) {
  return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev *pci_get_class(unsigned int class_, pci_dev *from) {
  warn_in_interrupt();
  pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_, PCI_ANY_ID, 0};
  return pci_get_dev_by_id(&id, from);
}

pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn) {
  pci_dev *dev = nullptr;
  for_each_pci_dev(dev) {
    if (pci_domain_nr(dev->bus) == domain && (dev->bus->number == bus && dev->devfn == devfn)) return dev;
  }
  return nullptr;
}

int pci_dev_present(const pci_device_id *ids) {
  warn_in_interrupt();
  while (ids->vendor || ids->subvendor || ids->class_mask) {
    pci_dev *found = pci_get_dev_by_id(ids, nullptr);
    if (found) {
      pci_dev_put(found);
      return 1;
    }
    ids++;
  }
  return 0;
}
