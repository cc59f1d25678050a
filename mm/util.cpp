// Small memory services of the whole kernel: duplicating user buffers,
// freeing memory that may come from kmalloc or vmalloc, reading and writing
// kernel memory that may fault, the overcommit settings and frame vectors.
#include <veska/swapfile.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/mmap.h>
#include <veska/page-flags.h>
#include <veska/sched.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/util.h>
#include <veska/vmalloc.h>
#include <mips/ptrace.h>
#include <mips/thread_info.h>
#include <mips/uaccess.h>

// Gathers helpers that share little state. The copying helpers use byte-wide accesses that report
// a fault: memdup_user and strndup_user turn it into an error pointer, the probe functions into
// -EFAULT. A frame vector is one array holding either page pointers or frame numbers, with is_pfns
// telling which; get_vaddr_frames fills it, two converters rewrite it in place, and
// put_vaddr_frames has to drop the page references before frame_vector_destroy frees the memory,
// which releases none itself. The overcommit settings feed vm_overcommit_limit, which counts in
// pages.
int sysctl_overcommit_memory;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;

// The stack pointer saved at the task's last kernel entry.
bool vma_holds_task_stack(const vm_area_struct *vma, task_struct *task) {
  // Register 29 is the MIPS stack pointer. The upper bound is inclusive because an empty stack has
  // its pointer at vm_end, one past its last byte.
  unsigned long sp = thread_user_frame(task_thread_info(task))->regs[29];
  return vma->vm_start <= sp && vma->vm_end >= sp;
}

void kvfree(const void *p) {
  if (is_vmalloc_addr(p)) vfree(p);
  else kfree(p);
}

namespace {

// Copies with the fault-tolerant single accesses: a fault stops the copy.
// The count of bytes not copied, as the user-copy routines answer.
size_t copy_faulting(void *dst, const void *src, size_t n) {
  u8 *d = (u8 *)dst;
  u32 s = (u32)(uintptr_t)src;
  for (size_t i = 0; i < n; i++) {
    u32 v;
    // A fault at byte 3 of 10 returns 7, with bytes 0 to 2 already stored in dst.
    if (__get_user_u8(v, s + (u32)i)) return n - i;
    d[i] = (u8)v;
  }
  return 0;
}

size_t copy_to_faulting(void *dst, const void *src, size_t n) {
  u32 d = (u32)(uintptr_t)dst;
  const u8 *s = (const u8 *)src;
  for (size_t i = 0; i < n; i++)
    if (__put_user_u8(s[i], d + (u32)i)) return n - i;
  return 0;
}

// With page faults counted as disabled, a fault on the address is fixed up
// instead of being served.
struct [[nodiscard]] pagefault_disabled_guard {
  // The barrier keeps the compiler from moving the guarded accesses out of the counted region. The
  // count nests, so the end of an inner guard leaves faults disabled for the outer one.
  pagefault_disabled_guard() {
    current->pagefault_disabled++;
    barrier();
  }
  ~pagefault_disabled_guard() {
    barrier();
    current->pagefault_disabled--;
    // The count belongs to the user-access interface, which the report names.
    WARN_ON_ONCE_AT(current->pagefault_disabled < 0, "include/veska/uaccess", __LINE__);
  }
  pagefault_disabled_guard(const pagefault_disabled_guard &) = delete;
  pagefault_disabled_guard &operator=(const pagefault_disabled_guard &) = delete;
};

}  // namespace

void *memdup_user(const void *src, size_t len) {
  if (!access_ok((u32)(uintptr_t)src, (u32)len)) return ERR_PTR(-EFAULT);
  void *p = kmalloc_with_caller(len, gfp_kernel, (unsigned long)(uintptr_t)__builtin_return_address(0));
  if (!p) return ERR_PTR(-ENOMEM);
  if (copy_faulting(p, src, len)) {
    kfree(p);
    return ERR_PTR(-EFAULT);
  }
  return p;
}

char *strndup_user(const char *s, long n) {
  u32 addr = (u32)(uintptr_t)s;
  long length = 0;
  // The length with the terminator, at most n + 1 looked at.
  for (;;) {
    u32 c;
    if (!access_ok(addr + (u32)length, 1) || __get_user_u8(c, addr + (u32)length)) return ERR_PTR(-EFAULT);
    length++;
    if (!c) break;
    if (length > n) return ERR_PTR(-EINVAL);
  }
  char *p = (char *)memdup_user(s, (size_t)length);
  if (IS_ERR(p)) return p;
  // User memory may change between the scan and the copy, so the terminator is forced rather than
  // taken from the copied byte.
  p[length - 1] = '\0';
  return p;
}

long probe_kernel_read(void *dst, const void *src, size_t size) {
  pagefault_disabled_guard g;
  return copy_faulting(dst, src, size) ? -EFAULT : 0;
}

long probe_kernel_write(void *dst, const void *src, size_t size) {
  pagefault_disabled_guard g;
  return copy_to_faulting(dst, src, size) ? -EFAULT : 0;
}

unsigned long vm_overcommit_limit() {
  unsigned long allowed;
  // KiB to pages: with 4 KiB pages the shift is 2, so 8192 KiB allow 2048 pages. A nonzero value
  // here overrides the ratio; swap is added either way.
  if (sysctl_overcommit_kbytes) allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
  else allowed = totalram_pages * (unsigned long)sysctl_overcommit_ratio / 100;
  return allowed + (unsigned long)swap_total_slots;
}

// ---------------------------------------------------------------------------
// Frame vectors.

frame_vector *frame_vector_create(unsigned nr_frames) {
  // The upper bound keeps the size below from wrapping: 0x0fffffff pointers of 4 bytes take
  // 0x3ffffffc bytes.
  if (WARN_ON_ONCE(nr_frames == 0) || WARN_ON_ONCE(nr_frames > 0x0fffffffu)) return nullptr;
  size_t size = sizeof(frame_vector) + sizeof(void *) * nr_frames;
  frame_vector *vec;
  if (size <= PAGE_SIZE) vec = (frame_vector *)__kmalloc(size, gfp_kernel);
  else vec = (frame_vector *)vmalloc(size);
  if (!vec) return nullptr;
  vec->nr_allocated = nr_frames;
  vec->nr_frames = 0;
  vec->got_ref = false;
  vec->is_pfns = false;
  return vec;
}

void frame_vector_destroy(frame_vector *vec) { kvfree(vec); }

int frame_vector_to_pages(frame_vector *vec) {
  if (!vec->is_pfns) return 0;
  unsigned long *nums = (unsigned long *)vec->ptrs;
  // Every number is checked before the first is replaced, so a failure leaves the vector entirely
  // in frame numbers.
  for (unsigned i = 0; i < vec->nr_frames; i++)
    if (nums[i] >= max_mapnr) return -EINVAL;
  for (unsigned i = 0; i < vec->nr_frames; i++) vec->ptrs[i] = pfn_to_page(nums[i]);
  vec->is_pfns = false;
  return 0;
}

void frame_vector_to_pfns(frame_vector *vec) {
  if (vec->is_pfns) return;
  unsigned long *nums = (unsigned long *)vec->ptrs;
  for (unsigned i = 0; i < vec->nr_frames; i++) nums[i] = page_to_pfn((page *)vec->ptrs[i]);
  vec->is_pfns = true;
}

// ---------------------------------------------------------------------------
// Mapping of a page, and the frames behind a user range.

address_space *page_get_mapping(page *p) {
  p = compound_head(p);
  if (PageSlab(p)) return nullptr;
  // Tested before the mapping field: an anonymous page in the swap cache carries tag bits there
  // and would otherwise answer null.
  if (page_flag_test(p, PG_swapcache)) return swap_address_space(page_private(p));
  uintptr_t m = (uintptr_t)p->mapping;
  if (m & 3) return nullptr;  // anonymous
  return (address_space *)m;
}

int get_vaddr_frames(unsigned long start, unsigned nr_frames, bool write, bool force, frame_vector *vec) {
  if (!nr_frames) return 0;
  if (WARN_ON_ONCE(nr_frames > vec->nr_allocated)) nr_frames = vec->nr_allocated;
  mm_struct *mm = current->mm;
  int ret = 0;
  {
    mmap_read_guard g(mm);
    vm_area_struct *m = find_vma(mm, start);
    // find_vma gives the first area ending above start, which may also begin above it; then start
    // lies in a hole.
    if (!m || m->vm_start > start) return -EFAULT;
    if (!(m->vm_flags & (VM_IO | VM_PFNMAP))) {
      vec->got_ref = true;
      vec->is_pfns = false;
      long n = get_user_pages(current, mm, start, nr_frames, write, force, (page **)vec->ptrs, nullptr);
      ret = (int)n;
    } else {
      vec->got_ref = false;
      vec->is_pfns = true;
      unsigned long *nums = (unsigned long *)vec->ptrs;
      for (;;) {
        while (ret < (int)nr_frames && start + PAGE_SIZE <= m->vm_end) {
          int err = follow_pfn(m, start, &nums[ret]);
          if (err) {
            // Once some frames are collected, their count is returned and the error is dropped.
            if (ret == 0) ret = err;
            goto out;
          }
          start += PAGE_SIZE;
          ret++;
        }
        // The walk continues only if it stopped exactly at vm_end and the next area begins there
        // with one of the same flags. Otherwise the caller gets a shorter count.
        if (ret >= (int)nr_frames || start < m->vm_end) break;
        m = find_vma(mm, start);
        if (!m || m->vm_start != start || !(m->vm_flags & (VM_IO | VM_PFNMAP))) break;
      }
    }
  }
out:
  if (ret > 0) vec->nr_frames = (unsigned)ret;
  return ret ? ret : -EFAULT;
}

void put_vaddr_frames(frame_vector *vec) {
  if (vec->got_ref) {
    // References are held on pages, so a vector that was converted to frame numbers since it was
    // filled has to be turned back before they can be released.
    if (vec->is_pfns && frame_vector_to_pages(vec)) {
      WARN(1, "mm/frame_vector: frames without page records are not released\n");
    } else {
      for (unsigned i = 0; i < vec->nr_frames; i++) user_page_release((page *)vec->ptrs[i]);
    }
    vec->got_ref = false;
  }
  vec->nr_frames = 0;
}
