// One table of attribute validation cases, run by the self-tests and by the
// host tests: a policy row (kind, length), a payload, the expected result.
#pragma once
#include <veska/netlink_attr.h>
#include <veska/string.h>

struct nla_case {
  u16 kind;
  u16 policy_len;
  u16 payload_len;
  const char *payload;  // null: payload_len zero bytes
  int want;
  u16 inner_len;  // nested compat: an inner header of this length at offset 8
};

static const nla_case nla_cases[] = {
    {NLA_UNSPEC, 0, 0, nullptr, 0, 0},      {NLA_UNSPEC, 4, 3, nullptr, -34, 0},    {NLA_UNSPEC, 4, 4, nullptr, 0, 0},
    {NLA_U8, 0, 0, nullptr, -34, 0},        {NLA_U8, 0, 1, nullptr, 0, 0},          {NLA_U8, 2, 1, nullptr, -34, 0},
    {NLA_U16, 0, 1, nullptr, -34, 0},       {NLA_U16, 0, 2, nullptr, 0, 0},         {NLA_U32, 0, 3, nullptr, -34, 0},
    {NLA_U32, 0, 4, nullptr, 0, 0},         {NLA_U64, 0, 7, nullptr, -34, 0},       {NLA_U64, 0, 8, nullptr, 0, 0},
    {NLA_U64, 12, 8, nullptr, -34, 0},      {NLA_STRING, 0, 0, nullptr, -34, 0},    {NLA_STRING, 0, 1, "x", 0, 0},
    {NLA_STRING, 4, 4, "abcd", 0, 0},       {NLA_STRING, 4, 5, "abcd", 0, 0},       {NLA_STRING, 4, 5, "abcde", -34, 0},
    {NLA_FLAG, 0, 0, nullptr, 0, 0},        {NLA_FLAG, 0, 1, nullptr, -34, 0},      {NLA_MSECS, 0, 7, nullptr, -34, 0},
    {NLA_MSECS, 0, 8, nullptr, 0, 0},       {NLA_NESTED, 0, 0, nullptr, 0, 0},      {NLA_NESTED, 0, 3, nullptr, -34, 0},
    {NLA_NESTED, 0, 4, nullptr, 0, 0},      {NLA_NESTED, 8, 4, nullptr, -34, 0},    {NLA_NESTED, 8, 0, nullptr, 0, 0},
    {NLA_NESTED_COMPAT, 6, 5, nullptr, -34, 0},                                  {NLA_NESTED_COMPAT, 6, 6, nullptr, 0, 0},
    {NLA_NESTED_COMPAT, 6, 9, nullptr, -34, 0},                                  {NLA_NESTED_COMPAT, 6, 12, nullptr, 0, 4},
    {NLA_NESTED_COMPAT, 6, 12, nullptr, -34, 8},
    {NLA_NUL_STRING, 3, 4, "abcd", -22, 0}, {NLA_NUL_STRING, 3, 4, "abc", 0, 0},    {NLA_NUL_STRING, 3, 0, nullptr, -22, 0},
    {NLA_NUL_STRING, 3, 3, "ab", 0, 0},     {NLA_NUL_STRING, 0, 3, "abc", -22, 0},  {NLA_NUL_STRING, 0, 4, "abc", 0, 0},
    {NLA_NUL_STRING, 3, 5, "abcd", -22, 0}, {NLA_BINARY, 4, 5, nullptr, -34, 0},    {NLA_BINARY, 4, 4, nullptr, 0, 0},
    {NLA_BINARY, 0, 100, nullptr, 0, 0},    {NLA_S8, 0, 0, nullptr, -34, 0},        {NLA_S8, 0, 1, nullptr, 0, 0},
    {NLA_S16, 0, 1, nullptr, -34, 0},       {NLA_S16, 0, 2, nullptr, 0, 0},         {NLA_S32, 0, 3, nullptr, -34, 0},
    {NLA_S32, 0, 4, nullptr, 0, 0},         {NLA_S64, 0, 7, nullptr, -34, 0},       {NLA_S64, 0, 8, nullptr, 0, 0},
};

// Writes one attribute of type `type` with the case's payload; returns the
// stream length.
static inline int nla_case_stream(u8 *buf, const nla_case &c, u16 type = 1) {
  netlink_attr *a = (netlink_attr *)buf;
  a->nla_len = (u16)(NLA_HDRLEN + c.payload_len);
  a->nla_type = type;
  memset(buf + NLA_HDRLEN, 0, (size_t)NLA_ALIGN(c.payload_len));
  if (c.payload) memcpy(buf + NLA_HDRLEN, c.payload, c.payload_len);
  if (c.inner_len) {
    netlink_attr *in = (netlink_attr *)(buf + NLA_HDRLEN + 8);
    in->nla_len = c.inner_len;
    in->nla_type = 1;
  }
  return NLA_ALIGN(a->nla_len);
}

// Appends a raw attribute header and payload to a stream under
// construction.
static inline int nla_case_put(u8 *buf, int at, u16 len, u16 type, const void *payload, int plen) {
  netlink_attr *a = (netlink_attr *)(buf + at);
  a->nla_len = len;
  a->nla_type = type;
  if (plen > 0) memcpy(buf + at + NLA_HDRLEN, payload, (size_t)plen);
  return at + NLA_ALIGN(len);
}
