"""Frames the PB42 board forwards per host second between two TAP back
ends (the pacing test's set-up, tests/net/router_board.py): A offers
64-byte frames (60 before the check sequence) for B at RATE a second,
paced, more than the board forwards, for SECONDS; the figure is the
frames leaving on B's tap over the host time between two readings of its
counter, from a quarter of the offer to its end. The host's queue must
have refused some of the offer (the board, not the sender, set the pace)
or the figure is only the sender's rate, and it is not printed. It is a
host-time figure: it follows the machine's speed and load, so it has no
aim. With --account it also prints the emulator's share of the window:
its CPU time in user and in system mode (from /proc) as fractions of the
host time, and the share of the offer the host's queue refused.
Without the right to make namespaces or /dev/net/tun it prints nothing and
says why on stderr."""
import os
import sys
import time
import unittest

from router_board import NS_B, TAP_B, RouterBoardCase, link_stats, why_not

RATE, SECONDS = 160_000, 2.0
ACCOUNT = "--account" in sys.argv[1:]
figures = {}


def cpu_times(pid):
    """(user, system) CPU seconds of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


class HostForwardBench(RouterBoardCase):
    def test_bench(self):
        self.boot()
        frames = int(RATE * SECONDS)
        sender = self.flood(frames, RATE, wait=False)
        # Readings of B's tap while the offer runs.
        readings = []
        while sender.p.poll() is None:
            t = time.monotonic()
            readings.append((t, link_stats(NS_B, TAP_B)[2], cpu_times(self.emu.pid)))
            time.sleep(0.05)
        _, refused = self.flooded(sender, frames)
        self.assertGreater(len(readings), 4, "the offer ended before it could be read")
        self.assertGreater(refused, 0, "the host's queue refused nothing: the sender, not the board, set the pace")
        start = readings[len(readings) // 4]
        end = readings[-1]
        host = end[0] - start[0]
        figures["router_forward_64_host_fps"] = (end[1] - start[1]) / host
        if ACCOUNT:
            figures["user"] = (end[2][0] - start[2][0]) / host
            figures["system"] = (end[2][1] - start[2][1]) / host
            figures["refused"] = refused / frames
        self.finish()


if __name__ == "__main__":
    why = why_not()
    if why:
        sys.stderr.write("router_host: skipped: %s\n" % why)
        sys.exit(0)
    r = unittest.TextTestRunner(stream=open(os.devnull, "w")).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(HostForwardBench))
    if not r.wasSuccessful():
        for _, text in r.failures + r.errors:
            sys.stderr.write(text)
        sys.exit(1)
    print("router_forward_64_host_fps %d frames/s" % figures["router_forward_64_host_fps"])
    if ACCOUNT:
        print("emulator CPU: %.0f %% user, %.0f %% system of the host time; %.0f %% of the offer refused by the "
              "host's queue" % (100 * figures["user"], 100 * figures["system"], 100 * figures["refused"]))
