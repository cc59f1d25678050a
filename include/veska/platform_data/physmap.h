// Board data of a "physmap-flash" device: the bus, optional board hooks
// around every access, and the partitions or parsers to use.
#pragma once
#include <veska/mtd.h>
#include <veska/types.h>

struct platform_device;

struct physmap_board_data {
  unsigned int width;  // bank width in bytes
  int (*init)(platform_device *pdev);
  void (*exit)(platform_device *pdev);
  void (*lock)(platform_device *pdev);
  void (*unlock)(platform_device *pdev);
  void (*set_vpp)(platform_device *pdev, int on);
  unsigned int nr_parts;
  unsigned int pfow_base;
  const char *probe_type;
  mtd_part_spec *parts;
  const char *const *part_probe_types;
};
