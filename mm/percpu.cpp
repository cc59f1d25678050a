// The per-CPU allocator. Areas are carved from 32 KiB chunks; each chunk's
// area map lists the start offset of every area (bit 0 set when in use)
// and ends with the chunk size. Chunks sit on 15 slot lists by free space.
// The first chunk comes from boot memory at start-up; later chunks are
// order-3 page blocks, so every page of them is populated from the start.
//
// Locking: chunk lists, maps and counters change with interrupts masked;
// map growth and chunk creation allocate and run with interrupts enabled,
// and every scan starts over after that.
#include <veska/percpu.h>
#include <veska/bootmem.h>
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/kernel.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/vmalloc.h>
#include <veska/workqueue.h>
#include <veska/mutex.h>
#include <veska/init.h>
#include <veska/irqflags.h>

namespace {

// Hands out zeroed blocks and takes them back by address. An allocation rounds its size, walks the
// slot lists upward from the slot for that size and cuts an area from a chunk that fits; if none
// does, a caller that may sleep adds a chunk and searches again. A free finds the chunk from the
// address and merges the area with free neighbours. Both keep a count of wholly free pages, which,
// with a flag for failed atomic requests, drives the balance work. Boot setup must come first, as
// it builds the slot lists and the first chunk these paths start from.
constexpr int UNIT_SIZE = 32768;
constexpr int UNIT_PAGES = UNIT_SIZE / (int)PAGE_SIZE;
constexpr unsigned CHUNK_ORDER = 3;
constexpr int NR_SLOTS = 15;
constexpr int DFL_MAP_ALLOC = 16;
constexpr int FIRST_CHUNK_MAP = 128;
constexpr int ATOMIC_MAP_MARGIN_LOW = 32;
constexpr int ATOMIC_MAP_MARGIN_HIGH = 64;
constexpr int EMPTY_POP_PAGES_LOW = 2;
constexpr int EMPTY_POP_PAGES_HIGH = 4;
constexpr int MIN_UNIT_SIZE = 32768;
constexpr int DYNAMIC_EARLY_SIZE = 12288;

struct pcpu_chunk_rec {
  list_head list;
  int free_size;
  // A ceiling on the largest free area, not its exact size: cutting up the largest area may leave
  // it too high. Too high costs a wasted scan; too low would make the search pass over usable
  // space.
  int contig_hint;
  void *base_addr;
  // Counts areas, not entries. The end marker sits at map[map_used], so the map needs map_used + 1
  // entries.
  int map_used;
  int map_alloc;
  int *map;
  list_head map_extend_list;
  page *data;
  // No area before this index is free, so scans may start here. Taking an area moves it up, and
  // freeing one below it moves it back.
  int first_free;
  bool immutable;
  int nr_populated;
  // One bit per page, bit 0 for the chunk's first page; eight pages make a full mask of 0xff.
  unsigned long populated[1];
};

struct pcpu_group_info {
  int nr_units;
  unsigned long base_offset;
  unsigned *cpu_map;
};

struct pcpu_layout_info {
  size_t static_size, reserved_size, dyn_size, unit_size, atom_size, alloc_size, __ai_size;
  int nr_groups;
  pcpu_group_info groups[1];
};

pcpu_chunk_rec *first_chunk;
pcpu_chunk_rec *reserved_chunk;
int reserved_chunk_limit;
list_head *slots;
int unit_size_bytes, unit_pages_count;
unsigned long *group_offsets;
size_t *group_sizes;
int *unit_map;
unsigned long *unit_offsets;
void *base_addr;
int nr_empty_pop_pages;
bool atomic_alloc_failed;
bool async_enabled;
bool balance_pending;
int warn_limit = 10;
LIST_HEAD(map_extend_chunks);

int first_chunk_map[FIRST_CHUNK_MAP] __initdata;

// Slots grow with the power of two: 1000 bytes gives fls 10 and slot 7, anything under 16 bytes
// lands in slot 1, and only a full 32768 reaches slot 14. A larger size never maps to a lower
// slot, so a search may start at the request's own slot.
int size_to_slot(int size) {
  if (size == UNIT_SIZE) return NR_SLOTS - 1;
  return max(fls((unsigned)size) - 3, 1);
}

// Slot 0 holds chunks with no usable space. Searches start at slot 1 or above and so never look at
// them.
int chunk_slot(const pcpu_chunk_rec *c) {
  if (c->free_size < (int)sizeof(int) || c->contig_hint < (int)sizeof(int)) return 0;
  return size_to_slot(c->free_size);
}

// The caller must read oslot before it changes free_size or contig_hint. A chunk that gained space
// goes to the front of its new list and is tried early; one that lost space goes to the tail.
void chunk_reslot(pcpu_chunk_rec *c, int oslot) {
  int nslot = chunk_slot(c);
  if (c == reserved_chunk || oslot == nslot) return;
  if (oslot < nslot) list_move(&c->list, &slots[nslot]);
  else list_move_tail(&c->list, &slots[nslot]);
}

void balance_work_fn(work_item *);
DECLARE_WORK(balance_work, balance_work_fn);
// Map growth, chunk creation and the balance work allocate and may sleep.
DEFINE_MUTEX(pcpu_alloc_mutex);

void schedule_balance() {
  if (!async_enabled) return;
  balance_pending = true;
  (void)schedule_work(&balance_work);
}

void balance_work_fn(work_item *) { pcpu_balance_work(); }

// The size decides between kmalloc and vmalloc memory, so pcpu_mem_free must be given the same
// size to pick the matching release.
void *pcpu_mem_zalloc(size_t size) {
  if (!slab_ready()) return nullptr;
  if (size <= PAGE_SIZE) return __kmalloc(size, gfp_kernel | gfp_zero);
  return vzalloc(size);
}

void pcpu_mem_free(void *p, size_t size) {
  if (size <= PAGE_SIZE) kfree(p);
  else vfree(p);
}

// Returns 0 if the map has room, else the entry count to grow to. Call it with interrupts masked,
// since it may queue the chunk on a shared list. A fresh chunk has 16 entries and one area; a
// sleeping caller wants 1 + 64, so 16 doubles to 128.
int map_extend_needed(pcpu_chunk_rec *c, bool is_atomic) {
  int margin;
  if (is_atomic) {
    // One allocation adds at most two entries, for a free head and a free tail, and the end marker
    // takes the third.
    margin = 3;
    if (c->map_alloc < c->map_used + ATOMIC_MAP_MARGIN_LOW) {
      if (list_empty(&c->map_extend_list)) list_add_tail(&c->map_extend_list, &map_extend_chunks);
      schedule_balance();
    }
  } else {
    margin = ATOMIC_MAP_MARGIN_HIGH;
  }
  if (c->map_alloc >= c->map_used + margin) return 0;
  int new_alloc = DFL_MAP_ALLOC;
  while (new_alloc < c->map_used + margin) new_alloc *= 2;
  return new_alloc;
}

// Call with interrupts enabled. The new table is allocated first and swapped in under the mask, so
// interrupt code sees either the old map or the complete new one. If the map is already as large,
// the new table is the one released.
int map_extend(pcpu_chunk_rec *c, int new_alloc) {
  size_t new_size = (size_t)new_alloc * sizeof(int);
  int *new_map = (int *)pcpu_mem_zalloc(new_size);
  if (!new_map) return -12;
  int *old = nullptr;
  size_t old_size = 0;
  {
    irq_save_guard g;
    if (new_alloc <= c->map_alloc) {
      old = new_map;
      old_size = new_size;
    } else {
      old_size = (size_t)c->map_alloc * sizeof(int);
      old = c->map;
      memcpy(new_map, old, old_size);
      c->map_alloc = new_alloc;
      c->map = new_map;
    }
  }
  // The first chunk's boot table is not the allocator's to free.
  if (old && old != first_chunk_map) pcpu_mem_free(old, old_size);
  return 0;
}

bool page_populated(const pcpu_chunk_rec *c, int pg) { return (c->populated[0] >> pg) & 1; }

// The page number of the first unpopulated page at or after *rs, and where
// that run ends.
void next_unpop(const pcpu_chunk_rec *c, int *rs, int *re, int end) {
  while (*rs < end && page_populated(c, *rs)) (*rs)++;
  *re = *rs;
  while (*re < end && !page_populated(c, *re)) (*re)++;
}

// Returns how many bytes to skip from off to reach a fitting start, or -1. With off 100 and align
// 64 the start is 128 and the result 28, provided the area holds 28 + size bytes. With pop_only, a
// candidate touching an unpopulated page moves on to the end of that unpopulated run and is tested
// again.
int fit_in_area(const pcpu_chunk_rec *c, int off, int this_size, int size, int align, bool pop_only) {
  int cand_off = off;
  for (;;) {
    int head = ALIGN(cand_off, align) - off;
    if (this_size < head + size) return -1;
    if (!pop_only) return head;
    int page_start = (head + off) / (int)PAGE_SIZE, page_end = DIV_ROUND_UP(head + off + size, (int)PAGE_SIZE);
    int rs = page_start, re;
    next_unpop(c, &rs, &re, DIV_ROUND_UP(off + this_size, (int)PAGE_SIZE));
    if (rs >= page_end) return head;
    cand_off = re * (int)PAGE_SIZE;
  }
}

// Counts the pages that area i, together with free neighbours, covers completely. With 4096-byte
// pages, an area from 100 to 5000 between large free areas counts as 2: both pages were wholly
// free without it. Taking and freeing use the same count, which keeps nr_empty_pop_pages balanced.
int count_occupied_pages(const pcpu_chunk_rec *c, int i) {
  int off = c->map[i] & ~1, end = c->map[i + 1] & ~1;
  if (off % (int)PAGE_SIZE && i > 0) {
    int prev = c->map[i - 1];
    if (!(prev & 1) && prev <= ALIGN_DOWN(off, (int)PAGE_SIZE)) off = ALIGN_DOWN(off, (int)PAGE_SIZE);
  }
  if (end % (int)PAGE_SIZE && i + 1 < c->map_used) {
    int next = c->map[i + 1], nend = c->map[i + 2] & ~1;
    if (!(next & 1) && nend >= ALIGN(end, (int)PAGE_SIZE)) end = ALIGN(end, (int)PAGE_SIZE);
  }
  return max(end / (int)PAGE_SIZE - DIV_ROUND_UP(off, (int)PAGE_SIZE), 0);
}

// Returns the offset of the area taken, or -1. The map must already have room for two more
// entries. Taking 100 bytes from a fresh map {0, 32769} leaves {1, 100, 32769}: the area at 0 in
// use, a free one from 100, and the end marker.
int chunk_take_area(pcpu_chunk_rec *c, int size, int align, bool pop_only, int *occ_pages) {
  int oslot = chunk_slot(c), max_contig = 0;
  bool seen_free = false;
  int i = c->first_free;
  for (int *p = c->map + i; i < c->map_used; i++, p++) {
    int off = *p;
    if (off & 1) continue;
    int this_size = (p[1] & ~1) - off;
    int head = fit_in_area(c, off, this_size, size, align, pop_only);
    if (head < 0) {
      if (!seen_free) {
        c->first_free = i;
        seen_free = true;
      }
      max_contig = max(this_size, max_contig);
      continue;
    }
    // A tiny head, or one after a free area, joins the area before it.
    if (head && (head < (int)sizeof(int) || !(p[-1] & 1))) {
      *p = off += head;
      // Bytes joined to an area in use leave the free count now. They return when that area is
      // freed, because its size is then read from the map.
      if (p[-1] & 1) c->free_size -= head;
      else max_contig = max(*p - p[-1], max_contig);
      this_size -= head;
      head = 0;
    }
    int tail = this_size - head - size;
    // A rest under 4 bytes gets no entry of its own: 100 bytes from a 102-byte area take all 102,
    // and free_size drops by 102.
    if (tail < (int)sizeof(int)) {
      tail = 0;
      size = this_size - head;
    }
    if (head || tail) {
      int nr_extra = !!head + !!tail;
      // Moves every later entry, end marker included. A 64-byte request aligned to 64 in a free
      // area from 100 to 1000 turns entry 100 into 100, 129, 192: free head, area in use at 128,
      // free tail.
      memmove(p + nr_extra + 1, p + 1, sizeof(int) * (size_t)(c->map_used - i));
      c->map_used += nr_extra;
      if (head) {
        if (!seen_free) {
          c->first_free = i;
          seen_free = true;
        }
        *++p = off += head;
        ++i;
        max_contig = max(head, max_contig);
      }
      if (tail) {
        p[1] = off + size;
        max_contig = max(tail, max_contig);
      }
    }
    if (!seen_free) c->first_free = i + 1;
    // If the area taken is the last one, every free area was seen and max_contig is exact.
    // Otherwise later areas are unknown and the hint may not be lowered.
    if (i + 1 == c->map_used) c->contig_hint = max_contig;
    else c->contig_hint = max(c->contig_hint, max_contig);
    c->free_size -= size;
    *p |= 1;
    *occ_pages = count_occupied_pages(c, i);
    chunk_reslot(c, oslot);
    return off;
  }
  c->contig_hint = max_contig;
  chunk_reslot(c, oslot);
  return -1;
}

// The binary search looks for the offset with its in-use bit set, so a free area or an offset
// inside an area does not match and ends in the panic.
void chunk_free_area(pcpu_chunk_rec *c, int freeme, int *occ_pages) {
  int oslot = chunk_slot(c);
  freeme |= 1;
  int i = 0, j = c->map_used, off = 0;
  // Once its offset 0 is handed out, the first chunk has two entries equal to 1. Entry 2 and later
  // are larger, so j stays at 2 or more and the search meets entry 1 before the zero-length area
  // at entry 0.
  while (i != j) {
    int k = (i + j) / 2;
    off = c->map[k];
    if (off < freeme) i = k + 1;
    else if (off > freeme) j = k;
    else i = j = k;
  }
  if (off != freeme) panic("percpu: freeing an address that is no allocated area");
  if (i < c->first_free) c->first_free = i;
  int *p = c->map + i;
  *p = off &= ~1;
  c->free_size += (p[1] & ~1) - off;
  *occ_pages = count_occupied_pages(c, i);
  int to_free = 0;
  if (!(p[1] & 1)) to_free++;
  if (i > 0 && !(p[-1] & 1)) {
    to_free++;
    i--;
    p--;
  }
  // Freeing offset 100 in {0, 101, 200, 32769} drops two entries and leaves {0, 32769}. The pages
  // were counted before this, while the neighbours still had their own entries.
  if (to_free) {
    c->map_used -= to_free;
    memmove(p + 1, p + 1 + to_free, (size_t)(c->map_used - i) * sizeof(int));
  }
  // After merging, the next entry is in use or the end marker, so its bit 0 is set; the 1
  // subtracted removes that bit.
  c->contig_hint = max(c->map[i + 1] - c->map[i] - 1, c->contig_hint);
  chunk_reslot(c, oslot);
}

pcpu_chunk_rec *chunk_alloc_record() {
  if (WARN_ON_ONCE(!slab_ready())) return nullptr;
  pcpu_chunk_rec *c = (pcpu_chunk_rec *)pcpu_mem_zalloc(sizeof(pcpu_chunk_rec));
  if (!c) return nullptr;
  c->map = (int *)pcpu_mem_zalloc(DFL_MAP_ALLOC * sizeof(int));
  if (!c->map) {
    kfree(c);
    return nullptr;
  }
  c->map_alloc = DFL_MAP_ALLOC;
  c->map[0] = 0;
  c->map[1] = UNIT_SIZE | 1;
  c->map_used = 1;
  INIT_LIST_HEAD(&c->list);
  INIT_LIST_HEAD(&c->map_extend_list);
  c->free_size = UNIT_SIZE;
  c->contig_hint = UNIT_SIZE;
  return c;
}

// The caller must put the chunk on a slot list; its free pages are already counted here.
pcpu_chunk_rec *chunk_create() {
  pcpu_chunk_rec *c = chunk_alloc_record();
  if (!c) return nullptr;
  page *pages = alloc_pages(gfp_kernel, CHUNK_ORDER);
  if (!pages) {
    kfree(c->map);
    kfree(c);
    return nullptr;
  }
  // Lets chunk_of find the chunk from an address in any of its pages.
  for (int i = 0; i < UNIT_PAGES; i++) pages[i].index = (unsigned long)(uintptr_t)c;
  c->data = pages;
  c->base_addr = page_address(pages);
  c->populated[0] = (1ul << UNIT_PAGES) - 1;
  c->nr_populated = UNIT_PAGES;
  irq_save_guard g;
  nr_empty_pop_pages += UNIT_PAGES;
  return c;
}

// The chunk must be off both the slot list and the map growth list before this, or they would keep
// pointers into freed memory.
void chunk_destroy(pcpu_chunk_rec *c) {
  if (c->data) __free_pages(c->data, CHUNK_ORDER);
  pcpu_mem_free(c->map, (size_t)c->map_alloc * sizeof(int));
  kfree(c);
}

// The first chunk is recognised by its address range, since its boot pages carry no chunk pointer
// in their index.
pcpu_chunk_rec *chunk_of(void *addr) {
  uintptr_t a = (uintptr_t)addr, base = (uintptr_t)first_chunk->base_addr;
  if (a >= base && a < base + UNIT_SIZE) {
    if (reserved_chunk && a < base + (uintptr_t)reserved_chunk_limit) return reserved_chunk;
    return first_chunk;
  }
  return (pcpu_chunk_rec *)(uintptr_t)virt_to_page(addr)->index;
}

// The first slot from `slot` on whose list holds a chunk, NR_SLOTS if none:
// the search's order, without going through the empty lists' loops (most
// of the 15 are empty) in the allocator's crowded frame.
noinline int next_busy_slot(int slot) {
  const list_head *h = &slots[slot], *end = &slots[NR_SLOTS];
  while (h != end && h->next == h) h++;
  return (int)(h - slots);
}

void *pcpu_area_alloc_locked(size_t size, size_t align, bool reserved, gfp_t flags, bool is_atomic);

void *pcpu_area_alloc(size_t size, size_t align, bool reserved, gfp_t flags) {
  // Offsets and sizes must stay even because bit 0 of a map entry is the in-use flag; a 5-byte
  // request becomes 6.
  if (align < 2) align = 2;
  size = ALIGN(size, 2);
  if (unlikely(!size || size > (size_t)UNIT_SIZE || align > PAGE_SIZE)) {
    WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
    return nullptr;
  }
  // Flags lacking any bit of gfp_kernel make the request atomic: it takes no mutex, grows no map
  // and creates no chunk.
  bool is_atomic = (flags & gfp_kernel) != gfp_kernel;
  if (!is_atomic) mutex_lock(&pcpu_alloc_mutex);
  void *ret = pcpu_area_alloc_locked(size, align, reserved, flags, is_atomic);
  if (!is_atomic) mutex_unlock(&pcpu_alloc_mutex);
  return ret;
}

// Interrupts are masked at restart and done, and enabled at fail; each jump must arrive in that
// state.
void *pcpu_area_alloc_locked(size_t size, size_t align, bool reserved, gfp_t flags, bool is_atomic) {
  const char *err = nullptr;
  pcpu_chunk_rec *c = nullptr;
  int off = -1, occ_pages = 0;
  unsigned long irqflags;
  local_irq_save(irqflags);

  if (reserved && reserved_chunk) {
    c = reserved_chunk;
    off = chunk_take_area(c, (int)size, (int)align, is_atomic, &occ_pages);
    if (off < 0) err = "alloc from reserved chunk failed";
    goto done;
  }

restart:
  for (int slot = size_to_slot((int)size); (slot = next_busy_slot(slot)) < NR_SLOTS; slot++) {
    list_for_each_entry(c, &slots[slot], list) {
      if ((int)size > c->contig_hint) continue;
      int new_alloc = map_extend_needed(c, is_atomic);
      if (new_alloc) {
        // An atomic caller passes this chunk over; map_extend_needed has already queued it for the
        // balance work to grow.
        if (is_atomic) continue;
        local_irq_restore(irqflags);
        if (map_extend(c, new_alloc) < 0) {
          err = "failed to extend area map";
          goto fail;
        }
        local_irq_save(irqflags);
        goto restart;
      }
      off = chunk_take_area(c, (int)size, (int)align, is_atomic, &occ_pages);
      if (off >= 0) goto done;
    }
  }
  local_irq_restore(irqflags);
  if (is_atomic) goto fail;
  // A new chunk can meet any accepted request. The next pass first grows its 16-entry map,
  // restarts, and then takes the area.
  if (list_empty(&slots[NR_SLOTS - 1])) {
    pcpu_chunk_rec *nc = chunk_create();
    if (!nc) {
      err = "failed to allocate new chunk";
      goto fail;
    }
    local_irq_save(irqflags);
    list_add(&nc->list, &slots[chunk_slot(nc)]);
  } else {
    local_irq_save(irqflags);
  }
  goto restart;

done:
  if (off < 0) {
    local_irq_restore(irqflags);
    goto fail;
  }
  if (c != reserved_chunk) nr_empty_pop_pages -= occ_pages;
  if (nr_empty_pop_pages < EMPTY_POP_PAGES_LOW) schedule_balance();
  local_irq_restore(irqflags);
  // Created chunks are populated whole; only the first chunk may not be,
  // and it never changes.
  if (!is_atomic) {
    int rs = off / (int)PAGE_SIZE, re, end = DIV_ROUND_UP(off + (int)size, (int)PAGE_SIZE);
    next_unpop(c, &rs, &re, end);
    WARN_ON(rs < end && c->immutable);
  }
  // Clearing can run with interrupts enabled: the area is marked in use, so its chunk is not
  // wholly free and the balance work leaves it alone.
  memset((char *)c->base_addr + off, 0, size);
  return (char *)c->base_addr + off;

fail:
  if (!is_atomic && warn_limit) {
    printk(KERN_WARNING "PERCPU: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, 0, err);
    if (!--warn_limit) printk(KERN_INFO "PERCPU: limit reached, disable warning\n");
  }
  if (is_atomic) {
    atomic_alloc_failed = true;
    schedule_balance();
  }
  return nullptr;
}

void __init layout_dump(const char *lvl, const pcpu_layout_info *ai) {
  printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size, ai->dyn_size,
         ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);
  // One group of one allocation holding one unit; a line holds 8.
  for (int group = 0; group < ai->nr_groups; group++) {
    printk(KERN_CONT "\n");
    printk("%spcpu-alloc: ", lvl);
    printk(KERN_CONT "[%0*d] ", 1, group);
    unsigned cpu = ai->groups[group].cpu_map[0];
    if (cpu != 1) printk(KERN_CONT "%0*d ", 1, (int)cpu);
    else printk(KERN_CONT "%s ", "-");
  }
  printk(KERN_CONT "\n");
}

void __init first_chunk_fail(const char *what, const pcpu_layout_info *ai) {
  printk(KERN_EMERG "PERCPU: failed to initialize, %s", what);
  unsigned long possible = 1;
  printk(KERN_EMERG "PERCPU: cpu_possible_mask=%*pb\n", 1, &possible);
  layout_dump(KERN_EMERG, ai);
  panic("Failed to initialize percpu areas.");
}

// Each failed check panics, so the later steps can rely on the earlier ones. The slot lists must
// be initialised before the chunk is filed on one.
void __init first_chunk_setup(const pcpu_layout_info *ai, void *base) {
  size_t size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
  if (ai->nr_groups <= 0) first_chunk_fail("ai->nr_groups <= 0", ai);
  if (!base) first_chunk_fail("!base_addr", ai);
  if (offset_in_page(base)) first_chunk_fail("offset_in_page(base_addr)", ai);
  if (ai->unit_size < size_sum) first_chunk_fail("ai->unit_size < size_sum", ai);
  if (offset_in_page(ai->unit_size)) first_chunk_fail("offset_in_page(ai->unit_size)", ai);
  if (ai->unit_size < (size_t)MIN_UNIT_SIZE) first_chunk_fail("ai->unit_size < PCPU_MIN_UNIT_SIZE", ai);
  if (ai->dyn_size < (size_t)DYNAMIC_EARLY_SIZE) first_chunk_fail("ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE", ai);
  if (ai->nr_groups != 1) {
    printk(KERN_CRIT "percpu: can't handle more than one groups\n");
    first_chunk_fail("pcpu_verify_alloc_info(ai) < 0", ai);
  }
  if (ai->groups[0].cpu_map[0] != 0) first_chunk_fail("cpu >= nr_cpu_ids", ai);

  group_offsets = (unsigned long *)bootmem_alloc_or_panic(sizeof(unsigned long), 32, BOOTMEM_GOAL_16M);
  group_sizes = (size_t *)bootmem_alloc_or_panic(sizeof(size_t), 32, BOOTMEM_GOAL_16M);
  unit_map = (int *)bootmem_alloc_or_panic(sizeof(int), 32, BOOTMEM_GOAL_16M);
  unit_offsets = (unsigned long *)bootmem_alloc_or_panic(sizeof(unsigned long), 32, BOOTMEM_GOAL_16M);
  group_offsets[0] = ai->groups[0].base_offset;
  group_sizes[0] = ai->unit_size;
  unit_map[0] = 0;
  unit_offsets[0] = ai->groups[0].base_offset;
  layout_dump(KERN_DEBUG, ai);

  unit_pages_count = (int)(ai->unit_size >> PAGE_SHIFT);
  unit_size_bytes = (int)ai->unit_size;
  slots = (list_head *)bootmem_alloc_or_panic(NR_SLOTS * sizeof(list_head), 32, BOOTMEM_GOAL_16M);
  for (int i = 0; i < NR_SLOTS; i++) INIT_LIST_HEAD(&slots[i]);

  pcpu_chunk_rec *c = (pcpu_chunk_rec *)bootmem_alloc_or_panic(sizeof(pcpu_chunk_rec), 32, BOOTMEM_GOAL_16M);
  INIT_LIST_HEAD(&c->list);
  INIT_LIST_HEAD(&c->map_extend_list);
  c->base_addr = base;
  c->map = first_chunk_map;
  c->map_alloc = FIRST_CHUNK_MAP;
  c->immutable = true;
  c->populated[0] = (1ul << UNIT_PAGES) - 1;
  c->nr_populated = UNIT_PAGES;
  c->contig_hint = c->free_size = (int)ai->dyn_size;
  // The empty static area, then the dynamic rest.
  c->map[0] = 1;
  c->map[1] = (int)ai->static_size;
  c->map[2] = (int)(ai->static_size + ai->dyn_size) | 1;
  c->map_used = 2;
  first_chunk = c;
  nr_empty_pop_pages = count_occupied_pages(c, 1);
  // No slot is -1, so this forces the chunk onto a list; with all 32768 bytes free it is slot 14.
  chunk_reslot(c, -1);
  base_addr = base;
}

}  // namespace

void *__alloc_percpu(size_t size, size_t align) { return pcpu_area_alloc(size, align, false, gfp_kernel); }

void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t flags) { return pcpu_area_alloc(size, align, false, flags); }

void free_percpu(void *ptr) {
  if (!ptr) return;
  irq_save_guard g;
  pcpu_chunk_rec *c = chunk_of(ptr);
  int off = (int)((char *)ptr - (char *)c->base_addr), occ_pages;
  chunk_free_area(c, off, &occ_pages);
  if (c != reserved_chunk) nr_empty_pop_pages += occ_pages;
  // One wholly free chunk is kept as a reserve. A second one on the list is left to the balance
  // work, since this code runs with interrupts masked.
  if (c->free_size == UNIT_SIZE) {
    pcpu_chunk_rec *pos;
    list_for_each_entry(pos, &slots[NR_SLOTS - 1], list) {
      if (pos != c) {
        schedule_balance();
        break;
      }
    }
  }
}

void __init percpu_areas_setup() {
  pcpu_layout_info *ai = (pcpu_layout_info *)bootmem_alloc_try(sizeof(pcpu_layout_info) + sizeof(unsigned), 32,
                                                               BOOTMEM_GOAL_16M);
  // Uncleared: there is no static area to copy, and every allocation from
  // the chunk is cleared as it is handed out.
  void *unit = bootmem_alloc_uncleared_try(UNIT_SIZE, PAGE_SIZE, BOOTMEM_GOAL_16M);
  if (!ai || !unit) panic("Failed to allocate memory for percpu areas.");
  unsigned *cpu_map = (unsigned *)(ai + 1);
  cpu_map[0] = 1;
  ai->static_size = 0;
  ai->reserved_size = 0;
  ai->dyn_size = UNIT_SIZE;
  ai->unit_size = UNIT_SIZE;
  ai->atom_size = UNIT_SIZE;
  ai->alloc_size = UNIT_SIZE;
  ai->__ai_size = PAGE_ALIGN(sizeof(pcpu_layout_info) + sizeof(unsigned));
  ai->nr_groups = 1;
  ai->groups[0] = {.nr_units = 1, .base_offset = 0, .cpu_map = cpu_map};
  cpu_map[0] = 0;
  first_chunk_setup(ai, unit);
}

// The boot table is init data, so the map must move to slab memory before init memory is released.
// The copy has the same 128 entries, so map_alloc stays valid.
void __init percpu_maps_move_late() {
  int *map = (int *)__kmalloc(FIRST_CHUNK_MAP * sizeof(int), gfp_kernel | gfp_zero);
  if (!map) panic("percpu: cannot move the first chunk's area map");
  irq_save_guard g;
  memcpy(map, first_chunk->map, FIRST_CHUNK_MAP * sizeof(int));
  first_chunk->map = map;
}

int pcpu_async_enable() {
  async_enabled = true;
  return 0;
}
subsys_initcall(pcpu_async_enable);

bool pcpu_balance_pending() { return balance_pending; }

// Frees all but the first wholly free chunk, then grows queued maps, then restores the stock of
// empty pages. Lists and counters are touched under short masks, while allocation and release run
// between them.
void pcpu_balance_work() {
  mutex_guard mg(&pcpu_alloc_mutex);
  balance_pending = false;
  LIST_HEAD(to_free);
  list_head *free_head = &slots[NR_SLOTS - 1];
  pcpu_chunk_rec *c, *next;
  {
    irq_save_guard g;
    list_for_each_entry_safe(c, next, free_head, list) {
      WARN_ON(c->immutable);
      if (c == list_first_entry(free_head, pcpu_chunk_rec, list)) continue;
      list_move(&c->list, &to_free);
      list_del_init(&c->map_extend_list);
    }
  }
  list_for_each_entry_safe(c, next, &to_free, list) {
    {
      irq_save_guard g;
      nr_empty_pop_pages -= c->nr_populated;
    }
    c->populated[0] = 0;
    c->nr_populated = 0;
    list_del(&c->list);
    chunk_destroy(c);
  }

  for (;;) {
    int new_alloc = 0;
    {
      irq_save_guard g;
      c = list_first_entry_or_null(&map_extend_chunks, pcpu_chunk_rec, map_extend_list);
      if (c) {
        // Unlinked before growing, so if growth fails a later atomic request can queue the chunk
        // again.
        list_del_init(&c->map_extend_list);
        new_alloc = map_extend_needed(c, false);
      }
    }
    if (!c) break;
    if (new_alloc) (void)map_extend(c, new_alloc);
  }

  for (;;) {
    int nr_to_pop;
    {
      irq_save_guard g;
      if (atomic_alloc_failed) {
        nr_to_pop = EMPTY_POP_PAGES_HIGH;
        atomic_alloc_failed = false;
      } else {
        // With 1 empty page left this asks for 3; a new chunk brings 8, the next pass gives 0 and
        // the loop ends. A failed atomic request asks for 4 whatever the count, as the free pages
        // present did not serve it.
        nr_to_pop = clamp(EMPTY_POP_PAGES_HIGH - nr_empty_pop_pages, 0, EMPTY_POP_PAGES_HIGH);
      }
    }
    // Created chunks are populated whole, so no chunk ever has pages to
    // populate: what is still wanted comes from a new chunk.
    if (!nr_to_pop) break;
    pcpu_chunk_rec *nc = chunk_create();
    if (!nc) break;
    irq_save_guard g;
    list_add(&nc->list, &slots[chunk_slot(nc)]);
  }
}
