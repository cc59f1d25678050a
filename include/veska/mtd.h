// Raw flash devices: the registry of MTD devices ("mtdN"), the checked
// operation wrappers every user goes through, the users told of each
// device, partitions cut from a master chip, the parsers that find them,
// and joined (concatenated) devices.
//
// A chip driver fills an `mtd_device` (geometry and operation slots; an
// empty slot means "not supported") and hands it to
// `mtd_device_parse_register`; the registry never frees the driver's record.
// Lock order: the partitions lock, then `mtd_table_mutex`, then a disk's
// open lock. docs/mtd.md describes the objects and their lifetimes.
#pragma once
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/notifier.h>
#include <veska/types.h>
#include <veska/uio.h>

struct backing_dev;
struct device_node;
struct module;
struct mtd_device;

// Device types, as the class attribute "type" names them.
constexpr u8 MTD_ABSENT = 0, MTD_RAM = 1, MTD_ROM = 2, MTD_NORFLASH = 3, MTD_NANDFLASH = 4,
             MTD_DATAFLASH = 6, MTD_UBIVOLUME = 7, MTD_MLCNANDFLASH = 8;

// Capability flags.
constexpr u32 MTD_FLAG_WRITEABLE = 0x400;      // may be written and erased
constexpr u32 MTD_FLAG_BIT_WRITEABLE = 0x800;  // single bits may be programmed
constexpr u32 MTD_FLAG_NO_ERASE = 0x1000;      // no erase needed before writing
constexpr u32 MTD_FLAG_POWERUP_LOCK = 0x2000;  // powers up locked; unlocked at registration
constexpr u32 MTD_FLAG_PARTIAL_ERASE = 0x8000; // partition covering part of a master block
constexpr u32 MTD_CAP_NORFLASH = MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE;

// Character and block device majors of MTD devices.
constexpr unsigned MTD_CHAR_MAJOR = 90;
constexpr unsigned MTD_BLOCK_MAJOR = 31;

// States of an erase request.
constexpr u8 MTD_ERASE_PENDING = 1, MTD_ERASING = 2, MTD_ERASE_DONE = 8, MTD_ERASE_FAILED = 16;
constexpr u64 MTD_FAIL_ADDR_UNKNOWN = ~0ULL;

// One erase, owned by the caller. Completion is reported through
// `callback` (which may run in the chip driver's context); callers that
// wait keep their wait queue in `priv`.
struct mtd_erase_request {
  mtd_device *mtd;
  u64 addr;
  u64 len;
  u64 fail_addr;
  unsigned long time;
  unsigned long retries;
  unsigned dev;
  unsigned cell;
  void (*callback)(mtd_erase_request *req);
  unsigned long priv;
  u8 state;
  mtd_erase_request *next;
  // A partition's erase that covers part of a master block: the master
  // block read back before the erase, where the partition starts in it,
  // and whether the erase began inside the block.
  u8 *partial_buf;
  u32 partial_ofs;
  bool partial_start;
};

// OOB placement modes.
constexpr u32 MTD_OPS_PLACE_OOB = 0, MTD_OPS_AUTO_OOB = 1, MTD_OPS_RAW = 2;

struct mtd_oob_request {
  u32 mode;
  u32 len;
  u32 retlen;
  u32 ooblen;
  u32 oobretlen;
  u32 ooboffs;
  u8 *datbuf;
  u8 *oobbuf;
};
static_assert(sizeof(mtd_oob_request) == 32);

struct mtd_erase_region {
  u64 offset;
  u32 erasesize;
  u32 numblocks;
  unsigned long *lockmap;
};

struct mtd_oob_free {
  u32 offset;
  u32 length;
};

// NAND ECC layout: the ECC byte positions and the free OOB ranges.
constexpr unsigned MTD_MAX_ECCPOS = 640, MTD_MAX_OOBFREE = 32;
struct mtd_ecc_layout {
  u32 eccbytes;
  u32 eccpos[MTD_MAX_ECCPOS];
  u32 oobavail;
  mtd_oob_free oobfree[MTD_MAX_OOBFREE];
};

struct mtd_ecc_stats {
  u32 corrected;
  u32 failed;
  u32 badblocks;
  u32 bbtblocks;
};

// One-time-programmable region, as the character device reports it.
struct mtd_otp_info {
  u32 start;
  u32 length;
  u32 locked;
};
static_assert(sizeof(mtd_otp_info) == 12);

struct mtd_device {
  u8 type;
  u32 flags;
  u64 size;
  u32 erasesize;  // the largest one when there are several erase regions
  u32 writesize;  // 1 for NOR; never 0 once registered
  u32 writebufsize;
  u32 oobsize;
  u32 oobavail;
  u32 erasesize_shift;
  u32 writesize_shift;
  u32 erasesize_mask;
  u32 writesize_mask;
  u32 bitflip_threshold;
  const char *name;
  int index;
  mtd_ecc_layout *ecclayout;
  u32 ecc_step_size;
  u32 ecc_strength;
  int numeraseregions;
  mtd_erase_region *eraseregions;

  // Operation slots; the wrappers below check ranges and permissions
  // before calling them.
  int (*erase)(mtd_device *mtd, mtd_erase_request *req);
  int (*point)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, u64 *phys);
  int (*unpoint)(mtd_device *mtd, loff_t from, size_t len);
  unsigned long (*get_unmapped_area)(mtd_device *mtd, unsigned long len, unsigned long offset,
                                     unsigned long flags);
  int (*read)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
  int (*write)(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
  int (*panic_write)(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
  int (*read_oob)(mtd_device *mtd, loff_t from, mtd_oob_request *ops);
  int (*write_oob)(mtd_device *mtd, loff_t to, mtd_oob_request *ops);
  int (*get_fact_prot_info)(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf);
  int (*read_fact_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
  int (*get_user_prot_info)(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf);
  int (*read_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
  int (*write_user_prot_reg)(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
  int (*lock_user_prot_reg)(mtd_device *mtd, loff_t from, size_t len);
  int (*writev)(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to, size_t *retlen);
  void (*sync)(mtd_device *mtd);
  int (*lock)(mtd_device *mtd, loff_t ofs, u64 len);
  int (*unlock)(mtd_device *mtd, loff_t ofs, u64 len);
  int (*is_locked)(mtd_device *mtd, loff_t ofs, u64 len);
  int (*block_isreserved)(mtd_device *mtd, loff_t ofs);
  int (*block_isbad)(mtd_device *mtd, loff_t ofs);
  int (*block_markbad)(mtd_device *mtd, loff_t ofs);
  int (*suspend)(mtd_device *mtd);
  void (*resume)(mtd_device *mtd);
  void (*reboot)(mtd_device *mtd);
  int (*get_device)(mtd_device *mtd);
  void (*put_device)(mtd_device *mtd);

  backing_dev *backing;  // set once registered
  notifier_block reboot_notifier;
  mtd_ecc_stats ecc_stats;
  u32 subpage_sft;
  void *priv;
  module *owner;
  // The class device "mtdN": its parent is the chip's device, its driver
  // data this record. Drivers set dev.parent before registering.
  device dev;
  int usecount;
};

static inline mtd_device *dev_to_mtd(device *dev) { return static_cast<mtd_device *>(dev_get_drvdata(dev)); }

// A user of every MTD device (character devices, the block layer):
// `add` and `remove` run with `mtd_table_mutex` held.
struct mtd_user_notifier {
  void (*add)(mtd_device *mtd);
  void (*remove)(mtd_device *mtd);
  list_head list;
};

// Guards the registry (numbers, the user list, use counts).
extern mutex mtd_table_mutex;

// --- Partitions and parsers ---------------------------------------------------

// Special offsets of a partition description.
constexpr u64 MTDPART_OFS_APPEND = ~0ULL;      // right after the previous partition
constexpr u64 MTDPART_OFS_NXTBLK = ~0ULL - 1;  // ... moved up to the next erase block
constexpr u64 MTDPART_OFS_RETAIN = ~0ULL - 2;  // ... leaving `size` bytes at the end
constexpr u64 MTDPART_SIZ_FULL = 0;            // up to the end of the master

// One partition as a parser describes it. `mask_flags` are taken away from
// the master's flags (MTD_FLAG_WRITEABLE: read-only; MTD_FLAG_POWERUP_LOCK:
// not unlocked at registration).
struct mtd_part_spec {
  const char *name;
  u64 size;
  u64 offset;
  u32 mask_flags;
};

// What a chip's registration tells the parsers: an origin subtracted from
// flash addresses, and the chip's device-tree node.
struct mtd_parser_hints {
  unsigned long origin;
  device_node *of_node;
};

// Parser kinds.
constexpr int MTD_PARSER_TYPE_DEFAULT = 0, MTD_PARSER_TYPE_ROOTFS = 1, MTD_PARSER_TYPE_FIRMWARE = 2;

struct mtd_part_parser {
  list_head list;
  module *owner;
  const char *name;
  // > 0: the number of entries in the freshly allocated *table (the caller
  // frees it with kfree); 0: no table found; < 0: an error.
  int (*parse_fn)(mtd_device *master, const mtd_part_spec **table, mtd_parser_hints *hints);
  int type;
};

// A registered partition: its own record, forwarding to the master.
struct mtd_part_device {
  mtd_device mtd;
  mtd_device *master;
  u64 offset;
  list_head list;
};

// --- Registration -------------------------------------------------------------

[[nodiscard]] int mtd_device_parse_register(mtd_device *mtd, const char *const *types,
                                            mtd_parser_hints *hints, const mtd_part_spec *parts,
                                            int nr_parts);
static inline int mtd_device_register(mtd_device *mtd, const mtd_part_spec *parts, int nr_parts) {
  return mtd_device_parse_register(mtd, nullptr, nullptr, parts, nr_parts);
}
[[nodiscard]] int mtd_device_unregister(mtd_device *master);
[[nodiscard]] int mtd_device_add(mtd_device *mtd);
[[nodiscard]] int mtd_device_remove(mtd_device *mtd);

// --- References and lookup ----------------------------------------------------

[[nodiscard]] int __get_mtd_device(mtd_device *mtd);
mtd_device *get_mtd_device(mtd_device *mtd, int num);  // error pointer on failure
mtd_device *get_mtd_device_nm(const char *name);       // error pointer on failure
void __put_mtd_device(mtd_device *mtd);
void put_mtd_device(mtd_device *mtd);
mtd_device *__mtd_next_device(int i);
#define mtd_for_each_device(mtd) \
  for ((mtd) = __mtd_next_device(0); (mtd); (mtd) = __mtd_next_device((mtd)->index + 1))

void register_mtd_user(mtd_user_notifier *n);
int unregister_mtd_user(mtd_user_notifier *n);

// --- Operation wrappers ---------------------------------------------------------

[[nodiscard]] int mtd_read(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int mtd_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int mtd_panic_write(mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf);
[[nodiscard]] int mtd_erase(mtd_device *mtd, mtd_erase_request *req);
[[nodiscard]] int mtd_point(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt, u64 *phys);
[[nodiscard]] int mtd_unpoint(mtd_device *mtd, loff_t from, size_t len);
unsigned long mtd_get_unmapped_area(mtd_device *mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags);
[[nodiscard]] int mtd_read_oob(mtd_device *mtd, loff_t from, mtd_oob_request *ops);
[[nodiscard]] int mtd_get_fact_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf);
[[nodiscard]] int mtd_read_fact_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int mtd_get_user_prot_info(mtd_device *mtd, size_t len, size_t *retlen, mtd_otp_info *buf);
[[nodiscard]] int mtd_read_user_prot_reg(mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf);
[[nodiscard]] int mtd_write_user_prot_reg(mtd_device *mtd, loff_t to, size_t len, size_t *retlen,
                                          const u8 *buf);
[[nodiscard]] int mtd_lock_user_prot_reg(mtd_device *mtd, loff_t from, size_t len);
[[nodiscard]] int mtd_writev(mtd_device *mtd, const kvec *vecs, unsigned long count, loff_t to,
                             size_t *retlen);
[[nodiscard]] int mtd_lock(mtd_device *mtd, loff_t ofs, u64 len);
[[nodiscard]] int mtd_unlock(mtd_device *mtd, loff_t ofs, u64 len);
[[nodiscard]] int mtd_is_locked(mtd_device *mtd, loff_t ofs, u64 len);
[[nodiscard]] int mtd_block_isreserved(mtd_device *mtd, loff_t ofs);
[[nodiscard]] int mtd_block_isbad(mtd_device *mtd, loff_t ofs);
[[nodiscard]] int mtd_block_markbad(mtd_device *mtd, loff_t ofs);
static inline void mtd_sync(mtd_device *mtd) {
  if (mtd->sync) mtd->sync(mtd);
}
static inline int mtd_suspend(mtd_device *mtd) { return mtd->suspend ? mtd->suspend(mtd) : 0; }
static inline void mtd_resume(mtd_device *mtd) {
  if (mtd->resume) mtd->resume(mtd);
}
static inline bool mtd_has_oob(const mtd_device *mtd) { return mtd->read_oob && mtd->write_oob; }
static inline bool mtd_can_have_bb(const mtd_device *mtd) { return mtd->block_isbad != nullptr; }
static inline bool mtd_is_bitflip(int err) { return err == -EUCLEAN; }
static inline bool mtd_is_eccerr(int err) { return err == -EBADMSG; }

// A buffer of up to *size bytes (at most 8 MiB), smaller when memory is
// short; the size used is stored back.
void *mtd_kmalloc_up_to(const mtd_device *mtd, size_t *size);

// Erases [addr, addr + len) and waits for it to finish: 0, or the error
// (-EIO for a failed erase). For in-kernel users that erase synchronously.
[[nodiscard]] int mtd_erase_wait(mtd_device *mtd, u64 addr, u64 len);

// The shared backing device of every MTD device.
extern backing_dev mtd_bdi;

// The class "mtd".
extern class_ *mtd_class;

// --- Partitions ----------------------------------------------------------------

void register_mtd_parser(mtd_part_parser *p);
void deregister_mtd_parser(mtd_part_parser *p);
[[nodiscard]] int mtd_parse_partitions(mtd_device *master, const char *const *types,
                                       const mtd_part_spec **table, mtd_parser_hints *hints);
[[nodiscard]] int parse_mtd_partitions_by_type(mtd_device *master, int type, const mtd_part_spec **table,
                                               mtd_parser_hints *hints);
[[nodiscard]] int mtd_partitions_create(mtd_device *master, const mtd_part_spec *parts, int nr);
int mtd_partitions_remove(mtd_device *master);
[[nodiscard]] int mtd_add_partition(mtd_device *master, const char *name, s64 offset, s64 length);
[[nodiscard]] int mtd_del_partition(mtd_device *master, int partno);
int mtd_is_partition(const mtd_device *mtd);
mtd_device *mtdpart_get_master(const mtd_device *mtd);
u64 mtdpart_get_offset(const mtd_device *mtd);
u64 mtd_get_device_size(const mtd_device *mtd);
void mtd_erase_callback(mtd_erase_request *req);
// Set once a partition named "rootfs" has been split.
extern bool mtd_rootfs_split_done;

// --- Split-parser helpers --------------------------------------------------------

// Root-image kinds found by the magic probe.
constexpr int MTDSPLIT_PART_TYPE_SQUASHFS = 1, MTDSPLIT_PART_TYPE_JFFS2 = 2, MTDSPLIT_PART_TYPE_UBI = 3;
[[nodiscard]] int mtd_check_rootfs_magic(mtd_device *mtd, u64 offset, int *kind);
[[nodiscard]] int mtd_get_squashfs_len(mtd_device *mtd, u64 offset, u64 *len);
[[nodiscard]] int mtd_find_rootfs_from(mtd_device *mtd, u64 from, u64 limit, u64 *ret_offset, int *kind);

// --- Concatenation ----------------------------------------------------------------

struct mtd_concat_device {
  mtd_device mtd;
  int num_subdev;
  mtd_device **subdev;  // points into the same allocation
};
mtd_device *mtd_concat_create(mtd_device *subdev[], int num_devs, const char *name);
void mtd_concat_destroy(mtd_device *mtd);

// The boot option "mtdparts=" (the partition tables of "cmdlinepart").
int mtdpart_setup(char *s);
