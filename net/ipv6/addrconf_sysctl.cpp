// The administrator's side of IPv6 address configuration: the 35 settings
// of each "net/ipv6/conf/%s" directory and their handlers, configuring and
// removing addresses, the address ioctls, /proc/net/if_inet6, and the
// start-up with its "ipv6_addrconf" workqueue.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/ipv6.h>
#include <veska/mcast6.h>
#include <veska/net_namespace.h>
#include <veska/net_sysctl.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/sched.h>
#include <veska/seq_file.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/uaccess.h>

#include <veska/ipv6_sock.h>

#include "addrconf_internal.h"

// Publishes the configuration records as sysctl directories and carries out changes made there or
// through address requests. A table entry carries its record and device in extra1 and extra2;
// handlers that need the routing-netlink lock only try it, and restart the system call if it is
// busy. Address requests end in inet6_address_configure or inet6_address_unconfigure, which need
// that lock held and finish by running the aging check. addrconf_init sets things up in order of
// dependency and its labels undo them in reverse. The queue declared here carries the aging work
// and is null while the subsystem is down.
workqueue *addrconf_wq;

namespace {

// Start values for the records, built at compile time; fields not named stay 0. Units differ: the
// solicitation and report times are in jiffies, the temporary-address lifetimes and the desync
// factor in seconds.
constexpr inet6_device_config make_template() {
  inet6_device_config c{};
  c.forwarding = 0;
  c.hop_limit = 64;
  c.mtu = 1280;
  c.accept_ra = 1;
  c.accept_redirects = 1;
  c.autoconf = 1;
  c.dad_transmits = 1;
  c.router_solicitations = 3;
  c.router_solicitation_interval = 4 * HZ;
  c.router_solicitation_delay = HZ;
  c.mldv1_unsolicited_report_interval = 10 * HZ;
  c.mldv2_unsolicited_report_interval = HZ;
  c.use_tempaddr = 0;
  c.temp_valid_lft = 7 * 86400;
  c.temp_prefered_lft = 86400;
  c.regen_max_retry = 3;
  c.max_desync_factor = 600;
  c.max_addresses = 16;
  c.accept_ra_defrtr = 1;
  c.accept_ra_min_hop_limit = 1;
  c.accept_ra_pinfo = 1;
  c.accept_dad = 1;
  c.suppress_frag_ndisc = 1;
  c.accept_ra_mtu = 1;
  return c;
}

constinit const inet6_device_config ipv6_devconf_template = make_template();
// One pair serves the whole system, whatever namespace the accessors are given. Both are null
// before addrconf_namespace_init and after addrconf_namespace_exit.
inet6_device_config *devconf_all_rec, *devconf_dflt_rec;

int min_mtu = 1280;

// Chooses a row's handler in handler_of, and with it the unit shown or the side effect of a write.
enum row_kind { K_INT, K_SEC, K_MS, K_FORW, K_MTU, K_PROXY, K_DISABLE, K_LINKDOWN, K_SECRET };
// A setting described apart from any record: adding offset to a record's address finds the field,
// so the same rows serve "all", "default" and each device.
struct conf_row {
  const char *name;
  int offset;
  umode_t mode;
  row_kind kind;
};
#define ROW(n, f, m, k) {n, (int)__builtin_offsetof(inet6_device_config, f), m, k}
// The directory lists the settings in this order.
constexpr conf_row conf_rows[] = {
    ROW("forwarding", forwarding, 0644, K_FORW),
    ROW("hop_limit", hop_limit, 0644, K_INT),
    ROW("mtu", mtu, 0644, K_MTU),
    ROW("accept_ra", accept_ra, 0644, K_INT),
    ROW("accept_redirects", accept_redirects, 0644, K_INT),
    ROW("autoconf", autoconf, 0644, K_INT),
    ROW("dad_transmits", dad_transmits, 0644, K_INT),
    ROW("router_solicitations", router_solicitations, 0644, K_INT),
    ROW("router_solicitation_interval", router_solicitation_interval, 0644, K_SEC),
    ROW("router_solicitation_delay", router_solicitation_delay, 0644, K_SEC),
    ROW("force_mld_version", force_mld_version, 0644, K_INT),
    ROW("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval, 0644, K_MS),
    ROW("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval, 0644, K_MS),
    ROW("use_tempaddr", use_tempaddr, 0644, K_INT),
    ROW("temp_valid_lft", temp_valid_lft, 0644, K_INT),
    ROW("temp_prefered_lft", temp_prefered_lft, 0644, K_INT),
    ROW("regen_max_retry", regen_max_retry, 0644, K_INT),
    ROW("max_desync_factor", max_desync_factor, 0644, K_INT),
    ROW("max_addresses", max_addresses, 0644, K_INT),
    ROW("accept_ra_defrtr", accept_ra_defrtr, 0644, K_INT),
    ROW("accept_ra_min_hop_limit", accept_ra_min_hop_limit, 0644, K_INT),
    ROW("accept_ra_pinfo", accept_ra_pinfo, 0644, K_INT),
    ROW("proxy_ndp", proxy_ndp, 0644, K_PROXY),
    ROW("accept_source_route", accept_source_route, 0644, K_INT),
    ROW("mc_forwarding", mc_forwarding, 0444, K_INT),
    ROW("disable_ipv6", disable_ipv6, 0644, K_DISABLE),
    ROW("accept_dad", accept_dad, 0644, K_INT),
    ROW("force_tllao", force_tllao, 0644, K_INT),
    ROW("ndisc_notify", ndisc_notify, 0644, K_INT),
    ROW("suppress_frag_ndisc", suppress_frag_ndisc, 0644, K_INT),
    ROW("accept_ra_from_local", accept_ra_from_local, 0644, K_INT),
    ROW("accept_ra_mtu", accept_ra_mtu, 0644, K_INT),
    ROW("stable_secret", stable_secret, 0600, K_SECRET),
    ROW("use_oif_addrs_only", use_oif_addrs_only, 0644, K_INT),
    ROW("ignore_routes_with_linkdown", ignore_routes_with_linkdown, 0644, K_LINKDOWN),
};
#undef ROW
constexpr unsigned CONF_ENTRIES = sizeof(conf_rows) / sizeof(conf_rows[0]);
static_assert(CONF_ENTRIES == 35);

// One registered directory. The extra entry in vars stays zeroed and ends the list. The block must
// live as long as the registration, which uses vars in place.
struct conf_sysctl_table {
  sysctl_table_header *header;
  sysctl_table vars[CONF_ENTRIES + 1];
  inet6_device *idev;
};

sysctl_handler handler_of(row_kind k) {
  switch (k) {
    case K_SEC:
      return proc_dointvec_jiffies;
    case K_MS:
      return proc_dointvec_ms_jiffies;
    case K_FORW:
      return conf_forwarding_handler;
    case K_MTU:
      return conf_mtu_handler;
    case K_PROXY:
      return conf_proxy_ndp_handler;
    case K_DISABLE:
      return conf_disable_handler;
    case K_LINKDOWN:
      return conf_linkdown_handler;
    case K_SECRET:
      return conf_stable_secret_handler;
    default:
      return proc_dointvec;
  }
}

// Which record an entry shows; extra1 is the record, extra2 the device
// state (null for "all" and "default").
inet6_device_config *entry_record(const sysctl_table *ctl) { return (inet6_device_config *)ctl->extra1; }
inet6_device *entry_idev(const sysctl_table *ctl) { return (inet6_device *)ctl->extra2; }

// Starts the system call over instead of sleeping for the lock inside a handler. The
// pending-signal flag sends the task through signal handling on its way out, where the restart
// code is acted on.
int restart_syscall_now() {
  thread_flag_set(task_thread_info(current), TIF_SIGPENDING);
  return -ERESTARTNOINTR;
}

// Parse into a private copy so nothing is stored before the lock is held.
int parse_private(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos, int *val) {
  sysctl_table lctl = *ctl;
  lctl.data = val;
  return proc_dointvec(&lctl, write, ubuf, lenp, ppos);
}

// Whether the user's text holds nothing but blanks (what a writer sends
// after a one-byte result: the rest of "1\n").
bool blank_text(const char *ubuf, size_t len) {
  for (size_t i = 0; i < len; i++) {
    char c;
    // An unreadable byte counts as not blank, so the caller keeps its parse error. An empty buffer
    // counts as blank.
    if (copy_from_user(&c, (u32)(uintptr_t)ubuf + (u32)i, 1)) return false;
    if (c != ' ' && c != '\t' && c != '\n' && c != 0) return false;
  }
  return true;
}

// What a locked write does once the new value is stored: the handler's
// result. Called with the routing-netlink lock held; it releases it.
using conf_apply = int (*)(sysctl_table *ctl, int old, int val);

// A write of forwarding, disable_ipv6 or ignore_routes_with_linkdown:
// parsed into a private copy so that nothing is stored before the
// routing-netlink lock is held, then stored and applied with the lock.
// Whenever the result is not 0 the file position is put back: a writer
// that got 1 for "1\n" sends the newline again at the same position.
// Text that is not a number is refused and changes nothing; blank text is
// a silent no-op.
int conf_write_locked(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos,
                      conf_apply apply) {
  int *p = (int *)ctl->data;
  int val = *p;
  loff_t pos = *ppos;
  size_t len = *lenp;
  int ret = parse_private(ctl, write, ubuf, lenp, ppos, &val);
  if (write) {
    if (ret < 0 && blank_text(ubuf, len)) {
      *lenp = len;
      ret = 0;
    } else if (ret >= 0) {
      // Nothing has been stored yet, so the restarted call can repeat the whole write.
      if (!rtnl_trylock()) {
        ret = restart_syscall_now();
      } else {
        // Read again under the lock, because another writer may have stored a value since the
        // parse.
        int old = *p;
        *p = val;
        ret = apply(ctl, old, val);
      }
    }
  }
  if (ret) *ppos = pos;
  return ret;
}

// The record decides first: "default" and "all" have index values of their own, and another record
// uses its device's index, or 0 without a device.
int netconf_ifindex(net_namespace *net, inet6_device_config *cnf, inet6_device *idev) {
  if (cnf == ipv6_devconf_dflt(net)) return NETCONFA_IFINDEX_DEFAULT;
  if (cnf == ipv6_devconf_all(net)) return NETCONFA_IFINDEX_ALL;
  return idev ? idev->dev->ifindex : 0;
}

void forwarding_change_all(net_namespace *net, int newf) {
  net_device *dev;
  for_each_netdev(net, dev) {
    inet6_device *idev = __in6_dev_get(dev);
    if (!idev) continue;
    // Compares truth values, so 1 to 2 is no change but 0 to 2 is. The new number is stored either
    // way.
    int changed = (!idev->cnf.forwarding) ^ (!newf);
    idev->cnf.forwarding = newf;
    if (changed) inet6_device_forwarding_change(idev);
  }
}

}  // namespace

inet6_device_config *ipv6_devconf_all(const net_namespace *) { return devconf_all_rec; }
inet6_device_config *ipv6_devconf_dflt(const net_namespace *) { return devconf_dflt_rec; }

// Copies the whole record, sysctl_header included. With a header taken from a registered record,
// inet6_conf_sysctl_unregister on dst would free the source's table, so dst needs its own header
// or null before that.
void addrconf_template_copy(inet6_device_config *dst, const inet6_device_config *src) {
  memcpy(dst, src, sizeof(*dst));
}

// ---------------------------------------------------------------------------
// Handlers.

void inet6_device_forwarding_change(inet6_device *idev) {
  net_device *dev = idev->dev;
  // Merged receive packets cannot be passed on as they came, so merging is switched off for
  // forwarding. Nothing here switches it on again afterwards.
  if (idev->cnf.forwarding) dev_disable_lro(dev);
  if (dev->flags & IFF_MULTICAST) {
    // The all-routers groups of link, interface and site scope, joined when forwarding goes on and
    // left when it goes off.
    static const in6_addr groups[3] = {
        {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}},
        {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}},
        {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}},
    };
    for (const in6_addr &g : groups) {
      if (idev->cnf.forwarding)
        (void)ipv6_dev_mc_add(dev, &g);
      else
        (void)ipv6_dev_mc_del(dev, &g);
    }
  }
  inet6_address *ifa, *n;
  list_for_each_entry_safe (ifa, n, &idev->addr_list, if_list) {
    if (ifa->flags & IFA_F_TENTATIVE) continue;
    if (idev->cnf.forwarding)
      subnet_anycast_join(ifa);
    else
      subnet_anycast_leave(ifa);
  }
  inet6_netconf_notify(dev_net(dev), NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

namespace {

// Acts on a value already stored in its record. "default" touches no device and returns 0; "all"
// also overwrites the default and each device that has IPv6 state; a device entry acts on that
// device alone. Both exits release the lock, so the caller must not.
int forwarding_apply(sysctl_table *ctl, int old, int val) {
  net_namespace *net = &init_net;
  inet6_device_config *cnf = entry_record(ctl);
  bool changed = (!old) != (!val);
  if (cnf == ipv6_devconf_dflt(net)) {
    if (changed) inet6_netconf_notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, cnf);
    rtnl_unlock();
    return 0;
  }
  if (cnf == ipv6_devconf_all(net)) {
    ipv6_devconf_dflt(net)->forwarding = val;
    forwarding_change_all(net, val);
    if (changed) inet6_netconf_notify(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, cnf);
  } else if (changed) {
    inet6_device_forwarding_change(entry_idev(ctl));
  }
  rtnl_unlock();
  // Runs after the lock is released, for any non-zero write to "all" or a device, even one that
  // changes nothing.
  if (val) ip6_default_routers_purge(net);
  // Becomes the result of the write: for "1\n" the writer sees one byte taken and sends the
  // newline again, which conf_write_locked accepts as blank.
  return 1;
}

// Compares the numbers themselves, unlike forwarding, so 1 to 2 is announced. A write to a single
// device's entry is just stored, without a notification.
int linkdown_apply(sysctl_table *ctl, int old, int val) {
  net_namespace *net = &init_net;
  inet6_device_config *cnf = entry_record(ctl);
  if (cnf == ipv6_devconf_dflt(net)) {
    if (old != val) inet6_netconf_notify(net, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, NETCONFA_IFINDEX_DEFAULT, cnf);
    rtnl_unlock();
    return 0;
  }
  if (cnf == ipv6_devconf_all(net)) {
    ipv6_devconf_dflt(net)->ignore_routes_with_linkdown = val;
    net_device *dev;
    for_each_netdev(net, dev) {
      inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      int o = idev->cnf.ignore_routes_with_linkdown;
      idev->cnf.ignore_routes_with_linkdown = val;
      if (o != val) inet6_netconf_notify(net, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, dev->ifindex, &idev->cnf);
    }
    if (old != val) inet6_netconf_notify(net, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, NETCONFA_IFINDEX_ALL, cnf);
  }
  rtnl_unlock();
  return 1;
}

// Calls inet6_device_enable_change only when the setting crosses between zero and non-zero, so 1
// to 2 leaves a device alone. "all" also sets the default, and "default" is only stored. Returning
// 0 lets the write count as consumed.
int disable_apply(sysctl_table *ctl, int old, int val) {
  net_namespace *net = &init_net;
  inet6_device_config *cnf = entry_record(ctl);
  if (cnf == ipv6_devconf_all(net)) {
    ipv6_devconf_dflt(net)->disable_ipv6 = val;
    net_device *dev;
    for_each_netdev(net, dev) {
      inet6_device *idev = __in6_dev_get(dev);
      if (!idev) continue;
      int o = idev->cnf.disable_ipv6;
      idev->cnf.disable_ipv6 = val;
      if ((!o) != (!val)) inet6_device_enable_change(idev);
    }
  } else if (cnf != ipv6_devconf_dflt(net) && (!old) != (!val)) {
    inet6_device_enable_change(entry_idev(ctl));
  }
  rtnl_unlock();
  return 0;
}

}  // namespace

int conf_forwarding_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return conf_write_locked(ctl, write, ubuf, lenp, ppos, forwarding_apply);
}
int conf_linkdown_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return conf_write_locked(ctl, write, ubuf, lenp, ppos, linkdown_apply);
}
int conf_disable_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  return conf_write_locked(ctl, write, ubuf, lenp, ppos, disable_apply);
}

int conf_proxy_ndp_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  int *p = (int *)ctl->data;
  int old = *p;
  loff_t pos = *ppos;
  int ret = proc_dointvec(ctl, write, ubuf, lenp, ppos);
  if (write && *p != old) {
    // The restarted write starts where this one did.
    if (!rtnl_trylock()) {
      *ppos = pos;
      return restart_syscall_now();
    }
    net_namespace *net = &init_net;
    inet6_device_config *cnf = entry_record(ctl);
    inet6_netconf_notify(net, NETCONFA_PROXY_NEIGH, netconf_ifindex(net, cnf, entry_idev(ctl)), cnf);
    rtnl_unlock();
  }
  return ret;
}

// The entry's extra1 and extra2 hold the record and the device, but proc_dointvec_minmax reads
// them as pointers to the bounds, so a private copy swaps them. A device with an MTU of 1500
// accepts 1280 to 1500; without a device the upper bound is the largest int.
int conf_mtu_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  inet6_device *idev = entry_idev(ctl);
  int max_mtu = idev ? (int)idev->dev->mtu : 0x7fffffff;
  sysctl_table lctl = *ctl;
  lctl.extra1 = &min_mtu;
  lctl.extra2 = &max_mtu;
  return proc_dointvec_minmax(&lctl, write, ubuf, lenp, ppos);
}

int conf_stable_secret_handler(sysctl_table *ctl, int write, char *ubuf, size_t *lenp, loff_t *ppos) {
  net_namespace *net = &init_net;
  inet6_device_config *cnf = entry_record(ctl);
  if (cnf == ipv6_devconf_all(net)) return -EIO;
  // Reads take the lock too, so they cannot print a secret that is only partly stored.
  if (!rtnl_trylock()) return restart_syscall_now();
  int err;
  // Room for the longest text form of an IPv6 address, 45 characters, and the ending null.
  char str[46];
  sysctl_table lctl = *ctl;
  lctl.data = str;
  lctl.maxlen = sizeof(str);
  memset(str, 0, sizeof(str));
  // An unset secret reads as an error rather than as an address of zeros.
  if (!write && !cnf->stable_secret.initialized) {
    err = -EIO;
    goto out;
  }
  if (!write) snprintf(str, sizeof(str), "%pI6", &cnf->stable_secret.secret);
  err = proc_dostring(&lctl, write, ubuf, lenp, ppos);
  if (err || !write) goto out;
  {
    in6_addr addr;
    // Trailing newlines and blanks are trimmed, and the parser must then stop exactly at the end.
    // An address followed by other text is refused and the stored secret stays as it was.
    size_t n = strlen(str);
    while (n && (str[n - 1] == '\n' || str[n - 1] == ' ')) str[--n] = 0;
    const char *end = nullptr;
    if (!n || in6_pton(str, (int)n, addr.s6_addr, -1, &end) != 1 || end != str + n) {
      err = -EIO;
      goto out;
    }
    cnf->stable_secret.initialized = true;
    cnf->stable_secret.secret = addr;
    // A secret on "default" switches each device that has IPv6 state to stable-privacy
    // identifiers; the secret itself is not copied to them here.
    if (cnf == ipv6_devconf_dflt(net)) {
      net_device *dev;
      for_each_netdev(net, dev) {
        inet6_device *idev = __in6_dev_get(dev);
        if (idev) idev->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
      }
    } else if (inet6_device *idev = entry_idev(ctl)) {
      idev->addr_gen_mode = IN6_ADDR_GEN_MODE_STABLE_PRIVACY;
    }
  }
out:
  rtnl_unlock();
  return err;
}

// ---------------------------------------------------------------------------
// Directories.

int inet6_conf_sysctl_register(net_namespace *net, const char *name, inet6_device *idev,
                               inet6_device_config *cnf) {
  // Zeroed, so that the entry after the last row ends the table.
  auto *t = (conf_sysctl_table *)kzalloc(sizeof(conf_sysctl_table), GFP_KERNEL);
  if (!t) return -ENOBUFS;
  for (unsigned k = 0; k < CONF_ENTRIES; k++) {
    const conf_row &r = conf_rows[k];
    // data points straight into cnf, so cnf must outlive the registration. The secret gets 46
    // bytes for its text form, the other settings the size of an int.
    t->vars[k] = sysctl_table{.procname = r.name,
                              .data = (char *)cnf + r.offset,
                              .maxlen = r.kind == K_SECRET ? 46 : (int)sizeof(int),
                              .mode = r.mode,
                              .child = nullptr,
                              .proc_handler = handler_of(r.kind),
                              .poll = nullptr,
                              .extra1 = cnf,
                              .extra2 = idev};
  }
  t->idev = idev;
  char path[31];
  snprintf(path, sizeof(path), "net/ipv6/conf/%s", name);
  t->header = register_net_sysctl(net, path, t->vars);
  if (!t->header) {
    kfree(t);
    return -ENOBUFS;
  }
  cnf->sysctl_header = t;
  return 0;
}

// A second call does nothing, because the pointer is cleared. The table is freed only after it is
// unregistered, as the registration still uses it until then.
void inet6_conf_sysctl_unregister(inet6_device_config *cnf) {
  auto *t = (conf_sysctl_table *)cnf->sysctl_header;
  if (!t) return;
  cnf->sysctl_header = nullptr;
  unregister_net_sysctl_table(t->header);
  kfree(t);
}

int inet6_device_sysctl_register(inet6_device *idev) {
  net_device *dev = idev->dev;
  // A device with either name would collide with the directory of a shared record.
  if (!strcmp(dev->name, "all") || !strcmp(dev->name, "default")) return -EINVAL;
  int err = 0;
  // The neighbour directory comes first and is taken back if the second registration fails, so an
  // error leaves neither behind.
  if (idev->nd_parms) {
    err = neigh_sysctl_register(dev, idev->nd_parms, ndisc_sysctl_handler);
    if (err) return err;
  }
  err = inet6_conf_sysctl_register(dev_net(dev), dev->name, idev, &idev->cnf);
  if (err && idev->nd_parms) neigh_sysctl_unregister(idev->nd_parms);
  return err;
}

void inet6_device_sysctl_unregister(inet6_device *idev) {
  inet6_conf_sysctl_unregister(&idev->cnf);
  if (idev->nd_parms) neigh_sysctl_unregister(idev->nd_parms);
}

// ---------------------------------------------------------------------------
// Configured addresses.

int ipv6_autojoin_config(net_namespace *net, bool join, const in6_addr *addr, int ifindex) {
  sock *sk = net->ipv6.mc_autojoin_sk;
  if (!sk) return -ENOPROTOOPT;  // no socket family: no group memberships at all
  // The memberships belong to one socket of the namespace, and its lock keeps joins and drops
  // apart.
  lock_sock(sk);
  int err = join ? ipv6_sock_mc_join(sk, ifindex, addr) : ipv6_sock_mc_drop(sk, ifindex, addr);
  release_sock(sk);
  return err;
}

int inet6_address_configure(net_namespace *net, int ifindex, const in6_addr *pfx, const in6_addr *peer_pfx,
                            unsigned plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft) {
  ASSERT_RTNL();
  // A valid lifetime of zero would make an address that the aging check deletes at once.
  if (plen > 128 || !valid_lft || prefered_lft > valid_lft) return -EINVAL;
  // A temporary address replaces the lower 8 bytes, so the prefix must be exactly 64 bits long.
  if ((ifa_flags & IFA_F_MANAGETEMPADDR) && plen != 64) return -EINVAL;
  net_device *dev = __dev_get_by_index(net, ifindex);
  if (!dev) return -ENODEV;
  inet6_device *idev = inet6_device_attach(dev);
  if (IS_ERR(idev)) return (int)PTR_ERR(idev);
  // The group is joined before the address exists and dropped again if adding it fails.
  if (ifa_flags & IFA_F_MCAUTOJOIN) {
    int err = ipv6_autojoin_config(net, true, pfx, ifindex);
    if (err < 0) return err;
  }
  int scope = (int)ipv6_addr_scope(pfx);
  unsigned long rt_expires = 0;
  u32 rt_flags = 0;
  // An infinite address is marked permanent and its route gets no expiry. A finite lifetime is
  // capped first, and the route then lasts as long as the address: 3600 gives 3600 * HZ.
  if (valid_lft == INFINITY_LIFE_TIME) {
    ifa_flags |= IFA_F_PERMANENT;
  } else {
    if (valid_lft > ADDRCONF_TIMEOUT_CAP) valid_lft = ADDRCONF_TIMEOUT_CAP;
    rt_expires = (unsigned long)valid_lft * HZ;
    rt_flags = RTF_EXPIRES;
  }
  if (prefered_lft != INFINITY_LIFE_TIME) {
    if (prefered_lft > ADDRCONF_TIMEOUT_CAP) prefered_lft = ADDRCONF_TIMEOUT_CAP;
    // Zero preferred life is accepted: the address is valid but deprecated from the start.
    if (!prefered_lft) ifa_flags |= IFA_F_DEPRECATED;
  }
  inet6_address *ifp = inet6_address_add(idev, pfx, peer_pfx, (int)plen, scope, ifa_flags, valid_lft, prefered_lft);
  if (IS_ERR(ifp)) {
    if (ifa_flags & IFA_F_MCAUTOJOIN) (void)ipv6_autojoin_config(net, false, pfx, ifindex);
    return (int)PTR_ERR(ifp);
  }
  if (!(ifa_flags & IFA_F_NOPREFIXROUTE)) prefix_route_add(&ifp->addr, (int)ifp->prefix_len, dev, rt_expires, rt_flags);
  dad_request(ifp);
  if (ifa_flags & IFA_F_MANAGETEMPADDR)
    tempaddr_lifetimes_manage(idev, ifp, valid_lft, prefered_lft, true, jiffies);
  in6_ifa_put(ifp);
  address_lifetime_check();
  return 0;
}

int inet6_address_unconfigure(net_namespace *net, int ifindex, u32 ifa_flags, const in6_addr *pfx,
                              unsigned plen) {
  ASSERT_RTNL();
  if (plen > 128) return -EINVAL;
  net_device *dev = __dev_get_by_index(net, ifindex);
  if (!dev) return -ENODEV;
  inet6_device *idev = __in6_dev_get(dev);
  if (!idev) return -ENXIO;
  inet6_address *found = nullptr;
  {
    bh_guard g;
    inet6_address *ifp;
    list_for_each_entry (ifp, &idev->addr_list, if_list) {
      // The prefix length must match too: an address configured with /64 is not found by a request
      // for /128.
      if (ifp->prefix_len == plen && ipv6_addr_equal(pfx, &ifp->addr)) {
        // Held before bottom halves are allowed again, so the entry cannot be freed before its use
        // below. inet6_address_delete takes this reference over.
        in6_ifa_hold(ifp);
        found = ifp;
        break;
      }
    }
  }
  if (!found) return -EADDRNOTAVAIL;
  // Must come before the deletion, while found still owns its temporary addresses. Zero lifetimes
  // make the aging check below delete them.
  if (!(found->flags & IFA_F_TEMPORARY) && (ifa_flags & IFA_F_MANAGETEMPADDR))
    tempaddr_lifetimes_manage(idev, found, 0, 0, false, jiffies);
  inet6_address_delete(found);
  address_lifetime_check();
  // pfx is the caller's copy, so it can still be read after the entry has been deleted.
  if (ipv6_addr_is_multicast(pfx)) (void)ipv6_autojoin_config(net, false, pfx, ifindex);
  return 0;
}

// ---------------------------------------------------------------------------
// Ioctls.

namespace {


}  // namespace

int addrconf_ioctl_add(net_namespace *net, u32 arg) {
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  in6_ifreq ireq;
  // Copied before the lock is taken, so a page fault on user memory does not hold up others.
  if (copy_from_user(&ireq, arg, sizeof(ireq))) return -EFAULT;
  rtnl_guard lock;
  return inet6_address_configure(net, ireq.ifr6_ifindex, &ireq.ifr6_addr, nullptr, ireq.ifr6_prefixlen,
                                 IFA_F_PERMANENT, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
}

int addrconf_ioctl_del(net_namespace *net, u32 arg) {
  if (!ns_capable(net->user_ns, CAP_NET_ADMIN)) return -EPERM;
  in6_ifreq ireq;
  if (copy_from_user(&ireq, arg, sizeof(ireq))) return -EFAULT;
  rtnl_guard lock;
  // Flags of 0 leave the lifetimes of temporary addresses alone.
  return inet6_address_unconfigure(net, ireq.ifr6_ifindex, 0, &ireq.ifr6_addr, ireq.ifr6_prefixlen);
}

// Makes a tunnel to the IPv4 address embedded in a v4-compatible IPv6 address and brings it up.
// The index must name a sit device, whose own ioctl operation creates the tunnel.
int addrconf_ioctl_set_dstaddr_request(net_namespace *net, const in6_ifreq *ireq) {
  ASSERT_RTNL();
  net_device *dev = __dev_get_by_index(net, ireq->ifr6_ifindex);
  if (!dev || dev->type != ARPHRD_SIT) return -ENODEV;
  if (!(__ipv6_addr_type(&ireq->ifr6_addr) & IPV6_ADDR_COMPATv4)) return -EADDRNOTAVAIL;
  ip_tunnel_parm p{};
  // Outer header: version 4 with five 32-bit words, so 20 bytes, and protocol 41 for IPv6 carried
  // in IPv4. The destination is the last 32 bits of the requested address.
  p.iph.ihl_version = 0x45;
  p.iph.ttl = 64;
  p.iph.protocol = 41;
  p.iph.daddr = ireq->ifr6_addr.s6_addr32[3];
  if (!dev->netdev_ops || !dev->netdev_ops->ndo_do_ioctl) return -EOPNOTSUPP;
  // The block sits in kernel memory: the device's operation reads it as
  // its request and names the tunnel it made.
  int err = dev->netdev_ops->ndo_do_ioctl(dev, &p, 0x89F1);
  if (err) return err;
  p.name[IFNAMSIZ - 1] = 0;
  net_device *tun = __dev_get_by_name(net, p.name);
  if (!tun) return -ENOBUFS;
  return dev_open(tun);
}

int addrconf_ioctl_set_dstaddr(net_namespace *net, u32 arg) {
  in6_ifreq ireq;
  rtnl_guard lock;
  if (copy_from_user(&ireq, arg, sizeof(ireq))) return -EFAULT;
  return addrconf_ioctl_set_dstaddr_request(net, &ireq);
}

int addrconf_ioctl(net_namespace *net, unsigned cmd, u32 arg) {
  switch (cmd) {
    case 0x8916:
      return addrconf_ioctl_add(net, arg);
    case 0x8936:
      return addrconf_ioctl_del(net, arg);
    case 0x8918:
      return addrconf_ioctl_set_dstaddr(net, arg);
    default:
      return -515;
  }
}

// ---------------------------------------------------------------------------
// /proc/net/if_inet6.

namespace {

// Cursor kept between reads. bucket and offset say where the walk stands and last says which file
// position that is; if_inet6_start uses them only when the position asked for fits.
struct if_inet6_state {
  seq_net_state p;
  int bucket;
  int offset;    // entries of the bucket returned so far
  loff_t last;   // file position of the entry returned last
};

// The entry after the first `offset` of the current bucket or in a later
// bucket.
inet6_address *if_inet6_from(if_inet6_state *st) {
  // offset counts the entries handed out from this bucket: with 2, the first two are skipped, the
  // third is returned and offset becomes 3. It goes back to 0 with each new bucket.
  for (; st->bucket < (int)IN6_ADDR_HSIZE; ++st->bucket, st->offset = 0) {
    int p = 0;
    inet6_address *ifa;
    hlist_for_each_entry_rcu(ifa, &inet6_addr_lst[st->bucket], addr_lst) {
      if (p++ < st->offset) continue;
      st->offset++;
      return ifa;
    }
  }
  return nullptr;
}

// Follows the link from ifa while the bucket lasts, and keeps offset in step so that a later read
// can find the place by counting.
inet6_address *if_inet6_get_next(if_inet6_state *st, inet6_address *ifa) {
  if (ifa->addr_lst.next) {
    st->offset++;
    return hlist_entry(ifa->addr_lst.next, inet6_address, addr_lst);
  }
  ++st->bucket;
  st->offset = 0;
  return if_inet6_from(st);
}

}  // namespace

// A read that stopped at an entry that did not fit starts again at that
// entry; one that used all it was given starts at the entry after it; any
// other position is walked to from the start.
void *if_inet6_start(seq_file *seq, loff_t *pos) {
  auto *st = (if_inet6_state *)seq->private_;
  // Stays in force until if_inet6_stop, so it covers next and show as well.
  local_bh_disable();
  if (*pos && *pos == st->last && st->offset > 0) {
    // Steps back one: if the entry at this position was the third of its bucket, offset goes from
    // 3 to 2 and if_inet6_from returns that entry again.
    st->offset--;
  } else if (!*pos || *pos != st->last + 1) {
    st->bucket = 0;
    st->offset = 0;
    inet6_address *ifa = if_inet6_from(st);
    for (loff_t i = 0; ifa && i < *pos; i++) ifa = if_inet6_get_next(st, ifa);
    st->last = *pos;
    return ifa;
  }
  st->last = *pos;
  return if_inet6_from(st);
}

void *if_inet6_next(seq_file *seq, void *v, loff_t *pos) {
  auto *st = (if_inet6_state *)seq->private_;
  // The position moves on even when no entry is left, so the next start does not fall on one
  // already shown.
  ++*pos;
  st->last = *pos;
  return if_inet6_get_next(st, (inet6_address *)v);
}

// Pairs with the disable in if_inet6_start; seq_file calls it even when start returned null.
void if_inet6_stop(seq_file *, void *) { local_bh_enable(); }

int if_inet6_show(seq_file *seq, void *v) {
  auto *ifp = (inet6_address *)v;
  // The numbers are in hex, so a prefix length of 64 shows as 40, and only the low 8 bits of the
  // flags are printed.
  seq_printf(seq, "%pi6 %02x %02x %02x %02x %8s\n", &ifp->addr, ifp->idev->dev->ifindex, ifp->prefix_len,
             ifp->scope, (u8)ifp->flags, ifp->idev->dev->name);
  return 0;
}

namespace {

constinit const seq_operations if_inet6_seq_ops = {
    .start = if_inet6_start,
    .stop = if_inet6_stop,
    .next = if_inet6_next,
    .show = if_inet6_show,
};

}  // namespace

int if_inet6_open(inode *ino, file *f) { return seq_open_net(ino, f, &if_inet6_seq_ops, sizeof(if_inet6_state)); }

namespace {

constinit const file_operations if_inet6_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = if_inet6_open, .release = seq_release_net};

int if_inet6_namespace_init(net_namespace *net) {
  return proc_create("if_inet6", 0444, net->proc_net, &if_inet6_fops) ? 0 : -ENOMEM;
}
void if_inet6_namespace_exit(net_namespace *net) { remove_proc_entry("if_inet6", net->proc_net); }

pernet_ops if_inet6_ops = {.list = {}, .init = if_inet6_namespace_init, .exit = if_inet6_namespace_exit,
                           .exit_batch = nullptr, .id = nullptr, .size = 0};
pernet_ops addrconf_ops = {.list = {}, .init = addrconf_namespace_init, .exit = addrconf_namespace_exit,
                           .exit_batch = nullptr, .id = nullptr, .size = 0};
notifier_block addrconf_notifier = {.notifier_call = addrconf_device_event, .next = nullptr, .priority = 0};

}  // namespace

int if_inet6_init() { return register_pernet_subsys(&if_inet6_ops); }
void if_inet6_cleanup() { unregister_pernet_subsys(&if_inet6_ops); }

// ---------------------------------------------------------------------------
// Start-up.


int addrconf_namespace_init(net_namespace *net) {
  auto *all = (inet6_device_config *)kmemdup(&ipv6_devconf_template, sizeof(inet6_device_config), GFP_KERNEL);
  auto *dflt = (inet6_device_config *)kmemdup(&ipv6_devconf_template, sizeof(inet6_device_config), GFP_KERNEL);
  if (!all || !dflt) {
    kfree(all);
    kfree(dflt);
    return -ENOMEM;
  }
  // These parameters go into "default" only; "all" keeps the template's values.
  dflt->disable_ipv6 = ipv6_disable_ipv6_param;
  dflt->autoconf = ipv6_autoconf_param;
  all->stable_secret.initialized = false;
  dflt->stable_secret.initialized = false;
  // Set before the directories appear, because handlers compare their record with these pointers.
  devconf_all_rec = all;
  devconf_dflt_rec = dflt;
  int err = inet6_conf_sysctl_register(net, "all", nullptr, all);
  if (err) goto err_all;
  err = inet6_conf_sysctl_register(net, "default", nullptr, dflt);
  if (err) goto err_dflt;
  return 0;
err_dflt:
  inet6_conf_sysctl_unregister(all);
err_all:
  devconf_all_rec = devconf_dflt_rec = nullptr;
  kfree(all);
  kfree(dflt);
  return err;
}

// The directories go before the records, since their entries point into them.
void addrconf_namespace_exit(net_namespace *) {
  inet6_conf_sysctl_unregister(devconf_dflt_rec);
  inet6_conf_sysctl_unregister(devconf_all_rec);
  kfree(devconf_dflt_rec);
  kfree(devconf_all_rec);
  devconf_all_rec = devconf_dflt_rec = nullptr;
}

// A failure jumps to the label that undoes just the steps already done, the latest first. A new
// step needs its undo at the matching place among the labels.
int addrconf_init() {
  int err = ipv6_label_init();
  if (err < 0) {
    pr_crit("IPv6: %s: cannot initialize default policy table: %d\n", "addrconf_init", err);
    return err;
  }
  err = register_pernet_subsys(&addrconf_ops);
  if (err < 0) goto out_label;
  addrconf_wq = alloc_workqueue("%s", WQF_MEM_RECLAIM, 1, "ipv6_addrconf");
  if (!addrconf_wq) {
    err = -ENOMEM;
    goto out_nowq;
  }
  // The hash heads must be ready before the first device gets its IPv6 state.
  for (unsigned i = 0; i < IN6_ADDR_HSIZE; i++) INIT_HLIST_HEAD(&inet6_addr_lst[i]);
  {
    rtnl_guard lock;
    inet6_device *idev = loopback_dev ? inet6_device_get_or_create(loopback_dev) : nullptr;
    if (loopback_dev && !idev) {
      err = -ENOMEM;
      // Leaving the block releases the lock, which out_wq then takes again.
      goto out_wq;
    }
  }
  err = register_netdevice_notifier(&addrconf_notifier);
  if (err) goto out_wq;
  address_lifetime_check_now();
  err = addrconf_link_af_register();
  if (err) goto out_notifier;
  err = addrconf_netlink_register();
  if (err) goto out_af;
  err = ipv6_label_netlink_register();
  if (err) goto out_netlink;
  return 0;
out_netlink:
  addrconf_netlink_unregister();
out_af:
  addrconf_link_af_unregister();
out_notifier:
  (void)unregister_netdevice_notifier(&addrconf_notifier);
out_wq:
  if (loopback_dev) {
    rtnl_guard lock;
    if (__in6_dev_get(loopback_dev)) (void)addrconf_device_shutdown(loopback_dev, 2);
  }
  // Outside the locked block, because a running pass may be waiting for that lock.
  address_lifetime_check_stop();
  destroy_workqueue(addrconf_wq);
  addrconf_wq = nullptr;
out_nowq:
  unregister_pernet_subsys(&addrconf_ops);
out_label:
  ipv6_label_cleanup();
  return err;
}

// Cuts off device events, settings and netlink requests first, then removes the state of the
// devices, and stops the aging work and frees its queue last.
void addrconf_shutdown() {
  (void)unregister_netdevice_notifier(&addrconf_notifier);
  unregister_pernet_subsys(&addrconf_ops);
  // The link part's unregistration takes the routing-netlink lock itself.
  addrconf_link_af_unregister();
  ipv6_label_netlink_unregister();
  addrconf_netlink_unregister();
  {
    // Held just for this block: address_lifetime_check_stop below waits for a pass that needs the
    // same lock.
    rtnl_guard lock;
    net_device *dev;
    for_each_netdev(&init_net, dev) {
      if (!__in6_dev_get(dev) || dev == loopback_dev) continue;
      (void)addrconf_device_shutdown(dev, 1);
    }
    if (loopback_dev) (void)addrconf_device_shutdown(loopback_dev, 2);
    // With the devices' state removed no address may be left. A filled bucket is reported, and its
    // index is part of the number given.
    for (unsigned i = 0; i < IN6_ADDR_HSIZE; i++) {
      if (!hlist_empty(&inet6_addr_lst[i])) __WARN_REPORT_NULL_AT("net/ipv6/addrconf", 6000 + i);
    }
  }
  // The aging work re-arms itself; stop it before its queue goes.
  address_lifetime_check_stop();
  ipv6_label_cleanup();
  destroy_workqueue(addrconf_wq);
  addrconf_wq = nullptr;
}
