// Memory-mapped rings of packet sockets: set-up and teardown, mapping into
// the process, poll, and the receive handler that writes frames straight
// into the receive ring (frame rings of versions 0 and 1, and the entry to
// the block ring of version 2).
//
// The processor's data cache is not coherent with the user's mapping of a
// ring page: every page a frame or block touches is written back before
// its status word, and the status page after it.
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/ratelimit.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <veska/vmalloc.h>
#include <mips/cacheflush.h>

#include <veska/div64.h>

#include "af_packet.h"

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/packet/af_packet"

static page *pgv_to_page(const void *addr) {
  if (is_vmalloc_addr(addr)) return vmalloc_to_page(addr);
  return virt_to_page(addr);
}

void packet_flush_frame_pages(const void *start, const void *end) {
  uintptr_t p = (uintptr_t)start & ~(PAGE_SIZE - 1);
  for (; p < (uintptr_t)end; p += PAGE_SIZE) __flush_dcache_page(pgv_to_page((const void *)p));
}

u32 packet_frame_status(const packet_sock_info *po, const void *frame) {
  barrier();
  switch (po->tp_version) {
    case TPACKET_V1:
      return ((const volatile tpacket_hdr *)frame)->tp_status;
    case TPACKET_V2:
      return ((const volatile tpacket2_hdr *)frame)->tp_status;
    default:
      return 0;
  }
}

void packet_frame_set_status(const packet_sock_info *po, void *frame, u32 status) {
  barrier();
  switch (po->tp_version) {
    case TPACKET_V1:
      ((volatile tpacket_hdr *)frame)->tp_status = status;
      break;
    case TPACKET_V2:
      ((volatile tpacket2_hdr *)frame)->tp_status = status;
      break;
    default:
      break;
  }
  __flush_dcache_page(pgv_to_page(frame));
  barrier();
}

void *packet_lookup_frame(const packet_ring *rb, unsigned position, u32 status) {
  unsigned block = position / rb->frames_per_block;
  unsigned offset = position % rb->frames_per_block;
  char *h = rb->pg_vec[block] + offset * rb->frame_size;
  barrier();
  if (((volatile tpacket_hdr *)h)->tp_status != status) return nullptr;
  return h;
}

void *packet_current_frame(packet_ring *rb, u32 status) { return packet_lookup_frame(rb, rb->head, status); }

void *packet_previous_frame(packet_ring *rb, u32 status) {
  unsigned prev = rb->head ? rb->head - 1 : rb->frame_max;
  return packet_lookup_frame(rb, prev, status);
}

static void packet_increment_head(packet_ring *rb) {
  rb->head = rb->head != rb->frame_max ? rb->head + 1 : 0;
}
void packet_increment_rx_head(packet_sock_info *po) { packet_increment_head(&po->rx_ring); }

u32 packet_frame_timestamp(const packet_sock_info *po, skbuff *skb, u32 *sec, u32 *nsec) {
  s64 ns;
  u32 bit;
  if ((po->tp_tstamp & SOF_TIMESTAMPING_RAW_HARDWARE) && skb_shinfo(skb)->hw_timestamp) {
    ns = skb_shinfo(skb)->hw_timestamp;
    bit = TP_STATUS_TS_RAW_HARDWARE;
  } else if (skb->timestamp) {
    ns = skb->timestamp;
    bit = TP_STATUS_TS_SOFTWARE;
  } else {
    // The clock's own seconds and nanoseconds: no 64-bit division.
    timespec64 ts;
    getnstimeofday64(&ts);
    *sec = (u32)ts.tv_sec;
    *nsec = (u32)ts.tv_nsec;
    return 0;
  }
  *sec = (u32)div_u64_rem((u64)ns, 1000000000, nsec);
  return bit;
}

// Room of a socket for the fanout rollover: a quarter of the ring (or of
// the receive buffer) ahead must be free for normal room.
int packet_room_level(packet_sock_info *po, skbuff *skb) {
  sock *sk = &po->sk;
  if (po->rx_ring.pg_vec) {
    packet_ring *rb = &po->rx_ring;
    if (po->tp_version == TPACKET_V3) {
      packet_block_core *core = &rb->prb_bdqc;
      unsigned n = core->knum_blocks;
      if (!ring_block_user_owned(core, (core->kactive_blk_num + n / 4) % n)) return ROOM_NORMAL;
      if (!ring_block_user_owned(core, core->kactive_blk_num)) return ROOM_LOW;
      return ROOM_NONE;
    }
    unsigned m = rb->frame_max + 1;
    if (packet_lookup_frame(rb, (rb->head + m / 4) % m, TP_STATUS_KERNEL)) return ROOM_NORMAL;
    if (packet_lookup_frame(rb, rb->head, TP_STATUS_KERNEL)) return ROOM_LOW;
    return ROOM_NONE;
  }
  int avail = sk->sk_rcvbuf - sk_rmem_alloc_get(sk) - (skb ? (int)skb->truesize : 0);
  if (avail > (sk->sk_rcvbuf >> 2)) return ROOM_NORMAL;
  if (avail > 0) return ROOM_LOW;
  return ROOM_NONE;
}

int packet_room_check(packet_sock_info *po, skbuff *skb) {
  sock *sk = &po->sk;
  bh_guard b;
  spin_lock_guard g(&sk->sk_receive_queue.lock);
  int room = packet_room_level(po, skb);
  int pressure = room != ROOM_NORMAL;
  if (po->pressure != pressure) po->pressure = pressure;
  return room;
}

int tpacket_rcv(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  sock *sk = (sock *)pt->af_packet_priv;
  packet_sock_info *po = pkt_sk(sk);
  unsigned snaplen;
  u8 *skb_head;
  int skb_len;
  skbuff *copy_skb = nullptr;
  if (!packet_rcv_prepare(sk, skb, dev, &snaplen, &skb_head, &skb_len)) {
    consume_skb(skb);
    return 0;
  }
  u32 status = TP_STATUS_USER;
  if (skb->ip_summed == CHECKSUM_PARTIAL)
    status |= TP_STATUS_CSUMNOTREADY;
  else if (skb->packet_class != PACKET_OUTGOING &&
           (skb->ip_summed == CHECKSUM_COMPLETE || skb_csum_unnecessary(skb)))
    status |= TP_STATUS_CSUM_VALID;

  unsigned macoff, netoff;
  if (sk->sk_type == SOCK_DGRAM) {
    macoff = netoff = TPACKET_ALIGN(po->tp_hdrlen) + 16 + po->tp_reserve;
  } else {
    unsigned maclen = (unsigned)skb_network_offset(skb);
    netoff = TPACKET_ALIGN(po->tp_hdrlen + (maclen < 16 ? 16 : maclen)) + po->tp_reserve;
    macoff = netoff - maclen;
  }
  void *h = nullptr;
  if (netoff > 0xffff) goto no_frame;  // never stored truncated
  if (po->tp_version <= TPACKET_V2) {
    if (macoff + snaplen > po->rx_ring.frame_size) {
      if (po->copy_thresh && sk_rmem_alloc_get(sk) < sk->sk_rcvbuf) {
        // The copy keeps the frame from where this socket's data starts
        // even when the original's start is put back afterwards.
        copy_skb = skb_shared(skb) || skb->data != skb_head ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
        if (copy_skb) {
          packet_skb_cb *cb = PACKET_SKB_CB(copy_skb);
          cb->sa.ll.sll_hatype = dev->type;
          cb->sa.ll.sll_pkttype = skb->packet_class;
          cb->sa.ll.sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
          cb->sa.ll.sll_halen = (u8)packet_hw_addr(skb, dev, cb->sa.ll.sll_addr);
          cb->sa.origlen = skb->len;
          skb_set_owner_r(copy_skb, sk);
        }
      }
      snaplen = (int)(po->rx_ring.frame_size - macoff) < 0 ? 0 : po->rx_ring.frame_size - macoff;
    }
  } else {
    u32 max = po->rx_ring.prb_bdqc.max_frame_len;
    if (macoff + snaplen > max) {
      unsigned nval = (int)(max - macoff) < 0 ? 0 : max - macoff;
      static bool told;
      if (!told) {
        told = true;
        pr_err("tpacket_rcv: packet too big, clamped from %u to %u. macoff=%u\n", snaplen, nval, macoff);
      }
      snaplen = nval;
      if ((int)(max - macoff) < 0) macoff = max;
    }
  }
  {
    spin_lock_guard g(&sk->sk_receive_queue.lock);
    if (po->tp_version <= TPACKET_V2) {
      h = packet_current_frame(&po->rx_ring, TP_STATUS_KERNEL);
      if (h) {
        packet_increment_head(&po->rx_ring);
        if (po->stats.tp_drops) status |= TP_STATUS_LOSING;
      }
    } else {
      h = ring_block_frame(po, skb, macoff + snaplen);
    }
    if (!h) {
      po->stats.tp_drops++;
    } else {
      po->stats.tp_packets++;
      if (copy_skb) {
        status |= TP_STATUS_COPY;
        __skb_queue_tail(&sk->sk_receive_queue, copy_skb);
        copy_skb = nullptr;
        // Woken below with the ring's reader.
      }
    }
  }
  if (!h) {
  no_frame:
    if (netoff > 0xffff) {
      spin_lock_guard g(&sk->sk_receive_queue.lock);
      po->stats.tp_drops++;
    }
    sk->sk_data_ready(sk);
    if (copy_skb) kfree_skb(copy_skb);
    packet_rcv_restore(skb, skb_head, skb_len);
    consume_skb(skb);
    return 0;
  }
  (void)skb_copy_bits(skb, 0, (u8 *)h + macoff, (int)snaplen);
  u32 sec, nsec;
  status |= packet_frame_timestamp(po, skb, &sec, &nsec);
  unsigned hdr_size;
  switch (po->tp_version) {
    case TPACKET_V1: {
      auto *h1 = (tpacket_hdr *)h;
      h1->tp_len = skb->len;
      h1->tp_snaplen = snaplen;
      h1->tp_mac = (u16)macoff;
      h1->tp_net = (u16)netoff;
      h1->tp_sec = sec;
      h1->tp_usec = nsec / 1000;
      hdr_size = sizeof(*h1);
      break;
    }
    case TPACKET_V2: {
      auto *h2 = (tpacket2_hdr *)h;
      h2->tp_len = skb->len;
      h2->tp_snaplen = snaplen;
      h2->tp_mac = (u16)macoff;
      h2->tp_net = (u16)netoff;
      h2->tp_sec = sec;
      h2->tp_nsec = nsec;
      if (skb_vlan_tag_present(skb)) {
        h2->tp_vlan_tci = skb_vlan_tag_get(skb);
        h2->tp_vlan_tpid = be16_to_cpu(skb->vlan_proto);
        status |= TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;
      } else {
        h2->tp_vlan_tci = 0;
        h2->tp_vlan_tpid = 0;
      }
      memset(h2->tp_padding, 0, sizeof(h2->tp_padding));
      hdr_size = sizeof(*h2);
      break;
    }
    default: {
      auto *h3 = (tpacket3_hdr *)h;
      h3->tp_status |= status;
      h3->tp_len = skb->len;
      h3->tp_snaplen = snaplen;
      h3->tp_mac = (u16)macoff;
      h3->tp_net = (u16)netoff;
      h3->tp_sec = sec;
      h3->tp_nsec = nsec;
      memset(h3->tp_padding2, 0, sizeof(h3->tp_padding2));
      hdr_size = sizeof(*h3);
      break;
    }
  }
  auto *sll = (packet_link_addr *)((u8 *)h + TPACKET_ALIGN(hdr_size));
  sll->sll_halen = (u8)packet_hw_addr(skb, dev, sll->sll_addr);
  sll->sll_family = AF_PACKET;
  sll->sll_hatype = dev->type;
  sll->sll_protocol = skb->protocol;
  sll->sll_pkttype = skb->packet_class;
  sll->sll_ifindex = po->origdev ? orig_dev->ifindex : dev->ifindex;
  if (po->tp_version <= TPACKET_V2) {
    // The pages after the status word's first, then the status and its
    // page: a frame within one page is written back once.
    uintptr_t first_end = ((uintptr_t)h & ~(PAGE_SIZE - 1)) + PAGE_SIZE;
    u8 *end = (u8 *)h + macoff + snaplen;
    if ((uintptr_t)end > first_end) packet_flush_frame_pages((void *)first_end, end);
    packet_frame_set_status(po, h, status);
    sk->sk_data_ready(sk);
  } else {
    ring_block_frame_done(po, h, skb, status);
  }
  packet_rcv_restore(skb, skb_head, skb_len);
  consume_skb(skb);
  return 0;
}

static void free_pg_vec(char **pg_vec, unsigned order, unsigned len) {
  for (unsigned i = 0; i < len; i++) {
    if (!pg_vec[i]) continue;
    if (is_vmalloc_addr(pg_vec[i]))
      vfree(pg_vec[i]);
    else
      free_pages((unsigned long)pg_vec[i], order);
  }
  kfree(pg_vec);
}

// Any program with CAP_NET_RAW chooses these sizes: a ring larger than the
// board is a plain -ENOMEM, so no attempt warns.
static char *alloc_one_pg_vec_page(unsigned order) {
  char *buf = (char *)__get_free_pages(GFP_KERNEL | gfp_comp | gfp_zero | gfp_nowarn | gfp_noretry, order);
  if (buf) return buf;
  buf = (char *)__vmalloc((1ul << order) * PAGE_SIZE, GFP_KERNEL | gfp_highmem | gfp_zero | gfp_nowarn,
                          vm_kernel_prot());
  if (buf) return buf;
  return (char *)__get_free_pages(GFP_KERNEL | gfp_comp | gfp_zero | gfp_nowarn, order);
}

static char **alloc_pg_vec(const packet_ring_request *req, unsigned order) {
  unsigned n = req->tp_block_nr;
  if (n >= (1u << 30)) return nullptr;
  auto **pg_vec = (char **)kzalloc(sizeof(char *) * n, GFP_KERNEL | gfp_nowarn);
  if (!pg_vec) return nullptr;
  for (unsigned i = 0; i < n; i++) {
    pg_vec[i] = alloc_one_pg_vec_page(order);
    if (!pg_vec[i]) {
      free_pg_vec(pg_vec, order, n);
      return nullptr;
    }
  }
  return pg_vec;
}

static unsigned packet_pending(const packet_ring *rb) {
  return rb->pending_refcnt ? (unsigned)*rb->pending_refcnt : 0;
}

int packet_ring_setup(sock *sk, const packet_ring_request *req, bool closing, bool tx_ring) {
  packet_sock_info *po = pkt_sk(sk);
  packet_ring *rb = tx_ring ? &po->tx_ring : &po->rx_ring;
  skb_queue *rb_queue = tx_ring ? &sk->sk_write_queue : &sk->sk_receive_queue;
  char **pg_vec = nullptr;
  unsigned order = 0;
  // The block count of whichever vector is freed at the end: the new one
  // until the swap, then the old.
  unsigned pg_vec_len = req->tp_block_nr;
  int err = -EINVAL;
  lock_sock(sk);
  if (!closing && tx_ring && po->tp_version > TPACKET_V2) {
    // A program can ask for this at will: a rate-limited line, no trace.
    static DEFINE_DEFAULT_RATELIMIT_WINDOW(told);
    if (__ratelimit(&told)) pr_warn("Tx-ring is not supported.\n");
    goto out;
  }
  if (!closing) {
    err = -EBUSY;
    if (__atomic_load_n(&po->mapped, __ATOMIC_RELAXED)) goto out;
    if (packet_pending(rb)) goto out;
  }
  if (req->tp_block_nr) {
    err = -EBUSY;
    if (rb->pg_vec) goto out;
    switch (po->tp_version) {
      case TPACKET_V1:
        po->tp_hdrlen = TPACKET_HDRLEN;
        break;
      case TPACKET_V2:
        po->tp_hdrlen = TPACKET2_HDRLEN;
        break;
      default:
        po->tp_hdrlen = TPACKET3_HDRLEN;
        break;
    }
    err = -EINVAL;
    if ((int)req->tp_block_size <= 0) goto out;
    if (req->tp_block_size & (PAGE_SIZE - 1)) goto out;
    if (po->tp_version >= TPACKET_V3) {
      if (req->tp_sizeof_priv > 65535) goto out;
      u64 need = BLK_HDR_LEN + (((u64)req->tp_sizeof_priv + 7) & ~7ull);
      if ((u64)req->tp_block_size <= need) goto out;
      // Every frame, even one clamped to nothing, carries its header, its
      // address record and the reserve: a block with less room after the
      // private area would have them written past its end.
      if ((u64)req->tp_block_size < need + po->tp_hdrlen + po->tp_reserve) goto out;
    }
    if ((u64)req->tp_frame_size < (u64)po->tp_hdrlen + po->tp_reserve) goto out;
    if (req->tp_frame_size & (TPACKET_ALIGNMENT - 1)) goto out;
    {
      // The frame offsets are 16-bit fields: a reserve that would push
      // either past 65535 cannot be represented.
      unsigned hdr = po->tp_version >= TPACKET_V3 ? TPACKET3_HDRLEN : TPACKET_HDRLEN;
      u64 worst = (u64)TPACKET_ALIGN(hdr + MAX_ADDR_LEN + 16) + po->tp_reserve;
      if ((u64)TPACKET_ALIGN(hdr) + 16 + po->tp_reserve > 65535 || worst > 65535) goto out;
    }
    rb->frames_per_block = req->tp_block_size / req->tp_frame_size;
    if (rb->frames_per_block == 0) goto out;
    if ((u64)rb->frames_per_block * req->tp_block_nr != req->tp_frame_nr) goto out;
    err = -ENOMEM;
    while ((PAGE_SIZE << order) < req->tp_block_size) order++;
    pg_vec = alloc_pg_vec(req, order);
    if (!pg_vec) goto out;
    if (po->tp_version == TPACKET_V3 && !tx_ring) ring_block_core_init(po, rb, pg_vec, req);
  } else {
    err = -EINVAL;
    if (req->tp_frame_nr) goto out;
  }
  {
    bool was_running;
    be16 num;
    {
      spin_lock_guard g(&po->bind_lock);
      was_running = po->running;
      num = po->num;
      if (was_running) {
        po->num = be16{};
        __packet_hook_detach(sk, false);
      }
    }
    synchronize_net();
    err = -EBUSY;
    {
      mutex_guard g(&po->pg_vec_lock);
      if (closing || !__atomic_load_n(&po->mapped, __ATOMIC_RELAXED)) {
        {
          bh_guard b;
          spin_lock_guard q(&rb_queue->lock);
          char **old = rb->pg_vec;
          rb->pg_vec = pg_vec;
          pg_vec = old;
          rb->frame_max = req->tp_frame_nr - 1;
          rb->head = 0;
          rb->frame_size = req->tp_frame_size;
        }
        unsigned old_order = rb->pg_vec_order;
        unsigned old_len = rb->pg_vec_len;
        rb->pg_vec_order = order;
        rb->pg_vec_len = req->tp_block_nr;
        rb->pg_vec_pages = req->tp_block_size / PAGE_SIZE;
        order = old_order;
        pg_vec_len = old_len;
        po->prot_hook.func = po->rx_ring.pg_vec ? tpacket_rcv : packet_receive;
        skb_queue_purge(rb_queue);
        if (__atomic_load_n(&po->mapped, __ATOMIC_RELAXED))
          pr_err("packet_mmap: vma is busy: %d\n", __atomic_load_n(&po->mapped, __ATOMIC_RELAXED));
        err = 0;
      }
    }
    {
      spin_lock_guard g(&po->bind_lock);
      if (was_running) {
        po->num = num;
        __packet_hook_attach(sk);
      }
    }
  }
  // The blocks about to go are those of the ring just removed or, when the
  // swap was refused, of the one just made: a block ring's retire timer
  // runs on them until it is stopped and has finished.
  if (pg_vec && po->tp_version == TPACKET_V3 && !tx_ring) ring_block_core_shutdown(po, rb);
  if (pg_vec) free_pg_vec(pg_vec, order, pg_vec_len);
out:
  release_sock(sk);
  return err;
}

static void packet_vma_open(vm_area_struct *vma) {
  int err;
  socket *so = sock_from_file(vma->vm_file, &err);
  if (so && so->sk) __atomic_add_fetch(&pkt_sk(so->sk)->mapped, 1, __ATOMIC_RELAXED);
}

static void packet_vma_close(vm_area_struct *vma) {
  int err;
  socket *so = sock_from_file(vma->vm_file, &err);
  if (so && so->sk) __atomic_sub_fetch(&pkt_sk(so->sk)->mapped, 1, __ATOMIC_RELAXED);
}

static constinit const vm_ops packet_mmap_ops = {.open = packet_vma_open, .close = packet_vma_close};

int packet_mmap(file *f, socket *so, vm_area_struct *vma) {
  sock *sk = so->sk;
  packet_sock_info *po = pkt_sk(sk);
  if (vma->vm_pgoff) return -EINVAL;
  mutex_guard g(&po->pg_vec_lock);
  unsigned long expected = 0;
  packet_ring *rings[2] = {&po->rx_ring, &po->tx_ring};
  for (packet_ring *rb : rings)
    if (rb->pg_vec) expected += (unsigned long)rb->pg_vec_len * rb->pg_vec_pages * PAGE_SIZE;
  if (expected == 0) return -EINVAL;
  unsigned long size = vma->vm_end - vma->vm_start;
  if (size != expected) return -EINVAL;
  unsigned long start = vma->vm_start;
  for (packet_ring *rb : rings) {
    if (!rb->pg_vec) continue;
    for (unsigned i = 0; i < rb->pg_vec_len; i++) {
      char *kaddr = rb->pg_vec[i];
      for (unsigned pg = 0; pg < rb->pg_vec_pages; pg++) {
        int err = vm_insert_page(vma, start, pgv_to_page(kaddr));
        if (err) return err;
        start += PAGE_SIZE;
        kaddr += PAGE_SIZE;
      }
    }
  }
  __atomic_add_fetch(&po->mapped, 1, __ATOMIC_RELAXED);
  vma->vm_ops = &packet_mmap_ops;
  return 0;
}

unsigned packet_poll_mask(file *f, socket *so, poll_table *wait) {
  sock *sk = so->sk;
  packet_sock_info *po = pkt_sk(sk);
  unsigned mask = datagram_poll(f, so, wait);
  {
    bh_guard b;
    spin_lock_guard g(&sk->sk_receive_queue.lock);
    if (po->rx_ring.pg_vec) {
      bool ready;
      if (po->tp_version == TPACKET_V3) {
        packet_block_core *core = &po->rx_ring.prb_bdqc;
        unsigned prev = core->kactive_blk_num ? core->kactive_blk_num - 1u : core->knum_blocks - 1u;
        ready = ring_block_user_owned(core, prev);
      } else {
        ready = !packet_previous_frame(&po->rx_ring, TP_STATUS_KERNEL);
      }
      if (ready) mask |= 0x41;  // readable, normal data
    }
    if (po->pressure && packet_room_level(po, nullptr) == ROOM_NORMAL) po->pressure = 0;
  }
  {
    bh_guard b;
    spin_lock_guard g(&sk->sk_write_queue.lock);
    if (po->tx_ring.pg_vec && packet_current_frame(&po->tx_ring, TP_STATUS_AVAILABLE)) mask |= 0x4;
  }
  return mask;
}
