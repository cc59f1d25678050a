// Local sockets, the parts a program cannot reach: the automatic-name
// counter at its wrap, the record limit of twice the file maximum, the
// collector's throttle at 16000 socket files in flight and its
// consistency after every case, path-only handles of socket nodes, the
// per-user in-flight count, a socket both reachable and queued in garbage,
// a positioned splice and page sends appended to the peer's tail buffer.
#include <veska/af_unix.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/mm.h>
#include <veska/net.h>
#include <veska/pipe.h>
#include <veska/selftest.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "vfs_test.h"

namespace {

// The collector's invariants: every socket on the in-flight list has a
// count between 1 and its file's, and nothing is left between collections.
bool unix_gc_consistent() {
  if (unix_gc_running || !list_empty(&unix_gc_candidates)) return false;
  unsigned total = 0;
  unix_sock *u;
  list_for_each_entry(u, &unix_inflight_list, link) {
    if (u->inflight < 1 || !u->sk.sk_socket || !u->sk.sk_socket->filp) return false;
    if (u->inflight > u->sk.sk_socket->filp->f_count) return false;
    total += (unsigned)u->inflight;
  }
  return total == unix_inflight_total;
}

// Sends fds[0..n) with one byte over the socket descriptor fd.
long send_rights(int fd, const int *fds, int n) {
  alignas(4) u8 ctl[64];
  cmsghdr h = {CMSG_LEN((u32)(4 * n)), SOL_SOCKET, SCM_RIGHTS};
  memcpy(ctl, &h, sizeof h);
  memcpy(ctl + sizeof h, fds, 4 * (size_t)n);
  char byte = 'r';
  iovec iov = {U(&byte), 1};
  user_msghdr m = {0, 0, U(&iov), 1, U(ctl), CMSG_SPACE((u32)(4 * n)), 0};
  return sys_sendmsg(fd, U(&m), 0);
}

long recv_plain(int fd) {
  char b[8];
  return sys_recv(fd, U(b), sizeof b, MSG_DONTWAIT);
}

socket *socket_of_fd(int fd) {
  int err;
  socket *so = sockfd_lookup(fd, &err);
  if (so) fput(so->filp);  // the descriptor keeps it
  return so;
}

void close_fds(const int *fds, int n) {
  for (int i = 0; i < n; i++) (void)sys_close((unsigned)fds[i]);
  fput_flush_delayed();
}

}  // namespace

SELFTEST(unix, autobind_counter_wraps) {
  socket *a, *b;
  ASSERT_TRUE(sock_create(AF_UNIX, SOCK_DGRAM, 0, &a) == 0);
  ASSERT_TRUE(sock_create(AF_UNIX, SOCK_DGRAM, 0, &b) == 0);
  u32 saved = unix_autobind_next;
  unix_autobind_next = 0xfffff;
  EXPECT_EQ(unix_auto_bind(a), 0);
  EXPECT_EQ(unix_auto_bind(b), 0);
  unix_autobind_next = saved;
  unix_address *na = unix_sk(a->sk)->addr, *nb = unix_sk(b->sk)->addr;
  ASSERT_TRUE(na && nb);
  EXPECT_EQ(na->len, 8);
  EXPECT_EQ(memcmp(na->name->sun_path, "\0fffff", 6), 0);
  EXPECT_EQ(memcmp(nb->name->sun_path,
                   "\0"
                   "00000",
                   6),
            0);
  sock_release(a);
  sock_release(b);
  EXPECT_TRUE(unix_gc_consistent());
}

SELFTEST(unix, socket_count_limit) {
  int saved = unix_socket_count;
  unix_socket_count = (int)(2 * get_max_files());
  socket *so = nullptr;
  EXPECT_EQ(sock_create(AF_UNIX, SOCK_STREAM, 0, &so), -ENOMEM);
  EXPECT_EQ(unix_socket_count, (int)(2 * get_max_files()));
  unix_socket_count = (int)(2 * get_max_files()) - 1;
  EXPECT_EQ(sock_create(AF_UNIX, SOCK_STREAM, 0, &so), 0);
  if (so) sock_release(so);
  unix_socket_count = saved;
}

SELFTEST(unix, gc_throttle_at_16001) {
  kernel_buffers kb;
  int cyc[2], other[2];
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, U(cyc)) == 0);
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, U(other)) == 0);
  // A cycle: each end inside a message on the other; closing the
  // descriptors releases no socket, so nothing collects it yet.
  EXPECT_EQ(send_rights(cyc[0], &cyc[0], 1), 1);
  EXPECT_EQ(send_rights(cyc[1], &cyc[1], 1), 1);
  int live = unix_socket_count;
  close_fds(cyc, 2);
  EXPECT_EQ(unix_socket_count, live);
  EXPECT_EQ(unix_inflight_total, 2u);
  EXPECT_TRUE(unix_gc_consistent());
  // Stand-ins for other socket files in flight: one held socket counted as
  // passed many times, its file holding a reference for each, so the
  // collector's own checks see a consistent count.
  file *stand = socket_of_fd(other[1])->filp;
  uid_record *user = current_cred()->user;
  auto stand_in = [&](int n) {
    for (int i = 0; i < n; i++) unix_mark_inflight(user, get_file(stand));
    for (int i = 0; i < -n; i++) {
      unix_unmark_inflight(user, stand);
      fput(stand);
    }
  };
  stand_in(UNIX_GC_THROTTLE - 2);
  EXPECT_EQ(sys_send(other[0], U("a"), 1, 0), 1);
  fput_flush_delayed();
  EXPECT_EQ(unix_socket_count, live);
  stand_in(1);
  EXPECT_EQ(sys_send(other[0], U("b"), 1, 0), 1);
  stand_in(-(int)(UNIX_GC_THROTTLE - 1));
  fput_flush_delayed();
  EXPECT_EQ(unix_socket_count, live - 2);
  EXPECT_EQ(unix_inflight_total, 0u);
  EXPECT_TRUE(unix_gc_consistent());
  close_fds(other, 2);
}

SELFTEST(unix, path_handle_is_no_socket) {
  kernel_buffers kb;
  vfs_scratch s("unix_path");
  ASSERT_TRUE(s.ok);
  const char *name = s.p("node");
  int fd = (int)sys_socket(AF_UNIX, SOCK_STREAM, 0);
  alignas(4) sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  strscpy(a.sun_path, name, sizeof a.sun_path);
  ASSERT_TRUE(sys_bind(fd, U(&a), (int)(2 + strlen(name) + 1)) == 0);
  int pfd = (int)sys_open(U(name), O_PATH, 0);
  ASSERT_TRUE(pfd >= 0);
  file *pf = fget_raw((unsigned)pfd);
  ASSERT_TRUE(pf != nullptr);
  EXPECT_TRUE(unix_socket_of_file(pf) == nullptr);
  file *sf = fget_raw((unsigned)fd);
  EXPECT_TRUE(unix_socket_of_file(sf) == socket_of_fd(fd)->sk);
  fput(sf);
  fput(pf);
  int pair[2];
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, U(pair)) == 0);
  uid_record *user = current_cred()->user;
  int before = user->unix_inflight;
  EXPECT_EQ(send_rights(pair[0], &pfd, 1), 1);
  EXPECT_EQ(unix_inflight_total, 0u);
  EXPECT_EQ(user->unix_inflight, before + 1);
  EXPECT_TRUE(unix_gc_consistent());
  int fds[] = {pair[0], pair[1], pfd, fd};
  close_fds(fds, 4);
  EXPECT_EQ(user->unix_inflight, before);
  (void)sys_unlink(U(name));
  (void)sys_rmdir(U(s.base));
}

SELFTEST(unix, per_user_inflight_count) {
  kernel_buffers kb;
  int pair[2], p[2];
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_DGRAM, 0, U(pair)) == 0);
  ASSERT_TRUE(sys_pipe2(U(p), 0) == 0);
  uid_record *user = current_cred()->user;
  int before = user->unix_inflight;
  EXPECT_EQ(send_rights(pair[0], p, 2), 1);
  EXPECT_EQ(user->unix_inflight, before + 2);
  // Received without room for descriptors: they are closed, the count falls.
  EXPECT_EQ(recv_plain(pair[1]), 1);
  EXPECT_EQ(user->unix_inflight, before);
  EXPECT_EQ(send_rights(pair[0], &pair[0], 1), 1);
  EXPECT_EQ(user->unix_inflight, before + 1);
  EXPECT_EQ(unix_inflight_total, 1u);
  EXPECT_TRUE(unix_gc_consistent());
  // A message freed unread returns its count.
  int fds[] = {pair[1], pair[0], p[0], p[1]};
  close_fds(fds, 4);
  EXPECT_EQ(user->unix_inflight, before);
  EXPECT_EQ(unix_inflight_total, 0u);
  EXPECT_TRUE(unix_gc_consistent());
}

SELFTEST(unix, positioned_splice_and_tail_append) {
  kernel_buffers kb;
  int pair[2];
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_STREAM, 0, U(pair)) == 0);
  socket *a = socket_of_fd(pair[0]), *b = socket_of_fd(pair[1]);
  loff_t pos = 5;
  EXPECT_EQ(unix_stream_splice(b, &pos, nullptr, 16, 0), -ESPIPE);
  page *pg = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(pg != nullptr);
  memset(page_address(pg), 'p', 4096);
  EXPECT_EQ(unix_stream_send_page(a, pg, 0, 100, 0), 100);
  EXPECT_EQ(unix_stream_send_page(a, pg, 100, 200, 0), 200);
  EXPECT_EQ(skb_queue_len(&b->sk->sk_receive_queue), 1u);
  EXPECT_EQ(unix_inq_len(b->sk), 300);
  __free_page(pg);  // the buffer held its own reference until the read
  static char got[400];
  EXPECT_EQ(sys_recv(pair[1], U(got), sizeof got, MSG_DONTWAIT), 300);
  EXPECT_EQ(got[0], 'p');
  EXPECT_EQ(got[299], 'p');
  EXPECT_EQ(unix_outq_len(a->sk), 0);
  close_fds(pair, 2);
  EXPECT_TRUE(unix_gc_consistent());
}

// A socket both in a held pair's queue and in garbage (a queue holding its
// own socket): collecting the garbage gives back only the garbage's share.
SELFTEST(unix, reachable_socket_queued_in_garbage) {
  kernel_buffers kb;
  int p[2], q[2];
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_SEQPACKET, 0, U(p)) == 0);
  ASSERT_TRUE(sys_socketpair(AF_UNIX, SOCK_SEQPACKET, 0, U(q)) == 0);
  int l = (int)sys_socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_TRUE(l >= 0);
  unix_sock *lu = unix_sk(socket_of_fd(l)->sk);
  EXPECT_EQ(send_rights(p[0], &l, 1), 1);
  int two[2] = {l, q[0]};
  EXPECT_EQ(send_rights(q[1], two, 2), 1);
  int live = unix_socket_count;
  int garbage[] = {l, q[0], q[1]};
  close_fds(garbage, 3);
  fput_flush_delayed();  // what the collection released
  // q[1]'s release collected q[0] and its message; the pair's copy of the
  // stream socket is all that is left in flight.
  EXPECT_EQ(unix_socket_count, live - 2);
  EXPECT_EQ(lu->inflight, 1);
  EXPECT_EQ(unix_inflight_total, 1u);
  EXPECT_TRUE(unix_gc_consistent());
  close_fds(p, 2);
  fput_flush_delayed();
  EXPECT_EQ(unix_socket_count, live - 5);
  EXPECT_EQ(unix_inflight_total, 0u);
  EXPECT_TRUE(unix_gc_consistent());
}
