// The registry of PCI host controllers and the hooks the PCI core asks the
// architecture for: alignment of new resources, enabling decoding, the bus
// fix-up, mapping, the device-tree node of a host, the "pci=" words.
#include <mips/pci.h>

#include <veska/init.h>
#include <veska/iomap.h>
#include <veska/panic.h>
#include <veska/sprintf.h>
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/mutex.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <mips/cpu-info.h>
#include <mips/cpu.h>
#include <mips/pgtable.h>
#include <mips/mach-ath79/pci.h>
#include <veska/pci.h>


// Keeps the list of PCI host controllers, turns them into scanned buses and answers the PCI core's
// architecture hooks. Controllers registered before pci_controllers_scan_all has finished are only
// queued; later ones are scanned at once under pci_scan_mutex. A scan takes its first bus number
// from next_busno and leaves the following one there, so registration order decides the numbering.
// The hooks find their host through sysdata, which the scan sets to the controller.
int PCI_DMA_BUS_IS_PHYS;
bool pci_probe_only;
bool pci_started;

namespace {

// Registration order; new controllers go at the tail.
pci_host_controller *hose_head, **hose_tail = &hose_head;
int next_busno;
int need_domain_info;
constinit DEFINE_MUTEX(pci_scan_mutex);

void pci_controller_scan(pci_host_controller *hose) {
  // One controller without translation sets this for the whole system, and no later scan clears
  // it.
  if (!hose->pcibios_translation) PCI_DMA_BUS_IS_PHYS = 1;
  if (hose->get_busno && pci_probe_only) next_busno = hose->get_busno();

  LIST_HEAD(resources);
  pci_add_resource_offset(&resources, hose->mem_resource, hose->mem_offset);
  pci_add_resource_offset(&resources, hose->io_resource, hose->io_offset);
  if (hose->busn_resource) pci_add_resource_offset(&resources, hose->busn_resource, hose->busn_offset);
  pci_bus *bus = pci_scan_root_bus(nullptr, next_busno, hose->pci_ops_, hose, &resources);
  hose->bus = bus;

  // Sticky: after a nonzero index or a wrap of the bus numbers, this stays set for the hosts
  // scanned later. Hosts scanned earlier keep the value they got.
  need_domain_info = need_domain_info || hose->index;
  hose->need_domain_info = need_domain_info;
  if (!bus) {
    // Without a bus nothing has taken over the window list, so it is freed here.
    pci_free_resource_list(&resources);
    return;
  }
  next_busno = bus->busn_res.end + 1;
  // Bus numbers above this are what the next domains' first buses take.
  if (next_busno > 224) {
    next_busno = 0;
    need_domain_info = 1;
  }
  // Bridges are sized before addresses are assigned, because a bridge window must be large enough
  // for what lies behind it. With pci_probe_only the existing assignment stays.
  if (!pci_probe_only) {
    pci_bus_size_bridges(bus);
    pci_bus_assign_resources(bus);
  }
  // Drivers can bind from here on, so the resources have to be settled by now.
  pci_bus_add_devices(bus);
}

}  // namespace

void pci_register_host_controller(pci_host_controller *hose) {
  // A parent already named in the window, as pci_host_windows does, is where it is claimed;
  // otherwise the root of the tree is used.
  resource *parent = hose->mem_resource->parent ? hose->mem_resource->parent : &iomem_resource;
  if (request_resource(parent, hose->mem_resource) < 0) goto out;
  parent = hose->io_resource->parent ? hose->io_resource->parent : &ioport_resource;
  if (request_resource(parent, hose->io_resource) < 0) {
    // The memory window is given back so that a rejected controller leaves no claim behind; it is
    // not queued either.
    release_resource(hose->mem_resource);
    goto out;
  }
  *hose_tail = hose;
  hose_tail = &hose->next;
  if (!hose->io_map_base) printk(KERN_WARNING "registering PCI controller with io_map_base unset\n");
  if (pci_started) {
    mutex_lock(&pci_scan_mutex);
    pci_controller_scan(hose);
    mutex_unlock(&pci_scan_mutex);
  }
  return;
out:
  printk(KERN_WARNING "Skipping PCI bus scan due to resource conflict\n");
}

int pci_controllers_scan_all() {
  // The default cache-line size: the outermost cache's line.
  unsigned lsize = cpu_data.tcache.linesz ? cpu_data.tcache.linesz
                   : cpu_data.scache.linesz ? cpu_data.scache.linesz
                                            : cpu_data.dcache.linesz;
  // The PCI cache-line size counts 32-bit words: a 32-byte line gives 8.
  pci_dfl_cache_line_size = (u8)(lsize >> 2);
  for (pci_host_controller *hose = hose_head; hose; hose = hose->next) pci_controller_scan(hose);
  pci_fixup_irqs(pci_common_swizzle, ath79_pci_map_irq);
  // Set only after the walk; set earlier, a registration could scan a controller that the loop
  // above reaches as well.
  pci_started = true;
  return 0;
}
subsys_initcall(pci_controllers_scan_all);

// Builds both windows with the platform's resources as their parents, so registration claims them
// inside those. If only the memory resource is missing, *io has already been filled when -EINVAL
// is returned.
int pci_host_windows(platform_device *pdev, resource *io, resource *mem) {
  resource *res = platform_get_resource_byname(pdev, IORESOURCE_IO, "io_base");
  if (!res) return -EINVAL;
  *io = {res->start, res->end, "PCI IO space", IORESOURCE_IO, res, nullptr, nullptr};
  res = platform_get_resource_byname(pdev, IORESOURCE_MEM, "mem_base");
  if (!res) return -EINVAL;
  *mem = {res->start, res->end, "PCI memory space", IORESOURCE_MEM, res, nullptr, nullptr};
  return 0;
}

int pci_bus_domain_nr(const pci_bus *bus) {
  const pci_host_controller *hose = (const pci_host_controller *)bus->sysdata;
  return hose ? (int)hose->index : 0;
}

// No CardBus bridge on these SoCs needs its bus adjusting.
void pci_fixup_cardbus(pci_bus *) {}

void *mips_pci_ioport_map(pci_dev *dev, unsigned long port, unsigned int) {
  pci_host_controller *ctrl = (pci_host_controller *)dev->bus->sysdata;
  unsigned long base = ctrl->io_map_base;
  if (!base) {
    // A cookie from the processor's port base would alias between the
    // domains' port spaces: carrying on could reach the wrong device.
    pci_bus *bus = dev->bus;
    while (bus->parent) bus = bus->parent;
    ctrl->io_map_base = base = mips_io_port_base;
    char name[16];
    snprintf(name, sizeof name, "%04x:%02x", pci_domain_nr(bus), bus->number);
    printk(KERN_WARNING
           "io_map_base of root PCI bus %s unset. Fix the platform's PCI set-up, or report it to the "
           "platform's maintainers or vendor.\n",
           name);
    panic("To avoid data corruption io_map_base MUST be set with multiple PCI domains.");
  }
  // A base of 0xb0000000 and port 0x1000 give 0xb0001000.
  return (void *)(uintptr_t)(base + port);
}

// Proposes a start address for a resource. The minimum counts from the host window's own start,
// not from zero. A port start of 0x1100 has bit 8 set and is rounded up to 0x1400, while 0x1000
// stays.
resource_size_t pci_arch_align_resource(void *data, const resource *res, resource_size_t size, resource_size_t) {
  pci_dev *dev = (pci_dev *)data;
  pci_host_controller *hose = (pci_host_controller *)dev->sysdata;
  resource_size_t start = res->start;
  (void)size;
  if (res->flags & IORESOURCE_IO) {
    if (start < PCIBIOS_MIN_IO + hose->io_resource->start) start = PCIBIOS_MIN_IO + hose->io_resource->start;
    // Ports with bits 8-9 set alias ISA ranges.
    if (start & 0x300) start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
  } else if (res->flags & IORESOURCE_MEM) {
    if (start < PCIBIOS_MIN_MEM + hose->mem_resource->start) start = PCIBIOS_MIN_MEM + hose->mem_resource->start;
  }
  return start;
}

int pci_arch_enable_device(pci_dev *dev, int mask) {
  u16 cmd, old_cmd;
  pci_read_config_word(dev, 0x04, &cmd);
  old_cmd = cmd;
  for (int idx = 0; idx < PCI_NUM_RESOURCES; idx++) {
    if (!(mask & (1 << idx))) continue;
    resource *r = &dev->resource[idx];
    if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM))) continue;
    // An expansion ROM counts only when its own enable flag is set, even if the mask names it.
    if (idx == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE)) continue;
    // Start 0 with a nonzero end marks a resource that got no address. Returning here comes before
    // the command word is written, so the device's decoding is unchanged.
    if (!r->start && r->end) {
      printk(KERN_ERR "PCI: Device %s not available because of resource collisions\n", pci_name(dev));
      return -EINVAL;
    }
    if (r->flags & IORESOURCE_IO) cmd |= 0x1;
    if (r->flags & IORESOURCE_MEM) cmd |= 0x2;
  }
  // Bits are only added to the command word, and a device that already decodes what is needed gets
  // no write.
  if (cmd != old_cmd) {
    printk(KERN_INFO "PCI: Enabling device %s (%04x -> %04x)\n", pci_name(dev), old_cmd, cmd);
    pci_write_config_word(dev, 0x04, cmd);
  }
  return ath79_pci_plat_dev_init(dev);
}

void pci_arch_fixup_bus(pci_bus *bus) {
  pci_dev *dev = bus->self;
  // With pci_probe_only no windows are assigned, so those already programmed into a PCI-to-PCI
  // bridge (class 0x0604) are read in. A root bus has no bridge device, hence the null test.
  if (pci_probe_only && dev && (dev->class_ >> 8) == 0x0604) pci_bridge_read_windows(bus);
}

int pci_assign_all_buses_flag() { return 1; }

device_node *pci_arch_host_of_node(pci_bus *bus) {
  pci_host_controller *hose = (pci_host_controller *)bus->sysdata;
  return hose ? hose->of_node : nullptr;
}

int pci_proc_domain(pci_bus *bus) {
  pci_host_controller *hose = (pci_host_controller *)bus->sysdata;
  return hose ? (int)hose->need_domain_info : 0;
}

// Device memory is mapped uncached, page by page from the mapping's page
// offset; write-combining does not exist here.
int pci_arch_mmap_range(pci_dev *, vm_area_struct *vma, pci_mmap_state state, int) {
  if (state == pci_mmap_io) return -EINVAL;
  // The cache attribute is a field of several bits, so it is cleared before the uncached value is
  // put in.
  vma->vm_page_prot = (vma->vm_page_prot & ~_CACHE_MASK) | _CACHE_UNCACHED;
  return remap_pfn_range(vma, vma->vm_start, vma->vm_pgoff, vma->vm_end - vma->vm_start, vma->vm_page_prot);
}

// No platform handler for "pci=" words is installed.
char *pci_arch_option_setup(char *word) { return word; }
