// Cost of sending one full-sized data segment in emulated instructions (the
// count register ticks once per two): from the write scheduler through the
// header and options to the family's queue-transmit, with timestamps on, on
// a socket whose family keeps the segment (freed, and its data taken as
// acknowledged, outside the measured part).
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <veska/tcp.h>
#include <veska/tcp_output.h>
#include <mips/mipsregs.h>

#include "bench_window.h"
#include "tcp_out_sock.h"

SELFTEST(tcp_output_bench, xmit_segment) {
  constexpr unsigned SEGS = 200, MSS = 1448;
  tcp_out_sock o;
  ASSERT_TRUE(o.ok());
  tcp_sock *tp = o.tp();
  tp->rx_opt.tstamp_ok = 1;
  tp->tcp_header_len = 32;
  tp->mss_cache = MSS;
  tp->nonagle = TCP_NAGLE_OFF;
  tp->snd_cwnd = 1000;
  tp->snd_wnd = 1u << 20;
  u32 ticks = 0;
  unsigned sent = 0;
  for (unsigned i = 0; i < SEGS; i++) {
    skbuff *skb = o.queue_data(MSS);
    if (!skb) break;
    {
      irq_save_guard g;
      selftest_bench_begin();
      u32 start = read_c0_count();
      tcp_push_queued(o.sk, MSS, TCP_NAGLE_OFF);
      ticks += read_c0_count() - start;
      selftest_bench_end();
    }
    if (o.count() != 1) break;
    sent++;
    o.drop_sent();
    // The peer acknowledges it.
    __skb_unlink(skb, &o.sk->sk_write_queue);
    if (tp->highest_sack == skb) tp->highest_sack = nullptr;
    o.sk->sk_wmem_queued -= (int)skb->truesize;
    o.sk->sk_forward_alloc += (int)skb->truesize;
    __kfree_skb(skb);
    tp->snd_una = tp->snd_nxt;
    tp->packets_out = 0;
  }
  EXPECT_EQ(sent, SEGS);
  if (sent) printk("tcp_xmit_segment %u instructions\n", ticks * 2 / sent);
}
