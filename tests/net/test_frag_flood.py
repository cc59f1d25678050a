"""Floods of first fragments against a 32 MiB PB42 board: every fragment
opens a reassembly queue that never completes, so the queues' memory must
stay within the family's thresholds (high 4 MiB) and the board must not run
short of memory. The board's /init is the IPv6 host archive's
(tests/user/progs/ipv6_host.cpp), read and set through its control port.

Namespace A holds the board's eth0 tap in a bridge, with 10.231.1.2/24 and
2001:db8:1::2/64; namespace B, a second host on the same link through a
veth pair, holds 10.231.1.3/24 and 2001:db8:1::3/64. The board gets
2001:db8:1::1/64 beside 10.231.1.1/24, and ipfrag_time and ip6frag_time of
5 s, so the queues expire soon after the flood.

One case a family: A sends first fragments of 64 and 1232 bytes, each with
an identification of its own (tests/net/frag_flood.py); meanwhile B pings
the board once a second over IPv4 and IPv6. Checked: free memory
(/proc/meminfo) never falls more than 5 MiB below its level before the
flood; at most 1 in 10 pings is lost; once the queues have expired free
memory is back within 5 % of that level; then a 60,000-byte ping from B is
answered; the console shows no allocation failure and no call trace.

Traffic is bounded in count and time; the board is stopped and both
namespaces removed in every case. Skipped without ping, scapy or the right
to make namespaces."""
import os
import re
import subprocess
import threading
import time
import unittest

from ipv6_host_board import BOARD_MAC0, BoardClassCase, bridged_board, bridged_hosts
from netlib import NET, PY, wait_until, why_not

TAP, BRIDGE, VETH_A, VETH_B = "vff0", "vffbr0", "vffa0", "vffb0"
A4, B4, BOARD4 = "10.231.1.2", "10.231.1.3", "10.231.1.1"
A6, B6, BOARD6 = "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::1"
FLOOD_COUNT, FLOOD_RATE = 9000, 1500
EXPIRY = 5  # seconds, the board's ipfrag_time and ip6frag_time
# The family's high threshold and 1 MiB for everything else a flood moves.
BOUND = 5 * 1024 * 1024
FAILURES = ("page allocation failure", "Call Trace", "out of memory", "Kernel panic", "Oops")

CASES = (
    # name, the flood's source and destination
    ("ipv4", A4, BOARD4),
    ("ipv6", A6, BOARD6),
)
PINGS = ((["ping", "-4"], BOARD4), (["ping", "-6"], BOARD6))


def mem_free(text):
    m = re.search(r"^MemFree:\s+(\d+) kB$", text, re.M)
    return int(m.group(1)) * 1024 if m else None


def rx_packets(text, dev="eth0"):
    """The device's received packets from /proc/net/dev."""
    m = re.search(r"^\s*%s:\s*\d+\s+(\d+)" % dev, text, re.M)
    return int(m.group(1)) if m else None


def ping_counts(out):
    m = re.search(r"(\d+) packets transmitted, (\d+) received", out)
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


class FragFlood(BoardClassCase):
    @classmethod
    def set_up(cls):
        why = why_not("ping", scapy=True)
        if why:
            raise unittest.SkipTest(why)
        cls.ns_a, cls.ns_b = bridged_hosts(cls.cleanups, "ff", TAP, BRIDGE, (VETH_A, VETH_B), (A6, A4), (B6, B4))
        cls.board = bridged_board(cls.cleanups, cls.ns_a, TAP, BRIDGE, extra=["-m", "32M"])
        for setting, value in (("net/ipv4/ipfrag_time", EXPIRY), ("net/ipv6/ip6frag_time", EXPIRY)):
            answer = cls.board.ask("write /proc/sys/%s %d" % (setting, value))
            if answer != "ok":
                raise AssertionError("%s: %s" % (setting, answer))
        answer = cls.board.ask("addr eth0 %s/64" % BOARD6)
        if answer != "ok":
            raise AssertionError("address: " + answer)

    def free(self):
        """The board's free memory in bytes, or None when it did not answer."""
        try:
            return mem_free(self.board.ask("read /proc/meminfo", timeout=3))
        except (TimeoutError, OSError):
            return None

    def ping(self, tool, dest, **kw):
        return self.ns_b.run(*tool, "-n", *sum(([k, str(v)] for k, v in kw.items()), []), dest, timeout=300)

    def wait_free_back(self, level, seconds):
        """Free memory as it was within 5 % of `level`, or the last reading."""
        got = []

        def back():
            got.append(self.free())
            return got[-1] is not None and got[-1] >= level * 0.95

        wait_until(back, seconds, step=0.5)
        return got[-1]

    def test_first_fragment_flood(self):
        for name, src, dst in CASES:
            with self.subTest(name):
                self.flood(name, src, dst)

    def flood(self, name, src, dst):
        # Both pings answered first, so neighbour discovery is done.
        for t, addr in PINGS:
            r = self.ping(t, addr, **{"-c": 3, "-i": 0.5, "-W": 5})
            self.assertNotEqual(ping_counts(r.stdout)[1], 0, r.stdout + r.stderr)
        before = self.free()
        self.assertIsNotNone(before)
        received = rx_packets(self.board.ask("read /proc/net/dev"))
        seconds = FLOOD_COUNT // FLOOD_RATE + 4
        pings = {}

        def pinger(t, addr):
            pings[t[1]] = self.ping(t, addr, **{"-i": 1, "-w": seconds, "-W": 1})

        threads = [threading.Thread(target=pinger, args=(t, a)) for t, a in PINGS]
        for t in threads:
            t.start()
        flood = self.ns_a.popen(PY, os.path.join(NET, "frag_flood.py"), "--iface", TAP, "--dst-mac", BOARD_MAC0,
                                "--src", src, "--dst", dst, "--count", str(FLOOD_COUNT), "--rate", str(FLOOD_RATE),
                                "--first-id", str(0x1000 + (0 if name == "ipv4" else 0x10000)),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lowest, readings = before, 0
        while flood.poll() is None or any(t.is_alive() for t in threads):
            got = self.free()
            if got is not None:
                lowest, readings = min(lowest, got), readings + 1
            time.sleep(0.5)  # the readings' pace while the flood runs
        out, err = flood.communicate()
        for t in threads:
            t.join()
        self.assertIn("sent %d" % FLOOD_COUNT, out, err)
        where = "%s flood: free %d before, %d at the lowest\n%s" % (name, before, lowest,
                                                                     self.board.console()[-3000:])
        # Most of the flood reached the board (far more than the thresholds
        # hold), and it answered meanwhile, so its memory was watched.
        received = rx_packets(self.board.ask("read /proc/net/dev")) - received
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print("%s: %d frames in, free %d before, %d at the lowest; pings %s" %
                  (name, received, before, lowest, {f: ping_counts(r.stdout) for f, r in pings.items()}))
        self.assertGreaterEqual(received, FLOOD_COUNT // 2, where)
        self.assertGreaterEqual(readings, 3, where)
        self.assertGreaterEqual(lowest, before - BOUND, where)
        for family, r in pings.items():
            sent, got = ping_counts(r.stdout)
            self.assertGreater(sent, 0, r.stdout + r.stderr)
            self.assertLessEqual(sent - got, sent // 10, "ping %s during the %s flood:\n%s" % (family, name, r.stdout))
        # The queues expire EXPIRY seconds after their fragment; what they
        # held comes back.
        back = self.wait_free_back(before, EXPIRY + 60)
        self.assertIsNotNone(back, where)
        self.assertGreaterEqual(back, before * 0.95, where)
        for t, addr in PINGS:
            r = self.ping(t, addr, **{"-c": 2, "-i": 1, "-W": 10, "-s": 60000})
            self.assertNotEqual(ping_counts(r.stdout)[1], 0, "60,000-byte %s after the %s flood:\n%s" %
                                (t[1], name, r.stdout + r.stderr))
        console = self.board.console()
        for text in FAILURES:
            self.assertNotIn(text, console, where)


if __name__ == "__main__":
    unittest.main()
