// Generic netlink (protocol 16): named families with dynamically assigned
// ids, their commands, policies and multicast groups, on one kernel socket,
// and the controller family "nlctrl" through which programs find them.
#pragma once
#include <veska/list.h>
#include <veska/netlink.h>
#include <veska/types.h>

// Lays out a family's record and its command table, and gives the inline helpers that size, close
// and drop messages. A message is a netlink header, then the four-byte genlmsghdr, then the
// payload. Building one starts with genlmsg_new for the buffer and genlmsg_put for the headers. It
// finishes with genlmsg_end, or genlmsg_cancel to give it up, and both find the netlink header by
// stepping back from the pointer they are handed.
struct module;
struct net_namespace;

constexpr int GENL_NAMSIZ = 16;
constexpr u16 GENL_ID_GENERATE = 0, GENL_ID_CTRL = 16, GENL_ID_VFS_DQUOT = 17, GENL_ID_PMCRAID = 18;
// Ids start at 16 because netlink keeps lower message types for its own control messages, such as
// errors and the end of a dump.
constexpr u16 GENL_MIN_ID = 16, GENL_MAX_ID = 1023;
constexpr u8 GENL_ADMIN_PERM = 0x01, GENL_CMD_CAP_DO = 0x02, GENL_CMD_CAP_DUMP = 0x04, GENL_CMD_CAP_HASPOL = 0x08;

struct genlmsghdr {
  u8 cmd;
  u8 version;
  u16 reserved;
};
// At 4 bytes the header is already a multiple of the netlink alignment, so GENL_HDRLEN is 4 too
// and no padding separates it from what follows.
static_assert(sizeof(genlmsghdr) == 4);
constexpr int GENL_HDRLEN = NLMSG_ALIGN(sizeof(genlmsghdr));

struct genl_multicast_group {
  char name[GENL_NAMSIZ];
};

struct genl_info {
  u32 snd_seq;
  u32 snd_portid;
  nlmsghdr *nlhdr;
  genlmsghdr *genlhdr;
  void *userhdr;
  netlink_attr **attrs;
  void *user_ptr[2];
  sock *dst_sk;
};

struct genl_ops;
struct genl_family {
  unsigned id;
  unsigned hdrsize;
  char name[GENL_NAMSIZ];
  unsigned version;
  unsigned maxattr;
  bool netnsok;
  bool parallel_ops;
  int (*pre_doit)(const genl_ops *ops, skbuff *skb, genl_info *info);
  void (*post_doit)(const genl_ops *ops, skbuff *skb, genl_info *info);
  int (*mcast_bind)(net_namespace *net, int group);
  void (*mcast_unbind)(net_namespace *net, int group);
  netlink_attr **attrbuf;
  const genl_ops *ops;
  const genl_multicast_group *mcgrps;
  unsigned n_ops;
  unsigned n_mcgrps;
  unsigned mcgrp_offset;
  // The link is embedded, so the family must stay at one address for as long as it is on a list.
  list_head family_list;
  module *module;
};

struct genl_ops {
  const netlink_attr_policy *policy;
  int (*doit)(skbuff *skb, genl_info *info);
  int (*dumpit)(skbuff *skb, netlink_dump_state *cb);
  int (*done)(netlink_dump_state *cb);
  u8 cmd;
  u8 internal_flags;
  u8 flags;
};

[[nodiscard]] int __genl_register_family(genl_family *family);
int genl_unregister_family(genl_family *family);
void genl_lock();
void genl_unlock();
void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd);
skbuff *genlmsg_new_unicast(size_t payload, genl_info *info, gfp_t flags);
int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned group, gfp_t flags);
void genl_notify(const genl_family *family, skbuff *skb, genl_info *info, u32 group, gfp_t flags);

// Counts the generic header and the padding but not the netlink header. A payload of 5 gives 4 + 5
// = 9, rounded up to 12.
static inline int genlmsg_total_size(int payload) { return (int)NLMSG_ALIGN((u32)(GENL_HDRLEN + payload)); }
static inline skbuff *genlmsg_new(size_t payload, gfp_t flags) {
  return nlmsg_new((size_t)genlmsg_total_size((int)payload), flags);
}
static inline void genlmsg_end(skbuff *skb, void *hdr) {
  // The pointer must be the one just past genlmsghdr: going back 4 and then 16 bytes lands on the
  // netlink header. A pointer further into the payload would make nlmsg_end treat the wrong bytes
  // as a header.
  nlmsg_end(skb, (nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
static inline void genlmsg_cancel(skbuff *skb, void *hdr) {
  // A null pointer is ignored, so an error path can call this even when no header was written.
  // genlmsg_end has no such test and needs a real header.
  if (hdr) nlmsg_cancel(skb, (nlmsghdr *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
