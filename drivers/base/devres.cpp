// Managed device resources: records on a device's list, released newest
// first when a probe fails, when the driver unbinds and when the device is
// released. Group markers bracket stretches that can be released alone.
#include "base.h"
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/gfp.h>
#include <veska/irqflags.h>
#include <veska/mm.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// Ties resources to a device so that they are undone without the driver's help. An allocation puts
// a node in front of the caller's bytes, devres_add links it at the tail of the device's list, and
// to_devres leads from the bytes back to the node. The release function doubles as the record's
// type: lookups compare it before they ask the match function. The list is changed with interrupts
// masked, and a record is taken off it before its release function runs. The devm_ helpers are
// built on such records.
struct devres_node {
  list_head entry;
  dr_release_t release;
};

// Node and caller's bytes are one allocation, so freeing the record frees both.
struct devres {
  devres_node node;
  // The caller's bytes, aligned for 64-bit values.
  alignas(8) u8 data[];
};
static_assert(offsetof(devres, data) % 8 == 0);

// node[0] marks the start and node[1] the end. While node[1] is unlinked the group is open. color
// is scratch space for remove_nodes.
struct devres_group {
  devres_node node[2];
  void *id;
  int color;
};

// Identify group markers on the list; they release nothing.
void group_open_release(device *, void *) {}
// Has the same empty body as group_open_release but must remain a separate function, because
// node_to_group tells the markers apart by address.
void group_close_release(device *, void *) {}

// Returns null for an ordinary record. The two cases differ in the array element from which
// container_of steps back.
devres_group *node_to_group(devres_node *node) {
  if (node->release == group_open_release) return container_of(node, devres_group, node[0]);
  if (node->release == group_close_release) return container_of(node, devres_group, node[1]);
  return nullptr;
}

// Valid only for pointers handed out by this allocator; it computes an address and checks nothing.
devres *to_devres(void *res) { return (devres *)((u8 *)res - offsetof(devres, data)); }

// size counts the caller's bytes alone. They are cleared only with __GFP_ZERO, the node in either
// case.
devres *alloc_dr(dr_release_t release, size_t size, gfp_t gfp) {
  devres *dr = (devres *)kmalloc(sizeof(devres) + size, gfp);
  if (!dr) return nullptr;
  memset(&dr->node, 0, sizeof(dr->node));
  if (gfp & __GFP_ZERO) memset(dr->data, 0, size);
  INIT_LIST_HEAD(&dr->node.entry);
  dr->node.release = release;
  return dr;
}

void add_dr(device *dev, devres_node *node) {
  // A record may be linked once only; a second link would corrupt the list.
  BUG_ON(!list_empty(&node->entry));
  list_add_tail(&node->entry, &dev->devres_head);
}

// Searches from the newest, so the last one added wins among equals. A null match accepts the
// first record with this release function.
devres *find_dr(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  devres_node *node;
  list_for_each_entry_reverse(node, &dev->devres_head, entry) {
    devres *dr = container_of(node, devres, node);
    if (node->release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    return dr;
  }
  return nullptr;
}

int remove_nodes(device *dev, list_head *first, list_head *end, list_head *todo) {
  int cnt = 0, nr_groups = 0;
  list_head *cur = first;
  while (cur != end) {
    devres_node *node = container_of(cur, devres_node, entry);
    cur = cur->next;
    devres_group *grp = node_to_group(node);
    if (grp) {
      grp->color = 0;
      nr_groups++;
    } else {
      // first has to stay on the device's list, since the second pass starts from it.
      if (&node->entry == first) first = first->next;
      list_move_tail(&node->entry, todo);
      cnt++;
    }
  }
  if (!nr_groups) return cnt;
  // Only markers are left between first and end: a group both of whose
  // markers lie in the stretch (or an open one that starts in it) goes.
  cur = first;
  while (cur != end) {
    devres_node *node = container_of(cur, devres_node, entry);
    cur = cur->next;
    devres_group *grp = node_to_group(node);
    BUG_ON(!grp || list_empty(&grp->node[0].entry));
    // One point for each marker in the stretch and one for an end marker not yet linked. A closed
    // group inside gets 1 + 1 = 2, an open one gets 2 at its start marker, and a group with one
    // marker outside stays at 1 and is kept.
    grp->color++;
    if (list_empty(&grp->node[1].entry)) grp->color++;
    BUG_ON(grp->color <= 0 || grp->color > 2);
    if (grp->color == 2) {
      list_move_tail(&grp->node[0].entry, todo);
      list_del_init(&grp->node[1].entry);
    }
  }
  return cnt;
}

// Entered with interrupts masked and the caller's saved state in flags, which it restores itself;
// the caller must not restore them again.
int release_nodes(device *dev, list_head *first, list_head *end, unsigned long flags) {
  list_head todo = LIST_HEAD_INIT(todo);
  int cnt = remove_nodes(dev, first, end, &todo);
  local_irq_restore(flags);
  // Newest first; releases run with interrupts on and off the list.
  while (!list_empty(&todo)) {
    devres_node *node = container_of(todo.prev, devres_node, entry);
    list_del_init(&node->entry);
    if (devres_group *grp = node_to_group(node)) {
      kfree(grp);
      continue;
    }
    devres *dr = container_of(node, devres, node);
    dr->node.release(dev, dr->data);
    kfree(dr);
  }
  return cnt;
}

// With an id, finds the newest group of that id, open or closed. With null, finds the newest group
// still open.
devres_group *find_group(device *dev, void *id) {
  devres_node *node;
  list_for_each_entry_reverse(node, &dev->devres_head, entry) {
    if (node->release != group_open_release) continue;
    devres_group *grp = container_of(node, devres_group, node[0]);
    if (id) {
      if (grp->id == id) return grp;
    } else if (list_empty(&grp->node[1].entry)) {
      return grp;
    }
  }
  return nullptr;
}

// Nothing to undo, as the memory is part of the record. The function still serves as the key by
// which devm_kfree finds it.
void devm_kmalloc_release(device *, void *) {}

int devm_kmalloc_match(device *, void *res, void *data) { return res == data; }

struct action_devres {
  void *data;
  void (*action)(void *data);
};

void devm_action_release(device *, void *res) {
  action_devres *devres = (action_devres *)res;
  devres->action(devres->data);
}

// Compares function and argument, since one function may be registered for several objects.
int devm_action_match(device *, void *res, void *p) {
  action_devres *devres = (action_devres *)res;
  action_devres *target = (action_devres *)p;
  return devres->action == target->action && devres->data == target->data;
}

struct pages_devres {
  unsigned long addr;
  unsigned int order;
};

void devm_pages_release(device *, void *res) {
  pages_devres *devres = (pages_devres *)res;
  free_pages(devres->addr, devres->order);
}

int devm_pages_match(device *, void *res, void *p) {
  return ((pages_devres *)res)->addr == ((pages_devres *)p)->addr;
}

}  // namespace

void *devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int) {
  // Zeroed whatever gfp says. The record is on no list yet, so it still needs devres_add or
  // devres_free.
  devres *dr = alloc_dr(release, size, gfp | __GFP_ZERO);
  return dr ? dr->data : nullptr;
}

void devres_free(void *res) {
  if (!res) return;
  devres *dr = to_devres(res);
  // Freeing a linked record would leave the device's list pointing into freed memory.
  BUG_ON(!list_empty(&dr->node.entry));
  kfree(dr);
}

void devres_add(device *dev, void *res) {
  irq_save_guard g;
  add_dr(dev, &to_devres(res)->node);
}

void *devres_find(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  irq_save_guard g;
  devres *dr = find_dr(dev, release, match, match_data);
  return dr ? dr->data : nullptr;
}

// Finds or adds in one masked step, so two callers cannot both add. new_res is taken over: it is
// linked, or freed when a match exists. Callers go on with the returned pointer only.
void *devres_get(device *dev, void *new_res, dr_match_t match, void *match_data) {
  devres *new_dr = to_devres(new_res);
  devres *dr;
  {
    irq_save_guard g;
    dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
      add_dr(dev, &new_dr->node);
      dr = new_dr;
      // Now owned by the list; the null makes devres_free below do nothing.
      new_res = nullptr;
    }
  }
  devres_free(new_res);
  return dr->data;
}

// Unlinks without calling release. The record then belongs to the caller, who ends it with
// devres_free.
void *devres_remove(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  irq_save_guard g;
  devres *dr = find_dr(dev, release, match, match_data);
  if (!dr) return nullptr;
  list_del_init(&dr->node.entry);
  return dr->data;
}

// Frees the record but leaves the resource alone; devres_release also runs the release function.
int devres_destroy(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  devres_free(res);
  return 0;
}

int devres_release(device *dev, dr_release_t release, dr_match_t match, void *match_data) {
  void *res = devres_remove(dev, release, match, match_data);
  if (!res) return -ENOENT;
  // The record is already unlinked, so a release of the whole device cannot run this a second
  // time.
  release(dev, res);
  devres_free(res);
  return 0;
}

void devres_for_each_res(device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(device *, void *, void *), void *data) {
  if (!fn) return;
  irq_save_guard g;
  for (list_head *pos = dev->devres_head.prev, *prev; pos != &dev->devres_head; pos = prev) {
    // Read before fn is called, so fn may unlink the current record. fn runs with interrupts
    // masked and must not sleep.
    prev = pos->prev;
    devres_node *node = container_of(pos, devres_node, entry);
    devres *dr = container_of(node, devres, node);
    if (node->release != release) continue;
    if (match && !match(dev, dr->data, match_data)) continue;
    fn(dev, dr->data, data);
  }
}

int devres_release_all(device *dev) {
  // A list head never initialised means the device never was.
  if (WARN_ON(dev->devres_head.next == nullptr)) return -ENODEV;
  unsigned long flags;
  local_irq_save(flags);
  return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

// Returns the id for the later group calls. A null id is replaced by the group's own address,
// which is unique while the group exists.
void *devres_open_group(device *dev, void *id, gfp_t gfp) {
  devres_group *grp = (devres_group *)kmalloc(sizeof(*grp), gfp);
  if (!grp) return nullptr;
  grp->node[0].release = group_open_release;
  grp->node[1].release = group_close_release;
  INIT_LIST_HEAD(&grp->node[0].entry);
  INIT_LIST_HEAD(&grp->node[1].entry);
  grp->id = id ? id : grp;
  grp->color = 0;
  irq_save_guard g;
  add_dr(dev, &grp->node[0]);
  return grp->id;
}

// A null id closes the newest open group. Naming one that is already closed trips the BUG_ON in
// add_dr.
void devres_close_group(device *dev, void *id) {
  irq_save_guard g;
  devres_group *grp = find_group(dev, id);
  if (grp) add_dr(dev, &grp->node[1]);
  else WARN_ON(1);
}

// Takes away the markers only; the resources between them stay with the device.
void devres_remove_group(device *dev, void *id) {
  devres_group *grp;
  {
    irq_save_guard g;
    grp = find_group(dev, id);
    if (grp) {
      list_del_init(&grp->node[0].entry);
      // Harmless for an open group, whose end marker has pointed to itself since
      // devres_open_group.
      list_del_init(&grp->node[1].entry);
    }
  }
  if (grp) kfree(grp);
  else WARN_ON(1);
}

int devres_release_group(device *dev, void *id) {
  unsigned long flags;
  local_irq_save(flags);
  devres_group *grp = find_group(dev, id);
  if (!grp) {
    local_irq_restore(flags);
    WARN_ON(1);
    return 0;
  }
  list_head *first = &grp->node[0].entry;
  list_head *end = &dev->devres_head;
  // end is exclusive. A closed group stops just past its end marker, so with open, x, close, y the
  // release takes x and keeps y; an open group runs to the end of the list.
  if (!list_empty(&grp->node[1].entry)) end = grp->node[1].entry.next;
  return release_nodes(dev, first, end, flags);
}

// On -ENOMEM the action is neither recorded nor run, so the caller has to undo its work itself.
int devm_add_action(device *dev, void (*action)(void *), void *data) {
  action_devres *devres = (action_devres *)devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL);
  if (!devres) return -ENOMEM;
  devres->data = data;
  devres->action = action;
  devres_add(dev, devres);
  return 0;
}

// Drops the newest matching record without running the action, and warns if there is none.
void devm_remove_action(device *dev, void (*action)(void *), void *data) {
  action_devres devres = {.data = data, .action = action};
  WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

void *devm_kmalloc(device *dev, size_t size, gfp_t gfp) {
  devres *dr = alloc_dr(devm_kmalloc_release, size, gfp);
  if (!dr) return nullptr;
  devres_add(dev, dr->data);
  return dr->data;
}

// Needs the exact pointer that devm_kmalloc returned, directly or through a helper such as
// devm_kstrdup. Another pointer only causes a warning.
void devm_kfree(device *dev, void *p) {
  int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
  WARN_ON(rc);
}

char *devm_kstrdup(device *dev, const char *s, gfp_t gfp) {
  if (!s) return nullptr;
  size_t size = strlen(s) + 1;
  char *buf = (char *)devm_kmalloc(dev, size, gfp);
  if (buf) memcpy(buf, s, size);
  return buf;
}

void *devm_kmemdup(device *dev, const void *src, size_t len, gfp_t gfp) {
  void *p = devm_kmalloc(dev, len, gfp);
  if (p) memcpy(p, src, len);
  return p;
}

char *devm_kvasprintf(device *dev, gfp_t gfp, const char *fmt, va_list ap) {
  va_list aq;
  va_copy(aq, ap);
  // Measures without writing: "eth%d" with 10 gives 5, so 6 bytes are allocated with the NUL. It
  // walks a copy, because ap is needed again for the real formatting.
  unsigned int len = vsnprintf(nullptr, 0, fmt, aq);
  va_end(aq);
  char *p = (char *)devm_kmalloc(dev, len + 1, gfp);
  if (!p) return nullptr;
  vsnprintf(p, len + 1, fmt, ap);
  return p;
}

char *devm_kasprintf(device *dev, gfp_t gfp, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char *p = devm_kvasprintf(dev, gfp, fmt, ap);
  va_end(ap);
  return p;
}

unsigned long devm_get_free_pages(device *dev, gfp_t gfp, unsigned int order) {
  unsigned long addr = __get_free_pages(gfp, order);
  if (!addr) return 0;
  pages_devres *devres = (pages_devres *)devres_alloc(devm_pages_release, sizeof(pages_devres), GFP_KERNEL);
  if (!devres) {
    // With no record, nothing would return the pages later, so they go back at once.
    free_pages(addr, order);
    return 0;
  }
  devres->addr = addr;
  devres->order = order;
  devres_add(dev, devres);
  return addr;
}

void devm_free_pages(device *dev, unsigned long addr) {
  // Only addr takes part in the match. free_pages gets the order stored in the record, not this 0.
  pages_devres devres = {.addr = addr, .order = 0};
  WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}
