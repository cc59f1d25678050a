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
import socket
import subprocess
import time
import unittest

from bridge_board import BOARD_MAC, BridgeCase
from netlib import Capture, Namespace, ip, ns_socket, scapy_run, scratch, wait_until, why_not
from netlib.clock import BoardClock

BOARD, HOST = "10.231.9.1", "10.231.9.10"


def bpdus(frames, src):
    """The configuration BPDUs from src among the frames: (capture time,
    destination and fields in one line)."""
    want = bytes.fromhex(src.replace(":", ""))
    out = []
    for t, b in frames:
        if len(b) < 52 or b[6:12] != want or b[14:17] != b"\x42\x42\x03":
            continue
        d = b[17:]
        if d[3] != 0:
            continue
        out.append((t, "%s flags %02x root %s cost %d bridge %s port %04x age %04x max %04x hello %04x fwd %04x" % (
            b[0:6].hex(), d[4], d[5:13].hex(), int.from_bytes(d[13:17], "big"), d[17:25].hex(),
            int.from_bytes(d[25:27], "big"), int.from_bytes(d[27:29], "big"), int.from_bytes(d[29:31], "big"),
            int.from_bytes(d[31:33], "big"), int.from_bytes(d[33:35], "big"))))
    return out


def bpdu_rows(frames, src):
    """bpdus() as lines that start with the capture time."""
    return ["%.2f %s" % row for row in bpdus(frames, src)]


def uptime_of(ns):
    """Asks the board's uptime from namespace ns, on a socket made for each
    ask, so that a late answer to an earlier ask is never taken for this
    one's; None when the answer is lost. Asked every ASK_EVERY at the
    most: each ask is a console line and a turn of the board's one control
    loop, and back to back they would crowd the board the test watches."""
    def ask():
        time.sleep(ASK_EVERY)
        s = ns_socket(str(ns), socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.settimeout(2)
            s.sendto(b"read /proc/uptime", (BOARD, 7777))
            return float(s.recv(256).split()[0])
        except (OSError, ValueError, IndexError):
            return None
        finally:
            s.close()
    return ask


HELLO = 1.0  # br0's hello time in the test (br 2 100), seconds
HELLOS = 8   # hellos judged on each port
ASK_EVERY = 0.02  # seconds between asks of the board's clock (its readings' spacing)


class BridgeStp(BridgeCase):
    TAP_A, TAP_B = "vbsa0", "vbsb0"
    MAC_A = "02:00:00:00:0a:01"

    def setUp(self):
        why = why_not("tcpdump", "tshark", scapy=True)
        if why:
            self.skipTest(why)
        probe = "vbsprobe%d" % (os.getpid() % 1000)
        r = ip("link", "add", probe, "type", "bridge", check=False)
        if r.returncode:
            self.skipTest("no host bridges: " + r.stderr.strip())
        ip("link", "del", probe, check=False)
        self.ns_a = ns = Namespace("brstp", self)
        ns.ip("link", "add", "hbr", "type", "bridge", "stp_state", "1", "forward_delay", "400", "hello_time", "100")
        for tap in (self.TAP_A, self.TAP_B):
            ns.tap(tap, up=False)
            ns.ip("link", "set", tap, "master", "hbr")
        ns.address("hbr", HOST + "/24", self.MAC_A, up=False)
        for dev in ("hbr", self.TAP_A, self.TAP_B):
            ns.ip("link", "set", dev, "up")
        self.dir = scratch(self, "veska-brstp-")

    def capture(self, tap):
        return Capture(self, self.ns_a, tap, "ether dst 01:80:c2:00:00:00", path=os.path.join(
            self.dir, "%s-%d.pcap" % (tap, len(os.listdir(self.dir)))))

    def bpdu(self, hexbytes, src=None):
        r = scapy_run(self.ns_a, "bridge_peer.py", "bpdu", self.TAP_A, src or self.MAC_A, hexbytes, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def host_state(self, tap):
        return self.ns_a.run("cat", "/sys/class/net/%s/brport/state" % tap).stdout.strip()

    def check_hello_pace(self, brackets):
        """brackets: for each hello in turn, the board times between which
        it was sent. br0's hello timer and each port's hold timer (which
        keeps a port's BPDUs a second apart) are rounded to whole seconds
        of the board's clock, down when within a quarter second past one,
        else up. So the gaps are one hello, except after a BPDU that left
        between whole seconds (one sent as the hello time was set): the
        next waits for the hold timer, from 0.75 to 1.75 hellos later. A
        quarter of a hello either side covers the timers' lateness and a
        frame's time on its way out (a tenth of a second seen)."""
        low_gap, high_gap = 0.5 * HELLO, 2.0 * HELLO
        # No gap the board's clock shows outside that: a hello missed, or
        # one sent twice, fails however the host was loaded.
        for (low1, high1), (low2, high2) in zip(brackets, brackets[1:]):
            self.assertGreater(high2 - low1, low_gap, brackets)
            self.assertLess(low2 - high1, high_gap, brackets)
        # The same over the whole run, where the readings' own uncertainty
        # counts only twice: a pace off the hello time shows here even were
        # each gap's readings too coarse to show it.
        gaps = len(brackets) - 1
        (first_low, first_high), (last_low, last_high) = brackets[0], brackets[-1]
        self.assertGreater(last_high - first_low, gaps * low_gap, brackets)
        self.assertLess(last_low - first_high, gaps * high_gap, brackets)

    def test_spanning_tree_with_the_host_bridge(self):
        self.boot(icount=4_000_000_000_000)
        self.expect("br0: port 2(eth1) entered forwarding state")
        # The host's bridge forwards to br0 only once its ports learnt (4 s each step).
        self.assertTrue(wait_until(lambda: self.ping(self.ns_a, BOARD, 1, 1), 120), self.console()[-3000:])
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

        # Board root: the host blocks its tap towards eth1. The hellos'
        # times are judged on the board's clock, read over and over from
        # before the captures start, so that each frame's capture time has
        # board times on both sides of it.
        clock = BoardClock(uptime_of(self.ns_a))
        self.addCleanup(clock.stop)
        caps = [self.capture(self.TAP_A), self.capture(self.TAP_B)]
        self.assertTrue(wait_until(lambda: self.host_state(self.TAP_B) == "4", 60, step=0.2),
                        self.host_state(self.TAP_B) + self.console()[-3000:])
        root = "1000" + BOARD_MAC.replace(":", "")

        def hellos(frames, src):
            return [r for r in bpdus(frames, src) if " hello 0100 " in r[1]]
        # However slow the board runs, so many hellos on each tap.
        for cap, src in zip(caps, (BOARD_MAC, eth1_mac)):
            cap.wait(lambda fr, src=src: len(hellos(fr, src)) >= HELLOS, 120)
        for cap, port, src in zip(caps, ("8001", "8002"), (BOARD_MAC, eth1_mac)):
            rows = hellos(cap.stop(), src)
            self.assertGreaterEqual(len(rows), HELLOS, rows)
            for _, r in rows:
                self.assertRegex(r, r"^0180c2000000 flags [08][01] root %s cost 0 bridge %s port %s age 0000 "
                                 r"max 1400 hello 0100 fwd 0400$" % (root, root, port))
            self.check_hello_pace([clock.bracket(t) for t, _ in rows])
            r = subprocess.run(["tshark", "-r", cap.path, "-Y", "eth.src == %s && stp" % src, "-T", "fields",
                                "-e", "llc.dsap", "-e", "llc.ssap", "-e", "stp.type", "-e", "stp.root.hw",
                                "-e", "stp.bridge.prio", "-e", "stp.port"], capture_output=True, text=True)
            first = r.stdout.splitlines()[0].split("\t")
            self.assertEqual(first[:4], ["0x42", "0x42", "0x00", BOARD_MAC], r.stdout)  # br0's address
            self.assertEqual(first[4], "4096", r.stdout)
            self.assertEqual(int(first[5], 16), int(port, 16), r.stdout)

        clock.stop()

        # A TCN to the root on eth0: hellos with the topology change flags.
        cap = self.capture(self.TAP_A)
        mark = self.board.mark()
        self.bpdu("42420300000080")
        self.expect("br0: port 1(eth0) received tcn bpdu", 60, mark)
        self.expect("br0: topology change detected, propagating", 60, mark)
        self.assertEqual(self.read("/sys/class/net/br0/bridge/topology_change"), "1")
        cap.wait(lambda fr: {"81", "01"} <= {r.split()[3] for r in bpdu_rows(fr, BOARD_MAC)}, 60)
        rows = bpdu_rows(cap.stop(), BOARD_MAC)
        flags = [r.split()[3] for r in rows]
        self.assertIn("81", flags, rows)
        self.assertIn("01", flags, rows)

        # A configuration older than its max age.
        mark = self.board.mark()
        # protocol, version, type, flags, root, cost, bridge, port, then the
        # four times: message age 21 s (0x1500) over max age 20 s (0x1400).
        old = "424203" + "0000" + "00" + "00" + "00" + "f000020000000b09" + "00000000" + "f000020000000b09" + \
              "8001" + "1500" + "1400" + "0100" + "0400"
        self.bpdu(old, "02:00:00:00:0a:01")
        self.expect("br0: port 1 config from 02:00:00:00:0a:01 (message_age 2100l > max_age 2000l)", 60, mark)
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_port"), "0")

        # Host root: eth0 is the root port, eth1 blocks.
        mark = self.board.mark()
        self.ns_a.ip("link", "set", "hbr", "type", "bridge", "priority", "0")
        self.expect("br0: port 2(eth1) entered blocking state", 60, mark)
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_port"), "1")
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "4")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_id"), "0000." + self.MAC_A.replace(":", ""))

        # The host bridge goes: after max age the neighbour is lost.
        mark = self.board.mark()
        self.ns_a.ip("link", "del", "hbr")
        self.ns_a.address(self.TAP_A, HOST + "/24")
        self.expect("br0: port 1(eth0) neighbor 0000.%s lost" % self.MAC_A, 120, mark)
        wait_until(lambda: self.read("/sys/class/net/br0/bridge/root_port") == "0", 60, step=0.2)
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_port"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/root_id"), "1000." + BOARD_MAC.replace(":", ""))

        # User-space STP: the kernel sends no BPDU and keeps the state set.
        self.assertEqual(self.ask("br 5 0"), "0")
        self.assertEqual(self.ask("write /tmp/bridge-stp.exit 0"), "1")
        self.assertEqual(self.ask("br 5 1"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "2")
        self.assertEqual(self.read("/tmp/bridge-stp.log"), "br0 start env 0|br0 start env 0")
        cap = self.capture(self.TAP_B)
        self.board.wait_board_clock(self.board.board_uptime() + 4)
        self.assertEqual(bpdu_rows(cap.stop(), eth1_mac), [])
        self.assertEqual(self.ask("state eth1 4"), "0")
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "4")
        self.board.wait_board_clock(self.board.board_uptime() + 1)
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "4")
        self.assertEqual(self.ask("state eth1 3"), "0")
        self.assertEqual(self.read("/sys/class/net/eth1/brport/state"), "3")
        mark = self.board.mark()
        self.assertEqual(self.ask("br 5 0"), "0")
        self.expect("br0: userspace STP stopped, return code 0", 60, mark)
        self.assertTrue(self.read("/tmp/bridge-stp.log").endswith("br0 stop env 0"))
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "0")

        # bpdu_guard (in-kernel STP again): any valid BPDU disables the port.
        self.assertEqual(self.ask("write /tmp/bridge-stp.exit 1"), "1")
        self.assertEqual(self.ask("br 5 1"), "0")
        self.assertEqual(self.read("/sys/class/net/br0/bridge/stp_state"), "1")
        wait_until(lambda: self.read("/sys/class/net/eth0/brport/state") == "3", 60, step=0.2)
        self.assertEqual(self.ask("write /sys/class/net/eth0/brport/bpdu_guard 1"), "1")
        mark = self.board.mark()
        self.bpdu("42420300000080")
        self.expect("br0: BPDU received on blocked port 1(eth0)", 60, mark)
        self.expect("br0: port 1(eth0) entered disabled state", 60, mark)

        # eth0 is disabled now: the board is stopped without its answer.
        self.assertNotIn("Oops", self.console())


if __name__ == "__main__":
    unittest.main()
