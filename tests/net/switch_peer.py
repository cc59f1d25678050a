"""Runs in a port's namespace: sends COUNT ICMP echo requests in hand-made
802.1Q frames (VLAN VID) from the tap to DST_MAC/DST_IP and counts the echo
replies that come back tagged with the same VLAN. Prints "sent N tagged
replies M untagged K" and exits 0 when every request was answered tagged."""
import socket
import struct
import sys
import time

ifname, vid, src_ip, dst_ip, dst_mac, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], \
    bytes.fromhex(sys.argv[5].replace(":", "")), int(sys.argv[6])
ETH_P_ALL = 0x0003


def csum(b):
    if len(b) % 2:
        b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
s.bind((ifname, 0))
s.settimeout(0.2)
SOL_PACKET, PACKET_AUXDATA, TP_STATUS_VLAN_VALID = 263, 8, 0x10
s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
src_mac = s.getsockname()[4]
tagged = untagged = 0
for i in range(count):
    icmp = struct.pack("!BBHHH", 8, 0, 0, 0x5757, i) + b"switch-vlan" * 4
    icmp = icmp[:2] + struct.pack("!H", csum(icmp)) + icmp[4:]
    iph = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), i, 0, 64, 1, 0, socket.inet_aton(src_ip),
                      socket.inet_aton(dst_ip))
    iph = iph[:10] + struct.pack("!H", csum(iph)) + iph[12:]
    frame = dst_mac + src_mac + struct.pack("!HH", 0x8100, vid) + b"\x08\x00" + iph + icmp
    s.send(frame)
    deadline = time.time() + 3
    while time.time() < deadline:
        try:
            data, anc, _, addr = s.recvmsg(65536, 4096)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        # The host's receive path takes the tag off into the auxiliary data.
        vlan = None
        for level, kind, value in anc:
            if level == SOL_PACKET and kind == PACKET_AUXDATA and len(value) >= 20:
                status, _, _, _, _, tci = struct.unpack("=IIIHHH", value[:18])
                if status & TP_STATUS_VLAN_VALID:
                    vlan = tci & 0xfff
        if data[12:14] == b"\x81\x00":
            vlan = struct.unpack("!H", data[14:16])[0] & 0xfff
            data = data[:12] + data[16:]
        if data[12:14] != b"\x08\x00" or data[34] != 0 or data[38:40] != b"\x57\x57":
            continue
        if vlan == vid:
            tagged += 1
            break
        untagged += 1
print("sent %d tagged replies %d untagged %d" % (count, tagged, untagged))
sys.exit(0 if tagged == count else 1)
