// What user space sees of PCI under /sys: each function's attribute files
// and its configuration space, the bus's rescan and alignment files, and
// the files of each bus device.
#include <veska/pci.h>

#include <veska/capability.h>
#include <veska/cpumask.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sysfs.h>
#include <veska/bug.h>
#include <veska/ioport.h>
#include <veska/mmap.h>
#include <veska/sched.h>

#include <mips/cpu.h>
#include <mips/mach-ath79/pci.h>
#include <mips/pgtable.h>
#include <mips/setup.h>

#include "pci.h"
#include "pci_regs.h"


namespace {

// Size that the show methods take their text buffer to have. Methods that print in pieces pass
// `buf + n` with `SHOW_SIZE - n`, so long output is cut at the end of the buffer and does not run
// past it.
constexpr size_t SHOW_SIZE = 4096;

// Builds a bit mask of the possible processors, then prints it as hex or as a list of ranges. With
// processors 0, 1 and 3 the mask is 0xb, so the hex form is "b" and the list form is "0-1,3".
ssize_t show_cpus(char *buf, bool list) {
  // No memory-node topology: every processor is near every bus.
  unsigned long mask = 0;
  // The mask is one unsigned long, so processors numbered beyond its width are not reported. The
  // shift by cpu also stays below that width, as C++ requires.
  for (unsigned cpu = 0; cpu < 8 * sizeof(mask); cpu++)
    if (cpumask_test_cpu(cpu, cpu_possible_mask)) mask |= 1ul << cpu;
  if (!list) return scnprintf(buf, SHOW_SIZE, "%lx\n", mask);
  ssize_t n = 0;
  for (unsigned cpu = 0; cpu < 8 * sizeof(mask); cpu++) {
    if (!(mask & (1ul << cpu))) continue;
    // Extends the run while the next bit is set. The width test comes first, so the shift is not
    // evaluated for a bit number outside the mask.
    unsigned last = cpu;
    while (last + 1 < 8 * sizeof(mask) && (mask & (1ul << (last + 1)))) last++;
    // n is still 0 for the first run, which is what leaves out the leading comma.
    n += scnprintf(buf + n, SHOW_SIZE - n, n ? ",%u" : "%u", cpu);
    if (last > cpu) n += scnprintf(buf + n, SHOW_SIZE - n, "-%u", last);
    // Continues after the run just printed; without this each processor inside a range would start
    // a range of its own.
    cpu = last;
  }
  return n + scnprintf(buf + n, SHOW_SIZE - n, "\n");
}

// Number of bits up to and including the highest one set: 0xffffffff has 32 leading zeros as a
// 64-bit value and gives 32. Zero is handled apart because the builtin has no defined result for
// it.
int mask_bits(u64 mask) { return mask ? 64 - __builtin_clzll(mask) : 0; }

// Defines a show method that prints one pci_dev member. The method name is pasted from the member
// name, and RO and RW further down rely on that same `name_show` pattern.
#define PCI_SHOW(field, fmt)                                                \
  ssize_t field##_show(device *dev, device_attribute *, char *buf) {        \
    return scnprintf(buf, SHOW_SIZE, fmt, to_pci_dev(dev)->field);          \
  }
PCI_SHOW(vendor, "0x%04x\n")
PCI_SHOW(device, "0x%04x\n")
PCI_SHOW(subsystem_vendor, "0x%04x\n")
PCI_SHOW(subsystem_device, "0x%04x\n")
PCI_SHOW(class_, "0x%06x\n")
PCI_SHOW(irq, "%u\n")

ssize_t resource_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  // A function with a subordinate bus also lists its bridge windows; others stop after the ROM.
  int max = pdev->subordinate ? PCI_BRIDGE_RESOURCE_END : PCI_ROM_RESOURCE;
  ssize_t n = 0;
  // Empty resources are printed too, so the line number within the file equals the resource index
  // and readers can count lines.
  for (int i = 0; i <= max; i++) {
    resource *res = &pdev->resource[i];
    n += scnprintf(buf + n, SHOW_SIZE - n, "0x%016llx 0x%016llx 0x%016llx\n", (unsigned long long)res->start,
                   (unsigned long long)res->end, (unsigned long long)res->flags);
  }
  return n;
}

ssize_t local_cpus_show(device *, device_attribute *, char *buf) { return show_cpus(buf, false); }
ssize_t local_cpulist_show(device *, device_attribute *, char *buf) { return show_cpus(buf, true); }

ssize_t modalias_show(device *dev, device_attribute *, char *buf) {
  pci_dev *p = to_pci_dev(dev);
  // Fixed-width upper-case fields make this a string that can be matched by pattern. The 24-bit
  // class is split into its three bytes: 0x030000 becomes bc03sc00i00.
  return scnprintf(buf, SHOW_SIZE, "pci:v%08Xd%08Xsv%08Xsd%08Xbc%02Xsc%02Xi%02X\n", p->vendor, p->device,
                   p->subsystem_vendor, p->subsystem_device, (u8)(p->class_ >> 16), (u8)(p->class_ >> 8),
                   (u8)p->class_);
}

ssize_t dma_mask_bits_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, SHOW_SIZE, "%d\n", mask_bits(to_pci_dev(dev)->dma_mask));
}

ssize_t consistent_dma_mask_bits_show(device *dev, device_attribute *, char *buf) {
  // This mask is kept in the generic device, whereas the one behind dma_mask_bits is a member of
  // pci_dev.
  return scnprintf(buf, SHOW_SIZE, "%d\n", mask_bits(dev->coherent_dma_mask));
}

ssize_t enable_show(device *dev, device_attribute *, char *buf) {
  // Prints the enable count, not a yes or no, so a function enabled twice shows 2.
  return scnprintf(buf, SHOW_SIZE, "%u\n", (unsigned)to_pci_dev(dev)->enable_cnt);
}

// Takes part in the same count as drivers: a non-zero write adds one enable and a zero write drops
// one. Writing 0 can therefore take away an enable that a driver made, and writing 1 twice needs
// two zeros to undo.
ssize_t enable_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_dev *pdev = to_pci_dev(dev);
  unsigned long val;
  // Base 0 lets the number be written in decimal, octal or hex. The parse error itself is passed
  // back here, while the other store methods turn it into -EINVAL.
  int result = kstrtoul(buf, 0, &val);
  if (result < 0) return result;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  if (val) {
    result = pci_enable_device(pdev);
    if (result < 0) return result;
  } else if (pci_is_enabled(pdev)) {
    pci_disable_device(pdev);
  } else {
    // Disabling a function whose count is already zero is refused, which keeps the count from
    // going below zero through this file.
    return -EIO;
  }
  return (ssize_t)count;
}

ssize_t broken_parity_status_show(device *dev, device_attribute *, char *buf) {
  return scnprintf(buf, SHOW_SIZE, "%u\n", (unsigned)to_pci_dev(dev)->broken_parity_status);
}

ssize_t broken_parity_status_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  // Any non-zero number is stored as 1.
  to_pci_dev(dev)->broken_parity_status = !!val;
  return (ssize_t)count;
}

ssize_t msi_bus_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  pci_bus *subordinate = pdev->subordinate;
  // For a bridge the answer concerns the bus below it, taken from the bus flags; for any other
  // function it is the function's own no_msi. Both are stored as prohibitions, so they are
  // inverted and 1 means allowed.
  return scnprintf(buf, SHOW_SIZE, "%u\n",
                   subordinate ? !(subordinate->bus_flags & PCI_BUS_FLAGS_NO_MSI) : !pdev->no_msi);
}

// Changes just the flag that msi_bus_show reads, on the bus below a bridge or on the function
// itself. Interrupts already set up are not touched here, hence the "future drivers" in the
// messages.
ssize_t msi_bus_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_dev *pdev = to_pci_dev(dev);
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (!capable(CAP_SYS_ADMIN)) return -EPERM;
  pci_bus *subordinate = pdev->subordinate;
  if (!subordinate) {
    pdev->no_msi = !val;
    dev_info(&pdev->dev, "MSI/MSI-X %s for future drivers\n", val ? "allowed" : "disallowed");
    return (ssize_t)count;
  }
  if (val)
    subordinate->bus_flags &= ~PCI_BUS_FLAGS_NO_MSI;
  else
    subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MSI;
  dev_info(&subordinate->dev, "MSI/MSI-X %s for future drivers of devices on this bus\n",
           val ? "allowed" : "disallowed");
  return (ssize_t)count;
}

ssize_t devspec_show(device *dev, device_attribute *, char *buf) {
  // A device without a device tree node gives an empty file.
  device_node *np = dev->of_node;
  return scnprintf(buf, SHOW_SIZE, "%s", np ? np->full_name : "");
}

ssize_t driver_override_show(device *dev, device_attribute *, char *buf) {
  pci_dev *pdev = to_pci_dev(dev);
  // The "(null)" text stands for no override; it is printed explicitly so that a null pointer does
  // not reach the %s conversion.
  return scnprintf(buf, SHOW_SIZE, "%s\n", pdev->driver_override ? pdev->driver_override : "(null)");
}

ssize_t driver_override_store(device *dev, device_attribute *, const char *buf, size_t count) {
  pci_dev *pdev = to_pci_dev(dev);
  // The longest name accepted is 4094 bytes. With the newline and the terminating zero that
  // driver_override_show adds, it fills its 4096-byte buffer exactly.
  if (count >= SHOW_SIZE - 1) return -EINVAL;
  char *driver_override = kstrndup(buf, count, GFP_KERNEL);
  if (!driver_override) return -ENOMEM;
  // Cuts the text at the first newline, so that the one added by echo does not become part of the
  // driver name.
  char *cp = strchr(driver_override, '\n');
  if (cp) *cp = '\0';
  char *old = pdev->driver_override;
  // An empty name, including a write of a lone newline, clears the override. The field is then
  // null and not an empty string, which is the state driver_override_show tests for.
  if (strlen(driver_override)) {
    pdev->driver_override = driver_override;
  } else {
    kfree(driver_override);
    pdev->driver_override = nullptr;
  }
  // The previous string belongs to the function and is freed after the field has been given its
  // new value. Freeing a null pointer is harmless, so a first override needs no special case.
  kfree(old);
  return (ssize_t)count;
}

// Both macros paste the file name, the variable name and the method names from one word. Renaming
// a method therefore means renaming its file in /sys as well, or writing the record out by hand.
#define RO(name) device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr}
#define RW(name) device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store}
RO(resource);
RO(vendor);
RO(device);
RO(subsystem_vendor);
RO(subsystem_device);
// Written out because `class` is a C++ keyword: the member is class_, so PCI_SHOW produced
// class__show, while the file must still be called "class".
device_attribute dev_attr_class = {{"class", 0444}, class__show, nullptr};
RO(irq);
RO(local_cpus);
RO(local_cpulist);
RO(modalias);
RO(dma_mask_bits);
RO(consistent_dma_mask_bits);
RW(enable);
RW(broken_parity_status);
RW(msi_bus);
RO(devspec);
RW(driver_override);

// The closing null ends the list; a new file needs its entry before it.
attribute *pci_dev_attrs[] = {&dev_attr_resource.attr,
                              &dev_attr_vendor.attr,
                              &dev_attr_device.attr,
                              &dev_attr_subsystem_vendor.attr,
                              &dev_attr_subsystem_device.attr,
                              &dev_attr_class.attr,
                              &dev_attr_irq.attr,
                              &dev_attr_local_cpus.attr,
                              &dev_attr_local_cpulist.attr,
                              &dev_attr_modalias.attr,
                              &dev_attr_dma_mask_bits.attr,
                              &dev_attr_consistent_dma_mask_bits.attr,
                              &dev_attr_enable.attr,
                              &dev_attr_broken_parity_status.attr,
                              &dev_attr_msi_bus.attr,
                              &dev_attr_devspec.attr,
                              &dev_attr_driver_override.attr,
                              nullptr};
const attribute_group pci_dev_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .attrs = pci_dev_attrs, .bin_attrs = nullptr};

// --- remove and rescan -------------------------------------------------------------

ssize_t remove_store(device *dev, device_attribute *attr, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  // The file being written is removed first, from within its own store method, and the function is
  // taken away only if that call succeeds. A zero, or a failed self-removal, leaves the function
  // in place and still reports the write as consumed.
  if (val && device_remove_file_self(dev, attr)) pci_stop_and_remove_bus_device_locked(to_pci_dev(dev));
  return (ssize_t)count;
}

ssize_t dev_rescan_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    // Rescans the whole bus the function sits on, not just the function. The lock keeps scans and
    // removals from changing the device lists at the same time.
    pci_lock_rescan_remove();
    pci_rescan_bus(to_pci_dev(dev)->bus);
    pci_unlock_rescan_remove();
  }
  return (ssize_t)count;
}

ssize_t boot_vga_show(device *dev, device_attribute *, char *buf) {
  // Reads 1 when the ROM resource is marked as a shadow copy; the double negation reduces the flag
  // bit to 0 or 1.
  return scnprintf(buf, SHOW_SIZE, "%u\n",
                   !!(to_pci_dev(dev)->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));
}

// Write-only files: the mode has no read bits and the show method is null. The mode and the
// methods have to be kept in step.
device_attribute dev_attr_remove = {{"remove", 0220}, nullptr, remove_store};
device_attribute dev_attr_dev_rescan = {{"rescan", 0220}, nullptr, dev_rescan_store};
device_attribute dev_attr_boot_vga = {{"boot_vga", 0444}, boot_vga_show, nullptr};

attribute *pci_dev_hp_attrs[] = {&dev_attr_remove.attr, &dev_attr_dev_rescan.attr, nullptr};
// Returning 0 hides a file, and returning its own mode shows it unchanged. Virtual functions get
// neither "remove" nor "rescan".
u16 pci_dev_hp_attrs_are_visible(kobject *kobj, attribute *a, int) {
  pci_dev *pdev = to_pci_dev(container_of(kobj, device, kobj));
  return pdev->is_virtfn ? 0 : a->mode;
}
const attribute_group pci_dev_hp_attr_group = {.name = nullptr, .is_visible = pci_dev_hp_attrs_are_visible,
                                               .is_bin_visible = nullptr, .attrs = pci_dev_hp_attrs,
                                               .bin_attrs = nullptr};

attribute *pci_dev_vga_attrs[] = {&dev_attr_boot_vga.attr, nullptr};
// Shifting away the lowest byte ignores the programming interface, so class 0x030000 and 0x030001
// both match 0x0300 and get the boot_vga file.
u16 pci_dev_vga_attrs_are_visible(kobject *kobj, attribute *a, int) {
  pci_dev *pdev = to_pci_dev(container_of(kobj, device, kobj));
  return (pdev->class_ >> 8) == 0x0300 ? a->mode : 0;
}
const attribute_group pci_dev_vga_attr_group = {.name = nullptr, .is_visible = pci_dev_vga_attrs_are_visible,
                                                .is_bin_visible = nullptr, .attrs = pci_dev_vga_attrs,
                                                .bin_attrs = nullptr};

ssize_t bus_rescan_store(bus_type *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  if (val) {
    pci_lock_rescan_remove();
    // Starting from null gives the first bus, and each bus found is the cursor for the next. The
    // lock is held across the walk, so the cursor is not removed by a concurrent removal that
    // takes the same lock.
    pci_bus *b = nullptr;
    while ((b = pci_find_next_bus(b)) != nullptr) pci_rescan_bus(b);
    pci_unlock_rescan_remove();
  }
  return (ssize_t)count;
}
bus_attribute bus_attr_rescan = {{"rescan", 0220}, nullptr, bus_rescan_store};
attribute *pci_bus_attrs[] = {&bus_attr_rescan.attr, nullptr};
const attribute_group pci_bus_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .attrs = pci_bus_attrs, .bin_attrs = nullptr};

// The setting is kept outside this file; these two methods pass the buffer and the result straight
// through, errors included.
ssize_t resource_alignment_show(bus_type *, char *buf) { return pci_get_resource_alignment_param(buf, SHOW_SIZE); }
ssize_t resource_alignment_store(bus_type *, const char *buf, size_t count) {
  return pci_set_resource_alignment_param(buf, count);
}
bus_attribute bus_attr_resource_alignment = {{"resource_alignment", 0644}, resource_alignment_show,
                                             resource_alignment_store};

ssize_t pcibus_rescan_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  pci_bus *bus = to_pci_bus(dev);
  if (val) {
    pci_lock_rescan_remove();
    // An empty bus below a bridge is rescanned through the bridge, so that its windows can be
    // resized for whatever is found. A root bus has no such bridge to pass, and a bus with devices
    // has windows in use, so both take the plain rescan.
    if (!pci_is_root_bus(bus) && list_empty(&bus->devices))
      pci_rescan_bus_bridge_resize(bus->self);
    else
      pci_rescan_bus(bus);
    pci_unlock_rescan_remove();
  }
  return (ssize_t)count;
}
ssize_t cpuaffinity_show(device *, device_attribute *, char *buf) { return show_cpus(buf, false); }
ssize_t cpulistaffinity_show(device *, device_attribute *, char *buf) { return show_cpus(buf, true); }
// The file is again named "rescan", but it belongs to a bus device and so needs a variable name
// different from dev_attr_dev_rescan.
device_attribute dev_attr_bus_rescan = {{"rescan", 0220}, nullptr, pcibus_rescan_store};
RO(cpuaffinity);
RO(cpulistaffinity);
attribute *pcibus_attrs[] = {&dev_attr_bus_rescan.attr, &dev_attr_cpuaffinity.attr, &dev_attr_cpulistaffinity.attr,
                             nullptr};
const attribute_group pcibus_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                      .attrs = pcibus_attrs, .bin_attrs = nullptr};

// --- configuration space -------------------------------------------------------------

ssize_t pci_read_config(file *filp, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off_, size_t count) {
  pci_dev *dev = to_pci_dev(container_of(kobj, device, kobj));
  // Readers without CAP_SYS_ADMIN, judged on the opened file, see the first 64 bytes, or 128 for a
  // CardBus bridge. With the capability the limit is the full configuration space.
  unsigned int size = 64;
  loff_t init_off = off_, off = off_;
  u8 *data = (u8 *)buf;
  // Reading beyond the standard header may disturb some devices.
  if (file_ns_capable(filp, nullptr, CAP_SYS_ADMIN))
    size = (unsigned)dev->cfg_size;
  else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
    size = 128;
  // An offset past the end reads as end of file. An offset exactly at the end passes this test,
  // but the next line reduces count to 0, with the same outcome.
  if (off > size) return 0;
  if (off + count > size) count = size - (size_t)off;
  size_t n = count;
  // Stores the low byte first whatever the processor's byte order, so the buffer shows the bytes
  // as they lie in configuration space.
  auto put16 = [&](u16 v) {
    data[off - init_off] = v & 0xff;
    data[off - init_off + 1] = (v >> 8) & 0xff;
  };
  // Splits the request into naturally aligned accesses. Offset 1 with 10 bytes becomes a byte at
  // 1, a word at 2, a dword at 4, a word at 8 and a byte at 10.
  if ((off & 1) && n) {
    u8 val;
    pci_user_read_config_byte(dev, (int)off, &val);
    data[off - init_off] = val;
    off++;
    n--;
  }
  // After the first step off is even, so this brings it to a multiple of 4. With exactly 2 bytes
  // left it is skipped, and the word step after the loop does the work.
  if ((off & 3) && n > 2) {
    u16 val;
    pci_user_read_config_word(dev, (int)off, &val);
    put16(val);
    off += 2;
    n -= 2;
  }
  // From here off is a multiple of 4 whenever more than 3 bytes remain, which the dword access
  // requires.
  while (n > 3) {
    u32 val;
    pci_user_read_config_dword(dev, (int)off, &val);
    for (int i = 0; i < 4; i++) data[off - init_off + i] = (val >> (8 * i)) & 0xff;
    off += 4;
    n -= 4;
  }
  // At most 3 bytes are left: a word if there are two or more, then a single byte.
  if (n >= 2) {
    u16 val;
    pci_user_read_config_word(dev, (int)off, &val);
    put16(val);
    off += 2;
    n -= 2;
  }
  if (n > 0) {
    u8 val;
    pci_user_read_config_byte(dev, (int)off, &val);
    data[off - init_off] = val;
  }
  // n was used up by the steps above; count still holds the clipped length, which may be shorter
  // than the caller asked for.
  return (ssize_t)count;
}

// Mirror of pci_read_config, with the same split into aligned byte, word and dword accesses and
// the same clipping at the end. The limit here is the whole configuration space for every writer
// that the file mode lets in.
ssize_t pci_write_config(file *, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off_, size_t count) {
  pci_dev *dev = to_pci_dev(container_of(kobj, device, kobj));
  unsigned int size = (unsigned)dev->cfg_size;
  loff_t init_off = off_, off = off_;
  const u8 *data = (const u8 *)buf;
  if (off > size) return 0;
  if (off + count > size) count = size - (size_t)off;
  size_t n = count;
  if ((off & 1) && n) {
    pci_user_write_config_byte(dev, (int)off, data[off - init_off]);
    off++;
    n--;
  }
  if ((off & 3) && n > 2) {
    // Assembles the value from the low byte up, matching the order in which put16 lays bytes out,
    // so data read from the file can be written back unchanged on either byte order.
    u16 val = data[off - init_off] | (u16)(data[off - init_off + 1] << 8);
    pci_user_write_config_word(dev, (int)off, val);
    off += 2;
    n -= 2;
  }
  while (n > 3) {
    u32 val = data[off - init_off] | (u32)data[off - init_off + 1] << 8 | (u32)data[off - init_off + 2] << 16 |
              (u32)data[off - init_off + 3] << 24;
    pci_user_write_config_dword(dev, (int)off, val);
    off += 4;
    n -= 4;
  }
  if (n >= 2) {
    u16 val = data[off - init_off] | (u16)(data[off - init_off + 1] << 8);
    pci_user_write_config_word(dev, (int)off, val);
    off += 2;
    n -= 2;
  }
  if (n) pci_user_write_config_byte(dev, (int)off, data[off - init_off]);
  return (ssize_t)count;
}

ssize_t reset_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned long val;
  if (kstrtoul(buf, 0, &val) < 0) return -EINVAL;
  // Just the value 1 triggers a reset; 0 is an error here, unlike in the rescan and remove files,
  // where it does nothing.
  if (val != 1) return -EINVAL;
  ssize_t result = pci_reset_function(to_pci_dev(dev));
  if (result < 0) return result;
  return (ssize_t)count;
}
device_attribute dev_attr_reset = {{"reset", 0200}, nullptr, reset_store};

// The two records differ only in file size. They are constant and shared by all functions, so they
// are removed from a device but not freed.
const sysfs_bin_attr pci_config_attr = {{"config", 0644}, 256, nullptr, pci_read_config, pci_write_config, nullptr};
const sysfs_bin_attr pcie_config_attr = {{"config", 0644}, 4096, nullptr, pci_read_config, pci_write_config, nullptr};

int __init pci_sysfs_init() {
  // Has to be set before the loop, because pci_sysfs_add_device refuses with -EACCES while it is
  // false. Functions that exist by now get their files here; later ones can be added directly.
  pci_sysfs_initialized = true;
  pci_dev *pdev = nullptr;
  for_each_pci_dev(pdev) {
    int retval = pci_sysfs_add_device(pdev);
    if (retval) {
      // The iterator holds a reference on the current function and drops it when it moves on.
      // Leaving early skips that step, so the reference is dropped by hand.
      pci_dev_put(pdev);
      return retval;
    }
  }
  return 0;
}

int __init pci_resource_alignment_sysfs_init() { return bus_create_file(&pci_bus_type, &bus_attr_resource_alignment); }
late_initcall(pci_resource_alignment_sysfs_init);
late_initcall(pci_sysfs_init);

}  // namespace

// These lists are outside the unnamed namespace so that other source files can refer to them. Each
// ends in a null.
const attribute_group *pci_dev_groups[] = {&pci_dev_group, nullptr};
// These two groups have visibility methods, so the files a function gets from them depend on that
// function.
const attribute_group *pci_dev_type_groups[] = {&pci_dev_hp_attr_group, &pci_dev_vga_attr_group, nullptr};
const attribute_group *pci_bus_groups[] = {&pci_bus_group, nullptr};
const attribute_group *pcibus_groups[] = {&pcibus_group, nullptr};

namespace {

// --- BARs, the ROM and the vital product data ------------------------------------

pci_dev *bin_dev(kobject *kobj) { return to_pci_dev(container_of(kobj, device, kobj)); }

// Which BAR a resource file stands for, or -1.
int bar_of(pci_dev *pdev, const sysfs_bin_attr *attr) {
  // The record's private_ pointer was set to the address of a resource by pci_create_attr.
  // Comparing addresses recovers the index, and a record of another function matches nothing.
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++)
    if (attr->private_ == &pdev->resource[i]) return i;
  return -1;
}

// Port accesses of 1, 2 or 4 bytes through the SoC's port window, in the
// processor's own byte order.
volatile void *port_address(unsigned long port, size_t width) {
  // One- and two-byte accesses need their address adjusted for the byte lanes of this bus;
  // four-byte accesses use it as it is. Other widths also fall through to the last line, but
  // pci_resource_io rejects them before touching the address.
  uintptr_t a = (uintptr_t)(mips_io_port_base + port);
  if (width == 1) return (volatile void *)ath79_pci_swizzle_b(a);
  if (width == 2) return (volatile void *)ath79_pci_swizzle_w(a);
  return (volatile void *)a;
}

// Performs one port access of exactly count bytes. For a BAR at ports 0x1000 to 0x1007, offset 8
// returns 0 as end of file, while offset 6 with 4 bytes would reach 0x1009 and gives -EINVAL.
ssize_t pci_resource_io(kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count, bool write) {
  pci_dev *pdev = bin_dev(kobj);
  int bar = bar_of(pdev, attr);
  if (bar < 0) return -ENODEV;
  resource_size_t port = pci_resource_start(pdev, bar) + (resource_size_t)off;
  if (port > pci_resource_end(pdev, bar)) return 0;
  if (port + count - 1 > pci_resource_end(pdev, bar)) return -EINVAL;
  volatile void *at = port_address((unsigned long)port, count);
  // Each width is a single volatile access, since device registers may react to the size and
  // number of accesses. A count of 3 or above 4 is refused, not split.
  switch (count) {
    case 1:
      if (write)
        *(volatile u8 *)at = *(u8 *)buf;
      else
        *(u8 *)buf = *(volatile u8 *)at;
      return 1;
    case 2:
      if (write)
        *(volatile u16 *)at = *(u16 *)buf;
      else
        *(u16 *)buf = *(volatile u16 *)at;
      return 2;
    case 4:
      if (write)
        *(volatile u32 *)at = *(u32 *)buf;
      else
        *(u32 *)buf = *(volatile u32 *)at;
      return 4;
  }
  return -EINVAL;
}

ssize_t pci_read_resource_io(file *, kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count) {
  return pci_resource_io(kobj, attr, buf, off, count, false);
}
ssize_t pci_write_resource_io(file *, kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count) {
  return pci_resource_io(kobj, attr, buf, off, count, true);
}

// Whether a mapping of the VMA's pages fits the BAR, counted from its page 0.
bool pci_mmap_fits(pci_dev *pdev, int bar, const vm_area_struct *vma) {
  // With 4 KiB pages a BAR of 0x1800 bytes counts as 2 pages, because a partial page is rounded
  // up. A mapping at page 1 may then cover 1 page, not 2.
  resource_size_t len = pci_resource_len(pdev, bar);
  if (!len) return false;
  unsigned long pages = (unsigned long)((len - 1) >> PAGE_SHIFT) + 1;
  unsigned long nr = vma_pages(vma);
  // The first test must stay first: it ensures that the subtraction cannot wrap. Comparing with
  // the difference also avoids an overflow from adding the offset and the page count.
  return vma->vm_pgoff < pages && nr <= pages - vma->vm_pgoff;
}

int pci_mmap_resource(file *, kobject *kobj, sysfs_bin_attr *attr, vm_area_struct *vma) {
  pci_dev *pdev = bin_dev(kobj);
  int bar = bar_of(pdev, attr);
  if (bar < 0) return -ENODEV;
  if (!pci_mmap_fits(pdev, bar, vma)) {
    WARN(1, "process \"%s\" tried to map 0x%08lx bytes at page 0x%08lx on %s BAR %d (start 0x%16llx, size 0x%16llx)\n",
         current->comm, vma->vm_end - vma->vm_start, vma->vm_pgoff, pci_name(pdev), bar,
         (unsigned long long)pci_resource_start(pdev, bar), (unsigned long long)pci_resource_len(pdev, bar));
    return -EINVAL;
  }
  resource_size_t start = pci_resource_start(pdev, bar);
  // Port BARs cannot be mapped, and neither can a range that is reported as exclusively claimed.
  if (!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM)) return -EINVAL;
  if (iomem_range_exclusive(start)) return -EINVAL;
  // Device memory is mapped uncached; write-combining is not used.
  vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
  // vm_pgoff counts from the start of the BAR, so the BAR's own page number is added to reach the
  // physical page. A mapping at page 1 of a BAR at 0x10000000 starts at 0x10001000 with 4 KiB
  // pages.
  return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff + (unsigned long)(start >> PAGE_SHIFT),
                         vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

// A file record with its name in the same allocation.
sysfs_bin_attr *new_bin_attr(const char *fmt, int n, size_t room) {
  // The name sits directly behind the record, so one kfree releases both and the name lives as
  // long as the file. room must count the terminating zero; the zeroed record leaves unset methods
  // null.
  auto *a = (sysfs_bin_attr *)kzalloc(sizeof(sysfs_bin_attr) + room, GFP_ATOMIC);
  if (!a) return nullptr;
  char *name = (char *)(a + 1);
  snprintf(name, room, fmt, n);
  a->attr.name = name;
  return a;
}

using bin_rw = ssize_t (*)(file *, kobject *, sysfs_bin_attr *, char *, s64, size_t);

// A 0600 binary file of the function whose record goes to *slot.
int add_bin_file(pci_dev *pdev, const char *name, s64 size, bin_rw read, bin_rw write, sysfs_bin_attr **slot) {
  auto *a = (sysfs_bin_attr *)kzalloc(sizeof(sysfs_bin_attr), GFP_ATOMIC);
  if (!a) return -ENOMEM;
  // The pointer is stored, not the text, so the name must outlive the file. The callers here pass
  // string literals.
  a->attr.name = name;
  a->attr.mode = 0600;
  a->size = size;
  a->read = read;
  a->write = write;
  // The slot is filled in after the file exists. On failure the record is freed and the slot keeps
  // its old value, so later clean-up does not see a freed pointer.
  int err = device_create_bin_file(&pdev->dev, a);
  if (err) {
    kfree(a);
    return err;
  }
  *slot = a;
  return 0;
}

void remove_bin_file(pci_dev *pdev, sysfs_bin_attr **slot) {
  // A null or empty slot is accepted, which lets the error path and pci_sysfs_remove_device call
  // this without checking which files were made. Clearing the slot makes a second call do nothing.
  if (!slot || !*slot) return;
  device_remove_bin_file(&pdev->dev, *slot);
  kfree(*slot);
  *slot = nullptr;
}

int pci_create_attr(pci_dev *pdev, int bar, bool write_combine) {
  // Room is counted for a one-digit index: "resource0" is 9 characters plus the zero, and
  // "resource0_wc" is 12 plus the zero.
  sysfs_bin_attr *a = write_combine ? new_bin_attr("resource%d_wc", bar, 13) : new_bin_attr("resource%d", bar, 10);
  if (!a) return -ENOMEM;
  a->attr.mode = 0600;
  a->size = (s64)pci_resource_len(pdev, bar);
  // This pointer is how bar_of later finds the BAR from the file record.
  a->private_ = &pdev->resource[bar];
  // Port BARs are read and written through the file, memory BARs are mapped. The _wc file gets the
  // same mmap method as the plain one, so both give uncached mappings.
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO) {
    a->read = pci_read_resource_io;
    a->write = pci_write_resource_io;
  } else {
    a->mmap = pci_mmap_resource;
  }
  int err = device_create_bin_file(&pdev->dev, a);
  if (err) {
    kfree(a);
    return err;
  }
  (write_combine ? pdev->res_attr_wc : pdev->res_attr)[bar] = a;
  return 0;
}

void pci_remove_resource_files(pci_dev *pdev) {
  // Covers every resource index, although files are made for the standard BARs alone; unused slots
  // are null and are skipped.
  for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
    sysfs_bin_attr **slots[2] = {&pdev->res_attr[i], &pdev->res_attr_wc[i]};
    for (sysfs_bin_attr **slot : slots) remove_bin_file(pdev, slot);
  }
}

int pci_create_resource_files(pci_dev *pdev) {
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    // Unused BARs have no length and get no file. A prefetchable BAR gets a second file with the
    // _wc suffix.
    if (!pci_resource_len(pdev, i)) continue;
    int err = pci_create_attr(pdev, i, false);
    if (!err && (pci_resource_flags(pdev, i) & IORESOURCE_PREFETCH)) err = pci_create_attr(pdev, i, true);
    if (err) {
      // Removes all resource files made so far, including the plain file of this BAR if the _wc
      // one failed. The caller therefore has only its earlier steps to undo.
      pci_remove_resource_files(pdev);
      return err;
    }
  }
  return 0;
}

ssize_t pci_write_rom(file *, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  pci_dev *pdev = bin_dev(kobj);
  // A two-byte write at offset 0 that begins with '0', as `echo 0` produces, turns reading off.
  // Any other write turns it on, even a single '0' without a newline.
  pdev->rom_attr_enabled = !(off == 0 && count == 2 && buf[0] == '0');
  return (ssize_t)count;
}

ssize_t pci_read_rom(file *, kobject *kobj, sysfs_bin_attr *, char *buf, s64 off, size_t count) {
  pci_dev *pdev = bin_dev(kobj);
  // Reading fails until something has been written to enable it.
  if (!pdev->rom_attr_enabled) return -EINVAL;
  size_t size;
  void *rom = pci_map_rom(pdev, &size);
  if (!rom || !size) return -EIO;
  // The limit is the size reported by the mapping, which can differ from the file size. Reading
  // past it returns 0 bytes but still goes through the unmap below.
  if ((size_t)off >= size) {
    count = 0;
  } else {
    if ((size_t)off + count > size) count = size - (size_t)off;
    pci_rom_copy_out(buf, rom, (size_t)off, count);
  }
  pci_unmap_rom(pdev, rom);
  return (ssize_t)count;
}

ssize_t pci_vpd_io(kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count, bool write) {
  pci_dev *pdev = bin_dev(kobj);
  if (off > attr->size) return 0;
  // Clips the request to the file size, which was set from pci_vpd_size when the file was made.
  // The result of the transfer, a length or an error, goes back to the caller unchanged.
  if ((s64)(off + count) > attr->size) count = (size_t)(attr->size - off);
  return write ? pci_write_vpd(pdev, off, count, buf) : pci_read_vpd(pdev, off, count, buf);
}
ssize_t read_vpd_attr(file *, kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count) {
  return pci_vpd_io(kobj, attr, buf, off, count, false);
}
ssize_t write_vpd_attr(file *, kobject *kobj, sysfs_bin_attr *attr, char *buf, s64 off, size_t count) {
  return pci_vpd_io(kobj, attr, buf, off, count, true);
}

const sysfs_bin_attr *config_attr_of(const pci_dev *pdev) {
  // Depends on cfg_size alone, so adding and removing a function pick the same record as long as
  // cfg_size stays the same in between.
  return pdev->cfg_size > 256 ? &pcie_config_attr : &pci_config_attr;
}

}  // namespace

// Creates the files in a fixed order: config, BARs, ROM, VPD, reset. When a step fails, the
// matching label undoes the steps before it in reverse, so a function has either its full set of
// files or none of these.
int pci_sysfs_add_device(pci_dev *pdev) {
  if (!pci_sysfs_initialized) return -EACCES;
  const sysfs_bin_attr *config = config_attr_of(pdev);
  int retval = device_create_bin_file(&pdev->dev, config);
  if (retval) return retval;
  retval = pci_create_resource_files(pdev);
  // The braces after this keep rom_size out of the labels' scope; C++ rejects a goto that jumps
  // past an initialised variable into its scope.
  if (retval) goto err_config;

  {
    // The ROM file, when there is a ROM (a shadow copy counts its legacy 128 KiB).
    s64 rom_size = (s64)pci_resource_len(pdev, PCI_ROM_RESOURCE);
    if (!rom_size && (pci_resource_flags(pdev, PCI_ROM_RESOURCE) & IORESOURCE_ROM_SHADOW)) rom_size = 0x20000;
    if (rom_size) {
      retval = add_bin_file(pdev, "rom", rom_size, pci_read_rom, pci_write_rom, &pdev->rom_attr);
      if (retval) goto err_resources;
    }
  }
  // The slot for this record is asked for through pci_vpd_attr_slot, and the same call finds it
  // again at removal.
  if (pci_vpd_size(pdev)) {
    retval = add_bin_file(pdev, "vpd", pci_vpd_size(pdev), read_vpd_attr, write_vpd_attr, pci_vpd_attr_slot(pdev));
    if (retval) goto err_rom;
  }

  // "reset" only where some reset method applies.
  if (pci_probe_reset_function(pdev) == 0) {
    retval = device_create_file(&pdev->dev, &dev_attr_reset);
    if (retval) goto err_vpd;
    // Records that the file exists, so that pci_sysfs_remove_device knows whether to remove it.
    pdev->reset_fn = 1;
  }
  return 0;

// Each label falls through to the next, so a jump to one undoes that step and all earlier ones. A
// new step needs its label in the matching place.
err_vpd:
  remove_bin_file(pdev, pci_vpd_attr_slot(pdev));
err_rom:
  remove_bin_file(pdev, &pdev->rom_attr);
err_resources:
  pci_remove_resource_files(pdev);
err_config:
  device_remove_bin_file(&pdev->dev, config);
  return retval;
}

void pci_sysfs_remove_device(pci_dev *pdev) {
  // Before pci_sysfs_init has run, no files were made, so there is nothing to remove.
  if (!pci_sysfs_initialized) return;
  remove_bin_file(pdev, pci_vpd_attr_slot(pdev));
  if (pdev->reset_fn) {
    device_remove_file(&pdev->dev, &dev_attr_reset);
    pdev->reset_fn = 0;
  }
  // Uses the plain removal call because the config record is a shared constant; remove_bin_file
  // would free it.
  device_remove_bin_file(&pdev->dev, config_attr_of(pdev));
  pci_remove_resource_files(pdev);
  remove_bin_file(pdev, &pdev->rom_attr);
}
