// ICMP: sending errors and redirects about received packets (with the
// rules on when not to answer and two rate limits), receiving and
// dispatching ICMP messages, answering echo and timestamp requests, and the
// table that turns destination-unreachable codes into socket errors.
#pragma once
#include <veska/byteorder.h>
#include <veska/ip.h>
#include <veska/types.h>

struct net_namespace;
struct sock;

struct icmphdr {
  u8 type;
  u8 code;
  be16 checksum;  // over the whole message, no pseudo-header
  union {
    struct {
      be16 id;
      be16 sequence;
    } echo;
    be32 gateway;
    struct {
      be16 unused;
      be16 mtu;
    } frag;
    u8 reserved[4];  // parameter problem: the pointer is reserved[0]
  } un;
};
static_assert(sizeof(icmphdr) == 8);

enum : u8 {
  ICMP_ECHOREPLY = 0,
  ICMP_DEST_UNREACH = 3,
  ICMP_SOURCE_QUENCH = 4,
  ICMP_REDIRECT = 5,
  ICMP_ECHO = 8,
  ICMP_ROUTERADVERT = 9,
  ICMP_ROUTERSOLICIT = 10,
  ICMP_TIME_EXCEEDED = 11,
  ICMP_PARAMETERPROB = 12,
  ICMP_TIMESTAMP = 13,
  ICMP_TIMESTAMPREPLY = 14,
  ICMP_INFO_REQUEST = 15,
  ICMP_INFO_REPLY = 16,
  ICMP_ADDRESS = 17,
  ICMP_ADDRESSREPLY = 18,
};
constexpr unsigned NR_ICMP_TYPES = 18;

// Destination-unreachable codes.
enum : u8 {
  ICMP_NET_UNREACH = 0,
  ICMP_HOST_UNREACH = 1,
  ICMP_PROT_UNREACH = 2,
  ICMP_PORT_UNREACH = 3,
  ICMP_FRAG_NEEDED = 4,
  ICMP_SR_FAILED = 5,
  ICMP_NET_UNKNOWN = 6,
  ICMP_HOST_UNKNOWN = 7,
  ICMP_HOST_ISOLATED = 8,
  ICMP_NET_ANO = 9,
  ICMP_HOST_ANO = 10,
  ICMP_NET_UNR_TOS = 11,
  ICMP_HOST_UNR_TOS = 12,
  ICMP_PKT_FILTERED = 13,
  ICMP_PREC_VIOLATION = 14,
  ICMP_PREC_CUTOFF = 15,
};
constexpr u8 NR_ICMP_UNREACH = 15;
// Redirect and time-exceeded codes.
constexpr u8 ICMP_REDIR_NET = 0, ICMP_REDIR_HOST = 1, ICMP_REDIR_NETTOS = 2, ICMP_REDIR_HOSTTOS = 3;
constexpr u8 ICMP_EXC_TTL = 0, ICMP_EXC_FRAGTIME = 1;

// The socket error of a destination-unreachable code; `fatal` marks a hard
// error (it ends a connection attempt).
struct icmp_err_convert_entry {
  int errno_value;
  u8 fatal;
};
extern const icmp_err_convert_entry icmp_err_convert[NR_ICMP_UNREACH + 1];

// The parameters of one message being built: the offending or requesting
// packet and what of it is quoted, the header to send, the reply options.
struct icmp_bxm {
  skbuff *skb;
  int offset;
  int data_len;
  struct {
    icmphdr icmph;
    be32 times[3];  // timestamp replies
  } data;
  int head_len;
  ip_options_data replyopts;
};

// Sends an error or redirect about `skb` (which still carries its route)
// when the rules and rate limits allow; `info` is in network order.
void icmp_send(skbuff *skb, u8 type, u8 code, be32 info);
// Takes one token of the global bucket.
bool icmp_global_allow();
// The receive and error handlers of ICMP's protocol record.
int icmp_receive(skbuff *skb);
void icmp_error_receive(skbuff *skb, u32 info);
void icmp_reply(icmp_bxm *param, skbuff *skb);
void icmp_socket_deliver(skbuff *skb, u32 info);
void icmp_count_output(u8 type);
// Start-up: the per-namespace control sockets.
[[nodiscard]] int icmp_init();
[[nodiscard]] int icmp_sk_init(net_namespace *net);
// ICMP's protocol record, registered by inet_init.
extern const struct net_protocol icmp_protocol;
