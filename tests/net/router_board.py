"""The PB42 board as an IPv4 router between two namespaces of the test's
own: A (10.231.1.2) on eth0 (10.231.1.1/24), B (10.231.2.2) on eth1
(10.231.2.1/24), on taps named with the process's PID. RouterBoardCase
makes the namespaces, boots the board with the multicast test's routing
daemon as /init serving its control port, turns ip_forward on and IPv6
off on both ports (no report or solicitation of the board's own on the
taps), keeps the board's neighbours reachable for the whole test, gives
the hosts the board's addresses for good and lets the board learn theirs
from a ping each way. With hold, B holds the frames' port so what
reaches B draws no reply. It reads the counters of the taps, the board
and the emulator (with the emulator's monitor); everything is removed
when the case ends."""
import json
import os
import re
import unittest

from netlib import NET, PY, Board, Namespace, Peer, archive, ip, scapy_run, why_not

PID = os.getpid()
NS_A, NS_B = "veska-pcA-%d" % PID, "veska-pcB-%d" % PID
TAP_A, TAP_B = "vpa%d" % PID, "vpb%d" % PID
BOARD_A, BOARD_B = "10.231.1.1", "10.231.2.1"
A, B = "10.231.1.2", "10.231.2.2"
BOARD_MAC0 = "02:00:00:00:00:10"
ARCHIVE = archive("mroute.cpio")
PEER = os.path.join(NET, "fwd_peer.py")
SIZE = 60  # the flood's frames: bytes before the check sequence


def proc_net_dev(text):
    """{device: (rx_packets, rx_errs, rx_drop, tx_packets, tx_errs, tx_drop)} from /proc/net/dev."""
    out = {}
    for line in text.splitlines()[2:]:
        name, _, rest = line.partition(":")
        f = [int(x) for x in rest.split()]
        out[name.strip()] = (f[1], f[2], f[3], f[9], f[10], f[11])
    return out


def link_stats(ns, dev):
    """(tx_packets, tx_dropped, rx_packets) of a host interface."""
    r = ip("-n", str(ns), "-j", "-s", "link", "show", "dev", dev)
    s = json.loads(r.stdout)[0]["stats64"]
    return s["tx"]["packets"], s["tx"]["dropped"], s["rx"]["packets"]


def network_info(text):
    """{unit: {key: number}} from the monitor's `info network`."""
    out = {}
    for line in text.splitlines():
        m = re.match(r"gmac(\d): (.*)", line)
        if not m:
            continue
        f = dict(re.findall(r"([a-z-]+)=(\d+)", m.group(2)))
        out[int(m.group(1))] = {k: int(v) for k, v in f.items()}
    return out


class RouterBoardCase(unittest.TestCase):
    def setUp(self):
        why = why_not()
        if why:
            self.skipTest(why)
        self.ns_a, self.ns_b = Namespace(None, self, name=NS_A), Namespace(None, self, name=NS_B)
        # Both taps start in A, where the emulator runs; B's moves to B once
        # the emulator holds it.
        self.ns_a.tap(TAP_A, A + "/24")
        self.ns_a.tap(TAP_B, up=False)
        self.asked = []  # every control request, in order
        self.board = self.holder = None

    def console(self):
        return self.board.console()

    def ask(self, command):
        """One control request, sent once (a resend would upset the counts
        the tests compare); the answer."""
        self.asked.append(command)
        r = scapy_run(self.ns_a, "fwd_peer.py", "ask", BOARD_A, command, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.console()[-2000:])
        return r.stdout

    def setting(self, path, value):
        """Writes a setting of the board's and reads it back."""
        self.assertEqual(self.ask("write %s %s" % (path, value)), "ok", path)
        self.assertEqual(self.ask("read " + path).strip(), str(value), path)

    def monitor(self, command):
        reply = self.board.monitor(command)
        self.assertIsNotNone(reply, "the emulator's monitor did not answer " + command)
        return reply

    def boot(self, monitor=True, hold=True, extra=()):
        """Boots the board and routes A and B through it."""
        self.board = Board(self.ns_a, ARCHIVE, ports=(TAP_A, TAP_B), append="serve", icount=4_000_000_000_000,
                           extra=extra, monitor=os.path.join("/tmp", "veska-router-%d.mon" % PID) if monitor else None)
        self.addCleanup(self.board.kill)
        if monitor:
            # A killed emulator leaves its monitor's socket behind.
            self.addCleanup(lambda: os.path.exists(self.board.monitor_path) and os.unlink(self.board.monitor_path))
        self.emu = self.board.emu
        self.board.expect(self, "mroute_daemon: ready", 240)
        self.ns_a.move(TAP_B, self.ns_b, B + "/24")
        self.ns_a.ip("route", "add", "10.231.2.0/24", "via", BOARD_A)
        self.ns_b.ip("route", "add", "10.231.1.0/24", "via", BOARD_B)
        self.setting("/proc/sys/net/ipv4/ip_forward", 1)
        for dev in ("eth0", "eth1"):
            self.setting("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % dev, 1)
            self.setting("/proc/sys/net/ipv4/neigh/%s/base_reachable_time_ms" % dev, 600000)
        self.mac1 = self.ask("read /sys/class/net/eth1/address").strip()
        self.assertRegex(self.mac1, r"^[0-9a-f]{2}(:[0-9a-f]{2}){5}$")
        # The hosts know the board's addresses for good, and the board learns
        # theirs from the pings, so no frame of a run waits on a neighbour.
        self.ns_a.ip("neigh", "replace", BOARD_A, "lladdr", BOARD_MAC0, "nud", "permanent", "dev", TAP_A)
        self.ns_b.ip("neigh", "replace", BOARD_B, "lladdr", self.mac1, "nud", "permanent", "dev", TAP_B)
        for ns, target in ((self.ns_a, B), (self.ns_b, A)):
            r = ns.run("ping", "-c", "2", "-W", "3", target, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + self.console()[-2000:])
        if hold:
            self.holder = Peer(self, self.ns_b, PY, PEER, "hold", stdin=True)
            self.assertTrue(self.holder.wait_line("holding"), self.holder.stderr())

    def flood(self, frames, rate=0, wait=True):
        """A offers `frames` frames for B at `rate` a second (0: as fast as
        the host takes them); (taken, refused) by the host's queue, or with
        wait=False the running sender (a Peer)."""
        p = Peer(self, self.ns_a, PY, PEER, "flood", TAP_A, BOARD_MAC0, A, B, str(SIZE), str(frames), str(rate))
        return self.flooded(p, frames) if wait else p

    def flooded(self, p, frames):
        out = p.output(timeout=300)
        self.assertEqual(p.p.returncode, 0, out + p.stderr())
        m = re.match(r"sent (\d+) taken (\d+) refused (\d+)", out)
        self.assertTrue(m, out + p.stderr())
        sent, taken, refused = map(int, m.groups())
        self.assertEqual((sent, taken + refused), (frames, frames))
        return taken, refused

    def qdisc_drops(self):
        """{device: packets the root queue discipline dropped} of eth0 and eth1."""
        out = {}
        for dev in ("eth0", "eth1"):
            reply = self.ask("qdisc " + dev)
            m = re.match(r"\S+ bytes \d+ packets \d+ drops (\d+)$", reply.strip())
            self.assertTrue(m, "qdisc %s: %s" % (dev, reply))
            out[dev] = int(m.group(1))
        return out

    def counters(self):
        """What the board, the taps and the emulator counted so far."""
        return {"board": proc_net_dev(self.ask("read /proc/net/dev")), "a": link_stats(NS_A, TAP_A),
                "b": link_stats(NS_B, TAP_B), "emu": network_info(self.monitor("info network"))}

    def finish(self):
        """Ends the board's run; it must have stayed sound."""
        if self.holder:
            self.holder.p.stdin.close()
            self.holder.p.wait(timeout=30)
        # The board powers off at once after its answer, which may not
        # leave before it does: its console says it quit.
        self.asked.append("quit")
        self.ns_a.run(PY, PEER, "ask", BOARD_A, "quit", timeout=60)
        self.board.expect(self, "mroute_daemon: done", 60)
        self.board.stop()
        self.board.assert_clean(self)
