// Address ranges of devices: the nodes of the I/O-port and I/O-memory trees.
// Children of a node are sorted by start, never overlap and lie within it.
// Busy nodes are claims; the others are windows that claims go inside.
#pragma once
#include <veska/list.h>
#include <veska/types.h>

struct resource {
  resource_size_t start;  // inclusive
  resource_size_t end;    // inclusive
  const char *name;       // not owned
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
static inline unsigned long resource_type(const resource *res) { return res->flags & IORESOURCE_TYPE_BITS; }

extern resource ioport_resource;  // "PCI IO", 0-0xffff
extern resource iomem_resource;   // "PCI mem", 0-0xffffffff

// Inserts `node` as a child of `root` when it lies within it and overlaps
// none of its children: 0 or -EBUSY. The _conflict form returns NULL or the
// node in the way (`root` itself when the node does not fit in it).
[[nodiscard]] int request_resource(resource *root, resource *node);
resource *resource_request_conflict(resource *root, resource *node);
// Removes `node` from its parent (its own children stay with it): 0, or
// -EINVAL when it is not among its parent's children.
int release_resource(resource *node);
// Inserts a node that may cover existing children, which it then adopts:
// 0 or -EBUSY; the _conflict form returns NULL or the node in the way.
[[nodiscard]] int resource_insert(resource *parent, resource *node);
resource *resource_insert_conflict(resource *parent, resource *node);
// Moves and resizes `node` in place: 0, or -EBUSY when the new range would
// leave its parent, meet a sibling or lose a child.
[[nodiscard]] int adjust_resource(resource *node, resource_size_t start, resource_size_t size);
resource_size_t resource_alignment_get(const resource *node);
// Detaches the whole subtree below `node`; each detached node keeps its
// size and flags and starts at 0.
void resource_release_children(resource *node);
// With "iomem=strict": does the page of `address` lie in a busy, exclusive
// memory node?
bool iomem_range_exclusive(resource_size_t address);

// Boot-option handlers ("iomem=", "reserve=").
int iomem_option(char *value);
int reserve_option(char *value);

// Picks a start for an allocation inside `avail` (a free gap already
// clipped and aligned); the default takes avail->start.
typedef resource_size_t (*resource_alignf)(void *data, const resource *avail, resource_size_t size,
                                           resource_size_t align);
// Finds room for `size` bytes among root's children within [min, max], at
// a multiple of `align`, and inserts `node` there: 0 or -EBUSY. A node that
// already has a parent is moved (and resized) instead.
[[nodiscard]] int allocate_resource(resource *root, resource *node, resource_size_t size, resource_size_t min,
                                    resource_size_t max, resource_size_t align, resource_alignf alignf,
                                    void *alignf_data);

// Claims the busy region [start, start + n - 1] below `parent`, inside
// whatever windows contain it; NULL when memory is short or it is taken. A
// claim with IORESOURCE_MUXED waits for a muxed holder to let go.
resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name, int flags);
// Releases the busy region with exactly that range.
void __release_region(resource *parent, resource_size_t start, resource_size_t n);
#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))

// How [start, start + size - 1] meets the top-level memory nodes that are
// busy memory named `name` and nothing else.
enum : int {
  REGION_INTERSECTS = 0,  // only such nodes
  REGION_DISJOINT = 1,    // none of them
  REGION_MIXED = 2,       // such nodes and others
};
int iomem_region_classify(resource_size_t start, size_t size, const char *name);

// A host bridge's window list entry, with caller data behind it.
struct resource_entry {
  list_head node;
  resource *res;  // __res unless the caller gave its own
  resource_size_t offset;
  resource __res;
};
// NULL without memory.
resource_entry *resource_list_create_entry(resource *res, size_t extra_size);
// Frees every entry of the list.
void resource_list_free(list_head *head);

// Start-up: claims busy pieces named `name` over [start, end] wherever
// nothing is yet; a range outside the root is clipped or, when it misses
// the root altogether, refused.
void resource_reserve_split(resource *root, resource_size_t start, resource_size_t end, const char *name);
