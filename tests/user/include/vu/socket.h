// Sockets: families, types with their creation flags, the socket option
// level and options, protocols, message flags and shutdown directions, as
// the MIPS interface numbers them.
#pragma once

constexpr int AF_UNSPEC = 0, AF_UNIX = 1, AF_INET = 2, AF_INET6 = 10, AF_NETLINK = 16, AF_PACKET = 17;

constexpr int SOCK_DGRAM = 1, SOCK_STREAM = 2, SOCK_RAW = 3, SOCK_RDM = 4, SOCK_SEQPACKET = 5;
constexpr int SOCK_NONBLOCK = 0x80, SOCK_CLOEXEC = 0x80000;

constexpr int SOL_SOCKET = 0xffff;
constexpr int SO_DEBUG = 0x1, SO_REUSEADDR = 0x4, SO_KEEPALIVE = 0x8, SO_DONTROUTE = 0x10,
              SO_BROADCAST = 0x20, SO_LINGER = 0x80, SO_OOBINLINE = 0x100, SO_REUSEPORT = 0x200,
              SO_SNDBUF = 0x1001, SO_RCVBUF = 0x1002, SO_SNDLOWAT = 0x1003, SO_RCVLOWAT = 0x1004,
              SO_SNDTIMEO = 0x1005, SO_RCVTIMEO = 0x1006, SO_ERROR = 0x1007, SO_TYPE = 0x1008;

constexpr int IPPROTO_IP = 0, IPPROTO_ICMP = 1, IPPROTO_TCP = 6, IPPROTO_UDP = 17, IPPROTO_IPV6 = 41,
              IPPROTO_ICMPV6 = 58, IPPROTO_UDPLITE = 136, IPPROTO_RAW = 255;

constexpr int MSG_OOB = 0x1, MSG_PEEK = 0x2, MSG_DONTROUTE = 0x4, MSG_TRUNC = 0x20, MSG_DONTWAIT = 0x40,
              MSG_WAITALL = 0x100, MSG_NOSIGNAL = 0x4000;

constexpr int SHUT_RD = 0, SHUT_WR = 1, SHUT_RDWR = 2;
