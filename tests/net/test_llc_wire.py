"""802.2 LLC, SNAP and STP between the PB42 board's eth0 and the host, on a
tap in a namespace of the test's own. The self-test llc_wire.frames_on_eth0
(booted with "llc_wire=host") sends a UI frame, a SNAP frame and a bridge PDU,
which tshark decodes with the expected DSAP, SSAP, control, OUI and type.
Then scapy sends 802.3 frames (a good UI frame, one padded past its length
field, a length field below the LLC header, DSAP 0, a GARP frame, a known
and an unknown SNAP identifier, and a closing UI frame); the self-test's
SAP, SNAP client and spanning-tree users count exactly the frames that are
accepted. eth0's packet counters equal what tcpdump saw, both ways.

Skipped like the other namespace tests, and without tcpdump, tshark or
scapy."""
import os
import re
import shutil
import subprocess
import unittest

from netlib import Board, Capture
from tcp_board import PY, TAP, TcpBoardCase, in_ns
from veska_boot import SELFTEST_ELF

BOARD_MAC = "02:00:00:00:00:10"

SENDER = r"""
import sys
from scapy.all import Dot3, Ether, LLC, SNAP, Raw, get_if_hwaddr, sendp, raw
iface, board = sys.argv[1], sys.argv[2]
me = get_if_hwaddr(iface)
def dot3(dst, llc_bytes, length=None, pad_to=0):
    f = bytearray(raw(Dot3(dst=dst, src=me, len=length if length is not None else len(llc_bytes)) / Raw(llc_bytes)))
    f += b"\x00" * max(0, pad_to - len(f))
    return bytes(f)
frames = [
    dot3(board, bytes([0x60, 0x60, 0x03]) + b"host-ui-1"),               # counted, 9 bytes
    dot3(board, bytes([0x60, 0x60, 0x03]) + b"x" * 17, 20, pad_to=60),  # padded: 17 bytes
    dot3(board, bytes([0x60, 0x60]), 2, pad_to=60),                       # length below the header
    dot3(board, bytes([0x00, 0x60, 0x03]) + b"null"),                    # DSAP 0: no station
    dot3("01:80:c2:00:00:21", bytes([0x42, 0x42, 0x03, 0, 1, 2, 3])),    # GARP user 0x21 only
    dot3(board, bytes([0xaa, 0xaa, 0x03, 0, 0, 0x0c, 0x20, 0x00]) + b"snap"),  # the SNAP client
    dot3(board, bytes([0xaa, 0xaa, 0x03, 0, 0, 0x0c, 0x20, 0x01]) + b"snap"),  # unknown: dropped
]
for f in frames:
    sendp(f, iface=iface, verbose=False)
sendp(dot3(board, bytes([0x60, 0x60, 0x03]) + b"end"), iface=iface, verbose=False)
print("sent", len(frames) + 1)
"""


class LlcWire(TcpBoardCase):
    def setUp(self):
        for tool in ("tcpdump", "tshark"):
            if not shutil.which(tool):
                self.skipTest("no " + tool)
        if subprocess.run([PY, "-c", "import scapy.all"], capture_output=True).returncode:
            self.skipTest("no scapy")
        super().setUp()

    def test_frames_both_ways(self):
        dump = Capture(self, self.ns, TAP, path=os.path.join(self.dir, "llc.pcap"))
        self.board = Board(self.ns, None, ports=[TAP], kernel=SELFTEST_ELF, icount=200_000_000_000,
                           append="selftest=llc_wire llc_wire=host")
        self.addCleanup(self.board.kill)
        self.board.expect(self, "llc_wire: sent, waiting", 240)
        r = in_ns(PY, "-c", SENDER, TAP, BOARD_MAC, timeout=120, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.board.wait_exit(240)
        self.board.stop()
        # The host's closing UI frame is the last to cross; the board's came
        # before it.
        dump.stop(lambda frames: any(b"\x60\x60\x03end" in f for _, f in frames), timeout=60)
        cap = dump.path
        text = self.console()
        self.assertRegex(text, r"ok \d+ - llc_wire\.frames_on_eth0\n", text[-3000:])
        self.assertIn("sap 3 lengths 9 17 3 snap 1 stp 0 garp21 1", text)

        # The board's three frames, as tshark reads them.
        fields = ["eth.src", "eth.dst", "llc.dsap", "llc.ssap", "llc.control", "llc.oui", "llc.cisco_pid", "stp.type"]
        r = subprocess.run(["tshark", "-r", cap, "-Y", "llc && eth.src == " + BOARD_MAC, "-T", "fields",
                            *sum((["-e", f] for f in fields), [])], capture_output=True, text=True)
        rows = [dict(zip(fields, line.split("\t"))) for line in r.stdout.splitlines()]
        self.assertEqual(len(rows), 3, r.stdout + r.stderr)
        ui, snap, bpdu = rows
        self.assertEqual((ui["eth.dst"], ui["llc.dsap"], ui["llc.ssap"], ui["llc.control"]),
                         ("ff:ff:ff:ff:ff:ff", "0x60", "0x60", "0x0003"), ui)
        # tshark shows the OUI 00:00:0c in decimal, and its identifier as a PID of that OUI's table.
        self.assertEqual((snap["llc.dsap"], snap["llc.ssap"], snap["llc.oui"], snap["llc.cisco_pid"]),
                         ("0xaa", "0xaa", "12", "0x2000"), snap)
        self.assertEqual((bpdu["eth.dst"], bpdu["llc.dsap"], bpdu["llc.ssap"], bpdu["stp.type"]),
                         ("01:80:c2:00:00:00", "0x42", "0x42", "0x80"), bpdu)

        # eth0's counters against what tcpdump saw each way.
        m = re.search(r"llc_wire: eth0 rx (\d+) tx (\d+)", text)
        self.assertTrue(m, text[-2000:])
        r = subprocess.run(["tshark", "-r", cap, "-T", "fields", "-e", "eth.src"], capture_output=True, text=True)
        srcs = r.stdout.split()
        sent = sum(1 for s in srcs if s == BOARD_MAC)
        self.assertEqual(int(m.group(2)), sent, "tx against tcpdump")
        self.assertEqual(int(m.group(1)), len(srcs) - sent, "rx against tcpdump")

    def console(self):
        return self.board.console()


if __name__ == "__main__":
    unittest.main()
