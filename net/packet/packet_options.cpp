// Options of level 263 on datagram and raw packet sockets.
#include <veska/errno.h>
#include <veska/uaccess.h>

#include "af_packet.h"

// Translates socket option calls into changes to the packet socket, and its state back into option
// values. Setting mostly checks the length, copies an int and stores it, while memberships, rings
// and fanout are passed to their own functions. Several options that affect ring frames are
// refused with -EBUSY once a receive or transmit ring exists, so they must be set before it.
// Reading gathers the answer in one zeroed union and copies it out at a single place.
static bool packet_has_ring(const packet_sock_info *po) { return po->rx_ring.pg_vec || po->tx_ring.pg_vec; }

int packet_set_option(socket *so, int level, int optname, u32 optval, unsigned optlen) {
  sock *sk = so->sk;
  packet_sock_info *po = pkt_sk(sk);
  if (level != SOL_PACKET) return -ENOPROTOOPT;
  int val = 0;
  // With exact set, optlen must be the size of an int; otherwise a longer buffer is accepted and
  // the extra bytes are ignored.
  auto get_int = [&](bool exact) -> int {
    if (exact ? optlen != sizeof(int) : optlen < sizeof(int)) return -EINVAL;
    if (copy_from_user(&val, optval, sizeof(val))) return -EFAULT;
    return 0;
  };
  int err;
  switch (optname) {
    case PACKET_ADD_MEMBERSHIP:
    case PACKET_DROP_MEMBERSHIP: {
      packet_mreq mreq{};
      unsigned len = optlen;
      if (len < 16) return -EINVAL;
      // Longer requests are cut to the structure's size, so the copy cannot overrun mreq.
      if (len > sizeof(mreq)) len = sizeof(mreq);
      if (copy_from_user(&mreq, optval, len)) return -EFAULT;
      // Eight bytes precede the address, so the copied part must cover those and the stated
      // length: 16 bytes are enough for a 6-byte address but not for one of 20, which needs 28.
      if (len < 8u + mreq.mr_alen) return -EINVAL;
      return optname == PACKET_ADD_MEMBERSHIP ? packet_membership_add(sk, &mreq)
                                              : packet_membership_drop(sk, &mreq);
    }
    case PACKET_RX_RING:
    case PACKET_TX_RING: {
      packet_ring_request req{};
      // Version 3 requests carry extra fields. For the other versions 16 bytes are read and those
      // fields stay zero.
      unsigned need = po->tp_version == TPACKET_V3 ? 28 : 16;
      if (optlen < need) return -EINVAL;
      // Rings and the virtio network header exclude each other; PACKET_VNET_HDR makes the opposite
      // check.
      if (po->has_vnet_hdr) return -EINVAL;
      if (copy_from_user(&req, optval, need)) return -EFAULT;
      return packet_ring_setup(sk, &req, false, optname == PACKET_TX_RING);
    }
    case PACKET_COPY_THRESH:
      if ((err = get_int(true))) return err;
      po->copy_thresh = val;
      return 0;
    case PACKET_AUXDATA:
      if ((err = get_int(false))) return err;
      po->auxdata = !!val;
      return 0;
    case PACKET_ORIGDEV:
      if ((err = get_int(false))) return err;
      po->origdev = !!val;
      return 0;
    case PACKET_VERSION: {
      if ((err = get_int(true))) return err;
      if (val != (int)TPACKET_V1 && val != (int)TPACKET_V2 && val != (int)TPACKET_V3) return -EINVAL;
      // The ring test and the store are made under one hold of the socket lock.
      lock_sock(sk);
      if (packet_has_ring(po))
        err = -EBUSY;
      else
        po->tp_version = (u32)val;
      release_sock(sk);
      return err;
    }
    case PACKET_RESERVE:
      if ((err = get_int(true))) return err;
      if (packet_has_ring(po)) return -EBUSY;
      po->tp_reserve = (u32)val;
      return 0;
    case PACKET_LOSS:
      if ((err = get_int(true))) return err;
      if (packet_has_ring(po)) return -EBUSY;
      po->tp_loss = !!val;
      return 0;
    case PACKET_VNET_HDR:
      if (sk->sk_type != SOCK_RAW) return -EINVAL;
      if (packet_has_ring(po)) return -EBUSY;
      if ((err = get_int(false))) return err;
      po->has_vnet_hdr = !!val;
      return 0;
    case PACKET_TIMESTAMP:
      if ((err = get_int(true))) return err;
      po->tp_tstamp = (u32)val;
      return 0;
    case PACKET_FANOUT:
      if ((err = get_int(true))) return err;
      // The low half is the group id and the high half the mode and flags: 0x10030007 joins group
      // 7 with type_flags 0x1003.
      return fanout_join(sk, (u16)(val & 0xffff), (u16)((u32)val >> 16));
    case PACKET_TX_HAS_OFF:
      if ((err = get_int(true))) return err;
      if (packet_has_ring(po)) return -EBUSY;
      po->tp_tx_has_off = !!val;
      return 0;
    case PACKET_QDISC_BYPASS:
      if ((err = get_int(true))) return err;
      // The choice is kept as a function pointer, which packet_get_option compares to report the
      // setting.
      po->xmit = val ? packet_xmit_direct : packet_dev_xmit;
      return 0;
    case PACKET_FANOUT_DATA:
      // fanout_set_data uses the group without testing it, so a socket outside any group is turned
      // away here.
      if (!po->fanout) return -EINVAL;
      return fanout_set_data(po, optval, optlen);
    case PACKET_ACCEPT_TYPES:
      if ((err = get_int(true))) return err;
      // The loopback bit is cleared whatever the program asks for, so reading the option back may
      // give a different mask.
      po->pkt_type_mask = (u32)val & ~(1u << PACKET_LOOPBACK);
      return 0;
    default:
      return -ENOPROTOOPT;
  }
}

int packet_get_option(socket *so, int level, int optname, u32 optval, u32 optlen) {
  sock *sk = so->sk;
  packet_sock_info *po = pkt_sk(sk);
  if (level != SOL_PACKET) return -ENOPROTOOPT;
  int len;
  // Here optlen is a user address: it supplies the buffer size and later receives the number of
  // bytes returned.
  if (copy_from_user(&len, optlen, sizeof(len))) return -EFAULT;
  if (len < 0) return -EINVAL;
  union {
    int val;
    u32 st[3];
    s64 rst[3];
  } data{};
  unsigned lv = sizeof(int);
  switch (optname) {
    case PACKET_STATISTICS: {
      packet_stats st;
      {
        // Copying and clearing under one lock means no count is lost or reported twice. Bottom
        // halves are off because the receive side takes this lock too.
        bh_guard b;
        spin_lock_guard g(&sk->sk_receive_queue.lock);
        st = po->stats;
        po->stats = {};
      }
      // Packets are reported with drops included: 90 received and 10 dropped read as 100 and 10.
      data.st[0] = st.tp_packets + st.tp_drops;
      data.st[1] = st.tp_drops;
      data.st[2] = st.tp_freeze_q_cnt;
      // The freeze count is returned for version 3 alone, as a third word.
      lv = po->tp_version == TPACKET_V3 ? 12 : 8;
      break;
    }
    case PACKET_AUXDATA:
      data.val = po->auxdata;
      break;
    case PACKET_ORIGDEV:
      data.val = po->origdev;
      break;
    case PACKET_VNET_HDR:
      data.val = po->has_vnet_hdr;
      break;
    case PACKET_LOSS:
      data.val = po->tp_loss;
      break;
    case PACKET_TX_HAS_OFF:
      data.val = po->tp_tx_has_off;
      break;
    case PACKET_VERSION:
      data.val = (int)po->tp_version;
      break;
    case PACKET_HDRLEN: {
      int v = 0;
      // This option also takes input: the buffer holds the version asked about. With a length of 0
      // nothing is read and the answer is for version 0.
      unsigned n = len > 4 ? 4 : (unsigned)len;
      if (copy_from_user(&v, optval, n)) return -EFAULT;
      switch (v) {
        case 0:
          data.val = sizeof(tpacket_hdr);
          break;
        case 1:
          data.val = sizeof(tpacket2_hdr);
          break;
        case 2:
          data.val = sizeof(tpacket3_hdr);
          break;
        default:
          return -EINVAL;
      }
      break;
    }
    case PACKET_RESERVE:
      data.val = (int)po->tp_reserve;
      break;
    case PACKET_TIMESTAMP:
      data.val = (int)po->tp_tstamp;
      break;
    case PACKET_FANOUT:
      // Uses the same layout as the value passed in when joining, with the mode in bits 16 to 23
      // and the flags above it. A socket outside any group reads 0.
      data.val =
          po->fanout
              ? (int)((u32)po->fanout->id | ((u32)po->fanout->type << 16) | ((u32)po->fanout->flags << 24))
              : 0;
      break;
    case PACKET_QDISC_BYPASS:
      data.val = po->xmit == packet_xmit_direct;
      break;
    case PACKET_ROLLOVER_STATS:
      if (!po->rollover) return -EINVAL;
      data.rst[0] = __atomic_load_n(&po->rollover->num, __ATOMIC_RELAXED);
      data.rst[1] = __atomic_load_n(&po->rollover->num_huge, __ATOMIC_RELAXED);
      data.rst[2] = __atomic_load_n(&po->rollover->num_failed, __ATOMIC_RELAXED);
      // Three 64-bit counters. Each is loaded on its own, so together they need not show one
      // instant.
      lv = 24;
      break;
    case PACKET_ACCEPT_TYPES:
      data.val = (int)po->pkt_type_mask;
      break;
    default:
      return -ENOPROTOOPT;
  }
  // A large buffer is told the true size and a small one gets a shortened value: with 12 bytes
  // available, a len of 100 returns 12 and a len of 4 returns the first word.
  if ((unsigned)len > lv) len = (int)lv;
  if (copy_to_user(optlen, &len, sizeof(len))) return -EFAULT;
  if (copy_to_user(optval, &data, (unsigned)len)) return -EFAULT;
  return 0;
}
