// Local-socket files inside queued messages: their count per socket and per
// user, and the collector that frees cycles of sockets reachable only from
// messages queued on each other.
#include <veska/af_unix.h>
#include <veska/bug.h>
#include <veska/cred.h>
#include <veska/file.h>
#include <veska/sched.h>

LIST_HEAD(unix_inflight_list);
LIST_HEAD(unix_gc_candidates);
unsigned unix_inflight_total;
bool unix_gc_running;
DECLARE_WAIT_QUEUE_HEAD(unix_gc_waitq);

sock *unix_socket_of_file(file *f) {
  inode *ino = f->f_inode;
  // A path-only handle of a socket node is no socket: its inode is the
  // node's, not the socket's.
  if (!ino || !S_ISSOCK(ino->i_mode) || (f->f_mode & FMODE_PATH) || f->f_op != &socket_file_ops)
    return nullptr;
  socket *so = SOCKET_I(ino);
  sock *s = so->sk;
  if (s && so->ops && so->ops->family == AF_UNIX) return s;
  return nullptr;
}

void unix_mark_inflight(uid_record *user, file *f) {
  if (sock *s = unix_socket_of_file(f)) {
    unix_sock *u = unix_sk(s);
    if (u->inflight++ == 0) {
      BUG_ON(!list_empty(&u->link));
      list_add_tail(&u->link, &unix_inflight_list);
    } else {
      BUG_ON(list_empty(&u->link));
    }
    unix_inflight_total++;
  }
  __atomic_fetch_add(&user->unix_inflight, 1, __ATOMIC_RELAXED);
}

void unix_unmark_inflight(uid_record *user, file *f) {
  if (sock *s = unix_socket_of_file(f)) {
    unix_sock *u = unix_sk(s);
    BUG_ON(list_empty(&u->link));
    if (--u->inflight == 0) list_del_init(&u->link);
    unix_inflight_total--;
  }
  __atomic_fetch_sub(&user->unix_inflight, 1, __ATOMIC_RELAXED);
}

namespace {

using gc_step = void (*)(unix_sock *u);

void unix_gc_scan_queue(sock *x, gc_step step, skb_queue *hitlist) {
  skb_queue *q = &x->sk_receive_queue;
  irq_save_guard g;
  for (skbuff *skb = q->next, *next; skb != (skbuff *)q; skb = next) {
    next = skb->next;
    scm_file_list *fpl = UNIXCB(skb)->fp;
    if (!fpl) continue;
    bool hit = false;
    for (int i = 0; i < fpl->count; i++) {
      sock *s = unix_socket_of_file(fpl->fp[i]);
      if (s && (unix_sk(s)->gc_flags & UNIX_GC_CANDIDATE)) {
        hit = true;
        step(unix_sk(s));
      }
    }
    if (hit && hitlist) {
      __skb_unlink(skb, q);
      __skb_queue_tail(hitlist, skb);
    }
  }
}

// A listener's pending connections are its children: what was passed over
// a connection nobody accepted yet is reachable only through the listener.
void unix_gc_scan_children(sock *x, gc_step step, skb_queue *hitlist) {
  if (x->sk_state != TCP_LISTEN) {
    unix_gc_scan_queue(x, step, hitlist);
    return;
  }
  LIST_HEAD(embryos);
  {
    irq_save_guard g;
    skb_queue *q = &x->sk_receive_queue;
    for (skbuff *skb = q->next; skb != (skbuff *)q; skb = skb->next) {
      unix_sock *u = unix_sk(skb->sk);
      BUG_ON(!list_empty(&u->link));
      list_add_tail(&u->link, &embryos);
    }
  }
  while (!list_empty(&embryos)) {
    unix_sock *u = list_first_entry(&embryos, unix_sock, link);
    unix_gc_scan_queue(&u->sk, step, hitlist);
    list_del_init(&u->link);
  }
}

void unix_gc_drop_inflight(unix_sock *u) { u->inflight--; }
void unix_gc_add_inflight(unix_sock *u) { u->inflight++; }
void unix_gc_add_inflight_requeue(unix_sock *u) {
  u->inflight++;
  // Sent to the tail so the restore walk reaches it even when already passed.
  if (u->gc_flags & UNIX_GC_MAYBE_CYCLE) list_move_tail(&u->link, &unix_gc_candidates);
}

long unix_file_count(const unix_sock *u) {
  return __atomic_load_n(&u->sk.sk_socket->filp->f_count, __ATOMIC_RELAXED);
}

}  // namespace

void unix_collect_garbage() {
  if (unix_gc_running) return;
  unix_gc_running = true;
  skb_queue hitlist;
  skb_queue_head_init(&hitlist);
  LIST_HEAD(not_cycle_list);
  unix_sock *u, *next;

  // Every socket file in flight is counted once on its socket, and every
  // socket with a count is on the list: the counts add up to the total.
  unsigned counted = 0;
  list_for_each_entry_safe(u, next, &unix_inflight_list, link) {
    long total_refs = unix_file_count(u);
    long inflight_refs = u->inflight;
    BUG_ON(inflight_refs < 1);
    BUG_ON(total_refs < inflight_refs);
    counted += (unsigned)inflight_refs;
    if (total_refs == inflight_refs) {
      list_move_tail(&u->link, &unix_gc_candidates);
      u->gc_flags |= UNIX_GC_CANDIDATE | UNIX_GC_MAYBE_CYCLE;
    }
  }
  BUG_ON(counted != unix_inflight_total);
  list_for_each_entry(u, &unix_gc_candidates, link)
      unix_gc_scan_children(&u->sk, unix_gc_drop_inflight, nullptr);

  // The cursor follows each visited socket, so sockets requeued behind it
  // are visited too.
  list_head cursor;
  list_add(&cursor, &unix_gc_candidates);
  while (cursor.next != &unix_gc_candidates) {
    u = list_entry(cursor.next, unix_sock, link);
    list_move(&cursor, &u->link);
    if (u->inflight) {
      list_move_tail(&u->link, &not_cycle_list);
      u->gc_flags &= ~UNIX_GC_MAYBE_CYCLE;
      unix_gc_scan_children(&u->sk, unix_gc_add_inflight_requeue, nullptr);
    }
  }
  list_del(&cursor);

  // The garbage's children get their counts back while every candidate,
  // reachable or not, still has its flag: a reachable socket that sits in
  // a garbage socket's queue lost a count to that queue in the first scan,
  // and only this scan gives it back. Clearing the reachable ones' flags
  // first would leave them one short, and freeing the garbage would then
  // take a socket still queued elsewhere off its list.
  list_for_each_entry(u, &unix_gc_candidates, link)
      unix_gc_scan_children(&u->sk, unix_gc_add_inflight, &hitlist);
  while (!list_empty(&not_cycle_list)) {
    u = list_first_entry(&not_cycle_list, unix_sock, link);
    u->gc_flags &= ~UNIX_GC_CANDIDATE;
    list_move_tail(&u->link, &unix_inflight_list);
  }

  while (skbuff *skb = __skb_dequeue(&hitlist)) kfree_skb(skb);
  BUG_ON(!list_empty(&unix_gc_candidates));
  unix_gc_running = false;
  wake_up(&unix_gc_waitq);
}

void __unix_gc_throttle() {
  if (unix_inflight_total > UNIX_GC_THROTTLE && !unix_gc_running) unix_collect_garbage();
  wait_event(unix_gc_waitq, !unix_gc_running);
}
