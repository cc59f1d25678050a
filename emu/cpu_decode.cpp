// Instruction decoder: one MIPS32r2 word into one pre-decoded operation.
#include "cpu_impl.h"

namespace emu {

using namespace cpu_detail;

// Turns one instruction word into the operation the executor runs. It stores the raw register
// fields first, then nested switches on the opcode and its sub-fields choose a kind and overwrite
// whichever fields that kind uses differently. A word that no case accepts keeps the starting
// kind, K_RI. The last step looks up the handler address that the executor's DISPATCH jumps to, so
// exec_body must already have run once with n <= 0 to set the handler table. The result also
// depends on dsp, which cp0_reset derives from Config3.
Kind Cpu::Impl::decode(uint32_t w, Op &o, unsigned idx) const {
  const unsigned opc = w >> 26, rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31;
  const unsigned sa = (w >> 6) & 31, fn = w & 63;
  const uint32_t simm = uint32_t(int32_t(int16_t(w))), uimm = w & 0xffff;
  // A destination of register 0 is redirected to kSinkReg, so a handler can write its result
  // without testing for $zero. Sources keep the raw number.
  const uint8_t drt = rt ? rt : kSinkReg, drd = rd ? rd : kSinkReg;
  // Cases that break without setting k rely on this value.
  Kind k = K_RI;
  o.rs = uint8_t(rs);
  o.rt = uint8_t(rt);
  o.rd = uint8_t(rd);
  o.sa = uint8_t(sa);
  o.imm = 0;
  // In-page offset of a PC-relative branch target (may fall outside the page).
  auto branch = [&](Kind kind) {
    k = kind;
    // Counted from the delay slot: at idx 10 an offset of -3 gives 40 + 4 - 12 = 32, the word at
    // index 8. At idx 0 an offset of -2 gives 0xfffffffc, which still yields the right address
    // when added to the page base, because the sum wraps at 32 bits.
    o.imm = idx * 4 + 4 + (simm << 2);
  };

  // R-type ALU result in rd; a write to $zero that cannot trap is a no-op.
  auto alu_rd = [&](Kind kind, bool traps = false) {
    // With traps set, the operation survives rd == 0: add to $zero must still raise its overflow
    // exception, and its result goes to the sink.
    k = (rd == 0 && !traps) ? K_NOP : kind;
    o.rd = drd;
  };
  auto alu_rt = [&](Kind kind, uint32_t imm, bool traps = false) {
    k = (rt == 0 && !traps) ? K_NOP : kind;
    o.rt = drt;
    o.imm = imm;
  };
  auto cop_unusable = [&](unsigned ce) {
    // The coprocessor number travels in sa, as exc_cpu in the executor needs it to report which
    // unit was missing.
    k = K_CPU;
    o.sa = uint8_t(ce);
  };
  // Accumulator field of the DSP ASE; without it the field must be zero.
  auto acc = [&](unsigned field, Kind kind) {
    // Returning here leaves k at K_RI, so a nonzero accumulator without the DSP ASE is rejected as
    // an unknown encoding.
    if (field & 3 && !dsp) return;
    k = kind;
    o.sa = uint8_t(field & 3);
  };

  switch (opc) {
    case 0:  // R-type: function field
      switch (fn) {
        case 0:
          // The all-zero word arrives here with rd 0, so alu_rd makes it K_NOP.
          alu_rd(K_SLL);
          break;  // also nop, ssnop, ehb
        case 1:
          cop_unusable(1);
          break;  // movf/movt test FPU condition codes
        case 2:
          // rs is not a register here: 0 selects the shift and 1 the rotate, and other values stay
          // K_RI. The variable forms below use sa the same way.
          if (rs == 0)
            alu_rd(K_SRL);
          else if (rs == 1)
            alu_rd(K_ROTR);
          break;
        case 3:
          alu_rd(K_SRA);
          break;
        case 4:
          alu_rd(K_SLLV);
          break;
        case 6:
          if (sa == 0)
            alu_rd(K_SRLV);
          else if (sa == 1)
            alu_rd(K_ROTRV);
          break;
        case 7:
          alu_rd(K_SRAV);
          break;
        case 8:
          k = K_JR;
          break;  // jr and jr.hb: hazards are always cleared here
        case 9:
          // Not built with alu_rd: with rd 0 the jump must still happen, and only the link value
          // is dropped into the sink.
          k = K_JALR;
          o.rd = drd;
          break;
        case 10:
          alu_rd(K_MOVZ);
          break;
        case 11:
          alu_rd(K_MOVN);
          break;
        case 12:
          k = K_SYSCALL;
          break;
        case 13:
          k = K_BREAK;
          break;
        case 15:
          k = K_NOP;
          break;  // sync: accesses complete in order
        case 16:
          // Reads from an accumulator name it in rs because rd is the destination. Writes and
          // multiplies name it in rd because rs is a source.
          acc(rs, K_MFHI);
          o.rd = drd;
          break;
        case 17:
          acc(rd, K_MTHI);
          break;
        case 18:
          acc(rs, K_MFLO);
          o.rd = drd;
          break;
        case 19:
          acc(rd, K_MTLO);
          break;
        case 24:
          acc(rd, K_MULT);
          break;
        case 25:
          acc(rd, K_MULTU);
          break;
        case 26:
          k = K_DIV;
          break;
        case 27:
          k = K_DIVU;
          break;
        case 32:
          alu_rd(K_ADD, true);
          break;
        case 33:
          alu_rd(K_ADDU);
          break;
        case 34:
          alu_rd(K_SUB, true);
          break;
        case 35:
          alu_rd(K_SUBU);
          break;
        case 36:
          alu_rd(K_AND);
          break;
        case 37:
          alu_rd(K_OR);
          break;
        case 38:
          alu_rd(K_XOR);
          break;
        case 39:
          alu_rd(K_NOR);
          break;
        case 42:
          alu_rd(K_SLT);
          break;
        case 43:
          alu_rd(K_SLTU);
          break;
        case 48:
          k = K_TGE;
          break;
        case 49:
          k = K_TGEU;
          break;
        case 50:
          k = K_TLT;
          break;
        case 51:
          k = K_TLTU;
          break;
        case 52:
          k = K_TEQ;
          break;
        case 54:
          k = K_TNE;
          break;
        default:
          break;
      }
      break;

    case 1:  // REGIMM
      // rt selects the operation here, so o.rt holds that selector and not a register to read.
      switch (rt) {
        case 0:
          branch(K_BLTZ);
          break;
        case 1:
          branch(K_BGEZ);
          break;
        case 2:
          branch(K_BLTZL);
          break;
        case 3:
          branch(K_BGEZL);
          break;
        case 8:
          k = K_TGEI;
          o.imm = simm;
          break;
        case 9:
          k = K_TGEIU;
          // Sign-extended even though the comparison is unsigned: 0xffff becomes 0xffffffff, not
          // 65535. The same holds for sltiu.
          o.imm = simm;
          break;
        case 10:
          k = K_TLTI;
          o.imm = simm;
          break;
        case 11:
          k = K_TLTIU;
          o.imm = simm;
          break;
        case 12:
          k = K_TEQI;
          o.imm = simm;
          break;
        case 14:
          k = K_TNEI;
          o.imm = simm;
          break;
        case 16:
          branch(K_BLTZAL);
          break;
        case 17:
          branch(K_BGEZAL);
          break;  // bal is bgezal $zero
        case 18:
          branch(K_BLTZALL);
          break;
        case 19:
          branch(K_BGEZALL);
          break;
        case 28:
          if (dsp) branch(K_BPOSGE32);
          break;
        case 31:
          k = K_SYNCI;
          o.imm = simm;
          break;
        default:
          break;
      }
      break;

    case 2:
      k = K_J;
      // A 28-bit offset within a 256 MiB region, not a page offset as for branches. The top four
      // address bits have to come from the pc.
      o.imm = (w & 0x3ffffff) << 2;
      break;
    case 3:
      k = K_JAL;
      o.imm = (w & 0x3ffffff) << 2;
      break;
    case 4:
      branch(K_BEQ);
      break;
    case 5:
      branch(K_BNE);
      break;
    case 6:
      branch(K_BLEZ);
      break;
    case 7:
      branch(K_BGTZ);
      break;
    case 8:
      alu_rt(K_ADDI, simm, true);
      break;
    case 9:
      alu_rt(K_ADDIU, simm);
      break;
    case 10:
      alu_rt(K_SLTI, simm);
      break;
    case 11:
      alu_rt(K_SLTIU, simm);
      break;
    case 12:
      // Logical immediates are zero-extended, so andi with 0xffff keeps the low half and clears
      // the upper one.
      alu_rt(K_ANDI, uimm);
      break;
    case 13:
      alu_rt(K_ORI, uimm);
      break;
    case 14:
      alu_rt(K_XORI, uimm);
      break;
    case 15:
      // The shift is done once at decode time: 0x8040 becomes 0x80400000.
      alu_rt(K_LUI, uimm << 16);
      break;

    case 16:  // COP0
      // This bit separates the operations chosen by fn from the register moves, which rs selects
      // below.
      if (rs & 0x10) {
        switch (fn) {
          case 1:
            k = K_TLBR;
            break;
          case 2:
            k = K_TLBWI;
            break;
          case 6:
            k = K_TLBWR;
            break;
          case 8:
            k = K_TLBP;
            break;
          case 24:
            k = K_ERET;
            break;
          case 31:
            k = K_DERET;
            break;
          case 32:
            k = K_WAIT;
            break;
          default:
            break;
        }
      } else if (rs == 0) {
        k = K_MFC0;
        o.rt = drt;
        // The select field goes in sa, while rd stays raw because it names a CP0 register.
        // Register 16 with select 1 is the pair read_cp0 answers with Config1.
        o.sa = uint8_t(w & 7);
      } else if (rs == 4) {
        k = K_MTC0;
        o.sa = uint8_t(w & 7);
      } else if (rs == 11) {
        // The whole lower half must match: rd is 12 (Status) and bit 5 tells ei from di. Other
        // patterns stay K_RI.
        if ((w & 0xffff) == 0x6000)
          k = K_DI;
        else if ((w & 0xffff) == 0x6020)
          k = K_EI;
        o.rt = drt;
      } else if (rs == 10) {
        k = K_RDPGPR;  // one register set: the previous set is the current one
        o.rd = drd;
      } else if (rs == 14) {
        k = K_WRPGPR;
        o.rd = drd;
      }
      break;

    case 17:
      cop_unusable(1);
      break;  // COP1
    case 18:
      cop_unusable(2);
      break;  // COP2
    case 19:
      cop_unusable(1);
      break;  // COP1X
    case 20:
      branch(K_BEQL);
      break;
    case 21:
      branch(K_BNEL);
      break;
    case 22:
      branch(K_BLEZL);
      break;
    case 23:
      branch(K_BGTZL);
      break;

    case 28:  // opcode 28: multiply-accumulate, clz/clo
      switch (fn) {
        case 0:
          acc(rd, K_MADD);
          break;
        case 1:
          acc(rd, K_MADDU);
          break;
        case 2:
          alu_rd(K_MUL);
          break;
        case 4:
          acc(rd, K_MSUB);
          break;
        case 5:
          acc(rd, K_MSUBU);
          break;
        case 32:
          alu_rd(K_CLZ);
          break;
        case 33:
          alu_rd(K_CLO);
          break;
        case 63:
          k = K_SDBBP;
          break;
        default:
          break;
      }
      break;

    case 31:  // opcode 31: release-2 bit operations, rdhwr, DSP
      switch (fn) {
        case 0: {  // ext rt, rs, pos, size: msbd in rd, lsb in sa
          const unsigned size = rd + 1;
          // A field reaching past bit 31 stays K_RI.
          if (sa + size > 32) break;
          // The mask is unshifted: size 8 gives 0xff. The 64-bit shift is needed for size 32,
          // where shifting a 32-bit 1 by 32 would be undefined.
          alu_rt(K_EXT, uint32_t((uint64_t(1) << size) - 1));
          o.sa = uint8_t(sa);
          break;
        }
        case 4: {  // ins rt, rs, pos, size: msb in rd, lsb in sa
          // Must precede the subtraction, which is unsigned and would wrap if msb were below lsb.
          if (rd < sa) break;
          const unsigned size = rd - sa + 1;
          // Unlike ext, the mask is already in place: lsb 8 and msb 11 give size 4 and 0xf00.
          alu_rt(K_INS, uint32_t(((uint64_t(1) << size) - 1) << sa));
          o.sa = uint8_t(sa);
          break;
        }
        case 32:
          if (sa == 2)
            alu_rd(K_WSBH);
          else if (sa == 16)
            alu_rd(K_SEB);
          else if (sa == 24)
            alu_rd(K_SEH);
          break;
        case 56:  // DSP accumulator and DSPControl access group
          if (!dsp) break;
          if (sa == 18) {
            k = K_RDDSP;
            o.rd = drd;
            // The mask field sits at bit 16 here because rd is the destination. For wrdsp it
            // starts at bit 11, since rs holds the source.
            o.imm = (w >> 16) & 0x3ff;
          } else if (sa == 19) {
            k = K_WRDSP;
            o.imm = (w >> 11) & 0x3ff;
          }
          break;
        case 59:
          // rd stays raw: it is the hardware register number that read_hwr takes.
          k = K_RDHWR;
          o.rt = drt;
          break;
        default:
          break;
      }
      break;

    case 32:
      k = K_LB;
      // A load to $zero is not turned into K_NOP: the access can still fault or reach a device, so
      // only the loaded value goes to the sink.
      o.rt = drt;
      o.imm = simm;
      break;
    case 33:
      k = K_LH;
      o.rt = drt;
      o.imm = simm;
      break;
    case 34:
      k = K_LWL;
      o.rt = drt;
      o.imm = simm;
      // sa marks the side of an unaligned access: 0 for lwl and swl, 1 for lwr and swr.
      o.sa = 0;
      break;
    case 35:
      k = K_LW;
      o.rt = drt;
      o.imm = simm;
      break;
    case 36:
      k = K_LBU;
      o.rt = drt;
      o.imm = simm;
      break;
    case 37:
      k = K_LHU;
      o.rt = drt;
      o.imm = simm;
      break;
    case 38:
      k = K_LWR;
      o.rt = drt;
      o.imm = simm;
      o.sa = 1;
      break;
    case 40:
      // Stores leave rt raw since it is a source: storing $zero must read register 0, not the
      // sink.
      k = K_SB;
      o.imm = simm;
      break;
    case 41:
      k = K_SH;
      o.imm = simm;
      break;
    case 42:
      k = K_SWL;
      o.imm = simm;
      o.sa = 0;
      break;
    case 43:
      k = K_SW;
      o.imm = simm;
      break;
    case 46:
      k = K_SWR;
      o.imm = simm;
      o.sa = 1;
      break;
    case 47:
      k = K_CACHE;
      // rt keeps the raw field, which for this instruction is the cache operation and not a
      // register.
      o.imm = simm;
      break;
    case 48:
      k = K_LL;
      o.rt = drt;
      o.imm = simm;
      break;
    case 49:
      cop_unusable(1);
      break;  // lwc1
    case 50:
      cop_unusable(2);
      break;  // lwc2
    case 51:
      k = K_NOP;
      break;  // pref: a hint, never faults
    case 53:
      cop_unusable(1);
      break;  // ldc1
    case 54:
      cop_unusable(2);
      break;  // ldc2
    case 56:
      k = K_SC;
      // sc both reads rt, as the value to store, and writes it, as the success flag. The source
      // stays raw in o.rt and the destination gets its own field, so sc with $zero stores 0 and
      // drops the flag into the sink.
      o.rd = drt;
      o.imm = simm;
      break;
    case 57:
      cop_unusable(1);
      break;  // swc1
    case 58:
      cop_unusable(2);
      break;  // swc2
    case 61:
      cop_unusable(1);
      break;  // sdc1
    case 62:
      cop_unusable(2);
      break;  // sdc2
    default:
      break;
  }
  // A jump or branch keeps the shape of its delay slot in sa (see the
  // executor); none is known yet.
  if (has_delay_slot(k)) o.sa = 0;
  // The sa cleared above matters to the executor's TAKE, which jumps through slots[op->sa]: entry
  // 0 is do_branch, the general path, while leftover instruction bits would pick an unrelated
  // entry.
  o.h = handlers[k];
  return k;
}

}  // namespace emu
