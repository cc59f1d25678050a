"""The host's iperf3 against the board's iperf3 endpoint over the host TAP
device (the namespace tests' set-up): 20 MiB host to board, then 20 MiB
board to host (-R), each in a boot of its own beside a boot that only
answers and quits. A rate is the data moved over the time the board's CPU
was busy moving it: the transfer boot's executed instructions less the
quitting boot's, at one instruction a cycle of the PB42's 320 MHz CPU.
Time the board spends asleep waiting for the host peer is left out: a
sleeping board's clock is held to the host's, so a peer slowed by the
machine's load would slow a rate read on the board's clock, and two runs of
the same build would differ by the load, not by the kernel. Then the
emulated instructions per KiB moved (both directions' instructions over
both directions' KiB). The host's iperf3 must report the transfer whole.
Without the right to make namespaces, /dev/net/tun or iperf3 it prints
nothing and says why on stderr."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from tcp_board import BOARD, NS, TAP, TcpBoardCase, in_ns, why_not
from bench_profile import functions

MIB = 20
CPU_HZ = 320e6  # ar7161 (-M help)
figures = {}
# With --profile [TOP] [to|both]: only the board-to-host transfer (with
# "to", host-to-board; with "both", the two as the figure has them), under
# the emulator's profiler, and the functions that run the most a KiB moved.
PROFILE = sys.argv[1:2] == ["--profile"]
TOP = int(sys.argv[2]) if PROFILE and len(sys.argv) > 2 and sys.argv[2].isdigit() else 30
TO_BOARD = PROFILE and sys.argv[-1] == "to"
BOTH = PROFILE and sys.argv[-1] == "both"
KIB = (2 if BOTH or not PROFILE else 1) * MIB * 1024
profiles = {}


class IperfBench(TcpBoardCase):
    def setUp(self):
        super().setUp()
        # The host acknowledges every segment at once, whatever its load.
        subprocess.run(["ip", "-n", NS, "route", "change", BOARD.rsplit(".", 1)[0] + ".0/24", "dev", TAP,
                        "quickack", "1"], check=True, capture_output=True)

    def run_board(self, work, name):
        prof = os.path.join(self.work, name + ".prof") if PROFILE else None
        board, _ = self.boot(extra=["-report-icount"] + (["-profile", prof] if prof else []))
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x")
        work()
        self.nc(5000, b"quit\n", timeout=30)
        self.assertIsNotNone(board.wait_exit(timeout=120), "the board did not quit")
        board.stop()
        # The emulator's report joins the console on the board's output.
        m = re.search(r"^icount: (\d+)$", board.console(), re.M)
        self.assertTrue(m, "no icount")
        if prof:
            profiles[name] = functions(prof)
        return int(m.group(1))

    def iperf(self, *args):
        r = in_ns("iperf3", "-c", BOARD, "-J", "--connect-timeout", "20000", "-n", "%dM" % MIB, *args,
                  timeout=300, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-1000:] + r.stderr)
        # The board's side of the test (the receiver's sum without -R, the
        # sender's with it, from the results the board sends) moved it all.
        end = json.loads(r.stdout)["end"]
        moved = end["sum_sent" if "-R" in args else "sum_received"]["bytes"]
        self.assertGreaterEqual(moved, MIB * 1024 * 1024, r.stdout[-1000:])

    def test_bench(self):
        self.work = tempfile.mkdtemp(prefix="veska-iperf-")
        self.addCleanup(shutil.rmtree, self.work, True)
        base = self.run_board(lambda: None, "base")
        moved = 0
        for name, args, run in (("tcp_iperf_to_board", (), not PROFILE or TO_BOARD or BOTH),
                                ("tcp_iperf_from_board", ("-R",), not TO_BOARD)):
            if not run:
                continue
            busy = self.run_board(lambda: self.iperf(*args), name) - base
            self.assertGreater(busy, 0)
            figures[name] = MIB * 8 * 1024 * 1024 / (busy / CPU_HZ) / 1e6
            moved += busy
        figures["tcp_iperf_per_kib"] = moved / KIB

if __name__ == "__main__":
    why = why_not() or (None if shutil.which("iperf3") else "no iperf3")
    if why:
        sys.stderr.write("tcp_iperf: skipped: %s\n" % why)
        sys.exit(0)
    r = unittest.TextTestRunner(stream=open(os.devnull, "w")).run(unittest.defaultTestLoader.loadTestsFromTestCase(IperfBench))
    if not r.wasSuccessful():
        for _, text in r.failures + r.errors:
            sys.stderr.write(text)
        sys.exit(1)
    if PROFILE:
        for name in ("tcp_iperf_to_board", "tcp_iperf_from_board"):
            if name in figures:
                print("%s %.1f Mbit/s" % (name, figures[name]))
        print("%d instructions a KiB" % figures["tcp_iperf_per_kib"])
        a = profiles["base"]
        runs = [profiles[n] for n in ("tcp_iperf_to_board", "tcp_iperf_from_board") if n in profiles]
        b = {f: sum(r.get(f, 0) - a.get(f, 0) for r in runs) for f in set(a).union(*runs)}
        diff = sorted(((c, f) for f, c in b.items()), reverse=True)
        for count, fn in diff[:TOP]:
            print("%10.1f  %s" % (count / KIB, fn))
        sys.exit(0)
    print("tcp_iperf_to_board %.1f Mbit/s" % figures["tcp_iperf_to_board"])
    print("tcp_iperf_from_board %.1f Mbit/s" % figures["tcp_iperf_from_board"])
    print("tcp_iperf_per_kib %d instructions" % figures["tcp_iperf_per_kib"])
