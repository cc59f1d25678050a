// Packet sockets (family 17) as user programs see them: the address
// records, the option numbers of level 263, the membership and ring
// requests, the ring's frame and block headers and their status bits.
#pragma once
#include <vu/socket.h>
#include <vu/types.h>

// Layouts and option numbers for link-level sockets, with three small wrappers over the calls of
// socket.h. Ring headers are read in memory shared with the kernel, so member order and padding
// are part of the interface, and the size assertions guard them.
constexpr int SOCK_PACKET = 10;
constexpr int SOL_PACKET = 263;
constexpr int PACKET_ADD_MEMBERSHIP = 1, PACKET_DROP_MEMBERSHIP = 2, PACKET_RX_RING = 5,
              PACKET_STATISTICS = 6, PACKET_COPY_THRESH = 7, PACKET_AUXDATA = 8, PACKET_ORIGDEV = 9,
              PACKET_VERSION = 10, PACKET_HDRLEN = 11, PACKET_RESERVE = 12, PACKET_TX_RING = 13,
              PACKET_LOSS = 14, PACKET_VNET_HDR = 15, PACKET_TIMESTAMP = 17, PACKET_FANOUT = 18,
              PACKET_TX_HAS_OFF = 19, PACKET_QDISC_BYPASS = 20, PACKET_ROLLOVER_STATS = 21,
              PACKET_FANOUT_DATA = 22, PACKET_ACCEPT_TYPES = 23;
constexpr unsigned short PACKET_MR_MULTICAST = 0, PACKET_MR_PROMISC = 1, PACKET_MR_ALLMULTI = 2;
// Values overlap because the ring's direction decides their meaning: 1 is USER on receive and
// SEND_REQUEST on transmit, 4 is LOSING or WRONG_FORMAT.
constexpr unsigned TP_STATUS_KERNEL = 0, TP_STATUS_USER = 1, TP_STATUS_COPY = 2, TP_STATUS_LOSING = 4,
                   TP_STATUS_BLK_TMO = 0x20, TP_STATUS_SEND_REQUEST = 1, TP_STATUS_WRONG_FORMAT = 4;

// Network order equals host order here, so the value passes unchanged; on a little-endian
// processor this would be wrong.
inline unsigned short htons(unsigned short v) { return v; }  // big-endian processor

struct sockaddr_ll {
  unsigned short family;
  unsigned short protocol;
  int ifindex;
  unsigned short hatype;
  unsigned char pkttype;
  unsigned char halen;
  unsigned char addr[8];
};
static_assert(sizeof(sockaddr_ll) == 20);

struct sockaddr_pkt {
  unsigned short family;
  char device[14];
  unsigned short protocol;
};
static_assert(sizeof(sockaddr_pkt) == 18);

struct packet_mreq {
  int ifindex;
  unsigned short type;
  unsigned short alen;
  unsigned char address[8];
};
static_assert(sizeof(packet_mreq) == 16);

struct tpacket_auxdata {
  unsigned status, len, snaplen;
  unsigned short mac, net, vlan_tci, vlan_tpid;
};
static_assert(sizeof(tpacket_auxdata) == 20);

struct vnet_hdr {
  unsigned char flags, gso_type;
  unsigned short hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(vnet_hdr) == 10);

// The kernel wants frame_nr to match the blocks: 4 blocks of 4096 bytes with 2048-byte frames need
// frame_nr 8.
struct tpacket_req {
  unsigned block_size, block_nr, frame_size, frame_nr;
};
struct tpacket_req3 {
  unsigned block_size, block_nr, frame_size, frame_nr, retire_tov, sizeof_priv, feature_req;
};
static_assert(sizeof(tpacket_req3) == 28);

struct tpacket_hdr {
  unsigned status, len, snaplen;
  unsigned short mac, net;
  unsigned sec, usec;
};
static_assert(sizeof(tpacket_hdr) == 24);
struct tpacket2_hdr {
  unsigned status, len, snaplen;
  unsigned short mac, net;
  unsigned sec, nsec;
  unsigned short vlan_tci, vlan_tpid;
  unsigned char pad[4];
};
static_assert(sizeof(tpacket2_hdr) == 32);
// Unlike the two earlier headers, status is not first here: it sits at offset 20, after
// next_offset, which leads to the next packet in the block.
struct tpacket3_hdr {
  unsigned next_offset, sec, nsec, snaplen, len, status;
  unsigned short mac, net;
  unsigned rxhash, vlan_tci;
  unsigned short vlan_tpid, pad;
  unsigned char pad2[8];
};
static_assert(sizeof(tpacket3_hdr) == 48);
struct tpacket_block_desc {
  unsigned version, offset_to_priv, block_status, num_pkts, offset_to_first_pkt, blk_len;
  unsigned long long seq_num;
  unsigned ts_first_sec, ts_first_nsec, ts_last_sec, ts_last_nsec;
};
static_assert(sizeof(tpacket_block_desc) == 48);

struct sock_filter_insn {
  unsigned short code;
  unsigned char jt, jf;
  unsigned k;
};
// len counts instructions, not bytes. The total of 8 holds only with 4-byte pointers.
struct sock_fprog_user {
  unsigned short len;
  unsigned short pad;
  const sock_filter_insn *filter;
};
static_assert(sizeof(sock_fprog_user) == 8);
// These belong to level SOL_SOCKET, so pkt_setopt, which passes SOL_PACKET, can't set them.
constexpr int SO_ATTACH_FILTER = 0x1a, SO_LOCK_FILTER = 0x2c;

inline long pkt_setopt(int fd, int opt, int v) { return sys_setsockopt(fd, SOL_PACKET, opt, &v, sizeof v); }
// Fits int-sized options only. The length the kernel writes back stays in the local len, so
// callers needing it, or a larger record, use sys_getsockopt.
inline long pkt_getopt(int fd, int opt, int *v) {
  int len = sizeof *v;
  return sys_getsockopt(fd, SOL_PACKET, opt, v, &len);
}
// proto is given in host order. An ifindex of 0 binds to every interface. The zeroed record leaves
// the hardware type and address fields empty, as binding doesn't need them.
inline long pkt_bind(int fd, int ifindex, unsigned short proto) {
  sockaddr_ll a{};
  a.family = AF_PACKET;
  a.protocol = htons(proto);
  a.ifindex = ifindex;
  return sys_bind(fd, &a, sizeof a);
}
