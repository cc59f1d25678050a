// The page copies of an I/O iterator with their commonest cases inline in
// the callers that make them on every call: a few bytes inside the current
// segment of a user vector (pipes), a kernel vector's page (a kernel
// reader's buffered read).
#pragma once
#include <veska/mm.h>
#include <veska/string.h>
#include <veska/uaccess.h>
#include <veska/uio.h>
#include <mips/uaccess.h>

// Requests of up to this many bytes inside the current segment of a user
// vector (a pipe's or a terminal's few bytes) go a byte at a time with page
// faults allowed: no probe, no call of the block routine, no frame.
inline constexpr size_t SMALL_USER_COPY = 8;

// The byte loop of a small copy between kernel memory and [ubase, ubase +
// bytes), a range the caller has checked against the address limit; false
// when a byte faulted for good. The callers then start the request afresh
// on the general path, which ends it exactly where this one would have
// (the bytes before the fault copied, the rest reported short).
template <bool ToUser> static __always_inline bool copy_user_bytes(char *kaddr, u32 ubase, size_t bytes) {
  // Each byte's fault comes back as an error value. A fault that jumped to
  // a label of the caller (asm goto) would save the test, but this compiler
  // may place the register copies that label's path needs on the wrong side
  // of the jump once the copy is inlined, which stored wrong bytes and lost
  // a fault's EFAULT in some builds.
  for (size_t k = 0; k < bytes; k++) {
    if constexpr (ToUser) {
      if (__put_user_u8((u8)kaddr[k], ubase + (u32)k)) return false;
    } else {
      u32 c;
      if (__get_user_u8(c, ubase + (u32)k)) return false;
      kaddr[k] = (char)c;
    }
  }
  return true;
}

// The small copy inside the iterator's current segment; when it does not
// apply the iterator is untouched.
template <bool ToUser>
static __always_inline bool copy_page_user_small(char *kaddr, size_t bytes, iov_iter *i) {
  size_t seg_left = i->iov[0].iov_len - i->iov_offset;
  if (bytes - 1 >= SMALL_USER_COPY || bytes > i->count || bytes > seg_left) return false;
  u32 ubase = i->iov[0].iov_base + (u32)i->iov_offset;
  if (!access_ok(ubase, (u32)bytes) || !copy_user_bytes<ToUser>(kaddr, ubase, bytes)) return false;
  if (bytes == seg_left) {
    i->iov++;
    i->nr_segs--;
    i->iov_offset = 0;
  } else {
    i->iov_offset += bytes;
  }
  i->count -= bytes;
  return true;
}

// copy_page_to_iter and copy_page_from_iter but for the small user copy,
// which the inline forms below have tried.
size_t copy_page_to_iter_general(page *p, size_t offset, size_t bytes, iov_iter *i);
size_t copy_page_from_iter_general(page *p, size_t offset, size_t bytes, iov_iter *i);

static __always_inline size_t copy_page_to_iter_inline(page *p, size_t offset, size_t bytes, iov_iter *i) {
  if (!(i->type & (ITER_KVEC | ITER_BVEC)) &&
      copy_page_user_small<true>((char *)page_address(p) + offset, bytes, i))
    return bytes;
  return copy_page_to_iter_general(p, offset, bytes, i);
}

static __always_inline size_t copy_page_from_iter_inline(page *p, size_t offset, size_t bytes, iov_iter *i) {
  if (!(i->type & (ITER_KVEC | ITER_BVEC)) &&
      copy_page_user_small<false>((char *)page_address(p) + offset, bytes, i))
    return bytes;
  return copy_page_from_iter_general(p, offset, bytes, i);
}

// A kernel vector's request inside its current segment (a kernel caller's
// page-cache read or write): one copy, the iterator moved as the walk would
// move it. Anything else is left to the walk. The iterator moves before the
// copy, which cannot come back short, so that nothing but the count is
// kept across it.
template <bool ToIter> static __always_inline bool copy_page_kvec_one(char *kaddr, size_t bytes, iov_iter *i) {
  size_t seg_left = i->kvec[0].iov_len - i->iov_offset;
  if (!bytes || bytes > i->count || bytes > seg_left) return false;
  char *a = (char *)i->kvec[0].iov_base + i->iov_offset;
  if (bytes == seg_left) {
    i->kvec++;
    i->nr_segs--;
    i->iov_offset = 0;
  } else {
    i->iov_offset += bytes;
  }
  i->count -= bytes;
  pagefault_disable();
  if constexpr (ToIter) memcpy(a, kaddr, bytes);
  else memcpy(kaddr, a, bytes);
  pagefault_enable();
  return true;
}

// A kernel vector's page copy: copy_page_to_iter for an iterator of that
// kind.
size_t copy_page_to_kvec(page *p, size_t offset, size_t bytes, iov_iter *i);

// The kernel vector's request inside its segment inline, for the buffered
// read: a kernel reader's page copy makes no call but the copy's own.
static __always_inline size_t copy_page_to_iter_kvec_inline(page *p, size_t offset, size_t bytes,
                                                            iov_iter *i) {
  if (iter_is_kvec(i)) {
    if (copy_page_kvec_one<true>((char *)page_address(p) + offset, bytes, i)) return bytes;
    return copy_page_to_kvec(p, offset, bytes, i);
  }
  return copy_page_to_iter(p, offset, bytes, i);
}
