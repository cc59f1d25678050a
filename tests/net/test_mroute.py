"""Multicast forwarding on the PB42 board between two namespaces of the
test's own: A (10.231.1.2) on the board's eth0 (10.231.1.1) and B
(10.231.2.2) on eth1 (10.231.2.1). The board's /init is the routing daemon
(VIF 0 eth0, VIF 1 eth1, wrong-interface reports on). A sends UDP to
239.5.5.5 with TTL 3 before any entry exists: the daemon reads one 28-byte
upcall naming VIF 0 and the (S,G), four packets wait and the fifth is
dropped; a router-alert packet to another group gives a 32-byte upcall.
Once the daemon installs the entry (parent 0, threshold 1 on VIF 1) B's
listener gets the four waiting packets and the later ones, all with TTL 2,
and not the one sent with TTL 1. A packet of the (S,G) sent by scapy from B
counts as wrong-interface and gives one wrong-VIF upcall for two packets.
With the test tunnel driver loaded, a tunnel VIF 5 to B adds a copy that B
sees as protocol 4 from 10.231.2.1 to 10.231.2.2. The counters, /proc files
and the daemon's exit are checked on the board's lines. Without the right to make namespaces, /dev/net/tun or scapy the test
is skipped; the namespaces are always removed."""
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

NS_A = "veska-mrA-%d" % os.getpid()
NS_B = "veska-mrB-%d" % os.getpid()
TAP_A, TAP_B = "vmra0", "vmrb0"
BOARD_A = "10.231.1.1"
A, B = "10.231.1.2", "10.231.2.2"
GROUP = "239.5.5.5"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "mroute.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PEER = os.path.join(HERE, "mroute_peer.py")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(ns, *args, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, **kw)


def why_not():
    if not shutil.which("ip"):
        return "no ip tool"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    r = subprocess.run([PY, "-c", "import scapy.all"], capture_output=True)
    if r.returncode:
        return "no scapy"
    r = subprocess.run(["ip", "netns", "add", NS_A + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS_A + "-probe"], capture_output=True)
    return None


class MulticastForwarding(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        for ns in (NS_A, NS_B):
            ip("netns", "add", ns)
            self.addCleanup(lambda ns=ns: ip("netns", "del", ns, check=False))
            for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
                in_ns(ns, "sysctl", "-qw", key + "=1")
        # Both TAPs start in A, where the emulator runs; B's moves to B once
        # the emulator holds it.
        for tap in (TAP_A, TAP_B):
            ip("-n", NS_A, "tuntap", "add", "dev", tap, "mode", "tap")
        ip("-n", NS_A, "addr", "add", A + "/24", "dev", TAP_A)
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
        return [l.split("mroute_daemon: ", 1)[1].rstrip() for l in self.lines
                if "mroute_daemon: " + prefix in l]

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
        self.assertTrue(self.wait_for("mroute_daemon: ready", 240), "".join(self.lines))
        # Frames that come before the PHY reports its link are lost.
        self.assertTrue(self.wait_for("eth0: link up", 60), "".join(self.lines))
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "addr", "add", B + "/24", "dev", TAP_B)
        ip("-n", NS_B, "link", "set", TAP_B, "up")
        ip("-n", NS_B, "route", "add", "224.0.0.0/4", "dev", TAP_B)

        listener = subprocess.Popen(["ip", "netns", "exec", NS_B, PY, PEER, "listen", B, GROUP, "120"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: listener.poll() is None and listener.kill())
        self.assertEqual(listener.stdout.readline().strip(), "listening")

        # A 24-byte header (router alert) gives a 32-byte upcall.
        self.peer(NS_A, "raw", TAP_A, A, "239.5.5.7", "3", "alert", "ra")
        self.assertTrue(self.wait_for("upcall 32 bytes"), "".join(self.lines))
        # Before the entry: one upcall, four packets waiting, the fifth lost.
        # The entry comes well within the 10 s they may wait.
        self.peer(NS_A, "send", A, GROUP, "3", "q1", "q2", "q3", "q4", "q5")
        self.assertTrue(self.wait_for("upcall 28 bytes"), "".join(self.lines))
        self.assertEqual(self.board("upcall"), [
            "upcall 32 bytes: total 32 type 1 proto 0 vif 0 src 10.231.1.2 grp 239.5.5.7 trailer 1",
            "upcall 28 bytes: total 28 type 1 proto 0 vif 0 src 10.231.1.2 grp 239.5.5.5 trailer 1"])
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "cache"))
        self.assertIn("ip_mr_cache| EF050505 0AE70102 -1         0        0        0", self.board("ip_mr_cache|"))

        # The entry: the waiting packets go out, then the later ones; TTL 1 stays.
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "install"))
        self.assertEqual(self.board("installed"), ["installed: 0"])
        self.peer(NS_A, "send", A, GROUP, "3", "d1", "d2", "d3")
        self.peer(NS_A, "send", A, GROUP, "1", "t1")

        # From B the entry's (S,G) arrives on VIF 1: wrong interface, one
        # report for two packets sent back to back (well within 3 s).
        self.peer(NS_B, "raw", TAP_B, A, GROUP, "5", "w1,w2")
        self.assertTrue(self.wait_for("type 2"), "".join(self.lines))
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "counts"))
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "cache"))
        ups = self.board("upcall")
        self.assertEqual(ups[2:], ["upcall 28 bytes: total 28 type 2 proto 0 vif 1 src 10.231.1.2 grp 239.5.5.5 "
                                   "trailer 2"], "".join(self.lines))
        # The entry counts all it saw: q1-q4, d1-d3 and t1 from A (30 bytes
        # each) and the two from the wrong side; VIF 0 counts what came in
        # on it, VIF 1 the seven copies sent.
        self.assertEqual(self.board("entry counters"), ["entry counters: packets 10 bytes 300 wrong 2"],
                         "".join(self.lines))
        self.assertEqual(self.board("vif "), ["vif 0 counters: in 8/240 out 0/0", "vif 1 counters: in 0/0 out 7/210"])
        self.assertIn("ip_mr_cache| EF050505 0AE70102 0         10      300        2  1:1", self.board("ip_mr_cache|"))
        self.assertIn("ip_mr_vif|  1 eth1              0       0       210       7 00008 00000003 00000000",
                      self.board("ip_mr_vif|"))

        # A tunnel VIF to B through the test driver's tunl0: B sees the copy
        # as protocol 4 from the VIF's local address to its remote one.
        tunnel = subprocess.Popen(["ip", "netns", "exec", NS_B, PY, PEER, "ipip", "60"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: tunnel.poll() is None and tunnel.kill())
        self.assertEqual(tunnel.stdout.readline().strip(), "listening")
        self.assertIn("ok", self.peer(NS_A, "ask", BOARD_A, "tunnel"))
        self.assertEqual(self.board("tunnel:"), ["tunnel: driver 0, vif 5 0, entry 0"], "".join(self.lines))
        self.peer(NS_A, "send", A, GROUP, "3", "tun1")
        try:
            tout, _ = tunnel.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            tunnel.kill()
            tout, _ = tunnel.communicate()
        self.assertEqual(tout.splitlines(), ["ipip 10.231.2.1 > 10.231.2.2 inner 10.231.1.2 > 239.5.5.5 ttl 2"],
                         tout + "".join(self.lines))

        self.peer(NS_A, "send", A, GROUP, "3", "end")
        try:
            out, _ = listener.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            listener.kill()
            out, _ = listener.communicate()
        got = [l for l in out.splitlines() if l.startswith("got ")]
        self.assertEqual(got, ["got q1 ttl 2", "got q2 ttl 2", "got q3 ttl 2", "got q4 ttl 2",
                               "got d1 ttl 2", "got d2 ttl 2", "got d3 ttl 2", "got tun1 ttl 2", "got end ttl 2"],
                         out + "".join(self.lines))

        # The daemon leaves: multicast forwarding is off again.
        self.peer(NS_A, "ask", BOARD_A, "quit")
        self.assertTrue(self.wait_for("mroute_daemon: done", 60), "".join(self.lines))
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
