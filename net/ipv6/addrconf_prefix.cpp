// Advertised prefixes become on-link routes and autoconfigured addresses;
// temporary addresses follow their public ones; the aging work deprecates,
// deletes and regenerates addresses at the moments their lifetimes give.
#include <veska/bottom_half.h>
#include <veska/bug.h>
#include <veska/err.h>
#include <veska/errno.h>
#include <veska/inet.h>
#include <veska/ipv6.h>
#include <veska/net_namespace.h>
#include <veska/netdevice.h>
#include <veska/netlink.h>
#include <veska/printk.h>
#include <veska/random.h>
#include <veska/ratelimit.h>
#include <veska/skbuff.h>
#include <veska/string.h>

#include "addrconf_internal.h"

namespace {

// Turns received prefix options into routes and addresses and keeps the addresses in step with
// their lifetimes. ra_prefix_receive updates the on-link route, finds or adds the /64 address,
// passes its lifetimes to the temporary addresses made from it and queues the aging check. That
// check walks the address hash under the routing-netlink lock, deprecates, deletes or replaces
// entries, and arms itself for the nearest deadline. Lifetimes are seconds counted from an
// address's tstamp, so the two change together.
delayed_work_item addr_chk_work;
// Becomes true once INIT_DELAYED_WORK has run; the other users test it so that they do not cancel
// or arm an uninitialised work item.
bool addr_chk_work_ready;

struct prefix_info {
  u8 type;
  u8 length;
  u8 prefix_len;
  u8 flags;  // 0x80 on-link, 0x40 autonomous
  be32 valid;
  be32 prefered;
  be32 reserved2;
  in6_addr prefix;
};
static_assert(sizeof(prefix_info) == 32);

struct prefixmsg {
  u8 prefix_family;
  u8 prefix_pad1;
  u16 prefix_pad2;
  s32 prefix_ifindex;
  u8 prefix_type;
  u8 prefix_len;
  u8 prefix_flags;
  u8 prefix_pad3;
};
static_assert(sizeof(prefixmsg) == 12);

void inet6_prefix_notify(inet6_device *idev, const prefix_info *pinfo) {
  net_namespace *net = dev_net(idev->dev);
  int err = -ENOBUFS;
  skbuff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(prefixmsg)) + nla_total_size(16) + nla_total_size(8), GFP_ATOMIC);
  if (skb) {
    nlmsghdr *nlh = nlmsg_put(skb, 0, 0, 52, sizeof(prefixmsg), 0);
    if (nlh) {
      auto *pmsg = (prefixmsg *)nlmsg_data(nlh);
      *pmsg = prefixmsg{};
      pmsg->prefix_family = AF_INET6;
      pmsg->prefix_ifindex = idev->dev->ifindex;
      pmsg->prefix_len = pinfo->prefix_len;
      pmsg->prefix_type = pinfo->type;
      // Renumbers the option's bits for listeners: 0x80 becomes 0x01 and 0x40 becomes 0x02, so
      // 0xC0 goes out as 0x03.
      pmsg->prefix_flags = (u8)(((pinfo->flags & 0x80) ? 0x01 : 0) | ((pinfo->flags & 0x40) ? 0x02 : 0));
      u32 ci[2] = {be32_to_cpu(pinfo->prefered), be32_to_cpu(pinfo->valid)};
      if (!nla_put(skb, 1, 16, &pinfo->prefix) && !nla_put(skb, 2, 8, ci)) {
        nlmsg_end(skb, nlh);
        rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
        return;
      }
      nlmsg_cancel(skb, nlh);
    }
    __WARN_REPORT_NULL_AT("net/ipv6/addrconf", 4973);
    kfree_skb(skb);
    err = -EMSGSIZE;
  }
  rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, err);
}

// Seconds before the end of preferred life at which a replacement starts, enough for the permitted
// retries to run duplicate detection. The product is in jiffies and is divided last: 3 retries, 1
// transmit and a one-second retransmit time give 3, while half a second gives 1, not 0.
unsigned long regen_advance_secs(const inet6_device *idev) {
  return (unsigned long)idev->cnf.regen_max_retry * (unsigned long)idev->cnf.dad_transmits *
         addrconf_retrans_time(idev) / HZ;
}

// Refuses identifiers set aside for other uses: FD, six times FF and a last byte of 80 or more;
// those starting 00 00 5E FE; and all zeros. Their first bytes have bit 0x02 clear, as do the
// candidates from ipv6_random_iid_refresh.
bool iid_reserved(const u8 *id) {
  if (id[0] == 0xFD && id[1] == 0xFF && id[2] == 0xFF && id[3] == 0xFF && id[4] == 0xFF && id[5] == 0xFF &&
      id[6] == 0xFF && id[7] >= 0x80)
    return true;
  if (id[0] == 0 && id[1] == 0) {
    if (id[2] == 0x5E && id[3] == 0xFE) return true;
    if (!(id[2] | id[3] | id[4] | id[5] | id[6] | id[7])) return true;
  }
  return false;
}

// Takes the lock that address_lifetime_check asserts, so whoever waits for this work to finish
// must not hold it.
void address_lifetime_work(work_item *) {
  rtnl_guard lock;
  address_lifetime_check();
}

}  // namespace

// ---------------------------------------------------------------------------
// Random identifiers and temporary addresses.

void ipv6_random_iid_refresh(inet6_device *idev) {
  do {
    get_random_bytes(idev->rndid, 8);
    idev->rndid[0] &= ~0x02;
  } while (iid_reserved(idev->rndid));
}

void addrconf_regen_timer_init(inet6_device *idev) {
  setup_timer(&idev->regen_timer, ipv6_regen_rndid, (unsigned long)idev);
}

// Timer callback that draws a new identifier and re-arms itself. It runs on the device reference
// taken when the timer was armed and drops it last, after taking one for the next run.
void ipv6_regen_rndid(unsigned long data) {
  auto *idev = (inet6_device *)data;
  {
    bh_guard g;
    if (!idev->dead) {
      ipv6_random_iid_refresh(idev);
      // With 86400 s preferred, 3 retries, 1 transmit, a one-second retransmit time and 600 s of
      // desync, the next refresh is 86400 - 3 - 600 = 85797 s away.
      unsigned long expires = jiffies + (unsigned long)idev->cnf.temp_prefered_lft * HZ -
                              (unsigned long)idev->cnf.regen_max_retry * (unsigned long)idev->cnf.dad_transmits *
                                  addrconf_retrans_time(idev) -
                              (unsigned long)idev->cnf.max_desync_factor * HZ;
      if (time_before(expires, jiffies)) {
        pr_warn("IPv6: %s: too short regeneration interval; timer disabled for %s\n", "ipv6_regen_rndid",
                idev->dev->name);
      } else {
        // One reference per pending timer: moving a timer that is already pending must not take
        // another.
        if (!timer_pending(&idev->regen_timer)) in6_dev_hold(idev);
        (void)mod_timer(&idev->regen_timer, expires);
      }
    }
  }
  in6_dev_put(idev);
}

// Joins the upper 8 bytes of the public address ifp to idev->rndid. ift, if given, is the address
// being replaced, whose identifier must not be used again. Returns -1 when temporary addresses are
// off, retries have run out or too little preferred life is left; a failed add loops with a fresh
// identifier.
int ipv6_create_tempaddr(inet6_address *ifp, inet6_address *ift) {
  inet6_device *idev = ifp->idev;
  u8 avoid[8] = {};
  bool have_avoid = false;
  if (ift) {
    memcpy(avoid, ift->addr.s6_addr + 8, 8);
    have_avoid = true;
  }
  for (;;) {
    in6_dev_hold(idev);
    if (idev->cnf.use_tempaddr <= 0) {
      pr_info("IPv6: %s: use_tempaddr is disabled\n", "ipv6_create_tempaddr");
      in6_dev_put(idev);
      return -1;
    }
    // With regen_max_retry 3 the counts 0, 1 and 2 pass, and the next attempt turns temporary
    // addresses off for the whole device. address_lifetime_check zeroes the count before a planned
    // replacement.
    if (ifp->regen_count++ >= idev->cnf.regen_max_retry) {
      idev->cnf.use_tempaddr = -1;
      pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n",
              "ipv6_create_tempaddr");
      in6_dev_put(idev);
      return -1;
    }
    // The later exits with -1 and the retry give this reference back; on success it stays with
    // ift2->ifpub.
    in6_ifa_hold(ifp);
    if (have_avoid && !memcmp(idev->rndid, avoid, 8)) ipv6_random_iid_refresh(idev);
    in6_addr addr = ifp->addr;
    memcpy(addr.s6_addr + 8, idev->rndid, 8);
    unsigned long now = jiffies;
    u32 age = (u32)((now - ifp->tstamp) / HZ);
    // The new address takes over ifp's tstamp, so the seconds already gone are added: 604800
    // configured and an age of 100 give 604900, which ends 604800 s from now. The public address's
    // own lifetime is the ceiling.
    u32 tmp_valid = (u32)idev->cnf.temp_valid_lft + age;
    if (ifp->valid_lft < tmp_valid) tmp_valid = ifp->valid_lft;
    u32 tmp_pref = (u32)idev->cnf.temp_prefered_lft + age - (u32)idev->cnf.max_desync_factor;
    if (ifp->prefered_lft < tmp_pref) tmp_pref = ifp->prefered_lft;
    int plen = (int)ifp->prefix_len;
    unsigned long tmp_tstamp = ifp->tstamp;
    unsigned long regen = regen_advance_secs(idev);
    // An address already inside its replacement window would need replacing as soon as it was
    // made. With an age of 100 and an advance of 3, 103 is refused and 104 accepted.
    if (tmp_pref <= regen + (now - tmp_tstamp + 2) / HZ) {
      in6_ifa_put(ifp);
      in6_dev_put(idev);
      return -1;
    }
    u32 flags = IFA_F_TEMPORARY | ((ifp->flags & IFA_F_OPTIMISTIC) ? IFA_F_OPTIMISTIC : 0);
    inet6_address *ift2 = inet6_address_add(idev, &addr, nullptr, plen, (int)ipv6_addr_scope(&addr), flags,
                                            tmp_valid, tmp_pref);
    if (IS_ERR(ift2)) {
      in6_ifa_put(ifp);
      in6_dev_put(idev);
      pr_info("IPv6: %s: retry temporary address regeneration\n", "ipv6_create_tempaddr");
      memcpy(avoid, addr.s6_addr + 8, 8);
      have_avoid = true;
      continue;
    }
    {
      bh_guard g;
      ift2->ifpub = ifp;
      ift2->cstamp = now;
      ift2->tstamp = tmp_tstamp;
    }
    dad_request(ift2);
    in6_ifa_put(ift2);
    in6_dev_put(idev);
    return 0;
  }
}

// Applies new lifetimes to the temporary addresses of ifp, keeping them within the configured
// totals counted from creation. Zero lifetimes make the next aging check delete them.
void tempaddr_lifetimes_manage(inet6_device *idev, inet6_address *ifp, u32 valid_lft, u32 prefered_lft,
                               bool create, unsigned long now) {
  bool any = false;
  {
    bh_guard g;
    inet6_address *ift;
    list_for_each_entry (ift, &idev->tempaddr_list, tmp_list) {
      any = true;
      if (ift->ifpub != ifp) continue;
      long age = (long)((now - ift->cstamp) / HZ);
      // For an address made 100 s ago, with 604800 valid, 86400 preferred and 600 desync, the
      // limits are 604700 and 85700. A total already used up becomes 0, because a negative number
      // would turn huge in the casts below.
      long max_valid = idev->cnf.temp_valid_lft - age;
      if (max_valid < 0) max_valid = 0;
      long max_pref = idev->cnf.temp_prefered_lft - idev->cnf.max_desync_factor - age;
      if (max_pref < 0) max_pref = 0;
      if (valid_lft > (u32)max_valid) valid_lft = (u32)max_valid;
      if (prefered_lft > (u32)max_pref) prefered_lft = (u32)max_pref;
      ift->valid_lft = valid_lft;
      ift->prefered_lft = prefered_lft;
      ift->tstamp = now;
      if (prefered_lft > 0) ift->flags &= ~IFA_F_DEPRECATED;
      if (!(ift->flags & IFA_F_TENTATIVE)) inet6_address_announce(INET6_EVENT_REFRESH, ift);
    }
  }
  if ((create || !any) && idev->cnf.use_tempaddr > 0) (void)ipv6_create_tempaddr(ifp, nullptr);
}

// ---------------------------------------------------------------------------
// Prefix options.

// On-link prefix routes advertisements may make on one device.
constexpr unsigned RA_PREFIX_ROUTES_MAX = 256;
// Every router's prefixes reach this bound, those of routers past the
// default-router bound too: its warning has a window of its own, so that
// a flood of them cannot silence every other network warning.
namespace {
DEFINE_DEFAULT_RATELIMIT_WINDOW(ra_prefix_bound_rs);
}  // namespace

void ra_prefix_receive(net_device *dev, u8 *opt, int len, bool) {
  if (len < (int)sizeof(prefix_info)) return;
  prefix_info pinfo;
  memcpy(&pinfo, opt, sizeof(pinfo));
  u32 addr_type = __ipv6_addr_type(&pinfo.prefix);
  if (addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL)) return;
  u32 valid_lft = be32_to_cpu(pinfo.valid), prefered_lft = be32_to_cpu(pinfo.prefered);
  if (prefered_lft > valid_lft) {
    if (net_ratelimit()) pr_warn("IPv6: addrconf: prefix option has invalid lifetime\n");
    return;
  }
  inet6_device *idev = in6_dev_get(dev);
  if (!idev) return;
  if (pinfo.flags & 0x80) {
    unsigned long rt_expires = valid_lft == INFINITY_LIFE_TIME
                                   ? 0
                                   : (unsigned long)(valid_lft > ADDRCONF_TIMEOUT_CAP ? ADDRCONF_TIMEOUT_CAP
                                                                                      : valid_lft) * HZ;
    ip6_dst *rt = prefix_route_find(&pinfo.prefix, pinfo.prefix_len, dev, RTF_ADDRCONF | RTF_PREFIX_RT,
                                    RTF_GATEWAY | RTF_DEFAULT);
    if (rt) {
      if (!valid_lft) {
        (void)ip6_route_remove(rt);
        rt = nullptr;
      } else if (valid_lft == INFINITY_LIFE_TIME) {
        rt->dst.expires = 0;
        rt->flags &= ~RTF_EXPIRES;
      } else {
        rt->dst.expires = jiffies + rt_expires;
        rt->flags |= RTF_EXPIRES;
      }
      if (rt) dst_release(&rt->dst);
    } else if (valid_lft && idev->ra_prefix_routes >= RA_PREFIX_ROUTES_MAX) {
      // Anyone on the link can advertise prefixes: past the bound the option
      // is ignored, address and all, rather than growing the table.
      if (__ratelimit(&ra_prefix_bound_rs))
        pr_warn("IPv6: addrconf: %s: too many advertised prefix routes, prefix option ignored\n", dev->name);
      goto put;
    } else if (valid_lft) {
      u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
      if (valid_lft != INFINITY_LIFE_TIME) flags |= RTF_EXPIRES;
      prefix_route_add(&pinfo.prefix, pinfo.prefix_len, dev, rt_expires, flags);
    }
  }
  if ((pinfo.flags & 0x40) && idev->cnf.autoconf) {
    // The identifier fills exactly 8 bytes, so other prefix lengths cannot be completed. Leaving
    // through put also skips the notification.
    if (pinfo.prefix_len != 64) goto put;
    in6_addr addr{};
    memcpy(addr.s6_addr, pinfo.prefix.s6_addr, 8);
    bool tokenized = false;
    u32 addr_flags = 0;
    // The lower half comes from the first source that works: the configured token, the
    // stable-privacy identifier, the interface identifier, then the link-local address. The middle
    // two are written by calls inside the conditions, which return 0 on success.
    if (!ipv6_addr_any(&idev->token)) {
      bh_guard g;
      memcpy(addr.s6_addr + 8, idev->token.s6_addr + 8, 8);
      tokenized = true;
    } else if (idev->addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY &&
               !ipv6_stable_address_make(&addr, 0, idev)) {
      addr_flags |= IFA_F_STABLE_PRIVACY;
    } else if (ipv6_interface_id_make(addr.s6_addr + 8, dev)) {
      in6_addr ll;
      if (ipv6_link_local_get(dev, &ll, IFA_F_TENTATIVE)) goto put;
      memcpy(addr.s6_addr + 8, ll.s6_addr + 8, 8);
    }
    inet6_address *ifp = inet6_address_find(dev_net(dev), &addr, dev, 1);
    bool create = false;
    if (!ifp && valid_lft) {
      // A max_addresses of 0 means no limit. An existing address does not come here, so refreshes
      // go on at the limit.
      if (idev->cnf.max_addresses && inet6_device_addr_count(idev) >= idev->cnf.max_addresses) goto put;
      ifp = inet6_address_add(idev, &addr, nullptr, 64, (int)(addr_type & IPV6_ADDR_SCOPE_MASK), addr_flags,
                              valid_lft, prefered_lft);
      if (IS_ERR(ifp)) goto put;
      {
        bh_guard g;
        ifp->tokenized = tokenized;
        ifp->flags |= IFA_F_MANAGETEMPADDR;
        ifp->cstamp = jiffies;
      }
      dad_request(ifp);
      create = true;
    }
    if (ifp) {
      u32 stored_lft = valid_lft;
      if (!create) {
        unsigned long now = jiffies;
        u32 age, remaining;
        {
          bh_guard g;
          age = (u32)((now - ifp->tstamp) / HZ);
          remaining = (ifp->valid_lft != INFINITY_LIFE_TIME && age < ifp->valid_lft) ? ifp->valid_lft - age
                      : ifp->valid_lft == INFINITY_LIFE_TIME                        ? INFINITY_LIFE_TIME
                                                                                    : 0;
          if (remaining) {
            // An option cannot cut the remaining life below MIN_VALID_LIFETIME, or below what is
            // left if that is less. With 300 s left and the limit above that, an advertised 0
            // stores 300 and an advertised 900 stores 900.
            u32 kept = remaining < MIN_VALID_LIFETIME ? remaining : MIN_VALID_LIFETIME;
            stored_lft = valid_lft > kept ? valid_lft : kept;
            ifp->valid_lft = stored_lft;
            ifp->prefered_lft = prefered_lft;
            ifp->tstamp = now;
            // If the new preferred lifetime is 0, the aging check queued below sets the flag
            // again.
            ifp->flags &= ~IFA_F_DEPRECATED;
          } else {
            stored_lft = ifp->valid_lft;
          }
        }
        if (remaining && !(ifp->flags & IFA_F_TENTATIVE)) inet6_address_announce(INET6_EVENT_REFRESH, ifp);
      }
      tempaddr_lifetimes_manage(idev, ifp, stored_lft, prefered_lft, create, jiffies);
      in6_ifa_put(ifp);
      address_lifetime_check_now();
    }
  }
  inet6_prefix_notify(idev, &pinfo);
put:
  in6_dev_put(idev);
}

// ---------------------------------------------------------------------------
// Aging.

void address_lifetime_check() {
  ASSERT_RTNL();
  unsigned long now = jiffies;
  unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
  // Not the waiting variant: this function also runs from the work itself, and its callers hold
  // the lock that the work takes.
  if (addr_chk_work_ready) (void)cancel_delayed_work(&addr_chk_work);
  for (unsigned i = 0; i < IN6_ADDR_HSIZE; i++) {
  // Entries may have gone while bottom halves were enabled, so the bucket is walked anew. Each
  // jump here follows a deletion, a newly set IFA_F_DEPRECATED or a raised regen_count, so an
  // entry does not send the walk back twice for the same reason.
  restart:
    inet6_address *ifp;
    local_bh_disable();
    hlist_for_each_entry(ifp, &inet6_addr_lst[i], addr_lst) {
      if ((ifp->flags & IFA_F_PERMANENT) && ifp->prefered_lft == INFINITY_LIFE_TIME) continue;
      unsigned long age = (now - ifp->tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;
      if (ifp->valid_lft != INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
        // Keeps the entry alive once bottom halves are on. No put follows: inet6_address_delete
        // takes the reference over, as it does in inet6_address_unconfigure.
        in6_ifa_hold(ifp);
        local_bh_enable();
        inet6_address_delete(ifp);
        goto restart;
      }
      // ra_prefix_receive and inet6_address_configure refuse a preferred lifetime above the valid
      // one, so an infinite one here has no finite valid deadline to schedule.
      if (ifp->prefered_lft == INFINITY_LIFE_TIME) continue;
      if (age >= ifp->prefered_lft) {
        bool deprecate = !(ifp->flags & IFA_F_DEPRECATED);
        if (deprecate) ifp->flags |= IFA_F_DEPRECATED;
        if (ifp->valid_lft != INFINITY_LIFE_TIME && time_before(ifp->tstamp + ifp->valid_lft * HZ, next))
          next = ifp->tstamp + ifp->valid_lft * HZ;
        if (deprecate) {
          in6_ifa_hold(ifp);
          local_bh_enable();
          inet6_address_announce(INET6_EVENT_REFRESH, ifp);
          in6_ifa_put(ifp);
          goto restart;
        }
      } else if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE)) {
        unsigned long regen = regen_advance_secs(ifp->idev);
        if (age >= ifp->prefered_lft - regen) {
          if (time_before(ifp->tstamp + ifp->prefered_lft * HZ, next)) next = ifp->tstamp + ifp->prefered_lft * HZ;
          // On the temporary address regen_count marks the replacement as started, so it is begun
          // once; on the public address it counts attempts and starts again from 0.
          if (!ifp->regen_count && ifp->ifpub) {
            ifp->regen_count++;
            in6_ifa_hold(ifp);
            inet6_address *ifpub = ifp->ifpub;
            in6_ifa_hold(ifpub);
            ifpub->regen_count = 0;
            local_bh_enable();
            (void)ipv6_create_tempaddr(ifpub, ifp);
            in6_ifa_put(ifpub);
            in6_ifa_put(ifp);
            goto restart;
          }
        } else if (time_before(ifp->tstamp + (ifp->prefered_lft - regen) * HZ, next)) {
          next = ifp->tstamp + (ifp->prefered_lft - regen) * HZ;
        }
      } else if (time_before(ifp->tstamp + ifp->prefered_lft * HZ, next)) {
        next = ifp->tstamp + ifp->prefered_lft * HZ;
      }
    }
    local_bh_enable();
  }
  // The whole second is used only if it delays the deadline by less than ADDRCONF_TIMER_FUZZ.
  unsigned long next_sec = round_jiffies_up(next);
  unsigned long next_sched = next;
  if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ)) next_sched = next_sec;
  now = jiffies;
  // A deadline that has already come still waits this minimum, so the work does not requeue itself
  // without pause.
  if (time_before(next_sched, now + ADDRCONF_TIMER_FUZZ_MAX)) next_sched = now + ADDRCONF_TIMER_FUZZ_MAX;
  if (addr_chk_work_ready && addrconf_wq) (void)mod_delayed_work(addrconf_wq, &addr_chk_work, next_sched - now);
}

// Waits for a running pass, which needs the routing-netlink lock; a caller holding that lock would
// wait forever.
void address_lifetime_check_stop() {
  if (addr_chk_work_ready) (void)cancel_delayed_work_sync(&addr_chk_work);
}

// Sets up the work on first use and pulls a pending run forward to now. Without a queue nothing is
// armed.
void address_lifetime_check_now() {
  if (!addr_chk_work_ready) {
    INIT_DELAYED_WORK(&addr_chk_work, address_lifetime_work);
    addr_chk_work_ready = true;
  }
  if (addrconf_wq) (void)mod_delayed_work(addrconf_wq, &addr_chk_work, 0);
}
