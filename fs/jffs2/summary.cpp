// Erase-block summaries. At mount a block that ends in a valid summary gets
// its node references from the summary's records, without reading the
// nodes themselves; while a block is written, each node's record is
// collected, and the block is closed with them as its last node.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/slab.h>
#include <veska/vmalloc.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/string.h>

#include "scan.h"
#include "summary.h"
#include "xattr.h"

namespace {

// Counts the gap before a record's node as dirt, so references stay in
// flash order at the write position. The gap takes one of the two slots
// reserved for the record.
int sum_link_gap(jffs2_fs_info *c, jffs2_block *jeb, u32 ofs) {
  // The first byte not yet accounted for. With 65536-byte blocks and 65000 bytes free it lies 536
  // into the block; a record at offset 600 then gives a gap of 64 bytes.
  u32 wpos = jeb->offset + c->sector_size - jeb->free_size;
  if (jeb->offset + ofs < wpos) return -EIO;  // ruled out by sum_check_records
  return jffs2_scan_dirty_space(c, jeb, jeb->offset + ofs - wpos);
}

// The node headers the records describe, read in small windows: a
// summary spares reading the nodes' data, not knowing that they are there.
struct sum_window {
  // The window is reused from record to record, which works because offsets only grow. A len of 0
  // means that buf holds nothing valid.
  jffs2_fs_info *c;
  jffs2_block *jeb;
  u32 limit;  // block offset of the summary node: no record's node reaches it
  u32 ofs, len;
  u8 buf[256];
};

// The first len bytes of the node at block offset ofs (totlen long), or
// null when the flash cannot be read. Behind a small node the next
// header is read with it; of a large one only the header is read.
const u8 *sum_window_at(sum_window *w, u32 ofs, u32 len, u32 totlen) {
  if (w->len && ofs >= w->ofs && ofs + len <= w->ofs + w->len) return w->buf + (ofs - w->ofs);
  // A node of 60 bytes with a 32-byte header needs 92 bytes to reach past the next header, so all
  // 256 are read. For a node of 4096 bytes only the 32 are read.
  u32 want = PAD(totlen) + len <= sizeof w->buf ? (u32)sizeof w->buf : len;
  // The caller has already checked that the whole node lies below the limit, so this cut never
  // takes away bytes of the header asked for.
  if (want > w->limit - ofs) want = w->limit - ofs;
  size_t got = 0;
  int ret = mtd_read(w->c->mtd, w->jeb->offset + ofs, want, &got, w->buf);
  if ((ret && !mtd_is_bitflip(ret)) || got != want) {
    // The failed read may have overwritten part of buf, so the old window is given up as well. The
    // caller sees a mismatch and the block is scanned node by node.
    w->len = 0;
    return nullptr;
  }
  w->ofs = ofs;
  w->len = want;
  return w->buf;
}

// A summary that cannot be used, told the one way whatever was wrong with
// it: 0, so that the block is scanned node by node.
int sum_skip_block() {
  pr_warn("jffs2: warning: (%d) %s: Summary node crc error, skipping summary information.\n",
          task_pid_nr(current), "jffs2_sum_scan_sumnode");
  return 0;
}

// A record's claims about its node.
struct sum_claim {
  u16 type;
  u32 ofs, totlen;
  u32 hdrlen;       // the node's fixed header, and a dirent's name
  u32 id, version;  // ino, pino or xid; none for a reference
  u32 target;       // a dirent's ino
  u8 nsize, dtype;
};

// Whether the node at the record's offset is the one it names: a header
// of the record's type and length, of the same owner and version.
bool sum_node_matches(sum_window *w, const sum_claim &r) {
  // For a reference the common header is enough, as its record names no owner or version. 32 bytes
  // reach the owner and version of the other types, and the length and type fields of a dirent.
  const u8 *node = sum_window_at(w, r.ofs, r.type == JFFS2_NODETYPE_XREF ? 12 : 32, r.totlen);
  if (!node) return false;
  auto *un = reinterpret_cast<const jffs2_unknown_node *>(node);
  // The header CRC is left to the check phase, which reads every node.
  if (be16_to_cpu(un->magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(un->nodetype) != r.type ||
      be32_to_cpu(un->totlen) != r.totlen)
    return false;
  if (r.type == JFFS2_NODETYPE_XREF) return true;
  // The owner number and the version sit at the same two offsets in inode, dirent and xattr nodes,
  // so one test covers all three.
  if (get_unaligned_be32(node + 12) != r.id || get_unaligned_be32(node + 16) != r.version) return false;
  if (r.type != JFFS2_NODETYPE_DIRENT) return true;
  auto *rd = reinterpret_cast<const jffs2_raw_dirent *>(node);
  // These fields go into the directory entry straight from the record, so they must agree with the
  // node.
  return be32_to_cpu(rd->ino) == r.target && rd->nsize == r.nsize && rd->type == r.dtype;
}

// Checks every record before any is recorded: each in bounds and in flash
// order after the one before, and matching the node at its offset. 0 when
// the summary can be used, 1 when the block must be scanned node by node,
// or an error that fails the mount.
int sum_check_records(jffs2_fs_info *c, jffs2_block *jeb, const u8 *sp, const u8 *end, u32 num, u32 sumofs,
                      u32 first) {
  sum_window window;
  sum_window *w = &window;
  w->c = c;
  w->jeb = jeb;
  w->limit = sumofs;
  w->len = 0;
  int ret = 0;
  // Starting behind the clean marker, this only moves up, so two records can never claim the same
  // bytes.
  u32 next = first;  // where the next record's node may start at the earliest
  // A num that is too large runs into end and rejects the summary. Bytes left over after the last
  // record are not looked at, since the area in front of the marker is padded.
  for (u32 i = 0; i < num && !ret; i++) {
    sum_claim r = {};
    u32 size = 2;
    if (sp + size > end) {
      ret = 1;
      break;
    }
    r.type = get_unaligned_be16(sp);
    switch (r.type) {
      case JFFS2_NODETYPE_INODE:
        size = JFFS2_SUMMARY_INODE_SIZE;
        // Leaves only the switch, with size still too large; the test of sound below then fails on
        // its first term. The short record is thus rejected without reading past end.
        if (sp + size > end) break;
        r.id = get_unaligned_be32(sp + 2);
        r.version = get_unaligned_be32(sp + 6);
        r.ofs = get_unaligned_be32(sp + 10);
        r.totlen = get_unaligned_be32(sp + 14);
        r.hdrlen = sizeof(jffs2_raw_inode);
        break;
      case JFFS2_NODETYPE_DIRENT:
        // Measured in two steps: the fixed part must fit before the name length in it may be read,
        // and then the record is measured again with its name.
        size = JFFS2_SUMMARY_DIRENT_SIZE(0);
        if (sp + size > end) break;
        size = JFFS2_SUMMARY_DIRENT_SIZE(sp[22]);
        if (sp + size > end) break;
        r.totlen = get_unaligned_be32(sp + 2);
        r.ofs = get_unaligned_be32(sp + 6);
        r.id = get_unaligned_be32(sp + 10);
        r.version = get_unaligned_be32(sp + 14);
        r.target = get_unaligned_be32(sp + 18);
        r.nsize = sp[22];
        r.dtype = sp[23];
        r.hdrlen = sizeof(jffs2_raw_dirent) + r.nsize;
        // A name that is empty or starts with a zero byte fails the mount rather than falling back
        // to the node scan. With nsize at least 1, byte 24 lies within the record.
        if (!r.nsize || !sp[24]) {
          pr_err("jffs2: Dirent at %08x has zero at start of name. Aborting mount.\n", jeb->offset + r.ofs);
          ret = -EIO;
        }
        break;
      case JFFS2_NODETYPE_XATTR:
        if (!c->xattr) goto unsupported;
        size = JFFS2_SUMMARY_XATTR_SIZE;
        if (sp + size > end) break;
        r.id = get_unaligned_be32(sp + 2);
        r.version = get_unaligned_be32(sp + 6);
        r.ofs = get_unaligned_be32(sp + 10);
        r.totlen = get_unaligned_be32(sp + 14);
        r.hdrlen = sizeof(jffs2_raw_xattr);
        break;
      case JFFS2_NODETYPE_XREF:
        if (!c->xattr) goto unsupported;
        size = JFFS2_SUMMARY_XREF_SIZE;
        if (sp + size > end) break;
        r.ofs = get_unaligned_be32(sp + 2);
        // The record of a reference stores no length, so the fixed size of the node stands in and
        // is compared with the flash.
        r.totlen = r.hdrlen = sizeof(jffs2_raw_xref);
        break;
      default:
      unsupported:
        pr_warn("jffs2: warning: (%d) %s: Unsupported node type %x found in summary! Exiting...\n",
                task_pid_nr(current), "jffs2_sum_process_sum_data", r.type);
        // An incompatible type fails the mount; for others the node-by-node scan decides. The
        // specific warning has been printed, so the general one is skipped.
        return (r.type & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_INCOMPAT ? -EIO : 1;
    }
    if (ret) break;
    // The terms build on each other. With ofs below sumofs the subtraction cannot wrap, and with
    // totlen bounded PAD cannot wrap either, so sum_node_matches, which reads flash, runs last and
    // only on a range inside the block. A dirent must also end right after its name, give or take
    // padding.
    bool sound = sp + size <= end && !(r.ofs & 3) && r.ofs >= next && r.ofs < sumofs &&
                 r.totlen >= r.hdrlen && r.totlen <= sumofs - r.ofs && PAD(r.totlen) <= sumofs - r.ofs &&
                 (r.type != JFFS2_NODETYPE_DIRENT || PAD(r.totlen) == PAD(r.hdrlen)) &&
                 sum_node_matches(w, r);
    if (!sound) {
      ret = 1;
      break;
    }
    // A node at 100 with totlen 61 takes up 64 bytes, so the next one may start at 164 at the
    // earliest.
    next = r.ofs + PAD(r.totlen);
    sp += size;
  }
  if (ret == 1) sum_skip_block();
  return ret;
}

// Records the nodes the checked records describe.
int jffs2_sum_process_sum_data(jffs2_fs_info *c, jffs2_block *jeb, const u8 *sp, u32 num) {
  // Does no bounds checks of its own: sum_check_records must have passed the same records. An
  // error here fails the mount, as references already made are not taken back.
  for (u32 i = 0; i < num; i++) {
    // One slot for the gap before the node and one for the node itself.
    int err = jffs2_prealloc_raw_node_refs(c, jeb, 2);
    if (err) return err;
    cond_resched();
    u16 type = get_unaligned_be16(sp);
    switch (type) {
      case JFFS2_NODETYPE_INODE: {
        u32 ino = get_unaligned_be32(sp + 2), version = get_unaligned_be32(sp + 6);
        u32 ofs = get_unaligned_be32(sp + 10), totlen = get_unaligned_be32(sp + 14);
        jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, ino);
        if (!ic) {
          pr_notice("jffs2: notice: (%d) %s: scan_make_ino_cache failed\n", task_pid_nr(current),
                    "jffs2_sum_process_sum_data");
          return -ENOMEM;
        }
        // Must come before the link, which places the node at the block's write position. Done
        // after the inode cache is found, so a failed allocation changes none of the block's
        // counters.
        if ((err = sum_link_gap(c, jeb, ofs))) return err;
        (void)jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), ic);
        jffs2_pseudo_random += version;
        sp += JFFS2_SUMMARY_INODE_SIZE;
        break;
      }
      case JFFS2_NODETYPE_DIRENT: {
        u32 totlen = get_unaligned_be32(sp + 2), ofs = get_unaligned_be32(sp + 6);
        u32 pino = get_unaligned_be32(sp + 10), version = get_unaligned_be32(sp + 14);
        u32 ino = get_unaligned_be32(sp + 18);
        u8 nsize = sp[22], dtype = sp[23];
        const char *name = reinterpret_cast<const char *>(sp + 24);
        // The name is cut at its first zero byte just as in the node scan, but sp still advances
        // by the full stored nsize.
        u32 checkedlen = (u32)strnlen(name, nsize);
        if (checkedlen < nsize)
          pr_err("jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n", jeb->offset + ofs,
                 checkedlen);
        jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(c, pino);
        if (!ic) return -ENOMEM;
        jffs2_dir_entry *fd = jffs2_alloc_dir_entry(checkedlen);
        if (!fd) return -ENOMEM;
        if ((err = sum_link_gap(c, jeb, ofs))) {
          // The entry is on no list yet, so it has to be freed here.
          jffs2_free_dir_entry(fd);
          return err;
        }
        // Unchecked, unlike in the node scan, because neither the node's CRC nor that of its name
        // has been verified on this path.
        fd->raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), ic);
        fd->next = nullptr;
        fd->version = version;
        fd->ino = ino;
        memcpy(fd->name, name, checkedlen);
        fd->name[checkedlen] = 0;
        fd->nhash = full_name_hash(fd->name, checkedlen);
        fd->type = dtype;
        jffs2_add_fd_to_list(c, fd, &ic->scan_dents);
        jffs2_pseudo_random += version;
        sp += JFFS2_SUMMARY_DIRENT_SIZE(nsize);
        break;
      }
      case JFFS2_NODETYPE_XATTR: {
        u32 xid = get_unaligned_be32(sp + 2), version = get_unaligned_be32(sp + 6);
        u32 ofs = get_unaligned_be32(sp + 10), totlen = get_unaligned_be32(sp + 14);
        jffs2_xattr_datum *xd = jffs2_setup_xattr_datum(c, xid, version);
        if (IS_ERR(xd)) {
          pr_notice("jffs2: notice: (%d) %s: allocation of xattr_datum failed\n", task_pid_nr(current),
                    "jffs2_sum_process_sum_data");
          return -ENOMEM;
        }
        if ((err = sum_link_gap(c, jeb, ofs))) return err;
        // The node of a version older than the one known is chained behind the datum instead of
        // replacing it.
        if (xd->version > version) {
          jffs2_node_ref *raw =
              jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen), nullptr);
          jffs2_chain_old_datum_node(xd, raw);
        } else {
          // The record carries only the version. The name and value lengths and the data CRC,
          // which the node scan fills in at this point, are not set here.
          xd->version = version;
          (void)jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(totlen),
                                    reinterpret_cast<jffs2_inode_cache *>(xd));
        }
        jffs2_pseudo_random += xid;
        sp += JFFS2_SUMMARY_XATTR_SIZE;
        break;
      }
      default: {  // JFFS2_NODETYPE_XREF: sum_check_records let nothing else through
        // The offset is all the record holds; the owner, xid and sequence number of the reference
        // are not filled in here.
        u32 ofs = get_unaligned_be32(sp + 2);
        jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
        if (!ref) {
          pr_notice("jffs2: notice: (%d) %s: allocation of xattr_datum failed\n", task_pid_nr(current),
                    "jffs2_sum_process_sum_data");
          return -ENOMEM;
        }
        jffs2_scan_add_xref(c, ref);  // freed with the rest if the mount fails
        if ((err = sum_link_gap(c, jeb, ofs))) return err;
        (void)jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, PAD(sizeof(jffs2_raw_xref)),
                                  reinterpret_cast<jffs2_inode_cache *>(ref));
        // The absolute flash offset, the same amount the node scan adds for such a node, so either
        // way of reading a block gives the same sum.
        jffs2_pseudo_random += jeb->offset + ofs;
        sp += JFFS2_SUMMARY_XREF_SIZE;
        break;
      }
    }
  }
  return 0;
}

}  // namespace

// Returns a block class above 0, 0 when the block must be scanned node by node, or a negative
// error. The caller ensures that sumsize covers at least the fixed part and the marker, so the
// subtractions below cannot wrap.
int jffs2_sum_scan_sumnode(jffs2_fs_info *c, jffs2_block *jeb, const jffs2_raw_summary *summary,
                           u32 sumsize) {
  u32 ofs = c->sector_size - sumsize;
  jffs2_unknown_node crcnode;
  // The header is rebuilt with the expected magic and type instead of those on flash, so a node of
  // another type fails the header CRC.
  crcnode.magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
  crcnode.nodetype = cpu_to_be16(JFFS2_NODETYPE_SUMMARY);
  crcnode.totlen = summary->totlen;
  // The tests run in this order so that the length from the marker and the one in the node agree
  // before the CRC over the records uses it.
  bool ok = jffs2_hdr_crc(&crcnode) == be32_to_cpu(summary->hdr_crc) &&
            be32_to_cpu(summary->totlen) == sumsize &&
            crc32_le(0, summary, sizeof *summary - 8) == be32_to_cpu(summary->node_crc) &&
            crc32_le(0, summary->sum, sumsize - sizeof *summary) == be32_to_cpu(summary->sum_crc);
  if (!ok) return sum_skip_block();
  // The records are all checked first: a summary found wanting leaves
  // nothing behind for the node-by-node scan to trip over.
  u32 cln = be32_to_cpu(summary->cln_mkr);
  // The trailing marker is no record, so the records must end before it.
  const u8 *end = reinterpret_cast<const u8 *>(summary) + sumsize - sizeof(jffs2_sum_marker);
  u32 num = be32_to_cpu(summary->sum_num);
  // A summary off the word, or a clean marker reaching into it, cannot be
  // recorded either.
  if ((ofs & 3) || cln > ofs) return sum_skip_block();
  int ret = sum_check_records(c, jeb, summary->sum, end, num, ofs, PAD(cln));
  // A 1 from the check becomes 0 here, which the caller takes as "no class"; a positive value
  // would be read as a block class.
  if (ret) return ret < 0 ? ret : 0;
  if (cln) {
    if ((ret = jffs2_prealloc_raw_node_refs(c, jeb, 2))) return ret;
    // Only a marker of the size in use, at the very start of the block, is linked as one. Any
    // other size becomes dirt, so that the nodes behind it keep their place.
    if (cln == c->cleanmarker_size && !jeb->last_node)
      (void)jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, cln, nullptr);
    else if ((ret = jffs2_scan_dirty_space(c, jeb, PAD(cln))))
      return ret;
  }
  if ((ret = jffs2_sum_process_sum_data(c, jeb, summary->sum, num))) return ret;
  if ((ret = jffs2_prealloc_raw_node_refs(c, jeb, 2))) return ret;
  // Whatever lies between the last recorded node and the summary is dirt, for instance padding or
  // nodes that were not summarised.
  if ((ret = sum_link_gap(c, jeb, ofs))) return ret;
  (void)jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_NORMAL, sumsize, nullptr);
  // The summary reaches to the block's end, so nothing should be left. A remainder is turned into
  // waste, so that no later write is placed behind the summary.
  if (jeb->free_size) {
    pr_warn("jffs2: warning: (%d) %s: Free size 0x%x bytes in eraseblock @0x%08x with summary?\n",
            task_pid_nr(current), "jffs2_sum_scan_sumnode", jeb->free_size, jeb->offset);
    jeb->wasted_size += jeb->free_size;
    c->wasted_size += jeb->free_size;
    c->free_size -= jeb->free_size;
    jeb->free_size = 0;
  }
  return jffs2_scan_classify_jeb(c, jeb);
}

// --- writing summaries ---------------------------------------------------------

int jffs2_sum_init(jffs2_fs_info *c) {
  // The collector starts zeroed: no records, and collecting enabled.
  auto *s = static_cast<jffs2_sum_collector *>(kzalloc(sizeof(jffs2_sum_collector), GFP_KERNEL));
  if (!s) {
    pr_warn("jffs2: warning: (%d) %s: Can't allocate memory for summary information!\n", task_pid_nr(current),
            "jffs2_sum_init");
    return -ENOMEM;
  }
  // The buffer takes the records, padding and marker of one block. These are bounded both by the
  // block's size and by the summary limit, so the smaller of the two is enough.
  u32 size = c->sector_size < JFFS2_MAX_SUMMARY_SIZE ? c->sector_size : JFFS2_MAX_SUMMARY_SIZE;
  s->sum_buf = static_cast<u8 *>(vmalloc(size));
  if (!s->sum_buf) {
    pr_warn("jffs2: warning: (%d) %s: Can't allocate buffer for writing out summary information!\n",
            task_pid_nr(current), "jffs2_sum_init");
    kfree(s);
    return -ENOMEM;
  }
  // Set only when both allocations have succeeded, so a non-null c->summary always has its buffer.
  c->summary = s;
  return 0;
}

namespace {

// Leaves sum_size and sum_padded alone; the callers set sum_size afterwards, either to 0 or to the
// disabled mark.
void sum_drop_records(jffs2_sum_collector *s) {
  while (jffs2_sum_record *r = s->head) {
    s->head = r->next;
    kfree(r);
  }
  s->tail = nullptr;
  s->sum_num = 0;
}

// Appends at the tail, so records stay in the order the nodes were added, which sum_check_records
// demands at mount. The record is already counted when it is returned, so the caller must fill in
// all len bytes.
jffs2_sum_record *sum_new_record(jffs2_sum_collector *s, u32 len) {
  auto *r = static_cast<jffs2_sum_record *>(kmalloc(sizeof(jffs2_sum_record) + len, GFP_KERNEL));
  if (!r) {
    pr_warn("jffs2: warning: (%d) %s: MEMORY ALLOCATION ERROR!\n", task_pid_nr(current), "jffs2_sum_add_kvec");
    return nullptr;
  }
  r->next = nullptr;
  r->len = (u16)len;
  if (s->tail)
    s->tail->next = r;
  else
    s->head = r;
  s->tail = r;
  s->sum_size += len;
  s->sum_num++;
  return r;
}

}  // namespace

void jffs2_sum_exit(jffs2_fs_info *c) {
  if (!c->summary) return;
  sum_drop_records(c->summary);
  vfree(c->summary->sum_buf);
  kfree(c->summary);
  c->summary = nullptr;
}

// Also ends a disabled state, since that is kept in sum_size. So it belongs at the change from one
// block to the next, not in the middle of a block.
void jffs2_sum_reset_collected(jffs2_sum_collector *s) {
  if (!s) return;
  sum_drop_records(s);
  s->sum_size = 0;
  s->sum_padded = 0;
}

void jffs2_sum_disable_collecting(jffs2_sum_collector *s) {
  if (!s) return;
  sum_drop_records(s);
  // Set last. While this mark stands, jffs2_sum_add_node takes no records, so a block that lost
  // one is never closed with an incomplete summary.
  s->sum_size = JFFS2_SUM_DISABLED;
}

int jffs2_sum_add_kvec(jffs2_fs_info *c, const kvec *vecs, unsigned long count, u32 ofs) {
  jffs2_sum_collector *s = c->summary;
  if (!s || jffs2_sum_is_disabled(s)) return 0;
  auto *node = static_cast<const u8 *>(vecs[0].iov_base);
  // With two vectors the name is in the second; with one it follows the fixed part. For other node
  // types the pointer is not used.
  const u8 *name = count == 2 ? static_cast<const u8 *>(vecs[1].iov_base) : node + sizeof(jffs2_raw_dirent);
  // Records hold offsets within the block: with 65536-byte blocks, flash offset 131172 becomes
  // 100.
  return jffs2_sum_add_node(s, node, name, ofs % c->sector_size);
}

// Hands the list over without copying. The old records of the target are freed first, and the
// source is left empty so that its next reset does not free the moved ones.
void jffs2_sum_move_collected(jffs2_sum_collector *to, jffs2_sum_collector *from) {
  jffs2_sum_reset_collected(to);
  to->sum_size = from->sum_size;
  to->sum_num = from->sum_num;
  to->sum_padded = from->sum_padded;
  to->head = from->head;
  to->tail = from->tail;
  from->head = from->tail = nullptr;
  from->sum_size = from->sum_num = from->sum_padded = 0;
}

// Turns one node header into a record. The byte offsets written here must match those read by
// sum_check_records and jffs2_sum_process_sum_data; a change in one place has to be made in all
// three.
int jffs2_sum_add_node(jffs2_sum_collector *s, const u8 *node, const u8 *name, u32 bofs) {
  if (jffs2_sum_is_disabled(s)) return 0;
  u16 nodetype = get_unaligned_be16(node + 2);
  switch (nodetype) {
    case JFFS2_NODETYPE_INODE: {
      auto *ri = reinterpret_cast<const jffs2_raw_inode *>(node);
      // Layout: type at 0, ino at 2, version at 6, block offset at 10, totlen at 14.
      jffs2_sum_record *r = sum_new_record(s, JFFS2_SUMMARY_INODE_SIZE);
      if (!r) return -ENOMEM;
      put_unaligned_be16(nodetype, r->bytes);
      put_unaligned_be32(be32_to_cpu(ri->ino), r->bytes + 2);
      put_unaligned_be32(be32_to_cpu(ri->version), r->bytes + 6);
      put_unaligned_be32(bofs, r->bytes + 10);
      put_unaligned_be32(be32_to_cpu(ri->totlen), r->bytes + 14);
      return 0;
    }
    case JFFS2_NODETYPE_DIRENT: {
      auto *rd = reinterpret_cast<const jffs2_raw_dirent *>(node);
      // Here totlen and the offset come before the owner, unlike in the inode record. The name
      // starts at byte 24, so one of 5 bytes ends the record at byte 29.
      jffs2_sum_record *r = sum_new_record(s, JFFS2_SUMMARY_DIRENT_SIZE(rd->nsize));
      if (!r) return -ENOMEM;
      put_unaligned_be16(nodetype, r->bytes);
      put_unaligned_be32(be32_to_cpu(rd->totlen), r->bytes + 2);
      put_unaligned_be32(bofs, r->bytes + 6);
      put_unaligned_be32(be32_to_cpu(rd->pino), r->bytes + 10);
      put_unaligned_be32(be32_to_cpu(rd->version), r->bytes + 14);
      put_unaligned_be32(be32_to_cpu(rd->ino), r->bytes + 18);
      r->bytes[22] = rd->nsize;
      r->bytes[23] = rd->type;
      memcpy(r->bytes + 24, name, rd->nsize);
      return 0;
    }
    case JFFS2_NODETYPE_XATTR: {
      auto *rx = reinterpret_cast<const jffs2_raw_xattr *>(node);
      jffs2_sum_record *r = sum_new_record(s, JFFS2_SUMMARY_XATTR_SIZE);
      if (!r) return -ENOMEM;
      put_unaligned_be16(nodetype, r->bytes);
      put_unaligned_be32(be32_to_cpu(rx->xid), r->bytes + 2);
      put_unaligned_be32(be32_to_cpu(rx->version), r->bytes + 6);
      put_unaligned_be32(bofs, r->bytes + 10);
      put_unaligned_be32(be32_to_cpu(rx->totlen), r->bytes + 14);
      return 0;
    }
    case JFFS2_NODETYPE_XREF: {
      // Type and offset are enough, as the length of such a node is fixed.
      jffs2_sum_record *r = sum_new_record(s, JFFS2_SUMMARY_XREF_SIZE);
      if (!r) return -ENOMEM;
      put_unaligned_be16(nodetype, r->bytes);
      put_unaligned_be32(bofs, r->bytes + 2);
      return 0;
    }
    case JFFS2_NODETYPE_PADDING:
      // Padding gets no record; at mount its space shows up as a gap between records and is
      // counted as dirt.
      s->sum_padded += get_unaligned_be32(node + 4);
      return 0;
    case JFFS2_NODETYPE_CLEANMARKER:
    case JFFS2_NODETYPE_SUMMARY:
      return 0;
    default:
      // A node kept for a later kernel cannot be summarised; nothing else
      // comes here.
      if ((nodetype & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_RWCOMPAT_COPY) {
        jffs2_sum_disable_collecting(s);
        return 0;
      }
      BUG();
  }
}

// Closes c->nextblock with the collected records. At least one record is required, which also
// rules out a call while collecting is disabled. A summary that does not fit or cannot be written
// still returns 0, as the nodes can be scanned without it.
int jffs2_sum_write_sumnode(jffs2_fs_info *c) {
  jffs2_sum_collector *s = c->summary;
  jffs2_block *jeb = c->nextblock;
  int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
  if (ret) return ret;
  if (!s->sum_num) {
    pr_warn("jffs2: warning: (%d) %s: Empty summary info!!!\n", task_pid_nr(current), "jffs2_sum_write_sumnode");
    BUG();
  }
  int datasize = (int)(s->sum_size + sizeof(jffs2_sum_marker));
  int infosize = (int)sizeof(jffs2_raw_summary) + datasize;
  // The node is stretched to fill the block. With 1000 bytes free, 200 bytes of records, an 8-byte
  // marker and a 32-byte fixed part, infosize starts at 240 and padsize is 760; then infosize
  // becomes 1000 and datasize 968.
  int padsize = (int)jeb->free_size - infosize;
  infosize += padsize;
  datasize += padsize;
  if (padsize + datasize > (int)JFFS2_MAX_SUMMARY_SIZE) {
    jffs2_sum_disable_collecting(s);
    pr_warn("jffs2: warning: (%d) %s: Summary too big (%d data, %d pad) in eraseblock at %08x\n",
            task_pid_nr(current), "jffs2_sum_write_data", datasize, padsize, jeb->offset);
    return 0;
  }
  // Negative when the records outgrew the free space; the block then stays without a summary.
  if (padsize < 0) {
    jffs2_sum_disable_collecting(s);
    pr_warn("jffs2: warning: (%d) %s: Not enough space for summary, padsize = %d\n", task_pid_nr(current),
            "jffs2_sum_write_data", padsize);
    return 0;
  }
  u8 *buf = s->sum_buf;
  // Fills the padding between the records and the marker with the value of erased flash. Clearing
  // the whole area first also keeps bytes of an earlier block's summary out of this one.
  memset(buf, 0xff, (size_t)datasize);
  jffs2_raw_summary isum;
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&isum), JFFS2_NODETYPE_SUMMARY, (u32)infosize);
  isum.sum_num = cpu_to_be32(s->sum_num);
  isum.cln_mkr = cpu_to_be32(c->cleanmarker_size);
  isum.padded = cpu_to_be32(s->sum_padded);
  u8 *p = buf;
  for (jffs2_sum_record *r = s->head; r; r = r->next) {
    memcpy(p, r->bytes, r->len);
    p += r->len;
  }
  // The records now live in buf and sum_num has been stored, so the collector can be emptied for
  // the next block.
  jffs2_sum_reset_collected(s);
  u32 sumofs = c->sector_size - jeb->free_size;
  // The marker takes the last eight bytes of the block. At mount the offset in it is subtracted
  // from the block size to find the summary's length.
  put_unaligned_be32(sumofs, buf + datasize - 8);
  put_unaligned_be32(JFFS2_SUM_MAGIC, buf + datasize - 4);
  // Computed only now, as the sum covers the padding and the marker too.
  isum.sum_crc = cpu_to_be32(crc32_le(0, buf, (size_t)datasize));
  isum.node_crc = cpu_to_be32(crc32_le(0, &isum, sizeof isum - 8));

  kvec vecs[2] = {{&isum, sizeof isum}, {buf, (size_t)datasize}};
  u32 at = jeb->offset + sumofs;
  size_t retlen = 0;
  ret = jffs2_flash_writev(c, vecs, 2, at, &retlen, 0);
  if (ret || retlen != (size_t)infosize) {
    pr_warn("jffs2: warning: (%d) %s: Write of %u bytes at 0x%08x failed. returned %d, retlen %zd\n",
            task_pid_nr(current), "jffs2_sum_write_data", (unsigned)infosize, at, ret, retlen);
    // If anything reached the flash, the whole range is given up as obsolete, since it can no
    // longer be written. If nothing did, the free space is left as it was.
    if (retlen) (void)jffs2_link_node_ref(c, jeb, at | REF_OBSOLETE, (u32)infosize, nullptr);
    jffs2_sum_disable_collecting(s);
    return 0;
  }
  (void)jffs2_link_node_ref(c, jeb, at | REF_NORMAL, (u32)infosize, nullptr);
  return 0;
}
