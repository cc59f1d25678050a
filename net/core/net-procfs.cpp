// /proc/net/dev and /proc/net/dev_mcast: the namespace's devices, bucket
// by bucket of the index hash, with their counters and multicast lists.
#include <veska/bottom_half.h>
#include <veska/errno.h>
#include <veska/netdevice.h>
#include <veska/proc_net.h>
#include <veska/rcupdate.h>
#include <veska/read_write.h>
#include <veska/seq_file.h>
#include <veska/wireless.h>


namespace {

// Prints the devices of a namespace, and their multicast addresses, through the seq_file iterator.
// Both files share one walk: start takes the RCU read lock and returns the header token or a
// device, next advances the position, and stop drops the lock; only the show functions differ. The
// file position is the whole cursor: its high bits hold the hash bucket and its low bits a 1-based
// place in that bucket's chain, so each step counts again from the chain's head. Two pernet_ops
// create and remove the entries for each namespace.
constexpr unsigned BUCKET_SPACE = 32 - NETDEV_HASHBITS - 1;
constexpr loff_t get_bucket(loff_t x) { return x >> BUCKET_SPACE; }
constexpr loff_t get_offset(loff_t x) { return x & ((1 << BUCKET_SPACE) - 1); }
// With NETDEV_HASHBITS at 8, for example, the shift is 23, and bucket 2, offset 3 packs to
// 16777219.
constexpr loff_t set_bucket_offset(loff_t b, loff_t o) { return (b << BUCKET_SPACE) | o; }

// A null would end the walk, so the header needs a non-null value that is no device's address.
void *const HEADER_TOKEN = (void *)1;

// Offset 0 matches nothing, since count is already 1 at the first comparison. A chain that changes
// between two reads can make the walk skip or repeat a device.
net_device *dev_from_same_bucket(seq_file *seq, loff_t *pos) {
  net_namespace *net = seq_file_net(seq);
  hlist_head *h = &net->dev_index_head[get_bucket(*pos)];
  loff_t count = 0, offset = get_offset(*pos);
  net_device *dev;
  hlist_for_each_entry_rcu (dev, h, index_hlist)
    if (++count == offset) return dev;
  return nullptr;
}

net_device *dev_from_bucket(seq_file *seq, loff_t *pos) {
  do {
    net_device *dev = dev_from_same_bucket(seq, pos);
    if (dev) return dev;
    // With two devices in bucket 0, position 3 finds nothing there and the search goes on at
    // bucket 1, offset 1.
    loff_t bucket = get_bucket(*pos) + 1;
    *pos = set_bucket_offset(bucket, 1);
  } while (get_bucket(*pos) < (loff_t)NETDEV_HASHENTRIES);
  return nullptr;
}

void *dev_seq_start(seq_file *seq, loff_t *pos) {
  // Taken before any return, because seq_file calls stop even when start returns null.
  rcu_read_lock();
  if (!*pos) return HEADER_TOKEN;
  if (get_bucket(*pos) >= (loff_t)NETDEV_HASHENTRIES) return nullptr;
  return dev_from_bucket(seq, pos);
}

void *dev_seq_next(seq_file *seq, void *, loff_t *pos) {
  ++*pos;
  if (get_bucket(*pos) >= (loff_t)NETDEV_HASHENTRIES) return nullptr;
  return dev_from_bucket(seq, pos);
}

void dev_seq_stop(seq_file *, void *) { rcu_read_unlock(); }

int dev_seq_show(seq_file *seq, void *v) {
  if (v == HEADER_TOKEN) {
    seq_puts(seq,
             "Inter-|   Receive                                                |  Transmit\n"
             " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
             "colls carrier compressed\n");
    return 0;
  }
  auto *dev = (net_device *)v;
  rtnl_link_stats64 s;
  const rtnl_link_stats64 *st = dev_get_stats(dev, &s);
  using ull = unsigned long long;
  // Some columns are sums: 3 in rx_dropped and 2 in rx_missed_errors print as a drop count of 5.
  seq_printf(seq, "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
             dev->name, (ull)st->rx_bytes, (ull)st->rx_packets, (ull)st->rx_errors,
             (ull)(st->rx_dropped + st->rx_missed_errors), (ull)st->rx_fifo_errors,
             (ull)(st->rx_length_errors + st->rx_over_errors + st->rx_crc_errors + st->rx_frame_errors),
             (ull)st->rx_compressed, (ull)st->multicast, (ull)st->tx_bytes, (ull)st->tx_packets,
             (ull)st->tx_errors, (ull)st->tx_dropped, (ull)st->tx_fifo_errors, (ull)st->collisions,
             (ull)(st->tx_carrier_errors + st->tx_aborted_errors + st->tx_window_errors + st->tx_heartbeat_errors),
             (ull)st->tx_compressed);
  return 0;
}

int dev_mc_seq_show(seq_file *seq, void *v) {
  // dev_mcast has no heading, so the token prints nothing; a device with an empty list prints
  // nothing either.
  if (v == HEADER_TOKEN) return 0;
  auto *dev = (net_device *)v;
  bh_guard g;
  hw_addr_entry *ha;
  list_for_each_entry (ha, &dev->mc.list, list) {
    seq_printf(seq, "%-4d %-15s %-5d %-5d ", dev->ifindex, dev->name, ha->refcount, ha->global_use ? 1 : 0);
    for (unsigned i = 0; i < dev->addr_len; i++) seq_printf(seq, "%02x", ha->addr[i]);
    seq_putc(seq, '\n');
  }
  return 0;
}

constinit const seq_operations dev_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_seq_show};
constinit const seq_operations dev_mc_seq_ops = {dev_seq_start, dev_seq_stop, dev_seq_next, dev_mc_seq_show};

// The private area must hold a seq_net_state, from which seq_file_net gets the namespace;
// seq_release_net is the matching release.
int dev_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &dev_seq_ops, sizeof(seq_net_state)); }
int dev_mc_seq_open(inode *ino, file *f) { return seq_open_net(ino, f, &dev_mc_seq_ops, sizeof(seq_net_state)); }

constinit const file_operations dev_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = dev_seq_open, .release = seq_release_net};
constinit const file_operations dev_mc_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = dev_mc_seq_open, .release = seq_release_net};

int dev_proc_net_init(net_namespace *net) {
  if (!proc_create("dev", 0444, net->proc_net, &dev_seq_fops)) return -ENOMEM;
  if (wext_proc_net_init(net)) {
    // A failed init leaves no entry behind, so "dev" is taken out again.
    remove_proc_entry("dev", net->proc_net);
    return -ENOMEM;
  }
  return 0;
}

void dev_proc_net_exit(net_namespace *net) {
  wext_proc_net_exit(net);
  remove_proc_entry("dev", net->proc_net);
}

int dev_mc_net_init(net_namespace *net) {
  return proc_create("dev_mcast", 0444, net->proc_net, &dev_mc_seq_fops) ? 0 : -ENOMEM;
}
void dev_mc_net_exit(net_namespace *net) { remove_proc_entry("dev_mcast", net->proc_net); }

pernet_ops dev_proc_ops = {{}, dev_proc_net_init, dev_proc_net_exit, nullptr, nullptr, 0};
pernet_ops dev_mc_net_ops = {{}, dev_mc_net_init, dev_mc_net_exit, nullptr, nullptr, 0};

}  // namespace

int dev_proc_register() {
  int rc = register_pernet_subsys(&dev_proc_ops);
  if (rc) return rc;
  rc = register_pernet_subsys(&dev_mc_net_ops);
  // Without this, a failed call would leave /proc/net/dev registered while reporting an error.
  if (rc) unregister_pernet_subsys(&dev_proc_ops);
  return rc;
}
