"""Runs inside one of the IPv6 multicast routing test's namespaces.

  send IFNAME GROUP HOPS PAYLOAD...  UDP datagrams to [GROUP]:5000 out of IFNAME
  listen IFNAME GROUP SECONDS        prints "got PAYLOAD hops N" per datagram
                                     until "end" arrives or time runs out
  ask BOARD COMMAND                  a command to the board daemon's port 7777
"""
import socket
import struct
import sys
import time

PORT = 5000
IPV6_RECVHOPLIMIT, IPV6_HOPLIMIT = 51, 52


def send(ifname, group, hops, payloads):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, hops)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, socket.if_nametoindex(ifname))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_LOOP, 0)
    for p in payloads:
        s.sendto(p.encode(), (group, PORT))
        time.sleep(0.05)


def listen(ifname, group, seconds):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::", PORT))
    mreq = socket.inet_pton(socket.AF_INET6, group) + struct.pack("@I", socket.if_nametoindex(ifname))
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, mreq)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1)
    s.settimeout(0.5)
    print("listening", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            data, anc, _, _ = s.recvmsg(2048, 64)
        except socket.timeout:
            continue
        hops = -1
        for level, kind, value in anc:
            if level == socket.IPPROTO_IPV6 and kind == IPV6_HOPLIMIT:
                hops = struct.unpack("i", value[:4])[0]
        print("got %s hops %d" % (data.decode(errors="replace"), hops), flush=True)
        if data == b"end":
            break


def ask(board, command):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(10):
        s.sendto(command.encode(), (board, 7777))
        try:
            print(s.recv(100).decode(), flush=True)
            return
        except socket.timeout:
            continue
    print("no answer", flush=True)
    sys.exit(1)


cmd = sys.argv[1]
if cmd == "send":
    send(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:])
elif cmd == "listen":
    listen(sys.argv[2], sys.argv[3], float(sys.argv[4]))
elif cmd == "ask":
    ask(sys.argv[2], sys.argv[3])
