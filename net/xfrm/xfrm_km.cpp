// The key-manager registry: managers are modules that negotiate states.
// Notifications walk the list without the registry lock; unregistration
// waits a grace period, so a walker that found a manager may finish with it.
#include <veska/errno.h>
#include <veska/rcupdate.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <mips/uaccess.h>
#include <veska/mm.h>
#include <veska/xfrm.h>

namespace {

LIST_HEAD(xfrm_km_list);
DEFINE_SPINLOCK(xfrm_km_lock);

}  // namespace

int xfrm_register_km(xfrm_key_manager *km) {
  bh_guard g;
  spin_lock_guard l(&xfrm_km_lock);
  list_add_tail_rcu(&km->kms, &xfrm_km_list);
  return 0;
}

int xfrm_unregister_km(xfrm_key_manager *km) {
  {
    bh_guard g;
    spin_lock_guard l(&xfrm_km_lock);
    list_del_rcu(&km->kms);
  }
  synchronize_rcu();
  return 0;
}

void km_state_notify(xfrm_state *x, const xfrm_km_event *c) {
  rcu_read_lock();
  xfrm_key_manager *km;
  list_for_each_entry_rcu(km, &xfrm_km_list, kms) if (km->notify) km->notify(x, c);
  rcu_read_unlock();
}

void km_state_expired(xfrm_state *x, int hard, u32 portid) {
  xfrm_km_event c = {
      .data = (u32)hard, .seq = 0, .portid = portid, .event = XFRM_MSG_EXPIRE, .net = xfrm_state_net(x)};
  km_state_notify(x, &c);
}

void km_policy_notify(xfrm_policy *xp, int dir, const xfrm_km_event *c) {
  rcu_read_lock();
  xfrm_key_manager *km;
  list_for_each_entry_rcu(km, &xfrm_km_list, kms) if (km->notify_policy) km->notify_policy(xp, dir, c);
  rcu_read_unlock();
}

void km_policy_expired(xfrm_policy *pol, int dir, int hard, u32 portid) {
  xfrm_km_event c = {
      .data = (u32)hard, .seq = 0, .portid = portid, .event = XFRM_MSG_POLEXPIRE, .net = pol->net};
  km_policy_notify(pol, dir, &c);
}

int km_query(xfrm_state *x, xfrm_policy_template *t, xfrm_policy *pol) {
  int err = -EINVAL;
  rcu_read_lock();
  xfrm_key_manager *km;
  // Every manager hears of the acquire, even after one accepted it.
  list_for_each_entry_rcu(km, &xfrm_km_list, kms) if (km->acquire(x, t, pol) == 0) err = 0;
  rcu_read_unlock();
  return err;
}

int km_new_mapping(xfrm_state *x, xfrm_address *ipaddr, be16 sport) {
  int err = -EINVAL;
  rcu_read_lock();
  xfrm_key_manager *km;
  list_for_each_entry_rcu(km, &xfrm_km_list, kms) {
    if (!km->new_mapping) continue;
    err = km->new_mapping(x, ipaddr, sport);
    if (!err) break;
  }
  rcu_read_unlock();
  return err;
}

int km_report(net_namespace *net, u8 proto, xfrm_flow_selector *sel, xfrm_address *addr) {
  int err = -EINVAL;
  rcu_read_lock();
  xfrm_key_manager *km;
  list_for_each_entry_rcu(km, &xfrm_km_list, kms) if (km->report && km->report(net, proto, sel, addr) == 0)
      err = 0;
  rcu_read_unlock();
  return err;
}

bool km_is_alive(const xfrm_km_event *c) {
  bool alive = false;
  rcu_read_lock();
  xfrm_key_manager *km;
  list_for_each_entry_rcu(km, &xfrm_km_list, kms) {
    if (km->is_alive && km->is_alive(c)) {
      alive = true;
      break;
    }
  }
  rcu_read_unlock();
  return alive;
}

int xfrm_user_policy(sock *sk, int optname, u32 optval, int optlen) {
  if (optlen <= 0 || optlen > (int)PAGE_SIZE) return -EMSGSIZE;
  void *data = kmalloc((size_t)optlen, GFP_KERNEL);
  if (!data) return -ENOMEM;
  int err = -EFAULT;
  if (copy_from_user(data, optval, (size_t)optlen)) goto out;
  {
    err = -EINVAL;
    xfrm_policy *pol = nullptr;
    rcu_read_lock();
    xfrm_key_manager *km;
    list_for_each_entry_rcu(km, &xfrm_km_list, kms) {
      pol = km->compile_policy(sk, optname, (u8 *)data, optlen, &err);
      if (err >= 0) break;
    }
    rcu_read_unlock();
    if (err >= 0) {
      (void)xfrm_socket_policy_set(sk, err, pol);
      xfrm_pol_put(pol);
      err = 0;
    }
  }
out:
  kfree(data);
  return err;
}
