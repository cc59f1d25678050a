// Ethernet framing: the 14-byte header, address rules, and the defaults of
// an Ethernet device.
#pragma once
#include <veska/if_arp.h>
#include <veska/netdevice.h>
#include <veska/string.h>

// The header sizes and protocol numbers the buffer layer shares are in skbuff.h.
constexpr unsigned ETH_ZLEN = 60, ETH_DATA_LEN = 1500, ETH_MIN_MTU = 68;
constexpr u16 ETH_P_XDSA = 0x00F8;
// The address may change while the device runs.
constexpr u32 IFF_LIVE_ADDR_CHANGE = 0x8000, IFF_TX_SKB_SHARING = 0x800;

struct hh_cache;
struct ethhdr {
  u8 h_dest[ETH_ALEN];
  u8 h_source[ETH_ALEN];
  be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == 14);

struct header_ops {
  int (*create)(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned len);
  int (*parse)(const skbuff *skb, u8 *haddr);
  // Builds the header an entry's packets get into its cache; 0 or an error.
  int (*cache)(const neighbour *neigh, hh_cache *hh, be16 type);
  // Rewrites a cached header for a new destination address.
  void (*cache_update)(hh_cache *hh, const net_device *dev, const u8 *haddr);
};
extern const header_ops eth_header_ops;
// Receive-offload callbacks of Ethernet inside tunnels (type 0x6558).
skbuff **eth_gro_receive(skbuff **head, skbuff *skb);
int eth_gro_complete(skbuff *skb, int nhoff);

static inline bool is_zero_ether_addr(const u8 *a) { return !(a[0] | a[1] | a[2] | a[3] | a[4] | a[5]); }
static inline bool is_multicast_ether_addr(const u8 *a) { return a[0] & 1; }
// All six bytes 0xff: one AND chain, no loop (the bridge asks it of every
// multicast frame).
static inline bool is_broadcast_ether_addr(const u8 *a) { return (a[0] & a[1] & a[2] & a[3] & a[4] & a[5]) == 0xFF; }
static inline bool is_valid_ether_addr(const u8 *a) { return !is_multicast_ether_addr(a) && !is_zero_ether_addr(a); }
// Two loads a side instead of a call: this runs for every received frame.
static inline bool ether_addr_equal(const u8 *a, const u8 *b) {
  u32 a0, b0;
  u16 a1, b1;
  __builtin_memcpy(&a0, a, 4);
  __builtin_memcpy(&b0, b, 4);
  __builtin_memcpy(&a1, a + 4, 2);
  __builtin_memcpy(&b1, b + 4, 2);
  return ((a0 ^ b0) | (u32)(a1 ^ b1)) == 0;
}
static inline ethhdr *eth_hdr(const skbuff *skb) { return (ethhdr *)(skb->head + skb->mac_header); }

// The frame's type comes back from the out-of-line function as its stored
// bits, in a register: the calling convention returns every struct, even
// a 16-bit one, through memory.
u16 eth_type_trans_raw(skbuff *skb, net_device *dev);
static inline be16 eth_type_trans(skbuff *skb, net_device *dev) { return be16{eth_type_trans_raw(skb, dev)}; }
int eth_header(skbuff *skb, net_device *dev, u16 type, const void *daddr, const void *saddr, unsigned len);
int eth_header_parse(const skbuff *skb, u8 *haddr);
[[nodiscard]] int eth_prepare_mac_addr_change(net_device *dev, void *p);
void eth_commit_mac_addr_change(net_device *dev, void *p);
[[nodiscard]] int eth_mac_addr(net_device *dev, void *p);
[[nodiscard]] int eth_change_mtu(net_device *dev, int new_mtu);
[[nodiscard]] int eth_validate_addr(net_device *dev);
void ether_setup(net_device *dev);
net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned txqs, unsigned rxqs);
// The same, freed with free_netdev when dev loses its driver.
net_device *devm_alloc_etherdev_mqs(device *dev, int sizeof_priv, unsigned txqs, unsigned rxqs);
u32 eth_get_headlen(const void *data, unsigned len);
int sysfs_format_mac(char *buf, const u8 *addr, int len);
