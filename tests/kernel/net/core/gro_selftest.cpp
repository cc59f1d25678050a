// Receive offload in the core: a NAPI context of the test device fed with
// frames of a private type whose offload callbacks merge in-sequence
// frames of one flow.
#include <veska/bottom_half.h>
#include <veska/delay.h>
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/gro.h>
#include <veska/hrtimer.h>
#include <veska/irqflags.h>
#include <veska/jiffies.h>
#include <veska/ip.h>
#include <veska/mm.h>
#include <veska/mmzone.h>
#include <veska/netdevice.h>
#include <veska/prandom.h>
#include <veska/rtnetlink.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/tcp.h>

#include "log_search.h"
#include "netdev_test_dev.h"
#include "offload_fixtures.h"

namespace {

constexpr u16 GRO_TEST_TYPE = 0x88b6, GRO_TEST_TYPE_NOCOMPLETE = 0x88b7, GRO_TEST_TYPE_NONE = 0x88b8;
constexpr unsigned PAYLOAD = 100;

// The private header: a flow number, flags and a sequence number that
// grows by one per frame of a flow.
struct test_hdr {
  u8 flow;
  u8 flags;
  be16 seq;
};
static_assert(sizeof(test_hdr) == 4);
constexpr u8 TH_END = 1,  // last of a burst: the merged buffer leaves now
    TH_FLUSH = 2;         // never merged, the held one left alone

u8 pat(unsigned seq, unsigned i) { return (u8)(seq * 7 + i * 3 + 1); }

unsigned complete_calls;
u16 complete_count;
int complete_nhoff;
int complete_result;

skbuff **test_gro_receive(skbuff **head, skbuff *skb) {
  unsigned off = skb_gro_offset(skb);
  const test_hdr *h = (const test_hdr *)skb_gro_header(skb, off + sizeof(test_hdr), off);
  if (!h) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  skb_gro_pull(skb, sizeof(test_hdr));
  if (h->flags & TH_FLUSH) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  for (skbuff **link = head; *link; link = &(*link)->next) {
    skbuff *p = *link;
    if (!GRO_CB(p)->same_flow) continue;
    test_hdr *ph = (test_hdr *)(p->data + off);
    if (ph->flow != h->flow) {
      GRO_CB(p)->same_flow = 0;
      continue;
    }
    // Out of sequence or refused: the held one goes first, this one as it is.
    if ((u16)(be16_to_cpu(ph->seq) + 1) != be16_to_cpu(h->seq) || skb_gro_merge(link, skb)) {
      GRO_CB(skb)->flush = 1;
      return link;
    }
    ph->seq = h->seq;
    return (h->flags & TH_END) ? link : nullptr;
  }
  return nullptr;
}

int test_gro_complete(skbuff *skb, int nhoff) {
  complete_calls++;
  complete_count = GRO_CB(skb)->count;
  complete_nhoff = nhoff;
  return complete_result;
}

packet_offload_handler test_gro = {cpu_to_be16(GRO_TEST_TYPE), 60, nullptr, test_gro_receive, test_gro_complete, {}};
packet_offload_handler test_gro_nocomplete = {cpu_to_be16(GRO_TEST_TYPE_NOCOMPLETE), 60, nullptr, test_gro_receive,
                                              nullptr, {}};

// What left receive offload, in order, through the device's receive handler.
struct delivered {
  skbuff *skb[16];
  unsigned n;
};
delivered out;

int capture(skbuff **pskb) {
  if (out.n < 16) out.skb[out.n++] = *pskb;
  else kfree_skb(*pskb);
  return RX_HANDLER_CONSUMED;
}

void out_clear() {
  for (unsigned i = 0; i < out.n; i++) kfree_skb(out.skb[i]);
  out.n = 0;
}

u8 out_flow(unsigned i) { return out.skb[i]->data[0]; }

// The frames a poll hands to receive offload.
struct feeder {
  skbuff *skb[16];
  unsigned n, next;
  int results[16];
};
feeder feed;

int gro_poll(napi_context *napi, int budget) {
  int work = 0;
  while (feed.next < feed.n && work < budget) {
    unsigned i = feed.next++;
    feed.results[i] = napi_gro_receive(napi, feed.skb[i]);
    work++;
  }
  if (work < budget) napi_complete_done(napi, work);
  return work;
}

const u8 peer_addr[6] = {0x02, 0, 0, 0, 0, 0x42};

void put_frame(u8 *p, net_device *dev, u8 flow, u16 seq, u8 flags, u16 type) {
  memcpy(p, dev->dev_addr, 6);
  memcpy(p + 6, peer_addr, 6);
  p[12] = (u8)(type >> 8);
  p[13] = (u8)type;
  test_hdr *h = (test_hdr *)(p + ETH_HLEN);
  h->flow = flow;
  h->flags = flags;
  h->seq = cpu_to_be16(seq);
  for (unsigned i = 0; i < PAYLOAD; i++) p[ETH_HLEN + sizeof(test_hdr) + i] = pat(seq, i);
}

// A received frame as a driver hands it over: linear, classified; from
// the page-fragment cache when head_frag.
skbuff *frame(net_device *dev, u8 flow, u16 seq, u8 flags = 0, u16 type = GRO_TEST_TYPE, bool head_frag = false) {
  constexpr unsigned LEN = ETH_HLEN + sizeof(test_hdr) + PAYLOAD;
  skbuff *skb;
  if (head_frag) {
    skb = __netdev_alloc_skb_ip_align(dev, LEN, GFP_ATOMIC);
  } else {
    skb = alloc_skb(NET_SKB_PAD + NET_IP_ALIGN + LEN, GFP_ATOMIC);
    if (skb) skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
  }
  if (!skb) return nullptr;
  put_frame(skb_put(skb, LEN), dev, flow, seq, flags, type);
  skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

// The payload bytes of a delivered buffer are the frames' in order.
bool payload_is(skbuff *skb, u16 first_seq, unsigned frames) {
  if (skb->len != sizeof(test_hdr) + frames * PAYLOAD) return false;
  for (unsigned f = 0; f < frames; f++)
    for (unsigned i = 0; i < PAYLOAD; i++) {
      u8 b;
      if (skb_copy_bits(skb, (int)(sizeof(test_hdr) + f * PAYLOAD + i), &b, 1) || b != pat(first_seq + f, i))
        return false;
    }
  return true;
}

struct gro_fixture {
  net_device *dev = nullptr;
  napi_context napi = {};
  bool ok = false;

  gro_fixture() {
    complete_calls = 0;
    complete_result = 0;
    out.n = 0;
    feed = {};
    // IPv6 off: its looped-back multicast reports would reach the capture.
    dev = test_netdev_register("gro%d", true, true, 1, &test_netdev_ops, false);
    if (!dev) return;
    {
      rtnl_guard g;
      if (netdev_rx_handler_register(dev, capture, nullptr)) return;
    }
    netif_napi_add(dev, &napi, gro_poll, 64);
    napi_enable(&napi);
    ok = true;
  }
  ~gro_fixture() {
    if (!dev) return;
    if (ok) {
      napi_disable(&napi);
      netif_napi_del(&napi);
      rtnl_guard g;
      netdev_rx_handler_unregister(dev);
    }
    for (unsigned i = feed.next; i < feed.n; i++) kfree_skb(feed.skb[i]);
    out_clear();
    test_netdev_destroy(dev);
  }
  // Runs one receive soft interrupt with the context scheduled.
  void poll() {
    bh_guard g;
    napi_schedule(&napi);
    netdev_rx_softirq(nullptr);
  }
  unsigned held() const {
    unsigned k = 0;
    for (skbuff *p = napi.gro_list; p; p = p->next) k++;
    return k;
  }
};

bool handlers_added;
void add_handlers() {
  if (handlers_added) return;
  handlers_added = true;
  dev_add_offload(&test_gro);
  dev_add_offload(&test_gro_nocomplete);
}

}  // namespace

SELFTEST(gro, merges_a_flow_and_completes_it) {
  add_handlers();
  // Linear heads are chained; heads from the fragment cache are taken
  // over as fragments and their records freed.
  for (int head_frag = 0; head_frag < 2; head_frag++) {
    gro_fixture fx;
    ASSERT_TRUE(fx.ok);
    int r[3];
    {
      bh_guard g;
      r[0] = napi_gro_receive(&fx.napi, frame(fx.dev, 1, 10, 0, GRO_TEST_TYPE, head_frag));
      r[1] = napi_gro_receive(&fx.napi, frame(fx.dev, 1, 11, 0, GRO_TEST_TYPE, head_frag));
      EXPECT_EQ(fx.napi.gro_count, 1u);
      EXPECT_EQ(out.n, 0u);
      // The end of the burst completes the held buffer with this one in it.
      r[2] = napi_gro_receive(&fx.napi, frame(fx.dev, 1, 12, TH_END, GRO_TEST_TYPE, head_frag));
    }
    int merged = head_frag ? GRO_MERGED_FREE : GRO_MERGED;
    EXPECT_EQ(r[0], GRO_HELD);
    EXPECT_EQ(r[1], merged);
    EXPECT_EQ(r[2], merged);
    EXPECT_EQ(fx.napi.gro_count, 0u);
    EXPECT_EQ(fx.napi.gro_list, (skbuff *)nullptr);
    EXPECT_EQ(complete_calls, 1u);
    EXPECT_EQ(complete_count, 3);
    EXPECT_EQ(complete_nhoff, 0);
    ASSERT_TRUE(out.n == 1);
    EXPECT_TRUE(payload_is(out.skb[0], 10, 3));
    EXPECT_EQ(be16_to_cpu(out.skb[0]->protocol), GRO_TEST_TYPE);
  }

  // A failing completion frees the merged buffer; none at all also warns.
  struct {
    u16 type;
    int result;
    bool warns;
  } fails[] = {{GRO_TEST_TYPE, -EINVAL, false}, {GRO_TEST_TYPE_NOCOMPLETE, 0, true}};
  for (auto &c : fails) {
    gro_fixture fx;
    ASSERT_TRUE(fx.ok);
    complete_result = c.result;
    u64 seq = log_seq_now();
    {
      bh_guard g;
      EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 1, 0, 0, c.type)), GRO_HELD);
      EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 1, 1, TH_END, c.type)), GRO_MERGED);
    }
    EXPECT_EQ(out.n, 0u);
    EXPECT_EQ(fx.napi.gro_count, 0u);
    EXPECT_EQ(logged_since(seq, "net/core/dev") > 0, c.warns);
  }
}

SELFTEST(gro, held_list_limit_and_flush_order) {
  add_handlers();
  gro_fixture fx;
  ASSERT_TRUE(fx.ok);
  // Nine flows in one poll: the ninth pushes out the first held.
  {
    bh_guard g;
    for (u8 f = 1; f <= 9; f++) EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, f, 0)), GRO_HELD);
  }
  EXPECT_EQ(fx.napi.gro_count, MAX_GRO_SKBS);
  EXPECT_EQ(fx.held(), MAX_GRO_SKBS);
  ASSERT_TRUE(out.n == 1);
  EXPECT_EQ(out_flow(0), 1);
  // Held alone, they leave as they came, oldest first.
  EXPECT_EQ(complete_calls, 0u);
  EXPECT_EQ(skb_shinfo(out.skb[0])->gso_size, 0);
  {
    bh_guard g;
    napi_gro_flush(&fx.napi, false);
  }
  ASSERT_TRUE(out.n == 9);
  bool order = true;
  for (unsigned i = 0; i < 9; i++) order &= out_flow(i) == i + 1;
  EXPECT_TRUE(order);
  EXPECT_EQ(fx.napi.gro_count, 0u);
  EXPECT_EQ(fx.napi.gro_list, (skbuff *)nullptr);
  out_clear();

  // Only those held before this tick leave with the old-only flush. The
  // clock cannot move while interrupts are masked.
  {
    bh_guard b;
    irq_save_guard g;
    EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 1, 0)), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 2, 0)), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 3, 0)), GRO_HELD);
    // Flow 1 (the oldest) and 2 were held a tick ago.
    GRO_CB(fx.napi.gro_list->next->next)->age = (u32)jiffies - 1;
    GRO_CB(fx.napi.gro_list->next)->age = (u32)jiffies - 1;
    GRO_CB(fx.napi.gro_list)->age = (u32)jiffies;
    napi_gro_flush(&fx.napi, true);
  }
  ASSERT_TRUE(out.n == 2);
  EXPECT_TRUE(out_flow(0) == 1 && out_flow(1) == 2);
  EXPECT_EQ(fx.napi.gro_count, 1u);
  EXPECT_EQ(fx.held(), 1u);
  EXPECT_EQ(fx.napi.gro_list->data[0], 3);
  // Removing the context frees what is held without delivering it.
  netif_napi_del(&fx.napi);
  EXPECT_EQ(fx.napi.gro_list, (skbuff *)nullptr);
  EXPECT_EQ(out.n, 2u);
}

SELFTEST(gro, flow_mismatches_are_not_merged) {
  add_handlers();
  net_device *other = test_netdev_register("grx%d", true);
  ASSERT_TRUE(other);
  // After a held frame of flow 1, a next-in-sequence frame that differs in
  // one thing: both end up held apart, nothing merged.
  enum { SAME, HASH, VLAN, SOURCE, DEVICE, FLOW } kinds[] = {HASH, VLAN, SOURCE, DEVICE, FLOW};
  const char *names[] = {"same", "hash", "vlan", "source", "device", "flow"};
  for (auto k : kinds) {
    gro_fixture fx;
    ASSERT_TRUE(fx.ok);
    skbuff *a = frame(fx.dev, 1, 0);
    skbuff *b = frame(k == DEVICE ? other : fx.dev, k == FLOW ? 2 : 1, 1);
    ASSERT_TRUE(a && b);
    a->hash = 0x1234;
    b->hash = k == HASH ? 0x1235 : 0x1234;
    if (k == VLAN) b->vlan_tci = VLAN_TAG_PRESENT | 5;
    if (k == SOURCE) skb_mac_header(b)[11] ^= 1;
    int ra, rb;
    {
      bh_guard g;
      ra = napi_gro_receive(&fx.napi, a);
      rb = napi_gro_receive(&fx.napi, b);
    }
    if (ra != GRO_HELD || rb != GRO_HELD || fx.held() != 2 || GRO_CB(a)->count != 1)
      selftest_fail_str(__st, __FILE__, __LINE__, "kept apart", names[k], "");
  }
  // The same frame with everything equal does merge.
  {
    gro_fixture fx;
    ASSERT_TRUE(fx.ok);
    bh_guard g;
    EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 1, 0)), GRO_HELD);
    EXPECT_EQ(napi_gro_receive(&fx.napi, frame(fx.dev, 1, 1)), GRO_MERGED);
    EXPECT_EQ(GRO_CB(fx.napi.gro_list)->count, 2);
  }
  test_netdev_destroy(other);
}

SELFTEST(gro, unsuitable_frames_pass_through) {
  add_handlers();
  enum { SKIP, FEATURE_OFF, GSO, CSUM_BAD, NO_HANDLER, CALLBACK_FLUSH, OUT_OF_SEQUENCE, RUNT };
  static const char *const names[] = {"skip_rx_offload", "rx-gro off", "gso",           "csum_bad",
                                      "no handler",      "flush flag", "out of sequence", "runt"};
  for (int k = SKIP; k <= RUNT; k++) {
    gro_fixture fx;
    ASSERT_TRUE(fx.ok);
    // A held frame of the same flow shows that nothing was merged into it.
    skbuff *first = frame(fx.dev, 1, 0);
    skbuff *s = frame(fx.dev, 1, 1, k == CALLBACK_FLUSH ? TH_FLUSH : 0, k == NO_HANDLER ? GRO_TEST_TYPE_NONE : GRO_TEST_TYPE);
    ASSERT_TRUE(first && s);
    if (k == SKIP) s->skip_rx_offload = 1;
    if (k == GSO) skb_shinfo(s)->gso_size = 100;
    if (k == CSUM_BAD) s->csum_bad = 1;
    if (k == OUT_OF_SEQUENCE) ((test_hdr *)s->data)->seq = cpu_to_be16(5);
    if (k == RUNT) skb_trim(s, 2);
    int r;
    {
      bh_guard g;
      EXPECT_EQ(napi_gro_receive(&fx.napi, first), GRO_HELD);
      if (k == FEATURE_OFF) fx.dev->features &= ~NETIF_F_GRO;
      r = napi_gro_receive(&fx.napi, s);
    }
    // Delivered at once and unmerged; an out-of-sequence frame also sends
    // the held one ahead of it.
    bool held_out = k == OUT_OF_SEQUENCE;
    bool ok = r == GRO_NORMAL && out.n == (held_out ? 2u : 1u) && out.skb[out.n - 1] == s &&
              fx.held() == (held_out ? 0u : 1u) && GRO_CB(first)->count == 1 && s->len == (k == RUNT ? 2u : 104u);
    if (!ok) selftest_fail_str(__st, __FILE__, __LINE__, "passed through", names[k], "");
  }
}

SELFTEST(gro, flush_at_poll_end_budget_and_timeout) {
  add_handlers();
  gro_fixture fx;
  ASSERT_TRUE(fx.ok);
  // A poll that finishes under its budget delivers what it held.
  feed.skb[0] = frame(fx.dev, 1, 0);
  feed.skb[1] = frame(fx.dev, 1, 1);
  feed.skb[2] = frame(fx.dev, 2, 0);
  feed.n = 3;
  fx.poll();
  EXPECT_TRUE(feed.results[0] == GRO_HELD && feed.results[1] == GRO_MERGED && feed.results[2] == GRO_HELD);
  ASSERT_TRUE(out.n == 2);
  EXPECT_TRUE(out_flow(0) == 1 && out_flow(1) == 2);
  EXPECT_TRUE(payload_is(out.skb[0], 0, 2));
  EXPECT_EQ(complete_count, 2);
  EXPECT_EQ(fx.napi.gro_count, 0u);
  out_clear();

  // A poll that uses its whole weight is flushed by the soft interrupt,
  // and polled again for the rest.
  fx.napi.weight = 2;
  feed = {};
  for (u8 f = 0; f < 3; f++) feed.skb[f] = frame(fx.dev, (u8)(f + 1), 0);
  feed.n = 3;
  {
    bh_guard g;
    napi_schedule(&fx.napi);
    netdev_rx_softirq(nullptr);
    EXPECT_EQ(out.n, 2u);
    EXPECT_EQ(fx.napi.gro_count, 0u);
    EXPECT_EQ(feed.next, 2u);
    netdev_rx_softirq(nullptr);
  }
  EXPECT_EQ(out.n, 3u);
  EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &fx.napi.state));
  out_clear();

  // With a flush time-out a poll that did work keeps its buffers; the
  // timer schedules the context, whose next poll finds nothing and flushes.
  fx.napi.weight = 64;
  fx.dev->gro_flush_timeout = 50000;
  feed = {};
  feed.skb[0] = frame(fx.dev, 1, 0);
  feed.n = 1;
  {
    bh_guard g;
    napi_schedule(&fx.napi);
    netdev_rx_softirq(nullptr);
    EXPECT_EQ(out.n, 0u);
    EXPECT_EQ(fx.napi.gro_count, 1u);
  }
  for (int i = 0; i < 200 && out.n == 0; i++) msleep(1);
  EXPECT_EQ(out.n, 1u);
  EXPECT_EQ(fx.napi.gro_count, 0u);
  fx.dev->gro_flush_timeout = 0;
}

SELFTEST(gro, fragment_buffers) {
  add_handlers();
  gro_fixture fx;
  ASSERT_TRUE(fx.ok);
  constexpr unsigned LEN = ETH_HLEN + sizeof(test_hdr) + PAYLOAD;
  skbuff *recycled = nullptr;
  int r[2];
  for (u16 seq = 0; seq < 2; seq++) {
    bh_guard g;
    skbuff *skb = napi_get_frags(&fx.napi);
    ASSERT_TRUE(skb);
    page *pg = alloc_page(GFP_ATOMIC);
    ASSERT_TRUE(pg);
    put_frame((u8 *)page_address(pg) + 64, fx.dev, 1, seq, 0, GRO_TEST_TYPE);
    skb_add_rx_frag(skb, 0, pg, 64, (int)LEN, PAGE_SIZE);
    r[seq] = napi_gro_frags(&fx.napi);
    recycled = fx.napi.skb;
  }
  // The first is held with its headers made linear, the second's
  // fragment joins it and its record comes back to the context.
  EXPECT_EQ(r[0], GRO_HELD);
  EXPECT_EQ(r[1], GRO_MERGED_FREE);
  ASSERT_TRUE(recycled != nullptr);
  EXPECT_TRUE(recycled->len == 0 && skb_shinfo(recycled)->nr_frags == 0);
  EXPECT_EQ(skb_headroom(recycled), NET_SKB_PAD + NET_IP_ALIGN);
  ASSERT_TRUE(fx.napi.gro_list != nullptr);
  skbuff *held = fx.napi.gro_list;
  EXPECT_EQ(skb_headlen(held), sizeof(test_hdr));
  EXPECT_EQ(be16_to_cpu(held->protocol), GRO_TEST_TYPE);
  {
    bh_guard g;
    napi_gro_flush(&fx.napi, false);
  }
  ASSERT_TRUE(out.n == 1);
  EXPECT_TRUE(payload_is(out.skb[0], 0, 2));
  EXPECT_EQ(out.skb[0]->packet_class, PACKET_HOST);

  // Ten bytes hold no Ethernet header: dropped, and the buffer goes back
  // to the context empty.
  {
    bh_guard g;
    skbuff *skb = napi_get_frags(&fx.napi);
    EXPECT_EQ(skb, recycled);
    ASSERT_TRUE(skb);
    page *pg = alloc_page(GFP_ATOMIC);
    ASSERT_TRUE(pg);
    skb_add_rx_frag(skb, 0, pg, 0, 10, PAGE_SIZE);
    EXPECT_EQ(napi_gro_frags(&fx.napi), GRO_DROP);
    EXPECT_EQ(fx.napi.skb, skb);
    EXPECT_TRUE(skb->len == 0 && skb->data_len == 0 && skb_shinfo(skb)->nr_frags == 0);
  }
  EXPECT_EQ(out.n, 1u);
}

SELFTEST(gro, ethernet_inside_tunnels) {
  add_handlers();
  gro_fixture fx;
  ASSERT_TRUE(fx.ok);
  // Bridged Ethernet: an outer header of type 0x6558, then the inner
  // frame, whose header must match for the flows to merge.
  constexpr unsigned LEN = 2 * ETH_HLEN + sizeof(test_hdr) + PAYLOAD;
  auto teb = [&](u16 seq, u8 inner_src) {
    skbuff *skb = alloc_skb(NET_SKB_PAD + NET_IP_ALIGN + LEN, GFP_ATOMIC);
    if (!skb) return skb;
    skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
    u8 *p = skb_put(skb, LEN);
    put_frame(p + ETH_HLEN, fx.dev, 1, seq, 0, GRO_TEST_TYPE);
    p[ETH_HLEN + 11] = inner_src;
    memcpy(p, p + ETH_HLEN, ETH_HLEN);
    p[12] = (u8)(ETH_P_TEB >> 8);
    p[13] = (u8)ETH_P_TEB;
    skb->protocol = eth_type_trans(skb, fx.dev);
    return skb;
  };
  int r[3];
  {
    bh_guard g;
    r[0] = napi_gro_receive(&fx.napi, teb(0, 0x42));
    r[1] = napi_gro_receive(&fx.napi, teb(1, 0x42));
    r[2] = napi_gro_receive(&fx.napi, teb(2, 0x43));
    napi_gro_flush(&fx.napi, false);
  }
  EXPECT_TRUE(r[0] == GRO_HELD && r[1] == GRO_MERGED && r[2] == GRO_HELD);
  ASSERT_TRUE(out.n == 2);
  // The inner layer completes one header further in.
  EXPECT_EQ(complete_calls, 1u);
  EXPECT_EQ(complete_count, 2);
  EXPECT_EQ(complete_nhoff, (int)ETH_HLEN);
  EXPECT_EQ(out.skb[0]->len, ETH_HLEN + sizeof(test_hdr) + 2 * PAYLOAD);
  EXPECT_EQ(be16_to_cpu(out.skb[0]->protocol), ETH_P_TEB);
  EXPECT_EQ(out.skb[1]->len, ETH_HLEN + sizeof(test_hdr) + PAYLOAD);
}

// ---------------------------------------------------------------------------
// Bad input: runts, lying and truncated headers, random types and bytes,
// mixed with valid in-sequence TCP segments that do merge. Every frame is
// held, merged, delivered or dropped, and what the rounds take they give
// back.

namespace {

struct fuzz_counts {
  unsigned results[5];
  unsigned over_limit;
};

// A valid TCP/IPv4 segment of the fixture flow, `n` segments on.
void tcp_segment(u8 *ip, unsigned n) {
  memcpy(ip, ofx_gro_a1, sizeof(ofx_gro_a1));
  iphdr *iph = (iphdr *)ip;
  tcphdr *th = (tcphdr *)(ip + 20);
  constexpr unsigned SEG = sizeof(ofx_gro_a1) - 52;
  iph->id = cpu_to_be16((u16)(1 + n));
  iph->check = be16{0};
  iph->check = cpu_to_be16(ip_fast_csum(iph, 5));
  th->seq = cpu_to_be32(1000 + n * SEG);
  th->check = be16{0};
  u32 sum = csum_partial(th, sizeof(ofx_gro_a1) - 20, 0);
  th->check = cpu_to_be16(csum_tcpudp_magic(iph->saddr.raw, iph->daddr.raw, sizeof(ofx_gro_a1) - 20, 6, sum));
}

// One frame of the round into `buf` (Ethernet header included); its length.
unsigned fuzz_frame(prandom_state *rs, net_device *dev, u8 *buf, unsigned *seq) {
  static const u16 types[] = {0x0800, GRO_TEST_TYPE, ETH_P_TEB, 0x8100, 0x86dd};
  memcpy(buf, dev->dev_addr, 6);
  memcpy(buf + 6, peer_addr, 6);
  buf[12] = 0x08;
  buf[13] = 0x00;
  unsigned len = ETH_HLEN + sizeof(ofx_gro_a1);
  switch (prandom_u32_state(rs) % 8) {
    case 0:
    case 1:
    case 2:
      tcp_segment(buf + ETH_HLEN, (*seq)++);
      break;
    case 3:  // a few header bytes changed, sums left as they were
      tcp_segment(buf + ETH_HLEN, (*seq)++);
      for (unsigned k = prandom_u32_state(rs) % 3 + 1; k; k--) buf[ETH_HLEN + prandom_u32_state(rs) % 60] ^= (u8)(1 + prandom_u32_state(rs) % 255);
      break;
    case 4:  // cut short: the lengths lie
      tcp_segment(buf + ETH_HLEN, (*seq)++);
      len = prandom_u32_state(rs) % len;
      break;
    case 5: {  // bridged Ethernet around a segment
      tcp_segment(buf + 2 * ETH_HLEN, (*seq)++);
      memcpy(buf + ETH_HLEN, buf, ETH_HLEN);
      buf[12] = (u8)(ETH_P_TEB >> 8);
      buf[13] = (u8)ETH_P_TEB;
      len += ETH_HLEN;
      break;
    }
    default: {  // random bytes of any length under a known or random type
      len = prandom_u32_state(rs) % 1601;
      if (len > ETH_HLEN) prandom_bytes_state(rs, buf + ETH_HLEN, len - ETH_HLEN);
      u16 t = prandom_u32_state(rs) % 4 ? types[prandom_u32_state(rs) % 5] : (u16)prandom_u32_state(rs);
      buf[12] = (u8)(t >> 8);
      buf[13] = (u8)t;
      break;
    }
  }
  return len;
}

u8 fuzz_buf[1700];

void fuzz_round(prandom_state *rs, gro_fixture *fx, fuzz_counts *c) {
  unsigned seq = 0;
  for (int n = 0; n < 64; n++) {
    unsigned len = fuzz_frame(rs, fx->dev, fuzz_buf, &seq);
    int r;
    if (prandom_u32_state(rs) % 3 == 0) {
      // The frame in a page fragment, as a driver hands over fragment buffers.
      skbuff *skb = napi_get_frags(&fx->napi);
      page *pg = alloc_page(GFP_ATOMIC);
      if (!skb || !pg) {
        if (pg) __free_pages(pg, 0);
        c->over_limit++;
        continue;
      }
      memcpy(page_address(pg), fuzz_buf, len);
      if (len) skb_add_rx_frag(skb, 0, pg, 0, (int)len, PAGE_SIZE);
      else __free_pages(pg, 0);
      r = napi_gro_frags(&fx->napi);
    } else {
      skbuff *skb = alloc_skb(NET_SKB_PAD + NET_IP_ALIGN + len, GFP_ATOMIC);
      if (!skb) {
        c->over_limit++;
        continue;
      }
      skb_reserve(skb, NET_SKB_PAD + NET_IP_ALIGN);
      memcpy(skb_put(skb, len), fuzz_buf, len);
      if (len < ETH_HLEN) {
        // Too short to classify: a driver drops it before receive offload.
        kfree_skb(skb);
        continue;
      }
      skb->protocol = eth_type_trans(skb, fx->dev);
      if (prandom_u32_state(rs) % 8 == 0) skb->hash = prandom_u32_state(rs) % 2;
      r = napi_gro_receive(&fx->napi, skb);
    }
    if (r < 0 || r > GRO_DROP || fx->napi.gro_count > MAX_GRO_SKBS || fx->napi.gro_count != fx->held()) {
      c->over_limit++;
      r = GRO_DROP;
    }
    c->results[r]++;
    out_clear();
  }
  napi_gro_flush(&fx->napi, false);
  out_clear();
  if (fx->napi.gro_count || fx->napi.gro_list) c->over_limit++;
}

}  // namespace

SELFTEST(gro, bad_input_is_held_merged_delivered_or_dropped) {
  add_handlers();
  gro_fixture fx;
  ASSERT_TRUE(fx.ok);
  prandom_state rs = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x87654321};
  fuzz_counts c = {};
  // Nothing else allocates or frees meanwhile: no soft interrupt runs
  // until the counts are read.
  bh_guard quiet;
  fuzz_round(&rs, &fx, &c);  // brings caches and the context's buffer to their steady state
  // Pages parked on the per-CPU lists count as free only once drained.
  pcp_drain_local(nullptr);
  long free0 = global_page_state(NR_FREE_PAGES), slab0 = global_page_state(NR_SLAB_UNRECLAIMABLE);
  for (int round = 0; round < 8; round++) fuzz_round(&rs, &fx, &c);
  pcp_drain_local(nullptr);
  long free1 = global_page_state(NR_FREE_PAGES), slab1 = global_page_state(NR_SLAB_UNRECLAIMABLE);
  EXPECT_EQ(c.over_limit, 0u);
  // Each way out was taken.
  for (unsigned r = 0; r <= GRO_DROP; r++)
    if (!c.results[r]) selftest_fail(__st, __FILE__, __LINE__, "frames with this result", r, 1);
  EXPECT_EQ(free1, free0);
  EXPECT_EQ(slab1, slab0);
}
