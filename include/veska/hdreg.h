// The disk geometry record of the geometry ioctl.
#pragma once
#include <veska/types.h>

struct hd_geometry {
  u8 heads;
  u8 sectors;
  u16 cylinders;
  unsigned long start;
};
#if !defined(VESKA_HOST)
static_assert(sizeof(hd_geometry) == 8);
#endif
