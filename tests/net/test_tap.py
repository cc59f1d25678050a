"""The PB42 board's GE0 on a host TAP device in a network namespace of the
test's own: frames sent from the host come back from the board's bounce
fixture, and the host's tcpdump (when installed) sees both directions. Traffic
is bounded in count and time; the namespace is always removed. Without the
right to make namespaces the test is skipped."""
import os
import shutil
import unittest

from netlib import Board, Capture, scapy_run, scratch, tap_namespace, wait_until, why_not
from veska_boot import SELFTEST_ELF

TAP = "vtap0"
COUNT = 40


class TapBounce(unittest.TestCase):
    def setUp(self):
        # No traffic of the host's own on the tap: only the test's frames.
        self.ns = tap_namespace(self, "ether", addr=None, why=why_not())

    def test_frames_from_the_host_come_back(self):
        d = scratch(self, "veska-tap-")
        board = Board(self.ns, None, ports=[TAP], kernel=SELFTEST_ELF, icount=20_000_000_000,
                      append="selftest=ag71xx ag71xx_test=bounce", monitor=os.path.join(d, "monitor.sock"))
        self.addCleanup(board.kill)
        dump = Capture(self, self.ns, TAP, "ether proto 0x88b5", count=2 * COUNT) if shutil.which("tcpdump") \
            else None
        # The board is ready for frames once GE0's receive engine runs.
        ready = wait_until(lambda: "gmac0: netdev=t0 link=on rx-engine=on" in (board.monitor("info network") or "")
                           or not board.alive(), 120, step=0.2)
        self.assertTrue(ready and board.alive(), "GE0 never started receiving")
        peer = scapy_run(self.ns, "tap_peer.py", TAP, str(COUNT), "30", timeout=90)
        board.wait_exit(180)
        board.stop()
        text = board.console()
        self.assertEqual(peer.returncode, 0, peer.stdout + peer.stderr + text)
        # The case ran (it is not skipped), whatever its number among the cases.
        self.assertRegex(text, r"ok \d+ - ag71xx\.bounce(?! #)", text)
        self.assertRegex(text, r"\d+ passed, 0 failed")
        if dump:
            lines = [l for l in dump.stop(timeout=30) and dump.text() if l.strip() and not l[0].isspace()]
            self.assertEqual(len(lines), 2 * COUNT, "\n".join(dump.text()))


if __name__ == "__main__":
    unittest.main()
