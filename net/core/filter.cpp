// Socket filters. User programs hand in classic programs; these are checked
// once, converted into internal instructions and from then on run by the
// interpreter on every packet queued to the socket. Programs of the bpf
// system call (socket-filter type) attach as they are.
#include <mips/uaccess.h>
#include <veska/bpf_types.h>
#include <veska/err.h>
#include <veska/filter.h>
#include <veska/flow_dissector.h>
#include <veska/kernel.h>
#include <veska/netdevice.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/sch_generic.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>

namespace {

// ---------------------------------------------------------------------------
// Instruction builders.

constexpr bpf_insn insn(u8 code, int dst, int src, int off, s32 imm) {
  // Both registers share one byte, the destination in the upper four bits: destination 1 and
  // source 6 give 0x16.
  return bpf_insn{code, (u8)(dst << 4 | src), (s16)off, imm};
}
constexpr bpf_insn mov64_reg(int dst, int src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn mov32_reg(int dst, int src) { return insn(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn mov32_imm(int dst, u32 imm) { return insn(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, (s32)imm); }
constexpr bpf_insn alu32_imm(u8 op, int dst, u32 imm) { return insn(BPF_ALU | op | BPF_K, dst, 0, 0, (s32)imm); }
constexpr bpf_insn ldx_mem(u8 size, int dst, int src, int off) { return insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }
constexpr bpf_insn stx_mem(u8 size, int dst, int src, int off) { return insn(BPF_STX | BPF_MEM | size, dst, src, off, 0); }
constexpr bpf_insn jmp_imm(u8 op, int dst, u32 imm, int off) { return insn(BPF_JMP | op | BPF_K, dst, 0, off, (s32)imm); }
constexpr bpf_insn exit_insn() { return insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
// Helper calls carry the distance of the function from the call base.
inline bpf_insn emit_call(bpf_helper_fn fn) {
  return insn(BPF_JMP | BPF_CALL, 0, 0, 0, (s32)((intptr_t)fn - (intptr_t)__bpf_call_base));
}

// Where the scratch word M[k] lives in the program's frame.
constexpr int scratch_off(u32 k) { return (int)(4 * k) - 64; }

// Offsets of the packet-buffer fields programs read.
constexpr int SKB_PKT_TYPE_OFFSET = __builtin_offsetof(skbuff, headers_start);
// The packet type fills the top three bits of its byte, so a byte of 0x60 yields (0x60 & 0xe0) >>
// 5 = 3.
constexpr u8 PKT_TYPE_MASK = 0xe0, PKT_TYPE_SHIFT = 5;

// ---------------------------------------------------------------------------
// Helpers behind the ancillary loads: R1 the packet, R2 A, R3 X.

u64 skb_get_pay_offset(u64 ctx, u64, u64, u64, u64) {
  return skb_payload_offset((const skbuff *)(uintptr_t)ctx);
}

u64 skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64) {
  const skbuff *skb = (const skbuff *)(uintptr_t)ctx;
  // The attributes are read straight through skb->data, which covers the whole packet only when it
  // is linear. Other packets get 0, the same answer as when nothing is found.
  if (skb_is_nonlinear(skb)) return 0;
  if (skb->len < sizeof(netlink_attr)) return 0;
  // The length test above keeps the subtraction from wrapping, and comparing this way round avoids
  // adding to an offset the program chose. In a 100-byte packet, 96 is the last offset that leaves
  // room for an attribute header.
  if ((u32)a > skb->len - sizeof(netlink_attr)) return 0;
  const netlink_attr *nla = nla_find((const netlink_attr *)(skb->data + (u32)a), (int)(skb->len - (u32)a), (int)(u32)x);
  return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

u64 skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64) {
  const skbuff *skb = (const skbuff *)(uintptr_t)ctx;
  if (skb_is_nonlinear(skb)) return 0;
  if (skb->len < sizeof(netlink_attr)) return 0;
  if ((u32)a > skb->len - sizeof(netlink_attr)) return 0;
  const netlink_attr *nla = (const netlink_attr *)(skb->data + (u32)a);
  // The outer attribute states its own length, which must fit in the rest of the packet before the
  // search may rely on it. The search then covers just the attributes nested behind its header.
  if (nla->nla_len > skb->len - (u32)a) return 0;
  nla = nla_find((const netlink_attr *)((const u8 *)nla + sizeof(netlink_attr)), (int)nla->nla_len - (int)sizeof(netlink_attr),
                 (int)(u32)x);
  return nla ? (u64)((const u8 *)nla - skb->data) : 0;
}

u64 get_raw_cpu_id(u64, u64, u64, u64, u64) { return 0; }

// ---------------------------------------------------------------------------
// The check.

constexpr u16 accepted_codes[] = {
    0x00, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x80,                    // loads into A
    0x01, 0x61, 0x81, 0xb1,                                                  // loads into X
    0x02, 0x03,                                                              // stores
    0x04, 0x0c, 0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54, 0x5c,  // arithmetic
    0x64, 0x6c, 0x74, 0x7c, 0x84, 0x94, 0x9c, 0xa4, 0xac,                    //
    0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d,                    // jumps
    0x06, 0x16,                                                              // returns
    0x07, 0x87,                                                              // transfers
};
static_assert(sizeof(accepted_codes) / sizeof(accepted_codes[0]) == 49);

struct code_table {
  bool ok[256];
};
constexpr code_table make_code_table() {
  code_table t{};
  for (u16 c : accepted_codes) t.ok[c] = true;
  return t;
}
constexpr code_table classic_codes = make_code_table();

// The first test keeps the subtraction from wrapping. The multiple-of-4 test leaves out offsets
// that fall between two ancillary values.
bool is_ancillary(u32 k) { return k >= SKF_AD_OFF && (k - SKF_AD_OFF) < SKF_AD_MAX && (k - SKF_AD_OFF) % 4 == 0; }

bool is_cond_jump(u16 code) {
  return BPF_CLASS((u8)code) == BPF_JMP && code != (BPF_JMP | BPF_JA);
}

// No path may read a scratch word it has not written: one mask of written
// words per instruction, narrowed by every jump that reaches it.
int check_load_and_stores(const sock_filter *filter, unsigned flen) {
  u16 *masks = (u16 *)kmalloc(flen * sizeof(u16), GFP_KERNEL);
  if (!masks) return -ENOMEM;
  // All ones means no jump has reached the instruction yet; each jump that does can only clear
  // bits.
  for (unsigned i = 0; i < flen; i++) masks[i] = 0xffff;
  u16 memvalid = 0;
  int ret = 0;
  for (unsigned pc = 0; pc < flen; pc++) {
    const sock_filter *f = &filter[pc];
    memvalid &= masks[pc];
    switch (f->code) {
    case BPF_ST:
    case BPF_STX: memvalid = (u16)(memvalid | (1u << f->k)); break;
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
      // Suppose one branch writes M[0] and the other skips the write. Where they meet, the mask is
      // 0x0001 & 0x0000 = 0, so a load of M[0] there is refused even though one path had written
      // it.
      if (!(memvalid & (1u << f->k))) {
        ret = -EINVAL;
        goto out;
      }
      break;
    case BPF_JMP | BPF_JA:
      masks[pc + 1 + f->k] &= memvalid;
      // Nothing falls through from a jump, as its state has already been stored at the targets.
      // Starting again from all ones lets the mask of the next instruction alone decide what is
      // known there. Jumps lead forward, so a mask is final by the time pc reaches it.
      memvalid = 0xffff;
      break;
    default:
      if (is_cond_jump(f->code)) {
        masks[pc + 1 + f->jt] &= memvalid;
        masks[pc + 1 + f->jf] &= memvalid;
        memvalid = 0xffff;
      }
      break;
    }
  }
out:
  kfree(masks);
  return ret;
}

// ---------------------------------------------------------------------------
// Conversion of one ancillary load into `out`; the count, or 0 when k names
// no ancillary value.

int convert_ancillary(u32 k, bpf_insn *out) {
  constexpr int A = BPF_REG_A, X = BPF_REG_X, TMP = BPF_REG_TMP, CTX = BPF_REG_CTX;
  int n = 0;
  bpf_helper_fn fn = nullptr;
  switch (k - SKF_AD_OFF) {
  case SKF_AD_PROTOCOL:
    out[n++] = ldx_mem(BPF_H, A, CTX, __builtin_offsetof(skbuff, protocol));
    // The field is in network byte order; the 16-bit conversion gives the program the value in
    // host order.
    out[n++] = insn(BPF_ALU | BPF_END | BPF_TO_BE, A, 0, 0, 16);
    return n;
  case SKF_AD_PKTTYPE:
    out[n++] = ldx_mem(BPF_B, A, CTX, SKB_PKT_TYPE_OFFSET);
    out[n++] = alu32_imm(BPF_AND, A, PKT_TYPE_MASK);
    out[n++] = alu32_imm(BPF_RSH, A, PKT_TYPE_SHIFT);
    return n;
  case SKF_AD_IFINDEX:
  case SKF_AD_HATYPE:
    // A packet without a device ends the program with the current A.
    out[n++] = ldx_mem(BPF_W, TMP, CTX, __builtin_offsetof(skbuff, dev));
    // A jump offset counts from the following instruction, so 1 steps over the exit when the
    // device pointer is not null.
    out[n++] = jmp_imm(BPF_JNE, TMP, 0, 1);
    out[n++] = exit_insn();
    if (k - SKF_AD_OFF == SKF_AD_IFINDEX) out[n++] = ldx_mem(BPF_W, A, TMP, __builtin_offsetof(net_device, ifindex));
    else out[n++] = ldx_mem(BPF_H, A, TMP, __builtin_offsetof(net_device, type));
    return n;
  case SKF_AD_MARK: out[n++] = ldx_mem(BPF_W, A, CTX, __builtin_offsetof(skbuff, mark)); return n;
  case SKF_AD_RXHASH: out[n++] = ldx_mem(BPF_W, A, CTX, __builtin_offsetof(skbuff, hash)); return n;
  case SKF_AD_QUEUE: out[n++] = ldx_mem(BPF_H, A, CTX, __builtin_offsetof(skbuff, queue_index)); return n;
  case SKF_AD_VLAN_TAG:
    out[n++] = ldx_mem(BPF_H, A, CTX, __builtin_offsetof(skbuff, vlan_tci));
    out[n++] = alu32_imm(BPF_AND, A, ~(u32)VLAN_TAG_PRESENT);
    return n;
  case SKF_AD_VLAN_TAG_PRESENT:
    out[n++] = ldx_mem(BPF_H, A, CTX, __builtin_offsetof(skbuff, vlan_tci));
    // Moves bit 12, which marks a tag as present, down to bit 0, so A becomes exactly 0 or 1.
    out[n++] = alu32_imm(BPF_RSH, A, 12);
    out[n++] = alu32_imm(BPF_AND, A, 1);
    return n;
  case SKF_AD_VLAN_TPID:
    out[n++] = ldx_mem(BPF_H, A, CTX, __builtin_offsetof(skbuff, vlan_proto));
    out[n++] = insn(BPF_ALU | BPF_END | BPF_TO_BE, A, 0, 0, 16);
    return n;
  case SKF_AD_ALU_XOR_X: out[n++] = insn(BPF_ALU | BPF_XOR | BPF_X, A, X, 0, 0); return n;
  case SKF_AD_PAY_OFFSET: fn = skb_get_pay_offset; break;
  case SKF_AD_NLATTR: fn = skb_get_nlattr; break;
  case SKF_AD_NLATTR_NEST: fn = skb_get_nlattr_nest; break;
  case SKF_AD_CPU: fn = get_raw_cpu_id; break;
  case SKF_AD_RANDOM:
    fn = bpf_user_rnd_u32;
    // Done while converting, so the generator is set up before any program that calls it can run.
    bpf_user_rnd_init_once();
    break;
  default: return 0;
  }
  // The helpers share one signature, so packet, A and X are passed even to those that ignore some
  // of them. The result comes back in A, and the program carries on with it.
  out[n++] = mov64_reg(BPF_REG_ARG1, CTX);
  out[n++] = mov64_reg(BPF_REG_ARG2, A);
  out[n++] = mov64_reg(BPF_REG_ARG3, X);
  out[n++] = emit_call(fn);
  return n;
}

}  // namespace

int bpf_check_classic(const sock_filter *filter, unsigned int flen) {
  if (flen == 0 || flen > BPF_MAXINSNS) return -EINVAL;
  for (unsigned pc = 0; pc < flen; pc++) {
    const sock_filter *f = &filter[pc];
    // The range test has to come first, because the code has 16 bits while the table has 256
    // entries.
    if (f->code >= 256 || !classic_codes.ok[f->code]) return -EINVAL;
    switch (f->code) {
    case BPF_ST:
    case BPF_STX:
    case BPF_LD | BPF_MEM:
    case BPF_LDX | BPF_MEM:
      // Both the shift in check_load_and_stores and the frame offset in scratch_off rely on this
      // limit.
      if (f->k >= BPF_MEMWORDS) return -EINVAL;
      break;
    case BPF_ALU | BPF_DIV | BPF_K:
    case BPF_ALU | BPF_MOD | BPF_K:
      if (f->k == 0) return -EINVAL;
      break;
    case BPF_ALU | BPF_LSH | BPF_K:
    case BPF_ALU | BPF_RSH | BPF_K:
      if (f->k >= 32) return -EINVAL;
      break;
    case BPF_JMP | BPF_JA:
      // Written as a subtraction because k has 32 bits and pc + k + 1 could wrap. With 10
      // instructions and a jump at 7, k may be 0 or 1, leading to 8 or 9. Jump distances are
      // unsigned, so classic programs cannot loop.
      if (f->k >= flen - pc - 1) return -EINVAL;
      break;
    case BPF_LD | BPF_W | BPF_ABS:
    case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS:
      if (f->k >= SKF_AD_OFF && !is_ancillary(f->k)) return -EINVAL;
      break;
    default:
      // Both branch distances have 8 bits, so these sums cannot wrap. Either target must lie
      // inside the program, even if the condition would rarely choose it.
      if (is_cond_jump(f->code) && (pc + f->jt + 1 >= flen || pc + f->jf + 1 >= flen)) return -EINVAL;
      break;
    }
  }
  // Jumps stay inside the program, so a return at the end is enough to keep execution from running
  // off it.
  u16 last = filter[flen - 1].code;
  if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A)) return -EINVAL;
  // Runs last because it uses jump distances and scratch indexes directly as array and shift
  // positions, without testing them again.
  return check_load_and_stores(filter, flen);
}

// Each classic instruction becomes a fixed number of internal ones, so the
// second output pass finds the layout of the first and its jumps exact.
int bpf_convert_classic(const sock_filter *prog, int len, bpf_insn *new_prog, int *new_len) {
  constexpr int A = BPF_REG_A, X = BPF_REG_X, TMP = BPF_REG_TMP, CTX = BPF_REG_CTX, FP = BPF_REG_FP;
  if (len <= 0 || len > (int)BPF_MAXINSNS) return -EINVAL;
  // With a null new_prog the function only counts, and new_len is purely an output. With a buffer,
  // new_len also brings in its size, which must equal the count from an earlier call with the same
  // program.
  int capacity = new_prog ? *new_len : 0;
  int *addrs = nullptr;
  if (new_prog) {
    addrs = (int *)kzalloc((size_t)len * sizeof(int), GFP_KERNEL);
    if (!addrs) return -ENOMEM;
  }
  int err = 0, pass = 0, last_len = 0, pos;
  for (;;) {
    pos = 0;
    bpf_insn tmp[8];
    auto put = [&](const bpf_insn *src, int cnt) {
      if (new_prog) {
        // Tested before the copy, so a disagreement between counting and output stops here instead
        // of writing past the buffer.
        BUG_ON(pos + cnt > capacity);
        // A few 8-byte instructions: two word moves each, without a call.
        static_assert(sizeof(bpf_insn) == 8);
        u32 *d = (u32 *)(void *)(new_prog + pos);
        const u32 *w = (const u32 *)(const void *)src;
        for (int j = 0; j < 2 * cnt; j += 2) {
          d[j] = w[j];
          d[j + 1] = w[j + 1];
        }
      }
      pos += cnt;
    };
    // The packet moves to a register of its own because the ancillary helper calls load the
    // argument registers anew.
    tmp[0] = mov64_reg(CTX, BPF_REG_ARG1);
    put(tmp, 1);
    for (int i = 0; i < len; i++) {
      const sock_filter *fp = &prog[i];
      int n = 0;
      // Records where each classic instruction begins. In the first output pass later entries are
      // still zero, so forward jumps get wrong offsets, which the second pass overwrites. If the
      // jump sits at position 1 and its target begins at 3, the offset is 3 - 1 - 1 = 1.
      if (addrs) addrs[i] = pos;
      // Offset of a jump emitted as tmp[n] to the first instruction of
      // classic instruction `target`.
      auto jump_to = [&](int target) -> int { return addrs ? addrs[target] - (pos + n) - 1 : 0; };
      u16 code = fp->code;
      switch (code) {
      case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K:
      case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
      case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
      case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
      case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_LSH | BPF_K:
      case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
      case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K:
      case BPF_ALU | BPF_MUL | BPF_X: case BPF_ALU | BPF_MUL | BPF_K:
      case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
      case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K:
      case BPF_ALU | BPF_NEG:
      case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H: case BPF_LD | BPF_ABS | BPF_B:
      case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H: case BPF_LD | BPF_IND | BPF_B:
        if (BPF_MODE((u8)code) == BPF_ABS && fp->k >= SKF_AD_OFF) {
          n = convert_ancillary(fp->k, tmp);
          if (!n) {
            err = -EINVAL;
            goto out;
          }
          break;
        }
        tmp[n++] = insn((u8)code, A, X, 0, (s32)fp->k);
        break;
      case BPF_JMP | BPF_JA:
        if ((u32)i + 1 + fp->k >= (u32)len) {
          err = -EINVAL;
          goto out;
        }
        tmp[n] = insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
        tmp[n].off = (s16)jump_to(i + 1 + (int)fp->k);
        n++;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
      case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
      case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X:
      case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X: {
        int t_true = i + 1 + fp->jt, t_false = i + 1 + fp->jf;
        if (t_true >= len || t_false >= len) {
          err = -EINVAL;
          goto out;
        }
        u8 op = BPF_OP((u8)code);
        bool by_reg = BPF_SRC((u8)code) == BPF_X;
        int src = by_reg ? X : 0;
        s32 imm = by_reg ? 0 : (s32)fp->k;
        // Internal constants are sign-extended: a classic constant with its
        // top bit set is compared from a register.
        if (!by_reg && (fp->k & 0x80000000u)) {
          // As an immediate, 0x80000000 would become 0xffffffff80000000 and could not equal a
          // 32-bit value in A. The 32-bit move clears the upper half instead.
          tmp[n++] = mov32_imm(TMP, fp->k);
          by_reg = true;
          src = TMP;
          imm = 0;
        }
        u8 srcbit = by_reg ? BPF_X : BPF_K;
        // Three layouts. If the false branch is simply the next instruction, one jump is enough.
        // If the true branch is next and the test is for equality, the inverted test needs one
        // jump too. Anything else takes a conditional jump followed by an unconditional one to the
        // false target.
        if (fp->jf == 0) {
          tmp[n] = insn(BPF_JMP | op | srcbit, A, src, 0, imm);
          tmp[n].off = (s16)jump_to(t_true);
          n++;
        } else if (fp->jt == 0 && op == BPF_JEQ) {
          tmp[n] = insn(BPF_JMP | BPF_JNE | srcbit, A, src, 0, imm);
          tmp[n].off = (s16)jump_to(t_false);
          n++;
        } else {
          tmp[n] = insn(BPF_JMP | op | srcbit, A, src, 0, imm);
          tmp[n].off = (s16)jump_to(t_true);
          n++;
          tmp[n] = insn(BPF_JMP | BPF_JA, 0, 0, 0, 0);
          tmp[n].off = (s16)jump_to(t_false);
          n++;
        }
        break;
      }
      case BPF_LDX | BPF_MSH | BPF_B:
        // The byte load can deliver only into A, so A is parked in TMP and restored at the end.
        // For a byte of 0x45 the low four bits give 5, and shifting by 2 leaves 20 in X, the
        // length of an IPv4 header in bytes.
        tmp[n++] = mov64_reg(TMP, A);
        tmp[n++] = insn(BPF_LD | BPF_ABS | BPF_B, A, 0, 0, (s32)fp->k);
        tmp[n++] = alu32_imm(BPF_AND, A, 0xf);
        tmp[n++] = alu32_imm(BPF_LSH, A, 2);
        tmp[n++] = mov64_reg(X, A);
        tmp[n++] = mov64_reg(A, TMP);
        break;
      case BPF_RET | BPF_A:
        // A 32-bit move onto itself clears the upper half of the register, so only the classic
        // 32-bit value is returned.
        tmp[n++] = mov32_reg(A, A);
        tmp[n++] = exit_insn();
        break;
      case BPF_RET | BPF_K:
        tmp[n++] = mov32_imm(A, fp->k);
        tmp[n++] = exit_insn();
        break;
      case BPF_MISC | BPF_TAX: tmp[n++] = mov64_reg(X, A); break;
      case BPF_MISC | BPF_TXA: tmp[n++] = mov64_reg(A, X); break;
      case BPF_ST:
      case BPF_STX:
        // Scratch words lie below the frame pointer, 4 bytes each: M[0] at -64, M[1] at -60.
        tmp[n++] = stx_mem(BPF_W, FP, code == BPF_ST ? A : X, scratch_off(fp->k));
        break;
      case BPF_LD | BPF_MEM:
      case BPF_LDX | BPF_MEM:
        tmp[n++] = ldx_mem(BPF_W, code == (BPF_LD | BPF_MEM) ? A : X, FP, scratch_off(fp->k));
        break;
      case BPF_LD | BPF_IMM:
      case BPF_LDX | BPF_IMM:
        tmp[n++] = mov32_imm(code == (BPF_LD | BPF_IMM) ? A : X, fp->k);
        break;
      case BPF_LD | BPF_W | BPF_LEN:
      case BPF_LDX | BPF_W | BPF_LEN:
        tmp[n++] = ldx_mem(BPF_W, code == (BPF_LD | BPF_W | BPF_LEN) ? A : X, CTX, __builtin_offsetof(skbuff, len));
        break;
      default:
        err = -EINVAL;
        goto out;
      }
      put(tmp, n);
    }
    if (!new_prog) {
      *new_len = pos;
      return 0;
    }
    pass++;
    // The first output pass cannot stop here, since last_len is 0 and the leading move already
    // makes pos at least 1. The second has the same length and ends the loop.
    if (pos == last_len) break;
    last_len = pos;
    if (pass > 2) {
      err = -EINVAL;
      goto out;
    }
  }
  // The layout differs from the one the caller counted: the counting and
  // the output runs disagree, which no input can cause.
  BUG_ON(pos != capacity);
  *new_len = pos;
out:
  kfree(addrs);
  return err;
}

namespace {

// Replaces the classic code in `fp` by its conversion.
bpf_prog *bpf_migrate_filter(bpf_prog *fp) {
  unsigned old_len = fp->len;
  sock_filter *old_prog = (sock_filter *)kmalloc(old_len * sizeof(sock_filter), GFP_KERNEL);
  int err = -ENOMEM;
  if (!old_prog) goto fail;
  // The converted program is written over the block that holds the classic one, so conversion has
  // to read from a copy.
  memcpy(old_prog, fp->insnsi, old_len * sizeof(sock_filter));
  {
    int new_len = 0;
    err = bpf_convert_classic(old_prog, (int)old_len, nullptr, &new_len);
    if (err) goto fail;
    bpf_prog *grown = bpf_prog_realloc(fp, bpf_prog_size((unsigned)new_len), 0);
    // On failure fp still points to the old block, which the common exit then releases.
    if (!grown) {
      err = -ENOMEM;
      goto fail;
    }
    fp = grown;
    fp->len = (u32)new_len;
    err = bpf_convert_classic(old_prog, (int)old_len, fp->insnsi, &new_len);
    if (err) goto fail;
  }
  kfree(old_prog);
  old_prog = nullptr;
  err = bpf_prog_select_runtime(fp);
  if (err) goto fail;
  return fp;
// Releases the program together with any saved classic copy, so callers are left with just the
// error and must not free fp themselves.
fail:
  kfree(old_prog);
  bpf_release_filter_prog(fp);
  return ERR_PTR(err);
}

}  // namespace

bpf_prog *bpf_prepare_classic(bpf_prog *fp, bpf_aux_classic_check_t trans) {
  fp->flags &= (u16)~BPF_PROG_JITED;
  fp->bpf_func = nullptr;
  int err = bpf_check_classic((const sock_filter *)fp->insnsi, fp->len);
  // Sees only programs that have passed the check, and still in classic form. It gets a writable
  // pointer, so whatever it changes is what gets converted.
  if (!err && trans) err = trans((sock_filter *)fp->insnsi, fp->len);
  if (err) {
    bpf_release_filter_prog(fp);
    return ERR_PTR(err);
  }
  return bpf_migrate_filter(fp);
}

// ---------------------------------------------------------------------------
// Programs for kernel and user callers.

namespace {

// A program block holding `len` classic instructions, not yet checked.
bpf_prog *classic_prog_alloc(unsigned len) {
  // Larger counts are refused by the check; refusing them here spares the
  // allocation.
  if (len > BPF_MAXINSNS) return nullptr;
  bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(len), 0);
  if (!fp) return nullptr;
  fp->len = len;
  fp->type = BPF_PROG_TYPE_UNSPEC;
  fp->orig_prog = nullptr;
  return fp;
}

int bpf_prog_store_orig_filter(bpf_prog *fp, const sock_filter *filter, unsigned len) {
  classic_filter_copy *copy = (classic_filter_copy *)kmalloc(sizeof(*copy), GFP_KERNEL);
  if (!copy) return -ENOMEM;
  // The 16-bit count is wide enough because callers refuse programs longer than BPF_MAXINSNS
  // beforehand.
  copy->len = (u16)len;
  copy->filter = (sock_filter *)kmalloc(len * sizeof(sock_filter), GFP_KERNEL);
  if (!copy->filter) {
    kfree(copy);
    return -ENOMEM;
  }
  memcpy(copy->filter, filter, len * sizeof(sock_filter));
  fp->orig_prog = copy;
  return 0;
}

void bpf_release_orig_filter(bpf_prog *fp) {
  classic_filter_copy *copy = (classic_filter_copy *)fp->orig_prog;
  if (!copy) return;
  kfree(copy->filter);
  kfree(copy);
  fp->orig_prog = nullptr;
}

}  // namespace

void bpf_release_filter_prog(bpf_prog *fp) {
  // Programs loaded through the bpf system call are counted and may have other users, so just this
  // reference is dropped. Programs built from classic code have a single owner and are freed here
  // along with their saved copy.
  if (fp->type == BPF_PROG_TYPE_SOCKET_FILTER) {
    bpf_prog_put(fp);
    return;
  }
  bpf_release_orig_filter(fp);
  bpf_prog_free(fp);
}

void bpf_prog_destroy(bpf_prog *fp) { bpf_release_filter_prog(fp); }

int bpf_prog_create(bpf_prog **pfp, const sock_fprog_kern *fprog) {
  if (!fprog->filter) return -EINVAL;
  if (fprog->len == 0 || fprog->len > BPF_MAXINSNS) return -EINVAL;
  bpf_prog *fp = classic_prog_alloc(fprog->len);
  if (!fp) return -ENOMEM;
  memcpy(fp->insnsi, fprog->filter, fprog->len * sizeof(sock_filter));
  fp = bpf_prepare_classic(fp, nullptr);
  if (IS_ERR(fp)) return (int)PTR_ERR(fp);
  *pfp = fp;
  return 0;
}

int bpf_prog_create_from_user(bpf_prog **pfp, const sock_fprog *fprog, bpf_aux_classic_check_t trans,
                              bool save_orig) {
  if (!fprog->filter) return -EINVAL;
  if (fprog->len == 0 || fprog->len > BPF_MAXINSNS) return -EINVAL;
  bpf_prog *fp = classic_prog_alloc(fprog->len);
  if (!fp) return -ENOMEM;
  unsigned bytes = fprog->len * sizeof(sock_filter);
  if (copy_from_user(fp->insnsi, fprog->filter, bytes)) {
    // Nothing is attached to the block yet, so freeing the bare block is enough; after a failed
    // save orig_prog is still null as well.
    __bpf_prog_free(fp);
    return -EFAULT;
  }
  // The copy must be made before bpf_prepare_classic, which replaces the classic code with its
  // conversion. sk_get_classic_filter later reads the program back from this copy.
  if (save_orig) {
    int err = bpf_prog_store_orig_filter(fp, (const sock_filter *)fp->insnsi, fprog->len);
    if (err) {
      __bpf_prog_free(fp);
      return err;
    }
  }
  fp = bpf_prepare_classic(fp, trans);
  if (IS_ERR(fp)) return (int)PTR_ERR(fp);
  *pfp = fp;
  return 0;
}

// ---------------------------------------------------------------------------
// A socket's filter.

namespace {

void sk_filter_release_rcu(deferred_callback *rcu) {
  attached_filter *fp = container_of(rcu, attached_filter, rcu);
  bpf_release_filter_prog(fp->prog);
  kfree(fp);
}

}  // namespace

int sk_install_filter(sock *sk, bpf_prog *prog) {
  attached_filter *fp = (attached_filter *)kmalloc(sizeof(*fp), GFP_KERNEL);
  if (!fp) return -ENOMEM;
  // The count starts at zero because sk_filter_charge_mem takes the first reference. If charging
  // fails, only this holder is freed and the program remains the caller's to release.
  fp->refcnt = 0;
  fp->prog = prog;
  if (!sk_filter_charge_mem(sk, fp)) {
    kfree(fp);
    return -ENOMEM;
  }
  attached_filter *old = sk->sk_filter;
  rcu_assign_pointer(sk->sk_filter, fp);
  // The old filter is given back after the new pointer is visible, so packets meet one or the
  // other. Both are charged for a moment, which means replacing a filter needs room for the two
  // together.
  if (old) sk_filter_uncharge_mem(sk, old);
  return 0;
}

bool sk_filter_charge_mem(sock *sk, attached_filter *fp) {
  u32 size = bpf_prog_charge_size(fp->prog);
  u32 max = (u32)sysctl_optmem_max;
  if (size > max) return false;
  // With a limit of 20480 bytes and 20000 already charged, a program of 479 bytes fits and one of
  // 480 is refused. The 64-bit sum cannot wrap.
  if ((u64)(u32)__atomic_load_n(&sk->sk_omem_alloc, __ATOMIC_RELAXED) + size >= max) return false;
  __atomic_add_fetch(&fp->refcnt, 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&sk->sk_omem_alloc, (int)size, __ATOMIC_RELAXED);
  return true;
}

void sk_filter_uncharge_mem(sock *sk, attached_filter *fp) {
  // The size is taken from the program again rather than stored, so it must not change between
  // charge and uncharge. It is read before the reference is dropped, as the filter may go away
  // afterwards.
  u32 size = bpf_prog_charge_size(fp->prog);
  __atomic_sub_fetch(&sk->sk_omem_alloc, (int)size, __ATOMIC_RELAXED);
  if (__atomic_sub_fetch(&fp->refcnt, 1, __ATOMIC_ACQ_REL) == 0) call_rcu(&fp->rcu, sk_filter_release_rcu);
}

int __sk_attach_filter(const sock_fprog *fprog, sock *sk, bool) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
  bpf_prog *prog;
  int err = bpf_prog_create_from_user(&prog, fprog, nullptr, true);
  if (err) return err;
  err = sk_install_filter(sk, prog);
  // A failed install has not taken the program over, so it is released here together with its
  // saved classic copy.
  if (err) bpf_release_filter_prog(prog);
  return err;
}

int sk_attach_classic(const sock_fprog *fprog, sock *sk) {
  return __sk_attach_filter(fprog, sk, sock_owned_by_user(sk));
}

int sk_attach_prog_fd(u32 ufd, sock *sk) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
  // The reference obtained here passes to the attached filter on success and is dropped when that
  // filter is released. Both error paths below have to give it back themselves.
  bpf_prog *prog = bpf_prog_get(ufd);
  if (IS_ERR(prog)) return (int)PTR_ERR(prog);
  if (prog->type != BPF_PROG_TYPE_SOCKET_FILTER) {
    bpf_prog_put(prog);
    return -EINVAL;
  }
  int err = sk_install_filter(sk, prog);
  if (err) bpf_prog_put(prog);
  return err;
}

int __sk_detach_filter(sock *sk, bool) {
  if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
  attached_filter *filter = sk->sk_filter;
  if (!filter) return -ENOENT;
  RCU_INIT_POINTER(sk->sk_filter, nullptr);
  // Called after the pointer is cleared, so no new packet can find the filter. Packets already
  // running it are covered by the grace period in sk_filter_uncharge_mem.
  sk_filter_uncharge_mem(sk, filter);
  return 0;
}

int sk_detach_filter_opt(sock *sk) { return __sk_detach_filter(sk, sock_owned_by_user(sk)); }

int sk_get_classic_filter(sock *sk, u32 ubuf, unsigned int len) {
  // The socket lock keeps the filter attached during the copy. An RCU read section would not do,
  // because copying to user memory may sleep.
  lock_sock(sk);
  int ret = 0;
  attached_filter *filter = sk->sk_filter;
  if (filter) {
    const classic_filter_copy *copy = (const classic_filter_copy *)filter->prog->orig_prog;
    // Programs attached by descriptor have no classic form to return. Lengths count instructions,
    // not bytes: with len 0 the caller learns how many there are, and a buffer that is too small
    // gets -EINVAL rather than a partial program.
    if (!copy) ret = -EACCES;
    else if (len == 0) ret = copy->len;
    else if (len < copy->len) ret = -EINVAL;
    else if (copy_to_user(ubuf, copy->filter, copy->len * sizeof(sock_filter))) ret = -EFAULT;
    else ret = copy->len;
  }
  release_sock(sk);
  return ret;
}

// ---------------------------------------------------------------------------
// Running.

namespace {

// The scratch words are the owning layer's control block: the program sees
// them zeroed and the owner gets its contents back. Out of line, so that
// the common run needs no frame for the copy.
noinline unsigned int bpf_prog_run_hidden_cb(const bpf_prog *prog, skbuff *skb) {
  u8 *cb = qdisc_skb_cb_of(skb)->data;
  // The copy lives on the stack, so runs for different packets do not share it. The owner's data
  // is also hidden from the program while it runs.
  u8 saved[sizeof(qdisc_skb_cb_of(skb)->data)];
  memcpy(saved, cb, sizeof(saved));
  memset(cb, 0, sizeof(saved));
  unsigned int res = bpf_prog_run(prog, skb);
  memcpy(cb, saved, sizeof(saved));
  return res;
}

}  // namespace

unsigned int bpf_prog_run_save_cb(const bpf_prog *prog, skbuff *skb) {
  // The flag marks programs that use the control block; all others skip saving, clearing and
  // restoring it.
  if (likely(!(prog->flags & BPF_PROG_CB_ACCESS))) return bpf_prog_run(prog, skb);
  return bpf_prog_run_hidden_cb(prog, skb);
}

int sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned int cap) {
  // Packets built from the emergency memory reserve are meant for sockets that help to free
  // memory. Any other socket turns them away before its filter runs.
  if (skb->from_reserve && !sock_flag(sk, SOCK_MEMALLOC)) return -ENOMEM;
  // Held until the function returns, so a filter detached meanwhile is not freed while its program
  // is running.
  rcu_read_guard g;
  attached_filter *filter = rcu_dereference(sk->sk_filter);
  if (!filter) return 0;
  unsigned int keep = bpf_prog_run_save_cb(filter->prog, skb);
  if (!keep) return -EPERM;
  // The program's result is the number of bytes to keep, with 0 meaning drop. The cap is a lower
  // bound for accepted packets: for 1500 bytes, a result of 96 with a cap of 200 keeps 200, and a
  // result of 2000 leaves the packet whole.
  if (keep < cap) keep = cap;
  if (keep >= skb->len) return 0;
  if (!skb_is_nonlinear(skb)) {
    __skb_trim(skb, keep);
    return 0;
  }
  // Cutting a packet whose data is spread over several pieces can fail, so the result is passed
  // on; in the linear case above only the length has to be set.
  return ___pskb_trim(skb, keep);
}
