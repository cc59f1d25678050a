"""Runs inside the test's network namespace as the board's tagged peer on a
TAP device: for each VLAN it sends a tagged ARP request and a tagged ICMP
echo request and reads the board's answers. This host's kernel has no VLAN
devices and moves a received tag into the packet's metadata, which
PACKET_AUXDATA gives back. Prints one line per check and exits 0 when all
hold.

Arguments: the TAP device's name."""
import socket
import struct
import sys
import time

ifname = sys.argv[1]
PEER = bytes.fromhex("0200000000aa")
BOARD_MAC = bytes.fromhex("020000000010")
BCAST = b"\xff" * 6
SOL_PACKET, PACKET_AUXDATA = 263, 8
TP_STATUS_VLAN_VALID, TP_STATUS_VLAN_TPID_VALID = 0x10, 0x40

s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.bind((ifname, 0))
s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
s.settimeout(0.2)


def ip4(a):
    return socket.inet_aton(a)


def csum(b):
    if len(b) % 2:
        b += b"\0"
    t = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while t >> 16:
        t = (t & 0xffff) + (t >> 16)
    return (~t) & 0xffff


def tagged(dst, tpid, vid, etype, payload, pcp=0):
    return dst + PEER + struct.pack("!HHH", tpid, (pcp << 13) | vid, etype) + payload


def arp(op, sha, sip, tha, tip):
    return struct.pack("!HHBBH", 1, 0x0800, 6, 4, op) + sha + ip4(sip) + tha + ip4(tip)


def echo_request(src, dst, ident, seq, data):
    icmp = struct.pack("!BBHHH", 8, 0, 0, ident, seq) + data
    icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), seq, 0, 64, 1, 0, ip4(src), ip4(dst))
    hdr = hdr[:10] + struct.pack("!H", csum(hdr)) + hdr[12:]
    return hdr + icmp


def receive(deadline):
    """(frame without its tag, tpid, tci) or None at the deadline."""
    while time.time() < deadline:
        try:
            data, anc, _, _ = s.recvmsg(65536, socket.CMSG_SPACE(20))
        except socket.timeout:
            continue
        tpid = tci = None
        for level, kind, val in anc:
            if level == SOL_PACKET and kind == PACKET_AUXDATA:
                status, _, _, _, _, vtci, vtpid = struct.unpack("IIIHHHH", val[:20])
                if status & TP_STATUS_VLAN_VALID:
                    tci = vtci
                    tpid = vtpid if status & TP_STATUS_VLAN_TPID_VALID else 0x8100
        if data[6:12] == PEER:
            continue  # our own frame
        if tci is None and data[12:14] in (b"\x81\x00", b"\x88\xa8"):
            tpid, tci = struct.unpack("!HH", data[12:16])
            data = data[:12] + data[16:]
        return data, tpid, tci
    return None


ok = True


def check(cond, text):
    global ok
    print(("ok " if cond else "FAIL ") + text, flush=True)
    ok = ok and bool(cond)


def talk(tpid, vid, board_ip, peer_ip, want_pcp, want_mac):
    mac = None
    # The board's link may still be coming up: ask again a few times.
    for attempt in range(5):
        if mac is not None:
            break
        s.send(tagged(BCAST, tpid, vid, 0x0806, arp(1, PEER, peer_ip, b"\0" * 6, board_ip)))
        r = receive(time.time() + 2)
        if r is None:
            continue
        data, t, tci = r
        if data[12:14] == b"\x08\x06" and data[20:22] == b"\x00\x02" and data[28:32] == ip4(board_ip):
            check(t == tpid and tci is not None and tci & 0xfff == vid,
                  "vlan %d: ARP reply tagged %s/%s" % (vid, hex(t or 0), tci))
            mac = data[22:28]
    check(mac == want_mac, "vlan %d: %s answers from %s" % (vid, board_ip, mac.hex() if mac else None))
    if not mac:
        return
    replies = 0
    for seq in range(1, 4):
        payload = bytes(range(56))
        s.send(tagged(mac, tpid, vid, 0x0800, echo_request(peer_ip, board_ip, 0x77, seq, payload)))
        deadline = time.time() + 5
        while True:
            r = receive(deadline)
            if r is None:
                break
            data, t, tci = r
            if data[12:14] == b"\x08\x06" and data[20:22] == b"\x00\x01" and data[38:42] == ip4(peer_ip):
                # The board asks for us: answer on the same VLAN.
                s.send(tagged(data[6:12], tpid, vid, 0x0806, arp(2, PEER, peer_ip, data[6:12], board_ip)))
                continue
            if data[12:14] == b"\x08\x00" and data[23] == 1 and data[34] == 0 and data[26:30] == ip4(board_ip):
                check(t == tpid and tci & 0xfff == vid and tci >> 13 == want_pcp and data[42:] == payload,
                      "vlan %d: echo reply %d tagged %s vid %d p %d, data intact" %
                      (vid, seq, hex(t or 0), tci & 0xfff, tci >> 13))
                replies += 1
                break
    check(replies == 3, "vlan %d: 3 of 3 echo replies" % vid)


talk(0x8100, 5, "10.231.5.1", "10.231.5.2", 3, BOARD_MAC)
talk(0x8100, 8, "10.231.8.1", "10.231.8.2", 0, bytes.fromhex("020000000808"))
talk(0x88a8, 7, "10.231.7.1", "10.231.7.2", 0, BOARD_MAC)

# VLAN 6 has no device on the board: nothing answers.
s.send(tagged(BCAST, 0x8100, 6, 0x0806, arp(1, PEER, "10.231.5.2", b"\0" * 6, "10.231.5.1")))
s.send(tagged(BOARD_MAC, 0x8100, 6, 0x0800, echo_request("10.231.5.2", "10.231.5.1", 0x78, 1, b"x" * 20)))
deadline = time.time() + 2
answered = False
while True:
    r = receive(deadline)
    if r is None:
        break
    if r[2] is not None and r[2] & 0xfff == 6:
        answered = True
check(not answered, "vlan 6: nothing answers")
sys.exit(0 if ok else 1)
