// /proc/net/tcp's lines for each kind of table entry, read through the
// file's own iterator: a listener on 0.0.0.0:22, a request waiting for the
// handshake's ACK (state 03, the SYN-ACK timer), the accepted connection
// and the time-wait socket it leaves (substate 06, timer kind 03).
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/inet.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/selftest.h>
#include <veska/seq_file.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/tcp.h>
#include <veska/tcp_socket.h>

#include "tcp_script.h"

namespace {

// The whole /proc/net/tcp text, through the file's own iterator.
int proc_tcp_text(char *out, size_t size) {
  static char page[8192];
  seq_file m = {};
  m.buf = page;
  m.size = sizeof page;
  tcp_iter_state st = {};
  st.family = AF_INET;
  m.private_ = &st;
  const seq_operations *ops = &tcp4_seq_afinfo.seq_ops;
  loff_t pos = 0;
  void *v = ops->start(&m, &pos);
  while (v) {
    ops->show(&m, v);
    v = ops->next(&m, v, &pos);
  }
  ops->stop(&m, v);
  size_t n = m.count < size - 1 ? m.count : size - 1;
  memcpy(out, page, n);
  out[n] = 0;
  return (int)n;
}

}  // namespace

// A listener, a request waiting for the handshake's ACK, the accepted
// connection and, after the close, its time-wait socket, as /proc/net/tcp
// shows them.
SELFTEST(tcp_proc, lines_of_a_listener_request_connection_and_time_wait) {
  tcp_script t("tcpc%d", 59, "10.231.59.1", "10.231.59.2");
  ASSERT_TRUE(t.ok());
  socket *ls = nullptr;
  ASSERT_TRUE(!sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &ls));
  sockaddr_in any = {};
  any.sin_family = AF_INET;
  any.sin_port = cpu_to_be16(22);
  EXPECT_EQ(kernel_bind(ls, (sockaddr *)&any, sizeof any), 0);
  EXPECT_EQ(kernel_listen(ls, 4), 0);
  static char text[8192];
  int n = proc_tcp_text(text, sizeof text);
  EXPECT_TRUE(n > 0 && n % TCP_SEQ_LINE == 0);
  EXPECT_TRUE(strstr(text, ": 00000000:0016 00000000:0000 0A ") != nullptr);

  tcp_seg syn;
  syn.sport = 40001;
  syn.dport = 22;
  syn.seq = 5000;
  syn.flags = SEG_SYN;
  t.inject(syn);
  ASSERT_TRUE(t.wait_segments(1, 5) >= 0);
  tcp_seg_view sa;
  ASSERT_TRUE(t.segment(0, &sa));
  EXPECT_EQ(sa.flags, SEG_SYN | SEG_ACK);
  n = proc_tcp_text(text, sizeof text);
  // The request: state 03, the SYN-ACK timer (kind 01), no timeout yet.
  const char *req = strstr(text, ": 0AE73B01:0016 0AE73B02:9C41 03 00000000:00000000 01:");
  EXPECT_TRUE(req != nullptr);
  if (req) EXPECT_EQ(memcmp(req + 54 + 8, " 00000000 ", 10), 0);

  t.clear();
  tcp_seg ack;
  ack.sport = 40001;
  ack.dport = 22;
  ack.seq = 5001;
  ack.ack = sa.seq + 1;
  ack.flags = SEG_ACK;
  t.inject(ack);
  socket *cs = nullptr;
  EXPECT_EQ(kernel_accept(ls, &cs, O_NONBLOCK), 0);
  if (cs) {
    n = proc_tcp_text(text, sizeof text);
    EXPECT_TRUE(strstr(text, ": 0AE73B01:0016 0AE73B02:9C41 01 ") != nullptr);
    sock *child = cs->sk;
    bool have_tw = child->sk_prot->twsk_prot != nullptr;
    sock_release(cs);  // FIN
    ASSERT_TRUE(t.wait_segments(1, 5) >= 0);
    tcp_seg_view fin;
    t.last(&fin);
    EXPECT_TRUE(fin.flags & SEG_FIN);
    if (have_tw) {
      tcp_seg finack;
      finack.sport = 40001;
      finack.dport = 22;
      finack.seq = 5001;
      finack.ack = fin.seq + 1;
      finack.flags = SEG_FIN | SEG_ACK;
      t.inject(finack);
      n = proc_tcp_text(text, sizeof text);
      // Time-wait: substate 06, the time-wait timer (kind 03).
      EXPECT_TRUE(strstr(text, ": 0AE73B01:0016 0AE73B02:9C41 06 00000000:00000000 03:") != nullptr);
    }
  }
  sock_release(ls);
}
