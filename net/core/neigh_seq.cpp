// Neighbour tables read through /proc: the iterator the protocols' files
// walk a table with, and each table's statistics file in /proc/net/stat.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/fs.h>
#include <veska/neigh_seq.h>
#include <veska/neighbour.h>
#include <veska/proc_net.h>
#include <veska/seq_file.h>

#include "neighbour_internal.h"

namespace {

// Walks a neighbour table for a seq_file and prints a table's counters. neigh_seq_start takes the
// table lock with bottom halves off; the walk then gives a header token at position 0, the hash
// entries, and last the proxy entries unless the flags rule those out, and neigh_seq_stop undoes
// the locking. The cursor is the entry last returned plus the bucket and flags kept in the
// seq_file's private state. The statistics file takes no lock and has the table pointer itself as
// its private data.
neigh_seq_state *state_of(seq_file *seq) { return (neigh_seq_state *)seq->private_; }

bool skip_entry(const neigh_seq_state *state, const neighbour *n) {
  // Entries in the no-ARP state alone are left out when asked.
  return (state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->nud_state & ~NUD_NOARP);
}

neighbour *neigh_first(seq_file *seq) {
  neigh_seq_state *state = state_of(seq);
  neigh_hash *nht = state->nht;
  // neigh_seq_next tells by this flag which type its v points to, so it is cleared here and set in
  // pneigh_first.
  state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
  for (unsigned b = 0; b < (1u << nht->hash_shift); b++) {
    for (neighbour *n = nht->hash_buckets[b]; n; n = n->next) {
      if (skip_entry(state, n)) continue;
      state->bucket = b;
      return n;
    }
  }
  // One past the last bucket: with a shift of 3 the buckets are 0 to 7 and this stores 8.
  state->bucket = 1u << nht->hash_shift;
  return nullptr;
}

neighbour *neigh_next_entry(seq_file *seq, neighbour *n, loff_t *pos) {
  neigh_seq_state *state = state_of(seq);
  neigh_hash *nht = state->nht;
  // While the sub-iterator returns non-null the walk stays on n, so one entry can give several
  // lines; it gets pos to count them itself.
  if (state->neigh_sub_iter) {
    void *v = state->neigh_sub_iter(state, n, pos);
    if (v) return n;
  }
  n = n->next;
  for (;;) {
    for (; n; n = n->next)
      if (!skip_entry(state, n)) goto found;
    if (++state->bucket >= (1u << nht->hash_shift)) return nullptr;
    n = nht->hash_buckets[state->bucket];
  }
found:
  // Only neigh_get_idx passes a position to count down; neigh_seq_next passes null and counts for
  // itself.
  if (pos) --*pos;
  return n;
}

// Positions here start at 1, as 0 is the header. With three entries, *pos 2 gives the second one:
// neigh_first leaves 1 and one step leaves 0. When the entries run out the remainder stays in
// *pos, so 5 leaves 2.
neighbour *neigh_get_idx(seq_file *seq, loff_t *pos) {
  neighbour *n = neigh_first(seq);
  if (n) {
    --*pos;
    while (*pos) {
      n = neigh_next_entry(seq, n, pos);
      if (!n) break;
    }
  }
  return *pos ? nullptr : n;
}

pneigh_entry *pneigh_first(seq_file *seq) {
  neigh_seq_state *state = state_of(seq);
  neigh_table *tbl = state->tbl;
  state->flags |= NEIGH_SEQ_IS_PNEIGH;
  for (unsigned b = 0; b <= PNEIGH_HASHMASK; b++) {
    if (tbl->phash_buckets[b]) {
      state->bucket = b;
      return tbl->phash_buckets[b];
    }
  }
  state->bucket = PNEIGH_HASHMASK + 1;
  return nullptr;
}

pneigh_entry *pneigh_next_entry(seq_file *seq, pneigh_entry *pn, loff_t *pos) {
  neigh_seq_state *state = state_of(seq);
  neigh_table *tbl = state->tbl;
  pn = pn->next;
  // Empty buckets are passed over; the bucket number in the state is where the search goes on once
  // a chain ends.
  while (!pn) {
    if (++state->bucket > PNEIGH_HASHMASK) return nullptr;
    pn = tbl->phash_buckets[state->bucket];
  }
  if (pos) --*pos;
  return pn;
}

pneigh_entry *pneigh_get_idx(seq_file *seq, loff_t *pos) {
  pneigh_entry *pn = pneigh_first(seq);
  if (pn) {
    --*pos;
    while (*pos) {
      pn = pneigh_next_entry(seq, pn, pos);
      if (!pn) break;
    }
  }
  return *pos ? nullptr : pn;
}

void *neigh_get_idx_any(seq_file *seq, loff_t *pos) {
  neigh_seq_state *state = state_of(seq);
  // A copy is counted down, so the caller's position stays intact. What neigh_get_idx leaves in it
  // is the index among the proxy entries.
  loff_t idxpos = *pos;
  void *rc = neigh_get_idx(seq, &idxpos);
  if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_get_idx(seq, &idxpos);
  return rc;
}

}  // namespace

void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned flags) {
  neigh_seq_state *state = state_of(seq);
  state->tbl = tbl;
  state->bucket = 0;
  state->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
  local_bh_disable();
  // The lock keeps the hash from growing and the proxy lists from changing
  // under the walk; it is held until stop.
  spin_lock(&tbl->lock);
  // Read under the lock, because neigh_hash_grow replaces tbl->nht while holding it.
  state->nht = tbl->nht;
  return *pos ? neigh_get_idx_any(seq, pos) : seq_header_token;
}

void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos) {
  neigh_seq_state *state = state_of(seq);
  void *rc;
  if (v == seq_header_token) {
    rc = neigh_first(seq);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_first(seq);
  } else if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
    rc = neigh_next_entry(seq, (neighbour *)v, nullptr);
    // The hash entries are used up: the first proxy entry follows, and from then on the flag set
    // by pneigh_first selects the last branch.
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY)) rc = pneigh_first(seq);
  } else {
    rc = pneigh_next_entry(seq, (pneigh_entry *)v, nullptr);
  }
  ++*pos;
  return rc;
}

// seq_file calls stop even when start returned null, which suits the lock being taken on every
// path through start.
void neigh_seq_stop(seq_file *seq, void *) {
  spin_unlock(&state_of(seq)->tbl->lock);
  local_bh_enable();
}

// --- /proc/net/stat/<table> --------------------------------------------------

namespace {

// One processor: the header, then the one CPU's line.
void *neigh_stat_seq_start(seq_file *seq, loff_t *pos) {
  if (*pos == 0) return seq_header_token;
  return *pos == 1 ? seq->private_ : nullptr;
}
void *neigh_stat_seq_next(seq_file *seq, void *, loff_t *pos) {
  ++*pos;
  return *pos == 1 ? seq->private_ : nullptr;
}
void neigh_stat_seq_stop(seq_file *, void *) {}

int neigh_stat_seq_show(seq_file *seq, void *v) {
  if (v == seq_header_token) {
    seq_puts(seq,
             "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
             "periodic_gc_runs forced_gc_runs unresolved_discards table_fulls\n");
    return 0;
  }
  auto *tbl = (neigh_table *)v;
  const neigh_stats *st = tbl->stats;
  // The values must keep the order of the header's columns. Nothing locks the counters, so one
  // line may mix values of slightly different moments.
  seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx %08lx\n",
             (unsigned)__atomic_load_n(&tbl->entries, __ATOMIC_RELAXED), (unsigned long)st->allocs,
             (unsigned long)st->destroys, (unsigned long)st->hash_grows, (unsigned long)st->lookups,
             (unsigned long)st->hits, (unsigned long)st->res_failed, (unsigned long)st->rcv_probes_mcast,
             (unsigned long)st->rcv_probes_ucast, (unsigned long)st->periodic_gc_runs,
             (unsigned long)st->forced_gc_runs, (unsigned long)st->unres_discards, (unsigned long)st->table_fulls);
  return 0;
}

const seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

int neigh_stat_seq_open(inode *ino, file *f) {
  int err = seq_open(f, &neigh_stat_seq_ops);
  // seq_open stores the new seq_file in f->private_data, so the table can be attached only after
  // it has succeeded.
  if (!err) ((seq_file *)f->private_data)->private_ = PDE_DATA(ino);
  return err;
}

constinit const file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = neigh_stat_seq_open, .release = seq_release};

}  // namespace

int neigh_stat_proc_create(neigh_table *tbl) {
  proc_dir_entry *pde = proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl);
  return pde ? 0 : -ENOMEM;
}

void neigh_stat_proc_remove(neigh_table *tbl) { remove_proc_entry(tbl->id, init_net.proc_net_stat); }
