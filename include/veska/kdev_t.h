// Device numbers in their two forms: the kernel's own word (major << 20 |
// minor) and the 32-bit form user space and the hexadecimal root
// name use, which keeps 16-bit numbers where old programs expect them:
// minor bits 0-7 at 0-7, the major at 8-19, minor bits 8-19 at 20-31.
#pragma once
#include <veska/types.h>

// Device numbers: 12-bit major, 20-bit minor in the kernel's own word. A
// host build takes the host's dev_t, wide enough for these values.
#if !defined(VESKA_HOST)
typedef u32 dev_t;
#endif
#define MINORBITS 20
#define MINORMASK ((1u << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned)((dev)&MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

static inline u32 new_encode_dev(dev_t dev) {
  unsigned major = MAJOR(dev), minor = MINOR(dev);
  return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

static inline dev_t new_decode_dev(u32 dev) {
  unsigned major = (dev & 0xfff00) >> 8;
  unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
  return MKDEV(major, minor);
}
