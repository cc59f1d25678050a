// Interface address records: the in_device of each IPv4 device, its address
// list (primaries sorted by scope, then secondaries), the hash of all local
// addresses, deletion with promotion of secondaries, address lifetimes and
// the queries the packet path uses (source selection, local-address lookup,
// on-link tests).
#include <veska/arp.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/igmp.h>
#include <veska/inetdevice.h>
#include <veska/init.h>
#include <veska/net.h>
#include <veska/ip_fib.h>
#include <veska/jiffies.h>
#include <veska/neighbour.h>
#include <veska/net_namespace.h>
#include <veska/prandom.h>
#include <veska/printk.h>
#include <veska/rcupdate.h>
#include <veska/route.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/workqueue.h>

#include "devinet_internal.h"

// Keeps the IPv4 addresses of network devices and answers lookups on them, creating and tearing
// down the per-device state as device events arrive. A live address sits both in its device's list
// and in a global hash keyed by local address; writers change the two under the routing-netlink
// lock while readers may walk them under RCU. Insert and delete send a netlink message first and
// then run the notifier chain, through which routes follow. Delayed work scans the hash for
// expired lifetimes and is restarted by an insert. Freed addresses go through RCU callbacks that
// also drop their in_device reference.
BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

namespace {

hlist_head inet_addr_lst[IN4_ADDR_HSIZE];
delayed_work_item check_lifetime_work;

// Multiplicative hash: the product wraps at 32 bits and its top IN4_ADDR_HSIZE_SHIFT bits become
// the bucket number, so the shift and the table size must be changed together.
u32 inet_addr_hash(be32 addr) { return (be32_to_cpu(addr) * 0x9e370001u) >> (32 - IN4_ADDR_HSIZE_SHIFT); }

void inet_hash_insert(inet_ifaddr *ifa) {
  ASSERT_RTNL("net/ipv4/devinet", 121);
  hlist_add_head_rcu(&ifa->hash, &inet_addr_lst[inet_addr_hash(ifa->ifa_local)]);
}

// The init form of the removal leaves the node marked as unhashed, so a record deleted with
// destroy 0 can be changed and hashed again by a later insert.
void inet_hash_remove(inet_ifaddr *ifa) {
  ASSERT_RTNL("net/ipv4/devinet", 127);
  hlist_del_init_rcu(&ifa->hash);
}

// Runs after a grace period. An address that was never attached has a null ifa_dev and so no
// reference to give back.
void inet_ifaddr_rcu_free(deferred_callback *head) {
  inet_ifaddr *ifa = container_of(head, inet_ifaddr, rcu_head);
  if (ifa->ifa_dev) in_dev_put(ifa->ifa_dev);
  kfree(ifa);
}

void in_dev_rcu_release(deferred_callback *head) {
  in_device *idev = container_of(head, in_device, rcu_head);
  in_dev_put(idev);
}

// Setting dead first matters twice: __inet_ifaddr_delete then skips promotion and handles just the
// address it is given, and in_dev_finish_destroy agrees to free the record. The device's pointer
// is cleared before the callback is queued, so the reference that pointer stood for is dropped
// only once earlier RCU readers are done.
void inetdev_destroy(in_device *in_dev) {
  ASSERT_RTNL("net/ipv4/devinet", 289);
  net_device *dev = in_dev->dev;
  in_dev->dead = 1;
  igmp_device_destroy(in_dev);
  // Deletes from the head until the list is empty. The record is kept in ifa because the delete is
  // told not to free it.
  while (inet_ifaddr *ifa = in_dev->ifa_list) {
    inet_ifaddr_delete(in_dev, &in_dev->ifa_list, 0);
    inet_ifaddr_free(ifa);
  }
  rcu_assign_pointer(dev->ip_ptr, nullptr);
  devinet_dev_sysctl_unregister(in_dev);
  neigh_parms_release(&arp_tbl, in_dev->arp_parms);
  arp_ifdown(dev);
  call_rcu(&in_dev->rcu_head, in_dev_rcu_release);
}

// The update stamp moves on each call, while the creation stamp is set only if still zero and so
// survives later lifetime changes.
void set_ifa_lifetime_tstamp(inet_ifaddr *ifa) {
  ifa->ifa_tstamp = jiffies;
  if (!ifa->ifa_cstamp) ifa->ifa_cstamp = ifa->ifa_tstamp;
}

// Works in two passes per bucket: a look under RCU decides whether anything is due and finds the
// next deadline, and only then is the routing-netlink lock taken to make the change. Buckets with
// nothing due never take the lock.
void check_lifetime(work_item *) {
  unsigned long now = jiffies;
  // The latest time for the next pass; the deadlines found below can only bring it forward.
  unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
  for (unsigned i = 0; i < IN4_ADDR_HSIZE; i++) {
    bool change_needed = false;
    {
      rcu_read_guard g;
      inet_ifaddr *ifa;
      hlist_for_each_entry_rcu(ifa, &inet_addr_lst[i], hash) {
        if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
        // Two ticks of slack so that a pass scheduled for the expiry sees it.
        unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
        if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
          change_needed = true;
        } else if (ifa->ifa_preferred_lft == INFINITY_LIFE_TIME) {
          continue;
        } else if (age >= ifa->ifa_preferred_lft) {
          if (time_before(ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ, next))
            next = ifa->ifa_tstamp + ifa->ifa_valid_lft * HZ;
          if (!(ifa->ifa_flags & IFA_F_DEPRECATED)) change_needed = true;
        } else if (time_before(ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ, next)) {
          next = ifa->ifa_tstamp + ifa->ifa_preferred_lft * HZ;
        }
      }
    }
    if (!change_needed) continue;
    rtnl_guard lock;
    hlist_node *n;
    inet_ifaddr *ifa;
    hlist_for_each_entry_safe(ifa, n, &inet_addr_lst[i], hash) {
      if (ifa->ifa_flags & IFA_F_PERMANENT) continue;
      // The conditions are tested again because the bucket may have changed between leaving the
      // RCU section and getting the lock.
      unsigned long age = (now - ifa->ifa_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
      if (ifa->ifa_valid_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_valid_lft) {
        // The device list is singly linked, so the link that points at this address has to be
        // found before it can be unlinked.
        for (inet_ifaddr **ifap = &ifa->ifa_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
          if (*ifap == ifa) {
            inet_ifaddr_delete(ifa->ifa_dev, ifap, 1);
            break;
          }
        }
      } else if (ifa->ifa_preferred_lft != INFINITY_LIFE_TIME && age >= ifa->ifa_preferred_lft &&
                 !(ifa->ifa_flags & IFA_F_DEPRECATED)) {
        ifa->ifa_flags |= IFA_F_DEPRECATED;
        inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
      }
    }
  }
  unsigned long next_sec = round_jiffies_up(next);
  unsigned long next_sched = next;
  // A whole second close enough to the expiry batches the work with others.
  if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ)) next_sched = next_sec;
  now = jiffies;
  // Sets a minimum delay. It also covers a deadline that passed during the scan, for which the
  // unsigned subtraction below would wrap to a huge delay.
  if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX)) next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, next_sched - now);
}

// The new name's label for an address: the device name plus the old
// label's alias suffix (or the address's position), cut to fit.
void inetdev_changename(net_device *dev, in_device *in_dev) {
  // The first address takes the bare device name. Later ones keep their old suffix, or get a colon
  // and their position when they had none: the second address on a device renamed to eth1 becomes
  // eth1:2.
  int named = 0;
  for (inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
    char old[IFNAMSIZ];
    memcpy(old, ifa->ifa_label, IFNAMSIZ);
    memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
    if (named++ == 0) goto skip;
    {
      char *dot = strchr(old, ':');
      if (!dot) {
        snprintf(old, sizeof(old), ":%d", named);
        dot = old;
      }
      // With 16-byte labels, a 14-character name and the suffix ":12" need 17 characters, so the
      // suffix is written at offset 16 - 3 - 1 = 12. It replaces the end of the name and leaves
      // room for the terminator.
      size_t dlen = strlen(dot), nlen = strlen(ifa->ifa_label);
      if (nlen + dlen < IFNAMSIZ)
        strcat(ifa->ifa_label, dot);
      else
        strcpy(ifa->ifa_label + (IFNAMSIZ - dlen - 1), dot);
    }
  skip:
    inet_ifaddr_notify(RTM_NEWADDR, ifa, nullptr, 0);
  }
}

// Each request names the same address as sender and target, so neighbours can refresh their entry
// for it without anyone having to answer.
void inetdev_send_gratuitous_arp(net_device *dev, in_device *in_dev) {
  for (inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
    arp_send(ARPOP_REQUEST, ETH_P_ARP, ifa->ifa_local, dev, ifa->ifa_local, nullptr, dev->dev_addr, nullptr);
}

notifier_block ip_netdev_notifier = {.notifier_call = inetdev_netdev_event, .next = nullptr, .priority = 0};

}  // namespace

// ---------------------------------------------------------------------------
// Queries.

be32 inet_select_addr(const net_device *dev, be32 dst, int scope) {
  // A larger scope number is a narrower scope, so addresses above the wanted scope are skipped. On
  // the given device a primary in dst's subnet wins; failing that, the first acceptable primary is
  // used. With a zero dst the first acceptable one is taken at once. The result is zero if no
  // device has a suitable address.
  be32 addr{0};
  rcu_read_guard g;
  in_device *in_dev = __in_dev_get_rcu(dev);
  if (in_dev) {
    for_primary_ifa(in_dev) {
      if (ifa->ifa_scope > scope) continue;
      if (!dst.raw || inet_ifa_match(dst, ifa)) {
        addr = ifa->ifa_local;
        break;
      }
      if (!addr.raw) addr = ifa->ifa_local;
    }
  }
  if (addr.raw) return addr;
  // Any device's address of acceptable scope, except link scope: the
  // loopback device is first in the list, so its host-scope address wins
  // whenever host scope is acceptable.
  net_namespace *net = dev_net(dev);
  net_device *d;
  for_each_netdev(net, d) {
    in_device *idev = __in_dev_get_rcu(d);
    if (!idev) continue;
    for_primary_ifa(idev) {
      if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) return ifa->ifa_local;
    }
  }
  return addr;
}

// Tries the hash first and falls back to the local routing table. With devref the device reference
// is taken while RCU still protects the pointer, and the caller must drop it. Without devref the
// caller needs its own RCU section or the routing-netlink lock for as long as it uses the result.
net_device *__ip_dev_find(net_namespace *net, be32 addr, bool devref) {
  net_device *result = nullptr;
  rcu_read_guard g;
  inet_ifaddr *ifa;
  hlist_for_each_entry_rcu(ifa, &inet_addr_lst[inet_addr_hash(addr)], hash) {
    if (ifa->ifa_local == addr) {
      result = ifa->ifa_dev->dev;
      break;
    }
  }
  if (!result) {
    // Addresses of loopback subnets (127.0.0.2) are local routes only.
    fib_table *local = fib_table_by_id(net, RT_TABLE_LOCAL);
    flow4 fl4{};
    fl4.daddr = addr;
    fib_result res;
    if (local && !fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF_FLAG) && res.type == RTN_LOCAL)
      result = fib_result_dev(&res);
  }
  if (result && devref) dev_hold(result);
  return result;
}

// No reference is taken and the inner RCU section ends on return, so the caller must itself hold
// RCU or the routing-netlink lock while using the in_device.
in_device *inetdev_by_index(net_namespace *net, int ifindex) {
  rcu_read_guard g;
  net_device *dev = dev_get_by_index_rcu(net, ifindex);
  return dev ? __in_dev_get_rcu(dev) : nullptr;
}

be32 inet_confirm_addr_dev(in_device *in_dev, be32 dst, be32 local, int scope) {
  be32 addr{0};
  bool same = false;
  for_ifa(in_dev) {
    if (!addr.raw && (local == ifa->ifa_local || !local.raw) && ifa->ifa_scope <= scope) {
      addr = ifa->ifa_local;
      if (same) break;
    }
    if (!same) {
      same = (!local.raw || inet_ifa_match(local, ifa)) && (!dst.raw || inet_ifa_match(dst, ifa));
      if (same && addr.raw) {
        if (local.raw || !dst.raw) break;
        // A destination and no local: the answer must share its subnet.
        if (inet_ifa_match(addr, ifa)) break;
        if (ifa->ifa_scope <= scope) {
          addr = ifa->ifa_local;
          break;
        }
        // This subnet fits but its own address has too narrow a scope, so the search goes on with
        // later entries.
        same = false;
      }
    }
  }
  return same ? addr : be32{0};
}

// With a device given, only that device is asked and the caller must keep its address list stable.
// Without one, the first device with a non-zero answer wins.
be32 inet_confirm_addr(net_namespace *net, in_device *in_dev, be32 dst, be32 local, int scope) {
  if (in_dev) return inet_confirm_addr_dev(in_dev, dst, local, scope);
  rcu_read_guard g;
  net_device *dev;
  for_each_netdev(net, dev) {
    in_device *idev = __in_dev_get_rcu(dev);
    if (!idev) continue;
    be32 addr = inet_confirm_addr_dev(idev, dst, local, scope);
    if (addr.raw) return addr;
  }
  return be32{0};
}

// A zero b matches anything; otherwise both addresses must fall in the same primary's subnet.
int inet_addr_on_link(in_device *in_dev, be32 a, be32 b) {
  rcu_read_guard g;
  for_primary_ifa(in_dev) {
    if (inet_ifa_match(a, ifa) && (!b.raw || inet_ifa_match(b, ifa))) return 1;
  }
  return 0;
}

inet_ifaddr *inet_ifaddr_by_prefix(in_device *in_dev, be32 prefix, be32 mask) {
  ASSERT_RTNL("net/ipv4/devinet", 546);
  for_primary_ifa(in_dev) {
    if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa)) return ifa;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Changes.

inet_ifaddr *inet_ifaddr_alloc() { return (inet_ifaddr *)kzalloc(sizeof(inet_ifaddr), GFP_KERNEL); }

void inet_ifaddr_free(inet_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_ifaddr_rcu_free); }

// An infinite valid lifetime is recorded by the permanent flag alone, which makes check_lifetime
// skip the address and leaves ifa_valid_lft as it was. Finite values are capped, which bounds
// their later multiplication by HZ. A zero preferred lifetime marks the address deprecated
// immediately.
void inet_ifaddr_set_lifetime(inet_ifaddr *ifa, u32 valid_lft, u32 prefered_lft) {
  ifa->ifa_flags &= ~(IFA_F_PERMANENT | IFA_F_DEPRECATED);
  u32 timeout = valid_lft;
  if (timeout == INFINITY_LIFE_TIME) {
    ifa->ifa_flags |= IFA_F_PERMANENT;
  } else {
    ifa->ifa_valid_lft = timeout < ADDRCONF_TIMER_FUZZ_MAX_LIFE ? timeout : ADDRCONF_TIMER_FUZZ_MAX_LIFE;
  }
  timeout = prefered_lft;
  if (timeout != INFINITY_LIFE_TIME) {
    if (!timeout) ifa->ifa_flags |= IFA_F_DEPRECATED;
    ifa->ifa_preferred_lft = timeout < ADDRCONF_TIMER_FUZZ_MAX_LIFE ? timeout : ADDRCONF_TIMER_FUZZ_MAX_LIFE;
  }
  set_ifa_lifetime_tstamp(ifa);
}

void inet_ifaddr_lifetime_kick() {
  // Queueing does nothing to work that is already pending, so the old timer is cancelled first.
  // This cancel does not wait for a running pass, which matters because callers may hold the lock
  // that pass wants.
  cancel_delayed_work(&check_lifetime_work);
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
}

// Waits for the pass to finish. That pass may take the routing-netlink lock, so calling this with
// the lock held can deadlock.
void inet_ifaddr_lifetime_run() {
  inet_ifaddr_lifetime_kick();
  flush_delayed_work(&check_lifetime_work);
}

// Takes ownership of ifa: on each early return it has been freed, including the zero local
// address, which reports success. The caller must have set ifa_dev and hold a reference for it.
int __inet_ifaddr_insert(inet_ifaddr *ifa, nlmsghdr *nlh, u32 portid) {
  ASSERT_RTNL("net/ipv4/devinet", 446);
  in_device *in_dev = ifa->ifa_dev;
  if (!ifa->ifa_local.raw) {
    inet_ifaddr_free(ifa);
    return 0;
  }
  ifa->ifa_flags &= ~IFA_F_SECONDARY;
  inet_ifaddr **last_primary = &in_dev->ifa_list;
  inet_ifaddr **ifap = &in_dev->ifa_list;
  for (inet_ifaddr *ifa1; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
    // Moves past primaries whose scope number is equal or higher, so primaries stand in falling
    // order of that number. With scopes 254, 0, 0 in the list, a new primary of scope 253 goes
    // after the first.
    if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
      last_primary = &ifa1->ifa_next;
    // Same mask and same subnet as an existing entry: an equal local address is a duplicate, a
    // different scope is refused, and anything else makes the new address a secondary.
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, ifa1)) {
      if (ifa1->ifa_local == ifa->ifa_local) {
        inet_ifaddr_free(ifa);
        return -EEXIST;
      }
      if (ifa1->ifa_scope != ifa->ifa_scope) {
        inet_ifaddr_free(ifa);
        return -EINVAL;
      }
      ifa->ifa_flags |= IFA_F_SECONDARY;
    }
  }
  // A secondary keeps ifap, which the loop left at the end of the list; a primary goes to its
  // place by scope.
  if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
    prandom_seed(be32_to_cpu(ifa->ifa_local));
    ifap = last_primary;
  }
  // The new entry must point at the rest of the list before it is published, or a concurrent
  // reader would lose the tail.
  ifa->ifa_next = *ifap;
  rcu_assign_pointer(*ifap, ifa);
  inet_hash_insert(ifa);
  // The pending pass may be scheduled later than this address expires, so the deadline is worked
  // out afresh.
  inet_ifaddr_lifetime_kick();
  // Listeners hear of the address before the FIB adds its routes.
  inet_ifaddr_notify(RTM_NEWADDR, ifa, nlh, portid);
  blocking_notifier_call_chain(&inetaddr_chain, INETADDR_UP, ifa);
  return 0;
}

int inet_ifaddr_insert(inet_ifaddr *ifa) { return __inet_ifaddr_insert(ifa, nullptr, 0); }

// ifap must be the link that points at the address. With destroy 0 the caller keeps the record and
// its in_device reference, to insert it again or free it.
void __inet_ifaddr_delete(in_device *in_dev, inet_ifaddr **ifap, int destroy, nlmsghdr *nlh, u32 portid) {
  ASSERT_RTNL("net/ipv4/devinet", 335);
  inet_ifaddr *ifa1 = *ifap, *promote = nullptr, *prev_prom = nullptr;
  inet_ifaddr *last_prim = in_dev->ifa_list;
  bool do_promote = in_dev_promote_secondaries(in_dev);

  if (!in_dev->dead && !(ifa1->ifa_flags & IFA_F_SECONDARY)) {
    // The secondaries of this subnet go with their primary, unless one of
    // them is promoted to take its place.
    inet_ifaddr **ifap1 = &ifa1->ifa_next;
    for (inet_ifaddr *ifa; (ifa = *ifap1) != nullptr;) {
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope) last_prim = ifa;
      if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
          !inet_ifa_match(ifa->ifa_address, ifa1)) {
        ifap1 = &ifa->ifa_next;
        // Remembers the entry just before the one to promote; it stays null when that one directly
        // follows the deleted primary and so needs no move.
        prev_prom = ifa;
        continue;
      }
      if (!do_promote) {
        inet_hash_remove(ifa);
        *ifap1 = ifa->ifa_next;
        // Each dropped secondary is announced on its own, since its routes go through the notifier
        // chain too.
        inet_ifaddr_notify(RTM_DELADDR, ifa, nlh, portid);
        blocking_notifier_call_chain(&inetaddr_chain, INETADDR_DOWN, ifa);
        inet_ifaddr_free(ifa);
      } else {
        promote = ifa;
        break;
      }
    }
  }

  // The routes of the promoted address and the secondaries after it carry
  // the old primary's source; take them down so they return with the new.
  for (inet_ifaddr *ifa = promote; ifa; ifa = ifa->ifa_next) {
    if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, ifa1)) fib_del_ifaddr(ifa, ifa1);
  }

  *ifap = ifa1->ifa_next;
  inet_hash_remove(ifa1);
  inet_ifaddr_notify(RTM_DELADDR, ifa1, nlh, portid);
  blocking_notifier_call_chain(&inetaddr_chain, INETADDR_DOWN, ifa1);

  if (promote) {
    // Saved now because promote may move; the secondaries whose routes must return follow its old
    // position.
    inet_ifaddr *next_sec = promote->ifa_next;
    if (prev_prom) {
      prev_prom->ifa_next = promote->ifa_next;
      if (last_prim == ifa1) {
        promote->ifa_next = in_dev->ifa_list;
        rcu_assign_pointer(in_dev->ifa_list, promote);
      } else {
        promote->ifa_next = last_prim->ifa_next;
        rcu_assign_pointer(last_prim->ifa_next, promote);
      }
    }
    promote->ifa_flags &= ~IFA_F_SECONDARY;
    inet_ifaddr_notify(RTM_NEWADDR, promote, nlh, portid);
    blocking_notifier_call_chain(&inetaddr_chain, INETADDR_UP, promote);
    for (inet_ifaddr *ifa = next_sec; ifa; ifa = ifa->ifa_next) {
      if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa->ifa_address, ifa1)) continue;
      fib_add_ifaddr(ifa);
    }
  }
  if (destroy) inet_ifaddr_free(ifa1);
}

void inet_ifaddr_delete(in_device *in_dev, inet_ifaddr **ifap, int destroy) {
  __inet_ifaddr_delete(in_dev, ifap, destroy, nullptr, 0);
}

int register_inetaddr_notifier(notifier_block *nb) {
  return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
int unregister_inetaddr_notifier(notifier_block *nb) {
  return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

// ---------------------------------------------------------------------------
// Life of the in_device.

void in_dev_finish_destroy(in_device *idev) {
  net_device *dev = idev->dev;
  if (idev->ifa_list) __WARN_REPORT_NULL_AT("net/ipv4/devinet", 219);
  if (idev->mc_list) __WARN_REPORT_NULL_AT("net/ipv4/devinet", 220);
  kfree(idev->mc_hash);
  idev->mc_hash = nullptr;
  dev_put(dev, NETDEV_HOLD_INET);
  // A record not marked dead may still be reachable, so it is reported and left allocated.
  if (!idev->dead)
    pr_err("Freeing alive in_device %p\n", idev);
  else
    kfree(idev);
}

in_device *inetdev_create(net_device *dev) {
  ASSERT_RTNL("net/ipv4/devinet", 238);
  auto *in_dev = (in_device *)kzalloc(sizeof(in_device), GFP_KERNEL);
  if (!in_dev) return (in_device *)ERR_PTR(-ENOMEM);
  memcpy(&in_dev->cnf, ipv4_devconf_dflt(dev_net(dev)), sizeof(in_dev->cnf));
  // The copied block brought the default block's table pointer along; this device gets its own on
  // registration below.
  in_dev->cnf.sysctl = nullptr;
  in_dev->dev = dev;
  in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
  if (!in_dev->arp_parms) {
    // No device reference has been taken yet, so a plain free is enough here.
    kfree(in_dev);
    return (in_device *)ERR_PTR(-ENOMEM);
  }
  // Frames merged by large receive offload are unsuitable for forwarding.
  if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING)) dev_disable_lro(dev);
  dev_hold(dev, NETDEV_HOLD_INET);
  in_dev_hold(in_dev);  // the device's pointer
  int err = devinet_dev_sysctl_register(in_dev);
  if (err) {
    // Marked dead so that dropping the reference frees the record instead of reporting it.
    in_dev->dead = 1;
    neigh_parms_release(&arp_tbl, in_dev->arp_parms);
    in_dev_put(in_dev);
    return (in_device *)ERR_PTR(err);
  }
  igmp_device_init(in_dev);
  if (dev->flags & IFF_UP) igmp_device_start(in_dev);
  // Published last: receivers see no in_device or a complete one.
  rcu_assign_pointer(dev->ip_ptr, in_dev);
  return in_dev;
}

int inetdev_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  in_device *in_dev = __in_dev_get_rtnl(dev);
  ASSERT_RTNL("net/ipv4/devinet", 1387);

  if (!in_dev) {
    if (event == NETDEV_REGISTER) {
      in_dev = inetdev_create(dev);
      // Returning the error through the notifier lets the registration itself fail.
      if (IS_ERR(in_dev)) return notifier_from_errno((int)PTR_ERR(in_dev));
      if (dev->flags & IFF_LOOPBACK) {
        ipv4_devconf_set(in_dev, IPV4_DEVCONF_DISABLE_XFRM, 1);
        ipv4_devconf_set(in_dev, IPV4_DEVCONF_DISABLE_POLICY, 1);
      }
    } else if (event == NETDEV_CHANGEMTU && (int)dev->mtu >= IPV4_MIN_MTU) {
      // The counterpart of the MTU case below: a device whose state was destroyed for too small an
      // MTU gets a new one when the MTU is large enough again.
      in_dev = inetdev_create(dev);
      if (IS_ERR(in_dev)) return notifier_from_errno((int)PTR_ERR(in_dev));
    }
    return NOTIFY_DONE;
  }

  switch (event) {
    case NETDEV_REGISTER:
      // A device registered again under a pointer that was never cleared.
      rcu_assign_pointer(dev->ip_ptr, nullptr);
      break;
    case NETDEV_UP:
      if ((int)dev->mtu < IPV4_MIN_MTU) break;
      if (dev->flags & IFF_LOOPBACK) {
        inet_ifaddr *ifa = inet_ifaddr_alloc();
        if (ifa) {
          ifa->ifa_local = ifa->ifa_address = cpu_to_be32(INADDR_LOOPBACK);
          ifa->ifa_prefixlen = 8;
          ifa->ifa_mask = inet_make_mask(8);
          in_dev_hold(in_dev);
          ifa->ifa_dev = in_dev;
          ifa->ifa_scope = RT_SCOPE_HOST;
          memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
          inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
          ipv4_devconf_setall(&in_dev->cnf);
          in_dev->arp_parms->data_state = (1u << NEIGH_VAR_DATA_MAX) - 1;
          (void)inet_ifaddr_insert(ifa);
        }
      }
      igmp_device_start(in_dev);
      [[fallthrough]];
    case NETDEV_CHANGEADDR:
      if (!in_dev_arp_notify(in_dev)) break;
      [[fallthrough]];
    case NETDEV_NOTIFY_PEERS:
      inetdev_send_gratuitous_arp(dev, in_dev);
      break;
    case NETDEV_DOWN:
      igmp_device_stop(in_dev);
      break;
    case NETDEV_PRE_TYPE_CHANGE:
      igmp_device_unload(in_dev);
      break;
    case NETDEV_POST_TYPE_CHANGE:
      igmp_device_reload(in_dev);
      break;
    case NETDEV_CHANGEMTU:
      // IPv4 cannot run below the minimum MTU, so such a change is treated like removal of the
      // device.
      if ((int)dev->mtu >= IPV4_MIN_MTU) break;
      [[fallthrough]];
    case NETDEV_UNREGISTER:
      inetdev_destroy(in_dev);
      break;
    case NETDEV_CHANGENAME:
      inetdev_changename(dev, in_dev);
      // The settings directory is named after the device, so it is registered again after a
      // rename.
      devinet_dev_sysctl_unregister(in_dev);
      (void)devinet_dev_sysctl_register(in_dev);
      break;
  }
  return NOTIFY_DONE;
}

void devinet_init() {
  // The buckets are set up before anything that could insert an address or scan the table is
  // registered.
  for (auto &h : inet_addr_lst) INIT_HLIST_HEAD(&h);
  devinet_pernet_register();
  if (register_gifconf(AF_INET, inet_ifconf_fill)) pr_err("devinet: no interface-list handler\n");
  if (register_netdevice_notifier(&ip_netdev_notifier)) pr_err("devinet: no device notifier\n");
  INIT_DEFERRABLE_WORK(&check_lifetime_work, check_lifetime);
  queue_delayed_work(system_power_efficient_wq, &check_lifetime_work, 0);
  devinet_netlink_init();
}
