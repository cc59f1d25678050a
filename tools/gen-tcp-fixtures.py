#!/usr/bin/python3
"""Builds TCP/IPv4 segments with scapy and writes them as a C++ header for
the TCP self-tests, which build or send the same segments and compare them
byte for byte.

  gen-tcp-fixtures.py OUT.h     write the header
  gen-tcp-fixtures.py --check H  exit 1 unless H is what this script writes

Each segment starts at its IPv4 header (no link header). Add a segment by
appending a row to SEGMENTS: a name and the scapy packet."""
import struct
import sys

from scapy.all import IP, TCP, Raw

PEER, LOCAL = "10.231.40.2", "10.231.40.1"


def ip(**kw):
    return IP(src=kw.pop("src", PEER), dst=kw.pop("dst", LOCAL), id=kw.pop("id", 1), flags="DF", ttl=64, **kw)


SEGMENTS = [
    # A SYN with the options a peer offers most: MSS, SACK permitted,
    # timestamps and window scaling.
    ("syn_opts", ip() / TCP(sport=40000, dport=80, seq=1000, flags="S", window=29200,
                            options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (12345, 0)), ("NOP", None),
                                     ("WScale", 7)])),
    # Data with PSH, the payload bytes counting up from 0.
    ("data_psh", ip(id=2) / TCP(sport=40000, dport=80, seq=1001, ack=5001, flags="PA", window=229) /
     Raw(bytes(range(10)))),
    # Segments the board's TCP output builds (compared from the TCP header
    # on; the timestamp value and the checksum are checked apart).
    # A SYN with timestamps, window scaling and SACK.
    ("out_syn_ts", ip(src=LOCAL, dst=PEER) / TCP(sport=41000, dport=80, seq=5000, flags="S", window=29200,
                                                 options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (0, 0)),
                                                          ("NOP", None), ("WScale", 7)])),
    # The same SYN with timestamps off.
    ("out_syn_nots", ip(src=LOCAL, dst=PEER) / TCP(sport=41000, dport=80, seq=5000, flags="S", window=29200,
                                                   options=[("MSS", 1460), ("NOP", None), ("NOP", None),
                                                            ("SAckOK", b""), ("NOP", None), ("WScale", 7)])),
    # A SYN with a standard 8-byte fast-open cookie after the other options.
    ("out_syn_tfo", ip(src=LOCAL, dst=PEER) / TCP(sport=41000, dport=80, seq=5000, flags="S", window=29200,
                                                  options=[("MSS", 1460), ("SAckOK", b""), ("Timestamp", (0, 0)),
                                                           ("NOP", None), ("WScale", 7),
                                                           ("TFO", bytes(range(0x11, 0x99, 0x11))),
                                                           ("NOP", None), ("NOP", None)])),
    # An ACK with timestamps and room for three of four pending SACK blocks.
    ("out_ack_3sack", ip(src=LOCAL, dst=PEER) / TCP(sport=41000, dport=80, seq=5001, ack=9001, flags="A",
                                                    window=29200,
                                                    options=[("NOP", None), ("NOP", None), ("Timestamp", (0, 777)),
                                                             ("NOP", None), ("NOP", None),
                                                             ("SAck", (9101, 9201, 9301, 9401, 9501, 9601))])),
]


def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


def render():
    out = ["// TCP/IPv4 segments for the TCP self-tests, made by tools/gen-tcp-fixtures.py",
           "// with scapy's checksums. Do not edit: run the script.", "#pragma once", "#include <veska/types.h>", ""]
    for name, pkt in SEGMENTS:
        raw = bytes(pkt)
        ihl = (raw[0] & 15) * 4
        seg = raw[ihl:]
        pseudo = raw[12:20] + struct.pack("!BBH", 0, 6, len(seg))
        assert ones_sum(pseudo + seg) == 0xffff, name
        out.append("static const u8 fx_seg_%s[] = {" % name)
        for i in range(0, len(raw), 16):
            out.append("    " + ", ".join("0x%02x" % b for b in raw[i:i + 16]) + ",")
        out.append("};")
    out.append("")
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
