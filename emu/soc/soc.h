// One SoC: its register blocks on the bus, wired to each other and to the
// board through SocHost, with the power-on values of the chosen machine.
#pragma once
#include <cstdint>
#include <memory>

#include "bus.h"
#include "soc/ar933x_uart.h"
#include "soc/ddr.h"
#include "soc/gpio.h"
#include "soc/misc_intc.h"
#include "soc/pci_host.h"
#include "soc/pll.h"
#include "soc/reset_ctrl.h"
#include "soc/serial_backend.h"
#include "soc/soc_host.h"
#include "soc/soc_info.h"
#include "soc/spi.h"
#include "soc/usb_ctrl.h"
#include "soc/otp.h"
#include "soc/timer.h"
#include "soc/uart16550.h"
#include "soc/watchdog.h"

namespace emu {

class Soc {
 public:
  Soc(const SocInfo &info, SocHost &host, Bus &bus, SerialBackend &serial);
  Soc(const Soc &) = delete;
  Soc &operator=(const Soc &) = delete;

  // Changes the power-on value of a register (revision, straps, PLL words);
  // false when `paddr` is not such a register on this SoC.
  bool preset(uint32_t paddr, uint32_t value);
  // Every block to its power-on state; presets stay, and the watchdog's
  // "last reset" flag reports whether it caused this reset.
  void reset();
  // Serial input into the UART; called by the board at a fixed interval.
  // True when the UART's state changed (input taken, a time-out raised).
  bool service_console();
  bool console_has_room() const;

  ClockRates clock_rates() const;

  const SocInfo &info() const { return info_; }
  MiscIntc &intc() { return intc_; }
  ResetCtrl &reset_ctrl() { return reset_; }
  Watchdog &watchdog() { return wdt_; }
  SocTimer &timer() { return timer_; }
  PllBlock &pll() { return pll_; }
  Gpio &gpio() { return gpio_; }
  DdrCtrl &ddr() { return ddr_; }
  SpiController &spi() { return spi_; }
  UsbCtrl &usb_ctrl() { return usb_ctrl_; }
  // AR933x and AR934x only; null elsewhere.
  Otp *otp() { return otp_.get(); }
  Uart16550 *uart16550() { return uart16550_.get(); }
  Ar933xUart *ar933x_uart() { return ar933x_uart_.get(); }
  PciHosts &pci() { return *pci_; }
  // AR9342/AR9344: the strap that says a PCIe device is fitted.
  void set_pcie_strap(bool fitted);

 private:
  const SocInfo &info_;
  MiscIntc intc_;
  Watchdog wdt_;
  SocTimer timer_;
  ResetCtrl reset_;
  PllBlock pll_;
  SrifBlock srif_;
  Gpio gpio_;
  DdrCtrl ddr_;
  SpiController spi_;
  UsbCtrl usb_ctrl_;
  std::unique_ptr<Uart16550> uart16550_;
  std::unique_ptr<Ar933xUart> ar933x_uart_;
  std::unique_ptr<PciHosts> pci_;
  std::unique_ptr<Otp> otp_;
  bool has_srif_;
};

}  // namespace emu
