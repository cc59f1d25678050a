// The socket layer and the protocol-independent socket, through the
// self-test family 40: family and protocol registration, life cycle and
// clones, memory accounting, the owner lock and backlog, timestamps and
// control messages, datagram receive and the stream waits.
#include <mips/thread_info.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/fiemap.h>
#include <veska/file.h>
#include <veska/mm.h>
#include <veska/open.h>
#include <veska/net.h>
#include <veska/net_namespace.h>
#include <veska/poll.h>
#include <veska/selftest.h>
#include <veska/slab.h>
#include <veska/filter.h>
#include <veska/sock.h>
#include <veska/string.h>

#include "log_search.h"
#include "sock_test_family.h"

namespace {

// Every payload byte is the low byte of the mark, while skb->mark keeps the full value, so a
// buffer can be told apart by either. A length of 0 gives an empty buffer, which the peek cases
// need. Null means the allocation failed.
skbuff *marked_skb(u32 mark, unsigned len = 8) {
  skbuff *skb = alloc_skb(len, GFP_KERNEL);
  if (!skb) return nullptr;
  memset(skb_put(skb, len), (int)mark, len);
  skb->mark = mark;
  return skb;
}

// Reads through kernel_recvmsg with the control buffer described as a 32-bit user address, the
// form put_cmsg writes to. The message flags are copied out whatever the result, so a caller can
// look at them after an error too.
int recv_into(socket *s, void *buf, size_t len, unsigned flags, unsigned *mflags = nullptr, void *ctl = nullptr,
              size_t ctllen = 0) {
  sock_msg m = {};
  m.msg_control_user = (u32)(uintptr_t)ctl;
  m.msg_controllen = ctllen;
  m.msg_control_is_user = true;
  kvec v = {buf, len};
  int n = kernel_recvmsg(s, &m, &v, 1, len, (int)flags);
  if (mflags) *mflags = m.msg_flags;
  return n;
}

// Fails with a code the socket layer is not expected to give here, so -EPERM from sock_create_kern
// shows that the registered family's create was reached.
int dummy_create(net_namespace *, socket *, int, int) { return -EPERM; }

}  // namespace

SELFTEST(socket, family_registration) {
  static const sock_family too_big = {.family = 41, .create = dummy_create, .owner = nullptr};
  // The log position is taken before the call, so logged_since counts just the messages this step
  // caused.
  u64 seq = log_seq_now();
  // 41 is the first number out of range: families run from 0 to 40, and the test family sits on
  // the last one.
  EXPECT_EQ(sock_register(&too_big), -ENOBUFS);
  EXPECT_TRUE(logged_since(seq, "protocol 41 >= NPROTO(41)"));
  ASSERT_TRUE(test_family_ensure() == 0);
  static const sock_family again = {.family = PF_TEST, .create = dummy_create, .owner = nullptr};
  seq = log_seq_now();
  EXPECT_EQ(sock_register(&again), -EEXIST);
  // The registration message is expected even though the call was refused with -EEXIST.
  EXPECT_TRUE(logged_since(seq, "NET: Registered protocol family 40"));
  static const sock_family spare = {.family = 39, .create = dummy_create, .owner = nullptr};
  EXPECT_EQ(sock_register(&spare), 0);
  socket *s;
  // -EPERM comes from dummy_create. The same call after sock_unregister gives -EAFNOSUPPORT, which
  // shows the entry is gone from the table.
  EXPECT_EQ(sock_create_kern(&init_net, 39, SOCK_DGRAM, 0, &s), -EPERM);
  seq = log_seq_now();
  sock_unregister(39);
  EXPECT_TRUE(logged_since(seq, "NET: Unregistered protocol family 39"));
  EXPECT_EQ(sock_create_kern(&init_net, 39, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
  EXPECT_EQ(sock_create_kern(&init_net, 41, SOCK_DGRAM, 0, &s), -EAFNOSUPPORT);
  EXPECT_EQ(sock_create_kern(&init_net, PF_TEST, 11, 0, &s), -EINVAL);
  // The obsolete packet form turns into family 17, reported once.
  seq = log_seq_now();
  for (int i = 0; i < 2; i++) {
    int err = sock_create_kern(&init_net, AF_INET, SOCK_PACKET, 0, &s);
    EXPECT_EQ(err, 0);
    if (err == 0) {
      EXPECT_EQ(s->sk->sk_family, AF_PACKET);
      sock_release(s);
    }
  }
  // At most one, not exactly one: if such a socket was created before this test ran, the single
  // report is already spent and the count is 0.
  EXPECT_TRUE(logged_since(seq, "uses obsolete (PF_INET,SOCK_PACKET)") <= 1);
}

// Uses up every free in-use index and then registers two protocols more. With 10 of the bits 0 to
// 62 taken there are 53 free slots: protos[0] to protos[52] fill them, and protos[53] and
// protos[54] both get index 63 and log the exhaustion.
SELFTEST(socket, protocol_inuse_indexes) {
  // The whole bitmap is kept, so the comparison at the end shows that unregistering gave back each
  // bit and that the two overflowing entries left nothing behind.
  u64 saved = proto_inuse_idx_bitmap;
  int free_slots = 0;
  for (int i = 0; i < 63; i++) free_slots += !(saved & (1ull << i));
  // At most 63 + 2 = 65 entries are used, so 66 are enough for any starting bitmap.
  auto *protos = (proto *)kzalloc(sizeof(proto) * 66, GFP_KERNEL);
  ASSERT_TRUE(protos);
  u64 seq = log_seq_now();
  for (int i = 0; i < free_slots + 2; i++) {
    strscpy(protos[i].name, "inuse", sizeof protos[i].name);
    protos[i].obj_size = sizeof(sock);
    EXPECT_EQ(proto_register(&protos[i], 0), 0);
  }
  EXPECT_EQ(protos[free_slots].inuse_idx, 63u);
  EXPECT_EQ(protos[free_slots + 1].inuse_idx, 63u);
  EXPECT_EQ(logged_since(seq, "sock: PROTO_INUSE_NR exhausted"), 2);
  // A total below zero reads as 0. Adding 3 back balances the counter before the index is released
  // to whichever protocol takes it next.
  sock_prot_inuse_add(&init_net, &protos[0], -3);
  EXPECT_EQ(sock_prot_inuse_get(&init_net, &protos[0]), 0);
  sock_prot_inuse_add(&init_net, &protos[0], 3);
  // All entries must be unregistered before the array holding them is freed.
  for (int i = 0; i < free_slots + 2; i++) proto_unregister(&protos[i]);
  EXPECT_EQ(proto_inuse_idx_bitmap, saved);
  kfree(protos);
}

SELFTEST(socket, lifecycle_clone_and_stubs) {
  socket *s = test_socket();
  ASSERT_TRUE(s);
  sock *sk = s->sk;
  EXPECT_EQ(sk->sk_rcvbuf, 163840);
  EXPECT_EQ(sk->sk_state, TCP_CLOSE);
  EXPECT_EQ(sk->sk_stamp, -1000000000ll);
  // Three lock bits go in and two come out in the clone: the buffer-size locks are inherited, the
  // bound-port lock is not.
  sk->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK | SOCK_BINDPORT_LOCK;
  s64 allocated = test_sockets_allocated;
  sock *child = sk_clone_lock(sk, GFP_KERNEL);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->sk_refcnt, 2);
  EXPECT_TRUE(sock_owned_by_user(child));
  EXPECT_EQ((int)child->sk_userlocks, SOCK_SNDBUF_LOCK | SOCK_RCVBUF_LOCK);
  EXPECT_EQ(test_sockets_allocated, allocated + 1);
  // The clone comes back locked and with two references, so it takes one release_sock and two
  // sock_put calls to let it go.
  release_sock(child);
  sock_put(child);
  sock_put(child);
  // A filter that cannot be charged leaves no half-made child.
  {
    // A program whose charge exceeds the option memory.
    static bpf_prog big_prog = {};
    // The length counts instructions, so even at one byte each the charge would be twice the
    // option memory limit.
    big_prog.len = 2 * (u32)sysctl_optmem_max;
    attached_filter big = {0, {}, &big_prog};
    sk->sk_filter = &big;
    EXPECT_TRUE(sk_clone_lock(sk, GFP_KERNEL) == nullptr);
    // The filter lives on this stack frame, so it must be off the socket before the block ends.
    // Its count still being 0 shows that the refused clone kept no reference.
    sk->sk_filter = nullptr;
    EXPECT_EQ(big.refcnt, 0);
  }
  EXPECT_TRUE(sk_mc_loop(nullptr));
  EXPECT_EQ(sock_no_bind(s, nullptr, 0), -EOPNOTSUPP);
  EXPECT_EQ(sock_no_poll(nullptr, s, nullptr), 0u);
  EXPECT_EQ(sock_no_mmap(nullptr, s, nullptr), -ENODEV);

  // Freed only when the count and the sent buffers are both gone.
  static int destructed;
  // Static because a lambda used as a plain function pointer cannot capture a local, and set to 0
  // here because a static keeps its value if the test runs again.
  destructed = 0;
  // This extra reference outlives sock_release, so the sock_put below drops the last one. The
  // socket still stays, because the sent buffer is charged to it, and kfree_skb(sent) then
  // triggers the destructor.
  sock_hold(sk);
  skbuff *sent = alloc_skb(100, GFP_KERNEL);
  ASSERT_TRUE(sent);
  skb_set_owner_w(sent, sk);
  sk->sk_destruct = [](sock *) { destructed++; };
  sock_release(s);
  sock_put(sk);
  EXPECT_EQ(destructed, 0);
  kfree_skb(sent);
  EXPECT_EQ(destructed, 1);
}

// Sets the test protocol's page count and pressure flag by hand to reach each branch of the
// accounting. The real values are saved first and put back, since the counters are shared by all
// sockets of the family.
SELFTEST(socket, memory_accounting) {
  socket *s = test_socket();
  ASSERT_TRUE(s);
  sock *sk = s->sk;
  // Under pressure, a socket below the protocol minimum still gets memory.
  long saved = test_memory_allocated;
  test_memory_allocated = 40;
  test_memory_pressure = 1;
  EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 1);
  // Memory is taken in whole pages, so a request for 100 bytes leaves 4096 forward-allocated.
  EXPECT_EQ(sk->sk_forward_alloc, 4096);
  __sk_mem_reclaim(sk, sk->sk_forward_alloc);
  // Over the hard maximum nothing is granted and nothing stays taken.
  test_memory_allocated = 64;
  EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_RECV), 0);
  EXPECT_EQ(sk->sk_forward_alloc, 0);
  // A page counted for the attempt has to be taken back on refusal, so the total reads 64 again
  // and not 65.
  EXPECT_EQ(test_memory_allocated, 64);
  // A stream send the pool refuses shrinks the send buffer, not below
  // 4480, and goes ahead once the queued memory reaches it; a socket still
  // under it is refused with nothing taken.
  sk->sk_wmem_queued = 5000;
  sk->sk_sndbuf = 163840;
  EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_SEND), 1);
  EXPECT_EQ(sk->sk_sndbuf, 4480);
  __sk_mem_reclaim(sk, sk->sk_forward_alloc);
  // 1000 queued bytes plus the 100 asked for stay well under 4480, so this send is refused where
  // the one with 5000 queued went ahead.
  sk->sk_wmem_queued = 1000;
  EXPECT_EQ(__sk_mem_schedule(sk, 100, SK_MEM_SEND), 0);
  EXPECT_EQ(sk->sk_sndbuf, 4480);
  EXPECT_EQ(sk->sk_forward_alloc, 0);
  EXPECT_EQ(test_memory_allocated, 64);
  // The queued size was written by hand with no buffers behind it, so it goes back to 0 before the
  // socket is used further.
  sk->sk_wmem_queued = 0;
  test_memory_allocated = saved;
  test_memory_pressure = 0;

  // Receive-free gives back 256 pages once 2 MiB are forward-allocated.
  test_memory_allocated = 1000;
  sk->sk_forward_alloc = SK_RECLAIM_THRESHOLD - 100;
  skbuff *skb = alloc_skb(16, GFP_KERNEL);
  ASSERT_TRUE(skb);
  skb->truesize = 200;
  // Charging takes 200 from the forward allocation and the next line puts it back, leaving the
  // threshold minus 100. Freeing the buffer adds 200, which gives the threshold plus 100 and sets
  // off the reclaim of one chunk of 256 pages, or 1 MiB.
  skb_set_owner_r(skb, sk);
  sk->sk_forward_alloc += 200;  // charged from the forward allocation
  kfree_skb(skb);
  EXPECT_EQ(test_memory_allocated, 1000 - 256);
  EXPECT_EQ(sk->sk_forward_alloc, SK_RECLAIM_THRESHOLD + 100 - SK_RECLAIM_CHUNK);
  // This amount was never drawn from the pool, so it is cleared before the release of the socket
  // could hand back pages that were not taken.
  sk->sk_forward_alloc = 0;
  test_memory_allocated = saved;

  // 10240 bytes are refused outright and 10000 fit. After that 300 more are refused, because the
  // running total of 10300 is what counts, not the single request.
  EXPECT_TRUE(sock_kmalloc(sk, 10240, GFP_KERNEL) == nullptr);
  void *m = sock_kmalloc(sk, 10000, GFP_KERNEL);
  EXPECT_TRUE(m != nullptr);
  EXPECT_TRUE(sock_kmalloc(sk, 300, GFP_KERNEL) == nullptr);
  // The size passed here is what gets uncharged, so it must equal the size allocated for
  // sk_omem_alloc to return to 0.
  sock_kfree_s(sk, m, 10000);
  EXPECT_EQ(sk->sk_omem_alloc, 0);

  // Send-buffer allocation: a full socket without time, then shut down.
  int err = 0;
  skbuff *held = sock_wmalloc(sk, 10, 1, GFP_KERNEL);
  ASSERT_TRUE(held);
  // The held buffer already charges more than 1 byte, so the socket counts as full for the three
  // attempts that follow.
  sk->sk_sndbuf = 1;
  EXPECT_TRUE(sock_alloc_send_skb(sk, 10, 1, &err) == nullptr);
  EXPECT_EQ(err, -EAGAIN);
  // The socket is still full, yet the answer changes to -EPIPE: the shutdown is looked at before
  // the lack of room. The pending error set below comes before it in the same way.
  sk->sk_shutdown |= SEND_SHUTDOWN;
  EXPECT_TRUE(sock_alloc_send_skb(sk, 10, 1, &err) == nullptr);
  EXPECT_EQ(err, -EPIPE);
  sk->sk_shutdown = 0;
  sk->sk_err = 104;
  EXPECT_TRUE(sock_alloc_send_skb(sk, 10, 1, &err) == nullptr);
  EXPECT_EQ(err, -104);
  sk->sk_sndbuf = 163840;
  kfree_skb(held);
  // Nothing here clears sk_err, and this allocation still succeeds, so the failing call above
  // consumed the error when it reported it.
  skb = sock_alloc_send_skb(sk, 10, 1, &err);
  EXPECT_TRUE(skb != nullptr);
  EXPECT_EQ(sk_wmem_alloc_get(sk), (int)skb->truesize);
  kfree_skb(skb);
  EXPECT_EQ(sk_wmem_alloc_get(sk), 0);
  sock_release(s);
}

SELFTEST(socket, owner_lock_and_backlog) {
  socket *s = test_socket();
  ASSERT_TRUE(s);
  sock *sk = s->sk;
  test_sock *ts = test_sk(sk);
  // While the test owns the socket, received packets wait on the backlog, so the count stays 0
  // until release_sock runs them in arrival order.
  lock_sock(sk);
  for (u32 i = 1; i <= 3; i++) {
    // sk_receive_skb drops a reference on the socket when it is done, so each call needs its own
    // hold.
    sock_hold(sk);
    EXPECT_EQ(sk_receive_skb(sk, marked_skb(i), 0), 0);
  }
  EXPECT_EQ(ts->backlog_count, 0);
  release_sock(sk);
  EXPECT_EQ(ts->backlog_count, 3);
  EXPECT_EQ(ts->backlog_seen[0], 1);
  EXPECT_EQ(ts->backlog_seen[2], 3);
  // Not owned: processed at once.
  sock_hold(sk);
  EXPECT_EQ(sk_receive_skb(sk, marked_skb(4), 0), 0);
  EXPECT_EQ(ts->backlog_count, 4);
  // An overfull backlog drops and counts each packet.
  sk->sk_rcvbuf = 300;
  int drops = sk->sk_drops;
  lock_sock(sk);
  for (int i = 0; i < 4; i++) {
    sock_hold(sk);
    (void)sk_receive_skb(sk, marked_skb(9, 64), 0);
  }
  release_sock(sk);
  EXPECT_TRUE(sk->sk_drops - drops >= 3);
  // Direct queueing at the limit.
  __atomic_store_n(&sk->sk_backlog.rmem_alloc, 300, __ATOMIC_RELAXED);
  skbuff *skb = marked_skb(5);
  // The charge equals the limit of 300, which is already too much. On failure the buffer still
  // belongs to the caller, hence the kfree_skb, and the hand-written charge is reset because no
  // buffer will ever give it back.
  EXPECT_EQ(sock_queue_rcv_skb(sk, skb), -ENOMEM);
  kfree_skb(skb);
  __atomic_store_n(&sk->sk_backlog.rmem_alloc, 0, __ATOMIC_RELAXED);
  sk->sk_rcvbuf = 163840;
  // Waiting for data: a timeout, then an arrival already there.
  lock_sock(sk);
  long timeo = 2;
  // The wait uses up both ticks and writes the remaining time back, so timeo must be set again
  // before the next wait.
  EXPECT_FALSE(sk_wait_data(sk, &timeo, nullptr));
  EXPECT_EQ(timeo, 0);
  EXPECT_EQ(sock_queue_rcv_skb(sk, marked_skb(6)), 0);
  timeo = 2;
  EXPECT_TRUE(sk_wait_data(sk, &timeo, nullptr));
  release_sock(sk);
  sock_release(s);
}

SELFTEST(socket, timestamps_and_control_messages) {
  socket *pair[2] = {test_socket(SOCK_DGRAM), test_socket(SOCK_DGRAM)};
  ASSERT_TRUE(pair[0] && pair[1]);
  EXPECT_EQ(pair[0]->ops->socketpair(pair[0], pair[1]), 0);
  int one = 1;
  EXPECT_EQ(kernel_setsockopt(pair[1], SOL_SOCKET, SO_TIMESTAMP, (char *)&one, 4), 0);
  // The second option replaces the first, so the read delivers one nanosecond record and no
  // microsecond record.
  EXPECT_EQ(kernel_setsockopt(pair[1], SOL_SOCKET, SO_TIMESTAMPNS, (char *)&one, 4), 0);
  sock_msg m = {};
  kvec v = {(void *)"stamp", 5};
  EXPECT_EQ(kernel_sendmsg(pair[0], &m, &v, 1, 5), 5);
  u8 data[16], ctl[64] = {};
  EXPECT_EQ(recv_into(pair[1], data, sizeof data, MSG_DONTWAIT, nullptr, ctl, sizeof ctl), 5);
  auto *c = (cmsghdr *)ctl;
  EXPECT_EQ(c->cmsg_level, SOL_SOCKET);
  EXPECT_EQ(c->cmsg_type, SO_TIMESTAMPNS);
  // A 12-byte header plus two 32-bit values. The zeroed bytes at offset 20 still read as a header
  // of length 0, so no second record followed.
  EXPECT_EQ(c->cmsg_len, 20u);
  EXPECT_TRUE(((s32 *)(c + 1))[0] || ((s32 *)(c + 1))[1]);  // stamped at the read
  EXPECT_EQ(((cmsghdr *)(ctl + 20))->cmsg_len, 0u);

  // put_cmsg with 20 bytes of room for a 16-byte payload.
  sock_msg pm = {};
  // 20 bytes are offered and 4 stay behind as a guard. After the 12-byte header 8 of the 16
  // payload bytes fit, so the record is cut to a length of 20, truncation is flagged and room[20]
  // keeps its 0xee.
  u8 room[24];
  memset(room, 0xee, sizeof room);
  pm.msg_control_user = (u32)(uintptr_t)room;
  pm.msg_controllen = 20;
  {
    // The buffer is on the kernel stack but is passed as a user address, so the address limit must
    // be raised around the copy.
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    EXPECT_EQ(put_cmsg(&pm, SOL_SOCKET, 99, 16, "0123456789abcdef"), 0);
  }
  EXPECT_EQ(((cmsghdr *)room)->cmsg_len, 20u);
  EXPECT_EQ(room[20], 0xee);
  EXPECT_TRUE(pm.msg_flags & MSG_CTRUNC);

  // Send control messages: type 37 refused, level 0 skipped, mark lengths.
  struct {
    cmsghdr h;
    u32 v[2];
  } cm = {{16, SOL_SOCKET, SO_TIMESTAMPING}, {0, 0}};
  sock_msg sm = {};
  sm.msg_control = &cm;
  sm.msg_controllen = 16;
  sockcm_cookie ck = {};
  EXPECT_EQ(sock_cmsg_send(pair[0]->sk, &sm, &ck), -EINVAL);
  cm.h.cmsg_level = 0;
  EXPECT_EQ(sock_cmsg_send(pair[0]->sk, &sm, &ck), 0);
  // A mark must be exactly 4 bytes: length 20 means an 8-byte payload and is refused, length 16 is
  // 12 + 4 and is taken.
  cm.h = {20, SOL_SOCKET, SO_MARK};
  sm.msg_controllen = 20;
  EXPECT_EQ(sock_cmsg_send(pair[0]->sk, &sm, &ck), -EINVAL);
  cm.h.cmsg_len = 16;
  cm.v[0] = 77;
  sm.msg_controllen = 16;
  EXPECT_EQ(sock_cmsg_send(pair[0]->sk, &sm, &ck), 0);
  EXPECT_EQ(ck.mark, 77u);

  // An error-queue entry read into 4 bytes.
  skbuff *err = marked_skb(3, 10);
  ASSERT_TRUE(err);
  // The error record lies in the buffer's control area, which may hold anything until it is
  // cleared.
  memset(SKB_EXT_ERR(err), 0, sizeof(sock_exterr_skb));
  SKB_EXT_ERR(err)->ee.ee_errno = ENOMSG_ERRNO;
  EXPECT_EQ(sock_queue_err_skb(pair[1]->sk, err), 0);
  unsigned fl = 0;
  sock_msg em = {};
  u8 eb[4], ectl[64];
  kvec ev = {eb, 4};
  em.msg_control_user = (u32)(uintptr_t)ectl;
  em.msg_controllen = sizeof ectl;
  iov_iter_kvec(&em.msg_iter, READ | ITER_KVEC, &ev, 1, 4);
  {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    // 4 of the 10 bytes fit, so the call returns 4 with MSG_TRUNC set. The entry is used up even
    // so: the second read finds the queue empty and gives -EAGAIN.
    EXPECT_EQ(sock_recv_errqueue(pair[1]->sk, &em, 4, 0, 11), 4);
  }
  fl = em.msg_flags;
  EXPECT_EQ(fl & (MSG_TRUNC | MSG_ERRQUEUE), MSG_TRUNC | MSG_ERRQUEUE);
  EXPECT_EQ(pair[1]->sk->sk_err, 0);
  EXPECT_EQ(sock_recv_errqueue(pair[1]->sk, &em, 4, 0, 11), -EAGAIN);

  // Rights are for local sockets only.
  struct {
    cmsghdr h;
    s32 fd;
  } rights = {{16, SOL_SOCKET, SCM_RIGHTS}, 0};
  sock_msg rm = {};
  rm.msg_control = &rights;
  rm.msg_controllen = 16;
  scm_record scm = {};
  // The test family is not AF_UNIX. The descriptor_passing test sends the same kind of record with
  // the family changed and gets it accepted.
  EXPECT_EQ(__scm_send(pair[0], &rm, &scm), -EINVAL);
  sock_release(pair[0]);
  sock_release(pair[1]);
}

SELFTEST(socket, descriptor_passing) {
  // A descriptor to pass: a socket file of its own.
  socket *passed = test_socket(SOCK_DGRAM);
  ASSERT_TRUE(passed);
  int pfd = get_unused_fd_flags(0);
  if (pfd < 0) {
    // No file owns the socket yet, so it is released directly. Once sock_alloc_file has succeeded,
    // closing the descriptor does it instead.
    sock_release(passed);
    SELFTEST_SKIP("no descriptor table in this context");
  }
  file *f = sock_alloc_file(passed, 0, nullptr);
  ASSERT_TRUE(!IS_ERR(f));
  fd_install((unsigned)pfd, f);
  socket *s = test_socket(SOCK_DGRAM);
  ASSERT_TRUE(s);
  // A family whose operations say local sockets.
  static sock_family_ops local_ops;
  // The operations are copied, so the family change touches this one socket and not the table
  // shared by the rest of the test family.
  local_ops = *s->ops;
  local_ops.family = AF_UNIX;
  const sock_family_ops *saved = s->ops;
  s->ops = &local_ops;
  // One more than the 253 descriptors a single message may carry, so the same buffer serves both
  // sides of the limit.
  constexpr int N = 254;
  auto *buf = (u8 *)kzalloc(12 + 4 * N, GFP_KERNEL);
  ASSERT_TRUE(buf);
  auto *h = (cmsghdr *)buf;
  *h = {12 + 4 * 253, SOL_SOCKET, SCM_RIGHTS};
  for (int i = 0; i < N; i++) ((s32 *)(h + 1))[i] = pfd;
  sock_msg m = {};
  m.msg_control = buf;
  m.msg_controllen = 12 + 4 * 253;
  scm_record scm = {};
  EXPECT_EQ(__scm_send(s, &m, &scm), 0);
  EXPECT_TRUE(scm.fp && scm.fp->count == 253);
  __scm_destroy(&scm);
  h->cmsg_len = 12 + 4 * N;
  m.msg_controllen = 12 + 4 * N;
  EXPECT_EQ(__scm_send(s, &m, &scm), -EINVAL);
  // A refused message leaves no list behind, so there is nothing to destroy before scm is used
  // again.
  EXPECT_TRUE(scm.fp == nullptr);
  kfree(buf);

  // Room for 2 of 5: two installed, three dropped, truncation flagged.
  scm = {};
  struct {
    cmsghdr h;
    s32 fds[5];
  } five = {{12 + 20, SOL_SOCKET, SCM_RIGHTS}, {pfd, pfd, pfd, pfd, pfd}};
  m.msg_control = &five;
  m.msg_controllen = sizeof five;
  EXPECT_EQ(__scm_send(s, &m, &scm), 0);
  // Taken while the message holds five references to the file. Two move to the new descriptors and
  // three are dropped, so the count must fall by exactly 3.
  int before = f->f_count;
  // Room for the 12-byte header and (20 - 12) / 4 = 2 descriptors.
  u8 room[20];
  sock_msg rm = {};
  rm.msg_control_user = (u32)(uintptr_t)room;
  rm.msg_controllen = sizeof room;
  {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    scm_detach_fds(&rm, &scm);
  }
  EXPECT_EQ(((cmsghdr *)room)->cmsg_len, 20u);
  EXPECT_TRUE(rm.msg_flags & MSG_CTRUNC);
  EXPECT_EQ(f->f_count, before - 3);
  int *fds = (int *)(room + 12);
  (void)sys_close((unsigned)fds[0]);
  (void)sys_close((unsigned)fds[1]);
  (void)sys_close((unsigned)pfd);
  // local_ops stood in for the real table only for the sends, so the original goes back before the
  // socket is released.
  s->ops = saved;
  sock_release(s);
}

SELFTEST(socket, datagram_receive_and_poll) {
  socket *s = test_socket(SOCK_DGRAM);
  ASSERT_TRUE(s);
  sock *sk = s->sk;
  int err = 0, peeked = 0, off = 0;
  EXPECT_TRUE(skb_recv_datagram(sk, 0, 1, &err) == nullptr);
  EXPECT_EQ(err, -EAGAIN);
  // Nothing is queued in either direction: the socket is writable and shows no readable bit.
  EXPECT_EQ(datagram_poll(nullptr, s, nullptr), (unsigned)(POLLOUT | POLLWRNORM | POLLWRBAND));
  skbuff *empty = marked_skb(1, 0), *second = marked_skb(2, 8);
  ASSERT_TRUE(empty && second);
  EXPECT_EQ(sock_queue_rcv_skb(sk, empty), 0);
  EXPECT_EQ(sock_queue_rcv_skb(sk, second), 0);
  EXPECT_EQ(datagram_poll(nullptr, s, nullptr) & (POLLIN | POLLRDNORM), (unsigned)(POLLIN | POLLRDNORM));
  // An empty, unpeeked first buffer is returned once at offset 0.
  skbuff *p = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
  EXPECT_TRUE(p == empty);
  // A peek returns the buffer with a reference of its own and leaves it queued, so this frees just
  // the peeker's reference.
  if (p) kfree_skb(p);
  off = 0;
  p = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
  // The empty buffer is now marked as peeked, so the same peek from offset 0 passes over it.
  // Without that mark a peeking reader would get the empty buffer for ever.
  EXPECT_TRUE(p == second);
  EXPECT_EQ(off, 0);
  if (p) kfree_skb(p);
  skb_queue_purge(&sk->sk_receive_queue);
  // At the first buffer's length the second comes with offset 0.
  skbuff *a8 = marked_skb(3, 8), *b8 = marked_skb(4, 8);
  ASSERT_TRUE(a8 && b8);
  EXPECT_EQ(sock_queue_rcv_skb(sk, a8), 0);
  EXPECT_EQ(sock_queue_rcv_skb(sk, b8), 0);
  // The first buffer's 8 bytes are subtracted from the offset: 8 - 8 = 0, so the peek lands at the
  // start of the second.
  off = 8;
  p = __skb_recv_datagram(sk, MSG_PEEK | MSG_DONTWAIT, &peeked, &off, &err);
  EXPECT_TRUE(p == b8);
  EXPECT_EQ(off, 0);
  if (p) kfree_skb(p);
  skb_queue_purge(&sk->sk_receive_queue);
  sk->sk_shutdown = RCV_SHUTDOWN;
  // A value that must be overwritten: a shut receive side is end of data, not an error. The call
  // may block, yet returns at once.
  err = 1;
  EXPECT_TRUE(skb_recv_datagram(sk, 0, 0, &err) == nullptr);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(datagram_poll(nullptr, s, nullptr) & 0x2041u, 0x2041u);
  sk->sk_shutdown = SHUTDOWN_MASK;
  EXPECT_TRUE(datagram_poll(nullptr, s, nullptr) & POLLHUP);
  sk->sk_err = 5;
  EXPECT_TRUE(datagram_poll(nullptr, s, nullptr) & POLLERR);
  sock_release(s);
}

SELFTEST(socket, accept_listen_and_stream_waits) {
  socket *l = test_socket(SOCK_STREAM);
  ASSERT_TRUE(l);
  EXPECT_EQ(kernel_listen(l, 5), 0);
  socket *n = nullptr;
  // The test family's accept needs no connecting peer: it hands out an established socket straight
  // away.
  EXPECT_EQ(kernel_accept(l, &n, 0), 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->sk->sk_state, TCP_ESTABLISHED);
  // The test family's name is 16 bytes: room for all of it, and a guard
  // behind it that must stay untouched.
  struct {
    sockaddr name;
    u32 guard;
  } a;
  a.guard = 0x5a5a5a5au;
  int len = 0;
  EXPECT_EQ(kernel_getpeername(n, &a.name, &len), 0);
  EXPECT_EQ(len, (int)sizeof a.name);
  EXPECT_EQ(a.name.sa_family, PF_TEST);
  EXPECT_EQ(a.guard, 0x5a5a5a5au);
  EXPECT_EQ(kernel_sock_ioctl(n, 0x1234, 0), -ENOIOCTLCMD);
  sock *sk = n->sk;
  // The stream waits with no time, after an error, with the send side shut.
  long timeo = 0;
  // 100 bytes queued against a limit of 10 make the send side look full without sending anything.
  sk->sk_sndbuf = 10;
  sk->sk_wmem_queued = 100;
  lock_sock(sk);
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EAGAIN);
  // The flag records that a writer ran out of room, and it is set even when there is no time to
  // wait.
  EXPECT_TRUE(n->flags & (1ul << SOCK_NOSPACE));
  sk->sk_shutdown = SEND_SHUTDOWN;
  // There is time left now, so -EPIPE must come from the shutdown and not from an expired wait.
  timeo = 5;
  EXPECT_EQ(sk_stream_wait_memory(sk, &timeo), -EPIPE);
  sk->sk_state = TCP_CLOSE;
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EPIPE);
  // In SYN_SENT a connection may still come, so the result is a timeout, while the closed state
  // above could not lead to one and gave -EPIPE.
  sk->sk_state = TCP_SYN_SENT;
  timeo = 0;
  EXPECT_EQ(sk_stream_wait_connect(sk, &timeo), -EAGAIN);
  // Without MSG_NOSIGNAL a broken pipe would also send SIGPIPE to the task running the test. The
  // next call may leave the flag out because -EAGAIN raises no signal.
  EXPECT_EQ(sk_stream_error(sk, MSG_NOSIGNAL, -EPIPE), -EPIPE);
  EXPECT_EQ(sk_stream_error(sk, 0, -EAGAIN), -EAGAIN);
  release_sock(sk);
  sk->sk_wmem_queued = 0;
  sock_release(n);
  sock_release(l);
}

SELFTEST(socket, descriptor_calls_on_the_test_family) {
  ASSERT_TRUE(test_family_ensure() == 0);
  // Finds out whether there is a descriptor table and which number is the next free one. Getting
  // the same number after the failed socketpair shows that both of its descriptors were given
  // back.
  int probe = get_unused_fd_flags(0);
  if (probe < 0) SELFTEST_SKIP("no descriptor table in this context");
  put_unused_fd((unsigned)probe);
  // socketpair into an unwritable array keeps no descriptor.
  EXPECT_EQ(sys_socketpair(PF_TEST, SOCK_STREAM, 0, 4), -EFAULT);
  int after = get_unused_fd_flags(0);
  EXPECT_EQ(after, probe);
  if (after >= 0) put_unused_fd((unsigned)after);

  // From here to the end of the test, addresses of stack variables are accepted as user pointers.
  // The -EFAULT case has to run before this.
  addr_limit_guard g(KERNEL_ADDR_LIMIT);
  s32 fds[2] = {-1, -1};
  EXPECT_EQ(sys_socketpair(PF_TEST, SOCK_STREAM | SOCK_CLOEXEC, 0, (u32)(uintptr_t)fds), 0);
  EXPECT_TRUE(fds[0] >= 0 && fds[1] > fds[0]);
  EXPECT_TRUE(fd_get_close_on_exec((unsigned)fds[0]));
  // A negative backlog is the connection limit.
  long l = sys_socket(PF_TEST, SOCK_STREAM, 0);
  ASSERT_TRUE(l >= 0);
  EXPECT_EQ(sys_listen((int)l, -1), 0);
  int err;
  // The lookup takes a reference on the file, which keeps ls valid until the fput below.
  socket *ls = sockfd_lookup((int)l, &err);
  ASSERT_TRUE(ls);
  // Read as unsigned, -1 is larger than any limit, so it is cut down to 128.
  EXPECT_EQ(ls->sk->sk_max_ack_backlog, 128u);
  // An accept whose peer name fails gives -ECONNABORTED and no descriptor.
  test_sk(ls->sk)->peer_name_fails = true;
  u8 addr[32];
  s32 alen = sizeof addr;
  int before = get_unused_fd_flags(0);
  put_unused_fd((unsigned)before);
  EXPECT_EQ(sys_accept4((int)l, (u32)(uintptr_t)addr, (u32)(uintptr_t)&alen, 0), -ECONNABORTED);
  int now = get_unused_fd_flags(0);
  EXPECT_EQ(now, before);
  put_unused_fd((unsigned)now);
  test_sk(ls->sk)->peer_name_fails = false;
  long nfd = sys_accept4((int)l, (u32)(uintptr_t)addr, (u32)(uintptr_t)&alen, SOCK_NONBLOCK);
  EXPECT_TRUE(nfd >= 0);
  // The length went in as 32, the room available, and comes back as 16, the size of the name.
  EXPECT_EQ(alen, 16);
  EXPECT_EQ(sys_accept4((int)l, 0, 0, 0x4), -EINVAL);
  fput(ls->filp);
  // Device ioctls of a family that has none reach the device layer.
  EXPECT_TRUE(sys_ioctl((unsigned)nfd, 0x8913, 0) != -ENOIOCTLCMD);
  if (nfd >= 0) (void)sys_close((unsigned)nfd);
  (void)sys_close((unsigned)l);
  (void)sys_close((unsigned)fds[0]);
  (void)sys_close((unsigned)fds[1]);
}

SELFTEST(socket, zerocopy_fragments_from_an_iterator) {
  page *pg = alloc_page(GFP_KERNEL);
  ASSERT_TRUE(pg);
  memset(page_address(pg), 0x5a, PAGE_SIZE);
  skbuff *skb = alloc_skb(64, GFP_KERNEL);
  // The 16 bytes of linear data are reserved but not filled: zerocopy_sg_from_iter copies into
  // them first and attaches the rest as fragments.
  ASSERT_TRUE(skb);
  (void)skb_put(skb, 16);
  u32 truesize = skb->truesize;
  // 16 bytes into the linear part, then 100 lent from the page at 200.
  bio_vec bv[2] = {{pg, 16, 0}, {pg, 100, 200}};
  iov_iter it;
  iov_iter_bvec(&it, WRITE | ITER_BVEC, bv, 2, 116);
  EXPECT_EQ(zerocopy_sg_from_iter(skb, &it), 0);
  EXPECT_EQ(skb->len, 16u + 100u);
  EXPECT_EQ(skb->data_len, 100u);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1);
  EXPECT_EQ(skb_shinfo(skb)->frags[0].page_offset, 200);
  // The buffer is charged for the whole page it pins, not for the 100 bytes it uses of it.
  EXPECT_EQ(skb->truesize, truesize + 4096);
  EXPECT_EQ(skb->data[0], 0x5a);
  // This drops the fragment's reference on the page. The test's own reference keeps the page alive
  // for the second half.
  kfree_skb(skb);
  // More than 17 pieces do not fit.
  skb = alloc_skb(0, GFP_KERNEL);
  ASSERT_TRUE(skb);
  // With no linear part each of the 18 pieces needs a fragment slot. The first 17 are attached and
  // stay attached after the error, so freeing the buffer has to release them.
  static bio_vec many[18];
  for (auto &b : many) b = {pg, 8, 0};
  iov_iter_bvec(&it, WRITE | ITER_BVEC, many, 18, 18 * 8);
  EXPECT_EQ(zerocopy_sg_from_iter(skb, &it), -EMSGSIZE);
  EXPECT_EQ(skb_shinfo(skb)->nr_frags, 17);
  kfree_skb(skb);
  __free_page(pg);
}
