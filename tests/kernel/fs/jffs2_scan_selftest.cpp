// The mount-time scan of the flash journalling file system over a RAM
// flash: erased and foreign partitions, the wrong byte order, the end
// marker, the notice budget for bad words, and blocks of real nodes filed
// by their class with their inode-cache entries and directory entries.
#include <veska/errno.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

#include "../../fs/jffs2/build.h"
#include "../../fs/jffs2/erase.h"
#include "../../fs/jffs2/scan.h"
#include "log_search.h"
#include "mtd_test.h"

namespace {

constexpr u32 SECTOR = 0x10000;
constexpr u32 NBLOCKS = 4;

struct scan_fixture {
  ram_mtd r;
  jffs2_fs_info c;
  jffs2_block blocks[NBLOCKS];
  u32 wpos;  // where the next node is placed

  bool init() {
    memset(&c, 0, sizeof c);
    memset(blocks, 0, sizeof blocks);
    if (!r.init("jffs2-scan", SECTOR * NBLOCKS, SECTOR)) return false;
    c.mtd = &r.mtd;
    c.sector_size = SECTOR;
    c.nr_blocks = NBLOCKS;
    c.flash_size = SECTOR * NBLOCKS;
    c.cleanmarker_size = sizeof(jffs2_unknown_node);
    c.blocks = blocks;
    jffs2_init_fs_info(&c);
    jffs2_init_blocks(&c);
    c.flags |= JFFS2_SB_FLAG_SCANNING;
    wpos = 0;
    return jffs2_init_inocache(&c) == 0;
  }
  void fini() {
    for (int i = 0; i < c.inocache_hashsize; i++)
      for (jffs2_inode_cache *ic = c.inocache_list[i]; ic; ic = ic->next)
        while (jffs2_dir_entry *fd = ic->scan_dents) {
          ic->scan_dents = fd->next;
          jffs2_free_dir_entry(fd);
        }
    jffs2_free_raw_node_refs(&c);
    jffs2_free_ino_caches(&c);
    kfree(c.inocache_list);
    r.fini();
  }

  void cleanmarker(u32 at) {
    jffs2_unknown_node n;
    jffs2_fill_header(&n, JFFS2_NODETYPE_CLEANMARKER, sizeof n);
    r.put(at, &n, sizeof n);
    wpos = at + sizeof n;
  }
  void inode(u32 ino, u32 version, u32 mode, const char *data) {
    u32 len = (u32)strlen(data);
    jffs2_raw_inode ri = {};
    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE, sizeof ri + len);
    ri.ino = cpu_to_be32(ino);
    ri.version = cpu_to_be32(version);
    ri.mode = cpu_to_be32(mode);
    ri.isize = cpu_to_be32(len);
    ri.csize = ri.dsize = cpu_to_be32(len);
    ri.data_crc = cpu_to_be32(crc32_le(0, data, len));
    ri.node_crc = cpu_to_be32(crc32_le(0, &ri, sizeof ri - 8));
    r.put(wpos, &ri, sizeof ri);
    r.put(wpos + sizeof ri, data, len);
    wpos += PAD(sizeof ri + len);
  }
  // An inode node of any shape; the data stored as given.
  u32 node(u32 ino, u32 version, u32 mode, u32 offset, const u8 *data, u32 csize, u32 dsize, u32 isize,
           u8 compr) {
    u32 at = wpos;
    jffs2_raw_inode ri = {};
    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&ri), JFFS2_NODETYPE_INODE, sizeof ri + csize);
    ri.ino = cpu_to_be32(ino);
    ri.version = cpu_to_be32(version);
    ri.mode = cpu_to_be32(mode);
    ri.isize = cpu_to_be32(isize);
    ri.offset = cpu_to_be32(offset);
    ri.csize = cpu_to_be32(csize);
    ri.dsize = cpu_to_be32(dsize);
    ri.compr = compr;
    ri.data_crc = cpu_to_be32(crc32_le(0, data, csize));
    ri.node_crc = cpu_to_be32(crc32_le(0, &ri, sizeof ri - 8));
    r.put(wpos, &ri, sizeof ri);
    if (csize) r.put(wpos + sizeof ri, data, csize);
    wpos += PAD(sizeof ri + csize);
    return at;
  }
  void dirent(u32 pino, u32 version, u32 ino, const char *name, u8 type = JFFS2_DT_REG) {
    u32 len = (u32)strlen(name);
    jffs2_raw_dirent rd = {};
    jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(&rd), JFFS2_NODETYPE_DIRENT, sizeof rd + len);
    rd.pino = cpu_to_be32(pino);
    rd.version = cpu_to_be32(version);
    rd.ino = cpu_to_be32(ino);
    rd.nsize = (u8)len;
    rd.type = ino ? type : 0;
    rd.node_crc = cpu_to_be32(crc32_le(0, &rd, sizeof rd - 8));
    rd.name_crc = cpu_to_be32(crc32_le(0, name, len));
    r.put(wpos, &rd, sizeof rd);
    r.put(wpos + sizeof rd, name, len);
    wpos += PAD(sizeof rd + len);
  }
  // Bad blocks have left the accounting of blocks; the counters keep them as bad space.
  bool balanced() {
    for (u32 i = 0; i < NBLOCKS; i++)
      if (const jffs2_block &b = blocks[i];
          !on(&c.bad_list, i) &&
          b.unchecked_size + b.used_size + b.dirty_size + b.wasted_size + b.free_size != SECTOR)
        return false;
    return c.used_size + c.dirty_size + c.free_size + c.erasing_size + c.bad_size + c.wasted_size +
               c.unchecked_size ==
           c.flash_size;
  }
  bool on(list_head *list, u32 block) {
    for (list_head *p = list->next; p != list; p = p->next)
      if (p == &blocks[block].list) return true;
    return false;
  }
};

}  // namespace

SELFTEST(jffs2_scan, erased_and_foreign_partitions) {
  static scan_fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  // Erased everywhere: every block waits for erasure and the mount goes on.
  EXPECT_EQ(jffs2_scan_medium(&fx.c), 0);
  EXPECT_EQ(fx.c.nr_erasing_blocks, NBLOCKS);
  EXPECT_TRUE(fx.on(&fx.c.erase_pending_list, 0) && fx.on(&fx.c.erase_pending_list, 3));
  fx.fini();

  // Random bytes: nothing valid, so nothing is erased either.
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  u32 x = 7;
  for (u32 i = 0; i < SECTOR * 2; i++) {
    x = x * 1103515245u + 12345u;
    fx.r.mem[i] = (u8)(x >> 24);
  }
  u64 seq = log_seq_now();
  EXPECT_EQ(jffs2_scan_medium(&fx.c), -EIO);
  EXPECT_EQ(
      logged_since(seq, "jffs2: Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"),
      1);
  EXPECT_EQ(logged_since(seq, "jffs2: empty_blocks 2, bad_blocks 0, c->nr_blocks 4"), 1);
  EXPECT_EQ(fx.r.erases + fx.r.writes, 0);
  // The notices stop after ten per block.
  EXPECT_EQ(logged_since(seq, "jffs2: Further such events for this erase block will not be printed"), 2);
  EXPECT_TRUE(fx.balanced());
  fx.fini();

  // The other byte order: the first word is named, the mount refused.
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  const u8 le_marker[12] = {0x85, 0x19, 0x03, 0x20, 0x0c, 0, 0, 0, 0, 0, 0, 0};
  fx.r.put(0, le_marker, sizeof le_marker);
  seq = log_seq_now();
  EXPECT_EQ(jffs2_scan_medium(&fx.c), -EIO);
  EXPECT_EQ(
      logged_since(seq, "jffs2: Magic bitmask is backwards at offset 0x00000000. Wrong endian filesystem?"),
      1);
  fx.fini();
}

SELFTEST(jffs2_scan, bad_words_are_told_ten_times) {
  static scan_fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  // 300 scattered words that are neither erased nor a node.
  for (u32 i = 0; i < 300; i++) fx.r.put_be32(0x100 + i * 64, 0x12345678);
  u64 seq = log_seq_now();
  EXPECT_EQ(jffs2_scan_medium(&fx.c), 0);
  EXPECT_EQ(logged_since(seq, "Magic bitmask 0x1985 not found at"), 10);
  EXPECT_EQ(logged_since(seq, "jffs2: Further such events for this erase block will not be printed"), 1);
  EXPECT_TRUE(fx.balanced());
  fx.fini();
}

SELFTEST(jffs2_scan, end_marker_and_classes) {
  static scan_fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  // Block 0: a clean marker, the root, a file and its name; partly used.
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  fx.inode(2, 1, 0100644, "hello");
  fx.dirent(1, 1, 2, "greeting");
  fx.dirent(1, 2, 0, "gone");
  // Block 1: only a clean marker.
  fx.cleanmarker(SECTOR);
  // Block 2: the end marker, with a node after it that must be ignored.
  fx.r.put_be32(2 * SECTOR, 0xdeadc0de);
  fx.wpos = 2 * SECTOR + 12;
  fx.inode(9, 1, 0100644, "ignored");
  u64 seq = log_seq_now();
  EXPECT_EQ(jffs2_scan_medium(&fx.c), 0);
  EXPECT_EQ(logged_since(seq, "jffs2_scan_eraseblock(): End of filesystem marker found at 0x20000"), 1);
  EXPECT_TRUE(fx.c.flags & JFFS2_SB_FLAG_EOF_SEEN);
  EXPECT_TRUE(fx.c.nextblock == &fx.blocks[0]);
  EXPECT_TRUE(fx.on(&fx.c.free_list, 1));
  EXPECT_TRUE(fx.on(&fx.c.erase_pending_list, 2) && fx.on(&fx.c.erase_pending_list, 3));
  EXPECT_EQ(fx.c.nr_free_blocks, 1u);
  EXPECT_EQ(fx.c.nr_erasing_blocks, 2u);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 9) == nullptr);

  jffs2_inode_cache *root = jffs2_get_ino_cache(&fx.c, 1), *file = jffs2_get_ino_cache(&fx.c, 2);
  ASSERT_TRUE(root && file);
  EXPECT_EQ(root->pino_nlink, 1u);
  EXPECT_EQ(fx.c.highest_ino, 2u);
  EXPECT_EQ(ref_flags(file->nodes), (u32)REF_UNCHECKED);
  // The names: a live entry is pristine, a deletion entry normal.
  int names = 0;
  for (jffs2_dir_entry *fd = root->scan_dents; fd; fd = fd->next, names++) {
    if (!strcmp(fd->name, "greeting")) {
      EXPECT_EQ(fd->ino, 2u);
      EXPECT_EQ(ref_flags(fd->raw), (u32)REF_PRISTINE);
    } else {
      EXPECT_STREQ(fd->name, "gone");
      EXPECT_EQ(ref_flags(fd->raw), (u32)REF_NORMAL);
    }
  }
  EXPECT_EQ(names, 2);
  EXPECT_EQ(fx.c.unchecked_size, PAD(68) + PAD(68 + 5));
  EXPECT_EQ(fx.c.used_size, 12 + PAD(40 + 8) + PAD(40 + 4) + 12);
  EXPECT_TRUE(fx.balanced());
  fx.fini();
}

SELFTEST(jffs2_scan, damaged_nodes_become_dirt) {
  static scan_fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  u32 bad_inode = fx.wpos;
  fx.inode(3, 1, 0100644, "data");
  fx.r.mem[bad_inode + 20] ^= 1;  // the mode: node CRC fails
  u32 bad_name = fx.wpos;
  fx.dirent(1, 1, 3, "name");
  fx.r.mem[bad_name + 40] ^= 0x20;  // the name: name CRC fails
  u32 obsolete = fx.wpos;
  fx.dirent(1, 2, 3, "old");
  fx.r.mem[obsolete + 2] &= ~0x20;  // accurate bit cleared in place
  u64 seq = log_seq_now();
  EXPECT_EQ(jffs2_scan_medium(&fx.c), 0);
  EXPECT_EQ(logged_since(seq, "jffs2_scan_inode_node(): CRC failed on node at 0x00000050"), 1);
  EXPECT_EQ(logged_since(seq, "jffs2_scan_dirent_node(): Name CRC failed on node at"), 1);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 3) == nullptr);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 1)->scan_dents == nullptr);
  EXPECT_EQ(fx.c.used_size + fx.c.unchecked_size, 12 + PAD(68));
  EXPECT_TRUE(fx.balanced());
  fx.fini();
}

SELFTEST(jffs2_scan, build_links_and_removes) {
  static scan_fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.c.flags = 0;
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  fx.inode(3, 1, 0040755, "");  // a directory in the root
  fx.dirent(1, 1, 3, "dir", JFFS2_DT_DIR);
  fx.inode(4, 1, 0100644, "x");  // a file in it, linked twice
  fx.dirent(3, 1, 4, "a");
  fx.dirent(1, 2, 4, "b");
  u32 ghost_at = fx.wpos;
  fx.dirent(1, 3, 8, "ghost");  // inode 8 has no nodes
  u32 orphan_at = fx.wpos;
  fx.inode(5, 1, 0040755, "");   // a directory nothing reaches
  fx.inode(6, 1, 0100644, "y");  // reached only from it
  fx.dirent(5, 1, 6, "inner");
  EXPECT_EQ(jffs2_build_filesystem(&fx.c), 0);
  EXPECT_FALSE(fx.c.flags & (JFFS2_SB_FLAG_SCANNING | JFFS2_SB_FLAG_BUILDING));
  jffs2_inode_cache *dir = jffs2_get_ino_cache(&fx.c, 3), *file = jffs2_get_ino_cache(&fx.c, 4);
  ASSERT_TRUE(dir && file);
  EXPECT_EQ(dir->pino_nlink, 1u);  // a directory's count is its parent
  EXPECT_TRUE(dir->flags & INO_FLAGS_IS_DIR);
  EXPECT_EQ(file->pino_nlink, 2u);
  EXPECT_EQ(jffs2_get_ino_cache(&fx.c, 1)->pino_nlink, 1u);
  // The dead stay in the hash until their blocks are erased; their nodes are dirt.
  jffs2_inode_cache *orphan = jffs2_get_ino_cache(&fx.c, 5), *inner = jffs2_get_ino_cache(&fx.c, 6);
  ASSERT_TRUE(orphan && inner);
  EXPECT_EQ(orphan->pino_nlink + inner->pino_nlink, 0u);
  int orphan_nodes = 0;  // its own inode node and the entry it holds
  for (jffs2_node_ref *r = orphan->nodes; r != reinterpret_cast<jffs2_node_ref *>(orphan);
       r = r->next_in_ino) {
    EXPECT_TRUE(ref_obsolete(r));
    if (ref_offset(r) == orphan_at) orphan_nodes++;
    orphan_nodes++;
  }
  EXPECT_EQ(orphan_nodes, 3);
  EXPECT_TRUE(ref_obsolete(inner->nodes));
  // The name of an inode without nodes is obsolete too.
  bool ghost_obsolete = false;
  for (jffs2_node_ref *r = fx.blocks[0].first_node; r; r = ref_next(r))
    if (ref_offset(r) == ghost_at) ghost_obsolete = ref_obsolete(r);
  EXPECT_TRUE(ghost_obsolete);
  EXPECT_TRUE(fx.balanced());
  fx.fini();
}

SELFTEST(jffs2_scan, reserve_levels_and_the_pool) {
  // 16 blocks of 64 KiB: a margin of one block.
  jffs2_fs_info c = {};
  c.nr_blocks = 16;
  c.sector_size = 0x10000;
  c.flash_size = 16 * 0x10000;
  jffs2_calc_trigger_levels(&c);
  EXPECT_EQ(c.resv_blocks_deletion, 2);
  EXPECT_EQ(c.resv_blocks_write, 3);
  EXPECT_EQ(c.resv_blocks_gctrigger, 4);
  EXPECT_EQ(c.vdirty_blocks_gctrigger, 4);
  EXPECT_EQ(c.resv_blocks_gcmerge, 3);
  EXPECT_EQ(c.nospc_dirty_size, 76021u);
  struct {
    u32 free, dirty, rp_size;
    bool can;
  } const cases[] = {
      {10 * 0x10000, 0, 64 * 1024, true},            // plenty above the pool
      {3 * 0x10000 + 76021 + 4096, 0, 4096, false},  // exactly at the pool
      {3 * 0x10000 + 76021 + 4100, 0, 4096, true},
      {0x10000, 1000, 4096, false},  // below the reserve: nothing, not a wrapped fortune
      {0, 0, 0, false},
  };
  for (const auto &t : cases) {
    c.free_size = t.free;
    c.dirty_size = t.dirty;
    c.mount_opts.rp_size = t.rp_size;
    EXPECT_EQ(jffs2_rp_can_write(&c), t.can);
  }
}

SELFTEST(jffs2_scan, reading_inodes_back) {
  static scan_fixture fx;
  static u8 page[4096], out[8192], packed[4096];
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.c.flags = 0;
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  // File 2: a page of 'a', 100 bytes of 'b' inside it, a second page of 'c'
  // through the byte-run coder, and a newer node whose data is damaged.
  memset(page, 'a', sizeof page);
  fx.node(2, 1, 0100644, 0, page, 4096, 4096, 4096, JFFS2_COMPR_NONE);
  memset(page, 'b', 100);
  u32 b_at = fx.node(2, 2, 0100644, 100, page, 100, 100, 4096, JFFS2_COMPR_NONE);
  memset(page, 'c', sizeof page);
  u32 slen = 4096, dlen = sizeof packed;
  ASSERT_TRUE(jffs2_rtime_compress(page, packed, &slen, &dlen) == 0);
  fx.node(2, 3, 0100644, 4096, packed, dlen, 4096, 8192, JFFS2_COMPR_RTIME);
  memset(page, 'z', 10);
  u32 bad_at = fx.node(2, 4, 0100644, 0, page, 10, 10, 8192, JFFS2_COMPR_NONE);
  fx.r.mem[bad_at + 68] = 'y';
  fx.dirent(1, 1, 2, "file");
  // File 3 claims 5000 bytes but has only 4096.
  memset(page, 'd', sizeof page);
  fx.node(3, 1, 0100644, 0, page, 4096, 4096, 5000, JFFS2_COMPR_NONE);
  fx.dirent(1, 2, 3, "short");
  // Directory 4 has entries but no inode node.
  fx.dirent(1, 3, 4, "dir", JFFS2_DT_DIR);
  fx.dirent(4, 1, 2, "again");
  // A link whose 255-byte target is one too long.
  memset(page, 'x', 255);
  fx.node(5, 1, 0120777, 0, page, 255, 255, 255, JFFS2_COMPR_NONE);
  fx.dirent(1, 4, 5, "link", JFFS2_DT_LNK);
  ASSERT_TRUE(jffs2_build_filesystem(&fx.c) == 0);

  static jffs2_i f;
  jffs2_raw_inode latest;
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(jffs2_do_read_inode(&fx.c, &f, 2, &latest) == 0);
  EXPECT_EQ(be32_to_cpu(latest.isize), 8192u);
  EXPECT_EQ(be32_to_cpu(latest.version), 3u);
  EXPECT_EQ(f.highest_version, 4u);
  EXPECT_EQ(f.inocache->state, INO_STATE_PRESENT);
  memset(out, 0, sizeof out);
  EXPECT_EQ(jffs2_read_inode_range(&fx.c, &f, out, 0, 8192), 0);
  bool same = true;
  for (u32 i = 0; i < 8192; i++) same &= out[i] == (i < 100 ? 'a' : i < 200 ? 'b' : i < 4096 ? 'a' : 'c');
  EXPECT_TRUE(same);
  // Past the end: zeros.
  memset(out, 0xee, 64);
  EXPECT_EQ(jffs2_read_inode_range(&fx.c, &f, out, 9000, 64), 0);
  EXPECT_EQ(out[0] | out[63], 0);
  // The damaged node is obsolete; the split page's node must be rewritten.
  for (jffs2_node_ref *r = f.inocache->nodes; r != reinterpret_cast<jffs2_node_ref *>(f.inocache);
       r = r->next_in_ino) {
    if (ref_offset(r) == bad_at) EXPECT_TRUE(ref_obsolete(r));
    if (ref_offset(r) == b_at) EXPECT_EQ(ref_flags(r), (u32)REF_NORMAL);
  }
  // A second read of a present inode is refused.
  static jffs2_i again;
  memset(&again, 0, sizeof again);
  EXPECT_EQ(jffs2_do_read_inode(&fx.c, &again, 2, &latest), -EBUSY);
  jffs2_do_clear_inode(&fx.c, &f);

  u64 seq = log_seq_now();
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(jffs2_do_read_inode(&fx.c, &f, 3, &latest) == 0);
  EXPECT_EQ(be32_to_cpu(latest.isize), 4096u);
  EXPECT_EQ(logged_since(seq, "Truncating ino #3 to 5000 bytes failed because it only had 4096 bytes"), 1);
  jffs2_do_clear_inode(&fx.c, &f);

  seq = log_seq_now();
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(jffs2_do_read_inode(&fx.c, &f, 4, &latest) == 0);
  EXPECT_EQ(be32_to_cpu(latest.mode), 0040755u);
  EXPECT_EQ(logged_since(seq, "but it has children so we fake some modes for it"), 1);
  EXPECT_TRUE(f.dents && !strcmp(f.dents->name, "again"));
  jffs2_do_clear_inode(&fx.c, &f);

  memset(&f, 0, sizeof f);
  EXPECT_EQ(jffs2_do_read_inode(&fx.c, &f, 5, &latest), -ENAMETOOLONG);
  memset(&f, 0, sizeof f);
  EXPECT_EQ(jffs2_do_read_inode(&fx.c, &f, 77, &latest), -ENOENT);
  fx.fini();
}

namespace {
// An erase that leaves one word of block 2 programmed, as a worn cell does.
int worn_erase(mtd_device *m, mtd_erase_request *req) {
  ram_mtd *r = ram_mtd::of(m);
  if (req->addr == 2 * SECTOR) {
    int ret = ram_mtd::erase_fn(m, req);
    r->mem[2 * SECTOR + 0x100] = 0;  // after the callback: seen only by the check
    return ret;
  }
  return ram_mtd::erase_fn(m, req);
}
}  // namespace

SELFTEST(jffs2_scan, erasing_after_the_end_marker_and_worn_words) {
  static scan_fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.c.flags = 0;
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  fx.r.put_be32(SECTOR, 0xdeadc0de);
  u64 seq = log_seq_now();
  ASSERT_TRUE(jffs2_build_filesystem(&fx.c) == 0);
  EXPECT_EQ(logged_since(seq, "jffs2_build_filesystem(): unlocking the mtd device... done."), 1);
  EXPECT_EQ(logged_since(seq, "jffs2_build_filesystem(): erasing all blocks after the end marker... done."),
            1);
  EXPECT_EQ(fx.r.unlocks, 1);
  EXPECT_EQ(fx.r.erases, 3);
  EXPECT_EQ(fx.c.nr_free_blocks, 3u);
  EXPECT_EQ(fx.c.nr_erasing_blocks, 0u);
  // Each erased block begins with a clean marker again.
  for (u32 b = 1; b < NBLOCKS; b++) {
    EXPECT_EQ(get_unaligned_be32(fx.r.mem + b * SECTOR), 0x19852003u);
    EXPECT_EQ(fx.blocks[b].free_size, SECTOR - 12);
  }
  EXPECT_TRUE(fx.balanced());
  fx.fini();

  // A word that stays programmed after the erase: the block is bad, the rest go on.
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.c.flags = 0;
  fx.r.mtd.erase = worn_erase;
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  ASSERT_TRUE(jffs2_build_filesystem(&fx.c) == 0);
  EXPECT_EQ(fx.c.nr_erasing_blocks, 3u);
  seq = log_seq_now();
  EXPECT_EQ(jffs2_erase_pending_blocks(&fx.c, -1), 3);
  EXPECT_EQ(logged_since(seq, "jffs2: Newly-erased block contained word 0xffffff at offset 0x00020100"), 1);
  EXPECT_TRUE(fx.on(&fx.c.bad_list, 2));
  EXPECT_EQ(fx.c.bad_size, SECTOR);
  EXPECT_EQ(fx.c.nr_free_blocks, 2u);
  EXPECT_TRUE(fx.balanced());
  fx.fini();
}

namespace {
// Writes a summary node for block 0 at `at` holding the given packed
// records, the marker in the block's last 8 bytes.
void put_summary(scan_fixture &fx, u32 at, const u8 *recs, u32 len, u32 num, u32 cln = 12) {
  static u8 node[SECTOR];
  u32 totlen = SECTOR - at;
  memset(node, 0xff, totlen);
  auto *sum = reinterpret_cast<jffs2_raw_summary *>(node);
  jffs2_fill_header(reinterpret_cast<jffs2_unknown_node *>(sum), JFFS2_NODETYPE_SUMMARY, totlen);
  sum->sum_num = cpu_to_be32(num);
  sum->cln_mkr = cpu_to_be32(cln);
  sum->padded = cpu_to_be32(0);
  memcpy(sum->sum, recs, len);
  put_unaligned_be32(at, node + totlen - 8);
  put_unaligned_be32(JFFS2_SUM_MAGIC, node + totlen - 4);
  sum->sum_crc = cpu_to_be32(crc32_le(0, sum->sum, totlen - sizeof *sum));
  sum->node_crc = cpu_to_be32(crc32_le(0, sum, sizeof *sum - 8));
  fx.r.put(at, node, totlen);
}

u32 inode_record(u8 *p, u32 ino, u32 version, u32 ofs, u32 totlen) {
  put_unaligned_be16(JFFS2_NODETYPE_INODE, p);
  put_unaligned_be32(ino, p + 2);
  put_unaligned_be32(version, p + 6);
  put_unaligned_be32(ofs, p + 10);
  put_unaligned_be32(totlen, p + 14);
  return JFFS2_SUMMARY_INODE_SIZE;
}
}  // namespace

SELFTEST(jffs2_scan, summaries_replace_the_node_scan) {
  static scan_fixture fx;
  u8 recs[64];
  struct {
    const char *what;
    u16 extra_type;  // a record type after the inode record; 0: none
    bool damage;
    int ret;
    bool from_summary;
  } const cases[] = {
      {"valid", 0, false, 0, true},
      {"damaged", 0, true, 0, false},
      {"keep-class record", 0x4005, false, 0, false},
      {"incompatible record", 0xc005, false, -EIO, false},
  };
  for (const auto &t : cases) {
    if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
    fx.cleanmarker(0);
    u32 at = fx.wpos;
    fx.inode(1, 1, 0040755, "");
    u32 len = inode_record(recs, 1, 1, at, 68);
    if (t.extra_type) {
      put_unaligned_be16(t.extra_type, recs + len);
      len += 2;
    }
    u32 sum_at = 0x8000;
    put_summary(fx, sum_at, recs, len, t.extra_type ? 2 : 1);
    if (t.damage) fx.r.mem[sum_at + 33] ^= 1;
    EXPECT_EQ(get_unaligned_be32(fx.r.mem + SECTOR - 8) + (SECTOR - sum_at), SECTOR);
    int reads = fx.r.reads;
    int ret = jffs2_scan_medium(&fx.c);
    EXPECT_EQ(ret, t.ret);
    if (!ret) {
      // From the summary: the marker, the summary and nothing else of block 0.
      jffs2_inode_cache *root = jffs2_get_ino_cache(&fx.c, 1);
      EXPECT_TRUE(root != nullptr);
      EXPECT_EQ(fx.c.unchecked_size, 68u);
      EXPECT_TRUE(fx.balanced());
      // Each other block costs its marker and its first bytes; block 0 its
      // marker and summary when that is used (and the node header it
      // names), more when it is scanned.
      EXPECT_EQ(fx.r.reads - reads <= 2 * (int)NBLOCKS + 1, t.from_summary);
    }
    fx.fini();
  }
}

namespace {
u32 dirent_record(u8 *p, u32 pino, u32 version, u32 ino, const char *name, u32 ofs) {
  u32 len = (u32)strlen(name);
  put_unaligned_be16(JFFS2_NODETYPE_DIRENT, p);
  put_unaligned_be32((u32)sizeof(jffs2_raw_dirent) + len, p + 2);
  put_unaligned_be32(ofs, p + 6);
  put_unaligned_be32(pino, p + 10);
  put_unaligned_be32(version, p + 14);
  put_unaligned_be32(ino, p + 18);
  p[22] = (u8)len;
  p[23] = JFFS2_DT_REG;
  memcpy(p + 24, name, len);
  return JFFS2_SUMMARY_DIRENT_SIZE(len);
}

int chain_length(jffs2_inode_cache *ic) {
  int n = 0;
  for (jffs2_node_ref *r = ic->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic); r = r->next_in_ino) n++;
  return n;
}
}  // namespace

// A power cut left the first word of a node header; the next boot wrote
// after it and the block was closed with a summary whose records skip the
// word. The gap is dirt with a reference of its own, also where it falls
// on the last slot of a reference block.
SELFTEST(jffs2_scan, a_gap_between_summary_records_is_dirt) {
  static scan_fixture fx;
  static u8 recs[1024];
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.cleanmarker(0);
  u32 len = 0, nodes = 0;
  for (u32 i = 0; i < REFS_PER_BLOCK - 3; i++) {
    u32 at = fx.wpos;
    fx.inode(10 + i, 1, 0100644, "x");
    len += inode_record(recs + len, 10 + i, 1, at, sizeof(jffs2_raw_inode) + 1);
    nodes += PAD(sizeof(jffs2_raw_inode) + 1);
  }
  u32 at = fx.wpos;
  fx.dirent(1, 1, 10, "name");
  len += dirent_record(recs + len, 1, 1, 10, "name", at);
  nodes += PAD(sizeof(jffs2_raw_dirent) + 4);
  // The half-written header: magic and node type, the rest still erased.
  fx.r.put_be32(fx.wpos, 0x1985e001);
  fx.wpos += 4;
  at = fx.wpos;
  fx.inode(40, 1, 0100644, "after");
  len += inode_record(recs + len, 40, 1, at, sizeof(jffs2_raw_inode) + 5);
  nodes += PAD(sizeof(jffs2_raw_inode) + 5);
  // The summary closes the block right after the last node.
  u32 sum_at = fx.wpos;
  put_summary(fx, sum_at, recs, len, REFS_PER_BLOCK - 1);
  u64 seq = log_seq_now();
  ASSERT_TRUE(jffs2_scan_medium(&fx.c) == 0);
  EXPECT_EQ(logged_since(seq, "Summary node crc error"), 0);
  // From the summary: every node unchecked (the scan would have checked
  // the entry), the marker and the summary used.
  jffs2_block *jeb = &fx.blocks[0];
  EXPECT_EQ(jeb->unchecked_size, nodes);
  EXPECT_EQ(jeb->used_size, 12 + SECTOR - sum_at);
  EXPECT_EQ(jeb->dirty_size + jeb->wasted_size, 4u);
  EXPECT_EQ(jeb->free_size, 0u);
  EXPECT_TRUE(fx.on(&fx.c.clean_list, 0));
  int n = 0;
  u32 end = 0;
  for (jffs2_node_ref *r = jeb->first_node; r; r = ref_next(r), n++) {
    EXPECT_EQ(ref_offset(r), end);
    end += ref_totlen(&fx.c, jeb, r);
  }
  EXPECT_EQ(n, REFS_PER_BLOCK + 2);  // marker, nodes, the gap, the summary
  EXPECT_EQ(end, SECTOR);
  jffs2_inode_cache *after = jffs2_get_ino_cache(&fx.c, 40);
  EXPECT_TRUE(after && chain_length(after) == 1 && ref_offset(after->nodes) == at);
  EXPECT_TRUE(fx.balanced());
  fx.fini();
}

// Summaries with sound CRCs whose records were moved: each is found out by
// the node at its offset, and the block is scanned node by node.
SELFTEST(jffs2_scan, a_summary_that_lies_is_scanned_node_by_node) {
  static scan_fixture fx;
  static u8 recs[256];
  enum {
    NONE,
    INTO_NODE,
    OUT_OF_ORDER,
    LONGER,
    PAST_SUMMARY,
    OTHER_INODE,
    OTHER_TARGET,
    NOT_ALIGNED,
    MARKER_INTO_SUMMARY,
    SUMMARY_OFF_THE_WORD
  };
  struct {
    const char *what;
    int lie;
  } const cases[] = {
      {"true", NONE},
      {"an offset into a node", INTO_NODE},
      {"records out of flash order", OUT_OF_ORDER},
      {"a longer node", LONGER},
      {"a node past the summary", PAST_SUMMARY},
      {"another inode's node", OTHER_INODE},
      {"an entry for another target", OTHER_TARGET},
      {"an offset off the word", NOT_ALIGNED},
      {"a clean marker reaching into the summary", MARKER_INTO_SUMMARY},
      {"the summary off the word", SUMMARY_OFF_THE_WORD},
  };
  for (const auto &t : cases) {
    if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
    fx.cleanmarker(0);
    u32 ofs[5];
    ofs[0] = fx.wpos;
    fx.inode(1, 1, 0040755, "");
    ofs[1] = fx.wpos;
    fx.inode(2, 1, 0100644, "hello");
    ofs[2] = fx.wpos;
    fx.dirent(1, 2, 2, "file");
    ofs[3] = fx.wpos;
    fx.inode(3, 1, 0100644, "other");
    ofs[4] = fx.wpos;
    fx.dirent(1, 3, 3, "more");
    u32 nodes = fx.wpos - ofs[0];
    u32 at1 = t.lie == INTO_NODE      ? ofs[1] + 4
              : t.lie == OUT_OF_ORDER ? ofs[3]
              : t.lie == NOT_ALIGNED  ? ofs[1] + 2
                                      : ofs[1];
    u32 at3 = t.lie == OUT_OF_ORDER ? ofs[1] : t.lie == PAST_SUMMARY ? 0x8000 + 0x100 : ofs[3];
    u32 len = inode_record(recs, 1, 1, ofs[0], sizeof(jffs2_raw_inode));
    len += inode_record(recs + len, t.lie == OTHER_INODE ? 3 : 2, 1, at1,
                        sizeof(jffs2_raw_inode) + 5 + (t.lie == LONGER ? 4 : 0));
    len += dirent_record(recs + len, 1, 2, t.lie == OTHER_TARGET ? 3 : 2, "file", ofs[2]);
    len += inode_record(recs + len, 3, 1, at3, sizeof(jffs2_raw_inode) + 5);
    len += dirent_record(recs + len, 1, 3, 3, "more", ofs[4]);
    put_summary(fx, t.lie == SUMMARY_OFF_THE_WORD ? 0x8002 : 0x8000, recs, len, 5,
                t.lie == MARKER_INTO_SUMMARY ? 0x9000 : 12);
    u64 seq = log_seq_now();
    int ret = jffs2_scan_medium(&fx.c);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(
        logged_since(seq, "jffs2_sum_scan_sumnode: Summary node crc error, skipping summary information."),
        t.lie == NONE ? 0 : 1);
    // What is on the flash, whichever way it was found.
    jffs2_block *jeb = &fx.blocks[0];
    EXPECT_EQ(jeb->unchecked_size + jeb->used_size, nodes + 12 + (t.lie == NONE ? SECTOR - 0x8000 : 0));
    jffs2_inode_cache *f2 = jffs2_get_ino_cache(&fx.c, 2), *f3 = jffs2_get_ino_cache(&fx.c, 3);
    EXPECT_TRUE(f2 && chain_length(f2) == 1 && ref_offset(f2->nodes) == ofs[1]);
    EXPECT_TRUE(f3 && chain_length(f3) == 1 && ref_offset(f3->nodes) == ofs[3]);
    jffs2_inode_cache *root = jffs2_get_ino_cache(&fx.c, 1);
    int entries = 0;
    for (jffs2_dir_entry *fd = root ? root->scan_dents : nullptr; fd; fd = fd->next, entries++)
      EXPECT_EQ(fd->ino, strcmp(fd->name, "file") ? 3u : 2u);
    EXPECT_EQ(entries, 2);
    EXPECT_TRUE(fx.balanced());
    fx.fini();
  }
}

// Inode nodes whose sizes disagree with their length, their file size or
// their page, their CRCs made to match: refused at the inode's build
// whether checked or not (the page reads as a hole, the other pages as
// written), and by the data read when the flash changes under the mount.
// No buffer is sized by them: nothing warns.
SELFTEST(jffs2_scan, data_nodes_with_sizes_that_disagree) {
  static scan_fixture fx;
  static u8 page[4096], out[3 * 4096];
  enum { CSIZE, DSIZE, OFFSET, ISIZE };
  struct {
    const char *what;
    int field;
    u32 value;
    bool refused;
  } const cases[] = {
      {"csize huge", CSIZE, 0x7fffff00, true},
      {"csize past totlen", CSIZE, 4100, true},
      {"dsize short of csize", DSIZE, 4092, true},
      {"csize wrapping", CSIZE, 0xffffffbc, true},
      {"dsize huge", DSIZE, 0x7fffff00, true},
      {"dsize past the page", DSIZE, 4097, true},
      {"offset off the page", OFFSET, 4097, true},
      {"offset past isize", OFFSET, 0xfffff000, true},
      {"isize below offset", ISIZE, 4095, true},
      {"isize at offset", ISIZE, 4096, false},
  };
  for (const auto &t : cases)
    for (int checked = 0; checked < 2; checked++) {
      if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
      fx.c.flags = 0;
      fx.cleanmarker(0);
      fx.inode(1, 1, 0040755, "");
      for (u32 p = 0; p < 3; p++) {
        memset(page, 'a' + (int)p, sizeof page);
        fx.node(2, 1 + p, 0100644, p * 4096, page, 4096, 4096, 3 * 4096, JFFS2_COMPR_NONE);
      }
      u32 bad = 12 + PAD(sizeof(jffs2_raw_inode)) + PAD(sizeof(jffs2_raw_inode) + 4096);
      fx.dirent(1, 1, 2, "file");
      u8 *ri = fx.r.mem + bad;
      put_unaligned_be32(t.value, ri + (t.field == CSIZE    ? offsetof(jffs2_raw_inode, csize)
                                        : t.field == DSIZE  ? offsetof(jffs2_raw_inode, dsize)
                                        : t.field == OFFSET ? offsetof(jffs2_raw_inode, offset)
                                                            : offsetof(jffs2_raw_inode, isize)));
      put_unaligned_be32(crc32_le(0, ri, sizeof(jffs2_raw_inode) - 8), ri + offsetof(jffs2_raw_inode, node_crc));
      ASSERT_TRUE(jffs2_build_filesystem(&fx.c) == 0);
      jffs2_inode_cache *ic = jffs2_get_ino_cache(&fx.c, 2);
      ASSERT_TRUE(ic != nullptr);
      jffs2_node_ref *ref = nullptr;
      for (jffs2_node_ref *r = ic->nodes; r != reinterpret_cast<jffs2_node_ref *>(ic); r = r->next_in_ino)
        if (ref_offset(r) == bad) ref = r;
      ASSERT_TRUE(ref != nullptr);
      if (checked) {
        // As the collector's check phase leaves a node it found sound.
        u32 len = ref_totlen(&fx.c, &fx.blocks[0], ref);
        fx.blocks[0].unchecked_size -= len;
        fx.c.unchecked_size -= len;
        fx.blocks[0].used_size += len;
        fx.c.used_size += len;
        ref->flash_offset = ref_offset(ref) | REF_PRISTINE;
      }
      u64 seq = log_seq_now();
      static jffs2_i f;
      jffs2_raw_inode latest;
      memset(&f, 0, sizeof f);
      ASSERT_TRUE(jffs2_do_read_inode(&fx.c, &f, 2, &latest) == 0);
      EXPECT_EQ(be32_to_cpu(latest.isize), 3u * 4096);
      memset(out, 0xee, sizeof out);
      EXPECT_EQ(jffs2_read_inode_range(&fx.c, &f, out, 0, sizeof out), 0);
      bool same = true;
      for (u32 i = 0; i < sizeof out; i++)
        same &= out[i] == (i / 4096 == 1 && t.refused ? 0 : 'a' + i / 4096);
      EXPECT_TRUE(same);
      EXPECT_EQ(ref_obsolete(ref), t.refused);
      char notice[80];
      snprintf(notice, sizeof notice, "read_dnode: inode node header CRC is corrupted at %#08x", bad);
      EXPECT_EQ(logged_since(seq, notice), t.refused ? 1 : 0);
      EXPECT_EQ(logged_since(seq, "WARNING"), 0);
      EXPECT_TRUE(fx.balanced());
      jffs2_do_clear_inode(&fx.c, &f);
      fx.fini();
    }

  // A node read in sound whose header then changes on the flash.
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.c.flags = 0;
  fx.cleanmarker(0);
  fx.inode(1, 1, 0040755, "");
  memset(page, 'a', sizeof page);
  u32 at = fx.node(2, 1, 0100644, 0, page, 4096, 4096, 4096, JFFS2_COMPR_NONE);
  fx.dirent(1, 1, 2, "file");
  ASSERT_TRUE(jffs2_build_filesystem(&fx.c) == 0);
  static jffs2_i f;
  jffs2_raw_inode latest;
  memset(&f, 0, sizeof f);
  ASSERT_TRUE(jffs2_do_read_inode(&fx.c, &f, 2, &latest) == 0);
  u8 *ri = fx.r.mem + at;
  put_unaligned_be32(0x7fffff00, ri + offsetof(jffs2_raw_inode, dsize));
  put_unaligned_be32(crc32_le(0, ri, sizeof(jffs2_raw_inode) - 8), ri + offsetof(jffs2_raw_inode, node_crc));
  u64 seq = log_seq_now();
  EXPECT_EQ(jffs2_read_inode_range(&fx.c, &f, out, 0, 100), -EIO);
  EXPECT_EQ(logged_since(seq, "jffs2_read_dnode: inode node header CRC is corrupted"), 1);
  EXPECT_EQ(logged_since(seq, "WARNING"), 0);
  jffs2_do_clear_inode(&fx.c, &f);
  fx.fini();
}
