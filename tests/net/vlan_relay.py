"""Runs inside the test's network namespace and plays a host VLAN device,
which this host's kernel lacks. It makes a TAP device of its own (the
namespace's side of VLAN 5, whose address the test sets): the frames the
host's stack sends there, already segmented and checksummed, go to the
board's TAP device with an 802.1Q tag added after the two addresses; frames
from the board's TAP whose tag (given back by PACKET_AUXDATA) has the VID
go to the host's stack untagged. Everything else is dropped. Runs until
killed.

Arguments: the name of the TAP device to make, the board's TAP device, the VID."""
import errno
import fcntl
import os
import select
import socket
import struct
import sys

mine, tap, vid = sys.argv[1], sys.argv[2], int(sys.argv[3])
SOL_PACKET, PACKET_AUXDATA = 263, 8
TP_STATUS_VLAN_VALID = 0x10
TUNSETIFF, IFF_TAP, IFF_NO_PI = 0x400454CA, 0x0002, 0x1000

fd = os.open("/dev/net/tun", os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH14x", mine.encode(), IFF_TAP | IFF_NO_PI))
b = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
b.bind((tap, 0))
b.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
tag = struct.pack("!HH", 0x8100, vid)


def put(write, data):
    # A device that is down (ours until the test sets it up, EIO) or out of
    # buffers drops the frame, as a real device would; the relay lives on.
    try:
        write(data)
    except OSError as e:
        if e.errno not in (errno.EIO, errno.ENETDOWN, errno.ENOBUFS, errno.EAGAIN):
            raise


print("relay: up", flush=True)
while True:
    ready, _, _ = select.select([fd, b], [], [])
    if fd in ready:
        data = os.read(fd, 65536)
        put(b.send, data[:12] + tag + data[12:])
    if b in ready:
        data, anc, _, addr = b.recvmsg(65536, socket.CMSG_SPACE(20))
        if addr[2] == socket.PACKET_OUTGOING:
            continue  # our own writes
        for level, kind, val in anc:
            if level == SOL_PACKET and kind == PACKET_AUXDATA:
                status, _, _, _, _, tci, _ = struct.unpack("IIIHHHH", val[:20])
                if status & TP_STATUS_VLAN_VALID and tci & 0xfff == vid:
                    put(lambda d: os.write(fd, d), data)
