// IPv6 reassembly: the handler of the fragment header. Fragments wait in
// queues of the shared fragment engine until the datagram is complete; it
// is then rebuilt in the buffer of the fragment that completed it, its
// fragment header removed, and local delivery goes on with the next header.
// Unlike IPv4, any overlap discards the whole queue.
#include <veska/checksum.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet_frag.h>
#include <veska/ipv6.h>
#include <veska/jhash.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/route.h>

int sysctl_ip6frag_secret_interval = 0;
inet_frag_family ip6_frags;

namespace {

// A queued fragment keeps its payload offset after the IPv6 control block.
struct ip6frag_skb_cb {
  ip6_skb_cb h;
  int offset;
};
static_assert(sizeof(ip6frag_skb_cb) <= sizeof(skbuff::control_block));
ip6frag_skb_cb *FRAG6_CB(skbuff *skb) { return (ip6frag_skb_cb *)skb->control_block; }

u8 ip6_frag_ecn(const ipv6hdr *h) { return (u8)(1 << (ipv6_get_dsfield(h) & 3)); }

bool ip6_frags_rnd_drawn;

void param_problem(skbuff *skb, u8 code, int pos) {
  icmpv6_param_problem_send(skb, code, pos);
}

u8 *pull(skbuff *skb, unsigned n) {
  if (n > skb->len) return nullptr;
  if (n > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(n - skb_headlen(skb)))) return nullptr;
  return __skb_pull(skb, n);
}

int trim_rcsum(skbuff *skb, unsigned len) {
  if (len >= skb->len) return 0;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  return pskb_trim(skb, len);
}

u32 frag6_hash(const frag_queue *q) {
  const frag6_queue *fq = container_of(q, frag6_queue, q);
  return ip6_frag_hash(fq->id, &fq->saddr, &fq->daddr);
}

void ip6_frag_expire_timer(unsigned long data) {
  frag6_queue *fq = container_of((frag_queue *)data, frag6_queue, q);
  ip6_expire_frag_queue(&init_net, fq, &ip6_frags);
}

void fq_kill(frag6_queue *fq) { inet_frag_kill(&fq->q, &ip6_frags); }

frag6_queue *fq_find(net_namespace *net, be32 id, const ipv6hdr *hdr, int iif) {
  ip6_create_arg arg = {id, 0, &hdr->saddr, &hdr->daddr, iif, ip6_frag_ecn(hdr)};
  u32 hash = ip6_frag_hash(id, &hdr->saddr, &hdr->daddr);
  frag_queue *q = inet_frag_find(&net->ipv6.frags, &ip6_frags, &arg, hash);
  if (IS_ERR_OR_NULL(q)) {
    inet_frag_maybe_warn_overflow(q, "IPv6: ");
    return nullptr;
  }
  return container_of(q, frag6_queue, q);
}

// Joins the queue's fragments into the buffer that completed it. `prev` is
// the fragment before that one, or null when it is already first.
int ip6_frag_reasm(frag6_queue *fq, skbuff *prev, net_device *dev) {
  skbuff *head = fq->q.fragments;
  fq_kill(fq);
  u8 ecn = ip_frag_ecn_table[fq->ecn];
  if (ecn == 0xff) return -1;
  if (prev) {
    head = prev->next;
    skbuff *fp = skb_clone(head, GFP_ATOMIC);
    if (!fp) return -1;
    fp->next = head->next;
    if (!fp->next) fq->q.fragments_tail = fp;
    prev->next = fp;
    skb_morph(head, fq->q.fragments);
    head->next = fq->q.fragments->next;
    consume_skb(fq->q.fragments);
    fq->q.fragments = head;
  }
  // The unfragmentable headers and the fragment header precede the data.
  unsigned payload_len = (unsigned)(head->data - skb_network_header(head)) - (unsigned)sizeof(ipv6hdr) +
                         (unsigned)fq->q.len - (unsigned)sizeof(frag_hdr);
  if (payload_len > 65535) return -1;
  if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC)) return -1;

  if (skb_has_frag_list(head)) {
    skbuff *clone = alloc_skb(0, GFP_ATOMIC);
    if (!clone) return -1;
    clone->next = head->next;
    head->next = clone;
    skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
    skb_shinfo(head)->frag_list = nullptr;
    unsigned plen = 0;
    for (unsigned i = 0; i < skb_shinfo(head)->nr_frags; i++) plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
    clone->len = clone->data_len = head->data_len - plen;
    head->data_len -= clone->len;
    head->len -= clone->len;
    clone->csum = 0;
    clone->ip_summed = head->ip_summed;
    add_frag_mem_limit(fq->q.net, (int)clone->truesize);
  }

  // Out with the fragment header: its next-header value goes where the
  // header was named, and what precedes it moves up by 8 bytes.
  u16 nhoff = fq->nhoffset;
  skb_network_header(head)[nhoff] = skb_transport_header(head)[0];
  // Only the link-layer and network headers need to move.
  u16 from = head->network_header;
  if (skb_mac_header_was_set(head) && head->mac_header < from) from = head->mac_header;
  memmove(head->head + from + sizeof(frag_hdr), head->head + from, (size_t)(head->transport_header - from));
  if (skb_mac_header_was_set(head)) head->mac_header = (u16)(head->mac_header + sizeof(frag_hdr));
  head->network_header = (u16)(head->network_header + sizeof(frag_hdr));
  skb_reset_transport_header(head);
  skb_push(head, (unsigned)(head->data - skb_network_header(head)));

  skb_shinfo(head)->frag_list = head->next;
  for (skbuff *fp = head->next; fp; fp = fp->next) {
    head->data_len += fp->len;
    head->len += fp->len;
    if (head->ip_summed != fp->ip_summed)
      head->ip_summed = CHECKSUM_NONE;
    else if (head->ip_summed == CHECKSUM_COMPLETE)
      head->csum = csum_add(head->csum, fp->csum);
    head->truesize += fp->truesize;
  }
  sub_frag_mem_limit(fq->q.net, (int)head->truesize);

  head->next = nullptr;
  head->dev = dev;
  head->timestamp = fq->q.stamp;
  ipv6hdr *hdr = ipv6_hdr(head);
  hdr->payload_len = cpu_to_be16((u16)payload_len);
  hdr->vtc_flow = cpu_to_be32(be32_to_cpu(hdr->vtc_flow) | (u32)ecn << 20);
  IP6CB(head)->nhoff = nhoff;
  IP6CB(head)->flags |= IP6SKB_FRAGMENTED;
  IP6CB(head)->frag_max_size = fq->q.max_size;
  if (head->ip_summed == CHECKSUM_COMPLETE)
    head->csum = csum_partial(skb_network_header(head), skb_network_header_len(head), head->csum);
  fq->q.fragments = nullptr;
  fq->q.fragments_tail = nullptr;
  return 1;
}

// Result: 1 rebuilt, -1 queued or dropped; a positive *prob_offset asks
// the caller for parameter problem code 0 at it (the packet is kept).
int ip6_frag_queue(frag6_queue *fq, skbuff *skb, const frag_hdr *fhdr, u16 nhoff, int *prob_offset) {
  if (fq->q.flags & INET_FRAG_COMPLETE) goto drop;
  {
    u16 field = be16_to_cpu(fhdr->frag_off);
    int offset = field & IP6_OFFSET;
    const u8 *nh = skb_network_header(skb);
    int after = (int)((const u8 *)(fhdr + 1) - nh);
    int end = offset + (int)be16_to_cpu(ipv6_hdr(skb)->payload_len) - (after - (int)sizeof(ipv6hdr));
    if (end > 65535) {
      *prob_offset = (int)((const u8 *)&fhdr->frag_off - nh);
      return -1;
    }
    if (skb->ip_summed == CHECKSUM_COMPLETE)
      skb->csum = csum_sub(skb->csum, csum_partial(nh, (u32)after, 0));

    if (!(field & IP6_MF)) {
      if (end < fq->q.len || ((fq->q.flags & INET_FRAG_LAST_IN) && end != fq->q.len)) goto drop;
      fq->q.flags |= INET_FRAG_LAST_IN;
      fq->q.len = end;
    } else {
      if (end & 7) {
        *prob_offset = __builtin_offsetof(ipv6hdr, payload_len);
        return -1;
      }
      if (end > fq->q.len) {
        if (fq->q.flags & INET_FRAG_LAST_IN) goto drop;
        fq->q.len = end;
      }
    }
    if (end == offset) goto drop;
    if (!pull(skb, (unsigned)((const u8 *)(fhdr + 1) - skb->data))) goto drop;
    if (trim_rcsum(skb, (unsigned)(end - offset))) goto drop;

    skbuff *prev = fq->q.fragments_tail, *next;
    if (!prev || FRAG6_CB(prev)->offset < offset) {
      next = nullptr;
    } else {
      prev = nullptr;
      for (next = fq->q.fragments; next; next = next->next) {
        if (FRAG6_CB(next)->offset >= offset) break;
        prev = next;
      }
    }
    // Any overlap discards the whole datagram.
    if ((prev && FRAG6_CB(prev)->offset + (int)prev->len > offset) || (next && FRAG6_CB(next)->offset < end)) {
      fq_kill(fq);
      goto drop;
    }

    FRAG6_CB(skb)->offset = offset;
    skb->next = next;
    if (!next) fq->q.fragments_tail = skb;
    if (prev)
      prev->next = skb;
    else
      fq->q.fragments = skb;
    net_device *dev = skb->dev;
    if (dev) {
      fq->iif = dev->ifindex;
      skb->dev = nullptr;
    }
    fq->q.stamp = skb->timestamp;
    fq->q.meat += (int)skb->len;
    fq->ecn |= ip6_frag_ecn(ipv6_hdr(skb));
    add_frag_mem_limit(fq->q.net, (int)skb->truesize);
    unsigned fragsize = (unsigned)-skb_network_offset(skb) + skb->len;
    if (fragsize > fq->q.max_size) fq->q.max_size = (u16)fragsize;
    if (offset == 0) {
      fq->nhoffset = nhoff;
      fq->q.flags |= INET_FRAG_FIRST_IN;
    }
    if (fq->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && fq->q.meat == fq->q.len) {
      // The datagram goes on along the completing fragment's route, held
      // aside while another fragment may be morphed into this buffer.
      unsigned long route_ref = skb->route_ref;
      skb->route_ref = 0;
      int ret = ip6_frag_reasm(fq, prev, dev);
      skb->route_ref = route_ref;
      return ret;
    }
    skb_dst_drop(skb);
    if (unlikely(skb->head_frag)) inet_frag_own_queued(&fq->q, prev, skb);
    return -1;
  }
drop:
  kfree_skb(skb);
  return -1;
}

int ipv6_frag_receive(skbuff *skb) {
  int fhoff = (int)skb_network_header_len(skb);
  const ipv6hdr *hdr = ipv6_hdr(skb);
  if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) || !hdr->payload_len.raw ||
      !pskb_may_pull(skb, (unsigned)skb_transport_offset(skb) + sizeof(frag_hdr))) {
    param_problem(skb, ICMPV6_HDR_FIELD, fhoff);
    return -1;
  }
  hdr = ipv6_hdr(skb);
  const frag_hdr *fhdr = (const frag_hdr *)skb_transport_header(skb);
  if (!(be16_to_cpu(fhdr->frag_off) & 0xfff9)) {
    // An atomic fragment: the datagram is already whole.
    skb->transport_header = (u16)(skb->transport_header + sizeof(frag_hdr));
    IP6CB(skb)->nhoff = (u16)fhoff;
    IP6CB(skb)->flags |= IP6SKB_FRAGMENTED;
    return 1;
  }
  frag6_queue *fq = fq_find(&init_net, fhdr->identification, hdr, skb->dev ? skb->dev->ifindex : 0);
  if (!fq) {
    kfree_skb(skb);
    return -1;
  }
  int prob_offset = -1;
  spin_lock(&fq->q.lock);
  int ret = ip6_frag_queue(fq, skb, fhdr, IP6CB(skb)->nhoff, &prob_offset);
  spin_unlock(&fq->q.lock);
  inet_frag_put(&fq->q, &ip6_frags);
  if (prob_offset >= 0) param_problem(skb, ICMPV6_HDR_FIELD, prob_offset);
  return ret;
}

constinit const ip6_proto_handler frag_protocol = {.early_demux = nullptr, .handler = ipv6_frag_receive,
                                                   .err_handler = nullptr, .flags = INET6_PROTO_NOPOLICY};

int zero = 0;

sysctl_table ip6_frags_ns_ctl_table[] = {
    {.procname = "ip6frag_high_thresh", .data = &init_net.ipv6.frags.high_thresh, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr,
     .extra1 = &init_net.ipv6.frags.low_thresh, .extra2 = nullptr},
    {.procname = "ip6frag_low_thresh", .data = &init_net.ipv6.frags.low_thresh, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &zero,
     .extra2 = &init_net.ipv6.frags.high_thresh},
    {.procname = "ip6frag_time", .data = &init_net.ipv6.frags.timeout, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {}};

sysctl_table ip6_frags_ctl_table[] = {
    {.procname = "ip6frag_secret_interval", .data = &sysctl_ip6frag_secret_interval, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    {}};

sysctl_table_header *ip6_frags_global_hdr;

int ipv6_frags_init_net(net_namespace *net) {
  net->ipv6.frags.high_thresh = 4 * 1024 * 1024;
  net->ipv6.frags.low_thresh = 3 * 1024 * 1024;
  net->ipv6.frags.timeout = 60 * HZ;
  atomic64_set(&net->ipv6.frags.mem, 0);
  net->ipv6.frags_hdr = register_net_sysctl(net, "net/ipv6", ip6_frags_ns_ctl_table);
  return net->ipv6.frags_hdr ? 0 : -ENOMEM;
}

void ipv6_frags_exit_net(net_namespace *net) {
  unregister_net_sysctl_table(net->ipv6.frags_hdr);
  net->ipv6.frags_hdr = nullptr;
  inet_frags_exit_net(&net->ipv6.frags, &ip6_frags);
}

pernet_ops ip6_frags_ops = {.list = {}, .init = ipv6_frags_init_net, .exit = ipv6_frags_exit_net,
                            .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

u32 ip6_frag_hash(be32 id, const in6_addr *saddr, const in6_addr *daddr) {
  if (!__atomic_load_n(&ip6_frags_rnd_drawn, __ATOMIC_ACQUIRE)) {
    get_random_bytes(&ip6_frags.rnd, sizeof(ip6_frags.rnd));
    __atomic_store_n(&ip6_frags_rnd_drawn, true, __ATOMIC_RELEASE);
  }
  const be32 *sw = saddr->s6_addr32, *dw = daddr->s6_addr32;
  u32 s = be32_to_cpu(sw[0]) ^ be32_to_cpu(sw[1]) ^ be32_to_cpu(sw[2]) ^ be32_to_cpu(sw[3]);
  u32 d = be32_to_cpu(dw[0]) ^ be32_to_cpu(dw[1]) ^ be32_to_cpu(dw[2]) ^ be32_to_cpu(dw[3]);
  return jhash_3words(s, d, be32_to_cpu(id), ip6_frags.rnd);
}

bool ip6_frag_match(const frag_queue *q, const void *a) {
  const frag6_queue *fq = container_of(q, frag6_queue, q);
  const ip6_create_arg *arg = (const ip6_create_arg *)a;
  return fq->id == arg->id && fq->user == arg->user && ipv6_addr_equal(&fq->saddr, arg->src) &&
         ipv6_addr_equal(&fq->daddr, arg->dst) &&
         (arg->iif == fq->iif || !(ipv6_addr_is_multicast(arg->dst) || ipv6_addr_linklocal(arg->dst)));
}

void ip6_frag_init(frag_queue *q, const void *a) {
  frag6_queue *fq = container_of(q, frag6_queue, q);
  const ip6_create_arg *arg = (const ip6_create_arg *)a;
  fq->id = arg->id;
  fq->user = arg->user;
  fq->saddr = *arg->src;
  fq->daddr = *arg->dst;
  fq->ecn = arg->ecn;
}

void ip6_expire_frag_queue(net_namespace *net, frag6_queue *fq, inet_frag_family *frags) {
  skbuff *head = nullptr;
  {
    rcu_read_guard g;
    spin_lock(&fq->q.lock);
    if (!(fq->q.flags & INET_FRAG_COMPLETE)) {
      inet_frag_kill(&fq->q, frags);
      net_device *dev = dev_get_by_index_rcu(net, fq->iif);
      // Only a datagram whose first fragment came is quoted back.
      if (dev && !inet_frag_evicting(&fq->q) && (fq->q.flags & INET_FRAG_FIRST_IN) && fq->q.fragments) {
        head = fq->q.fragments;
        head->dev = dev;
        skb_get(head);
      }
    }
    spin_unlock(&fq->q.lock);
    if (head) {
      icmpv6_send(head, ICMPV6_TIME_EXCEED, ICMPV6_EXC_FRAGTIME, 0);
      kfree_skb(head);
    }
  }
  inet_frag_put(&fq->q, frags);
}

int ipv6_frag_setup() {
  int ret = inet6_add_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
  if (ret) return ret;
  ip6_frags_global_hdr = register_net_sysctl(&init_net, "net/ipv6", ip6_frags_ctl_table);
  if (!ip6_frags_global_hdr) {
    ret = -ENOMEM;
    goto err_ctl;
  }
  ret = register_pernet_subsys(&ip6_frags_ops);
  if (ret) goto err_pernet;
  ip6_frags.hashfn = frag6_hash;
  ip6_frags.constructor = ip6_frag_init;
  ip6_frags.destructor = nullptr;
  ip6_frags.skb_free = nullptr;
  ip6_frags.qsize = sizeof(frag6_queue);
  ip6_frags.match = ip6_frag_match;
  ip6_frags.frag_expire = ip6_frag_expire_timer;
  ip6_frags.frags_cache_name = "ip6-frags";
  ret = inet_frags_init(&ip6_frags);
  if (ret) goto err_family;
  return 0;
err_family:
  unregister_pernet_subsys(&ip6_frags_ops);
err_pernet:
  unregister_net_sysctl_table(ip6_frags_global_hdr);
  ip6_frags_global_hdr = nullptr;
err_ctl:
  inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
  return ret;
}

void ipv6_frag_teardown() {
  inet_frags_fini(&ip6_frags);
  unregister_net_sysctl_table(ip6_frags_global_hdr);
  ip6_frags_global_hdr = nullptr;
  unregister_pernet_subsys(&ip6_frags_ops);
  inet6_del_protocol(&frag_protocol, NEXTHDR_FRAGMENT);
}
