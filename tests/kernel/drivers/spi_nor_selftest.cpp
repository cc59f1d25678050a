// The serial NOR scan and operations over hooks that play a chip: the id
// it reports, its status and configuration registers, and a log of the
// commands written. Covers what the emulated chips cannot show: the
// device-tree read choice, quad enabling, each maker's way into 4-byte
// addresses, missing hooks and failing erases.
#include <veska/errno.h>
#include <veska/mtd.h>
#include <veska/of.h>
#include <veska/platform_device.h>
#include <veska/selftest.h>
#include <veska/spi-nor.h>
#include <veska/string.h>

#include "log_search.h"

namespace {

struct fake_chip {
  spi_nor nor;
  u8 id[6];
  u8 sr, cr;
  bool cr_sticks;  // writes of the configuration register take
  int erase_result;
  char log[96];
  int n;
  void note(u8 op) {
    static const char hex[] = "0123456789abcdef";
    if (n + 3 >= (int)sizeof log) return;
    if (n) log[n++] = ' ';
    log[n++] = hex[op >> 4];
    log[n++] = hex[op & 15];
    log[n] = 0;
  }
};

fake_chip *chip_of(spi_nor *nor) { return container_of(nor, fake_chip, nor); }

int fake_read_reg(spi_nor *nor, u8 op, u8 *buf, int len) {
  fake_chip *c = chip_of(nor);
  if (op == SPINOR_OP_RDID) memcpy(buf, c->id, (size_t)len);
  if (op == SPINOR_OP_RDSR) buf[0] = c->sr;
  if (op == SPINOR_OP_RDCR) buf[0] = c->cr;
  if (op == SPINOR_OP_RDFSR) buf[0] = 0x80;
  return 0;
}

int fake_write_reg(spi_nor *nor, u8 op, u8 *buf, int len) {
  fake_chip *c = chip_of(nor);
  c->note(op);
  if (op == SPINOR_OP_WRSR && len >= 1) c->sr = buf[0];
  if (op == SPINOR_OP_WRSR && len >= 2 && c->cr_sticks) c->cr = buf[1];
  return 0;
}

int fake_read(spi_nor *, loff_t, size_t len, size_t *retlen, u8 *buf) {
  memset(buf, 0xff, len);
  *retlen = len;
  return 0;
}
void fake_write(spi_nor *, loff_t, size_t len, size_t *retlen, const u8 *) { *retlen += len; }
int fake_erase(spi_nor *nor, loff_t) {
  chip_of(nor)->note(0xd8);
  return chip_of(nor)->erase_result;
}

device *fake_parent() {
  static platform_device *p;
  if (!p) {
    p = platform_device_alloc("spi-nor-test", -1);
    if (p && platform_device_add(p)) {
      platform_device_put(p);
      p = nullptr;
    }
  }
  return p ? &p->dev : nullptr;
}

void fake_init(fake_chip *c, const u8 *id, size_t idlen) {
  *c = {};
  memcpy(c->id, id, idlen);
  c->cr_sticks = true;
  c->nor.dev = fake_parent();
  c->nor.read_reg = fake_read_reg;
  c->nor.write_reg = fake_write_reg;
  c->nor.read = fake_read;
  c->nor.write = fake_write;
  c->nor.erase = fake_erase;
}

SELFTEST(spi_nor_scan, missing_hooks_and_unknown_ids) {
  fake_chip c;
  fake_init(&c, (const u8 *)"\xc2\x20\x17", 3);
  c.nor.erase = nullptr;
  u64 seq = log_seq_now();
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_NORMAL), -EINVAL);
  EXPECT_EQ(logged_since(seq, "spi-nor: please fill all the necessary fields!"), 1);
  fake_init(&c, (const u8 *)"\x12\x34\x56", 3);
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_NORMAL), -ENOENT);
  EXPECT_EQ(logged_since(seq, "unrecognized JEDEC id bytes: 12, 34, 56"), 1);
  // A name-only row needs no id; an unknown name falls back to the id.
  fake_init(&c, (const u8 *)"\xff\xff\xff", 3);
  EXPECT_EQ(spi_nor_scan(&c.nor, "m25p80-nonjedec", SPI_NOR_NORMAL), 0);
  EXPECT_EQ(c.nor.mtd.size, 1ull << 20);
  fake_init(&c, (const u8 *)"\xef\x40\x14", 3);
  EXPECT_EQ(spi_nor_scan(&c.nor, "no-such-chip", SPI_NOR_NORMAL), 0);
  EXPECT_EQ(c.nor.mtd.size, 1ull << 20);  // s25fl008k
  // The table has its 149 rows. The two shared ids go to their first rows;
  // the later ones only a name reaches, and the id read then replaces them.
  EXPECT_EQ(spi_nor_chip_table_size, 149u);
  fake_init(&c, (const u8 *)"\xef\x40\x14", 3);
  EXPECT_EQ(spi_nor_scan(&c.nor, "w25q80bl", SPI_NOR_NORMAL), 0);
  EXPECT_EQ(logged_since(seq, "found s25fl008k, expected w25q80bl"), 1);
  fake_init(&c, (const u8 *)"\xef\x40\x17", 3);
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_NORMAL), 0);
  EXPECT_EQ(c.nor.mtd.size, 8ull << 20);
  EXPECT_EQ(logged_since(seq, "s25fl064k (8192 Kbytes)"), 1);
}

SELFTEST(spi_nor_scan, read_opcode_from_the_node) {
  static dt_property fast = {.name = "m25p,fast-read", .length = 0, .value = nullptr, .next = nullptr, .attr = {}};
  static device_node with = {}, without = {};
  with.full_name = "/spi/flash@0";
  with.properties = &fast;
  without.full_name = "/spi/flash@1";
  struct {
    device_node *node;
    u8 op, dummy;
  } cases[] = {{nullptr, 0x0b, 8}, {&with, 0x0b, 8}, {&without, 0x03, 0}};
  for (auto &k : cases) {
    fake_chip c;
    fake_init(&c, (const u8 *)"\xc2\x20\x17", 3);
    c.nor.flash_node = k.node;
    EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_NORMAL), 0);
    EXPECT_EQ(c.nor.read_opcode, k.op);
    EXPECT_EQ(c.nor.read_dummy, k.dummy);
    EXPECT_EQ(c.nor.addr_width, 3);
  }
  // A chip without fast read reads plainly wherever it sits.
  fake_chip c;
  fake_init(&c, (const u8 *)"\x00", 1);
  EXPECT_EQ(spi_nor_scan(&c.nor, "mr25h256", SPI_NOR_NORMAL), 0);
  EXPECT_EQ(c.nor.read_opcode, 0x03);
  EXPECT_EQ(c.nor.addr_width, 2);
  EXPECT_EQ(c.nor.mtd.flags, 0x1c00u);
}

SELFTEST(spi_nor_scan, four_byte_addressing_by_maker) {
  struct {
    const char *id;
    const char *cmds;
    u8 read_op, prog_op, erase_op;
  } cases[] = {
      {"\x20\xba\x19", "06 b7 04", 0x0b, 0x02, 0xd8},      // n25q256a: enable, B7, disable
      {"\xef\x40\x19", "b7", 0x0b, 0x02, 0xd8},            // w25q256
      {"\xc2\x20\x19", "06 01 b7", 0x0b, 0x02, 0xd8},      // mx25l25635e: protection off first
      {"\x1c\x70\x19", "17", 0x0b, 0x02, 0xd8},            // en25qh256: the bank register
      {"\x01\x02\x19\x4d\x01", "", 0x0c, 0x12, 0xdc},      // s25fl256s1: 4-byte opcodes
  };
  for (auto &k : cases) {
    fake_chip c;
    fake_init(&c, (const u8 *)k.id, strlen(k.id));
    EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_NORMAL), 0);
    EXPECT_EQ(c.nor.addr_width, 4);
    EXPECT_STREQ(c.log, k.cmds);
    EXPECT_EQ(c.nor.read_opcode, k.read_op);
    EXPECT_EQ(c.nor.program_opcode, k.prog_op);
    EXPECT_EQ(c.nor.erase_opcode, k.erase_op);
  }
}

SELFTEST(spi_nor_scan, quad_enable) {
  // Macronix: status bit 6.
  fake_chip c;
  fake_init(&c, (const u8 *)"\xc2\x20\x1a", 3);  // mx66l51235l, quad allowed
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_QUAD), 0);
  EXPECT_EQ(c.nor.flash_read, SPI_NOR_QUAD);
  EXPECT_EQ(c.nor.read_opcode, 0x6b);
  EXPECT_TRUE(c.sr & 0x40);
  // Spansion: the configuration register through a 2-byte status write.
  fake_init(&c, (const u8 *)"\x01\x02\x19\x4d\x01", 5);
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_QUAD), 0);
  EXPECT_EQ(c.nor.read_opcode, 0x6c);
  EXPECT_EQ(c.cr, 0x02);
  // A configuration register that does not take the bit fails the scan.
  fake_init(&c, (const u8 *)"\x01\x02\x19\x4d\x01", 5);
  c.cr_sticks = false;
  u64 seq = log_seq_now();
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_QUAD), -EINVAL);
  EXPECT_EQ(logged_since(seq, "Spansion Quad bit not set"), 1);
  EXPECT_EQ(logged_since(seq, "Spansion quad-read not enabled"), 1);
  EXPECT_EQ(logged_since(seq, "quad mode not supported"), 1);
  // Dual on a row without dual keeps fast read; quad on a dual-only row too.
  fake_init(&c, (const u8 *)"\xc2\x20\x17", 3);
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_DUAL), 0);
  EXPECT_EQ(c.nor.read_opcode, 0x0b);
  fake_init(&c, (const u8 *)"\x01\x40\x13", 3);  // s25fl204k: dual only
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_QUAD), 0);
  EXPECT_EQ(c.nor.read_opcode, 0x0b);
  EXPECT_EQ(spi_nor_scan(&c.nor, nullptr, SPI_NOR_DUAL), 0);
  EXPECT_EQ(c.nor.read_opcode, 0x3b);
}

SELFTEST(spi_nor_scan, failed_sector_erase_marks_the_request_failed) {
  fake_chip c;
  fake_init(&c, (const u8 *)"\xc2\x20\x17", 3);
  ASSERT_TRUE(spi_nor_scan(&c.nor, nullptr, SPI_NOR_NORMAL) == 0);
  mtd_erase_request req = {};
  req.mtd = &c.nor.mtd;
  req.addr = 0x10000;
  req.len = 0x20000;
  c.erase_result = -EIO;
  c.n = 0;
  c.log[0] = 0;
  EXPECT_EQ(c.nor.mtd.erase(&c.nor.mtd, &req), -EIO);
  EXPECT_EQ(req.state, MTD_ERASE_FAILED);
  EXPECT_STREQ(c.log, "06 d8");  // stopped at the first sector
  c.erase_result = 0;
  c.n = 0;
  c.log[0] = 0;
  req.state = 0;
  EXPECT_EQ(c.nor.mtd.erase(&c.nor.mtd, &req), 0);
  EXPECT_EQ(req.state, MTD_ERASE_DONE);
  EXPECT_STREQ(c.log, "06 d8 06 d8 04");
}

}  // namespace
