// The VLAN state of real devices: the ids in use with their receive-filter
// entries, the hand-over of tagged frames to their VLAN device, the merge
// of tagged TCP flows on receive, and the accessors the rest of the network
// code asks VLAN devices through.
#include <veska/bug.h>
#include <veska/dev_offload.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/export.h>
#include <veska/gro.h>
#include <veska/if_vlan.h>
#include <veska/init.h>
#include <veska/irqflags.h>
#include <veska/byteorder.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/slab.h>
#include <veska/string.h>

// Keeps, for a real device with ids in use, a counted list of those ids and a table of VLAN
// devices by protocol and id. vlan_vid_add creates this state with the first id and vlan_vid_del
// gives it to RCU with the last; both need the RTNL lock, while receive reads it in an RCU read
// section. vlan_rx_to_device uses the table to move a tagged frame to its VLAN device, and the
// offload handlers step over the tag so that the inner protocol can merge. The index function
// accepts two protocols and halts on others.
unsigned vlan_proto_idx(be16 proto) {
  switch (be16_to_cpu(proto)) {
    case ETH_P_8021Q: return VLAN_PROTO_8021Q;
    case ETH_P_8021AD: return VLAN_PROTO_8021AD;
    default: BUG();
  }
}

namespace {

// Each protocol has its own feature bit. Where the bit is missing, an id is kept in the list alone
// and the driver is not called.
bool vlan_hw_filter_capable(const net_device *dev, be16 proto) {
  if (proto == cpu_to_be16(ETH_P_8021Q) && (dev->features & NETIF_F_HW_VLAN_CTAG_FILTER)) return true;
  if (proto == cpu_to_be16(ETH_P_8021AD) && (dev->features & NETIF_F_HW_VLAN_STAG_FILTER)) return true;
  return false;
}

vlan_vid_info *vlan_vid_info_get(vlan_info *vi, be16 proto, u16 vid) {
  vlan_vid_info *v;
  list_for_each_entry (v, &vi->vid_list, list)
    if (v->proto == proto && v->vid == vid) return v;
  return nullptr;
}

void vlan_info_free(vlan_info *vi) {
  // Parts that were never allocated are null, which kfree accepts.
  for (unsigned p = 0; p < VLAN_PROTO_NUM; p++)
    for (unsigned i = 0; i < VLAN_GROUP_ARRAY_SPLIT_PARTS; i++) kfree(vi->grp.vlan_devices_arrays[p][i]);
  kfree(vi);
}

// The frame's header is shared with a clone that still reads it.
bool header_shared(const skbuff *skb) {
  if (!skb->cloned) return false;
  // The low part counts all references, the high part those that need only the payload. Two
  // references with one payload-only give 2 - 1 = 1, so the header has a single user and may be
  // written.
  int dataref = __atomic_load_n(&skb_shinfo(skb)->data_ref, __ATOMIC_RELAXED);
  return ((dataref & SKB_DATAREF_MASK) - (dataref >> SKB_DATAREF_SHIFT)) != 1;
}

void vlan_info_rcu_free(deferred_callback *rcu) { vlan_info_free(container_of(rcu, vlan_info, rcu)); }

}  // namespace

// Each success needs a matching vlan_vid_del. Only the first user of an id reaches the driver, and
// a failure leaves the device's list and state as they were.
int vlan_vid_add(net_device *dev, be16 proto, u16 vid) {
  ASSERT_RTNL();
  vlan_info *vi = (vlan_info *)dev->vlan_info;
  bool vi_new = false;
  if (!vi) {
    vi = (vlan_info *)kzalloc(sizeof(*vi), GFP_KERNEL);
    if (!vi) return -ENOMEM;
    vi->real_dev = dev;
    INIT_LIST_HEAD(&vi->vid_list);
    vi_new = true;
  }
  vlan_vid_info *v = vlan_vid_info_get(vi, proto, vid);
  if (v) {
    v->refcount++;
  } else {
    v = (vlan_vid_info *)kzalloc(sizeof(*v), GFP_KERNEL);
    if (!v) {
      if (vi_new) kfree(vi);
      return -ENOMEM;
    }
    v->proto = proto;
    v->vid = vid;
    if (vlan_hw_filter_capable(dev, proto)) {
      int err = netif_device_present(dev) ? dev->netdev_ops->ndo_vlan_rx_add_vid(dev, proto, vid) : -ENODEV;
      if (err) {
        kfree(v);
        if (vi_new) kfree(vi);
        return err;
      }
    }
    list_add(&v->list, &vi->vid_list);
    vi->nr_vids++;
    v->refcount = 1;
  }
  // Published last, with the first id already listed, so a reader does not meet half-built state
  // and the failures above can free vi directly.
  if (vi_new) rcu_assign_pointer(dev->vlan_info, (void *)vi);
  return 0;
}
EXPORT_SYMBOL(vlan_vid_add);

// An id that is not listed is ignored. If the driver fails to drop its filter entry, that is only
// logged and the id goes from the list all the same.
void vlan_vid_del(net_device *dev, be16 proto, u16 vid) {
  ASSERT_RTNL();
  vlan_info *vi = (vlan_info *)dev->vlan_info;
  if (!vi) return;
  vlan_vid_info *v = vlan_vid_info_get(vi, proto, vid);
  if (!v) return;
  if (--v->refcount) return;
  if (vlan_hw_filter_capable(dev, proto)) {
    int err = netif_device_present(dev) ? dev->netdev_ops->ndo_vlan_rx_kill_vid(dev, proto, vid) : -ENODEV;
    if (err) pr_warn("failed to kill vid %04x/%d for device %s\n", be16_to_cpu(proto), vid, dev->name);
  }
  list_del(&v->list);
  kfree(v);
  if (--vi->nr_vids == 0) {
    // Receive paths inside a read section may still hold the state.
    rcu_assign_pointer(dev->vlan_info, (void *)nullptr);
    call_rcu(&vi->rcu, vlan_info_rcu_free);
  }
}
EXPORT_SYMBOL(vlan_vid_del);

int vlan_vids_add_by_dev(net_device *dev, const net_device *by_dev) {
  ASSERT_RTNL();
  vlan_info *vi = (vlan_info *)by_dev->vlan_info;
  if (!vi) return 0;
  vlan_vid_info *v;
  list_for_each_entry (v, &vi->vid_list, list) {
    int err = vlan_vid_add(dev, v->proto, v->vid);
    if (err) {
      // Takes back the ids already added, newest first: a failure at the third id undoes the
      // second and then the first. Where dev had an id before, this only lowers its count again.
      for (v = list_prev_entry(v, list); &v->list != &vi->vid_list; v = list_prev_entry(v, list))
        vlan_vid_del(dev, v->proto, v->vid);
      return err;
    }
  }
  return 0;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

void vlan_vids_del_by_dev(net_device *dev, const net_device *by_dev) {
  ASSERT_RTNL();
  vlan_info *vi = (vlan_info *)by_dev->vlan_info;
  if (!vi) return;
  vlan_vid_info *v, *n;
  // A delete may free by_dev's state when by_dev is dev itself.
  list_for_each_entry_safe (v, n, &vi->vid_list, list) vlan_vid_del(dev, v->proto, v->vid);
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);

// Counts devices, not ids: a device whose only id is the VLAN 0 filter entry is not in use.
bool vlan_uses_dev(const net_device *dev) {
  ASSERT_RTNL();
  const vlan_info *vi = (const vlan_info *)dev->vlan_info;
  return vi && vi->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

// Goes down through stacked VLAN devices: for eth0.5.7 the answer is eth0, not eth0.5.
net_device *vlan_dev_real_dev(const net_device *dev) {
  net_device *ret = vlan_dev_priv(dev)->real_dev;
  while (is_vlan_dev(ret)) ret = vlan_dev_priv(ret)->real_dev;
  return ret;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

u16 vlan_dev_vlan_id(const net_device *dev) { return vlan_dev_priv(dev)->vlan_id; }
EXPORT_SYMBOL(vlan_dev_vlan_id);

be16 vlan_dev_vlan_proto(const net_device *dev) { return vlan_dev_priv(dev)->vlan_proto; }
EXPORT_SYMBOL(vlan_dev_vlan_proto);

// Needs an RCU read section. A device with VLAN state of its own gives the final answer, even a
// null one; the master is asked only when there is no such state.
net_device *__vlan_find_dev_deep_rcu(net_device *dev, be16 proto, u16 vid) {
  vlan_info *vi = (vlan_info *)rcu_dereference(dev->vlan_info);
  if (vi) return vlan_group_get_device(&vi->grp, proto, vid);
  // A device without VLAN state may be a port of a master that has it.
  net_device *upper = netdev_master_upper_dev_get_rcu(dev);
  return upper ? __vlan_find_dev_deep_rcu(upper, proto, vid) : nullptr;
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);

// After a true return *skbp is the frame to go on with, possibly a new copy. After false, a null
// *skbp means the frame is gone, while a non-null one is unchanged and still the caller's.
bool vlan_rx_to_device(skbuff **skbp) {
  skbuff *skb = *skbp;
  be16 proto = skb->vlan_proto;
  u16 vid = skb_vlan_tag_get(skb) & VLAN_VID_MASK;
  vlan_info *vi = (vlan_info *)rcu_dereference(skb->dev->vlan_info);
  if (!vi) return false;
  // A tag pushed by other means (a filter program) may carry any protocol:
  // only the two this table knows reach the lookup, which stops on others.
  if (proto != cpu_to_be16(ETH_P_8021Q) && proto != cpu_to_be16(ETH_P_8021AD)) return false;
  net_device *vdev = vlan_group_get_device(&vi->grp, proto, vid);
  if (!vdev) return false;

  skb = *skbp = skb_share_check(skb, GFP_ATOMIC);
  if (unlikely(!skb)) return false;

  skb->dev = vdev;
  // The frame was classed against the real device's address; the VLAN device may have a different
  // one that matches.
  if (unlikely(skb->packet_class == PACKET_OTHERHOST) && ether_addr_equal(eth_hdr(skb)->h_dest, vdev->dev_addr))
    skb->packet_class = PACKET_HOST;

  vlan_dev *vd = vlan_dev_priv(vdev);
  if (!(vd->flags & VLAN_FLAG_REORDER_HDR) && !(vdev->priv_flags & (IFF_MACVLAN_PORT | IFF_BRIDGE_PORT))) {
    // Taps of a device without header reordering see the frame as it came.
    unsigned offset = (unsigned)(skb->data - skb_mac_header(skb));
    // Back to the start of the MAC header, where the tag is inserted; the pull at the end returns
    // to the old position, moved on by the tag.
    skb_push(skb, offset);
    if (skb_headroom(skb) < VLAN_HLEN || header_shared(skb)) {
      // Growth is rounded up to 64 bytes: with 2 bytes of headroom, (4 - 2 + 63) & ~63 is 64. A
      // shared header with room enough grows by 0 and is only copied.
      int grow = skb_headroom(skb) < VLAN_HLEN ? (int)((VLAN_HLEN - skb_headroom(skb) + 63) & ~63u) : 0;
      if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        *skbp = nullptr;
        return false;
      }
    }
    skb_push(skb, VLAN_HLEN);
    // Both addresses slide 4 bytes towards the front, which opens a gap before the original type
    // for the protocol and the tag.
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    put_unaligned_be16(be16_to_cpu(skb->vlan_proto), skb->data + 2 * ETH_ALEN);
    put_unaligned_be16(skb_vlan_tag_get(skb), skb->data + 2 * ETH_ALEN + 2);  // without the present mark
    skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
    skb_pull(skb, offset + VLAN_HLEN);
    skb_reset_mac_len(skb);
  }

  // Read before the tag is cleared: its top three bits select the entry, so tag 0xA005 uses entry
  // 5.
  skb->priority = vd->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 7];
  skb->vlan_tci = 0;

  vlan_dev_stats *st = vd->vlan_pcpu_stats;
  {
    irq_save_guard g;
    st->rx_packets++;
    st->rx_bytes += skb->len;
    if (skb->packet_class == PACKET_MULTICAST) st->rx_multicast++;
  }
  return true;
}

// --- Receive offload of tagged frames ---

skbuff **vlan_gro_merge(skbuff **head, skbuff *skb) {
  // Where the tag cannot be read or its inner type has no handler, flush is set so that the frame
  // is not held back for merging.
  unsigned off = skb_gro_offset(skb);
  unsigned hlen = off + VLAN_HLEN;
  const u8 *vhdr = (const u8 *)skb_gro_header(skb, hlen, off);
  if (unlikely(!vhdr)) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  be16 type;
  memcpy(&type, vhdr + 2, 2);
  skbuff **pp = nullptr;
  rcu_read_guard g;
  packet_offload_handler *po = gro_find_receive_by_type(type);
  if (!po) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  for (skbuff *p = *head; p; p = p->next) {
    if (!GRO_CB(p)->same_flow) continue;
    // The whole tag is compared, so frames that differ in id, priority or inner type do not merge.
    if (memcmp(p->data + off, vhdr, VLAN_HLEN) != 0) GRO_CB(p)->same_flow = 0;
  }
  skb_gro_pull(skb, VLAN_HLEN);
  skb_gro_postpull_rcsum(skb, vhdr, VLAN_HLEN);
  // Tags can be nested, and an inner one comes back into this function through gro_receive; the
  // limit bounds the stack depth.
  if (++GRO_CB(skb)->recursion_counter >= GRO_RECURSION_LIMIT) {
    GRO_CB(skb)->flush = 1;
    return nullptr;
  }
  pp = po->gro_receive(head, skb);
  return pp;
}

// nhoff is the offset of the tag, and the inner type lies two bytes into it. The inner handler
// starts 4 bytes further on: 14 becomes 18.
int vlan_gro_finish(skbuff *skb, int nhoff) {
  be16 type;
  memcpy(&type, skb->data + nhoff + 2, 2);
  rcu_read_guard g;
  packet_offload_handler *po = gro_find_complete_by_type(type);
  if (!po) return -ENOENT;
  return po->gro_complete(skb, nhoff + (int)VLAN_HLEN);
}

packet_offload_handler vlan_packet_offloads[2] = {
    {.type = cpu_to_be16(ETH_P_8021Q), .priority = 10, .gso_segment = nullptr, .gro_receive = vlan_gro_merge,
     .gro_complete = vlan_gro_finish, .list = {}},
    {.type = cpu_to_be16(ETH_P_8021AD), .priority = 10, .gso_segment = nullptr, .gro_receive = vlan_gro_merge,
     .gro_complete = vlan_gro_finish, .list = {}},
};
