// Walkers over the IPv6 header chain, used wherever a header behind the
// extension headers is looked for: they read through skb_header_pointer
// and never change the packet.
#include <veska/errno.h>
#include <veska/ipv6.h>
#include <veska/printk.h>
#include <veska/skbuff.h>

// Steps from one extension header to the next by reading each one's next-header value and length.
// The two chain walkers, ipv6_skip_exthdr and ipv6_find_hdr, go on while ipv6_ext_hdr accepts the
// value; it accepts NEXTHDR_NONE too, so both test for that end mark themselves. ipv6_find_tlv
// works a level lower, on the options inside one header.
bool ipv6_ext_hdr(u8 nexthdr) {
  return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
         nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// Returns the offset of the first header that is not an extension header and stores its type: TCP
// behind an 8-byte hop-by-hop header at 40 gives 48. On -1 *nexthdrp keeps its old value. At a
// non-first fragment the result is the fragment header itself.
int ipv6_skip_exthdr(const skbuff *skb, int start, u8 *nexthdrp, be16 *frag_offp) {
  u8 nexthdr = *nexthdrp;
  *frag_offp = be16{0};
  while (ipv6_ext_hdr(nexthdr)) {
    if (nexthdr == NEXTHDR_NONE) return -1;
    ipv6_opt_hdr buf;
    const ipv6_opt_hdr *hp = (const ipv6_opt_hdr *)skb_header_pointer(skb, start, sizeof(buf), &buf);
    if (!hp) return -1;
    int hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      be16 fbuf;
      const be16 *fp = (const be16 *)skb_header_pointer(skb, start + (int)__builtin_offsetof(frag_hdr, frag_off),
                                                        sizeof(fbuf), &fbuf);
      if (!fp) return -1;
      *frag_offp = *fp;
      // Behind a non-first fragment there is nothing to read.
      if (be16_to_cpu(*fp) & IP6_OFFSET) break;
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      hdrlen = (int)ipv6_authlen(hp);
    } else {
      hdrlen = (int)ipv6_optlen(hp);
    }
    nexthdr = hp->nexthdr;
    start += hdrlen;
  }
  *nexthdrp = nexthdr;
  return start;
}

// offset and the result both count from the network header; the result points at the option's type
// byte.
int ipv6_find_tlv(const skbuff *skb, int offset, int type) {
  const u8 *nh = skb_network_header(skb);
  int packet_len = (int)(skb->tail - nh);  // the linear data only
  if (offset + 2 > packet_len) return -1;
  const ipv6_opt_hdr *hdr = (const ipv6_opt_hdr *)(nh + offset);
  int len = (int)ipv6_optlen(hdr);
  if (offset + len > packet_len) return -1;
  offset += 2;
  len -= 2;
  while (len > 0) {
    int opttype = nh[offset];
    if (opttype == type) return offset;
    // Pad1 is a lone type byte; other options add two bytes for type and length, so a length byte
    // of 4 moves the walk by 6.
    int optlen = opttype == IPV6_TLV_PAD1 ? 1 : nh[offset + 1] + 2;
    // An option running past its header ends the walk.
    if (optlen > len) return -1;
    offset += optlen;
    len -= optlen;
  }
  return -1;
}

// A negative target asks for the last header. *offset is both input and output: zero starts at the
// skb's own IPv6 header, nonzero names another one, and on success it usually holds the place of
// the header whose type is returned.
int ipv6_find_hdr(const skbuff *skb, unsigned *offset, int target, unsigned short *fragoff, int *flags) {
  unsigned start = (unsigned)skb_network_offset(skb) + sizeof(ipv6hdr);
  u8 nexthdr = ipv6_hdr(skb)->nexthdr;
  if (*offset) {
    ipv6hdr ip6;
    const ipv6hdr *ip6h = (const ipv6hdr *)skb_header_pointer(skb, (int)*offset, sizeof(ip6), &ip6);
    if (!ip6h || ipv6_hdr_version(ip6h) != 6) {
      pr_err("IPv6 header not found\n");
      return -EBADMSG;
    }
    start = *offset + sizeof(ipv6hdr);
    nexthdr = ip6h->nexthdr;
  }
  if (fragoff) *fragoff = 0;
  bool found;
  do {
    found = nexthdr == target;
    if ((!ipv6_ext_hdr(nexthdr)) || nexthdr == NEXTHDR_NONE) {
      if (target < 0 || found) break;
      return -ENOENT;
    }
    ipv6_opt_hdr buf;
    const ipv6_opt_hdr *hp = (const ipv6_opt_hdr *)skb_header_pointer(skb, (int)start, sizeof(buf), &buf);
    if (!hp) return -EBADMSG;
    if (nexthdr == NEXTHDR_ROUTING) {
      ipv6_rt_hdr rbuf;
      const ipv6_rt_hdr *rh = (const ipv6_rt_hdr *)skb_header_pointer(skb, (int)start, sizeof(rbuf), &rbuf);
      if (!rh) return -EBADMSG;
      // A used-up routing header does not count as a match here, so the walk goes on to a later
      // one.
      if (flags && (*flags & IP6_FH_F_SKIP_RH) && rh->segments_left == 0) found = false;
    }
    unsigned hdrlen;
    if (nexthdr == NEXTHDR_FRAGMENT) {
      if (flags) *flags |= IP6_FH_F_FRAG;
      be16 fbuf;
      const be16 *fp = (const be16 *)skb_header_pointer(
          skb, (int)(start + __builtin_offsetof(frag_hdr, frag_off)), sizeof(fbuf), &fbuf);
      if (!fp) return -EBADMSG;
      unsigned short off = (unsigned short)(be16_to_cpu(*fp) & IP6_OFFSET);
      if (off) {
        // Behind a non-first fragment only its next-header value is known.
        if (target < 0 && (!ipv6_ext_hdr(hp->nexthdr) || hp->nexthdr == NEXTHDR_NONE)) {
          if (fragoff) *fragoff = off;
          return hp->nexthdr;
        }
        // A search for the fragment header itself still succeeds here; other targets lie out of
        // reach.
        if (!found) return -ENOENT;
        *offset = start;
        return nexthdr;
      }
      hdrlen = 8;
    } else if (nexthdr == NEXTHDR_AUTH) {
      if (flags && (*flags & IP6_FH_F_AUTH) && target < 0) break;
      hdrlen = ipv6_authlen(hp);
    } else {
      hdrlen = ipv6_optlen(hp);
    }
    if (!found) {
      nexthdr = hp->nexthdr;
      start += hdrlen;
    }
  } while (!found);
  *offset = start;
  return nexthdr;
}
