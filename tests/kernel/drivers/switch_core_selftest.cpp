// The switch registry and the "switch" family with fixture drivers of the
// test's own: numbers and ids, the default attributes a driver gets, the
// dump resuming after the last switch sent whole, the device-tree port map,
// set requests through the family's handlers (the PVID before the VLAN's
// ports, a link without speed) and malformed messages that change nothing.
#include <veska/errno.h>
#include <veska/genetlink.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/of.h>
#include <veska/of_fdt.h>
#include <veska/kstrtox.h>
#include <veska/leds.h>
#include <veska/selftest.h>
#include <veska/skbuff.h>
#include <veska/slab.h>
#include <veska/sprintf.h>
#include <veska/string.h>
#include <veska/switch.h>

#include "log_search.h"
#include "sysfs_file.h"
#include "sysfs_mount.h"
#include "uevent_tap.h"

// Each test registers throwaway switches backed by fixture drivers, then checks what the core made
// of them through the registry, sysfs, the log, a dump or a request. The driver setters leave
// their traces in the shared flog, so a test that reads it clears it after registering and
// compares it around its requests. Requests are built in a msg_builder, which parses them with the
// command's own policy and calls the handler directly, so the error code comes straight back. A
// registered fixture has to go through drop before its memory is freed, while one the registry
// refused is only freed.
extern const u8 switch_selftest_blob[];

namespace {

// What the fixture driver saw.
struct fixture_log {
  // Counts calls of the setters only; the get operations leave it alone, so an unchanged value
  // means that no setter was reached.
  int calls;
  // One letter per call in the order of arrival, 'p' for a PVID and 'v' for a VLAN's ports.
  char order[64];
  int pvid[8];
  u32 members;
  int link_speed, link_duplex;
};
fixture_log flog;

// Appends one letter and keeps the string terminated. Once 63 letters are stored, further ones are
// dropped rather than overrunning the array.
void note(char c) {
  size_t n = strlen(flog.order);
  if (n + 1 < sizeof flog.order) flog.order[n] = c, flog.order[n + 1] = 0;
}

// The call is counted and noted even for a port outside the array; only the stored VLAN depends on
// the range.
int fx_set_pvid(switch_dev *, int port, int vlan) {
  flog.calls++;
  if (port >= 0 && port < 8) flog.pvid[port] = vlan;
  note('p');
  return 0;
}
int fx_get_pvid(switch_dev *, int port, int *vlan) {
  *vlan = port < 8 ? flog.pvid[port] : 0;
  return 0;
}
int fx_set_ports(switch_dev *, switch_value *val) {
  flog.calls++;
  // Cleared first so that the mask describes the latest call alone.
  flog.members = 0;
  // Each port id becomes one bit, so ids 0 and 1 give 1 | 2 = 3. The tagged flag is not recorded
  // here.
  for (u32 i = 0; i < val->len; i++) flog.members |= 1u << val->value.ports[i].id;
  note('v');
  return 0;
}
int fx_get_ports(switch_dev *, switch_value *val) {
  val->len = 0;
  return 0;
}
int fx_get_link(switch_dev *, int, switch_link_state *l) {
  l->link = 1;
  l->speed = 100;
  return 0;
}
int fx_set_link(switch_dev *, int, switch_link_state *l) {
  flog.calls++;
  flog.link_speed = l->speed;
  flog.link_duplex = l->duplex;
  return 0;
}
// Counts the call and drops the value, which is enough to tell whether a request got as far as the
// driver.
int fx_attr_set(switch_dev *, const switch_attr *, switch_value *) {
  flog.calls++;
  return 0;
}
int fx_attr_get(switch_dev *, const switch_attr *, switch_value *val) {
  val->value.i = 7;
  return 0;
}

// The first field marks an entry as disabled when it is not 0. "hidden" still takes up index 1,
// which lets a test ask for it by number and be refused.
constinit const switch_attr fx_port_attrs[] = {
    {0, SWITCH_TYPE_LINK, "link", "own link", fx_attr_set, fx_attr_get, 0, 0, 0},
    {1, SWITCH_TYPE_INT, "hidden", "disabled", fx_attr_set, fx_attr_get, 0, 0, 0},
};
// Requests address these by index: "knob" is 0, "name" is 1, and 2 is the first number past the
// end. "name" can be set but has no get.
constinit const switch_attr fx_global_attrs[] = {
    {0, SWITCH_TYPE_INT, "knob", "a knob", fx_attr_set, fx_attr_get, 0, 0, 0},
    {0, SWITCH_TYPE_STRING, "name", "a name", fx_attr_set, nullptr, 0, 0, 0},
};

// A plain switch: no attributes, no operations.
constinit const switch_dev_ops bare_ops = {};
// VLAN and PVID operations with the default "link".
constinit const switch_dev_ops vlan_ops = {
    .attr_global = {ARRAY_SIZE(fx_global_attrs), fx_global_attrs},
    .attr_port = {0, nullptr},
    .attr_vlan = {0, nullptr},
    .get_vlan_ports = fx_get_ports,
    .set_vlan_ports = fx_set_ports,
    .get_port_pvid = fx_get_pvid,
    .set_port_pvid = fx_set_pvid,
    .apply_config = nullptr,
    .reset_switch = nullptr,
    .get_port_link = fx_get_link,
    .set_port_link = fx_set_link,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};
// An own port attribute "link".
constinit const switch_dev_ops own_link_ops = {
    .attr_global = {0, nullptr},
    .attr_port = {ARRAY_SIZE(fx_port_attrs), fx_port_attrs},
    .attr_vlan = {0, nullptr},
    .get_vlan_ports = nullptr,
    .set_vlan_ports = nullptr,
    .get_port_pvid = fx_get_pvid,
    .set_port_pvid = nullptr,
    .apply_config = nullptr,
    .reset_switch = nullptr,
    .get_port_link = fx_get_link,
    .set_port_link = nullptr,
    .get_port_stats = nullptr,
    .phy_read16 = nullptr,
    .phy_write16 = nullptr,
};

// The memory is zeroed, so whatever is not filled in here, such as of_node, starts out null or 0.
// The id and devname are read only after register_switch. The caller owns the result.
switch_dev *fixture(const switch_dev_ops *ops, int ports = 4, int vlans = 8) {
  auto *d = (switch_dev *)kzalloc(sizeof(switch_dev), GFP_KERNEL);
  d->ops = ops;
  d->name = "fixture switch";
  d->alias = "fixture";
  d->ports = ports;
  d->vlans = vlans;
  return d;
}

// Unregistering comes first, because the registry would otherwise keep a pointer to freed memory.
void drop(switch_dev *d) {
  unregister_switch(d);
  kfree(d);
}

// Takes the number out of the device name, so "switch5" gives 5. A name of another form leaves the
// -1.
int number_of(const switch_dev *d) {
  int n = -1;
  (void)sscanf(d->devname, "switch%d", &n);
  return n;
}

// --- requests through the family's handlers ---------------------------------

struct msg_builder {
  // Owns one request buffer for its lifetime. hdr points into that buffer, so it is valid only as
  // long as the builder.
  skbuff *skb;
  genlmsghdr *hdr;
  explicit msg_builder(u8 cmd) {
    skb = nlmsg_new(1024, GFP_KERNEL);
    // The message type is the family's id, and room for the generic netlink header is reserved
    // before any attribute is appended.
    nlmsghdr *nlh = nlmsg_put(skb, 0, 1, (int)switch_genl_family()->id, GENL_HDRLEN, NLM_F_REQUEST);
    hdr = (genlmsghdr *)nlmsg_data(nlh);
    hdr->cmd = cmd;
    hdr->version = 1;
    hdr->reserved = 0;
    // Replies go to a port nobody holds.
    NETLINK_CB(skb).portid = 0x7ffffff0;
  }
  ~msg_builder() { kfree_skb(skb); }
  // Appends one attribute and returns the builder, so that calls can be chained.
  msg_builder &u32(int type, u32 v) {
    (void)nla_put_u32(skb, type, v);
    return *this;
  }
  // nlmsg_put recorded the length of the headers alone. Attributes added since then have only
  // moved skb->len, so the length is copied again here; without that the parser would stop before
  // the first attribute. With 16 + 4 bytes of headers, one u32 attribute takes it from 20 to 28.
  nlmsghdr *nlh() {
    nlmsghdr *n = (nlmsghdr *)skb->data;
    n->nlmsg_len = skb->len;
    return n;
  }
  // Parses with the command's policy and runs its handler.
  int run() {
    const genl_family *f = switch_genl_family();
    const genl_ops *op = nullptr;
    for (unsigned i = 0; i < f->n_ops; i++)
      if (f->ops[i].cmd == hdr->cmd) op = &f->ops[i];
    // A command that is unknown, or that has only a dump, ends here.
    if (!op || !op->doit) return -EOPNOTSUPP;
    // Indexed by attribute type from 0 to SWITCH_ATTR_MAX, hence the extra slot. The handler sees
    // it through info.attrs, so it has to stay in scope until doit returns.
    netlink_attr *tb[SWITCH_ATTR_MAX + 1];
    int err = nlmsg_parse(nlh(), GENL_HDRLEN, tb, SWITCH_ATTR_MAX, op->policy);
    // A message the policy rejects returns before the handler runs, so the driver sees nothing of
    // it.
    if (err) return err;
    genl_info info = {};
    info.snd_seq = 1;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.nlhdr = nlh();
    info.genlhdr = hdr;
    info.attrs = tb;
    return op->doit(skb, &info);
  }
};

SELFTEST(switch_core, numbers_reused_ids_not_and_the_33rd_refused) {
  // One slot more than the registry holds, for the fixture that gets refused.
  switch_dev *mine[SWITCH_MAX + 1] = {};
  int n = 0, err = 0;
  // The board may have switches of its own: fill the rest, and one more.
  while (n <= SWITCH_MAX) {
    mine[n] = fixture(&bare_ops);
    err = register_switch(mine[n], nullptr);
    if (err) break;
    n++;
  }
  EXPECT_EQ(err, -ENFILE);
  // The steps below use mine[1] and mine[n - 1], so at least two registrations must have
  // succeeded.
  ASSERT_TRUE(n > 1);
  // mine[n] is the refused one. It was never registered, so it is freed without drop.
  kfree(mine[n]);
  // Both values are read before the drop, since mine[n - 1] is mine[1] itself when n is 2.
  int gone = number_of(mine[1]), last_id = mine[n - 1]->id;
  drop(mine[1]);
  mine[1] = fixture(&bare_ops);
  ASSERT_TRUE(register_switch(mine[1], nullptr) == 0);
  // The registry was full, so the number just given up is the only free one.
  EXPECT_EQ(number_of(mine[1]), gone);
  EXPECT_TRUE(mine[1]->id > last_id);
  for (int i = 0; i < n; i++) drop(mine[i]);
}

SELFTEST(switch_core, default_attributes_in_use) {
  switch_dev *bare = fixture(&bare_ops), *vlan = fixture(&vlan_ops), *own = fixture(&own_link_ops);
  ASSERT_TRUE(register_switch(bare, nullptr) == 0);
  ASSERT_TRUE(register_switch(vlan, nullptr) == 0);
  ASSERT_TRUE(register_switch(own, nullptr) == 0);
  // Without operations: "apply" and "reset" only.
  EXPECT_EQ(bare->def_global, 3u);
  EXPECT_EQ(bare->def_port, 0u);
  EXPECT_EQ(bare->def_vlan, 0u);
  EXPECT_TRUE(bare->led_trigger == nullptr);
  // Bit 0 is "pvid" and bit 1 is "link", the same order as the offsets from
  // SWITCH_ATTR_DEFAULTS_OFFSET in requests.
  EXPECT_EQ(vlan->def_port, 3u);
  EXPECT_EQ(vlan->def_vlan, 1u);
  EXPECT_TRUE(vlan->led_trigger != nullptr);
  // An own "link" hides the default one; "pvid" stays.
  EXPECT_EQ(own->def_port, 1u);
  drop(bare);
  drop(vlan);
  drop(own);
}

// The switch's LED trigger files read as their text alone, as a
// program's read sees them.
SELFTEST(switch_core, led_trigger_files_read_their_text) {
  kernel_buffers kb;
  quiet_uevent_helper quiet;
  ASSERT_TRUE(sysfs_mount_once() == 0);
  switch_dev *sw = fixture(&vlan_ops);
  ASSERT_TRUE(register_switch(sw, nullptr) == 0);
  // Being static, it keeps its contents between runs, so it is cleared before each registration.
  static led_classdev cdev;
  cdev = {};
  cdev.name = "tsw:green:lan";
  cdev.brightness_set = [](led_classdev *, unsigned) {};
  ASSERT_TRUE(led_classdev_register(nullptr, &cdev) == 0);
  char path[96], buf[32];
  // Each call overwrites the one shared path buffer, so a result must be used before the next
  // call.
  auto file = [&](const char *name) {
    snprintf(path, sizeof path, "/sys/class/leds/tsw:green:lan/%s", name);
    return path;
  };
  // Choosing the switch's trigger has to come first: speed_mask and port_mask belong to it and are
  // read only afterwards.
  EXPECT_EQ(sysfs_put(file("trigger"), sw->devname), (long)strlen(sw->devname));
  // The count is checked as well as the text: "0xf\n" is 4 bytes, so any padding after it would
  // show up as a larger number.
  EXPECT_EQ(sysfs_read(file("speed_mask"), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "0xf\n");
  EXPECT_EQ(sysfs_read(file("port_mask"), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "0x0\n");
  EXPECT_EQ(sysfs_put(file("port_mask"), "0x2"), 3);
  EXPECT_EQ(sysfs_read(file("port_mask"), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "0x2\n");
  // The LED still uses the switch's trigger, so it goes before the switch does.
  led_classdev_unregister(&cdev);
  drop(sw);
}

SELFTEST(switch_core, dump_resumes_after_the_last_switch_sent_whole) {
  switch_dev *mine[SWITCH_MAX] = {};
  int n = 0;
  // Fills whatever the board's own switches leave free, so the registry holds exactly SWITCH_MAX
  // during the dump.
  while (n < SWITCH_MAX) {
    mine[n] = fixture(&bare_ops, 7);
    if (register_switch(mine[n], nullptr)) {
      kfree(mine[n]);
      break;
    }
    n++;
  }
  msg_builder req(SWITCH_CMD_GET_SWITCH);
  // The same state is passed to every call below, since it carries the place at which the dump
  // resumes.
  netlink_dump_state cb = {};
  cb.skb = req.skb;
  cb.nlh = req.nlh();
  const genl_ops *dump = &switch_genl_family()->ops[0];
  ASSERT_TRUE(dump->cmd == SWITCH_CMD_GET_SWITCH);
  // last starts below any valid id, so an id of 0 also counts as ascending.
  int seen = 0, calls = 0, last = -1;
  bool ordered = true;
  for (;;) {
    // Room for a few switches a call.
    skbuff *out = alloc_skb(600, GFP_KERNEL);
    int len = dump->dumpit(out, &cb);
    calls++;
    for (nlmsghdr *h = (nlmsghdr *)out->data; len > 0 && nlmsg_ok(h, len); h = nlmsg_next(h, &len)) {
      netlink_attr *id = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), SWITCH_ATTR_ID);
      if (!id) continue;
      // A switch sent again after a resume breaks the strict order, while one left out makes seen
      // too small.
      if ((int)nla_get_u32(id) <= last) ordered = false;
      last = (int)nla_get_u32(id);
      seen++;
    }
    bool empty = out->len == 0;
    kfree_skb(out);
    // An empty buffer marks the end of the dump. The limit on calls stops the loop if the dump
    // never finishes.
    if (empty || calls > 64) break;
  }
  // The board's own switches are counted too, because the total is the full registry and not n.
  EXPECT_EQ(seen, SWITCH_MAX);
  EXPECT_TRUE(ordered);
  // The last call is the empty one, so more than two calls means the switches were spread over at
  // least two buffers.
  EXPECT_TRUE(calls > 2);
  for (int i = 0; i < n; i++) drop(mine[i]);
}

SELFTEST(switch_core, port_map_from_the_device_tree) {
  device_node *tree = nullptr;
  (void)of_fdt_unflatten_tree(switch_selftest_blob, &tree);
  ASSERT_TRUE(tree != nullptr);
  device_node *node = nullptr;
  for (device_node *c = of_get_next_child(tree, nullptr); c; c = of_get_next_child(tree, c))
    if (!strcmp(c->name, "switch")) node = c;
  ASSERT_TRUE(node != nullptr);
  switch_dev *d = fixture(&bare_ops, 4);
  // The node has to be in place before registering, as that is when the port map is read.
  d->of_node = node;
  // Taken just before registering, so that older log lines are not counted.
  u64 seq = log_seq_now();
  ASSERT_TRUE(register_switch(d, nullptr) == 0);
  // Each bad entry is logged once and skipped, and the registration still succeeds.
  EXPECT_EQ(logged_since(seq, "short: failed to parse port mapping"), 1);
  EXPECT_EQ(logged_since(seq, "far: physical port index out of range"), 1);
  EXPECT_TRUE(d->portmap[1].segment && !strcmp(d->portmap[1].segment, "lan"));
  // Physical port 1 is port 4 within the "lan" segment.
  EXPECT_EQ(d->portmap[1].virt, 4u);
  EXPECT_TRUE(d->portmap[0].segment && !strcmp(d->portmap[0].segment, "wan"));
  EXPECT_TRUE(d->portmap[2].segment == nullptr);
  EXPECT_TRUE(d->portmap[3].segment == nullptr);  // not a "swconfig,port"
  // The dump carries one nest per port, empty for unmapped ones.
  msg_builder req(SWITCH_CMD_GET_SWITCH);
  netlink_dump_state cb = {};
  cb.skb = req.skb;
  cb.nlh = req.nlh();
  skbuff *out = alloc_skb(4000, GFP_KERNEL);
  int len = switch_genl_family()->ops[0].dumpit(out, &cb);
  int nests = 0, mapped = 0;
  for (nlmsghdr *h = (nlmsghdr *)out->data; len > 0 && nlmsg_ok(h, len); h = nlmsg_next(h, &len)) {
    netlink_attr *id = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), SWITCH_ATTR_ID);
    // The dump covers the whole registry, so messages about other switches are passed over.
    if (!id || (int)nla_get_u32(id) != d->id) continue;
    netlink_attr *map = nla_find(nlmsg_attrdata(h, GENL_HDRLEN), nlmsg_attrlen(h, GENL_HDRLEN), SWITCH_ATTR_PORTMAP);
    ASSERT_TRUE(map != nullptr);
    netlink_attr *p;
    int rem;
    nla_for_each_attr(p, (netlink_attr *)nla_data(map), nla_len(map), rem) {
      EXPECT_EQ(nla_type(p), SWITCH_ATTR_PORTS);
      nests++;
      if (nla_len(p) > 0) mapped++;
    }
  }
  kfree_skb(out);
  // One nest for each of the fixture's 4 ports; only ports 0 and 1 have contents.
  EXPECT_EQ(nests, 4);
  EXPECT_EQ(mapped, 2);
  drop(d);
}

SELFTEST(switch_core, requests_through_the_family) {
  switch_dev *d = fixture(&vlan_ops, 4, 8);
  ASSERT_TRUE(register_switch(d, nullptr) == 0);
  // Cleared after registering, so that everything recorded from here on comes from the requests.
  memset(&flog, 0, sizeof flog);
  // "ports" on VLAN 3: 0 tagged, 1 untagged; port 1's PVID is set first.
  {
    msg_builder m(SWITCH_CMD_SET_VLAN);
    m.u32(SWITCH_ATTR_ID, (u32)d->id).u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET).u32(SWITCH_ATTR_OP_VLAN, 3);
    // The value is a list nest holding one nest per port. Ending a nest writes its length, so each
    // port's nest is closed before the next one opens and the list is closed last.
    netlink_attr *list = nla_nest_start(m.skb, SWITCH_ATTR_OP_VALUE_PORTS);
    netlink_attr *e = nla_nest_start(m.skb, SWITCH_ATTR_PORT);
    (void)nla_put_u32(m.skb, SWITCH_PORT_ID, 0);
    (void)nla_put(m.skb, SWITCH_PORT_FLAG_TAGGED, 0, nullptr);
    nla_nest_end(m.skb, e);
    e = nla_nest_start(m.skb, SWITCH_ATTR_PORT);
    (void)nla_put_u32(m.skb, SWITCH_PORT_ID, 1);
    nla_nest_end(m.skb, e);
    nla_nest_end(m.skb, list);
    EXPECT_EQ(m.run(), 0);
  }
  // Exactly one PVID call and then one ports call. Tagged port 0 caused no PVID call, which is why
  // its entry below is still 0.
  EXPECT_TRUE(!strcmp(flog.order, "pv"));
  EXPECT_EQ(flog.pvid[1], 3);
  EXPECT_EQ(flog.pvid[0], 0);
  EXPECT_EQ(flog.members, 3u);
  // A link without speed leaves it 0.
  {
    msg_builder m(SWITCH_CMD_SET_PORT);
    m.u32(SWITCH_ATTR_ID, (u32)d->id).u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET + 1).u32(SWITCH_ATTR_OP_PORT, 2);
    netlink_attr *l = nla_nest_start(m.skb, SWITCH_ATTR_OP_VALUE_LINK);
    (void)nla_put(m.skb, SWITCH_LINK_FLAG_DUPLEX, 0, nullptr);
    nla_nest_end(m.skb, l);
    // A value the handler would not produce, so the 0 below must have been written by this
    // request.
    flog.link_speed = -1;
    EXPECT_EQ(m.run(), 0);
    EXPECT_EQ(flog.link_speed, 0);
    EXPECT_EQ(flog.link_duplex, 1);
  }
  // Errors: no id, unknown id, port = ports, VLAN = vlans, an unknown
  // attribute, more entries than ports; a default without its operation.
  const struct {
    // An id of -1 leaves the attribute out, 0 stands for the fixture's own id, and another number
    // is sent as it is. An index of -1 sends neither port nor VLAN.
    u8 cmd;
    int id, op, index, want;
  } cases[] = {
      {SWITCH_CMD_SET_GLOBAL, -1, 0, -1, -EINVAL},
      {SWITCH_CMD_SET_GLOBAL, 9999, 0, -1, -EINVAL},
      {SWITCH_CMD_SET_GLOBAL, 0, 2, -1, -EINVAL},
      {SWITCH_CMD_SET_GLOBAL, 0, SWITCH_ATTR_DEFAULTS_OFFSET + 2, -1, -EINVAL},
      {SWITCH_CMD_SET_PORT, 0, SWITCH_ATTR_DEFAULTS_OFFSET, 4, -EINVAL},
      {SWITCH_CMD_GET_VLAN, 0, SWITCH_ATTR_DEFAULTS_OFFSET, 8, -EINVAL},
      {SWITCH_CMD_GET_GLOBAL, 0, 1, -1, -EINVAL},  // "name" has no get
  };
  for (auto &c : cases) {
    msg_builder m(c.cmd);
    if (c.id >= 0) m.u32(SWITCH_ATTR_ID, (u32)(c.id ? c.id : d->id));
    m.u32(SWITCH_ATTR_OP_ID, (u32)c.op);
    if (c.index >= 0) m.u32(c.cmd == SWITCH_CMD_SET_PORT ? SWITCH_ATTR_OP_PORT : SWITCH_ATTR_OP_VLAN, (u32)c.index);
    // Every case carries a value, so a missing one cannot be the cause of the refusal.
    m.u32(SWITCH_ATTR_OP_VALUE_INT, 1);
    EXPECT_EQ(m.run(), c.want);
  }
  {
    msg_builder m(SWITCH_CMD_SET_VLAN);
    m.u32(SWITCH_ATTR_ID, (u32)d->id).u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET).u32(SWITCH_ATTR_OP_VLAN, 1);
    netlink_attr *list = nla_nest_start(m.skb, SWITCH_ATTR_OP_VALUE_PORTS);
    // The ids run 0, 1, 2, 3, 0: each is a valid port, and only the count of 5 exceeds the 4
    // ports.
    for (u32 p = 0; p < 5; p++) {
      netlink_attr *e = nla_nest_start(m.skb, SWITCH_ATTR_PORT);
      (void)nla_put_u32(m.skb, SWITCH_PORT_ID, p % 4);
      nla_nest_end(m.skb, e);
    }
    nla_nest_end(m.skb, list);
    int calls = flog.calls;
    EXPECT_EQ(m.run(), -EINVAL);
    // The list is refused as a whole, before a PVID is set for any of its entries.
    EXPECT_EQ(flog.calls, calls);
  }
  drop(d);
  // "pvid" of a driver with only its get: set gives -EOPNOTSUPP.
  switch_dev *own = fixture(&own_link_ops);
  ASSERT_TRUE(register_switch(own, nullptr) == 0);
  {
    msg_builder m(SWITCH_CMD_SET_PORT);
    m.u32(SWITCH_ATTR_ID, (u32)own->id).u32(SWITCH_ATTR_OP_ID, SWITCH_ATTR_DEFAULTS_OFFSET).u32(SWITCH_ATTR_OP_PORT, 1);
    m.u32(SWITCH_ATTR_OP_VALUE_INT, 2);
    EXPECT_EQ(m.run(), -EOPNOTSUPP);
  }
  // A disabled attribute is not found.
  {
    msg_builder m(SWITCH_CMD_SET_PORT);
    // Index 1 is "hidden" in fx_port_attrs.
    m.u32(SWITCH_ATTR_ID, (u32)own->id).u32(SWITCH_ATTR_OP_ID, 1).u32(SWITCH_ATTR_OP_PORT, 1);
    m.u32(SWITCH_ATTR_OP_VALUE_INT, 2);
    EXPECT_EQ(m.run(), -EINVAL);
  }
  drop(own);
}

// Advances a linear congruential generator, where unsigned wraparound is intended. The low bits of
// such a state repeat after very few steps, so the bottom 8 are dropped; otherwise the small
// moduli used below would follow a short pattern.
u32 next(u32 &x) {
  x = x * 1664525u + 1013904223u;
  return x >> 8;
}

SELFTEST(switch_core, malformed_requests_change_nothing) {
  switch_dev *d = fixture(&vlan_ops, 4, 8);
  ASSERT_TRUE(register_switch(d, nullptr) == 0);
  memset(&flog, 0, sizeof flog);
  // A fixed sequence: the same requests every run.
  u32 st = 0x5717c4;
  int accepted = 0, refused_but_changed = 0;
  for (int round = 0; round < 400; round++) {
    u8 cmds[] = {SWITCH_CMD_SET_VLAN, SWITCH_CMD_SET_PORT, SWITCH_CMD_GET_VLAN, SWITCH_CMD_GET_PORT,
                 SWITCH_CMD_LIST_PORT, SWITCH_CMD_SET_GLOBAL};
    msg_builder m(cmds[next(st) % ARRAY_SIZE(cmds)]);
    // Three requests in four name the fixture; the rest carry a random id.
    m.u32(SWITCH_ATTR_ID, next(st) % 4 ? (u32)d->id : next(st));
    // Half of the requests aim at the first default attribute, the others at a driver attribute
    // from 0 to 7.
    m.u32(SWITCH_ATTR_OP_ID, next(st) % 2 ? SWITCH_ATTR_DEFAULTS_OFFSET : next(st) % 8);
    // Ports run from 0 to 5 and VLANs from 0 to 9, so both go a little past the fixture's 4 ports
    // and 8 VLANs.
    m.u32(SWITCH_ATTR_OP_PORT, next(st) % 6);
    m.u32(SWITCH_ATTR_OP_VLAN, next(st) % 10);
    // A port list or link nest of random bytes, of random length.
    u8 junk[64];
    // From 0 to 63 bytes, so empty nests and ones too short for an attribute header occur as well.
    int n = (int)(next(st) % sizeof junk);
    for (int i = 0; i < n; i++) junk[i] = (u8)next(st);
    // Lengths inside the nest that point anywhere.
    if (n >= 4) junk[1] = (u8)(next(st) % 80), junk[0] = 0;
    (void)nla_put(m.skb, next(st) % 2 ? SWITCH_ATTR_OP_VALUE_PORTS : SWITCH_ATTR_OP_VALUE_LINK, n,
                  junk);
    // Compared after the run to find a request that returned an error although a setter had
    // already been called.
    int before = flog.calls;
    int r = m.run();
    if (r == 0)
      accepted++;
    else if (flog.calls != before)
      refused_but_changed++;
  }
  // A refused request reached no driver operation; the switch is still
  // there.
  EXPECT_EQ(refused_but_changed, 0);
  // Guards against an empty result: if every request were refused early, the check above would
  // pass without testing much.
  EXPECT_TRUE(accepted > 0);
  EXPECT_TRUE(switch_find_by_devname(d->devname) == d);
  drop(d);
}

}  // namespace
