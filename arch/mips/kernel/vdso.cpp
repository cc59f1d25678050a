// The vDSO: a one-page shared object with the signal-return trampolines,
// mapped into every program beside the read-only time-data page.
#include <veska/binfmts.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/init.h>
#include <veska/mm.h>
#include <veska/mm_struct.h>
#include <veska/mmap.h>
#include <veska/sched.h>
#include <mips/vdso.h>

// At boot the init call checks the image and records the pages behind it and the time data. Each
// later map call places both as adjacent special mappings in the current process, time data first,
// then code. The page arrays must be filled before the first map call, since the mapping
// descriptors only point at them.
mips_vdso_image mips_vdso_o32 = {
    .data = mips_vdso_image_start,
    .size = PAGE_SIZE,
    .off_sigreturn = 0x238,
    .off_rt_sigreturn = 0x230,
    .pages = {},
};

namespace {

page *vvar_pages[2];
const special_mapping_desc vvar_mapping = {"[vvar]", vvar_pages};
const special_mapping_desc vdso_mapping = {"[vdso]", mips_vdso_o32.pages};

int __init mips_vdso_image_init() {
  mips_vdso_image *img = &mips_vdso_o32;
  unsigned long start = (unsigned long)img->data;
  // Pages are mapped whole, so an image that starts or ends inside a page would expose
  // neighbouring kernel bytes.
  BUG_ON((start & ~PAGE_MASK) || (img->size & ~PAGE_MASK));
  BUG_ON((unsigned long)(mips_vdso_image_end - mips_vdso_image_start) != img->size);
  img->pages[0] = virt_to_page(img->data);
  vvar_pages[0] = virt_to_page(mips_vdso_data_page);
  return 0;
}
arch_initcall(mips_vdso_image_init);

}  // namespace

int mips_vdso_map_pages(binprm *, bool) {
  mm_struct *mm = current->mm;
  mips_vdso_image *img = &mips_vdso_o32;
  // Held from the address search through both installs, so no other mapping can take the range
  // found.
  mmap_write_guard g(mm);
  unsigned long len = PAGE_SIZE + img->size;
  unsigned long base = get_unmapped_area(nullptr, 0, len, 0, 0);
  if (IS_ERR_VALUE(base)) return (int)base;
  vm_area_struct *m = special_mapping_install(mm, base, PAGE_SIZE, VM_READ | VM_MAYREAD, &vvar_mapping);
  if (IS_ERR(m)) return (int)PTR_ERR(m);
  m = special_mapping_install(mm, base + PAGE_SIZE, img->size,
                              VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso_mapping);
  if (IS_ERR(m)) return (int)PTR_ERR(m);
  // Recorded only once both mappings exist. With 4 KiB pages and base 0x77770000, this is
  // 0x77771000.
  mm->context.vdso = base + PAGE_SIZE;
  return 0;
}
