// Iterating a neighbour table for a protocol's /proc file: entries bucket
// by bucket, then (unless NEIGH_SEQ_NEIGH_ONLY) the proxy entries. The
// file's private state starts with `neigh_seq_state` (opened with
// seq_open_net); its start routine calls neigh_seq_start, which returns
// seq_header_token at position 0. The walk holds the table lock with bottom
// halves off from start to stop.
#pragma once
#include <veska/neighbour.h>
#include <veska/proc_net.h>

constexpr unsigned NEIGH_SEQ_NEIGH_ONLY = 0x1, NEIGH_SEQ_IS_PNEIGH = 0x2, NEIGH_SEQ_SKIP_NOARP = 0x4;

struct neigh_seq_state {
  seq_net_state p;
  neigh_table *tbl;
  neigh_hash *nht;
  // Optional: steps within one entry (null when an entry is one item).
  void *(*neigh_sub_iter)(neigh_seq_state *state, neighbour *n, loff_t *pos);
  unsigned bucket;
  unsigned flags;
};

void *neigh_seq_start(seq_file *seq, loff_t *pos, neigh_table *tbl, unsigned flags);
void *neigh_seq_next(seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(seq_file *seq, void *v);
