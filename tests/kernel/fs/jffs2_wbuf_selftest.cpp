// The write buffer of the flash journalling file system on page-written
// flash: nodes gathered into a page and padded when it goes out early,
// reads that see the buffered page, a failed page write whose nodes move
// to a new block, clean markers in the out-of-band area, erase failures
// that mark a NAND block bad on the second, and the set-up of DataFlash,
// NOR with ECC and UBI volumes, and the devices still refused.
#include <veska/dcache.h>
#include <veska/delay.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/mount.h>
#include <veska/namei.h>
#include <veska/namei_ops.h>
#include <veska/open.h>
#include <veska/read_write.h>
#include <veska/selftest.h>
#include <veska/sync.h>
#include <veska/task_work.h>

#include "../../fs/jffs2/erase.h"
#include "../../fs/jffs2/nodelist.h"
#include "mtd_test.h"
#include "nand_test.h"
#include "vfs_test.h"

namespace {

constexpr u32 SIZE = 1 << 20, ERASE = 64 * 1024, PAGE = 2048;
constexpr char MNT[] = "/wbuf-jffs2";

jffs2_fs_info *mounted_info() {
  path p;
  if (kern_path(MNT, LOOKUP_FOLLOW, &p)) return nullptr;
  jffs2_fs_info *c = p.dentry->d_sb->s_magic == JFFS2_SUPER_MAGIC ? jffs2_sb(p.dentry->d_sb) : nullptr;
  path_put(&p);
  return c;
}

// Byte i of a test file: differs by file and by offset.
u8 pattern(char tag, u32 i) { return (u8)(tag + i * 7 + (i >> 9)); }

bool put(const char *name, u32 size, char tag, bool sync = true) {
  static u8 buf[4096];
  long fd = sys_open(U(name), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  for (u32 off = 0; off < size && ok; off += sizeof buf) {
    u32 n = size - off < sizeof buf ? size - off : (u32)sizeof buf;
    for (u32 i = 0; i < n; i++) buf[i] = pattern(tag, off + i);
    ok = sys_write((unsigned)fd, U(buf), n) == (long)n;
  }
  if (sync) ok &= sys_fsync((unsigned)fd) == 0;
  sys_close((unsigned)fd);
  return ok;
}

// The file holds exactly `size` bytes of its pattern.
bool holds(const char *name, u32 size, char tag) {
  static u8 buf[4096];
  long fd = sys_open(U(name), O_RDONLY, 0);
  if (fd < 0) return false;
  bool ok = true;
  u32 off = 0;
  for (;;) {
    long n = sys_read((unsigned)fd, U(buf), sizeof buf);
    if (n <= 0) {
      ok &= n == 0;
      break;
    }
    for (long i = 0; i < n && ok; i++) ok = buf[i] == pattern(tag, off + (u32)i);
    off += (u32)n;
  }
  sys_close((unsigned)fd);
  return ok && off == size;
}

void erase_all_pending(jffs2_fs_info *c) {
  while (!list_empty(&c->erase_pending_list) || !list_empty(&c->erase_complete_list))
    (void)jffs2_erase_pending_blocks(c, -1);
}

bool on_list(list_head *l, jffs2_block *jeb) {
  for (list_head *p = l->next; p != l; p = p->next)
    if (p == &jeb->list) return true;
  return false;
}

u32 list_count_for_test(list_head *l) {
  u32 n = 0;
  for (list_head *p = l->next; p != l; p = p->next) n++;
  return n;
}

bool is_padding_at(const u8 *at, u32 totlen) {
  jffs2_unknown_node n;
  memcpy(&n, at, sizeof n);
  return be16_to_cpu(n.magic) == JFFS2_MAGIC_BITMASK && be16_to_cpu(n.nodetype) == JFFS2_NODETYPE_PADDING &&
         be32_to_cpu(n.totlen) == totlen && be32_to_cpu(n.hdr_crc) == jffs2_hdr_crc(&n);
}

bool all_bytes(const u8 *p, u32 len, u8 v) {
  for (u32 i = 0; i < len; i++)
    if (p[i] != v) return false;
  return true;
}

// A device registered and mounted at MNT; remounted on request.
struct wbuf_mount {
  mtd_device *mtd = nullptr;
  char src[48];
  const char *opts = "compr=none";
  bool ok = false;
  long mount() {
    long ret = sys_mount(U(src), U(MNT), U("jffs2"), 0, U(opts));
    ok = ret == 0;
    return ret;
  }
  bool setup(selftest_ctx *__st, mtd_device *m) {
    mtd = m;
    if (mtd_device_register(m, nullptr, 0)) return false;
    (void)sys_mkdir(U(MNT), 0755);
    snprintf(src, sizeof src, "mtd:%s", m->name);
    EXPECT_EQ(mount(), 0);
    return ok;
  }
  void umount(selftest_ctx *__st) {
    fput_flush_delayed();
    if (ok) EXPECT_EQ(sys_umount(U(MNT)), 0);
    ok = false;
    // The super block, and its device reference, go with the deferred release.
    task_works_run();
    msleep(50);
  }
  void teardown(selftest_ctx *__st) {
    umount(__st);
    (void)sys_rmdir(U(MNT));
    (void)mtd_device_unregister(mtd);
  }
  // The NAND device mounted: its records, or none with the device released.
  jffs2_fs_info *start(selftest_ctx *__st, ram_nand *nand) {
    jffs2_fs_info *c = setup(__st, &nand->mtd) ? mounted_info() : nullptr;
    EXPECT_TRUE(c != nullptr);
    if (!c) {
      if (ok) umount(__st);
      (void)mtd_device_unregister(&nand->mtd);
      nand->fini();
    }
    return c;
  }
};

// Records of a file system on a NAND device that is not mounted, for the
// buffer's own steps with nodes placed by hand.
struct bare_nand {
  static constexpr u32 NBLOCKS = 8;
  ram_nand nand;
  jffs2_fs_info c;
  jffs2_block blocks[NBLOCKS];

  bool init() {
    if (!nand.init("wbuf-bare", NBLOCKS * ERASE, ERASE)) return false;
    memset(&c, 0, sizeof c);
    c.mtd = &nand.mtd;
    c.sector_size = ERASE;
    c.nr_blocks = NBLOCKS;
    c.flash_size = NBLOCKS * ERASE;
    c.blocks = blocks;
    jffs2_init_fs_info(&c);
    jffs2_init_blocks(&c);
    if (jffs2_init_inocache(&c) || jffs2_flash_setup(&c)) return false;
    for (u32 i = 1; i < NBLOCKS; i++) {
      list_add_tail(&blocks[i].list, &c.free_list);
      c.nr_free_blocks++;
    }
    c.nextblock = &blocks[0];
    return true;
  }
  void fini() {
    jffs2_flash_cleanup(&c);
    jffs2_free_raw_node_refs(&c);
    jffs2_free_ino_caches(&c);
    kfree(c.inocache_list);
    nand.fini();
  }
  // A node of len bytes (a pattern) written where the next one goes, and
  // recorded as live.
  int node(u32 len, char tag, u32 *at = nullptr) {
    static u8 data[3 * PAGE];
    for (u32 i = 0; i < len; i++) data[i] = pattern(tag, i);
    kvec vecs[2] = {{data, len / 2}, {data + len / 2, len - len / 2}};
    u32 ofs = jffs2_write_pos(&c);
    if (at) *at = ofs;
    size_t retlen = 0;
    mutex_guard g(&c.alloc_sem);
    int ret = jffs2_flash_writev(&c, vecs, 2, ofs, &retlen, 0);
    if (ret) return ret;
    if (retlen != len) return -EIO;
    if (jffs2_prealloc_raw_node_refs(&c, c.nextblock, 1)) return -ENOMEM;
    return IS_ERR(jffs2_add_physical_node_ref(&c, ofs | REF_NORMAL, PAD(len), nullptr)) ? -EINVAL : 0;
  }
  int flush() {
    mutex_guard g(&c.alloc_sem);
    return jffs2_flush_wbuf_pad(&c);
  }
  bool balanced() const {
    return c.used_size + c.dirty_size + c.free_size + c.erasing_size + c.bad_size + c.wasted_size +
               c.unchecked_size ==
           c.flash_size;
  }
};

}  // namespace

SELFTEST(jffs2_wbuf, nodes_gathered_and_padded) {
  static bare_nand b;
  if (!b.init()) {
    b.fini();
    SELFTEST_SKIP("no memory for a test MTD device");
  }
  jffs2_fs_info *c = &b.c;
  EXPECT_EQ(c->wbuf_pagesize, PAGE);
  // 100 bytes of nodes stay in the buffer; reads see them there.
  ASSERT_TRUE(b.node(60, 'a') == 0);
  ASSERT_TRUE(b.node(40, 'b') == 0);
  EXPECT_EQ(b.nand.writes, 0);
  EXPECT_EQ(c->wbuf_len, 100u);
  static u8 got[PAGE];
  size_t retlen = 0;
  // A range partly in the buffered page: the buffered bytes, then flash.
  EXPECT_EQ(jffs2_flash_read(c, 30, 100, &retlen, got), 0);
  EXPECT_EQ(retlen, (size_t)100);
  bool same = true;
  for (u32 i = 0; i < 30; i++) same &= got[i] == pattern('a', 30 + i);
  for (u32 i = 30; i < 70; i++) same &= got[i] == pattern('b', i - 30);
  EXPECT_TRUE(same);
  EXPECT_TRUE(all_bytes(got + 70, 30, 0xff));
  EXPECT_TRUE(all_bytes(b.nand.mem, PAGE, 0xff));
  // ECC results of a full read count as success.
  static const int ecc_results[] = {-EBADMSG, -EUCLEAN};
  for (int ecc : ecc_results) {
    b.nand.read_result = ecc;
    EXPECT_EQ(jffs2_flash_read(c, 0, 100, &retlen, got), 0);
    EXPECT_EQ(got[99], pattern('b', 39));
  }
  b.nand.read_result = 0;

  // Flushed: the nodes, a padding node of the rest, zeros; the rest is waste.
  ASSERT_TRUE(b.flush() == 0);
  EXPECT_EQ(b.nand.writes, 1);
  EXPECT_EQ(c->wbuf_len, 0u);
  EXPECT_EQ(b.nand.mem[0], pattern('a', 0));
  EXPECT_EQ(b.nand.mem[99], pattern('b', 39));
  EXPECT_TRUE(is_padding_at(b.nand.mem + 100, 1948));
  EXPECT_TRUE(all_bytes(b.nand.mem + 112, PAGE - 112, 0));
  EXPECT_EQ(c->wasted_size, 1948u);
  EXPECT_EQ(jffs2_write_pos(c), PAGE);

  // 12 bytes left: zeros without a padding header.
  ASSERT_TRUE(b.node(PAGE - 12, 'c') == 0);
  ASSERT_TRUE(b.flush() == 0);
  EXPECT_TRUE(all_bytes(b.nand.mem + 2 * PAGE - 12, 12, 0));
  EXPECT_EQ(c->wasted_size, 1948u + 12);

  // A node of more than two pages: the whole pages go out as it is
  // written, its tail stays buffered.
  int writes = b.nand.writes;
  ASSERT_TRUE(b.node(2 * PAGE + 300, 'd') == 0);
  EXPECT_EQ(b.nand.writes - writes, 2);
  EXPECT_EQ(c->wbuf_ofs, 4 * PAGE);
  EXPECT_EQ(c->wbuf_len, 300u);
  EXPECT_EQ(b.nand.mem[2 * PAGE], pattern('d', 0));
  EXPECT_EQ(b.nand.mem[4 * PAGE - 1], pattern('d', 2 * PAGE - 1));
  EXPECT_EQ(b.nand.reprograms + b.nand.unaligned, 0);
  EXPECT_TRUE(b.balanced());
  b.fini();
}

SELFTEST(jffs2_wbuf, failed_page_write_moves_the_nodes) {
  static bare_nand b;
  if (!b.init()) {
    b.fini();
    SELFTEST_SKIP("no memory for a test MTD device");
  }
  jffs2_fs_info *c = &b.c;
  // A small node, then one that runs from the first page into the third:
  // its tail is what the buffer holds when the third page fails.
  ASSERT_TRUE(b.node(200, 'a') == 0);
  u32 big_at;
  ASSERT_TRUE(b.node(2 * PAGE + 500, 'b', &big_at) == 0);
  ASSERT_TRUE(c->wbuf_ofs == 2 * PAGE);
  b.nand.fail_page = 2;
  b.nand.fail_writes = 1;
  // The first flush fails and moves the nodes; its retry writes them out.
  ASSERT_TRUE(b.flush() == 0);
  EXPECT_EQ(b.nand.fail_writes, 0);
  jffs2_block *old = &b.blocks[0];
  EXPECT_TRUE(on_list(&c->bad_used_list, old));
  ASSERT_TRUE(c->nextblock != nullptr && c->nextblock != old);
  u32 new_at = c->nextblock->offset;
  // The big node was read back from the flash and written whole pages
  // first: it lies intact at the start of the new block.
  bool same = true;
  for (u32 i = 0; i < 2 * PAGE + 500; i++) same &= b.nand.mem[new_at + i] == pattern('b', i);
  EXPECT_TRUE(same);
  // Its reference moved; the old copy is dirt, the small node stays put.
  jffs2_node_ref *moved = c->nextblock->first_node;
  ASSERT_TRUE(moved != nullptr);
  EXPECT_EQ(ref_offset(moved), new_at);
  EXPECT_EQ(ref_flags(moved), (u32)REF_NORMAL);
  EXPECT_EQ(ref_totlen(c, c->nextblock, moved), PAD(2 * PAGE + 500));
  EXPECT_FALSE(ref_obsolete(old->first_node));
  jffs2_node_ref *old_big = ref_next(old->first_node);
  ASSERT_TRUE(old_big != nullptr);
  EXPECT_EQ(ref_offset(old_big), big_at);
  EXPECT_TRUE(ref_obsolete(old_big));
  EXPECT_EQ(old->used_size, PAD(200));
  EXPECT_EQ(old->free_size, 0u);
  EXPECT_EQ(b.nand.reprograms + b.nand.unaligned, 0);
  EXPECT_TRUE(b.balanced());
  b.fini();
}

SELFTEST(jffs2_wbuf, oob_clean_markers) {
  static bare_nand b;
  if (!b.init()) {
    b.fini();
    SELFTEST_SKIP("no memory for a test MTD device");
  }
  jffs2_fs_info *c = &b.c;
  jffs2_block *jeb = &b.blocks[2];
  // Erased: no marker, and empty with or without regard to one.
  EXPECT_EQ(jffs2_check_nand_cleanmarker(c, jeb), 1);
  EXPECT_EQ(jffs2_check_oob_empty(c, jeb, false), 0);
  EXPECT_EQ(jffs2_write_nand_cleanmarker(c, jeb), 0);
  static const u8 marker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
  u32 page = 2 * (ERASE / PAGE);
  EXPECT_EQ(memcmp(b.nand.oob_free(page), marker, 8), 0);
  EXPECT_TRUE(all_bytes(b.nand.oob_free(page) + 8, 24 - 8, 0xff));
  EXPECT_EQ(jffs2_check_nand_cleanmarker(c, jeb), 0);
  EXPECT_EQ(jffs2_check_oob_empty(c, jeb, true), 0);
  EXPECT_EQ(jffs2_check_oob_empty(c, jeb, false), 1);
  // Anything else in the first pages' spare bytes: not empty.
  b.nand.oob[(u64)(page + 3) * 64 + ram_nand::OOB_FREE_OFS + 5] = 0;
  EXPECT_EQ(jffs2_check_oob_empty(c, jeb, true), 1);
  // Devices that cannot take the marker.
  b.nand.mtd.flags = 0;
  EXPECT_EQ(jffs2_write_nand_cleanmarker(c, jeb), -EROFS);
  b.nand.mtd.flags = MTD_FLAG_WRITEABLE;
  b.nand.mtd.write_oob = nullptr;
  EXPECT_EQ(jffs2_write_nand_cleanmarker(c, jeb), -EOPNOTSUPP);
  b.nand.mtd.write_oob = ram_nand::write_oob_fn;
  // A marker shorter than 8 bytes where the spare area is.
  c->oobavail = 5;
  EXPECT_EQ(jffs2_check_nand_cleanmarker(c, jeb), 0);
  c->oobavail = 24;
  b.fini();
}

SELFTEST(jffs2_wbuf, nand_format_write_read_remount) {
  kernel_buffers g;
  static ram_nand nand;
  static wbuf_mount m;
  if (!nand.init("wbuf-nand", SIZE, ERASE)) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = m.start(__st, &nand);
  if (!c) return;
  EXPECT_EQ(c->wbuf_pagesize, PAGE);
  EXPECT_EQ(c->cleanmarker_size, 0u);
  EXPECT_EQ(c->oobavail, 24u);
  // Every block erased at the first mount carries the clean marker in its
  // first page's out-of-band bytes, nothing in band.
  erase_all_pending(c);
  static const u8 marker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
  int marked = 0;
  for (u32 i = 0; i < SIZE / ERASE; i++) {
    jffs2_block *jeb = &c->blocks[i];
    if (!on_list(&c->free_list, jeb)) continue;
    marked += !memcmp(nand.oob_free(i * (ERASE / PAGE)), marker, 8);
    EXPECT_TRUE(all_bytes(nand.mem + i * ERASE, PAGE, 0xff));
  }
  EXPECT_TRUE(marked >= (int)(SIZE / ERASE) - 2);

  // A small file's nodes are gathered in the buffer; sync pads the page out.
  int writes = nand.writes;
  ASSERT_TRUE(put("/wbuf-jffs2/small", 100, 's', false));
  EXPECT_EQ(nand.writes, writes);
  u32 ofs = c->wbuf_ofs, len = c->wbuf_len;
  EXPECT_TRUE(len > 100 && len < PAGE - 12);
  sys_sync();
  EXPECT_EQ(c->wbuf_len, 0u);
  EXPECT_TRUE(is_padding_at(nand.mem + ofs + PAD(len), PAGE - PAD(len)));
  // Buffered data of a file schedules the delayed flush, which gets it out.
  ASSERT_TRUE(put("/wbuf-jffs2/later", 300, 'l', false));
  ofs = c->wbuf_ofs;
  EXPECT_TRUE(c->wbuf_len != 0);
  EXPECT_TRUE(delayed_work_pending(&c->wbuf_dwork));
  (void)flush_delayed_work(&c->wbuf_dwork);
  EXPECT_TRUE(c->wbuf_len == 0 || c->wbuf_ofs != ofs);

  // Sizes around pages and blocks; fsync gets each to the flash.
  ASSERT_TRUE(put("/wbuf-jffs2/empty", 0, 'e'));
  ASSERT_TRUE(put("/wbuf-jffs2/page", 4096, 'p'));
  ASSERT_TRUE(put("/wbuf-jffs2/odd", 5001, 'o'));
  ASSERT_TRUE(put("/wbuf-jffs2/big", 70000, 'b'));
  EXPECT_EQ(sys_mkdir(U("/wbuf-jffs2/dir"), 0755), 0);
  ASSERT_TRUE(put("/wbuf-jffs2/dir/inner", 3000, 'i'));
  EXPECT_EQ(nand.reprograms + nand.unaligned, 0);

  m.umount(__st);
  ASSERT_TRUE(m.mount() == 0);
  c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  EXPECT_TRUE(holds("/wbuf-jffs2/small", 100, 's'));
  EXPECT_TRUE(holds("/wbuf-jffs2/later", 300, 'l'));
  EXPECT_TRUE(holds("/wbuf-jffs2/empty", 0, 'e'));
  EXPECT_TRUE(holds("/wbuf-jffs2/page", 4096, 'p'));
  EXPECT_TRUE(holds("/wbuf-jffs2/odd", 5001, 'o'));
  EXPECT_TRUE(holds("/wbuf-jffs2/big", 70000, 'b'));
  EXPECT_TRUE(holds("/wbuf-jffs2/dir/inner", 3000, 'i'));
  // Writing goes on after the remount, page aligned.
  ASSERT_TRUE(put("/wbuf-jffs2/after", 2500, 'a'));
  EXPECT_EQ(nand.reprograms + nand.unaligned, 0);
  m.teardown(__st);
  nand.fini();
}

SELFTEST(jffs2_wbuf, page_write_failure_on_a_mounted_nand) {
  kernel_buffers g;
  static ram_nand nand;
  static wbuf_mount m;
  if (!nand.init("wbuf-fail", SIZE, ERASE)) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = m.start(__st, &nand);
  if (!c) return;
  // No collection behind the test's back: what the buffer holds is its own.
  jffs2_stop_garbage_collect_thread(c);
  erase_all_pending(c);
  ASSERT_TRUE(put("/wbuf-jffs2/first", 6000, 'f', false));
  ASSERT_TRUE(c->wbuf_len != 0);
  // The page being gathered fails when it goes out.
  u32 failed_ofs = c->wbuf_ofs;
  jffs2_block *failed = jffs2_block_of(c, failed_ofs);
  nand.fail_page = (int)(failed_ofs / PAGE);
  nand.fail_writes = 1;
  ASSERT_TRUE(put("/wbuf-jffs2/second", 9000, 's'));
  EXPECT_EQ(nand.fail_writes, 0);
  EXPECT_TRUE(c->nextblock != failed);
  EXPECT_TRUE(holds("/wbuf-jffs2/first", 6000, 'f'));
  EXPECT_TRUE(holds("/wbuf-jffs2/second", 9000, 's'));
  // A page whose first node is already obsolete (a new file's metadata
  // node, superseded by its data in the same page) fails at sync: the live
  // nodes after it move, their records repointed.
  sys_sync();
  ASSERT_TRUE(c->wbuf_len == 0);
  ASSERT_TRUE(put("/wbuf-jffs2/third", 100, 't', false));
  failed = jffs2_block_of(c, c->wbuf_ofs);
  bool first_obsolete = false;
  for (jffs2_node_ref *raw = failed->first_node; raw; raw = ref_next(raw))
    if (ref_offset(raw) == c->wbuf_ofs) first_obsolete = ref_obsolete(raw);
  EXPECT_TRUE(first_obsolete);
  nand.fail_page = (int)(c->wbuf_ofs / PAGE);
  nand.fail_writes = 1;
  sys_sync();
  EXPECT_EQ(nand.fail_writes, 0);
  EXPECT_EQ(c->wbuf_len, 0u);
  EXPECT_TRUE(c->nextblock != failed);
  EXPECT_TRUE(holds("/wbuf-jffs2/third", 100, 't'));
  m.umount(__st);
  ASSERT_TRUE(m.mount() == 0);
  EXPECT_TRUE(holds("/wbuf-jffs2/first", 6000, 'f'));
  EXPECT_TRUE(holds("/wbuf-jffs2/second", 9000, 's'));
  EXPECT_TRUE(holds("/wbuf-jffs2/third", 100, 't'));
  EXPECT_EQ(nand.reprograms + nand.unaligned, 0);
  m.teardown(__st);
  nand.fini();
}

SELFTEST(jffs2_wbuf, writing_resumes_page_aligned_after_a_cut) {
  kernel_buffers g;
  static ram_nand nand;
  static wbuf_mount m;
  if (!nand.init("wbuf-cut", SIZE, ERASE)) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = m.start(__st, &nand);
  if (!c) return;
  jffs2_stop_garbage_collect_thread(c);
  ASSERT_TRUE(put("/wbuf-jffs2/x", 100, 'x', false));
  // The page reaches the flash as it stands, erased bytes after its nodes
  // and no padding; then the power goes.
  u32 ofs, len;
  {
    mutex_guard lock(&c->alloc_sem);
    ofs = c->wbuf_ofs;
    len = c->wbuf_len;
    memcpy(nand.mem + ofs, c->wbuf, PAGE);
    nand.programmed[ofs / PAGE] = 1;
    c->wbuf_len = 0;
  }
  ASSERT_TRUE(len != 0 && len < PAGE);
  m.umount(__st);
  ASSERT_TRUE(m.mount() == 0);
  c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  // The rest of that page is dirt: writing starts on the next one.
  ASSERT_TRUE(c->nextblock != nullptr);
  EXPECT_EQ(jffs2_write_pos(c), ofs + PAGE);
  EXPECT_EQ(c->nextblock->free_size % PAGE, 0u);
  ASSERT_TRUE(put("/wbuf-jffs2/y", 3000, 'y'));
  EXPECT_EQ(nand.reprograms + nand.unaligned, 0);
  m.umount(__st);
  ASSERT_TRUE(m.mount() == 0);
  EXPECT_TRUE(holds("/wbuf-jffs2/x", 100, 'x'));
  EXPECT_TRUE(holds("/wbuf-jffs2/y", 3000, 'y'));
  m.teardown(__st);
  nand.fini();
}

SELFTEST(jffs2_wbuf, emptied_blocks_wait_for_the_buffer) {
  kernel_buffers g;
  static ram_nand nand;
  static wbuf_mount m;
  if (!nand.init("wbuf-wait", SIZE, ERASE)) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_fs_info *c = m.start(__st, &nand);
  if (!c) return;
  jffs2_stop_garbage_collect_thread(c);
  erase_all_pending(c);
  ASSERT_TRUE(put("/wbuf-jffs2/big", 2 * ERASE + ERASE / 2, 'b'));
  // The deletion entry that makes the file's blocks dirt is still only in
  // the buffer: those blocks must not be erased before it is on flash.
  EXPECT_EQ(sys_unlink(U("/wbuf-jffs2/big")), 0);
  fput_flush_delayed();
  // Their summary nodes keep them until collected.
  for (int i = 0; i < 64 && list_empty(&c->erasable_pending_wbuf_list) && c->wbuf_len; i++)
    (void)jffs2_garbage_collect_pass(c);
  EXPECT_TRUE(c->wbuf_len != 0);
  EXPECT_FALSE(list_empty(&c->erasable_pending_wbuf_list));
  u32 erasing = c->nr_erasing_blocks;
  int waiting = 0;
  for (list_head *p = c->erasable_pending_wbuf_list.next; p != &c->erasable_pending_wbuf_list; p = p->next)
    waiting++;
  // Once the buffer is out they go on to be erased.
  sys_sync();
  EXPECT_TRUE(list_empty(&c->erasable_pending_wbuf_list));
  EXPECT_TRUE(c->nr_erasing_blocks + list_count_for_test(&c->erasable_list) >= erasing + (u32)waiting);
  m.teardown(__st);
  nand.fini();
}

SELFTEST(jffs2_wbuf, second_erase_failure_marks_the_block_bad) {
  kernel_buffers g;
  static ram_nand nand;
  static wbuf_mount m;
  if (!nand.init("wbuf-erase", SIZE, ERASE)) SELFTEST_SKIP("no memory for a test MTD device");
  // The first mount erases every block: block 3 fails twice, block 5 once.
  nand.fail_erases[3] = 2;
  nand.fail_erases[5] = 1;
  jffs2_fs_info *c = m.start(__st, &nand);
  if (!c) return;
  erase_all_pending(c);
  EXPECT_EQ(nand.fail_erases[3] + nand.fail_erases[5], 0);
  EXPECT_EQ(nand.markbads, 1);
  EXPECT_TRUE(nand.bad[3] != 0);
  EXPECT_TRUE(on_list(&c->bad_list, &c->blocks[3]));
  EXPECT_EQ(c->bad_size, ERASE);
  // One failure is retried: that block is erased, marked clean, and free.
  EXPECT_TRUE(!nand.bad[5]);
  EXPECT_EQ(c->blocks[5].bad_count, 1);
  EXPECT_TRUE(on_list(&c->free_list, &c->blocks[5]));
  static const u8 marker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
  EXPECT_EQ(memcmp(nand.oob_free(5 * (ERASE / PAGE)), marker, 8), 0);
  // The mark survives: the next mount files the block as bad from the
  // device's table.
  ASSERT_TRUE(put("/wbuf-jffs2/f", 3000, 'x'));
  m.umount(__st);
  ASSERT_TRUE(m.mount() == 0);
  c = mounted_info();
  ASSERT_TRUE(c != nullptr);
  EXPECT_EQ(c->bad_size, ERASE);
  EXPECT_TRUE(on_list(&c->bad_list, &c->blocks[3]));
  EXPECT_TRUE(holds("/wbuf-jffs2/f", 3000, 'x'));
  m.teardown(__st);
  nand.fini();
}

SELFTEST(jffs2_wbuf, setup_by_device_type) {
  kernel_buffers g;
  static ram_mtd r;
  static wbuf_mount m;
  struct setup_case {
    const char *name;
    u8 type;
    u32 flags, size, erasesize, writesize;
    u32 sector, flash, pagesize, cleanmarker;
  };
  static const setup_case cases[] = {
      // DataFlash: eight device pages a block, at least 8 KiB, the size cut to blocks.
      {"wbuf-df", MTD_DATAFLASH, MTD_FLAG_WRITEABLE, 100 * 1024, 512, 512, 8192, 96 * 1024, 512, 0},
      {"wbuf-df2", MTD_DATAFLASH, MTD_FLAG_WRITEABLE, 256 * 1024, 2048, 2048, 16384, 256 * 1024, 2048, 0},
      // NOR with ECC: ECC units, the clean marker one unit of at least 16.
      {"wbuf-ecc", MTD_NORFLASH, MTD_FLAG_WRITEABLE, 512 * 1024, 64 * 1024, 16, 64 * 1024, 512 * 1024, 16,
       16},
      {"wbuf-ecc32", MTD_NORFLASH, MTD_FLAG_WRITEABLE, 512 * 1024, 64 * 1024, 32, 64 * 1024, 512 * 1024, 32,
       32},
      // UBI volumes: no clean marker; a buffer unless byte-writable.
      {"wbuf-ubi", MTD_UBIVOLUME, MTD_FLAG_WRITEABLE, 512 * 1024, 64 * 1024, 512, 64 * 1024, 512 * 1024, 512,
       0},
      {"wbuf-ubi1", MTD_UBIVOLUME, MTD_FLAG_WRITEABLE, 512 * 1024, 64 * 1024, 1, 64 * 1024, 512 * 1024, 0, 0},
  };
  for (const setup_case &k : cases) {
    if (!r.init(k.name, k.size, k.erasesize)) SELFTEST_SKIP("no memory for a test MTD device");
    r.mtd.type = k.type;
    r.mtd.flags = k.flags;
    r.mtd.writesize = k.writesize;
    r.mtd.writebufsize = k.writesize;
    if (!m.setup(__st, &r.mtd)) {
      (void)mtd_device_unregister(&r.mtd);
      r.fini();
      continue;
    }
    jffs2_fs_info *c = mounted_info();
    ASSERT_TRUE(c != nullptr);
    EXPECT_EQ(c->sector_size, k.sector);
    EXPECT_EQ(c->flash_size, k.flash);
    EXPECT_EQ(c->nr_blocks, k.flash / k.sector);
    EXPECT_EQ(c->wbuf_pagesize, k.pagesize);
    EXPECT_EQ(c->cleanmarker_size, k.cleanmarker);
    // Each writes, syncs and reads back after a remount.
    ASSERT_TRUE(put("/wbuf-jffs2/f", 5000, 'k'));
    m.umount(__st);
    ASSERT_TRUE(m.mount() == 0);
    EXPECT_TRUE(holds("/wbuf-jffs2/f", 5000, 'k'));
    m.teardown(__st);
    r.fini();
  }
}

SELFTEST(jffs2_wbuf, devices_still_refused) {
  kernel_buffers g;
  static ram_nand nand;
  // MLC NAND, and NAND whose free out-of-band size is unknown.
  static const struct {
    const char *name;
    u8 type;
    u32 oobavail;
  } cases[] = {{"wbuf-mlc", MTD_MLCNANDFLASH, 24}, {"wbuf-nooob", MTD_NANDFLASH, 0}};
  for (const auto &k : cases) {
    if (!nand.init(k.name, 512 * 1024, ERASE, PAGE, 64, k.oobavail))
      SELFTEST_SKIP("no memory for a test MTD device");
    nand.mtd.type = k.type;
    ASSERT_TRUE(mtd_device_register(&nand.mtd, nullptr, 0) == 0);
    (void)sys_mkdir(U(MNT), 0755);
    char src[48];
    snprintf(src, sizeof src, "mtd:%s", k.name);
    EXPECT_EQ(sys_mount(U(src), U(MNT), U("jffs2"), 0, U("")), -EINVAL);
    // Nothing reached the flash.
    EXPECT_EQ(nand.writes + nand.erases + nand.oob_writes, 0);
    fput_flush_delayed();
    task_works_run();
    (void)sys_rmdir(U(MNT));
    (void)mtd_device_unregister(&nand.mtd);
    nand.fini();
  }
}
