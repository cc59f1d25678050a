// SoC register blocks, reached through the uncached window.
#pragma once
#include <asm/addrspace.h>

#define AR71XX_APB_BASE 0x18000000u
#define AR71XX_DDR_CTRL_BASE 0x18000000u
#define AR71XX_UART_BASE 0x18020000u
#define AR71XX_GPIO_BASE 0x18040000u
#define AR71XX_PLL_BASE 0x18050000u
#define AR71XX_RESET_BASE 0x18060000u

#define AR71XX_RESET_REG_REV_ID 0x90
#define AR71XX_GPIO_REG_FUNC 0x28

static inline u32 ath79_raw_readl(u32 phys) { return *(volatile u32 *)(uintptr_t)KSEG1ADDR(phys); }
static inline void ath79_raw_writel(u32 phys, u32 v) { *(volatile u32 *)(uintptr_t)KSEG1ADDR(phys) = v; }

void ath79_early_putchar(int c);
