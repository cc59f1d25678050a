// Registers of the 8250-family UART and their bits: the port driver and
// the early console program the same chip.
#pragma once
#include <veska/types.h>

// Register indexes.
enum : int {
  // Names share an index because the chip picks the register by direction and by LCR: index 0
  // reads RX and writes TX, but reaches DLL while UART_LCR_DLAB is set.
  UART_RX = 0, UART_TX = 0, UART_DLL = 0, UART_IER = 1, UART_DLM = 1, UART_IIR = 2, UART_FCR = 2, UART_EFR = 2,
  UART_LCR = 3, UART_MCR = 4, UART_LSR = 5, UART_MSR = 6, UART_SCR = 7,
  UART_ICR = 5, UART_EXAR_EFR = 9, UART_EXAR_DVID = 0x8d, UART_EXAR_SLEEP = 0x8b, UART_FCTR = 1, UART_TRG = 0,
  UART_EXCR1 = 2, UART_EXCR2 = 4,
};
// ICR indexes.
enum : int { UART_ACR = 0x00, UART_CSR = 0x0c, UART_ID1 = 0x08, UART_ID2 = 0x09, UART_ID3 = 0x0a, UART_REV = 0x0b };

// SLEEP and RTOIE are the same bit, 0x10, so its meaning depends on the chip.
constexpr u8 UART_IER_RDI = 0x01, UART_IER_THRI = 0x02, UART_IER_RLSI = 0x04, UART_IER_MSI = 0x08,
             UART_IER_SLEEP = 0x10, UART_IER_RTOIE = 0x10, UART_IER_UUE = 0x40;
// Inverted sense: a set bit means no interrupt is pending.
constexpr u8 UART_IIR_NO_INT = 0x01;
constexpr u8 UART_FCR_ENABLE_FIFO = 0x01, UART_FCR_CLEAR_RCVR = 0x02, UART_FCR_CLEAR_XMIT = 0x04,
             UART_FCR7_64BYTE = 0x20, UART_FCR_TRIGGER_MASK = 0xc0;
// CONF_MODE_B is a whole LCR value, not a flag to OR in; the old LCR must be restored afterwards.
constexpr u8 UART_LCR_SPAR = 0x20, UART_LCR_EPAR = 0x10, UART_LCR_PARITY = 0x08, UART_LCR_STOP = 0x04,
             UART_LCR_SBC = 0x40, UART_LCR_DLAB = 0x80, UART_LCR_CONF_MODE_A = 0x80, UART_LCR_CONF_MODE_B = 0xbf,
             UART_LCR_WLEN8 = 0x03;
constexpr u8 UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT1 = 0x04, UART_MCR_OUT2 = 0x08,
             UART_MCR_LOOP = 0x10, UART_MCR_AFE = 0x20;
// BOTH_EMPTY is THRE | TEMT (0x20 | 0x40); THRE alone can still leave a character shifting out.
constexpr u8 UART_LSR_DR = 0x01, UART_LSR_OE = 0x02, UART_LSR_PE = 0x04, UART_LSR_FE = 0x08, UART_LSR_BI = 0x10,
             UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40, UART_LSR_BRK_ERROR_BITS = 0x1e, BOTH_EMPTY = 0x60;
// Reading MSR clears the four delta bits, so a reader must keep them.
constexpr u8 UART_MSR_DCTS = 0x01, UART_MSR_DDSR = 0x02, UART_MSR_TERI = 0x04, UART_MSR_DDCD = 0x08,
             UART_MSR_CTS = 0x10, UART_MSR_DSR = 0x20, UART_MSR_RI = 0x40, UART_MSR_DCD = 0x80,
             UART_MSR_ANY_DELTA = 0x0f;
constexpr u8 UART_EFR_ECB = 0x10, UART_EFR_CTS = 0x80;
