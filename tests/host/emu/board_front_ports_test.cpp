// A board machine's front ports: derived from its row's wiring in the
// order its MACs come, cabled by `-nic BACKEND[,port=N]`, listed by
// `-M ID,help`; and the refusals that stand in the way of a second switch
// or a back end on a MAC the board's switch holds.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "board/board_machines.h"
#include "elf_fixture.h"
#include "machine.h"
#include "options.h"

namespace emu::test {
namespace {

int parse(std::vector<std::string> args, MachineOptions &o) {
  args.insert(args.begin(), "veska-emu");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

std::vector<std::string> listing(const char *id) {
  const BoardMachine *b = board_find(id);
  EXPECT_NE(b, nullptr) << id;
  std::vector<std::string> out;
  if (b)
    for (const FrontPort &p : board_front_ports(*b)) out.push_back(front_port_text(p));
  return out;
}

std::vector<std::string> switch_ports(const std::string &chip, unsigned first, unsigned count, unsigned mac) {
  std::vector<std::string> out;
  for (unsigned p = first; p < first + count; p++)
    out.push_back(chip + " port " + std::to_string(p) + " (PHY " +
                  std::to_string(chip.rfind("rtl", 0) == 0 ? p : p - 1) + "), CPU port gmac" +
                  std::to_string(mac));
  return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BoardFrontPorts, EachBoardsPortsInTheOrderOfItsMacs) {
  struct Case {
    const char *board;
    std::vector<std::string> ports;
  } cases[] = {
      // Both MACs on the one switch (cpu= and cpu6=): its five ports once.
      {"DAP-2695-A1", switch_ports("ar8327", 1, 5, 0)},
      // MAC 1 on the switch's PHY 4: that port is the MAC's own.
      {"WNDR3700", switch_ports("rtl8366s", 0, 4, 0) +
                       std::vector<std::string>{"gmac1's own cable (PHY 4 of the rtl8366s)"}},
      {"JWAP003",
       switch_ports("ar8216", 1, 4, 0) + std::vector<std::string>{"gmac1's own cable (PHY 4 of the ar8216)"}},
      // MAC 1 first: the built-in switch's LAN ports, then PHY 4 straight to
      // GE0 (the first chip version).
      {"DIR-505-A1", switch_ports("builtin-switch", 1, 4, 1) +
                         std::vector<std::string>{"builtin-switch port 5 (PHY 4), straight to gmac0"}},
      // The second version: PHY 4 is GE0's while GE0 has nothing else ...
      {"TL-WR841N-v9", switch_ports("builtin-switch", 1, 4, 1) +
                           std::vector<std::string>{"builtin-switch port 5 (PHY 4), straight to gmac0"}},
      // ... and a fifth LAN port while GE0 is another switch's CPU port.
      {"DB120", switch_ports("ar8327", 1, 5, 0) + switch_ports("builtin-switch", 1, 5, 1)},
      // GE0 on PHYs of its own; GE1 into the built-in switch.
      {"ALFA-NX", std::vector<std::string>{"gmac0's own cable (PHYs 0, 1, 2, 3, 4 on mdio0)"} +
                      switch_ports("builtin-switch", 1, 4, 1)},
      {"OM5P-ACv2", {"gmac0's own cable (PHY 4 on mdio0)", "gmac1's own cable (PHY 1 on mdio1)"}},
      // MAC 1's PHY on MAC 0's bus.
      {"ALFA-AP96", {"gmac0's own cable (PHY 4 on mdio0)", "gmac1's own cable (PHY 5 on mdio0)"}},
      {"TL-WR941ND",
       {"mv88e6060 port 0 (PHY 0), CPU port gmac0", "mv88e6060 port 1 (PHY 1), CPU port gmac0",
        "mv88e6060 port 2 (PHY 2), CPU port gmac0", "mv88e6060 port 3 (PHY 3), CPU port gmac0",
        "mv88e6060 port 4 (PHY 4), CPU port gmac0"}},
      {"TL-WR2543N", switch_ports("rtl8367", 0, 5, 0)},
      {"UBNT-LSX", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(listing(c.board), c.ports) << c.board;
}

TEST(BoardFrontPorts, RowsGiveTheirMacsInTheirOrder) {
  struct Case {
    const char *text, *error;
  } bad[] = {
      {"A ar9344 64 8M tp-link eth=2\n",
       "line 1: eth= is MAC[:phyA],... (MAC 0 or 1, each once) or none, not '2'"},
      {"A ar9344 64 8M tp-link eth=0,0\n",
       "line 1: eth= is MAC[:phyA],... (MAC 0 or 1, each once) or none, not '0,0'"},
      {"A ar9344 64 8M tp-link eth=1:phy\n",
       "line 1: eth= is MAC[:phyA],... (MAC 0 or 1, each once) or none, not '1:phy'"},
      {"A ar9344 64 8M tp-link eth=1:phy32\n",
       "line 1: eth= is MAC[:phyA],... (MAC 0 or 1, each once) or none, not '1:phy32'"},
  };
  for (const Case &c : bad) {
    std::vector<BoardMachine> rows;
    std::string error;
    EXPECT_FALSE(board_table_parse(c.text, rows, error));
    EXPECT_EQ(error, c.error);
  }
  std::vector<BoardMachine> rows;
  std::string error;
  ASSERT_TRUE(
      board_table_parse("A ar9344 64 8M tp-link\nB ar9344 64 8M tp-link eth=1,0:phy4\n"
                        "C ar9344 64 8M tp-link eth=none\n",
                        rows, error))
      << error;
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_EQ(rows[0].eth.size(), 2u);
  EXPECT_EQ(rows[0].eth[0].mac, 0u);
  EXPECT_EQ(rows[0].eth[1].mac, 1u);
  ASSERT_EQ(rows[1].eth.size(), 2u);
  EXPECT_EQ(rows[1].eth[0].mac, 1u);
  EXPECT_EQ(rows[1].eth[0].phy, -1);
  EXPECT_EQ(rows[1].eth[1].mac, 0u);
  EXPECT_EQ(rows[1].eth[1].phy, 4);
  EXPECT_TRUE(rows[2].eth.empty());
}

std::string setting(const SwitchOption &so, const std::string &key) {
  for (auto &[k, v] : so.settings)
    if (k == key) return v;
  return "";
}

TEST(BoardFrontPorts, NicCablesTheNextFrontPortOrTheOneItNames) {
  MachineOptions o;
  ASSERT_EQ(parse({"-M", "DAP-2695-A1", "-kernel", "k", "-nic", "pcap,out=/dev/null,port=4", "-nic",
                   "tap,ifname=a,script=no,downscript=no", "-nic",
                   "socket,id=s,udp=127.0.0.1:9,localaddr=127.0.0.1:8"},
                  o),
            0);
  ASSERT_EQ(o.net.switches.size(), 1u);
  const SwitchOption &sw = o.net.switches[0];
  EXPECT_EQ(sw.model, "ar8327");
  EXPECT_EQ(sw.board, "DAP-2695-A1");
  // The named port first; the others take the free ones in order.
  EXPECT_EQ(setting(sw, "port4"), "port4");
  EXPECT_EQ(setting(sw, "port1"), "port1");
  EXPECT_EQ(setting(sw, "port2"), "s");
  EXPECT_EQ(setting(sw, "cpu"), "gmac0");
  EXPECT_TRUE(o.net.bindings.empty());
  ASSERT_EQ(o.net.netdevs.size(), 3u);

  // A switch given before the board keeps its own ports.
  MachineOptions f;
  ASSERT_EQ(parse({"-device", "ar8327,bus=mdio1", "-M", "DAP-2695-A1", "-kernel", "k", "-nic",
                   "pcap,out=/dev/null"},
                  f),
            0);
  ASSERT_EQ(f.net.switches.size(), 2u);
  EXPECT_EQ(setting(f.net.switches[0], "port1"), "");
  EXPECT_EQ(setting(f.net.switches[1], "port1"), "port1");

  // A MAC's own cable binds the MAC; on a switch PHY, with that PHY.
  MachineOptions w;
  ASSERT_EQ(parse({"-M", "WNDR3700", "-kernel", "k", "-nic", "pcap,out=/dev/null,port=5"}, w), 0);
  ASSERT_EQ(w.net.bindings.size(), 1u);
  EXPECT_EQ(w.net.bindings[0].unit, 1u);
  EXPECT_EQ(w.net.bindings[0].netdev, "port5");
  EXPECT_EQ(w.net.bindings[0].switch_phy_of, 0);
  EXPECT_EQ(w.net.bindings[0].phy, 4u);

  // The built-in switch, which no row option names, gets its cable too.
  MachineOptions b;
  ASSERT_EQ(parse({"-M", "TL-WR841N-v9", "-kernel", "k", "-nic", "pcap,out=/dev/null,port=5", "-nic",
                   "pcap,id=x,out=/dev/null"},
                  b),
            0);
  ASSERT_EQ(b.net.switches.size(), 1u);
  EXPECT_EQ(b.net.switches[0].model, "builtin-switch");
  EXPECT_EQ(setting(b.net.switches[0], "port5"), "port5");
  EXPECT_EQ(setting(b.net.switches[0], "port1"), "x");

  // unit= binds a MAC as before, on a board too, and so does -nic on a SoC
  // machine.
  MachineOptions u;
  ASSERT_EQ(parse({"-M", "DAP-2695-A1", "-kernel", "k", "-nic", "pcap,out=/dev/null,unit=1"}, u), 0);
  ASSERT_EQ(u.net.bindings.size(), 1u);
  EXPECT_EQ(u.net.bindings[0].unit, 1u);
  EXPECT_EQ(u.net.bindings[0].netdev, "nic1");
  MachineOptions s;
  ASSERT_EQ(parse({"-kernel", "k", "-nic", "pcap,out=/dev/null"}, s), 0);
  ASSERT_EQ(s.net.bindings.size(), 1u);
  EXPECT_EQ(s.net.bindings[0].unit, 0u);
}

TEST(BoardFrontPorts, NicRefusalsSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      {{"-M", "DAP-2695-A1", "-nic", "pcap,port=6"},
       "veska-emu: -nic port=6: board DAP-2695-A1 has 5 front ports (-M DAP-2695-A1,help lists them)\n"},
      {{"-M", "DAP-2695-A1", "-nic", "pcap,port=2", "-nic", "pcap,id=b,port=2"},
       "veska-emu: -nic port=2: front port 2 is given twice\n"},
      {{"-M", "OM5P-ACv2", "-nic", "pcap", "-nic", "pcap,id=b", "-nic", "pcap,id=c"},
       "veska-emu: -nic 'pcap,id=c': board OM5P-ACv2's 2 front ports are all cabled (-M OM5P-ACv2,help lists "
       "them)\n"},
      {{"-M", "DAP-2695-A1", "-nic", "pcap,port=0"},
       "veska-emu: -nic: port= is a front port number from 1, not '0'\n"},
      {{"-M", "DAP-2695-A1", "-nic", "pcap,unit=0,port=1"},
       "veska-emu: -nic 'pcap,unit=0,port=1': unit= binds a MAC, port= a board's front port: give one of "
       "them\n"},
      {{"-nic", "pcap,port=1"},
       "veska-emu: -nic port=1 picks a board's front port: use a board machine (-M ID; -M ID,help lists its "
       "ports)\n"},
      {{"-M", "UBNT-LSX", "-nic", "pcap"},
       "veska-emu: -nic 'pcap': board UBNT-LSX has no front ports (unit= binds a MAC)\n"},
  };
  for (Case &c : cases) {
    c.args.insert(c.args.end(), {"-kernel", "k"});
    MachineOptions o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(c.args, o), 1) << c.error;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
  }
}

TEST(BoardFrontPorts, BoardHelpListsThem) {
  MachineOptions o;
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse({"-M", "WNDR3700,help"}, o), -1);
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(out.find('\n') + 1),
            "Flash: 8 MiB SPI NOR on chip select 0 (-drive file=F,if=mtd,format=raw)\n"
            "Front ports (-nic BACKEND[,port=N]):\n"
            "  port=1  rtl8366s port 0 (PHY 0), CPU port gmac0\n"
            "  port=2  rtl8366s port 1 (PHY 1), CPU port gmac0\n"
            "  port=3  rtl8366s port 2 (PHY 2), CPU port gmac0\n"
            "  port=4  rtl8366s port 3 (PHY 3), CPU port gmac0\n"
            "  port=5  gmac1's own cable (PHY 4 of the rtl8366s)\n");
  EXPECT_EQ(out.rfind("-M ar7161 -m 64 -bootenv board=WNDR3700", 0), 0u) << out;
  MachineOptions n;
  testing::internal::CaptureStdout();
  EXPECT_EQ(parse({"-M", "UBNT-LSX,help"}, n), -1);
  fflush(stdout);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.substr(out.find('\n') + 1), "Flash: 4 MiB SPI NOR on chip select 0 (-drive file=F,if=mtd,format=raw)\n"
                                             "No front ports.\n");
}

// The flash line of every kind of row: a pair of SPI chips, a chip model
// of its own, one parallel chip, none.
TEST(BoardFrontPorts, BoardHelpSaysTheFlash) {
  struct Case {
    const char *board, *flash;
  } cases[] = {
      {"ALFA-AP120C", "Flash: 16 MiB SPI NOR on chip select 0 and 16 MiB on chip select 1 (-drive "
                      "file=F,if=mtd,format=raw, one for each)"},
      {"DAP-2695-A1", "Flash: 16 MiB SPI NOR on chip select 0, a mx25l12805d (-drive file=F,if=mtd,format=raw)"},
      {"WZR-HP-G300NH", "Flash: 32 MiB parallel NOR at 0x1e000000 (-drive file=F,if=pflash,format=raw)"},
      {"MR18", "No NOR flash."},
  };
  for (const Case &c : cases) {
    MachineOptions o;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse({"-M", std::string(c.board) + ",help"}, o), -1) << c.board;
    fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t first = out.find('\n');
    EXPECT_EQ(out.substr(first + 1, out.find('\n', first + 1) - first - 1), c.flash) << c.board;
  }
}

// What a board machine with these options says as it is built.
std::string refusal(std::vector<std::string> args) {
  TempFile image(make_elf({{0x80060000, 0x00060000, std::vector<uint8_t>(16), 16}}, 0x80060000));
  args.insert(args.end(), {"-kernel", image.path()});
  MachineOptions o;
  if (parse(args, o) != 0) return "options refused";
  try {
    Machine m(o);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "built";
}

TEST(BoardFrontPorts, SwitchRefusalsNameWhatIsInTheWay) {
  struct Case {
    std::vector<std::string> args;
    const char *error;
  } cases[] = {
      // A second switch on the MAC the board's own switch holds.
      {{"-M", "DAP-2695-A1", "-device", "ar8327,bus=mdio1,cpu=gmac0"},
       "-device ar8327: cpu=gmac0, but gmac0 is already the CPU port of the ar8327 on mdio0 (board "
       "DAP-2695-A1's own "
       "switch); -nic BACKEND,port=N cables board DAP-2695-A1's front ports (-M DAP-2695-A1,help lists "
       "them)"},
      // ... or on the board switch's addresses.
      {{"-M", "DAP-2695-A1", "-device", "ar8327,bus=mdio0"},
       "-device ar8327: mdio0 address 0 is taken by the ar8327 on mdio0 (board DAP-2695-A1's own switch)"},
      {{"-M", "TL-WR941ND", "-device", "ar8216,bus=mdio0"},
       "-device ar8216: mdio0 address 0 is taken by the mv88e6060 on mdio0 (board TL-WR941ND's own switch)"},
      // A back end given to the MAC the board's switch is wired to.
      {{"-M", "DAP-2695-A1", "-nic", "pcap,out=/dev/null,unit=0"},
       "-device ar8327: cpu=gmac0, but gmac0 has the back end 'nic0', and a MAC wired to a switch takes "
       "none: -nic "
       "BACKEND,port=N cables board DAP-2695-A1's front ports (-M DAP-2695-A1,help lists them)"},
      {{"-M", "WNDR3700", "-nic", "pcap,out=/dev/null,unit=0"},
       "-device rtl8366s: cpu=gmac0, but gmac0 has the back end 'nic0', and a MAC wired to a switch takes "
       "none: -nic "
       "BACKEND,port=N cables board WNDR3700's front ports (-M WNDR3700,help lists them)"},
      {{"-M", "ar9132", "-netdev", "pcap,id=a", "-device", "gmac,unit=0,netdev=a", "-device",
        "mv88e6060,bus=mdio0,cpu=gmac0"},
       "-device mv88e6060: cpu=gmac0, but gmac0 has the back end 'a', and a MAC wired to a switch takes "
       "none: cable "
       "the switch's ports (portN=)"},
      {{"-M", "ar9344", "-nic", "pcap,out=/dev/null,unit=1"},
       "gmac1 is the built-in switch's CPU port: it takes no back end, not 'nic1'"},
      {{"-M", "OM5P-ACv2", "-nic", "pcap,out=/dev/null", "-netdev", "pcap,id=b", "-device",
        "gmac,unit=0,netdev=b"},
       "gmac0 is bound twice: to 'b' and to 'port1'"},
      {{"-M", "ar9344", "-device", "ar8327,bus=mdio0,cpu=gmac0,cpu6=gmac0"},
       "-device ar8327: cpu= and cpu6= name the same MAC"},
      // A board PHY's address taken by a switch.
      {{"-M", "ar7161", "-device", "ar8327,bus=mdio0", "-device", "phy,bus=mdio0,addr=3,id=0x1"},
       "-device phy: mdio0 address 3 is taken by the ar8327 on mdio0"},
  };
  for (const Case &c : cases) EXPECT_EQ(refusal(c.args), c.error);
  // With its front ports cabled, the board is built.
  EXPECT_EQ(
      refusal({"-M", "DAP-2695-A1", "-nic", "pcap,out=/dev/null", "-nic", "pcap,id=b,out=/dev/null,port=5"}),
      "built");
  EXPECT_EQ(refusal({"-M", "WNDR3700", "-nic", "pcap,out=/dev/null,port=5"}), "built");
}

}  // namespace
}  // namespace emu::test
