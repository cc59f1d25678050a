"""TCP's socket calls in self-tests against a scripted peer: Nagle holds a
second small send until the ACK, a reset is the next send's error; and
ending connections from the program's side: the close table (SYN-SENT
closes silently, CLOSE-WAIT sends its FIN and enters LAST-ACK, SHUT_WR
sends a FIN, SHUT_RD nothing), resets
from unread data and zero linger, the orphan's FIN-WAIT-2 lifetimes of 6000
and 9000 ticks, and a disconnect whose next connection starts beyond the
old window."""
import unittest

from veska_boot import BootTestCase, selftests


class TcpClose(BootTestCase):
    def test_suite_passes(self):
        b, r = selftests("tcp_calls")
        self.assertSelftestsPass(b, r)
        self.assertEqual(len(r), 8, b.out)
        self.assertNotIn("# SKIP", b.out)


if __name__ == "__main__":
    unittest.main()
