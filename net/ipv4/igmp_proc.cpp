// The namespace's view of IPv4 multicast: /proc/net/igmp (every device's
// groups with the IGMP version in force and each group's report timer),
// /proc/net/mcfilter (every source of every group's merged filter), and the
// IGMP auto-join socket that addresses with the auto-join flag join their
// groups through.
//
// Both files are read under RCU: groups are followed through their list
// links only, and are freed after a grace period. A group's sources change
// under its lock, which the mcfilter walk holds while its position is
// inside that group.
#include <veska/errno.h>
#include <veska/igmp.h>
#include <veska/igmp_sock.h>
#include <veska/inet_sock.h>
#include <veska/inetdevice.h>
#include <veska/jiffies.h>
#include <veska/net_namespace.h>
#include <veska/net.h>
#include <veska/netdevice.h>
#include <veska/printk.h>
#include <veska/proc_net.h>
#include <veska/rcupdate.h>
#include <veska/seq_file.h>

#include "igmp_internal.h"

namespace {

// The device after dev in the namespace's list that has IPv4 state
// (starting from the first when dev is null).
net_device *igmp_next_inet_device(net_namespace *net, net_device *dev, in_device **in_devp) {
  list_head *pos = dev ? dev->dev_list.next : net->dev_base_head.next;
  for (; pos != &net->dev_base_head; pos = pos->next) {
    net_device *d = list_entry(pos, net_device, dev_list);
    if (in_device *in_dev = __in_dev_get_rcu(d)) {
      *in_devp = in_dev;
      return d;
    }
  }
  *in_devp = nullptr;
  return nullptr;
}

// --- /proc/net/igmp --------------------------------------------------------

struct igmp_mc_iter_state {
  seq_net_state p;
  net_device *dev;
  in_device *in_dev;
};

// The first group of the current device or of a later one.
igmp_group *igmp_mc_first_from(seq_file *seq, net_device *dev, in_device *in_dev) {
  auto *state = (igmp_mc_iter_state *)seq->private_;
  net_namespace *net = seq_file_net(seq);
  for (; dev; dev = igmp_next_inet_device(net, dev, &in_dev)) {
    if (igmp_group *im = rcu_dereference(in_dev->mc_list)) {
      state->dev = dev;
      state->in_dev = in_dev;
      return im;
    }
  }
  state->dev = nullptr;
  state->in_dev = nullptr;
  return nullptr;
}

igmp_group *igmp_mc_get_first(seq_file *seq) {
  in_device *in_dev;
  net_device *dev = igmp_next_inet_device(seq_file_net(seq), nullptr, &in_dev);
  return igmp_mc_first_from(seq, dev, in_dev);
}

igmp_group *igmp_mc_get_next(seq_file *seq, igmp_group *im) {
  auto *state = (igmp_mc_iter_state *)seq->private_;
  if (igmp_group *next = rcu_dereference(im->next_rcu)) return next;
  in_device *in_dev;
  net_device *dev = igmp_next_inet_device(seq_file_net(seq), state->dev, &in_dev);
  return igmp_mc_first_from(seq, dev, in_dev);
}

void *igmp_mc_seq_start(seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  if (!*pos) return seq_header_token;
  igmp_group *im = igmp_mc_get_first(seq);
  for (loff_t i = 1; im && i < *pos; i++) im = igmp_mc_get_next(seq, im);
  return im;
}

void *igmp_mc_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return v == seq_header_token ? igmp_mc_get_first(seq) : igmp_mc_get_next(seq, (igmp_group *)v);
}

void igmp_mc_seq_stop(seq_file *seq, void *) {
  auto *state = (igmp_mc_iter_state *)seq->private_;
  state->dev = nullptr;
  state->in_dev = nullptr;
  rcu_read_unlock();
}

int igmp_mc_seq_show(seq_file *seq, void *v) {
  if (v == seq_header_token) {
    seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
    return 0;
  }
  auto *im = (igmp_group *)v;
  auto *state = (igmp_mc_iter_state *)seq->private_;
  in_device *in_dev = state->in_dev;
  if (rcu_dereference(in_dev->mc_list) == im) {
    static constexpr const char *versions[] = {"V1", "V2", "V3"};
    int v = igmp_version(in_dev);
    seq_printf(seq, "%d\t%-10s: %5d %7s\n", state->dev->ifindex, state->dev->name, in_dev->mc_count,
               versions[v >= 1 && v <= 3 ? v - 1 : 2]);
  }
  // A timer whose expiry has passed but which has not run yet shows 0.
  long delta = im->tm_running ? (long)(im->timer.expires - jiffies) : 0;
  if (delta < 0) delta = 0;
  seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr.raw, im->users, im->tm_running,
             (unsigned long)jiffies_to_clock_t(delta), im->reporter);
  return 0;
}

constinit const seq_operations igmp_mc_seq_ops = {
    .start = igmp_mc_seq_start,
    .stop = igmp_mc_seq_stop,
    .next = igmp_mc_seq_next,
    .show = igmp_mc_seq_show,
};

int igmp_mc_seq_open(inode *ino, file *f) {
  return seq_open_net(ino, f, &igmp_mc_seq_ops, sizeof(igmp_mc_iter_state));
}

constinit const file_operations igmp_mc_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = igmp_mc_seq_open, .release = seq_release_net};

// --- /proc/net/mcfilter ----------------------------------------------------

struct igmp_mcf_iter_state {
  seq_net_state p;
  net_device *dev;
  in_device *idev;
  igmp_group *im;  // locked while the position is inside it
};

// The first source at or after group im of the current device, or of the
// groups of later devices; leaves that source's group locked.
igmp_source *igmp_mcf_first_from(seq_file *seq, net_device *dev, in_device *idev, igmp_group *im) {
  auto *state = (igmp_mcf_iter_state *)seq->private_;
  net_namespace *net = seq_file_net(seq);
  while (dev) {
    for (; im; im = rcu_dereference(im->next_rcu)) {
      igmp_group_lock(im);
      if (igmp_source *psf = im->sources) {
        state->dev = dev;
        state->idev = idev;
        state->im = im;
        return psf;
      }
      igmp_group_unlock(im);
    }
    dev = igmp_next_inet_device(net, dev, &idev);
    if (dev) im = rcu_dereference(idev->mc_list);
  }
  state->dev = nullptr;
  state->idev = nullptr;
  state->im = nullptr;
  return nullptr;
}

igmp_source *igmp_mcf_get_first(seq_file *seq) {
  in_device *idev;
  net_device *dev = igmp_next_inet_device(seq_file_net(seq), nullptr, &idev);
  return igmp_mcf_first_from(seq, dev, idev, dev ? rcu_dereference(idev->mc_list) : nullptr);
}

igmp_source *igmp_mcf_get_next(seq_file *seq, igmp_source *psf) {
  auto *state = (igmp_mcf_iter_state *)seq->private_;
  if (psf->sf_next) return psf->sf_next;
  igmp_group *im = state->im;
  state->im = nullptr;
  igmp_group_unlock(im);
  return igmp_mcf_first_from(seq, state->dev, state->idev, rcu_dereference(im->next_rcu));
}

void *igmp_mcf_seq_start(seq_file *seq, loff_t *pos) {
  rcu_read_lock();
  if (!*pos) return seq_header_token;
  igmp_source *psf = igmp_mcf_get_first(seq);
  for (loff_t i = 1; psf && i < *pos; i++) psf = igmp_mcf_get_next(seq, psf);
  return psf;
}

void *igmp_mcf_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  return v == seq_header_token ? igmp_mcf_get_first(seq) : igmp_mcf_get_next(seq, (igmp_source *)v);
}

void igmp_mcf_seq_stop(seq_file *seq, void *) {
  auto *state = (igmp_mcf_iter_state *)seq->private_;
  if (state->im) {
    igmp_group_unlock(state->im);
    state->im = nullptr;
  }
  state->idev = nullptr;
  state->dev = nullptr;
  rcu_read_unlock();
}

int igmp_mcf_seq_show(seq_file *seq, void *v) {
  if (v == seq_header_token) {
    seq_puts(seq, "Idx Device        MCA        SRC    INC    EXC\n");
    return 0;
  }
  auto *psf = (igmp_source *)v;
  auto *state = (igmp_mcf_iter_state *)seq->private_;
  seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", state->dev->ifindex, state->dev->name,
             state->im->multiaddr.raw, psf->sf_inaddr.raw, psf->sf_count[MCAST_INCLUDE],
             psf->sf_count[MCAST_EXCLUDE]);
  return 0;
}

constinit const seq_operations igmp_mcf_seq_ops = {
    .start = igmp_mcf_seq_start,
    .stop = igmp_mcf_seq_stop,
    .next = igmp_mcf_seq_next,
    .show = igmp_mcf_seq_show,
};

int igmp_mcf_seq_open(inode *ino, file *f) {
  return seq_open_net(ino, f, &igmp_mcf_seq_ops, sizeof(igmp_mcf_iter_state));
}

constinit const file_operations igmp_mcf_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = igmp_mcf_seq_open, .release = seq_release_net};

}  // namespace

// --- Namespace start-up and teardown ---------------------------------------

int igmp_namespace_init(net_namespace *net) {
  if (!proc_create("igmp", 0444, net->proc_net, &igmp_mc_seq_fops)) return -ENOMEM;
  if (!proc_create("mcfilter", 0444, net->proc_net, &igmp_mcf_seq_fops)) {
    remove_proc_entry("igmp", net->proc_net);
    return -ENOMEM;
  }
  int err = inet_ctl_sock_create(&net->ipv4.mc_autojoin_sk, AF_INET, SOCK_DGRAM, 0, net);
  if (err < 0) {
    pr_err("Failed to initialize the IGMP autojoin socket (err %d)\n", err);
    net->ipv4.mc_autojoin_sk = nullptr;
    remove_proc_entry("mcfilter", net->proc_net);
    remove_proc_entry("igmp", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void igmp_namespace_exit(net_namespace *net) {
  remove_proc_entry("mcfilter", net->proc_net);
  remove_proc_entry("igmp", net->proc_net);
  if (sock *sk = net->ipv4.mc_autojoin_sk) {
    net->ipv4.mc_autojoin_sk = nullptr;
    sock_release(sk->sk_socket);
  }
}

static pernet_ops igmp_net_ops = {.init = igmp_namespace_init, .exit = igmp_namespace_exit};

int igmp_sock_pernet_register() { return register_pernet_subsys(&igmp_net_ops); }
void igmp_sock_pernet_unregister() { unregister_pernet_subsys(&igmp_net_ops); }
