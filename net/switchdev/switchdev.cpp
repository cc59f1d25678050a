// Switch-device offload: attribute and object requests walk down from the
// device asked to the devices below it that carry offload operations, as
// prepare-then-commit transactions; atomic callers defer them to a work
// item that runs them under the routing-netlink lock.
#include <veska/bug.h>
#include <veska/errno.h>
#include <veska/etherdevice.h>
#include <veska/ip_fib.h>
#include <veska/kernel.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/neighbour.h>
#include <veska/netlink_attr.h>
#include <veska/inetdevice.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_bridge.h>
#include <veska/rtnl_link.h>
#include <veska/slab.h>
#include <veska/bottom_half.h>
#include <veska/string.h>
#include <veska/switchdev.h>
#include <veska/workqueue.h>

namespace {

// Turns netlink, FDB and IPv4 route requests into switchdev attributes and objects and hands them
// to the nearest devices whose driver has the matching callback. A set or add goes from its public
// entry point straight into trans_run or, with SWITCHDEV_F_DEFER, onto a list of copied requests
// that switchdev_deferred_process drains later; deletes skip the transaction. Dumps run the other
// way: the driver refills one object and calls a step function, which gets back to its state
// through container_of. Walks over lower devices and the notifier chain rely on the
// routing-netlink lock. Several callers turn -EOPNOTSUPP into success, since software can still do
// the work.
const switchdev_ops *ops_of(const net_device *dev) { return dev->switchdev_ops; }

// Walks the direct lower devices; routing-netlink lock held.
#define for_each_lower(dev, lower, iter) \
  for (list_head *iter = &(dev)->adj_list.lower; ((lower) = netdev_lower_get_next((dev), &iter)) != nullptr;)

// ---- Deferred operations ----

struct switchdev_deferred_item {
  list_head list;
  // Carries a reference taken in deferred_enqueue and dropped after func has run, so the device
  // outlives the wait.
  net_device *dev;
  void (*func)(net_device *dev, const void *data);
  // Byte copy of the request, so the caller's own may be gone when func runs; the alignment lets
  // func cast it back to the request type.
  alignas(8) u8 data[];
};

LIST_HEAD(deferred);  // guarded by bottom halves off
void switchdev_deferred_work_run(work_item *);
DECLARE_WORK(deferred_process_work, switchdev_deferred_work_run);

// Unlinks the oldest item, or returns null when there is none. The caller then owns the item and
// its device reference, and runs the function outside the guard.
switchdev_deferred_item *deferred_dequeue() {
  bh_guard g;
  if (list_empty(&deferred)) return nullptr;
  auto *dfitem = list_first_entry(&deferred, switchdev_deferred_item, list);
  list_del(&dfitem->list);
  return dfitem;
}

// Queues a copy of the request without sleeping. A return of 0 means queued, not carried out:
// later errors reach the log at most, and -ENOMEM leaves nothing queued.
int deferred_enqueue(net_device *dev, const void *data, size_t size,
                     void (*func)(net_device *dev, const void *data)) {
  auto *dfitem = (switchdev_deferred_item *)kmalloc(sizeof(switchdev_deferred_item) + size, GFP_ATOMIC);
  if (!dfitem) return -ENOMEM;
  dfitem->dev = dev;
  dfitem->func = func;
  // One level is copied: a pointer inside the request stays a pointer, so what it refers to must
  // live until the item runs.
  memcpy(dfitem->data, data, size);
  // Taken before the item is on the list, because a drain could otherwise drop the reference
  // before it exists.
  dev_hold(dev);
  {
    bh_guard g;
    // Adding at the tail and taking from the head keeps requests in order, so an add followed by a
    // delete of the same object is not swapped.
    list_add_tail(&dfitem->list, &deferred);
  }
  schedule_work(&deferred_process_work);
  return 0;
}

void switchdev_deferred_work_run(work_item *) {
  rtnl_guard g;
  switchdev_deferred_process();
}

// ---- Transactions ----

void trans_init(switchdev_trans *trans) { INIT_LIST_HEAD(&trans->item_list); }

void trans_items_destroy(switchdev_trans *trans) {
  switchdev_trans_item *tritem, *tmp;
  // The safe iterator has already read the next item, so the destructor may free the memory this
  // one lies in.
  list_for_each_entry_safe (tritem, tmp, &trans->item_list, list) {
    list_del(&tritem->list);
    tritem->destructor(tritem->data);
  }
}

// An item left after the commit was reserved in prepare but not dequeued by the driver; it is
// reported and then released.
void trans_items_warn_destroy(net_device *dev, switchdev_trans *trans) {
  if (!list_empty(&trans->item_list)) {
    WARN_AT(true, "net/switchdev/switchdev.c", __LINE__, "%s: transaction item queue is not empty.\n", dev->name);
    trans_items_destroy(trans);
  }
}

// Prepare, then commit: one walk each over the same request. What the
// prepare phase reserved is released when it fails (unless the request is
// merely unsupported) and checked to be used up after the commit.
template <typename T>
int trans_run(net_device *dev, const T *req, int (*walk)(net_device *, const T *, switchdev_trans *),
              const char *what, u32 id) {
  // Both walks have to meet the same lower devices, so the lock must be held across the two
  // phases.
  ASSERT_RTNL();
  switchdev_trans trans;
  trans_init(&trans);
  trans.ph_prepare = true;
  int err = walk(dev, req, &trans);
  if (err) {
    if (err != -EOPNOTSUPP) trans_items_destroy(&trans);
    return err;
  }
  // From here on nothing is rolled back: a commit error is warned about and returned, but devices
  // already changed stay changed.
  trans.ph_prepare = false;
  err = walk(dev, req, &trans);
  WARN_AT(err, "net/switchdev/switchdev.c", __LINE__, "%s: Commit of %s (id=%d) failed.\n", dev->name, what,
          (int)id);
  trans_items_warn_destroy(dev, &trans);
  return err;
}

// ---- Attributes ----

int attr_set_walk(net_device *dev, const switchdev_attr *attr, switchdev_trans *trans) {
  const switchdev_ops *ops = ops_of(dev);
  // A device with its own callback answers for everything below it, so the walk goes no deeper
  // there.
  if (ops && ops->switchdev_port_attr_set) return ops->switchdev_port_attr_set(dev, attr, trans);
  int err = -EOPNOTSUPP;
  // With no lower device, or with recursion forbidden, err keeps its starting value, which tells
  // an untaken request from a successful one.
  if (!(attr->flags & SWITCHDEV_F_NO_RECURSE)) {
    net_device *lower;
    for_each_lower(dev, lower, iter) {
      err = attr_set_walk(lower, attr, trans);
      if (err) break;
    }
  }
  // Applied at each level of the recursion: an unsupported lower device returns 0 to the loop
  // above it, which then goes on to the next one.
  if (err == -EOPNOTSUPP && (attr->flags & SWITCHDEV_F_SKIP_EOPNOTSUPP)) err = 0;
  return err;
}

int attr_set_now(net_device *dev, const switchdev_attr *attr) {
  return trans_run(dev, attr, attr_set_walk, "attribute", attr->id);
}

void attr_set_deferred(net_device *dev, const void *data) {
  const auto *attr = (const switchdev_attr *)data;
  int err = attr_set_now(dev, attr);
  if (err && err != -EOPNOTSUPP)
    netdev_err(dev, "failed (err=%d) to set attribute (id=%d)\n", err, (int)attr->id);
}

// ---- Objects ----

size_t obj_size(const switchdev_obj *obj) {
  // The object is the head of a larger type chosen by its id, and a deferred copy needs the size
  // of that type. A new id needs a case here, or deferring it ends in BUG().
  switch (obj->id) {
    case SWITCHDEV_OBJ_ID_PORT_VLAN:
      return sizeof(switchdev_obj_port_vlan);
    case SWITCHDEV_OBJ_ID_IPV4_FIB:
      return sizeof(switchdev_obj_ipv4_fib);
    case SWITCHDEV_OBJ_ID_PORT_FDB:
      return sizeof(switchdev_obj_port_fdb);
  }
  BUG();
}

// Unlike attributes, objects cannot forbid recursion or skip unsupported devices: one lower device
// answering -EOPNOTSUPP stops the add.
int obj_add_walk(net_device *dev, const switchdev_obj *obj, switchdev_trans *trans) {
  const switchdev_ops *ops = ops_of(dev);
  if (ops && ops->switchdev_port_obj_add) return ops->switchdev_port_obj_add(dev, obj, trans);
  int err = -EOPNOTSUPP;
  net_device *lower;
  for_each_lower(dev, lower, iter) {
    err = obj_add_walk(lower, obj, trans);
    if (err) break;
  }
  return err;
}

int obj_add_now(net_device *dev, const switchdev_obj *obj) {
  return trans_run(dev, obj, obj_add_walk, "object", obj->id);
}

void obj_add_deferred(net_device *dev, const void *data) {
  const auto *obj = (const switchdev_obj *)data;
  int err = obj_add_now(dev, obj);
  if (err && err != -EOPNOTSUPP) netdev_err(dev, "failed (err=%d) to add object (id=%d)\n", err, (int)obj->id);
}

// Deletes in a single pass without a prepare phase, so when one lower device fails, those before
// it have already dropped the object.
int obj_del_now(net_device *dev, const switchdev_obj *obj) {
  const switchdev_ops *ops = ops_of(dev);
  if (ops && ops->switchdev_port_obj_del) return ops->switchdev_port_obj_del(dev, obj);
  int err = -EOPNOTSUPP;
  net_device *lower;
  for_each_lower(dev, lower, iter) {
    err = obj_del_now(lower, obj);
    if (err) break;
  }
  return err;
}

void obj_del_deferred(net_device *dev, const void *data) {
  const auto *obj = (const switchdev_obj *)data;
  int err = obj_del_now(dev, obj);
  if (err && err != -EOPNOTSUPP) netdev_err(dev, "failed (err=%d) to del object (id=%d)\n", err, (int)obj->id);
}

// The raw chain brings no locking of its own: registering takes the routing-netlink lock and
// call_switchdev_notifiers asserts it.
RAW_NOTIFIER_HEAD(switchdev_notif_chain);

}  // namespace

// Lower devices answer in turn into the same attr, so on success it holds the last answer, equal
// to the first; after an error its contents mean nothing.
int switchdev_port_attr_get(net_device *dev, switchdev_attr *attr) {
  const switchdev_ops *ops = ops_of(dev);
  if (ops && ops->switchdev_port_attr_get) return ops->switchdev_port_attr_get(dev, attr);
  if (attr->flags & SWITCHDEV_F_NO_RECURSE) return -EOPNOTSUPP;
  // Every lower device must give the same answer as the first.
  switchdev_attr first = {};
  first.id = 0;
  bool have_first = false;
  int err = -EOPNOTSUPP;
  net_device *lower;
  for_each_lower(dev, lower, iter) {
    err = switchdev_port_attr_get(lower, attr);
    if (err) break;
    if (!have_first) {
      first = *attr;
      have_first = true;
    } else if (memcmp(&first, attr, sizeof(*attr))) {
      // The whole structure is compared, so a bond over two ports with different bridge flags
      // gives -ENODATA instead of one port's value.
      return -ENODATA;
    }
  }
  return err;
}

// Without the defer flag the caller must hold the routing-netlink lock, which trans_run asserts.
int switchdev_port_attr_set(net_device *dev, const switchdev_attr *attr) {
  if (attr->flags & SWITCHDEV_F_DEFER) return deferred_enqueue(dev, attr, sizeof(*attr), attr_set_deferred);
  return attr_set_now(dev, attr);
}

int switchdev_port_obj_add(net_device *dev, const switchdev_obj *obj) {
  // obj_size decides how many bytes are copied, so obj must be the head of the type its id names.
  if (obj->flags & SWITCHDEV_F_DEFER) return deferred_enqueue(dev, obj, obj_size(obj), obj_add_deferred);
  return obj_add_now(dev, obj);
}

int switchdev_port_obj_del(net_device *dev, const switchdev_obj *obj) {
  if (obj->flags & SWITCHDEV_F_DEFER) return deferred_enqueue(dev, obj, obj_size(obj), obj_del_deferred);
  return obj_del_now(dev, obj);
}

// Follows the first lower device at each level until one has the callback, so for a bond over two
// ports the first port answers for both.
int switchdev_port_obj_dump(net_device *dev, switchdev_obj *obj, switchdev_obj_dump_cb_t cb) {
  const switchdev_ops *ops = ops_of(dev);
  if (ops && ops->switchdev_port_obj_dump) return ops->switchdev_port_obj_dump(dev, obj, cb);
  list_head *iter = &dev->adj_list.lower;
  net_device *lower = netdev_lower_get_next(dev, &iter);
  return lower ? switchdev_port_obj_dump(lower, obj, cb) : -EOPNOTSUPP;
}

// The caller supplies the memory for tritem, so queuing cannot fail. The destructor runs if the
// item is still queued when the transaction is cleaned up.
void switchdev_trans_item_enqueue(switchdev_trans *trans, void *data, void (*destructor)(const void *data),
                                  switchdev_trans_item *tritem) {
  tritem->data = data;
  tritem->destructor = destructor;
  list_add_tail(&tritem->list, &trans->item_list);
}

// Items come back in the order they were queued, so a commit has to dequeue just as its prepare
// enqueued; one call too many hits the BUG_ON. The destructor will no longer run for this data.
void *switchdev_trans_item_dequeue(switchdev_trans *trans) {
  BUG_ON(list_empty(&trans->item_list));
  auto *tritem = list_first_entry(&trans->item_list, switchdev_trans_item, list);
  list_del(&tritem->list);
  return tritem->data;
}

// Runs until the list is empty, so items queued meanwhile are handled too. A caller that already
// holds the lock can use it to flush pending requests.
void switchdev_deferred_process() {
  ASSERT_RTNL();
  while (switchdev_deferred_item *dfitem = deferred_dequeue()) {
    dfitem->func(dfitem->dev, dfitem->data);
    dev_put(dfitem->dev);
    kfree(dfitem);
  }
}

int register_switchdev_notifier(notifier_block *nb) {
  rtnl_guard g;
  return raw_notifier_chain_register(&switchdev_notif_chain, nb);
}

int unregister_switchdev_notifier(notifier_block *nb) {
  rtnl_guard g;
  return raw_notifier_chain_unregister(&switchdev_notif_chain, nb);
}

int call_switchdev_notifiers(unsigned long val, net_device *dev, switchdev_notifier_info *info) {
  ASSERT_RTNL();
  info->dev = dev;
  return raw_notifier_call_chain(&switchdev_notif_chain, val, info);
}

// ---- Bridge netlink defaults ----

namespace {

constexpr int IFINFOMSG_LEN = 16;

struct bridge_vlan_info {
  u16 flags;
  u16 vid;
};
// The structure is copied byte for byte to and from netlink attributes, so a change of size would
// change the message format.
static_assert(sizeof(bridge_vlan_info) == 4);

// The dump of one port's VLANs into a link message, with the range kept
// open while compressing.
struct vlan_dump {
  switchdev_obj_port_vlan vlan;
  skbuff *skb;
  u32 filter_mask;
  // The range not yet written out; begin and end both 0 mean there is none.
  u16 flags, begin, end;
};
// The dump callbacks take only the object: the running dump is the one
// whose object it is.
vlan_dump *vlan_dump_of(switchdev_obj *obj) { return container_of((switchdev_obj_port_vlan *)obj, vlan_dump, vlan); }

// Writes one attribute for a single VLAN and a pair for a range: 10 to 20 becomes 10 with
// RANGE_BEGIN and 20 with RANGE_END. The empty range 0 to 0 writes nothing.
int vlan_put_range(skbuff *skb, u16 flags, u16 begin, u16 end) {
  if (!begin && !end) return 0;
  bridge_vlan_info vinfo = {flags, begin};
  if (end - begin > 0) {
    vinfo.flags = flags | BRIDGE_VLAN_INFO_RANGE_BEGIN;
    if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof(vinfo), &vinfo)) return -EMSGSIZE;
    vinfo.vid = end;
    vinfo.flags = (u16)((flags & ~BRIDGE_VLAN_INFO_RANGE_BEGIN) | BRIDGE_VLAN_INFO_RANGE_END);
  }
  if (nla_put(skb, IFLA_BRIDGE_VLAN_INFO, sizeof(vinfo), &vinfo)) return -EMSGSIZE;
  return 0;
}

// The driver calls this after writing each object into dump->vlan. If both filter bits are set,
// RTEXT_FILTER_BRVLAN wins and each VLAN gets its own attribute; compressed mode merges neighbours
// first.
int switchdev_vlan_dump_step(switchdev_obj *obj) {
  vlan_dump *dump = vlan_dump_of(obj);
  const switchdev_obj_port_vlan *vlan = &dump->vlan;
  if (vlan->vid_begin > vlan->vid_end) return -EINVAL;
  if (dump->filter_mask & RTEXT_FILTER_BRVLAN) {
    // The counter is wider than 16 bits, so the loop would end even with vid_end at 65535.
    for (unsigned vid = vlan->vid_begin; vid <= vlan->vid_end; vid++) {
      int err = vlan_put_range(dump->skb, vlan->flags, (u16)vid, (u16)vid);
      if (err) return err;
    }
    return 0;
  }
  if (!(dump->filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED)) return 0;
  if (!dump->begin && !dump->end) {
    // The first object opens the pending range.
    dump->flags = vlan->flags;
    dump->begin = vlan->vid_begin;
    dump->end = vlan->vid_end;
    return 0;
  }
  if (vlan->vid_end < dump->begin) {
    // The object touches the pending range from below: with 10 to 20 pending and equal flags, 5 to
    // 9 makes it 5 to 20.
    if (vlan->vid_end == dump->begin - 1 && vlan->flags == dump->flags) {
      dump->begin = vlan->vid_begin;
      return 0;
    }
  } else if (vlan->vid_begin > dump->end) {
    // The same from above: 21 to 30 makes it 10 to 30. A gap or different flags lead to the write
    // further down.
    if (vlan->vid_begin == dump->end + 1 && vlan->flags == dump->flags) {
      dump->end = vlan->vid_end;
      return 0;
    }
  } else {
    // The object overlaps the pending range, as 15 to 25 does with 10 to 20.
    return -EINVAL;
  }
  // The finished range goes out and the new object takes its place, so one range is still pending
  // when the driver is done.
  int err = vlan_put_range(dump->skb, dump->flags, dump->begin, dump->end);
  if (err) return err;
  dump->flags = vlan->flags;
  dump->begin = vlan->vid_begin;
  dump->end = vlan->vid_end;
  return 0;
}

int switchdev_vlan_info_fill(skbuff *skb, net_device *dev, u32 filter_mask) {
  if (!(filter_mask & (RTEXT_FILTER_BRVLAN | RTEXT_FILTER_BRVLAN_COMPRESSED))) return 0;
  vlan_dump dump = {};
  dump.vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
  dump.skb = skb;
  dump.filter_mask = filter_mask;
  int err = switchdev_port_obj_dump(dev, &dump.vlan.obj, switchdev_vlan_dump_step);
  // A device that cannot dump VLANs counts as having none, so the rest of the link message can
  // still be built.
  if (err) return err == -EOPNOTSUPP ? 0 : err;
  // Writes the range the last step left open; if no VLAN was met it is still 0 to 0 and adds
  // nothing.
  if (filter_mask & RTEXT_FILTER_BRVLAN_COMPRESSED) err = vlan_put_range(skb, dump.flags, dump.begin, dump.end);
  return err;
}

// The attribute carries the whole flag word, so one flag is changed by reading the word, altering
// the bit and setting it again. Lower devices that disagree make the read fail with -ENODATA.
int brport_flag_set(net_device *dev, const netlink_attr *attr, u32 flag) {
  switchdev_attr a = {};
  a.id = SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS;
  int err = switchdev_port_attr_get(dev, &a);
  if (err) return err;
  if (nla_get_u8(attr))
    a.u.brport_flags |= flag;
  else
    a.u.brport_flags &= ~flag;
  return switchdev_port_attr_set(dev, &a);
}

const netlink_attr_policy brport_policy[IFLA_BRPORT_MAX + 1] = {
    [IFLA_BRPORT_LEARNING] = {.type = NLA_U8},
    [IFLA_BRPORT_UNICAST_FLOOD] = {.type = NLA_U8},
    [IFLA_BRPORT_LEARNING_SYNC] = {.type = NLA_U8},
};

int br_setlink_protinfo(net_device *dev, const netlink_attr *protinfo) {
  int err = nla_validate((const netlink_attr *)nla_data(protinfo), nla_len(protinfo), IFLA_BRPORT_MAX, brport_policy);
  if (err) return err;
  const netlink_attr *attr;
  int rem;
  // The nest has been validated as a whole, so a malformed attribute is caught before a flag
  // changes. If a set fails, the flags before it stay applied.
  nla_for_each_attr(attr, (const netlink_attr *)nla_data(protinfo), nla_len(protinfo), rem) {
    switch (nla_type(attr)) {
      case IFLA_BRPORT_LEARNING:
        err = brport_flag_set(dev, attr, BR_LEARNING);
        break;
      case IFLA_BRPORT_UNICAST_FLOOD:
        err = brport_flag_set(dev, attr, BR_FLOOD);
        break;
      case IFLA_BRPORT_LEARNING_SYNC:
        err = brport_flag_set(dev, attr, BR_LEARNING_SYNC);
        break;
      default:
        err = -EOPNOTSUPP;
        break;
    }
    if (err) return err;
  }
  return 0;
}

int br_afspec(net_device *dev, const netlink_attr *afspec, int (*f)(net_device *dev, const switchdev_obj *obj)) {
  switchdev_obj_port_vlan vlan = {};
  vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
  const netlink_attr *attr;
  int rem;
  nla_for_each_attr(attr, (const netlink_attr *)nla_data(afspec), nla_len(afspec), rem) {
    if (nla_type(attr) != IFLA_BRIDGE_VLAN_INFO) continue;
    if (nla_len(attr) != (int)sizeof(bridge_vlan_info)) return -EINVAL;
    bridge_vlan_info vinfo;
    memcpy(&vinfo, nla_data(attr), sizeof vinfo);
    // VLAN ids 0 and 4095 are reserved, which leaves 1 to 4094.
    if (!vinfo.vid || vinfo.vid >= VLAN_N_VID - 1) return -EINVAL;
    int err;
    if (vinfo.flags & BRIDGE_VLAN_INFO_RANGE_BEGIN) {
      if (vlan.vid_begin) return -EINVAL;
      vlan.vid_begin = vinfo.vid;
      // A PVID cannot stand for a whole range.
      if (vinfo.flags & BRIDGE_VLAN_INFO_PVID) return -EINVAL;
    } else if (vinfo.flags & BRIDGE_VLAN_INFO_RANGE_END) {
      if (!vlan.vid_begin) return -EINVAL;
      vlan.vid_end = vinfo.vid;
      // A range needs at least two ids: 10 to 10 is refused, 10 to 11 passes.
      if (vlan.vid_end <= vlan.vid_begin) return -EINVAL;
      vlan.flags = vinfo.flags;
      err = f(dev, &vlan.obj);
      if (err) return err;
      // Clearing the object sets vid_begin back to 0, which closes the range; the id is wiped with
      // it and must be set again.
      vlan = {};
      vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    } else {
      // A single VLAN may not stand inside an open range. It is passed on as a range of one, such
      // as 7 to 7.
      if (vlan.vid_begin) return -EINVAL;
      vlan.flags = vinfo.flags;
      vlan.vid_begin = vinfo.vid;
      vlan.vid_end = vinfo.vid;
      err = f(dev, &vlan.obj);
      if (err) return err;
      vlan = {};
      vlan.obj.id = SWITCHDEV_OBJ_ID_PORT_VLAN;
    }
  }
  return 0;
}

// A message too short for its header and a missing attribute both give null, so callers treat both
// as nothing to do.
const netlink_attr *find_link_attr(const nlmsghdr *nlh, int type) {
  if (nlmsg_len(nlh) < IFINFOMSG_LEN) return nullptr;
  return nla_find(nlmsg_attrdata(nlh, IFINFOMSG_LEN), nlmsg_attrlen(nlh, IFINFOMSG_LEN), type);
}

// The running FDB dump: the object handed to the driver sits first.
struct fdb_dump {
  switchdev_obj_port_fdb fdb;
  net_device *dev;
  skbuff *skb;
  netlink_dump_state *cb;
  // Counts entries seen, skipped ones included, for comparison with the resume position in
  // args[0].
  int idx;
};

int switchdev_port_fdb_dump_cb(switchdev_obj *obj) {
  auto *dump = container_of((switchdev_obj_port_fdb *)obj, fdb_dump, fdb);
  const switchdev_obj_port_fdb *fdb = &dump->fdb;
  u32 portid = NETLINK_CB(dump->cb->skb).portid;
  u32 seq = dump->cb->nlh->nlmsg_seq;
  // Sent in an earlier round: with args[0] at 3, entries 0 to 2 are counted but not written.
  if (dump->idx < dump->cb->args[0]) goto skip;
  {
    nlmsghdr *nlh = nlmsg_put(dump->skb, portid, seq, RTM_NEWNEIGH, sizeof(ndmsg), NLM_F_MULTI);
    if (!nlh) {
      // idx is not raised for an entry that did not fit, so the next round begins with it.
      fdb_dump_mark_full(dump->cb);
      return -EMSGSIZE;
    }
    auto *ndm = (ndmsg *)nlmsg_data(nlh);
    *ndm = {};
    ndm->ndm_family = PF_BRIDGE;
    ndm->ndm_flags = NTF_SELF;
    ndm->ndm_type = 0;
    ndm->ndm_ifindex = dump->dev->ifindex;
    ndm->ndm_state = fdb->ndm_state;
    if (nla_put(dump->skb, NDA_LLADDR, ETH_ALEN, fdb->addr)) goto nla_put_failure;
    if (fdb->vid && nla_put_u16(dump->skb, NDA_VLAN, fdb->vid)) goto nla_put_failure;
    nlmsg_end(dump->skb, nlh);
    goto skip;
  nla_put_failure:
    // Removes the half-written message, so the buffer ends with the last complete entry.
    nlmsg_cancel(dump->skb, nlh);
    fdb_dump_mark_full(dump->cb);
    return -EMSGSIZE;
  }
skip:
  dump->idx++;
  return 0;
}

}  // namespace

int switchdev_port_bridge_getlink(skbuff *skb, u32 pid, u32 seq, net_device *dev, u32 filter_mask, int nlflags) {
  switchdev_attr attr = {};
  attr.id = SWITCHDEV_ATTR_ID_PORT_BRIDGE_FLAGS;
  u16 mode = BRIDGE_MODE_UNDEF;
  u32 mask = BR_LEARNING | BR_FLOOD | BR_LEARNING_SYNC;
  int err = switchdev_port_attr_get(dev, &attr);
  // A device without bridge flags is still listed, with the zeroed flags in attr.
  if (err && err != -EOPNOTSUPP) return err;
  return ndo_dflt_bridge_getlink(skb, pid, seq, dev, mode, attr.u.brport_flags, mask, nlflags, filter_mask,
                                 switchdev_vlan_info_fill);
}

int switchdev_port_bridge_setlink(net_device *dev, nlmsghdr *nlh, u16 flags) {
  const netlink_attr *protinfo = find_link_attr(nlh, IFLA_PROTINFO);
  if (protinfo) {
    int err = br_setlink_protinfo(dev, protinfo);
    if (err) return err;
  }
  const netlink_attr *afspec = find_link_attr(nlh, IFLA_AF_SPEC);
  // br_afspec leaves obj.flags at zero, so the VLANs are added at once and not deferred. Port
  // flags set above stay if this part fails.
  if (afspec) return br_afspec(dev, afspec, switchdev_port_obj_add);
  return 0;
}

// Removes VLANs; port flags in IFLA_PROTINFO are not looked at.
int switchdev_port_bridge_dellink(net_device *dev, nlmsghdr *nlh, u16 flags) {
  const netlink_attr *afspec = find_link_attr(nlh, IFLA_AF_SPEC);
  if (afspec) return br_afspec(dev, afspec, switchdev_port_obj_del);
  return 0;
}

int switchdev_port_fdb_add(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid, u16 nlm_flags) {
  switchdev_obj_port_fdb fdb = {};
  fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
  memcpy(fdb.addr, addr, ETH_ALEN);
  fdb.vid = vid;
  return switchdev_port_obj_add(dev, &fdb.obj);
}

int switchdev_port_fdb_del(ndmsg *ndm, netlink_attr **tb, net_device *dev, const u8 *addr, u16 vid) {
  switchdev_obj_port_fdb fdb = {};
  fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
  memcpy(fdb.addr, addr, ETH_ALEN);
  fdb.vid = vid;
  return switchdev_port_obj_del(dev, &fdb.obj);
}

// idx comes in as the count so far and goes back raised by the entries met here, skipped or
// written.
int switchdev_port_fdb_dump(skbuff *skb, netlink_dump_state *cb, net_device *dev, net_device *filter_dev, int idx) {
  fdb_dump dump = {};
  dump.fdb.obj.id = SWITCHDEV_OBJ_ID_PORT_FDB;
  dump.dev = dev;
  dump.skb = skb;
  dump.cb = cb;
  dump.idx = idx;
  // A full buffer ends this round; the next one starts from the index.
  (void)switchdev_port_obj_dump(dev, &dump.fdb.obj, switchdev_port_fdb_dump_cb);
  return dump.idx;
}

// ---- IPv4 route offload ----

namespace {

// Depth-first search, beginning with dev itself, for the first device that can answer attribute
// reads.
net_device *switchdev_get_lowest_dev(net_device *dev) {
  const switchdev_ops *ops = ops_of(dev);
  if (ops && ops->switchdev_port_attr_get) return dev;
  net_device *lower;
  for_each_lower(dev, lower, iter) {
    net_device *port = switchdev_get_lowest_dev(lower);
    if (port) return port;
  }
  return nullptr;
}

// Gives null unless the next hops all lead to ports with the same parent id, because a single
// switch has to hold the route. The result is the port of the last next hop; a route without next
// hops also gives null.
net_device *switchdev_dev_by_nexthops(fib_info *fi) {
  switchdev_attr attr = {};
  attr.id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID;
  switchdev_attr prev_attr = {};
  net_device *dev = nullptr;
  for (int nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
    const fib_nexthop *nh = &fi->fib_nh[nhsel];
    if (!nh->nh_dev) return nullptr;
    dev = switchdev_get_lowest_dev(nh->nh_dev);
    if (!dev) return nullptr;
    if (switchdev_port_attr_get(dev, &attr)) return nullptr;
    // Comparing each hop with the one before is enough, since equality carries along the chain.
    if (nhsel > 0 && (prev_attr.u.ppid.id_len != attr.u.ppid.id_len ||
                      memcmp(prev_attr.u.ppid.id, attr.u.ppid.id, attr.u.ppid.id_len)))
      return nullptr;
    prev_attr = attr;
  }
  return dev;
}

}  // namespace

// A return of 0 covers both an offloaded route and one left to software; RTNH_F_OFFLOAD in fi
// tells them apart.
int switchdev_fib_ipv4_add(u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type, u32 nlflags, u32 tb_id) {
  net_namespace *net = fi->fib_net;
  // Policy rules can send a packet anywhere: the hardware's one table
  // cannot follow them.
  if (net->ipv4.fib_has_custom_rules || net->ipv4.fib_offload_disabled) return 0;
  net_device *dev = switchdev_dev_by_nexthops(fi);
  if (!dev) return 0;
  switchdev_obj_ipv4_fib ipv4_fib = {};
  ipv4_fib.obj.id = SWITCHDEV_OBJ_ID_IPV4_FIB;
  ipv4_fib.dst = dst;
  ipv4_fib.dst_len = dst_len;
  ipv4_fib.fi = fi;
  ipv4_fib.tos = tos;
  ipv4_fib.type = type;
  ipv4_fib.nlflags = nlflags;
  ipv4_fib.tb_id = tb_id;
  int err = switchdev_port_obj_add(dev, &ipv4_fib.obj);
  if (!err) fi->fib_flags |= RTNH_F_OFFLOAD;
  return err == -EOPNOTSUPP ? 0 : err;
}

int switchdev_fib_ipv4_del(u32 dst, int dst_len, fib_info *fi, u8 tos, u8 type, u32 tb_id) {
  if (!(fi->fib_flags & RTNH_F_OFFLOAD)) return 0;
  net_device *dev = switchdev_dev_by_nexthops(fi);
  if (!dev) return 0;
  switchdev_obj_ipv4_fib ipv4_fib = {};
  ipv4_fib.obj.id = SWITCHDEV_OBJ_ID_IPV4_FIB;
  ipv4_fib.dst = dst;
  ipv4_fib.dst_len = dst_len;
  ipv4_fib.fi = fi;
  ipv4_fib.tos = tos;
  ipv4_fib.type = type;
  ipv4_fib.tb_id = tb_id;
  int err = switchdev_port_obj_del(dev, &ipv4_fib.obj);
  if (!err) fi->fib_flags &= ~RTNH_F_OFFLOAD;
  return err == -EOPNOTSUPP ? 0 : err;
}

void switchdev_fib_ipv4_abort(fib_info *fi) {
  // The hardware could not take a route: give offload up for the
  // namespace, so software alone forwards and nothing is half offloaded.
  fib_tables_flush_offloaded(fi->fib_net);
  // From now on switchdev_fib_ipv4_add returns at its first check, so new routes stay in software.
  fi->fib_net->ipv4.fib_offload_disabled = true;
}

// ---- Forwarding mark ----

namespace {

bool same_parent(net_device *a, net_device *b) {
  switchdev_attr a_attr = {}, b_attr = {};
  a_attr.id = b_attr.id = SWITCHDEV_ATTR_ID_PORT_PARENT_ID;
  // Each device has to answer for itself; with recursion a bond would pass for a port of the
  // switch below it.
  a_attr.flags = b_attr.flags = SWITCHDEV_F_NO_RECURSE;
  if (switchdev_port_attr_get(a, &a_attr) || switchdev_port_attr_get(b, &b_attr)) return false;
  return a_attr.u.ppid.id_len == b_attr.u.ppid.id_len &&
         !memcmp(a_attr.u.ppid.id, b_attr.u.ppid.id, a_attr.u.ppid.id_len);
}

// The mark of the first other device below the group on the same switch,
// depth first; 0 when there is none.
u32 switchdev_port_fwd_mark_get(net_device *dev, net_device *group_dev) {
  net_device *lower;
  for_each_lower(group_dev, lower, iter) {
    // dev may already be linked below the group and would otherwise match itself and get its own
    // old mark back.
    if (lower == dev) continue;
    if (same_parent(dev, lower)) return lower->offload_fwd_mark;
    u32 mark = switchdev_port_fwd_mark_get(dev, lower);
    if (mark) return mark;
  }
  return 0;
}

void switchdev_port_fwd_mark_reset(net_device *group_dev, u32 old_mark, u32 *reset_mark) {
  net_device *lower;
  for_each_lower(group_dev, lower, iter) {
    if (lower->offload_fwd_mark == old_mark) {
      // The first port found lends its ifindex to the rest: if port 5 leaves and 6 and 7 carried
      // mark 5, both end up with 6. The shared pointer carries the choice through the recursion.
      if (!*reset_mark) *reset_mark = (u32)lower->ifindex;
      lower->offload_fwd_mark = *reset_mark;
    }
    switchdev_port_fwd_mark_reset(lower, old_mark, reset_mark);
  }
}

}  // namespace

// Gives ports of one switch within a group a common mark. A joining port takes the mark of a port
// already there, or its own ifindex if there is none; without a group it gets its own ifindex.
void switchdev_port_fwd_mark_set(net_device *dev, net_device *group_dev, bool joining) {
  u32 mark = (u32)dev->ifindex;
  u32 reset_mark = 0;
  if (group_dev) {
    ASSERT_RTNL();
    if (joining) {
      u32 found = switchdev_port_fwd_mark_get(dev, group_dev);
      if (found) mark = found;
    }
    else if (dev->offload_fwd_mark == mark)
      // Ports still in the group that share this mark take another one.
      switchdev_port_fwd_mark_reset(group_dev, mark, &reset_mark);
  }
  // A leaving port goes back to its own ifindex, which is why ports sharing that number had to be
  // moved off it first.
  dev->offload_fwd_mark = mark;
}
