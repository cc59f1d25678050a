// Managed register mappings and port maps. Image only: the mappings come
// from the architecture.
#if !defined(VESKA_HOST)
#include <veska/devm_io.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/iomap.h>
#include <veska/pci.h>
#include <mips/io.h>

namespace {

// The record stores only the mapped address, so res is a pointer to that pointer and is
// dereferenced once.
void devm_ioremap_release(device *, void *res) { iounmap(*(void **)res); }
void devm_ioport_map_release(device *, void *res) { ioport_unmap(*(void **)res); }
// Serves both memory and port records: the release function passed along with it tells the two
// kinds apart.
int devm_ioremap_match(device *, void *res, void *match_data) { return *(void **)res == match_data; }

constexpr int PCIM_IOMAP_MAX = 6;

// The mappings of a managed PCI function's BARs 0-5, one record per device.
struct pcim_iomap_devres {
  // Indexed by BAR number; a null slot means the BAR is not mapped through this table.
  void *table[PCIM_IOMAP_MAX];
};

void pcim_iomap_release(device *gendev, void *res) {
  pci_dev *dev = to_pci_dev(gendev);
  auto *this_ = (pcim_iomap_devres *)res;
  for (int i = 0; i < PCIM_IOMAP_MAX; i++)
    if (this_->table[i]) pci_iounmap(dev, this_->table[i]);
}

}  // namespace

void *devm_ioremap(device *dev, resource_size_t offset, resource_size_t size) {
  // The record is allocated before the mapping is made, so running out of memory here leaves
  // nothing to unmap.
  void **ptr = (void **)devres_alloc(devm_ioremap_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  void *addr = ioremap(offset, size);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

// This processor has no write-combining mapping: all three are uncached.
void *devm_ioremap_nocache(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}
void *devm_ioremap_wc(device *dev, resource_size_t offset, resource_size_t size) {
  return devm_ioremap(dev, offset, size);
}

void devm_iounmap(device *dev, void *addr) {
  // Dropping the record keeps devm_ioremap_release from unmapping the address a second time later.
  // If no record matches, this warns and the unmapping still goes ahead.
  WARN_ON(devres_destroy(dev, devm_ioremap_release, devm_ioremap_match, addr));
  iounmap(addr);
}

void *devm_ioport_map(device *dev, unsigned long port, unsigned int nr) {
  void **ptr = (void **)devres_alloc(devm_ioport_map_release, sizeof(*ptr), GFP_KERNEL);
  if (!ptr) return nullptr;
  void *addr = ioport_map(port, nr);
  if (addr) {
    *ptr = addr;
    devres_add(dev, ptr);
  } else {
    devres_free(ptr);
  }
  return addr;
}

void devm_ioport_unmap(device *dev, void *addr) {
  ioport_unmap(addr);
  WARN_ON(devres_destroy(dev, devm_ioport_map_release, devm_ioremap_match, addr));
}

// Failures come back as ERR_PTR codes, never as null, so callers must test with IS_ERR;
// devm_ioremap itself reports failure as null.
void *devm_ioremap_resource(device *dev, resource *res) {
  BUG_ON(!dev);
  if (!res || (res->flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM) {
    dev_err(dev, "invalid resource\n");
    return ERR_PTR(-EINVAL);
  }
  resource_size_t size = resource_size(res);
  const char *name = res->name ? res->name : dev_name(dev);
  if (!devm_request_mem_region(dev, res->start, size, name)) {
    dev_err(dev, "can't request region for resource %pR\n", res);
    return ERR_PTR(-EBUSY);
  }
  void *dest_ptr = devm_ioremap(dev, res->start, size);
  if (!dest_ptr) {
    dev_err(dev, "ioremap failed for resource %pR\n", res);
    // Gives the region back so that a failed call does not leave the range claimed until the
    // device goes away.
    devm_release_mem_region(dev, res->start, size);
    return ERR_PTR(-ENOMEM);
  }
  return dest_ptr;
}

// Finds the device's table or creates it on first use. The result points into the managed record
// itself, so writes through it are what pcim_iomap_release later sees.
void **pcim_iomap_table(pci_dev *pdev) {
  auto *dr = (pcim_iomap_devres *)devres_find(&pdev->dev, pcim_iomap_release, nullptr, nullptr);
  if (dr) return dr->table;
  auto *new_dr = (pcim_iomap_devres *)devres_alloc(pcim_iomap_release, sizeof(pcim_iomap_devres), GFP_KERNEL);
  if (!new_dr) return nullptr;
  // Another caller may have added a table meanwhile: that one is kept.
  dr = (pcim_iomap_devres *)devres_get(&pdev->dev, new_dr, nullptr, nullptr);
  return dr->table;
}

// A BAR that is already mapped gives null, not its existing address; that address has to be read
// from pcim_iomap_table.
void *pcim_iomap(pci_dev *pdev, int bar, unsigned long maxlen) {
  BUG_ON(bar >= PCIM_IOMAP_MAX);
  void **tbl = pcim_iomap_table(pdev);
  if (!tbl || tbl[bar]) return nullptr;  // no table, or the BAR is taken
  // A failed mapping stores null, which leaves the slot free for another try.
  tbl[bar] = pci_iomap(pdev, bar, maxlen);
  return tbl[bar];
}

void pcim_iounmap(pci_dev *pdev, void *addr) {
  pci_iounmap(pdev, addr);
  void **tbl = pcim_iomap_table(pdev);
  BUG_ON(!tbl);
  for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
    if (tbl[i] == addr) {
      // Clearing the slot stops pcim_iomap_release from unmapping the address again. An address
      // found in no slot falls through to the warning.
      tbl[i] = nullptr;
      return;
    }
  }
  WARN_ON(1);
}

// Bit i of mask selects BAR i. Either every selected BAR ends up requested and mapped, or the ones
// done so far are undone and an error is returned.
int pcim_iomap_regions(pci_dev *pdev, int mask, const char *name) {
  void **iomap = pcim_iomap_table(pdev);
  if (!iomap) return -ENOMEM;
  int i, rc = 0;
  for (i = 0; i < PCI_NUM_RESOURCES; i++) {
    if (!(mask & (1 << i))) continue;
    if (!pci_resource_len(pdev, i)) {
      rc = -EINVAL;
      break;
    }
    rc = pci_request_region(pdev, i, name);
    if (rc) break;
    if (!pcim_iomap(pdev, i, 0)) {
      // The rollback below starts under i, so the region just requested for this BAR has to be
      // released here.
      pci_release_region(pdev, i);
      rc = -ENOMEM;
      break;
    }
  }
  if (!rc) return 0;
  // i still names the BAR that failed. With mask 0x5 and a failure at BAR 2, the loop skips BAR 1,
  // then unmaps and releases BAR 0.
  while (--i >= 0) {
    if (!(mask & (1 << i))) continue;
    pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
  return rc;
}

int pcim_iomap_regions_request_all(pci_dev *pdev, int mask, const char *name) {
  // The BARs outside mask are requested but not mapped: mask 0x05 gives 0x3a, which is BARs 1, 3,
  // 4 and 5.
  int request_mask = ((1 << 6) - 1) & ~mask;
  int rc = pci_request_selected_regions(pdev, request_mask, name);
  if (rc) return rc;
  rc = pcim_iomap_regions(pdev, mask, name);
  // pcim_iomap_regions has already undone its own BARs, so only the unmapped ones remain to be
  // released.
  if (rc) pci_release_selected_regions(pdev, request_mask);
  return rc;
}

void pcim_iounmap_regions(pci_dev *pdev, int mask) {
  void **iomap = pcim_iomap_table(pdev);
  if (!iomap) return;
  for (int i = 0; i < PCIM_IOMAP_MAX; i++) {
    if (!(mask & (1 << i))) continue;
    // A selected BAR may have been unmapped earlier; its region is still released.
    if (iomap[i]) pcim_iounmap(pdev, iomap[i]);
    pci_release_region(pdev, i);
  }
}

// count is in 32-bit words, not bytes. The volatile destination keeps the compiler from merging,
// dropping or reordering the stores.
void __iowrite32_copy(void *to, const void *from, size_t count) {
  volatile u32 *dst = (volatile u32 *)to;
  const u32 *src = (const u32 *)from;
  const u32 *end = src + count;
  while (src < end) *dst++ = *src++;
}

// Each 64-bit unit reaches the device as two 32-bit stores, so a count of 3 becomes 6 words.
void __iowrite64_copy(void *to, const void *from, size_t count) { __iowrite32_copy(to, from, count * 2); }
#endif
