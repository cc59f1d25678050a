// Partitions: records that forward every operation to their master chip
// at an offset, the parser registry, and the splitting by which "firmware"
// becomes "kernel" and "rootfs", and "rootfs" gives up "rootfs_data".
#include <veska/module.h>
#include <veska/bug.h>
#include <veska/device.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mtd.h>
#include <veska/mutex.h>
#include <veska/of.h>
#include <mips/page.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "mtdcore.h"

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "drivers/mtd/mtdpart"

bool mtd_rootfs_split_done;

namespace {

// The partitions lock: guards the partition list (newest first). Taken
// before mtd_table_mutex.
constinit DEFINE_MUTEX(mtd_partitions_mutex);
constinit list_head mtd_partitions = LIST_HEAD_INIT(mtd_partitions);
// Newest first; changed only at start-up (uniprocessor).
constinit list_head part_parsers = LIST_HEAD_INIT(part_parsers);

bool owner_get(module *m) { return !m || try_module_get(m); }
void owner_put(module *m) {
  if (m) module_put(m);
}

inline mtd_part_device *PART(mtd_device *mtd) { return container_of(mtd, mtd_part_device, mtd); }
inline const mtd_part_device *PART(const mtd_device *mtd) { return container_of(mtd, mtd_part_device, mtd); }

int part_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  mtd_part_device *part = PART(mtd);
  mtd_ecc_stats before = part->master->ecc_stats;
  int res = part->master->read(part->master, from + (loff_t)part->offset, len, retlen, buf);
  if (res == -EBADMSG) mtd->ecc_stats.failed += part->master->ecc_stats.failed - before.failed;
  else mtd->ecc_stats.corrected += part->master->ecc_stats.corrected - before.corrected;
  return res;
}

int part_point(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, u64 *phys) {
  mtd_part_device *part = PART(mtd);
  return part->master->point(part->master, from + (loff_t)part->offset, len, retlen, virt, phys);
}

int part_unpoint(mtd_device *mtd, loff_t from, size_t len) {
  mtd_part_device *part = PART(mtd);
  return part->master->unpoint(part->master, from + (loff_t)part->offset, len);
}

unsigned long part_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
                                     unsigned long flags) {
  mtd_part_device *part = PART(mtd);
  offset += (unsigned long)(u32)part->offset;
  return part->master->get_unmapped_area(part->master, len, offset, flags);
}

int part_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops) {
  mtd_part_device *part = PART(mtd);
  if (from < 0 || (u64)from >= mtd->size) return -EINVAL;
  if (ops->datbuf && (u64)from + ops->len > mtd->size) return -EINVAL;
  if (ops->oobbuf) {
    u64 pages = (mtd->size - (u64)from + mtd->writesize - 1) / mtd->writesize;
    u64 per_page = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
    if ((u64)ops->ooboffs + ops->ooblen > pages * per_page) return -EINVAL;
  }
  int res = part->master->read_oob(part->master, from + (loff_t)part->offset, ops);
  if (res == -EUCLEAN) mtd->ecc_stats.corrected++;
  if (res == -EBADMSG) mtd->ecc_stats.failed++;
  return res;
}

int part_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  return PART(mtd)->master->read_user_prot_reg(PART(mtd)->master, from, len, retlen, buf);
}
int part_get_user_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf) {
  return PART(mtd)->master->get_user_prot_info(PART(mtd)->master, len, retlen, buf);
}
int part_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  return PART(mtd)->master->read_fact_prot_reg(PART(mtd)->master, from, len, retlen, buf);
}
int part_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf) {
  return PART(mtd)->master->get_fact_prot_info(PART(mtd)->master, len, retlen, buf);
}
int part_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  return PART(mtd)->master->write_user_prot_reg(PART(mtd)->master, to, len, retlen, buf);
}
int part_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len) {
  return PART(mtd)->master->lock_user_prot_reg(PART(mtd)->master, from, len);
}

int part_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_part_device *part = PART(mtd);
  return part->master->write(part->master, to + (loff_t)part->offset, len, retlen, buf);
}

int part_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_part_device *part = PART(mtd);
  return part->master->panic_write(part->master, to + (loff_t)part->offset, len, retlen, buf);
}

int part_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops) {
  mtd_part_device *part = PART(mtd);
  if (to < 0 || (u64)to >= mtd->size) return -EINVAL;
  if (ops->datbuf && (u64)to + ops->len > mtd->size) return -EINVAL;
  return part->master->write_oob(part->master, to + (loff_t)part->offset, ops);
}

int part_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen) {
  mtd_part_device *part = PART(mtd);
  return part->master->writev(part->master, vecs, count, to + (loff_t)part->offset, retlen);
}

int part_erase(mtd_device *mtd, mtd_erase_request *req) {
  mtd_part_device *part = PART(mtd);
  mtd_device *master = part->master;
  req->partial_start = false;
  if (mtd->flags & MTD_FLAG_PARTIAL_ERASE) {
    req->partial_buf = static_cast<u8 *>(kmalloc(master->erasesize, GFP_ATOMIC));
    if (!req->partial_buf) return -ENOMEM;
    u32 r = (u32)((part->offset + req->addr) % master->erasesize);
    size_t got;
    int err;
    if (r) {
      // Starts inside a master block: keep the block's head.
      req->addr -= r;
      err = master->read(master, (loff_t)(part->offset + req->addr), master->erasesize, &got, req->partial_buf);
      req->len += r;
      req->partial_start = true;
      req->partial_ofs = r;
    } else {
      // Ends inside a master block: keep the block's tail.
      u32 t = master->erasesize - (u32)((part->offset + mtd->size) % master->erasesize);
      req->len += t;
      req->partial_ofs = t;
      err = master->read(master, (loff_t)(part->offset + req->addr + req->len - master->erasesize),
                         master->erasesize, &got, req->partial_buf);
    }
    if (err < 0) {
      kfree(req->partial_buf);
      req->partial_buf = nullptr;
      return err;
    }
  }
  req->addr += part->offset;
  int ret = master->erase(master, req);
  if (ret) {
    if (req->fail_addr != MTD_FAIL_ADDR_UNKNOWN) req->fail_addr -= part->offset;
    req->addr -= part->offset;
    if (mtd->flags & MTD_FLAG_PARTIAL_ERASE) {
      kfree(req->partial_buf);
      req->partial_buf = nullptr;
    }
  }
  return ret;
}

void part_sync(mtd_device *mtd) { PART(mtd)->master->sync(PART(mtd)->master); }
int part_suspend(mtd_device *mtd) { return PART(mtd)->master->suspend(PART(mtd)->master); }
void part_resume(mtd_device *mtd) { PART(mtd)->master->resume(PART(mtd)->master); }

int part_lock(mtd_device *mtd, loff_t ofs, u64 len) {
  mtd_part_device *part = PART(mtd);
  return part->master->lock(part->master, ofs + (loff_t)part->offset, len);
}

int part_unlock(mtd_device *mtd, loff_t ofs, u64 len) {
  mtd_part_device *part = PART(mtd);
  mtd_device *master = part->master;
  ofs += (loff_t)part->offset;
  if (mtd->flags & MTD_FLAG_PARTIAL_ERASE) {
    // The lock covers whole master blocks.
    len = (len / master->erasesize + 1) * master->erasesize;
    ofs -= ofs % master->erasesize;
  }
  return master->unlock(master, ofs, len);
}

int part_is_locked(mtd_device *mtd, loff_t ofs, u64 len) {
  mtd_part_device *part = PART(mtd);
  return part->master->is_locked(part->master, ofs + (loff_t)part->offset, len);
}

int part_block_isreserved(mtd_device *mtd, loff_t ofs) {
  mtd_part_device *part = PART(mtd);
  return part->master->block_isreserved(part->master, ofs + (loff_t)part->offset);
}

int part_block_isbad(mtd_device *mtd, loff_t ofs) {
  mtd_part_device *part = PART(mtd);
  return part->master->block_isbad(part->master, ofs + (loff_t)part->offset);
}

int part_block_markbad(mtd_device *mtd, loff_t ofs) {
  mtd_part_device *part = PART(mtd);
  int res = part->master->block_markbad(part->master, ofs + (loff_t)part->offset);
  if (!res) mtd->ecc_stats.badblocks++;
  return res;
}

void free_partition(mtd_part_device *p) {
  kfree(p->mtd.name);
  kfree(p);
}

mtd_part_device *mtd_partition_new(mtd_device *master, const mtd_part_spec *desc, int partno, u64 cur_offset) {
  auto *slave = static_cast<mtd_part_device *>(kzalloc(sizeof(mtd_part_device), GFP_KERNEL));
  char *name = kstrdup(desc->name, GFP_KERNEL);
  if (!slave || !name) {
    pr_err("memory allocation error while creating partitions for \"%s\"\n", master->name);
    kfree(name);
    kfree(slave);
    return static_cast<mtd_part_device *>(ERR_PTR(-ENOMEM));
  }
  mtd_device *m = &slave->mtd;
  m->type = master->type;
  m->flags = master->flags & ~desc->mask_flags;
  m->size = desc->size;
  m->writesize = master->writesize;
  m->writebufsize = master->writebufsize;
  m->oobsize = master->oobsize;
  m->oobavail = master->oobavail;
  m->subpage_sft = master->subpage_sft;
  m->name = name;
  m->owner = master->owner;
  m->dev.parent = master->dev.parent;

  m->read = part_read;
  m->write = part_write;
  m->erase = part_erase;
  if (master->panic_write) m->panic_write = part_panic_write;
  if (master->point && master->unpoint) {
    m->point = part_point;
    m->unpoint = part_unpoint;
  }
  if (master->get_unmapped_area) m->get_unmapped_area = part_get_unmapped_area;
  if (master->read_oob) m->read_oob = part_read_oob;
  if (master->write_oob) m->write_oob = part_write_oob;
  if (master->read_user_prot_reg) m->read_user_prot_reg = part_read_user_prot_reg;
  if (master->read_fact_prot_reg) m->read_fact_prot_reg = part_read_fact_prot_reg;
  if (master->write_user_prot_reg) m->write_user_prot_reg = part_write_user_prot_reg;
  if (master->lock_user_prot_reg) m->lock_user_prot_reg = part_lock_user_prot_reg;
  if (master->get_user_prot_info) m->get_user_prot_info = part_get_user_prot_info;
  if (master->get_fact_prot_info) m->get_fact_prot_info = part_get_fact_prot_info;
  if (master->sync) m->sync = part_sync;
  // Power management belongs to the chip: only the first partition passes
  // it on, and only for a master that is not itself registered.
  if (partno == 0 && master->suspend && master->resume && !device_is_registered(&master->dev)) {
    m->suspend = part_suspend;
    m->resume = part_resume;
  }
  if (master->writev) m->writev = part_writev;
  if (master->lock) m->lock = part_lock;
  if (master->unlock) m->unlock = part_unlock;
  if (master->is_locked) m->is_locked = part_is_locked;
  if (master->block_isreserved) m->block_isreserved = part_block_isreserved;
  if (master->block_isbad) m->block_isbad = part_block_isbad;
  if (master->block_markbad) m->block_markbad = part_block_markbad;

  slave->master = master;
  slave->offset = desc->offset;
  if (slave->offset == MTDPART_OFS_APPEND) slave->offset = cur_offset;
  if (slave->offset == MTDPART_OFS_NXTBLK) {
    slave->offset = cur_offset;
    u64 rem = cur_offset % master->erasesize;
    if (rem) {
      slave->offset += master->erasesize - rem;
      pr_notice("Moving partition %d: 0x%012llx -> 0x%012llx\n", partno, (unsigned long long)cur_offset,
                (unsigned long long)slave->offset);
    }
  }
  if (slave->offset == MTDPART_OFS_RETAIN) {
    slave->offset = cur_offset;
    if (master->size - slave->offset >= m->size) {
      m->size = master->size - slave->offset - m->size;
    } else {
      pr_err("mtd partition \"%s\" doesn't have enough space: %#llx < %#llx, disabled\n", desc->name,
             (unsigned long long)(master->size - slave->offset), (unsigned long long)m->size);
      slave->offset = 0;
      m->size = 0;
      return slave;
    }
  }
  if (m->size == MTDPART_SIZ_FULL) m->size = master->size - slave->offset;

  pr_notice("0x%012llx-0x%012llx : \"%s\"\n", (unsigned long long)slave->offset,
            (unsigned long long)(slave->offset + m->size), m->name);

  if (slave->offset >= master->size) {
    slave->offset = 0;
    m->size = 0;
    pr_err("mtd: partition \"%s\" is out of reach -- disabled\n", desc->name);
    return slave;
  }
  if (slave->offset + m->size > master->size) {
    m->size = master->size - slave->offset;
    pr_warn("mtd: partition \"%s\" extends beyond the end of device \"%s\" -- size truncated to %#llx\n",
            desc->name, master->name, (unsigned long long)m->size);
  }

  if (master->numeraseregions > 1) {
    const mtd_erase_region *regions = master->eraseregions;
    int i = 0, max = master->numeraseregions;
    u64 end = slave->offset + m->size;
    for (; i < max && regions[i].offset <= slave->offset; i++) {
    }
    if (i > 0) i--;
    for (; i < max && regions[i].offset < end; i++) {
      if (m->erasesize < regions[i].erasesize) m->erasesize = regions[i].erasesize;
    }
  } else {
    m->erasesize = master->erasesize;
  }
  BUG_ON(m->erasesize == 0);

  // A writable partition may start or end inside a master block only if it
  // fits in that one block: its erases then rewrite the rest of the block.
  if ((m->flags & MTD_FLAG_WRITEABLE) && slave->offset % m->erasesize) {
    m->flags |= MTD_FLAG_PARTIAL_ERASE;
    if ((u32)m->size > master->erasesize) m->flags &= ~MTD_FLAG_WRITEABLE;
    else m->erasesize = (u32)m->size;
  }
  if ((m->flags & MTD_FLAG_WRITEABLE) && (slave->offset + m->size) % m->erasesize) {
    m->flags |= MTD_FLAG_PARTIAL_ERASE;
    if ((u32)m->size > master->erasesize) m->flags &= ~MTD_FLAG_WRITEABLE;
    else m->erasesize = (u32)m->size;
  }

  m->ecclayout = master->ecclayout;
  m->ecc_step_size = master->ecc_step_size;
  m->ecc_strength = master->ecc_strength;
  m->bitflip_threshold = master->bitflip_threshold;

  if (master->block_isbad) {
    for (u64 offs = 0; offs < m->size; offs += m->erasesize) {
      if (mtd_block_isreserved(master, (loff_t)(offs + slave->offset)) > 0) m->ecc_stats.bbtblocks++;
      else if (mtd_block_isbad(master, (loff_t)(offs + slave->offset)) > 0) m->ecc_stats.badblocks++;
    }
  }
  return slave;
}

ssize_t offset_show(device *dev, device_attribute *, char *buf) {
  const mtd_device *mtd = dev_to_mtd(dev);
  return snprintf(buf, PAGE_SIZE, "%lld\n", (long long)PART(mtd)->offset);
}
constinit device_attribute dev_attr_offset = {{"offset", 0444}, offset_show, nullptr};

void add_offset_attr(mtd_part_device *p) {
  if (!device_is_registered(&p->mtd.dev)) return;
  int err = device_create_file(&p->mtd.dev, &dev_attr_offset);
  if (err) pr_warn("mtd: failed to create partition attrs, err=%d\n", err);
}

// The board may want to see every partition as it is added; this system
// has no such hook.
void arch_split_mtd_part(mtd_device *, const char *, u64, u64) {}

int mtd_run_split_parsers(mtd_part_device *part, int type) {
  const mtd_part_spec *parts = nullptr;
  int nr = parse_mtd_partitions_by_type(&part->mtd, type, &parts, nullptr);
  if (nr <= 0) return nr;
  if (WARN_ON_ONCE(!parts)) return 0;
  for (int i = 0; i < nr; i++) {
    // Split results stand beside the partition they came from.
    (void)mtd_add_partition(part->master, parts[i].name, (s64)(parts[i].offset + part->offset),
                            (s64)parts[i].size);
  }
  kfree(parts);
  return nr;
}

void mtd_split_named_partition(mtd_part_device *part) {
  const char *name = part->mtd.name;
  if (strcmp(name, "rootfs") == 0) {
    (void)mtd_run_split_parsers(part, MTD_PARSER_TYPE_ROOTFS);
    mtd_rootfs_split_done = true;
  } else if (strcmp(name, "firmware") == 0) {
    (void)mtd_run_split_parsers(part, MTD_PARSER_TYPE_FIRMWARE);
  }
  arch_split_mtd_part(part->master, name, part->offset, part->mtd.size);
}

void add_and_split(mtd_part_device *p) {
  {
    mutex_guard g(&mtd_partitions_mutex);
    list_add(&p->list, &mtd_partitions);
  }
  (void)mtd_device_add(&p->mtd);
  if (!mtd_rootfs_split_done) mtd_split_named_partition(p);
  add_offset_attr(p);
}

mtd_part_parser *find_parser(const char *name) {
  mtd_part_parser *p;
  list_for_each_entry(p, &part_parsers, list) {
    if (strcmp(p->name, name) == 0 && owner_get(p->owner)) return p;
  }
  return nullptr;
}

constinit const char *const default_mtd_part_types[] = {"cmdlinepart", "ofpart", nullptr};

}  // namespace

void register_mtd_parser(mtd_part_parser *p) { list_add(&p->list, &part_parsers); }
void deregister_mtd_parser(mtd_part_parser *p) { list_del(&p->list); }

int mtd_parse_partitions(mtd_device *master, const char *const *types, const mtd_part_spec **table,
                         mtd_parser_hints *hints) {
  const char **probes = nullptr;
  if (hints && hints->of_node) {
    int len = 0;
    const char *prop = static_cast<const char *>(of_get_property(hints->of_node, "veska,part-probe", &len));
    if (prop && len > 0) {
      int count = 0;
      for (int i = 0; i < len; i++) count += prop[i] == 0;
      probes = static_cast<const char **>(kzalloc(sizeof(char *) * (size_t)(count + 1), GFP_KERNEL));
      if (probes) {
        int n = 0;
        for (int i = 0; i < len && n < count; n++) {
          probes[n] = prop + i;
          i += (int)strnlen(prop + i, (size_t)(len - i)) + 1;
        }
        types = probes;
      }
    }
  }
  if (!types) types = default_mtd_part_types;
  int ret = 0;
  for (; *types; types++) {
    // No parser comes as a loadable module here: one that is not
    // registered is skipped.
    mtd_part_parser *parser = find_parser(*types);
    if (!parser) continue;
    int r = parser->parse_fn(master, table, hints);
    owner_put(parser->owner);
    if (r > 0) {
      pr_notice("%d %s partitions found on MTD device %s\n", r, parser->name, master->name);
      kfree(probes);
      return r;
    }
    if (r < 0 && !ret) ret = r;
  }
  kfree(probes);
  return ret;
}

int parse_mtd_partitions_by_type(mtd_device *master, int type, const mtd_part_spec **table,
                                 mtd_parser_hints *hints) {
  int ret = 0;
  mtd_part_parser *p;
  list_for_each_entry(p, &part_parsers, list) {
    if (p->type != type || !owner_get(p->owner)) continue;
    ret = p->parse_fn(master, table, hints);
    owner_put(p->owner);
    if (ret > 0) {
      pr_notice("%d %s partitions found on MTD device %s\n", ret, p->name, master->name);
      return ret;
    }
  }
  return ret;
}

int mtd_partitions_create(mtd_device *master, const mtd_part_spec *parts, int nr) {
  pr_notice("Creating %d MTD partitions on \"%s\":\n", nr, master->name);
  u64 cur_offset = 0;
  for (int i = 0; i < nr; i++) {
    mtd_part_device *slave = mtd_partition_new(master, &parts[i], i, cur_offset);
    if (IS_ERR(slave)) {
      (void)mtd_partitions_remove(master);
      return (int)PTR_ERR(slave);
    }
    add_and_split(slave);
    cur_offset = slave->offset + slave->mtd.size;
  }
  return 0;
}

int mtd_partitions_remove(mtd_device *master) {
  int err = 0;
  mutex_guard g(&mtd_partitions_mutex);
  mtd_part_device *slave, *next;
  list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
    if (slave->master != master) continue;
    int ret = mtd_device_remove(&slave->mtd);
    if (ret < 0) {
      err = ret;
      continue;
    }
    list_del(&slave->list);
    free_partition(slave);
  }
  return err;
}

int mtd_add_partition(mtd_device *master, const char *name, s64 offset, s64 length) {
  if ((u64)offset == MTDPART_OFS_APPEND || (u64)offset == MTDPART_OFS_NXTBLK) return -EINVAL;
  if (length == 0) length = (s64)master->size - offset;
  if (length <= 0) return -EINVAL;
  mtd_part_spec desc = {.name = name, .size = (u64)length, .offset = (u64)offset, .mask_flags = 0};
  mtd_part_device *p = mtd_partition_new(master, &desc, -1, (u64)offset);
  if (IS_ERR(p)) return (int)PTR_ERR(p);
  add_and_split(p);
  return 0;
}

int mtd_del_partition(mtd_device *master, int partno) {
  int ret = -EINVAL;
  mutex_guard g(&mtd_partitions_mutex);
  mtd_part_device *slave, *next;
  list_for_each_entry_safe(slave, next, &mtd_partitions, list) {
    if (slave->master != master || slave->mtd.index != partno) continue;
    if (device_is_registered(&slave->mtd.dev)) device_remove_file(&slave->mtd.dev, &dev_attr_offset);
    ret = mtd_device_remove(&slave->mtd);
    if (ret < 0) break;
    list_del(&slave->list);
    free_partition(slave);
    break;
  }
  return ret;
}

int mtd_is_partition(const mtd_device *mtd) {
  mutex_guard g(&mtd_partitions_mutex);
  mtd_part_device *p;
  list_for_each_entry(p, &mtd_partitions, list) {
    if (&p->mtd == mtd) return 1;
  }
  return 0;
}

mtd_device *mtdpart_get_master(const mtd_device *mtd) {
  if (!mtd_is_partition(mtd)) return const_cast<mtd_device *>(mtd);
  return PART(mtd)->master;
}

u64 mtdpart_get_offset(const mtd_device *mtd) {
  if (!mtd_is_partition(mtd)) return 0;
  return PART(mtd)->offset;
}

u64 mtd_get_device_size(const mtd_device *mtd) {
  if (!mtd_is_partition(mtd)) return mtd->size;
  return PART(mtd)->master->size;
}

void mtd_erase_callback(mtd_erase_request *req) {
  if (req->mtd && req->mtd->erase == part_erase) {
    mtd_part_device *part = PART(req->mtd);
    mtd_device *master = part->master;
    if (req->mtd->flags & MTD_FLAG_PARTIAL_ERASE && req->partial_buf) {
      size_t wrote;
      // Put back what lay outside the partition in its master block.
      if (req->partial_start) {
        (void)master->write(master, (loff_t)req->addr, req->partial_ofs, &wrote, req->partial_buf);
        req->addr += req->partial_ofs;
        req->len -= req->partial_ofs;
      } else {
        req->len -= req->partial_ofs;
        (void)master->write(master, (loff_t)(req->addr + req->len), req->partial_ofs, &wrote,
                            req->partial_buf + master->erasesize - req->partial_ofs);
      }
      kfree(req->partial_buf);
      req->partial_buf = nullptr;
    }
    if (req->fail_addr != MTD_FAIL_ADDR_UNKNOWN) req->fail_addr -= part->offset;
    req->addr -= part->offset;
  }
  if (req->callback) req->callback(req);
}
