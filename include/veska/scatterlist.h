// Scatterlists: a buffer described as page pieces (page, offset, length), for
// DMA engines and ciphers that work on memory that is not contiguous.
//
// The page link carries two flags in its low bits (page records are word
// aligned): bit 0 marks a chain entry, whose link (flags cleared) points to
// the next array of entries; bit 1 marks the last entry of the list.
#pragma once
#include <veska/types.h>
#include <veska/gfp.h>

struct page;

struct sg_entry {
  unsigned long page_link;
  unsigned int offset;
  unsigned int length;
  u32 dma_address;
};
static_assert(sizeof(sg_entry) == 16, "256 entries fill one page");

// The name the rest of the kernel uses for an entry.
using scatterlist = sg_entry;

struct sg_table {
  sg_entry *sgl;
  unsigned int nents;
  unsigned int orig_nents;
};

// One chunk of entries is one page; chunks are never chained here, so a
// table holds at most this many entries.
constexpr unsigned int SG_MAX_SINGLE_ALLOC = 4096 / sizeof(sg_entry);

constexpr unsigned long SG_CHAIN = 0x01;
constexpr unsigned long SG_END = 0x02;

static inline bool sg_is_chain(const sg_entry *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const sg_entry *sg) { return sg->page_link & SG_END; }
static inline page *sg_chain_ptr(const sg_entry *sg) {
  return (page *)(sg->page_link & ~(SG_CHAIN | SG_END));
}
static inline page *sg_page(const sg_entry *sg) {
  return (page *)(sg->page_link & ~(SG_CHAIN | SG_END));
}
// Keeps the entry's end mark; a page record with a low bit set is a bug.
void sg_assign_page(sg_entry *sg, page *p);
static inline void sg_set_page(sg_entry *sg, page *p, unsigned int len, unsigned int offset) {
  sg_assign_page(sg, p);
  sg->offset = offset;
  sg->length = len;
}
void sg_set_buf(sg_entry *sg, const void *buf, unsigned int buflen);
static inline void sg_mark_end(sg_entry *sg) { sg->page_link = (sg->page_link | SG_END) & ~SG_CHAIN; }
static inline void sg_unmark_end(sg_entry *sg) { sg->page_link &= ~SG_END; }
// Turns the last of prv_nents entries into a link to sgl. Arrays are linked
// only by callers that build short lists on their own (two-entry heads in
// front of a caller's list); tables never are.
static inline void sg_chain(sg_entry *prv, unsigned int prv_nents, sg_entry *sgl) {
  prv[prv_nents - 1].offset = 0;
  prv[prv_nents - 1].length = 0;
  prv[prv_nents - 1].page_link = ((unsigned long)sgl | SG_CHAIN) & ~SG_END;
}
// The kernel address of an entry's data.
void *sg_virt(const sg_entry *sg);

void sg_init_table(sg_entry *sgl, unsigned int nents);
void sg_init_one(sg_entry *sg, const void *buf, unsigned int buflen);
sg_entry *sg_next(sg_entry *sg);
int sg_nents(sg_entry *sg);
int sg_nents_for_len(sg_entry *sg, u64 len);
sg_entry *sg_last(sg_entry *sgl, unsigned int nents);

using sg_alloc_fn = sg_entry *(*)(unsigned int nents, gfp_t gfp);
using sg_free_fn = void (*)(sg_entry *sgl, unsigned int nents);
[[nodiscard]] int __sg_alloc_table(sg_table *table, unsigned int nents, unsigned int max_ents,
                                   sg_entry *first_chunk, gfp_t gfp, sg_alloc_fn alloc_fn);
[[nodiscard]] int sg_alloc_table(sg_table *table, unsigned int nents, gfp_t gfp);
[[nodiscard]] int sg_alloc_table_from_pages(sg_table *table, page **pages, unsigned int n_pages,
                                            unsigned long offset, unsigned long size, gfp_t gfp);
void __sg_free_table(sg_table *table, unsigned int max_ents, bool skip_first_chunk,
                     sg_free_fn free_fn);
void sg_free_table(sg_table *table);

struct sg_page_iter {
  sg_entry *sg;
  unsigned int sg_pgoffset;  // page index within the current entry
  unsigned int __nents;      // entries left
  int __pg_advance;          // 0 before the first step, 1 after
};
void __sg_page_iter_start(sg_page_iter *piter, sg_entry *sglist, unsigned int nents,
                          unsigned long pgoffset);
bool __sg_page_iter_next(sg_page_iter *piter);
page *sg_page_iter_page(sg_page_iter *piter);

constexpr unsigned int SG_MITER_ATOMIC = 1u << 0;   // map with page faults disabled
constexpr unsigned int SG_MITER_TO_SG = 1u << 1;    // data goes into the list
constexpr unsigned int SG_MITER_FROM_SG = 1u << 2;  // data comes out of the list

struct sg_mapping_iter {
  page *pg;
  void *addr;
  size_t length;
  size_t consumed;  // set by the user to what it used of the piece
  sg_page_iter piter;
  unsigned int __offset;     // offset of the next piece in the page
  unsigned int __remaining;  // bytes left of the entry in this page
  unsigned int __flags;
};
void sg_miter_start(sg_mapping_iter *miter, sg_entry *sgl, unsigned int nents, unsigned int flags);
bool sg_miter_next(sg_mapping_iter *miter);
bool sg_miter_skip(sg_mapping_iter *miter, s64 offset);
void sg_miter_stop(sg_mapping_iter *miter);

size_t sg_copy_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, s64 skip,
                      bool to_buffer);
size_t sg_copy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(sg_entry *sgl, unsigned int nents, const void *buf, size_t buflen,
                            s64 skip);
size_t sg_pcopy_to_buffer(sg_entry *sgl, unsigned int nents, void *buf, size_t buflen, s64 skip);
