// IGMP self-test helpers: received messages handed to the IGMP handler,
// timers run by hand, and views of the IGMP frames a test device captured.
#pragma once
#include <veska/byteorder.h>
#include <veska/igmp.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/skbuff.h>

struct net_device;

static inline be32 A(const char *s) { return in_aton(s); }
static inline be32 igmp_get_be32(const u8 *p) { return cpu_to_be32(get_unaligned_be32(p)); }

// Sets the IGMP checksum of a message of `len` bytes.
void igmp_set_csum(u8 *msg, unsigned len);
// Hands a message to the IGMP handler as received on `dev`.
void igmp_rx(net_device *dev, const u8 *msg, unsigned len, u8 pkt_class);
// An 8-byte query (code 0: IGMPv1) and an IGMPv3 query with `n` sources.
void igmp_rx_query2(net_device *dev, u8 code, be32 group);
void igmp_rx_query3(net_device *dev, u8 code, be32 group, u8 qrv, const be32 *srcs, unsigned n);
// Another host's IGMPv1/v2 report.
void igmp_rx_report(net_device *dev, u8 type, be32 group);

// Runs a pending timer's callback now (nothing when it is not pending).
void igmp_fire_change(in_device *in_dev);
void igmp_fire_gq(in_device *in_dev);
void igmp_fire_group(igmp_group *im);

// An IGMP packet captured on a test device (Ethernet header first).
struct igmp_frame {
  const u8 *mac;
  const iphdr *iph;
  const u8 *igmp;
  unsigned len;  // IGMP bytes
};
bool igmp_parse_frame(const skbuff *frame, igmp_frame *out);
// IHL 6, TOS 0xc0, TTL 1, don't-fragment with identification 0, protocol 2,
// router alert 94 04 00 00, a good header checksum and these addresses.
bool igmp_check_ip_header(const igmp_frame &f, be32 saddr, be32 daddr);
bool igmp_csum_ok(const igmp_frame &f);

// One group record of an IGMPv3 report.
struct igmp_rec {
  u8 type;
  u16 nsrcs;
  be32 mca;
  const u8 *srcs;
};
// Up to `max` records of the report; their count as the header says, or
// -1 when the records run past the message.
int igmp_records(const igmp_frame &f, igmp_rec *out, int max);
