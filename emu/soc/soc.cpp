/*
 * Builds the register blocks, maps them on the bus and routes presets, resets and console polling
 * to them. Presets change power-on values inside the blocks, and reset() then derives the
 * counters' clock rates from the resulting PLL, SRIF and strap words.
 */
#include "soc/soc.h"

namespace emu {

Soc::Soc(const SocInfo &info, SocHost &host, Bus &bus, SerialBackend &serial)
    : info_(info),
      intc_(info, host),
      wdt_(host, intc_),
      timer_(host, intc_),
      reset_(info, host, intc_, wdt_, timer_),
      pll_(info),
      gpio_(info, intc_),
      ddr_(info),
      has_srif_(info.family == SocFamily::ar934x) {
  // Exactly one UART exists for the object's whole life; the console methods dereference the other
  // pointer without a check when uart16550_ is null.
  if (soc_has_ar933x_uart(info))
    ar933x_uart_ = std::make_unique<Ar933xUart>(intc_, serial);
  else
    uart16550_ = std::make_unique<Uart16550>(intc_, serial);
  bus.map(kDdrBase, kBlockSize, &ddr_);
  bus.map(kUartBase, kBlockSize,
          uart16550_ ? static_cast<MmioDevice *>(uart16550_.get()) : ar933x_uart_.get());
  bus.map(kGpioBase, kBlockSize, &gpio_);
  bus.map(kPllBase, kBlockSize, &pll_);
  bus.map(kResetBase, kBlockSize, &reset_);
  if (has_srif_) bus.map(kSrifBase, 0x1000, &srif_);
  bus.map(SpiController::kBase, SpiController::kSize, &spi_);
  bus.map(UsbCtrl::kBase, 0x100, &usb_ctrl_);
  if (info.family == SocFamily::ar933x || info.family == SocFamily::ar934x) {
    otp_ = std::make_unique<Otp>();
    bus.map(Otp::kBase, Otp::kSize, otp_.get());
  }
  pci_ = std::make_unique<PciHosts>(info, bus, reset_, intc_,
                                    [&host](unsigned line, bool on) { host.set_cpu_irq(line, on); });
  // Has to come last, as reset() uses pci_ and the UART unconditionally or by pointer.
  reset();
}

bool Soc::preset(uint32_t paddr, uint32_t value) {
  // Unsigned subtraction checks both ends at once: 0x18060090 gives offset 0x90, while 0x1805fffc
  // wraps to 0xfffffffc and fails.
  if (paddr - kResetBase < kBlockSize) return reset_.preset(paddr - kResetBase, value);
  if (paddr - kPllBase < kBlockSize) return pll_.preset(paddr - kPllBase, value);
  if (paddr - kGpioBase < kBlockSize) return gpio_.preset(paddr - kGpioBase, value);
  if (has_srif_ && paddr - kSrifBase < 0x1000) return srif_.preset(paddr - kSrifBase, value);
  return false;
}

ClockRates Soc::clock_rates() const {
  ClockInputs in{};
  for (unsigned i = 0; i < 5; i++) in.pll[i] = pll_.word(4 * i);
  in.strap = reset_.strap();
  in.srif_cpu[0] = srif_.word(SrifBlock::kCpuDpll);
  in.srif_cpu[1] = srif_.word(SrifBlock::kCpuDpll2);
  in.srif_ddr[0] = srif_.word(SrifBlock::kDdrDpll);
  in.srif_ddr[1] = srif_.word(SrifBlock::kDdrDpll2);
  return soc_clock_rates(info_, in);
}

void Soc::reset() {
  intc_.reset();
  reset_.reset();
  pll_.reset();
  srif_.reset();
  gpio_.reset();
  ddr_.reset();
  spi_.reset();
  usb_ctrl_.reset();
  pci_->reset();
  if (uart16550_) uart16550_->reset();
  if (ar933x_uart_) ar933x_uart_->reset();
  wdt_.reset();
  timer_.reset();
  // The counters run on the "wdt" clock at the rates the kernel will compute
  // from the same registers.
  ClockRates r = clock_rates();
  // Must follow the PLL and SRIF resets, whose words set the rates. An ar9344 at its table rates
  // ticks at 40 MHz against a 560 MHz CPU, one tick per 14 cycles.
  uint32_t tick = soc_wdt_on_ahb(info_) ? r.ahb_hz : r.ref_hz;
  wdt_.set_clock(r.cpu_hz, tick);
  timer_.set_clock(r.cpu_hz, tick);
}

void Soc::set_pcie_strap(bool fitted) {
  if (info_.type != 12 && info_.type != 13) return;
  constexpr uint32_t kPcieFitted = 1u << 6;
  // Changes only bit 6, so strap 0x10 becomes 0x50 when fitted. The strap outlives resets, but a
  // later preset of the bootstrap word replaces this bit too.
  reset_.set_strap(fitted ? reset_.strap() | kPcieFitted : reset_.strap() & ~kPcieFitted);
}

bool Soc::service_console() { return uart16550_ ? uart16550_->service() : ar933x_uart_->service(); }

bool Soc::console_has_room() const { return uart16550_ ? uart16550_->has_room() : ar933x_uart_->has_room(); }

}  // namespace emu
