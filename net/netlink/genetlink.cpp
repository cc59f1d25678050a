// Generic netlink: the family registry with id and multicast-group
// allocation, dispatch of messages to a family's commands, and the
// controller family "nlctrl" that answers and announces families.
//
// Locking: registration holds cb_lock for writing and genl_mutex; message
// reception holds cb_lock for reading over a whole buffer and genl_mutex
// per message for families without parallel operations.
#include <veska/bitmap.h>
#include <veska/bug.h>
#include <veska/capability.h>
#include <veska/errno.h>
#include <veska/genetlink.h>
#include <veska/init.h>
#include <veska/mutex.h>
#include <veska/net_namespace.h>
#include <veska/panic.h>
#include <veska/printk.h>
#include <veska/rwsem.h>
#include <veska/slab.h>
#include <veska/string.h>
#include <veska/umh.h>
#include <veska/wait.h>

#include "af_netlink.h"

extern waitqueue_head genl_sk_destructing_waitq;

static DEFINE_MUTEX(genl_mutex);
static DECLARE_RWSEM(cb_lock);

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

namespace {

constexpr int GENL_FAM_TAB_SIZE = 16;
list_head family_ht[GENL_FAM_TAB_SIZE];
bool family_ht_ready;
u16 id_gen_idx = GENL_MIN_ID;

// Group ids 0, 1 and those of the fixed families (16, 17, 18) are never
// handed out.
unsigned long mc_group_start = 0x3 | (1ul << (GENL_ID_CTRL)) | (1ul << (GENL_ID_VFS_DQUOT)) | (1ul << (GENL_ID_PMCRAID));
unsigned long *mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

enum { CTRL_CMD_UNSPEC, CTRL_CMD_NEWFAMILY, CTRL_CMD_DELFAMILY, CTRL_CMD_GETFAMILY, CTRL_CMD_NEWOPS, CTRL_CMD_DELOPS,
       CTRL_CMD_GETOPS, CTRL_CMD_NEWMCAST_GRP, CTRL_CMD_DELMCAST_GRP };
enum { CTRL_ATTR_UNSPEC, CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE,
       CTRL_ATTR_MAXATTR, CTRL_ATTR_OPS, CTRL_ATTR_MCAST_GROUPS, CTRL_ATTR_MAX = CTRL_ATTR_MCAST_GROUPS };
enum { CTRL_ATTR_OP_UNSPEC, CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS };
enum { CTRL_ATTR_MCAST_GRP_UNSPEC, CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID };

unsigned genl_family_hash(unsigned id) { return id & (GENL_FAM_TAB_SIZE - 1); }

genl_family *genl_family_find_byid(unsigned id) {
  genl_family *f;
  list_for_each_entry (f, &family_ht[genl_family_hash(id)], family_list)
    if (f->id == id) return f;
  return nullptr;
}

genl_family *genl_family_find_byname(const char *name) {
  for (auto &bucket : family_ht) {
    genl_family *f;
    list_for_each_entry (f, &bucket, family_list)
      if (strcmp(f->name, name) == 0) return f;
  }
  return nullptr;
}

const genl_ops *genl_get_cmd(u8 cmd, const genl_family *family) {
  for (unsigned i = 0; i < family->n_ops; i++)
    if (family->ops[i].cmd == cmd) return &family->ops[i];
  return nullptr;
}

u16 genl_generate_id() {
  for (int i = 0; i <= GENL_MAX_ID - GENL_MIN_ID; i++) {
    if (id_gen_idx != GENL_ID_VFS_DQUOT && id_gen_idx != GENL_ID_PMCRAID && !genl_family_find_byid(id_gen_idx))
      return id_gen_idx;
    if (++id_gen_idx > GENL_MAX_ID) id_gen_idx = GENL_MIN_ID;
  }
  return 0;
}

constexpr unsigned BITS = sizeof(unsigned long) * 8;
bool mc_bit(unsigned long i) { return (mc_groups[i / BITS] >> (i % BITS)) & 1; }
void mc_set(unsigned long i, bool v) {
  if (v) mc_groups[i / BITS] |= 1ul << (i % BITS);
  else mc_groups[i / BITS] &= ~(1ul << (i % BITS));
}

// The first run of `n` free group ids, growing the bitmap as needed.
long mc_alloc_run(unsigned n) {
  unsigned long total = mc_groups_longs * BITS;
  unsigned long start = 0;
  for (;;) {
    while (start < total && mc_bit(start)) start++;
    unsigned long run = 0;
    while (start + run < total && run < n && !mc_bit(start + run)) run++;
    if (run == n) return (long)start;
    if (start + run < total) {
      start += run;
      continue;
    }
    // The run reaches the end: grow by whole words.
    unsigned long need = (start + n + BITS - 1) / BITS;
    auto *nb = (unsigned long *)kzalloc(need * sizeof(unsigned long), GFP_KERNEL);
    if (!nb) return -ENOMEM;
    memcpy(nb, mc_groups, mc_groups_longs * sizeof(unsigned long));
    if (mc_groups != &mc_group_start) kfree(mc_groups);
    mc_groups = nb;
    mc_groups_longs = need;
    return (long)start;
  }
}

int genl_validate_assign_mc_groups(genl_family *family) {
  unsigned n = family->n_mcgrps;
  if (!n) return 0;
  for (unsigned i = 0; i < n; i++) {
    const genl_multicast_group *grp = &family->mcgrps[i];
    if (WARN_ON(grp->name[0] == 0) || WARN_ON(memchr(grp->name, 0, GENL_NAMSIZ) == nullptr)) return -EINVAL;
  }
  long first_id;
  bool groups_allocated = false;
  if (family->id == GENL_ID_CTRL) {
    BUG_ON(n != 1);
    first_id = GENL_ID_CTRL;
  } else if (strcmp(family->name, "NET_DM") == 0) {
    BUG_ON(n != 1);
    first_id = 1;
  } else if (family->id == GENL_ID_VFS_DQUOT || family->id == GENL_ID_PMCRAID) {
    BUG_ON(n != 1);
    first_id = family->id;
  } else {
    groups_allocated = true;
    first_id = mc_alloc_run(n);
    if (first_id < 0) return (int)first_id;
    for (unsigned i = 0; i < n; i++) mc_set((unsigned long)first_id + i, true);
  }
  family->mcgrp_offset = (unsigned)first_id;
  // Sockets bound before this family get room for its groups.
  if (!init_net.genl_sock) return 0;
  netlink_table_grab();
  int err = __netlink_change_ngroups(init_net.genl_sock, (unsigned)(mc_groups_longs * BITS));
  netlink_table_ungrab();
  if (err && groups_allocated)
    for (unsigned i = 0; i < n; i++) mc_set((unsigned long)first_id + i, false);
  return err;
}

void genl_unregister_mc_groups(genl_family *family) {
  netlink_table_grab();
  for (unsigned i = 0; i < family->n_mcgrps; i++)
    __netlink_clear_multicast_users(init_net.genl_sock, family->mcgrp_offset + i);
  netlink_table_ungrab();
  for (unsigned i = 0; i < family->n_mcgrps; i++) {
    unsigned grp_id = family->mcgrp_offset + i;
    if (grp_id != 1) mc_set(grp_id, false);
  }
}

genl_family genl_ctrl;
int genl_ctrl_event(int event, genl_family *family, const genl_multicast_group *grp, unsigned grp_id);

int ctrl_fill_info(genl_family *family, u32 portid, u32 seq, u32 flags, skbuff *skb, u8 cmd) {
  void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
  if (!hdr) return -1;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
      nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) || nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) ||
      nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
    goto nla_put_failure;
  if (family->n_ops) {
    netlink_attr *nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
    if (!nla_ops) goto nla_put_failure;
    for (unsigned i = 0; i < family->n_ops; i++) {
      const genl_ops *ops = &family->ops[i];
      u32 op_flags = ops->flags;
      if (ops->dumpit) op_flags |= GENL_CMD_CAP_DUMP;
      if (ops->doit) op_flags |= GENL_CMD_CAP_DO;
      if (ops->policy) op_flags |= GENL_CMD_CAP_HASPOL;
      netlink_attr *nest = nla_nest_start(skb, (int)i + 1);
      if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, op_flags))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_ops);
  }
  if (family->n_mcgrps) {
    netlink_attr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (!nla_grps) goto nla_put_failure;
    for (unsigned i = 0; i < family->n_mcgrps; i++) {
      netlink_attr *nest = nla_nest_start(skb, (int)i + 1);
      if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, family->mcgrp_offset + i) ||
          nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, family->mcgrps[i].name))
        goto nla_put_failure;
      nla_nest_end(skb, nest);
    }
    nla_nest_end(skb, nla_grps);
  }
  genlmsg_end(skb, hdr);
  return 0;
nla_put_failure:
  genlmsg_cancel(skb, hdr);
  return -EMSGSIZE;
}

int ctrl_fill_mcgrp_info(genl_family *family, const genl_multicast_group *grp, unsigned grp_id, u32 portid, u32 seq,
                         u32 flags, skbuff *skb, u8 cmd) {
  void *hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, (int)flags, cmd);
  if (!hdr) return -1;
  if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) || nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id))
    goto nla_put_failure;
  {
    netlink_attr *nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
    if (!nla_grps) goto nla_put_failure;
    netlink_attr *nest = nla_nest_start(skb, 1);
    if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp_id) ||
        nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
      goto nla_put_failure;
    nla_nest_end(skb, nest);
    nla_nest_end(skb, nla_grps);
  }
  genlmsg_end(skb, hdr);
  return 0;
nla_put_failure:
  genlmsg_cancel(skb, hdr);
  return -EMSGSIZE;
}

int ctrl_dumpfamily(skbuff *skb, netlink_dump_state *cb) {
  int chains_to_skip = (int)cb->args[0], fams_to_skip = (int)cb->args[1];
  int i, n = 0;
  for (i = chains_to_skip; i < GENL_FAM_TAB_SIZE; i++) {
    n = 0;
    genl_family *rt;
    list_for_each_entry (rt, &family_ht[i], family_list) {
      if (++n < fams_to_skip) continue;
      if (ctrl_fill_info(rt, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb, CTRL_CMD_NEWFAMILY) < 0)
        goto errout;
    }
    fams_to_skip = 0;
  }
errout:
  cb->args[0] = i;
  cb->args[1] = n;
  return (int)skb->len;
}

skbuff *ctrl_build_family_msg(genl_family *family, u32 portid, int seq, u8 cmd) {
  skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!skb) return (skbuff *)ERR_PTR(-ENOBUFS);
  int err = ctrl_fill_info(family, portid, (u32)seq, 0, skb, cmd);
  if (err < 0) {
    nlmsg_free(skb);
    return (skbuff *)ERR_PTR(err);
  }
  return skb;
}

skbuff *ctrl_build_mcgrp_msg(genl_family *family, const genl_multicast_group *grp, unsigned grp_id, u32 portid, int seq,
                             u8 cmd) {
  skbuff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
  if (!skb) return (skbuff *)ERR_PTR(-ENOBUFS);
  int err = ctrl_fill_mcgrp_info(family, grp, grp_id, portid, (u32)seq, 0, skb, cmd);
  if (err < 0) {
    nlmsg_free(skb);
    return (skbuff *)ERR_PTR(err);
  }
  return skb;
}

constinit const netlink_attr_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
    {NLA_UNSPEC, 0}, {NLA_U16, 0}, {NLA_NUL_STRING, GENL_NAMSIZ - 1},
};

int ctrl_getfamily(skbuff *skb, genl_info *info) {
  genl_family *res = nullptr;
  int err = -EINVAL;
  if (info->attrs[CTRL_ATTR_FAMILY_ID]) {
    res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
    err = -ENOENT;
  }
  if (info->attrs[CTRL_ATTR_FAMILY_NAME]) {
    const char *name = (const char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]);
    res = genl_family_find_byname(name);
    if (!res) {
      // A family may live in a module not loaded yet.
      genl_unlock();
      up_read(&cb_lock);
      (void)request_module("net-pf-%d-proto-%d-family-%s", 16, NETLINK_GENERIC, name);
      down_read(&cb_lock);
      genl_lock();
      res = genl_family_find_byname(name);
    }
    err = -ENOENT;
  }
  if (!res) return err;
  skbuff *msg = ctrl_build_family_msg(res, info->snd_portid, (int)info->snd_seq, CTRL_CMD_NEWFAMILY);
  if (IS_ERR(msg)) return (int)PTR_ERR(msg);
  int ret = netlink_unicast(init_net.genl_sock, msg, info->snd_portid, 1);
  return ret > 0 ? 0 : ret;
}

constinit const genl_ops genl_ctrl_ops[] = {
    {.policy = ctrl_policy, .doit = ctrl_getfamily, .dumpit = ctrl_dumpfamily, .done = nullptr,
     .cmd = CTRL_CMD_GETFAMILY, .internal_flags = 0, .flags = 0},
};
constinit const genl_multicast_group genl_ctrl_groups[] = {{"notify"}};

int genl_ctrl_event(int event, genl_family *family, const genl_multicast_group *grp, unsigned grp_id) {
  if (!init_net.genl_sock) return 0;
  skbuff *msg;
  switch (event) {
    case CTRL_CMD_NEWFAMILY:
    case CTRL_CMD_DELFAMILY:
      WARN_ON(grp);
      msg = ctrl_build_family_msg(family, 0, 0, (u8)event);
      break;
    case CTRL_CMD_NEWMCAST_GRP:
    case CTRL_CMD_DELMCAST_GRP:
      BUG_ON(!grp);
      msg = ctrl_build_mcgrp_msg(family, grp, grp_id, 0, 0, (u8)event);
      break;
    default:
      return -EINVAL;
  }
  if (IS_ERR(msg)) return (int)PTR_ERR(msg);
  if (!family->netnsok) {
    (void)netlink_broadcast(init_net.genl_sock, msg, 0, genl_ctrl.mcgrp_offset, GFP_KERNEL);
  } else {
    (void)genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
  }
  return 0;
}

// --- reception ----------------------------------------------------------------

int genl_lock_dumpit(skbuff *skb, netlink_dump_state *cb) {
  auto *ops = (const genl_ops *)cb->data;
  genl_lock();
  int rc = ops->dumpit(skb, cb);
  genl_unlock();
  return rc;
}

int genl_lock_done(netlink_dump_state *cb) {
  auto *ops = (const genl_ops *)cb->data;
  int rc = 0;
  if (ops->done) {
    genl_lock();
    rc = ops->done(cb);
    genl_unlock();
  }
  return rc;
}

int genl_family_rcv_msg(genl_family *family, skbuff *skb, nlmsghdr *nlh) {
  net_namespace *net = &init_net;
  int hdrlen = GENL_HDRLEN + (int)family->hdrsize;
  if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) return -EINVAL;
  auto *hdr = (genlmsghdr *)nlmsg_data(nlh);
  const genl_ops *ops = genl_get_cmd(hdr->cmd, family);
  if (!ops) return -EOPNOTSUPP;
  if ((ops->flags & GENL_ADMIN_PERM) && !netlink_capable(skb, CAP_NET_ADMIN)) return -EPERM;

  if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
    if (!ops->dumpit) return -EOPNOTSUPP;
    int rc;
    if (!family->parallel_ops) {
      netlink_dump_control c = {.dump = genl_lock_dumpit, .done = genl_lock_done, .data = (void *)ops,
                                .module = family->module, .min_dump_alloc = 0};
      genl_unlock();
      rc = __netlink_dump_start(net->genl_sock, skb, nlh, &c);
      genl_lock();
    } else {
      netlink_dump_control c = {.dump = ops->dumpit, .done = ops->done, .data = nullptr, .module = family->module,
                                .min_dump_alloc = 0};
      rc = __netlink_dump_start(net->genl_sock, skb, nlh, &c);
    }
    return rc;
  }
  if (!ops->doit) return -EOPNOTSUPP;

  netlink_attr **attrbuf = family->attrbuf;
  if (family->maxattr && family->parallel_ops) {
    attrbuf = (netlink_attr **)kmalloc((family->maxattr + 1) * sizeof(netlink_attr *), GFP_KERNEL);
    if (!attrbuf) return -ENOMEM;
  }
  int err = 0;
  if (attrbuf) {
    err = nlmsg_parse(nlh, hdrlen, attrbuf, (int)family->maxattr, ops->policy);
    if (err < 0) goto out;
  }
  {
    genl_info info = {};
    info.snd_seq = nlh->nlmsg_seq;
    info.snd_portid = NETLINK_CB(skb).portid;
    info.nlhdr = nlh;
    info.genlhdr = hdr;
    info.userhdr = (u8 *)nlmsg_data(nlh) + GENL_HDRLEN;
    info.attrs = attrbuf;
    info.dst_sk = skb->sk;
    if (family->pre_doit) {
      err = family->pre_doit(ops, skb, &info);
      if (err) goto out;
    }
    err = ops->doit(skb, &info);
    if (family->post_doit) family->post_doit(ops, skb, &info);
  }
out:
  if (family->parallel_ops) kfree(attrbuf);
  return err;
}

int genl_rcv_msg(skbuff *skb, nlmsghdr *nlh) {
  genl_family *family = genl_family_find_byid(nlh->nlmsg_type);
  if (!family) return -ENOENT;
  if (!family->parallel_ops) genl_lock();
  int err = genl_family_rcv_msg(family, skb, nlh);
  if (!family->parallel_ops) genl_unlock();
  return err;
}

void genl_rcv(skbuff *skb) {
  down_read(&cb_lock);
  (void)netlink_rcv_skb(skb, genl_rcv_msg);
  up_read(&cb_lock);
}

genl_family *family_of_group(unsigned group) {
  for (auto &bucket : family_ht) {
    genl_family *f;
    list_for_each_entry (f, &bucket, family_list)
      if (group >= f->mcgrp_offset && group < f->mcgrp_offset + f->n_mcgrps) return f;
  }
  return nullptr;
}

int genl_bind(net_namespace *, int group) {
  rwsem_read_guard g(&cb_lock);
  genl_family *f = family_of_group((unsigned)group);
  if (!f) return -ENOENT;
  if (f->mcast_bind) return f->mcast_bind(&init_net, group - (int)f->mcgrp_offset);
  return 0;
}

void genl_unbind(net_namespace *, int group) {
  rwsem_read_guard g(&cb_lock);
  genl_family *f = family_of_group((unsigned)group);
  if (f && f->mcast_unbind) f->mcast_unbind(&init_net, group - (int)f->mcgrp_offset);
}

int genl_pernet_init(net_namespace *net) {
  netlink_kernel_cfg cfg = {.groups = 0, .flags = NL_CFG_F_NONROOT_RECV, .input = genl_rcv, .cb_mutex = nullptr,
                            .bind = genl_bind, .unbind = genl_unbind, .compare = nullptr};
  net->genl_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
  if (!net->genl_sock && net == &init_net) panic("GENL: Cannot initialize generic netlink\n");
  if (!net->genl_sock) return -ENOMEM;
  // Room for the groups families took before the socket existed.
  netlink_table_grab();
  (void)__netlink_change_ngroups(net->genl_sock, (unsigned)(mc_groups_longs * BITS));
  netlink_table_ungrab();
  return 0;
}

void genl_pernet_exit(net_namespace *net) {
  netlink_kernel_release(net->genl_sock);
  net->genl_sock = nullptr;
}

pernet_ops genl_pernet_ops = {
    .list = {}, .init = genl_pernet_init, .exit = genl_pernet_exit, .exit_batch = nullptr, .id = nullptr, .size = 0};

}  // namespace

int __genl_register_family(genl_family *family) {
  if (family->id && family->id < GENL_MIN_ID) return -EINVAL;
  if (family->id > GENL_MAX_ID) return -EINVAL;
  if (WARN_ON(family->n_ops && !family->ops)) return -EINVAL;
  for (unsigned i = 0; i < family->n_ops; i++) {
    const genl_ops *op = &family->ops[i];
    if (!op->dumpit && !op->doit) return -EINVAL;
    for (unsigned j = i + 1; j < family->n_ops; j++)
      if (op->cmd == family->ops[j].cmd) return -EINVAL;
  }
  int err;
  {
    rwsem_write_guard w(&cb_lock);
    mutex_guard m(&genl_mutex);
    if (genl_family_find_byname(family->name)) return -EEXIST;
    if (family->id == GENL_ID_GENERATE) {
      u16 newid = genl_generate_id();
      if (!newid) return -ENOMEM;
      family->id = newid;
    } else if (genl_family_find_byid(family->id)) {
      return -EEXIST;
    }
    if (family->maxattr && !family->parallel_ops) {
      family->attrbuf = (netlink_attr **)kmalloc((family->maxattr + 1) * sizeof(netlink_attr *), GFP_KERNEL);
      if (!family->attrbuf) return -ENOMEM;
    } else {
      family->attrbuf = nullptr;
    }
    err = genl_validate_assign_mc_groups(family);
    if (err) {
      kfree(family->attrbuf);
      family->attrbuf = nullptr;
      return err;
    }
    list_add_tail(&family->family_list, &family_ht[genl_family_hash(family->id)]);
  }
  (void)genl_ctrl_event(CTRL_CMD_NEWFAMILY, family, nullptr, 0);
  for (unsigned i = 0; i < family->n_mcgrps; i++)
    (void)genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
  return 0;
}

int genl_unregister_family(genl_family *family) {
  down_write(&cb_lock);
  genl_lock();
  genl_family *rc = genl_family_find_byid(family->id);
  if (!rc || strcmp(rc->name, family->name)) {
    up_write(&cb_lock);
    genl_unlock();
    return -ENOENT;
  }
  genl_unregister_mc_groups(family);
  for (unsigned i = 0; i < family->n_mcgrps; i++)
    (void)genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, family, &family->mcgrps[i], family->mcgrp_offset + i);
  list_del(&rc->family_list);
  family->n_ops = 0;
  up_write(&cb_lock);
  // Sockets being destroyed may still unbind from the family's groups.
  wait_event(genl_sk_destructing_waitq, __atomic_load_n(&genl_sk_destructing_cnt, __ATOMIC_ACQUIRE) == 0);
  genl_unlock();
  kfree(family->attrbuf);
  family->attrbuf = nullptr;
  (void)genl_ctrl_event(CTRL_CMD_DELFAMILY, family, nullptr, 0);
  return 0;
}

void *genlmsg_put(skbuff *skb, u32 portid, u32 seq, const genl_family *family, int flags, u8 cmd) {
  nlmsghdr *nlh = nlmsg_put(skb, portid, seq, (int)family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
  if (!nlh) return nullptr;
  auto *hdr = (genlmsghdr *)nlmsg_data(nlh);
  hdr->cmd = cmd;
  hdr->version = (u8)family->version;
  hdr->reserved = 0;
  return (u8 *)hdr + GENL_HDRLEN;
}

skbuff *genlmsg_new_unicast(size_t payload, genl_info *info, gfp_t flags) {
  return netlink_alloc_skb(info->dst_sk, (unsigned)nlmsg_total_size(genlmsg_total_size((int)payload)),
                           info->snd_portid, flags);
}

int genlmsg_multicast_allns(const genl_family *family, skbuff *skb, u32 portid, unsigned group, gfp_t flags) {
  if (WARN_ON_ONCE(group >= family->n_mcgrps)) return -EINVAL;
  group = family->mcgrp_offset + group;
  // One namespace: the buffer itself goes to its socket.
  int err = netlink_broadcast(init_net.genl_sock, skb, portid, group, flags);
  return err == -ESRCH ? 0 : err;
}

void genl_notify(const genl_family *family, skbuff *skb, genl_info *info, u32 group, gfp_t flags) {
  if (WARN_ON_ONCE(group >= family->n_mcgrps)) return;
  group = family->mcgrp_offset + group;
  int report = info ? nlmsg_report(info->nlhdr) : 0;
  (void)nlmsg_notify(init_net.genl_sock, skb, info ? info->snd_portid : 0, group, report, flags);
}

static int genl_init() {
  for (auto &b : family_ht) INIT_LIST_HEAD(&b);
  family_ht_ready = true;
  genl_ctrl.id = GENL_ID_CTRL;
  strscpy(genl_ctrl.name, "nlctrl", GENL_NAMSIZ);
  genl_ctrl.version = 0x2;
  genl_ctrl.maxattr = CTRL_ATTR_MAX;
  genl_ctrl.netnsok = true;
  genl_ctrl.ops = genl_ctrl_ops;
  genl_ctrl.n_ops = 1;
  genl_ctrl.mcgrps = genl_ctrl_groups;
  genl_ctrl.n_mcgrps = 1;
  int err = __genl_register_family(&genl_ctrl);
  if (!err) err = register_pernet_subsys(&genl_pernet_ops);
  if (err) panic("GENL: Cannot register controller: %d\n", err);
  return 0;
}
subsys_initcall(genl_init);
