"""Runs inside the test's network namespace: sends frames of the bounced
ethertype to the board through a TAP device and counts the ones that come
back with their addresses swapped. Prints "sent N bounced M" and exits 0
when every frame came back intact."""
import socket
import sys
import time

ifname, count, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
BOARD = bytes.fromhex("020000000010")
PEER = bytes.fromhex("0200000000aa")
ETH_P_ALL = 0x0003

s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
s.bind((ifname, 0))
s.settimeout(0.2)
frames = []
for i in range(count):
    payload = bytes((i + k) & 0xff for k in range(46 + (i * 37) % 1400))
    frames.append(BOARD + PEER + b"\x88\xb5" + payload)
want = {PEER + BOARD + f[12:] for f in frames}
got = set()
for f in frames:
    s.send(f)
    time.sleep(0.002)
deadline = time.time() + timeout
while time.time() < deadline and len(got) < count:
    try:
        data = s.recv(65536)
    except socket.timeout:
        continue
    if data[12:14] == b"\x88\xb5" and data[:6] == PEER:
        got.add(bytes(data))
print("sent %d bounced %d intact %d" % (count, len(got), len(got & want)))
sys.exit(0 if got == want else 1)
