// Fanout groups: sockets bound to one protocol and device that share one
// receive hook, each frame going to exactly one member chosen by the
// group's mode, with an optional rollover to a member that has room.
//
// Joins, leaves and the group list change under the fanout mutex; member
// slots under the group's lock; the receive path reads the member count
// once per frame without a lock.
#include <veska/bpf.h>
#include <veska/bpf_types.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/filter.h>
#include <veska/flow_dissector.h>
#include <veska/ip.h>
#include <veska/prandom.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/uaccess.h>

#include "af_packet.h"

// Spreads the frames of one shared hook over several sockets. fanout_join takes a socket's own
// hook off the device and puts the socket in a group, whose hook delivers to fanout_receive; that
// picks a slot and calls the member's own receive function. A group is created by the first join
// with its id and freed when the last reference is dropped in fanout_leave. Rollover state belongs
// to the socket, while the steering program belongs to the group.
static DEFINE_MUTEX(fanout_mutex);
static LIST_HEAD(fanout_list);

static int fanout_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev);

bool fanout_group_match(packet_handler *pt, sock *sk) {
  auto *f = (packet_fanout_group *)pt->af_packet_priv;
  return sk->sk_family == AF_PACKET && pkt_sk(sk)->fanout == f;
}

// The slot is filled before the count is published with release, so a receiver that reads the new
// count also finds the socket in its slot. The caller keeps the count within the array;
// fanout_join checks the limit first.
void fanout_member_attach(packet_fanout_group *f, sock *sk) {
  spin_lock_guard g(&f->lock);
  f->arr[f->num_members] = sk;
  __atomic_store_n(&f->num_members, f->num_members + 1, __ATOMIC_RELEASE);
}

// The last member moves into the freed slot, so order is not kept: removing A from A, B, C leaves
// C, B. A socket that is not in the group changes nothing.
void fanout_member_detach(packet_fanout_group *f, sock *sk) {
  spin_lock_guard g(&f->lock);
  unsigned i;
  for (i = 0; i < f->num_members; i++)
    if (f->arr[i] == sk) break;
  if (i == f->num_members) return;
  f->arr[i] = f->arr[f->num_members - 1];
  __atomic_store_n(&f->num_members, f->num_members - 1, __ATOMIC_RELEASE);
}

static void fanout_release_prog(packet_fanout_group *f) {
  bpf_prog *old = f->bpf_prog;
  f->bpf_prog = nullptr;
  if (!old) return;
  // Receivers may still be running the program they read before the pointer was cleared; the wait
  // lets them finish before it is released. Classic programs are destroyed, while extended ones
  // give back a reference.
  synchronize_net();
  if (f->type == PACKET_FANOUT_CBPF)
    bpf_prog_destroy(old);
  else
    bpf_prog_put(old);
}

int fanout_join(sock *sk, u16 id, u16 type_flags) {
  packet_sock_info *po = pkt_sk(sk);
  // The low byte is the mode and the high byte the flags: 0x1003 gives type 3 and flags 0x10.
  u8 type = (u8)(type_flags & 0xff);
  u8 flags = (u8)(type_flags >> 8);
  if (type > PACKET_FANOUT_EBPF) return -EINVAL;
  // Rollover as the main mode already searches for a member with room, so asking for it again as a
  // fallback is refused.
  if (type == PACKET_FANOUT_ROLLOVER && (flags & PACKET_FANOUT_FLAG_ROLLOVER)) return -EINVAL;
  mutex_guard g(&fanout_mutex);
  int err = -EINVAL;
  packet_fanout_group *f = nullptr, *match = nullptr;
  // The record stays this call's until the socket is linked: a refused
  // join (a member joining again above all) leaves the socket's own.
  packet_rollover_state *rollover = nullptr;
  if (!po->running) goto out;
  err = -EALREADY;
  if (po->fanout) goto out;
  if (type == PACKET_FANOUT_ROLLOVER || (flags & PACKET_FANOUT_FLAG_ROLLOVER)) {
    err = -ENOMEM;
    rollover = (packet_rollover_state *)kzalloc(sizeof(packet_rollover_state), GFP_KERNEL);
    if (!rollover) goto out;
  }
  list_for_each_entry(f, &fanout_list, list) {
    if (f->id == id) {
      match = f;
      break;
    }
  }
  err = -EINVAL;
  // Joining an existing group needs exactly the same flags; mode, protocol and device are compared
  // further down.
  if (match && match->flags != flags) goto out;
  if (!match) {
    err = -ENOMEM;
    match = (packet_fanout_group *)kzalloc(sizeof(packet_fanout_group), GFP_KERNEL);
    if (!match) goto out;
    match->id = id;
    match->type = type;
    match->flags = flags;
    INIT_LIST_HEAD(&match->list);
    spin_lock_init(&match->lock);
    match->prot_hook.type = po->prot_hook.type;
    match->prot_hook.dev = po->prot_hook.dev;
    match->prot_hook.func = fanout_receive;
    match->prot_hook.af_packet_priv = match;
    match->prot_hook.id_match = fanout_group_match;
    // The hook goes live before the group has a member, which works because fanout_receive drops
    // frames while the count is zero.
    dev_add_pack(&match->prot_hook);
    list_add(&match->list, &fanout_list);
  }
  err = -EINVAL;
  if (match->type != type || match->prot_hook.type != po->prot_hook.type ||
      match->prot_hook.dev != po->prot_hook.dev)
    goto out;
  err = -ENOSPC;
  if (__atomic_load_n(&match->sk_ref, __ATOMIC_RELAXED) >= (int)PACKET_FANOUT_MAX) goto out;
  {
    spin_lock_guard b(&po->bind_lock);
    // Tested again under the bind lock, since the socket may have stopped running after the first
    // test.
    if (!po->running) {
      err = -EINVAL;
    } else {
      __dev_remove_pack(&po->prot_hook);
      // Must be set before the socket is attached, because a receiver can use the record as soon
      // as it sees the member. Clearing the local pointer passes ownership on, so the kfree at the
      // end gets null.
      po->rollover = rollover;
      rollover = nullptr;
      po->fanout = match;
      __atomic_add_fetch(&match->sk_ref, 1, __ATOMIC_RELAXED);
      fanout_member_attach(match, sk);
      err = 0;
    }
  }
out:
  kfree(rollover);
  return err;
}

void fanout_leave(sock *sk) {
  packet_sock_info *po = pkt_sk(sk);
  packet_fanout_group *f;
  {
    mutex_guard g(&fanout_mutex);
    f = po->fanout;
    if (!f) return;
    po->fanout = nullptr;
    // The last member out takes the group off the list and removes its hook. dev_remove_pack waits
    // for receivers in progress, so the group can be freed after it.
    if (__atomic_sub_fetch(&f->sk_ref, 1, __ATOMIC_ACQ_REL) == 0) {
      list_del(&f->list);
      dev_remove_pack(&f->prot_hook);
      if (f->type == PACKET_FANOUT_CBPF || f->type == PACKET_FANOUT_EBPF) fanout_release_prog(f);
      kfree(f);
    }
  }
  if (po->rollover) {
    packet_rollover_state *r = po->rollover;
    po->rollover = nullptr;
    // A receiver may still be reading the record, so it is freed after an RCU grace period.
    kfree_rcu(r, rcu);
  }
}

// The caller must have checked that the socket is in a group. The new program is fully loaded and
// checked before the swap, so a failure leaves the old one in place.
int fanout_set_data(packet_sock_info *po, u32 data, unsigned len) {
  packet_fanout_group *f = po->fanout;
  sock *sk = &po->sk;
  bpf_prog *prog = nullptr;
  switch (f->type) {
    case PACKET_FANOUT_CBPF: {
      if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
      if (len != sizeof(sock_fprog)) return -EINVAL;
      sock_fprog fprog;
      if (copy_from_user(&fprog, data, sizeof(fprog))) return -EFAULT;
      int err = bpf_prog_create_from_user(&prog, &fprog, nullptr, false);
      if (err) return err;
      break;
    }
    case PACKET_FANOUT_EBPF: {
      if (sock_flag(sk, SOCK_FILTER_LOCKED)) return -EPERM;
      if (len != sizeof(u32)) return -EINVAL;
      u32 fd;
      if (copy_from_user(&fd, data, sizeof(fd))) return -EFAULT;
      prog = bpf_prog_get(fd);
      if (IS_ERR(prog)) return (int)PTR_ERR(prog);
      if (prog->type != BPF_PROG_TYPE_SOCKET_FILTER) {
        // The lookup took a reference, which has to be given back when the program is of the wrong
        // type.
        bpf_prog_put(prog);
        return -EINVAL;
      }
      break;
    }
    default:
      return -EINVAL;
  }
  bpf_prog *old;
  {
    spin_lock_guard g(&f->lock);
    old = f->bpf_prog;
    f->bpf_prog = prog;
  }
  if (old) {
    // fanout_by_prog reads the pointer under RCU without the group's lock, so the old program is
    // released after those readers are done.
    synchronize_net();
    if (f->type == PACKET_FANOUT_CBPF)
      bpf_prog_destroy(old);
    else
      bpf_prog_put(old);
  }
  return 0;
}

// Counts how often this flow's hash appears in the history, then overwrites a random slot from 0
// to 7 with it. Five matches make the flow huge; four do not.
static bool fanout_flow_is_huge(packet_sock_info *po, skbuff *skb) {
  u32 rxhash = __skb_get_hash_symmetric(skb);
  int count = 0;
  for (u32 h : po->rollover->history)
    if (h == rxhash) count++;
  po->rollover->history[prandom_u32() & 7] = rxhash;
  return count > 4;
}

static unsigned fanout_rollover(packet_fanout_group *f, skbuff *skb, unsigned idx, bool try_self,
                                unsigned num) {
  packet_sock_info *po = pkt_sk(f->arr[idx]);
  int room = ROOM_NORMAL;
  if (try_self) {
    room = packet_room_check(po, skb);
    // With low room the chosen member still keeps small flows; a huge one is moved away to relieve
    // it.
    if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb))) return idx;
  }
  unsigned i, j;
  // The search resumes at the member that last had room. The group may have shrunk since, so the
  // start is clamped: a stored 5 with 3 members becomes 2.
  i = j = (unsigned)po->rollover->sock < num - 1 ? (unsigned)po->rollover->sock : num - 1;
  do {
    packet_sock_info *po_next = pkt_sk(f->arr[i]);
    if ((!try_self || po_next != po) && !__atomic_load_n(&po_next->pressure, __ATOMIC_RELAXED) &&
        packet_room_check(po_next, skb) == ROOM_NORMAL) {
      if (i != j) po->rollover->sock = (int)i;
      __atomic_add_fetch(&po->rollover->num, 1, __ATOMIC_RELAXED);
      if (room == ROOM_LOW) __atomic_add_fetch(&po->rollover->num_huge, 1, __ATOMIC_RELAXED);
      return i;
    }
    if (++i == num) i = 0;
  } while (i != j);
  // A full circle found no room, so the original choice gets the frame after all.
  __atomic_add_fetch(&po->rollover->num_failed, 1, __ATOMIC_RELAXED);
  return idx;
}

static unsigned fanout_by_prog(packet_fanout_group *f, skbuff *skb, unsigned num) {
  rcu_read_guard g;
  bpf_prog *prog = rcu_dereference(f->bpf_prog);
  // Until a program is set, frames go to the first member.
  if (!prog) return 0;
  return bpf_prog_run_save_cb(prog, skb) % num;
}

static int fanout_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
  auto *f = (packet_fanout_group *)pt->af_packet_priv;
  // This one value bounds the index for the rest of the call, even if members join or leave
  // meanwhile.
  unsigned num = __atomic_load_n(&f->num_members, __ATOMIC_ACQUIRE);
  if (!num) {
    kfree_skb(skb);
    return 0;
  }
  // Done before a member is chosen, so the fragments of a datagram are steered as one frame. A
  // null result means the fragment was taken and there is nothing to deliver yet.
  if (f->flags & PACKET_FANOUT_FLAG_DEFRAG) {
    skb = ip_check_defrag(&init_net, skb, IP_DEFRAG_AF_PACKET);
    if (!skb) return 0;
  }
  unsigned idx;
  switch (f->type) {
    default:
    case PACKET_FANOUT_HASH:
      // Scales the 32-bit hash to the member count without a division: 0x80000000 with 4 members
      // gives 2, and the result stays below num.
      idx = (unsigned)(((u64)__skb_get_hash_symmetric(skb) * num) >> 32);
      break;
    case PACKET_FANOUT_LB:
      // The counter is raised before use, so a new group of three is served in the order 1, 2, 0.
      idx = (unsigned)__atomic_add_fetch(&f->rr_cur, 1, __ATOMIC_RELAXED) % num;
      break;
    case PACKET_FANOUT_CPU:
      idx = 0;
      break;
    case PACKET_FANOUT_RND:
      idx = (unsigned)(((u64)prandom_u32() * num) >> 32);
      break;
    case PACKET_FANOUT_QM:
      idx = skb->queue_index % num;
      break;
    case PACKET_FANOUT_ROLLOVER:
      // No member is preferred here, but slot 0's record holds the search position and counters
      // for the group.
      idx = fanout_rollover(f, skb, 0, false, num);
      break;
    case PACKET_FANOUT_CBPF:
    case PACKET_FANOUT_EBPF:
      idx = fanout_by_prog(f, skb, num);
      break;
  }
  if (f->flags & PACKET_FANOUT_FLAG_ROLLOVER) idx = fanout_rollover(f, skb, idx, true, num);
  packet_sock_info *po = pkt_sk(f->arr[idx]);
  return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}
