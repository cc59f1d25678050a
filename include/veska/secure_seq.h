// Connection-specific values an off-path observer cannot predict: initial
// TCP sequence numbers and the start of the ephemeral-port search. Addresses
// and ports are passed as they are in the packet.
#pragma once
#include <veska/byteorder.h>
#include <veska/types.h>

[[nodiscard]] u32 secure_tcpv4_sequence_number(be32 saddr, be32 daddr, be16 sport, be16 dport);
[[nodiscard]] u32 secure_ipv4_port_ephemeral(be32 saddr, be32 daddr, be16 dport);
[[nodiscard]] u32 secure_tcpv6_sequence_number(const be32 *saddr, const be32 *daddr, be16 sport, be16 dport);
[[nodiscard]] u32 secure_ipv6_port_ephemeral(const be32 *saddr, const be32 *daddr, be16 dport);
