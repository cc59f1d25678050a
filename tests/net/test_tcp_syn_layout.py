"""The board's SYN and SYN-ACK as the host's tcpdump sees them: GE0 of the PB42
board is a TAP device in a namespace of the test's own (10.231.1.2/24), the
board's /init is the TCP tool (10.231.1.1). The tool's control port makes the
board connect to the host's `nc -l`, and the host's `nc` connects to the
board's echo port; tcpdump captures the board's two handshake segments, and
their option bytes must be exactly what scapy builds for the same values:
MSS, SACK permitted folded into the timestamp word, timestamps (value
echoed where the host sent one), NOP and window scale. Traffic is a handful
of segments; the namespace is always removed. Without namespaces, tcpdump,
nc or scapy the test is skipped."""
import os
import shutil
import subprocess
import unittest

from netlib import Capture, nc_listener
from tcp_board import BOARD, HOST, TAP, TcpBoardCase

SCAPY_PY = "/usr/bin/python3"

# Runs with the system's interpreter (Debian's scapy): reads the capture and,
# for each TCP segment with SYN from the board, prints its flags, the option
# bytes and the bytes scapy makes from the values found in them.
CHECK = r"""
import sys
from scapy.all import rdpcap, IP, TCP
for p in rdpcap(sys.argv[1]):
    if IP not in p or TCP not in p or p[IP].src != sys.argv[2] or not p[TCP].flags & 0x02:
        continue
    t = p[TCP]
    raw = bytes(t)[20:t.dataofs * 4]
    vals = dict((k, v) for k, v in t.options)
    want = bytes(TCP(options=[("MSS", vals["MSS"]), ("SAckOK", b""), ("Timestamp", vals["Timestamp"]),
                              ("NOP", None), ("WScale", vals["WScale"])]))[20:]
    print("%s %s %s %d" % (t.sprintf("%TCP.flags%"), raw.hex(), want.hex(), vals["Timestamp"][1]))
"""


class TcpSynLayout(TcpBoardCase):
    def setUp(self):
        if not shutil.which("tcpdump"):
            self.skipTest("no tcpdump")
        if subprocess.run([SCAPY_PY, "-c", "import scapy.all"], capture_output=True).returncode:
            self.skipTest("no scapy for " + SCAPY_PY)
        super().setUp()

    def test_board_syn_and_synack_options(self):
        self.boot()
        dump = Capture(self, self.ns, TAP, "src host %s and tcp[tcpflags] & tcp-syn != 0" % BOARD, count=2,
                       path=os.path.join(self.dir, "syn.pcap"))

        # The board as client: its SYN.
        listener = nc_listener(self, self.ns, HOST, "7101", port=7101)
        self.nc(5000, b"connect %s 7101 hello\n" % HOST.encode(), timeout=60)
        # The board keeps its end open: what it said is all this needs.
        self.assertTrue(listener.wait_line("board calling", 60), self.console())
        listener.end()

        # The board as server: its SYN-ACK to the host's SYN with timestamps.
        self.assertEqual(self.nc(7, b"syn-ack please\n", timeout=60), b"syn-ack please\n", self.console())
        dump.stop(timeout=60)

        r = subprocess.run([SCAPY_PY, "-c", CHECK, dump.path, BOARD], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = {}
        for line in r.stdout.split("\n"):
            if line:
                flags, raw, want, tsecr = line.split()
                seen[flags] = (raw, want, int(tsecr))
        self.assertEqual(sorted(seen), ["S", "SA"], r.stdout)
        for flags, (raw, want, tsecr) in seen.items():
            self.assertEqual(raw, want, flags)
            # 02 04 mss, 04 02 08 0a tsval tsecr, 01 03 03 shift: 20 bytes.
            self.assertEqual(len(raw), 40, flags)
            self.assertTrue(raw.startswith("020405b4") and raw[8:16] == "0402080a" and raw[32:38] == "010303",
                            raw)
        self.assertEqual(seen["S"][2], 0)  # nothing to echo in an active open
        self.assertNotEqual(seen["SA"][2], 0)  # the host's timestamp echoed

        self.finish()


if __name__ == "__main__":
    unittest.main()
