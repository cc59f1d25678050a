#include "soc/soc_info.h"

#include <array>

namespace emu {

namespace {

using F = SocFamily;
constexpr CpuModel k24 = CpuModel::k24Kc;
constexpr CpuModel k74 = CpuModel::k74Kc;

constexpr uint32_t M = 1000000;

// PLL words are chosen so the family's formulas give rates such chips run at
// (and, for AR7161 and AR7240, the words of the kernel's worked examples).
constexpr std::array<uint32_t, 5> kAr71xxPll = {0x00140038};                 // 320/160/80 MHz
constexpr std::array<uint32_t, 5> kAr724xPll = {0x00480414};                 // 400/200/100 MHz
constexpr std::array<uint32_t, 5> kAr913xPll = {0x00480050};                 // 400/200/100, 5 MHz ref
constexpr std::array<uint32_t, 5> kAr933xPll = {0x00818000, 0, 0x00008000};  // 400/400/200, 25 MHz ref
constexpr std::array<uint32_t, 5> kAr934xPll = {0x00081700, 0x00815000, 0x01308000};   // 560/400/200 MHz
constexpr std::array<uint32_t, 5> kQca953xPll = {0x00081d00, 0x00818000, 0x01308000};  // 650/400/200 MHz
constexpr std::array<uint32_t, 5> kQca955xPll = {0x00081900, 0x00817800, 0x01010000};  // 720/600/200 MHz
constexpr std::array<uint32_t, 5> kQca956xPll = {0x00081000, 0x00f80000, 0x00810000, 0x00d00000,
                                                 0x01010000};  // 775/650/216.7 MHz, 25 MHz ref

// name, type, family, revision, core, PLL words, strap, CPU/DDR/AHB/ref rates, GPIO lines
constexpr std::array<SocInfo, 18> kSocs = {{
    {"ar7130", 1, F::ar71xx, 0x00a8, k24, kAr71xxPll, 0, 320 * M, 160 * M, 80 * M, 40 * M, 16},
    {"ar7141", 2, F::ar71xx, 0x00a9, k24, kAr71xxPll, 0, 320 * M, 160 * M, 80 * M, 40 * M, 16},
    {"ar7161", 3, F::ar71xx, 0x00aa, k24, kAr71xxPll, 0, 320 * M, 160 * M, 80 * M, 40 * M, 16},
    {"ar7240", 4, F::ar724x, 0x00c0, k24, kAr724xPll, 0, 400 * M, 200 * M, 100 * M, 40 * M, 18},
    {"ar7241", 5, F::ar724x, 0x0101, k24, kAr724xPll, 0, 400 * M, 200 * M, 100 * M, 40 * M, 20},
    {"ar7242", 6, F::ar724x, 0x1101, k24, kAr724xPll, 0, 400 * M, 200 * M, 100 * M, 40 * M, 20},
    {"ar9130", 7, F::ar913x, 0x00b0, k24, kAr913xPll, 0, 400 * M, 200 * M, 100 * M, 5 * M, 22},
    {"ar9132", 8, F::ar913x, 0x00b9, k24, kAr913xPll, 0, 400 * M, 200 * M, 100 * M, 5 * M, 22},
    // AR933x strap 0xac bit 0 clear: 25 MHz reference.
    {"ar9330", 9, F::ar933x, 0x0111, k24, kAr933xPll, 0, 400 * M, 400 * M, 200 * M, 25 * M, 30},
    {"ar9331", 10, F::ar933x, 0x1111, k24, kAr933xPll, 0, 400 * M, 400 * M, 200 * M, 25 * M, 30},
    // AR934x and later: strap 0xb0 bit 4 set is a 40 MHz reference; bit 6
    // (PCIe present) stays clear because no PCIe host is modelled.
    {"ar9341", 11, F::ar934x, 0x0122, k74, kAr934xPll, 0x10, 560 * M, 400 * M, 200 * M, 40 * M, 23},
    {"ar9342", 12, F::ar934x, 0x1122, k74, kAr934xPll, 0x10, 560 * M, 400 * M, 200 * M, 40 * M, 23},
    {"ar9344", 13, F::ar934x, 0x2122, k74, kAr934xPll, 0x10, 560 * M, 400 * M, 200 * M, 40 * M, 23},
    {"qca9533", 14, F::qca953x, 0x0160, k24, kQca953xPll, 0, 650 * M, 400 * M, 200 * M, 25 * M, 18},
    {"qca9556", 15, F::qca955x, 0x0130, k74, kQca955xPll, 0x10, 720 * M, 600 * M, 200 * M, 40 * M, 24},
    {"qca9558", 16, F::qca955x, 0x1130, k74, kQca955xPll, 0x10, 720 * M, 600 * M, 200 * M, 40 * M, 24},
    // QCA956x and TP9343: strap bit 2 is the 40 MHz reference; clear here.
    {"tp9343", 17, F::qca956x, 0x0151, k74, kQca956xPll, 0, 775 * M, 650 * M, 216666666, 25 * M, 23},
    {"qca9563", 18, F::qca956x, 0x1151, k74, kQca956xPll, 0, 775 * M, 650 * M, 216666666, 25 * M, 23},
}};

constexpr bool names_unique() {
  for (size_t i = 0; i < kSocs.size(); i++)
    for (size_t j = i + 1; j < kSocs.size(); j++)
      if (std::string_view(kSocs[i].name) == kSocs[j].name || kSocs[i].type == kSocs[j].type) return false;
  return true;
}
static_assert(names_unique());

}  // namespace

std::span<const SocInfo> soc_table() { return kSocs; }

const SocInfo *soc_find(std::string_view name) {
  for (const SocInfo &s : kSocs)
    if (name == s.name) return &s;
  return nullptr;
}

}  // namespace emu
