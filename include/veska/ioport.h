// Address ranges of devices: the node of the I/O-port and I/O-memory trees.
// So far only the record and its flags; the trees and the request/release
// calls come with the resource-tree code.
#pragma once
#include <veska/types.h>

struct resource {
  resource_size_t start; // inclusive
  resource_size_t end;   // inclusive
  const char *name;      // not owned
  unsigned long flags;
  resource *parent;
  resource *sibling;
  resource *child;
};

#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000

static inline resource_size_t resource_size(const resource *res) { return res->end - res->start + 1; }
