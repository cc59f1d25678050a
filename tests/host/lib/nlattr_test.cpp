// Netlink attribute validation and parsing, and the network address
// parsers, on the host over the tables the self-tests run too.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_shim.h"
#include "lib_shim.h"

#include <veska/inet.h>
#include <veska/netlink_attr.h>

#include "../../kernel/inet_pton_cases.h"
#include "../../kernel/nlattr_cases.h"

namespace {

// Validation and parsing must give the same verdict on each case. Both policy and tb are indexed
// by attribute type, so a highest type of 1 needs two entries.
TEST(Nlattr, ValidationTable) {
  alignas(4) u8 buf[256];
  for (const nla_case &c : nla_cases) {
    int len = nla_case_stream(buf, c);
    netlink_attr_policy policy[2] = {{0, 0}, {c.kind, c.policy_len}};
    netlink_attr *tb[2];
    EXPECT_EQ(nla_validate((netlink_attr *)buf, len, 1, policy), c.want)
        << "kind " << c.kind << " len " << c.policy_len << " payload " << c.payload_len;
    EXPECT_EQ(nla_parse(tb, 1, (netlink_attr *)buf, len, policy), c.want);
    // Types 0 and above the highest pass unchecked.
    nla_case_stream(buf, c, 2);
    // The payload is unchanged, but type 2 lies above the highest type, so even cases refused
    // before now return 0.
    EXPECT_EQ(nla_validate((netlink_attr *)buf, len, 1, policy), 0);
  }
}

// Both attributes have type 5 and take 8 bytes, a 4-byte header and a u32. Parsing keeps the last
// duplicate, at buf + 8, while nla_find returns the first.
TEST(Nlattr, WalkStopsAndWarnsOnLeftover) {
  alignas(4) u8 buf[64];
  u32 v1 = 1, v2 = 2;
  int at = nla_case_put(buf, 0, 8, 5, &v1, 4);
  at = nla_case_put(buf, at, 8, 5, &v2, 4);
  static const netlink_attr_policy policy[6] = {{}, {}, {}, {}, {}, {NLA_U32, 0}};
  netlink_attr *tb[6];
  host_log_clear();
  EXPECT_EQ(nla_parse(tb, 5, (netlink_attr *)buf, at, policy), 0);
  EXPECT_EQ(tb[5], (netlink_attr *)(buf + 8));
  EXPECT_EQ(nla_find((netlink_attr *)buf, at, 5), (netlink_attr *)buf);
  EXPECT_EQ(host_log(), "");
  // Length 3 ends the walk: 4 bytes left over.
  int at3 = nla_case_put(buf, at, 3, 5, nullptr, 0);
  // A malformed tail is only logged: parsing still returns 0 and keeps the attributes already
  // found.
  EXPECT_EQ(nla_parse(tb, 5, (netlink_attr *)buf, at3 + 4, policy), 0);
  EXPECT_EQ(tb[5], (netlink_attr *)(buf + 8));
  EXPECT_EQ(host_log(), "netlink: 8 bytes leftover after parsing attributes in process `host-test'.\n");
}

TEST(Nlattr, CopiesAndPolicyLength) {
  alignas(4) u8 buf[16];
  nla_case_put(buf, 0, 7, 1, "hi", 3);
  char dst[2] = {'z', 'z'};
  // The return value is the source length, 2, not the single character that fits before the
  // terminator.
  EXPECT_EQ(nla_strlcpy(dst, (netlink_attr *)buf, 2), 2u);
  EXPECT_EQ(dst[0], 'h');
  EXPECT_EQ(dst[1], 0);
  EXPECT_EQ(nla_strcmp((netlink_attr *)buf, "hi"), 0);
  static const netlink_attr_policy p[2] = {{NLA_U32, 0}, {NLA_STRING, 0}};
  // A string with no policy length adds nothing, leaving 4 + 4 for the u32.
  EXPECT_EQ(nla_policy_len(p, 2), 8);
  static const netlink_attr_policy q[2] = {{NLA_U64, 0}, {NLA_BINARY, 5}};
  // The u64 needs 4 + 8 = 12; the binary needs 4 + 5 = 9, padded to 12.
  EXPECT_EQ(nla_policy_len(q, 2), 12 + 12);
}

// A kind outside the table must end the process in both functions, not return an error.
TEST(NlattrDeathTest, PolicyKindAboveTableTraps) {
  alignas(4) u8 buf[8];
  nla_case_put(buf, 0, 8, 1, "abcd", 4);
  static const netlink_attr_policy bad[2] = {{}, {16, 0}};
  EXPECT_DEATH((void)nla_validate((netlink_attr *)buf, 8, 1, bad), "");
  EXPECT_DEATH((void)nla_policy_len(bad + 1, 1), "");
}

TEST(InetPton, Ipv4Table) {
  u8 want[4] = {0xc0, 0xa8, 1, 1};
  be32 a = in_aton("192.168.1.1");
  EXPECT_EQ(memcmp(&a, want, 4), 0);
  be32 b = in_aton("10.1");
  u8 want_b[4] = {10, 1, 0, 0};
  EXPECT_EQ(memcmp(&b, want_b, 4), 0);
  for (const in4_case &c : in4_pton_cases) {
    u8 out[4] = {9, 9, 9, 9};
    const char *end = nullptr;
    EXPECT_EQ(in4_pton(c.text, c.len, out, c.delim, &end), c.ok) << c.text;
    // The stop position is checked for failing cases too.
    EXPECT_EQ(end - c.text, c.stop) << c.text;
    if (!c.ok) EXPECT_EQ(out[0], 9) << c.text;
  }
}

TEST(InetPton, Ipv6Table) {
  for (const in6_case &c : in6_pton_cases) {
    u8 out[16];
    // The fill pattern reveals a store into the first byte by a failed parse.
    memset(out, 0x55, 16);
    const char *end = nullptr;
    EXPECT_EQ(in6_pton(c.text, -1, out, -1, &end), c.ok) << c.text;
    EXPECT_EQ(end - c.text, c.stop) << c.text;
    if (c.ok) EXPECT_EQ(memcmp(out, c.want, 16), 0) << c.text;
    else EXPECT_EQ(out[0], 0x55) << c.text;
  }
}

}  // namespace
