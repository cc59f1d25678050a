// Packet buffers over real frames: checksums in every state, VLAN tag
// moves, queues, the flow dissector and hashes, the network utilities and
// netlink attributes.
#include <veska/crypto_rng.h>
#include <veska/crypto_skcipher.h>
#include <veska/delay.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/flow_dissector.h>
#include <veska/gro.h>
#include <veska/inet.h>
#include <veska/kernel.h>
#include <veska/netlink_attr.h>
#include <veska/route.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>

#include "inet_pton_cases.h"
#include "log_search.h"
#include "nlattr_cases.h"
#include "skb_fixtures.h"
#include "skb_test.h"

namespace {

u8 flat[4096];

const skb_fixture &fx(const char *name) {
  for (const skb_fixture &f : skb_fixtures)
    if (!strcmp(f.name, name)) return f;
  BUG();
}

// The frame in a buffer with its data at the network header (as after
// Ethernet classification); `paged` bytes of the end sit in a fragment.
skbuff *skb_from(const skb_fixture &f, unsigned paged = 0) {
  skb_shape s = {f.len - paged, paged ? 1u : 0u, {paged}, 0, {}};
  skbuff *skb = skb_build_shape(s, f.bytes, 64);
  if (!skb) return nullptr;
  skb_reset_mac_header(skb);
  skb->protocol = be16{0};
  memcpy(&skb->protocol, f.bytes + 12, 2);
  __skb_pull(skb, ETH_HLEN);
  skb_reset_network_header(skb);
  // IP frames as the checksum code sees them; tagged frames as the
  // receive path leaves them, with the tag at the network header.
  u16 type = get_unaligned_be16(f.bytes + 12);
  if (f.nhoff && (type == ETH_P_IP || type == ETH_P_IPV6)) skb_set_network_header(skb, f.nhoff - ETH_HLEN);
  skb->mac_len = ETH_HLEN;
  return skb;
}

u16 fold16(u32 sum) { return csum_fold_raw(sum); }

// The pseudo-header sum of a fixture's transport segment.
u32 pseudo_sum(const skb_fixture &f) {
  const u8 *n = f.bytes + f.nhoff;
  u32 seglen = f.len - f.thoff;
  if ((n[0] >> 4) == 4) return csum_tcpudp_nofold(get_unaligned_be32(n + 12), get_unaligned_be32(n + 16), seglen, n[9], 0);
  // The fixture with extension headers carries UDP.
  u8 proto = n[6] == 6 ? 6 : 17;
  return csum_ipv6_nofold(n + 8, n + 24, seglen, proto, 0);
}

const unsigned two_ways_30[] = {0, 30}, two_ways_10[] = {0, 10};
const bool both[] = {false, true};
const char *const pppoe_names[] = {"pppoe4", "pppoe6"};
const char *const l4_fixtures[] = {"tcp4", "tcp4_reply", "tcp4_nat", "udp4",  "tcp6",       "tcp6_nat",
                                   "ipv6_ext", "vlan1", "vlan2", "ptp_udp319", "ptp_udp320"};

}  // namespace

// ---------------------------------------------------------------------------
// Checksums.

SELFTEST(skb_csum, walk_equals_flat_sum) {
  // 3 + 5 bytes between the linear part and a fragment, then every shape.
  const skb_shape split = {3, 1, {5}, 0, {}};
  skb_fill_pattern(flat, 8, 1);
  skbuff *skb = skb_build_shape(split, flat);
  ASSERT_TRUE(skb);
  EXPECT_EQ(fold16(skb_checksum(skb, 0, 8, 0)), fold16(csum_partial(flat, 8, 0)));
  kfree_skb(skb);
  for (const skb_shape &s : skb_test_shapes) {
    unsigned len = skb_shape_len(s);
    skb_fill_pattern(flat, len, len);
    skb = skb_build_shape(s, flat);
    ASSERT_TRUE(skb);
    bool same = true, copies = true;
    for (unsigned off = 0; off < len; off += 5)
      for (unsigned n = 1; off + n <= len; n += 7) {
        same &= fold16(skb_checksum(skb, (int)off, (int)n, 0)) == fold16(csum_partial(flat + off, n, 0));
        static u8 copy[4096];
        u32 c = skb_copy_and_csum_bits(skb, (int)off, copy, (int)n, 0);
        copies &= fold16(c) == fold16(csum_partial(flat + off, n, 0)) && !memcmp(copy, flat + off, n);
      }
    EXPECT_TRUE(same);
    EXPECT_TRUE(copies);
    kfree_skb(skb);
  }
}

SELFTEST(skb_csum, partial_set_bounds) {
  skbuff *skb = skb_from(fx("tcp4"));
  ASSERT_TRUE(skb);
  unsigned hl = skb_headlen(skb);
  EXPECT_TRUE(skb_partial_csum_set(skb, (u16)(hl - 2), 0));
  EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
  EXPECT_EQ(skb->csum_start, (u16)(skb_headroom(skb) + hl - 2));
  EXPECT_EQ(skb->transport_header, skb->csum_start);
  u64 seq = log_seq_now();
  skb->ip_summed = CHECKSUM_NONE;
  EXPECT_FALSE(skb_partial_csum_set(skb, (u16)(hl - 2), 1));
  EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
  EXPECT_EQ(logged_since(seq, "skbuff: bad partial csum: csum="), 1);
  kfree_skb(skb);
}

SELFTEST(skb_csum, pull_rcsum_keeps_complete_sum) {
  const skb_fixture &f = fx("udp4");
  for (unsigned paged : two_ways_30) {
    skbuff *skb = skb_from(f, paged);
    ASSERT_TRUE(skb);
    __skb_push(skb, ETH_HLEN);
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(f.bytes, f.len, 0);
    skb_pull_rcsum(skb, ETH_HLEN);
    EXPECT_EQ(fold16(skb->csum), fold16(csum_partial(f.bytes + ETH_HLEN, f.len - ETH_HLEN, 0)));
    // Pulling past the start of a partial sum leaves nothing to finish.
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum_start = (u16)skb_headroom(skb);
    skb->csum_offset = 6;
    skb_pull_rcsum(skb, 20);
    EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
    kfree_skb(skb);
  }
}

SELFTEST(skb_csum, complete_good_then_bad) {
  for (const char *name : l4_fixtures) {
    const skb_fixture &f = fx(name);
    for (unsigned paged : two_ways_10) {
      skbuff *skb = skb_from(f, paged);
      ASSERT_TRUE(skb);
      __skb_pull(skb, f.thoff - ETH_HLEN);
      skb->csum = pseudo_sum(f);
      u16 sum = __skb_checksum_complete(skb);
      if (sum) printk("# %s (paged %u) sums to %#x\n", name, paged, sum);
      EXPECT_EQ(sum, 0);
      EXPECT_EQ(skb->ip_summed, CHECKSUM_COMPLETE);
      EXPECT_EQ(skb->csum_valid, 1u);
      // One flipped payload byte.
      u8 b;
      ASSERT_TRUE(skb_copy_bits(skb, (int)skb->len - 1, &b, 1) == 0);
      b ^= 0x40;
      ASSERT_TRUE(skb_store_bits(skb, (int)skb->len - 1, &b, 1) == 0);
      skb->csum = pseudo_sum(f);
      EXPECT_NE(__skb_checksum_complete(skb), 0);
      EXPECT_EQ(skb->csum_valid, 0u);
      kfree_skb(skb);
    }
  }
}

SELFTEST(skb_csum, checksum_setup_cases) {
  struct {
    const char *name;
    unsigned paged;
    int want;
    u16 field;
  } cases[] = {
      {"tcp4", 0, 0, 16},      {"tcp4", 50, 0, 16},     {"udp4", 0, 0, 6},         {"tcp6", 0, 0, 16},
      {"tcp6", 70, 0, 16},     {"ipv6_ext", 0, 0, 6},   {"ipv6_ext", 120, 0, 6},   {"ipv6_frag", 0, -EPROTO, 0},
      {"ip4_frag_first", 0, -EPROTO, 0},                {"ip4_frag_later", 0, -EPROTO, 0},
      {"pppoe4", 0, -EPROTO, 0},
  };
  for (auto &c : cases) {
    const skb_fixture &f = fx(c.name);
    for (bool recalc : both) {
      skbuff *skb = skb_from(f, c.paged);
      ASSERT_TRUE(skb);
      int err = skb_checksum_setup(skb, recalc);
      if (err != c.want) printk("# %s paged %u: %d\n", c.name, c.paged, err);
      EXPECT_EQ(err, c.want);
      if (!err) {
        EXPECT_EQ(skb->ip_summed, CHECKSUM_PARTIAL);
        EXPECT_EQ(skb->csum_start - skb_headroom(skb), (unsigned)(f.thoff - ETH_HLEN));
        EXPECT_EQ(skb->csum_offset, c.field);
        u16 stored = get_unaligned_be16(skb->head + skb->csum_start + skb->csum_offset);
        // Recalculation stores the folded pseudo-header sum.
        EXPECT_EQ(stored, recalc ? fold16(pseudo_sum(f)) : f.l4_csum);
      }
      kfree_skb(skb);
    }
  }
}

namespace {
int trimmed_calls;
unsigned trimmed_len;
u16 trimmed_check(skbuff *skb) {
  trimmed_calls++;
  trimmed_len = skb->len;
  return 0;
}
u16 trimmed_fail(skbuff *) { return 1; }
}  // namespace

SELFTEST(skb_csum, checksum_trimmed_keeps_caller_buffer) {
  const skb_fixture &f = fx("udp4");
  skbuff *skb = skb_from(f);
  ASSERT_TRUE(skb);
  skb_set_transport_header(skb, f.thoff - f.nhoff);
  memset(skb_put(skb, 6), 0, 6);  // Ethernet padding after the datagram
  unsigned tlen = f.len - f.thoff;
  skbuff *c = skb_checksum_trimmed(skb, tlen, trimmed_check);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c != skb);
  EXPECT_EQ(trimmed_len, tlen);
  EXPECT_EQ(c->len, f.len - ETH_HLEN);
  EXPECT_EQ(skb->len, f.len - ETH_HLEN + 6);
  kfree_skb(c);
  EXPECT_TRUE(skb_checksum_trimmed(skb, tlen, trimmed_fail) == nullptr);
  EXPECT_EQ(skb->users, 1);
  EXPECT_TRUE(skb_checksum_trimmed(skb, tlen + 7, trimmed_check) == nullptr);
  // Exactly the transport length: the buffer itself is checked.
  skb_trim(skb, skb->len - 6);
  EXPECT_TRUE(skb_checksum_trimmed(skb, tlen, trimmed_check) == skb);
  EXPECT_TRUE(skb_checksum_trimmed(skb, tlen, trimmed_fail) == nullptr);
  EXPECT_EQ(skb->users, 1);
  kfree_skb(skb);
}

SELFTEST(skb_csum, copy_and_csum_dev_stores_partial_sum) {
  const skb_fixture &f = fx("udp4");
  skbuff *skb = skb_from(f, 20);
  ASSERT_TRUE(skb);
  unsigned toff = f.thoff - ETH_HLEN;
  // Clear the field, then let the "device" finish the sum over the segment
  // with the pseudo-header sum in place.
  u8 pseudo[2];
  put_unaligned_be16(fold16(pseudo_sum(f)), pseudo);
  ASSERT_TRUE(skb_store_bits(skb, (int)toff + 6, pseudo, 2) == 0);
  ASSERT_TRUE(skb_partial_csum_set(skb, (u16)toff, 6));
  static u8 out[256];
  skb_copy_and_csum_dev(skb, out);
  EXPECT_EQ(get_unaligned_be16(out + toff + 6), f.l4_csum);
  EXPECT_TRUE(memcmp(out, f.bytes + ETH_HLEN, toff) == 0);
  kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// VLAN tags.

SELFTEST(skb_vlan, pop_double_then_push) {
  const skb_fixture &f = fx("vlan2");
  skbuff *skb = skb_from(f);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb_vlan_pop(skb), 0);
  EXPECT_TRUE(skb_vlan_tag_present(skb));
  EXPECT_EQ(be16_to_cpu(skb->vlan_proto), ETH_P_8021Q);
  EXPECT_EQ(skb_vlan_tag_get(skb), 200);
  EXPECT_EQ(be16_to_cpu(skb->protocol), ETH_P_IP);
  const u8 *mac = skb_mac_header(skb);
  EXPECT_TRUE(memcmp(mac, f.bytes, 12) == 0);
  EXPECT_EQ(get_unaligned_be16(mac + 12), ETH_P_IP);
  EXPECT_TRUE(memcmp(mac + 14, f.bytes + 22, 20) == 0);
  EXPECT_EQ(skb->mac_len, ETH_HLEN);
  // A new tag over a present one: the present one goes into the data.
  EXPECT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021AD), 300), 0);
  EXPECT_EQ(skb_vlan_tag_get(skb), 300);
  EXPECT_EQ(be16_to_cpu(skb->vlan_proto), ETH_P_8021AD);
  mac = skb_mac_header(skb);
  EXPECT_EQ(get_unaligned_be16(mac + 12), ETH_P_8021Q);
  EXPECT_EQ(get_unaligned_be16(mac + 14), 200);
  EXPECT_EQ(get_unaligned_be16(mac + 16), ETH_P_IP);
  EXPECT_EQ(be16_to_cpu(skb->protocol), ETH_P_8021Q);
  // Popping the present tag leaves the in-data one out of band.
  EXPECT_EQ(skb_vlan_pop(skb), 0);
  EXPECT_EQ(skb_vlan_tag_get(skb), 200);
  EXPECT_EQ(be16_to_cpu(skb->protocol), ETH_P_IP);
  kfree_skb(skb);
}

SELFTEST(skb_vlan, untag_sets_encapsulated_protocol) {
  struct {
    const char *name;
    u16 proto;
  } cases[] = {{"vlan_0600", 0x0600}, {"vlan_8023", ETH_P_802_3}, {"vlan_8022", ETH_P_802_2}, {"vlan1", ETH_P_IP}};
  for (auto &c : cases) {
    const skb_fixture &f = fx(c.name);
    skbuff *skb = skb_from(f);
    ASSERT_TRUE(skb);
    skb_get(skb);  // shared: untag works on a clone
    skbuff *u = skb_vlan_untag(skb);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u != skb);
    EXPECT_EQ(be16_to_cpu(u->protocol), c.proto);
    EXPECT_TRUE(skb_vlan_tag_present(u));
    EXPECT_EQ(skb_vlan_tag_get(u) & VLAN_VID_MASK, be16_to_cpu(cpu_to_be16(get_unaligned_be16(f.bytes + 14))) & 0xfff);
    EXPECT_TRUE(memcmp(skb_mac_header(u), f.bytes, 12) == 0);
    EXPECT_TRUE(skb_network_header(u) == u->data);
    EXPECT_EQ(u->mac_len, ETH_HLEN);
    // The caller's view is untouched.
    EXPECT_TRUE(memcmp(skb_mac_header(skb), f.bytes, f.len) == 0);
    kfree_skb(u);
    kfree_skb(skb);
  }
}

// ---------------------------------------------------------------------------
// Queues and stack state.

SELFTEST(skb_queue, operations_keep_count_and_order) {
  skb_queue q;
  skb_queue_head_init(&q);
  EXPECT_TRUE(skb_dequeue(&q) == nullptr);
  EXPECT_TRUE(skb_dequeue_tail(&q) == nullptr);
  EXPECT_EQ(q.qlen, 0u);
  skbuff *b[6];
  for (int i = 0; i < 6; i++) {
    b[i] = alloc_skb(16, gfp_kernel);
    ASSERT_TRUE(b[i]);
  }
  skb_queue_tail(&q, b[1]);
  skb_queue_tail(&q, b[3]);
  skb_queue_head(&q, b[0]);
  skb_append(b[1], b[2], &q);
  skb_insert(b[0], b[5], &q);
  skb_queue_tail(&q, b[4]);
  EXPECT_EQ(q.qlen, 6u);
  skb_unlink(b[5], &q);
  EXPECT_TRUE(b[5]->next == nullptr && b[5]->prev == nullptr);
  EXPECT_EQ(q.qlen, 5u);
  EXPECT_TRUE(skb_dequeue_tail(&q) == b[4]);
  for (int i = 0; i < 4; i++) EXPECT_TRUE(skb_dequeue(&q) == b[i]);
  EXPECT_EQ(q.qlen, 0u);
  EXPECT_TRUE(skb_queue_empty(&q));
  for (int i = 0; i < 6; i++) skb_queue_tail(&q, b[i]);
  skb_queue_purge(&q);
  EXPECT_EQ(q.qlen, 0u);
  EXPECT_TRUE(skb_peek(&q) == nullptr);
}

namespace {
int destructor_calls;
void count_destructor(skbuff *) { destructor_calls++; }
}  // namespace

SELFTEST(skb_queue, scrub_and_tx_error) {
  skbuff *skb = alloc_skb(64, gfp_kernel);
  ASSERT_TRUE(skb);
  int *bridge = (int *)kmalloc(16, gfp_kernel);
  ASSERT_TRUE(bridge);
  *bridge = 1;
  skb->timestamp = 123;
  skb->packet_class = PACKET_OTHERHOST;
  skb->ignore_df = 1;
  skb->input_ifindex = 4;
  skb->mark = 7;
  skb->bridge_info = bridge;
  skb_scrub_packet(skb, false);
  EXPECT_EQ(skb->timestamp, 0);
  EXPECT_EQ(skb->packet_class, PACKET_HOST);
  EXPECT_EQ(skb->ignore_df, 0u);
  EXPECT_EQ(skb->input_ifindex, 0);
  EXPECT_TRUE(skb->bridge_info == nullptr);
  EXPECT_EQ(skb->mark, 7u);
  // Crossing namespaces also drops the owner and the mark.
  destructor_calls = 0;
  skb->destructor = count_destructor;
  skb_scrub_packet(skb, true);
  EXPECT_EQ(destructor_calls, 1);
  EXPECT_TRUE(skb->destructor == nullptr && skb->sk == nullptr);
  EXPECT_EQ(skb->mark, 0u);
  ubuf_info u = {[](ubuf_info *, bool ok) { destructor_calls += ok ? 10 : 100; }, nullptr, 0};
  skb_shinfo(skb)->destructor_arg = &u;
  skb_shinfo(skb)->tx_flags |= SKBTX_DEV_ZEROCOPY;
  skb_tx_error(skb);
  EXPECT_EQ(destructor_calls, 101);
  EXPECT_EQ(skb_shinfo(skb)->tx_flags & SKBTX_DEV_ZEROCOPY, 0);
  kfree_skb(skb);
  EXPECT_EQ(destructor_calls, 101);
}

SELFTEST(skb_gro, merge_limit_and_paths) {
  skbuff *p = alloc_skb(128, gfp_kernel);
  ASSERT_TRUE(p);
  memset(skb_put(p, 64), 0, 64);
  GRO_CB(p)->last = p;
  GRO_CB(p)->count = 1;
  // A held packet of 64000 bytes takes no 1600-byte segment.
  p->len = 64000;
  p->data_len = 64000 - 64;
  skbuff *seg = __netdev_alloc_skb(nullptr, 1600, gfp_atomic);
  ASSERT_TRUE(seg);
  memset(skb_put(seg, 1600), 1, 1600);
  GRO_CB(seg)->data_offset = 0;
  EXPECT_EQ(skb_gro_merge(&p, seg), -E2BIG);
  p->len = 64;
  p->data_len = 0;
  // A page-fragment head is stolen as a fragment of the held packet.
  GRO_CB(seg)->data_offset = 40;
  EXPECT_EQ(skb_gro_merge(&p, seg), 0);
  EXPECT_EQ(GRO_CB(seg)->free, GRO_FREE_STOLEN_HEAD);
  EXPECT_EQ(p->len, 64u + 1560);
  EXPECT_EQ(skb_shinfo(p)->nr_frags, 1u);
  EXPECT_EQ(GRO_CB(p)->count, 2);
  EXPECT_EQ(GRO_CB(seg)->same_flow, 1u);
  kfree_skb_partial(seg, true);
  // A head from the general allocator is chained whole.
  skbuff *seg2 = alloc_skb(300, gfp_kernel);
  ASSERT_TRUE(seg2);
  memset(skb_put(seg2, 300), 2, 300);
  GRO_CB(seg2)->data_offset = 20;
  EXPECT_EQ(skb_gro_merge(&p, seg2), 0);
  EXPECT_TRUE(skb_shinfo(p)->frag_list == seg2);
  EXPECT_TRUE(GRO_CB(p)->last == seg2);
  EXPECT_EQ(seg2->len, 280u);
  EXPECT_EQ(seg2->header_only_ref, 1u);
  EXPECT_EQ(skb_shinfo(seg2)->data_ref, 0x10001);
  EXPECT_EQ(p->len, 64u + 1560 + 280);
  kfree_skb(p);
}

// ---------------------------------------------------------------------------
// Flow dissector and hashes.

SELFTEST(skb_flow, tcp_hash_both_directions) {
  skbuff *a = skb_from(fx("tcp4")), *b = skb_from(fx("tcp4_reply"));
  ASSERT_TRUE(a && b);
  __skb_get_hash(a);
  __skb_get_hash(b);
  EXPECT_EQ(a->hash, b->hash);
  EXPECT_NE(a->hash, 0u);
  EXPECT_EQ(a->l4_hash, 1u);
  EXPECT_EQ(a->sw_hash, 1u);
  EXPECT_EQ(__skb_get_hash_symmetric(a), __skb_get_hash_symmetric(b));
  EXPECT_NE(skb_get_hash_perturb(a, 1), skb_get_hash_perturb(a, 2));
  EXPECT_EQ(skb_get_hash_perturb(a, 5), skb_get_hash_perturb(b, 5));
  flow_keys k;
  EXPECT_TRUE(skb_flow_dissect_flow_keys(a, &k, 0));
  EXPECT_EQ(k.control.thoff, 20);
  EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE);
  EXPECT_EQ(k.basic.ip_proto, 6);
  EXPECT_EQ(be16_to_cpu(k.ports.src), 40000);
  EXPECT_EQ(be16_to_cpu(k.ports.dst), 80);
  EXPECT_EQ(flow_get_u32_src(&k), 0x0a000001u);
  EXPECT_EQ(flow_get_u32_dst(&k), 0x0a000002u);
  flow_keys_digest d;
  make_flow_keys_digest(&d, &k);
  EXPECT_EQ(get_unaligned_be16(d.data), ETH_P_IP);
  EXPECT_EQ(d.data[2], 6);
  EXPECT_EQ(get_unaligned_be32(d.data + 8), 0x0a000001u);
  kfree_skb(a);
  kfree_skb(b);
}

// A route key's hash covers its addresses, ports (read a second time as the
// GRE key they share a word with) and protocol: another port or protocol,
// another hash. The skb form stores it as a software hash.
SELFTEST(skb_flow, route_key_hashes) {
  flow4 fwd = {};
  fwd.saddr = cpu_to_be32(0x0a000001);
  fwd.daddr = cpu_to_be32(0x0a000002);
  fwd.fl4_sport = cpu_to_be16(40000);
  fwd.fl4_dport = cpu_to_be16(80);
  fwd.flowi4_proto = 6;
  flow_keys k, kr;
  u32 h = __get_hash_from_flowi4(&fwd, &k);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(__get_hash_from_flowi4(&fwd, &kr), h);
  EXPECT_EQ(kr.keyid.keyid.raw, k.ports.ports.raw);
  EXPECT_EQ(k.control.addr_type, FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE);
  EXPECT_EQ(k.basic.ip_proto, 6);
  EXPECT_EQ(flow_get_u32_src(&k), 0x0a000001u);
  EXPECT_EQ(flow_get_u32_dst(&k), 0x0a000002u);
  EXPECT_EQ(be16_to_cpu(k.ports.dst), 80);
  EXPECT_EQ(h, flow_hash_from_keys(&k));
  flow4 other = fwd;
  other.fl4_sport = cpu_to_be16(40001);
  EXPECT_NE(__get_hash_from_flowi4(&other, &kr), h);
  other = fwd;
  other.flowi4_proto = 17;
  EXPECT_NE(__get_hash_from_flowi4(&other, &kr), h);

  skbuff *skb = skb_from(fx("tcp4"));
  ASSERT_TRUE(skb);
  EXPECT_EQ(__skb_get_hash_flowi4(skb, &fwd), h);
  EXPECT_EQ(skb->hash, h);
  EXPECT_EQ(skb->sw_hash, 1u);
  EXPECT_EQ(skb->l4_hash, 1u);
  // A key without ports (ICMP) is not a layer-4 hash.
  flow4 icmp = {};
  icmp.saddr = fwd.saddr;
  icmp.daddr = fwd.daddr;
  icmp.flowi4_proto = 1;
  EXPECT_NE(__skb_get_hash_flowi4(skb, &icmp), h);
  EXPECT_EQ(skb->l4_hash, 0u);
  kfree_skb(skb);
}

SELFTEST(skb_flow, fragments) {
  skbuff *later = skb_from(fx("ip4_frag_later")), *first = skb_from(fx("ip4_frag_first"));
  ASSERT_TRUE(later && first);
  flow_keys k;
  EXPECT_TRUE(skb_flow_dissect_flow_keys(later, &k, 0));
  EXPECT_EQ(k.ports.ports.raw, 0u);
  EXPECT_TRUE(k.control.flags & FLOW_DIS_IS_FRAGMENT);
  EXPECT_FALSE(k.control.flags & FLOW_DIS_FIRST_FRAG);
  __skb_get_hash(later);
  EXPECT_EQ(later->l4_hash, 0u);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(first, &k, 0));
  EXPECT_EQ(k.control.flags, FLOW_DIS_IS_FRAGMENT | FLOW_DIS_FIRST_FRAG);
  EXPECT_EQ(k.ports.ports.raw, 0u);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(first, &k, FLOW_DISSECTOR_F_PARSE_1ST_FRAG));
  EXPECT_EQ(be16_to_cpu(k.ports.dst), 2000);
  // Without address keys the fragment is not seen: on to the transport.
  struct {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
  } hk;
  memset(&hk, 0, sizeof(hk));
  EXPECT_TRUE(__skb_flow_dissect(later, &flow_keys_buf_dissector, &hk, nullptr, be16{0}, 0, 0, 0));
  EXPECT_EQ(hk.control.flags, 0u);
  EXPECT_EQ(hk.control.thoff, 20);
  EXPECT_EQ(hk.basic.ip_proto, 17);
  kfree_skb(later);
  kfree_skb(first);
}

// The flow keys' own short way (TCP and UDP over IPv4 in the linear part)
// gives what the general walk gives: the same keys from a dissector built
// from flow_keys_dissector's own table, which takes the walk, for every fixture, with the
// headers in the linear part and with the frame's end in a fragment, under
// each flag that changes where the walk stops; and the buffer's hash is the
// hash of the walk's keys.
SELFTEST(skb_flow, short_way_matches_the_walk) {
  static flow_dissector walk;
  skb_flow_dissector_init(&walk, flow_keys_dissector_keys, FLOW_KEYS_DISSECTOR_KEY_COUNT);
  const unsigned flag_sets[] = {0, FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL, FLOW_DISSECTOR_F_STOP_AT_L3,
                                FLOW_DISSECTOR_F_PARSE_1ST_FRAG};
  unsigned short_way = 0, perturbed_both_ways = 0;
  const u32 seeds[] = {0, 5, 0x9e3779b9u};
  for (const skb_fixture &f : skb_fixtures) {
    const unsigned pagings[] = {0u, f.thoff && f.len > f.thoff + 2 ? f.len - f.thoff - 2 : 0u};
    u32 linear_hash[3] = {};
    for (unsigned paged : pagings) {
      skbuff *skb = skb_from(f, paged);
      ASSERT_TRUE(skb);
      // The perturbed hash is the same whether the header words give it
      // (all in the linear part) or the walk's keys do (the ports' end in
      // a fragment).
      for (unsigned i = 0; i < 3; i++) {
        u32 h = skb_get_hash_perturb(skb, seeds[i]);
        EXPECT_NE(h, 0u);
        if (!paged) linear_hash[i] = h;
        else EXPECT_EQ(h, linear_hash[i]);
      }
      if (paged && f.thoff) perturbed_both_ways++;
      for (unsigned flags : flag_sets) {
        flow_keys a, b;
        memset(&a, 0, sizeof(a));
        memset(&b, 0, sizeof(b));
        bool ra = __skb_flow_dissect(skb, &flow_keys_dissector, &a, nullptr, be16{0}, 0, 0, flags);
        bool rb = __skb_flow_dissect(skb, &walk, &b, nullptr, be16{0}, 0, 0, flags);
        EXPECT_EQ(ra, rb);
        EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
        if (ra && a.control.addr_type == FLOW_DISSECTOR_KEY_IPV4_ADDRS_TYPE && a.ports.ports.raw) short_way++;
        // The buffer's hash is the hash of the walk's keys.
        if (flags == FLOW_DISSECTOR_F_STOP_AT_FLOW_LABEL) {
          __skb_get_hash(skb);
          EXPECT_EQ(skb->hash, flow_hash_from_keys(&b));
        }
      }
      kfree_skb(skb);
    }
  }
  // The fixtures hold TCP and UDP over IPv4: the short way was taken.
  EXPECT_TRUE(short_way > 0);
  EXPECT_TRUE(perturbed_both_ways > 0);
}

SELFTEST(skb_flow, tunnels_pppoe_mpls_vlan) {
  flow_keys k;
  skbuff *skb = skb_from(fx("gre_teb"));
  ASSERT_TRUE(skb);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_TRUE(k.control.flags & FLOW_DIS_ENCAPSULATION);
  EXPECT_EQ(be32_to_cpu(k.keyid.keyid), 0x11223344u);
  EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.src), 0xac100001u);
  EXPECT_EQ(be16_to_cpu(k.ports.dst), 2222);
  EXPECT_EQ(k.basic.ip_proto, 6);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, FLOW_DISSECTOR_F_STOP_AT_ENCAP));
  EXPECT_EQ(be32_to_cpu(k.addrs.v4addrs.src), 0x0a000001u);
  kfree_skb(skb);

  skb = skb_from(fx("ipip"));
  ASSERT_TRUE(skb);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_TRUE(k.control.flags & FLOW_DIS_ENCAPSULATION);
  EXPECT_EQ(be16_to_cpu(k.ports.src), 3333);
  kfree_skb(skb);

  for (const char *name : pppoe_names) {
    skb = skb_from(fx(name));
    ASSERT_TRUE(skb);
    EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, 0));
    EXPECT_EQ(be16_to_cpu(k.basic.n_proto), name[5] == '4' ? ETH_P_IP : ETH_P_IPV6);
    EXPECT_EQ(k.basic.ip_proto, 17);
    EXPECT_TRUE(k.ports.ports.raw != 0);
    kfree_skb(skb);
  }

  struct {
    flow_dissector_key_control control;
    flow_dissector_key_basic basic;
    be32 entropy;
  } mk;
  static const flow_dissector_key mkeys[] = {
      {FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_BASIC, 8}, {FLOW_DISSECTOR_KEY_MPLS_ENTROPY, 12}};
  flow_dissector md;
  skb_flow_dissector_init(&md, mkeys, 3);
  memset(&mk, 0, sizeof(mk));
  skb = skb_from(fx("mpls_entropy"));
  ASSERT_TRUE(skb);
  EXPECT_TRUE(__skb_flow_dissect(skb, &md, &mk, nullptr, be16{0}, 0, 0, 0));
  EXPECT_EQ(be32_to_cpu(mk.entropy), 0xabcdeu << 12);
  kfree_skb(skb);

  skb = skb_from(fx("vlan1"));
  ASSERT_TRUE(skb);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_EQ(k.tags.vlan_id, 0u);
  EXPECT_EQ(be16_to_cpu(k.ports.src), 1000);
  __vlan_hwaccel_put_tag(skb, cpu_to_be16(ETH_P_8021Q), 0x2005);
  EXPECT_TRUE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_EQ(k.tags.vlan_id, 5u);
  kfree_skb(skb);

  // An unknown protocol: failure, the offset within the packet.
  skb = skb_from(fx("tcp4"));
  ASSERT_TRUE(skb);
  skb->protocol = cpu_to_be16(0x1234);
  EXPECT_FALSE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_TRUE(k.control.thoff <= skb->len);
  EXPECT_EQ(skb_payload_offset(skb), 0u);
  // A truncated header fails without reading past the end.
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_trim(skb, 10);
  EXPECT_FALSE(skb_flow_dissect_flow_keys(skb, &k, 0));
  EXPECT_TRUE(k.control.thoff <= skb->len);
  kfree_skb(skb);
}

SELFTEST(skb_flow, payload_offsets) {
  struct {
    const char *name;
    u32 want;
  } cases[] = {{"tcp4", 20 + 20}, {"udp4", 20 + 8}, {"tcp6", 40 + 20}, {"ipv6_ext", 40 + 8 + 8 + 8},
               {"gre_teb", 20 + 8 + 14 + 20 + 20}, {"vlan1", 4 + 20 + 8}, {"ptp_eth", 0}};
  for (auto &c : cases) {
    skbuff *skb = skb_from(fx(c.name));
    ASSERT_TRUE(skb);
    u32 got = skb_payload_offset(skb);
    if (got != c.want) printk("# %s: %u\n", c.name, got);
    EXPECT_EQ(got, c.want);
    kfree_skb(skb);
  }
}

SELFTEST(skb_death, dissector_without_basic_key) {
  if (!selftest_named("skb_death.dissector_without_basic_key")) SELFTEST_SKIP("ends the boot; name it to run it");
  static const flow_dissector_key keys[] = {{FLOW_DISSECTOR_KEY_CONTROL, 0}, {FLOW_DISSECTOR_KEY_PORTS, 8}};
  flow_dissector fd;
  printk("# dissector without basic key\n");
  skb_flow_dissector_init(&fd, keys, 2);
  EXPECT_TRUE(false);
}

// ---------------------------------------------------------------------------
// Network utilities.

SELFTEST(net_utils, in_aton_and_in4_pton) {
  EXPECT_EQ(be32_to_cpu(in_aton("192.168.1.1")), 0xc0a80101u);
  EXPECT_EQ(be32_to_cpu(in_aton("10.1")), 0x0a010000u);
  for (auto &c : in4_pton_cases) {
    u8 out[4] = {9, 9, 9, 9};
    const char *end = nullptr;
    int r = in4_pton(c.text, c.len, out, c.delim, &end);
    if (r != c.ok || end != c.text + c.stop) printk("# in4_pton %s: %d stop %d\n", c.text, r, (int)(end - c.text));
    EXPECT_EQ(r, c.ok);
    EXPECT_TRUE(end == c.text + c.stop);
    if (c.ok) EXPECT_TRUE(out[0] == 1 && out[1] == 2 && out[2] == 3 && out[3] == 4);
    else EXPECT_TRUE(out[0] == 9 && out[3] == 9);
  }
}

SELFTEST(net_utils, in6_pton_cases) {
  for (auto &c : in6_pton_cases) {
    u8 out[16];
    memset(out, 0x55, 16);
    const char *end = nullptr;
    int r = in6_pton(c.text, -1, out, -1, &end);
    if (r != c.ok || end != c.text + c.stop) printk("# in6_pton %s: %d stop %d\n", c.text, r, (int)(end - c.text));
    EXPECT_EQ(r, c.ok);
    EXPECT_TRUE(end == c.text + c.stop);
    if (c.ok) EXPECT_TRUE(memcmp(out, c.want, 16) == 0);
    else EXPECT_TRUE(memchr_inv(out, 0x55, 16) == nullptr);
  }
}

SELFTEST(net_utils, csum_replace_every_state) {
  const skb_fixture &f = fx("tcp4"), &nat = fx("tcp4_nat");
  be32 from, to;
  memcpy(&from, f.bytes + f.nhoff + 12, 4);
  memcpy(&to, nat.bytes + nat.nhoff + 12, 4);
  // None: the field verifies, exactly as scapy recomputed it.
  skbuff *skb = skb_from(f);
  ASSERT_TRUE(skb);
  be16 *check = (be16 *)(skb->data + f.thoff - ETH_HLEN + 16);
  inet_proto_csum_replace4(check, skb, from, to, true);
  EXPECT_EQ(be16_to_cpu(*check), nat.l4_csum);
  // Complete: csum follows the changed field.
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, skb->len, 0);
  inet_proto_csum_replace4(check, skb, to, from, true);
  EXPECT_EQ(fold16(skb->csum), fold16(csum_partial(skb->data, skb->len, 0)));
  EXPECT_EQ(be16_to_cpu(*check), f.l4_csum);
  // Partial: the field holds the new pseudo-header sum.
  skb->ip_summed = CHECKSUM_PARTIAL;
  put_unaligned_be16(fold16(pseudo_sum(f)), check);
  inet_proto_csum_replace4(check, skb, from, to, true);
  EXPECT_EQ(be16_to_cpu(*check), fold16(pseudo_sum(nat)));
  inet_proto_csum_replace4(check, skb, from, to, false);
  EXPECT_EQ(be16_to_cpu(*check), fold16(pseudo_sum(nat)));
  kfree_skb(skb);
  // Sixteen bytes: an IPv6 source rewritten.
  const skb_fixture &f6 = fx("tcp6"), &nat6 = fx("tcp6_nat");
  skb = skb_from(f6);
  ASSERT_TRUE(skb);
  be32 from6[4], to6[4];
  memcpy(from6, f6.bytes + f6.nhoff + 8, 16);
  memcpy(to6, nat6.bytes + nat6.nhoff + 8, 16);
  check = (be16 *)(skb->data + f6.thoff - ETH_HLEN + 16);
  inet_proto_csum_replace16(check, skb, from6, to6, true);
  EXPECT_EQ(be16_to_cpu(*check), nat6.l4_csum);
  // By difference: the same change as a 32-bit sum.
  u32 diff = csum_sub(csum_partial(to6, 16, 0), csum_partial(from6, 16, 0));
  inet_proto_csum_replace_by_diff(check, skb, csum_sub(0, diff), true);
  EXPECT_EQ(be16_to_cpu(*check), f6.l4_csum);
  kfree_skb(skb);
}

SELFTEST(net_utils, net_ratelimit_window) {
  // Start from a fresh window.
  msleep(5100);
  int allowed = 0;
  for (int i = 0; i < 11; i++) allowed += net_ratelimit() ? 1 : 0;
  EXPECT_EQ(allowed, 10);
  EXPECT_EQ(net_ratelimit(), 0);
  u64 seq = log_seq_now();
  msleep(5100);
  EXPECT_NE(net_ratelimit(), 0);
  EXPECT_EQ(logged_since(seq, "net_ratelimit: 2 callbacks suppressed"), 1);
}

// ---------------------------------------------------------------------------
// Netlink attributes.

SELFTEST(nlattr, validation_table) {
  static u8 buf[256];
  int bad = 0;
  for (const nla_case &c : nla_cases) {
    int len = nla_case_stream(buf, c);
    netlink_attr_policy policy[2] = {{0, 0}, {c.kind, c.policy_len}};
    int got = nla_validate((netlink_attr *)buf, len, 1, policy);
    netlink_attr *tb[2];
    int parsed = nla_parse(tb, 1, (netlink_attr *)buf, len, policy);
    if (got != c.want || parsed != c.want) {
      printk("# kind %u len %u payload %u: %d/%d, want %d\n", c.kind, c.policy_len, c.payload_len, got, parsed, c.want);
      bad++;
    }
  }
  EXPECT_EQ(bad, 0);
}

SELFTEST(nlattr, parse_find_and_walk) {
  static u8 buf[128];
  u32 v1 = 1, v2 = 2;
  int at = nla_case_put(buf, 0, 8, 5, &v1, 4);
  at = nla_case_put(buf, at, 8, 5 | 0x8000, &v2, 4);
  at = nla_case_put(buf, at, 4, 3, nullptr, 0);
  netlink_attr *tb[7];
  static const netlink_attr_policy policy[7] = {{}, {}, {}, {NLA_FLAG, 0}, {}, {NLA_U32, 0}, {}};
  EXPECT_EQ(nla_parse(tb, 6, (netlink_attr *)buf, at, policy), 0);
  EXPECT_TRUE(tb[5] == (netlink_attr *)(buf + 8));
  EXPECT_TRUE(tb[3] != nullptr);
  EXPECT_TRUE(nla_find((netlink_attr *)buf, at, 5) == (netlink_attr *)buf);
  EXPECT_TRUE(nla_find((netlink_attr *)buf, at, 4) == nullptr);
  // A length of 3 ends the walk at once.
  int at3 = nla_case_put(buf, at, 3, 5, nullptr, 0);
  EXPECT_EQ(nla_parse(tb, 6, (netlink_attr *)buf, at3, policy), 0);
  EXPECT_TRUE(tb[5] == (netlink_attr *)(buf + 8));
  // A final attribute longer than the rest is left over, with a warning.
  nla_case_put(buf, at, 40, 5, &v1, 4);
  u64 seq = log_seq_now();
  EXPECT_EQ(nla_parse(tb, 6, (netlink_attr *)buf, at + 8, policy), 0);
  EXPECT_EQ(logged_since(seq, "netlink: 8 bytes leftover after parsing attributes in process `"), 1);
  // A flag with a payload stops the parse with the first error.
  at = nla_case_put(buf, 0, 5, 3, "x", 1);
  EXPECT_EQ(nla_parse(tb, 6, (netlink_attr *)buf, at, policy), -ERANGE);
  // Copies.
  at = nla_case_put(buf, 0, 7, 1, "hi", 3);
  char dst[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(nla_strlcpy(dst, (netlink_attr *)buf, 2), 2u);
  EXPECT_TRUE(dst[0] == 'h' && dst[1] == 0);
  EXPECT_EQ(nla_strcmp((netlink_attr *)buf, "hi"), 0);
  EXPECT_NE(nla_strcmp((netlink_attr *)buf, "ho"), 0);
  EXPECT_EQ(nla_memcmp((netlink_attr *)buf, "hi", 3), 0);
  memset(dst, 'z', 4);
  EXPECT_EQ(nla_memcpy(dst, (netlink_attr *)buf, 4), 3);
  EXPECT_TRUE(dst[2] == 0 && dst[3] == 0);
  static const netlink_attr_policy plen[2] = {{NLA_U32, 0}, {NLA_STRING, 0}};
  EXPECT_EQ(nla_policy_len(plen, 2), 8);
}

SELFTEST(nlattr, writers_check_room) {
  skbuff *skb = alloc_skb(64, gfp_kernel);
  ASSERT_TRUE(skb);
  // Leave exactly 12 bytes of room.
  skb_put(skb, (unsigned)skb_tailroom(skb) - 12);
  u8 *at = skb->tail;
  memset(at, 0xaa, 12);
  EXPECT_EQ(nla_put(skb, 2, 5, "abcde"), 0);
  EXPECT_EQ(skb_tailroom(skb), 0);
  EXPECT_EQ(((netlink_attr *)at)->nla_len, 9);
  EXPECT_EQ(((netlink_attr *)at)->nla_type, 2);
  EXPECT_TRUE(at[9] == 0 && at[10] == 0 && at[11] == 0);
  // 11 bytes of room: refused, nothing written.
  skb_trim(skb, skb->len - 11);
  u32 len = skb->len;
  at = skb->tail;
  *at = 0xaa;
  EXPECT_EQ(nla_put(skb, 2, 5, "abcde"), -EMSGSIZE);
  EXPECT_TRUE(nla_reserve(skb, 2, 5) == nullptr);
  EXPECT_EQ(skb->len, len);
  EXPECT_EQ(*at, 0xaa);
  EXPECT_EQ(nla_put_nohdr(skb, 9, "123456789"), -EMSGSIZE);
  // Room is checked for the aligned length; only the length is added.
  EXPECT_EQ(nla_append(skb, 9, "123456789"), -EMSGSIZE);
  EXPECT_EQ(nla_append(skb, 7, "1234567"), 0);
  EXPECT_EQ(skb->len, len + 7);
  kfree_skb(skb);
}

namespace {
rng_alg report_rng = {};
}

SELFTEST(nlattr, rng_report) {
  report_rng.seedsize = 48;
  ASSERT_TRUE(crypto_rng_type.report != nullptr);
  skbuff *skb = alloc_skb(128, gfp_kernel);
  ASSERT_TRUE(skb);
  EXPECT_EQ(crypto_rng_type.report(skb, &report_rng.base), 0);
  netlink_attr *a = (netlink_attr *)skb->data;
  EXPECT_EQ(skb->len, 72u);
  EXPECT_EQ(a->nla_type, 7);
  EXPECT_EQ(a->nla_len, 72);
  EXPECT_STREQ((const char *)nla_data(a), "rng");
  EXPECT_TRUE(memchr_inv((u8 *)nla_data(a) + 3, 0, 61) == nullptr);
  EXPECT_EQ(get_unaligned_be32((u8 *)nla_data(a) + 64), 48u);
  // Without room: -97 and nothing written.
  skb_put(skb, (unsigned)skb_tailroom(skb) - 71);
  u32 len = skb->len;
  EXPECT_EQ(crypto_rng_type.report(skb, &report_rng.base), -EMSGSIZE);
  EXPECT_EQ(skb->len, len);
  kfree_skb(skb);
}

namespace {
crypto_alg report_cipher = {};

struct report_case {
  const crypto_type *kind;
  const char *geniv;  // the algorithm's, or none
  const char *type, *shown_geniv;
};
}  // namespace

// The three block-cipher kinds report type, generator, block and key sizes
// in one 148-byte attribute of type 4.
SELFTEST(nlattr, blkcipher_kinds_report) {
  static constexpr report_case cases[] = {
      {&crypto_blkcipher_type, nullptr, "blkcipher", "<default>"},
      {&crypto_blkcipher_type, "eseqiv", "blkcipher", "eseqiv"},
      {&crypto_ablkcipher_type, nullptr, "ablkcipher", "<default>"},
      {&crypto_givcipher_type, nullptr, "givcipher", "<built-in>"},
      {&crypto_givcipher_type, "chainiv", "givcipher", "chainiv"},
  };
  for (const report_case &c : cases) {
    report_cipher = {};
    report_cipher.block_size = 16;
    if (c.kind == &crypto_blkcipher_type) {
      report_cipher.u.blkcipher = {.setkey = nullptr, .encrypt = nullptr, .decrypt = nullptr, .geniv = c.geniv,
                                   .min_keysize = 16, .max_keysize = 32, .ivsize = 8};
    } else {
      report_cipher.u.ablkcipher = {.setkey = nullptr, .encrypt = nullptr, .decrypt = nullptr,
                                    .givencrypt = nullptr, .givdecrypt = nullptr, .geniv = c.geniv,
                                    .min_keysize = 16, .max_keysize = 32, .ivsize = 8};
    }
    ASSERT_TRUE(c.kind->report != nullptr);
    skbuff *skb = alloc_skb(256, gfp_kernel);
    ASSERT_TRUE(skb);
    EXPECT_EQ(c.kind->report(skb, &report_cipher), 0);
    netlink_attr *a = (netlink_attr *)skb->data;
    EXPECT_EQ(skb->len, 148u);
    EXPECT_EQ(a->nla_type, 4);
    EXPECT_EQ(a->nla_len, 148);
    const u8 *p = (const u8 *)nla_data(a);
    EXPECT_STREQ((const char *)p, c.type);
    EXPECT_TRUE(memchr_inv(p + strlen(c.type), 0, 64 - strlen(c.type)) == nullptr);
    EXPECT_STREQ((const char *)p + 64, c.shown_geniv);
    EXPECT_EQ(get_unaligned_be32(p + 128), 16u);
    EXPECT_EQ(get_unaligned_be32(p + 132), 16u);
    EXPECT_EQ(get_unaligned_be32(p + 136), 32u);
    EXPECT_EQ(get_unaligned_be32(p + 140), 8u);
    // Without room: -97 and nothing written.
    skb_put(skb, (unsigned)skb_tailroom(skb) - 147);
    const u32 len = skb->len;
    EXPECT_EQ(c.kind->report(skb, &report_cipher), -EMSGSIZE);
    EXPECT_EQ(skb->len, len);
    kfree_skb(skb);
  }
}

// ---------------------------------------------------------------------------
// Costs in emulated instructions (Count ticks once per two).

#include <veska/irqflags.h>
#include <mips/mipsregs.h>
#include "bench_window.h"

SELFTEST(skb_bench, skb_alloc_free) {
  constexpr u32 N = 2048;
  // A warm fragment cache: the block is carved and refilled already.
  for (int i = 0; i < 64; i++) kfree_skb(__netdev_alloc_skb(nullptr, 1536, gfp_atomic));
  irq_save_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) kfree_skb(__netdev_alloc_skb(nullptr, 1536, gfp_atomic));
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  u32 per = ticks * 2 / N;
  printk("skb_alloc_free %u instructions\n", per);
  EXPECT_TRUE(per > 0);
}

SELFTEST(skb_bench, skb_clone_free) {
  constexpr u32 N = 4096;
  skbuff *skb = alloc_skb_fclone(1500, gfp_kernel);
  ASSERT_TRUE(skb);
  skb_put(skb, 1000);
  kfree_skb(skb_clone(skb, gfp_atomic));
  irq_save_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) kfree_skb(skb_clone(skb, gfp_atomic));
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  u32 per = ticks * 2 / N;
  printk("skb_clone_free %u instructions\n", per);
  EXPECT_TRUE(per > 0);
  kfree_skb(skb);
}

SELFTEST(skb_bench, skb_flow_hash) {
  constexpr u32 N = 4096;
  skbuff *skb = skb_from(fx("tcp4"));
  ASSERT_TRUE(skb);
  __skb_get_hash(skb);
  u32 first = skb->hash;
  irq_save_guard g;
  selftest_bench_begin();
  u32 start = read_c0_count();
  for (u32 i = 0; i < N; i++) __skb_get_hash(skb);
  u32 ticks = read_c0_count() - start;
  selftest_bench_end();
  u32 per = ticks * 2 / N;
  printk("skb_flow_hash %u instructions\n", per);
  EXPECT_EQ(skb->hash, first);
  kfree_skb(skb);
}

// ---------------------------------------------------------------------------
// Segmentation, which finds the network protocol under any tags first.

namespace {

// A TCP/IPv4 frame's 54 header bytes, linear, and `payload` bytes in
// fragments of `frag` bytes; data at the payload, as the transport leaves it.
skbuff *gso_frame(unsigned payload, unsigned frag, unsigned mss, unsigned list_frags = 0) {
  const skb_fixture &f = fx("tcp4");
  skb_shape s = {54, 0, {}, 0, {}};
  static u8 bytes[4096];
  memcpy(bytes, f.bytes, 54);
  skb_fill_pattern(bytes + 54, payload, 3);
  for (unsigned left = payload; left; s.nfrags++) {
    s.frag[s.nfrags] = min(left, frag);
    left -= s.frag[s.nfrags];
  }
  skbuff *skb = skb_build_shape(s, bytes, 64);
  if (!skb) return nullptr;
  for (unsigned i = 0; i < list_frags; i++) {
    skbuff *l = alloc_skb(0, gfp_kernel);
    page *p = alloc_page(gfp_kernel);
    if (!l || !p) return skb;
    skb_add_rx_frag(l, 0, p, 0, (int)frag, PAGE_SIZE);
    l->next = skb_shinfo(skb)->frag_list;
    skb_shinfo(skb)->frag_list = l;
    skb->len += frag;
    skb->data_len += frag;
  }
  skb->protocol = cpu_to_be16(ETH_P_IP);
  skb_reset_mac_header(skb);
  skb->mac_len = ETH_HLEN;
  skb_set_network_header(skb, ETH_HLEN);
  skb_set_transport_header(skb, 34);
  SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
  __skb_pull(skb, 54);
  skb_shinfo(skb)->gso_size = (u16)mss;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  return skb;
}

}  // namespace

SELFTEST(skb_segment, tcp_payload_into_three) {
  static const u32 feature_sets[] = {NETIF_F_SG | NETIF_F_IP_CSUM, 0};
  for (u32 features : feature_sets) {
    skbuff *skb = gso_frame(3000, 1000, 1448);
    ASSERT_TRUE(skb);
    u8 headers[54];
    memcpy(headers, skb->data - 54, 54);
    skbuff *segs = skb_segment(skb, features);
    ASSERT_TRUE(!IS_ERR_VALUE((unsigned long)segs));
    const unsigned want[] = {1448, 1448, 104};
    unsigned n = 0, at = 0;
    static u8 seg[2048];
    for (skbuff *s = segs; s; s = s->next, n++) {
      ASSERT_TRUE(n < 3);
      EXPECT_EQ(s->len, 54 + want[n]);
      ASSERT_TRUE(skb_copy_bits(s, 0, seg, (int)s->len) == 0);
      EXPECT_TRUE(memcmp(seg, headers, 54) == 0);
      u8 payload[1448];
      ASSERT_TRUE(skb_copy_bits(skb, 54 + (int)at, payload, (int)want[n]) == 0);
      EXPECT_TRUE(memcmp(seg + 54, payload, want[n]) == 0);
      if (!features) {
        EXPECT_EQ(s->ip_summed, CHECKSUM_NONE);
        EXPECT_EQ(fold16(s->csum), fold16(csum_partial(seg + 54, want[n], 0)));
      }
      at += want[n];
    }
    EXPECT_EQ(n, 3u);
    kfree_skb_list(segs);
    kfree_skb(skb);
  }
}

SELFTEST(skb_segment, eighteenth_fragment_fails) {
  skbuff *skb = gso_frame(170, 10, 1000, 2);
  ASSERT_TRUE(skb);
  page *first = skb_shinfo(skb)->frags[0].page_ref;
  int before = page_count(first);
  u64 seq = log_seq_now();
  skbuff *segs = skb_segment(skb, NETIF_F_SG);
  EXPECT_EQ(PTR_ERR(segs), -ENOMEM);
  EXPECT_EQ(logged_since(seq, "skbuff: skb_segment: too many frags: "), 1);
  EXPECT_EQ(page_count(first), before);
  kfree_skb(skb);
}

SELFTEST(skb_vlan, push_onto_untagged_keeps_data) {
  const skb_fixture &f = fx("udp4");
  skbuff *skb = skb_from(f);
  ASSERT_TRUE(skb);
  EXPECT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021Q), 42), 0);
  EXPECT_EQ(skb->vlan_tci, 42 | VLAN_TAG_PRESENT);
  EXPECT_TRUE(memcmp(skb_mac_header(skb), f.bytes, f.len) == 0);
  // The present tag moves into the data; a complete sum takes its bytes.
  // (Data at the link header, as the tag actions hold it.)
  __skb_push(skb, ETH_HLEN);
  skb->ip_summed = CHECKSUM_COMPLETE;
  skb->csum = csum_partial(skb->data, skb->len, 0);
  EXPECT_EQ(skb_vlan_push(skb, cpu_to_be16(ETH_P_8021AD), 7), 0);
  EXPECT_TRUE(skb->data == skb_mac_header(skb));
  EXPECT_EQ(skb->len, f.len + VLAN_HLEN);
  EXPECT_EQ(fold16(skb->csum), fold16(csum_partial(skb->data, skb->len, 0)));
  EXPECT_EQ(get_unaligned_be16(skb->data + 12), ETH_P_8021Q);
  EXPECT_EQ(get_unaligned_be16(skb->data + 14), 42);
  kfree_skb(skb);
}

SELFTEST(skb_gro, transport_seglen_and_lro_warning) {
  skbuff *skb = skb_from(fx("tcp4"));
  ASSERT_TRUE(skb);
  skb_set_transport_header(skb, 20);
  skb_shinfo(skb)->gso_size = 1448;
  skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
  EXPECT_EQ(skb_gso_transport_seglen(skb), 20u + 1448);
  skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
  EXPECT_EQ(skb_gso_transport_seglen(skb), 1448u);
  u64 seq = log_seq_now();
  __skb_warn_lro_forwarding(skb);
  EXPECT_TRUE(logged_since(seq, "skbuff: <NULL>: received packets cannot be forwarded while LRO is enabled") <= 1);
  kfree_skb(skb);
}
