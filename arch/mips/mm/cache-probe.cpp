// Geometry of the primary caches, from Config1, into `cpu_data`: sizes,
// ways, line sizes and whether a cache can hold one physical line under two
// virtual colours.
#include <mips/page.h>
#include <veska/kernel.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <mips/cpu-info.h>
#include <mips/mipsregs.h>

namespace {

// Reads the Config1 register once and decodes it twice, for the instruction cache and then the
// data cache, into the shared `cpu_data`. The alias decision runs after both decodes because it
// compares their way sizes with the page size, and it adds to flags the probe has cleared first.
// The probe panics on a CPU or line size it cannot describe, and ends with a report and a
// second-level cache check.
constexpr u32 field(u32 w, unsigned shift, unsigned bits) { return (w >> shift) & ((1u << bits) - 1); }

constexpr const char *way_names[] = {"direct mapped", "2-way",  "3-way",  "4-way",  "5-way",  "6-way",
                                     "7-way",         "8-way",  "9-way",  "10-way", "11-way", "12-way",
                                     "13-way",        "14-way", "15-way", "16-way"};


// One primary cache from its Config1 fields; a line-size code of 7 is
// reserved by the architecture.
void decode_cache(cache_desc &c, u32 config1, unsigned sets_shift, unsigned line_shift, unsigned ways_shift,
                  const char *bad_line) {
  u32 line_code = field(config1, line_shift, 3);
  if (line_code == 7) panic("%s", bad_line);
  // Code 4 gives 32 bytes; code 0 means no cache, and the zero carries on into the way size.
  c.linesz = line_code ? (u8)(2u << line_code) : 0;
  u32 sets_code = field(config1, sets_shift, 3);
  // Code 2 gives 256 sets, while 7 wraps round to 32 instead of 8192.
  c.sets = (u16)(sets_code == 7 ? 32 : 64u << sets_code);
  c.ways = (u8)(field(config1, ways_shift, 3) + 1);
  // 256 sets, 4 ways and 32-byte lines make 32768 bytes, so a way is 8192 and `waybit` 13.
  u32 size = (u32)c.sets * c.ways * c.linesz;
  c.waysize = size / c.ways;
  // Counting trailing zeros of 0 is undefined, so an absent cache gets 0.
  c.waybit = c.waysize ? (u8)__builtin_ctz(c.waysize) : 0;
}

u32 cache_size(const cache_desc &c) { return c.waysize * c.ways; }

void decide_aliases(cache_desc &ic, cache_desc &dc) {
  u32 config7 = read_c0_config7();
  bool always_aliasing = false;
  switch (cpu_data.cpu_type) {
    case CPU_74K:
    case CPU_1074K:
      always_aliasing = (cpu_data.cpu_type == CPU_74K && cpu_revision() < 0x51) ||
                        (cpu_data.cpu_type == CPU_1074K && cpu_revision() < 0x25);
      // A 74K below revision 0x50 still counts as aliasing but leaves Config6 alone.
      if (always_aliasing &&
          ((cpu_data.cpu_type == CPU_74K && cpu_revision() == 0x50) || cpu_data.cpu_type == CPU_1074K))
        write_c0_config6(read_c0_config6() | (1u << 13));
      [[fallthrough]];
    case CPU_24K:
    case CPU_34K:
    case CPU_1004K:
    case CPU_M14KC:
    case CPU_M14KEC:
    case CPU_INTERAPTIV:
    case CPU_P5600:
    case CPU_PROAPTIV:
    case CPU_M5150:
    case CPU_I6400:
    case CPU_QEMU_GENERIC:
      // A way larger than a page takes index bits from above the page offset: with 4 KiB pages, an
      // 8 KiB way lets virtual bit 12 choose the set.
      if (!(config7 & (1u << 10)) && ic.waysize > PAGE_SIZE) ic.flags |= MIPS_CACHE_ALIASES;
      // Tested first, so these revisions are marked aliasing whatever Config7 or the way size
      // says.
      if (always_aliasing)
        dc.flags |= MIPS_CACHE_ALIASES;
      else if (config7 & (1u << 16))
        dc.flags |= MIPS_CACHE_PINDEX;
      else if (dc.waysize > PAGE_SIZE)
        dc.flags |= MIPS_CACHE_ALIASES;
      break;
    case CPU_20KC:
    case CPU_25KF:
    case CPU_SB1:
    case CPU_SB1A:
    case CPU_XLR:
      dc.flags |= MIPS_CACHE_PINDEX;
      break;
    default:
      if (dc.waysize > PAGE_SIZE) dc.flags |= MIPS_CACHE_ALIASES;
      break;
  }
  if (cpu_data.cpu_type == CPU_20KC) ic.flags |= MIPS_CACHE_VTAG;
}

}  // namespace

void mips_pcache_probe() {
  if (!cpu_has_mips32_64()) panic("Don't know how to probe P-caches on this cpu.");
  cache_desc &ic = cpu_data.icache, &dc = cpu_data.dcache;
  u32 config1 = read_c0_config1();
  // Later steps only OR bits in, so stale flags would survive without this.
  ic.flags = dc.flags = 0;
  decode_cache(ic, config1, 22, 19, 16, "Invalid icache line size");
  if (read_c0_config() & (1u << 3)) ic.flags |= MIPS_CACHE_VTAG;
  decode_cache(dc, config1, 13, 10, 7, "Invalid dcache line size");
  cpu_data.option_flags |= MIPS_CPU_PREFETCH;
  decide_aliases(ic, dc);

  printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n", (long)(cache_size(ic) >> 10),
         (ic.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT", way_names[ic.ways - 1], ic.linesz);
  printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", (long)(cache_size(dc) >> 10),
         way_names[dc.ways - 1], (dc.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT",
         (dc.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", dc.linesz);

  // Nothing here sets this flag, so it must be set before the probe runs, or the boot stops here.
  if (!(cpu_data.scache.flags & MIPS_CACHE_NOT_PRESENT)) {
    panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
  }
}
