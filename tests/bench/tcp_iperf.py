"""The host's iperf3 against the board's iperf3 endpoint over the host TAP
device (the namespace tests' set-up): 20 MiB host to board, then 20 MiB
board to host (-R). Prints the rates the board's end measured, on its own
(emulated) clock in both directions: as receiver host to board, as sender
board to host (the host's end of -R measures in host time, which while the
board is busy runs ahead of the emulated clock by the emulator's own speed,
so its rate is the emulator's and not the board's). Then the emulated
instructions per KiB moved (the run's instructions less those of a boot
that only quits, over both directions' KiB). Informational: the rates
depend on the host. Without the right to make namespaces, /dev/net/tun or
iperf3 it prints nothing and says why on stderr."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))
from tcp_board import BOARD, TcpBoardCase, in_ns, why_not  # noqa: E402
from bench_profile import functions  # noqa: E402

MIB = 20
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
    def run_board(self, work, name):
        prof = os.path.join(self.work, name + ".prof") if PROFILE else None
        emu, t = self.boot(extra=["-report-icount"] + (["-profile", prof] if prof else []))
        self.assertEqual(self.nc(7, b"x", timeout=60), b"x")
        work()
        self.nc(5000, b"quit\n", timeout=30)
        emu.wait(timeout=120)
        t.join(timeout=10)
        m = re.search(r"^icount: (\d+)$", emu.stderr.read(), re.M)
        self.assertTrue(m, "no icount")
        if prof:
            profiles[name] = functions(prof)
        return int(m.group(1))

    def iperf(self, *args):
        r = in_ns("iperf3", "-c", BOARD, "-J", "--connect-timeout", "20000", "-n", "%dM" % MIB, *args,
                  timeout=300, text=True)
        self.assertEqual(r.returncode, 0, r.stdout[-1000:] + r.stderr)
        # The board's side of the test: the receiver's sum without -R, the
        # sender's with it (both from the results the board sends).
        end = json.loads(r.stdout)["end"]
        return end["sum_sent" if "-R" in args else "sum_received"]["bits_per_second"] / 1e6

    def test_bench(self):
        self.work = tempfile.mkdtemp(prefix="veska-iperf-")
        self.addCleanup(shutil.rmtree, self.work, True)
        base = self.run_board(lambda: None, "base")

        def work():
            if not PROFILE or TO_BOARD or BOTH:
                figures["tcp_iperf_to_board"] = self.iperf()
            if not TO_BOARD:
                figures["tcp_iperf_from_board"] = self.iperf("-R")
        total = self.run_board(work, "run")
        figures["tcp_iperf_per_kib"] = (total - base) / KIB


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
        a, b = profiles["base"], profiles["run"]
        diff = sorted(((b.get(f, 0) - a.get(f, 0), f) for f in set(a) | set(b)), reverse=True)
        for count, fn in diff[:TOP]:
            print("%10.1f  %s" % (count / KIB, fn))
        sys.exit(0)
    print("tcp_iperf_to_board %.1f Mbit/s" % figures["tcp_iperf_to_board"])
    print("tcp_iperf_from_board %.1f Mbit/s" % figures["tcp_iperf_from_board"])
    print("tcp_iperf_per_kib %d instructions" % figures["tcp_iperf_per_kib"])
