// epoll. An instance is an anonymous file whose record keeps every watched
// (file, descriptor) pair as an item in a red-black tree. Each item hooks
// itself onto the wait queues its file's poll operation names; a wake-up
// there moves the item onto the instance's ready list, so a wait polls only
// the items that were woken, not all of them.
//
// Lock order: eventpoll_global_mutex, an instance's mtx, then a watched
// instance's mtx. The ready list and ovflist are touched with interrupts
// masked only: the callback runs from any context, interrupts included.
#include <veska/eventpoll.h>
#include <veska/anon_inodes.h>
#include <veska/cred.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/fs.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/ktime.h>
#include <veska/list.h>
#include <veska/mm.h>
#include <veska/mutex.h>
#include <veska/panic.h>
#include <veska/poll.h>
#include <veska/printk.h>
#include <veska/read_write.h>
#include <veska/rbtree.h>
#include <veska/rcupdate.h>
#include <veska/hrtimer.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/signal.h>
#include <veska/slab.h>
#include <veska/timekeeping.h>
#include <veska/wait.h>
#include <mips/uaccess.h>

// Lets a task watch many files and collect just those that became ready. sys_epoll_ctl adds items,
// and polling a new item hooks it on the file's wait queues; eventpoll_callback later queues the
// item and wakes waiters, and eventpoll_scan_ready_list hands the queued items to a step that
// polls them again before anything is reported. An instance is itself a file with a poll
// operation, so instances can watch each other; the nesting records, the loop check and the path
// counts bound what that can cost. Items hold no reference on the watched file, so
// eventpoll_forget_file must remove them before the file goes away.
long max_user_watches;

namespace {

// Tied to PATH_ARR_SIZE: call_nests runs from 0 to 4 and indexes path_count and path_limits, so
// raising this limit needs longer arrays.
constexpr int EP_MAX_NESTS = 4;
// Bits that steer delivery and are not events. An item left with nothing but these is disarmed.
constexpr u32 EP_PRIVATE_BITS = EPOLLWAKEUP | EPOLLONESHOT | EPOLLET;
constexpr int EP_MAX_EVENTS = 0x7ffffff;
constexpr int PATH_ARR_SIZE = 5;
// Highest number of wake-up paths per file, by nesting depth: at depth 1 the 500th path passes and
// the 501st fails. Entry 0 is not consulted, because path_count_inc returns early for it.
constexpr int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};

struct eventpoll_item;

// The value of ovflist and of an item's next link meaning "not in use".
eventpoll_item *ep_unactive() { return reinterpret_cast<eventpoll_item *>(~(uintptr_t)0); }

// One epoll instance. Tasks in epoll_wait sleep on wq, while whoever polls the epoll file itself
// waits on poll_wait. The mutex guards the tree and is held through a whole scan.
struct eventpoll {
  mutex mtx;
  waitqueue_head wq;
  waitqueue_head poll_wait;
  // Guarded by masking interrupts: rdllist, ovflist and the items' links
  // on them.
  list_head rdllist;
  rb_root rbr;
  // Has three states: ep_unactive() when no scan runs, nullptr when a scan runs and nothing has
  // arrived, otherwise the first item that became ready during the scan.
  eventpoll_item *ovflist;
  void *ws;
  uid_record *user;
  // The instance's own file, stored without a reference since the file owns the instance. The
  // reverse path check climbs through it.
  file *file_;
  // Set while a loop check has already walked this instance; changed under eventpoll_global_mutex.
  int visited;
  list_head visited_link;
};

struct eventpoll_filefd {
  file *file_;
  int fd;
};

// One watched (file, descriptor) pair. The same file under two descriptors makes two items. An
// empty rdllink means the item is not queued as ready.
struct eventpoll_item {
  // After removal the tree link is the record of the deferred free.
  union {
    rb_node rbn;
    deferred_callback rcu;
  };
  list_head rdllink;
  eventpoll_item *next;
  eventpoll_filefd ffd;
  // Number of queues hooked, or -1 once allocating a hook has failed.
  int nwait;
  list_head pwqlist;
  eventpoll *ep;
  list_head fllink;
  void *ws;
  epoll_event event;
};
static_assert(sizeof(eventpoll_item) == 80);

// Ties an item to one wait queue. A file whose poll names two queues gives its item two hooks,
// both on pwqlist.
struct eventpoll_hook {
  list_head llink;
  eventpoll_item *base;
  wait_queue_entry wait;
  waitqueue_head *whead;
};
static_assert(sizeof(eventpoll_hook) == 36);

// A nesting record: (cookie, context) nodes that live on the stacks of the
// calls in progress.
struct eventpoll_nest_node {
  list_head llink;
  void *cookie;
  void *ctx;
};
struct eventpoll_nest {
  list_head tasks_call_list;
};

constinit DEFINE_MUTEX(eventpoll_global_mutex);
constinit LIST_HEAD(eventpoll_check_list);
constinit LIST_HEAD(eventpoll_visited_list);
eventpoll_nest poll_loop_nest, poll_safewake_nest, poll_readywalk_nest;
int path_count[PATH_ARR_SIZE];
kmem_cache *epi_cache, *pwq_cache;

extern const file_operations eventpoll_file_ops;

bool is_file_epoll(const file *f) { return f->f_op == &eventpoll_file_ops; }

eventpoll_item *ep_item_from_wait(wait_queue_entry *w) { return container_of(w, eventpoll_hook, wait)->base; }

bool ep_is_linked(const list_head *p) { return !list_empty(p); }

// A running scan counts as available, because it has emptied rdllist for a moment. The waiter then
// goes on to scan, blocks on the mutex and sees what is left.
bool ep_events_available(const eventpoll *ep) { return !list_empty(&ep->rdllist) || ep->ovflist != ep_unactive(); }

// Orders by file address first, then by descriptor; ep_find and ep_rbtree_insert must both use
// this order.
int ep_cmp_ffd(const eventpoll_filefd *a, const eventpoll_filefd *b) {
  if (a->file_ != b->file_) return a->file_ > b->file_ ? 1 : -1;
  return a->fd - b->fd;
}

// With a queue callback in pt this also hooks the item; with a null one it just asks for the
// current events. The mask drops events the user did not request.
unsigned int ep_item_poll(eventpoll_item *epi, poll_table *pt) {
  pt->key = epi->event.events;
  return epi->ffd.file_->f_op->poll(epi->ffd.file_, pt) & epi->event.events;
}

// Runs `step` unless the same (cookie, context) is already on the record's
// chain (a loop) or the chain of this context is deeper than EP_MAX_NESTS:
// those give -1.
int eventpoll_call_nested(eventpoll_nest *ncalls, int (*step)(void *, void *, int), void *priv, void *cookie,
                          void *ctx) {
  int call_nests = 0;
  eventpoll_nest_node node;
  {
    // Nodes of unrelated contexts share the list, so the search and the insertion run with
    // interrupts masked and skip foreign entries. Four nodes of this context already present give
    // call_nests 4 and pass; a fifth gives 5 and the call is refused.
    irq_save_guard g;
    eventpoll_nest_node *it;
    list_for_each_entry(it, &ncalls->tasks_call_list, llink) {
      if (it->ctx != ctx) continue;
      if (it->cookie == cookie || ++call_nests > EP_MAX_NESTS) return -1;
    }
    node.ctx = ctx;
    node.cookie = cookie;
    list_add(&node.llink, &ncalls->tasks_call_list);
  }
  int error = step(priv, cookie, call_nests);
  irq_save_guard g;
  // The node lives on this stack frame, so it must leave the list before the return.
  list_del(&node.llink);
  return error;
}

int eventpoll_wake_proc(void *priv, void *, int) {
  __wake_up(static_cast<waitqueue_head *>(priv), WAKE_NORMAL, 1, (void *)(uintptr_t)POLLIN);
  return 0;
}

// Wakes the pollers of an epoll file; instances watching each other stop
// at a cycle or at the nesting limit instead of recursing.
void eventpoll_safe_wake(waitqueue_head *wq) {
  (void)eventpoll_call_nested(&poll_safewake_nest, eventpoll_wake_proc, wq, wq, nullptr);
}

// Wakes one waiter in wq now (interrupts masked) and reports whether the
// epoll file's own pollers should be woken once the mask is dropped.
bool ep_wake_locked(eventpoll *ep) {
  if (waitqueue_active(&ep->wq)) __wake_up_locked(&ep->wq, WAKE_NORMAL, 1);
  return waitqueue_active(&ep->poll_wait);
}

void ep_remove_wait_queue(eventpoll_hook *pwq) {
  irq_save_guard g;
  waitqueue_head *whead = pwq->whead;
  // The queue pointer is null once the callback has seen POLL_QUEUE_GONE; the entry is then
  // already unlinked and the queue may be freed memory.
  if (whead) __remove_wait_queue(whead, &pwq->wait);
}

void ep_unregister_pollwait(eventpoll_item *epi) {
  while (!list_empty(&epi->pwqlist)) {
    eventpoll_hook *pwq = list_first_entry(&epi->pwqlist, eventpoll_hook, llink);
    list_del(&pwq->llink);
    ep_remove_wait_queue(pwq);
    kmem_cache_free(pwq_cache, pwq);
  }
}

void eventpoll_item_free(deferred_callback *head) {
  kmem_cache_free(epi_cache, container_of(head, eventpoll_item, rcu));
}

// Called with ep->mtx held.
void eventpoll_remove(eventpoll *ep, eventpoll_item *epi) {
  // Hooks go first, so no callback can queue the item again after it has left the ready list. With
  // the mutex held no scan is running, so the item cannot be on ovflist either.
  ep_unregister_pollwait(epi);
  {
    irq_save_guard g;
    list_del_init(&epi->fllink);
  }
  rb_erase(&epi->rbn, &ep->rbr);
  {
    irq_save_guard g;
    if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  }
  // The callback record shares storage with the tree link, so this has to follow rb_erase.
  call_rcu(&epi->rcu, eventpoll_item_free);
  __atomic_fetch_sub(&ep->user->epoll_watches, 1, __ATOMIC_RELAXED);
}

// The wake function of every hook.
int eventpoll_callback(wait_queue_entry *wait, unsigned, int, void *key) {
  eventpoll_item *epi = ep_item_from_wait(wait);
  eventpoll *ep = epi->ep;
  u32 k = (u32)(uintptr_t)key;
  if (k & POLL_QUEUE_GONE) {
    // The queue is being freed: leave it now, later removal skips it.
    eventpoll_hook *pwq = container_of(wait, eventpoll_hook, wait);
    pwq->whead = nullptr;
    list_del_init(&wait->link);
  }
  bool wake_pollers = false;
  {
    irq_save_guard g;
    // A one-shot item that fired waits for a modify.
    if (!(epi->event.events & ~EP_PRIVATE_BITS)) return 1;
    // A key of 0 means the waker did not name its events, and the item is queued in any case; the
    // poll in the scan decides whether something is there.
    if (k && !(k & epi->event.events)) return 1;
    if (ep->ovflist != ep_unactive()) {
      // A scan is walking the ready list: chain the item for its end.
      if (epi->next == ep_unactive()) {
        // The test on next keeps an item that is woken twice during one scan from being chained
        // twice. No waiter is woken here, as the end of the scan does that.
        epi->next = ep->ovflist;
        ep->ovflist = epi;
      }
      return 1;
    }
    if (!ep_is_linked(&epi->rdllink)) list_add_tail(&epi->rdllink, &ep->rdllist);
    wake_pollers = ep_wake_locked(ep);
  }
  // Runs with the mask dropped, since these pollers may be other instances whose callbacks wake
  // further pollers in turn.
  if (wake_pollers) eventpoll_safe_wake(&ep->poll_wait);
  return 1;
}

// The table of an insertion carries the item being inserted.
struct ep_pqueue {
  poll_table pt;
  eventpoll_item *epi;
};
static_assert(__builtin_offsetof(ep_pqueue, epi) == sizeof(poll_table));

// The poll_table callback of an insertion: hooks the item on one queue.
void eventpoll_queue_proc(file *, waitqueue_head *whead, poll_table *pt) {
  eventpoll_item *epi = container_of(pt, ep_pqueue, pt)->epi;
  eventpoll_hook *pwq;
  // Called for each queue the file names. After one failed allocation nwait stays at -1, so later
  // queues are skipped and eventpoll_insert sees the failure and unhooks the rest.
  if (epi->nwait >= 0 && (pwq = static_cast<eventpoll_hook *>(kmem_cache_alloc(pwq_cache, GFP_KERNEL)))) {
    init_waitqueue_func_entry(&pwq->wait, eventpoll_callback);
    pwq->whead = whead;
    pwq->base = epi;
    {
      irq_save_guard g;
      __add_wait_queue(whead, &pwq->wait);
    }
    list_add_tail(&pwq->llink, &epi->pwqlist);
    epi->nwait++;
  } else {
    epi->nwait = -1;
  }
}

// Moves the ready list aside for `step` while the callback chains newly
// ready items on ovflist, then merges them back.
int eventpoll_scan_ready_list(eventpoll *ep, int (*step)(eventpoll *, list_head *, void *), void *priv, int depth,
                              bool ep_locked) {
  LIST_HEAD(txlist);
  if (!ep_locked) mutex_lock_nested(&ep->mtx, depth);
  {
    irq_save_guard g;
    list_splice_init(&ep->rdllist, &txlist);
    // Splicing the list away and switching the callback to ovflist happen under one mask, so an
    // event arrives either before the scan or on ovflist. The step can then edit txlist with
    // interrupts enabled.
    ep->ovflist = nullptr;
  }
  int error = step(ep, &txlist, priv);
  bool wake_pollers = false;
  {
    irq_save_guard g;
    for (eventpoll_item *nepi, *epi = ep->ovflist; epi; epi = nepi) {
      nepi = epi->next;
      epi->next = ep_unactive();
      // An item woken during the scan may still sit on txlist, or the step may have put it back
      // already; linking it a second time would corrupt the lists.
      if (!ep_is_linked(&epi->rdllink)) list_add_tail(&epi->rdllink, &ep->rdllist);
    }
    ep->ovflist = ep_unactive();
    // Items the step did not reach return to the front of the list, ahead of those that became
    // ready meanwhile.
    list_splice(&txlist, &ep->rdllist);
    if (!list_empty(&ep->rdllist)) wake_pollers = ep_wake_locked(ep);
  }
  if (!ep_locked) mutex_unlock(&ep->mtx);
  if (wake_pollers) eventpoll_safe_wake(&ep->poll_wait);
  return error;
}

// Answers a poll on the epoll file: the first item that still has events makes it readable, and
// items found idle on the way are dropped. Nothing is consumed, so the item found stays for a
// later wait.
int eventpoll_read_ready_step(eventpoll *, list_head *head, void *) {
  poll_table pt = {nullptr, 0};
  eventpoll_item *epi, *tmp;
  list_for_each_entry_safe(epi, tmp, head, rdllink) {
    if (ep_item_poll(epi, &pt)) return POLLIN | POLLRDNORM;
    // Nothing there any more: the item leaves until it is woken again.
    list_del_init(&epi->rdllink);
  }
  return 0;
}

struct readywalk_args {
  eventpoll *ep;
  bool locked;
};
int eventpoll_poll_readyevents_proc(void *priv, void *, int call_nests) {
  auto *a = static_cast<readywalk_args *>(priv);
  return eventpoll_scan_ready_list(a->ep, eventpoll_read_ready_step, nullptr, call_nests + 1, a->locked);
}

unsigned int eventpoll_file_poll(file *f, poll_table *wait) {
  auto *ep = static_cast<eventpoll *>(f->private_data);
  poll_wait(f, &ep->poll_wait, wait);
  // An insertion into another instance already holds this one's mutex.
  readywalk_args a = {ep, wait && wait->qproc == eventpoll_queue_proc};
  int pollflags = eventpoll_call_nested(&poll_readywalk_nest, eventpoll_poll_readyevents_proc, &a, ep, current);
  // Too deep a nesting or a cycle reads as no events.
  return pollflags != -1 ? (unsigned)pollflags : 0;
}

void eventpoll_free(eventpoll *ep) {
  if (waitqueue_active(&ep->poll_wait)) eventpoll_safe_wake(&ep->poll_wait);
  // Keeps eventpoll_forget_file from reaching this instance through a watched file while it is
  // torn down.
  mutex_lock(&eventpoll_global_mutex);
  // A first pass just unhooks, leaving the tree unchanged so that rb_next works; once it is done
  // no wake-up can queue an item. The second pass erases nodes and must therefore restart from
  // rb_first.
  for (rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    ep_unregister_pollwait(rb_entry(rbp, eventpoll_item, rbn));
    cond_resched();
  }
  mutex_lock(&ep->mtx);
  rb_node *rbp;
  while ((rbp = rb_first(&ep->rbr))) {
    eventpoll_remove(ep, rb_entry(rbp, eventpoll_item, rbn));
    cond_resched();
  }
  mutex_unlock(&ep->mtx);
  mutex_unlock(&eventpoll_global_mutex);
  uid_record_put(ep->user);
  kfree(ep);
}

int eventpoll_file_release(inode *, file *f) {
  auto *ep = static_cast<eventpoll *>(f->private_data);
  if (ep) eventpoll_free(ep);
  return 0;
}

void eventpoll_show_fdinfo(seq_file *m, file *f) {
  auto *ep = static_cast<eventpoll *>(f->private_data);
  mutex_guard g(&ep->mtx);
  for (rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
    seq_printf(m, "tfd: %8d events: %8x data: %16llx\n", epi->ffd.fd, epi->event.events,
               (unsigned long long)epi->event.data);
    if (seq_overflowed(m)) break;
  }
}

const file_operations eventpoll_file_ops = {
    .llseek = noop_llseek,
    .poll = eventpoll_file_poll,
    .release = eventpoll_file_release,
    .show_fdinfo = eventpoll_show_fdinfo,
};

eventpoll_item *ep_find(eventpoll *ep, file *f, int fd) {
  eventpoll_filefd ffd = {f, fd};
  for (rb_node *rbp = ep->rbr.top_node; rbp;) {
    eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
    int kcmp = ep_cmp_ffd(&ffd, &epi->ffd);
    if (kcmp > 0)
      rbp = rbp->right;
    else if (kcmp < 0)
      rbp = rbp->left;
    else
      return epi;
  }
  return nullptr;
}

void ep_rbtree_insert(eventpoll *ep, eventpoll_item *epi) {
  rb_node **p = &ep->rbr.top_node, *parent = nullptr;
  while (*p) {
    parent = *p;
    eventpoll_item *epic = rb_entry(parent, eventpoll_item, rbn);
    p = ep_cmp_ffd(&epi->ffd, &epic->ffd) > 0 ? &parent->right : &parent->left;
  }
  rb_link_node(&epi->rbn, parent, p);
  rb_insert_color(&epi->rbn, &ep->rbr);
}

// --- loop and wake-up path checks -----------------------------------------

int path_count_inc(int nests) {
  // Paths of length 1 are not limited.
  if (nests == 0) return 0;
  if (++path_count[nests] > path_limits[nests]) return -1;
  return 0;
}

// Climbs from a watched file to the instances watching it. A watcher that nobody watches ends a
// path and is counted at the current depth; another one is climbed in turn. If a file is watched
// by A and A by B, the walk enters A at depth 1, finds B unwatched and raises path_count[1].
int reverse_path_check_proc(void *priv, void *, int call_nests) {
  auto *f = static_cast<file *>(priv);
  int error = 0;
  eventpoll_item *epi;
  rcu_read_lock();
  list_for_each_entry(epi, &f->f_ep_links, fllink) {
    file *child = epi->ep->file_;
    if (is_file_epoll(child)) {
      if (list_empty(&child->f_ep_links)) {
        error = path_count_inc(call_nests);
      } else {
        error = eventpoll_call_nested(&poll_loop_nest, reverse_path_check_proc, child, child, current);
      }
      if (error) break;
    } else {
      printk(KERN_ERR "reverse_path_check_proc: file is not an ep!\n");
    }
  }
  rcu_read_unlock();
  return error;
}

int reverse_path_check() {
  file *f;
  list_for_each_entry(f, &eventpoll_check_list, f_tfile_llink) {
    // The limits hold per file, so counting starts afresh for the next one.
    for (int &c : path_count) c = 0;
    int error = eventpoll_call_nested(&poll_loop_nest, reverse_path_check_proc, f, f, current);
    if (error) return error;
  }
  return 0;
}

// Walks the instance of file `priv`. The cookie of the first call is the
// instance being added to, so a path back to it is a loop.
int eventpoll_loop_check_proc(void *priv, void *, int) {
  auto *ep = static_cast<eventpoll *>(static_cast<file *>(priv)->private_data);
  int error = 0;
  mutex_lock(&ep->mtx);
  ep->visited = 1;
  list_add(&ep->visited_link, &eventpoll_visited_list);
  for (rb_node *rbp = rb_first(&ep->rbr); rbp; rbp = rb_next(rbp)) {
    eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
    file *tf = epi->ffd.file_;
    if (is_file_epoll(tf)) {
      auto *tep = static_cast<eventpoll *>(tf->private_data);
      // An instance reached over two routes is walked once. The one being added to is not marked
      // by this walk, so a path back to it is still caught by its cookie in the nesting record.
      if (!tep->visited) {
        error = eventpoll_call_nested(&poll_loop_nest, eventpoll_loop_check_proc, tf, tep, current);
        if (error) break;
      }
    } else if (list_empty(&tf->f_tfile_llink)) {
      // The files reached through nested instances get their wake-up paths
      // counted once the addition is done.
      list_add(&tf->f_tfile_llink, &eventpoll_check_list);
    }
  }
  mutex_unlock(&ep->mtx);
  return error;
}

int eventpoll_loop_check(eventpoll *ep, file *f) {
  int ret = eventpoll_call_nested(&poll_loop_nest, eventpoll_loop_check_proc, f, ep, current);
  // The marks are cleared on failure too, otherwise the next check would skip these instances and
  // could miss a loop.
  while (!list_empty(&eventpoll_visited_list)) {
    eventpoll *e = list_first_entry(&eventpoll_visited_list, eventpoll, visited_link);
    e->visited = 0;
    list_del(&e->visited_link);
  }
  return ret;
}

void eventpoll_check_list_clear() {
  while (!list_empty(&eventpoll_check_list)) {
    file *f = list_first_entry(&eventpoll_check_list, file, f_tfile_llink);
    list_del_init(&f->f_tfile_llink);
  }
}

// --- insertion and modification -------------------------------------------

int eventpoll_insert(eventpoll *ep, const epoll_event *event, file *tfile, int fd, bool full_check) {
  long user_watches = __atomic_load_n(&ep->user->epoll_watches, __ATOMIC_RELAXED);
  if (user_watches >= max_user_watches) return -ENOSPC;
  auto *epi = static_cast<eventpoll_item *>(kmem_cache_alloc(epi_cache, GFP_KERNEL));
  if (!epi) return -ENOMEM;
  INIT_LIST_HEAD(&epi->rdllink);
  INIT_LIST_HEAD(&epi->fllink);
  INIT_LIST_HEAD(&epi->pwqlist);
  RB_CLEAR_NODE(&epi->rbn);
  epi->ep = ep;
  epi->ffd = {tfile, fd};
  epi->event = *event;
  epi->nwait = 0;
  epi->next = ep_unactive();
  epi->ws = nullptr;

  ep_pqueue epq = {{eventpoll_queue_proc, 0}, epi};
  // Polling with the insertion table hooks the item and reads its state in one go. Hooks work from
  // here on, so a wake-up may queue the item before it is in the tree; this is why the code below
  // tests rdllink first.
  unsigned revents = ep_item_poll(epi, &epq.pt);
  int error = -ENOMEM;
  if (epi->nwait < 0) goto error_unregister;
  {
    irq_save_guard g;
    list_add_tail(&epi->fllink, &tfile->f_ep_links);
  }
  ep_rbtree_insert(ep, epi);
  // Runs after linking, as the paths through the new item must be counted as well.
  if (full_check && reverse_path_check()) {
    error = -EINVAL;
    goto error_remove_epi;
  }
  {
    bool wake_pollers = false;
    {
      irq_save_guard g;
      // The file may have been ready before the hooks existed, and then no wake-up would announce
      // it.
      if (revents && !ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        wake_pollers = ep_wake_locked(ep);
      }
    }
    if (wake_pollers) eventpoll_safe_wake(&ep->poll_wait);
  }
  // Charged on success only, so the error paths below have nothing to give back.
  __atomic_fetch_add(&ep->user->epoll_watches, 1, __ATOMIC_RELAXED);
  return 0;

error_remove_epi:
  {
    irq_save_guard g;
    list_del_init(&epi->fllink);
  }
  rb_erase(&epi->rbn, &ep->rbr);
error_unregister:
  ep_unregister_pollwait(epi);
  {
    irq_save_guard g;
    if (ep_is_linked(&epi->rdllink)) list_del_init(&epi->rdllink);
  }
  kmem_cache_free(epi_cache, epi);
  return error;
}

int eventpoll_modify(eventpoll *ep, eventpoll_item *epi, const epoll_event *event) {
  epi->event.events = event->events;
  epi->event.data = event->data;
  epi->ws = nullptr;
  poll_table pt = {nullptr, 0};
  // Events under the new mask may already be pending without a further wake-up to come, so the
  // item is polled now. The null callback adds no hooks; those from the insertion remain.
  if (ep_item_poll(epi, &pt)) {
    bool wake_pollers = false;
    {
      irq_save_guard g;
      if (!ep_is_linked(&epi->rdllink)) {
        list_add_tail(&epi->rdllink, &ep->rdllist);
        wake_pollers = ep_wake_locked(ep);
      }
    }
    if (wake_pollers) eventpoll_safe_wake(&ep->poll_wait);
  }
  return 0;
}

// --- collecting events -------------------------------------------------------

struct send_args {
  int maxevents;
  u32 events;  // user array
};

int eventpoll_send_scan(eventpoll *ep, list_head *head, void *priv) {
  auto *esed = static_cast<send_args *>(priv);
  poll_table pt = {nullptr, 0};
  int eventcnt = 0;
  u32 uevent = esed->events;
  // Items beyond maxevents stay on the list and return to rdllist when the scan ends.
  while (!list_empty(head) && eventcnt < esed->maxevents) {
    eventpoll_item *epi = list_first_entry(head, eventpoll_item, rdllink);
    list_del_init(&epi->rdllink);
    unsigned revents = ep_item_poll(epi, &pt);
    // The wake-up was a hint: what it announced may have been consumed since, and the item then
    // leaves the list.
    if (!revents) continue;
    u64 data = epi->event.data;
    // Entries are 16 bytes with the data at offset 8, so the third event has its mask at 32 and
    // its data at 40 from the start of the array.
    if (__put_user_u32(revents, uevent) || copy_to_user(uevent + 8, &data, sizeof data)) {
      // The item stays ready for the next call.
      list_add(&epi->rdllink, head);
      // Events already copied are reported as a short count; -EFAULT is returned only if the first
      // copy failed.
      return eventcnt ? eventcnt : -EFAULT;
    }
    eventcnt++;
    uevent += sizeof(epoll_event);
    if (epi->event.events & EPOLLONESHOT) {
      // Clears the event bits and keeps the private ones, which makes the callback ignore the item
      // until eventpoll_modify sets a new mask.
      epi->event.events &= EP_PRIVATE_BITS;
    } else if (!(epi->event.events & EPOLLET)) {
      // Level-triggered: the next wait polls it again.
      irq_save_guard g;
      list_add_tail(&epi->rdllink, &ep->rdllist);
    }
  }
  return eventcnt;
}

long eventpoll_wait_events(eventpoll *ep, u32 events, int maxevents, long timeout) {
  ktime_t expires = 0, *to = nullptr;
  u64 slack = 0;
  bool timed_out = false;
  if (timeout > 0) {
    timespec64 now;
    ktime_get_ts64(&now);
    // A timeout of 2500 ms adds 2 s and 500000000 ns. The end is absolute, so another round after
    // an empty scan does not extend the wait. A negative timeout leaves the pointer null and waits
    // without limit; 0 skips sleeping.
    timespec sum = timespec_add_saturating({(s32)now.tv_sec, now.tv_nsec},
                                           {(s32)(timeout / 1000), (s32)((timeout % 1000) * 1000000)});
    timespec64 end = {sum.tv_sec, sum.tv_nsec};
    slack = poll_estimate_slack(&end);
    expires = (s64)end.tv_sec * 1000000000LL + end.tv_nsec;
    to = &expires;
  } else if (timeout == 0) {
    timed_out = true;
  }
  for (;;) {
    long res = 0;
    bool eavail;
    {
      irq_save_guard g;
      if (!ep_events_available(ep) && !timed_out) {
        // Exclusive, at the head: the newest waiter is woken first.
        wait_queue_entry wait;
        init_waitqueue_entry(&wait, current);
        __add_wait_queue_exclusive(&ep->wq, &wait);
        for (;;) {
          // Set before the test, so a wake-up that comes once interrupts are enabled cancels the
          // sleep. Events are tested before signals, so ready events win over a pending signal.
          set_current_state(TASK_INTERRUPTIBLE);
          if (ep_events_available(ep) || timed_out) break;
          if (signal_pending(current)) {
            res = -EINTR;
            break;
          }
          local_irq_enable();
          if (!schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS)) timed_out = true;
          local_irq_disable();
        }
        __remove_wait_queue(&ep->wq, &wait);
        __set_current_state(TASK_RUNNING);
      }
      eavail = ep_events_available(ep);
    }
    if (res || !eavail) return res;
    send_args esed = {maxevents, events};
    res = eventpoll_scan_ready_list(ep, eventpoll_send_scan, &esed, 0, false);
    // A scan can find nothing, when another waiter took the events or they had gone by then; the
    // call sleeps again unless its time is up.
    if (res || timed_out) return res;
  }
}

int __init eventpoll_setup() {
  unsigned long pages = totalram_pages;
  // Lets one user spend a twenty-fifth of memory at 116 bytes a watch (80 for the item, 36 for one
  // hook). With 4 KiB pages, 25000 pages give 1000 pages, or 35310 watches. The shift is done in
  // 64 bits to keep large sizes from overflowing.
  max_user_watches = (long)(((u64)(pages / 25) << PAGE_SHIFT) / (sizeof(eventpoll_item) + sizeof(eventpoll_hook)));
  INIT_LIST_HEAD(&poll_loop_nest.tasks_call_list);
  INIT_LIST_HEAD(&poll_safewake_nest.tasks_call_list);
  INIT_LIST_HEAD(&poll_readywalk_nest.tasks_call_list);
  epi_cache = kmem_cache_create("eventpoll_epi", sizeof(eventpoll_item), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
  pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eventpoll_hook), 0, SLAB_PANIC, nullptr);
  return 0;
}
fs_initcall(eventpoll_setup);

}  // namespace

// Removes the file from every instance watching it. The item is looked up under the global mutex,
// which must come before the instance's own; eventpoll_remove unlinks it from f_ep_links, so the
// loop ends.
void eventpoll_forget_file(file *f) {
  mutex_lock(&eventpoll_global_mutex);
  while (!list_empty(&f->f_ep_links)) {
    eventpoll_item *epi = list_first_entry(&f->f_ep_links, eventpoll_item, fllink);
    eventpoll *ep = epi->ep;
    mutex_lock_nested(&ep->mtx, 0);
    eventpoll_remove(ep, epi);
    mutex_unlock(&ep->mtx);
  }
  mutex_unlock(&eventpoll_global_mutex);
}

long sys_epoll_create1(int flags) {
  if (flags & ~O_CLOEXEC) return -EINVAL;
  uid_record *user = get_uid(current_cred()->user);
  auto *ep = static_cast<eventpoll *>(kzalloc(sizeof(eventpoll), GFP_KERNEL));
  if (!ep) {
    uid_record_put(user);
    return -ENOMEM;
  }
  __mutex_init(&ep->mtx, "&ep->mtx", nullptr);
  __init_waitqueue_head(&ep->wq, "&ep->wq", nullptr);
  __init_waitqueue_head(&ep->poll_wait, "&ep->poll_wait", nullptr);
  INIT_LIST_HEAD(&ep->rdllist);
  ep->rbr = RB_ROOT;
  ep->ovflist = ep_unactive();
  ep->user = user;
  INIT_LIST_HEAD(&ep->visited_link);
  int fd = get_unused_fd_flags(O_RDWR | ((unsigned)flags & O_CLOEXEC));
  if (fd < 0) {
    uid_record_put(user);
    kfree(ep);
    return fd;
  }
  file *f = anon_inode_getfile("[eventpoll]", &eventpoll_file_ops, ep, O_RDWR | (flags & O_CLOEXEC));
  if (IS_ERR(f)) {
    put_unused_fd((unsigned)fd);
    uid_record_put(user);
    kfree(ep);
    return PTR_ERR(f);
  }
  // Set before fd_install, because once the descriptor is usable another instance can add this one
  // and the path check reads the field.
  ep->file_ = f;
  fd_install((unsigned)fd, f);
  return fd;
}

long sys_epoll_create(int size) {
  if (size <= 0) return -EINVAL;
  return sys_epoll_create1(0);
}

long sys_epoll_ctl(int epfd, int op, int fd, u32 uevent) {
  epoll_event epds = {};
  // Deletion takes no event, so its pointer is not read and may be null.
  if (op != EPOLL_CTL_DEL && copy_from_user(&epds, uevent, sizeof epds)) return -EFAULT;
  file *f = fget((unsigned)epfd);
  if (!f) return -EBADF;
  long error = -EBADF;
  file *tf = fget((unsigned)fd);
  if (!tf) {
    fput(f);
    return error;
  }
  eventpoll *ep, *tep = nullptr;
  eventpoll_item *epi;
  bool full_check = false;
  error = -EPERM;
  if (!tf->f_op->poll) goto out;
  if (op == EPOLL_CTL_ADD || op == EPOLL_CTL_MOD) epds.events &= ~EPOLLWAKEUP;
  error = -EINVAL;
  if (f == tf || !is_file_epoll(f)) goto out;
  ep = static_cast<eventpoll *>(f->private_data);

  mutex_lock_nested(&ep->mtx, 0);
  if (op == EPOLL_CTL_ADD) {
    if (!list_empty(&f->f_ep_links) || is_file_epoll(tf)) {
      full_check = true;
      // Lock order puts the global mutex first, so the instance's is dropped and taken again. The
      // tree may change in the gap, which is why ep_find runs only afterwards.
      mutex_unlock(&ep->mtx);
      mutex_lock(&eventpoll_global_mutex);
      if (is_file_epoll(tf)) {
        error = -ELOOP;
        if (eventpoll_loop_check(ep, tf) != 0) {
          eventpoll_check_list_clear();
          mutex_unlock(&eventpoll_global_mutex);
          goto out;
        }
      } else {
        // The target is an ordinary file but the instance is itself watched, so just this file
        // gains longer wake-up paths.
        list_add(&tf->f_tfile_llink, &eventpoll_check_list);
      }
      mutex_lock_nested(&ep->mtx, 0);
      if (is_file_epoll(tf)) {
        tep = static_cast<eventpoll *>(tf->private_data);
        // Inserting polls the target instance, and eventpoll_file_poll expects its mutex to be
        // held already in that case.
        mutex_lock_nested(&tep->mtx, 1);
      }
    }
  }
  epi = ep_find(ep, tf, fd);
  error = -EINVAL;
  switch (op) {
    case EPOLL_CTL_ADD:
      if (!epi) {
        // Errors and hang-ups are reported whether requested or not.
        epds.events |= POLLERR | POLLHUP;
        error = eventpoll_insert(ep, &epds, tf, fd, full_check);
      } else {
        error = -EEXIST;
      }
      if (full_check) eventpoll_check_list_clear();
      break;
    case EPOLL_CTL_DEL:
      if (epi) {
        eventpoll_remove(ep, epi);
        error = 0;
      } else {
        error = -ENOENT;
      }
      break;
    case EPOLL_CTL_MOD:
      if (epi) {
        epds.events |= POLLERR | POLLHUP;
        error = eventpoll_modify(ep, epi, &epds);
      } else {
        error = -ENOENT;
      }
      break;
  }
  if (tep) mutex_unlock(&tep->mtx);
  mutex_unlock(&ep->mtx);
  if (full_check) mutex_unlock(&eventpoll_global_mutex);
out:
  fput(tf);
  fput(f);
  return error;
}

long sys_epoll_wait(int epfd, u32 events, int maxevents, int timeout) {
  // The upper bound keeps the size in range: 0x7ffffff entries of 16 bytes are 0x7ffffff0 bytes,
  // which still fits 32 bits.
  if (maxevents <= 0 || maxevents > EP_MAX_EVENTS) return -EINVAL;
  if (!access_ok(events, (u32)maxevents * (u32)sizeof(epoll_event))) return -EFAULT;
  fd_handle h = __fdget((unsigned)epfd);
  file *f = fd_handle_file(h);
  if (!f) return -EBADF;
  long error = -EINVAL;
  if (is_file_epoll(f))
    error = eventpoll_wait_events(static_cast<eventpoll *>(f->private_data), events, maxevents, timeout);
  fd_handle_put(h);
  return error;
}

// A zero sigmask makes this a plain epoll_wait. Otherwise the mask is installed before the wait,
// and a failure there returns without waiting.
long sys_epoll_pwait(int epfd, u32 events, int maxevents, int timeout, u32 sigmask, u32 sigsetsize) {
  sigset_t old;
  if (sigmask) {
    int err = install_call_mask(sigmask, sigsetsize, &old);
    if (err) return err;
  }
  long error = sys_epoll_wait(epfd, events, maxevents, timeout);
  if (sigmask) finish_call_mask(error, &old);
  return error;
}
