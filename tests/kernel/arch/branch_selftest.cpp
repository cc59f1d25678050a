// The branch decoder for delay-slot returns: every branch kind, taken and
// not taken, linking, likely and illegal forms, as the processor executes
// them.
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/selftest.h>
#include <mips/branch.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>
#include <mips/traps.h>

namespace {

// Each instruction under test is treated as if it sat at this address. With the default offset of
// 0x10 words, a taken branch lands at EPC + 4 + 0x40 = 0x00400144. One that is not taken resumes
// behind its delay slot at 0x00400108, the same address that a linking form stores.
constexpr u32 EPC = 0x00400100;
constexpr u32 TAKEN = EPC + 4 + (0x10 << 2);
constexpr u32 NOT_TAKEN = EPC + 8;
constexpr u32 LINK = EPC + 8;
constexpr u32 JUMP_TO = 0x00402000;

// These are register numbers, not values; frame_init supplies the contents. ZERO is register 9
// holding 0, so it is distinct from $0.
enum : unsigned { NEG = 8, ZERO = 9, POS = 10, POS2 = 11, TARGET = 12, RD = 13 };

// The mask keeps an offset out of the rt field, so 0xfffe means -2 words, or -8 bytes. For
// example, itype(0x04, POS, POS2) is 0x114b0010.
constexpr u32 itype(u32 op, u32 rs, u32 rt, u32 off = 0x10) { return op << 26 | rs << 21 | rt << 16 | (off & 0xffff); }
constexpr u32 regimm(u32 rs, u32 code) { return itype(1, rs, code); }
constexpr u32 jr(u32 rs) { return rs << 21 | 8; }
constexpr u32 jalr(u32 rd, u32 rs) { return rs << 21 | rd << 11 | 9; }
// The condition code goes in at bit 18, with the likely and branch-on-true flags just below it:
// bc1(3, true, false) gives 0x450e0010.
constexpr u32 bc1(u32 cc, bool likely, bool t) {
  return 0x11u << 26 | 8u << 21 | cc << 18 | (likely ? 1u << 17 : 0) | (t ? 1u << 16 : 0) | 0x10;
}

struct branch_case {
  const char *what;
  u32 insn;
  u32 epc;
  // In the table this is 1 for a likely branch that is taken, and 0 for a likely branch that is
  // not taken as well as for the ordinary forms.
  int ret;
  int link_reg;  // -1: none
  u32 link;
};

// Rebuilds the whole frame, because a decoded case overwrites the EPC and perhaps a link register.
// POS and POS2 hold equal values so that beq can be taken, and 0x1111 in register 31 is a marker
// that no expected link address equals.
void frame_init(trap_frame &f) {
  f = trap_frame{};
  f.cp0_epc = EPC;
  f.cp0_cause = CAUSEF_BD;
  f.regs[NEG] = 0xffffffffu;
  f.regs[ZERO] = 0;
  f.regs[POS] = 5;
  f.regs[POS2] = 5;
  f.regs[TARGET] = JUMP_TO;
  f.regs[31] = 0x1111;
}

int last_signal;
void record_signal(int sig, int, u32) { last_signal = sig; }

// Routes signals into last_signal for one scope and puts the previous hook back on every way out,
// including an early return. It has to be a named object, since a temporary would restore the hook
// at once.
struct [[nodiscard]] signal_recorder {
  void (*old)(int, int, u32);
  signal_recorder() : old(mips_signal_hook) {
    last_signal = 0;
    mips_signal_hook = record_signal;
  }
  ~signal_recorder() { mips_signal_hook = old; }
};

// Each case gets a fresh frame, so the order of the table does not matter. Cases without a link
// register must leave the marker in register 31 alone. The failure count is compared before and
// after, so that only a failing case prints its name.
void run_cases(selftest_ctx *__st, const branch_case *cases, unsigned n) {
  for (unsigned i = 0; i < n; i++) {
    const branch_case &c = cases[i];
    trap_frame f;
    frame_init(f);
    int before = __st->failures;
    EXPECT_EQ(__compute_return_epc_for_insn(&f, c.insn), c.ret);
    EXPECT_EQ(f.cp0_epc, c.epc);
    if (c.link_reg >= 0) EXPECT_EQ(f.regs[c.link_reg], c.link);
    else EXPECT_EQ(f.regs[31], 0x1111u);
    if (__st->failures != before) printk("# case %s\n", c.what);
  }
}

}  // namespace

SELFTEST(branch, every_kind) {
  // Linking forms store the return address even when the branch is not taken, as bltzal $0 shows:
  // 0 < 0 is false, yet register 31 becomes 0x00400108. Where jalr uses one register for both
  // roles, the target must be read before the link is written, or the EPC would become 0x00400108
  // instead of 0x00402000.
  const branch_case cases[] = {
      {"jr", jr(TARGET), JUMP_TO, 0, -1, 0},
      {"jalr", jalr(RD, TARGET), JUMP_TO, 0, RD, LINK},
      {"jalr linking its own target", jalr(TARGET, TARGET), JUMP_TO, 0, TARGET, LINK},
      {"bltz taken", regimm(NEG, 0x00), TAKEN, 0, -1, 0},
      {"bltz not taken", regimm(ZERO, 0x00), NOT_TAKEN, 0, -1, 0},
      {"bltzl taken", regimm(NEG, 0x02), TAKEN, 1, -1, 0},
      {"bltzl not taken", regimm(ZERO, 0x02), NOT_TAKEN, 0, -1, 0},
      {"bgez taken", regimm(ZERO, 0x01), TAKEN, 0, -1, 0},
      {"bgez not taken", regimm(NEG, 0x01), NOT_TAKEN, 0, -1, 0},
      {"bgezl taken", regimm(POS, 0x03), TAKEN, 1, -1, 0},
      {"bltzal taken", regimm(NEG, 0x10), TAKEN, 0, 31, LINK},
      {"bltzal $0 (never taken)", regimm(0, 0x10), NOT_TAKEN, 0, 31, LINK},
      {"bgezal $0 (always taken)", regimm(0, 0x11), TAKEN, 0, 31, LINK},
      {"bgezal not taken", regimm(NEG, 0x11), NOT_TAKEN, 0, 31, LINK},
      {"bltzall taken", regimm(NEG, 0x12), TAKEN, 1, 31, LINK},
      {"bgezall not taken", regimm(NEG, 0x13), NOT_TAKEN, 0, 31, LINK},
      {"j", 0x02u << 26 | 0x123456, 0x0048d158, 0, -1, 0},
      {"jal", 0x03u << 26 | 0x123456, 0x0048d158, 0, 31, LINK},
      {"jalx", 0x1du << 26 | 0x123456, 0x0048d159, 0, 31, LINK},
      {"beq taken", itype(0x04, POS, POS2), TAKEN, 0, -1, 0},
      {"beq not taken", itype(0x04, POS, ZERO), NOT_TAKEN, 0, -1, 0},
      {"beql taken", itype(0x14, POS, POS2), TAKEN, 1, -1, 0},
      {"beql not taken", itype(0x14, POS, ZERO), NOT_TAKEN, 0, -1, 0},
      {"bne taken", itype(0x05, POS, ZERO), TAKEN, 0, -1, 0},
      {"bnel not taken", itype(0x15, POS, POS2), NOT_TAKEN, 0, -1, 0},
      {"blez taken", itype(0x06, ZERO, 0), TAKEN, 0, -1, 0},
      {"blez not taken", itype(0x06, POS, 0), NOT_TAKEN, 0, -1, 0},
      {"blezl taken", itype(0x16, NEG, 0), TAKEN, 1, -1, 0},
      {"bgtz taken", itype(0x07, POS, 0), TAKEN, 0, -1, 0},
      {"bgtz not taken", itype(0x07, ZERO, 0), NOT_TAKEN, 0, -1, 0},
      {"bgtzl taken", itype(0x17, POS, 0), TAKEN, 1, -1, 0},
      {"backwards", itype(0x04, 0, 0, 0xfffe), EPC + 4 - 8, 0, -1, 0},
      // Condition codes read from the FP status word, all clear.
      {"bc1f taken", bc1(0, false, false), TAKEN, 0, -1, 0},
      {"bc1t not taken", bc1(0, false, true), NOT_TAKEN, 0, -1, 0},
      {"bc1fl cc 3 taken", bc1(3, true, false), TAKEN, 1, -1, 0},
      {"bc1tl not taken", bc1(0, true, true), NOT_TAKEN, 0, -1, 0},
      // Release-6 compact branches are illegal on this release-2 CPU.
      {"opcode 8", itype(0x08, POS, ZERO), EPC, BRANCH_ILLEGAL, -1, 0},
      {"opcode 0x32", 0x32u << 26 | 0x10, EPC, BRANCH_ILLEGAL, -1, 0},
      {"opcode 0x3e", 0x3eu << 26 | POS << 21 | 0x10, EPC, BRANCH_ILLEGAL, -1, 0},
      {"bc1eqz", 0x11u << 26 | 9u << 21 | 0x10, EPC, BRANCH_ILLEGAL, -1, 0},
      // Not branches: nothing changes.
      {"addiu", itype(0x09, POS, POS2), EPC, 0, -1, 0},
      {"addu", POS << 21 | POS2 << 16 | RD << 11 | 0x21, EPC, 0, -1, 0},
      {"tgei", regimm(POS, 0x08), EPC, 0, -1, 0},
  };
  // The rows that expect BRANCH_ILLEGAL hold only before release 6, which gives those encodings a
  // meaning.
  ASSERT_TRUE((cpu_data.isa_flags & MIPS_CPU_ISA_R6) == 0);
  run_cases(__st, cases, ARRAY_SIZE(cases));
}

SELFTEST(branch, bposge32) {
  trap_frame f;
  // Without the DSP extension the decoder has no position field to test, so it must report SIGBUS
  // through the hook instead of choosing a target.
  if (!(cpu_data.ase_flags & MIPS_ASE_DSP)) {
    signal_recorder rec;
    frame_init(f);
    EXPECT_EQ(__compute_return_epc_for_insn(&f, regimm(0, 0x1c)), BRANCH_SIGNALLED);
    EXPECT_EQ(last_signal, SIGBUS);
    return;
  }
  u32 saved;
  // The test changes live processor state, so the DSP control fields are read here and written
  // back after the loop.
  __asm__ __volatile__(".set push\n\t.set dsp\n\trddsp %0, 0x3f\n\t.set pop" : "=r"(saved));
  // The branch is taken from position 32 upwards, so 31 and 32 pin both sides of the limit.
  const struct {
    u32 pos, epc;
  } cases[] = {{32, TAKEN}, {31, NOT_TAKEN}, {40, TAKEN}, {0, NOT_TAKEN}};
  for (auto &c : cases) {
    // Mask 0x01 writes the position field alone and leaves the other DSP control fields as they
    // were.
    __asm__ __volatile__(".set push\n\t.set dsp\n\twrdsp %0, 0x01\n\t.set pop" : : "r"(c.pos));
    frame_init(f);
    EXPECT_EQ(__compute_return_epc_for_insn(&f, regimm(0, 0x1c)), 0);
    EXPECT_EQ(f.cp0_epc, c.epc);
  }
  __asm__ __volatile__(".set push\n\t.set dsp\n\twrdsp %0, 0x3f\n\t.set pop" : : "r"(saved));
}

namespace {
// The branch target, 16 bytes from the start, lies beyond this array. That does no harm, because
// the words are only read and decoded, never executed.
alignas(4) u32 code_words[2] = {0x10000003u /* beq $0, $0, +3 */, 0};
alignas(4) u16 mips16_code[4];
}  // namespace

SELFTEST(branch, fetch_and_return_address) {
  signal_recorder rec;
  trap_frame f{};
  // Outside a delay slot the next instruction, inside one the branch.
  f.cp0_epc = (u32)(uintptr_t)code_words;
  EXPECT_EQ(mips_compute_return_epc(&f), 0);
  EXPECT_EQ(f.cp0_epc, (u32)(uintptr_t)code_words + 4);
  f.cp0_epc = (u32)(uintptr_t)code_words;
  f.cp0_cause = CAUSEF_BD;
  EXPECT_EQ(mips_compute_return_epc(&f), 0);
  EXPECT_EQ(f.cp0_epc, (u32)(uintptr_t)code_words + 4 + 12);
  // The two good addresses must not have raised a signal, so the SIGBUS expected below can only
  // come from the misaligned one.
  EXPECT_EQ(last_signal, 0);
  // An EPC that is not a multiple of 4 (and not MIPS16) is refused.
  f.cp0_epc = 0x00400002;
  EXPECT_EQ(mips_compute_return_epc(&f), BRANCH_SIGNALLED);
  EXPECT_EQ(last_signal, SIGBUS);
}

SELFTEST(branch, mips16) {
  trap_frame f{};
  u32 base = (u32)(uintptr_t)mips16_code;
  f.regs[31] = 0x00500001;
  f.regs[17] = 0x00600000;
  // Bit 0 of an address selects MIPS16 mode. The jal row scatters its target over both halfwords,
  // giving 0x01040101 in the low 28 bits, while jalx leaves bit 0 clear to switch modes. Return
  // addresses skip the jump and its 2-byte delay slot: 2 + 2 for jalr, 4 + 2 for jal, but just 2
  // for jalrc, which has no slot.
  const struct {
    const char *what;
    u16 first, second;
    u32 epc, ra;
  } cases[] = {
      {"jr ra", 0xe820, 0, 0x00500001, 0x00500001},
      {"jalr s1", 0xe940, 0, 0x00600000, (base | 1) + 4},
      {"jalrc s1", 0xe9c0, 0, 0x00600000, (base | 1) + 2},
      {"jal", 0x1800 | (1u << 5) | 2u, 0x0040, ((base + 4) & 0xf0000000u) | (2u << 23) | (1u << 18) | (0x40u << 2) | 1,
       (base | 1) + 6},
      {"jalx", 0x1c00, 0x0010, ((base + 4) & 0xf0000000u) | (0x10u << 2), (base | 1) + 6},
      {"extend", 0xf000, 0, (base | 1) + 4, 0x00500001},
      {"other", 0x6a01, 0, (base | 1) + 2, 0x00500001},
  };
  for (auto &c : cases) {
    mips16_code[0] = c.first;
    mips16_code[1] = c.second;
    f.cp0_epc = base | 1;
    // The linking rows overwrite register 31, while jr ra jumps through it, so it is reset for
    // each case.
    f.regs[31] = 0x00500001;
    int before = __st->failures;
    EXPECT_EQ(mips_mips16_compute_return_epc(&f), 0);
    EXPECT_EQ(f.cp0_epc, c.epc);
    EXPECT_EQ(f.regs[31], c.ra);
    if (__st->failures != before) printk("# case %s\n", c.what);
  }
  // The delay slot follows a 32-bit jump 4 bytes on, anything else 2.
  mips16_code[0] = 0x1800;
  // The loop left the EPC behind its last instruction. Both checks below use this one value, so
  // the first call must not move it.
  f.cp0_epc = base | 1;
  EXPECT_EQ(mips_isa_exception_epc(&f), (base | 1) + 4);
  mips16_code[0] = 0xe820;
  EXPECT_EQ(mips_isa_exception_epc(&f), (base | 1) + 2);
}
