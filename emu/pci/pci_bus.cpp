/*
 * Models PCI configuration space, a bus of up to 256 functions, and the two devices that -device
 * can create: a configurable endpoint and a PCI-to-PCI bridge. A description string is split into
 * properties, built into a function, attached to a bus found by name, reset and then plugged in.
 * Configuration and memory accesses enter at a bus, which offers them to its functions; a bridge
 * passes those in its bus range or address windows on to its own secondary bus. Interrupts travel
 * the other way: a function reports a change, and line levels are then computed on demand through
 * intx(). Bad options are reported by throwing std::runtime_error.
 */
#include "pci/pci_bus.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace emu {

namespace {

constexpr uint16_t kCmdIo = 0x1, kCmdMem = 0x2, kCmdIntxDisable = 0x400;
constexpr uint16_t kStatusIntx = 0x8, kStatusCaps = 0x10;

[[noreturn]] void fail(const std::string &msg) { throw std::runtime_error(msg); }

// Base 0 lets the prefix pick the radix, so "0x10" is 16 and "010" is 8. Text left after the
// digits must be one binary suffix: "4K" stops at position 1 and becomes 4 << 10 = 4096, while
// "4Kb" is refused. stoull throws when there are no digits or the number exceeds 64 bits, and both
// cases return false.
bool parse_num(const std::string &s, uint64_t &out) {
  if (s.empty()) return false;
  size_t pos = 0;
  try {
    out = std::stoull(s, &pos, 0);
  } catch (...) {
    return false;
  }
  std::string suf = s.substr(pos);
  if (suf == "K" || suf == "k")
    out <<= 10;
  else if (suf == "M" || suf == "m")
    out <<= 20;
  else if (suf == "G" || suf == "g")
    out <<= 30;
  else if (!suf.empty())
    return false;
  return true;
}

// Zero is excluded explicitly because v & (v - 1) is also 0 for it.
bool is_pow2(uint64_t v) { return v && !(v & (v - 1)); }

}  // namespace

// --- PciFunction -------------------------------------------------------------

uint32_t PciFunction::rd32(unsigned off) const { return rd16(off) | rd16(off + 2) << 16; }

// Offsets beyond the function's configuration space read as all ones, so a conventional function
// with 256 bytes shows nothing at 0x100 and above.
uint32_t PciFunction::cfg_read(unsigned reg) {
  if (reg >= cfg_size_) return 0xffffffff;
  return rd32(reg);
}

// Each enabled byte is updated in two steps: wmask_ bits take the new value, then w1c_ bits
// written as 1 are cleared. With 0x10 stored and a write mask of 0x0f, writing 0x35 leaves 0x15. A
// bit in neither mask is read-only to the guest.
void PciFunction::cfg_write(unsigned reg, uint32_t value, unsigned byte_mask) {
  if (reg >= cfg_size_) return;
  for (unsigned i = 0; i < 4; i++) {
    if (!(byte_mask & (1u << i))) continue;
    unsigned off = reg + i;
    uint8_t v = static_cast<uint8_t>(value >> (8 * i));
    cfg_[off] = static_cast<uint8_t>((cfg_[off] & ~wmask_[off]) | (v & wmask_[off]));
    cfg_[off] &= static_cast<uint8_t>(~(v & w1c_[off]));
  }
}

// The masks are wiped together with the contents, so an override must call this first and then set
// up its identity, defaults and masks again.
void PciFunction::reset() {
  cfg_.fill(0);
  wmask_.fill(0);
  w1c_.fill(0);
}

// The bus can still be unset here: an endpoint is reset while it is being built, before attach()
// gives it a bus.
void PciFunction::irq_changed() {
  if (bus_) bus_->irq_changed();
}

// --- PciBus ------------------------------------------------------------------

void PciBus::plug(std::unique_ptr<PciFunction> fn) {
  // devfn is slot * 8 + function, so 10 is reported as 1.2. The slot is checked before anything is
  // stored; fns_ then holds the plain pointer for lookup while owned_ keeps the object alive.
  unsigned devfn = fn->devfn();
  if (fns_[devfn]) fail("-device: " + name_ + " address " + std::to_string(devfn >> 3) + "." +
                        std::to_string(devfn & 7) + " is taken");
  fns_[devfn] = fn.get();
  owned_.push_back(std::move(fn));
}

bool PciBus::multi_function(unsigned slot) const {
  for (unsigned f = 1; f < 8; f++)
    if (fns_[slot * 8 + f]) return true;
  return false;
}

bool PciBus::empty() const {
  for (PciFunction *f : fns_)
    if (f) return false;
  return true;
}

// Returns false, with value untouched, when no function sits at devfn. The masks keep the index
// inside the 256-entry table and round the register down to a 32-bit word within 4 KiB.
bool PciBus::cfg_read0(unsigned devfn, unsigned reg, uint32_t &value) {
  PciFunction *f = fns_[devfn & 0xff];
  if (!f) return false;
  value = f->cfg_read(reg & 0xffc);
  // Function 0 reports the other functions of its device in the header type.
  if ((reg & 0xffc) == 0x0c && (devfn & 7) == 0 && multi_function(devfn >> 3)) value |= 0x800000;
  return true;
}

bool PciBus::cfg_write0(unsigned devfn, unsigned reg, uint32_t value, unsigned byte_mask) {
  PciFunction *f = fns_[devfn & 0xff];
  if (!f) return false;
  f->cfg_write(reg & 0xffc, value, byte_mask);
  return true;
}

// Handles a bus number that is not this bus: each function may pass the access on, and the first
// to accept ends the search. A non-null read selects a read; otherwise value is written under
// byte_mask.
bool PciBus::cfg_forward(unsigned bus, unsigned devfn, unsigned reg, uint32_t *read, uint32_t value,
                         unsigned byte_mask) {
  for (PciFunction *f : fns_)
    if (f && f->forward_cfg(bus, devfn, reg, read, value, byte_mask)) return true;
  return false;
}

// The functions are asked in devfn order and the first to claim the address answers, so where two
// ranges overlap the lower devfn wins.
bool PciBus::mem_read(uint32_t addr, unsigned size, uint32_t &value) {
  for (PciFunction *f : fns_)
    if (f && f->mem_read(addr, size, value)) return true;
  return false;
}

bool PciBus::mem_write(uint32_t addr, unsigned size, uint32_t value) {
  for (PciFunction *f : fns_)
    if (f && f->mem_write(addr, size, value)) return true;
  return false;
}

// ORs the lines of the slot's eight functions, bit 0 for INTA up to bit 3 for INTD. A shared line
// therefore stays asserted until the last function using it lets go.
unsigned PciBus::slot_intx(unsigned slot) const {
  unsigned lines = 0;
  for (unsigned f = 0; f < 8; f++)
    if (PciFunction *fn = fns_[slot * 8 + f]) lines |= fn->intx();
  return lines;
}

// The final notification makes listeners sample the lines again after every function has been
// reset, so none sees a half-reset bus as the last state.
void PciBus::reset_all() {
  for (PciFunction *f : fns_)
    if (f) f->reset();
  irq_changed();
}

std::vector<PciFunction *> PciBus::functions() const {
  std::vector<PciFunction *> v;
  for (PciFunction *f : fns_)
    if (f) v.push_back(f);
  return v;
}

// --- pci-ep ------------------------------------------------------------------

namespace {

// One BAR slot. For a slot in use, parse_bar guarantees that size is a power of two, which the
// address masks in the endpoint depend on. The upper half of a mem64 BAR keeps kind none and is
// recognized by the slot before it.
struct BarSpec {
  enum Kind { none, mem32, mem64, io } kind = none;
  uint32_t size = 0;
  bool prefetch = false;
};

// An endpoint whose public fields are filled from the properties; finish() must then run once to
// check them and load the contents. The fields are configuration and survive reset(), which
// rebuilds the registers from them. BAR memory is guest state and is lost on reset, while the vpd
// contents are kept.
class PciEndpoint : public PciFunction {
 public:
  // Capability offsets in the standard list.
  static constexpr unsigned kPm = 0x40, kMsi = 0x48, kVpd = 0x58, kPcie = 0x60;

  const char *model() const override { return "pci-ep"; }

  uint16_t vendor = 0x1234, device = 0x0001, sub_vendor = 0, sub_device = 0;
  uint32_t class_code = 0xff0000;
  uint8_t revision = 0;
  std::array<BarSpec, 6> bars{};
  std::vector<uint8_t> rom;
  uint32_t rom_size = 0;
  bool cap_pm = false, cap_pcie = false, cap_vpd = false, cap_msi = false;
  bool pm_no_soft_reset = false, pm_ignore = false, pcie_flr = true, pcie_tpending = false;
  bool vpd_stuck = false, cls_zero = false;
  unsigned pm_pme = 0x1f;  // states PME can be signalled from: bit 0 D0 ... bit 4 D3cold
  std::string vpd_file;
  std::vector<uint8_t> vpd;
  unsigned irq_bar = 0;
  bool irq_bar_given = false;

  void finish() {
    for (unsigned i = 0; i < 6; i++) {
      if (bars[i].kind == BarSpec::mem64) {
        // Testing for the last slot first also keeps bars[i + 1] below in range.
        if (i == 5) fail("-device pci-ep: bar5 cannot be mem64 (it takes two slots)");
        if (bars[i + 1].kind != BarSpec::none) fail("-device pci-ep: bar" + std::to_string(i + 1) +
                                                     " is the upper half of mem64 bar" + std::to_string(i));
      }
    }
    bool irq_mem = bars[irq_bar].kind == BarSpec::mem32 || bars[irq_bar].kind == BarSpec::mem64;
    // Only an explicit irq_bar is rejected. The default of 0 may name an unused or I/O slot when
    // other BARs were chosen; no word is ever stored there, so the interrupt simply stays off.
    if (irq_bar_given && !irq_mem)
      fail("-device pci-ep: irq_bar=" + std::to_string(irq_bar) + " is not a memory BAR");
    if (!rom.empty() && !rom_size) {
      // Picks the smallest power of two from 2 KiB that holds the image: a 5000-byte file goes
      // 2048, 4096, 8192.
      rom_size = 2048;
      while (rom_size < rom.size()) rom_size <<= 1;
    }
    // 32 KiB covers the whole 15-bit VPD address range, so finish_vpd() needs no bounds check.
    // Bytes past the end of the file stay 0xff, and a longer file is cut off.
    if (cap_vpd) vpd.assign(0x8000, 0xff);
    if (cap_vpd && !vpd_file.empty()) {
      std::ifstream in(vpd_file, std::ios::binary);
      if (!in) fail("-device pci-ep: cannot read vpd file " + vpd_file);
      std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      for (size_t i = 0; i < data.size() && i < vpd.size(); i++) vpd[i] = data[i];
    }
    reset();
  }

  // Runs at power-on, on a D3hot to D0 transition, on a function-level reset and when a bridge
  // resets its secondary bus. The base reset must come first because it clears the masks set
  // below.
  void reset() override {
    PciFunction::reset();
    cfg_size_ = cap_pcie ? 4096 : 256;
    set16(0x00, vendor);
    set16(0x02, device);
    wmask16(0x04, 0x0557);  // decoding, master, write-and-invalidate, parity, SERR, INTx disable
    w1c16(0x06, 0xf900);
    set8(0x08, revision);
    // The 24-bit class is split over three bytes: 0x020000 puts 0x00 in the programming interface
    // at 0x09 and 0x0200 in the word at 0x0a.
    set8(0x09, class_code & 0xff);
    set16(0x0a, static_cast<uint16_t>(class_code >> 8));
    wmask_[0x0c] = cls_zero ? 0 : 0xff;
    wmask_[0x0d] = 0xff;
    set16(0x2c, sub_vendor);
    set16(0x2e, sub_device);
    wmask_[0x3c] = 0xff;
    // Pin 1 is INTA, matching the single bit that intx() returns.
    set8(0x3d, 1);
    bar_base_.fill(0);
    rom_base_ = 0;
    // Dropping the BAR contents also clears the interrupt word, so a reset deasserts INTA.
    mem_.fill({});
    // The capability list, in a fixed order.
    unsigned prev = 0x34;
    // Appends a capability: its offset goes into the previous next-pointer, starting with the list
    // head at 0x34. With pm and pcie, 0x34 holds 0x40, 0x41 holds 0x60 and 0x61 stays 0, which
    // ends the list. The status bit announcing a list is thus set only if there is one.
    auto link = [&](unsigned at, uint8_t id) {
      set8(prev, static_cast<uint8_t>(at));
      set8(at, id);
      prev = at + 1;
      set16(0x06, kStatusCaps);
    };
    if (cap_pm) {
      link(kPm, 0x01);
      // Version 3, D1 and D2, PME from the states pme= names (all by default).
      set16(kPm + 2, static_cast<uint16_t>(0x0003 | 0x0200 | 0x0400 | (pm_pme << 11)));
      set16(kPm + 4, pm_no_soft_reset ? 0x0008 : 0);
      // The power state in bits 1:0 is left out of the mask because cfg_write() applies it itself,
      // subject to pm_ignore.
      wmask16(kPm + 4, 0x0100);
      w1c16(kPm + 4, 0x8000);
    }
    if (cap_msi) {
      link(kMsi, 0x05);
      wmask16(kMsi + 2, 0x0071);
      wmask32(kMsi + 4, 0xfffffffc);
      wmask16(kMsi + 8, 0xffff);
    }
    if (cap_vpd) {
      link(kVpd, 0x03);
      wmask32(kVpd + 4, 0xffffffff);
      vpd_busy_ = false;
    }
    if (cap_pcie) {
      link(kPcie, 0x10);
      set16(kPcie + 2, 0x0002);  // version 2, endpoint
      set32(kPcie + 4, 0x00000001 | (pcie_flr ? 0x10000000 : 0));  // 256-byte payloads
      // Bit 15, which starts a function-level reset, is not in the mask, so it never reads back as
      // 1.
      wmask16(kPcie + 8, 0x7cff);
      set16(kPcie + 8, 0x2810);  // 512-byte read requests, 128-byte payloads
      w1c16(kPcie + 10, 0x000f);
      // This bit is outside the write-1-to-clear mask above, so the guest can wait for it but
      // cannot clear it.
      if (pcie_tpending) set16(kPcie + 10, 0x0020);
      set32(kPcie + 12, 0x00000011);  // 2.5 GT/s x1
      wmask16(kPcie + 16, 0x01fb);
      set16(kPcie + 18, 0x0011);
      wmask16(kPcie + 40, 0x063f);
      wmask16(kPcie + 48, 0x0fff);
    }
    irq_changed();
  }

  // BARs, the ROM BAR, the interrupt status and the VPD flag are worked out at read time;
  // everything else comes from the stored bytes.
  uint32_t cfg_read(unsigned reg) override {
    if (reg >= 0x10 && reg < 0x28) return bar_read((reg - 0x10) / 4);
    // A guest sizes the ROM by writing ones and reading back: a 64 KiB ROM answers 0xffff0000
    // while its enable bit is clear. Without a ROM the register reads 0.
    if (reg == 0x30) return rom_size ? (rom_base_ & ~(rom_size - 1)) | (rom_enable_ ? 1 : 0) : 0;
    if (reg == 0x04) {
      uint32_t v = PciFunction::cfg_read(reg);
      // The status bit follows the interrupt word even when the command register disables INTx;
      // the disable bit only gates the line in intx().
      if (irq_word_set()) v |= uint32_t{kStatusIntx} << 16;
      return v;
    }
    if (cap_vpd && reg == kVpd) {
      uint32_t v = PciFunction::cfg_read(reg);
      // The flag flips on the first read after a request.
      if (vpd_busy_ && !vpd_stuck) {
        vpd_busy_ = false;
        finish_vpd();
      }
      // The upper half is taken after finish_vpd(), so this same read already shows the flipped
      // flag. With vpd_stuck the transfer never takes place.
      return (v & 0xffff) | uint32_t{vpd_addr_} << 16;
    }
    return PciFunction::cfg_read(reg);
  }

  void cfg_write(unsigned reg, uint32_t value, unsigned byte_mask) override {
    // Widens the byte enables to a bit mask, so 0b0011 becomes 0x0000ffff, for the registers kept
    // outside cfg_.
    uint32_t full = 0;
    for (unsigned i = 0; i < 4; i++)
      if (byte_mask & (1u << i)) full |= 0xffu << (8 * i);
    if (reg >= 0x10 && reg < 0x28) {
      unsigned i = (reg - 0x10) / 4;
      // A partial write merges with the raw value rather than the one bar_read() returns, which
      // has the size mask and flag bits mixed in.
      uint32_t old = bar_raw(i);
      bar_store(i, (old & ~full) | (value & full));
      return;
    }
    if (reg == 0x30) {
      uint32_t old = rom_base_ | (rom_enable_ ? 1 : 0);
      uint32_t v = (old & ~full) | (value & full);
      rom_base_ = v & 0xfffff800;
      rom_enable_ = v & 1;
      return;
    }
    // The old command and power state must be captured before the write, since the checks below
    // act on changes.
    uint16_t old_cmd = command();
    unsigned old_state = cap_pm ? rd16(kPm + 4) & 3 : 0;
    PciFunction::cfg_write(reg, value, byte_mask);
    if (reg == 0x04 && ((command() ^ old_cmd) & kCmdIntxDisable)) irq_changed();
    if (cap_pm && reg == kPm + 4 && (byte_mask & 1)) {
      unsigned want = value & 3;
      if (!pm_ignore && want != old_state) {
        set16(kPm + 4, static_cast<uint16_t>((rd16(kPm + 4) & ~3u) | want));
        // Leaving D3hot for D0 loses the configuration, BARs and BAR memory, unless no_soft_reset
        // is on.
        if (old_state == 3 && want == 0 && !pm_no_soft_reset) reset();
      }
    }
    if (cap_vpd && reg == kVpd && (byte_mask & 0xc)) {
      // Bit 15 of the address word gives the direction: 1 stores the data register, 0 loads it.
      // The transfer waits for the next read of this register, so for a store the guest must write
      // the data before the address.
      vpd_addr_ = static_cast<uint16_t>(value >> 16);
      vpd_busy_ = true;
      vpd_write_ = vpd_addr_ & 0x8000;
    }
    if (cap_pcie && reg == kPcie + 8 && (byte_mask & 2) && (value & 0x8000)) {
      set16(kPcie + 8, static_cast<uint16_t>(rd16(kPcie + 8) & 0x7fff));
      if (pcie_flr) reset();
    }
  }

  bool mem_read(uint32_t addr, unsigned size, uint32_t &value) override {
    int i;
    uint32_t off;
    // The ROM is tried before the BARs and wins where they overlap. Bytes between the end of the
    // image and rom_size read as 0.
    if (rom_hit(addr, off)) {
      value = 0;
      for (unsigned b = 0; b < size; b++)
        value |= uint32_t{off + b < rom.size() ? rom[off + b] : uint8_t{0}} << (8 * b);
      return true;
    }
    if (!bar_hit(addr, i, off)) return false;
    // Storage is by 32-bit word, and the low address bits pick the byte lanes, lowest address in
    // the lowest byte. A 2-byte read at offset 6 takes the word at 4 and shifts it by 16.
    uint32_t word = mem_word(i, off & ~3u);
    unsigned shift = 8 * (off & 3);
    value = size == 4 ? word : (word >> shift) & (size == 2 ? 0xffff : 0xff);
    return true;
  }

  bool mem_write(uint32_t addr, unsigned size, uint32_t value) override {
    int i;
    uint32_t off;
    if (rom_hit(addr, off)) return true;  // read-only
    if (!bar_hit(addr, i, off)) return false;
    uint32_t word = mem_word(i, off & ~3u);
    unsigned shift = 8 * (off & 3);
    // For a 1-byte write at offset 0x12 the shift is 16 and the mask 0x00ff0000, so the rest of
    // the word is kept.
    uint32_t mask = size == 4 ? 0xffffffff : (size == 2 ? 0xffffu : 0xffu) << shift;
    word = (word & ~mask) | ((value << shift) & mask);
    // Comparing the condition before and after the store means the bus is told only when the level
    // really changes, not on every write.
    bool irq_before = irq_word_set();
    mem_[i][off & ~3u] = word;
    if (irq_word_set() != irq_before) irq_changed();
    return true;
  }

  unsigned intx() const override {
    return irq_word_set() && !(rd16(0x04) & kCmdIntxDisable) ? 1 : 0;
  }

 private:
  // The raw register of BAR slot i, as software last wrote it.
  uint32_t bar_raw(unsigned i) const {
    const BarSpec &b = bars[i];
    if (b.kind == BarSpec::none) {
      if (i > 0 && bars[i - 1].kind == BarSpec::mem64) return bar_base_[i];
      return 0;
    }
    return bar_base_[i];
  }
  void bar_store(unsigned i, uint32_t v) { bar_base_[i] = v; }
  uint32_t bar_flags(unsigned i) const {
    const BarSpec &b = bars[i];
    if (b.kind == BarSpec::io) return 0x1;
    return (b.kind == BarSpec::mem64 ? 0x4 : 0) | (b.prefetch ? 0x8 : 0);
  }
  // Gives the guest's view of a BAR: address bits below the size read as 0 and the type flags are
  // filled in. After writing all ones, a 4 KiB mem32 BAR reads 0xfffff000 and a 256-byte I/O BAR
  // 0xffffff01.
  uint32_t bar_read(unsigned i) const {
    const BarSpec &b = bars[i];
    if (b.kind == BarSpec::none) {
      // The upper half of a 64-bit BAR smaller than 4 GiB takes every bit.
      if (i > 0 && bars[i - 1].kind == BarSpec::mem64) return bar_base_[i];
      return 0;
    }
    uint32_t low = b.kind == BarSpec::io ? 0x3 : 0xf;
    return (bar_base_[i] & ~(b.size - 1) & ~low) | bar_flags(i);
  }
  uint64_t bar_addr(unsigned i) const {
    uint64_t a = bar_read(i) & (bars[i].kind == BarSpec::io ? ~3u : ~15u);
    // finish() has ruled out a mem64 BAR in slot 5, so i + 1 is valid. A nonzero upper half puts
    // the BAR beyond any 32-bit address, so it is never hit.
    if (bars[i].kind == BarSpec::mem64) a |= uint64_t{bar_base_[i + 1]} << 32;
    return a;
  }
  // Finds the first memory BAR that covers addr. Nothing matches until the guest turns on memory
  // decoding, but from then on a BAR still holding 0 claims addresses from 0 up.
  bool bar_hit(uint32_t addr, int &bar, uint32_t &off) const {
    if (!(rd16(0x04) & kCmdMem)) return false;
    for (unsigned i = 0; i < 6; i++) {
      const BarSpec &b = bars[i];
      if (b.kind != BarSpec::mem32 && b.kind != BarSpec::mem64) continue;
      uint64_t base = bar_addr(i);
      if (addr >= base && addr - base < b.size) {
        bar = static_cast<int>(i);
        off = static_cast<uint32_t>(addr - base);
        return true;
      }
    }
    return false;
  }
  bool rom_hit(uint32_t addr, uint32_t &off) const {
    if (!rom_size || !rom_enable_ || !(rd16(0x04) & kCmdMem)) return false;
    uint32_t base = rom_base_ & ~(rom_size - 1);
    if (addr < base || addr - base >= rom_size) return false;
    off = addr - base;
    return true;
  }
  // The map is sparse: a word never written reads as 0 and takes no memory, so even a 2 GiB BAR
  // costs nothing up front.
  uint32_t mem_word(int bar, uint32_t off) const {
    auto it = mem_[bar].find(off);
    return it == mem_[bar].end() ? 0 : it->second;
  }
  // The word must be exactly 1; any other value drops the interrupt.
  bool irq_word_set() const { return mem_word(static_cast<int>(irq_bar), 0) == 1; }
  // Completes the pending transfer and flips the flag. Writing address 0x8010 with data 0x44332211
  // stores 11 22 33 44 from offset 0x10 and leaves 0x0010; a load requested with 0x0010 fills the
  // data register and leaves 0x8010.
  void finish_vpd() {
    unsigned a = vpd_addr_ & 0x7ffc;
    if (vpd_write_) {
      uint32_t d = rd32(kVpd + 4);
      for (unsigned b = 0; b < 4; b++) vpd[a + b] = static_cast<uint8_t>(d >> (8 * b));
      vpd_addr_ &= 0x7fff;
    } else {
      uint32_t d = 0;
      for (unsigned b = 0; b < 4; b++) d |= uint32_t{vpd[a + b]} << (8 * b);
      set32(kVpd + 4, d);
      vpd_addr_ |= 0x8000;
    }
  }

  std::array<uint32_t, 6> bar_base_{};
  uint32_t rom_base_ = 0;
  bool rom_enable_ = false;
  std::array<std::map<uint32_t, uint32_t>, 6> mem_{};
  uint16_t vpd_addr_ = 0;
  bool vpd_busy_ = false, vpd_write_ = false;
};

// --- pci-bridge --------------------------------------------------------------

class PciBridge : public PciFunction {
 public:
  const char *model() const override { return "pci-bridge"; }
  uint16_t vendor = 0x1234, device = 0x0002;
  bool subtractive = false;
  PciBus sec{"bridge"};

  void finish(const std::string &id) {
    // The bus takes the bridge's id as its name so that bus=ID can find it. It is replaced before
    // the listener is set, so that the listener belongs to the bus that stays. The listener
    // captures this, so the bridge must not move in memory afterwards.
    sec = PciBus(id);
    sec.set_irq_listener([this] { irq_changed(); });
    reset();
  }

  void reset() override {
    // Clearing the registers also zeroes the bus numbers and the command register, so nothing
    // behind the bridge can be reached until the guest programs it again.
    PciFunction::reset();
    set16(0x00, vendor);
    set16(0x02, device);
    wmask16(0x04, 0x0147);
    w1c16(0x06, 0xf900);
    set8(0x09, subtractive ? 1 : 0);
    set16(0x0a, 0x0604);
    wmask_[0x0c] = 0xff;
    wmask_[0x0d] = 0xff;
    set8(0x0e, 0x01);
    wmask32(0x18, 0xffffffff);
    wmask16(0x1c, 0xf0f0);  // 16-bit I/O window
    w1c16(0x1e, 0xf900);
    wmask32(0x20, 0xfff0fff0);
    wmask32(0x24, 0xfff0fff0);
    set16(0x24, 0x0001);  // 64-bit prefetchable window
    set16(0x26, 0x0001);
    wmask32(0x28, 0xffffffff);
    wmask32(0x2c, 0xffffffff);
    wmask_[0x3c] = 0xff;
    wmask16(0x3e, 0x0fff);
    sec.reset_all();
  }

  void cfg_write(unsigned reg, uint32_t value, unsigned byte_mask) override {
    // Comparing with the old bit applies the reset once, on the 0 to 1 edge, and not again on
    // later writes while the bit stays set.
    bool was_reset = rd16(0x3e) & 0x40;
    PciFunction::cfg_write(reg, value, byte_mask);
    // The secondary-bus reset holds everything behind the bridge at power-on
    // state; it is applied when asserted.
    if (!was_reset && (rd16(0x3e) & 0x40)) sec.reset_all();
  }

  PciBus *secondary() override { return &sec; }

  bool forward_cfg(unsigned bus, unsigned devfn, unsigned reg, uint32_t *read, uint32_t value,
                   unsigned byte_mask) override {
    // Secondary 0 means not yet programmed. With secondary 1 and subordinate 3, bus 1 is accessed
    // directly on sec, bus 2 is handed to the bridges on sec, and bus 4 is refused.
    unsigned secondary = cfg_[0x19], subordinate = cfg_[0x1a];
    if (!secondary || bus < secondary || bus > subordinate) return false;
    if (rd16(0x3e) & 0x40) return false;  // held in reset: nothing answers
    if (bus == secondary) {
      if (read) return sec.cfg_read0(devfn, reg, *read);
      return sec.cfg_write0(devfn, reg, value, byte_mask);
    }
    return sec.cfg_forward(bus, devfn, reg, read, value, byte_mask);
  }

  bool mem_read(uint32_t addr, unsigned size, uint32_t &value) override {
    return in_window(addr) && sec.mem_read(addr, size, value);
  }
  bool mem_write(uint32_t addr, unsigned size, uint32_t value) override {
    return in_window(addr) && sec.mem_write(addr, size, value);
  }

  // INTx of device d's line L behind the bridge arrives on line (L + d) mod 4.
  unsigned intx() const override {
    unsigned out = 0;
    for (unsigned d = 0; d < 32; d++) {
      unsigned lines = sec.slot_intx(d);
      for (unsigned l = 0; l < 4; l++)
        if (lines & (1u << l)) out |= 1u << ((l + d) % 4);
    }
    return out;
  }

 private:
  bool in_window(uint32_t addr) const {
    if (!(rd16(0x04) & kCmdMem)) return false;
    // Registers hold address bits 31:20, and the limit is filled with ones to the end of its MiB:
    // base 0x1010 and limit 0x1020 give 0x10100000 to 0x102fffff. A base above the limit closes
    // the window.
    uint32_t mb = (rd16(0x20) & 0xfff0u) << 16, ml = ((rd16(0x22) & 0xfff0u) << 16) | 0xfffff;
    if (mb <= ml && addr >= mb && addr <= ml) return true;
    // The prefetchable window adds upper halves from 0x28 and 0x2c and is compared in 64 bits.
    // Masking with 0xfff0 drops the read-only 64-bit marker in bit 0.
    uint64_t pb = uint64_t{(rd16(0x24) & 0xfff0u) << 16} | uint64_t{rd32(0x28)} << 32;
    uint64_t pl = uint64_t{((rd16(0x26) & 0xfff0u) << 16) | 0xfffff} | uint64_t{rd32(0x2c)} << 32;
    return pb <= pl && addr >= pb && addr <= pl;
  }
};

// --- -device parsing ---------------------------------------------------------

struct Props {
  std::string driver;
  std::vector<std::pair<std::string, std::string>> kv;
};

// Splits at commas; the first item is the driver. Properties split at their first '=', so a value
// may contain '=' but not a comma. An empty item, as after a trailing comma, is an error.
Props split_desc(const std::string &desc) {
  Props p;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t comma = desc.find(',', start);
    std::string item = desc.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (first) {
      p.driver = item;
      first = false;
    } else if (item == "help") {
      p.kv.emplace_back("help", "");
    } else {
      size_t eq = item.find('=');
      if (eq == std::string::npos || eq == 0) fail("-device " + desc + ": '" + item + "' is not PROP=VALUE");
      p.kv.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return p;
}

bool on_off(const std::string &drv, const std::string &k, const std::string &v) {
  if (v == "on" || v == "true" || v == "1") return true;
  if (v == "off" || v == "false" || v == "0") return false;
  // fail() does not return, so every path either yields a value or throws.
  fail("-device " + drv + ": " + k + "=" + v + " is not on or off");
}

uint64_t number(const std::string &drv, const std::string &k, const std::string &v, uint64_t max) {
  uint64_t n;
  if (!parse_num(v, n) || n > max) fail("-device " + drv + ": bad " + k + "=" + v);
  return n;
}

BarSpec parse_bar(const std::string &k, const std::string &v) {
  BarSpec b;
  size_t c1 = v.find(':');
  if (c1 == std::string::npos) fail("-device pci-ep: " + k + "=" + v + " is not KIND:SIZE[:prefetch]");
  std::string kind = v.substr(0, c1), rest = v.substr(c1 + 1), extra;
  size_t c2 = rest.find(':');
  // extra must be taken before rest is shortened. "mem64:1M:prefetch" gives kind mem64, rest "1M"
  // and extra "prefetch".
  if (c2 != std::string::npos) extra = rest.substr(c2 + 1), rest = rest.substr(0, c2);
  if (kind == "mem32")
    b.kind = BarSpec::mem32;
  else if (kind == "mem64")
    b.kind = BarSpec::mem64;
  else if (kind == "io")
    b.kind = BarSpec::io;
  else
    fail("-device pci-ep: " + k + ": kind '" + kind + "' is not mem32, mem64 or io");
  uint64_t size;
  uint64_t min = b.kind == BarSpec::io ? 4 : 16;
  uint64_t max = b.kind == BarSpec::io ? 256 : 1u << 31;
  if (!parse_num(rest, size) || !is_pow2(size) || size < min || size > max)
    fail("-device pci-ep: " + k + ": size '" + rest + "' must be a power of two from " + std::to_string(min) +
         " to " + std::to_string(max));
  b.size = static_cast<uint32_t>(size);
  if (extra == "prefetch" && b.kind != BarSpec::io)
    b.prefetch = true;
  else if (!extra.empty())
    fail("-device pci-ep: " + k + ": '" + extra + "' (only memory BARs take :prefetch)");
  return b;
}

// Where a device goes, collected apart from its own properties because the bus is looked up only
// after the whole description has been parsed.
struct Placement {
  std::string id, bus = "pci.0";
  unsigned devfn = 0;
  bool have_addr = false;
};

bool placement_prop(const std::string &drv, const std::string &k, const std::string &v, Placement &pl) {
  if (k == "id") {
    pl.id = v;
  } else if (k == "bus") {
    pl.bus = v;
  } else if (k == "addr") {
    size_t dot = v.find('.');
    uint64_t slot = number(drv, k, v.substr(0, dot), 31), fn = 0;
    if (dot != std::string::npos) fn = number(drv, k, v.substr(dot + 1), 7);
    pl.devfn = static_cast<unsigned>(slot * 8 + fn);
    pl.have_addr = true;
  } else {
    return false;
  }
  return true;
}

std::unique_ptr<PciFunction> build(const std::string &desc, Placement &pl) {
  Props p = split_desc(desc);
  const std::string &drv = p.driver;
  if (drv == "pci-ep") {
    auto ep = std::make_unique<PciEndpoint>();
    ep->bars[0] = {BarSpec::mem32, 0x1000, false};
    bool bars_given = false;
    for (auto &[k, v] : p.kv) {
      if (placement_prop(drv, k, v, pl)) continue;
      if (k == "vendor")
        ep->vendor = static_cast<uint16_t>(number(drv, k, v, 0xffff));
      else if (k == "device")
        ep->device = static_cast<uint16_t>(number(drv, k, v, 0xffff));
      else if (k == "subsystem_vendor")
        ep->sub_vendor = static_cast<uint16_t>(number(drv, k, v, 0xffff));
      else if (k == "subsystem_device")
        ep->sub_device = static_cast<uint16_t>(number(drv, k, v, 0xffff));
      else if (k == "class")
        ep->class_code = static_cast<uint32_t>(number(drv, k, v, 0xffffff));
      else if (k == "revision")
        ep->revision = static_cast<uint8_t>(number(drv, k, v, 0xff));
      else if (k.size() == 4 && k.compare(0, 3, "bar") == 0 && k[3] >= '0' && k[3] <= '5') {
        // The first barN drops the default BAR 0, even if it says none. With bar2=mem32:64K alone,
        // BAR 2 is the only one.
        if (!bars_given) ep->bars = {};
        bars_given = true;
        if (v != "none") ep->bars[k[3] - '0'] = parse_bar(k, v);
      } else if (k == "rom") {
        std::ifstream in(v, std::ios::binary);
        if (!in) fail("-device pci-ep: cannot read rom file " + v);
        ep->rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (ep->rom.empty()) fail("-device pci-ep: rom file " + v + " is empty");
      } else if (k == "romsize") {
        uint64_t n = number(drv, k, v, 16u << 20);
        if (!is_pow2(n) || n < 2048) fail("-device pci-ep: romsize must be a power of two from 2K");
        ep->rom_size = static_cast<uint32_t>(n);
      } else if (k == "caps") {
        // The list is ':'-separated because commas already separate properties. Empty entries are
        // skipped, and a repeated caps= adds to the set.
        size_t s = 0;
        while (true) {
          size_t c = v.find(':', s);
          std::string cap = v.substr(s, c == std::string::npos ? std::string::npos : c - s);
          if (cap == "pm")
            ep->cap_pm = true;
          else if (cap == "pcie")
            ep->cap_pcie = true;
          else if (cap == "vpd")
            ep->cap_vpd = true;
          else if (cap == "msi")
            ep->cap_msi = true;
          else if (!cap.empty())
            fail("-device pci-ep: capability '" + cap + "' is not pm, pcie, vpd or msi");
          if (c == std::string::npos) break;
          s = c + 1;
        }
      } else if (k == "no_soft_reset")
        ep->pm_no_soft_reset = on_off(drv, k, v);
      else if (k == "pm_ignore")
        ep->pm_ignore = on_off(drv, k, v);
      else if (k == "pme")
        ep->pm_pme = static_cast<unsigned>(number(drv, k, v, 0x1f));
      else if (k == "flr")
        ep->pcie_flr = on_off(drv, k, v);
      else if (k == "tpending")
        ep->pcie_tpending = on_off(drv, k, v);
      else if (k == "vpd")
        ep->vpd_file = v;
      else if (k == "vpd_stuck")
        ep->vpd_stuck = on_off(drv, k, v);
      else if (k == "cls_zero")
        ep->cls_zero = on_off(drv, k, v);
      else if (k == "irq_bar")
        ep->irq_bar = static_cast<unsigned>(number(drv, k, v, 5)), ep->irq_bar_given = true;
      else
        fail("-device pci-ep: unknown property '" + k + "' (-device pci-ep,help lists them)");
    }
    // Checked after the loop because rom and romsize may come in either order.
    if (!ep->rom.empty() && ep->rom_size && ep->rom.size() > ep->rom_size)
      fail("-device pci-ep: the rom file is larger than romsize");
    if (ep->rom.empty() && ep->rom_size) fail("-device pci-ep: romsize needs rom=FILE");
    ep->finish();
    return ep;
  }
  if (drv == "pci-bridge") {
    auto br = std::make_unique<PciBridge>();
    for (auto &[k, v] : p.kv) {
      if (placement_prop(drv, k, v, pl)) continue;
      if (k == "vendor")
        br->vendor = static_cast<uint16_t>(number(drv, k, v, 0xffff));
      else if (k == "device")
        br->device = static_cast<uint16_t>(number(drv, k, v, 0xffff));
      else if (k == "subtractive")
        br->subtractive = on_off(drv, k, v);
      else
        fail("-device pci-bridge: unknown property '" + k + "' (-device pci-bridge,help lists them)");
    }
    // The bridge is returned without finish(), which needs the final id; add() may still have to
    // make one up.
    return br;
  }
  fail("-device: unknown driver '" + drv + "' (-device help lists them)");
}

}  // namespace

std::string pci_device_help(const std::string &driver) {
  static const char kPlacement[] =
      "  id=NAME              names the device (a bridge's id is a bus name)\n"
      "  bus=BUS              pci.0 (pci.1 on qca9558) or a bridge's id; default pci.0\n"
      "  addr=SLOT[.FN]       device and function number; default 0.0\n";
  if (driver == "pci-ep")
    return std::string("pci-ep properties:\n") + kPlacement +
           "  vendor=, device=, subsystem_vendor=, subsystem_device=  16-bit ids\n"
           "  class=0xCCSSPP       24-bit class code (default 0xff0000); revision=N\n"
           "  barN=KIND:SIZE[:prefetch]  N 0-5; KIND mem32, mem64 (takes two slots) or io; none\n"
           "                       (default bar0=mem32:4K; giving any BAR replaces it)\n"
           "  rom=FILE, romsize=SIZE  expansion ROM image and its BAR size\n"
           "  caps=LIST            capabilities, ':'-separated: pm, pcie, vpd, msi\n"
           "  no_soft_reset=on     pm: keep the configuration across D3hot -> D0\n"
           "  pm_ignore=on         pm: ignore writes of the power state\n"
           "  pme=MASK             pm: states PME is offered from, bit 0 D0 .. bit 4 D3cold (0x1f)\n"
           "  flr=off              pcie: no function-level reset\n"
           "  tpending=on          pcie: the transactions-pending bit never clears\n"
           "  vpd=FILE, vpd_stuck=on  vpd: 32 KiB of contents; a flag that never flips\n"
           "  cls_zero=on          the cache-line size register takes only 0\n"
           "  irq_bar=N            memory BAR whose word 0 asserts INTA while it is 1 (default 0)\n";
  if (driver == "pci-bridge")
    return std::string("pci-bridge properties:\n") + kPlacement +
           "  vendor=, device=     16-bit ids\n"
           "  subtractive=on       subtractive decode (programming interface 1)\n";
  return "";
}

// Does a trial build and discards the result, returning the error text or an empty string. This
// opens the rom and vpd files too, but does not check the bus name, a duplicate id or a taken
// address, which depend on the machine.
std::string pci_device_check(const std::string &desc) {
  try {
    Placement pl;
    build(desc, pl);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

// Host buses come first, so a device id equal to a host bus name cannot hide that bus. An id whose
// function has no secondary bus gives null.
PciBus *PciDeviceSet::find_bus(const std::string &name) const {
  for (PciBus *b : hosts_)
    if (b->name() == name) return b;
  auto it = by_id_.find(name);
  if (it != by_id_.end() && it->second->secondary()) return it->second->secondary();
  return nullptr;
}

void PciDeviceSet::add(const std::string &desc) {
  Placement pl;
  std::unique_ptr<PciFunction> fn = build(desc, pl);
  // A bridge must be given before the devices behind it, because its bus is found through by_id_,
  // filled as devices are added.
  PciBus *bus = find_bus(pl.bus);
  if (!bus) {
    if (hosts_.empty()) fail("-device " + desc + ": this machine has no PCI bus");
    fail("-device " + desc + ": no bus '" + pl.bus + "'");
  }
  // An unnamed device gets its model plus a running number shared by all models. It still goes
  // through the duplicate check, since a user may have chosen the same name.
  if (pl.id.empty()) pl.id = fn->model() + std::string("-") + std::to_string(anon_++);
  if (by_id_.count(pl.id)) fail("-device " + desc + ": id '" + pl.id + "' is taken");
  fn->attach(bus, pl.devfn, pl.id);
  // Must follow attach() and the choice of id, since the id names the secondary bus and the reset
  // inside finish() reports interrupts upstream.
  if (auto *br = dynamic_cast<PciBridge *>(fn.get())) br->finish(pl.id);
  fn->reset();
  // by_id_ keeps a plain pointer, taken before the move; the bus becomes the owner.
  by_id_[pl.id] = fn.get();
  bus->plug(std::move(fn));
}

}  // namespace emu
