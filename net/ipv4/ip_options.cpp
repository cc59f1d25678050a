// IPv4 header options: compiled once per received packet, rewritten while
// the packet is forwarded, written into the headers of packets a socket
// sends, echoed in reverse into replies and trimmed for fragments.
#include <veska/capability.h>
#include <veska/cred.h>
#include <veska/errno.h>
#include <veska/icmp.h>
#include <veska/inet.h>
#include <veska/ip.h>
#include <veska/ip_fib.h>
#include <veska/ip_options.h>
#include <veska/kernel.h>
#include <veska/printk.h>
#include <veska/route.h>
#include <veska/slab.h>
#include <veska/sock.h>
#include <veska/string.h>
#include <veska/timekeeping.h>
#include <mips/uaccess.h>

be32 inet_current_timestamp() {
  timespec64 ts;
  getnstimeofday64(&ts);
  u32 secs = (u32)(ts.tv_sec % 86400);
  return cpu_to_be32(secs * 1000u + (u32)(ts.tv_nsec / 1000000));
}

static void put_addr(u8 *p, be32 a) { memcpy(p, &a, 4); }
static be32 get_addr(const u8 *p) {
  be32 a;
  memcpy(&a, p, 4);
  return a;
}

int ip_options_compile(net_namespace *net, ip_options_info *opt, skbuff *skb) {
  ip_dst *rt = nullptr;
  u8 *optptr;
  if (skb) {
    rt = skb_ip_dst(skb);
    optptr = skb_network_header(skb) + sizeof(iphdr);
  } else {
    optptr = ip_options_bytes(opt);
  }
  // Offsets are kept as if the bytes followed a 20-byte header.
  const u8 *base = optptr - sizeof(iphdr);
  u8 *pp_ptr = nullptr;
  be32 spec_dst{0};
  bool have_spec = false;
  auto reply_src = [&]() {
    if (!have_spec) {
      spec_dst = fib_reply_source_address(skb);
      have_spec = true;
    }
    return spec_dst;
  };

  int l = opt->optlen;
  while (l > 0) {
    if (*optptr == IPOPT_END) {
      for (optptr++, l--; l > 0; optptr++, l--) {
        if (*optptr) {
          *optptr = IPOPT_END;
          opt->flags |= IPOPT_F_IS_CHANGED;
        }
      }
      return 0;
    }
    if (*optptr == IPOPT_NOOP) {
      l--;
      optptr++;
      continue;
    }
    if (l < 2) {
      pp_ptr = optptr;
      goto error;
    }
    int optlen = optptr[1];
    if (optlen < 2 || optlen > l) {
      pp_ptr = optptr;
      goto error;
    }
    switch (*optptr) {
    case IPOPT_SSRR:
    case IPOPT_LSRR:
      if (optlen < 3) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 4) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (opt->srr) {
        pp_ptr = optptr;
        goto error;
      }
      if (!skb) {
        if (optptr[2] != 4 || optlen < 7 || ((optlen - 3) & 3)) {
          pp_ptr = optptr + 1;
          goto error;
        }
        memcpy(&opt->faddr, &optptr[3], 4);
        if (optlen > 7) memmove(&optptr[3], &optptr[7], (size_t)(optlen - 7));
      }
      if (*optptr == IPOPT_SSRR) opt->flags |= IPOPT_F_STRICTROUTE;
      opt->srr = (u8)(optptr - base);
      break;
    case IPOPT_RR:
      if (opt->rr) {
        pp_ptr = optptr;
        goto error;
      }
      if (optlen < 3) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 4) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (optptr[2] <= optlen) {
        if (optptr[2] + 3 > optlen) {
          pp_ptr = optptr + 2;
          goto error;
        }
        if (rt) {
          put_addr(&optptr[optptr[2] - 1], reply_src());
          opt->flags |= IPOPT_F_IS_CHANGED;
        }
        optptr[2] += 4;
        opt->flags |= IPOPT_F_RR_NEEDADDR;
      }
      opt->rr = (u8)(optptr - base);
      break;
    case IPOPT_TIMESTAMP:
      if (opt->ts) {
        pp_ptr = optptr;
        goto error;
      }
      if (optlen < 4) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] < 5) {
        pp_ptr = optptr + 2;
        goto error;
      }
      if (optptr[2] <= optlen) {
        u8 *timeptr = nullptr;
        if (optptr[2] + 3 > optlen) {
          pp_ptr = optptr + 2;
          goto error;
        }
        switch (optptr[3] & 0xF) {
        case IPOPT_TS_TSONLY:
          if (skb) timeptr = &optptr[optptr[2] - 1];
          opt->flags |= IPOPT_F_TS_NEEDTIME;
          optptr[2] += 4;
          break;
        case IPOPT_TS_TSANDADDR:
          if (optptr[2] + 7 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          if (rt) {
            put_addr(&optptr[optptr[2] - 1], reply_src());
            timeptr = &optptr[optptr[2] + 3];
          }
          opt->flags |= IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME;
          optptr[2] += 8;
          break;
        case IPOPT_TS_PRESPEC:
          if (optptr[2] + 7 > optlen) {
            pp_ptr = optptr + 2;
            goto error;
          }
          // Another host's address: not ours to stamp.
          if (inet_addr_type(net, get_addr(&optptr[optptr[2] - 1])) == RTN_UNICAST) break;
          if (skb) timeptr = &optptr[optptr[2] + 3];
          opt->flags |= IPOPT_F_TS_NEEDTIME;
          optptr[2] += 8;
          break;
        default:
          if (!skb && !capable(CAP_NET_RAW)) {
            pp_ptr = optptr + 3;
            goto error;
          }
          break;
        }
        if (timeptr) {
          put_addr(timeptr, inet_current_timestamp());
          opt->flags |= IPOPT_F_IS_CHANGED;
        }
      } else if ((optptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
        unsigned overflow = optptr[3] >> 4;
        if (overflow == 15) {
          pp_ptr = optptr + 3;
          goto error;
        }
        if (skb) {
          optptr[3] = (u8)((optptr[3] & 0xF) | ((overflow + 1) << 4));
          opt->flags |= IPOPT_F_IS_CHANGED;
        }
      }
      opt->ts = (u8)(optptr - base);
      break;
    case IPOPT_RA:
      if (optlen < 4) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (optptr[2] == 0 && optptr[3] == 0) opt->router_alert = (u8)(optptr - base);
      break;
    case IPOPT_CIPSO: {
      if ((!skb && !capable(CAP_NET_RAW)) || opt->cipso) {
        pp_ptr = optptr;
        goto error;
      }
      opt->cipso = (u8)(optptr - base);
      if (optlen < 8) {
        pp_ptr = optptr + 1;
        goto error;
      }
      if (get_addr(&optptr[2]).raw == 0) {
        pp_ptr = optptr + 2;
        goto error;
      }
      for (int t = 6; t < optlen;) {
        if (t + 1 >= optlen || optptr[t + 1] == 0 || t + optptr[t + 1] > optlen) {
          pp_ptr = optptr + t + 1;
          goto error;
        }
        t += optptr[t + 1];
      }
      break;
    }
    default:
      if (!skb && !capable(CAP_NET_RAW)) {
        pp_ptr = optptr;
        goto error;
      }
      break;
    }
    l -= optlen;
    optptr += optlen;
  }
  return 0;

error:
  if (skb) icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32((u32)(pp_ptr - base) << 24));
  return -EINVAL;
}

// Drops a route reference held outside a buffer (bit 0 set: uncounted).
static void route_ref_drop(unsigned long ref) {
  if (ref && !(ref & 1)) dst_release((dst_entry *)ref);
}

int ip_options_rcv_srr(skbuff *skb) {
  ip_options_info *opt = &ip_params(skb)->opt;
  ip_dst *rt = skb_ip_dst(skb);
  if (!rt) return 0;
  if (skb->packet_class != PACKET_HOST) return -EINVAL;
  if (rt->type == RTN_UNICAST) {
    if (!(opt->flags & IPOPT_F_STRICTROUTE)) return 0;
    icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32(16u << 24));
    return -EINVAL;
  }
  if (rt->type != RTN_LOCAL) return -EINVAL;

  iphdr *iph = ip_hdr(skb);
  u8 *optptr = skb_network_header(skb) + opt->srr;
  be32 nexthop{0};
  int srrptr, srrspace;
  for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
    if (srrptr + 3 > srrspace) {
      icmp_send(skb, ICMP_PARAMETERPROB, 0, cpu_to_be32((u32)(opt->srr + 2) << 24));
      return -EINVAL;
    }
    nexthop = get_addr(&optptr[srrptr - 1]);
    unsigned long held = skb->route_ref;
    skb->route_ref = 0;
    int err = ip_route_input_noref(skb, nexthop, iph->saddr, iph->tos, skb->dev);
    if (!err) skb_dst_force(skb);
    ip_dst *rt2 = skb_ip_dst(skb);
    if (err || !rt2 || (rt2->type != RTN_UNICAST && rt2->type != RTN_LOCAL)) {
      skb_dst_drop(skb);
      skb->route_ref = held;
      return -EINVAL;
    }
    route_ref_drop(held);
    if (rt2->type != RTN_LOCAL) break;
    // This host is the hop: take the next one.
    iph->daddr = nexthop;
    opt->flags |= IPOPT_F_IS_CHANGED;
  }
  if (srrptr <= srrspace) {
    opt->flags |= IPOPT_F_SRR_IS_HIT | IPOPT_F_IS_CHANGED;
    opt->nexthop = nexthop;
  }
  return 0;
}

void ip_forward_options(skbuff *skb) {
  ip_options_info *opt = &ip_params(skb)->opt;
  ip_dst *rt = skb_ip_dst(skb);
  u8 *raw = skb_network_header(skb);

  if (opt->flags & IPOPT_F_RR_NEEDADDR) {
    u8 *optptr = raw + opt->rr;
    ip_route_get_source(&optptr[optptr[2] - 5], skb, rt);
    opt->flags |= IPOPT_F_IS_CHANGED;
  }
  if (opt->flags & IPOPT_F_SRR_IS_HIT) {
    u8 *optptr = raw + opt->srr;
    int srrptr, srrspace;
    for (srrptr = optptr[2], srrspace = optptr[1]; srrptr <= srrspace; srrptr += 4) {
      if (srrptr + 3 > srrspace) break;
      if (get_addr(&optptr[srrptr - 1]) == opt->nexthop) break;
    }
    if (srrptr + 3 <= srrspace) {
      opt->flags |= IPOPT_F_IS_CHANGED;
      ip_hdr(skb)->daddr = opt->nexthop;
      ip_route_get_source(&optptr[srrptr - 1], skb, rt);
      optptr[2] = (u8)(srrptr + 4);
    } else if (net_ratelimit()) {
      printk(KERN_CRIT "IPv4: %s(): Argh! Destination lost!\n", "ip_forward_options");
    }
    if (opt->flags & IPOPT_F_TS_NEEDADDR) {
      optptr = raw + opt->ts;
      ip_route_get_source(&optptr[optptr[2] - 9], skb, rt);
      opt->flags |= IPOPT_F_IS_CHANGED;
    }
  }
  if (opt->flags & IPOPT_F_IS_CHANGED) {
    opt->flags &= (u8)~IPOPT_F_IS_CHANGED;
    ip_send_check(ip_hdr(skb));
  }
}

void ip_options_write_header(skbuff *skb, ip_options_info *opt, be32 daddr, dst_entry *dst, int is_frag) {
  u8 *iph = skb_network_header(skb);
  ip_options_info *cb = &ip_params(skb)->opt;
  memcpy(cb, opt, sizeof(ip_options_info));
  memcpy(iph + sizeof(iphdr), ip_options_bytes(opt), opt->optlen);
  ip_dst *rt = dst_to_ip_dst(dst);

  if (opt->srr) put_addr(iph + opt->srr + iph[opt->srr + 1] - 4, daddr);
  if (!is_frag) {
    if (opt->flags & IPOPT_F_RR_NEEDADDR) ip_route_get_source(iph + opt->rr + iph[opt->rr + 2] - 5, skb, rt);
    if (opt->flags & IPOPT_F_TS_NEEDADDR) ip_route_get_source(iph + opt->ts + iph[opt->ts + 2] - 9, skb, rt);
    if (opt->flags & IPOPT_F_TS_NEEDTIME) put_addr(iph + opt->ts + iph[opt->ts + 2] - 5, inet_current_timestamp());
    return;
  }
  if (opt->rr) {
    memset(iph + opt->rr, IPOPT_NOOP, iph[opt->rr + 1]);
    cb->rr = 0;
    cb->flags &= (u8)~IPOPT_F_RR_NEEDADDR;
  }
  if (opt->ts) {
    memset(iph + opt->ts, IPOPT_NOOP, iph[opt->ts + 1]);
    cb->ts = 0;
    cb->flags &= (u8)~(IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME);
  }
}

int ip_options_build_reply(ip_options_info *dopt, skbuff *skb, const ip_options_info *sopt) {
  memset(dopt, 0, sizeof(ip_options_info));
  if (sopt->optlen == 0) return 0;
  const u8 *sptr = skb_network_header(skb);
  u8 *dptr = ip_options_bytes(dopt);

  if (sopt->rr) {
    int optlen = sptr[sopt->rr + 1];
    int soffset = sptr[sopt->rr + 2];
    dopt->rr = (u8)(dopt->optlen + sizeof(iphdr));
    memcpy(dptr, sptr + sopt->rr, (size_t)optlen);
    if ((sopt->flags & IPOPT_F_RR_NEEDADDR) && soffset <= optlen) {
      if (soffset + 3 > optlen) return -EINVAL;
      dptr[2] = (u8)(soffset + 4);
      dopt->flags |= IPOPT_F_RR_NEEDADDR;
    }
    dptr += optlen;
    dopt->optlen = (u8)(dopt->optlen + optlen);
  }
  if (sopt->ts) {
    int optlen = sptr[sopt->ts + 1];
    int soffset = sptr[sopt->ts + 2];
    dopt->ts = (u8)(dopt->optlen + sizeof(iphdr));
    memcpy(dptr, sptr + sopt->ts, (size_t)optlen);
    if (soffset <= optlen) {
      if (sopt->flags & IPOPT_F_TS_NEEDADDR) {
        if (soffset + 3 > optlen) return -EINVAL;
        dopt->flags |= IPOPT_F_TS_NEEDADDR;
        soffset += 4;
      }
      if (sopt->flags & IPOPT_F_TS_NEEDTIME) {
        if (soffset + 3 > optlen) return -EINVAL;
        if ((dptr[3] & 0xF) != IPOPT_TS_PRESPEC) {
          dopt->flags |= IPOPT_F_TS_NEEDTIME;
          soffset += 4;
        } else {
          dopt->flags &= (u8)~IPOPT_F_TS_NEEDTIME;
          if (soffset + 7 <= optlen &&
              inet_addr_type(&init_net, get_addr(dptr + soffset - 1)) != RTN_UNICAST) {
            dopt->flags |= IPOPT_F_TS_NEEDTIME;
            soffset += 8;
          }
        }
      }
      dptr[2] = (u8)soffset;
    }
    dptr += optlen;
    dopt->optlen = (u8)(dopt->optlen + optlen);
  }
  if (sopt->srr) {
    const u8 *start = sptr + sopt->srr;
    int optlen = start[1];
    int soffset = start[2];
    if (soffset > optlen) soffset = optlen + 1;
    soffset -= 4;
    if (soffset > 3) {
      be32 faddr = get_addr(&start[soffset - 1]);
      // The hops before the last one, in reverse order.
      int n = 0;
      for (soffset -= 4; soffset > 3; soffset -= 4, n += 4) memcpy(&dptr[3 + n], &start[soffset - 1], 4);
      // A route whose first hop is the sender itself is not echoed back to it.
      if (n && get_addr(&start[3]) == ip_hdr(skb)->saddr) n -= 4;
      put_addr(&dptr[3 + n], fib_reply_source_address(skb));
      n += 4;
      dopt->faddr = faddr;
      dptr[0] = start[0];
      dptr[1] = (u8)(n + 3);
      dptr[2] = 4;
      dptr += n + 3;
      dopt->srr = (u8)(dopt->optlen + sizeof(iphdr));
      dopt->optlen = (u8)(dopt->optlen + n + 3);
      if (sopt->flags & IPOPT_F_STRICTROUTE) dopt->flags |= IPOPT_F_STRICTROUTE;
    }
  }
  if (sopt->cipso) {
    int optlen = sptr[sopt->cipso + 1];
    dopt->cipso = (u8)(dopt->optlen + sizeof(iphdr));
    memcpy(dptr, sptr + sopt->cipso, (size_t)optlen);
    dptr += optlen;
    dopt->optlen = (u8)(dopt->optlen + optlen);
  }
  while (dopt->optlen & 3) {
    *dptr++ = IPOPT_END;
    dopt->optlen++;
  }
  return 0;
}

void ip_options_strip_uncopied(skbuff *skb) {
  ip_options_info *opt = &ip_params(skb)->opt;
  u8 *optptr = skb_network_header(skb) + sizeof(iphdr);
  int l = opt->optlen;
  while (l > 0) {
    if (*optptr == IPOPT_END) return;
    if (*optptr == IPOPT_NOOP) {
      l--;
      optptr++;
      continue;
    }
    int optlen = optptr[1];
    if (optlen < 2 || optlen > l) return;
    if (!ipopt_copied(*optptr)) memset(optptr, IPOPT_NOOP, (size_t)optlen);
    l -= optlen;
    optptr += optlen;
  }
  opt->ts = 0;
  opt->rr = 0;
  opt->flags &= (u8)~(IPOPT_F_RR_NEEDADDR | IPOPT_F_TS_NEEDADDR | IPOPT_F_TS_NEEDTIME);
}

void ip_options_revert_echo(ip_options_info *opt) {
  u8 *base = ip_options_bytes(opt) - sizeof(iphdr);
  if (opt->srr) {
    u8 *optptr = base + opt->srr;
    memmove(optptr + 7, optptr + 3, (size_t)(optptr[1] - 7));
    memcpy(optptr + 3, &opt->faddr, 4);
  }
  if (opt->flags & IPOPT_F_RR_NEEDADDR) {
    u8 *optptr = base + opt->rr;
    optptr[2] -= 4;
    memset(&optptr[optptr[2] - 1], 0, 4);
  }
  if (opt->ts) {
    u8 *optptr = base + opt->ts;
    if (opt->flags & IPOPT_F_TS_NEEDTIME) {
      optptr[2] -= 4;
      memset(&optptr[optptr[2] - 1], 0, 4);
      if ((optptr[3] & 0xF) == IPOPT_TS_PRESPEC) optptr[2] -= 4;
    }
    if (opt->flags & IPOPT_F_TS_NEEDADDR) {
      optptr[2] -= 4;
      memset(&optptr[optptr[2] - 1], 0, 4);
    }
  }
}

static void ip_options_free_deferred(deferred_callback *head) { kfree(container_of(head, ip_options_rcu, rcu)); }

void ip_options_free_rcu(ip_options_info *opt) {
  if (!opt) return;
  ip_options_rcu *o = container_of(opt, ip_options_rcu, opt);
  call_rcu(&o->rcu, ip_options_free_deferred);
}

static ip_options_rcu *ip_options_alloc(int len) {
  return (ip_options_rcu *)kzalloc(sizeof(ip_options_rcu) + (size_t)((len + 3) & ~3), GFP_KERNEL);
}

static int ip_options_finish(net_namespace *net, ip_options_info **slot, ip_options_rcu *o, int len) {
  u8 *bytes = ip_options_bytes(&o->opt);
  while (len & 3) bytes[len++] = IPOPT_END;
  o->opt.optlen = (u8)len;
  if (len && ip_options_compile(net, &o->opt, nullptr)) {
    kfree(o);
    return -EINVAL;
  }
  ip_options_free_rcu(*slot);
  *slot = &o->opt;
  return 0;
}

// Runs one of the slot forms above on a record slot.
template <typename F> static int ip_options_into_record(ip_options_rcu **slot, F f) {
  ip_options_info *opt = *slot ? &(*slot)->opt : nullptr;
  int err = f(&opt);
  if (!err) *slot = container_of(opt, ip_options_rcu, opt);
  return err;
}

int ip_options_from_kernel(net_namespace *net, ip_options_rcu **slot, const u8 *data, int len) {
  return ip_options_into_record(slot, [&](ip_options_info **s) { return ip_options_from_kernel(net, s, data, len); });
}

int ip_options_from_user(net_namespace *net, ip_options_rcu **slot, u32 user, int len) {
  return ip_options_into_record(slot, [&](ip_options_info **s) { return ip_options_from_user(net, s, user, len); });
}

int ip_options_from_kernel(net_namespace *net, ip_options_info **slot, const u8 *data, int len) {
  // The header has room for 40 option bytes; a longer list cannot be sent.
  if (len < 0 || len > (int)IP_MAX_OPTLEN) return -EINVAL;
  ip_options_rcu *o = ip_options_alloc(len);
  if (!o) return -ENOMEM;
  if (len) memcpy(ip_options_bytes(&o->opt), data, (size_t)len);
  return ip_options_finish(net, slot, o, len);
}

int ip_options_from_user(net_namespace *net, ip_options_info **slot, u32 user, int len) {
  if (len < 0 || len > (int)IP_MAX_OPTLEN) return -EINVAL;
  ip_options_rcu *o = ip_options_alloc(len);
  if (!o) return -ENOMEM;
  if (len && copy_from_user(ip_options_bytes(&o->opt), user, (u32)len)) {
    kfree(o);
    return -EFAULT;
  }
  return ip_options_finish(net, slot, o, len);
}
