"""Runs inside the multicast test's namespace (host A, 10.231.1.2 and
10.231.1.4 on the TAP device):
  ctl BOARD CMD...          one command to the board's control port 5001;
                            prints the answer (retries while ARP settles)
  send SRC GROUP PORT N     N UDP datagrams from SRC to GROUP:PORT, TTL 1
  capture IFNAME SECONDS    every IGMPv3 report seen on IFNAME, one JSON
                            line each: {"t": time, "records": [[type,
                            group, [sources]], ...]}, after a line
                            "ready" once it listens
Times are the host's clock, so the test can order reports against the
commands it sent."""
import json
import socket
import struct
import sys
import time


def ctl(board, cmd):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(2)
    for _ in range(10):
        s.sendto(cmd.encode(), (board, 5001))
        try:
            data, _ = s.recvfrom(8192)
            print(data.decode(errors="replace"))
            return 0
        except socket.timeout:
            continue
    print("(no answer)")
    return 1


def send(src, group, port, n):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((src, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    for i in range(n):
        s.sendto(b"datagram %d from %s" % (i, src.encode()), (group, port))
        time.sleep(0.02)
    return 0


def records(igmp):
    ngrec = struct.unpack("!H", igmp[6:8])[0]
    out, off = [], 8
    for _ in range(ngrec):
        if off + 8 > len(igmp):
            break
        rtype, aux, nsrc = struct.unpack("!BBH", igmp[off:off + 4])
        group = socket.inet_ntoa(igmp[off + 4:off + 8])
        srcs = [socket.inet_ntoa(igmp[off + 8 + 4 * i:off + 12 + 4 * i]) for i in range(nsrc)]
        out.append([rtype, group, srcs])
        off += 8 + 4 * nsrc + 4 * aux
    return out


def capture(ifname, seconds):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    s.bind((ifname, 0))
    s.settimeout(0.2)
    print("ready", flush=True)
    end = time.time() + seconds
    while time.time() < end:
        try:
            frame = s.recv(65536)
        except socket.timeout:
            continue
        ip = frame[14:]
        if len(ip) < 20 or ip[9] != 2:
            continue
        ihl = (ip[0] & 15) * 4
        igmp = ip[ihl:]
        if igmp and igmp[0] == 0x22:
            print(json.dumps({"t": time.time(), "src": socket.inet_ntoa(ip[12:16]), "records": records(igmp)}),
                  flush=True)
    return 0


if __name__ == "__main__":
    what = sys.argv[1]
    if what == "ctl":
        sys.exit(ctl(sys.argv[2], " ".join(sys.argv[3:])))
    if what == "send":
        sys.exit(send(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])))
    if what == "capture":
        sys.exit(capture(sys.argv[2], float(sys.argv[3])))
    sys.exit(2)
