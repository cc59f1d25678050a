/*
 * Maps PCI host bridges onto the CPU bus and turns guest accesses into configuration and memory
 * accesses on a PciBus. Ar71xxPciHost needs a register sequence: address, then command, then data
 * for a write. Ar724xPcieHost maps device 0 as a configuration window instead. Interrupt changes
 * come back through the listener on the root bus to update_irq(), and leave through the callback
 * that PciHosts chose for the SoC family.
 */
#include "soc/pci_host.h"

#include "soc/misc_intc.h"
#include "soc/reset_ctrl.h"

namespace emu {

namespace {

// A byte or halfword lane of a PCI dword (little-endian numbering).
uint32_t lane_mask(unsigned size, unsigned off) {
  // One bit per byte enabled: a halfword at offset 2 gives 0x3 << 2 = 0xc, a byte at offset 3
  // gives 0x8.
  return size == 4 ? 0xf : size == 2 ? 0x3u << (off & 2) : 0x1u << (off & 3);
}

uint32_t extract(uint32_t dword, unsigned size, unsigned off) {
  if (size == 4) return dword;
  unsigned shift = 8 * (off & (size == 2 ? 2 : 3));
  return (dword >> shift) & (size == 2 ? 0xffff : 0xff);
}

uint32_t place(uint32_t value, unsigned size, unsigned off) {
  if (size == 4) return value;
  // The inverse of extract(): byte 0xab at offset 1 becomes 0xab00, in the lane that lane_mask()
  // enables with 0x2.
  return value << (8 * (off & (size == 2 ? 2 : 3)));
}

}  // namespace

// --- AR71xx ------------------------------------------------------------------

Ar71xxPciHost::Ar71xxPciHost(Bus &bus, std::function<bool()> in_reset, std::function<void(uint32_t)> set_irq)
    : in_reset_(std::move(in_reset)), set_irq_(std::move(set_irq)) {
  bus.map(kCfgBase, kCfgSize, &cfg_);
  bus.map(kMemBase, kMemSize, &mem_);
  root_.set_irq_listener([this] { update_irq(); });
}

void Ar71xxPciHost::reset() {
  local_cmd_ = local_wdata_ = addr_ = cmd_ = rdata_ = pci_err_ = ahb_err_ = 0;
  // A write armed before the reset must not complete with data written after it.
  write_pending_ = false;
  root_.reset_all();
}

void Ar71xxPciHost::update_irq() {
  // INTA of root slots 17, 18 and 19.
  uint32_t bits = 0;
  // Slot 17 maps to bit 0, so slot 18 alone gives 0x2. The callback gets the levels of all three
  // slots together.
  for (unsigned i = 0; i < 3; i++)
    if (root_.slot_intx(17 + i) & 1) bits |= 1u << i;
  set_irq_(bits);
}

// One configuration cycle at the address register: true when a device
// answered.
bool Ar71xxPciHost::cycle(bool is_read, uint32_t *value, uint32_t wdata) {
  if (in_reset_()) return false;
  unsigned reg = addr_ & 0xfc;
  // Command bits 4-7 are active-low byte enables: command 0xeb gives ~0xe & 0xf = 0x1, lane 0
  // alone.
  unsigned enables = ~(cmd_ >> 4) & 0xf;
  // Bit 0 set marks an address that carries bus and device numbers, to be forwarded below the
  // root. Bus 0 is reached through the one-hot form further down.
  if (addr_ & 1) {
    unsigned bus = (addr_ >> 16) & 0xff, devfn = (addr_ >> 8) & 0xff;
    if (bus == 0) return false;
    return root_.cfg_forward(bus, devfn, reg, is_read ? value : nullptr, wdata, enables);
  }
  uint32_t idsel = addr_ & 0xfffff800;
  if (!idsel || (idsel & (idsel - 1))) return false;  // no device, or more than one selected
  // The position of the single select bit is the slot: address 0x00020000 gives slot 17 and, with
  // function bits 8-10 clear, devfn 136.
  unsigned slot = static_cast<unsigned>(__builtin_ctz(idsel));
  unsigned devfn = slot * 8 + ((addr_ >> 8) & 7);
  if (is_read) return root_.cfg_read0(devfn, reg, *value);
  return root_.cfg_write0(devfn, reg, wdata, enables);
}

bool Ar71xxPciHost::Cfg::read(uint32_t offset, unsigned size, uint32_t &value) {
  if (size != 4) return false;
  Ar71xxPciHost &h = h_;
  switch (offset) {
    case 0x00: value = h.local_cmd_; return true;
    case 0x04: value = h.local_wdata_; return true;
    case kCfgAddr: value = h.addr_; return true;
    case kCfgCmd: value = h.cmd_; return true;
    case kCfgWdata: value = 0; return true;
    case kCfgRdata: value = h.rdata_; return true;
    case kPciErr: value = h.pci_err_; return true;
    case kAhbErr: value = h.ahb_err_; return true;
  }
  return false;
}

bool Ar71xxPciHost::Cfg::write(uint32_t offset, unsigned size, uint32_t value) {
  if (size != 4) return false;
  Ar71xxPciHost &h = h_;
  switch (offset) {
    case 0x00: h.local_cmd_ = value; return true;
    case 0x04: h.local_wdata_ = value; return true;
    case kCfgAddr: h.addr_ = value; return true;
    case kCfgCmd: {
      h.cmd_ = value;
      // A new command drops a write that is still waiting for its data.
      h.write_pending_ = false;
      uint32_t v = 0xffffffff;
      // 0xa reads at once, and returns all ones if nothing answers. 0xb probes the target with a
      // read whose value is dropped, then arms write_pending_ for the data register. In both cases
      // no answer sets bit 0 of pci_err_, which stays until software clears it.
      if ((value & 0xf) == 0x0a) {
        if (h.cycle(true, &v, 0))
          h.rdata_ = v;
        else
          h.rdata_ = 0xffffffff, h.pci_err_ |= 1;
      } else if ((value & 0xf) == 0x0b) {
        // Whether anything answers is known at once; the data follows.
        if (h.cycle(true, &v, 0))
          h.write_pending_ = true;
        else
          h.pci_err_ |= 1;
      }
      return true;
    }
    case kCfgWdata:
      // One data write completes one command; a further one is ignored. The cycle uses addr_ and
      // cmd_ as they stand now, so the address must not change between command and data.
      if (h.write_pending_) {
        h.write_pending_ = false;
        h.cycle(false, nullptr, value);
      }
      return true;
    case kCfgRdata: return true;
    // Write 1 to clear, for the two low bits.
    case kPciErr: h.pci_err_ &= ~(value & 3); return true;
    case kAhbErr: h.ahb_err_ &= ~(value & 1); return true;
  }
  return false;
}

bool Ar71xxPciHost::Mem::read(uint32_t offset, unsigned size, uint32_t &value) {
  // The window's byte lanes are crossed: a CPU byte at A is PCI byte A^3, a
  // halfword A^2; words carry the PCI dword's value.
  uint32_t a = kMemBase + offset;
  // A byte at window offset 0x100 is thus fetched from 0x103, and a halfword there from 0x102.
  if (size == 1) a ^= 3;
  if (size == 2) a ^= 2;
  // With the bus in reset or no device claiming the address, the guest reads all ones of the
  // access width.
  if (h_.in_reset_() || !h_.root_.mem_read(a, size, value)) value = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
  return true;
}

bool Ar71xxPciHost::Mem::write(uint32_t offset, unsigned size, uint32_t value) {
  uint32_t a = kMemBase + offset;
  if (size == 1) a ^= 3;
  if (size == 2) a ^= 2;
  // A write during reset is dropped, and the guest gets no sign of it.
  if (!h_.in_reset_()) h_.root_.mem_write(a, size, value);
  return true;
}

// --- AR724x-type root complex ------------------------------------------------

Ar724xPcieHost::Ar724xPcieHost(Bus &bus, const char *bus_name, Layout l, std::function<void(bool)> set_irq)
    : root_(bus_name), set_irq_(std::move(set_irq)) {
  bus.map(l.cfg, 0x1000, &cfg_);
  bus.map(l.ctrl, 0x100, &ctrl_);
  bus.map(l.crp, 0x1000, &crp_);
  bus.map(l.mem, l.mem_size, &mem_);
  // Block handlers receive offsets, while the PCI bus is addressed with full addresses, so the
  // window base is kept to rebuild them.
  mem_base_ = l.mem;
  root_.set_irq_listener([this] { update_irq(); });
}

void Ar724xPcieHost::reset() {
  int_status_ = int_mask_ = crp_cmd_ = 0;
  // out_ is not cleared here: with the mask at 0, update_irq() computes a low output, and needs
  // the old out_ to notice that a high line must be dropped.
  line_ = false;
  root_.reset_all();
  update_irq();
}

void Ar724xPcieHost::update_irq() {
  bool line = device() && device()->intx();
  // The latch keeps a request whose line has already fallen, until software clears the bit.
  if (line && !line_) int_status_ |= kIntxBit;  // latched on assertion
  line_ = line;
  // Latch and live level both count, so clearing the status while the device still asserts does
  // not lower the output.
  bool out = ((int_status_ | (line_ ? kIntxBit : 0)) & int_mask_ & kIntxBit) != 0;
  if (out != out_) set_irq_(out_ = out);
}

const char *Ar724xPcieHost::Block::name() const {
  switch (kind_) {
    case cfg: return "pcie-cfg";
    case ctrl: return "pcie-ctrl";
    case crp: return "pcie-crp";
    default: return "pcie-mem";
  }
}

bool Ar724xPcieHost::Block::read(uint32_t offset, unsigned size, uint32_t &value) {
  Ar724xPcieHost &h = h_;
  switch (kind_) {
    case cfg: {
      // Only device 0 function 0 of the link answers.
      PciFunction *d = h.device();
      // The window covers 4 KiB of configuration space; the aligned dword is fetched whole and the
      // requested lane cut out. An empty link reads as all ones.
      uint32_t dword = d ? d->cfg_read(offset & 0xffc) : 0xffffffff;
      value = extract(dword, size, offset);
      return true;
    }
    case ctrl:
      if (size != 4) return false;
      if (offset == kCtrlReset) {
        value = h.device() ? 1 : 0;  // link up
        return true;
      }
      if (offset == kCtrlIntStatus) {
        value = h.int_status_ | (h.line_ ? kIntxBit : 0);
        return true;
      }
      if (offset == kCtrlIntMask) {
        value = h.int_mask_;
        return true;
      }
      return false;
    case crp:
      if (size != 4 || offset != 0x04) return false;
      value = h.crp_cmd_;
      return true;
    case mem: {
      uint32_t a = h.mem_base_ + offset;
      if (!h.root_.mem_read(a, size, value)) value = size == 4 ? 0xffffffff : size == 2 ? 0xffff : 0xff;
      return true;
    }
  }
  return false;
}

bool Ar724xPcieHost::Block::write(uint32_t offset, unsigned size, uint32_t value) {
  Ar724xPcieHost &h = h_;
  switch (kind_) {
    case cfg:
      // Halfword 0x1234 at offset 6 goes to dword 4 as 0x12340000 with lane mask 0xc, so the lower
      // half is left alone.
      if (PciFunction *d = h.device()) d->cfg_write(offset & 0xffc, place(value, size, offset), lane_mask(size, offset));
      return true;
    case ctrl:
      if (size != 4) return false;
      // Accepted without effect, since the link state read here follows from whether a device is
      // present.
      if (offset == kCtrlReset) return true;
      if (offset == kCtrlIntStatus) {
        // Write 1 to clear. The output has to be recomputed afterwards, as the latch may have been
        // all that held it high.
        h.int_status_ &= ~value;
        h.update_irq();
        return true;
      }
      if (offset == kCtrlIntMask) {
        h.int_mask_ = value;
        h.update_irq();
        return true;
      }
      return false;
    case crp:
      if (size != 4 || offset != 0x04) return false;
      h.crp_cmd_ = value;
      return true;
    case mem:
      h.root_.mem_write(h.mem_base_ + offset, size, value);
      return true;
  }
  return false;
}

// --- per SoC -----------------------------------------------------------------

PciHosts::PciHosts(const SocInfo &soc, Bus &bus, ResetCtrl &reset, MiscIntc &intc,
                   std::function<void(unsigned, bool)> set_cpu_irq)
    : soc_(soc) {
  // Builds a callback for one second-level bit. It holds intc by reference, so the controller must
  // outlive the bridges.
  auto group = [&intc](uint32_t bit) { return [&intc, bit](bool on) { intc.set_group_source(bit, on); }; };
  switch (soc.family) {
    case SocFamily::ar71xx:
      ar71xx_ = std::make_unique<Ar71xxPciHost>(
          bus, [&reset] { return (reset.reset_reg() & 3) != 0; },
          [&reset](uint32_t bits) { reset.set_pci_int_levels(bits); });
      break;
    case SocFamily::ar724x:
      // This family drives the CPU line directly, bypassing the second-level groups.
      pcie_.push_back(std::make_unique<Ar724xPcieHost>(bus, "pci.0", Ar724xPcieHost::kFirst,
                                                       [set_cpu_irq](bool on) { set_cpu_irq(kCpuLineIp2, on); }));
      break;
    case SocFamily::ar934x:
      if (soc.type == 12 || soc.type == 13)
        pcie_.push_back(std::make_unique<Ar724xPcieHost>(bus, "pci.0", Ar724xPcieHost::kFirst, group(0x10)));
      break;
    case SocFamily::qca953x: {
      Ar724xPcieHost::Layout l = Ar724xPcieHost::kFirst;
      l.mem_size = 0x02000000;
      pcie_.push_back(std::make_unique<Ar724xPcieHost>(bus, "pci.0", l, group(0x10)));
      break;
    }
    case SocFamily::qca955x:
      if (soc.type == 16) {
        Ar724xPcieHost::Layout l = Ar724xPcieHost::kFirst;
        // Shrinks the window from 64 to 32 MiB, so it ends at 0x12000000, where the second
        // bridge's window begins; at full size the two would overlap.
        l.mem_size = 0x02000000;
        pcie_.push_back(std::make_unique<Ar724xPcieHost>(bus, "pci.0", l, group(0x10)));
        pcie_.push_back(std::make_unique<Ar724xPcieHost>(bus, "pci.1", Ar724xPcieHost::kSecond, group(0x1000)));
      }
      break;
    case SocFamily::qca956x:
      // The sole bridge here sits at the second layout's addresses and group bit, though its bus
      // is named pci.0.
      if (soc.type == 18)
        pcie_.push_back(std::make_unique<Ar724xPcieHost>(bus, "pci.0", Ar724xPcieHost::kSecond, group(0x1000)));
      break;
    default:
      break;
  }
}

PciHosts::~PciHosts() = default;

std::vector<PciBus *> PciHosts::buses() {
  // The pointers refer to buses inside the bridges and are valid as long as this object lives.
  std::vector<PciBus *> v;
  if (ar71xx_) v.push_back(&ar71xx_->root());
  for (auto &p : pcie_) v.push_back(&p->root());
  return v;
}

void PciHosts::reset() {
  if (ar71xx_) ar71xx_->reset();
  for (auto &p : pcie_) p->reset();
}

}  // namespace emu
