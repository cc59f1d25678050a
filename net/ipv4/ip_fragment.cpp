// IPv4 reassembly: fragments for this host (and those router-alert
// delivery or a packet socket wants whole) wait in queues of the shared
// fragment engine until the datagram is complete, then become one buffer
// whose fragment list holds the pieces. On an overlap the bytes already
// queued before the new fragment win, and the new fragment's bytes win over
// queued fragments that start inside it.
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/inet_frag.h>
#include <veska/inetpeer.h>
#include <veska/ip.h>
#include <veska/ip_options.h>
#include <veska/jhash.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/rcupdate.h>
#include <veska/route.h>

// Largest number of other fragments from the same source that may arrive between two of one
// queue's own before ip_frag_too_far starts it over. Zero turns the check off, and queues created
// meanwhile take no peer entry.
int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval = 0;

// Filled in by ip_frag_init. The engine calls back through it for hashing, matching, setting up,
// freeing and expiring queues.
inet_frag_family ip4_frags;

// Not ECN-capable mixed with ECN-capable is invalid (0xff); ECT with CE
// gives a datagram marked CE.
const u8 ip_frag_ecn_table[16] = {0, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0xff, 3, 0xff, 3, 0xff, 3, 0xff};

namespace {

// A queued fragment keeps its payload offset after the IPv4 control block.
struct ipfrag_skb_cb {
  // Must stay first: ip_params() reads the same control block, and its flags are still needed
  // while the fragment is queued.
  ip_skb_params h;
  // In bytes, not the header's 8-byte units. It moves forward when the front of the fragment is
  // cut off for an overlap.
  int offset;
};
static_assert(sizeof(ipfrag_skb_cb) <= sizeof(skbuff::control_block));
ipfrag_skb_cb *FRAG_CB(skbuff *skb) { return (ipfrag_skb_cb *)skb->control_block; }

// The lookup key, read by ip4_frag_match to compare and by ip4_frag_init to fill a new queue. It
// points into the packet's header, so the constructor copies the values out.
struct ip4_create_arg {
  const iphdr *iph;
  u32 user;
  int vif;
};

bool ip4_frags_rnd_drawn;

// Id and protocol share one word: id 0x1234 with protocol 17 gives 0x12340011. The random key is
// drawn on first use, and the acquire load pairs with the release store so that whoever sees the
// flag set also sees the key.
u32 ipqhashfn(be16 id, be32 saddr, be32 daddr, u8 prot) {
  if (!__atomic_load_n(&ip4_frags_rnd_drawn, __ATOMIC_ACQUIRE)) {
    get_random_bytes(&ip4_frags.rnd, sizeof(ip4_frags.rnd));
    __atomic_store_n(&ip4_frags_rnd_drawn, true, __ATOMIC_RELEASE);
  }
  return jhash_3words((u32)be16_to_cpu(id) << 16 | prot, be32_to_cpu(saddr), be32_to_cpu(daddr), ip4_frags.rnd);
}

u32 ip4_hashfn(const frag_queue *q) {
  const ipq *qp = container_of(q, ipq, q);
  return ipqhashfn(qp->id, qp->saddr, qp->daddr, qp->protocol);
}

// Compares user and vif as well, which the hash leaves out: queues differing only in those share a
// hash value and are told apart here.
bool ip4_frag_match(const frag_queue *q, const void *a) {
  const ipq *qp = container_of(q, ipq, q);
  const ip4_create_arg *arg = (const ip4_create_arg *)a;
  return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
         qp->protocol == arg->iph->protocol && qp->user == arg->user && qp->vif == arg->vif;
}

// One bit for each of the four ECN codepoints, so that or-ing fragments together records which
// were seen. ECT(0) gives 4 and CE gives 8; together they are 12, where ip_frag_ecn_table holds 3,
// the CE mark. Not-ECT with ECT(0) is 5, which holds 0xff.
u8 ip4_frag_ecn(u8 tos) { return (u8)(1 << (tos & INET_ECN_MASK)); }

void ip4_frag_init(frag_queue *q, const void *a) {
  ipq *qp = container_of(q, ipq, q);
  const ip4_create_arg *arg = (const ip4_create_arg *)a;
  qp->protocol = arg->iph->protocol;
  qp->id = arg->iph->id;
  qp->ecn = ip4_frag_ecn(arg->iph->tos);
  qp->saddr = arg->iph->saddr;
  qp->daddr = arg->iph->daddr;
  qp->vif = arg->vif;
  qp->user = arg->user;
  // The peer entry counts fragments per source for ip_frag_too_far. It may be null, which that
  // function accepts; otherwise ip4_frag_free gives the reference back.
  qp->peer = sysctl_ipfrag_max_dist && init_net.ipv4.peers ? inet_getpeer_v4(init_net.ipv4.peers, arg->iph->saddr, 1)
                                                          : nullptr;
}

void ip4_frag_free(frag_queue *q) {
  ipq *qp = container_of(q, ipq, q);
  if (qp->peer) inet_putpeer(qp->peer);
}

void ipq_kill(ipq *qp) { inet_frag_kill(&qp->q, &ip4_frags); }

// Users whose expired queues get no time-exceeded error unless the
// datagram was for this host: packet sockets and the filtering modules
// that ask like them.
bool frag_expire_skip_icmp(u32 user) {
  return user == IP_DEFRAG_AF_PACKET || (user >= 2 && user <= 65537) || (user >= 131074 && user <= 196609);
}

// Bytes beyond the linear part are first copied into it, since the data pointer can only advance
// there. Returns null, with nothing pulled, when the packet is shorter than n or the copy fails.
u8 *pskb_pull(skbuff *skb, unsigned n) {
  if (n > skb->len) return nullptr;
  if (n > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(n - skb_headlen(skb)))) return nullptr;
  return __skb_pull(skb, n);
}

// A CHECKSUM_COMPLETE sum covers the bytes about to be cut, so it is given up before the trim. A
// length at or above the present one changes nothing and succeeds.
int pskb_trim_rcsum(skbuff *skb, unsigned len) {
  if (len >= skb->len) return 0;
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->ip_summed = CHECKSUM_NONE;
  return pskb_trim(skb, len);
}

// Finds the datagram's queue or has the engine create one. The caller owes an ip_frag_queue_put
// for the result; an error pointer from the engine becomes null here.
ipq *ip_find(net_namespace *net, const iphdr *iph, u32 user, int vif) {
  ip4_create_arg arg = {iph, user, vif};
  u32 hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
  frag_queue *q = inet_frag_find(&net->ipv4.frags, &ip4_frags, &arg, hash);
  if (IS_ERR_OR_NULL(q)) {
    inet_frag_maybe_warn_overflow(q, "IPv4: ");
    return nullptr;
  }
  return container_of(q, ipq, q);
}

// A queue that saw too many other fragments of its source between two of
// its own is most likely stale: start it over.
bool ip_frag_too_far(ipq *qp) {
  inet_peer *peer = qp->peer;
  unsigned max = (unsigned)sysctl_ipfrag_max_dist;
  if (!peer || !max) return false;
  unsigned start = qp->rid;
  // The counter is shared by all queues of this source, so the distance since this queue's last
  // fragment is how far the others advanced it. With a limit of 64, going from 10 to 74 is
  // accepted and to 75 is too far. The unsigned difference stays right when the counter wraps, and
  // a queue without fragments is never too far.
  unsigned end = (unsigned)__atomic_add_fetch(&peer->rid, 1, __ATOMIC_RELAXED);
  qp->rid = end;
  return qp->q.fragments_tail && (end - start) > max;
}

int ip_frag_reinit(ipq *qp) {
  // A zero return means the timer was not pending and has now been armed again, so that new arming
  // needs a reference of its own. The caller then kills the queue.
  if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.net->timeout)) {
    // The timer already fired: the queue is on its way out.
    __atomic_fetch_add(&qp->q.refcnt, 1, __ATOMIC_RELAXED);
    return -ETIMEDOUT;
  }
  unsigned sum_truesize = 0;
  skbuff *fp = qp->q.fragments;
  while (fp) {
    skbuff *xp = fp->next;
    sum_truesize += fp->truesize;
    kfree_skb(fp);
    fp = xp;
  }
  // The freed buffers' memory is returned to the namespace's account in one step.
  sub_frag_mem_limit(qp->q.net, (int)sum_truesize);
  qp->q.flags = 0;
  qp->q.len = 0;
  qp->q.meat = 0;
  qp->q.fragments = nullptr;
  qp->q.fragments_tail = nullptr;
  qp->iif = 0;
  qp->ecn = 0;
  return 0;
}

int ip_frag_reasm(ipq *qp, skbuff *prev, net_device *dev);

// Takes over skb in every case. Returns 0 when skb has become the whole datagram, -EINPROGRESS
// when it waits in the queue, and another error when it was dropped or joining failed. Called with
// the queue's lock held.
int ip_frag_queue(ipq *qp, skbuff *skb) {
  int err = -ENOENT;
  // A lookup may have found the queue just before it was finished or killed; a late fragment must
  // not be added to it.
  if (qp->q.flags & INET_FRAG_COMPLETE) goto drop;

  // The distance check also advances the source's counter, so it has to run once for each arriving
  // fragment.
  if (!(ip_params(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp)) {
    err = ip_frag_reinit(qp);
    if (err) {
      ipq_kill(qp);
      goto drop;
    }
  }
  {
    const iphdr *iph = ip_hdr(skb);
    unsigned ihl = ip_hdr_len(iph);
    u16 field = be16_to_cpu(iph->frag_off);
    u16 flags = field & ~IP_OFFSET;
    int offset = (field & IP_OFFSET) << 3;
    u8 ecn = ip4_frag_ecn(iph->tos);
    // End of the payload within the datagram. An offset field of 185 is byte 1480; a 1500-byte
    // packet with a 20-byte header then ends at 2960.
    int end = offset + (int)skb->len - skb_network_offset(skb) - (int)ihl;
    err = -EINVAL;

    if (!(flags & IP_MF)) {
      // The last fragment fixes the length; nothing may end beyond it.
      if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len)) goto drop;
      qp->q.flags |= INET_FRAG_LAST_IN;
      qp->q.len = end;
    } else {
      // Only the last fragment may end off an 8-byte boundary, because offsets cannot express one.
      // An end of 1003 becomes 1000, and the trim below removes the 3 bytes.
      if (end & 7) {
        end &= ~7;
        if (skb->ip_summed != CHECKSUM_UNNECESSARY) skb->ip_summed = CHECKSUM_NONE;
      }
      if (end > qp->q.len) {
        // Once the last fragment has fixed the length, no other may reach beyond it.
        if (qp->q.flags & INET_FRAG_LAST_IN) goto drop;
        qp->q.len = end;
      }
    }
    if (end == offset) goto drop;

    err = -ENOMEM;
    // From here the data starts at the payload. The IP header stays in the head room, where
    // ip_hdr() still finds it and the join can push it back.
    if (!pskb_pull(skb, (unsigned)skb_network_offset(skb) + ihl)) goto drop;
    err = pskb_trim_rcsum(skb, (unsigned)(end - offset));
    if (err) goto drop;

    // Fragments mostly arrive in order, so the tail is tried first; otherwise the list, sorted by
    // offset, is walked to the first fragment at or after this one.
    skbuff *prev = qp->q.fragments_tail, *next;
    if (!prev || FRAG_CB(prev)->offset < offset) {
      next = nullptr;
    } else {
      prev = nullptr;
      for (next = qp->q.fragments; next; next = next->next) {
        if (FRAG_CB(next)->offset >= offset) break;
        prev = next;
      }
    }

    if (prev) {
      // Bytes the previous fragment already covers are cut from the new one's front. With bytes 0
      // to 1480 queued, a fragment from 1400 to 2880 has i = 80 and starts at 1480; one that ends
      // by 1480 adds nothing and is dropped.
      int i = FRAG_CB(prev)->offset + (int)prev->len - offset;
      if (i > 0) {
        offset += i;
        err = -EINVAL;
        if (end <= offset) goto drop;
        err = -ENOMEM;
        if (!pskb_pull(skb, (unsigned)i)) goto drop;
        if (skb->ip_summed != CHECKSUM_UNNECESSARY) skb->ip_summed = CHECKSUM_NONE;
      }
    }

    err = -ENOMEM;
    // Queued fragments that start inside the new one lose the shared bytes. With an end of 3000,
    // one at 2960 of length 1480 loses 40 and moves to 3000. One covered completely is unlinked
    // and freed, and the next is tried. meat drops by the same amounts, so it stays the sum of the
    // queued payload.
    while (next && FRAG_CB(next)->offset < end) {
      int i = end - FRAG_CB(next)->offset;
      if (i < (int)next->len) {
        if (!pskb_pull(next, (unsigned)i)) goto drop;
        FRAG_CB(next)->offset += i;
        qp->q.meat -= i;
        if (next->ip_summed != CHECKSUM_UNNECESSARY) next->ip_summed = CHECKSUM_NONE;
        break;
      }
      skbuff *free_it = next;
      next = next->next;
      if (prev)
        prev->next = next;
      else
        qp->q.fragments = next;
      qp->q.meat -= (int)free_it->len;
      sub_frag_mem_limit(qp->q.net, (int)free_it->truesize);
      kfree_skb(free_it);
    }

    FRAG_CB(skb)->offset = offset;
    skb->next = next;
    if (!next) qp->q.fragments_tail = skb;
    if (prev)
      prev->next = skb;
    else
      qp->q.fragments = skb;

    net_device *dev = skb->dev;
    if (dev) {
      // Remembered by index, since the queue holds no reference to the device; ip_frag_expire
      // looks it up again.
      qp->iif = dev->ifindex;
      skb->dev = nullptr;
    }
    qp->q.stamp = skb->timestamp;
    qp->q.meat += (int)skb->len;
    qp->ecn |= ecn;
    add_frag_mem_limit(qp->q.net, (int)skb->truesize);
    if (offset == 0) qp->q.flags |= INET_FRAG_FIRST_IN;

    // Measured after the cuts above, with the header counted, as a forwarder would have to send
    // it.
    unsigned fragsize = skb->len + ihl;
    if (fragsize > qp->q.max_size) qp->q.max_size = (u16)fragsize;
    if ((flags & IP_DF) && fragsize > qp->max_df_size) qp->max_df_size = (u16)fragsize;

    // As queued fragments never overlap, payload adding up to the full length means there is no
    // hole.
    if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
      // The datagram goes on along the last fragment's route: joining may
      // morph another fragment's contents into this buffer, so the route
      // is held aside meanwhile.
      unsigned long route_ref = skb->route_ref;
      skb->route_ref = 0;
      int ret = ip_frag_reasm(qp, prev, dev);
      skb->route_ref = route_ref;
      return ret;
    }
    // A waiting fragment gives up its route: the finished datagram uses that of the last arrival,
    // and expiry looks up a new one.
    skb_dst_drop(skb);
    if (unlikely(skb->head_frag)) inet_frag_own_queued(&qp->q, prev, skb);
    return -EINPROGRESS;
  }
drop:
  kfree_skb(skb);
  return err;
}

// Joins the queue's fragments into its head. `prev` is the fragment before
// the one just received (which becomes the head), or null when that one is
// already first.
int ip_frag_reasm(ipq *qp, skbuff *prev, net_device *dev) {
  net_namespace *net = &init_net;
  skbuff *head = qp->q.fragments;
  int err;
  // The queue is finished whether joining succeeds or not, so later fragments of this datagram
  // must not find it. On failure the buffers stay on its list.
  ipq_kill(qp);

  u8 ecn = ip_frag_ecn_table[qp->ecn];
  if (ecn == 0xff) {
    err = -EINVAL;
    goto out_fail;
  }
  // The buffer the caller holds must end up as the datagram: it takes the
  // head's place, a clone of it takes its own.
  if (prev) {
    head = prev->next;
    skbuff *fp = skb_clone(head, GFP_ATOMIC);
    if (!fp) goto out_nomem;
    fp->next = head->next;
    if (!fp->next) qp->q.fragments_tail = fp;
    prev->next = fp;
    // With A and B queued and C just received, C's clone now follows B, and C's buffer takes on
    // A's contents and A's place. The caller's pointer thus becomes the datagram's head, and the
    // old A is released.
    skb_morph(head, qp->q.fragments);
    head->next = qp->q.fragments->next;
    consume_skb(qp->q.fragments);
    qp->q.fragments = head;
  }
  WARN_ON_AT(head == nullptr, "net/ipv4/ip_fragment", 561);
  WARN_ON_AT(FRAG_CB(head)->offset != 0, "net/ipv4/ip_fragment", 562);
  {
    unsigned ihlen = ip_hdr_len(ip_hdr(head));
    unsigned len = ihlen + (unsigned)qp->q.len;
    // Offsets reach 65528, so even without payload at that point a 20-byte header would make
    // 65548, more than the 16-bit total length can hold.
    if (len > IP_MAX_PACKET) {
      if (net_ratelimit()) pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
      err = -E2BIG;
      goto out_fail;
    }
    // The header is rewritten and the fragment list attached below, which must not show through to
    // a clone sharing this head.
    if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC)) goto out_nomem;

    // A head that carries its own fragment list keeps its pages; the list
    // and the bytes outside them move to a new empty buffer after it.
    if (skb_has_frag_list(head)) {
      skbuff *clone = alloc_skb(0, GFP_ATOMIC);
      if (!clone) goto out_nomem;
      clone->next = head->next;
      head->next = clone;
      skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
      skb_shinfo(head)->frag_list = nullptr;
      unsigned plen = 0;
      for (unsigned i = 0; i < skb_shinfo(head)->nr_frags; i++) plen += skb_frag_size(&skb_shinfo(head)->frags[i]);
      // What is left of data_len after the pages is the list's share: 5000 bytes with 3000 in
      // pages leaves 2000 for the new buffer, and the head shrinks by as much.
      clone->len = clone->data_len = head->data_len - plen;
      head->data_len -= clone->len;
      head->len -= clone->len;
      clone->csum = 0;
      clone->ip_summed = head->ip_summed;
      // Charged because the new buffer's truesize is part of the total given back after the join.
      add_frag_mem_limit(qp->q.net, (int)clone->truesize);
    }

    skb_shinfo(head)->frag_list = head->next;
    // Uncovers the head's IP header again; the other pieces contribute payload only.
    skb_push(head, (unsigned)(head->data - skb_network_header(head)));
    // The pieces count as non-linear data of the head. Their sums can be added only if all have
    // the same checksum state; one that differs leaves the whole datagram unchecksummed.
    for (skbuff *fp = head->next; fp; fp = fp->next) {
      head->data_len += fp->len;
      head->len += fp->len;
      if (head->ip_summed != fp->ip_summed)
        head->ip_summed = CHECKSUM_NONE;
      else if (head->ip_summed == CHECKSUM_COMPLETE)
        head->csum = csum_add(head->csum, fp->csum);
      head->truesize += fp->truesize;
    }
    // The datagram now belongs to the caller, so all its pieces leave the queue's memory account.
    sub_frag_mem_limit(qp->q.net, (int)head->truesize);

    head->next = nullptr;
    head->dev = dev;
    head->timestamp = qp->q.stamp;
    ip_params(head)->frag_max_size = qp->q.max_size > qp->max_df_size ? qp->q.max_size : qp->max_df_size;

    iphdr *iph = ip_hdr(head);
    iph->tot_len = cpu_to_be16((u16)len);
    // Or-ing in 0 keeps the head's own bits, which is enough when all fragments carried the same
    // mark.
    iph->tos |= ecn;
    // When every fragment that set don't-fragment was as large as the
    // largest, forwarding must re-fragment to that size with the bit set.
    if (qp->max_df_size == qp->q.max_size) {
      ip_params(head)->flags |= IPSKB_FRAG_PMTU;
      iph->frag_off = cpu_to_be16(IP_DF);
    } else {
      iph->frag_off = be16{0};
    }
    // Has to follow the changes to length, type of service and fragment field, all of which it
    // covers.
    ip_send_check(iph);
    // The list now belongs to the datagram; left here, it would be freed along with the queue.
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    (void)net;
    return 0;
  }
out_nomem:
  err = -ENOMEM;
out_fail:
  return err;
}

}  // namespace

void ip_frag_queue_put(ipq *qp) { inet_frag_put(&qp->q, &ip4_frags); }

// The engine's expiry callback, with the queue as its argument. It kills an unfinished queue and,
// if the first fragment came and the queue is not being evicted, reports the timeout to the
// sender.
void ip_frag_expire(unsigned long data) {
  frag_queue *frag = (frag_queue *)data;
  ipq *qp = container_of(frag, ipq, q);
  net_namespace *net = &init_net;
  {
    rcu_read_guard g;
    spin_lock(&qp->q.lock);
    bool send = false;
    skbuff *head = nullptr;
    if (!(qp->q.flags & INET_FRAG_COMPLETE)) {
      ipq_kill(qp);
      head = qp->q.fragments;
      // The error quotes the start of the datagram, so without the first fragment there is nothing
      // useful to send.
      if (!inet_frag_evicting(&qp->q) && (qp->q.flags & INET_FRAG_FIRST_IN) && head) {
        head->dev = dev_get_by_index_rcu(net, qp->iif);
        if (head->dev) {
          skb_dst_drop(head);
          const iphdr *iph = ip_hdr(head);
          if (ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev) == 0) {
            // Only a datagram for this host gets the error when a packet
            // socket or a filtering module asked for the reassembly.
            send = !frag_expire_skip_icmp(qp->user) || (skb_ip_dst(head)->flags & RTCF_LOCAL);
          }
        }
      }
    }
    spin_unlock(&qp->q.lock);
    // Sent after the lock is released. The RCU section keeps the device found above valid, and the
    // queue reference, dropped only below, keeps the head.
    if (send) icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, be32{0});
  }
  ip_frag_queue_put(qp);
}

// Consumes skb unless it returns 0, in which case the same pointer is the whole datagram. Any
// other result means the caller must not touch it again.
int ip_defrag(net_namespace *net, skbuff *skb, u32 user) {
  skb_orphan(skb);
  ipq *qp = ip_find(net, ip_hdr(skb), user, 0);
  if (!qp) {
    kfree_skb(skb);
    return -ENOMEM;
  }
  spin_lock(&qp->q.lock);
  int ret = ip_frag_queue(qp, skb);
  spin_unlock(&qp->q.lock);
  ip_frag_queue_put(qp);
  return ret;
}

// Returns skb as it is when it is not a well-formed IPv4 fragment, the whole datagram when this
// fragment completed it, and null when the buffer was kept or freed.
skbuff *ip_check_defrag(net_namespace *net, skbuff *skb, u32 user) {
  if (skb->protocol != cpu_to_be16(ETH_P_IP)) return skb;
  int netoff = skb_network_offset(skb);
  iphdr iph;
  // Copied out because the header may not be linear yet, and a packet that turns out not to be a
  // fragment should stay untouched.
  if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0) return skb;
  unsigned len = be16_to_cpu(iph.tot_len);
  if (ip_hdr_ihl(&iph) < 5 || ip_hdr_version(&iph) != 4) return skb;
  if (skb->len < (unsigned)netoff + len || len < ip_hdr_len(&iph)) return skb;
  if (!ip_is_fragment(&iph)) return skb;
  // Reassembly changes the buffer and links it into a list, so a shared one is replaced by a clone
  // first.
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return nullptr;
  if (!pskb_may_pull(skb, (unsigned)netoff + ip_hdr_len(&iph))) return skb;
  // Link padding after the datagram has to go, as ip_frag_queue takes the payload's end from the
  // buffer's length.
  if (pskb_trim_rcsum(skb, (unsigned)netoff + len)) return skb;
  // The control block may hold another layer's data, which would be read as IP flags.
  memset(ip_params(skb), 0, sizeof(ip_skb_params));
  if (ip_defrag(net, skb, user)) return nullptr;
  // A hash computed for the single fragment does not describe the whole datagram.
  skb->hash = 0;
  skb->l4_hash = 0;
  skb->sw_hash = 0;
  return skb;
}

namespace {

int zero = 0;

// Each threshold is the other's bound, so low can never be set above high: to raise both past the
// present high, write high first.
sysctl_table ip4_frags_ns_ctl_table[] = {
    {.procname = "ipfrag_high_thresh", .data = &init_net.ipv4.frags.high_thresh, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr,
     .extra1 = &init_net.ipv4.frags.low_thresh, .extra2 = nullptr},
    {.procname = "ipfrag_low_thresh", .data = &init_net.ipv4.frags.low_thresh, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &zero,
     .extra2 = &init_net.ipv4.frags.high_thresh},
    {.procname = "ipfrag_time", .data = &init_net.ipv4.frags.timeout, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr},
    {}};

sysctl_table ip4_frags_ctl_table[] = {
    {.procname = "ipfrag_secret_interval", .data = &sysctl_ipfrag_secret_interval, .maxlen = sizeof(int),
     .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_jiffies, .poll = nullptr, .extra1 = nullptr,
     .extra2 = nullptr},
    {.procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int), .mode = 0644,
     .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr, .extra1 = &zero, .extra2 = nullptr},
    {}};

int ipv4_frags_init_net(net_namespace *net) { return ip_frag_ns_init(net); }

// The sysctl files go first, so that no setting is changed while the queues are torn down.
void ipv4_frags_exit_net(net_namespace *net) {
  unregister_net_sysctl_table(net->ipv4.frags_hdr);
  inet_frags_exit_net(&net->ipv4.frags, &ip4_frags);
}

pernet_ops ip4_frags_ops = {.list = {}, .init = ipv4_frags_init_net, .exit = ipv4_frags_exit_net,
                            .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

// The limits are set before the files that show them are registered: 4 MiB high, 3 MiB low and a
// 30-second timeout, held in jiffies.
int ip_frag_ns_init(net_namespace *net) {
  net->ipv4.frags.high_thresh = 4 * 1024 * 1024;
  net->ipv4.frags.low_thresh = 3 * 1024 * 1024;
  net->ipv4.frags.timeout = 30 * HZ;
  atomic64_set(&net->ipv4.frags.mem, 0);
  net->ipv4.frags_hdr = register_net_sysctl(net, "net/ipv4", ip4_frags_ns_ctl_table);
  return net->ipv4.frags_hdr ? 0 : -ENOMEM;
}

// Runs at boot and panics on failure of the namespace or engine setup. The namespace hook uses
// nothing from ip4_frags, so it may run before the callbacks are filled in; inet_frags_init comes
// after them.
void ip_frag_init() {
  sysctl_table_header *h = register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table);
  (void)h;
  if (register_pernet_subsys(&ip4_frags_ops)) panic("IP: failed to allocate ip4_frags cache\n");
  ip4_frags.hashfn = ip4_hashfn;
  ip4_frags.constructor = ip4_frag_init;
  ip4_frags.destructor = ip4_frag_free;
  ip4_frags.skb_free = nullptr;
  // The size of the whole ipq, not just its frag_queue, since the callbacks reach the outer
  // structure with container_of.
  ip4_frags.qsize = sizeof(ipq);
  ip4_frags.match = ip4_frag_match;
  ip4_frags.frag_expire = ip_frag_expire;
  ip4_frags.frags_cache_name = "ip4-frags";
  if (inet_frags_init(&ip4_frags)) panic("IP: failed to allocate ip4_frags cache\n");
}
