// TCP over IPv4 against a scripted peer: a new socket's initial state,
// what a segment to a closed port is answered with (and which segments get
// no answer), close from LISTEN and SYN-SENT freeing only automatic ports,
// connect() to a multicast address, a SYN to a broadcast address on a
// listening port, ICMP errors about a connection being set up (the hard
// errors, an out-of-window quote, fragmentation needed while the user
// holds the socket), the backlog limit of a socket its user holds, and
// the prequeue of a socket whose reader waits.
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet_hashtables.h>
#include <veska/inet_sock.h>
#include <veska/ip.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/route.h>
#include <veska/sched.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_ipv4.h>
#include <veska/tcp_output.h>

#include "tcp_script.h"
#include "tcp_test_sock.h"

namespace {

// Puts a socket into a chosen TCP state, feeds it one input at a time, and checks what changed in
// the socket and what went out on the wire. Most tests pair a tcp_script, which injects the peer's
// segments and captures this host's, with a tcp_test_sock taken to its state by bind, listen or an
// enter_ call. ICMP input skips the device: icmp_about_segment builds the message and deliver_icmp
// hands it straight to TCP's error handler. Whether the test holds the socket lock during delivery
// decides between immediate and deferred handling, so the order of lock_sock, delivery and
// release_sock matters in the later tests.
constexpr const char *LOCAL = "10.231.47.1", *PEER = "10.231.47.2", *BCAST = "10.231.47.255";
constexpr u8 NET_ID = 47;
constexpr u16 PEER_PORT = 40000;

// An ICMP message from the peer quoting a segment this host sent from
// `sport` to the peer's PEER_PORT with sequence `seq`; the data starts at
// the quoted header, as ICMP hands it to TCP.
skbuff *icmp_about_segment(tcp_script &t, u8 type, u8 code, u16 sport, u32 seq, u16 mtu = 0) {
  // The 32 bytes of headroom plus 20 + 8 + 20 + 8 bytes of headers come to 88, so 256 leaves room
  // for every skb_put below.
  skbuff *skb = alloc_skb(256, GFP_KERNEL);
  if (!skb) return nullptr;
  skb_reserve(skb, 32);
  skb->dev = t.dev.dev;
  skb->input_ifindex = t.dev.dev->ifindex;
  skb_reset_network_header(skb);
  iphdr *outer = (iphdr *)skb_put(skb, 20);
  *outer = iphdr{};
  // Version 4 and a header of five 32-bit words, which matches the 20 bytes just reserved. Total
  // length and checksum stay zero, since the message goes straight to TCP's handler and not
  // through IP receive.
  outer->version_ihl = 0x45;
  outer->ttl = 64;
  outer->protocol = IPPROTO_ICMP;
  outer->saddr = t.peer;
  outer->daddr = t.local;
  // The offset counts from the current data pointer, so this has to happen while the data still
  // starts at the outer header, before the pull at the end.
  skb_set_transport_header(skb, 20);
  icmphdr *ih = (icmphdr *)skb_put(skb, 8);
  *ih = icmphdr{};
  ih->type = type;
  ih->code = code;
  // The wire field is big-endian, while the same MTU goes to the handler in host order as a
  // separate argument. A caller testing frag-needed passes the number in both places.
  ih->un.frag.mtu = cpu_to_be16(mtu);
  iphdr *quoted = (iphdr *)skb_put(skb, 20);
  *quoted = iphdr{};
  quoted->version_ihl = 0x45;
  quoted->ttl = 64;
  quoted->protocol = IPPROTO_TCP;
  // The quoted packet is one this host sent, so its addresses are the reverse of the outer
  // header's. The handler finds the socket from these and the ports below.
  quoted->saddr = t.local;
  quoted->daddr = t.peer;
  // Only the first 8 bytes of the TCP header are quoted, the amount ICMP guarantees: two ports and
  // the sequence number. Nothing after them exists in the buffer.
  u8 *th = (u8 *)skb_put(skb, 8);
  be16 ports[2] = {cpu_to_be16(sport), cpu_to_be16(PEER_PORT)};
  memcpy(th, ports, 4);
  be32 s = cpu_to_be32(seq);
  memcpy(th + 4, &s, 4);
  // Drops the outer IP header and the ICMP header, 20 + 8 bytes, from the data. The network and
  // transport header marks still point at them, so type and code remain readable.
  skb_pull(skb, 28);
  return skb;
}

// ICMP delivers the frag-needed MTU in host order, other information as
// the header's word.
void deliver_icmp(skbuff *skb, u32 info) {
  {
    // The handler normally runs in the receive softirq, so bottom halves are off around it. The
    // inner block ends that before the message is freed.
    bh_guard g;
    tcp_v4_icmp_error(skb, info);
  }
  kfree_skb(skb);
}

}  // namespace

// The inner block closes the socket before the last check, so the allocation count is compared
// once more after the socket is gone.
SELFTEST(tcp_ipv4, a_new_socket_starts_closed_with_the_initial_values) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  s64 before = tcp_sockets_allocated;
  {
    tcp_test_sock s;
    ASSERT_TRUE(s.open() == 0);
    sock *sk = s.sk();
    tcp_sock *tp = tcp_sk(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    // 536 is the IPv4 default segment size: a 576-byte datagram less 20 bytes of IP header and 20
    // of TCP header.
    EXPECT_EQ(tp->mss_cache, 536u);
    EXPECT_EQ(tp->snd_cwnd, 10u);
    // The timeout is in ticks of 10 ms, so 100 is one second. The mean deviation checked below is
    // the same second in microseconds.
    EXPECT_EQ(inet_csk(sk)->icsk_rto, 100u);
    // The largest value stands for no threshold yet, which keeps a new connection in slow start
    // until something lowers it.
    EXPECT_EQ(tp->snd_ssthresh, 0x7FFFFFFFu);
    EXPECT_EQ(tp->mdev_us, 1000000u);
    // All ones is larger than a real sample, so the first measured RTT becomes the minimum.
    EXPECT_EQ(tp->rtt_min[0].rtt, 0xFFFFFFFFu);
    EXPECT_EQ(tp->snd_cwnd_clamp, 0xFFFFFFFFu);
    EXPECT_EQ(tp->reordering, (u32)sysctl_tcp_reordering);
    EXPECT_EQ(sk->sk_sndbuf, sysctl_tcp_wmem[1]);
    EXPECT_EQ(sk->sk_rcvbuf, sysctl_tcp_rmem[1]);
    EXPECT_TRUE(sock_flag(sk, SOCK_USE_WRITE_QUEUE));
    EXPECT_TRUE(inet_csk(sk)->icsk_af_ops == &ipv4_specific);
    EXPECT_EQ(tcp_sockets_allocated, before + 1);
  }
  EXPECT_EQ(tcp_sockets_allocated, before);
}

// A segment without ACK is answered by RST+ACK with sequence 0, acknowledging all the sequence
// space it used; one with ACK by a bare RST whose sequence is the segment's own acknowledgement
// number. A reset, a broadcast or a malformed segment gets silence.
SELFTEST(tcp_ipv4, segments_to_a_closed_port_get_the_reset_rules) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  struct row {
    const char *what;
    u8 flags;
    u32 seq, ack;
    unsigned len;
    // In 32-bit words; rows that don't test the offset use -1. Four words are 16 bytes, below the
    // 20-byte minimum, and 15 words are 60 bytes, more than the bare segment holds.
    int doff;
    bool bad_csum;
    // The link-level class, kept apart from the IP address: a frame broadcast on the link is not
    // answered even when its IP destination is this host.
    u8 packet_class;
    const char *daddr;  // null: the local address
    bool answered;
    u8 rflags;
    u32 rseq, rack;
  };
  // SYN and FIN each use one sequence number and data one per byte. The SYN+FIN row starts at 5
  // with 3 bytes, so its reset acknowledges 5 + 1 + 1 + 3 = 10.
  static const row rows[] = {
      {"SYN", SEG_SYN, 1000, 0, 0, -1, false, PACKET_HOST, nullptr, true, SEG_RST | SEG_ACK, 0, 1001},
      {"ACK", SEG_ACK, 1000, 777, 0, -1, false, PACKET_HOST, nullptr, true, SEG_RST, 777, 0},
      {"data", SEG_PSH, 1000, 0, 10, -1, false, PACKET_HOST, nullptr, true, SEG_RST | SEG_ACK, 0, 1010},
      {"SYN+FIN with data", SEG_SYN | SEG_FIN, 5, 0, 3, -1, false, PACKET_HOST, nullptr, true, SEG_RST | SEG_ACK, 0,
       10},
      {"RST", SEG_RST, 1000, 0, 0, -1, false, PACKET_HOST, nullptr, false, 0, 0, 0},
      {"RST+ACK", SEG_RST | SEG_ACK, 1000, 5, 0, -1, false, PACKET_HOST, nullptr, false, 0, 0, 0},
      {"routed as broadcast", SEG_SYN, 1000, 0, 0, -1, false, PACKET_HOST, BCAST, false, 0, 0, 0},
      {"link broadcast", SEG_SYN, 1000, 0, 0, -1, false, PACKET_BROADCAST, nullptr, false, 0, 0, 0},
      {"data offset 4", SEG_SYN, 1000, 0, 0, 4, false, PACKET_HOST, nullptr, false, 0, 0, 0},
      {"data offset past the packet", SEG_SYN, 1000, 0, 0, 15, false, PACKET_HOST, nullptr, false, 0, 0, 0},
      {"bad checksum", SEG_SYN, 1000, 0, 0, -1, true, PACKET_HOST, nullptr, false, 0, 0, 0},
      {"bad checksum, long", SEG_ACK, 1000, 3, 200, -1, true, PACKET_HOST, nullptr, false, 0, 0, 0},
  };
  for (const row &r : rows) {
    // Empties the capture, so the counts below belong to this row alone.
    t.clear();
    tcp_seg s;
    if (r.daddr) s.daddr = in_aton(r.daddr);
    s.sport = PEER_PORT;
    s.dport = 9;
    s.seq = r.seq;
    s.ack = r.ack;
    s.flags = r.flags;
    s.len = r.len;
    s.doff = r.doff;
    s.bad_csum = r.bad_csum;
    s.packet_class = r.packet_class;
    t.inject(s);
    tcp_test_row row_note(__st, r.what);
    if (!r.answered) {
      // The count is read straight after the injection, as in the answered rows, where the reset
      // has to be captured by the time inject() returns.
      EXPECT_EQ(t.segments(), 0);
      continue;
    }
    tcp_seg_view v;
    ASSERT_TRUE(t.segments() == 1 && t.last(&v));
    EXPECT_EQ(v.flags, r.rflags);
    EXPECT_EQ(v.seq, r.rseq);
    EXPECT_EQ(v.ack, r.rack);
    EXPECT_EQ(v.sport, 9);
    EXPECT_EQ(v.dport, PEER_PORT);
    EXPECT_EQ(v.daddr.raw, t.peer.raw);
    // The view gives the header length in bytes, unlike the words of the row's doff: 20 means the
    // reset carries no options.
    EXPECT_EQ(v.doff, 20);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(v.window, 0);
    EXPECT_TRUE(v.csum_ok);
  }
}

// Pass 0 lets listen pick a port and pass 1 binds one first. Leaving LISTEN unhashes the socket in
// both, but the bind bucket is given back only in pass 0; a port the user asked for stays with the
// socket.
SELFTEST(tcp_ipv4, closing_from_listen_frees_only_an_automatic_port) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  for (int pass = 0; pass < 2; pass++) {
    const bool explicit_port = pass == 1;
    tcp_test_sock s;
    ASSERT_TRUE(s.open() == 0);
    sock *sk = s.sk();
    if (explicit_port) ASSERT_TRUE(s.bind(LOCAL, 47011) == 0);
    ASSERT_TRUE(kernel_listen(s.so, 4) == 0);
    EXPECT_EQ(sk->sk_state, TCP_LISTEN);
    EXPECT_FALSE(sk_nulls_unhashed(sk));
    EXPECT_TRUE(inet_csk(sk)->icsk_bind_hash != nullptr);
    EXPECT_NE(sk->sk_num, 0);
    // The test changes the state itself, without closing the socket, so that the sock can still be
    // examined. It holds the socket lock around the change.
    lock_sock(sk);
    tcp_set_state(sk, TCP_CLOSE);
    release_sock(sk);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_TRUE(sk_nulls_unhashed(sk));
    EXPECT_EQ(inet_csk(sk)->icsk_bind_hash != nullptr, explicit_port);
  }
}

// The same rule from the connecting side. In pass 0 nothing binds the socket, so the port it holds
// in SYN-SENT comes from entering that state.
SELFTEST(tcp_ipv4, closing_from_syn_sent_frees_only_an_automatic_port) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  for (int pass = 0; pass < 2; pass++) {
    const bool explicit_port = pass == 1;
    tcp_test_sock s;
    ASSERT_TRUE(s.open() == 0);
    sock *sk = s.sk();
    if (explicit_port) ASSERT_TRUE(s.bind(LOCAL, 47012) == 0);
    ASSERT_TRUE(s.enter_syn_sent(PEER, PEER_PORT, 5000) == 0);
    EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
    EXPECT_FALSE(sk_nulls_unhashed(sk));
    EXPECT_TRUE(inet_csk(sk)->icsk_bind_hash != nullptr);
    lock_sock(sk);
    tcp_set_state(sk, TCP_CLOSE);
    release_sock(sk);
    EXPECT_TRUE(sk_nulls_unhashed(sk));
    EXPECT_EQ(inet_csk(sk)->icsk_bind_hash != nullptr, explicit_port);
  }
}

// A refused connect leaves the socket in TCP_CLOSE, which lets one socket serve all four attempts.
// The final count shows that none of them put a SYN on the wire.
SELFTEST(tcp_ipv4, connect_to_a_multicast_address_is_unreachable) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  sockaddr_in a = tcp_test_addr("224.1.2.3", 80);
  EXPECT_EQ(tcp_v4_connect(s.sk(), (sockaddr *)&a, sizeof a), -ENETUNREACH);
  EXPECT_EQ(s.sk()->sk_state, TCP_CLOSE);
  sockaddr_in b = tcp_test_addr(BCAST, 80);
  EXPECT_EQ(tcp_v4_connect(s.sk(), (sockaddr *)&b, sizeof b), -ENETUNREACH);
  // A short address or another family never reaches routing.
  EXPECT_EQ(tcp_v4_connect(s.sk(), (sockaddr *)&a, 15), -EINVAL);
  // Changed last, because the calls above reuse this address with AF_INET. The full length is
  // passed here, so that the family is the only thing wrong.
  a.sin_family = AF_INET6;
  EXPECT_EQ(tcp_v4_connect(s.sk(), (sockaddr *)&a, sizeof a), -EAFNOSUPPORT);
  EXPECT_EQ(t.segments(), 0);
}

// First the SYN takes the normal receive path, then a second copy goes directly to the listener's
// request handler with a broadcast route attached.
SELFTEST(tcp_ipv4, a_syn_to_a_broadcast_address_on_a_listening_port_is_ignored) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  // The wildcard address lets the listener match a packet sent to the broadcast address; bound to
  // LOCAL it would not be a match.
  ASSERT_TRUE(s.bind("0.0.0.0", 47013) == 0);
  ASSERT_TRUE(kernel_listen(s.so, 4) == 0);
  t.clear();
  tcp_seg syn;
  syn.daddr = in_aton(BCAST);
  syn.sport = PEER_PORT;
  syn.dport = 47013;
  syn.seq = 1000;
  syn.flags = SEG_SYN;
  t.inject(syn);
  EXPECT_EQ(t.segments(), 0);
  EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 0);
  // The listener itself refuses the route's kind before any request
  // handling, whichever path led there.
  skbuff *skb = tcp_seg_build(t.dev.dev, syn);
  ASSERT_TRUE(skb);
  ip_dst *brd = nullptr;
  {
    flow4 fl = {};
    fl.daddr = in_aton(BCAST);
    fl.saddr = t.local;
    brd = ip_route_output_key(&init_net, &fl);
  }
  // This half runs only if routing really yields a broadcast route. The skb then owns the route
  // reference and kfree_skb drops it; in the other branch the reference is released by hand.
  if (!IS_ERR(brd) && (brd->flags & RTCF_BROADCAST)) {
    skb_dst_set(skb, &brd->dst);
    // The direct call skips the receive path, so the TCP header's place, 20 bytes after the IP
    // header, is set here.
    skb_set_transport_header(skb, 20);
    EXPECT_EQ(tcp_v4_conn_request(s.sk(), skb), 0);
    EXPECT_EQ(inet_csk_reqsk_queue_len(s.sk()), 0);
    EXPECT_EQ(t.segments(), 0);
  } else if (!IS_ERR(brd)) {
    dst_release(&brd->dst);
  }
  kfree_skb(skb);
}

SELFTEST(tcp_ipv4, icmp_errors_about_a_syn_end_the_connect_attempt) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  struct row {
    const char *what;
    u8 type, code;
    // The SYN has sequence 5000 and uses one number, so SND.UNA is 5000 and SND.NXT 5001. An
    // offset of 2 quotes 5002, past the window, and -1 quotes 4999, before it; both must be
    // ignored.
    s32 seq_off;  // from the SYN's sequence
    int err;      // 0: nothing changes
  };
  static const row rows[] = {
      {"host unreachable", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0, EHOSTUNREACH},
      {"port unreachable", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0, ECONNREFUSED},
      {"network unreachable", ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 0, ENETUNREACH},
      {"time exceeded", ICMP_TIME_EXCEEDED, 0, 0, EHOSTUNREACH},
      {"parameter problem", ICMP_PARAMETERPROB, 0, 0, EPROTO},
      {"host unreachable, sequence past SND.NXT", ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 2, 0},
      {"port unreachable, sequence before SND.UNA", ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, -1, 0},
      {"source quench", ICMP_SOURCE_QUENCH, 0, 0, 0},
      {"code above 15", ICMP_DEST_UNREACH, 16, 0, 0},
  };
  // Raised before each bind, so the nine rows use 47101 to 47109 and the held socket 47110. The
  // port is also in the quoted header, which ties each message to its own socket.
  u16 port = 47100;
  for (const row &r : rows) {
    tcp_test_row row_note(__st, r.what);
    tcp_test_sock s;
    ASSERT_TRUE(s.open() == 0);
    ASSERT_TRUE(s.bind(LOCAL, ++port) == 0);
    ASSERT_TRUE(s.enter_syn_sent(PEER, PEER_PORT, 5000) == 0);
    sock *sk = s.sk();
    deliver_icmp(icmp_about_segment(t, r.type, r.code, port, 5000 + r.seq_off), 0);
    if (!r.err) {
      EXPECT_EQ(sk->sk_state, TCP_SYN_SENT);
      EXPECT_EQ(sk->sk_err, 0);
      EXPECT_EQ(sk->sk_err_soft, 0);
      continue;
    }
    // A hard error lands in sk_err, closes the socket and takes it out of the lookup table.
    EXPECT_EQ(sk->sk_err, r.err);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_TRUE(sk_nulls_unhashed(sk));
  }

  // While the user holds the socket, the error is only remembered.
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  ASSERT_TRUE(s.bind(LOCAL, ++port) == 0);
  ASSERT_TRUE(s.enter_syn_sent(PEER, PEER_PORT, 5000) == 0);
  lock_sock(s.sk());
  deliver_icmp(icmp_about_segment(t, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, port, 5000), 0);
  EXPECT_EQ(s.sk()->sk_state, TCP_SYN_SENT);
  EXPECT_EQ(s.sk()->sk_err, 0);
  // Only the soft error is set, so the attempt goes on although the same message ended it in the
  // first row.
  EXPECT_EQ(s.sk()->sk_err_soft, EHOSTUNREACH);
  release_sock(s.sk());
}

// Covers both ways a new path MTU reaches a connection: deferred through a flag and a reference
// while the socket is held, and directly when it is not.
SELFTEST(tcp_ipv4, fragmentation_needed_for_a_held_socket_waits_for_its_release) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  ASSERT_TRUE(s.bind(LOCAL, 47200) == 0);
  ASSERT_TRUE(s.enter_established(PEER, PEER_PORT, 5000, 9000) == 0);
  sock *sk = s.sk();
  tcp_sock *tp = tcp_sk(sk);
  // The baseline for the reference checks. The deferred work holds one reference, so that the
  // socket can't go away before it runs.
  int refs = sk->sk_refcnt;

  lock_sock(sk);
  deliver_icmp(icmp_about_segment(t, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 47200, 5000, 1200), 1200);
  EXPECT_EQ(tp->mtu_info, 1200u);
  EXPECT_TRUE(((tp->tsq_flags >> TCP_MTU_REDUCED_DEFERRED) & 1));
  EXPECT_EQ(sk->sk_refcnt, refs + 1);
  EXPECT_EQ(sk->sk_err_soft, 0);
  // A second error before the release takes no second reference.
  deliver_icmp(icmp_about_segment(t, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 47200, 5000, 1100), 1100);
  // The newer MTU overwrites the older, so the release acts on 1100 and not on 1200.
  EXPECT_EQ(tp->mtu_info, 1100u);
  EXPECT_EQ(sk->sk_refcnt, refs + 1);
  // Releasing the socket runs the deferred reduction, which clears the flag and gives the
  // reference back.
  release_sock(sk);
  EXPECT_FALSE(((tp->tsq_flags >> TCP_MTU_REDUCED_DEFERRED) & 1));
  EXPECT_EQ(sk->sk_refcnt, refs);

  // Not held: the reduction runs at once and takes no reference.
  deliver_icmp(icmp_about_segment(t, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 47200, 5000, 1000), 1000);
  EXPECT_FALSE(((tp->tsq_flags >> TCP_MTU_REDUCED_DEFERRED) & 1));
  EXPECT_EQ(sk->sk_refcnt, refs);
  EXPECT_EQ(tp->mtu_info, 1000u);
}

SELFTEST(tcp_ipv4, a_held_socket_backlog_drops_past_both_buffers) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  ASSERT_TRUE(s.bind(LOCAL, 47300) == 0);
  ASSERT_TRUE(s.enter_established(PEER, PEER_PORT, 5000, 9000) == 0);
  sock *sk = s.sk();
  // Together the two buffers allow 8000 bytes of backlog, little enough for 40 segments to pass
  // it.
  sk->sk_rcvbuf = 4000;
  sk->sk_sndbuf = 4000;
  int drops = sk->sk_drops;
  // With the socket held, injected segments can't be processed and go to the backlog.
  lock_sock(sk);
  tcp_seg d;
  d.sport = PEER_PORT;
  d.dport = 47300;
  d.ack = 5000;
  d.flags = SEG_ACK;
  d.len = 100;
  int queued = 0;
  for (int i = 0; i < 40; i++) {
    d.seq = 9000 + 100 * i;
    int before = sk->sk_backlog.len;
    t.inject(d);
    // An admitted segment makes the backlog longer and a refused one leaves it as it was, so this
    // counts admissions without knowing a buffer's size.
    if (sk->sk_backlog.len > before) queued++;
  }
  // Each buffer is admitted while the backlog is within rcvbuf + sndbuf.
  EXPECT_TRUE(queued > 0 && queued < 40);
  EXPECT_EQ(sk->sk_drops - drops, 40 - queued);
  // Taking off the last buffer gives the length at the moment it was admitted. The limit may thus
  // be passed by one buffer: if each counted 1000 bytes, the ninth would still enter at 8000 and
  // the total would end at 9000.
  EXPECT_TRUE(sk->sk_backlog.len - (int)sk->sk_backlog.tail->truesize <= sk->sk_rcvbuf + sk->sk_sndbuf);
  release_sock(sk);
  EXPECT_EQ(sk->sk_backlog.len, 0);
  EXPECT_TRUE(sk->sk_backlog.head == nullptr);
}

SELFTEST(tcp_ipv4, the_prequeue_holds_segments_for_a_waiting_reader) {
  if (!ipv4_stack_started()) SELFTEST_SKIP("the IPv4 stack is not started");
  tcp_script t("tv4%d", NET_ID, LOCAL, PEER);
  ASSERT_TRUE(t.ok());
  tcp_test_sock s;
  ASSERT_TRUE(s.open() == 0);
  ASSERT_TRUE(s.bind(LOCAL, 47400) == 0);
  ASSERT_TRUE(s.enter_established(PEER, PEER_PORT, 5000, 9000) == 0);
  sock *sk = s.sk();
  tcp_sock *tp = tcp_sk(sk);
  tcp_seg d;
  d.sport = PEER_PORT;
  d.dport = 47400;
  d.seq = 9000;
  d.ack = 5000;
  d.flags = SEG_ACK | SEG_PSH;
  d.len = 100;

  // Nobody waits in receive: the segment is processed at once.
  t.inject(d);
  EXPECT_EQ(skb_queue_len(&tp->ucopy.prequeue), 0u);
  // The first segment covers 9000 to 9099, so this is 9100 once it has been accepted. Later
  // sequence numbers are built on it.
  u32 next = tp->rcv_nxt;

  // A reader waits: data waits for it, and a delayed ACK is due.
  tp->ucopy.task = current;
  d.seq = next;
  t.inject(d);
  EXPECT_EQ(skb_queue_len(&tp->ucopy.prequeue), 1u);
  skbuff *first = skb_peek(&tp->ucopy.prequeue);
  ASSERT_TRUE(first);
  EXPECT_EQ(tp->ucopy.memory, (s32)first->truesize);
  EXPECT_TRUE(inet_csk(sk)->icsk_ack.pending & ICSK_ACK_TIMER);
  // Queued is not received: the sequence state moves only when the prequeue is processed.
  EXPECT_EQ(tp->rcv_nxt, next);
  // A bare ACK joins a queue that is not empty.
  tcp_seg a = d;
  a.seq = next + 100;
  a.len = 0;
  a.flags = SEG_ACK;
  t.inject(a);
  EXPECT_EQ(skb_queue_len(&tp->ucopy.prequeue), 2u);
  // Past the receive buffer the queue is processed here, in order.
  sk->sk_rcvbuf = 1;
  // Follows the held data directly. With next at 9100, the two data segments cover 9100 to 9299
  // and processing them in order brings rcv_nxt to 9300.
  d.seq = next + 100;
  t.inject(d);
  EXPECT_EQ(skb_queue_len(&tp->ucopy.prequeue), 0u);
  EXPECT_EQ(tp->ucopy.memory, 0);
  EXPECT_EQ(tp->rcv_nxt, next + 200);
  // With low latency asked for, nothing is held.
  sk->sk_rcvbuf = sysctl_tcp_rmem[1];
  // The setting is shared by all sockets, so the old value goes back right after the one injection
  // that needs it.
  int saved = sysctl_tcp_low_latency;
  sysctl_tcp_low_latency = 1;
  d.seq = next + 200;
  t.inject(d);
  sysctl_tcp_low_latency = saved;
  EXPECT_EQ(skb_queue_len(&tp->ucopy.prequeue), 0u);
  // The test's task no longer poses as a waiting reader when the socket is closed.
  tp->ucopy.task = nullptr;
}
