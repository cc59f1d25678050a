"""Runs inside one of the bridge snooping test's namespaces.

  stream SRC GROUP N             N UDP datagrams from SRC to GROUP:5000, TTL 1
  watch IFNAME SECONDS GROUP     prints "ready", then one line "udp DSTMAC"
                                 per UDP frame to GROUP arriving on IFNAME
                                 until the time runs out, then "end"
  capture IFNAME SECONDS         prints "ready", then one JSON line per IGMP
                                 frame arriving on IFNAME: {"t", "dst",
                                 "src", "ip"} (hex of the IP packet)
  join ADDR GROUP SECONDS        joins GROUP on the interface of ADDR, prints
                                 "joined", holds it, then leaves
  igmp IFNAME SRCMAC KIND ...    one IGMP frame made with scapy:
    query SADDR CODE [GROUP]     an IGMPv2 query (general to 224.0.0.1)
    v3query SADDR NSRCS          an IGMPv3 general query listing NSRCS sources
    short SADDR                  a 10-byte query
    report GROUP                 an IGMPv2 report
    v3 COUNT TYPE:GROUP:NSRCS... an IGMPv3 report to 224.0.0.22 claiming
                                 COUNT records
"""
import json
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003


def stream(src, group, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    for i in range(n):
        s.sendto(b"datagram %d" % i, (group, 5000))
        time.sleep(0.02)


def packets(ifname, seconds):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    print("ready", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING or len(data) < 34 or data[12:14] != b"\x08\x00":
            continue
        yield data


def mac(b):
    return ":".join("%02x" % x for x in b)


def watch(ifname, seconds, group):
    want = socket.inet_aton(group)
    for data in packets(ifname, seconds):
        if data[23] == 17 and data[30:34] == want:
            print("udp", mac(data[0:6]), flush=True)
    print("end", flush=True)


def capture(ifname, seconds):
    for data in packets(ifname, seconds):
        if data[23] == 2:
            print(json.dumps({"t": time.time(), "dst": mac(data[0:6]), "src": mac(data[6:12]),
                              "ip": data[14:].hex()}), flush=True)
    print("end", flush=True)


def join(addr, group, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(addr))
    print("joined", flush=True)
    time.sleep(seconds)
    s.close()


def igmp(ifname, src, kind, args):
    import logging
    logging.getLogger("scapy.runtime").setLevel(logging.ERROR)
    from scapy.all import Ether, IP, IPOption_Router_Alert, Raw, sendp

    def csum(b):
        if len(b) % 2:
            b += b"\0"
        s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
        s = (s & 0xFFFF) + (s >> 16)
        s = (s & 0xFFFF) + (s >> 16)
        return (~s) & 0xFFFF

    def msg(body):
        c = csum(body)
        return body[:2] + struct.pack("!H", c) + body[4:]

    saddr, daddr = "10.231.9.11", "224.0.0.1"
    if kind == "query":
        saddr, code = args[0], int(args[1])
        group = args[2] if len(args) > 2 else "0.0.0.0"
        if group != "0.0.0.0":
            daddr = group
        body = msg(struct.pack("!BBH4s", 0x11, code, 0, socket.inet_aton(group)))
    elif kind == "v3query":
        saddr, n = args[0], int(args[1])
        body = struct.pack("!BBH4sBBH", 0x11, 10, 0, b"\0" * 4, 2, 125, n) + b"\x0a\xe7\x09\x63" * n
        body = msg(body)
    elif kind == "short":
        saddr = args[0]
        body = msg(struct.pack("!BBH4sH", 0x11, 10, 0, b"\0" * 4, 0))
    elif kind == "report":
        daddr = args[0]
        body = msg(struct.pack("!BBH4s", 0x16, 0, 0, socket.inet_aton(args[0])))
    elif kind == "v3":
        daddr = "224.0.0.22"
        count, recs = int(args[0]), b""
        for r in args[1:]:
            t, g, n = r.split(":")
            recs += struct.pack("!BBH4s", int(t), 0, int(n), socket.inet_aton(g)) + b"\x0a\xe7\x09\x63" * int(n)
        body = msg(struct.pack("!BBHHH", 0x22, 0, 0, 0, count) + recs)
    else:
        sys.exit("unknown kind " + kind)
    g = socket.inet_aton(daddr)
    dst = "01:00:5e:%02x:%02x:%02x" % (g[1] & 0x7F, g[2], g[3])
    frame = Ether(dst=dst, src=src) / IP(src=saddr, dst=daddr, ttl=1, tos=0xC0, proto=2,
                                         options=[IPOption_Router_Alert()]) / Raw(body)
    sendp(frame, iface=ifname, verbose=False)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "stream":
        stream(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif cmd == "watch":
        watch(sys.argv[2], float(sys.argv[3]), sys.argv[4])
    elif cmd == "capture":
        capture(sys.argv[2], float(sys.argv[3]))
    elif cmd == "join":
        join(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif cmd == "igmp":
        igmp(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
