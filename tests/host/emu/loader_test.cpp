// The boot loader: ELF segments in place, and what it passes in a0-a3 laid
// out in RAM the way the kernel reads it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus.h"
#include "cpu.h"
#include <libfdt.h>

#include "elf_fixture.h"
#include "loader.h"
#include "options.h"

namespace emu::test {
namespace {

// 16 MiB, or 0x1000000. The ram disk sizes and the oversized segment below are worked out from it,
// so a smaller value must still leave room above 0x201000.
constexpr uint32_t kRam = 16u << 20;

// The RAM is filled with 0xaa once per test, not per boot: a second boot() in the same test runs
// over what the first one left.
class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    bus.set_ram(kRam);
    memset(bus.ram(), 0xaa, kRam);  // what the RAM held before: must not leak through
    // The marker fills the last 8 bytes of the 0x410 bytes of file data, so it sits right before
    // the zero area, and a clear that starts too early would destroy it.
    std::vector<uint8_t> text(0x410, 0);
    memcpy(&text[0x408], "CMDLINE:", 8);
    // The second segment has different virtual and physical addresses (0x00400000 and 0x00200000),
    // so a test can tell which of the two the loader used.
    image = std::make_unique<TempFile>(make_elf(
        {{0x80060000, 0x80060000, text, 0x2000}, {0x00400000, 0x00200000, {1, 2, 3, 4}, 4}}, 0x80060400));
    opts.kernel = image->path();
  }
  BootLayout boot() {
    // Built anew on each call, so options changed between two boots take effect in the second.
    BootLoader loader(opts, kRam);
    return loader.boot(bus, cpu);
  }
  // Put together by hand as big-endian, whatever the host's byte order: bytes 01 02 03 04 give
  // 0x01020304.
  uint32_t word(uint32_t paddr) {
    uint8_t b[4];
    EXPECT_TRUE(bus.peek(paddr, b, 4));
    return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
  }
  // The NUL-terminated string at a KSEG0 address.
  std::string str(uint32_t kseg0) {
    EXPECT_EQ(kseg0 & 0xe0000000, 0x80000000u);
    std::string s;
    // The bound on p ends a string that runs up to the end of RAM without a NUL.
    for (uint32_t p = kseg0 & 0x1fffffff; p < kRam && bus.ram()[p]; p++) s += static_cast<char>(bus.ram()[p]);
    return s;
  }
  // A NULL-terminated pointer array at a KSEG0 address.
  std::vector<std::string> strings(uint32_t kseg0) {
    std::vector<std::string> out;
    for (uint32_t p = kseg0 & 0x1fffffff; word(p); p += 4) out.push_back(str(word(p)));
    return out;
  }

  Bus bus;
  // Must stay below bus: members are built in the order declared, and this one takes bus in its
  // initializer.
  Cpu cpu{bus, CpuConfig{}};
  MachineOptions opts;
  // A pointer, so that a test can put another image in place. opts.kernel holds just the path and
  // has to be set again afterwards.
  std::unique_ptr<TempFile> image;
};

TEST_F(LoaderTest, SegmentsAtTheirPhysicalAddressesWithTheZeroAreaCleared) {
  BootLayout L = boot();
  EXPECT_EQ(memcmp(bus.ram() + 0x60408, "CMDLINE:", 8), 0);
  // File data ends at 0x60000 + 0x410 and the segment's memory at 0x60000 + 0x2000. ASSERT stops
  // at the first wrong byte instead of reporting up to 7152 of them.
  for (uint32_t a = 0x60410; a < 0x62000; a++) ASSERT_EQ(bus.ram()[a], 0) << std::hex << a;
  EXPECT_EQ(bus.ram()[0x62000], 0xaa);
  EXPECT_EQ(word(0x200000), 0x01020304u);  // not KSEG: its p_paddr
  EXPECT_EQ(L.entry, 0x80060400u);
  EXPECT_EQ(cpu.pc(), 0x80060400u);
  // The lower of the two virtual addresses, although that segment's bytes were placed at
  // 0x00200000.
  EXPECT_EQ(L.load_addr, 0x00400000u);

  opts.bss_fill = 0xa5;
  boot();
  EXPECT_EQ(bus.ram()[0x60410], 0xa5);
  EXPECT_EQ(bus.ram()[0x61fff], 0xa5);
  EXPECT_EQ(memcmp(bus.ram() + 0x60408, "CMDLINE:", 8), 0);

  opts.entry_at_load = true;
  // One segment, so that the load address is 0x80060000. The header still says 0x80060400, which
  // the option has to override.
  image = std::make_unique<TempFile>(make_elf({{0x80060000, 0x80060000, {0, 0, 0, 0}, 4}}, 0x80060400));
  opts.kernel = image->path();
  boot();
  EXPECT_EQ(cpu.pc(), 0x80060000u);
}

TEST_F(LoaderTest, ArgumentsAndEnvironmentAsPointerLists) {
  // The two spaces are deliberate: a run of them must not produce an empty argument, so the count
  // stays at 3 with the image's name.
  opts.append = "console=ttyS0,115200  rootfstype=squashfs";
  opts.bootenv = {"ethaddr=00:11:22:33:44:55", "board=RouterStation"};
  BootLayout L = boot();
  std::string name = image->path().substr(image->path().rfind('/') + 1);
  EXPECT_EQ(cpu.gpr(4), 3u);
  EXPECT_EQ(strings(cpu.gpr(5)),
            (std::vector<std::string>{name, "console=ttyS0,115200", "rootfstype=squashfs"}));
  EXPECT_EQ(strings(cpu.gpr(6)),
            (std::vector<std::string>{"ethaddr=00:11:22:33:44:55", "board=RouterStation"}));
  EXPECT_EQ(cpu.gpr(7), 0u);
  // High in RAM, clear of the image; the stack below it all.
  EXPECT_GT(L.data_base, kRam - 0x10000);
  EXPECT_GT(L.data_base, L.image_end);
  // The layout holds physical addresses and the stack pointer a KSEG0 one, hence the 0x80000000
  // added before comparing.
  EXPECT_LT(cpu.gpr(29), 0x80000000u | L.data_base);
  EXPECT_GT(cpu.gpr(29), 0x80000000u | L.image_end);
  // As a boot loader leaves the core: kernel mode, ERL/EXL/IE clear, BEV set, K0 cached.
  uint32_t status = cpu.cp0(12, 0);
  EXPECT_EQ(status & 0x1f, 0u);
  EXPECT_NE(status & (1u << 22), 0u);
  EXPECT_EQ(cpu.cp0(16, 0) & 7, 3u);
}

TEST_F(LoaderTest, SplitEnvironmentAndAnUnterminatedEntry) {
  opts.bootenv = {"ethaddr=00:11:22:33:44:55", "initrd_start=0x81000000"};
  opts.bootenv_form = EnvForm::split;
  // 11 characters, so with its last byte at the end of the 16 MiB it starts at 0xfffff5.
  opts.bootenv_raw = "board=NOEND";
  BootLayout L = boot();
  // Four pointers for the two split variables come first, then the raw entry at offset 16, left
  // whole despite its '=', then the NULL at offset 20.
  uint32_t envp = cpu.gpr(6) & 0x1fffffff;
  EXPECT_EQ(str(word(envp)), "ethaddr");
  EXPECT_EQ(str(word(envp + 4)), "00:11:22:33:44:55");
  EXPECT_EQ(str(word(envp + 8)), "initrd_start");
  EXPECT_EQ(str(word(envp + 12)), "0x81000000");
  // The raw entry fills the last bytes of RAM, with no terminator.
  EXPECT_EQ(word(envp + 16), 0x80000000u | (kRam - 11));
  EXPECT_EQ(L.raw_env, kRam - 11);
  EXPECT_EQ(memcmp(bus.ram() + kRam - 11, "board=NOEND", 11), 0);
  EXPECT_EQ(word(envp + 20), 0u);
}

TEST_F(LoaderTest, DeviceTreeIsCopiedAndPassedWithMinusTwo) {
  // Nothing but the magic and the total size is meaningful here; the rest is filler that must
  // arrive unchanged.
  std::vector<uint8_t> dtb(64, 0x5a);
  put32(dtb, 0, 0xd00dfeed);
  put32(dtb, 4, 56);  // total size: the 8 bytes after it are not part of the tree
  TempFile f(dtb);
  opts.dtb = f.path();
  opts.bootenv = {"fdt_start=0x0"};
  BootLayout L = boot();
  EXPECT_EQ(cpu.gpr(4), 0xfffffffeu);
  EXPECT_EQ(cpu.gpr(5), 0x80000000u | L.dtb);
  EXPECT_EQ(L.dtb % 8, 0u);
  EXPECT_EQ(memcmp(bus.ram() + L.dtb, dtb.data(), 56), 0);
  EXPECT_EQ(strings(cpu.gpr(6)), (std::vector<std::string>{"fdt_start=0x0"}));

  // The magic with its 16-bit halves swapped. The changed bytes need a new file, since the first
  // one was written from the earlier contents.
  put32(dtb, 0, 0xfeedd00d);
  TempFile bad(dtb);
  opts.dtb = bad.path();
  EXPECT_THROW(boot(), LoaderError);
}

TEST_F(LoaderTest, MyLoaderBlocks) {
  // 1600 is 0x640, the low half of the word at 0x810; the address after the comma turns up at
  // 0xa10.
  opts.myloader = "1600,00:11:22:33:44:55";
  boot();
  EXPECT_EQ(word(0x800), 0x20021107u);
  EXPECT_EQ(word(0x810), 0x00000640u);  // vendor 0, device 1600
  EXPECT_EQ(word(0xa00), 0x20021103u);
  const uint8_t mac[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  EXPECT_EQ(memcmp(bus.ram() + 0xa10, mac, 6), 0);
  EXPECT_EQ(word(0xc00), 0x03110220u);  // stored byte-reversed

  // 0x600 bytes cover 0x800 to 0xdff, the range of all three blocks, which makes 0xdfc the last
  // word to check.
  std::vector<uint8_t> raw(0x600, 0x11);
  TempFile f(raw);
  opts.myloader = f.path();
  boot();
  EXPECT_EQ(word(0x800), 0x11111111u);
  EXPECT_EQ(word(0xdfc), 0x11111111u);

  // More than 65535, the largest 16-bit number.
  opts.myloader = "70000";
  EXPECT_THROW(boot(), LoaderError);
}

TEST_F(LoaderTest, RawRegistersOverrideEverything) {
  opts.append = "x";
  // Values for a0 to a3 that make no sense as arguments, such as the unaligned 0x80001233, have to
  // arrive unaltered.
  opts.boot_regs = std::vector<uint32_t>{0x7fff0002, 0xdeadbeef, 0x80001233, 0xfffffffe};
  BootLayout L = boot();
  for (int i = 0; i < 4; i++) EXPECT_EQ(cpu.gpr(4 + i), (*opts.boot_regs)[i]);
  EXPECT_NE(L.argv, 0u);  // still placed, for a test that points at it
}

TEST_F(LoaderTest, BadImagesAreRefusedWithAReason) {
  struct Case {
    std::vector<uint8_t> file;
    const char *why;
  };
  std::vector<uint8_t> le = make_elf({{0x80060000, 0x80060000, {0}, 4}}, 0x80060000);
  // Byte 5 of an ELF header gives the data encoding; 1 means little-endian.
  le[5] = 1;
  std::vector<uint8_t> x86 = make_elf({{0x80060000, 0x80060000, {0}, 4}}, 0x80060000);
  // The machine field is at offset 18, and 3 stands for the Intel 80386.
  put16(x86, 18, 3);
  // Each file is paired with a piece of the message it must cause, so a refusal for another reason
  // fails too. The segment of kRam bytes would end at 0x1060000, past the RAM; in the last case
  // the second segment starts at 0x60080, inside the first, which runs to 0x60100.
  const Case cases[] = {
      {{'#', '!', '/', 'b'}, "not an ELF"},
      {le, "big-endian"},
      {x86, "MIPS"},
      {make_elf({{0x80060000, 0x80060000, {0}, kRam}}, 0x80060000), "does not fit"},
      {make_elf({{0x80060000, 0x80060000, {1, 2, 3, 4, 5}, 4}}, 0x80060000), "filesz > memsz"},
      {make_elf({{0x80060000, 0x80060000, {0}, 0x100}, {0x80060080, 0x80060080, {0}, 4}}, 0x80060000),
       "overlap"},
  };
  for (const Case &c : cases) {
    TempFile f(c.file);
    opts.kernel = f.path();
    // Caught by hand because the message is checked as well as the type. Construction alone must
    // refuse the file; boot() is never called.
    try {
      BootLoader l(opts, kRam);
      ADD_FAILURE() << "accepted: " << c.why;
    } catch (const LoaderError &e) {
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  opts.kernel = "/nonexistent/veska.elf";
  EXPECT_THROW(BootLoader(opts, kRam), LoaderError);
}

// -initrd: the file on the first page boundary above the image, named to
// the kernel through the environment and, with a device tree, /chosen.
TEST_F(LoaderTest, InitialRamDiskAboveTheImage) {
  // Not a multiple of the 4096-byte page, so the checks below can tell the exact end, 0x202388,
  // from a rounded one.
  std::vector<uint8_t> rd(5000);
  for (size_t i = 0; i < rd.size(); i++) rd[i] = static_cast<uint8_t>(i * 7);
  TempFile f(rd);
  opts.initrd = f.path();
  opts.bootenv = {"board=X"};
  BootLayout L = boot();
  EXPECT_EQ(L.image_end, 0x200004u);
  EXPECT_EQ(L.initrd, 0x201000u);
  EXPECT_EQ(L.initrd_size, 5000u);
  EXPECT_EQ(memcmp(bus.ram() + L.initrd, rd.data(), rd.size()), 0);
  EXPECT_EQ(bus.ram()[L.initrd + rd.size()], 0xaa);  // nothing past its end
  EXPECT_GT(L.data_base, L.initrd + L.initrd_size);
  // The loader's own variables follow the user's: the start as a KSEG0 address in hex, the size in
  // decimal.
  EXPECT_EQ(strings(cpu.gpr(6)),
            (std::vector<std::string>{"board=X", "initrd_start=0x80201000", "initrd_size=5000"}));

  opts.bootenv_form = EnvForm::split;
  opts.bootenv.clear();
  boot();
  EXPECT_EQ(strings(cpu.gpr(6)),
            (std::vector<std::string>{"initrd_start", "0x80201000", "initrd_size", "5000"}));

  // With a device tree: both properties in /chosen, created when missing.
  std::vector<uint8_t> tree(256);
  // An empty tree has just a root node, so a /chosen found after the boot was added by the loader.
  ASSERT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  tree.resize(fdt_totalsize(tree.data()));
  TempFile dt(tree);
  opts.dtb = dt.path();
  opts.bootenv_form = EnvForm::pairs;
  L = boot();
  const void *blob = bus.ram() + L.dtb;
  int chosen = fdt_path_offset(blob, "/chosen");
  ASSERT_GE(chosen, 0);
  int len = 0;
  // The properties carry physical addresses, unlike the environment, and the end is exclusive:
  // 0x201000 + 5000.
  const void *start = fdt_getprop(blob, chosen, "veska,initrd-start", &len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(fdt32_to_cpu(*(const fdt32_t *)start), 0x201000u);
  const void *end = fdt_getprop(blob, chosen, "veska,initrd-end", &len);
  ASSERT_EQ(len, 4);
  EXPECT_EQ(fdt32_to_cpu(*(const fdt32_t *)end), 0x201000u + 5000);
  EXPECT_EQ(strings(cpu.gpr(6)), (std::vector<std::string>{"initrd_start=0x80201000", "initrd_size=5000"}));
}

TEST_F(LoaderTest, InitialRamDiskMustFitInRam) {
  // The disk would start at 0x201000, so this is one byte more than the RAM can take.
  TempFile big(std::vector<uint8_t>(kRam - 0x201000 + 1, 0));
  opts.initrd = big.path();
  EXPECT_THROW(boot(), LoaderError);
  // Room for the disk but none left for the boot-loader data above it.
  TempFile tight(std::vector<uint8_t>(kRam - 0x201000 - 16, 0));
  opts.initrd = tight.path();
  opts.append = "some words";
  EXPECT_THROW(boot(), LoaderError);
  opts.initrd = "/nonexistent/initrd";
  EXPECT_THROW(boot(), LoaderError);
}

}  // namespace
}  // namespace emu::test
