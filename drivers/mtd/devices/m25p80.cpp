// The SPI glue of serial NOR flash: each command, address and data buffer
// becomes an SPI message on the chip's controller (or a direct flash read
// when the controller has one), and the scanned chip is registered with its
// partitions.
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mtd.h>
#include <veska/of.h>
#include <veska/spi-nor.h>
#include <veska/spi.h>
#include <veska/string.h>

namespace {

// Carries SPI NOR operations over an SPI controller. m25p_probe fills a spi_nor with the callbacks
// here, lets spi_nor_scan identify the chip through them, and registers the resulting MTD device.
// The callbacks get back to the SPI device through nor->priv and, apart from register reads, build
// opcode and address in one shared command buffer per chip. They therefore must not overlap for
// the same chip.
constexpr unsigned MAX_CMD_SIZE = 6;

struct m25p80_flash {
  spi_device *spi;
  spi_nor nor;
  // Being part of the heap-allocated struct rather than the stack, this can be handed to
  // controllers that use DMA. Six bytes hold an opcode, a four-byte address and one dummy byte.
  u8 command[MAX_CMD_SIZE];
};

int m25p80_read_reg(spi_nor *nor, u8 code, u8 *val, int len) {
  m25p80_flash *flash = (m25p80_flash *)nor->priv;
  int ret = spi_write_then_read(flash->spi, &code, 1, val, (unsigned)len);
  if (ret < 0) dev_err(&flash->spi->dev, "error %d reading %x\n", ret, code);
  return ret;
}

void m25p_addr2cmd(spi_nor *nor, unsigned addr, u8 *cmd) {
  // The address goes out most significant byte first, after the opcode: 0x012345 with addr_width 3
  // gives cmd[1] = 0x01, cmd[2] = 0x23 and cmd[3] = 0x45.
  for (unsigned i = 0; i < nor->addr_width; i++) cmd[1 + i] = (u8)(addr >> (8 * (nor->addr_width - 1 - i)));
}

int m25p_cmdsz(spi_nor *nor) { return 1 + nor->addr_width; }

int m25p80_write_reg(spi_nor *nor, u8 opcode, u8 *buf, int len) {
  m25p80_flash *flash = (m25p80_flash *)nor->priv;
  flash->command[0] = opcode;
  // The opcode takes the first of the six bytes, so callers may pass at most five bytes of data.
  // With len 0, buf is not touched and the opcode goes out alone.
  if (len) memcpy(&flash->command[1], buf, (size_t)len);
  spi_xfer t = {};
  spi_msg m;
  spi_message_init(&m);
  t.tx_buf = flash->command;
  t.len = (unsigned)len + 1;
  spi_message_add_tail(&t, &m);
  return spi_sync(flash->spi, &m);
}

void m25p80_write(spi_nor *nor, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  m25p80_flash *flash = (m25p80_flash *)nor->priv;
  int cmd_sz = m25p_cmdsz(nor);
  // Inside an AAI sequence the chip knows the address already.
  if (nor->program_opcode == SPINOR_OP_AAI_WP && nor->sst_write_second) cmd_sz = 1;
  flash->command[0] = nor->program_opcode;
  // The address bytes are filled in even during an AAI sequence; cmd_sz of 1 then keeps them out
  // of the transfer.
  m25p_addr2cmd(nor, (unsigned)to, flash->command);
  spi_xfer t[2] = {};
  spi_msg m;
  spi_message_init(&m);
  t[0].tx_buf = flash->command;
  t[0].len = (unsigned)cmd_sz;
  spi_message_add_tail(&t[0], &m);
  // The payload goes straight from the caller's buffer as a second transfer of the same message,
  // so the chip stays selected between command and data, as a program command needs.
  t[1].tx_buf = buf;
  t[1].len = (unsigned)len;
  spi_message_add_tail(&t[1], &m);
  (void)spi_sync(flash->spi, &m);
  *retlen += m.actual_length - (unsigned)cmd_sz;
}

// Gives the number of data lines for a read. Opcode and address still go out on one line, so this
// applies to the receive transfer alone; 0 leaves the width at the SPI default.
unsigned m25p80_rx_nbits(spi_nor *nor) {
  switch (nor->flash_read) {
    case SPI_NOR_DUAL:
      return 2;
    case SPI_NOR_QUAD:
      return 4;
    default:
      return 0;
  }
}

int m25p80_read(spi_nor *nor, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  m25p80_flash *flash = (m25p80_flash *)nor->priv;
  // read_dummy counts clock cycles, and on a single line eight of them make one byte, so 8 becomes
  // 1.
  unsigned dummy = nor->read_dummy / 8;
  if (spi_flash_read_supported(flash->spi)) {
    spi_flash_read_msg msg = {};
    msg.buf = buf;
    msg.from = (u64)from;
    msg.len = len;
    msg.read_opcode = nor->read_opcode;
    msg.addr_width = nor->addr_width;
    msg.dummy_bytes = (u8)dummy;
    msg.opcode_nbits = 1;
    msg.addr_nbits = 1;
    msg.data_nbits = (u8)m25p80_rx_nbits(nor);
    // A nonzero result is not passed on: the read is then done again below as an ordinary SPI
    // message.
    int ret = spi_flash_read(flash->spi, &msg);
    if (ret == 0) {
      *retlen = msg.retlen;
      return 0;
    }
  }
  flash->command[0] = nor->read_opcode;
  m25p_addr2cmd(nor, (unsigned)from, flash->command);
  spi_xfer t[2] = {};
  spi_msg m;
  spi_message_init(&m);
  t[0].tx_buf = flash->command;
  // The dummy bytes are sent by lengthening the command: with a three-byte address and one dummy
  // byte, 1 + 3 + 1 = 5 bytes go out. Their content is whatever the buffer holds, as the chip
  // ignores it.
  t[0].len = (unsigned)m25p_cmdsz(nor) + dummy;
  spi_message_add_tail(&t[0], &m);
  t[1].rx_buf = buf;
  // The mask leaves the possible values 0, 2 and 4 as they are.
  t[1].rx_nbits = m25p80_rx_nbits(nor) & 7;
  t[1].len = (unsigned)len;
  spi_message_add_tail(&t[1], &m);
  (void)spi_sync(flash->spi, &m);
  *retlen = m.actual_length - m25p_cmdsz(nor) - dummy;
  return 0;
}

int m25p80_erase(spi_nor *nor, loff_t offset) {
  m25p80_flash *flash = (m25p80_flash *)nor->priv;
  flash->command[0] = nor->erase_opcode;
  m25p_addr2cmd(nor, (unsigned)offset, flash->command);
  spi_xfer t = {};
  spi_msg m;
  spi_message_init(&m);
  t.tx_buf = flash->command;
  t.len = (unsigned)m25p_cmdsz(nor);
  spi_message_add_tail(&t, &m);
  // A failed transfer fails the erase: it must not be reported done.
  return spi_sync(flash->spi, &m) ? -EIO : 0;
}

int m25p_probe(spi_device *spi) {
  // Device-managed memory goes away with the device, so neither the error returns below nor
  // m25p_remove free it.
  m25p80_flash *flash = (m25p80_flash *)devm_kzalloc(&spi->dev, sizeof *flash, GFP_KERNEL);
  if (!flash) return -ENOMEM;
  spi_nor *nor = &flash->nor;
  // The callbacks, priv and flash->spi must be in place before spi_nor_scan, which talks to the
  // chip through them.
  nor->read = m25p80_read;
  nor->write = m25p80_write;
  nor->erase = m25p80_erase;
  nor->write_reg = m25p80_write_reg;
  nor->read_reg = m25p80_read_reg;
  nor->dev = &spi->dev;
  nor->flash_node = spi->dev.of_node;
  nor->priv = flash;
  spi_set_drvdata(spi, flash);
  flash->spi = spi;
  spi_nor_read_mode mode = SPI_NOR_NORMAL;
  // Quad wins when the controller offers both quad and dual receive.
  if (spi->mode & SPI_RX_QUAD)
    mode = SPI_NOR_QUAD;
  else if (spi->mode & SPI_RX_DUAL)
    mode = SPI_NOR_DUAL;
  // Board data is optional, and so are its fields: without a type, the device's modalias is the
  // name given to the scan.
  const spi_flash_board_data *data = (const spi_flash_board_data *)dev_get_platdata(&spi->dev);
  const char *flash_name = spi->modalias;
  if (data && data->name) nor->mtd.name = data->name;
  if (data && data->type) flash_name = data->type;
  // Registration has to wait for the scan, which fills in nor->mtd.
  int ret = spi_nor_scan(nor, flash_name, mode);
  if (ret) return ret;
  mtd_parser_hints ppdata = {.origin = 0, .of_node = spi->dev.of_node};
  return mtd_device_parse_register(&nor->mtd, data ? data->part_probes : nullptr, &ppdata,
                                   data ? data->parts : nullptr, data ? data->nr_parts : 0);
}

int m25p_remove(spi_device *spi) {
  m25p80_flash *flash = (m25p80_flash *)spi_get_drvdata(spi);
  return mtd_device_unregister(&flash->nor.mtd);
}

// The names boards give their flash devices.
constinit const spi_device_id m25p_ids[] = {
    {"s25sl064a", 0},        {"w25x16", 0},           {"m25p10", 0},           {"m25px64", 0},
    {"at25df321a", 0},       {"at25df641", 0},        {"at26df081a", 0},       {"mr25h256", 0},
    {"mx25l4005a", 0},       {"mx25l1606e", 0},       {"mx25l6405d", 0},       {"mx25l12805d", 0},
    {"mx25l25635e", 0},      {"mx66l51235l", 0},      {"n25q064", 0},          {"n25q128a11", 0},
    {"n25q128a13", 0},       {"n25q512a", 0},         {"s25fl256s1", 0},       {"s25fl512s", 0},
    {"s25sl12801", 0},       {"s25fl008k", 0},        {"s25fl064k", 0},        {"sst25vf040b", 0},
    {"sst25vf016b", 0},      {"sst25vf032b", 0},      {"sst25wf040", 0},       {"m25p40", 0},
    {"m25p80", 0},           {"m25p16", 0},           {"m25p32", 0},           {"m25p64", 0},
    {"m25p128", 0},          {"w25x80", 0},           {"w25x32", 0},           {"w25q32", 0},
    {"w25q32dw", 0},         {"w25q80bl", 0},         {"w25q128", 0},          {"w25q256", 0},
    {"m25p05-nonjedec", 0},  {"m25p10-nonjedec", 0},  {"m25p20-nonjedec", 0},  {"m25p40-nonjedec", 0},
    {"m25p80-nonjedec", 0},  {"m25p16-nonjedec", 0},  {"m25p32-nonjedec", 0},  {"m25p64-nonjedec", 0},
    {"m25p128-nonjedec", 0}, {},
};
// There are 49 names plus the empty entry that ends the table, so adding a name means raising this
// number as well.
static_assert(ARRAY_SIZE(m25p_ids) == 50);

// Device-tree nodes bind through this one generic string, while boards that name their chip go
// through m25p_ids.
constinit const of_match_entry m25p_of_table[] = {
    {.name = "", .type = "", .compatible = "jedec,spi-nor", .data = nullptr},
    {},
};

spi_driver m25p80_driver = {
    .id_table = m25p_ids,
    .probe = m25p_probe,
    .remove = m25p_remove,
    .shutdown = nullptr,
    .driver = {.name = "m25p80", .of_match_table = m25p_of_table},
};

int __init m25p80_driver_init() { return spi_register_driver(&m25p80_driver); }

}  // namespace

device_initcall(m25p80_driver_init);
