// Temporary skeleton so the board layer links while the core is written.
#include "cpu.h"

#include "bus.h"

namespace emu {

struct Cpu::Impl {
  Bus &bus;
  CpuConfig cfg;
  uint32_t r[32] = {};
  uint32_t pc = 0xbfc00000, hi = 0, lo = 0;
  uint32_t cp0[32][8] = {};
  uint64_t icount = 0, exc = 0;
  Impl(Bus &b, const CpuConfig &c) : bus(b), cfg(c) {}
};

Cpu::Cpu(Bus &bus, const CpuConfig &cfg) : impl_(std::make_unique<Impl>(bus, cfg)) { reset(); }
Cpu::~Cpu() = default;
void Cpu::reset() { impl_->pc = 0xbfc00000; }
StopReason Cpu::run(uint64_t) { return StopReason::request; }
StopReason Cpu::step() { return StopReason::request; }
uint64_t Cpu::icount() const { return impl_->icount; }
void Cpu::request_stop() {}
void Cpu::set_hw_irq(unsigned, bool) {}
uint32_t Cpu::gpr(unsigned r) const { return impl_->r[r & 31]; }
void Cpu::set_gpr(unsigned r, uint32_t v) { if (r & 31) impl_->r[r & 31] = v; }
uint32_t Cpu::pc() const { return impl_->pc; }
void Cpu::set_pc(uint32_t pc) { impl_->pc = pc; }
uint32_t Cpu::hi() const { return impl_->hi; }
uint32_t Cpu::lo() const { return impl_->lo; }
void Cpu::set_hi(uint32_t v) { impl_->hi = v; }
void Cpu::set_lo(uint32_t v) { impl_->lo = v; }
uint32_t Cpu::cp0(unsigned reg, unsigned sel) const { return impl_->cp0[reg & 31][sel & 7]; }
void Cpu::set_cp0(unsigned reg, unsigned sel, uint32_t v) { impl_->cp0[reg & 31][sel & 7] = v; }
bool Cpu::in_delay_slot() const { return false; }
bool Cpu::debug_translate(uint32_t vaddr, uint32_t &paddr) const {
  if (vaddr >= 0x80000000 && vaddr < 0xc0000000) { paddr = vaddr & 0x1fffffff; return true; }
  return false;
}
void Cpu::add_breakpoint(uint32_t) {}
void Cpu::remove_breakpoint(uint32_t) {}
void Cpu::set_trace(std::function<void(uint32_t, uint32_t)>) {}
void Cpu::invalidate_code(uint32_t, uint32_t) {}
uint64_t Cpu::exceptions_taken() const { return impl_->exc; }

}  // namespace emu
