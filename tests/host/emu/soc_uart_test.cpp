// The two UARTs: the 16550A answers the driver's autoconfiguration as a
// 16550A with a 16-byte FIFO; the AR933x UART's data-register handshake.
#include <gtest/gtest.h>

#include "soc_fixture.h"

namespace emu::test {
namespace {

class Uart16550Test : public ::testing::Test {
 protected:
  uint8_t R(unsigned r) { return static_cast<uint8_t>(b.rd(kUartBase + 4 * r)); }
  void W(unsigned r, uint8_t v) { b.wr(kUartBase + 4 * r, v); }
  SocBench b{"ar9344"};
};

// The register probes of the 16550 driver's type detection, in its order,
// with what each must see for the chip to come out as a 16550A (type 4).
TEST_F(Uart16550Test, AutoconfigurationFindsA16550AWithFifo) {
  W(1, 0);
  EXPECT_EQ(R(1) & 0x0f, 0);
  W(1, 0x0f);
  EXPECT_EQ(R(1) & 0x0f, 0x0f);
  W(1, 0);
  // Loop-back: RTS and OUT2 come back as CTS and DCD.
  W(4, 0x1a);
  EXPECT_EQ(R(6) & 0xf0, 0x90);
  W(4, 0);
  // FIFO kind.
  W(3, 0xbf);
  W(2, 0);
  W(3, 0);
  W(2, 0x01);
  EXPECT_EQ(R(2) >> 6, 3);
  // No EFR behind the divisor latch or the 0xBF mode: reads give IIR.
  W(3, 0x80);
  EXPECT_NE(R(2), 0);
  W(3, 0);
  W(2, 0x21);
  EXPECT_NE(R(2) >> 5, 7);  // no 64-byte FIFO (16550A_FSL64)
  W(2, 0);
  W(3, 0xbf);
  EXPECT_NE(R(2), 0);  // not an EFR chip
  // Not a National Semiconductor part: EXCR1 does not follow MCR bit 4.
  W(3, 0);
  uint8_t m = R(4);
  W(3, 0xe0);
  EXPECT_EQ((R(2) ^ m) & 0x10, 0);
  W(3, 0);
  W(4, m ^ 0x10);
  W(3, 0xe0);
  uint8_t e1 = R(2);
  W(3, 0);
  W(4, m);
  EXPECT_EQ((e1 ^ m) & 0x10, 0);
  // Not a TI16750.
  W(2, 0x21);
  uint8_t i1 = R(2) >> 5;
  W(2, 0x01);
  W(3, 0x80);
  W(2, 0x21);
  uint8_t i2 = R(2) >> 5;
  W(2, 0x01);
  W(3, 0);
  EXPECT_FALSE(i1 == 6 && i2 == 7);
  // Not an XScale: IER bit 6 does not stick.
  W(1, 0x40);
  EXPECT_EQ(R(1) & 0x40, 0);
  W(1, 0);
  // The scratch register keeps what is written (not an 8250).
  W(7, 0xa5);
  EXPECT_EQ(R(7), 0xa5);
  W(7, 0x5a);
  EXPECT_EQ(R(7), 0x5a);
  // Measured FIFO: 256 bytes sent in loop-back at divisor 1 give 16, not 64.
  W(3, 0);
  W(2, 0x07);
  W(4, 0x10);
  W(3, 0x80);
  W(0, 1);
  W(1, 0);
  W(3, 0x03);
  for (unsigned i = 0; i < 256; i++) W(0, static_cast<uint8_t>(i));
  unsigned count = 0;
  while ((R(5) & 0x01) && count < 256) {
    EXPECT_EQ(R(0), count);
    count++;
  }
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(b.serial.output, "");  // loop-back sends nothing out
  W(4, 0);
  // FIFO clear as at start-up; LSR is never 0xFF.
  W(2, 0x01);
  W(2, 0x07);
  W(2, 0x00);
  EXPECT_EQ(R(5), 0x60);
}

TEST_F(Uart16550Test, DivisorLatchAndRegisterAccessWidths) {
  W(3, 0x83);
  W(0, 0x1b);
  W(1, 0x01);
  EXPECT_EQ(R(0), 0x1b);
  EXPECT_EQ(R(1), 0x01);
  W(3, 0x03);
  EXPECT_EQ(R(1), 0);  // IER again
  // The low byte of each word (big-endian: offset + 3) reaches the register.
  uint32_t v;
  ASSERT_EQ(b.bus.read(kUartBase + 0x14 + 3, 1, v), BusResult::ok);
  EXPECT_EQ(v, 0x60u);
  ASSERT_EQ(b.bus.write(kUartBase + 3, 1, 'A'), BusResult::ok);
  W(0, 'B');
  EXPECT_EQ(b.serial.output, "AB");
  EXPECT_EQ(b.bus.read(kUartBase + 0x14, 1, v), BusResult::unmodelled);
  EXPECT_EQ(b.bus.write(kUartBase + 0x14, 4, 0), BusResult::unmodelled);  // LSR is read-only
}

TEST_F(Uart16550Test, TransmitInterruptAtEnableAndAfterEachCharacter) {
  W(2, 0x81);
  b.wr(kMiscEnable, 1u << kMiscUart);
  W(1, 0x02);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  EXPECT_EQ(R(2), 0xc2);
  EXPECT_EQ(R(2), 0xc1);  // reading IIR acknowledged it
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  W(1, 0);
  W(1, 0x02);  // again at every enable: the driver's THRE test sees no quirk
  EXPECT_EQ(R(2), 0xc2);
  W(0, 'x');
  EXPECT_EQ(R(2), 0xc2);
  W(1, 0);
  EXPECT_EQ(R(2), 0xc1);
}

TEST_F(Uart16550Test, ReceiveFifoTriggerAndTimeout) {
  W(2, 0x81);  // FIFO on, trigger 8
  W(1, 0x01);
  b.serial.feed("hello");
  EXPECT_TRUE(b.soc->service_console());
  EXPECT_EQ(R(2), 0xc1);  // below the trigger, just arrived
  EXPECT_TRUE(b.soc->service_console());
  EXPECT_EQ(R(2), 0xcc);  // time-out
  std::string got;
  while (R(5) & 1) got += static_cast<char>(R(0));
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(R(2), 0xc1);
  b.serial.feed("0123456789abcdefXYZ");
  b.soc->service_console();
  EXPECT_EQ(R(2), 0xc4);  // at or above the trigger
  got.clear();
  while (R(5) & 1) got += static_cast<char>(R(0));
  EXPECT_EQ(got, "0123456789abcdef");  // 16 taken, the rest waits in the backend
  b.soc->service_console();
  got.clear();
  while (R(5) & 1) got += static_cast<char>(R(0));
  EXPECT_EQ(got, "XYZ");
  // Without the FIFO the receiver holds one character.
  W(2, 0);
  b.serial.feed("pq");
  b.soc->service_console();
  EXPECT_EQ(R(2), 0x04);
  EXPECT_EQ(R(0), 'p');
  EXPECT_EQ(R(5) & 1, 0);
}

TEST(Ar933xUart, DataRegisterHandshake) {
  SocBench b("ar9331");
  ASSERT_NE(b.soc->ar933x_uart(), nullptr);
  EXPECT_EQ(b.rd(kUartBase), 0x200u);  // transmitter ready, nothing received
  b.wr(kUartBase, 'o' | 0x200);
  b.wr(kUartBase, 'k' | 0x200);
  b.wr(kUartBase, 'z');  // without bit 9 nothing is sent
  EXPECT_EQ(b.serial.output, "ok");
  b.serial.feed("hi");
  b.soc->service_console();
  EXPECT_EQ(b.rd(kUartBase), 0x300u | 'h');
  EXPECT_EQ(b.rd(kUartBase), 0x300u | 'h');  // reading does not take it
  b.wr(kUartBase, 0x100);
  EXPECT_EQ(b.rd(kUartBase), 0x300u | 'i');
  b.wr(kUartBase, 0x100);
  EXPECT_EQ(b.rd(kUartBase), 0x200u);
}

TEST(Ar933xUart, Interrupts) {
  SocBench b("ar9331");
  const uint32_t kCs = kUartBase + 4, kStatus = kUartBase + 0xc, kEnable = kUartBase + 0x10;
  b.wr(kMiscEnable, 1u << kMiscUart);
  b.wr(kCs, 0x2008);  // host interrupt enable, DCE mode
  b.wr(kEnable, 0x001);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  EXPECT_EQ(b.rd(kCs), 0x2008u);
  b.serial.feed("a");
  b.soc->service_console();
  EXPECT_EQ(b.rd(kStatus) & 0x001, 0x001u);
  EXPECT_EQ(b.rd(kCs), 0x3008u);  // host interrupt pending
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  b.wr(kStatus, 0x001);  // acknowledged, but the character is still there
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  b.wr(kUartBase, 0x100);
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  // The transmitter-empty interrupt is there as soon as it is enabled.
  b.wr(kEnable, 0x201);
  EXPECT_TRUE(b.host.line(kCpuLineIp6));
  b.wr(kCs, 0x0008);  // host interrupt enable off: no line, status still pending
  EXPECT_FALSE(b.host.line(kCpuLineIp6));
  EXPECT_EQ(b.rd(kCs), 0x1008u);
}

// The status-read counters that show whether a driver polls: only the
// registers a polling loop reads are counted.
TEST_F(Uart16550Test, CountsLineStatusReadsOnly) {
  const unsigned others[] = {0, 1, 2, 3, 4, 6, 7};
  for (unsigned r : others) (void)R(r);
  EXPECT_EQ(b.soc->uart16550()->status_reads(), 0u);
  for (int i = 0; i < 5; i++) (void)R(5);
  EXPECT_EQ(b.soc->uart16550()->status_reads(), 5u);
}

TEST(Ar933xUart, CountsDataAndStatusReads) {
  SocBench b("ar9331");
  const uint32_t kCs = kUartBase + 4, kClock = kUartBase + 8, kStatus = kUartBase + 0xc,
                 kEnable = kUartBase + 0x10;
  (void)b.rd(kCs);
  (void)b.rd(kClock);
  (void)b.rd(kEnable);
  EXPECT_EQ(b.soc->ar933x_uart()->status_reads(), 0u);
  (void)b.rd(kUartBase);
  (void)b.rd(kStatus);
  EXPECT_EQ(b.soc->ar933x_uart()->status_reads(), 2u);
}

}  // namespace
}  // namespace emu::test

namespace emu::test {
namespace {

// A drained transmitter reads as ready (bit 9 set) after any amount sent:
// the state the driver's tx_empty reports as empty.
TEST(Ar933xUart, DrainedTransmitterReadsReady) {
  SocBench b("ar9331");
  for (int i = 0; i < 100; i++) b.wr(kUartBase, 'x' | 0x200);
  EXPECT_EQ(b.serial.output.size(), 100u);
  EXPECT_EQ(b.rd(kUartBase) & 0x200, 0x200u);
}

// Typed input waits in the backend while the FIFO is full, so a burst
// larger than the FIFO arrives whole when the driver drains at each
// receive interrupt; the divisor and baud generator read back as set.
TEST_F(Uart16550Test, BurstArrivesWholeThroughTheFifo) {
  std::string burst;
  for (int i = 0; i < 4096; i++) burst.push_back(static_cast<char>('!' + i % 90));
  b.serial.feed(burst);
  W(2, 0x81);  // FIFO on, trigger 8
  W(1, 0x01);  // receive interrupt
  b.wr(kMiscEnable, 1u << kMiscUart);
  std::string got;
  for (int round = 0; round < 1000 && got.size() < burst.size(); round++) {
    b.soc->service_console();
    while (R(5) & 1) got.push_back(static_cast<char>(R(0)));
  }
  EXPECT_EQ(got, burst);
  EXPECT_EQ(R(5) & 0x02, 0);  // no overrun
  W(3, 0x83);
  W(0, 0x04);
  W(1, 0x01);
  W(3, 0x03);
  EXPECT_EQ(b.soc->uart16550()->divisor(), 0x104u);
}

TEST(Ar933xUart, BaudGeneratorReadsBack) {
  SocBench b("ar9331");
  b.wr(kUartBase + 8, 78u << 16 | 3976);
  EXPECT_EQ(b.soc->ar933x_uart()->clock(), 78u << 16 | 3976);
}

}  // namespace
}  // namespace emu::test
