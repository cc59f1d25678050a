// The flash journalling file system's in-core records over a small
// accounting fixture: reference blocks and node lengths, dirt recorded
// after an obsolete node, the inode-cache hash, the directory-entry rule
// and the fragment tree's insertion, splitting, holes and truncation.
#include <veska/errno.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "../../fs/jffs2/nodelist.h"

namespace {

constexpr u32 SECTOR = 0x10000;
constexpr u32 NBLOCKS = 4;

struct fixture {
  jffs2_fs_info c;
  jffs2_block blocks[NBLOCKS];
  jffs2_inode_cache ic;

  bool init() {
    memset(this, 0, sizeof *this);
    c.sector_size = SECTOR;
    c.nr_blocks = NBLOCKS;
    c.flash_size = SECTOR * NBLOCKS;
    c.blocks = blocks;
    jffs2_init_fs_info(&c);
    jffs2_init_blocks(&c);
    c.nextblock = &blocks[0];
    ic.nodes = reinterpret_cast<jffs2_node_ref *>(&ic);
    ic.ino = 7;
    return jffs2_init_inocache(&c) == 0;
  }
  void fini() {
    jffs2_free_raw_node_refs(&c);
    jffs2_free_ino_caches(&c);
    kfree(c.inocache_list);
  }
  u32 wpos(jffs2_block *jeb) { return jeb->offset + SECTOR - jeb->free_size; }
  jffs2_node_ref *add(u32 len, u32 state = REF_PRISTINE, jffs2_block *jeb = nullptr) {
    if (!jeb) jeb = c.nextblock;
    if (jffs2_prealloc_raw_node_refs(&c, jeb, 1)) return nullptr;
    return jffs2_link_node_ref(&c, jeb, wpos(jeb) | state, PAD(len), &ic);
  }
  jffs2_full_dnode *dnode(u32 ofs, u32 size) {
    jffs2_full_dnode *fn = jffs2_alloc_full_dnode();
    if (!fn) return nullptr;
    fn->raw = add(68 + size);
    fn->ofs = ofs;
    fn->size = size;
    fn->frags = 0;
    return fn;
  }
  bool balanced(const jffs2_block *jeb) const {
    return jeb->unchecked_size + jeb->used_size + jeb->dirty_size + jeb->wasted_size + jeb->free_size ==
           SECTOR;
  }
  bool balanced() const {
    return c.used_size + c.dirty_size + c.free_size + c.erasing_size + c.bad_size + c.wasted_size +
               c.unchecked_size ==
           c.flash_size;
  }
};

int count_frags(rb_root *root) {
  int n = 0;
  for (jffs2_node_frag *f = frag_first(root); f; f = frag_next(f)) n++;
  return n;
}

}  // namespace

SELFTEST(jffs2_nodelist, refs_across_blocks_and_their_lengths) {
  static fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_node_ref *refs[40];
  for (int i = 0; i < 40; i++) {
    refs[i] = fx.add(68 + (u32)i, i % 2 ? REF_UNCHECKED : REF_NORMAL);
    ASSERT_TRUE(refs[i] != nullptr);
  }
  // The 31st reference lives in a second block reached through the link slot.
  EXPECT_EQ(fx.blocks[0].first_node[REFS_PER_BLOCK].flash_offset, REF_LINK_NODE);
  EXPECT_TRUE(ref_next(refs[29]) == refs[30]);
  u32 total = 0;
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(ref_totlen(&fx.c, &fx.blocks[0], refs[i]), PAD(68 + (u32)i));
    total += PAD(68 + (u32)i);
  }
  EXPECT_EQ(fx.c.used_size + fx.c.unchecked_size, total);
  EXPECT_TRUE(fx.balanced(&fx.blocks[0]) && fx.balanced());
  // Chain order: the newest node first, ending at the owner.
  EXPECT_TRUE(fx.ic.nodes == refs[39]);
  EXPECT_TRUE(jffs2_raw_ref_to_ic(refs[0]) == &fx.ic);

  // Dirt after an obsolete node lengthens it instead of taking a slot.
  jffs2_node_ref *last = fx.blocks[0].last_node;
  EXPECT_EQ(jffs2_scan_dirty_space(&fx.c, &fx.blocks[0], 16), 0);
  jffs2_node_ref *dirt = fx.blocks[0].last_node;
  EXPECT_TRUE(dirt != last && ref_obsolete(dirt));
  EXPECT_EQ(jffs2_scan_dirty_space(&fx.c, &fx.blocks[0], 8), 0);
  EXPECT_TRUE(fx.blocks[0].last_node == dirt);
  EXPECT_EQ(ref_totlen(&fx.c, &fx.blocks[0], dirt), 24u);
  EXPECT_EQ(fx.blocks[0].dirty_size, 24u);
  EXPECT_TRUE(fx.balanced(&fx.blocks[0]) && fx.balanced());
  fx.fini();
}

// The scan reserves two slots per step and mostly uses one; a step that
// uses both (dirt before a node, as a summary's gap does), and the first
// write after the scan, must find their slots wherever the last node sits
// in its reference block.
SELFTEST(jffs2_nodelist, reserved_slots_at_a_reference_block_end) {
  static fixture fx;
  for (int before = REFS_PER_BLOCK - 4; before <= 2 * REFS_PER_BLOCK + 1; before++) {
    if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
    jffs2_block *jeb = fx.c.nextblock;
    bool ok = true;
    for (int i = 0; i < before && ok; i++) {
      ok = jffs2_prealloc_raw_node_refs(&fx.c, jeb, 2) == 0;
      if (ok) (void)jffs2_link_node_ref(&fx.c, jeb, fx.wpos(jeb) | REF_UNCHECKED, 68, &fx.ic);
    }
    // A step with a gap: the dirt and the node each take a slot.
    ok = ok && jffs2_prealloc_raw_node_refs(&fx.c, jeb, 2) == 0;
    ok = ok && jffs2_scan_dirty_space(&fx.c, jeb, 4) == 0;
    if (ok) (void)jffs2_link_node_ref(&fx.c, jeb, fx.wpos(jeb) | REF_UNCHECKED, 68, &fx.ic);
    // One more scanned node, then a writer's reservation of one slot.
    ok = ok && jffs2_prealloc_raw_node_refs(&fx.c, jeb, 2) == 0;
    if (ok) (void)jffs2_link_node_ref(&fx.c, jeb, fx.wpos(jeb) | REF_UNCHECKED, 68, &fx.ic);
    ok = ok && jffs2_prealloc_raw_node_refs(&fx.c, jeb, 1) == 0;
    if (ok) (void)jffs2_link_node_ref(&fx.c, jeb, fx.wpos(jeb) | REF_NORMAL, 40, &fx.ic);
    EXPECT_TRUE(ok);
    // Every node in flash order, each as long as it was recorded.
    int n = 0;
    u32 at = 0;
    for (jffs2_node_ref *r = jeb->first_node; r; r = ref_next(r), n++) {
      EXPECT_EQ(ref_offset(r), at);
      at += ref_totlen(&fx.c, jeb, r);
    }
    EXPECT_EQ(n, before + 4);
    EXPECT_EQ(at, fx.wpos(jeb));
    EXPECT_EQ(jeb->dirty_size, 4u);
    EXPECT_TRUE(fx.balanced(jeb) && fx.balanced());
    fx.fini();
  }
}

SELFTEST(jffs2_nodelist, obsoleting_moves_space_and_blocks) {
  static fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  fx.c.nextblock = nullptr;
  jffs2_block *jeb = &fx.blocks[1];
  jffs2_node_ref *a = fx.add(100, REF_NORMAL, jeb);
  jffs2_node_ref *b = fx.add(300, REF_UNCHECKED, jeb);
  list_add_tail(&jeb->list, &fx.c.clean_list);
  // A small remnant in a clean block is waste; the block stays clean.
  jffs2_mark_node_obsolete(&fx.c, a);
  EXPECT_EQ(jeb->wasted_size, 100u);
  EXPECT_EQ(jeb->dirty_size, 0u);
  EXPECT_TRUE(fx.c.clean_list.next == &jeb->list);
  jffs2_mark_node_obsolete(&fx.c, a);  // a second time changes nothing
  EXPECT_EQ(jeb->wasted_size, 100u);
  // The last live node: all of it is dirt and the block waits for erasure.
  jffs2_mark_node_obsolete(&fx.c, b);
  EXPECT_EQ(jeb->dirty_size, 400u);
  EXPECT_EQ(jeb->wasted_size + jeb->used_size + jeb->unchecked_size, 0u);
  EXPECT_TRUE(fx.c.erase_pending_list.next == &jeb->list || fx.c.erasable_list.next == &jeb->list);
  EXPECT_TRUE(fx.balanced(jeb) && fx.balanced());
  fx.fini();
}

SELFTEST(jffs2_nodelist, inode_cache_hash) {
  static fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  struct {
    u32 flash_mib;
    int buckets;
  } const sizes[] = {{1, 128}, {100, 192}, {512, 1024}, {64, 128}};
  for (const auto &s : sizes) {
    jffs2_fs_info c = {};
    c.flash_size = s.flash_mib << 20;
    ASSERT_TRUE(jffs2_init_inocache(&c) == 0);
    EXPECT_EQ(c.inocache_hashsize, s.buckets);
    kfree(c.inocache_list);
  }
  // Numbers 0 take the next free number; a bucket stays sorted.
  u32 inos[] = {1 + 128 * 2, 1, 1 + 128};
  for (u32 ino : inos) {
    jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
    ASSERT_TRUE(ic != nullptr);
    memset(ic, 0, sizeof *ic);
    ic->ino = ino;
    if (ino > fx.c.highest_ino) fx.c.highest_ino = ino;
    jffs2_add_ino_cache(&fx.c, ic);
  }
  jffs2_inode_cache *fresh = jffs2_alloc_inode_cache();
  ASSERT_TRUE(fresh != nullptr);
  memset(fresh, 0, sizeof *fresh);
  jffs2_add_ino_cache(&fx.c, fresh);
  EXPECT_EQ(fresh->ino, 258u);
  jffs2_inode_cache *bucket = fx.c.inocache_list[1];
  EXPECT_EQ(bucket->ino, 1u);
  EXPECT_EQ(bucket->next->ino, 129u);
  EXPECT_EQ(bucket->next->next->ino, 257u);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 129) == bucket->next);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 130) == nullptr);
  jffs2_del_ino_cache(&fx.c, bucket->next);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 129) == nullptr);
  EXPECT_TRUE(jffs2_get_ino_cache(&fx.c, 257) != nullptr);
  fx.fini();
}

SELFTEST(jffs2_nodelist, directory_entry_versions) {
  static fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  jffs2_dir_entry *list = nullptr;
  auto entry = [&](const char *name, u32 version, u32 ino) {
    jffs2_dir_entry *fd = jffs2_alloc_dir_entry(strlen(name));
    fd->raw = fx.add(40 + (u32)strlen(name), REF_PRISTINE);
    fd->next = nullptr;
    fd->version = version;
    fd->ino = ino;
    fd->nhash = full_name_hash(name, (unsigned)strlen(name));
    fd->type = JFFS2_DT_REG;
    strcpy(fd->name, name);
    return fd;
  };
  jffs2_dir_entry *a1 = entry("alpha", 1, 10);
  jffs2_node_ref *a1raw = a1->raw;
  jffs2_add_fd_to_list(&fx.c, a1, &list);
  jffs2_add_fd_to_list(&fx.c, entry("beta", 2, 11), &list);
  jffs2_dir_entry *a3 = entry("alpha", 3, 0);
  jffs2_add_fd_to_list(&fx.c, a3, &list);
  EXPECT_TRUE(ref_obsolete(a1raw));  // the newer entry replaced it
  jffs2_dir_entry *a2 = entry("alpha", 2, 12);
  jffs2_node_ref *a2raw = a2->raw;
  jffs2_add_fd_to_list(&fx.c, a2, &list);
  EXPECT_TRUE(ref_obsolete(a2raw));  // older than what the list holds
  int n = 0;
  for (jffs2_dir_entry *fd = list; fd; fd = fd->next, n++) {
    if (fd->next) EXPECT_TRUE(fd->nhash <= fd->next->nhash);
    if (!strcmp(fd->name, "alpha")) EXPECT_TRUE(fd == a3);
  }
  EXPECT_EQ(n, 2);
  while (list) {
    jffs2_dir_entry *next = list->next;
    jffs2_free_dir_entry(list);
    list = next;
  }
  fx.fini();
}

SELFTEST(jffs2_nodelist, fragment_tree) {
  static fixture fx;
  if (!fx.init()) SELFTEST_SKIP("no memory for a test MTD device");
  rb_root root = RB_ROOT;

  // A newer node inside an older page splits it in three; the old node
  // stays live with two fragments and must be rewritten, not copied.
  jffs2_full_dnode *a = fx.dnode(0, 4096);
  ASSERT_TRUE(jffs2_add_full_dnode_to_fragtree(&fx.c, &root, a) == 0);
  EXPECT_EQ(ref_flags(a->raw), (u32)REF_PRISTINE);  // a whole page
  jffs2_full_dnode *b = fx.dnode(100, 100);
  ASSERT_TRUE(jffs2_add_full_dnode_to_fragtree(&fx.c, &root, b) == 0);
  EXPECT_EQ(count_frags(&root), 3);
  EXPECT_EQ(a->frags, 2u);
  EXPECT_EQ(ref_flags(a->raw), (u32)REF_NORMAL);
  EXPECT_EQ(ref_flags(b->raw), (u32)REF_NORMAL);
  jffs2_node_frag *f = jffs2_lookup_node_frag(&root, 150);
  EXPECT_TRUE(f && f->node == b && f->ofs == 100 && f->size == 100);
  f = jffs2_lookup_node_frag(&root, 4000);
  EXPECT_TRUE(f && f->node == a && f->ofs == 200 && f->size == 3896);

  // A node past the end leaves a hole fragment before it.
  jffs2_full_dnode *c = fx.dnode(8192, 50);
  ASSERT_TRUE(jffs2_add_full_dnode_to_fragtree(&fx.c, &root, c) == 0);
  f = jffs2_lookup_node_frag(&root, 5000);
  EXPECT_TRUE(f && !f->node && f->ofs == 4096 && f->size == 4096);
  // Beyond the last fragment the lookup gives the last one before.
  EXPECT_TRUE(jffs2_lookup_node_frag(&root, 9000)->node == c);

  // A whole page written again obsoletes both older nodes of that page.
  jffs2_node_ref *araw = a->raw, *braw = b->raw;  // a and b go with their last fragments
  jffs2_full_dnode *d = fx.dnode(0, 4096);
  ASSERT_TRUE(jffs2_add_full_dnode_to_fragtree(&fx.c, &root, d) == 0);
  EXPECT_TRUE(ref_obsolete(araw));
  EXPECT_TRUE(ref_obsolete(braw));
  EXPECT_EQ(count_frags(&root), 3);  // page, hole, tail node
  EXPECT_TRUE(jffs2_lookup_node_frag(&root, 150)->node == d);
  EXPECT_TRUE(fx.balanced(&fx.blocks[0]) && fx.balanced());

  // Truncation: inside the hole keeps the size; past the end reports the end.
  EXPECT_EQ(jffs2_truncate_fragtree(&fx.c, &root, 10000), 8242u);
  EXPECT_EQ(jffs2_truncate_fragtree(&fx.c, &root, 5000), 5000u);
  EXPECT_EQ(count_frags(&root), 2);
  f = frag_last(&root);
  EXPECT_TRUE(!f->node && f->size == 904);
  EXPECT_EQ(jffs2_truncate_fragtree(&fx.c, &root, 4096), 4096u);
  EXPECT_EQ(ref_flags(d->raw), (u32)REF_PRISTINE);
  EXPECT_EQ(jffs2_truncate_fragtree(&fx.c, &root, 0), 0u);
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
  EXPECT_EQ(fx.c.used_size, 0u);
  EXPECT_TRUE(fx.balanced(&fx.blocks[0]) && fx.balanced());

  // Neighbours sharing a page are both marked for rewriting.
  jffs2_full_dnode *e = fx.dnode(0, 100), *g = fx.dnode(100, 100);
  ASSERT_TRUE(jffs2_add_full_dnode_to_fragtree(&fx.c, &root, e) == 0);
  ASSERT_TRUE(jffs2_add_full_dnode_to_fragtree(&fx.c, &root, g) == 0);
  EXPECT_EQ(ref_flags(e->raw), (u32)REF_NORMAL);
  EXPECT_EQ(ref_flags(g->raw), (u32)REF_NORMAL);
  jffs2_node_ref *eraw = e->raw;
  jffs2_kill_fragtree(&root, nullptr);
  EXPECT_EQ(ref_flags(eraw), (u32)REF_NORMAL);  // kept on flash: the inode was not deleted
  fx.fini();
}
