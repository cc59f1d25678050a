// The MTD character devices (major 90) as a program sees them: the ioctl
// numbers in this processor's encoding and the records they carry.
#pragma once
#include <vu/types.h>

// Constants and record layouts for driving flash devices through ioctl. A command number fixes the
// size of its record, so the two must change together.
constexpr unsigned MTD_CHAR_MAJOR = 90;

// The top three bits give the direction (1 none, 2 read, 4 write), the next 13 the record size.
// MEMGETINFO's 0x4020 is a read of 0x20 bytes, the 32 of mtd_info_user.
enum : unsigned long {
  MEMGETINFO = 0x40204d01,
  MEMERASE = 0x80084d02,
  MEMLOCK = 0x80084d05,
  MEMUNLOCK = 0x80084d06,
  MEMGETREGIONCOUNT = 0x40044d07,
  MEMGETREGIONINFO = 0xc0104d08,
  MEMREADOOB = 0xc00c4d04,
  MTDFILEMODE = 0x20004d13,
  MEMERASE64 = 0x80104d14,
  MEMISLOCKED = 0x40084d17,
  ECCGETSTATS = 0x40104d12,
  BLKPG = 0x20001269,
};
constexpr int MTD_FILE_MODE_RAW = 3;
constexpr int BLKPG_ADD_PARTITION = 1, BLKPG_DEL_PARTITION = 2;
constexpr uint8_t MTD_NORFLASH = 3;
constexpr uint32_t MTD_WRITEABLE = 0x400, MTD_BIT_WRITEABLE = 0x800;


struct mtd_info_user {
  uint8_t type;
  uint8_t pad[3];
  uint32_t flags;
  uint32_t size;
  uint32_t erasesize;
  uint32_t writesize;
  uint32_t oobsize;
  uint32_t padding[2];
};
struct erase_info_user {
  uint32_t start;
  uint32_t length;
};
struct erase_info_user64 {
  uint64_t start;
  uint64_t length;
};
struct blkpg_ioctl_arg {
  int op;
  int flags;
  int datalen;
  void *data;
};
// The members add up to 148 bytes; the 8-byte alignment of start rounds that to 152.
struct blkpg_partition {
  long long start;
  long long length;
  int pno;
  char devname[64];
  char volname[64];
};
static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user64) == 16);
static_assert(sizeof(blkpg_partition) == 152);
