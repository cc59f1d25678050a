/*
 * Turns the command line into MachineOptions. parse_options feeds the words to OptionParse, whose
 * words method splits off flags and passes each option with its value to option. A board name
 * given to -M runs the board's own words through the same path, and counts taken at the end of
 * that row tell later options which entries they may replace. Checks that need several options,
 * and the cabling of -nic values to front ports, wait for finish, which runs only if all words
 * were accepted. Throughout, 0 means go on, 1 refused with a message on stderr, and -1 help
 * printed.
 */
#include "options.h"

#include "device_kinds.h"
#include "pci/pci_bus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <string_view>

#include "board/board_machines.h"
#include "soc/soc_info.h"

namespace emu {

namespace {

// The network options are described in kNetUsage, which -help prints after this text.
const char kUsage[] =
    "usage: veska-emu [options] -kernel IMAGE\n"
    "\n"
    "Board:\n"
    "  -M NAME            machine (SoC), default ar9344, or a board (-M ID); -M help lists them,\n"
    "                     -M ID,help prints the board's options for its SoC machine, its flash and its\n"
    "                     front ports\n"
    "  -m SIZE            RAM size: whole MiB up to 256M, or a power of two from 64K (suffix K, M or G;\n"
    "                     default unit M)\n"
    "  -soc-rev ID        value of the SoC revision register\n"
    "  -cpu 24Kc|74Kc     processor core\n"
    "  -cpu-prid V        CP0 PRId\n"
    "  -cpu-config N=V    reset value of CP0 Config N (repeatable)\n"
    "  -reg ADDR=V        power-on value of a PLL word, strap/revision, GPIO function or GMAC config word\n"
    "Boot loader:\n"
    "  -kernel IMAGE      ELF32 big-endian MIPS image\n"
    "  -entry elf|load    start at the ELF entry (default) or the load address\n"
    "  -append WORDS      boot-loader arguments (argv[1..])\n"
    "  -dtb FILE          pass a device tree: a0 = -2, a1 = its address\n"
    "  -initrd FILE       load FILE above the image as the initial RAM disk\n"
    "  -bootenv NAME=VAL  boot-loader environment variable (repeatable)\n"
    "  -bootenv-form pairs|split  \"name=value\" entries or name and value alternating\n"
    "  -bootenv-raw TEXT  add an environment entry without terminator at the end of RAM\n"
    "  -myloader DEVID[,MAC] | FILE  write a MyLoader parameter block\n"
    "  -boot-regs A0,A1,A2,A3  hex values for a0-a3, after everything else\n"
    "  -bss-fill BYTE     fill each segment's zero area with BYTE instead of 0\n"
    "Devices and running:\n"
    "  -nographic         console on standard input/output (the default)\n"
    "  -serial stdio|file:PATH  console input from standard input or a file\n"
    "  -no-reboot         exit on a full-chip reset instead of restarting\n"
    "  -strict            stop on any access the emulator does not model\n"
    "  -icount-limit N    stop after N executed instructions (sleep in wait is free)\n"
    "  -icount sleep=off  with tap/socket back ends, let idle time run ahead of the host's\n"
    "  -report-icount     print \"icount: N\" (executed instructions) to stderr at exit\n"
    "  -jit on|off        run hot code as host code (on, the default) or interpret it all\n"
    "  -jit-size SIZE     the room for host code (default 64M, at least 384K); when it is full it is\n"
    "                     emptied and filled again\n"
    "  -profile FILE      write executed instructions by function to FILE at exit\n"
    "  -profile-range START,STOP  profile only from START up to STOP (symbols or 0x addresses)\n"
    "  -profile-addresses FILE  write \"ADDRESS COUNT\" for every executed address to FILE at exit\n"
    "  -report-uart       print \"uart-status-reads: N\" to stderr at exit\n"
    "  -dump-ram FILE     write the RAM contents to FILE when the board stops\n"
    "  -d in_asm[,flash]  trace executed instructions / log flash commands to stderr\n"
    "  -trace FILE        trace executed instructions to FILE\n"
    "  -device TYPE,KEY=VALUE,...  a board chip on GPIO lines: i2c-gpio,id=I,sda=N,scl=M;\n"
    "                     at24c02|pcf8574|pcf8574a|pcf8575,bus=I,addr=A[,file=F][,low=MASK]\n"
    "                     [,link=PIN:GPIO][,int=GPIO][,ten=1][,stretch-us=U][,hold-sda=N|forever];\n"
    "                     mdio-gpio,mdc=N,mdio=M[,mdo=K] (its PHYs: -device phy,bus=mdio-gpio);\n"
    "                     ext-wdt,gpio=N[,timeout-ms=T] (resets the board when line N stops changing)\n"
    "  -device help       list every device kind; -device KIND,help lists its properties\n"
    "  -gpio-trace FILE   write every pin level change and I2C bus event to FILE\n"
    "  -otp FILE[,status=N]  the AR933x/AR934x OTP memory's 512 bytes (the status word reads N, not 4)\n"
    "  -otp mac=MAC          OTP contents holding one MAC-address record (code 0) with MAC\n"
    "  -efuse WORD        the QCA955x e-fuse block at 0x18130000 with this Ethernet calibration word\n"
    "Flash:\n"
    "  -device DRIVER[,PROP=VALUE,...]  a PCI device (pci-ep, pci-bridge) with bus=, addr=, id=\n"
    "  -drive file=F,if=mtd|pflash,format=raw[,snapshot=on]  an SPI NOR chip (chip select 0,\n"
    "                     then 1) or a parallel NOR chip backed by the image F\n"
    "  -pflash-layout bottom|top  the parallel NOR chip's 8 KiB boot sectors (default: uniform 64 KiB)\n"
    "  -flash-chip NAME   the SPI NOR chips' type (default: by image size, 4-32 MiB)\n"
    "  -flash-id HEX      the id bytes the SPI NOR chips report instead of their own\n"
    "  -flash-busy N      a program or erase stays busy for N status reads\n"
    "  -flash-powercut N[,keep=B]  cut the power during program/erase operation N (exit 5)\n"
    "  -flash-worn ADDR   the word at ADDR of each chip stays 0 after erases (repeatable)\n"
    "  -report-flash      print the flash operations and bytes moved to stderr at exit\n"
    "Debugger:\n"
    "  -s                 shorthand for -gdb tcp::1234\n"
    "  -gdb tcp:[HOST]:PORT  GDB remote stub (host defaults to 127.0.0.1)\n"
    "  -S                 wait for the debugger before the first instruction\n";

// fmt is used as the format and must hold exactly one %s, so messages without an argument end in
// %s and pass an empty string. It returns 1 for `return fail(...)` in functions that return int;
// in a bool function that would read as true, so those call it and return false themselves.
int fail(const char *fmt, const std::string &arg) {
  fprintf(stderr, "veska-emu: ");
  fprintf(stderr, fmt, arg.c_str());
  fputc('\n', stderr);
  return 1;
}

bool parse_u64(const std::string &s, uint64_t &out, int base = 0) {
  // strtoull would accept leading blanks and signs, and would turn -1 into a huge number, so they
  // are refused first.
  if (s.empty() || s[0] == '-' || s[0] == '+' || isspace(static_cast<unsigned char>(s[0]))) return false;
  // Overflow shows only in errno, which strtoull does not clear on success.
  errno = 0;
  char *end;
  unsigned long long v = strtoull(s.c_str(), &end, base);
  // Anything after the digits refuses the whole text, and out keeps its old value. With base 0 the
  // prefix decides: 0x10 is 16 and 010 is 8.
  if (errno || *end) return false;
  out = v;
  return true;
}

bool parse_u32(const std::string &s, uint32_t &out, int base = 0) {
  uint64_t v;
  if (!parse_u64(s, v, base) || v > 0xffffffffu) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// A register value in hex ("0x" optional); a leading '-' gives the two's
// complement, so a0 = -2 can be written as -2.
bool parse_reg_hex(std::string s, uint32_t &out) {
  // The sign is taken off here because parse_u32 refuses it; -2 becomes 0 - 2 = 0xfffffffe.
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.erase(0, 2);
  if (!parse_u32(s, out, 16)) return false;
  if (neg) out = 0u - out;
  return true;
}

bool split_eq(const std::string &s, std::string &left, std::string &right) {
  // Only the first '=' splits, so a value may contain more of them. Either side may come out
  // empty; callers that mind must check.
  size_t eq = s.find('=');
  if (eq == std::string::npos) return false;
  left = s.substr(0, eq);
  right = s.substr(eq + 1);
  return true;
}

void list_machines() {
  printf("Supported machines (-M):\n");
  for (const SocInfo &s : soc_table())
    printf("  %-8s revision 0x%04x, %s, CPU/DDR/AHB %u/%u/%u MHz%s\n", s.name, s.revision,
           s.cpu == CpuModel::k24Kc ? "24Kc" : "74Kc", s.cpu_hz / 1000000, s.ddr_hz / 1000000,
           s.ahb_hz / 1000000, std::string_view(s.name) == kDefaultSoc ? " (default)" : "");
  printf("Boards (-M ID):\n");
  for (const BoardMachine &b : board_machines())
    printf("  %-16s %-8s %u MiB RAM, %s flash\n", b.id.c_str(), b.soc.c_str(), b.ram_mib,
           board_flash_text(b).c_str());
}

// Takes one setting ("port", "id", ...) out of a -nic value; false when
// the value has none.
bool take_setting(std::string &v, const std::string &key, std::string &out) {
  // The search starts at a comma, so the back end's own name in front is never taken for a
  // setting. From "tap,port=2,id=lan" the key "port" yields "2" and leaves "tap,id=lan".
  for (size_t at = v.find(','); at != std::string::npos; at = v.find(',', at + 1)) {
    // The '=' is part of the comparison, so a longer key that merely begins with this one does not
    // match.
    if (v.compare(at + 1, key.size() + 1, key + "=") != 0) continue;
    size_t end = v.find(',', at + 1);
    size_t start = at + key.size() + 2;
    out = v.substr(start, end == std::string::npos ? std::string::npos : end - start);
    v.erase(at, end == std::string::npos ? std::string::npos : end - at);
    return true;
  }
  return false;
}

// -nic BACKEND[,port=N]: a back end on a board's N-th front port, or the
// next one not yet cabled; with unit= (and on a SoC machine) it binds a
// MAC as it always has.
// `row_switches`: where the row's switch options begin among net.switches.
bool cable_front_ports(const BoardMachine *board, size_t row_switches, const std::vector<std::string> &nics,
                       NetOptions &net) {
  struct Pending {
    std::string value;
    size_t port;  // from 1; 0: the next free one
  };
  std::vector<Pending> pending;
  // The first pass sends MAC bindings straight to the network parser and collects the rest,
  // because a front port can be chosen only when all the wishes are known.
  for (std::string v : nics) {
    // take_setting cuts pieces out of v, so messages quote this untouched copy.
    const std::string given = v;
    std::string port;
    const bool has_port = take_setting(v, "port", port);
    const bool unit = v.find(",unit=") != std::string::npos;
    if (has_port && unit) {
      fail("-nic '%s': unit= binds a MAC, port= a board's front port: give one of them", given);
      return false;
    }
    if (!board || unit) {
      if (has_port) {
        fail(
            "-nic port=%s picks a board's front port: use a board machine (-M ID; -M ID,help lists its "
            "ports)",
            port);
        return false;
      }
      if (parse_net_option("-nic", v, net) < 0) return false;
      continue;
    }
    uint64_t n = 0;
    // Port 0 is refused because 0 in Pending means that no port was asked for.
    if (has_port && (!parse_u64(port, n, 10) || n == 0)) {
      fail("-nic: port= is a front port number from 1, not '%s'", port);
      return false;
    }
    pending.push_back({v, size_t(n)});
  }
  // A board without front ports is an error only when some -nic wants one.
  if (pending.empty()) return true;
  const std::vector<FrontPort> ports = board_front_ports(*board);
  if (ports.empty()) {
    fprintf(stderr, "veska-emu: -nic '%s': board %s has no front ports (unit= binds a MAC)\n",
            pending[0].value.c_str(), board->id.c_str());
    return false;
  }
  // Indexed by port number from 1; slot 0 stays unused.
  std::vector<bool> used(ports.size() + 1, false);
  // Ports asked for by number are reserved before any free one is handed out. With two options,
  // the first without a port and the second with port=1, the first gets port 2.
  for (const Pending &p : pending) {
    if (!p.port) continue;
    // This range check must come before used is indexed.
    if (p.port > ports.size()) {
      fprintf(stderr, "veska-emu: -nic port=%zu: board %s has %zu front port%s (-M %s,help lists them)\n",
              p.port, board->id.c_str(), ports.size(), ports.size() == 1 ? "" : "s", board->id.c_str());
      return false;
    }
    if (used[p.port]) {
      fprintf(stderr, "veska-emu: -nic port=%zu: front port %zu is given twice\n", p.port, p.port);
      return false;
    }
    used[p.port] = true;
  }
  for (Pending &p : pending) {
    if (p.port) continue;
    // Takes the lowest free port; setting p.port also ends the loop.
    for (size_t k = 1; k <= ports.size() && !p.port; k++)
      if (!used[k]) p.port = k, used[k] = true;
    if (!p.port) {
      fprintf(stderr,
              "veska-emu: -nic '%s': board %s's %zu front port%s are all cabled (-M %s,help lists them)\n",
              p.value.c_str(), board->id.c_str(), ports.size(), ports.size() == 1 ? "" : "s",
              board->id.c_str());
      return false;
    }
  }
  for (const Pending &p : pending) {
    const FrontPort &fp = ports[p.port - 1];
    std::string v = p.value;
    std::string id;
    // The cable needs a name for the binding or switch setting below to refer to, so front port 3
    // is called port3 when no id was given.
    if (!take_setting(v, "id", id) || id.empty()) id = "port" + std::to_string(p.port);
    if (parse_net_option("-netdev", v + ",id=" + id, net) < 0) return false;
    // fp.row_switch counts from the row's first switch and is shifted by row_switches to index
    // net.switches; a negative value means the port has no row switch and stays -1.
    if (fp.chip.empty()) {
      // A MAC on a PHY of the row's switch: that PHY's link follows the cable.
      net.bindings.push_back(
          {fp.mac, id, fp.row_switch < 0 ? -1 : int(row_switches) + fp.row_switch, fp.phy});
      continue;
    }
    // Looked up anew for each cable, since the push_back below may move the vector's elements and
    // leave an older pointer dangling.
    SwitchOption *so = nullptr;
    if (fp.row_switch >= 0 && row_switches + size_t(fp.row_switch) < net.switches.size())
      so = &net.switches[row_switches + size_t(fp.row_switch)];
    for (SwitchOption &s : net.switches)
      if (fp.row_switch < 0 && s.model == "builtin-switch") so = &s;
    if (!so) {
      // The board's port is on the built-in switch, but no option has named that switch yet, so it
      // is added with this board's id.
      net.switches.push_back({"builtin-switch", {}, board->id});
      so = &net.switches.back();
    }
    const std::string key = "port" + std::to_string(fp.port);
    // A -device option may already have cabled this switch port by its own number, which the check
    // of used above cannot see.
    for (auto &kv : so->settings)
      if (kv.first == key) {
        fprintf(stderr, "veska-emu: -nic port=%zu: front port %zu (%s) is cabled to '%s' already\n", p.port,
                p.port, front_port_text(fp).c_str(), kv.second.c_str());
        return false;
      }
    so->settings.push_back({key, id});
  }
  return true;
}

}  // namespace

bool parse_size(const std::string &text, uint64_t &out) {
  // Hexadecimal sizes are plain bytes and take no suffix: 0x10000 is 64 KiB, while 16 is 16 MiB.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    return parse_u64(text, out);  // bytes
  if (text.empty()) return false;
  std::string digits = text;
  uint64_t unit = 1u << 20;  // a bare number is MiB
  switch (digits.back()) {
    case 'K':
    case 'k':
      unit = 1u << 10;
      digits.pop_back();
      break;
    case 'M':
    case 'm':
      unit = 1u << 20;
      digits.pop_back();
      break;
    case 'G':
    case 'g':
      unit = 1u << 30;
      digits.pop_back();
      break;
  }
  uint64_t n;
  // Dividing the limit by unit tests the product before it can overflow. A suffix alone leaves
  // digits empty and is refused; a size of 0 passes, so callers check their own lower limits.
  if (digits.empty() || !isdigit(static_cast<unsigned char>(digits[0])) || !parse_u64(digits, n, 10) ||
      n > UINT64_MAX / unit)
    return false;
  out = n * unit;
  return true;
}

namespace {

// One parse: the options so far, and what of them a board's row (-M ID)
// gave, which the words after it add to or replace. The row's words are
// taken where -M ID stands, as if given there (row), then the command
// line goes on (words); finish checks what needs all of them.
struct OptionParse {
  explicit OptionParse(MachineOptions &opts) : o(opts) {}
  MachineOptions &o;
  bool have_kernel = false;
  // Null on a plain SoC machine; set once by row and never replaced, as a second board is refused.
  const BoardMachine *board = nullptr;
  bool in_row = false;       // the row's own words are being taken
  size_t row_bootenv = 0;    // the leading -bootenv entries that came from the row
  size_t row_phys = 0;       // the leading PHYs that came from the row
  size_t row_switches = 0;   // the leading switch chips that came from the row
  size_t row_devices = 0;    // the leading board chips that came from the row
  // Whether the latest -append came from the row; if so, the next one from the command line adds
  // to o.append instead of replacing it.
  bool row_append = false;
  size_t row_switch_base = 0;     // the row's first switch among o.net.switches
  std::vector<std::string> nics;  // the -nic values, in order

  int words(const std::vector<std::string> &args);
  int option(const std::string &opt, std::string v);
  int machine(std::string v);
  int row(const BoardMachine &b);
  int device(const std::string &v);
  int board_drives();
  int finish();
};

// A list of words, the command line's or a row's: 0, 1 (refused, said on
// stderr) or -1 (help printed: nothing to run).
int OptionParse::words(const std::vector<std::string> &args) {
  for (size_t i = 0; i < args.size(); i++) {
    std::string opt = args[i];
    if (opt.size() > 2 && opt[0] == '-' && opt[1] == '-') opt.erase(0, 1);  // --kernel = -kernel
    if (opt == "-h" || opt == "-help") {
      fputs(kUsage, stdout);
      fputs(kNetUsage, stdout);
      return -1;
    }
    // Options without a value must be caught before the next word is taken as one. A new flag
    // needs both this condition and a branch below. -nographic has no branch, since it is the
    // default.
    if (opt == "-nographic" || opt == "-s" || opt == "-S" || opt == "-no-reboot" || opt == "-strict" ||
        opt == "-report-icount" || opt == "-report-uart" || opt == "-report-flash") {
      if (opt == "-s")
        o.gdb_port = 1234;
      else if (opt == "-S")
        o.gdb_wait = true;
      else if (opt == "-no-reboot")
        o.no_reboot = true;
      else if (opt == "-strict")
        o.strict = true;
      else if (opt == "-report-icount")
        o.report_icount = true;
      else if (opt == "-report-uart")
        o.report_uart = true;
      else if (opt == "-report-flash")
        o.flash.report = true;
      continue;
    }
    // An empty word also ends up here, as its first character reads as the terminating zero.
    if (opt[0] != '-' || opt.size() < 2) return fail("unexpected argument '%s' (see -help)", opt);
    if (i + 1 >= args.size()) return fail("option %s needs a value", opt);
    // The next word is the value whatever it starts with, so -append can take text that begins
    // with a dash. Any result but 0 stops the parse, help included.
    if (int r = option(opt, args[++i])) return r;
  }
  return 0;
}

// -M: a SoC machine, a board's row, or help about either.
int OptionParse::machine(std::string v) {
  if (v == "help" || v == "?") {
    list_machines();
    return -1;
  }
  // The suffix is cut off before the lookup; the length test leaves a bare ",help" as an unknown
  // machine.
  bool help = v.size() > 5 && v.compare(v.size() - 5, 5, ",help") == 0;
  if (help) v.erase(v.size() - 5);
  // While a row is being read, its -M can only name a SoC, so one row can never pull in another.
  if (const BoardMachine *b = in_row ? nullptr : board_find(v)) {
    if (help) {
      std::string line;
      for (const std::string &w : board_options(*b)) line += (line.empty() ? "" : " ") + w;
      printf("%s\n%s\n", line.c_str(), board_flash_help(*b).c_str());
      std::vector<FrontPort> ports = board_front_ports(*b);
      if (ports.empty()) {
        printf("No front ports.\n");
      } else {
        printf("Front ports (-nic BACKEND[,port=N]):\n");
        for (size_t k = 0; k < ports.size(); k++)
          printf("  port=%zu  %s\n", k + 1, front_port_text(ports[k]).c_str());
      }
      return -1;
    }
    if (board) return fail("-M %s: one board machine at a time", v);
    return row(*b);
  }
  // Only boards have a help page of their own, so ",help" after a SoC name is refused.
  if (!soc_find(v) || help) return fail("unknown machine '%s' (-M help lists them)", v);
  o.machine = v;
  return 0;
}

// The board's row: its options, taken as given where -M ID stands; what
// comes after adds to them or replaces them.
int OptionParse::row(const BoardMachine &b) {
  board = &b;
  // Front ports number the row's switches from its first one, so its place must be noted before
  // the row adds any.
  row_switch_base = o.net.switches.size();
  in_row = true;
  // On failure in_row stays set, which does no harm because the whole parse ends with this result.
  if (int r = words(board_options(b))) return r;
  in_row = false;
  // These counts are taken only after the row's words. Until then they are 0, so the row's entries
  // never replace one another.
  row_phys = o.net.phys.size();
  row_switches = o.net.switches.size();
  row_devices = o.devices.size();
  return 0;
}

// -device: a network chip, a PCI function or a board chip; after the row,
// one that stands where one of the row's stands takes its place.
int OptionParse::device(const std::string &v) {
  std::string drv = v.substr(0, v.find(','));
  if (v == "help" || v == "?") {
    fputs(device_kinds_help().c_str(), stdout);
    return -1;
  }
  const DeviceKind *kind = find_device_kind(drv);
  if (!kind) return fail("-device: unknown device kind '%s' (-device help lists them)", drv);
  if (v.size() > 5 && v.compare(v.size() - 5, 5, ",help") == 0) {
    fputs(device_kind_help(drv).c_str(), stdout);
    return -1;
  }
  if (kind->cls == DeviceClass::net) {
    // The network's PHYs and MAC bindings.
    size_t phys = o.net.phys.size(), switches = o.net.switches.size();
    if (parse_net_option("-device", v, o.net) < 0) return 1;
    // A switch from the row carries the board's id; one given on the command line does not get it
    // here.
    if (in_row && o.net.switches.size() > switches) o.net.switches.back().board = board->id;
    // A PHY at the address of one of the row's own takes its place.
    if (o.net.phys.size() > phys)
      for (size_t k = 0; k < row_phys; k++)
        if (o.net.phys[k].bus == o.net.phys.back().bus && o.net.phys[k].cfg.addr == o.net.phys.back().cfg.addr) {
          // The new PHY was appended by the parser; it is copied over the row's entry and the
          // spare at the end dropped, so the list keeps its length and order.
          o.net.phys[k] = o.net.phys.back();
          o.net.phys.pop_back();
          break;
        }
    // A switch on the SMI data line of one of the row's takes its place
    // (a board fitted with one chip or another).
    if (o.net.switches.size() > row_switches && o.net.switches.back().model.compare(0, 3, "rtl") == 0) {
      // Gives the sda setting as text, or an empty string when there is none; the loop below
      // ignores empty lines, so two chips without the setting do not match.
      auto sda = [](const SwitchOption &so) {
        for (const auto &kv : so.settings)
          if (kv.first == "sda") return kv.second;
        return std::string();
      };
      const std::string line = sda(o.net.switches.back());
      for (size_t k = 0; k < row_switches; k++)
        if (!line.empty() && o.net.switches[k].model.compare(0, 3, "rtl") == 0 && sda(o.net.switches[k]) == line) {
          // The chip must take over the same index, because cable_front_ports finds the row's
          // switches by their position.
          o.net.switches[k] = o.net.switches.back();
          o.net.switches.pop_back();
          break;
        }
    }
  } else if (kind->cls == DeviceClass::pci) {
    std::string err = pci_device_check(v);
    if (!err.empty()) return fail("%s", err);
    o.pci_devices.push_back(v);
  } else {
    // Board chips on GPIO lines; one of the row's kind with the same
    // first setting takes its place.
    auto head = [](const std::string &d) {
      // Cuts after the first setting: "i2c-gpio,id=a,sda=3" and "i2c-gpio,id=a,sda=5" both give
      // "i2c-gpio,id=a", so the second replaces the first if that came from the row.
      size_t c = d.find(',');
      return c == std::string::npos ? d : d.substr(0, d.find(',', c + 1));
    };
    bool replaced = false;
    for (size_t k = 0; k < row_devices && !replaced; k++)
      if (head(o.devices[k]) == head(v)) {
        o.devices[k] = v;
        replaced = true;
      }
    // Chips repeated on the command line are all kept; only the row's entries can be replaced.
    if (!replaced) o.devices.push_back(v);
  }
  return 0;
}

// One option and its value.
int OptionParse::option(const std::string &opt, std::string v) {
  if (opt == "-M" || opt == "-machine") return machine(v);
  if (opt == "-m") {
    uint64_t size;
    if (!parse_size(v, size)) return fail("bad RAM size '%s'", v);
    // Zero would count as a power of two here, but the lower limit in the next test refuses it.
    // 96M passes as whole MiB and 128K as a power of two, while 192K is neither.
    bool pow2 = (size & (size - 1)) == 0;
    if (size < (64u << 10) || size > (256u << 20) || (!pow2 && size % (1u << 20)))
      return fail("RAM size %s must be whole MiB up to 256M, or a power of two from 64K", v);
    o.ram_size = static_cast<uint32_t>(size);
    // Allowed, to see how the kernel copes, but no board of these SoCs has
    // so little: a boot that fails there says nothing about real boards.
    if (size < (2u << 20))
      fprintf(stderr, "veska-emu: warning: -m %s is less than 2 MiB of RAM, which no board of these SoCs has\n",
              v.c_str());
  } else if (opt == "-kernel") {
    o.kernel = v;
    have_kernel = true;
  } else if (opt == "-append") {
    // Words given after a board's own come after them.
    if (!in_row && row_append)
      o.append = *o.append + " " + v;
    else
      o.append = v;
    row_append = in_row;
  } else if (opt == "-dtb") {
    o.dtb = v;
  } else if (opt == "-initrd") {
    o.initrd = v;
  } else if (opt == "-bootenv") {
    // The name before '=' must not be empty.
    if (v.find('=') == std::string::npos || v[0] == '=') return fail("-bootenv '%s' is not NAME=VALUE", v);
    if (in_row) {
      o.bootenv.push_back(v);
      // Moves forward with each of the row's variables, so it ends up as their count and bounds
      // the search below.
      row_bootenv = o.bootenv.size();
      return 0;
    }
    // A variable the board's boot loader sets takes the value given here.
    std::string name = v.substr(0, v.find('=') + 1);
    // name still ends in '=', so setting ethaddr does not overwrite ethaddr1. Only the row's
    // entries are searched; a name repeated on the command line is added again.
    bool replaced = false;
    for (size_t k = 0; k < row_bootenv && !replaced; k++)
      if (o.bootenv[k].compare(0, name.size(), name) == 0) o.bootenv[k] = v, replaced = true;
    if (!replaced) o.bootenv.push_back(v);
  } else if (opt == "-bootenv-form") {
    if (v == "pairs")
      o.bootenv_form = EnvForm::pairs;
    else if (v == "split")
      o.bootenv_form = EnvForm::split;
    else
      return fail("-bootenv-form must be pairs or split, not '%s'", v);
  } else if (opt == "-bootenv-raw") {
    if (v.empty()) return fail("-bootenv-raw needs some text%s", "");
    o.bootenv_raw = v;
  } else if (opt == "-myloader") {
    o.myloader = v;
  } else if (opt == "-boot-regs") {
    std::vector<uint32_t> regs;
    size_t start = 0;
    // Splits at commas. For the last item comma is npos and the length reaches the end of the
    // string; a trailing comma leaves an empty item, which parse_reg_hex refuses.
    while (true) {
      size_t comma = v.find(',', start);
      uint32_t r;
      if (!parse_reg_hex(v.substr(start, comma - start), r)) return fail("bad -boot-regs '%s'", v);
      regs.push_back(r);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (regs.size() != 4) return fail("-boot-regs '%s' needs four values a0,a1,a2,a3", v);
    o.boot_regs = regs;
  } else if (opt == "-dump-ram") {
    o.dump_ram = v;
  } else if (opt == "-bss-fill") {
    uint32_t b;
    if (!parse_u32(v, b) || b > 0xff) return fail("-bss-fill '%s' is not a byte value", v);
    o.bss_fill = static_cast<uint8_t>(b);
  } else if (opt == "-entry") {
    if (v == "load")
      o.entry_at_load = true;
    else if (v == "elf")
      o.entry_at_load = false;
    else
      return fail("-entry must be elf or load, not '%s'", v);
  } else if (opt == "-soc-rev") {
    uint32_t r;
    if (!parse_u32(v, r)) return fail("bad -soc-rev '%s'", v);
    o.soc_rev = r;
  } else if (opt == "-cpu") {
    if (strcasecmp(v.c_str(), "24Kc") == 0)
      o.cpu_model = CpuModel::k24Kc;
    else if (strcasecmp(v.c_str(), "74Kc") == 0)
      o.cpu_model = CpuModel::k74Kc;
    else
      return fail("-cpu must be 24Kc or 74Kc, not '%s'", v);
  } else if (opt == "-cpu-prid") {
    uint32_t r;
    if (!parse_u32(v, r)) return fail("bad -cpu-prid '%s'", v);
    o.cpu_prid = r;
  } else if (opt == "-cpu-config") {
    // Pairs are kept in the order given, and a repeated N is not merged here.
    std::string n, val;
    uint32_t idx, word;
    if (!split_eq(v, n, val) || !parse_u32(n, idx) || idx > 7 || !parse_u32(val, word))
      return fail("-cpu-config '%s' is not N=VALUE with N 0..7", v);
    o.cpu_config.emplace_back(idx, word);
  } else if (opt == "-reg") {
    std::string a, val;
    uint32_t addr, word;
    if (!split_eq(v, a, val) || !parse_u32(a, addr) || !parse_u32(val, word))
      return fail("-reg '%s' is not ADDRESS=VALUE", v);
    o.reg_presets.emplace_back(addr, word);
  } else if (opt == "-gdb") {
    // tcp::PORT or tcp:HOST:PORT
    size_t colon = v.rfind(':');
    uint32_t port;
    if (v.rfind("tcp:", 0) != 0 || colon < 3 || !parse_u32(v.substr(colon + 1), port, 10) || port == 0 ||
        port > 65535)
      return fail("-gdb '%s' is not tcp:[HOST]:PORT", v);
    // rfind took the last colon, so the host may contain colons itself. For tcp:localhost:1234
    // that colon is at 13 and the host is the 9 characters from 4; for tcp::1234 it is empty and
    // the default host stays.
    std::string host = v.substr(4, colon - 4);
    if (!host.empty()) o.gdb_host = host;
    o.gdb_port = static_cast<int>(port);
  } else if (opt == "-serial") {
    // Choosing stdio clears a file that an earlier -serial set, so the last one given counts.
    if (v == "stdio" || v == "mon:stdio")
      o.serial_input.clear();
    else if (v.rfind("file:", 0) == 0 && v.size() > 5)
      o.serial_input = v.substr(5);
    else
      return fail("-serial must be stdio or file:PATH, not '%s'", v);
  } else if (opt == "-icount-limit") {
    uint64_t n;
    if (!parse_u64(v, n)) return fail("bad -icount-limit '%s'", v);
    o.icount_limit = n;
  } else if (opt == "-d") {
    size_t start = 0;
    while (true) {
      size_t comma = v.find(',', start);
      std::string item = v.substr(start, comma - start);
      // Shares trace_file with -trace, so whichever of the two comes later decides where the trace
      // goes.
      if (item == "in_asm")
        o.trace_file = "-";
      else if (item == "flash")
        o.flash.log = true;
      else
        return fail("-d supports in_asm and flash, not '%s'", item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (opt == "-drive") {
    DriveOption d;
    // Tracks that if= was really given, whatever DriveOption starts out with.
    bool have_if = false;
    size_t start = 0;
    while (true) {
      size_t comma = v.find(',', start);
      std::string key, val;
      if (!split_eq(v.substr(start, comma - start), key, val)) return fail("-drive '%s' is not KEY=VALUE,...", v);
      // An empty file= fails this test and falls through to the bad-setting message.
      if (key == "file" && !val.empty()) {
        d.file = val;
      } else if (key == "if" && (val == "mtd" || val == "pflash")) {
        d.interface = val;
        have_if = true;
      } else if (key == "format") {
        // The format is only checked, not stored, since raw is the one kind accepted.
        if (val != "raw") return fail("-drive: only format=raw images, not '%s'", val);
      } else if (key == "snapshot" && (val == "on" || val == "off")) {
        d.snapshot = val == "on";
      } else {
        return fail("-drive: bad setting '%s' (file=, if=mtd|pflash, format=raw, snapshot=on|off)",
                    key + "=" + val);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (d.file.empty() || !have_if) return fail("-drive '%s' needs file= and if=", v);
    o.drives.push_back(d);
  } else if (opt == "-device") {
    return device(v);
  } else if (opt == "-pflash-layout") {
    if (v != "bottom" && v != "top" && v != "uniform") return fail("-pflash-layout '%s' is not bottom, top or uniform", v);
    o.pflash_layout = v;
  } else if (opt == "-flash-chip") {
    o.flash_chip = v;
  } else if (opt == "-otp") {
    o.otp = v;
  } else if (opt == "-efuse") {
    uint32_t w;
    if (!parse_u32(v, w)) return fail("bad -efuse '%s'", v);
    o.efuse = w;
  } else if (opt == "-flash-id") {
    std::string h = v;
    if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h.erase(0, 2);
    // Two digits make a byte and order is kept: 0x0a0b0c gives 0a, 0b, 0c. An odd count is
    // refused, so no digit is ever left over.
    if (h.empty() || h.size() % 2 || h.size() > 12) return fail("-flash-id '%s' is not 1 to 6 hex bytes", v);
    std::vector<uint8_t> id;
    for (size_t k = 0; k < h.size(); k += 2) {
      uint32_t b;
      if (!parse_u32(h.substr(k, 2), b, 16)) return fail("-flash-id '%s' is not 1 to 6 hex bytes", v);
      id.push_back(static_cast<uint8_t>(b));
    }
    o.flash_id = id;
  } else if (opt == "-flash-busy") {
    uint32_t n;
    if (!parse_u32(v, n)) return fail("bad -flash-busy '%s'", v);
    o.flash.busy_reads = n;
  } else if (opt == "-flash-powercut") {
    // Without a comma the whole text is N, as substr stops at the end of the string. N counts from
    // 1, so 0 is refused.
    size_t comma = v.find(',');
    uint64_t n;
    if (!parse_u64(v.substr(0, comma), n) || n == 0) return fail("-flash-powercut '%s' is not N[,keep=B] with N from 1", v);
    o.flash.powercut = n;
    if (comma != std::string::npos) {
      std::string key, val;
      uint32_t keep;
      if (!split_eq(v.substr(comma + 1), key, val) || key != "keep" || !parse_u32(val, keep))
        return fail("-flash-powercut '%s' is not N[,keep=B]", v);
      // Set only when keep= is given; otherwise powercut_keep stays as MachineOptions had it.
      o.flash.powercut_keep = keep;
    }
  } else if (opt == "-flash-worn") {
    uint64_t a;
    if (!parse_u64(v, a)) return fail("bad -flash-worn '%s'", v);
    o.flash.worn.push_back(a);
  } else if (opt == "-trace") {
    o.trace_file = v;
  } else if (opt == "-gpio-trace") {
    o.gpio_trace = v;
  } else if (opt == "-profile") {
    o.profile = v;
  } else if (opt == "-profile-addresses") {
    o.profile_addresses = v;
  } else if (opt == "-jit") {
    if (v != "on" && v != "off") return fail("-jit must be on or off, not '%s'", v);
    o.jit = v == "on";
  } else if (opt == "-jit-size") {
    uint64_t size;
    // Goes through parse_size, so a bare number means MiB here as it does for -m.
    if (!parse_size(v, size) || size < (384u << 10) || size > (1ull << 30))
      return fail("-jit-size '%s' is not a size from 384K to 1G", v);
    o.jit_size = size;
  } else if (opt == "-icount") {
    if (v != "sleep=off" && v != "sleep=on") return fail("-icount supports sleep=on|off, not '%s'", v);
    o.icount_nosleep = v == "sleep=off";
  } else if (opt == "-nic") {
    // Decided once the machine is known: a board's -nic cables its front
    // ports.
    nics.push_back(v);
  } else if (is_net_option(opt)) {
    if (parse_net_option(opt, v, o.net) < 0) return 1;
  } else if (opt == "-profile-range") {
    // START and STOP may be symbol names, so only the comma is checked and the text is kept as it
    // is.
    if (v.find(',') == std::string::npos) return fail("-profile-range '%s' is not START,STOP", v);
    o.profile_range = v;
  } else {
    return fail("unknown option '%s' (see -help)", opt);
  }
  return 0;
}

// The board's chips are of the row's sizes: an image of another size is
// no image of that board. 0, or 1 with the refusal said.
int OptionParse::board_drives() {
  // Counts the SPI images seen so far: the first belongs to chip select 0, the next to 1.
  unsigned cs = 0;
  for (const DriveOption &d : o.drives) {
    if (board->parallel) {
      // One parallel chip in place of the SPI NOR.
      if (d.interface == "mtd") return fail("-drive: board %s has parallel NOR flash (if=pflash)", board->id);
      struct stat st;
      // A file that stat cannot reach is not refused here; only an existing image of another size
      // is.
      if (stat(d.file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != board->flash[0]) {
        fprintf(stderr, "veska-emu: -drive %s: the image has %llu bytes, board %s's parallel flash %llu\n",
                d.file.c_str(), static_cast<unsigned long long>(st.st_size), board->id.c_str(),
                static_cast<unsigned long long>(board->flash[0]));
        return 1;
      }
      continue;
    }
    // A parallel image on a board with SPI flash is passed over without a size check and takes no
    // chip select.
    if (d.interface != "mtd") continue;
    if (cs >= board->flash.size()) {
      if (board->flash.empty())
        return fail("-drive: board %s has no SPI NOR flash", board->id);
      // Images beyond the board's own chips have no size to compare with; finish still limits
      // their number.
      break;
    }
    struct stat st;
    if (stat(d.file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) != board->flash[cs]) {
      fprintf(stderr, "veska-emu: -drive %s: the image has %llu bytes, board %s's flash on chip select %u %llu\n",
              d.file.c_str(), static_cast<unsigned long long>(st.st_size), board->id.c_str(), cs,
              static_cast<unsigned long long>(board->flash[cs]));
      return 1;
    }
    cs++;
  }
  return 0;
}

// After the last word: what needs all of them.
int OptionParse::finish() {
  // Tracked by a flag rather than by the file name, and tested first, so a command line without an
  // image gets this message before any about cabling or flash.
  if (!have_kernel) return fail("no image given: use -kernel IMAGE%s", "");
  if (!cable_front_ports(board, row_switch_base, nics, o.net)) return 1;
  // board_drives reads the row through board, so it must not be called on a SoC machine, where
  // that pointer is null.
  if (board && board_drives()) return 1;
  if (o.gdb_wait && o.gdb_port < 0) return fail("-S waits for a debugger: add -s or -gdb tcp::PORT%s", "");
  if (!o.profile_range.empty() && o.profile.empty() && o.profile_addresses.empty())
    return fail("-profile-range limits a profile: add -profile FILE or -profile-addresses FILE%s", "");
  unsigned spi_drives = 0;
  // Adds 1 for each SPI drive. The -drive option lets in only mtd and pflash, so the remainder in
  // the later test is the number of parallel chips.
  for (const DriveOption &d : o.drives) spi_drives += d.interface == "mtd";
  if (spi_drives > 2) return fail("at most two SPI flash chips (-drive if=mtd)%s", "");
  if (o.drives.size() - spi_drives > 1) return fail("at most one parallel flash chip (-drive if=pflash)%s", "");
  // Tests whether -append was given at all, from the row or the command line, not whether its text
  // is empty.
  if (!o.dtb.empty() && o.append)
    return fail("-append cannot be combined with -dtb%s: put bootargs in the tree", "");
  return 0;
}

}  // namespace

// argv[0] is skipped, so argc must be at least 1. The caller has to tell -1, where help was
// printed and there is nothing to run, from the failure 1; o may be partly filled in both cases.
int parse_options(int argc, char **argv, MachineOptions &o) {
  OptionParse parse(o);
  if (int r = parse.words(std::vector<std::string>(argv + 1, argv + argc))) return r;
  return parse.finish();
}

}  // namespace emu
