// Bringing the PCI core up: the bus and class, the final fix-ups and the
// cache-line size once every function at boot is known, and the "pci="
// option that sets the core's tunables before any of that.
#include <veska/pci.h>

#include <veska/cmdline.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/string.h>

#include "pci.h"
#include "pci_regs.h"

bool pci_sysfs_initialized;
bool pci_domains_supported = true;


namespace {

bool starts_with(const char *s, const char *prefix) { return !strncmp(s, prefix, strlen(prefix)); }

void pci_setup_word(char *str) {
  if (!strcmp(str, "nomsi")) return;  // no message-signalled interrupts here
  if (!strcmp(str, "noaer")) return;
  if (starts_with(str, "realloc=")) {
    const char *v = str + 8;
    if (starts_with(v, "off"))
      pci_realloc_enable = PCI_REALLOC_USER_DISABLED;
    else if (starts_with(v, "on"))
      pci_realloc_enable = PCI_REALLOC_USER_ENABLED;
  } else if (starts_with(str, "realloc")) {
    pci_realloc_enable = PCI_REALLOC_USER_ENABLED;
  } else if (!strcmp(str, "nodomains")) {
    pci_domains_supported = false;
  } else if (starts_with(str, "noari")) {
    pci_ari_disabled = true;
  } else if (starts_with(str, "cbiosize=")) {
    pci_cardbus_io_size = (resource_size_t)memparse(str + 9, &str);
  } else if (starts_with(str, "cbmemsize=")) {
    pci_cardbus_mem_size = (resource_size_t)memparse(str + 10, &str);
  } else if (starts_with(str, "resource_alignment=")) {
    pci_set_resource_alignment_param(str + 19, strlen(str + 19));
  } else if (starts_with(str, "ecrc=")) {
    // no end-to-end CRC support to configure
  } else if (starts_with(str, "hpiosize=")) {
    pci_hotplug_io_size = (resource_size_t)memparse(str + 9, &str);
  } else if (starts_with(str, "hpmemsize=")) {
    pci_hotplug_mem_size = (resource_size_t)memparse(str + 10, &str);
  } else if (starts_with(str, "pcie_bus_tune_off")) {
    pcie_bus_config = PCIE_BUS_TUNE_OFF;
  } else if (starts_with(str, "pcie_bus_safe")) {
    pcie_bus_config = PCIE_BUS_SAFE;
  } else if (starts_with(str, "pcie_bus_perf")) {
    pcie_bus_config = PCIE_BUS_PERFORMANCE;
  } else if (starts_with(str, "pcie_bus_peer2peer")) {
    pcie_bus_config = PCIE_BUS_PEER2PEER;
  } else if (starts_with(str, "pcie_scan_all")) {
    pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
  } else {
    printk(KERN_ERR "PCI: Unknown option `%s'\n", str);
  }
}

int __init pci_driver_init() {
  int ret = class_register(&pcibus_class);
  if (ret) return ret;
  return bus_register(&pci_bus_type);
}
postcore_initcall(pci_driver_init);

// Every function known at boot: the final fix-ups, and one cache-line size
// they agree on (or the processor's when they do not).
int __init pci_apply_final_quirks() {
  u8 cls = 0;
  if (pci_cache_line_size) printk(KERN_DEBUG "PCI: CLS %u bytes\n", pci_cache_line_size << 2);
  pci_fixup_final_inited = true;
  pci_dev *dev = nullptr;
  for_each_pci_dev(dev) {
    pci_fixup_device(pci_fixup_final, dev);
    if (!pci_cache_line_size) {
      u8 tmp;
      pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
      if (!cls) {
        cls = tmp;
      } else if (tmp && cls != tmp) {
        printk(KERN_DEBUG "PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
               pci_dfl_cache_line_size << 2);
        pci_cache_line_size = pci_dfl_cache_line_size;
      }
    }
  }
  if (!pci_cache_line_size) {
    printk(KERN_DEBUG "PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
    pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
  }
  return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

}  // namespace

int pci_setup_option(char *str) {
  while (str && *str) {
    char *k = strchr(str, ',');
    if (k) *k++ = 0;
    if (*str) {
      char *rest = pci_arch_option_setup(str);
      if (rest && *rest) pci_setup_word(rest);
    }
    str = k;
  }
  return 0;
}
