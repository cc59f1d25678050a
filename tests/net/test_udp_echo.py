"""UDP between the host and the PB42 board: GE0 is a host TAP device in a
namespace of the test's own holding 10.231.1.2/24. The board's /init gives
eth0 10.231.1.1/24 and serves a UDP echo on port 7777. The host's `nc -u`
(netcat-openbsd) sends datagrams of several sizes and gets each back; a
datagram to a closed port is answered with an ICMP port unreachable (the
host's connected socket reports connection refused, and tcpdump, when
installed, sees type 3 code 3); scapy-made datagrams check the length and
checksum rules and the quote of the port unreachable (udp_frames.py), and
UDP-Lite datagrams the coverage rules of both directions (udplite_frames.py); and
the board as client sends a datagram to the host's listening `nc -u -l`. Traffic is bounded in count and time; the
namespace is always removed. Without the right to make namespaces, or
without nc, the test is skipped."""
import os
import shutil
import unittest

from netlib import PY, Capture, archive, boot, nc_listener, scapy_run, tap_namespace, wait_until, why_not

TAP = "vtap0"
BOARD = "10.231.1.1"

# Runs in the namespace: a connected UDP socket sends to a port nobody
# serves and reports what the next receive says.
REFUSED_PROBE = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.connect((sys.argv[1], int(sys.argv[2])))
s.send(b"anyone there?")
try:
    s.recv(100)
    print("answered")
except ConnectionRefusedError:
    print("refused")
except socket.timeout:
    print("timeout")
"""


class UdpEcho(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "udp4", why=why_not("nc"))

    def nc_roundtrip(self, payload):
        """One datagram to the echo port and the answer nc printed."""
        return self.ns.run("nc", "-u", "-w", "3", BOARD, "7777", input=payload, text=False, timeout=30).stdout

    def test_echo_refusal_and_board_client(self):
        board = boot(self, self.ns, archive("udp-echo.cpio"), "udp_echo: ready", ports=[TAP],
                     icount=200_000_000_000)
        log = board.console
        dump = Capture(self, self.ns, TAP, "icmp", count=1) if shutil.which("tcpdump") else None

        # The first datagram may wait for ARP: retry it a few times.
        got = wait_until(lambda: self.nc_roundtrip(b"hello board\n"), 60, step=0)
        self.assertEqual(got, b"hello board\n", log())
        for size in (1, 1472, 1473, 8000):
            payload = bytes((i * 7 + size) % 251 + 1 for i in range(size))
            self.assertEqual(self.nc_roundtrip(payload), payload, "%d bytes\n%s" % (size, log()))

        # A closed port: the host's socket hears the refusal.
        r = self.ns.run(PY, "-c", REFUSED_PROBE, BOARD, "7000", timeout=30)
        self.assertEqual(r.stdout.strip(), "refused", r.stdout + r.stderr + log())
        if dump:
            dump.stop(timeout=30)
            text = "\n".join(dump.text("-v"))
            self.assertIn("udp port 7000 unreachable", text, text)

        # Hand-made datagrams: lengths, checksums and the port unreachable's
        # quote; UDP-Lite with partial coverage, to the board's UDP-Lite
        # echo sockets. Exit status 2: no scapy.
        for args in (("udp_frames.py", BOARD, "7777", "7001"),
                     ("udplite_frames.py", BOARD, "7777", "7779", "7780", "7781", "7782")):
            r = scapy_run(self.ns, *args, timeout=120)
            if os.environ.get("VESKA_TEST_VERBOSE"):
                print(r.stdout, r.stderr)
            if r.returncode != 2:
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr + log())

        # The board as client: "call" makes it send to the host's port 7778.
        listener = nc_listener(self, self.ns, "-W", "1", "10.231.1.2", "7778", port=7778, udp=True)
        self.nc_roundtrip(b"call")
        self.assertEqual(listener.output(timeout=30), b"board calling\n", log())

        self.ns.run("nc", "-u", "-w", "1", BOARD, "7777", input=b"quit", text=False, timeout=30)
        board.stop()
        board.assert_clean(self)


if __name__ == "__main__":
    unittest.main()
