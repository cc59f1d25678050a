// Arrays: one zero-filled allocation of a 64-byte header and every element.
// Plain arrays are updated in place without a lock (a reader may see a
// partly written value); the descriptor arrays (program and event arrays)
// hold object pointers that are exchanged atomically, so tail calls read
// their slots without locks.
#include <veska/bpf.h>
#include <veska/err.h>
#include <veska/init.h>
#include <veska/kernel.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <mips/page.h>

namespace {

// Registers three map types that share one allocator and one key walk and differ in what a slot
// holds. Plain arrays copy values in and hand out pointers to them. Descriptor arrays turn a
// user's descriptor into an object pointer through the map_fd_get_ptr hook, swap it into the slot,
// and give the displaced object to map_fd_put_ptr. Freeing waits out running programs before the
// memory goes.
constexpr u32 ARRAY_HEADER = 64;
constexpr u32 MAX_ARRAY_VALUE = (4u << 20) - 1;
constexpr gfp_t USER_SIZED_GFP = gfp_kernel | gfp_highmem | gfp_nowarn;

// Valid only for a map embedded in a bpf_array_map, as array_map_alloc creates it.
bpf_array_map *to_array(bpf_map *map) { return container_of(map, bpf_array_map, map); }

bpf_map *array_map_alloc(const bpf_attr *attr) {
  // The methods copy exactly 4 key bytes, and array_map_get_next_key computes max_entries - 1, so
  // neither another key size nor an empty array may get through.
  if (!attr->create.max_entries || attr->create.key_size != 4 || !attr->create.value_size)
    return (bpf_map *)ERR_PTR(-EINVAL);
  if (attr->create.value_size > MAX_ARRAY_VALUE) return (bpf_map *)ERR_PTR(-E2BIG);
  u32 elem_size = (u32)ALIGN(attr->create.value_size, 8);
  // Bounds the 32-bit product on the next line, which could otherwise wrap to a small allocation
  // with a large max_entries. For value_size 12 and 10 entries, elem_size is 16 and size is 64 +
  // 160 = 224, charged as one page.
  if (attr->create.max_entries > (0xffffffffu - PAGE_SIZE - ARRAY_HEADER) / elem_size)
    return (bpf_map *)ERR_PTR(-ENOMEM);
  u32 size = ARRAY_HEADER + attr->create.max_entries * elem_size;
  u32 pages = (u32)(ALIGN((u64)size, PAGE_SIZE) >> PAGE_SHIFT);
  uid_record *user;
  // Charged before allocating, so each later failure has to cancel the charge.
  int err = bpf_map_charge_init(pages, &user);
  if (err) return (bpf_map *)ERR_PTR(err);
  // Zeroing matters beyond the values: it makes descriptor slots start empty and leaves
  // owner_prog_type at 0, which prog_array_owner_check takes as no owner yet.
  bpf_array_map *array = (bpf_array_map *)kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
  // The size is the caller's: too much for memory is its error, reported
  // without the allocation-failure dump.
  if (!array) array = (bpf_array_map *)__vmalloc(size, USER_SIZED_GFP | gfp_zero, vm_kernel_prot());
  if (!array) {
    bpf_map_charge_cancel(user, pages);
    return (bpf_map *)ERR_PTR(-ENOMEM);
  }
  array->map.key_size = attr->create.key_size;
  array->map.value_size = attr->create.value_size;
  array->map.max_entries = attr->create.max_entries;
  array->map.pages = pages;
  array->map.user = user;
  array->elem_size = elem_size;
  return &array->map;
}

// Returns the address of the live element, not a copy; with elem_size 16, index 3 lies 48 bytes
// into value.
void *array_map_lookup_elem(bpf_map *map, void *key) {
  bpf_array_map *array = to_array(map);
  u32 index;
  memcpy(&index, key, 4);
  if (index >= map->max_entries) return nullptr;
  return array->value + array->elem_size * index;
}

// A key outside the array starts the walk. With 4 entries, key 9 gives 0, 0 gives 1, and 3 ends it
// with -ENOENT.
int array_map_get_next_key(bpf_map *map, void *key, void *next_key) {
  u32 index;
  memcpy(&index, key, 4);
  u32 next;
  if (index >= map->max_entries) next = 0;
  else if (index == map->max_entries - 1) return -ENOENT;
  else next = index + 1;
  memcpy(next_key, &next, 4);
  return 0;
}

int array_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  bpf_array_map *array = to_array(map);
  if (map_flags > BPF_EXIST) return -EINVAL;
  u32 index;
  memcpy(&index, key, 4);
  if (index >= map->max_entries) return -E2BIG;
  // Every element always exists.
  if (map_flags == BPF_NOEXIST) return -EEXIST;
  // Copies value_size rather than elem_size, so the padding up to 8 bytes is left zero.
  memcpy(array->value + array->elem_size * index, value, map->value_size);
  return 0;
}

// Elements are part of the allocation and cannot be removed one by one.
int array_map_delete_elem(bpf_map *, void *) { return -EINVAL; }

void array_map_free(bpf_map *map) {
  // Tail calls and lookups use the array without taking a lock, so runs in progress must end
  // before it is freed.
  synchronize_sched();
  kvfree(to_array(map));
}

constinit const bpf_map_ops array_ops = {
    .map_alloc = array_map_alloc,
    .map_free = array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = array_map_lookup_elem,
    .map_update_elem = array_map_update_elem,
    .map_delete_elem = array_map_delete_elem,
    .map_fd_get_ptr = nullptr,
    .map_fd_put_ptr = nullptr,
};

// ---------------------------------------------------------------------------
// Descriptor arrays.

bpf_map *fd_array_map_alloc(const bpf_attr *attr) {
  // A descriptor is 4 bytes, which the allocator rounds up to 8 per element: room enough for the
  // pointer stored in its place.
  if (attr->create.value_size != sizeof(u32)) return (bpf_map *)ERR_PTR(-EINVAL);
  return array_map_alloc(attr);
}

void **fd_slots(bpf_map *map) { return (void **)to_array(map)->value; }

void fd_array_map_free(bpf_map *map) {
  synchronize_sched();
  // The last user reference emptied every slot before the last reference.
  for (u32 i = 0; i < map->max_entries; i++) WARN_ON(fd_slots(map)[i] != nullptr);
  kvfree(to_array(map));
}

// Keeps the stored object pointers from being handed out as values.
void *fd_array_map_lookup_elem(bpf_map *, void *) { return nullptr; }

int fd_array_map_update_elem(bpf_map *map, void *key, void *value, u64 map_flags) {
  if (map_flags != BPF_ANY) return -EINVAL;
  u32 index, ufd;
  memcpy(&index, key, 4);
  memcpy(&ufd, value, 4);
  // Tested before the object is fetched, so this error has no reference to give back.
  if (index >= map->max_entries) return -E2BIG;
  void *new_ptr = map->ops->map_fd_get_ptr(map, (int)ufd);
  if (IS_ERR(new_ptr)) return (int)PTR_ERR(new_ptr);
  // The exchange hands each displaced pointer to exactly one caller, so racing updates and deletes
  // cannot release the same object twice.
  void *old_ptr = __atomic_exchange_n(&fd_slots(map)[index], new_ptr, __ATOMIC_ACQ_REL);
  if (old_ptr) map->ops->map_fd_put_ptr(old_ptr);
  return 0;
}

int fd_array_map_delete_elem(bpf_map *map, void *key) {
  u32 index;
  memcpy(&index, key, 4);
  if (index >= map->max_entries) return -E2BIG;
  void *old_ptr = __atomic_exchange_n(&fd_slots(map)[index], nullptr, __ATOMIC_ACQ_REL);
  if (!old_ptr) return -ENOENT;
  map->ops->map_fd_put_ptr(old_ptr);
  return 0;
}

void *prog_fd_array_get_ptr(bpf_map *map, int fd) {
  bpf_prog *prog = bpf_prog_get((u32)fd);
  if (IS_ERR(prog)) return prog;
  // On a mismatch the reference just taken is dropped here; on success it passes to the slot.
  if (!prog_array_owner_check(to_array(map), prog)) {
    bpf_prog_put(prog);
    return ERR_PTR(-EINVAL);
  }
  return prog;
}

// A tail call may be running the program right now.
void prog_fd_array_put_ptr(void *ptr) { bpf_prog_put_rcu((bpf_prog *)ptr); }

constinit const bpf_map_ops prog_array_ops = {
    .map_alloc = fd_array_map_alloc,
    .map_free = fd_array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = fd_array_map_lookup_elem,
    .map_update_elem = fd_array_map_update_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = prog_fd_array_get_ptr,
    .map_fd_put_ptr = prog_fd_array_put_ptr,
};

// Event arrays take no object of any kind in this system.
void *event_fd_array_get_ptr(bpf_map *, int) { return ERR_PTR(-EINVAL); }
// Nothing to release, since the get hook always fails and no slot is ever filled.
void event_fd_array_put_ptr(void *) {}

void event_array_map_free(bpf_map *map) {
  // Must precede the free below, which warns about any slot still occupied.
  bpf_fd_array_map_clear(map);
  fd_array_map_free(map);
}

constinit const bpf_map_ops event_array_ops = {
    .map_alloc = fd_array_map_alloc,
    .map_free = event_array_map_free,
    .map_get_next_key = array_map_get_next_key,
    .map_lookup_elem = fd_array_map_lookup_elem,
    .map_update_elem = fd_array_map_update_elem,
    .map_delete_elem = fd_array_map_delete_elem,
    .map_fd_get_ptr = event_fd_array_get_ptr,
    .map_fd_put_ptr = event_fd_array_put_ptr,
};

constinit bpf_map_type_desc array_type = {.list_node = {nullptr, nullptr}, .ops = &array_ops, .type = BPF_MAP_TYPE_ARRAY};
constinit bpf_map_type_desc prog_array_type = {
    .list_node = {nullptr, nullptr}, .ops = &prog_array_ops, .type = BPF_MAP_TYPE_PROG_ARRAY};
constinit bpf_map_type_desc event_array_type = {
    .list_node = {nullptr, nullptr}, .ops = &event_array_ops, .type = BPF_MAP_TYPE_PERF_EVENT_ARRAY};

int __init register_array_maps() {
  bpf_map_type_register(&array_type);
  bpf_map_type_register(&prog_array_type);
  bpf_map_type_register(&event_array_type);
  return 0;
}

}  // namespace
late_initcall(register_array_maps);

// Deletes slot by slot, so each object is released through the map's own put hook; -ENOENT from
// empty slots is expected and ignored.
void bpf_fd_array_map_clear(bpf_map *map) {
  for (u32 i = 0; i < map->max_entries; i++) {
    u32 key = i;
    (void)fd_array_map_delete_elem(map, &key);
  }
}
