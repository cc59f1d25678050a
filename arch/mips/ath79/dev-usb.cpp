// The SoC's USB host controllers: each family's reset sequence and
// register set-up, then its EHCI and OHCI devices with their records, and
// the run-time reset operations the EHCI driver calls.
#include <veska/delay.h>
#include <veska/interrupt.h>
#include <veska/ioport.h>
#include <veska/platform_device.h>
#include <veska/printk.h>
#include <mips/io.h>
#include <mips/mach-ath79/ath79.h>
#include <mips/mach-ath79/dev-board.h>

namespace {

constexpr u32 AR71XX_USB_CTRL_BASE = 0x18030000;
constexpr u32 AR71XX_OHCI_BASE = 0x1c000000, AR71XX_EHCI_BASE = 0x1b000000;
constexpr u32 QCA955X_EHCI1_BASE = 0x1b400000;
constexpr u32 QCA955X_USB_IDP0 = 0x18116c94, QCA955X_USB_IDP1 = 0x18116e54;

// Interrupt numbers: the CPU's IP3, the misc controller's bit 6, the second
// group of IP3 lines.
constexpr int ATH79_CPU_IRQ_USB = 3;
constexpr int ATH79_MISC_IRQ_OHCI = 8 + 6;
constexpr int ATH79_IP3_IRQ_USB0 = 48, ATH79_IP3_IRQ_USB1 = 49;

// Reset bits.
constexpr u32 RST_USB_OHCI_DLL_7240 = 1u << 3, RST_USBSUS_OVERRIDE = 1u << 3, RST_USB_PHY = 1u << 4,
              RST_USB_HOST = 1u << 5, RST_USB_OHCI_DLL_913X = 1u << 10, RST_USB_PHY_ANALOG = 1u << 11,
              RST_AR71XX_USB = 0x70;

constinit usb_ehci_pdata ath79_ehci_pdata_v1 = {.caps_offset = 0, .flags = USB_EHCI_NO_IO_WATCHDOG,
                                                .reserved = {}, .reset = nullptr};
constinit usb_ehci_pdata ath79_ehci_pdata_v2 = {
    .caps_offset = 0x100, .flags = USB_EHCI_HAS_TT | USB_EHCI_QCA_POWER | USB_EHCI_QCA_RESET, .reserved = {},
    .reset = nullptr};
constinit usb_ohci_pdata ath79_ohci_pdata = {};

void busy_ms(unsigned ms) {
  while (ms--) udelay(1000);
}

void usb_ctrl_wr(u32 reg, u32 v) {
  ath79_raw_writel(AR71XX_USB_CTRL_BASE + reg, v);
  (void)ath79_raw_readl(AR71XX_USB_CTRL_BASE + reg);
}

void ehci_v2(int id, u32 base, u32 size, int irq) {
  ath79_add_usb_host("ehci-platform", id, base, size, irq, &ath79_ehci_pdata_v2, sizeof ath79_ehci_pdata_v2);
}

void ath79_usb_reset_seq_new() {
  ath79_device_reset_set(RST_USBSUS_OVERRIDE);
  busy_ms(1);
  ath79_device_reset_clear(RST_USB_PHY);
  busy_ms(1);
  ath79_device_reset_clear(RST_USB_PHY_ANALOG);
  busy_ms(1);
  ath79_device_reset_clear(RST_USB_HOST);
  busy_ms(1);
}

// Replaces the low byte of one PHY register with the value that keeps the
// two transmitters apart.
void ath79_usb_idp_write(u32 reg) {
  volatile u32 *p = (volatile u32 *)ioremap(reg, 4);
  if (!p) return;
  *p = (*p & ~0xffu) | 0x58;
  iounmap((void *)p);
}

}  // namespace

int ath79_usb_txtx_idp_fix_qca955x(platform_device *pdev) {
  u32 reg;
  if (pdev->id == 0)
    reg = QCA955X_USB_IDP0;
  else if (pdev->id == 1)
    reg = QCA955X_USB_IDP1;
  else
    return pdev->id;
  ath79_usb_idp_write(reg);
  dev_info(&pdev->dev, "TX-TX IDP fix enabled\n");
  return 0;
}

int ath79_usb_txtx_idp_fix_ar934x(platform_device *pdev) {
  if (pdev->id != -1) return -1;
  ath79_usb_idp_write(QCA955X_USB_IDP0);
  dev_info(&pdev->dev, "TX-TX IDP fix enabled\n");
  return 0;
}

void ath79_add_usb_host(const char *name, int id, u32 base, u32 size, int irq, const void *data, size_t data_size) {
  resource res[2] = {
      {.start = base, .end = base + size - 1, .name = nullptr, .flags = IORESOURCE_MEM},
      {.start = (u32)irq, .end = (u32)irq, .name = nullptr, .flags = IORESOURCE_IRQ},
  };
  // Both the streaming and the coherent mask: 32 bits.
  platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .name = name, .id = id, .res = res,
                               .num_res = 2, .data = data, .size_data = data_size, .dma_mask = 0xffffffffull};
  platform_device *pdev = platform_device_register_full(&info);
  if (IS_ERR(pdev))
    printk(KERN_ERR "ath79: unable to register USB at %08lx, err=%d\n", (unsigned long)base, (int)PTR_ERR(pdev));
}

void __init ath79_add_usb() {
  if (soc_is_ar71xx()) {
    ath79_device_reset_set(RST_AR71XX_USB);
    busy_ms(1000);
    ath79_device_reset_clear(RST_AR71XX_USB);
    usb_ctrl_wr(0x04, 0xf0000);
    usb_ctrl_wr(0x00, 0x20c00);
    busy_ms(900);
    ath79_add_usb_host("ohci-platform", -1, AR71XX_OHCI_BASE, 0x1000, ATH79_MISC_IRQ_OHCI, &ath79_ohci_pdata,
                       sizeof ath79_ohci_pdata);
    ath79_add_usb_host("ehci-platform", -1, AR71XX_EHCI_BASE, 0x1000, ATH79_CPU_IRQ_USB, &ath79_ehci_pdata_v1,
                       sizeof ath79_ehci_pdata_v1);
  } else if (ath79_soc_type == ATH79_SOC_AR7240) {
    ath79_device_reset_clear(RST_USB_OHCI_DLL_7240);
    ath79_device_reset_set(RST_USB_HOST);
    busy_ms(1000);
    ath79_device_reset_set(RST_USB_OHCI_DLL_7240);
    ath79_device_reset_clear(RST_USB_HOST);
    usb_ctrl_wr(0x00, 3);
    ath79_add_usb_host("ohci-platform", -1, AR71XX_EHCI_BASE, 0x1000, ATH79_CPU_IRQ_USB, &ath79_ohci_pdata,
                       sizeof ath79_ohci_pdata);
  } else if (soc_is_ar724x() || soc_is_ar933x() || soc_is_ar913x()) {
    ath79_device_reset_set(soc_is_ar913x() ? RST_USB_OHCI_DLL_913X : RST_USBSUS_OVERRIDE);
    busy_ms(10);
    ath79_device_reset_clear(RST_USB_HOST);
    busy_ms(10);
    ath79_device_reset_clear(RST_USB_PHY);
    busy_ms(10);
    if (soc_is_ar913x()) ath79_ehci_pdata_v2.flags &= ~(USB_EHCI_QCA_POWER | USB_EHCI_QCA_RESET);
    ehci_v2(-1, AR71XX_EHCI_BASE, 0x1000, ATH79_CPU_IRQ_USB);
  } else if (soc_is_ar934x() || soc_is_qca953x()) {
    ath79_usb_reset_seq_new();
    if (soc_is_ar934x() && ath79_soc_revision >= 3) ath79_ehci_pdata_v2.reset = ath79_usb_txtx_idp_fix_ar934x;
    ehci_v2(-1, AR71XX_EHCI_BASE, 0x200, ATH79_CPU_IRQ_USB);
  } else if (soc_is_qca955x()) {
    ath79_ehci_pdata_v2.reset = ath79_usb_txtx_idp_fix_qca955x;
    ehci_v2(0, AR71XX_EHCI_BASE, 0x1000, ATH79_IP3_IRQ_USB0);
    ehci_v2(1, QCA955X_EHCI1_BASE, 0x1000, ATH79_IP3_IRQ_USB1);
  } else if (soc_is_qca956x()) {
    ehci_v2(0, AR71XX_EHCI_BASE, 0x200, ATH79_IP3_IRQ_USB0);
    ehci_v2(1, QCA955X_EHCI1_BASE, 0x200, ATH79_IP3_IRQ_USB1);
  }
}
