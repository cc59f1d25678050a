"""The PB42 board running the TCP tool (tcp_tool as /init) on a host TAP
device in a namespace of the test's own: the namespace's address is
10.231.1.2/24, the board's 10.231.1.1. TcpBoardCase makes the namespace,
boots the board, follows its console and runs host tools in the namespace;
everything is removed when the test ends. With a fault script the board's
frames go through fault_relay.py (the emulator's UDP back end on the
namespace's loopback) on their way to and from the tap."""
import functools
import json
import os
import subprocess
import unittest

from netlib import NET, PY, Board, Capture, Namespace, archive, run_in, scratch, wait_until, why_not

HERE = NET
NS = "veska-tcp4-%d" % os.getpid()
TAP = "vtap0"
BOARD = "10.231.1.1"
HOST = "10.231.1.2"
ARCHIVE = archive("tcp-tool.cpio")
BIG = 10 * 1024 * 1024
# The fault relay's end and the board's, on the namespace's loopback.
RELAY_ADDR, RELAY_BOARD = "127.0.0.1:47001", "127.0.0.1:47002"

in_ns = functools.partial(run_in, NS)


def source_stream(n):
    """The board's source bytes: xorshift32 from 0x12345678, big-endian words."""
    out = bytearray()
    x = 0x12345678
    while len(out) < n:
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out += x.to_bytes(4, "big")
    return bytes(out[:n])


def tcpdump_capture(case, ns, tap, path, ports, closing=BOARD):
    """tcpdump in namespace ns on the tap for these TCP ports into path,
    killed at the case's end at the latest; call what it returns to stop it
    (after a closing datagram to `closing` has come through) and get the
    capture's lines (numeric, absolute sequence numbers)."""
    cap = Capture(case, ns, tap, " or ".join("tcp port %d" % p for p in ports), snaplen=128, path=path,
                  closing=closing)

    def stop():
        cap.stop()
        return cap.text("-S", "-tt")
    return stop


class TcpBoardCase(unittest.TestCase):
    def setUp(self):
        why = why_not("nc")
        if why:
            self.skipTest(why)
        self.ns = Namespace("tcp4", self, name=NS)
        self.ns.tap(TAP, HOST + "/24")
        self.dir = scratch(self, "veska-tcp-")

    def start_relay(self, script):
        """The fault relay (fault_relay.py) between the board's UDP back end
        and the tap; its log is self.relay_log."""
        self.ns.ip("link", "set", "lo", "up")
        self.relay_log = os.path.join(self.dir, "relay.log")
        relay = self.ns.popen(PY, os.path.join(HERE, "fault_relay.py"), "--tap", TAP, "--listen", RELAY_ADDR,
                              "--board", RELAY_BOARD, "--script", json.dumps(script), "--log", self.relay_log,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: relay.poll() is None and relay.kill())

        def ready():
            if relay.poll() is not None:
                self.fail("the fault relay ended: " + relay.stderr.read())
            if os.path.exists(self.relay_log):
                with open(self.relay_log) as f:
                    return "relay: ready" in f.read()
        self.assertTrue(wait_until(ready, 60, step=0.1), "the fault relay never got ready")
        self.relay = relay

    def stop_relay(self):
        """Ends the relay; its log's lines."""
        self.relay.terminate()
        try:
            self.relay.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.relay.kill()
        with open(self.relay_log) as f:
            return f.read().splitlines()

    def boot(self, relay=None, extra=()):
        """Boots the board on the tap, or through the fault relay with the
        given script; extra: more emulator options. Returns the board twice
        (what finish() takes)."""
        if relay is not None:
            self.start_relay(relay)
            port = "socket,id=t0,udp=%s,localaddr=%s" % (RELAY_ADDR, RELAY_BOARD)
        else:
            port = TAP
        self.board = Board(self.ns, ARCHIVE, ports=[port], extra=extra)
        self.addCleanup(self.board.kill)
        self.board.expect(self, "tcp_tool: ready", 240)
        return self.board, self.board

    def console(self):
        return self.board.console()

    def wait_console(self, pattern, timeout=120):
        """The first match of pattern in the console, waiting for it."""
        return self.board.wait_for(pattern, timeout)

    def control(self, line):
        return self.nc(5000, line.encode() + b"\n", timeout=60).decode(errors="replace")

    def capture(self, ports):
        """tcpdump on the tap for these TCP ports; call what it returns to
        stop it and get the capture's lines."""
        return tcpdump_capture(self, NS, TAP, os.path.join(self.dir, "capture.pcap"), ports)

    def finish(self, bad=("Kernel panic", "Oops", "WARNING:")):
        """Powers the board off through tcp_tool's control port; its console
        must hold no panic, oops or warning. The command goes over the
        board's link: with the fault relay on it, finish before stop_relay,
        or the board never hears it and is killed a minute later."""
        self.nc(5000, b"quit\n", timeout=30)
        self.board.stop()
        self.board.assert_clean(self, bad)

    def nc(self, port, data, timeout=120, extra=()):
        r = in_ns("nc", "-N", "-w", "30", *extra, BOARD, str(port), input=data, timeout=timeout)
        return r.stdout

