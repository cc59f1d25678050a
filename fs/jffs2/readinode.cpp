// Building an inode from its nodes on flash, and reading its data.
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/mtd.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/sort.h>
#include <veska/string.h>

#include "nodelist.h"
#include "xattr.h"

namespace {

// Wraps jffs2_flash_read so that callers get 0, the driver's error, or -EIO for a short read. A
// bitflip status counts as success, because MTD reports it when the error was corrected and the
// data in the buffer is good. The log text names the same function whichever caller asked.
int flash_read(jffs2_fs_info *c, u32 ofs, u32 len, void *buf) {
  size_t got = 0;
  int ret = jffs2_flash_read(c, ofs, len, &got, static_cast<u8 *>(buf));
  if (ret && !mtd_is_bitflip(ret)) {
    pr_err("jffs2: error: (%d) %s: can not read %d bytes from 0x%08x, error code: %d.\n",
           task_pid_nr(current), "jffs2_get_inode_nodes", (int)len, ofs, ret);
    return ret;
  }
  if (got != len) {
    pr_err("jffs2: error: (%d) %s: short read at %#08x: %zu instead of %d.\n", task_pid_nr(current),
           "jffs2_get_inode_nodes", ofs, got, (int)len);
    return -EIO;
  }
  return 0;
}

// A data node met while collecting.
struct tmp_dnode {
  // Set to null once the node was found bad or a duplicate, so later passes skip the entry while
  // the array keeps its order.
  jffs2_full_dnode *fn;
  // Copied from the node header, so that sorting and the data check need no second read of the
  // header.
  u32 version, data_crc, csize;
};

// What one walk over an inode's chain gathers before anything reaches the jffs2_i. It must start
// zeroed: the first append relies on cap being 0, and free_collected relies on null pointers to
// release a half-filled one.
struct collected {
  tmp_dnode *tn;
  int nr, cap;
  tmp_dnode meta;  // the highest metadata-only node
  bool have_meta;
  jffs2_dir_entry *dents;
  // Covers directory entries and data nodes alike, since both draw on one version sequence per
  // inode. It ends up in f->highest_version.
  u32 highest_version;
  // The time of the newest directory entry that carries a nonzero time, with that entry's version.
  // A directory inode later compares the version with its own to choose the time to show.
  u32 mctime, mctime_ver;
};

// Accounts a node as checked. The same length leaves the unchecked totals and enters the used
// ones, for the block and the file system together, so their sums stay unchanged. The spinlock
// covers both pairs and the new flags. Call it once per unchecked node, or the length is moved
// twice.
void move_unchecked_to_used(jffs2_fs_info *c, jffs2_node_ref *ref, u32 state) {
  jffs2_block *jeb = jffs2_block_of(c, ref->flash_offset);
  u32 len = ref_totlen(c, jeb, ref);
  spin_lock_guard g(&c->erase_completion_lock);
  jeb->unchecked_size -= len;
  c->unchecked_size -= len;
  jeb->used_size += len;
  c->used_size += len;
  ref->flash_offset = ref_offset(ref) | state;
}

// Verifies an unchecked node's data; a mismatch makes it obsolete.
int check_tn_node(jffs2_fs_info *c, tmp_dnode *tn) {
  // Returns 0 for a usable node, 1 for one that was marked obsolete, and a negative error if the
  // check could not be made. A failed read or allocation says nothing about the node, so it stays
  // unchecked then.
  jffs2_node_ref *ref = tn->fn->raw;
  if (ref_flags(ref) != REF_UNCHECKED) return 0;
  u32 ofs = ref_offset(ref) + sizeof(jffs2_raw_inode);
  // A node without data still asks for one byte, so that a null result can only mean lack of
  // memory.
  u8 *buf = static_cast<u8 *>(kmalloc(tn->csize ? tn->csize : 1, GFP_KERNEL));
  if (!buf) return -ENOMEM;
  int ret = flash_read(c, ofs, tn->csize, buf);
  if (ret) {
    kfree(buf);
    pr_err("jffs2: error: (%d) %s: check_node_data() returned error: %d.\n", task_pid_nr(current),
           "check_tn_node", ret);
    return ret;
  }
  u32 crc = crc32_le(0, buf, tn->csize);
  kfree(buf);
  if (crc != tn->data_crc) {
    pr_notice(
        "jffs2: notice: (%d) %s: wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
        task_pid_nr(current), "check_node_data", ref_offset(ref), tn->data_crc, crc);
    jffs2_mark_node_obsolete(c, ref);
    return 1;
  }
  move_unchecked_to_used(c, ref, REF_PRISTINE);
  return 0;
}

// Turns one directory entry node into a jffs2_dir_entry on col->dents. A damaged node is marked
// obsolete and gives 0, so the walk goes on; only a failed allocation or read stops it.
int read_direntry(jffs2_fs_info *c, jffs2_node_ref *ref, const jffs2_raw_dirent *rd, collected *col) {
  // The last 8 bytes hold the CRC words themselves, so they are left out of the sum.
  u32 crc = crc32_le(0, rd, sizeof *rd - 8);
  if (crc != be32_to_cpu(rd->node_crc)) {
    pr_notice(
        "jffs2: notice: (%d) %s: header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n",
        task_pid_nr(current), "read_direntry", ref_offset(ref), be32_to_cpu(rd->node_crc), crc);
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  // Checked against totlen before the node is accounted as used. An entry with inode number 0
  // records a deletion and becomes REF_NORMAL rather than REF_PRISTINE.
  if (ref_flags(ref) == REF_UNCHECKED) {
    if (PAD(sizeof *rd + rd->nsize) != PAD(be32_to_cpu(rd->totlen))) {
      pr_err("jffs2: error: (%d) %s: illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n",
             task_pid_nr(current), "read_direntry", ref_offset(ref), rd->nsize, be32_to_cpu(rd->totlen));
      jffs2_mark_node_obsolete(c, ref);
      return 0;
    }
    move_unchecked_to_used(c, ref, be32_to_cpu(rd->ino) ? REF_PRISTINE : REF_NORMAL);
  }
  jffs2_dir_entry *fd = jffs2_alloc_dir_entry(rd->nsize);
  if (!fd) return -ENOMEM;
  fd->raw = ref;
  fd->next = nullptr;
  fd->version = be32_to_cpu(rd->version);
  fd->ino = be32_to_cpu(rd->ino);
  fd->type = rd->type;
  int ret = flash_read(c, ref_offset(ref) + sizeof *rd, rd->nsize, fd->name);
  if (ret) {
    jffs2_free_dir_entry(fd);
    return ret;
  }
  // The name on flash has no terminator. The hash then runs up to the first zero byte or nsize,
  // whichever comes first.
  fd->name[rd->nsize] = 0;
  u32 len = (u32)strnlen(fd->name, rd->nsize);
  fd->nhash = full_name_hash(fd->name, len);
  if (fd->version > col->highest_version) col->highest_version = fd->version;
  // A zero time is passed over, so an older entry's time stays in force. With version 5 at time
  // 100 and version 8 at time 0, the result is time 100 from version 5.
  if (be32_to_cpu(rd->mctime) && fd->version > col->mctime_ver) {
    col->mctime_ver = fd->version;
    col->mctime = be32_to_cpu(rd->mctime);
  }
  jffs2_add_fd_to_list(c, fd, &col->dents);
  return 0;
}

// Sorts an inode node into the array of data nodes or the single metadata slot. Only the header is
// verified here; the data CRC of an unchecked node waits for check_tn_node, when the tree is
// built.
int read_dnode(jffs2_fs_info *c, jffs2_node_ref *ref, const jffs2_raw_inode *ri, collected *col) {
  u32 crc = crc32_le(0, ri, sizeof *ri - 8);
  if (crc != be32_to_cpu(ri->node_crc)) {
    pr_notice("jffs2: notice: (%d) %s: node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n",
              task_pid_nr(current), "read_dnode", ref_offset(ref), be32_to_cpu(ri->node_crc), crc);
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  u32 csize = be32_to_cpu(ri->csize);
  // Checked or not: a node checked once is read again from the flash, and
  // its sizes decide what is allocated and copied.
  if (!jffs2_dnode_sizes_agree(c, ref, ri)) {
    pr_warn("jffs2: warning: (%d) %s: inode node header CRC is corrupted at %#08x\n", task_pid_nr(current),
            "read_dnode", ref_offset(ref));
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  // With no data there is nothing left to verify after the header, so the node leaves the
  // unchecked totals at once. Nodes with data keep REF_UNCHECKED, which is what makes
  // check_tn_node read them.
  if (ref_flags(ref) == REF_UNCHECKED && !csize) move_unchecked_to_used(c, ref, REF_NORMAL);
  jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
  if (!fn) {
    pr_err("jffs2: error: (%d) %s: alloc fn failed\n", task_pid_nr(current), "read_dnode");
    return -ENOMEM;
  }
  fn->raw = ref;
  fn->ofs = be32_to_cpu(ri->offset);
  fn->size = be32_to_cpu(ri->dsize);
  fn->frags = 0;
  // Some hole nodes carry their length in csize and have dsize 0. With dsize 0 and csize 4096 the
  // descriptor gets size 4096; without this it would be taken for a metadata node below.
  if (ri->compr == JFFS2_COMPR_ZERO && !fn->size && csize) fn->size = csize;
  tmp_dnode tn = {fn, be32_to_cpu(ri->version), be32_to_cpu(ri->data_crc), csize};
  // Done before a metadata node can be dropped as outdated, so its version still counts towards
  // the highest.
  if (tn.version > col->highest_version) col->highest_version = tn.version;
  if (!fn->size) {
    // Metadata only: the newest one wins the single slot.
    if (col->have_meta && col->meta.version > tn.version) {
      jffs2_mark_node_obsolete(c, ref);
      jffs2_free_full_dnode(fn);
      return 0;
    }
    // The held node is older or of equal version here, so it gives way: first its flash node is
    // marked obsolete, then its descriptor is freed. With versions 3, 7 and 5 arriving in turn, 7
    // replaces 3 and 5 is dropped.
    if (col->have_meta) {
      jffs2_mark_node_obsolete(c, col->meta.fn->raw);
      jffs2_free_full_dnode(col->meta.fn);
    }
    col->meta = tn;
    col->have_meta = true;
    return 0;
  }
  if (col->nr == col->cap) {
    // Room grows 8, 16, 32 and so on. The old array is released only after the copy, so a failed
    // allocation leaves the collected nodes intact for free_collected.
    int cap = col->cap ? col->cap * 2 : 8;
    auto *n = static_cast<tmp_dnode *>(kmalloc(sizeof(tmp_dnode) * cap, GFP_KERNEL));
    if (!n) {
      pr_err("jffs2: error: (%d) %s: failed to allocate tn (%zu bytes).\n", task_pid_nr(current),
             "read_dnode", sizeof(tmp_dnode));
      jffs2_free_full_dnode(fn);
      return -ENOMEM;
    }
    if (col->nr) memcpy(n, col->tn, sizeof(tmp_dnode) * col->nr);
    kfree(col->tn);
    col->tn = n;
    col->cap = cap;
  }
  col->tn[col->nr++] = tn;
  return 0;
}

// Nodes this build cannot interpret: what their class says to do. An
// inode whose chain holds one it cannot ignore is unreadable.
int read_unknown(jffs2_fs_info *c, jffs2_node_ref *ref, const jffs2_unknown_node *un) {
  u16 type = be16_to_cpu(un->nodetype);
  if (ref_flags(ref) == REF_UNCHECKED) {
    pr_err("jffs2: error: (%d) %s: REF_UNCHECKED but unknown node at %#08x\n", task_pid_nr(current),
           "read_unknown", ref_offset(ref));
    pr_err("jffs2: error: (%d) %s: Node is {%04x,%04x,%08x,%08x}. Please report this error.\n",
           task_pid_nr(current), "read_unknown", be16_to_cpu(un->magic), type, be32_to_cpu(un->totlen),
           be32_to_cpu(un->hdr_crc));
    jffs2_mark_node_obsolete(c, ref);
    return 0;
  }
  // The class sits in the type's own bits, so even an unknown node says how to treat it. Both
  // INCOMPAT and ROCOMPAT make the whole inode fail; the COPY class leaves the node alone, and the
  // remaining class lets it be marked obsolete.
  switch (type & JFFS2_COMPAT_MASK) {
    case JFFS2_FEATURE_INCOMPAT:
      pr_err("jffs2: error: (%d) %s: unknown INCOMPAT nodetype %#04X at %#08x\n", task_pid_nr(current),
             "read_unknown", type, ref_offset(ref));
      return -EIO;
    case JFFS2_FEATURE_ROCOMPAT:
      pr_err("jffs2: error: (%d) %s: unknown ROCOMPAT nodetype %#04X at %#08x\n", task_pid_nr(current),
             "read_unknown", type, ref_offset(ref));
      return -EIO;
    case JFFS2_FEATURE_RWCOMPAT_COPY:
      pr_notice("jffs2: notice: (%d) %s: unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n",
                task_pid_nr(current), "read_unknown", type, ref_offset(ref));
      return 0;
    default:
      pr_notice("jffs2: notice: (%d) %s: unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n",
                task_pid_nr(current), "read_unknown", type, ref_offset(ref));
      jffs2_mark_node_obsolete(c, ref);
      return 0;
  }
}

// Walks the inode's chain, checks each live node's common header and hands the node to the reader
// for its type. On an error the nodes gathered so far stay in col, and the caller must release
// them with free_collected.
int jffs2_get_inode_nodes(jffs2_fs_info *c, jffs2_i *f, collected *col) {
  bool valid = false;
  union {
    jffs2_unknown_node u;
    jffs2_raw_dirent d;
    jffs2_raw_inode i;
  } node;
  // The chain is circular: its last link points back at the inode cache record, not at null. An
  // inode without nodes has its nodes pointer on itself, and the loop ends at once.
  jffs2_node_ref *ref = f->inocache->nodes;
  while (ref != reinterpret_cast<jffs2_node_ref *>(f->inocache)) {
    // Taken before the node is handled, so the walk does not depend on ref after it has been
    // marked obsolete.
    jffs2_node_ref *next = ref->next_in_ino;
    if (ref_obsolete(ref)) {
      ref = next;
      continue;
    }
    cond_resched();
    // Enough for the common header and for a whole directory entry header. An inode node is read
    // again below at its full size once its type is known.
    int ret = flash_read(c, ref_offset(ref), sizeof(jffs2_raw_dirent), &node);
    if (ret) return ret;
    u32 hdr_crc = jffs2_hdr_crc(&node.u);
    // Magic and header CRC are settled before the type is used, as a damaged type could send the
    // node to the wrong reader.
    if (be16_to_cpu(node.u.magic) != JFFS2_MAGIC_BITMASK) {
      pr_notice("jffs2: notice: (%d) %s: Wrong magic bitmask 0x%04x in node header at %#08x.\n",
                task_pid_nr(current), "jffs2_get_inode_nodes", be16_to_cpu(node.u.magic), ref_offset(ref));
      jffs2_mark_node_obsolete(c, ref);
      ref = next;
      continue;
    }
    if (hdr_crc != be32_to_cpu(node.u.hdr_crc)) {
      pr_notice("jffs2: notice: (%d) %s: Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n",
                task_pid_nr(current), "jffs2_get_inode_nodes", ref_offset(ref), be16_to_cpu(node.u.magic),
                be16_to_cpu(node.u.nodetype), be32_to_cpu(node.u.totlen), be32_to_cpu(node.u.hdr_crc));
      jffs2_mark_node_obsolete(c, ref);
      ref = next;
      continue;
    }
    switch (be16_to_cpu(node.u.nodetype)) {
      case JFFS2_NODETYPE_DIRENT:
        ret = read_direntry(c, ref, &node.d, col);
        break;
      case JFFS2_NODETYPE_INODE:
        ret = flash_read(c, ref_offset(ref), sizeof(jffs2_raw_inode), &node);
        if (!ret) ret = read_dnode(c, ref, &node.i, col);
        break;
      default:
        ret = read_unknown(c, ref, &node.u);
        break;
    }
    if (ret) return ret;
    valid = true;
    ref = next;
  }
  // The root of a fresh medium has no nodes at all.
  if (!valid && f->inocache->ino != 1) {
    pr_warn("jffs2: warning: (%d) %s: Eep. No valid nodes for ino #%u.\n", task_pid_nr(current),
            "jffs2_get_inode_nodes", f->inocache->ino);
    return -EIO;
  }
  return 0;
}

// Compares instead of subtracting, since a difference of two u32 values may not fit an int.
int cmp_version(const void *a, const void *b) {
  u32 va = static_cast<const tmp_dnode *>(a)->version, vb = static_cast<const tmp_dnode *>(b)->version;
  return va < vb ? -1 : va > vb;
}

// Releases memory only and marks nothing obsolete on flash, so a failed read can be tried again
// later with the same nodes.
void free_collected(collected *col) {
  for (int i = 0; i < col->nr; i++)
    if (col->tn[i].fn) jffs2_free_full_dnode(col->tn[i].fn);
  kfree(col->tn);
  col->tn = nullptr;
  col->nr = 0;
  if (col->have_meta) jffs2_free_full_dnode(col->meta.fn);
  col->have_meta = false;
  while (jffs2_dir_entry *fd = col->dents) {
    col->dents = fd->next;
    jffs2_free_dir_entry(fd);
  }
}

// Replays the data nodes oldest first: newer data covers older data in the
// tree, and a node left without fragments becomes obsolete there. Of two
// equal versions (an original and its copy) the first sound one is used.
int jffs2_build_inode_fragtree(jffs2_fs_info *c, jffs2_i *f, collected *col, jffs2_node_ref **latest,
                               u32 *latest_version) {
  // The chain order says nothing about age, so the versions must decide. If version 2 wrote bytes
  // 0 to 4095 and version 6 wrote 0 to 99, adding 6 last leaves bytes 100 to 4095 with version 2.
  sort(col->tn, (size_t)col->nr, sizeof(tmp_dnode), cmp_version, nullptr);
  for (int i = 0; i < col->nr; i++) {
    tmp_dnode *tn = &col->tn[i];
    int bad = check_tn_node(c, tn);
    if (bad < 0) return bad;
    // A node with bad data is left out, and older nodes covering the same range stay visible in
    // the tree.
    if (bad) {
      jffs2_free_full_dnode(tn->fn);
      tn->fn = nullptr;
      continue;
    }
    bool dup = false;
    for (int j = i - 1; j >= 0 && col->tn[j].version == tn->version; j--)
      if (col->tn[j].fn && col->tn[j].fn->ofs == tn->fn->ofs && col->tn[j].fn->size == tn->fn->size)
        dup = true;
    if (dup) {
      jffs2_mark_node_obsolete(c, tn->fn->raw);
      jffs2_free_full_dnode(tn->fn);
      tn->fn = nullptr;
      continue;
    }
    int ret = jffs2_add_full_dnode_to_fragtree(c, &f->fragtree, tn->fn);
    if (ret) {
      pr_err("jffs2: error: (%d) %s: Add node to tree failed %d\n", task_pid_nr(current),
             "jffs2_build_inode_fragtree", ret);
      return ret;
    }
    // References outlive the descriptors the tree may free later.
    *latest = tn->fn->raw;
    *latest_version = tn->version;
  }
  // The tree owns the descriptors now (and frees those it obsoleted).
  for (int i = 0; i < col->nr; i++) col->tn[i].fn = nullptr;
  return 0;
}

}  // namespace

// Collects the nodes, builds the fragment tree, picks the newest inode node and copies its header
// to latest_node, then finishes according to file type. It serves both normal reading, with the
// cache record in state READING, and the CRC check, which leaves the record in another state. That
// is why state changes and the symlink target depend on the state.
static int jffs2_do_read_inode_internal(jffs2_fs_info *c, jffs2_i *f, jffs2_raw_inode *latest_node) {
  collected col = {};
  int ret = jffs2_get_inode_nodes(c, f, &col);
  if (ret) {
    pr_err("jffs2: error: (%d) %s: cannot read nodes for ino %u, returned error is %d\n",
           task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, ret);
    free_collected(&col);
    // Waiters and later readers go by this state. Left at READING, the inode would be refused as
    // busy on every later attempt.
    if (f->inocache->state == INO_STATE_READING)
      jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
    return ret;
  }
  jffs2_node_ref *latest_ref = nullptr;
  u32 latest_version = 0;
  ret = jffs2_build_inode_fragtree(c, f, &col, &latest_ref, &latest_version);
  if (ret) {
    pr_err("jffs2: error: (%d) %s: Failed to build final fragtree for inode #%u: error %d\n",
           task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, ret);
    free_collected(&col);
    jffs2_kill_fragtree(&f->fragtree, nullptr);
    if (f->inocache->state == INO_STATE_READING)
      jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
    return ret;
  }
  // The metadata node is the inode's only if it is newer than every data node.
  if (col.have_meta) {
    // With data nodes up to version 7, a metadata node of version 9 describes the inode and is
    // kept, while one of version 5 is outdated and marked obsolete. Its flash reference is also
    // what latest_node is read from.
    if (!latest_ref || col.meta.version > latest_version) {
      f->metadata = col.meta.fn;
      latest_ref = col.meta.fn->raw;
      latest_version = col.meta.version;
    } else {
      jffs2_mark_node_obsolete(c, col.meta.fn->raw);
      jffs2_free_full_dnode(col.meta.fn);
    }
    col.have_meta = false;
  }
  // Ownership of the entries moves to the inode here; from now on jffs2_do_clear_inode releases
  // them.
  f->dents = col.dents;
  col.dents = nullptr;
  f->highest_version = col.highest_version;
  // Frees the array alone: each descriptor has been freed already or belongs to the tree.
  kfree(col.tn);

  // No inode node survived. That is accepted for inode 1 and for an inode that still has directory
  // entries, which must then be a directory. Anything else fails with -EIO.
  if (!latest_ref) {
    if (f->inocache->ino != 1) {
      pr_warn("jffs2: warning: (%d) %s: no data nodes found for ino #%u\n", task_pid_nr(current),
              "jffs2_do_read_inode_internal", f->inocache->ino);
      if (!f->dents) {
        if (f->inocache->state == INO_STATE_READING)
          jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
        return -EIO;
      }
      pr_notice("jffs2: notice: (%d) %s: but it has children so we fake some modes for it\n",
                task_pid_nr(current), "jffs2_do_read_inode_internal");
    }
    // Every field but the mode reads as zero, including times, owner and version. Nothing is
    // written to flash.
    memset(latest_node, 0, sizeof *latest_node);
    latest_node->mode = cpu_to_be32(S_IFDIR | 0755);
    if (f->inocache->state == INO_STATE_READING) jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
    return 0;
  }

  // The build kept only a reference to the newest node, so its header is fetched and its CRC
  // checked again before any field is used.
  ret = flash_read(c, ref_offset(latest_ref), sizeof *latest_node, latest_node);
  if (ret) {
    pr_err("jffs2: error: (%d) %s: failed to read from flash: error %d, %zd of %zd bytes read\n",
           task_pid_nr(current), "jffs2_do_read_inode_internal", ret, (size_t)0, sizeof *latest_node);
    jffs2_do_clear_inode(c, f);
    return ret;
  }
  if (crc32_le(0, latest_node, sizeof *latest_node - 8) != be32_to_cpu(latest_node->node_crc)) {
    pr_err("jffs2: error: (%d) %s: CRC failed for read_inode of inode %u at physical location 0x%x\n",
           task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, ref_offset(latest_ref));
    jffs2_do_clear_inode(c, f);
    return -EIO;
  }
  u32 mode = be32_to_cpu(latest_node->mode);
  switch (mode & S_IFMT) {
    case S_IFDIR:
      // Adding or removing a name writes an entry node and not necessarily a new inode node. If
      // the newest timed entry has version 12 and the inode node version 9, the entry's time is
      // the directory's true change time.
      if (col.mctime_ver > be32_to_cpu(latest_node->version))
        latest_node->ctime = latest_node->mtime = cpu_to_be32(col.mctime);
      break;
    case S_IFREG: {
      u32 isize = be32_to_cpu(latest_node->isize);
      // Cuts away fragments beyond the newest recorded size, which older, longer versions of the
      // file may have left. The result is the size the tree really reaches; if that is less, the
      // inode takes the smaller size.
      u32 got = jffs2_truncate_fragtree(c, &f->fragtree, isize);
      if (got != isize) {
        pr_warn(
            "jffs2: warning: (%d) %s: Truncating ino #%u to %d bytes failed because it only had %d bytes "
            "to start with!\n",
            task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, (int)isize, (int)got);
        latest_node->isize = cpu_to_be32(got);
      }
      break;
    }
    case S_IFLNK: {
      // Some symlink nodes record no isize; the length of their data stands in for it.
      if (!be32_to_cpu(latest_node->isize)) latest_node->isize = latest_node->dsize;
      u32 csize = be32_to_cpu(latest_node->csize);
      // The target is cached only for an inode that will be used. A CRC check skips the
      // allocation, the read and the length limit, and goes on to the one-node test below.
      if (f->inocache->state != INO_STATE_CHECKING) {
        if (csize > 254) {
          jffs2_do_clear_inode(c, f);
          return -ENAMETOOLONG;
        }
        f->target = static_cast<u8 *>(kmalloc(csize + 1, GFP_KERNEL));
        if (!f->target) {
          pr_err(
              "jffs2: error: (%d) %s: can't allocate %u bytes of memory for the symlink target path cache\n",
              task_pid_nr(current), "jffs2_do_read_inode_internal", csize);
          jffs2_do_clear_inode(c, f);
          return -ENOMEM;
        }
        ret = flash_read(c, ref_offset(latest_ref) + sizeof *latest_node, csize, f->target);
        if (ret) {
          jffs2_do_clear_inode(c, f);
          return ret;
        }
        f->target[csize] = 0;
      }
    }
      [[fallthrough]];
    case S_IFBLK:
    case S_IFCHR: {
      jffs2_node_frag *first = frag_first(&f->fragtree);
      // Symlinks and device nodes consist of exactly one node. A separate metadata node, an empty
      // tree or a second fragment each makes the inode unreadable.
      if (f->metadata) {
        pr_err("jffs2: error: (%d) %s: Argh. Special inode #%u with mode 0%o had metadata node\n",
               task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, mode);
        jffs2_do_clear_inode(c, f);
        return -EIO;
      }
      if (!first) {
        pr_err("jffs2: error: (%d) %s: Argh. Special inode #%u with mode 0%o has no fragments\n",
               task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, mode);
        jffs2_do_clear_inode(c, f);
        return -EIO;
      }
      if (frag_next(first)) {
        pr_err("jffs2: error: (%d) %s: Argh. Special inode #%u with mode 0x%x had more than one node\n",
               task_pid_nr(current), "jffs2_do_read_inode_internal", f->inocache->ino, mode);
        jffs2_do_clear_inode(c, f);
        return -EIO;
      }
      // The single node moves from the tree to f->metadata. Its pointer in the fragment must be
      // cleared before the tree is destroyed, or the descriptor would be freed while metadata
      // still points to it.
      f->metadata = first->node;
      first->node = nullptr;
      jffs2_kill_fragtree(&f->fragtree, nullptr);
      break;
    }
  }
  if (f->inocache->state == INO_STATE_READING) jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
  return 0;
}

// Finds or makes the cache record for ino, claims it by setting READING, and builds the inode from
// flash. On success the record ends up PRESENT.
int jffs2_do_read_inode(jffs2_fs_info *c, jffs2_i *f, u32 ino, jffs2_raw_inode *latest_node) {
  f->inocache = jffs2_get_ino_cache(c, ino);
  if (f->inocache) {
    switch (f->inocache->state) {
      case INO_STATE_UNCHECKED:
      case INO_STATE_CHECKEDABSENT:
        f->inocache->state = INO_STATE_READING;
        break;
      case INO_STATE_PRESENT:
      case INO_STATE_READING:
        // Refused rather than made a second time, inode 1 included.
        pr_err("jffs2: error: (%d) %s: Eep. Trying to read_inode #%u when it's already in state %d!\n",
               task_pid_nr(current), "jffs2_do_read_inode", ino, f->inocache->state);
        // The record belongs to whoever read the inode first, so this jffs2_i must not keep hold
        // of it.
        f->inocache = nullptr;
        return -EBUSY;
      default:
        // Checking or collection: the collector's work on it finishes first.
        wait_event(c->inocache_wq,
                   f->inocache->state != INO_STATE_CHECKING && f->inocache->state != INO_STATE_GC);
        // Starts over with a new lookup, because after the wait the record may be in any state or
        // gone from the cache.
        return jffs2_do_read_inode(c, f, ino, latest_node);
    }
  } else if (ino == 1) {
    // No root on the medium: an empty one.
    f->inocache = jffs2_alloc_inode_cache();
    if (!f->inocache) {
      pr_err("jffs2: error: (%d) %s: cannot allocate inocache for root inode\n", task_pid_nr(current),
             "jffs2_do_read_inode");
      return -ENOMEM;
    }
    memset(f->inocache, 0, sizeof *f->inocache);
    f->inocache->ino = f->inocache->pino_nlink = 1;
    // An empty chain, in the form the node walk expects. jffs2_do_clear_inode recognises it the
    // same way and drops the record, after which the next read of inode 1 makes a new one.
    f->inocache->nodes = reinterpret_cast<jffs2_node_ref *>(f->inocache);
    f->inocache->state = INO_STATE_READING;
    jffs2_add_ino_cache(c, f->inocache);
    // New inodes are numbered after it.
    if (c->highest_ino < 1) c->highest_ino = 1;
  } else {
    pr_err("jffs2: error: (%d) %s: requestied to read an nonexistent ino %u\n", task_pid_nr(current),
           "jffs2_do_read_inode", ino);
    return -ENOENT;
  }
  return jffs2_do_read_inode_internal(c, f, latest_node);
}

// Tears down what reading built: metadata, tree, symlink target and entries. Pointers are reset as
// they are released, so a caller may clear again after a failed read has already done so. A record
// in state CHECKING keeps its state, as the checker still holds it.
void jffs2_do_clear_inode(jffs2_fs_info *c, jffs2_i *f) {
  if (c->xattr) jffs2_xattr_delete_inode(c, f->inocache);
  // With a link count of 0 the inode's nodes are waste and are marked obsolete. Otherwise only
  // memory is released and the flash content stays valid.
  bool deleted = f->inocache && !f->inocache->pino_nlink;
  if (f->inocache && f->inocache->state != INO_STATE_CHECKING)
    jffs2_set_inocache_state(c, f->inocache, INO_STATE_CLEARING);
  if (f->metadata) {
    if (deleted) jffs2_mark_node_obsolete(c, f->metadata->raw);
    jffs2_free_full_dnode(f->metadata);
    f->metadata = nullptr;
  }
  // Passing c asks for the nodes to be marked obsolete along with the tree; null releases the
  // memory alone.
  jffs2_kill_fragtree(&f->fragtree, deleted ? c : nullptr);
  kfree(f->target);
  f->target = nullptr;
  while (jffs2_dir_entry *fd = f->dents) {
    f->dents = fd->next;
    jffs2_free_dir_entry(fd);
  }
  if (f->inocache && f->inocache->state != INO_STATE_CHECKING) {
    jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
    // With no node left on flash there is nothing to remember about this number, so the record
    // leaves the cache.
    if (f->inocache->nodes == reinterpret_cast<jffs2_node_ref *>(f->inocache))
      jffs2_del_ino_cache(c, f->inocache);
  }
}

// Tests whether a header's lengths fit each other and the space its reference covers. Both the
// collecting pass and jffs2_read_dnode ask this before they use csize or dsize to size a buffer.
bool jffs2_dnode_sizes_agree(jffs2_fs_info *c, jffs2_node_ref *ref, const jffs2_raw_inode *ri) {
  u32 totlen = be32_to_cpu(ri->totlen), csize = be32_to_cpu(ri->csize), dsize = be32_to_cpu(ri->dsize);
  u32 offset = be32_to_cpu(ri->offset);
  // The node lies within its reference, and its data fills the rest of it.
  if (totlen < sizeof *ri || PAD(totlen) > ref_totlen(c, nullptr, ref) || csize > totlen - sizeof *ri ||
      PAD(csize + sizeof *ri) != PAD(totlen))
    return false;
  // The second test catches a sum that wraps: offset 0xfffff000 with dsize 0x2000 gives 0x1000,
  // which is below offset.
  if (offset > be32_to_cpu(ri->isize) || offset + dsize < offset) return false;
  // A hole may span pages: it carries nothing. Data belongs to one page,
  // stored as is or in fewer bytes.
  if (ri->compr == JFFS2_COMPR_ZERO) return true;
  // With 4096-byte pages, offset 5000 lies 904 bytes into its page, so dsize may be at most 3192.
  if (dsize > JFFS2_PAGE_SIZE - offset % JFFS2_PAGE_SIZE || csize > JFFS2_PAGE_SIZE) return false;
  return ri->compr != JFFS2_COMPR_NONE || csize == dsize;
}

// Copies len bytes, starting ofs bytes into the node's uncompressed data, to buf. The data CRC
// covers the stored bytes as a whole, so even a small request reads, checks and decompresses the
// entire node. After an error buf may hold partial data.
int jffs2_read_dnode(jffs2_fs_info *c, jffs2_i *f, jffs2_full_dnode *fd, u8 *buf, int ofs, int len) {
  jffs2_raw_inode ri;
  size_t got = 0;
  u32 at = ref_offset(fd->raw);
  int ret = jffs2_flash_read(c, at, sizeof ri, &got, reinterpret_cast<u8 *>(&ri));
  if (ret && !mtd_is_bitflip(ret)) {
    pr_warn("jffs2: Error reading node from 0x%08x: %d\n", at, ret);
    return ret;
  }
  if (got != sizeof ri) {
    pr_warn("jffs2: Short read from 0x%08x: wanted 0x%zx bytes, got 0x%zx\n", at, sizeof ri, got);
    return -EIO;
  }
  u32 crc = crc32_le(0, &ri, sizeof ri - 8);
  if (crc != be32_to_cpu(ri.node_crc)) {
    pr_warn("jffs2: Node CRC %08x != calculated CRC %08x for node at %08x\n", be32_to_cpu(ri.node_crc), crc,
            at);
    return -EIO;
  }
  // What the node was built with is checked again: the flash may have
  // changed under a mounted file system.
  if (!jffs2_dnode_sizes_agree(c, fd->raw, &ri)) {
    pr_warn("jffs2: warning: (%d) %s: inode node header CRC is corrupted at %#08x\n", task_pid_nr(current),
            "jffs2_read_dnode", at);
    return -EIO;
  }
  u32 csize = be32_to_cpu(ri.csize), dsize = be32_to_cpu(ri.dsize);
  // The same form of hole that read_dnode accepts, with its length in csize.
  if (ri.compr == JFFS2_COMPR_ZERO && !dsize && csize) {
    dsize = csize;
    csize = 0;
  }
  if (ri.compr == JFFS2_COMPR_ZERO) {
    memset(buf, 0, (size_t)len);
    return 0;
  }
  if ((u32)ofs + (u32)len > dsize) return -EIO;
  // Uncompressed data wanted in full can be read straight into the caller's buffer. In other cases
  // the stored bytes need a buffer of their own.
  bool whole = ri.compr == JFFS2_COMPR_NONE && ofs == 0 && (u32)len == dsize;
  u8 *readbuf = whole ? buf : static_cast<u8 *>(kmalloc(csize ? csize : 1, GFP_KERNEL));
  if (!readbuf) return -ENOMEM;
  u8 *decomprbuf = nullptr;
  ret = jffs2_flash_read(c, at + sizeof ri, csize, &got, readbuf);
  if (ret && !mtd_is_bitflip(ret)) goto out;
  ret = 0;
  if (got != csize) {
    ret = -EIO;
    goto out;
  }
  crc = crc32_le(0, readbuf, csize);
  if (crc != be32_to_cpu(ri.data_crc)) {
    pr_warn("jffs2: Data CRC %08x != calculated CRC %08x for node at %08x\n", be32_to_cpu(ri.data_crc), crc,
            at);
    ret = -EIO;
    goto out;
  }
  if (whole) return 0;
  // A request for the full length decompresses directly into buf; a part needs room for all dsize
  // bytes first, from which the wanted piece is copied.
  decomprbuf =
      ofs == 0 && (u32)len == dsize ? buf : static_cast<u8 *>(kmalloc(dsize ? dsize : 1, GFP_KERNEL));
  if (!decomprbuf) {
    ret = -ENOMEM;
    goto out;
  }
  // The method goes in the low byte and usercompr in the high byte: 6 and 2 give 0x0206.
  ret = jffs2_decompress(f, (u16)(ri.compr | ri.usercompr << 8), readbuf, decomprbuf, csize, dsize);
  if (ret) {
    pr_warn("jffs2: Error: jffs2_decompress returned %d\n", ret);
  } else if (decomprbuf != buf) {
    memcpy(buf, decomprbuf + ofs, (size_t)len);
  }
  // Stands before the label because the jumps to out all happen while no separate decompression
  // buffer is held.
  if (decomprbuf != buf) kfree(decomprbuf);
out:
  if (readbuf != buf) kfree(readbuf);
  return ret;
}

// Fills buf from the fragment tree, with zeros where no data exists. Given fragments 0 to 99 and
// 200 to 299, a read of 200 bytes at 50 takes 50 bytes from the first, 100 zeros, then 50 bytes
// from the second.
int jffs2_read_inode_range(jffs2_fs_info *c, jffs2_i *f, u8 *buf, u32 offset, u32 len) {
  u32 end = offset + len;
  jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, offset);
  while (offset < end) {
    if (!frag || frag->ofs > offset || frag->ofs + frag->size <= offset) {
      // A gap the tree does not cover reads as zeros up to the next fragment.
      u32 holesize = end - offset;
      // The fragment at hand may lie after offset or end before it. In the first case it stays
      // current, and the next round starts exactly on it; in the second the walk moves on to its
      // successor.
      if (frag && frag->ofs > offset)
        holesize = frag->ofs - offset < holesize ? frag->ofs - offset : holesize;
      else if (frag && frag->ofs + frag->size <= offset) {
        jffs2_node_frag *next = frag_next(frag);
        if (next && next->ofs > offset && next->ofs - offset < holesize) holesize = next->ofs - offset;
        frag = next;
      }
      memset(buf, 0, holesize);
      buf += holesize;
      offset += holesize;
      continue;
    }
    u32 fragofs = offset - frag->ofs;
    u32 readlen = frag->size - fragofs < end - offset ? frag->size - fragofs : end - offset;
    // A fragment without a node is a hole recorded in the tree.
    if (!frag->node) {
      memset(buf, 0, readlen);
    } else {
      // A fragment may show only the later part of its node, so the position is counted from the
      // node's start. For offset 1100, a fragment at 1000 and a node at 800, it is 100 + 1000 -
      // 800 = 300.
      int ret =
          jffs2_read_dnode(c, f, frag->node, buf, (int)(fragofs + frag->ofs - frag->node->ofs), (int)readlen);
      if (ret) {
        // The failed piece is zeroed so that no partial data remains in it. Pieces before it are
        // valid, and the rest of buf is untouched.
        memset(buf, 0, readlen);
        return ret;
      }
    }
    buf += readlen;
    offset += readlen;
    frag = frag_next(frag);
  }
  return 0;
}

// Runs the normal read on a temporary jffs2_i so that unchecked nodes get verified and accounted,
// then throws the result away. The record ic is borrowed, and its state is left to the caller
// while it is CHECKING.
int jffs2_do_crccheck_inode(jffs2_fs_info *c, jffs2_inode_cache *ic) {
  // A record of its own, released again: only the CRCs are wanted.
  auto *f = static_cast<jffs2_i *>(kzalloc(sizeof(jffs2_i), GFP_KERNEL));
  if (!f) return -ENOMEM;
  mutex_init(&f->sem);
  mutex_lock(&f->sem);
  f->inocache = ic;
  jffs2_raw_inode n;
  int ret = jffs2_do_read_inode_internal(c, f, &n);
  mutex_unlock(&f->sem);
  // Needed after success and failure alike, as some failing paths return without clearing. The
  // zeroed allocation makes it work on a record that was never filled.
  jffs2_do_clear_inode(c, f);
  kfree(f);
  return ret;
}
