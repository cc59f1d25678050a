// Operations on a packet buffer's bytes: moving the linear boundaries,
// making paged data linear or private, copying at any offset, and moving
// page fragments between buffers. Every ranged operation walks the linear
// part, then the fragments in order, then the fragment list, recursing.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/kernel.h>
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/printk.h>
#include <veska/scatterlist.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/netdevice.h>
#include <veska/textsearch.h>

#undef WARN_SOURCE_FILE
#define WARN_SOURCE_FILE "net/core/skbuff"

namespace {

[[noreturn]] void skb_panic(skbuff *skb, unsigned sz, void *addr, const char *msg) {
  const char *dev = skb->dev ? skb->dev->name : "<NULL>";
  printk(KERN_EMERG "skbuff: %s: text:%p len:%d put:%d head:%p data:%p tail:%#lx end:%#lx dev:%s\n", msg, addr,
         (int)skb->len, (int)sz, skb->head, skb->data, (unsigned long)(skb->tail - skb->head),
         (unsigned long)(skb->end - skb->head), dev);
  BUG();
}

inline u8 *frag_vaddr(const skb_frag *f) { return (u8 *)page_address(f->page_ref) + f->page_offset; }

}  // namespace

void skb_over_panic(skbuff *skb, unsigned sz, void *addr) { skb_panic(skb, sz, addr, "skb_over_panic"); }
void skb_under_panic(skbuff *skb, unsigned sz, void *addr) { skb_panic(skb, sz, addr, "skb_under_panic"); }

u8 *skb_put(skbuff *skb, unsigned n) {
  u8 *t = skb->tail;
  BUG_ON(skb_is_nonlinear(skb));
  skb->tail += n;
  skb->len += n;
  if (unlikely(skb->tail > skb->end)) skb_over_panic(skb, n, __builtin_return_address(0));
  return t;
}

u8 *pskb_put(skbuff *skb, skbuff *tail, unsigned n) {
  if (tail != skb) {
    skb->data_len += n;
    skb->len += n;
  }
  return skb_put(tail, n);
}

u8 *skb_push(skbuff *skb, unsigned n) {
  skb->data -= n;
  skb->len += n;
  if (unlikely(skb->data < skb->head)) skb_under_panic(skb, n, __builtin_return_address(0));
  return skb->data;
}

u8 *skb_pull(skbuff *skb, unsigned n) {
  if (n > skb->len) return nullptr;
  BUG_ON(skb->len - n < skb->data_len);
  return __skb_pull(skb, n);
}

void skb_trim(skbuff *skb, unsigned n) {
  if (skb->len <= n) return;
  if (WARN_ON_AT(skb_is_nonlinear(skb), "include/veska/skbuff", __LINE__)) return;
  __skb_trim(skb, n);
}

int ___pskb_trim(skbuff *skb, unsigned n) {
  if (skb_cloned(skb)) {
    int err = pskb_expand_head(skb, 0, 0, gfp_atomic);
    if (err) return err;
  }
  skb_shared_block *sh = skb_shinfo(skb);
  unsigned offset = skb_headlen(skb), nfrags = sh->nr_frags, i = 0;
  if (offset < n) {
    for (; i < nfrags; i++) {
      unsigned end = offset + sh->frags[i].size;
      if (end < n) {
        offset = end;
        continue;
      }
      sh->frags[i].size = (u16)(n - offset);
      i++;
      goto drop_frags;
    }
    // Beyond every fragment: byte n lies in the fragment list.
    for (skbuff **fragp = &sh->frag_list, *frag; (frag = *fragp);) {
      if (skb_shared(frag)) {
        skbuff *nf = skb_clone(frag, gfp_atomic);
        if (!nf) return -ENOMEM;
        nf->next = frag->next;
        consume_skb(frag);
        *fragp = frag = nf;
      }
      unsigned end = offset + frag->len;
      if (end < n) {
        offset = end;
        fragp = &frag->next;
        continue;
      }
      if (end > n) {
        int err = pskb_trim(frag, n - offset);
        if (err) return err;
      }
      if (frag->next) {
        kfree_skb_list(frag->next);
        frag->next = nullptr;
      }
      break;
    }
    goto done;
  }
drop_frags:
  sh->nr_frags = (u8)i;
  for (; i < nfrags; i++) put_page(sh->frags[i].page_ref);
  if (sh->frag_list) {
    kfree_skb_list(sh->frag_list);
    sh->frag_list = nullptr;
  }
done:
  if (n > skb_headlen(skb)) {
    skb->data_len -= skb->len - n;
    skb->len = n;
  } else {
    skb->len = n;
    skb->data_len = 0;
    skb->tail = skb->data + n;
  }
  return 0;
}

u8 *__pskb_pull_tail(skbuff *skb, int delta) {
  int eat = (int)(skb->tail + delta - skb->end);
  if (eat > 0 || skb_cloned(skb)) {
    if (pskb_expand_head(skb, 0, eat > 0 ? eat + 128 : 0, gfp_atomic)) return nullptr;
  }
  BUG_ON(skb_copy_bits(skb, (int)skb_headlen(skb), skb->tail, delta));

  skb_shared_block *sh = skb_shinfo(skb);
  // What the fragments cannot give comes from the fragment list.
  eat = delta;
  for (unsigned i = 0; i < sh->nr_frags && eat > 0; i++) eat -= sh->frags[i].size;
  if (eat > 0) {
    skbuff *list = sh->frag_list, *insp = nullptr, *clone = nullptr;
    do {
      BUG_ON(!list);
      if ((int)list->len <= eat) {
        eat -= (int)list->len;
        list = list->next;
        insp = list;
        continue;
      }
      if (skb_shared(list)) {
        clone = skb_clone(list, gfp_atomic);
        if (!clone) return nullptr;
        insp = list->next;
        list = clone;
      } else {
        insp = list;
      }
      if ((int)skb_headlen(list) < eat && !__pskb_pull_tail(list, eat - (int)skb_headlen(list))) {
        kfree_skb(clone);
        return nullptr;
      }
      __skb_pull(list, (unsigned)eat);
      break;
    } while (eat);
    skbuff *l;
    while ((l = sh->frag_list) != insp) {
      sh->frag_list = l->next;
      kfree_skb(l);
    }
    if (clone) {
      clone->next = l;
      sh->frag_list = clone;
    }
  }
  eat = delta;
  unsigned k = 0;
  for (unsigned i = 0; i < sh->nr_frags; i++) {
    int size = sh->frags[i].size;
    if (size <= eat) {
      put_page(sh->frags[i].page_ref);
      eat -= size;
    } else {
      sh->frags[k] = sh->frags[i];
      if (eat) {
        sh->frags[k].page_offset = (u16)(sh->frags[k].page_offset + eat);
        sh->frags[k].size = (u16)(sh->frags[k].size - eat);
        eat = 0;
      }
      k++;
    }
  }
  sh->nr_frags = (u8)k;
  skb->tail += delta;
  skb->data_len -= (u32)delta;
  return skb->tail;
}

int skb_pad(skbuff *skb, int pad) {
  if (!skb_cloned(skb) && skb_tailroom(skb) >= pad) {
    memset(skb->data + skb->len, 0, (size_t)pad);
    return 0;
  }
  int ntail = (int)skb->data_len + pad - (int)(skb->end - skb->tail);
  int err = 0;
  if (ntail > 0 || skb_cloned(skb)) {
    err = pskb_expand_head(skb, 0, ntail > 0 ? ntail : 0, gfp_atomic);
    if (err) goto free_skb;
  }
  if (skb_linearize(skb)) {
    err = -ENOMEM;
    goto free_skb;
  }
  memset(skb->data + skb->len, 0, (size_t)pad);
  return 0;
free_skb:
  kfree_skb(skb);
  return err;
}

int skb_ensure_writable(skbuff *skb, int n) {
  if ((unsigned)n > skb_headlen(skb)) {
    if ((unsigned)n > skb->len || !__pskb_pull_tail(skb, n - (int)skb_headlen(skb))) return -ENOMEM;
  }
  if (!skb->cloned) return 0;
  int ref = __atomic_load_n(&skb_shinfo(skb)->data_ref, __ATOMIC_RELAXED);
  if ((ref & SKB_DATAREF_MASK) == 1) return 0;
  if ((ref & SKB_DATAREF_MASK) - (ref >> SKB_DATAREF_SHIFT) == 1 &&
      (unsigned)n + skb_headroom(skb) <= skb->header_len)
    return 0;
  return pskb_expand_head(skb, 0, 0, gfp_atomic);
}

int skb_cow_data(skbuff *skb, int tailbits, skbuff **trailer) {
  skb_shared_block *sh = skb_shinfo(skb);
  if (skb_cloned(skb) || sh->nr_frags) {
    int paged = 0;
    for (unsigned i = 0; i < sh->nr_frags; i++) paged += sh->frags[i].size;
    if (!__pskb_pull_tail(skb, paged)) return -ENOMEM;
  }
  sh = skb_shinfo(skb);
  if (!sh->frag_list) {
    if (skb_tailroom(skb) < tailbits && pskb_expand_head(skb, 0, tailbits - skb_tailroom(skb) + 128, gfp_atomic))
      return -ENOMEM;
    *trailer = skb;
    return 1;
  }
  int elt = 1;
  bool copyflag = false;
  skbuff **lp = &sh->frag_list;
  skbuff *s1;
  while ((s1 = *lp)) {
    if (skb_shared(s1)) copyflag = true;
    bool last = !s1->next;
    if (copyflag || skb_cloned(s1) || skb_shinfo(s1)->nr_frags || skb_has_frag_list(s1) ||
        (last && skb_tailroom(s1) < tailbits)) {
      skbuff *s2 = (last && skb_tailroom(s1) < tailbits)
                       ? skb_copy_expand(s1, (int)skb_headroom(s1), tailbits + 128, gfp_atomic)
                       : skb_copy(s1, gfp_atomic);
      if (!s2) return -ENOMEM;
      // Socket ownership of the copy comes with the socket layer.
      s2->next = s1->next;
      *lp = s2;
      kfree_skb(s1);
      s1 = s2;
    }
    elt++;
    *trailer = s1;
    lp = &s1->next;
  }
  return elt;
}

// ---------------------------------------------------------------------------
// Byte access at an offset.

namespace {

// One walk for copies in either direction: false when bytes are left over.
template <bool Store> bool walk_copy(skbuff *skb, int offset, u8 *buf, int n) {
  int start = (int)skb_headlen(skb);
  int copy = start - offset;
  if (copy > 0) {
    if (copy > n) copy = n;
    if (Store) memcpy(skb->data + offset, buf, (size_t)copy);
    else memcpy(buf, skb->data + offset, (size_t)copy);
    if ((n -= copy) == 0) return true;
    offset += copy;
    buf += copy;
  }
  skb_shared_block *sh = skb_shinfo(skb);
  for (unsigned i = 0; i < sh->nr_frags; i++) {
    WARN_ON(start > offset + n);
    int end = start + sh->frags[i].size;
    if ((copy = end - offset) > 0) {
      if (copy > n) copy = n;
      u8 *v = frag_vaddr(&sh->frags[i]) + offset - start;
      if (Store) memcpy(v, buf, (size_t)copy);
      else memcpy(buf, v, (size_t)copy);
      if ((n -= copy) == 0) return true;
      offset += copy;
      buf += copy;
    }
    start = end;
  }
  for (skbuff *l = sh->frag_list; l; l = l->next) {
    WARN_ON(start > offset + n);
    int end = start + (int)l->len;
    if ((copy = end - offset) > 0) {
      if (copy > n) copy = n;
      if (!walk_copy<Store>(l, offset - start, buf, copy)) return false;
      if ((n -= copy) == 0) return true;
      offset += copy;
      buf += copy;
    }
    start = end;
  }
  return n == 0;
}

}  // namespace

int skb_copy_bits(const skbuff *skb, int offset, void *to, int n) {
  if (n < 0 || offset > (int)skb->len - n) return -EFAULT;
  if (offset < 0 && -offset > (int)skb_headroom(skb)) return -EFAULT;
  return walk_copy<false>(const_cast<skbuff *>(skb), offset, (u8 *)to, n) ? 0 : -EFAULT;
}

int skb_store_bits(skbuff *skb, int offset, const void *from, int n) {
  if (n < 0 || offset > (int)skb->len - n) return -EFAULT;
  if (offset < 0 && -offset > (int)skb_headroom(skb)) return -EFAULT;
  return walk_copy<true>(skb, offset, (u8 *)const_cast<void *>(from), n) ? 0 : -EFAULT;
}

namespace {

int to_sgvec(skbuff *skb, sg_entry *sg, int offset, int n) {
  int start = (int)skb_headlen(skb);
  int copy = start - offset, elt = 0;
  if (copy > 0) {
    if (copy > n) copy = n;
    sg_set_buf(sg, skb->data + offset, (unsigned)copy);
    elt++;
    if ((n -= copy) == 0) return elt;
    offset += copy;
  }
  skb_shared_block *sh = skb_shinfo(skb);
  for (unsigned i = 0; i < sh->nr_frags; i++) {
    WARN_ON(start > offset + n);
    int end = start + sh->frags[i].size;
    if ((copy = end - offset) > 0) {
      if (copy > n) copy = n;
      sg_set_page(&sg[elt], sh->frags[i].page_ref, (unsigned)copy,
                  (unsigned)(sh->frags[i].page_offset + offset - start));
      elt++;
      if (!(n -= copy)) return elt;
      offset += copy;
    }
    start = end;
  }
  for (skbuff *l = sh->frag_list; l; l = l->next) {
    WARN_ON(start > offset + n);
    int end = start + (int)l->len;
    if ((copy = end - offset) > 0) {
      if (copy > n) copy = n;
      elt += to_sgvec(l, sg + elt, offset - start, copy);
      if ((n -= copy) == 0) return elt;
      offset += copy;
    }
    start = end;
  }
  BUG_ON(n);
  return elt;
}

}  // namespace

int skb_to_sgvec_nomark(skbuff *skb, sg_entry *sg, int offset, int n) { return to_sgvec(skb, sg, offset, n); }

int skb_to_sgvec(skbuff *skb, sg_entry *sg, int offset, int n) {
  int nsg = to_sgvec(skb, sg, offset, n);
  if (nsg) sg_mark_end(&sg[nsg - 1]);
  return nsg;
}

// ---------------------------------------------------------------------------
// The sequential reader.

void skb_prepare_seq_read(skbuff *skb, unsigned from, unsigned to, skb_seq_state *st) {
  st->lower_offset = from;
  st->upper_offset = to;
  st->root_skb = st->cur_skb = skb;
  st->frag_idx = st->stepped_offset = 0;
  st->frag_data = nullptr;
}

unsigned skb_seq_read(unsigned consumed, const u8 **data, skb_seq_state *st) {
  unsigned abs_offset = consumed + st->lower_offset;
  if (unlikely(abs_offset >= st->upper_offset)) {
    skb_abort_seq_read(st);
    return 0;
  }
next_skb:
  unsigned block_limit = skb_headlen(st->cur_skb) + st->stepped_offset;
  if (abs_offset < block_limit && !st->frag_data) {
    *data = st->cur_skb->data + (abs_offset - st->stepped_offset);
    return block_limit - abs_offset;
  }
  if (st->frag_idx == 0 && !st->frag_data) st->stepped_offset += skb_headlen(st->cur_skb);
  skb_shared_block *sh = skb_shinfo(st->cur_skb);
  while (st->frag_idx < sh->nr_frags) {
    skb_frag *f = &sh->frags[st->frag_idx];
    block_limit = f->size + st->stepped_offset;
    if (abs_offset < block_limit) {
      // Pages are directly mapped here: the "mapping" is the page address.
      if (!st->frag_data) st->frag_data = (u8 *)page_address(f->page_ref);
      *data = st->frag_data + f->page_offset + (abs_offset - st->stepped_offset);
      return block_limit - abs_offset;
    }
    st->frag_data = nullptr;
    st->frag_idx++;
    st->stepped_offset += f->size;
  }
  st->frag_data = nullptr;
  if (st->root_skb == st->cur_skb && skb_has_frag_list(st->root_skb)) {
    st->cur_skb = skb_shinfo(st->root_skb)->frag_list;
    st->frag_idx = 0;
    goto next_skb;
  } else if (st->cur_skb->next) {
    st->cur_skb = st->cur_skb->next;
    st->frag_idx = 0;
    goto next_skb;
  }
  return 0;
}

void skb_abort_seq_read(skb_seq_state *st) { st->frag_data = nullptr; }

namespace {

unsigned skb_ts_get_next_block(unsigned offset, const u8 **text, textsearch_config *, textsearch_state *state) {
  return skb_seq_read(offset, text, (skb_seq_state *)state->cb);
}
void skb_ts_finish(textsearch_config *, textsearch_state *state) { skb_abort_seq_read((skb_seq_state *)state->cb); }
static_assert(sizeof(skb_seq_state) <= sizeof(textsearch_state::cb));

}  // namespace

unsigned skb_find_text(skbuff *skb, unsigned from, unsigned to, textsearch_config *config) {
  textsearch_state state;
  config->get_next_block = skb_ts_get_next_block;
  config->finish = skb_ts_finish;
  skb_prepare_seq_read(skb, from, to, (skb_seq_state *)state.cb);
  state.offset = 0;
  unsigned ret = config->ops->find(config, &state);
  skb_ts_finish(config, &state);
  return ret <= to - from ? ret : UINT_MAX_NO_MATCH;
}

// ---------------------------------------------------------------------------
// Fragments.

void skb_add_rx_frag(skbuff *skb, int i, page *pg, int off, int size, unsigned truesize) {
  skb_fill_page_desc(skb, i, pg, off, size);
  if (compound_head(pg)->index == ~0ul) skb->from_reserve = 1;
  skb->len += (u32)size;
  skb->data_len += (u32)size;
  skb->truesize += truesize;
}

void skb_coalesce_rx_frag(skbuff *skb, int i, int size, unsigned truesize) {
  skb_shinfo(skb)->frags[i].size = (u16)(skb_shinfo(skb)->frags[i].size + size);
  skb->len += (u32)size;
  skb->data_len += (u32)size;
  skb->truesize += truesize;
}

int skb_append_pagefrags(skbuff *skb, page *pg, int offset, size_t size) {
  skb_shared_block *sh = skb_shinfo(skb);
  int i = sh->nr_frags;
  if (i && sh->frags[i - 1].page_ref == pg && sh->frags[i - 1].page_offset + sh->frags[i - 1].size == offset) {
    sh->frags[i - 1].size = (u16)(sh->frags[i - 1].size + size);
    return 0;
  }
  if (i >= (int)MAX_SKB_FRAGS) return -EMSGSIZE;
  get_page(pg);
  skb_fill_page_desc(skb, i, pg, offset, (int)size);
  return 0;
}

void skb_split(skbuff *skb, skbuff *skb1, u32 n) {
  skb_shared_block *sh = skb_shinfo(skb), *sh1 = skb_shinfo(skb1);
  unsigned pos = skb_headlen(skb);
  sh1->tx_flags = (u8)(sh1->tx_flags | (sh->tx_flags & SKBTX_SHARED_FRAG));
  if (n < pos) {
    memcpy(skb_put(skb1, pos - n), skb->data + n, pos - n);
    for (unsigned i = 0; i < sh->nr_frags; i++) sh1->frags[i] = sh->frags[i];
    sh1->nr_frags = sh->nr_frags;
    sh->nr_frags = 0;
    skb1->data_len = skb->data_len;
    skb1->len += skb1->data_len;
    skb->data_len = 0;
    skb->len = n;
    skb->tail = skb->data + n;
    return;
  }
  unsigned nfrags = sh->nr_frags, k = 0;
  skb1->len = skb1->data_len = skb->len - n;
  skb->len = n;
  skb->data_len = n - pos;
  sh->nr_frags = 0;
  for (unsigned i = 0; i < nfrags; i++) {
    unsigned size = sh->frags[i].size;
    if (pos + size > n) {
      sh1->frags[k] = sh->frags[i];
      if (pos < n) {
        // The fragment holding byte n is shared by both.
        get_page(sh->frags[i].page_ref);
        sh1->frags[0].page_offset = (u16)(sh1->frags[0].page_offset + (n - pos));
        sh1->frags[0].size = (u16)(sh1->frags[0].size - (n - pos));
        sh->frags[i].size = (u16)(n - pos);
        sh->nr_frags++;
      }
      k++;
    } else {
      sh->nr_frags++;
    }
    pos += size;
  }
  sh1->nr_frags = (u8)k;
}

namespace {
inline bool skb_can_coalesce(const skbuff *skb, int i, const page *pg, int off) {
  if (!i) return false;
  const skb_frag *f = &skb_shinfo(skb)->frags[i - 1];
  return pg == f->page_ref && off == f->page_offset + f->size;
}
int skb_prepare_for_shift(skbuff *skb) { return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, gfp_atomic) : 0; }
}  // namespace

int skb_frags_shift(skbuff *tgt, skbuff *skb, int shiftlen) {
  BUG_ON(shiftlen > (int)skb->len);
  BUG_ON(skb_headlen(skb));
  skb_shared_block *ssh = skb_shinfo(skb), *tsh = skb_shinfo(tgt);
  int todo = shiftlen;
  const skb_frag *first = &ssh->frags[0];
  bool merge = skb_can_coalesce(tgt, tsh->nr_frags, first->page_ref, first->page_offset);
  if (merge && (int)first->size > todo) {
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt)) return 0;
    ssh = skb_shinfo(skb);
    tsh = skb_shinfo(tgt);
    tsh->frags[tsh->nr_frags - 1].size = (u16)(tsh->frags[tsh->nr_frags - 1].size + todo);
    ssh->frags[0].size = (u16)(ssh->frags[0].size - todo);
    ssh->frags[0].page_offset = (u16)(ssh->frags[0].page_offset + todo);
    goto onlymerged;
  }
  {
    if (shiftlen == (int)skb->len && tsh->nr_frags + ssh->nr_frags - (merge ? 1u : 0u) > MAX_SKB_FRAGS) return 0;
    // How many target slots the move takes: refuse before touching anything.
    int need = 0, left = todo - (merge ? (int)first->size : 0);
    for (unsigned i = merge ? 1 : 0; i < ssh->nr_frags && left > 0; i++) {
      left -= ssh->frags[i].size;
      need++;
    }
    if (tsh->nr_frags + need > (int)MAX_SKB_FRAGS) return 0;
    if (skb_prepare_for_shift(skb) || skb_prepare_for_shift(tgt)) return 0;
    ssh = skb_shinfo(skb);
    tsh = skb_shinfo(tgt);
    int from = 0, to = tsh->nr_frags;
    if (merge) {
      tsh->frags[to - 1].size = (u16)(tsh->frags[to - 1].size + ssh->frags[0].size);
      todo -= ssh->frags[0].size;
      put_page(ssh->frags[0].page_ref);
      from = 1;
    }
    while (todo > 0 && from < (int)ssh->nr_frags) {
      skb_frag *ff = &ssh->frags[from], *ft = &tsh->frags[to++];
      if (todo >= (int)ff->size) {
        *ft = *ff;
        todo -= ff->size;
        from++;
      } else {
        get_page(ff->page_ref);
        *ft = *ff;
        ft->size = (u16)todo;
        ff->page_offset = (u16)(ff->page_offset + todo);
        ff->size = (u16)(ff->size - todo);
        todo = 0;
      }
    }
    tsh->nr_frags = (u8)to;
    int k = 0;
    while (from < (int)ssh->nr_frags) ssh->frags[k++] = ssh->frags[from++];
    ssh->nr_frags = (u8)k;
  }
onlymerged:
  tgt->ip_summed = CHECKSUM_PARTIAL;
  skb->ip_summed = CHECKSUM_PARTIAL;
  skb->len -= (u32)shiftlen;
  skb->data_len -= (u32)shiftlen;
  skb->truesize -= (u32)shiftlen;
  tgt->len += (u32)shiftlen;
  tgt->data_len += (u32)shiftlen;
  tgt->truesize += (u32)shiftlen;
  return shiftlen;
}

bool skb_try_coalesce(skbuff *to, skbuff *from, bool *fragstolen, int *delta_truesize) {
  *fragstolen = false;
  if (skb_cloned(to)) return false;
  int len = (int)from->len;
  if (len <= skb_tailroom(to)) {
    if (len) BUG_ON(skb_copy_bits(from, 0, skb_put(to, (unsigned)len), len));
    *delta_truesize = 0;
    return true;
  }
  if (skb_has_frag_list(to) || skb_has_frag_list(from)) return false;
  skb_shared_block *tsh = skb_shinfo(to), *fsh = skb_shinfo(from);
  int delta;
  if (skb_headlen(from) == 0) {
    if (tsh->nr_frags + fsh->nr_frags > MAX_SKB_FRAGS) return false;
    delta = (int)from->truesize - (int)SKB_DATA_ALIGN(skb_end_offset(from)) - 2 * (int)SKB_HEAD_TRUESIZE;
  } else {
    if (tsh->nr_frags + fsh->nr_frags >= MAX_SKB_FRAGS) return false;
    if (!from->head_frag || skb_cloned(from)) return false;
    delta = (int)from->truesize - (int)SKB_HEAD_TRUESIZE;
    page *pg = virt_to_head_page(from->head);
    unsigned off = (unsigned)(from->data - (u8 *)page_address(pg));
    skb_fill_page_desc(to, tsh->nr_frags, pg, (int)off, (int)skb_headlen(from));
    if (pg->index == ~0ul) to->from_reserve = 1;
    *fragstolen = true;
  }
  WARN_ON_ONCE(delta < len);
  for (unsigned i = 0; i < fsh->nr_frags; i++) tsh->frags[tsh->nr_frags + i] = fsh->frags[i];
  tsh->nr_frags = (u8)(tsh->nr_frags + fsh->nr_frags);
  if (!skb_cloned(from)) fsh->nr_frags = 0;
  else
    for (unsigned i = 0; i < fsh->nr_frags; i++) get_page(fsh->frags[i].page_ref);
  to->truesize += (u32)delta;
  to->len += (u32)len;
  to->data_len += (u32)len;
  *delta_truesize = delta;
  return true;
}

unsigned skb_zerocopy_headlen(const skbuff *from) {
  unsigned hlen = 0;
  if (!from->head_frag || skb_headlen(from) < 32 || skb_shinfo(from)->nr_frags >= MAX_SKB_FRAGS)
    hlen = skb_headlen(from);
  if (skb_has_frag_list(from)) hlen = from->len;
  return hlen;
}

int skb_zerocopy(skbuff *to, skbuff *from, int len, int hlen) {
  BUG_ON(!from->head_frag && !hlen);
  if (len <= skb_tailroom(to)) return skb_copy_bits(from, 0, skb_put(to, (unsigned)len), len);
  int plen = 0;
  if (hlen) {
    int ret = skb_copy_bits(from, 0, skb_put(to, (unsigned)hlen), hlen);
    if (unlikely(ret)) return ret;
    len -= hlen;
  } else {
    plen = min(len, (int)skb_headlen(from));
    if (plen) {
      page *pg = virt_to_head_page(from->head);
      unsigned off = (unsigned)(from->data - (u8 *)page_address(pg));
      get_page(pg);
      skb_fill_page_desc(to, 0, pg, (int)off, plen);
      len -= plen;
    }
  }
  to->truesize += (u32)(len + plen);
  to->len += (u32)(len + plen);
  to->data_len += (u32)(len + plen);
  if (unlikely(skb_shinfo(from)->tx_flags & SKBTX_DEV_ZEROCOPY) && skb_copy_ubufs(from, gfp_atomic)) {
    skb_tx_error(from);
    return -ENOMEM;
  }
  skb_shared_block *fsh = skb_shinfo(from), *tsh = skb_shinfo(to);
  int j = tsh->nr_frags;
  for (unsigned i = 0; i < fsh->nr_frags && len > 0; i++) {
    tsh->frags[j] = fsh->frags[i];
    tsh->frags[j].size = (u16)min(len, (int)fsh->frags[i].size);
    len -= tsh->frags[j].size;
    get_page(tsh->frags[j].page_ref);
    j++;
  }
  tsh->nr_frags = (u8)j;
  return 0;
}
