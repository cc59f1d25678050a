// The IPsec share of a network namespace: the policy database's lists and
// tables and the settings key managers read. Kept apart from the framework's
// header so that the namespace record needs none of its records.
#pragma once
#include <veska/dst.h>
#include <veska/list.h>
#include <veska/mutex.h>
#include <veska/seqlock.h>
#include <veska/spinlock.h>
#include <veska/types.h>
#include <veska/workqueue.h>

struct xfrm_policy_bydst_table {
  hlist_head *table;
  u32 hmask;
  u8 dbits4, sbits4, dbits6, sbits6;
};

// The namespace's IPsec share.
struct netns_ipsec {
  // Policies: the lists, tables, counts and index generation are guarded
  // by xfrm_policy_lock (bottom halves off).
  spinlock_t xfrm_policy_lock;
  list_head policy_all;
  hlist_head *policy_byidx;
  u32 policy_idx_hmask;
  hlist_head policy_inexact[3];
  xfrm_policy_bydst_table policy_bydst[3];
  u32 policy_count[6];
  u32 idx_generator;
  work_item policy_hash_work;
  work_item policy_hthresh_work;
  // Configured thresholds: written by key managers under the seqcount.
  seqlock_t hthresh_lock;
  u8 hthresh_lbits4, hthresh_rbits4, hthresh_lbits6, hthresh_rbits6;
  bool policy_ready;

  // States: the list, the three tables (one mask), the count and parked
  // walkers are guarded by xfrm_state_lock (bottom halves off).
  spinlock_t xfrm_state_lock;
  list_head state_all;
  hlist_head *state_bydst;
  hlist_head *state_bysrc;
  hlist_head *state_byspi;
  u32 state_hmask;
  u32 state_num;
  work_item state_hash_work;
  hlist_head state_gc_list;
  work_item state_gc_work;
  // The key-manager event socket; set by a key manager, else null.
  struct sock *nlsk;
  // Settings under net/core.
  u32 sysctl_aevent_etime;
  u32 sysctl_aevent_rseqth;
  int sysctl_larval_drop;
  u32 sysctl_acq_expires;
  struct sysctl_table_header *sysctl_hdr;
  // The bundle route operations of each family, copied from the family's
  // template, and the families' garbage-collection settings.
  dst_ops xfrm4_dst_ops;
  dst_ops xfrm6_dst_ops;
  struct sysctl_table_header *xfrm4_hdr;
  struct sysctl_table_header *xfrm6_hdr;
  // Offered to key managers to serialise their configuration changes.
  mutex xfrm_cfg_mutex;
};
