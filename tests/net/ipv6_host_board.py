"""The board and namespaces of the IPv6 host tests.

Each namespace is the test's own, with IPv6 on, one TAP device of a fixed
MAC (accept_dad 0 and accept_ra 0 unless asked) and its addresses without
DAD. Sockets are made inside a namespace by switching this thread into it
for the socket call only (setns), so the test talks to the board with
Python's own sockets; the host's tools run under "ip netns exec". The board
is the PB42 with the IPv6 host archive as /init (see
tests/user/progs/ipv6_host.cpp): echo services and a UDP control port."""
import ctypes
import os
import shutil
import socket
import struct
import subprocess
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import ELF, EMU

ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "ipv6-host.cpio")
BOARD_MAC0 = "02:00:00:00:00:10"
BOARD_LL0 = "fe80::ff:fe00:10"
CONTROL_PORT, UDP_ECHO_PORT, TCP_ECHO_PORT, TCP_SINK_PORT = 5000, 7777, 7, 9
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(ns, *args, timeout=120):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, timeout=timeout)


def why_not(*tools):
    for tool in ("ip",) + tools:
        if not shutil.which(tool):
            return "no " + tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    probe = "veska-v6probe-%d" % os.getpid()
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    return None


def ns_socket(ns, family, kind, proto=0):
    """A socket of namespace ns, made by this thread from inside it."""
    here = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if _libc.setns(there, CLONE_NEWNET):
            raise OSError(ctypes.get_errno(), "setns " + ns)
        try:
            return socket.socket(family, kind, proto)
        finally:
            if _libc.setns(here, CLONE_NEWNET):
                raise OSError(ctypes.get_errno(), "setns back")
    finally:
        os.close(here)
        os.close(there)


def stream(n, start=0):
    """The board's fixed pseudo-random stream, bytes start .. start + n."""
    return bytes((((i * 2654435761) & 0xffffffff) >> 13) & 0xff for i in range(start, start + n))


class Namespace:
    def __init__(self, name, tap, mac, addr, dad=False):
        self.name, self.tap, self.mac = name, tap, mac
        ip("netns", "add", name)
        self.sysctl("net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0")
        ip("-n", name, "link", "set", "lo", "up")
        ip("-n", name, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", name, "link", "set", tap, "address", mac)
        self.sysctl("net.ipv6.conf.%s.accept_dad=%d" % (tap, dad), "net.ipv6.conf.%s.accept_ra=0" % tap)
        ip("-n", name, "addr", "add", addr, "dev", tap, "nodad")

    def sysctl(self, *settings):
        for s in settings:
            in_ns(self.name, "sysctl", "-qw", s)

    def up(self):
        ip("-n", self.name, "link", "set", self.tap, "up")

    def index(self):
        r = in_ns(self.name, "cat", "/sys/class/net/%s/ifindex" % self.tap)
        return int(r.stdout)

    def remove(self):
        ip("netns", "del", self.name, check=False)


class Board:
    """The emulator in the first namespace, its taps given as (namespace, tap);
    `extra` are further emulator options (a memory size, say)."""

    def __init__(self, ports, icount=8_000_000_000_000, extra=()):
        cmd = ["ip", "netns", "exec", ports[0][0], EMU, "-nographic", "-no-reboot", "-icount-limit", str(icount),
               "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE, *extra,
               "-append", "machtype=PB42 ethaddr=" + BOARD_MAC0,
               "-device", "phy,bus=mdio0,addr=20,id=0x004dd072"]
        for unit, (_, tap) in enumerate(ports):
            cmd += ["-netdev", "tap,id=t%d,ifname=%s,script=no,downscript=no" % (unit, tap),
                    "-device", "gmac,unit=%d,netdev=t%d" % (unit, unit)]
        self.emu = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                    text=True, encoding="latin-1")
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()
        self.ns = ports[0][0]
        self.peer = None  # (address, scope) the control requests go to

    def _read(self):
        for line in self.emu.stdout:
            self.lines.append(line)

    def console(self):
        return "".join(self.lines)

    def wait_for(self, text, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if text in self.console():
                return True
            if self.emu.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def ask(self, command, timeout=30):
        """One control request, sent once; the answer's text."""
        s = ns_socket(self.ns, socket.AF_INET6, socket.SOCK_DGRAM)
        try:
            s.settimeout(timeout)
            addr, scope = self.peer
            s.sendto(command.encode(), (addr, CONTROL_PORT, 0, scope))
            parts = []
            while True:
                part = s.recv(4096)
                parts.append(part)
                if len(part) < 1024:
                    return b"".join(parts).decode("latin-1")
        finally:
            s.close()

    def stop(self):
        if self.emu.poll() is None:
            try:
                self.ask("quit", timeout=5)
                self.emu.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                pass
        if self.emu.poll() is None:
            self.emu.kill()
            self.emu.wait()


def if_inet6(text):
    """{(address hex, device): (index, plen, scope, flags)} from /proc/net/if_inet6."""
    out = {}
    for line in text.splitlines():
        f = line.split()
        if len(f) == 6:
            out[f[0], f[5]] = (int(f[1], 16), int(f[2], 16), int(f[3], 16), int(f[4], 16))
    return out


def ipv6_route(text):
    """[(dest hex, plen, nexthop hex, metric, flags, device)] from /proc/net/ipv6_route."""
    out = []
    for line in text.splitlines():
        f = line.split()
        if len(f) == 10:
            out.append((f[0], int(f[1], 16), f[4], int(f[5], 16), int(f[8], 16), f[9]))
    return out


def hex6(addr):
    return socket.inet_pton(socket.AF_INET6, addr).hex()


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff


def pseudo(src, dst, proto, length):
    return (socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst) +
            struct.pack("!IxxxB", length, proto))


class Capture:
    """The IPv6 frames a namespace's tap receives from one MAC, in order:
    [(IPv6 packet bytes)]. Opened before the traffic, read after it."""

    def __init__(self, ns, tap, mac):
        self.s = ns_socket(ns, socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
        self.s.bind((tap, 0))
        self.mac = bytes.fromhex(mac.replace(":", ""))

    def packets(self, seconds=1.0):
        out, end = [], time.time() + seconds
        self.s.settimeout(0.1)
        while time.time() < end:
            try:
                data, addr = self.s.recvfrom(65536)
            except socket.timeout:
                continue
            if addr[2] != socket.PACKET_OUTGOING and data[6:12] == self.mac:
                out.append(data[14:])
        return out

    def close(self):
        self.s.close()


def fragment(pkt):
    """(offset, more, identification, length of the packet) of a fragment
    right behind the fixed header, or None."""
    if pkt[6] != 44:
        return None
    off_flags, ident = struct.unpack("!HI", pkt[42:48])
    return (off_flags & ~7, off_flags & 1, ident, len(pkt))


def ip6_header(src, dst, nh, plen, hops=64, version=6, tclass=0):
    return (struct.pack("!IHBB", version << 28 | tclass << 20, plen, nh, hops) +
            socket.inet_pton(socket.AF_INET6, src) + socket.inet_pton(socket.AF_INET6, dst))


def echo_request(src, dst, ident, seq, data):
    """An ICMPv6 echo request's message with its checksum."""
    msg = struct.pack("!BBHHH", 128, 0, 0, ident, seq) + data
    return msg[:2] + struct.pack("!H", checksum(pseudo(src, dst, 58, len(msg)) + msg)) + msg[4:]


def mac_bytes(mac):
    return bytes.fromhex(mac.replace(":", ""))


def ether(dst_mac, src_mac, packet):
    return mac_bytes(dst_mac) + mac_bytes(src_mac) + b"\x86\xdd" + packet
