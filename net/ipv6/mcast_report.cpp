// MLD messages: MLDv1 reports and done messages, and MLDv2 reports packed
// with as many group records and sources as the device MTU allows, which
// records carry which sources, and the per-group and per-source
// retransmission counts spent while building them.
#include <veska/bottom_half.h>
#include <veska/checksum.h>
#include <veska/errno.h>
#include <veska/icmpv6.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/ndisc.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/pkt_sched.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "control_plane.h"

namespace {

// ff02::16 is the destination mld_report_alloc writes into MLDv2 reports. MLDv1 done messages go
// to ff02::2 and MLDv1 reports to the group itself.
const in6_addr all_mldv2_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x16}}};
const in6_addr all_routers = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}}};
// Hop-by-hop options: next header 58, router alert (MLD), PadN.
constexpr u8 ra_option[8] = {NEXTHDR_ICMP, 0, 5, 2, 0, 0, 1, 0};
// One hop keeps these messages on the link they describe.
constexpr int MLD_HOP_LIMIT = 1;


// The first link-local address that finished DAD, else ::.
void mld_source_address(net_device *dev, in6_addr *out) {
  // Cleared on entry and again on failure, so the caller gets a usable address or ::, whatever a
  // failed lookup left behind.
  memset(out, 0, sizeof(*out));
  if (ipv6_link_local_get(dev, out, IFA_F_TENTATIVE)) memset(out, 0, sizeof(*out));
}

// No buffer counts as no room, which sends callers down the same path as a full report: start a
// new one.
int room(const skbuff *skb) { return skb ? skb_availroom(skb) : 0; }

// The record count sits in bytes 6 and 7 of the report header, big-endian. The offset holds
// because mld_report_alloc points the transport header past the router alert option.
u8 *mld_ngrec(skbuff *skb) { return skb_transport_header(skb) + 6; }

skbuff *mld_new_report(mld_group *pmc) {
  net_device *dev = pmc->idev->dev;
  return mld_report_alloc(pmc->idev, dev->mtu);
}

// Walks the live source list only, which fits its one use: sizing a record that must not be split.
int mld_scount(const mld_group *pmc, int type, int gdeleted, int sdeleted) {
  int n = 0;
  for (const mld_source *psf = pmc->mca_sources; psf; psf = psf->sf_next)
    if (mld_source_in_record(pmc, psf, type, gdeleted, sdeleted)) n++;
  return n;
}

int mld_output_finish(net_namespace *, sock *, skbuff *skb) {
  dst_entry *dst = skb_dst(skb);
  return dst->output(dev_net(skb->dev), nullptr, skb);
}

// An ICMPv6 route for the device, then out through the local-out hook; a
// message without a route is dropped.
void mld_route_and_send(skbuff *skb, u8 type) {
  // The addresses are read from the packet, so the IPv6 header must be in place by now. The buffer
  // is used up either way.
  net_device *dev = skb->dev;
  const ipv6hdr *h = ipv6_hdr(skb);
  flow6 fl6;
  icmpv6_flow_setup(nullptr, &fl6, type, &h->saddr, &h->daddr, dev->ifindex);
  dst_entry *dst = ip6_icmp_route_alloc(dev, &fl6);
  if (IS_ERR_OR_NULL(dst)) {
    kfree_skb(skb);
    return;
  }
  skb_dst_set(skb, dst);
  (void)NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_OUT, dev_net(dev), nullptr, skb, nullptr, dev, mld_output_finish);
}

// Must not sleep, since reports are built under spinlocks: the socket path asks for no waiting,
// the other uses GFP_ATOMIC.
skbuff *alloc_on_control_socket(net_device *dev, unsigned size) {
  sock *sk = dev_net(dev)->ipv6.mc_sk;
  if (sk) {
    int err = 0;
    return sock_alloc_send_skb(sk, size, 1, &err);
  }
  return alloc_skb(size, GFP_ATOMIC);
}

}  // namespace

// Appends at the tail, so it has to be the first thing put after the headroom is reserved. Reports
// pass len 0 and mld_report_send fills in the length once the records are known.
void mld_build_ipv6_header(skbuff *skb, net_device *dev, const in6_addr *saddr, const in6_addr *daddr, int proto,
                           int len) {
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->dev = dev;
  skb_reset_network_header(skb);
  auto *hdr = (ipv6hdr *)skb_put(skb, sizeof(ipv6hdr));
  hdr->vtc_flow = cpu_to_be32(0x60000000);
  hdr->payload_len = cpu_to_be16((u16)len);
  hdr->nexthdr = (u8)proto;
  hdr->hop_limit = MLD_HOP_LIMIT;
  hdr->saddr = *saddr;
  hdr->daddr = *daddr;
}

// Starts an empty report: IPv6 header, 8 bytes of router alert, 8 of report header with a record
// count of 0. An MTU of 1500 leaves 1500 - 56 = 1444 bytes, exactly one record header of 20 plus
// 89 sources of 16.
skbuff *mld_report_alloc(inet6_device *idev, unsigned mtu) {
  net_device *dev = idev->dev;
  unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned tlen = dev->needed_tailroom;
  unsigned size = mtu + hlen + tlen;
  if (size > 3904) size = 3904;
  skbuff *skb = alloc_on_control_socket(dev, size);
  if (!skb) return nullptr;
  skb->priority = TC_PRIO_CONTROL;
  skb_reserve(skb, (int)hlen);
  // The tail room left cannot carry the report past the MTU.
  unsigned free_room = (unsigned)(skb->end - skb->tail);
  // Worked out before any header is put, because the MTU counts the headers too. With an MTU of
  // 1500, no tail need and 1700 bytes free, 200 are held back.
  skb->reserved_tailroom = mtu < free_room - tlen ? free_room - mtu : tlen;
  in6_addr saddr;
  mld_source_address(dev, &saddr);
  mld_build_ipv6_header(skb, dev, &saddr, &all_mldv2_routers, NEXTHDR_HOP, 0);
  memcpy(skb_put(skb, sizeof(ra_option)), ra_option, sizeof(ra_option));
  skb_set_transport_header(skb, (int)skb->len);
  u8 *rh = skb_put(skb, MLD2_REPORT_LEN);
  memset(rh, 0, MLD2_REPORT_LEN);
  rh[0] = ICMPV6_MLD2_REPORT;
  return skb;
}

// Fills in the lengths and checksum, then gives the buffer away. Payload length includes the
// router alert option, the checksummed length does not: one record without sources gives 8 + 8 +
// 20 = 36 against 28.
void mld_report_send(skbuff *skb) {
  ipv6hdr *pip6 = ipv6_hdr(skb);
  u8 *mldh = skb_transport_header(skb);
  unsigned payload_len = (unsigned)(skb->tail - skb_network_header(skb)) - (unsigned)sizeof(ipv6hdr);
  pip6->payload_len = cpu_to_be16((u16)payload_len);
  unsigned mldlen = (unsigned)(skb->tail - mldh);
  // The checksum field lies inside the summed bytes and must be zero first. The pseudo-header
  // names ICMPv6, not the hop-by-hop header found in nexthdr.
  mldh[2] = mldh[3] = 0;
  u16 c = csum_ipv6_magic(pip6->saddr.s6_addr, pip6->daddr.s6_addr, mldlen, NEXTHDR_ICMP, csum_partial(mldh, mldlen, 0));
  put_unaligned_be16(c, mldh + 2);
  mld_route_and_send(skb, ICMPV6_MLD2_REPORT);
}

void mld_send_v1_message(const in6_addr *addr, net_device *dev, int type) {
  unsigned hlen = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
  unsigned tlen = dev->needed_tailroom;
  skbuff *skb = alloc_on_control_socket(dev, hlen + tlen + 40 + 8 + 24);
  if (!skb) return;
  skb->priority = TC_PRIO_CONTROL;
  skb_reserve(skb, (int)hlen);
  in6_addr saddr;
  mld_source_address(dev, &saddr);
  // Done messages go to the routers, reports to the group; the body carries the group address in
  // both cases.
  const in6_addr *daddr = type == ICMPV6_MGM_REDUCTION ? &all_routers : addr;
  mld_build_ipv6_header(skb, dev, &saddr, daddr, NEXTHDR_HOP, 8 + 24);
  memcpy(skb_put(skb, sizeof(ra_option)), ra_option, sizeof(ra_option));
  u8 *m = skb_put(skb, 24);
  memset(m, 0, 24);
  m[0] = (u8)type;
  memcpy(m + 8, addr, 16);
  u16 c = csum_ipv6_magic(saddr.s6_addr, daddr->s6_addr, 24, NEXTHDR_ICMP, csum_partial(m, 24, 0));
  put_unaligned_be16(c, m + 2);
  skb_set_transport_header(skb, (int)(m - skb->data));
  mld_route_and_send(skb, (u8)type);
}

// Decides whether one source belongs in a record of the given type. gdeleted says the group has
// been left, sdeleted that the source comes from the tomb list; mld_scount and
// mld_add_group_record must pass the same values to agree on a size.
bool mld_source_in_record(const mld_group *pmc, const mld_source *psf, int type, int gdeleted, int sdeleted) {
  switch (type) {
  case MLD2_MODE_IS_INCLUDE:
  case MLD2_MODE_IS_EXCLUDE:
    if (gdeleted || sdeleted) return false;
    // While a group-and-source query is being answered, only the sources marked for it are
    // reported.
    if ((pmc->mca_flags & MLD_MAF_GSQUERY) && !psf->sf_gsresp) return false;
    if (pmc->mca_sfmode == MCAST_INCLUDE) return true;
    if (psf->sf_count[MCAST_INCLUDE]) return type == MLD2_MODE_IS_INCLUDE;
    // A source counts as excluded only if every exclude-mode count covers it: with 3 on the group,
    // a source at 3 is listed and one at 2 is not, since somebody still wants it.
    return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
  case MLD2_CHANGE_TO_INCLUDE:
    if (gdeleted || sdeleted) return false;
    return psf->sf_count[MCAST_INCLUDE] != 0;
  case MLD2_CHANGE_TO_EXCLUDE:
    if (gdeleted || sdeleted) return false;
    if (pmc->mca_sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE]) return false;
    return pmc->mca_sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
  case MLD2_ALLOW_NEW_SOURCES:
    if (gdeleted || !psf->sf_crcount) return false;
    // Newly allowed sources are live ones in include mode, or tomb ones in exclude mode, where
    // dropping an exclusion allows the source again.
    return (pmc->mca_sfmode == MCAST_INCLUDE) != (sdeleted != 0);
  case MLD2_BLOCK_OLD_SOURCES:
    // Leaving an include-mode group blocks all its sources, even those with no retransmissions
    // left.
    if (pmc->mca_sfmode == MCAST_INCLUDE) return gdeleted || (psf->sf_crcount && sdeleted);
    return psf->sf_crcount && !gdeleted && !sdeleted;
  default:
    return false;
  }
}

// Does not check for room in a buffer it is given; callers do that first. The source count stays 0
// until the caller writes it through *ppgr, which is valid only until the report is sent.
skbuff *mld_add_group_header(skbuff *skb, mld_group *pmc, int type, u8 **ppgr) {
  if (!skb) {
    skb = mld_new_report(pmc);
    if (!skb) return nullptr;
  }
  u8 *pgr = skb_put(skb, MLD2_GREC_LEN);
  pgr[0] = (u8)type;
  pgr[1] = 0;
  pgr[2] = pgr[3] = 0;
  memcpy(pgr + 4, &pmc->mca_addr, 16);
  u8 *ng = mld_ngrec(skb);
  put_unaligned_be16((u16)(get_unaligned_be16(ng) + 1), ng);
  *ppgr = pgr;
  return skb;
}

// Appends one group's record and may send full reports on the way, so callers must go on with the
// returned buffer, which can be a new one or null. Retransmission counts are spent when a source
// is written, not when the report leaves.
skbuff *mld_add_group_record(skbuff *skb, mld_group *pmc, int type, int gdeleted, int sdeleted, int crsend) {
  if (pmc->mca_flags & MLD_MAF_NOREPORT) return skb;
  bool isquery = type == MLD2_MODE_IS_INCLUDE || type == MLD2_MODE_IS_EXCLUDE;
  bool truncate = type == MLD2_MODE_IS_EXCLUDE || type == MLD2_CHANGE_TO_EXCLUDE;
  mld_source **psf_list = sdeleted ? &pmc->mca_tomb : &pmc->mca_sources;
  u8 *pgr = nullptr;
  unsigned scount = 0, stotal = 0;

  if (*psf_list) {
    // An exclude list means what it says only as a whole, so it moves to a fresh report if it will
    // not fit behind the records already there.
    if (truncate && skb && get_unaligned_be16(mld_ngrec(skb)) &&
        room(skb) < (int)(MLD2_GREC_LEN + 16 * mld_scount(pmc, type, gdeleted, sdeleted))) {
      mld_report_send(skb);
      skb = mld_new_report(pmc);
    }
    bool first = true;
    mld_source *psf_prev = nullptr, *psf_next;
    for (mld_source *psf = *psf_list; psf; psf = psf_next) {
      psf_next = psf->sf_next;
      if (!mld_source_in_record(pmc, psf, type, gdeleted, sdeleted)) {
        // Skipped sources still become the predecessor, or the unlinking below would cut them out
        // of the list.
        psf_prev = psf;
        continue;
      }
      if (isquery) psf->sf_gsresp = 0;
      if (room(skb) < (int)(16 + (first ? MLD2_GREC_LEN : 0))) {
        // An exclude record is cut short instead of split: of 100 sources 89 fit an MTU of 1500
        // and 11 are left out, which only means their traffic keeps coming. Other types carry the
        // 11 into a second report.
        if (truncate && !first) break;
        if (pgr) put_unaligned_be16((u16)scount, pgr + 2);
        if (skb) mld_report_send(skb);
        skb = mld_new_report(pmc);
        pgr = nullptr;
        first = true;
        scount = 0;
      }
      if (first) {
        skb = mld_add_group_header(skb, pmc, type, &pgr);
        first = false;
      }
      if (!skb) return nullptr;
      memcpy(skb_put(skb, 16), &psf->sf_addr, 16);
      scount++;
      stotal++;
      if ((type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
        psf->sf_crcount--;
        // A tomb source, or one of a left group, exists only to be announced, so it is freed with
        // its last announcement. psf_prev stays put because its successor has just changed.
        if ((gdeleted || sdeleted) && psf->sf_crcount == 0) {
          if (psf_prev)
            psf_prev->sf_next = psf_next;
          else
            *psf_list = psf_next;
          kfree(psf);
          continue;
        }
      }
      psf_prev = psf;
    }
  }

  if (!stotal) {
    // An allow or block record without sources says nothing, whereas an empty mode record does:
    // excluding nothing is a full join, including nothing a leave.
    if (type == MLD2_ALLOW_NEW_SOURCES || type == MLD2_BLOCK_OLD_SOURCES) return skb;
    if (pmc->mca_crcount || isquery || crsend) {
      if (skb && room(skb) < (int)MLD2_GREC_LEN) {
        mld_report_send(skb);
        skb = nullptr;
      }
      skb = mld_add_group_header(skb, pmc, type, &pgr);
    }
  }
  if (pgr) put_unaligned_be16((u16)scount, pgr + 2);
  if (isquery) pmc->mca_flags &= ~MLD_MAF_GSQUERY;
  return skb;
}

// Entries that still have retransmissions stay, and keep a left group on the tomb list until they
// are spent.
void mld_sources_drop_spent(mld_source **ppsf) {
  mld_source *prev = nullptr, *psf = *ppsf;
  while (psf) {
    mld_source *next = psf->sf_next;
    if (psf->sf_crcount == 0) {
      if (prev)
        prev->sf_next = next;
      else
        *ppsf = next;
      kfree(psf);
    } else {
      prev = psf;
    }
    psf = next;
  }
}

// Null pmc means every group on the device, packed into shared reports.
void mld_send_current_state(inet6_device *idev, mld_group *pmc) {
  skbuff *skb = nullptr;
  bh_guard bh;
  {
    if (!pmc) {
      for (pmc = idev->mc_list; pmc; pmc = pmc->next) {
        if (pmc->mca_flags & MLD_MAF_NOREPORT) continue;
        spin_lock_guard gl(&pmc->mca_lock);
        int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
        skb = mld_add_group_record(skb, pmc, type, 0, 0, 0);
      }
    } else {
      spin_lock_guard gl(&pmc->mca_lock);
      int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_MODE_IS_EXCLUDE : MLD2_MODE_IS_INCLUDE;
      skb = mld_add_group_record(skb, pmc, type, 0, 0, 0);
    }
  }
  if (skb) mld_report_send(skb);
}

void mld_send_change_report(inet6_device *idev) {
  skbuff *skb = nullptr;
  bh_guard bh;
  {
    // Left groups first: their blocked sources and mode changes.
    mld_group *prev = nullptr, *next;
    for (mld_group *pmc = idev->mc_tomb; pmc; pmc = next) {
      // Read first, because pmc may be freed at the end of this round.
      next = pmc->next;
      if (pmc->mca_sfmode == MCAST_INCLUDE) {
        // Two passes, since a left group can hold sources on both its live and its tomb list.
        skb = mld_add_group_record(skb, pmc, MLD2_BLOCK_OLD_SOURCES, 1, 0, 0);
        skb = mld_add_group_record(skb, pmc, MLD2_BLOCK_OLD_SOURCES, 1, 1, 0);
      }
      if (pmc->mca_crcount) {
        if (pmc->mca_sfmode == MCAST_EXCLUDE) skb = mld_add_group_record(skb, pmc, MLD2_CHANGE_TO_INCLUDE, 1, 0, 0);
        // Lowered only after the record is built: mld_add_group_record writes an empty mode record
        // only while this count is nonzero.
        pmc->mca_crcount--;
        if (pmc->mca_crcount == 0) {
          mld_sources_drop_spent(&pmc->mca_tomb);
          mld_sources_drop_spent(&pmc->mca_sources);
        }
      }
      if (pmc->mca_crcount == 0 && !pmc->mca_tomb && !pmc->mca_sources) {
        if (prev)
          prev->next = next;
        else
          idev->mc_tomb = next;
        // The group's hold on the device goes last, as building records above still uses
        // pmc->idev.
        in6_dev_put(pmc->idev);
        kfree(pmc);
      } else {
        prev = pmc;
      }
    }
    for (mld_group *pmc = idev->mc_list; pmc; pmc = pmc->next) {
      spin_lock_guard gl(&pmc->mca_lock);
      int type, dtype;
      // In exclude mode the lists swap meaning: a live source is newly blocked, a removed one is
      // allowed again.
      if (pmc->mca_sfcount[MCAST_EXCLUDE]) {
        type = MLD2_BLOCK_OLD_SOURCES;
        dtype = MLD2_ALLOW_NEW_SOURCES;
      } else {
        type = MLD2_ALLOW_NEW_SOURCES;
        dtype = MLD2_BLOCK_OLD_SOURCES;
      }
      skb = mld_add_group_record(skb, pmc, type, 0, 0, 0);
      skb = mld_add_group_record(skb, pmc, dtype, 0, 1, 0);
      if (pmc->mca_crcount) {
        type = pmc->mca_sfmode == MCAST_EXCLUDE ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
        skb = mld_add_group_record(skb, pmc, type, 0, 0, 0);
        pmc->mca_crcount--;
      }
    }
  }
  if (skb) mld_report_send(skb);
}

void mld_send_initial_change_report(inet6_device *idev) {
  skbuff *skb = nullptr;
  bh_guard bh;
  {
    for (mld_group *pmc = idev->mc_list; pmc; pmc = pmc->next) {
      spin_lock_guard gl(&pmc->mca_lock);
      int type = pmc->mca_sfcount[MCAST_EXCLUDE] ? MLD2_CHANGE_TO_EXCLUDE : MLD2_CHANGE_TO_INCLUDE;
      // crsend forces a record even for a group without sources or pending retransmissions. No
      // counts are spent here.
      skb = mld_add_group_record(skb, pmc, type, 0, 0, 1);
    }
  }
  if (skb) mld_report_send(skb);
}
