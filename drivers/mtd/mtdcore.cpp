// The MTD registry: numbers, class devices, /proc/mtd, the users told of
// each device, references, the root-device choice and the checked
// wrappers every access from above goes through.
#include <veska/module.h>
#include <veska/backing-dev.h>
#include <veska/bug.h>
#include <veska/cdev.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/idr.h>
#include <mips/page.h>
#include <veska/init.h>
#include <veska/kdev_t.h>
#include <veska/kstrtox.h>
#include <veska/mtd.h>
#include <veska/proc_fs.h>
#include <veska/reboot.h>
#include <veska/root_dev.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "mtdcore.h"

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "drivers/mtd/mtdcore"

DEFINE_MUTEX(mtd_table_mutex);
backing_dev mtd_bdi = {};
class_ *mtd_class;

namespace {

// Index → record, lowest free index first. Guarded by mtd_table_mutex.
DEFINE_IDR(mtd_idr);
// Newest first. Guarded by mtd_table_mutex.
constinit list_head mtd_notifiers = LIST_HEAD_INIT(mtd_notifiers);

bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

const char *const type_names[] = {"absent", "ram", "rom", "nor", "nand", "unknown", "dataflash", "ubi", "mlc-nand"};

ssize_t type_show(device *dev, device_attribute *, char *buf) {
  u8 t = dev_to_mtd(dev)->type;
  return snprintf(buf, PAGE_SIZE, "%s\n", t < ARRAY_SIZE(type_names) ? type_names[t] : "unknown");
}
ssize_t flags_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "0x%lx\n", (unsigned long)dev_to_mtd(dev)->flags);
}
ssize_t size_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)dev_to_mtd(dev)->size);
}
ssize_t erasesize_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)dev_to_mtd(dev)->erasesize);
}
ssize_t writesize_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)dev_to_mtd(dev)->writesize);
}
ssize_t subpagesize_show(device *dev, device_attribute *, char *buf) {
  const mtd_device *mtd = dev_to_mtd(dev);
  return snprintf(buf, PAGE_SIZE, "%u\n", mtd->writesize >> mtd->subpage_sft);
}
ssize_t oobsize_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%lu\n", (unsigned long)dev_to_mtd(dev)->oobsize);
}
ssize_t numeraseregions_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned)dev_to_mtd(dev)->numeraseregions);
}
ssize_t name_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%s\n", dev_to_mtd(dev)->name);
}
ssize_t ecc_strength_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->ecc_strength);
}
ssize_t ecc_step_size_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->ecc_step_size);
}
ssize_t corrected_bits_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->ecc_stats.corrected);
}
ssize_t ecc_failures_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->ecc_stats.failed);
}
ssize_t bad_blocks_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->ecc_stats.badblocks);
}
ssize_t bbt_blocks_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->ecc_stats.bbtblocks);
}
ssize_t bitflip_threshold_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%u\n", dev_to_mtd(dev)->bitflip_threshold);
}
ssize_t bitflip_threshold_store(device *dev, device_attribute *, const char *buf, size_t count) {
  unsigned v;
  int err = kstrtouint(buf, 0, &v);
  if (err) return err;
  dev_to_mtd(dev)->bitflip_threshold = v;
  return (ssize_t)count;
}

#define MTD_ATTR_RO(n) constinit device_attribute dev_attr_##n = {{#n, 0444}, n##_show, nullptr}
MTD_ATTR_RO(type);
MTD_ATTR_RO(flags);
MTD_ATTR_RO(size);
MTD_ATTR_RO(erasesize);
MTD_ATTR_RO(writesize);
MTD_ATTR_RO(subpagesize);
MTD_ATTR_RO(oobsize);
MTD_ATTR_RO(numeraseregions);
MTD_ATTR_RO(name);
MTD_ATTR_RO(ecc_strength);
MTD_ATTR_RO(ecc_step_size);
MTD_ATTR_RO(corrected_bits);
MTD_ATTR_RO(ecc_failures);
MTD_ATTR_RO(bad_blocks);
MTD_ATTR_RO(bbt_blocks);
constinit device_attribute dev_attr_bitflip_threshold = {{"bitflip_threshold", 0644}, bitflip_threshold_show,
                                                         bitflip_threshold_store};

constinit attribute *mtd_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_flags.attr,         &dev_attr_size.attr,
    &dev_attr_erasesize.attr,      &dev_attr_writesize.attr,     &dev_attr_subpagesize.attr,
    &dev_attr_oobsize.attr,        &dev_attr_numeraseregions.attr, &dev_attr_name.attr,
    &dev_attr_ecc_strength.attr,   &dev_attr_ecc_step_size.attr, &dev_attr_corrected_bits.attr,
    &dev_attr_ecc_failures.attr,   &dev_attr_bad_blocks.attr,    &dev_attr_bbt_blocks.attr,
    &dev_attr_bitflip_threshold.attr, nullptr};
constinit attribute_group mtd_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                       .attrs = mtd_attrs, .bin_attrs = nullptr};
constinit const attribute_group *mtd_groups[] = {&mtd_group, nullptr};

// The read-only twin goes with its device.
void mtd_release(device *dev) {
  mtd_device *mtd = dev_to_mtd(dev);
  device_destroy(mtd_class, MKDEV(MTD_CHAR_MAJOR, (unsigned)mtd->index * 2 + 1));
}

constinit const device_type mtd_devtype = {
    .name = "mtd", .groups = mtd_groups, .uevent = nullptr, .devnode = nullptr, .release = mtd_release, .pm = nullptr};

int mtd_reboot_notify(notifier_block *nb, unsigned long, void *) {
  mtd_device *mtd = container_of(nb, mtd_device, reboot_notifier);
  mtd->reboot(mtd);
  return NOTIFY_DONE;
}

// Range check of the wrappers, in 64-bit arithmetic.
inline bool out_of_range(const mtd_device *mtd, loff_t ofs, u64 len) {
  return ofs < 0 || (u64)ofs >= mtd->size || len > mtd->size - (u64)ofs;
}

// A read's result: an error, or the most bit flips corrected in one ECC step.
inline int bitflip_rule(const mtd_device *mtd, int ret) {
  if (ret < 0) return ret;
  if (mtd->ecc_strength == 0) return 0;
  return (unsigned)ret >= mtd->bitflip_threshold ? -EUCLEAN : 0;
}

int mtd_proc_show(seq_file *m, void *) {
  seq_puts(m, "dev:    size   erasesize  name\n");
  mutex_guard g(&mtd_table_mutex);
  mtd_device *mtd;
  mtd_for_each_device(mtd) {
    seq_printf(m, "mtd%d: %8.8llx %8.8x \"%s\"\n", mtd->index, (unsigned long long)mtd->size, mtd->erasesize,
               mtd->name);
  }
  return 0;
}
int mtd_proc_open(inode *, file *f) { return single_open(f, mtd_proc_show, nullptr); }
constinit const file_operations mtd_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mtd_proc_open,
    .release = single_release,
};

}  // namespace

int mtd_device_add(mtd_device *mtd) {
  // A once-only warning of its own: the same message from the parse-register
  // path keeps its own once-flag.
  static bool warned;
  if (mtd->backing) {
    if (!warned) {
      warned = true;
      WARN(true, "MTD already registered\n");
    }
    return -EEXIST;
  }
  mtd->backing = &mtd_bdi;
  BUG_ON(mtd->writesize == 0);
  {
    mutex_guard g(&mtd_table_mutex);
    int i = idr_alloc(&mtd_idr, mtd, 0, 0, GFP_KERNEL);
    if (i < 0) {
      mtd->backing = nullptr;
      return i;
    }
    mtd->index = i;
    mtd->usecount = 0;
    if (mtd->bitflip_threshold == 0) mtd->bitflip_threshold = mtd->ecc_strength;
    if (mtd->erasesize && ((mtd->erasesize & (mtd->erasesize - 1)) == 0)) mtd->erasesize_shift = (u32)ffs((int)mtd->erasesize) - 1;
    else mtd->erasesize_shift = 0;
    if (((mtd->writesize & (mtd->writesize - 1)) == 0)) mtd->writesize_shift = (u32)ffs((int)mtd->writesize) - 1;
    else mtd->writesize_shift = 0;
    mtd->erasesize_mask = (1U << mtd->erasesize_shift) - 1;
    mtd->writesize_mask = (1U << mtd->writesize_shift) - 1;

    if ((mtd->flags & MTD_FLAG_WRITEABLE) && (mtd->flags & MTD_FLAG_POWERUP_LOCK)) {
      int err = mtd_unlock(mtd, 0, mtd->size);
      if (err && err != -EOPNOTSUPP) pr_warn("%s: unlock failed, writes may not work\n", mtd->name);
    }

    device *parent = mtd->dev.parent;
    memset(&mtd->dev, 0, sizeof mtd->dev);
    mtd->dev.parent = parent;
    mtd->dev.type = &mtd_devtype;
    mtd->dev.class_ = mtd_class;
    mtd->dev.devt = MKDEV(MTD_CHAR_MAJOR, (unsigned)i * 2);
    dev_set_drvdata(&mtd->dev, mtd);
    int err = dev_set_name(&mtd->dev, "mtd%d", i);
    if (!err) err = device_register(&mtd->dev);
    if (err) {
      // The name (if any) goes with the reference the failed registration left.
      if (mtd->dev.kobj.name) put_device(&mtd->dev);
      idr_remove(&mtd_idr, i);
      mtd->backing = nullptr;
      return err;
    }
    device *ro = device_create(mtd_class, parent, MKDEV(MTD_CHAR_MAJOR, (unsigned)i * 2 + 1), nullptr,
                               "mtd%dro", i);
    (void)ro;

    mtd_user_notifier *n;
    list_for_each_entry(n, &mtd_notifiers, list) n->add(mtd);
  }
  if (strcmp(mtd->name, "rootfs") == 0 && root_device_number == 0) {
    pr_notice("mtd: device %d (%s) set to be root filesystem\n", mtd->index, mtd->name);
    root_device_number = MKDEV(MTD_BLOCK_MAJOR, (unsigned)mtd->index);
  }
  return 0;
}

int mtd_device_remove(mtd_device *mtd) {
  mutex_guard g(&mtd_table_mutex);
  if (idr_find(&mtd_idr, mtd->index) != mtd) return -ENODEV;
  mtd_user_notifier *n;
  list_for_each_entry(n, &mtd_notifiers, list) n->remove(mtd);
  if (mtd->usecount) {
    pr_notice("Removing MTD device #%d (%s) with use count %d\n", mtd->index, mtd->name, mtd->usecount);
    return -EBUSY;
  }
  device_unregister(&mtd->dev);
  idr_remove(&mtd_idr, mtd->index);
  return 0;
}

int mtd_device_parse_register(mtd_device *mtd, const char *const *types, mtd_parser_hints *hints,
                              const mtd_part_spec *parts, int nr_parts) {
  if (device *parent = mtd->dev.parent) {
    if (!mtd->owner && parent->driver) mtd->owner = parent->driver->owner;
    if (!mtd->name) mtd->name = dev_name(parent);
  }
  const mtd_part_spec *found = nullptr;
  int ret = mtd_parse_partitions(mtd, types, &found, hints);
  int err;
  if (ret > 0) {
    err = mtd_partitions_create(mtd, found, ret);
  } else {
    bool copy_failed = false;
    err = 0;
    if (nr_parts > 0 && parts) {
      auto *copy = static_cast<mtd_part_spec *>(kmalloc(sizeof *parts * (size_t)nr_parts, GFP_KERNEL));
      if (copy) {
        memcpy(copy, parts, sizeof *parts * (size_t)nr_parts);
        err = mtd_partitions_create(mtd, copy, nr_parts);
        kfree(copy);
      } else {
        copy_failed = true;
        ret = -ENOMEM;
      }
    }
    if (!(nr_parts > 0 && parts) || copy_failed) {
      if (ret < 0) pr_info("mtd: failed to find partitions; one or more parsers reports errors (%d)\n", ret);
      err = mtd_device_add(mtd);
    }
  }
  kfree(found);
  if (!err && mtd->reboot) {
    static bool warned;
    if (mtd->reboot_notifier.notifier_call) {
      if (!warned) {
        warned = true;
        WARN(true, "MTD already registered\n");
      }
    } else {
      mtd->reboot_notifier.notifier_call = mtd_reboot_notify;
      (void)register_reboot_notifier(&mtd->reboot_notifier);
    }
  }
  return err;
}

int mtd_device_unregister(mtd_device *master) {
  if (master->reboot && master->reboot_notifier.notifier_call) {
    (void)unregister_reboot_notifier(&master->reboot_notifier);
    master->reboot_notifier.notifier_call = nullptr;
  }
  int err = mtd_partitions_remove(master);
  if (err) return err;
  if (!device_is_registered(&master->dev)) return 0;
  return mtd_device_remove(master);
}

int __get_mtd_device(mtd_device *mtd) {
  if (!owner_get(mtd->owner)) return -ENODEV;
  if (mtd->get_device) {
    int err = mtd->get_device(mtd);
    if (err) {
      owner_put(mtd->owner);
      return err;
    }
  }
  mtd->usecount++;
  return 0;
}

mtd_device *get_mtd_device(mtd_device *mtd, int num) {
  mutex_guard g(&mtd_table_mutex);
  mtd_device *found = nullptr;
  if (num == -1) {
    mtd_device *other;
    mtd_for_each_device(other) {
      if (other == mtd) {
        found = other;
        break;
      }
    }
  } else if (num >= 0) {
    found = static_cast<mtd_device *>(idr_find(&mtd_idr, num));
    if (mtd && mtd != found) found = nullptr;
  }
  if (!found) return static_cast<mtd_device *>(ERR_PTR(-ENODEV));
  int err = __get_mtd_device(found);
  if (err) return static_cast<mtd_device *>(ERR_PTR(err));
  return found;
}

mtd_device *get_mtd_device_nm(const char *name) {
  mutex_guard g(&mtd_table_mutex);
  mtd_device *mtd;
  mtd_for_each_device(mtd) {
    if (strcmp(name, mtd->name) == 0) {
      int err = __get_mtd_device(mtd);
      if (err) return static_cast<mtd_device *>(ERR_PTR(err));
      return mtd;
    }
  }
  return static_cast<mtd_device *>(ERR_PTR(-ENODEV));
}

void __put_mtd_device(mtd_device *mtd) {
  --mtd->usecount;
  BUG_ON(mtd->usecount < 0);
  if (mtd->put_device) mtd->put_device(mtd);
  owner_put(mtd->owner);
}

void put_mtd_device(mtd_device *mtd) {
  mutex_guard g(&mtd_table_mutex);
  __put_mtd_device(mtd);
}

mtd_device *__mtd_next_device(int i) { return static_cast<mtd_device *>(idr_get_next(&mtd_idr, &i)); }

void register_mtd_user(mtd_user_notifier *n) {
  mutex_guard g(&mtd_table_mutex);
  list_add(&n->list, &mtd_notifiers);
  mtd_device *mtd;
  mtd_for_each_device(mtd) n->add(mtd);
}

int unregister_mtd_user(mtd_user_notifier *n) {
  mutex_guard g(&mtd_table_mutex);
  mtd_device *mtd;
  mtd_for_each_device(mtd) n->remove(mtd);
  list_del(&n->list);
  return 0;
}

// --- wrappers ------------------------------------------------------------------

int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (out_of_range(mtd, from, len)) return -EINVAL;
  if (!len) return 0;
  return bitflip_rule(mtd, mtd->read(mtd, from, len, retlen, buf));
}

int mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  *retlen = 0;
  if (out_of_range(mtd, to, len)) return -EINVAL;
  if (!mtd->write || !(mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  if (!len) return 0;
  return mtd->write(mtd, to, len, retlen, buf);
}

int mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  *retlen = 0;
  if (!mtd->panic_write) return -EOPNOTSUPP;
  if (out_of_range(mtd, to, len)) return -EINVAL;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  if (!len) return 0;
  return mtd->panic_write(mtd, to, len, retlen, buf);
}

int mtd_erase(mtd_device *mtd, mtd_erase_request *req) {
  if (req->addr >= mtd->size || req->len > mtd->size - req->addr) return -EINVAL;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  req->fail_addr = MTD_FAIL_ADDR_UNKNOWN;
  if (!req->len) {
    // Nothing reached the driver, so no partition offset is to be taken
    // back off the request: only the caller is told.
    req->state = MTD_ERASE_DONE;
    if (req->callback) req->callback(req);
    return 0;
  }
  return mtd->erase(mtd, req);
}

int mtd_point(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, u64 *phys) {
  *retlen = 0;
  *virt = nullptr;
  if (phys) *phys = 0;
  if (!mtd->point) return -EOPNOTSUPP;
  if (out_of_range(mtd, from, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->point(mtd, from, len, retlen, virt, phys);
}

int mtd_unpoint(mtd_device *mtd, loff_t from, size_t len) {
  if (!mtd->point) return -EOPNOTSUPP;
  if (out_of_range(mtd, from, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->unpoint(mtd, from, len);
}

unsigned long mtd_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset, unsigned long flags) {
  if (!mtd->get_unmapped_area) return (unsigned long)-EOPNOTSUPP;
  if (offset >= mtd->size || len > mtd->size - offset) return (unsigned long)-EINVAL;
  return mtd->get_unmapped_area(mtd, len, offset, flags);
}

int mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops) {
  ops->retlen = ops->oobretlen = 0;
  if (!mtd->read_oob) return -EOPNOTSUPP;
  return bitflip_rule(mtd, mtd->read_oob(mtd, from, ops));
}

int mtd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf) {
  if (!mtd->get_fact_prot_info) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->get_fact_prot_info(mtd, len, retlen, buf);
}

int mtd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (!mtd->read_fact_prot_reg) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->read_fact_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf) {
  if (!mtd->get_user_prot_info) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->get_user_prot_info(mtd, len, retlen, buf);
}

int mtd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  *retlen = 0;
  if (!mtd->read_user_prot_reg) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->read_user_prot_reg(mtd, from, len, retlen, buf);
}

int mtd_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  *retlen = 0;
  if (!mtd->write_user_prot_reg) return -EOPNOTSUPP;
  if (!len) return 0;
  int ret = mtd->write_user_prot_reg(mtd, to, len, retlen, buf);
  if (ret) return ret;
  // Nothing written means the area is full.
  return *retlen ? 0 : -ENOSPC;
}

int mtd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len) {
  if (!mtd->lock_user_prot_reg) return -EOPNOTSUPP;
  if (!len) return 0;
  return mtd->lock_user_prot_reg(mtd, from, len);
}

int mtd_lock(mtd_device *mtd, loff_t ofs, u64 len) {
  if (!mtd->lock) return -EOPNOTSUPP;
  if (out_of_range(mtd, ofs, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->lock(mtd, ofs, len);
}

int mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len) {
  if (!mtd->unlock) return -EOPNOTSUPP;
  if (out_of_range(mtd, ofs, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->unlock(mtd, ofs, len);
}

int mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len) {
  if (!mtd->is_locked) return -EOPNOTSUPP;
  if (out_of_range(mtd, ofs, len)) return -EINVAL;
  if (!len) return 0;
  return mtd->is_locked(mtd, ofs, len);
}

int mtd_block_isreserved(mtd_device *mtd, loff_t ofs) {
  if (ofs < 0 || (u64)ofs >= mtd->size) return -EINVAL;
  if (!mtd->block_isreserved) return 0;
  return mtd->block_isreserved(mtd, ofs);
}

int mtd_block_isbad(mtd_device *mtd, loff_t ofs) {
  if (ofs < 0 || (u64)ofs >= mtd->size) return -EINVAL;
  if (!mtd->block_isbad) return 0;
  return mtd->block_isbad(mtd, ofs);
}

int mtd_block_markbad(mtd_device *mtd, loff_t ofs) {
  if (!mtd->block_markbad) return -EOPNOTSUPP;
  if (ofs < 0 || (u64)ofs >= mtd->size) return -EINVAL;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  return mtd->block_markbad(mtd, ofs);
}

int mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen) {
  *retlen = 0;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  if (mtd->writev) return mtd->writev(mtd, vecs, count, to, retlen);
  size_t total = 0;
  int ret = 0;
  for (unsigned long i = 0; i < count; i++) {
    if (!vecs[i].iov_len) continue;
    size_t done;
    ret = mtd_write(mtd, to, vecs[i].iov_len, &done, static_cast<const u8 *>(vecs[i].iov_base));
    total += done;
    if (ret || done != vecs[i].iov_len) break;
    to += (loff_t)done;
  }
  *retlen = total;
  return ret;
}

void *mtd_kmalloc_up_to(const mtd_device *mtd, size_t *size) {
  constexpr size_t MAX_SIZE = 0x800000;
  size_t min_alloc = max((size_t)PAGE_SIZE, (size_t)mtd->writesize);
  if (*size > MAX_SIZE) *size = MAX_SIZE;
  while (*size > min_alloc) {
    void *p = kmalloc(*size, GFP_KERNEL | __GFP_NOWARN);
    if (p) return p;
    *size >>= 1;
    *size = (*size + mtd->writesize - 1) / mtd->writesize * mtd->writesize;
  }
  return kmalloc(*size, GFP_KERNEL);
}

namespace {
struct erase_waiter {
  waitqueue_head wq;
  bool done;
};
void erase_wait_callback(mtd_erase_request *req) {
  auto *w = reinterpret_cast<erase_waiter *>(req->priv);
  w->done = true;
  wake_up(&w->wq);
}
}  // namespace

int mtd_erase_wait(mtd_device *mtd, u64 addr, u64 len) {
  erase_waiter w;
  init_waitqueue_head(&w.wq);
  w.done = false;
  mtd_erase_request req = {};
  req.mtd = mtd;
  req.addr = addr;
  req.len = len;
  req.callback = erase_wait_callback;
  req.priv = reinterpret_cast<unsigned long>(&w);
  int err = mtd_erase(mtd, &req);
  if (err) return err;
  wait_event(w.wq, w.done || req.state == MTD_ERASE_DONE || req.state == MTD_ERASE_FAILED);
  return req.state == MTD_ERASE_FAILED ? -EIO : 0;
}

// --- start-up --------------------------------------------------------------------

namespace {
int init_mtd() {
  mtd_class = class_create(nullptr, "mtd");
  int err = 0;
  if (IS_ERR(mtd_class)) {
    err = (int)PTR_ERR(mtd_class);
    mtd_class = nullptr;
    pr_err("Error registering mtd class or bdi: %d\n", err);
    return err;
  }
  err = bdi_setup_and_register(&mtd_bdi, "mtd");
  if (err) {
    class_destroy(mtd_class);
    pr_err("Error registering mtd class or bdi: %d\n", err);
    return err;
  }
  if (!proc_create("mtd", 0444, nullptr, &mtd_proc_fops)) {
    bdi_destroy(&mtd_bdi);
    class_destroy(mtd_class);
    pr_err("Error registering mtd class or bdi: %d\n", -ENOMEM);
    return -ENOMEM;
  }
  err = mtdchar_init();
  if (err) {
    remove_proc_entry("mtd", nullptr);
    bdi_destroy(&mtd_bdi);
    class_destroy(mtd_class);
    pr_err("Error registering mtd class or bdi: %d\n", err);
    return err;
  }
  return 0;
}
}  // namespace

// Before every chip driver and parser, at whatever level they register.
fs_initcall_sync(init_mtd);
