// Receive offload: consecutive frames of one flow are merged inside the
// NAPI context that receives them, so that the protocol layers run once
// per burst. The core decides which held buffer a frame may belong to and
// when held buffers leave; the per-protocol callbacks of the offload
// registry do the merging and the completion.
#include <veska/bug.h>
#include <veska/busy_poll.h>
#include <veska/dev_offload.h>
#include <veska/dst.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gro.h>
#include <veska/jiffies.h>
#include <veska/mm.h>
#include <veska/netdevice.h>
#include <veska/pagemap.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/string.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/core/dev"

extern list_head offload_base;

namespace {

constexpr unsigned FRAGS_HEAD_LEN = 304;
// Head room of a recycled fragment buffer: the usual pad plus the two
// bytes that put the IP header on a word.
constexpr unsigned FRAGS_HEADROOM = NET_SKB_PAD + NET_IP_ALIGN;
// What a buffer record costs beyond its data area.
constexpr unsigned FRAGS_RECORD_TRUESIZE = 384;

u8 *frag_address(const skb_frag *f) { return (u8 *)page_address(f->page_ref) + f->page_offset; }

// Where the next headers can be read without pulling: fragment 0, when
// the linear part ends where the link header starts.
void gro_reset_offset(skbuff *skb) {
  gro_control_block *cb = GRO_CB(skb);
  cb->data_offset = 0;
  cb->frag0 = nullptr;
  cb->frag0_len = 0;
  const skb_shared_block *sh = skb_shinfo(skb);
  if (skb->head + skb->mac_header == skb->tail && sh->nr_frags) {
    cb->frag0 = frag_address(&sh->frags[0]);
    u32 room = (u32)(skb->end - skb->tail);
    cb->frag0_len = sh->frags[0].size < room ? sh->frags[0].size : room;
  }
}

// Moves the first `grow` bytes of fragment 0 to the end of the linear part.
void gro_pull_head_from_frag(skbuff *skb, unsigned grow) {
  skb_shared_block *sh = skb_shinfo(skb);
  skb_frag *f = &sh->frags[0];
  if (unlikely(!sh->nr_frags || grow > f->size || grow > (unsigned)(skb->end - skb->tail))) {
    // Headers that a callback parsed beyond the first fragment.
    (void)__pskb_pull_tail(skb, (int)grow);
    return;
  }
  memcpy(skb->tail, frag_address(f), grow);
  skb->tail += grow;
  skb->data_len -= grow;
  f->page_offset = (u16)(f->page_offset + grow);
  f->size = (u16)(f->size - grow);
  if (!f->size) {
    put_page(f->page_ref);
    sh->nr_frags--;
    memmove(sh->frags, sh->frags + 1, sh->nr_frags * sizeof(skb_frag));
  }
}

// Tunnel metadata attached before receive offload: buffers of one flow
// carry equal records or none.
bool tunnel_metadata_differ(const skbuff *a, const skbuff *b) {
  const dst_entry *da = skb_dst(a), *db = skb_dst(b);
  const metadata_dst *ma = da && (da->flags & DST_METADATA) ? (const metadata_dst *)da : nullptr;
  const metadata_dst *mb = db && (db->flags & DST_METADATA) ? (const metadata_dst *)db : nullptr;
  if (!ma && !mb) return false;
  if (!ma || !mb) return true;
  if (ma->tun_info.options_len != mb->tun_info.options_len) return true;
  return memcmp(&ma->tun_info, &mb->tun_info, sizeof(ip_tunnel_info) + ma->tun_info.options_len) != 0;
}

// Two Ethernet headers compared as halfwords: a received header sits on
// a 16-bit boundary.
u32 eth_headers_differ(const u8 *a, const u8 *b) {
  const u16 *x = (const u16 *)a, *y = (const u16 *)b;
  u32 d = 0;
  for (unsigned i = 0; i < ETH_HLEN / 2; i++) d |= (u32)(x[i] ^ y[i]);
  return d;
}

// Marks the held buffers of the newcomer's flow: the precomputed hash
// first, then the device, tag, tunnel metadata and link header.
void gro_list_prepare(napi_context *napi, skbuff *skb) {
  unsigned maclen = skb->dev->hard_header_len;
  const u8 *mac = skb_mac_header(skb);
  for (skbuff *p = napi->gro_list; p; p = p->next) {
    GRO_CB(p)->flush = 0;
    if (p->hash != skb->hash) {
      GRO_CB(p)->same_flow = 0;
      continue;
    }
    unsigned long diffs = (unsigned long)p->dev ^ (unsigned long)skb->dev;
    diffs |= (unsigned long)(p->vlan_tci ^ skb->vlan_tci);
    diffs |= tunnel_metadata_differ(p, skb);
    if (maclen == ETH_HLEN) diffs |= eth_headers_differ(skb_mac_header(p), mac);
    else if (!diffs) diffs = (unsigned long)(memcmp(skb_mac_header(p), mac, maclen) != 0);
    GRO_CB(p)->same_flow = !diffs;
  }
}

bool gro_may_merge(const skbuff *skb) {
  return !skb->skip_rx_offload && (skb->dev->features & NETIF_F_GRO) && !skb_shinfo(skb)->gso_size &&
         !skb_has_frag_list(skb) && !skb->csum_bad;
}

// A held buffer leaves: alone it goes as it came, merged it is first made
// whole by its protocol's completion.
void gro_complete_one(skbuff *skb) {
  if (GRO_CB(skb)->count == 1) {
    skb_shinfo(skb)->gso_size = 0;
    (void)netif_receive_now(skb);
    return;
  }
  int err = -ENOENT;
  {
    rcu_read_guard g;
    packet_offload_handler *po = gro_find_complete_by_type(skb->protocol);
    if (!WARN_ON(!po)) err = po->gro_complete(skb, 0);
  }
  if (err) {
    kfree_skb(skb);
    return;
  }
  (void)netif_receive_now(skb);
}

// Steps of the merge that need the registry: the protocol's callback,
// the buffer it names to complete, and holding the newcomer.
gro_result gro_merge_or_hold(napi_context *napi, skbuff *skb) {
  gro_control_block *cb = GRO_CB(skb);
  skbuff **pp;
  {
    rcu_read_guard g;
    packet_offload_handler *po = gro_find_receive_by_type(skb->protocol);
    if (!po) return GRO_NORMAL;
    skb_set_network_header(skb, cb->data_offset);
    skb->mac_len = (u16)(skb->network_header - skb->mac_header);
    cb->same_flow = 0;
    cb->flush = 0;
    cb->free = GRO_FREE_KEEP;
    cb->encap_mark = 0;
    cb->recursion_counter = 0;
    cb->gro_remcsum_start = 0;
    switch (skb->ip_summed) {
      case CHECKSUM_UNNECESSARY:
        cb->csum_cnt = (u16)(skb->csum_level + 1);
        cb->csum_valid = 0;
        break;
      case CHECKSUM_COMPLETE:
        cb->csum = skb->csum;
        cb->csum_valid = 1;
        cb->csum_cnt = 0;
        break;
      default:
        cb->csum_cnt = 0;
        cb->csum_valid = 0;
        break;
    }
    pp = po->gro_receive(&napi->gro_list, skb);
  }
  if (pp) {
    skbuff *done = *pp;
    *pp = done->next;
    done->next = nullptr;
    gro_complete_one(done);
    napi->gro_count--;
  }
  if (cb->same_flow) return cb->free ? GRO_MERGED_FREE : GRO_MERGED;
  if (cb->flush) return GRO_NORMAL;

  if (napi->gro_count >= MAX_GRO_SKBS) {
    // Full: the oldest (the tail of the list) makes room.
    skbuff **link = &napi->gro_list;
    while ((*link)->next) link = &(*link)->next;
    skbuff *oldest = *link;
    *link = nullptr;
    gro_complete_one(oldest);
  } else {
    napi->gro_count++;
  }
  cb->count = 1;
  cb->age = (u32)jiffies;
  cb->last = skb;
  skb_shinfo(skb)->gso_size = (u16)skb_gro_len(skb);
  skb->next = napi->gro_list;
  napi->gro_list = skb;
  return GRO_HELD;
}

// The merge decision for a frame whose offsets are reset. A frame that is
// held or delivered as it is keeps exactly the headers parsed so far in
// its linear part.
gro_result gro_receive_core(napi_context *napi, skbuff *skb) {
  gro_result ret = GRO_NORMAL;
  if (gro_may_merge(skb)) {
    gro_list_prepare(napi, skb);
    ret = gro_merge_or_hold(napi, skb);
    if (ret == GRO_MERGED || ret == GRO_MERGED_FREE) return ret;
  }
  int grow = (int)skb_gro_offset(skb) - (int)skb_headlen(skb);
  if (grow > 0) gro_pull_head_from_frag(skb, (unsigned)grow);
  return ret;
}

// A fragment buffer made ready for the driver's next frame.
void napi_recycle_buffer(napi_context *napi, skbuff *skb) {
  if (skb->from_reserve) {
    consume_skb(skb);
    return;
  }
  // Fragments a refused frame left behind would precede the next frame.
  skb_shared_block *sh = skb_shinfo(skb);
  for (unsigned i = 0; i < sh->nr_frags; i++) put_page(sh->frags[i].page_ref);
  sh->nr_frags = 0;
  skb->data_len = 0;
  skb->data = skb->head + FRAGS_HEADROOM;
  skb->tail = skb->data;
  skb->len = skb->data_len;
  skb->vlan_tci = 0;
  skb->dev = napi->dev;
  skb->input_ifindex = 0;
  skb->encapsulation = 0;
  sh->gso_type = 0;
  skb->truesize = (u32)(skb->end - skb->head) + FRAGS_RECORD_TRUESIZE;
  napi->skb = skb;
}

}  // namespace

packet_offload_handler *gro_find_receive_by_type(be16 type) {
  packet_offload_handler *po;
  list_for_each_entry_rcu (po, &offload_base, list)
    if (po->type == type && po->gro_receive) return po;
  return nullptr;
}

packet_offload_handler *gro_find_complete_by_type(be16 type) {
  packet_offload_handler *po;
  list_for_each_entry_rcu (po, &offload_base, list)
    if (po->type == type && po->gro_complete) return po;
  return nullptr;
}

gro_result napi_gro_receive(napi_context *napi, skbuff *skb) {
  skb_mark_napi_id(skb, napi);
  gro_reset_offset(skb);
  gro_result ret = gro_receive_core(napi, skb);
  switch (ret) {
    case GRO_NORMAL:
      if (netif_receive_now(skb) == 1) ret = GRO_DROP;
      break;
    case GRO_DROP: kfree_skb(skb); break;
    case GRO_MERGED_FREE:
      // A taken-over head now belongs to the held buffer: only the record goes.
      if (GRO_CB(skb)->free == GRO_FREE_STOLEN_HEAD) kfree_skb_partial(skb, true);
      else __kfree_skb(skb);
      break;
    case GRO_HELD:
    case GRO_MERGED: break;
  }
  return ret;
}

skbuff *napi_get_frags(napi_context *napi) {
  if (!napi->skb) napi->skb = __napi_alloc_skb(napi, FRAGS_HEAD_LEN, gfp_atomic);
  return napi->skb;
}

gro_result napi_gro_frags(napi_context *napi) {
  skbuff *skb = napi->skb;
  if (unlikely(!skb)) return GRO_DROP;
  napi->skb = nullptr;
  skb_mark_napi_id(skb, napi);
  skb_reset_mac_header(skb);
  gro_reset_offset(skb);
  gro_control_block *cb = GRO_CB(skb);
  if (cb->frag0_len >= ETH_HLEN) {
    gro_pull_head_from_frag(skb, ETH_HLEN);
    // A fragment that held only the header is gone: nothing to read there.
    cb->frag0_len -= ETH_HLEN;
    cb->frag0 = cb->frag0_len ? (u8 *)cb->frag0 + ETH_HLEN : nullptr;
  } else {
    if (skb_headlen(skb) < ETH_HLEN &&
        (skb->len < ETH_HLEN || !__pskb_pull_tail(skb, (int)(ETH_HLEN - skb_headlen(skb))))) {
      napi_recycle_buffer(napi, skb);
      return GRO_DROP;
    }
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
  }
  const ethhdr *eth = (const ethhdr *)skb->data;
  __skb_pull(skb, ETH_HLEN);
  skb->protocol = eth->h_proto;

  gro_result ret = gro_receive_core(napi, skb);
  switch (ret) {
    case GRO_HELD:
    case GRO_NORMAL:
      __skb_push(skb, ETH_HLEN);
      skb->protocol = eth_type_trans(skb, skb->dev);
      if (ret == GRO_NORMAL && netif_receive_now(skb) == 1) ret = GRO_DROP;
      break;
    case GRO_MERGED_FREE:
      // Its head went to the held buffer: nothing is left to recycle.
      if (GRO_CB(skb)->free == GRO_FREE_STOLEN_HEAD) {
        kfree_skb_partial(skb, true);
        break;
      }
      napi_recycle_buffer(napi, skb);
      break;
    case GRO_DROP: napi_recycle_buffer(napi, skb); break;
    case GRO_MERGED: break;
  }
  return ret;
}

void napi_gro_flush(napi_context *napi, bool flush_old) {
  // Oldest first: the list is walked backwards through `prev`.
  skbuff *prev = nullptr;
  for (skbuff *skb = napi->gro_list; skb; skb = skb->next) {
    skb->prev = prev;
    prev = skb;
  }
  for (skbuff *skb = prev; skb; skb = prev) {
    skb->next = nullptr;
    // Buffers held since this tick stay, the list now ending at this one.
    if (flush_old && GRO_CB(skb)->age == (u32)jiffies) return;
    prev = skb->prev;
    gro_complete_one(skb);
    napi->gro_count--;
  }
  napi->gro_list = nullptr;
}
