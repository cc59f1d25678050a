// Joined devices: several MTD devices of one kind laid end to end as one,
// each request split across the members it covers.
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wait.h>

namespace {

// Steps from the embedded mtd_device back to the structure around it. Valid just for devices made
// by mtd_concat_create; the methods below rely on being installed on no others.
inline mtd_concat_device *CONCAT(mtd_device *m) { return container_of(m, mtd_concat_device, mtd); }

// The walk used by most methods here: skip members that lie wholly before the offset, reducing it
// by their size, then serve the rest member by member from offset 0. With two members of 0x100000
// bytes, a read of 0x20000 at 0xf0000 becomes 0x10000 at 0xf0000 of the first and 0x10000 at 0 of
// the second. retlen is added to, so it must come in as zero.
int concat_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  mtd_concat_device *c = CONCAT(mtd);
  int ret = 0;
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)from >= sub->size) {
      from -= (loff_t)sub->size;
      continue;
    }
    size_t size = (u64)from + len > sub->size ? (size_t)(sub->size - (u64)from) : len;
    size_t got;
    int err = mtd_read(sub, from, size, &got, buf);
    if (err) {
      // ECC results do not stop the read, as the data is still delivered. An uncorrectable error
      // overrides a corrected one, and a later bitflip does not hide an earlier error. The joined
      // device counts one event per member call.
      if (mtd_is_eccerr(err)) {
        mtd->ecc_stats.failed++;
        ret = err;
      } else if (mtd_is_bitflip(err)) {
        mtd->ecc_stats.corrected++;
        if (!ret) ret = err;
      } else {
        return err;
      }
    }
    *retlen += got;
    len -= size;
    if (len == 0) return ret;
    buf += size;
    from = 0;
  }
  // Reached when the members run out before the request does, even if some of them have already
  // been read.
  return -EINVAL;
}

// Same walk as concat_read, but the first error of any kind ends it; members already written stay
// written and counted in retlen.
int concat_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)to >= sub->size) {
      to -= (loff_t)sub->size;
      continue;
    }
    size_t size = (u64)to + len > sub->size ? (size_t)(sub->size - (u64)to) : len;
    size_t done;
    int err = mtd_write(sub, to, size, &done, buf);
    if (err) return err;
    *retlen += done;
    len -= size;
    if (len == 0) return 0;
    buf += size;
    to = 0;
  }
  return -EINVAL;
}

// Splits a list of vectors at member boundaries. With vectors of 4096 and 4096 bytes and 6144
// bytes left in the first member, that member gets 4096 + 2048 and the next one the remaining
// 2048.
int concat_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen) {
  mtd_concat_device *c = CONCAT(mtd);
  size_t total_len = 0;
  for (unsigned long i = 0; i < count; i++) total_len += vecs[i].iov_len;
  if (!total_len) return 0;
  // On flash written in pages, start and total must both be whole pages; single vectors may have
  // any length.
  if (mtd->writesize > 1 && ((u64)to % mtd->writesize || total_len % mtd->writesize)) return -EINVAL;
  // A private copy, because the vectors are trimmed and advanced below while the caller's are
  // const.
  auto *vecs_copy = static_cast<kvec *>(kmalloc(sizeof(kvec) * count, GFP_KERNEL));
  if (!vecs_copy) return -ENOMEM;
  memcpy(vecs_copy, vecs, sizeof(kvec) * count);
  unsigned long entry_low = 0;
  int err = 0;
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)to >= sub->size) {
      to -= (loff_t)sub->size;
      continue;
    }
    u64 size = sub->size - (u64)to < total_len ? sub->size - (u64)to : total_len;
    u64 wsize = 0;
    unsigned long entry_high;
    // Looks for the vector in which this member's share ends; wsize then counts everything up to
    // the end of that vector.
    for (entry_high = entry_low; entry_high < count; entry_high++) {
      wsize += vecs_copy[entry_high].iov_len;
      if (wsize >= size) break;
    }
    // Keeps the index on a real vector should the search run off the list.
    if (entry_high == count) entry_high--;
    size_t old_iov_len = vecs_copy[entry_high].iov_len;
    // Cuts the excess for this one call. In the example above wsize is 8192 and size 6144, so the
    // second vector shrinks from 4096 to 2048.
    if (wsize > size) vecs_copy[entry_high].iov_len -= (size_t)(wsize - size);
    size_t retsize;
    err = mtd_writev(sub, &vecs_copy[entry_low], entry_high - entry_low + 1, to, &retsize);
    // What is left of the last vector goes to the next member.
    size_t written_part = vecs_copy[entry_high].iov_len;
    vecs_copy[entry_high].iov_base = static_cast<u8 *>(vecs_copy[entry_high].iov_base) + written_part;
    vecs_copy[entry_high].iov_len = old_iov_len - written_part;
    *retlen += retsize;
    if (err) break;
    total_len -= (size_t)size;
    if (total_len == 0) break;
    // The next member starts with the same vector, now advanced past its written part. If it was
    // used up exactly, it stays in the list with length 0.
    entry_low = entry_high;
    to = 0;
  }
  kfree(vecs_copy);
  return err;
}

// devops is the request as the current member sees it, while ops collects the totals. Progress
// follows the counts each member reports, and those advance the data and OOB buffers separately.
// If both buffers are given, the request ends as soon as either is complete.
int concat_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops) {
  mtd_concat_device *c = CONCAT(mtd);
  mtd_oob_request devops = *ops;
  // Cleared after the copy, since the remaining lengths are computed from these totals.
  ops->retlen = ops->oobretlen = 0;
  int ret = 0;
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)from >= sub->size) {
      from -= (loff_t)sub->size;
      continue;
    }
    if ((u64)from + devops.len > sub->size) devops.len = (u32)(sub->size - (u64)from);
    int err = mtd_read_oob(sub, from, &devops);
    ops->retlen += devops.retlen;
    ops->oobretlen += devops.oobretlen;
    if (err) {
      if (mtd_is_eccerr(err)) {
        mtd->ecc_stats.failed++;
        ret = err;
      } else if (mtd_is_bitflip(err)) {
        mtd->ecc_stats.corrected++;
        if (!ret) ret = err;
      } else {
        return err;
      }
    }
    if (devops.datbuf) {
      devops.len = ops->len - ops->retlen;
      if (!devops.len) return ret;
      devops.datbuf += devops.retlen;
    }
    if (devops.oobbuf) {
      devops.ooblen = ops->ooblen - ops->oobretlen;
      if (!devops.ooblen) return ret;
      devops.oobbuf += devops.oobretlen;
    }
    from = 0;
  }
  return -EINVAL;
}

// The write side of concat_read_oob, with the same bookkeeping but an end at the first error.
int concat_write_oob(mtd_device *mtd, loff_t to, mtd_oob_request *ops) {
  mtd_concat_device *c = CONCAT(mtd);
  mtd_oob_request devops = *ops;
  if (!(mtd->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
  ops->retlen = ops->oobretlen = 0;
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)to >= sub->size) {
      to -= (loff_t)sub->size;
      continue;
    }
    if ((u64)to + devops.len > sub->size) devops.len = (u32)(sub->size - (u64)to);
    if (!sub->write_oob) return -EOPNOTSUPP;
    // The joined device is writeable if at least one member is, so each member has to be asked
    // again. The hook is called directly, which is why its presence is tested here as well.
    if (!(sub->flags & MTD_FLAG_WRITEABLE)) return -EROFS;
    int err = sub->write_oob(sub, to, &devops);
    ops->retlen += devops.retlen;
    ops->oobretlen += devops.oobretlen;
    if (err) return err;
    if (devops.datbuf) {
      devops.len = ops->len - ops->retlen;
      if (!devops.len) return 0;
      devops.datbuf += devops.retlen;
    }
    if (devops.oobbuf) {
      devops.ooblen = ops->ooblen - ops->oobretlen;
      if (!devops.ooblen) return 0;
      devops.oobbuf += devops.oobretlen;
    }
    to = 0;
  }
  return -EINVAL;
}

struct erase_wait {
  waitqueue_head wq;
};
void concat_erase_callback(mtd_erase_request *req) { wake_up(&reinterpret_cast<erase_wait *>(req->priv)->wq); }

// Erases on one member and waits for the end. It overwrites the request's callback and priv, so it
// has to be given a private copy, not the request of the original caller.
int concat_dev_erase(mtd_device *mtd, mtd_erase_request *erase) {
  erase_wait w;
  init_waitqueue_head(&w.wq);
  erase->mtd = mtd;
  erase->callback = concat_erase_callback;
  erase->priv = reinterpret_cast<unsigned long>(&w);
  int err = mtd_erase(mtd, erase);
  if (err) return err;
  wait_event(w.wq, erase->state == MTD_ERASE_DONE || erase->state == MTD_ERASE_FAILED);
  return erase->state == MTD_ERASE_FAILED ? -EIO : 0;
}

// Checks that both ends of the range fall on block boundaries, then erases member by member. The
// caller's callback runs before this function returns, and just on success; a failure is reported
// by the return value.
int concat_erase(mtd_device *mtd, mtd_erase_request *instr) {
  mtd_concat_device *c = CONCAT(mtd);
  if (!mtd->numeraseregions) {
    // Block sizes are powers of two here, so the mask gives the remainder: with 0x20000 blocks,
    // address 0x50000 leaves 0x10000 and is refused.
    if (instr->addr & (mtd->erasesize - 1) || instr->len & (mtd->erasesize - 1)) return -EINVAL;
  } else {
    const mtd_erase_region *r = mtd->eraseregions;
    int i;
    // Stops one past the last region that starts at or below the address, hence the step back.
    // With regions at 0 (0x2000 blocks) and 0x10000 (0x10000 blocks), a range from 0xe000 to
    // 0x20000 is tested at its start against 0x2000 and at its end against 0x10000.
    for (i = 0; i < mtd->numeraseregions && instr->addr >= r[i].offset; i++) {
    }
    i--;
    if (i < 0 || instr->addr & (r[i].erasesize - 1)) return -EINVAL;
    for (; i < mtd->numeraseregions && instr->addr + instr->len >= r[i].offset; i++) {
    }
    i--;
    if (i < 0 || (instr->addr + instr->len) & (r[i].erasesize - 1)) return -EINVAL;
  }
  auto *erase = static_cast<mtd_erase_request *>(kmalloc(sizeof(mtd_erase_request), GFP_KERNEL));
  if (!erase) return -ENOMEM;
  *erase = *instr;
  u64 length = instr->len;
  // Start of the current member within the joined device. It turns a member's failing address back
  // into a joined one: member address 0x4000 with offset 0x100000 is reported as 0x104000.
  u64 offset = 0;
  int i;
  for (i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if (erase->addr < sub->size) break;
    erase->addr -= sub->size;
    offset += sub->size;
  }
  int err = 0;
  for (; length > 0 && i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    erase->len = erase->addr + length > sub->size ? sub->size - erase->addr : length;
    length -= erase->len;
    err = concat_dev_erase(sub, erase);
    if (err) {
      // A member's -EINVAL after the checks above is an inconsistency of
      // the joined geometry: reported as it came.
      if (erase->fail_addr != MTD_FAIL_ADDR_UNKNOWN) instr->fail_addr = erase->fail_addr + offset;
      break;
    }
    // Later members are erased from their beginning.
    erase->addr = 0;
    offset += sub->size;
  }
  // The state must be in place before the callback, since a waiter woken by it tests the state.
  instr->state = erase->state;
  kfree(erase);
  if (err) return err;
  if (instr->callback) instr->callback(instr);
  return 0;
}

using range_op = int (*)(mtd_device *sub, loff_t ofs, u64 len);

// Shared by lock and unlock, which differ just in op. An error stops the walk, and members already
// handled keep their new state.
int concat_range(mtd_device *mtd, loff_t ofs, u64 len, range_op op) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)ofs >= sub->size) {
      ofs -= (loff_t)sub->size;
      continue;
    }
    u64 size = (u64)ofs + len > sub->size ? sub->size - (u64)ofs : len;
    int err = op(sub, ofs, size);
    if (err) return err;
    len -= size;
    if (len == 0) return 0;
    ofs = 0;
  }
  return -EINVAL;
}

int concat_lock(mtd_device *mtd, loff_t ofs, u64 len) { return concat_range(mtd, ofs, len, mtd_lock); }
int concat_unlock(mtd_device *mtd, loff_t ofs, u64 len) { return concat_range(mtd, ofs, len, mtd_unlock); }

void concat_sync(mtd_device *mtd) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) mtd_sync(c->subdev[i]);
}

int concat_suspend(mtd_device *mtd) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) {
    int rc = mtd_suspend(c->subdev[i]);
    // A negative result ends the walk, so later members are not asked to suspend.
    if (rc < 0) return rc;
  }
  return 0;
}

void concat_resume(mtd_device *mtd) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) mtd_resume(c->subdev[i]);
}

int concat_block_isbad(mtd_device *mtd, loff_t ofs) {
  mtd_concat_device *c = CONCAT(mtd);
  // The first member answers for all of them as to whether bad blocks can exist at all.
  if (!mtd_can_have_bb(c->subdev[0])) return 0;
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)ofs >= sub->size) {
      ofs -= (loff_t)sub->size;
      continue;
    }
    return mtd_block_isbad(sub, ofs);
  }
  // An offset past the last member counts as not bad, whereas marking such an offset gives
  // -EINVAL.
  return 0;
}

int concat_block_markbad(mtd_device *mtd, loff_t ofs) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if ((u64)ofs >= sub->size) {
      ofs -= (loff_t)sub->size;
      continue;
    }
    int err = mtd_block_markbad(sub, ofs);
    // The joined device keeps its own bad-block total, started as the sum of its members', so a
    // new mark must be added here too.
    if (!err) mtd->ecc_stats.badblocks++;
    return err;
  }
  return -EINVAL;
}

unsigned long concat_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
                                       unsigned long flags) {
  mtd_concat_device *c = CONCAT(mtd);
  for (int i = 0; i < c->num_subdev; i++) {
    mtd_device *sub = c->subdev[i];
    if (offset >= sub->size) {
      offset -= (unsigned long)sub->size;
      continue;
    }
    // The request is not split: the member that holds the offset gets the full length.
    return mtd_get_unmapped_area(sub, len, offset, flags);
  }
  return (unsigned long)-ENOSYS;
}

// One erase-region walk: calls fn for each run of blocks of equal size, in
// order (uniform members count as one run).
template <typename Fn> void walk_regions(mtd_device **subdev, int num, Fn fn) {
  for (int i = 0; i < num; i++) {
    mtd_device *s = subdev[i];
    if (s->numeraseregions == 0) {
      // fn receives the block size and the length of the run in bytes, not a block count.
      fn(s->erasesize, s->size);
    } else {
      for (int j = 0; j < s->numeraseregions; j++)
        fn(s->eraseregions[j].erasesize, (u64)s->eraseregions[j].erasesize * s->eraseregions[j].numblocks);
    }
  }
}

}  // namespace

// Builds the joined device and returns null on failure. At least one member is needed, since the
// first serves as the model for the rest. The pointer array is copied, but the name and the
// members themselves are used in place and must outlive the result.
mtd_device *mtd_concat_create(mtd_device *subdev[], int num_devs, const char *name) {
  pr_notice("Concatenating MTD devices:\n");
  for (int i = 0; i < num_devs; i++) pr_notice("(%d): \"%s\"\n", i, subdev[i]->name);
  pr_notice("into device \"%s\"\n", name);

  // The member pointers sit right behind the structure in the same allocation, so one kfree
  // releases both.
  size_t size = sizeof(mtd_concat_device) + sizeof(mtd_device *) * (size_t)num_devs;
  auto *concat = static_cast<mtd_concat_device *>(kzalloc(size, GFP_KERNEL));
  if (!concat) {
    printk("memory allocation error while creating concatenated device \"%s\"\n", name);
    return nullptr;
  }
  concat->subdev = reinterpret_cast<mtd_device **>(concat + 1);
  mtd_device *m = &concat->mtd;
  m->type = subdev[0]->type;
  m->flags = subdev[0]->flags;
  m->size = subdev[0]->size;
  m->erasesize = subdev[0]->erasesize;
  m->writesize = subdev[0]->writesize;
  m->writebufsize = subdev[0]->writebufsize;
  m->subpage_sft = subdev[0]->subpage_sft;
  m->oobsize = subdev[0]->oobsize;
  m->oobavail = subdev[0]->oobavail;
  m->ecclayout = subdev[0]->ecclayout;
  m->ecc_stats.badblocks = subdev[0]->ecc_stats.badblocks;
  // Optional methods are offered if the first member has them.
  if (subdev[0]->writev) m->writev = concat_writev;
  if (subdev[0]->read_oob) m->read_oob = concat_read_oob;
  if (subdev[0]->write_oob) m->write_oob = concat_write_oob;
  if (subdev[0]->block_isbad) m->block_isbad = concat_block_isbad;
  if (subdev[0]->block_markbad) m->block_markbad = concat_block_markbad;
  concat->subdev[0] = subdev[0];

  for (int i = 1; i < num_devs; i++) {
    mtd_device *s = subdev[i];
    const char *why = nullptr;
    if (m->type != s->type) {
      why = "Incompatible device type on \"%s\"\n";
    } else if ((m->flags ^ s->flags) & ~MTD_FLAG_WRITEABLE) {
      // The test before this takes the differing flag bits by XOR and masks out the writeable bit,
      // so read-only and writeable members may be mixed.
      why = "Incompatible device flags on \"%s\"\n";
    } else if (m->writesize != s->writesize || m->subpage_sft != s->subpage_sft || m->oobsize != s->oobsize ||
               !m->read_oob != !s->read_oob || !m->write_oob != !s->write_oob) {
      why = "Incompatible OOB or ECC data on \"%s\"\n";
    }
    if (why) {
      printk(why, s->name);
      kfree(concat);
      return nullptr;
    }
    // One writeable member makes the whole writeable; the OOB write path then checks each member
    // for itself.
    m->flags |= s->flags & MTD_FLAG_WRITEABLE;
    m->size += s->size;
    // The largest write buffer among the members wins.
    if (m->writebufsize < s->writebufsize) m->writebufsize = s->writebufsize;
    m->ecc_stats.badblocks += s->ecc_stats.badblocks;
    concat->subdev[i] = s;
  }
  concat->num_subdev = num_devs;
  m->name = name;
  m->erase = concat_erase;
  m->read = concat_read;
  m->write = concat_write;
  m->sync = concat_sync;
  m->lock = concat_lock;
  m->unlock = concat_unlock;
  m->suspend = concat_suspend;
  m->resume = concat_resume;
  m->get_unmapped_area = concat_get_unmapped_area;

  // Erase regions: a new one wherever the block size changes.
  u32 curr_erasesize = subdev[0]->erasesize, max_erasesize = curr_erasesize;
  int num_erase_region = 1;
  // First pass: counts the changes of block size so that the region table can be allocated. Two
  // members with 0x20000 blocks followed by one with 0x10000 blocks give 2 regions and a maximum
  // of 0x20000.
  walk_regions(subdev, num_devs, [&](u32 es, u64) {
    if (es != curr_erasesize) {
      curr_erasesize = es;
      num_erase_region++;
      if (max_erasesize < es) max_erasesize = es;
    }
  });
  if (num_erase_region == 1) {
    m->erasesize = curr_erasesize;
    m->numeraseregions = 0;
  } else {
    // With mixed sizes the device reports its largest block; the exact sizes are in the region
    // table.
    m->erasesize = max_erasesize;
    m->numeraseregions = num_erase_region;
    auto *regions = static_cast<mtd_erase_region *>(
        kzalloc(sizeof(mtd_erase_region) * (size_t)num_erase_region, GFP_KERNEL));
    if (!regions) {
      printk("memory allocation error while creating erase region list for device \"%s\"\n", name);
      kfree(concat);
      return nullptr;
    }
    int n = -1;
    u64 position = 0, begin = 0;
    u32 cur = 0;
    // Second pass: neighbouring runs of equal block size merge into one region, even across
    // members. If the members above hold 0x400000, 0x400000 and 0x200000 bytes, region 0 starts at
    // 0 with 64 blocks and region 1 at 0x800000 with 32.
    walk_regions(subdev, num_devs, [&](u32 es, u64 len) {
      if (n < 0 || es != cur) {
        // A region's block count is known once the next one begins, so it is filled in here,
        // before cur and begin move on.
        if (n >= 0) regions[n].numblocks = (u32)((position - begin) / cur);
        n++;
        cur = es;
        begin = position;
        regions[n].offset = begin;
        regions[n].erasesize = es;
      }
      position += len;
    });
    // No further size change follows the last region, so it is closed after the walk.
    regions[n].numblocks = (u32)((position - begin) / cur);
    m->eraseregions = regions;
  }
  return m;
}

// Frees what mtd_concat_create allocated. The region table exists just when numeraseregions is not
// 0, and it must go first because its pointer lives in the structure. The members are left
// untouched.
void mtd_concat_destroy(mtd_device *mtd) {
  mtd_concat_device *c = CONCAT(mtd);
  if (mtd->numeraseregions) kfree(mtd->eraseregions);
  kfree(c);
}
