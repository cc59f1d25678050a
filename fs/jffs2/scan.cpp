// The mount-time scan: every erase block is read, its nodes recorded as
// references, and the block filed by what it holds.
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "nodelist.h"
#include "scan.h"
#include "summary.h"
#include "xattr.h"

// Builds the mount's picture of the flash one block at a time. jffs2_scan_medium asks the
// per-block scan for a block class or a negative error, and the class picks the list the block
// joins. A block's summary is tried first; when that gives no class, the nodes are walked in flash
// order, and what is not linked as a reference is counted as dirt or left as free space. All steps
// share one scan_buf and the size counters of block and file system, which must change together.
// The best partly filled block is kept aside for the next writes, with its summary records.
u32 jffs2_pseudo_random;

namespace {

constexpr u32 SCAN_BUF_SIZE = 4096;
constexpr u32 EMPTY_SCAN_SIZE =
    32;  // erased bytes after a clean marker that make a block "clean marker only"
constexpr int MAX_NOTICES = 10;
// The least free space worth writing into, at least a write-buffer page.
constexpr u32 JFFS2_MIN_FREE_SIZE = 136;
u32 min_free_size(const jffs2_fs_info *c) {
  // With a write-buffer page of 2048 bytes the floor is 2048; with a page size of 0 it is 136.
  return c->wbuf_pagesize > JFFS2_MIN_FREE_SIZE ? c->wbuf_pagesize : JFFS2_MIN_FREE_SIZE;
}

// One window of flash, shared by all blocks of a mount. A pointer from at() is good only until
// scan_ensure refills the buffer, so node pointers are taken again after each call.
struct scan_buf {
  jffs2_fs_info *c;
  u8 *buf;
  u32 size;
  // Offsets are absolute flash offsets; a len of 0 means nothing is held.
  u32 ofs, len;              // flash range held
  jffs2_sum_collector *sum;  // the records of the block being scanned; none without summaries
};

// Makes [ofs, ofs + len) readable in the buffer, refilling from ofs.
int scan_ensure(scan_buf *s, u32 ofs, u32 len, u32 end) {
  if (ofs >= s->ofs && ofs + len <= s->ofs + s->len) return 0;
  // The read goes on as far as the buffer or the block's end allows, so small nodes that follow
  // need no read of their own. With a 4096-byte buffer and 1000 bytes left in the block, 1000 are
  // read. The len asked for must not exceed the buffer's size, or the range would not be fully
  // held.
  u32 want = end - ofs < s->size ? end - ofs : s->size;
  size_t got = 0;
  int ret = mtd_read(s->c->mtd, ofs, want, &got, s->buf);
  // A bit flip that the driver corrected still delivered good data, so it does not count as a
  // failure.
  if (ret && !mtd_is_bitflip(ret)) return ret;
  if (got != want) return -EIO;
  s->ofs = ofs;
  s->len = want;
  return 0;
}

// Does no bounds check: the range must have been made readable by scan_ensure first.
const u8 *at(scan_buf *s, u32 ofs) { return s->buf + (ofs - s->ofs); }

// A node the scan recorded as valid gets its summary record, so the block
// can be closed with a summary should it become the current write block.
void scan_summarise(scan_buf *s, jffs2_block *jeb, jffs2_node_ref *before, u32 ofs) {
  // The node handlers return 0 for a node they wrote off as dirt too. An unchanged last_node means
  // no reference was added, and an obsolete one stands for dirt, so neither gets a record.
  if (!s->sum || jeb->last_node == before || ref_obsolete(jeb->last_node)) return;
  // The name pointer only matters for a dirent, whose name follows its fixed part directly. A
  // record that cannot be allocated costs the block its summary, not the mount.
  const u8 *node = at(s, ofs);
  if (jffs2_sum_add_node(s->sum, node, node + sizeof(jffs2_raw_dirent), ofs - jeb->offset))
    jffs2_sum_disable_collecting(s->sum);
}

}  // namespace

jffs2_inode_cache *jffs2_scan_make_ino_cache(jffs2_fs_info *c, u32 ino) {
  jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);
  if (ic) return ic;
  if (ino > c->highest_ino) c->highest_ino = ino;
  ic = jffs2_alloc_inode_cache();
  if (!ic) {
    pr_notice("jffs2: %s(): allocation of inode cache failed\n", "jffs2_scan_make_ino_cache");
    return nullptr;
  }
  memset(ic, 0, sizeof *ic);
  ic->ino = ino;
  // An empty node list points back at its owner rather than at null, so a walk along the list ends
  // at the inode cache itself.
  ic->nodes = reinterpret_cast<jffs2_node_ref *>(ic);
  jffs2_add_ino_cache(c, ic);
  if (ino == 1) ic->pino_nlink = 1;  // the root is never removed
  return ic;
}

// Picks the class from the size counters alone, and shifts dirt to waste when the block counts as
// full. It never answers BLK_STATE_ALLFF, whose value is 0, so a caller can use 0 for "no class".
int jffs2_scan_classify_jeb(jffs2_fs_info *c, jffs2_block *jeb) {
  // Only size and number of nodes are compared here, not the node's type. jffs2_scan_eraseblock
  // therefore screens out another lone node of the same size before it calls.
  if (c->cleanmarker_size && jeb->used_size + jeb->unchecked_size == PAD(c->cleanmarker_size) &&
      !jeb->dirty_size && jeb->first_node && !ref_next(jeb->first_node))
    return BLK_STATE_CLEANMARKER;
  // The amount tested is all that nodes do not occupy, free space included. A block with much room
  // left thus falls through to the partly dirty class even when it holds no dirt.
  if (!ISDIRTY(c->sector_size - (jeb->used_size + jeb->unchecked_size))) {
    // A nearly full block: its few dirty bytes are waste, not worth collecting.
    c->dirty_size -= jeb->dirty_size;
    // The same amount moves in the file system's totals and in the block's, so that the totals
    // remain the sum over the blocks.
    c->wasted_size += jeb->dirty_size;
    jeb->wasted_size += jeb->dirty_size;
    jeb->dirty_size = 0;
    return BLK_STATE_CLEAN;
  }
  if (jeb->used_size || jeb->unchecked_size) return BLK_STATE_PARTDIRTY;
  return BLK_STATE_ALLDIRTY;
}

namespace {

// Returns 0 both for a linked node and for one counted as dirt; only a negative result stops the
// scan.
int scan_inode_node(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_inode *ri, u32 ofs) {
  // The last eight bytes stay out of the sum, as the node CRC lies there and cannot cover itself.
  u32 crc = crc32_le(0, ri, sizeof *ri - 8);
  if (crc != be32_to_cpu(ri->node_crc)) {
    pr_notice("jffs2: %s(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
              "jffs2_scan_inode_node", ofs, be32_to_cpu(ri->node_crc), crc);
    // The header CRC has already held, so totlen can be used to write off the whole node. The
    // caller steps PAD(totlen) on in either case, and exactly that much must be accounted for
    // here.
    return jffs2_scan_dirty_space(c, jeb, PAD(be32_to_cpu(ri->totlen)));
  }
  // Only the fixed part has been verified and the data is not read here, which is why the
  // reference made below is marked unchecked.
  jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, be32_to_cpu(ri->ino));
  if (!ic) return -ENOMEM;
  (void)jffs2_link_node_ref(c, jeb, ofs | REF_UNCHECKED, PAD(be32_to_cpu(ri->totlen)), ic);
  jffs2_pseudo_random += be32_to_cpu(ri->version);
  return 0;
}

// Needs the fixed part and all nsize bytes of the name in the buffer. Both CRCs must hold before
// the entry is built; a failure of either turns the whole node into dirt.
int scan_dirent_node(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_dirent *rd, u32 ofs) {
  u32 crc = crc32_le(0, rd, sizeof *rd - 8);
  if (crc != be32_to_cpu(rd->node_crc)) {
    pr_notice("jffs2: %s(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
              "jffs2_scan_dirent_node", ofs, be32_to_cpu(rd->node_crc), crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(be32_to_cpu(rd->totlen)));
  }
  jffs2_pseudo_random += be32_to_cpu(rd->version);
  // Only the part before the first zero byte is kept: a name of 8 bytes with a zero at index 3
  // becomes a name of 3. The name CRC below still runs over all 8, as that is what was written.
  u32 checkedlen = strnlen(reinterpret_cast<const char *>(rd->name), rd->nsize);
  if (checkedlen < rd->nsize)
    pr_err("jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, checkedlen);
  crc = crc32_le(0, rd->name, rd->nsize);
  if (crc != be32_to_cpu(rd->name_crc)) {
    pr_notice("jffs2: %s(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
              "jffs2_scan_dirent_node", ofs, be32_to_cpu(rd->name_crc), crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(be32_to_cpu(rd->totlen)));
  }
  // A directory entry belongs to the directory that holds it, so the node hangs on the parent's
  // inode cache, not on that of the inode it names.
  jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, be32_to_cpu(rd->pino));
  if (!ic) return -ENOMEM;
  // Allocated before the node is linked, so that a failure here leaves no reference without its
  // entry.
  jffs2_dir_entry *fd = jffs2_alloc_dir_entry(checkedlen);
  if (!fd) return -ENOMEM;
  u32 ino = be32_to_cpu(rd->ino);
  // An ino of 0 marks a deletion entry. It is linked as normal rather than pristine, which sets it
  // apart from entries that name a live inode.
  fd->raw =
      jffs2_link_node_ref(c, jeb, ofs | (ino ? REF_PRISTINE : REF_NORMAL), PAD(be32_to_cpu(rd->totlen)), ic);
  fd->next = nullptr;
  fd->version = be32_to_cpu(rd->version);
  fd->ino = ino;
  memcpy(fd->name, rd->name, checkedlen);
  fd->name[checkedlen] = 0;
  fd->nhash = full_name_hash(fd->name, checkedlen);
  fd->type = rd->type;
  jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
  return 0;
}

int scan_xattr_node(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_xattr *rx, u32 ofs) {
  u32 crc = crc32_le(0, rx, sizeof *rx - 4);
  u32 totlen = be32_to_cpu(rx->totlen);
  if (crc != be32_to_cpu(rx->node_crc)) {
    pr_warn("jffs2: warning: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", task_pid_nr(current),
            "jffs2_scan_xattr_node", ofs, be32_to_cpu(rx->node_crc), crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
  }
  // The length must follow from the name and value lengths; a node whose totlen disagrees is dirt
  // even though its CRC held.
  u32 want = jffs2_xattr_datum_totlen(rx->name_len, be16_to_cpu(rx->value_len));
  if (want != totlen) {
    pr_warn("jffs2: warning: (%d) %s: node length mismatch at %#08x, read=%u, calc=%u\n", task_pid_nr(current),
            "jffs2_scan_xattr_node", ofs, totlen, want);
    return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
  }
  u32 xid = be32_to_cpu(rx->xid), version = be32_to_cpu(rx->version);
  // Finds or makes the datum for this xid; failure comes back as an error pointer, not as null.
  jffs2_xattr_datum *xd = jffs2_setup_xattr_datum(c, xid, version);
  if (IS_ERR(xd)) return (int)PTR_ERR(xd);
  if (xd->version > version) {
    // An older version: kept behind the current node until it is erased.
    jffs2_node_ref *raw = jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(totlen), nullptr);
    jffs2_chain_old_datum_node(xd, raw);
  } else {
    // A node of the same or a higher version takes over the datum's description, so the order in
    // which the blocks are met does not matter.
    xd->version = version;
    xd->xprefix = rx->xprefix;
    xd->name_len = rx->name_len;
    xd->value_len = be16_to_cpu(rx->value_len);
    xd->data_crc = be32_to_cpu(rx->data_crc);
    (void)jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(totlen), reinterpret_cast<jffs2_inode_cache *>(xd));
  }
  jffs2_pseudo_random += xid;
  return 0;
}

int scan_xref_node(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_xref *rr, u32 ofs) {
  u32 crc = crc32_le(0, rr, sizeof *rr - 4);
  u32 totlen = be32_to_cpu(rr->totlen);
  if (crc != be32_to_cpu(rr->node_crc)) {
    pr_warn("jffs2: warning: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", task_pid_nr(current),
            "jffs2_scan_xref_node", ofs, be32_to_cpu(rr->node_crc), crc);
    return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
  }
  if (totlen != sizeof *rr) {
    pr_warn("jffs2: warning: (%d) %s: node length mismatch at %#08x, read=%u, calc=%zd\n", task_pid_nr(current),
            "jffs2_scan_xref_node", ofs, totlen, sizeof *rr);
    return jffs2_scan_dirty_space(c, jeb, PAD(totlen));
  }
  jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
  if (!ref) return -ENOMEM;
  ref->ino = be32_to_cpu(rr->ino);
  ref->xid = be32_to_cpu(rr->xid);
  ref->xseqno = be32_to_cpu(rr->xseqno);
  jffs2_xattr_state *xs = c->xattr;
  // The delete marker is a flag bit inside the sequence number. Left in, one deleted reference
  // would push the highest number up by the value of that bit.
  if ((ref->xseqno & ~JFFS2_XREF_DELETE_MARKER) > xs->highest_xseqno)
    xs->highest_xseqno = ref->xseqno & ~JFFS2_XREF_DELETE_MARKER;
  jffs2_scan_add_xref(c, ref);
  (void)jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(totlen), reinterpret_cast<jffs2_inode_cache *>(ref));
  jffs2_pseudo_random += ofs;
  return 0;
}

// The reason for a skipped word is worth telling only so often per block.
struct notice_budget {
  // The tenth take() brings left to 0, and closing() then prints its line once and sets -1. From
  // there on both stay silent for the rest of the block.
  int left = MAX_NOTICES;
  bool take() {
    if (left <= 0) return false;
    left--;
    return true;
  }
  void closing() {
    if (left == 0) {
      pr_notice("jffs2: Further such events for this erase block will not be printed\n");
      left = -1;
    }
  }
};

// Returns a block class, or a negative error that fails the mount. In the node walk, each byte
// before ofs has been accounted for as node or dirt, and what is left when the walk ends is the
// block's free_size. So ofs must advance by exactly the amount just linked or written off.
int jffs2_scan_eraseblock(jffs2_fs_info *c, jffs2_block *jeb, scan_buf *s) {
  u32 ofs = jeb->offset, end = jeb->offset + c->sector_size, prevofs = 0xffffffff;
  notice_budget notices;
  bool marker_first = false;  // a clean marker was the first node
  bool oob_marker = false;    // NAND: the clean marker in the out-of-band area
  int err;

  if (jffs2_cleanmarker_oob(c)) {
    if (mtd_block_isbad(c->mtd, jeb->offset) > 0) return BLK_STATE_BADBLOCK;
    err = jffs2_check_nand_cleanmarker(c, jeb);
    if (err < 0) return err;
    // The check answers 0 when the marker is there, hence the negation.
    oob_marker = !err;
  }

  // A summary at the block's end spares reading the nodes; with a write
  // buffer the whole last page is read.
  u32 tail = sizeof(jffs2_sum_marker);
  // The page is cut to the buffer's size, as one scan_ensure call cannot hold more.
  if (c->wbuf_pagesize > tail) tail = c->wbuf_pagesize < s->size ? c->wbuf_pagesize : s->size;
  s->len = 0;
  err = scan_ensure(s, end - tail, tail, end);
  if (err) return err;
  auto *marker = reinterpret_cast<const jffs2_sum_marker *>(at(s, end - sizeof(jffs2_sum_marker)));
  if (be32_to_cpu(marker->magic) == JFFS2_SUM_MAGIC) {
    // A bad offset is caught after the subtraction. With 65536-byte blocks, 65000 gives 536; 70000
    // wraps to 4294962832 and fails the upper bound, so the nodes are scanned instead.
    u32 sumlen = c->sector_size - be32_to_cpu(marker->offset);
    if (sumlen >= sizeof(jffs2_raw_summary) + sizeof(jffs2_sum_marker) && sumlen <= c->sector_size) {
      // The summary may be larger than the scan buffer, so it gets an allocation of its own.
      u8 *sumbuf = static_cast<u8 *>(kmalloc(sumlen, GFP_KERNEL));
      if (!sumbuf) return -ENOMEM;
      size_t got = 0;
      err = mtd_read(c->mtd, end - sumlen, sumlen, &got, sumbuf);
      if ((err && !mtd_is_bitflip(err)) || got != sumlen) {
        kfree(sumbuf);
        return err && !mtd_is_bitflip(err) ? err : -EIO;
      }
      err = jffs2_sum_scan_sumnode(c, jeb, reinterpret_cast<const jffs2_raw_summary *>(sumbuf), sumlen);
      kfree(sumbuf);
      // A class from the summary is never 0, and errors are negative. A 0 means the summary was
      // turned down before anything was recorded, so the walk below starts on an untouched block.
      if (err) return err;
    }
  }
  u32 first = c->sector_size < 256 ? c->sector_size : 256;
  s->len = 0;
  err = scan_ensure(s, ofs, first, end);
  if (err) return err;
  if (get_unaligned_be32(at(s, ofs)) == JFFS2_EOF_MARKER) {
    printk(KERN_DEFAULT "%s(): End of filesystem marker found at 0x%x\n", "jffs2_scan_eraseblock", ofs);
    // From here on jffs2_scan_medium files the remaining blocks as erased, or as bad, without
    // reading them.
    c->flags |= JFFS2_SB_FLAG_EOF_SEEN;
    return BLK_STATE_ALLFF;
  }
  u32 lead = 0;
  while (lead < first && get_unaligned_be32(at(s, ofs + lead)) == 0xffffffff) lead += 4;
  // 256 erased bytes at the start are taken to mean that the block is empty; the rest of it is not
  // read.
  if (lead == first) {
    if (jffs2_cleanmarker_oob(c)) {
      // Erased only if the out-of-band area is too, but for the marker.
      err = jffs2_check_oob_empty(c, jeb, oob_marker);
      if (err < 0) return err;
      if (err) return BLK_STATE_ALLDIRTY;
      return oob_marker ? BLK_STATE_CLEANMARKER : BLK_STATE_ALLFF;
    }
    // Where markers are in use, an erased block without one may stem from an interrupted erase and
    // is erased again. Where none are used, it can be written as it is.
    return c->cleanmarker_size ? BLK_STATE_ALLFF : BLK_STATE_CLEANMARKER;
  }
  if (lead) {
    err = jffs2_scan_dirty_space(c, jeb, lead);
    if (err) return err;
    ofs += lead;
  }

  while (ofs < end) {
    // References are reserved before each node, because the results of the link calls below are
    // not tested for failure.
    err = jffs2_prealloc_raw_node_refs(c, jeb, 2);
    if (err) return err;
    cond_resched();
    if (ofs & 3) {
      pr_warn("jffs2: Eep. ofs 0x%08x not word-aligned!\n", ofs);
      ofs = PAD(ofs);
      continue;
    }
    // A pass that did not move ofs would repeat for ever; stepping one word on guarantees that the
    // loop ends. The start value 0xffffffff is not word-aligned, so it matches no offset.
    if (ofs == prevofs) {
      pr_warn("jffs2: ofs 0x%08x has already been seen. Skipping\n", ofs);
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    prevofs = ofs;
    if (end - ofs < sizeof(jffs2_unknown_node)) {
      if ((err = jffs2_scan_dirty_space(c, jeb, end - ofs))) return err;
      break;
    }
    if ((err = scan_ensure(s, ofs, sizeof(jffs2_unknown_node), end))) return err;
    auto *node = reinterpret_cast<const jffs2_unknown_node *>(at(s, ofs));

    if (get_unaligned_be32(node) == 0xffffffff) {
      // Erased space: free if it runs to the end, else dirt to step over.
      u32 empty_start = ofs, scan_ofs = ofs;
      bool ended = false;
      while (!ended) {
        if (scan_ofs >= end) break;
        if ((err = scan_ensure(s, scan_ofs, 4, end))) return err;
        if (get_unaligned_be32(at(s, scan_ofs)) != 0xffffffff) {
          ended = true;
          break;
        }
        scan_ofs += 4;
        // The shortcut saves reading the rest of the block. With a 12-byte marker it fires once
        // bytes 12 to 43 are found erased, provided nothing else was recorded and the buffer still
        // starts at the block's first byte.
        if (scan_ofs - empty_start == EMPTY_SCAN_SIZE && s->ofs == jeb->offset && c->cleanmarker_size &&
            jeb->used_size == PAD(c->cleanmarker_size) && !jeb->dirty_size && marker_first &&
            !ref_next(jeb->first_node))
          return BLK_STATE_CLEANMARKER;
      }
      // Erased space up to the block's end is not accounted for at all, and so it stays in
      // free_size.
      if (!ended) break;
      pr_warn("jffs2: Empty flash at 0x%08x ends at 0x%08x\n", empty_start, scan_ofs);
      if ((err = jffs2_scan_dirty_space(c, jeb, scan_ofs - empty_start))) return err;
      ofs = scan_ofs;
      continue;
    }

    u16 magic = be16_to_cpu(node->magic);
    if (ofs == jeb->offset && magic == KSAMTIB_CIGAM_2SFFJ) {
      pr_warn("jffs2: Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    // In this and the following cases no length can be relied on, so the scan goes on at the next
    // word and may find a good node inside the skipped range.
    if (magic == JFFS2_DIRTY_BITMASK) {
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    if (magic == JFFS2_OLD_MAGIC_BITMASK) {
      pr_warn("jffs2: Old JFFS2 bitmask found at 0x%08x\n", ofs);
      pr_warn("jffs2: You cannot use older JFFS2 filesystems with newer kernels\n");
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    if (magic != JFFS2_MAGIC_BITMASK) {
      if (notices.take())
        pr_notice("jffs2: %s(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n",
                  "jffs2_scan_eraseblock", JFFS2_MAGIC_BITMASK, ofs, magic);
      notices.closing();
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    u32 hdr_crc = jffs2_hdr_crc(node);
    if (hdr_crc != be32_to_cpu(node->hdr_crc)) {
      if (notices.take())
        pr_notice(
            "jffs2: %s(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x (calculated "
            "0x%08x)\n",
            "jffs2_scan_eraseblock", ofs, magic, be16_to_cpu(node->nodetype), be32_to_cpu(node->totlen),
            be32_to_cpu(node->hdr_crc), hdr_crc);
      notices.closing();
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    u32 totlen = be32_to_cpu(node->totlen);
    u16 nodetype = be16_to_cpu(node->nodetype);
    // Comparing against end - ofs avoids an ofs + totlen that could wrap. As the block's end is
    // word-aligned, PAD(totlen) then fits as well.
    if (totlen > end - ofs || totlen < sizeof(jffs2_unknown_node)) {
      pr_warn("jffs2: Node at 0x%08x with length 0x%08x would run over the end of the erase block\n", ofs,
              totlen);
      pr_warn("jffs2: Perhaps the file system was created with the wrong erase size?\n");
      if ((err = jffs2_scan_dirty_space(c, jeb, 4))) return err;
      ofs += 4;
      continue;
    }
    // A node without the accurate bit has been obsoleted. Its header still holds, so the whole
    // length is stepped over at once.
    if (!(nodetype & JFFS2_NODE_ACCURATE)) {
      if ((err = jffs2_scan_dirty_space(c, jeb, PAD(totlen)))) return err;
      ofs += PAD(totlen);
      continue;
    }

    switch (nodetype) {
      case JFFS2_NODETYPE_INODE:
        if (totlen < sizeof(jffs2_raw_inode)) goto dirt;
        if ((err = scan_ensure(s, ofs, sizeof(jffs2_raw_inode), end))) return err;
        {
          // Remembered so that scan_summarise can tell whether the handler added a reference.
          jffs2_node_ref *before = jeb->last_node;
          err = scan_inode_node(c, jeb, reinterpret_cast<const jffs2_raw_inode *>(at(s, ofs)), ofs);
          if (!err) scan_summarise(s, jeb, before, ofs);
        }
        if (err) return err;
        break;
      case JFFS2_NODETYPE_DIRENT:
        if (totlen < sizeof(jffs2_raw_dirent)) goto dirt;
        if ((err = scan_ensure(s, ofs, sizeof(jffs2_raw_dirent), end))) return err;
        {
          // The fixed part is read first to learn nsize. Only when the name is known to lie within
          // the node is the range widened to include it, and the node pointer is taken after that
          // read.
          u32 nsize = at(s, ofs)[offsetof(jffs2_raw_dirent, nsize)];
          if (sizeof(jffs2_raw_dirent) + nsize > totlen) goto dirt;
          if ((err = scan_ensure(s, ofs, sizeof(jffs2_raw_dirent) + nsize, end))) return err;
          {
          jffs2_node_ref *before = jeb->last_node;
          err = scan_dirent_node(c, jeb, reinterpret_cast<const jffs2_raw_dirent *>(at(s, ofs)), ofs);
          if (!err) scan_summarise(s, jeb, before, ofs);
        }
        }
        if (err) return err;
        break;
      case JFFS2_NODETYPE_XATTR:
        // Without extended-attribute support such a node is treated as an unknown incompatible
        // one, which fails the mount.
        if (!c->xattr) goto incompat;
        if (totlen < sizeof(jffs2_raw_xattr)) goto dirt;
        if ((err = scan_ensure(s, ofs, sizeof(jffs2_raw_xattr), end))) return err;
        {
          jffs2_node_ref *before = jeb->last_node;
          err = scan_xattr_node(c, jeb, reinterpret_cast<const jffs2_raw_xattr *>(at(s, ofs)), ofs);
          if (!err) scan_summarise(s, jeb, before, ofs);
        }
        if (err) return err;
        break;
      case JFFS2_NODETYPE_XREF:
        if (!c->xattr) goto incompat;
        if (totlen < sizeof(jffs2_raw_xref)) goto dirt;
        if ((err = scan_ensure(s, ofs, sizeof(jffs2_raw_xref), end))) return err;
        {
          jffs2_node_ref *before = jeb->last_node;
          err = scan_xref_node(c, jeb, reinterpret_cast<const jffs2_raw_xref *>(at(s, ofs)), ofs);
          if (!err) scan_summarise(s, jeb, before, ofs);
        }
        if (err) return err;
        break;
      case JFFS2_NODETYPE_CLEANMARKER:
        if (totlen != c->cleanmarker_size) {
          pr_notice("jffs2: CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs, totlen,
                    c->cleanmarker_size);
          if ((err = jffs2_scan_dirty_space(c, jeb, PAD(sizeof(jffs2_unknown_node))))) return err;
        } else if (jeb->last_node) {
          pr_notice("jffs2: CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", ofs,
                    jeb->offset);
          if ((err = jffs2_scan_dirty_space(c, jeb, PAD(sizeof(jffs2_unknown_node))))) return err;
        } else {
          (void)jffs2_link_node_ref(c, jeb, ofs | REF_NORMAL, c->cleanmarker_size, nullptr);
          marker_first = true;
          // A marker may fill a whole write unit beyond its header.
          ofs += PAD(c->cleanmarker_size);
          continue;
        }
        ofs += PAD(sizeof(jffs2_unknown_node));
        continue;
      case JFFS2_NODETYPE_PADDING:
        // Padding becomes dirt like any skipped node, but its length is also kept for the padded
        // field of a later summary.
        if (s->sum && !jffs2_sum_is_disabled(s->sum)) s->sum->sum_padded += totlen;
        goto dirt;
      default:
        switch (nodetype & JFFS2_COMPAT_MASK) {
          case JFFS2_FEATURE_ROCOMPAT:
            pr_notice("jffs2: Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", nodetype,
                      ofs);
            c->flags |= JFFS2_SB_FLAG_RO;
            // The file system may be used, but not written to: a read-only mount goes on and
            // treats the node as dirt, a writable one fails.
            if (!c->sb_rdonly) return -EROFS;
            goto dirt;
          case JFFS2_FEATURE_INCOMPAT:
          incompat:
            pr_notice("jffs2: Incompatible feature node (0x%04x) found at offset 0x%08x\n", nodetype, ofs);
            return -EINVAL;
          case JFFS2_FEATURE_RWCOMPAT_DELETE:
            goto dirt;
          default:  // keep: copied unchanged by the collector, and never summarised
            (void)jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, PAD(totlen), nullptr);
            jffs2_sum_disable_collecting(s->sum);
            break;
        }
    }
    ofs += PAD(totlen);
    continue;
  dirt:
    if ((err = jffs2_scan_dirty_space(c, jeb, PAD(totlen)))) return err;
    ofs += PAD(totlen);
  }

  // Records that would not fit beside the block's remaining space: the
  // block closes without a summary.
  if (s->sum && !jffs2_sum_is_disabled(s->sum) &&
      PAD(s->sum->sum_size + JFFS2_SUMMARY_FRAME_SIZE) > jeb->free_size)
    jffs2_sum_disable_collecting(s->sum);

  // Waste found in the block is dirt from now on.
  jeb->dirty_size += jeb->wasted_size;
  // The totals follow the block's own counters; after this the block's waste is zero, and
  // classification may turn dirt back into waste if the block is nearly full.
  c->dirty_size += jeb->wasted_size;
  c->wasted_size -= jeb->wasted_size;
  jeb->wasted_size = 0;

  // Without this test a single small node that happens to have the marker's size would be classed
  // as a marker, and the block would go to the free list with live data in it.
  if (!marker_first && jeb->used_size + jeb->unchecked_size == PAD(c->cleanmarker_size) && !jeb->dirty_size &&
      jeb->first_node && !ref_next(jeb->first_node) && c->cleanmarker_size)
    return BLK_STATE_PARTDIRTY;  // a lone node of marker size that is not the marker
  return jffs2_scan_classify_jeb(c, jeb);
}

// A block no further node goes to: its free space is dirt.
int file_dirty(jffs2_fs_info *c, jffs2_block *jeb) {
  int err = jffs2_scan_dirty_space(c, jeb, jeb->free_size);
  if (err) return err;
  // Waste joins the dirt before the list is chosen, so that the half-block test counts all that an
  // erase would win back.
  c->dirty_size += jeb->wasted_size;
  c->wasted_size -= jeb->wasted_size;
  jeb->dirty_size += jeb->wasted_size;
  jeb->wasted_size = 0;
  // With 65536-byte blocks, 32768 bytes of dirt or more put the block on the very dirty list.
  list_add(&jeb->list, jeb->dirty_size >= c->sector_size / 2 ? &c->very_dirty_list : &c->dirty_list);
  return 0;
}

}  // namespace

int jffs2_scan_medium(jffs2_fs_info *c) {
  u32 empty_blocks = 0, bad_blocks = 0;
  size_t size = SCAN_BUF_SIZE;
  u8 *buf = static_cast<u8 *>(mtd_kmalloc_up_to(c->mtd, &size));
  if (!buf) return -ENOMEM;
  // Starts with an empty window. The size may differ from SCAN_BUF_SIZE, as the allocator reports
  // back what it gave.
  scan_buf s = {c, buf, (u32)size, 0, 0, nullptr};
  if (c->summary) {
    s.sum = static_cast<jffs2_sum_collector *>(kzalloc(sizeof(jffs2_sum_collector), GFP_KERNEL));
    if (!s.sum) {
      pr_warn("jffs2: warning: (%d) %s: Can't allocate memory for summary\n", task_pid_nr(current),
              "jffs2_scan_medium");
      kfree(buf);
      return -ENOMEM;
    }
  }
  int ret = 0;

  for (u32 i = 0; i < c->nr_blocks && !ret; i++) {
    jffs2_block *jeb = &c->blocks[i];
    cond_resched();
    // Records belong to one block only. The reset also lifts a disabled state left by the block
    // before, and does nothing when there is no collector.
    jffs2_sum_reset_collected(s.sum);
    int state;
    if (c->flags & JFFS2_SB_FLAG_EOF_SEEN) {
      int bad = mtd_can_have_bb(c->mtd) ? mtd_block_isbad(c->mtd, jeb->offset) : 0;
      state = bad > 0 ? BLK_STATE_BADBLOCK : BLK_STATE_ALLFF;
    } else {
      state = jffs2_scan_eraseblock(c, jeb, &s);
      if (state < 0) {
        ret = state;
        break;
      }
    }
    switch (state) {
      case BLK_STATE_ALLFF:
        empty_blocks++;
        list_add(&jeb->list, &c->erase_pending_list);
        c->nr_erasing_blocks++;
        break;
      case BLK_STATE_CLEANMARKER:
        // A marker along with dirt does not make a usable free block; such a block is erased
        // again.
        if (!jeb->dirty_size) {
          list_add(&jeb->list, &c->free_list);
          c->nr_free_blocks++;
        } else {
          list_add(&jeb->list, &c->erase_pending_list);
          c->nr_erasing_blocks++;
        }
        break;
      case BLK_STATE_CLEAN:
        list_add(&jeb->list, &c->clean_list);
        break;
      case BLK_STATE_PARTDIRTY:
        // Of the partly dirty blocks the one with the most free space wins. If blocks with 3000,
        // 5000 and 4000 free bytes come in that order, the first is filed when the second arrives,
        // and the third is filed at once.
        if (jeb->free_size > min_free_size(c) &&
            (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
          // This break leaves only the switch; the loop then stops because ret is set, and the
          // cleanup below still runs.
          if (c->nextblock && (ret = file_dirty(c, c->nextblock))) break;
          c->nextblock = jeb;
          // Its records close it later; the previous one's are dropped.
          if (s.sum) {
            // A block whose records are incomplete must pass that state on, or it would later be
            // closed with a summary that omits nodes.
            if (jffs2_sum_is_disabled(s.sum))
              jffs2_sum_disable_collecting(c->summary);
            else
              jffs2_sum_move_collected(c->summary, s.sum);
          }
        } else {
          ret = file_dirty(c, jeb);
        }
        break;
      case BLK_STATE_ALLDIRTY:
        list_add(&jeb->list, &c->erase_pending_list);
        c->nr_erasing_blocks++;
        break;
      case BLK_STATE_BADBLOCK:
        list_add(&jeb->list, &c->bad_list);
        c->bad_size += c->sector_size;
        // A bad block's space leaves the free total, as nothing can be written there.
        c->free_size -= c->sector_size;
        bad_blocks++;
        break;
      default:
        pr_warn("jffs2: %s(): unknown block state\n", "jffs2_scan_medium");
        BUG();
    }
  }
  kfree(buf);
  if (s.sum) {
    // Frees records still held for the last block; those of the write block were moved to
    // c->summary and outlive the scan.
    jffs2_sum_reset_collected(s.sum);
    kfree(s.sum);
  }
  if (ret) return ret;

  // Dirt in the block being filled cannot be reclaimed while it fills.
  if (jffs2_block *jeb = c->nextblock) {
    // Counted as waste, this dirt no longer makes the file system look as if it had space to
    // collect.
    c->wasted_size += jeb->dirty_size;
    c->dirty_size -= jeb->dirty_size;
    jeb->wasted_size += jeb->dirty_size;
    jeb->dirty_size = 0;
    // Writing resumes on a page boundary: the rest of a partly written page is dirt.
    if (c->wbuf_pagesize && jeb->free_size % c->wbuf_pagesize) {
      // With pages of 2048 and 5000 bytes free, 904 are skipped and two whole pages remain.
      u32 skip = jeb->free_size % c->wbuf_pagesize;
      if (jffs2_prealloc_raw_node_refs(c, jeb, 1) == 0) (void)jffs2_scan_dirty_space(c, jeb, skip);
    }
  }

  if (c->nr_erasing_blocks) {
    // Blocks waiting for erase but no used space may mean that the flash holds something else. Of
    // 8 blocks, 5 empty and 3 full of dirt give 5, not 8, and the mount is refused; 8 empty ones
    // pass. A device of bad blocks only is refused too.
    if (!c->used_size &&
        ((c->nr_free_blocks + empty_blocks + bad_blocks) != c->nr_blocks || bad_blocks == c->nr_blocks)) {
      pr_notice("jffs2: Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
      pr_notice("jffs2: empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", empty_blocks, bad_blocks,
                c->nr_blocks);
      return -EIO;
    }
  }
  return 0;
}
