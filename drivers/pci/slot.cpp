// Physical PCI slots: the objects under /sys/bus/pci/slots that slot drivers
// create, their unique names, and the link from each function to the slot
// of its device number.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/kobject.h>
#include <veska/mutex.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>

kset *pci_slots_kset;

namespace {

DEFINE_MUTEX(pci_slot_mutex);

pci_slot *to_pci_slot(kobject *kobj) { return container_of(kobj, pci_slot, kobj); }

struct pci_slot_attribute {
  attribute attr;
  ssize_t (*show)(pci_slot *slot, char *buf);
  ssize_t (*store)(pci_slot *slot, const char *buf, size_t count);
};

ssize_t pci_slot_attr_show(kobject *kobj, attribute *attr, char *buf) {
  auto *a = container_of(attr, pci_slot_attribute, attr);
  return a->show ? a->show(to_pci_slot(kobj), buf) : -EIO;
}

ssize_t pci_slot_attr_store(kobject *kobj, attribute *attr, const char *buf, size_t len) {
  auto *a = container_of(attr, pci_slot_attribute, attr);
  return a->store ? a->store(to_pci_slot(kobj), buf, len) : -EIO;
}

const sysfs_ops pci_slot_sysfs_ops = {.show = pci_slot_attr_show, .store = pci_slot_attr_store};

ssize_t address_read_file(pci_slot *slot, char *buf) {
  if (slot->number == 0xff) return snprintf(buf, 4096, "%04x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number);
  return snprintf(buf, 4096, "%04x:%02x:%02x\n", pci_domain_nr(slot->bus), slot->bus->number, slot->number);
}

// Names of the bus speed codes; 5 to 8 have none.
const char *const pci_bus_speed_strings[] = {
    "33 MHz PCI",       "66 MHz PCI",        "66 MHz PCI-X",      "100 MHz PCI-X",     "133 MHz PCI-X",
    nullptr,            nullptr,             nullptr,             nullptr,             "66 MHz PCI-X 266",
    "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP",      "1x AGP",            "2x AGP",
    "4x AGP",           "8x AGP",            "66 MHz PCI-X 533",  "100 MHz PCI-X 533", "133 MHz PCI-X 533",
    "2.5 GT/s PCIe",    "5.0 GT/s PCIe",     "8.0 GT/s PCIe",
};

ssize_t bus_speed_read(unsigned speed, char *buf) {
  const char *name = speed < sizeof pci_bus_speed_strings / sizeof pci_bus_speed_strings[0]
                         ? pci_bus_speed_strings[speed]
                         : "Unknown";
  // A code without a name prints as a missing string does.
  return snprintf(buf, 4096, "%s\n", name ? name : "(null)");
}

ssize_t max_speed_read_file(pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->max_bus_speed, buf); }
ssize_t cur_speed_read_file(pci_slot *slot, char *buf) { return bus_speed_read(slot->bus->cur_bus_speed, buf); }

pci_slot_attribute pci_slot_attr_address = {{"address", 0444}, address_read_file, nullptr};
pci_slot_attribute pci_slot_attr_max_speed = {{"max_bus_speed", 0444}, max_speed_read_file, nullptr};
pci_slot_attribute pci_slot_attr_cur_speed = {{"cur_bus_speed", 0444}, cur_speed_read_file, nullptr};

attribute *pci_slot_default_attrs[] = {&pci_slot_attr_address.attr, &pci_slot_attr_max_speed.attr,
                                       &pci_slot_attr_cur_speed.attr, nullptr};

void pci_slot_release(kobject *kobj) {
  pci_slot *slot = to_pci_slot(kobj);
  {
    rwsem_read_guard g(&pci_bus_sem);
    pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
      if (PCI_SLOT(dev->devfn) == slot->number) dev->slot = nullptr;
    }
  }
  list_del(&slot->list);
  kfree(slot);
}

kobj_type pci_slot_ktype = {.release = pci_slot_release,
                            .sysfs_ops = &pci_slot_sysfs_ops,
                            .default_attrs = pci_slot_default_attrs,
                            .child_ns_type = nullptr,
                            .namespace_ = nullptr};

// A name no slot has yet: the name itself, else "NAME-1", "NAME-2" and so on.
char *make_slot_name(const char *name) {
  size_t len = strlen(name) + 3;  // room for "-1" from the first retry on
  char *new_name = (char *)kmalloc(len, GFP_KERNEL);
  if (!new_name) return nullptr;
  strscpy(new_name, name, len);
  int dup = 1, max = 10;
  for (;;) {
    kobject *dup_slot = kset_find_by_name(pci_slots_kset, new_name);
    if (!dup_slot) break;
    kobject_put(dup_slot);
    if (dup == max) {
      // One more digit from here on.
      len++;
      max *= 10;
      kfree(new_name);
      new_name = (char *)kmalloc(len, GFP_KERNEL);
      if (!new_name) return nullptr;
    }
    snprintf(new_name, len, "%s-%d", name, dup++);
  }
  return new_name;
}

int rename_slot(pci_slot *slot, const char *name) {
  if (!strcmp(kobject_name(&slot->kobj), name)) return 0;
  char *slot_name = make_slot_name(name);
  if (!slot_name) return -ENOMEM;
  int result = kobject_rename(&slot->kobj, slot_name);
  kfree(slot_name);
  return result;
}

pci_slot *get_slot(pci_bus *parent, int slot_nr) {
  pci_slot *slot;
  list_for_each_entry(slot, &parent->slots, list) {
    if (slot->number == slot_nr) {
      kobject_get(&slot->kobj);
      return slot;
    }
  }
  return nullptr;
}

}  // namespace

pci_slot *pci_create_slot(pci_bus *parent, int slot_nr, const char *name, hotplug_slot *hotplug) {
  mutex_guard g(&pci_slot_mutex);
  pci_slot *slot;
  if (slot_nr != -1 && (slot = get_slot(parent, slot_nr)) != nullptr) {
    if (!hotplug) return slot;
    int err = 0;
    if (slot->hotplug)
      err = -EBUSY;
    else
      err = rename_slot(slot, name);
    if (err) {
      kobject_put(&slot->kobj);
      return (pci_slot *)ERR_PTR(err);
    }
    return slot;
  }
  slot = (pci_slot *)kzalloc(sizeof(pci_slot), GFP_KERNEL);
  if (!slot) return (pci_slot *)ERR_PTR(-ENOMEM);
  slot->bus = parent;
  slot->number = (u8)(slot_nr == -1 ? 0xff : slot_nr);
  slot->kobj.kset = pci_slots_kset;
  char *slot_name = make_slot_name(name);
  if (!slot_name) {
    kfree(slot);
    return (pci_slot *)ERR_PTR(-ENOMEM);
  }
  int err = kobject_init_and_add(&slot->kobj, &pci_slot_ktype, nullptr, "%s", slot_name);
  kfree(slot_name);
  if (err) {
    // The kobject's release frees the slot once it was initialised.
    INIT_LIST_HEAD(&slot->list);
    kobject_put(&slot->kobj);
    return (pci_slot *)ERR_PTR(err);
  }
  list_add(&slot->list, &parent->slots);
  {
    rwsem_read_guard r(&pci_bus_sem);
    pci_dev *dev;
    list_for_each_entry(dev, &parent->devices, bus_list) {
      if (PCI_SLOT(dev->devfn) == slot->number) dev->slot = slot;
    }
  }
  return slot;
}

void pci_destroy_slot(pci_slot *slot) {
  mutex_guard g(&pci_slot_mutex);
  kobject_put(&slot->kobj);
}

void pci_dev_assign_slot(pci_dev *dev) {
  mutex_guard g(&pci_slot_mutex);
  pci_slot *slot;
  list_for_each_entry(slot, &dev->bus->slots, list) {
    if (PCI_SLOT(dev->devfn) == slot->number) dev->slot = slot;
  }
}

static int __init pci_slot_init() {
  kset *pci_bus_kset = bus_get_kset(&pci_bus_type);
  pci_slots_kset = kset_create_and_add("slots", nullptr, &pci_bus_kset->kobj);
  if (!pci_slots_kset) {
    printk(KERN_ERR "PCI: Slot initialization failure\n");
    return -ENOMEM;
  }
  return 0;
}
subsys_initcall(pci_slot_init);
