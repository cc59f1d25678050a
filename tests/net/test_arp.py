"""ARP between the host and the PB42 board: GE0 is a host TAP device in a
namespace of the test's own holding 10.231.1.2/24; the board's /init gives
eth0 10.231.1.1/24 and stays up. `arping` from the namespace must get the
board's MAC address back for 10.231.1.1, an address the board does not hold
must stay unanswered, and the host kernel's own resolution (before a ping)
must learn the same address. Traffic is bounded in count and time; the
namespace is always removed. Without the right to make namespaces, or
without arping, the test is skipped."""
import os
import re
import shutil
import unittest

from netlib import archive, boot, tap_namespace, why_not

TAP = "vtap0"
BOARD_MAC = "02:00:00:00:00:10"


class Arp(unittest.TestCase):
    def setUp(self):
        self.ns = tap_namespace(self, "arp4", why=why_not("arping"))

    def arping(self, target, count):
        return self.ns.run("arping", "-i", TAP, "-c", str(count), "-W", "0.3", target, timeout=60)

    def test_arping_gets_the_boards_address(self):
        board = boot(self, self.ns, archive("inet-ping.cpio"), "inet_ping: ready", ports=[TAP],
                     ethaddr=BOARD_MAC, icount=200_000_000_000)
        held = self.arping("10.231.1.1", 3)
        absent = self.arping("10.231.1.77", 2)
        # The host kernel resolves the board by itself for its ping.
        ping = self.ns.run("ping", "-n", "-c", "1", "-W", "5", "10.231.1.1", timeout=60) \
            if shutil.which("ping") else None
        neigh = self.ns.ip("neigh", "show", "10.231.1.1", "dev", TAP, check=False).stdout
        board.kill()
        text = board.console()
        if os.environ.get("VESKA_TEST_VERBOSE"):
            print(held.stdout, absent.stdout, neigh, text)

        replies = re.findall(r"bytes from ([0-9a-f:]+) \(10\.231\.1\.1\)", held.stdout)
        self.assertEqual(len(replies), 3, held.stdout + held.stderr + text)
        self.assertEqual(set(replies), {BOARD_MAC}, held.stdout)
        self.assertEqual(held.returncode, 0, held.stdout + held.stderr)
        self.assertNotIn("bytes from", absent.stdout, absent.stdout)
        if ping is not None:
            self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr + text)
            self.assertIn("lladdr " + BOARD_MAC, neigh, neigh)
        board.assert_clean(self, ("Kernel panic", "Oops"))


if __name__ == "__main__":
    unittest.main()
