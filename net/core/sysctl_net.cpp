// The networking sysctl root. Each namespace sees its own tables; entries
// get their owner's rights for a network administrator or user 0, and the
// group's rights (read only, typically) for group 0, so administrators of a
// namespace can change its settings without owning the files.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/net_sysctl.h>
#include <veska/nsproxy.h>
#include <veska/sched.h>

static sysctl_set *net_ctl_header_lookup(sysctl_root *, nsproxy *namespaces) {
  return &namespaces->net_ns->sysctls;
}

static int net_ctl_is_seen(sysctl_set *set) {
  nsproxy *ns = current->nsproxy;
  return ns && &ns->net_ns->sysctls == set;
}

// The sysctl file system walks a single set, so the tables of the one
// namespace live in the base set; their headers carry this root, which
// gives them the networking permissions.
static net_namespace *header_net(sysctl_table_header *) { return &init_net; }

int net_ctl_permissions(sysctl_table_header *head, sysctl_table *table) {
  net_namespace *net = header_net(head);
  unsigned mode = table->mode;
  if (ns_capable_noaudit(net->user_ns, CAP_NET_ADMIN) || current_euid_val() == 0) {
    unsigned mode_u = (mode >> 6) & 7;
    return (int)((mode_u << 6) | (mode_u << 3) | mode_u);
  }
  if (in_egroup_p(0)) {
    unsigned mode_g = (mode >> 3) & 7;
    return (int)((mode_g << 3) | mode_g);
  }
  return (int)mode;
}

sysctl_root net_sysctl_root = {
    .default_set = {},
    .lookup = net_ctl_header_lookup,
    .permissions = net_ctl_permissions,
};

sysctl_table_header *register_net_sysctl(net_namespace *net, const char *path, sysctl_table *table) {
  (void)net;
  sysctl_table_header *h = register_sysctl(path, table);
  if (h) h->root = &net_sysctl_root;
  return h;
}

void unregister_net_sysctl_table(sysctl_table_header *header) { unregister_sysctl_table(header); }

static int sysctl_net_init(net_namespace *net) {
  sysctl_set_init(&net->sysctls, &net_sysctl_root, net_ctl_is_seen);
  return 0;
}

static void sysctl_net_exit(net_namespace *net) { sysctl_set_retire(&net->sysctls); }

static pernet_ops sysctl_pernet_ops = {
    .list = {},
    .init = sysctl_net_init,
    .exit = sysctl_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

static sysctl_table empty[1];
static sysctl_table_header *net_header;

int net_sysctl_init() {
  // /proc/sys/net exists even before any networking table registers.
  net_header = register_sysctl("net", empty);
  if (!net_header) return -ENOMEM;
  int err = register_pernet_subsys(&sysctl_pernet_ops);
  if (err) {
    unregister_sysctl_table(net_header);
    net_header = nullptr;
    return err;
  }
  sysctl_root_register(&net_sysctl_root);
  return 0;
}

