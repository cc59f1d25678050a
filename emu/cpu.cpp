// The processor: run loop, exception entry and return, interrupts, wait, and
// the public interface.
#include "cpu.h"

#include <algorithm>

#include "cpu_impl.h"

namespace emu {

using namespace cpu_detail;

Cpu::Impl::Impl(Bus &b, const CpuConfig &c) : bus(b), cfg(c) {
  exec(0);  // publishes the handler table
  io_page = std::make_unique<CodePage>();
  for (Op &o : io_page->ops) o.h = handlers[K_PAGE_END];
  reset();
  const bool ispram = config[0] & (1u << 24), dspram = config[0] & (1u << 23);
  if (ispram || dspram) {
    spram = std::make_unique<Spram>(ispram, dspram);
    bus.map(Spram::kWindowBase, Spram::kWindowSize, spram.get());
  }
}

void Cpu::Impl::reset() {
  std::memset(r, 0, sizeof r);
  std::memset(hi, 0, sizeof hi);
  std::memset(lo, 0, sizeof lo);
  dspctl = 0;
  pc = 0xbfc00000u;
  pend_branch = false;
  waiting = false;
  ll_bit = false;
  tlb_reset();
  cp0_reset();
  flush_xlat();
  update_mode();
  update_slow_mode();
}

void Cpu::Impl::sync_ram() {
  if (bus.ram() == ram && (bus.ram_size() == ram_size || (ram_size == 0 && bus.ram_size() < 4096))) return;
  ram = bus.ram();
  // Decoded code and the translation caches work on whole pages: RAM smaller
  // than one page is not supported (accesses then go to the bus).
  ram_size = bus.ram_size() >= 4096 ? bus.ram_size() : 0;
  ram_mask = ram_size ? bus.ram_mask() : 0;
  code.clear();
  code.resize(ram_size / 4096);
  flush_xlat();
}

void Cpu::Impl::update_slow_mode() {
  const bool fetch_watch = (watchlo[0] | watchlo[1]) & 4u;
  const bool dw = ((watchlo[2] | watchlo[3]) & 3u) != 0;
  if (dw && !data_watch) flush_xlat();  // every data access must see the watch
  data_watch = dw;
  slow_mode = bool(trace) || !breakpoints.empty() || fetch_watch;
}

// The vector offset of an interrupt with Cause.IV set.
uint32_t Cpu::Impl::interrupt_offset() const {
  uint32_t off = 0x200;
  const uint32_t vs = (intctl >> 5) & 0x1f;
  if (vs && (config[3] & kVIntBit) && !(config[3] & kVEICBit)) {
    const uint32_t pend = (ip_bits() & status & ST_IM) >> 8;
    if (pend) off += (31 - __builtin_clz(pend)) * (vs << 5);
  }
  return off;
}

uint32_t Cpu::Impl::take_cpu_exception(unsigned ce, uint32_t at, bool bd) {
  cause = (cause & ~CA_CE) | (ce & 3) << 28;
  return take_exception(EXC_CPU, at, bd, false);
}

// An exception between instructions: at pc, or at the branch when stopped
// in front of a delay slot.
void Cpu::Impl::take_async_exception(unsigned code) {
  uint32_t at = pc;
  bool bd = false;
  if (pend_branch) {
    pend_branch = false;
    at -= 4;
    bd = true;
  }
  pc = take_exception(code, at, bd, false);
}

void Cpu::Impl::take_interrupt_now() { take_async_exception(EXC_INT); }

void Cpu::Impl::enter_debug_mode(uint32_t at, bool bd) {
  depc = at;
  debug = (debug & ~(DBG_DBD | 0x3fu)) | DBG_DM | DBG_DBP | (bd ? DBG_DBD : 0u);
  update_mode();
}

// The wait ends when an interrupt IM enables is pending and interrupts are
// not held off by EXL/ERL; with IE clear only when Config7.WII is set (the
// wait then ends without taking the interrupt).
bool Cpu::Impl::wake_now() const {
  if (status & (ST_EXL | ST_ERL) || (debug & DBG_DM)) return false;
  if (!(status & ST_IE) && !(config[7] & (1u << 31))) return false;
  return (ip_bits() & status & ST_IM) != 0;
}

bool Cpu::Impl::can_ever_wake() const {
  if (status & (ST_EXL | ST_ERL) || (debug & DBG_DM)) return false;
  if (!(status & ST_IE) && !(config[7] & (1u << 31))) return false;
  // Software lines only if already raised: nothing runs to raise them.
  uint32_t possible = (cause & 0x300) | uint32_t(hw_connected) << 10;
  if (!(cause & CA_DC)) possible |= 0x8000;  // the timer
  return (status & ST_IM & possible) != 0;
}

StopReason Cpu::Impl::run(uint64_t budget, uint64_t insn_budget, bool stepping) {
  sync_ram();
  const uint64_t end = budget > UINT64_MAX - icount ? UINT64_MAX : icount + budget;
  // The instruction budget leaves idle cycles out: icount - idle is what ran.
  const uint64_t ran = icount - idle;
  const uint64_t insn_end = insn_budget > UINT64_MAX - ran ? UINT64_MAX : ran + insn_budget;
  bool first = true;
  for (;;) {
    if (reset_pending) {
      reset_pending = false;
      reset();
    }
    if (stop_req) {
      stop_req = false;
      async_event = false;
      return StopReason::request;
    }
    async_event = false;
    if (icount >= timer_next) fire_timer();
    if (waiting) {
      if (wake_now()) {
        waiting = false;
      } else if (!can_ever_wake()) {
        return StopReason::halted;
      } else {
        if (icount >= end) return StopReason::wait;
        // Asleep: time passes in one step to the end of the budget or the
        // timer match, whichever comes first.
        uint64_t until = end;
        if ((status & 0x8000u) && !(cause & CA_DC)) until = std::min(until, timer_next);
        if (until > icount) {
          idle += until - icount;
          icount = until;
        }
        continue;
      }
    }
    if (irq_ready())
      take_interrupt_now();
    else if (watch_deferred_ready())
      take_async_exception(EXC_WATCH);
    if (icount >= end || icount - idle >= insn_end) return StopReason::limit;
    int64_t n = int64_t(std::min({std::min(end, timer_next) - icount, insn_end - (icount - idle), uint64_t(INT64_MAX)}));
    if (slow_mode) {
      if (!first && std::binary_search(breakpoints.begin(), breakpoints.end(), pc))
        return StopReason::breakpoint;
      if (((watchlo[0] | watchlo[1]) & 4u) && fetch_watch_hit(pc)) {
        take_async_exception(EXC_WATCH);
        first = false;
        continue;
      }
      n = 1;  // the trace is called by exec as the instruction is fetched
    }
    first = false;
    in_exec = true;
    exec(n);
    in_exec = false;
    if (waiting) {
      if (wake_now()) {
        waiting = false;
        continue;
      }
      if (reset_pending || stop_req) continue;
      return can_ever_wake() ? StopReason::wait : StopReason::halted;
    }
    if (stepping && icount >= end) return StopReason::limit;
  }
}

// ---- public interface ------------------------------------------------------------------

Cpu::Cpu(Bus &bus, const CpuConfig &cfg) : impl_(std::make_unique<Impl>(bus, cfg)) {}
Cpu::~Cpu() = default;

void Cpu::reset() {
  if (impl_->in_exec) {  // from a device during an instruction: after it
    impl_->reset_pending = true;
    impl_->async_event = true;
    return;
  }
  impl_->reset();
}

StopReason Cpu::run(uint64_t budget, uint64_t insn_budget) {
  if (budget == 0 || insn_budget == 0) return StopReason::limit;
  return impl_->run(budget, insn_budget, false);
}

StopReason Cpu::step() { return impl_->run(1, 1, true); }

uint64_t Cpu::icount() const { return impl_->icount; }
uint64_t Cpu::idle_cycles() const { return impl_->idle; }

void Cpu::request_stop() {
  impl_->stop_req = true;
  impl_->async_event = true;
}

void Cpu::set_hw_irq(unsigned line, bool asserted) {
  if (line > 5) return;
  const uint8_t bit = uint8_t(1u << line);
  const uint8_t nl = asserted ? impl_->hw_lines | bit : impl_->hw_lines & ~bit;
  if (nl == impl_->hw_lines) return;
  impl_->hw_lines = nl;
  impl_->async_event = true;
}

void Cpu::set_hw_irq_connected(uint8_t lines) { impl_->hw_connected = lines & 0x3f; }

uint32_t Cpu::gpr(unsigned r) const { return (r & 31) ? impl_->r[r & 31] : 0; }
void Cpu::set_gpr(unsigned r, uint32_t v) {
  if (r & 31) impl_->r[r & 31] = v;
}
uint32_t Cpu::pc() const { return impl_->pc; }
void Cpu::set_pc(uint32_t pc) {
  impl_->pc = pc;
  impl_->pend_branch = false;
  impl_->waiting = false;
}
uint32_t Cpu::hi() const { return impl_->hi[0]; }
uint32_t Cpu::lo() const { return impl_->lo[0]; }
void Cpu::set_hi(uint32_t v) { impl_->hi[0] = v; }
void Cpu::set_lo(uint32_t v) { impl_->lo[0] = v; }
uint32_t Cpu::cp0(unsigned reg, unsigned sel) const { return impl_->read_cp0(reg & 31, sel & 7); }
void Cpu::set_cp0(unsigned reg, unsigned sel, uint32_t v) { impl_->write_cp0(reg & 31, sel & 7, v); }
bool Cpu::in_delay_slot() const { return impl_->pend_branch; }
bool Cpu::waiting() const { return impl_->waiting; }
bool Cpu::wake_pending() const { return impl_->waiting && impl_->wake_now(); }

bool Cpu::debug_translate(uint32_t vaddr, uint32_t &paddr) const {
  unsigned code;
  bool refill;
  return impl_->xlat_core(vaddr, Acc::load, paddr, code, refill, true);
}

void Cpu::add_breakpoint(uint32_t vaddr) {
  auto &b = impl_->breakpoints;
  auto it = std::lower_bound(b.begin(), b.end(), vaddr);
  if (it == b.end() || *it != vaddr) b.insert(it, vaddr);
  impl_->update_slow_mode();
}

void Cpu::remove_breakpoint(uint32_t vaddr) {
  auto &b = impl_->breakpoints;
  auto it = std::lower_bound(b.begin(), b.end(), vaddr);
  if (it != b.end() && *it == vaddr) b.erase(it);
  impl_->update_slow_mode();
}

void Cpu::set_trace(std::function<void(uint32_t pc, uint32_t insn)> sink) {
  impl_->trace = std::move(sink);
  impl_->update_slow_mode();
}

void Cpu::invalidate_code(uint32_t paddr, uint32_t len) {
  impl_->sync_ram();
  if (paddr >= Bus::kRamWindow || impl_->ram_size == 0) return;
  impl_->invalidate_ram(paddr, len);
}

void Cpu::set_profile(ProfileCounts *counts) {
  Impl &I = *impl_;
  if (counts == I.profile) return;
  I.profile = counts;
  I.exec(0);  // the other copy's handler labels
  for (Op &o : I.io_page->ops) o.h = I.handlers[K_PAGE_END];
  const size_t pages = I.code.size();
  I.code.clear();
  I.code.resize(pages);
  I.flush_xlat();
}

uint64_t Cpu::exceptions_taken() const { return impl_->exc_count; }
uint64_t Cpu::host_code_compiled() const { return impl_->jit_compiled; }
uint64_t Cpu::host_code_entries() const { return impl_->jit_entries; }

}  // namespace emu
