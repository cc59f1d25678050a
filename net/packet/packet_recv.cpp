// Receiving on packet sockets without a ring: the receive handlers that
// queue frames (with their address record in the control block) and the
// receive call that hands them out with the virtual-net header, the
// address and the auxiliary data.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/filter.h>
#include <veska/netfilter.h>
#include <veska/rcupdate.h>
#include <veska/string.h>
#include <veska/uio.h>

#include "af_packet.h"

unsigned packet_hw_addr(const skbuff *skb, const net_device *dev, u8 *addr) {
  if (!dev->header_ops || !dev->header_ops->parse) return 0;
  // Addresses that fit the record are parsed into it directly.
  if (dev->addr_len <= 8) {
    int n = dev->header_ops->parse(skb, addr);
    return n > 0 ? (unsigned)n : 0;
  }
  u8 buf[MAX_ADDR_LEN];
  int n = dev->header_ops->parse(skb, buf);
  if (n <= 0) return 0;
  if (n > 8) n = 8;
  memcpy(addr, buf, (unsigned)n);
  return (unsigned)n;
}

static int packet_drop_account(sock *sk, skbuff *skb, u8 *skb_head, int skb_len) {
  packet_sock_info *po = pkt_sk(sk);
  {
    spin_lock_guard g(&sk->sk_receive_queue.lock);
    po->stats.tp_drops++;
    sk_drops_add(sk);
  }
  packet_rcv_restore(skb, skb_head, skb_len);
  consume_skb(skb);
  return 0;
}

int packet_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  sock *sk = (sock *)pt->af_packet_priv;
  packet_sock_info *po = pkt_sk(sk);
  unsigned snaplen;
  u8 *skb_head;
  int skb_len;
  if (!packet_rcv_prepare(sk, skb, dev, &snaplen, &skb_head, &skb_len)) {
    consume_skb(skb);
    return 0;
  }
  if (sk_rmem_alloc_get(sk) >= sk->sk_rcvbuf) return packet_drop_account(sk, skb, skb_head, skb_len);
  if (skb_shared(skb)) {
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    if (!nskb) return packet_drop_account(sk, skb, skb_head, skb_len);
    if (skb_head != skb->data) {
      skb->data = skb_head;
      skb->len = (u32)skb_len;
    }
    consume_skb(skb);
    skb = nskb;
  }
  packet_skb_cb *cb = PACKET_SKB_CB(skb);
  packet_link_addr *sll = &cb->sa.ll;
  sll->sll_hatype = dev->type;
  sll->sll_pkttype = skb->packet_class;
  sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
  sll->sll_halen = (u8)packet_hw_addr(skb, dev, sll->sll_addr);
  cb->sa.origlen = skb->len;
  if (pskb_trim(skb, snaplen)) {
    // No head to restore: this buffer is ours.
    spin_lock_guard g(&sk->sk_receive_queue.lock);
    po->stats.tp_drops++;
    sk_drops_add(sk);
    kfree_skb(skb);
    return 0;
  }
  skb_set_owner_r(skb, sk);
  skb->dev = nullptr;
  skb_dst_drop(skb);
  nf_reset(skb);
  {
    spin_lock_guard g(&sk->sk_receive_queue.lock);
    po->stats.tp_packets++;
    SOCK_SKB_CB_dropcount(skb) = (u32)__atomic_load_n(&sk->sk_drops, __ATOMIC_RELAXED);
    __skb_queue_tail(&sk->sk_receive_queue, skb);
  }
  sk->sk_data_ready(sk);
  return 0;
}

int packet_receive_legacy(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  sock *sk = (sock *)pt->af_packet_priv;
  packet_sock_info *po = pkt_sk(sk);
  if (!(po->pkt_type_mask & (1u << skb->packet_class))) {
    consume_skb(skb);
    return 0;
  }
  skb = skb_share_check(skb, GFP_ATOMIC);
  if (!skb) return 0;
  skb_dst_drop(skb);
  nf_reset(skb);
  skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
  packet_legacy_addr *spkt = &PACKET_SKB_CB(skb)->sa.pkt;
  spkt->spkt_family = dev->type;
  memset(spkt->spkt_device, 0, sizeof(spkt->spkt_device));
  strscpy((char *)spkt->spkt_device, dev->name, sizeof(spkt->spkt_device));
  spkt->spkt_protocol = skb->protocol;
  if (sock_queue_rcv_skb(sk, skb) == 0) return 0;
  kfree_skb(skb);
  return 0;
}

// The virtual-net header of a received buffer.
static int packet_rcv_vnet(skbuff *skb, sock_msg *m) {
  packet_vnet_hdr vh{};
  skb_shared_block *sh = skb_shinfo(skb);
  if (sh->gso_size) {
    vh.hdr_len = (u16)skb_headlen(skb);
    vh.gso_size = sh->gso_size;
    if (sh->gso_type & SKB_GSO_TCPV4)
      vh.gso_type = VNET_HDR_GSO_TCPV4;
    else if (sh->gso_type & SKB_GSO_TCPV6)
      vh.gso_type = VNET_HDR_GSO_TCPV6;
    else if (sh->gso_type & SKB_GSO_UDP)
      vh.gso_type = VNET_HDR_GSO_UDP;
    else
      return -EINVAL;  // FCoE and any other kind cannot be described
    if (sh->gso_type & SKB_GSO_TCP_ECN) vh.gso_type |= VNET_HDR_GSO_ECN;
  }
  if (skb->ip_summed == CHECKSUM_PARTIAL) {
    vh.flags = VNET_HDR_F_NEEDS_CSUM;
    vh.csum_start = (u16)skb_checksum_start_offset(skb);
    vh.csum_offset = skb->csum_offset;
  } else if (skb->ip_summed == CHECKSUM_UNNECESSARY) {
    vh.flags = VNET_HDR_F_DATA_VALID;
  }
  if (copy_to_iter(&vh, sizeof(vh), &m->msg_iter) != sizeof(vh)) return -EFAULT;
  return 0;
}

int packet_receive_msg(socket *so, sock_msg *m, size_t len, int flags) {
  sock *sk = so->sk;
  packet_sock_info *po = pkt_sk(sk);
  if (flags & ~(int)(MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC | MSG_ERRQUEUE)) return -EINVAL;
  if (flags & MSG_ERRQUEUE) return sock_recv_errqueue(sk, m, (int)len, SOL_PACKET, PACKET_TX_TIMESTAMP_CMSG);
  int err;
  skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  if (po->pressure) (void)packet_room_check(po, nullptr);
  int vnet_len = 0;
  if (po->has_vnet_hdr) {
    if (len < sizeof(packet_vnet_hdr)) {
      err = -EINVAL;
      goto out_free;
    }
    err = packet_rcv_vnet(skb, m);
    if (err) goto out_free;
    vnet_len = sizeof(packet_vnet_hdr);
    len -= sizeof(packet_vnet_hdr);
  }
  {
    size_t copied = skb->len;
    if (copied > len) {
      copied = len;
      m->msg_flags |= MSG_TRUNC;
    }
    err = skb_copy_datagram_msg(skb, 0, m, (int)copied);
    if (err) goto out_free;
    const packet_skb_cb *cb = PACKET_SKB_CB(skb);
    u32 origlen = so->type != SOCK_PACKET ? cb->sa.origlen : 0;
    __sock_recv_ts_and_drops(m, sk, skb);
    if (m->msg_name) {
      if (so->type == SOCK_PACKET) {
        m->msg_namelen = sizeof(packet_legacy_addr);
        memcpy(m->msg_name, &cb->sa, (unsigned)m->msg_namelen);
      } else {
        // The record is completed in the caller's copy: a peeked buffer
        // stays queued with its original length for the next read.
        m->msg_namelen = 12 + cb->sa.ll.sll_halen;
        memcpy(m->msg_name, &cb->sa, (unsigned)m->msg_namelen);
        auto *sll = (packet_link_addr *)m->msg_name;
        sll->sll_family = AF_PACKET;
        sll->sll_protocol = skb->protocol;
      }
    }
    if (po->auxdata) {
      packet_auxdata aux{};
      aux.tp_status = TP_STATUS_USER;
      if (skb->ip_summed == CHECKSUM_PARTIAL)
        aux.tp_status |= TP_STATUS_CSUMNOTREADY;
      else if (skb->packet_class != PACKET_OUTGOING &&
               (skb->ip_summed == CHECKSUM_COMPLETE || skb_csum_unnecessary(skb)))
        aux.tp_status |= TP_STATUS_CSUM_VALID;
      aux.tp_len = origlen;
      aux.tp_snaplen = skb->len;
      aux.tp_mac = 0;
      aux.tp_net = (u16)skb_network_offset(skb);
      if (skb_vlan_tag_present(skb)) {
        aux.tp_vlan_tci = skb_vlan_tag_get(skb);
        aux.tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
        aux.tp_status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
      }
      (void)put_cmsg(m, SOL_PACKET, PACKET_AUXDATA_CMSG, sizeof(aux), &aux);
    }
    err = vnet_len + (int)((flags & MSG_TRUNC) ? skb->len : copied);
  }
out_free:
  skb_free_datagram(sk, skb);
  return err;
}
