// TCP's send buffers: the linear room of a new buffer is exactly the size
// asked (rounded to a word), whatever the allocator rounded the area up
// to, and the send call fills no more of it than that.
#include <mips/thread_info.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>
#include <veska/tcp_socket.h>
#include <veska/uio.h>

#include "tcp_out_sock.h"

SELFTEST(tcp_output, send_buffers_hold_exactly_the_size_asked) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  static const int sizes[] = {0, 1, 5, 100, 1447, 1448, 1552, 2001, 3600};
  bool slack_seen = false;
  for (int size : sizes) {
    skbuff *skb = tcp_alloc_send_buffer(o.sk, size, gfp_kernel, true);
    ASSERT_TRUE(skb);
    int want = (size + 3) & ~3;
    EXPECT_EQ(skb_headroom(skb), MAX_TCP_HEADER);
    EXPECT_EQ(skb_availroom(skb), want);
    slack_seen |= skb_tailroom(skb) > want;
    (void)skb_put(skb, (unsigned)want);
    EXPECT_EQ(skb_availroom(skb), 0);
    // A clone shares the area and has no room to fill.
    skbuff *c = skb_clone(skb, gfp_kernel);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->reserved_tailroom, 0u);
    kfree_skb(c);
    // The write queue owns it now, and frees it with the socket.
    tcp_queue_new_segment(o.sk, skb);
  }
  // The allocator did round up somewhere: the reserve is what hid it.
  EXPECT_TRUE(slack_seen);
}

SELFTEST(tcp_output, send_call_fills_the_linear_room_only_to_its_size) {
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  sock *sk = o.sk;
  // A route that gathers, offloads checksums and segments: new buffers get
  // a small linear part and the rest goes to page fragments.
  sk->sk_gso_type = SKB_GSO_TCPV4;
  sk->sk_route_caps = NETIF_F_SG | NETIF_F_HW_CSUM | ((u64)SKB_GSO_TCPV4 << 16);
  sk->sk_gso_max_size = 65536;
  sk->sk_gso_max_segs = 64;
  static u8 data[3000];
  for (unsigned i = 0; i < sizeof data; i++) data[i] = (u8)(i * 7);
  sock_msg m{};
  m.msg_flags = MSG_DONTWAIT | MSG_MORE;  // corked: the buffer stays as built
  kvec v{data, sizeof data};
  int r;
  {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    iov_iter_kvec(&m.msg_iter, WRITE | ITER_KVEC, &v, 1, sizeof data);
    r = tcp_sendmsg(sk, &m, sizeof data);
  }
  EXPECT_EQ(r, (int)sizeof data);
  // The first buffer holds a size goal's worth: its linear part is the
  // size the buffer was made for (the segmenting route's 1552 bytes), not
  // what the allocator's rounding left; every buffer keeps to it.
  skbuff *skb = skb_peek(&sk->sk_write_queue);
  ASSERT_TRUE(skb);
  EXPECT_TRUE(skb->len > 1552);
  EXPECT_EQ(skb_headlen(skb), 1552u);
  EXPECT_TRUE(skb_shinfo(skb)->nr_frags >= 1);
  // And the stream is all there, in order.
  static u8 back[sizeof data];
  unsigned got = 0;
  for (; skb && skb != (skbuff *)&sk->sk_write_queue && got + skb->len <= sizeof back; skb = skb->next) {
    EXPECT_TRUE(skb_headlen(skb) <= 1552);
    EXPECT_EQ(skb_copy_bits(skb, 0, back + got, (int)skb->len), 0);
    got += skb->len;
  }
  EXPECT_EQ(got, (unsigned)sizeof data);
  EXPECT_EQ(memcmp(back, data, sizeof data), 0);
}
