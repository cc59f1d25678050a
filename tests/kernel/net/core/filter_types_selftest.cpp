// The network core's program types: their registration order, the context
// checks and rewrites as the verifier applies them, the hidden scratch
// words, and the traffic-control helpers with their error cases.
#include <veska/bottom_half.h>
#include <veska/bpf_types.h>
#include <veska/dst.h>
#include <veska/err.h>
#include <veska/etherdevice.h>
#include <veska/file.h>
#include <veska/filter.h>
#include <veska/netdevice.h>
#include <veska/pkt_cls.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/workqueue.h>
#include "filter_test.h"
#include "netdev_test_dev.h"
#include "vfs_test.h"
#include "../user/include/vu/bpf_insn.h"
#include "../../kernel/bpf/internal.h"

namespace {

using namespace vbpf;

char log_text[1024];

int load(u32 type, const insn *prog, u32 n) {
  bpf_attr a = {};
  a.load.prog_type = type;
  a.load.insn_cnt = n;
  a.load.insns = U(prog);
  a.load.log_level = 1;
  a.load.log_size = sizeof(log_text);
  a.load.log_buf = U(log_text);
  log_text[0] = 0;
  kernel_buffers g;
  return (int)sys_bpf(BPF_PROG_LOAD, U(&a), sizeof(a));
}

void close_fd(int fd) {
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
}

// Loads, runs once on `skb` and closes; the program's result, or the
// load's error with `*err` set.
u32 load_and_run(u32 type, const insn *prog, u32 n, skbuff *skb, int *err) {
  int fd = load(type, prog, n);
  *err = fd < 0 ? fd : 0;
  if (fd < 0) return 0;
  bpf_prog *p = bpf_prog_get((u32)fd);
  u32 r;
  {
    rcu_read_guard g;
    r = bpf_prog_run(p, skb);
  }
  bpf_prog_put(p);
  close_fd(fd);
  return r;
}

skbuff *test_skb(unsigned len = 60) {
  u8 bytes[128];
  for (unsigned i = 0; i < sizeof(bytes); i++) bytes[i] = (u8)i;
  return filter_test_skb(bytes, len);
}

}  // namespace

SELFTEST(bpf_net_types, registered_in_order) {
  // The list holds the last registered first.
  u32 seen[3], n = 0;
  for (bpf_prog_type_desc *t : list_entries<&bpf_prog_type_desc::list_node>(&bpf_prog_types))
    if (t->type >= 1 && t->type <= 4 && n < 3) seen[n++] = t->type;
  ASSERT_TRUE(n == 3);
  EXPECT_EQ(seen[0], 4u);
  EXPECT_EQ(seen[1], 3u);
  EXPECT_EQ(seen[2], 1u);
}

SELFTEST(bpf_net_types, context_checks) {
  struct access_case {
    int off, size;
    bpf_access_type type;
    bool sk_ok, tc_ok;
  };
  static const access_case cases[] = {
      {0, 4, BPF_READ, true, true},     {0, 2, BPF_READ, false, false},   {2, 4, BPF_READ, false, false},
      {8, 4, BPF_WRITE, false, true},   {0, 4, BPF_WRITE, false, false},  {32, 4, BPF_WRITE, false, true},
      {44, 4, BPF_WRITE, false, true},  {40, 4, BPF_WRITE, false, false}, {48, 4, BPF_WRITE, true, true},
      {64, 4, BPF_WRITE, true, true},   {68, 4, BPF_WRITE, false, false}, {68, 4, BPF_READ, true, true},
      {72, 4, BPF_READ, false, false},  {72, 1, BPF_WRITE, false, true},  {72, 4, BPF_WRITE, false, true},
      {76, 4, BPF_READ, false, false},  {-4, 4, BPF_READ, false, false},
  };
  for (const access_case &c : cases) {
    bool sk = sk_filter_is_valid_access(c.off, c.size, c.type);
    bool tc = tc_cls_act_is_valid_access(c.off, c.size, c.type);
    if (sk != c.sk_ok || tc != c.tc_ok) printk("bpf_net_types: off %d size %d type %d: %d %d\n", c.off, c.size, c.type, sk, tc);
    EXPECT_EQ(sk, c.sk_ok);
    EXPECT_EQ(tc, c.tc_ok);
  }
  // Through the verifier.
  skbuff *skb = test_skb();
  ASSERT_TRUE(skb);
  int err;
  const insn read72[] = {ldx(W, 0, 1, 72), exit_insn()};
  (void)load_and_run(1, read72, 2, skb, &err);
  EXPECT_EQ(err, -EACCES);
  const insn half0[] = {ldx(H, 0, 1, 0), exit_insn()};
  (void)load_and_run(3, half0, 2, skb, &err);
  EXPECT_EQ(err, -EACCES);
  // A byte write of the class id stores all 16 bits, and nothing beside.
  qdisc_skb_cb *cb = qdisc_skb_cb_of(skb);
  cb->slave_dev_queue_mapping = 0x5555;
  cb->tc_classid = 0;
  const insn classid[] = {mov64_imm(2, 0x12345), stx(B, 1, 2, 72), mov64_imm(0, 0), exit_insn()};
  (void)load_and_run(3, classid, 4, skb, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(cb->tc_classid, 0x2345u);
  EXPECT_EQ(cb->slave_dev_queue_mapping, 0x5555u);
  (void)load_and_run(1, classid, 4, skb, &err);
  EXPECT_EQ(err, -EACCES);
  // Constant stores and atomic adds into the context are refused.
  const insn st_mark[] = {st(W, 1, 8, 7), mov64_imm(0, 0), exit_insn()};
  (void)load_and_run(3, st_mark, 3, skb, &err);
  EXPECT_EQ(err, -EACCES);
  const insn xadd_mark[] = {mov64_imm(2, 1), xadd(W, 1, 2, 8), mov64_imm(0, 0), exit_insn()};
  (void)load_and_run(3, xadd_mark, 4, skb, &err);
  EXPECT_EQ(err, -EACCES);
  kfree_skb(skb);
}

SELFTEST(bpf_net_types, context_rewrite_reads_the_packet) {
  net_device *dev = test_netdev_register("bpfctx%d", false);
  ASSERT_TRUE(dev);
  skbuff *skb = test_skb(60);
  ASSERT_TRUE(skb);
  skb->packet_class = PACKET_BROADCAST;
  skb->mark = 0x11;
  skb->queue_index = 2;
  skb->protocol = cpu_to_be16(ETH_P_IPV6);
  skb->vlan_tci = VLAN_TAG_PRESENT | 0x2007;
  skb->vlan_proto = cpu_to_be16(ETH_P_8021Q);
  skb->priority = 6;
  skb->input_ifindex = 77;
  skb->dev = dev;
  skb->tc_index = 0x33;
  skb->hash = 0xabcd1234;
  struct field_case {
    int off;
    u32 want;
  };
  const field_case cases[] = {
      {0, 60}, {4, PACKET_BROADCAST}, {8, 0x11}, {12, 2}, {16, ETH_P_IPV6}, {20, 1}, {24, 0x2007},
      {28, ETH_P_8021Q}, {32, 6}, {36, 77}, {40, (u32)dev->ifindex}, {44, 0x33}, {68, 0xabcd1234},
  };
  for (const field_case &c : cases) {
    const insn prog[] = {ldx(W, 0, 1, (s16)c.off), exit_insn()};
    int err;
    u32 got = load_and_run(3, prog, 2, skb, &err);
    if (err || got != c.want) printk("bpf_net_types: offset %d: %d %x\n", c.off, err, got);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, c.want);
  }
  skb->dev = nullptr;
  const insn ifx[] = {ldx(W, 0, 1, 40), exit_insn()};
  int err;
  EXPECT_EQ(load_and_run(1, ifx, 2, skb, &err), 0u);
  // Writes of mark, priority and the traffic-control index.
  const insn wr[] = {mov64_imm(2, 0x99), stx(W, 1, 2, 8), stx(W, 1, 2, 32), stx(W, 1, 2, 44), mov64_imm(0, 0),
                     exit_insn()};
  (void)load_and_run(3, wr, 6, skb, &err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(skb->mark, 0x99u);
  EXPECT_EQ(skb->priority, 0x99u);
  EXPECT_EQ(skb->tc_index, 0x99u);
  kfree_skb(skb);
  test_netdev_destroy(dev);
}

// A socket filter that uses the scratch words sees them zeroed, and the
// owner's control block is back after the run.
SELFTEST(bpf_net_types, scratch_words_hidden) {
  const insn prog[] = {ldx(W, 0, 1, 48), ldx(W, 2, 1, 64), alu64_reg(ADD, 0, 2), mov64_imm(2, 7), stx(W, 1, 2, 52),
                       alu64_imm(ADD, 0, 1), exit_insn()};
  int fd = load(1, prog, 7);
  if (fd < 0) printk("%s", log_text);
  ASSERT_TRUE(fd >= 0);
  bpf_prog *p = bpf_prog_get((u32)fd);
  ASSERT_TRUE(!IS_ERR(p));
  EXPECT_TRUE(p->flags & BPF_PROG_CB_ACCESS);
  sock *sk = filter_test_sock();
  ASSERT_TRUE(sk);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  close_fd(fd);
  skbuff *skb = test_skb(100);
  ASSERT_TRUE(skb);
  memset(skb->control_block, 0xaa, sizeof(skb->control_block));
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), 0);
  EXPECT_EQ(skb->len, 1u);  // 0 + 0 + 1: both words read as zero
  u8 all[sizeof(skb->control_block)];
  memset(all, 0xaa, sizeof(all));
  EXPECT_EQ(memcmp(skb->control_block, all, sizeof(all)), 0);
  kfree_skb(skb);
  // A program that does not touch them runs on the block as it is.
  const insn plain[] = {ldx(W, 0, 1, 0), exit_insn()};
  fd = load(1, plain, 2);
  ASSERT_TRUE(fd >= 0);
  p = bpf_prog_get((u32)fd);
  EXPECT_FALSE(p->flags & BPF_PROG_CB_ACCESS);
  bpf_prog_put(p);
  close_fd(fd);
  filter_test_sock_free(sk);
  rcu_barrier();
  flush_scheduled_work();
}

SELFTEST(bpf_net_types, helpers) {
  auto fn = [](int id) { return tc_cls_act_func_proto(id)->func; };
  // The socket-filter type offers only the base helpers.
  EXPECT_TRUE(sk_filter_func_proto(BPF_FUNC_skb_store_bytes) == nullptr);
  EXPECT_TRUE(sk_filter_func_proto(BPF_FUNC_trace_printk) == nullptr);
  EXPECT_TRUE(sk_filter_func_proto(BPF_FUNC_map_lookup_elem) != nullptr);
  EXPECT_TRUE(tc_cls_act_func_proto(BPF_FUNC_map_lookup_elem) == sk_filter_func_proto(BPF_FUNC_map_lookup_elem));
  EXPECT_TRUE(tc_cls_act_func_proto(BPF_FUNC_skb_set_tunnel_key) != nullptr);

  // An IPv4 header with a valid checksum, after 14 link bytes.
  u8 frame[14 + 20 + 8] = {};
  frame[12] = 0x08;
  const u8 ip[20] = {0x45, 0, 0, 28, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
  memcpy(frame + 14, ip, 20);
  u16 c = csum_fold(csum_partial(frame + 14, 20, 0));
  frame[14 + 10] = (u8)(c >> 8);
  frame[14 + 11] = (u8)c;
  skbuff *skb = filter_test_skb(frame, sizeof(frame));
  ASSERT_TRUE(skb);
  u64 r1 = (u64)(uintptr_t)skb;
  u8 src[17] = {1, 2, 3, 4};
  u64 from = (u64)(uintptr_t)src;
  EXPECT_EQ((s64)fn(9)(r1, 0, from, 17, 0), -EFAULT);
  EXPECT_EQ((s64)fn(9)(r1, 0x10000, from, 4, 0), -EFAULT);
  EXPECT_EQ((s64)fn(9)(r1, 40, from, 4, 0), -EFAULT);  // past the end
  // A packet sharing its data with a clone gets a private copy first.
  skbuff *clone = skb_clone(skb, GFP_KERNEL);
  ASSERT_TRUE(clone);
  EXPECT_EQ((s64)fn(9)(r1, 0, from, 4, 0), 0);
  EXPECT_EQ(memcmp(skb->data, src, 4), 0);
  EXPECT_EQ(clone->data[0], 0x00);
  EXPECT_TRUE(clone->data != skb->data);
  kfree_skb(clone);
  // The TTL 64 -> 63 as a 16-bit field change (TTL and protocol).
  EXPECT_EQ((s64)fn(10)(r1, 14 + 10, 0x4011, 0x3f11, 3), -EINVAL);
  EXPECT_EQ((s64)fn(10)(r1, 0x10000, 0x4011, 0x3f11, 2), -EFAULT);
  EXPECT_EQ((s64)fn(10)(r1, 14 + 10, 0x4011, 0x3f11, 2), 0);
  skb->data[14 + 8] = 63;
  EXPECT_EQ(csum_fold(csum_partial(skb->data + 14, 20, 0)), 0u);
  EXPECT_EQ((s64)fn(11)(r1, 14 + 10, 0, 0, 5), -EINVAL);
  EXPECT_EQ(fn(17)(r1, 0, 0, 0, 0), 0u);

  // VLAN push: any protocol other than 802.1ad becomes 802.1Q.
  EXPECT_EQ((s64)fn(18)(r1, 0x9100, 5, 0, 0), 0);
  EXPECT_TRUE(skb_vlan_tag_present(skb));
  EXPECT_EQ(be16_to_cpu(skb->vlan_proto), ETH_P_8021Q);
  EXPECT_EQ(skb_vlan_tag_get(skb), 5u);
  EXPECT_EQ((s64)fn(19)(r1, 0, 0, 0, 0), 0);
  EXPECT_FALSE(skb_vlan_tag_present(skb));
  EXPECT_EQ((s64)fn(18)(r1, ETH_P_8021AD, 6, 0, 0), 0);
  EXPECT_EQ(be16_to_cpu(skb->vlan_proto), ETH_P_8021AD);

  // Tunnel keys: size 8 and no flags; the route must carry IPv4 tunnel data.
  bpf_tunnel_key key = {};
  u64 kp = (u64)(uintptr_t)&key;
  EXPECT_EQ((s64)fn(20)(r1, kp, 8, 0, 0), -EINVAL);  // no route
  EXPECT_EQ((s64)fn(21)(r1, kp, 16, 0, 0), -EINVAL);
  key = {0x77, 0x0a000009};
  EXPECT_EQ((s64)fn(21)(r1, kp, 8, 0, 0), 0);
  dst_entry *dst = skb_dst(skb);
  ASSERT_TRUE(dst && (dst->flags & DST_METADATA));
  metadata_dst *md = container_of(dst, metadata_dst, dst);
  EXPECT_EQ(md->tun_info.key.tun_id, 0x77ull);
  EXPECT_EQ(be32_to_cpu(md->tun_info.key.u.ipv4.dst), 0x0a000009u);
  EXPECT_EQ(md->tun_info.mode, IP_TUNNEL_INFO_TX);
  md->tun_info.key.u.ipv4.src = cpu_to_be32(0x0a000001);
  EXPECT_EQ((s64)fn(20)(r1, kp, 16, 0, 0), -EINVAL);
  EXPECT_EQ((s64)fn(20)(r1, kp, 8, 1, 0), -EINVAL);
  EXPECT_EQ((s64)fn(20)(r1, kp, 8, 0, 0), 0);
  EXPECT_EQ(key.tunnel_id, 0x77u);
  EXPECT_EQ(key.remote_ipv4, 0x0a000001u);
  md->tun_info.mode |= IP_TUNNEL_INFO_IPV6;
  EXPECT_EQ((s64)fn(20)(r1, kp, 8, 0, 0), -EINVAL);
  md->tun_info.mode = IP_TUNNEL_INFO_TX;
  skb_dst_drop(skb);

  // Redirects: a missing device frees the packet with -EINVAL; a present
  // one sends it there.
  EXPECT_EQ(fn(23)(0x7fffff0, 0, 0, 0, 0), (u64)TC_ACT_REDIRECT);
  skb_get(skb);
  EXPECT_EQ(tc_redirect_finish(skb), -EINVAL);
  EXPECT_EQ(skb->users, 1);
  EXPECT_EQ((s64)fn(13)(r1, 0x7fffff0, 0, 0, 0), -EINVAL);
  net_device *dev = test_netdev_register("bpfrd%d", true);
  ASSERT_TRUE(dev);
  test_priv(dev)->nsent = 0;
  EXPECT_EQ((s64)fn(13)(r1, (u64)dev->ifindex, 0, 0, 0), 0);
  EXPECT_EQ(test_priv(dev)->nsent, 1);
  EXPECT_EQ(fn(23)((u64)dev->ifindex, 0, 0, 0, 0), (u64)TC_ACT_REDIRECT);
  EXPECT_EQ(tc_redirect_finish(skb), 0);
  EXPECT_EQ(test_priv(dev)->nsent, 2);
  test_netdev_sent_free(dev);
  test_netdev_destroy(dev);
}

// The receive path runs the ingress chain; a classifier program's redirect
// verdict sends the frame, link header restored, out of the recorded device.
namespace {

const bpf_prog *ingress_prog;
int ingress_verdict_override = -2;

int run_ingress_prog(skbuff *skb, const tcf_proto *, tcf_result *res) {
  res->classid = 0x10007;
  res->cls = 0;
  if (ingress_verdict_override != -2) return ingress_verdict_override;
  return (int)bpf_prog_run(ingress_prog, skb);
}

skbuff *ingress_frame(net_device *dev) {
  u8 frame[60] = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02, 0x08, 0x00, 0x45};
  skbuff *skb = filter_test_skb(frame, sizeof(frame));
  if (skb) skb->protocol = eth_type_trans(skb, dev);
  return skb;
}

}  // namespace

SELFTEST(bpf_net_types, ingress_redirect) {
  net_device *rx = test_netdev_register("bpfin%d", true), *tx = test_netdev_register("bpfout%d", true);
  ASSERT_TRUE(rx && tx);
  insn prog[] = {mov64_imm(1, tx->ifindex), mov64_imm(2, 0), call(BPF_FUNC_redirect), exit_insn()};
  int fd = load(3, prog, 4);
  if (fd < 0) printk("%s", log_text);
  ASSERT_TRUE(fd >= 0);
  bpf_prog *p = bpf_prog_get((u32)fd);
  ingress_prog = p;
  static tcf_proto chain;
  chain = {};
  chain.classify = run_ingress_prog;
  chain.protocol = cpu_to_be16(TC_PROTO_ALL);
  rcu_assign_pointer(rx->ingress_cl_list, (void *)&chain);
  net_inc_ingress_queue();
  test_priv(tx)->nsent = 0;
  skbuff *skb = ingress_frame(rx);
  ASSERT_TRUE(skb);
  {
    bh_guard g;
    EXPECT_EQ(netif_receive_skb(skb), 1);
  }
  ASSERT_TRUE(test_priv(tx)->nsent == 1);
  skbuff *sent = test_priv(tx)->sent[0];
  EXPECT_EQ(sent->len, 60u);
  EXPECT_EQ(sent->data[5], 0x01);
  EXPECT_EQ(sent->dev, tx);
  // Stolen, shot and passed frames are not sent anywhere.
  static const int verdicts[] = {TC_ACT_STOLEN, TC_ACT_SHOT, TC_ACT_OK};
  for (int verdict : verdicts) {
    ingress_verdict_override = verdict;
    skb = ingress_frame(rx);
    ASSERT_TRUE(skb);
    bh_guard g;
    (void)netif_receive_skb(skb);
  }
  ingress_verdict_override = -2;
  EXPECT_EQ(test_priv(tx)->nsent, 1);
  net_dec_ingress_queue();
  rcu_assign_pointer(rx->ingress_cl_list, (void *)nullptr);
  synchronize_rcu();
  bpf_prog_put(p);
  close_fd(fd);
  test_netdev_sent_free(tx);
  test_netdev_destroy(rx);
  test_netdev_destroy(tx);
}
