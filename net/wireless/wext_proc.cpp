// /proc/net/wireless: the quality and discard counters of every device
// that has wireless statistics or a handler table, under the
// routing-netlink lock from start to stop.
#include <veska/errno.h>
#include <veska/proc_net.h>
#include <veska/rtnetlink.h>
#include <veska/seq_file.h>
#include <veska/wireless.h>

namespace {

// Stands for the title lines at position 0. It must be neither null, which ends a seq_file walk,
// nor a possible device address.
void *const HEADER = (void *)1;

// A device with neither statistics nor handlers prints nothing; one with handlers alone gets a row
// of zeros.
void wireless_seq_printf_stats(seq_file *seq, net_device *dev) {
  iw_statistics *stats = wext_get_stats(dev);
  static iw_statistics nullstats;
  if (!stats) {
    if (!dev->wireless_handlers) return;
    // The placeholder is static and so shared by all calls; it is cleared before each use.
    nullstats = {};
    stats = &nullstats;
  }
  // Levels are stored in a byte. In dBm mode the value is offset by 256, so a stored 200 prints as
  // -56; otherwise it prints unchanged.
  auto v = [&](u8 x) { return (stats->qual.updated & IW_QUAL_DBM) ? (int)x - 256 : (int)x; };
  seq_printf(seq, "%6s: %04x  %3d%c  %3d%c  %3d%c  %6d %6d %6d %6d %6d   %6d\n", dev->name, stats->status,
             stats->qual.qual, stats->qual.updated & IW_QUAL_QUAL_UPDATED ? '.' : ' ', v(stats->qual.level),
             stats->qual.updated & IW_QUAL_LEVEL_UPDATED ? '.' : ' ', v(stats->qual.noise),
             stats->qual.updated & IW_QUAL_NOISE_UPDATED ? '.' : ' ', (int)stats->discard.nwid,
             (int)stats->discard.code, (int)stats->discard.fragment, (int)stats->discard.retries,
             (int)stats->discard.misc, (int)stats->miss.beacon);
  // A dot in the row means updated since the last read, so the marks are cleared after printing.
  // This changes the device's own statistics, which makes reading the file a write to them.
  if (stats != &nullstats) stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
}

// The lock is taken even when null is returned, because seq_file calls stop after start in either
// case.
void *wireless_dev_seq_start(seq_file *seq, loff_t *pos) {
  rtnl_lock();
  if (!*pos) return HEADER;
  // Position 0 is the title, so devices count from 1: position 3 gives off = 2, which skips two
  // devices and returns the third.
  loff_t off = *pos - 1;
  net_device *dev;
  for_each_netdev(seq_file_net(seq), dev) if (!off--) return dev;
  return nullptr;
}

// The position advances even at the end of the list, so a later start at that position finds no
// device and the last row is not repeated. The list is circular, and meeting its head means the
// end.
void *wireless_dev_seq_next(seq_file *seq, void *v, loff_t *pos) {
  ++*pos;
  net_namespace *net = seq_file_net(seq);
  list_head *next = v == HEADER ? net->dev_base_head.next : ((net_device *)v)->dev_list.next;
  return next == &net->dev_base_head ? nullptr : list_entry(next, net_device, dev_list);
}

void wireless_dev_seq_stop(seq_file *, void *) { rtnl_unlock(); }

int wireless_dev_seq_show(seq_file *seq, void *v) {
  if (v == HEADER)
    seq_printf(seq,
               "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
               " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | %d\n",
               WIRELESS_EXT);
  else
    wireless_seq_printf_stats(seq, (net_device *)v);
  return 0;
}

constinit const seq_operations wireless_seq_ops = {wireless_dev_seq_start, wireless_dev_seq_stop,
                                                   wireless_dev_seq_next, wireless_dev_seq_show};

int seq_open_wireless(inode *ino, file *f) { return seq_open_net(ino, f, &wireless_seq_ops, sizeof(seq_net_state)); }

// seq_open_net sets up the private state through which seq_file_net finds the namespace, so
// release has to be its counterpart, seq_release_net.
constinit const file_operations wireless_seq_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = seq_open_wireless, .release = seq_release_net};

}  // namespace

int wext_proc_net_init(net_namespace *net) {
  return proc_create("wireless", 0444, net->proc_net, &wireless_seq_fops) ? 0 : -ENOMEM;
}

void wext_proc_net_exit(net_namespace *net) { remove_proc_entry("wireless", net->proc_net); }
