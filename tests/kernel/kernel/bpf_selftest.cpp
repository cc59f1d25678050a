// The interpreter on hand-written programs (every arithmetic opcode in both
// forms, byte order, shifts, jumps, memory, packet loads, tail calls and
// helpers), and the verifier: each refusal with its log text and error,
// golden logs of accepted programs, pruning, the context rewrite and the
// map references a program holds.
#include <veska/bpf.h>
#include <veska/cred.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/file.h>
#include <veska/mmzone.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/sys.h>
#include <veska/vmalloc.h>
#include <veska/workqueue.h>
#include <veska/irqflags.h>
#include <mips/mipsregs.h>
#include "bench_window.h"
#include "bpf_test_types.h"
#include "log_search.h"
#include "vfs_test.h"
#include "../user/include/vu/bpf_insn.h"
#include "../../kernel/bpf/internal.h"

namespace {

using vbpf::insn;
// Programs are built as vbpf::insn and handed over by pointer cast or memcpy as bpf_insn, so both
// must have the same size or the second instruction would already be read from the wrong place.
// Size is all this checks; the field layout has to agree as well.
static_assert(sizeof(insn) == sizeof(bpf_insn));

// Runs the array straight through the interpreter under the RCU read lock, with no loading or
// verification, so opcodes the verifier would refuse can be tried too. The return value is 32 bits
// wide; tests that want all of r0 run a second program that shifts it down first.
unsigned int run_raw(const insn *prog, const void *ctx = nullptr) {
  rcu_read_guard g;
  return __bpf_prog_run(ctx, (const bpf_insn *)prog);
}

// A program that skips the loader has to carry the call target in its final form: the distance of
// the helper from __bpf_call_base, not the helper number that loaded programs use, as in call(1).
// The distance must fit the signed 32-bit immediate.
s32 helper_imm(bpf_helper_fn fn) { return (s32)((intptr_t)fn - (intptr_t)__bpf_call_base); }

// A has the top bit set in both its 64-bit and its 32-bit half, so a signed operation in place of
// an unsigned one gives a different result. B is 7 in its low word but 0x300000007 in full, which
// tells the 32-bit register forms from the 64-bit ones.
constexpr u64 ALU_A = 0x923456789abcdef1ull, ALU_B = 0x0000000300000007ull;

// One operation on r0, which starts as A, and in the X forms on r1, which holds B. The expected
// value is all 64 bits of r0 afterwards, so the 32-bit forms are also checked for a cleared upper
// half.
struct alu_case {
  const char *name;
  insn op;
  u64 want;
};
// The immediate -3 is sign-extended for the 64-bit forms, so OR K 64 yields 0xfffffffffffffffd
// while OR K 32 yields 0x00000000fffffffd. Division is unsigned: the last row divides by 2^64 - 1,
// which is larger than A, and so gives 0, where a signed division would negate A.
constexpr alu_case alu_cases[] = {
    {"ADD X 64", vbpf::alu64_reg(vbpf::ADD, 0, 1), 0x9234567b9abcdef8ull},
    {"ADD K 64", vbpf::alu64_imm(vbpf::ADD, 0, -3), 0x923456789abcdeeeull},
    {"ADD X 32", vbpf::alu32_reg(vbpf::ADD, 0, 1), 0x000000009abcdef8ull},
    {"ADD K 32", vbpf::alu32_imm(vbpf::ADD, 0, -3), 0x000000009abcdeeeull},
    {"SUB X 64", vbpf::alu64_reg(vbpf::SUB, 0, 1), 0x923456759abcdeeaull},
    {"SUB K 64", vbpf::alu64_imm(vbpf::SUB, 0, -3), 0x923456789abcdef4ull},
    {"SUB X 32", vbpf::alu32_reg(vbpf::SUB, 0, 1), 0x000000009abcdeeaull},
    {"SUB K 32", vbpf::alu32_imm(vbpf::SUB, 0, -3), 0x000000009abcdef4ull},
    {"MUL X 64", vbpf::alu64_reg(vbpf::MUL, 0, 1), 0xcfa4fa1f3b2a1897ull},
    {"MUL K 64", vbpf::alu64_imm(vbpf::MUL, 0, -3), 0x4962fc962fc9632dull},
    {"MUL X 32", vbpf::alu32_reg(vbpf::MUL, 0, 1), 0x000000003b2a1897ull},
    {"MUL K 32", vbpf::alu32_imm(vbpf::MUL, 0, -3), 0x000000002fc9632dull},
    {"DIV X 64", vbpf::alu64_reg(vbpf::DIV, 0, 1), 0x0000000030bc1cd2ull},
    {"DIV K 64", vbpf::alu64_imm(vbpf::DIV, 0, 7), 0x14e2e7c8161afb47ull},
    {"DIV X 32", vbpf::alu32_reg(vbpf::DIV, 0, 1), 0x00000000161afb47ull},
    {"DIV K 32", vbpf::alu32_imm(vbpf::DIV, 0, 7), 0x00000000161afb47ull},
    {"OR X 64", vbpf::alu64_reg(vbpf::OR, 0, 1), 0x9234567b9abcdef7ull},
    {"OR K 64", vbpf::alu64_imm(vbpf::OR, 0, -3), 0xfffffffffffffffdull},
    {"OR X 32", vbpf::alu32_reg(vbpf::OR, 0, 1), 0x000000009abcdef7ull},
    {"OR K 32", vbpf::alu32_imm(vbpf::OR, 0, -3), 0x00000000fffffffdull},
    {"AND X 64", vbpf::alu64_reg(vbpf::AND, 0, 1), 0x0000000000000001ull},
    {"AND K 64", vbpf::alu64_imm(vbpf::AND, 0, -3), 0x923456789abcdef1ull},
    {"AND X 32", vbpf::alu32_reg(vbpf::AND, 0, 1), 0x0000000000000001ull},
    {"AND K 32", vbpf::alu32_imm(vbpf::AND, 0, -3), 0x000000009abcdef1ull},
    {"LSH X 64", vbpf::alu64_reg(vbpf::LSH, 0, 1), 0x1a2b3c4d5e6f7880ull},
    {"LSH K 64", vbpf::alu64_imm(vbpf::LSH, 0, 5), 0x468acf13579bde20ull},
    {"LSH X 32", vbpf::alu32_reg(vbpf::LSH, 0, 1), 0x000000005e6f7880ull},
    {"LSH K 32", vbpf::alu32_imm(vbpf::LSH, 0, 5), 0x00000000579bde20ull},
    {"RSH X 64", vbpf::alu64_reg(vbpf::RSH, 0, 1), 0x012468acf13579bdull},
    {"RSH K 64", vbpf::alu64_imm(vbpf::RSH, 0, 5), 0x0491a2b3c4d5e6f7ull},
    {"RSH X 32", vbpf::alu32_reg(vbpf::RSH, 0, 1), 0x00000000013579bdull},
    {"RSH K 32", vbpf::alu32_imm(vbpf::RSH, 0, 5), 0x0000000004d5e6f7ull},
    {"MOD X 64", vbpf::alu64_reg(vbpf::MOD, 0, 1), 0x0000000145981533ull},
    {"MOD K 64", vbpf::alu64_imm(vbpf::MOD, 0, 7), 0x0000000000000000ull},
    {"MOD X 32", vbpf::alu32_reg(vbpf::MOD, 0, 1), 0x0000000000000000ull},
    {"MOD K 32", vbpf::alu32_imm(vbpf::MOD, 0, 7), 0x0000000000000000ull},
    {"XOR X 64", vbpf::alu64_reg(vbpf::XOR, 0, 1), 0x9234567b9abcdef6ull},
    {"XOR K 64", vbpf::alu64_imm(vbpf::XOR, 0, -3), 0x6dcba9876543210cull},
    {"XOR X 32", vbpf::alu32_reg(vbpf::XOR, 0, 1), 0x000000009abcdef6ull},
    {"XOR K 32", vbpf::alu32_imm(vbpf::XOR, 0, -3), 0x000000006543210cull},
    {"MOV X 64", vbpf::alu64_reg(vbpf::MOV, 0, 1), 0x0000000300000007ull},
    {"MOV K 64", vbpf::alu64_imm(vbpf::MOV, 0, -3), 0xfffffffffffffffdull},
    {"MOV X 32", vbpf::alu32_reg(vbpf::MOV, 0, 1), 0x0000000000000007ull},
    {"MOV K 32", vbpf::alu32_imm(vbpf::MOV, 0, -3), 0x00000000fffffffdull},
    {"NEG 64", vbpf::alu64_imm(vbpf::NEG, 0, 0), 0x6dcba9876543210full},
    {"NEG 32", vbpf::alu32_imm(vbpf::NEG, 0, 0), 0x000000006543210full},
    {"ARSH X 64", vbpf::alu64_reg(vbpf::ARSH, 0, 1), 0xff2468acf13579bdull},
    {"ARSH K 64", vbpf::alu64_imm(vbpf::ARSH, 0, 5), 0xfc91a2b3c4d5e6f7ull},
    {"DIV K 64 by -1", vbpf::alu64_imm(vbpf::DIV, 0, -1), 0x0000000000000000ull},
};

}  // namespace

// r0 = A, r1 = B, the operation, then the low and the high half of r0.
SELFTEST(bpf_interp, every_alu_opcode_in_both_forms) {
  // The failing row is printed by name because the expectation sits in a loop and would not tell
  // which opcode was wrong.
  for (const alu_case &c : alu_cases) {
    insn lo[] = {VBPF_LD_IMM64(0, ALU_A), VBPF_LD_IMM64(1, ALU_B), c.op, vbpf::exit_insn()};
    insn hi[] = {VBPF_LD_IMM64(0, ALU_A), VBPF_LD_IMM64(1, ALU_B), c.op, vbpf::alu64_imm(vbpf::RSH, 0, 32),
                 vbpf::exit_insn()};
    // For ADD X 64 the second program returns 0x9234567b and the first 0x9abcdef8, which join to
    // 0x9234567b9abcdef8. The cast has to come before the shift, since run_raw returns only 32
    // bits.
    u64 got = (u64)run_raw(hi) << 32 | run_raw(lo);
    if (got != c.want) printk("bpf_interp: %s\n", c.name);
    EXPECT_EQ(got, c.want);
  }
}

// A zero divisor stops the program at once with result 0. The low word of r0 is 9 beforehand, so
// an operation that was merely skipped would return 9 and be noticed. With r1 = 2^32 the 32-bit
// forms see a zero divisor, while the 64-bit forms divide 0x500000009 into quotient 5 and
// remainder 9.
SELFTEST(bpf_interp, zero_divisors_end_the_run) {
  struct {
    insn op;
    u32 want;
  } cases[] = {
      {vbpf::alu32_reg(vbpf::DIV, 0, 1), 0},  // low 32 bits of 2^32 are 0
      {vbpf::alu32_reg(vbpf::MOD, 0, 1), 0},
      {vbpf::alu64_reg(vbpf::DIV, 0, 1), 5},  // divides by 2^32
      {vbpf::alu64_reg(vbpf::MOD, 0, 1), 9},
      {vbpf::alu64_reg(vbpf::DIV, 0, 2), 0},  // r2 is 0
      {vbpf::alu64_reg(vbpf::MOD, 0, 2), 0},
  };
  for (auto &c : cases) {
    insn p[] = {VBPF_LD_IMM64(0, 0x500000009ull), VBPF_LD_IMM64(1, 0x100000000ull), vbpf::mov64_imm(2, 0), c.op,
                vbpf::exit_insn()};
    EXPECT_EQ(run_raw(p), c.want);
  }
}

// The host is big-endian, so TO_BE swaps nothing and only cuts the value to its width: 16 bits of
// 0x1122334455667788 leave 0x7788. TO_LE reverses the bytes that remain, giving 0x8877. Both
// halves are compared, so bits above the width must come out as zero.
SELFTEST(bpf_interp, byte_order_and_wide_immediates) {
  struct {
    int to, bits;
    u64 want;
  } cases[] = {
      {vbpf::TO_BE, 16, 0x7788}, {vbpf::TO_BE, 32, 0x55667788}, {vbpf::TO_BE, 64, 0x1122334455667788ull},
      {vbpf::TO_LE, 16, 0x8877}, {vbpf::TO_LE, 32, 0x88776655}, {vbpf::TO_LE, 64, 0x8877665544332211ull},
  };
  for (auto &c : cases) {
    insn lo[] = {VBPF_LD_IMM64(0, 0x1122334455667788ull), vbpf::endian(c.to, 0, c.bits), vbpf::exit_insn()};
    insn hi[] = {VBPF_LD_IMM64(0, 0x1122334455667788ull), vbpf::endian(c.to, 0, c.bits),
                 vbpf::alu64_imm(vbpf::RSH, 0, 32), vbpf::exit_insn()};
    EXPECT_EQ((u64)run_raw(hi) << 32 | run_raw(lo), c.want);
  }
  // Both immediates of 0x18: its own is the low half.
  insn wide[] = {VBPF_LD_IMM64(0, 0xa1b2c3d4e5f60718ull), vbpf::alu64_imm(vbpf::RSH, 0, 32), vbpf::exit_insn()};
  EXPECT_EQ(run_raw(wide), 0xa1b2c3d4u);
  // The result is the low 32 bits of R0.
  insn big[] = {VBPF_LD_IMM64(0, 0x100000005ull), vbpf::exit_insn()};
  EXPECT_EQ(run_raw(big), 5u);
}

// Register shift counts: 32-bit forms modulo 32, 64-bit forms by the low six
// bits of the count (64 or more would be undefined).
SELFTEST(bpf_interp, register_shift_counts) {
  struct {
    insn op;
    u64 count, want;
  } cases[] = {
      {vbpf::alu32_reg(vbpf::LSH, 0, 1), 33, 0x2},
      {vbpf::alu32_reg(vbpf::RSH, 0, 1), 32, 0x1},
      {vbpf::alu64_reg(vbpf::LSH, 0, 1), 64, 0x1},
      {vbpf::alu64_reg(vbpf::LSH, 0, 1), 65, 0x2},
      {vbpf::alu64_reg(vbpf::LSH, 0, 1), 0x100000003ull, 0x8},  // low 32 bits of the source
      {vbpf::alu64_reg(vbpf::RSH, 0, 1), 127, 0x0},
      {vbpf::alu64_reg(vbpf::ARSH, 0, 1), 64, 0x1},
  };
  for (auto &c : cases) {
    // The value shifted is 1, so the result shows the count that was really used: 33 in a 32-bit
    // shift acts as 1 and gives 2, and 127 in a 64-bit shift acts as 63 and gives 0.
    insn p[] = {vbpf::mov64_imm(0, 1), VBPF_LD_IMM64(1, c.count), c.op, vbpf::exit_insn()};
    EXPECT_EQ((u64)run_raw(p), c.want);
  }
  // The count 66 acts as 2, and -16 shifted right arithmetically by 2 is -4, whose low word is
  // 0xfffffffc. A shift that brought in zeros would give the same low word, so the sign fill
  // itself is left to the ARSH rows of the arithmetic table.
  insn neg[] = {vbpf::mov64_imm(0, -16), vbpf::mov64_imm(1, 66), vbpf::alu64_reg(vbpf::ARSH, 0, 1),
                vbpf::exit_insn()};
  EXPECT_EQ(run_raw(neg), 0xfffffffcu);
}

// Each pair is compared once with both values in registers and once with the second as an
// immediate. The value -1 is the largest unsigned number, so JGT takes -1 against 1 while JSGT
// does not. JSET tests the common bits: 6 and 1 share none, 6 and 2 share one.
SELFTEST(bpf_interp, signed_and_unsigned_jumps) {
  struct {
    int op;
    s64 a, b;
    bool taken;
  } cases[] = {
      {vbpf::JEQ, 5, 5, true},   {vbpf::JEQ, 5, 6, false},  {vbpf::JNE, 5, 6, true},  {vbpf::JGT, -1, 1, true},
      {vbpf::JSGT, -1, 1, false}, {vbpf::JGE, 1, 1, true},   {vbpf::JSGE, -2, -1, false}, {vbpf::JSGE, -1, -1, true},
      {vbpf::JSET, 6, 1, false}, {vbpf::JSET, 6, 2, true},  {vbpf::JGT, 1, 2, false}, {vbpf::JSGT, 3, -7, true},
  };
  for (auto &c : cases) {
    // A taken jump skips the first exit and sets r0 to 1; otherwise the program leaves there with
    // the initial 0. The result is therefore the taken flag itself.
    insn x[] = {vbpf::mov64_imm(0, 0), vbpf::mov64_imm(1, (int)c.a), vbpf::mov64_imm(2, (int)c.b),
                vbpf::jmp_reg(c.op, 1, 2, 1), vbpf::exit_insn(), vbpf::mov64_imm(0, 1), vbpf::exit_insn()};
    insn k[] = {vbpf::mov64_imm(0, 0), vbpf::mov64_imm(1, (int)c.a), vbpf::jmp_imm(c.op, 1, (int)c.b, 1),
                vbpf::exit_insn(), vbpf::mov64_imm(0, 1), vbpf::exit_insn()};
    EXPECT_EQ(run_raw(x), (u32)c.taken);
    EXPECT_EQ(run_raw(k), (u32)c.taken);
  }
  // Jump offsets count from the following instruction. Execution goes 0, 1, then to 3, where r0
  // becomes 3 + 4 = 7, and from 4 by 4 + 1 - 3 back to the exit at 2. This covers a negative
  // offset without making a loop.
  insn back[] = {vbpf::mov64_imm(0, 3), vbpf::ja(1), vbpf::exit_insn(), vbpf::alu64_imm(vbpf::ADD, 0, 4),
                 vbpf::ja(-3)};
  EXPECT_EQ(run_raw(back), 7u);
}

SELFTEST(bpf_interp, stack_loads_stores_and_atomic_add) {
  // The narrow stores overwrite parts of eight 0xff bytes, so a store of the wrong width or at the
  // wrong offset shows in the final word. The word-sized add changes only the upper half,
  // 0x11223344 to 0x11223354; the double-word add then raises the last byte from 0x77 to 0x78.
  insn p[] = {
      vbpf::st(vbpf::DW, 10, -8, -1),           // ff.. ff
      vbpf::st(vbpf::W, 10, -8, 0x11223344),    // high word in memory order
      vbpf::st(vbpf::H, 10, -4, 0x5566),
      vbpf::st(vbpf::B, 10, -1, 0x77),          // 11 22 33 44 55 66 ff 77
      vbpf::ldx(vbpf::DW, 0, 10, -8),
      vbpf::stx(vbpf::DW, 10, 0, -16),
      vbpf::mov64_imm(1, 0x10),
      vbpf::xadd(vbpf::W, 10, 1, -16),          // 11223354
      vbpf::mov64_imm(1, 1),
      vbpf::xadd(vbpf::DW, 10, 1, -16),
      vbpf::ldx(vbpf::W, 2, 10, -16),
      vbpf::ldx(vbpf::W, 3, 10, -12),
      vbpf::ldx(vbpf::H, 4, 10, -2),
      vbpf::ldx(vbpf::B, 5, 10, -3),
      vbpf::stx(vbpf::B, 10, 5, -24),
      vbpf::stx(vbpf::H, 10, 4, -22),
      vbpf::stx(vbpf::W, 10, 3, -20),
      vbpf::ldx(vbpf::W, 0, 10, -20),
      vbpf::alu64_reg(vbpf::XOR, 0, 2),
      vbpf::exit_insn(),
  };
  // r2 = 0x11223354, r3 = 0x5566ff78, r0 = r3 ^ r2.
  EXPECT_EQ(run_raw(p), 0x5566ff78u ^ 0x11223354u);
  // The slot becomes 77 00 00 33 00 00 00 00. The half-word at its start reads 0x7700, the byte at
  // -5 reads 0x33, and the upper half of the double word is 0x77000033; their sum is the result.
  insn q[] = {vbpf::st(vbpf::DW, 10, -8, 0), vbpf::st(vbpf::B, 10, -8, 0x77), vbpf::st(vbpf::B, 10, -5, 0x33),
              vbpf::ldx(vbpf::H, 1, 10, -8), vbpf::ldx(vbpf::B, 2, 10, -5), vbpf::ldx(vbpf::DW, 0, 10, -8),
              vbpf::alu64_imm(vbpf::RSH, 0, 32), vbpf::alu64_reg(vbpf::ADD, 0, 1), vbpf::alu64_reg(vbpf::ADD, 0, 2),
              vbpf::exit_insn()};
  EXPECT_EQ(run_raw(q), 0x77000033u + 0x7700u + 0x33u);
}

SELFTEST(bpf_interp, unknown_opcodes_end_with_zero) {
  // The log position is taken before the runs, so that the counts below cover only messages
  // written by this test.
  u64 seq = log_seq_now();
  // The 32-bit arithmetic shift right passes the verifier but has no entry.
  insn arsh32[] = {vbpf::mov64_imm(0, 8), vbpf::alu32_imm(vbpf::ARSH, 0, 1), vbpf::exit_insn()};
  // r0 held 8 before the opcode without an entry, so the 0 comes from the interpreter giving up
  // and not from an untouched register. The opcode is logged in hex: 0xc4 is the 32-bit class 4
  // combined with the shift's 0xc0.
  EXPECT_EQ(run_raw(arsh32), 0u);
  insn bad[] = {vbpf::mov64_imm(0, 8), vbpf::raw(0xff, 0, 0, 0, 0), vbpf::exit_insn()};
  EXPECT_EQ(run_raw(bad), 0u);
  EXPECT_EQ(logged_since(seq, "unknown opcode c4"), 1);
  EXPECT_EQ(logged_since(seq, "unknown opcode ff"), 1);
}

SELFTEST(bpf_interp, packet_loads) {
  // Byte i of the packet holds 0x10 + i, so a loaded value tells its own offset. The link-layer
  // header is put at the start of the data and the network header 14 bytes in, to give the two
  // special offset ranges different origins.
  skbuff *skb = alloc_skb(128, GFP_KERNEL);
  ASSERT_TRUE(skb != nullptr);
  skb_reserve(skb, 16);
  skb_reset_mac_header(skb);
  u8 *d = skb_put(skb, 40);
  for (int i = 0; i < 40; i++) d[i] = (u8)(0x10 + i);
  skb_set_network_header(skb, 14);
  // Offsets from -0x100000 count from the network header, so the first is byte 14, value 0x1e.
  // Those from -0x200000 count from the link-layer header, where 2 gives 0x12. A word at 37 would
  // need byte 40 of a 40-byte packet and ends the run. The indirect form adds r7 and the
  // immediate: 6 + 2 reaches bytes 8 and 9.
  struct {
    insn ld;
    u32 want;
  } cases[] = {
      {vbpf::ld_abs(vbpf::H, 12), 0x1c1d},
      {vbpf::ld_abs(vbpf::W, 1), 0x11121314},
      {vbpf::ld_abs(vbpf::B, 39), 0x37},
      {vbpf::ld_abs(vbpf::W, 37), 0},               // past the end: the run ends with 0
      {vbpf::ld_abs(vbpf::H, -0x100000), 0x1e1f},   // the network header's first two bytes
      {vbpf::ld_abs(vbpf::B, -0x200000 + 2), 0x12}, // the link-layer header
      {vbpf::ld_abs(vbpf::H, -0x200001), 0},
      {vbpf::ld_ind(vbpf::H, 7, 2), 0x1819},        // r7 = 6
  };
  for (auto &c : cases) {
    // Packet loads take the buffer from r6 without naming it, so the context that arrives in r1
    // has to be moved there first.
    insn p[] = {vbpf::mov64_reg(6, 1), vbpf::mov64_imm(7, 6), c.ld, vbpf::exit_insn()};
    EXPECT_EQ(run_raw(p, skb), c.want);
  }
  kfree_skb(skb);
}

SELFTEST(bpf_interp, base_helpers) {
  // r0 is preset to 9 so that a call which left it alone could not pass for processor 0.
  insn cpu[] = {vbpf::mov64_imm(0, 9), vbpf::raw(vbpf::JMP | vbpf::CALL, 0, 0, 0, 0), vbpf::exit_insn()};
  cpu[1].imm = helper_imm(bpf_get_smp_processor_id_proto.func);
  EXPECT_EQ(run_raw(cpu), 0u);
  // The clock never goes backwards: 1 when the second reading is not below the first.
  insn clk[] = {vbpf::call(0), vbpf::mov64_reg(6, 0), vbpf::call(0), vbpf::mov64_reg(1, 0), vbpf::mov64_imm(0, 1),
                vbpf::jmp_reg(vbpf::JGE, 1, 6, 1), vbpf::mov64_imm(0, 0), vbpf::exit_insn()};
  // Both call slots need the resolved address. The first reading is kept in r6 because r0 to r5 do
  // not survive a helper call, while r6 to r9 do.
  clk[0].imm = clk[2].imm = helper_imm(bpf_ktime_get_ns_proto.func);
  for (int i = 0; i < 20; i++) EXPECT_EQ(run_raw(clk), 1u);
}

namespace {

// Calls of the system call with kernel buffers.
long bpf_call(int cmd, bpf_attr *attr) {
  // The attribute block and the buffers it points to lie in kernel memory, so the guard has to
  // stay in scope until the system call has returned.
  kernel_buffers g;
  return sys_bpf(cmd, U(attr), sizeof(*attr));
}

// Returns the new map's descriptor, or a negative error. The caller owns the descriptor and gives
// it back with close_fd.
int map_create(u32 type, u32 key, u32 value, u32 entries) {
  bpf_attr a = {};
  a.create = {type, key, value, entries};
  return (int)bpf_call(BPF_MAP_CREATE, &a);
}

char log_text[8192];
// Where verify_as logs: log_text, or a larger buffer for long traces.
char *log_ptr = log_text;
// This is the size of the buffer log_ptr points at, so the two must be changed and put back
// together. The helper prog_load ignores both and logs into log_text.
u32 log_cap = sizeof(log_text);

// Loads through the system call and returns a descriptor or a negative error. A log_size of 0 asks
// for no log at all; other values must not exceed log_text. The buffer is emptied first, so that a
// load which writes nothing cannot leave the text of an earlier one to be matched.
int prog_load(u32 type, const insn *prog, u32 n, u32 log_size = sizeof(log_text)) {
  bpf_attr a = {};
  a.load.prog_type = type;
  a.load.insn_cnt = n;
  a.load.insns = U(prog);
  if (log_size) {
    a.load.log_level = 1;
    a.load.log_size = log_size;
    a.load.log_buf = U(log_text);
  }
  log_text[0] = 0;
  return (int)bpf_call(BPF_PROG_LOAD, &a);
}

// Fits only maps with 4-byte keys and 4-byte values, since the sizes come from the map and not
// from this call. For a program array the value is the descriptor of the program to store.
int map_update(int fd, u32 key, u32 value) {
  bpf_attr a = {};
  a.elem.map_fd = (u32)fd;
  a.elem.key = U(&key);
  a.elem.value = U(&value);
  return (int)bpf_call(BPF_MAP_UPDATE_ELEM, &a);
}

// The flush finishes the release that closing a file puts off. Without it a reference count read
// straight afterwards, as in used_maps_stay_referenced, could still include the closed descriptor.
void close_fd(int fd) {
  (void)sys_close((unsigned)fd);
  fput_flush_delayed();
}

// Runs the program behind fd on a test context; `mark` comes back.
unsigned int run_fd(int fd, bpf_test_ctx *ctx) {
  // The lookup takes a reference that holds the program for the length of the run, whatever
  // happens to the descriptor. A failed lookup returns 0xdead, which none of the callers expects
  // as a result.
  bpf_prog *prog = bpf_prog_get((u32)fd);
  if (IS_ERR(prog)) return 0xdeadu;
  unsigned int r = bpf_test_run_ctx(prog, ctx, ctx);
  bpf_prog_put(prog);
  return r;
}

// Placeholders replaced by a fixture's map descriptors.
constexpr int HASH_FD = -1001, EVENT_FD = -1002;

// Verifies a copy of the program as a loader without CAP_SYS_ADMIN (or
// with it), straight through bpf_verify_program; the log is in log_text.
int verify_as(bool admin, u32 type, const insn *src, u32 n, int hash_fd, int event_fd) {
  // The verifier rewrites instructions in place, so it gets a private copy and the shared case
  // tables stay as they are.
  bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(n), 0);
  if (!prog) return -ENOMEM;
  prog->len = n;
  prog->type = type;
  memcpy(prog->insnsi, src, n * sizeof(insn));
  for (u32 i = 0; i < n; i++) {
    // The match is on the immediate alone, whatever the instruction, so -1001 and -1002 cannot
    // serve as ordinary constants in a test program.
    if (prog->insnsi[i].imm == HASH_FD) prog->insnsi[i].imm = hash_fd;
    if (prog->insnsi[i].imm == EVENT_FD) prog->insnsi[i].imm = event_fd;
  }
  prog->aux->ops = bpf_test_type_ops(type);
  bpf_attr a = {};
  a.load.log_level = 1;
  a.load.log_size = log_cap;
  a.load.log_buf = U(log_ptr);
  log_ptr[0] = 0;
  const cred *old = nullptr;
  cred *weak = nullptr;
  if (!admin) {
    // The capability is lowered in a fresh copy of the credentials, which then override the task's
    // own for a while. Changing the current credentials directly would affect everything that
    // shares them.
    weak = prepare_creds();
    if (!weak) {
      __bpf_prog_free(prog);
      return -ENOMEM;
    }
    cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
    old = override_creds(weak);
  }
  int ret;
  {
    kernel_buffers g;
    // The program is passed by address because verification can make it grow and move it to a new
    // block; from here on the pointer may differ from the one allocated above.
    ret = bpf_verify_program(&prog, &a);
  }
  if (!admin) {
    // The override has to end before the weak credentials are released, or the task would go on
    // running with a reference it no longer holds.
    revert_creds(old);
    put_cred(weak);
  }
  // The maps a program names are referenced during verification, and with no descriptor to do the
  // cleanup those references are dropped here, after a refusal too. The array goes after the maps
  // it lists, and the program last because aux is reached through it.
  for (u32 i = 0; i < prog->aux->used_map_cnt; i++) bpf_map_put(prog->aux->used_maps[i]);
  kfree(prog->aux->used_maps);
  __bpf_prog_free(prog);
  return ret;
}

// One program that must be refused, with the error and a piece of the log. The array has room for
// twelve instructions and the rest stays zero, so len says where the program ends.
struct reject_case {
  const char *name;
  insn prog[12];
  u32 len;
  int err;
  const char *msg;
};

// Expands to two initialisers, the instruction list and its length, so that the fields prog and
// len cannot drift apart. A map or 64-bit load fills two slots and is counted as two.
#define P(...) {__VA_ARGS__}, sizeof((insn[]){__VA_ARGS__}) / sizeof(insn)
using namespace vbpf;

// Instruction numbers in the messages count slots from 0: in "out of range" the jump at 1 goes to
// 1 + 1 + 5 = 7. Each program is otherwise well formed up to its fault, so that the intended check
// is the one that speaks. In "map value past end" the null test comes first, and then 8 bytes at
// offset 8 overrun the fixture's 8-byte value.
const reject_case reject_cases[] = {
    {"lone exit", P(exit_insn()), -EACCES, "R0 !read_ok"},
    {"jump to itself", P(ja(-1)), -EINVAL, "back-edge from insn 0 to 0"},
    {"unreachable", P(exit_insn(), exit_insn()), -EINVAL, "unreachable insn 1"},
    {"out of range", P(mov64_imm(0, 0), ja(5), exit_insn()), -EINVAL, "jump out of range from insn 1 to 7"},
    {"uninitialised read", P(mov64_reg(0, 2), exit_insn()), -EACCES, "R2 !read_ok"},
    {"frame pointer write", P(mov64_imm(10, 0), mov64_imm(0, 0), exit_insn()), -EACCES, "frame pointer is read only"},
    {"invalid register", P(mov64_reg(0, 11), exit_insn()), -EINVAL, "R11 is invalid"},
    {"stack below", P(st(DW, 10, -520, 0), mov64_imm(0, 0), exit_insn()), -EACCES, "invalid stack off=-520 size=8"},
    {"stack at 0", P(st(DW, 10, 0, 0), mov64_imm(0, 0), exit_insn()), -EACCES, "invalid stack off=0 size=8"},
    {"misaligned", P(st(W, 10, -6, 0), mov64_imm(0, 0), exit_insn()), -EACCES, "misaligned access off -6 size 4"},
    {"uninitialised stack", P(ldx(DW, 0, 10, -8), exit_insn()), -EACCES, "invalid read from stack off -8+0 size 8"},
    {"map value past end",
     P(st(W, 10, -4, 0), mov64_reg(2, 10), alu64_imm(ADD, 2, -4), VBPF_LD_MAP_FD(1, HASH_FD), call(1),
       jmp_imm(JEQ, 0, 0, 1), ldx(DW, 0, 0, 8), exit_insn()),
     -EACCES, "invalid access to map value, value_size=8 off=8 size=8"},
    {"lookup result unchecked",
     P(st(W, 10, -4, 0), mov64_reg(2, 10), alu64_imm(ADD, 2, -4), VBPF_LD_MAP_FD(1, HASH_FD), call(1),
       ldx(DW, 0, 0, 0), exit_insn()),
     -EACCES, "R0 invalid mem access 'map_value_or_null'"},
    {"key not written",
     P(mov64_reg(2, 10), alu64_imm(ADD, 2, -4), VBPF_LD_MAP_FD(1, HASH_FD), call(1), mov64_imm(0, 0), exit_insn()),
     -EACCES, "invalid indirect read from stack off -4+0 size 4"},
    {"helper 26", P(call(26), exit_insn()), -EINVAL, "invalid func 26"},
    {"helper 6", P(call(6), exit_insn()), -EINVAL, "unknown func 6"},
    {"wrong argument", P(mov64_reg(2, 10), call(1), exit_insn()), -EACCES, "R1 type=ctx expected=map_ptr"},
    {"hash map into tail call",
     P(VBPF_LD_MAP_FD(2, HASH_FD), mov64_imm(3, 0), call(12), mov64_imm(0, 0), exit_insn()), -EINVAL,
     "cannot pass map_type 1 into func 12"},
    {"event array into lookup",
     P(st(W, 10, -4, 0), mov64_reg(2, 10), alu64_imm(ADD, 2, -4), VBPF_LD_MAP_FD(1, EVENT_FD), call(1),
       mov64_imm(0, 0), exit_insn()),
     -EINVAL, "cannot pass map_type 4 into func 1"},
    {"pointer arithmetic", P(alu64_imm(ADD, 1, 1), mov64_imm(0, 0), exit_insn()), -EACCES,
     "R1 pointer arithmetic prohibited"},
    {"pointer comparison", P(mov64_imm(0, 0), jmp_imm(JEQ, 1, 0, 0), exit_insn()), -EACCES,
     "R1 pointer comparison prohibited"},
    {"leaked return", P(mov64_reg(0, 1), exit_insn()), -EACCES, "R0 leaks addr as return value"},
    {"spill corrupted", P(stx(DW, 10, 1, -8), st(W, 10, -8, 0), mov64_imm(0, 0), exit_insn()), -EACCES,
     "attempt to corrupt spilled pointer on stack"},
    {"32-bit shift by 32", P(mov64_imm(0, 1), alu32_imm(LSH, 0, 32), exit_insn()), -EINVAL, "invalid shift 32"},
    {"div by zero", P(mov64_imm(0, 1), alu64_imm(DIV, 0, 0), exit_insn()), -EINVAL, "div by zero"},
    {"mod by zero", P(mov64_imm(0, 1), alu32_imm(MOD, 0, 0), exit_insn()), -EINVAL, "div by zero"},
    {"ALU reserved", P(mov64_imm(0, 1), raw(ALU64 | ADD | K, 0, 1, 0, 1), exit_insn()), -EINVAL,
     "BPF_ALU uses reserved fields"},
    {"LDX reserved", P(raw(LDX | MEM | W, 0, 1, 0, 1), exit_insn()), -EINVAL, "BPF_LDX uses reserved fields"},
    {"LDX mode", P(raw(LDX | ABS | W, 0, 1, 0, 0), exit_insn()), -EINVAL, "BPF_LDX uses reserved fields"},
    {"STX reserved", P(raw(STX | MEM | W, 10, 1, -4, 1), exit_insn()), -EINVAL, "BPF_STX uses reserved fields"},
    {"ST reserved", P(raw(ST | MEM | W, 10, 1, -4, 1), mov64_imm(0, 0), exit_insn()), -EINVAL,
     "BPF_ST uses reserved fields"},
    {"JMP reserved", P(mov64_imm(0, 0), raw(JMP | JEQ | K, 0, 1, 0, 0), exit_insn()), -EINVAL,
     "BPF_JMP uses reserved fields"},
    {"CALL reserved", P(raw(JMP | CALL, 0, 0, 1, 8), exit_insn()), -EINVAL, "BPF_CALL uses reserved fields"},
    {"JA reserved", P(mov64_imm(0, 0), raw(JMP | JA, 0, 0, 0, 1), exit_insn()), -EINVAL,
     "BPF_JA uses reserved fields"},
    {"EXIT reserved", P(mov64_imm(0, 0), raw(JMP | EXIT, 0, 0, 0, 1)), -EINVAL, "BPF_EXIT uses reserved fields"},
    {"NEG reserved", P(mov64_imm(0, 0), raw(ALU64 | NEG, 0, 0, 0, 1), exit_insn()), -EINVAL,
     "BPF_NEG uses reserved fields"},
    {"END reserved", P(mov64_imm(0, 0), endian(TO_BE, 0, 8), exit_insn()), -EINVAL, "BPF_END uses reserved fields"},
    {"MOV reserved", P(raw(ALU64 | MOV | K, 0, 1, 0, 0), exit_insn()), -EINVAL, "BPF_MOV uses reserved fields"},
    {"XADD size", P(mov64_imm(0, 0), st(DW, 10, -8, 0), xadd(B, 10, 0, -8), exit_insn()), -EINVAL,
     "BPF_XADD uses reserved fields"},
    {"LD_IMM64 reserved", P(raw(LD | DW | IMM, 0, 0, 1, 5), ld_imm64_hi(0), exit_insn()), -EINVAL,
     "BPF_LD_IMM64 uses reserved fields"},
    {"ld_imm64 last", P(mov64_imm(0, 0), ld_imm64_lo(0, 0, 1)), -EINVAL, "invalid bpf_ld_imm64 insn"},
    {"ld_imm64 second half", P(ld_imm64_lo(0, 0, 1), raw(0, 1, 0, 0, 0), exit_insn()), -EINVAL,
     "invalid bpf_ld_imm64 insn"},
    {"ld_imm64 source", P(ld_imm64_lo(0, 2, 1), ld_imm64_hi(0), exit_insn()), -EINVAL,
     "unrecognized bpf_ld_imm64 insn"},
    {"not a map", P(VBPF_LD_MAP_FD(1, 999), mov64_imm(0, 0), exit_insn()), -EBADF,
     "fd 999 is not pointing to valid bpf_map"},
    {"packet load", P(mov64_reg(6, 1), ld_abs(H, 0), exit_insn()), -EINVAL,
     "BPF_LD_ABS|IND instructions not allowed for this program type"},
    {"ALU opcode", P(mov64_imm(0, 0), raw(ALU64 | 0xe0 | K, 0, 0, 0, 0), exit_insn()), -EINVAL,
     "invalid BPF_ALU opcode e0"},
    {"JMP opcode", P(mov64_imm(0, 0), raw(JMP | 0xa0 | K, 0, 0, 0, 0), exit_insn()), -EINVAL,
     "invalid BPF_JMP opcode a0"},
    {"LD mode", P(raw(LD | MEM | W, 0, 0, 0, 0), exit_insn()), -EINVAL, "invalid BPF_LD mode"},
    {"class 6", P(raw(6, 0, 0, 0, 0), exit_insn()), -EINVAL, "unknown insn class 6"},
    {"context write", P(st(W, 1, 0, 1), mov64_imm(0, 0), exit_insn()), -EACCES,
     "invalid bpf_context access off=0 size=4"},
    {"partial pointer copy", P(raw(ALU | MOV | X, 0, 1, 0, 0), exit_insn()), -EACCES, "R1 partial copy of pointer"},
};

// Owns one map of each kind the placeholders stand for, and closes both at the end of the test.
// Creation may fail, so a test should check the descriptors before it relies on them.
struct fixture {
  int hash, event;
  fixture() : hash(map_create(BPF_MAP_TYPE_HASH, 4, 8, 4)), event(map_create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4, 4)) {}
  ~fixture() {
    close_fd(hash);
    close_fd(event);
  }
};

}  // namespace

SELFTEST(bpf_verifier, every_refusal_with_its_message) {
  fixture fx;
  ASSERT_TRUE(fx.hash >= 0 && fx.event >= 0);
  for (const reject_case &c : reject_cases) {
    // Runs without CAP_SYS_ADMIN because the pointer leak cases are refused only then;
    // leaks_pass_for_an_administrator shows the same programs accepted.
    int ret = verify_as(false, BPF_TEST_TYPE, c.prog, c.len, fx.hash, fx.event);
    bool logged = strstr(log_text, c.msg) != nullptr;
    // Prints the whole log on any mismatch, since neither the error number nor the loop's
    // expectation tells which case failed or what the verifier said instead.
    if (ret != c.err || !logged) printk("bpf_verifier: %s: %d\n%s\n", c.name, ret, log_text);
    EXPECT_EQ(ret, c.err);
    EXPECT_TRUE(logged);
  }
}

SELFTEST(bpf_verifier, leaks_pass_for_an_administrator) {
  insn leak[] = {mov64_reg(0, 1), exit_insn()};
  insn spill[] = {stx(DW, 10, 1, -8), st(W, 10, -8, 0), mov64_imm(0, 0), exit_insn()};
  insn arith[] = {alu64_imm(ADD, 1, 1), mov64_imm(0, 0), exit_insn()};
  EXPECT_EQ(verify_as(true, BPF_TEST_TYPE, leak, 2, -1, -1), 0);
  EXPECT_EQ(verify_as(true, BPF_TEST_TYPE, spill, 4, -1, -1), 0);
  EXPECT_EQ(verify_as(true, BPF_TEST_TYPE, arith, 3, -1, -1), 0);
  // A 64-bit shift by 32 is fine.
  insn sh[] = {mov64_imm(0, 1), alu64_imm(LSH, 0, 32), exit_insn()};
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, sh, 3, -1, -1), 0);
  // And so is the 32-bit arithmetic shift right that the interpreter lacks.
  insn arsh[] = {mov64_imm(0, 8), alu32_imm(ARSH, 0, 1), exit_insn()};
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, arsh, 3, -1, -1), 0);
}

SELFTEST(bpf_verifier, golden_logs) {
  // The path that falls through reaches the exit with r0 no longer a known constant. The branch
  // taken at 2 arrives there with r0 = 0, which that wider state covers, so the log ends in "safe"
  // and the exit is not walked again.
  insn p1[] = {mov64_imm(0, 0), ldx(W, 2, 1, 0), jmp_imm(JEQ, 2, 5, 1), alu64_imm(ADD, 0, 1), exit_insn()};
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, p1, 5, -1, -1), 0);
  EXPECT_STREQ(log_text,
               "0: (b7) r0 = 0\n"
               "1: (61) r2 = *(u32 *)(r1 +0)\n"
               "2: (15) if r2 == 0x5 goto pc+1\n"
               " R0=imm0 R1=ctx R2=inv R10=fp\n"
               "3: (07) r0 += 1\n"
               "4: (95) exit\n"
               "\nfrom 2 to 4: safe\n");
  fixture fx;
  // The map load fills slots 4 and 5, so the trace goes from 4 to 6. The state after the jump
  // shows what the null test teaches: r0 is a map value where it falls through and the constant 0
  // where it jumps. The spilled context pointer appears as fp-16=ctx on both paths.
  insn p2[] = {stx(DW, 10, 1, -16), st(W, 10, -4, 0), mov64_reg(2, 10), alu64_imm(ADD, 2, -4),
               VBPF_LD_MAP_FD(1, HASH_FD), call(1), jmp_imm(JEQ, 0, 0, 1), mov32_imm(0, 7), exit_insn()};
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, p2, 10, fx.hash, fx.event), 0);
  // The trace prints the low word of the map's address, known only at run time, so the expected
  // text has to be put together here. The reference is needed just until the address has been
  // formatted.
  bpf_map *map = bpf_map_get((u32)fx.hash);
  ASSERT_TRUE(!IS_ERR(map));
  static char want[1024];
  snprintf(want, sizeof(want),
           "0: (7b) *(u64 *)(r10 -16) = r1\n"
           "1: (62) *(u32 *)(r10 -4) = 0\n"
           "2: (bf) r2 = r10\n"
           "3: (07) r2 += -4\n"
           "4: (18) r1 = 0x%x\n"
           "6: (85) call 1\n"
           "7: (15) if r0 == 0x0 goto pc+1\n"
           " R0=map_value(ks=4,vs=8) R10=fp fp-16=ctx\n"
           "8: (b4) (u32) r0 = (u32) 7\n"
           "9: (95) exit\n"
           "\nfrom 7 to 9: R0=imm0 R10=fp fp-16=ctx\n"
           "9: (95) exit\n",
           (u32)(uintptr_t)map);
  bpf_map_put(map);
  EXPECT_STREQ(log_text, want);
}

// Thirty independent branches would be 2^30 paths without pruning.
SELFTEST(bpf_verifier, pruning_keeps_branches_cheap) {
  static insn p[2 + 30 * 2 + 2];
  u32 n = 0;
  p[n++] = ldx(W, 2, 1, 0);
  p[n++] = mov64_imm(3, 0);
  // Both arms meet at the next branch, one with r3 unchanged and one with r3 = 1. A walk that
  // arrives in a state already proven there stops, and that is what the "safe" lines in the log
  // record.
  for (int i = 0; i < 30; i++) {
    p[n++] = jmp_imm(JEQ, 2, i, 1);
    p[n++] = mov64_imm(3, 1);
  }
  p[n++] = mov64_imm(0, 0);
  p[n++] = exit_insn();
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, p, n, -1, -1), 0);
  EXPECT_TRUE(strstr(log_text, ": safe\n") != nullptr);
}

SELFTEST(bpf_verifier, budgets) {
  // A thousand pending branches and as many proven states, and a trace of
  // a megabyte: more than the smallest board has to spare.
  if ((unsigned long)global_page_state(NR_FREE_PAGES) < 2048) SELFTEST_SKIP("no room for a thousand states");
  // Twelve diamonds, each leaving a different pointer spilled in its own
  // slot: no state covers another, so the paths double at each; the long
  // arms reach the budget after few paths.
  constexpr int PAD = 40;
  static insn p[2 + 12 * (4 + PAD) + 2];
  u32 n = 0;
  p[n++] = ldx(W, 2, 1, 0);
  p[n++] = mov64_imm(0, 0);
  for (int i = 0; i < 12; i++) {
    // A taken jump passes the first spill, the padding and the ja, 2 + PAD instructions in all,
    // and lands on the other spill. One arm thus leaves the context pointer in the slot and the
    // other the frame pointer. Slots run from -8 down to -96, one for each diamond.
    p[n++] = jmp_imm(JEQ, 2, i, 2 + PAD);
    p[n++] = stx(DW, 10, 1, -8 * (i + 1));
    for (int j = 0; j < PAD; j++) p[n++] = mov64_imm(3, j);
    p[n++] = ja(1);
    p[n++] = stx(DW, 10, 10, -8 * (i + 1));
  }
  p[n++] = mov64_imm(0, 0);
  p[n++] = exit_insn();
  // The whole trace goes in the log, so that its last line is there.
  constexpr u32 BIG_LOG = 2 << 20;
  char *big = (char *)vmalloc(BIG_LOG);
  if (!big) SELFTEST_SKIP("no room for a long verifier log");
  log_ptr = big;
  log_cap = BIG_LOG;
  // The run stops at instruction 32769, one past a budget of 32768 walked instructions. The
  // program itself is far shorter; the budget counts each walk over the same instruction.
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, p, n, -1, -1), -E2BIG);
  EXPECT_TRUE(strstr(big, "BPF program is too large. Proccessed 32769 insn\n") != nullptr);
  // 1025 branches pending at once.
  static insn q[1 + 1025 + 2];
  n = 0;
  q[n++] = ldx(W, 2, 1, 0);
  // An offset of 0 sends both outcomes to the next instruction, yet each test still leaves a
  // branch to be walked later. All 1025 are waiting before the first path reaches the exit, which
  // is one more than 1024.
  for (int i = 0; i < 1025; i++) q[n++] = jmp_imm(JEQ, 2, i, 0);
  q[n++] = mov64_imm(0, 0);
  q[n++] = exit_insn();
  EXPECT_EQ(verify_as(false, BPF_TEST_TYPE, q, n, -1, -1), -EFAULT);
  EXPECT_TRUE(strstr(big, "BPF program is too complex\n") != nullptr);
  // The shared log pointer goes back before the buffer is freed; otherwise the next verify_as
  // would write its log into released memory.
  log_ptr = log_text;
  log_cap = sizeof(log_text);
  vfree(big);
}

SELFTEST(bpf_verifier, log_sizes) {
  insn lone[] = {exit_insn()};
  // Refused before any check: a lone exit would otherwise be -13.
  EXPECT_EQ(prog_load(BPF_TEST_TYPE, lone, 1, 127), -EINVAL);
  // The refusal comes before anything is logged, so the buffer is as empty as prog_load left it.
  EXPECT_EQ(log_text[0], 0);
  static insn p[200];
  for (int i = 0; i < 199; i++) p[i] = mov64_imm(0, i);
  p[199] = exit_insn();
  // The program is valid, but 200 lines of trace do not fit in 128 bytes, and a log that had to be
  // cut fails the load. What is kept is the beginning: 127 characters and the terminator, starting
  // with two lines of 15 characters each.
  EXPECT_EQ(prog_load(BPF_TEST_TYPE, p, 200, 128), -ENOSPC);
  EXPECT_EQ(strlen(log_text), 127u);
  EXPECT_EQ(memcmp(log_text, "0: (b7) r0 = 0\n1: (b7) r0 = 1\n", 30), 0);
}

// Reading `priority` becomes two loads: the program grows past its first
// page, and the jump across the access is corrected.
SELFTEST(bpf_verifier, context_rewrite_grows_the_program) {
  constexpr u32 N = 509;  // fills the first page exactly
  static insn p[N];
  u32 n = 0;
  p[n++] = ldx(W, 2, 1, 0);
  p[n++] = mov64_imm(0, 0);
  // When the first field is 0 this jumps over the two loads and the add to instruction 6. One of
  // those loads becomes two instructions, so the offset must grow from 3 to 4; left at 3 it would
  // land on the add.
  p[n++] = jmp_imm(JEQ, 2, 0, 3);
  p[n++] = ldx(W, 0, 1, 12);
  p[n++] = ldx(W, 3, 1, 4);
  p[n++] = alu64_reg(ADD, 0, 3);
  while (n < N - 3) p[n++] = mov64_imm(4, (int)n);
  p[n++] = stx(W, 1, 0, 4);
  p[n++] = alu64_imm(ADD, 0, 1);
  p[n++] = exit_insn();
  int fd = prog_load(BPF_TEST_TYPE, p, N, 0);
  if (fd < 0) printk("bpf_verifier: rewrite %d\n%s\n", fd, log_text);
  ASSERT_TRUE(fd >= 0);
  bpf_prog *prog = bpf_prog_get((u32)fd);
  ASSERT_TRUE(!IS_ERR(prog));
  // One extra instruction makes 510, which no longer fit in the first page, so the program now
  // takes two.
  EXPECT_EQ(prog->len, N + 1);
  EXPECT_EQ(prog->pages, 2u);
  EXPECT_EQ(prog->insnsi[2].off, 4);
  bpf_prog_put(prog);
  bpf_test_ctx ctx = {1, 2, 3, 40};
  // The loads fetch 40 and 2, the sum 42 is stored in mark, and r0 is raised to 43. With the first
  // field 0 the jump skips the loads, so r0 goes from 0 to 1.
  EXPECT_EQ(run_fd(fd, &ctx), 43u);
  EXPECT_EQ(ctx.mark, 42u);
  bpf_test_ctx zero = {0, 2, 3, 40};
  EXPECT_EQ(run_fd(fd, &zero), 1u);
  close_fd(fd);
}

SELFTEST(bpf_verifier, used_maps_stay_referenced) {
  int map = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 2);
  ASSERT_TRUE(map >= 0);
  insn p[] = {st(W, 10, -4, 1), mov64_reg(2, 10), alu64_imm(ADD, 2, -4), VBPF_LD_MAP_FD(1, map), call(1),
              jmp_imm(JEQ, 0, 0, 2), mov64_imm(1, 5), xadd(DW, 0, 1, 0), mov64_imm(0, 0), exit_insn()};
  int fd = prog_load(BPF_TEST_TYPE, p, 11);
  ASSERT_TRUE(fd >= 0);
  bpf_prog *prog = bpf_prog_get((u32)fd);
  ASSERT_TRUE(!IS_ERR(prog));
  ASSERT_TRUE(prog->aux->used_map_cnt == 1u);
  // This pointer is borrowed: it stays valid through the reference the program holds, not through
  // one of its own. It must not be used once the program has been released.
  bpf_map *m = prog->aux->used_maps[0];
  // The map load is a plain 64-bit constant of the map's address now.
  EXPECT_EQ(prog->insnsi[3].regs, 0x10);
  // The register byte 0x10 above means destination r1 and source 0, so the mark that made this a
  // descriptor load is gone. The immediate is now the low word of the address.
  EXPECT_EQ((u32)prog->insnsi[3].imm, (u32)(uintptr_t)m);
  // One reference belongs to the descriptor and one to the program. Closing the descriptor leaves
  // the program's, which keeps the map usable for the runs that follow.
  EXPECT_EQ(m->refcnt, 2);
  close_fd(map);
  EXPECT_EQ(m->refcnt, 1);
  bpf_test_ctx ctx = {};
  run_fd(fd, &ctx);
  run_fd(fd, &ctx);
  u32 key = 1;
  u64 v;
  {
    rcu_read_guard g;
    // The value is copied out while the read lock is held, since the pointer returned by the
    // lookup is protected only that long. Two runs adding 5 to entry 1 leave 10.
    memcpy(&v, m->ops->map_lookup_elem(m, &key), 8);
  }
  EXPECT_EQ(v, 10u);
  bpf_prog_put(prog);
  close_fd(fd);
}

SELFTEST(bpf_interp, tail_calls) {
  int array = map_create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 4);
  ASSERT_TRUE(array >= 0);
  // mark += 1, then tail-call slot r3.
  auto counter = [&](int slot, insn *p) {
    // The two instructions after the call run only if the tail call does not happen, since a
    // successful one does not come back. The mark in the context therefore counts the programs
    // that were started.
    insn q[] = {ldx(W, 2, 1, 4), alu64_imm(ADD, 2, 1), stx(W, 1, 2, 4), VBPF_LD_MAP_FD(2, array),
                mov64_imm(3, slot), call(12), mov64_imm(0, 0), exit_insn()};
    memcpy(p, q, sizeof(q));
  };
  static insn self[9], past[9], empty[9];
  // With itself in slot 0, the first program goes on until the limit on tail calls ends the chain.
  // Slot 4 is outside the 4-entry array and slot 1 is inside but empty; both fall through after a
  // single run.
  counter(0, self);
  counter(4, past);
  counter(1, empty);
  int fself = prog_load(BPF_TEST_TYPE, self, 9), fpast = prog_load(BPF_TEST_TYPE, past, 9),
      fempty = prog_load(BPF_TEST_TYPE, empty, 9);
  ASSERT_TRUE(fself >= 0 && fpast >= 0 && fempty >= 0);
  EXPECT_EQ(map_update(array, 0, (u32)fself), 0);
  bpf_test_ctx ctx = {};
  run_fd(fself, &ctx);
  EXPECT_EQ(ctx.mark, 34u);  // the first run and 33 tail calls
  ctx = {};
  run_fd(fpast, &ctx);
  EXPECT_EQ(ctx.mark, 1u);
  ctx = {};
  run_fd(fempty, &ctx);
  EXPECT_EQ(ctx.mark, 1u);
  // A program of the other type cannot join the array.
  insn flat[] = {mov64_imm(0, 0), exit_insn()};
  int fflat = prog_load(BPF_TEST_TYPE_FLAT, flat, 2);
  ASSERT_TRUE(fflat >= 0);
  EXPECT_EQ(map_update(array, 1, (u32)fflat), -EINVAL);
  // Nor can it be loaded to tail-call through the array.
  insn flat_user[] = {VBPF_LD_MAP_FD(2, array), mov64_imm(3, 0), call(12), mov64_imm(0, 0), exit_insn()};
  EXPECT_EQ(prog_load(BPF_TEST_TYPE_FLAT, flat_user, 6), -EINVAL);
  // The array refers to itself through its program: closing the
  // descriptors empties it, which breaks the cycle.
  close_fd(fflat);
  close_fd(fself);
  close_fd(fpast);
  close_fd(fempty);
  close_fd(array);

  // Registers and stack carry over into the program in the slot.
  int raw_array = map_create(BPF_MAP_TYPE_PROG_ARRAY, 4, 4, 2);
  ASSERT_TRUE(raw_array >= 0);
  bpf_map *m = bpf_map_get((u32)raw_array);
  ASSERT_TRUE(!IS_ERR(m));
  // This program is placed in the array slot directly, without verification or a descriptor, so
  // the interpreter's handling of the tail call is tested alone.
  bpf_prog *second = bpf_prog_alloc(bpf_prog_size(5), 0);
  ASSERT_TRUE(second != nullptr);
  insn s[] = {mov64_reg(0, 6), ldx(DW, 1, 10, -8), alu64_reg(ADD, 0, 1), alu64_reg(ADD, 0, 7), exit_insn()};
  memcpy(second->insnsi, s, sizeof(s));
  // No loader is there to turn helper 12 into a tail call, so the interpreter's own opcode 0x8d is
  // written out, with the map's address in r2 and the index in r3. The second program adds r6 = 7,
  // the stack value 9 and r7 = 100 to 116; a frame or registers set up anew would break the sum.
  insn first[] = {mov64_imm(6, 7), st(DW, 10, -8, 9), mov64_imm(7, 100), VBPF_LD_IMM64(2, (u32)(uintptr_t)m),
                  mov64_imm(3, 1), raw(0x8d, 0, 0, 0, 0), mov64_imm(0, 0), exit_insn()};
  ((bpf_prog **)container_of(m, bpf_array_map, map)->value)[1] = second;
  EXPECT_EQ(run_raw(first), 116u);
  ((bpf_prog **)container_of(m, bpf_array_map, map)->value)[1] = nullptr;
  // The slot was cleared beforehand, so that the map does not still point at this program when its
  // own last reference is dropped below.
  __bpf_prog_free(second);
  bpf_map_put(m);
  close_fd(raw_array);
}

// Helper 7's generator is seeded at the first load of a program calling
// it, and only then: a later load leaves its state where the runs left it.
SELFTEST(bpf_syscall, random_state_seeded_once) {
  insn p[] = {call(7), mov64_reg(6, 0), call(7), alu64_reg(XOR, 0, 6), exit_insn()};
  int a = prog_load(BPF_TEST_TYPE, p, 5);
  ASSERT_TRUE(a >= 0);
  prandom_state zero = {};
  // The load alone must have seeded the generator, as nothing has run yet at this point.
  EXPECT_TRUE(memcmp(&bpf_user_rnd_state, &zero, sizeof(zero)) != 0);
  bpf_test_ctx ctx = {};
  EXPECT_NE(run_fd(a, &ctx), 0u);  // two draws differ
  // The draws above moved the state on. If the second load seeded it again, the comparison with
  // this copy would differ.
  prandom_state after_runs = bpf_user_rnd_state;
  int b = prog_load(BPF_TEST_TYPE, p, 5);
  ASSERT_TRUE(b >= 0);
  EXPECT_EQ(memcmp(&bpf_user_rnd_state, &after_runs, sizeof(after_runs)), 0);
  close_fd(a);
  close_fd(b);
}

SELFTEST(bpf_syscall, program_references) {
  insn p[] = {mov64_imm(0, 0), exit_insn()};
  int fd = prog_load(BPF_TEST_TYPE, p, 2);
  int map = map_create(BPF_MAP_TYPE_ARRAY, 4, 4, 1);
  ASSERT_TRUE(fd >= 0 && map >= 0);
  EXPECT_EQ(PTR_ERR(bpf_prog_get(1000)), -EBADF);
  // The descriptor is open but belongs to a map, so the error differs from that for a number which
  // is not open at all.
  EXPECT_EQ(PTR_ERR(bpf_prog_get((u32)map)), -EINVAL);
  bpf_prog *prog = bpf_prog_get((u32)fd);
  ASSERT_TRUE(!IS_ERR(prog));
  int saved = prog->aux->refcnt;
  // The count is set to its limit by hand to make the next lookup refuse. It has to be put back
  // before bpf_prog_put, or the real references would no longer add up and the program would not
  // be freed.
  prog->aux->refcnt = (int)BPF_MAX_REFCNT;
  EXPECT_EQ(PTR_ERR(bpf_prog_get((u32)fd)), -EBUSY);
  prog->aux->refcnt = saved;
  bpf_prog_put(prog);
  close_fd(fd);
  close_fd(map);
}

// Emulated instructions of one run of a 64-instruction straight-line
// program: 64- and 32-bit arithmetic, stack traffic, untaken branches.
SELFTEST(bpf_bench, bpf_run_64) {
  static insn p[64];
  u32 n = 0;
  p[n++] = mov64_imm(0, 1);
  p[n++] = mov64_imm(2, 3);
  p[n++] = mov32_imm(3, 5);
  // Filling starts at n = 3, so the first store to the stack slot, at 4, comes before the first
  // load from it, at 5. The loop stops at 63 to leave the last slot for the exit.
  while (n < 63) {
    switch (n % 8) {
    case 0: p[n++] = alu64_imm(ADD, 0, 7); break;
    case 1: p[n++] = alu64_reg(XOR, 2, 0); break;
    case 2: p[n++] = alu32_imm(SUB, 3, 1); break;
    case 3: p[n++] = alu32_reg(ADD, 3, 2); break;
    case 4: p[n++] = stx(DW, 10, 2, -8); break;
    case 5: p[n++] = ldx(DW, 4, 10, -8); break;
    // With offset 0 the next instruction follows whichever way the test goes, so the path stays
    // straight and all 64 instructions run.
    case 6: p[n++] = jmp_imm(JEQ, 4, -1, 0); break;
    case 7: p[n++] = alu64_imm(LSH, 0, 1); break;
    }
  }
  p[n++] = exit_insn();
  constexpr u32 N = 256;
  u32 ticks;
  {
    // Interrupts stay masked while the counter runs, so that no handler is counted as part of the
    // interpreter's work.
    irq_save_guard g;
    selftest_bench_begin();
    u32 start = read_c0_count();
    // Calls the interpreter directly and not through run_raw, which would add the cost of the RCU
    // guard to each round.
    for (u32 i = 0; i < N; i++) (void)__bpf_prog_run(nullptr, (const bpf_insn *)p);
    ticks = read_c0_count() - start;
    selftest_bench_end();
  }
  // The counter is taken to advance once for every two instructions, hence the factor of 2: 12800
  // ticks over 256 runs would print 100. The product is 32 bits wide, so ticks must stay below
  // 2^31.
  printk("bpf_run_64 %u instructions\n", ticks * 2 / N);
}
