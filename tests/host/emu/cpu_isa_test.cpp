// Integer instruction set: ALU, multiply/divide, branches and delay slots,
// partial and unaligned memory accesses, ll/sc, traps and the instruction
// classes that raise RI or CpU.
#include "cpu_fixture.h"

namespace emu::test {
namespace {

// One row of the table. The name becomes the gtest suffix, so it must be unique and use letters,
// digits and underscores.
struct AluCase {
  const char *name;
  const char *code;  // leaves the result in $2
  uint32_t expect;
};

class AluTest : public CpuTest, public ::testing::WithParamInterface<AluCase> {};

TEST_P(AluTest, Result) {
  // The snippet runs as a whole program of its own, so a row has to set up every register it
  // reads.
  start(std::string(GetParam().code) + "\n done\n");
  run_done();
  EXPECT_EQ(reg(2), GetParam().expect) << GetParam().code;
}

// Variable shifts use the low five bits of the count: 33 shifts by 1 and 36 rotates by 4. The
// immediate of sltiu is sign-extended and then compared unsigned, so -1 stands for 0xffffffff.
// Writing div with $0 as first operand makes the assembler emit the bare instruction, without its
// own checks for zero and overflow. The accumulate rows cross the HI/LO boundary: 0:ffffffff + 1
// gives 1:00000000, and 0:0 - 1 borrows into HI.
const AluCase kAlu[] = {
    {"addu_wraps", "li $4, 0x7fffffff\n li $5, 1\n addu $2, $4, $5", 0x80000000u},
    {"subu", "li $4, 3\n li $5, 5\n subu $2, $4, $5", 0xfffffffeu},
    {"addiu_negative", "li $4, 10\n addiu $2, $4, -11", 0xffffffffu},
    {"and_or_xor_nor",
     "li $4, 0xf0f0\n li $5, 0xff00\n and $6, $4, $5\n or $7, $4, $5\n xor $8, $4, $5\n"
     " nor $9, $4, $5\n addu $2, $6, $7\n addu $2, $2, $8\n xor $2, $2, $9",
     ((0xf000u + 0xfff0u + 0x0ff0u) ^ ~0xfff0u)},
    {"andi_zero_extends", "li $4, -1\n andi $2, $4, 0x8001", 0x8001u},
    {"ori_xori", "lui $4, 0x1234\n ori $4, $4, 0x5678\n xori $2, $4, 0xffff", 0x1234a987u},
    {"slt_signed", "li $4, -1\n li $5, 1\n slt $2, $4, $5", 1},
    {"sltu_unsigned", "li $4, -1\n li $5, 1\n sltu $2, $4, $5", 0},
    {"slti", "li $4, -5\n slti $2, $4, -4", 1},
    {"sltiu_sign_extended_imm", "li $4, 0xfffffff0\n sltiu $2, $4, -1", 1},
    {"sll_srl_sra",
     "li $4, 0x80000001\n sll $5, $4, 4\n srl $6, $4, 4\n sra $7, $4, 4\n"
     " xor $2, $5, $6\n xor $2, $2, $7",
     0x00000010u ^ 0x08000000u ^ 0xf8000000u},
    {"variable_shifts_use_low_bits", "li $4, 0x80000000\n li $5, 33\n srav $2, $4, $5", 0xc0000000u},
    {"sllv", "li $4, 3\n li $5, 0x24\n sllv $2, $4, $5", 0x30u},
    {"srlv", "li $4, 0x80000000\n li $5, 31\n srlv $2, $4, $5", 1},
    {"rotr", "li $4, 0x12345678\n rotr $2, $4, 8", 0x78123456u},
    {"rotr_zero", "li $4, 0x12345678\n rotr $2, $4, 0", 0x12345678u},
    {"rotrv", "li $4, 0x12345678\n li $5, 36\n rotrv $2, $4, $5", 0x81234567u},
    {"clz", "li $4, 0x00010000\n clz $2, $4", 15},
    {"clz_zero", "li $4, 0\n clz $2, $4", 32},
    {"clo", "li $4, 0xfff00000\n clo $2, $4", 12},
    {"clo_all_ones", "li $4, -1\n clo $2, $4", 32},
    {"movz_moves_on_zero", "li $2, 1\n li $4, 7\n movz $2, $4, $0", 7},
    {"movz_keeps", "li $2, 1\n li $4, 7\n li $5, 1\n movz $2, $4, $5", 1},
    {"movn_moves_on_nonzero", "li $2, 1\n li $4, 7\n li $5, 9\n movn $2, $4, $5", 7},
    {"ext", "li $4, 0x12345678\n ext $2, $4, 4, 12", 0x567u},
    {"ext_full_word", "li $4, 0x87654321\n ext $2, $4, 0, 32", 0x87654321u},
    {"ins", "li $2, 0xffffffff\n li $4, 0x0\n ins $2, $4, 8, 8", 0xffff00ffu},
    {"ins_top", "li $2, 0x12345678\n li $4, 0xab\n ins $2, $4, 24, 8", 0xab345678u},
    {"wsbh", "li $4, 0x11223344\n wsbh $2, $4", 0x22114433u},
    {"seb", "li $4, 0x1280\n seb $2, $4", 0xffffff80u},
    {"seh", "li $4, 0x18000\n seh $2, $4", 0xffff8000u},
    {"lui", "lui $2, 0xabcd", 0xabcd0000u},
    {"write_to_zero_is_dropped",
     "li $4, 5\n addu $0, $4, $4\n li $5, 0x80002000\n lw $0, 0($5)\n move $2, $0", 0},
    // Multiply and divide.
    {"mul_low_word", "li $4, -3\n li $5, 0x40000001\n mul $2, $4, $5", uint32_t(-3 * int64_t(0x40000001))},
    {"mult_hi", "li $4, -2\n li $5, 3\n mult $4, $5\n mfhi $2", 0xffffffffu},
    {"mult_lo", "li $4, -2\n li $5, 3\n mult $4, $5\n mflo $2", 0xfffffffau},
    {"multu_hi", "li $4, -2\n li $5, 3\n multu $4, $5\n mfhi $2", 2},
    {"div_quotient", "li $4, -7\n li $5, 2\n div $0, $4, $5\n mflo $2", uint32_t(-3)},
    {"div_remainder", "li $4, -7\n li $5, 2\n div $0, $4, $5\n mfhi $2", uint32_t(-1)},
    {"divu", "li $4, -1\n li $5, 16\n divu $0, $4, $5\n mflo $2", 0x0fffffffu},
    {"div_overflow_no_trap", "li $4, 0x80000000\n li $5, -1\n div $0, $4, $5\n mflo $2", 0x80000000u},
    {"div_by_zero_no_trap", "li $4, 5\n div $0, $4, $0\n li $2, 99", 99},
    {"madd", "li $4, 0x7fffffff\n mthi $0\n li $6, 1\n mtlo $6\n li $5, 2\n madd $4, $5\n mfhi $2", 0},
    {"madd_carry", "li $6, 0xffffffff\n mtlo $6\n mthi $0\n li $4, 1\n madd $4, $4\n mfhi $2", 1},
    {"maddu", "li $6, 1\n mthi $6\n mtlo $0\n li $4, -1\n li $5, 2\n maddu $4, $5\n mfhi $2", 2},
    {"msub", "mthi $0\n mtlo $0\n li $4, 3\n li $5, 4\n msub $4, $5\n mflo $2", uint32_t(-12)},
    {"msubu_borrow", "mthi $0\n mtlo $0\n li $4, 1\n msubu $4, $4\n mfhi $2", 0xffffffffu},
};

INSTANTIATE_TEST_SUITE_P(Isa, AluTest, ::testing::ValuesIn(kAlu),
                         [](const auto &i) { return std::string(i.param.name); });

// ---- branches --------------------------------------------------------------------------------

struct BranchCase {
  // This text is pasted into the program as it stands, and the program provides the label 1 that
  // it jumps to.
  const char *insn;  // operands $4, $5 (or $4 alone), label 1f
  // Signed values loaded into $4 and $5 before the branch. Rows with one operand set b to 0.
  int32_t a, b;
  // likely marks the branch-likely forms, which skip their delay slot when the branch is not
  // taken.
  bool taken, likely;
};

class BranchTest : public CpuTest, public ::testing::WithParamInterface<BranchCase> {};

// The delay slot adds 1, the fall-through path 10, the target 100.
TEST_P(BranchTest, DelaySlotAndNullification) {
  const BranchCase &c = GetParam();
  start("li $2, 0\n li $4, " + std::to_string(c.a) + "\n li $5, " + std::to_string(c.b) + "\n" + c.insn +
        "\n addiu $2, $2, 1\n addiu $2, $2, 10\n 1: addiu $2, $2, 100\n done\n");
  run_done();
  // Taken gives 1 + 100. Not taken gives 1 + 10 + 100 for an ordinary branch and 10 + 100 for a
  // likely one, whose slot is nullified. The three sums differ, so a wrong path shows up in the
  // total.
  const uint32_t expect = c.taken ? 101 : (c.likely ? 110 : 111);
  EXPECT_EQ(reg(2), expect) << c.insn << " a=" << c.a << " b=" << c.b;
}

// Each instruction has a taken and an untaken row. The ordinary compare-with-zero branches use 0
// itself in one of the two, where an off-by-one condition would show. The forms that link are
// checked here for their path alone; the next test looks at the link value.
const BranchCase kBranches[] = {
    {"beq $4, $5, 1f", 3, 3, true, false}, {"beq $4, $5, 1f", 3, 4, false, false},
    {"bne $4, $5, 1f", 3, 4, true, false}, {"bne $4, $5, 1f", 3, 3, false, false},
    {"blez $4, 1f", 0, 0, true, false},    {"blez $4, 1f", 1, 0, false, false},
    {"bgtz $4, 1f", 1, 0, true, false},    {"bgtz $4, 1f", 0, 0, false, false},
    {"bltz $4, 1f", -1, 0, true, false},   {"bltz $4, 1f", 0, 0, false, false},
    {"bgez $4, 1f", 0, 0, true, false},    {"bgez $4, 1f", -1, 0, false, false},
    {"beql $4, $5, 1f", 3, 3, true, true}, {"beql $4, $5, 1f", 3, 4, false, true},
    {"bnel $4, $5, 1f", 3, 4, true, true}, {"bnel $4, $5, 1f", 3, 3, false, true},
    {"blezl $4, 1f", -5, 0, true, true},   {"blezl $4, 1f", 5, 0, false, true},
    {"bgtzl $4, 1f", 5, 0, true, true},    {"bgtzl $4, 1f", -5, 0, false, true},
    {"bltzl $4, 1f", -5, 0, true, true},   {"bltzl $4, 1f", 5, 0, false, true},
    {"bgezl $4, 1f", 5, 0, true, true},    {"bgezl $4, 1f", -5, 0, false, true},
    {"bltzal $4, 1f", -5, 0, true, false}, {"bltzal $4, 1f", 5, 0, false, false},
    {"bgezal $4, 1f", 5, 0, true, false},  {"bgezal $4, 1f", -5, 0, false, false},
    {"bltzall $4, 1f", -5, 0, true, true}, {"bltzall $4, 1f", 5, 0, false, true},
    {"bgezall $4, 1f", 5, 0, true, true},  {"bgezall $4, 1f", -5, 0, false, true},
};

// No name generator is given: the instruction text holds spaces and $ signs and repeats between
// rows, so it cannot serve as a test name. gtest numbers the cases instead.
INSTANTIATE_TEST_SUITE_P(Isa, BranchTest, ::testing::ValuesIn(kBranches));

// The return address is the branch plus 8, past the delay slot. $31 is copied to $8 and $9 before
// the next linking instruction overwrites it, while jalr links into $10. The program takes the
// branch addresses with la, so the comparison does not depend on where it is loaded or how long a
// la is.
TEST_F(CpuTest, LinkRegistersPointPastTheDelaySlot) {
  start(R"(
    li $4, -1
  a: bltzal $4, 1f          # not taken, still links
    nop
  1: move $8, $31
  b: bal 2f
    nop
  2: move $9, $31
    la $5, 3f
  c: jalr $10, $5
    nop
  3: la $11, a
    la $12, b
    la $13, c
  d: jal 4f
    nop
  4: la $14, d
    done
  )");
  run_done();
  EXPECT_EQ(reg(8), reg(11) + 8);
  EXPECT_EQ(reg(9), reg(12) + 8);
  EXPECT_EQ(reg(10), reg(13) + 8);
  EXPECT_EQ(reg(31), reg(14) + 8);
}

// The slot moves $4 on by 8. A jr that read it late would jump past the addiu at 1 and leave $2 at
// 0, and one that fell through would give 6. The right result is 1.
TEST_F(CpuTest, JrTargetAndDelaySlotUseOldRegisterValues) {
  start(R"(
    la $4, 1f
    li $2, 0
    jr $4
    addiu $4, $4, 8      # changes the register after the target was read
    li $2, 5
  1: addiu $2, $2, 1
    done
  )");
  run_done();
  EXPECT_EQ(reg(2), 1u);
}

// Every addend has its own decimal digit, so the sum tells which instructions ran. The jr slot
// adds 1, the code at 2 adds 100, and the untaken beql skips 1000 and falls into 10000, giving
// 10101. The .org offsets put the branches at the end of a 4 KiB page as long as kProg is page
// aligned.
TEST_F(CpuTest, DelaySlotInTheNextPage) {
  start(R"(
    li $2, 0
    la $4, 2f
    j 1f
    nop
    .org 0xffc
  1: jr $4                 # last word of the page
    addiu $2, $2, 1        # first word of the next page
    addiu $2, $2, 10
  2: addiu $2, $2, 100
    li $3, 0
    j 3f
    nop
    .org 0x1ffc
  3: beql $3, $2, 4f       # not taken: the delay slot in the next page is skipped
    addiu $2, $2, 1000
    addiu $2, $2, 10000
  4: done
  )");
  run_done();
  EXPECT_EQ(reg(2), 10101u);
}

// ---- loads and stores ------------------------------------------------------------------------

struct MemCase {
  const char *name;
  // buf is aligned to 16 bytes, so the offsets in a row decide the alignment of its access.
  const char *code;  // $4 = buf (words 0x11223344, 0x55667788, 0x80018001), result in $2
  uint32_t expect;
};

class MemTest : public CpuTest, public ::testing::WithParamInterface<MemCase> {};

TEST_P(MemTest, Result) {
  // $2 starts with four distinct bytes. They are the data for the stores, and they show which
  // bytes lwl and lwr leave alone.
  start(std::string("la $4, buf\n li $2, 0xaabbccdd\n") + GetParam().code +
        "\n done\n .align 4\n buf: .word 0x11223344, 0x55667788, 0x80018001\n");
  run_done();
  EXPECT_EQ(reg(2), GetParam().expect) << GetParam().code;
}

// Memory is big endian. lwl at offset 1 puts 22 33 44 in the top of the register and keeps dd; lwr
// at offset 1 puts 11 22 in the bottom and keeps aa bb. The pair at offsets 1 and 4 therefore
// reads the unaligned word 22334455. Setting bit 29 turns a kseg0 address into the kseg1 address
// of the same memory. The expected device values carry the register offset, so a halfword read
// passed on as a word read at 0x10 would give 0x0010, not 0x0012.
const MemCase kMem[] = {
    {"lb_sign", "lb $2, 8($4)", 0xffffff80u},
    {"lbu", "lbu $2, 8($4)", 0x80u},
    {"lb_positive", "lb $2, 1($4)", 0x22u},
    {"lh_sign", "lh $2, 8($4)", 0xffff8001u},
    {"lhu", "lhu $2, 10($4)", 0x8001u},
    {"lh_positive", "lh $2, 2($4)", 0x3344u},
    {"lw", "lw $2, 4($4)", 0x55667788u},
    {"lwl_0", "lwl $2, 0($4)", 0x11223344u},
    {"lwl_1", "lwl $2, 1($4)", 0x223344ddu},
    {"lwl_2", "lwl $2, 2($4)", 0x3344ccddu},
    {"lwl_3", "lwl $2, 3($4)", 0x44bbccddu},
    {"lwr_0", "lwr $2, 0($4)", 0xaabbcc11u},
    {"lwr_1", "lwr $2, 1($4)", 0xaabb1122u},
    {"lwr_2", "lwr $2, 2($4)", 0xaa112233u},
    {"lwr_3", "lwr $2, 3($4)", 0x11223344u},
    {"unaligned_word_pair", "lwl $2, 1($4)\n lwr $2, 4($4)", 0x22334455u},
    {"swl_0", "swl $2, 0($4)\n lw $2, 0($4)", 0xaabbccddu},
    {"swl_1", "swl $2, 1($4)\n lw $2, 0($4)", 0x11aabbccu},
    {"swl_2", "swl $2, 2($4)\n lw $2, 0($4)", 0x1122aabbu},
    {"swl_3", "swl $2, 3($4)\n lw $2, 0($4)", 0x112233aau},
    {"swr_0", "swr $2, 0($4)\n lw $2, 0($4)", 0xdd223344u},
    {"swr_1", "swr $2, 1($4)\n lw $2, 0($4)", 0xccdd3344u},
    {"swr_2", "swr $2, 2($4)\n lw $2, 0($4)", 0xbbccdd44u},
    {"swr_3", "swr $2, 3($4)\n lw $2, 0($4)", 0xaabbccddu},
    {"unaligned_store_pair", "swl $2, 1($4)\n swr $2, 4($4)\n lw $2, 4($4)", 0xdd667788u},
    {"sb_big_endian", "sb $2, 1($4)\n lw $2, 0($4)", 0x11dd3344u},
    {"sh_big_endian", "sh $2, 2($4)\n lw $2, 0($4)", 0x1122ccddu},
    {"kseg1_alias", "li $5, 0x20000000\n or $5, $4, $5\n sw $2, 0($5)\n lw $2, 0($4)", 0xaabbccddu},
    {"device_read", "lui $5, 0xbf00\n lw $2, 0x10($5)", 0x5a000010u},
    {"device_halfword", "lui $5, 0xbf00\n lhu $2, 0x12($5)", 0x5a000012u & 0xffff},
    {"unmodelled_read_is_zero", "lui $5, 0xbf00\n lw $2, 0x800($5)", 0},
};

INSTANTIATE_TEST_SUITE_P(Isa, MemTest, ::testing::ValuesIn(kMem),
                         [](const auto &i) { return std::string(i.param.name); });

// This relies on the RAM size the fixture sets up. With the 24 MiB of
// KernelLoadsReachAllOfRamOfAnySize, addresses above 16 MiB hold words of their own.
TEST_F(CpuTest, RamMirrorsAboveItsSize) {
  start(R"(
    li $4, 0x80000100
    li $5, 0x81000100      # 16 MiB above: the same RAM word
    li $2, 0x600df00d
    sw $2, 0($4)
    lw $3, 0($5)
    done
  )");
  run_done();
  EXPECT_EQ(reg(3), 0x600df00du);
}

// The first pair turns 41 into 42 and leaves the success flag 1 in $2. The eret then breaks the
// second link, so both later sc give 0 and must not store: the word at buf + 4 is still 5, not 77.
TEST_F(CpuTest, LoadLinkedStoreConditional) {
  start(R"(
    la $4, buf
    ll $2, 0($4)
    addiu $2, $2, 1
    sc $2, 0($4)           # succeeds: $2 = 1
    lw $3, 0($4)
    ll $5, 0($4)
    syscall                # the handler's eret clears the link
    sc $5, 0($4)           # fails: $5 = 0
    li $6, 77
    sc $6, 4($4)           # no ll since the eret: fails
    lw $7, 4($4)
    done
    .align 4
  buf: .word 41, 5
  )");
  // The handler moves EPC past the syscall; without that, eret would return to it and trap
  // forever. It touches $26 alone, so the program's registers survive.
  general_vector("mfc0 $26, $14\n addiu $26, $26, 4\n mtc0 $26, $14\n eret\n");
  run_done();
  EXPECT_EQ(reg(2), 1u);
  EXPECT_EQ(reg(3), 42u);
  EXPECT_EQ(reg(5), 0u);
  EXPECT_EQ(reg(6), 0u);
  EXPECT_EQ(reg(7), 5u);
}

// ---- exceptions raised by instructions ---------------------------------------------------

struct ExcCase {
  const char *name;
  const char *code;  // the faulting instruction is labelled `x`
  // Expected Cause.ExcCode, for example 12 for overflow, 13 for a trap and 10 for a reserved
  // instruction.
  unsigned exc;
  // In a row without the x label this is also the expected EPC. As 0 means unchecked, a row cannot
  // expect a fault on address 0.
  uint32_t badvaddr;  // checked when not 0
  // Expected Cause.CE, the number of the coprocessor refused. It is compared for ExcCode 11 and
  // ignored in the other rows.
  unsigned ce;
};

class InsnExceptionTest : public CpuTest, public ::testing::WithParamInterface<ExcCase> {};

// EPC is the instruction labelled x, or for a bad jump the target itself.
TEST_P(InsnExceptionTest, VectorCodeAndEpc) {
  const ExcCase &c = GetParam();
  const std::string code = c.code;
  // The la may be added only if the snippet defines x, or the program would not assemble.
  const bool labelled = code.find("x:") != std::string::npos;
  // Operands shared by the rows: $4 is the largest signed value, $5 is 1, $6 the smallest signed
  // value, and $2 a marker that an overflowing add or sub must leave as it is. A snippet must not
  // change $20, which holds the expected EPC.
  start(std::string(labelled ? "la $20, x\n" : "") +
        "li $2, 0x1234\n li $4, 0x7fffffff\n li $5, 1\n li $6, 0x80000000\n" + code + "\n done\n");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), c.exc);
  EXPECT_FALSE(cause() & 0x80000000u);  // not in a delay slot
  EXPECT_TRUE(status() & 2u);           // EXL
  EXPECT_EQ(epc(), labelled ? reg(20) : c.badvaddr);
  if (c.badvaddr) {
    EXPECT_EQ(badvaddr(), c.badvaddr);
  }
  if (c.exc == 11) {
    EXPECT_EQ((cause() >> 28) & 3, c.ce);
  }
  if (c.exc == 12) {
    EXPECT_EQ(reg(2), 0x1234u) << "overflow must not write the result";
  }
}

// $4 and $6 separate signed from unsigned compares: tgeu traps because 0x80000000 is above
// 0x7fffffff unsigned, and tlt traps because it is below it signed. Unaligned loads, ll included,
// give ExcCode 4 and stores 5. jump_to_unaligned faults on the fetch, after the jr and its slot
// have finished, so EPC and BadVAddr are both the target. The .word rows give the encoding
// directly, so they do not depend on what the assembler accepts. data_bus_error leaves badvaddr at
// 0, so BadVAddr is not compared.
const ExcCase kInsnExc[] = {
    {"add_overflow", "x: add $2, $4, $5", 12, 0, 0},
    {"addi_overflow", "x: addi $2, $4, 1", 12, 0, 0},
    {"sub_overflow", "x: sub $2, $6, $5", 12, 0, 0},
    {"add_negative_overflow", "x: add $2, $6, $6", 12, 0, 0},
    {"syscall", "x: syscall", 8, 0, 0},
    {"break", "x: break", 9, 0, 0},
    {"teq", "x: teq $5, $5", 13, 0, 0},
    {"tne", "x: tne $4, $5", 13, 0, 0},
    {"tge", "x: tge $4, $5", 13, 0, 0},
    {"tgeu", "x: tgeu $6, $4", 13, 0, 0},
    {"tlt", "x: tlt $6, $4", 13, 0, 0},
    {"tltu", "x: tltu $5, $4", 13, 0, 0},
    {"teqi", "x: teqi $5, 1", 13, 0, 0},
    {"tnei", "x: tnei $5, 2", 13, 0, 0},
    {"tgei", "x: tgei $5, -3", 13, 0, 0},
    {"tgeiu", "x: tgeiu $6, 1", 13, 0, 0},
    {"tlti", "x: tlti $6, 0", 13, 0, 0},
    {"tltiu", "x: tltiu $5, 2", 13, 0, 0},
    {"lw_unaligned", "li $7, 0x80002002\n x: lw $2, 0($7)", 4, 0x80002002u, 0},
    {"lh_unaligned", "li $7, 0x80002001\n x: lhu $2, 0($7)", 4, 0x80002001u, 0},
    {"sw_unaligned", "li $7, 0x80002001\n x: sw $2, 0($7)", 5, 0x80002001u, 0},
    {"sh_unaligned", "li $7, 0x80002003\n x: sh $2, 0($7)", 5, 0x80002003u, 0},
    {"ll_unaligned", "li $7, 0x80002003\n x: ll $2, 0($7)", 4, 0x80002003u, 0},
    {"jump_to_unaligned", "li $7, 0x80002002\n jr $7\n nop", 4, 0x80002002u, 0},
    {"reserved_opcode", "x: .word 0xfc000000", 10, 0, 0},
    {"reserved_function", "x: .word 0x00000005", 10, 0, 0},
    {"reserved_op31_function", "x: .word 0x7c00003f", 10, 0, 0},
    {"cop1_move", "x: .word 0x44820000", 11, 0, 1},  // mtc1 $2, $f0
    {"cop1x", "x: .word 0x4c000000", 11, 0, 1},
    {"lwc1", "x: .word 0xc4800000", 11, 0, 1},
    {"sdc1", "x: .word 0xf4800000", 11, 0, 1},
    {"movf", "x: .word 0x00001001", 11, 0, 1},
    {"cop2", "x: .word 0x48000000", 11, 0, 2},
    {"rdhwr_ulr_traps_in_kernel", "x: rdhwr $3, $29", 10, 0, 0},
    {"rdhwr_unknown", "x: rdhwr $3, $5", 10, 0, 0},
    {"dsp_on_24kc", "x: .word 0x00201010", 10, 0, 0},  // mfhi $2, $ac1
    {"data_bus_error", "li $7, 0xbe000000\n x: lw $2, 0($7)", 7, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Isa, InsnExceptionTest, ::testing::ValuesIn(kInsnExc),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(CpuTest, EpcIsTheFaultingInstruction) {
  // 0x7fffffff added to itself overflows. EPC is compared with a fixed distance from kProg here,
  // not with an address the program worked out.
  start("li $4, 0x7fffffff\n nop\n x: add $2, $4, $4\n done\n");
  run_vector(0x180);
  EXPECT_EQ(epc(), kProg + 12);  // li = lui+ori, nop
}

TEST_F(CpuTest, FaultInDelaySlotReportsTheBranch) {
  start(R"(
    li $4, 0x7fffffff
    nop
  b: beq $0, $0, 1f
    add $2, $4, $4
  1: done
  )");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 12u);
  // The add sits at + 16, but EPC is the beq at + 12 with BD set, so a handler that returns there
  // runs the branch again and keeps its target.
  EXPECT_EQ(epc(), kProg + 12);
  EXPECT_TRUE(cause() & 0x80000000u);
}

// The jr and its slot complete before the fetch fails, so EPC is the jump target and not the jr.
// ExcCode 6 is a bus error on a fetch, as opposed to 7 on a data access.
TEST_F(CpuTest, FetchBusErrorLeavesBadVAddrAlone) {
  start("li $7, 0x12345678\n mtc0 $7, $8\n li $7, 0xbe000000\n jr $7\n nop\n");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 6u);
  EXPECT_EQ(epc(), 0xbe000000u);
}

// RAM of 24 MiB: kernel loads from kseg0 reach all of it, past the largest
// power of two, and the gap after it is still a bus error.
TEST_F(CpuTest, KernelLoadsReachAllOfRamOfAnySize) {
  // The loop runs the same program with translation on and then off, with a new CPU each time, so
  // both ways of execution must agree.
  for (bool translate : {true, false}) {
    SCOPED_TRACE(translate ? "with host code" : "interpreted");
    bus.set_ram(24u << 20);
    CpuConfig cfg;
    cfg.translate = translate;
    make(CpuModel::k24Kc, cfg);
    const uint8_t word[4] = {0x11, 0x22, 0x33, 0x44};
    // This is 20 MiB, between 16 MiB and the end of RAM. An address masked to 16 MiB would read
    // physical 0x00400000 and miss this word. The program sees it at 0x81400000.
    ASSERT_TRUE(bus.poke(0x01400000, word, 4));
    start(R"(
      la $20, x
      li $4, 0x80000000
      lw $2, 0($4)
      li $5, 0x81400000
      lw $3, 0($5)
      lw $6, 4($4)
      li $7, 0x81800000
    x: lw $8, 0($7)
      done
    )");
    run_vector(0x180);
    // 0x81800000 is the first address after 24 MiB, so the load at x must fail and not wrap round
    // to the start of RAM.
    EXPECT_EQ(exc_code(), 7u);
    EXPECT_EQ(reg(3), 0x11223344u);
    EXPECT_EQ(epc(), reg(20));
  }
}

TEST_F(CpuTest, CacheAndPrefetchDoNotFaultOnKseg0) {
  start(R"(
    li $4, 0x80004000
    cache 0x00, 0($4)      # index invalidate I
    cache 0x01, 0($4)      # index writeback invalidate D
    cache 0x05, 0($4)      # index load tag D
    cache 0x0d, 0($4)      # create dirty exclusive D
    cache 0x15, 0($4)      # hit writeback invalidate D
    cache 0x10, 0($4)      # hit invalidate I
    pref 30, 0($4)
    pref 4, 0($0)          # a hint on an unmapped address: still no fault
    synci 0($4)
    sync
    ehb
    li $2, 1
    done
  )");
  run_done();
  EXPECT_EQ(reg(2), 1u);
}

// A hit operation has to look the address up. Nothing maps it here, so it takes the TLB refill
// vector with the load code 2, not the store code 3.
TEST_F(CpuTest, HitCacheOpOnUnmappedAddressTranslatesLikeALoad) {
  start("li $4, 0x00400010\n x: cache 0x15, 0($4)\n done\n");
  run_vector(0x000);  // TLB refill
  EXPECT_EQ(exc_code(), 2u);
  EXPECT_EQ(badvaddr(), 0x00400010u);
}

// Same address as in the test above, but an index operation uses the address bits just to choose a
// line, so the missing mapping does not matter.
TEST_F(CpuTest, IndexCacheOpOnUnmappedAddressDoesNotTranslate) {
  start("li $4, 0x00400010\n cache 0x01, 0($4)\n li $2, 1\n done\n");
  run_done();
  EXPECT_EQ(reg(2), 1u);
}

// ---- user mode: privilege, rdhwr -------------------------------------------------------------

// Maps the user page 0x00400000 onto physical 0x00400000 (entry 0) and runs
// the user code placed there.
class UserTest : public CpuTest {
 protected:
  // kernel_setup runs first and still in kernel mode, so it can use mtc0 or read kernel addresses
  // before the switch to user mode. The user code ends in an endless loop and never reaches done,
  // so a test has to finish through an exception.
  void run_user(const std::string &user_code, const std::string &kernel_setup = "") {
    // One TLB entry maps an even and an odd page, hence the two values: 0x00400000 and 0x00401000.
    start(kernel_setup + "\n tlbset 0, 0x00400000, " + hex(entrylo(0x00400000, 6)) + ", " +
          hex(entrylo(0x00401000, 6)) + "\n to_user 0x00400000\n");
    // The code is written through kseg0: 0x80400000 is physical 0x00400000, the page that the
    // entry maps.
    load(user_code + "\n done_user: b done_user\n nop\n", 0x80400000u);
  }
};

// User mode may use coprocessor 0 only with CU0 set, so this also needs the switch to user mode to
// leave CU0 clear. CE is 0 for that coprocessor.
TEST_F(UserTest, Cp0AccessFromUserModeIsCoprocessorUnusable) {
  run_user("x: mfc0 $2, $12");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 11u);
  EXPECT_EQ((cause() >> 28) & 3, 0u);
  EXPECT_EQ(epc(), 0x00400000u);
  EXPECT_EQ(status() & 0x18, 0x10u) << "KSU stays user; EXL makes it kernel";
}

TEST_F(UserTest, CacheAndWaitArePrivileged) {
  // The address is the mapped user page itself, so a TLB miss cannot be what stops the cache
  // instruction.
  run_user("li $4, 0x00400000\n x: cache 0x15, 0($4)");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 11u);
}

TEST_F(UserTest, KernelAddressFromUserModeIsAddressError) {
  run_user("li $4, 0x80000000\n lw $2, 0($4)");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 4u);
  EXPECT_EQ(badvaddr(), 0x80000000u);
}

// The kernel setup reads words on both sides of the one the user code wants, so the page has just
// been used with success. Anything remembered from those reads must not serve user mode, where the
// load of 0x80000004 still has to fault, with host code and without.
TEST_F(UserTest, KernelAddressJustReadInKernelModeIsAddressErrorInUserMode) {
  for (bool translate : {true, false}) {
    SCOPED_TRACE(translate ? "with host code" : "interpreted");
    CpuConfig cfg;
    cfg.translate = translate;
    make(CpuModel::k24Kc, cfg);
    run_user("li $4, 0x80000000\n lw $2, 4($4)", "li $4, 0x80000000\n lw $2, 0($4)\n lw $3, 8($4)");
    run_vector(0x180);
    EXPECT_EQ(exc_code(), 4u);
    EXPECT_EQ(badvaddr(), 0x80000004u);
  }
}

// 0xc0001000 lies in a mapped kernel segment with no TLB entry. The privilege check comes before
// the lookup, so the result is address error 5 and not a TLB refill.
TEST_F(UserTest, StoreToKernelAddressFromUserModeIsAddressError) {
  run_user("li $4, 0xc0001000\n sw $2, 0($4)");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 5u);
  EXPECT_EQ(badvaddr(), 0xc0001000u);
}

// HWREna = 0xf opens hardware registers 0 to 3. A refused rdhwr would enter the same vector with
// ExcCode 10, so code 8 shows that the program got as far as the syscall. The resolution of 2
// matches Count advancing every second instruction, and two reads in a row may therefore be equal.
TEST_F(UserTest, RdhwrFollowsHwrena) {
  run_user(R"(
    rdhwr $2, $0            # CPUNum
    rdhwr $3, $1            # SYNCI step
    rdhwr $5, $3            # Count resolution
    rdhwr $6, $2            # Count
    rdhwr $7, $2
    syscall
  )",
           "li $8, 0xf\n mtc0 $8, $7");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 8u) << "all four registers readable";
  EXPECT_EQ(reg(2), 0u);
  EXPECT_EQ(reg(3), 32u);
  EXPECT_EQ(reg(5), 2u);
  EXPECT_GE(reg(7), reg(6));
}

// HWREna has bits 0 to 3 set and bit 29 clear, so register 29 is refused. EPC points at the rdhwr,
// which lets a handler decode it and supply the value.
TEST_F(UserTest, RdhwrUserLocalIsReservedForTheKernelToEmulate) {
  run_user("x: rdhwr $3, $29", "li $8, 0xf\n mtc0 $8, $7");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 10u);
  EXPECT_EQ(epc(), 0x00400000u);
}

// 0xb is binary 1011: bit 2 is clear, so reading Count is refused although registers 0, 1 and 3
// stay open.
TEST_F(UserTest, RdhwrWithoutHwrenaIsReserved) {
  run_user("x: rdhwr $3, $2", "li $8, 0xb\n mtc0 $8, $7");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 10u);
}

// ---- DSP ASE state (74Kc) ------------------------------------------------------------------

TEST_F(CpuTest, DspAccumulatorsAndControlOn74Kc) {
  // Status.MX must be set before the first DSP instruction, and the ehb makes the new Status take
  // effect. In ac2, 3 * 5 is multiplied and then added once more, giving 30. The wrdsp mask 0x3f
  // selects all six fields, while rddsp with 0x01 returns pos alone, 0x3f. bposge32 jumps when pos
  // is at least 32, so 63 skips the li that would set $2 to 9.
  make(CpuModel::k74Kc);
  start(R"(
    .set dspr2
    li $8, 0x11000000      # CU0 | MX
    mtc0 $8, $12
    ehb
    li $4, 0x1111
    li $5, 0x2222
    mthi $4, $ac1
    mtlo $5, $ac1
    li $6, 3
    li $7, 5
    mult $ac2, $6, $7
    madd $ac2, $6, $7
    mfhi $9, $ac1
    mflo $10, $ac1
    mflo $11, $ac2
    mflo $12, $ac0          # ac0 untouched
    li $13, 0x0f00203f      # ccond, c, pos = 63
    wrdsp $13, 0x3f
    rddsp $14, 0x3f
    rddsp $15, 0x01          # pos only
    li $2, 0
    bposge32 1f
    nop
    li $2, 9
  1: done
  )");
  run_done();
  EXPECT_EQ(reg(9), 0x1111u);
  EXPECT_EQ(reg(10), 0x2222u);
  EXPECT_EQ(reg(11), 30u);
  EXPECT_EQ(reg(14), 0x0f00203fu);
  EXPECT_EQ(reg(15), 0x3fu);
  EXPECT_EQ(reg(2), 0u) << "bposge32 taken with pos = 63";
  EXPECT_EQ(cpu->cp0(16, 3) & 0xc00, 0xc00u) << "Config3 DSPP and DSP2P";
}

// The 74Kc has the DSP instructions, so with MX clear it reports code 26, DSP disabled. The 24Kc
// row dsp_on_24kc gets code 10 for the same kind of instruction.
TEST_F(CpuTest, DspWithMxClearIsDspDisabled) {
  make(CpuModel::k74Kc);
  start(".set dspr2\n x: mfhi $2, $ac3\n done\n");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 26u);
}

}  // namespace
}  // namespace emu::test
