// Extended attributes: datums and references on flash, their build at
// mount, loading with a bounded memory budget, get, list, set and remove,
// and their collection. "user." and "trusted." names are kept.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xattr.h>

#include "os.h"
#include "summary.h"
#include "xattr.h"

namespace {

// Both caches are shared by all mounted file systems. jffs2_create_xattr_slabs has to fill them
// before the first datum or reference is allocated.
kmem_cache *xattr_datum_cache, *xattr_ref_cache;
u32 reclaim_index;  // where the last reclaim stopped, for the whole system

jffs2_xattr_state *X(jffs2_fs_info *c) { return c->xattr; }

// The prefix seeds both CRCs, so the same name and value under another prefix normally hash
// differently. The key is not written to flash; do_load_xattr_datum computes it again from the
// loaded name and value.
u32 xattr_datum_hashkey(int xprefix, const char *xname, const char *xvalue, int xsize) {
  u32 name_len = (u32)strlen(xname);
  return crc32_le((u32)xprefix, xname, name_len) ^ crc32_le((u32)xprefix, xvalue, (size_t)xsize);
}

jffs2_xattr_datum *alloc_xattr_datum() {
  auto *xd = static_cast<jffs2_xattr_datum *>(kmem_cache_alloc(xattr_datum_cache, GFP_KERNEL));
  if (!xd) return nullptr;
  memset(xd, 0, sizeof *xd);
  xd->class_ = RAWNODE_CLASS_XATTR_DATUM;
  // A node chain ends at its owner instead of null. With node pointing at the datum itself the
  // chain is empty, which is what has_nodes tests and where the chain walks stop.
  xd->node = reinterpret_cast<jffs2_node_ref *>(xd);
  // Self-linked heads let later code unlink the datum from a list whether or not it was ever put
  // on one.
  INIT_LIST_HEAD(&xd->xindex);
  INIT_LIST_HEAD(&xd->xall);
  return xd;
}

// Takes the datum off xall but not off xindex, and leaves the memory counter alone. A caller
// therefore has to unlink xindex first and, for a loaded datum, go through unload_xattr_datum or
// reset the counter itself.
void free_xattr_datum(jffs2_xattr_datum *xd) {
  kfree(xd->xname);
  list_del(&xd->xall);
  kmem_cache_free(xattr_datum_cache, xd);
}

void free_xattr_ref(jffs2_xattr_ref *ref) { kmem_cache_free(xattr_ref_cache, ref); }

// Once a node has been verified, moves its length from unchecked to used, in the file system
// totals and the block's totals alike, so that the two stay in step. A node that was not unchecked
// keeps its accounting and gets the new state bits alone.
void move_unchecked_to_used(jffs2_fs_info *c, jffs2_node_ref *raw, u32 state) {
  jffs2_block *jeb = jffs2_block_of(c, raw->flash_offset);
  u32 len = ref_totlen(c, jeb, raw);
  if (ref_flags(raw) == REF_UNCHECKED) {
    c->unchecked_size -= len;
    jeb->unchecked_size -= len;
    c->used_size += len;
    jeb->used_size += len;
  }
  raw->flash_offset = ref_offset(raw) | state;
}

bool has_nodes(void *owner, jffs2_node_ref *node) { return node != owner; }

// Drops the name and value but keeps the record, its lengths and its CRC, so that
// do_load_xattr_datum can read them back later. The datum also leaves whatever list xindex had it
// on, so an unloaded datum cannot be found by content.
void unload_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd) {
  if (xd->xname) {
    // This must equal what loading or creating added: a 3-byte name with a 10-byte value counts 3
    // + 1 + 10 = 14.
    X(c)->xdatum_mem_usage -= xd->name_len + 1 + xd->value_len;
    // xvalue points into the same buffer as xname, so one kfree releases both.
    kfree(xd->xname);
    xd->xname = xd->xvalue = nullptr;
  }
  list_del_init(&xd->xindex);
}

// A second-chance sweep over the hash buckets. A datum used since the last sweep loses its HOT
// mark and stays, and one found without the mark is unloaded. Each bucket is visited at most once
// per call, so the sweep can end above its target when much of the content was hot.
void reclaim_xattr_datum(jffs2_fs_info *c) {
  jffs2_xattr_state *xs = X(c);
  if (xs->xdatum_mem_usage < xs->xdatum_mem_threshold) return;
  // Aiming a fifth below the present usage keeps the next load from starting a sweep at once: from
  // 32768 bytes the target is 26214.
  u32 before = xs->xdatum_mem_usage, target = before * 4 / 5;
  for (int count = 0; count < XATTRINDEX_HASHSIZE; count++) {
    list_head *head = &xs->xattrindex[reclaim_index];
    // The next pointer is taken ahead of the body because unloading relinks p to itself.
    for (list_head *p = head->next, *n = p->next; p != head; p = n, n = p->next) {
      auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
      if (xd->flags & JFFS2_XFLAGS_HOT) {
        xd->flags &= ~JFFS2_XFLAGS_HOT;
      } else if (!(xd->flags & JFFS2_XFLAGS_BIND)) {
        unload_xattr_datum(c, xd);
      }
      // Leaving here does not advance reclaim_index, so the next sweep starts again with this
      // bucket, whose remaining entries have not been looked at.
      if (xs->xdatum_mem_usage <= target) goto out;
    }
    reclaim_index = (reclaim_index + 1) % XATTRINDEX_HASHSIZE;
  }
out:
  pr_notice("jffs2: notice: (%d) %s: xdatum_mem_usage from %u byte to %u byte (%u byte reclaimed)\n",
            task_pid_nr(current), "reclaim_xattr_datum", before, xs->xdatum_mem_usage,
            before - xs->xdatum_mem_usage);
}

// 0, 1 when the datum is corrupt, or an error.
int do_verify_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd) {
  // Only the node header is checked from here on. The name and value have their own CRC, which
  // do_load_xattr_datum compares when it reads them.
  if (xd->verified) return 0;
  jffs2_raw_xattr rx;
  u32 ofs = ref_offset(xd->node);
  size_t readlen = 0;
  int rc = jffs2_flash_read(c, ofs, sizeof rx, &readlen, reinterpret_cast<u8 *>(&rx));
  // A bitflip result means the data was corrected, so it counts as a good read.
  if ((rc && !mtd_is_bitflip(rc)) || readlen != sizeof rx) {
    pr_warn("jffs2: warning: (%d) %s: jffs2_flash_read()=%d, req=%zu, read=%zu at %#08x\n", task_pid_nr(current),
            "do_verify_xattr_datum", rc, sizeof rx, readlen, ofs);
    // A short read without an error code still has to fail, hence -EIO. A negative result leaves
    // the datum unmarked, and the check can be tried again.
    return rc && !mtd_is_bitflip(rc) ? rc : -EIO;
  }
  // node_crc is the last four bytes of the header and cannot cover itself.
  u32 crc = crc32_le(0, &rx, sizeof rx - 4);
  if (crc != be32_to_cpu(rx.node_crc)) {
    pr_err("jffs2: error: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", task_pid_nr(current),
           "do_verify_xattr_datum", ofs, be32_to_cpu(rx.node_crc), crc);
    // The mark is lasting: later loads return 1 at once without reading flash again.
    xd->flags |= JFFS2_XFLAGS_INVALID;
    return 1;
  }
  // The total length is worked out from the two length fields, so a header whose lengths disagree
  // with its totlen is rejected before they are used to size a read.
  u32 totlen = jffs2_xattr_datum_totlen(rx.name_len, be16_to_cpu(rx.value_len));
  if (be16_to_cpu(rx.magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rx.nodetype) != JFFS2_NODETYPE_XATTR ||
      be32_to_cpu(rx.totlen) != totlen || be32_to_cpu(rx.xid) != xd->xid || be32_to_cpu(rx.version) != xd->version) {
    pr_err("jffs2: error: (%d) %s: inconsistent xdatum at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, "
           "totlen=%u/%u, xid=%u/%u, version=%u/%u\n",
           task_pid_nr(current), "do_verify_xattr_datum", ofs, be16_to_cpu(rx.magic), JFFS2_MAGIC_BITMASK,
           be16_to_cpu(rx.nodetype), JFFS2_NODETYPE_XATTR, be32_to_cpu(rx.totlen), totlen, be32_to_cpu(rx.xid),
           xd->xid, be32_to_cpu(rx.version), xd->version);
    xd->flags |= JFFS2_XFLAGS_INVALID;
    return 1;
  }
  xd->xprefix = rx.xprefix;
  xd->name_len = rx.name_len;
  xd->value_len = be16_to_cpu(rx.value_len);
  xd->data_crc = be32_to_cpu(rx.data_crc);
  // One good header settles the accounting of the whole chain. The head is the current version and
  // becomes pristine, while older versions become normal; obsolete nodes are skipped so that their
  // state is not overwritten.
  for (jffs2_node_ref *raw = xd->node; raw != reinterpret_cast<jffs2_node_ref *>(xd); raw = raw->next_in_ino) {
    if (ref_obsolete(raw)) continue;
    move_unchecked_to_used(c, raw, raw == xd->node ? REF_PRISTINE : REF_NORMAL);
  }
  xd->verified = true;
  // The datum may still be on the unchecked list or in a bucket chosen by xid, and it belongs on
  // neither once verified.
  list_del_init(&xd->xindex);
  return 0;
}

// Brings name and value into memory and files the datum under its content hash. Returns 0 when
// loaded, 1 when the datum is corrupt for good, and a negative error when the attempt failed for
// another reason. Callers drop the reference on 1 but must not do so on an error.
int do_load_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd) {
  if (xd->xname) return 0;
  if (xd->flags & JFFS2_XFLAGS_INVALID) return 1;
  int rc = do_verify_xattr_datum(c, xd);
  if (rc) return rc;
  // The payload is the name, a terminating zero and the value, back to back.
  u32 length = xd->name_len + 1u + xd->value_len;
  char *data = static_cast<char *>(kmalloc(length + 1, GFP_KERNEL));
  if (!data) return -ENOMEM;
  u32 ofs = ref_offset(xd->node) + sizeof(jffs2_raw_xattr);
  size_t readlen = 0;
  rc = jffs2_flash_read(c, ofs, length, &readlen, reinterpret_cast<u8 *>(data));
  if ((rc && !mtd_is_bitflip(rc)) || readlen != length) {
    pr_warn("jffs2: warning: (%d) %s: jffs2_flash_read() returned %d, request=%d, readlen=%zu, at %#08x\n",
            task_pid_nr(current), "do_load_xattr_datum", rc, (int)length, readlen, ofs);
    kfree(data);
    return rc && !mtd_is_bitflip(rc) ? rc : -EIO;
  }
  // Set before the CRC is taken. save_xattr_datum checksums the name with its terminator, and the
  // strcmp calls on xname depend on it.
  data[xd->name_len] = 0;
  u32 crc = crc32_le(0, data, length);
  if (crc != xd->data_crc) {
    pr_warn("jffs2: warning: (%d) %s: node CRC failed (JFFS2_NODETYPE_XATTR) at %#08x, read: 0x%08x calculated: "
            "0x%08x\n",
            task_pid_nr(current), "do_load_xattr_datum", ofs, xd->data_crc, crc);
    kfree(data);
    xd->flags |= JFFS2_XFLAGS_INVALID;
    return 1;
  }
  // State changes begin only after the CRC matched, so a failed load leaves no buffer attached and
  // nothing counted.
  xd->flags |= JFFS2_XFLAGS_HOT;
  xd->xname = data;
  xd->xvalue = data + xd->name_len + 1;
  X(c)->xdatum_mem_usage += length;
  xd->hashkey = xattr_datum_hashkey(xd->xprefix, xd->xname, xd->xvalue, xd->value_len);
  list_del_init(&xd->xindex);
  // The bucket comes from the content hash, which is how create_xattr_datum looks for an equal
  // datum to share.
  list_add(&xd->xindex, &X(c)->xattrindex[xd->hashkey % XATTRINDEX_HASHSIZE]);
  return 0;
}

// Entry point for code that needs the name or value. It marks the datum as recently used, and the
// memory budget is enforced only after a fresh load. The result has the same meaning as that of
// do_load_xattr_datum.
int load_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd) {
  int rc = 0;
  xd->flags |= JFFS2_XFLAGS_HOT;
  if (!xd->xname) {
    rc = do_load_xattr_datum(c, xd);
    if (!rc) {
      reclaim_xattr_datum(c);
      // Reclaiming may have taken this very datum.
      if (!xd->xname) rc = do_load_xattr_datum(c, xd);
    }
  }
  return rc;
}

// Writes the datum as a new node with the next version number. The caller must have reserved the
// space and loaded or filled in xname, because the write position is taken as it stands and the
// payload comes straight from the buffer.
int save_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd) {
  u32 phys_ofs = jffs2_write_pos(c);
  jffs2_raw_xattr rx;
  memset(&rx, 0, sizeof rx);
  u32 length = xd->name_len + 1u + xd->value_len;
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&rx), JFFS2_NODETYPE_XATTR,
                    jffs2_xattr_datum_totlen(xd->name_len, xd->value_len));
  rx.xid = cpu_to_be32(xd->xid);
  // The version goes up before the write and is not taken back on failure, so another attempt
  // carries a higher number still.
  rx.version = cpu_to_be32(++xd->version);
  rx.xprefix = (u8)xd->xprefix;
  rx.name_len = xd->name_len;
  rx.value_len = cpu_to_be16(xd->value_len);
  // The data CRC has to be in the header before node_crc is computed, since that one covers it.
  rx.data_crc = cpu_to_be32(crc32_le(0, xd->xname, length));
  rx.node_crc = cpu_to_be32(crc32_le(0, &rx, sizeof rx - 4));
  // Name, terminator and value already lie together in memory in flash order, so two pieces make
  // up the node.
  kvec vecs[2] = {{&rx, sizeof rx}, {xd->xname, length}};
  size_t retlen = 0;
  int rc = jffs2_flash_writev(c, vecs, 2, phys_ofs, &retlen, 0);
  u32 totlen = (u32)sizeof rx + length;
  if (rc || retlen != totlen) {
    pr_warn("jffs2: warning: (%d) %s: jffs2_flash_writev()=%d, req=%u, wrote=%zu, at %#08x\n", task_pid_nr(current),
            "save_xattr_datum", rc, totlen, retlen, phys_ofs);
    // Something reached the flash, so the range is recorded as an obsolete node. Without this the
    // space would be used up but missing from the block's accounting.
    if (retlen) (void)jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(totlen), nullptr);
    return rc ? rc : -EIO;
  }
  // The datum is passed as if it were an inode cache. jffs2_release_xattr_owner later tells the
  // owners apart by class_.
  jffs2_node_ref *raw = jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(totlen),
                                                    reinterpret_cast<jffs2_inode_cache *>(xd));
  if (IS_ERR(raw)) return (int)PTR_ERR(raw);
  xd->data_crc = be32_to_cpu(rx.data_crc);
  xd->verified = true;
  return 0;
}

// Returns a datum with this content and one reference count held for the caller, who must attach
// it to a reference or give it back with unrefer_xattr_datum. Equal content is shared: if two
// files set the same name and value, the second just raises refcnt to 2 and writes no datum node.
// The search sees only loaded datums, so content that was unloaded gets a second datum.
jffs2_xattr_datum *create_xattr_datum(jffs2_fs_info *c, int xprefix, const char *xname, const char *xvalue,
                                      int xsize) {
  jffs2_xattr_state *xs = X(c);
  u32 hashkey = xattr_datum_hashkey(xprefix, xname, xvalue, xsize);
  u32 name_len = (u32)strlen(xname);
  list_head *head = &xs->xattrindex[hashkey % XATTRINDEX_HASHSIZE];
  for (list_head *p = head->next; p != head; p = p->next) {
    auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
    // The hash and lengths are compared first as a cheap filter; the full comparison is still
    // needed because different contents can share a hash.
    if (xd->hashkey == hashkey && xd->xprefix == xprefix && xd->value_len == xsize && xd->xname &&
        !strcmp(xd->xname, xname) && !memcmp(xd->xvalue, xvalue, (size_t)xsize)) {
      xd->refcnt++;
      return xd;
    }
  }
  char *data = static_cast<char *>(kmalloc(name_len + 1 + (u32)xsize + 1, GFP_KERNEL));
  jffs2_xattr_datum *xd = alloc_xattr_datum();
  // Both allocations are tried before either is tested, so this one branch cleans up whichever
  // succeeded.
  if (!data || !xd) {
    kfree(data);
    if (xd) kmem_cache_free(xattr_datum_cache, xd);
    return static_cast<jffs2_xattr_datum *>(ERR_PTR(-ENOMEM));
  }
  memcpy(data, xname, name_len + 1);
  memcpy(data + name_len + 1, xvalue, (size_t)xsize);
  xd->refcnt = 1;
  xd->xid = ++xs->highest_xid;
  xd->flags |= JFFS2_XFLAGS_HOT;
  xd->xprefix = (u16)xprefix;
  xd->hashkey = hashkey;
  xd->xname = data;
  xd->xvalue = data + name_len + 1;
  xd->name_len = (u8)name_len;
  xd->value_len = (u16)xsize;
  // Linked before the write because free_xattr_datum, used when that write fails, unlinks xall and
  // frees the buffer too.
  list_add(&xd->xall, &xs->xattr_all);
  int rc = save_xattr_datum(c, xd);
  if (rc) {
    free_xattr_datum(xd);
    return static_cast<jffs2_xattr_datum *>(ERR_PTR(rc));
  }
  // Indexed only after the node is on flash, so that no other inode can come to share a datum
  // whose write failed.
  list_add(&xd->xindex, head);
  xs->xdatum_mem_usage += name_len + 1 + (u32)xsize;
  reclaim_xattr_datum(c);
  return xd;
}

// Gives back one reference count. At zero the content is unloaded, but the record may go only if
// no flash node names it as owner. Otherwise it waits on the dead list until
// jffs2_release_xattr_owner finds its chain empty.
void unrefer_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd) {
  if (--xd->refcnt) return;
  // Unloading comes before the dead list insertion because it clears xindex, the same link that
  // list uses.
  unload_xattr_datum(c, xd);
  xd->flags |= JFFS2_XFLAGS_DEAD;
  if (!has_nodes(xd, xd->node))
    free_xattr_datum(xd);
  else
    list_add(&xd->xindex, &X(c)->xattr_dead_list);
}

// 0 or an error; the reference's node is written, not yet recorded anywhere else.
int save_xattr_ref(jffs2_fs_info *c, jffs2_xattr_ref *ref) {
  // The write position is used directly, so space for one reference node must already be reserved.
  u32 phys_ofs = jffs2_write_pos(c);
  jffs2_raw_xref rr;
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&rr), JFFS2_NODETYPE_XREF, sizeof rr);
  // A live reference reaches its numbers through its inode and datum; a dead one holds them
  // itself, as the datum may be gone by then.
  bool dead = is_xattr_ref_dead(ref);
  rr.ino = cpu_to_be32(dead ? ref->ino : ref->ic->ino);
  rr.xid = cpu_to_be32(dead ? ref->xid : ref->xd->xid);
  // Steps of two leave the lowest bit alone: after 6 comes 8. The counter itself is kept without
  // the delete marker, which is added to the written number only.
  u32 xseqno = (X(c)->highest_xseqno += 2);
  if (dead) xseqno |= JFFS2_XREF_DELETE_MARKER;
  rr.xseqno = cpu_to_be32(xseqno);
  rr.node_crc = cpu_to_be32(crc32_le(0, &rr, sizeof rr - 4));
  size_t retlen = 0;
  int rc = jffs2_flash_write(c, phys_ofs, sizeof rr, &retlen, reinterpret_cast<const u8 *>(&rr));
  if (rc || retlen != sizeof rr) {
    pr_warn("jffs2: warning: (%d) %s: jffs2_flash_write() returned %d, request=%zu, retlen=%zu, at %#08x\n",
            task_pid_nr(current), "save_xattr_ref", rc, sizeof rr, retlen, phys_ofs);
    if (retlen) (void)jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(sizeof rr), nullptr);
    return rc ? rc : -EIO;
  }
  // The reference takes the new number only after a complete write, so a failed one leaves its old
  // sequence in place.
  ref->xseqno = xseqno;
  jffs2_node_ref *raw = jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, PAD(sizeof rr),
                                                    reinterpret_cast<jffs2_inode_cache *>(ref));
  return IS_ERR(raw) ? (int)PTR_ERR(raw) : 0;
}

// Takes the reference off its inode, in memory only.
void delete_xattr_ref(jffs2_fs_info *c, jffs2_xattr_ref *ref) {
  // The reference must already be unlinked from its inode, because next is reused for the dead
  // list. No deletion node is written here; if the collector later moves the reference,
  // save_xattr_ref writes it with the marker.
  jffs2_xattr_datum *xd = ref->xd;
  ref->xseqno |= JFFS2_XREF_DELETE_MARKER;
  // Both numbers are copied before the count is dropped, since the last unrefer_xattr_datum can
  // free the datum.
  ref->ino = ref->ic->ino;
  ref->xid = xd->xid;
  ref->next = X(c)->xref_dead_list;
  X(c)->xref_dead_list = ref;
  unrefer_xattr_datum(c, xd);
}

// Walks the links rather than the entries, so removing the first reference needs no special case.
// A reference that is not on the list changes nothing.
void unlink_ref(jffs2_inode_cache *ic, jffs2_xattr_ref *ref) {
  for (jffs2_xattr_ref **p = &ic->xref; *p; p = &(*p)->next)
    if (*p == ref) {
      *p = ref->next;
      return;
    }
}

// Makes an inode's references usable once per cached inode: corrupt datums lose their reference
// and each name is left with a single one. The result is remembered in a flag, which stays unset
// after an error so that the next call tries again.
int check_xattr_ref_inode(jffs2_fs_info *c, jffs2_inode_cache *ic) {
  if (ic->flags & INO_FLAGS_XATTR_CHECKED) return 0;
  int rc = 0;
retry:
  for (jffs2_xattr_ref *ref = ic->xref; ref; ref = ref->next) {
    jffs2_xattr_datum *xd = ref->xd;
    rc = load_xattr_datum(c, xd);
    if (rc > 0) {
      unlink_ref(ic, ref);
      delete_xattr_ref(c, ref);
      // delete_xattr_ref has pointed ref->next into the dead list, so going on from here would
      // leave this inode's list.
      goto retry;
    }
    if (rc < 0) return rc;
  }
  // Two references of one name: the older goes.
  for (jffs2_xattr_ref *ref = ic->xref; ref; ref = ref->next) {
    jffs2_xattr_datum *xd = ref->xd;
    // BIND makes reclaim_xattr_datum pass over the datum. It is cleared on both ways out, in the
    // duplicate branch and at the end of the loop body.
    xd->flags |= JFFS2_XFLAGS_BIND;
    for (jffs2_xattr_ref *cmp = ref->next; cmp; cmp = cmp->next) {
      jffs2_xattr_datum *cd = cmp->xd;
      if (xd->xprefix != cd->xprefix || strcmp(xd->xname, cd->xname)) continue;
      xd->flags &= ~JFFS2_XFLAGS_BIND;
      // Sequence numbers decide: of 8 and 12, the reference with 8 goes. This also settles a
      // replacement that ended with both the old and the new reference on flash.
      jffs2_xattr_ref *loser = ref->xseqno > cmp->xseqno ? cmp : ref;
      unlink_ref(ic, loser);
      delete_xattr_ref(c, loser);
      goto retry;
    }
    xd->flags &= ~JFFS2_XFLAGS_BIND;
  }
  ic->flags |= INO_FLAGS_XATTR_CHECKED;
  return 0;
}

// Returns the value's length, or a negative error. A null buffer asks for the length alone, and a
// buffer that is too small gives -ERANGE with nothing copied.
int do_jffs2_getxattr(inode *ino, int xprefix, const char *xname, char *buffer, size_t size) {
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  jffs2_inode_cache *ic = f->inocache;
  // Even a read takes the lock for writing, since loading moves datums between lists, changes the
  // memory counter and may drop references.
  down_write(&X(c)->xattr_sem);
  int rc = check_xattr_ref_inode(c, ic);
  if (rc) goto out;
  rc = -ENODATA;
  for (jffs2_xattr_ref *ref = ic->xref; ref; ref = ref->next) {
    jffs2_xattr_datum *xd = ref->xd;
    // The prefix stays in the datum after its content is unloaded, so other prefixes are passed
    // over without a flash read.
    if (xd->xprefix != xprefix) continue;
    int lrc = load_xattr_datum(c, xd);
    // A corrupt datum is skipped here and its reference left in place; set and list are the ones
    // that remove it.
    if (lrc > 0) continue;
    if (lrc < 0) {
      rc = lrc;
      break;
    }
    if (strcmp(xname, xd->xname)) continue;
    rc = xd->value_len;
    if (buffer) {
      if (size < xd->value_len)
        rc = -ERANGE;
      else
        memcpy(buffer, xd->xvalue, xd->value_len);
    }
    break;
  }
out:
  up_write(&X(c)->xattr_sem);
  return rc;
}

// Creates, replaces or, with a null buffer, removes an attribute. A new value is written in two
// steps, datum first and reference second, each under its own reservation. The old reference is
// retired only after the new one is on flash, so a failure on the way leaves the old value in
// force.
int do_jffs2_setxattr(inode *ino, int xprefix, const char *xname, const char *buffer, size_t size, int flags) {
  jffs2_i *f = jffs2_inode_of(ino);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  jffs2_inode_cache *ic = f->inocache;
  jffs2_xattr_state *xs = X(c);
  int rc = check_xattr_ref_inode(c, ic);
  if (rc) return rc;
  u32 length, request = jffs2_xattr_datum_totlen((u32)strlen(xname), (u32)size);
  // Space is reserved before xattr_sem is taken, and the lock is released around the second
  // reservation too. The garbage collection functions further down take the same lock.
  rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XATTR_SIZE);
  if (rc) {
    pr_warn("jffs2: warning: (%d) %s: jffs2_reserve_space()=%d, request=%u\n", task_pid_nr(current),
            "do_jffs2_setxattr", rc, request);
    return rc;
  }
  down_write(&xs->xattr_sem);
  jffs2_xattr_ref *found = nullptr;
retry:
  for (jffs2_xattr_ref *ref = ic->xref; ref; ref = ref->next) {
    jffs2_xattr_datum *xd = ref->xd;
    if (xd->xprefix != xprefix) continue;
    int lrc = load_xattr_datum(c, xd);
    if (lrc > 0) {
      unlink_ref(ic, ref);
      delete_xattr_ref(c, ref);
      // The list is walked again from the start, since the removed reference's next now leads into
      // the dead list.
      goto retry;
    }
    if (lrc < 0) {
      rc = lrc;
      goto out;
    }
    if (!strcmp(xd->xname, xname)) {
      found = ref;
      break;
    }
  }
  if (found) {
    // XATTR_CREATE demands that the name be new, so an existing one is refused before anything is
    // written.
    if (flags & XATTR_CREATE) {
      rc = -EEXIST;
      goto out;
    }
    if (!buffer) {
      // Removal: a deletion reference that outlives the old one.
      u32 old_seq = found->xseqno;
      // The inode and datum pointers are saved before ino and xid are stored, so that a failed
      // write can put the reference back as it was.
      jffs2_inode_cache *old_ic = found->ic;
      jffs2_xattr_datum *old_xd = found->xd;
      found->ino = old_ic->ino;
      found->xid = old_xd->xid;
      // The marker has to be set before saving: save_xattr_ref goes by it in choosing ino and xid
      // over the pointers and in marking the written number.
      found->xseqno |= JFFS2_XREF_DELETE_MARKER;
      rc = save_xattr_ref(c, found);
      if (!rc) {
        // The reference leaves the inode only once its deletion is on flash. It then stays on the
        // dead list, because older nodes of the pair may still exist and must remain outranked.
        unlink_ref(ic, found);
        found->next = xs->xref_dead_list;
        xs->xref_dead_list = found;
        unrefer_xattr_datum(c, old_xd);
      } else {
        found->ic = old_ic;
        found->xd = old_xd;
        found->xseqno = old_seq;
      }
      goto out;
    }
  } else {
    // With no such name, both a replacement and a removal have nothing to act on.
    if (flags & XATTR_REPLACE || !buffer) {
      rc = -ENODATA;
      goto out;
    }
  }
  {
    // Setting the value an attribute already has can return the very datum in use. Its count goes
    // from 1 to 2 here and back to 1 when the old reference is retired.
    jffs2_xattr_datum *xd = create_xattr_datum(c, xprefix, xname, buffer, (int)size);
    if (IS_ERR(xd)) {
      rc = (int)PTR_ERR(xd);
      goto out;
    }
    // The datum's write is finished, so its reservation is closed before a new one is opened. The
    // count taken by create_xattr_datum keeps the datum alive while the lock is released.
    up_write(&xs->xattr_sem);
    jffs2_complete_reservation(c);
    request = sizeof(jffs2_raw_xref);
    rc = jffs2_reserve_space(c, request, &length, ALLOC_NORMAL, JFFS2_SUMMARY_XREF_SIZE);
    down_write(&xs->xattr_sem);
    if (rc) {
      pr_warn("jffs2: warning: (%d) %s: jffs2_reserve_space()=%d, request=%u\n", task_pid_nr(current),
              "do_jffs2_setxattr", rc, request);
      unrefer_xattr_datum(c, xd);
      up_write(&xs->xattr_sem);
      // Returns directly instead of through out, which would complete a reservation that was not
      // obtained.
      return rc;
    }
    jffs2_xattr_ref *newref = jffs2_alloc_xattr_ref();
    if (!newref) {
      unrefer_xattr_datum(c, xd);
      rc = -ENOMEM;
      goto out;
    }
    newref->ic = ic;
    newref->xd = xd;
    // Written before it is linked, so the inode's list does not show a reference that failed to
    // reach the flash.
    rc = save_xattr_ref(c, newref);
    if (rc) {
      free_xattr_ref(newref);
      unrefer_xattr_datum(c, xd);
      goto out;
    }
    newref->next = ic->xref;
    ic->xref = newref;
    // The old reference may have gone while the lock was let go.
    if (found) {
      // The saved pointer is only compared until it turns up in the list, because the reference it
      // named may no longer exist. No deletion node is needed for it: the new reference has a
      // higher sequence number and wins at the next check.
      for (jffs2_xattr_ref *r = ic->xref; r; r = r->next)
        if (r == found) {
          unlink_ref(ic, found);
          delete_xattr_ref(c, found);
          break;
        }
    }
    rc = 0;
  }
out:
  up_write(&xs->xattr_sem);
  jffs2_complete_reservation(c);
  return rc;
}

// --- handlers ------------------------------------------------------------------

int prefix_of(const xattr_prefix_handler *h) { return h->flags; }

// A bare prefix with nothing after it is not an attribute name, so an empty name is refused.
int jffs2_xattr_get(const xattr_prefix_handler *h, dentry *d, const char *name, void *buffer, size_t size) {
  if (!*name) return -EINVAL;
  return do_jffs2_getxattr(d_inode(d), prefix_of(h), name, static_cast<char *>(buffer), size);
}

// A null value is handed on as it is, and do_jffs2_setxattr takes it as a request for removal.
int jffs2_xattr_set(const xattr_prefix_handler *h, dentry *d, const char *name, const void *value, size_t size,
                    int flags) {
  if (!*name) return -EINVAL;
  return do_jffs2_setxattr(d_inode(d), prefix_of(h), name, static_cast<const char *>(value), size, flags);
}

// The flags field carries the prefix number stored in the datum, which prefix_of hands to the
// common get and set code. No list callback is set, since jffs2_listxattr does the listing for
// both prefixes.
constinit const xattr_prefix_handler jffs2_user_xattr_handler = {
    .prefix = XATTR_USER_PREFIX,
    .flags = JFFS2_XPREFIX_USER,
    .list = nullptr,
    .get = jffs2_xattr_get,
    .set = jffs2_xattr_set,
};

constinit const xattr_prefix_handler jffs2_trusted_xattr_handler = {
    .prefix = XATTR_TRUSTED_PREFIX,
    .flags = JFFS2_XPREFIX_TRUSTED,
    .list = nullptr,
    .get = jffs2_xattr_get,
    .set = jffs2_xattr_set,
};

// Null stands for a prefix without a handler, and jffs2_listxattr leaves such attributes out.
const xattr_prefix_handler *handler_of(int xprefix) {
  switch (xprefix) {
    case JFFS2_XPREFIX_USER:
      return &jffs2_user_xattr_handler;
    case JFFS2_XPREFIX_TRUSTED:
      return &jffs2_trusted_xattr_handler;
    default:
      return nullptr;
  }
}

}  // namespace

// The closing null ends the search in jffs2_removexattr.
constinit const xattr_prefix_handler *const jffs2_xattr_handlers[] = {&jffs2_user_xattr_handler,
                                                                     &jffs2_trusted_xattr_handler, nullptr};

// Returns the bytes needed for all visible names, each as prefix, name and terminator. A null
// buffer gives just the size. "user." with a 3-byte name takes 5 + 3 + 1 = 9 bytes.
ssize_t jffs2_listxattr(dentry *d, char *buffer, size_t size) {
  inode *ino = d_inode(d);
  jffs2_fs_info *c = jffs2_sb(ino->i_sb);
  jffs2_inode_cache *ic = jffs2_inode_of(ino)->inocache;
  down_write(&X(c)->xattr_sem);
  int rc = check_xattr_ref_inode(c, ic);
  ssize_t len = 0;
  if (rc) goto out;
retry:
  // Each restart counts from zero, or names seen before the restart would be counted twice.
  len = 0;
  for (jffs2_xattr_ref *ref = ic->xref; ref; ref = ref->next) {
    jffs2_xattr_datum *xd = ref->xd;
    int lrc = load_xattr_datum(c, xd);
    if (lrc > 0) {
      unlink_ref(ic, ref);
      delete_xattr_ref(c, ref);
      goto retry;
    }
    if (lrc < 0) {
      rc = lrc;
      goto out;
    }
    const xattr_prefix_handler *h = handler_of(xd->xprefix);
    if (!h) continue;
    // Trusted names are hidden from callers without the capability, and their length is left out
    // of the total as well.
    if (xd->xprefix == JFFS2_XPREFIX_TRUSTED && !capable(CAP_SYS_ADMIN)) continue;
    size_t plen = strlen(h->prefix), entry = plen + xd->name_len + 1;
    // An entry is copied only if it fits whole, but the total keeps growing, so the test after the
    // loop can tell that the buffer was too small.
    if (buffer && (size_t)len + entry <= size) {
      memcpy(buffer + len, h->prefix, plen);
      // The extra byte is the terminator held in the loaded name.
      memcpy(buffer + len + plen, xd->xname, xd->name_len + 1u);
    }
    len += (ssize_t)entry;
  }
  if (buffer && (size_t)len > size) rc = -ERANGE;
out:
  up_write(&X(c)->xattr_sem);
  return rc ? rc : len;
}

// Finds the handler by prefix and passes on the rest of the name with a null value. XATTR_REPLACE
// goes with it, and a missing attribute gives -ENODATA. A name under neither prefix gives
// -EOPNOTSUPP.
int jffs2_removexattr(dentry *d, const char *name) {
  for (const xattr_prefix_handler *const *h = jffs2_xattr_handlers; *h; h++) {
    size_t n = strlen((*h)->prefix);
    if (strncmp(name, (*h)->prefix, n)) continue;
    if (!name[n]) return -EINVAL;
    return do_jffs2_setxattr(d_inode(d), (*h)->flags, name + n, nullptr, 0, XATTR_REPLACE);
  }
  return -EOPNOTSUPP;
}

// --- set-up, build and release ---------------------------------------------------

int jffs2_create_xattr_slabs() {
  xattr_datum_cache = kmem_cache_create("jffs2_xattr_datum", sizeof(jffs2_xattr_datum), 0, 0, nullptr);
  xattr_ref_cache = kmem_cache_create("jffs2_xattr_ref", sizeof(jffs2_xattr_ref), 0, 0, nullptr);
  // If just one cache was made, the destroy function skips the null one and releases the other.
  if (!xattr_datum_cache || !xattr_ref_cache) {
    jffs2_destroy_xattr_slabs();
    return -ENOMEM;
  }
  return 0;
}

void jffs2_destroy_xattr_slabs() {
  if (xattr_datum_cache) kmem_cache_destroy(xattr_datum_cache);
  if (xattr_ref_cache) kmem_cache_destroy(xattr_ref_cache);
  // Cleared so that a repeated call does not destroy the caches twice.
  xattr_datum_cache = xattr_ref_cache = nullptr;
}

// Sets up a zeroed reference whose node points at itself, meaning an empty chain as in
// alloc_xattr_datum. Null is returned when memory runs out.
jffs2_xattr_ref *jffs2_alloc_xattr_ref() {
  auto *ref = static_cast<jffs2_xattr_ref *>(kmem_cache_alloc(xattr_ref_cache, GFP_KERNEL));
  if (!ref) return nullptr;
  memset(ref, 0, sizeof *ref);
  ref->class_ = RAWNODE_CLASS_XATTR_REF;
  ref->node = reinterpret_cast<jffs2_node_ref *>(ref);
  return ref;
}

// Resets the state for a mount and allocates nothing, so c->xattr must already point at its
// storage.
void jffs2_init_xattr_subsystem(jffs2_fs_info *c) {
  jffs2_xattr_state *xs = X(c);
  for (auto &l : xs->xattrindex) INIT_LIST_HEAD(&l);
  INIT_LIST_HEAD(&xs->xattr_unchecked);
  INIT_LIST_HEAD(&xs->xattr_dead_list);
  INIT_LIST_HEAD(&xs->xattr_all);
  xs->xref_dead_list = xs->xref_temp = nullptr;
  init_rwsem(&xs->xattr_sem);
  xs->highest_xid = xs->highest_xseqno = 0;
  xs->xdatum_mem_usage = 0;
  // The budget is 32768 bytes of loaded names and values; reclaim_xattr_datum does nothing below
  // it.
  xs->xdatum_mem_threshold = 32 * 1024;
}

// Finds or creates the datum for an xid while mounting. During this phase the buckets are chosen
// by xid, not by content; jffs2_build_xattr_subsystem empties them before content hashes are used.
// An existing datum comes back with its version untouched, so the caller has to compare versions.
jffs2_xattr_datum *jffs2_setup_xattr_datum(jffs2_fs_info *c, u32 xid, u32 version) {
  jffs2_xattr_state *xs = X(c);
  list_head *head = &xs->xattrindex[xid % XATTRINDEX_HASHSIZE];
  for (list_head *p = head->next; p != head; p = p->next) {
    auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
    if (xd->xid == xid) return xd;
  }
  jffs2_xattr_datum *xd = alloc_xattr_datum();
  if (!xd) return static_cast<jffs2_xattr_datum *>(ERR_PTR(-ENOMEM));
  xd->xid = xid;
  xd->version = version;
  // Keeping the highest number seen ensures that create_xattr_datum hands out xids above those
  // found on flash.
  if (xd->xid > xs->highest_xid) xs->highest_xid = xd->xid;
  list_add_tail(&xd->xindex, head);
  list_add(&xd->xall, &xs->xattr_all);
  return xd;
}

// The datum must already have a node of its own, because the current head is read and written as
// one.
void jffs2_chain_old_datum_node(jffs2_xattr_datum *xd, jffs2_node_ref *raw) {
  // Behind the current node: the chain's head stays the newest.
  raw->next_in_ino = xd->node->next_in_ino;
  xd->node->next_in_ino = raw;
}

// Parks the reference until jffs2_build_xattr_subsystem sorts it; duplicates are allowed here.
void jffs2_scan_add_xref(jffs2_fs_info *c, jffs2_xattr_ref *ref) {
  ref->next = X(c)->xref_temp;
  X(c)->xref_temp = ref;
}

namespace {

// Reads a reference node found by a summary; false when it is unusable.
bool verify_xattr_ref(jffs2_fs_info *c, jffs2_xattr_ref *ref) {
  // A node in any other state is accepted without a read, so its ino, xid and xseqno must already
  // be set.
  if (ref_flags(ref->node) != REF_UNCHECKED) return true;
  jffs2_raw_xref rr;
  u32 ofs = ref_offset(ref->node);
  size_t readlen = 0;
  int rc = jffs2_flash_read(c, ofs, sizeof rr, &readlen, reinterpret_cast<u8 *>(&rr));
  if ((rc && !mtd_is_bitflip(rc)) || readlen != sizeof rr) {
    pr_warn("jffs2: warning: (%d) %s: jffs2_flash_read()=%d, req=%zu, read=%zu, at %#08x\n", task_pid_nr(current),
            "verify_xattr_ref", rc, sizeof rr, readlen, ofs);
    return false;
  }
  u32 crc = crc32_le(0, &rr, sizeof rr - 4);
  if (crc != be32_to_cpu(rr.node_crc)) {
    pr_err("jffs2: error: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", task_pid_nr(current),
           "verify_xattr_ref", ofs, be32_to_cpu(rr.node_crc), crc);
    return false;
  }
  if (be16_to_cpu(rr.magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rr.nodetype) != JFFS2_NODETYPE_XREF ||
      be32_to_cpu(rr.totlen) != sizeof rr) {
    pr_err("jffs2: error: (%d) %s: inconsistent xref at %#08x, magic=%#04x/%#04x, nodetype=%#04x/%#04x, "
           "totlen=%u/%zu\n",
           task_pid_nr(current), "verify_xattr_ref", ofs, be16_to_cpu(rr.magic), JFFS2_MAGIC_BITMASK,
           be16_to_cpu(rr.nodetype), JFFS2_NODETYPE_XREF, be32_to_cpu(rr.totlen), sizeof rr);
    return false;
  }
  ref->ino = be32_to_cpu(rr.ino);
  ref->xid = be32_to_cpu(rr.xid);
  ref->xseqno = be32_to_cpu(rr.xseqno);
  // The marker is stripped before comparing, so the counter stays free of it and save_xattr_ref
  // can keep adding two.
  if ((ref->xseqno & ~JFFS2_XREF_DELETE_MARKER) > X(c)->highest_xseqno)
    X(c)->highest_xseqno = ref->xseqno & ~JFFS2_XREF_DELETE_MARKER;
  move_unchecked_to_used(c, ref->node, REF_PRISTINE);
  return true;
}

// Appends the chain of `from` behind the head node of `to`.
void merge_chains(jffs2_xattr_ref *to, jffs2_xattr_ref *from) {
  // With chain A for `to` and chain B, C for `from`, the result is A, B, C, ending at `to`. The
  // tail must be redirected, or walks would run on into `from`, which the caller frees next.
  jffs2_node_ref *last = from->node;
  while (last->next_in_ino != reinterpret_cast<jffs2_node_ref *>(from)) last = last->next_in_ino;
  last->next_in_ino = to->node->next_in_ino;
  to->node->next_in_ino = from->node;
}

}  // namespace

// Turns the records gathered by the scan into linked state in three passes. References must be
// merged before any is bound, so that one inode and datum pair is counted once, and the counts
// must be complete before the last pass looks for orphans.
void jffs2_build_xattr_subsystem(jffs2_fs_info *c) {
  jffs2_xattr_state *xs = X(c);
  static jffs2_xattr_ref *xref_tmphash[XREF_TMPHASH_SIZE];
  // The table is static and still holds the pointers of an earlier build.
  memset(xref_tmphash, 0, sizeof xref_tmphash);
  u32 xdatum_count = 0, xdatum_unchecked = 0, xdatum_orphan = 0, xref_count = 0, xref_dead = 0,
      xref_orphan = 0;
  // 1. Verify and merge the references of one inode and datum.
  for (jffs2_xattr_ref *ref = xs->xref_temp, *next; ref; ref = next) {
    next = ref->next;
    if (!has_nodes(ref, ref->node)) {  // its block was scanned again node by node
      free_xattr_ref(ref);
      continue;
    }
    if (!verify_xattr_ref(c, ref)) {
      // Unusable: the node is dirt and the record goes.
      jffs2_node_ref *raw = ref->node;
      // The node is detached first, since its chain ended at the record about to be freed.
      raw->next_in_ino = nullptr;
      jffs2_mark_node_obsolete(c, raw);
      free_xattr_ref(ref);
      continue;
    }
    u32 i = (ref->ino ^ ref->xid) % XREF_TMPHASH_SIZE;
    jffs2_xattr_ref *tmp;
    for (tmp = xref_tmphash[i]; tmp; tmp = tmp->next)
      if (tmp->ino == ref->ino && tmp->xid == ref->xid) break;
    if (tmp) {
      // The highest sequence number decides the fate of the pair, so a deletion written after a
      // live node makes the merged reference dead.
      if (ref->xseqno > tmp->xseqno) {
        tmp->xseqno = ref->xseqno;
        // The newer node heads the kept record's chain.
        jffs2_node_ref *newer = ref->node;
        jffs2_node_ref *last = newer;
        while (last->next_in_ino != reinterpret_cast<jffs2_node_ref *>(ref)) last = last->next_in_ino;
        // A newer node N whose chain ended at ref, joined to an older O, becomes N, O, ending at
        // tmp. The head then matches the sequence number just taken over.
        last->next_in_ino = tmp->node;
        tmp->node = newer;
      } else {
        merge_chains(tmp, ref);
      }
      // Every node of the merged chain ends at the kept record.
      free_xattr_ref(ref);
      continue;
    }
    ref->next = xref_tmphash[i];
    xref_tmphash[i] = ref;
  }
  xs->xref_temp = nullptr;
  // 2. Bind what is alive; the rest is dead or orphaned.
  for (auto &bucket : xref_tmphash) {
    for (jffs2_xattr_ref *ref = bucket, *next; ref; ref = next) {
      next = ref->next;
      xref_count++;
      if (is_xattr_ref_dead(ref)) {
        // Dead references are kept because older live nodes of the pair may remain on flash, and
        // the deletion has to go on outranking them.
        ref->next = xs->xref_dead_list;
        xs->xref_dead_list = ref;
        xref_dead++;
        continue;
      }
      jffs2_xattr_datum *xd = nullptr;
      list_head *head = &xs->xattrindex[ref->xid % XATTRINDEX_HASHSIZE];
      for (list_head *p = head->next; p != head; p = p->next) {
        auto *d = list_entry(p, jffs2_xattr_datum, xindex);
        if (d->xid == ref->xid) {
          xd = d;
          break;
        }
      }
      jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ref->ino);
      // The datum is missing, the inode is unknown or it has no links left. The reference still
      // holds plain ino and xid at this point, the form a dead one needs, so adding the marker is
      // enough.
      if (!xd || !ic || !ic->pino_nlink) {
        ref->xseqno |= JFFS2_XREF_DELETE_MARKER;
        ref->next = xs->xref_dead_list;
        xs->xref_dead_list = ref;
        xref_orphan++;
        continue;
      }
      ref->xd = xd;
      ref->ic = ic;
      // One count for each live reference; a datum still at zero in the next pass is an orphan.
      xd->refcnt++;
      ref->next = ic->xref;
      ic->xref = ref;
    }
  }
  // 3. Datums leave the index; orphans and the unverified are to be checked.
  for (auto &head : xs->xattrindex) {
    for (list_head *p = head.next, *n = p->next; p != &head; p = n, n = p->next) {
      auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
      list_del_init(&xd->xindex);
      if (!has_nodes(xd, xd->node)) {
        free_xattr_datum(xd);
        continue;
      }
      xdatum_count++;
      if (!xd->refcnt) {
        xd->flags |= JFFS2_XFLAGS_DEAD;
        // Orphans also go through jffs2_verify_xattr, which makes their nodes obsolete and moves
        // them to the dead list.
        list_add(&xd->xindex, &xs->xattr_unchecked);
        xdatum_orphan++;
        continue;
      }
      if (ref_flags(xd->node) != REF_PRISTINE) {
        list_add(&xd->xindex, &xs->xattr_unchecked);
        xdatum_unchecked++;
      } else {
        // do_verify_xattr_datum will now return early without reading the header, so the datum's
        // lengths, prefix and CRC must already be filled in.
        xd->verified = true;
      }
    }
  }
  pr_notice("jffs2: notice: (%d) %s: complete building xattr subsystem, %u of xdatum (%u unchecked, %u orphan) and "
            "%u of xref (%u dead, %u orphan) found.\n",
            task_pid_nr(current), "jffs2_build_xattr_subsystem", xdatum_count, xdatum_unchecked, xdatum_orphan,
            xref_count, xref_dead, xref_orphan);
}

// Frees memory only and writes nothing to flash. Inode references go first, then those on the two
// loose lists, and the datums last, because releasing an inode's references still touches their
// datums.
void jffs2_clear_xattr_subsystem(jffs2_fs_info *c) {
  jffs2_xattr_state *xs = X(c);
  if (!xs) return;
  for (int i = 0; i < c->inocache_hashsize && c->inocache_list; i++)
    for (jffs2_inode_cache *ic = c->inocache_list[i]; ic; ic = ic->next) jffs2_xattr_free_inode(c, ic);
  for (jffs2_xattr_ref *ref = xs->xref_temp, *next; ref; ref = next) {
    next = ref->next;
    free_xattr_ref(ref);
  }
  for (jffs2_xattr_ref *ref = xs->xref_dead_list, *next; ref; ref = next) {
    next = ref->next;
    free_xattr_ref(ref);
  }
  xs->xref_temp = xs->xref_dead_list = nullptr;
  // xall holds datums whatever other list they are on, so this reaches loaded, unchecked and dead
  // ones alike.
  while (!list_empty(&xs->xattr_all)) {
    auto *xd = list_first_entry(&xs->xattr_all, jffs2_xattr_datum, xall);
    // free_xattr_datum does not touch xindex, so it is unlinked here to keep the other lists
    // intact.
    list_del_init(&xd->xindex);
    free_xattr_datum(xd);
  }
  xs->xdatum_mem_usage = 0;
}

// Checks the headers of the datums left over from the build. Returns true once none is waiting; a
// false result means a read failed and a later call should try again.
bool jffs2_verify_xattr(jffs2_fs_info *c) {
  jffs2_xattr_state *xs = X(c);
  down_write(&xs->xattr_sem);
  for (list_head *p = xs->xattr_unchecked.next, *n = p->next; p != &xs->xattr_unchecked; p = n, n = p->next) {
    auto *xd = list_entry(p, jffs2_xattr_datum, xindex);
    int rc = do_verify_xattr_datum(c, xd);
    // After a read error the datum stays on the unchecked list, as nothing is yet known about its
    // contents.
    if (rc < 0) continue;
    list_del_init(&xd->xindex);
    if (rc > 0 || (xd->flags & JFFS2_XFLAGS_DEAD)) {
      // Corrupt or unreferenced: all its nodes are dirt once it is dead.
      xd->flags |= JFFS2_XFLAGS_DEAD;
      for (jffs2_node_ref *raw = xd->node; raw != reinterpret_cast<jffs2_node_ref *>(xd); raw = raw->next_in_ino)
        jffs2_mark_node_obsolete(c, raw);
      list_add(&xd->xindex, &xs->xattr_dead_list);
    }
  }
  bool done = list_empty(&xs->xattr_unchecked);
  up_write(&xs->xattr_sem);
  return done;
}

// Drops the references of an inode that has no links left. The change is made in memory only, and
// the nodes on flash are left to the collector.
void jffs2_xattr_delete_inode(jffs2_fs_info *c, jffs2_inode_cache *ic) {
  if (!ic || ic->pino_nlink) return;
  jffs2_xattr_state *xs = X(c);
  down_write(&xs->xattr_sem);
  while (jffs2_xattr_ref *ref = ic->xref) {
    // The head moves on before delete_xattr_ref reuses next for the dead list.
    ic->xref = ref->next;
    delete_xattr_ref(c, ref);
  }
  up_write(&xs->xattr_sem);
}

// Discards an inode's references from memory without marking anything dead on flash. It takes no
// lock itself, and datums whose last reference goes are freed outright, skipping the dead list.
void jffs2_xattr_free_inode(jffs2_fs_info *c, jffs2_inode_cache *ic) {
  while (jffs2_xattr_ref *ref = ic->xref) {
    ic->xref = ref->next;
    jffs2_xattr_datum *xd = ref->xd;
    if (xd && !--xd->refcnt) {
      list_del_init(&xd->xindex);
      unload_xattr_datum(c, xd);
      free_xattr_datum(xd);
    }
    free_xattr_ref(ref);
  }
  // With the references gone the earlier check no longer holds, so a later use has to run it
  // again.
  ic->flags &= ~INO_FLAGS_XATTR_CHECKED;
}

// Moves a datum out of a block being collected by writing it again and then giving up the old
// node. A result of 0 means raw has been marked obsolete.
int jffs2_garbage_collect_xattr_datum(jffs2_fs_info *c, jffs2_xattr_datum *xd, jffs2_node_ref *raw) {
  jffs2_xattr_state *xs = X(c);
  down_write(&xs->xattr_sem);
  int rc = 0;
  // Only the head of the chain is the current version. An older node, or any node of a dead or
  // corrupt datum, has nothing worth copying.
  if (xd->node != raw || (xd->flags & (JFFS2_XFLAGS_DEAD | JFFS2_XFLAGS_INVALID))) {
    jffs2_mark_node_obsolete(c, raw);
    goto out;
  }
  rc = load_xattr_datum(c, xd);
  if (rc) {
    // A corrupt datum cannot be rewritten, so its node is given up and the collector carries on. A
    // read error is passed up and the node kept.
    rc = rc > 0 ? 0 : rc;
    if (!rc) jffs2_mark_node_obsolete(c, raw);
    goto out;
  }
  {
    u32 length, totlen = jffs2_xattr_datum_totlen(xd->name_len, xd->value_len);
    rc = jffs2_reserve_space_gc(c, totlen, &length, JFFS2_SUMMARY_XATTR_SIZE);
    if (rc) {
      pr_warn("jffs2: warning: (%d) %s: jffs2_reserve_space_gc()=%d, request=%u\n", task_pid_nr(current),
              "jffs2_garbage_collect_xattr_datum", rc, totlen);
      goto out;
    }
    rc = save_xattr_datum(c, xd);
    // The old node is given up only after its copy is complete, so a failed write leaves a valid
    // version on flash.
    if (!rc) jffs2_mark_node_obsolete(c, raw);
  }
out:
  up_write(&xs->xattr_sem);
  return rc;
}

// Works like the datum version, but writes from memory alone, as the record holds all that a
// reference node contains.
int jffs2_garbage_collect_xattr_ref(jffs2_fs_info *c, jffs2_xattr_ref *ref, jffs2_node_ref *raw) {
  jffs2_xattr_state *xs = X(c);
  down_write(&xs->xattr_sem);
  int rc = 0;
  // Not the newest, or a dead reference with nothing older left to hide.
  if (ref->node != raw || (is_xattr_ref_dead(ref) && raw->next_in_ino == reinterpret_cast<jffs2_node_ref *>(ref))) {
    jffs2_mark_node_obsolete(c, raw);
    goto out;
  }
  {
    u32 length;
    rc = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_xref), &length, JFFS2_SUMMARY_XREF_SIZE);
    if (rc) {
      pr_warn("jffs2: warning: (%d) %s: %s: jffs2_reserve_space_gc() = %d, request = %u\n", task_pid_nr(current),
              "jffs2_garbage_collect_xattr_ref", "jffs2_garbage_collect_xattr_ref", rc,
              (unsigned)sizeof(jffs2_raw_xref));
      goto out;
    }
    // The copy gets a fresh sequence number and keeps the delete marker if it had one. A deletion
    // with older nodes behind it must be carried along, or the next mount would bring the removed
    // attribute back.
    rc = save_xattr_ref(c, ref);
    if (!rc) jffs2_mark_node_obsolete(c, raw);
  }
out:
  up_write(&xs->xattr_sem);
  return rc;
}

// Frees a record once no flash node belongs to it any more and it is dead. The class_ field tells
// which kind of owner was passed, and inode caches of other classes are left alone.
void jffs2_release_xattr_owner(jffs2_fs_info *c, jffs2_inode_cache *owner) {
  jffs2_xattr_state *xs = X(c);
  if (owner->class_ == RAWNODE_CLASS_XATTR_DATUM) {
    auto *xd = reinterpret_cast<jffs2_xattr_datum *>(owner);
    // An empty chain alone is not enough: a datum without the DEAD flag may still be in use by
    // references.
    if (has_nodes(xd, xd->node) || !(xd->flags & JFFS2_XFLAGS_DEAD)) return;
    list_del_init(&xd->xindex);
    free_xattr_datum(xd);
  } else if (owner->class_ == RAWNODE_CLASS_XATTR_REF) {
    auto *ref = reinterpret_cast<jffs2_xattr_ref *>(owner);
    if (has_nodes(ref, ref->node) || !is_xattr_ref_dead(ref)) return;
    // Dead references form a singly linked list, so the predecessor's link has to be found by
    // walking it. A reference that is not found there is not freed.
    for (jffs2_xattr_ref **p = &xs->xref_dead_list; *p; p = &(*p)->next)
      if (*p == ref) {
        *p = ref->next;
        free_xattr_ref(ref);
        return;
      }
  }
}
