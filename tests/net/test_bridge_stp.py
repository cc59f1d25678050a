"""Spanning tree between the PB42 board's br0 (eth0, eth1) and the host's
own bridge hbr (stp_state 1, forward delay 4 s, hello 1 s) holding both
taps, in a namespace of the test's own.

- Board root (priority 4096, hello 1 s, forward delay 4 s): the host blocks
  its tap towards eth1; tshark decodes the board's configuration BPDUs on
  both taps (to 01:80:c2:00:00:00 behind 42 42 03, root and bridge
  1000.<br0 address>, cost 0, port 0x8001 and 0x8002, message age 0, max age
  0x1400, hello 0x0100, forward delay 0x0400), one about each hello.
- A scapy TCN on eth0's tap is logged, starts a topology change (reads 1)
  and the next BPDUs on eth0 carry 0x80 and 0x01. A configuration with
  message age 21 s and max age 20 s is dropped with its notice.
- Host root (priority 0): eth0 is the root port, eth1 blocks (logged, state
  4), root_id reads the host bridge's identifier. The host bridge deleted,
  eth0's neighbour is lost after max age and br0 is root again.
- bpdu_guard disables eth0 at the next BPDU.
- User-space STP (the test's /sbin/bridge-stp exits 0): stp_state 2, the
  program saw "br0 start" and no environment, br0 sends no BPDU, port
  states asked by family-7 set-link stay; STP off runs "br0 stop" and logs
  it. A forward delay of 1 s is taken with STP off and raised to 2 s when
  STP comes on; switching STP on while up arms the hello timer.
Skipped without namespaces, /dev/net/tun, tcpdump, tshark or scapy."""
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
from veska_boot import ELF, EMU

NS = "veska-brstp-%d" % os.getpid()
TAP_A, TAP_B = "vbsa0", "vbsb0"
MAC_A = "02:00:00:00:0a:01"
BOARD_MAC = "02:00:00:00:00:10"
ARCHIVE = os.path.join(os.path.dirname(os.path.realpath(ELF)), "bridge.cpio")
PY = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
PEER = os.path.join(HERE, "bridge_peer.py")
BOARD, HOST = "10.231.9.1", "10.231.9.10"

DECODE = r"""
import sys
from scapy.all import rdpcap
src = sys.argv[2]
for p in rdpcap(sys.argv[1]):
    b = bytes(p)
    if len(b) < 52 or b[6:12] != bytes.fromhex(src.replace(":", "")) or b[14:17] != b"\x42\x42\x03":
        continue
    d = b[17:]
    if d[3] != 0:
        continue
    print("%.2f %s flags %02x root %s cost %d bridge %s port %04x age %04x max %04x hello %04x fwd %04x" % (
        p.time, b[0:6].hex(), d[4], d[5:13].hex(), int.from_bytes(d[13:17], "big"), d[17:25].hex(),
        int.from_bytes(d[25:27], "big"), int.from_bytes(d[27:29], "big"), int.from_bytes(d[29:31], "big"),
        int.from_bytes(d[31:33], "big"), int.from_bytes(d[33:35], "big")))
"""


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check)


def in_ns(*args, **kw):
    return subprocess.run(["ip", "netns", "exec", NS, *args], capture_output=True, text=True, **kw)


def why_not():
    for tool in ("ip", "tcpdump", "tshark"):
        if not shutil.which(tool):
            return "no " + tool
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
        return "no scapy"
    r = subprocess.run(["ip", "netns", "add", NS + "-probe"], capture_output=True, text=True)
    if r.returncode:
        return "cannot make network namespaces: " + r.stderr.strip()
    subprocess.run(["ip", "netns", "del", NS + "-probe"], capture_output=True)
    r = subprocess.run(["ip", "link", "add", "vbsprobe%d" % (os.getpid() % 1000), "type", "bridge"],
                       capture_output=True, text=True)
    if r.returncode:
        return "no host bridges: " + r.stderr.strip()
    subprocess.run(["ip", "link", "del", "vbsprobe%d" % (os.getpid() % 1000)], capture_output=True)
    return None


class BridgeStp(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        ip("netns", "add", NS)
        self.addCleanup(lambda: ip("netns", "del", NS, check=False))
        for key in ("net.ipv6.conf.all.disable_ipv6", "net.ipv6.conf.default.disable_ipv6"):
            in_ns("sysctl", "-qw", key + "=1")
        ip("-n", NS, "link", "add", "hbr", "type", "bridge", "stp_state", "1", "forward_delay", "400",
           "hello_time", "100")
        for tap in (TAP_A, TAP_B):
            ip("-n", NS, "tuntap", "add", "dev", tap, "mode", "tap")
            ip("-n", NS, "link", "set", tap, "master", "hbr")
        ip("-n", NS, "link", "set", "hbr", "address", MAC_A)
        ip("-n", NS, "addr", "add", HOST + "/24", "dev", "hbr")
        for dev in ("hbr", TAP_A, TAP_B):
            ip("-n", NS, "link", "set", dev, "up")
        self.dir = tempfile.mkdtemp(prefix="veska-brstp-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def console(self):
        return "".join(self.lines)

    def wait_for(self, text, seconds=30, since=0):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if text in "".join(self.lines[since:]):
                return True
            time.sleep(0.2)
        return False

    def ask(self, command):
        r = in_ns(PY, PEER, "ask", BOARD, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-3000:])
        return r.stdout.strip()

    def read(self, path):
        return self.ask("read " + path)

    def capture(self, tap):
        path = os.path.join(self.dir, "%s-%d.pcap" % (tap, len(os.listdir(self.dir))))
        p = subprocess.Popen(["ip", "netns", "exec", NS, "tcpdump", "-U", "-n", "-i", tap, "-w", path,
                              "ether", "dst", "01:80:c2:00:00:00"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p, path

    def bpdus(self, proc_path, src=BOARD_MAC):
        proc, path = proc_path
        proc.terminate()
        proc.wait(timeout=10)
        r = subprocess.run([PY, "-c", DECODE, path, src], capture_output=True, text=True)
        return r.stdout.splitlines(), path

    def test_spanning_tree_with_the_host_bridge(self):
        emu = subprocess.Popen(
            ["ip", "netns", "exec", NS, EMU, "-nographic", "-no-reboot", "-icount-limit", "4000000000000",
             "-M", "ar7161", "-kernel", ELF, "-initrd", ARCHIVE,
             "-append", "machtype=PB42 ethaddr=%s serve" % BOARD_MAC,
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
        self.assertTrue(self.wait_for("br0: port 2(eth1) entered forwarding state", 60), self.console())
        # The host's bridge forwards to br0 only once its ports learnt (4 s each step).
        deadline = time.time() + 60
        while time.time() < deadline and in_ns("ping", "-c", "1", "-W", "1", BOARD).returncode:
            time.sleep(0.5)
        eth1_mac = self.read("/sys/class/net/eth1/address")
        br_mac = self.read("/sys/class/net/br0/address")
        self.assertEqual(br_mac, BOARD_MAC)

        # STP off takes a forward delay of 1 s; STP on (the program exits 1:
        # in-kernel) raises it to 2 s and arms the hello timer.
        self.assertEqual(self.ask("write /tmp/bridge-stp.exit 1"), "1")
        self.assertEqual(self.ask("br 1 100"), "0")
        self.assertEqual(self.ask("br 6 4096"), "0")
        self.assertEqual(self.ask("br 5 1"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "1")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/forward_delay"), "200")
        self.assertGreater(int(self.read("/sys/class/net/br0/bridge/hello_timer")), 0)
        self.assertEqual(self.read("/tmp/bridge-stp.log"), "br0 start env 0")
        self.assertEqual(self.ask("br 2 100"), "0")
        self.assertEqual(self.ask("br 1 400"), "0")

        # Board root: the host blocks its tap towards eth1.
        caps = [self.capture(TAP_A), self.capture(TAP_B)]
        deadline = time.time() + 30
        state = ""
        while time.time() < deadline:
            state = in_ns("cat", "/sys/class/net/%s/brport/state" % TAP_B).stdout.strip()
            if state == "4":
                break
            time.sleep(0.5)
        self.assertEqual(state, "4", self.console()[-3000:])
        # Long enough for three hellos even when the captures were slow to
        # start and the host's bridge had blocked its port before they did.
        time.sleep(6)
        root = "1000" + BOARD_MAC.replace(":", "")
        for cap, port, src in zip(caps, ("8001", "8002"), (BOARD_MAC, eth1_mac)):
            rows, path = self.bpdus(cap, src)
            rows = [r for r in rows if " hello 0100 " in r]
            self.assertGreaterEqual(len(rows), 3, rows)
            for r in rows:
                self.assertRegex(r, r"^\S+ 0180c2000000 flags [08][01] root %s cost 0 bridge %s port %s age 0000 "
                                 r"max 1400 hello 0100 fwd 0400$" % (root, root, port))
            times = [float(r.split()[0]) for r in rows]
            gaps = [b - a for a, b in zip(times, times[1:])]
            self.assertTrue(all(0.5 < g < 2.5 for g in gaps), gaps)
            r = subprocess.run(["tshark", "-r", path, "-Y", "eth.src == %s && stp" % src, "-T", "fields",
                                "-e", "llc.dsap", "-e", "llc.ssap", "-e", "stp.type", "-e", "stp.root.hw",
                                "-e", "stp.bridge.prio", "-e", "stp.port"], capture_output=True, text=True)
            first = r.stdout.splitlines()[0].split("\t")
            self.assertEqual(first[:4], ["0x42", "0x42", "0x00", BOARD_MAC], r.stdout)  # br0's address
            self.assertEqual(first[4], "4096", r.stdout)
            self.assertEqual(int(first[5], 16), int(port, 16), r.stdout)

        # A TCN to the root on eth0.
        cap = self.capture(TAP_A)
        time.sleep(1)
        mark = len(self.lines)
        r = in_ns(PY, PEER, "bpdu", TAP_A, MAC_A, "42420300000080", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.wait_for("br0: port 1(eth0) received tcn bpdu", 20, mark), self.console()[-3000:])
        self.assertTrue(self.wait_for("br0: topology change detected, propagating", 20, mark))
        self.assertEqual(self.read("/sys/class/net/br0/bridge/topology_change"), "1")
        time.sleep(3)
        rows, _ = self.bpdus(cap)
        flags = [r.split()[3] for r in rows]
        self.assertIn("81", flags, rows)
        self.assertIn("01", flags, rows)

        # A configuration older than its max age.
        mark = len(self.lines)
        # protocol, version, type, flags, root, cost, bridge, port, then the
        # four times: message age 21 s (0x1500) over max age 20 s (0x1400).
        old = "424203" + "0000" + "00" + "00" + "00" + "f000020000000b09" + "00000000" + "f000020000000b09" + \
              "8001" + "1500" + "1400" + "0100" + "0400"
        r = in_ns(PY, PEER, "bpdu", TAP_A, "02:00:00:00:0a:01", old, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(self.wait_for("br0: port 1 config from 02:00:00:00:0a:01 (message_age 2100l > max_age 2000l)",
                                      20, mark), self.console()[-3000:])
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_port"), "0")

        # Host root: eth0 is the root port, eth1 blocks.
        mark = len(self.lines)
        ip("-n", NS, "link", "set", "hbr", "type", "bridge", "priority", "0")
        self.assertTrue(self.wait_for("br0: port 2(eth1) entered blocking state", 30, mark), self.console()[-3000:])
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_port"), "1")
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "4")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_id"), "0000." + MAC_A.replace(":", ""))

        # The host bridge goes: after max age the neighbour is lost.
        mark = len(self.lines)
        ip("-n", NS, "link", "del", "hbr")
        ip("-n", NS, "addr", "add", HOST + "/24", "dev", TAP_A)
        ip("-n", NS, "link", "set", TAP_A, "up")
        self.assertTrue(self.wait_for("br0: port 1(eth0) neighbor 0000.%s lost" % MAC_A, 40, mark),
                        self.console()[-3000:])
        deadline = time.time() + 10
        while time.time() < deadline and self.read("/sys/class/net/br0/bridge/root_port") != "0":
            time.sleep(0.5)
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_port"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_id"), "1000." + BOARD_MAC.replace(":", ""))

        # User-space STP.
        self.assertEqual(self.ask("br 5 0"), "0")
        self.assertEqual(self.ask("write /tmp/bridge-stp.exit 0"), "1")
        self.assertEqual(self.ask("br 5 1"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "2")
        self.assertEqual(self.read("/tmp/bridge-stp.log"), "br0 start env 0|br0 start env 0")
        cap = self.capture(TAP_B)
        time.sleep(4)
        rows, _ = self.bpdus(cap, eth1_mac)
        self.assertEqual(rows, [])
        self.assertEqual(self.ask("state eth1 4"), "0")
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "4")
        time.sleep(1)
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "4")
        self.assertEqual(self.ask("state eth1 3"), "0")
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "3")
        mark = len(self.lines)
        self.assertEqual(self.ask("br 5 0"), "0")
        self.assertTrue(self.wait_for("br0: userspace STP stopped, return code 0", 20, mark))
        self.assertTrue(self.read("/tmp/bridge-stp.log").endswith("br0 stop env 0"))
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "0")

        # bpdu_guard (in-kernel STP again): any valid BPDU disables the port.
        self.assertEqual(self.ask("write /tmp/bridge-stp.exit 1"), "1")
        self.assertEqual(self.ask("br 5 1"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "1")
        deadline = time.time() + 30
        while time.time() < deadline and self.read("/sys/class/net/eth0/brport/state") != "3":
            time.sleep(0.5)
        self.assertEqual(self.ask("write /sys/class/net/eth0/brport/bpdu_guard 1"), "1")
        mark = len(self.lines)
        r = in_ns(PY, PEER, "bpdu", TAP_A, MAC_A, "42420300000080", timeout=60)
        self.assertTrue(self.wait_for("br0: BPDU received on blocked port 1(eth0)", 20, mark), self.console()[-3000:])
        self.assertTrue(self.wait_for("br0: port 1(eth0) entered disabled state", 20, mark))

        # eth0 is disabled now: the board is stopped without its answer.
        self.assertNotIn("Oops", self.console())


if __name__ == "__main__":
    unittest.main()
