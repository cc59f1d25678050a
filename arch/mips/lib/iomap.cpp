// Register accessors. 8- and 16-bit accesses pass their address through the
// SoC's swizzle step first: the AR71xx PCI memory window crosses its byte
// lanes, everything else is wired straight.
#include <veska/iomap.h>
#include <veska/byteorder.h>
#include <mips/io.h>
#include <mips/mach-ath79/pci.h>

namespace {

// Turns device addresses into volatile pointers and performs register, block and port access
// through them. Narrow accesses go through the swizzle helpers; words use the address unchanged.
// Single accessors move the value in processor byte order, so the plain and big-endian names
// behave alike, while the 16- and 32-bit block forms swap the bytes of each element.
uintptr_t swizzle_addr_b(uintptr_t a) { return ath79_pci_swizzle_b(a); }
uintptr_t swizzle_addr_w(uintptr_t a) { return ath79_pci_swizzle_w(a); }

volatile u8 *byte_at(const volatile void *addr) { return (volatile u8 *)swizzle_addr_b((uintptr_t)addr); }
volatile u16 *half_at(const volatile void *addr) { return (volatile u16 *)swizzle_addr_w((uintptr_t)addr); }
// A word covers all four byte lanes, so no address adjustment is needed.
volatile u32 *word_at(const volatile void *addr) { return (volatile u32 *)(uintptr_t)addr; }

}  // namespace

unsigned int ioread8(const volatile void *addr) { return *byte_at(addr); }
unsigned int ioread16(const volatile void *addr) { return *half_at(addr); }
unsigned int ioread16be(const volatile void *addr) { return *half_at(addr); }
unsigned int ioread32(const volatile void *addr) { return *word_at(addr); }
unsigned int ioread32be(const volatile void *addr) { return *word_at(addr); }
void iowrite8(u8 value, volatile void *addr) { *byte_at(addr) = value; }
void iowrite16(u16 value, volatile void *addr) { *half_at(addr) = value; }
void iowrite16be(u16 value, volatile void *addr) { *half_at(addr) = value; }
void iowrite32(u32 value, volatile void *addr) { *word_at(addr) = value; }
void iowrite32be(u32 value, volatile void *addr) { *word_at(addr) = value; }

// The device address stays fixed while the buffer advances, as a FIFO register needs; a zero count
// touches nothing.
void ioread8_rep(const volatile void *addr, void *buffer, unsigned long count) {
  u8 *dst = (u8 *)buffer;
  while (count--) *dst++ = *byte_at(addr);
}

void ioread16_rep(const volatile void *addr, void *buffer, unsigned long count) {
  // The buffer must be halfword-aligned. A register value of 0x1234 is stored as 0x3412.
  u16 *dst = (u16 *)buffer;
  while (count--) *dst++ = __builtin_bswap16(*half_at(addr));
}

void ioread32_rep(const volatile void *addr, void *buffer, unsigned long count) {
  u32 *dst = (u32 *)buffer;
  while (count--) *dst++ = __builtin_bswap32(*word_at(addr));
}

void iowrite8_rep(volatile void *addr, const void *buffer, unsigned long count) {
  const u8 *src = (const u8 *)buffer;
  while (count--) *byte_at(addr) = *src++;
}

void iowrite16_rep(volatile void *addr, const void *buffer, unsigned long count) {
  const u16 *src = (const u16 *)buffer;
  while (count--) *half_at(addr) = __builtin_bswap16(*src++);
}

void iowrite32_rep(volatile void *addr, const void *buffer, unsigned long count) {
  const u32 *src = (const u32 *)buffer;
  while (count--) *word_at(addr) = __builtin_bswap32(*src++);
}

void *ioport_map(unsigned long port, unsigned int) {
  // Port 0xffff is the last one accepted; 0x10000 yields null.
  if (port >= 0x10000) return nullptr;
  return (void *)(uintptr_t)(mips_io_port_base + port);
}

// Nothing to undo: ioport_map only adds the port to a fixed base and creates no mapping.
void ioport_unmap(void *) {}

void pci_iounmap(pci_dev *, void *addr) { __iounmap(addr); }
