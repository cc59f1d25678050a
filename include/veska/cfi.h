// Parallel NOR chips that answer the Common Flash Interface query: what a
// probe found (the chip set and each chip's state), the query structure,
// and the routines the probe and the command-set driver share.
#pragma once
#include <veska/mtd_map.h>
#include <veska/mutex.h>
#include <veska/types.h>
#include <veska/wait.h>

// Chip states.
enum flstate_t : int {
  FL_READY = 0,
  FL_STATUS = 1,
  FL_CFI_QUERY = 2,
  FL_JEDEC_QUERY = 3,
  FL_ERASING = 4,
  FL_WRITING = 7,
  FL_OTP_WRITE = 9,
  FL_PM_SUSPENDED = 12,
  FL_SYNCING = 13,
  FL_LOCKING = 15,
  FL_UNLOCKING = 16,
  FL_POINT = 17,
  FL_XIP_WHILE_ERASING = 18,
  FL_SHUTDOWN = 20,
};

constexpr int CFI_MODE_CFI = 1, CFI_MODE_JEDEC = 0;
constexpr int CFI_DEVICETYPE_X16 = 2, CFI_DEVICETYPE_X32 = 4;

// The query structure from query offset 0x10, 16-bit fields converted from
// the chip's little-endian order; the region words follow it.
struct cfi_query {
  u8 qry[3];
  u16 P_ID;
  u16 P_ADR;
  u16 A_ID;
  u16 A_ADR;
  u8 VccMin, VccMax, VppMin, VppMax;
  u8 WordWriteTimeoutTyp, BufWriteTimeoutTyp, BlockEraseTimeoutTyp, ChipEraseTimeoutTyp;
  u8 WordWriteTimeoutMax, BufWriteTimeoutMax, BlockEraseTimeoutMax, ChipEraseTimeoutMax;
  u8 DevSize;
  u16 InterfaceDesc;
  u16 MaxBufWriteSize;
  u8 NumEraseRegions;
  u32 EraseRegionInfo[];  // bits 0-15: blocks - 1; bits 16-31: block size / 256
};
constexpr size_t CFI_QUERY_FIXED_BYTES = 29;  // bytes of the fixed part on the chip

struct cfi_chip {
  unsigned long start;
  int ref_point_counter;
  flstate_t state;
  flstate_t oldstate;
  bool write_suspended;
  bool erase_suspended;
  unsigned long in_progress_block_addr;
  mutex chip_mutex;
  waitqueue_head wq;
  int word_write_time, buffer_write_time, erase_time;
  int word_write_time_max, buffer_write_time_max, erase_time_max;
  void *priv;
};

struct cfi_chip_set {
  u16 cfi_mode_id;  // the command-set id
  void *cmdset_priv;
  int interleave;
  int device_type;
  int cfi_mode;
  int addr_unlock1;
  int addr_unlock2;
  mtd_device *(*cmdset_setup)(flash_map *map);
  cfi_query *cfiq;
  int mfr, id;
  int numchips;
  map_word sector_erase_cmd;
  unsigned long chipshift;
  const char *im_name;
  cfi_chip chips[];
};

// A fix-up row; a table ends with a row without function.
struct cfi_fixup_row {
  u16 mfr;
  u16 id;
  void (*fixup)(mtd_device *mtd);
};
constexpr u16 CFI_MFR_ANY = 0xffff, CFI_ID_ANY = 0xffff;

// The probe-at-position operation of a chip driver.
struct chip_probe {
  const char *name;
  int (*probe_chip)(flash_map *map, u32 base, unsigned long *chip_map, cfi_chip_set *cfi);
};

mtd_device *mtd_do_chip_probe(flash_map *map, const chip_probe *cp);

map_word cfi_build_cmd(u8 cmd, flash_map *map, const cfi_chip_set *cfi);
u32 cfi_build_cmd_addr(u32 cmd_ofs, flash_map *map, const cfi_chip_set *cfi);
u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, flash_map *map, const cfi_chip_set *cfi, int type,
                     map_word *prev_val);
unsigned long cfi_merge_status(map_word val, flash_map *map, const cfi_chip_set *cfi);
int cfi_qry_present(flash_map *map, u32 base, const cfi_chip_set *cfi);
int cfi_qry_mode_on(u32 base, flash_map *map, cfi_chip_set *cfi);
void cfi_qry_mode_off(u32 base, flash_map *map, cfi_chip_set *cfi);
// A query byte at a byte address of the map.
u8 cfi_read_query(flash_map *map, u32 addr);
void *cfi_read_pri(flash_map *map, u16 adr, u16 size, const char *name);
void cfi_fixup(mtd_device *mtd, const cfi_fixup_row *fixups);
using varsize_frob_t = int (*)(flash_map *map, cfi_chip *chip, unsigned long adr, int len, void *thunk);
int cfi_varsize_frob(mtd_device *mtd, varsize_frob_t frob, loff_t ofs, size_t len, void *thunk);
void cfi_udelay(int us);

mtd_device *cfi_cmdset_0002(flash_map *map, int primary);
