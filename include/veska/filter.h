// Socket filters: classic programs (checked, then converted into the
// internal instruction set and run by the interpreter), the record that
// attaches a program to a socket, and running it on a received packet.
//
// Lifetime: an attached filter is held by every socket that points to it
// (one reference each); the last uncharge frees the record and its program
// one grace period later, so a receiver that read the old pointer under RCU
// finishes safely. Attach, detach and read-back run under the socket's
// owner lock; receivers read `sk_filter` under RCU.
#pragma once
#include <veska/bpf.h>
#include <veska/rcupdate.h>
#include <veska/types.h>

struct sock;
struct skbuff;

// One classic instruction: jump offsets count instructions after the next.
struct sock_filter {
  u16 code;
  u8 jt;
  u8 jf;
  u32 k;
};
static_assert(sizeof(sock_filter) == 8);

// A program descriptor as user programs hand it in (socket option 26).
struct sock_fprog {
  u16 len;
  u16 pad;
  u32 filter;  // user address of `len` instructions
};
static_assert(sizeof(sock_fprog) == 8);
static_assert(__builtin_offsetof(sock_fprog, filter) == 4);

// The same, for classic code in kernel memory.
struct sock_fprog_kern {
  u16 len;
  const sock_filter *filter;
};

// The classic code kept with a program built from a user's filter, so that
// it can be read back.
struct classic_filter_copy {
  u16 len;
  sock_filter *filter;
};

// A program on a socket. `refcnt` counts the sockets holding it.
struct attached_filter {
  int refcnt;  // atomic
  deferred_callback rcu;
  bpf_prog *prog;
};

// Classic codes: class, size, mode, operation and source bits as the
// internal set, plus the classic-only ones.
constexpr u8 BPF_MISC = 0x07, BPF_RET = 0x06, BPF_LEN = 0x80, BPF_MSH = 0xa0, BPF_A = 0x10, BPF_TAX = 0x00,
             BPF_TXA = 0x80;
constexpr u32 BPF_MEMWORDS = 16;

// Ancillary loads: an absolute load at one of these offsets reads packet
// metadata instead of packet bytes.
enum : u32 {
  SKF_AD_OFF = 0xfffff000,
  SKF_AD_PROTOCOL = 0, SKF_AD_PKTTYPE = 4, SKF_AD_IFINDEX = 8, SKF_AD_NLATTR = 12, SKF_AD_NLATTR_NEST = 16,
  SKF_AD_MARK = 20, SKF_AD_QUEUE = 24, SKF_AD_HATYPE = 28, SKF_AD_RXHASH = 32, SKF_AD_CPU = 36,
  SKF_AD_ALU_XOR_X = 40, SKF_AD_VLAN_TAG = 44, SKF_AD_VLAN_TAG_PRESENT = 48, SKF_AD_PAY_OFFSET = 52,
  SKF_AD_RANDOM = 56, SKF_AD_VLAN_TPID = 60, SKF_AD_MAX = 64,
};

// Register use of converted classic programs.
constexpr int BPF_REG_A = 0, BPF_REG_X = 7, BPF_REG_TMP = 8, BPF_REG_CTX = 6, BPF_REG_ARG1 = 1,
              BPF_REG_ARG2 = 2, BPF_REG_ARG3 = 3, BPF_REG_FP = 10;

// Charge of a program against the socket's option memory.
static inline u32 bpf_prog_charge_size(const bpf_prog *prog) {
  u64 s = 24 + 8ull * prog->len;
  return s > 0xffffffffull ? 24 : (u32)s;
}

// Checking and conversion. `bpf_check_classic` is the instruction check
// alone (steps 2 to 5); `bpf_convert_classic` with no output only counts.
[[nodiscard]] int bpf_check_classic(const sock_filter *filter, unsigned int flen);
[[nodiscard]] int bpf_convert_classic(const sock_filter *prog, int len, bpf_insn *new_prog, int *new_len);
typedef int (*bpf_aux_classic_check_t)(sock_filter *filter, unsigned int flen);
// Checks, converts and selects the run-time of a program holding classic
// code; on failure the program is released and an error pointer returned.
[[nodiscard]] bpf_prog *bpf_prepare_classic(bpf_prog *fp, bpf_aux_classic_check_t trans);

// Program creation for kernel and user callers.
[[nodiscard]] int bpf_prog_create(bpf_prog **pfp, const sock_fprog_kern *fprog);
[[nodiscard]] int bpf_prog_create_from_user(bpf_prog **pfp, const sock_fprog *fprog, bpf_aux_classic_check_t trans,
                                            bool save_orig);
void bpf_prog_destroy(bpf_prog *fp);
void bpf_release_filter_prog(bpf_prog *fp);

// A socket's filter.
// `fprog` is in kernel memory; its instruction address is a user one.
[[nodiscard]] int __sk_attach_filter(const sock_fprog *fprog, sock *sk, bool locked);
[[nodiscard]] int sk_attach_classic(const sock_fprog *fprog, sock *sk);
[[nodiscard]] int sk_attach_prog_fd(u32 ufd, sock *sk);
[[nodiscard]] int __sk_detach_filter(sock *sk, bool locked);
[[nodiscard]] int sk_detach_filter_opt(sock *sk);
[[nodiscard]] int sk_get_classic_filter(sock *sk, u32 ubuf, unsigned int len);
// Puts `prog` on the socket in place of its filter (charged to it); on
// failure the caller still owns the program.
[[nodiscard]] int sk_install_filter(sock *sk, bpf_prog *prog);
[[nodiscard]] bool sk_filter_charge_mem(sock *sk, attached_filter *fp);
void sk_filter_uncharge_mem(sock *sk, attached_filter *fp);

// Runs the socket's filter over a received packet: 0 keep (trimmed to the
// filter's answer, but never below `cap`), -EPERM dropped by the filter,
// -ENOMEM a reserve packet on a socket not allowed to use the reserves.
[[nodiscard]] int sk_filter_trim_cap(sock *sk, skbuff *skb, unsigned int cap);

// Runs a socket-filter program on a packet with the scratch words of its
// control area hidden from it when it uses them.
unsigned int bpf_prog_run_save_cb(const bpf_prog *prog, skbuff *skb);
