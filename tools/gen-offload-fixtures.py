#!/usr/bin/python3
"""Builds the packets the IPv4 offload self-tests run over, with the
checksums scapy computes, and writes them as a C++ header.

  gen-offload-fixtures.py OUT.h     write the header
  gen-offload-fixtures.py --check H  exit 1 unless H is what this script writes

Segmentation cases hold headers only: the payload is the pattern
(i * 7 + 3) & 0xff over the datagram's payload, which the self-test makes
itself, and the expected headers' checksums cover it (for GRE-in-IPv4 TCP
the GRE checksum too). Receive cases are whole IPv4 packets."""
import sys

from scapy.all import GRE, IP, TCP, UDP, IPOption_Router_Alert, fragment


def pat(n):
    return bytes((i * 7 + 3) & 0xff for i in range(n))


A4, B4 = "10.0.0.1", "10.0.0.2"
OA4, OB4 = "192.168.1.1", "192.168.1.2"
MSS, TCP_LEN = 1448, 1448 * 3 + 100
FRAG, UDP_LEN = 1480, 3000


def tcp_case():
    payload = pat(TCP_LEN)
    sup = IP(src=A4, dst=B4, id=0x1000, ttl=64) / TCP(sport=40000, dport=80, seq=1000, ack=1, flags="FPA",
                                                      window=8192) / payload
    segs = []
    for i in range(4):
        part = payload[i * MSS:(i + 1) * MSS]
        flags = "FPA" if i == 3 else "A"
        p = IP(src=A4, dst=B4, id=0x1000 + i, ttl=64) / TCP(sport=40000, dport=80, seq=1000 + MSS * i, ack=1,
                                                            flags=flags, window=8192) / part
        segs.append(bytes(p)[:40])
    return bytes(sup)[:40], segs


def udp_case():
    dgram = IP(src=A4, dst=B4, id=0x2000, ttl=64) / UDP(sport=5000, dport=6000) / pat(UDP_LEN)
    dgram = IP(bytes(dgram))
    frags = fragment(dgram, fragsize=FRAG)
    return bytes(dgram)[:28], [bytes(f)[:20] for f in frags], bytes(dgram[UDP])[:8]


def ipip_case():
    inner = IP(src=A4, dst=B4, id=0x4000, ttl=64) / UDP(sport=5000, dport=6000) / pat(UDP_LEN)
    inner = IP(bytes(inner))
    sup = IP(src=OA4, dst=OB4, id=0x3000, ttl=64, proto=4) / inner
    frags = fragment(inner, fragsize=FRAG)
    outer = [bytes(IP(src=OA4, dst=OB4, id=0x3000 + i, ttl=64, proto=4) / f)[:40] for i, f in enumerate(frags)]
    return bytes(sup)[:48], outer, bytes(inner[UDP])[:8]


GRE_MSS, GRE_TCP_LEN = 1400, 1400 * 2 + 300


def gre_packet(ipid, gre_kw, seq, flags, payload):
    return IP(src=OA4, dst=OB4, id=0x3000 + ipid, ttl=64, proto=47) / GRE(proto=0x0800, **gre_kw) / \
        IP(src=A4, dst=B4, id=0x1000 + ipid, ttl=64) / \
        TCP(sport=40000, dport=80, seq=seq, ack=1, flags=flags, window=8192) / payload


def gre_case(**gre_kw):
    """A GRE-in-IPv4 TCP super-packet and the segments it must become."""
    payload = pat(GRE_TCP_LEN)
    raw = bytes(gre_packet(0, gre_kw, 1000, "FPA", payload))
    hlen = len(raw) - GRE_TCP_LEN
    n = (GRE_TCP_LEN + GRE_MSS - 1) // GRE_MSS
    segs = [bytes(gre_packet(i, gre_kw, 1000 + GRE_MSS * i, "FPA" if i == n - 1 else "A",
                             payload[i * GRE_MSS:(i + 1) * GRE_MSS]))[:hlen] for i in range(n)]
    return raw[:hlen], segs


def gre_gro_frames():
    def gro_gre(seq, ipid, n=100, flags="A", **gre_kw):
        return bytes(gre_packet(ipid, gre_kw, seq, flags, pat(n)))
    bad = bytearray(gro_gre(1100, 2, chksum_present=1, key_present=1, key=7))
    bad[20 + 4] ^= 0x55  # the GRE checksum
    return [
        ("gre_a1", gro_gre(1000, 1, key_present=1, key=7)),
        ("gre_a2", gro_gre(1100, 2, key_present=1, key=7)),
        ("gre_a3_psh", gro_gre(1200, 3, n=50, flags="PA", key_present=1, key=7)),
        ("gre_key8", gro_gre(1100, 2, key_present=1, key=8)),
        ("gre_seq", gro_gre(1100, 2, key_present=1, key=7, seqnum_present=1, sequence_number=5)),
        ("gre_nokey", gro_gre(1100, 2)),
        ("gre_c1", gro_gre(1000, 1, chksum_present=1, key_present=1, key=7)),
        ("gre_c2", gro_gre(1100, 2, chksum_present=1, key_present=1, key=7)),
        ("gre_c2_bad", bytes(bad)),
    ]


def gro(seq, flags="A", n=100, ttl=64, ipid=1, ts=(100, 50), **kw):
    ip_kw = {k: v for k, v in kw.items() if k in ("options", "frag", "len")}
    tcp_kw = {k: v for k, v in kw.items() if k in ("chksum", "dataofs")}
    if "ipflags" in kw:
        ip_kw["flags"] = kw["ipflags"]
    opts = [("NOP", None), ("NOP", None), ("Timestamp", ts)] if ts else []
    p = IP(src=A4, dst=B4, id=ipid, ttl=ttl, **ip_kw) / TCP(sport=40000, dport=80, seq=seq, ack=1, flags=flags,
                                                             window=8192, options=opts, **tcp_kw) / pat(n)
    return bytes(p)


def gro_frames():
    short_doff = bytes(IP(src=A4, dst=B4, id=2, ttl=64) / TCP(sport=40000, dport=80, seq=1100, ack=1, flags="A",
                                                                 dataofs=15) / pat(8))
    udp = lambda port: bytes(IP(src=A4, dst=B4, id=9, ttl=64) / UDP(sport=7000, dport=port) / pat(64))
    return [
        ("gro_a1", gro(1000, ipid=1)),
        ("gro_a2", gro(1100, ipid=2)),
        ("gro_a3_psh", gro(1200, flags="PA", n=50, ipid=3)),
        ("gro_ts", gro(1100, ipid=2, ts=(101, 50))),
        ("gro_ttl", gro(1100, ipid=2, ttl=63)),
        ("gro_ipopt", gro(1100, ipid=2, options=[IPOption_Router_Alert()])),
        ("gro_frag", gro(1100, ipid=2, ipflags="MF")),
        ("gro_badsum", gro(1100, ipid=2, chksum=0x1234)),
        ("gro_lenlie", bytes(IP(gro(1100, ipid=2)))[:-4]),
        ("gro_doff", short_doff),
        ("gro_udp_tunnel", udp(4789)),
        ("gro_udp_other", udp(4790)),
    ]


def array(name, raw):
    out = ["static const u8 ofx_%s[] = {" % name]
    for i in range(0, len(raw), 16):
        out.append("    " + ", ".join("0x%02x" % b for b in raw[i:i + 16]) + ",")
    out.append("};")
    return out


def table(name, items):
    out = []
    for i, raw in enumerate(items):
        out += array("%s_%d" % (name, i), raw)
    out.append("static const u8 *const ofx_%s[] = {%s};" % (name, ", ".join("ofx_%s_%d" % (name, i)
                                                                         for i in range(len(items)))))
    out.append("constexpr unsigned ofx_%s_count = %d;" % (name, len(items)))
    return out


def render():
    out = ["// Packets for the IPv4 offload self-tests, made by tools/gen-offload-fixtures.py",
           "// with scapy's checksums. Do not edit: run the script.", "#pragma once", "#include <veska/types.h>", "",
           "constexpr unsigned ofx_tcp_mss = %d, ofx_tcp_len = %d, ofx_frag_size = %d, ofx_udp_len = %d;" %
           (MSS, TCP_LEN, FRAG, UDP_LEN),
           "constexpr unsigned ofx_gre_mss = %d, ofx_gre_tcp_len = %d;" % (GRE_MSS, GRE_TCP_LEN), ""]
    sup, segs = tcp_case()
    out += array("tcp_super", sup) + table("tcp_segs", segs)
    sup, frags, uh = udp_case()
    out += array("udp_super", sup) + table("udp_frags", frags) + array("udp_header", uh)
    sup, outer, uh = ipip_case()
    out += array("ipip_super", sup) + table("ipip_frags", outer) + array("ipip_udp_header", uh)
    # A GRE checksum, and a key without one.
    sup, segs = gre_case(chksum_present=1)
    out += array("gre_csum_super", sup) + table("gre_csum_segs", segs)
    sup, segs = gre_case(key_present=1, key=0x1234)
    out += array("gre_key_super", sup) + table("gre_key_segs", segs)
    rows = []
    for name, raw in gro_frames() + gre_gro_frames():
        out += array(name, raw)
        rows.append("    {\"%s\", ofx_%s, %d}," % (name, name, len(raw)))
    out += ["", "struct offload_fixture {", "  const char *name;", "  const u8 *bytes;", "  u16 len;", "};", "",
            "static const offload_fixture offload_fixtures[] = {"] + rows + ["};", ""]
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
