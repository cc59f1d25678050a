// The transmit ring: one send call hands every frame the program marked
// to the device, the payload attached as fragments of the ring's pages
// (no copy); each frame returns to the program when the device is done
// with it.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/flow_dissector.h>
#include <veska/ratelimit.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sched.h>
#include <veska/string.h>
#include <veska/vmalloc.h>

#include <veska/div64.h>

#include "af_packet.h"

static page *tx_pgv_to_page(const void *addr) {
  if (is_vmalloc_addr(addr)) return vmalloc_to_page(addr);
  return virt_to_page(addr);
}

void tpacket_tx_done(skbuff *skb) {
  sock *sk = skb->sk;
  packet_sock_info *po = pkt_sk(sk);
  void *ph = skb_shinfo(skb)->destructor_arg;
  if (po->tx_ring.pg_vec && ph) {
    if (po->tx_ring.pending_refcnt) (*po->tx_ring.pending_refcnt)--;
    u32 ts = 0;
    s64 ns = 0;
    if ((po->tp_tstamp & SOF_TIMESTAMPING_RAW_HARDWARE) && skb_shinfo(skb)->hw_timestamp) {
      ns = skb_shinfo(skb)->hw_timestamp;
      ts = TP_STATUS_TS_RAW_HARDWARE;
    } else if (skb->timestamp) {
      ns = skb->timestamp;
      ts = TP_STATUS_TS_SOFTWARE;
    }
    if (ts) {
      u32 nsec;
      u32 sec = (u32)div_u64_rem((u64)ns, 1000000000, &nsec);
      if (po->tp_version == TPACKET_V1) {
        ((tpacket_hdr *)ph)->tp_sec = sec;
        ((tpacket_hdr *)ph)->tp_usec = nsec / 1000;
      } else {
        ((tpacket2_hdr *)ph)->tp_sec = sec;
        ((tpacket2_hdr *)ph)->tp_nsec = nsec;
      }
    }
    packet_frame_set_status(po, ph, TP_STATUS_AVAILABLE | ts);
  }
  sock_wfree(skb);
}

static int tpacket_fill_buffer(packet_sock_info *po, skbuff *skb, void *frame, net_device *dev, int size_max,
                               be16 proto, const u8 *addr, unsigned hlen) {
  sock *sk = &po->sk;
  auto *ph = (tpacket_hdr *)frame;  // length and offsets sit alike in both versions
  skb->protocol = proto;
  skb->dev = dev;
  skb->priority = sk->sk_priority;
  skb->mark = sk->sk_mark;
  __sock_tx_timestamp(sk, &skb_shinfo(skb)->tx_flags);
  skb_shinfo(skb)->destructor_arg = frame;
  u32 tp_len = ph->tp_len;
  if (tp_len > (u32)size_max) {
    static DEFINE_DEFAULT_RATELIMIT_WINDOW(told);
    if (__ratelimit(&told)) pr_err("packet size is too long (%d > %d)\n", (int)tp_len, size_max);
    return -EMSGSIZE;
  }
  skb_reserve(skb, (int)hlen);
  skb_reset_network_header(skb);
  u8 *data;
  if (po->tp_tx_has_off) {
    unsigned off_min = po->tp_hdrlen - sizeof(packet_link_addr);
    unsigned off_max = po->tx_ring.frame_size - tp_len;
    unsigned off = sk->sk_type == SOCK_DGRAM ? ph->tp_net : ph->tp_mac;
    if (off < off_min || off > off_max || tp_len > po->tx_ring.frame_size) return -EINVAL;
    data = (u8 *)frame + off;
  } else {
    data = (u8 *)frame + po->tp_hdrlen - sizeof(packet_link_addr);
  }
  unsigned to_write = tp_len;
  if (sk->sk_type == SOCK_DGRAM) {
    int err = dev->header_ops && dev->header_ops->create
                  ? dev->header_ops->create(skb, dev, be16_to_cpu(proto), addr, nullptr, tp_len)
                  : 0;
    if (err < 0) return -EINVAL;
  } else if (dev->hard_header_len) {
    unsigned hdrlen = dev->hard_header_len < tp_len ? dev->hard_header_len : tp_len;
    skb_push(skb, dev->hard_header_len);
    memcpy(skb->data, data, hdrlen);
    if (hdrlen < dev->hard_header_len) {
      if (!ns_capable(init_net.user_ns, CAP_SYS_RAWIO)) return -EINVAL;
      memset(skb->data + hdrlen, 0, dev->hard_header_len - hdrlen);
    }
    if (skb->protocol == be16{} && dev->type == 1 && hdrlen >= ETH_HLEN)
      skb->protocol = be16{(u16)((skb->data[12] << 8) | skb->data[13])};
    data += hdrlen;
    to_write -= hdrlen;
  }
  unsigned offset = (unsigned)((uintptr_t)data & (PAGE_SIZE - 1));
  unsigned len_max = PAGE_SIZE - offset;
  unsigned len = to_write < len_max ? to_write : len_max;
  skb->data_len = to_write;
  skb->len += to_write;
  skb->truesize += to_write;
  __atomic_add_fetch(&sk->sk_wmem_alloc, (int)to_write, __ATOMIC_RELAXED);
  while (to_write) {
    unsigned nr_frags = skb_shinfo(skb)->nr_frags;
    if (nr_frags >= MAX_SKB_FRAGS) {
      static DEFINE_DEFAULT_RATELIMIT_WINDOW(told);
      if (__ratelimit(&told))
        pr_err("Packet exceed the number of skb frags(%lu)\n", (unsigned long)MAX_SKB_FRAGS);
      return -EFAULT;
    }
    page *pg = tx_pgv_to_page(data);
    data += len;
    get_page(pg);
    skb_fill_page_desc(skb, (int)nr_frags, pg, (int)offset, (int)len);
    to_write -= len;
    offset = 0;
    len_max = PAGE_SIZE;
    len = to_write < len_max ? to_write : len_max;
  }
  if (!skb_transport_header_was_set(skb)) {
    flow_keys keys;
    if (skb_flow_dissect_flow_keys(skb, &keys, 0))
      skb_set_transport_header(skb, keys.control.thoff);
    else
      skb_reset_transport_header(skb);
  }
  return (int)tp_len;
}

void *tpacket_tx_current(packet_sock_info *po, u32 status) {
  return packet_current_frame(&po->tx_ring, status);
}

int tpacket_send(packet_sock_info *po, sock_msg *m) {
  sock *sk = &po->sk;
  mutex_guard g(&po->pg_vec_lock);
  auto *saddr = (packet_link_addr *)m->msg_name;
  net_device *dev;
  be16 proto;
  const u8 *addr = nullptr;
  if (!saddr) {
    rcu_read_guard r;
    dev = po->cached_dev;
    if (dev) dev_hold(dev);
    proto = po->num;
  } else {
    if (m->msg_namelen < (int)sizeof(packet_link_addr)) return -EINVAL;
    if (m->msg_namelen < 12 + saddr->sll_halen) return -EINVAL;
    proto = saddr->sll_protocol;
    addr = saddr->sll_addr;
    dev = dev_get_by_index(&init_net, saddr->sll_ifindex);
  }
  if (!dev) return -ENXIO;
  int err = -ENETDOWN;
  int len_sum = 0;
  if (!(dev->flags & IFF_UP)) goto out_put;
  {
    int reserve = sk->sk_type == SOCK_RAW ? dev->hard_header_len : 0;
    int size_max = (int)(po->tx_ring.frame_size - (po->tp_hdrlen - sizeof(packet_link_addr)));
    if (size_max > (int)dev->mtu + reserve + (int)VLAN_HLEN)
      size_max = (int)dev->mtu + reserve + (int)VLAN_HLEN;
    bool dontwait = m->msg_flags & MSG_DONTWAIT;
    packet_ring *rb = &po->tx_ring;
    auto advance = [rb] { rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0; };
    err = 0;
    for (;;) {
      void *ph = packet_current_frame(&po->tx_ring, TP_STATUS_SEND_REQUEST);
      if (!ph) {
        if (!dontwait && *po->tx_ring.pending_refcnt) {
          // Frames the device never completes must not hold the caller
          // here beyond a signal.
          if (signal_pending(current)) {
            if (!len_sum) err = -EINTR;
            break;
          }
          cond_resched();
          continue;
        }
        break;
      }
      unsigned hlen = packet_send_headroom(dev);
      unsigned tlen = dev->needed_tailroom;
      int aerr;
      skbuff *skb = sock_alloc_send_skb(sk, hlen + tlen + sizeof(packet_link_addr), dontwait, &aerr);
      if (!skb) {
        if (!len_sum) err = aerr;
        break;
      }
      int tp_len = tpacket_fill_buffer(po, skb, ph, dev, size_max, proto, addr, hlen);
      if (tp_len > (int)dev->mtu + reserve && !packet_extra_vlan_len_allowed(dev, skb)) tp_len = -EMSGSIZE;
      if (tp_len < 0) {
        // Not sent: the frame must not look sent when the buffer goes.
        skb_shinfo(skb)->destructor_arg = nullptr;
        kfree_skb(skb);
        if (po->tp_loss) {
          packet_frame_set_status(po, ph, TP_STATUS_AVAILABLE);
          advance();
          continue;
        }
        packet_frame_set_status(po, ph, TP_STATUS_WRONG_FORMAT);
        err = tp_len;
        break;
      }
      packet_choose_tx_queue(dev, skb);
      skb->destructor = tpacket_tx_done;
      packet_frame_set_status(po, ph, TP_STATUS_SENDING);
      (*po->tx_ring.pending_refcnt)++;
      int xerr = po->xmit(skb);
      if (xerr > 0 && xerr != 2) {
        if (packet_frame_status(po, ph) == TP_STATUS_AVAILABLE) {
          // The device refused a frame it already completed: the program
          // gets it back as still to send.
          packet_frame_set_status(po, ph, TP_STATUS_SEND_REQUEST);
          err = -ENOBUFS;
          break;
        }
      }
      len_sum += tp_len;
      advance();
    }
  }
out_put:
  dev_put(dev);
  return len_sum ? len_sum : err;
}
