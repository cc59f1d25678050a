"""A user-space ESP end for the host side of the IPsec tests, run inside the
test's namespace (the host kernel has the IPsec framework but no ESP).

A TUN device carries the namespace's routes towards the board: what the
host's own tools send there is encrypted with scapy's SecurityAssociation
and written to the tap as Ethernet frames for the board; the board's ESP
read from the tap (a packet socket) is decrypted and written to the TUN,
where the host's kernel takes it as received. An nftables rule keeps the
host's kernel from answering the ESP itself.

Options (all keys hex):
  --tap IF --tun IF --board-mac MAC --local A --remote B
  --out-spi N --in-spi N --enc-key K --auth-key K [--in-auth-key K]
  [--mode transport|tunnel --tunnel-src A --tunnel-dst B]
  [--encap PORT [--encap-marker]]  (ESP in UDP, both ports PORT; the marker:
                   8 zero bytes before ESP, the older encapsulation)
  [--nest-spi N --nest-key K]  (a second, inner transport SA both ways)
  --log FILE
The log gets "ready", then "out spi 0x... seq N" and "in spi 0x... seq N" for
every packet, and "in-drop REASON". Commands on stdin, one a line:
  resend K           sends logged outgoing frame K again, as it was;
  resend-seq K S     sends frame K again with sequence number S (ICV kept);
  auth-key K         uses another authentication key for what follows;
  spi N              sends with another SPI from now on;
  quit."""
import argparse
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys
import threading

from scapy.layers.inet import IP, UDP
from scapy.layers.ipsec import ESP, SecurityAssociation
from scapy.layers.l2 import Ether

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
ETH_P_ALL, ETH_P_IP = 0x0003, 0x0800


def parse():
    p = argparse.ArgumentParser()
    for name in ("tap", "tun", "board-mac", "local", "remote", "enc-key", "auth-key", "log"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--out-spi", type=lambda v: int(v, 0), required=True)
    p.add_argument("--in-spi", type=lambda v: int(v, 0), required=True)
    p.add_argument("--in-auth-key")
    p.add_argument("--mode", default="transport")
    p.add_argument("--tunnel-src")
    p.add_argument("--tunnel-dst")
    p.add_argument("--encap", type=int)
    p.add_argument("--encap-marker", action="store_true")
    p.add_argument("--nest-spi", type=lambda v: int(v, 0))
    p.add_argument("--nest-key")
    return p.parse_args()


class Peer:
    def __init__(self, a):
        self.a = a
        self.log_file = open(a.log, "a", buffering=1)
        self.lock = threading.Lock()
        self.sent = []  # outgoing Ethernet frames, by log index
        tunnel = None
        if a.mode == "tunnel":
            tunnel = IP(src=a.tunnel_src, dst=a.tunnel_dst)
        self.tunnel = tunnel
        self.enc_key = bytes.fromhex(a.enc_key)
        self.out_auth = bytes.fromhex(a.auth_key)
        self.out = self.sa(a.out_spi, self.out_auth)
        self.inb = self.sa(a.in_spi, bytes.fromhex(a.in_auth_key or a.auth_key))
        self.nest_out = self.nest_in = None
        if a.nest_spi:
            k = bytes.fromhex(a.nest_key)
            self.nest_out = SecurityAssociation(ESP, spi=a.nest_spi, crypt_algo="AES-CBC", crypt_key=k[:16],
                                                auth_algo="HMAC-SHA1-96", auth_key=k[16:])
            self.nest_in = SecurityAssociation(ESP, spi=a.nest_spi + 1, crypt_algo="AES-CBC", crypt_key=k[:16],
                                               auth_algo="HMAC-SHA1-96", auth_key=k[16:])
        self.seq = 1
        self.nest_seq = 1
        self.board_mac = bytes.fromhex(a.board_mac.replace(":", ""))
        self.raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.raw.bind((a.tap, 0))
        self.my_mac = self.raw.getsockname()[4]
        self.tun = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.tun, TUNSETIFF, struct.pack("16sH", a.tun.encode(), IFF_TUN | IFF_NO_PI))

    def sa(self, spi, auth_key):
        return SecurityAssociation(ESP, spi=spi, crypt_algo="AES-CBC", crypt_key=self.enc_key,
                                   auth_algo="HMAC-SHA1-96", auth_key=auth_key, tunnel_header=self.tunnel)

    def log(self, line):
        with self.lock:
            self.log_file.write(line + "\n")

    def encapsulate(self, ip):
        if self.nest_out:
            ip = self.nest_out.encrypt(ip, seq_num=self.nest_seq)
            self.nest_seq += 1
        seq = self.seq
        self.seq += 1
        esp = self.out.encrypt(ip, seq_num=seq)
        if self.a.encap:
            # ESP in UDP: the UDP header goes between the IP header and ESP.
            inner = bytes(esp[ESP])
            if self.a.encap_marker:
                inner = bytes(8) + inner
            esp = IP(src=esp[IP].src, dst=esp[IP].dst, ttl=64) / UDP(sport=self.a.encap, dport=self.a.encap,
                                                                         chksum=0) / inner
            esp = IP(bytes(esp))
        return seq, bytes(Ether(dst=self.board_mac, src=self.my_mac, type=ETH_P_IP) / esp)

    def send(self, frame):
        self.raw.send(frame)

    def from_tun(self, data):
        try:
            ip = IP(data)
        except Exception:
            return
        tag = ""
        if b"xfrm " in data:
            tag = " control"
        seq, frame = self.encapsulate(ip)
        with self.lock:
            idx = len(self.sent)
            self.sent.append(frame)
        self.log("out %d spi 0x%08x seq %d%s" % (idx, self.a.out_spi, seq, tag))
        self.send(frame)

    def from_tap(self, frame):
        if len(frame) < 34 or frame[12:14] != b"\x08\x00" or frame[:6] != self.my_mac:
            return
        ip = IP(frame[14:])
        if self.a.encap:
            if ip.proto != 17 or not ip.haslayer(UDP) or ip[UDP].dport != self.a.encap:
                return
            payload = bytes(ip[UDP].payload)
            if self.a.encap_marker:
                if len(payload) < 16 or payload[:8] != bytes(8):
                    return
                payload = payload[8:]
            if len(payload) < 8 or payload[:4] == b"\x00\x00\x00\x00":
                return
            ip = IP(src=ip.src, dst=ip.dst, proto=50) / ESP(payload)
            ip = IP(bytes(ip))
        elif ip.proto != 50:
            return
        spi, seq = struct.unpack("!II", bytes(ip[ESP])[:8])
        if spi != self.a.in_spi:
            self.log("in-drop spi 0x%08x" % spi)
            return
        try:
            plain = self.inb.decrypt(ip)
            if self.nest_in is not None and plain.proto == 50:
                plain = self.nest_in.decrypt(plain)
        except Exception as e:
            self.log("in-drop %s" % type(e).__name__)
            return
        self.log("in spi 0x%08x seq %d" % (spi, seq))
        os.write(self.tun, bytes(plain))

    def command(self, line):
        words = line.split()
        if not words:
            return True
        if words[0] == "quit":
            return False
        if words[0] == "resend":
            with self.lock:
                frame = self.sent[int(words[1])]
            self.send(frame)
            self.log("resent %s" % words[1])
        elif words[0] == "resend-seq":
            with self.lock:
                frame = bytearray(self.sent[int(words[1])])
            off = 14 + (frame[14] & 0x0F) * 4 + (8 if self.a.encap else 0) + (8 if self.a.encap_marker else 0)
            frame[off + 4:off + 8] = struct.pack("!I", int(words[2]))
            self.send(bytes(frame))
            self.log("resent %s seq %s" % (words[1], words[2]))
        elif words[0] == "spi":
            self.a.out_spi = int(words[1], 0)
            self.out = self.sa(self.a.out_spi, self.out_auth)
            self.log("spi changed")
        elif words[0] == "auth-key":
            self.out_auth = bytes.fromhex(words[1])
            self.out = self.sa(self.a.out_spi, self.out_auth)
            self.log("auth-key changed")
        return True

    def run(self):
        self.log("ready")
        stdin = sys.stdin.fileno()
        fds = [self.tun, self.raw.fileno(), stdin]
        buf = b""
        while True:
            r, _, _ = select.select(fds, [], [], 1.0)
            if self.tun in r:
                self.from_tun(os.read(self.tun, 65536))
            if self.raw.fileno() in r:
                frame, addr = self.raw.recvfrom(65536)
                if addr[2] != socket.PACKET_OUTGOING:
                    self.from_tap(frame)
            if stdin in r:
                chunk = os.read(stdin, 4096)
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if not self.command(line.decode()):
                        return


def main():
    a = parse()
    peer = Peer(a)
    # Room for the ESP overhead within the tap's 1500 bytes.
    subprocess.run(["ip", "link", "set", a.tun, "mtu", "1400", "up"], check=True)
    peer.run()


if __name__ == "__main__":
    main()
