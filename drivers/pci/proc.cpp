// The older view of PCI under /proc/bus/pci: "devices", one line per
// function, and one file per function holding its configuration space.
#include <veska/pci.h>

#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/slab.h>
#include <veska/init.h>
#include <veska/printk.h>
#include <veska/proc_fs.h>
#include <veska/read_write.h>
#include <veska/seq_file.h>
#include <veska/sprintf.h>
#include <veska/uaccess.h>

#include "pci.h"
#include "pci_regs.h"

namespace {

// Parent of the bus directories, and of the "devices" file. It stays null if pci_proc_init could
// not create it.
proc_dir_entry *proc_bus_pci_dir;
// Set once the directory exists; until then pci_proc_add_device refuses with -EACCES.
bool proc_initialized;

// The entry's data is the pci_dev that pci_proc_add_device handed to proc_create_data.
pci_dev *proc_dev(file *f) { return (pci_dev *)PDE_DATA(f->f_inode); }

loff_t proc_bus_pci_lseek(file *f, loff_t off, int whence) {
  return fixed_size_llseek(f, off, whence, proc_dev(f)->cfg_size);
}

// Stores a value's bytes low byte first, as configuration space holds them.
bool put_le(u32 buf, u32 val, int n) {
  // For val 0x1234 and n 2 this stores 0x34, then 0x12. The unchecked __put_user form relies on
  // the caller having passed access_ok for the range.
  for (int i = 0; i < n; i++)
    if (__put_user_u8((val >> (8 * i)) & 0xff, buf + i)) return false;
  return true;
}

// The inverse of put_le, with the same need for an earlier access_ok. On a fault val holds only
// the bytes fetched so far, so the caller must drop it.
bool get_le(u32 buf, u32 &val, int n) {
  val = 0;
  for (int i = 0; i < n; i++) {
    u32 b;
    if (__get_user_u8(b, buf + i)) return false;
    val |= (b & 0xff) << (8 * i);
  }
  return true;
}

ssize_t proc_bus_pci_read(file *f, char *ubuf, size_t nbytes, loff_t *ppos) {
  pci_dev *dev = proc_dev(f);
  unsigned int pos = (unsigned)*ppos;
  unsigned int size;
  // Reading beyond the standard header may disturb some devices.
  if (file_ns_capable(f, nullptr, CAP_SYS_ADMIN))
    size = (unsigned)dev->cfg_size;
  else if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
    size = 128;
  else
    size = 64;
  if (pos >= size) return 0;
  // Capping nbytes first keeps pos + nbytes from wrapping in the next test. With size 64, pos 60
  // and nbytes 100, it becomes 64, then 4.
  if (nbytes >= size) nbytes = size;
  if (pos + nbytes > size) nbytes = size - pos;
  unsigned cnt = (unsigned)nbytes;
  u32 buf = (u32)(uintptr_t)ubuf;
  if (!access_ok(buf, cnt)) return -EINVAL;
  // Moves one n-byte unit from configuration space to the user buffer and advances buf, pos and
  // cnt together. nbytes is left alone, as it is the return value.
  auto piece = [&](int n) -> bool {
    u32 val = 0;
    if (n == 1) {
      u8 v;
      pci_user_read_config_byte(dev, (int)pos, &v);
      val = v;
    } else if (n == 2) {
      u16 v;
      pci_user_read_config_word(dev, (int)pos, &v);
      val = v;
    } else {
      pci_user_read_config_dword(dev, (int)pos, &val);
    }
    if (!put_le(buf, val, n)) return false;
    buf += n;
    pos += n;
    cnt -= n;
    return true;
  };
  // Units are kept naturally aligned: a byte to reach an even offset, a word to reach a multiple
  // of four, then dwords, then the tail. From pos 1 with 7 bytes that is a byte at 1, a word at 2
  // and a dword at 4. When cnt is 2 or less the word step is skipped, but then the dword loop
  // cannot run either, and the tail handles the rest.
  if ((pos & 1) && cnt && !piece(1)) return -EFAULT;
  if ((pos & 3) && cnt > 2 && !piece(2)) return -EFAULT;
  while (cnt >= 4)
    if (!piece(4)) return -EFAULT;
  if (cnt >= 2 && !piece(2)) return -EFAULT;
  if (cnt && !piece(1)) return -EFAULT;
  *ppos = pos;
  return (ssize_t)nbytes;
}

ssize_t proc_bus_pci_write(file *f, const char *ubuf, size_t nbytes, loff_t *ppos) {
  pci_dev *dev = proc_dev(f);
  unsigned int pos = (unsigned)*ppos;
  // Unlike reading, writing covers the whole configuration space without a capability test here.
  unsigned int size = (unsigned)dev->cfg_size;
  if (pos >= size) return 0;
  if (nbytes >= size) nbytes = size;
  if (pos + nbytes > size) nbytes = size - pos;
  unsigned cnt = (unsigned)nbytes;
  u32 buf = (u32)(uintptr_t)ubuf;
  if (!access_ok(buf, cnt)) return -EINVAL;
  // The user bytes are fetched in full before the device is touched, so a fault leaves this unit
  // unwritten. Units written earlier in the same call stay written, though *ppos does not move.
  auto piece = [&](int n) -> bool {
    u32 val;
    if (!get_le(buf, val, n)) return false;
    if (n == 1)
      pci_user_write_config_byte(dev, (int)pos, (u8)val);
    else if (n == 2)
      pci_user_write_config_word(dev, (int)pos, (u16)val);
    else
      pci_user_write_config_dword(dev, (int)pos, val);
    buf += n;
    pos += n;
    cnt -= n;
    return true;
  };
  // Same alignment ladder as in proc_bus_pci_read; registers are written in ascending order.
  if ((pos & 1) && cnt && !piece(1)) return -EFAULT;
  if ((pos & 3) && cnt > 2 && !piece(2)) return -EFAULT;
  while (cnt >= 4)
    if (!piece(4)) return -EFAULT;
  if (cnt >= 2 && !piece(2)) return -EFAULT;
  if (cnt && !piece(1)) return -EFAULT;
  *ppos = pos;
  proc_set_size(dev->procent, dev->cfg_size);
  return (ssize_t)nbytes;
}

// What one open of a function file chose for its mappings.
struct pci_filp_private {
  u32 mmap_state;  // pci_mmap_io or pci_mmap_mem
  u32 write_combine;
};

int proc_bus_pci_open(inode *, file *f) {
  // Zeroed, so an mmap before any ioctl uses state value 0 and no write combining. Each open has
  // its own copy, freed in proc_bus_pci_release.
  auto *fpriv = (pci_filp_private *)kzalloc(sizeof(pci_filp_private), GFP_KERNEL);
  if (!fpriv) return -ENOMEM;
  f->private_data = fpriv;
  return 0;
}

int proc_bus_pci_release(inode *, file *f) {
  kfree(f->private_data);
  f->private_data = nullptr;
  return 0;
}

// The commands spell "PCI" in their top three bytes.
constexpr unsigned PCIIOC_BASE = 0x50434900, PCIIOC_CONTROLLER = PCIIOC_BASE, PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 1,
                   PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 2, PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 3;

// The mmap commands only record a choice for this open file; proc_bus_pci_mmap reads it later, so
// they must come before the mmap they are meant to affect.
long proc_bus_pci_ioctl(file *f, unsigned int cmd, unsigned long arg) {
  pci_dev *dev = proc_dev(f);
  auto *fpriv = (pci_filp_private *)f->private_data;
  switch (cmd) {
    case PCIIOC_CONTROLLER:
      return pci_domain_nr(dev->bus);
    case PCIIOC_MMAP_IS_IO:
      fpriv->mmap_state = pci_mmap_io;
      return 0;
    case PCIIOC_MMAP_IS_MEM:
      fpriv->mmap_state = pci_mmap_mem;
      return 0;
    case PCIIOC_WRITE_COMBINE:
      fpriv->write_combine = arg != 0;
      return 0;
  }
  return -EINVAL;
}

// The first BAR the mapping fits in, counted in absolute bus pages.
bool mmap_fits_a_bar(const pci_dev *dev, const vm_area_struct *vma) {
  unsigned long nr = vma_pages(vma);
  for (int i = 0; i <= PCI_STD_RESOURCE_END; i++) {
    resource_size_t len = pci_resource_len(dev, i);
    // An empty BAR has to be skipped, since len - 1 would wrap to a huge page count.
    if (!len) continue;
    unsigned long pages = (unsigned long)((len - 1) >> PAGE_SHIFT) + 1;
    unsigned long first = (unsigned long)(pci_resource_start(dev, i) >> PAGE_SHIFT);
    // With 4 KiB pages, a BAR at 0xfe000000 of length 0x4000 has first 0xfe000 and pages 4. Offset
    // 0xfe002 with nr 2 ends exactly at 0xfe004 and fits; nr 3 does not.
    if (vma->vm_pgoff >= first && vma->vm_pgoff < first + pages && vma->vm_pgoff + nr <= first + pages) return true;
  }
  return false;
}

int proc_bus_pci_mmap(file *f, vm_area_struct *vma) {
  pci_dev *dev = proc_dev(f);
  auto *fpriv = (pci_filp_private *)f->private_data;
  if (!capable(CAP_SYS_RAWIO)) return -EPERM;
  // The user supplies the page offset, so it must lie within one of this device's BARs before the
  // arch code maps it.
  if (!mmap_fits_a_bar(dev, vma)) return -ENODEV;
  int ret = pci_arch_mmap_range(dev, vma, (pci_mmap_state)fpriv->mmap_state, (int)fpriv->write_combine);
  return ret < 0 ? ret : 0;
}

constinit const file_operations proc_bus_pci_operations = {.owner = nullptr,
                                                           .llseek = proc_bus_pci_lseek,
                                                           .read = proc_bus_pci_read,
                                                           .write = proc_bus_pci_write,
                                                           .unlocked_ioctl = proc_bus_pci_ioctl,
                                                           .compat_ioctl = proc_bus_pci_ioctl,
                                                           .mmap = proc_bus_pci_mmap,
                                                           .open = proc_bus_pci_open,
                                                           .release = proc_bus_pci_release};

// --- "devices" ---------------------------------------------------------------------

void *pci_seq_start(seq_file *, loff_t *pos) {
  // Walks *pos devices in, so position 0 stops at the first. Breaking out keeps the reference on
  // dev, which pci_seq_next or pci_seq_stop later gives up. Past the last device dev is null,
  // which ends the sequence.
  pci_dev *dev = nullptr;
  loff_t n = *pos;
  for_each_pci_dev(dev) {
    if (!n--) break;
  }
  return dev;
}

void *pci_seq_next(seq_file *, void *v, loff_t *pos) {
  (*pos)++;
  return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, (pci_dev *)v);
}

void pci_seq_stop(seq_file *, void *v) { pci_dev_put((pci_dev *)v); }

int show_device(seq_file *m, void *v) {
  const pci_dev *dev = (const pci_dev *)v;
  seq_printf(m, "%02x%02x\t%04x%04x\t%x", dev->bus->number, dev->devfn, dev->vendor, dev->device, dev->irq);
  for (int i = 0; i < 7; i++) {
    const resource *r = &dev->resource[i];
    // The low four flag bits are merged into the address, as in a BAR register: start 0xe0000000
    // with low flags 8 prints e0000008.
    seq_printf(m, "\t%16llx", (unsigned long long)(r->start | (r->flags & 0xf)));
  }
  for (int i = 0; i < 7; i++) {
    const resource *r = &dev->resource[i];
    // end is inclusive, hence the + 1. An unset resource, with start and end both 0, prints 0
    // rather than 1.
    seq_printf(m, "\t%16llx", (unsigned long long)(r->start < r->end ? r->end - r->start + 1 : 0));
  }
  // Written even without a driver, so the last field is then empty but still present.
  seq_putc(m, '\t');
  const pci_driver *drv = pci_dev_driver(dev);
  if (drv) seq_printf(m, "%s", drv->name);
  seq_putc(m, '\n');
  return 0;
}

constinit const seq_operations proc_bus_pci_devices_op = {
    .start = pci_seq_start, .stop = pci_seq_stop, .next = pci_seq_next, .show = show_device};

int proc_bus_pci_dev_open(inode *, file *f) { return seq_open(f, &proc_bus_pci_devices_op); }

constinit const file_operations proc_bus_pci_dev_operations = {
    .owner = nullptr, .llseek = seq_lseek, .read = seq_read, .open = proc_bus_pci_dev_open, .release = seq_release};

int __init pci_proc_init() {
  proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
  if (!proc_bus_pci_dir) return 0;
  proc_create("devices", 0444, proc_bus_pci_dir, &proc_bus_pci_dev_operations);
  // Must precede the loop, or each pci_proc_add_device call would return -EACCES. The loop picks
  // up devices found before this point.
  proc_initialized = true;
  pci_dev *dev = nullptr;
  for_each_pci_dev(dev) pci_proc_add_device(dev);
  return 0;
}
device_initcall(pci_proc_init);

}  // namespace

int pci_proc_add_device(pci_dev *dev) {
  pci_bus *bus = dev->bus;
  if (!proc_initialized) return -EACCES;
  // The bus directory is made on the first device and shared by later ones. It stays if creating
  // the device file fails.
  if (!bus->procdir) {
    char name[16];
    if (pci_proc_domain(bus))
      snprintf(name, sizeof name, "%04x:%02x", pci_domain_nr(bus), bus->number);
    else
      snprintf(name, sizeof name, "%02x", bus->number);
    bus->procdir = proc_mkdir(name, proc_bus_pci_dir);
    if (!bus->procdir) return -ENOMEM;
  }
  char name[16];
  // devfn 0xfa is slot 0x1f, function 2, giving "1f.2".
  snprintf(name, sizeof name, "%02x.%x", PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn));
  proc_dir_entry *e = proc_create_data(name, 0644, bus->procdir, &proc_bus_pci_operations, dev);
  if (!e) return -ENOMEM;
  proc_set_size(e, dev->cfg_size);
  dev->procent = e;
  return 0;
}

int pci_proc_remove_device(pci_dev *dev) {
  proc_remove(dev->procent);
  dev->procent = nullptr;
  return 0;
}

int pci_proc_remove_bus(pci_bus *bus) {
  proc_remove(bus->procdir);
  // Cleared so that a later pci_proc_add_device on this bus makes a new directory instead of using
  // the removed one.
  bus->procdir = nullptr;
  return 0;
}
