// Output helpers that segmentation shares with the send path: fragment
// identifications and where a fragment header goes.
#include <veska/errno.h>
#include <veska/ip_ident.h>
#include <veska/ipv6.h>
#include <veska/jhash.h>
#include <veska/random.h>

namespace {

u32 ident_secret, proxy_secret;
bool ident_secret_made, proxy_secret_made;

u32 secret(u32 *s, bool *made) {
  if (!__atomic_load_n(made, __ATOMIC_ACQUIRE)) {
    get_random_bytes(s, sizeof(*s));
    __atomic_store_n(made, true, __ATOMIC_RELEASE);
  }
  return *s;
}

u32 addr_hash(const in6_addr *a, u32 initval) {
  return jhash_3words(be32_to_cpu(a->s6_addr32[0]) ^ be32_to_cpu(a->s6_addr32[1]), be32_to_cpu(a->s6_addr32[2]),
                      be32_to_cpu(a->s6_addr32[3]), initval);
}

// One identification from the shared counters; never 0, which reads as
// "not chosen yet".
u32 select_ident(u32 hashrnd, const in6_addr *dst, const in6_addr *src) {
  u32 hash = addr_hash(dst, hashrnd);
  hash = addr_hash(src, hash);
  u32 id = ip_idents_reserve(hash, 1);
  return id ? id : 0x80000000u;
}

}  // namespace

be32 ipv6_select_ident(net_namespace *, const in6_addr *daddr, const in6_addr *saddr) {
  return cpu_to_be32(select_ident(secret(&ident_secret, &ident_secret_made), daddr, saddr));
}

void ipv6_proxy_select_ident(net_namespace *, skbuff *skb) {
  in6_addr buf[2];
  const in6_addr *addrs =
      (const in6_addr *)skb_header_pointer(skb, skb_network_offset(skb) + 8, sizeof(buf), buf);
  if (!addrs) return;
  u32 id = select_ident(secret(&proxy_secret, &proxy_secret_made), &addrs[1], &addrs[0]);
  skb_shinfo(skb)->ip6_frag_id = id;
}

int ip6_find_1stfragopt(skbuff *skb, u8 **nexthdr) {
  unsigned offset = sizeof(ipv6hdr);
  unsigned packet_len = (unsigned)(skb->tail - skb_network_header(skb));
  bool found_rhdr = false;
  *nexthdr = &ipv6_hdr(skb)->nexthdr;
  while (offset + 1 <= packet_len) {
    switch (**nexthdr) {
      case NEXTHDR_HOP:
        break;
      case NEXTHDR_ROUTING:
        found_rhdr = true;
        break;
      case NEXTHDR_DEST:
        if (found_rhdr) return (int)offset;
        break;
      default:
        return (int)offset;
    }
    // The header's length byte must be readable, and the offset stays
    // within the 16-bit payload.
    if (offset + 2 > packet_len) return -EINVAL;
    const ipv6_opt_hdr *exthdr = (const ipv6_opt_hdr *)(skb_network_header(skb) + offset);
    offset += ipv6_optlen(exthdr);
    if (offset > 65535) return -EINVAL;
    *nexthdr = (u8 *)&exthdr->nexthdr;
  }
  return -EINVAL;
}
