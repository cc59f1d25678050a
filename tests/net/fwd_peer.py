"""Runs in one of the forwarding test's namespaces, on its tap.

  send IFNAME DST_MAC SRC_IP DST_IP SIZE N BURST GAP_MS
        N IPv4/UDP frames of SIZE bytes (before the check sequence) from
        SRC_IP port 4000+SIZE%1000 to DST_IP port 9 for DST_MAC, in bursts
        of BURST frames GAP_MS apart; each frame's payload carries its
        number. Prints "sent N".
  flood IFNAME DST_MAC SRC_IP DST_IP SIZE N RATE
        the same frames, N of them, as fast as the host takes them or at
        RATE frames a second (0: unpaced), straight to the tap's driver
        (no queueing discipline, so the tap's own queue is the host's only
        one); a frame the driver had no room for is an ENOBUFS here. Prints
        "sent N taken T refused R".
  hold
        holds port 9 (nothing read: what arrives draws no port
        unreachable) until its input closes. Prints "holding".
  ask BOARD COMMAND
        one command to the board's port 7777, sent once (a resend would
        upset the counts the test compares); prints the answer.
  watch IFNAME SRC_IP
        until this namespace sends a closing frame (type 88b9) out of
        IFNAME: counts the frames arriving from SRC_IP by size (TTL 63,
        the right lengths and payload, each number once), the ARP frames
        both ways, this side's own frames for port 9 and anything else. A
        UDP socket holds port 9, so what arrives draws no port unreachable.
        Prints "watching", then, as they come, "seen TIME DIR KIND TEXT"
        for every frame outside the two streams (DIR o: sent, i: arrived;
        KIND arp, ctl for the control port's datagrams, TEXT their payload,
        or other; TIME the host kernel's time stamp), and at the end one
        "frames SIZE N" line per size, "sent_out N", "duplicates N",
        "damaged N", "arp_in N", "arp_out N", "other_in N", "other_out N",
        and "span DIR FIRST LAST" for each stream seen (the time stamps of
        its first and last frame), and "host_drops N": the frames the host
        itself lost (the socket's own drop count and the tap's rx_dropped).
        Each time the socket has stood empty for 0.1 s it prints "idle
        TIME DROPS": every frame up to TIME is printed, and the host has
        lost DROPS so far. VESKA_WATCH_RCVBUF sets
        the socket's buffer (8 MiB by default): a small one makes the host
        drop frames, as a loaded host does.
"""
import errno
import os
import socket
import struct
import sys
import time

from netlib.clock import SO_TIMESTAMPNS, kernel_time
from netlib.loss import device_drops, socket_drops

PORT = 9
# The board's control port.
CONTROL = struct.pack("!H", 7777)


def checksum(h):
    s = sum(struct.unpack("!%dH" % (len(h) // 2), h))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def payload(size, i):
    body = struct.pack("!I", i) + bytes((i + k) & 0xff for k in range(size - 14 - 28 - 4))
    return body


def frame(dst_mac, src_mac, src, dst, size, i):
    total = size - 14
    udp = struct.pack("!HHHH", 4000 + size % 1000, PORT, total - 20, 0)
    h = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total, i & 0xffff, 0x4000, 64, 17, 0, src, dst)
    h = h[:10] + struct.pack("!H", checksum(h)) + h[12:]
    return dst_mac + src_mac + b"\x08\x00" + h + udp + payload(size, i)


def send(ifname, dst_mac, src_ip, dst_ip, size, n, burst, gap_ms):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((ifname, 0))
    src_mac = s.getsockname()[4]
    dst_mac = bytes.fromhex(dst_mac.replace(":", ""))
    src, dst = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    frames = [frame(dst_mac, src_mac, src, dst, size, i) for i in range(n)]
    start = time.monotonic()
    for k in range(0, n, burst):
        for f in frames[k:k + burst]:
            s.send(f)
        # Paced against the start, so the average rate holds however long
        # a burst took to hand over.
        wait = start + (k // burst + 1) * gap_ms / 1000.0 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
    print("sent %d" % n, flush=True)


SOL_PACKET, PACKET_QDISC_BYPASS = 263, 20


def flood(ifname, dst_mac, src_ip, dst_ip, size, n, rate):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.setsockopt(SOL_PACKET, PACKET_QDISC_BYPASS, 1)
    s.bind((ifname, 0))
    src_mac = s.getsockname()[4]
    dst_mac = bytes.fromhex(dst_mac.replace(":", ""))
    src, dst = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    frames = [frame(dst_mac, src_mac, src, dst, size, i) for i in range(n)]
    taken = refused = 0
    start = time.monotonic()
    for i, f in enumerate(frames):
        try:
            s.send(f)
            taken += 1
        except OSError as e:
            if e.errno != errno.ENOBUFS:
                raise
            refused += 1
        # Paced against the start, every 64 frames.
        if rate and i % 64 == 63:
            wait = start + (i + 1) / rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)
    print("sent %d taken %d refused %d" % (n, taken, refused), flush=True)


def hold():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", PORT))
    print("holding", flush=True)
    sys.stdin.read()


def watch(ifname, src_ip):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", PORT))
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, int(os.environ.get("VESKA_WATCH_RCVBUF", 8 << 20)))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    s.bind((ifname, 0))
    socket_drops(s)
    tap_dropped, dropped = device_drops(ifname), 0
    s.settimeout(0.1)
    src = socket.inet_aton(src_ip)
    seen = {}
    counts = {"sent_out": 0, "duplicates": 0, "damaged": 0, "arp_in": 0, "arp_out": 0, "other_in": 0, "other_out": 0}
    spans = {}
    print("watching", flush=True)

    def note(when, out, kind, text="-"):
        print("seen %.9f %s %s %s" % (when, "o" if out else "i", kind, text), flush=True)

    while True:
        try:
            data, anc, _, addr = s.recvmsg(4096, 64)
        except socket.timeout:
            # Nothing waits on the socket: every frame up to now is printed.
            dropped += socket_drops(s)
            print("idle %.9f %d" % (time.time(), dropped + device_drops(ifname) - tap_dropped), flush=True)
            continue
        # The kernel's time of the frame, not this reader's: under load the
        # reader may come to it late.
        when = kernel_time(anc) or time.time()
        out = addr[2] == socket.PACKET_OUTGOING
        etype = data[12:14]
        # The test's closing frame, sent from this namespace: all that came
        # before it is counted.
        if out and etype == b"\x88\xb9":
            break
        if etype == b"\x08\x06":
            counts["arp_out" if out else "arp_in"] += 1
            note(when, out, "arp")
            continue
        if out and etype == b"\x08\x00" and data[23] == 17 and data[36:38] == struct.pack("!H", PORT):
            counts["sent_out"] += 1
            first, _ = spans.get("o", (when, when))
            spans["o"] = (first, when)
            continue
        if out or etype != b"\x08\x00" or data[26:30] != src or data[23] != 17:
            counts["other_out" if out else "other_in"] += 1
            udp = etype == b"\x08\x00" and data[23] == 17
            ctl = udp and CONTROL in (data[34:36], data[36:38])
            text = data[42:102].decode("latin-1").split("\n")[0].replace(" ", "_") if ctl else "-"
            note(when, out, "ctl" if ctl else "other", text or "-")
            continue
        first, _ = spans.get("i", (when, when))
        spans["i"] = (first, when)
        size = len(data)
        i = struct.unpack("!I", data[42:46])[0] if size >= 46 else -1
        total = struct.unpack("!H", data[16:18])[0]
        if (size < 60 or total != size - 14 or data[22] != 63 or checksum(data[14:34]) != 0
                or data[46:] != payload(size, i)[4:]):
            counts["damaged"] += 1
            continue
        got = seen.setdefault(size, set())
        if i in got:
            counts["duplicates"] += 1
        got.add(i)
    for size in sorted(seen):
        print("frames %d %d" % (size, len(seen[size])))
    for k, v in counts.items():
        print("%s %d" % (k, v))
    for d, (first, last) in sorted(spans.items()):
        print("span %s %.9f %.9f" % (d, first, last))
    print("host_drops %d" % (dropped + socket_drops(s) + device_drops(ifname) - tap_dropped))


def ask(board, command):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    s.sendto(command.encode(), (board, 7777))
    try:
        data, _ = s.recvfrom(4096)
    except socket.timeout:
        sys.exit("no answer to " + command)
    sys.stdout.write(data.decode())


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "ask":
        ask(sys.argv[2], " ".join(sys.argv[3:]))
    elif cmd == "send":
        a = sys.argv[2:]
        send(a[0], a[1], a[2], a[3], int(a[4]), int(a[5]), int(a[6]), float(a[7]))
    elif cmd == "flood":
        a = sys.argv[2:]
        flood(a[0], a[1], a[2], a[3], int(a[4]), int(a[5]), float(a[6]))
    elif cmd == "hold":
        hold()
    elif cmd == "watch":
        watch(sys.argv[2], sys.argv[3])
