// Splicing a packet buffer's bytes into a pipe. Fragment pages are lent as
// they are; linear bytes are copied into the socket's page fragment first,
// so a buffer's head area is never handed to a pipe (it is freed with the
// buffer, while the pipe may hold its pieces much longer).
#include <veska/mm.h>
#include <veska/pagemap.h>
#include <veska/pipe.h>
#include <veska/skbuff.h>
#include <veska/sock.h>
#include <veska/splice.h>
#include <veska/string.h>

namespace {

constexpr unsigned SPLICE_PIECES = MAX_SKB_FRAGS;

void spd_release_page(splice_desc *spd, unsigned int i) { put_page(spd->pages[i]); }

// Adds one piece; false once the descriptor is full. A piece that goes on
// where the last one ended in the same page only extends it.
bool spd_fill(splice_desc *spd, page *pg, unsigned off, unsigned len) {
  int n = spd->nr_pages;
  if (n && spd->pages[n - 1] == pg && spd->partial[n - 1].offset + spd->partial[n - 1].len == off) {
    spd->partial[n - 1].len += len;
    return true;
  }
  if ((unsigned)n >= spd->nr_pages_max) return false;
  get_page(pg);
  spd->pages[n] = pg;
  spd->partial[n].offset = off;
  spd->partial[n].len = len;
  spd->partial[n].private_ = 0;
  spd->nr_pages = n + 1;
  return true;
}

// Walks [*offset, *offset + *len) of one buffer, then of its fragment list;
// false when the descriptor filled up or a copy had no room.
bool splice_walk(skbuff *skb, sock *sk, unsigned *offset, unsigned *len, splice_desc *spd) {
  unsigned headlen = skb_headlen(skb);
  while (*len && *offset < headlen) {
    page_frag *pfrag = &sk->sk_frag;
    if (!sk_page_frag_refill(sk, pfrag)) return false;
    unsigned n = headlen - *offset;
    if (n > *len) n = *len;
    if (n > (unsigned)(pfrag->size - pfrag->offset)) n = pfrag->size - pfrag->offset;
    memcpy((u8 *)page_address(pfrag->pg) + pfrag->offset, skb->data + *offset, n);
    if (!spd_fill(spd, pfrag->pg, pfrag->offset, n)) return false;
    pfrag->offset = (u16)(pfrag->offset + n);
    *offset += n;
    *len -= n;
  }
  if (*offset >= headlen) *offset -= headlen;
  else return true;

  skb_shared_block *sh = skb_shinfo(skb);
  for (int i = 0; i < sh->nr_frags && *len; i++) {
    skb_frag *f = &sh->frags[i];
    if (*offset >= f->size) {
      *offset -= f->size;
      continue;
    }
    unsigned n = f->size - *offset;
    if (n > *len) n = *len;
    if (!spd_fill(spd, f->page_ref, f->page_offset + *offset, n)) return false;
    *offset = 0;
    *len -= n;
  }
  for (skbuff *it = sh->frag_list; it && *len; it = it->next) {
    if (*offset >= it->len) {
      *offset -= it->len;
      continue;
    }
    if (!splice_walk(it, sk, offset, len, spd)) return false;
  }
  return true;
}

}  // namespace

ssize_t skb_socket_splice(sock *sk, pipe_info *pipe, splice_desc *spd) {
  // The pipe may sleep for room: the socket must not stay owned meanwhile.
  release_sock(sk);
  ssize_t ret = splice_to_pipe(pipe, spd);
  lock_sock(sk);
  return ret;
}

int skb_splice_bits(skbuff *skb, sock *sk, unsigned offset, pipe_info *pipe, unsigned len, unsigned flags,
                    ssize_t (*splice_cb)(sock *sk, pipe_info *pipe, splice_desc *spd)) {
  page *pages[SPLICE_PIECES];
  splice_partial partial[SPLICE_PIECES];
  splice_desc spd = {
      .pages = pages,
      .partial = partial,
      .nr_pages = 0,
      .nr_pages_max = SPLICE_PIECES,
      .flags = flags,
      .ops = &nosteal_pipe_buf_ops,
      .spd_release = spd_release_page,
  };
  (void)splice_walk(skb, sk, &offset, &len, &spd);
  if (!spd.nr_pages) return 0;
  return (int)splice_cb(sk, pipe, &spd);
}
