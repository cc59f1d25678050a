// Every machine answers with a revision id that the kernel's decoding table
// maps to its own chip, on the core that chip carries.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "soc_fixture.h"

namespace emu::test {
namespace {

struct Decoded {
  unsigned type;
  unsigned rev;
};

// The kernel's table: major id (bits 4-15) and minor bits to type and revision.
Decoded decode(uint32_t id) {
  uint32_t minor = id & 3;
  switch (id & 0xfff0) {
    case 0x00a0:
      return {minor < 3 ? 1 + minor : 0, (id >> 2) & 3};
    case 0x00b0:
      return {minor < 2 ? 7 + minor : 0, (id >> 2) & 3};
    case 0x00c0:
      return {4, id & 3};
    case 0x0100:
      return {5, id & 3};
    case 0x1100:
      return {6, id & 3};
    case 0x0110:
      return {9, id & 3};
    case 0x1110:
      return {10, id & 3};
    case 0x0120:
      return {11, id & 0xf};
    case 0x1120:
      return {12, id & 0xf};
    case 0x2120:
      return {13, id & 0xf};
    case 0x0140:
      return {14, id & 0xf};
    case 0x0160:
      return {14, 2};
    case 0x0130:
      return {15, id & 0xf};
    case 0x1130:
      return {16, id & 0xf};
    case 0x0150:
      return {17, id & 0xf};
    case 0x1150:
      return {18, id & 0xf};
  }
  return {0, 0};
}

const char *const kChip[19] = {"",     "7130", "7141", "7161", "7240", "7241", "7242", "9130", "9132", "9330",
                               "9331", "9341", "9342", "9344", "9533", "9556", "9558", "9343", "956X"};

TEST(SocIdentity, EveryMachineDecodesToItsChip) {
  std::set<unsigned> types;
  for (const SocInfo &s : soc_table()) {
    SCOPED_TRACE(s.name);
    SocBench b(s.name);
    uint32_t id = b.rd(kReset + 0x90);
    EXPECT_EQ(id, s.revision);
    Decoded d = decode(id);
    ASSERT_EQ(d.type, s.type);
    types.insert(d.type);
    std::string name = s.name, chip = kChip[d.type];
    if (chip == "956X")
      EXPECT_EQ(name, "qca9563");
    else
      EXPECT_EQ(name.substr(name.size() - 4), chip);
    // 74Kc on AR934x, QCA955x, QCA956x and TP9343; 24Kc on the rest.
    bool k74 = s.type >= 11 && s.type != 14;
    EXPECT_EQ(s.cpu, k74 ? CpuModel::k74Kc : CpuModel::k24Kc);
  }
  EXPECT_EQ(types.size(), 18u);  // every row of the table has a machine
  ASSERT_NE(soc_find(kDefaultSoc), nullptr);
}

TEST(SocIdentity, RevisionCanBePresetToAnyValue) {
  SocBench b("ar9344");
  for (uint32_t id : {0x000000a3u, 0x00000160u, 0x0000deadu}) {
    b.preset(kReset + 0x90, id);
    EXPECT_EQ(b.rd(kReset + 0x90), id);
  }
  // The register is read-only to software.
  EXPECT_EQ(b.bus.write(kReset + 0x90, 4, 0), BusResult::unmodelled);
  EXPECT_EQ(b.rd(kReset + 0x90), 0x0000deadu);
}

}  // namespace
}  // namespace emu::test
