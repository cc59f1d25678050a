// The boot-time bitmap allocator. Small allocations are packed into the
// tail of the page the previous one ended in; at the end of start-up every
// free frame (in order-5 runs where 32 aligned frames are free) and the
// bitmap itself go to the page allocator.
#include <veska/bootmem.h>
#include <veska/memblock.h>
#include <veska/bitops.h>
#include <veska/bug.h>
#include <veska/crashlog.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/slab.h>
#include <veska/string.h>

bootmem_node_rec bootmem_node_data[1] __initdata;
unsigned long min_low_pfn, max_low_pfn, max_pfn;

bool bootmem_memblock_reservations_copied;

namespace {

LIST_HEAD(bdata_list);
bool bootmem_debug __initdata;
bool managed_reset_done __initdata;

constexpr unsigned long WORD_BITS = 32;

int rec_nid(const bootmem_node_rec *b) { return (int)(b - bootmem_node_data); }

#define bdebug(fmt, ...) \
  do { \
    if (bootmem_debug) printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__); \
  } while (0)

unsigned long __init map_bytes(unsigned long pages) { return ALIGN(DIV_ROUND_UP(pages, 8), sizeof(u32)); }

void __init link_bdata(bootmem_node_rec *b) {
  bootmem_node_rec *ent;
  list_for_each_entry(ent, &bdata_list, list) {
    if (b->node_min_pfn < ent->node_min_pfn) {
      list_add_tail(&b->list, &ent->list);
      return;
    }
  }
  list_add_tail(&b->list, &bdata_list);
}

unsigned long __init init_bootmem_core(bootmem_node_rec *b, unsigned long mapstart, unsigned long start,
                                       unsigned long end) {
  b->node_bootmem_map = (unsigned long *)__va(PFN_PHYS(mapstart));
  b->node_min_pfn = start;
  b->node_low_pfn = end;
  link_bdata(b);
  unsigned long mapsize = map_bytes(end - start);
  memset(b->node_bootmem_map, 0xff, mapsize);
  bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", (ptrdiff_t)rec_nid(b), start, mapstart, end, mapsize);
  return mapsize;
}

bool __init map_test(const bootmem_node_rec *b, unsigned long idx) {
  return (b->node_bootmem_map[idx / WORD_BITS] >> (idx % WORD_BITS)) & 1;
}

// The bits of word `w` that lie in [idx, eidx), idx being inside the word.
unsigned long __init range_mask(unsigned long idx, unsigned long eidx, unsigned long *count) {
  unsigned long bit = idx % WORD_BITS;
  unsigned long n = WORD_BITS - bit;
  if (n > eidx - idx) n = eidx - idx;
  *count = n;
  return (n == WORD_BITS ? ~0ul : (1ul << n) - 1) << bit;
}

// Both walks go a word of the map at a time: at start-up they cover every
// page of memory.
void __init __free(bootmem_node_rec *b, unsigned long sidx, unsigned long eidx) {
  bdebug("nid=%td start=%lx end=%lx\n", (ptrdiff_t)rec_nid(b), sidx + b->node_min_pfn, eidx + b->node_min_pfn);
  if (WARN_ON(!b->node_bootmem_map)) return;
  if (b->hint_idx > sidx) b->hint_idx = sidx;
  if (sidx >= eidx) return;
  unsigned long *const map = b->node_bootmem_map;
  unsigned long *word = &map[sidx / WORD_BITS], *const last = &map[(eidx - 1) / WORD_BITS];
  auto free_bits = [&](unsigned long *w, unsigned long mask) {
    unsigned long missing = ~*w & mask;
    if (unlikely(missing))
      panic("bootmem: double free of PFN %lx",
            (unsigned long)(w - map) * WORD_BITS + (unsigned long)__builtin_ctzl(missing) + b->node_min_pfn);
    *w &= ~mask;
  };
  const unsigned long first_mask = ~0ul << (sidx % WORD_BITS), last_mask = ~0ul >> (WORD_BITS - 1 - (eidx - 1) % WORD_BITS);
  if (word == last) return free_bits(word, first_mask & last_mask);
  free_bits(word++, first_mask);
  // The whole words between the first and the last: each must be all set.
  for (; word != last; word++) {
    if (unlikely(*word != ~0ul)) free_bits(word, ~0ul);
    *word = 0;
  }
  free_bits(last, last_mask);
}

int __init __reserve(bootmem_node_rec *b, unsigned long sidx, unsigned long eidx, int flags) {
  bool exclusive = flags & BOOTMEM_EXCLUSIVE;
  bdebug("nid=%td start=%lx end=%lx flags=%x\n", (ptrdiff_t)rec_nid(b), sidx + b->node_min_pfn,
         eidx + b->node_min_pfn, flags);
  if (WARN_ON(!b->node_bootmem_map)) return 0;
  for (unsigned long idx = sidx, n; idx < eidx; idx += n) {
    unsigned long mask = range_mask(idx, eidx, &n);
    unsigned long *word = &b->node_bootmem_map[idx / WORD_BITS];
    unsigned long taken = *word & mask;
    if (taken) {
      unsigned long base = idx - idx % WORD_BITS;
      if (exclusive) {
        // Only what this call set goes back: in this word, the bits below
        // the first taken one.
        unsigned long first = base + (unsigned long)__builtin_ctzl(taken);
        *word |= mask & ((1ul << (first - base)) - 1);
        if (first > sidx) __free(b, sidx, first);
        return -16;
      }
      if (bootmem_debug) {
        for (unsigned long t = taken; t; t &= t - 1)
          bdebug("silent double reserve of PFN %lx\n", base + (unsigned long)__builtin_ctzl(t) + b->node_min_pfn);
      }
    }
    *word |= mask;
  }
  return 0;
}

int __init mark_bootmem_node(bootmem_node_rec *b, unsigned long start, unsigned long end, bool reserve, int flags) {
  bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", (ptrdiff_t)rec_nid(b), start, end, reserve, flags);
  if (start < b->node_min_pfn || end > b->node_low_pfn || start > end) panic("bootmem: range outside the node");
  unsigned long sidx = start - b->node_min_pfn, eidx = end - b->node_min_pfn;
  if (reserve) return __reserve(b, sidx, eidx, flags);
  __free(b, sidx, eidx);
  return 0;
}

int __init mark_bootmem(unsigned long start, unsigned long end, bool reserve, int flags) {
  unsigned long pos = start;
  bootmem_node_rec *b;
  list_for_each_entry(b, &bdata_list, list) {
    if (pos < b->node_min_pfn || pos >= b->node_low_pfn) {
      if (pos != start) panic("bootmem: marked range has a hole");
      continue;
    }
    unsigned long stop = min(b->node_low_pfn, end);
    int err = mark_bootmem_node(b, pos, stop, reserve, flags);
    if (reserve && err) {
      (void)mark_bootmem(start, pos, false, 0);
      return err;
    }
    if (stop == end) return 0;
    pos = b->node_low_pfn;
  }
  panic("bootmem: range reaches no node");
}

unsigned long __init align_idx(const bootmem_node_rec *b, unsigned long idx, unsigned long step) {
  unsigned long base = b->node_min_pfn;
  return ALIGN(base + idx, step) - base;
}

unsigned long __init align_off(const bootmem_node_rec *b, unsigned long off, unsigned long align) {
  unsigned long base = PFN_PHYS(b->node_min_pfn);
  return ALIGN(base + off, align) - base;
}

unsigned long __init next_clear_bit(const bootmem_node_rec *b, unsigned long from, unsigned long end) {
  return find_next_zero_bit(b->node_bootmem_map, end, from);
}

void *__init alloc_bootmem_bdata(bootmem_node_rec *b, unsigned long size, unsigned long align, unsigned long goal,
                                 unsigned long limit, bool zero = true) {
  bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", (ptrdiff_t)rec_nid(b), size,
         PAGE_ALIGN(size) >> PAGE_SHIFT, align, goal, limit);
  if (!size || (align & (align - 1)) || (limit && goal + size > limit)) panic("bootmem: bad allocation request");
  if (!b->node_bootmem_map) return nullptr;

  unsigned long min_pfn = b->node_min_pfn, max_pfn_here = b->node_low_pfn;
  goal >>= PAGE_SHIFT;
  limit >>= PAGE_SHIFT;
  if (limit && max_pfn_here > limit) max_pfn_here = limit;
  if (max_pfn_here <= min_pfn) return nullptr;

  unsigned long step = max<unsigned long>(align >> PAGE_SHIFT, 1);
  unsigned long start;
  if (goal && min_pfn < goal && goal < max_pfn_here) start = ALIGN(goal, step);
  else start = ALIGN(min_pfn, step);
  unsigned long sidx = start - b->node_min_pfn, midx = max_pfn_here - b->node_min_pfn;
  unsigned long fallback = 0;
  if (b->hint_idx > sidx) {
    // Start at the hint; below it everything is likely taken.
    fallback = sidx + 1;
    sidx = align_idx(b, b->hint_idx, step);
  }

  for (;;) {
    for (;;) {
      sidx = next_clear_bit(b, sidx, midx);
      sidx = align_idx(b, sidx, step);
      unsigned long eidx = sidx + PFN_UP(size);
      if (sidx >= midx || eidx > midx) break;
      unsigned long i;
      for (i = sidx; i < eidx; i++)
        if (map_test(b, i)) break;
      if (i < eidx) {
        sidx = align_idx(b, i, step);
        if (sidx == i) sidx += step;
        continue;
      }
      // Until the memory-block reservations are copied in, the bitmap does
      // not know them: a free run that overlaps one is not free.
      if (!bootmem_memblock_reservations_copied &&
          memblock_range_is_reserved(PFN_PHYS(b->node_min_pfn + sidx), PFN_PHYS(eidx - sidx))) {
        sidx += step;
        continue;
      }

      unsigned long start_off;
      if (b->last_end_off & (PAGE_SIZE - 1) && PFN_DOWN(b->last_end_off) + 1 == sidx)
        start_off = align_off(b, b->last_end_off, align);
      else
        start_off = PFN_PHYS(sidx);
      bool merge = PFN_DOWN(start_off) < sidx;
      unsigned long end_off = start_off + size;
      b->last_end_off = end_off;
      b->hint_idx = PFN_UP(end_off);
      if (__reserve(b, PFN_DOWN(start_off) + merge, PFN_UP(end_off), BOOTMEM_EXCLUSIVE))
        panic("bootmem: allocation found a reserved frame");
      void *region = __va(PFN_PHYS(b->node_min_pfn) + start_off);
      if (zero) memset(region, 0, size);
      return region;
    }
    if (!fallback) return nullptr;
    sidx = align_idx(b, fallback - 1, step);
    fallback = 0;
  }
}

void *__init alloc_any_node(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit,
                            bool zero = true) {
  if (slab_ready()) {
    WARN_ON_ONCE(1);
    return __kmalloc(size, gfp_nowait | gfp_zero);
  }
  bootmem_node_rec *b;
  list_for_each_entry(b, &bdata_list, list) {
    if (goal && b->node_low_pfn <= PFN_DOWN(goal)) continue;
    if (limit && b->node_min_pfn >= PFN_DOWN(limit)) break;
    void *region = alloc_bootmem_bdata(b, size, align, goal, limit, zero);
    if (region) return region;
  }
  return nullptr;
}

void *__init alloc_try(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit,
                       bool zero = true) {
  for (;;) {
    void *ptr = alloc_any_node(size, align, goal, limit, zero);
    if (ptr) return ptr;
    if (!goal) return nullptr;
    goal = 0;
  }
}

void *__init alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit) {
  void *mem = alloc_try(size, align, goal, limit);
  if (mem) return mem;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

void *__init node_alloc_limit_try(int node, unsigned long size, unsigned long align, unsigned long goal,
                                  unsigned long limit, bool zero = true) {
  if (slab_ready()) {
    WARN_ON_ONCE(1);
    return __kmalloc(size, gfp_nowait | gfp_zero);
  }
  if (limit && goal + size > limit) limit = 0;
  for (;;) {
    void *ptr = alloc_bootmem_bdata(&bootmem_node_data[node], size, align, goal, limit, zero);
    if (ptr) return ptr;
    ptr = alloc_any_node(size, align, goal, limit, zero);
    if (ptr) return ptr;
    if (!goal) return nullptr;
    goal = 0;
  }
}

void *__init node_alloc_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal,
                                 unsigned long limit, bool zero = true) {
  void *ptr = node_alloc_limit_try(node, size, align, goal, limit, zero);
  if (ptr) return ptr;
  printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
  panic("Out of memory");
}

unsigned long __init free_all_bootmem_core(bootmem_node_rec *b) {
  if (!b->node_bootmem_map) return 0;
  crashlog_reserve_bootmem(PFN_PHYS(b->node_min_pfn), PFN_PHYS(b->node_low_pfn));
  if (bootmem_debug)
    printk(KERN_INFO "bootmem::%s nid=%td start=%lx end=%lx\n", "free_all_bootmem_core", (ptrdiff_t)rec_nid(b),
           b->node_min_pfn, b->node_low_pfn);
  unsigned long start = b->node_min_pfn, end = b->node_low_pfn;
  unsigned long *map = b->node_bootmem_map;
  unsigned long count = 0;
  // The free frames from `at` on, one bit each, bit 0 for `at`.
  auto free_vec = [&](unsigned long at) {
    unsigned long idx = at - b->node_min_pfn;
    unsigned long shift = idx & (WORD_BITS - 1);
    unsigned long vec = ~map[idx / WORD_BITS];
    if (shift) {
      vec >>= shift;
      if (end - at >= WORD_BITS) vec |= ~map[idx / WORD_BITS + 1] << (WORD_BITS - shift);
    }
    return vec;
  };
  constexpr unsigned long BLOCK = 1ul << (MAX_ORDER - 1);
  while (start < end) {
    if (IS_ALIGNED(start, BLOCK) && end - start >= BLOCK) {
      // A whole free block of the largest order: its runs of 32 would all
      // merge into it. When its first frame is a multiple of 32 from the
      // node's, its bits are whole words of the map, all clear.
      unsigned long at = start;
      if ((start - b->node_min_pfn) % WORD_BITS == 0) {
        const unsigned long *w = &map[(start - b->node_min_pfn) / WORD_BITS], *const wend = w + BLOCK / WORD_BITS;
        while (w != wend && !*w) w++;
        at = w == wend ? start + BLOCK : start;
      } else {
        while (at != start + BLOCK && free_vec(at) == ~0ul) at += WORD_BITS;
      }
      if (at == start + BLOCK) {
        pages_boot_release_block(pfn_to_page(start), start, 5);
        count += BLOCK;
        start += BLOCK;
        continue;
      }
    }
    unsigned long vec = free_vec(start);
    if (IS_ALIGNED(start, WORD_BITS) && vec == ~0ul && end - start >= WORD_BITS) {
      pages_boot_release(pfn_to_page(start), start, 5);
      count += WORD_BITS;
      start += WORD_BITS;
    } else {
      unsigned long cur = start;
      start = ALIGN(start + 1, WORD_BITS);
      while (vec && cur != start && cur < end) {
        if (vec & 1) {
          pages_boot_release(pfn_to_page(cur), cur, 0);
          count++;
        }
        vec >>= 1;
        cur++;
      }
    }
  }
  page *p = virt_to_page(b->node_bootmem_map);
  unsigned long pages = bootmem_map_pages(b->node_low_pfn - b->node_min_pfn);
  count += pages;
  while (pages--) {
    unsigned long pfn = page_to_pfn(p);
    pages_boot_release(p++, pfn, 0);
  }
  b->node_bootmem_map = nullptr;
  if (bootmem_debug) printk(KERN_INFO "bootmem::%s nid=%td released=%lx\n", __func__, (ptrdiff_t)rec_nid(b), count);
  return count;
}

}  // namespace

unsigned long __init bootmem_map_pages(unsigned long pages) { return PAGE_ALIGN(map_bytes(pages)) >> PAGE_SHIFT; }

unsigned long __init bootmem_node_init(int node, unsigned long freepfn, unsigned long startpfn, unsigned long endpfn) {
  return init_bootmem_core(&bootmem_node_data[node], freepfn, startpfn, endpfn);
}

unsigned long __init bootmem_init_node0(unsigned long start, unsigned long pages) {
  max_low_pfn = pages;
  min_low_pfn = start;
  return init_bootmem_core(&bootmem_node_data[0], start, 0, pages);
}

void __init bootmem_free_range(unsigned long addr, unsigned long size) {
  unsigned long start = PFN_UP(addr), end = PFN_DOWN(addr + size);
  if (start < end) (void)mark_bootmem(start, end, false, 0);
}

void __init bootmem_node_free_range(int node, unsigned long addr, unsigned long size) {
  unsigned long start = PFN_UP(addr), end = PFN_DOWN(addr + size);
  if (start < end) (void)mark_bootmem_node(&bootmem_node_data[node], start, end, false, 0);
}

int __init bootmem_reserve_range(unsigned long addr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(addr), end = PFN_UP(addr + size);
  return mark_bootmem(start, end, true, flags);
}

int __init bootmem_node_reserve_range(int node, unsigned long addr, unsigned long size, int flags) {
  unsigned long start = PFN_DOWN(addr), end = PFN_UP(addr + size);
  return mark_bootmem_node(&bootmem_node_data[node], start, end, true, flags);
}

void __init bootmem_free_late(unsigned long addr, unsigned long size) {
  unsigned long cursor = PFN_UP(addr), end = PFN_DOWN(addr + size);
  for (; cursor < end; cursor++) {
    pages_boot_release(pfn_to_page(cursor), cursor, 0);
    totalram_pages++;
  }
}

void *__init bootmem_alloc_try(unsigned long size, unsigned long align, unsigned long goal) {
  return alloc_try(size, align, goal, 0);
}
void *__init bootmem_alloc_or_panic(unsigned long size, unsigned long align, unsigned long goal) {
  return alloc_or_panic(size, align, goal, 0);
}
// For a caller that fills the whole area itself before anything reads it:
// the same allocation without clearing it first (after the slab is up it
// is cleared all the same).
void *__init bootmem_alloc_uncleared_try(unsigned long size, unsigned long align, unsigned long goal) {
  return alloc_try(size, align, goal, 0, false);
}
void *__init bootmem_alloc_low_try(unsigned long size, unsigned long align, unsigned long goal) {
  return alloc_try(size, align, goal, 0xffffffffu);
}
void *__init bootmem_alloc_low_or_panic(unsigned long size, unsigned long align, unsigned long goal) {
  return alloc_or_panic(size, align, goal, 0xffffffffu);
}
void *__init bootmem_node_alloc_try(int node, unsigned long size, unsigned long align, unsigned long goal) {
  return node_alloc_limit_try(node, size, align, goal, 0);
}
void *__init bootmem_node_alloc_or_panic(int node, unsigned long size, unsigned long align, unsigned long goal) {
  return node_alloc_or_panic(node, size, align, goal, 0);
}
// For a caller that writes every byte itself (the page records): the same
// allocation without clearing it first. After the slab is up it is cleared
// all the same.
void *__init bootmem_node_alloc_uncleared_or_panic(int node, unsigned long size, unsigned long align,
                                                   unsigned long goal) {
  return node_alloc_or_panic(node, size, align, goal, 0, false);
}
void *__init bootmem_node_alloc_high_or_panic(int node, unsigned long size, unsigned long align,
                                              unsigned long goal) {
  return node_alloc_or_panic(node, size, align, goal, 0);
}
void *__init bootmem_node_alloc_low_or_panic(int node, unsigned long size, unsigned long align,
                                             unsigned long goal) {
  return node_alloc_or_panic(node, size, align, goal, 0xffffffffu);
}

unsigned long __init bootmem_release_all() {
  if (!managed_reset_done) {
    for (zone &z : contig_page_data.node_zones) z.managed_pages = 0;
    managed_reset_done = true;
  }
  unsigned long total = 0;
  bootmem_node_rec *b;
  list_for_each_entry(b, &bdata_list, list) total += free_all_bootmem_core(b);
  totalram_pages += total;
  return total;
}

bool bootmem_available() { return bootmem_node_data[0].node_bootmem_map != nullptr; }

int __init bootmem_debug_option(char *) {
  bootmem_debug = true;
  return 0;
}
