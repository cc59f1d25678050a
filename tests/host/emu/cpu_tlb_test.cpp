// Joint TLB and exception entry: refill versus general vector, EXL nesting,
// ASIDs, global entries, invalid and modified faults, the fault registers,
// tlbp/tlbr/tlbwr, machine check, ERL and BEV.
#include "cpu_fixture.h"

namespace emu::test {
namespace {

// Virtual 0x00400000 / 0x00401000 -> physical 0x00600000 / 0x00603000.
const std::string kMapPair =
    "tlbset 3, 0x00400005, " + hex(entrylo(0x00600000, 6)) + ", " + hex(entrylo(0x00603000, 6)) + "\n";

// Most tests load a guest program with start, run it either to its done or to an exception vector
// named by its offset, and then read registers and CP0. poke32 and peek32 take physical addresses
// on the bus, so memory is seeded and checked without passing through the TLB under test.
class TlbTest : public CpuTest {
 protected:
  // An ASSERT inside a helper returns from the helper only; the calling test still runs on after a
  // failed poke.
  void poke32(uint32_t pa, uint32_t v) {
    // Big-endian by shifts, so the host's byte order does not matter: 0x01020304 is stored as 01
    // 02 03 04.
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    ASSERT_TRUE(bus.poke(pa, b, 4));
  }
  uint32_t peek32(uint32_t pa) {
    uint8_t b[4];
    EXPECT_TRUE(bus.peek(pa, b, 4));
    // b[0] is widened first because a byte promotes to int, and 0x80 or more shifted left by 24
    // does not fit a signed int.
    return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  // Sets EntryHi.ASID (CP0 10) before the program body.
  static std::string asid(unsigned a) { return "li $8, " + std::to_string(a) + "\n mtc0 $8, $10\n ehb\n"; }
};

TEST_F(TlbTest, MappedLoadsAndStoresReachBothPagesOfThePair) {
  poke32(0x00600010, 0x01020304);
  poke32(0x00603020, 0x0a0b0c0d);
  // The low byte of 0x00400005 is the entry's ASID, so the loads must run under ASID 5. Flags 6
  // are V (2) plus D (4); without D the sw would fault. The two frames are not adjacent, so taking
  // the odd page from the even frame would show.
  start(asid(5) + kMapPair + R"(
    li $4, 0x00400010
    lw $2, 0($4)
    lw $3, 0x1010($4)      # odd page
    li $5, 0x55
    sw $5, 4($4)
    done
  )");
  run_done();
  EXPECT_EQ(reg(2), 0x01020304u);
  EXPECT_EQ(reg(3), 0x0a0b0c0du);
  EXPECT_EQ(peek32(0x00600014), 0x55u);
  uint32_t pa = 0;
  // Bit 12 picks the odd page: 0x00401ffc is offset 0xffc in it, giving 0x00603ffc. 0x00402000 is
  // the first address past the pair.
  EXPECT_TRUE(cpu->debug_translate(0x00401ffc, pa));
  EXPECT_EQ(pa, 0x00603ffcu);
  EXPECT_FALSE(cpu->debug_translate(0x00402000, pa));
}

TEST_F(TlbTest, RefillSetsTheFaultRegisters) {
  start(R"(
    li $8, 0x12800000      # PTEBase bits
    mtc0 $8, $4
    li $8, 0x0000ff07      # an ASID, and VPN2 garbage that the fault replaces
    mtc0 $8, $10
    li $4, 0x7fffe123
  x: sb $2, 0($4)
    done
  )");
  run_vector(0x000);
  EXPECT_EQ(exc_code(), 3u);  // TLBS
  EXPECT_EQ(badvaddr(), 0x7fffe123u);
  // Context takes address bits 31..13 at bits 22..4: 0x7fffe123 >> 13 is 0x3ffff, shifted to
  // 0x3ffff0, so the register reads 0x12bffff0. PTEBase must survive the fault.
  EXPECT_EQ(cpu->cp0(4, 0), 0x12800000u | (0x7fffe123u >> 13) << 4);
  // The fault replaces VPN2 but keeps the ASID, 0x07, which the handler needs for its tlbwr.
  EXPECT_EQ(cpu->cp0(10, 0), 0x7fffe000u | 0x07);
  // Six instructions come before the store: each li takes one, except that 0x7fffe123 needs both
  // lui and ori.
  EXPECT_EQ(epc(), kProg + 24);
}

TEST_F(TlbTest, RefillAtExceptionLevelUsesTheGeneralVectorAndKeepsEpc) {
  start(R"(
    li $8, 0xabcd0000
    mtc0 $8, $14           # EPC of an outer exception
    li $8, 0x10000002      # CU0 | EXL
    mtc0 $8, $12
    ehb
    li $4, 0x00400000
    lw $2, 0($4)
    done
  )");
  // With EXL already set, a miss goes to 0x180 instead of 0x000. The code is still 2 (TLBL), and
  // BadVAddr is updated although EPC is not.
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 2u);
  EXPECT_EQ(epc(), 0xabcd0000u);
  EXPECT_EQ(badvaddr(), 0x00400000u);
}

TEST_F(TlbTest, AsidMustMatchUnlessGlobal) {
  // The entry belongs to ASID 5 and the load runs under 6. That counts as no match at all, hence
  // the refill vector and not the invalid fault.
  start(kMapPair + asid(6) + "li $4, 0x00400000\n lw $2, 0($4)\n done\n");
  run_vector(0x000);
  EXPECT_EQ(exc_code(), 2u);

  poke32(0x00700000, 0x600d);
  // Flags 3 are V plus G. Index 3 is used again, so this entry takes the place of one left there
  // by the first program instead of matching beside it.
  start("tlbset 3, 0x00400005, " + hex(entrylo(0x00700000, 3)) + ", " + hex(entrylo(0x00701000, 3)) + "\n" +
        asid(6) + "li $4, 0x00400000\n lw $2, 0($4)\n done\n");
  run_done();
  EXPECT_EQ(reg(2), 0x600du) << "G in both EntryLo: any ASID";
}

TEST_F(TlbTest, AsidSwitchChangesTheMapping) {
  poke32(0x00600000, 1);
  poke32(0x00800000, 2);
  // Both entries map the same virtual page, told apart by ASID alone. The third load goes back to
  // ASID 1, which catches a cached translation that outlives the switch to ASID 2.
  start(asid(1) + "tlbset 0, 0x00400001, " + hex(entrylo(0x00600000, 2)) + ", 0\n" + asid(2) +
        "tlbset 1, 0x00400002, " + hex(entrylo(0x00800000, 2)) + ", 0\n" + R"(
    li $4, 0x00400000
    li $8, 1
    mtc0 $8, $10
    ehb
    lw $2, 0($4)
    li $8, 2
    mtc0 $8, $10
    ehb
    lw $3, 0($4)
    li $8, 1
    mtc0 $8, $10
    ehb
    lw $5, 0($4)
    done
  )");
  run_done();
  EXPECT_EQ(reg(2), 1u);
  EXPECT_EQ(reg(3), 2u);
  EXPECT_EQ(reg(5), 1u);
}

TEST_F(TlbTest, InvalidEntryFaultsThroughTheGeneralVector) {
  // Flags 4 set D but leave V clear. The entry matches, so this is an invalid fault at 0x180 and
  // not a refill at 0x000.
  start(asid(5) + "tlbset 2, 0x00400005, " + hex(entrylo(0x00600000, 4)) + ", " +
        hex(entrylo(0x00601000, 6)) + "\n li $4, 0x00400008\n lw $2, 0($4)\n done\n");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 2u);
  EXPECT_EQ(badvaddr(), 0x00400008u);
  // The mask drops bits 12..8 and leaves VPN2 and the ASID.
  EXPECT_EQ(cpu->cp0(10, 0) & 0xffffe0ff, 0x00400005u);
}

TEST_F(TlbTest, StoreToCleanPageIsModifiedFault) {
  // Flags 2 are V without D: the load passes, and the store raises code 1 (Mod).
  start(asid(5) + "tlbset 2, 0x00400005, " + hex(entrylo(0x00600000, 2)) + ", 0\n" + R"(
    li $4, 0x00400100
    lw $2, 0($4)           # reads are fine
    sw $2, 0($4)
    done
  )");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 1u);
  EXPECT_EQ(badvaddr(), 0x00400100u);
}

TEST_F(TlbTest, StoreAfterCleanPageBecomesDirtyAgain) {
  // The fast store path must not keep a translation made while D was clear.
  start(asid(5) + "tlbset 2, 0x00400005, " + hex(entrylo(0x00600000, 6)) + ", 0\n" + R"(
    li $4, 0x00400100
    sw $0, 0($4)           # dirty: cached for stores
    li $8, 2
    mtc0 $8, $0
    li $8, 0x00400005
    mtc0 $8, $10
  )" + "li $8, " +
        hex(entrylo(0x00600000, 2)) + R"(
    mtc0 $8, $2
    mtc0 $0, $3
    ehb
    tlbwi                  # the same page, now clean
    sw $0, 0($4)
    done
  )");
  // The rewrite goes to index 2 again, so one entry maps the page and the result is a modified
  // fault, not a machine check. The first store meets D set and cannot be the source of code 1.
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 1u);
}

TEST_F(TlbTest, FaultInDelaySlotSetsBdAndEpcAtTheBranch) {
  start(R"(
    li $4, 0x00400000
  b: bne $4, $0, 1f
    lw $2, 0($4)
  1: done
  )");
  run_vector(0x000);
  // The branch is the second instruction, at kProg + 4, and the faulting load sits at kProg + 8.
  // EPC names the branch so that a return runs both again; Cause bit 31 (BD) tells the handler so.
  EXPECT_EQ(epc(), kProg + 4);
  EXPECT_TRUE(cause() & 0x80000000u);
  EXPECT_EQ(badvaddr(), 0x00400000u);
}

TEST_F(TlbTest, ProbeReadAndRandomWrite) {
  start(asid(9) + R"(
    li $8, 0x00400009
    mtc0 $8, $10
  )" + "li $8, " +
        hex(entrylo(0x00600000, 7)) + "\n mtc0 $8, $2\n li $8, " + hex(entrylo(0x00601000, 7)) + R"(
    mtc0 $8, $3
    mtc0 $0, $5
    li $8, 4
    mtc0 $8, $6            # Wired = 4: Random restarts at 15
    mfc0 $10, $1
    ehb
    tlbwr
    mfc0 $11, $1
    li $8, 0x00402009      # another pair
    mtc0 $8, $10
    tlbp
    mfc0 $12, $0           # miss: P set
    li $8, 0x00400009
    mtc0 $8, $10
    tlbp
    mfc0 $13, $0           # hit: the index tlbwr used
    mtc0 $0, $2
    mtc0 $0, $3
    mtc0 $0, $10
    tlbr
    mfc0 $14, $10
    mfc0 $15, $2
    mfc0 $16, $3
    done
  )");
  run_done();
  EXPECT_EQ(reg(10), 15u);
  EXPECT_EQ(reg(11), 14u) << "Random steps once per tlbwr";
  EXPECT_TRUE(reg(12) & 0x80000000u);
  // Index now holds 15 from the tlbp hit, and the tlbr that follows reads that entry. EntryHi and
  // both EntryLo registers are zeroed in between, so the values below can only come from the TLB.
  EXPECT_EQ(reg(13), 15u);
  EXPECT_EQ(reg(14), 0x00400009u);
  // An entry has one G bit, the AND of G in both EntryLo values. It is set in both here, so tlbr
  // gives back flags 7 for each half.
  EXPECT_EQ(reg(15), entrylo(0x00600000, 7));
  EXPECT_EQ(reg(16), entrylo(0x00601000, 7));
}

TEST_F(TlbTest, RandomWrapsAtWired) {
  // Each pass moves on by 0x2000, one pair of 4 KiB pages, because writing the same VPN2 twice
  // would be a machine check. The entries stay invalid; only the stepping of Random matters.
  start(R"(
    li $8, 13
    mtc0 $8, $6            # Wired = 13: Random cycles 15, 14, 13
    li $9, 0
    li $7, 0x00400000
  1: mtc0 $7, $10
    mtc0 $0, $2
    mtc0 $0, $3
    ehb
    tlbwr
    addiu $7, $7, 0x2000
    addiu $9, $9, 1
    li $10, 3
    bne $9, $10, 1b
    nop
    mfc0 $2, $1
    done
  )");
  run_done();
  // The three writes use 15, 14 and 13. The step after 13, the Wired value, goes back to the top
  // entry.
  EXPECT_EQ(reg(2), 15u);
}

TEST_F(TlbTest, DuplicateEntryIsMachineCheck) {
  // Both EntryLo values are 0, so the duplicate is found on VPN2 and ASID even though neither
  // entry is valid.
  start(asid(1) + "tlbset 0, 0x00400001, 0, 0\n tlbset 1, 0x00400001, 0, 0\n done\n");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 24u);
  EXPECT_TRUE(status() & (1u << 21)) << "Status.TS";
}

TEST_F(TlbTest, SameVpnWithDifferentAsidsIsNoDuplicate) {
  // EntryLo 0 also leaves G clear; a global entry would match whatever the ASID and so overlap the
  // other.
  start("tlbset 0, 0x00400001, 0, 0\n tlbset 1, 0x00400002, 0, 0\n done\n");
  run_done();
}

TEST_F(TlbTest, LargePagesFollowPageMask) {
  poke32(0x00a02000, 0x16);
  start(std::string(R"(
    li $8, 0x00006000      # PageMask: 16 KiB pages
    mtc0 $8, $5
    li $8, 0x00400000
    mtc0 $8, $10
    mtc0 $0, $0
  )") + "li $8, " +
        hex(entrylo(0x00a00000, 7)) + "\n mtc0 $8, $2\n li $8, " + hex(entrylo(0x00b00000, 7)) + R"(
    mtc0 $8, $3
    ehb
    tlbwi
    li $4, 0x00402000      # even 16 KiB page, offset 0x2000
    lw $2, 0($4)
    done
  )");
  // A pair now spans 32 KiB, with bit 14 choosing the half. 0x00402000 is offset 0x2000 in the
  // even page, so it reads 0x00a02000; with 4 KiB pages it would fall in another pair.
  run_done();
  EXPECT_EQ(reg(2), 0x16u);
  uint32_t pa = 0;
  // 0x00405000 has bit 14 set and offset 0x1000, so it lands at 0x00b01000.
  EXPECT_TRUE(cpu->debug_translate(0x00405000, pa));  // odd page
  EXPECT_EQ(pa, 0x00b01000u);
}

TEST_F(TlbTest, ErlMakesKusegUnmapped) {
  poke32(0x00002000, 0xe51);
  start(R"(
    li $8, 0x10000004      # CU0 | ERL
    mtc0 $8, $12
    ehb
    li $4, 0x00002000
    lw $2, 0($4)
    done
  )");
  // No TLB entry is written: while ERL is set, virtual 0x2000 is physical 0x2000 and the load must
  // not miss.
  run_done();
  EXPECT_EQ(reg(2), 0xe51u);
}

TEST_F(TlbTest, KernelMappedSegmentsUseTheTlb) {
  poke32(0x00600000, 0xc0de);
  // The second EntryLo is 0, so the entry is not global despite flags 7 in the first, and it
  // matches on ASID 0.
  start("tlbset 0, 0xc0000000, " + hex(entrylo(0x00600000, 7)) + ", 0\n" + R"(
    li $4, 0xc0000000
    lw $2, 0($4)
    li $4, 0xe0000000      # kseg3: mapped, no entry
    lw $3, 0($4)
    done
  )");
  run_vector(0x000);
  // The value in $2 shows that the kseg2 load completed, so the refill came from the kseg3 load.
  EXPECT_EQ(reg(2), 0xc0deu);
  EXPECT_EQ(badvaddr(), 0xe0000000u);
}

TEST_F(TlbTest, NestedExceptionKeepsTheFirstEpc) {
  start("li $4, 0x00400000\n x: lw $2, 0($4)\n done\n");
  // The refill handler itself faults: general vector, EPC still the user load.
  load("li $5, 0x00500000\n lw $3, 0($5)\n done\n", 0x80000000u);
  // The user load misses first and enters the handler at 0x80000000 with EXL set. The handler's
  // own miss therefore takes 0x180 and replaces BadVAddr, but leaves EPC alone.
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 2u);
  EXPECT_EQ(epc(), kProg + 4);
  EXPECT_EQ(badvaddr(), 0x00500000u);
}

TEST_F(TlbTest, EretReturnsToEpcAndLeavesExceptionLevel) {
  start(R"(
    li $2, 0
    syscall
    addiu $2, $2, 1
    mfc0 $3, $12
    done
  )");
  // EPC points at the syscall itself, so the handler adds 4; otherwise eret would run the syscall
  // again without end. $2 ends as 0 + 10 + 1 = 11.
  general_vector("mfc0 $26, $14\n addiu $26, $26, 4\n mtc0 $26, $14\n addiu $2, $2, 10\n eret\n");
  run_done();
  EXPECT_EQ(reg(2), 11u);
  EXPECT_EQ(reg(3) & 2u, 0u);
  EXPECT_EQ(cpu->exceptions_taken(), 1u);
}

TEST_F(TlbTest, EretWithErlUsesErrorEpc) {
  start(R"(
    la $8, 1f
    mtc0 $8, $30
    li $8, 0x10000006      # ERL and EXL
    mtc0 $8, $12
    ehb
    eret
    li $2, 5
  1: mfc0 $3, $12
    done
  )");
  run_done();
  // ErrorEPC (CP0 30) holds label 1, so eret jumps over the li that would make $2 5. EPC is not
  // used while ERL is set.
  EXPECT_EQ(reg(2), 0u);
  EXPECT_EQ(reg(3) & 6u, 2u) << "ERL cleared first, EXL stays";
}

TEST_F(TlbTest, BootExceptionVectorsWithBev) {
  // Reset state (BEV=1, ERL=1) executing from the boot ROM.
  rom.words = assemble(std::string(kPrelude) + R"(
    li $8, 0x10400000      # CU0 | BEV
    mtc0 $8, $12
    syscall
    .org 0x380
    lui $26, 0xbf00
    li $27, 0x380
    sw $27, 4($26)
  )",
                       0xbfc00000u);
  cpu->reset();
  EXPECT_EQ(cpu->pc(), 0xbfc00000u);
  EXPECT_EQ(status() & 0x00400006u, 0x00400004u) << "BEV and ERL at reset";
  EXPECT_EQ(cpu->cp0(15, 1), 0x80000000u);
  // With BEV set the general vector is 0xbfc00200 + 0x180, which is offset 0x380 in the boot ROM.
  run_vector(0x380);
  EXPECT_EQ(exc_code(), 8u);
  EXPECT_EQ(epc(), 0xbfc00008u);
}

TEST_F(TlbTest, EbaseMovesTheVectors) {
  start(R"(
    li $8, 0x80100000
    mtc0 $8, $15, 1
    ehb
    syscall
    done
  )");
  // The stub carries 0x1180 instead of 0x180, so arriving at the general vector of the old base
  // cannot pass for the moved one.
  load(stub(0x1180), 0x80100180u);
  run_vector(0x1180);
}

// ---- reset values ---------------------------------------------------------------------------

TEST_F(CpuTest, ConfigurationRegistersOfBothModels) {
  EXPECT_EQ(cpu->cp0(15, 0), 0x00019374u);
  EXPECT_EQ(cpu->cp0(16, 0), 0x80008482u);
  // Config1 bits 30..25 hold the number of TLB entries less one: 15 means 16 entries, and Random
  // starts at the last of them.
  EXPECT_EQ((cpu->cp0(16, 1) >> 25) & 63, 15u);
  EXPECT_EQ(cpu->cp0(16, 1) & 1, 0u) << "no FPU";
  EXPECT_EQ(cpu->cp0(16, 2), 0x80000000u);
  EXPECT_EQ(cpu->cp0(16, 3) & 0xc00, 0u) << "no DSP on the 24Kc";
  EXPECT_EQ(cpu->cp0(16, 7) >> 31, 1u) << "WII";
  EXPECT_EQ(cpu->cp0(12, 1) >> 29, 7u) << "IntCtl.IPTI";
  EXPECT_EQ(cpu->cp0(1, 0), 15u) << "Random at reset";
  // The checks from here on read the new CPU, whose 32 entries give 31 in both Config1 and Random.
  make(CpuModel::k74Kc);
  EXPECT_EQ(cpu->cp0(15, 0), 0x0001974cu);
  EXPECT_EQ((cpu->cp0(16, 1) >> 25) & 63, 31u);
  EXPECT_EQ(cpu->cp0(1, 0), 31u);
}

TEST_F(CpuTest, WriteMasksKeepReadOnlyBits) {
  cpu->set_cp0(16, 0, 0xffffffffu);
  // Writing ones changes only bits 2..0: 0x80008482 becomes 0x80008487.
  EXPECT_EQ(cpu->cp0(16, 0), 0x80008487u) << "only K0 is writable";
  cpu->set_cp0(15, 1, 0xffffffffu);
  // Bit 31 reads as 1 and bit 30 as 0 whatever is written, which keeps the vectors in kseg0 or
  // kseg1.
  EXPECT_EQ(cpu->cp0(15, 1), 0xbffff000u) << "EBase bits 29..12";
  cpu->set_cp0(4, 0, 0xffffffffu);
  EXPECT_EQ(cpu->cp0(4, 0), 0xff800000u) << "Context: only PTEBase";
  cpu->set_cp0(10, 0, 0xffffffffu);
  EXPECT_EQ(cpu->cp0(10, 0), 0xffffe0ffu) << "no EHINV";
  cpu->set_cp0(12, 0, 0xffffffffu);
  EXPECT_EQ(cpu->cp0(12, 0) & 0xe7000000u, 0u) << "CU1-3, RE, MX, FR read as 0 on the 24Kc";
  cpu->set_cp0(26, 0, 0x80800000u);
  EXPECT_EQ(cpu->cp0(26, 0), 0u) << "no cache parity";
  cpu->set_cp0(7, 0, 0xffffffffu);
  EXPECT_EQ(cpu->cp0(7, 0), 0xfu);
  cpu->set_cp0(6, 0, 0xffu);
  EXPECT_EQ(cpu->cp0(6, 0), 0xfu);
}

TEST_F(CpuTest, ConfigOverridesForTheProbe) {
  CpuConfig cfg;
  cfg.prid = 0x00019750;
  cfg.config_override[1] = true;
  cfg.config_value[1] = 0x80000000u | 63u << 25;  // 64 TLB pairs, no caches
  cfg.config_override[3] = true;
  cfg.config_value[3] = 0x80000000u;  // Config4 present
  cfg.config_override[4] = true;
  // Bits 23..16 are a mask of KScratch selects: 0x000c0000 sets bits 18 and 19, so selects 2 and 3
  // exist.
  cfg.config_value[4] = 0x000c0000u;  // KScratch 2 and 3
  make(CpuModel::k24Kc, cfg);
  EXPECT_EQ(cpu->cp0(15, 0), 0x00019750u);
  // Random follows the overridden Config1, not the size that belongs to the model.
  EXPECT_EQ(cpu->cp0(1, 0), 63u);
  cpu->set_cp0(31, 2, 0x1234);
  cpu->set_cp0(31, 3, 0x5678);
  cpu->set_cp0(31, 4, 0x9abc);
  EXPECT_EQ(cpu->cp0(31, 2), 0x1234u);
  EXPECT_EQ(cpu->cp0(31, 3), 0x5678u);
  EXPECT_EQ(cpu->cp0(31, 4), 0u) << "not in the KScratch mask";
}

TEST_F(CpuTest, WatchRegistersProbeAndHit) {
  for (unsigned n = 0; n < 4; n++) {
    // 7 asks for I, R and W together; each pair keeps only the kinds it supports, which is how a
    // guest finds out what a pair can watch.
    cpu->set_cp0(18, n, 7);
    cpu->set_cp0(19, n, 0xff8);
  }
  EXPECT_EQ(cpu->cp0(18, 0), 4u) << "pair 0 watches fetches";
  EXPECT_EQ(cpu->cp0(18, 2), 3u) << "pair 2 watches loads and stores";
  // WatchHi bit 31 says that another pair follows; pair 3 has it clear and ends the list.
  EXPECT_EQ(cpu->cp0(19, 0) >> 31, 1u);
  EXPECT_EQ(cpu->cp0(19, 3) >> 31, 0u) << "four pairs";
  // Disarm the pairs, so that only the watch set by the program can fire.
  for (unsigned n = 0; n < 4; n++) cpu->set_cp0(18, n, 0);
  start(R"(
    la $20, x
    la $4, buf
    ori $8, $4, 1          # W on the doubleword at buf
    li $9, 0x40000000      # global
    mtc0 $9, $19, 2
    mtc0 $8, $18, 2
    ehb
    lw $2, 0($4)           # a load does not hit a store watch
  x: sw $2, 0($4)
    done
    .align 3
  buf: .word 7, 0
  )");
  run_vector(0x180);
  EXPECT_EQ(exc_code(), 23u);
  EXPECT_EQ(cpu->cp0(19, 2) & 7, 1u) << "W hit bit";
  // $20 holds the address of x, so the trap came from the store and not from the lw before it. The
  // buffer is aligned to 8 because WatchLo bits 2..0 are flags, not address.
  EXPECT_EQ(epc(), reg(20));
}

// A page loaded from just before the watch is armed: the next load from it
// still sees the watch.
TEST_F(CpuTest, LoadWatchHitsOnAPageJustRead) {
  for (bool translate : {true, false}) {
    SCOPED_TRACE(translate ? "with host code" : "interpreted");
    CpuConfig cfg;
    cfg.translate = translate;
    // A new CPU for each mode, so neither a watch nor a cached page carries over from the first
    // pass.
    make(CpuModel::k24Kc, cfg);
    start(R"(
      la $20, x
      la $4, buf
      lw $2, 0($4)
      lw $3, 4($4)
      ori $8, $4, 2          # R on the doubleword at buf
      li $9, 0x40000000      # global
      mtc0 $9, $19, 2
      mtc0 $8, $18, 2
      ehb
    x: lw $2, 4($4)
      done
      .align 3
    buf: .word 7, 0
    )");
    run_vector(0x180);
    EXPECT_EQ(exc_code(), 23u);
    EXPECT_EQ(cpu->cp0(19, 2) & 7, 2u) << "R hit bit";
    // The watch covers the whole doubleword, so the load at buf + 4 hits. EPC must be the third
    // load; the first two ran before the watch was armed.
    EXPECT_EQ(epc(), reg(20));
  }
}

}  // namespace
}  // namespace emu::test
