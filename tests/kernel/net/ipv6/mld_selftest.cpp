// MLD on an Ethernet test device with IPv6 state: device groups with their
// users, flags and merged filters, /proc/net/igmp6 and mcfilter6, which
// records carry which sources, reports packed up to the MTU, queries
// accepted or refused with their effect on the device's version, timers and
// robustness, another listener's report, and the snooping check.
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/selftest.h>
#include <veska/sprintf.h>

#include "file_text.h"
#include "ipv6_nd_test.h"
#include "sysfs_mount.h"

namespace {

// A device group and one more user of it, under the routing lock.
int join(net_device *dev, const char *g) {
  in6_addr a = A6(g);
  rtnl_guard lock;
  return ipv6_dev_mc_add(dev, &a);
}
int leave(net_device *dev, const char *g) {
  in6_addr a = A6(g);
  rtnl_guard lock;
  return ipv6_dev_mc_del(dev, &a);
}
mld_group *group_of(inet6_device *idev, const char *g) {
  in6_addr a = A6(g);
  for (mld_group *mc = idev->mc_list; mc; mc = mc->next)
    if (ipv6_addr_equal(&mc->mca_addr, &a)) return mc;
  return nullptr;
}

// n sources 2001:db8:5::<base + i>.
void sources(in6_addr *out, int n, int base = 1) {
  for (int i = 0; i < n; i++) {
    out[i] = A6("2001:db8:5::");
    out[i].s6_addr[14] = (u8)((base + i) >> 8);
    out[i].s6_addr[15] = (u8)(base + i);
  }
}

// The line of /proc/net/igmp6 for a device and group, or "".
const char *igmp6_line(const char *text, const char *devname, const char *group_hex, char *out, size_t size) {
  out[0] = 0;
  const char *p = text;
  while (*p) {
    const char *e = strchr(p, '\n');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    if (strnstr(p, devname, n) && strnstr(p, group_hex, n)) {
      size_t c = n < size - 1 ? n : size - 1;
      memcpy(out, p, c);
      out[c] = 0;
      return out;
    }
    if (!e) break;
    p = e + 1;
  }
  return out;
}

}  // namespace

SELFTEST(mld, device_groups_users_flags_and_proc) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(procfs_mount_once() == 0);
  // The address configuration joined the all-nodes groups when the device
  // got its IPv6 state; the counts below start without those joins.
  EXPECT_EQ(leave(d.dev, "ff02::1"), 0);
  EXPECT_EQ(leave(d.dev, "ff01::1"), 0);
  EXPECT_EQ(join(d.dev, "ff02::1"), 0);
  EXPECT_EQ(join(d.dev, "ff01::1"), 0);
  EXPECT_EQ(join(d.dev, "ff02::1:ff00:10"), 0);
  EXPECT_EQ(join(d.dev, "ff02::1"), 0);
  mld_group *all = group_of(d.idev, "ff02::1");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->mca_users, 2);
  EXPECT_EQ(all->mca_flags, MLD_MAF_NOREPORT | MLD_MAF_LOADED);
  EXPECT_EQ(group_of(d.idev, "ff01::1")->mca_flags, MLD_MAF_NOREPORT);
  EXPECT_EQ(group_of(d.idev, "ff02::1:ff00:10")->mca_flags, MLD_MAF_LOADED);
  // The link filter holds the mapped address.
  static const u8 sn_mac[6] = {0x33, 0x33, 0xff, 0x00, 0x00, 0x10};
  bool found = false;
  for (list_head *p = d.dev->mc.list.next; p != &d.dev->mc.list; p = p->next)
    if (!memcmp(container_of(p, hw_addr_entry, list)->addr, sn_mac, 6)) found = true;
  EXPECT_TRUE(found);

  {
    kernel_buffers kb;
    static char text[4096];
    char line[160], want[160];
    file_text("/proc/net/igmp6", text, sizeof text);
    struct {
      const char *hex;
      int users;
      const char *flags;
    } rows[] = {
        {"ff020000000000000000000000000001", 2, "0000000C"},
        {"ff010000000000000000000000000001", 1, "00000008"},
        {"ff0200000000000000000001ff000010", 1, "00000004"},
    };
    for (auto &r : rows) {
      snprintf(want, sizeof want, "%-4d %-15s %s %5d %s 0", d.dev->ifindex, d.dev->name, r.hex, r.users, r.flags);
      EXPECT_STREQ(igmp6_line(text, d.dev->name, r.hex, line, sizeof line), want);
    }
    EXPECT_STREQ(file_text("/proc/net/mcfilter6", text, sizeof text),
                 "Idx Device                Multicast Address                   Source Address    INC    EXC\n");
  }
  // Leaving the kernel's second use of ff02::1 keeps it.
  EXPECT_EQ(leave(d.dev, "ff02::1"), 0);
  EXPECT_EQ(all->mca_users, 1);
  EXPECT_EQ(leave(d.dev, "ff02::1:ff00:10"), 0);
  EXPECT_TRUE(group_of(d.idev, "ff02::1:ff00:10") == nullptr);
  EXPECT_EQ(leave(d.dev, "ff02::1:ff00:10"), -ENOENT);
  net_device *bare = test_netdev_register("mlb%d", true);
  ASSERT_TRUE(bare);
  in6_addr g = A6("ff02::1");
  {
    rtnl_guard lock;
    // Below the IPv6 minimum MTU the device loses its IPv6 state.
    ASSERT_TRUE(dev_set_mtu(bare, 1000) == 0);
    ASSERT_TRUE(__in6_dev_get(bare) == nullptr);
    EXPECT_EQ(ipv6_dev_mc_add(bare, &g), -EINVAL);
    EXPECT_EQ(ipv6_dev_mc_del(bare, &g), -ENODEV);
  }
  EXPECT_FALSE(ipv6_mc_device_has_group(bare, &g, nullptr));
  test_netdev_destroy(bare);
}

SELFTEST(mld, merged_filters_decide_which_sources_pass) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  // Two joiners: one in exclude mode without sources, one including S.
  in6_addr G = A6("ff0e::42"), S = A6("2001:db8:5::1"), T = A6("2001:db8:5::2");
  ASSERT_TRUE(join(d.dev, "ff0e::42") == 0);
  ASSERT_TRUE(join(d.dev, "ff0e::42") == 0);
  EXPECT_EQ(mld_group_add_sources(d.idev, &G, MCAST_INCLUDE, 1, &S, 0), 0);
  EXPECT_EQ(mld_group_del_sources(d.idev, &G, MCAST_EXCLUDE, 0, nullptr, 0), 0);
  mld_group *mc = group_of(d.idev, "ff0e::42");
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->mca_sfmode, MCAST_EXCLUDE);
  EXPECT_TRUE(ipv6_mc_device_has_group(d.dev, &G, &S));
  EXPECT_TRUE(ipv6_mc_device_has_group(d.dev, &G, &T));
  EXPECT_TRUE(ipv6_mc_device_has_group(d.dev, &G, nullptr));
  // The exclude joiner leaves: only S passes, the group turns include and
  // the change is reported robustness times.
  EXPECT_EQ(mld_group_del_sources(d.idev, &G, MCAST_EXCLUDE, 0, nullptr, 0), 0);
  EXPECT_EQ(leave(d.dev, "ff0e::42"), 0);
  EXPECT_EQ(mc->mca_sfmode, MCAST_INCLUDE);
  EXPECT_EQ(mc->mca_crcount, 2);
  EXPECT_TRUE(ipv6_mc_device_has_group(d.dev, &G, &S));
  EXPECT_FALSE(ipv6_mc_device_has_group(d.dev, &G, &T));
  // mcfilter6 lists the source with its counts.
  {
    ASSERT_TRUE(procfs_mount_once() == 0);
    kernel_buffers kb;
    static char text[1024];
    char want[256];
    snprintf(want, sizeof want,
             "Idx Device                Multicast Address                   Source Address    INC    EXC\n"
             "%3d %6.6s ff0e0000000000000000000000000042 20010db8000500000000000000000001      1      0\n",
             d.dev->ifindex, d.dev->name);
    EXPECT_STREQ(file_text("/proc/net/mcfilter6", text, sizeof text), want);
  }
  // Errors of the joiner bookkeeping.
  in6_addr none = A6("ff0e::99");
  EXPECT_EQ(mld_group_add_sources(d.idev, &none, MCAST_INCLUDE, 1, &S, 0), -ESRCH);
  EXPECT_EQ(mld_group_del_sources(d.idev, &G, MCAST_EXCLUDE, 0, nullptr, 0), -EINVAL);
  EXPECT_EQ(mld_group_del_sources(d.idev, &G, MCAST_INCLUDE, 1, &T, 1), -ESRCH);
  EXPECT_EQ(leave(d.dev, "ff0e::42"), 0);
}

namespace {

mld_source *mld_src(mld_group *g, u8 last, unsigned long exc, unsigned long inc) {
  auto *s = (mld_source *)kzalloc(sizeof(mld_source), GFP_KERNEL);
  if (!s) return nullptr;
  s->sf_addr = A6("2001:db8:5::");
  s->sf_addr.s6_addr[15] = last;
  s->sf_count[MCAST_EXCLUDE] = exc;
  s->sf_count[MCAST_INCLUDE] = inc;
  s->sf_next = g->mca_sources;
  g->mca_sources = s;
  return s;
}

void mld_free(mld_source *s) {
  while (s) {
    mld_source *n = s->sf_next;
    kfree(s);
    s = n;
  }
}

}  // namespace

SELFTEST(mld, records_decide_their_sources) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  d.idev->mc_qrv = 2;
  mld_group g = {};
  g.idev = d.idev;
  g.mca_addr = A6("ff0e::42");
  g.mca_sfmode = MCAST_EXCLUDE;
  g.mca_sfcount[MCAST_EXCLUDE] = 2;
  mld_source *both = mld_src(&g, 1, 2, 0);  // excluded by both filters
  mld_source *one = mld_src(&g, 2, 1, 0);   // by one only
  mld_source *inc = mld_src(&g, 3, 0, 1);
  ASSERT_TRUE(both && one && inc);
  struct {
    mld_source *s;
    int type, gd, sd;
    bool want;
  } cases[] = {
      {both, MLD2_MODE_IS_EXCLUDE, 0, 0, true},  {one, MLD2_MODE_IS_EXCLUDE, 0, 0, false},
      {inc, MLD2_MODE_IS_EXCLUDE, 0, 0, false},  {inc, MLD2_MODE_IS_INCLUDE, 0, 0, true},
      {both, MLD2_MODE_IS_EXCLUDE, 1, 0, false}, {both, MLD2_CHANGE_TO_EXCLUDE, 0, 0, true},
      {inc, MLD2_CHANGE_TO_EXCLUDE, 0, 0, false}, {inc, MLD2_CHANGE_TO_INCLUDE, 0, 0, true},
      {both, MLD2_CHANGE_TO_INCLUDE, 0, 0, false}, {both, 9, 0, 0, false},
  };
  for (auto &c : cases) EXPECT_EQ(mld_source_in_record(&g, c.s, c.type, c.gd, c.sd), c.want);
  // A group-and-source query limits current-state records to marked sources.
  g.mca_flags = MLD_MAF_GSQUERY;
  EXPECT_FALSE(mld_source_in_record(&g, both, MLD2_MODE_IS_EXCLUDE, 0, 0));
  both->sf_gsresp = 1;
  EXPECT_TRUE(mld_source_in_record(&g, both, MLD2_MODE_IS_EXCLUDE, 0, 0));
  g.mca_flags = 0;
  both->sf_gsresp = 0;

  // One exclude filter goes, and it named `both`: `one` is now excluded by
  // every filter and joins the set, `both` stays in it.
  mld_sources_mark_state(&g);
  g.mca_sfcount[MCAST_EXCLUDE] = 1;
  both->sf_count[MCAST_EXCLUDE] = 1;
  EXPECT_EQ(mld_sources_set_state(&g), 1);
  EXPECT_EQ(one->sf_crcount, 2);
  // `both` turns into an include source and leaves the set: a pending
  // deletion announces it robustness times.
  mld_sources_mark_state(&g);
  both->sf_count[MCAST_EXCLUDE] = 0;
  both->sf_count[MCAST_INCLUDE] = 1;
  EXPECT_EQ(mld_sources_set_state(&g), 1);
  ASSERT_TRUE(g.mca_tomb && ipv6_addr_equal(&g.mca_tomb->sf_addr, &both->sf_addr));
  EXPECT_EQ(g.mca_tomb->sf_crcount, 2);

  // Records into a report: 8-byte header, 20-byte record headers, 16-byte
  // sources.
  skbuff *skb = mld_report_alloc(d.idev, 1500);
  ASSERT_TRUE(skb);
  skb = mld_add_group_record(skb, &g, MLD2_MODE_IS_EXCLUDE, 0, 0, 0);
  ASSERT_TRUE(skb);
  const u8 *rep = skb_transport_header(skb);
  EXPECT_EQ(get_unaligned_be16(rep + 6), 1);
  EXPECT_EQ(rep[8], MLD2_MODE_IS_EXCLUDE);
  EXPECT_EQ(get_unaligned_be16(rep + 10), 1);  // only `one`
  EXPECT_EQ(memcmp(rep + 12, &g.mca_addr, 16), 0);
  EXPECT_EQ(memcmp(rep + 28, &one->sf_addr, 16), 0);
  // ALLOW of the pending deletion spends one retransmission.
  skb = mld_add_group_record(skb, &g, MLD2_ALLOW_NEW_SOURCES, 0, 1, 0);
  ASSERT_TRUE(skb);
  rep = skb_transport_header(skb);
  EXPECT_EQ(get_unaligned_be16(rep + 6), 2);
  EXPECT_EQ(rep[44], MLD2_ALLOW_NEW_SOURCES);
  EXPECT_EQ(g.mca_tomb->sf_crcount, 1);
  skb = mld_add_group_record(skb, &g, MLD2_ALLOW_NEW_SOURCES, 0, 1, 0);
  EXPECT_FALSE(g.mca_tomb);  // spent, freed
  // An include group without sources: no ALLOW/BLOCK record, TO_IN while
  // its count runs; with send-even-when-empty a header-only one.
  unsigned len = skb->len;
  mld_group e = {};
  e.idev = d.idev;
  e.mca_addr = A6("ff0e::43");
  e.mca_sfmode = MCAST_INCLUDE;
  skb = mld_add_group_record(skb, &e, MLD2_ALLOW_NEW_SOURCES, 0, 0, 0);
  skb = mld_add_group_record(skb, &e, MLD2_BLOCK_OLD_SOURCES, 0, 0, 0);
  skb = mld_add_group_record(skb, &e, MLD2_CHANGE_TO_INCLUDE, 0, 0, 0);
  EXPECT_EQ(skb->len, len);
  e.mca_crcount = 1;
  skb = mld_add_group_record(skb, &e, MLD2_CHANGE_TO_INCLUDE, 0, 0, 0);
  EXPECT_EQ(skb->len, len + MLD2_GREC_LEN);
  e.mca_crcount = 0;
  skb = mld_add_group_record(skb, &e, MLD2_CHANGE_TO_INCLUDE, 0, 0, 1);
  EXPECT_EQ(skb->len, len + 2 * MLD2_GREC_LEN);
  // An exclude group without sources answers an empty IS_EX.
  mld_group x = {};
  x.idev = d.idev;
  x.mca_addr = A6("ff0e::44");
  x.mca_sfmode = MCAST_EXCLUDE;
  x.mca_sfcount[MCAST_EXCLUDE] = 1;
  skb = mld_add_group_record(skb, &x, MLD2_MODE_IS_EXCLUDE, 0, 0, 0);
  EXPECT_EQ(skb->len, len + 3 * MLD2_GREC_LEN);
  // A group marked not to be reported adds nothing.
  x.mca_flags = MLD_MAF_NOREPORT;
  skb = mld_add_group_record(skb, &x, MLD2_MODE_IS_EXCLUDE, 0, 0, 1);
  EXPECT_EQ(skb->len, len + 3 * MLD2_GREC_LEN);
  kfree_skb(skb);
  mld_free(g.mca_sources);
  mld_free(g.mca_tomb);
}

SELFTEST(mld, reports_pack_up_to_the_mtu) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  d.idev->mc_qrv = 2;
  // The report's fixed part: to ff02::16 from :: (no usable link-local
  // address), hop limit 1, behind the router-alert hop-by-hop header.
  skbuff *skb = mld_report_alloc(d.idev, d.dev->mtu);
  ASSERT_TRUE(skb);
  const ipv6hdr *h = ipv6_hdr(skb);
  EXPECT_EQ(h->hop_limit, 1);
  EXPECT_EQ(h->nexthdr, NEXTHDR_HOP);
  EXPECT_TRUE(ipv6_addr_any(&h->saddr));
  in6_addr v2r = A6("ff02::16");
  EXPECT_TRUE(ipv6_addr_equal(&h->daddr, &v2r));
  static const u8 hbh[8] = {0x3a, 0x00, 0x05, 0x02, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(memcmp(h + 1, hbh, 8), 0);
  EXPECT_EQ(skb_transport_header(skb)[0], ICMPV6_MLD2_REPORT);
  EXPECT_EQ(skb->len, 40u + 8 + 8);
  EXPECT_EQ(skb_availroom(skb), 1500 - 56);

  // 100 sources, with room for 89 per report.
  static in6_addr src[100];
  sources(src, 100);
  mld_group g = {};
  g.idev = d.idev;
  g.mca_addr = A6("ff0e::42");
  g.mca_sfmode = MCAST_INCLUDE;
  g.mca_sfcount[MCAST_INCLUDE] = 1;
  for (int i = 99; i >= 0; i--) {
    auto *s = (mld_source *)kzalloc(sizeof(mld_source), GFP_KERNEL);
    ASSERT_TRUE(s);
    s->sf_addr = src[i];
    s->sf_count[MCAST_INCLUDE] = 1;
    s->sf_next = g.mca_sources;
    g.mca_sources = s;
  }
  kfree_skb(skb);
  // IS_IN continues in a further record of the next report: the one
  // returned holds the last 11.
  skb = mld_add_group_record(nullptr, &g, MLD2_MODE_IS_INCLUDE, 0, 0, 0);
  ASSERT_TRUE(skb);
  const u8 *rep = skb_transport_header(skb);
  EXPECT_EQ(get_unaligned_be16(rep + 6), 1);
  EXPECT_EQ(get_unaligned_be16(rep + 10), 11);
  EXPECT_EQ(memcmp(rep + 28, &src[89], 16), 0);
  kfree_skb(skb);
  // A full record is exactly the MTU.
  skb = mld_report_alloc(d.idev, d.dev->mtu);
  ASSERT_TRUE(skb);
  mld_source *cut = g.mca_sources;
  for (int i = 0; i < 88; i++) cut = cut->sf_next;
  mld_source *rest = cut->sf_next;
  cut->sf_next = nullptr;
  skb = mld_add_group_record(skb, &g, MLD2_MODE_IS_INCLUDE, 0, 0, 0);
  EXPECT_EQ(skb->len, 1500u);
  EXPECT_EQ(skb_availroom(skb), 0);
  cut->sf_next = rest;
  kfree_skb(skb);

  // 100 exclude sources behind an earlier record: a new report, cut at 89.
  for (mld_source *s = g.mca_sources; s; s = s->sf_next) {
    s->sf_count[MCAST_INCLUDE] = 0;
    s->sf_count[MCAST_EXCLUDE] = 1;
  }
  g.mca_sfmode = MCAST_EXCLUDE;
  g.mca_sfcount[MCAST_INCLUDE] = 0;
  g.mca_sfcount[MCAST_EXCLUDE] = 1;
  mld_group e = {};
  e.idev = d.idev;
  e.mca_addr = A6("ff0e::41");
  e.mca_sfmode = MCAST_EXCLUDE;
  e.mca_sfcount[MCAST_EXCLUDE] = 1;
  skb = mld_add_group_record(nullptr, &e, MLD2_MODE_IS_EXCLUDE, 0, 0, 0);
  ASSERT_TRUE(skb);
  skb = mld_add_group_record(skb, &g, MLD2_MODE_IS_EXCLUDE, 0, 0, 0);
  ASSERT_TRUE(skb);
  rep = skb_transport_header(skb);
  EXPECT_EQ(get_unaligned_be16(rep + 6), 1);
  EXPECT_EQ(memcmp(rep + 12, &g.mca_addr, 16), 0);
  EXPECT_EQ(get_unaligned_be16(rep + 10), 89);
  EXPECT_TRUE(skb->len <= 1500u);
  kfree_skb(skb);
  mld_free(g.mca_sources);
}

namespace {

// A query as delivered: hop-by-hop with router alert 0 (unless not), from
// `src`, hop limit `hop`, `len` bytes of MLD message.
struct query_spec {
  const char *src = "fe80::1";
  const char *dst = "ff02::1";
  u8 hop = 1;
  bool router_alert = true;
  unsigned len = 28;
  u16 mrc = 1000;
  u8 qrv = 2;
  u8 qqic = 125;
  const char *group = "::";
  u16 nsrcs = 0;
};
skbuff *query_packet(net_device *dev, const query_spec &q) {
  unsigned mlen = q.len + 16u * q.nsrcs;
  skbuff *skb = alloc_skb(64 + 48 + mlen, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 64);
  u8 *d = skb_put(skb, 48 + mlen);
  memset(d, 0, 48 + mlen);
  auto *h = (ipv6hdr *)d;
  h->vtc_flow = cpu_to_be32(0x60000000);
  h->payload_len = cpu_to_be16((u16)(8 + mlen));
  h->nexthdr = NEXTHDR_HOP;
  h->hop_limit = q.hop;
  h->saddr = A6(q.src);
  h->daddr = A6(q.dst);
  static const u8 hbh[8] = {0x3a, 0, 5, 2, 0, 0, 1, 0};
  memcpy(d + 40, hbh, 8);
  u8 *m = d + 48;
  m[0] = ICMPV6_MGM_QUERY;
  put_unaligned_be16(q.mrc, m + 4);
  in6_addr g = A6(q.group);
  memcpy(m + 8, &g, 16);
  if (q.len >= 28) {
    m[24] = q.qrv;
    m[25] = q.qqic;
    put_unaligned_be16(q.nsrcs, m + 26);
    for (unsigned i = 0; i < q.nsrcs; i++) {
      in6_addr s = A6("2001:db8:5::");
      s.s6_addr[15] = (u8)(i + 1);
      memcpy(m + 28 + 16 * i, &s, 16);
    }
  }
  u16 c = csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, mlen, NEXTHDR_ICMP, csum_partial(m, mlen, 0));
  put_unaligned_be16(c, m + 2);
  skb_reset_network_header(skb);
  skb_set_transport_header(skb, 48);
  __skb_pull(skb, 48 + 8);
  skb->dev = dev;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->packet_class = PACKET_MULTICAST;
  if (q.router_alert) IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
  return skb;
}

int query(net_device *dev, const query_spec &q) {
  skbuff *skb = query_packet(dev, q);
  if (!skb) return -ENOMEM;
  int r = mld_query_receive(skb);
  kfree_skb(skb);
  return r;
}

}  // namespace

SELFTEST(mld, queries_accepted_and_refused) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(join(d.dev, "ff0e::42") == 0);
  mld_group *mc = group_of(d.idev, "ff0e::42");
  ASSERT_TRUE(mc);
  struct {
    const char *what;
    query_spec q;
    int want;
  } refused[] = {
      {"hop limit 255", {.hop = 255}, -EINVAL},
      {"no router alert", {.router_alert = false}, -EINVAL},
      {"global source", {.src = "2001:db8::1"}, -EINVAL},
      {"general with sources", {.nsrcs = 1}, -EINVAL},
      {"group not multicast", {.group = "2001:db8::1"}, -EINVAL},
      {"short", {.len = 20}, -EINVAL},
      {"between the versions", {.len = 26}, -EINVAL},
  };
  for (auto &c : refused) {
    int r = query(d.dev, c.q);
    if (r != c.want) pr_info("# case: %s\n", c.what);
    EXPECT_EQ(r, c.want);
  }
  EXPECT_FALSE(d.idev->mc_gq_running);

  // MLDv2 general query: the response timer runs; QRV 0 keeps the
  // robustness, QRV 1 is raised to 2.
  query_spec v2;
  v2.qrv = 0;
  v2.mrc = 0;
  EXPECT_EQ(query(d.dev, v2), 0);
  EXPECT_TRUE(d.idev->mc_gq_running);
  EXPECT_EQ(d.idev->mc_qrv, 2);
  EXPECT_EQ(d.idev->mc_maxdelay, 1ul);  // code 0 still waits a tick
  v2.qrv = 1;
  EXPECT_EQ(query(d.dev, v2), 0);
  EXPECT_EQ(d.idev->mc_qrv, 2);
  v2.qrv = 5;
  v2.qqic = 60;
  v2.mrc = 5000;
  EXPECT_EQ(query(d.dev, v2), 0);
  EXPECT_EQ(d.idev->mc_qrv, 5);
  EXPECT_EQ(d.idev->mc_qi, 60ul * HZ);
  EXPECT_EQ(d.idev->mc_maxdelay, 500ul);
  d.idev->mc_qrv = 2;
  d.idev->mc_qi = 125 * HZ;
  d.idev->mc_qri = 10 * HZ;

  // A group-specific query starts the group's timer.
  query_spec gs;
  gs.group = "ff0e::42";
  EXPECT_EQ(query(d.dev, gs), 0);
  EXPECT_TRUE(mc->mca_flags & MLD_MAF_TIMER_RUNNING);
  EXPECT_TRUE(timer_pending(&mc->mca_timer));
  d.idev->mc_qri = 10 * HZ;

  // MLDv1: a 24-byte query turns the device to version 1 for 260 s; a
  // device forced to version 2 ignores it.
  d.idev->cnf.force_mld_version = 2;
  query_spec v1;
  v1.len = 24;
  EXPECT_EQ(query(d.dev, v1), -EINVAL);
  EXPECT_FALSE(mld_use_v1(d.idev));
  d.idev->cnf.force_mld_version = 0;
  unsigned long before = jiffies;
  EXPECT_EQ(query(d.dev, v1), 0);
  EXPECT_TRUE(mld_use_v1(d.idev));
  long left = (long)(d.idev->mc_v1_seen - before);
  EXPECT_TRUE(left >= 26000 && left <= 26002);
  EXPECT_EQ(mld_unsolicited_report_interval(d.idev), 10ul * HZ);

  // Another listener's MLDv1 report cancels ours.
  u8 rep[24] = {ICMPV6_MGM_REPORT};
  in6_addr g = A6("ff0e::42");
  memcpy(rep + 8, &g, 16);
  rx_spec rs;
  rs.src = "fe80::ff:fe00:ab";
  rs.dst = "ff0e::42";
  rs.hop = 1;
  skbuff *skb = rx_packet(d.dev, rs, rep, 24);
  ASSERT_TRUE(skb);
  __skb_pull(skb, 8);
  mc->mca_flags |= MLD_MAF_LAST_REPORTER;
  EXPECT_EQ(mld_report_receive(skb), 0);
  kfree_skb(skb);
  EXPECT_FALSE(mc->mca_flags & (MLD_MAF_TIMER_RUNNING | MLD_MAF_LAST_REPORTER));
  EXPECT_FALSE(timer_pending(&mc->mca_timer));
  d.idev->mc_v1_seen = 0;
  EXPECT_EQ(leave(d.dev, "ff0e::42"), 0);
}

SELFTEST(mld, snooping_check) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  // A valid general query to all nodes.
  query_spec q;
  skbuff *skb = query_packet(d.dev, q);
  ASSERT_TRUE(skb);
  skb_push(skb, 56);
  skbuff *trimmed = nullptr;
  EXPECT_EQ(ipv6_mc_check_mld(skb, &trimmed), 0);
  EXPECT_TRUE(trimmed != nullptr);
  if (trimmed && trimmed != skb) kfree_skb(trimmed);
  // The passed buffer is still ours.
  EXPECT_EQ(ipv6_mc_check_mld(skb, nullptr), 0);
  kfree_skb(skb);

  q.src = "2001:db8::1";
  skb = query_packet(d.dev, q);
  ASSERT_TRUE(skb);
  skb_push(skb, 56);
  EXPECT_EQ(ipv6_mc_check_mld(skb, nullptr), -EINVAL);
  kfree_skb(skb);

  // An echo request behind a hop-by-hop header is not MLD.
  q.src = "fe80::1";
  skb = query_packet(d.dev, q);
  ASSERT_TRUE(skb);
  skb_push(skb, 56);
  u8 *m = skb->data + 48;
  m[0] = ICMPV6_ECHO_REQUEST;
  m[2] = m[3] = 0;
  const ipv6hdr *h = ipv6_hdr(skb);
  put_unaligned_be16(csum_ipv6_magic(h->saddr.s6_addr, h->daddr.s6_addr, 28, NEXTHDR_ICMP, csum_partial(m, 28, 0)),
                     m + 2);
  EXPECT_EQ(ipv6_mc_check_mld(skb, nullptr), -ENOMSG);
  kfree_skb(skb);
}

SELFTEST(mld, joins_leaves_and_the_link_state) {
  nd_dev d;
  ASSERT_TRUE(d.ok());
  // A join on an up device: the change report twice, the first two ticks
  // later.
  unsigned long before = jiffies;
  ASSERT_TRUE(join(d.dev, "ff0e::42") == 0);
  EXPECT_EQ(d.idev->mc_ifc_count, 2);
  EXPECT_TRUE(timer_pending(&d.idev->mc_ifc_timer));
  long due = (long)(d.idev->mc_ifc_timer.expires - before);
  EXPECT_TRUE(due >= 2 && due <= 3);
  // A leave keeps a pending-deletion copy for its reports.
  EXPECT_EQ(leave(d.dev, "ff0e::42"), 0);
  ASSERT_TRUE(d.idev->mc_tomb != nullptr);
  in6_addr g = A6("ff0e::42");
  EXPECT_TRUE(ipv6_addr_equal(&d.idev->mc_tomb->mca_addr, &g));
  EXPECT_EQ(d.idev->mc_tomb->mca_crcount, 2);
  // A re-join drops it.
  ASSERT_TRUE(join(d.dev, "ff0e::42") == 0);
  EXPECT_TRUE(d.idev->mc_tomb == nullptr);
  EXPECT_EQ(leave(d.dev, "ff0e::42"), 0);
  {
    rtnl_guard lock;
    mld_device_down(d.idev);
  }
  EXPECT_FALSE(timer_pending(&d.idev->mc_ifc_timer));
  EXPECT_TRUE(d.idev->mc_tomb == nullptr);

  // A join on a down device loads the link filter and reports nothing;
  // bringing it up reports.
  {
    rtnl_guard lock;
    (void)dev_close(d.dev);
  }
  ASSERT_TRUE(join(d.dev, "ff0e::43") == 0);
  mld_group *mc = group_of(d.idev, "ff0e::43");
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->mca_flags, MLD_MAF_LOADED);
  EXPECT_FALSE(timer_pending(&d.idev->mc_ifc_timer));
  {
    rtnl_guard lock;
    EXPECT_EQ(dev_open(d.dev), 0);
    mld_device_up(d.idev);
  }
  EXPECT_TRUE(timer_pending(&d.idev->mc_ifc_timer));
  EXPECT_EQ(leave(d.dev, "ff0e::43"), 0);

  // Without the routing lock the operation goes on, logged once.
  in6_addr missing = A6("ff0e::99");
  EXPECT_EQ(inet6_device_mc_del(d.idev, &missing), -ENOENT);
}
