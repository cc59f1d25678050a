"""A board whose switch ports are host TAP devices, each in a namespace of
the test's own (names with the test's pid), with the switch client (swctl)
as /init taking commands on the console. The taps are made in the
emulator's namespace, attached by the emulator, then moved into their
port's namespace and given 10.233.0.(10+N)/24; the board's eth0 is
10.233.0.1. SwitchBoardCase boots, sends commands, runs host tools in a
port's namespace and removes everything when the test ends."""
import os
import re
import unittest

from netlib import NET as HERE  # noqa: F401 (the tests' name)
from netlib import PY, Board, Namespace, archive, ip, read_pcap, run_in, why_not  # noqa: F401

PID = os.getpid()
EMU_NS = "veska-sw%d-emu" % PID
ARCHIVE = archive("swctl.cpio")
BOARD = "10.233.0.1"


def port_ns(n):
    return "veska-sw%d-p%d" % (PID, n)


def tap_name(n):
    return "vsw%d" % n


def host_ip(n):
    return "10.233.0.%d" % (10 + n)


def registers(info):
    """The switch's registers the monitor's "info" lists: {address: value}."""
    line = info.split("registers:")[1].split("\n")[0]
    return dict((int(a, 16), int(v, 16)) for a, v in re.findall(r" 0x([0-9a-f]+)=0x([0-9a-f]+)", line))


def pcap_frames(path):
    """The frames of a capture the emulator wrote, in order."""
    return [frame for _, frame in read_pcap(path)]


class SwitchBoardCase(unittest.TestCase):
    def setUp(self):
        why = why_not("ping")
        if why:
            self.skipTest(why)
        self.board = self.emu = None

    def boot(self, machine, board, ports, device, extra=(), monitor=False, addrs=None, pre=None):
        """ports: the switch port numbers to cable; device(ids) gives the
        -device value from {port: netdev id}; pre() runs once the
        emulator's namespace exists (for taps of the test's own)."""
        emu_ns = Namespace(None, self, name=EMU_NS)
        if pre:
            pre()
        port_nss = {}
        for n in ports:
            port_nss[n] = Namespace(None, self, name=port_ns(n))
            emu_ns.tap(tap_name(n), up=False)
        ids = {n: "p%d" % n for n in ports}
        args = ["-device", device(ids)]
        if monitor:
            self.monitor_path = os.path.join("/tmp", "veska-sw%d.mon" % PID)
        # IPv6 off from boot: the switch's counters and tables are to see
        # the hosts' frames only, not the board's own reports and probes.
        self.board = Board(emu_ns, ARCHIVE, machine=machine, machtype=None, ethaddr=None,
                           append="board=" + board + " ipv6.disable_ipv6=1", icount=400_000_000_000,
                           ports=["tap,id=p%d,ifname=%s,script=no,downscript=no" % (n, tap_name(n)) for n in ports],
                           gmacs=False, phy=(), extra=args + list(extra), stdin=True,
                           monitor=self.monitor_path if monitor else None)
        self.emu = self.board.emu
        self.addCleanup(self.stop)
        self.assertTrue(self.wait_for("swctl: ready", 240), self.console())
        # The emulator holds the taps: they go to their ports' namespaces.
        for n in ports:
            emu_ns.move(tap_name(n), port_nss[n], (addrs or {}).get(n, host_ip(n)) + "/24")

    def stop(self):
        if self.board:
            self.board.kill()

    @property
    def lines(self):
        """The console's lines so far."""
        return self.board.console().splitlines(True) if self.board else []

    def console(self):
        return self.board.console()

    def wait_for(self, pattern, timeout=60, start=0):
        """The first match of the regular expression in the console from
        the mark `start` (board.mark()) on; None when none comes in time."""
        return self.board.wait_for(pattern, timeout, start)

    def cmd(self, line, timeout=60):
        """Sends one command; returns the swctl lines it printed."""
        mark = self.board.mark()
        self.board.send(line)
        # The output, then the next prompt.
        if not self.board.wait_for(r"swctl: ready\r?$", timeout, mark):
            self.fail("no reply to %r\n%s" % (line, self.console()))
        got = [g.rstrip("\r") for g in self.board.lines(mark)]
        got = got[:next(i for i, g in enumerate(got) if g.endswith("swctl: ready")) + 1]
        return [g[g.index("swctl: "):] for g in got if "swctl: " in g and not g.endswith("ready")]

    def up_eth0(self, speed):
        """Addresses and brings up eth0; waits for its link at `speed`
        Mbit/s full duplex."""
        self.assertIn("swctl: ifup eth0 addr=0 up=0", self.cmd("ifup eth0 %s/24" % BOARD))
        self.assertTrue(self.wait_for(r"eth0: link up \(%dMbps/Full duplex\)" % speed, 60), self.console())

    def set_ok(self, line):
        out = self.cmd(line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))

    def value(self, line):
        """The value a "get" prints: a number or a port list."""
        out = self.cmd("get " + line)
        self.assertTrue(out and out[-1].endswith("err=0"), (line, out))
        got = [m.group(1) for m in (re.match(r"swctl: \S+ = (.*)$", o) for o in out) if m]
        self.assertTrue(got, (line, out))
        return got[-1]

    def in_ns(self, n, *args, timeout=60):
        return run_in(port_ns(n), *args, text=True, timeout=timeout)

    def ping(self, n, dst, count=2):
        r = self.in_ns(n, "ping", "-n", "-c", str(count), "-i", "0.3", "-W", "2", dst, timeout=60)
        if r.returncode:
            # Unanswered, the host is still resolving dst's address when
            # ping ends, its probes spent: the next ping's requests would
            # queue behind that resolution and go with its failure, never
            # reaching the wire. The next ping starts a resolution afresh.
            self.in_ns(n, "ip", "neigh", "flush", "to", dst)
        return r.returncode == 0

    def monitor(self, line):
        """One command to the emulator's monitor (boot with monitor=True)."""
        reply = self.board.monitor(line)
        if reply is None:
            raise OSError("the emulator's monitor does not answer " + line)
        return reply

    def counts(self):
        """counters() of the switch and the MACs, as the monitor shows them."""
        switch = self.monitor("info switch")
        return counters("" if "error: no switch" in switch else switch, self.monitor("info network"))


def counters(switch, network):
    """{("port", P): frames in, ("gmac", U): frames received} from the
    monitor's `info switch` and `info network`."""
    got = {}
    ports = re.findall(r"^ *port (\d+): .*?\bin[= ](\d+)", switch, re.M)
    assert len(ports) == len(set(p for p, _ in ports)), switch  # one switch chip
    for p, n in ports:
        got[("port", int(p))] = int(n)
    for u, n in re.findall(r"^gmac(\d): .* rx=(\d+) ", network, re.M):
        got[("gmac", int(u))] = int(n)
    return got
