// Walking a scatterlist a page piece at a time, for ciphers that want plain
// pointers. Every page has a kernel address here, so mapping is taking it;
// finishing a written page flushes its data-cache lines so that a user
// mapping of another colour sees the bytes.
#include <veska/crypto_skcipher.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/page-flags.h>
#include <veska/string.h>
#include <mips/cacheflush.h>

void scatterwalk_start(scatter_walk *walk, sg_entry *sg) {
  walk->sg = sg;
  walk->offset = sg->offset;
}

page *scatterwalk_page(scatter_walk *walk) { return sg_page(walk->sg) + (walk->offset >> PAGE_SHIFT); }

void *scatterwalk_map(scatter_walk *walk) {
  return (u8 *)page_address(scatterwalk_page(walk)) + (walk->offset & ~PAGE_MASK);
}

namespace {

// Bytes left of the entry within the current page.
unsigned int pagelen(scatter_walk *walk) {
  unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
  unsigned int this_page = (unsigned int)(PAGE_SIZE - (walk->offset & ~PAGE_MASK));
  return min(len, this_page);
}

void pagedone(scatter_walk *walk, int out, int more) {
  if (out) {
    page *p = sg_page(walk->sg) + ((walk->offset - 1) >> PAGE_SHIFT);
    if (!PageSlab(p)) __flush_dcache_page(p);
  }
  if (more) {
    walk->offset = (unsigned int)ALIGN((unsigned long)walk->offset, PAGE_SIZE);
    if (walk->offset >= walk->sg->offset + walk->sg->length) {
      // A request longer than its list stays on the last entry rather
      // than following a null link.
      sg_entry *next = sg_next(walk->sg);
      if (next) scatterwalk_start(walk, next);
    }
  }
}

}  // namespace

unsigned int scatterwalk_clamp(scatter_walk *walk, unsigned int nbytes) { return min(nbytes, pagelen(walk)); }

void scatterwalk_copychunks(void *buf, scatter_walk *walk, size_t nbytes, int out) {
  u8 *b = (u8 *)buf;
  for (;;) {
    unsigned int len = (unsigned int)min((size_t)pagelen(walk), nbytes);
    u8 *vaddr = (u8 *)scatterwalk_map(walk);
    if (out)
      memcpy(vaddr, b, len);
    else
      memcpy(b, vaddr, len);
    scatterwalk_advance(walk, len);
    if (nbytes == len) break;
    b += len;
    nbytes -= len;
    pagedone(walk, out, 1);
  }
}

void scatterwalk_done(scatter_walk *walk, int out, int more) {
  if (!more || walk->offset >= walk->sg->offset + walk->sg->length || !(walk->offset & ~PAGE_MASK))
    pagedone(walk, out, more);
}

sg_entry *scatterwalk_ffwd(sg_entry dst[2], sg_entry *src, unsigned int len) {
  for (;;) {
    if (!len || !src) return src;
    if (src->length > len) break;
    len -= src->length;
    src = sg_next(src);
  }
  sg_init_table(dst, 2);
  sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
  sg_entry *rest = sg_next(src);
  if (rest)
    sg_chain(dst, 2, rest);
  else
    sg_mark_end(dst);
  return dst;
}

void scatterwalk_map_and_copy(void *buf, sg_entry *sg, unsigned int start, unsigned int nbytes, int out) {
  if (!nbytes) return;
  sg_entry tmp[2];
  sg = scatterwalk_ffwd(tmp, sg, start);
  if (!sg) return;
  // Copying a buffer onto itself: the caller already has the data in place.
  if (sg_page(sg) == virt_to_page(buf) && sg->offset == ((uintptr_t)buf & ~PAGE_MASK)) return;
  scatter_walk walk;
  scatterwalk_start(&walk, sg);
  scatterwalk_copychunks(buf, &walk, nbytes, out);
  scatterwalk_done(&walk, out, 0);
}

int scatterwalk_bytes_sglen(sg_entry *sg, int num_bytes) {
  if (!sg || num_bytes < (int)sg->length) return -1;
  int n = 0;
  unsigned int sum = 0;
  for (;;) {
    sum += sg->length;
    n++;
    sg_entry *next = sg_next(sg);
    if (!next) return num_bytes < (int)sum ? -1 : n;
    if (num_bytes <= (int)sum) return n;
    sg = next;
  }
}
