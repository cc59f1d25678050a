// Packet buffers: allocation paths and truesize, release, fast clones,
// clones, copies and head reallocation, and the data operations over
// buffers of every shape.
#include <veska/errno.h>
#include <veska/irq_work.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/preempt.h>
#include <veska/scatterlist.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/textsearch.h>

#include "log_search.h"
#include "skb_test.h"
#include "tick_wait.h"

namespace {
u8 src_bytes[4096];
u8 out_bytes[4096];
}  // namespace

SELFTEST(skb_alloc, netdev_fragment_cache_limit) {
  skbuff *a = __netdev_alloc_skb(nullptr, SKB_FRAG_LIMIT_DEV, gfp_atomic);
  skbuff *b = __netdev_alloc_skb(nullptr, SKB_FRAG_LIMIT_DEV + 1, gfp_atomic);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->head_frag, 1u);
  // 64 + 3840 + 192 fills the page exactly.
  EXPECT_EQ((unsigned)(a->end - a->head) + SKB_SHINFO_SIZE, 4096u);
  EXPECT_EQ(a->truesize, 4096u + SKB_HEAD_TRUESIZE);
  EXPECT_EQ(skb_headroom(a), 64u);
  EXPECT_EQ(b->head_frag, 0u);
  EXPECT_EQ(skb_headroom(b), 64u);
  EXPECT_EQ(b->truesize, (u32)ksize(b->head) + SKB_HEAD_TRUESIZE);
  // A request that may sleep never carves from a fragment cache.
  skbuff *c = __netdev_alloc_skb(nullptr, 100, gfp_kernel);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->head_frag, 0u);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(c);
  kfree_skb(nullptr);
}

SELFTEST(skb_alloc, napi_fragment_cache_limit) {
  skbuff *a = __napi_alloc_skb(nullptr, SKB_FRAG_LIMIT_NAPI, gfp_atomic);
  skbuff *b = __napi_alloc_skb(nullptr, SKB_FRAG_LIMIT_NAPI + 1, gfp_atomic);
  skbuff *c = __netdev_alloc_skb_ip_align(nullptr, 100, gfp_atomic);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->head_frag, 1u);
  EXPECT_EQ(b->head_frag, 0u);
  EXPECT_EQ(skb_headroom(a), 66u);
  EXPECT_EQ(skb_headroom(b), 66u);
  EXPECT_EQ(skb_headroom(c), 66u);
  kfree_skb(a);
  kfree_skb(b);
  kfree_skb(c);
}

SELFTEST(skb_alloc, with_frags_limit_and_truesize) {
  int err = 0;
  skbuff *skb = alloc_skb_with_frags(128, 17 * 4096, 3, &err, gfp_kernel);
  ASSERT_TRUE(skb);
  unsigned covered = 0;
  for (unsigned i = 0; i < skb_shinfo(skb)->nr_frags; i++) covered += skb_shinfo(skb)->frags[i].size;
  EXPECT_EQ(covered, 17u * 4096);
  EXPECT_EQ(skb->truesize, (u32)ksize(skb->head) + SKB_HEAD_TRUESIZE + 17 * 4096);
  EXPECT_EQ(skb->len, 0u);
  kfree_skb(skb);
  EXPECT_TRUE(alloc_skb_with_frags(128, 17 * 4096 + 1, 3, &err, gfp_kernel) == nullptr);
  EXPECT_EQ(err, -EMSGSIZE);
  // Whole pages are charged even for a part of one.
  skb = alloc_skb_with_frags(0, 5000, 0, &err, gfp_kernel);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2u);
  EXPECT_EQ(skb_shinfo(skb)->frags[1].size, 5000u - 4096);
  EXPECT_EQ(skb->truesize, (u32)ksize(skb->head) + SKB_HEAD_TRUESIZE + 2 * 4096);
  kfree_skb(skb);
}

SELFTEST(skb_alloc, build_skb_sizes_and_release) {
  // A general allocation: the allocator's size, freed with kfree.
  void *area = kmalloc(1000, gfp_kernel);
  ASSERT_TRUE(area);
  skbuff *skb = build_skb(area, 0);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->truesize, (u32)ksize(area) + SKB_HEAD_TRUESIZE);
  EXPECT_EQ(skb->head_frag, 0u);
  EXPECT_EQ((unsigned)(skb->end - skb->head), (unsigned)ksize(area) - SKB_SHINFO_SIZE);
  kfree_skb(skb);
  // A given size: a page fragment, released by its page reference.
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  get_page(p);
  skb = build_skb(page_address(p), 2048);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->truesize, 2048u + SKB_HEAD_TRUESIZE);
  EXPECT_EQ(skb->head_frag, 1u);
  EXPECT_EQ(skb->from_reserve, 0u);
  EXPECT_EQ(page_count(p), 2);
  kfree_skb(skb);
  EXPECT_EQ(page_count(p), 1);
  // A page taken from the reserve marks the buffer.
  get_page(p);
  p->index = ~0ul;
  skb = build_skb(page_address(p), 2048);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->from_reserve, 1u);
  kfree_skb(skb);
  p->index = 0;
  EXPECT_EQ(page_count(p), 1);
  put_page(p);
}

SELFTEST(skb_alloc, reserve_flags) {
  // With plenty of memory the first, reserve-free attempt succeeds.
  int saved = memalloc_socks;
  memalloc_socks = 1;
  skbuff *skb = __alloc_skb(200, gfp_atomic, SKB_ALLOC_RX, -1);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb->from_reserve, 0u);
  kfree_skb(skb);
  memalloc_socks = saved;
  // Clones and copies inherit the mark.
  skb = alloc_skb_fclone(200, gfp_atomic);
  ASSERT_TRUE(skb);
  skb->from_reserve = 1;
  skbuff *c = skb_clone(skb, gfp_atomic);
  skbuff *d = skb_copy(skb, gfp_atomic);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->from_reserve, 1u);
  EXPECT_EQ(d->from_reserve, 1u);
  kfree_skb(d);
  kfree_skb(c);
  kfree_skb(skb);
}

SELFTEST(skb_alloc, truesize_of_alloc_skb) {
  static const unsigned sizes[] = {0, 1, 100, 1500, 3000};
  for (unsigned size : sizes) {
    skbuff *skb = alloc_skb(size, gfp_kernel);
    ASSERT_TRUE(skb);
    EXPECT_EQ(skb->truesize, (u32)ksize(skb->head) + SKB_HEAD_TRUESIZE);
    EXPECT_TRUE((unsigned)skb_tailroom(skb) >= size);
    EXPECT_EQ(skb->users, 1);
    EXPECT_EQ(skb_shinfo(skb)->data_ref, 1);
    EXPECT_EQ(skb->mac_header, 0xffffu);
    EXPECT_EQ(skb->transport_header, 0xffffu);
    kfree_skb(skb);
  }
}

// Freed heads are handed out again: each one as a fresh head (every field
// up to tail zero, one user), none twice, whether the store of freed heads
// is full, empty or in between.
namespace {
constexpr unsigned MANY_HEADS = 80;  // more than the freed heads kept
skbuff *heads[MANY_HEADS];

// Dirties every field of a head that a fresh head has zero.
void scribble_head(skbuff *skb) {
  memset(skb->control_block, 0x5a, sizeof skb->control_block);
  skb->timestamp = -1;
  skb->priority = skb->mark = skb->hash = 0xffffffffu;
  skb->queue_index = 7;
  skb->peeked = skb->more_to_send = 1;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->packet_class = PACKET_OTHERHOST;
  skb->vlan_tci = 0xffff;
  skb->reserved_tailroom = 9;
  skb->mac_len = 14;
  skb->network_header = 30;
}

bool head_is_fresh(const skbuff *skb) {
  if (!skb || skb->users != 1 || skb->next || skb->prev || skb->sk || skb->cloned || skb->fclone_state) return false;
  if (skb->mac_header != 0xffff || skb->transport_header != 0xffff || skb->network_header) return false;
  if (skb->timestamp || skb->priority || skb->mark || skb->hash || skb->queue_index || skb->peeked ||
      skb->more_to_send || skb->ip_summed || skb->packet_class || skb->vlan_tci || skb->reserved_tailroom ||
      skb->mac_len || skb->route_ref || skb->destructor)
    return false;
  return memchr_inv(skb->control_block, 0, sizeof skb->control_block) == nullptr &&
         skb_shinfo(skb)->data_ref == 1 && !skb_shinfo(skb)->nr_frags && !skb_shinfo(skb)->frag_list;
}

bool all_distinct(skbuff *const *v, unsigned n) {
  for (unsigned i = 0; i < n; i++)
    for (unsigned j = i + 1; j < n; j++)
      if (v[i] == v[j]) return false;
  return true;
}
}  // namespace

SELFTEST(skb_alloc, freed_heads_come_back_fresh) {
  // Rounds of several sizes: the store runs empty, fills, overflows into
  // the slab, and is drained again; plain and receive allocations share it.
  const unsigned rounds[] = {1, 5, 31, 32, 33, MANY_HEADS};
  for (unsigned n : rounds) {
    for (unsigned i = 0; i < n; i++) {
      heads[i] = (i & 1) ? alloc_skb(100, gfp_atomic) : __netdev_alloc_skb(nullptr, 200, gfp_atomic);
      ASSERT_TRUE(heads[i]);
      EXPECT_TRUE(head_is_fresh(heads[i]));
    }
    EXPECT_TRUE(all_distinct(heads, n));
    for (unsigned i = 0; i < n; i++) {
      scribble_head(heads[i]);
      kfree_skb(heads[i]);
    }
  }
  // A clone's plain head and a head whose area was stolen by a merge go
  // the same way, and come back fresh to build_skb.
  skbuff *orig = alloc_skb(64, gfp_kernel);
  ASSERT_TRUE(orig);
  skbuff *c = skb_clone(orig, gfp_atomic);
  ASSERT_TRUE(c);
  scribble_head(c);
  kfree_skb(c);
  skbuff *stolen = alloc_skb(64, gfp_kernel);
  ASSERT_TRUE(stolen);
  u8 *area = stolen->head;
  scribble_head(stolen);
  kfree_skb_partial(stolen, true);
  skbuff *b = build_skb(area, 0);
  ASSERT_TRUE(b);
  EXPECT_TRUE(head_is_fresh(b));
  EXPECT_FALSE(b->head_frag);
  EXPECT_EQ(b->truesize, (u32)ksize(area) + SKB_HEAD_TRUESIZE);
  kfree_skb(b);
  kfree_skb(orig);
}

// A head of a slab made of reserve pages goes back to the slab when freed,
// not to the freed heads, which any caller may take; the heads freed
// meanwhile wait there as usual. The head is made a reserve one by marking
// the page of the slab object that the next allocation takes.
SELFTEST(skb_alloc, reserve_slab_head_goes_back_to_slab) {
  constexpr unsigned N = 40;  // more than the freed heads kept: the last come from the slab
  skbuff *held[N];
  for (skbuff *&skb : held) {
    skb = alloc_skb(64, gfp_kernel);
    ASSERT_TRUE(skb);
  }
  skbuff *a = alloc_skb(64, gfp_kernel);
  ASSERT_TRUE(a);
  page *slab = virt_to_head_page(a);
  ASSERT_TRUE(PageSlab(slab));
  // A head on another slab page, freed while the reserve head is out.
  skbuff *x = nullptr;
  for (skbuff *skb : held)
    if (virt_to_head_page(skb) != slab) x = skb;
  ASSERT_TRUE(x);
  {
    irq_save_guard g;  // nothing else allocates from the cache meanwhile
    // a's object back on the slab's free list: the next head taken.
    kfree(a->head);
    kmem_cache_free(slab->slab_cache, a);
    __page_flag_set(slab, PG_slab_pfmemalloc);
    skbuff *r = alloc_skb(64, gfp_atomic);
    bool same = r == a;
    if (r && !same) {
      __page_flag_clear(slab, PG_slab_pfmemalloc);
      kfree_skb(r);
    }
    if (same) {
      kfree_skb(x);  // to the freed heads
      kfree_skb(r);  // to the slab
      __page_flag_clear(slab, PG_slab_pfmemalloc);
      skbuff *y = alloc_skb(64, gfp_atomic);
      EXPECT_TRUE(y == x);
      // The freed heads take every free again.
      kfree_skb(y);
      skbuff *z = alloc_skb(64, gfp_atomic);
      EXPECT_TRUE(z == x);
      for (skbuff *&skb : held)
        if (skb == x) skb = z;
    }
    if (!same) {
      for (skbuff *skb : held) kfree_skb(skb);
      SELFTEST_SKIP("the slab handed out another object");
    }
  }
  for (skbuff *skb : held) kfree_skb(skb);
}

// A buffer freed twice (a caller's fault): the second free is reported and
// does nothing, and the head is handed out once, not twice.
SELFTEST(skb_alloc, second_free_is_reported_not_reused) {
  skbuff *skb = __netdev_alloc_skb(nullptr, 100, gfp_atomic);
  ASSERT_TRUE(skb);
  kfree_skb(skb);
  u64 seq = log_seq_now();
  kfree_skb(skb);
  EXPECT_EQ(logged_since(seq, "WARNING"), 1);
  skbuff *a = __netdev_alloc_skb(nullptr, 100, gfp_atomic), *b = __netdev_alloc_skb(nullptr, 100, gfp_atomic);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(head_is_fresh(a) && head_is_fresh(b));
  kfree_skb(a);
  kfree_skb(b);
}

// Buffers freed and allocated by an interrupt handler, while the
// interrupted code allocates and frees with interrupts on: no head is lost
// or handed out twice.
namespace {
struct irq_skb_probe {
  irq_work work;
  skbuff *to_free[8];
  skbuff *made[8];
  bool in_hardirq;
  bool done;
} irq_probe;

void irq_skb_fn(irq_work *w) {
  irq_skb_probe *p = container_of(w, irq_skb_probe, work);
  p->in_hardirq = in_irq();
  for (skbuff *&skb : p->to_free) kfree_skb(skb);
  for (skbuff *&skb : p->made) skb = __netdev_alloc_skb(nullptr, 300, gfp_atomic);
  WRITE_ONCE(p->done, true);
}
}  // namespace

SELFTEST(skb_alloc, heads_freed_from_interrupt) {
  irq_skb_probe *p = &irq_probe;
  memset(p, 0, sizeof *p);
  init_irq_work(&p->work, irq_skb_fn);
  for (skbuff *&skb : p->to_free) {
    skb = __netdev_alloc_skb(nullptr, 100, gfp_atomic);
    ASSERT_TRUE(skb);
  }
  EXPECT_TRUE(irq_work_queue(&p->work));
  local_irq_enable();
  for (unsigned i = 0; i < 4000 && !READ_ONCE(p->done); i++) kfree_skb(__netdev_alloc_skb(nullptr, 100, gfp_atomic));
  EXPECT_TRUE(selftest_idle_until([&] { return READ_ONCE(p->done); }, 10));
  local_irq_enable();
  EXPECT_TRUE(p->in_hardirq);
  unsigned n = 0;
  for (skbuff *skb : p->made) {
    ASSERT_TRUE(skb);
    EXPECT_TRUE(head_is_fresh(skb));
    heads[n++] = skb;
  }
  while (n < 48) heads[n++] = alloc_skb(64, gfp_kernel);
  EXPECT_TRUE(all_distinct(heads, n));
  for (unsigned i = 0; i < n; i++) kfree_skb(heads[i]);
}

// ---------------------------------------------------------------------------
// Clones.

SELFTEST(skb_clone, fast_clone_companion) {
  skbuff *skb = alloc_skb_fclone(256, gfp_kernel);
  ASSERT_TRUE(skb);
  skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
  EXPECT_EQ(fc->fclone_refs, 1);
  EXPECT_EQ(skb->fclone_state, (u8)SKB_FCLONE_ORIG);
  skbuff *c1 = skb_clone(skb, gfp_kernel);
  EXPECT_TRUE(c1 == &fc->skb2);
  EXPECT_EQ(fc->fclone_refs, 2);
  skbuff *c2 = skb_clone(skb, gfp_kernel);
  ASSERT_TRUE(c2);
  EXPECT_TRUE(c2 != &fc->skb2);
  EXPECT_EQ(c2->fclone_state, (u8)SKB_FCLONE_UNAVAILABLE);
  EXPECT_EQ(skb_shinfo(skb)->data_ref, 3);
  kfree_skb(c1);
  EXPECT_EQ(fc->fclone_refs, 1);
  skbuff *c3 = skb_clone(skb, gfp_kernel);
  EXPECT_TRUE(c3 == &fc->skb2);
  EXPECT_EQ(fc->fclone_refs, 2);
  kfree_skb(c2);
  // The first head goes first: the pair stays until its companion goes.
  kfree_skb(skb);
  EXPECT_EQ(fc->fclone_refs, 1);
  EXPECT_EQ(skb_shinfo(c3)->data_ref, 1);
  kfree_skb(c3);
}

// Clones of clones: of the companion, of a plain-head clone; data_ref
// counts every head and the data stays until the last one goes, in any
// order.
SELFTEST(skb_clone, clone_of_clone) {
  const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 3, 0, 2}};
  for (const auto &order : orders) {
    skbuff *v[4];
    v[0] = alloc_skb_fclone(300, gfp_kernel);
    ASSERT_TRUE(v[0]);
    memcpy(skb_put(v[0], 5), "abcde", 5);
    v[0]->mark = 0x1234;
    v[1] = skb_clone(v[0], gfp_atomic);  // the companion
    ASSERT_TRUE(v[1]);
    EXPECT_EQ(v[1]->fclone_state, (u8)SKB_FCLONE_CLONE);
    v[2] = skb_clone(v[1], gfp_atomic);  // a clone of the companion: a plain head
    ASSERT_TRUE(v[2]);
    EXPECT_EQ(v[2]->fclone_state, (u8)SKB_FCLONE_UNAVAILABLE);
    v[3] = skb_clone(v[2], gfp_atomic);
    ASSERT_TRUE(v[3]);
    EXPECT_EQ(skb_shinfo(v[0])->data_ref, 4);
    for (skbuff *x : v) {
      EXPECT_TRUE(x->cloned && x->head == v[0]->head && x->len == 5 && x->mark == 0x1234);
      EXPECT_FALSE(x->header_only_ref);
    }
    int left = 4;
    for (int k : order) {
      if (left > 1) EXPECT_TRUE(memcmp(v[order[3]]->data, "abcde", 5) == 0);
      kfree_skb(v[k]);
      if (--left) EXPECT_EQ(skb_shinfo(v[order[3]])->data_ref, left);
    }
  }
}

SELFTEST(skb_clone, last_release_puts_each_page_once) {
  skb_shape s = {40, 2, {30, 50}, 1, {20}};
  page *pages[2];
  skb_fill_pattern(src_bytes, skb_shape_len(s));
  skbuff *skb = skb_build_shape(s, src_bytes, 32, pages);
  ASSERT_TRUE(skb);
  skbuff *c = skb_clone(skb, gfp_kernel);
  ASSERT_TRUE(c);
  EXPECT_TRUE(skb_cloned(skb) && skb_cloned(c));
  kfree_skb(skb);
  EXPECT_EQ(page_count(pages[0]), 2);
  EXPECT_EQ(page_count(pages[1]), 2);
  EXPECT_TRUE(skb_bytes_are(c, src_bytes, skb_shape_len(s)));
  EXPECT_FALSE(skb_cloned(c));
  kfree_skb(c);
  EXPECT_EQ(page_count(pages[0]), 1);
  EXPECT_EQ(page_count(pages[1]), 1);
  put_page(pages[0]);
  put_page(pages[1]);
}

namespace {
int ubuf_calls, ubuf_last;
void ubuf_done(ubuf_info *, bool success) {
  ubuf_calls++;
  ubuf_last = success;
}
}  // namespace

SELFTEST(skb_clone, lent_pages_copied_once) {
  skb_shape s = {20, 2, {30, 40}, 0, {}};
  page *pages[2];
  skb_fill_pattern(src_bytes, skb_shape_len(s));
  skbuff *skb = skb_build_shape(s, src_bytes, 32, pages);
  ASSERT_TRUE(skb);
  ubuf_info u = {ubuf_done, nullptr, 0};
  skb_shinfo(skb)->destructor_arg = &u;
  skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
  ubuf_calls = 0;
  ubuf_last = -1;
  skbuff *c = skb_clone(skb, gfp_kernel);
  ASSERT_TRUE(c);
  EXPECT_EQ(ubuf_calls, 1);
  EXPECT_EQ(ubuf_last, 0);
  // The lender's pages are back with the lender; the data is private now.
  EXPECT_EQ(page_count(pages[0]), 1);
  EXPECT_EQ(page_count(pages[1]), 1);
  EXPECT_TRUE(skb_shinfo(skb)->frags[0].page_ref != pages[0]);
  EXPECT_EQ(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY, 0);
  EXPECT_TRUE(skb_bytes_are(c, src_bytes, skb_shape_len(s)));
  kfree_skb(c);
  kfree_skb(skb);
  EXPECT_EQ(ubuf_calls, 1);
  put_page(pages[0]);
  put_page(pages[1]);
}

SELFTEST(skb_clone, expand_head_of_clone) {
  skbuff *skb = alloc_skb(200, gfp_kernel);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 40);
  skb_fill_pattern(src_bytes, 100);
  memcpy(skb_put(skb, 100), src_bytes, 100);
  skb_reset_mac_header(skb);
  skb_set_network_header(skb, 14);
  skb_set_transport_header(skb, 34);
  skbuff *c = skb_clone(skb, gfp_kernel);
  ASSERT_TRUE(c);
  ASSERT_TRUE(pskb_expand_head(c, 64, 0, gfp_kernel) == 0);
  EXPECT_EQ(c->cloned, 0u);
  EXPECT_EQ(skb_shinfo(c)->data_ref, 1);
  EXPECT_EQ(skb_headroom(c), 104u);
  // Header offsets still name the same bytes.
  EXPECT_EQ(*skb_network_header(c), src_bytes[14]);
  EXPECT_EQ(*skb_transport_header(c), src_bytes[34]);
  EXPECT_EQ(*skb_mac_header(c), src_bytes[0]);
  memset(c->data, 0, 100);
  EXPECT_TRUE(memcmp(skb->data, src_bytes, 100) == 0);
  EXPECT_EQ(skb_shinfo(skb)->data_ref, 1);
  EXPECT_FALSE(skb_cloned(skb));
  kfree_skb(c);
  kfree_skb(skb);
}

SELFTEST(skb_clone, realloc_headroom_and_copy_expand) {
  skb_shape s = {60, 1, {40}, 0, {}};
  page *pages[1];
  skb_fill_pattern(src_bytes, skb_shape_len(s));
  skbuff *skb = skb_build_shape(s, src_bytes, 48, pages);
  ASSERT_TRUE(skb);
  // Room enough: a private head and linear part sharing the fragments.
  skbuff *n = skb_realloc_headroom(skb, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(skb_headroom(n), 48u);
  EXPECT_TRUE(n->head != skb->head);
  EXPECT_TRUE(skb_shinfo(n)->frags[0].page_ref == pages[0]);
  EXPECT_EQ(page_count(pages[0]), 3);
  EXPECT_EQ(n->truesize - (u32)ksize(n->head) - SKB_HEAD_TRUESIZE, skb->data_len);
  EXPECT_TRUE(skb_bytes_are(n, src_bytes, skb_shape_len(s)));
  kfree_skb(n);
  // Short of room: a clone grown by the shortfall rounded up to 32.
  n = skb_realloc_headroom(skb, 48 + 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(skb_headroom(n), 48u + 32);
  EXPECT_TRUE(skb_bytes_are(n, src_bytes, skb_shape_len(s)));
  kfree_skb(n);
  // A smaller head room keeps only the last bytes of the old one.
  memset(skb->head, 0, 48);
  for (unsigned i = 0; i < 48; i++) skb->head[i] = (u8)(0x80 + i);
  n = skb_copy_expand(skb, 8, 4, gfp_kernel);
  ASSERT_TRUE(n);
  EXPECT_EQ(skb_headroom(n), 8u);
  EXPECT_FALSE(skb_is_nonlinear(n));
  for (unsigned i = 0; i < 8; i++) EXPECT_EQ(n->head[i], (u8)(0x80 + 40 + i));
  EXPECT_TRUE(skb_bytes_are(n, src_bytes, skb_shape_len(s)));
  kfree_skb(n);
  n = skb_copy(skb, gfp_kernel);
  ASSERT_TRUE(n);
  EXPECT_FALSE(skb_is_nonlinear(n));
  EXPECT_EQ(skb_headroom(n), 48u);
  EXPECT_TRUE(skb_bytes_are(n, src_bytes, skb_shape_len(s)));
  kfree_skb(n);
  kfree_skb(skb);
  EXPECT_EQ(page_count(pages[0]), 1);
  put_page(pages[0]);
}

SELFTEST(skb_clone, morph_and_share_check) {
  skbuff *a = alloc_skb(100, gfp_kernel), *b = alloc_skb(100, gfp_kernel);
  ASSERT_TRUE(a && b);
  memcpy(skb_put(a, 10), "0123456789", 10);
  skb_morph(b, a);
  EXPECT_TRUE(b->head == a->head);
  EXPECT_EQ(b->len, 10u);
  EXPECT_EQ(skb_shinfo(a)->data_ref, 2);
  kfree_skb(b);
  skb_get(a);
  skbuff *c = skb_share_check(a, gfp_kernel);
  ASSERT_TRUE(c && c != a);
  EXPECT_EQ(a->users, 1);
  kfree_skb(c);
  kfree_skb(a);
}

// ---------------------------------------------------------------------------
// Data operations over every shape.

SELFTEST(skb_data, copy_and_store_bits) {
  for (const skb_shape &s : skb_test_shapes) {
    unsigned len = skb_shape_len(s);
    skb_fill_pattern(src_bytes, len, s.linear);
    skbuff *skb = skb_build_shape(s, src_bytes);
    ASSERT_TRUE(skb);
    EXPECT_TRUE(skb_bytes_are(skb, src_bytes, len));
    // Every window, including ones that straddle pieces.
    for (unsigned off = 0; off < len; off += 3) {
      unsigned n = min(len - off, 11u);
      memset(out_bytes, 0, n);
      EXPECT_EQ(skb_copy_bits(skb, (int)off, out_bytes, (int)n), 0);
      EXPECT_TRUE(memcmp(out_bytes, src_bytes + off, n) == 0);
    }
    EXPECT_EQ(skb_copy_bits(skb, 0, out_bytes, (int)len), 0);
    EXPECT_EQ(skb_copy_bits(skb, 0, out_bytes, (int)len + 1), -EFAULT);
    EXPECT_EQ(skb_copy_bits(skb, 1, out_bytes, (int)len), -EFAULT);
    // A negative offset reaches into the head room.
    EXPECT_EQ(skb_copy_bits(skb, -4, out_bytes, 4), 0);
    EXPECT_EQ(out_bytes[0], 0xee);
    // Stores walk the same pieces.
    for (unsigned i = 0; i < len; i++) out_bytes[i] = (u8)~src_bytes[i];
    EXPECT_EQ(skb_store_bits(skb, 0, out_bytes, (int)len), 0);
    EXPECT_TRUE(skb_bytes_are(skb, out_bytes, len));
    EXPECT_EQ(skb_store_bits(skb, 1, out_bytes, (int)len), -EFAULT);
    kfree_skb(skb);
  }
}

SELFTEST(skb_data, to_sgvec_covers_pieces) {
  sg_entry sg[32];
  for (const skb_shape &s : skb_test_shapes) {
    unsigned len = skb_shape_len(s);
    skb_fill_pattern(src_bytes, len, 3);
    skbuff *skb = skb_build_shape(s, src_bytes);
    ASSERT_TRUE(skb);
    sg_init_table(sg, 32);
    int n = skb_to_sgvec(skb, sg, 1, (int)len - 1);
    unsigned pieces = (s.linear > 1 ? 1 : 0) + s.nfrags + s.nlist - (s.linear == 0 && s.frag[0] == 1 ? 1 : 0);
    EXPECT_EQ((unsigned)n, pieces);
    unsigned at = 1;
    bool same = true;
    for (int i = 0; i < n; i++) {
      same &= memcmp(sg_virt(&sg[i]), src_bytes + at, sg[i].length) == 0;
      at += sg[i].length;
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(at, len);
    EXPECT_TRUE(sg_is_last(&sg[n - 1]));
    kfree_skb(skb);
  }
}

SELFTEST(skb_data, boundaries) {
  skbuff *skb = alloc_skb(100, gfp_kernel);
  ASSERT_TRUE(skb);
  skb_reserve(skb, 20);
  skb_put(skb, 30);
  EXPECT_TRUE(skb_push(skb, 20) == skb->head);
  EXPECT_EQ(skb->len, 50u);
  EXPECT_TRUE(skb_pull(skb, 51) == nullptr);
  EXPECT_EQ(skb->len, 50u);
  EXPECT_TRUE(skb_pull(skb, 50) == skb->tail);
  EXPECT_EQ(skb->len, 0u);
  skb_push(skb, 10);
  skb_trim(skb, 4);
  EXPECT_EQ(skb->len, 4u);
  EXPECT_TRUE(skb->tail == skb->data + 4);
  kfree_skb(skb);
}

SELFTEST(skb_data, pskb_trim_cases) {
  const skb_shape s = {40, 3, {30, 50, 20}, 2, {20, 25}};
  unsigned len = skb_shape_len(s);
  // Inside the linear part, inside fragment 1, at a fragment's end, inside
  // the list, and inside the second list buffer.
  const unsigned cuts[] = {10, 40, 85, 120, 150, 175, len - 1};
  for (unsigned cut : cuts) {
    page *pages[3];
    skb_fill_pattern(src_bytes, len, cut);
    skbuff *skb = skb_build_shape(s, src_bytes, 32, pages);
    ASSERT_TRUE(skb);
    EXPECT_EQ(pskb_trim(skb, cut), 0);
    EXPECT_TRUE(skb_bytes_are(skb, src_bytes, cut));
    if (cut == 85) {
      EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2u);
      EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 30u);
      EXPECT_EQ(skb_shinfo(skb)->frags[1].size, 15u);
      EXPECT_TRUE(skb_shinfo(skb)->frag_list == nullptr);
      EXPECT_EQ(page_count(pages[2]), 1);
    }
    kfree_skb(skb);
    for (page *p : pages) {
      EXPECT_EQ(page_count(p), 1);
      put_page(p);
    }
  }
}

SELFTEST(skb_data, pull_tail_cases) {
  for (const skb_shape &s : skb_test_shapes) {
    unsigned len = skb_shape_len(s);
    const unsigned wants[] = {1, 20, len};
    for (unsigned want : wants) {
      if (want > len) continue;
      skb_fill_pattern(src_bytes, len, want);
      skbuff *skb = skb_build_shape(s, src_bytes);
      ASSERT_TRUE(skb);
      EXPECT_TRUE(pskb_may_pull(skb, want));
      EXPECT_TRUE(skb_headlen(skb) >= want);
      EXPECT_TRUE(skb_bytes_are(skb, src_bytes, len));
      EXPECT_FALSE(pskb_may_pull(skb, len + 1));
      kfree_skb(skb);
    }
  }
  // More than the tail room: the area grows with 128 bytes to spare.
  skb_shape s = {40, 1, {600}, 0, {}};
  skb_fill_pattern(src_bytes, 640, 9);
  skbuff *skb = skb_build_shape(s, src_bytes, 0);
  ASSERT_TRUE(skb);
  ASSERT_TRUE(__pskb_pull_tail(skb, 600) != nullptr);
  EXPECT_TRUE(skb->end - skb->tail >= 128);
  EXPECT_FALSE(skb_is_nonlinear(skb));
  EXPECT_TRUE(skb_bytes_are(skb, src_bytes, 640));
  kfree_skb(skb);
}

SELFTEST(skb_data, pad_writable_cow) {
  skb_shape s = {40, 2, {30, 50}, 1, {20}};
  unsigned len = skb_shape_len(s);
  skb_fill_pattern(src_bytes, len, 1);
  skbuff *skb = skb_build_shape(s, src_bytes);
  ASSERT_TRUE(skb);
  ASSERT_TRUE(skb_pad(skb, 64) == 0);
  EXPECT_FALSE(skb_is_nonlinear(skb));
  EXPECT_TRUE(memchr_inv(skb->data + len, 0, 64) == nullptr);
  EXPECT_TRUE(skb_bytes_are(skb, src_bytes, len));
  // A clone is made private before it is written.
  skbuff *c = skb_clone(skb, gfp_kernel);
  ASSERT_TRUE(c);
  EXPECT_EQ(skb_ensure_writable(c, 30), 0);
  EXPECT_TRUE(c->head != skb->head);
  EXPECT_EQ(skb_ensure_writable(c, (int)len + 1), -ENOMEM);
  kfree_skb(c);
  kfree_skb(skb);
  // A chain for a cipher: every buffer private, the trailer with room.
  skb = skb_build_shape(s, src_bytes);
  ASSERT_TRUE(skb);
  skbuff *trailer = nullptr;
  EXPECT_EQ(skb_cow_data(skb, 16, &trailer), 2);
  EXPECT_TRUE(trailer == skb_shinfo(skb)->frag_list);
  EXPECT_TRUE(skb_tailroom(trailer) >= 16);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0u);
  EXPECT_TRUE(skb_bytes_are(skb, src_bytes, len));
  kfree_skb(skb);
}

SELFTEST(skb_data, split_at_every_kind_of_point) {
  const skb_shape s = {40, 3, {30, 50, 20}, 0, {}};
  unsigned len = skb_shape_len(s);
  static const unsigned points[] = {10, 40, 55, 70, 139};
  for (unsigned n : points) {
    skb_fill_pattern(src_bytes, len, n);
    skbuff *skb = skb_build_shape(s, src_bytes);
    skbuff *second = alloc_skb(len, gfp_kernel);
    ASSERT_TRUE(skb && second);
    skb_split(skb, second, n);
    EXPECT_TRUE(skb_bytes_are(skb, src_bytes, n));
    EXPECT_TRUE(skb_bytes_are(second, src_bytes + n, len - n));
    kfree_skb(skb);
    kfree_skb(second);
  }
}

namespace {
// A fully paged buffer of `n` one-page fragments of `size` bytes.
skbuff *paged(unsigned n, unsigned size) {
  skb_shape s = {0, n, {}, 0, {}};
  for (unsigned i = 0; i < n; i++) s.frag[i] = size;
  skb_fill_pattern(src_bytes, n * size, n);
  return skb_build_shape(s, src_bytes);
}
}  // namespace

SELFTEST(skb_data, frags_shift_and_coalesce_limits) {
  // Three fragments into a target holding sixteen: refused, nothing moved.
  skbuff *tgt = paged(16, 10), *skb = paged(3, 10);
  ASSERT_TRUE(tgt && skb);
  EXPECT_EQ(skb_frags_shift(tgt, skb, 30), 0);
  EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 16u);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 3u);
  EXPECT_EQ(skb->len, 30u);
  // A fragment and a half would need an 18th slot; one fragment fits.
  EXPECT_EQ(skb_frags_shift(tgt, skb, 15), 0);
  EXPECT_EQ(skb_frags_shift(tgt, skb, 10), 10);
  EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 17u);
  EXPECT_EQ(skb->len, 20u);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2u);
  EXPECT_EQ(tgt->len, 170u);
  kfree_skb(tgt);
  kfree_skb(skb);
  // A split fragment: both buffers hold a reference on its page.
  tgt = paged(2, 10);
  skb = paged(3, 10);
  ASSERT_TRUE(tgt && skb);
  page *split = skb_shinfo(skb)->frags[1].page_ref;
  EXPECT_EQ(skb_frags_shift(tgt, skb, 15), 15);
  EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 4u);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2u);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 5u);
  EXPECT_EQ(page_count(split), 2);
  EXPECT_EQ(skb->len + tgt->len, 50u);
  kfree_skb(tgt);
  kfree_skb(skb);

  // 10 + 7 fragments: a linear part of `from` needs an 18th slot.
  tgt = paged(10, 10);
  skbuff *from = __netdev_alloc_skb(nullptr, 64, gfp_atomic);
  ASSERT_TRUE(tgt && from);
  memset(skb_put(from, 20), 0x5a, 20);
  for (int i = 0; i < 7; i++) {
    page *p = alloc_page(gfp_kernel);
    ASSERT_TRUE(p);
    skb_add_rx_frag(from, i, p, 0, 10, PAGE_SIZE);
  }
  bool stolen;
  int delta;
  EXPECT_FALSE(skb_try_coalesce(tgt, from, &stolen, &delta));
  kfree_skb(from);
  from = paged(7, 10);
  ASSERT_TRUE(from);
  u32 to_len = tgt->len;
  EXPECT_TRUE(skb_try_coalesce(tgt, from, &stolen, &delta));
  EXPECT_FALSE(stolen);
  EXPECT_EQ(skb_shinfo(tgt)->nr_frags, 17u);
  EXPECT_EQ(tgt->len, to_len + 70);
  kfree_skb_partial(from, stolen);
  kfree_skb(tgt);

  // A piece that continues the last fragment extends it even when full.
  skb = paged(17, 10);
  ASSERT_TRUE(skb);
  skb_frag *last = &skb_shinfo(skb)->frags[16];
  EXPECT_EQ(skb_append_pagefrags(skb, last->page_ref, last->page_offset + last->size, 5), 0);
  EXPECT_EQ(last->size, 15u);
  page *other = alloc_page(gfp_kernel);
  ASSERT_TRUE(other);
  EXPECT_EQ(skb_append_pagefrags(skb, other, 0, 5), -EMSGSIZE);
  put_page(other);
  kfree_skb(skb);
}

SELFTEST(skb_data, coalesce_steals_fragment_head) {
  skbuff *to = alloc_skb(32, gfp_kernel);
  skbuff *from = __netdev_alloc_skb(nullptr, 200, gfp_atomic);
  ASSERT_TRUE(to && from);
  memset(skb_put(to, 32), 1, 32);
  skb_fill_pattern(src_bytes, 200, 4);
  memcpy(skb_put(from, 200), src_bytes, 200);
  bool stolen;
  int delta;
  ASSERT_TRUE(skb_try_coalesce(to, from, &stolen, &delta));
  EXPECT_TRUE(stolen);
  EXPECT_EQ(delta, (int)(from->truesize - SKB_HEAD_TRUESIZE));
  EXPECT_EQ(to->len, 232u);
  kfree_skb_partial(from, stolen);
  EXPECT_EQ(skb_copy_bits(to, 32, out_bytes, 200), 0);
  EXPECT_TRUE(memcmp(out_bytes, src_bytes, 200) == 0);
  kfree_skb(to);
}

SELFTEST(skb_data, zerocopy_references_pages) {
  skbuff *from = __netdev_alloc_skb(nullptr, 300, gfp_atomic);
  ASSERT_TRUE(from);
  skb_fill_pattern(src_bytes, 400, 6);
  memcpy(skb_put(from, 300), src_bytes, 300);
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(p);
  memcpy(page_address(p), src_bytes + 300, 100);
  skb_add_rx_frag(from, 0, p, 0, 100, PAGE_SIZE);
  EXPECT_EQ(skb_zerocopy_headlen(from), 0u);
  skbuff *to = alloc_skb(0, gfp_kernel);
  ASSERT_TRUE(to);
  EXPECT_EQ(skb_zerocopy(to, from, 400, 0), 0);
  EXPECT_EQ(skb_shinfo(to)->nr_frags, 2u);
  EXPECT_TRUE(skb_bytes_are(to, src_bytes, 400));
  kfree_skb(from);
  EXPECT_TRUE(skb_bytes_are(to, src_bytes, 400));
  kfree_skb(to);
}

// ---------------------------------------------------------------------------
// The sequential reader and text search.

namespace {

struct naive_conf {
  textsearch_config base;
  unsigned len;
  u8 pat[16];
};

textsearch_config *naive_init(const void *pattern, unsigned len, gfp_t gfp, int) {
  auto *c = (naive_conf *)kzalloc(sizeof(naive_conf), gfp);
  if (!c) return nullptr;
  c->len = len;
  memcpy(c->pat, pattern, len);
  return &c->base;
}

// Matches across block boundaries by keeping the partial match.
unsigned naive_find(textsearch_config *conf, textsearch_state *state) {
  auto *c = (naive_conf *)conf;
  const u8 *text;
  unsigned consumed = state->offset, matched = 0, pos = consumed;
  for (;;) {
    unsigned n = conf->get_next_block(consumed, &text, conf, state);
    if (!n) return UINT_MAX_NO_MATCH;
    for (unsigned i = 0; i < n; i++, pos++) {
      while (matched && text[i] != c->pat[matched]) matched = 0;
      if (text[i] == c->pat[matched] && ++matched == c->len) {
        state->offset = pos + 1;
        return pos + 1 - c->len;
      }
    }
    consumed += n;
  }
}

void *naive_pattern(textsearch_config *conf) { return ((naive_conf *)conf)->pat; }
unsigned naive_pattern_len(textsearch_config *conf) { return ((naive_conf *)conf)->len; }

textsearch_ops naive_ops = {
    .name = "skbtest",
    .init = naive_init,
    .find = naive_find,
    .destroy = nullptr,
    .get_pattern = naive_pattern,
    .get_pattern_len = naive_pattern_len,
    .owner = nullptr,
    .list = {},
};

}  // namespace

SELFTEST(skb_data, seq_read_and_find_text_straddle) {
  const skb_shape s = {8, 2, {5, 5}, 1, {12}};
  unsigned len = skb_shape_len(s);
  memset(src_bytes, '.', len);
  // "needle-pattern" starts 3 bytes before the end of the linear part and
  // runs through both fragments into the list buffer.
  memcpy(src_bytes + 5, "needle-pattern", 14);
  skbuff *skb = skb_build_shape(s, src_bytes);
  ASSERT_TRUE(skb);
  skb_seq_state st;
  skb_prepare_seq_read(skb, 0, len, &st);
  unsigned consumed = 0, pieces = 0;
  const u8 *d;
  bool same = true;
  for (unsigned n; (n = skb_seq_read(consumed, &d, &st)) != 0; consumed += n, pieces++)
    same &= memcmp(d, src_bytes + consumed, n) == 0;
  EXPECT_TRUE(same);
  EXPECT_EQ(consumed, len);
  EXPECT_EQ(pieces, 4u);
  ASSERT_TRUE(textsearch_register(&naive_ops) == 0);
  textsearch_config *conf = textsearch_prepare("skbtest", "needle-pattern", 14, gfp_kernel, 0);
  ASSERT_TRUE(conf && !((unsigned long)conf > ~4095ul));
  EXPECT_EQ(skb_find_text(skb, 0, len, conf), 5u);
  EXPECT_EQ(skb_find_text(skb, 2, len, conf), 3u);
  EXPECT_EQ(skb_find_text(skb, 6, len, conf), UINT_MAX_NO_MATCH);
  textsearch_destroy(conf);
  EXPECT_TRUE(textsearch_unregister(&naive_ops) == 0);
  kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// Overrunning the area stops the system; each runs in its own boot.

SELFTEST(skb_death, put_past_end) {
  if (!selftest_named("skb_death.put_past_end")) SELFTEST_SKIP("ends the boot; name it to run it");
  skbuff *skb = alloc_skb(100, gfp_kernel);
  skb_put(skb, (unsigned)skb_tailroom(skb) - 1);
  printk("# skb len before %u\n", skb->len);
  skb_put(skb, 2);
  EXPECT_TRUE(false);
}

SELFTEST(skb_death, push_below_head) {
  if (!selftest_named("skb_death.push_below_head")) SELFTEST_SKIP("ends the boot; name it to run it");
  skbuff *skb = alloc_skb(100, gfp_kernel);
  skb_reserve(skb, 3);
  skb_push(skb, 4);
  EXPECT_TRUE(false);
}

SELFTEST(skb_alloc, raw_fragments_for_build_skb) {
  // A driver's own areas: raw fragments wrapped by build_skb.
  for (int napi = 0; napi < 2; napi++) {
    unsigned size = SKB_DATA_ALIGN(1600 + SKB_SHINFO_SIZE);
    void *area = napi ? napi_alloc_frag(size) : netdev_alloc_frag(size);
    ASSERT_TRUE(area);
    page *p = virt_to_head_page(area);
    int before = page_count(p);
    skbuff *skb = build_skb(area, size);
    ASSERT_TRUE(skb);
    EXPECT_EQ(skb->head_frag, 1u);
    EXPECT_EQ(skb_tailroom(skb), 1600 + (int)(size - 1600 - SKB_SHINFO_SIZE));
    memset(skb_put(skb, 1600), 7, 1600);
    consume_skb(skb);
    EXPECT_EQ(page_count(p), before - 1);
  }
}

SELFTEST(skb_data, rx_frag_growth_and_lists) {
  skbuff *skb = alloc_skb(64, gfp_kernel);
  page *p = alloc_page(gfp_kernel);
  ASSERT_TRUE(skb && p);
  u32 t0 = skb->truesize;
  skb_add_rx_frag(skb, 0, p, 0, 100, 2048);
  skb_coalesce_rx_frag(skb, 0, 50, 1024);
  EXPECT_EQ(skb->len, 150u);
  EXPECT_EQ(skb->data_len, 150u);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].size, 150u);
  EXPECT_EQ(skb->truesize, t0 + 3072);
  // pskb_put on a list buffer grows the root's paged length too.
  skbuff *l = alloc_skb(64, gfp_kernel);
  ASSERT_TRUE(l);
  skb_shinfo(skb)->frag_list = l;
  memset(pskb_put(skb, l, 10), 3, 10);
  EXPECT_EQ(skb->len, 160u);
  EXPECT_EQ(skb->data_len, 160u);
  EXPECT_EQ(l->len, 10u);
  kfree_skb(skb);
  // A chain through next frees every buffer.
  skbuff *a = alloc_skb(8, gfp_kernel), *b = alloc_skb(8, gfp_kernel);
  ASSERT_TRUE(a && b);
  a->next = b;
  kfree_skb_list(a);
}

SELFTEST(skb_death, expand_head_with_two_users) {
  if (!selftest_named("skb_death.expand_head_with_two_users")) SELFTEST_SKIP("ends the boot; name it to run it");
  skbuff *skb = alloc_skb(100, gfp_kernel);
  skb_get(skb);
  printk("# expanding a buffer with two users\n");
  (void)pskb_expand_head(skb, 0, 0, gfp_kernel);
  EXPECT_TRUE(false);
}
