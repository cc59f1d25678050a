// VLAN devices: registration on a real device, the VLAN ioctl, the
// real device's events that the VLAN devices follow, and start-up.
#include <veska/capability.h>
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/export.h>
#include <veska/if_vlan.h>
#include <veska/init.h>
#include <veska/net.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <mips/uaccess.h>

// Creates and removes VLAN devices on real devices and keeps them in step with the device below.
// Requests enter through vlan_ioctl_dispatch under the RTNL lock; an add checks the id, builds the
// device and passes it to vlan_register_dev, which claims the id and then publishes the device in
// the real device's group table. vlan_netdev_event walks that same table to carry link, address,
// MTU and feature changes upward. vlan_proto_init puts the pieces in place at start-up.
extern packet_offload_handler vlan_packet_offloads[2];

namespace {

// Written when vlan_net_ops is registered, so vlan_net_get has a meaning only after that.
int vlan_net_id;

}  // namespace

vlan_net *vlan_net_get(net_namespace *net) { return (vlan_net *)net_generic_get(net, vlan_net_id); }

// -EEXIST needs a VLAN device in the slot: an id that is merely in use, such as VLAN 0 added for
// the hardware filter, does not block a new device.
int vlan_real_dev_check(net_device *real_dev, be16 proto, u16 vid) {
  if (real_dev->features & NETIF_F_VLAN_CHALLENGED) {
    pr_info("8021q: VLANs not supported on %s\n", real_dev->name);
    return -EOPNOTSUPP;
  }
  vlan_info *vi = (vlan_info *)real_dev->vlan_info;
  if (vi && vlan_group_get_device(&vi->grp, proto, vid)) return -EEXIST;
  return 0;
}

namespace {

bool is_vlan_dev_check(const net_device *dev) { return is_vlan_dev(dev); }

}  // namespace

// The caller holds the RTNL lock and has filled in real_dev, vlan_proto and vlan_id. Each failure
// after the id was claimed gives that claim back.
int vlan_register_dev(net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  net_device *real = vd->real_dev;
  u16 vid = vd->vlan_id;
  int err = vlan_vid_add(real, vd->vlan_proto, vid);
  if (err) return err;
  // Read only after vlan_vid_add, because the first id on a device is what creates this state.
  vlan_info *vi = (vlan_info *)real->vlan_info;
  unsigned pidx = vlan_proto_idx(vd->vlan_proto);
  // A reference to the table slot, so that the allocation below fills the table itself. With parts
  // of 512 entries, for example, id 1000 lies in part 1 at slot 488.
  net_device **&array = vi->grp.vlan_devices_arrays[pidx][vid / VLAN_GROUP_ARRAY_PART_LEN];
  if (!array) {
    auto *a = (net_device **)kzalloc(sizeof(net_device *) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL);
    if (!a) {
      vlan_vid_del(real, vd->vlan_proto, vid);
      return -ENOBUFS;
    }
    rcu_assign_pointer(array, a);
  }
  // The core's count is -1 for a device with no VLAN device at or below it.
  vd->nest_level = (u32)(dev_get_nest_level(real, is_vlan_dev_check) + 1) + 1;
  err = register_netdevice(dev);
  if (err < 0) goto out_vid_del;
  err = netdev_upper_dev_link(real, dev);
  if (err) goto out_unregister;
  dev_hold(real, NETDEV_HOLD_VLAN);
  netif_stacked_transfer_operstate(real, dev);
  linkwatch_fire_event(dev);
  // From here on receive can find the device, so it is registered and linked first.
  rcu_assign_pointer(array[vid % VLAN_GROUP_ARRAY_PART_LEN], dev);
  vi->grp.nr_vlan_devs++;
  return 0;

out_unregister:
  unregister_netdevice(dev);
out_vid_del:
  vlan_vid_del(real, vd->vlan_proto, vid);
  return err;
}

// With a list in head the device is only queued, and the caller finishes the batch with
// unregister_netdevice_many.
void vlan_unregister_dev(net_device *dev, list_head *head) {
  ASSERT_RTNL();
  vlan_dev *vd = vlan_dev_priv(dev);
  net_device *real = vd->real_dev;
  u16 vid = vd->vlan_id;
  vlan_info *vi = (vlan_info *)real->vlan_info;
  BUG_ON(!vi);
  // The count and the slot are cleared before the id is dropped: dropping the last id hands the
  // whole group over to be freed.
  vi->grp.nr_vlan_devs--;
  net_device **array = vi->grp.vlan_devices_arrays[vlan_proto_idx(vd->vlan_proto)][vid / VLAN_GROUP_ARRAY_PART_LEN];
  rcu_assign_pointer(array[vid % VLAN_GROUP_ARRAY_PART_LEN], (net_device *)nullptr);
  netdev_upper_dev_unlink(real, dev);
  unregister_netdevice_queue(dev, head);
  // The VLAN 0 entry of a filtering device outlives its VLAN device.
  if (vid) vlan_vid_del(real, vd->vlan_proto, vid);
  dev_put(real, NETDEV_HOLD_VLAN);
}

namespace {

// Command 0 of the ioctl.
int register_vlan_device(net_device *real, u16 vid) {
  if (vid >= VLAN_N_VID - 1) return -ERANGE;
  int err = vlan_real_dev_check(real, cpu_to_be16(ETH_P_8021Q), vid);
  if (err) return err;
  char name[IFNAMSIZ];
  // For eth0 and id 5 the forms are, in order, eth0.0005, vlan5, eth0.5 and vlan0005. A longer
  // name is cut to fit IFNAMSIZ.
  switch (vlan_net_get(dev_net(real))->name_type) {
    case VLAN_NAME_TYPE_RAW_PLUS_VID: snprintf(name, IFNAMSIZ, "%s.%.4i", real->name, vid); break;
    case VLAN_NAME_TYPE_PLUS_VID_NO_PAD: snprintf(name, IFNAMSIZ, "vlan%i", vid); break;
    case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD: snprintf(name, IFNAMSIZ, "%s.%i", real->name, vid); break;
    case VLAN_NAME_TYPE_PLUS_VID:
    default: snprintf(name, IFNAMSIZ, "vlan%.4i", vid); break;
  }
  net_device *dev = alloc_netdev(sizeof(vlan_dev), name, NET_NAME_UNKNOWN, vlan_netdev_setup);
  if (!dev) return -ENOBUFS;
  dev->mtu = real->mtu;
  dev->priv_flags |= real->priv_flags & IFF_UNICAST_FLT;
  // All of this comes before vlan_register_dev, which reads the id and protocol and whose
  // register_netdevice call runs an init hook that copies from real_dev.
  vlan_dev *vd = vlan_dev_priv(dev);
  vd->vlan_proto = cpu_to_be16(ETH_P_8021Q);
  vd->vlan_id = vid;
  vd->real_dev = real;
  vd->dent = nullptr;
  vd->flags = VLAN_FLAG_REORDER_HDR;
  dev->rtnl_link_ops = &vlan_link_ops;
  err = vlan_register_dev(dev);
  if (err < 0) free_netdev(dev);
  return err;
}

}  // namespace

// Goes over the command twice: first to find the device for the commands that name one, then to
// act. The name-type command uses no device, and an unknown command falls to the default of the
// second switch.
int vlan_ioctl_dispatch(net_namespace *net, u32 arg) {
  vlan_ioctl_args args;
  if (copy_from_user(&args, arg, sizeof(args))) return -EFAULT;
  // The strings come from user space and may lack a terminator; without one the name lookup would
  // run past the array.
  args.device1[sizeof(args.device1) - 1] = 0;
  args.u.device2[sizeof(args.u.device2) - 1] = 0;

  rtnl_guard lock;
  net_device *dev = nullptr;
  switch (args.cmd) {
    case SET_VLAN_INGRESS_PRIORITY_CMD:
    case SET_VLAN_EGRESS_PRIORITY_CMD:
    case SET_VLAN_FLAG_CMD:
    case ADD_VLAN_CMD:
    case DEL_VLAN_CMD:
    case GET_VLAN_REALDEV_NAME_CMD:
    case GET_VLAN_VID_CMD:
      dev = __dev_get_by_name(net, args.device1);
      if (!dev) return -ENODEV;
      // An add names the real device, the others a VLAN device. Without this test vlan_dev_priv
      // would read another driver's private data as a vlan_dev.
      if (args.cmd != ADD_VLAN_CMD && !is_vlan_dev(dev)) return -EINVAL;
  }

  auto admin = [&] { return ns_capable(net->user_ns, CAP_NET_ADMIN); };
  switch (args.cmd) {
    case SET_VLAN_INGRESS_PRIORITY_CMD:
      if (!admin()) return -EPERM;
      return vlan_set_ingress_map(dev, args.u.skb_priority, (u32)args.vlan_qos);
    case SET_VLAN_EGRESS_PRIORITY_CMD:
      if (!admin()) return -EPERM;
      return vlan_set_egress_map(dev, args.u.skb_priority, (u32)args.vlan_qos);
    case SET_VLAN_FLAG_CMD:
      if (!admin()) return -EPERM;
      // One field is both mask and value: a nonzero vlan_qos sets the bits in u.flag, zero clears
      // them, and the other flags stay as they are.
      return vlan_set_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
    case SET_VLAN_NAME_TYPE_CMD:
      if (!admin()) return -EPERM;
      if (args.u.name_type >= VLAN_NAME_TYPE_HIGHEST) return -EINVAL;
      // Read when a later add builds its name; devices that exist keep theirs.
      vlan_net_get(net)->name_type = (u16)args.u.name_type;
      return 0;
    case ADD_VLAN_CMD:
      if (!admin()) return -EPERM;
      // Read unsigned: a negative id is out of range, never a table index.
      if ((u32)args.u.VID >= VLAN_N_VID - 1) return -ERANGE;
      return register_vlan_device(dev, (u16)args.u.VID);
    case DEL_VLAN_CMD:
      if (!admin()) return -EPERM;
      vlan_unregister_dev(dev, nullptr);
      return 0;
    case GET_VLAN_REALDEV_NAME_CMD:
      vlan_dev_get_realdev_name(dev, args.u.device2, sizeof(args.u.device2));
      return copy_to_user(arg, &args, sizeof(args)) ? -EFAULT : 0;
    case GET_VLAN_VID_CMD:
      args.u.VID = vlan_dev_vlan_id(dev);
      return copy_to_user(arg, &args, sizeof(args)) ? -EFAULT : 0;
    default: return -EOPNOTSUPP;
  }
}

namespace {

// real_dev_addr is the real device's address as last seen, which gives this function the old value
// to compare. If both devices have address A and the real one changes to B, A is added to its
// list; when it changes back to A, the entry is removed.
void vlan_sync_address(net_device *real, net_device *dev) {
  vlan_dev *vd = vlan_dev_priv(dev);
  if (ether_addr_equal(vd->real_dev_addr, real->dev_addr)) return;
  // The VLAN device's address joins the real device's unicast list exactly
  // while it differs from the real device's own.
  if (!ether_addr_equal(dev->dev_addr, vd->real_dev_addr) && ether_addr_equal(dev->dev_addr, real->dev_addr))
    (void)dev_uc_del(real, dev->dev_addr);
  if (ether_addr_equal(dev->dev_addr, vd->real_dev_addr) && !ether_addr_equal(dev->dev_addr, real->dev_addr))
    (void)dev_uc_add(real, dev->dev_addr);
  memcpy(vd->real_dev_addr, real->dev_addr, ETH_ALEN);
}

// Whether the real device inserts tags itself may have changed, so the header operations are
// chosen again before the features are recomputed.
void vlan_transfer_features(net_device *real, net_device *dev) {
  dev->gso_max_size = real->gso_max_size;
  vlan_dev_update_header(dev, real);
  netdev_update_features(dev);
}

// A callback returns false to end the walk at once, after which the group is not touched again.
// That matters when the callback's own work let the group go.
template <typename F>
void for_each_vlan_dev(vlan_group *grp, F fn) {
  for (unsigned p = 0; p < VLAN_PROTO_NUM; p++)
    for (unsigned i = 0; i < VLAN_GROUP_ARRAY_SPLIT_PARTS; i++) {
      net_device **array = grp->vlan_devices_arrays[p][i];
      if (!array) continue;
      for (unsigned j = 0; j < VLAN_GROUP_ARRAY_PART_LEN; j++)
        if (array[j] && !fn(array[j])) return;
    }
}

// Sees the events of VLAN devices as well as real ones. A VLAN device first has its /proc entry
// updated, and some events then go on to the code below, since it may itself carry further VLAN
// devices.
int vlan_netdev_event(notifier_block *, unsigned long event, void *ptr) {
  net_device *dev = netdev_notifier_info_to_dev(ptr);
  if (is_vlan_dev(dev)) {
    if (event == NETDEV_REGISTER) return notifier_from_errno(vlan_proc_add_dev(dev));
    if (event == NETDEV_UNREGISTER) vlan_proc_rem_dev(dev);
    if (event == NETDEV_CHANGENAME) {
      vlan_proc_rem_dev(dev);
      return notifier_from_errno(vlan_proc_add_dev(dev));
    }
  }

  // Id 0 marks frames that carry only a priority, and a filtering device would drop them without
  // this entry.
  if (event == NETDEV_UP && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) {
    pr_info("8021q: adding VLAN 0 to HW filter on device %s\n", dev->name);
    (void)vlan_vid_add(dev, cpu_to_be16(ETH_P_8021Q), 0);
  }
  if (event == NETDEV_DOWN && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER))
    vlan_vid_del(dev, cpu_to_be16(ETH_P_8021Q), 0);

  // Read after the VLAN 0 steps, which can create this state or give it up.
  vlan_info *vi = (vlan_info *)dev->vlan_info;
  if (!vi) return NOTIFY_DONE;
  vlan_group *grp = &vi->grp;

  switch (event) {
    case NETDEV_CHANGE:
      for_each_vlan_dev(grp, [&](net_device *v) {
        netif_stacked_transfer_operstate(dev, v);
        return true;
      });
      break;
    case NETDEV_CHANGEADDR:
      for_each_vlan_dev(grp, [&](net_device *v) {
        // A closed device has no address entry on the real device, and vlan_dev_up records the
        // current address when it opens.
        if (v->flags & IFF_UP) vlan_sync_address(dev, v);
        return true;
      });
      break;
    case NETDEV_CHANGEMTU:
      for_each_vlan_dev(grp, [&](net_device *v) {
        // The MTU is only ever lowered here: when the real device goes to 1500, a VLAN device at
        // 9000 follows and one at 1400 stays.
        if (v->mtu > dev->mtu) (void)dev_set_mtu(v, (int)dev->mtu);
        return true;
      });
      break;
    case NETDEV_FEAT_CHANGE:
      for_each_vlan_dev(grp, [&](net_device *v) {
        vlan_transfer_features(dev, v);
        return true;
      });
      break;
    case NETDEV_DOWN: {
      LIST_HEAD(close_list);
      for_each_vlan_dev(grp, [&](net_device *v) {
        if ((v->flags & IFF_UP) && !(vlan_dev_priv(v)->flags & VLAN_FLAG_LOOSE_BINDING))
          list_add(&v->close_list, &close_list);
        return true;
      });
      // The false argument leaves the closed devices on the list, which the loop below still needs
      // to copy the link state and unlink them.
      dev_close_many(&close_list, false);
      net_device *v, *n;
      list_for_each_entry_safe (v, n, &close_list, close_list) {
        netif_stacked_transfer_operstate(dev, v);
        list_del_init(&v->close_list);
      }
      break;
    }
    case NETDEV_UP:
      for_each_vlan_dev(grp, [&](net_device *v) {
        // A loosely bound device is not brought up along with the real one, but its link state is
        // still updated.
        if (!(v->flags & IFF_UP) && !(vlan_dev_priv(v)->flags & VLAN_FLAG_LOOSE_BINDING))
          (void)dev_change_flags(v, v->flags | IFF_UP);
        netif_stacked_transfer_operstate(dev, v);
        return true;
      });
      break;
    case NETDEV_UNREGISTER: {
      // Only a real device going away takes its VLAN devices with it.
      if (dev->reg_state != NETREG_UNREGISTERING) break;
      LIST_HEAD(list);
      for_each_vlan_dev(grp, [&](net_device *v) {
        // The last id's delete frees the state the walk reads.
        bool last = vi->nr_vids == 1;
        vlan_unregister_dev(v, &list);
        return !last;
      });
      unregister_netdevice_many(&list);
      break;
    }
    case NETDEV_PRE_TYPE_CHANGE:
      // The VLAN devices took their header layout from the real device, so its type may not change
      // while one stands on it.
      if (vlan_uses_dev(dev)) return NOTIFY_BAD;
      break;
    case NETDEV_NOTIFY_PEERS:
    case NETDEV_BONDING_FAILOVER:
    case NETDEV_RESEND_IGMP:
      for_each_vlan_dev(grp, [&](net_device *v) {
        call_netdevice_notifiers(event, v);
        return true;
      });
      break;
  }
  return NOTIFY_DONE;
}

notifier_block vlan_notifier_block = {.notifier_call = vlan_netdev_event, .next = nullptr, .priority = 0};

int vlan_init_net(net_namespace *net) {
  vlan_net *vn = vlan_net_get(net);
  vn->name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;
  return vlan_proc_init(net);
}

void vlan_exit_net(net_namespace *net) { vlan_proc_cleanup(net); }

pernet_ops vlan_net_ops = {{}, vlan_init_net, vlan_exit_net, nullptr, &vlan_net_id, sizeof(vlan_net)};

// The receive handlers and the ioctl are hooked in after the last step that can fail, so the error
// path has only the earlier registrations to undo, in reverse order.
int vlan_proto_init() {
  pr_info("8021q: %s v%s\n", "802.1Q VLAN Support", "1.8");
  int err = register_pernet_subsys(&vlan_net_ops);
  if (err < 0) return err;
  err = register_netdevice_notifier(&vlan_notifier_block);
  if (err < 0) goto err_notifier;
  err = vlan_link_register();
  if (err < 0) goto err_link;
  for (auto &po : vlan_packet_offloads) dev_add_offload(&po);
  vlan_ioctl_set(vlan_ioctl_dispatch);
  return 0;

err_link:
  unregister_netdevice_notifier(&vlan_notifier_block);
err_notifier:
  unregister_pernet_subsys(&vlan_net_ops);
  return err;
}

}  // namespace

// At the device level's end: after the bridge and the switch layer, whose
// devices may carry VLANs.
device_initcall_sync(vlan_proto_init);
