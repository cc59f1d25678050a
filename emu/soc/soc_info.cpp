#include "soc/soc_info.h"

#include <array>

namespace emu {

namespace {

using F = SocFamily;
constexpr CpuModel k24 = CpuModel::k24Kc;
constexpr CpuModel k74 = CpuModel::k74Kc;

// PLL words are chosen so the family's formulas give rates such chips run at
// (and, for AR7161 and AR7240, the words of the kernel's worked examples).
constexpr uint32_t kAr71xxPll[5] = {0x00140038};                    // 320/160/80 MHz
constexpr uint32_t kAr724xPll[5] = {0x00480414};                    // 400/200/100 MHz
constexpr uint32_t kAr913xPll[5] = {0x00480050};                    // 400/200/100 MHz, 5 MHz ref
constexpr uint32_t kAr933xPll[5] = {0x00818000, 0, 0x00008000};     // 400/400/200 MHz, 25 MHz ref
constexpr uint32_t kAr934xPll[5] = {0x00081700, 0x00815000, 0x01308000};  // 560/400/200 MHz
constexpr uint32_t kQca953xPll[5] = {0x00081d00, 0x00818000, 0x01308000};  // 650/400/200 MHz
constexpr uint32_t kQca955xPll[5] = {0x00081900, 0x00817800, 0x01010000};  // 720/600/200 MHz
constexpr uint32_t kQca956xPll[5] = {0x00081000, 0x00f80000, 0x00810000, 0x00d00000,
                                     0x01010000};  // 775/650/216.7 MHz, 25 MHz ref

#define PLL(a) {a[0], a[1], a[2], a[3], a[4]}

constexpr std::array<SocInfo, 18> kSocs = {{
    {"ar7130", 1, F::ar71xx, 0x00a8, k24, PLL(kAr71xxPll), 0, 320000000, 160000000, 80000000, 40000000, 16},
    {"ar7141", 2, F::ar71xx, 0x00a9, k24, PLL(kAr71xxPll), 0, 320000000, 160000000, 80000000, 40000000, 16},
    {"ar7161", 3, F::ar71xx, 0x00aa, k24, PLL(kAr71xxPll), 0, 320000000, 160000000, 80000000, 40000000, 16},
    {"ar7240", 4, F::ar724x, 0x00c0, k24, PLL(kAr724xPll), 0, 400000000, 200000000, 100000000, 40000000, 18},
    {"ar7241", 5, F::ar724x, 0x0101, k24, PLL(kAr724xPll), 0, 400000000, 200000000, 100000000, 40000000, 20},
    {"ar7242", 6, F::ar724x, 0x1101, k24, PLL(kAr724xPll), 0, 400000000, 200000000, 100000000, 40000000, 20},
    {"ar9130", 7, F::ar913x, 0x00b0, k24, PLL(kAr913xPll), 0, 400000000, 200000000, 100000000, 5000000, 22},
    {"ar9132", 8, F::ar913x, 0x00b9, k24, PLL(kAr913xPll), 0, 400000000, 200000000, 100000000, 5000000, 22},
    // AR933x strap 0xac bit 0 clear: 25 MHz reference.
    {"ar9330", 9, F::ar933x, 0x0111, k24, PLL(kAr933xPll), 0, 400000000, 400000000, 200000000, 25000000, 30},
    {"ar9331", 10, F::ar933x, 0x1111, k24, PLL(kAr933xPll), 0, 400000000, 400000000, 200000000, 25000000, 30},
    // AR934x and later: strap 0xb0 bit 4 set is a 40 MHz reference; bit 6
    // (PCIe present) stays clear because no PCIe host is modelled.
    {"ar9341", 11, F::ar934x, 0x0122, k74, PLL(kAr934xPll), 0x10, 560000000, 400000000, 200000000, 40000000, 23},
    {"ar9342", 12, F::ar934x, 0x1122, k74, PLL(kAr934xPll), 0x10, 560000000, 400000000, 200000000, 40000000, 23},
    {"ar9344", 13, F::ar934x, 0x2122, k74, PLL(kAr934xPll), 0x10, 560000000, 400000000, 200000000, 40000000, 23},
    {"qca9533", 14, F::qca953x, 0x0160, k24, PLL(kQca953xPll), 0, 650000000, 400000000, 200000000, 25000000, 18},
    {"qca9556", 15, F::qca955x, 0x0130, k74, PLL(kQca955xPll), 0x10, 720000000, 600000000, 200000000, 40000000, 24},
    {"qca9558", 16, F::qca955x, 0x1130, k74, PLL(kQca955xPll), 0x10, 720000000, 600000000, 200000000, 40000000, 24},
    // QCA956x and TP9343: strap bit 2 is the 40 MHz reference; clear here.
    {"tp9343", 17, F::qca956x, 0x0151, k74, PLL(kQca956xPll), 0, 775000000, 650000000, 216666666, 25000000, 23},
    {"qca9563", 18, F::qca956x, 0x1151, k74, PLL(kQca956xPll), 0, 775000000, 650000000, 216666666, 25000000, 23},
}};

#undef PLL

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
