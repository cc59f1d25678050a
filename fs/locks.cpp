// File locks and leases. POSIX locks of one owner are kept merged and in
// order on the inode's POSIX list; a request that must wait is queued on
// the waiters of the lock that blocks it and retries from the start when
// woken. A waiting POSIX (non-OFD) request also sits in a hash by owner,
// which the deadlock check follows from owner to blocker.
//
// Lock order: a context's spin lock, then blocked_lock. Records are
// allocated before either is taken and freed after both are released.
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/fcntl.h>
#include <veska/file.h>
#include <veska/filelock.h>
#include <veska/jiffies.h>
#include <veska/pid.h>
#include <veska/printk.h>
#include <veska/sched.h>
#include <veska/sched/signal.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/uaccess.h>

// Grants, queues, reports and drops three kinds of lock on an inode, each on its own list in a
// context made on first use. The system-call entry points build a request and pass it through the
// file's own lock operation, if it has one, or to the apply functions, which either finish or
// return LOCK_DEFERRED with the request queued behind a blocker. The wait loops sleep until the
// request's blocker pointer is cleared and then apply it again. Leases differ: an opener that
// conflicts marks them as breaking, notifies the holders and waits for them or for a deadline.
// Removed locks gather on a local dispose list until the context lock is dropped.
int leases_enable = 1;
int lease_break_time = 45;

namespace {

kmem_cache *flctx_cache;
kmem_cache *filelock_cache;

// Guards the blocker pointers, the waiters lists and blocked_hash across all inodes. The deadlock
// check needs one lock for this, since a chain of owners can run from one inode to another.
DEFINE_SPINLOCK(blocked_lock);
constexpr unsigned BLOCKED_HASH_BITS = 7;
// Holds waiting requests keyed by their own owner, not by the owner of the lock they wait for, so
// that the search can step from a blocker's owner to whatever that owner waits for in turn.
hlist_head blocked_hash[1u << BLOCKED_HASH_BITS];
constexpr int MAX_DEADLK_ITERATIONS = 10;

constexpr unsigned int F_GETLK = 14, F_SETLK = 6, F_SETLKW = 7;
constexpr unsigned int F_SETLK64 = 34, F_SETLKW64 = 35;
constexpr unsigned int F_OFD_GETLK = 36, F_OFD_SETLK = 37, F_OFD_SETLKW = 38;
constexpr unsigned int F_CANCELLK = 1029;
constexpr unsigned int LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
constexpr int SIGIO_ = 22;
constexpr int POLL_MSG_ = 0x20003;
constexpr int CAP_LEASE = 28;

bool is_posix(const file_lock *fl) { return fl->flags & FLK_POSIX; }
bool is_flock(const file_lock *fl) { return fl->flags & FLK_FLOCK; }
bool is_lease(const file_lock *fl) { return fl->flags & (FLK_LEASE | FLK_DELEG | FLK_LAYOUT); }
bool is_ofd(const file_lock *fl) { return fl->flags & FLK_OFD; }
bool is_breaking(const file_lock *fl) { return fl->flags & (FLK_UNLOCK_PENDING | FLK_DOWNGRADE_PENDING); }
bool is_mandatory(const inode *ino) { return locks_mandatory_inode(ino); }

file_lock_ctx *inode_ctx(const inode *ino) { return (file_lock_ctx *)__atomic_load_n(&ino->i_flctx, __ATOMIC_ACQUIRE); }

// Returns the inode's context and makes it on first use, except for an unlock, which has nothing
// to remove if no context exists. A null result therefore means "nothing locked" for F_UNLCK and
// "out of memory" for the other types, and callers must tell the two apart.
file_lock_ctx *locks_inode_context(inode *ino, int type) {
  file_lock_ctx *ctx = inode_ctx(ino);
  if (ctx || type == F_UNLCK) return ctx;
  file_lock_ctx *fresh = (file_lock_ctx *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
  if (!fresh) return nullptr;
  spin_lock_init(&fresh->lock);
  INIT_LIST_HEAD(&fresh->flocks);
  INIT_LIST_HEAD(&fresh->posix);
  INIT_LIST_HEAD(&fresh->leases);
  void *expected = nullptr;
  // Two tasks may both find no context and allocate one. The exchange lets one of them publish its
  // own; the other frees its copy and uses the pointer left in expected. The release half makes
  // the initialised lists visible to readers that load the pointer with acquire.
  if (!__atomic_compare_exchange_n(&ino->i_flctx, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    kmem_cache_free(flctx_cache, fresh);
    return (file_lock_ctx *)expected;
  }
  return fresh;
}

// Two requests that same_posix_owner calls equal must get the same key here, or
// what_owner_is_waiting_for would search the wrong bucket and miss a deadlock.
unsigned long owner_key(file_lock *fl) {
  if (fl->lmops && fl->lmops->owner_hash) return fl->lmops->owner_hash(fl);
  return (unsigned long)fl->owner;
}
hlist_head *blocked_bucket(file_lock *fl) {
  // Multiplies the low 32 bits of the key and keeps the top 7 bits of the product, which gives an
  // index from 0 to 127, the exact range of the table.
  return &blocked_hash[((u32)owner_key(fl) * 0x9e370001u) >> (32 - BLOCKED_HASH_BITS)];
}

bool same_posix_owner(file_lock *a, file_lock *b) {
  if (a->lmops && a->lmops->same_owner) return a->lmops == b->lmops && a->lmops->same_owner(a, b);
  return a->owner == b->owner;
}

// Both ends are inclusive: 0-9 and 9-20 overlap, 0-9 and 10-20 do not.
bool overlap(const file_lock *a, const file_lock *b) { return a->end >= b->start && b->end >= a->start; }

// Locks of one owner do not conflict whatever their types; posix_lock_apply converts or merges
// them instead. Between different owners, two read locks can share a range.
bool posix_lock_conflict(file_lock *req, file_lock *fl) {
  if (same_posix_owner(req, fl) || !overlap(req, fl)) return false;
  return req->type == F_WRLCK || fl->type == F_WRLCK;
}

// Ownership here is the open file, not the process, so descriptors that share one open file do not
// conflict. A LOCK_SHARE type on either side rules out a conflict too.
bool flock_lock_conflict(file_lock *req, file_lock *fl) {
  if (req->filp == fl->filp) return false;
  if ((req->type & LOCK_SHARE) || (fl->type & LOCK_SHARE)) return false;
  return req->type == F_WRLCK || fl->type == F_WRLCK;
}

// --- blocking (blocked_lock held) ------------------------------------------

void block_waiter(file_lock *blocker, file_lock *waiter) {
  // A request can wait behind one lock at a time. Whoever queues it again must first have taken it
  // off the old list, by a wake-up or by delete_block.
  BUG_ON(waiter->blocker);
  waiter->blocker = blocker;
  list_add_tail(&waiter->wait_link, &blocker->waiters);
  // The test is on the blocker, so a wait behind a flock, a lease or an OFD lock is not hashed and
  // ends the chain that the deadlock check can follow.
  if (is_posix(blocker) && !is_ofd(blocker)) hlist_add_head(&waiter->hash, blocked_bucket(waiter));
}

// Works for a waiter that was not hashed too, because locks_init_lock leaves the hash node in a
// state that hlist_del_init accepts. Clearing blocker is what the sleepers test, so it comes after
// the request is off both lists.
void unblock_waiter(file_lock *waiter) {
  hlist_del_init(&waiter->hash);
  list_del_init(&waiter->wait_link);
  waiter->blocker = nullptr;
}

// Empties the whole queue rather than choosing a winner: each woken request applies itself again
// and may end up behind another lock. A lock manager with a notify operation is called instead of
// waking a sleeper.
void wake_waiters(file_lock *fl) {
  // Tested without blocked_lock because waiters are added under the context lock, which the
  // callers here already hold. A waiter that leaves at the same moment just makes the loop below
  // find less.
  if (list_empty(&fl->waiters)) return;
  spin_lock_guard g(&blocked_lock);
  while (!list_empty(&fl->waiters)) {
    file_lock *w = list_first_entry(&fl->waiters, file_lock, wait_link);
    unblock_waiter(w);
    if (w->lmops && w->lmops->notify) w->lmops->notify(w);
    else wake_up(&w->fl_wait);
  }
}

// The lock an owner's waiting request waits for, or none.
file_lock *what_owner_is_waiting_for(file_lock *block_fl) {
  hlist_node *n;
  for (n = blocked_bucket(block_fl)->first; n; n = n->next) {
    file_lock *fl = hlist_entry(n, file_lock, hash);
    if (same_posix_owner(fl, block_fl)) return fl->blocker;
  }
  return nullptr;
}

// Follows the chain from the blocking lock's owner to the lock that owner waits for, and so on,
// and reports a deadlock when it comes back to the caller. Example: A holds X and waits for Y,
// held by B. When B asks for X, the blocker is A's lock on X; A waits for Y, whose owner is B, so
// the answer is true. Runs under blocked_lock, together with the queuing that follows it.
bool posix_locks_deadlock(file_lock *caller, file_lock *block_fl) {
  // An OFD lock belongs to an open file that several tasks may share, so a waiting owner does not
  // mean that nobody can release the lock.
  if (is_ofd(caller)) return false;
  int i = 0;
  while ((block_fl = what_owner_is_waiting_for(block_fl))) {
    // Bounds the walk, which could otherwise circle in a loop that does not include the caller.
    // Eleven blockers are compared; a twelfth ends the search with "no deadlock", so a longer
    // cycle goes unreported.
    if (i++ > MAX_DEADLK_ITERATIONS) return false;
    if (same_posix_owner(caller, block_fl)) return true;
  }
  return false;
}

// --- linking granted locks (context lock held) ------------------------------

void link_lock(file_lock *fl, list_head *before) {
  fl->pid_rec = get_pid(task_pid(current->group_leader));
  list_add_tail(&fl->list, before);
}

void unlink_lock(file_lock *fl) {
  list_del_init(&fl->list);
  if (fl->pid_rec) {
    put_pid(fl->pid_rec);
    fl->pid_rec = nullptr;
  }
  // The lock no longer blocks anybody, so its waiters must try again. This also empties the
  // waiters list, which locks_free_lock insists on.
  wake_waiters(fl);
}

// Takes the lock off the inode but leaves the freeing to dispose_list, after the spin lock is
// released. The list link is reused for the dispose list, so a walk that goes on must have read
// the next entry beforehand.
void delete_lock(file_lock *fl, list_head *dispose) {
  unlink_lock(fl);
  list_add(&fl->list, dispose);
}

void dispose_list(list_head *dispose) {
  while (!list_empty(dispose)) {
    file_lock *fl = list_first_entry(dispose, file_lock, list);
    list_del_init(&fl->list);
    locks_free_lock(fl);
  }
}

// Applies a lock, an unlock or an access probe in one pass under the context lock. It first looks
// for a conflict with other owners, then walks the owner's own locks to merge, replace, trim or
// split them. The request itself may be widened by a merge, so its range afterwards can be larger
// than what was asked for. Returns 0, LOCK_DEFERRED when queued, or a negative error.
int posix_lock_apply(inode *ino, file_lock *request, file_lock *conflock) {
  file_lock_ctx *ctx = locks_inode_context(ino, request->type);
  if (!ctx) return request->type == F_UNLCK ? 0 : -ENOMEM;
  file_lock *new_fl = nullptr, *new_fl2 = nullptr;
  // One spare record may be needed for the new lock and another to split an old one. A probe
  // records nothing and an unlock of the whole range cannot leave a remainder, so both go without;
  // clearing an owner's locks at close thus needs no memory. A failed allocation is noticed later,
  // and only if the spare is really needed.
  if (!(request->flags & FLK_ACCESS) &&
      (request->type != F_UNLCK || request->start != 0 || request->end != OFFSET_MAX)) {
    new_fl = locks_alloc_lock();
    new_fl2 = locks_alloc_lock();
  }
  LIST_HEAD(dispose);
  int error = 0;
  file_lock *fl, *tmp, *left = nullptr, *right = nullptr;
  bool added = false;
  spin_lock(&ctx->lock);
  if (request->type != F_UNLCK) {
    list_for_each_entry(fl, &ctx->posix, list) {
      if (!posix_lock_conflict(request, fl)) continue;
      if (conflock) locks_copy_conflock(conflock, fl);
      error = -EAGAIN;
      if (!(request->flags & FLK_SLEEP)) goto out;
      error = -EDEADLK;
      // The check and the queuing share one hold of blocked_lock. If it were dropped between them,
      // two owners could each pass the check and then wait for each other.
      spin_lock(&blocked_lock);
      if (!posix_locks_deadlock(request, fl)) {
        error = LOCK_DEFERRED;
        block_waiter(fl, request);
      }
      spin_unlock(&blocked_lock);
      goto out;
    }
  }
  // A probe ends here with 0 once no conflict was found; the list must stay as it is.
  if (request->flags & FLK_ACCESS) goto out;

  // Finds where this owner's run of locks begins. If there is none, fl ends up at the list head
  // and the new lock is appended.
  list_for_each_entry(fl, &ctx->posix, list)
    if (same_posix_owner(request, fl)) break;
  // Reads the next entry before the body runs, since the body may move fl to the dispose list. The
  // owner's locks are contiguous and sorted by start, so the walk stops at the first foreign lock.
  for (; &fl->list != &ctx->posix && (tmp = list_next_entry(fl, list), true); fl = tmp) {
    if (!same_posix_owner(request, fl)) break;
    if (request->type == fl->type) {
      // Adjacent or overlapping ranges of one type merge (start - 1 so
      // that an end at the maximum offset cannot overflow).
      if (fl->end < request->start - 1) continue;
      if (fl->start - 1 > request->end) break;
      // Grows both the existing lock and the request to their union. With a lock on 0-9 and a
      // request for 10-19 of the same type, both become 0-19.
      if (fl->start > request->start) fl->start = request->start;
      else request->start = fl->start;
      if (fl->end < request->end) fl->end = request->end;
      else request->end = fl->end;
      // The first lock merged with becomes the result and takes the place of the request. Later
      // ones that touch it are already covered by the widened range and are dropped.
      if (added) {
        delete_lock(fl, &dispose);
        continue;
      }
      request = fl;
      added = true;
    } else {
      if (fl->end < request->start) continue;
      if (fl->start > request->end) break;
      // An unlock has nothing to insert, so finding any overlap counts as done. This also keeps it
      // out of the replacement below and of the "nothing found" case after the loop.
      if (request->type == F_UNLCK) added = true;
      // Remembers a lock that sticks out before the request, or after it, for trimming once the
      // walk is over. A lock that does both is stored in left and right alike and has to be split.
      if (fl->start < request->start) left = fl;
      if (fl->end > request->end) {
        right = fl;
        break;
      }
      if (fl->start >= request->start) {
        // Wholly inside the request: replaced by it, or dropped.
        if (added) {
          delete_lock(fl, &dispose);
          continue;
        }
        error = -ENOLCK;
        // Nothing on the list has been changed while added is still false, so giving up here
        // leaves the owner's locks as they were.
        if (!new_fl) goto out;
        locks_copy_lock(new_fl, request);
        request = new_fl;
        new_fl = nullptr;
        // The replacement is linked in front of the old lock before that one goes, which keeps the
        // sorted order. Waiters of the old lock are woken, so a change from write to read lets
        // waiting readers in.
        link_lock(request, &fl->list);
        delete_lock(fl, &dispose);
        added = true;
        error = 0;
      }
    }
  }
  error = -ENOLCK;
  // Splitting needs the second spare. When one lock covers both sides of the request, it is the
  // only one of the owner's that overlaps, so no change has been made yet and failing is still
  // clean.
  if (right && left == right && !new_fl2) goto out;
  error = 0;
  if (!added) {
    if (request->type == F_UNLCK) {
      if (request->flags & FLK_EXISTS) error = -ENOENT;
      goto out;
    }
    error = -ENOLCK;
    if (!new_fl) goto out;
    error = 0;
    locks_copy_lock(new_fl, request);
    // The walk stopped at the first entry that belongs behind the request, possibly the list head,
    // so inserting in front of it keeps the order. Setting fl to the new lock makes a split-off
    // left part land before it.
    link_lock(new_fl, &fl->list);
    fl = new_fl;
    new_fl = nullptr;
  }
  if (right) {
    // Splits one lock in two. Unlocking 40-59 inside 0-99 copies the old record into the spare and
    // links it first; the old record then shrinks to 60-99 and the copy to 0-39.
    if (left == right) {
      left = new_fl2;
      new_fl2 = nullptr;
      locks_copy_lock(left, right);
      link_lock(left, &fl->list);
    }
    // Cannot overflow, because right was set only for a lock that ends beyond the request. Waiters
    // are woken since the range they collided with may now be free.
    right->start = request->end + 1;
    wake_waiters(right);
  }
  if (left) {
    left->end = request->start - 1;
    wake_waiters(left);
  }
out:
  spin_unlock(&ctx->lock);
  if (new_fl) locks_free_lock(new_fl);
  if (new_fl2) locks_free_lock(new_fl2);
  dispose_list(&dispose);
  return error;
}

// Applies a whole-file lock for one open file, which holds at most one at a time. Asking again for
// the type already held succeeds without any change.
int flock_lock_apply(inode *ino, file_lock *request) {
  file_lock_ctx *ctx = locks_inode_context(ino, request->type);
  if (!ctx) {
    if (request->type != F_UNLCK) return -ENOMEM;
    return (request->flags & FLK_EXISTS) ? -ENOENT : 0;
  }
  file_lock *new_fl = nullptr;
  if (!(request->flags & FLK_ACCESS) && request->type != F_UNLCK) {
    new_fl = locks_alloc_lock();
    if (!new_fl) return -ENOMEM;
  }
  LIST_HEAD(dispose);
  int error = 0;
  spin_lock(&ctx->lock);
  if (!(request->flags & FLK_ACCESS)) {
    bool found = false;
    file_lock *fl;
    list_for_each_entry(fl, &ctx->flocks, list) {
      if (request->filp != fl->filp) continue;
      if (request->type == fl->type) goto out;
      found = true;
      // A conversion drops the old lock before it checks for conflicts. If the new type is then
      // refused or has to wait, the file holds no lock in the meantime and another opener may get
      // in first.
      delete_lock(fl, &dispose);
      break;
    }
    if (request->type == F_UNLCK) {
      if ((request->flags & FLK_EXISTS) && !found) error = -ENOENT;
      goto out;
    }
  }
  {
    file_lock *fl;
    list_for_each_entry(fl, &ctx->flocks, list) {
      if (!flock_lock_conflict(request, fl)) continue;
      error = -EAGAIN;
      if (!(request->flags & FLK_SLEEP)) goto out;
      error = LOCK_DEFERRED;
      spin_lock(&blocked_lock);
      block_waiter(fl, request);
      spin_unlock(&blocked_lock);
      goto out;
    }
  }
  if (request->flags & FLK_ACCESS) goto out;
  // The list gets its own copy, so the request stays with the caller, who frees it or has it on
  // the stack.
  locks_copy_lock(new_fl, request);
  link_lock(new_fl, &ctx->flocks);
  new_fl = nullptr;
out:
  spin_unlock(&ctx->lock);
  if (new_fl) locks_free_lock(new_fl);
  dispose_list(&dispose);
  return error;
}

// Takes a request out of the queue after a signal or timeout. Holding blocked_lock also waits out
// a wake_waiters that is still using the request, which the caller is about to free or reuse.
void delete_block(file_lock *waiter) {
  spin_lock_guard g(&blocked_lock);
  if (waiter->blocker) unblock_waiter(waiter);
}

// Applies the request until the answer is something other than LOCK_DEFERRED. Being woken grants
// nothing: another owner may have taken the range first, and then the request queues again. A
// signal ends the wait with the error of the wait call.
int locks_set_and_wait(file *f, unsigned int cmd, file_lock *fl) {
  for (;;) {
    int error = vfs_lock_file(f, cmd, fl, nullptr);
    if (error != LOCK_DEFERRED) return error;
    error = wait_event_interruptible(fl->fl_wait, !__atomic_load_n(&fl->blocker, __ATOMIC_ACQUIRE));
    if (error) {
      delete_block(fl);
      return error;
    }
  }
}

// --- user records -------------------------------------------------------------

struct user_flock {
  s16 l_type, l_whence;
  s32 l_start, l_len, l_sysid, l_pid;
  s32 pad[4];
};
static_assert(sizeof(user_flock) == 36);

struct user_flock64 {
  s16 l_type, l_whence;
  // Puts the 64-bit offsets at byte 8, so the layout is the same whether or not the compiler would
  // align them there by itself.
  s32 pad0;
  s64 l_start, l_len;
  s32 l_pid, pad1;
};
static_assert(sizeof(user_flock64) == 32);

// Turns a user record into an inclusive byte range, counted from the start, the file position or
// the file size. A start of 100 with length 50 gives 100-149, length -10 gives 90-99, and length 0
// runs to the maximum offset. The owner is the task's files table; callers replace it for OFD
// commands.
int posix_from_user64(file *f, file_lock *fl, const user_flock64 *l) {
  loff_t base;
  switch (l->l_whence) {
    case 0: base = 0; break;
    case 1: base = f->f_pos; break;
    case 2: base = file_inode(f)->i_size; break;
    default: return -EINVAL;
  }
  // Tests by subtraction, so that the sum itself is computed only when it fits. A negative l_start
  // passes and is caught below if it leads to before the start of the file.
  if (l->l_start > OFFSET_MAX - base) return -EOVERFLOW;
  fl->start = base + l->l_start;
  if (fl->start < 0) return -EINVAL;
  if (l->l_len > 0) {
    if (l->l_len - 1 > OFFSET_MAX - fl->start) return -EOVERFLOW;
    fl->end = fl->start + l->l_len - 1;
  } else if (l->l_len < 0) {
    if (fl->start + l->l_len < 0) return -EINVAL;
    fl->end = fl->start - 1;
    fl->start += l->l_len;
  } else {
    fl->end = OFFSET_MAX;
  }
  fl->owner = current->files;
  fl->pid = (u32)task_tgid_vnr(current);
  fl->filp = f;
  fl->flags = FLK_POSIX;
  fl->ops = nullptr;
  fl->lmops = nullptr;
  if (l->l_type != F_RDLCK && l->l_type != F_WRLCK && l->l_type != F_UNLCK) return -EINVAL;
  fl->type = (unsigned char)l->l_type;
  return 0;
}

user_flock64 widen(const user_flock &l) {
  user_flock64 w = {};
  w.l_type = l.l_type;
  w.l_whence = l.l_whence;
  w.l_start = l.l_start;
  w.l_len = l.l_len;
  w.l_pid = l.l_pid;
  return w;
}

// A read lock needs a file open for reading and a write lock one open for writing; an unlock needs
// neither.
int check_open_mode(file *f, int type) {
  if (type == F_RDLCK && !(f->f_mode & FMODE_READ)) return -EBADF;
  if (type == F_WRLCK && !(f->f_mode & FMODE_WRITE)) return -EBADF;
  return 0;
}

// The conflicting lock (or F_UNLCK) of a query into l: 0 or an error.
long lock_get_common(file *f, unsigned int cmd, user_flock64 *l, bool narrow) {
  if (l->l_type != F_RDLCK && l->l_type != F_WRLCK) return -EINVAL;
  file_lock fl;
  locks_init_lock(&fl);
  long error = posix_from_user64(f, &fl, l);
  if (error) return error;
  if (cmd == F_OFD_GETLK) {
    // OFD commands require the pid field to be 0 on input. In the answer an OFD lock shows -1, as
    // it belongs to an open file and not to a process.
    if (l->l_pid) return -EINVAL;
    fl.flags |= FLK_OFD;
    fl.owner = f;
  }
  error = vfs_test_lock(f, &fl);
  if (!error) {
    l->l_type = fl.type;
    if (fl.type != F_UNLCK) {
      l->l_pid = is_ofd(&fl) ? -1 : (s32)fl.pid;
      if (narrow && (fl.start > 0x7fffffffll || (fl.end != OFFSET_MAX && fl.end > 0x7fffffffll))) error = -EOVERFLOW;
      l->l_start = fl.start;
      // Undoes the conversion of posix_from_user64: 100-149 gives length 50, and an end at the
      // maximum offset is written as 0.
      l->l_len = fl.end == OFFSET_MAX ? 0 : fl.end - fl.start + 1;
      l->l_whence = 0;
    }
  }
  // The answer may carry an owner reference that locks_copy_conflock took through the lock
  // manager; this returns it.
  locks_release_private(&fl);
  return error;
}

// Shared by both record sizes; set and setw are the plain and the waiting command of the size in
// use. An OFD command is mapped to one of them, so the sleep test and the file system's lock
// operation see the ordinary command.
long lock_set_common(unsigned int fd, file *f, unsigned int cmd, user_flock64 *l, unsigned int set, unsigned int setw) {
  file_lock *fl = locks_alloc_lock();
  if (!fl) return -ENOLCK;
  inode *ino = file_inode(f);
  long error = posix_from_user64(f, fl, l);
  if (!error) error = check_open_mode(f, fl->type);
  if (!error && (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW)) {
    if (l->l_pid) {
      error = -EINVAL;
    } else {
      fl->flags |= FLK_OFD;
      fl->owner = f;
      cmd = cmd == F_OFD_SETLKW ? setw : set;
    }
  }
  if (!error) {
    if (cmd == setw) fl->flags |= FLK_SLEEP;
    error = locks_set_and_wait(f, cmd, fl);
    // A close that raced with the request: give the lock up again.
    if (!error && fl->type != F_UNLCK) {
      fd_handle h = fd_lookup_raw(fd);
      file *now = fd_handle_file(h);
      fd_handle_put(h);
      if (now != f) {
        fl->type = F_UNLCK;
        if (vfs_lock_file(f, set, fl, nullptr)) WARN_ONCE(true, "fs/locks: unlock after a close race failed\n");
        error = -EBADF;
      }
    }
  }
  (void)ino;
  locks_free_lock(fl);
  return error;
}

// --- leases ----------------------------------------------------------------------

bool lease_default_break(file_lock *fl) {
  kill_fasync(&fl->fasync, SIGIO_, POLL_MSG_);
  return false;
}

// The caller made the SIGIO entry (priv) for the descriptor that set the
// lease; it keeps it when the file already had one here.
void lease_default_setup(file_lock *fl, void **priv) {
  fasync_struct *fa = (fasync_struct *)*priv;
  // Clearing priv passes the entry to the lease's list; otherwise fcntl_lease_set still owns it
  // and frees it.
  if (!fasync_insert_entry(fa->fa_fd, fl->filp, &fl->fasync, fa)) *priv = nullptr;
  if (!fl->filp->f_owner.pid) __f_setown(fl->filp, task_pid(current), PIDTYPE_PID, 0);
}

constinit const lock_manager_ops lease_default_ops = {
    .break_ = lease_default_break,
    .change = lease_modify,
    .setup = lease_default_setup,
};

// Builds a lease or, with a null file, the probe that __break_lease compares with existing leases.
// Errors come back as an encoded pointer, not as null.
file_lock *lease_new(file *f, int type) {
  if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK) return (file_lock *)ERR_PTR(-EINVAL);
  file_lock *fl = locks_alloc_lock();
  if (!fl) return (file_lock *)ERR_PTR(-ENOMEM);
  fl->owner = f;
  fl->pid = (u32)task_tgid_vnr(current);
  fl->filp = f;
  fl->flags = FLK_LEASE;
  fl->type = (unsigned char)type;
  fl->start = 0;
  fl->end = OFFSET_MAX;
  fl->lmops = &lease_default_ops;
  return fl;
}

// The signed difference keeps working when jiffies wraps: with a deadline 10 ticks before the wrap
// and jiffies at 5, the difference is 15 and the deadline has passed.
bool time_passed(unsigned long t) { return (long)(jiffies - t) >= 0; }

// Carries out breaks whose time is up, on behalf of a holder that did not react. A deadline of 0
// means none is set. The safe form of the walk is needed because an expired lease moves to the
// dispose list.
void lease_expire(file_lock_ctx *ctx, list_head *dispose) {
  file_lock *fl, *tmp;
  list_for_each_entry_safe(fl, tmp, &ctx->leases, list) {
    if (fl->downgrade_time && time_passed(fl->downgrade_time)) lease_modify(fl, F_RDLCK, dispose);
    if (fl->break_time && time_passed(fl->break_time)) lease_modify(fl, F_UNLCK, dispose);
  }
}

// Layouts conflict only with breakers for layouts, and a delegation breaker leaves ordinary leases
// alone. Beyond that, two readers get along and any writer conflicts.
bool lease_conflict(file_lock *lease, file_lock *breaker) {
  if (!!(lease->flags & FLK_LAYOUT) != !!(breaker->flags & FLK_LAYOUT)) return false;
  if ((breaker->flags & FLK_DELEG) && (lease->flags & FLK_LEASE)) return false;
  return breaker->type == F_WRLCK || lease->type == F_WRLCK;
}

bool lease_any_conflict(file_lock_ctx *ctx, file_lock *breaker) {
  file_lock *fl;
  list_for_each_entry(fl, &ctx->leases, list)
    if (lease_conflict(fl, breaker)) return true;
  return false;
}

// A read lease is refused while somebody has the file open for writing, a write lease while
// anybody else uses it at all.
int lease_open_conflict(file *f, long type) {
  if (type == F_RDLCK) return __atomic_load_n(&file_inode(f)->i_writecount, __ATOMIC_RELAXED) > 0 ? -EAGAIN : 0;
  if (type == F_WRLCK) {
    // Other users are other holders of the dentry; the pin of a name on an
    // in-memory tree is not one.
    dentry *d = f->f_path.dentry;
    // Such a tree keeps one extra reference on each hashed name. The limit is then 2 instead of 1,
    // or the file's own dentry would look shared.
    int pin = (d->d_sb->s_iflags & SB_I_PINNED_DENTRIES) && !d_unhashed(d) ? 1 : 0;
    return (d->d_lockref.count > 1 + pin || __atomic_load_n(&file_inode(f)->i_count, __ATOMIC_RELAXED) > 1)
               ? -EAGAIN
               : 0;
  }
  return 0;
}

// Adds a lease or changes the one this file already has. On return a null *flp means the list took
// the record over; otherwise the caller still owns it, also after a successful change of an
// existing lease.
int generic_add_lease(file *f, long type, file_lock **flp, void **priv) {
  inode *ino = file_inode(f);
  file_lock *lease = *flp;
  file_lock_ctx *ctx = locks_inode_context(ino, (int)type);
  if (!ctx) return -ENOMEM;
  if (lease->flags & FLK_DELEG) return -EINVAL;  // no in-kernel file servers here
  LIST_HEAD(dispose);
  int error;
  file_lock *fl, *my = nullptr;
  spin_lock(&ctx->lock);
  lease_expire(ctx, &dispose);
  error = lease_open_conflict(f, type);
  if (error) goto out;
  error = -EAGAIN;
  list_for_each_entry(fl, &ctx->leases, list) {
    if (fl->filp == f && fl->owner == lease->owner) {
      my = fl;
      continue;
    }
    // A write lease tolerates no other holder. A read lease can join others, unless one of them is
    // being broken for a writer, who would then have yet another lease to wait for.
    if (type == F_WRLCK) goto out;
    if (fl->flags & FLK_UNLOCK_PENDING) goto out;
  }
  if (my) {
    error = my->lmops->change(my, (int)type, &dispose);
    if (!error) my->lmops->setup(my, priv);
    goto out;
  }
  error = -EINVAL;
  // Comes after the change of an existing lease, so turning leases off stops new ones but not
  // changes to those already held.
  if (!leases_enable) goto out;
  link_lock(lease, &ctx->leases);
  // Checked a second time with the lease on the list, to catch an open that slipped in between the
  // first check and the linking.
  error = lease_open_conflict(f, type);
  if (error) {
    unlink_lock(lease);
    goto out;
  }
  if (lease->lmops->setup) lease->lmops->setup(lease, priv);
  *flp = nullptr;
out:
  spin_unlock(&ctx->lock);
  dispose_list(&dispose);
  return error;
}

// Matches both the file and the owner, and returns -EAGAIN if there is no such lease. The change
// operation does the removal, so waiting openers are woken on the way.
int generic_delete_lease(file *f, void *owner) {
  file_lock_ctx *ctx = inode_ctx(file_inode(f));
  if (!ctx) return -EAGAIN;
  LIST_HEAD(dispose);
  int error = -EAGAIN;
  spin_lock(&ctx->lock);
  file_lock *fl;
  list_for_each_entry(fl, &ctx->leases, list) {
    if (fl->filp == f && fl->owner == owner) {
      error = fl->lmops->change(fl, F_UNLCK, &dispose);
      break;
    }
  }
  spin_unlock(&ctx->lock);
  dispose_list(&dispose);
  return error;
}

// Prints one lock as a line of text; the context lock must be held, as the pid record may go away
// with the lock.
void lock_line_show(seq_file *m, file_lock *fl, long long n) {
  inode *ino = fl->filp ? file_inode(fl->filp) : nullptr;
  seq_printf(m, "%lld:%s ", n, "");
  if (is_posix(fl)) {
    seq_puts(m, (fl->flags & FLK_ACCESS) ? "ACCESS" : is_ofd(fl) ? "OFDLCK" : "POSIX ");
    seq_printf(m, " %s ", !ino ? "*NOINODE*" : is_mandatory(ino) ? "MANDATORY" : "ADVISORY ");
  } else if (is_flock(fl)) {
    seq_puts(m, (fl->type & LOCK_SHARE) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
  } else if (is_lease(fl)) {
    seq_puts(m, (fl->flags & FLK_DELEG) ? "DELEG  " : "LEASE  ");
    seq_puts(m, is_breaking(fl) ? "BREAKING  " : fl->filp ? "ACTIVE    " : "BREAKER   ");
  } else {
    seq_puts(m, "UNKNOWN UNKNOWN  ");
  }
  const char *access;
  if (fl->type & LOCK_SHARE) {
    bool r = fl->type & LOCK_SHARE_READ, w = fl->type & LOCK_SHARE_WRITE;
    access = r ? (w ? "RW   " : "READ ") : (w ? "WRITE" : "NONE ");
  } else if (is_breaking(fl)) {
    access = fl->type == F_UNLCK ? "UNLCK" : "READ ";
  } else {
    access = fl->type == F_WRLCK ? "WRITE" : "READ ";
  }
  seq_printf(m, "%s ", access);
  // The recorded pid is translated for the reader's pid namespace. A record that was not linked
  // has none, and its plain number is printed.
  int pid = fl->pid_rec ? pid_vnr(fl->pid_rec) : (int)fl->pid;
  if (ino) {
    seq_printf(m, "%d %02x:%02x:%ld ", pid, MAJOR(ino->i_sb->s_dev), MINOR(ino->i_sb->s_dev), (long)ino->i_ino);
  } else {
    seq_printf(m, "%d <none>:0 ", pid);
  }
  if (is_posix(fl)) {
    if (fl->end == OFFSET_MAX) seq_printf(m, "%lld EOF\n", (long long)fl->start);
    else seq_printf(m, "%lld %lld\n", (long long)fl->start, (long long)fl->end);
  } else {
    seq_puts(m, "0 EOF\n");
  }
}

}  // namespace

// --- the library -------------------------------------------------------------------

void __init filelock_setup() {
  flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, SLAB_PANIC, nullptr);
  filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
  for (hlist_head &h : blocked_hash) INIT_HLIST_HEAD(&h);
}

// Every record needs this, including those on the stack: the later list tests and the BUG_ON
// checks in locks_free_lock rely on self-linked heads and an unhashed node.
void locks_init_lock(file_lock *fl) {
  memset(fl, 0, sizeof(*fl));
  INIT_LIST_HEAD(&fl->list);
  INIT_HLIST_NODE(&fl->hash);
  INIT_LIST_HEAD(&fl->waiters);
  INIT_LIST_HEAD(&fl->wait_link);
  __init_waitqueue_head(&fl->fl_wait, "&fl->fl_wait", nullptr);
}

file_lock *locks_alloc_lock() {
  file_lock *fl = (file_lock *)kmem_cache_alloc(filelock_cache, GFP_KERNEL);
  if (fl) locks_init_lock(fl);
  return fl;
}

// Gives back what the file system and the lock manager attached to the record. The pointers are
// cleared, so a second call does nothing.
void locks_release_private(file_lock *fl) {
  if (fl->ops) {
    if (fl->ops->release) fl->ops->release(fl);
    fl->ops = nullptr;
  }
  if (fl->lmops) {
    if (fl->lmops->owner_put) fl->lmops->owner_put(fl->owner);
    fl->owner = nullptr;
    fl->lmops = nullptr;
  }
}

void locks_free_lock(file_lock *fl) {
  // A record that is still linked, hashed or waited on would leave dangling pointers behind, so
  // these stop the system rather than free it.
  BUG_ON(waitqueue_active(&fl->fl_wait));
  BUG_ON(!list_empty(&fl->list));
  BUG_ON(!list_empty(&fl->waiters));
  BUG_ON(!hlist_unhashed(&fl->hash));
  locks_release_private(fl);
  kmem_cache_free(filelock_cache, fl);
}

// Copies what describes a lock, but not its links, waiters or file, so the result can be handed to
// a caller after the context lock is gone. It takes an owner reference where the lock manager
// counts them; locks_release_private returns it.
void locks_copy_conflock(file_lock *dst, file_lock *src) {
  dst->owner = src->owner;
  dst->pid = src->pid;
  dst->flags = src->flags;
  dst->type = src->type;
  dst->start = src->start;
  dst->end = src->end;
  dst->lmops = src->lmops;
  dst->filp = nullptr;
  dst->ops = nullptr;
  if (src->lmops && src->lmops->owner_get) src->lmops->owner_get(src->owner);
}

void locks_copy_lock(file_lock *dst, file_lock *src) {
  if (dst->ops) WARN_ONCE(true, "fs/locks: copy into a lock with file-system operations\n");
  locks_copy_conflock(dst, src);
  dst->filp = src->filp;
  dst->ops = src->ops;
  if (src->ops && src->ops->copy) src->ops->copy(dst, src);
}

// Overwrites the request with the first conflicting lock, or sets its type to F_UNLCK if there is
// none. The pid is translated under the context lock, because unlink_lock drops the pid record
// under it.
void posix_test_lock(file *f, file_lock *fl) {
  file_lock_ctx *ctx = inode_ctx(file_inode(f));
  if (ctx && !list_empty(&ctx->posix)) {
    spin_lock_guard g(&ctx->lock);
    file_lock *cfl;
    list_for_each_entry(cfl, &ctx->posix, list) {
      if (!posix_lock_conflict(fl, cfl)) continue;
      locks_copy_conflock(fl, cfl);
      if (cfl->pid_rec) fl->pid = (u32)pid_vnr(cfl->pid_rec);
      return;
    }
  }
  fl->type = F_UNLCK;
}

int vfs_test_lock(file *f, file_lock *fl) {
  if (f->f_op->lock) return f->f_op->lock(f, (int)F_GETLK, fl);
  posix_test_lock(f, fl);
  return 0;
}

int posix_lock_file(file *f, file_lock *fl, file_lock *conflock) {
  return posix_lock_apply(file_inode(f), fl, conflock);
}

// A file system with its own lock operation handles the request entirely and is not given
// conflock, so a caller cannot count on it being filled in then.
int vfs_lock_file(file *f, unsigned int cmd, file_lock *fl, file_lock *conflock) {
  if (f->f_op->lock) return f->f_op->lock(f, (int)cmd, fl);
  return posix_lock_file(f, fl, conflock);
}

int vfs_cancel_lock(file *f, file_lock *fl) {
  if (f->f_op->lock) return f->f_op->lock(f, (int)F_CANCELLK, fl);
  return 0;
}

// Returns -ENOENT when the request was no longer queued, meaning a wake-up came first.
int posix_unblock_lock(file_lock *waiter) {
  spin_lock_guard g(&blocked_lock);
  if (!waiter->blocker) return -ENOENT;
  unblock_waiter(waiter);
  return 0;
}

// The same wait loop as locks_set_and_wait, but it applies the request directly and takes both
// POSIX and flock requests. It does not consult the file's operations, so a file system may call
// it from its own.
int locks_lock_inode_wait(inode *ino, file_lock *fl) {
  for (;;) {
    int error;
    if (is_posix(fl)) error = posix_lock_apply(ino, fl, nullptr);
    else if (is_flock(fl)) error = flock_lock_apply(ino, fl);
    else BUG();
    if (error != LOCK_DEFERRED) return error;
    error = wait_event_interruptible(fl->fl_wait, !__atomic_load_n(&fl->blocker, __ATOMIC_ACQUIRE));
    if (error) {
      delete_block(fl);
      return error;
    }
  }
}

// --- fcntl ---------------------------------------------------------------------------

long fcntl_lock_get(file *f, unsigned int cmd, u32 user_rec) {
  user_flock l;
  if (copy_from_user(&l, user_rec, sizeof l)) return -EFAULT;
  user_flock64 w = widen(l);
  long error = lock_get_common(f, cmd, &w, true);
  if (error) return error;
  // Writes the answer into the record read from the user, so the fields that widen does not carry
  // over go back unchanged.
  l.l_type = w.l_type;
  l.l_whence = w.l_whence;
  l.l_start = (s32)w.l_start;
  l.l_len = (s32)w.l_len;
  l.l_pid = w.l_pid;
  return copy_to_user(user_rec, &l, sizeof l) ? -EFAULT : 0;
}

long fcntl_lock_get64(file *f, unsigned int cmd, u32 user_rec) {
  user_flock64 l;
  if (copy_from_user(&l, user_rec, sizeof l)) return -EFAULT;
  long error = lock_get_common(f, cmd, &l, false);
  if (error) return error;
  return copy_to_user(user_rec, &l, sizeof l) ? -EFAULT : 0;
}

long fcntl_lock_set(unsigned int fd, file *f, unsigned int cmd, u32 user_rec) {
  user_flock l;
  if (copy_from_user(&l, user_rec, sizeof l)) return -EFAULT;
  user_flock64 w = widen(l);
  return lock_set_common(fd, f, cmd, &w, F_SETLK, F_SETLKW);
}

long fcntl_lock_set64(unsigned int fd, file *f, unsigned int cmd, u32 user_rec) {
  user_flock64 l;
  if (copy_from_user(&l, user_rec, sizeof l)) return -EFAULT;
  return lock_set_common(fd, f, cmd, &l, F_SETLK64, F_SETLKW64);
}

extern "C" long sys_flock(unsigned int fd, unsigned int operation) {
  file *f = fget(fd);
  if (!f) return -EBADF;
  bool can_sleep = !(operation & LOCK_NB);
  operation &= ~LOCK_NB;
  long error = -EBADF;
  file_lock *fl = nullptr;
  int type;
  // Any open mode will do for flock, but a file open for neither reading nor writing can only
  // unlock or use the LOCK_SHARE form.
  if (operation != LOCK_UN && !(operation & LOCK_SHARE) && !(f->f_mode & (FMODE_READ | FMODE_WRITE))) goto out;
  error = -EINVAL;
  if (operation & LOCK_SHARE) {
    if (operation & ~(LOCK_SHARE | LOCK_SHARE_READ | LOCK_SHARE_WRITE)) goto out;
    type = (int)operation;
  } else if (operation == LOCK_SH) {
    type = F_RDLCK;
  } else if (operation == LOCK_EX) {
    type = F_WRLCK;
  } else if (operation == LOCK_UN) {
    type = F_UNLCK;
  } else {
    goto out;
  }
  error = -ENOMEM;
  fl = locks_alloc_lock();
  if (!fl) goto out;
  fl->owner = f;
  fl->filp = f;
  fl->pid = (u32)task_tgid_vnr(current);
  fl->flags = FLK_FLOCK | (can_sleep ? FLK_SLEEP : 0);
  fl->type = (unsigned char)type;
  fl->start = 0;
  fl->end = OFFSET_MAX;
  if (f->f_op->flock) error = f->f_op->flock(f, can_sleep ? (int)F_SETLKW : (int)F_SETLK, fl);
  else error = locks_lock_inode_wait(file_inode(f), fl);
  locks_free_lock(fl);
out:
  fput(f);
  return error;
}

// Drops all POSIX locks of one owner by unlocking the whole range. The owner is compared as a bare
// pointer, which lets locks_file_release pass the file itself to clear its OFD locks.
void locks_remove_posix(file *f, files_table *owner) {
  file_lock_ctx *ctx = inode_ctx(file_inode(f));
  if (!ctx || list_empty(&ctx->posix)) return;
  file_lock fl;
  locks_init_lock(&fl);
  fl.type = F_UNLCK;
  fl.flags = FLK_POSIX | FLK_CLOSE;
  fl.start = 0;
  fl.end = OFFSET_MAX;
  fl.owner = owner;
  fl.pid = (u32)task_tgid_vnr(current);
  fl.filp = f;
  (void)vfs_lock_file(f, F_SETLK, &fl, nullptr);
  if (fl.ops && fl.ops->release) fl.ops->release(&fl);
}

// Clears whatever this open file still holds: its OFD locks, its flock and its leases. Ordinary
// POSIX locks belong to a files table and are not touched here.
void locks_file_release(file *f) {
  inode *ino = file_inode(f);
  file_lock_ctx *ctx = inode_ctx(ino);
  if (!ctx) return;
  locks_remove_posix(f, (files_table *)(void *)f);
  if (!list_empty(&ctx->flocks)) {
    file_lock fl;
    locks_init_lock(&fl);
    fl.type = F_UNLCK;
    fl.flags = FLK_FLOCK;
    fl.owner = f;
    fl.filp = f;
    fl.pid = (u32)task_tgid_vnr(current);
    fl.start = 0;
    fl.end = OFFSET_MAX;
    if (f->f_op->flock) (void)f->f_op->flock(f, (int)F_SETLKW, &fl);
    else (void)flock_lock_apply(ino, &fl);
  }
  if (!list_empty(&ctx->leases)) {
    LIST_HEAD(dispose);
    spin_lock(&ctx->lock);
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->leases, list)
      if (fl->filp == f) lease_modify(fl, F_UNLCK, &dispose);
    spin_unlock(&ctx->lock);
    dispose_list(&dispose);
  }
}

// Releases the context itself and not the locks on it; a list that still has entries is reported,
// since those would be lost.
void locks_free_inode_context(file_lock_ctx *ctx) {
  if (!ctx) return;
  if (!list_empty(&ctx->flocks)) WARN_ONCE(true, "fs/locks: flock list not empty at inode release\n");
  if (!list_empty(&ctx->posix)) WARN_ONCE(true, "fs/locks: POSIX list not empty at inode release\n");
  if (!list_empty(&ctx->leases)) WARN_ONCE(true, "fs/locks: lease list not empty at inode release\n");
  kmem_cache_free(flctx_cache, ctx);
}

void fd_locks_show(seq_file *m, file *f, files_table *files) {
  file_lock_ctx *ctx = inode_ctx(file_inode(f));
  if (!ctx) return;
  spin_lock_guard g(&ctx->lock);
  long long n = 0;
  list_head *lists[] = {&ctx->flocks, &ctx->posix, &ctx->leases};
  for (list_head *head : lists) {
    file_lock *fl;
    list_for_each_entry(fl, head, list) {
      // An open file can be shared between processes, so the owner is checked too. Locks owned by
      // the file itself (flock, OFD, leases) are shown as well as those of the given files table.
      if (fl->filp != f || (fl->owner != (void *)files && fl->owner != (void *)f)) continue;
      seq_puts(m, "lock:\t");
      lock_line_show(m, fl, ++n);
    }
  }
}

// --- leases ------------------------------------------------------------------------------

int lease_modify(file_lock *fl, int type, list_head *dispose) {
  if (type > F_UNLCK) return -EINVAL;
  fl->type = (unsigned char)type;
  if (type == F_UNLCK) fl->flags &= ~(FLK_UNLOCK_PENDING | FLK_DOWNGRADE_PENDING);
  else if (type == F_RDLCK) fl->flags &= ~FLK_DOWNGRADE_PENDING;
  fl->downgrade_time = 0;
  if (type == F_UNLCK) fl->break_time = 0;
  // Openers wait on the lease record and must look again as soon as its type changes, even if the
  // lease stays.
  wake_waiters(fl);
  if (type == F_UNLCK) {
    file *f = fl->filp;
    // Undoes what the setup did for signals: the file's signal owner is reset and its entry taken
    // off the lease's list before the record goes to dispose.
    f->f_owner.signum = 0;
    __f_setown(f, nullptr, PIDTYPE_PID, 1);
    (void)fasync_helper(0, f, 0, &fl->fasync);
    if (fl->fasync) {
      printk(KERN_ERR "locks_delete_lock: fasync == %p\n", fl->fasync);
      fl->fasync = nullptr;
    }
    delete_lock(fl, dispose);
  }
  return 0;
}

// Requires the file's owner or CAP_LEASE, and a regular file. For F_UNLCK, priv points to the
// lease owner and flp is not used, so it may be null; for the other types priv carries the signal
// entry.
int generic_setlease(file *f, long type, file_lock **flp, void **priv) {
  inode *ino = file_inode(f);
  if (current_fsuid_val() != ino->i_uid && !capable(CAP_LEASE)) return -EACCES;
  if (!S_ISREG(ino->i_mode)) return -EINVAL;
  switch (type) {
    case F_UNLCK: return generic_delete_lease(f, *priv);
    case F_RDLCK:
    case F_WRLCK:
      if (!(*flp)->lmops->break_) {
        WARN_ONCE(true, "fs/locks: a lease without a break operation\n");
        return -ENOLCK;
      }
      return generic_add_lease(f, type, flp, priv);
    default: return -EINVAL;
  }
}

int vfs_setlease(file *f, long type, file_lock **flp, void **priv) {
  if (f->f_op->setlease) return f->f_op->setlease(f, type, flp, priv);
  return generic_setlease(f, type, flp, priv);
}

long fcntl_lease_set(unsigned int fd, file *f, long type) {
  if (type == F_UNLCK) {
    void *owner = f;
    return vfs_setlease(f, F_UNLCK, nullptr, &owner);
  }
  file_lock *fl = lease_new(f, (int)type);
  if (IS_ERR(fl)) return PTR_ERR(fl);
  fasync_struct *fa = fasync_alloc();
  if (!fa) {
    // The signal entry is allocated up front, since the setup that uses it runs under a spin lock.
    locks_free_lock(fl);
    return -ENOMEM;
  }
  fa->fa_fd = (int)fd;
  void *priv = fa;
  long error = vfs_setlease(f, type, &fl, &priv);
  // Both pointers are cleared by whoever took the object over. Changing an existing lease leaves
  // fl set, and a file that already had an entry leaves priv set, so the unused one is freed here.
  if (fl) locks_free_lock(fl);
  if (priv) fasync_free((fasync_struct *)priv);
  return error;
}

long fcntl_lease_get(file *f) {
  file_lock_ctx *ctx = inode_ctx(file_inode(f));
  int type = F_UNLCK;
  if (!ctx || list_empty(&ctx->leases)) return type;
  LIST_HEAD(dispose);
  spin_lock(&ctx->lock);
  lease_expire(ctx, &dispose);
  file_lock *fl;
  list_for_each_entry(fl, &ctx->leases, list) {
    if (fl->filp != f) continue;
    // While a break is pending, the type the holder is expected to go down to is reported, not the
    // one it still has.
    type = (fl->flags & FLK_UNLOCK_PENDING) ? F_UNLCK : (fl->flags & FLK_DOWNGRADE_PENDING) ? F_RDLCK : fl->type;
    break;
  }
  spin_unlock(&ctx->lock);
  dispose_list(&dispose);
  return type;
}

// Called for an open that may conflict with leases. It marks each conflicting lease, tells the
// holder, and then waits until no conflict is left, unless O_NONBLOCK asks for -EAGAIN instead. A
// reader asks for a downgrade, a writer for the lease to go away.
int __break_lease(inode *ino, unsigned int mode, unsigned int kind) {
  bool want_write = (mode & O_ACCMODE) != O_RDONLY;
  file_lock *probe = lease_new(nullptr, want_write ? F_WRLCK : F_RDLCK);
  if (IS_ERR(probe)) return (int)PTR_ERR(probe);
  // Replaces the flags set by lease_new, because lease_conflict compares the kind of breaker with
  // the kind of lease.
  probe->flags = kind;
  file_lock_ctx *ctx = inode_ctx(ino);
  if (!ctx) {
    WARN_ONCE(true, "fs/locks: lease break on an inode without locks\n");
    locks_free_lock(probe);
    return 0;
  }
  LIST_HEAD(dispose);
  int error = 0;
  spin_lock(&ctx->lock);
  lease_expire(ctx, &dispose);
  if (lease_any_conflict(ctx, probe)) {
    unsigned long break_time = 0;
    if (lease_break_time > 0) {
      break_time = jiffies + (unsigned long)lease_break_time * 100;
      // Zero stands for "no deadline" in the lease, so a sum that wraps to exactly 0 is moved on
      // by one tick. The default of 45 gives 4500 ticks from now.
      if (!break_time) break_time = 1;
    }
    file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->leases, list) {
      if (!lease_conflict(fl, probe)) continue;
      if (want_write) {
        // An earlier breaker has already told this holder. Skipping it avoids a second signal and
        // keeps the first deadline from being pushed back.
        if (fl->flags & FLK_UNLOCK_PENDING) continue;
        fl->flags |= FLK_UNLOCK_PENDING;
        fl->break_time = break_time;
      } else {
        if (is_breaking(fl)) continue;
        fl->flags |= FLK_DOWNGRADE_PENDING;
        fl->downgrade_time = break_time;
      }
      // A true result means the lease can go at once, without waiting for the holder.
      if (fl->lmops->break_(fl)) lease_modify(fl, F_UNLCK, &dispose);
    }
    while (lease_any_conflict(ctx, probe)) {
      if (mode & O_NONBLOCK) {
        error = -EAGAIN;
        break;
      }
      file_lock *first = list_first_entry(&ctx->leases, file_lock, list);
      long timeout = 1;
      if (first->break_time) {
        timeout = (long)(first->break_time - jiffies);
        if (timeout <= 0) timeout = 1;
      }
      spin_lock(&blocked_lock);
      block_waiter(first, probe);
      spin_unlock(&blocked_lock);
      // Sleeping requires dropping the context lock. The leases may change completely meanwhile,
      // so the loop starts over from the list and keeps no lease pointer across the wait.
      spin_unlock(&ctx->lock);
      dispose_list(&dispose);
      long left = wait_event_interruptible_timeout(probe->fl_wait, !__atomic_load_n(&probe->blocker, __ATOMIC_ACQUIRE),
                                                   timeout);
      spin_lock(&ctx->lock);
      // After a timeout or signal the probe may still be queued. It must come off before it is
      // queued again, which block_waiter checks, or freed at the end.
      delete_block(probe);
      if (left < 0) {
        error = -ERESTARTSYS;
        break;
      }
      if (left == 0) lease_expire(ctx, &dispose);
    }
  }
  spin_unlock(&ctx->lock);
  dispose_list(&dispose);
  locks_free_lock(probe);
  return error;
}

// --- mandatory locks -----------------------------------------------------------------

int locks_mandatory_area(int kind, inode *ino, file *f, loff_t offset, loff_t count) {
  file_lock fl;
  locks_init_lock(&fl);
  fl.pid = (u32)task_tgid_vnr(current);
  fl.filp = f;
  fl.flags = FLK_POSIX | FLK_ACCESS;
  fl.type = kind == 2 ? F_WRLCK : F_RDLCK;
  fl.start = offset;
  fl.end = offset + count - 1;
  bool may_sleep = f && !(f->f_flags & O_NONBLOCK);
  for (;;) {
    int error;
    if (f) {
      // The file's own OFD locks never stand in its way.
      fl.owner = f;
      // This first try must not queue the request, since a conflict only leads to the second try
      // under the task's own identity.
      fl.flags &= ~FLK_SLEEP;
      if (!posix_lock_apply(ino, &fl, nullptr)) return 0;
    }
    fl.owner = current->files;
    if (may_sleep) fl.flags |= FLK_SLEEP;
    error = posix_lock_apply(ino, &fl, nullptr);
    if (error != LOCK_DEFERRED) return error;
    error = wait_event_interruptible(fl.fl_wait, !__atomic_load_n(&fl.blocker, __ATOMIC_ACQUIRE));
    // The inode may have stopped using mandatory locks during the sleep. Then there is nothing
    // left to enforce and the result is 0; a signal's error leaves the same way.
    if (!error && locks_mandatory_inode(ino)) continue;
    delete_block(&fl);
    return error;
  }
}

// Refuses with -EAGAIN if any POSIX lock belongs to someone other than this task's files table or
// this open file, whatever its range or type.
int locks_mandatory_check_file(file *f) {
  file_lock_ctx *ctx = inode_ctx(file_inode(f));
  if (!ctx || list_empty(&ctx->posix)) return 0;
  spin_lock_guard g(&ctx->lock);
  file_lock *fl;
  list_for_each_entry(fl, &ctx->posix, list) {
    if (fl->owner != current->files && fl->owner != f) return -EAGAIN;
  }
  return 0;
}

// The holder of a write lease may have changes it has not written back yet, so the current time is
// reported in place of the inode's stored one. Only the first lease is looked at, as a write lease
// is granted only when no other file holds one.
void lease_get_mtime(inode *ino, timespec *time) {
  file_lock_ctx *ctx = inode_ctx(ino);
  if (ctx && !list_empty(&ctx->leases)) {
    spin_lock_guard g(&ctx->lock);
    file_lock *fl = list_first_entry_or_null(&ctx->leases, file_lock, list);
    if (fl && fl->type == F_WRLCK) {
      *time = current_fs_time(ino->i_sb);
      return;
    }
  }
  *time = ino->i_mtime;
}
