// IPv6 addresses as board programs read and write them: the text form with
// at most one "::", and the socket address record.
#pragma once
#include <vu/types.h>

struct vu_in6 {
  unsigned char b[16];
};
struct sockaddr_in6 {
  unsigned short family;
  unsigned short port;  // network order: this board is big-endian
  unsigned flowinfo;
  vu_in6 addr;
  unsigned scope;
};
static_assert(sizeof(sockaddr_in6) == 28);

// Groups of hexadecimal digits separated by ':' with at most one "::";
// false for anything else.
bool parse_ip6(const char *s, unsigned char out[16]);
// The shortest form: lower-case groups, the longest run of two or more
// zero groups as "::"; IPv4-mapped addresses as ::ffff:a.b.c.d.
void format_ip6(const unsigned char a[16], char *out, size_t size);
