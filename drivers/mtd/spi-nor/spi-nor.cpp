// The serial NOR core: the chip table and identification, the scan that
// fills the MTD view, ready polling, and the read, write, erase and
// block-protect operations over the controller driver's hooks.
#include <veska/spi-nor.h>

#include <veska/device.h>
#include <veska/errno.h>
#include <veska/jiffies.h>
#include <veska/kernel.h>
#include <veska/of.h>
#include <veska/sched.h>
#include <veska/string.h>

// name, id, id length, sector size, sectors, page size, address width, flags
const spi_nor_chip_info spi_nor_chip_table[] = {
    {"at25fs010", {0x1f, 0x66, 0x01}, 3, 32 * 1024, 4, 256, 0, 0x001},
    {"at25fs040", {0x1f, 0x66, 0x04}, 3, 64 * 1024, 8, 256, 0, 0x001},
    {"at25df041a", {0x1f, 0x44, 0x01}, 3, 64 * 1024, 8, 256, 0, 0x001},
    {"at25df321a", {0x1f, 0x47, 0x01}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"at25df641", {0x1f, 0x48, 0x00}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"at26f004", {0x1f, 0x04, 0x00}, 3, 64 * 1024, 8, 256, 0, 0x001},
    {"at26df081a", {0x1f, 0x45, 0x01}, 3, 64 * 1024, 16, 256, 0, 0x001},
    {"at26df161a", {0x1f, 0x46, 0x01}, 3, 64 * 1024, 32, 256, 0, 0x001},
    {"at26df321", {0x1f, 0x47, 0x00}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"at45db081d", {0x1f, 0x25, 0x00}, 3, 64 * 1024, 16, 256, 0, 0x001},
    {"en25f32", {0x1c, 0x31, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"en25p32", {0x1c, 0x20, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x000},
    {"en25q32b", {0x1c, 0x30, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x000},
    {"en25p64", {0x1c, 0x20, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x000},
    {"en25q64", {0x1c, 0x30, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"en25q128", {0x1c, 0x30, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x001},
    {"en25qh128", {0x1c, 0x70, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x000},
    {"en25qh256", {0x1c, 0x70, 0x19}, 3, 64 * 1024, 512, 256, 0, 0x000},
    {"en25s64", {0x1c, 0x38, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"f25l32pa", {0x8c, 0x20, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x101},
    {"f25l32qa", {0x8c, 0x41, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"f25l64qa", {0x8c, 0x41, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"mr25h256", {}, 0, 32 * 1024, 1, 256, 2, 0x00a},
    {"mr25h10", {}, 0, 128 * 1024, 1, 256, 3, 0x00a},
    {"mb85rs1mt", {0x04, 0x7f, 0x27}, 3, 128 * 1024, 1, 256, 0, 0x002},
    {"gd25q32", {0xc8, 0x40, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"gd25q64", {0xc8, 0x40, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"gd25q128", {0xc8, 0x40, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x001},
    {"160s33b", {0x89, 0x89, 0x11}, 3, 64 * 1024, 32, 256, 0, 0x000},
    {"320s33b", {0x89, 0x89, 0x12}, 3, 64 * 1024, 64, 256, 0, 0x000},
    {"640s33b", {0x89, 0x89, 0x13}, 3, 64 * 1024, 128, 256, 0, 0x000},
    {"is25cd512", {0x7f, 0x9d, 0x20}, 3, 32 * 1024, 2, 256, 0, 0x001},
    {"mx25l512e", {0xc2, 0x20, 0x10}, 3, 64 * 1024, 1, 256, 0, 0x001},
    {"mx25l2005a", {0xc2, 0x20, 0x12}, 3, 64 * 1024, 4, 256, 0, 0x001},
    {"mx25l4005a", {0xc2, 0x20, 0x13}, 3, 64 * 1024, 8, 256, 0, 0x001},
    {"mx25l8005", {0xc2, 0x20, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x000},
    {"mx25l1606e", {0xc2, 0x20, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x001},
    {"mx25l3205d", {0xc2, 0x20, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"mx25l3255e", {0xc2, 0x9e, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"mx25l6405d", {0xc2, 0x20, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"mx25u3235f", {0xc2, 0x25, 0x36}, 3, 64 * 1024, 64, 256, 0, 0x000},
    {"mx25u6435f", {0xc2, 0x25, 0x37}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"mx25l12805d", {0xc2, 0x20, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x000},
    {"mx25l12855e", {0xc2, 0x26, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x000},
    {"mx25l25635e", {0xc2, 0x20, 0x19}, 3, 64 * 1024, 512, 256, 0, 0x000},
    {"mx25u25635f", {0xc2, 0x25, 0x39}, 3, 64 * 1024, 512, 256, 0, 0x000},
    {"mx25l25655e", {0xc2, 0x26, 0x19}, 3, 64 * 1024, 512, 256, 0, 0x000},
    {"mx66l51235l", {0xc2, 0x20, 0x1a}, 3, 64 * 1024, 1024, 256, 0, 0x040},
    {"mx66l1g55g", {0xc2, 0x26, 0x1b}, 3, 64 * 1024, 2048, 256, 0, 0x040},
    {"n25q032", {0x20, 0xba, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x040},
    {"n25q032a", {0x20, 0xbb, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x040},
    {"n25q064", {0x20, 0xba, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x041},
    {"n25q064a", {0x20, 0xbb, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x041},
    {"n25q128a11", {0x20, 0xbb, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x040},
    {"n25q128a13", {0x20, 0xba, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x040},
    {"n25q256a", {0x20, 0xba, 0x19}, 3, 64 * 1024, 512, 256, 0, 0x041},
    {"n25q512a", {0x20, 0xbb, 0x20}, 3, 64 * 1024, 1024, 256, 0, 0x0c1},
    {"n25q512ax3", {0x20, 0xba, 0x20}, 3, 64 * 1024, 1024, 256, 0, 0x0c1},
    {"n25q00", {0x20, 0xba, 0x21}, 3, 64 * 1024, 2048, 256, 0, 0x0c1},
    {"pm25lv512", {}, 0, 32 * 1024, 2, 256, 0, 0x010},
    {"pm25lv010", {}, 0, 32 * 1024, 4, 256, 0, 0x010},
    {"pm25lq032", {0x7f, 0x9d, 0x46}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"s25sl032p", {0x01, 0x02, 0x15, 0x4d, 0x00}, 5, 64 * 1024, 64, 256, 0, 0x060},
    {"s25sl064p", {0x01, 0x02, 0x16, 0x4d, 0x00}, 5, 64 * 1024, 128, 256, 0, 0x060},
    {"s25fl256s0", {0x01, 0x02, 0x19, 0x4d, 0x00}, 5, 256 * 1024, 128, 256, 0, 0x000},
    {"s25fl256s1", {0x01, 0x02, 0x19, 0x4d, 0x01}, 5, 64 * 1024, 512, 256, 0, 0x060},
    {"s25fl512s", {0x01, 0x02, 0x20, 0x4d, 0x00}, 5, 256 * 1024, 256, 256, 0, 0x060},
    {"s70fl01gs", {0x01, 0x02, 0x21, 0x4d, 0x00}, 5, 256 * 1024, 256, 256, 0, 0x000},
    {"s25sl12800", {0x01, 0x20, 0x18, 0x03, 0x00}, 5, 256 * 1024, 64, 256, 0, 0x000},
    {"s25sl12801", {0x01, 0x20, 0x18, 0x03, 0x01}, 5, 64 * 1024, 256, 256, 0, 0x000},
    {"s25fl128s", {0x01, 0x20, 0x18, 0x4d, 0x01, 0x80}, 6, 64 * 1024, 256, 256, 0, 0x041},
    {"s25fl129p0", {0x01, 0x20, 0x18, 0x4d, 0x00}, 5, 256 * 1024, 64, 256, 0, 0x060},
    {"s25fl129p1", {0x01, 0x20, 0x18, 0x4d, 0x01}, 5, 64 * 1024, 256, 256, 0, 0x060},
    {"s25sl004a", {0x01, 0x02, 0x12}, 3, 64 * 1024, 8, 256, 0, 0x000},
    {"s25sl008a", {0x01, 0x02, 0x13}, 3, 64 * 1024, 16, 256, 0, 0x000},
    {"s25sl016a", {0x01, 0x02, 0x14}, 3, 64 * 1024, 32, 256, 0, 0x000},
    {"s25sl032a", {0x01, 0x02, 0x15}, 3, 64 * 1024, 64, 256, 0, 0x000},
    {"s25sl064a", {0x01, 0x02, 0x16}, 3, 64 * 1024, 128, 256, 0, 0x000},
    {"s25fl004k", {0xef, 0x40, 0x13}, 3, 64 * 1024, 8, 256, 0, 0x061},
    {"s25fl008k", {0xef, 0x40, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x061},
    {"s25fl016k", {0xef, 0x40, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x061},
    {"s25fl064k", {0xef, 0x40, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"s25fl132k", {0x01, 0x40, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"s25fl164k", {0x01, 0x40, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"s25fl204k", {0x01, 0x40, 0x13}, 3, 64 * 1024, 8, 256, 0, 0x021},
    {"sst25vf040b", {0xbf, 0x25, 0x8d}, 3, 64 * 1024, 8, 256, 0, 0x005},
    {"sst25vf080b", {0xbf, 0x25, 0x8e}, 3, 64 * 1024, 16, 256, 0, 0x005},
    {"sst25vf016b", {0xbf, 0x25, 0x41}, 3, 64 * 1024, 32, 256, 0, 0x005},
    {"sst25vf032b", {0xbf, 0x25, 0x4a}, 3, 64 * 1024, 64, 256, 0, 0x005},
    {"sst25vf064c", {0xbf, 0x25, 0x4b}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"sst25wf512", {0xbf, 0x25, 0x01}, 3, 64 * 1024, 1, 256, 0, 0x005},
    {"sst25wf010", {0xbf, 0x25, 0x02}, 3, 64 * 1024, 2, 256, 0, 0x005},
    {"sst25wf020", {0xbf, 0x25, 0x03}, 3, 64 * 1024, 4, 256, 0, 0x005},
    {"sst25wf020a", {0x62, 0x16, 0x12}, 3, 64 * 1024, 4, 256, 0, 0x001},
    {"sst25wf040b", {0x62, 0x16, 0x13}, 3, 64 * 1024, 8, 256, 0, 0x001},
    {"sst25wf040", {0xbf, 0x25, 0x04}, 3, 64 * 1024, 8, 256, 0, 0x005},
    {"sst25wf080", {0xbf, 0x25, 0x05}, 3, 64 * 1024, 16, 256, 0, 0x005},
    {"m25p05", {0x20, 0x20, 0x10}, 3, 32 * 1024, 2, 256, 0, 0x000},
    {"m25p10", {0x20, 0x20, 0x11}, 3, 32 * 1024, 4, 256, 0, 0x000},
    {"m25p20", {0x20, 0x20, 0x12}, 3, 64 * 1024, 4, 256, 0, 0x000},
    {"m25p40", {0x20, 0x20, 0x13}, 3, 64 * 1024, 8, 256, 0, 0x000},
    {"m25p80", {0x20, 0x20, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x000},
    {"m25p16", {0x20, 0x20, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x000},
    {"m25p32", {0x20, 0x20, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x000},
    {"m25p64", {0x20, 0x20, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x000},
    {"m25p128", {0x20, 0x20, 0x18}, 3, 256 * 1024, 64, 256, 0, 0x000},
    {"m25p05-nonjedec", {}, 0, 32 * 1024, 2, 256, 0, 0x000},
    {"m25p10-nonjedec", {}, 0, 32 * 1024, 4, 256, 0, 0x000},
    {"m25p20-nonjedec", {}, 0, 64 * 1024, 4, 256, 0, 0x000},
    {"m25p40-nonjedec", {}, 0, 64 * 1024, 8, 256, 0, 0x000},
    {"m25p80-nonjedec", {}, 0, 64 * 1024, 16, 256, 0, 0x000},
    {"m25p16-nonjedec", {}, 0, 64 * 1024, 32, 256, 0, 0x000},
    {"m25p32-nonjedec", {}, 0, 64 * 1024, 64, 256, 0, 0x000},
    {"m25p64-nonjedec", {}, 0, 64 * 1024, 128, 256, 0, 0x000},
    {"m25p128-nonjedec", {}, 0, 256 * 1024, 64, 256, 0, 0x000},
    {"m45pe10", {0x20, 0x40, 0x11}, 3, 64 * 1024, 2, 256, 0, 0x000},
    {"m45pe80", {0x20, 0x40, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x000},
    {"m45pe16", {0x20, 0x40, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x000},
    {"m25pe20", {0x20, 0x80, 0x12}, 3, 64 * 1024, 4, 256, 0, 0x000},
    {"m25pe80", {0x20, 0x80, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x000},
    {"m25pe16", {0x20, 0x80, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x001},
    {"m25px16", {0x20, 0x71, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x001},
    {"m25px32", {0x20, 0x71, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"m25px32-s0", {0x20, 0x73, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"m25px32-s1", {0x20, 0x63, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"m25px64", {0x20, 0x71, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x000},
    {"m25px80", {0x20, 0x71, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x000},
    {"w25x05", {0xef, 0x30, 0x10}, 3, 64 * 1024, 1, 256, 0, 0x001},
    {"w25x10", {0xef, 0x30, 0x11}, 3, 64 * 1024, 2, 256, 0, 0x001},
    {"w25x20", {0xef, 0x30, 0x12}, 3, 64 * 1024, 4, 256, 0, 0x001},
    {"w25x40", {0xef, 0x30, 0x13}, 3, 64 * 1024, 8, 256, 0, 0x001},
    {"w25x80", {0xef, 0x30, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x001},
    {"w25x16", {0xef, 0x30, 0x15}, 3, 64 * 1024, 32, 256, 0, 0x001},
    {"w25x32", {0xef, 0x30, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"w25q32", {0xef, 0x40, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x001},
    {"w25q32dw", {0xef, 0x60, 0x16}, 3, 64 * 1024, 64, 256, 0, 0x061},
    {"w25x64", {0xef, 0x30, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"w25q64", {0xef, 0x40, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x001},
    {"w25q64dw", {0xef, 0x60, 0x17}, 3, 64 * 1024, 128, 256, 0, 0x061},
    {"w25q128fw", {0xef, 0x60, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x061},
    {"w25q80", {0xef, 0x50, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x001},
    {"w25q80bl", {0xef, 0x40, 0x14}, 3, 64 * 1024, 16, 256, 0, 0x001},
    {"w25q128", {0xef, 0x40, 0x18}, 3, 64 * 1024, 256, 256, 0, 0x001},
    {"w25q256", {0xef, 0x40, 0x19}, 3, 64 * 1024, 512, 256, 0, 0x001},
    {"cat25c11", {}, 0, 16, 8, 16, 1, 0x00a},
    {"cat25c03", {}, 0, 32, 8, 16, 2, 0x00a},
    {"cat25c09", {}, 0, 128, 8, 32, 2, 0x00a},
    {"cat25c17", {}, 0, 256, 8, 32, 2, 0x00a},
    {"cat25128", {}, 0, 2 * 1024, 8, 64, 2, 0x00a},
    {},
};
// The empty last entry is left out of the count, so the lookup loops do not reach its missing
// name. Adding a chip means raising the number asserted below.
const unsigned spi_nor_chip_table_size = ARRAY_SIZE(spi_nor_chip_table) - 1;
static_assert(ARRAY_SIZE(spi_nor_chip_table) - 1 == 149);

namespace {

constexpr unsigned long DEFAULT_READY_WAIT_JIFFIES = 40ul * HZ;
constexpr unsigned long CHIP_ERASE_2MB_READY_WAIT_JIFFIES = 40ul * HZ;

// The cast comes before the multiplication so that the product is computed in 64 bits.
u64 chip_size(const spi_nor_chip_info *info) { return (u64)info->sector_size * info->n_sectors; }
// Entries without an id yield 0 here, which matches no vendor case and so takes the default
// branches of the vendor switches.
u8 jedec_mfr(const spi_nor_chip_info *info) { return info->id[0]; }

// Returns the register as 0 to 255 or a negative error, so callers must test the sign before they
// look at bits. The FSR and CR readers below follow the same rule.
int read_sr(spi_nor *nor) {
  u8 val;
  int ret = nor->read_reg(nor, SPINOR_OP_RDSR, &val, 1);
  if (ret < 0) {
    dev_err(nor->dev, "error %d reading SR\n", ret);
    return ret;
  }
  return val;
}

int read_fsr(spi_nor *nor) {
  u8 val;
  int ret = nor->read_reg(nor, SPINOR_OP_RDFSR, &val, 1);
  if (ret < 0) {
    dev_err(nor->dev, "error %d reading FSR\n", ret);
    return ret;
  }
  return val;
}

int read_cr(spi_nor *nor) {
  u8 val;
  int ret = nor->read_reg(nor, SPINOR_OP_RDCR, &val, 1);
  if (ret < 0) {
    dev_err(nor->dev, "error %d reading CR\n", ret);
    return ret;
  }
  return val;
}

int write_enable(spi_nor *nor) { return nor->write_reg(nor, SPINOR_OP_WREN, nullptr, 0); }
int write_disable(spi_nor *nor) { return nor->write_reg(nor, SPINOR_OP_WRDI, nullptr, 0); }

// cmd_buf is shared by the register writes of this chip. Callers either hold nor->lock through
// nor_op or run inside spi_nor_scan. The chip accepts the write only after a write enable, which
// the caller must send.
int write_sr(spi_nor *nor, u8 val) {
  nor->cmd_buf[0] = val;
  return nor->write_reg(nor, SPINOR_OP_WRSR, nor->cmd_buf, 1);
}

// Valid once spi_nor_scan has stored the chip in mtd->priv.
spi_nor *mtd_to_spi_nor(mtd_device *mtd) { return (spi_nor *)mtd->priv; }

// 1 ready, 0 busy, negative an error.
int spi_nor_ready(spi_nor *nor) {
  int sr = read_sr(nor);
  if (sr < 0) return sr;
  int ready = !(sr & SR_WIP);
  // Chips with a flag status register must show ready in both registers; the write-in-progress bit
  // alone is not enough for them.
  if (nor->flags & SNOR_F_USE_FSR) {
    int fsr = read_fsr(nor);
    if (fsr < 0) return fsr;
    ready = ready && (fsr & FSR_READY);
  }
  return ready;
}

int spi_nor_wait_till_ready(spi_nor *nor) {
  return spi_nor_wait_till_ready_with_timeout(nor, DEFAULT_READY_WAIT_JIFFIES);
}

// Every operation: the lock, then the controller's preparation.
struct [[nodiscard]] nor_op {
  spi_nor *nor;
  spi_nor_ops ops;
  // Zero means the lock is held and the controller prepared. Otherwise the constructor has already
  // given the lock back, and the user of the object must return this value without touching the
  // chip.
  int ret = 0;
  nor_op(spi_nor *n, spi_nor_ops o) : nor(n), ops(o) {
    mutex_lock(&nor->lock);
    if (nor->prepare) {
      ret = nor->prepare(nor, ops);
      if (ret) {
        dev_err(nor->dev, "failed in the preparation.\n");
        mutex_unlock(&nor->lock);
      }
    }
  }
  ~nor_op() {
    // After a failed preparation there is neither a lock to release nor a preparation to undo.
    if (ret) return;
    if (nor->unprepare) nor->unprepare(nor, ops);
    mutex_unlock(&nor->lock);
  }
  // A copy would unprepare and unlock a second time when destroyed.
  nor_op(const nor_op &) = delete;
  nor_op &operator=(const nor_op &) = delete;
};

int erase_chip(spi_nor *nor) { return nor->write_reg(nor, SPINOR_OP_CHIP_ERASE, nullptr, 0); }

// Erases either the whole chip with one command or one block at a time, polling after each
// command. The request's state is set on success and on failures after the lock is taken, but the
// callback runs only on success.
int spi_nor_erase(mtd_device *mtd, mtd_erase_request *instr) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  u32 addr = (u32)instr->addr;
  u32 len = (u32)instr->len;
  // Rejected before the lock is taken, with instr->state left as it was.
  if (len % mtd->erasesize) return -EINVAL;
  int ret;
  {
    // This inner scope ends before the callback, so the callback runs with the lock released. The
    // jumps to erase_err leave the scope as well and release it the same way.
    nor_op op(nor, SPI_NOR_OPS_ERASE);
    if (op.ret) return op.ret;
    if (len == mtd->size) {
      (void)write_enable(nor);
      if (erase_chip(nor)) {
        ret = -EIO;
        goto erase_err;
      }
      // Allows 40 seconds for each 2 MiB: a 16 MiB chip gets 8 * 40 = 320 seconds. A 512 KiB chip
      // divides to 0, and the next line raises that to the 40-second minimum.
      unsigned long timeout = CHIP_ERASE_2MB_READY_WAIT_JIFFIES * (unsigned long)(mtd->size / (2u << 20));
      if (timeout < DEFAULT_READY_WAIT_JIFFIES) timeout = DEFAULT_READY_WAIT_JIFFIES;
      ret = spi_nor_wait_till_ready_with_timeout(nor, timeout);
      if (ret) goto erase_err;
    } else {
      // Write enable is sent again for each block because the chip drops it once an erase
      // completes. An error stops the loop with the earlier blocks already erased.
      while (len) {
        (void)write_enable(nor);
        if (nor->erase(nor, addr)) {
          ret = -EIO;
          goto erase_err;
        }
        addr += mtd->erasesize;
        len -= mtd->erasesize;
        ret = spi_nor_wait_till_ready(nor);
        if (ret) goto erase_err;
      }
    }
    (void)write_disable(nor);
  }
  instr->state = MTD_ERASE_DONE;
  mtd_erase_callback(instr);
  return 0;
erase_err:
  instr->state = MTD_ERASE_FAILED;
  return ret;
}

// --- block protection ------------------------------------------------------------

void stm_get_locked_range(spi_nor *nor, u8 sr, loff_t *ofs, u64 *len) {
  u64 size = nor->mtd.size;
  // The three protect bits choose a power-of-two share at the top of the chip: 7 covers everything
  // and each step down halves it. On 16 MiB, the value 5 gives 16 >> 2 = 4 MiB, starting at
  // 0xc00000.
  int bp = (sr & SR_BP_MASK) >> 2;
  if (!bp) {
    *ofs = 0;
    *len = 0;
    return;
  }
  *len = size >> (7 - bp);
  *ofs = (loff_t)(size - *len);
}

// True only when the whole range lies inside the protected area; a partly covered range counts as
// not locked.
bool stm_is_locked_sr(spi_nor *nor, loff_t ofs, u64 len, u8 sr) {
  loff_t lock_offs;
  u64 lock_len;
  stm_get_locked_range(nor, sr, &lock_offs, &lock_len);
  return (u64)ofs + len <= (u64)lock_offs + lock_len && ofs >= lock_offs;
}

// Position of the highest set bit, or -1 for 0. stm_lock relies on the -1: an empty range makes
// the computed level negative and is refused.
int ilog2_floor(u64 v) {
  int r = -1;
  while (v) {
    v >>= 1;
    r++;
  }
  return r;
}
// Equal to the floor for powers of two, one more otherwise: 8 gives 3, 9 gives 4.
int ilog2_ceil(u64 v) {
  int f = ilog2_floor(v);
  return (v & (v - 1)) ? f + 1 : f;
}

// Protects a range by raising the level in the status register. The new area is never larger than
// the requested range joined with what is already locked above it; sizes that are no power of two
// are rounded down.
int stm_lock(spi_nor *nor, loff_t ofs, u64 len) {
  int status_old = read_sr(nor);
  if (status_old < 0) return status_old;
  u64 size = nor->mtd.size;
  // Only a range reaching the top can be protected.
  if ((u64)ofs + len != size) {
    // A range ending lower is accepted if everything above it is locked already, and is then
    // extended to the top. On 16 MiB with the top 4 MiB locked, a request for 0x800000 to 0xc00000
    // becomes one for the top 8 MiB.
    if (!stm_is_locked_sr(nor, ofs + (loff_t)len, size - ((u64)ofs + len), (u8)status_old)) return -EINVAL;
    len = size - (u64)ofs;
  }
  // On 16 MiB, the top 4 MiB give 24 - 22 = 2 and level 5. A request for 3 MiB gives 24 - 21 = 3
  // and level 4, so 2 MiB are locked.
  int pow = ilog2_floor(size) - ilog2_floor(len);
  int val = 7 - pow;
  if (val < 1 || val > 7) return -EINVAL;
  // The level may only rise, since an equal or lower one would change nothing or unlock other
  // blocks. Locking the same range twice therefore returns -EINVAL the second time.
  if (val <= ((status_old & SR_BP_MASK) >> 2)) return -EINVAL;
  // Just the protect bits change; the remaining status bits are written back as they were read.
  u8 status_new = (u8)((status_old & ~SR_BP_MASK) | (val << 2));
  (void)write_enable(nor);
  return write_sr(nor, status_new);
}

// Lowers the protection level so that the part above the range stays locked. The kept part is
// rounded up to a power of two, so some of the requested range may remain protected.
int stm_unlock(spi_nor *nor, loff_t ofs, u64 len) {
  int status_old = read_sr(nor);
  if (status_old < 0) return status_old;
  u64 size = nor->mtd.size;
  // Unlocking would free more than asked when the block below stays covered.
  if (ofs >= (loff_t)nor->mtd.erasesize &&
      stm_is_locked_sr(nor, ofs - (loff_t)nor->mtd.erasesize, nor->mtd.erasesize, (u8)status_old))
    return -EINVAL;
  int val;
  if ((u64)ofs + len == size) {
    // Nothing above the range needs to stay locked, so protection is removed entirely. This case
    // is split off because the logarithm below needs a non-zero remainder.
    val = 0;
  } else {
    // From a fully locked 16 MiB chip, freeing the lowest 8 MiB leaves 8 MiB: 24 - 23 = 1 and
    // level 6. Freeing the lowest 10 MiB leaves 6 MiB, whose logarithm rounds up to 23, so the top
    // 8 MiB stay locked.
    int pow = ilog2_floor(size) - ilog2_ceil(size - ((u64)ofs + len));
    if (pow > 7) return -EINVAL;
    val = 7 - pow;
  }
  // The level may only fall, the mirror of the rule in stm_lock; on an unprotected chip this
  // returns -EINVAL.
  if (val >= ((status_old & SR_BP_MASK) >> 2)) return -EINVAL;
  u8 status_new = (u8)((status_old & ~SR_BP_MASK) | (val << 2));
  (void)write_enable(nor);
  return write_sr(nor, status_new);
}

// Gives 1, 0 or a negative error from the register read.
int stm_is_locked(spi_nor *nor, loff_t ofs, u64 len) {
  int status = read_sr(nor);
  if (status < 0) return status;
  return stm_is_locked_sr(nor, ofs, len, (u8)status);
}

// Takes the lock and prepares the controller, then calls the chip's hook; the stm_ functions rely
// on this and take no lock themselves.
int spi_nor_lock(mtd_device *mtd, loff_t ofs, u64 len) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  nor_op op(nor, SPI_NOR_OPS_LOCK);
  if (op.ret) return op.ret;
  return nor->flash_lock(nor, ofs, len);
}

int spi_nor_unlock(mtd_device *mtd, loff_t ofs, u64 len) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  nor_op op(nor, SPI_NOR_OPS_UNLOCK);
  if (op.ret) return op.ret;
  return nor->flash_unlock(nor, ofs, len);
}

int spi_nor_is_locked(mtd_device *mtd, loff_t ofs, u64 len) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  nor_op op(nor, SPI_NOR_OPS_UNLOCK);
  if (op.ret) return op.ret;
  return nor->flash_is_locked(nor, ofs, len);
}

// --- identification and data --------------------------------------------------------

const spi_nor_chip_info *spi_nor_read_id(spi_nor *nor) {
  u8 id[6];
  int tmp = nor->read_reg(nor, SPINOR_OP_RDID, id, 6);
  if (tmp < 0) {
    return (const spi_nor_chip_info *)ERR_PTR(tmp);
  }
  // The first match wins, so entries with longer ids must stand before shorter ones that share
  // their beginning. "s25sl032p" with five bytes comes before "s25sl032a", whose three bytes are
  // the same; reversed, the longer entry would never be found. Entries without an id are skipped,
  // as comparing zero bytes would match anything.
  for (unsigned i = 0; i < spi_nor_chip_table_size; i++) {
    const spi_nor_chip_info *info = &spi_nor_chip_table[i];
    if (info->id_len && !memcmp(info->id, id, info->id_len)) return info;
  }
  dev_err(nor->dev, "unrecognized JEDEC id bytes: %02x, %2x, %2x\n", id[0], id[1], id[2]);
  // Failure is an encoded error pointer, while the lookup by name returns null, which is why the
  // scan tests for both.
  return (const spi_nor_chip_info *)ERR_PTR(-ENODEV);
}

const spi_nor_chip_info *spi_nor_match_id(const char *name) {
  for (unsigned i = 0; i < spi_nor_chip_table_size; i++)
    if (!strcmp(name, spi_nor_chip_table[i].name)) return &spi_nor_chip_table[i];
  return nullptr;
}

int spi_nor_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  nor_op op(nor, SPI_NOR_OPS_READ);
  if (op.ret) return op.ret;
  return nor->read(nor, from, len, retlen, buf);
}

// Writes by auto address increment, two bytes per command, which needs an even start. A leading
// odd byte and a trailing single byte are sent as ordinary byte programs. Writing 4 bytes at 0x101
// sends one byte to 0x101, a pair to 0x102 and one byte to 0x104.
int sst_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  nor_op op(nor, SPI_NOR_OPS_WRITE);
  if (op.ret) return op.ret;
  (void)write_enable(nor);
  // Tells the write hook whether a pair continues a running sequence. It must be false for the
  // first pair and true for those after it.
  nor->sst_write_second = false;
  size_t actual = to % 2;
  int ret;
  if (actual) {
    nor->program_opcode = SPINOR_OP_PP;
    nor->write(nor, to, 1, retlen, buf);
    ret = spi_nor_wait_till_ready(nor);
    if (ret) return ret;
    // The byte program ended write enable; the AAI sequence needs it again.
    if (actual + 1 < len) (void)write_enable(nor);
  }
  to += (loff_t)actual;
  // The condition is written as a sum because len - 1 would wrap for a zero len.
  for (; actual + 1 < len; actual += 2) {
    nor->program_opcode = SPINOR_OP_AAI_WP;
    nor->write(nor, to, 2, retlen, buf + actual);
    ret = spi_nor_wait_till_ready(nor);
    if (ret) return ret;
    to += 2;
    nor->sst_write_second = true;
  }
  nor->sst_write_second = false;
  (void)write_disable(nor);
  // Write disable ends the auto-increment sequence; the chip must be out of it before the trailing
  // byte can go out as a normal program command.
  ret = spi_nor_wait_till_ready(nor);
  if (ret) return ret;
  if (actual != len) {
    (void)write_enable(nor);
    nor->program_opcode = SPINOR_OP_PP;
    nor->write(nor, to, 1, retlen, buf + actual);
    ret = spi_nor_wait_till_ready(nor);
    if (ret) return ret;
    (void)write_disable(nor);
  }
  return 0;
}

// Splits the data at page boundaries, because a page program that runs past the end of its page
// wraps to the start of the same page.
int spi_nor_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf) {
  spi_nor *nor = mtd_to_spi_nor(mtd);
  nor_op op(nor, SPI_NOR_OPS_WRITE);
  if (op.ret) return op.ret;
  (void)write_enable(nor);
  // The mask gives the offset within the page only for power-of-two page sizes.
  u32 page_offset = (u32)to & (nor->page_size - 1);
  if (page_offset + len <= nor->page_size) {
    nor->write(nor, to, len, retlen, buf);
  } else {
    // page_size is the length of the current piece, not the chip's page. Writing 0x230 bytes at
    // 0x1f0 with 256-byte pages sends 0x10, 0x100, 0x100 and 0x20 bytes, and all pieces but the
    // first begin on a page boundary.
    u32 page_size = nor->page_size - page_offset;
    nor->write(nor, to, page_size, retlen, buf);
    for (u32 i = page_size; i < len; i += page_size) {
      page_size = (u32)(len - i);
      if (page_size > nor->page_size) page_size = nor->page_size;
      // The previous page must be finished before the next write enable, since a busy chip ignores
      // it. The last piece is waited for at the end of the function.
      int ret = spi_nor_wait_till_ready(nor);
      if (ret) return ret;
      (void)write_enable(nor);
      nor->write(nor, to + i, page_size, retlen, buf + i);
    }
  }
  return spi_nor_wait_till_ready(nor);
}

// Sets the quad bit while keeping the other status bits, then reads the register back, because the
// results of the write itself are ignored.
int macronix_quad_enable(spi_nor *nor) {
  int val = read_sr(nor);
  if (val < 0) return val;
  (void)write_enable(nor);
  (void)write_sr(nor, (u8)(val | SR_QUAD_EN_MX));
  // The positive 1 is still a failure; set_quad_mode turns any non-zero result into -EINVAL.
  if (spi_nor_wait_till_ready(nor)) return 1;
  int ret = read_sr(nor);
  if (!(ret > 0 && (ret & SR_QUAD_EN_MX))) {
    dev_err(nor->dev, "Macronix Quad bit not set\n");
    return -EINVAL;
  }
  return 0;
}

// One two-byte write covers the status register first and the configuration register second, so
// the status register is set to 0 along with enabling quad mode. The configuration register is
// read back as proof.
int spansion_quad_enable(spi_nor *nor) {
  (void)write_enable(nor);
  nor->cmd_buf[0] = 0;
  nor->cmd_buf[1] = CR_QUAD_EN_SPAN;
  if (nor->write_reg(nor, SPINOR_OP_WRSR, nor->cmd_buf, 2) < 0) {
    dev_err(nor->dev, "error while writing configuration register\n");
    return -EINVAL;
  }
  int ret = read_cr(nor);
  if (!(ret > 0 && (ret & CR_QUAD_EN_SPAN))) {
    dev_err(nor->dev, "Spansion Quad bit not set\n");
    return -EINVAL;
  }
  return 0;
}

// Picks the enabling sequence by the first id byte. Vendors without a case of their own use the
// configuration-register method.
int set_quad_mode(spi_nor *nor, const spi_nor_chip_info *info) {
  switch (jedec_mfr(info)) {
    case 0xc2: {
      int status = macronix_quad_enable(nor);
      if (status) {
        dev_err(nor->dev, "Macronix quad-read not enabled\n");
        return -EINVAL;
      }
      return status;
    }
    case 0x20:
      // No register is touched for this vendor; the scan goes on with the quad read opcode alone.
      return 0;
    default: {
      int status = spansion_quad_enable(nor);
      if (status) {
        dev_err(nor->dev, "Spansion quad-read not enabled\n");
        return -EINVAL;
      }
      return status;
    }
  }
}

// Switches the chip to 4-byte addresses, by a command for three vendors and by a register write
// for the others. Results are ignored, so a failure here is not reported to the scan.
void set_4byte(spi_nor *nor, const spi_nor_chip_info *info) {
  switch (jedec_mfr(info)) {
    case 0xc2:
    case 0xef:
      (void)nor->write_reg(nor, SPINOR_OP_EN4B, nullptr, 0);
      break;
    // Here the mode command needs write enable before it, and write disable clears it again
    // afterwards.
    case 0x20:
      (void)write_enable(nor);
      (void)nor->write_reg(nor, SPINOR_OP_EN4B, nullptr, 0);
      (void)write_disable(nor);
      break;
    default:
      nor->cmd_buf[0] = 0x80;
      (void)nor->write_reg(nor, SPINOR_OP_BRWR, nor->cmd_buf, 1);
      break;
  }
}

}  // namespace

// Polls until the chip is ready, a register read fails or the time runs out. It yields between
// polls, so callers must be able to sleep.
int spi_nor_wait_till_ready_with_timeout(spi_nor *nor, unsigned long timeout_jiffies) {
  unsigned long deadline = jiffies + timeout_jiffies;
  bool timeout = false;
  while (!timeout) {
    // The deadline is checked before the poll, which leaves one last look at the chip after it has
    // passed. A caller that was scheduled away for long does not report a timeout for a chip that
    // finished meanwhile.
    if (time_after_eq(jiffies, deadline)) timeout = true;
    int ret = spi_nor_ready(nor);
    if (ret < 0) return ret;
    if (ret) return 0;
    cond_resched();
  }
  dev_err(nor->dev, "flash operation timed out\n");
  return -ETIMEDOUT;
}

// Identifies the chip, then fills the MTD fields, read mode, opcodes and address width in that
// order. The caller must have set dev and the five mandatory hooks; prepare and unprepare may stay
// null. The order matters, as the address width depends on the size and may replace opcodes chosen
// just before.
int spi_nor_scan(spi_nor *nor, const char *name, spi_nor_read_mode mode) {
  device *dev = nor->dev;
  mtd_device *mtd = &nor->mtd;
  if (!dev || !nor->read || !nor->write || !nor->read_reg || !nor->write_reg || !nor->erase) {
    printk(KERN_ERR "spi-nor: please fill all the necessary fields!\n");
    return -EINVAL;
  }
  const spi_nor_chip_info *info = name ? spi_nor_match_id(name) : nullptr;
  // A missing or unknown name falls back to the id read from the chip. Any failure of that read is
  // reported as -ENOENT.
  if (!info) info = spi_nor_read_id(nor);
  if (IS_ERR_OR_NULL(info)) return -ENOENT;
  // A name with a known id is checked against the chip, and the chip wins: a mismatch only warns
  // and continues with the detected entry. Names without an id cannot be checked and are taken as
  // given.
  if (name && info->id_len) {
    const spi_nor_chip_info *jinfo = spi_nor_read_id(nor);
    if (IS_ERR(jinfo)) return (int)PTR_ERR(jinfo);
    if (jinfo != info) {
      dev_warn(dev, "found %s, expected %s\n", jinfo->name, info->name);
      info = jinfo;
    }
  }
  mutex_init(&nor->lock);
  u8 mfr = jedec_mfr(info);
  // These chips may power up with their protect bits set, which would make erases and writes fail,
  // so the whole status register is cleared. Protection left from an earlier run is lost on them.
  if (mfr == 0x1f || mfr == 0x89 || mfr == 0xc2 || mfr == 0xbf || (info->flags & CHIP_F_BP_LOCK)) {
    (void)write_enable(nor);
    (void)write_sr(nor, 0);
  }
  if (!mtd->name) mtd->name = dev_name(dev);
  mtd->priv = nor;
  mtd->type = MTD_NORFLASH;
  mtd->writesize = 1;
  mtd->flags = MTD_CAP_NORFLASH;
  mtd->size = chip_size(info);
  mtd->erase = spi_nor_erase;
  mtd->read = spi_nor_read;
  if (mfr == 0x20 || (info->flags & CHIP_F_BP_LOCK)) {
    nor->flash_lock = stm_lock;
    nor->flash_unlock = stm_unlock;
    nor->flash_is_locked = stm_is_locked;
  }
  // The MTD operations appear only when all three hooks exist, so the wrappers can call them
  // without a null test. Hooks set before the scan count as well.
  if (nor->flash_lock && nor->flash_unlock && nor->flash_is_locked) {
    mtd->lock = spi_nor_lock;
    mtd->unlock = spi_nor_unlock;
    mtd->is_locked = spi_nor_is_locked;
  }
  mtd->write = (info->flags & CHIP_F_AAI_WRITE) ? sst_write : spi_nor_write;
  // Must be set before the first wait that needs it, as spi_nor_ready looks at this flag on each
  // poll.
  if (info->flags & CHIP_F_FLAG_STATUS) nor->flags |= SNOR_F_USE_FSR;
  nor->erase_opcode = SPINOR_OP_SE;
  mtd->erasesize = info->sector_size;
  if (info->flags & CHIP_F_NO_ERASE) mtd->flags |= MTD_FLAG_NO_ERASE;
  mtd->dev.parent = dev;
  nor->page_size = info->page_size;
  mtd->writebufsize = nor->page_size;

  device_node *np = nor->flash_node;
  // Without a device tree node fast read is the default; with one, it has to be asked for by the
  // property. The slow-read flag of the chip overrides both.
  nor->flash_read = (!np || of_property_read_bool(np, "m25p,fast-read")) ? SPI_NOR_FAST : SPI_NOR_NORMAL;
  if (info->flags & CHIP_F_SLOW_READ_ONLY) nor->flash_read = SPI_NOR_NORMAL;
  // Quad is used only if the caller allows it and the chip has the flag; otherwise the choice
  // above stands. A failed switch ends the scan instead of falling back to a slower mode. Dual
  // needs no preparation of the chip.
  if (mode == SPI_NOR_QUAD && (info->flags & CHIP_F_QUAD_READ)) {
    int ret = set_quad_mode(nor, info);
    if (ret) {
      dev_err(dev, "quad mode not supported\n");
      return ret;
    }
    nor->flash_read = SPI_NOR_QUAD;
  } else if (mode == SPI_NOR_DUAL && (info->flags & CHIP_F_DUAL_READ)) {
    nor->flash_read = SPI_NOR_DUAL;
  }
  switch (nor->flash_read) {
    case SPI_NOR_QUAD:
      nor->read_opcode = SPINOR_OP_READ_QUAD;
      break;
    case SPI_NOR_DUAL:
      nor->read_opcode = SPINOR_OP_READ_DUAL;
      break;
    case SPI_NOR_FAST:
      nor->read_opcode = SPINOR_OP_READ_FAST;
      break;
    case SPI_NOR_NORMAL:
      nor->read_opcode = SPINOR_OP_READ;
      break;
    default:
      dev_err(dev, "No Read opcode defined\n");
      return -EINVAL;
  }
  nor->program_opcode = SPINOR_OP_PP;
  // A width in the table takes precedence. Otherwise three bytes reach 0x1000000 bytes, so a 16
  // MiB chip still uses 3 and a 32 MiB chip needs 4.
  if (info->addr_width) {
    nor->addr_width = (u8)info->addr_width;
  } else if (mtd->size > 0x1000000) {
    nor->addr_width = 4;
    if (mfr == 0x01) {
      // These keep their mode and take the 4-byte opcodes instead.
      switch (nor->flash_read) {
        case SPI_NOR_QUAD:
          nor->read_opcode = SPINOR_OP_READ_QUAD_4B;
          break;
        case SPI_NOR_DUAL:
          nor->read_opcode = SPINOR_OP_READ_DUAL_4B;
          break;
        case SPI_NOR_FAST:
          nor->read_opcode = SPINOR_OP_READ_FAST_4B;
          break;
        case SPI_NOR_NORMAL:
          nor->read_opcode = SPINOR_OP_READ_4B;
          break;
      }
      nor->program_opcode = SPINOR_OP_PP_4B;
      nor->erase_opcode = SPINOR_OP_SE_4B;
      mtd->erasesize = info->sector_size;
    } else {
      // The other vendors keep the opcodes chosen above and change the chip's address mode
      // instead.
      set_4byte(nor, info);
    }
  } else {
    nor->addr_width = 3;
  }
  // Normal read is the one mode without dummy cycles; this must agree with the opcode selected
  // above.
  nor->read_dummy = nor->flash_read == SPI_NOR_NORMAL ? 0 : 8;
  dev_info(dev, "%s (%lld Kbytes)\n", info->name, (long long)(mtd->size >> 10));
  return 0;
}
