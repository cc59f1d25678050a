// The self-test address family 40 (see sock_test_family.h).
#include "sock_test_family.h"

#include <veska/errno.h>
#include <veska/net_namespace.h>
#include <veska/poll.h>
#include <veska/string.h>

long test_memory_allocated;
long test_sysctl_mem[3] = {16, 32, 64};
int test_memory_pressure;
s64 test_sockets_allocated;
int test_pressure_entered;

namespace {

int test_wmem[3] = {4096, 16384, 65536};
int test_rmem[3] = {4096, 16384, 65536};

void test_enter_pressure(sock *) {
  test_memory_pressure = 1;
  test_pressure_entered++;
}

int test_backlog_rcv(sock *sk, skbuff *skb) {
  test_sock *ts = test_sk(sk);
  if (ts->backlog_count < 16) ts->backlog_seen[ts->backlog_count] = (int)skb->mark;
  ts->backlog_count++;
  kfree_skb(skb);
  return 0;
}

int test_release(socket *so) {
  sock *sk = so->sk;
  if (!sk) return 0;
  test_sock *ts = test_sk(sk);
  if (ts->peer) {
    ts->peer->peer = nullptr;
    ts->peer = nullptr;
  }
  skb_queue_purge(&ts->accept_q);
  skb_queue_purge(&sk->sk_receive_queue);
  sock_orphan(sk);
  so->sk = nullptr;
  sock_put(sk);
  return 0;
}

int test_socketpair(socket *a, socket *b) {
  test_sk(a->sk)->peer = test_sk(b->sk);
  test_sk(b->sk)->peer = test_sk(a->sk);
  a->sk->sk_state = b->sk->sk_state = TCP_ESTABLISHED;
  return 0;
}

int test_getname(socket *so, sockaddr *addr, int *len, int peer) {
  test_sock *ts = test_sk(so->sk);
  if (peer && (!ts->peer || ts->peer_name_fails)) return -ENOTCONN;
  memset(addr, 0, 16);
  *(u16 *)addr = PF_TEST;
  *len = 16;
  return 0;
}

int test_listen(socket *so, int backlog) {
  so->sk->sk_max_ack_backlog = (u32)backlog;
  so->sk->sk_state = TCP_LISTEN;
  return 0;
}

int test_accept(socket *so, socket *newsock, int) {
  if (so->sk->sk_state != TCP_LISTEN) return -EINVAL;
  socket *child;
  int err = sock_create_kern(&init_net, PF_TEST, so->type, 0, &child);
  if (err) return err;
  // The accepted record moves over to the new socket.
  sock *sk = child->sk;
  child->sk = nullptr;
  sock_graft(sk, newsock);
  sk->sk_type = (u16)newsock->type;
  test_sk(sk)->peer = test_sk(so->sk);
  test_sk(sk)->peer_name_fails = test_sk(so->sk)->peer_name_fails;
  sk->sk_state = TCP_ESTABLISHED;
  sock_release(child);
  return 0;
}

int test_ioctl(socket *, unsigned int, unsigned long) { return -ENOIOCTLCMD; }

int test_shutdown(socket *so, int how) {
  if (how < 0 || how > 2) return -EINVAL;
  so->sk->sk_shutdown |= (u32)(how + 1);
  return 0;
}

int test_sendmsg(socket *so, sock_msg *m, size_t len) {
  sock *sk = so->sk;
  test_sock *peer = test_sk(sk)->peer;
  if (!peer) return -ENOTCONN;
  int err;
  skbuff *skb = sock_alloc_send_skb(sk, len, m->msg_flags & MSG_DONTWAIT, &err);
  if (!skb) return err;
  if (copy_from_iter(skb_put(skb, (unsigned)len), len, &m->msg_iter) != len) {
    kfree_skb(skb);
    return -EFAULT;
  }
  skb_orphan(skb);
  err = sock_queue_rcv_skb(&peer->sk, skb);
  if (err) {
    kfree_skb(skb);
    return err;
  }
  return (int)len;
}

int test_recvmsg(socket *so, sock_msg *m, size_t len, int flags) {
  sock *sk = so->sk;
  int err;
  skbuff *skb = skb_recv_datagram(sk, (unsigned)flags, flags & (int)MSG_DONTWAIT, &err);
  if (!skb) return err;
  size_t copied = skb->len < len ? skb->len : len;
  if (copied < skb->len) m->msg_flags |= MSG_TRUNC;
  err = skb_copy_datagram_msg(skb, 0, m, (int)copied);
  __sock_recv_ts_and_drops(m, sk, skb);
  skb_free_datagram(sk, skb);
  return err ? err : (int)copied;
}

const sock_family_ops test_ops = {
    .family = PF_TEST,
    .owner = nullptr,
    .release = test_release,
    .bind = sock_no_bind,
    .connect = sock_no_connect,
    .socketpair = test_socketpair,
    .accept = test_accept,
    .getname = test_getname,
    .poll = datagram_poll,
    .ioctl = test_ioctl,
    .listen = test_listen,
    .shutdown = test_shutdown,
    .setsockopt = sock_no_setsockopt,
    .getsockopt = sock_no_getsockopt,
    .sendmsg = test_sendmsg,
    .recvmsg = test_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = nullptr,
    .splice_read = nullptr,
    .set_peek_off = nullptr,
};

int test_create(net_namespace *net, socket *so, int, int kern) {
  sock *sk = sk_alloc(net, PF_TEST, GFP_KERNEL, &test_proto, kern);
  if (!sk) return -ENOMEM;
  so->ops = &test_ops;
  sock_init_data(so, sk);
  sk->sk_backlog_rcv = test_backlog_rcv;
  skb_queue_head_init(&test_sk(sk)->accept_q);
  return 0;
}

const sock_family test_family = {.family = PF_TEST, .create = test_create, .owner = nullptr};
bool registered;

}  // namespace

proto test_proto = {
    .backlog_rcv = test_backlog_rcv,
    .enter_memory_pressure = test_enter_pressure,
    .memory_allocated = &test_memory_allocated,
    .sockets_allocated = &test_sockets_allocated,
    .memory_pressure = &test_memory_pressure,
    .sysctl_mem = test_sysctl_mem,
    .sysctl_wmem = test_wmem,
    .sysctl_rmem = test_rmem,
    .obj_size = sizeof(test_sock),
    .name = "TESTSOCK",
};

int test_family_ensure() {
  if (registered) return 0;
  int err = proto_register(&test_proto, 0);
  if (err) return err;
  err = sock_register(&test_family);
  if (err) {
    proto_unregister(&test_proto);
    return err;
  }
  registered = true;
  return 0;
}

socket *test_socket(int type) {
  socket *s;
  if (test_family_ensure() || sock_create_kern(&init_net, PF_TEST, type, 0, &s)) return nullptr;
  return s;
}
