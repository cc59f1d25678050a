// The command line: values reach the options, bad values are refused with
// status 1 and a message; RAM sizes that are no power of two.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bus.h"
#include "options.h"

namespace emu::test {
namespace {

// Runs parse_options on a list of arguments as main would. The list is taken by value, so the
// strings can be handed over as writable char pointers and the caller's copy stays intact for
// failure messages. Callers pass a fresh MachineOptions each time, because repeatable options add
// to lists and leftovers would show up in later checks.
int parse(std::vector<std::string> args, MachineOptions &o) {
  // The program name goes in before the pointers are collected: inserting moves the strings and
  // may reallocate the vector, which would leave earlier pointers dangling.
  args.insert(args.begin(), "veska-emu");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  return parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

TEST(MachineOptions, ValuesReachTheOptions) {
  MachineOptions o;
  // clang-format off
  const std::vector<std::string> args = {
      "-M", "ar9331", "-m", "32M", "--kernel", "k.elf", "-append", "a b",
      "-bootenv", "x=1", "-bootenv", "y=", "-bootenv-form", "split",
      "-boot-regs", "-2,0x80001000,0,ffffffff", "-s", "-S",
      "-soc-rev", "0x1151", "-cpu", "74kc", "-cpu-config", "7=0x80000000", "-cpu-prid", "0x00019750",
      "-reg", "0x18050008=0x4", "-serial", "file:/tmp/in", "-nographic", "-no-reboot", "-strict",
      "-icount-limit", "1000000", "-report-icount", "-d", "in_asm", "-entry", "load", "-bss-fill", "0xa5",
      "-initrd", "rd.cpio", "-jit-size", "2M"};
  // clang-format on
  ASSERT_EQ(parse(args, o), 0);
  EXPECT_EQ(o.machine, "ar9331");
  EXPECT_EQ(o.ram_size, 32u << 20);
  EXPECT_EQ(o.kernel, "k.elf");
  EXPECT_EQ(*o.append, "a b");
  // Repeated -bootenv options add up in command-line order. An empty value, as in y=, is accepted;
  // a word with no equals sign is refused in SizesAndRefusals.
  EXPECT_EQ(o.bootenv, (std::vector<std::string>{"x=1", "y="}));
  EXPECT_EQ(o.bootenv_form, EnvForm::split);
  // Four comma-separated hex words, with or without 0x. A negative one wraps to 32 bits, so -2
  // becomes 0xfffffffe.
  EXPECT_EQ(*o.boot_regs, (std::vector<uint32_t>{0xfffffffe, 0x80001000, 0, 0xffffffff}));
  // A bare -s selects port 1234 on the loopback address; -gdb below sets both parts explicitly.
  EXPECT_EQ(o.gdb_port, 1234);
  EXPECT_EQ(o.gdb_host, "127.0.0.1");
  EXPECT_TRUE(o.gdb_wait);
  EXPECT_EQ(*o.soc_rev, 0x1151u);
  EXPECT_EQ(*o.cpu_model, CpuModel::k74Kc);
  EXPECT_EQ(o.cpu_config, (std::vector<std::pair<unsigned, uint32_t>>{{7, 0x80000000}}));
  EXPECT_EQ(*o.cpu_prid, 0x00019750u);
  EXPECT_EQ(o.reg_presets, (std::vector<std::pair<uint32_t, uint32_t>>{{0x18050008, 4}}));
  EXPECT_EQ(o.serial_input, "/tmp/in");
  EXPECT_TRUE(o.no_reboot && o.strict && o.report_icount && o.entry_at_load);
  EXPECT_EQ(*o.icount_limit, 1000000u);
  EXPECT_EQ(o.trace_file, "-");
  EXPECT_EQ(o.bss_fill, 0xa5);
  EXPECT_EQ(o.initrd, "rd.cpio");
  EXPECT_EQ(o.jit_size, 2u << 20);

  // A second, short command line shows the defaults: with neither -m nor -M given, the RAM is 64
  // MiB and the machine ar9344.
  MachineOptions g;
  ASSERT_EQ(parse({"-kernel", "k", "-gdb", "tcp:0.0.0.0:4321"}, g), 0);
  EXPECT_EQ(g.gdb_host, "0.0.0.0");
  EXPECT_EQ(g.gdb_port, 4321);
  EXPECT_EQ(g.ram_size, 64u << 20);
  EXPECT_EQ(g.machine, "ar9344");

  // The address file alone is a profile a window may limit.
  MachineOptions p;
  ASSERT_EQ(parse({"-kernel", "k", "-profile-addresses", "a.txt", "-profile-range", "f,g"}, p), 0);
  EXPECT_EQ(p.profile_addresses, "a.txt");
  EXPECT_EQ(p.profile_range, "f,g");
  EXPECT_EQ(p.profile, "");
}

TEST(MachineOptions, FlashOptions) {
  MachineOptions o;
  ASSERT_EQ(parse({"-kernel", "k", "-drive", "file=a.img,if=mtd,format=raw", "-drive",
                   "if=mtd,file=b.img,snapshot=on", "-drive", "file=p.img,if=pflash", "-flash-chip", "f25l32pa",
                   "-flash-id", "0xef4014", "-flash-busy", "3", "-flash-powercut", "7,keep=16", "-flash-worn",
                   "0x10004", "-flash-worn", "8", "-report-flash", "-d", "flash,in_asm"},
                  o),
            0);
  // Drives keep command-line order, whatever the order of the keys inside each one. Two mtd drives
  // and one pflash are accepted together; a third mtd drive is refused below.
  ASSERT_EQ(o.drives.size(), 3u);
  EXPECT_EQ(o.drives[0].file, "a.img");
  EXPECT_EQ(o.drives[0].interface, "mtd");
  EXPECT_FALSE(o.drives[0].snapshot);
  EXPECT_EQ(o.drives[1].file, "b.img");
  EXPECT_TRUE(o.drives[1].snapshot);
  EXPECT_EQ(o.drives[2].interface, "pflash");
  EXPECT_EQ(*o.flash_chip, "f25l32pa");
  // Each pair of hex digits is one byte, first pair first: 0xef4014 gives ef, 40, 14. Three digits
  // or seven bytes are refused below.
  EXPECT_EQ(*o.flash_id, (std::vector<uint8_t>{0xef, 0x40, 0x14}));
  EXPECT_EQ(o.flash.busy_reads, 3u);
  EXPECT_EQ(*o.flash.powercut, 7u);
  EXPECT_EQ(*o.flash.powercut_keep, 16u);
  EXPECT_EQ(o.flash.worn, (std::vector<uint64_t>{0x10004, 8}));
  // One -d list feeds two outputs: flash turns on the flash log, while in_asm sets the trace file
  // to "-".
  EXPECT_TRUE(o.flash.report && o.flash.log);
  EXPECT_EQ(o.trace_file, "-");

  const std::vector<std::vector<std::string>> refused = {
      {"-drive", "file=a.img"},                      // no interface
      {"-drive", "if=mtd"},                          // no file
      {"-drive", "file=a,if=ide"},
      {"-drive", "file=a,if=mtd,format=qcow2"},
      {"-drive", "file=a,if=mtd,snapshot=maybe"},
      {"-drive", "file=a,if=mtd,cache=none"},
      {"-drive", "file=a,if=mtd", "-drive", "file=b,if=mtd", "-drive", "file=c,if=mtd"},
      {"-flash-id", "abc"},
      {"-flash-id", "00112233445566"},
      {"-flash-powercut", "0"},
      {"-flash-powercut", "3,keep=x"},
      {"-flash-powercut", "3,hold=1"},
      {"-flash-busy", "-1"},
      {"-d", "flash,exec"},
      {"-efuse", "word"},
  };
  for (auto args : refused) {
    // With an image named, the option under test is the only reason left for a refusal.
    args.insert(args.begin(), {"-kernel", "k"});
    MachineOptions r;
    // Between starting and ending a capture only EXPECT checks are used: a failing ASSERT would
    // return with the capture still open, and googletest aborts when a second one starts.
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(args, r), 1) << args.back();
    std::string err = testing::internal::GetCapturedStderr();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(err.rfind("veska-emu: ", 0), 0u) << err;
  }
}

TEST(MachineOptions, RamInWholeMegabytes) {
  // A bare number counts mebibytes, so "3" is 3 MiB. 256M is accepted, while 512M is refused in
  // SizesAndRefusals.
  for (auto [size, bytes] : {std::pair{"48M", 48u << 20}, std::pair{"3", 3u << 20},
                             std::pair{"255M", 255u << 20}, std::pair{"256M", 256u << 20}}) {
    MachineOptions o;
    EXPECT_EQ(parse({"-kernel", "k", "-m", size}, o), 0) << size;
    EXPECT_EQ(o.ram_size, bytes) << size;
  }
}

// RAM of 48 MiB answers up to its end, then nothing up to 64 MiB, then
// again from 64 MiB: the controller decodes the bits of the next power of
// two.
TEST(MachineOptions, RamBetweenPowersOfTwoHasAGap) {
  Bus bus;
  bus.set_ram(48u << 20);
  // 48 MiB is 0x3000000, the next power of two is 0x4000000, so the mask is 0x3ffffff.
  EXPECT_EQ(bus.ram_mask(), (64u << 20) - 1);
  EXPECT_EQ(bus.ram_ptr((48u << 20) - 1), bus.ram() + (48u << 20) - 1);
  EXPECT_EQ(bus.ram_ptr(48u << 20), nullptr);
  EXPECT_EQ(bus.ram_ptr((64u << 20) - 1), nullptr);
  // 0x4000008 masked with 0x3ffffff is 8, so the address lands on the ninth byte of RAM.
  EXPECT_EQ(bus.ram_ptr((64u << 20) + 8), bus.ram() + 8);
  EXPECT_THROW(bus.set_ram((48u << 20) + 4096), std::invalid_argument);
}

TEST(MachineOptions, RamBelowTwoMegabytesWarns) {
  // The limit is exclusive: 2M itself is silent. The small sizes still parse with status 0, since
  // this is a warning and not a refusal.
  for (auto [size, warns] : {std::pair{"1M", true}, std::pair{"64K", true}, std::pair{"2M", false},
                             std::pair{"64M", false}}) {
    MachineOptions o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-kernel", "k", "-m", size}, o), 0) << size;
    std::string err = testing::internal::GetCapturedStderr();
    if (warns)
      EXPECT_EQ(err, std::string("veska-emu: warning: -m ") + size +
                         " is less than 2 MiB of RAM, which no board of these SoCs has\n");
    else
      EXPECT_EQ(err, "") << size;
  }
}

TEST(MachineOptions, SizesAndRefusals) {
  struct Size {
    const char *text;
    uint64_t bytes;
  };
  // Without a suffix, 64 means mebibytes but 0x100000 means bytes, giving 1 MiB. Suffixes work in
  // either case.
  for (const Size &s : {Size{"64", 64u << 20}, Size{"65536K", 64u << 20}, Size{"1G", 1u << 30},
                        Size{"0x100000", 1u << 20}, Size{"16m", 16u << 20}}) {
    uint64_t v;
    EXPECT_TRUE(parse_size(s.text, v)) << s.text;
    EXPECT_EQ(v, s.bytes) << s.text;
  }
  // The last entry, about 1e20, exceeds the 64-bit maximum of about 1.8e19 and must fail instead
  // of wrapping to a plausible size.
  for (const char *bad : {"", "M", "12Q", "-4M", "99999999999999999999"}) {
    uint64_t v;
    EXPECT_FALSE(parse_size(bad, v)) << bad;
  }
  const std::vector<std::vector<std::string>> refused = {
      {},                                          // no image
      {"-kernel", "k", "-M", "ar9999"},            // unknown machine
      {"-kernel", "k", "-m", "1536K"},             // neither whole MiB nor a power of two
      {"-kernel", "k", "-m", "512M"},              // beyond the RAM window
      {"-kernel", "k", "-bootenv", "novalue"},     // not NAME=VALUE
      {"-kernel", "k", "-boot-regs", "1,2,3"},     // three values
      {"-kernel", "k", "-boot-regs", "1,2,3,zz"},  // not hex
      {"-kernel", "k", "-cpu", "4Kc"},
      {"-kernel", "k", "-cpu-config", "8=1"},
      {"-kernel", "k", "-gdb", "udp::1234"},
      {"-kernel", "k", "-gdb", "tcp::99999"},
      {"-kernel", "k", "-serial", "pty"},
      {"-kernel", "k", "-d", "exec"},
      {"-kernel", "k", "-bss-fill", "256"},
      {"-kernel", "k", "-S"},  // nothing to wait for
      {"-kernel", "k", "-profile-range", "a,b"},  // no profile to limit
      {"-kernel", "k", "-dtb", "t.dtb", "-append", "x"},
      {"-kernel", "k", "-jit-size", "256K"},  // less than four compilations' room
      {"-kernel", "k", "-jit-size", "2G"},
      {"-kernel", "k", "-frobnicate"},
      {"-kernel"},  // value missing
  };
  for (const auto &args : refused) {
    MachineOptions o;
    testing::internal::CaptureStderr();
    int r = parse(args, o);
    std::string err = testing::internal::GetCapturedStderr();
    // back() on an empty vector is undefined, and the first case has no arguments, so it gets an
    // empty label.
    EXPECT_EQ(r, 1) << (args.empty() ? "" : args.back());
    EXPECT_EQ(err.rfind("veska-emu: ", 0), 0u) << err;
  }
}

}  // namespace
}  // namespace emu::test
