// /init of the corked UDPv6 archive: datagrams gathered with MSG_MORE and
// UDP_CORK over ::1, a probe that sends nothing, a corked datagram past the
// IPv6 payload limit (refused, the pending data dropped) and one just
// inside it.
#include <vu/errno.h>
#include <vu/file.h>
#include <vu/fsops.h>
#include <vu/inet6.h>
#include <vu/inet_conf.h>
#include <vu/socket.h>
#include <vu/stdio.h>
#include <vu/string.h>
#include <vu/tap.h>

namespace {

constexpr int SOL_UDP = 17, UDP_CORK = 1, MSG_PROBE = 0x10, MSG_MORE = 0x8000;

// The receive buffer is larger than the biggest UDP payload, so take() cannot cut a datagram short
// and its result is the full length.
unsigned char out[70000], in[70000];

// Each case builds its own pair, so a datagram left queued by one case cannot be read by the next.
struct pair {
  int srv = -1, cli = -1;
  pair() {
    sockaddr_in6 a = {};
    a.family = AF_INET6;
    a.addr.b[15] = 1;
    srv = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
    cli = (int)sys_socket(AF_INET6, SOCK_DGRAM, 0);
    int len = sizeof a;
    // The port is left 0, so bind picks a free one and getsockname writes it back into a before
    // the client connects to it.
    bool ok = sys_bind(srv, &a, sizeof a) == 0 && sys_getsockname(srv, &a, &len) == 0 &&
              sys_connect(cli, &a, sizeof a) == 0;
    TAP_EQ(ok, 1, "a UDPv6 pair over ::1");
  }
  ~pair() {
    sys_close(srv);
    sys_close(cli);
  }
  // MSG_DONTWAIT turns an empty queue into -EAGAIN instead of a wait, which lets a case prove that
  // nothing arrived.
  long take() { return sys_recv(srv, in, sizeof in, MSG_DONTWAIT); }
};

void msg_more() {
  pair p;
  TAP_EQ(sys_send(p.cli, "abc", 3, MSG_MORE), 3, "3 bytes with MSG_MORE");
  TAP_EQ(sys_send(p.cli, "defg", 4, MSG_MORE), 4, "4 more");
  TAP_EQ(p.take(), -EAGAIN, "nothing is sent while more is to come");
  TAP_EQ(sys_send(p.cli, "hi", 2, 0), 2, "the last 2 end the datagram");
  TAP_EQ(p.take(), 9, "one datagram of 9 bytes arrives");
  TAP_EQ(memcmp(in, "abcdefghi", 9), 0, "with the pieces in order");
  TAP_EQ(p.take(), -EAGAIN, "and nothing else");
}

void udp_cork() {
  pair p;
  int on = 1, off = 0;
  // The pattern repeats every 256 bytes and 1000 is no multiple of that, so swapped or shifted
  // pieces fail the memcmp. probe_and_limits compares against this buffer too, without filling it
  // itself.
  for (unsigned i = 0; i < sizeof out; i++) out[i] = (unsigned char)(i * 7 + 3);
  TAP_EQ(sys_setsockopt(p.cli, SOL_UDP, UDP_CORK, &on, sizeof on), 0, "UDP_CORK on");
  TAP_EQ(sys_send(p.cli, out, 1000, 0), 1000, "1000 bytes");
  TAP_EQ(sys_send(p.cli, out + 1000, 3000, 0), 3000, "3000 bytes");
  TAP_EQ(p.take(), -EAGAIN, "held while corked");
  TAP_EQ(sys_setsockopt(p.cli, SOL_UDP, UDP_CORK, &off, sizeof off), 0, "UDP_CORK off sends it");
  TAP_EQ(p.take(), 4000, "one 4000-byte datagram");
  TAP_EQ(memcmp(in, out, 4000), 0, "its bytes as sent");
}

void probe_and_limits() {
  pair p;
  TAP_EQ(sys_send(p.cli, "x", 1, MSG_PROBE), 1, "a probe reports its length");
  TAP_EQ(p.take(), -EAGAIN, "and sends nothing");
  // Corked past 65535 bytes of payload: refused, and what was pending goes.
  TAP_EQ(sys_send(p.cli, out, 40000, MSG_MORE), 40000, "40000 bytes corked");
  // 40000 + 30000 = 70000 is above 65535. Had the first 40000 stayed pending, the 4-byte send
  // below would arrive as 40004 bytes.
  TAP_EQ(sys_send(p.cli, out, 30000, MSG_MORE), -EMSGSIZE, "30000 more pass the payload limit");
  TAP_EQ(sys_send(p.cli, "tail", 4, 0), 4, "a later send");
  TAP_EQ(p.take(), 4, "arrives alone: the refused datagram was dropped");
  // Just inside the limit: many queued buffers make one datagram.
  TAP_EQ(sys_send(p.cli, out, 30000, MSG_MORE), 30000, "30000 bytes corked");
  // With the 8-byte UDP header this makes 65008 bytes, still within 65535. The two pieces are
  // neighbours in out, so one memcmp covers the seam.
  TAP_EQ(sys_send(p.cli, out + 30000, 35000, 0), 35000, "35000 more end it");
  TAP_EQ(p.take(), 65000, "a 65000-byte datagram arrives");
  TAP_EQ(memcmp(in, out, 65000), 0, "whole");
}

const tap_case cases[] = {
    {"MSG_MORE", msg_more},
    {"UDP_CORK", udp_cork},
    {"probe and payload limit", probe_and_limits},
};

}  // namespace

int main(int, char **, char **) {
  hold_std_descriptors("/", O_RDONLY);
  // The pairs use ::1, so lo has to be up before the cases run.
  TAP_EQ(if_set_up(0, "lo", true), 0, "lo is up");
  return tap_run_cases(cases);
}
