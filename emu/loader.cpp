/*
 * Places a MIPS kernel in emulated RAM and leaves the CPU as a boot loader would at the kernel's
 * first instruction. The constructor reads and checks the input files and fixes the RAM disk's
 * place; boot then copies everything out through the Bus and sets the registers. Both throw
 * LoaderError when something does not fit. Data is placed by physical address, and kKseg0 is ORed
 * in to make the pointers handed over in registers and tables. The RAM disk goes above the image,
 * while the tree, strings and tables are stacked downwards from the end of RAM.
 */
#include "loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <libfdt.h>

#include "bus.h"
#include "cpu.h"

namespace emu {

namespace {

// KSEG0 shows the first 512 MiB of physical memory from this base, so ORing it in gives a kernel
// pointer: 0x01fff000 becomes 0x81fff000.
constexpr uint32_t kKseg0 = 0x80000000;
constexpr uint32_t kFdtMagic = 0xd00dfeed;
constexpr uint32_t kMyLoaderSize = 0x600;
constexpr uint32_t kPage = 4096;
constexpr uint32_t kStatusIe = 0x1, kStatusExl = 0x2, kStatusErl = 0x4, kStatusKsu = 0x18;
constexpr uint32_t kStatusBev = 1u << 22;
constexpr unsigned kRegA0 = 4, kRegSp = 29;

// Building the value from single bytes makes host byte order and alignment irrelevant. The caller
// must have checked that four bytes are there.
uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put_be32(std::vector<uint8_t> &v, size_t at, uint32_t x) {
  v[at] = x >> 24;
  v[at + 1] = x >> 16;
  v[at + 2] = x >> 8;
  v[at + 3] = x;
}
void put_be16(std::vector<uint8_t> &v, size_t at, uint16_t x) {
  v[at] = x >> 8;
  v[at + 1] = x & 0xff;
}

// An empty file gives an empty vector, and the callers decide what that means: an image or device
// tree is refused for its length, a RAM disk is not.
std::vector<uint8_t> read_file(const std::string &path, const char *what) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw LoaderError(std::string("cannot open ") + what + " " + path + ": " + strerror(errno));
  // One read of the whole file: images carry their debug information and
  // run to tens of MiB, too many to take a character at a time.
  std::vector<uint8_t> data;
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  f.seekg(0, std::ios::beg);
  if (size > 0) {
    data.resize(static_cast<size_t>(size));
    f.read(reinterpret_cast<char *>(data.data()), size);
    // Trims the vector when the read gave fewer bytes than the measured size.
    data.resize(static_cast<size_t>(f.gcount()));
  } else if (size < 0) {  // not seekable: a pipe or a device
    f.clear();
    data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (f.bad()) throw LoaderError(std::string("cannot read ") + what + " " + path);
  return data;
}

std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// For both functions `a` must be a power of two. With a = 16, 0x1237 goes down to 0x1230 and up to
// 0x1240.
uint32_t align_down(uint32_t v, uint32_t a) { return v & ~(a - 1); }
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

// The order matters: the RAM disk's address comes from the segments that parse_elf collects, and
// dtb_add_initrd edits a tree that must already be loaded.
BootLoader::BootLoader(const MachineOptions &opts, uint32_t ram_size) : opts_(opts), ram_size_(ram_size) {
  size_t slash = opts.kernel.rfind('/');
  image_name_ = slash == std::string::npos ? opts.kernel : opts.kernel.substr(slash + 1);
  parse_elf(read_file(opts.kernel, "image"));
  if (!opts.dtb.empty()) {
    dtb_ = read_file(opts.dtb, "device tree");
    // The fixed header takes 40 bytes, so they must be present before its fields are read.
    if (dtb_.size() < 40 || be32(dtb_.data()) != kFdtMagic)
      throw LoaderError(opts.dtb + " is not a flattened device tree (no 0xd00dfeed header)");
    uint32_t total = be32(dtb_.data() + 4);
    if (total < 40 || total > dtb_.size())
      throw LoaderError(opts.dtb + ": header size " + std::to_string(total) + " does not match the file");
    // Bytes past the size in the header are not part of the tree and are cut here, so boot does
    // not copy them.
    dtb_.resize(total);
  }
  if (!opts.myloader.empty()) parse_myloader(opts.myloader);
  if (!opts.initrd.empty()) {
    initrd_ = read_file(opts.initrd, "initial RAM disk");
    // The first page boundary above the image: the kernel's boot memory
    // starts above whichever of the two ends higher.
    uint32_t image_end = 0;
    for (const Segment &s : segments_) image_end = std::max(image_end, s.paddr + s.memsz);
    uint64_t at = align_up(image_end, kPage);
    // The sum is 64 bits wide, so a large file cannot wrap past the end of RAM and seem to fit.
    if (at + initrd_.size() > ram_size_)
      throw LoaderError("initial RAM disk " + opts.initrd + " (" + std::to_string(initrd_.size()) +
                        " bytes) does not fit in RAM above the image at " + hex(static_cast<uint32_t>(at)));
    initrd_addr_ = static_cast<uint32_t>(at);
    if (!dtb_.empty()) dtb_add_initrd();
  }
}

// The tree's /chosen node gets the RAM disk's physical start and end, as a
// boot loader that passes a device tree does.
void BootLoader::dtb_add_initrd() {
  // libfdt edits within the buffer it is given and cannot enlarge it, so the tree is opened into a
  // copy with 256 spare bytes for a node and two properties. fdt_pack then gives back what was not
  // used.
  std::vector<uint8_t> out(dtb_.size() + 256);
  int err = fdt_open_into(dtb_.data(), out.data(), static_cast<int>(out.size()));
  // A negative node is a libfdt error code, and each later step runs only if those before it
  // succeeded. A missing /chosen is the one failure that is mended, by adding the node under the
  // root at offset 0.
  int node = err ? err : fdt_path_offset(out.data(), "/chosen");
  if (node == -FDT_ERR_NOTFOUND) node = fdt_add_subnode(out.data(), 0, "chosen");
  if (node >= 0) err = fdt_setprop_u32(out.data(), node, "veska,initrd-start", initrd_addr_);
  if (node >= 0 && !err)
    err = fdt_setprop_u32(out.data(), node, "veska,initrd-end",
                          initrd_addr_ + static_cast<uint32_t>(initrd_.size()));
  if (node < 0) err = node;
  if (!err) err = fdt_pack(out.data());
  if (err) throw LoaderError(opts_.dtb + ": cannot add the RAM disk to /chosen: " + fdt_strerror(err));
  out.resize(fdt_totalsize(out.data()));
  dtb_ = std::move(out);
}

// Fills entry_ and segments_ from the ELF headers. The length test comes first because the header
// fields read below all lie within those 52 bytes.
void BootLoader::parse_elf(const std::vector<uint8_t> &f) {
  const std::string &path = opts_.kernel;
  if (f.size() < 52 || memcmp(f.data(),
                              "\x7f"
                              "ELF",
                              4) != 0)
    throw LoaderError(path + " is not an ELF file");
  // Byte 4 is the ELF class, 1 for 32-bit, and byte 5 the data encoding, 2 for big-endian, which
  // be16 and be32 depend on.
  if (f[4] != 1 || f[5] != 2) throw LoaderError(path + " is not a 32-bit big-endian ELF image");
  if (be16(&f[16]) != 2 || be16(&f[18]) != 8) throw LoaderError(path + " is not a MIPS executable");
  entry_ = be32(&f[24]);
  uint32_t phoff = be32(&f[28]);
  uint16_t phentsize = be16(&f[42]), phnum = be16(&f[44]);
  // Computed in 64 bits, so a huge offset cannot wrap round and pass. An entry of at least 32
  // bytes covers the fields the loop reads.
  if (phentsize < 32 || (uint64_t)phoff + (uint64_t)phnum * phentsize > f.size())
    throw LoaderError(path + ": program headers lie outside the file");
  for (unsigned i = 0; i < phnum; i++) {
    const uint8_t *ph = &f[phoff + i * phentsize];
    if (be32(ph) != 1) continue;  // PT_LOAD only
    uint32_t off = be32(ph + 4), vaddr = be32(ph + 8), paddr = be32(ph + 12);
    uint32_t filesz = be32(ph + 16), memsz = be32(ph + 20);
    if (memsz == 0) continue;
    if (filesz > memsz) throw LoaderError(path + ": segment " + std::to_string(i) + " has filesz > memsz");
    if ((uint64_t)off + filesz > f.size())
      throw LoaderError(path + ": segment " + std::to_string(i) + " lies outside the file");
    // KSEG0/KSEG1 addresses are unmapped windows onto physical memory.
    uint32_t phys = (vaddr >= 0x80000000 && vaddr < 0xc0000000) ? vaddr & 0x1fffffff : paddr & 0x1fffffff;
    if ((uint64_t)phys + memsz > ram_size_)
      throw LoaderError(path + ": segment at " + hex(vaddr) + " (" + std::to_string(memsz) +
                        " bytes) does not fit in " + std::to_string(ram_size_ >> 10) + " KiB of RAM");
    for (const Segment &s : segments_)
      if (phys < s.paddr + s.memsz && s.paddr < phys + memsz)
        throw LoaderError(path + ": segments overlap at " + hex(phys));
    segments_.push_back(
        {phys, vaddr, std::vector<uint8_t>(f.begin() + off, f.begin() + off + filesz), memsz});
  }
  if (segments_.empty()) throw LoaderError(path + " has no loadable segment");
}

// The argument is either a device id with an optional MAC address, from which a block is built, or
// the path of a file that holds a ready block.
void BootLoader::parse_myloader(const std::string &arg) {
  std::string id = arg, mac;
  size_t comma = arg.find(',');
  if (comma != std::string::npos) {
    id = arg.substr(0, comma);
    mac = arg.substr(comma + 1);
  }
  char *end;
  errno = 0;
  unsigned long devid = strtoul(id.c_str(), &end, 0);
  // The whole text before the comma must be a number: `0x10` is id 16, while `7.bin` stops at the
  // dot and is taken as a path. Base 0 also makes a leading 0 octal, so `010` is 8.
  bool numeric = !id.empty() && isdigit(static_cast<unsigned char>(id[0])) && *end == 0 && errno == 0;
  if (!numeric) {
    if (!mac.empty()) throw LoaderError("-myloader " + arg + ": a MAC address goes with a device id");
    myloader_ = read_file(arg, "MyLoader block");
    if (myloader_.empty() || myloader_.size() > kMyLoaderSize)
      throw LoaderError("MyLoader block " + arg + " must hold 1 to 1536 bytes (blocks at 0x800-0xdff)");
    return;
  }
  if (devid > 0xffff) throw LoaderError("-myloader device id " + id + " does not fit in 16 bits");
  // The default address has the locally administered bit (0x02) set, so it does not claim a
  // manufacturer's range.
  uint8_t m[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  if (!mac.empty()) {
    unsigned b[6];
    char tail;
    // The final %c catches trailing text: six conversions mean the address ended there, while
    // `02:00:00:00:00:07x` gives seven and is refused.
    if (sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) !=
        6)
      throw LoaderError("-myloader " + arg + ": bad MAC address " + mac);
    for (int i = 0; i < 6; i++) m[i] = static_cast<uint8_t>(b[i]);
  }
  myloader_.assign(kMyLoaderSize, 0);
  put_be32(myloader_, 0, kMyLoaderSysMagic);
  put_be16(myloader_, 0x12, static_cast<uint16_t>(devid));  // vendor, sub-vendor and sub-device stay 0
  // The constants are addresses in memory, so subtracting the block's start gives offsets into the
  // buffer.
  put_be32(myloader_, kMyLoaderBoard - kMyLoaderSys, kMyLoaderBoardMagic);
  memcpy(&myloader_[kMyLoaderBoard - kMyLoaderSys + 0x10], m, 6);
  // The partition block's magic is stored byte-reversed.
  uint32_t parts = kMyLoaderParts - kMyLoaderSys;
  myloader_[parts] = 0x03;
  myloader_[parts + 1] = 0x11;
  myloader_[parts + 2] = 0x02;
  myloader_[parts + 3] = 0x20;
}

BootLayout BootLoader::boot(Bus &bus, Cpu &cpu) const {
  BootLayout L;
  L.entry = entry_;
  // parse_elf refuses an image without segments, so the first one exists. The loop lowers this to
  // the smallest virtual address, whatever the order of the segments.
  L.load_addr = segments_[0].vaddr;
  for (const Segment &s : segments_) {
    // The part past filesz is zeroed, as loaders do, unless a test asks for
    // garbage there to check that the kernel clears it itself.
    std::vector<uint8_t> img(s.memsz, opts_.bss_fill);
    std::copy(s.data.begin(), s.data.end(), img.begin());
    bus.poke(s.paddr, img.data(), img.size());
    cpu.invalidate_code(s.paddr, s.memsz);
    if (s.vaddr < L.load_addr) L.load_addr = s.vaddr;
    L.image_end = std::max(L.image_end, s.paddr + s.memsz);
  }
  // Has to follow the loop, since load_addr is not final before it.
  if (opts_.entry_at_load) L.entry = L.load_addr;

  // Everything the loader passes sits at the top of RAM, far from the image
  // and from the kernel's early allocations, which grow up from its end.
  uint32_t top = ram_size_;
  // From here on top is the lowest address already taken, and each item is placed just below it.
  if (opts_.bootenv_raw) {
    // An entry with no terminator, ending at the last byte of RAM: a test of
    // how the kernel bounds its environment scan.
    top -= static_cast<uint32_t>(opts_.bootenv_raw->size());
    L.raw_env = top;
    bus.poke(top, opts_.bootenv_raw->data(), opts_.bootenv_raw->size());
  }
  top = align_down(top, 16);
  if (!dtb_.empty()) {
    // A device tree must start on an 8-byte boundary. With top at 0x02000000 and a tree of 0x1234
    // bytes, 0x01ffedcc is rounded down to 0x01ffedc8.
    top = align_down(top - static_cast<uint32_t>(dtb_.size()), 8);
    L.dtb = top;
    bus.poke(top, dtb_.data(), dtb_.size());
  }

  std::vector<std::string> argv{image_name_};
  if (opts_.append) {
    // Words are split at white space alone, so quotes do not hold an argument together.
    std::istringstream words(*opts_.append);
    for (std::string w; words >> w;) argv.push_back(w);
  }
  std::vector<std::string> bootenv = opts_.bootenv;
  if (!opts_.initrd.empty()) {
    L.initrd = initrd_addr_;
    L.initrd_size = static_cast<uint32_t>(initrd_.size());
    bus.poke(L.initrd, initrd_.data(), initrd_.size());
    cpu.invalidate_code(L.initrd, L.initrd_size);
    // The address is passed as a KSEG0 pointer in hex and the size in decimal. Both join the
    // user's entries before the loop below, so they take the same form.
    bootenv.push_back("initrd_start=" + hex(kKseg0 | L.initrd));
    bootenv.push_back("initrd_size=" + std::to_string(L.initrd_size));
  }
  std::vector<std::string> env;
  for (const std::string &e : bootenv) {
    // In pairs form `memsize=32` stays one string; otherwise it becomes two entries, `memsize` and
    // `32`.
    if (opts_.bootenv_form == EnvForm::pairs) {
      env.push_back(e);
    } else {
      size_t eq = e.find('=');
      env.push_back(e.substr(0, eq));
      env.push_back(e.substr(eq + 1));
    }
  }
  // A device tree takes over the registers that would carry argc and argv, so with one loaded the
  // argument strings, including those from append, are not placed.
  bool pass_argv = dtb_.empty();
  bool pass_env = !env.empty() || opts_.bootenv_raw;
  size_t nargv = pass_argv ? argv.size() : 0;
  size_t nenv = env.size() + (opts_.bootenv_raw ? 1 : 0);
  size_t strings = 0;
  if (pass_argv)
    for (const std::string &s : argv) strings += s.size() + 1;
  for (const std::string &s : env) strings += s.size() + 1;
  // Each array has one slot more than its entries, for the closing NULL. With just the arguments
  // `vmlinux` and `debug`, the array takes 12 bytes and the strings 8 + 6, so total is 26.
  size_t arrays = (pass_argv ? (nargv + 1) * 4 : 0) + (pass_env ? (nenv + 1) * 4 : 0);
  size_t total = arrays + strings;
  // The lowest address the tables may come near: the highest end among the image, the MyLoader
  // block and the RAM disk.
  uint64_t floor = std::max<uint64_t>(L.image_end, myloader_.empty() ? 0 : kMyLoaderSys + myloader_.size());
  floor = std::max<uint64_t>(floor, uint64_t(L.initrd) + L.initrd_size);
  // The 64 spare bytes cover the rounding of base, up to 15 bytes, and the stack pointer set at
  // least 16 bytes below it, leaving both above floor.
  if (total + 64 + floor > top)
    throw LoaderError("boot-loader data (" + std::to_string(total) +
                      " bytes) does not fit in RAM above the image");
  uint32_t base = align_down(top - static_cast<uint32_t>(total), 16);
  L.data_base = base;

  std::vector<uint8_t> area(total, 0);
  // ptr walks the pointer arrays at the front and str the text behind them. With base on a 16-byte
  // boundary, arrays placed first keep their words aligned.
  size_t ptr = 0, str = arrays;
  // Copies a string with its terminator and returns the kernel address it will have once area is
  // written at base.
  auto add_string = [&](const std::string &s) {
    uint32_t at = kKseg0 | (base + static_cast<uint32_t>(str));
    memcpy(&area[str], s.c_str(), s.size() + 1);
    str += s.size() + 1;
    return at;
  };
  if (pass_argv) {
    L.argv = base + static_cast<uint32_t>(ptr);
    for (const std::string &s : argv) {
      put_be32(area, ptr, add_string(s));
      ptr += 4;
    }
    // Skipping the slot is enough to end the list, since area starts out as zeros.
    ptr += 4;  // NULL
  }
  if (pass_env) {
    L.envp = base + static_cast<uint32_t>(ptr);
    for (const std::string &s : env) {
      put_be32(area, ptr, add_string(s));
      ptr += 4;
    }
    if (opts_.bootenv_raw) {
      put_be32(area, ptr, kKseg0 | L.raw_env);
      ptr += 4;
    }
    ptr += 4;  // NULL
  }
  if (total) bus.poke(base, area.data(), area.size());

  if (!myloader_.empty()) bus.poke(kMyLoaderSys, myloader_.data(), myloader_.size());

  if (!dtb_.empty()) {
    // The MIPS convention for passing a device tree: -2 in the first argument register and the
    // tree's address in the second.
    L.regs[0] = 0xfffffffe;
    L.regs[1] = kKseg0 | L.dtb;
  } else {
    L.regs[0] = static_cast<uint32_t>(nargv);
    L.regs[1] = kKseg0 | L.argv;
  }
  L.regs[2] = pass_env ? kKseg0 | L.envp : 0;
  L.regs[3] = 0;
  // Overrides the four argument registers alone; the data described by the layout stays in memory.
  if (opts_.boot_regs)
    for (int i = 0; i < 4; i++) L.regs[i] = (*opts_.boot_regs)[i];

  for (int i = 0; i < 4; i++) cpu.set_gpr(kRegA0 + i, L.regs[i]);
  // The stack grows down from just below the tables. The gap of 16 bytes is the argument area that
  // the o32 calling convention lets a callee write to, and 8 is its stack alignment.
  cpu.set_gpr(kRegSp, kKseg0 | align_down(base - 16, 8));
  uint32_t status = cpu.cp0(12, 0);
  // Leaves the CPU in kernel mode with interrupts off and no exception level set. BEV sends
  // exceptions to the boot vectors until the kernel installs its own handlers and clears it.
  cpu.set_cp0(12, 0, (status & ~(kStatusIe | kStatusExl | kStatusErl | kStatusKsu)) | kStatusBev);
  uint32_t config = cpu.cp0(16, 0);
  // The low three bits of Config choose how KSEG0 is cached, and 3 is the ordinary cached mode.
  cpu.set_cp0(16, 0, (config & ~7u) | 3);
  cpu.set_pc(L.entry);
  return L;
}

}  // namespace emu
