// The MIPS ioctl command encoding: direction in bits 29-31 (none 1, read 2,
// write 4), argument size in bits 16-28, type in bits 8-15, number in bits
// 0-7. "Read" is from the caller's view: the kernel writes the argument.
#pragma once
#include <veska/types.h>

#define _IOC_NRBITS 8
#define _IOC_TYPEBITS 8
#define _IOC_SIZEBITS 13
#define _IOC_DIRBITS 3
#define _IOC_NRSHIFT 0
#define _IOC_TYPESHIFT 8
#define _IOC_SIZESHIFT 16
#define _IOC_DIRSHIFT 29

#define _IOC_NONE 1u
#define _IOC_READ 2u
#define _IOC_WRITE 4u

#define _IOC(dir, type, nr, size)                                                           \
  ((u32)(((u32)(dir) << _IOC_DIRSHIFT) | ((u32)(size) << _IOC_SIZESHIFT) |                \
         ((u32)(type) << _IOC_TYPESHIFT) | ((u32)(nr) << _IOC_NRSHIFT)))
#define _IO(type, nr) _IOC(_IOC_NONE, (type), (nr), 0)
#define _IOR(type, nr, size) _IOC(_IOC_READ, (type), (nr), (size))
#define _IOW(type, nr, size) _IOC(_IOC_WRITE, (type), (nr), (size))
#define _IOWR(type, nr, size) _IOC(_IOC_READ | _IOC_WRITE, (type), (nr), (size))

#define _IOC_DIR(cmd) (((u32)(cmd) >> _IOC_DIRSHIFT) & ((1u << _IOC_DIRBITS) - 1))
#define _IOC_TYPE(cmd) (((u32)(cmd) >> _IOC_TYPESHIFT) & ((1u << _IOC_TYPEBITS) - 1))
#define _IOC_NR(cmd) (((u32)(cmd) >> _IOC_NRSHIFT) & ((1u << _IOC_NRBITS) - 1))
#define _IOC_SIZE(cmd) (((u32)(cmd) >> _IOC_SIZESHIFT) & ((1u << _IOC_SIZEBITS) - 1))

// The commands every file understands, in their fixed MIPS numbers.
#define FIOCLEX 0x6601u
#define FIONCLEX 0x6602u
#define FIOASYNC 0x667du
#define FIONBIO 0x667eu
#define FIOQSIZE 0x667fu
#define FIONREAD 0x467fu
#define FIBMAP _IO(0x00, 1)
#define FIGETBSZ _IO(0x00, 2)
#define FIFREEZE _IOWR('X', 119, 4)
#define FITHAW _IOWR('X', 120, 4)
#define FS_IOC_FIEMAP _IOWR('f', 11, 32)
#define FS_IOC_RESVSP _IOW('X', 40, 48)
#define FS_IOC_RESVSP64 _IOW('X', 42, 48)

static_assert(FIBMAP == 0x20000001u && FIGETBSZ == 0x20000002u);
static_assert(FIFREEZE == 0xc0045877u && FITHAW == 0xc0045878u);
static_assert(FS_IOC_FIEMAP == 0xc020660bu);
static_assert(FS_IOC_RESVSP == 0x80305828u && FS_IOC_RESVSP64 == 0x8030582au);
static_assert(_IOC_DIR(FS_IOC_FIEMAP) == (_IOC_READ | _IOC_WRITE) && _IOC_SIZE(FS_IOC_FIEMAP) == 32);
