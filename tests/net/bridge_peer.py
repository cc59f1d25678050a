"""Runs inside one of the bridge wire tests' namespaces.

  ask BOARD COMMAND              a command to the board's port 7777; prints the answer
  frames IFNAME SRC DST,TYPE,TAG ...
                                 one scapy frame per item from SRC: Ethernet
                                 type TYPE (hex) and the payload TAG, padded
                                 to 60 bytes
  sniff IFNAME SECONDS           prints "seen TAG" for each frame whose payload
                                 starts with "tag:" (the frames above), until
                                 "tag:end" or the time runs out, or the
                                 namespace sends a closing frame (type 88b9)
  bpdu IFNAME SRC HEX            an 802.3 frame to 01:80:c2:00:00:00 with the
                                 given LLC payload bytes
"""
import socket
import sys
import time


def ask(board, command):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(10)
    for _ in range(3):
        s.sendto(command.encode(), (board, 7777))
        try:
            data, _ = s.recvfrom(256)
            print(data.decode())
            return
        except socket.timeout:
            continue
    sys.exit("no answer to " + command)


def frames(ifname, src, items):
    from scapy.all import Ether, Raw, sendp
    out = []
    for item in items:
        dst, etype, tag = item.split(",")
        f = Ether(dst=dst, src=src, type=int(etype, 16)) / Raw(("tag:" + tag).encode())
        out.append(bytes(f).ljust(60, b"\0"))
    for f in out:
        sendp(f, iface=ifname, verbose=False)
        time.sleep(0.05)


def sniff(ifname, seconds):
    # A packet socket of its own: frames the namespace sends itself are
    # left out, so only what arrives counts.
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
    s.bind((ifname, 0))
    s.settimeout(0.5)
    print("sniffing", flush=True)
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            data, addr = s.recvfrom(2048)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING:
            # The namespace's own closing frame: what arrived before it is in.
            if data[12:14] == b"\x88\xb9":
                break
            continue
        data = data[14:]
        if not data.startswith(b"tag:"):
            continue
        tag = data[4:].split(b"\0")[0].decode(errors="replace")
        print("seen", tag, flush=True)
        if tag == "end":
            break


def bpdu(ifname, src, hexbytes):
    from scapy.all import Dot3, Raw, sendp
    payload = bytes.fromhex(hexbytes)
    sendp(Dot3(dst="01:80:c2:00:00:00", src=src, len=len(payload)) / Raw(payload), iface=ifname, verbose=False)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "ask":
        ask(sys.argv[2], " ".join(sys.argv[3:]))
    elif cmd == "frames":
        frames(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif cmd == "sniff":
        sniff(sys.argv[2], float(sys.argv[3]))
    elif cmd == "bpdu":
        bpdu(sys.argv[2], sys.argv[3], sys.argv[4])
