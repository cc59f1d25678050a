// Page vectors: small batches of page pointers, each holding one reference
// per page, so that LRU and release work takes a zone's LRU lock once per
// batch instead of once per page.
#pragma once
#include <veska/types.h>

struct page;
struct address_space;

constexpr unsigned PAGEVEC_SIZE = 14;

struct pagevec {
  unsigned nr;
  unsigned cold;
  page *pages[PAGEVEC_SIZE];
};

static inline void pagevec_init(pagevec *pvec, int cold) {
  pvec->nr = 0;
  pvec->cold = (unsigned)cold;
}
static inline void pagevec_reinit(pagevec *pvec) { pvec->nr = 0; }
static inline unsigned pagevec_count(const pagevec *pvec) { return pvec->nr; }
static inline unsigned pagevec_space(const pagevec *pvec) { return PAGEVEC_SIZE - pvec->nr; }
// Room left after adding: 0 means the vector is full now.
static inline unsigned pagevec_add(pagevec *pvec, page *p) {
  pvec->pages[pvec->nr++] = p;
  return pagevec_space(pvec);
}

void __pagevec_release(pagevec *pvec);
static inline void pagevec_release(pagevec *pvec) {
  if (pagevec_count(pvec)) __pagevec_release(pvec);
}
void __pagevec_lru_add(pagevec *pvec);
unsigned pagevec_lookup(pagevec *pvec, address_space *mapping, unsigned long start, unsigned nr_pages);
unsigned pagevec_lookup_tag(pagevec *pvec, address_space *mapping, unsigned long *index, int tag,
                            unsigned nr_pages);
unsigned pagevec_lookup_all_entries(pagevec *pvec, address_space *mapping, unsigned long start,
                                    unsigned nr_entries, unsigned long *indices);
void pagevec_drop_exceptional(pagevec *pvec);
