// Building IPv4 datagrams from user data, and the per-packet information
// datagram sockets exchange with programs.
//
// A datagram socket (UDP, raw, ping; ICMP replies) appends its data to a
// pending queue in one or several calls (corking), each pending buffer cut
// so that it already is an IPv4 fragment of the route's MTU; pushing the
// queue joins it into one packet whose fragment list holds the later
// buffers, so fragmentation takes its fast path. The data arrives through
// a copy callback, so each caller checksums as it copies.
//
// Ownership: the cork owns one reference on its route from set-up until it
// is released (by building, or by flushing the queue). The caller's route
// slot is emptied when the cork takes the route.
//
// Control messages of level 0 carry per-packet information both ways, and
// errors about a socket's traffic wait on its error queue.
#pragma once
#include <veska/byteorder.h>
#include <veska/route.h>
#include <veska/skbuff.h>
#include <veska/types.h>

struct sock;
struct sock_msg;
struct page;
struct net_namespace;
struct ip_options_info;

// The cork of a datagram being built: held by the socket for corked sends,
// or on the stack for a send in one pass.
constexpr u32 IPCORK_OPT = 0x1;  // an options copy is present
// The cork's options copy has room for the longest option area.
constexpr unsigned IP_CORK_OPTION_BYTES = 40;
struct ip_cork_state {
  u32 flags;
  be32 addr;                 // the final destination, for a source route's last slot
  ip_options_info *opt;      // heap copy; kept across corks, freed with the socket
  u32 fragsize;              // the MTU the pending buffers are cut for
  s32 length;                // payload bytes appended so far
  ip_dst *dst;               // one counted reference
  u8 tx_flags;               // timestamping flags of the first buffer
  u8 ttl;                    // 0: the usual rules
  s16 tos;                   // -1: the socket's
  u8 priority;               // used only when tos is not -1
  flow4 fl;                  // the socket's: the flow of the corked datagram, and the
                             // key connected datagram sockets route with
};

// What one send asks for: filled by the transport and by control messages.
struct ip_send_params {
  be32 addr;
  int oif;
  ip_options_info *opt;      // the call's own (freed by the caller) or the socket's copy
  u8 tx_flags;
  u8 ttl;                    // 0: default
  s16 tos;                   // -1: default
  u8 priority;
};

// The copy callback: fetch `len` bytes at `offset` of the source into `to`.
// `odd` is the byte position's parity (or the running length): a sum of the
// copied bytes is byte-swapped before it is added at an odd position.
using ip_getfrag_fn = int (*)(void *from, char *to, int offset, int len, int odd, skbuff *skb);

// Flag of a send that only asks whether it could be sent.
constexpr unsigned MSG_PROBE = 0x10;

// The corking append: with an empty pending queue the socket's cork is set
// up from `ipc` and takes the route out of `*rtp`. 0 or a negative error;
// on an error the buffers already queued stay (the caller flushes).
[[nodiscard]] int ip_append_user_data(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length,
                                      int transhdrlen, ip_send_params *ipc, ip_dst **rtp, unsigned flags);
// The same without the probe test, for replies sent from a control socket.
[[nodiscard]] int ip_append_reply_data(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length,
                                       int transhdrlen, ip_send_params *ipc, ip_dst **rtp, unsigned flags);
// A reply of a few bytes built straight into one buffer, without the
// pending queue: the datagram the corked append and push would make, its
// data summed into the buffer's csum by `getfrag`. 0 with the packet in
// `*out` (which then holds the route), a negative error (the route
// released), or 1 when the reply needs the general path (nothing done:
// longer than the MTU, a route header of its own, pending buffers).
[[nodiscard]] int ip_build_reply_datagram(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length,
                                          ip_send_params *ipc, ip_dst **rtp, skbuff **out);
// Appends a page range to a corked datagram (send-page).
[[nodiscard]] int ip_append_page_data(sock *sk, flow4 *fl4, page *pg, int offset, size_t size, int flags);
// Joins a queue into one packet and writes its IPv4 header; releases the
// cork. None when the queue is empty.
skbuff *ip_build_datagram(sock *sk, flow4 *fl4, skb_queue *queue, ip_cork_state *cork);
// Sends a built datagram: congestion notification counts as success, other
// positive device results become -132.
[[nodiscard]] int ip_send_built_datagram(net_namespace *net, skbuff *skb);
// Builds the socket's pending datagram and sends it; 0 when none was pending.
[[nodiscard]] int ip_pending_frames_push(sock *sk, flow4 *fl4);
// Frees the socket's pending buffers and releases its cork.
void ip_pending_frames_flush(sock *sk);
// The uncorked path: a cork and queue of its own, then build. A packet,
// none (MSG_PROBE) or an error pointer.
skbuff *ip_build_datagram_once(sock *sk, flow4 *fl4, ip_getfrag_fn getfrag, void *from, int length, int transhdrlen,
                               ip_send_params *ipc, ip_dst **rtp, unsigned flags);
// The standard copy callback over a message's iterator (`from` is a sock_msg).
[[nodiscard]] int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, skbuff *skb);
// Frees a queue's buffers and releases a cork.
void ip_queue_flush_and_release(skb_queue *queue, ip_cork_state *cork);
// Releases a cork: its options copy and its route.
void ip_cork_release(ip_cork_state *cork);

// Packet information, user layout (addresses in network order).
struct in_pktinfo {
  int ipi_ifindex;
  be32 ipi_spec_dst;  // the local address the packet was accepted by
  be32 ipi_addr;      // the header's destination
};
static_assert(sizeof(in_pktinfo) == 12);
// Before a received packet is queued to a socket, the first 8 bytes of its
// control block hold the arrival interface and the specific destination.
static inline in_pktinfo *PKTINFO_SKB_CB(skbuff *skb) { return (in_pktinfo *)skb->control_block; }

// Origins of an extended error.
constexpr u8 SO_EE_ORIGIN_NONE = 0, SO_EE_ORIGIN_LOCAL = 1, SO_EE_ORIGIN_ICMP = 2;

// Appends the received-data messages the packet's socket asked for.
void ip_cmsg_recv_offset(sock_msg *msg, skbuff *skb, int tlen, int offset);
// Reads a send's control messages into `ipc`: 0 or -22 (or the options
// compiler's error; the caller frees any options compiled).
[[nodiscard]] int ip_cmsg_parse_send(net_namespace *net, sock_msg *msg, ip_send_params *ipc, bool allow_ipv6);
// Queues an ICMP-origin error on the socket's error queue; `payload` points
// into the ICMP packet at the transport data that follows the quoted header.
void ip_queue_icmp_error(sock *sk, skbuff *skb, int err, be16 port, u32 info, u8 *payload);
// Queues a local-origin error when the socket reports errors.
void ip_queue_local_error(sock *sk, int err, be32 daddr, be16 port, u32 info);
// Reads one queued error: bytes copied, or -11 when the queue is empty.
[[nodiscard]] int ip_read_error_queue(sock *sk, sock_msg *msg, int len, int *addr_len);
// Fills the packet-information part of the control block, drops the route.
void ip_pktinfo_prepare(const sock *sk, skbuff *skb);
