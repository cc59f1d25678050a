// Socket-option ranges claimed by filtering modules: the IP option code
// hands every option it does not know to the module that claimed it.
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/netfilter.h>

// Newest first; the found record stays usable after the mutex is released
// because its owner stays loaded while the call runs.
static LIST_HEAD(nf_sockopts);
static DEFINE_MUTEX(nf_sockopt_mutex);

static bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

int nf_register_sockopt(nf_sockopt_range *reg) {
  mutex_guard g(&nf_sockopt_mutex);
  nf_sockopt_range *ops;
  list_for_each_entry (ops, &nf_sockopts, list) {
    if (ops->pf != reg->pf) continue;
    if (overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
        overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax))
      return -EBUSY;
  }
  list_add(&reg->list, &nf_sockopts);
  return 0;
}

void nf_unregister_sockopt(nf_sockopt_range *reg) {
  mutex_guard g(&nf_sockopt_mutex);
  list_del(&reg->list);
}

static nf_sockopt_range *nf_sockopt_find(u8 pf, int val, bool get) {
  mutex_guard g(&nf_sockopt_mutex);
  nf_sockopt_range *ops;
  list_for_each_entry (ops, &nf_sockopts, list) {
    if (ops->pf != pf) continue;
    if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
            : (val >= ops->set_optmin && val < ops->set_optmax))
      return ops;
  }
  return nullptr;
}

int nf_setsockopt(sock *sk, u8 pf, int val, u32 opt, unsigned len) {
  nf_sockopt_range *ops = nf_sockopt_find(pf, val, false);
  if (!ops || !ops->set) return -ENOPROTOOPT;
  return ops->set(sk, val, opt, len);
}

int nf_getsockopt(sock *sk, u8 pf, int val, u32 opt, int *len) {
  nf_sockopt_range *ops = nf_sockopt_find(pf, val, true);
  if (!ops || !ops->get) return -ENOPROTOOPT;
  return ops->get(sk, val, opt, len);
}
