// Traffic-control kinds of the self-tests: a classifier, an action, an
// extended match and a class-based qdisc, with a routing-netlink client to
// drive them through the real message handlers.
#pragma once
#include <veska/act_api.h>
#include <veska/netlink.h>
#include <veska/pkt_cls.h>
#include <veska/pkt_ematch.h>
#include <veska/pkt_sched.h>

// The classifier "tctest": each filter answers its verdict (OK fills the
// class id) after running its actions. Options (nested TCA_OPTIONS):
// 1 class id (u32, required on creation), 2 verdict (s32, default OK),
// 3 the action table, 4 one action of the kind "police" in the old form.
// Filter handles are 1..8.
constexpr int TCTEST_CLS_CLASSID = 1, TCTEST_CLS_VERDICT = 2, TCTEST_CLS_ACT = 3, TCTEST_CLS_POLICE = 4,
              TCTEST_CLS_MAX = 4;
extern tcf_proto_ops tctest_cls_ops;

// The action "tctest": answers `first` on its first call and `then`
// afterwards. Options: 1 first (s32), 2 then (s32), 3 index (u32, 0: a
// new one). Kind type 250.
constexpr int TCTEST_ACT_FIRST = 1, TCTEST_ACT_THEN = 2, TCTEST_ACT_INDEX = 3, TCTEST_ACT_MAX = 3;
struct tctest_act_rec {
  tcf_common common;
  int first, then, calls;
};
extern tc_action_ops tctest_act_ops;
// The same behaviour under the kind "police" (type 251), for the old form.
extern tc_action_ops tctest_police_ops;

// The extended match of kind 250: answers its simple 32-bit value and
// counts its calls.
constexpr u16 TCTEST_EM_KIND = 250;
extern tcf_ematch_ops tctest_em_ops;
extern int tctest_em_calls;

// The class-based qdisc "tctest_cls": classes 1..4, each with a leaf
// (pfifo when created) and a filter chain of its own besides the root's.
// Buffers go to the class the root chain names (minor 1..4), class 1
// without filters; dequeue serves the classes in order.
extern qdisc_ops tctest_cls_qdisc_ops;

// Registers the four kinds once for the rest of the boot.
void tctest_kinds_register();

// Module requests made while it lives are recorded here, not run.
struct tc_request_log {
  int (*saved)(const char *);
  tc_request_log();
  ~tc_request_log();
  int count(const char *name) const;
};

// A routing-netlink message under construction.
struct tc_msg {
  alignas(4) u8 buf[640];
  u32 len;
  netlink_attr *stack[6];
  int depth = 0;
  tc_msg(u16 type, u16 flags, const void *hdr, u32 hdr_len);
  nlmsghdr *nlh() { return (nlmsghdr *)buf; }
  void put(u16 type, const void *data, u32 n);
  void put_u32(u16 type, u32 v) { put(type, &v, 4); }
  void put_str(u16 type, const char *s);
  void nest(u16 type);
  void end();
};
tc_msg tc_filter_msg(u16 type, u16 flags, int ifindex, u32 parent, u32 handle, u32 prio, u16 proto);

// A routing-netlink socket of the test's own; `groups` subscribes it.
struct tc_nl_client {
  struct socket *s = nullptr;
  u32 portid;
  explicit tc_nl_client(u32 portid, u32 groups = 0);
  ~tc_nl_client();
  tc_nl_client(const tc_nl_client &) = delete;
  tc_nl_client &operator=(const tc_nl_client &) = delete;
  // Sends with the acknowledgement flag and returns the request's error.
  // Other messages that arrive first are left in `reply` (the last one).
  int request(tc_msg &m);
  // The next queued message, or a negative error when none waits.
  int recv(u8 *buf, u32 len);
  // Drops what is queued; returns how many messages there were.
  int drain();
  // Buffers of their own: the kernel stack is small.
  static constexpr u32 BUF = 1024;
  u8 *reply;
  u8 *in;
  int reply_len = 0;
};

// The attribute of a type in a message after its fixed header.
const netlink_attr *tc_find_attr(const u8 *msg, u32 hdr_len, u16 type);
