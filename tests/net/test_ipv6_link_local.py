"""IPv6 on the PB42 board's eth0 against a host TAP device in a namespace of
the test's own (MAC 02:00:00:00:00:aa, IPv6 on, accept_dad 0 and accept_ra
0, 2001:db8:1::2/64 without DAD). The board starts with its cable pulled
and gets it at about 8 s: it logs that the link is not ready, then that it
becomes ready, and gets fe80::ff:fe00:10. /proc/net/if_inet6 shows that
address and lo's ::1 in the fixed format.

On the wire the host then sees one 24-byte neighbour solicitation from ::
to ff02::1:ff00:10 for the address (hop limit 255, no option), a router
solicitation about a second later from the address to ff02::2 with the
source link-layer option, two more 4 s and 8 s later, then none. Traffic is bounded in time; the namespace is always
removed. Without the right to make namespaces the test is skipped."""
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from veska_boot import ELF, EMU

NS = "veska-ll6-%d" % os.getpid()
TAP = "vtap0"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "ipv6-link.cpio")
BOARD_MAC = "02:00:00:00:00:10"
# Emulated instructions per second at the PB42's 320 MHz.
SECOND = 320_000_000

CAPTURE = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x86dd))
s.bind((sys.argv[1], 0))
s.settimeout(0.2)
end = time.time() + float(sys.argv[2])
t0 = None
while time.time() < end:
    try:
        data, addr = s.recvfrom(65536)
    except socket.timeout:
        continue
    if addr[2] == socket.PACKET_OUTGOING or data[6:12] != bytes.fromhex("020000000010"):
        continue
    now = time.time()
    if t0 is None:
        t0 = now
    ip6 = data[14:]
    if len(ip6) < 41 or ip6[6] != 58:
        continue
    print("%.2f %d %d %s %s %s" % (now - t0, ip6[40], struct.unpack(">H", ip6[4:6])[0], ip6[7],
                                   ip6[8:24].hex(), ip6[24:40].hex() + " " + ip6[40:].hex()), flush=True)
"""


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    return None


class Ipv6LinkLocal(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "link", "set", TAP, "address", "02:00:00:00:00:aa")
        for key in ("net.ipv6.conf.all.disable_ipv6=0", "net.ipv6.conf.default.disable_ipv6=0",
                    "net.ipv6.conf.%s.accept_dad=0" % TAP, "net.ipv6.conf.%s.accept_ra=0" % TAP):
            subprocess.run(["ip", "netns", "exec", NS, "sysctl", "-qw", key], capture_output=True)
        ip("-n", NS, "addr", "add", "2001:db8:1::2/64", "dev", TAP, "nodad")
        ip("-n", NS, "link", "set", TAP, "up")

    def test_link_local_address_dad_and_solicitations(self):
        cap = subprocess.Popen(["ip", "netns", "exec", NS, sys.executable, "-c", CAPTURE, TAP, "45"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: cap.poll() is None and cap.kill())
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "400000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=" + BOARD_MAC,
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP, "-device", "gmac,unit=0,netdev=t0",
             "-at", "1,set_link t0 off", "-at", "%d,set_link t0 on" % (8 * SECOND)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        lines = []
        done = threading.Event()

        def reader():
            for line in emu.stdout:
                lines.append(line)
                if "ipv6_link: end" in line and "late" in "".join(lines):
                    done.set()
            done.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        done.wait(timeout=300)
        emu.kill()
        t.join(timeout=10)
        text = "".join(lines)
        self.assertIn("IPv6: ADDRCONF(NETDEV_UP): eth0: link is not ready", text, text)
        self.assertIn("IPv6: ADDRCONF(NETDEV_CHANGE): eth0: link becomes ready", text, text)
        late = text[text.rfind("ipv6_link: if_inet6 late"):]
        self.assertIn("fe80000000000000000000fffe000010 02 40 20 80     eth0\n", late, text)
        self.assertIn("00000000000000000000000000000001 01 80 10 80       lo\n", late, text)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)

        out, _ = cap.communicate(timeout=120)
        frames = [l.split() for l in out.splitlines()]
        ns = [f for f in frames if f[1] == "135"]
        rs = [f for f in frames if f[1] == "133"]
        self.assertEqual(len(ns), 1, out)
        # payload 24, hop limit 255, from ::, to ff02::1:ff00:10, target
        self.assertEqual(ns[0][2:5], ["24", "255", "00" * 16], out)
        self.assertEqual(ns[0][5], "ff0200000000000000000001ff000010", out)
        self.assertEqual(ns[0][6][16:48], "fe80000000000000000000fffe000010", out)
        self.assertEqual(len(rs), 3, out)
        for f in rs:
            self.assertEqual(f[4], "fe80000000000000000000fffe000010", out)
            self.assertEqual(f[5], "ff020000000000000000000000000002", out)
            self.assertEqual(f[6][16:20], "0101", out)  # source link-layer option
        # The host's clock and the board's emulated one run at different
        # rates: the gaps are compared with each other (about 1 s, 4 s, 4 s).
        t_ns, t_rs = float(ns[0][0]), [float(f[0]) for f in rs]
        gap1, gap2, gap3 = t_rs[0] - t_ns, t_rs[1] - t_rs[0], t_rs[2] - t_rs[1]
        self.assertAlmostEqual(gap3 / gap2, 1.0, delta=0.25, msg=out)
        self.assertGreater(gap2, 2 * gap1, out)


if __name__ == "__main__":
    unittest.main()
