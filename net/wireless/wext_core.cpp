// The wireless-extension requests: the table of standard requests and
// events, the dispatch of 0x8B00-0x8BFF to a driver's handlers, copying of
// variable-length arguments, and events queued as link messages and sent
// from a work item, so that they never overtake a link change.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/export.h>
#include <veska/init.h>
#include <veska/netlink.h>
#include <veska/netlink_attr.h>
#include <veska/printk.h>
#include <veska/rtnetlink.h>
#include <veska/rtnl_link.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/wireless.h>
#include <veska/workqueue.h>
#include <mips/uaccess.h>

namespace {

// Header types of a request's data.
constexpr u8 IW_HEADER_TYPE_CHAR = 2, IW_HEADER_TYPE_UINT = 4,
             IW_HEADER_TYPE_FREQ = 5, IW_HEADER_TYPE_ADDR = 6, IW_HEADER_TYPE_POINT = 8,
             IW_HEADER_TYPE_PARAM = 9, IW_HEADER_TYPE_QUAL = 10;
// EVENT announces a request that succeeded or awaits a commit, RESTRICT keeps the payload out of
// that event, and NOMAX lets a get ask for more than max_tokens.
constexpr u32 IW_DESCR_FLAG_EVENT = 0x2, IW_DESCR_FLAG_RESTRICT = 0x4, IW_DESCR_FLAG_NOMAX = 0x8;

// Describes how one request's data is copied. The token fields matter only for
// IW_HEADER_TYPE_POINT: the limits count tokens, and token_size turns a count into bytes, so P(20,
// 0, 8) allows 8 * 20 = 160 bytes.
struct iw_ioctl_description {
  u8 header_type;
  u8 pad;
  u16 token_size;
  u16 min_tokens;
  u16 max_tokens;
  u32 flags;
};
static_assert(sizeof(iw_ioctl_description) == 12);

constexpr iw_ioctl_description P(u16 tok, u16 min, u16 max, u32 flags = 0) {
  return {IW_HEADER_TYPE_POINT, 0, tok, min, max, flags};
}
constexpr iw_ioctl_description H(u8 type, u32 flags = 0) { return {type, 0, 0, 0, 0, flags}; }
constexpr iw_ioctl_description N = {};  // header type 0: no data

// Indexed by the request number less SIOCIWFIRST, so an entry's place is its meaning: unused
// numbers need an N to keep the later ones aligned. The assertion below catches a lost or added
// entry, but not two that changed places.
constinit const iw_ioctl_description standard_ioctl[] = {
    N,                                             // 0x8B00 commit
    H(IW_HEADER_TYPE_CHAR, 0x1),                   // 0x8B01 name
    H(IW_HEADER_TYPE_PARAM, 0x2), H(IW_HEADER_TYPE_PARAM, 0x1),
    H(IW_HEADER_TYPE_FREQ, 0x2), H(IW_HEADER_TYPE_FREQ, 0x1),
    H(IW_HEADER_TYPE_UINT, 0x2), H(IW_HEADER_TYPE_UINT, 0x1),
    H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM),  // 0x8B08, 0x8B09
    N,                                             // 0x8B0A
    P(1, 0, 568, 0x1),                             // 0x8B0B range
    N,                                             // 0x8B0C
    P(24, 0, 16, IW_DESCR_FLAG_NOMAX),             // 0x8B0D private descriptions
    N,                                             // 0x8B0E
    P(1, 0, 32, 0x1),                              // 0x8B0F statistics
    P(16, 0, 8),                                   // 0x8B10 set spy
    P(20, 0, 8),                                   // 0x8B11 get spy
    P(28, 1, 1), P(28, 1, 1),                      // 0x8B12, 0x8B13 thresholds
    H(IW_HEADER_TYPE_ADDR), H(IW_HEADER_TYPE_ADDR, 0x1),
    P(1, 20, 20),                                  // 0x8B16 mlme
    P(20, 0, 64, IW_DESCR_FLAG_NOMAX),             // 0x8B17 access points
    P(1, 0, 316),                                  // 0x8B18 scan
    P(1, 0, 4096, IW_DESCR_FLAG_NOMAX),            // 0x8B19 scan results
    P(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_EVENT),  // 0x8B1A set ESSID
    P(1, 0, IW_ESSID_MAX_SIZE, 0x1),               // 0x8B1B get ESSID
    P(1, 0, IW_ESSID_MAX_SIZE), P(1, 0, IW_ESSID_MAX_SIZE),  // 0x8B1C, 0x8B1D nickname
    N, N,                                          // 0x8B1E, 0x8B1F
    H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM),
    H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM),
    H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM),  // 0x8B20..0x8B29
    P(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT),  // 0x8B2A set encoding
    P(1, 0, 64, 0x1 | IW_DESCR_FLAG_RESTRICT),     // 0x8B2B get encoding
    H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM),  // 0x8B2C, 0x8B2D
    N, N,                                          // 0x8B2E, 0x8B2F
    P(1, 0, 1024), P(1, 0, 1024),                  // 0x8B30, 0x8B31 generic element
    H(IW_HEADER_TYPE_PARAM), H(IW_HEADER_TYPE_PARAM),  // 0x8B32, 0x8B33
    P(1, 40, 104), P(1, 40, 104),                  // 0x8B34, 0x8B35 extended encoding
    P(1, 36, 36),                                  // 0x8B36 key management
};
static_assert(sizeof(standard_ioctl) / sizeof(standard_ioctl[0]) == 55);

// Indexed by the event number less IWEVFIRST; wireless_send_event is its only reader.
constinit const iw_ioctl_description standard_event[] = {
    H(IW_HEADER_TYPE_ADDR), H(IW_HEADER_TYPE_QUAL), P(1, 0, 256), H(IW_HEADER_TYPE_ADDR), H(IW_HEADER_TYPE_ADDR),
    P(1, 0, 1024),          P(1, 0, 28),            P(1, 0, 1024), P(1, 0, 1024),        P(1, 0, 24),
};
static_assert(sizeof(standard_event) / sizeof(standard_event[0]) == 10);

// Event header size of each header type.
constexpr int event_type_size[] = {4, 0, 4 + IFNAMSIZ, 0, 4 + 4, 4 + 8, 4 + 16, 0, 4 + 4, 4 + 8, 4 + 4};

// Even numbers set and odd ones get: 0x8B1A sets the ESSID, 0x8B1B reads it. Permission checks and
// the direction of copying both rest on this.
bool is_set(unsigned cmd) { return !(cmd & 1); }

// Runs the driver's commit handler, which is entry 0 of its standard table. An interface that is
// down, or a driver without that handler, has nothing to run and yields 0.
int wext_commit(net_device *dev) {
  auto *def = (const iw_handler_def *)dev->wireless_handlers;
  if ((dev->flags & IFF_UP) && def && def->num_standard && def->standard[0]) {
    iw_request_info info = {(u16)SIOCSIWCOMMIT, 0};
    return def->standard[0](dev, &info, nullptr, nullptr);
  }
  return 0;
}

int wext_get_iwstats(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
  iw_statistics *stats = wext_get_stats(dev);
  wrqu->data.length = sizeof(iw_statistics);
  if (!stats) return -EOPNOTSUPP;
  memcpy(extra, stats, sizeof(iw_statistics));
  // The flags are cleared in the driver's record only after the copy, so the caller still sees
  // which values were fresh, while the next query sees only later updates.
  if (wrqu->data.flags != 0) stats->qual.updated &= ~IW_QUAL_ALL_UPDATED;
  return 0;
}

// Carries a variable-length argument between the user's buffer and a kernel buffer around the
// handler call. The handler works on `extra` and on the length in the record, which is lowered
// before the call and raised again after it when a name counts its terminator.
int point_call(net_device *dev, iwreq *iwr, unsigned cmd, iw_request_info *info, iw_handler handler,
               const iw_ioctl_description *descr) {
  iw_point *iwp = &iwr->u.data;
  unsigned extra_size = (unsigned)descr->max_tokens * descr->token_size;
  int essid_compat = 0;
  // A name whose length counts its terminator gives the handler one token less.
  if (cmd == SIOCSIWESSID || cmd == SIOCGIWESSID || cmd == 0x8B1C || cmd == SIOCGIWNICKN) {
    // With 32 tokens allowed, a length of 33 can only be a full name plus terminator. This is the
    // only form recognised for a get, as there is no name to look at yet.
    if (iwp->length == descr->max_tokens + 1) {
      essid_compat = 1;
    } else if (is_set(cmd) && iwp->length != 0) {
      char essid[IW_ESSID_MAX_SIZE + 1];
      unsigned len = (unsigned)iwp->length * descr->token_size;
      // This bound also keeps the copy within the array on the stack.
      if (len > IW_ESSID_MAX_SIZE) return -EFAULT;
      if (copy_from_user(essid, iwp->pointer, len)) return -EFAULT;
      // A set of "home" with length 5 ends in a zero byte, so the handler is given length 4.
      if (essid[len - 1] == 0) essid_compat = 1;
    }
  }
  iwp->length = (u16)(iwp->length - essid_compat);
  unsigned user_length = 0;
  if (is_set(cmd)) {
    if (!iwp->pointer && iwp->length != 0) return -EFAULT;
    // The limits are tested after the terminator has been taken off, so a full name with its
    // terminator still passes.
    if (iwp->length > descr->max_tokens) return -E2BIG;
    if (iwp->length < descr->min_tokens) return -EINVAL;
  } else {
    if (!iwp->pointer) return -EFAULT;
    // The caller's room is kept aside, because the length in the record is overwritten before and
    // by the handler.
    user_length = iwp->length;
    // A get of 20 private descriptions, over the table's 16, enlarges the buffer to 20 * 24 = 480
    // bytes.
    if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
      extra_size = user_length * descr->token_size;
  }
  // Zero-filled, so bytes that a handler leaves unwritten reach the user as zeros and not as old
  // kernel memory.
  char *extra = (char *)kzalloc(extra_size ? extra_size : 1, GFP_KERNEL);
  if (!extra) return -ENOMEM;
  int err = 0;
  if (is_set(cmd) && iwp->length != 0) {
    if (copy_from_user(extra, iwp->pointer, (u32)iwp->length * descr->token_size)) {
      err = -EFAULT;
      goto out;
    }
    if (cmd == SIOCSIWENCODEEXT) {
      // The key length sits at byte 38 of the record; the key follows it at 40.
      u16 key_len;
      // The table's minimum of 40 tokens of one byte each ensures that this field was copied in.
      memcpy(&key_len, extra + 38, 2);
      // A 13-byte key needs a length of at least 53. Without this test a handler trusting the key
      // length could read past the bytes the user supplied.
      if (iwp->length < 40u + key_len) {
        err = -EFAULT;
        goto out;
      }
    }
  }
  // Such a get tells the handler the buffer's full capacity, not the caller's room; the caller's
  // room is compared afterwards. A NOMAX handler sees the caller's own count instead.
  if (!is_set(cmd) && !(descr->flags & IW_DESCR_FLAG_NOMAX)) iwp->length = descr->max_tokens;
  err = handler(dev, info, &iwr->u, extra);
  iwp->length = (u16)(iwp->length + essid_compat);
  if (!err && !is_set(cmd)) {
    // If the caller has room for 10 tokens and the handler returned 12, nothing is copied and the
    // call fails.
    if (user_length < iwp->length) {
      err = -E2BIG;
      goto out;
    }
    if (copy_to_user(iwp->pointer, extra, (u32)iwp->length * descr->token_size)) {
      err = -EFAULT;
      goto out;
    }
  }
  if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EINPROGRESS)) {
    // Without the payload the event still carries the length and flags, but not the key bytes.
    if (descr->flags & IW_DESCR_FLAG_RESTRICT) wireless_send_event(dev, cmd, &iwr->u, nullptr);
    else wireless_send_event(dev, cmd, &iwr->u, extra);
  }
out:
  kfree(extra);
  return err;
}

// Looks the request up in the table and picks the way its data travels: fixed-size data stays in
// the request record, and the rest goes through point_call. A number below SIOCIWFIRST wraps to a
// large index and is refused by the same bound.
int wext_standard_call(net_device *dev, iwreq *iwr, unsigned cmd, iw_request_info *info, iw_handler handler) {
  unsigned idx = cmd - SIOCIWFIRST;
  if (idx >= sizeof(standard_ioctl) / sizeof(standard_ioctl[0])) return -EOPNOTSUPP;
  const iw_ioctl_description *descr = &standard_ioctl[idx];
  int ret;
  if (descr->header_type != IW_HEADER_TYPE_POINT) {
    ret = handler(dev, info, &iwr->u, nullptr);
    if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EINPROGRESS))
      wireless_send_event(dev, cmd, &iwr->u, nullptr);
  } else {
    ret = point_call(dev, iwr, cmd, info, handler, descr);
  }
  // -EINPROGRESS is a handler's way of asking for a commit, and the caller gets the commit's
  // result in its place. The event, if any, has been queued by then.
  if (ret == -EINPROGRESS) ret = wext_commit(dev);
  return ret;
}

}  // namespace

// The first test of the length protects the copy: point_call sized `extra` for at least that many
// descriptions. When the room is too small, the needed count is left in the record for
// wext_ioctl_dispatch to hand back.
int wext_get_private(net_device *dev, iw_request_info *, iwreq_data *wrqu, char *extra) {
  auto *def = (const iw_handler_def *)dev->wireless_handlers;
  if (!def->num_private_args || !def->private_args) return -EOPNOTSUPP;
  if (wrqu->data.length < def->num_private_args) {
    wrqu->data.length = def->num_private_args;
    return -E2BIG;
  }
  wrqu->data.length = def->num_private_args;
  memcpy(extra, def->private_args, sizeof(iw_priv_args) * def->num_private_args);
  return 0;
}

iw_statistics *wext_get_stats(net_device *dev) {
  auto *def = (const iw_handler_def *)dev->wireless_handlers;
  if (def && def->get_wireless_stats) return def->get_wireless_stats(dev);
  return nullptr;
}

// Statistics and the private descriptions are answered by functions here. Other requests go to the
// driver's standard or private handler, and to ndo_do_ioctl if there is none. The device is looked
// up and its handler called under one hold of the RTNL lock, so it cannot be unregistered in
// between.
int wext_ioctl_dispatch(net_namespace *net, ifreq *ifr, unsigned cmd, u32 arg) {
  auto *iwr = (iwreq *)ifr;
  // The two encoding requests only read, but what they read may include keys, so they need the
  // same privilege as a set.
  if ((is_set(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) && !capable(CAP_NET_ADMIN)) return -EPERM;
  // Done before the lock is taken: loading a module can register a device, which needs the RTNL
  // lock itself.
  dev_load(net, iwr->ifr_name);
  int ret;
  {
    rtnl_guard lock;
    net_device *dev = __dev_get_by_name(net, iwr->ifr_name);
    iw_request_info info = {(u16)cmd, 0};
    if (!dev) return -ENODEV;
    auto *def = (const iw_handler_def *)dev->wireless_handlers;
    if (cmd == SIOCGIWSTATS) {
      ret = wext_standard_call(dev, iwr, cmd, &info, wext_get_iwstats);
    } else if (cmd == SIOCGIWPRIV && def) {
      ret = wext_standard_call(dev, iwr, cmd, &info, wext_get_private);
      // The caller learns the count it needs from the record.
      if (ret == -E2BIG && copy_to_user(arg, iwr, sizeof(iwreq))) return -EFAULT;
    } else if (!netif_device_present(dev)) {
      // Handlers reached below may touch the hardware, so a device that is not present is refused
      // first.
      return -ENODEV;
    } else {
      iw_handler handler = nullptr;
      bool priv = false;
      if (def) {
        // For a number in the private range this index lies beyond a standard table of ordinary
        // size, so the second test decides.
        unsigned idx = cmd - SIOCIWFIRST;
        if (idx < def->num_standard) {
          handler = def->standard[idx];
        } else if (cmd >= SIOCIWFIRSTPRIV && cmd - SIOCIWFIRSTPRIV < def->num_private) {
          handler = def->private_[cmd - SIOCIWFIRSTPRIV];
          priv = true;
        }
      }
      if (handler) {
        ret = priv ? wext_private_call(dev, iwr, cmd, &info, handler, arg)
                   : wext_standard_call(dev, iwr, cmd, &info, handler);
      } else if (dev->netdev_ops->ndo_do_ioctl) {
        ret = dev->netdev_ops->ndo_do_ioctl(dev, ifr, (int)cmd);
      } else {
        ret = -EOPNOTSUPP;
      }
    }
  }
  // A get's results, including the length that was set, sit in the kernel's copy of the record and
  // must be written back. Private handlers and ndo_do_ioctl pass through here too.
  if (ret >= 0 && !is_set(cmd) && copy_to_user(arg, iwr, sizeof(iwreq))) return -EFAULT;
  return ret;
}

// --- Events ---

namespace {

int wext_net_id;
// Events waiting in one network namespace. The space is allotted by the pernet registration, which
// also fills in wext_net_id.
struct wext_net {
  skb_queue nlevents;
};

// Takes the RTNL lock that the flush asserts, which senders of events need not hold.
void wext_event_work(work_item *) {
  rtnl_guard g;
  wireless_nlevent_flush();
}
DECLARE_WORK(wireless_nlevent_work, wext_event_work);

constexpr unsigned EVENT_BUFFER_SIZE = 3904;

}  // namespace

// Empties the queue of every namespace; each message taken off is handed to rtnl_notify. The
// caller must hold the RTNL lock, which keeps the messages in order with link changes made under
// it.
void wireless_nlevent_flush() {
  ASSERT_RTNL();
  net_namespace *net;
  for_each_net(net) {
    auto *wn = (wext_net *)net_generic_get(net, wext_net_id);
    while (skbuff *skb = skb_dequeue(&wn->nlevents)) rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
  }
}
EXPORT_SYMBOL(wireless_nlevent_flush);

// Builds a link message holding one wireless event and queues it; nothing is sent from here. The
// allocation does not sleep, so drivers can call this from atomic context. An event that is
// unknown, out of its limits or without memory is dropped, and the caller is not told.
void wireless_send_event(net_device *dev, unsigned cmd, iwreq_data *wrqu, const char *extra) {
  if (cmd == SIOCGIWSCAN && extra) {
    netdev_warn(dev, "(WE) : scan results are never sent with their data\n");
    // The table allows 4096 bytes of results, more than the whole event message holds.
    extra = nullptr;
  }
  const iw_ioctl_description *descr = nullptr;
  if (cmd <= SIOCIWLAST) {
    unsigned idx = cmd - SIOCIWFIRST;
    if (cmd >= SIOCIWFIRST && idx < sizeof(standard_ioctl) / sizeof(standard_ioctl[0]))
      descr = &standard_ioctl[idx];
  } else {
    unsigned idx = cmd - IWEVFIRST;
    if (cmd >= IWEVFIRST && idx < sizeof(standard_event) / sizeof(standard_event[0])) descr = &standard_event[idx];
  }
  if (!descr) {
    netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
    return;
  }
  unsigned extra_len = 0;
  if (descr->header_type == IW_HEADER_TYPE_POINT) {
    // Both limits are in tokens and apply even when no payload is passed, since the length itself
    // goes into the event.
    if (wrqu->data.length > descr->max_tokens) {
      netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
      return;
    }
    if (wrqu->data.length < descr->min_tokens) {
      netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
      return;
    }
    if (extra) extra_len = (unsigned)wrqu->data.length * descr->token_size;
  }
  int hdr_len = event_type_size[descr->header_type];
  const u8 *wrqu_off = (const u8 *)wrqu;
  // A point's user pointer stays here: the record carries its length and flags.
  if (descr->header_type == IW_HEADER_TYPE_POINT) wrqu_off += 4;

  skbuff *skb = nlmsg_new(EVENT_BUFFER_SIZE, GFP_ATOMIC);
  if (!skb) return;
  nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(ifinfomsg), 0);
  if (!nlh) goto nla_fail;
  {
    auto *r = (ifinfomsg *)nlmsg_data(nlh);
    r->ifi_family = 0;
    r->__ifi_pad = 0;
    r->ifi_type = dev->type;
    r->ifi_index = dev->ifindex;
    r->ifi_flags = dev_get_flags(dev);
    r->ifi_change = 0;
    if (nla_put(skb, IFLA_IFNAME, (int)strlen(dev->name) + 1, dev->name)) goto nla_fail;
    // Header and payload share one attribute. A 5-byte ESSID takes 8 + 5 = 13 bytes, and 13 is
    // also the length written at the start of the event.
    netlink_attr *nla = nla_reserve(skb, IFLA_WIRELESS, hdr_len + (int)extra_len);
    if (!nla) goto nla_fail;
    auto *event = (u8 *)nla_data(nla);
    memset(event, 0, (size_t)hdr_len);
    u16 len = (u16)(hdr_len + extra_len), c = (u16)cmd;
    memcpy(event, &len, 2);
    memcpy(event + 2, &c, 2);
    // Copies the part of the header that follows the length and the command; for header type 0
    // that is nothing.
    memcpy(event + IW_EV_LCP_LEN, wrqu_off, (size_t)hdr_len - IW_EV_LCP_LEN);
    if (extra_len) memcpy(event + hdr_len, extra, extra_len);
    nlmsg_end(skb, nlh);
  }
  // The message must be queued before the work is scheduled, or a run could find the queue empty
  // and leave it behind. One run drains all that has gathered.
  skb_queue_tail(&((wext_net *)net_generic_get(dev_net(dev), wext_net_id))->nlevents, skb);
  schedule_work(&wireless_nlevent_work);
  return;
nla_fail:
  netdev_warn(dev, "(WE) : no room for the event's link message\n");
  kfree_skb(skb);
}
EXPORT_SYMBOL(wireless_send_event);

namespace {

// Runs on each device notification and sends the waiting events first, ahead of the link messages
// that later notifiers may cause.
int wext_netdev_event(notifier_block *, unsigned long, void *) {
  wireless_nlevent_flush();
  return NOTIFY_OK;
}
notifier_block wext_netdev_notifier = {.notifier_call = wext_netdev_event, .next = nullptr, .priority = 0};

int wext_pernet_init(net_namespace *net) {
  skb_queue_head_init(&((wext_net *)net_generic_get(net, wext_net_id))->nlevents);
  return 0;
}
void wext_pernet_exit(net_namespace *net) {
  skb_queue_purge(&((wext_net *)net_generic_get(net, wext_net_id))->nlevents);
}
// Registration stores the id through the pointer given here and reserves a wext_net for each
// namespace.
pernet_ops wext_pernet_ops = {{}, wext_pernet_init, wext_pernet_exit, nullptr, &wext_net_id, sizeof(wext_net)};

// The queues must exist before the notifier is registered, since a notification flushes them at
// once. If the notifier fails, the queues are taken down again.
int wext_init() {
  int err = register_pernet_subsys(&wext_pernet_ops);
  if (err) return err;
  err = register_netdevice_notifier(&wext_netdev_notifier);
  if (err) unregister_pernet_subsys(&wext_pernet_ops);
  return err;
}

}  // namespace

subsys_initcall(wext_init);
