// One table of address-parser cases, run by the self-tests and by the host
// tests: the text, the expected result and where parsing stops.
#pragma once
#include <veska/types.h>

struct in4_case {
  const char *text;
  int len;
  int delim;
  int ok;
  int stop;  // where parsing stopped
};
static const in4_case in4_pton_cases[] = {
    {"256.1.1.1", -1, -1, 0, 2}, {"1.2.3", -1, -1, 0, 5},  {"1.2.3.4", -1, -1, 1, 7}, {"1.2.3.4/8", -1, '/', 1, 7},
    {"1.2.3.4:80", -1, -1, 1, 7}, {"1.2.3.4.", -1, -1, 0, 7}, {"1.2.3.4x", -1, '/', 0, 7}, {"1..3.4", -1, -1, 0, 2},
    {"1.2.3.4999", 7, -1, 1, 7}, {"a.2.3.4", -1, -1, 0, 0},
};

struct in6_case {
  const char *text;
  int ok;
  int stop;
  u8 want[16];
};
static const in6_case in6_pton_cases[] = {
    {"::", 1, 2, {}},
    {"fe80::1", 1, 7, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
    {"::ffff:1.2.3.4", 1, 14, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
    {"1:2:3:4:5:6:7:8", 1, 15, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
    {"0000abcd::", 1, 10, {0xab, 0xcd}},
    {"1::2::3", 0, 5, {}},
    {"12345::", 0, 4, {}},
    {"", 0, 0, {}},
    {"1:2:3", 0, 5, {}},
    {":1::", 0, 1, {}},
    {"1:2:3:4:5:6:7:8:9", 0, 15, {}},
};
