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
Port states by family-7 set-link (STP off): blocking is undone at once,
listening stops a ping and forwarding restores it, learning learns B's
source without forwarding, disabled hands frames to br0 unlearnt.
hairpin_mode sends a frame back out of eth0; isolate_mode on eth0 keeps
A's unicast to br0 and B's floods off eth0; proxy ARP on eth0 answers A for
B (which ignores ARP) with B's MAC; br0 counts both ways.
Bridged VLAN: with "vlan" br0's first port is eth0.5 instead of eth0, and
A's stack sits on VLAN 5 through the relay of the VLAN wire test
(vlan_relay.py) on A's tap; A and B (untagged) ping each other and br0,
and tcpdump -e sees only tagged frames on A's tap and only untagged on B's.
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
BOARD_MAC0 = "02:00:00:00:00:10"
BOARD, A, B = "10.231.9.1", "10.231.9.10", "10.231.9.11"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "bridge.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PEER = os.path.join(HERE, "bridge_peer.py")
RELAY = os.path.join(HERE, "vlan_relay.py")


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

    def wait_after(self, mark, text, seconds=10):
        """The console from line `mark` on once it holds `text`: the
        board's messages can reach the console after its answer."""
        deadline = time.time() + seconds
        while True:
            later = "".join(self.lines[mark:])
            if text in later or time.time() >= deadline:
                return later
            time.sleep(0.1)

    def ask(self, command):
        r = in_ns(NS_A, PY, PEER, "ask", BOARD, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout.strip()

    def read(self, path):
        return self.ask("read " + path)

    def fdb(self):
        mark = len(self.lines)
        n = int(self.ask("fdb"))
        # The rows come before the board's line for the command itself.
        self.assertIn("bridge_check: fdb: ", self.wait_after(mark, "bridge_check: fdb: ", 60), self.console()[-2000:])
        rows = [l.split("bridge_check: ", 1)[1].strip() for l in self.lines[mark:] if "bridge_check: fdb " in l]
        self.assertEqual(len(rows), n, rows)
        return rows

    def crossing(self, items, sender=(NS_A, TAP_A, MAC_A), watcher=(NS_B, TAP_B), closing=True):
        """Sends the sender's frames (DST,TYPE,TAG items, then a closing
        broadcast) and returns the tags the watcher saw arrive. Without
        `closing` the closing broadcast cannot reach the watcher either: the
        watch then ends once the board's port has taken in every frame sent
        (its receive count says so; what it forwards has left by then) and
        a second more has passed, not after the sniffer's 30 s."""
        counter = "/sys/class/net/%s/statistics/rx_packets" % ("eth0" if sender[1] == TAP_A else "eth1")
        base = None if closing else int(self.read(counter))
        sniffer = subprocess.Popen(["ip", "netns", "exec", watcher[0], PY, PEER, "sniff", watcher[1], "30"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: sniffer.poll() is None and sniffer.kill())
        self.assertEqual(sniffer.stdout.readline().strip(), "sniffing")
        r = in_ns(sender[0], PY, PEER, "frames", sender[1], sender[2], *items, "ff:ff:ff:ff:ff:ff,88b5,end",
                  timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        if base is not None:
            deadline = time.time() + 30
            while int(self.read(counter)) < base + len(items) + 1:
                self.assertLess(time.time(), deadline, "the board never took the frames in")
                time.sleep(0.1)
            time.sleep(1)
            sniffer.terminate()
        out, _ = sniffer.communicate(timeout=60)
        return [l.split(" ", 1)[1] for l in out.splitlines() if l.startswith("seen ")]

    def boot(self, *words):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS_A, EMU, "-nographic", "-no-reboot", "-icount-limit", "2000000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", " ".join(("machtype=PB42 ethaddr=02:00:00:00:00:10 serve",) + words),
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
        return emu

    def stop(self, emu):
        self.assertEqual(self.ask("quit"), "bye")
        self.assertTrue(self.wait_for("bridge_check: done", 60), self.console()[-2000:])
        try:
            emu.wait(timeout=60)
        except subprocess.TimeoutExpired:
            emu.kill()
        self.assertNotIn("Oops", self.console())

    def test_bridged_vlan(self):
        if not shutil.which("tcpdump"):
            self.skipTest("no tcpdump")
        # A's tap carries VLAN 5 only: its stack moves to the relay's device.
        ip("-n", NS_A, "addr", "flush", "dev", TAP_A)
        emu = self.boot("vlan")
        self.assertIn("bridge_check: eth0.5 0", self.console())
        self.assertTrue(self.wait_for("br0: port 1(eth0.5) entered forwarding state", 60), self.console())
        self.assertTrue(self.wait_for("br0: port 2(eth1) entered forwarding state", 60), self.console())
        self.assertTrue(re.search(r"bridge_check: br0 0 index \d+ ports 0 0 up 0 0 0 address 0", self.console()),
                        self.console())
        relay = subprocess.Popen(["ip", "netns", "exec", NS_A, PY, RELAY, "vv0", TAP_A, "5"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: relay.poll() is None and relay.kill())
        self.assertEqual(relay.stdout.readline().strip(), "relay: up")
        ip("-n", NS_A, "link", "set", "vv0", "address", MAC_A, "mtu", "1496")
        ip("-n", NS_A, "addr", "add", A + "/24", "dev", "vv0")
        ip("-n", NS_A, "link", "set", "vv0", "up")
        ip("-n", NS_A, "link", "set", TAP_B, "netns", NS_B)
        ip("-n", NS_B, "addr", "add", B + "/24", "dev", TAP_B)
        ip("-n", NS_B, "link", "set", TAP_B, "up")

        dumps = {}
        for ns, tap in ((NS_A, TAP_A), (NS_B, TAP_B)):
            dumps[tap] = subprocess.Popen(["ip", "netns", "exec", ns, "tcpdump", "-e", "-nn", "-l", "-c", "400",
                                           "-i", tap], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.addCleanup(lambda d=dumps[tap]: d.poll() is None and d.kill())
        # Each tcpdump says so once it captures: no echo goes by before.
        for tap, d in dumps.items():
            said = ""
            while "listening on" not in said and d.poll() is None:
                said += d.stderr.readline()
            self.assertIn("listening on", said, tap)
        for ns, target in ((NS_A, B), (NS_B, A), (NS_A, BOARD), (NS_B, BOARD)):
            r = in_ns(ns, "ping", "-n", "-c", "3", "-i", "0.3", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, "%s -> %s\n%s%s(relay %s)\n%s" % (
                ns, target, r.stdout, r.stderr, relay.poll(), self.console()[-2000:]))
            self.assertIn("3 packets transmitted, 3 received", r.stdout)
        time.sleep(0.5)
        seen = {}
        for tap, d in dumps.items():
            d.terminate()
            seen[tap] = [l for l in d.communicate(timeout=10)[0].splitlines() if l.strip()]
        tagged, untagged = seen[TAP_A], seen[TAP_B]
        # Both directions of A's echoes crossed A's tap, every frame with VLAN 5.
        self.assertTrue(any("vlan 5" in l and "ICMP echo request" in l for l in tagged), tagged)
        self.assertTrue(any("vlan 5" in l and "ICMP echo reply" in l for l in tagged), tagged)
        # Beside them only eth0's own IPv6 (reports, solicitations) goes
        # untagged: the trunk device has IPv6 state of its own.
        self.assertEqual([l for l in tagged if "vlan 5," not in l
                          and not (l.split()[1:2] == [BOARD_MAC0] and "ethertype IPv6" in l)], [], tagged)
        # B's tap saw the same echoes, none of them tagged.
        self.assertTrue(any("%s > %s" % (MAC_A, MAC_B) in l and "ICMP echo" in l for l in untagged), untagged)
        self.assertTrue(any("ICMP echo reply" in l and B + " > " + A in l for l in untagged), untagged)
        self.assertEqual([l for l in untagged if "802.1Q" in l or "vlan " in l], [], untagged)
        self.stop(emu)
        relay.kill()
        relay.communicate(timeout=10)

    def test_bridging_two_namespaces(self):
        emu = self.boot()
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

        # Port states asked by family-7 set-link with STP off.
        def ping(ns, target, count="2"):
            return in_ns(ns, "ping", "-c", count, "-W", "2", target, timeout=60).returncode == 0
        mark = len(self.lines)
        self.assertEqual(self.ask("state eth1 4"), "0")
        later = self.wait_after(mark, "br0: port 2(eth1) entered forwarding state")
        self.assertIn("br0: port 2(eth1) entered blocking state", later)
        self.assertIn("br0: port 2(eth1) entered forwarding state",
                      later.split("br0: port 2(eth1) entered blocking state", 1)[1])
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "3")
        self.assertTrue(ping(NS_A, B))
        self.assertEqual(self.ask("state eth1 1"), "0")
        self.assertFalse(ping(NS_A, B))
        self.assertEqual(self.ask("state eth1 3"), "0")
        self.assertTrue(ping(NS_A, B, "3"))
        # Learning: B's new source is learnt, nothing reaches A.
        self.assertEqual(self.ask("state eth1 2"), "0")
        seen = self.crossing([MAC_A + ",88b5,learning"], sender=(NS_B, TAP_B, "02:00:00:00:0b:02"),
                             watcher=(NS_A, TAP_A), closing=False)
        self.assertEqual(seen, [])
        self.assertIn("fdb 02:00:00:00:0b:02 dev 3 state 0x02 master %d" % br0, self.fdb())
        # Disabled: frames reach br0 unlearnt.
        self.assertEqual(self.ask("state eth1 0"), "0")
        rx = int(self.read("/sys/class/net/br0/statistics/rx_packets"))
        seen = self.crossing([MAC_A + ",88b5,disabled"], sender=(NS_B, TAP_B, "02:00:00:00:0b:03"),
                             watcher=(NS_A, TAP_A), closing=False)
        self.assertEqual(seen, [])
        self.assertGreaterEqual(int(self.read("/sys/class/net/br0/statistics/rx_packets")), rx + 2)
        self.assertFalse([r for r in self.fdb() if r.startswith("fdb 02:00:00:00:0b:03")])
        self.assertEqual(self.ask("state eth1 3"), "0")
        self.assertTrue(ping(NS_A, B, "3"))

        # Hairpin: a frame for an address behind eth0 goes back out of eth0.
        r = in_ns(NS_A, PY, PEER, "frames", TAP_A, "02:00:00:00:0a:02", "ff:ff:ff:ff:ff:ff,88b5,learn-me")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.crossing(["02:00:00:00:0a:02,88b5,back"], watcher=(NS_A, TAP_A), closing=False), [])
        self.assertEqual(self.ask("port eth0 4 1"), "0")
        # The closing broadcast comes back too: floods may use the hairpin.
        self.assertEqual(self.crossing(["02:00:00:00:0a:02,88b5,back"], watcher=(NS_A, TAP_A)), ["back", "end"])
        self.assertEqual(self.ask("port eth0 4 0"), "0")

        # isolate_mode on eth0: A's unicast reaches only br0, B's floods stay off eth0.
        self.assertEqual(self.ask("write /sys/class/net/eth0/brport/isolate_mode 1"), "1")
        self.assertEqual(self.crossing([MAC_B + ",88b5,isolated"]), ["end"])
        self.assertEqual(self.crossing(["ff:ff:ff:ff:ff:ff,88b5,flood"], sender=(NS_B, TAP_B, MAC_B),
                                       watcher=(NS_A, TAP_A), closing=False), [])
        self.assertTrue(ping(NS_A, BOARD))
        self.assertEqual(self.ask("write /sys/class/net/eth0/brport/isolate_mode 0"), "1")

        # Proxy ARP on eth0: with B silent to ARP, br0 answers A for B with B's MAC.
        self.assertTrue(ping(NS_B, BOARD))
        in_ns(NS_B, "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=8")
        in_ns(NS_B, "sysctl", "-qw", "net.ipv4.conf.%s.arp_ignore=8" % TAP_B)
        self.assertEqual(self.ask("port eth0 10 1"), "0")
        in_ns(NS_A, "ip", "neigh", "flush", "dev", TAP_A)
        in_ns(NS_A, "ping", "-c", "1", "-W", "2", B, timeout=30)
        neigh = in_ns(NS_A, "ip", "neigh", "show", B).stdout
        self.assertIn("lladdr " + MAC_B, neigh, neigh + self.console()[-2000:])
        self.assertEqual(self.ask("port eth0 10 0"), "0")
        in_ns(NS_B, "sysctl", "-qw", "net.ipv4.conf.all.arp_ignore=0")
        in_ns(NS_B, "sysctl", "-qw", "net.ipv4.conf.%s.arp_ignore=0" % TAP_B)

        # br0 counts both ways.
        self.assertGreater(int(self.read("/sys/class/net/br0/statistics/tx_packets")), 0)
        self.assertGreater(int(self.read("/sys/class/net/br0/statistics/rx_packets")), 0)

        # A frame claiming eth1's address: logged, the local entry stays.
        r = in_ns(NS_A, PY, PEER, "frames", TAP_A, eth1_mac, "ff:ff:ff:ff:ff:ff,88b5,own", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.wait_for("br0: received packet on eth0 with own address as source address"),
                        self.console()[-2000:])
        self.assertIn("fdb %s dev 3 state 0x80 master %d" % (eth1_mac, br0), self.fdb())

        # Ageing time 2 s: the silent sources (0a:02 behind eth0, 0b:02
        # behind eth1) go, the local entries stay.
        rows = self.fdb()
        for mac in ("02:00:00:00:0a:02", "02:00:00:00:0b:02"):
            self.assertTrue([r for r in rows if r.startswith("fdb " + mac)], rows)
        self.assertEqual(self.ask("br 4 200"), "0")
        time.sleep(3.5)
        rows = self.fdb()
        for mac in ("02:00:00:00:0a:02", "02:00:00:00:0b:02"):
            self.assertFalse([r for r in rows if r.startswith("fdb " + mac)], rows)
        self.assertIn("fdb 02:00:00:00:00:10 dev 2 state 0x80 master %d" % br0, rows)
        self.assertIn("fdb %s dev 3 state 0x80 master %d" % (eth1_mac, br0), rows)

        self.stop(emu)


if __name__ == "__main__":
    unittest.main()
