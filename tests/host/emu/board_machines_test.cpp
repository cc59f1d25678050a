// The board machines: every row of the built-in table names a known SoC and
// a flash the kernel's layouts fit; `-M ID` stands for the row's options,
// and options after it add to them or replace them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/board_machines.h"
#include "flash/spi_nor.h"
#include "options.h"
#include "soc/soc_info.h"

namespace emu::test {
namespace {

int parse(std::vector<std::string> args, MachineOptions &o) {
  args.insert(args.begin(), "veska-emu");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(BoardMachines, EveryRowIsAKnownSocWithAFlashItsImageFits) {
  const std::vector<BoardMachine> &rows = board_machines();
  ASSERT_FALSE(rows.empty());
  for (const BoardMachine &b : rows) {
    SCOPED_TRACE(b.id);
    ASSERT_NE(soc_find(b.soc), nullptr);
    EXPECT_TRUE(b.ram_mib == 32 || b.ram_mib == 64);
    ASSERT_LE(b.flash.size(), 2u);
    for (uint64_t size : b.flash) {
      EXPECT_TRUE(size == 4u << 20 || size == 8u << 20 || size == 16u << 20);
      // The chip the image's size picks, or the one named: of that size.
      const SpiNorModel &chip = spi_nor_model_choose(b.chip.empty() ? std::nullopt : std::optional(b.chip), size);
      EXPECT_EQ(chip.size, size);
    }
    // Stored data lies inside the chip's window.
    for (const auto *list : {&b.macs, &b.cals, &b.pci_cals, &b.mac_texts, &b.envs})
      for (uint32_t a : *list) EXPECT_EQ(a & 0xff000000u, 0xbf000000u) << std::hex << a;
    // Its options are ones the emulator takes.
    MachineOptions o;
    EXPECT_EQ(parse({"-M", b.id, "-kernel", "k"}, o), 0);
    EXPECT_EQ(o.machine, b.soc);
    EXPECT_EQ(o.ram_size, b.ram_mib << 20);
    if (b.layout == "myloader") {
      // A MyLoader block names the board in place of the "board" variable.
      EXPECT_TRUE(o.bootenv.empty());
      EXPECT_EQ(o.myloader, b.myloader);
    } else {
      EXPECT_EQ(o.bootenv.at(0), "board=" + (b.boardenv.empty() ? b.id : b.boardenv));
    }
  }
  // A boot loader that names the board its own way, with a blank.
  const BoardMachine *rspro = board_find("UBNT-RSPRO");
  ASSERT_NE(rspro, nullptr);
  MachineOptions o;
  EXPECT_EQ(parse({"-M", "UBNT-RSPRO", "-kernel", "k"}, o), 0);
  EXPECT_EQ(o.bootenv.at(0), "board=RouterStation PRO");
  // A -myloader after the board replaces the row's block.
  MachineOptions m;
  EXPECT_EQ(parse({"-M", "WP543", "-myloader", "1600,00:03:7f:00:00:01", "-kernel", "k"}, m), 0);
  EXPECT_EQ(m.myloader, "1600,00:03:7f:00:00:01");
}

TEST(BoardMachines, MalformedRowsAreRefusedWithTheirLine) {
  struct Case {
    const char *text, *error;
  } cases[] = {
      {"A ar9344 64 8M tp-link\nB nosuch 64 8M tp-link\n", "line 2: unknown SoC machine 'nosuch'"},
      {"A ar9344 64 6M tp-link\n", "line 1: bad flash '6M'"},
      {"A ar9344 64 8M tp-link\nA ar9344 64 8M tp-link\n", "line 2: board 'A' listed twice"},
      {"A ar9344 64 8M mtdparts\n", "line 1: an mtdparts row needs mtdparts="},
      {"A ar9344 64 8M tp-link mac=0xbfx\n", "line 1: bad addresses in 'mac=0xbfx'"},
      {"A ar9344 64 8M tp-link colour=red\n", "line 1: unknown field 'colour'"},
  };
  for (const Case &c : cases) {
    std::vector<BoardMachine> rows;
    std::string error;
    EXPECT_FALSE(board_table_parse(c.text, rows, error));
    EXPECT_EQ(error, c.error);
  }
  std::vector<BoardMachine> rows;
  std::string error;
  ASSERT_TRUE(board_table_parse("# c\n\nX qca9558 64 16M+8M redboot ethaddr=00:01:02:03:04:05 mac=0xbfff0000,0xbfff0006"
                                " -- -device phy,bus=mdio0,addr=0\n",
                                rows, error))
      << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].flash, (std::vector<uint64_t>{16u << 20, 8u << 20}));
  EXPECT_EQ(rows[0].macs, (std::vector<uint32_t>{0xbfff0000, 0xbfff0006}));
  EXPECT_EQ(rows[0].options, (std::vector<std::string>{"-device", "phy,bus=mdio0,addr=0"}));
  EXPECT_EQ(board_flash_text(rows[0]), "16+8 MiB");
}

TEST(BoardMachines, OptionsAfterTheBoardAddOrReplace) {
  MachineOptions o;
  ASSERT_EQ(parse({"-M", "PB42", "-kernel", "k", "-m", "32", "-bootenv", "ethaddr=02:00:00:00:00:01",
                   "-bootenv", "x=1", "-append", "quiet", "-device", "phy,bus=mdio0,addr=1,id=0x1"},
                  o),
            0);
  EXPECT_EQ(o.machine, "ar7161");
  EXPECT_EQ(o.ram_size, 32u << 20);
  // The row's "ethaddr" replaced in its place, a new variable added.
  EXPECT_EQ(o.bootenv, (std::vector<std::string>{"board=PB42", "ethaddr=02:00:00:00:00:01", "x=1"}));
  EXPECT_EQ(*o.append, "quiet");
  EXPECT_EQ(o.net.phys.size(), 2u);
  // A PHY at the address of the row's own takes its place.
  MachineOptions r;
  ASSERT_EQ(parse({"-M", "RE450", "-kernel", "k", "-device", "phy,bus=mdio-gpio,addr=4,id=0x004dd072,partner=10full"},
                  r),
            0);
  ASSERT_EQ(r.net.phys.size(), 1u);
  EXPECT_EQ(r.net.phys[0].bus, "mdio-gpio");
  EXPECT_NE(r.net.phys[0].cfg.partner, PhyConfig().partner);

  // -append after a row with boot-loader words adds after them.
  MachineOptions m;
  ASSERT_EQ(parse({"-M", "CPE510", "-kernel", "k", "-append", "facts_wait=5"}, m), 0);
  const BoardMachine *b = board_find("CPE510");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*m.append, "mtdparts=" + b->mtdparts + " facts_wait=5");

  // Two boards at once make no board.
  MachineOptions t;
  EXPECT_EQ(parse({"-M", "PB42", "-M", "CPE510", "-kernel", "k"}, t), 1);
}

TEST(BoardMachines, AnImageOfAnotherSizeIsRefused) {
  char path[] = "/tmp/veska-board-drive-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4 << 20), 0);
  close(fd);
  std::string drive = std::string("file=") + path + ",if=mtd,format=raw";
  MachineOptions o;
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"-M", "TL-WDR4300", "-kernel", "k", "-drive", drive}, o), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("the image has 4194304 bytes, board TL-WDR4300's flash on chip select 0 8388608"),
            std::string::npos)
      << err;
  ASSERT_EQ(truncate(path, 8 << 20), 0);
  MachineOptions g;
  EXPECT_EQ(parse({"-M", "TL-WDR4300", "-kernel", "k", "-drive", drive}, g), 0);
  unlink(path);
}

}  // namespace
}  // namespace emu::test
