"""Runs inside one of the multicast routing test's namespaces.

  send IFADDR GROUP TTL PAYLOAD...   UDP datagrams to GROUP:5000 from IFADDR
  listen IFADDR GROUP SECONDS        prints "got PAYLOAD ttl N" per datagram
                                     until "end" arrives or time runs out
  raw IFNAME SRC GROUP TTL PAYLOAD[,PAYLOAD...] [ra]
                                     hand-made datagrams on IFNAME (scapy), one
                                     per payload and back to back, with a
                                     router-alert option when asked
  ask BOARD COMMAND                  a command to the board daemon's port 7777
  ipip SECONDS                       prints the first IPv4-in-IPv4 packet seen:
                                     "ipip OUTER_SRC > OUTER_DST inner SRC > DST
                                     ttl N"
"""
import socket
import struct
import sys
import time

PORT = 5000
IP_RECVTTL = 12


def send(ifaddr, group, ttl, payloads):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, ttl)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    s.bind((ifaddr, 0))
    for p in payloads:
        s.sendto(p.encode(), (group, PORT))
        time.sleep(0.05)


def listen(ifaddr, group, seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(ifaddr))
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    s.settimeout(0.5)
    print("listening", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            data, anc, _, _ = s.recvmsg(2048, 64)
        except socket.timeout:
            continue
        ttl = -1
        for level, kind, value in anc:
            if level == socket.IPPROTO_IP and kind == 2:  # IP_TTL
                ttl = struct.unpack("i", value[:4])[0]
        print("got %s ttl %d" % (data.decode(errors="replace"), ttl), flush=True)
        if data == b"end":
            break


def raw(ifname, src, group, ttl, payload, ra):
    from scapy.all import IP, UDP, Ether, IPOption_Router_Alert, sendp
    opts = [IPOption_Router_Alert()] if ra else []
    g = [int(x) for x in group.split(".")]
    dst_mac = "01:00:5e:%02x:%02x:%02x" % (g[1] & 0x7f, g[2], g[3])
    frames = [Ether(dst=dst_mac) / IP(src=src, dst=group, ttl=ttl, options=opts) / UDP(sport=4000, dport=PORT) / p
              for p in payload.split(",")]
    sendp(frames, iface=ifname, verbose=False)


def ask(board, command):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(5):
        s.sendto(command.encode(), (board, 7777))
        try:
            print(s.recv(100).decode(), flush=True)
            return
        except socket.timeout:
            continue
    print("no answer", flush=True)
    sys.exit(1)


def ipip(seconds):
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, 4)
    s.settimeout(0.5)
    print("listening", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            data = s.recv(2048)
        except socket.timeout:
            continue
        outer, inner = data[:20], data[20:40]
        print("ipip %s > %s inner %s > %s ttl %d" % (
            socket.inet_ntoa(outer[12:16]), socket.inet_ntoa(outer[16:20]),
            socket.inet_ntoa(inner[12:16]), socket.inet_ntoa(inner[16:20]), inner[8]), flush=True)
        return


cmd = sys.argv[1]
if cmd == "send":
    send(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
elif cmd == "listen":
    listen(sys.argv[2], sys.argv[3], float(sys.argv[4]))
elif cmd == "raw":
    raw(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6], len(sys.argv) > 7)
elif cmd == "ipip":
    ipip(float(sys.argv[2]))
elif cmd == "ask":
    ask(sys.argv[2], sys.argv[3])
