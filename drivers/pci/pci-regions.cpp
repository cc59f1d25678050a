// Region claims on behalf of drivers, BAR mappings, and the
// "resource_alignment" parameter that forces chosen functions' memory BARs
// to a larger alignment.
#include <veska/pci.h>

#include <veska/bug.h>
#include <veska/ctype.h>
#include <veska/printk.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/io.h>

#include "pci.h"
#include "pci_regs.h"

namespace {

// Claims the port and memory ranges behind a device's BARs, maps memory BARs, and enlarges the
// memory BARs of devices named in a text parameter. The claiming calls end in
// __pci_request_region, with the group forms passing a bit mask of BARs and undoing their work on
// failure. Releasing recomputes the range from the device's resource table, so start, length and
// flags must stay as they were at claim time. The alignment part shares one text buffer under
// resource_alignment_lock: pci_set_resource_alignment_param fills it, and
// pci_reassigndev_resource_alignment has it parsed afresh for the device it is given.
constexpr size_t RESOURCE_ALIGNMENT_PARAM_SIZE = 4096;
char resource_alignment_param[RESOURCE_ALIGNMENT_PARAM_SIZE];
constinit DEFINE_SPINLOCK(resource_alignment_lock);

int __pci_request_region(pci_dev *pdev, int bar, const char *res_name, int exclusive) {
  // A BAR of length zero has nothing to claim and counts as success, so a caller may ask for all
  // six without checking which exist.
  if (pci_resource_len(pdev, bar) == 0) return 0;
  resource *r = &pdev->resource[bar];
  // Exclusivity reaches only the memory branch; a port range is requested the same way for either
  // value of `exclusive`.
  if (r->flags & IORESOURCE_IO) {
    if (!request_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name)) goto err_out;
  } else if (r->flags & IORESOURCE_MEM) {
    if (!__request_region(&iomem_resource, pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name,
                          exclusive ? (int)IORESOURCE_EXCLUSIVE : 0))
      goto err_out;
  }
  pci_devres_mark_region(pdev, bar, true);
  return 0;
err_out:
  dev_warn(&pdev->dev, "BAR %d: can't reserve %pR\n", bar, r);
  return -EBUSY;
}

// All or nothing: with bars 0b1011 and a failure at BAR 3, BARs 1 and 0 are released again. The
// pre-decrement skips the failing BAR, which was never claimed.
int __pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name, int excl) {
  for (int i = 0; i < 6; i++) {
    if (!(bars & (1 << i))) continue;
    if (__pci_request_region(pdev, i, res_name, excl)) {
      while (--i >= 0)
        if (bars & (1 << i)) pci_release_region(pdev, i);
      return -EBUSY;
    }
  }
  return 0;
}

// Reads "[order@]" then a function address; advances *p. 0 when the entry
// names `dev`, 1 when it names another, -1 on text it cannot parse.
int parse_entry(const char **p, int *order) {
  const char *s = *p;
  *order = -1;
  if (isdigit(*s)) {
    // Digits are an order only if '@' follows them; otherwise they are the start of the address
    // and must be left unread. "12@01:00.0" gives order 12 and leaves "01:00.0", while "01:00.0"
    // keeps order -1 and moves nothing.
    const char *t = s;
    int v = 0;
    while (isdigit(*t)) v = v * 10 + (*t++ - '0');
    if (*t == '@') {
      *order = v;
      s = t + 1;
    }
  }
  *p = s;
  return 0;
}

bool parse_hex(const char **p, unsigned *out) {
  const char *s = *p;
  unsigned v = 0;
  int n = 0;
  while (isxdigit(*s)) {
    v = v * 16 + (unsigned)(isdigit(*s) ? *s - '0' : (tolower(*s) - 'a' + 10));
    s++;
    n++;
  }
  // With no hex digit at the start, neither *p nor *out is touched.
  if (!n) return false;
  *out = v;
  *p = s;
  return true;
}

// domain:bus:slot.fn or bus:slot.fn.
bool parse_address(const char **p, unsigned *seg, unsigned *bus, unsigned *slot, unsigned *func) {
  const char *s = *p;
  unsigned a, b, c, d;
  if (parse_hex(&s, &a) && *s == ':' && (s++, parse_hex(&s, &b)) && *s == ':' && (s++, parse_hex(&s, &c)) &&
      *s == '.' && (s++, parse_hex(&s, &d))) {
    *seg = a, *bus = b, *slot = c, *func = d;
    *p = s;
    return true;
  }
  // The long form may have consumed text before failing, so the short form starts over. "01:00.0"
  // gets here because '.' stands where the second ':' was expected; its domain is then 0.
  s = *p;
  if (parse_hex(&s, &b) && *s == ':' && (s++, parse_hex(&s, &c)) && *s == '.' && (s++, parse_hex(&s, &d))) {
    *seg = 0, *bus = b, *slot = c, *func = d;
    *p = s;
    return true;
  }
  return false;
}

resource_size_t pci_specified_resource_alignment(pci_dev *dev) {
  resource_size_t align = 0;
  // Held for the whole parse, because p walks the shared buffer itself and not a copy.
  spin_lock_irqsave_guard g(&resource_alignment_lock);
  const char *p = resource_alignment_param;
  while (*p) {
    int order;
    parse_entry(&p, &order);
    unsigned seg, bus, slot, func;
    if (!parse_address(&p, &seg, &bus, &slot, &func)) {
      printk(KERN_ERR "PCI: Can't parse resource_alignment parameter: %s\n", p);
      // Text that cannot be parsed ends the search, so entries after it have no effect; a match
      // before it would already have left the loop.
      break;
    }
    if ((int)seg == pci_domain_nr(dev->bus) && bus == dev->bus->number && slot == PCI_SLOT(dev->devfn) &&
        func == PCI_FUNC(dev->devfn)) {
      // The order is a power of two in bytes: 16 gives 65536. Without one the alignment is 4096.
      align = order == -1 ? 4096 : (resource_size_t)1 << order;
      break;
    }
    if (*p != ';' && *p != ',') break;
    p++;
  }
  return align;
}

}  // namespace

int pci_request_region(pci_dev *pdev, int bar, const char *res_name) {
  return __pci_request_region(pdev, bar, res_name, 0);
}

int pci_request_region_exclusive(pci_dev *pdev, int bar, const char *res_name) {
  return __pci_request_region(pdev, bar, res_name, 1);
}

void pci_release_region(pci_dev *pdev, int bar) {
  if (pci_resource_len(pdev, bar) == 0) return;
  if (pci_resource_flags(pdev, bar) & IORESOURCE_IO)
    release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
  else if (pci_resource_flags(pdev, bar) & IORESOURCE_MEM)
    release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
  pci_devres_mark_region(pdev, bar, false);
}

int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name) {
  return __pci_request_selected_regions(pdev, bars, res_name, 0);
}

int pci_request_selected_regions_exclusive(pci_dev *pdev, int bars, const char *res_name) {
  return __pci_request_selected_regions(pdev, bars, res_name, 1);
}

void pci_release_selected_regions(pci_dev *pdev, int bars) {
  for (int i = 0; i < 6; i++)
    if (bars & (1 << i)) pci_release_region(pdev, i);
}

int pci_request_regions(pci_dev *pdev, const char *res_name) {
  // (1 << 6) - 1 is 0x3f, one bit for each of BARs 0 to 5.
  return pci_request_selected_regions(pdev, (1 << 6) - 1, res_name);
}

int pci_request_regions_exclusive(pci_dev *pdev, const char *res_name) {
  return pci_request_selected_regions_exclusive(pdev, (1 << 6) - 1, res_name);
}

void pci_release_regions(pci_dev *pdev) { pci_release_selected_regions(pdev, (1 << 6) - 1); }

void *pci_ioremap_bar(pci_dev *pdev, int bar) {
  resource *res = &pdev->resource[bar];
  // An unset resource holds only a size, with no bus address in start, so there is nothing valid
  // to map.
  if (!(res->flags & IORESOURCE_MEM) || (res->flags & IORESOURCE_UNSET)) {
    dev_warn(&pdev->dev, "can't ioremap BAR %d: %pR\n", bar, res);
    return nullptr;
  }
  return ioremap_nocache(res->start, (unsigned long)pci_resource_len(pdev, bar));
}

void *pci_ioremap_wc_bar(pci_dev *pdev, int bar) {
  if (WARN_ON(!(pci_resource_flags(pdev, bar) & IORESOURCE_MEM))) return nullptr;
  return ioremap_nocache(pci_resource_start(pdev, bar), (unsigned long)pci_resource_len(pdev, bar));
}

ssize_t pci_set_resource_alignment_param(const char *buf, size_t count) {
  // One byte is kept for the terminator, so at most 4095 characters are stored and a longer text
  // is cut. The value returned is this clamped count, even if a NUL in buf ends the copy sooner.
  if (count > RESOURCE_ALIGNMENT_PARAM_SIZE - 1) count = RESOURCE_ALIGNMENT_PARAM_SIZE - 1;
  spin_lock_irqsave_guard g(&resource_alignment_lock);
  size_t i = 0;
  for (; i < count && buf[i]; i++) resource_alignment_param[i] = buf[i];
  resource_alignment_param[i] = 0;
  return (ssize_t)count;
}

ssize_t pci_get_resource_alignment_param(char *buf, size_t size) {
  spin_lock_irqsave_guard g(&resource_alignment_lock);
  return snprintf(buf, size, "%s", resource_alignment_param);
}

void pci_reassigndev_resource_alignment(pci_dev *dev) {
  resource_size_t align = pci_specified_resource_alignment(dev);
  // Zero means no entry names this device, which is then left untouched.
  if (!align) return;
  if (dev->hdr_type == PCI_HEADER_TYPE_NORMAL && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST) {
    dev_warn(&dev->dev, "Can't reassign resources to host bridge.\n");
    return;
  }
  dev_info(&dev->dev, "Disabling memory decoding and releasing memory resources.\n");
  u16 command;
  pci_read_config_word(dev, PCI_COMMAND, &command);
  // Memory decoding goes off before the ranges are given up, so the device stops answering at
  // addresses about to be reassigned. Nothing here turns it on again.
  command &= ~PCI_COMMAND_MEMORY;
  pci_write_config_word(dev, PCI_COMMAND, command);
  for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
    resource *r = &dev->resource[i];
    if (!(r->flags & IORESOURCE_MEM)) continue;
    resource_size_t size = pci_resource_len(dev, i);
    // A BAR is naturally aligned to its size, so raising the size raises the alignment. With align
    // 65536, a 4096-byte BAR becomes 0 to 0xffff; one already as large as align keeps its size.
    if (size < align) {
      size = align;
      dev_info(&dev->dev, "Rounding up size of resource #%d to %#llx.\n", i, (unsigned long long)size);
    }
    r->flags |= IORESOURCE_UNSET;
    r->end = size - 1;
    r->start = 0;
  }
  if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE && (dev->class_ >> 8) == PCI_CLASS_BRIDGE_PCI) {
    for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
      resource *r = &dev->resource[i];
      if (!(r->flags & IORESOURCE_MEM)) continue;
      r->flags |= IORESOURCE_UNSET;
      // Bridge windows keep their length and lose only their address. The length has to be read
      // before start is cleared, since it is derived from both ends.
      r->end = pci_resource_len(dev, i) - 1;
      r->start = 0;
    }
    pci_bridge_disable_mem_windows(dev);
  }
}
