#!/usr/bin/python3
"""Builds the GRE packets the tunnel self-tests run over, with the
checksums scapy computes, and writes them as a C++ header.

  gen-tunnel-fixtures.py OUT.h      write the header
  gen-tunnel-fixtures.py --check H  exit 1 unless H is what this script writes

Segmentation cases hold headers only (outer IPv4, GRE, inner IPv4, TCP):
the payload is the pattern (i * 7 + 3) & 0xff over the TCP payload, which
the self-test makes itself, and the expected headers' checksums (the GRE
one included) cover it. Receive cases are whole IPv4 packets."""
import sys

from scapy.all import GRE, IP, TCP


def pat(n):
    return bytes((i * 7 + 3) & 0xff for i in range(n))


A4, B4 = "10.0.0.1", "10.0.0.2"
OA4, OB4 = "192.168.1.1", "192.168.1.2"
MSS, TCP_LEN = 1400, 1400 * 2 + 300


def gre(**kw):
    return GRE(proto=0x0800, **kw)


def gso_case(**grekw):
    payload = pat(TCP_LEN)
    sup = IP(src=OA4, dst=OB4, id=0x3000, ttl=64, proto=47) / gre(**grekw) / \
        IP(src=A4, dst=B4, id=0x1000, ttl=64) / \
        TCP(sport=40000, dport=80, seq=1000, ack=1, flags="FPA", window=8192) / payload
    raw = bytes(sup)
    hlen = len(raw) - TCP_LEN
    segs = []
    n = (TCP_LEN + MSS - 1) // MSS
    for i in range(n):
        part = payload[i * MSS:(i + 1) * MSS]
        flags = "FPA" if i == n - 1 else "A"
        p = IP(src=OA4, dst=OB4, id=0x3000 + i, ttl=64, proto=47) / gre(**grekw) / \
            IP(src=A4, dst=B4, id=0x1000 + i, ttl=64) / \
            TCP(sport=40000, dport=80, seq=1000 + MSS * i, ack=1, flags=flags, window=8192) / part
        segs.append(bytes(p)[:hlen])
    return raw[:hlen], segs


def gro(seq, n=100, flags="A", ipid=1, **grekw):
    return bytes(IP(src=OA4, dst=OB4, id=ipid, ttl=64, proto=47) / gre(**grekw) /
                 IP(src=A4, dst=B4, id=ipid, ttl=64) /
                 TCP(sport=40000, dport=80, seq=seq, ack=1, flags=flags, window=8192) / pat(n))


def gro_frames():
    bad = bytearray(gro(1100, ipid=2, chksum_present=1, key_present=1, key=7))
    bad[20 + 4] ^= 0x55  # the GRE checksum
    return [
        ("gre_a1", gro(1000, ipid=1, key_present=1, key=7)),
        ("gre_a2", gro(1100, ipid=2, key_present=1, key=7)),
        ("gre_a3_psh", gro(1200, n=50, flags="PA", ipid=3, key_present=1, key=7)),
        ("gre_key8", gro(1100, ipid=2, key_present=1, key=8)),
        ("gre_seq", gro(1100, ipid=2, key_present=1, key=7, seqnum_present=1, sequence_number=5)),
        ("gre_nokey", gro(1100, ipid=2)),
        ("gre_c1", gro(1000, ipid=1, chksum_present=1, key_present=1, key=7)),
        ("gre_c2", gro(1100, ipid=2, chksum_present=1, key_present=1, key=7)),
        ("gre_c2_bad", bytes(bad)),
    ]


def array(name, raw):
    out = ["static const u8 tfx_%s[] = {" % name]
    for i in range(0, len(raw), 16):
        out.append("    " + ", ".join("0x%02x" % b for b in raw[i:i + 16]) + ",")
    out.append("};")
    return out


def table(name, items):
    out = []
    for i, raw in enumerate(items):
        out += array("%s_%d" % (name, i), raw)
    out.append("static const u8 *const tfx_%s[] = {%s};" % (name, ", ".join("tfx_%s_%d" % (name, i)
                                                                         for i in range(len(items)))))
    out.append("constexpr unsigned tfx_%s_count = %d;" % (name, len(items)))
    return out


def render():
    out = ["// GRE packets for the tunnel self-tests, made by tools/gen-tunnel-fixtures.py",
           "// with scapy's checksums. Do not edit: run the script.", "#pragma once", "#include <veska/types.h>", "",
           "constexpr unsigned tfx_mss = %d, tfx_tcp_len = %d;" % (MSS, TCP_LEN), ""]
    # A GRE checksum, and a key without one.
    sup, segs = gso_case(chksum_present=1)
    out += array("csum_super", sup) + table("csum_segs", segs)
    sup, segs = gso_case(key_present=1, key=0x1234)
    out += array("key_super", sup) + table("key_segs", segs)
    rows = []
    for name, raw in gro_frames():
        out += array(name, raw)
        rows.append("    {\"%s\", tfx_%s, %d}," % (name, name, len(raw)))
    out += ["", "struct tunnel_fixture {", "  const char *name;", "  const u8 *bytes;", "  u16 len;", "};", "",
            "static const tunnel_fixture tunnel_fixtures[] = {"] + rows + ["};", ""]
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
