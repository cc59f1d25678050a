"""The PB42 board bridging two namespaces of the test's own: A's tap on
eth0, B's on eth1, with fixed MACs (A 02:00:00:00:0a:01, B
02:00:00:00:0b:01) in 10.231.9.0/24; br0 (10.231.9.1) is made by routing
netlink (the bridge client's "serve" mode) with STP off. A pings B and the
board, and moves 1 MiB to B with nc (equal SHA-256); the board's forwarding
table then holds A on eth0 and B on eth1 (reachable, master br0, no VLAN)
beside the ports' local entries. scapy frames from A, watched in B: with
unicast flooding off on eth1 an unknown destination stays away while B's
learnt address and broadcasts arrive; the pause address never crosses, the
bridge group address crosses with STP off, LLDP's only once group_fwd_mask
has bit 14. A frame with eth1's own address as its source is logged. An
ageing time of 2 s clears the learnt entries and keeps the local ones.
Skipped without namespaces, /dev/net/tun, nc or scapy; the namespaces are
always removed."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
from veska_boot import ELF, EMU  # noqa: E402

NS_A = "veska-brA-%d" % os.getpid()
NS_B = "veska-brB-%d" % os.getpid()
TAP_A, TAP_B = "vbra0", "vbrb0"
MAC_A, MAC_B = "02:00:00:00:0a:01", "02:00:00:00:0b:01"
BOARD, A, B = "10.231.9.1", "10.231.9.10", "10.231.9.11"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "bridge.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PEER = os.path.join(HERE, "bridge_peer.py")


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(ns, *args, **kw):
    return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True, **kw)


def why_not():
    for tool in ("ip", "nc", "ping"):
        if not shutil.which(tool):
            return "no " + tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no scapy"
    r = subprocess.run(["ip", "netns", "add", NS_A + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS_A + "-probe"], capture_output=True)
    return None


class BridgeWire(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        for ns in (NS_A, NS_B):
            ip("netns", "add", ns)
            self.addCleanup(lambda ns=ns: ip("netns", "del", ns, check=False))
            for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
                in_ns(ns, "sysctl", "-qw", key + "=1")
        for tap, mac in ((TAP_A, MAC_A), (TAP_B, MAC_B)):
            ip("-n", NS_A, "tuntap", "add", "dev", tap, "mode", "tap")
            ip("-n", NS_A, "link", "set", tap, "address", mac)
        ip("-n", NS_A, "addr", "add", A + "/24", "dev", TAP_A)
        ip("-n", NS_A, "link", "set", TAP_A, "up")
        self.dir = tempfile.mkdtemp(prefix="veska-br-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def console(self):
        return "".join(self.lines)

    def wait_for(self, text, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if text in self.console():
                return True
            time.sleep(0.1)
        return False

    def ask(self, command):
        r = in_ns(NS_A, PY, PEER, "ask", BOARD, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout.strip()

    def fdb(self):
        mark = len(self.lines)
        n = int(self.ask("fdb"))
        time.sleep(0.5)
        rows = [l.split("bridge_check: ", 1)[1].strip() for l in self.lines[mark:] if "bridge_check: fdb " in l]
        self.assertEqual(len(rows), n, rows)
        return rows

    def crossing(self, items):
        """Sends A's frames (DST,TYPE,TAG items, then a closing broadcast)
        and returns the tags B saw."""
        sniffer = subprocess.Popen(["ip", "netns", "exec", NS_B, PY, PEER, "sniff", TAP_B, "30"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: sniffer.poll() is None and sniffer.kill())
        self.assertEqual(sniffer.stdout.readline().strip(), "sniffing")
        r = in_ns(NS_A, PY, PEER, "frames", TAP_A, MAC_A, *items, "ff:ff:ff:ff:ff:ff,88b5,end", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        out, _ = sniffer.communicate(timeout=60)
        return [l.split(" ", 1)[1] for l in out.splitlines() if l.startswith("seen ")]

    def test_bridging_two_namespaces(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS_A, EMU, "-nographic", "-no-reboot", "-icount-limit", "2000000000000",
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

        threading.Thread(target=reader, daemon=True).start()
        self.assertTrue(self.wait_for("bridge_check: ready", 240), self.console())
        self.assertTrue(self.wait_for("br0: port 1(eth0) entered forwarding state", 60), self.console())
        self.assertTrue(self.wait_for("br0: port 2(eth1) entered forwarding state", 60), self.console())
        self.assertIn("device eth0 entered promiscuous mode", self.console())
        self.assertIn("device eth1 entered promiscuous mode", self.console())
        m = re.search(r"bridge_check: br0 0 index (\d+) ports 0 0 up 0 0 0 address 0", self.console())
        self.assertTrue(m, self.console())
        br0 = int(m.group(1))
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "addr", "add", B + "/24", "dev", TAP_B)
        ip("-n", NS_B, "link", "set", TAP_B, "up")

        # Forwarding both ways, and the board's own address.
        for target in (B, BOARD):
            r = in_ns(NS_A, "ping", "-c", "3", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + self.console()[-2000:])
        r = in_ns(NS_B, "ping", "-c", "2", "-W", "3", BOARD, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout)

        # 1 MiB from A to B through the board.
        data = os.urandom(1 << 20)
        src, dst = os.path.join(self.dir, "src"), os.path.join(self.dir, "dst")
        with open(src, "wb") as f:
            f.write(data)
        with open(dst, "wb") as out:
            listener = subprocess.Popen(["ip", "netns", "exec", NS_B, "nc", "-l", "-N", "-w", "60", B, "5001"],
                                        stdout=out, stderr=subprocess.PIPE)
            self.addCleanup(lambda: listener.poll() is None and listener.kill())
            time.sleep(1)
            with open(src, "rb") as f:
                r = subprocess.run(["ip", "netns", "exec", NS_A, "nc", "-N", "-w", "60", B, "5001"], stdin=f,
                                   capture_output=True, timeout=180)
            self.assertEqual(r.returncode, 0, r.stderr)
            listener.wait(timeout=120)
        with open(dst, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), hashlib.sha256(data).hexdigest())

        # The table: A behind eth0 (2), B behind eth1 (3), the ports' own
        # addresses local; every entry names br0 and none has a VLAN.
        rows = self.fdb()
        self.assertIn("fdb %s dev 2 state 0x02 master %d" % (MAC_A, br0), rows)
        self.assertIn("fdb %s dev 3 state 0x02 master %d" % (MAC_B, br0), rows)
        self.assertIn("fdb 02:00:00:00:00:10 dev 2 state 0x80 master %d" % br0, rows)
        local1 = [r for r in rows if re.match(r"fdb \S+ dev 3 state 0x80 master %d$" % br0, r)]
        self.assertEqual(len(local1), 1, rows)
        eth1_mac = local1[0].split()[1]
        self.assertFalse([r for r in rows if r.endswith("vlan")], rows)

        # Unicast flooding off on eth1: only known and broadcast frames reach B.
        self.assertEqual(self.ask("port eth1 9 0"), "0")
        seen = self.crossing(["02:00:00:00:0e:0e,88b5,unknown", MAC_B + ",88b5,known",
                              "ff:ff:ff:ff:ff:ff,88b5,broadcast"])
        self.assertEqual(seen, ["known", "broadcast", "end"])
        self.assertEqual(self.ask("port eth1 9 1"), "0")

        # Link-local group addresses.
        seen = self.crossing(["01:80:c2:00:00:01,88b5,pause", "01:80:c2:00:00:00,88b5,stp",
                              "01:80:c2:00:00:0e,88cc,lldp-before"])
        self.assertEqual(seen, ["stp", "end"])
        self.assertEqual(self.ask("br 9 16384"), "0")
        seen = self.crossing(["01:80:c2:00:00:0e,88cc,lldp-after", "01:80:c2:00:00:02,8809,slow"])
        self.assertEqual(seen, ["lldp-after", "end"])

        # A frame claiming eth1's address: logged, the local entry stays.
        r = in_ns(NS_A, PY, PEER, "frames", TAP_A, eth1_mac, "ff:ff:ff:ff:ff:ff,88b5,own", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.wait_for("br0: received packet on eth0 with own address as source address"),
                        self.console()[-2000:])
        self.assertIn("fdb %s dev 3 state 0x80 master %d" % (eth1_mac, br0), self.fdb())

        # Ageing time 2 s: B (silent now) goes, the local entries stay.
        self.assertEqual(self.ask("br 4 200"), "0")
        time.sleep(3.5)
        rows = self.fdb()
        self.assertFalse([r for r in rows if r.startswith("fdb " + MAC_B)], rows)
        self.assertIn("fdb 02:00:00:00:00:10 dev 2 state 0x80 master %d" % br0, rows)
        self.assertIn("fdb %s dev 3 state 0x80 master %d" % (eth1_mac, br0), rows)

        self.assertEqual(self.ask("quit"), "bye")
        self.assertTrue(self.wait_for("bridge_check: done", 60), self.console()[-2000:])
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
        self.assertNotIn("Oops", self.console())


if __name__ == "__main__":
    unittest.main()
