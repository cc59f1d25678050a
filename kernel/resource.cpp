// The I/O-port and I/O-memory trees in which bus and platform code insert
// their windows and drivers claim their regions.
//
// One lock guards both trees; on this one processor it is interrupts off.
#include <veska/bug.h>
#include <veska/cmdline.h>
#include <veska/errno.h>
#include <veska/ioport.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wait.h>
#include <veska/bootmem.h>

// Address ranges are kept in two trees whose siblings are sorted by start and do not overlap, and
// whose children lie inside their parent. request_locked is the basic step: it links a node in or
// returns what is in the way, and the insert, allocate, region and split-reserve operations build
// on that answer. Functions ending in _locked expect the caller to hold the tree lock; the public
// ones take it. Both ends of a range are inclusive, and a null parent marks a node outside the
// trees.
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

// Returns null once the node is linked, the root itself if the range is reversed or outside it, or
// else the first child that overlaps. Callers tell the last two apart by comparing with the root.
resource *request_locked(resource *root, resource *node) {
  resource_size_t start = node->start, end = node->end;
  if (end < start || start < root->start || end > root->end) return root;
  // First fit in address order.
  resource **link = &root->child;
  for (;;) {
    resource *tmp = *link;
    // This child starts past the new range, so the gap before it fits. With children 0x100-0x1ff
    // and 0x300-0x3ff, a request for 0x200-0x2ff skips the first and is linked before the second.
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

// Unlinks the node but leaves its own children attached to it. A node that is in no tree gives
// -EINVAL.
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

// Unlike request_locked, this can place a node above existing ones. Null means success, otherwise
// the conflicting node comes back.
resource *insert_locked(resource *parent, resource *node) {
  resource *first;
  // Go down while a child holds the whole new range.
  for (;; parent = first) {
    first = request_locked(parent, node);
    // Either the node was linked without a conflict, or it does not fit in the parent at all.
    if (!first || first == parent) return first;
    if (WARN_ON(first == node)) return first;  // already in the tree
    if (first->start > node->start || first->end < node->end) break;
    // An equal range stops the descent, so the new node becomes the parent of the old one and not
    // its child.
    if (first->start == node->start && first->end == node->end) break;
  }
  // The siblings from `first` on that the new range covers become its
  // children; one that sticks out is a conflict nothing can fix.
  resource *next;
  for (next = first;; next = next->sibling) {
    // With 0x100-0x1ff and 0x200-0x2ff present, a new 0x100-0x2ff takes both as children; a new
    // 0x180-0x2ff is refused because the first begins before it. Nothing has been relinked at this
    // point, so returning leaves the tree as it was.
    if (next->start < node->start || next->end > node->end) return next;
    if (!next->sibling || next->sibling->start > node->end) break;
  }
  node->parent = parent;
  node->sibling = next->sibling;
  node->child = first;
  // Cuts the adopted run off from the siblings that stay outside, which the new node has just
  // taken over.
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

// Detaches the whole subtree and turns each range into one that starts at 0, keeping its size but
// not its address: 0x1000-0x1fff becomes 0-0xfff.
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
    // The size has to be taken before start is overwritten.
    resource_size_t size = resource_size(tmp);
    tmp->start = 0;
    tmp->end = size - 1;
  }
}

// Depth-first successor within the tree below the root.
resource *next_in_tree(resource *p) {
  if (p->child) return p->child;
  while (!p->sibling && p->parent) p = p->parent;
  // Null after the last node, as the climb then ends at the root, which has no sibling.
  return p->sibling;
}

bool strict_iomem_checks;

// Nodes made before the slab allocator was up cannot be freed to it; they
// wait here, linked through `sibling`, for the next allocation.
resource *bootmem_free_nodes;

// Tries the recycled nodes first, then the slab allocator, and the boot allocator while there is
// no slab yet. The node comes back zeroed in each case, or null.
resource *alloc_resource(gfp_t flags) {
  {
    resource_lock_guard g;
    if (resource *res = bootmem_free_nodes) {
      bootmem_free_nodes = res->sibling;
      memset(res, 0, sizeof *res);
      return res;
    }
  }
  // The lock scope has ended by now, because an allocation with GFP_KERNEL may sleep.
  if (slab_ready()) return (resource *)kzalloc(sizeof(resource), flags);
  auto *res = (resource *)bootmem_alloc_try(sizeof(resource), alignof(resource), 0);
  if (res) memset(res, 0, sizeof *res);
  return res;
}

void free_resource(resource *res) {
  if (!res) return;
  // The page tells where the node came from; a boot-time node must not reach kfree.
  if (PageSlab(virt_to_head_page(res))) {
    kfree(res);
    return;
  }
  resource_lock_guard g;
  res->sibling = bootmem_free_nodes;
  bootmem_free_nodes = res;
}

// Claims waiting for a muxed region to be released.
DECLARE_WAIT_QUEUE_HEAD(muxed_resource_wait);

bool same_type(const resource *a, const resource *b) {
  return (a->flags & IORESOURCE_TYPE_BITS) == (b->flags & IORESOURCE_TYPE_BITS);
}

bool resource_contains(const resource *outer, const resource *inner) {
  if (!same_type(outer, inner)) return false;
  // A range marked unset has no real address yet, so it neither contains anything nor lies in
  // anything.
  if ((outer->flags | inner->flags) & IORESOURCE_UNSET) return false;
  return outer->start <= inner->start && outer->end >= inner->end;
}

// min and max are inclusive bounds. align must be a nonzero power of two, since it is used as a
// mask.
struct resource_constraint {
  resource_size_t min, max, align;
  resource_alignf alignf;
  void *alignf_data;
};

resource_size_t simple_align_resource(void *, const resource *avail, resource_size_t, resource_size_t) {
  return avail->start;
}

// The first gap between root's children that holds `size` bytes within the
// constraint; `old`, when reallocating, counts as free. The found range
// goes to `found`.
int find_resource_locked(resource *root, resource *old, resource *found, resource_size_t size,
                         const resource_constraint &c) {
  resource *child = root->child;
  resource tmp = *found;
  tmp.start = root->start;
  // A child at the very start of the root leaves no gap before it.
  if (child && child->start == root->start) {
    // When the first child is the node being moved, its own space belongs to the gap.
    tmp.start = child == old ? old->start : child->end + 1;
    child = child->sibling;
  }
  for (;;) {
    // The gap ends before the next child or at the end of the root. For `old` it runs through to
    // the end of that node.
    tmp.end = child ? (child == old ? child->end : child->start - 1) : root->end;
    if (tmp.end >= tmp.start) {
      if (tmp.start < c.min) tmp.start = c.min;
      if (tmp.end > c.max) tmp.end = c.max;
      resource avail = {};
      // Rounds up to the alignment: 0x1234 with 0x1000 becomes 0x2000.
      avail.start = (tmp.start + c.align - 1) & ~(c.align - 1);
      avail.end = tmp.end;
      avail.flags = found->flags & ~(unsigned long)IORESOURCE_UNSET;
      // A start that wrapped in the rounding ends this gap.
      if (avail.start >= tmp.start) {
        resource alloc = {};
        alloc.flags = avail.flags;
        alloc.start = c.alignf(c.alignf_data, &avail, size, c.align);
        alloc.end = alloc.start + size - 1;
        // The first test rejects a size that wraps past the top of the address range, the second
        // one that sticks out of the gap.
        if (alloc.start <= alloc.end && resource_contains(&avail, &alloc)) {
          found->start = alloc.start;
          found->end = alloc.end;
          return 0;
        }
      }
    }
    // A child ending with the root leaves no gap after it. Stopping here also avoids end + 1
    // wrapping to 0 at the top of the memory tree.
    if (!child || child->end == root->end) return -EBUSY;
    // For `old` the start is kept, so the next pass sees its space joined with the free space
    // behind it.
    if (child != old) tmp.start = child->end + 1;
    child = child->sibling;
  }
}

int reallocate_resource_locked(resource *root, resource *old, resource_size_t size, const resource_constraint &c) {
  resource found = *old;
  int err = find_resource_locked(root, old, &found, size, c);
  if (err) return err;
  // Resizing in place works when the new range covers the old one, or when it shrinks a node
  // without children. Neither case needs relinking.
  if (resource_contains(&found, old) || (!old->child && resource_contains(old, &found))) {
    old->start = found.start;
    old->end = found.end;
    return 0;
  }
  // Children have fixed addresses inside the old range, so a node that has some cannot move.
  if (old->child) return -EBUSY;
  release_locked(old);
  old->start = found.start;
  old->end = found.end;
  // The range was free a moment ago under the same lock.
  BUG_ON(request_locked(root, old));
  return 0;
}

// Inserts the busy node, splitting it around what is already there.
void reserve_split_locked(resource *root, resource_size_t start, resource_size_t end, const char *name) {
  resource *res = alloc_resource(GFP_ATOMIC);
  if (!res) return;
  resource *next_res = nullptr;
  res->name = name;
  res->start = start;
  res->end = end;
  res->flags = IORESOURCE_BUSY;
  for (;;) {
    // resource_reserve_split has clipped the range to the root, so a conflict here is one of its
    // children. That child is left as it is and the reservation goes around it.
    resource *conflict = request_locked(root, res);
    if (!conflict) {
      // The front piece is placed; go on with the tail cut off behind the conflict, if there is
      // one.
      if (!next_res) return;
      res = next_res;
      next_res = nullptr;
      continue;
    }
    if (conflict->start <= res->start && conflict->end >= res->end) {
      free_resource(res);
      // Nothing can cover a piece cut off before the conflict that made it.
      if (WARN_ON(next_res)) {
        res = next_res;
        next_res = nullptr;
        continue;
      }
      return;
    }
    if (conflict->start > res->start) {
      resource_size_t old_end = res->end;
      // Reserving 0x100-0x4ff around a child at 0x200-0x2ff gives 0x100-0x1ff now and keeps
      // 0x300-0x4ff for the next round.
      res->end = conflict->start - 1;
      if (conflict->end < old_end) {
        next_res = alloc_resource(GFP_ATOMIC);
        if (!next_res) {
          free_resource(res);
          return;
        }
        next_res->name = name;
        next_res->start = conflict->end + 1;
        next_res->end = old_end;
        next_res->flags = IORESOURCE_BUSY;
      }
    } else {
      // The conflict covers the front of the range, so what is left begins right after it.
      res->start = conflict->end + 1;
    }
  }
}

constexpr int RESERVE_SLOTS = 4;
// Static storage, as the tree keeps pointing at these nodes after the option has been parsed.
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

// Changes the range in place if it stays inside the parent, clear of both neighbours and still
// around each child. All tests come before the first write, so a refusal changes nothing.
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
  // The two flags exclude each other: with both set, or neither, the answer is 0.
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
  // Widens the address to its 4096-byte page: 0x12345 is checked as 0x12000-0x12fff.
  resource_size_t first = address & ~(resource_size_t)4095, last = first + 4095;
  resource_lock_guard g;
  for (resource *p = iomem_resource.child; p; p = next_in_tree(p)) {
    // The walk meets nodes in order of start, parents before children, so none after this one can
    // touch the page.
    if (p->start > last) break;
    if (p->end < first) continue;
    if ((p->flags & IORESOURCE_BUSY) && (p->flags & IORESOURCE_EXCLUSIVE)) return true;
  }
  return false;
}

int __init iomem_option(char *value) {
  if (strstr(value, "relaxed")) strict_iomem_checks = false;
  // Tested second, so "strict" wins if both words are given.
  if (strstr(value, "strict")) strict_iomem_checks = true;
  return 1;
}

// "reserve=start,size[,start,size...]": keeps drivers off the ranges.
int __init reserve_option(char *value) {
  char *cursor = value;
  for (;;) {
    int start, count;
    // 2 means a number followed by a comma, which a start needs because its size must come next.
    if (get_option(&cursor, &start) != 2) break;
    if (get_option(&cursor, &count) == 0) break;
    // With the slots used up the remaining pairs are still read, which moves the cursor on to the
    // end of the text.
    if (reserve_used >= RESERVE_SLOTS) continue;
    resource *res = &reserve_slots[reserve_used];
    res->name = "reserved";
    res->start = (resource_size_t)start;
    res->end = (resource_size_t)start + (resource_size_t)count - 1;
    res->flags = IORESOURCE_BUSY;
    res->child = nullptr;
    // Port numbers end at 0xffff, so a higher start must mean memory. "0x300,0x20" reserves ports
    // 0x300-0x31f.
    resource *root = res->start >= 0x10000 ? &iomem_resource : &ioport_resource;
    // A refused range leaves the count alone, so the next pair reuses the slot.
    if (request_resource(root, res) == 0) reserve_used++;
  }
  return 1;
}

// Finds a free range and claims it under one lock, so nobody can take it in between. A node that
// already has a parent is resized or moved instead.
int allocate_resource(resource *root, resource *node, resource_size_t size, resource_size_t min,
                      resource_size_t max, resource_size_t align, resource_alignf alignf, void *alignf_data) {
  resource_constraint c = {min, max, align ? align : 1, alignf ? alignf : simple_align_resource, alignf_data};
  resource_lock_guard g;
  if (node->parent) return reallocate_resource_locked(root, node, size, c);
  int err = find_resource_locked(root, nullptr, node, size, c);
  if (err >= 0 && request_locked(root, node)) err = -EBUSY;
  return err;
}

resource *__request_region(resource *parent, resource_size_t start, resource_size_t n, const char *name, int flags) {
  // Allocated before interrupts go off, because this allocation may sleep.
  resource *res = alloc_resource(GFP_KERNEL);
  if (!res) return nullptr;
  res->name = name;
  res->start = start;
  res->end = start + n - 1;
  unsigned long irqflags;
  local_irq_save(irqflags);
  for (;;) {
    // Set again on each pass, since going into a window changes the parent whose type is copied.
    res->flags = (parent->flags & IORESOURCE_TYPE_BITS) | IORESOURCE_BUSY | (unsigned long)(unsigned)flags;
    resource *conflict = request_locked(parent, res);
    if (!conflict) break;
    // A window: the claim goes inside it.
    if (conflict != parent && !(conflict->flags & IORESOURCE_BUSY)) {
      parent = conflict;
      continue;
    }
    // Waiting requires that both the holder and the new claim are marked as muxed.
    if (conflict->flags & (unsigned long)(unsigned)flags & IORESOURCE_MUXED) {
      DEFINE_WAIT(wait);
      // Queued while interrupts are still off, so a release just before schedule() still wakes
      // this task. The claim is then tried again from the start, as another waiter may have been
      // faster.
      prepare_to_wait(&muxed_resource_wait, &wait, TASK_UNINTERRUPTIBLE);
      local_irq_restore(irqflags);
      schedule();
      finish_wait(&muxed_resource_wait, &wait);
      local_irq_save(irqflags);
      continue;
    }
    local_irq_restore(irqflags);
    free_resource(res);
    return nullptr;
  }
  local_irq_restore(irqflags);
  return res;
}

// Walks down through windows to the busy node. The range must match that node exactly; releasing
// part of a claim is refused with the warning below.
void __release_region(resource *parent, resource_size_t start, resource_size_t n) {
  resource_size_t end = start + n - 1;
  resource *res = nullptr;
  {
    resource_lock_guard g;
    resource **p = &parent->child;
    while ((res = *p)) {
      if (res->start <= start && res->end >= end) {
        if (!(res->flags & IORESOURCE_BUSY)) {
          p = &res->child;
          continue;
        }
        if (res->start != start || res->end != end) {
          res = nullptr;
          break;
        }
        *p = res->sibling;
        res->parent = nullptr;
        break;
      }
      p = &res->sibling;
    }
  }
  if (!res) {
    printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n", (unsigned long long)start,
           (unsigned long long)end);
    return;
  }
  // Waiters are woken after the node has left the tree, so their next attempt finds the range
  // free.
  if (res->flags & IORESOURCE_MUXED) wake_up_all(&muxed_resource_wait);
  free_resource(res);
}

int iomem_region_classify(resource_size_t start, size_t size, const char *name) {
  resource_size_t end = start + size - 1;
  int type = 0, other = 0;
  // Bytes of the range inside matching nodes: a range that runs on from
  // them into no node at all is only partly of the type.
  u64 covered = 0;
  resource_lock_guard g;
  for (resource *p = iomem_resource.child; p; p = p->sibling) {
    // The flags must be equal, so a node with any extra flag counts as another type.
    bool is_type = p->name && strcmp(p->name, name) == 0 && p->flags == (IORESOURCE_MEM | IORESOURCE_BUSY);
    int &count = is_type ? type : other;
    // The three tests together catch every overlap: the start inside the node, the end inside it,
    // or the node inside the range. One node may count twice, which is harmless as the counts are
    // just compared with 0.
    if (start >= p->start && start <= p->end) count++;
    if (end >= p->start && end <= p->end) count++;
    if (p->start >= start && p->end <= end) count++;
    if (is_type && p->start <= end && p->end >= start)
      covered += (u64)min(p->end, end) - (u64)max(p->start, start) + 1;
  }
  // For 0x1000-0x2fff with one matching node at 0x0-0x1fff, covered is 0x1000 of 0x2000 bytes, so
  // the result is mixed.
  if (other == 0 && type) return covered >= (u64)size ? REGION_INTERSECTS : REGION_MIXED;
  if (other == 0) return REGION_DISJOINT;
  return type ? REGION_MIXED : REGION_DISJOINT;
}

// Allocates the entry with extra_size zeroed bytes behind it for the caller. Without a resource
// the entry uses the one built into it.
resource_entry *resource_list_create_entry(resource *res, size_t extra_size) {
  auto *entry = (resource_entry *)kzalloc(sizeof(resource_entry) + extra_size, GFP_KERNEL);
  if (!entry) return nullptr;
  INIT_LIST_HEAD(&entry->node);
  entry->res = res ? res : &entry->__res;
  return entry;
}

// Frees the entries alone; a resource passed in from outside remains the caller's.
void resource_list_free(list_head *head) {
  while (!list_empty(head)) {
    resource_entry *entry = list_first_entry(head, resource_entry, node);
    list_del(&entry->node);
    kfree(entry);
  }
}

void __init resource_reserve_split(resource *root, resource_size_t start, resource_size_t end, const char *name) {
  resource_lock_guard g;
  if (root->start > start || root->end < end) {
    printk(KERN_ERR "resource: requested range [0x%llx-0x%llx] not in root %pr\n", (unsigned long long)start,
           (unsigned long long)end, root);
    // Nothing of the range lies in the root, so there is nothing to clip. Otherwise 0xff00-0x100ff
    // in the port tree is cut to 0xff00-0xffff.
    if (start > root->end || end < root->start) return;
    if (end > root->end) end = root->end;
    if (start < root->start) start = root->start;
    // The stack of whoever asked for the impossible range belongs here,
    // once the kernel can print its own.
    printk(KERN_ERR "resource: fixing request to [0x%llx-0x%llx]\n", (unsigned long long)start,
           (unsigned long long)end);
  }
  reserve_split_locked(root, start, end, name);
}
