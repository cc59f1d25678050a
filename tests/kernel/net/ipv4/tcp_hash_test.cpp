#include "tcp_hash_test.h"

#include <veska/bottom_half.h>
#include <veska/jiffies.h>
#include <veska/sched.h>
#include <veska/inet_sock.h>
#include <veska/ipv4_sysctl.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/slab.h>
#include <veska/string.h>

namespace {

constexpr u32 TEST_SLOTS = 16;

tcp_hash_test fixture;
bool ready;

struct owner {
  socket so;
};

void tht_destroy(sock *sk) { fixture.destroyed++; }

int tht_disconnect(sock *sk, int flags) {
  fixture.disconnected++;
  sk->sk_state = TCP_CLOSE;
  inet_unhash(sk);
  if (inet_csk(sk)->icsk_bind_hash) inet_put_port(sk);
  return 0;
}

}  // namespace

be32 tht_ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

tcp_hash_test *tcp_hash_fixture() {
  if (ready) return &fixture;
  tcp_hash_test *f = &fixture;
  inet_hashinfo *h = &f->table;
  h->ehash = (hlist_nulls_head *)kzalloc(TEST_SLOTS * sizeof(hlist_nulls_head), GFP_KERNEL);
  h->bhash = (inet_bind_hashbucket *)kzalloc(TEST_SLOTS * sizeof(inet_bind_hashbucket), GFP_KERNEL);
  if (!h->ehash || !h->bhash) return nullptr;
  h->ehash_mask = TEST_SLOTS - 1;
  for (u32 i = 0; i < TEST_SLOTS; i++) INIT_HLIST_NULLS_HEAD(&h->ehash[i], i);
  h->bhash_size = TEST_SLOTS;
  h->bind_bucket_cachep = tcp_hashinfo.bind_bucket_cachep;
  inet_hashinfo_init(h);
  f->death_row = {.tw_count = 0, .hashinfo = h, .sysctl_tw_recycle = 0, .sysctl_max_tw_buckets = 64};
  f->tw_ops.twsk_obj_size = sizeof(tcp_timewait_sock);
  f->tw_ops.twsk_unique = tcp_twsk_unique;
  f->rsk_ops.family = AF_INET;
  f->rsk_ops.obj_size = sizeof(tcp_request_sock);
  proto *p = &f->prot;
  p->obj_size = sizeof(tcp_sock);
  p->h = h;
  p->hash = inet_hash;
  p->unhash = inet_unhash;
  p->get_port = inet_csk_get_port;
  p->destroy = tht_destroy;
  p->disconnect = tht_disconnect;
  p->twsk_prot = &f->tw_ops;
  p->rsk_prot = &f->rsk_ops;
  strlcpy(p->name, "TCPHTEST", sizeof p->name);
  if (proto_register(p, 1)) return nullptr;
  ready = true;
  return f;
}

sock *tht_sock(be32 addr, u8 reuse, bool reuseport, u32 uid, int dev) {
  tcp_hash_test *f = tcp_hash_fixture();
  if (!f) return nullptr;
  sock *sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &f->prot, 1);
  if (!sk) return nullptr;
  auto *o = (owner *)kzalloc(sizeof(owner), GFP_KERNEL);
  if (!o) {
    sk_free(sk);
    return nullptr;
  }
  o->so.vfs_inode.i_uid = uid;
  o->so.sk = sk;
  o->so.type = SOCK_STREAM;
  sk->sk_socket = &o->so;
  sk->sk_refcnt = 1;
  sk->sk_state = TCP_CLOSE;
  sk->sk_type = SOCK_STREAM;
  sk->sk_protocol = IPPROTO_TCP;
  sk->sk_rcv_saddr = addr;
  inet_sk(sk)->inet_saddr = addr;
  sk->sk_reuse = reuse & 0xf;
  sk->sk_reuseport = reuseport;
  sk->sk_bound_dev_if = dev;
  sk->sk_node.pprev = nullptr;
  return sk;
}

void tht_drop(sock *sk) {
  if (!sk) return;
  inet_unhash(sk);
  if (inet_csk(sk)->icsk_bind_hash) inet_put_port(sk);
  if (sk->sk_socket) kfree(container_of(sk->sk_socket, owner, so));
  sk->sk_socket = nullptr;
  sock_put(sk);
}

request_sock *tht_request(sock *listener, be32 laddr, u16 lport, be32 raddr, u16 rport) {
  tcp_hash_test *f = tcp_hash_fixture();
  if (!f) return nullptr;
  request_sock *req = inet_reqsk_alloc(&f->rsk_ops, listener, true);
  if (!req) return nullptr;
  inet_request_sock *ireq = inet_rsk(req);
  ireq->ir_loc_addr = laddr;
  ireq->ir_num = lport;
  ireq->ir_rmt_addr = raddr;
  ireq->ir_rmt_port = cpu_to_be16(rport);
  return req;
}

tht_port_range::tht_port_range(int low, int high) {
  inet_get_local_port_range(&init_net, &saved[0], &saved[1]);
  int r[2] = {low, high};
  set_local_port_range(&init_net, r);
}

tht_port_range::~tht_port_range() { set_local_port_range(&init_net, saved); }

void tht_mover_fire(unsigned long data) {
  auto *m = (tht_mover *)data;
  m->target->next = nulls_marker(m->slot);
  __atomic_store_n(&m->stray->next, m->target, __ATOMIC_RELEASE);
  m->fired = true;
}

void tht_mover_arm(tht_mover *m) {
  unsigned long until = jiffies + 1;
  while ((long)(jiffies - until) < 0) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    (void)schedule_timeout((long)(until - jiffies));
  }
  setup_timer(&m->timer, tht_mover_fire, (unsigned long)m);
  mod_timer(&m->timer, jiffies + 1);
}
