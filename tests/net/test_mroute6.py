"""IPv6 multicast forwarding on the PB42 board between two namespaces of
the test's own: A (2001:db8:1::2) on the board's eth0 (2001:db8:1::1) and B
(2001:db8:2::2) on eth1 (2001:db8:2::1). The board's /init is the small
routing daemon (interface 0 eth0, 1 eth1). A sends UDP to ff0e::1:2 with
hop limit 5 before any entry exists: the daemon reads one type-1 upcall
naming interface 0 and the pair, four packets wait and the fifth is
dropped. Once the daemon installs the entry (from 0 to 1) B's listener gets
the four waiting packets and the later ones, all with hop limit 4. The
counters, /proc files and the daemon's exit are checked on the board's
lines. Without the right to make namespaces or /dev/net/tun the test is
skipped; the namespaces are always removed."""
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS_A = "veska-m6A-%d" % os.getpid()
NS_B = "veska-m6B-%d" % os.getpid()
TAP_A, TAP_B = "vm6a0", "vm6b0"
BOARD_A = "2001:db8:1::1"
A, B = "2001:db8:1::2", "2001:db8:2::2"
GROUP = "ff0e::1:2"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "mroute6.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PEER = os.path.join(HERE, "mroute6_peer.py")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(ns, *args, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, **kw)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run(["ip", "netns", "add", NS_A + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS_A + "-probe"], capture_output=True)
    return None


class Ipv6MulticastForwarding(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        for ns in (NS_A, NS_B):
            ip("netns", "add", ns)
            self.addCleanup(lambda ns=ns: ip("netns", "del", ns, check=False))
            # Only the test's own packets: no router solicitations or DAD.
            for key in ("net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0",
                        "net.ipv6.conf.default.router_solicitations=0"):
                in_ns(ns, "sysctl", "-qw", key)
        for tap in (TAP_A, TAP_B):
            ip("-n", NS_A, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", NS_A, "addr", "add", A + "/64", "dev", TAP_A, "nodad")
        ip("-n", NS_A, "link", "set", TAP_A, "up")

    def peer(self, ns, *args, timeout=30):
        r = in_ns(ns, PY, PEER, *args, timeout=timeout)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + "".join(self.lines))
        return r.stdout

    def wait_for(self, text, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if any(text in l for l in self.lines):
                return True
            time.sleep(0.1)
        return False

    def board(self, prefix):
        return [l.split("mroute6_daemon: ", 1)[1].rstrip() for l in self.lines
                if "mroute6_daemon: " + prefix in l]

    def test_forwarding_from_a_to_b(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS_A, EMU, "-nographic", "-no-reboot", "-icount-limit", "400000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=02:00:00:00:00:10 serve",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP_A, "-device", "gmac,unit=0,netdev=t0",
             "-netdev", "tap,id=t1,ifname=%s,script=no,downscript=no" % TAP_B, "-device", "gmac,unit=1,netdev=t1"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        self.lines = []

        def reader():
            for line in emu.stdout:
                self.lines.append(line)

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        self.assertTrue(self.wait_for("mroute6_daemon: ready", 240), "".join(self.lines))
        self.assertTrue(self.wait_for("eth0: link up", 60), "".join(self.lines))
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "addr", "add", B + "/64", "dev", TAP_B, "nodad")
        ip("-n", NS_B, "link", "set", TAP_B, "up")

        listener = subprocess.Popen(["ip", "netns", "exec", NS_B, PY, PEER, "listen", TAP_B, GROUP, "120"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        self.assertEqual(listener.stdout.readline().strip(), "listening")

        # Before the entry: one upcall, four packets waiting, the fifth lost.
        self.peer(NS_A, "send", TAP_A, GROUP, "5", "q1", "q2", "q3", "q4", "q5")
        self.assertTrue(self.wait_for("upcall 40 bytes"), "".join(self.lines))
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "install"))
        self.assertEqual(self.board("installed"), ["installed: 0"], "".join(self.lines))
        self.peer(NS_A, "send", TAP_A, GROUP, "5", "d1", "d2", "end")
        try:
            out, _ = listener.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            listener.kill()
            out, _ = listener.communicate()
        got = [l for l in out.splitlines() if l.startswith("got ")]
        self.assertEqual(got, ["got q1 hops 4", "got q2 hops 4", "got q3 hops 4", "got q4 hops 4",
                               "got d1 hops 4", "got d2 hops 4", "got end hops 4"], out + "".join(self.lines))
        self.assertEqual(self.board("upcall"), [
            "upcall 40 bytes: mbz 0 type 1 mif 0 src 2001:db8:1:0:0:0:0:2 grp ff0e:0:0:0:0:0:1:2"],
            "".join(self.lines))

        # Seven of 50 bytes (48 of headers and a 2-byte payload, 3 for "end")
        # in on eth0 and out on eth1.
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "report"))
        self.assertEqual(self.board("mif "), ["mif 0 counters: in 7/351 out 0/0", "mif 1 counters: in 0/0 out 7/351"],
                         "".join(self.lines))
        self.assertEqual(self.board("entry counters"), ["entry counters: packets 7 bytes 351 wrong 0"])
        self.assertIn("ip6_mr_vif|  1 eth1              0       0       351       7 00000", self.board("ip6_mr_vif|"))
        self.assertIn("ip6_mr_cache| ff0e:0000:0000:0000:0000:0000:0001:0002 2001:0db8:0001:0000:0000:0000:0000:0002 "
                      "0          7      351        0  1:1", self.board("ip6_mr_cache|"))

        self.peer(NS_A, "ask", BOARD_A, "quit")
        self.assertTrue(self.wait_for("mroute6_daemon: done", 60), "".join(self.lines))
        self.assertEqual(self.board("quit"), ["quit: 201 0"])
        self.assertEqual(self.board("conf/all"), ["conf/all/mc_forwarding = 0"])
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = "".join(self.lines)
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)
        self.assertNotIn("WARNING:", text)


if __name__ == "__main__":
    unittest.main()
