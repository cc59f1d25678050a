// The address segments of cores with segment control, shown in debugfs as
// mips/segments.
#include <mips/setup.h>
#include <veska/debugfs.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/seq_file.h>
#include <mips/cpu-info.h>
#include <mips/cpu.h>
#include <mips/mipsregs.h>

namespace {

// One segment's 16-bit configuration: access mode, physical address (for
// the unmapped modes), cache attribute and error-unmapped bit.
void show_segment_info(seq_file *s, unsigned cfg) {
  static const char *const am[] = {"UK", "MK", "MSK", "MUSK", "MUSUK", "USK", "RSRVD", "UUSK"};
  // Three bits, so the index stays within the eight names: cfg 0x0403 gives mode 0 "UK", physical
  // 002, caching 3 and EU 0.
  unsigned mode = (cfg >> 4) & 7;
  seq_printf(s, "%-5s", am[mode]);
  // Modes 1 to 3 are mapped: the TLB supplies the address and cache attribute, so the fields here
  // have no meaning.
  if (mode == 1 || mode == 2 || mode == 3)
    seq_printf(s, "         UND");
  else
    seq_printf(s, "         %03lx", (unsigned long)((cfg >> 9) & 0x7f));
  if (mode == 1 || mode == 2 || mode == 3)
    seq_printf(s, "         U");
  else
    seq_printf(s, "         %01ld", (long)(cfg & 7));
  seq_printf(s, "       %01ld\n", (long)((cfg >> 3) & 1));
}

int segments_show(seq_file *s, void *) {
  u32 segctl[3] = {__read_c0(5, 2), __read_c0(5, 3), __read_c0(5, 4)};
  // Each register packs two segments, the even one in the low half: segment 3 is the upper 16 bits
  // of segctl[1].
  auto cfg = [&](int seg) { return (unsigned)((segctl[seg / 2] >> ((seg & 1) * 16)) & 0xffff); };
  seq_puts(s, "Segment   Virtual    Size   Access Mode   Physical   Caching   EU\n");
  seq_puts(s, "-------   -------    ----   -----------   --------   -------   --\n");
  // Indexed by segment number, so the order must match cfg(). Four ranges of 512M and two of 1G
  // cover the 4G address space.
  static const char *const lines[] = {"   0      e0000000   512M      ", "   1      c0000000   512M      ",
                                      "   2      a0000000   512M      ", "   3      80000000   512M      ",
                                      "   4      40000000    1G       ", "   5      00000000    1G       "};
  for (int seg = 0; seg < 6; seg++) {
    seq_puts(s, lines[seg]);
    show_segment_info(s, cfg(seg));
  }
  return 0;
}

// single_open makes the whole table one item, so no iterator is needed.
int segments_open(inode *, file *f) { return single_open(f, segments_show, nullptr); }

constinit const file_operations segments_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = segments_open,
    .release = single_release,
};

}  // namespace

int mips_segments_debugfs_init() {
  // Without segment control the file is not created, so segments_show never reads registers the
  // core lacks. That is a normal outcome, hence 0.
  if (!cpu_has_option(MIPS_CPU_SEGMENTS)) return 0;
  if (!mips_debugfs_dir) return -ENODEV;
  if (!debugfs_create_file("segments", 0444, mips_debugfs_dir, nullptr, &segments_fops)) return -ENOMEM;
  return 0;
}
device_initcall(mips_segments_debugfs_init);
