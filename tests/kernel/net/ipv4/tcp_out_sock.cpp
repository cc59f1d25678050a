// The output self-tests' socket: a real tcp_sock set up by tcp_init_sock,
// with a family whose queue-transmit keeps what TCP sends.
#include "tcp_out_sock.h"

#include <veska/bottom_half.h>
#include <veska/inet_connection_sock.h>
#include <veska/inet.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net_namespace.h>
#include <veska/string.h>
#include <veska/tcp_cong.h>
#include <veska/tcp_output.h>
#include <veska/tcp_rcvqueue.h>
#include <veska/tcp_socket.h>
#include <veska/timer.h>

namespace {

tcp_out_sock *owner_of(const sock *sk) { return (tcp_out_sock *)sk->sk_user_data; }

int capture_xmit(sock *sk, skbuff *skb, flowi *) {
  tcp_out_sock *o = owner_of(sk);
  __skb_queue_tail(&o->sent, skb);
  return o->xmit_result;
}
void no_check(sock *, skbuff *) {}
int rebuild(sock *sk) { return owner_of(sk)->rebuild_result; }
void mtu_reduced(sock *sk) { owner_of(sk)->mtu_reduced++; }

constinit const inet_csk_af_ops capture_ops = {
    .queue_xmit = capture_xmit,
    .send_check = no_check,
    .rebuild_header = rebuild,
    .net_header_len = 20,
    .mtu_reduced = mtu_reduced,
};

// Timers fire into nothing here: a case reads what was armed, and the
// reference each armed timer holds is dropped as the real handlers would.
void timer_fired(unsigned long data) { sock_put((sock *)data); }

proto out_proto = {
    .memory_allocated = &tcp_memory_allocated,
    .memory_pressure = &tcp_memory_pressure,
    .sysctl_mem = (long *)sysctl_tcp_mem,
    .sysctl_wmem = sysctl_tcp_wmem,
    .sysctl_rmem = sysctl_tcp_rmem,
    .max_header = MAX_TCP_HEADER,
    .obj_size = sizeof(tcp_sock),
    .name = "TCPOUT",
};

}  // namespace

tcp_out_sock::tcp_out_sock() {
  skb_queue_head_init(&sent);
  sk = sk_alloc(&init_net, AF_INET, gfp_kernel, &out_proto, 1);
  if (!sk) return;
  sock_init_data(nullptr, sk);
  sk->sk_refcnt = 1;
  sk->sk_user_data = this;
  sk->sk_protocol = 6;
  tcp_init_sock(sk);
  inet_connection_sock *icsk = inet_csk(sk);
  icsk->icsk_af_ops = &capture_ops;
  setup_timer(&icsk->icsk_retransmit_timer, timer_fired, (unsigned long)sk);
  setup_timer(&icsk->icsk_delack_timer, timer_fired, (unsigned long)sk);
  inet_sock *inet = inet_sk(sk);
  inet->inet_saddr = in_aton("10.231.45.1");
  inet->inet_daddr = in_aton("10.231.45.2");
  inet->inet_sport = cpu_to_be16(41000);
  inet->inet_dport = cpu_to_be16(80);
  sk->sk_state = TCP_ESTABLISHED;
  sk->sk_rcvbuf = 87380;
  sk->sk_sndbuf = 1 << 20;
  sk->sk_gso_max_segs = 1;  // a device without segmentation offload
  tcp_sock *t = tcp_sk(sk);
  t->tcp_header_len = 20;
  t->rx_opt.mss_clamp = 1460;
  t->mss_cache = 1460;
  t->advmss = 1460;
  t->max_window = 65535;
  t->snd_una = t->snd_nxt = t->write_seq = t->pushed_seq = t->snd_up = t->snd_sml = 5001;
  t->rcv_nxt = t->rcv_wup = t->copied_seq = 9001;
  t->snd_wnd = 65535;
  t->rcv_wnd = 29200;
  t->rcv_ssthresh = 29200;
  t->window_clamp = 65535;
  t->snd_cwnd = 10;
  t->lsndtime = tcp_time_stamp();
  t->snd_cwnd_stamp = tcp_time_stamp();
  icsk->icsk_ack.rcv_mss = 1460;
  icsk->icsk_ack.ato = TCP_ATO_MIN;
  icsk->icsk_pmtu_cookie = 1500;
}

skbuff *tcp_out_sock::queue_data(unsigned len) {
  tcp_sock *t = tp();
  // Sized as the send calls size a buffer on this route (one MSS), so a
  // short one keeps room for more.
  int size = len > t->mss_cache ? (int)len : (int)t->mss_cache;
  skbuff *skb = tcp_alloc_send_buffer(sk, size, gfp_kernel, true);
  if (!skb) return nullptr;
  u8 *p = skb_put(skb, len);
  for (unsigned i = 0; i < len; i++) p[i] = (u8)i;
  skb->ip_summed = CHECKSUM_PARTIAL;
  tcp_queue_new_segment(sk, skb);
  TCP_SKB_CB(skb)->end_seq += len;
  t->write_seq += len;
  return skb;
}

skbuff *tcp_out_sock::nth(int i) const {
  skbuff *skb = skb_peek(&sent);
  while (skb && i-- > 0) skb = skb->next == (const skbuff *)&sent ? nullptr : skb->next;
  return skb;
}

void tcp_out_sock::drop_sent() {
  skbuff *skb;
  while ((skb = __skb_dequeue(&sent))) kfree_skb(skb);
}

tcp_out_sock::~tcp_out_sock() {
  if (!sk) return;
  // Nothing may send from here on, not even a throttled socket resumed by
  // the small-queue tasklet.
  sk->sk_state = TCP_CLOSE;
  inet_connection_sock *icsk = inet_csk(sk);
  sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
  sk_stop_timer(sk, &icsk->icsk_delack_timer);
  drop_sent();
  skbuff *skb;
  while ((skb = __skb_dequeue(&sk->sk_write_queue))) {
    sk->sk_wmem_queued -= (int)skb->truesize;
    sk->sk_forward_alloc += (int)skb->truesize;
    __kfree_skb(skb);
  }
  sk->sk_send_head = nullptr;
  if (sk->sk_forward_alloc > 0) __sk_mem_reclaim(sk, sk->sk_forward_alloc);
  {
    bh_guard g;
    tcp_sockets_allocated--;
  }
  if (icsk->icsk_ca_ops) tcp_ca_release(sk);
  sk_free(sk);
}
