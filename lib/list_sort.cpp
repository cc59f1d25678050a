// Bottom-up merge sort for lists. Level n of the pending array holds a
// sorted run of 2^n elements; each new element is carried up through the
// levels like a binary counter, so the sort needs only a fixed array on the
// stack and O(n log n) comparisons.
#include <veska/list_sort.h>
#include <veska/printk.h>

namespace {

constexpr int kMaxLevels = 20;

using cmp_fn = int (*)(void *, list_head *, list_head *);

// Merges two NULL-terminated runs; a holds the earlier elements, so it wins
// ties and the sort stays stable.
list_head *merge(void *priv, cmp_fn cmp, list_head *a, list_head *b) {
  list_head head, *tail = &head;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return head.next;
}

// The last merge also rebuilds the back links and closes the circle.
void merge_and_restore_back_links(void *priv, cmp_fn cmp, list_head *head, list_head *a, list_head *b) {
  list_head *tail = head;
  while (a && b) {
    if (cmp(priv, a, b) <= 0) {
      tail->next = a;
      a->prev = tail;
      a = a->next;
    } else {
      tail->next = b;
      b->prev = tail;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  u8 count = 0;
  while (tail->next) {
    // A long already-sorted tail costs no comparisons; call back now and
    // then anyway so the caller can yield.
    if (!++count) cmp(priv, tail->next, tail->next);
    tail->next->prev = tail;
    tail = tail->next;
  }
  tail->next = head;
  head->prev = tail;
}

}  // namespace

void list_sort(void *priv, list_head *head, int (*cmp)(void *priv, list_head *a, list_head *b)) {
  if (list_empty(head)) return;
  list_head *part[kMaxLevels + 1] = {};  // the last slot stays empty as a sentinel
  int max_lev = 0;
  head->prev->next = nullptr;
  list_head *list = head->next;
  while (list) {
    list_head *cur = list;
    list = list->next;
    cur->next = nullptr;
    int lev;
    for (lev = 0; part[lev]; lev++) {
      cur = merge(priv, cmp, part[lev], cur);
      part[lev] = nullptr;
    }
    if (lev > max_lev) {
      if (unlikely(lev >= kMaxLevels)) {
        static bool told;
        if (!told) {
          told = true;
          printk(KERN_DEBUG "list too long for efficiency\n");
        }
        lev--;
      }
      max_lev = lev;
    }
    part[lev] = cur;
  }
  // Lower levels hold the later elements: each level merges in front.
  for (int lev = 0; lev < max_lev; lev++)
    if (part[lev]) list = merge(priv, cmp, part[lev], list);
  merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}
