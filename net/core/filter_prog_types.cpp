// The packet program types: socket filters (1), traffic-control classifiers
// (3) and actions (4). Each answers the verifier's questions (which helper
// an id names, which context accesses are allowed) and rewrites context
// accesses into accesses to the packet buffer. The traffic-control types
// also get the packet-writing helpers and the redirect verdict, which the
// receive path completes with `tc_redirect_finish`.
#include <veska/bpf_types.h>
#include <veska/dst.h>
#include <veska/fib_rules.h>
#include <veska/filter.h>
#include <veska/inet.h>
#include <veska/init.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/pkt_cls.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/sch_generic.h>
#include <veska/skbuff.h>
#include <veska/string.h>

namespace {

// ---------------------------------------------------------------------------
// Helpers of the traffic-control types. R1 is the packet wherever a helper
// takes the context.

constexpr u64 helper_err(int err) { return (u64)(s64)err; }

// Makes the first `len` bytes writable in place for a packet that shares its
// data area.
bool skb_make_writable_for(skbuff *skb, unsigned len) {
  // Not cloned means the whole area is private. Otherwise the area may still be written in place
  // if the check below passes, and the last resort is a private copy of the head. That copy can
  // move the data, so callers must fetch packet pointers after this call, not before it.
  if (!skb_cloned(skb)) return true;
  // The clones that share the area hold only its payload: the header part
  // up to header_len is this buffer's own.
  int ref = __atomic_load_n(&skb_shinfo(skb)->data_ref, __ATOMIC_RELAXED);
  // The low part of data_ref counts all references and the high part those to the payload alone,
  // so the difference is the number of holders that use the header. With 2 references, 1 of them
  // payload-only, 2 - 1 = 1 and the header is private. The bytes must also end within header_len:
  // headroom 64 and len 34 give 98, which fits a header_len of 128.
  if ((ref & SKB_DATAREF_MASK) - (ref >> SKB_DATAREF_SHIFT) == 1 && skb_headroom(skb) + len <= skb->header_len)
    return true;
  // GFP_ATOMIC because packet programs run where sleeping is not allowed. A failed allocation
  // makes the result false, and the helpers report it as -EFAULT.
  return pskb_expand_head(skb, 0, 0, GFP_ATOMIC) == 0;
}

// Counterpart of skb_postpull_rcsum: adds the sum of freshly written bytes. With ip_summed at
// CHECKSUM_COMPLETE, skb->csum holds a sum over the packet data, which has to follow a change of
// the bytes; in the other states nothing is done here.
void skb_postpush_rcsum(skbuff *skb, const void *start, unsigned len) {
  if (skb->ip_summed == CHECKSUM_COMPLETE) skb->csum = csum_add(skb->csum, csum_partial(start, len, 0));
}

// Overwrites r4 bytes at offset r2 with bytes from the program's stack. Returns 0, or -EFAULT if
// the range is too large, lies outside the packet or cannot be made writable.
u64 bpf_skb_store_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 flags) {
  skbuff *skb = (skbuff *)(uintptr_t)r1;
  u32 offset = (u32)r2, len = (u32)r4;
  const void *from = (const void *)(uintptr_t)r3;
  u8 buf[16];
  // The full 64-bit arguments are tested, so the truncated copies above are exact from here on. A
  // store is limited to the 16 bytes of buf, and offset + len cannot overflow: at most 0xffff +
  // 16.
  if (r2 > 0xffff || r4 > sizeof(buf)) return helper_err(-EFAULT);
  if (!skb_make_writable_for(skb, offset + len)) return helper_err(-EFAULT);
  // Yields a pointer into the packet if the range lies in the linear area, else copies the bytes
  // to buf and returns that. Null means that the range runs past the end of the packet.
  u8 *ptr = (u8 *)skb_header_pointer(skb, (int)offset, (int)len, buf);
  if (!ptr) return helper_err(-EFAULT);
  // The old bytes must leave the checksum before memcpy destroys them; the new ones are added once
  // they are in place.
  if (flags & BPF_F_RECOMPUTE_CSUM) skb_postpull_rcsum(skb, ptr, len);
  memcpy(ptr, from, len);
  // With ptr at buf, memcpy changed just the local copy, so the bytes still have to go back to the
  // packet. The result is ignored because the same range was read successfully above.
  if (ptr == buf) (void)skb_store_bits(skb, (int)offset, ptr, (int)len);
  if (flags & BPF_F_RECOMPUTE_CSUM) skb_postpush_rcsum(skb, ptr, len);
  return 0;
}

// The 16-bit checksum field at `offset`, in place or in `buf`.
be16 *csum_field(skbuff *skb, u64 offset, be16 *buf, int *err) {
  // Testing the 64-bit offset first keeps the narrowing casts below exact and the end of the field
  // free of overflow.
  if (offset > 0xffff) {
    *err = -EFAULT;
    return nullptr;
  }
  if (!skb_make_writable_for(skb, (u32)offset + sizeof(be16))) {
    *err = -EFAULT;
    return nullptr;
  }
  // If the result is buf, the caller has to write the field back with skb_store_bits after
  // changing it. If it is null, err is set.
  be16 *ptr = (be16 *)skb_header_pointer(skb, (int)offset, sizeof(be16), buf);
  if (!ptr) *err = -EFAULT;
  return ptr;
}

// RFC 1624: the complemented old value and the new one, summed into the
// complemented stored checksum.
void csum_replace_value(be16 *sum, u32 from, u32 to, unsigned size) {
  // Stored 0x1000, a 16-bit field going from 1 to 3: the complement of the sum is 0xefff, adding
  // 0xfffe (the complement of 1) gives 0xeffe after the end-around carry, and adding 3 gives
  // 0xf001. csum_fold complements that to 0x0ffe, 2 less than before, as the data grew by 2. The
  // ones in the upper half of acc count as zero in ones' complement arithmetic.
  u32 acc = ~csum_unfold(be16_to_cpu(*sum));
  if (size == 2) {
    u16 diff[2] = {(u16)~from, (u16)to};
    acc = csum_partial(diff, sizeof(diff), acc);
  } else {
    u32 diff[2] = {~from, to};
    acc = csum_partial(diff, sizeof(diff), acc);
  }
  *sum = cpu_to_be16(csum_fold(acc));
}

// Updates a header checksum for one changed field without summing the header again. The program
// writes the field itself with a separate store; from and to must be its old and new value. Unlike
// the l4 helper, this one leaves skb->csum alone.
u64 bpf_l3_csum_replace(u64 r1, u64 offset, u64 from, u64 to, u64 flags) {
  skbuff *skb = (skbuff *)(uintptr_t)r1;
  be16 buf;
  int err = 0;
  be16 *ptr = csum_field(skb, offset, &buf, &err);
  if (!ptr) return helper_err(err);
  // The low flag bits carry the width of the changed field in bytes. Widths other than 2 and 4 are
  // refused before the checksum is altered.
  unsigned size = (unsigned)(flags & BPF_F_HDR_FIELD_MASK);
  if (size != 2 && size != 4) return helper_err(-EINVAL);
  csum_replace_value(ptr, (u32)from, (u32)to, size);
  if (ptr == &buf) (void)skb_store_bits(skb, (int)offset, ptr, sizeof(be16));
  return 0;
}

// Like the l3 helper, but for a transport checksum: inet_proto_csum_replace4 also gets the packet,
// so that it can keep the packet's own checksum state in step. BPF_F_PSEUDO_HDR says that the
// changed field is part of the pseudo header, as an IP address is.
u64 bpf_l4_csum_replace(u64 r1, u64 offset, u64 from, u64 to, u64 flags) {
  skbuff *skb = (skbuff *)(uintptr_t)r1;
  be16 buf;
  int err = 0;
  be16 *ptr = csum_field(skb, offset, &buf, &err);
  if (!ptr) return helper_err(err);
  bool pseudo = (flags & BPF_F_PSEUDO_HDR) != 0;
  switch (flags & BPF_F_HDR_FIELD_MASK) {
  // A 16-bit value is widened with a zero upper half, which adds nothing to a ones' complement
  // sum, so the 4-byte routine serves both widths. The values are wrapped as they come, without a
  // byte swap.
  case 2: inet_proto_csum_replace4(ptr, skb, be32{(u32)(u16)from}, be32{(u32)(u16)to}, pseudo); break;
  case 4: inet_proto_csum_replace4(ptr, skb, be32{(u32)from}, be32{(u32)to}, pseudo); break;
  default: return helper_err(-EINVAL);
  }
  if (ptr == &buf) (void)skb_store_bits(skb, (int)offset, ptr, sizeof(be16));
  return 0;
}

// Sends a copy of the packet to another device while the program goes on with the original. The
// clone shares the data area, so a later store to the original passes through the unsharing in
// skb_make_writable_for.
u64 bpf_clone_redirect(u64 r1, u64 ifindex, u64 flags, u64, u64) {
  skbuff *skb = (skbuff *)(uintptr_t)r1;
  // The device is looked up without taking a reference; the read-side section keeps it valid until
  // the function returns.
  rcu_read_guard g;
  net_device *dev = dev_get_by_index_rcu(&init_net, (int)(u32)ifindex);
  if (!dev) return helper_err(-EINVAL);
  skbuff *clone = skb_clone(skb, GFP_ATOMIC);
  if (!clone) return helper_err(-ENOMEM);
  // Both ways out consume the clone, on failure too, so it must not be freed or used here
  // afterwards.
  if (flags & BPF_F_INGRESS) return helper_err(dev_forward_skb(dev, clone));
  clone->dev = dev;
  return helper_err(dev_queue_xmit(clone));
}

u64 bpf_get_cgroup_classid(u64, u64, u64, u64, u64) { return 0; }

u64 bpf_skb_vlan_push(u64 r1, u64 proto, u64 tci, u64, u64) {
  skbuff *skb = (skbuff *)(uintptr_t)r1;
  // The argument is in network order, as the program read it from a packet.
  be16 vlan_proto = be16{(u16)proto};
  // Every protocol other than 802.1ad, zero included, becomes 802.1Q.
  if (vlan_proto.raw != cpu_to_be16(ETH_P_8021AD).raw) vlan_proto = cpu_to_be16(ETH_P_8021Q);
  return helper_err(skb_vlan_push(skb, vlan_proto, (u16)tci));
}

u64 bpf_skb_vlan_pop(u64 r1, u64, u64, u64, u64) { return helper_err(skb_vlan_pop((skbuff *)(uintptr_t)r1)); }

// The tunnel parameters of the packet's route: a metadata entry, or the
// state of an IP lightweight tunnel.
const ip_tunnel_info *skb_tunnel_info(const skbuff *skb) {
  const dst_entry *dst = skb_dst(skb);
  if (!dst) return nullptr;
  // The flag is tested before container_of because a plain route entry is not embedded in a
  // metadata_dst, and the cast would then point at unrelated memory.
  if (dst->flags & DST_METADATA) return &container_of(dst, metadata_dst, dst)->tun_info;
  if (dst->lwtstate && dst->lwtstate->type == LWTUNNEL_ENCAP_IP) return (const ip_tunnel_info *)dst->lwtstate->data;
  return nullptr;
}

// Copies the tunnel id and the IPv4 peer to the program's stack. The call fails with -EINVAL for a
// wrong size, nonzero flags, a packet without tunnel state or an IPv6 tunnel.
u64 bpf_skb_get_tunnel_key(u64 r1, u64 r2, u64 size, u64 flags, u64) {
  const skbuff *skb = (const skbuff *)(uintptr_t)r1;
  bpf_tunnel_key *to = (bpf_tunnel_key *)(uintptr_t)r2;
  const ip_tunnel_info *info = skb_tunnel_info(skb);
  if (size != sizeof(*to) || flags || !info) return helper_err(-EINVAL);
  if (info->mode & IP_TUNNEL_INFO_IPV6) return helper_err(-EINVAL);
  to->tunnel_id = (u32)info->key.tun_id;
  // For a received packet the remote end is the outer source address; bpf_skb_set_tunnel_key puts
  // the same field in the destination. The program sees the address in host order.
  to->remote_ipv4 = be32_to_cpu(info->key.u.ipv4.src);
  return 0;
}

// The one metadata entry the set-tunnel-key helper points packets at,
// made when a program first asks for the helper.
metadata_dst *md_dst;
constexpr u16 TUNNEL_KEY = 0x4;

u64 bpf_skb_set_tunnel_key(u64 r1, u64 r2, u64 size, u64 flags, u64) {
  skbuff *skb = (skbuff *)(uintptr_t)r1;
  const bpf_tunnel_key *from = (const bpf_tunnel_key *)(uintptr_t)r2;
  // Not null here: bpf_get_skb_set_tunnel_key_proto hands out this helper only after the entry
  // exists.
  metadata_dst *md = md_dst;
  if (size != sizeof(*from) || flags) return helper_err(-EINVAL);
  // The arguments are checked first, so a refused call leaves the old route attached. The hold is
  // needed because the packet owns a reference to its route and gives it up when the route is
  // dropped.
  skb_dst_drop(skb);
  dst_hold(&md->dst);
  skb_dst_set(skb, &md->dst);
  // The entry is shared, so these values replace those of the previous call, also for packets that
  // still point at it.
  ip_tunnel_info *info = &md->tun_info;
  info->mode = IP_TUNNEL_INFO_TX;
  info->key.tun_flags = cpu_to_be16(TUNNEL_KEY);
  info->key.tun_id = from->tunnel_id;
  info->key.u.ipv4.dst = cpu_to_be32(from->remote_ipv4);
  return 0;
}

// The target of the last redirect verdict (one processor: one record).
redirect_info redirect_target;

// Just records the target; nothing is sent yet. The program has to return the value it gets here
// as its verdict, and tc_redirect_finish then looks the device up. A second call before that
// replaces the first target.
u64 bpf_redirect(u64 ifindex, u64 flags, u64, u64, u64) {
  redirect_target.ifindex = (u32)ifindex;
  redirect_target.flags = (u32)flags;
  return (u64)TC_ACT_REDIRECT;
}

u64 bpf_get_route_realm(u64 r1, u64, u64, u64, u64) {
  const dst_entry *dst = skb_dst((const skbuff *)(uintptr_t)r1);
  return dst ? dst->tclassid : 0;
}

// The prototypes tell the verifier what each argument register must hold. A stack pointer followed
// by a constant size is checked as a pair, which is why the helper can copy from the pointer
// without testing it.
constinit const bpf_helper_proto bpf_skb_store_bytes_proto = {
    bpf_skb_store_bytes, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_PTR_TO_STACK, ARG_CONST_STACK_SIZE, ARG_ANYTHING}};
constinit const bpf_helper_proto bpf_l3_csum_replace_proto = {
    bpf_l3_csum_replace, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING}};
constinit const bpf_helper_proto bpf_l4_csum_replace_proto = {
    bpf_l4_csum_replace, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING, ARG_ANYTHING}};
constinit const bpf_helper_proto bpf_clone_redirect_proto = {
    bpf_clone_redirect, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_DONTCARE, ARG_DONTCARE}};
constinit const bpf_helper_proto bpf_get_cgroup_classid_proto = {
    bpf_get_cgroup_classid, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE}};
constinit const bpf_helper_proto bpf_skb_vlan_push_proto = {
    bpf_skb_vlan_push, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_ANYTHING, ARG_ANYTHING, ARG_DONTCARE, ARG_DONTCARE}};
constinit const bpf_helper_proto bpf_skb_vlan_pop_proto = {
    bpf_skb_vlan_pop, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE}};
constinit const bpf_helper_proto bpf_skb_get_tunnel_key_proto = {
    bpf_skb_get_tunnel_key, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_PTR_TO_STACK, ARG_CONST_STACK_SIZE, ARG_ANYTHING, ARG_DONTCARE}};
constinit const bpf_helper_proto bpf_skb_set_tunnel_key_proto = {
    bpf_skb_set_tunnel_key, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_PTR_TO_STACK, ARG_CONST_STACK_SIZE, ARG_ANYTHING, ARG_DONTCARE}};
// No context argument: the first register is the interface index, so this helper cannot touch the
// packet.
constinit const bpf_helper_proto bpf_redirect_proto = {
    bpf_redirect, RET_INTEGER, {ARG_ANYTHING, ARG_ANYTHING, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE}};
constinit const bpf_helper_proto bpf_get_route_realm_proto = {
    bpf_get_route_realm, RET_INTEGER, {ARG_PTR_TO_CTX, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE, ARG_DONTCARE}};

// Run while a program is being verified, where GFP_KERNEL may sleep. If the allocation fails, the
// null result withholds the helper from that program, and md_dst stays null, so the next request
// tries again.
const bpf_helper_proto *bpf_get_skb_set_tunnel_key_proto() {
  if (!md_dst) {
    md_dst = metadata_dst_alloc_percpu(0, GFP_KERNEL);
    if (!md_dst) return nullptr;
  }
  return &bpf_skb_set_tunnel_key_proto;
}

// ---------------------------------------------------------------------------
// Context accesses.

constexpr int CTX_SIZE = sizeof(packet_context);
constexpr int CTX_CB_FIRST = __builtin_offsetof(packet_context, cb);
// Offset of the last scratch word, not of the end of the array, so range checks include it.
constexpr int CTX_CB_LAST = CTX_CB_FIRST + (int)sizeof(((packet_context *)nullptr)->cb) - 4;
constexpr int CTX_CLASSID = __builtin_offsetof(packet_context, tc_classid);

// Bounds, alignment and width common to the program types. Offset 6 with size 4 fails because 6 %
// 4 is 2; offset 8 with size 2 is aligned but fails on width.
bool __is_valid_access(int off, int size) {
  if (off < 0 || off >= CTX_SIZE) return false;
  if (off % size != 0) return false;
  return size == 4;
}

// The destination register goes in the high four bits and the source in the low four: dst 2 and
// src 1 give 0x21. Offsets must fit 16 signed bits.
constexpr bpf_insn insn(u8 code, int dst, int src, int off, s32 imm) {
  return bpf_insn{code, (u8)(dst << 4 | src), (s16)off, imm};
}
constexpr bpf_insn ldx(u8 size, int dst, int src, int off) { return insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
constexpr bpf_insn stx(u8 size, int dst, int src, int off) { return insn(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
constexpr bpf_insn alu32_imm(u8 op, int dst, u32 imm) { return insn(BPF_ALU | op | BPF_K, dst, 0, 0, (s32)imm); }

// The scratch words and the class id live in the qdisc part of the packet's control block, so the
// rewrite adds both offsets to reach them from the packet pointer.
constexpr int SKB_CB_DATA = __builtin_offsetof(skbuff, control_block) + __builtin_offsetof(qdisc_skb_cb, data);
constexpr int SKB_CB_CLASSID = __builtin_offsetof(skbuff, control_block) + __builtin_offsetof(qdisc_skb_cb, tc_classid);

}  // namespace

const bpf_helper_proto *sk_filter_func_proto(int func_id) {
  // The trace-print helper (6) would be offered to administrators only; this
  // system has none, so no caller gets it.
  return bpf_base_func_proto(func_id);
}

const bpf_helper_proto *tc_cls_act_func_proto(int func_id) {
  switch (func_id) {
  case BPF_FUNC_skb_store_bytes: return &bpf_skb_store_bytes_proto;
  case BPF_FUNC_l3_csum_replace: return &bpf_l3_csum_replace_proto;
  case BPF_FUNC_l4_csum_replace: return &bpf_l4_csum_replace_proto;
  case BPF_FUNC_clone_redirect: return &bpf_clone_redirect_proto;
  case BPF_FUNC_get_cgroup_classid: return &bpf_get_cgroup_classid_proto;
  case BPF_FUNC_skb_vlan_push: return &bpf_skb_vlan_push_proto;
  case BPF_FUNC_skb_vlan_pop: return &bpf_skb_vlan_pop_proto;
  case BPF_FUNC_skb_get_tunnel_key: return &bpf_skb_get_tunnel_key_proto;
  case BPF_FUNC_skb_set_tunnel_key: return bpf_get_skb_set_tunnel_key_proto();
  case BPF_FUNC_redirect: return &bpf_redirect_proto;
  case BPF_FUNC_get_route_realm: return &bpf_get_route_realm_proto;
  // Falls back to the socket filter's set, so traffic-control programs get those helpers as well.
  default: return sk_filter_func_proto(func_id);
  }
}

bool sk_filter_is_valid_access(int off, int size, bpf_access_type type) {
  if (type == BPF_WRITE) {
    // Only the scratch words.
    if (off < CTX_CB_FIRST || off > CTX_CB_LAST) return false;
  }
  // The class id belongs to traffic control.
  if (off == CTX_CLASSID) return false;
  // Also applies to writes that passed the range test, so a scratch word must be written whole and
  // aligned.
  return __is_valid_access(off, size);
}

bool tc_cls_act_is_valid_access(int off, int size, bpf_access_type type) {
  if (type == BPF_WRITE) {
    // The cases that break still go through the common check below, so mark, tc_index and priority
    // take aligned 4-byte writes only.
    switch (off) {
    case __builtin_offsetof(packet_context, mark):
    case __builtin_offsetof(packet_context, tc_index):
    case __builtin_offsetof(packet_context, priority):
      break;
    case CTX_CLASSID:
      // Any size: the rewrite stores the 16-bit class id.
      return true;
    default:
      if (off < CTX_CB_FIRST || off > CTX_CB_LAST) return false;
    }
  } else if (off == CTX_CLASSID) {
    // The class id is write-only for programs; bpf_net_convert_ctx_access relies on this.
    return false;
  }
  return __is_valid_access(off, size);
}

namespace {

// Context fields that are the packet-buffer field as it is: its offset and
// width (reads and, where the access check allows, writes).
struct plain_field {
  s16 ctx_off;
  s16 skb_off;
  // Width in the packet buffer, not in the context, where these fields are accessed as 4 bytes. A
  // BPF_H read is zero-extended, and a BPF_H write keeps the low 16 bits: 0x12345 written to
  // tc_index stores 0x2345.
  u8 size;
};
constexpr plain_field plain_fields[] = {
    {__builtin_offsetof(packet_context, len), __builtin_offsetof(skbuff, len), BPF_W},
    {__builtin_offsetof(packet_context, mark), __builtin_offsetof(skbuff, mark), BPF_W},
    {__builtin_offsetof(packet_context, queue_mapping), __builtin_offsetof(skbuff, queue_index), BPF_H},
    {__builtin_offsetof(packet_context, protocol), __builtin_offsetof(skbuff, protocol), BPF_H},
    {__builtin_offsetof(packet_context, vlan_proto), __builtin_offsetof(skbuff, vlan_proto), BPF_H},
    {__builtin_offsetof(packet_context, priority), __builtin_offsetof(skbuff, priority), BPF_W},
    {__builtin_offsetof(packet_context, ingress_ifindex), __builtin_offsetof(skbuff, input_ifindex), BPF_W},
    {__builtin_offsetof(packet_context, tc_index), __builtin_offsetof(skbuff, tc_index), BPF_H},
    {__builtin_offsetof(packet_context, hash), __builtin_offsetof(skbuff, hash), BPF_W},
};

}  // namespace

// Writes the instructions that replace one context access to insn_buf, which needs room for three,
// and returns their number. Zero means that the offset has no translation. Offsets are expected to
// have passed the access check of the program type.
u32 bpf_net_convert_ctx_access(bpf_access_type type, int dst_reg, int src_reg, int ctx_off, bpf_insn *insn_buf,
                               bpf_prog *prog) {
  bpf_insn *i = insn_buf;
  bool write = type == BPF_WRITE;
  // A read loads into dst from the packet at src; a write stores src into
  // the packet at dst.
  for (const plain_field &f : plain_fields) {
    if (f.ctx_off != ctx_off) continue;
    *i = write ? stx(f.size, dst_reg, src_reg, f.skb_off) : ldx(f.size, dst_reg, src_reg, f.skb_off);
    return 1;
  }
  // The fields that need several instructions ignore the access type and emit a read: neither
  // access check allows a write to them.
  switch (ctx_off) {
  // The packet type is the top three bits of this byte: 0x60 & 0xe0 is 0x60, and shifted right by
  // 5 it is 3.
  case __builtin_offsetof(packet_context, pkt_type):
    *i++ = ldx(BPF_B, dst_reg, src_reg, __builtin_offsetof(skbuff, headers_start));
    *i++ = alu32_imm(BPF_AND, dst_reg, 0xe0);
    *i++ = alu32_imm(BPF_RSH, dst_reg, 5);
    break;
  // Bit 12 of the stored tag marks it as present: 0x1064 >> 12 is 1. The vlan_tci case below masks
  // the marker out, so programs don't see it as part of the tag.
  case __builtin_offsetof(packet_context, vlan_present):
    *i++ = ldx(BPF_H, dst_reg, src_reg, __builtin_offsetof(skbuff, vlan_tci));
    *i++ = alu32_imm(BPF_RSH, dst_reg, 12);
    *i++ = alu32_imm(BPF_AND, dst_reg, 1);
    break;
  case __builtin_offsetof(packet_context, vlan_tci):
    *i++ = ldx(BPF_H, dst_reg, src_reg, __builtin_offsetof(skbuff, vlan_tci));
    *i++ = alu32_imm(BPF_AND, dst_reg, ~(u32)VLAN_TAG_PRESENT);
    break;
  // The jump skips the second load when the packet has no device. The register then still holds
  // the null pointer, so the program reads 0 instead of following it.
  case __builtin_offsetof(packet_context, ifindex):
    *i++ = ldx(BPF_W, dst_reg, src_reg, __builtin_offsetof(skbuff, dev));
    *i++ = insn(BPF_JMP | BPF_JEQ | BPF_K, dst_reg, 0, 1, 0);
    *i++ = ldx(BPF_W, dst_reg, dst_reg, __builtin_offsetof(net_device, ifindex));
    break;
  case CTX_CLASSID:
    if (!write) {
      // The access check never lets a read through.
      WARN_ON(1);
      return 0;
    }
    *i++ = stx(BPF_H, dst_reg, src_reg, SKB_CB_CLASSID);
    break;
  default:
    if (ctx_off < CTX_CB_FIRST || ctx_off > CTX_CB_LAST) return 0;
    // Notes on the program that it uses the scratch words, so that whoever runs it can tell. A
    // store to the class id doesn't set the flag.
    prog->flags |= BPF_PROG_CB_ACCESS;
    *i++ = write ? stx(BPF_W, dst_reg, src_reg, SKB_CB_DATA + ctx_off - CTX_CB_FIRST)
                 : ldx(BPF_W, dst_reg, src_reg, SKB_CB_DATA + ctx_off - CTX_CB_FIRST);
    break;
  }
  return (u32)(i - insn_buf);
}

constinit const bpf_verifier_ops sk_filter_ops = {
    .get_func_proto = sk_filter_func_proto,
    .is_valid_access = sk_filter_is_valid_access,
    .ctx_rewrite = bpf_net_convert_ctx_access,
};

constinit const bpf_verifier_ops tc_cls_act_ops = {
    .get_func_proto = tc_cls_act_func_proto,
    .is_valid_access = tc_cls_act_is_valid_access,
    .ctx_rewrite = bpf_net_convert_ctx_access,
};

// Completes a redirect verdict. It takes over the packet on every path: freed if the device is
// gone, else consumed by the forward or transmit call. It must run before another program records
// a new target.
int tc_redirect_finish(skbuff *skb) {
  u32 ifindex = redirect_target.ifindex;
  // Cleared so that a target serves one verdict. If a program returns the redirect verdict without
  // calling bpf_redirect, index 0 matches no device and the packet is dropped. The flags can stay,
  // since bpf_redirect sets both fields together.
  redirect_target.ifindex = 0;
  rcu_read_guard g;
  net_device *dev = dev_get_by_index_rcu(&init_net, (int)ifindex);
  if (!dev) {
    kfree_skb(skb);
    return -EINVAL;
  }
  if (redirect_target.flags & BPF_F_INGRESS) return dev_forward_skb(dev, skb);
  skb->dev = dev;
  return dev_queue_xmit(skb);
}

namespace {

// Registration links each descriptor into a list through list_node, so they are writable and must
// live as long as the system. The classifier and action types share one ops table and so have the
// same helpers and access rules.
constinit bpf_prog_type_desc sk_filter_type = {.list_node = {nullptr, nullptr}, .ops = &sk_filter_ops,
                                               .type = BPF_PROG_TYPE_SOCKET_FILTER};
constinit bpf_prog_type_desc sched_cls_type = {.list_node = {nullptr, nullptr}, .ops = &tc_cls_act_ops,
                                               .type = BPF_PROG_TYPE_SCHED_CLS};
constinit bpf_prog_type_desc sched_act_type = {.list_node = {nullptr, nullptr}, .ops = &tc_cls_act_ops,
                                               .type = BPF_PROG_TYPE_SCHED_ACT};

int __init register_sk_filter_ops() {
  bpf_prog_type_register(&sk_filter_type);
  bpf_prog_type_register(&sched_cls_type);
  bpf_prog_type_register(&sched_act_type);
  return 0;
}

}  // namespace
// Runs early in boot, so that the types are known before programs are loaded.
core_initcall(register_sk_filter_ops);
