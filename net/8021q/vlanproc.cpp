// /proc/net/vlan/NAME: one file per VLAN device with its id, counters,
// real device and priority maps. The directory is made with the namespace;
// the name "config" stays reserved for it and cannot be a device's file.
#include <veska/errno.h>
#include <veska/if_vlan.h>
#include <veska/proc_fs.h>
#include <veska/rtnetlink.h>
#include <veska/seq_file.h>
#include <veska/string.h>

namespace {

// Shows the state of each VLAN device as text under the namespace's proc directory. vlan_proc_init
// makes that directory and must have run before vlan_proc_add_dev puts a device's entry into it.
// The entry carries the device pointer, which opening hands on to vlandev_seq_show through the
// seq_file. vlan_proc_rem_dev takes the entry away again, and vlan_proc_cleanup removes the
// directory.
int vlandev_seq_show(seq_file *seq, void *) {
  auto *vlandev = (net_device *)seq->private_;
  if (!is_vlan_dev(vlandev)) return 0;
  const vlan_dev *vd = vlan_dev_priv(vlandev);
  rtnl_link_stats64 temp = {};
  // The counters are read through the returned pointer, not from temp, which is only the buffer
  // offered for them.
  const rtnl_link_stats64 *stats = dev_get_stats(vlandev, &temp);
  using ull = unsigned long long;
  seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", vlandev->name, vd->vlan_id,
             (int)(vd->flags & 1), (unsigned short)vlandev->priv_flags);
  seq_printf(seq, "%30s %12llu\n", "total frames received", (ull)stats->rx_packets);
  seq_printf(seq, "%30s %12llu\n", "total bytes received", (ull)stats->rx_bytes);
  seq_printf(seq, "%30s %12llu\n", "Broadcast/Multicast Rcvd", (ull)stats->multicast);
  seq_puts(seq, "\n");
  seq_printf(seq, "%30s %12llu\n", "total frames transmitted", (ull)stats->tx_packets);
  seq_printf(seq, "%30s %12llu\n", "total bytes transmitted", (ull)stats->tx_bytes);
  seq_printf(seq, "Device: %s", vd->real_dev->name);
  const u32 *m = vd->ingress_priority_map;
  seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", m[0], m[1], m[2],
             m[3], m[4], m[5], m[6], m[7]);
  seq_printf(seq, " EGRESS priority mappings: ");
  // Unlike vlan_link_fill, this walk also prints entries whose priority is 0, such as "4:0".
  for (const vlan_egress_map_entry *chain : vd->egress_priority_map)
    for (const vlan_egress_map_entry *mp = chain; mp; mp = mp->next)
      seq_printf(seq, "%u:%hu ", mp->skb_priority, (unsigned short)((mp->vlan_qos >> 13) & 7));
  seq_puts(seq, "\n");
  return 0;
}

int vlandev_seq_open(inode *ino, file *f) { return single_open(f, vlandev_seq_show, PDE_DATA(ino)); }

constinit const file_operations vlandev_fops = {
    .llseek = seq_lseek, .read = seq_read, .open = vlandev_seq_open, .release = single_release};

constexpr const char *VLAN_PROC_DIR = "vlan";

}  // namespace

int vlan_proc_add_dev(net_device *dev) {
  vlan_net *vn = vlan_net_get(dev_net(dev));
  if (!strcmp(dev->name, "config")) return -EINVAL;
  vlan_dev *vd = vlan_dev_priv(dev);
  // The entry keeps a bare pointer to dev, so vlan_proc_rem_dev must run before the device is
  // freed. The file has no write operation.
  vd->dent = proc_create_data(dev->name, 0600, vn->proc_vlan_dir, &vlandev_fops, dev);
  return vd->dent ? 0 : -ENOBUFS;
}

void vlan_proc_rem_dev(net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  // Testing and then clearing dent makes the call harmless for a device whose entry was never
  // made, and for a second call.
  if (vd->dent) {
    proc_remove(vd->dent);
    vd->dent = nullptr;
  }
}

int vlan_proc_init(net_namespace *net) {
  vlan_net *vn = vlan_net_get(net);
  vn->proc_vlan_dir = proc_mkdir(VLAN_PROC_DIR, net->proc_net);
  vn->proc_vlan_conf = nullptr;
  return vn->proc_vlan_dir ? 0 : -ENOBUFS;
}

void vlan_proc_cleanup(net_namespace *net) {
  vlan_net *vn = vlan_net_get(net);
  // The pointer is null when vlan_proc_init failed, and then there is no directory to remove.
  if (vn->proc_vlan_dir) remove_proc_entry(VLAN_PROC_DIR, net->proc_net);
  vn->proc_vlan_dir = nullptr;
}
