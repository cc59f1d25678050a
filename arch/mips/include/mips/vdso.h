// The vDSO and the time-data page that the kernel shares with every
// program: the image's descriptor and the data page's fixed layout.
#pragma once
#include <veska/types.h>

struct timekeeper;

// The data page as user-mode readers see it. A reader retries while the
// sequence count is odd or changed under it.
struct mips_vdso_data {
  u64 xtime_sec;
  u64 xtime_nsec;  // shifted by cs_shift
  u32 wall_to_mono_sec;
  u32 wall_to_mono_nsec;
  u32 seq_count;
  u32 cs_shift;
  u8 clock_mode;
  u8 pad[3];
  u32 cs_mult;
  u64 cs_cycle_last;
  u64 cs_mask;
  s32 tz_minuteswest;
  s32 tz_dsttime;
};
static_assert(sizeof(mips_vdso_data) == 0x40);
static_assert(__builtin_offsetof(mips_vdso_data, seq_count) == 0x18);
static_assert(__builtin_offsetof(mips_vdso_data, clock_mode) == 0x20);
static_assert(__builtin_offsetof(mips_vdso_data, cs_mult) == 0x24);
static_assert(__builtin_offsetof(mips_vdso_data, cs_cycle_last) == 0x28);
static_assert(__builtin_offsetof(mips_vdso_data, tz_minuteswest) == 0x38);

// The page itself, page-aligned kernel data.
extern mips_vdso_data *const mips_vdso_data_page;

void mips_vdso_update_time(const timekeeper *tk);
void mips_vdso_update_timezone();

struct binprm;
struct page;

// The vDSO image, one page of kernel data built with the kernel.
struct mips_vdso_image {
  const u8 *data;
  unsigned long size;
  unsigned long off_sigreturn;
  unsigned long off_rt_sigreturn;
  page *pages[2];  // the image's page records, null-terminated
};
extern mips_vdso_image mips_vdso_o32;
// The image's bytes as vdso_image.S includes them.
extern "C" const u8 mips_vdso_image_start[], mips_vdso_image_end[];

// Maps "[vvar]" and "[vdso]" next to each other into the exec's new
// address space; records the vDSO base. 0 or an error.
[[nodiscard]] int mips_vdso_map_pages(binprm *bprm, bool uses_interp);
