// The framework's start-up: the per-namespace state and policy databases,
// the net/core settings key managers read, and the namespace's flow cache
// that keeps policy decisions.
#include <veska/errno.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/panic.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/xfrm.h>

namespace {

// Brings up the IPsec framework at boot and, for each network namespace, its state database,
// policy database, sysctl rows and flow cache, in that order. xfrm_setup registers a pair of
// per-namespace callbacks: setup undoes the finished stages in reverse when one fails, and
// teardown walks the same stages backwards. The rows here are a template without data pointers;
// each namespace gets a copy whose rows point at its own netns_ipsec fields.
sysctl_table xfrm_table[] = {
    {.procname = "xfrm_aevent_etime", .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_aevent_rseqth", .maxlen = sizeof(u32), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_larval_drop", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "xfrm_acq_expires", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {},
};

int xfrm_sysctl_setup(net_namespace *net) {
  netns_ipsec *x = &net->xfrm;
  x->sysctl_aevent_etime = 10;
  x->sysctl_aevent_rseqth = 2;
  x->sysctl_larval_drop = 1;
  x->sysctl_acq_expires = 30;
  auto *table = (sysctl_table *)kmemdup(xfrm_table, sizeof(xfrm_table), GFP_KERNEL);
  if (!table) return -ENOMEM;
  // The indices follow the row order of xfrm_table, so a row added or moved there must be matched
  // here.
  table[0].data = &x->sysctl_aevent_etime;
  table[1].data = &x->sysctl_aevent_rseqth;
  table[2].data = &x->sysctl_larval_drop;
  table[3].data = &x->sysctl_acq_expires;
  // The namespace is always the initial one here, so no row is hidden.
  x->sysctl_hdr = register_net_sysctl(net, "net/core", table);
  if (!x->sysctl_hdr) {
    kfree(table);
    return -ENOMEM;
  }
  return 0;
}

void xfrm_sysctl_teardown(net_namespace *net) {
  sysctl_table_header *h = net->xfrm.sysctl_hdr;
  if (!h) return;
  // Clearing the pointer first makes a repeated teardown stop at the null test above.
  net->xfrm.sysctl_hdr = nullptr;
  unregister_net_sysctl_table(h);
}

int xfrm_netns_setup(net_namespace *net) {
  int err = xfrm_state_netns_setup(net);
  if (err) return err;
  err = xfrm_policy_netns_setup(net);
  if (err) goto out_policy;
  err = xfrm_sysctl_setup(net);
  if (err) goto out_sysctl;
  err = flow_cache_init(net);
  if (err) goto out_flow;
  __mutex_init(&net->xfrm.xfrm_cfg_mutex, "&net->xfrm.xfrm_cfg_mutex", nullptr);
  return 0;
// The labels fall through: a flow cache failure undoes sysctl, policy and state in turn, a policy
// failure only state.
out_flow:
  xfrm_sysctl_teardown(net);
out_sysctl:
  xfrm_policy_teardown(net);
out_policy:
  xfrm_state_teardown(net);
  return err;
}

void xfrm_netns_teardown(net_namespace *net) {
  flow_cache_fini(net);
  xfrm_sysctl_teardown(net);
  xfrm_policy_teardown(net);
  xfrm_state_teardown(net);
}

pernet_ops xfrm_net_ops = {.init = xfrm_netns_setup, .exit = xfrm_netns_teardown};

}  // namespace

void xfrm_setup() {
  xfrm_secpath_setup();
  xfrm_bundle_setup();
  if (register_pernet_subsys(&xfrm_net_ops)) panic("IPsec: failed to set up\n");
}
