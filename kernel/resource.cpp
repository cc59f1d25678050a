// The I/O-port and I/O-memory trees in which bus and platform code insert
// their windows and drivers claim their regions.
//
// One lock guards both trees; on this one processor it is interrupts off.
#include <veska/bug.h>
#include <veska/cmdline.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/irqflags.h>
#include <veska/printk.h>
#include <veska/string.h>

resource ioport_resource = {.start = 0,
                            .end = 0xffff,
                            .name = "PCI IO",
                            .flags = IORESOURCE_IO,
                            .parent = nullptr,
                            .sibling = nullptr,
                            .child = nullptr};
resource iomem_resource = {.start = 0,
                           .end = 0xffffffffu,
                           .name = "PCI mem",
                           .flags = IORESOURCE_MEM,
                           .parent = nullptr,
                           .sibling = nullptr,
                           .child = nullptr};

namespace {

// The tree lock: interrupts off for the scope.
using resource_lock_guard = irq_save_guard;

resource *request_locked(resource *root, resource *node) {
  resource_size_t start = node->start, end = node->end;
  if (end < start || start < root->start || end > root->end) return root;
  // First fit in address order.
  resource **link = &root->child;
  for (;;) {
    resource *tmp = *link;
    if (!tmp || tmp->start > end) {
      node->sibling = tmp;
      *link = node;
      node->parent = root;
      return nullptr;
    }
    link = &tmp->sibling;
    if (tmp->end < start) continue;
    return tmp;
  }
}

int release_locked(resource *node) {
  if (!node->parent) return -EINVAL;
  for (resource **link = &node->parent->child; *link; link = &(*link)->sibling) {
    if (*link == node) {
      *link = node->sibling;
      node->parent = nullptr;
      return 0;
    }
  }
  return -EINVAL;
}

resource *insert_locked(resource *parent, resource *node) {
  resource *first;
  // Go down while a child holds the whole new range.
  for (;; parent = first) {
    first = request_locked(parent, node);
    if (!first || first == parent) return first;
    if (WARN_ON(first == node)) return first;  // already in the tree
    if (first->start > node->start || first->end < node->end) break;
    if (first->start == node->start && first->end == node->end) break;
  }
  // The siblings from `first` on that the new range covers become its
  // children; one that sticks out is a conflict nothing can fix.
  resource *next;
  for (next = first;; next = next->sibling) {
    if (next->start < node->start || next->end > node->end) return next;
    if (!next->sibling || next->sibling->start > node->end) break;
  }
  node->parent = parent;
  node->sibling = next->sibling;
  node->child = first;
  next->sibling = nullptr;
  for (resource *c = first; c; c = c->sibling) c->parent = node;
  if (parent->child == first) {
    parent->child = node;
  } else {
    resource *prev = parent->child;
    while (prev->sibling != first) prev = prev->sibling;
    prev->sibling = node;
  }
  return nullptr;
}

void release_children_locked(resource *node) {
  resource *p = node->child;
  node->child = nullptr;
  while (p) {
    resource *tmp = p;
    p = p->sibling;
    tmp->parent = nullptr;
    tmp->sibling = nullptr;
    release_children_locked(tmp);
    printk(KERN_DEBUG "release child resource %pR\n", tmp);
    resource_size_t size = resource_size(tmp);
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

// Depth-first successor within the tree below the root.
resource *next_in_tree(resource *p) {
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  return p->sibling;
}

bool strict_iomem_checks;

constexpr int RESERVE_SLOTS = 4;
resource reserve_slots[RESERVE_SLOTS];
int reserve_used;

}  // namespace

resource *resource_request_conflict(resource *root, resource *node) {
  resource_lock_guard g;
  return request_locked(root, node);
}

int request_resource(resource *root, resource *node) {
  return resource_request_conflict(root, node) ? -EBUSY : 0;
}

int release_resource(resource *node) {
  resource_lock_guard g;
  return release_locked(node);
}

resource *resource_insert_conflict(resource *parent, resource *node) {
  resource_lock_guard g;
  return insert_locked(parent, node);
}

int resource_insert(resource *parent, resource *node) {
  return resource_insert_conflict(parent, node) ? -EBUSY : 0;
}

int adjust_resource(resource *node, resource_size_t start, resource_size_t size) {
  resource_lock_guard g;
  resource_size_t end = start + size - 1;
  resource *parent = node->parent;
  if (parent) {
    if (start < parent->start || end > parent->end) return -EBUSY;
    if (node->sibling && node->sibling->start <= end) return -EBUSY;
    resource *prev = parent->child;
    if (prev != node) {
      while (prev->sibling != node) prev = prev->sibling;
      if (start <= prev->end) return -EBUSY;
    }
  }
  for (resource *c = node->child; c; c = c->sibling)
    if (c->start < start || c->end > end) return -EBUSY;
  node->start = start;
  node->end = end;
  return 0;
}

resource_size_t resource_alignment_get(const resource *node) {
  switch (node->flags & (IORESOURCE_SIZEALIGN | IORESOURCE_STARTALIGN)) {
    case IORESOURCE_SIZEALIGN:
      return resource_size(node);
    case IORESOURCE_STARTALIGN:
      return node->start;
    default:
      return 0;
  }
}

void resource_release_children(resource *node) {
  resource_lock_guard g;
  release_children_locked(node);
}

bool iomem_range_exclusive(resource_size_t address) {
  if (!strict_iomem_checks) return false;
  resource_size_t first = address & ~(resource_size_t)4095, last = first + 4095;
  resource_lock_guard g;
  for (resource *p = iomem_resource.child; p; p = next_in_tree(p)) {
    if (p->start > last) break;
    if (p->end < first) continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) return true;
  }
  return false;
}

int __init iomem_option(char *value) {
  if (strstr(value, "relaxed")) strict_iomem_checks = false;
  if (strstr(value, "strict")) strict_iomem_checks = true;
  return 1;
}

// "reserve=start,size[,start,size...]": keeps drivers off the ranges.
int __init reserve_option(char *value) {
  char *cursor = value;
  for (;;) {
    int start, count;
    if (get_option(&cursor, &start) != 2) break;
    if (get_option(&cursor, &count) == 0) break;
    if (reserve_used >= RESERVE_SLOTS) continue;
    resource *res = &reserve_slots[reserve_used];
    res->name = "reserved";
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)start + (resource_size_t)count - 1;
    res->flags = IORESOURCE_BUSY;
    res->child = nullptr;
    resource *root = res->start >= 0x10000 ? &iomem_resource : &ioport_resource;
    if (request_resource(root, res) == 0) reserve_used++;
  }
  return 1;
}
