"""Runs in a port's namespace: counts, for SECONDS, the frames on the tap
whose source address is SRC_MAC ("recv SRC_MAC SECONDS [ENOUGH]": prints
"listening" once its socket is bound, then "frames N"; with ENOUGH it ends
as soon as that many came); or sends N frames of LEN bytes of the test's own ethertype to DST_MAC
("send N LEN DST_MAC"), or N broadcasts from N different source addresses
("sources N"), printing "sent N"."""
import socket
import sys
import time

ifname, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind((ifname, 0))
if mode == "send":
    n, length, dst = int(sys.argv[3]), int(sys.argv[4]), bytes.fromhex(sys.argv[5].replace(":", ""))
    src = s.getsockname()[4]
    frame = dst + src + b"\x88\xb5" + bytes(length - 14)
    for _ in range(n):
        s.send(frame)
        time.sleep(0.002)
    print("sent %d" % n)
    sys.exit(0)
if mode == "sources":
    n = int(sys.argv[3])
    for i in range(n):
        src = bytes([0x02, 0x00, 0x5e, 0x10, i >> 8, i & 0xff])
        s.send(b"\xff" * 6 + src + b"\x88\xb5" + bytes(46))
        time.sleep(0.002)
    print("sent %d" % n)
    sys.exit(0)
src_mac, seconds = bytes.fromhex(sys.argv[3].replace(":", "")), float(sys.argv[4])
enough = int(sys.argv[5]) if len(sys.argv) > 5 else None
s.settimeout(0.2)
print("listening", flush=True)
count = 0
deadline = time.time() + seconds
while time.time() < deadline and (enough is None or count < enough):
    try:
        data, addr = s.recvfrom(65536)
    except socket.timeout:
        continue
    if addr[2] != socket.PACKET_OUTGOING and data[6:12] == src_mac:
        count += 1
print("frames %d" % count)
