// The switch registry and the "switch" generic-netlink family: switches by
// id and by their "switch%d" number, the dump of every switch, the attribute
// lists with the defaults each switch gets, get and set of attribute values
// globally, per port and per VLAN, the device-tree port map, and the LED
// trigger of each switch that lights an LED while its ports link and blinks
// it with their traffic.
#include <mips/page.h>
#include <veska/device.h>
#include <veska/errno.h>
#include <veska/genetlink.h>
#include <veska/init.h>
#include <veska/kstrtox.h>
#include <veska/leds.h>
#include <veska/netdevice.h>
#include <veska/of.h>
#include <veska/printk.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/spinlock.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/switch.h>

namespace {

constexpr int REPLY_SIZE = 3920;
constexpr int SWITCH_ID_MAX = 0x7fffffff;

LIST_HEAD(swdevs);
DEFINE_SPINLOCK(swdevs_lock);
int swdev_id;

// --- default attributes ----------------------------------------------------

int set_apply(switch_dev *dev, const switch_attr *, switch_value *) {
  return dev->ops->apply_config ? dev->ops->apply_config(dev) : 0;
}

int set_reset(switch_dev *dev, const switch_attr *, switch_value *) {
  return dev->ops->reset_switch ? dev->ops->reset_switch(dev) : 0;
}

int get_pvid(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  if (!dev->ops->get_port_pvid) return -EOPNOTSUPP;
  int v = 0;
  int err = dev->ops->get_port_pvid(dev, (int)val->port_vlan, &v);
  val->value.i = (u32)v;
  return err;
}

int set_pvid(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  if (!dev->ops->set_port_pvid) return -EOPNOTSUPP;
  return dev->ops->set_port_pvid(dev, (int)val->port_vlan, (int)val->value.i);
}

int get_link(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  if (!dev->ops->get_port_link) return -EOPNOTSUPP;
  memset(val->value.link, 0, sizeof *val->value.link);
  return dev->ops->get_port_link(dev, (int)val->port_vlan, val->value.link);
}

int set_link(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= (u32)dev->ports) return -EINVAL;
  if (!dev->ops->set_port_link) return -EOPNOTSUPP;
  return dev->ops->set_port_link(dev, (int)val->port_vlan, val->value.link);
}

int get_vlan_ports(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= (u32)dev->vlans) return -EINVAL;
  if (!dev->ops->get_vlan_ports) return -EOPNOTSUPP;
  return dev->ops->get_vlan_ports(dev, val);
}

int set_vlan_ports(switch_dev *dev, const switch_attr *, switch_value *val) {
  if (val->port_vlan >= (u32)dev->vlans || val->len > (u32)dev->ports) return -EINVAL;
  if (!dev->ops->set_vlan_ports) return -EOPNOTSUPP;
  // Every entry is checked before anything changes.
  for (u32 i = 0; i < val->len; i++)
    if (val->value.ports[i].id >= (u32)dev->ports) return -EINVAL;
  for (u32 i = 0; i < val->len; i++) {
    switch_port_entry *p = &val->value.ports[i];
    // An untagged member takes this VLAN as its default one first.
    if (dev->ops->set_port_pvid && !(p->flags & SWITCH_PORT_FLAG_TAGGED_BIT))
      (void)dev->ops->set_port_pvid(dev, (int)p->id, (int)val->port_vlan);
  }
  return dev->ops->set_vlan_ports(dev, val);
}

constinit const switch_attr default_global[] = {
    {0, SWITCH_TYPE_NOVAL, "apply", "Activate changes in the hardware", set_apply, nullptr, 0, 0, 0},
    {0, SWITCH_TYPE_NOVAL, "reset", "Reset the switch", set_reset, nullptr, 0, 0, 0},
};
constinit const switch_attr default_port[] = {
    {0, SWITCH_TYPE_INT, "pvid", "Primary VLAN ID", set_pvid, get_pvid, 0, 0, 0},
    {0, SWITCH_TYPE_LINK, "link", "Get port link information", set_link, get_link, 0, 0, 0},
};
constinit const switch_attr default_vlan[] = {
    {0, SWITCH_TYPE_PORTS, "ports", "VLAN port mapping", set_vlan_ports, get_vlan_ports, 0, 0, 0},
};

bool has_own_port_attr(const switch_dev *dev, const char *name) {
  const switch_attr_list &l = dev->ops->attr_port;
  for (int i = 0; i < l.n_attr; i++)
    if (l.attr[i].name && !strcmp(l.attr[i].name, name)) return true;
  return false;
}

void compute_default_masks(switch_dev *dev) {
  const switch_dev_ops *ops = dev->ops;
  dev->def_global = 0x3;
  dev->def_port = 0;
  dev->def_vlan = 0;
  if (ops->get_vlan_ports || ops->set_vlan_ports) dev->def_vlan |= 1;
  if (ops->get_port_pvid || ops->set_port_pvid) dev->def_port |= 1;
  if (ops->get_port_link && !has_own_port_attr(dev, "link")) dev->def_port |= 2;
}

// --- the LED trigger ---------------------------------------------------------

}  // namespace

struct switch_trig {
  led_trigger trig;
  switch_dev *swdev;
  delayed_work_item sw_led_work;
  u32 port_mask;
  u32 port_link;
  u32 port_traffic[SWITCH_MAX];
  u8 link_speed[SWITCH_MAX];
};

namespace {

constexpr unsigned LED_POLL = 10;  // ticks

struct switch_led_trig_data {
  led_classdev *led_cdev;
  switch_trig *trig;
  u32 port_mask;
  bool link;
  u32 traffic;
  unsigned brightness;
  u8 speed_mask;
};

u8 speed_code(int speed) {
  switch (speed) {
    case 0: return 1;
    case 10: return 2;
    case 100: return 4;
    case 1000: return 8;
    default: return 0;
  }
}

void trig_set_brightness(switch_led_trig_data *d, unsigned b) {
  d->brightness = b;
  led_set_brightness(d->led_cdev, b);
}

void trig_update_port_mask(switch_trig *t) {
  u32 mask = 0;
  {
    spin_lock_irqsave_guard g(&t->trig.leddev_list_lock);
    led_classdev *l;
    list_for_each_entry (l, &t->trig.led_cdevs, trig_list) {
      auto *d = (switch_led_trig_data *)l->trigger_data;
      if (d) mask |= d->port_mask;
    }
  }
  if (t->port_mask == mask) return;
  t->port_mask = mask;
  if (mask)
    (void)schedule_delayed_work(&t->sw_led_work, LED_POLL);
  else
    (void)cancel_delayed_work_sync(&t->sw_led_work);
}

void trig_poll(work_item *work) {
  switch_trig *t = container_of(to_delayed_work(work), switch_trig, sw_led_work);
  switch_dev *dev = t->swdev;
  u32 mask = t->port_mask, link = 0;
  for (int p = 0; p < SWITCH_MAX; p++) {
    if (!(mask & (1u << p))) continue;
    switch_link_state st = {};
    t->link_speed[p] = 0;
    if (dev->ops->get_port_link(dev, p, &st) == 0 && st.link) {
      link |= 1u << p;
      t->link_speed[p] = speed_code(st.speed);
    }
    if (dev->ops->get_port_stats) {
      switch_port_traffic tr = {};
      if (dev->ops->get_port_stats(dev, p, &tr) == 0) t->port_traffic[p] = tr.tx_bytes + tr.rx_bytes;
    }
  }
  t->port_link = link;
  {
    spin_lock_irqsave_guard g(&t->trig.leddev_list_lock);
    led_classdev *l;
    list_for_each_entry (l, &t->trig.led_cdevs, trig_list) {
      auto *d = (switch_led_trig_data *)l->trigger_data;
      if (!d) continue;
      bool has_link = (d->port_mask & link) != 0;
      if (has_link) {
        bool speed_ok = false;
        u32 sum = 0;
        for (int p = 0; p < SWITCH_MAX; p++) {
          if (!(d->port_mask & (1u << p))) continue;
          if (t->link_speed[p] & d->speed_mask) speed_ok = true;
          sum += t->port_traffic[p];
        }
        if (speed_ok) {
          if (d->brightness != LED_FULL)
            trig_set_brightness(d, LED_FULL);
          else if (sum != d->traffic)
            trig_set_brightness(d, LED_OFF);
        } else if (d->brightness != LED_OFF) {
          trig_set_brightness(d, LED_OFF);
        }
        d->traffic = sum;
      } else if (d->link) {
        trig_set_brightness(d, LED_OFF);
      }
      d->link = has_link;
    }
  }
  (void)schedule_delayed_work(&t->sw_led_work, LED_POLL);
}

switch_led_trig_data *led_data(device *dev) {
  return (switch_led_trig_data *)((led_classdev *)dev_get_drvdata(dev))->trigger_data;
}

ssize_t port_mask_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%#x\n", led_data(dev)->port_mask);
}

ssize_t port_mask_store(device *dev, device_attribute *, const char *buf, size_t size) {
  switch_led_trig_data *d = led_data(dev);
  char copy[32];
  size_t n = size < sizeof copy - 1 ? size : sizeof copy - 1;
  memcpy(copy, buf, n);
  copy[n] = 0;
  unsigned long v;
  if (_kstrtoul(copy, 0, &v)) return -EINVAL;
  if (d->port_mask != (u32)v) {
    d->port_mask = (u32)v;
    if (!v) trig_set_brightness(d, LED_OFF);
    trig_update_port_mask(d->trig);
  }
  return (ssize_t)size;
}

ssize_t speed_mask_show(device *dev, device_attribute *, char *buf) {
  return snprintf(buf, PAGE_SIZE, "%#x\n", led_data(dev)->speed_mask);
}

ssize_t speed_mask_store(device *dev, device_attribute *, const char *buf, size_t size) {
  switch_led_trig_data *d = led_data(dev);
  char copy[16];
  size_t n = size < sizeof copy - 1 ? size : sizeof copy - 1;
  memcpy(copy, buf, n);
  copy[n] = 0;
  u8 v;
  if (kstrtou8(copy, 0, &v)) return -EINVAL;
  d->speed_mask = v & 0x0f;
  return (ssize_t)size;
}

constinit device_attribute dev_attr_port_mask = {{"port_mask", 0644}, port_mask_show, port_mask_store};
constinit device_attribute dev_attr_speed_mask = {{"speed_mask", 0644}, speed_mask_show, speed_mask_store};

void trig_activate(led_classdev *led_cdev) {
  switch_trig *t = container_of(led_cdev->trigger, switch_trig, trig);
  auto *d = (switch_led_trig_data *)kzalloc(sizeof(switch_led_trig_data), GFP_KERNEL);
  if (!d) return;
  d->led_cdev = led_cdev;
  d->trig = t;
  d->speed_mask = 0x0f;
  led_cdev->trigger_data = d;
  if (device_create_file(led_cdev->dev, &dev_attr_port_mask)) goto err;
  if (device_create_file(led_cdev->dev, &dev_attr_speed_mask)) {
    device_remove_file(led_cdev->dev, &dev_attr_port_mask);
    goto err;
  }
  led_cdev->activated = true;
  return;
err:
  led_cdev->trigger_data = nullptr;
  kfree(d);
}

void trig_deactivate(led_classdev *led_cdev) {
  auto *d = (switch_led_trig_data *)led_cdev->trigger_data;
  if (!d) return;
  switch_trig *t = d->trig;
  {
    spin_lock_irqsave_guard g(&t->trig.leddev_list_lock);
    led_cdev->trigger_data = nullptr;
  }
  trig_update_port_mask(t);
  device_remove_file(led_cdev->dev, &dev_attr_port_mask);
  device_remove_file(led_cdev->dev, &dev_attr_speed_mask);
  led_cdev->activated = false;
  kfree(d);
}

int trig_register(switch_dev *dev) {
  auto *t = (switch_trig *)kzalloc(sizeof(switch_trig), GFP_KERNEL);
  if (!t) return -ENOMEM;
  t->swdev = dev;
  t->trig.name = dev->devname;
  t->trig.activate = trig_activate;
  t->trig.deactivate = trig_deactivate;
  INIT_DELAYED_WORK(&t->sw_led_work, trig_poll);
  int err = led_trigger_register(&t->trig);
  if (err) {
    kfree(t);
    return err;
  }
  dev->led_trigger = t;
  return 0;
}

void trig_unregister(switch_dev *dev) {
  switch_trig *t = dev->led_trigger;
  if (!t) return;
  (void)cancel_delayed_work_sync(&t->sw_led_work);
  led_trigger_unregister(&t->trig);
  dev->led_trigger = nullptr;
  kfree(t);
}

// --- the device-tree port map ---------------------------------------------

void read_port_map(switch_dev *dev) {
  if (!dev->of_node) return;
  for (device_node *c = of_get_next_child(dev->of_node, nullptr); c; c = of_get_next_child(dev->of_node, c)) {
    if (!of_device_is_compatible(c, "swconfig,port")) continue;
    const char *segment = (const char *)of_get_property(c, "swconfig,segment", nullptr);
    int len = 0;
    const void *map = of_get_property(c, "swconfig,portmap", &len);
    if (!segment || !map) continue;
    if (len != 8) {
      pr_err("%s: failed to parse port mapping\n", c->name);
      continue;
    }
    u32 phys = of_read_cell_at(map, 0), virt = of_read_cell_at(map, 1);
    if (phys >= (u32)dev->ports) {
      pr_err("%s: physical port index out of range\n", c->name);
      continue;
    }
    dev->portmap[phys].segment = kstrdup(segment, GFP_KERNEL);
    dev->portmap[phys].virt = virt;
  }
}

void free_port_map(switch_dev *dev) {
  if (!dev->portmap) return;
  for (int i = 0; i < dev->ports; i++) kfree(dev->portmap[i].segment);
  kfree(dev->portmap);
  dev->portmap = nullptr;
}

// --- the generic-netlink family ---------------------------------------------

genl_family switch_fam = {};

constinit const netlink_attr_policy switch_policy[SWITCH_ATTR_MAX + 1] = {
    {}, {NLA_U32, 0}, {NLA_U32, 0}, {}, {}, {}, {}, {}, {}, {},
    /* OP_ID */ {NLA_U32, 0}, {}, {}, /* OP_PORT */ {NLA_U32, 0}, /* OP_VLAN */ {NLA_U32, 0},
    /* VALUE_INT */ {NLA_U32, 0}, /* VALUE_STR */ {NLA_NUL_STRING, 0}, /* VALUE_PORTS */ {NLA_NESTED, 0},
    /* VALUE_LINK */ {}, {}, {}, {},
};
constinit const netlink_attr_policy port_policy[SWITCH_PORT_FLAG_TAGGED + 1] = {
    {}, {NLA_U32, 0}, {NLA_FLAG, 0}};
constinit const netlink_attr_policy link_policy[SWITCH_LINK_SPEED + 1] = {
    {}, {}, {NLA_FLAG, 0}, {NLA_FLAG, 0}, {}, {}, {NLA_U32, 0}};

// The switch a request names, with its lock held; null when there is none.
switch_dev *get_dev_locked(genl_info *info) {
  netlink_attr *a = info->attrs[SWITCH_ATTR_ID];
  if (!a) return nullptr;
  int id = (int)nla_get_u32(a);
  switch_dev *found = nullptr;
  {
    spin_lock_irqsave_guard g(&swdevs_lock);
    switch_dev *d;
    list_for_each_entry (d, &swdevs, dev_list)
      if (d->id == id) {
        found = d;
        break;
      }
  }
  if (found) mutex_lock(&found->sw_mutex);
  return found;
}

int reply_send(skbuff *msg, genl_info *info) {
  int ret = netlink_unicast(init_net.genl_sock, msg, info->snd_portid, 1);
  return ret > 0 ? 0 : ret;
}

// One list entry into `msg`; false when it does not fit.
bool put_attr_msg(skbuff *msg, genl_info *info, const switch_attr *a, int id) {
  void *hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &switch_fam, NLM_F_MULTI, SWITCH_CMD_NEW_ATTR);
  if (!hdr) return false;
  if (nla_put_u32(msg, SWITCH_ATTR_OP_ID, (u32)id) || nla_put_u32(msg, SWITCH_ATTR_OP_TYPE, (u32)a->type) ||
      nla_put_string(msg, SWITCH_ATTR_OP_NAME, a->name) ||
      (a->description && nla_put_string(msg, SWITCH_ATTR_OP_DESCRIPTION, a->description))) {
    genlmsg_cancel(msg, hdr);
    return false;
  }
  genlmsg_end(msg, hdr);
  return true;
}

int list_attrs(skbuff *, genl_info *info) {
  const switch_attr_list *list;
  const switch_attr *defs;
  int n_defs;
  u8 cmd = info->genlhdr->cmd;
  switch_dev *dev = get_dev_locked(info);
  if (!dev) return -EINVAL;
  u32 mask;
  switch (cmd) {
    case SWITCH_CMD_LIST_GLOBAL:
      list = &dev->ops->attr_global, defs = default_global, n_defs = ARRAY_SIZE(default_global);
      mask = dev->def_global;
      break;
    case SWITCH_CMD_LIST_PORT:
      list = &dev->ops->attr_port, defs = default_port, n_defs = ARRAY_SIZE(default_port);
      mask = dev->def_port;
      break;
    case SWITCH_CMD_LIST_VLAN:
      list = &dev->ops->attr_vlan, defs = default_vlan, n_defs = ARRAY_SIZE(default_vlan);
      mask = dev->def_vlan;
      break;
    default:
      WARN_ON(1);
      mutex_unlock(&dev->sw_mutex);
      return -EINVAL;
  }
  skbuff *msg = nullptr;
  int err = 0;
  bool any = false;
  auto emit = [&](const switch_attr *a, int id) -> bool {
    if (!msg) {
      msg = nlmsg_new(REPLY_SIZE, GFP_KERNEL);
      if (!msg) return false;
      any = false;
    }
    if (put_attr_msg(msg, info, a, id)) return any = true;
    if (!any) return false;  // it does not fit a fresh buffer
    // The buffer is full: send it and write the message again into a new one.
    int r = netlink_unicast(init_net.genl_sock, msg, info->snd_portid, 1);
    msg = nullptr;
    if (r < 0) return false;
    msg = nlmsg_new(REPLY_SIZE, GFP_KERNEL);
    if (!msg) return false;
    any = false;
    return any = put_attr_msg(msg, info, a, id);
  };
  for (int i = 0; i < list->n_attr; i++) {
    if (list->attr[i].disabled) continue;
    if (!emit(&list->attr[i], i)) {
      err = -1;
      goto out;
    }
  }
  for (int i = 0; i < n_defs; i++) {
    if (!(mask & (1u << i))) continue;
    if (!emit(&defs[i], SWITCH_ATTR_DEFAULTS_OFFSET + i)) {
      err = -1;
      goto out;
    }
  }
  if (msg) {
    if (any) {
      err = reply_send(msg, info);
    } else {
      kfree_skb(msg);
    }
    msg = nullptr;
  }
out:
  if (msg) kfree_skb(msg);
  mutex_unlock(&dev->sw_mutex);
  return err;
}

// The attribute a get or set names, with the port or VLAN index in `val`.
const switch_attr *lookup_attr(switch_dev *dev, genl_info *info, switch_value *val) {
  const switch_attr_list *list;
  const switch_attr *defs;
  int n_defs;
  u32 mask;
  netlink_attr *id_attr = info->attrs[SWITCH_ATTR_OP_ID];
  if (!id_attr) return nullptr;
  switch (info->genlhdr->cmd) {
    case SWITCH_CMD_SET_GLOBAL:
    case SWITCH_CMD_GET_GLOBAL:
      list = &dev->ops->attr_global, defs = default_global, n_defs = ARRAY_SIZE(default_global);
      mask = dev->def_global;
      val->port_vlan = 0;
      break;
    case SWITCH_CMD_SET_PORT:
    case SWITCH_CMD_GET_PORT: {
      list = &dev->ops->attr_port, defs = default_port, n_defs = ARRAY_SIZE(default_port);
      mask = dev->def_port;
      netlink_attr *p = info->attrs[SWITCH_ATTR_OP_PORT];
      if (!p) return nullptr;
      val->port_vlan = nla_get_u32(p);
      if (val->port_vlan >= (u32)dev->ports) return nullptr;
      break;
    }
    case SWITCH_CMD_SET_VLAN:
    case SWITCH_CMD_GET_VLAN: {
      list = &dev->ops->attr_vlan, defs = default_vlan, n_defs = ARRAY_SIZE(default_vlan);
      mask = dev->def_vlan;
      netlink_attr *v = info->attrs[SWITCH_ATTR_OP_VLAN];
      if (!v) return nullptr;
      val->port_vlan = nla_get_u32(v);
      if (val->port_vlan >= (u32)dev->vlans) return nullptr;
      break;
    }
    default:
      WARN_ON(1);
      return nullptr;
  }
  u32 id = nla_get_u32(id_attr);
  const switch_attr *a = nullptr;
  if (id >= (u32)SWITCH_ATTR_DEFAULTS_OFFSET) {
    u32 n = id - SWITCH_ATTR_DEFAULTS_OFFSET;
    if (n >= (u32)n_defs || !(mask & (1u << n))) return nullptr;
    a = &defs[n];
  } else {
    if (id >= (u32)list->n_attr) return nullptr;
    a = &list->attr[id];
  }
  if (a->disabled) return nullptr;
  return a;
}

int parse_ports(switch_dev *dev, netlink_attr *head, switch_value *val) {
  val->len = 0;
  if (!head) return 0;
  netlink_attr *nla;
  int rem;
  nla_for_each_attr(nla, (netlink_attr *)nla_data(head), nla_len(head), rem) {
    if (val->len >= (u32)dev->ports) return -EINVAL;
    netlink_attr *tb[SWITCH_PORT_FLAG_TAGGED + 1];
    if (nla_parse(tb, SWITCH_PORT_FLAG_TAGGED, (netlink_attr *)nla_data(nla), nla_len(nla), port_policy))
      return -EINVAL;
    if (!tb[SWITCH_PORT_ID]) return -EINVAL;
    switch_port_entry *p = &val->value.ports[val->len];
    p->id = nla_get_u32(tb[SWITCH_PORT_ID]);
    p->flags = tb[SWITCH_PORT_FLAG_TAGGED] ? SWITCH_PORT_FLAG_TAGGED_BIT : 0;
    val->len++;
  }
  return 0;
}

int parse_link(netlink_attr *nla, switch_link_state *link) {
  netlink_attr *tb[SWITCH_LINK_SPEED + 1];
  if (nla_parse(tb, SWITCH_LINK_SPEED, (netlink_attr *)nla_data(nla), nla_len(nla), link_policy)) return -EINVAL;
  link->duplex = tb[SWITCH_LINK_FLAG_DUPLEX] != nullptr;
  link->aneg = tb[SWITCH_LINK_FLAG_ANEG] != nullptr;
  // A link value without a speed leaves it 0.
  link->speed = tb[SWITCH_LINK_SPEED] ? (int)nla_get_u32(tb[SWITCH_LINK_SPEED]) : 0;
  return 0;
}

int set_attr(skbuff *, genl_info *info) {
  switch_dev *dev = get_dev_locked(info);
  if (!dev) return -EINVAL;
  switch_value val = {};
  int err = -EINVAL;
  const switch_attr *a = lookup_attr(dev, info, &val);
  if (!a || !a->set) goto out;
  val.attr = a;
  switch (a->type) {
    case SWITCH_TYPE_NOVAL:
      break;
    case SWITCH_TYPE_INT:
      if (!info->attrs[SWITCH_ATTR_OP_VALUE_INT]) goto out;
      val.value.i = nla_get_u32(info->attrs[SWITCH_ATTR_OP_VALUE_INT]);
      break;
    case SWITCH_TYPE_STRING:
      if (!info->attrs[SWITCH_ATTR_OP_VALUE_STR]) goto out;
      val.value.s = (const char *)nla_data(info->attrs[SWITCH_ATTR_OP_VALUE_STR]);
      break;
    case SWITCH_TYPE_PORTS:
      if (!dev->portbuf) goto out;
      val.value.ports = dev->portbuf;
      memset(dev->portbuf, 0, sizeof(switch_port_entry) * (size_t)dev->ports);
      if (parse_ports(dev, info->attrs[SWITCH_ATTR_OP_VALUE_PORTS], &val)) goto out;
      break;
    case SWITCH_TYPE_LINK:
      val.value.link = &dev->linkbuf;
      memset(&dev->linkbuf, 0, sizeof dev->linkbuf);
      if (info->attrs[SWITCH_ATTR_OP_VALUE_LINK] && parse_link(info->attrs[SWITCH_ATTR_OP_VALUE_LINK], &dev->linkbuf))
        goto out;
      break;
    default:
      goto out;
  }
  err = a->set(dev, a, &val);
out:
  mutex_unlock(&dev->sw_mutex);
  return err;
}

int put_ports(skbuff *msg, const switch_value *val) {
  netlink_attr *list = nla_nest_start(msg, SWITCH_ATTR_OP_VALUE_PORTS);
  if (!list) return -EMSGSIZE;
  for (u32 i = 0; i < val->len; i++) {
    netlink_attr *p = nla_nest_start(msg, SWITCH_ATTR_PORT);
    if (!p || nla_put_u32(msg, SWITCH_PORT_ID, val->value.ports[i].id)) return -EMSGSIZE;
    if ((val->value.ports[i].flags & SWITCH_PORT_FLAG_TAGGED_BIT) && nla_put(msg, SWITCH_PORT_FLAG_TAGGED, 0, nullptr))
      return -EMSGSIZE;
    nla_nest_end(msg, p);
  }
  nla_nest_end(msg, list);
  return 0;
}

int put_link(skbuff *msg, const switch_link_state *l) {
  netlink_attr *n = nla_nest_start(msg, SWITCH_ATTR_OP_VALUE_LINK);
  if (!n) return -EMSGSIZE;
  struct {
    int type;
    bool on;
  } flags[] = {{SWITCH_LINK_FLAG_LINK, l->link != 0},       {SWITCH_LINK_FLAG_DUPLEX, l->duplex != 0},
               {SWITCH_LINK_FLAG_ANEG, l->aneg != 0},       {SWITCH_LINK_FLAG_TX_FLOW, l->tx_flow != 0},
               {SWITCH_LINK_FLAG_RX_FLOW, l->rx_flow != 0}};
  for (auto &f : flags)
    if (f.on && nla_put(msg, f.type, 0, nullptr)) return -EMSGSIZE;
  if (nla_put_u32(msg, SWITCH_LINK_SPEED, (u32)l->speed)) return -EMSGSIZE;
  if ((l->eee & SWLIB_LINK_EEE_100) && nla_put(msg, SWITCH_LINK_FLAG_EEE_100BASET, 0, nullptr)) return -EMSGSIZE;
  if ((l->eee & SWLIB_LINK_EEE_1000) && nla_put(msg, SWITCH_LINK_FLAG_EEE_1000BASET, 0, nullptr)) return -EMSGSIZE;
  nla_nest_end(msg, n);
  return 0;
}

int get_attr(skbuff *, genl_info *info) {
  switch_dev *dev = get_dev_locked(info);
  if (!dev) return -EINVAL;
  switch_value val = {};
  skbuff *msg = nullptr;
  void *hdr;
  int err = -EINVAL;
  const switch_attr *a = lookup_attr(dev, info, &val);
  if (!a || !a->get) goto out;
  val.attr = a;
  if (a->type == SWITCH_TYPE_PORTS) {
    if (!dev->portbuf) goto out;
    memset(dev->portbuf, 0, sizeof(switch_port_entry) * (size_t)dev->ports);
    val.value.ports = dev->portbuf;
  } else if (a->type == SWITCH_TYPE_LINK) {
    memset(&dev->linkbuf, 0, sizeof dev->linkbuf);
    val.value.link = &dev->linkbuf;
  }
  err = a->get(dev, a, &val);
  if (err) goto out;
  msg = nlmsg_new(REPLY_SIZE, GFP_KERNEL);
  if (!msg) {
    err = -ENOMEM;
    goto out;
  }
  hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &switch_fam, 0, info->genlhdr->cmd);
  err = -EMSGSIZE;
  if (!hdr) goto free;
  switch (a->type) {
    case SWITCH_TYPE_INT:
      if (nla_put_u32(msg, SWITCH_ATTR_OP_VALUE_INT, val.value.i)) goto free;
      break;
    case SWITCH_TYPE_STRING:
      if (!val.value.s || nla_put_string(msg, SWITCH_ATTR_OP_VALUE_STR, val.value.s)) goto free;
      break;
    case SWITCH_TYPE_PORTS:
      if (!val.value.ports || val.len > (u32)dev->ports) {
        err = -EINVAL;
        goto free;
      }
      if (put_ports(msg, &val)) goto free;
      break;
    case SWITCH_TYPE_LINK:
      if (put_link(msg, val.value.link)) goto free;
      break;
    default:
      err = -EINVAL;
      goto free;
  }
  genlmsg_end(msg, hdr);
  err = reply_send(msg, info);
  msg = nullptr;
free:
  if (msg) kfree_skb(msg);
out:
  mutex_unlock(&dev->sw_mutex);
  return err;
}

int put_switch(skbuff *msg, netlink_dump_state *cb, switch_dev *dev) {
  void *hdr = genlmsg_put(msg, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &switch_fam, NLM_F_MULTI,
                          SWITCH_CMD_NEW_ATTR);
  if (!hdr) return -EMSGSIZE;
  if (nla_put_u32(msg, SWITCH_ATTR_ID, (u32)dev->id) || nla_put_string(msg, SWITCH_ATTR_DEV_NAME, dev->devname) ||
      nla_put_string(msg, SWITCH_ATTR_ALIAS, dev->alias) || nla_put_string(msg, SWITCH_ATTR_NAME, dev->name) ||
      nla_put_u32(msg, SWITCH_ATTR_VLANS, (u32)dev->vlans) || nla_put_u32(msg, SWITCH_ATTR_PORTS, (u32)dev->ports) ||
      nla_put_u32(msg, SWITCH_ATTR_CPU_PORT, (u32)dev->cpu_port))
    goto cancel;
  {
    netlink_attr *map = nla_nest_start(msg, SWITCH_ATTR_PORTMAP);
    if (!map) goto cancel;
    for (int i = 0; i < dev->ports; i++) {
      netlink_attr *p = nla_nest_start(msg, SWITCH_ATTR_PORTS);
      if (!p) goto cancel;
      if (dev->portmap && dev->portmap[i].segment) {
        if (nla_put_string(msg, SWITCH_PORTMAP_SEGMENT, dev->portmap[i].segment) ||
            nla_put_u32(msg, SWITCH_PORTMAP_VIRT, dev->portmap[i].virt))
          goto cancel;
      }
      nla_nest_end(msg, p);
    }
    nla_nest_end(msg, map);
  }
  genlmsg_end(msg, hdr);
  return 0;
cancel:
  genlmsg_cancel(msg, hdr);
  return -EMSGSIZE;
}

int dump_switches(skbuff *skb, netlink_dump_state *cb) {
  long start = cb->args[0], idx = 0;
  spin_lock_irqsave_guard g(&swdevs_lock);
  switch_dev *dev;
  list_for_each_entry (dev, &swdevs, dev_list) {
    if (idx >= start && put_switch(skb, cb, dev) < 0) break;
    idx++;
  }
  cb->args[0] = idx;
  return skb->len;
}

constinit const genl_ops switch_ops[] = {
    {.policy = switch_policy, .doit = nullptr, .dumpit = dump_switches, .done = nullptr,
     .cmd = SWITCH_CMD_GET_SWITCH, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = list_attrs, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_LIST_GLOBAL, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = get_attr, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_GET_GLOBAL, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = set_attr, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_SET_GLOBAL, .internal_flags = 0, .flags = GENL_ADMIN_PERM},
    {.policy = switch_policy, .doit = list_attrs, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_LIST_PORT, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = get_attr, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_GET_PORT, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = set_attr, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_SET_PORT, .internal_flags = 0, .flags = GENL_ADMIN_PERM},
    {.policy = switch_policy, .doit = list_attrs, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_LIST_VLAN, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = get_attr, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_GET_VLAN, .internal_flags = 0, .flags = 0},
    {.policy = switch_policy, .doit = set_attr, .dumpit = nullptr, .done = nullptr,
     .cmd = SWITCH_CMD_SET_VLAN, .internal_flags = 0, .flags = GENL_ADMIN_PERM},
};

// Switches found before this runs (their drivers probe at the same level)
// are already on the list, which is initialised statically.
int __init switch_init() {
  switch_fam.id = GENL_ID_GENERATE;
  strlcpy(switch_fam.name, "switch", sizeof switch_fam.name);
  switch_fam.hdrsize = 0;
  switch_fam.version = 1;
  switch_fam.maxattr = SWITCH_ATTR_MAX;
  switch_fam.ops = switch_ops;
  switch_fam.n_ops = ARRAY_SIZE(switch_ops);
  int err = __genl_register_family(&switch_fam);
  if (err) pr_err("switch: cannot register the generic netlink family: %d\n", err);
  return err;
}

}  // namespace

int register_switch(switch_dev *dev, net_device *netdev) {
  if (netdev) {
    dev->netdev = netdev;
    if (!dev->alias) dev->alias = netdev->name;
  }
  BUG_ON(!dev->alias);
  if (swdev_id >= SWITCH_ID_MAX) return -ENOMEM;
  if (dev->ports > 0) {
    dev->portbuf = (switch_port_entry *)kzalloc(sizeof(switch_port_entry) * (size_t)dev->ports, GFP_KERNEL);
    dev->portmap = (switch_port_map_entry *)kzalloc(sizeof(switch_port_map_entry) * (size_t)dev->ports, GFP_KERNEL);
    if (!dev->portbuf || !dev->portmap) {
      kfree(dev->portbuf);
      kfree(dev->portmap);
      dev->portbuf = nullptr;
      dev->portmap = nullptr;
      return -ENOMEM;
    }
  }
  compute_default_masks(dev);
  mutex_init(&dev->sw_mutex);
  {
    spin_lock_irqsave_guard g(&swdevs_lock);
    u32 used = 0;
    switch_dev *d;
    list_for_each_entry (d, &swdevs, dev_list) {
      int n;
      if (sscanf(d->devname, "switch%d", &n) == 1 && n >= 0 && n < SWITCH_MAX) used |= 1u << n;
    }
    int num = 0;
    while (num < SWITCH_MAX && (used & (1u << num))) num++;
    if (num >= SWITCH_MAX) {
      kfree(dev->portbuf);
      kfree(dev->portmap);
      dev->portbuf = nullptr;
      dev->portmap = nullptr;
      return -ENFILE;
    }
    dev->id = ++swdev_id;
    snprintf(dev->devname, sizeof dev->devname, "switch%d", num);
    // The number is taken under the lock, so the switch goes on the list
    // before anyone else can pick it; the port map follows outside.
    list_add_tail(&dev->dev_list, &swdevs);
  }
  if (dev->ports > 0) read_port_map(dev);
  if (dev->ops->get_port_link) {
    int err = trig_register(dev);
    if (err) {
      {
        spin_lock_irqsave_guard g(&swdevs_lock);
        list_del(&dev->dev_list);
      }
      kfree(dev->portbuf);
      dev->portbuf = nullptr;
      free_port_map(dev);
      return err;
    }
  }
  return 0;
}

void unregister_switch(switch_dev *dev) {
  trig_unregister(dev);
  kfree(dev->portbuf);
  dev->portbuf = nullptr;
  free_port_map(dev);
  mutex_lock(&dev->sw_mutex);
  {
    spin_lock_irqsave_guard g(&swdevs_lock);
    list_del(&dev->dev_list);
  }
  mutex_unlock(&dev->sw_mutex);
}

const genl_family *switch_genl_family() { return &switch_fam; }

switch_dev *switch_find_by_devname(const char *devname) {
  spin_lock_irqsave_guard g(&swdevs_lock);
  switch_dev *d;
  list_for_each_entry (d, &swdevs, dev_list)
    if (!strcmp(d->devname, devname)) return d;
  return nullptr;
}

device_initcall(switch_init);
