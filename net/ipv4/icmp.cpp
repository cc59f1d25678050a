// ICMP: errors and redirects about received packets, sent through one raw
// control socket per namespace under two rate limits (a global token bucket
// and a per-destination one kept in the destination's inet peer); and the
// receiver, which hands errors to raw sockets and to the quoted protocol's
// error handler and answers echo and timestamp requests.
#include <veska/bottom_half.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/xfrm.h>
#include <veska/inet.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_datagram.h>
#include <veska/ip_options.h>
#include <veska/ipv4_sysctl.h>
#include <veska/jhash.h>
#include <veska/jiffies.h>
#include <veska/ktime.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netfilter.h>
#include <veska/printk.h>
#include <veska/protocol.h>
#include <veska/raw.h>
#include <veska/ping.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/timekeeping.h>

const icmp_err_convert_entry icmp_err_convert[NR_ICMP_UNREACH + 1] = {
    {ENETUNREACH, 0},   // network unreachable
    {EHOSTUNREACH, 0},  // host unreachable
    {ENOPROTOOPT, 1},   // protocol unreachable
    {ECONNREFUSED, 1},  // port unreachable
    {EMSGSIZE, 0},      // fragmentation needed
    {EOPNOTSUPP, 0},    // source route failed
    {ENETUNREACH, 1},   // destination network unknown
    {EHOSTDOWN, 1},     // destination host unknown
    {ENONET, 1},        // source host isolated
    {ENETUNREACH, 1},   // network administratively prohibited
    {EHOSTUNREACH, 1},  // host administratively prohibited
    {ENETUNREACH, 0},   // network unreachable for TOS
    {EHOSTUNREACH, 0},  // host unreachable for TOS
    {EHOSTUNREACH, 1},  // communication administratively prohibited
    {EHOSTUNREACH, 1},  // host precedence violation
    {EHOSTUNREACH, 1},  // precedence cut-off
};

namespace {

constexpr unsigned ICMP_REPLY_LIMIT = 576;  // an error with its quote stays within this

struct icmp_control {
  bool (*handler)(skbuff *skb);
  bool error;  // no ICMP error is ever sent about these
};

bool icmp_discard(skbuff *) { return true; }
bool icmp_unreach(skbuff *skb);
bool icmp_redirect(skbuff *skb);
bool icmp_echo(skbuff *skb);
bool icmp_timestamp(skbuff *skb);

constexpr icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
    {ping_rcv, false},         // 0 echo reply
    {icmp_discard, true},      // 1
    {icmp_discard, true},      // 2
    {icmp_unreach, true},      // 3 destination unreachable
    {icmp_unreach, true},      // 4 source quench
    {icmp_redirect, true},     // 5 redirect
    {icmp_discard, true},      // 6
    {icmp_discard, true},      // 7
    {icmp_echo, false},        // 8 echo request
    {icmp_discard, true},      // 9 router advertisement
    {icmp_discard, true},      // 10 router solicitation
    {icmp_unreach, true},      // 11 time exceeded
    {icmp_unreach, true},      // 12 parameter problem
    {icmp_timestamp, false},   // 13 timestamp request
    {icmp_discard, false},     // 14 timestamp reply
    {icmp_discard, false},     // 15 information request
    {icmp_discard, false},     // 16 information reply
    {icmp_discard, false},     // 17 address mask request
    {icmp_discard, false},     // 18 address mask reply
};

// The global bucket: refilled by elapsed time, at most `icmp_msgs_burst`.
// Changed with bottom halves disabled, which serialises every sender.
struct {
  u32 credit;
  u32 stamp;
} icmp_global;

icmphdr *icmp_hdr(const skbuff *skb) { return (icmphdr *)skb_transport_header(skb); }

// Every ICMP send of the processor goes through the namespace's control
// socket with bottom halves off.
sock *icmp_xmit_lock(net_namespace *net) {
  local_bh_disable();
  sock *sk = net->ipv4.icmp_sk;
  if (!sk) local_bh_enable();
  return sk;
}
void icmp_xmit_unlock() { local_bh_enable(); }

void ip_dst_put(ip_dst *rt) {
  if (rt) dst_release(&rt->dst);
}

bool icmpv4_xrlim_allow(net_namespace *net, ip_dst *rt, flow4 *fl4, u8 type, u8 code) {
  if (type > NR_ICMP_TYPES) return true;
  // Path-MTU discovery must never be starved.
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) return true;
  if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK)) return true;
  if (!((1 << type) & net->ipv4.sysctl_icmp_ratemask)) return true;
  if (!icmp_global_allow()) return false;
  inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, fl4->daddr, 1) : nullptr;
  bool rc = inet_peer_xrlim_allow(peer, net->ipv4.sysctl_icmp_ratelimit);
  if (peer) inet_putpeer(peer);
  return rc;
}

// Copies quote bytes while summing them into the pending buffer's sum.
int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, skbuff *skb) {
  icmp_bxm *icmp_param = (icmp_bxm *)from;
  u32 csum = skb_copy_and_csum_bits(icmp_param->skb, icmp_param->offset + offset, (u8 *)to, len, 0);
  skb->csum = csum_block_add(skb->csum, csum, (u32)odd);
  if (icmp_param->data.icmph.type <= NR_ICMP_TYPES && icmp_pointers[icmp_param->data.icmph.type].error)
    nf_ct_attach(skb, icmp_param->skb);
  return 0;
}

void icmp_push_reply(sock *sk, icmp_bxm *icmp_param, flow4 *fl4, ip_send_params *ipc, ip_dst **rt) {
  if (ip_append_user_data(sk, fl4, icmp_glue_bits, icmp_param, icmp_param->data_len + icmp_param->head_len,
                          icmp_param->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
    ip_pending_frames_flush(sk);
    return;
  }
  skbuff *skb = skb_peek(&sk->sk_write_queue);
  if (!skb) return;
  icmphdr *icmph = icmp_hdr(skb);
  u32 csum = 0;
  for (skbuff *s = skb; s != (skbuff *)&sk->sk_write_queue; s = s->next) csum = csum_add(csum, s->csum);
  csum = csum_partial_copy_nocheck(&icmp_param->data, icmph, (u32)icmp_param->head_len, csum);
  icmph->checksum = cpu_to_be16(csum_fold(csum));
  skb->ip_summed = CHECKSUM_NONE;
  (void)ip_pending_frames_push(sk, fl4);
}

ip_dst *icmp_route_lookup(net_namespace *net, flow4 *fl4, skbuff *skb_in, const iphdr *iph, be32 saddr, u8 tos,
                          u32 mark, u8 type, u8 code, icmp_bxm *param) {
  *fl4 = {};
  fl4->daddr = param->replyopts.opt.srr ? param->replyopts.opt.faddr : iph->saddr;
  fl4->saddr = saddr;
  fl4->flowi4_mark = mark;
  fl4->flowi4_tos = RT_TOS(tos);
  fl4->flowi4_proto = IPPROTO_ICMP;
  fl4->fl4_icmp_type = type;
  fl4->fl4_icmp_code = code;
  int hash = (int)(jhash_2words(be32_to_cpu(iph->daddr), be32_to_cpu(iph->saddr), fib_multipath_secret) >> 1);
  ip_dst *rt = __ip_route_output_key_hash(net, fl4, hash);
  if (IS_ERR(rt)) return rt;
  // The error goes through the policies of its own flow; when they refuse
  // it, through those of the offending packet's flow reversed, which may
  // allow ICMP errors about it.
  dst_entry *d = xfrm_lookup(net, &rt->dst, fl4, nullptr, 0);
  if (!IS_ERR(d) || PTR_ERR(d) != -EPERM) return (ip_dst *)d;
  flow4 fl4_dec;
  if (__xfrm_decode_session(skb_in, &fl4_dec, 2, 1)) return (ip_dst *)ERR_PTR(-EPERM);
  ip_dst *rev = __ip_route_output_key_hash(net, &fl4_dec, hash);
  if (IS_ERR(rev)) return rev;
  d = xfrm_lookup(net, &rev->dst, &fl4_dec, nullptr, XFRM_LOOKUP_ICMP);
  return (ip_dst *)d;
}

}  // namespace

void icmp_reply(icmp_bxm *icmp_param, skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  net_namespace *net = dev_net(rt->dst.dev);
  if (ip_options_build_reply(&icmp_param->replyopts.opt, skb, &ip_params(skb)->opt)) return;
  sock *sk = icmp_xmit_lock(net);
  if (!sk) return;
  inet_sock *inet = inet_sk(sk);
  icmp_param->data.icmph.checksum = be16{0};
  inet->tos = ip_hdr(skb)->tos;
  sk->sk_mark = net->ipv4.sysctl_fwmark_reflect ? skb->mark : 0;
  be32 daddr = ip_hdr(skb)->saddr;
  ip_send_params ipc = {};
  ipc.addr = daddr;
  ipc.tos = -1;
  if (icmp_param->replyopts.opt.optlen) {
    ipc.opt = &icmp_param->replyopts.opt;
    if (ipc.opt->srr) daddr = icmp_param->replyopts.opt.faddr;
  }
  flow4 fl4 = {};
  fl4.daddr = daddr;
  fl4.saddr = fib_reply_source_address(skb);
  fl4.flowi4_mark = sk->sk_mark;
  fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
  fl4.flowi4_proto = IPPROTO_ICMP;
  rt = ip_route_output_flow(net, &fl4, nullptr);
  if (!IS_ERR(rt)) {
    if (icmpv4_xrlim_allow(net, rt, &fl4, icmp_param->data.icmph.type, icmp_param->data.icmph.code))
      icmp_push_reply(sk, icmp_param, &fl4, &ipc, &rt);
    ip_dst_put(rt);
  }
  icmp_xmit_unlock();
}

namespace {

bool icmp_echo(skbuff *skb) {
  net_namespace *net = dev_net(skb_dst(skb)->dev);
  if (net->ipv4.sysctl_icmp_echo_ignore_all) return true;
  icmp_bxm icmp_param;
  icmp_param.data.icmph = *icmp_hdr(skb);
  icmp_param.data.icmph.type = ICMP_ECHOREPLY;
  icmp_param.skb = skb;
  icmp_param.offset = 0;
  icmp_param.data_len = (int)skb->len;
  icmp_param.head_len = sizeof(icmphdr);
  icmp_reply(&icmp_param, skb);
  return true;
}

// Milliseconds since midnight UTC.
be32 icmp_timestamp_now() {
  timespec64 ts;
  getnstimeofday64(&ts);
  return cpu_to_be32((u32)((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000));
}

bool icmp_timestamp(skbuff *skb) {
  if (skb->len < 4) return false;
  icmp_bxm icmp_param;
  icmp_param.data.times[1] = icmp_timestamp_now();
  icmp_param.data.times[2] = icmp_param.data.times[1];
  if (skb_copy_bits(skb, 0, &icmp_param.data.times[0], 4)) return false;
  icmp_param.data.icmph = *icmp_hdr(skb);
  icmp_param.data.icmph.type = ICMP_TIMESTAMPREPLY;
  icmp_param.data.icmph.code = 0;
  icmp_param.skb = skb;
  icmp_param.offset = 0;
  icmp_param.data_len = 0;
  icmp_param.head_len = sizeof(icmphdr) + 12;
  icmp_reply(&icmp_param, skb);
  return true;
}

bool icmp_unreach(skbuff *skb) {
  net_namespace *net = dev_net(skb_dst(skb)->dev);
  if (!pskb_may_pull(skb, sizeof(iphdr))) return false;
  const icmphdr *icmph = icmp_hdr(skb);
  const iphdr *iph = (const iphdr *)skb->data;
  if (ip_hdr_ihl(iph) < 5) return false;
  u32 info = 0;
  if (icmph->type == ICMP_DEST_UNREACH) {
    if (icmph->code > NR_ICMP_UNREACH) return true;
    if (icmph->code == ICMP_FRAG_NEEDED) {
      switch (net->ipv4.sysctl_ip_no_pmtu_disc) {
        case 0:
          info = be16_to_cpu(icmph->un.frag.mtu);
          break;
        case 2:
          return true;
        case 3: {
          const net_protocol *ipprot = inet_protocol_get(iph->protocol);
          if (!ipprot || !(ipprot->flags & NET_PROTO_ICMP_STRICT)) return true;
          info = be16_to_cpu(icmph->un.frag.mtu);
          break;
        }
        default:
          break;
      }
    }
  } else if (icmph->type == ICMP_PARAMETERPROB) {
    info = icmph->un.reserved[0];
  }
  // A bogus error about a packet we sent to a broadcast address: a host
  // answering broadcasts with errors is misconfigured, not our peer.
  if (!net->ipv4.sysctl_icmp_ignore_bogus_error_responses &&
      inet_addr_type_dev_table(net, skb->dev, iph->daddr) == RTN_BROADCAST) {
    if (net_ratelimit()) {
      be32 from = ip_hdr(skb)->saddr, to = iph->daddr;
      pr_warn("icmp: %pI4 sent an invalid ICMP type %u, code %u error to a broadcast: %pI4 on %s\n", &from,
              icmph->type, icmph->code, &to, skb->dev ? skb->dev->name : "");
    }
    return true;
  }
  icmp_socket_deliver(skb, info);
  return true;
}

bool icmp_redirect(skbuff *skb) {
  if (skb->len < sizeof(iphdr)) return false;
  if (!pskb_may_pull(skb, sizeof(iphdr))) return false;
  icmp_socket_deliver(skb, icmp_hdr(skb)->un.gateway.raw);
  return true;
}

u8 *pskb_pull_hdr(skbuff *skb, unsigned n) {
  if (!pskb_may_pull(skb, n)) return nullptr;
  return __skb_pull(skb, n);
}

bool icmp_checksum_valid(skbuff *skb) {
  switch (skb->ip_summed) {
    case CHECKSUM_UNNECESSARY:
      return true;
    case CHECKSUM_COMPLETE:
      if (!csum_fold(skb->csum)) return true;
      break;
    default:
      break;
  }
  if (skb->csum_bad) return false;
  return csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) == 0;
}

int icmp_sk_init_net(net_namespace *net) { return icmp_sk_init(net); }

pernet_ops icmp_sk_ops = {
    .list = {}, .init = icmp_sk_init_net, .exit = nullptr, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

bool icmp_global_allow() {
  u32 now = (u32)jiffies;
  // Empty and refilled moments ago: refuse without further work.
  if (!icmp_global.credit && now - icmp_global.stamp < HZ / 50) return false;
  u32 delta = now - icmp_global.stamp;
  if (delta > HZ) delta = HZ;
  u32 incr = 0;
  if (delta >= HZ / 50) {
    incr = (u32)sysctl_icmp_msgs_per_sec * delta / HZ;
    if (incr) icmp_global.stamp = now;
  }
  u32 credit = icmp_global.credit + incr;
  if (credit > (u32)sysctl_icmp_msgs_burst) credit = (u32)sysctl_icmp_msgs_burst;
  bool rc = false;
  if (credit) {
    credit--;
    rc = true;
  }
  icmp_global.credit = credit;
  return rc;
}

void icmp_count_output(u8) {}

void icmp_socket_deliver(skbuff *skb, u32 info) {
  const iphdr *iph = (const iphdr *)skb->data;
  int protocol = iph->protocol;
  if (!pskb_may_pull(skb, ip_hdr_len(iph) + 8)) return;
  raw_icmp_error(skb, protocol, info);
  const net_protocol *ipprot = inet_protocol_get((u8)protocol);
  if (ipprot && ipprot->err_handler) ipprot->err_handler(skb, info);
}

void icmp_send(skbuff *skb_in, u8 type, u8 code, be32 info) {
  ip_dst *rt = skb_ip_dst(skb_in);
  if (!rt) return;
  net_namespace *net = dev_net(rt->dst.dev);
  const iphdr *iph = ip_hdr(skb_in);
  if ((const u8 *)iph < skb_in->head || (const u8 *)(iph + 1) > skb_in->tail) return;
  // Never about link-layer broadcasts or multicasts, broadcast or
  // multicast routes, or any fragment but the first.
  if (skb_in->packet_class != PACKET_HOST) return;
  if (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST)) return;
  if (be16_to_cpu(iph->frag_off) & IP_OFFSET) return;
  bool is_error = type <= NR_ICMP_TYPES && icmp_pointers[type].error;
  if (is_error && iph->protocol == IPPROTO_ICMP) {
    // No error about an error; an unknown type counts as one.
    u8 inner;
    int off = (int)(skb_network_header(skb_in) - skb_in->data) + (int)ip_hdr_len(iph);
    const u8 *itp = (const u8 *)skb_header_pointer(skb_in, off, 1, &inner);
    if (!itp || *itp > NR_ICMP_TYPES || icmp_pointers[*itp].error) return;
  }

  icmp_bxm *icmp_param = (icmp_bxm *)kmalloc(sizeof(*icmp_param), GFP_ATOMIC);
  if (!icmp_param) return;
  sock *sk = icmp_xmit_lock(net);
  if (!sk) {
    kfree(icmp_param);
    return;
  }
  be32 saddr = iph->daddr;
  if (!(rt->flags & RTCF_LOCAL)) {
    saddr = be32{0};
    if (rt->is_input && net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr) {
      net_device *dev = rt->input_ifindex ? dev_get_by_index_rcu(net, rt->input_ifindex) : nullptr;
      if (!dev) dev = skb_in->dev;
      if (dev) saddr = inet_select_addr(dev, be32{0}, RT_SCOPE_LINK);
    }
  }
  u8 tos = is_error ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL) : iph->tos;
  u32 mark = net->ipv4.sysctl_fwmark_reflect ? skb_in->mark : 0;
  ip_dst *rt2 = nullptr;
  if (!ip_options_build_reply(&icmp_param->replyopts.opt, skb_in, &ip_params(skb_in)->opt)) {
    icmp_param->data.icmph.type = type;
    icmp_param->data.icmph.code = code;
    icmp_param->data.icmph.checksum = be16{0};
    icmp_param->data.icmph.un.gateway = info;
    icmp_param->skb = skb_in;
    icmp_param->offset = skb_network_offset(skb_in);
    inet_sk(sk)->tos = tos;
    sk->sk_mark = mark;
    ip_send_params ipc = {};
    ipc.addr = iph->saddr;
    ipc.opt = &icmp_param->replyopts.opt;
    ipc.tos = -1;
    flow4 fl4;
    rt2 = icmp_route_lookup(net, &fl4, skb_in, iph, saddr, tos, mark, type, code, icmp_param);
    if (IS_ERR(rt2)) {
      rt2 = nullptr;
    } else if (icmpv4_xrlim_allow(net, rt2, &fl4, type, code)) {
      unsigned mtu = rt2->dst.ops->mtu(&rt2->dst);
      int room = (int)(mtu < ICMP_REPLY_LIMIT ? mtu : ICMP_REPLY_LIMIT);
      room -= (int)sizeof(iphdr) + icmp_param->replyopts.opt.optlen + (int)sizeof(icmphdr);
      int data_len = (int)skb_in->len - icmp_param->offset;
      icmp_param->data_len = data_len > room ? room : data_len;
      icmp_param->head_len = sizeof(icmphdr);
      icmp_push_reply(sk, icmp_param, &fl4, &ipc, &rt2);
    }
  }
  ip_dst_put(rt2);
  icmp_xmit_unlock();
  kfree(icmp_param);
}

int icmp_receive(skbuff *skb) {
  ip_dst *rt = skb_ip_dst(skb);
  net_namespace *net = dev_net(rt->dst.dev);
  bool success = false;
  if (!xfrm_policy_check(nullptr, XFRM_POLICY_IN, skb, 2)) goto drop;
  if (!icmp_checksum_valid(skb)) goto drop;
  if (!pskb_pull_hdr(skb, sizeof(icmphdr))) goto drop;
  {
    const icmphdr *icmph = icmp_hdr(skb);
    if (icmph->type > NR_ICMP_TYPES) goto drop;
    if (rt->flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
      // Answering broadcast echoes makes this host an amplifier.
      if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
          net->ipv4.sysctl_icmp_echo_ignore_broadcasts)
        goto drop;
      if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP && icmph->type != ICMP_ADDRESS &&
          icmph->type != ICMP_ADDRESSREPLY)
        goto drop;
    }
    success = icmp_pointers[icmph->type].handler(skb);
  }
  if (success) {
    consume_skb(skb);
    return 0;
  }
drop:
  kfree_skb(skb);
  return 0;
}

void icmp_error_receive(skbuff *skb, u32 info) {
  net_namespace *net = dev_net(skb->dev);
  const iphdr *iph = (const iphdr *)skb->data;
  int offset = (int)ip_hdr_len(iph);
  const icmphdr *inner = (const icmphdr *)(skb->data + offset);
  u8 type = icmp_hdr(skb)->type, code = icmp_hdr(skb)->code;
  // Only echo replies are the kernel's own: the rest belong to ping sockets.
  if (inner->type != ICMP_ECHOREPLY) {
    ping_err(skb, offset, info);
    return;
  }
  if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
    ipv4_update_pmtu(skb, net, info, 0, 0, IPPROTO_ICMP, 0);
  } else if (type == ICMP_REDIRECT) {
    ipv4_redirect(skb, net, 0, 0, IPPROTO_ICMP, 0);
  }
}

const net_protocol icmp_protocol = {.early_demux = nullptr,
                                    .handler = icmp_receive,
                                    .err_handler = icmp_error_receive,
                                    .flags = NET_PROTO_NO_POLICY | NET_PROTO_NETNS_OK};

int icmp_sk_init(net_namespace *net) {
  sock *sk;
  int err = inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_ICMP, net);
  if (err) return err;
  net->ipv4.icmp_sk = sk;
  // Room for two 64 KiB messages with their buffer overhead.
  sk->sk_sndbuf = 131840;
  // Sent buffers are freed without waking writers: nobody waits on it.
  sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
  inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;

  net->ipv4.sysctl_icmp_echo_ignore_all = 0;
  net->ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;
  net->ipv4.sysctl_icmp_ignore_bogus_error_responses = 1;
  net->ipv4.sysctl_icmp_ratelimit = 1 * HZ;
  net->ipv4.sysctl_icmp_ratemask = 0x1818;
  net->ipv4.sysctl_icmp_errors_use_inbound_ifaddr = 0;
  return 0;
}

int icmp_init() { return register_pernet_subsys(&icmp_sk_ops); }
