// Working-set detection. Reclaim leaves a shadow entry in the page-cache
// slot of an evicted file page: its zone and the zone's inactive age (the
// count of evictions and activations) at that moment. When the page comes
// back, the distance between then and now is how much longer the inactive
// list would have had to be for the page to stay; if the active file list
// could have given that room, the page was part of the working set and
// starts active.
//
// Tree nodes holding only shadow entries are listed on shadow_node_lru and
// pruned by a shrinker when there are too many of them.
#include <veska/bug.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/list_lru.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/radix-tree.h>
#include <veska/sched.h>
#include <veska/shrinker.h>
#include <veska/swap.h>

list_lru shadow_node_lru;

namespace {

// Bit 1 marks an exceptional entry; bit 2 is the zone; the stamp above.
constexpr uintptr_t EXCEPTIONAL_ENTRY = 2;
constexpr unsigned EVICTION_SHIFT = 3;
constexpr unsigned long EVICTION_MASK = (1ul << (32 - EVICTION_SHIFT)) - 1;

shrinker workingset_shadow_shrinker = {
    .count_objects = shadow_node_count,
    .scan_objects = shadow_node_scan,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = SHRINKER_NUMA_AWARE,
    .list = {},
    .nr_deferred = nullptr,
};

lru_status shadow_node_isolate(list_head *item, list_lru_node *lru, spinlock_t *, void *) {
  radix_tree_node *node = container_of(item, radix_tree_node, owner_list);
  address_space *mapping = (address_space *)node->owner_data;
  list_lru_isolate(lru, item);
  // Listed only while it holds shadows and no page.
  BUG_ON(!workingset_node_shadows(node) || workingset_node_pages(node));
  for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
    if (!node->slots[i]) continue;
    BUG_ON(!radix_tree_exceptional_entry(node->slots[i]));
    WRITE_ONCE(node->slots[i], nullptr);
    workingset_node_shadows_dec(node);
    BUG_ON(!mapping->nrshadows);
    mapping->nrshadows--;
  }
  BUG_ON(node->count);
  mod_zone_page_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM, 1);
  if (!__radix_tree_delete_node(&mapping->page_tree, node)) BUG();
  // Interrupts were masked for the whole walk: let them in between nodes.
  local_irq_enable();
  cond_resched();
  local_irq_disable();
  return LRU_REMOVED_RETRY;
}

}  // namespace

void workingset_node_track(radix_tree_node *node, address_space *mapping) {
  // Reclaim under early memory pressure can leave shadows before the list
  // exists; such a node stays unlisted and goes with its file.
  if (!list_empty(&node->owner_list) || !shadow_node_lru.node) return;
  node->owner_data = mapping;
  (void)list_lru_add(&shadow_node_lru, &node->owner_list);
}

void workingset_node_untrack(radix_tree_node *node) {
  if (!list_empty(&node->owner_list)) (void)list_lru_del(&shadow_node_lru, &node->owner_list);
}

void workingset_shadow_unpack(void *shadow, int *zone_idx_out, unsigned long *eviction) {
  uintptr_t entry = (uintptr_t)shadow >> 2;
  *zone_idx_out = (int)(entry & 1);
  *eviction = (entry >> 1) & EVICTION_MASK;
}

void *workingset_shadow_make(address_space *, page *p) {
  zone *z = page_zone(p);
  unsigned long eviction = __atomic_add_fetch(&z->inactive_age, 1, __ATOMIC_RELAXED);
  uintptr_t entry = ((eviction & EVICTION_MASK) << 1) | (uintptr_t)zone_idx(z);
  return (void *)((entry << 2) | EXCEPTIONAL_ENTRY);
}

bool workingset_refault_check(void *shadow) {
  int zid;
  unsigned long eviction;
  workingset_shadow_unpack(shadow, &zid, &eviction);
  zone *z = &NODE_DATA(0)->node_zones[zid];
  unsigned long refault = __atomic_load_n(&z->inactive_age, __ATOMIC_RELAXED);
  unsigned long active_file = (unsigned long)zone_page_state(z, NR_ACTIVE_FILE);
  // The stamp keeps 29 bits: the distance is taken modulo that.
  unsigned long distance = (refault - eviction) & EVICTION_MASK;
  mod_zone_page_state(z, WORKINGSET_REFAULT, 1);
  if (distance <= active_file) {
    mod_zone_page_state(z, WORKINGSET_ACTIVATE, 1);
    return true;
  }
  return false;
}

void workingset_note_activation(page *p) { __atomic_add_fetch(&page_zone(p)->inactive_age, 1, __ATOMIC_RELAXED); }

unsigned long shadow_node_count(shrinker *, shrink_control *sc) {
  unsigned long shadow_nodes;
  {
    irq_save_guard g;
    shadow_nodes = list_lru_count_node(&shadow_node_lru, sc->nid);
  }
  // A node of 64 slots for every 16 pages of memory is plenty: beyond
  // that the shadows cost more than they tell.
  unsigned long max_nodes = NODE_DATA(sc->nid)->node_present_pages / 16;
  return shadow_nodes > max_nodes ? shadow_nodes - max_nodes : 0;
}

unsigned long shadow_node_scan(shrinker *, shrink_control *sc) {
  irq_save_guard g;
  return list_lru_walk_node(&shadow_node_lru, sc->nid, shadow_node_isolate, nullptr, &sc->nr_to_scan);
}

int __init workingset_setup() {
  int err = list_lru_init(&shadow_node_lru);
  if (err) return err;
  err = register_shrinker(&workingset_shadow_shrinker);
  if (err) list_lru_destroy(&shadow_node_lru);
  return err;
}
device_initcall(workingset_setup);
