// UDP-Lite (IP protocol 136): UDP whose checksum may cover only the first
// bytes of a datagram. Everything but the coverage rules, the protocol
// records and start-up is UDP's own code (udp.h).
//
// On the wire the length field carries the coverage: the bytes, counted
// from the start of the header, that the checksum covers; 0 means all of
// them. The datagram's length comes from the IP header alone, and the
// checksum is mandatory.
#pragma once
#include <veska/udp.h>

extern struct udp_table udplite_table;
extern proto udplite_prot;
extern const struct net_protocol udplite_protocol;

int udplite_sk_init(sock *sk);
int udplite_rcv(skbuff *skb);
void udplite_err(skbuff *skb, u32 info);
// Start-up, called by inet_init after udp_init; a failure leaves UDP-Lite
// unavailable and the stack running.
void udplite4_register();

// Sending: sets the length field to the socket's coverage and returns the
// software sum of the covered bytes (the packet's checksum state becomes
// none: no device completes a partial sum).
u32 udplite_csum(skbuff *skb);
// Receiving: the coverage of a datagram from its length field, kept in the
// control block; 1 when the datagram must be dropped.
[[nodiscard]] int udplite_checksum_init(skbuff *skb, udp_header *uh);

[[nodiscard]] int udplite4_proc_init_net(net_namespace *net);
void udplite4_proc_exit_net(net_namespace *net);
