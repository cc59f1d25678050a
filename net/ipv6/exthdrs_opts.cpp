// IPv6 transmit options: the extension headers a socket or a single send
// puts in front of its packets, kept as one block (the record, then copies
// of the headers it points to) charged to the socket's option memory.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/uaccess.h>

namespace {

unsigned optlen_or_0(const ipv6_opt_hdr *h) { return h ? ipv6_optlen(h) : 0; }
unsigned align4(unsigned n) { return (n + 3) & ~3u; }

void ipv6_push_exthdr(skbuff *skb, u8 *proto, u8 type, const ipv6_opt_hdr *opt) {
  unsigned len = ipv6_optlen(opt);
  ipv6_opt_hdr *h = (ipv6_opt_hdr *)skb_push(skb, len);
  memcpy(h, opt, len);
  h->nexthdr = *proto;
  *proto = type;
}

// The template lists the hops after the first; the pushed header lists
// them with the final destination last, and the first hop becomes the
// packet's destination.
void ipv6_push_rthdr(skbuff *skb, u8 *proto, const ipv6_rt_hdr *opt, in6_addr **addr_p) {
  const rt0_hdr *ihdr = (const rt0_hdr *)opt;
  rt0_hdr *phdr = (rt0_hdr *)skb_push(skb, ipv6_optlen((const ipv6_opt_hdr *)opt));
  memcpy(phdr, ihdr, sizeof(rt0_hdr));
  unsigned hops = ihdr->rt_hdr.hdrlen >> 1;
  if (hops > 1) memcpy(phdr->addr, ihdr->addr + 1, (hops - 1) * sizeof(in6_addr));
  phdr->addr[hops - 1] = **addr_p;
  *addr_p = (in6_addr *)ihdr->addr;
  phdr->rt_hdr.nexthdr = *proto;
  *proto = NEXTHDR_ROUTING;
}

// One slot of a new block: the old header kept, or the caller's new one.
int renew_option(ipv6_opt_hdr *ohdr, u32 newopt, int newoptlen, bool inherit, ipv6_opt_hdr **hdr, u8 **p) {
  if (inherit) {
    if (ohdr) {
      memcpy(*p, ohdr, ipv6_optlen(ohdr));
      *hdr = (ipv6_opt_hdr *)*p;
      *p += align4(ipv6_optlen(*hdr));
    }
  } else if (newopt) {
    if (copy_from_user(*p, newopt, (u32)newoptlen)) return -EFAULT;
    *hdr = (ipv6_opt_hdr *)*p;
    if ((int)ipv6_optlen(*hdr) > newoptlen) return -EINVAL;
    *p += align4((unsigned)newoptlen);
  }
  return 0;
}

}  // namespace

void ipv6_push_nfrag_opts(skbuff *skb, ipv6_tx_opts *opt, u8 *proto, in6_addr **daddr) {
  if (opt->srcrt) {
    ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
    // Options meant for the hops of a routing header go only with one.
    if (opt->dst0opt) ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst0opt);
  }
  if (opt->hopopt) ipv6_push_exthdr(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

void ipv6_push_fragmentable_opts(skbuff *skb, ipv6_tx_opts *opt, u8 *proto) {
  if (opt->dst1opt) ipv6_push_exthdr(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

// The record may be a caller's stack copy whose headers lie anywhere (a
// send's control messages, another block): the copy gets headers of its
// own, and lengths that are exactly what it will push.
ipv6_tx_opts *ipv6_dup_options(sock *sk, ipv6_tx_opts *opt) {
  const ipv6_opt_hdr *rt = (const ipv6_opt_hdr *)opt->srcrt;
  unsigned tot_len = sizeof(ipv6_tx_opts) + align4(optlen_or_0(opt->hopopt)) + align4(optlen_or_0(opt->dst0opt)) +
                     align4(optlen_or_0(rt)) + align4(optlen_or_0(opt->dst1opt));
  ipv6_tx_opts *opt2 = (ipv6_tx_opts *)sock_kmalloc(sk, (int)tot_len, GFP_ATOMIC);
  if (!opt2) return nullptr;
  memset(opt2, 0, sizeof *opt2);
  opt2->refcnt = 1;
  opt2->tot_len = (int)tot_len;
  u8 *p = (u8 *)(opt2 + 1);
  auto copy = [&p](const ipv6_opt_hdr *h) -> ipv6_opt_hdr * {
    if (!h) return nullptr;
    const unsigned len = ipv6_optlen(h);
    memcpy(p, h, len);
    auto *c = (ipv6_opt_hdr *)p;
    p += align4(len);
    return c;
  };
  opt2->hopopt = copy(opt->hopopt);
  opt2->dst0opt = copy(opt->dst0opt);
  opt2->srcrt = (ipv6_rt_hdr *)copy(rt);
  opt2->dst1opt = copy(opt->dst1opt);
  opt2->opt_nflen = (u16)(optlen_or_0(opt2->hopopt) + optlen_or_0(opt2->dst0opt) +
                          optlen_or_0((const ipv6_opt_hdr *)opt2->srcrt));
  opt2->opt_flen = (u16)optlen_or_0(opt2->dst1opt);
  return opt2;
}

ipv6_tx_opts *ipv6_opts_replace_one(sock *sk, ipv6_tx_opts *opt, int newtype, u32 newopt, int newoptlen) {
  unsigned tot_len = 0;
  if (opt) {
    if (newtype != IPV6_HOPOPTS) tot_len += optlen_or_0(opt->hopopt);
    if (newtype != IPV6_RTHDRDSTOPTS) tot_len += optlen_or_0(opt->dst0opt);
    if (newtype != IPV6_RTHDR) tot_len += optlen_or_0((const ipv6_opt_hdr *)opt->srcrt);
    if (newtype != IPV6_DSTOPTS) tot_len += optlen_or_0(opt->dst1opt);
  }
  if (newopt && newoptlen) tot_len += align4((unsigned)newoptlen);
  if (!tot_len) return nullptr;
  tot_len += sizeof(ipv6_tx_opts);
  ipv6_tx_opts *opt2 = (ipv6_tx_opts *)sock_kmalloc(sk, (int)tot_len, GFP_ATOMIC);
  if (!opt2) return ERR_PTR(-ENOBUFS);
  memset(opt2, 0, tot_len);
  opt2->refcnt = 1;
  opt2->tot_len = (int)tot_len;
  u8 *p = (u8 *)(opt2 + 1);
  int err = renew_option(opt ? opt->hopopt : nullptr, newopt, newoptlen, newtype != IPV6_HOPOPTS, &opt2->hopopt, &p);
  if (!err)
    err = renew_option(opt ? opt->dst0opt : nullptr, newopt, newoptlen, newtype != IPV6_RTHDRDSTOPTS,
                       &opt2->dst0opt, &p);
  if (!err)
    err = renew_option(opt ? (ipv6_opt_hdr *)opt->srcrt : nullptr, newopt, newoptlen, newtype != IPV6_RTHDR,
                       (ipv6_opt_hdr **)&opt2->srcrt, &p);
  if (!err)
    err = renew_option(opt ? opt->dst1opt : nullptr, newopt, newoptlen, newtype != IPV6_DSTOPTS, &opt2->dst1opt,
                       &p);
  if (err) {
    sock_kfree_s(sk, opt2, opt2->tot_len);
    return ERR_PTR(err);
  }
  opt2->opt_nflen = (u16)(optlen_or_0(opt2->hopopt) + optlen_or_0(opt2->dst0opt) +
                          optlen_or_0((const ipv6_opt_hdr *)opt2->srcrt));
  opt2->opt_flen = (u16)optlen_or_0(opt2->dst1opt);
  return opt2;
}

ipv6_tx_opts *ipv6_fixup_options(ipv6_tx_opts *opt_space, ipv6_tx_opts *opt) {
  // Options for the hops of a routing header are not sent without one.
  if (opt && opt->dst0opt && !opt->srcrt) {
    if (opt_space != opt) {
      memcpy(opt_space, opt, sizeof(*opt_space));
      opt = opt_space;
    }
    opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
    opt->dst0opt = nullptr;
  }
  return opt;
}

in6_addr *fl6_update_dst(flow6 *fl6, const ipv6_tx_opts *opt, in6_addr *orig) {
  if (!opt || !opt->srcrt) return nullptr;
  *orig = fl6->daddr;
  fl6->daddr = ((const rt0_hdr *)opt->srcrt)->addr[0];
  return orig;
}
