#include "machine.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "board/gpio_i2c.h"
#include "flash/cfi_nor.h"
#include "flash/flash_common.h"
#include "flash/spi_nor.h"
#include "gdbstub.h"
#include "loader.h"
#include "net/network.h"
#include "options.h"
#include "profiler.h"
#include "soc/serial_backend.h"
#include "pci/pci_bus.h"
#include "soc/soc.h"
#include "soc/efuse.h"

namespace emu {

namespace {

// How often (in executed instructions) the board takes console input and
// looks for the debugger. Fixed in emulated time, so runs with file input
// are repeatable.
constexpr uint64_t kServiceInterval = 1u << 16;
constexpr uint64_t kNever = UINT64_MAX;
constexpr int kSigTrap = 5, kSigInt = 2;
static_assert(kExitFlashPowerCut == kExitPowerCut);

CpuConfig cpu_config(const MachineOptions &o, const SocInfo &soc) {
  CpuConfig c;
  c.model = o.cpu_model.value_or(soc.cpu);
  c.prid = o.cpu_prid.value_or(0);
  c.translate = o.jit;
  c.host_code_room = o.jit_size;
  for (auto [n, v] : o.cpu_config) {
    c.config_override[n] = true;
    c.config_value[n] = v;
  }
  return c;
}

}  // namespace

struct Machine::Impl : SocHost, GdbTarget {
  Impl(Machine &m, const MachineOptions &o, const SocInfo &s) : m(m), opts(o), info(s) {}

  Machine &m;
  const MachineOptions &opts;
  const SocInfo &info;
  EventQueue events;
  std::unique_ptr<HostSerial> host_serial;
  SerialBackend *serial = nullptr;
  std::unique_ptr<Soc> soc;
  std::unique_ptr<BootLoader> loader;
  BootLayout layout;
  std::unique_ptr<GdbStub> gdb;
  FILE *trace = nullptr;
  std::unique_ptr<Profiler> profiler;
  std::unique_ptr<FlashHub> flash;
  std::vector<std::unique_ptr<SpiNorChip>> spi_flash;
  std::unique_ptr<CfiNorChip> pflash;
  std::unique_ptr<GpioTrace> gpio_trace;
  std::unique_ptr<BoardChips> chips;
  std::unique_ptr<Network> net;
  std::unique_ptr<Efuse> efuse;

  uint64_t epoch = 0;      // added to the CPU's count, should a reset restart it
  uint64_t slice_end = 0;  // while the CPU runs: where its budget ends
  uint64_t next_service = 0;
  bool reset_requested = false;
  int stop_status = -1;  // an exit status a device asked for (-strict)
  // Cycles the CPU slept through device events that did not wake it. They
  // count against the instruction limit: a board that nothing can wake
  // would otherwise pass emulated time for ever at no instruction cost.
  uint64_t unwoken_cycles = 0;
  unsigned reboots = 0;
  std::set<std::pair<uint32_t, bool>> warned;
  std::set<std::string> warned_features;
  uint64_t repeated_warnings = 0;

  // The debugger: stopped (serving it) or running; a stop reached by a
  // continue or step owes it a reply.
  bool dbg_stopped = false, dbg_reply = false;
  int dbg_signal = kSigTrap;

  // --- SocHost ---
  uint64_t now() const override { return m.now(); }
  EventQueue::Id schedule(uint64_t at, std::function<void()> fn) override {
    EventQueue::Id id = events.add(at, std::move(fn));
    // An event inside the CPU's current slice must end the slice early.
    if (slice_end && at < slice_end) m.cpu().request_stop();
    return id;
  }
  void cancel(EventQueue::Id id) override { events.cancel(id); }
  void set_cpu_irq(unsigned line, bool asserted) override { m.cpu().set_hw_irq(line, asserted); }
  void full_chip_reset() override { m.full_chip_reset(); }
  void not_modelled(const char *what) override {
    if (opts.strict || warned_features.insert(what).second) {
      serial->flush();
      fprintf(stderr, "veska-emu: unmodelled %s at pc 0x%08x\n", what, m.cpu().pc());
    }
    strict_stop();
  }

  // --- GdbTarget ---
  uint32_t read_reg(unsigned n) override {
    Cpu &c = m.cpu();
    if (n < 32) return c.gpr(n);
    switch (n) {
      case kRegSr:
        return c.cp0(12, 0);
      case kRegLo:
        return c.lo();
      case kRegHi:
        return c.hi();
      case kRegBad:
        return c.cp0(8, 0);
      case kRegCause:
        return c.cp0(13, 0);
      case kRegPc:
        return c.pc();
    }
    return 0;  // no FPU
  }
  void write_reg(unsigned n, uint32_t v) override {
    Cpu &c = m.cpu();
    if (n < 32)
      c.set_gpr(n, v);
    else if (n == kRegSr)
      c.set_cp0(12, 0, v);
    else if (n == kRegLo)
      c.set_lo(v);
    else if (n == kRegHi)
      c.set_hi(v);
    else if (n == kRegCause)
      c.set_cp0(13, 0, v);
    else if (n == kRegPc)
      c.set_pc(v);
  }
  bool read_mem(uint32_t vaddr, uint8_t *buf, size_t len) override {
    for (size_t i = 0; i < len; i++) {
      uint32_t pa;
      if (!m.cpu().debug_translate(vaddr + static_cast<uint32_t>(i), pa) || !m.bus().peek(pa, buf + i, 1))
        return false;
    }
    return true;
  }
  bool write_mem(uint32_t vaddr, const uint8_t *buf, size_t len) override {
    for (size_t i = 0; i < len; i++) {
      uint32_t pa;
      if (!m.cpu().debug_translate(vaddr + static_cast<uint32_t>(i), pa) || !m.bus().poke(pa, buf + i, 1))
        return false;
      m.cpu().invalidate_code(pa, 1);
    }
    return true;
  }
  void add_breakpoint(uint32_t vaddr) override { m.cpu().add_breakpoint(vaddr); }
  void remove_breakpoint(uint32_t vaddr) override { m.cpu().remove_breakpoint(vaddr); }

  // --- running ---
  void strict_stop() {
    if (!opts.strict) return;
    fprintf(stderr, "veska-emu: stopped by -strict\n");
    stop_status = kExitStrict;
    m.cpu().request_stop();
  }

  void debug_stop(int sig, bool reply) {
    dbg_stopped = true;
    dbg_signal = sig;
    dbg_reply = reply;
  }

  // Console input, console output and the debugger, at fixed points in time.
  // The host's clock in the board's cycles when the board follows it (a
  // live network), else 0.
  uint64_t host_clock() const { return net->live() && !m.options().icount_nosleep ? host_cycles() : 0; }

  void service() {
    serial->flush();
    soc->service_console();
    net->poll(host_clock());
    if (gdb) {
      if (gdb->poll_accept())
        debug_stop(kSigTrap, false);
      else if (gdb->poll_interrupt())
        debug_stop(kSigInt, true);
    }
    next_service = m.now() + kServiceInterval;
  }

  // While the CPU sleeps in `wait` it can skip ahead to the next thing in
  // emulated time that can wake it: a device event or its own timer. The
  // instruction budget does not bound the sleep, as idle cycles do not use
  // it up. kNever when there is none.
  uint64_t next_wake() {
    uint64_t t = m.now();
    uint64_t wake = events.next();
    // The timer counts only while its interrupt is enabled (Status.IM7) and
    // Count runs (Cause.DC clear). Count advances every second cycle; the
    // CPU itself wakes at the exact match, this only bounds its sleep.
    Cpu &c = m.cpu();
    if ((c.cp0(12, 0) & 0x8000) && !(c.cp0(13, 0) & (1u << 27))) {
      uint32_t counts = c.cp0(11, 0) - c.cp0(9, 0);
      wake = std::min(wake, t + 2 * (counts ? uint64_t(counts) : uint64_t(1) << 32));
    }
    // Console input that is already waiting arrives at the next service point.
    if (soc->console_has_room() && serial->input_ready())
      wake = std::min(wake, std::max(next_service, t + 1));
    return wake;
  }

  std::chrono::steady_clock::time_point host_start = std::chrono::steady_clock::now();
  uint64_t host_cycles() const {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - host_start);
    return static_cast<uint64_t>(us.count()) * (soc->clock_rates().cpu_hz / 1000000);
  }

  // Waits for host input (console, debugger, network) or until the host
  // time reaches the emulated time `until`; -1 to go on.
  int wait_for_host_until(uint64_t until) {
    serial->flush();
    if (net->poll()) return -1;
    uint64_t now = host_cycles(), hz = soc->clock_rates().cpu_hz;
    int ms = until == kNever ? 100 : static_cast<int>(std::min<uint64_t>(100, (until - std::min(until, now)) * 1000 / hz + 1));
    std::vector<int> sockets = net->poll_fds();
    std::vector<struct pollfd> fds;
    for (int fd : sockets) fds.push_back({fd, POLLIN, 0});
    int in = serial->input_fd();
    if (in >= 0 && soc->console_has_room()) fds.push_back({in, POLLIN, 0});
    if (gdb) fds.push_back({gdb->connected() ? gdb->client_fd() : gdb->listen_fd(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), ms) < 0 && errno != EINTR) return kExitError;
    net->poll();
    soc->service_console();
    if (gdb) {
      if (gdb->poll_accept())
        debug_stop(kSigTrap, false);
      else if (gdb->poll_interrupt())
        debug_stop(kSigInt, true);
    }
    return -1;
  }

  int wait_for_host() {
    for (;;) {
      serial->flush();
      if (soc->service_console()) return -1;
      if (net->poll()) return -1;
      std::vector<int> sockets = net->poll_fds();
      std::vector<struct pollfd> fds(2 + sockets.size());
      nfds_t n = 0;
      for (int fd : sockets) fds[n++] = {fd, POLLIN, 0};
      int in = serial->input_fd();
      if (in >= 0 && soc->console_has_room()) fds[n++] = {in, POLLIN, 0};
      if (gdb) fds[n++] = {gdb->connected() ? gdb->client_fd() : gdb->listen_fd(), POLLIN, 0};
      if (n == 0) return kExitHalt;  // nothing at all can wake the board
      if (poll(fds.data(), n, -1) < 0 && errno != EINTR) return kExitError;
      if (gdb) {
        if (gdb->poll_accept()) {
          debug_stop(kSigTrap, false);
          return -1;
        }
        if (gdb->poll_interrupt()) {
          debug_stop(kSigInt, true);
          return -1;
        }
      }
    }
  }

  // Serves the debugger while the board is stopped; returns an exit status
  // or -1 to go on.
  int serve_debugger() {
    serial->flush();
    GdbStub::Action a = gdb->serve(*this, dbg_signal, dbg_reply);
    dbg_reply = false;
    Cpu &c = m.cpu();
    switch (a) {
      case GdbStub::Action::kill:
        return kExitHalt;
      case GdbStub::Action::detach:
        dbg_stopped = false;
        return -1;
      case GdbStub::Action::step: {
        StopReason r = c.step();
        events.run_due(m.now());
        if (r == StopReason::halted) return kExitHalt;
        debug_stop(kSigTrap, true);
        return -1;
      }
      case GdbStub::Action::cont:
        // run() executes the instruction under the pc even when a
        // breakpoint is set there, so the board leaves it behind.
        dbg_stopped = false;
        return -1;
    }
    return -1;
  }

  void reboot() {
    serial->flush();
    Cpu &c = m.cpu();
    uint64_t before = c.icount();
    c.reset();
    if (c.icount() < before) epoch += before - c.icount();
    soc->reset();
    net->reset();
    // The flash chips share the board's reset line.
    for (auto &chip : spi_flash) chip->reset();
    if (pflash) pflash->reset();
    layout = loader->boot(m.bus(), c);
    reboots++;
  }

  int finish(int status) {
    serial->flush();
    if (gdb && !dbg_stopped) gdb->report_exit(status);
    if (repeated_warnings)
      fprintf(stderr, "veska-emu: %llu more unmodelled accesses to the addresses above\n",
              static_cast<unsigned long long>(repeated_warnings));
    if (trace) fflush(trace);
    if (chips) chips->finish();
    net->flush();
    if (status == kExitIcount && unwoken_cycles)
      fprintf(stderr,
              "veska-emu: -icount-limit reached: asleep for %llu cycles that nothing woke, %llu instructions "
              "executed, pc 0x%08x\n",
              static_cast<unsigned long long>(unwoken_cycles), static_cast<unsigned long long>(m.executed()),
              m.cpu().pc());
    else if (status == kExitIcount)
      fprintf(stderr, "veska-emu: -icount-limit reached: %llu instructions executed, pc 0x%08x\n",
              static_cast<unsigned long long>(m.executed()), m.cpu().pc());
    if (opts.report_icount) fprintf(stderr, "icount: %llu\n", static_cast<unsigned long long>(m.executed()));
    // With a room of its own for host code: how often it filled up.
    if (opts.report_icount && opts.jit_size)
      fprintf(stderr, "host-code: %llu compiled, %llu refills\n",
              static_cast<unsigned long long>(m.cpu().host_code_compiled()),
              static_cast<unsigned long long>(m.cpu().host_code_refills()));
    if (opts.flash.report) flash->report(stderr);
    if (opts.report_uart) {
      uint64_t reads = soc->uart16550() ? soc->uart16550()->status_reads()
                                        : soc->ar933x_uart() ? soc->ar933x_uart()->status_reads() : 0;
      fprintf(stderr, "uart-status-reads: %llu\n", static_cast<unsigned long long>(reads));
      if (soc->uart16550()) fprintf(stderr, "uart-divisor: %u\n", soc->uart16550()->divisor());
      if (soc->ar933x_uart()) {
        uint32_t clock = soc->ar933x_uart()->clock();
        fprintf(stderr, "uart-clock: scale %u step %u\n", clock >> 16, clock & 0xffff);
      }
    }
    if (profiler && !opts.profile.empty() && !profiler->write(opts.profile)) {
      fprintf(stderr, "veska-emu: cannot write the profile to %s\n", opts.profile.c_str());
      if (status == kExitHalt) status = kExitError;
    }
    if (profiler && !opts.profile_addresses.empty() && !profiler->write_addresses(opts.profile_addresses)) {
      fprintf(stderr, "veska-emu: cannot write the address profile to %s\n", opts.profile_addresses.c_str());
      if (status == kExitHalt) status = kExitError;
    }
    if (!opts.dump_ram.empty()) {
      // What the kernel left in memory (its log ring, say) when nothing was
      // printed before the stop.
      FILE *f = fopen(opts.dump_ram.c_str(), "wb");
      if (!f || fwrite(m.bus().ram(), 1, m.bus().ram_size(), f) != m.bus().ram_size()) {
        fprintf(stderr, "veska-emu: cannot write RAM to %s\n", opts.dump_ram.c_str());
        if (f) fclose(f);
        return status == kExitHalt ? kExitError : status;
      }
      fclose(f);
    }
    return status;
  }
};

Machine::Machine(const MachineOptions &opts, SerialBackend *console) : opts_(&opts) {
  const SocInfo *info = soc_find(opts.machine);
  if (!info) throw std::runtime_error("unknown machine '" + opts.machine + "'");
  impl_ = std::make_unique<Impl>(*this, opts, *info);
  Impl &I = *impl_;
  bus_ = std::make_unique<Bus>();
  bus_->set_ram(opts.ram_size);
  bus_->set_unmodelled_handler([this](uint32_t paddr, bool is_write, unsigned size, uint32_t value,
                                      const char *what) { unmodelled(paddr, is_write, size, value, what); });
  cpu_ = std::make_unique<Cpu>(*bus_, cpu_config(opts, *info));
  // Only the lines the SoC drives can end a `wait`: the misc controller on
  // IP6, and the second-level groups on IP2/IP3 where the family has them.
  // The MACs drive IP4 and IP5 directly.
  cpu_->set_hw_irq_connected(static_cast<uint8_t>((1u << kCpuLineIp6) | (1u << 2) | (1u << 3) |
                                                  (soc_has_ip2_group(*info) ? 1u << kCpuLineIp2 : 0) |
                                                  (soc_has_ip3_group(*info) ? 1u << kCpuLineIp3 : 0)));

  // The image and the files are read before the console takes over the
  // terminal; should anything after fail, the console gives it back as the
  // half-built machine is destroyed.
  I.loader = std::make_unique<BootLoader>(opts, opts.ram_size);
  if (!opts.trace_file.empty()) {
    I.trace = opts.trace_file == "-" ? stderr : fopen(opts.trace_file.c_str(), "w");
    if (!I.trace) throw std::runtime_error("cannot open trace file " + opts.trace_file);
    FILE *f = I.trace;
    cpu_->set_trace([f](uint32_t pc, uint32_t insn) { fprintf(f, "0x%08x: %08x\n", pc, insn); });
  }
  if (!opts.profile.empty() || !opts.profile_addresses.empty()) {
    I.profiler = std::make_unique<Profiler>(opts.kernel, opts.profile_range);
    cpu_->set_profile(&I.profiler->counts());
  }
  if (opts.gdb_port >= 0) I.gdb = std::make_unique<GdbStub>(opts.gdb_host, opts.gdb_port);
  if (console) {
    I.serial = console;
  } else {
    I.host_serial = std::make_unique<HostSerial>(opts.serial_input);
    I.serial = I.host_serial.get();
  }

  I.soc = std::make_unique<Soc>(*info, I, *bus_, *I.serial);
  if (!opts.otp.empty()) {
    if (!I.soc->otp()) throw std::runtime_error("-otp: only the AR933x and AR934x have OTP memory");
    std::string err = I.soc->otp()->load(opts.otp);
    if (!err.empty()) throw std::runtime_error(err);
  }
  if (opts.soc_rev) I.soc->preset(kResetBase + ResetCtrl::kRevision, *opts.soc_rev);
  for (auto [addr, value] : opts.reg_presets) {
    // The GMAC configuration block's words come with the network below.
    if (addr - GmacConfigBlock::kBase < GmacConfigBlock::kSize && !(addr & 3)) continue;
    if (!I.soc->preset(addr, value)) {
      char buf[128];
      snprintf(buf, sizeof buf, "-reg 0x%08x: not a register whose power-on value can be set on %s", addr,
               info->name);
      throw std::runtime_error(buf);
    }
  }
  I.soc->reset();
  NetOptions net_opts = opts.net;
  net_opts.soc_type = info->type;
  I.net = std::make_unique<Network>(I, *bus_, I.soc->clock_rates().cpu_hz, net_opts);
  for (auto [addr, value] : opts.reg_presets)
    if (addr - GmacConfigBlock::kBase < GmacConfigBlock::kSize)
      (void)I.net->config().preset(addr - GmacConfigBlock::kBase, value);
  I.soc->reset_ctrl().on_reset_reg([&I](uint32_t v) { I.net->reset_lines(v); });
  if (opts.efuse) {
    if (info->family != SocFamily::qca955x) throw std::runtime_error("-efuse: only the QCA955x has the e-fuse block");
    I.efuse = std::make_unique<Efuse>(*opts.efuse);
    bus_->map(Efuse::kBase, Efuse::kSize, I.efuse.get());
    // The SGMII calibration the word feeds: its lock flag.
    I.net->config().set_serdes(true);
  }

  if (!opts.devices.empty() || !opts.gpio_trace.empty() || !I.net->smi_chips().empty()) {
    if (!opts.gpio_trace.empty()) {
      I.gpio_trace = std::make_unique<GpioTrace>(opts.gpio_trace);
      if (!I.gpio_trace->ok()) throw std::runtime_error("cannot open GPIO trace file " + opts.gpio_trace);
    }
    BoardLink link;
    link.gpio = &I.soc->gpio();
    link.trace = I.gpio_trace.get();
    link.mdio_gpio = &I.net->gpio_mdio();
    link.reset_board = [this] { full_chip_reset(); };
    link.now_ns = [this] {
      uint32_t hz = impl_->soc->clock_rates().cpu_hz;
      return static_cast<uint64_t>(static_cast<unsigned __int128>(now()) * 1000000000u / (hz ? hz : 1));
    };
    link.after_ns = [this](uint64_t ns, std::function<void()> fn) {
      uint32_t hz = impl_->soc->clock_rates().cpu_hz;
      uint64_t cycles = static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * hz / 1000000000u);
      impl_->schedule(now() + (cycles ? cycles : 1), std::move(fn));
    };
    I.chips = std::make_unique<BoardChips>(std::move(link));
    BoardChips *chips = I.chips.get();
    I.soc->gpio().set_observer([chips](uint32_t old_levels, uint32_t now_levels) {
      chips->levels_changed(old_levels, now_levels);
    });
    for (const std::string &d : opts.devices) {
      std::string err;
      if (!I.chips->add(d, err)) throw std::runtime_error(err);
    }
    unsigned smi = 0;
    for (auto &c : I.net->smi_chips()) {
      RtlSmiSwitch *raw = c.get();
      Gpio *gpio = &I.soc->gpio();
      const unsigned sda = raw->config().sda;
      raw->master_sda_high = [gpio, sda] { return ((gpio->output_lines() & gpio->output_latch()) >> sda) & 1; };
      raw->on_event = I.chips->add_lines(
          "smi" + std::to_string(smi++),
          [raw](uint32_t old_levels, uint32_t now_levels) { return raw->levels_changed(old_levels, now_levels); },
          [raw] { return raw->pulls(); });
    }
  }
  {
    PciDeviceSet pci(I.soc->pci().buses());
    for (const std::string &d : opts.pci_devices) pci.add(d);
    std::vector<PciBus *> buses = I.soc->pci().buses();
    I.soc->set_pcie_strap(!buses.empty() && !buses[0]->empty());
  }
  if (I.soc->pci().uses_cpu_line())
    cpu_->set_hw_irq_connected(static_cast<uint8_t>((1u << kCpuLineIp6) | (1u << kCpuLineIp2)));

  I.flash = std::make_unique<FlashHub>(
      opts.flash,
      [this](int status) {
        impl_->stop_status = status;
        cpu_->request_stop();
      },
      [this] { impl_->serial->flush(); });
  unsigned cs = 0;
  for (const DriveOption &d : opts.drives) {
    if (d.interface == "pflash") {
      PflashLayout layout = opts.pflash_layout == "bottom" ? PflashLayout::bottom
                            : opts.pflash_layout == "top"  ? PflashLayout::top
                                                           : PflashLayout::uniform;
      I.pflash = std::make_unique<CfiNorChip>(*I.flash, "pflash", layout);
      I.pflash->open(d.file, d.snapshot);
      if (I.pflash->window() > CfiNorChip::kWindow) bus_->unmap(&I.soc->spi());
      bus_->map(CfiNorChip::kBase, I.pflash->window(), I.pflash.get());
      continue;
    }
    struct stat st;
    if (stat(d.file.c_str(), &st) != 0) throw std::runtime_error("cannot open flash image " + d.file);
    const SpiNorModel &model = spi_nor_model_choose(opts.flash_chip, static_cast<uint64_t>(st.st_size));
    auto chip = std::make_unique<SpiNorChip>(*I.flash, "cs" + std::to_string(cs), model);
    chip->open(d.file, d.snapshot);
    if (opts.flash_id) chip->set_id(*opts.flash_id);
    I.soc->spi().attach(cs++, chip.get());
    I.spi_flash.push_back(std::move(chip));
  }

  I.layout = I.loader->boot(*bus_, *cpu_);
  I.next_service = kServiceInterval;
}

Machine::~Machine() {
  if (impl_ && impl_->trace && impl_->trace != stderr) fclose(impl_->trace);
}

Soc &Machine::soc() { return *impl_->soc; }
SpiNorChip *Machine::spi_flash(unsigned cs) {
  return cs < impl_->spi_flash.size() ? impl_->spi_flash[cs].get() : nullptr;
}
const BootLayout &Machine::boot_layout() const { return impl_->layout; }
unsigned Machine::reboots() const { return impl_->reboots; }
int Machine::gdb_port() const { return impl_->gdb ? impl_->gdb->port() : -1; }

uint64_t Machine::now() const { return cpu_->icount() + impl_->epoch; }
uint64_t Machine::executed() const { return cpu_->icount() - cpu_->idle_cycles(); }

void Machine::schedule(uint64_t at, std::function<void()> fn) { impl_->schedule(at, std::move(fn)); }

void Machine::unmodelled(uint32_t paddr, bool is_write, unsigned size, uint32_t value, const char *what) {
  Impl &I = *impl_;
  if (!opts_->strict && !I.warned.insert({paddr, is_write}).second) {
    I.repeated_warnings++;
    return;
  }
  I.serial->flush();
  if (is_write)
    fprintf(stderr, "veska-emu: unmodelled write of 0x%08x (%u bytes, %s, value 0x%08x) at pc 0x%08x\n",
            paddr, size, what, value, cpu_->pc());
  else
    fprintf(stderr, "veska-emu: unmodelled read of 0x%08x (%u bytes, %s) at pc 0x%08x\n", paddr, size, what,
            cpu_->pc());
  I.strict_stop();
}

void Machine::full_chip_reset() {
  impl_->reset_requested = true;
  cpu_->request_stop();
}

int Machine::run() {
  Impl &I = *impl_;
  const std::optional<uint64_t> &limit = opts_->icount_limit;
  if (I.gdb && opts_->gdb_wait) {
    fprintf(stderr, "veska-emu: waiting for the debugger on %s:%d\n", opts_->gdb_host.c_str(), I.gdb->port());
    I.gdb->wait_for_client();
    I.debug_stop(kSigTrap, false);
  }
  bool asleep = false;  // the CPU sleeps in `wait`
  for (;;) {
    if (I.stop_status >= 0) return I.finish(I.stop_status);
    if (I.reset_requested) {
      I.reset_requested = false;
      if (opts_->no_reboot) return I.finish(kExitReset);
      I.reboot();
      asleep = false;
      continue;
    }
    if (I.dbg_stopped) {
      if (I.gdb && I.gdb->connected()) {
        if (int st = I.serve_debugger(); st >= 0) return I.finish(st);
      } else {
        if (I.gdb) I.gdb->serve(I, I.dbg_signal, false);  // forgets a vanished debugger's breakpoints
        I.dbg_stopped = false;
      }
      asleep = false;
      continue;
    }
    uint64_t t = now();
    const uint64_t ran = executed();
    if (limit && ran >= *limit) return I.finish(kExitIcount);
    if (t >= I.next_service) {
      I.service();
      if (I.dbg_stopped) continue;
    }
    I.events.run_due(t);
    uint64_t until;
    // A device event that just ran may have raised the line that ends the
    // sleep: the CPU then runs as if awake.
    if (asleep && cpu_->wake_pending()) asleep = false;
    if (asleep) {
      // Asleep, the CPU passes the time to its next wake-up in one step, so
      // the service points in between are skipped.
      until = I.next_wake();
      if (I.net->live() && !opts_->icount_nosleep) {
        // Frames from the host arrive in host time: a sleep never takes the
        // board past the host time elapsed since start, and the emulator
        // waits for the host instead of skipping ahead.
        uint64_t host_now = I.host_cycles();
        if (until > host_now) {
          if (host_now <= t) {
            if (int st = I.wait_for_host_until(until); st >= 0) return I.finish(st);
            continue;
          }
          until = host_now;
        }
      }
      if (until == kNever) {
        if (int st = I.wait_for_host(); st >= 0) return I.finish(st);
        asleep = false;
        continue;
      }
    } else {
      until = std::min(I.events.next(), I.next_service);
    }
    if (until <= t) continue;
    I.slice_end = until;
    const bool slept = asleep;
    StopReason r = cpu_->run(until - t, limit ? *limit - ran : kNever);
    I.slice_end = 0;
    I.events.run_due(now());
    asleep = r == StopReason::wait;
    // A slice spent asleep that ends asleep: the events in it did not wake
    // the CPU.
    if (slept && asleep && !cpu_->wake_pending()) {
      I.unwoken_cycles += now() - t;
      if (limit && ran + I.unwoken_cycles >= *limit) return I.finish(kExitIcount);
    }
    if (r == StopReason::halted && I.stop_status < 0 && !I.reset_requested) return I.finish(kExitHalt);
    if (r == StopReason::breakpoint) I.debug_stop(kSigTrap, true);
  }
}

}  // namespace emu
