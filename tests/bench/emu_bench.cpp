// Processor throughput: straight integer code, system-call round trips and
// TLB refills.
//
// Prints exactly three lines (optional arguments: the instructions of each
// part, for measuring with a host-instruction counter, then "interpret" to
// run every part with host code off, for comparing the two):
//   emu_mips <value> Minstr/s              emulated instructions per host second
//   emu_exc_per_s <value> exc/s            syscall exceptions taken and returned
//   emu_tlb_refill_per_s <value> refill/s  TLB misses refilled and returned from
// The guest programs are given as machine words (assembled with clang for
// mips32r2 big-endian) with their source beside each word.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "bus.h"
#include "cpu.h"

namespace {

// At 0x80000000: a running hash over a 1 KiB buffer at 0x80001000, for ever.
const uint32_t kIntLoop[] = {
    0x3c081000,  // lui $8, 0x1000          Status: CU0, kernel, interrupts off
    0x40886000,  // mtc0 $8, $12
    0x000000c0,  // ehb
    0x3c048000,  // lui $4, 0x8000
    0x24841000,  // addiu $4, $4, 0x1000   buf
    0x3c020001,  // lui $2, 1
    0x34422345,  // ori $2, $2, 0x2345
    0x00802825,  // outer: move $5, $4
    0x24060100,  // addiu $6, $zero, 256
    0x8ca70000,  // inner: lw $7, 0($5)
    0x24c6ffff,  // addiu $6, $6, -1
    0x00471021,  // addu $2, $2, $7
    0x00021940,  // sll $3, $2, 5
    0x00431026,  // xor $2, $2, $3
    0x000219c2,  // srl $3, $2, 7
    0x00431021,  // addu $2, $2, $3
    0xaca20000,  // sw $2, 0($5)
    0x14c0fff7,  // bnez $6, inner
    0x24a50004,  // addiu $5, $5, 4        (delay slot)
    0x1000fff3,  // b outer
    0x00000000,  // nop
};

// Exception handler at 0x80000180: step EPC past the syscall and return.
const uint32_t kSysHandler[] = {
    0x401a7000,  // mfc0 $26, $14
    0x275a0004,  // addiu $26, $26, 4
    0x409a7000,  // mtc0 $26, $14
    0x42000018,  // eret
};

// Boot code at 0x80001000: wired TLB entry 0 maps user 0x00400000 to
// physical 0x2000 (ASID 1), then eret into user mode.
const uint32_t kSysBoot[] = {
    0x3c081000,  // lui $8, 0x1000
    0x40886000,  // mtc0 $8, $12           Status: CU0
    0x3c088000,  // lui $8, 0x8000
    0x40887801,  // mtc0 $8, $15, 1        EBase
    0x40800000,  // mtc0 $zero, $0         Index 0
    0x24080001,  // addiu $8, $zero, 1
    0x40883000,  // mtc0 $8, $6            Wired 1
    0x3c080040,  // lui $8, 0x0040
    0x35080001,  // ori $8, $8, 1
    0x40885000,  // mtc0 $8, $10           EntryHi 0x00400001
    0x2408009e,  // addiu $8, $zero, 0x9e  PFN 2, cacheable, D, V
    0x40881000,  // mtc0 $8, $2
    0x40801800,  // mtc0 $zero, $3
    0x40802800,  // mtc0 $zero, $5
    0x000000c0,  // ehb
    0x42000002,  // tlbwi
    0x3c080040,  // lui $8, 0x0040
    0x40887000,  // mtc0 $8, $14           EPC = user code
    0x24080012,  // addiu $8, $zero, 0x12  KSU user, EXL
    0x40886000,  // mtc0 $8, $12
    0x000000c0,  // ehb
    0x42000018,  // eret
};

// User code at physical 0x2000 (virtual 0x00400000).
const uint32_t kSysUser[] = {
    0x24020fa0,  // addiu $2, $zero, 4000
    0x0000000c,  // 1: syscall
    0x1000fffe,  // b 1b
    0x24630001,  // addiu $3, $3, 1
};

// TLB refills: at 0x80000000 a refill handler shaped like the kernel's
// (reads of Context and BadVAddr, both EntryLo registers written, tlbwr,
// eret) maps each pair of a 2 MiB window at virtual 0 to physical 4 MiB.
const uint32_t kRefillHandler[] = {
    0x401a2000,  // mfc0 $26, $4            Context
    0x401b4000,  // mfc0 $27, $8            BadVAddr
    0x001bdb42,  // srl $27, $27, 13        VPN2
    0x337b00ff,  // andi $27, $27, 0xff     256 pairs
    0x001bd9c0,  // sll $27, $27, 7         (2 * VPN2) << 6
    0x3c1a0001,  // lui $26, 1              PFN 0x400 << 6
    0x037ad821,  // addu $27, $27, $26
    0x377a001e,  // ori $26, $27, 0x1e      cacheable, dirty, valid
    0x409a1000,  // mtc0 $26, $2
    0x275b0040,  // addiu $27, $26, 0x40    the odd page
    0x409b1800,  // mtc0 $27, $3
    0x42000006,  // tlbwr
    0x42000018,  // eret
};

// At 0x80001000, in kernel mode: a load from a new pair of pages each
// round (256 pairs through a 16-entry TLB: every load misses).
const uint32_t kRefillLoop[] = {
    0x3c081000,  // lui $8, 0x1000
    0x40886000,  // mtc0 $8, $12            Status: CU0, kernel, EXL clear
    0x40805000,  // mtc0 $zero, $10         EntryHi: ASID 0
    0x40802800,  // mtc0 $zero, $5          PageMask
    0x40803000,  // mtc0 $zero, $6          Wired 0
    0x24040000,  // addiu $4, $zero, 0
    0x24020000,  // addiu $2, $zero, 0
    0x00042b40,  // loop: sll $5, $4, 13
    0x8ca60000,  // lw $6, 0($5)
    0x00461021,  // addu $2, $2, $6
    0x24840001,  // addiu $4, $4, 1
    0x308400ff,  // andi $4, $4, 0xff
    0x08000407,  // j loop
    0x24630001,  // addiu $3, $3, 1         (delay slot)
};

void put(emu::Bus &bus, uint32_t pa, const uint32_t *w, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const uint8_t b[4] = {uint8_t(w[i] >> 24), uint8_t(w[i] >> 16), uint8_t(w[i] >> 8), uint8_t(w[i])};
    bus.poke(pa + uint32_t(4 * i), b, 4);
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Piece {
  uint32_t pa;
  const uint32_t *words;
  size_t n;
};
struct Rate {
  double instructions, exceptions;  // a second
};
// The program's pieces in a fresh board's RAM, run from pc for n
// instructions after a warm-up (decode, translation caches).
Rate rate(const emu::CpuConfig &cfg, std::initializer_list<Piece> pieces, uint32_t pc, uint64_t n) {
  emu::Bus bus;
  bus.set_ram(16u << 20);
  for (const Piece &p : pieces) put(bus, p.pa, p.words, p.n);
  emu::Cpu cpu(bus, cfg);
  cpu.set_pc(pc);
  cpu.run(1'000'000);
  const uint64_t i0 = cpu.icount(), e0 = cpu.exceptions_taken();
  const auto t0 = std::chrono::steady_clock::now();
  cpu.run(n);
  const double s = seconds_since(t0);
  return {double(cpu.icount() - i0) / s, double(cpu.exceptions_taken() - e0) / s};
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t kIntInstructions = argc > 1 ? std::strtoull(argv[1], nullptr, 0) : 1'500'000'000;
  const uint64_t kSysInstructions = argc > 2 ? std::strtoull(argv[2], nullptr, 0) : 400'000'000;
  const uint64_t kRefillInstructions = argc > 3 ? std::strtoull(argv[3], nullptr, 0) : 200'000'000;
  emu::CpuConfig cfg;
  cfg.translate = !(argc > 4 && std::strcmp(argv[4], "interpret") == 0);

  const Rate ints = rate(cfg, {{0, kIntLoop, std::size(kIntLoop)}}, 0x80000000u, kIntInstructions);
  const Rate sys = rate(cfg,
                        {{0x180, kSysHandler, std::size(kSysHandler)},
                         {0x1000, kSysBoot, std::size(kSysBoot)},
                         {0x2000, kSysUser, std::size(kSysUser)}},
                        0x80001000u, kSysInstructions);
  const Rate refills = rate(cfg,
                            {{0, kRefillHandler, std::size(kRefillHandler)},
                             {0x1000, kRefillLoop, std::size(kRefillLoop)}},
                            0x80001000u, kRefillInstructions);

  std::printf("emu_mips %.1f Minstr/s\n", ints.instructions / 1e6);
  std::printf("emu_exc_per_s %.0f exc/s\n", sys.exceptions);
  std::printf("emu_tlb_refill_per_s %.0f refill/s\n", refills.exceptions);
  return 0;
}
