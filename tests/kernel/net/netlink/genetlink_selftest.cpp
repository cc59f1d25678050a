// Generic-netlink registration rules: generated ids, operation checks,
// multicast-group ids, duplicate names and unregistration.
#include <veska/errno.h>
#include <veska/genetlink.h>
#include <veska/selftest.h>
#include <veska/string.h>

namespace {
int test_doit(skbuff *, genl_info *) { return 0; }
int test_dumpit(skbuff *, netlink_dump_state *) { return 0; }

constinit const genl_ops two_ops[] = {
    {.policy = nullptr, .doit = test_doit, .dumpit = nullptr, .done = nullptr, .cmd = 1, .internal_flags = 0, .flags = 0},
    {.policy = nullptr, .doit = nullptr, .dumpit = test_dumpit, .done = nullptr, .cmd = 2, .internal_flags = 0,
     .flags = GENL_ADMIN_PERM},
};
constinit const genl_ops dup_ops[] = {
    {.policy = nullptr, .doit = test_doit, .dumpit = nullptr, .done = nullptr, .cmd = 1, .internal_flags = 0, .flags = 0},
    {.policy = nullptr, .doit = test_doit, .dumpit = nullptr, .done = nullptr, .cmd = 1, .internal_flags = 0, .flags = 0},
};
constinit const genl_ops empty_op[] = {
    {.policy = nullptr, .doit = nullptr, .dumpit = nullptr, .done = nullptr, .cmd = 1, .internal_flags = 0, .flags = 0},
};
constinit const genl_multicast_group two_groups[] = {{"first"}, {"second"}};
constinit const genl_multicast_group one_group[] = {{"events"}};
constinit const genl_multicast_group unnamed_group[] = {{""}};

genl_family family(const char *name, const genl_ops *ops, unsigned n_ops, const genl_multicast_group *g = nullptr,
                   unsigned n_g = 0) {
  genl_family f = {};
  strscpy(f.name, name, GENL_NAMSIZ);
  f.version = 1;
  f.maxattr = 3;
  f.ops = ops;
  f.n_ops = n_ops;
  f.mcgrps = g;
  f.n_mcgrps = n_g;
  return f;
}
}  // namespace

SELFTEST(genetlink, registration_rules) {
  genl_family bad = family("tdup", dup_ops, 2);
  EXPECT_EQ(__genl_register_family(&bad), -EINVAL);
  bad = family("tempty", empty_op, 1);
  EXPECT_EQ(__genl_register_family(&bad), -EINVAL);
  bad = family("tfixed", two_ops, 2);
  bad.id = 7;
  EXPECT_EQ(__genl_register_family(&bad), -EINVAL);
  bad.id = 1024;
  EXPECT_EQ(__genl_register_family(&bad), -EINVAL);
  bad = family("tnoname", two_ops, 2, unnamed_group, 1);
  EXPECT_EQ(__genl_register_family(&bad), -EINVAL);
  bad = family("nlctrl", two_ops, 2);
  EXPECT_EQ(__genl_register_family(&bad), -EEXIST);

  // Generated ids skip the controller's 16 and the fixed 17, 18 (families
  // registered at start-up may hold the first free ones) and count up.
  genl_family a = family("tfam_a", two_ops, 2, two_groups, 2);
  genl_family b = family("NET_DM", two_ops, 2, one_group, 1);
  ASSERT_TRUE(__genl_register_family(&a) == 0);
  ASSERT_TRUE(__genl_register_family(&b) == 0);
  EXPECT_TRUE(a.id >= 19u);
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_EQ(a.mcgrp_offset, 2u);
  EXPECT_EQ(b.mcgrp_offset, 1u);
  genl_family c = family("tfam_c", two_ops, 2, one_group, 1);
  c.id = b.id;
  EXPECT_EQ(__genl_register_family(&c), -EEXIST);
  c.id = 0;
  ASSERT_TRUE(__genl_register_family(&c) == 0);
  EXPECT_EQ(c.id, b.id + 1);
  EXPECT_EQ(c.mcgrp_offset, 4u);

  EXPECT_EQ(genl_unregister_family(&a), 0);
  EXPECT_EQ(genl_unregister_family(&a), -ENOENT);
  genl_family unknown = family("tnever", two_ops, 2);
  unknown.id = 900;
  EXPECT_EQ(genl_unregister_family(&unknown), -ENOENT);
  // A's groups are free again for the next family that needs two.
  genl_family d = family("tfam_d", two_ops, 2, two_groups, 2);
  ASSERT_TRUE(__genl_register_family(&d) == 0);
  EXPECT_EQ(d.mcgrp_offset, 2u);
  EXPECT_EQ(genl_unregister_family(&d), 0);
  EXPECT_EQ(genl_unregister_family(&c), 0);
  EXPECT_EQ(genl_unregister_family(&b), 0);
}
