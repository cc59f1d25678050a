// Appending copied data to a buffer as page pieces, for senders whose
// device cuts large datagrams itself: the buffer then holds only headers
// in its linear part.
#include <veska/errno.h>
#include <veska/mm.h>
#include <veska/skbuff.h>
#include <veska/sock.h>

int skb_append_datato_frags(sock *sk, skbuff *skb, int (*getfrag)(void *, char *, int, int, int, skbuff *),
                            void *from, int length) {
  int nr = skb_shinfo(skb)->nr_frags;
  int offset = 0;
  page_frag *pfrag = &sk->sk_frag;
  do {
    if (nr >= (int)MAX_SKB_FRAGS) return -EMSGSIZE;
    if (!sk_page_frag_refill(sk, pfrag)) return -ENOMEM;
    int copy = pfrag->size - pfrag->offset;
    if (copy > length) copy = length;
    if (getfrag(from, (char *)page_address(pfrag->pg) + pfrag->offset, offset, copy, 0, skb) < 0) return -EFAULT;
    skb_fill_page_desc(skb, nr, pfrag->pg, pfrag->offset, copy);
    nr++;
    pfrag->offset = (u16)(pfrag->offset + copy);
    get_page(pfrag->pg);
    skb->truesize += (u32)copy;
    __atomic_fetch_add(&sk->sk_wmem_alloc, copy, __ATOMIC_RELAXED);
    skb->len += (u32)copy;
    skb->data_len += (u32)copy;
    offset += copy;
    length -= copy;
  } while (length > 0);
  return 0;
}
