// Packet buffers: the head caches, the receive page-fragment caches, every
// path that makes or frees a buffer, and clones, copies and head
// reallocation, which keep data_ref, fclone_refs and the fragment page
// references balanced so that the release path frees each piece once.
#include <veska/inet.h>
#include <veska/netfilter.h>
#include <veska/sock.h>
#include <veska/xfrm.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/page-flags.h>
#include <veska/pagemap.h>
#include <veska/preempt.h>
#include <veska/dst.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/tso.h>

// The security path's release, reached only while one is attached to a buffer.
static void secpath_free(void *sp) { __secpath_destroy((secpath *)sp); }

int memalloc_socks;
int sysctl_max_skb_frags = MAX_SKB_FRAGS;
page_frag_cache napi_alloc_cache;

namespace {

kmem_cache *skbuff_head_cache;
kmem_cache *skbuff_fclone_cache;
page_frag_cache netdev_alloc_cache;

// Small fixed-size blocks of the head are cleared and copied by words: a
// call to the general routines costs more than the copy itself.
template <size_t N> inline void zero_words(void *dst) {
  static_assert(N % 4 == 0);
  u32 *d = (u32 *)dst;
#pragma clang loop unroll(full)
  for (size_t i = 0; i < N / 4; i++) d[i] = 0;
}
template <size_t N> inline void copy_words(void *dst, const void *src) {
  static_assert(N % 4 == 0);
  u32 *d = (u32 *)dst;
  const u32 *s = (const u32 *)src;
#pragma clang loop unroll(full)
  for (size_t i = 0; i < N / 4; i++) d[i] = s[i];
}
constexpr size_t HEADER_BLOCK = __builtin_offsetof(skbuff, headers_end) - __builtin_offsetof(skbuff, headers_start);
// The byte of flag bits after queue_index (cloned, header_only_ref,
// fclone_state, peeked, head_frag, more_to_send, from the top bit down):
// read once by the release, written whole by a clone.
constexpr size_t FLAGS_BYTE = __builtin_offsetof(skbuff, pad_before_headers) - 1;
static_assert(FLAGS_BYTE == __builtin_offsetof(skbuff, queue_index) + 2);
constexpr u8 FLAG_CLONED = 0x80, FLAG_HEADER_ONLY_REF = 0x40, FLAG_FCLONE_MASK = 0x30, FLAG_HEAD_FRAG = 0x04;
constexpr unsigned FCLONE_SHIFT = 4;

// Plain heads freed lately, handed out again before the slab is asked: the
// forwarding path frees a head on each transmit reclaim and takes one on
// each receive, and the stack spares both the slab's page look-up and
// checks. The heads stay allocated objects of "skbuff_head_cache" while
// they wait here; the stack only bounds how many of them wait. One
// processor: masking interrupts guards it, for frees from interrupt
// handlers too.
//
// The slab hands an object of a slab made of reserve pages only to a
// caller that may use the reserves. Such a head must not wait here for any
// caller: the heads taken from reserve slabs are counted, and while any is
// out, the stack's limit is 0, so that every free takes the slow way, which
// looks at the head's slab and gives a reserve one back to the slab.
constexpr unsigned FREED_HEADS_MAX = 32;
struct freed_head_stack {
  unsigned count;
  unsigned limit;              // FREED_HEADS_MAX, or 0 while reserve heads are out
  unsigned reserve_heads_out;  // heads of reserve slabs given out
  skbuff *heads[FREED_HEADS_MAX];
};
freed_head_stack freed_heads = {0, FREED_HEADS_MAX, 0, {}};

inline bool head_on_reserve_slab(const skbuff *skb) {
  return page_flag_test(virt_to_head_page(skb), PG_slab_pfmemalloc);
}

noinline skbuff *head_alloc_slab(gfp_t flags) {
  skbuff *skb = (skbuff *)kmem_cache_alloc(skbuff_head_cache, flags);
  if (skb && unlikely(head_on_reserve_slab(skb))) {
    irq_save_guard g;
    freed_heads.reserve_heads_out++;
    freed_heads.limit = 0;
  }
  return skb;
}

noinline void head_free_slow(skbuff *skb) {
  {
    irq_save_guard g;
    if (!freed_heads.reserve_heads_out || !head_on_reserve_slab(skb)) {
      unsigned n = freed_heads.count;
      if (n < FREED_HEADS_MAX) {
        freed_heads.heads[n] = skb;
        freed_heads.count = n + 1;
        return;
      }
    } else if (--freed_heads.reserve_heads_out == 0) {
      freed_heads.limit = FREED_HEADS_MAX;
    }
  }
  kmem_cache_free(skbuff_head_cache, skb);
}

__always_inline skbuff *head_alloc(gfp_t flags) {
  unsigned long irq = arch_local_irq_save();
  unsigned n = freed_heads.count;
  if (likely(n)) {
    skbuff *skb = freed_heads.heads[n - 1];
    freed_heads.count = n - 1;
    arch_local_irq_restore(irq);
    return skb;
  }
  arch_local_irq_restore(irq);
  return head_alloc_slab(flags);
}

// The head onto the freed-head stack, or false when the stack is full or
// reserve heads are out (then head_free_slow decides).
__always_inline bool head_free_fast(skbuff *skb) {
  unsigned long irq = arch_local_irq_save();
  unsigned n = freed_heads.count;
  // A waiting head has no user: a second kfree_skb of it (a caller's
  // fault) drops the count below 0 instead of giving the head out twice.
  skb->users = 0;
  if (likely(n < freed_heads.limit)) {
    freed_heads.heads[n] = skb;
    freed_heads.count = n + 1;
    arch_local_irq_restore(irq);
    return true;
  }
  arch_local_irq_restore(irq);
  return false;
}

__always_inline void head_free(skbuff *skb) {
  if (!head_free_fast(skb)) head_free_slow(skb);
}

inline bool page_from_reserve(const page *p) { return compound_head(const_cast<page *>(p))->index == ~0ul; }

// The data area: first without the reserves, then, when the caller may use
// them, with its own flags; *reserve tells which.
void *kmalloc_reserve(unsigned size, gfp_t flags, bool *reserve) {
  void *obj = kmalloc(size, flags | gfp_nomemalloc | gfp_nowarn);
  *reserve = false;
  if (obj || !gfp_may_use_reserves(flags)) return obj;
  obj = kmalloc(size, flags);
  *reserve = obj != nullptr;
  return obj;
}

// A head around an area of `size` bytes (shared block included), its data
// `headroom` bytes in. The shared block is written first: its stores go
// through a byte pointer, which may alias the head, so the head's fields
// written after the clearing are known to be zero and set without a load.
__always_inline void skb_init_head(skbuff *skb, u8 *data, unsigned size, unsigned headroom = 0) {
  skb_shared_block *sh = (skb_shared_block *)(data + size - SKB_SHINFO_SIZE);
  zero_words<__builtin_offsetof(skb_shared_block, data_ref)>(sh);
  sh->data_ref = 1;
  sh->destructor_arg = nullptr;
  zero_words<__builtin_offsetof(skbuff, tail)>(skb);
  skb->truesize = size + SKB_HEAD_TRUESIZE;
  skb->users = 1;
  skb->head = data;
  skb->data = skb->tail = data + headroom;
  skb->end = (u8 *)sh;
  skb->mac_header = skb->transport_header = 0xffff;
}

void put_counted(void *obj, void (*last)(void *)) {
  if (!obj) return;
  if (__atomic_sub_fetch((int *)obj, 1, __ATOMIC_ACQ_REL) == 0 && last) last(obj);
}
void get_counted(void *obj) {
  if (obj) __atomic_fetch_add((int *)obj, 1, __ATOMIC_RELAXED);
}
void bridge_info_free(void *obj) { kfree(obj); }

// Most buffers carry none of this state: one test for all of it, inline;
// the release of what a buffer does carry is out of line.
inline bool skb_has_head_state(const skbuff *skb) {
  return skb->route_ref | (uintptr_t)skb->security_path | (uintptr_t)skb->destructor | (uintptr_t)skb->conntrack |
         (uintptr_t)skb->bridge_info;
}

noinline void skb_release_head_state_slow(skbuff *skb) {
  skb_dst_drop(skb);
  put_counted(skb->security_path, secpath_free);
  skb->security_path = nullptr;
  if (skb->destructor) {
    WARN_ON(in_irq());
    skb->destructor(skb);
  }
  put_counted(skb->conntrack, nf_conntrack_destroy);
  skb->conntrack = nullptr;
  put_counted(skb->bridge_info, bridge_info_free);
  skb->bridge_info = nullptr;
}

__always_inline void skb_release_head_state(skbuff *skb) {
  if (unlikely(skb_has_head_state(skb))) skb_release_head_state_slow(skb);
}

inline void skb_free_head(skbuff *skb) {
  if (skb->head_frag) __free_page_frag(skb->head);
  else kfree(skb->head);
}

// What an area holds besides its linear bytes: page fragments, lent user
// pages and a list of further buffers, each released here.
noinline void skb_release_data_rest(skb_shared_block *sh) {
  for (unsigned i = 0; i < sh->nr_frags; i++) put_page(sh->frags[i].page_ref);
  if (sh->tx_flags & SKBTX_DEV_ZEROCOPY) {
    ubuf_info *u = (ubuf_info *)sh->destructor_arg;
    if (u->callback) u->callback(u, true);
  }
  if (sh->frag_list) kfree_skb_list(sh->frag_list);
}

__always_inline void skb_release_data(skbuff *skb) {
  skb_shared_block *sh = skb_shinfo(skb);
  if (skb->cloned) {
    int sub = skb->header_only_ref ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
    if ((__atomic_sub_fetch(&sh->data_ref, sub, __ATOMIC_ACQ_REL) & SKB_DATAREF_MASK) != 0) return;
  }
  // One test for the three: a plain linear area has none.
  if (unlikely(sh->nr_frags | (sh->tx_flags & SKBTX_DEV_ZEROCOPY) | (uintptr_t)sh->frag_list))
    skb_release_data_rest(sh);
  skb_free_head(skb);
}

inline unsigned fclone_of(u8 flags_byte) { return (flags_byte & FLAG_FCLONE_MASK) >> FCLONE_SHIFT; }

// The head goes back by its fast-clone state, read by the caller.
__always_inline void kfree_skbmem(skbuff *skb, unsigned fclone_state) {
  switch (fclone_state) {
    case SKB_FCLONE_UNAVAILABLE:
      head_free(skb);
      return;
    case SKB_FCLONE_ORIG: {
      skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
      // Alone in the pair: no atomic operation needed.
      if (__atomic_load_n(&fc->fclone_refs, __ATOMIC_RELAXED) == 1 ||
          __atomic_sub_fetch(&fc->fclone_refs, 1, __ATOMIC_ACQ_REL) == 0)
        kmem_cache_free(skbuff_fclone_cache, fc);
      return;
    }
    default: {
      skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb2);
      if (__atomic_sub_fetch(&fc->fclone_refs, 1, __ATOMIC_ACQ_REL) == 0) kmem_cache_free(skbuff_fclone_cache, fc);
      return;
    }
  }
}

__always_inline void skb_release_all(skbuff *skb) {
  skb_release_head_state(skb);
  if (skb->head) skb_release_data(skb);
}

}  // namespace



void skb_init() {
  skbuff_head_cache = kmem_cache_create("skbuff_head_cache", sizeof(skbuff), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                        nullptr);
  skbuff_fclone_cache = kmem_cache_create("skbuff_fclone_cache", sizeof(skb_fclone_pair), 0,
                                          SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
}


skbuff *__alloc_skb(unsigned size, gfp_t flags, int alloc_flags, int node) {
  bool fclone = alloc_flags & SKB_ALLOC_FCLONE;
  if ((alloc_flags & SKB_ALLOC_RX) && memalloc_socks > 0) flags |= gfp_memalloc;
  skbuff *skb = fclone ? (skbuff *)kmem_cache_alloc(skbuff_fclone_cache, flags & ~gfp_dma) : head_alloc(flags & ~gfp_dma);
  if (!skb) return nullptr;
  bool reserve;
  unsigned area = SKB_DATA_ALIGN(size) + SKB_SHINFO_SIZE;
  u8 *data = (u8 *)kmalloc_reserve(area, flags, &reserve);
  if (!data) {
    if (fclone) kmem_cache_free(skbuff_fclone_cache, skb);
    else head_free(skb);
    return nullptr;
  }
  // The whole block is the buffer's, known from the request's size.
  skb_init_head(skb, data, (unsigned)kmalloc_block_size(area));
  skb->from_reserve = reserve;
  if (fclone) {
    skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
    skb->fclone_state = SKB_FCLONE_ORIG;
    fc->fclone_refs = 1;
    fc->skb2.fclone_state = SKB_FCLONE_CLONE;
    fc->skb2.from_reserve = reserve;
  }
  return skb;
}

namespace {

__always_inline skbuff *build_skb_around(skbuff *skb, void *data, unsigned frag_size, unsigned size) {
  skb_init_head(skb, (u8 *)data, size);
  if (frag_size) {
    skb->head_frag = 1;
    // virt_to_head_page gives the head page already; the flag is clear in a
    // fresh head, so it is set without a branch.
    skb->from_reserve = virt_to_head_page(data)->index == ~0ul;
  }
  return skb;
}

// An area from kmalloc (its size asked of the allocator), or no freed head
// waiting: out of line, so that the usual build makes no call.
noinline skbuff *build_skb_slow(void *data, unsigned frag_size) {
  unsigned size = frag_size ? frag_size : (unsigned)ksize(data);
  skbuff *skb = head_alloc(gfp_atomic);
  if (!skb) return nullptr;
  return build_skb_around(skb, data, frag_size, size);
}

}  // namespace

skbuff *build_skb(void *data, unsigned frag_size) {
  if (unlikely(!frag_size)) [[clang::musttail]] return build_skb_slow(data, frag_size);
  unsigned long irq = arch_local_irq_save();
  unsigned n = freed_heads.count;
  if (unlikely(!n)) {
    arch_local_irq_restore(irq);
    [[clang::musttail]] return build_skb_slow(data, frag_size);
  }
  skbuff *skb = freed_heads.heads[n - 1];
  freed_heads.count = n - 1;
  arch_local_irq_restore(irq);
  return build_skb_around(skb, data, frag_size, frag_size);
}

namespace {

// A buffer too large for a fragment, or one that may sleep or needs DMA
// memory, comes from the general allocator.
noinline skbuff *alloc_rx_skb_head(unsigned length, unsigned headroom, gfp_t flags) {
  skbuff *skb = __alloc_skb(length, flags, SKB_ALLOC_RX, -1);
  if (skb) skb_reserve(skb, (int)headroom);
  return skb;
}

// Built into each caller: the fragment cache and the headroom are
// constants there. The fragment and the head are taken under one mask of
// interrupts: the device cache needs it, and so does the stack of heads.
__always_inline skbuff *alloc_rx_skb(page_frag_cache *nc, unsigned length, unsigned headroom, gfp_t flags) {
  length += headroom;
  if (unlikely(length > PAGE_SIZE - SKB_SHINFO_SIZE || (flags & (gfp_direct_reclaim | gfp_dma))))
    return alloc_rx_skb_head(length, headroom, flags);
  unsigned size = SKB_DATA_ALIGN(length + SKB_SHINFO_SIZE);
  if (memalloc_socks > 0) flags |= gfp_memalloc;
  skbuff *skb = nullptr;
  unsigned long irq = arch_local_irq_save();
  void *data = __alloc_page_frag(nc, size, flags);
  bool reserve = nc->pfmemalloc;
  unsigned n = freed_heads.count;
  if (likely(data && n)) {
    skb = freed_heads.heads[n - 1];
    freed_heads.count = n - 1;
  }
  arch_local_irq_restore(irq);
  if (unlikely(!skb)) {
    if (!data) return nullptr;
    skb = head_alloc_slab(flags & ~gfp_dma);
    if (!skb) {
      __free_page_frag(data);
      return nullptr;
    }
  }
  skb_init_head(skb, (u8 *)data, size, headroom);
  skb->head_frag = 1;
  skb->from_reserve = reserve;
  return skb;
}

}  // namespace

skbuff *__netdev_alloc_skb(net_device *dev, unsigned length, gfp_t flags) {
  skbuff *skb = alloc_rx_skb(&netdev_alloc_cache, length, NET_SKB_PAD, flags);
  if (skb) skb->dev = dev;
  return skb;
}

skbuff *__netdev_alloc_skb_ip_align(net_device *dev, unsigned length, gfp_t flags) {
  skbuff *skb = __netdev_alloc_skb(dev, length + NET_IP_ALIGN, flags);
  // A switch header in front of the frame already aligns what follows.
  if (skb && !(dev && (dev->priv_flags & IFF_NO_IP_ALIGN))) skb_reserve(skb, NET_IP_ALIGN);
  return skb;
}

skbuff *__napi_alloc_skb(napi_context *napi, unsigned length, gfp_t flags) {
  // Only the receive soft interrupt carves from the polling cache.
  skbuff *skb = alloc_rx_skb(&napi_alloc_cache, length, NET_SKB_PAD + NET_IP_ALIGN, flags);
  if (skb && napi) skb->dev = napi->dev;
  return skb;
}

void *netdev_alloc_frag(unsigned size) {
  irq_save_guard g;
  return __alloc_page_frag(&netdev_alloc_cache, size, gfp_atomic | gfp_cold);
}

void *napi_alloc_frag(unsigned size) { return __alloc_page_frag(&napi_alloc_cache, size, gfp_atomic | gfp_cold); }

namespace {

// The head's flags: one that may sleep tries harder.
inline gfp_t frags_head_flags(gfp_t flags) { return gfpflags_allow_blocking(flags) ? flags | gfp_repeat : flags; }

noinline skbuff *alloc_skb_with_pages(unsigned long header_len, unsigned long data_len, int max_page_order,
                                      int *errcode, gfp_t flags) {
  unsigned long npages = (data_len + SKB_PAGE_BYTES - 1) / SKB_PAGE_BYTES;
  *errcode = -EMSGSIZE;
  if (npages > MAX_SKB_FRAGS) return nullptr;
  *errcode = -ENOBUFS;
  skbuff *skb = __alloc_skb((unsigned)header_len, frags_head_flags(flags), 0, -1);
  if (!skb) return nullptr;
  skb->truesize += (u32)(npages * SKB_PAGE_BYTES);
  bool high_ok = true;
  for (int i = 0; npages > 0; i++) {
    int order = max_page_order;
    page *pg = nullptr;
    for (; high_ok && order > 0; order--) {
      if (npages < (1ul << order)) continue;
      pg = alloc_pages((flags & ~gfp_direct_reclaim) | gfp_comp | gfp_nowarn | gfp_noretry, (unsigned)order);
      if (pg) break;
      high_ok = false;  // no further high order for this or later fragments
    }
    if (!pg) {
      order = 0;
      pg = alloc_page(flags);
      if (!pg) {
        kfree_skb(skb);
        return nullptr;
      }
    }
    unsigned long chunk = min(data_len, (unsigned long)SKB_PAGE_BYTES << order);
    skb_fill_page_desc(skb, i, pg, 0, (int)chunk);
    if (page_from_reserve(pg)) skb->from_reserve = 1;
    data_len -= chunk;
    npages -= 1ul << order;
  }
  return skb;
}

}  // namespace

skbuff *alloc_skb_with_frags(unsigned long header_len, unsigned long data_len, int max_page_order, int *errcode,
                             gfp_t flags) {
  // A linear buffer, as small sends are: the head alone, without the
  // pages' walk.
  if (data_len) [[unlikely]]
    return alloc_skb_with_pages(header_len, data_len, max_page_order, errcode, flags);
  *errcode = -ENOBUFS;
  return __alloc_skb((unsigned)header_len, frags_head_flags(flags), 0, -1);
}

// The area's free, last, after its head went back: the page allocator's
// fragment free itself, declared with the release's signature so that the
// release reaches it by a must-tail jump (both pass the one pointer in the
// same register). The area's address is never used as a head.
void kfree_skb_area_frag(skbuff *area) asm("_Z16__free_page_fragPv");

namespace {

// The last reference's release, with one test for each kind of attached
// state. The head record goes back before the data area, so that the area's
// free is the last call; a clone whose data another head still holds frees
// its head only.
__always_inline void kfree_skb_last(skbuff *skb) {
  skb_release_head_state(skb);
  u8 *head = skb->head;
  // The flag bits are read once: the atomic operations below would make
  // the compiler read them again.
  u8 f = ((const u8 *)skb)[FLAGS_BYTE];
  if (unlikely(!head)) {
    kfree_skbmem(skb, fclone_of(f));
    return;
  }
  skb_shared_block *sh = skb_shinfo(skb);
  if (likely(!(f & (FLAG_CLONED | FLAG_FCLONE_MASK)))) {
    // The usual buffer: a linear area of its own, a head of the plain cache.
    if (unlikely(sh->nr_frags | (sh->tx_flags & SKBTX_DEV_ZEROCOPY) | (uintptr_t)sh->frag_list))
      skb_release_data_rest(sh);
    head_free(skb);
  } else {
    if (f & FLAG_CLONED) {
      int sub = (f & FLAG_HEADER_ONLY_REF) ? (1 << SKB_DATAREF_SHIFT) + 1 : 1;
      if ((__atomic_sub_fetch(&sh->data_ref, sub, __ATOMIC_ACQ_REL) & SKB_DATAREF_MASK) != 0) {
        kfree_skbmem(skb, fclone_of(f));
        return;
      }
    }
    if (unlikely(sh->nr_frags | (sh->tx_flags & SKBTX_DEV_ZEROCOPY) | (uintptr_t)sh->frag_list))
      skb_release_data_rest(sh);
    kfree_skbmem(skb, fclone_of(f));
  }
  if (f & FLAG_HEAD_FRAG) __free_page_frag(head);
  else kfree(head);
}

// Every path of the last release, in its full order.
noinline void kfree_skb_last_slow(skbuff *skb) { kfree_skb_last(skb); }

// The MIPS back end turns a call into a jump only where the call is
// followed by the return in the same block, which only a call the
// compiler must make a tail call keeps, and that needs the caller's own
// parameter types. The helpers below take the one skbuff pointer the
// release has, so that each release step ends in a jump.

// A plain buffer whose head the freed-head stack did not take.
noinline void kfree_skb_plain_slow(skbuff *skb) {
  u8 *head = skb->head;
  u8 f = ((const u8 *)skb)[FLAGS_BYTE];
  head_free_slow(skb);
  if (f & FLAG_HEAD_FRAG) __free_page_frag(head);
  else kfree(head);
}

noinline void kfree_skb_area_kmalloc(skbuff *area) { kfree(area); }

// A clone's release that dropped the last reference to the area: what the
// area holds, the head, then the area itself.
noinline void kfree_skb_area_last(skbuff *skb) {
  u8 *head = skb->head;
  u8 f = ((const u8 *)skb)[FLAGS_BYTE];
  skb_shared_block *sh = skb_shinfo(skb);
  if (unlikely(sh->nr_frags | (sh->tx_flags & SKBTX_DEV_ZEROCOPY) | (uintptr_t)sh->frag_list))
    skb_release_data_rest(sh);
  kfree_skbmem(skb, fclone_of(f));
  if (f & FLAG_HEAD_FRAG) __free_page_frag(head);
  else kfree(head);
}

// The pair's memory once neither of its heads is in use.
noinline void kfree_skb_pair_orig(skbuff *skb) {
  kmem_cache_free(skbuff_fclone_cache, container_of(skb, skb_fclone_pair, skb1));
}
noinline void kfree_skb_pair_clone(skbuff *skb) {
  kmem_cache_free(skbuff_fclone_cache, container_of(skb, skb_fclone_pair, skb2));
}

// The last release as kfree_skb_last does it, each call a jump, so that
// the usual buffers (a plain linear area, a clone whose area another head
// still holds) need no stack frame. Each other case goes to an
// out-of-line function before anything is changed, or, for a clone's last
// reference, after the one atomic operation.
__always_inline void kfree_skb_last_fast(skbuff *skb) {
  u8 *head = skb->head;
  // The flag bits are read once: the atomic operations below would make
  // the compiler read them again.
  u8 f = ((const u8 *)skb)[FLAGS_BYTE];
  if (unlikely(skb_has_head_state(skb) || !head)) [[clang::musttail]] return kfree_skb_last_slow(skb);
  skb_shared_block *sh = skb_shinfo(skb);
  if (likely(!(f & (FLAG_CLONED | FLAG_FCLONE_MASK)))) {
    if (unlikely(sh->nr_frags | (sh->tx_flags & SKBTX_DEV_ZEROCOPY) | (uintptr_t)sh->frag_list))
      [[clang::musttail]] return kfree_skb_last_slow(skb);
    if (unlikely(!head_free_fast(skb))) [[clang::musttail]] return kfree_skb_plain_slow(skb);
    if (f & FLAG_HEAD_FRAG) [[clang::musttail]] return kfree_skb_area_frag((skbuff *)head);
    [[clang::musttail]] return kfree_skb_area_kmalloc((skbuff *)head);
  }
  if (f & FLAG_CLONED) {
    // A header-only reference also counts in the upper half.
    static_assert(FLAG_HEADER_ONLY_REF << (SKB_DATAREF_SHIFT - 6) == 1 << SKB_DATAREF_SHIFT);
    int sub = 1 + ((f & FLAG_HEADER_ONLY_REF) << (SKB_DATAREF_SHIFT - 6));
    if ((__atomic_sub_fetch(&sh->data_ref, sub, __ATOMIC_ACQ_REL) & SKB_DATAREF_MASK) != 0) {
      // Another head holds the area: this head alone goes back. The
      // second head of a pair first: the usual clone.
      unsigned state = fclone_of(f);
      if (likely(state == SKB_FCLONE_CLONE)) {
        skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb2);
        if (__atomic_sub_fetch(&fc->fclone_refs, 1, __ATOMIC_ACQ_REL) == 0)
          [[clang::musttail]] return kfree_skb_pair_clone(skb);
        return;
      }
      if (state == SKB_FCLONE_ORIG) {
        skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
        // Alone in the pair: no atomic operation needed.
        if (__atomic_load_n(&fc->fclone_refs, __ATOMIC_RELAXED) == 1 ||
            __atomic_sub_fetch(&fc->fclone_refs, 1, __ATOMIC_ACQ_REL) == 0)
          [[clang::musttail]] return kfree_skb_pair_orig(skb);
        return;
      }
      if (unlikely(!head_free_fast(skb))) [[clang::musttail]] return head_free_slow(skb);
      return;
    }
  }
  [[clang::musttail]] return kfree_skb_area_last(skb);
}

// A user that may not be the last one.
noinline void kfree_skb_shared(skbuff *skb) {
  int left = __atomic_sub_fetch(&skb->users, 1, __ATOMIC_ACQ_REL);
  if (left != 0) {
    WARN_ON(left < 0);  // freed once too often
    return;
  }
  [[clang::musttail]] return kfree_skb_last_fast(skb);
}

}  // namespace

void __kfree_skb(skbuff *skb) { [[clang::musttail]] return kfree_skb_last_fast(skb); }

void kfree_skb(skbuff *skb) {
  if (unlikely(!skb)) return;
  // The last user frees with no atomic operation.
  if (unlikely(__atomic_load_n(&skb->users, __ATOMIC_RELAXED) != 1)) [[clang::musttail]] return kfree_skb_shared(skb);
  [[clang::musttail]] return kfree_skb_last_fast(skb);
}

void kfree_skb_list(skbuff *segs) {
  while (segs) {
    skbuff *next = segs->next;
    kfree_skb(segs);
    segs = next;
  }
}

void kfree_skb_partial(skbuff *skb, bool head_stolen) {
  if (head_stolen) {
    skb_release_head_state(skb);
    head_free(skb);
  } else {
    __kfree_skb(skb);
  }
}

// ---------------------------------------------------------------------------
// Clones, copies and head reallocation.

namespace {

// The references a copied header takes: its route (unless attached
// without a count) and the counted state. Most buffers carry none.
noinline void copy_skb_header_refs(const skbuff *n) {
  if (n->route_ref && !(n->route_ref & 1)) dst_hold((dst_entry *)n->route_ref);
  get_counted(n->security_path);
  get_counted(n->conntrack);
  get_counted(n->bridge_info);
}

__always_inline void __copy_skb_header(skbuff *n, const skbuff *old) {
  n->next = n->prev = nullptr;
  n->sk = nullptr;
  n->timestamp = old->timestamp;
  n->dev = old->dev;
  copy_words<sizeof(old->control_block)>(n->control_block, old->control_block);
  n->route_ref = old->route_ref;
  n->security_path = old->security_path;
  n->conntrack = old->conntrack;
  n->bridge_info = old->bridge_info;
  // One test for the four references.
  if (unlikely(n->route_ref | (uintptr_t)n->security_path | (uintptr_t)n->conntrack | (uintptr_t)n->bridge_info))
    copy_skb_header_refs(n);
  n->queue_index = old->queue_index;
  copy_words<HEADER_BLOCK>(n->headers_start, old->headers_start);
}

void copy_skb_header(skbuff *n, const skbuff *old) {
  __copy_skb_header(n, old);
  skb_shinfo(n)->gso_size = skb_shinfo(old)->gso_size;
  skb_shinfo(n)->gso_segs = skb_shinfo(old)->gso_segs;
  skb_shinfo(n)->gso_type = skb_shinfo(old)->gso_type;
}


// (The allocation flags only give this the clone's own signature, so that
// the clone ends in a jump here.)
noinline skbuff *clone_take_refs(skbuff *n, gfp_t) {
  copy_skb_header_refs(n);
  return n;
}

// A clone's head: every field from the source but the links, the owner,
// the destructor and the reserved tail room, with the flag bits of a clone
// (cloned; the head's own fast-clone state; the area's head_frag). True
// when the new head holds attached state whose references the caller must
// take (clone_take_refs), so that the usual clone calls nothing.
__always_inline bool __skb_clone(skbuff *n, skbuff *skb, u8 fclone_state) {
  constexpr size_t TS = __builtin_offsetof(skbuff, timestamp), SK = __builtin_offsetof(skbuff, sk),
                   DEV = __builtin_offsetof(skbuff, dev), DESTR = __builtin_offsetof(skbuff, destructor),
                   SP = __builtin_offsetof(skbuff, security_path), MACLEN = __builtin_offsetof(skbuff, mac_len);
  static_assert(SK == TS + 8 && DEV == SK + 4 && MACLEN % 4 == 0);
  constexpr size_t ROUTE = __builtin_offsetof(skbuff, route_ref);
  static_assert(DESTR == ROUTE + 4 && SP == DESTR + 4);
  // The four counted pointers are read once, for the copy and the test.
  unsigned long route = skb->route_ref;
  void *sp = skb->security_path, *ct = skb->conntrack, *bi = skb->bridge_info;
  n->next = n->prev = nullptr;
  copy_words<SK - TS>((u8 *)n + TS, (const u8 *)skb + TS);
  n->sk = nullptr;
  copy_words<ROUTE - DEV>((u8 *)n + DEV, (const u8 *)skb + DEV);
  n->route_ref = route;
  n->destructor = nullptr;
  n->security_path = sp;
  n->conntrack = ct;
  n->bridge_info = bi;
  n->len = skb->len;
  n->data_len = skb->data_len;
  n->mac_len = skb->mac_len;
  n->header_len = skb->header_only_ref ? (u16)skb_headroom(skb) : skb->header_len;
  n->queue_index = skb->queue_index;
  ((u8 *)n)[FLAGS_BYTE] = (u8)(FLAG_CLONED | (fclone_state << FCLONE_SHIFT) | (((const u8 *)skb)[FLAGS_BYTE] & FLAG_HEAD_FRAG));
  copy_words<HEADER_BLOCK>(n->headers_start, skb->headers_start);
  n->reserved_tailroom = 0;  // a clone never fills the shared area
  n->tail = skb->tail;
  n->end = skb->end;
  n->head = skb->head;
  n->data = skb->data;
  n->truesize = skb->truesize;
  n->users = 1;
  __atomic_fetch_add(&skb_shinfo(skb)->data_ref, 1, __ATOMIC_RELAXED);
  skb->cloned = 1;
  // One test for the four references.
  return unlikely(route | (uintptr_t)sp | (uintptr_t)ct | (uintptr_t)bi);
}

noinline skbuff *skb_clone_head(skbuff *skb, gfp_t flags) {
  if ((skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, flags)) return nullptr;
  if (skb->fclone_state == SKB_FCLONE_ORIG &&
      __atomic_load_n(&container_of(skb, skb_fclone_pair, skb1)->fclone_refs, __ATOMIC_RELAXED) == 1) {
    skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
    __atomic_store_n(&fc->fclone_refs, 2, __ATOMIC_RELAXED);
    skbuff *n = &fc->skb2;
    return __skb_clone(n, skb, SKB_FCLONE_CLONE) ? clone_take_refs(n, flags) : n;
  }
  if (skb->from_reserve) flags |= gfp_memalloc;
  skbuff *n = head_alloc(flags);
  if (!n) return nullptr;
  return __skb_clone(n, skb, SKB_FCLONE_UNAVAILABLE) ? clone_take_refs(n, flags) : n;
}

}  // namespace

// Header offsets follow a head that moved by `off` bytes.
void skb_headers_offset_update(skbuff *skb, int off) {
  if (skb->ip_summed == CHECKSUM_PARTIAL) skb->csum_start = (u16)(skb->csum_start + off);
  if (skb->mac_header != 0xffff) skb->mac_header = (u16)(skb->mac_header + off);
  skb->network_header = (u16)(skb->network_header + off);
  skb->transport_header = (u16)(skb->transport_header + off);
  skb->inner_mac_header = (u16)(skb->inner_mac_header + off);
  skb->inner_network_header = (u16)(skb->inner_network_header + off);
  skb->inner_transport_header = (u16)(skb->inner_transport_header + off);
}

skbuff *skb_clone(skbuff *skb, gfp_t flags) {
  // The usual clone, of the first head of a pair whose companion is free,
  // calls nothing; every other case is out of line.
  skb_fclone_pair *fc = container_of(skb, skb_fclone_pair, skb1);
  if (likely(skb->fclone_state == SKB_FCLONE_ORIG && !(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY) &&
             __atomic_load_n(&fc->fclone_refs, __ATOMIC_RELAXED) == 1)) {
    __atomic_store_n(&fc->fclone_refs, 2, __ATOMIC_RELAXED);
    skbuff *n = &fc->skb2;
    if (unlikely(__skb_clone(n, skb, SKB_FCLONE_CLONE))) [[clang::musttail]] return clone_take_refs(n, flags);
    return n;
  }
  [[clang::musttail]] return skb_clone_head(skb, flags);
}

skbuff *skb_morph(skbuff *dst, skbuff *src) {
  skb_release_all(dst);
  if (__skb_clone(dst, src, dst->fclone_state)) copy_skb_header_refs(dst);
  return dst;
}

skbuff *skb_copy(const skbuff *skb, gfp_t flags) {
  unsigned headroom = skb_headroom(skb);
  unsigned size = skb_end_offset(skb) + skb->data_len;
  skbuff *n = __alloc_skb(size, flags, skb->from_reserve ? SKB_ALLOC_RX : 0, -1);
  if (!n) return nullptr;
  skb_reserve(n, (int)headroom);
  skb_put(n, skb->len);
  // The source holds every byte asked for: this copy cannot fail.
  BUG_ON(skb_copy_bits(skb, -(int)headroom, n->head, (int)(headroom + skb->len)));
  copy_skb_header(n, skb);
  return n;
}

skbuff *skb_copy_expand(const skbuff *skb, int newheadroom, int newtailroom, gfp_t flags) {
  skbuff *n = __alloc_skb((unsigned)(newheadroom + (int)skb->len + newtailroom), flags,
                          skb->from_reserve ? SKB_ALLOC_RX : 0, -1);
  if (!n) return nullptr;
  int oldheadroom = (int)skb_headroom(skb);
  skb_reserve(n, newheadroom);
  skb_put(n, skb->len);
  int head_copy_len = min(oldheadroom, newheadroom);
  int head_copy_off = newheadroom - head_copy_len;
  BUG_ON(skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off, (int)skb->len + head_copy_len));
  copy_skb_header(n, skb);
  skb_headers_offset_update(n, newheadroom - oldheadroom);
  return n;
}

skbuff *__pskb_copy_fclone(skbuff *skb, int headroom, gfp_t flags, bool fclone) {
  unsigned size = skb_headlen(skb) + (unsigned)headroom;
  int aflags = (fclone ? SKB_ALLOC_FCLONE : 0) | (skb->from_reserve ? SKB_ALLOC_RX : 0);
  skbuff *n = __alloc_skb(size, flags, aflags, -1);
  if (!n) return nullptr;
  skb_reserve(n, headroom);
  skb_put(n, skb_headlen(skb));
  memcpy(n->data, skb->data, skb_headlen(skb));
  n->truesize += skb->data_len;
  n->data_len = skb->data_len;
  n->len = skb->len;
  skb_shared_block *sh = skb_shinfo(skb), *nsh = skb_shinfo(n);
  if (sh->nr_frags) {
    if ((sh->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, flags)) {
      kfree_skb(n);
      return nullptr;
    }
    for (unsigned i = 0; i < sh->nr_frags; i++) {
      nsh->frags[i] = sh->frags[i];
      get_page(sh->frags[i].page_ref);
    }
    nsh->nr_frags = sh->nr_frags;
  }
  if (sh->frag_list) {
    nsh->frag_list = sh->frag_list;
    for (skbuff *l = sh->frag_list; l; l = l->next) skb_get(l);
  }
  copy_skb_header(n, skb);
  return n;
}

skbuff *skb_realloc_headroom(skbuff *skb, unsigned headroom) {
  int delta = (int)headroom - (int)skb_headroom(skb);
  if (delta <= 0) return __pskb_copy_fclone(skb, (int)skb_headroom(skb), gfp_atomic, false);
  skbuff *n = skb_clone(skb, gfp_atomic);
  if (n && pskb_expand_head(n, (int)SKB_DATA_ALIGN((u32)delta), 0, gfp_atomic)) {
    kfree_skb(n);
    n = nullptr;
  }
  return n;
}

int pskb_expand_head(skbuff *skb, int nhead, int ntail, gfp_t flags) {
  BUG_ON(nhead < 0);
  BUG_ON(skb_shared(skb));
  if (skb->from_reserve) flags |= gfp_memalloc;
  unsigned size = SKB_DATA_ALIGN((u32)(nhead + (int)skb_end_offset(skb) + ntail));
  bool reserve;
  u8 *data = (u8 *)kmalloc_reserve(size + SKB_SHINFO_SIZE, flags, &reserve);
  if (!data) return -ENOMEM;
  size = (unsigned)ksize(data) - SKB_SHINFO_SIZE;
  skb_shared_block *sh = skb_shinfo(skb);
  bool shared = skb_cloned(skb);
  if (shared && (sh->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(skb, flags)) {
    kfree(data);
    return -ENOMEM;
  }
  memcpy(data + nhead, skb->head, (size_t)(skb->tail - skb->head));
  memcpy(data + size, sh, __builtin_offsetof(skb_shared_block, frags) + sh->nr_frags * sizeof(skb_frag));
  if (shared) {
    for (unsigned i = 0; i < sh->nr_frags; i++) get_page(sh->frags[i].page_ref);
    for (skbuff *l = sh->frag_list; l; l = l->next) skb_get(l);
    skb_release_data(skb);
  } else {
    skb_free_head(skb);
  }
  long off = (data + nhead) - skb->head;
  skb->head = data;
  skb->head_frag = 0;
  skb->data += off;
  skb->tail += off;
  skb->end = data + size;
  skb_headers_offset_update(skb, nhead);
  skb->header_len = 0;
  skb->cloned = 0;
  skb->header_only_ref = 0;
  skb_shinfo(skb)->data_ref = 1;
  return 0;
}

int skb_copy_ubufs(skbuff *skb, gfp_t flags) {
  skb_shared_block *sh = skb_shinfo(skb);
  unsigned n = sh->nr_frags;
  page *fresh[MAX_SKB_FRAGS];
  for (unsigned i = 0; i < n; i++) {
    fresh[i] = alloc_page(flags);
    if (!fresh[i]) {
      while (i--) put_page(fresh[i]);
      return -ENOMEM;
    }
    const skb_frag *f = &sh->frags[i];
    memcpy(page_address(fresh[i]), (u8 *)page_address(f->page_ref) + f->page_offset, f->size);
  }
  for (unsigned i = 0; i < n; i++) put_page(sh->frags[i].page_ref);
  ubuf_info *u = (ubuf_info *)sh->destructor_arg;
  if (u && u->callback) u->callback(u, false);
  for (unsigned i = 0; i < n; i++) {
    sh->frags[i].page_ref = fresh[i];
    sh->frags[i].page_offset = 0;
    if (page_from_reserve(fresh[i])) skb->from_reserve = 1;
  }
  sh->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
  return 0;
}

// Orphan: the owner's state goes before the buffer moves elsewhere.
void skb_orphan_owned(skbuff *skb) {
  skb->destructor(skb);
  skb->destructor = nullptr;
  skb->sk = nullptr;
}

void skb_scrub_packet(skbuff *skb, bool xnet) {
  skb->timestamp = 0;
  skb->packet_class = PACKET_HOST;
  skb->ignore_df = 0;
  skb->input_ifindex = 0;
  skb_dst_drop(skb);
  put_counted(skb->security_path, secpath_free);
  skb->security_path = nullptr;
  put_counted(skb->conntrack, nf_conntrack_destroy);
  skb->conntrack = nullptr;
  put_counted(skb->bridge_info, bridge_info_free);
  skb->bridge_info = nullptr;
  if (!xnet) return;
  skb_orphan(skb);
  skb->mark = 0;
}

void secpath_reset(skbuff *skb) {
  put_counted(skb->security_path, secpath_free);
  skb->security_path = nullptr;
}

void skb_tx_error(skbuff *skb) {
  skb_shared_block *sh = skb_shinfo(skb);
  if (!(sh->tx_flags & SKBTX_DEV_ZEROCOPY)) return;
  ubuf_info *u = (ubuf_info *)sh->destructor_arg;
  if (u && u->callback) u->callback(u, false);
  sh->tx_flags &= (u8)~SKBTX_DEV_ZEROCOPY;
}

// ---------------------------------------------------------------------------
// Segmentation: one buffer of gso_size-byte segments becomes a list of
// buffers, each with a copy of the headers in front of its payload. Payload
// is referenced (page fragments, fragment-list buffers) when the device
// can gather, copied and summed otherwise.

skbuff *skb_segment(skbuff *head_skb, u32 features) {
  skb_shared_block *hsh = skb_shinfo(head_skb);
  skbuff *segs = nullptr, *tail = nullptr, *list_skb = hsh->frag_list, *frag_skb = head_skb;
  skb_frag *frag = hsh->frags;
  unsigned mss = hsh->gso_size;
  unsigned doffset = (unsigned)(head_skb->data - skb_mac_header(head_skb));
  unsigned offset = doffset, tnl_hlen = (unsigned)skb_tnl_header_len(head_skb);
  int nfrags = hsh->nr_frags, i = 0, err = -ENOMEM, depth = 0;
  bool sg = features & NETIF_F_SG;

  __skb_push(head_skb, doffset);
  be16 proto = skb_vlan_inner_protocol(head_skb, &depth);
  if (!proto.raw) {
    __skb_pull(head_skb, doffset);
    return ERR_PTR(-EINVAL);
  }
  u16 p = be16_to_cpu(proto);
  bool csum = !head_skb->encap_hdr_csum &&
              ((features & NETIF_F_HW_CSUM) || ((features & NETIF_F_IP_CSUM) && p == ETH_P_IP) ||
               ((features & NETIF_F_IPV6_CSUM) && p == ETH_P_IPV6) || ((features & NETIF_F_FCOE_CRC) && p == ETH_P_FCOE));
  unsigned headroom = skb_headroom(head_skb);
  unsigned pos = skb_headlen(head_skb);
  if (sg && (hsh->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(head_skb, gfp_atomic)) goto err;

  do {
    skbuff *nskb;
    unsigned len = min(head_skb->len - offset, mss);
    int hsize = (int)skb_headlen(head_skb) - (int)offset;
    if (hsize < 0) hsize = 0;
    if (hsize > (int)len || !sg) hsize = (int)len;

    if (!hsize && i >= nfrags && list_skb && skb_headlen(list_skb) && (skb_headlen(list_skb) == len || sg)) {
      // The next list buffer is this segment's payload: clone it.
      BUG_ON(skb_headlen(list_skb) > len);
      i = 0;
      nfrags = skb_shinfo(list_skb)->nr_frags;
      frag = skb_shinfo(list_skb)->frags;
      frag_skb = list_skb;
      pos += skb_headlen(list_skb);
      while (pos < offset + len) {
        BUG_ON(i >= nfrags);
        unsigned size = frag->size;
        if (pos + size > offset + len) break;
        i++;
        pos += size;
        frag++;
      }
      nskb = skb_clone(list_skb, gfp_atomic);
      list_skb = list_skb->next;
      if (!nskb) goto err;
      if (nskb->len > len && pskb_trim(nskb, len)) {
        kfree_skb(nskb);
        goto err;
      }
      unsigned old_end = skb_end_offset(nskb);
      unsigned need = doffset + headroom;
      if (skb_headroom(nskb) < need || skb_cloned(nskb)) {
        int grow = skb_headroom(nskb) < need ? (int)((need - skb_headroom(nskb) + 63) & ~63u) : 0;
        if (pskb_expand_head(nskb, grow, 0, gfp_atomic)) {
          kfree_skb(nskb);
          goto err;
        }
      }
      nskb->truesize += skb_end_offset(nskb) - old_end;
      skb_release_head_state(nskb);
      __skb_push(nskb, doffset);
    } else {
      nskb = __alloc_skb((unsigned)hsize + doffset + headroom, gfp_atomic, head_skb->from_reserve ? SKB_ALLOC_RX : 0,
                         -1);
      if (!nskb) goto err;
      skb_reserve(nskb, (int)headroom);
      __skb_put(nskb, doffset);
    }
    if (segs) tail->next = nskb;
    else segs = nskb;
    tail = nskb;

    __copy_skb_header(nskb, head_skb);
    skb_headers_offset_update(nskb, (int)skb_headroom(nskb) - (int)headroom);
    skb_reset_mac_len(nskb);
    memcpy(nskb->data - tnl_hlen, head_skb->data - tnl_hlen, doffset + tnl_hlen);

    if (nskb->len == len + doffset) goto perform_csum_check;

    if (!sg && !nskb->remcsum_offload) {
      nskb->ip_summed = CHECKSUM_NONE;
      nskb->csum = skb_copy_and_csum_bits(head_skb, (int)offset, skb_put(nskb, len), (int)len, 0);
      SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
      continue;
    }

    {
      skb_shared_block *nsh = skb_shinfo(nskb);
      memcpy(skb_put(nskb, (unsigned)hsize), head_skb->data + offset, (size_t)hsize);
      nsh->tx_flags = (u8)(nsh->tx_flags | (hsh->tx_flags & SKBTX_SHARED_FRAG));
      while (pos < offset + len) {
        if (i >= nfrags) {
          BUG_ON(!list_skb || skb_headlen(list_skb));
          i = 0;
          nfrags = skb_shinfo(list_skb)->nr_frags;
          frag = skb_shinfo(list_skb)->frags;
          frag_skb = list_skb;
          BUG_ON(!nfrags);
          if ((skb_shinfo(frag_skb)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(frag_skb, gfp_atomic)) goto err;
          list_skb = list_skb->next;
        }
        if (unlikely(nsh->nr_frags >= MAX_SKB_FRAGS)) {
          if (net_ratelimit()) printk(KERN_WARNING "skbuff: skb_segment: too many frags: %u %u\n", pos, mss);
          goto err;
        }
        skb_frag *nf = &nsh->frags[nsh->nr_frags];
        *nf = *frag;
        get_page(frag->page_ref);
        unsigned size = frag->size;
        if (pos < offset) {
          nf->page_offset = (u16)(nf->page_offset + (offset - pos));
          nf->size = (u16)(nf->size - (offset - pos));
        }
        nsh->nr_frags++;
        if (pos + size <= offset + len) {
          i++;
          frag++;
          pos += size;
        } else {
          nf->size = (u16)(nf->size - (pos + size - (offset + len)));
          break;
        }
      }
      nskb->data_len = len - (unsigned)hsize;
      nskb->len += nskb->data_len;
      nskb->truesize += nskb->data_len;
    }
  perform_csum_check:
    if (!csum && !nskb->remcsum_offload) {
      nskb->csum = skb_checksum(nskb, (int)doffset, (int)(nskb->len - doffset), 0);
      nskb->ip_summed = CHECKSUM_NONE;
      SKB_GSO_CB(nskb)->csum_start = (u16)(skb_headroom(nskb) + doffset);
    }
  } while ((offset += min(head_skb->len - offset, mss)) < head_skb->len);

  segs->prev = tail;
  // The socket's charge follows the last segment.
  if (head_skb->destructor == sock_wfree) {
    u32 ts = tail->truesize;
    tail->truesize = head_skb->truesize;
    head_skb->truesize = ts;
    tail->destructor = head_skb->destructor;
    head_skb->destructor = nullptr;
    struct sock *sk = tail->sk;
    tail->sk = head_skb->sk;
    head_skb->sk = sk;
  }
  return segs;

err:
  kfree_skb_list(segs);
  __skb_pull(head_skb, doffset);
  return ERR_PTR(err);
}
