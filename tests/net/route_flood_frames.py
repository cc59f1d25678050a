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


def ra_frame(dst_mac, n, prefixes, flags):
    mac = "02:00:00:01:%02x:%02x" % (n >> 8, n & 0xff)
    p = (Ether(src=mac, dst=dst_mac) / IPv6(src="fe80::1:%x" % n, dst="ff02::1", hlim=255) /
         ICMPv6ND_RA(routerlifetime=1800) / ICMPv6NDOptSrcLLAddr(lladdr=mac))
    for i in range(int(prefixes)):
        p = p / ICMPv6NDOptPrefixInfo(prefixlen=64, L=1, A=flags == "LA", validlifetime=86400,
                                      preferredlifetime=14400, prefix="2001:db8:%x:%x::" % (0x100 + n, i))
    return raw(p)


def ones_sum(data):
    total = sum(int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data) - 1, 2))
    if len(data) & 1:
        total += data[-1] << 8
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    return total


def ra(dst_mac, first, count, prefixes, flags):
    """scapy builds the first router's frame; the others differ from it only
    in the router's number (in its MACs, its address and its prefixes'
    third group), patched in with the checksum made again: thousands of
    frames in a second, not a minute."""
    first, count, prefixes = int(first), int(count), int(prefixes)
    frame = ra_frame(dst_mac, first, prefixes, flags)
    yield frame
    icmp = 14 + 40
    if count > 1:
        # The patching must give what scapy would: checked on the second.
        assert patch_ra(frame, first + 1, prefixes, icmp) == ra_frame(dst_mac, first + 1, prefixes, flags)
    for n in range(first + 1, first + count):
        yield patch_ra(frame, n, prefixes, icmp)


def patch_ra(frame, n, prefixes, icmp):
    f = bytearray(frame)
    mac = bytes((2, 0, 0, 1, n >> 8, n & 0xff))
    f[6:12] = mac
    f[icmp + 18:icmp + 24] = mac  # the source link-layer address option
    f[14 + 8 + 12:14 + 8 + 16] = (0x10000 | n).to_bytes(4, "big")  # fe80::1:n
    for i in range(prefixes):
        at = icmp + 24 + 32 * i + 16  # the prefix of option i
        f[at + 4:at + 6] = (0x100 + n).to_bytes(2, "big")
    f[icmp + 2:icmp + 4] = b"\0\0"
    msg = bytes(f[icmp:])
    pseudo = bytes(f[22:54]) + len(msg).to_bytes(4, "big") + bytes((0, 0, 0, 58))
    f[icmp + 2:icmp + 4] = (~ones_sum(pseudo + msg) & 0xffff).to_bytes(2, "big")
    return bytes(f)


def main():
    kind, args = sys.argv[1], sys.argv[2:]
    for frame in {"ptb": ptb, "ra": ra}[kind](*args):
        sys.stdout.write((frame if isinstance(frame, bytes) else raw(frame)).hex() + "\n")


if __name__ == "__main__":
    main()
