// Reset helpers for UHCI host controllers on PCI, for the controller
// drivers that come as modules: a controller left running by the boot
// loader, or with its legacy-support keyboard emulation on, must be
// stopped before a driver takes it.
#include <veska/delay.h>
#include <veska/pci.h>
#include <veska/printk.h>
#include <veska/usb_phy.h>
#include <mips/mach-ath79/pci.h>
#include <mips/setup.h>

namespace {

// The legacy-support register in configuration space, and the bits of it
// that report or trap legacy keyboard and mouse traffic.
constexpr int UHCI_USBLEGSUP = 0xc0;
constexpr u16 UHCI_USBLEGSUP_RWC = 0x8f00;  // write-1-to-clear change bits
// Set bits here mean the boot loader left legacy support (or its PIRQ
// routing) on.
constexpr u16 UHCI_USBLEGSUP_ACTIVE = 0x20bf;

// Port registers from the I/O base.
constexpr unsigned UHCI_USBCMD = 0, UHCI_USBINTR = 4;
constexpr u16 UHCI_USBCMD_RUN = 0x0001, UHCI_USBCMD_HCRESET = 0x0002, UHCI_USBCMD_EGSM = 0x0008,
              UHCI_USBCMD_CONFIGURE = 0x0040;
constexpr u16 UHCI_USBINTR_RESUME = 0x0002;

// A controller's port registers, in the SoC's port window (the base its
// set-up sets), halfwords through the PCI address swizzle.
volatile u16 *port16(unsigned long base, unsigned reg) {
  return (volatile u16 *)ath79_pci_swizzle_w((uintptr_t)(mips_io_port_base + base + reg));
}
u16 port_in16(unsigned long base, unsigned reg) { return *port16(base, reg); }
void port_out16(unsigned long base, unsigned reg, u16 v) { *port16(base, reg) = v; }

}  // namespace

void uhci_reset_hc(pci_dev *pdev, unsigned long base) {
  // Legacy support off and its change bits cleared first, so that no
  // legacy traffic is trapped while the controller is reset.
  (void)pci_write_config_word(pdev, UHCI_USBLEGSUP, UHCI_USBLEGSUP_RWC);
  port_out16(base, UHCI_USBCMD, UHCI_USBCMD_HCRESET);
  __sync_synchronize();
  udelay(5);
  if (port_in16(base, UHCI_USBCMD) & UHCI_USBCMD_HCRESET) dev_warn(&pdev->dev, "HCRESET not completed yet!\n");
  // Neither interrupts nor the controller run until a driver starts it.
  port_out16(base, UHCI_USBINTR, 0);
  port_out16(base, UHCI_USBCMD, 0);
}

int uhci_check_and_reset_hc(pci_dev *pdev, unsigned long base) {
  u16 legsup = 0;
  (void)pci_read_config_word(pdev, UHCI_USBLEGSUP, &legsup);
  // Legacy support on, a controller that runs, is not configured or is
  // not in global suspend, or interrupts other than resume enabled: a
  // state no driver set up.
  bool reset = (legsup & UHCI_USBLEGSUP_ACTIVE) != 0;
  if (!reset) {
    const u16 cmd = port_in16(base, UHCI_USBCMD);
    reset = (cmd & (UHCI_USBCMD_RUN | UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM)) !=
            (UHCI_USBCMD_CONFIGURE | UHCI_USBCMD_EGSM);
  }
  if (!reset) {
    const u16 intr = port_in16(base, UHCI_USBINTR);
    reset = (intr & ~UHCI_USBINTR_RESUME) != 0;
  }
  if (!reset) return 0;
  uhci_reset_hc(pdev, base);
  return 1;
}
