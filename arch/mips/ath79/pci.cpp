// The SoC's PCI host controllers as platform devices, the table that maps
// a slot and pin to an interrupt number, the device hook boards install,
// and the byte-lane swizzle of the AR71xx memory window.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/pci.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/pci.h>

namespace {

// Registers the PCI host controllers that suit the running SoC and answers later questions about
// interrupts, device set-up and address swizzling. These five file-wide variables carry the
// choices between calls, and null or zero in them means the default behaviour. A board that wants
// its own interrupt map or device hook has to install it before devices are mapped or initialised;
// otherwise ath79_pci_map_irq picks a map by SoC on first use.
const ath79_pci_irq *ath79_pci_irq_map;
unsigned ath79_pci_nr_irqs;
int (*ath79_pci_plat_dev_init_hook)(pci_dev *dev);
uintptr_t (*swizzle_b)(uintptr_t);
uintptr_t (*swizzle_w)(uintptr_t);

// Each row gives bus, slot, pin and interrupt number; pin 1 is INTA.
constinit const ath79_pci_irq ar71xx_pci_irq_map[] = {{0, 17, 1, 40}, {0, 18, 1, 41}, {0, 19, 1, 42}};
constinit const ath79_pci_irq ar724x_pci_irq_map[] = {{0, 0, 1, 40}};
constinit const ath79_pci_irq qca955x_pci_irq_map[] = {{0, 0, 1, 40}, {1, 0, 1, 41}};

// Drops the top three address bits, so cached and uncached kernel addresses both reduce to the
// physical one: 0xb0000000 becomes 0x10000000 and is inside, 0xb7000000 becomes 0x17000000 and is
// not. The bounds match mem_base below.
bool in_ar71xx_window(uintptr_t a) {
  uintptr_t phys = a & 0x1fffffff;
  return phys >= 0x10000000 && phys <= 0x16ffffff;
}

// Mirrors the byte within its 32-bit word: offsets 0, 1, 2, 3 become 3, 2, 1, 0.
uintptr_t ath79_ar71xx_swizzle_b(uintptr_t a) { return in_ar71xx_window(a) ? a ^ 3 : a; }
// Swaps the two halves of a word: offset 0 becomes 2, and 2 becomes 0.
uintptr_t ath79_ar71xx_swizzle_w(uintptr_t a) { return in_ar71xx_window(a) ? a ^ 2 : a; }

resource ar71xx_resources[4];

int ath79_register_pci_ar71xx() {
  ar71xx_resources[0] = {0x17010000, 0x170100ff, "cfg_base", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  ar71xx_resources[1] = {2, 2, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr};
  ar71xx_resources[2] = {0, 0, "io_base", IORESOURCE_IO, nullptr, nullptr, nullptr};
  ar71xx_resources[3] = {0x10000000, 0x16ffffff, "mem_base", IORESOURCE_MEM, nullptr, nullptr, nullptr};
  platform_device_info info = {nullptr, nullptr, "ar71xx-pci", -1, ar71xx_resources, 4, nullptr, 0, 0};
  platform_device *pdev = platform_device_register_full(&info);
  if (IS_ERR_OR_NULL(pdev)) {
    printk(KERN_ERR "unable to register PCI controller device\n");
    return -ENODEV;
  }
  return 0;
}

}  // namespace

uintptr_t ath79_pci_swizzle_b(uintptr_t addr) { return swizzle_b ? swizzle_b(addr) : addr; }
uintptr_t ath79_pci_swizzle_w(uintptr_t addr) { return swizzle_w ? swizzle_w(addr) : addr; }

// Keeps the pointer without copying the rows, so the map must outlive every later lookup. A zero
// count or null map makes the next lookup choose the SoC's default again.
void ath79_pci_set_irq_map(unsigned nr_irqs, const ath79_pci_irq *map) {
  ath79_pci_nr_irqs = nr_irqs;
  ath79_pci_irq_map = map;
}

int ath79_pci_map_irq(const pci_dev *dev, u8 slot, u8 pin) {
  if (!ath79_pci_nr_irqs || !ath79_pci_irq_map) {
    if (soc_is_ar71xx()) {
      ath79_pci_set_irq_map(3, ar71xx_pci_irq_map);
    } else if (soc_is_ar724x() || ath79_soc_type == ATH79_SOC_AR9342 || ath79_soc_type == ATH79_SOC_AR9344 ||
               soc_is_qca953x()) {
      ath79_pci_set_irq_map(1, ar724x_pci_irq_map);
    } else if (soc_is_qca955x() || soc_is_qca956x()) {
      ath79_pci_set_irq_map(2, qca955x_pci_irq_map);
    } else {
      // No map is stored on this path, so the next call tries the selection again.
      printk(KERN_CRIT "pci %s: invalid irq map\n", pci_name(dev));
      return -1;
    }
  }
  const ath79_pci_irq *entry = nullptr;
  for (unsigned i = 0; i < ath79_pci_nr_irqs; i++) {
    const ath79_pci_irq *e = &ath79_pci_irq_map[i];
    // Bus, slot and pin must all match, and the first such row wins. With the AR71xx map, bus 0,
    // slot 18, pin 1 gives 41, while pin 2 finds nothing and gives -1.
    if (e->bus == dev->bus->number && e->slot == slot && e->pin == pin) {
      entry = e;
      break;
    }
  }
  // A negative number in a matching row is passed back unchanged; a missing row gives -1.
  if (!entry || entry->irq < 0) {
    printk(KERN_CRIT "pci %s: no irq found for pin %u\n", pci_name(dev), (unsigned)pin);
    return entry ? entry->irq : -1;
  }
  printk(KERN_INFO "pci %s: using irq %d for pin %u\n", pci_name(dev), entry->irq, (unsigned)pin);
  return entry->irq;
}

void ath79_pci_set_plat_dev_init(int (*func)(pci_dev *dev)) { ath79_pci_plat_dev_init_hook = func; }

int ath79_pci_plat_dev_init(pci_dev *dev) {
  return ath79_pci_plat_dev_init_hook ? ath79_pci_plat_dev_init_hook(dev) : 0;
}

int ath79_register_pci_ar724x(int id, unsigned long cfg_base, unsigned long ctrl_base, unsigned long crp_base,
                              unsigned long mem_base, unsigned long mem_size, unsigned long io_base, int irq) {
  // One set per controller, kept for the life of the system.
  static resource res[2][6];
  // Ids -1 and 0 share the first set, so two controllers need ids 0 and 1 to keep their resources
  // apart.
  resource *r = res[id > 0 ? 1 : 0];
  r[0] = {(resource_size_t)cfg_base, (resource_size_t)(cfg_base + 0x1000 - 1), "cfg_base", IORESOURCE_MEM,
          nullptr, nullptr, nullptr};
  r[1] = {(resource_size_t)ctrl_base, (resource_size_t)(ctrl_base + 0x100 - 1), "ctrl_base", IORESOURCE_MEM,
          nullptr, nullptr, nullptr};
  r[2] = {(resource_size_t)irq, (resource_size_t)irq, nullptr, IORESOURCE_IRQ, nullptr, nullptr, nullptr};
  // Resource ends are inclusive, hence the - 1: base 0x10000000 with size 0x4000000 ends at
  // 0x13ffffff.
  r[3] = {(resource_size_t)mem_base, (resource_size_t)(mem_base + mem_size - 1), "mem_base", IORESOURCE_MEM,
          nullptr, nullptr, nullptr};
  r[4] = {(resource_size_t)io_base, (resource_size_t)io_base, "io_base", IORESOURCE_IO, nullptr, nullptr, nullptr};
  r[5] = {(resource_size_t)crp_base, (resource_size_t)(crp_base + 0x1000 - 1), "crp_base", IORESOURCE_MEM,
          nullptr, nullptr, nullptr};
  platform_device_info info = {nullptr, nullptr, "ar724x-pci", id, r, 6, nullptr, 0, 0};
  platform_device *pdev = platform_device_register_full(&info);
  if (IS_ERR_OR_NULL(pdev)) {
    printk(KERN_ERR "unable to register PCI controller device\n");
    return -ENODEV;
  }
  return 0;
}

int ath79_add_pci_controller() {
  if (soc_is_ar71xx()) {
    // The result is held back so that the swizzle functions are installed whether or not
    // registration succeeded.
    int err = ath79_register_pci_ar71xx();
    swizzle_b = ath79_ar71xx_swizzle_b;
    swizzle_w = ath79_ar71xx_swizzle_w;
    return err;
  }
  if (soc_is_ar724x())
    return ath79_register_pci_ar724x(-1, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 0x4000000, 0, 2);
  if (ath79_soc_type == ATH79_SOC_AR9342 || ath79_soc_type == ATH79_SOC_AR9344) {
    u32 bootstrap = *(volatile u32 *)(uintptr_t)(ath79_reset_base + 0xb0);
    // With bit 6 of the bootstrap register clear, nothing is registered.
    if (!(bootstrap & (1u << 6))) return -ENODEV;
    return ath79_register_pci_ar724x(-1, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 0x4000000, 0, 46);
  }
  if (soc_is_qca953x())
    return ath79_register_pci_ar724x(0, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 0x2000000, 0, 46);
  if (ath79_soc_type == ATH79_SOC_QCA9558) {
    // The first window ends at 0x11ffffff, just below the second's 0x12000000. If the first
    // registration fails the second is not tried; if the second fails, the first stays registered
    // although an error is returned.
    int err = ath79_register_pci_ar724x(0, 0x14000000, 0x180f0000, 0x180c0000, 0x10000000, 0x2000000, 0, 46);
    if (err) return err;
    return ath79_register_pci_ar724x(1, 0x16000000, 0x18280000, 0x18250000, 0x12000000, 0x2000000, 1, 50);
  }
  if (soc_is_qca956x() && ath79_soc_type == ATH79_SOC_QCA956X)
    return ath79_register_pci_ar724x(0, 0x16000000, 0x18280000, 0x18250000, 0x12000000, 0x2000000, 1, 50);
  return -ENODEV;
}
