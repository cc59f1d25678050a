// Boot memory regions. The two arrays start on static tables of 128 records
// and are doubled (from boot memory itself, or the slab allocator once it
// works) only after memblock_resize_allow. All of it is start-up code.
#include <veska/memblock.h>
#include <veska/bug.h>
#include <veska/crashlog.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>

namespace {

// Each starts as the empty array: one record of size 0 on node 1 (no node).
memblock_region_rec memory_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {{0, 0, 0, MAX_NUMNODES}};
// Both tables keep their records sorted by base and free of overlap. Searches, walks and merges
// further down depend on that order.
memblock_region_rec reserved_init_regions[INIT_MEMBLOCK_REGIONS] __initdata = {{0, 0, 0, MAX_NUMNODES}};

// While this is false, array_grow refuses, so an addition that no longer fits its table fails with
// -12.
bool resize_allowed __initdata;
// These two record which allocator the current table came from, so that array_grow knows how to
// release it at the next doubling.
bool memory_in_slab __initdata;
bool reserved_in_slab __initdata;
// Set once a mirrored range has been announced. From then on default allocations ask for mirrored
// memory first.
bool some_range_mirrored __initdata;

constexpr u32 RECORD_SIZE = sizeof(memblock_region_rec);

// Cuts a range so that base + size cannot pass 0xffffffff and wrap. For base 0xfffff000 and size
// 0x2000 the result is 0xfff.
phys_addr_t clamp_size(phys_addr_t base, phys_addr_t size) { return min<phys_addr_t>(size, 0xffffffffu - base); }

u32 default_flags() { return some_range_mirrored ? MEMBLOCK_MIRROR : 0; }

bool is_memory(const memblock_region_array *a) { return a == &memblock.memory; }

}  // namespace

// An empty array has count 1, not 0: its one record of size 0 lets code read regions[0] without a
// check. A size of 0 in that record is the test for "empty".
memblock_state memblock __initdata = {
    .current_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {.count = 1, .capacity = INIT_MEMBLOCK_REGIONS, .total_size = 0,
               .regions = memory_init_regions, .name = "memory"},
    .reserved = {.count = 1, .capacity = INIT_MEMBLOCK_REGIONS, .total_size = 0,
                 .regions = reserved_init_regions, .name = "reserved"},
};
bool memblock_debug __initdata;

namespace {

const char *array_name(const memblock_region_array *a) {
  if (a == &memblock.memory) return "memory";
  if (a == &memblock.reserved) return "reserved";
  return "unknown";
}

// Puts a record at idx and adds its size to the total. The caller picks an idx that keeps the
// order, and has made room beforehand.
void __init region_insert_at(memblock_region_array *a, u32 idx, phys_addr_t base, phys_addr_t size, int node,
                             u32 flags) {
  // Checked before the shift below, which would otherwise write past the table's end.
  if (a->count >= a->capacity) panic("memblock: %s array overflow", array_name(a));
  memmove(&a->regions[idx + 1], &a->regions[idx], (a->count - idx) * RECORD_SIZE);
  a->regions[idx] = {base, size, flags, node};
  a->count++;
  a->total_size += size;
}

// Removes one record, and puts the empty record back when the last one goes, so count never stays
// at 0.
void __init region_delete_at(memblock_region_array *a, u32 idx) {
  a->total_size -= a->regions[idx].size;
  memmove(&a->regions[idx], &a->regions[idx + 1], (a->count - (idx + 1)) * RECORD_SIZE);
  a->count--;
  if (a->count == 0) {
    WARN_ON(a->total_size != 0);
    a->count = 1;
    a->regions[0] = {0, 0, 0, MAX_NUMNODES};
  }
}

// Joins neighbours that touch and agree in node and flags. With equal node and flags,
// 0x1000-0x2000 and 0x2000-0x3000 become 0x1000-0x3000. The total size does not change.
void __init regions_coalesce(memblock_region_array *a) {
  u32 i = 0;
  while (i + 1 < a->count) {
    memblock_region_rec *this_r = &a->regions[i], *next = &a->regions[i + 1];
    if (this_r->base + this_r->size != next->base || this_r->node != next->node || this_r->flags != next->flags) {
      // Records that overlap mean the order was broken by an earlier edit, and no later walk could
      // be relied on.
      if (this_r->base + this_r->size > next->base) panic("memblock: overlapping %s records", array_name(a));
      i++;
      continue;
    }
    // The index stays where it is, so the grown record is compared with its next neighbour too and
    // a whole run collapses into one.
    this_r->size += next->size;
    memmove(next, next + 1, (a->count - (i + 2)) * RECORD_SIZE);
    a->count--;
  }
}

// Doubles a table. The new area is the range the caller is about to add; it steers the search
// because the reserved array does not list it yet. Returns -1 with the old table untouched if
// growth is not allowed or no space is found.
int __init array_grow(memblock_region_array *a, phys_addr_t new_area_start, phys_addr_t new_area_size) {
  if (!resize_allowed) return -1;
  u32 old_cap = a->capacity;
  phys_addr_t old_size = old_cap * RECORD_SIZE;
  phys_addr_t new_size = old_size * 2;
  // Boot memory is taken in whole pages, and the same rounding is used when the old table is given
  // back.
  phys_addr_t new_alloc = PAGE_ALIGN(new_size);
  bool *in_slab = is_memory(a) ? &memory_in_slab : &reserved_in_slab;
  memblock_region_rec *new_table;
  phys_addr_t addr = 0;
  bool use_slab = slab_ready();
  if (use_slab) {
    new_table = (memblock_region_rec *)__kmalloc(new_size, gfp_kernel);
    addr = new_table ? (phys_addr_t)__pa(new_table) : 0;
  } else {
    if (!is_memory(a)) {
      // The range being reserved still looks free, so the table must be kept out of it: first
      // search above the range, then below it.
      addr = memblock_find_free_with_fallback(new_area_start + new_area_size, memblock.current_limit, new_alloc,
                                              PAGE_SIZE);
      if (!addr && new_area_size)
        addr = memblock_find_free_with_fallback(0, min(new_area_start, memblock.current_limit), new_alloc,
                                                PAGE_SIZE);
    } else {
      // For the memory array the search runs over RAM already recorded and not reserved.
      addr = memblock_find_free_with_fallback(0, memblock.current_limit, new_alloc, PAGE_SIZE);
    }
    new_table = addr ? (memblock_region_rec *)__va(addr) : nullptr;
  }
  // Address 0 stands for failure on both the slab and the boot memory path.
  if (!addr) {
    printk(KERN_ERR "memblock: Failed to double %s array from %ld to %ld entries !\n", array_name(a),
           (long)old_cap, (long)old_cap * 2);
    return -1;
  }
  if (memblock_debug)
    printk(KERN_INFO "memblock: %s is doubled to %ld at [%#010llx-%#010llx]", array_name(a), (long)old_cap * 2,
           (unsigned long long)addr, (unsigned long long)(addr + new_size - 1));

  // The array is switched to the new table before the old one is freed and the new one reserved.
  // Both of those steps may edit this very array and need its doubled capacity.
  memblock_region_rec *old_table = a->regions;
  memcpy(new_table, old_table, old_size);
  memset(new_table + old_cap, 0, old_size);
  a->regions = new_table;
  a->capacity = old_cap * 2;

  // A slab table goes back to the slab. The static start tables are not freed, and any other table
  // came from boot memory, so its reservation is dropped.
  if (*in_slab) kfree(old_table);
  else if (old_table != memory_init_regions && old_table != reserved_init_regions)
    (void)memblock_free(__pa(old_table), PAGE_ALIGN(old_size));

  // The table is already in use here. Left unreserved, its memory could be handed out again, so
  // there is no way to carry on.
  if (!use_slab && memblock_reserve(addr, new_alloc) != 0) panic("memblock: cannot reserve its doubled table");
  *in_slab = use_slab;
  return 0;
}

// Adds a range, inserting just the parts that no record covers yet. Pass 0 counts the missing
// pieces so the table can be grown first; pass 1 inserts them. With 0x1000-0x2000 and
// 0x3000-0x4000 present, adding 0-0x5000 gives three pieces: 0-0x1000, 0x2000-0x3000 and
// 0x4000-0x5000. Parts already covered keep their node and flags.
int __init add_region_core(memblock_region_array *a, phys_addr_t base, phys_addr_t size, int node, u32 flags) {
  size = clamp_size(base, size);
  if (!size) return 0;
  // The empty record is overwritten, not kept beside the new one, or it would stay as a record of
  // size 0.
  if (a->regions[0].size == 0) {
    WARN_ON(a->count != 1 || a->total_size != 0);
    a->regions[0] = {base, size, flags, node};
    a->total_size = size;
    return 0;
  }
  phys_addr_t end = base + size;
  for (int pass = 0; pass < 2; pass++) {
    bool insert = pass == 1;
    u32 pieces = 0;
    // The cursor marks how far the new range is dealt with; whatever lies between it and the next
    // record is missing.
    phys_addr_t cursor = base;
    u32 i;
    for (i = 0; i < a->count; i++) {
      memblock_region_rec *r = &a->regions[i];
      phys_addr_t rbase = r->base, rend = r->base + r->size;
      // Records are sorted, so none after this one can overlap the range.
      if (rbase >= end) break;
      if (rend <= cursor) continue;
      if (rbase > cursor) {
        // Reached when the new range runs into a record, which is then expected to have the same
        // node and flags.
        WARN_ON(r->node != node || r->flags != flags);
        pieces++;
        if (insert) {
          // The step of i skips the inserted piece, so i again names the record whose bounds were
          // read above.
          region_insert_at(a, i++, cursor, rbase - cursor, node, flags);
        }
      }
      cursor = min(rend, end);
    }
    // What is left lies behind the last overlapping record, and i is already its place in the
    // order.
    if (cursor < end) {
      pieces++;
      if (insert) region_insert_at(a, i, cursor, end - cursor, node, flags);
    }
    if (!insert) {
      // The range was fully covered, so there is nothing to insert or merge.
      if (!pieces) return 0;
      // Tested again after each doubling, because growing the reserved array can add a record for
      // the new table itself.
      while (a->count + pieces > a->capacity)
        if (array_grow(a, base, size) < 0) return -12;
    }
  }
  regions_coalesce(a);
  return 0;
}

// Cuts the records that cross base or the range's end, so that the range is made up of whole
// records, then returns them as start_rgn up to but not including end_rgn. Both are 0 if nothing
// overlaps. For a record 0x1000-0x5000 and the range 0x2000-0x3000 the result is three records,
// with start 1 and end 2. Callers can then change or delete records without touching memory
// outside the range.
int __init split_at_bounds(memblock_region_array *a, phys_addr_t base, phys_addr_t size, u32 *start_rgn,
                           u32 *end_rgn) {
  *start_rgn = *end_rgn = 0;
  size = clamp_size(base, size);
  if (!size) return 0;
  phys_addr_t end = base + size;
  // Each of the two bounds can cut at most one record, so two spare places are enough.
  while (a->count + 2 > a->capacity)
    if (array_grow(a, base, size) < 0) return -12;
  for (u32 i = 0; i < a->count; i++) {
    memblock_region_rec *r = &a->regions[i];
    phys_addr_t rbase = r->base, rend = rbase + r->size;
    if (rbase >= end) break;
    if (rend <= base) continue;
    if (rbase < base) {
      // The lower part goes in front; the walk goes on with the upper one.
      r->base = base;
      r->size -= base - rbase;
      // region_insert_at adds the lower part's size again, so it is taken off here to keep the
      // total right.
      a->total_size -= base - rbase;
      region_insert_at(a, i, rbase, base - rbase, r->node, r->flags);
    } else if (rend > end) {
      // The lower part goes in front and is looked at again.
      r->base = end;
      r->size -= end - rbase;
      a->total_size -= end - rbase;
      // The step back makes the loop visit the inserted lower part next. At index 0 the unsigned i
      // wraps and the loop's increment brings it back to 0.
      region_insert_at(a, i--, rbase, end - rbase, r->node, r->flags);
    } else {
      // end_rgn is still 0 until the first record inside the range is found, so start_rgn is set
      // once.
      if (!*end_rgn) *start_rgn = i;
      *end_rgn = i + 1;
    }
  }
  return 0;
}

// Removes a range from an array, also from the middle of a record. Parts of the range that were
// not recorded are ignored. It can fail with -12, since the cut may need more records.
int __init remove_region_core(memblock_region_array *a, phys_addr_t base, phys_addr_t size) {
  u32 start, end;
  int ret = split_at_bounds(a, base, size, &start, &end);
  if (ret) return ret;
  // Goes from the highest index down, so a deletion does not move the records still to be deleted.
  for (u32 i = end; i-- > start;) region_delete_at(a, i);
  return 0;
}

// Changes one flag over a range of the memory array. The merge at the end undoes cuts that turned
// out to make no difference.
int __init set_flag_range(phys_addr_t base, phys_addr_t size, bool set, u32 flag) {
  memblock_region_array *a = &memblock.memory;
  u32 start, end;
  int ret = split_at_bounds(a, base, size, &start, &end);
  if (ret) return ret;
  for (u32 i = start; i < end; i++) {
    if (set) a->regions[i].flags |= flag;
    else a->regions[i].flags &= ~flag;
  }
  regions_coalesce(a);
  return 0;
}

}  // namespace

// Each RAM range added gives the crash log its chance to place its area
// (the first range that suits wins).
int __init memblock_add_node_range(phys_addr_t base, phys_addr_t size, int node) {
  // The range is recorded before the crash log is told of it, and a range that could not be
  // recorded is not offered.
  int r = add_region_core(&memblock.memory, base, size, node, 0);
  if (!r) crashlog_reserve_memblock(base, size);
  return r;
}

int __init memblock_add(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    printk(KERN_INFO "memblock_add: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
           (unsigned long long)(base + size - 1), 0ul, __builtin_return_address(0));
  // MAX_NUMNODES marks the range as having no node yet; memblock_node_assign can set one later.
  int r = add_region_core(&memblock.memory, base, size, MAX_NUMNODES, 0);
  if (!r) crashlog_reserve_memblock(base, size);
  return r;
}

// Reserving a range that is partly or wholly reserved already succeeds and adds just the missing
// parts. Reservations are not counted, so one free ends them all.
int __init memblock_reserve(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    printk(KERN_INFO "memblock_reserve: [%#016llx-%#016llx] flags %#02lx %pF\n", (unsigned long long)base,
           (unsigned long long)(base + size - 1), 0ul, __builtin_return_address(0));
  return add_region_core(&memblock.reserved, base, size, MAX_NUMNODES, 0);
}

int __init memblock_remove_memory_range(phys_addr_t base, phys_addr_t size) {
  return remove_region_core(&memblock.memory, base, size);
}

// Drops a reservation or a part of one. The memory record stays, so the range can be found again
// by the free range walks.
int __init memblock_free(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    printk(KERN_INFO "   memblock_free: [%#016llx-%#016llx] %pF\n", (unsigned long long)base,
           (unsigned long long)(base + size - 1), __builtin_return_address(0));
  return remove_region_core(&memblock.reserved, base, size);
}

void __init __memblock_free_early(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    printk(KERN_INFO "%s: [%#016llx-%#016llx] %pF\n", "__memblock_free_early", (unsigned long long)base,
           (unsigned long long)(base + size - 1), __builtin_return_address(0));
  (void)remove_region_core(&memblock.reserved, base, size);
}

// Releases the range page by page through pages_boot_release and leaves the reserved array as it
// is.
void __init __memblock_free_late(phys_addr_t base, phys_addr_t size) {
  if (memblock_debug)
    printk(KERN_INFO "%s: [%#016llx-%#016llx] %pF\n", "__memblock_free_late", (unsigned long long)base,
           (unsigned long long)(base + size - 1), __builtin_return_address(0));
  // Rounded inwards, so a page only partly in the range is kept. With 4 KiB pages, 0x1800-0x3800
  // releases just page 2.
  unsigned long cursor = PFN_UP(base), end = PFN_DOWN(base + size);
  for (; cursor < end; cursor++) {
    pages_boot_release(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

// Sets the node on the part of the records inside the range. Memory not recorded in the array is
// not added.
int __init memblock_node_assign(phys_addr_t base, phys_addr_t size, memblock_region_array *a, int node) {
  u32 start, end;
  int ret = split_at_bounds(a, base, size, &start, &end);
  if (ret) return ret;
  for (u32 i = start; i < end; i++) a->regions[i].node = node;
  regions_coalesce(a);
  return 0;
}

int __init memblock_hotplug_flag_set(phys_addr_t base, phys_addr_t size) {
  return set_flag_range(base, size, true, MEMBLOCK_HOTPLUG);
}
int __init memblock_hotplug_flag_clear(phys_addr_t base, phys_addr_t size) {
  return set_flag_range(base, size, false, MEMBLOCK_HOTPLUG);
}
int __init memblock_mirror_flag_set(phys_addr_t base, phys_addr_t size) {
  // Set before the flag change and kept even if that fails. The allocators then try mirrored
  // memory first and fall back to the rest.
  some_range_mirrored = true;
  return set_flag_range(base, size, true, MEMBLOCK_MIRROR);
}

// Shrinks each memory record to aligned bounds and drops those with nothing left. With align
// 0x10000, 0x1000-0x25000 becomes 0x10000-0x20000.
void __init memblock_memory_trim_to_align(phys_addr_t align) {
  memblock_region_array *a = &memblock.memory;
  for (u32 i = 0; i < a->count;) {
    memblock_region_rec *r = &a->regions[i];
    // A size of 0 is the empty record. Deleting it would only put it back, and the loop would
    // never end.
    if (!r->size) break;
    phys_addr_t start = ALIGN(r->base, align), end = ALIGN_DOWN(r->base + r->size, align);
    if (start >= end) {
      region_delete_at(a, i);
      // The next record has moved into this index, so i must not advance.
      continue;
    }
    a->total_size -= r->size - (end - start);
    r->base = start;
    r->size = end - start;
    i++;
  }
}

// The limit is an amount of RAM, not an address, so holes do not count. With 0x4000 bytes at 0 and
// 0x4000 at 0x10000, a limit of 0x6000 uses up the first record and leaves 0x2000, which cuts at
// 0x12000. Memory and reservations above the cut are both removed. Zero means no limit.
void __init memblock_memory_limit_enforce(phys_addr_t limit) {
  if (!limit) return;
  phys_addr_t max_addr = MEMBLOCK_ALLOC_ANYWHERE;
  memblock_region_array *a = &memblock.memory;
  for (u32 i = 0; i < a->count; i++) {
    memblock_region_rec *r = &a->regions[i];
    if (limit <= r->size) {
      max_addr = r->base + limit;
      break;
    }
    limit -= r->size;
  }
  (void)remove_region_core(&memblock.memory, max_addr, MEMBLOCK_ALLOC_ANYWHERE);
  (void)remove_region_core(&memblock.reserved, max_addr, MEMBLOCK_ALLOC_ANYWHERE);
}

void __init memblock_limit_set(phys_addr_t limit) { memblock.current_limit = limit; }
phys_addr_t __init memblock_limit_get() { return memblock.current_limit; }
void __init memblock_resize_allow() { resize_allowed = true; }

// Tells where a grown memory table lives and returns its page-rounded size. It returns 0 and
// leaves addr alone while the static table is in use.
phys_addr_t __init memblock_memory_array_location(phys_addr_t *addr) {
  if (memblock.memory.regions == memory_init_regions) return 0;
  *addr = __pa(memblock.memory.regions);
  return PAGE_ALIGN(RECORD_SIZE * memblock.memory.capacity);
}

phys_addr_t __init memblock_reserved_array_location(phys_addr_t *addr) {
  if (memblock.reserved.regions == reserved_init_regions) return 0;
  *addr = __pa(memblock.reserved.regions);
  return PAGE_ALIGN(RECORD_SIZE * memblock.reserved.capacity);
}

// ---------------------------------------------------------------------------
// Iterators.

namespace {

// Both NUMA_NO_NODE and MAX_NUMNODES accept every node.
bool __init node_matches(int want, int have) { return want == NUMA_NO_NODE || want == MAX_NUMNODES || want == have; }

}  // namespace

// Steps to the next memory record holding at least one whole page. Start with *idx at -1; it is -1
// again when the walk ends. Frame bounds are rounded inwards and the end is exclusive.
void __init memblock_pfn_range_next(int *idx, int node, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                                    int *out_node) {
  memblock_region_array *a = &memblock.memory;
  while (++*idx < (int)a->count) {
    memblock_region_rec *r = &a->regions[*idx];
    if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size)) continue;
    // Here just MAX_NUMNODES accepts every node, unlike in node_matches.
    if (node != MAX_NUMNODES && node != r->node) continue;
    if (out_start_pfn) *out_start_pfn = PFN_UP(r->base);
    if (out_end_pfn) *out_end_pfn = PFN_DOWN(r->base + r->size);
    if (out_node) *out_node = r->node;
    return;
  }
  *idx = -1;
}

// The cursor's low half indexes the memory records, the high half the gaps
// between reserved records (gap k lies before reserved record k; the last
// gap runs to the top of the address space).
void __init memblock_free_range_next(u64 *idx, int node, u32 flags, phys_addr_t *out_start, phys_addr_t *out_end,
                                     int *out_node) {
  // Walks memory records and reserved gaps side by side and returns one overlap per call. Start
  // with a cursor of 0; all-ones means the end. For memory 0x1000-0x9000 with 0x3000-0x4000
  // reserved, the calls give 0x1000-0x3000 and then 0x4000-0x9000.
  memblock_region_array *mem = &memblock.memory, *res = &memblock.reserved;
  u32 idx_a = (u32)*idx, idx_b = (u32)(*idx >> 32);
  // An empty reserved array has no records: one gap covering everything.
  u32 res_count = res->regions[0].size ? res->count : 0;
  for (; idx_a < mem->count; idx_a++) {
    memblock_region_rec *m = &mem->regions[idx_a];
    if (!m->size) continue;
    phys_addr_t m_start = m->base, m_end = m->base + m->size;
    if (!node_matches(node, m->node)) continue;
    if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR)) continue;
    for (; idx_b < res_count + 1; idx_b++) {
      phys_addr_t r_start = idx_b ? res->regions[idx_b - 1].base + res->regions[idx_b - 1].size : 0;
      phys_addr_t r_end = idx_b < res_count ? res->regions[idx_b].base : 0xffffffffu;
      // The gap starts behind this memory record, but a later record may still meet it, so idx_b
      // is kept.
      if (r_start >= m_end) break;
      if (m_start < r_end) {
        if (out_start) *out_start = max(m_start, r_start);
        if (out_end) *out_end = min(m_end, r_end);
        if (out_node) *out_node = m->node;
        // Whichever of the two ends first is used up; the other may still overlap what follows.
        if (m_end <= r_end) idx_a++;
        else idx_b++;
        *idx = (u64)idx_a | (u64)idx_b << 32;
        return;
      }
    }
  }
  *idx = ~0ull;
}

// The same walk from the top of memory down, which the allocator uses to prefer high addresses.
// All-ones is both the starting cursor and the end mark.
void __init memblock_free_range_prev(u64 *idx, int node, u32 flags, phys_addr_t *out_start, phys_addr_t *out_end,
                                     int *out_node) {
  memblock_region_array *mem = &memblock.memory, *res = &memblock.reserved;
  u32 res_count = res->regions[0].size ? res->count : 0;
  int idx_a = (int)(u32)*idx, idx_b = (int)(u32)(*idx >> 32);
  if (*idx == ~0ull) {
    idx_a = (int)mem->count - 1;
    // Gap res_count is the one above the last reserved record.
    idx_b = (int)res_count;
  }
  // Only one of the two indices moves per range returned, so the cursor
  // never reads all-ones while a range is still to be used.
  for (; idx_a >= 0; idx_a--) {
    memblock_region_rec *m = &mem->regions[idx_a];
    if (!m->size) continue;
    phys_addr_t m_start = m->base, m_end = m->base + m->size;
    if (!node_matches(node, m->node)) continue;
    if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR)) continue;
    for (; idx_b >= 0; idx_b--) {
      phys_addr_t r_start = idx_b ? res->regions[idx_b - 1].base + res->regions[idx_b - 1].size : 0;
      phys_addr_t r_end = (u32)idx_b < res_count ? res->regions[idx_b].base : 0xffffffffu;
      if (r_end <= m_start) break;
      if (m_end > r_start) {
        if (out_start) *out_start = max(m_start, r_start);
        if (out_end) *out_end = min(m_end, r_end);
        if (out_node) *out_node = m->node;
        // Going down, the one that starts higher is used up first.
        if (m_start >= r_start) idx_a--;
        else idx_b--;
        *idx = (u64)(u32)idx_a | (u64)(u32)idx_b << 32;
        return;
      }
    }
  }
  *idx = ~0ull;
}

// Start with 0. The returned last address is inclusive, and an empty array ends the walk at once.
void __init memblock_reserved_range_next(u64 *idx, phys_addr_t *out_base, phys_addr_t *out_last) {
  memblock_region_array *res = &memblock.reserved;
  if (*idx < res->count && res->regions[*idx].size) {
    memblock_region_rec *r = &res->regions[*idx];
    if (out_base) *out_base = r->base;
    if (out_last) *out_last = r->base + r->size - 1;
    (*idx)++;
    return;
  }
  *idx = ~0ull;
}

// ---------------------------------------------------------------------------
// Allocation.

phys_addr_t __init memblock_find_free_top_down(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                               phys_addr_t end, int node, u32 flags) {
  // An end of 0 means the current limit, which the callers below use as their default.
  if (!end) end = memblock.current_limit;
  // Page 0 is never offered, since an address of 0 is how failure is reported.
  start = max<phys_addr_t>(start, PAGE_SIZE);
  // A window with its end below its start becomes empty instead of inverted, so the clamps below
  // stay valid.
  end = max(start, end);
  if (!align) align = 1;
  u64 i = ~0ull;
  phys_addr_t this_start, this_end;
  for (memblock_free_range_prev(&i, node, flags, &this_start, &this_end, nullptr); i != ~0ull;
       memblock_free_range_prev(&i, node, flags, &this_start, &this_end, nullptr)) {
    this_start = clamp(this_start, start, end);
    this_end = clamp(this_end, start, end);
    // Without this test the subtraction below could wrap to a huge address.
    if (this_end < size) continue;
    // Takes the highest aligned place in the range. In 0x1000-0x5000, size 0x1800 with align
    // 0x1000 gives 0x3800, rounded down to 0x3000. Rounding down can leave the range, hence the
    // check that follows.
    phys_addr_t cand = ALIGN_DOWN(this_end - size, align);
    if (cand >= this_start) return cand;
  }
  return 0;
}

// Finds but does not reserve, so the caller must reserve the result before the next search.
phys_addr_t __init memblock_find_free_with_fallback(phys_addr_t start, phys_addr_t end, phys_addr_t size,
                                                    phys_addr_t align) {
  u32 flags = default_flags();
  for (;;) {
    phys_addr_t ret = memblock_find_free_top_down(size, align, start, end, NUMA_NO_NODE, flags);
    if (ret || !(flags & MEMBLOCK_MIRROR)) return ret;
    flags &= ~MEMBLOCK_MIRROR;
    printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
  }
}

// Finds and reserves in one go, and returns 0 if either step fails. The memory is not cleared.
phys_addr_t __init memblock_alloc_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                                phys_addr_t end, int node, u32 flags) {
  if (!align) align = 32;
  phys_addr_t found = memblock_find_free_top_down(size, align, start, end, node, flags);
  if (found && !memblock_reserve(found, size)) return found;
  return 0;
}

phys_addr_t __init memblock_alloc_in_range(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                           phys_addr_t end, u32 flags) {
  return memblock_alloc_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
}

// Stays on the given node: it gives up mirroring if it must, but not the node.
phys_addr_t __init memblock_alloc_on_node(phys_addr_t size, phys_addr_t align, int node) {
  u32 flags = default_flags();
  for (;;) {
    phys_addr_t ret = memblock_alloc_in_range_node(size, align, 0, memblock.current_limit, node, flags);
    if (ret || !(flags & MEMBLOCK_MIRROR)) return ret;
    flags &= ~MEMBLOCK_MIRROR;
  }
}

// A max_addr of 0 means the current limit.
phys_addr_t __init memblock_alloc_below(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  return memblock_alloc_in_range_node(size, align, 0, max_addr, NUMA_NO_NODE, 0);
}

phys_addr_t __init memblock_alloc_below_or_panic(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr) {
  phys_addr_t ret = memblock_alloc_below(size, align, max_addr);
  if (!ret)
    panic("ERROR: Failed to allocate 0x%llx bytes below 0x%llx.\n", (unsigned long long)size,
          (unsigned long long)max_addr);
  return ret;
}

phys_addr_t __init memblock_alloc_or_panic(phys_addr_t size, phys_addr_t align) {
  return memblock_alloc_below_or_panic(size, align, 0);
}

// The node is a preference here; any memory will do before it panics.
phys_addr_t __init memblock_alloc_node_or_any(phys_addr_t size, phys_addr_t align, int node) {
  phys_addr_t ret = memblock_alloc_on_node(size, align, node);
  if (ret) return ret;
  return memblock_alloc_below_or_panic(size, align, 0);
}

namespace {

// Returns zeroed memory by its virtual address. The wishes are dropped one at a time until
// something fits: first the node, then the lower bound, then mirroring.
void *__init virt_alloc_internal(const char *func, phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                 phys_addr_t max_addr, int node, void *caller) {
  if (memblock_debug)
    printk(KERN_INFO "%s: %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx %pF\n", func,
           (unsigned long long)size, (unsigned long long)align, node, (unsigned long long)min_addr,
           (unsigned long long)max_addr, caller);
  // WARN_ONCE yields its condition each time, so the node is replaced on every such call although
  // the warning prints once.
  if (WARN_ONCE(node == MAX_NUMNODES, "Usage of MAX_NUMNODES is deprecated. Use NUMA_NO_NODE instead\n"))
    node = NUMA_NO_NODE;
  // Once the slab allocator works, the request goes there with a warning. Alignment, address
  // bounds and node are not applied on this path.
  if (slab_ready()) {
    WARN_ON_ONCE(1);
    return __kmalloc(size, gfp_nowait | gfp_zero);
  }
  if (!align) align = 32;
  if (max_addr > memblock.current_limit) max_addr = memblock.current_limit;
  u32 flags = default_flags();
  phys_addr_t alloc;
  for (;;) {
    alloc = memblock_find_free_top_down(size, align, min_addr, max_addr, node, flags);
    if (alloc) break;
    if (node != NUMA_NO_NODE) {
      alloc = memblock_find_free_top_down(size, align, min_addr, max_addr, NUMA_NO_NODE, flags);
      if (alloc) break;
    }
    if (min_addr) {
      // The next round tries the wanted node again, now without the lower bound.
      min_addr = 0;
      continue;
    }
    if (flags & MEMBLOCK_MIRROR) {
      flags &= ~MEMBLOCK_MIRROR;
      printk(KERN_WARNING "Could not allocate %pap bytes of mirrored memory\n", &size);
      continue;
    }
    return nullptr;
  }
  (void)memblock_reserve(alloc, size);
  void *ptr = __va(alloc);
  memset(ptr, 0, size);
  return ptr;
}

}  // namespace

// Returns null on failure. The return address is taken here, so that the debug line names this
// function's caller and not the wrapper.
void *__init memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                                 phys_addr_t max_addr, int node) {
  return virt_alloc_internal(__func__, size, align, min_addr, max_addr, node, __builtin_return_address(0));
}

void *__init memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                         phys_addr_t max_addr, int node) {
  void *ptr = virt_alloc_internal(__func__, size, align, min_addr, max_addr, node, __builtin_return_address(0));
  if (ptr) return ptr;
  panic("%s: Failed to allocate %llu bytes align=0x%llx nid=%d from=0x%llx max_addr=0x%llx\n", __func__,
        (unsigned long long)size, (unsigned long long)align, node, (unsigned long long)min_addr,
        (unsigned long long)max_addr);
}

// ---------------------------------------------------------------------------
// Queries.

phys_addr_t __init memblock_memory_total() { return memblock.memory.total_size; }

// Counts whole pages below the limit. A record above the limit has both ends clamped to it and
// adds nothing.
phys_addr_t __init memblock_memory_below_pfn(unsigned long limit_pfn) {
  unsigned long pages = 0;
  memblock_region_array *a = &memblock.memory;
  for (u32 i = 0; i < a->count; i++) {
    memblock_region_rec *r = &a->regions[i];
    unsigned long start = min<unsigned long>(PFN_UP(r->base), limit_pfn),
                  end = min<unsigned long>(PFN_DOWN(r->base + r->size), limit_pfn);
    if (end > start) pages += end - start;
  }
  return PFN_PHYS(pages);
}

phys_addr_t __init memblock_ram_start() { return memblock.memory.regions[0].base; }

// Records are sorted, so the last one ends highest. An empty array gives 0.
phys_addr_t __init memblock_ram_end() {
  memblock_region_rec *r = &memblock.memory.regions[memblock.memory.count - 1];
  return r->base + r->size;
}

namespace {

// Binary search for the record holding addr, or -1. It relies on sorted records without overlap;
// the empty record has size 0 and matches no address.
int __init search_array(const memblock_region_array *a, phys_addr_t addr) {
  u32 lo = 0, hi = a->count;
  while (lo < hi) {
    u32 mid = (lo + hi) / 2;
    const memblock_region_rec *r = &a->regions[mid];
    if (addr < r->base) hi = mid;
    else if (addr >= r->base + r->size) lo = mid + 1;
    else return (int)mid;
  }
  return -1;
}

}  // namespace

bool __init memblock_addr_is_memory(phys_addr_t addr) { return search_array(&memblock.memory, addr) >= 0; }
bool __init memblock_addr_is_reserved(phys_addr_t addr) { return search_array(&memblock.reserved, addr) >= 0; }

// True only if a single record holds the whole range. A range running on into a touching record
// with another node or other flags gives false.
bool __init memblock_range_is_memory(phys_addr_t base, phys_addr_t size) {
  int idx = search_array(&memblock.memory, base);
  if (idx < 0) return false;
  const memblock_region_rec *r = &memblock.memory.regions[idx];
  return base + clamp_size(base, size) <= r->base + r->size;
}

// One shared byte is enough here, unlike the memory test above, which wants the whole range.
bool __init memblock_range_is_reserved(phys_addr_t base, phys_addr_t size) {
  size = clamp_size(base, size);
  const memblock_region_array *a = &memblock.reserved;
  for (u32 i = 0; i < a->count; i++) {
    const memblock_region_rec *r = &a->regions[i];
    if (r->size && base < r->base + r->size && r->base < base + size) return true;
  }
  return false;
}

// Returns the node and the frame bounds of the whole record around pfn. On -1 the two outputs are
// left unset, and a record without a node returns MAX_NUMNODES.
int __init memblock_pfn_node_lookup(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn) {
  int idx = search_array(&memblock.memory, PFN_PHYS(pfn));
  if (idx < 0) return -1;
  const memblock_region_rec *r = &memblock.memory.regions[idx];
  *start_pfn = PFN_DOWN(r->base);
  *end_pfn = PFN_DOWN(r->base + r->size);
  return r->node;
}

void __init memblock_config_dump() {
  printk(KERN_INFO "MEMBLOCK configuration:\n");
  printk(KERN_INFO " memory size = %#llx reserved size = %#llx\n", (unsigned long long)memblock.memory.total_size,
         (unsigned long long)memblock.reserved.total_size);
  memblock_region_array *arrays[] = {&memblock.memory, &memblock.reserved};
  for (memblock_region_array *a : arrays) {
    const char *name = array_name(a);
    printk(KERN_INFO " %s.cnt  = 0x%lx\n", name, (unsigned long)a->count);
    for (u32 i = 0; i < a->count; i++) {
      memblock_region_rec *r = &a->regions[i];
      // Stays empty for records without a node, so the line leaves that part out.
      char node_text[32] = "";
      if (r->node != MAX_NUMNODES) snprintf(node_text, sizeof node_text, " on node %d", r->node);
      printk(KERN_INFO " %s[%#x]\t[%#016llx-%#016llx], %#llx bytes%s flags: %#lx\n", name, i,
             (unsigned long long)r->base, (unsigned long long)(r->base + r->size - 1),
             (unsigned long long)r->size, node_text, (unsigned long)r->flags);
    }
  }
}

int __init memblock_option(char *value) {
  // Any value containing "debug" turns the messages on, and a missing value is accepted.
  if (value && strstr(value, "debug")) memblock_debug = true;
  return 0;
}
