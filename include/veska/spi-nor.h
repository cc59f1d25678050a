// Serial NOR flash: the chip table, identification by JEDEC id, the choice
// of opcodes, address width and read mode, and the flash operations (read,
// page and AAI program, sector and chip erase, block-protect locking) on
// top of a controller driver's hooks. `lock` is held for the whole of every
// operation, its ready polling included.
#pragma once
#include <veska/mtd.h>
#include <veska/mutex.h>
#include <veska/types.h>

struct device;
struct device_node;

// Chip flags.
constexpr u16 CHIP_F_4K_ERASE = 0x001;
constexpr u16 CHIP_F_NO_ERASE = 0x002;
constexpr u16 CHIP_F_AAI_WRITE = 0x004;
constexpr u16 CHIP_F_SLOW_READ_ONLY = 0x008;
constexpr u16 CHIP_F_4K_ERASE_ALT = 0x010;
constexpr u16 CHIP_F_DUAL_READ = 0x020;
constexpr u16 CHIP_F_QUAD_READ = 0x040;
constexpr u16 CHIP_F_FLAG_STATUS = 0x080;
constexpr u16 CHIP_F_BP_LOCK = 0x100;

struct spi_nor_chip_info {
  const char *name;
  u8 id[6];
  u8 id_len;
  u32 sector_size;
  u16 n_sectors;
  u16 page_size;
  u16 addr_width;
  u16 flags;
};

// Opcodes.
constexpr u8 SPINOR_OP_RDID = 0x9f, SPINOR_OP_RDSR = 0x05, SPINOR_OP_RDFSR = 0x70, SPINOR_OP_RDCR = 0x35;
constexpr u8 SPINOR_OP_WREN = 0x06, SPINOR_OP_WRDI = 0x04, SPINOR_OP_WRSR = 0x01;
constexpr u8 SPINOR_OP_CHIP_ERASE = 0xc7, SPINOR_OP_SE = 0xd8, SPINOR_OP_SE_4B = 0xdc;
constexpr u8 SPINOR_OP_PP = 0x02, SPINOR_OP_PP_4B = 0x12, SPINOR_OP_AAI_WP = 0xad;
constexpr u8 SPINOR_OP_READ = 0x03, SPINOR_OP_READ_4B = 0x13, SPINOR_OP_READ_FAST = 0x0b,
             SPINOR_OP_READ_FAST_4B = 0x0c, SPINOR_OP_READ_DUAL = 0x3b, SPINOR_OP_READ_DUAL_4B = 0x3c,
             SPINOR_OP_READ_QUAD = 0x6b, SPINOR_OP_READ_QUAD_4B = 0x6c;
constexpr u8 SPINOR_OP_EN4B = 0xb7, SPINOR_OP_BRWR = 0x17;

// Status, flag status and configuration bits.
constexpr u8 SR_WIP = 0x01, SR_BP_MASK = 0x1c, SR_QUAD_EN_MX = 0x40, FSR_READY = 0x80, CR_QUAD_EN_SPAN = 0x02;

enum spi_nor_read_mode : int { SPI_NOR_NORMAL = 0, SPI_NOR_FAST = 1, SPI_NOR_DUAL = 2, SPI_NOR_QUAD = 3 };

// The operations passed to prepare and unprepare.
enum spi_nor_ops : int {
  SPI_NOR_OPS_READ = 0,
  SPI_NOR_OPS_WRITE = 1,
  SPI_NOR_OPS_ERASE = 2,
  SPI_NOR_OPS_LOCK = 3,
  SPI_NOR_OPS_UNLOCK = 4,
};

constexpr u32 SNOR_F_USE_FSR = 1u << 0;
constexpr unsigned SPI_NOR_MAX_CMD_SIZE = 8;

struct spi_nor {
  mtd_device mtd;
  mutex lock;
  device *dev;
  device_node *flash_node;
  u32 page_size;
  u8 addr_width;
  u8 erase_opcode;
  u8 read_opcode;
  u8 read_dummy;
  u8 program_opcode;
  spi_nor_read_mode flash_read;
  bool sst_write_second;  // AAI continuation: the next AD goes without an address
  u32 flags;
  u8 cmd_buf[SPI_NOR_MAX_CMD_SIZE];

  int (*prepare)(spi_nor *nor, spi_nor_ops ops);
  void (*unprepare)(spi_nor *nor, spi_nor_ops ops);
  int (*read_reg)(spi_nor *nor, u8 opcode, u8 *buf, int len);
  int (*write_reg)(spi_nor *nor, u8 opcode, u8 *buf, int len);
  int (*read)(spi_nor *nor, loff_t from, size_t len, size_t *retlen, u8 *read_buf);
  void (*write)(spi_nor *nor, loff_t to, size_t len, size_t *retlen, const u8 *write_buf);
  int (*erase)(spi_nor *nor, loff_t offs);
  int (*flash_lock)(spi_nor *nor, loff_t ofs, u64 len);
  int (*flash_unlock)(spi_nor *nor, loff_t ofs, u64 len);
  int (*flash_is_locked)(spi_nor *nor, loff_t ofs, u64 len);
  void *priv;
};

// Board data a board may attach to the flash's SPI device.
struct spi_flash_board_data {
  const char *name;  // MTD name
  const mtd_part_spec *parts;
  int nr_parts;
  const char *type;  // chip name
  const char *const *part_probes;
};

extern const spi_nor_chip_info spi_nor_chip_table[];
extern const unsigned spi_nor_chip_table_size;  // rows, the closing empty one not counted

[[nodiscard]] int spi_nor_scan(spi_nor *nor, const char *name, spi_nor_read_mode mode);
// Ready polling with a timeout in ticks: 0, -ETIMEDOUT or a read error.
[[nodiscard]] int spi_nor_wait_till_ready_with_timeout(spi_nor *nor, unsigned long timeout_jiffies);
