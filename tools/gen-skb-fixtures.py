#!/usr/bin/python3
"""Builds the frames the packet-buffer self-tests run over, with the
checksums scapy computes, and writes them as a C++ header.

  gen-skb-fixtures.py OUT.h     write the header
  gen-skb-fixtures.py --check H  exit 1 unless H is what this script writes

Each frame starts at its Ethernet header; the table gives the offsets of
the network and transport headers and the transport checksum."""
import struct
import sys

from scapy.all import (GRE, IP, TCP, UDP, Dot1AD, Dot1Q, Ether, IPv6, IPv6ExtHdrDestOpt, IPv6ExtHdrFragment,
                       IPv6ExtHdrHopByHop, IPv6ExtHdrRouting, PPPoE, Raw)
from scapy.contrib.mpls import MPLS
from scapy.layers.ipsec import AH

MAC = dict(src="02:00:00:00:00:01", dst="02:00:00:00:00:02")
PAYLOAD = bytes(range(32))
A4, B4 = "10.0.0.1", "10.0.0.2"
A6, B6 = "fe80::1", "fe80::2"


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


def ptp_sync(version=2):
    # Message type 0 (Sync, an event message), the version in the low nibble
    # of the second byte, a 44-byte message.
    return bytes([0x00, version]) + struct.pack("!H", 44) + bytes(40)


def ptp_follow_up(version=2):
    return bytes([0x08, version]) + struct.pack("!H", 44) + bytes(40)


# name, packet, network header layer, transport layer (or None). PPP
# protocol numbers are written in full, as PPPoE carries them.
FRAMES = [
    ("tcp4", Ether(**MAC) / IP(src=A4, dst=B4, id=1) / TCP(sport=40000, dport=80, seq=1, flags="PA") / Raw(PAYLOAD),
     IP, TCP),
    ("tcp4_reply", Ether(**MAC) / IP(src=B4, dst=A4, id=2) / TCP(sport=80, dport=40000, seq=9, flags="PA") /
     Raw(PAYLOAD), IP, TCP),
    ("tcp4_nat", Ether(**MAC) / IP(src="192.168.7.9", dst=B4, id=1) / TCP(sport=40000, dport=80, seq=1, flags="PA") /
     Raw(PAYLOAD), IP, TCP),
    ("udp4", Ether(**MAC) / IP(src=A4, dst=B4, id=3) / UDP(sport=5353, dport=53) / Raw(PAYLOAD), IP, UDP),
    ("tcp6", Ether(**MAC) / IPv6(src=A6, dst=B6) / TCP(sport=40000, dport=443, flags="S") / Raw(PAYLOAD), IPv6, TCP),
    ("tcp6_nat", Ether(**MAC) / IPv6(src="2001:db8::77", dst=B6) / TCP(sport=40000, dport=443, flags="S") /
     Raw(PAYLOAD), IPv6, TCP),
    ("ipv6_ext", Ether(**MAC) / IPv6(src=A6, dst=B6) / IPv6ExtHdrHopByHop() / IPv6ExtHdrRouting() /
     IPv6ExtHdrDestOpt() / AH(nh=44, payloadlen=4, spi=1, seq=1, icv=bytes(12)) / IPv6ExtHdrFragment(m=0, offset=0) /
     UDP(sport=7, dport=9) / Raw(PAYLOAD), IPv6, UDP),
    ("ipv6_frag", Ether(**MAC) / IPv6(src=A6, dst=B6) / IPv6ExtHdrFragment(m=1, offset=0, id=5) /
     UDP(sport=7, dport=9) / Raw(PAYLOAD), IPv6, UDP),
    ("ip4_frag_first", Ether(**MAC) / IP(src=A4, dst=B4, id=7, flags="MF", frag=0, proto=17) /
     UDP(sport=1000, dport=2000, len=200, chksum=0x1234) / Raw(PAYLOAD), IP, UDP),
    ("ip4_frag_later", Ether(**MAC) / IP(src=A4, dst=B4, id=7, frag=100, proto=17) / Raw(PAYLOAD), IP, None),
    ("gre_teb", Ether(**MAC) / IP(src=A4, dst=B4) / GRE(key_present=1, key=0x11223344, proto=0x6558) /
     Ether(src="02:00:00:00:01:01", dst="02:00:00:00:01:02") / IP(src="172.16.0.1", dst="172.16.0.2") /
     TCP(sport=1111, dport=2222) / Raw(PAYLOAD), IP, None),
    ("ipip", Ether(**MAC) / IP(src=A4, dst=B4, proto=4) / IP(src="172.16.0.1", dst="172.16.0.2") /
     UDP(sport=3333, dport=4444) / Raw(PAYLOAD), IP, None),
    ("pppoe4", Ether(**MAC) / PPPoE(sessionid=0x42) / Raw(b"\x00\x21") / IP(src=A4, dst=B4) /
     UDP(sport=67, dport=68) / Raw(PAYLOAD), None, None),
    ("pppoe6", Ether(**MAC) / PPPoE(sessionid=0x42) / Raw(b"\x00\x57") / IPv6(src=A6, dst=B6) /
     UDP(sport=546, dport=547) / Raw(PAYLOAD), None, None),
    ("mpls_entropy", Ether(type=0x8847, **MAC) / MPLS(label=7, s=0, ttl=64) / MPLS(label=0xabcde, s=1, ttl=0) /
     IP(src=A4, dst=B4) / UDP(sport=1, dport=2) / Raw(PAYLOAD), None, None),
    ("vlan1", Ether(**MAC) / Dot1Q(vlan=5, prio=3) / IP(src=A4, dst=B4) / UDP(sport=1000, dport=2000) / Raw(PAYLOAD),
     IP, UDP),
    ("vlan2", Ether(**MAC) / Dot1AD(vlan=100) / Dot1Q(vlan=200) / IP(src=A4, dst=B4) /
     UDP(sport=1000, dport=2000) / Raw(PAYLOAD), IP, UDP),
    ("vlan_0600", Ether(**MAC) / Dot1Q(vlan=9, type=0x0600) / Raw(b"\x12\x34" + PAYLOAD), None, None),
    ("vlan_8023", Ether(**MAC) / Dot1Q(vlan=9, type=0x05dc) / Raw(b"\xff\xff" + PAYLOAD), None, None),
    ("vlan_8022", Ether(**MAC) / Dot1Q(vlan=9, type=0x05dc) / Raw(b"\xaa\xaa\x03" + PAYLOAD), None, None),
    ("ptp_udp319", Ether(**MAC) / IP(src=A4, dst="224.0.1.129") / UDP(sport=319, dport=319) / Raw(ptp_sync()), IP,
     UDP),
    ("ptp_udp320", Ether(**MAC) / IP(src=A4, dst="224.0.1.129") / UDP(sport=320, dport=320) /
     Raw(ptp_follow_up()), IP, UDP),
    ("ptp_eth", Ether(type=0x88f7, **MAC) / Raw(ptp_sync()), None, None),
]


def offsets(pkt, l3, l4):
    raw = bytes(pkt)
    nh = th = csum = 0
    if l3 is not None:
        nh = len(raw) - len(bytes(pkt[l3]))
    if l4 is not None:
        th = len(raw) - len(bytes(pkt[l4]))
        csum = pkt[l4].__class__(bytes(pkt[l4])).chksum
    return raw, nh, th, csum


def check_sum(name, raw, nh, th, l3, l4):
    """The transport checksum verifies over the pseudo-header, as scapy made it."""
    if l4 is None or name.startswith("ip4_frag"):
        return
    seg = raw[th:]
    if l3 is IP:
        pseudo = raw[nh + 12:nh + 20] + struct.pack("!BBH", 0, raw[nh + 9], len(seg))
    else:
        proto = 6 if l4 is TCP else 17
        pseudo = raw[nh + 8:nh + 40] + struct.pack("!IxxxB", len(seg), proto)
    assert ones_sum(pseudo + seg) == 0xffff, name


def render():
    out = ["// Frames for the packet-buffer self-tests, made by tools/gen-skb-fixtures.py",
           "// with scapy's checksums. Do not edit: run the script.", "#pragma once", "#include <veska/types.h>", ""]
    rows = []
    for name, pkt, l3, l4 in FRAMES:
        raw, nh, th, csum = offsets(pkt, l3, l4)
        check_sum(name, raw, nh, th, l3, l4)
        out.append("static const u8 fx_%s[] = {" % name)
        for i in range(0, len(raw), 16):
            out.append("    " + ", ".join("0x%02x" % b for b in raw[i:i + 16]) + ",")
        out.append("};")
        rows.append("    {\"%s\", fx_%s, %d, %d, %d, 0x%04x}," % (name, name, len(raw), nh, th, csum or 0))
    out += ["", "struct skb_fixture {", "  const char *name;", "  const u8 *bytes;", "  u16 len;",
            "  u16 nhoff;  // network header, from the Ethernet header", "  u16 thoff;  // transport header",
            "  u16 l4_csum;  // the transport checksum as sent", "};", "",
            "static const skb_fixture skb_fixtures[] = {"] + rows + ["};", ""]
    return "\n".join(out)


def main():
    text = render()
    if sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            sys.exit(0 if f.read() == text else 1)
    with open(sys.argv[1], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
