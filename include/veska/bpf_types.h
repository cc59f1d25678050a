// The packet program types of the network core: socket filters, traffic-
// control classifiers and traffic-control actions. All three see the same
// context record (`packet_context`), whose accesses the verifier rewrites
// into accesses to the packet buffer.
#pragma once
#include <veska/bpf.h>
#include <veska/types.h>

struct skbuff;

enum bpf_prog_type : u32 {
  BPF_PROG_TYPE_UNSPEC = 0,
  BPF_PROG_TYPE_SOCKET_FILTER = 1,
  BPF_PROG_TYPE_KPROBE = 2,
  BPF_PROG_TYPE_SCHED_CLS = 3,
  BPF_PROG_TYPE_SCHED_ACT = 4,
};

// The program's view of a packet: 76 bytes of 32-bit fields.
struct packet_context {
  u32 len;
  u32 pkt_type;
  u32 mark;
  u32 queue_mapping;
  u32 protocol;
  u32 vlan_present;
  u32 vlan_tci;
  u32 vlan_proto;
  u32 priority;
  u32 ingress_ifindex;
  u32 ifindex;
  u32 tc_index;
  u32 cb[5];
  u32 hash;
  u32 tc_classid;
};
static_assert(sizeof(packet_context) == 76);
static_assert(__builtin_offsetof(packet_context, cb) == 48);
static_assert(__builtin_offsetof(packet_context, hash) == 68);
static_assert(__builtin_offsetof(packet_context, tc_classid) == 72);

// Helper numbers of the traffic-control types.
enum : int {
  BPF_FUNC_skb_store_bytes = 9, BPF_FUNC_l3_csum_replace = 10, BPF_FUNC_l4_csum_replace = 11,
  BPF_FUNC_clone_redirect = 13, BPF_FUNC_get_cgroup_classid = 17, BPF_FUNC_skb_vlan_push = 18,
  BPF_FUNC_skb_vlan_pop = 19, BPF_FUNC_skb_get_tunnel_key = 20, BPF_FUNC_skb_set_tunnel_key = 21,
  BPF_FUNC_redirect = 23,
};

// Flags of the helpers.
constexpr u64 BPF_F_RECOMPUTE_CSUM = 1ull << 0;
constexpr u64 BPF_F_HDR_FIELD_MASK = 0xfull;
constexpr u64 BPF_F_PSEUDO_HDR = 1ull << 4;
constexpr u64 BPF_F_INGRESS = 1ull << 0;

// The tunnel key helpers 20 and 21 read and write (8 bytes).
struct bpf_tunnel_key {
  u32 tunnel_id;
  u32 remote_ipv4;
};
static_assert(sizeof(bpf_tunnel_key) == 8);

// The recorded target of the redirect helper, consumed on receive.
struct redirect_info {
  u32 ifindex;
  u32 flags;
};

// The verifier operations of the three types (helper lookup, context
// check, context rewrite).
extern const bpf_verifier_ops sk_filter_ops;
extern const bpf_verifier_ops tc_cls_act_ops;
const bpf_helper_proto *sk_filter_func_proto(int func_id);
const bpf_helper_proto *tc_cls_act_func_proto(int func_id);
bool sk_filter_is_valid_access(int off, int size, bpf_access_type type);
bool tc_cls_act_is_valid_access(int off, int size, bpf_access_type type);
u32 bpf_net_convert_ctx_access(bpf_access_type type, int dst_reg, int src_reg, int ctx_off, bpf_insn *insn_buf,
                               bpf_prog *prog);

// Completes a redirect verdict of an ingress classifier: the packet goes to
// the recorded device (received or sent), or is freed with -EINVAL.
[[nodiscard]] int tc_redirect_finish(skbuff *skb);
