// IGMP messages on the wire: IGMPv1/v2 reports and leaves, IGMPv3 reports
// with current-state and state-change records split over MTU-sized
// packets, and the validation of received IGMP packets.
#include <veska/checksum.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/export.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/ip.h>
#include <veska/ip_options.h>
#include <veska/ip_output.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/slab.h>

#include "igmp_internal.h"

namespace {

// Control traffic goes first in the device queue.
constexpr u32 IGMP_PRIORITY = 7;

unsigned igmp_link_room(const net_device *dev) { return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16; }

ip_dst *igmp_route(in_device *in_dev, be32 dst, flow4 *fl4) {
  *fl4 = {};
  fl4->daddr = dst;
  fl4->flowi4_oif = in_dev->dev->ifindex;
  fl4->flowi4_iif = LOOPBACK_IFINDEX;
  fl4->flowi4_proto = IPPROTO_IGMP;
  ip_dst *rt = ip_route_output_key(dev_net(in_dev->dev), fl4);
  return IS_ERR_OR_NULL(rt) ? nullptr : rt;
}

// The 24-byte header of every message sent: IHL 6, TOS 0xc0, TTL 1,
// don't-fragment with identification 0, router alert.
void igmp_write_iphdr(skbuff *skb, be32 saddr, be32 daddr) {
  skb_reset_network_header(skb);
  iphdr *iph = (iphdr *)skb_put(skb, IGMP_IP_HLEN);
  iph->version_ihl = 0x46;
  iph->tos = 0xc0;
  iph->tot_len = be16{};
  iph->id = be16{};
  iph->frag_off = cpu_to_be16(IP_DF);
  iph->ttl = 1;
  iph->protocol = IPPROTO_IGMP;
  iph->check = be16{};
  iph->saddr = saddr;
  iph->daddr = daddr;
  u8 *ra = (u8 *)(iph + 1);
  ra[0] = IPOPT_RA;
  ra[1] = 4;
  ra[2] = 0;
  ra[3] = 0;
}

// Bytes still available for records: the buffer's room, bounded so the
// finished packet never exceeds the device MTU.
int igmp_room(const skbuff *skb) {
  if (!skb) return 0;
  int tail = skb_tailroom(skb) - (int)skb->dev->needed_tailroom;
  int mtu = (int)skb->dev->mtu - (int)skb->len;
  int room = tail < mtu ? tail : mtu;
  return room > 0 ? room : 0;
}

unsigned igmp_record_count(const skbuff *skb) {
  return be16_to_cpu(((const igmpv3_report *)skb_transport_header(skb))->ngrec);
}

int igmp_scount(const igmp_group *pmc, int type, int gdeleted, int sdeleted) {
  int n = 0;
  for (const igmp_source *psf = pmc->sources; psf; psf = psf->sf_next)
    if (igmpv3_source_in_record(pmc, psf, type, gdeleted, sdeleted)) n++;
  return n;
}

u16 igmp_checksum_check_u16(skbuff *skb) { return igmp_checksum_check(skb) ? 1 : 0; }

int ip_mc_check_iphdr(skbuff *skb) {
  unsigned offset = (unsigned)skb_network_offset(skb) + sizeof(iphdr);
  if (skb->len < offset || !pskb_may_pull(skb, offset)) return -EINVAL;
  const iphdr *iph = ip_hdr(skb);
  if (ip_hdr_version(iph) != 4 || ip_hdr_ihl(iph) < 5) return -EINVAL;
  offset += ip_hdr_len(iph) - sizeof(iphdr);
  if (!pskb_may_pull(skb, offset)) return -EINVAL;
  iph = ip_hdr(skb);
  if (ip_fast_csum(iph, ip_hdr_ihl(iph))) return -EINVAL;
  unsigned len = (unsigned)skb_network_offset(skb) + be16_to_cpu(iph->tot_len);
  if (skb->len < len || len < offset) return -EINVAL;
  skb_set_transport_header(skb, (int)offset);
  return 0;
}

int ip_mc_check_igmp_query(skbuff *skb) {
  unsigned toff = (unsigned)skb_transport_offset(skb);
  unsigned len = skb->len - toff;
  if (len != sizeof(igmphdr)) {
    if (len < sizeof(igmpv3_query)) return -EINVAL;
    if (!pskb_may_pull(skb, toff + sizeof(igmpv3_query))) return -EINVAL;
  }
  const igmphdr *ih = (const igmphdr *)skb_transport_header(skb);
  if (!ih->group.raw && ip_hdr(skb)->daddr != cpu_to_be32(IGMP_ALL_HOSTS)) return -EINVAL;
  return 0;
}

int ip_mc_check_igmp_msg(skbuff *skb) {
  switch (((const igmphdr *)skb_transport_header(skb))->type) {
    case IGMP_HOST_LEAVE_MESSAGE:
    case IGMP_HOST_MEMBERSHIP_REPORT:
    case IGMPV2_HOST_MEMBERSHIP_REPORT:
      return 0;
    case IGMPV3_HOST_MEMBERSHIP_REPORT:
      return pskb_may_pull(skb, (unsigned)skb_transport_offset(skb) + sizeof(igmpv3_report)) ? 0 : -EINVAL;
    case IGMP_HOST_MEMBERSHIP_QUERY:
      return ip_mc_check_igmp_query(skb);
    default:
      return -ENOMSG;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// IGMPv1/v2.

int igmp_send_message(in_device *in_dev, igmp_group *pmc, int type) {
  if (type == IGMPV3_HOST_MEMBERSHIP_REPORT) return igmpv3_send_current_state(in_dev, pmc);
  be32 group = pmc ? pmc->multiaddr : be32{};
  if (ipv4_is_local_multicast(group) && !sysctl_igmp_llm_reports) return 0;
  be32 dst = type == IGMP_HOST_LEAVE_MESSAGE ? cpu_to_be32(IGMP_ALL_ROUTER) : group;
  flow4 fl4;
  ip_dst *rt = igmp_route(in_dev, dst, &fl4);
  if (!rt) return -1;
  net_device *dev = in_dev->dev;
  unsigned hlen = igmp_link_room(dev), tlen = dev->needed_tailroom;
  skbuff *skb = alloc_skb(IGMP_IP_HLEN + sizeof(igmphdr) + hlen + tlen, gfp_atomic);
  if (!skb) {
    dst_release(&rt->dst);
    return -1;
  }
  skb->priority = IGMP_PRIORITY;
  skb_dst_set(skb, &rt->dst);
  skb_reserve(skb, (int)hlen);
  igmp_write_iphdr(skb, fl4.saddr, dst);
  skb_set_transport_header(skb, IGMP_IP_HLEN);
  igmphdr *ih = (igmphdr *)skb_put(skb, sizeof(igmphdr));
  ih->type = (u8)type;
  ih->code = 0;
  ih->csum = be16{};
  ih->group = group;
  ih->csum = cpu_to_be16(csum_fold(csum_partial(ih, sizeof(*ih), 0)));
  return ip_local_out(dev_net(dev), nullptr, skb);
}

// ---------------------------------------------------------------------------
// IGMPv3 reports.

skbuff *igmpv3_report_alloc(net_device *dev, unsigned mtu) {
  unsigned hlen = igmp_link_room(dev), tlen = dev->needed_tailroom;
  unsigned size = mtu;
  skbuff *skb;
  for (;;) {
    skb = alloc_skb(size + hlen + tlen, gfp_atomic | gfp_nowarn);
    if (skb) break;
    size >>= 1;
    if (size < 256) return nullptr;
  }
  skb->priority = IGMP_PRIORITY;
  in_device *in_dev = __in_dev_get_rcu(dev);
  flow4 fl4;
  ip_dst *rt = in_dev ? igmp_route(in_dev, cpu_to_be32(IGMPV3_ALL_MCR), &fl4) : nullptr;
  if (!rt) {
    kfree_skb(skb);
    return nullptr;
  }
  skb_dst_set(skb, &rt->dst);
  skb->dev = dev;
  skb_reserve(skb, (int)hlen);
  igmp_write_iphdr(skb, fl4.saddr, cpu_to_be32(IGMPV3_ALL_MCR));
  skb_set_transport_header(skb, IGMP_IP_HLEN);
  igmpv3_report *pig = (igmpv3_report *)skb_put(skb, sizeof(igmpv3_report));
  pig->type = IGMPV3_HOST_MEMBERSHIP_REPORT;
  pig->resv1 = 0;
  pig->csum = be16{};
  pig->resv2 = be16{};
  pig->ngrec = be16{};
  return skb;
}

int igmpv3_report_send(skbuff *skb) {
  igmpv3_report *pig = (igmpv3_report *)skb_transport_header(skb);
  int tlen = (int)(skb->tail - (u8 *)pig);
  pig->csum = cpu_to_be16(csum_fold(csum_partial(pig, (u32)tlen, 0)));
  return ip_local_out(dev_net(skb_dst(skb)->dev), nullptr, skb);
}

skbuff *igmpv3_add_record_header(skbuff *skb, igmp_group *pmc, int type, igmpv3_grec **ppgr) {
  if (!skb) {
    net_device *dev = pmc->interface->dev;
    skb = igmpv3_report_alloc(dev, dev->mtu);
    if (!skb) return nullptr;
  }
  igmpv3_grec *pgr = (igmpv3_grec *)skb_put(skb, sizeof(igmpv3_grec));
  pgr->grec_type = (u8)type;
  pgr->grec_auxwords = 0;
  pgr->grec_nsrcs = be16{};
  pgr->grec_mca = pmc->multiaddr;
  igmpv3_report *pih = (igmpv3_report *)skb_transport_header(skb);
  pih->ngrec = cpu_to_be16((u16)(be16_to_cpu(pih->ngrec) + 1));
  *ppgr = pgr;
  return skb;
}

bool igmpv3_source_in_record(const igmp_group *pmc, const igmp_source *psf, int type, int gdeleted, int sdeleted) {
  switch (type) {
    case IGMPV3_MODE_IS_INCLUDE:
    case IGMPV3_MODE_IS_EXCLUDE:
      if (gdeleted || sdeleted) return false;
      if (pmc->gsquery && !psf->sf_gsresp) return false;
      if (pmc->sfmode == MCAST_INCLUDE) return true;
      if (psf->sf_count[MCAST_INCLUDE]) return type == IGMPV3_MODE_IS_INCLUDE;
      return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_CHANGE_TO_INCLUDE:
      if (gdeleted || sdeleted) return false;
      return psf->sf_count[MCAST_INCLUDE] != 0;
    case IGMPV3_CHANGE_TO_EXCLUDE:
      if (gdeleted || sdeleted) return false;
      if (pmc->sfcount[MCAST_EXCLUDE] == 0 || psf->sf_count[MCAST_INCLUDE]) return false;
      return pmc->sfcount[MCAST_EXCLUDE] == psf->sf_count[MCAST_EXCLUDE];
    case IGMPV3_ALLOW_NEW_SOURCES:
      if (gdeleted || !psf->sf_crcount) return false;
      return (pmc->sfmode == MCAST_INCLUDE) != (sdeleted != 0);
    case IGMPV3_BLOCK_OLD_SOURCES:
      if (pmc->sfmode == MCAST_INCLUDE) return gdeleted || (psf->sf_crcount && sdeleted);
      return psf->sf_crcount && !gdeleted && !sdeleted;
    default:
      return false;
  }
}

skbuff *igmpv3_add_group_record(skbuff *skb, igmp_group *pmc, int type, int gdeleted, int sdeleted) {
  if (!igmp_group_reportable(pmc->multiaddr)) return skb;
  net_device *dev = pmc->interface->dev;
  bool isquery = type == IGMPV3_MODE_IS_INCLUDE || type == IGMPV3_MODE_IS_EXCLUDE;
  bool truncate = type == IGMPV3_MODE_IS_EXCLUDE || type == IGMPV3_CHANGE_TO_EXCLUDE;
  igmp_source **psf_list = sdeleted ? &pmc->tomb : &pmc->sources;
  igmpv3_grec *pgr = nullptr;
  unsigned scount = 0, stotal = 0;

  if (*psf_list) {
    if (truncate && skb && igmp_record_count(skb) &&
        igmp_room(skb) < (int)(sizeof(igmpv3_grec) + 4 * igmp_scount(pmc, type, gdeleted, sdeleted))) {
      (void)igmpv3_report_send(skb);
      skb = igmpv3_report_alloc(dev, dev->mtu);
    }
    bool first = true;
    igmp_source *psf_prev = nullptr, *psf_next;
    for (igmp_source *psf = *psf_list; psf; psf = psf_next) {
      psf_next = psf->sf_next;
      if (!igmpv3_source_in_record(pmc, psf, type, gdeleted, sdeleted)) {
        psf_prev = psf;
        continue;
      }
      if (isquery) psf->sf_gsresp = 0;
      if (igmp_room(skb) < (int)(4 + (first ? sizeof(igmpv3_grec) : 0))) {
        // A record of exclude type is cut to what fits; others go on in a
        // new report under a new record header.
        if (truncate && !first) break;
        if (pgr) pgr->grec_nsrcs = cpu_to_be16((u16)scount);
        if (skb) (void)igmpv3_report_send(skb);
        skb = igmpv3_report_alloc(dev, dev->mtu);
        pgr = nullptr;
        first = true;
        scount = 0;
      }
      if (first) {
        skb = igmpv3_add_record_header(skb, pmc, type, &pgr);
        first = false;
      }
      if (!skb) return nullptr;
      be32 *psrc = (be32 *)skb_put(skb, sizeof(be32));
      *psrc = psf->sf_inaddr;
      scount++;
      stotal++;
      if ((type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) && psf->sf_crcount) {
        psf->sf_crcount--;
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
    if (type == IGMPV3_ALLOW_NEW_SOURCES || type == IGMPV3_BLOCK_OLD_SOURCES) return skb;
    if (pmc->crcount || isquery) {
      if (skb && igmp_room(skb) < (int)sizeof(igmpv3_grec)) {
        (void)igmpv3_report_send(skb);
        skb = nullptr;
      }
      skb = igmpv3_add_record_header(skb, pmc, type, &pgr);
    }
  }
  if (pgr) pgr->grec_nsrcs = cpu_to_be16((u16)scount);
  if (isquery) pmc->gsquery = 0;
  return skb;
}

int igmpv3_send_current_state(in_device *in_dev, igmp_group *pmc) {
  skbuff *skb = nullptr;
  if (pmc) {
    igmp_group_guard g(pmc);
    int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
    skb = igmpv3_add_group_record(skb, pmc, type, 0, 0);
  } else {
    for (pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
      if (!igmp_group_reportable(pmc->multiaddr)) continue;
      igmp_group_guard g(pmc);
      int type = pmc->sfcount[MCAST_EXCLUDE] ? IGMPV3_MODE_IS_EXCLUDE : IGMPV3_MODE_IS_INCLUDE;
      skb = igmpv3_add_group_record(skb, pmc, type, 0, 0);
    }
  }
  return skb ? igmpv3_report_send(skb) : 0;
}

namespace {

// Sources whose retransmissions are spent.
void igmp_clear_zeros(igmp_source **ppsf) {
  while (igmp_source *psf = *ppsf) {
    if (psf->sf_crcount == 0) {
      *ppsf = psf->sf_next;
      kfree(psf);
    } else {
      ppsf = &psf->sf_next;
    }
  }
}

}  // namespace

void igmpv3_send_change_report(in_device *in_dev) {
  skbuff *skb = nullptr;
  {
    bh_guard bh;
    spin_lock_guard l(&in_dev->mc_tomb_lock);
    igmp_group **pp = &in_dev->mc_tomb;
    while (igmp_group *pmc = *pp) {
      if (pmc->sfmode == MCAST_INCLUDE) {
        skb = igmpv3_add_group_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 0);
        skb = igmpv3_add_group_record(skb, pmc, IGMPV3_BLOCK_OLD_SOURCES, 1, 1);
      }
      if (pmc->crcount) {
        if (pmc->sfmode == MCAST_EXCLUDE) skb = igmpv3_add_group_record(skb, pmc, IGMPV3_CHANGE_TO_INCLUDE, 1, 0);
        pmc->crcount--;
        if (pmc->crcount == 0) {
          igmp_clear_zeros(&pmc->tomb);
          igmp_clear_zeros(&pmc->sources);
        }
      }
      if (pmc->crcount == 0 && !pmc->tomb && !pmc->sources) {
        *pp = pmc->next_rcu;
        in_dev_put(pmc->interface);
        kfree(pmc);
      } else {
        pp = &pmc->next_rcu;
      }
    }
  }
  for (igmp_group *pmc = rcu_dereference(in_dev->mc_list); pmc; pmc = rcu_dereference(pmc->next_rcu)) {
    igmp_group_guard g(pmc);
    int type, dtype;
    if (pmc->sfcount[MCAST_EXCLUDE]) {
      type = IGMPV3_BLOCK_OLD_SOURCES;
      dtype = IGMPV3_ALLOW_NEW_SOURCES;
    } else {
      type = IGMPV3_ALLOW_NEW_SOURCES;
      dtype = IGMPV3_BLOCK_OLD_SOURCES;
    }
    skb = igmpv3_add_group_record(skb, pmc, type, 0, 0);
    skb = igmpv3_add_group_record(skb, pmc, dtype, 0, 1);
    if (pmc->crcount) {
      type = pmc->sfmode == MCAST_EXCLUDE ? IGMPV3_CHANGE_TO_EXCLUDE : IGMPV3_CHANGE_TO_INCLUDE;
      skb = igmpv3_add_group_record(skb, pmc, type, 0, 0);
      pmc->crcount--;
    }
  }
  if (skb) (void)igmpv3_report_send(skb);
}

// ---------------------------------------------------------------------------
// Validation.

int igmp_checksum_check(skbuff *skb) {
  switch (skb->ip_summed) {
    case CHECKSUM_UNNECESSARY:
      return 0;
    case CHECKSUM_COMPLETE:
      if (!csum_fold(skb->csum)) return 0;
      break;
    default:
      break;
  }
  if (skb->csum_valid) return 0;
  return csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) ? -EINVAL : 0;
}

int ip_mc_check_igmp(skbuff *skb, skbuff **skb_trimmed) {
  int ret = ip_mc_check_iphdr(skb);
  if (ret < 0) return ret;
  const iphdr *iph = ip_hdr(skb);
  if (iph->protocol != IPPROTO_IGMP) return -ENOMSG;
  unsigned transport_len = be16_to_cpu(iph->tot_len) - ip_hdr_len(iph);
  skbuff *skb_chk = skb_checksum_trimmed(skb, transport_len, igmp_checksum_check_u16);
  if (!skb_chk) return -EINVAL;
  if (!pskb_may_pull(skb_chk, (unsigned)skb_transport_offset(skb_chk) + sizeof(igmphdr)))
    ret = -EINVAL;
  else
    ret = ip_mc_check_igmp_msg(skb_chk);
  if (!ret && skb_trimmed)
    *skb_trimmed = skb_chk;
  else if (skb_chk != skb)
    kfree_skb(skb_chk);
  return ret;
}
EXPORT_SYMBOL(ip_mc_check_igmp);
