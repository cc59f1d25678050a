// ARP: the IPv4 instance of the neighbour layer. `arp_tbl` maps an IPv4
// next hop on a device to its link-layer address; the core keeps the
// entries' states, timers, queues and collection, this layer builds, sends
// and answers ARP packets and offers the table's ioctls and /proc/net/arp.
#pragma once
#include <veska/byteorder.h>
#include <veska/etherdevice.h>
#include <veska/if_arp.h>
#include <veska/neighbour.h>
#include <veska/netdevice.h>
#include <veska/types.h>

struct net_namespace;
struct dst_entry;
struct notifier_block;

constexpr u16 ETH_P_ARP = 0x0806;
// AX.25 and NET/ROM carry this protocol number in place of IPv4's.
constexpr u16 AX25_P_IP = 0x00cc;

// The fixed head of an ARP packet; the addresses follow.
struct arphdr {
  be16 ar_hrd;
  be16 ar_pro;
  u8 ar_hln;
  u8 ar_pln;
  be16 ar_op;
};
static_assert(sizeof(arphdr) == 8);

// Body length on a device: two address pairs, or one hardware address on
// IEEE 1394, which leaves the target's out.
static inline unsigned arp_hdr_len(const net_device *dev) {
  if (dev->type == ARPHRD_IEEE1394) return sizeof(arphdr) + dev->addr_len + 2 * 4;
  return sizeof(arphdr) + 2 * (dev->addr_len + 4);
}

// The ARP ioctl record.
struct sockaddr_in_arp {
  u16 sin_family;
  be16 sin_port;
  be32 sin_addr;
  u8 sin_zero[8];
};
static_assert(sizeof(sockaddr_in_arp) == 16);
struct arpreq {
  sockaddr_in_arp arp_pa;
  sockaddr arp_ha;
  int arp_flags;
  sockaddr_in_arp arp_netmask;
  char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);
static_assert(__builtin_offsetof(arpreq, arp_flags) == 32);
static_assert(__builtin_offsetof(arpreq, arp_dev) == 52);
constexpr int ATF_COM = 0x02, ATF_PERM = 0x04, ATF_PUBL = 0x08, ATF_NETMASK = 0x20, ATF_DONTPUB = 0x40;
constexpr unsigned SIOCDARP = 0x8953, SIOCGARP = 0x8954, SIOCSARP = 0x8955;

extern neigh_table arp_tbl;

// Builds an ARP packet with its link-layer header; none on failure.
skbuff *arp_create(int type, int ptype, be32 dest_ip, net_device *dev, be32 src_ip, const u8 *dest_hw,
                   const u8 *src_hw, const u8 *target_hw);
// Runs the ARP output hook and queues the packet on its device.
void arp_xmit(skbuff *skb);
void arp_send(int type, int ptype, be32 dest_ip, net_device *dev, be32 src_ip, const u8 *dest_hw,
              const u8 *src_hw, const u8 *target_hw);
void arp_send_with_route(int type, int ptype, be32 dest_ip, net_device *dev, be32 src_ip, const u8 *dest_hw,
                         const u8 *src_hw, const u8 *target_hw, dst_entry *dst);
// Receive function of the ARP packet handler.
int arp_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);
// Continuation of the ARP input hook; always 0.
int arp_process_packet(net_namespace *net, sock *sk, skbuff *skb);
void arp_proxy_redo(skbuff *skb);
u32 arp_hash_key(const void *pkey, const net_device *dev, u32 *hash_rnd);
bool arp_key_match(const neighbour *n, const void *pkey);
int arp_constructor(neighbour *n);
void arp_solicit_neighbour(neighbour *n, skbuff *skb);
void arp_report_unreachable(neighbour *n, skbuff *skb);
// The link-layer address of a multicast or broadcast IPv4 destination
// (`dir` set: fall back to the device's broadcast address); 0 or -22.
[[nodiscard]] int arp_mc_map(be32 addr, u8 *haddr, net_device *dev, int dir);
// Flushes the device's entries when it goes down.
void arp_ifdown(net_device *dev);
// The ARP table ioctls (delete, get, set entry) on an AF_INET socket.
[[nodiscard]] int arp_ioctl_request(net_namespace *net, unsigned cmd, u32 arg);
int arp_device_event(notifier_block *nb, unsigned long event, void *ptr);
// Start-up: the table, the packet handler, /proc/net/arp, the default
// parameters' settings and the device notifier.
void arp_subsys_init();

// Neighbour lookup without a reference, for the output path under RCU with
// bottom halves off.
// The table's own hash and key match (arp_hash_key, arp_key_match) in place
// of the calls through it.
static inline neighbour *__ipv4_neigh_lookup_noref(net_device *dev, be32 key) {
  neigh_hash *nht = __atomic_load_n(&arp_tbl.nht, __ATOMIC_ACQUIRE);
  u32 h = (key.raw ^ (u32)(unsigned long)dev) * nht->hash_rnd[0];
  // The top hash_shift bits; none (bucket 0) for a shift of 0, without a
  // branch: the first shift leaves the top bit clear.
  unsigned b = (h >> 1) >> (31 - nht->hash_shift);
  for (neighbour *n = __atomic_load_n(&nht->hash_buckets[b], __ATOMIC_ACQUIRE); n;
       n = __atomic_load_n(&n->next, __ATOMIC_ACQUIRE)) {
    u32 k;
    __builtin_memcpy(&k, n->primary_key, 4);
    if ((((u32)(unsigned long)n->dev ^ (u32)(unsigned long)dev) | (k ^ key.raw)) == 0) return n;
  }
  return nullptr;
}
