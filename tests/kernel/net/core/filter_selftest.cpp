// Socket filters: the classic check on a table of programs, the converted
// programs' results against a reference interpreter of the classic set on
// random programs, the run-time rules (trimming, caps, drops, the reserve,
// the hidden control block), every ancillary load, tcpdump's compiled
// filters over scapy frames, and the PTP classifier.
#include <veska/bpf_types.h>
#include <veska/err.h>
#include <veska/etherdevice.h>
#include <veska/filter.h>
#include <veska/netdevice.h>
#include <veska/netlink_attr.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/ptp_classify.h>
#include <veska/rcupdate.h>
#include <veska/sch_generic.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/workqueue.h>
#include <mips/mipsregs.h>
#include <veska/irqflags.h>
#include <filter_fixtures.h>
#include "bench_window.h"
#include "filter_test.h"

namespace {

constexpr sock_filter S(u16 code, u32 k) { return sock_filter{code, 0, 0, k}; }
// jt and jf count instructions to skip from the one after the jump, so 0 means simply going on.
constexpr sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return sock_filter{code, jt, jf, k}; }

constexpr u16 LD_IMM = BPF_LD | BPF_IMM, LDX_IMM = BPF_LDX | BPF_IMM, LD_MEM = BPF_LD | BPF_MEM,
              LDX_MEM = BPF_LDX | BPF_MEM, ST = BPF_ST, RET_K = BPF_RET | BPF_K,
              RET_A = BPF_RET | BPF_A, JA = BPF_JMP | BPF_JA, JEQ_K = BPF_JMP | BPF_JEQ | BPF_K,
              JGT_K = BPF_JMP | BPF_JGT | BPF_K, LDW_ABS = BPF_LD | BPF_W | BPF_ABS, LDH_ABS = BPF_LD | BPF_H | BPF_ABS,
              LDB_ABS = BPF_LD | BPF_B | BPF_ABS, DIV_X = BPF_ALU | BPF_DIV | BPF_X;

// On success the caller owns the program in out and must either destroy it or hand it to a socket.
int create(const sock_filter *f, unsigned n, bpf_prog **out) {
  sock_fprog_kern fprog = {(u16)n, f};
  // The count was cut to 16 bits above, so larger ones are refused before fprog is used: 65537
  // would otherwise pass as 1.
  if (n > 0xffff) return -EINVAL;
  return bpf_prog_create(out, &fprog);
}

// Gives the verdict alone, and destroys a program that was accepted.
int check_rc(const sock_filter *f, unsigned n) {
  bpf_prog *p = nullptr;
  int rc = create(f, n, &p);
  if (!rc) bpf_prog_destroy(p);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fixtures shared with the program-type tests.

sock *filter_test_sock() {
  // Zeroed memory is enough here: no filter, no flags and an option memory count of 0. It has to
  // be released with filter_test_sock_free.
  sock *sk = (sock *)kzalloc(sizeof(sock), GFP_KERNEL);
  return sk;
}

// Detaches first, since kfree alone would leave the filter behind. SOCK_FILTER_LOCKED must be
// clear by then, because detaching answers -EPERM while it is set.
void filter_test_sock_free(sock *sk) {
  if (sk->sk_filter) (void)__sk_detach_filter(sk, true);
  kfree(sk);
}

// On success the socket takes over the program and drops the one it had, so tests attach several
// in a row without detaching. On failure the program still belongs to the caller.
int filter_test_attach(sock *sk, bpf_prog *prog) { return sk_install_filter(sk, prog); }

skbuff *filter_test_skb(const u8 *bytes, unsigned len) {
  skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
  if (!skb) return nullptr;
  // Splits the 64 spare bytes into 32 before the packet and 32 after it.
  skb_reserve(skb, 32);
  memcpy(skb_put(skb, len), bytes, len);
  skb_reset_mac_header(skb);
  // Places the network header behind a 14-byte Ethernet header even if the packet is shorter, in
  // which case it lies past the tail.
  skb_set_network_header(skb, 14);
  return skb;
}

namespace {

// ---------------------------------------------------------------------------
// The check.

sock_filter big_filter[BPF_MAXINSNS + 1];

struct check_case {
  const char *name;
  sock_filter prog[6];
  // The length has to be given, because the unused entries of prog are zero and would read as
  // loads.
  unsigned len;
  int want;
};

// Jumps count from the next instruction, so a jump of 1 at index 0 of a two-instruction program
// lands on 2, just past the end. Scratch words must be stored on all paths to a load: in the
// one-branch case the false branch skips the store at 2 and reaches the load at 3 with the word
// unset.
const check_case check_cases[] = {
    {"return only", {S(RET_K, 1)}, 1, 0},
    {"not ending in a return", {S(RET_K, 1), S(LD_IMM, 0)}, 2, -EINVAL},
    {"scratch word stored on one branch",
     {S(LD_IMM, 0), J(JEQ_K, 1, 0, 1), S(ST, 3), S(LD_MEM, 3), S(RET_A, 0)}, 5, -EINVAL},
    {"scratch word stored before the branch",
     {S(LD_IMM, 0), S(ST, 3), J(JEQ_K, 1, 0, 1), S(LD_IMM, 5), S(LD_MEM, 3), S(RET_A, 0)}, 6, 0},
    {"scratch word never stored", {S(LDX_MEM, 0), S(RET_K, 0)}, 2, -EINVAL},
    {"scratch word 16", {S(LD_IMM, 0), S(ST, 16), S(RET_K, 0)}, 3, -EINVAL},
    {"division by constant 0", {S(LD_IMM, 1), S(BPF_ALU | BPF_DIV | BPF_K, 0), S(RET_A, 0)}, 3, -EINVAL},
    {"remainder by constant 0", {S(LD_IMM, 1), S(BPF_ALU | BPF_MOD | BPF_K, 0), S(RET_A, 0)}, 3, -EINVAL},
    {"shift by 32", {S(LD_IMM, 1), S(BPF_ALU | BPF_LSH | BPF_K, 32), S(RET_A, 0)}, 3, -EINVAL},
    {"right shift by 32", {S(LD_IMM, 1), S(BPF_ALU | BPF_RSH | BPF_K, 32), S(RET_A, 0)}, 3, -EINVAL},
    {"shift by 31", {S(LD_IMM, 1), S(BPF_ALU | BPF_LSH | BPF_K, 31), S(RET_A, 0)}, 3, 0},
    {"jump onto the end", {S(JA, 1), S(RET_K, 0)}, 2, -EINVAL},
    {"jump with a huge offset", {S(JA, 0xffffffff), S(RET_K, 0)}, 2, -EINVAL},
    {"conditional true branch out", {J(JEQ_K, 0, 1, 0), S(RET_K, 0)}, 2, -EINVAL},
    {"conditional false branch out", {J(JEQ_K, 0, 0, 1), S(RET_K, 0)}, 2, -EINVAL},
    {"unknown code b2", {S(0xb2, 0), S(RET_K, 0)}, 2, -EINVAL},
    {"return of X", {S(0x0e, 0)}, 1, -EINVAL},
    {"code above 255", {S(0x106, 0)}, 1, -EINVAL},
    {"ancillary offset past the table", {S(LDW_ABS, SKF_AD_OFF + SKF_AD_MAX), S(RET_K, 0)}, 2, -EINVAL},
    {"ancillary offset not a word", {S(LDW_ABS, SKF_AD_OFF + 2), S(RET_K, 0)}, 2, -EINVAL},
    {"last ancillary load", {S(LDB_ABS, SKF_AD_OFF + SKF_AD_VLAN_TPID), S(RET_A, 0)}, 2, 0},
    {"network-header load", {S(LDB_ABS, 0xfff00000), S(RET_A, 0)}, 2, 0},
};

}  // namespace

SELFTEST(sk_filter, classic_check) {
  for (const check_case &c : check_cases) {
    int rc = check_rc(c.prog, c.len);
    // The expectation below does not tell which table entry failed, so the name is printed here.
    if (rc != c.want) printk("sk_filter: %s: %d\n", c.name, rc);
    EXPECT_EQ(rc, c.want);
  }
  EXPECT_EQ(check_rc(check_cases[0].prog, 0), -EINVAL);
  // Claims one instruction but has no array.
  sock_fprog_kern none = {1, nullptr};
  bpf_prog *p;
  EXPECT_EQ(bpf_prog_create(&p, &none), -EINVAL);
  // 4096 instructions ending in a return pass; one more is too many.
  for (unsigned i = 0; i < BPF_MAXINSNS; i++) big_filter[i] = S(LD_IMM, i);
  big_filter[BPF_MAXINSNS - 1] = S(RET_A, 0);
  // Lets the program that is one too long end in a return as well, so its length is the only
  // reason to refuse it.
  big_filter[BPF_MAXINSNS] = S(RET_A, 0);
  ASSERT_TRUE(create(big_filter, BPF_MAXINSNS, &p) == 0);
  // One instruction set before the program, one for each of the 4095 loads and two for the return.
  EXPECT_EQ(p->len, BPF_MAXINSNS - 1 + 2 + 1);
  EXPECT_EQ(p->type, 0u);
  EXPECT_TRUE(p->orig_prog == nullptr);
  // The last load is at index 4094, so that is what A holds. No packet is needed, since the
  // program loads nothing from one.
  EXPECT_EQ(bpf_prog_run(p, nullptr), BPF_MAXINSNS - 2);
  bpf_prog_destroy(p);
  EXPECT_EQ(check_rc(big_filter, BPF_MAXINSNS + 1), -EINVAL);
  flush_scheduled_work();
}

// The conversion picks the shortest form for each jump and compares
// constants with the top bit set unsigned.
SELFTEST(sk_filter, conversion_forms) {
  bpf_prog *p;
  // jf 0: one conditional jump; jt 0 on equality: one inverted jump;
  // both set: a jump and an unconditional one.
  const sock_filter one[] = {J(JEQ_K, 5, 1, 0), S(RET_K, 1), S(RET_K, 2)};
  ASSERT_TRUE(create(one, 3, &p) == 0);
  // One leading instruction, one jump and two for each of the two returns, 6 in all. The leading
  // one is why the jump is looked up at index 1.
  EXPECT_EQ(p->len, 1u + 1 + 2 + 2);
  EXPECT_EQ(p->insnsi[1].code, (u8)(BPF_JMP | BPF_JEQ | BPF_K));
  bpf_prog_destroy(p);
  const sock_filter inv[] = {J(JEQ_K, 5, 0, 1), S(RET_K, 1), S(RET_K, 2)};
  ASSERT_TRUE(create(inv, 3, &p) == 0);
  EXPECT_EQ(p->len, 1u + 1 + 2 + 2);
  // Equality falls through in this program, so testing for inequality lets one jump cover the
  // false branch.
  EXPECT_EQ(p->insnsi[1].code, (u8)(BPF_JMP | BPF_JNE | BPF_K));
  bpf_prog_destroy(p);
  const sock_filter both[] = {J(JGT_K, 5, 1, 2), S(RET_K, 1), S(RET_K, 2), S(RET_K, 3)};
  ASSERT_TRUE(create(both, 4, &p) == 0);
  // Neither branch falls through, so the jump takes two instructions and the total is 9.
  EXPECT_EQ(p->len, 1u + 2 + 2 + 2 + 2);
  EXPECT_EQ(p->insnsi[2].code, (u8)(BPF_JMP | BPF_JA));
  // A starts at 0 and 0 > 5 is false, so two instructions are skipped from index 2 by jf, which
  // would pass the end; the count starts at index 1 and lands on the third return.
  EXPECT_EQ(bpf_prog_run(p, nullptr), 3u);
  bpf_prog_destroy(p);
  // A = 2147483649 against k = 2147483648: unsigned, so greater.
  const sock_filter top[] = {S(LD_IMM, 0x80000001), J(JGT_K, 0x80000000, 0, 1), S(RET_K, 77), S(RET_K, 0)};
  ASSERT_TRUE(create(top, 4, &p) == 0);
  // The constant must be widened with zeros. Sign-extended to 0xffffffff80000000 it would exceed
  // A, and the answer would be 0 instead of 77.
  EXPECT_EQ(bpf_prog_run(p, nullptr), 77u);
  bpf_prog_destroy(p);
  const sock_filter low[] = {S(LD_IMM, 1), J(JGT_K, 0x80000000, 0, 1), S(RET_K, 77), S(RET_K, 5)};
  ASSERT_TRUE(create(low, 4, &p) == 0);
  EXPECT_EQ(bpf_prog_run(p, nullptr), 5u);
  bpf_prog_destroy(p);
  flush_scheduled_work();
}

// Filters run on packets: trimming, caps, drops and the reserve.
SELFTEST(sk_filter, trim_cap_and_drops) {
  u8 bytes[100];
  for (unsigned i = 0; i < sizeof(bytes); i++) bytes[i] = (u8)i;
  sock *sk = filter_test_sock();
  ASSERT_TRUE(sk);
  skbuff *skb = filter_test_skb(bytes, 100);
  ASSERT_TRUE(skb);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), 0);  // no filter
  EXPECT_EQ(skb->len, 100u);

  bpf_prog *p;
  const sock_filter ret1[] = {S(RET_K, 1)};
  ASSERT_TRUE(create(ret1, 1, &p) == 0);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  // The charge is 24 bytes plus 8 for each converted instruction. This program converts to 3,
  // which makes 48.
  EXPECT_EQ(sk->sk_omem_alloc, (int)(24 + 8 * p->len));
  // The filter's answer is the length to keep, but the cap is a lower limit: answer 1 with cap 40
  // keeps 40 bytes, and with cap 0 below it keeps 1.
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 40), 0);
  EXPECT_EQ(skb->len, 40u);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), 0);
  EXPECT_EQ(skb->len, 1u);
  // The tail has to move together with len, or later code would append behind the bytes cut off.
  EXPECT_EQ((int)(skb->tail - skb->data), 1);
  kfree_skb(skb);

  // An answer beyond the length keeps the packet whole.
  skb = filter_test_skb(bytes, 100);
  ASSERT_TRUE(skb);
  const sock_filter ret_big[] = {S(RET_K, 0xffffffff)};
  ASSERT_TRUE(create(ret_big, 1, &p) == 0);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  // Exactly the new program's charge, so replacing the old filter gave its share back.
  EXPECT_EQ(sk->sk_omem_alloc, (int)(24 + 8 * p->len));
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), 0);
  EXPECT_EQ(skb->len, 100u);

  // A division by X = 0 ends the run with 0: a drop.
  const sock_filter div0[] = {S(LDX_IMM, 0), S(LD_IMM, 5), S(DIV_X, 0), S(RET_A, 0)};
  ASSERT_TRUE(create(div0, 4, &p) == 0);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  // A dropped packet is left to the caller, which is why the same skb can serve the next cases.
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), -EPERM);

  // A reserve packet on a socket that may not use the reserve.
  const sock_filter keep[] = {S(RET_K, 0xffff)};
  // Accepts the whole packet, so a refusal below can come from the reserve check alone.
  ASSERT_TRUE(create(keep, 1, &p) == 0);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  skb->from_reserve = 1;
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), -ENOMEM);
  sock_set_flag(sk, SOCK_MEMALLOC);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), 0);
  skb->from_reserve = 0;
  kfree_skb(skb);

  // The charge: a program too big for the option memory is refused and
  // leaves the count as it was.
  int before = sk->sk_omem_alloc;
  // Ends the shared array early for this program, and the entry is put back right after the
  // conversion. The 1300 instructions become 1302, a charge of 24 + 8 * 1302 = 10440 bytes.
  big_filter[1299] = S(RET_A, 0);
  ASSERT_TRUE(create(big_filter, 1300, &p) == 0);
  big_filter[1299] = S(LD_IMM, 1299);
  EXPECT_EQ(filter_test_attach(sk, p), -ENOMEM);
  // The refused program was not taken over by the socket, so it is destroyed here.
  bpf_prog_destroy(p);
  EXPECT_EQ(sk->sk_omem_alloc, before);
  EXPECT_EQ(__sk_detach_filter(sk, true), 0);
  EXPECT_EQ(sk->sk_omem_alloc, 0);
  EXPECT_EQ(__sk_detach_filter(sk, true), -ENOENT);
  sock_set_flag(sk, SOCK_FILTER_LOCKED);
  // No filter is attached any more, yet the answer is -EPERM and not -ENOENT: the lock is tested
  // first.
  EXPECT_EQ(__sk_detach_filter(sk, true), -EPERM);
  sock_reset_flag(sk, SOCK_FILTER_LOCKED);
  filter_test_sock_free(sk);
  // RCU callbacks come first and queued work second, because a callback may itself queue work that
  // a flush made earlier would miss.
  rcu_barrier();
  flush_scheduled_work();
}

// A packet with paged data is trimmed through the page fragments.
SELFTEST(sk_filter, paged_packet_trim) {
  u8 bytes[64] = {};
  sock *sk = filter_test_sock();
  ASSERT_TRUE(sk);
  int err = 0;
  skbuff *skb = alloc_skb_with_frags(32, 3000, 0, &err, GFP_KERNEL);
  if (!skb) {
    filter_test_sock_free(sk);
    // Lack of memory says nothing about trimming, so the test is skipped and not failed.
    SELFTEST_SKIP("no memory for a paged packet");
  }
  memcpy(skb_put(skb, 32), bytes, 32);
  // The linear 32 bytes are put first, while the packet still has no paged length, since skb_put
  // is meant for linear packets. The total is then 3032, of which data_len counts the 3000 in
  // pages.
  skb->len += 3000;
  skb->data_len = 3000;
  // This socket lacks SOCK_MEMALLOC, so a packet taken from the reserve would be refused with
  // -ENOMEM before any trimming.
  skb->from_reserve = 0;
  bpf_prog *p;
  const sock_filter ret[] = {S(RET_K, 1500)};
  ASSERT_TRUE(create(ret, 1, &p) == 0);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  EXPECT_EQ(sk_filter_trim_cap(sk, skb, 0), 0);
  EXPECT_EQ(skb->len, 1500u);
  // The linear part stays at 32 bytes, so the pages are cut from 3000 to 1468.
  EXPECT_EQ(skb->data_len, 1500u - 32);
  kfree_skb(skb);
  filter_test_sock_free(sk);
  rcu_barrier();
  flush_scheduled_work();
}

// ---------------------------------------------------------------------------
// Ancillary loads.

namespace {

// Sets X and A, performs one load at the ancillary offset and returns A, so the result is either
// what the load produced or the A it left.
u32 run_ancillary(skbuff *skb, u32 which, u32 a, u32 x, u16 size = BPF_W) {
  const sock_filter f[] = {S(LDX_IMM, x), S(LD_IMM, a), S((u16)(BPF_LD | size | BPF_ABS), SKF_AD_OFF + which),
                           S(RET_A, 0)};
  bpf_prog *p;
  // A refused program shows up as a value that none of the callers expects.
  if (create(f, 4, &p)) return 0xdeadbeef;
  u32 r;
  {
    // Programs are run under the RCU read lock, which the kernel's packet paths would otherwise
    // hold.
    rcu_read_guard g;
    r = bpf_prog_run(p, skb);
  }
  bpf_prog_destroy(p);
  return r;
}

}  // namespace

SELFTEST(sk_filter, ancillary_loads) {
  // An IPv4 TCP frame, then two netlink attributes, the second nesting one.
  u8 frame[14 + 20 + 20] = {};
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[14 + 9] = 6;
  frame[14 + 2] = 0;
  // The IPv4 total length is 40, a 20-byte header and 20 bytes of TCP. The 0x50 below gives a TCP
  // header of 5 words.
  frame[14 + 3] = 40;
  frame[14 + 20 + 12] = 0x50;
  skbuff *skb = filter_test_skb(frame, sizeof(frame));
  ASSERT_TRUE(skb);
  skb->protocol = cpu_to_be16(ETH_P_IP);
  // Makes data start at the IP header, while the link header keeps its place. The payload offset
  // is counted from data, hence 20 + 20 without the 14.
  skb_pull(skb, 14);
  skb_reset_network_header(skb);
  skb->packet_class = PACKET_MULTICAST;
  skb->mark = 0x1234;
  skb->queue_index = 3;
  skb->hash = 0xcafef00d;
  // The present bit shares the field with the tag itself. The tag load has to mask it out and give
  // 0x2000 | 0x0123 = 0x2123.
  skb->vlan_tci = VLAN_TAG_PRESENT | 0x0123 | 0x2000;
  skb->vlan_proto = cpu_to_be16(ETH_P_8021AD);
  skb->dev = loopback_dev;
  EXPECT_EQ(run_ancillary(skb, SKF_AD_PROTOCOL, 0, 0), (u32)ETH_P_IP);
  // The size in the code does not narrow an ancillary load: 0x0800 comes back whole, where a
  // single byte could not hold it.
  EXPECT_EQ(run_ancillary(skb, SKF_AD_PROTOCOL, 0, 0, BPF_B), (u32)ETH_P_IP);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_PKTTYPE, 0, 0), (u32)PACKET_MULTICAST);
  skb->packet_class = PACKET_OTHERHOST;
  EXPECT_EQ(run_ancillary(skb, SKF_AD_PKTTYPE, 0, 0), (u32)PACKET_OTHERHOST);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_IFINDEX, 0, 0), (u32)loopback_dev->ifindex);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_HATYPE, 0, 0), (u32)ARPHRD_LOOPBACK);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_MARK, 0, 0), 0x1234u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_QUEUE, 0, 0), 3u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_RXHASH, 0, 0), 0xcafef00du);
  // A and X are 9 so that a load which left either one in place would not pass for CPU 0.
  EXPECT_EQ(run_ancillary(skb, SKF_AD_CPU, 9, 9), 0u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_ALU_XOR_X, 0x0f0f, 0xff00), 0xf00fu);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_VLAN_TAG, 0, 0), 0x2123u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_VLAN_TAG_PRESENT, 0, 0), 1u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_VLAN_TPID, 0, 0), (u32)ETH_P_8021AD);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_PAY_OFFSET, 0, 0), 20u + 20);
  u32 r1 = run_ancillary(skb, SKF_AD_RANDOM, 0, 0), r2 = run_ancillary(skb, SKF_AD_RANDOM, 0, 0),
      r3 = run_ancillary(skb, SKF_AD_RANDOM, 0, 0);
  // Two equal draws can happen by chance, so the test fails only when three in a row agree.
  EXPECT_TRUE(r1 != r2 || r2 != r3);
  skb->vlan_tci = 0x0123;
  EXPECT_EQ(run_ancillary(skb, SKF_AD_VLAN_TAG_PRESENT, 0, 0), 0u);
  // Without a device the device loads end the program with A.
  skb->dev = nullptr;
  EXPECT_EQ(run_ancillary(skb, SKF_AD_IFINDEX, 42, 0), 42u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_HATYPE, 43, 0), 43u);
  kfree_skb(skb);

  // Netlink attributes: type 1 (8 bytes), type 2 nesting type 5 and 7.
  u8 nl[] = {0, 8, 0, 1, 1, 2, 3, 4, 0, 20, 0, 2, 0, 8, 0, 5, 9, 9, 9, 9, 0, 8, 0, 7, 8, 8, 8, 8};
  skb = filter_test_skb(nl, sizeof(nl));
  ASSERT_TRUE(skb);
  // A is the offset to start from and X the type wanted. The first attribute is 8 bytes long, so
  // type 2 is found at 8.
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR, 0, 2), 8u);
  // Type 1 sits at offset 0, which reads the same as not found.
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR, 0, 1), 0u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR, 0, 9), 0u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR, sizeof(nl) - 3, 2), 0u);  // A > length - 4
  // A points at the nest, whose contents begin at 12 after its header. Type 5 fills 12 to 19, so
  // type 7 is at 20.
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR_NEST, 8, 7), 20u);
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR_NEST, 8, 5), 12u);
  // Type 1 exists in the packet but outside the nest, so the search must not find it.
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR_NEST, 8, 1), 0u);
  // A nest whose length runs past the packet.
  skb->data[9] = 40;
  EXPECT_EQ(run_ancillary(skb, SKF_AD_NLATTR_NEST, 8, 7), 0u);
  kfree_skb(skb);
  flush_scheduled_work();
}

// ---------------------------------------------------------------------------
// tcpdump's filters: exactly the frames tcpdump matched pass.

SELFTEST(sk_filter, tcpdump_compiled_filters) {
  using namespace filter_fixtures;
  if (!available) SELFTEST_SKIP(unavailable_reason);
  sock *sk = filter_test_sock();
  ASSERT_TRUE(sk);
  for (unsigned pi = 0; pi < program_count; pi++) {
    const program &pr = programs[pi];
    bpf_prog *p;
    int rc = create(pr.insns, pr.len, &p);
    if (rc) printk("sk_filter: \"%s\" refused: %d\n", pr.expr, rc);
    ASSERT_TRUE(rc == 0);
    ASSERT_TRUE(filter_test_attach(sk, p) == 0);
    // One bit for each frame, in the form of the fixture's own mask, so there can be at most 32
    // frames.
    u32 passed = 0;
    for (unsigned fi = 0; fi < frame_count; fi++) {
      // A new packet for each run, because an accepting filter may shorten the one it gets.
      skbuff *skb = filter_test_skb(frames[fi].bytes, frames[fi].len);
      ASSERT_TRUE(skb);
      int r = sk_filter_trim_cap(sk, skb, 0);
      if (r == 0) {
        passed |= 1u << fi;
        // The answers of accepting filters must reach at least the frame's length, so nothing is
        // cut.
        EXPECT_EQ(skb->len, (u32)frames[fi].len);
      } else {
        EXPECT_EQ(r, -EPERM);
      }
      kfree_skb(skb);
    }
    if (passed != pr.matches) printk("sk_filter: \"%s\" passed %x, tcpdump matched %x\n", pr.expr, passed, pr.matches);
    EXPECT_EQ(passed, pr.matches);
  }
  filter_test_sock_free(sk);
  rcu_barrier();
  flush_scheduled_work();
}

// ---------------------------------------------------------------------------
// PTP classes.

namespace {

unsigned ptp_class_of(const u8 *bytes, unsigned len) {
  skbuff *skb = filter_test_skb(bytes, len);
  // Not a class that any test expects, so a failed allocation cannot pass for a result.
  if (!skb) return 0xffff;
  unsigned c;
  {
    rcu_read_guard g;
    c = ptp_classify_raw(skb);
  }
  kfree_skb(skb);
  return c;
}

// An Ethernet frame of `type`, optionally tagged, with `body` after it.
unsigned frame_with(u8 *out, bool tagged, u16 type, const u8 *body, unsigned blen) {
  // The type field follows two addresses of 6 bytes. The tag, if there is one, goes between them
  // and pushes the type from 12 to 16.
  unsigned n = 12;
  memset(out, 0x02, 12);
  if (tagged) {
    out[n++] = 0x81;
    out[n++] = 0x00;
    out[n++] = 0x00;
    out[n++] = 0x05;
  }
  out[n++] = (u8)(type >> 8);
  out[n++] = (u8)type;
  // out has to hold 18 bytes more than the body when tagged, and must not overlap it.
  memcpy(out + n, body, blen);
  return n + blen;
}

// IPv4 + UDP to `port` + a PTP header of version 2 and message type `msg`.
unsigned ipv4_ptp(u8 *out, u16 port, u8 msg, u16 frag = 0) {
  memset(out, 0, 20 + 8 + 34);
  out[0] = 0x45;
  // Flags and fragment offset in one field: 0x2000 is the more-fragments flag, and the low 13 bits
  // are the offset.
  out[6] = (u8)(frag >> 8);
  out[7] = (u8)frag;
  out[9] = 17;
  // The destination port is bytes 2 and 3 of the UDP header. 319 is stored as 1 and 63.
  out[20 + 2] = (u8)(port >> 8);
  out[20 + 3] = (u8)port;
  // The PTP header begins at 20 + 8, with the message type in its first byte and the version in
  // its second.
  out[28] = msg;
  out[29] = 2;
  return 20 + 8 + 34;
}

// The same layout behind a fixed 40-byte IPv6 header: the protocol is at byte 6, the UDP header at
// 40 and the PTP header at 48.
unsigned ipv6_ptp(u8 *out, u16 port, u8 msg) {
  memset(out, 0, 40 + 8 + 34);
  out[0] = 0x60;
  out[6] = 17;
  out[40 + 2] = (u8)(port >> 8);
  out[40 + 3] = (u8)port;
  out[48] = msg;
  out[49] = 2;
  return 40 + 8 + 34;
}

}  // namespace

SELFTEST(sk_filter, ptp_classes) {
  u8 body[128], frame[160];
  unsigned n = ipv4_ptp(body, 319, 0);
  // The inner call fills frame before ptp_class_of reads it, because arguments are evaluated
  // first. Across the cases the low digit is the PTP version, 0x10 goes with IPv4, 0x20 with IPv6
  // and 0x40 with plain Ethernet, and a tag adds 0x80.
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_IP, body, n)), 0x12u);
  n = ipv4_ptp(body, 320, 0x8);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_IP, body, n)), 0u);
  n = ipv4_ptp(body, 319, 0, 0x2000);  // more fragments: the first fragment still counts
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_IP, body, n)), 0x12u);
  n = ipv4_ptp(body, 319, 0, 0x0010);  // a later fragment
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_IP, body, n)), 0u);
  n = ipv6_ptp(body, 319, 0);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_IPV6, body, n)), 0x22u);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, true, ETH_P_IPV6, body, n)), 0xa2u);
  n = ipv4_ptp(body, 319, 0);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, true, ETH_P_IP, body, n)), 0x92u);
  // An IPv4 header with options moves the UDP header.
  u8 opt[80] = {};
  // A header of 6 words puts UDP at 24 and PTP at 32. A classifier that assumed 20 bytes would
  // read the wrong port.
  opt[0] = 0x46;
  opt[9] = 17;
  opt[24 + 3] = 63;
  opt[24 + 2] = 1;
  // Byte 1 of the PTP header, the version. It is 1 here, so the class ends in 1.
  opt[33] = 1;
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_IP, opt, 24 + 8 + 34)), 0x11u);
  // PTP over Ethernet: event messages only.
  u8 l2[34] = {0x00, 0x02};
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_1588, l2, 34)), 0x42u);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, true, ETH_P_1588, l2, 34)), 0xc2u);
  l2[0] = 0x0b;  // announce: a general message
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, ETH_P_1588, l2, 34)), 0u);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, true, ETH_P_1588, l2, 34)), 0u);
  EXPECT_EQ(ptp_class_of(frame, frame_with(frame, false, 0x0806, l2, 34)), 0u);
  // Cut short: the loads past the end give 0.
  EXPECT_EQ(ptp_class_of(frame, 14), 0u);
}

// ---------------------------------------------------------------------------
// Random classic programs, with a fixed seed: each is refused or runs to
// the result a plain classic interpreter gets, on frames of every length.

namespace {

// The classic machine, with every load checked against the packet.
bool ref_load(const skbuff *skb, s32 k, unsigned size, u32 *out) {
  const u8 *ptr;
  if (k >= 0) {
    // The offset is tested first, so the subtraction cannot wrap. k + size would need a check for
    // overflow.
    if ((u32)k > skb->len || size > skb->len - (u32)k) return false;
    ptr = skb->data + k;
  } else if (k >= -0x100000) {
    // -0x100000 is the network header itself, and larger values count forwards from it. The link
    // header has the same scheme from -0x200000.
    ptr = skb_network_header(skb) + k + 0x100000;
  } else if (k >= -0x200000) {
    ptr = skb_mac_header(skb) + k + 0x200000;
  } else {
    return false;
  }
  // The headers need a check of their own, since k was not compared with the length. With a packet
  // under 14 bytes the network header is already past the tail, and the load fails.
  if (k < 0 && (ptr < skb->head || ptr + size > skb->tail)) return false;
  u32 v = 0;
  for (unsigned i = 0; i < size; i++) v = v << 8 | ptr[i];
  *out = v;
  return true;
}

// Expects a program that has passed the check: jumps stay inside it and scratch indexes are below
// 16, so neither is tested here. A failed load or a zero divisor ends the run with 0.
u32 ref_run(const sock_filter *f, unsigned n, const skbuff *skb) {
  u32 A = 0, X = 0, M[16] = {};
  // The increment also runs after a jump, which makes distances count from the next instruction.
  for (unsigned pc = 0; pc < n; pc++) {
    const sock_filter *i = &f[pc];
    u32 k = i->k, v;
    // Bits 3 and 4 of the code select the width: 0x28 gives index 1, a load of 2 bytes.
    unsigned sizes[4] = {4, 2, 1, 0};
    switch (i->code) {
    case BPF_LD | BPF_W | BPF_ABS: case BPF_LD | BPF_H | BPF_ABS: case BPF_LD | BPF_B | BPF_ABS:
      if (!ref_load(skb, (s32)k, sizes[(i->code >> 3) & 3], &v)) return 0;
      A = v;
      break;
    case BPF_LD | BPF_W | BPF_IND: case BPF_LD | BPF_H | BPF_IND: case BPF_LD | BPF_B | BPF_IND:
      // The sum wraps at 32 bits before it is read as signed, so X can carry an offset into the
      // header ranges or out of them.
      if (!ref_load(skb, (s32)(X + k), sizes[(i->code >> 3) & 3], &v)) return 0;
      A = v;
      break;
    case BPF_LDX | BPF_B | BPF_MSH:
      if (!ref_load(skb, (s32)k, 1, &v)) return 0;
      // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, the length of a plain IPv4
      // header.
      X = (v & 0xf) << 2;
      break;
    case BPF_LD | BPF_IMM: A = k; break;
    case BPF_LDX | BPF_IMM: X = k; break;
    case BPF_LD | BPF_MEM: A = M[k]; break;
    case BPF_LDX | BPF_MEM: X = M[k]; break;
    case BPF_LD | BPF_W | BPF_LEN: A = skb->len; break;
    case BPF_LDX | BPF_W | BPF_LEN: X = skb->len; break;
    case BPF_ST: M[k] = A; break;
    case BPF_STX: M[k] = X; break;
    case BPF_MISC | BPF_TAX: X = A; break;
    case BPF_MISC | BPF_TXA: A = X; break;
    case BPF_RET | BPF_K: return k;
    case BPF_RET | BPF_A: return A;
    case BPF_JMP | BPF_JA: pc += k; break;
    case BPF_ALU | BPF_NEG: A = -A; break;
    default: {
      u32 src = (i->code & BPF_X) ? X : k;
      if (BPF_CLASS((u8)i->code) == BPF_JMP) {
        bool t = false;
        switch (BPF_OP((u8)i->code)) {
        case BPF_JEQ: t = A == src; break;
        case BPF_JGT: t = A > src; break;
        case BPF_JGE: t = A >= src; break;
        case BPF_JSET: t = (A & src) != 0; break;
        }
        pc += t ? i->jt : i->jf;
        break;
      }
      switch (BPF_OP((u8)i->code)) {
      case BPF_ADD: A += src; break;
      case BPF_SUB: A -= src; break;
      case BPF_MUL: A *= src; break;
      case BPF_DIV:
        if (!src) return 0;
        A /= src;
        break;
      case BPF_MOD:
        if (!src) return 0;
        A %= src;
        break;
      case BPF_OR: A |= src; break;
      case BPF_AND: A &= src; break;
      case BPF_XOR: A ^= src; break;
      // Shifting a 32-bit value by 32 or more is undefined in C++, so a count from X is cut to its
      // low 5 bits.
      case BPF_LSH: A <<= (src & 31); break;
      case BPF_RSH: A >>= (src & 31); break;
      }
    }
    }
  }
  return 0;
}

// A code added here also needs its meaning in ref_run, whose default branch goes by class and
// operation bits and reports nothing it does not know.
constexpr u16 random_codes[] = {
    0x00, 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x60, 0x80, 0x01, 0x61, 0x81, 0xb1, 0x02, 0x03, 0x04, 0x0c,
    0x14, 0x1c, 0x24, 0x2c, 0x34, 0x3c, 0x44, 0x4c, 0x54, 0x5c, 0x64, 0x6c, 0x74, 0x7c, 0x84, 0x94, 0x9c,
    0xa4, 0xac, 0x05, 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x06, 0x16, 0x07, 0x87,
};

// About half of the values are small and the rest stress the special ranges. The two header ranges
// stay within 64 bytes of their base, clear of the ancillary offsets, which ref_run does not
// model.
u32 random_k(prandom_state *rs, u16 code) {
  u32 r = prandom_u32_state(rs);
  switch (r % 8) {
  case 0: return prandom_u32_state(rs);                        // anything
  case 1: return (u32)-0x100000 + (prandom_u32_state(rs) % 64);  // network header
  case 2: return (u32)-0x200000 + (prandom_u32_state(rs) % 64);  // link header
  case 3: return 0x80000000u | (r >> 8);                        // top bit set
  default:
    // Small values: offsets in and just past the frames, scratch words,
    // shift counts and jump distances.
    if (code == 0x02 || code == 0x03 || code == 0x60 || code == 0x61) return (r >> 8) % 17;
    // The range above is 0 to 16 for scratch words, so one value in 17 is just past the last word
    // and should be refused.
    return (r >> 8) % 80;
  }
}

}  // namespace

SELFTEST(sk_filter, random_programs) {
  // A fixed seed repeats the same programs on each run, so a printed round number can be
  // reproduced.
  prandom_state rs = {0x1234567u, 0x89abcdefu, 0x2468aceu, 0x13579bdfu};
  static sock_filter f[24];
  u8 bytes[80];
  // 37 is odd, so the 80 bytes all differ and a load from a wrong offset shows in the result.
  for (unsigned i = 0; i < sizeof(bytes); i++) bytes[i] = (u8)(i * 37 + 11);
  unsigned accepted = 0, mismatches = 0;
  for (unsigned round = 0; round < 600; round++) {
    unsigned n = 1 + prandom_u32_state(&rs) % 20;
    for (unsigned i = 0; i < n; i++) {
      u32 r = prandom_u32_state(&rs);
      // Mostly accepted codes, now and then any 16-bit one.
      u16 code = (r & 31) == 0 ? (u16)(r >> 16) : random_codes[(r >> 8) % (sizeof(random_codes) / 2)];
      u8 jt = (u8)(prandom_u32_state(&rs) % 6), jf = (u8)(prandom_u32_state(&rs) % 6);
      f[i] = sock_filter{code, jt, jf, random_k(&rs, code)};
    }
    // A program must end in a return to be accepted, so three in four get one. The others keep
    // their random last instruction.
    if (prandom_u32_state(&rs) % 4) f[n - 1] = S(prandom_u32_state(&rs) & 1 ? RET_A : RET_K, prandom_u32_state(&rs));
    bpf_prog *p;
    // A refusal is a normal outcome here. Whether it was right is left to classic_check.
    if (create(f, n, &p)) continue;
    accepted++;
    // Lengths 0, 9, 18 up to 72, which include packets too short for an Ethernet header.
    for (unsigned len = 0; len <= sizeof(bytes); len += 9) {
      skbuff *skb = filter_test_skb(bytes, len);
      ASSERT_TRUE(skb);
      u32 got;
      {
        rcu_read_guard g;
        got = bpf_prog_run(p, skb);
      }
      u32 want = ref_run(f, n, skb);
      if (got != want) {
        // Prints the first four differences and counts the rest, so one broken conversion does not
        // flood the log.
        if (mismatches++ < 4) printk("sk_filter: round %u len %u: %u, expected %u\n", round, len, got, want);
      }
      kfree_skb(skb);
    }
    bpf_prog_destroy(p);
    // Lets queued work finish now and then, so it does not pile up over 600 rounds.
    if (round % 64 == 0) flush_scheduled_work();
  }
  EXPECT_EQ(mismatches, 0u);
  // Enough of them pass the check to exercise the conversion.
  EXPECT_TRUE(accepted > 60);
  flush_scheduled_work();
}

// Emulated instructions of `sk_filter_trim_cap` with a six-instruction
// filter (IPv4 TCP to port 80) accepting a 64-byte frame.
SELFTEST(sk_filter_bench, sk_filter_run) {
  u8 frame[64] = {};
  frame[12] = 0x08;
  frame[14] = 0x45;
  frame[14 + 9] = 6;
  frame[14 + 20 + 3] = 80;
  // For this frame the type at 12 matches, then the protocol at 23, which is 14 + 9, is 6, and
  // index 4 accepts. Both false branches lead to the return of 0 at index 5.
  const sock_filter f[] = {
      S(LDH_ABS, 12), J(JEQ_K, ETH_P_IP, 0, 3), S(LDB_ABS, 23), J(JEQ_K, 6, 0, 1), S(RET_K, 0xffff), S(RET_K, 0),
  };
  sock *sk = filter_test_sock();
  ASSERT_TRUE(sk);
  bpf_prog *p;
  ASSERT_TRUE(create(f, 6, &p) == 0);
  ASSERT_TRUE(filter_test_attach(sk, p) == 0);
  skbuff *skb = filter_test_skb(frame, sizeof(frame));
  ASSERT_TRUE(skb);
  constexpr u32 N = 256;
  u32 ticks;
  int bad = 0;
  {
    // With interrupts off, no handler adds its own instructions to the measured loop.
    irq_save_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // Combining the results with OR keeps any failure without a branch in the loop. The packet can
    // be reused because 0xffff exceeds its 64 bytes and nothing is trimmed.
    for (u32 i = 0; i < N; i++) bad |= sk_filter_trim_cap(sk, skb, 0);
    // The unsigned difference stays right even if the counter wraps once during the loop.
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(skb->len, 64u);
  // The doubling takes the counter to advance once for every two instructions, and the division
  // gives the cost of a single call.
  printk("sk_filter_run %u instructions\n", ticks * 2 / N);
  kfree_skb(skb);
  filter_test_sock_free(sk);
  rcu_barrier();
  flush_scheduled_work();
}
