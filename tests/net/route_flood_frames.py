"""Frames of the route flood tests, made with scapy (Debian's Python has
it), one a line in hex on stdout, for the test to send on its tap:

  route_flood_frames.py ptb SRC_MAC DST_MAC SRC DST FIRST COUNT
      COUNT packet-too-big messages (MTU 1280) from SRC to DST, each
      quoting an echo reply of DST's to a destination of its own: FIRST,
      FIRST + 1, ...
  route_flood_frames.py ra DST_MAC FIRST COUNT PREFIXES FLAGS
      COUNT router advertisements (lifetime 1800 s) from routers FIRST,
      FIRST + 1, ... (fe80::1:N, MAC 02:00:00:01:N), each with PREFIXES
      on-link /64 prefixes 2001:db8:(0x100 + N):i:: (i from 0), valid
      86400 s, preferred 14400 s; FLAGS L, or LA for autonomous ones too."""
import ipaddress
import sys

from scapy.all import (ICMPv6EchoReply, ICMPv6ND_RA, ICMPv6NDOptPrefixInfo, ICMPv6NDOptSrcLLAddr,
                       ICMPv6PacketTooBig, IPv6, Ether, raw)


def ptb(src_mac, dst_mac, src, dst, first, count):
    first = ipaddress.IPv6Address(first)
    for i in range(int(count)):
        yield (Ether(src=src_mac, dst=dst_mac) / IPv6(src=src, dst=dst) / ICMPv6PacketTooBig(mtu=1280) /
               IPv6(src=dst, dst=str(first + i)) / ICMPv6EchoReply(id=7, seq=1, data=b"x" * 1184))


def ra(dst_mac, first, count, prefixes, flags):
    for n in range(int(first), int(first) + int(count)):
        mac = "02:00:00:01:%02x:%02x" % (n >> 8, n & 0xff)
        p = (Ether(src=mac, dst=dst_mac) / IPv6(src="fe80::1:%x" % n, dst="ff02::1", hlim=255) /
             ICMPv6ND_RA(routerlifetime=1800) / ICMPv6NDOptSrcLLAddr(lladdr=mac))
        for i in range(int(prefixes)):
            p = p / ICMPv6NDOptPrefixInfo(prefixlen=64, L=1, A=flags == "LA", validlifetime=86400,
                                          preferredlifetime=14400, prefix="2001:db8:%x:%x::" % (0x100 + n, i))
        yield p


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    for frame in {"ptb": ptb, "ra": ra}[kind](*args):
        sys.stdout.write(raw(frame).hex() + "\n")


if __name__ == "__main__":
    main()
