// Mount propagation: peer groups (a ring of shared mounts with one group
// ID), slaves (mounts receiving a master group's events), the order in
// which receivers see an event, the copies a new mount leaves at each
// receiver, and which of those copies go along with an unmount.
//
// Everything here runs with mount_tree_sem held for writing, so the walk
// state of one propagation lives in file-scope variables.
#include <veska/bug.h>
#include <veska/dcache.h>
#include <veska/err.h>
#include <veska/mount.h>

namespace {

mnt *next_peer(mnt *p) { return list_entry(p->mnt_share.next, mnt, mnt_share); }
mnt *first_slave(mnt *p) { return list_entry(p->mnt_slave_list.next, mnt, mnt_slave); }
mnt *next_slave(mnt *p) { return list_entry(p->mnt_slave.next, mnt, mnt_slave); }
bool in_ns(const mnt *m) { return m->mnt_ns && m->mnt_ns != MNT_NS_INTERNAL; }
bool peers(const mnt *a, const mnt *b) { return a->mnt_group_id && a->mnt_group_id == b->mnt_group_id; }

// Turns m into a slave of its group's best remaining peer (or of its own
// master), handing its slaves over to that master.
void make_slave(mnt *m) {
  mnt *peer = next_peer(m), *master = m->mnt_master;
  if (peer == m) {
    peer = nullptr;
  } else {
    for (mnt *p = peer; p != m; p = next_peer(p))
      if (p->mnt_root == m->mnt_root) {
        peer = p;
        break;
      }
  }
  if (m->mnt_group_id && mnt_is_shared(m) && list_empty(&m->mnt_share)) mnt_group_id_release(m);
  list_del_init(&m->mnt_share);
  m->mnt_group_id = 0;
  if (peer) master = peer;
  if (master) {
    mnt *s;
    list_for_each_entry(s, &m->mnt_slave_list, mnt_slave) s->mnt_master = master;
    list_move(&m->mnt_slave, &master->mnt_slave_list);
    list_splice_tail_init(&m->mnt_slave_list, &master->mnt_slave_list);
  } else {
    while (!list_empty(&m->mnt_slave_list)) {
      mnt *s = first_slave(m);
      list_del_init(&s->mnt_slave);
      s->mnt_master = nullptr;
    }
  }
  m->mnt_master = master;
  m->mnt_flags &= ~MF_SHARED;
}

// The first member of the next slave peer group after m's, or none.
mnt *propagation_next_group(mnt *m, mnt *origin) {
  for (;;) {
    for (;;) {
      if (in_ns(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
      mnt *next = next_peer(m);
      if (m->mnt_group_id == origin->mnt_group_id) {
        if (next == origin) return nullptr;
      } else if (m->mnt_slave.next != &next->mnt_slave) {
        break;
      }
      m = next;
    }
    for (;;) {
      mnt *master = m->mnt_master;
      if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
      m = next_peer(master);
      if (master->mnt_group_id == origin->mnt_group_id) break;
      if (master->mnt_slave.next == &m->mnt_slave) break;
      m = master;
    }
    if (m == origin) return nullptr;
  }
}

// Walk state of one propagate_mnt.
mnt *pw_last_dest, *pw_first_source, *pw_last_source, *pw_dest_master;
mountpoint *pw_mp;
hlist_head *pw_list;

int propagate_one(mnt *m) {
  if (!in_ns(m)) return 0;
  if (!dentry_is_subdir(pw_mp->m_dentry, m->mnt_root)) return 0;
  int type;
  if (peers(m, pw_last_dest)) {
    type = MCOPY_MAKE_SHARED;
  } else {
    mnt *n = m, *p;
    for (;;) {
      p = n->mnt_master;
      if (p == pw_dest_master || (p->mnt_flags & MF_MARKED)) break;
      n = p;
    }
    bool done;
    do {
      if (pw_last_source == pw_first_source) break;
      mnt *parent = pw_last_source->mnt_parent;
      done = parent->mnt_master == p;
      if (done && peers(n, parent)) break;
      pw_last_source = pw_last_source->mnt_master;
    } while (!done);
    type = MCOPY_SLAVE;
    if (mnt_is_shared(m)) type |= MCOPY_MAKE_SHARED;
  }
  mnt *child = mnt_copy_tree(pw_last_source, pw_last_source->mnt_root, type);
  if (IS_ERR(child)) return (int)PTR_ERR(child);
  child->mnt_flags &= ~MF_LOCKED;
  mnt_mountpoint_set(m, pw_mp, child);
  pw_last_dest = m;
  pw_last_source = child;
  if (m->mnt_master != pw_dest_master) {
    write_seqlock(&mount_seq_lock);
    m->mnt_master->mnt_flags |= MF_MARKED;
    write_sequnlock(&mount_seq_lock);
  }
  hlist_add_head(&child->mnt_hash, pw_list);
  return 0;
}

}  // namespace

int mnt_group_ids_assign(mnt *m, bool recurse) {
  for (mnt *p = m; p; p = recurse ? next_mnt(p, m) : nullptr) {
    if (p->mnt_group_id || mnt_is_shared(p)) continue;
    int err = mnt_group_id_alloc(p);
    if (err) {
      mnt_group_ids_cleanup(m, p);
      return err;
    }
  }
  return 0;
}

void mnt_group_ids_cleanup(mnt *m, mnt *end) {
  for (mnt *p = m; p != end; p = next_mnt(p, m))
    if (p->mnt_group_id && !mnt_is_shared(p)) mnt_group_id_release(p);
}

void propagation_change(mnt *m, unsigned long type) {
  if (type == MS_SHARED) {
    m->mnt_flags |= MF_SHARED;
    m->mnt_flags &= ~MF_UNBINDABLE;
    return;
  }
  make_slave(m);
  if (type == MS_SLAVE) return;
  list_del_init(&m->mnt_slave);
  m->mnt_master = nullptr;
  if (type == MS_UNBINDABLE) m->mnt_flags |= MF_UNBINDABLE;
  else m->mnt_flags &= ~MF_UNBINDABLE;
}

mnt *propagation_next(mnt *m, mnt *origin) {
  if (in_ns(m) && !list_empty(&m->mnt_slave_list)) return first_slave(m);
  for (;;) {
    mnt *master = m->mnt_master;
    if (master == origin->mnt_master) {
      mnt *next = next_peer(m);
      return next == origin ? nullptr : next;
    }
    if (m->mnt_slave.next != &master->mnt_slave_list) return next_slave(m);
    m = master;
  }
}

int propagate_mnt(mnt *dest, mountpoint *mp, mnt *source, hlist_head *list) {
  pw_last_dest = dest;
  pw_first_source = pw_last_source = source;
  pw_mp = mp;
  pw_list = list;
  pw_dest_master = dest->mnt_master;
  int err = 0;
  for (mnt *n = next_peer(dest); n != dest && !err; n = next_peer(n)) err = propagate_one(n);
  for (mnt *m = propagation_next_group(dest, dest); m && !err; m = propagation_next_group(m, dest)) {
    mnt *n = m;
    do {
      err = propagate_one(n);
      if (err) break;
      n = next_peer(n);
    } while (n != m);
  }
  write_seqlock(&mount_seq_lock);
  mnt *c;
  hlist_for_each_entry(c, list, mnt_hash) {
    mnt *master = c->mnt_parent->mnt_master;
    if (master != pw_dest_master && master) master->mnt_flags &= ~MF_MARKED;
  }
  write_sequnlock(&mount_seq_lock);
  return err;
}

int propagate_mount_busy(mnt *m, int allowance) {
  mnt *parent = m->mnt_parent;
  if (m == parent) return m->mnt_count > allowance;
  if (!list_empty(&m->mnt_mounts) || m->mnt_count > allowance) return 1;
  for (mnt *r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
    mnt *child = mnt_hash_lookup_last(r, m->mnt_mountpoint);
    if (child && list_empty(&child->mnt_mounts) && child->mnt_count > 1) return 1;
  }
  return 0;
}

void propagate_mount_unlock(mnt *m) {
  mnt *parent = m->mnt_parent;
  BUG_ON(parent == m);
  for (mnt *r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
    mnt *child = mnt_hash_lookup_last(r, m->mnt_mountpoint);
    if (child) child->mnt_flags &= ~MF_LOCKED;
  }
}

void propagate_umount(list_head *list) {
  mnt *m;
  list_for_each_entry_reverse(m, list, mnt_list) {
    mnt *parent = m->mnt_parent;
    BUG_ON(parent == m);
    for (mnt *r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
      mnt *child = mnt_hash_lookup_last(r, m->mnt_mountpoint);
      if (child && (!(child->mnt_flags & MF_LOCKED) || (r->mnt_flags & MF_MARKED)))
        child->mnt_flags |= MF_MARKED;
    }
  }
  list_for_each_entry(m, list, mnt_list) {
    mnt *parent = m->mnt_parent;
    for (mnt *r = propagation_next(parent, parent); r; r = propagation_next(r, parent)) {
      mnt *child = mnt_hash_lookup_last(r, m->mnt_mountpoint);
      if (!child || !(child->mnt_flags & MF_MARKED)) continue;
      child->mnt_flags &= ~MF_MARKED;
      if (list_empty(&child->mnt_mounts)) {
        list_del_init(&child->mnt_child);
        child->mnt_flags |= MF_UMOUNT;
        list_move_tail(&child->mnt_list, &m->mnt_list);
      }
    }
  }
}

int propagation_dominating_id(mnt *m, const path *root) {
  for (mnt *master = m->mnt_master; master; master = master->mnt_master) {
    mnt *d = master;
    do {
      if (d->mnt_ns == m->mnt_ns && path_reachable_from(d, d->mnt_root, root)) return d->mnt_group_id;
      d = next_peer(d);
    } while (d != master);
  }
  return 0;
}
