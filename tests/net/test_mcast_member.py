"""Socket multicast memberships of the PB42 board seen from host A: GE0 is
a host TAP device in a namespace of the test's own holding 10.231.1.2/24
and 10.231.1.4/24. The board's /init (mcast_check with "mcast=host") gives
eth0 10.231.1.1/24; its socket R1 joins 239.1.2.3 blocking 10.231.1.4, and
R2, on the same port without a membership, relies on its receive-all-groups
flag (a third socket's unfiltered membership keeps both senders wanted by
the device). A sends UDP to 239.1.2.3 from both addresses: R1 gets only
10.231.1.2's, R2 both until the flag is cleared, then none. Then, with A
capturing IGMPv3 reports on the TAP device, the board blocks a source
(BLOCK_OLD_SOURCES), joins a group for one source only (ALLOW_NEW_SOURCES or
CHANGE_TO_INCLUDE listing it), and of two sockets excluding a source one
unblocks it: the source is announced as allowed once per robustness count
(2). Traffic is bounded in count and time; the namespace is always
removed. Without the right to make namespaces, or without /dev/net/tun, the
test is skipped."""
import json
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

NS = "veska-mcast-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
A, A2 = "10.231.1.2", "10.231.1.4"
GROUP = "239.1.2.3"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "mcast.cpio")
PEER = os.path.join(HERE, "mcast_peer.py")
BLOCK_OLD, ALLOW_NEW, TO_INCLUDE = 6, 5, 3


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, text=True, **kw)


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


class MulticastMembership(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            in_ns("sysctl", "-qw", key + "=1")
        ip("-n", NS, "tuntap", "add", "dev", TAP, "mode", "tap")
        ip("-n", NS, "addr", "add", A + "/24", "dev", TAP)
        ip("-n", NS, "addr", "add", A2 + "/24", "dev", TAP)
        ip("-n", NS, "link", "set", TAP, "up")

    def ctl(self, cmd):
        r = in_ns(sys.executable, PEER, "ctl", BOARD, *cmd.split(), timeout=60)
        return r.stdout.strip()

    def send_both(self):
        for src in (A, A2):
            r = in_ns(sys.executable, PEER, "send", src, GROUP, "5000", "3", timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
        time.sleep(0.5)

    def test_delivery_and_source_announcements(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "200000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=02:00:00:00:00:10 mcast=host",
             "-device", "phy,bus=mdio0,addr=20,id=0x004dd072",
             "-netdev", "tap,id=t0,ifname=%s,script=no,downscript=no" % TAP, "-device", "gmac,unit=0,netdev=t0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
            encoding="latin-1")
        self.addCleanup(lambda: emu.poll() is None and emu.kill())
        lines = []
        ready = threading.Event()

        def reader():
            for line in emu.stdout:
                lines.append(line)
                if "mcast_check: ready" in line:
                    ready.set()
            ready.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        ready.wait(timeout=240)
        log = lambda: "".join(lines)  # noqa: E731
        self.assertIn("mcast_check: ready", log(), log())

        # The first command waits for ARP; it also clears the counts.
        self.assertRegex(self.ctl("counts"), r"^r1 a=\d+ b=\d+ r2 a=\d+ b=\d+$", log())

        # Delivery: R1's exclude filter, R2's receive-all-groups flag.
        self.send_both()
        self.assertEqual(self.ctl("counts"), "r1 a=3 b=0 r2 a=3 b=3", log())
        self.assertEqual(self.ctl("mcall 0"), "0")
        self.send_both()
        self.assertEqual(self.ctl("counts"), "r1 a=3 b=0 r2 a=0 b=0", log())

        # Source-filter announcements, captured by A.
        cap = subprocess.Popen(["ip", "netns", "exec", NS, sys.executable, PEER, "capture", TAP, "16"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: cap.poll() is None and cap.kill())
        time.sleep(1)
        steps = {}
        for name, cmd in (("join", "join 239.1.2.9"), ("block", "block 239.1.2.9 10.231.1.7"),
                          ("include", "include 239.1.2.10 10.231.1.8"),
                          ("exclude2", "exclude2 239.1.2.11 10.231.1.9"),
                          ("unblock1", "unblock1 239.1.2.11 10.231.1.9")):
            steps[name] = time.time()
            self.assertEqual(self.ctl(cmd), "0", "%s\n%s" % (cmd, log()))
            time.sleep(2.5)
        filters = self.ctl("proc mcfilter")
        try:
            out, err = cap.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            cap.kill()
            out, err = cap.communicate()
        reports = [json.loads(l) for l in out.splitlines() if l.startswith("{")]
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(steps, reports, filters, sep="\n")
        self.assertTrue(reports, err + log())
        self.assertTrue(all(r["src"] == BOARD for r in reports), reports)

        def seen(after, before, rtypes, group, source):
            return [r for r in reports if after <= r["t"] < before and
                    any(rec[0] in rtypes and rec[1] == group and source in rec[2] for rec in r["records"])]

        self.assertTrue(seen(steps["block"], steps["include"], (BLOCK_OLD,), "239.1.2.9", "10.231.1.7"),
                        "no BLOCK_OLD_SOURCES for 10.231.1.7: %s" % reports)
        self.assertTrue(seen(steps["include"], steps["exclude2"], (ALLOW_NEW, TO_INCLUDE), "239.1.2.10",
                             "10.231.1.8"), "no ALLOW_NEW_SOURCES/CHANGE_TO_INCLUDE for 10.231.1.8: %s" % reports)
        allowed = seen(steps["unblock1"], float("inf"), (ALLOW_NEW,), "239.1.2.11", "10.231.1.9")
        self.assertEqual(len(allowed), 2, "ALLOW_NEW_SOURCES for 10.231.1.9 once per robustness count: %s" % reports)
        self.assertLess(allowed[1]["t"] - allowed[0]["t"], 1.5, allowed)

        # One socket still blocks 10.231.1.9; R1 blocks 10.231.1.4; the
        # include membership lists 10.231.1.8.
        self.assertIn("  2   eth0 0xef01020b 0x0ae70109      0      1", filters, filters)
        self.assertIn("  2   eth0 0xef010203 0x0ae70104      0      1", filters, filters)
        self.assertIn("  2   eth0 0xef01020a 0x0ae70108      1      0", filters, filters)

        in_ns(sys.executable, PEER, "ctl", BOARD, "quit", timeout=30)
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
        t.join(timeout=10)
        emu.stdout.close()
        emu.stderr.close()
        text = log()
        self.assertNotIn("Kernel panic", text)
        self.assertNotIn("Oops", text)
        self.assertNotIn("WARNING:", text)


if __name__ == "__main__":
    unittest.main()
