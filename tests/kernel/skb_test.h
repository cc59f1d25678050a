// Building packet buffers of a chosen shape for the self-tests: a linear
// part, page fragments and a fragment list, over a flat run of bytes.
#pragma once
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/skbuff.h>
#include <veska/string.h>

struct skb_shape {
  unsigned linear;
  unsigned nfrags;
  unsigned frag[MAX_SKB_FRAGS];
  unsigned nlist;
  unsigned list[4];
};

static inline unsigned skb_shape_len(const skb_shape &s) {
  unsigned n = s.linear;
  for (unsigned i = 0; i < s.nfrags; i++) n += s.frag[i];
  for (unsigned i = 0; i < s.nlist; i++) n += s.list[i];
  return n;
}

// Fragment pages are fresh pages; each fragment sits 100 bytes into its
// page. `pages`, when given, receives each page with one extra reference
// that the caller drops (put_page) once it checked the count.
static inline skbuff *skb_build_shape(const skb_shape &s, const u8 *bytes, unsigned headroom = 32,
                                      page **pages = nullptr) {
  skbuff *skb = alloc_skb(headroom + s.linear + 16, gfp_kernel);
  if (!skb) return nullptr;
  skb_reserve(skb, (int)headroom);
  memset(skb->head, 0xee, headroom);
  memcpy(skb_put(skb, s.linear), bytes, s.linear);
  bytes += s.linear;
  for (unsigned i = 0; i < s.nfrags; i++) {
    page *p = alloc_page(gfp_kernel);
    if (!p) {
      kfree_skb(skb);
      return nullptr;
    }
    memcpy((u8 *)page_address(p) + 100, bytes, s.frag[i]);
    bytes += s.frag[i];
    if (pages) {
      get_page(p);
      pages[i] = p;
    }
    skb_add_rx_frag(skb, (int)i, p, 100, (int)s.frag[i], PAGE_SIZE);
  }
  skbuff **link = &skb_shinfo(skb)->frag_list;
  for (unsigned i = 0; i < s.nlist; i++) {
    skbuff *l = alloc_skb(s.list[i] + 16, gfp_kernel);
    if (!l) {
      kfree_skb(skb);
      return nullptr;
    }
    memcpy(skb_put(l, s.list[i]), bytes, s.list[i]);
    bytes += s.list[i];
    *link = l;
    link = &l->next;
    skb->len += s.list[i];
    skb->data_len += s.list[i];
    skb->truesize += l->truesize;
  }
  return skb;
}

// Whether the packet's bytes are exactly `want`.
static inline bool skb_bytes_are(const skbuff *skb, const u8 *want, unsigned n) {
  if (skb->len != n) return false;
  static u8 flat[8192];
  if (n > sizeof(flat) || skb_copy_bits(skb, 0, flat, (int)n)) return false;
  return memcmp(flat, want, n) == 0;
}

// A counting byte pattern that differs from its own shifted copies.
static inline void skb_fill_pattern(u8 *p, unsigned n, unsigned seed = 0) {
  for (unsigned i = 0; i < n; i++) p[i] = (u8)(i * 7 + seed + (i >> 8));
}

// The shapes every ranged operation runs over.
static const skb_shape skb_test_shapes[] = {
    {100, 0, {}, 0, {}},
    {40, 2, {30, 50}, 0, {}},
    {40, 2, {30, 50}, 2, {20, 25}},
    {0, 3, {10, 20, 30}, 0, {}},
    {8, 1, {5}, 1, {7}},
};
